// The catalog-tree library: a top record and folder and file nodes with 32-bit
// marks, kept in one footing element space. Stored form: outside/tree/FORMAT.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "footing/footing.h"
#include "footing/memvector.h"
#include "spine/fourchar.h"

// Result codes of the library.
constexpr int kTreeNoRoom = -625;          // the node space cannot grow ('Tfre' answers it)
constexpr int kTreeDamaged = kErrCorrupt;  // a stored tree or record failed a check
constexpr int kTreeBadRef = kErrBadArgument;  // a reference that names no node of the right kind

// ---- Dates ------------------------------------------------------------------
// A tree date: one 64-bit count of 100 ns since 1601 UTC, 0 the default.
struct TTreeDate {
  uint64_t value = 0;
  static TTreeDate FromTDate(const TDate& d) { return TTreeDate{d.ToFileTime()}; }
  TDate ToTDate() const { return TDate::FromFileTime(value); }
  // 0 when equal, below 0 when this is earlier, above 0 when later.
  int Compare(const TTreeDate& o) const { return value < o.value ? -1 : value > o.value ? 1 : 0; }
  bool IsDefault() const { return value == 0; }
  void Reset() { value = 0; }
  bool operator==(const TTreeDate&) const = default;
};

// ---- Packed node record (FORMAT.md) -----------------------------------------------
namespace treefmt {
constexpr uint32_t kFlags = 0;
constexpr uint32_t kAttributes = 4;
constexpr uint32_t kParent = 8;
constexpr uint32_t kIdentity = 12;
constexpr uint32_t kMatchId = 20;
constexpr uint32_t kPosition = 28;
constexpr uint32_t kLength = 36;
constexpr uint32_t kDate = 44;
constexpr uint32_t kScratch = 52;
constexpr uint32_t kKind = 56;  // 1 file, 0xFFFFFFFF folder
constexpr uint32_t kLayout = 60;  // a file's record layout: 0 the first, kLayoutChange the second
constexpr uint32_t kLayoutChange = 2;  // the file part holds the change time
constexpr uint32_t kNameLength = 64;
constexpr uint32_t kName = 66;
constexpr uint32_t kFilePart = 24;  // u64 logical size, u64 check value, u64 change time
constexpr uint32_t kFilePartFirst = 16;  // the first layout's: no change time
constexpr uint32_t kFileSize = 0;
constexpr uint32_t kFileCheck = 8;  // the stored data's check value, 0 for none
constexpr uint32_t kFileChange = 16;  // the file's change time when scanned, 0 for none
constexpr uint32_t kDirPart = 44;   // head value, depth, counts, child list with one terminator
constexpr uint32_t kDirHead = 0;
constexpr uint32_t kDirDepth = 12;
constexpr uint32_t kDirFiles = 32;
constexpr uint32_t kDirCount = 36;
constexpr uint32_t kDirChildren = 40;

// Top record (element 1): the class header, then the library's words.
constexpr uint32_t kTopKind = 8;
constexpr uint32_t kTopVolumeValue = 12;
constexpr uint32_t kTopTreeDate = 16;
constexpr uint32_t kTopVolumeDate = 24;
constexpr uint32_t kTopSnapshotDate = 32;
constexpr uint32_t kTopModDate = 40;
constexpr uint32_t kTopBackupDate = 48;
constexpr uint32_t kTopRoot = 56;
constexpr uint32_t kTopFlags = 60;
constexpr uint32_t kTopNextId = 64;
constexpr uint32_t kTopHeaderCopy = 68;
constexpr uint32_t kTopSeparator = 76;
constexpr uint32_t kTopParentStep = 78;
constexpr uint32_t kTopStrings = 80;
constexpr uint32_t kTopSize = 128;  // the library's part; a subclass's words follow

constexpr uint32_t kQuantum = 4096;  // the space's first growth step, and a stored image's
constexpr uint32_t kTreeListDirty = 0x1;  // tree flag: the folder list must be rebuilt
constexpr uint32_t kTreeVersions = 0x2;   // tree flag: appends keep same-named files of other positions
constexpr uint32_t kTreeBatch = 0x4;      // tree flag: every add appends; sorting waits for the batch's end

// Node flags the library owns (callers cannot set or clear them): a folder whose
// subfolders, or whose files, were appended out of name order.
constexpr uint32_t kSortFolders = 0x2000000;
constexpr uint32_t kSortFiles = 0x10000000;
constexpr uint32_t kSortPending = kSortFolders | kSortFiles;
// Node flag set when a hash-list match changed a file's flags.
constexpr uint32_t kMatchChanged = 0x40000000;

}  // namespace treefmt

// A packed node, read in place. Pointers into the node space stay good only until
// the space next grows or shrinks.
using TreeNodeSpec = uint8_t;
// Bytes of the name field for a name of len units (padded to an odd count).
inline uint32_t TNSNameBytes(uint32_t len) { return 2 * (len | 1); }
// Where the file or folder part of a node begins.
inline uint32_t TNSEndOfData(const TreeNodeSpec* n) { return treefmt::kName + TNSNameBytes(GetLE16(n + treefmt::kNameLength)); }
// The size of a file's part by its record's layout word.
inline uint32_t TFSPartSize(const TreeNodeSpec* n) {
  return GetLE32(n + treefmt::kLayout) == treefmt::kLayoutChange ? treefmt::kFilePart : treefmt::kFilePartFirst;
}
// Where a file's platform data begins.
inline uint32_t TFSEndOfData(const TreeNodeSpec* n) { return TNSEndOfData(n) + TFSPartSize(n); }
// Where a folder's platform data begins: after its child list and terminator.
inline uint32_t TDSEndOfData(const TreeNodeSpec* n) {
  return TNSEndOfData(n) + treefmt::kDirChildren + 4 * (GetLE32(n + TNSEndOfData(n) + treefmt::kDirCount) + 1);
}
// A node's name, as its stored units.
std::u16string TNSGetName(const TreeNodeSpec* n);

// Three-way name order. flag 0, the children's order: case-folded, ties broken by
// exact UTF-16 order, so 0 only for identical names. flag 1, the match rule: exact.
int TreeEqualName(const char16_t* a, size_t alen, const char16_t* b, size_t blen, int flag);
// Folds s in place as TreeEqualName's flag 0 does: two names order as their folded
// forms do (code unit by code unit, a prefix first), then exactly.
void TreeFoldName(std::u16string* s);

// ---- Information records ------------------------------------------------------------
struct TreeFileInfo {
  uint32_t kind = 0;
  uint64_t size = 0;
  uint64_t check = 0;  // check value of the file's data as stored; 0 none
  uint64_t change = 0;  // the file's change time (file time) when scanned; 0 none
};
struct TreeDirInfo {
  uint32_t fileCount = 0;
  uint32_t childCount = 0;
  uint32_t depth = 0;  // the folder word: 0 for the root
};
struct TreeNodeInfo {
  // The head words in their pinned order: first word (kind: 1 file, -1 folder),
  // attributes, flags, folder reference (the node for a folder, its parent for a
  // file), identity (2), match identity (2), node reference, storage position (2),
  // physical length (2).
  uint32_t words[13] = {};
  TTreeDate date;
  TString name;
  TreeFileInfo* file = nullptr;
  TreeDirInfo* dir = nullptr;
  // Frees file and dir when the record goes: set by whoever made them ('TnAl').
  void (*freeParts)(TreeNodeInfo*) = nullptr;

  TreeNodeInfo() = default;
  ~TreeNodeInfo() {
    if (freeParts) freeParts(this);
  }
  TreeNodeInfo(const TreeNodeInfo&) = delete;
  TreeNodeInfo& operator=(const TreeNodeInfo&) = delete;
};
// Fills info from a packed record whose reference is ref (0 for one outside the tree):
// the file or folder information by the record's kind word.
void TreeRecordToInfo(const TreeNodeSpec* p, int32_t ref, TreeNodeInfo* info);
struct TreeTopInfo {
  // A tree class may hand out a larger record of its own ('Tpft'), freed through this one.
  virtual ~TreeTopInfo() = default;
  uint32_t kind = 0;
  uint32_t volumeValue = 0;
  TTreeDate volumeDate;
  TTreeDate snapshotDate;
  TString volumeName;
};

// One entry of the top's string table.
struct TreeKeyedText {
  uint32_t key;
  std::u16string text;
};
// Parses a string table of size bytes into out (may be null): false when an entry
// runs past its end or the table does not end with its last entry.
bool TreeParseStrings(const uint8_t* p, uint32_t size, std::vector<TreeKeyedText>* out);
// ---- Node lists (nodelist.cpp, NODELIST.md) -------------------------------------------
// An entry of a node list kept with the host's resources: special-folder
// definitions and exclusions.
struct MNode {
  uint32_t kind = 0;        // the entry's code, by which it is looked up
  uint32_t parentKind = 0;  // a special-folder kind the folder's parent must pass, 0 none
  uint32_t type = 0;        // file type, 0 any
  uint32_t creator = 0;     // file creator, 0 any
  uint32_t flags = 0;       // the user's meaning
  TString name;             // empty: any name
};
class MNodeList {
 public:
  // The raw resource type of node lists.
  static constexpr int32_t kResourceType = int32_t("MNdL"_fc);
  // Loads list id from the host's raw resources: 0, kErrNoResource, kErrNoMemory, or
  // kTreeDamaged for a malformed list (the list is then empty).
  int Load(int32_t id);
  // Reads a list's bytes: 0 or kTreeDamaged (the list is then empty).
  int Parse(const uint8_t* bytes, size_t size);
  // The index-th entry of kind (0: of any kind), or null past the last.
  const MNode* Lookup(int32_t index, uint32_t kind = 0) const;
  int32_t GetCount() const { return int32_t(nodes_.size()); }

 private:
  std::vector<MNode> nodes_;
};

// One entry of the folder list: preorder, root first, subfolders in name order.
struct DirPair {
  uint32_t depth;
  uint32_t files;
  int32_t ref;  // the folder reference
};
using DirPairList = std::vector<DirPair>;

// ---- Identity index (idindex.cpp) ------------------------------------------------------
// Node references by identity: an open-addressed table of 8-byte slots, each a 32-bit
// tag of the identity and the reference. The identity itself stays in the node: the
// owner's holds(owner, ref, id) says whether node ref exists and has identity id, and
// is asked only when tags are equal.
class TreeIdIndex {
 public:
  using Holds = bool (*)(const void* owner, int32_t ref, uint64_t id);
  TreeIdIndex(Holds holds, const void* owner) : holds_(holds), owner_(owner) {}
  void Clear() { slots_.clear(); used_ = 0; }
  // Room for n identities without growing.
  void Reserve(size_t n);
  // The node of an identity, or 0.
  int32_t Find(uint64_t id) const;
  // Records id -> ref (whose identity must be id by the next Find), replacing what id
  // named (replace true), or only when id is not yet recorded (replace false).
  void Set(uint64_t id, int32_t ref, bool replace = true);
  // Forgets id when it names ref.
  void Erase(uint64_t id, int32_t ref);

 private:
  struct Slot {
    uint32_t tag;
    int32_t ref;  // 0: empty
  };
  static uint32_t Tag(uint64_t id);
  size_t Home(uint32_t tag) const { return tag & (slots_.size() - 1); }
  void Place(Slot s);  // into the first empty slot of its probe run
  Holds holds_;
  const void* owner_;
  MemVector<Slot> slots_;
  size_t used_ = 0;
};

// ---- The node space -------------------------------------------------------------------
// A node reference is ± an element number: files above 0, folders below, 0 none.
// Numbers are stable: a removed node leaves a hole; no call renumbers.
// Not thread-safe: the owning tree object serialises its calls.
class TreeNodes {
 public:
  TreeNodes();
  TreeNodes(const TreeNodes&) = delete;
  TreeNodes& operator=(const TreeNodes&) = delete;

  // Starts an empty tree of the given kind and date, its top record topSize
  // bytes (at least treefmt::kTopSize). 0 or kTreeNoRoom.
  int Init(uint32_t kind, TTreeDate date, uint32_t topSize = treefmt::kTopSize);
  // Resizes the top record (a subclass's words follow the library's): 0 or kTreeNoRoom.
  int SetTopSize(uint32_t size);
  // Takes a stored image as the space (no copy is made): 0, or kTreeDamaged (the
  // tree is then left empty).
  int Load(std::unique_ptr<TMemory> image);
  // The same with a copy of the bytes.
  int Load(const void* bytes, size_t size);
  // Checks the space in place (after it was copied in whole) and rebuilds the
  // indexes: 0, or kTreeDamaged (the tree is then left empty).
  int Reload();
  // Packs the space's bytes; numbers stay.
  void Compact();
  // The stored image, packed with holes kept, into out; the space's own bytes stay
  // where they are. 0 or kTreeNoRoom.
  int Image(TMemory* out);
  // The same image as bytes (empty when it cannot be made).
  std::vector<uint8_t> Save();
  ElementSpace Space() const { return ElementSpace(mem_.get()); }

  // Top record words.
  uint32_t TopWord(uint32_t off) const;
  void SetTopWord(uint32_t off, uint32_t v);
  uint64_t TopWide(uint32_t off) const;
  void SetTopWide(uint32_t off, uint64_t v);
  int32_t Root() const { return int32_t(TopWord(treefmt::kTopRoot)); }

  // Keyed strings of the top ('VNam', 'Ownr', ...): empty when absent.
  std::u16string GetString(uint32_t key) const;
  int SetString(uint32_t key, const std::u16string& text);  // 0 or kTreeNoRoom

  // A new node under parent (a folder; 0 only while the tree has no root, and the
  // node is then the root folder), in name order after equal names. platform:
  // bytes of zeroed platform data. append (or the tree's batch flag): the node goes
  // at the end of its run and the folder is sorted when next read, so adding many
  // nodes to one folder costs no more than sorting them once. The new reference,
  // or 0 with kTreeBadRef or kTreeNoRoom in *code.
  int32_t Add(int32_t parent, const std::u16string& name, bool folder, uint64_t identity, uint32_t platform = 0,
              int* code = nullptr, bool append = false);
  // Puts the children of every folder appended out of order back in name order.
  void SortPending() const;
  // The same for one folder.
  void SortFolder(int32_t folder) const;
  // Removes a node, a folder with all it holds: 0 or kTreeBadRef. The root may go.
  int Remove(int32_t ref);
  // Removes the files of folder for which drop answers true, in one pass over its
  // children: the number removed.
  uint32_t RemoveFiles(int32_t folder, const std::function<bool(int32_t)>& drop);
  // Gives a node a new name, keeping its place in the name order: 0, kTreeBadRef or
  // kTreeNoRoom (the node is then unchanged).
  int Rename(int32_t ref, const std::u16string& name);
  // Moves a node under another folder (not itself or one it holds): 0, kTreeBadRef.
  int Move(int32_t ref, int32_t parent);
  // A new root folder holding the old root: the new root, or 0 with *code set.
  int32_t NewRoot(const std::u16string& name, uint64_t identity, int* code = nullptr);
  // A new identity from the tree's counter.
  uint64_t NextIdentity();
  // The layout of the file records Add makes from now on: kLayoutChange (the
  // default) or 0, the first, for a class whose records keep no change time.
  void SetFileLayout(uint32_t layout) { fileLayout_ = layout == 0 ? 0 : treefmt::kLayoutChange; }
  // The size of the file part Add gives a new file record.
  uint32_t NewFilePart() const { return fileLayout_ == 0 ? treefmt::kFilePartFirst : treefmt::kFilePart; }

  // Whether ref names a node of its kind.
  bool Valid(int32_t ref) const;
  // The packed record, or null for a bad reference.
  uint8_t* Node(int32_t ref) const;
  uint32_t Flags(int32_t ref) const;
  // Sets and clears bits other than the library's own (kSortPending).
  void SetFlags(int32_t ref, uint32_t set, uint32_t clear);
  int32_t Parent(int32_t ref) const;
  uint64_t Identity(int32_t ref) const;
  uint64_t Wide(int32_t ref, uint32_t off) const;  // a 64-bit field of the head
  void SetWide(int32_t ref, uint32_t off, uint64_t v);
  std::u16string Name(int32_t ref) const;
  uint64_t FileSize(int32_t ref) const;  // 0 for folders
  void SetFileSize(int32_t ref, uint64_t size);
  uint64_t FileCheck(int32_t ref) const;  // the data's check value; 0 for none and for folders
  void SetFileCheck(int32_t ref, uint64_t check);
  // The file's change time when scanned; 0 for none, for a first-layout record and for folders.
  uint64_t FileChange(int32_t ref) const;
  // Sets it, moving a first-layout record to the second when the time is not 0:
  // 0, kTreeBadRef or kTreeNoRoom (the record is then unchanged). Moves the record.
  int SetFileChange(int32_t ref, uint64_t change);
  uint32_t Depth(int32_t folder) const;
  // Fills info from a node: 0 or kTreeBadRef.
  int Fetch(int32_t ref, TreeNodeInfo* info) const;

  // Children: files first, then folders, each in name order.
  uint32_t FileCount(int32_t folder) const;
  uint32_t ChildCount(int32_t folder) const;
  int32_t Child(int32_t folder, uint32_t i) const;   // 0 past the end
  // The child list of folder (sorted first when pending), u32 references, with the
  // counts of files and of all children; null (counts 0) for a bad folder. Valid until the next
  // call that adds, grows or removes.
  const uint8_t* Children(int32_t folder, uint32_t* files, uint32_t* all) const;
  int32_t FileAt(int32_t folder, uint32_t i) const;  // the i-th file, 0 past the end
  int32_t SubfolderAt(int32_t folder, uint32_t i) const;  // the i-th subfolder, 0 past the end
  // The first child of folder with exactly this name among files (folders when
  // folder is true), or 0.
  int32_t Find(int32_t folder, const std::u16string& name, bool wantFolder) const;
  // The file of that exact name in folder kept at storage position (0: the first of
  // the name); a file of the name without a position serves any position. 0 when none.
  int32_t FindVersion(int32_t folder, const std::u16string& name, uint64_t position) const;
  // The node of an identity, or 0.
  int32_t ByIdentity(uint64_t identity) const;

  // The folder list, rebuilt when stale.
  const DirPairList& Folders();
  uint32_t FolderCount() { return uint32_t(Folders().size()); }
  int32_t FolderAt(uint32_t i);  // 0 past the end

  // Visits start (0: the root) and everything below it, preorder.
  void Walk(int32_t start, const std::function<void(int32_t)>& fn) const;
  // The same, each folder after what it holds.
  void WalkUp(int32_t start, const std::function<void(int32_t)>& fn) const;

 private:
  uint8_t* Top() const;
  // 0 or kTreeNoRoom; name: the child's, when the caller has it.
  int32_t InsertChild(int32_t folder, int32_t child, bool append = false, const std::u16string* name = nullptr);
  void DropChild(int32_t folder, int32_t child);
  uint32_t InsertPoint(int32_t folder, const char16_t* name, size_t len, bool folderChild) const;
  // The index of the first child of that exact name, and in *end the index after the last.
  uint32_t FirstOf(int32_t folder, const std::u16string& name, bool wantFolder, uint32_t* end) const;
  int Check();  // the structure of a loaded space, indexing identities: 0 or kTreeDamaged

  std::unique_ptr<TMemory> mem_ = std::make_unique<TMemory>();
  void Grown();  // widens the space's growth step as the tree grows
  uint32_t quantum_ = treefmt::kQuantum;
  // The string table's element number as the top records it (kept by SetTopWord, Init
  // and Check): every file lookup tells it apart without reading the top.
  uint32_t stringsAt_ = 0;
  uint32_t fileLayout_ = treefmt::kLayoutChange;  // the layout of new file records
  TreeIdIndex byId_;  // identity -> node; guarded by the owner
  // Bytes reserved for each folder that grew here, so child lists grow by halves and
  // not by moving the folder at every add; forgotten when the space is packed.
  std::unordered_map<int32_t, uint32_t> roomOf_;
  DirPairList folders_;
  // Folders appended to out of name order, each carrying kSortFiles or kSortFolders.
  mutable std::vector<int32_t> unsorted_;
};


// ---- Mark algebra (marks.cpp) ---------------------------------------------------------
// "kind" selects nodes: 0 files, -1 folders, 1 both. A node matches (mask, value)
// when (flags & mask) == value. Each answers 0 or a count as stated.
constexpr int kTreeFiles = 0;
constexpr int kTreeFolders = -1;
constexpr int kTreeBoth = 1;

// 'Tall': every node, the root too: flags = (flags & ~clear) | set.
void TreeAll(TreeNodes& t, uint32_t set, uint32_t clear);
// 'TCnt': the number of matching nodes of kind at and under ref (0: the whole tree).
uint32_t TreeCount(const TreeNodes& t, int32_t ref, uint32_t mask, uint32_t value, int kind);
// 'TSiz': the sum of the matching files' sizes under ref, each rounded up to unit (0: exact).
uint64_t TreeSize(const TreeNodes& t, int32_t ref, uint32_t mask, uint32_t value, uint64_t unit);
// 'TCpy' ('TFCy' is kind 0): set and clear bits on the matching nodes of kind.
void TreeCondCopy(TreeNodes& t, uint32_t mask, uint32_t value, uint32_t set, uint32_t clear, int kind);
// 'TFiF': bottom-up, each folder gets m when every child carries m (an empty folder
// too) and loses it otherwise.
void TreeFillFolders(TreeNodes& t, uint32_t m);
// 'Tsep': changes folders only. up +1: a folder holding a node with m gets m; up -1:
// a non-empty folder all of whose children carry m gets m (bottom-up). down +1:
// subfolders of a folder with m get it; down -1: subfolders of a folder without m
// lose it (top-down).
void TreeSpread(TreeNodes& t, uint32_t m, int down, int up);
// 'Tmrm': mask 0 removes nothing. Else removes the matching files, then the matching
// folders that this call emptied, bottom-up; never the root. The number removed.
uint32_t TreeRemoveMarked(TreeNodes& t, uint32_t mask, uint32_t value);
// 'tdco': removes every node under folder (0: the root) lacking m, a folder with
// all it holds. The number of subtrees removed, or kTreeBadRef.
int TreeRemoveUnmarked(TreeNodes& t, int32_t folder, uint32_t m);
// 'Ttrm': removes every folder but the root whose subtree holds no file, keeping the
// folders that match a nonzero mask (and so their ancestors). The number removed.
uint32_t TreeTrim(TreeNodes& t, uint32_t mask, uint32_t value);
// 'Trmk': set and clear bits on the files whose span [position, position + length)
// meets [start, end); a file of length 0 counts as the point at its position.
void TreeMarkRange(TreeNodes& t, uint64_t start, uint64_t end, uint32_t set, uint32_t clear);

// 'Tghs' (files, position: 0 any, else that storage position) and 'TMLi' (nodes of
// kind): the matching nodes in walk order.
std::vector<int32_t> TreeGather(const TreeNodes& t, uint32_t mask, uint32_t value, int kind, uint64_t position);
// 'TPFg': set and clear bits on the matching nodes below folder (not on it).
void TreeMarkBelow(TreeNodes& t, int32_t folder, uint32_t mask, uint32_t value, uint32_t set, uint32_t clear);

// ---- Paths (paths.cpp) -----------------------------------------------------------------
// Path flags: bit 1 gives the display form: a name longer than kDisplayNameMax
// units becomes the host's text kDisplayNameText made with it, and a space follows
// each separator. Bit 2 prefixes the root path ('Root' string) and leaves the root
// folder's name out; bit 4 puts the volume name ('VNam') for a drive-letter component.
// The raw root path ('RPth') stands for the root folder's name without bit 2.
constexpr uint32_t kTreeRootPath = "Root"_fc;
constexpr uint32_t kTreeRawRootPath = "RPth"_fc;
constexpr uint32_t kTreeVolumeName = "VNam"_fc;
constexpr size_t kDisplayNameMax = 31;
constexpr struct {
  int group;
  uint32_t key;
} kDisplayNameText = {17581, "uina"_fc};
// 'Tmph': the path of ref (0: the root) into out, a folder's ending with the
// separator; the number of components. drive, when given, stands for a drive-letter
// component under bit 4 in place of the volume name.
int TreeMakePath(const TreeNodes& t, int32_t ref, uint32_t flags, std::u16string* out,
                 const std::u16string* drive = nullptr);
// 'Tpth': the node that path names from folder start (0: the tree's top, the path
// then beginning with the raw root path); a file of several versions by its storage
// position (0: any). 0 when absent.
int32_t TreeFindPath(const TreeNodes& t, int32_t start, const std::u16string& path, uint64_t position);

// ---- Abstract forms (abstract.cpp; layout in FORMAT.md) ---------------------------------
// A node or the top in the form the archive carries: 8 bytes of class header (the
// tree class stamps it), u32 kind, u32 length of what follows, then the record.
namespace treefmt {
constexpr uint32_t kFormKind = 8;
constexpr uint32_t kFormLength = 12;
constexpr uint32_t kFormBody = 16;
constexpr uint32_t kFormTop = "Top "_fc;
constexpr uint32_t kFormFile = 1;
constexpr uint32_t kFormFolder = 0xFFFFFFFF;
// Node flags a node made from a form keeps; the others are work marks.
constexpr uint32_t kFormKeptFlags = 0x4 | 0x20 | 0x100 | 0x4000;
}  // namespace treefmt

// 'Tgaf' / 'Tgad': the form of a file, or of a folder (0: the root) with its child
// list left empty, into out: 0 or kTreeBadRef.
int TreeNodeForm(const TreeNodes& t, int32_t ref, bool folder, std::vector<uint8_t>* out);
// Checks a node form of len bytes: 0 or kTreeDamaged. Reads nothing past len.
int TreeCheckNodeForm(const uint8_t* form, size_t len);
// 'Ta2i': a node form decoded into info (node and folder references 0): 0 or kTreeDamaged.
int TreeFormToInfo(const uint8_t* form, size_t len, TreeNodeInfo* info);
// 'Taad' / 'Taaf': a node made under parent from a form of the kind asked (a folder
// with parent 0 becomes the root, or goes under the root when there is one); a file
// takes span[0] as its storage position and span[1] as its length when span is given.
// A node of the form's identity, kind and name already under parent (the root itself
// for a folder with parent 0) is updated, not doubled. The node, or 0 with kTreeDamaged, kTreeBadRef or kTreeNoRoom in *code.
int32_t TreeAddForm(TreeNodes& t, int32_t parent, const uint8_t* form, size_t len, bool folder,
                    const uint64_t* span, int* code);
// 'Tgat': the form of the top record and its strings.
std::vector<uint8_t> TreeTopForm(const TreeNodes& t);
// 'Tsat': takes the top's words and strings from a form. flags bit 0 keeps this
// tree's date, bit 1 its snapshot date; the root, tree flags and string table stay
// this tree's, and the identity counter never goes down. 0, kTreeDamaged (nothing
// changed) or kTreeNoRoom.
int TreeSetTopForm(TreeNodes& t, const uint8_t* form, size_t len, uint32_t flags);

// ---- Flagged-node blocks (flagged.cpp; layout in FORMAT.md) ------------------------------
// 'Tfls': the nodes carrying every bit of mask, as paths in tree order; mode bit 0
// leaves out the nodes below a folder that is itself listed.
std::vector<uint8_t> TreeFlaggedBlock(const TreeNodes& t, uint32_t mask, uint32_t mode);
// 'Tfld': sets mark on the nodes a block lists (with the block's mode bit 0, on all
// below a listed folder too). 0; kTreeDamaged for a damaged block (nothing marked);
// kErrNotFound when some listed node is not in the tree (the others are marked).
int TreeMarkFromBlock(TreeNodes& t, const uint8_t* block, size_t len, uint32_t mark);
// The nodes of t a block lists, in its order, into out (t and out null: only checks the block), and
// its mode. 0; kTreeDamaged (out and mode untouched); kErrNotFound when some listed
// node is not in the tree (the others are put).
int TreeNodesFromBlock(const TreeNodes* t, const uint8_t* block, size_t len, std::vector<int32_t>* out,
                       uint32_t* mode);
