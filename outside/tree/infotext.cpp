// Pieces of the platform trees' information texts.
#include "tree/infotext.h"

// Dividing first and then adding one for a remainder cannot overflow, as n + 1023 could near the
// top of the range. 1025 gives 1 + 1 = 2, 1024 gives 1 and 0 gives 0.
uint64_t TreeKilobytes(uint64_t n) { return n / 1024 + (n % 1024 != 0); }

uint64_t TreeWideWord(const uint32_t* w) { return uint64_t(w[0]) | uint64_t(w[1]) << 32; }

TString TreeFilledText(int group, uint32_t key, std::initializer_list<intptr_t> words) {
  intptr_t w[10] = {};
  int i = 0;
  for (intptr_t v : words) {
    // Words past the tenth are dropped; slots not given stay zero.
    if (i == 10) break;
    w[i++] = v;
  }
  TString out;
  out.ParseTemplate(TString(group, key), w);
  return out;
}

TreeFetchedInfo::TreeFetchedInfo(ModuleData* tree)
    : tree_(tree), info_(FromWord<TreeNodeInfo*>(tree->send("TnAl"_fc))) {}

TreeFetchedInfo::~TreeFetchedInfo() { delete info_; }

int TreeFetchedInfo::Fetch(int32_t ref) {
  if (!info_) return kErrNoMemory;
  return int(tree_->send("Tfet"_fc, ref, info_));
}

TString TreeFolderKindText(ModuleData* tree, int32_t ref, bool aboveRoot, int group, int32_t kinds) {
  if (aboveRoot) return TString(group, "SprT"_fc);
  uint32_t kind = 0;
  TString name;
  // Each round overwrites name, so at a match it holds that kind's own name. A nonzero code ends
  // the list.
  for (int32_t i = 0; tree->cls->send("TEnF"_fc, kinds, i, &kind, &name) == 0; ++i)
    if (tree->send("TTFd"_fc, ref, kind) != 0) return TreeFilledText(group, "DirS"_fc, {ToWord(&name)});
  return TString(group, "DirT"_fc);
}

TString TreeListText(int group, const std::vector<TString>& items, uint32_t first, uint32_t next) {
  TString out;
  for (size_t i = 0; i < items.size(); ++i)
    out.Append(TreeFilledText(group, i == 0 ? first : next, {ToWord(&items[i])}));
  // With no items this closing text is the whole result.
  out.Append(TString(group, "LstL"_fc));
  return out;
}
