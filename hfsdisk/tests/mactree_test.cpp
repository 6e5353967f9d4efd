// The Mac catalog trees: registration, node sizes, Mac dates, the top record's words,
// set back, sizes and their order, and the 'hft.' stamp on abstract records.
#include <cstring>
#include <utility>
#include <vector>

#include "hfsdisk/tests/mactree_fixture.h"

using namespace hfstree;

namespace {
// Builds real HFS tree objects through the shared fixture, drives them by four-character messages,
// and checks the answers and the raw bytes of the node and top records. Most expectations rest on
// two steps: setter messages hand a tree its words, and 'Tchg' then puts them in the top record,
// from which later reads and the portable forms take them. Files have positive references and
// folders negative ones, and the magnitude is the element number in the tree's space. Output
// variables are often preset to a wrong value, so that a call which writes nothing cannot pass.
class MacTreeTest : public KernelTest {
 protected:
  // Disposes its trees in its destructor, which runs after TearDown but before the KernelTest base
  // is destroyed. Tests therefore never send 'Dspo' themselves.
  MacTrees trees;
};
using Bytes = std::vector<uint8_t>;
// Copies element 1, the top record, into a vector of its own. The copy does not follow later
// changes, so a test takes it again after each 'Tchg'.
Bytes TopOf(ModuleData* t) {
  const ElementSpace es = Nodes(t).Space();
  const auto* p = static_cast<const uint8_t*>(es.LmGet(1));
  return Bytes(p, p + es.LmSize(1));
}
}  // namespace

TEST_F(MacTreeTest, LoadingMakesMacTreeThenHfsTree) {
  ClassData* mac = SpineLookup("@tms"_fc);
  ClassData* hfs = SpineLookup("@ths"_fc);
  ASSERT_NE(mac, nullptr);
  ASSERT_NE(hfs, nullptr);
  EXPECT_EQ(mac, gMacTreeClass);
  EXPECT_EQ(hfs, gHfsTreeClass);
  EXPECT_EQ(mac->superclass, SpineLookup("@tre"_fc));
  EXPECT_EQ(hfs->superclass, mac);
  ClassData* found = nullptr;
  hfs->send("Txfc"_fc, "@ths"_fc, &found);
  EXPECT_EQ(found, hfs);
  // Cleared because the hit from the first search would otherwise still be there if a search
  // without a match leaves the pointer alone.
  found = nullptr;
  hfs->send("Txfc"_fc, "@tft"_fc, &found);
  EXPECT_EQ(found, nullptr);
  // The Mac source stage is made under the generic one.
  ASSERT_NE(SpineLookup("@MEN"_fc), nullptr);
  EXPECT_EQ(SpineLookup("@MEN"_fc)->superclass, SpineLookup("@XEN"_fc));
  ModuleData* t = trees.New();
  EXPECT_EQ(uint32_t(t->send("Tgcs"_fc)), "@ths"_fc);
  EXPECT_EQ(uint32_t(t->send("Tghc"_fc)), "@ths"_fc);
}

TEST_F(MacTreeTest, WithoutTheTreeClassNothingIsMadeAndNothingFails) {
  DebugExpect debug;
  ClassData* before = gMacTreeClass;
  // Boot procedures waiting for a parent that never comes.
  MakeBoot("@zq1"_fc, MacTreeBootProc);
  MakeBoot("@zq2"_fc, HfsTreeBootProc);
  // Compared with the earlier pointer and not with null, since the real class is already
  // registered when the extra boot procedures are made.
  EXPECT_EQ(gMacTreeClass, before);
  EXPECT_EQ(debug.Count(), 0);
}

TEST_F(MacTreeTest, NodeSizes) {
  ModuleData* t = trees.New();
  // Sizes move in steps of 4 bytes with the name: one more character takes a file from 180 to 184,
  // and two more take a folder from 204 to 208. Kind 1 is a file and -1 a folder.
  const struct {
    const char16_t* name;
    int32_t kind;
    int size;
  } table[] = {
      {u"a", 1, 180}, {u"ab", -1, 204}, {u"", 0, 68}, {u"ab", 1, 184}, {u"abcd", -1, 208},
  };
  for (const auto& c : table) {
    TString name(c.name);
    EXPECT_EQ(t->send("TnSz"_fc, 0, &name, c.kind), c.size) << c.kind;
    EXPECT_EQ(t->send("TnSz"_fc, 1, &name, c.kind), 0);
  }
  // The records made are those sizes.
  const int32_t f = AddFile(t, RootOf(t), u"a");
  const int32_t d = AddFolder(t, RootOf(t), u"ab", 9);
  EXPECT_EQ(Nodes(t).Space().LmSize(f), 180);
  // AddFolder returns a negative reference, while the element space is indexed by positive
  // numbers, hence the sign change.
  EXPECT_EQ(Nodes(t).Space().LmSize(-d), 204);
  EXPECT_EQ(GetLE32(Nodes(t).Node(f) + treefmt::kLayout), 0u);
}

TEST_F(MacTreeTest, DatesOfNodesAreMacSeconds) {
  ModuleData* t = trees.New();
  // The backup date lies above 2147483647, so a signed reading anywhere on the way would spoil it.
  const int32_t f = AddFile(t, RootOf(t), u"x", {.created = 100, .modified = 0, .backup = 3000000000u});
  TDate created, modified, backup;
  // A real date beforehand, so that the default found afterwards shows that 'TnGD' cleared the
  // variable and did not just skip it.
  modified = TDate::FromFileTime(77);
  ASSERT_EQ(t->send("TnGD"_fc, f, &created, &modified, &backup), 0);
  EXPECT_EQ(created, TDate::FromMacDateTime(100));
  EXPECT_TRUE(modified.IsDefault());  // 0: no date
  EXPECT_EQ(backup.ToMacDateTime(), 3000000000u);
  EXPECT_EQ(t->send("TnGD"_fc, f, nullptr, nullptr, nullptr), 0);
}

TEST_F(MacTreeTest, TopRecordWords) {
  ModuleData* t = trees.New();
  Bytes top = TopOf(t);
  ASSERT_EQ(top.size(), 160u);
  EXPECT_EQ(GetLE32(top.data()), kTag);
  EXPECT_EQ(GetLE16(top.data() + 4), 256);
  EXPECT_EQ(GetLE16(top.data() + 6), 272);
  EXPECT_EQ(GetLE16(top.data() + kTopVersionWord), 272);
  // These three messages come before 'Tchg', which is what makes their values show in the stored
  // record. The -5 checks that a negative zone word survives storage in an unsigned field.
  t->send("TSLT"_fc, 0x11);
  t->send("TSZI"_fc, -5, 7);
  t->send("TSVc"_fc, 0xABCDEF01u);
  ASSERT_EQ(t->send("Tchg"_fc), 0);
  top = TopOf(t);
  EXPECT_EQ(GetLE32(top.data() + kTopLoginType), 0x11u);
  EXPECT_EQ(int32_t(GetLE32(top.data() + kTopZone1)), -5);
  EXPECT_EQ(GetLE32(top.data() + kTopZone2), 7u);
  EXPECT_EQ(GetLE32(top.data() + kTopVolCreated), 0xABCDEF01u);
  // 'Tchg' with creation date 0 keeps the stored one.
  t->send("TSVc"_fc, 0);
  ASSERT_EQ(t->send("Tchg"_fc), 0);
  EXPECT_EQ(GetLE32(TopOf(t).data() + kTopVolCreated), 0xABCDEF01u);
  // 'Tpft' answers them, allocating the record.
  HfsTreeTopInfo* info = nullptr;
  ASSERT_EQ(t->send("Tpft"_fc, &info), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->loginType, 0x11u);
  EXPECT_EQ(int32_t(info->zone1), -5);
  EXPECT_EQ(info->kind, "Disk"_fc);
  delete info;
  // Null again, or the 'Tpft' after 'Trst' would take the deleted record for the caller's own and
  // write into it.
  info = nullptr;
  // A caller's own record of the library's size takes the library's fields, nothing past them.
  TreeTopInfo plain;
  TreeTopInfo* plainAt = &plain;
  ASSERT_EQ(t->send("Tpft"_fc, &plainAt), 0);
  EXPECT_EQ(plainAt, &plain);
  EXPECT_EQ(plain.kind, "Disk"_fc);
  int32_t a = 0, b = 0, c = 9;
  t->send("TGZI"_fc, &a, &b, &c);
  EXPECT_EQ(a, -5);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(c, 0);
  // Read from memory: a writer of version 256 gives creation date 0.
  for (uint16_t version : {272, 256}) {
    ModuleData* u = trees.Blank();
    ASSERT_EQ(TreeCopyWhole(t, u), 0);
    TreeNodes& n = Nodes(u);
    auto* p = static_cast<uint8_t*>(n.Space().LmGet(1));
    // The version word has to be changed before 'Trdm', which is the step that reads the copied
    // top record into the tree's fields.
    PutLE16(p + kTopVersionWord, version);
    ASSERT_EQ(u->send("Trdm"_fc), 0);
    HfsTreeTopInfo* i2 = nullptr;
    ASSERT_EQ(u->send("Tpft"_fc, &i2), 0);
    EXPECT_EQ(i2->volCreated, version == 272 ? 0xABCDEF01u : 0u) << version;
    EXPECT_EQ(i2->loginType, 0x11u);
    delete i2;
  }
  // 'Trst' clears the words.
  ASSERT_EQ(t->send("Trst"_fc), 0);
  ASSERT_EQ(t->send("Tpft"_fc, &info), 0);
  EXPECT_EQ(info->loginType + info->zone1 + info->volCreated, 0u);
  delete info;
}

TEST_F(MacTreeTest, SetBackGivesEveryNodeTheTreeDate) {
  const TDate when = TDate::FromMacDateTime(3'100'000'000u);
  ModuleData* t = trees.New(TTreeDate::FromTDate(when).value);
  const int32_t d = AddFolder(t, RootOf(t), u"D", 9);
  const int32_t f = AddFile(t, d, u"f", {.backup = 5});
  const int32_t g = AddFile(t, RootOf(t), u"g", {.backup = 6});
  uint8_t* p = Nodes(t).Node(d);
  // The folder's platform part starts where its variable-length data ends, so the offset is
  // computed from the node. The nonzero value makes the later zero meaningful.
  PutLE64(p + TNSEndOfData(p) + treefmt::kDirHead, 1234);
  ASSERT_EQ(t->send("Tsba"_fc), 0);
  for (int32_t n : {RootOf(t), d, f, g}) {
    EXPECT_EQ(Nodes(t).Wide(n, treefmt::kDate), TTreeDate::FromTDate(when).value) << n;
    EXPECT_EQ(MacWord(Nodes(t), n, MacBackupAt(n)), 3'100'000'000u) << n;
  }
  // Fetched again, so the check does not depend on the record having stayed in place during
  // 'Tsba'.
  p = Nodes(t).Node(d);
  EXPECT_EQ(GetLE64(p + TNSEndOfData(p) + treefmt::kDirHead), 0u);
}

TEST_F(MacTreeTest, SizesRoundEachFork) {
  ModuleData* t = trees.New();
  const uint64_t forks[] = {0, 1, 1023, 1024, 1025};
  // Each fork is rounded up by itself before the two are added. With unit 512, two forks of 1025
  // bytes give 1536 + 1536 = 3072, where rounding their sum of 2050 would give 2560. For a single
  // file, unit 0 leaves the sizes exact.
  const struct {
    uint32_t unit;
    uint64_t rounded[5];
  } table[] = {
      {0, {0, 1, 1023, 1024, 1025}},
      {512, {0, 512, 1024, 1024, 1536}},
      {4096, {0, 4096, 4096, 4096, 4096}},
  };
  // One folder per fork size; each file has that size in both forks.
  std::vector<int32_t> files;
  for (size_t i = 0; i < 5; ++i) {
    const int32_t d = AddFolder(t, RootOf(t), u"d" + std::u16string(1, char16_t(u'0' + i)), 10 + i);
    files.push_back(AddFile(t, d, u"f", {.data = forks[i], .rsrc = forks[i]}));
  }
  for (const auto& c : table) {
    uint64_t all = 0;
    for (size_t i = 0; i < 5; ++i) {
      // The size comes back both as the result and through the pointer. The 7 proves the pointer
      // is written even for the file whose forks are empty.
      uint64_t out = 7;
      EXPECT_EQ(uint64_t(t->send("TFSz"_fc, files[i], c.unit, &out)), 2 * c.rounded[i]);
      EXPECT_EQ(out, 2 * c.rounded[i]) << c.unit << " " << forks[i];
      all += 2 * c.rounded[i];
    }
    uint64_t sum = 7;
    ASSERT_EQ(t->send("TSiz"_fc, 0, 0, 0, c.unit, &sum), 0);
    // Unit 0 means 1024 for the whole.
    EXPECT_EQ(sum, c.unit == 0 ? uint64_t(2 * (0 + 1024 + 1024 + 1024 + 2048)) : all) << c.unit;
  }
  // Only the files whose flags match.
  Nodes(t).SetFlags(files[4], 0x40, 0);
  uint64_t sum = 0;
  ASSERT_EQ(t->send("TSiz"_fc, 0, 0x40, 0x40, 512, &sum), 0);
  EXPECT_EQ(sum, 2 * 1536u);
  // Without a root: 0.
  ModuleData* empty = trees.New(0, nullptr);
  sum = 7;
  ASSERT_EQ(empty->send("TSiz"_fc, 0, 0, 0, 0, &sum), 0);
  EXPECT_EQ(sum, 0u);
}

TEST_F(MacTreeTest, SizeOrderTakesExactSizesWhenRoundedOnesTie) {
  ModuleData* t = trees.New();
  // Exact totals are a 110, b 120, c 600 and d 110. Since c has no resource fork, rounding to 1024
  // per fork would make it 1024 against 2048 for b and put it below, so the expected 1 rules that
  // unit out too.
  const int32_t a = AddFile(t, RootOf(t), u"a", {.data = 100, .rsrc = 10});
  const int32_t b = AddFile(t, RootOf(t), u"b", {.data = 100, .rsrc = 20});
  const int32_t c = AddFile(t, RootOf(t), u"c", {.data = 600});
  const int32_t d = AddFile(t, RootOf(t), u"d", {.data = 100, .rsrc = 10});
  EXPECT_EQ(t->send("Tscp"_fc, a, b), -1);
  EXPECT_EQ(t->send("Tscp"_fc, b, a), 1);
  EXPECT_EQ(t->send("Tscp"_fc, c, b), 1);
  EXPECT_LT(t->send("Tscp"_fc, a, d), 0);  // equal sizes: by name
  // The browser's size orders are the same: a folder's files ('TBGS') and a node
  // list ('TBSN'), rising and falling.
  const auto refs = [](const RNList& list) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list.Enum(i));
    return out;
  };
  // Falling is the full reverse of rising, the name tie included: d comes before a there.
  const std::vector<int32_t> rising{a, d, b, c}, falling{c, b, d, a};
  for (const auto& [order, want] : {std::pair{1, rising}, std::pair{2, falling}}) {
    RNList files;
    ASSERT_EQ(t->send("TBGS"_fc, RootOf(t), "tblf"_fc, &files, "tbsz"_fc, order), 0);
    EXPECT_EQ(refs(files), want) << order;
    RNList nodes;
    // Added in an order that is neither of the wanted ones, so a sort that does nothing fails both
    // ways.
    for (int32_t r : {d, c, b, a}) ASSERT_EQ(nodes.Add(r), 0);
    ASSERT_EQ(t->send("TBSN"_fc, "tbsz"_fc, &nodes, order), 0);
    EXPECT_EQ(refs(nodes), want) << order;
  }
  // Dates order unsigned, then by name.
  SetFile(t, a, {.data = 100, .rsrc = 10, .modified = 0x80000000u});
  SetFile(t, b, {.data = 100, .rsrc = 20, .modified = 5});
  EXPECT_EQ(t->send("Tdcp"_fc, a, b), 1);
  // Both backup dates are 0 here, so the result must be that of the name comparison.
  EXPECT_EQ(t->send("Tbcp"_fc, a, b), TreeEqualName(u"a", 1, u"b", 1, 1));
}

TEST_F(MacTreeTest, FetchAndStoreCarryTheMacFields) {
  ModuleData* t = trees.New();
  const int32_t f = AddFile(t, RootOf(t), u"App",
                            {.data = 3000, .rsrc = 100, .created = 11, .modified = 12, .backup = 13,
                             .type = "APPL"_fc, .creator = "ttxt"_fc, .finder = 0x4000});
  auto* info = FromWord<TreeNodeInfo*>(t->send("TnAl"_fc));
  ASSERT_EQ(t->send("Tfet"_fc, f, info), 0);
  const HfsFileInfo* fi = HfsFileOf(info);
  ASSERT_NE(fi, nullptr);
  // The size is both forks together, 3000 + 100. The allocated size rounds each fork up to 1024:
  // 3000 becomes 3072 and 100 becomes 1024.
  EXPECT_EQ(fi->size, 3100u);
  EXPECT_EQ(fi->allocated, 3072u + 1024u);
  EXPECT_EQ(fi->rsrcSize, 100u);
  EXPECT_EQ(fi->kind, 1u);
  EXPECT_EQ(fi->type, "APPL"_fc);
  EXPECT_EQ(fi->creator, "ttxt"_fc);
  EXPECT_EQ(fi->finderFlags, 0x4000);
  EXPECT_EQ(fi->created + fi->modified + fi->backup, 36u);
  // 'Tstf' writes the info's three dates into the node.
  HfsFileOf(info)->created = 21;
  HfsFileOf(info)->modified = 22;
  HfsFileOf(info)->backup = 23;
  // No reference is passed: the info filled by 'Tfet' names the node to write, and the answer is
  // that node's reference.
  EXPECT_EQ(t->send("Tstf"_fc, info), f);
  EXPECT_EQ(MacWord(Nodes(t), f, kFileCreated), 21u);
  EXPECT_EQ(MacWord(Nodes(t), f, kFileModified), 22u);
  EXPECT_EQ(MacWord(Nodes(t), f, kFileBackup), 23u);
  delete info;
}

TEST_F(MacTreeTest, AbstractRecordsCarryTheStampAndOthersAreRefused) {
  ModuleData* t = trees.New();
  const int32_t f = AddFile(t, RootOf(t), u"doc", {.data = 5, .rsrc = 6, .created = 7, .type = "TEXT"_fc});
  TMemory form;
  uint32_t len = 0;
  ASSERT_EQ(t->send("Tgaf"_fc, f, &form, &len), 0);
  // Points into the memory of form, which must stay alive and unchanged while p is used below.
  const auto* p = static_cast<const uint8_t*>(form.MemPtr());
  EXPECT_EQ(GetLE32(p), kTag);
  EXPECT_EQ(GetLE16(p + 4), 256);
  EXPECT_EQ(GetLE16(p + 6), 272);
  // Into another tree: the platform part comes with it.
  ModuleData* u = trees.New();
  int32_t made = 0;
  ASSERT_EQ(u->send("Taaf"_fc, RootOf(u), p, len, 0, 0, 0, 0, &made), 0);
  ASSERT_GT(made, 0);
  EXPECT_EQ(MacRsrcSize(Nodes(u), made), 6u);
  EXPECT_EQ(Nodes(u).FileSize(made), 5u);  // the data fork alone
  EXPECT_EQ(MacWord(Nodes(u), made, kType), "TEXT"_fc);
  // Another stamp: refused, nothing added.
  Bytes other(p, p + len);
  other[0] = 'x';
  const uint32_t before = uint32_t(u->send("TCnt"_fc, 0, 0, 0, 1));
  // Back to 0, since the successful add left a positive reference here that would hide whether the
  // refused one writes anything.
  made = 0;
  EXPECT_NE(u->send("Taaf"_fc, RootOf(u), other.data(), len, 0, 0, 0, 0, &made), 0);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(uint32_t(u->send("TCnt"_fc, 0, 0, 0, 1)), before);
  TreeNodeInfo info;
  EXPECT_NE(u->send("Ta2i"_fc, other.data(), len, &info), 0);
  // The top form carries the stamp and the extension words; another stamp is refused.
  t->send("TSVc"_fc, 12345);
  t->send("TSLT"_fc, 9);
  ASSERT_EQ(t->send("Tchg"_fc), 0);
  TMemory top;
  ASSERT_EQ(t->send("Tgat"_fc, &top, &len), 0);
  EXPECT_EQ(GetLE32(static_cast<const uint8_t*>(top.MemPtr())), kTag);
  ASSERT_EQ(u->send("Tsat"_fc, &top, 0), 0);
  HfsTreeTopInfo* info2 = nullptr;
  ASSERT_EQ(u->send("Tpft"_fc, &info2), 0);
  EXPECT_EQ(info2->volCreated, 12345u);
  EXPECT_EQ(info2->loginType, 9u);
  delete info2;
  // Spoils the form in place, which is possible only now that the good form has been taken in by
  // the other tree.
  static_cast<uint8_t*>(top.MemPtr())[0] = 'x';
  EXPECT_NE(u->send("Tsat"_fc, &top, 0), 0);
  // A folder form as well.
  TMemory dform;
  ASSERT_EQ(t->send("Tgad"_fc, RootOf(t), &dform, &len), 0);
  EXPECT_EQ(GetLE32(static_cast<const uint8_t*>(dform.MemPtr())), kTag);
}
