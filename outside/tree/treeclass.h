// The tree classes: '@tre', the catalog tree base that volume plug-ins subclass,
// and '@gtr', the generic tree that results are gathered in.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "spine/objects.h"
#include "tree/tree.h"

extern ClassData* gTreeClass;        // '@tre'
extern ClassData* gResultTreeClass;  // '@gtr', a subclass of '@tre'
// '@FSU', the controller of the tree conversion module 'FSUC' (a '@DB '; convert.cpp):
//  'Setu' (store); 'FStc' (source tree, destination tree, interaction mode): fills the
//  destination from the source. Trees of one class: the destination takes a copy of
//  the source's node space and reads it ('Trdm', then 'Tsba'). Otherwise the class
//  that bids highest to the class-level 'Txco' (source sig, destination sig,
//  ClassData** answer, int32_t* bid) on pool 'TRCN' is made ('New ', 'Setu' (source,
//  destination)) and converts ('TCon'). 0, or a code: kErrNotSupported when none bids.
extern ClassData* gTreeConvertClass;
// Gives dst a copy of src's node space and has it read it ('Trdm', then 'Tsba'), as
// 'FStc' does for trees of one class; src's 'Tchg' brings its top record up to date,
// whether it counts as changed stays as it was. 0 or a code.
int TreeCopyWhole(ModuleData* src, ModuleData* dst);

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
// Whether objects of class c are of class base (c itself or one of its subclasses).
inline bool IsKindOf(const ClassData* c, const ClassData* base) {
  for (; c && base; c = c->superclass)
    if (c == base) return true;
  return false;
}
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
// Defines the abstract-form messages on '@tre' (abstract.cpp):
//  'Tgaf' / 'Tgad' (node, TMemory*, uint32_t* out length): the form; 0 or a code.
//  'Taaf' (parent, form, length, position lo, hi, length lo, hi, int32_t* out node) and
//  'Taad' (parent, form, length, int32_t* out node): 0 or a code, the node in *out.
//  Both then send the object 'TnAl', 'Ta2i' and 'Tstf' / 'Tstd' with the made node, so
//  a subclass stores its part of the record; a failure there is the code.
//  'Ta2i' (form, length, TreeNodeInfo*): 0 or a code.
//  'Tgat' (TMemory*, uint32_t* out length); 'Tsat' (const TMemory*, flags): 0 or a code.
void TreeFormsDefine(ClassData* cls);
// Defines 'TExp', 'TnEx' and 'TGVR' on '@tre' (export.cpp):
//  'TExp' (open-file object, 0, const TString* title, progress or null): appends the
//  tree as UTF-16 text, CR LF line ends, a byte-order mark first in an empty file: the
//  title line, then for each folder in tree order its line and its files' lines, each
//  made by 'TnEx'. 0, the first error, or -1201 when the progress says stop.
//  'TnEx' (folder, node, kind 0 folder or 1 file, line number from 1, TString* out):
//  the base's line is the folder's path, or the file's path, a tab and its size.
//  'TGVR': the tree's volume, 0 for a catalog tree.
void TreeExportDefine(ClassData* cls);
// Defines 'Tfls' (mask, mode, TMemory* out) and 'Tfld' (mark, const TMemory*) on '@tre'
// (flagged.cpp): the flagged-node block of tree.h, written or applied; 0 or a code.
void TreeFlaggedDefine(ClassData* cls);
// What an exclusion pass asks of its tree's platform (exclude.cpp).
class TreeExcluder {
 public:
  virtual ~TreeExcluder() = default;
  // The node flag that marks an excluded node.
  virtual uint32_t Mark() const = 0;
  // Called once the list has loaded, before anything is marked.
  virtual void Begin() {}
  // Whether entry e is applied at all.
  virtual bool Applies(const MNode&) { return true; }
  // Whether e takes folder f with everything below it.
  virtual bool TakesFolder(const MNode& e, int32_t f) = 0;
  // After e took a folder: whether it goes on to the folders after it.
  virtual bool GoesOn(const MNode& e) = 0;
  // Marks what entry index of list takes in folder f, a folder it did not take: 0 to
  // go on to the next folder, else the number of entries done (the entry and the
  // ones after it that it used).
  virtual int MarkIn(const MNodeList& list, int index, int32_t f) = 0;
  // Marks more once every entry is applied.
  virtual void MarkMore() {}
};
// The exclusion pass of tree by the host's node list listId: clears how's mark on
// every node, applies the entries (a folder taken goes with all below it), removes
// the marked nodes ('Tdln': folders first, then the files of the folders left) and
// writes "Excluded %d files, %uK" (the drop in 'TCnt' files and 'TSiz' bytes) to the
// debug log, area 6 level 6. Without a root or a list that loads nothing changes. 0.
int TreeExclude(ModuleData* tree, int32_t listId, TreeExcluder& how);
// Defines the browser's messages on '@tre' (browse.cpp):
//  'Tncp' / 'Tscp' (a, b): name order, or file size then name: below 0, 0 or above 0.
//  'TBSH' (TMemory* out): per folder in tree order four u32 words {folder, files
//  directly in it, depth, flags}. 'TBGS' (folder, 'tblf', RNList* out, column key,
//  order 1 rising or 2 falling): the folder's files in the column's order ('tbna' by
//  the class's 'Tncp', 'tbsz' by its 'Tscp', others by its 'TBNC' (key, a, b)). 0 or
//  a code.
//  'TBSN' (column key, RNList* nodes, order 1 or 2): the list sorted in place by
//  'tbna' or 'tbsz' as 'TBGS' sorts: 0 or kTreeBadRef; another key is answered as it
//  is, unsorted.
void TreeBrowseDefine(ClassData* cls);
// A browser column a tree class adds to the library's name and size.
struct TreeColumn {
  uint32_t key;      // the column's key
  uint32_t title;    // text key of the column's label
  uint32_t sample;   // text key of a text as wide as the column's widest
  int32_t info;      // what 'TBCI' answers in its number
  uint32_t compare;  // the class's comparison of two nodes in the column (a, b)
};
// A class's columns: its table, the host text group of their texts, and the class
// whose superclass answers the other keys.
struct TreeColumns {
  const TreeColumn* table;
  size_t count;
  int32_t texts;
  ClassData* const* cls;
  // The column of key, or null.
  const TreeColumn* Find(uint32_t key) const;
};
// 'TBCL' (RNList*): the list emptied, then the columns' keys: 0 or kErrNoMemory.
int TreeColumnList(const TreeColumns& cols, RNList* list);
// 'TBCI' (key, TString* title, TString* sample, int32_t* number): the column's texts
// and number: 0, or the key unchanged for a column not the class's.
intptr_t TreeColumnInfo(const TreeColumns& cols, uint32_t key, TString* title, TString* sample, int32_t* number);
// 'TBNC' (key, a, b): the column's comparison of a and b, 0 for another column.
intptr_t TreeColumnCompare(ModuleData* self, const TreeColumns& cols, uint32_t key, int32_t a, int32_t b);
// 'TBSN' (key, RNList*, order 1 rising or 2 falling, below 0 falling too): sorted in
// place by the column's comparison, equal nodes keeping their order: 0, kTreeBadRef
// (list unchanged) for an entry that is no node, kErrNoMemory. Another key goes to
// the superclass.
intptr_t TreeColumnSort(ModuleData* self, const TreeColumns& cols, uint32_t key, RNList* list, int32_t order);
// Sorts list in place by self's comparison sel (a, b), rising or falling, equal nodes
// keeping their order: 0, kTreeBadRef (list unchanged) when an entry is no node or
// there is no list, or kErrNoMemory.
int TreeSortNodes(ModuleData* self, RNList* list, uint32_t sel, bool falling);
// Two nodes found equal in a column: their names compared exactly (no node: empty).
int TreeCompareNamesExactly(const TreeNodes& t, int32_t a, int32_t b);
// -1, 0 or 1 as a is below, equal to or above b.
inline int TreeCompareValues(uint64_t a, uint64_t b) { return a > b ? 1 : a < b ? -1 : 0; }
// The column messages over cols: 'TBCL', 'TBCI', 'TBNC' and 'TBSN'.
template <const TreeColumns& cols>
struct TreeColumnHandlers {
  static int List(ModuleData*, RNList* list) { return TreeColumnList(cols, list); }
  static intptr_t Info(ModuleData*, uint32_t key, TString* title, TString* sample, int32_t* number) {
    return TreeColumnInfo(cols, key, title, sample, number);
  }
  static intptr_t Compare(ModuleData* self, uint32_t key, int32_t a, int32_t b) {
    return TreeColumnCompare(self, cols, key, a, b);
  }
  static intptr_t Sort(ModuleData* self, uint32_t key, RNList* list, int32_t order) {
    return TreeColumnSort(self, cols, key, list, order);
  }
  static void Define(ClassData* cls) {
    ModDefine(cls, "TBCL"_fc, Hnd<List>);
    ModDefine(cls, "TBCI"_fc, Hnd<Info>);
    ModDefine(cls, "TBNC"_fc, Hnd<Compare>);
    ModDefine(cls, "TBSN"_fc, Hnd<Sort>);
  }
};
// Defines 'Tslt' (selectors module's controller, selector, mark) on '@tre' (select.cpp):
// the controller's 'TsSl' (selector, tree, mark, the selector's 'GTFW' view); 0 or a code.
void TreeSelectDefine(ClassData* cls);
// Defines the messages between two trees (pairs.cpp).
void TreePairsDefine(ClassData* cls);
// Sorts count entries of size bytes at base, ascending (order above 0) or descending,
// by the tree's handler of keySel (entry, entry) -> below, at or above 0; equal entries
// keep their order. 0, or kTreeBadRef when the tree has no such handler.
int TreeSort(int order, void* base, int32_t count, int32_t size, ModuleData* tree, uint32_t keySel);
// The hash a match key carries of a packed record's name.
uint32_t TreeNameHash(const uint8_t* rec);
// The hash a match key carries of a text: its UTF-16 units, little-endian.
uint32_t TreeTextHash(const std::u16string& s);
// Whether two packed records carry exactly the same name.
bool TreeSameName(const uint8_t* a, const uint8_t* b);
// The words a class adds to a file's match key (ref, its packed record rec) for mode.
using TreeKeyWords = void (*)(TreeNodes& t, int32_t ref, const uint8_t* rec, uint32_t mode, uint8_t key[32]);
// 'Thsv' (HASHLIST.md) with the class's key words more (null for none): the list of the
// files whose flags match, handed over in *out. 0 or kErrNoMemory.
int TreeHashSave(ModuleData* self, uint32_t mask, uint32_t value, TMemory** out, uint32_t type,
                 TreeKeyWords more);
// Writes the match key of file ref (its packed record rec) into key, zeroed before.
using TreeKeyMaker = std::function<void(TreeNodes& t, int32_t ref, const uint8_t* rec, uint8_t* key)>;
// The list 'Thsv' hands out, for keys of keyBytes bytes made by makeKey: the head
// (the tree's 'Tghc', 0), then {hash of the key, file} for each file whose flags match,
// in folder-list order and sorted by 'Thco'. 0 or kErrNoMemory.
int TreeHashBuild(ModuleData* self, uint32_t mask, uint32_t value, TMemory** out, uint32_t keyBytes,
                  const TreeKeyMaker& makeKey);
// The steps of a match of self's file a with other's file b (HASHLIST.md): type bit
// 0x1000 'Tfxf', 0x8000 the storage place, date and flag 0x4, then the flags set (and
// 0x40000000 when they changed), 0x4000 'Tafr'. 0 or the code of 'Tfxf' or 'Tafr'.
int TreeHashApply(ModuleData* self, ModuleData* other, int32_t a, int32_t b, uint32_t set, uint32_t type);
// The packed record of each file of t by element number (null for any other number),
// gathered in one pass over the folders; good until the space next changes.
MemVector<uint8_t*> TreeFileRecords(TreeNodes& t);
// Whether a list is whole: its head, entries sorted by hash, each naming a file of
// records (TreeFileRecords).
bool TreeHashListIsWhole(const TMemory* list, const MemVector<uint8_t*>& records);
// Defines the hash-list messages (hashlist.cpp).
void TreeHashDefine(ClassData* cls);
// Defines the node-record messages (info.cpp) and the class's special-folder kinds
// (nodelist.cpp). Among them 'Tupi' (const TreeNodeInfo*, node): the node takes the
// record's attributes, date, a file's size and change time, and its name when it has
// one; 0, kTreeBadRef (no record or node) or kTreeNoRoom. Trees of a volume with a
// record of its own answer 'Tupi' themselves.
void TreeInfoDefine(ClassData* cls);
void TreeListDefine(ClassData* cls);
