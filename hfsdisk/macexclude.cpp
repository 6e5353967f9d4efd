// MacTree's special-folder test ('TTFd') by the host's node lists 16820, 16821, ...
// and its exclusion pass ('TExc') by the host's node list 16801.
#include <vector>

#include "hfsdisk/mactree.h"
#include "tree/treeclass.h"

namespace {
constexpr int32_t kSpecialLists = 16820;
constexpr int32_t kExclusionList = 16801;
constexpr uint32_t kExclFiles = 0x2;    // entry flag: matching files inside matching folders
constexpr uint32_t kExclFolder = 0x4;   // entry flag: a matching folder with everything below it
constexpr uint32_t kMarked = 0x1;       // node flag: marked for exclusion
constexpr uint32_t kSystemFolder = 0x20;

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

// The Mac trees' side of the exclusion pass: a folder entry (flag 0x4) takes a
// named folder, not the root, in the special folder of its parent kind; a file entry
// (flag 0x2) takes, in the special folder of its kind, the files of its name, type
// and creator.
struct MacExcluder : TreeExcluder {
  ModuleData* self;
  TreeNodes& t;

  MacExcluder(ModuleData* self, TreeNodes& t) : self(self), t(t) {}
  bool Special(int32_t f, uint32_t code) const { return f != 0 && self->send("TTFd"_fc, f, code) != 0; }

  uint32_t Mark() const override { return kMarked; }
  bool TakesFolder(const MNode& e, int32_t f) override {
    const int32_t parent = t.Parent(f);
    return (e.flags & kExclFolder) && parent != 0 && NameFits(e, t.Name(f)) &&
           (e.parentKind == 0 || Special(parent, e.parentKind));
  }
  bool GoesOn(const MNode&) override { return true; }
  int MarkIn(const MNodeList& list, int index, int32_t f) override {
    const MNode& e = *list.Lookup(index);
    if (!(e.flags & kExclFiles) || (e.parentKind != 0 && !Special(f, e.parentKind))) return 0;
    for (uint32_t j = 0; int32_t c = t.FileAt(f, j); ++j) {
      if ((t.Flags(c) & kMarked) || !NameFits(e, t.Name(c))) continue;
      if ((e.type == 0 || MacWord(t, c, hfstree::kType) == e.type) &&
          (e.creator == 0 || MacWord(t, c, hfstree::kCreator) == e.creator))
        t.SetFlags(c, kMarked, 0);
    }
    return 0;
  }
};

// 'TExc': marks what the host's exclusion list names, then deletes it: marked folders
// with all below, and the marked files of the folders left. Logs the drop in files
// and kilobytes. 0.
int tmacExclude(ModuleData* self) {
  TreeNodes& t = *TreeNodeSpace(self);
  if (t.Root() == 0) return 0;
  self->send("Taen"_fc, 0);
  MacExcluder how(self, t);
  return TreeExclude(self, kExclusionList, how);
}
}  // namespace

void MacTreeExcludeDefine(ClassData* cls) {
  ModDefine(cls, "TTFd"_fc, Hnd<tmacTestFolder>);
  ModDefine(cls, "TExc"_fc, Hnd<tmacExclude>);
}
