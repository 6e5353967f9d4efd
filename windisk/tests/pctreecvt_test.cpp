// The PC tree converter: bids, times and names between FAT, FAT32 and NTFS trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "spine/tests/kernel_fixture.h"
#include "tree/treeclass.h"
#include "windisk/pctreecvt.h"
#include "windisk/treefat.h"

namespace {
// File times count units of 100 nanoseconds, so a second is 10,000,000 of them and a literal such
// as +3 in a test is 300 nanoseconds.
constexpr uint64_t kSecond = 10000000;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kDay5 = 133540704000000000ULL;  // 2024-03-05 00:00:00

// One list serves the whole test program, so it has to be emptied before a test counts lines in
// it.
std::vector<std::string>& Logged() {
  static std::vector<std::string> l;
  return l;
}
void keepLine(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  Logged().push_back(line.ToUtf8());
}

// A test builds its trees with Make, Root and Add, runs Convert, then reads the result back
// through Times or Nodes. Trees stay alive until TearDown, so refs and node spaces can be read
// after the conversion.
class PcTreeCvtTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    Logged().clear();
    // The level sits in the low bits of the word: it is read here, replaced by 3 for the test and
    // or-ed back into 0x600 by TearDown.
    level = DebugLogGet(0x600);
    DebugLogSet(0x603, "TRot"_fc);
    DebugLogSetWriter(keepLine);
  }
  void TearDown() override {
    // The writer goes first, so nothing logged while the trees are disposed of reaches keepLine.
    DebugLogSetWriter(nullptr);
    DebugLogSet(0x600 | level, "TRot"_fc);
    for (ModuleData* t : trees) t->send("Dspo"_fc);
  }
  // gmt is in minutes and is subtracted from universal time to give local time: -60 puts local
  // time one hour ahead, 300 five hours behind.
  ModuleData* Make(uint32_t sig, int32_t gmt = 0) {
    ModuleData* t = NewOf(SpineLookup(sig));
    t->send("Setu"_fc);
    EXPECT_EQ(t->send("Tnew"_fc, "Disk"_fc, &date), 0);
    t->send("TSZI"_fc, gmt, 0);
    trees.push_back(t);
    return t;
  }
  static int32_t Root(ModuleData* t) {
    TString name(u"R");
    return int32_t(t->send("Tadd"_fc, 0, &name, 2, 0));
  }
  static int32_t Add(ModuleData* t, int32_t parent, const std::u16string& name, bool folder,
                     PcNodeTimes times = {}) {
    TString n(name);
    const auto r = int32_t(folder ? t->send("Tadd"_fc, parent, &n, uint32_t(t->send("Tnid"_fc)), 0)
                                  : t->send("tadf"_fc, parent, &n, 0));
    EXPECT_NE(r, 0);
    // All-zero times are not written: the node keeps what its creation gave it, which the zero
    // case of the times test expects to be zeros.
    if (!(times == PcNodeTimes{})) {
      EXPECT_EQ(VFatTreeSetTimes(t, r, times), 0);
    }
    return r;
  }
  // Converts src into dst as the tree library does for two classes: the class that bids.
  int Convert(ModuleData* src, ModuleData* dst) {
    ClassData* cls = nullptr;
    int32_t bid = 0;
    // The query goes to the whole 'TRCN' block with a null class and a bid of 0, so a class left
    // in cls has put itself forward for this pair of signatures.
    TransBlock(intptr_t("TRCN"_fc), "Txco"_fc, src->send("Tgcs"_fc), dst->send("Tgcs"_fc), &cls, &bid);
    EXPECT_EQ(cls, gPcTreeCvtClass);
    if (!cls) return -1;
    ModuleData* cvt = NewOf(cls);
    // Set-up answers with the signature of the destination tree; the conversion itself runs only
    // at 'TCon', whose result is returned.
    EXPECT_EQ(uint32_t(cvt->send("Setu"_fc, src, dst)), uint32_t(dst->send("Tgcs"_fc)));
    const int r = int(cvt->send("TCon"_fc));
    cvt->send("Dspo"_fc);
    return r;
  }
  static PcNodeTimes Times(ModuleData* t, int32_t ref) {
    TreeNodes& n = *TreeNodeSpace(t);
    // A ref may be negative, but the size of its record is looked up by the magnitude.
    return PcTimesOfRecord(n.Node(ref), size_t(n.Space().LmSize(ref < 0 ? -ref : ref)));
  }
  // Every node's name and times, by identity.
  static std::map<uint64_t, std::pair<std::u16string, PcNodeTimes>> Nodes(ModuleData* t) {
    std::map<uint64_t, std::pair<std::u16string, PcNodeTimes>> out;
    TreeNodes& n = *TreeNodeSpace(t);
    // Keying by identity lets two trees be compared without regard to the order of the walk.
    n.Walk(0, [&](int32_t r) { out[n.Identity(r)] = {n.Name(r), Times(t, r)}; });
    return out;
  }
  TTreeDate date{kDay5};
  unsigned level = 0;
  std::vector<ModuleData*> trees;
};
}  // namespace

TEST_F(PcTreeCvtTest, BidsForEveryPairOfPcTrees) {
  const uint32_t sigs[] = {"@tft"_fc, "@tf3"_fc, "@tnt"_fc, "@gtr"_fc};
  for (uint32_t from : sigs)
    for (uint32_t to : sigs) {
      ClassData* cls = nullptr;
      int32_t bid = 0;
      TransBlock(intptr_t("TRCN"_fc), "Txco"_fc, from, to, &cls, &bid);
      // Same-class pairs count too: of the 16 pairs, the 9 without '@gtr' get a bid of 1 and the
      // other 7 leave class and bid untouched.
      const bool pc = from != "@gtr"_fc && to != "@gtr"_fc;
      EXPECT_EQ(cls, pc ? gPcTreeCvtClass : nullptr) << from << " " << to;
      EXPECT_EQ(bid, pc ? 1 : 0);
    }
  // A higher bid stands.
  ClassData* other = ::Root();
  ClassData* cls = other;
  int32_t bid = 2;
  gPcTreeCvtClass->send("Txco"_fc, "@tft"_fc, "@tnt"_fc, &cls, &bid);
  EXPECT_EQ(cls, other);
  EXPECT_EQ(bid, 2);
}

// Last write, last access and creation of a file, and what the destination keeps.
TEST_F(PcTreeCvtTest, TimesFollowTheDestination) {
  const uint64_t t10 = kDay5 + 10 * kHour, t11 = kDay5 + 11 * kHour;
  // Times are listed as creation, last write, last access. In the second case a last write 100
  // nanoseconds past 10:00:02 drops to 10:00:02 rather than rising to 10:00:04, and the access day
  // is cut before the shift, giving 19:00 the day before.
  const struct Case {
    const char* what;
    uint32_t from, to;
    int32_t gmt;
    PcNodeTimes in, out;
  } cases[] = {
      // 10:00:01.5 universal: rounded to 10:00:02, then one hour on; access cut to
      // the day, then shifted to 01:00 local.
      {"ntfs to fat", "@tnt"_fc, "@tft"_fc, -60,
       {t10 - kHour + 3, t10 + kSecond + kSecond / 2, t10 + kSecond},
       {t10 + 3, t11 + 2 * kSecond, kDay5 + kHour}},
      {"ntfs to fat32, west", "@tnt"_fc, "@tf3"_fc, 300,
       {0, t10 + 2 * kSecond + 1, t10},
       {0, t10 + 2 * kSecond - 5 * kHour, kDay5 - 5 * kHour}},
      // Odd seconds and times of day stay; local 11:00:03 is 10:00:03 universal.
      {"fat to ntfs", "@tft"_fc, "@tnt"_fc, -60,
       {t11 + 7, t11 + 3 * kSecond, t11 + 3 * kSecond + 9},
       {t10 + 7, t10 + 3 * kSecond, t10 + 3 * kSecond + 9}},
      {"fat32 to ntfs, zero stays", "@tf3"_fc, "@tnt"_fc, 120, {0, 0, 0}, {0, 0, 0}},
      // Both FAT: the node space alone.
      {"fat to fat32", "@tft"_fc, "@tf3"_fc, -60,
       {t11 + 7, t11 + 3 * kSecond + 1, t11 + 5},
       {t11 + 7, t11 + 3 * kSecond + 1, t11 + 5}},
      {"fat32 to fat", "@tf3"_fc, "@tft"_fc, 60, {1, 3 * kSecond, 5}, {1, 3 * kSecond, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleData* src = Make(c.from, c.gmt);
    // The destination starts with offset 0, so the shift expected in the cases can only come from
    // the source's offset.
    ModuleData* dst = Make(c.to);
    const int32_t root = Root(src);
    const int32_t f = Add(src, root, u"f.txt", false, c.in);
    const int32_t d = Add(src, root, u"d", true, c.in);
    ASSERT_EQ(Convert(src, dst), 0);
    // Refs taken from the source are used on the destination, so the conversion must keep each
    // node's ref; the folder gets the same treatment as the file.
    EXPECT_EQ(Times(dst, f), c.out);
    EXPECT_EQ(Times(dst, d), c.out);
    EXPECT_EQ(Times(src, f), c.in);  // the source stays as it was
  }
}

TEST_F(PcTreeCvtTest, FatToFat32CopiesTheNodeSpace) {
  ModuleData* src = Make("@tft"_fc, -60);
  ModuleData* dst = Make("@tf3"_fc);
  const int32_t root = Root(src);
  // The name and the odd times would not survive a node-by-node conversion to FAT, so finding them
  // unchanged shows a plain copy.
  Add(src, root, u"a?b.txt", false, {1, 3, 5});
  Add(src, Add(src, root, u"d|x", true, {7, 9, 11}), u"\u20ACuro", false, {kDay5 + 1, kDay5 + kSecond, 0});
  ASSERT_EQ(Convert(src, dst), 0);
  EXPECT_EQ(Nodes(dst), Nodes(src));
  int32_t gmt = 0;
  dst->send("TGZI"_fc, &gmt, nullptr, nullptr);
  EXPECT_EQ(gmt, -60);  // the root record came along
}

TEST_F(PcTreeCvtTest, NamesBecomeLegalAndClashesAreNumbered) {
  // With the two characters put before it, the name is 255 characters long, which leaves no room
  // for "-1".
  const std::u16string longExt(253, u'x');
  // On FAT the number goes before a file's extension: a-b.txt is taken, so a*b.txt becomes
  // a-b-1.txt and a?b.txt a-b-2.txt. The NTFS column keeps all names distinct without numbers.
  const struct {
    std::u16string in, fat, ntfs;
    bool folder;
  } names[] = {
      {u"ok.txt", u"ok.txt", u"ok.txt", false},
      {u"a-b.txt", u"a-b.txt", u"a-b.txt", false},
      {u"a*b.txt", u"a-b-1.txt", u"a\uF021b.txt", false},  // converted first: name order
      {u"a?b.txt", u"a-b-2.txt", u"a\uF025b.txt", false},
      {u"\u20ACuro", u"-uro", u"\u20ACuro", false},
      // The file layer's stand-ins of ':' and a trailing dot are refused characters on FAT.
      {u"c\uF022d", u"c-d", u"c\uF022d", false},
      {u"end\uF029", u"end-", u"end\uF029", false},
      {u"d-x.y", u"d-x.y", u"d-x.y", true},
      {u"d|x.y", u"d-x.y-1", u"d\uF027x.y", true},  // a folder's number goes at the end
      // FAT tells names apart only up to case: the later ones are numbered.
      {u"CASE.TXT", u"CASE.TXT", u"CASE.TXT", false},
      {u"Case.txt", u"Case-1.txt", u"Case.txt", false},
      {u"case.txt", u"case-2.txt", u"case.txt", false},
      {u"-." + longExt, u"-." + longExt, u"-." + longExt, false},
      {u"?." + longExt, u"-." + longExt, u"\uF025." + longExt, false},  // no room for a number
  };
  const std::string line = "pctcConvertNode: can't add suffix to the name -." + std::string(253, 'x');
  // NTFS into FAT: FixBadName's hyphens; FAT32 into NTFS: its Mac form.
  for (const auto& [from, to] : {std::pair{"@tnt"_fc, "@tft"_fc}, std::pair{"@tf3"_fc, "@tnt"_fc}}) {
    SCOPED_TRACE(to);
    // Both passes share the list, so the line logged by the FAT pass must not be counted in the
    // NTFS one.
    Logged().clear();
    ModuleData* src = Make(from);
    ModuleData* dst = Make(to);
    const int32_t root = Root(src);
    std::vector<int32_t> refs;
    for (const auto& n : names) refs.push_back(Add(src, root, n.in, n.folder));
    ASSERT_EQ(Convert(src, dst), 0);
    TreeNodes& t = *TreeNodeSpace(dst);
    for (size_t i = 0; i < refs.size(); ++i)
      EXPECT_EQ(t.Name(refs[i]), to == "@tnt"_fc ? names[i].ntfs : names[i].fat) << i;
    EXPECT_EQ(t.Name(t.Root()), u"R");
    // A clash that can't be numbered is logged once and leaves two nodes with the same name, yet
    // the conversion still returns 0.
    EXPECT_EQ(std::count(Logged().begin(), Logged().end(), line), to == "@tft"_fc ? 1 : 0);
  }
}

TEST_F(PcTreeCvtTest, RefusesTreesThatAreNotPcTrees) {
  ModuleData* cvt = NewOf(gPcTreeCvtClass);
  ModuleData* fat = Make("@tft"_fc);
  ModuleData* other = NewOf(SpineLookup("@gtr"_fc));
  other->send("Setu"_fc);
  trees.push_back(other);
  // The foreign tree is the source here; the refusal is checked at 'TCon', not at set-up.
  cvt->send("Setu"_fc, other, fat);
  EXPECT_EQ(cvt->send("TCon"_fc), kErrBadArgument);
  // The fixture disposes of trees only, so the converter is released by hand.
  cvt->send("Dspo"_fc);
}
