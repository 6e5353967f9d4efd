// Pieces of the platform trees' information texts ('TGIT', 'TnEx'): the fetched node
// record, texts of a host text group filled with words, and folder kinds and lists.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tree/treeclass.h"

// Kilobytes of n bytes, rounded up.
uint64_t TreeKilobytes(uint64_t n);
// Two record words (low first) as one 64-bit value.
uint64_t TreeWideWord(const uint32_t* w);
// The host text (group, key) filled by ParseTemplate with words (at most ten).
TString TreeFilledText(int group, uint32_t key, std::initializer_list<intptr_t> words);

// A tree's node information record ('TnAl'), freed when it goes.
class TreeFetchedInfo {
 public:
  explicit TreeFetchedInfo(ModuleData* tree);
  ~TreeFetchedInfo();
  TreeFetchedInfo(const TreeFetchedInfo&) = delete;
  TreeFetchedInfo& operator=(const TreeFetchedInfo&) = delete;
  // Fills the record for node ref ('Tfet'): 0, kErrNoMemory when there is no record,
  // or the fetch's code.
  int Fetch(int32_t ref);
  TreeNodeInfo* operator->() const { return info_; }
  TreeNodeInfo& operator*() const { return *info_; }

 private:
  ModuleData* tree_;
  TreeNodeInfo* info_;
};

// A folder's kind in group: 'SprT' when it is the level above the root, else 'DirS'
// with the name of the first special kind of the class's list `kinds` ('TEnF') that
// the folder passes ('TTFd'), else 'DirT'.
TString TreeFolderKindText(ModuleData* tree, int32_t ref, bool aboveRoot, int group, int32_t kinds);
// A list in group: the first item in format `first`, each other in `next`, then 'LstL'.
TString TreeListText(int group, const std::vector<TString>& items, uint32_t first, uint32_t next);
