// The tree classes: '@tre', the catalog tree base that volume plug-ins subclass,
// and '@gtr', the generic tree that results are gathered in.
#pragma once

#include <vector>

#include "spine/objects.h"
#include "tree/tree.h"

extern ClassData* gTreeClass;        // '@tre'
extern ClassData* gResultTreeClass;  // '@gtr', a subclass of '@tre'

// A tree object's data, guarded by the tree object's monitor.
struct TreeData {
  TreeNodes* nodes;  // the node space
  int failure;       // the code of the last add that failed, for 'Tfre'
  int changed;       // 1 when 'Tchg' ran since the last read or write
  // Where the tree was read from or written to; store null when unbound. A bound
  // tree is in the pool keyed by its store.
  ModuleData* store;
  int32_t dl;
  uint32_t key;
  int readOnly;
  std::vector<intptr_t>* borrowers;  // the tags of 'Turg', one per borrower
  int holds;                         // 'TMdH' nesting: change notices wait while above 0
  intptr_t pendingKind;              // the highest change kind held back, -1 none
};

TreeData* TreeDataOf(ModuleData* tree);
// The node space of a tree object (converters copy it whole).
TreeNodes* TreeNodeSpace(ModuleData* tree);
// Defines the storing and lending messages on '@tre' (treestore.cpp).
void TreeStoreDefine(ClassData* cls);
