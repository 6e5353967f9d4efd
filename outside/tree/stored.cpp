// The stored image of a tree, its check on reading, and the top's string table.
#include <algorithm>
#include <cstring>

#include "footing/spaceimage.h"
#include "tree/tree.h"

using namespace treefmt;

namespace {
// Turns a tree's element space into a stored image and back, and keeps the keyed string table
// whose element number the top record holds. Save goes through Image, which sorts pending children
// before it writes; the byte form of Load and Reload end in the Load that owns a TMemory, which
// repairs the space and then runs Check. Check validates the structure and also refills byId_ and
// resets working fields in the nodes. A load that fails leaves a newly initialised tree and
// returns kTreeDamaged, so the previous contents are gone either way.
constexpr uint32_t kFolderKind = 0xFFFFFFFF;
constexpr uint32_t kFileKind = 1;
}  // namespace

// The table is a u32 count, then per entry a u32 key, a u32 length in UTF-16 units and the units
// padded to 4 bytes. It must end exactly at size. A null out just validates; on failure the
// entries read so far stay in out.
bool TreeParseStrings(const uint8_t* p, uint32_t size, std::vector<TreeKeyedText>* out) {
  if (size < 4) return false;
  const uint32_t count = GetLE32(p);
  uint32_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < 8) return false;
    const uint32_t key = GetLE32(p + at), len = GetLE32(p + at + 4);
    at += 8;
    // Halving what remains, instead of doubling len, keeps a huge length from wrapping past the
    // test.
    if (len > (size - at) / 2) return false;
    TreeKeyedText t{key, std::u16string(len, u'\0')};
    for (uint32_t k = 0; k < len; ++k) t.text[k] = char16_t(GetLE16(p + at + 2 * k));
    // Rounds up to 4 bytes: 3 units are 6 bytes and take 8. The padding can pass the end even when
    // the text fits, hence the next test.
    at += (2 * len + 3) & ~3u;
    if (at > size) return false;
    if (out) out->push_back(std::move(t));
  }
  return at == size;
}

// Reads the table in place. No table, no such key and a damaged entry before the key all give an
// empty string, so a caller cannot tell them apart.
std::u16string TreeNodes::GetString(uint32_t key) const {
  const int32_t s = int32_t(TopWord(kTopStrings));
  uint32_t size = 0;
  const auto* p = s == 0 ? nullptr : static_cast<const uint8_t*>(Space().LmGet(s, &size));
  if (!p || size < 4) return {};
  // The entries TreeParseStrings would accept, in order, up to the first of the key.
  for (uint32_t i = 0, n = GetLE32(p), at = 4; i < n; ++i) {
    if (size - at < 8) return {};
    const uint32_t k = GetLE32(p + at), len = GetLE32(p + at + 4);
    at += 8;
    if (len > (size - at) / 2) return {};
    const uint32_t text = at;
    at += (2 * len + 3) & ~3u;
    if (at > size) return {};
    if (k == key) {
      std::u16string out(len, u'\0');
      for (uint32_t c = 0; c < len; ++c) out[c] = char16_t(GetLE16(p + text + 2 * c));
      return out;
    }
  }
  return {};
}

// Rewrites the whole table: the key's old entry is dropped and the new one goes last. Empty text
// just removes the key, though a tree with no table still gets one of 4 bytes, count 0.
int TreeNodes::SetString(uint32_t key, const std::u16string& text) {
  ElementSpace es = Space();
  int32_t s = int32_t(TopWord(kTopStrings));
  std::vector<TreeKeyedText> all;
  if (s != 0) TreeParseStrings(static_cast<const uint8_t*>(es.LmGet(s)), uint32_t(es.LmSize(s)), &all);
  std::erase_if(all, [&](const TreeKeyedText& t) { return t.key == key; });
  if (!text.empty()) all.push_back(TreeKeyedText{key, text});
  uint32_t size = 4;
  for (const TreeKeyedText& t : all) size += 8 + ((2 * uint32_t(t.text.size()) + 3) & ~3u);
  if (s == 0) {
    s = es.LmAdd(size);
    if (s <= 0) return kTreeNoRoom;
    SetTopWord(kTopStrings, uint32_t(s));
  } else if (es.LmSet(s, size) != 0) {
    return kTreeNoRoom;
  }
  // Fetched once the element has its final size, since adding or resizing comes first on both
  // paths.
  uint8_t* p = static_cast<uint8_t*>(es.LmGet(s));
  // Clears the padding too, so equal strings store as equal bytes.
  std::memset(p, 0, size);
  PutLE32(p, uint32_t(all.size()));
  uint32_t at = 4;
  for (const TreeKeyedText& t : all) {
    PutLE32(p + at, t.key);
    PutLE32(p + at + 4, uint32_t(t.text.size()));
    at += 8;
    for (size_t k = 0; k < t.text.size(); ++k) PutLE16(p + at + 2 * k, t.text[k]);
    at += (2 * uint32_t(t.text.size()) + 3) & ~3u;
  }
  return 0;
}

// Sorting comes first because Check refuses children out of order, so an image with a sort still
// pending could not be loaded again.
int TreeNodes::Image(TMemory* out) {
  SortPending();
  ElementSpace es = Space();
  es.LmSetParms(kQuantum, 0);
  const int r = LmImage(es, out);
  // Restored before r is looked at, so a failed image also leaves the live space with its own
  // quantum.
  es.LmSetParms(quantum_, 0);
  return r == 0 ? 0 : kTreeNoRoom;
}

// An empty vector means that the image could not be made.
std::vector<uint8_t> TreeNodes::Save() {
  TMemory m;
  if (Image(&m) != 0) return {};
  const auto* b = static_cast<const uint8_t*>(m.MemPtr());
  return std::vector<uint8_t>(b, b + m.GetSize());
}

int TreeNodes::Load(std::unique_ptr<TMemory> image) {
  // These describe the old nodes by number, so they go before the memory is replaced.
  byId_.Clear();
  roomOf_.clear();
  folders_.clear();
  unsorted_.clear();
  if (!image || image->GetSize() == 0) {
    if (!mem_) mem_ = std::make_unique<TMemory>();
    Init(0, TTreeDate{});
    return kTreeDamaged;
  }
  mem_ = std::move(image);
  const bool repaired = Space().LmRepair() == 0;
  // Check adds one identity per node, so the element count is room enough; max keeps a negative
  // count from turning into a huge size_t.
  if (repaired) byId_.Reserve(size_t(std::max(Space().LmCount(), 0)));
  if (!repaired || Check() != 0) {
    Init(0, TTreeDate{});
    return kTreeDamaged;
  }
  quantum_ = kQuantum;
  Space().LmSetParms(kQuantum, 0);
  SetTopWord(kTopFlags, TopWord(kTopFlags) | kTreeListDirty);
  return 0;
}

// Copies the bytes, so the caller keeps its own. A null pointer or size 0 leaves the block empty
// and takes the damaged path of the other Load.
int TreeNodes::Load(const void* bytes, size_t size) {
  auto m = std::make_unique<TMemory>();
  if (bytes && size && m->SetSize(size)) std::memcpy(m->MemPtr(), bytes, size);
  return Load(m->GetSize() ? std::move(m) : nullptr);
}

// Moving mem_ out leaves it null during the call, which is why Load makes a new block when it is
// handed an empty one.
int TreeNodes::Reload() { return Load(std::move(mem_)); }

void TreeNodes::Compact() {
  SortPending();
  Space().LmCompress();
  roomOf_.clear();
  SetTopWord(kTopFlags, TopWord(kTopFlags) | kTreeListDirty);
}

// Every element in use must be the top, the string table, or a node reached from the
// root exactly once, with its kind, parent, depth, counts and child order right.
int TreeNodes::Check() {
  ElementSpace es = Space();
  const int32_t count = es.LmCount();
  if (count < 1 || es.LmTest(1) != 0 || es.LmSize(1) < int32_t(kTopSize)) return kTreeDamaged;
  MemVector<uint8_t> seen(size_t(count) + 1, 0);
  seen[1] = 1;
  const uint32_t strings = TopWord(kTopStrings);
  stringsAt_ = strings;
  if (strings != 0) {
    // The number is unsigned here, so a negative one fails as larger than count.
    if (strings < 2 || strings > uint32_t(count) || es.LmTest(int32_t(strings)) != 0) return kTreeDamaged;
    if (!TreeParseStrings(static_cast<const uint8_t*>(es.LmGet(int32_t(strings))),
                      uint32_t(es.LmSize(int32_t(strings))), nullptr))
      return kTreeDamaged;
    // Marked so that no node can claim this element and the sweep at the end accepts it.
    seen[strings] = 1;
  }
  const int32_t root = Root();
  // Folders are referred to by negative numbers and files by positive ones; 0 is a tree with no
  // root yet.
  if (root > 0) return kTreeDamaged;
  struct Pending {
    int32_t ref, parent;
    uint32_t depth;
  };
  // An explicit stack, so the depth of a damaged or very deep tree does not use up the call stack.
  std::vector<Pending> stack;
  if (root != 0) stack.push_back({root, 0, 0});
  std::u16string prev, name;  // reused: no allocation per child
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    // Widened before negating: INT32_MIN becomes 2147483648, which then fails against count.
    const int64_t n = at.ref < 0 ? -int64_t(at.ref) : at.ref;
    // A number already seen means a cycle or a node listed by two folders.
    if (n < 2 || n > count || seen[size_t(n)]) return kTreeDamaged;
    uint32_t size = 0;
    uint8_t* p = static_cast<uint8_t*>(es.LmGet(int32_t(n), &size));  // null for a number not in use
    if (!p || size < kName + 2) return kTreeDamaged;
    seen[size_t(n)] = 1;
    if (size - kName < TNSNameBytes(GetLE16(p + kNameLength))) return kTreeDamaged;
    const uint32_t partAt = TNSEndOfData(p);
    if (GetLE32(p + kKind) != (at.ref < 0 ? kFolderKind : kFileKind) || int32_t(GetLE32(p + kParent)) != at.parent)
      return kTreeDamaged;
    PutLE32(p + kScratch, 0);
    PutLE32(p + kFlags, GetLE32(p + kFlags) & ~kSortPending);  // the order is checked below
    byId_.Set(GetLE64(p + kIdentity), at.ref, false);  // the first met in preorder keeps it
    if (at.ref > 0) {
      const uint32_t layout = GetLE32(p + kLayout);
      if ((layout != 0 && layout != kLayoutChange) || size - partAt < TFSPartSize(p)) return kTreeDamaged;
      continue;
    }
    if (size - partAt < kDirPart) return kTreeDamaged;
    uint8_t* part = p + partAt;
    const uint32_t files = GetLE32(part + kDirFiles), all = GetLE32(part + kDirCount);
    // The bound on all comes before 4 * all is used to find the word after the last child, which
    // must be 0.
    if (files > all || all > (size - partAt - kDirPart) / 4 || GetLE16(part + kDirDepth) != at.depth ||
        GetLE32(part + kDirChildren + 4 * all) != 0)
      return kTreeDamaged;
    PutLE64(part + kDirHead, 0);
    const size_t mark = stack.size();
    for (uint32_t i = 0; i < all; ++i) {
      const int32_t c = int32_t(GetLE32(part + kDirChildren + 4 * i));
      // Files come before folders: with files 2 of all 3 the signs must be +, +, -.
      if ((i < files) != (c > 0) || c == INT32_MIN) return kTreeDamaged;
      const int64_t cn = c < 0 ? -int64_t(c) : c;
      if (cn < 2 || cn > count) return kTreeDamaged;
      uint32_t csize = 0;
      const uint8_t* cp = static_cast<const uint8_t*>(es.LmGet(int32_t(cn), &csize));
      if (!cp || csize < kName + 2) return kTreeDamaged;
      const uint32_t len = GetLE16(cp + kNameLength);
      // A child must have a name; the root's length is not tested for 0.
      if (len == 0 || csize - kName < TNSNameBytes(len)) return kTreeDamaged;
      name.resize(len);
      for (uint32_t k = 0; k < len; ++k) name[k] = char16_t(GetLE16(cp + kName + 2 * k));
      // Files and folders are each sorted on their own, so the first folder is not compared with
      // the last file: files b, c and then folder a is right. Equal names pass.
      if (i != 0 && i != files && TreeEqualName(prev.data(), prev.size(), name.data(), name.size(), 0) > 0)
        return kTreeDamaged;
      prev.swap(name);
      // The parent and depth expected here are compared with the node's own when it is popped.
      stack.push_back({c, at.ref, at.depth + 1});
    }
    std::reverse(stack.begin() + std::ptrdiff_t(mark), stack.end());  // the first child next
  }
  // An element in use that the walk never reached is damage as well.
  for (int32_t i = 2; i <= count; ++i)
    if (es.LmTest(i) == 0 && !seen[size_t(i)]) return kTreeDamaged;
  return 0;
}
