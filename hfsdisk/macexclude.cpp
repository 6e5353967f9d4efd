// MacTree's special-folder test ('TTFd') by the host's node lists 16820, 16821, ...
// and its exclusion pass ('TExc') by the host's node list 16801.
#include <vector>

#include "hfsdisk/mactree.h"
#include "spine/debuglog.h"
#include "tree/treeclass.h"

namespace {
constexpr int32_t kSpecialLists = 16820;
constexpr int32_t kExclusionList = 16801;
constexpr uint32_t kExclFiles = 0x2;    // entry flag: matching files inside matching folders
constexpr uint32_t kExclFolder = 0x4;   // entry flag: a matching folder with everything below it
constexpr uint32_t kMarked = 0x1;       // node flag: marked for exclusion
constexpr uint32_t kSystemFolder = 0x20;
constexpr uint32_t kDepthUnlimited = 10000;
constexpr unsigned kLogVols6 = 0x606;

bool NameFits(const MNode& e, const std::u16string& name) {
  return e.name.Length() == 0 || e.name.Compare(TString(name), 0) == 0;
}

// 'TTFd' (folder, code): 1 when the folder (0: the root) is the special folder of the
// code, else 0. 'Root' the top; 'macs' node flag 0x20; 'RSys' either; 'RtDk' the top
// or 'desk'; other codes by the host's lists from 16820 on, in order.
int tmacTestFolder(ModuleData* self, int32_t folder, uint32_t code) {
  TreeNodes& t = *TreeNodeSpace(self);
  if (t.TopWord(treefmt::kTopFlags) & treefmt::kTreeListDirty) self->send("Taen"_fc, 0);
  if (folder == 0) folder = t.Root();
  if (code == 0 || folder >= 0 || !t.Valid(folder)) return 0;
  int32_t parent = t.Parent(folder);
  if (parent == 0) parent = int32_t(self->send("TGpp"_fc, folder));
  const bool top = t.Depth(folder) == 0;
  const bool system = (t.Flags(folder) & kSystemFolder) != 0;
  switch (code) {
    case "Root"_fc: return top;
    case "RSys"_fc: return top || system;
    case "macs"_fc: return system;
    case "RtDk"_fc:
      if (top) return 1;
      code = "desk"_fc;
      break;
    default: break;
  }
  const std::u16string name = t.Name(folder);
  MNodeList list;
  for (int32_t id = kSpecialLists; list.Load(id) == 0; ++id) {
    for (int32_t i = 0; const MNode* e = list.Lookup(i, code); ++i) {
      if (!NameFits(*e, name)) continue;
      if (e->parentKind == 0 || (parent != 0 && self->send("TTFd"_fc, parent, e->parentKind) != 0)) return 1;
    }
  }
  return 0;
}

// 'TExc': marks what the host's exclusion list names, then deletes it: marked folders
// with all below, and the marked files of the folders left. Logs the drop in files
// and kilobytes. 0.
int tmacExclude(ModuleData* self) {
  TreeNodes& t = *TreeNodeSpace(self);
  if (t.Root() == 0) return 0;
  self->send("Taen"_fc, 0);
  MNodeList list;
  if (list.Load(kExclusionList) != 0) return 0;
  const uint32_t filesBefore = uint32_t(self->send("TCnt"_fc, 0, 0, 0, 0));
  uint64_t sizeBefore = 0, sizeAfter = 0;
  self->send("TSiz"_fc, 0, 0, 0, 0, &sizeBefore);
  self->send("Tall"_fc, 0, kMarked);
  const auto marked = [&](int32_t ref) { return (t.Flags(ref) & kMarked) != 0; };
  const auto special = [&](int32_t f, uint32_t code) { return f != 0 && self->send("TTFd"_fc, f, code) != 0; };
  const std::vector<DirPair> folders = t.Folders();
  for (int32_t i = 0; const MNode* e = list.Lookup(i); ++i) {
    uint32_t limit = kDepthUnlimited;
    for (const DirPair& p : folders) {
      const int32_t f = p.ref;
      if (marked(f)) continue;
      if (p.depth > limit) {
        t.SetFlags(f, kMarked, 0);
        continue;
      }
      limit = kDepthUnlimited;
      const int32_t parent = t.Parent(f);
      if ((e->flags & kExclFolder) && parent != 0 && NameFits(*e, t.Name(f)) &&
          (e->parentKind == 0 || special(parent, e->parentKind))) {
        limit = p.depth;
        t.SetFlags(f, kMarked, 0);
      } else if ((e->flags & kExclFiles) && (e->parentKind == 0 || special(f, e->parentKind))) {
        for (uint32_t j = 0; int32_t c = t.FileAt(f, j); ++j) {
          if (marked(c) || !NameFits(*e, t.Name(c))) continue;
          if ((e->type == 0 || MacWord(t, c, hfstree::kType) == e->type) &&
              (e->creator == 0 || MacWord(t, c, hfstree::kCreator) == e->creator))
            t.SetFlags(c, kMarked, 0);
        }
      }
    }
  }
  // A marked folder goes with all it holds; where that fails its marked files go.
  for (const DirPair& p : folders) {
    if (!t.Valid(p.ref)) continue;  // under a folder already deleted
    if (marked(p.ref) && self->send("Tdln"_fc, p.ref) == 0) continue;
    std::vector<int32_t> files;
    for (uint32_t j = 0; int32_t c = t.FileAt(p.ref, j); ++j)
      if (marked(c)) files.push_back(c);
    for (int32_t c : files) self->send("Tdln"_fc, c);
  }
  const uint32_t files = filesBefore - uint32_t(self->send("TCnt"_fc, 0, 0, 0, 0));
  self->send("TSiz"_fc, 0, 0, 0, 0, &sizeAfter);
  DebugLogf(kLogVols6, "Excluded %d files, %uK", intptr_t(files), intptr_t((sizeBefore - sizeAfter + 1023) / 1024));
  return 0;
}
}  // namespace

void MacTreeExcludeDefine(ClassData* cls) {
  ModDefine(cls, "TTFd"_fc, Hnd<tmacTestFolder>);
  ModDefine(cls, "TExc"_fc, Hnd<tmacExclude>);
}
