// The live trees' built-in exclusions.
#include "windisk/lvexclude.h"

#include <vector>

#include "hostio/folderloc.h"
#include "hostio/pcstring.h"
#include "spine/progstate.h"
#include "tree/tree.h"
#include "tree/treeclass.h"
#include "windisk/livetreeint.h"

namespace {

// The folder of path in the tree ('Tpth' from the top), 0 when absent.
int32_t FolderAt(ModuleData* tree, const std::u16string& path) {
  if (path.empty()) return 0;
  const int32_t ref = int32_t(tree->send("Tpth"_fc, 0, path.data(), int32_t(path.size()), 0, 0));
  return ref < 0 ? ref : 0;
}

// name ends in suffix (its dot first), letters compared case-blind, from the end.
bool EndsIn(const std::u16string& name, const char16_t* suffix) {
  const std::u16string s(suffix);
  if (name.size() < s.size()) return false;
  for (size_t i = 1; i <= s.size(); ++i) {
    char16_t a = name[name.size() - i], b = s[s.size() - i];
    if (a >= u'A' && a <= u'Z') a = char16_t(a + 32);
    if (a != b) return false;
  }
  return true;
}

// A file a 'RegF' entry takes: the COM+ registration files.
bool RegistrationFile(const std::u16string& name) {
  return (name.size() >= 5 && EndsIn(name, u".clb")) || (name.size() >= 8 && EndsIn(name, u".crmlog"));
}

// A file of a system database folder.
bool DatabaseFile(const std::u16string& name) {
  if (name.size() < 5) return false;
  for (const char16_t* s : {u".chk", u".dit", u".edb", u".log", u".pat"})
    if (EndsIn(name, s)) return true;
  return false;
}

// The live trees' side of the exclusion pass.
struct Walk : TreeExcluder {
  LiveExclusion* x;
  TreeNodes& t;

  Walk(LiveExclusion* x, TreeNodes& t) : x(x), t(t) {}

  bool Marked(int32_t ref) const { return t.Flags(ref) & kLiveExcluded; }
  void Take(int32_t ref) { t.SetFlags(ref, kLiveExcluded, 0); }
  bool Special(int32_t folder, uint32_t code) const { return LiveTestFolder(*x, folder, code) != 0; }
  bool Named(const MNode& e, int32_t ref) const {
    return e.name.Length() == 0 || e.name.Compare(TString(t.Name(ref)), 1) == 0;
  }

  // A folder entry's match on folder f (never the root).
  bool FolderMatch(const MNode& e, int32_t f) const {
    if (f == t.Root() || !Named(e, f)) return false;
    if (!e.parentKind) return true;
    return Special((e.flags & kExclSpecialItself) ? f : t.Parent(f), e.parentKind);
  }
  // Marks the first n children of f that the entry's kind takes.
  void MarkChildren(const MNode& e, int32_t f) {
    const uint32_t n = (e.flags & kExclFiles) ? t.FileCount(f) : t.ChildCount(f);
    if (e.kind != 0 && e.kind != "RegF"_fc) return;
    for (uint32_t i = 0; i < n; ++i) {
      const int32_t c = t.Child(f, i);
      if (e.kind == 0 || RegistrationFile(t.Name(c))) Take(c);
    }
  }
  // Marks the unmarked files of f named as the entry.
  void MarkFiles(const MNode& e, int32_t f) {
    for (uint32_t i = 0, n = t.FileCount(f); i < n; ++i) {
      const int32_t c = t.FileAt(f, i);
      if (!Marked(c) && e.name.Compare(TString(t.Name(c)), 1) == 0) Take(c);
    }
  }

  uint32_t Mark() const override { return kLiveExcluded; }
  // The special folders' nodes: the program's remote folder and, on a local volume,
  // the application folder.
  void Begin() override {
    hostio::TPCFolderLoc remote;
    if (x->volume) x->volume->send("VGRF"_fc, &remote);
    const hostio::TPCString& path = remote.Path();
    x->remoteNode = remote.IsValid() ? FolderAt(x->tree, std::u16string(path.Data(), size_t(path.Length()))) : 0;
    x->appNode = x->local ? FolderAt(x->tree, SPGetAppVolumeFolder().Str()) : 0;
  }
  bool Applies(const MNode& e) override { return !((e.flags & kExclNotNT && x->nt) || (e.flags & kExclNT && !x->nt)); }
  bool TakesFolder(const MNode& e, int32_t f) override { return (e.flags & kExclFolder) && FolderMatch(e, f); }
  bool GoesOn(const MNode& e) override { return (e.flags & kExclKeepGoing) != 0; }
  // The children of a matching folder, or the files named as the entry; a file-name
  // entry with a code takes the entries after it with the same code.
  int MarkIn(const MNodeList& list, int index, int32_t f) override {
    const MNode& e = *list.Lookup(index);
    if ((e.flags & (kExclFiles | kExclChildren)) && FolderMatch(e, f)) {
      MarkChildren(e, f);
      return GoesOn(e) ? 0 : 1;
    }
    if (!(e.flags & kExclFileName)) return 0;
    if (e.parentKind && !Special(f, e.parentKind)) return 0;
    MarkFiles(e, f);
    if (GoesOn(e) || !e.parentKind) return 0;
    int taken = 1;
    for (const MNode* n; (n = list.Lookup(index + taken)) && (n->flags & kExclFileName) &&
                         n->parentKind == e.parentKind;
         ++taken)
      MarkFiles(*n, f);
    return taken;
  }
  // The files of the system databases' folders, but not in the system folder.
  void MarkMore() override {
    if (!x->volume) return;
    hostio::TPCString list;
    x->volume->send("vDbL"_fc, &list);
    const std::u16string all(list.Data(), size_t(list.Length()));
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find(u'\0', at);
      if (end == std::u16string::npos) end = all.size();
      const int32_t f = FolderAt(x->tree, all.substr(at, end - at));
      at = end + 1;
      if (!f || (t.Flags(f) & (kLiveSystemFolder | kLiveExcluded))) continue;
      for (uint32_t i = 0, n = t.FileCount(f); i < n; ++i) {
        const int32_t c = t.FileAt(f, i);
        if (DatabaseFile(t.Name(c))) Take(c);
      }
    }
  }
};

}  // namespace

int LiveTestFolder(const LiveExclusion& x, int32_t folder, uint32_t code) {
  if (code == "RRem"_fc) return x.remoteNode && folder == x.remoteNode ? 1 : 0;
  if (code == "Rpct"_fc) return x.appNode && folder == x.appNode ? 1 : 0;
  return x.tree->send("TTFd"_fc, folder, code) != 0 ? 1 : 0;
}

int LiveTreeExclude(LiveExclusion* x) {
  TreeNodes* nodes = TreeOf(x->tree);
  if (!nodes) return 0;
  Walk w(x, *nodes);
  return TreeExclude(x->tree, kLiveExcludeList, w);
}

namespace {

// 'TExc' on the live trees: the exclusions over the volume the running scan opened;
// the special folders' nodes are kept in the instance data. 0.
intptr_t lvtrExclude(ModuleData* self) {
  LiveTreeInstanceData* d = LvTreeData(self);
  if (!d) return 0;
  LiveExclusion x;
  x.tree = self;
  x.volume = d->volume;
  x.local = d->clientResponder == 0;
  x.nt = d->volInfo.m_nt != 0;
  LiveTreeExclude(&x);
  d->remoteFolderNode = x.remoteNode;
  d->appFolderNode = x.appNode;
  return 0;
}

void ExcludeBuild(ClassData* cls) { ModDefine(cls, "TExc"_fc, Hnd<lvtrExclude>); }
const ClassPart gExcludePart(LiveTreeParts(), ExcludeBuild);

}  // namespace
