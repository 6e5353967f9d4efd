// The Mac <-> PC tree converters: bids, names, dates (local and universal, summer
// time), the plain HFS copy and a large round trip.
#include "hfsdisk/mactreecvt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "almo/tests/store_fixture.h"
#include "footing/tests/zone.h"
#include "hfsdisk/tests/mactree_fixture.h"
#include "windisk/treefat.h"

namespace {
constexpr uint64_t kSecond = 10000000;
constexpr int64_t kMacEpochGap = 2082844800;  // 1904 to 1970, seconds
constexpr char kZone[] = "EST5EDT,M3.2.0,M11.1.0";

// A local time as Mac seconds and as a local FILETIME.
uint32_t MacAt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return uint32_t(TCalendar(y, mo, d, h, mi, s).Milliseconds() / 1000 + kMacEpochGap);
}
uint64_t FileTimeAt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return uint64_t(TCalendar(y, mo, d, h, mi, s).Milliseconds() + 11644473600000LL) * 10000;
}

size_t CountFiles(ModuleData* t) {
  size_t n = 0;
  Nodes(t).Walk(0, [&](int32_t r) { n += r > 0 ? 1 : 0; });
  return n;
}

std::vector<std::string>& Logged() {
  static std::vector<std::string> l;
  return l;
}
void keepLine(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  Logged().push_back(line.ToUtf8());
}

class MacTreeCvtTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    Logged().clear();
    level = DebugLogGet(0x600);
    DebugLogSet(0x603, "TRot"_fc);
    DebugLogSetWriter(keepLine);
  }
  void TearDown() override {
    DebugLogSetWriter(nullptr);
    DebugLogSet(0x600 | level, "TRot"_fc);
    for (ModuleData* t : pcTrees) t->send("Dspo"_fc);
  }
  // A Mac tree with its root folder and zone words.
  ModuleData* Mac(int32_t zone1 = 0, int32_t zone2 = 0) {
    ModuleData* t = mac.New(kTreeDate);
    t->send("TSZI"_fc, zone1, zone2);
    return t;
  }
  ModuleData* Blank(uint32_t sig) {
    if (sig == "@ths"_fc) return mac.Blank();
    ModuleData* t = NewOf(SpineLookup(sig));
    t->send("Setu"_fc);
    pcTrees.push_back(t);
    return t;
  }
  ModuleData* Pc(uint32_t sig, int32_t zone1 = 0, int32_t zone2 = 0) {
    ModuleData* t = Blank(sig);
    const TTreeDate d{kTreeDate};
    EXPECT_EQ(t->send("Tnew"_fc, "Disk"_fc, &d), 0);
    t->send("TSZI"_fc, zone1, zone2);
    TString name(u"R");
    EXPECT_LT(t->send("Tadd"_fc, 0, &name, 2, 0), 0);
    return t;
  }
  // Converts src into a new blank tree of class to as the tree library does: the
  // class that bids on pool 'TRCN'.
  ModuleData* Convert(ModuleData* src, uint32_t to, ClassData* expected, int expectedResult = 0) {
    ModuleData* dst = Blank(to);
    ClassData* cls = nullptr;
    int32_t bid = 0;
    TransBlock(intptr_t("TRCN"_fc), "Txco"_fc, src->send("Tgcs"_fc), to, &cls, &bid);
    EXPECT_EQ(cls, expected);
    if (!cls) return dst;
    ModuleData* cvt = NewOf(cls);
    cvt->send("Setu"_fc, src, dst);
    EXPECT_EQ(cvt->send("TCon"_fc), expectedResult);
    cvt->send("Dspo"_fc);
    return dst;
  }
  static PcNodeTimes Times(ModuleData* t, int32_t ref) {
    TreeNodes& n = Nodes(t);
    return PcTimesOfRecord(n.Node(ref), size_t(n.Space().LmSize(ref < 0 ? -ref : ref)));
  }
  static void SetTimes(ModuleData* t, int32_t ref, const PcNodeTimes& times) {
    EXPECT_EQ(VFatTreeSetTimes(t, ref, times), 0);
  }
  static uint32_t MacField(ModuleData* t, int32_t ref, uint32_t off) { return MacWord(Nodes(t), ref, off); }

  static constexpr uint64_t kTreeDate = 0x01DA'6E00'0000'0000ULL;
  MacTrees mac;
  std::vector<ModuleData*> pcTrees;
  unsigned level = 0;
};

TEST_F(MacTreeCvtTest, EachClassBidsForItsPairs) {
  const uint32_t sigs[] = {"@ths"_fc, "@tft"_fc, "@tf3"_fc, "@tnt"_fc, "@gtr"_fc};
  const auto pc = [](uint32_t s) { return s == "@tft"_fc || s == "@tf3"_fc || s == "@tnt"_fc; };
  for (uint32_t from : sigs)
    for (uint32_t to : sigs) {
      ClassData* cls = nullptr;
      int32_t bid = 0;
      TransBlock(intptr_t("TRCN"_fc), "Txco"_fc, from, to, &cls, &bid);
      ClassData* want = from == "@ths"_fc && pc(to)                     ? gMac2PcTreeCvtClass
                        : (pc(from) || from == "@ths"_fc) && to == "@ths"_fc ? gPc2MacTreeCvtClass
                        : pc(from) && pc(to)                                 ? cls  // the PC trees' own
                                                                             : nullptr;
      EXPECT_EQ(cls, want) << from << " " << to;
    }
  // A bid of 1 or more stands.
  for (ClassData* c : {gMac2PcTreeCvtClass, gPc2MacTreeCvtClass}) {
    ClassData* cls = ::Root();
    int32_t bid = 1;
    c->send("Txco"_fc, "@ths"_fc, "@ths"_fc, &cls, &bid);
    c->send("Txco"_fc, "@ths"_fc, "@tnt"_fc, &cls, &bid);
    EXPECT_EQ(cls, ::Root());
    EXPECT_EQ(bid, 1);
  }
}

// Names of one folder, Mac to NTFS and FAT (in name order, as converted), and back.
TEST_F(MacTreeCvtTest, NamesBecomeLegalAndClashesAreNumbered) {
  const std::u16string longExt(253, u'x');
  const struct {
    std::u16string mac, ntfs, fat;
    bool folder = false;
  } names[] = {
      {u".*", u".\uF021", u"-1.-"},  // a leading '.' starts the extension
      {u".-", u".-", u".-"},
      {u"a*b.txt", u"a\uF021b.txt", u"a-b-1.txt"},
      {u"a-b.txt", u"a-b.txt", u"a-b.txt"},
      {u"a/b", u"a\uF022b", u"a-b"},
      {u"tr  ", u"tr\uF028\uF028", u"tr  "},
      {u"x*y", u"x\uF021y", u"x-y-1"},
      {u"x-y", u"x-y", u"x-y"},  // unchanged: never numbered
      {u"x/y", u"x\uF022y", u"x-y-2"},
      {u"\u00F0.", u"\uF02A\uF029", u"\u00F0."},
      {u"\u20ACuro", u"\u20ACuro", u"-uro"},
      {u"d|x.y", u"d\uF027x.y", u"d-x.y", true},  // a folder's number would go at the end
      {u"-." + longExt, u"-." + longExt, u"-." + longExt},
      {u"?." + longExt, u"\uF025." + longExt, u"-." + longExt},  // no room for a number
  };
  ModuleData* src = Mac();
  const int32_t root = RootOf(src);
  std::vector<int32_t> refs;
  for (const auto& n : names) refs.push_back(n.folder ? AddFolder(src, root, n.mac, 40) : AddFile(src, root, n.mac));
  const std::string line = "mptcConvertNode: can't add suffix to the name -." + std::string(253, 'x');
  for (uint32_t to : {"@tnt"_fc, "@tft"_fc, "@tf3"_fc}) {
    SCOPED_TRACE(to);
    Logged().clear();
    ModuleData* dst = Convert(src, to, gMac2PcTreeCvtClass);
    TreeNodes& t = Nodes(dst);
    for (size_t i = 0; i < refs.size(); ++i)
      EXPECT_EQ(t.Name(refs[i]), to == "@tnt"_fc ? names[i].ntfs : names[i].fat) << i;
    EXPECT_EQ(t.Name(root), u"Mac HD");
    EXPECT_EQ(std::count(Logged().begin(), Logged().end(), line), to == "@tnt"_fc ? 0 : 1);
    if (to != "@tnt"_fc) continue;
    // Back from NTFS: every Mac name as it was.
    ModuleData* back = Convert(dst, "@ths"_fc, gPc2MacTreeCvtClass);
    for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(Nodes(back).Name(refs[i]), names[i].mac) << i;
  }
}

// PC names to Mac: stand-ins back to their characters; a clash numbered, a leading
// '.' not starting an extension.
TEST_F(MacTreeCvtTest, PcNamesToMac) {
  const struct {
    std::u16string pc, mac;
  } names[] = {
      {u".a/b", u".a/b"},
      {u".a\uF022b", u".a/b-1"},
      {u"c\uF020d.txt", u"c\"d.txt"},
      {u"c\uF021d.txt", u"c*d.txt"},
      {u"e\uF001\uF01F\uF027", u"e\u0001\u001F|"},
      {u"f\uF028\uF029", u"f ."},
      {u"g\uF02A\uF02B", u"g\u00F0\uF02B"},
      {u"plain", u"plain"},
  };
  for (uint32_t from : {"@tnt"_fc, "@tft"_fc}) {
    SCOPED_TRACE(from);
    ModuleData* src = Pc(from);
    const int32_t root = int32_t(src->send("Troo"_fc));
    std::vector<int32_t> refs;
    for (const auto& n : names) {
      TString name(n.pc);
      refs.push_back(int32_t(src->send("tadf"_fc, root, &name, 0)));
    }
    ModuleData* dst = Convert(src, "@ths"_fc, gPc2MacTreeCvtClass);
    for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(Nodes(dst).Name(refs[i]), names[i].mac) << i;
  }
}

// Mac dates on FAT: even seconds, the access date cut to its day, no zone shift; the
// Mac part replaced by the PC one; zone words and root path carried over.
TEST_F(MacTreeCvtTest, MacToFatDatesAndRecords) {
  ScopedZone zone(kZone);
  ModuleData* src = Mac(300, 300);
  const TString rootPath(u"Mac HD:Work:");
  src->send("Tsrp"_fc, &rootPath, nullptr, &rootPath, 0);
  const int32_t root = RootOf(src);
  const int32_t f = AddFile(src, root, u"f", {.created = MacAt(2024, 7, 1, 9, 30, 7), .modified = MacAt(2024, 3, 5, 10, 0, 1)});
  PutLE32(MacDataFor(Nodes(src), f) + hfstree::kFileAccessed, MacAt(2024, 3, 6, 13, 45));
  PutLE32(Nodes(src).Node(f) + treefmt::kAttributes, 0x55);
  const int32_t d = AddFolder(src, root, u"d", 30);
  PutLE32(MacDataFor(Nodes(src), d) + hfstree::kDirModified, MacAt(2024, 3, 5, 10, 0, 2));
  for (uint32_t to : {"@tft"_fc, "@tf3"_fc}) {
    SCOPED_TRACE(to);
    ModuleData* dst = Convert(src, to, gMac2PcTreeCvtClass);
    const PcNodeTimes ft = Times(dst, f);
    EXPECT_EQ(ft.creation, FileTimeAt(2024, 7, 1, 9, 30, 7));
    EXPECT_EQ(ft.lastWrite, FileTimeAt(2024, 3, 5, 10, 0, 2));
    EXPECT_EQ(ft.lastAccess, FileTimeAt(2024, 3, 6));
    EXPECT_EQ(Times(dst, d), (PcNodeTimes{0, FileTimeAt(2024, 3, 5, 10, 0, 2), 0}));
    // The record ends with the 24-byte PC part; the attribute word is cleared.
    TreeNodes& t = Nodes(dst);
    const uint8_t* rec = t.Node(f);
    EXPECT_EQ(uint32_t(t.Space().LmSize(f)), TFSEndOfData(rec) + 24);
    EXPECT_EQ(GetLE32(rec + treefmt::kAttributes), 0u);
    EXPECT_EQ(uint32_t(t.Space().LmSize(-d)), TDSEndOfData(t.Node(d)) + 24);
    int32_t z1 = 0, z2 = 0;
    dst->send("TGZI"_fc, &z1, &z2, nullptr);
    EXPECT_EQ(z1, 300);
    EXPECT_EQ(z2, 300);
    TString path;
    dst->send("TRpa"_fc, &path);
    EXPECT_EQ(path.Str(), u"Mac HD\\Work\\");
    EXPECT_EQ(CountFiles(dst), CountFiles(src));
  }
}

// NTFS keeps universal time: each date moves by the offset its own half of the year
// has (5 hours in winter, 4 in summer), and back. A tree without zone words keeps
// its dates.
TEST_F(MacTreeCvtTest, NtfsDatesFollowSummerTime) {
  ScopedZone zone(kZone);
  const uint32_t winter = MacAt(2024, 1, 15, 12, 0, 1), summer = MacAt(2024, 7, 15, 12, 0, 3);
  const uint64_t winterUtc = FileTimeAt(2024, 1, 15, 17, 0, 1), summerUtc = FileTimeAt(2024, 7, 15, 16, 0, 3);
  for (const bool zoned : {true, false}) {
    SCOPED_TRACE(zoned);
    ModuleData* src = zoned ? Mac(240, 300) : Mac();
    const int32_t f = AddFile(src, RootOf(src), u"f", {.created = winter, .modified = summer});
    PutLE32(MacDataFor(Nodes(src), f) + hfstree::kFileAccessed, summer);
    ModuleData* ntfs = Convert(src, "@tnt"_fc, gMac2PcTreeCvtClass);
    const PcNodeTimes want = zoned ? PcNodeTimes{winterUtc, summerUtc, summerUtc}
                                   : PcNodeTimes{FileTimeAt(2024, 1, 15, 12, 0, 1), FileTimeAt(2024, 7, 15, 12, 0, 3),
                                                 FileTimeAt(2024, 7, 15, 12, 0, 3)};
    EXPECT_EQ(Times(ntfs, f), want);
    ModuleData* back = Convert(ntfs, "@ths"_fc, gPc2MacTreeCvtClass);
    EXPECT_EQ(MacField(back, f, hfstree::kFileCreated), winter);
    EXPECT_EQ(MacField(back, f, hfstree::kFileModified), summer);
    EXPECT_EQ(MacField(back, f, hfstree::kFileAccessed), 0u);
  }
}

// PC to Mac: the HFS part with creation, modification and backup date; files 'TEXT'/'ZIZO'; folders attribute 0x10. FAT dates are local already.
TEST_F(MacTreeCvtTest, PcToMacRecords) {
  ScopedZone zone(kZone);
  for (uint32_t from : {"@tnt"_fc, "@tft"_fc}) {
    SCOPED_TRACE(from);
    ModuleData* src = Pc(from, 240, 300);
    const int32_t root = int32_t(src->send("Troo"_fc));
    TString fn(u"f"), dn(u"d");
    const int32_t f = int32_t(src->send("tadf"_fc, root, &fn, 0));
    const int32_t d = int32_t(src->send("Tadd"_fc, root, &dn, 30, 0));
    SetTimes(src, f, {FileTimeAt(2024, 1, 15, 17), FileTimeAt(2024, 7, 15, 16, 0, 0) + 123, FileTimeAt(2024, 2, 1)});
    SetTimes(src, d, {0, FileTimeAt(2024, 7, 15, 16), 0});
    PutLE64(Nodes(src).Node(f) + treefmt::kDate, FileTimeAt(2024, 8, 1, 8));
    PutLE32(Nodes(src).Node(f) + treefmt::kAttributes, 0x21);
    ModuleData* dst = Convert(src, "@ths"_fc, gPc2MacTreeCvtClass);
    const bool ntfs = from == "@tnt"_fc;
    EXPECT_EQ(MacField(dst, f, hfstree::kFileCreated), ntfs ? MacAt(2024, 1, 15, 12) : MacAt(2024, 1, 15, 17));
    EXPECT_EQ(MacField(dst, f, hfstree::kFileModified), ntfs ? MacAt(2024, 7, 15, 12) : MacAt(2024, 7, 15, 16));
    EXPECT_EQ(MacField(dst, f, hfstree::kFileAccessed), 0u);
    // The node's tree date gives the backup date; the HFS tree's closing 'Tsba' then
    // stamps every node with the tree's own date.
    EXPECT_EQ(MacField(dst, f, hfstree::kFileBackup), TTreeDate{kTreeDate}.ToTDate().ToMacDateTime());
    EXPECT_EQ(MacField(dst, f, hfstree::kType), "TEXT"_fc);
    EXPECT_EQ(MacField(dst, f, hfstree::kCreator), "ZIZO"_fc);
    EXPECT_EQ(MacField(dst, d, hfstree::kDirCreated), 0u);
    EXPECT_EQ(MacField(dst, d, hfstree::kDirModified), ntfs ? MacAt(2024, 7, 15, 12) : MacAt(2024, 7, 15, 16));
    TreeNodes& t = Nodes(dst);
    EXPECT_EQ(uint32_t(t.Space().LmSize(f)), TFSEndOfData(t.Node(f)) + hfstree::kFileData);
    EXPECT_EQ(uint32_t(t.Space().LmSize(-d)), TDSEndOfData(t.Node(d)) + hfstree::kDirData);
    EXPECT_EQ(GetLE32(t.Node(f) + treefmt::kAttributes), 0u);
    EXPECT_EQ(GetLE32(t.Node(d) + treefmt::kAttributes), 0x10u);
    int32_t z1 = 0, z2 = 0;
    dst->send("TGZI"_fc, &z1, &z2, nullptr);
    EXPECT_EQ(z1, 240);
    EXPECT_EQ(z2, 300);
  }
}

// HFS to HFS: a plain copy, names, dates and types as they were.
TEST_F(MacTreeCvtTest, HfsToHfsIsAPlainCopy) {
  ModuleData* src = Mac(240, 300);
  const int32_t f = AddFile(src, RootOf(src), u"a/b", {.created = 7, .modified = 9, .type = "APPL"_fc});
  PutLE32(Nodes(src).Node(f) + treefmt::kAttributes, 0x21);
  ModuleData* dst = Convert(src, "@ths"_fc, gPc2MacTreeCvtClass);
  EXPECT_EQ(Nodes(dst).Name(f), u"a/b");
  EXPECT_EQ(MacField(dst, f, hfstree::kFileCreated), 7u);
  EXPECT_EQ(MacField(dst, f, hfstree::kFileModified), 9u);
  EXPECT_EQ(MacField(dst, f, hfstree::kType), "APPL"_fc);
  EXPECT_EQ(GetLE32(Nodes(dst).Node(f) + treefmt::kAttributes), 0x21u);
}

TEST_F(MacTreeCvtTest, RefusesTreesOfOtherPairs) {
  ModuleData* fat = Pc("@tft"_fc);
  ModuleData* hfs = Mac();
  for (ClassData* cls : {gMac2PcTreeCvtClass, gPc2MacTreeCvtClass}) {
    ModuleData* cvt = NewOf(cls);
    if (cls == gMac2PcTreeCvtClass)
      cvt->send("Setu"_fc, fat, hfs);
    else
      cvt->send("Setu"_fc, hfs, fat);
    EXPECT_EQ(cvt->send("TCon"_fc), kErrBadArgument);
    cvt->send("Dspo"_fc);
  }
}

// 100,000 Mac files, dates in both halves of the year, to NTFS and back: the same
// names and dates; files come back 'TEXT'/'ZIZO'.
TEST_F(MacTreeCvtTest, LargeTreeRoundTrip) {
  ScopedZone zone(kZone);
  ModuleData* src = Mac(240, 300);
  const int32_t root = RootOf(src);
  const std::u16string odd[] = {u"/", u"*", u"  ", u"\u00F0", u".", u"?"};
  struct Want {
    std::u16string name;
    uint32_t created, modified;
  };
  std::vector<std::pair<int32_t, Want>> files;
  files.reserve(100000);
  for (int folder = 0; folder < 100; ++folder) {
    const std::u16string fname = u"dir" + TString::FromUtf8(std::to_string(folder)).Str();
    const int32_t d = AddFolder(src, root, fname, 100 + folder);
    for (int i = 0; i < 1000; ++i) {
      const int n = folder * 1000 + i;
      const std::u16string name = u"f" + TString::FromUtf8(std::to_string(n)).Str() + odd[n % 6];
      // Winter and summer days, 08:00 to 20:00, odd and even seconds.
      const uint32_t created = MacAt(2023, 1 + n % 12, 1 + n % 28, 8 + n % 12, n % 60, n % 59);
      const uint32_t modified = MacAt(2024, 1 + (n / 7) % 12, 1 + n % 27, 8 + n % 11, n % 59, n % 60);
      MacFileSpec s;
      s.created = created;
      s.modified = modified;
      s.type = "APPL"_fc;
      files.push_back({AddFile(src, d, name, s), {name, created, modified}});
    }
  }
  ASSERT_EQ(CountFiles(src), 100000u);
  ModuleData* ntfs = Convert(src, "@tnt"_fc, gMac2PcTreeCvtClass);
  ModuleData* back = Convert(ntfs, "@ths"_fc, gPc2MacTreeCvtClass);
  // Spot checks of universal time on NTFS: January files 5 hours on, July files 4.
  const auto& [jan, janWant] = files[0];
  EXPECT_EQ(Times(ntfs, jan).creation, FileTimeAt(2023, 1, 1, 13, 0, 0));
  const auto& [jul, julWant] = files[6];
  EXPECT_EQ(Times(ntfs, jul).creation, FileTimeAt(2023, 7, 7, 18, 6, 6));
  size_t bad = 0;
  for (const auto& [ref, want] : files) {
    const bool ok = Nodes(back).Name(ref) == want.name && MacField(back, ref, hfstree::kFileCreated) == want.created &&
                    MacField(back, ref, hfstree::kFileModified) == want.modified &&
                    MacField(back, ref, hfstree::kType) == "TEXT"_fc &&
                    MacField(back, ref, hfstree::kCreator) == "ZIZO"_fc;
    if (!ok && ++bad <= 3) ADD_FAILURE() << "file " << ref;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(CountFiles(back), 100000u);
}
// The tree library's conversion module finds the converters on its pool: Mac to
// NTFS and back, with the store's 'FSUC'.
class MacTreeFStcTest : public StoreTest {
 protected:
  void TearDown() override {
    for (ModuleData* t : pcTrees) t->send("Dspo"_fc);
    if (fsuc) fsuc->send("Dspo"_fc);
    StoreTest::TearDown();
  }
  MacTrees mac;
  std::vector<ModuleData*> pcTrees;
  ModuleData* fsuc = nullptr;
};

TEST_F(MacTreeFStcTest, ConvertsBothWays) {
  fsuc = NewOf(gTreeConvertClass);
  ASSERT_EQ(fsuc->send("Setu"_fc, store), 0);
  ModuleData* src = mac.New();
  const int32_t f = AddFile(src, RootOf(src), u"a/b", {.created = 7, .modified = 9, .type = "APPL"_fc});
  ModuleData* ntfs = NewOf(SpineLookup("@tnt"_fc));
  ntfs->send("Setu"_fc);
  pcTrees.push_back(ntfs);
  ASSERT_EQ(fsuc->send("FStc"_fc, src, ntfs, 0), 0);
  EXPECT_EQ(Nodes(ntfs).Name(f), u"a\uF022b");
  ModuleData* back = mac.Blank();
  ASSERT_EQ(fsuc->send("FStc"_fc, ntfs, back, 0), 0);
  EXPECT_EQ(Nodes(back).Name(f), u"a/b");
  EXPECT_EQ(MacWord(Nodes(back), f, hfstree::kFileModified), 9u);
  EXPECT_EQ(MacWord(Nodes(back), f, hfstree::kType), "TEXT"_fc);
}
}  // namespace
