// The tree classes: '@tre', the catalog tree base that volume plug-ins subclass,
// and '@gtr', the generic tree that results are gathered in.
#pragma once

#include <string>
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
  // The object's handlers of 'TnSz' and 'Tnid', looked up at its first add.
  Handler sizeHandler;
  Handler idHandler;
};

TreeData* TreeDataOf(ModuleData* tree);
// The node space of a tree object (converters copy it whole).
TreeNodes* TreeNodeSpace(ModuleData* tree);
// The node space of obj when it is a tree object, else null.
TreeNodes* TreeOf(ModuleData* obj);
// Adds a node sized for the tree's class (its 'TnSz' answer) and records why an add
// failed, for 'Tfre': the new reference or 0.
int32_t TreeAddNode(ModuleData* tree, int32_t parent, const std::u16string& name, bool folder, uint64_t identity,
                    bool append = false);
// Defines the storing and lending messages on '@tre' (treestore.cpp).
void TreeStoreDefine(ClassData* cls);
// Defines the messages between two trees (pairs.cpp).
void TreePairsDefine(ClassData* cls);
// Sorts count entries of size bytes at base, ascending (order above 0) or descending,
// by the tree's handler of keySel (entry, entry) -> below, at or above 0; equal entries
// keep their order. 0, or kTreeBadRef when the tree has no such handler.
int TreeSort(int order, void* base, int32_t count, int32_t size, ModuleData* tree, uint32_t keySel);
// Defines the hash-list messages (hashlist.cpp).
void TreeHashDefine(ClassData* cls);
// Defines the node-record messages (info.cpp) and the class's special-folder kinds
// (nodelist.cpp).
void TreeInfoDefine(ClassData* cls);
void TreeListDefine(ClassData* cls);
