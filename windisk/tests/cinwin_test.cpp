// The PC selector conditions: attribute entries, last-access dates of FAT and NTFS
// trees, paths, drives and the drive block, alone and through a selector.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "almo/tests/store_fixture.h"
#include "texts.h"
#include "tree/treeclass.h"
#include "windisk/cinwin.h"
#include "windisk/treefat.h"

namespace {
constexpr uint32_t kMark = 0x2;
constexpr uint64_t kHour = 36000000000ull;
constexpr uint64_t kAccess = 133000000000000000ull;  // a last-access file time

class CinWinTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    HostTextsInstall();
    Create();
    for (ClassData* cls : {gCinWAttrClass, gCinWDateClass, gCinWPathClass, gCinWDriveClass, gCinWSpFolderClass}) {
      ASSERT_NE(cls, nullptr);
      ModuleData* c = NewOf(cls);
      EXPECT_EQ(c->send("Setu"_fc, store), 0);
      kinds.push_back(c);
    }
    attr = kinds[0], date = kinds[1], path = kinds[2], drive = kinds[3], folder = kinds[4];
  }
  void TearDown() override {
    for (ModuleData* t : trees) t->send("Dspo"_fc);
    if (sels) sels->send("Dspo"_fc);
    for (ModuleData* c : kinds) c->send("Dspo"_fc);
    RMSetTextSource(nullptr);
    StoreTest::TearDown();
  }

  // A tree of class sig rooted at root: the root folder "R" holding folder "Docs"
  // (with "cache" inside) and folder "Windows" (a system folder); files by path.
  ModuleData* Tree(uint32_t sig, const char16_t* root) {
    ModuleData* t = NewOf(SpineLookup(sig));
    t->send("Setu"_fc);
    trees.push_back(t);
    EXPECT_EQ(t->send("Tnew"_fc, "Disk"_fc, nullptr), 0);
    TString r(root), empty, name(u"R");
    t->send("Tsrp"_fc, &r, &empty, &empty, 0);
    t->send("TSZI"_fc, -60, 0);  // local time an hour ahead of universal time
    at.clear();
    at[u""] = int32_t(t->send("Tadd"_fc, 0, &name, 2, 0));
    for (const char16_t* f : {u"Docs", u"Docs\\cache", u"Windows"}) {
      const std::u16string p(f);
      const size_t cut = p.rfind(u'\\');
      TString n(cut == std::u16string::npos ? p : p.substr(cut + 1));
      at[p] = int32_t(t->send("Tadd"_fc, at[cut == std::u16string::npos ? u"" : p.substr(0, cut)], &n,
                              uint32_t(t->send("Tnid"_fc)), 0));
    }
    t->send("Tsfg"_fc, at[u"Windows"], 0x20, 0);
    struct {
      const char16_t* in;
      const char16_t* name;
      uint32_t attrs;
      uint64_t access;
    } files[] = {{u"", u"a.txt", 0x20, kAccess},         {u"Docs", u"b.doc", 0x1000, kAccess - 48 * kHour},
                 {u"Docs\\cache", u"c.tmp", 0x20, kAccess}, {u"Windows", u"d.dll", 0x6, kAccess},
                 {u"", u"e.enc", 0x4000, 0}};
    for (const auto& f : files) {
      TString n(f.name);
      const int32_t ref = int32_t(t->send("tadf"_fc, at[f.in], &n, -1));
      EXPECT_GT(ref, 0);
      PutLE32(TreeNodeSpace(t)->Node(ref) + treefmt::kAttributes, f.attrs);
      EXPECT_EQ(VFatTreeSetTimes(t, ref, PcNodeTimes{0, 0, f.access}), 0);
      at[f.name] = ref;
    }
    EXPECT_EQ(VFatTreeSetTimes(t, at[u"Docs"], PcNodeTimes{0, 0, kAccess + kHour}), 0);
    return t;
  }
  // The node information of ref, as the tree fills it.
  TreeNodeInfo* Info(ModuleData* t, int32_t ref) {
    auto* i = FromWord<TreeNodeInfo*>(t->send("TnAl"_fc));
    EXPECT_EQ(t->send("Tfet"_fc, ref, i), 0);
    infos.emplace_back(i);
    return i;
  }
  // The test of kind with the data block on node ref (a file, else a folder).
  int Test(ModuleData* kind, const Bytes& data, ModuleData* t, int32_t ref) {
    TreeNodeInfo* i = Info(t, ref);
    return int(ref > 0 ? kind->send("ciTs"_fc, data.data(), Info(t, TreeNodeSpace(t)->Parent(ref)), i, t)
                       : kind->send("ciTs"_fc, data.data(), i, nullptr, t));
  }
  static Bytes Word(uint32_t w) {
    Bytes b;
    Add32(b, w);
    return b;
  }
  static Bytes DriveBlock(uint32_t drive, uint16_t v1 = 256, uint16_t v2 = 256) {
    Bytes b;
    Add32(b, kCndDriveTag);
    Add16(b, v1);
    Add16(b, v2);
    Add32(b, drive);
    Add32(b, 0);
    return b;
  }
  Bytes Stored(int32_t ref) {
    const intptr_t n = store->send("TSBz"_fc, ref, kCondDataKey);
    const auto* p = FromWord<const uint8_t*>(store->send("TSBP"_fc, ref, kCondDataKey));
    return n > 0 && p ? Bytes(p, p + n) : Bytes{};
  }

  std::vector<ModuleData*> kinds, trees;
  std::vector<std::unique_ptr<TreeNodeInfo>> infos;
  ModuleData *attr = nullptr, *date = nullptr, *path = nullptr, *drive = nullptr, *folder = nullptr;
  ModuleData* sels = nullptr;
  std::map<std::u16string, int32_t> at;
};
}  // namespace

// Each class answers for its kind's module, with its texts.
TEST_F(CinWinTest, KindsAndTheirTexts) {
  const struct {
    ModuleData** kind;
    uint32_t type;
    const char16_t* name;
  } cases[] = {{&attr, kCinWAttrKind, u"Attribute"}, {&date, kCinWDateKind, u"Last-access date"},
               {&path, kCinWPathKind, u"Path"},       {&drive, kCinWDriveKind, u"Drive"},
               {&folder, kCinWSpFolderKind, u"Special folder"}};
  for (const auto& c : cases) {
    EXPECT_EQ(uint32_t((*c.kind)->send("SdMS"_fc)), c.type);
    EXPECT_EQ((*c.kind)->send("ciOp"_fc, 1), 0);
    TString name;
    EXPECT_EQ((*c.kind)->send("ciTN"_fc, 0, &name, 0), 1);
    EXPECT_EQ(name, TString(c.name));
  }
  EXPECT_EQ(drive->send("ciCs"_fc, 0, 0, nullptr), 5);
  EXPECT_EQ(drive->send("ciDS"_fc), 4);
  EXPECT_EQ(attr->send("ciCs"_fc, 0, 0, nullptr), 1);  // the bases' values
  EXPECT_EQ(path->send("ciCs"_fc, 0, 0, nullptr), 20);
  // The drive's description: its letter.
  const int32_t c = int32_t(drive->send("ciCC"_fc, 0, 0));
  const uint32_t d = 3;
  ASSERT_EQ(drive->send("ciSD"_fc, c, &d), 0);
  TString text;
  EXPECT_EQ(drive->send("ciPM"_fc, c, &text, 0, "TMPL"_fc), 1);
  EXPECT_EQ(text, TString(u"On drive D:"));
}

// Entries 0 to 3 test archive, system, encrypted and offline; one outside tests nothing.
TEST_F(CinWinTest, AttributeEntriesAgainstAttributeWords) {
  ModuleData* t = Tree("@tnt"_fc, u"C:\\");
  const uint32_t words[] = {0x6, 0x20, 0x1000, 0x4000};
  const struct {
    uint32_t entry;
    int want[4];  // against each word
  } cases[] = {{0, {0, 1, 0, 0}}, {1, {1, 0, 0, 0}}, {2, {0, 0, 0, 1}}, {3, {0, 0, 1, 0}}, {4, {0, 0, 0, 0}}};
  const int32_t f = at[u"a.txt"];
  for (const auto& c : cases) {
    for (int w = 0; w < 4; ++w) {
      PutLE32(TreeNodeSpace(t)->Node(f) + treefmt::kAttributes, words[w]);
      EXPECT_EQ(Test(attr, Word(c.entry), t, f), c.want[w]) << "entry " << c.entry << " word " << words[w];
    }
  }
  // The second node information, when given, is the one tested.
  PutLE32(TreeNodeSpace(t)->Node(f) + treefmt::kAttributes, 0x6);
  EXPECT_EQ(attr->send("ciTs"_fc, Word(1).data(), Info(t, at[u"Windows"]), Info(t, f), t), 1);
  EXPECT_EQ(attr->send("ciTs"_fc, Word(1).data(), Info(t, f), Info(t, at[u"Windows"]), t), 0);
  EXPECT_EQ(attr->send("ciTs"_fc, nullptr, Info(t, f), nullptr, t), 0);
}

// A FAT tree keeps local times: its last-access date is moved by the tree's offset
// to the moment it names; an NTFS tree's is universal already and taken as it is.
TEST_F(CinWinTest, LastAccessDateOfFatAndNtfsTrees) {
  const struct {
    uint32_t sig;
    int64_t shift;  // what the date differs from the stored time by
  } cases[] = {{"@tft"_fc, -int64_t(kHour)}, {"@tf3"_fc, -int64_t(kHour)}, {"@tnt"_fc, 0}};
  for (const auto& c : cases) {
    ModuleData* t = Tree(c.sig, u"C:\\");
    const int32_t f = at[u"a.txt"], d = at[u"Docs"];
    TDate got;
    ASSERT_EQ(date->send("cTDt"_fc, nullptr, Info(t, d), Info(t, f), &got, t), 0);
    EXPECT_EQ(got.ToFileTime(), uint64_t(int64_t(kAccess) + c.shift));
    // A folder alone: its own last access.
    ASSERT_EQ(date->send("cTDt"_fc, nullptr, Info(t, d), nullptr, &got, t), 0);
    EXPECT_EQ(got.ToFileTime(), uint64_t(int64_t(kAccess + kHour) + c.shift));
    // Through the base's comparison: on or after the stored time holds only unmoved.
    Bytes since;
    Add32(since, kCndNotBefore);
    Add32(since, 0);
    for (int i = 0; i < 8; ++i) since.push_back(uint8_t(kAccess >> (8 * i)));
    EXPECT_EQ(Test(date, since, t, f), c.shift == 0 ? 1 : 0);
    EXPECT_EQ(Test(date, since, t, at[u"b.doc"]), 0);
  }
  // Only PC trees have last-access times.
  ModuleData* generic = NewOf(SpineLookup("@gtr"_fc));
  generic->send("Setu"_fc);
  trees.push_back(generic);
  TDate got;
  TreeNodeInfo info;
  EXPECT_EQ(date->send("cTDt"_fc, nullptr, &info, nullptr, &got, generic), kErrBadArgument);
}

// The drive of a node's full path: every node of a tree at C:\, none at a share or a
// lower-case root.
TEST_F(CinWinTest, DriveOfTheNodesPath) {
  const struct {
    const char16_t* root;
    uint32_t drive;
    int want;
  } cases[] = {{u"C:\\", 2, 1}, {u"C:\\", 3, 0}, {u"D:\\Data\\", 3, 1}, {u"\\\\srv\\share\\", 2, 0},
               {u"\\\\srv\\share\\", 18, 0}, {u"c:\\", 2, 0}};
  for (const auto& c : cases) {
    ModuleData* t = Tree("@tnt"_fc, c.root);
    for (const char16_t* node : {u"", u"Docs", u"Docs\\cache", u"a.txt", u"c.tmp"})
      EXPECT_EQ(Test(drive, DriveBlock(c.drive), t, at[node]), c.want)
          << std::string(c.root, c.root + std::char_traits<char16_t>::length(c.root)) << " " << c.drive;
  }
}

// The block as stored, byte for byte; other versions read with a debug report; no
// block, or a short one, reads as none.
TEST_F(CinWinTest, DriveBlock) {
  const int32_t c = int32_t(drive->send("ciCC"_fc, 0, 0));
  ASSERT_GT(c, 0);
  uint32_t d = 7;
  EXPECT_EQ(drive->send("ciGD"_fc, c, &d), 0);
  EXPECT_EQ(d, 0u);
  d = 2;
  ASSERT_EQ(drive->send("ciSD"_fc, c, &d), 0);
  const Bytes fixture = {0x2E, 0x72, 0x44, 0x43, 0x00, 0x01, 0x00, 0x01,
                         0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Stored(c), fixture);
  const long reports = DebugCount();
  d = 9;
  EXPECT_EQ(drive->send("ciGD"_fc, c, &d), 1);
  EXPECT_EQ(d, 2u);
  EXPECT_EQ(DebugCount(), reports);
  DebugSetQuiet(true);
  const struct {
    Bytes block;
    int want;
    uint32_t drive;
    long reports;
  } cases[] = {{DriveBlock(5, 256, 257), 1, 5, 1}, {DriveBlock(6, 257, 256), 1, 6, 1},
               {Bytes(fixture.begin(), fixture.begin() + 8), 0, 0, 0}};
  for (const auto& k : cases) {
    ASSERT_EQ(store->send("TSBW"_fc, c, kCondDataKey, k.block.data(), int(k.block.size())), 0);
    const long before = DebugCount();
    d = 9;
    EXPECT_EQ(drive->send("ciGD"_fc, c, &d), k.want);
    EXPECT_EQ(d, k.drive);
    EXPECT_EQ(DebugCount() - before, k.reports);
  }
  DebugSetQuiet(false);
  EXPECT_EQ(CndDriveSpecRead(fixture.data()).drive, 2u);
  uint8_t out[16];
  CndDriveSpecWrite(CndDriveSpecRead(fixture.data()), out);
  EXPECT_EQ(Bytes(out, out + 16), fixture);
}

// The kinds through a selector: the files of an NTFS tree at C:\ on drive C: with the
// archive attribute, less those under a "\cache\" path and those in a system folder.
TEST_F(CinWinTest, AppliedThroughASelector) {
  sels = NewOf(gSelectorsClass);
  ASSERT_EQ(sels->send("Setu"_fc, store), 0);
  ModuleData* t = Tree("@tnt"_fc, u"C:\\");
  const auto separator = [&] { return int32_t(store->send("TSDN"_fc, kGroupSeparator, 0, sels->send("SdRR"_fc))); };
  const auto cond = [&](ModuleData* kind, const void* data) {
    const int32_t c = int32_t(kind->send("ciCC"_fc, 0, 0));
    EXPECT_EQ(kind->send("ciSD"_fc, c, data), 0);
    return c;
  };
  const uint32_t c = 2, archive = kCinWArchive, sys = "SysF"_fc;
  const CndName cache{kCndContains, 0, TString(u"\\cache\\")};
  const int32_t sel = int32_t(store->send("TSDN"_fc, kSelectorType, 0, sels->send("SdRR"_fc)));
  for (int32_t e : {separator(), cond(drive, &c), cond(attr, &archive)})
    ASSERT_EQ(sels->send("CndI"_fc, kIncludeList, sel, e, -1, 0), 0);
  for (int32_t e : {separator(), cond(path, &cache), separator(), cond(folder, &sys)})
    ASSERT_EQ(sels->send("CndI"_fc, kExcludeList, sel, e, -1, 0), 0);
  ASSERT_EQ(t->send("Tall"_fc, kMark, 0), 0);
  PutLE32(TreeNodeSpace(t)->Node(at[u"d.dll"]) + treefmt::kAttributes, 0x26);
  ASSERT_EQ(t->send("Tslt"_fc, sels, sel, kMark), 0);
  std::vector<std::u16string> marked;
  TreeNodeSpace(t)->Walk(0, [&](int32_t r) {
    if (r > 0 && (TreeNodeSpace(t)->Flags(r) & kMark)) marked.push_back(TreeNodeSpace(t)->Name(r));
  });
  EXPECT_EQ(marked, std::vector<std::u16string>{u"a.txt"});
}

// The pool '@ALM' makes the five kinds' controllers in a store, as the program's
// main store does.
TEST_F(CinWinTest, MadeByThePool) {
  for (ModuleData* c : kinds) c->send("Dspo"_fc);
  kinds.clear();
  TransBlock("@ALM"_fc, "TIni"_fc, store);
  for (uint32_t kind : {kCinWAttrKind, kCinWDateKind, kCinWPathKind, kCinWDriveKind, kCinWSpFolderKind}) {
    auto* c = FromWord<ModuleData*>(store->send("TSGM"_fc, kind));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->send("ciOp"_fc, 1), 0);
  }
}
