// Messages between two trees: marking by counterparts, copying nodes across.
#include "object_fixture.h"

using namespace treefmt;

namespace {
using Outcome = std::vector<std::pair<std::u16string, uint32_t>>;

class TreePairs : public ::testing::Test {
 protected:
  void SetUp() override { EnsureKernel(); }
};

// The sample: R  a b  D\{c d E\{e}}  F\{f}  G\ (empty).
const std::vector<std::u16string> kSample = {u"a",     u"b",      u"D\\", u"D\\c",   u"D\\d",
                                             u"D\\E\\", u"D\\E\\e", u"F\\", u"F\\f", u"G\\"};
}  // namespace

// Counterparts: the same name exactly (case matters), the same kind, under
// counterpart folders; a node without one hides what it holds.
TEST_F(TreePairs, MarkOtherByCounterparts) {
  TreeObject x({u"a", u"B", u"D\\", u"D\\c", u"D\\E\\", u"D\\E\\e", u"f\\"});
  TreeObject o(kSample);
  x.t().SetFileSize(x[u"a"], 5);
  o.t().SetFileSize(o[u"a"], 5);
  o.t().SetFileSize(o[u"D\\c"], 7);  // differs in size from x's c
  x.t().SetFlags(x[u"D\\E\\e"], 0x40, 0);
  TDict dict;
  // Kind 6: existence only.
  EXPECT_EQ(x.obj->send("T1cr"_fc, o.obj, 0, 0x400, 6, &dict), 0);
  EXPECT_EQ(o.Remaining(), (Outcome{{u"", 0x400}, {u"a", 0x400}, {u"b", 0}, {u"D\\", 0x400}, {u"D\\c", 0x400},
                                    {u"D\\d", 0}, {u"D\\E\\", 0x400}, {u"D\\E\\e", 0x400}, {u"F\\", 0},
                                    {u"F\\f", 0}, {u"G\\", 0}}));
  EXPECT_EQ(dict.Lookup(x[u"D\\c"]), o[u"D\\c"]);
  EXPECT_EQ(dict.Lookup(x[u"D\\E\\"]), o[u"D\\E\\"]);
  EXPECT_EQ(dict.Count(), 6);
  // Kind 1: equal sizes too; need: only counterparts carrying 0x40 count.
  EXPECT_EQ(x.obj->send("T1cr"_fc, o.obj, 0, 0x40, 1, nullptr), 0);
  EXPECT_EQ(o.Flags(u"a"), 0x440u);
  EXPECT_EQ(o.Flags(u"D\\c"), 0x400u);
  EXPECT_EQ(x.obj->send("T1cr"_fc, o.obj, 0x40, 0x1, 1, nullptr), 0);
  EXPECT_EQ(o.Flags(u"D\\E\\e"), 0x441u);
  EXPECT_EQ(o.Flags(u"a"), 0x440u);
  EXPECT_EQ(x.obj->send("T1cr"_fc, nullptr, 0, 1, 6, nullptr), kTreeBadRef);
}

// 'TCft' copies the given bits both ways (set and clear); 'Tcpr' only sets, from
// files carrying the mask.
TEST_F(TreePairs, CopyMarksAndMarkCounterparts) {
  TreeObject x(kSample);
  TreeObject o({u"a", u"b", u"D\\", u"D\\c", u"D\\d", u"Z"});
  o.t().SetFlags(o[u"b"], 0x3, 0);
  x.t().SetFlags(x[u"a"], 0x2 | 0x8, 0);
  x.t().SetFlags(x[u"D\\"], 0x2, 0);
  x.t().SetFlags(x[u"D\\d"], 0x1, 0);
  ASSERT_EQ(x.obj->send("TCft"_fc, o.obj, 0x3), 0);
  EXPECT_EQ(o.Remaining(),
            (Outcome{{u"", 0}, {u"a", 2}, {u"b", 0}, {u"Z", 0}, {u"D\\", 2}, {u"D\\c", 0}, {u"D\\d", 1}}));
  ASSERT_EQ(x.obj->send("Tall"_fc, 0, 0xFF), 0);
  x.t().SetFlags(x[u"D\\c"], 0x6, 0);
  x.t().SetFlags(x[u"D\\d"], 0x4, 0);
  x.t().SetFlags(x[u"D\\"], 0x6, 0);  // folders take no part
  ASSERT_EQ(x.obj->send("Tcpr"_fc, o.obj, 0x6, 0x10), 0);
  EXPECT_EQ(o.Remaining(),
            (Outcome{{u"", 0}, {u"a", 2}, {u"b", 0}, {u"Z", 0}, {u"D\\", 2}, {u"D\\c", 0x10}, {u"D\\d", 1}}));
}

// Versions: a file kept at a storage position has only the version at that position
// (or one without a position) as its counterpart.
TEST_F(TreePairs, VersionsPairByPosition) {
  TreeObject x({u"v", u"v"});
  TreeObject o({u"v"});
  TreeNodes& t = x.t();
  const int32_t v1 = t.FileAt(x[u""], 0), v2 = t.FileAt(x[u""], 1);
  t.SetWide(v1, kPosition, 100);
  t.SetWide(v2, kPosition, 200);
  o.t().SetWide(o[u"v"], kPosition, 200);
  t.SetFlags(v1, 1, 0);
  ASSERT_EQ(x.obj->send("TCft"_fc, o.obj, 1), 0);
  EXPECT_EQ(o.Flags(u"v"), 0u);
  t.SetFlags(v2, 1, 0);
  ASSERT_EQ(x.obj->send("TCft"_fc, o.obj, 1), 0);
  EXPECT_EQ(o.Flags(u"v"), 1u);
}

// 'Tdxa' and 'Tfxa' build a session tree from a source tree keeping identities; a
// second record of the same file updates it; a duplicate's length 0 takes the place
// recorded for the same data.
TEST_F(TreePairs, RecordIntoSessionKeepingIdentities) {
  TreeObject src(kSample);
  TreeObject ses({});
  TreeNodes& s = src.t();
  ASSERT_EQ(ses.t().Remove(ses.t().Root()), 0);
  s.SetFlags(src[u"D\\c"], 0x4 | 0x2 | 0x8, 0);
  s.SetFileSize(src[u"D\\c"], 1234);
  s.SetFileCheck(src[u"D\\c"], 0x55AA);
  s.SetWide(src[u"D\\c"], kMatchId, 77);
  const int32_t root = int32_t(ses.obj->send("Tdxa"_fc, src.obj, src[u""], 0));
  ASSERT_LT(root, 0);
  EXPECT_EQ(ses.t().Root(), root);
  const int32_t d = int32_t(ses.obj->send("Tdxa"_fc, src.obj, src[u"D\\"], root));
  ASSERT_LT(d, 0);
  EXPECT_EQ(ses.obj->send("Tdxa"_fc, src.obj, src[u"D\\"], root), d);  // already there
  EXPECT_EQ(ses.t().Identity(d), s.Identity(src[u"D\\"]));
  ASSERT_EQ(ses.obj->send("Tfxa"_fc, src.obj, src[u"D\\c"], d, 0x1000, 0, 300, 0), 0);
  const int32_t c = int32_t(ses.obj->send("Tdrf"_fc, uint32_t(s.Identity(src[u"D\\c"])), 0));
  ASSERT_GT(c, 0);
  EXPECT_EQ(ses.t().Name(c), u"c");
  EXPECT_EQ(ses.t().Parent(c), d);
  EXPECT_EQ(ses.t().Flags(c), 0x4u);  // work marks stay behind
  EXPECT_EQ(ses.t().FileSize(c), 1234u);
  EXPECT_EQ(ses.t().FileCheck(c), 0x55AAu);
  EXPECT_EQ(ses.t().Wide(c, kMatchId), 77u);
  EXPECT_EQ(ses.t().Wide(c, kPosition), 0x1000u);
  EXPECT_EQ(ses.t().Wide(c, kLength), 300u);
  ASSERT_EQ(ses.obj->send("Tfxa"_fc, src.obj, src[u"D\\c"], d, 0x2000, 0, 310, 0), 0);
  EXPECT_EQ(ses.t().ChildCount(d), 1u);
  EXPECT_EQ(ses.t().Wide(c, kPosition), 0x2000u);
  // d shares c's data: recorded with length 0, it takes c's place.
  s.SetWide(src[u"D\\c"], kPosition, 9);
  s.SetWide(src[u"D\\d"], kPosition, 9);
  s.SetFlags(src[u"D\\c"], 0x400, 0);
  s.SetFlags(src[u"D\\d"], 0x400, 0);
  ASSERT_EQ(ses.obj->send("Tfxa"_fc, src.obj, src[u"D\\d"], d, 0, 0, 0, 0), 0);
  const int32_t dd = int32_t(ses.obj->send("Tdrf"_fc, uint32_t(s.Identity(src[u"D\\d"])), 0));
  ASSERT_GT(dd, 0);
  EXPECT_EQ(ses.t().Wide(dd, kPosition), 0x2000u);
  EXPECT_EQ(ses.t().Wide(dd, kLength), 310u);
  EXPECT_EQ(ses.obj->send("Tfxa"_fc, src.obj, src[u"D\\"], d, 0, 0, 0, 0), kTreeBadRef);
  EXPECT_EQ(ses.obj->send("Tdxa"_fc, src.obj, src[u"a"], 0), 0);
}

// 'Tapn' copies marked nodes with their folder chains, fresh identities from the
// destination; a same-named file is updated, or kept as another version.
TEST_F(TreePairs, AppendMarkedNodes) {
  TreeObject src(kSample);
  TreeObject dst({u"D\\", u"D\\c", u"Y"});
  TreeNodes& s = src.t();
  for (const char16_t* p : {u"b", u"D\\c", u"D\\E\\e", u"G\\"}) s.SetFlags(src[p], 1, 0);
  s.SetWide(src[u"D\\c"], kPosition, 500);
  s.SetFlags(src[u"D\\c"], 0x20, 0);
  const uint64_t before = dst.t().TopWord(kTopNextId);
  ASSERT_EQ(src.obj->send("Tapn"_fc, dst.obj, 1, 0, 0), 0);
  EXPECT_EQ(dst.Remaining(), (Outcome{{u"", 0}, {u"b", 0}, {u"Y", 0}, {u"D\\", 0}, {u"D\\c", 0x20},
                                      {u"D\\E\\", 0}, {u"D\\E\\e", 0}, {u"G\\", 0}}));
  const int32_t c = dst[u"D\\c"];
  EXPECT_EQ(dst.t().Wide(c, kPosition), 500u);
  const int32_t e = TreeFindPath(dst.t(), 0, u"D\\E\\e", 0);
  ASSERT_GT(e, 0);
  EXPECT_GT(dst.t().Identity(e), before);
  EXPECT_NE(dst.t().Identity(e), s.Identity(src[u"D\\E\\e"]));
  // As versions: another position adds a file, the same position updates it.
  s.SetWide(src[u"D\\c"], kPosition, 600);
  ASSERT_EQ(src.obj->send("Tapn"_fc, dst.obj, 1, 1, 0), 0);
  ASSERT_EQ(src.obj->send("Tapn"_fc, dst.obj, 1, 1, 0), 0);
  const int32_t dD = dst[u"D\\"];
  ASSERT_EQ(dst.t().FileCount(dD), 2u);
  EXPECT_EQ(dst.t().Wide(dst.t().FileAt(dD, 0), kPosition), 500u);
  EXPECT_EQ(dst.t().Wide(dst.t().FileAt(dD, 1), kPosition), 600u);
  // Under another folder; into an empty tree, the root is made first.
  ASSERT_EQ(src.obj->send("Tapn"_fc, dst.obj, 1, 0, dst[u"D\\"]), 0);
  EXPECT_NE(TreeFindPath(dst.t(), 0, u"D\\D\\E\\e", 0), 0);
  TreeObject empty({});
  ASSERT_EQ(empty.t().Remove(empty.t().Root()), 0);
  ASSERT_EQ(src.obj->send("Tapn"_fc, empty.obj, 1, 0, 0), 0);
  EXPECT_EQ(empty.t().Name(empty.t().Root()), u"R");
  EXPECT_NE(TreeFindPath(empty.t(), 0, u"D\\E\\e", 0), 0);
  EXPECT_EQ(src.obj->send("Tapn"_fc, dst.obj, 1, 0, dst[u"Y"]), kTreeBadRef);
}

namespace {
std::vector<std::pair<int32_t, int32_t>>& Told() {
  static std::vector<std::pair<int32_t, int32_t>> log;
  return log;
}
intptr_t HearUpdate(ModuleData*, int32_t mine, ModuleData*, int32_t theirs) {
  Told().emplace_back(mine, theirs);
  return 0;
}
}  // namespace

// 'Tupd' tells the other tree, file by file under the given folder, which of its
// files this tree holds.
TEST_F(TreePairs, UpdateTellsTheOtherTree) {
  ClassData* cls = Subclass(SpineLookup("@gtr"_fc));
  ModDefine(cls, "TnUB"_fc, Hnd<HearUpdate>);
  TreeObject req({u"a", u"D\\", u"D\\c", u"D\\x"}, cls);
  TreeObject ses(kSample);
  Told().clear();
  ASSERT_EQ(ses.obj->send("Tupd"_fc, req.obj, 0), 0);
  EXPECT_EQ(Told(), (std::vector<std::pair<int32_t, int32_t>>{{req[u"a"], ses[u"a"]}, {req[u"D\\c"], ses[u"D\\c"]}}));
  Told().clear();
  ASSERT_EQ(ses.obj->send("Tupd"_fc, req.obj, req[u"D\\"]), 0);
  EXPECT_TRUE(Told().empty());  // D stands for the session's root, which holds no c
}

// The move: the session tree is marked from the source tree, which holds only the
// files that failed to verify; files backed up and verified end with 1 and 2 (to be
// deleted), failures with neither, folders with 2 but never 1.
TEST_F(TreePairs, MoveMarksOnlyVerifiedFiles) {
  TreeObject ses(kSample);
  TreeObject source({u"b", u"D\\", u"D\\E\\", u"D\\E\\e"});
  ModuleData* t = ses.obj;
  ASSERT_EQ(t->send("Tall"_fc, 2, 1), 0);
  ASSERT_EQ(source.obj->send("T1cr"_fc, t, 0, 1, 6, 0), 0);
  ASSERT_EQ(t->send("TFCy"_fc, 1, 1, 0, 2), 0);
  ASSERT_EQ(t->send("Tsep"_fc, 2, 1, 1, 1), 0);
  ASSERT_EQ(t->send("Tall"_fc, 0, 1), 0);
  ASSERT_EQ(t->send("TFCy"_fc, 2, 2, 1, 0), 0);
  EXPECT_EQ(t->send("TCnt"_fc, 0, 3, 3, kTreeBoth), 4);
  EXPECT_EQ(ses.Remaining(), (Outcome{{u"", 2}, {u"a", 3}, {u"b", 0}, {u"D\\", 2}, {u"D\\c", 3}, {u"D\\d", 3},
                                      {u"D\\E\\", 2}, {u"D\\E\\e", 0}, {u"F\\", 2}, {u"F\\f", 3}, {u"G\\", 2}}));
}
