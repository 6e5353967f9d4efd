// The PC trees' folder tests ('TTFd'): the volume's root, system folders, profile
// folders, the special folders of the host's node lists, and a new folder's name.
#include "tree/treeclass.h"
#include "windisk/treefat.h"

namespace {
constexpr int32_t kFirstList = 17582;  // the host's special-folder lists: 17582, 17583, ...
constexpr uint32_t kSystemFolder = 0x20;

// Whether the tree's raw root path names a drive ("C:\", "C:"), not a share.
bool DriveRoot(ModuleData* self) {
  TString raw;
  self->send("TRpa"_fc, &raw);
  return raw.Length() >= 2 && raw.Str()[1] == u':';
}
// The folder's parent: its parent reference, else the tree's answer for its top.
int32_t ParentOf(ModuleData* self, const TreeNodes& t, int32_t folder) {
  const int32_t p = t.Parent(folder);
  return p != 0 ? p : int32_t(self->send("TGpp"_fc));
}
bool Test(ModuleData* self, int32_t folder, uint32_t kind) { return self->send("TTFd"_fc, folder, kind) != 0; }

// A kind the lists define: some entry of the kind names the folder (or any name) and
// its parent kind is 0 or passed by the folder's parent.
bool ListTest(ModuleData* self, TreeNodes& t, int32_t folder, uint32_t kind) {
  const TString name(t.Name(folder));
  MNodeList list;
  for (int32_t id = kFirstList; list.Load(id) == 0; ++id) {
    for (int32_t i = 0; const MNode* e = list.Lookup(i, kind); ++i) {
      if (e->name.Length() != 0 && !(e->name == name)) continue;
      if (e->parentKind == 0) return true;
      const int32_t parent = ParentOf(self, t, folder);
      if (parent < 0 && Test(self, parent, e->parentKind)) return true;
    }
  }
  return false;
}

// 'TTFd' (folder, kind): 1 when the folder is of the kind, else 0 (also for a
// reference that is no folder).
int tfatTestFolder(ModuleData* self, int32_t folder, uint32_t kind) {
  TreeNodes& t = *TreeNodeSpace(self);
  if (folder >= 0 || !t.Valid(folder) || kind == 0) return 0;
  const bool top = t.Depth(folder) == 0;
  const bool system = (t.Flags(folder) & kSystemFolder) != 0;
  switch (kind) {
    case "Root"_fc:
      return top;
    case "SysF"_fc:
      return system;
    case "RSys"_fc:
      return top || system;
    case "IPrf"_fc: {
      if (Test(self, folder, "Prof"_fc)) return 1;
      const int32_t parent = ParentOf(self, t, folder);
      return parent < 0 && Test(self, parent, "IPrf"_fc);
    }
    case "SVRt"_fc: {
      if (DriveRoot(self) || !top) return 0;
      for (uint32_t i = t.FileCount(folder); int32_t c = t.Child(folder, i); ++i)
        if (t.Flags(c) & kSystemFolder) return 1;
      return 0;
    }
    case "VRut"_fc:
      return !DriveRoot(self) && top;
    default:
      return ListTest(self, t, folder, kind);
  }
}
}  // namespace

bool PcBadFolderName(const TString* name) {
  if (!name || name->Length() == 0 || *name == TString(u".") || *name == TString(u"..")) return true;
  for (char16_t c : name->Str())
    if (c == u'\\' || c == u'/' || c == u':' || c == 0) return true;
  return false;
}

void VFatTreeFolderDefine(ClassData* cls) { ModDefine(cls, "TTFd"_fc, Hnd<tfatTestFolder>); }
