// The node space: the top record, adding and removing nodes, children and walks.
#include <algorithm>
#include <bit>
#include <cstring>

#include "tree/tree.h"

using namespace treefmt;

namespace {
constexpr uint32_t kFolderKind = 0xFFFFFFFF;
constexpr uint32_t kFileKind = 1;
constexpr char16_t kSeparator = u'\\';

// Compares a name with a packed node's name in TreeEqualName's order.
int CompareToNode(const char16_t* a, size_t alen, const uint8_t* node, int flag) {
  static_assert(std::endian::native == std::endian::little, "packed names are read in place");
  const uint32_t blen = GetLE16(node + kNameLength);
  // The buffer is kept per thread so that a binary search does not allocate for each comparison.
  // Its contents last only until the next call.
  thread_local std::u16string buf;
  buf.resize(blen);
  std::memcpy(buf.data(), node + kName, 2 * size_t(blen));
  return TreeEqualName(a, alen, buf.data(), blen, flag);
}
}  // namespace

TreeNodes::TreeNodes()
    : byId_(
          [](const void* owner, int32_t ref, uint64_t id) {
            // Tells whether ref still names a node with this identity. A removed node has no
            // record and so does not match.
            const uint8_t* p = static_cast<const TreeNodes*>(owner)->Node(ref);
            return p && GetLE64(p + kIdentity) == id;
          },
          this) {}

// The top record is element 1, so node numbers start at 2. The pointer is looked up on each call
// because records can move when the space grows.
uint8_t* TreeNodes::Top() const { return static_cast<uint8_t*>(Space().LmGet(1)); }
uint32_t TreeNodes::TopWord(uint32_t off) const { return GetLE32(Top() + off); }
void TreeNodes::SetTopWord(uint32_t off, uint32_t v) {
  // This copy lets Node rule out the string table without reading the top record, so the word must
  // be written through here.
  if (off == kTopStrings) stringsAt_ = v;
  PutLE32(Top() + off, v);
}
uint64_t TreeNodes::TopWide(uint32_t off) const { return GetLE64(Top() + off); }
void TreeNodes::SetTopWide(uint32_t off, uint64_t v) { PutLE64(Top() + off, v); }

int TreeNodes::Init(uint32_t kind, TTreeDate date, uint32_t topSize) {
  if (topSize < kTopSize) return kTreeBadRef;
  // The first element added must get number 1, as Top looks for it there. The caches are cleared
  // only after this succeeds, since they describe the earlier tree.
  if (ElementSpace::LmInit(mem_.get(), kQuantum, 0) != 0 || Space().LmAdd(topSize) != 1) return kTreeNoRoom;
  byId_.Clear();
  roomOf_.clear();
  folders_.clear();
  unsorted_.clear();
  quantum_ = kQuantum;
  stringsAt_ = 0;
  SetTopWord(kTopKind, kind);
  SetTopWide(kTopTreeDate, date.value);
  // NextIdentity adds one before it returns, so the first identity it gives out is 3.
  SetTopWord(kTopNextId, 2);
  PutLE16(Top() + kTopSeparator, kSeparator);
  SetTopWord(kTopFlags, kTreeListDirty);
  return 0;
}

int TreeNodes::SetTopSize(uint32_t size) {
  if (size < kTopSize) return kTreeBadRef;
  return Space().LmSet(1, size) == 0 ? 0 : kTreeNoRoom;
}

bool TreeNodes::Valid(int32_t ref) const { return Node(ref) != nullptr; }

uint8_t* TreeNodes::Node(int32_t ref) const {
  // INT32_MIN has no positive counterpart, so negating it would overflow. The sign gives the kind
  // and the magnitude the element number: -5 is a folder in element 5, and 5 names a node only if
  // that element holds a file.
  if (ref == 0 || ref == INT32_MIN) return nullptr;
  const int32_t n = ref < 0 ? -ref : ref;
  if (n < 2) return nullptr;
  uint32_t size = 0;
  auto* p = static_cast<uint8_t*>(Space().LmGet(n, &size));
  if (!p || size < kName) return nullptr;
  const uint32_t kind = GetLE32(p + kKind);
  // The string table's first word is its count, which may read as a file's kind but
  // never as a folder's.
  if (ref < 0) return kind == kFolderKind ? p : nullptr;
  return kind == kFileKind && uint32_t(n) != stringsAt_ ? p : nullptr;
}

uint32_t TreeNodes::Flags(int32_t ref) const {
  const uint8_t* p = Node(ref);
  return p ? GetLE32(p + kFlags) : 0;
}
void TreeNodes::SetFlags(int32_t ref, uint32_t set, uint32_t clear) {
  // The sort bits belong to InsertChild and SortFolder. If a caller could clear them, an unsorted
  // list would pass as sorted and the binary search in InsertPoint would miss names.
  set &= ~kSortPending;
  clear &= ~kSortPending;
  if (uint8_t* p = Node(ref)) PutLE32(p + kFlags, (GetLE32(p + kFlags) & ~clear) | set);
}
int32_t TreeNodes::Parent(int32_t ref) const {
  const uint8_t* p = Node(ref);
  return p ? int32_t(GetLE32(p + kParent)) : 0;
}
uint64_t TreeNodes::Identity(int32_t ref) const { return Wide(ref, kIdentity); }
uint64_t TreeNodes::Wide(int32_t ref, uint32_t off) const {
  const uint8_t* p = Node(ref);
  return p ? GetLE64(p + off) : 0;
}
void TreeNodes::SetWide(int32_t ref, uint32_t off, uint64_t v) {
  uint8_t* p = Node(ref);
  if (!p) return;
  if (off == kIdentity) {
    // The old identity is read from the record, so its index entry must go before the new value is
    // written.
    byId_.Erase(GetLE64(p + off), ref);
    byId_.Set(v, ref);
  }
  PutLE64(p + off, v);
}
std::u16string TreeNodes::Name(int32_t ref) const {
  const uint8_t* p = Node(ref);
  return p ? TNSGetName(p) : std::u16string();
}
uint64_t TreeNodes::FileSize(int32_t ref) const {
  const uint8_t* p = ref > 0 ? Node(ref) : nullptr;
  return p ? GetLE64(p + TNSEndOfData(p) + kFileSize) : 0;
}
void TreeNodes::SetFileSize(int32_t ref, uint64_t size) {
  if (uint8_t* p = ref > 0 ? Node(ref) : nullptr) PutLE64(p + TNSEndOfData(p) + kFileSize, size);
}
uint64_t TreeNodes::FileCheck(int32_t ref) const {
  const uint8_t* p = ref > 0 ? Node(ref) : nullptr;
  return p ? GetLE64(p + TNSEndOfData(p) + kFileCheck) : 0;
}
void TreeNodes::SetFileCheck(int32_t ref, uint64_t check) {
  if (uint8_t* p = ref > 0 ? Node(ref) : nullptr) PutLE64(p + TNSEndOfData(p) + kFileCheck, check);
}
uint64_t TreeNodes::FileChange(int32_t ref) const {
  const uint8_t* p = ref > 0 ? Node(ref) : nullptr;
  // A record in the shorter layout has no change time, and its platform data starts where the time
  // would be, so it reads as 0.
  return p && TFSPartSize(p) == kFilePart ? GetLE64(p + TNSEndOfData(p) + kFileChange) : 0;
}
int TreeNodes::SetFileChange(int32_t ref, uint64_t change) {
  uint8_t* p = ref > 0 ? Node(ref) : nullptr;
  if (!p) return kTreeBadRef;
  if (TFSPartSize(p) != kFilePart) {
    // A missing time already reads as 0, so storing 0 need not grow the record.
    if (change == 0) return 0;
    // The second layout: the change time goes between the part and the platform data.
    const uint32_t size = uint32_t(Space().LmSize(ref)), at = TNSEndOfData(p) + kFilePartFirst;
    if (Space().LmSet(ref, size + (kFilePart - kFilePartFirst)) != 0) return kTreeNoRoom;
    // Growing may have moved the record, so the pointer is taken again; the offset at still holds,
    // as the name did not change.
    p = Node(ref);
    std::memmove(p + at + (kFilePart - kFilePartFirst), p + at, size - at);
    PutLE32(p + kLayout, kLayoutChange);
  }
  PutLE64(p + TNSEndOfData(p) + kFileChange, change);
  return 0;
}
uint32_t TreeNodes::Depth(int32_t folder) const {
  const uint8_t* p = folder < 0 ? Node(folder) : nullptr;
  return p ? GetLE16(p + TNSEndOfData(p) + kDirDepth) : 0;
}

int TreeNodes::Fetch(int32_t ref, TreeNodeInfo* info) const {
  const uint8_t* p = Node(ref);
  if (!p || !info) return kTreeBadRef;
  TreeRecordToInfo(p, ref, info);
  return 0;
}

void TreeRecordToInfo(const TreeNodeSpec* p, int32_t ref, TreeNodeInfo* info) {
  uint32_t* w = info->words;
  w[0] = GetLE32(p + kKind);
  w[1] = GetLE32(p + kAttributes);
  w[2] = GetLE32(p + kFlags);
  // A folder's record names the folder itself here, a file's record its parent.
  w[3] = ref < 0 ? uint32_t(ref) : GetLE32(p + kParent);
  for (int i = 0; i < 4; ++i) w[4 + i] = GetLE32(p + kIdentity + 4 * i);  // identity, match identity
  w[8] = uint32_t(ref);
  for (int i = 0; i < 4; ++i) w[9 + i] = GetLE32(p + kPosition + 4 * i);
  info->date.value = GetLE64(p + kDate);
  info->name = TString(TNSGetName(p));
  const uint8_t* part = p + TNSEndOfData(p);
  // Only the part that fits the node's kind is written, and only when the record has one; the
  // other part keeps what it held.
  if (GetLE32(p + kKind) == kFileKind && info->file)
    *info->file = TreeFileInfo{kFileKind, GetLE64(part + kFileSize), GetLE64(part + kFileCheck),
                               TFSPartSize(p) == kFilePart ? GetLE64(part + kFileChange) : 0};
  if (GetLE32(p + kKind) == kFolderKind && info->dir)
    *info->dir = TreeDirInfo{GetLE32(part + kDirFiles), GetLE32(part + kDirCount), GetLE16(part + kDirDepth)};
}

uint32_t TreeNodes::FileCount(int32_t folder) const {
  const uint8_t* p = folder < 0 ? Node(folder) : nullptr;
  return p ? GetLE32(p + TNSEndOfData(p) + kDirFiles) : 0;
}
uint32_t TreeNodes::ChildCount(int32_t folder) const {
  const uint8_t* p = folder < 0 ? Node(folder) : nullptr;
  return p ? GetLE32(p + TNSEndOfData(p) + kDirCount) : 0;
}
const uint8_t* TreeNodes::Children(int32_t folder, uint32_t* files, uint32_t* all) const {
  const uint8_t* p = folder < 0 ? Node(folder) : nullptr;
  *files = *all = 0;
  if (!p) return nullptr;
  // Appended children are put in order here, before the list is read. Sorting rewrites the list in
  // place without resizing, so p stays good. The returned pointer holds only until the space next
  // changes.
  if (GetLE32(p + kFlags) & kSortPending) SortFolder(folder);
  const uint8_t* part = p + TNSEndOfData(p);
  *files = GetLE32(part + kDirFiles);
  *all = GetLE32(part + kDirCount);
  return part + kDirChildren;
}
int32_t TreeNodes::Child(int32_t folder, uint32_t i) const {
  uint32_t files, all;
  const uint8_t* list = Children(folder, &files, &all);
  return list && i < all ? int32_t(GetLE32(list + 4 * i)) : 0;
}
int32_t TreeNodes::FileAt(int32_t folder, uint32_t i) const {
  return i < FileCount(folder) ? Child(folder, i) : 0;
}
int32_t TreeNodes::SubfolderAt(int32_t folder, uint32_t i) const {
  uint32_t files, all;
  const uint8_t* list = Children(folder, &files, &all);
  // Subfolders follow the files in one list, so subfolder 0 of a folder with 3 files is child 3.
  return list && i < all - files ? int32_t(GetLE32(list + 4 * (files + i))) : 0;
}

uint32_t TreeNodes::InsertPoint(int32_t folder, const char16_t* name, size_t len, bool folderChild) const {
  // Files fill the range from 0 to files and subfolders the range from files to all, each sorted
  // by itself. A name equal to others lands after them: for c among a, c, c, e, the middle 2 moves
  // lo to 3, then e moves hi to 3, and 3 is returned.
  uint32_t lo = folderChild ? FileCount(folder) : 0;
  uint32_t hi = folderChild ? ChildCount(folder) : FileCount(folder);
  while (lo < hi) {  // the first child that sorts after name
    const uint32_t mid = lo + (hi - lo) / 2;
    if (CompareToNode(name, len, Node(Child(folder, mid)), 0) < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

uint32_t TreeNodes::FirstOf(int32_t folder, const std::u16string& name, bool wantFolder, uint32_t* end) const {
  uint32_t i = InsertPoint(folder, name.data(), name.size(), wantFolder);
  *end = i;
  // The step back stops at the start of the run, so a search for a folder never reaches a file of
  // the same name.
  const uint32_t lo = wantFolder ? FileCount(folder) : 0;
  while (i > lo && CompareToNode(name.data(), name.size(), Node(Child(folder, i - 1)), 1) == 0) --i;
  return i;
}

int32_t TreeNodes::Find(int32_t folder, const std::u16string& name, bool wantFolder) const {
  uint32_t end;
  const uint32_t i = FirstOf(folder, name, wantFolder, &end);
  return i < end ? Child(folder, i) : 0;
}

int32_t TreeNodes::FindVersion(int32_t folder, const std::u16string& name, uint64_t position) const {
  uint32_t end;
  uint32_t i = FirstOf(folder, name, false, &end);
  // Position 0 asks for no special version and gets the first of the equal names.
  if (i == end || position == 0) return i < end ? Child(folder, i) : 0;
  int32_t unplaced = 0;
  for (; i < end; ++i) {
    const int32_t c = Child(folder, i);
    const uint64_t at = Wide(c, kPosition);
    if (at == position) return c;
    // The first version without a position is the fallback. With positions 40, 0 and 80, asking
    // for 80 gives the third and asking for 50 the second.
    if (at == 0 && unplaced == 0) unplaced = c;
  }
  return unplaced;
}

int32_t TreeNodes::InsertChild(int32_t folder, int32_t child, bool append, const std::u16string* given) {
  // Add passes the name it already has; the other callers have it read from the child's record.
  const std::u16string own = given ? std::u16string() : TNSGetName(Node(child));
  const std::u16string& name = given ? *given : own;
  ElementSpace es = Space();
  uint32_t size = 0;
  uint8_t* f = folder < 0 ? static_cast<uint8_t*>(es.LmGet(-folder, &size)) : nullptr;
  if (!f) return kTreeBadRef;
  uint32_t pos;
  if (append) {
    // At the end of the child's run; out of order, the folder is sorted when next read.
    const uint8_t* part = f + TNSEndOfData(f);
    const uint32_t files = GetLE32(part + kDirFiles), all = GetLE32(part + kDirCount);
    const uint32_t bit = child < 0 ? kSortFolders : kSortFiles;
    pos = child < 0 ? all : files;
    const bool runEmpty = child < 0 ? all == files : files == 0;
    const uint32_t flags = GetLE32(f + kFlags);
    // Once the bit is set the run is already out of order, so the last name need not be compared.
    // Otherwise a name that sorts before the last one sets the bit and queues the folder for
    // SortPending; an equal name keeps the order.
    if (!runEmpty && !(flags & bit)) {
      const int32_t last = int32_t(GetLE32(part + kDirChildren + 4 * (pos - 1)));
      if (CompareToNode(name.data(), name.size(), Node(last), 0) < 0) {
        PutLE32(f + kFlags, flags | bit);
        unsorted_.push_back(folder);
      }
    }
  } else {
    // The search reads through Child, so a run that still awaits sorting is sorted before its
    // first comparison.
    pos = InsertPoint(folder, name.data(), name.size(), child < 0);
  }
  const uint32_t need = size + 4;
  uint32_t& room = roomOf_[folder];
  // For a record of 100 bytes need is 104 and target 104 + 52 + 16 = 172, which leaves room for 17
  // more children. If reserving fails, the exact size is still tried below.
  if (need > room) {
    // Reserve half as much again, then keep the size: the room stays.
    const uint32_t target = need + need / 2 + 16;
    if (es.LmSet(-folder, target) == 0) room = target;
  }
  if (es.LmSet(-folder, need) != 0) return kTreeNoRoom;
  uint8_t* p = static_cast<uint8_t*>(es.LmGet(-folder));  // the record may have moved
  uint8_t* part = p + TNSEndOfData(p);
  uint8_t* at = part + kDirChildren + 4 * pos;
  // All that follows the insertion point moves up one word, platform data included. The length
  // comes from the size before growth.
  std::memmove(at + 4, at, size_t(p + size - at));
  PutLE32(at, uint32_t(child));
  // The file count is also where the subfolder run starts, so it changes only for a file, while
  // the total below changes for both kinds.
  if (child > 0) PutLE32(part + kDirFiles, GetLE32(part + kDirFiles) + 1);
  PutLE32(part + kDirCount, GetLE32(part + kDirCount) + 1);
  return 0;
}

void TreeNodes::DropChild(int32_t folder, int32_t child) {
  uint8_t* p = Node(folder);
  uint8_t* part = p + TNSEndOfData(p);
  const uint32_t count = GetLE32(part + kDirCount);
  const std::u16string name = Name(child);
  // The place is found by name, so the child's record must still exist and carry the name it was
  // listed under. InsertPoint lands after equal names, and the loop steps back to the exact
  // reference.
  uint32_t i = InsertPoint(folder, name.data(), name.size(), child < 0);
  while (i > 0 && int32_t(GetLE32(part + kDirChildren + 4 * (i - 1))) != child) --i;
  if (i == 0 || i > count) return;
  const int32_t size = Space().LmSize(-folder);
  uint8_t* at = part + kDirChildren + 4 * (i - 1);
  // The tail moves down before the record shrinks, or its last word would be cut off.
  std::memmove(at, at + 4, size_t(p + size - at - 4));
  if (child > 0) PutLE32(part + kDirFiles, GetLE32(part + kDirFiles) - 1);
  PutLE32(part + kDirCount, count - 1);
  Space().LmSet(-folder, uint32_t(size) - 4);
}

int32_t TreeNodes::Add(int32_t parent, const std::u16string& name, bool folder, uint64_t identity,
                       uint32_t platform, int* code, bool append) {
  int ignored;
  int& err = code ? *code : ignored;
  err = kTreeBadRef;
  const bool asRoot = parent == 0;
  const uint8_t* up = asRoot ? nullptr : Node(parent);
  // A root must be a folder and is taken only while the tree has none; any other node needs an
  // existing folder as parent.
  if (asRoot ? (Root() != 0 || !folder) : (parent > 0 || !up)) return 0;
  // Depth is read now because adding the element below may move the parent's record and leave up
  // stale.
  const uint32_t depth = asRoot ? 0 : GetLE16(up + TNSEndOfData(up) + kDirDepth) + 1u;
  // The name's length is stored in 16 bits, and the limit on platform keeps the sum of sizes well
  // inside 32 bits. Only a root may have an empty name.
  if (name.size() > 0xFFFF || (!asRoot && name.empty()) || platform > 0x10000000) return 0;
  err = kTreeNoRoom;
  const uint32_t head = kName + TNSNameBytes(uint32_t(name.size()));
  const uint32_t size = head + (folder ? kDirPart : NewFilePart()) + platform;
  ElementSpace es = Space();
  const int32_t n = es.LmAdd(size);
  if (n <= 0) return 0;
  const int32_t ref = folder ? -n : n;
  uint8_t* p = static_cast<uint8_t*>(es.LmGet(n));
  PutLE32(p + kParent, uint32_t(parent));
  PutLE64(p + kIdentity, identity);
  PutLE32(p + kKind, folder ? kFolderKind : kFileKind);
  if (!folder) PutLE32(p + kLayout, fileLayout_);
  PutLE16(p + kNameLength, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) PutLE16(p + kName + 2 * i, name[i]);
  if (folder) PutLE16(p + head + kDirDepth, uint16_t(depth));
  if (asRoot) SetTopWord(kTopRoot, uint32_t(ref));
  const uint32_t topFlags = TopWord(kTopFlags);
  // In batch mode children are appended and sorted when next read, which spares a search for each
  // one. On failure only the element has to be undone, as the identity is not yet indexed.
  if (!asRoot && InsertChild(parent, ref, append || (topFlags & kTreeBatch), &name) != 0) {
    es.LmRemove(n);
    return 0;
  }
  byId_.Set(identity, ref);
  if (!(topFlags & kTreeListDirty)) SetTopWord(kTopFlags, topFlags | kTreeListDirty);
  Grown();
  err = 0;
  return ref;
}

int TreeNodes::Remove(int32_t ref) {
  if (!Valid(ref)) return kTreeBadRef;
  const int32_t parent = Parent(ref);
  // The parent's list is mended first, while the child's name can still be read to find its entry.
  if (parent != 0)
    DropChild(parent, ref);
  else
    SetTopWord(kTopRoot, 0);
  std::vector<int32_t> gone;
  // The whole subtree is listed before anything is freed, because the walk reads child lists from
  // the records being removed.
  WalkUp(ref, [&](int32_t r) { gone.push_back(r); });
  ElementSpace es = Space();
  for (int32_t r : gone) {
    roomOf_.erase(r);
    // The identity comes from the record, so this must run before the record goes.
    byId_.Erase(Identity(r), r);
    es.LmRemove(r < 0 ? -r : r);
  }
  SetTopWord(kTopFlags, TopWord(kTopFlags) | kTreeListDirty);
  return 0;
}

uint32_t TreeNodes::RemoveFiles(int32_t folder, const std::function<bool(int32_t)>& drop) {
  uint8_t* p = folder < 0 ? Node(folder) : nullptr;
  if (!p) return 0;
  uint8_t* part = p + TNSEndOfData(p);
  uint8_t* list = part + kDirChildren;
  const uint32_t files = GetLE32(part + kDirFiles), all = GetLE32(part + kDirCount);
  std::vector<int32_t> gone;
  uint32_t kept = 0;
  // Kept references slide down in place; kept never passes i, so no unread entry is overwritten.
  // Their order does not change, so a pending sort stays correctly marked. The callback must not
  // change the space, since list points into it.
  for (uint32_t i = 0; i < all; ++i) {
    const int32_t c = int32_t(GetLE32(list + 4 * i));
    if (i < files && drop(c))
      gone.push_back(c);
    else
      PutLE32(list + 4 * kept++, uint32_t(c));
  }
  if (gone.empty()) return 0;
  const uint32_t size = uint32_t(Space().LmSize(-folder));
  // The terminator and the platform data move down over the freed words.
  std::memmove(list + 4 * kept, list + 4 * all, size_t(p + size - (list + 4 * all)));
  PutLE32(part + kDirFiles, files - uint32_t(gone.size()));
  PutLE32(part + kDirCount, kept);
  // Shrinking comes after the last use of p and its offsets. Files have no children, so their
  // elements can then go without a walk.
  Space().LmSet(-folder, size - 4 * uint32_t(gone.size()));
  for (int32_t c : gone) {
    byId_.Erase(Identity(c), c);
    Space().LmRemove(c);
  }
  SetTopWord(kTopFlags, TopWord(kTopFlags) | kTreeListDirty);
  return uint32_t(gone.size());
}

int TreeNodes::Rename(int32_t ref, const std::u16string& name) {
  if (!Valid(ref) || name.empty() || name.size() > 0xFFFF) return kTreeBadRef;
  const int32_t n = ref < 0 ? -ref : ref, parent = Parent(ref);
  const uint8_t* old = Node(ref);
  const uint32_t oldEnd = TNSEndOfData(old), size = uint32_t(Space().LmSize(n));
  // The data behind the name is copied out because a name of another length shifts where it
  // starts, and the resize may move the record.
  const std::vector<uint8_t> rest(old + oldEnd, old + size);
  const uint32_t head = kName + TNSNameBytes(uint32_t(name.size()));
  // Dropping the child leaves room in the parent for taking it back: no failure.
  if (parent != 0) DropChild(parent, ref);
  roomOf_.erase(ref);
  if (Space().LmSet(n, head + uint32_t(rest.size())) != 0) {
    // The record still has its old name here, so the node goes back among its siblings under that
    // name.
    if (parent != 0) InsertChild(parent, ref);
    return kTreeNoRoom;
  }
  uint8_t* p = Node(ref);
  PutLE16(p + kNameLength, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) PutLE16(p + kName + 2 * i, name[i]);
  if (name.size() % 2 == 0) PutLE16(p + kName + 2 * name.size(), 0);
  std::memcpy(p + head, rest.data(), rest.size());
  // The new name must be in the record by now, as InsertChild reads it from there to find the
  // place. It goes after siblings of equal name.
  if (parent != 0) InsertChild(parent, ref);
  SetTopWord(kTopFlags, TopWord(kTopFlags) | kTreeListDirty);
  return 0;
}

namespace {
// Sets the depth of every folder at and under f from f's parent.
void Redepth(TreeNodes& t, int32_t f) {
  // The walk reaches a parent before its children, so each depth builds on one already set: a
  // folder moved under depth 2 becomes 3 and its subfolders 4.
  t.Walk(f, [&](int32_t r) {
    if (r > 0) return;
    uint8_t* p = t.Node(r);
    const int32_t parent = t.Parent(r);
    PutLE16(p + TNSEndOfData(p) + kDirDepth, uint16_t(parent == 0 ? 0 : t.Depth(parent) + 1));
  });
}
}  // namespace

int TreeNodes::Move(int32_t ref, int32_t parent) {
  const int32_t from = Parent(ref);
  if (!Valid(ref) || from == 0 || parent >= 0 || !Valid(parent)) return kTreeBadRef;
  // Climbs from the new parent to the root. Meeting ref on the way means the folder would be put
  // inside itself, which would cut the subtree off in a loop.
  for (int32_t up = parent; up != 0; up = Parent(up))
    if (up == ref) return kTreeBadRef;
  DropChild(from, ref);
  PutLE32(Node(ref) + kParent, uint32_t(parent));
  if (InsertChild(parent, ref) != 0) {
    PutLE32(Node(ref) + kParent, uint32_t(from));
    InsertChild(from, ref);  // into the room it left
    return kTreeNoRoom;
  }
  if (ref < 0) Redepth(*this, ref);
  SetTopWord(kTopFlags, TopWord(kTopFlags) | kTreeListDirty);
  return 0;
}

int32_t TreeNodes::NewRoot(const std::u16string& name, uint64_t identity, int* code) {
  const int32_t old = Root();
  // Add refuses a second root, so the old one is unhooked first; each failure path puts it back.
  SetTopWord(kTopRoot, 0);
  const int32_t r = Add(0, name, true, identity, 0, code);
  if (r == 0 || old == 0) {
    if (r == 0) SetTopWord(kTopRoot, uint32_t(old));
    return r;
  }
  PutLE32(Node(old) + kParent, uint32_t(r));
  if (InsertChild(r, old) != 0) {
    PutLE32(Node(old) + kParent, 0);
    // The new root holds no children yet, so removing it leaves the old tree whole. Remove also
    // zeroes the root word, which is why the old root is written back afterwards.
    Remove(r);
    SetTopWord(kTopRoot, uint32_t(old));
    if (code) *code = kTreeNoRoom;
    return 0;
  }
  Redepth(*this, old);
  return r;
}

void TreeNodes::Grown() {
  // The block grows in steps of an eighth of its size, so growing stays linear.
  const size_t step = mem_->GetSize() / 8;
  // The step is raised only when it would more than double, so the parameters change rarely. A
  // block of 16 MB gives a step of 2 MB, taken only while the current one is under 1 MB; the cap
  // is 64 MB.
  if (step > 2 * size_t(quantum_)) {
    quantum_ = uint32_t(std::min<size_t>(step, 0x4000000));
    Space().LmSetParms(quantum_, 0);
  }
}

uint64_t TreeNodes::NextIdentity() {
  uint8_t* top = Top();
  const uint32_t next = GetLE32(top + kTopNextId) + 1;
  PutLE32(top + kTopNextId, next);
  return next;
}

int32_t TreeNodes::ByIdentity(uint64_t identity) const {
  return byId_.Find(identity);
}

void TreeNodes::Walk(int32_t start, const std::function<void(int32_t)>& fn) const {
  if (start == 0) start = Root();
  if (!Valid(start)) return;
  std::vector<int32_t> stack{start};
  while (!stack.empty()) {
    const int32_t r = stack.back();
    stack.pop_back();
    // The callback runs before the children are read, so a folder's list is taken as the callback
    // leaves it. Nodes already on the stack are not checked again, so the callback must not remove
    // those; WalkUp suits removal better.
    fn(r);
    uint32_t files, all;
    // Children are pushed last to first, so the first is popped next: a, b, c are pushed as c, b,
    // a and visited as a, b, c.
    if (const uint8_t* list = r < 0 ? Children(r, &files, &all) : nullptr)
      for (uint32_t i = all; i > 0; --i) stack.push_back(int32_t(GetLE32(list + 4 * (i - 1))));
  }
}

void TreeNodes::WalkUp(int32_t start, const std::function<void(int32_t)>& fn) const {
  // The full order is gathered before the first callback, so the callback may remove the node it
  // is given.
  MemVector<int32_t> order;
  Walk(start, [&](int32_t r) { order.push_back(r); });
  // Reversed preorder puts every node after all it holds.
  for (auto it = order.rbegin(); it != order.rend(); ++it) fn(*it);
}

void TreeNodes::SortFolder(int32_t folder) const {
  uint8_t* p = Node(folder);
  if (!p || folder > 0) return;
  const uint32_t flags = GetLE32(p + kFlags);
  if (!(flags & kSortPending)) return;
  uint8_t* part = p + TNSEndOfData(p);
  uint8_t* list = part + kDirChildren;
  const uint32_t files = GetLE32(part + kDirFiles), all = GetLE32(part + kDirCount);
  struct Entry {
    std::u16string key;  // the folded name: compared first
    int32_t ref;
  };
  // Names are folded once per entry, not once per comparison. The resulting order has to agree
  // with CompareToNode under flag 0, because InsertPoint searches by it.
  auto sortRun = [&](uint32_t lo, uint32_t hi) {
    std::vector<Entry> run;
    run.reserve(hi - lo);
    for (uint32_t i = lo; i < hi; ++i) {
      const int32_t c = int32_t(GetLE32(list + 4 * i));
      run.push_back(Entry{TNSGetName(Node(c)), c});
      TreeFoldName(&run.back().key);
    }
    // Stable: equal names keep the order they were added in. Names equal when
    // folded (rare) are told apart exactly.
    std::stable_sort(run.begin(), run.end(), [this](const Entry& a, const Entry& b) {
      if (const int k = a.key.compare(b.key)) return k < 0;
      const std::u16string x = TNSGetName(Node(a.ref)), y = TNSGetName(Node(b.ref));
      return TreeEqualName(x.data(), x.size(), y.data(), y.size(), 0) < 0;
    });
    for (uint32_t i = lo; i < hi; ++i) PutLE32(list + 4 * i, uint32_t(run[i - lo].ref));
  };
  // The runs are sorted apart, and only where marked, so files stay ahead of subfolders.
  if (flags & kSortFiles) sortRun(0, files);
  if (flags & kSortFolders) sortRun(files, all);
  PutLE32(p + kFlags, flags & ~kSortPending);
}

void TreeNodes::SortPending() const {
  std::vector<int32_t> pending;
  // Taking the list over leaves unsorted_ empty for later appends. A folder already sorted by a
  // read has no bits set and is passed over.
  pending.swap(unsorted_);
  for (int32_t f : pending) SortFolder(f);  // a removed folder is no longer valid: skipped
}

const DirPairList& TreeNodes::Folders() {
  // Adding, removing, renaming and moving nodes set this flag, so the list is rebuilt at the first
  // request after a change and reused until the next.
  if (TopWord(kTopFlags) & kTreeListDirty) {
    folders_.clear();
    std::vector<int32_t> stack;
    if (Root() != 0) stack.push_back(Root());
    while (!stack.empty()) {
      const int32_t f = stack.back();
      stack.pop_back();
      uint32_t files, all;
      const uint8_t* list = Children(f, &files, &all);
      if (!list) continue;
      // Children returns the address of the first child word, so stepping back by kDirChildren
      // reaches the start of the folder part, where the depth is read.
      folders_.push_back(DirPair{GetLE16(list - kDirChildren + kDirDepth), files, f});
      // Only the subfolder run is pushed, last first, so the list comes out with each folder ahead
      // of its subfolders and in name order among siblings.
      for (uint32_t i = all; i > files; --i) stack.push_back(int32_t(GetLE32(list + 4 * (i - 1))));
    }
    SetTopWord(kTopFlags, TopWord(kTopFlags) & ~kTreeListDirty);
  }
  return folders_;
}

int32_t TreeNodes::FolderAt(uint32_t i) {
  const DirPairList& l = Folders();
  // Index 0 is the root, and an index past the end gives 0. An index holds only until the tree
  // changes, as the list may then be rebuilt.
  return i < l.size() ? l[i].ref : 0;
}
