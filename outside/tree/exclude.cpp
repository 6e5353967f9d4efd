// The exclusion pass shared by the volume trees: entries of a host node list mark
// folders (with all below) and files, then the marked nodes leave the tree.
#include <vector>

#include "spine/debuglog.h"
#include "tree/treeclass.h"

namespace {
constexpr unsigned kLogVols6 = 0x606;
constexpr uint32_t kDepthUnlimited = 10000;

// Entry index of list over the folders in tree order: a folder the entry takes is
// marked and so is everything below it; in the others the platform marks what the
// entry takes. The number of entries it took.
int Apply(TreeNodes& t, TreeExcluder& how, const MNodeList& list, int index, const std::vector<DirPair>& folders) {
  const MNode& e = *list.Lookup(index);
  const uint32_t mark = how.Mark();
  uint32_t limit = kDepthUnlimited;
  for (const DirPair& p : folders) {
    const int32_t f = p.ref;
    if (t.Flags(f) & mark) continue;
    if (p.depth > limit) {
      t.SetFlags(f, mark, 0);
      continue;
    }
    limit = kDepthUnlimited;
    if (how.TakesFolder(e, f)) {
      limit = p.depth;
      t.SetFlags(f, mark, 0);
      if (how.GoesOn(e)) continue;
      return 1;
    }
    if (const int taken = how.MarkIn(list, index, f)) return taken;
  }
  return 1;
}

// Removes the marked folders with all they hold, then the marked files of the
// folders left.
void Remove(ModuleData* tree, TreeNodes& t, uint32_t mark) {
  std::vector<int32_t> folders;
  for (const DirPair& p : t.Folders())
    if (p.ref != t.Root() && (t.Flags(p.ref) & mark)) folders.push_back(p.ref);
  for (int32_t f : folders)
    if (t.Valid(f)) tree->send("Tdln"_fc, f);
  std::vector<int32_t> files;
  for (const DirPair& p : t.Folders())
    for (uint32_t i = 0; int32_t c = t.FileAt(p.ref, i); ++i)
      if (t.Flags(c) & mark) files.push_back(c);
  for (int32_t c : files) tree->send("Tdln"_fc, c);
}

uint32_t FileCount(ModuleData* tree) { return uint32_t(tree->send("TCnt"_fc, 0, 0, 0, 0)); }
uint64_t ByteCount(ModuleData* tree) {
  uint64_t size = 0;
  tree->send("TSiz"_fc, 0, 0, 0, 0, &size);
  return size;
}
}  // namespace

int TreeExclude(ModuleData* tree, int32_t listId, TreeExcluder& how) {
  TreeNodes* nodes = TreeOf(tree);
  if (!nodes || !nodes->Root()) return 0;
  TreeNodes& t = *nodes;
  MNodeList list;
  if (list.Load(listId) != 0) return 0;
  how.Begin();
  const uint32_t mark = how.Mark();
  const uint32_t filesBefore = FileCount(tree);
  const uint64_t sizeBefore = ByteCount(tree);
  TreeAll(t, 0, mark);
  ElementSpace space = t.Space();
  space.LmLock();
  const std::vector<DirPair> folders = t.Folders();
  for (int i = 0; i < list.GetCount();) {
    if (!how.Applies(*list.Lookup(i))) {
      ++i;
      continue;
    }
    i += Apply(t, how, list, i, folders);
  }
  how.MarkMore();
  space.LmUnlock();
  Remove(tree, t, mark);
  const uint32_t files = filesBefore - FileCount(tree);
  const uint64_t bytes = sizeBefore - ByteCount(tree);
  DebugLogf(kLogVols6, "Excluded %d files, %uK", intptr_t(files), intptr_t((bytes + 1023) / 1024));
  return 0;
}
