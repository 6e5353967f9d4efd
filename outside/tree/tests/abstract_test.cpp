// Abstract forms: hand-built fixtures, adding and decoding, the top, and damage.
#include <cstring>
#include <memory>
#include <random>

#include "spine/tests/kernel_fixture.h"
#include "tree/treeclass.h"
#include "tree_fixture.h"

using namespace treefmt;

namespace {
// Checks the abstract forms of nodes and of the top by comparing what the tree code makes with
// bytes laid out by hand from the same constants. The first tests call the form functions on
// TreeNodes directly; the damage and fuzz tests alter the hand-built bytes and look at both the
// code returned and the tree left behind. The last two tests send the same work as messages to
// '@gtr' controllers, one of them a subclass that records what it is asked to store.
constexpr uint64_t kMatch = 0x0102030405060708ULL;
constexpr uint64_t kFileDate = 0x01D8000000000000ULL;
const Bytes kFilePlatform = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kFolderPlatform = {9, 10, 11, 12};
constexpr uint64_t kChange = 0x01DA000000000003ULL;

// Root R (identity 2) holds folder D (10), which holds file a (0x11). The values set here are
// repeated in FileFormBytes and FolderFormBytes, so a change to one side needs the same change on
// the other.
struct Source {
  TreeNodes t;
  int32_t root = 0, d = 0, a = 0;
  Source() {
    EXPECT_EQ(t.Init("Rslt"_fc, TTreeDate{0x01D9000000000000ULL}), 0);
    root = t.Add(0, u"R", true, 2);
    d = t.Add(root, u"D", true, 10, uint32_t(kFolderPlatform.size()));
    a = t.Add(d, u"a", false, 0x11, uint32_t(kFilePlatform.size()));
    t.SetFlags(a, 0x46, 0);
    t.SetFlags(d, 0x10, 0);
    t.Node(a)[kAttributes] = 0x21;
    t.SetWide(a, kMatchId, kMatch);
    t.SetWide(a, kPosition, 0x1000);
    t.SetWide(a, kLength, 0x200);
    t.SetWide(a, treefmt::kDate, kFileDate);
    t.SetFileSize(a, 5);
    EXPECT_EQ(t.SetFileChange(a, kChange), 0);
    // The offset is asked for after the change time is set, because the file part's length depends
    // on its layout: 16 bytes for layout 0, 24 for kLayoutChange.
    std::memcpy(t.Node(a) + TFSEndOfData(t.Node(a)), kFilePlatform.data(), kFilePlatform.size());
    std::memcpy(t.Node(d) + TDSEndOfData(t.Node(d)), kFolderPlatform.data(), kFolderPlatform.size());
  }
  // A negative reference is a folder, so its sign also gives the folder argument.
  Bytes Form(int32_t ref) {
    Bytes b;
    EXPECT_EQ(TreeNodeForm(t, ref, ref < 0, &b), 0);
    return b;
  }
};

// The file's form with its record of layout 0 (as version 1 wrote it) or layout 2.
Bytes FileFormBytes(uint32_t layout = 0) {
  Bytes b;
  AddZeros(b, 8);
  Add32(b, 1);
  // The length counts what follows the 16-byte form head: 68 for the node with its one-letter
  // name, the file part, and 8 of platform data. That is 92 for layout 0 and 100 with a change
  // time.
  Add32(b, 68 + (layout == kLayoutChange ? 24 : 16) + 8);
  AddHead(b, 0x46, 0x21, 0, 0x11, kMatch, 0x1000, 0x200, kFileDate, false, 'a');
  Add64(b, 5);
  Add64(b, 0);
  if (layout == kLayoutChange) {
    // The layout word lies in the node record that is already written, so it is patched in place
    // while the change time is appended.
    PutLE32(b.data() + kFormBody + kLayout, kLayoutChange);
    Add64(b, kChange);
  }
  b.insert(b.end(), kFilePlatform.begin(), kFilePlatform.end());
  return b;
}

Bytes FolderFormBytes() {
  Bytes b;
  AddZeros(b, 8);
  Add32(b, 0xFFFFFFFF);
  // 116 bytes: 68 for the node, 44 for a folder part with no children, 4 of platform data.
  Add32(b, 68 + 44 + 4);
  AddHead(b, 0x10, 0, 0, 10, 0, 0, 0, 0, true, 'D');
  // In Source this folder holds the file a, yet the expected count is 0: a child travels in a form
  // of its own.
  AddDirPart(b, 1, {}, 0);  // the child list left empty
  b.insert(b.end(), kFolderPlatform.begin(), kFolderPlatform.end());
  return b;
}

// A top with a class header, volume words and one string.
void FillTop(TreeNodes& t) {
  ASSERT_EQ(t.Init("Rslt"_fc, TTreeDate{0x01D9000000000000ULL}), 0);
  uint8_t* top = static_cast<uint8_t*>(t.Space().LmGet(1));
  // The length is given because the text contains zero bytes, at which a string copy would stop.
  std::memcpy(top, "vft.\x00\x01\x00\x01", 8);
  t.SetTopWord(kTopVolumeValue, 7);
  t.SetTopWide(kTopVolumeDate, 0x01D7000000000000ULL);
  t.Add(0, u"R", true, 2);
  ASSERT_EQ(t.SetString("VNam"_fc, u"Vol"), 0);
}

Bytes TopFormBytes() {
  Bytes b;
  AddZeros(b, 8);
  Add32(b, "Top "_fc);
  // The fields from here to the 44 zeros add up to 120 bytes. The strings follow them and are not
  // counted in this word.
  Add32(b, 120);
  Add32(b, "Rslt"_fc);  // top record offset 8 on
  Add32(b, 7);
  Add64(b, 0x01D9000000000000ULL);
  Add64(b, 0x01D7000000000000ULL);
  AddZeros(b, 24);  // snapshot, modification and backup dates
  Add32(b, 0);      // root, flags: not carried
  Add32(b, 0);
  Add32(b, 2);  // identity counter
  b.insert(b.end(), {'v', 'f', 't', '.', 0, 1, 0, 1});  // the writer's class header
  Add16(b, '\\');
  Add16(b, 0);
  Add32(b, 0);  // string table: not carried as a number
  AddZeros(b, 44);
  Add32(b, 1);  // the strings
  Add32(b, "VNam"_fc);
  Add32(b, 3);
  for (char16_t c : std::u16string(u"Vol")) Add16(b, c);
  // Three units are 6 bytes, so two zeros pad the entry to 8. The strings then take 4 + 8 + 8 = 20
  // bytes and the whole form 156.
  AddZeros(b, 2);
  return b;
}

// The bytes in a block of their own exact size, so that a read past them is caught.
std::unique_ptr<uint8_t[]> Exact(const Bytes& b) {
  // One byte stands in for an empty form, which the fuzz test can produce by cutting to length 0.
  std::unique_ptr<uint8_t[]> p(new uint8_t[b.size() ? b.size() : 1]);
  std::memcpy(p.get(), b.data(), b.size());
  return p;
}
}  // namespace

TEST(TreeForms, NodeFixtures) {
  Source s;
  // Source gives the file a change time, so its form has the longer layout.
  EXPECT_EQ(s.Form(s.a), FileFormBytes(kLayoutChange));
  EXPECT_EQ(s.Form(s.d), FolderFormBytes());
  Bytes root;
  EXPECT_EQ(TreeNodeForm(s.t, 0, true, &root), 0);  // 0 is the root folder
  EXPECT_EQ(GetLE64(root.data() + kFormBody + kIdentity), 2u);
  // The folder argument must agree with the reference: a folder asked for as a file is refused,
  // and so is the reverse.
  EXPECT_EQ(TreeNodeForm(s.t, s.d, false, &root), kTreeBadRef);
  EXPECT_EQ(TreeNodeForm(s.t, s.a, true, &root), kTreeBadRef);
}

TEST(TreeForms, TopFixture) {
  TreeNodes t;
  FillTop(t);
  EXPECT_EQ(TreeTopForm(t), TopFormBytes());
}

TEST(TreeForms, DecodeIntoInfo) {
  const Bytes f = FileFormBytes();
  TreeFileInfo file;
  TreeNodeInfo info;
  info.file = &file;
  ASSERT_EQ(TreeFormToInfo(f.data(), f.size(), &info), 0);
  // 64-bit values are split with the low word first: identity in words 4 and 5, match in 6 and 7
  // (0x05060708, then 0x01020304), position in 9 and 10, length in 11 and 12.
  const uint32_t words[13] = {1, 0x21, 0x46, 0, 0x11, 0, 0x05060708, 0x01020304, 0, 0x1000, 0, 0x200, 0};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(info.words[i], words[i]) << i;
  EXPECT_EQ(info.date.value, kFileDate);
  EXPECT_EQ(info.name, TString(u"a"));
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.change, 0u);  // layout 0 keeps none
  // The same records are filled again, so the change time must replace the 0 left by the first
  // decoding.
  const Bytes f2 = FileFormBytes(kLayoutChange);
  ASSERT_EQ(TreeFormToInfo(f2.data(), f2.size(), &info), 0);
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.change, kChange);
  const Bytes d = FolderFormBytes();
  TreeDirInfo dir;
  info.dir = &dir;
  ASSERT_EQ(TreeFormToInfo(d.data(), d.size(), &info), 0);
  EXPECT_EQ(info.words[0], 0xFFFFFFFFu);
  EXPECT_EQ(dir.depth, 1u);
  EXPECT_EQ(dir.childCount, 0u);
}

TEST(TreeForms, AddKeepsIdentityAndPlatformData) {
  Source s;
  const Bytes df = s.Form(s.d), af = s.Form(s.a);
  // Into an empty tree a folder with parent 0 becomes the root.
  TreeNodes t;
  ASSERT_EQ(t.Init("Rslt"_fc, TTreeDate{}), 0);
  // Starts at 1 so that the test below shows success writing 0 into it.
  int code = 1;
  const int32_t d = TreeAddForm(t, 0, df.data(), df.size(), true, nullptr, &code);
  ASSERT_LT(d, 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(t.Root(), d);
  EXPECT_EQ(t.Depth(d), 0u);
  EXPECT_EQ(t.Flags(d), 0u);  // 0x10 is a work mark
  // Parent 0 would otherwise mean a new child of the root; the identity already in the tree makes
  // it an update that returns the same reference.
  EXPECT_EQ(TreeAddForm(t, 0, df.data(), df.size(), true, nullptr, &code), d);  // the root again
  // Position and length in the new tree, which replace the 0x1000 and 0x200 that the form carries.
  const uint64_t span[2] = {0x9000, 0x300};
  const int32_t a = TreeAddForm(t, d, af.data(), af.size(), false, span, &code);
  ASSERT_GT(a, 0);
  EXPECT_EQ(t.ByIdentity(0x11), a);
  // The form says 0x46; just 0x4 is kept, the other bits being dropped like the folder's 0x10.
  EXPECT_EQ(t.Flags(a), 0x4u);
  EXPECT_EQ(t.Node(a)[kAttributes], 0x21);
  EXPECT_EQ(t.Wide(a, kMatchId), kMatch);
  EXPECT_EQ(t.Wide(a, kPosition), 0x9000u);
  EXPECT_EQ(t.Wide(a, kLength), 0x300u);
  EXPECT_EQ(t.Wide(a, treefmt::kDate), kFileDate);
  EXPECT_EQ(t.FileSize(a), 5u);
  EXPECT_EQ(t.FileChange(a), kChange);
  const uint8_t* p = t.Node(a);
  EXPECT_EQ(Bytes(p + TFSEndOfData(p), p + TFSEndOfData(p) + 8), kFilePlatform);
  p = t.Node(d);
  EXPECT_EQ(Bytes(p + TDSEndOfData(p), p + TDSEndOfData(p) + 4), kFolderPlatform);
  // The same file again (a scan that starts over) updates it and adds nothing.
  const uint64_t later[2] = {0xA000, 0x10};
  EXPECT_EQ(TreeAddForm(t, d, af.data(), af.size(), false, later, &code), a);
  EXPECT_EQ(t.ChildCount(d), 1u);
  EXPECT_EQ(t.Wide(a, kPosition), 0xA000u);
  // A second folder with parent 0 goes under the root; the file then reads back
  // from its own form as it was.
  Bytes other = df;
  // The name and the rest stay as they were; the new identity alone makes this another folder
  // instead of the root again.
  PutLE64(other.data() + kFormBody + kIdentity, 99);
  const int32_t d2 = TreeAddForm(t, 0, other.data(), other.size(), true, nullptr, &code);
  ASSERT_LT(d2, 0);
  EXPECT_NE(d2, d);
  EXPECT_EQ(t.Parent(d2), d);
  Bytes again;
  ASSERT_EQ(TreeNodeForm(t, a, false, &again), 0);
  // Apart from the dropped flag bits and the last span given, the form read back must equal the
  // one that came in, change time and platform data included.
  Bytes want = af;
  PutLE32(want.data() + kFormBody + kFlags, 0x4);
  PutLE64(want.data() + kFormBody + kPosition, 0xA000);
  PutLE64(want.data() + kFormBody + kLength, 0x10);
  EXPECT_EQ(again, want);
  // A layout 0 form onto it (an older archive's): no change time, platform data kept.
  const Bytes v1 = FileFormBytes();
  EXPECT_EQ(TreeAddForm(t, d, v1.data(), v1.size(), false, later, &code), a);
  EXPECT_EQ(t.FileChange(a), 0u);
  p = t.Node(a);
  EXPECT_EQ(Bytes(p + TFSEndOfData(p), p + TFSEndOfData(p) + 8), kFilePlatform);
  // And a layout 2 form onto a layout 0 node moves the node to layout 2.
  TreeNodes old;
  ASSERT_EQ(old.Init("Rslt"_fc, TTreeDate{}), 0);
  const int32_t od = TreeAddForm(old, 0, df.data(), df.size(), true, nullptr, &code);
  const int32_t oa = TreeAddForm(old, od, v1.data(), v1.size(), false, span, &code);
  ASSERT_GT(oa, 0);
  // Clears the layout word and sets the element to 68 + 16 + 8 = 92 bytes, then writes the
  // platform data at 84, where a 16-byte file part ends.
  PutLE32(old.Node(oa) + kLayout, 0);  // as an older tree holds it: 16-byte part
  ASSERT_EQ(old.Space().LmSet(oa, 68 + 16 + 8), 0);
  std::memcpy(old.Node(oa) + 84, kFilePlatform.data(), 8);
  EXPECT_EQ(TreeAddForm(old, od, af.data(), af.size(), false, span, &code), oa);
  EXPECT_EQ(old.FileChange(oa), kChange);
  // The file part grows by 8 bytes, so the platform data has to move from offset 84 to 92 without
  // losing its contents.
  EXPECT_EQ(old.Space().LmSize(oa), 68 + 24 + 8);
  p = old.Node(oa);
  EXPECT_EQ(Bytes(p + TFSEndOfData(p), p + TFSEndOfData(p) + 8), kFilePlatform);
  // Kinds do not mix; a file needs a folder.
  EXPECT_EQ(TreeAddForm(t, d, af.data(), af.size(), true, nullptr, &code), 0);
  EXPECT_EQ(code, kTreeBadRef);
  // Here the parent is the file a, which cannot hold children.
  EXPECT_EQ(TreeAddForm(t, a, af.data(), af.size(), false, span, &code), 0);
  EXPECT_EQ(code, kTreeBadRef);
  TreeNodes empty;
  ASSERT_EQ(empty.Init(0, TTreeDate{}), 0);
  // Parent 0 stands for the root, and this tree has none to put a file under.
  EXPECT_EQ(TreeAddForm(empty, 0, af.data(), af.size(), false, span, &code), 0);
  EXPECT_EQ(code, kTreeBadRef);
}

TEST(TreeForms, SetTopTakesWordsAndStrings) {
  TreeNodes src;
  FillTop(src);
  const Bytes form = TreeTopForm(src);
  // With flags 0 the tree and snapshot dates come from the form, so the snapshot becomes 0. With
  // flags 3 the target keeps its own 0x1234 and 0x5678. Both cases take the kind and the volume
  // words.
  struct Case {
    uint32_t flags;
    uint64_t date, snapshot;
  } cases[] = {{0, 0x01D9000000000000ULL, 0}, {3, 0x1234, 0x5678}};
  for (const Case& c : cases) {
    TreeNodes t;
    ASSERT_EQ(t.Init("RSSg"_fc, TTreeDate{0x1234}), 0);
    t.SetTopWide(kTopSnapshotDate, 0x5678);
    const int32_t root = t.Add(0, u"S", true, 40);
    // Fifty identities take the counter from 2 to 52; the root's 40, given by hand, does not move
    // it. The form carries 2, so the target's larger value must stay.
    for (int i = 0; i < 50; ++i) t.NextIdentity();
    ASSERT_EQ(t.SetString("Ownr"_fc, u"me"), 0);
    ASSERT_EQ(TreeSetTopForm(t, form.data(), form.size(), c.flags), 0);
    EXPECT_EQ(t.TopWord(kTopKind), "Rslt"_fc);
    EXPECT_EQ(t.TopWord(kTopVolumeValue), 7u);
    EXPECT_EQ(t.TopWide(kTopVolumeDate), 0x01D7000000000000ULL);
    EXPECT_EQ(t.TopWide(kTopTreeDate), c.date) << c.flags;
    EXPECT_EQ(t.TopWide(kTopSnapshotDate), c.snapshot) << c.flags;
    // The class header lies at offsets 68 to 75 of the top. Its last two bytes, 0 and 1, read as
    // 256.
    EXPECT_EQ(GetLE16(static_cast<uint8_t*>(t.Space().LmGet(1)) + 74), 256u);  // the writer's version
    EXPECT_EQ(t.Root(), root);
    EXPECT_EQ(t.TopWord(kTopNextId), 52u);  // never goes down
    EXPECT_EQ(t.GetString("VNam"_fc), u"Vol");
    // The strings are merged: the form's key is added and a key that just the target has is kept.
    EXPECT_EQ(t.GetString("Ownr"_fc), u"me");
    const Bytes img = t.Save();
    TreeNodes back;
    EXPECT_EQ(back.Load(img.data(), img.size()), 0);
  }
}

TEST(TreeForms, DamageRefused) {
  // The file form has a 92-byte body, so length words of 93 and 91 are each wrong by one, and
  // keeping 91 + 16 bytes drops the last of its 108. Where value is 0 the form is cut instead of
  // patched.
  struct Case {
    const char* what;
    bool folder;
    size_t at;   // where value goes, or the length kept when value is 0
    uint32_t value;
  } cases[] = {
      {"truncated by one", false, 91 + 16, 0},
      {"truncated to a head", false, 20, 0},
      {"length word too long", false, kFormLength, 93},
      {"length word too short", false, kFormLength, 91},
      {"kind word", false, kFormKind, 2},
      {"record kind differs", false, kFormBody + kKind, 0xFFFFFFFF},
      {"name past the end", false, kFormBody + kNameLength, 40},
      {"unknown file layout", false, kFormBody + kLayout, 3},
      {"folder with children", true, kFormBody + 68 + kDirCount, 1},
      {"folder with files", true, kFormBody + 68 + kDirFiles, 1},
      {"no terminator", true, kFormBody + 68 + kDirChildren, 5},
  };
  for (const Case& c : cases) {
    Bytes b = c.folder ? FolderFormBytes() : FileFormBytes();
    if (c.value == 0)
      b.resize(c.at);
    else
      PutLE32(b.data() + c.at, c.value);
    const auto p = Exact(b);
    // Each damaged form goes through the decoder and through the adder, and both must refuse it.
    TreeNodeInfo info;
    EXPECT_EQ(TreeFormToInfo(p.get(), b.size(), &info), kTreeDamaged) << c.what;
    TreeNodes t;
    ASSERT_EQ(t.Init(0, TTreeDate{}), 0);
    const int32_t root = t.Add(0, u"R", true, 2);
    int code = 0;
    EXPECT_EQ(TreeAddForm(t, root, p.get(), b.size(), c.folder, nullptr, &code), 0) << c.what;
    EXPECT_EQ(code, kTreeDamaged) << c.what;
    // A refused form must not leave a half-made child in the folder.
    EXPECT_EQ(t.ChildCount(root), 0u) << c.what;
  }
  // A sound top form has a 120-byte top part and 140 bytes after its head, so 116 is too short and
  // 200 too long. The string count is at body offset 120 and the first length at 128: 9 units need
  // 18 bytes where 8 remain.
  const struct {
    const char* what;
    size_t at;
    uint32_t value;
  } tops[] = {
      {"kind", kFormKind, "Topx"_fc},
      {"top part too short", kFormLength, 116},
      {"top part past the end", kFormLength, 200},
      {"too many strings", kFormBody + 120, 2},
      {"string past the end", kFormBody + 128, 9},
      {"truncated", 0, 0},
  };
  for (const auto& c : tops) {
    Bytes b = TopFormBytes();
    // The byte dropped is padding of the last string, and the form is refused even so.
    if (c.at == 0)
      b.resize(b.size() - 1);
    else
      PutLE32(b.data() + c.at, c.value);
    const auto p = Exact(b);
    TreeNodes t;
    ASSERT_EQ(t.Init("Keep"_fc, TTreeDate{}), 0);
    EXPECT_EQ(TreeSetTopForm(t, p.get(), b.size(), 0), kTreeDamaged) << c.what;
    // The kind still being the target's shows that the form was refused before this word was
    // written.
    EXPECT_EQ(t.TopWord(kTopKind), "Keep"_fc) << c.what;
  }
}

// Truncated and bit-flipped forms are refused or taken into a sound tree; never
// read past. KESTRUM_TREE_FUZZ=n runs n rounds of each instead of 3000.
TEST(TreeForms, FuzzedForms) {
  TreeNodes top;
  FillTop(top);
  const Bytes fixtures[] = {FileFormBytes(), FolderFormBytes(), TreeTopForm(top)};
  const char* env = getenv("KESTRUM_TREE_FUZZ");
  const int rounds = env ? atoi(env) : 3000;
  // A fixed seed makes a failing round repeat, and a larger round count runs the same first rounds
  // again.
  std::mt19937 rng(7);
  for (int i = 0; i < rounds; ++i) {
    for (size_t k = 0; k < 3; ++k) {
      Bytes m = fixtures[k];
      // One round in three cuts the form, possibly to nothing; the others flip one to four bits.
      // Flips can cancel out or land in plain data, so a changed form may rightly be accepted.
      if (i % 3 == 0) {
        m.resize(rng() % m.size());
      } else {
        for (int j = 0, n = 1 + int(rng() % 4); j < n; ++j) m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
      }
      const auto p = Exact(m);
      TreeNodes t;
      ASSERT_EQ(t.Init(0, TTreeDate{}), 0);
      const int32_t root = t.Add(0, u"R", true, 2);
      int code = 0;
      if (k == 2) {
        // The result is not tested because either answer is allowed; what counts is that the tree
        // can be saved and loaded below.
        TreeSetTopForm(t, p.get(), m.size(), 0);
      } else {
        TreeNodeInfo info;
        TreeFormToInfo(p.get(), m.size(), &info);
        const uint64_t span[2] = {1, 2};
        // A return of 0 means that no node was added, and it must come with a reason in code.
        if (TreeAddForm(t, root, p.get(), m.size(), k == 1, span, &code) == 0) {
          EXPECT_NE(code, 0);
        }
      }
      // Whatever was taken leaves a tree that stores and reads back.
      const Bytes img = t.Save();
      // Load runs the full structure check, so bad links, counts or child order left by an
      // accepted form would show up here.
      TreeNodes back;
      ASSERT_EQ(back.Load(img.data(), img.size()), 0) << i << " " << k;
    }
  }
}

namespace {
// Trees from Make are listed in trees and sent 'Dspo' in TearDown. A test that makes a controller
// some other way has to add it to the list itself.
class TreeFormMessages : public KernelTest {
 protected:
  ModuleData* Make() {
    ModuleData* t = NewOf(SpineLookup("@gtr"_fc));
    t->send("Setu"_fc);
    trees.push_back(t);
    return t;
  }
  void TearDown() override {
    for (ModuleData* t : trees) t->send("Dspo"_fc);
  }
  std::vector<ModuleData*> trees;
};
}  // namespace

TEST_F(TreeFormMessages, CopyATreeThroughItsForms) {
  ModuleData* src = Make();
  ModuleData* dst = Make();
  ASSERT_EQ(src->send("Tnew"_fc, "Rslt"_fc, nullptr), 0);
  ASSERT_EQ(dst->send("Tnew"_fc, "RSSg"_fc, nullptr), 0);
  TString r(u"R"), f(u"f.txt");
  const int32_t root = int32_t(src->send("Tadd"_fc, 0, &r, 2, 0));
  const int32_t file = int32_t(src->send("tadf"_fc, root, &f, -1));
  ASSERT_NE(file, 0);
  TMemory mem;
  uint32_t len = 0;
  ASSERT_EQ(src->send("Tgad"_fc, 0, &mem, &len), 0);
  EXPECT_EQ(len, mem.GetSize());
  int32_t made = 0;
  // Parent 0 in a tree without nodes makes the folder its root, which 'Troo' then confirms.
  ASSERT_EQ(dst->send("Taad"_fc, 0, mem.MemPtr(), len, &made), 0);
  EXPECT_EQ(dst->send("Troo"_fc), made);
  // Replaces the folder's form in mem, and the calls down to the refused 'Taad' rely on the file's
  // form being there.
  ASSERT_EQ(src->send("Tgaf"_fc, file, &mem, &len), 0);
  TreeNodeInfo info;
  ASSERT_EQ(dst->send("Ta2i"_fc, mem.MemPtr(), len, &info), 0);
  EXPECT_EQ(info.name, f);
  int32_t copied = 0;
  // The span is passed as four 32-bit words, low word first: 0x100 and 1 make the position
  // 0x100000100, 0x20 and 0 the length.
  ASSERT_EQ(dst->send("Taaf"_fc, made, mem.MemPtr(), len, 0x100, 1, 0x20, 0, &copied), 0);
  ASSERT_GT(copied, 0);
  EXPECT_EQ(TreeNodeSpace(dst)->Wide(copied, kPosition), 0x100000100ULL);
  // The identity travels with the form, so words 4 and 5 of the decoded record find the copy in
  // the new tree.
  EXPECT_EQ(dst->send("Tdrf"_fc, uint32_t(info.words[4]), uint32_t(info.words[5])), copied);
  // mem still holds a file's form, which the folder message must refuse.
  EXPECT_EQ(dst->send("Taad"_fc, made, mem.MemPtr(), len, &copied), kTreeBadRef);
  ASSERT_EQ(src->send("Tgat"_fc, &mem, &len), 0);
  ASSERT_EQ(dst->send("Tsat"_fc, &mem, 0), 0);
  TreeTopInfo* top = nullptr;
  ASSERT_EQ(dst->send("Tpft"_fc, &top), 0);
  EXPECT_EQ(top->kind, "Rslt"_fc);
  // 'Tpft' hands over a record that the caller has to delete.
  delete top;
  // Ten bytes are fewer than the 16 of a form's head.
  mem.SetSize(10);
  EXPECT_EQ(dst->send("Tsat"_fc, &mem, 0), kTreeDamaged);
}

namespace {
// A subclass of '@gtr' that notes each record it is asked to store: the selector, the
// node the record names and its storage position.
struct Stored {
  uint32_t sel;
  int32_t ref;
  uint64_t position;
};
// Set when the class is first made, and needed by spyStore to reach the parent class's method.
ClassData* gStoreSpy = nullptr;
std::vector<Stored> gStored;

// One body serves both messages: the selector is a template argument, so each instance records and
// passes on its own. Word 8 is the node's reference, words 9 and 10 the low and high halves of its
// position.
template <uint32_t Sel>
int32_t spyStore(ModuleData*, const TreeNodeInfo* info) {
  gStored.push_back({Sel, int32_t(info->words[8]), uint64_t(info->words[9]) | uint64_t(info->words[10]) << 32});
  // Passes the record on to '@gtr', so that the spy watches the storing without replacing it.
  return int32_t(gStoreSpy->pass(Sel, info));
}
void StoreSpyBuild(ClassData* cls) {
  ModDefine(cls, "Tstf"_fc, Hnd<spyStore<"Tstf"_fc>>);
  ModDefine(cls, "Tstd"_fc, Hnd<spyStore<"Tstd"_fc>>);
}
// Makes the class at the first call and returns the same one afterwards; the result stays null if
// it could not be made, which the test checks.
ClassData* StoreSpyClass() {
  if (!gStoreSpy)
    MakeBoot("@gtr"_fc, [](ModuleData* boot, ClassData* parent) {
      ModBootClass(boot, parent, "TsSp"_fc, 0, 0, StoreSpyBuild, &gStoreSpy);
    });
  return gStoreSpy;
}
}  // namespace

// Nodes made from forms go to the tree's class as records, so a subclass can store
// its own part; the record carries the node as made (the span given to 'Taaf').
TEST_F(TreeFormMessages, FormsAreStoredThroughTheClass) {
  ModuleData* src = Make();
  ASSERT_EQ(src->send("Tnew"_fc, "Rslt"_fc, nullptr), 0);
  TString r(u"R"), f(u"f.txt");
  const int32_t root = int32_t(src->send("Tadd"_fc, 0, &r, 2, 0));
  const int32_t file = int32_t(src->send("tadf"_fc, root, &f, -1));
  ASSERT_NE(file, 0);
  ClassData* spy = StoreSpyClass();
  ASSERT_NE(spy, nullptr);
  ModuleData* dst = NewOf(spy);
  dst->send("Setu"_fc);
  // Made from the spy class and not by Make, so it is listed here for TearDown.
  trees.push_back(dst);
  ASSERT_EQ(dst->send("Tnew"_fc, "RSSg"_fc, nullptr), 0);
  // The list is global, so it is emptied once the tree is set up; what follows is the work of the
  // two form messages.
  gStored.clear();
  TMemory folderForm, fileForm;
  uint32_t len = 0;
  ASSERT_EQ(src->send("Tgad"_fc, 0, &folderForm, &len), 0);
  int32_t made = 0, copied = 0;
  ASSERT_EQ(dst->send("Taad"_fc, 0, folderForm.MemPtr(), len, &made), 0);
  ASSERT_EQ(src->send("Tgaf"_fc, file, &fileForm, &len), 0);
  ASSERT_EQ(dst->send("Taaf"_fc, made, fileForm.MemPtr(), len, 0x100, 1, 0x20, 0, &copied), 0);
  // One record per form, the folder's first, since the file needs the folder as its parent.
  ASSERT_EQ(gStored.size(), 2u);
  EXPECT_EQ(gStored[0].sel, "Tstd"_fc);
  EXPECT_EQ(gStored[0].ref, made);
  EXPECT_EQ(gStored[1].sel, "Tstf"_fc);
  EXPECT_EQ(gStored[1].ref, copied);
  // The position is already the caller's when the class sees the record, and not the one in the
  // form; the node itself must agree.
  EXPECT_EQ(gStored[1].position, 0x100000100ULL);
  EXPECT_EQ(TreeNodeSpace(dst)->Wide(copied, kPosition), 0x100000100ULL);
}
