// Node lists from the host's resources, and the special-folder kinds they define.
// Layout: NODELIST.md.
#include <algorithm>

#include "tree/treeclass.h"

int MNodeList::Parse(const uint8_t* p, size_t size) {
  nodes_.clear();
  if (!p || size < 4) return kTreeDamaged;
  const uint32_t count = GetLE32(p);
  size_t at = 4;
  std::vector<MNode> nodes;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < 22) return kTreeDamaged;
    MNode n;
    n.kind = GetLE32(p + at);
    n.parentKind = GetLE32(p + at + 4);
    n.type = GetLE32(p + at + 8);
    n.creator = GetLE32(p + at + 12);
    n.flags = GetLE32(p + at + 16);
    const size_t len = GetLE16(p + at + 20);
    at += 22;
    if ((size - at) / 2 < len) return kTreeDamaged;
    std::u16string name(len, u'\0');
    for (size_t k = 0; k < len; ++k) name[k] = char16_t(GetLE16(p + at + 2 * k));
    n.name = TString(std::move(name));
    at += (22 + 2 * len + 3) / 4 * 4 - 22;  // the entry is padded to a multiple of 4
    if (at > size) return kTreeDamaged;
    nodes.push_back(std::move(n));
  }
  if (at != size) return kTreeDamaged;
  nodes_ = std::move(nodes);
  return 0;
}

int MNodeList::Load(int32_t id) {
  nodes_.clear();
  TMemory m;
  if (int r = RMGetRawResource(&m, id, kResourceType)) return r;
  return Parse(static_cast<const uint8_t*>(m.MemPtr()), m.GetSize());
}

const MNode* MNodeList::Lookup(int32_t index, uint32_t kind) const {
  for (const MNode& n : nodes_)
    if ((kind == 0 || n.kind == kind) && index-- == 0) return &n;
  return nullptr;
}

namespace {
// 'TEnF'(list, index, out kind, out name), class-level: the index-th special-folder
// kind defined by lists list, list + 1, ... (while they load), each kind once in the
// order first met; its name is the text (list, kind) when the host has one, else the
// entry's name. 0, or kErrNoResource past the last.
int treEnumSpecial(ModuleData*, int32_t list, int32_t index, uint32_t* kind, TString* name) {
  std::vector<uint32_t> seen;
  MNodeList l;
  for (int32_t id = list; l.Load(id) == 0; ++id) {
    for (int32_t i = 0; const MNode* n = l.Lookup(i); ++i) {
      if (std::find(seen.begin(), seen.end(), n->kind) != seen.end()) continue;
      seen.push_back(n->kind);
      if (index-- != 0) continue;
      if (kind) *kind = n->kind;
      if (name && !FindKString(list, n->kind, name)) *name = n->name;
      return 0;
    }
  }
  return kErrNoResource;
}
}  // namespace

void TreeListDefine(ClassData* cls) { ModDefineClass(cls, "TEnF"_fc, Hnd<treEnumSpecial>); }
