// The catalog containers: segments, snapshot states, sessions (visible and hidden) and
// members, their lists, what they show, and their display names.
#include <map>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "vaults/arccon.h"
#include "vaults/arcrec.h"

namespace {

// A stand-in storage set answering 'RVIn' from a table of members.
std::map<int, ArcVol>& Members() {
  static std::map<int, ArcVol> m;
  return m;
}
// An index that is not in the table gives the error and leaves the output untouched.
intptr_t volInfo(ModuleData*, int32_t index, ArcVol* out) {
  auto it = Members().find(index);
  if (it == Members().end()) return kErrArcNoMember;
  *out = it->second;
  return 0;
}
// The class is made on first use and shared by the tests that follow; only the object made from it
// is new for each test.
ClassData* ArcClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    ModDefine(cls, "RVIn"_fc, Hnd<volInfo>);
  }
  return cls;
}

// Knows just the two formats the tests read. For other texts it returns false, and the name then
// shows a bracketed group and key, as in [17720:Msng]. The bars and brackets make empty fields
// visible.
bool Texts(int group, uint32_t key, std::u16string* out) {
  if (group == 17725 && key == "RVD1"_fc) *out = u"%~d|%s|%s|%~u";
  else if (group == 17727 && key == "RSD0"_fc) *out = u"[%s][%s] %~u";
  else return false;
  return true;
}

class ArcConTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* arc = nullptr;
  ModuleData *seg = nullptr, *state = nullptr, *sess = nullptr, *mem = nullptr;
  std::map<uint32_t, int32_t> globals;

  void SetUp() override {
    StoreTest::SetUp();
    Members().clear();
    arc = NewOf(ArcClass());
    Create();
    Start();
  }
  void TearDown() override {
    StoreTest::TearDown();
    // Disposed last, because the containers were given this pointer when they were made.
    arc->send("Dspo"_fc);
  }
  void Start() {
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    for (uint32_t g : {"segC"_fc, "sttC"_fc, "sesC"_fc, "memC"_fc}) {
      int32_t p = int32_t(pro->send("PoGG"_fc, g));
      // A refnum of 0 means that the store has no such container yet. After a reopen the stored
      // ones are found and used again, so Start can run on both a new and a loaded store.
      if (!p) {
        p = NewDL("Glob"_fc);
        store->send("TSSS"_fc, p);
        pro->send("PmSh"_fc, 0, p);
        pro->send("PoSG"_fc, g, p);
      }
      globals[g] = p;
    }
    seg = FromWord<ModuleData*>(gArcSegConClass->send("SdNw"_fc, store, arc));
    state = FromWord<ModuleData*>(gArcStateConClass->send("SdNw"_fc, store, arc));
    sess = FromWord<ModuleData*>(gArcSessConClass->send("SdNw"_fc, store, arc));
    // The member container is also given the segment container, which must therefore exist first.
    mem = FromWord<ModuleData*>(gArcMembersConClass->send("SdNw"_fc, store, arc, seg));
    ASSERT_TRUE(seg && state && sess && mem);
  }
  std::vector<int32_t> Shown(uint32_t g) {
    RNList l;
    pro->send("PoEL"_fc, globals[g], &l, 0, 0, 0);
    std::vector<int32_t> out;
    for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
    // Sorted so that the order in which the provider lists its objects does not matter.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads from index 0 until the first result that is 0 or negative, which is how the end of a
  // list shows. A negative flag means that the selector takes no flag.
  std::vector<int32_t> List(ModuleData* c, uint32_t sel, int flag = -1) {
    std::vector<int32_t> v;
    for (int i = 0;; ++i) {
      intptr_t r = flag < 0 ? c->send(sel, i) : c->send(sel, i, flag);
      if (r <= 0) break;
      v.push_back(int32_t(r));
    }
    return v;
  }
};

TEST_F(ArcConTest, SegmentsRoundTripWithTheirDates) {
  ArcSeg s;
  s.memberIndex = 2;
  // More than 32 bits, so a length cut to its low word would come back as 0.
  s.length = 5ull << 32;
  s.sessionDate = TDate::FromFileTime(1234567);
  s.memberDate = TDate::FromFileTime(7654321);
  ASSERT_EQ(seg->send("rgad"_fc, &s), 0);
  s.memberIndex = 3;
  ASSERT_EQ(seg->send("rgad"_fc, &s), 0);
  EXPECT_EQ(seg->send("rgcn"_fc), 2);
  ArcSeg back;
  seg->send("rggt"_fc, 0, &back);
  EXPECT_EQ(back.memberIndex, 2);
  EXPECT_EQ(back.length, 5ull << 32);
  EXPECT_EQ(back.sessionDate, s.sessionDate);
  EXPECT_EQ(back.memberDate, s.memberDate);
  ArcSeg untouched;
  untouched.memberIndex = 77;
  seg->send("rggt"_fc, 5, &untouched);
  EXPECT_EQ(untouched.memberIndex, 77);
  // Setting a segment that does not exist gives 0 and changes nothing, while setting an existing
  // one gives a positive result.
  EXPECT_EQ(seg->send("rgst"_fc, 5, &s), 0);
  EXPECT_GT(seg->send("rgst"_fc, 0, &s), 0);
  seg->send("rggt"_fc, 0, &back);
  EXPECT_EQ(back.memberIndex, 3);
  auto all = List(seg, "rgen"_fc);
  EXPECT_EQ(Shown("segC"_fc), all);
  ASSERT_EQ(seg->send("rgdl"_fc, 0), 0);
  // The later segment moves down to index 0 but keeps its refnum, and the provider stops showing
  // the deleted one.
  EXPECT_EQ(List(seg, "rgen"_fc), std::vector<int32_t>{all[1]});
  EXPECT_EQ(Shown("segC"_fc), std::vector<int32_t>{all[1]});
}

TEST_F(ArcConTest, SnapshotStatesKeepTheirRefnumNamesAndTreeSig) {
  ArcState s;
  s.volumeKind = "Disk"_fc;
  s.volumeName = TString(u"C");
  s.ownerName = TString(u"host");
  s.volumeUIName = TString(u"System (C:)");
  s.snapshotDate = TDate::FromFileTime(99);
  ASSERT_EQ(state->send("rtad"_fc, &s, "TPCt"_fc), 0);
  // Adding fills in the refnum of the caller's record, which the checks below use to reach the
  // stored block.
  EXPECT_GT(s.refnum, 0u);
  EXPECT_EQ(state->send("rten"_fc, 0), intptr_t(s.refnum));
  ArcState back;
  uint32_t sig = 0;
  ASSERT_EQ(state->send("rtgt"_fc, 0, &back, &sig), 0);
  EXPECT_EQ(back.refnum, s.refnum);
  EXPECT_EQ(back.volumeUIName, s.volumeUIName);
  EXPECT_EQ(back.snapshotDate, s.snapshotDate);
  EXPECT_EQ(sig, "TPCt"_fc);
  EXPECT_LT(state->send("rtgt"_fc, 1, &back, nullptr), 0);
  // A damaged block is refused with the header check's code, nothing filled.
  auto* p = FromWord<uint8_t*>(store->send("TSDP"_fc, int32_t(s.refnum)));
  // The pointer leads into the store's own memory, so this spoils the header in place without any
  // write call.
  p[4] = 9;
  back.volumeKind = 1;
  EXPECT_LT(state->send("rtgr"_fc, int32_t(s.refnum), &back, nullptr), 0);
  EXPECT_EQ(back.volumeKind, 1u);
  EXPECT_EQ(state->send("rtdl"_fc, 1), kErrArcNoState);
  // The block is still damaged here: deleting by index works without reading it successfully.
  EXPECT_EQ(state->send("rtdl"_fc, 0), 0);
  EXPECT_EQ(state->send("rtcn"_fc), 0);
}

TEST_F(ArcConTest, StateInformationSessionsAreHiddenFromVisibleIndexes) {
  TDate d1 = TDate::FromFileTime(10), d2 = TDate::FromFileTime(20), si = TDate::FromFileTime(5);
  // A session added with a state-information date is hidden; the null passed for the third session
  // makes it visible.
  ASSERT_EQ(sess->send("rsad"_fc, &d1, "TPCt"_fc, &si), 0);  // hidden
  ASSERT_EQ(sess->send("rsad"_fc, &d1, "TPCt"_fc, &si), 0);  // hidden
  ASSERT_EQ(sess->send("rsad"_fc, &d2, "TPCt"_fc, nullptr), 0);
  // The last argument selects the numbering: 1 counts all three sessions, 0 only the visible one.
  EXPECT_EQ(sess->send("rscn"_fc, 1), 3);
  EXPECT_EQ(sess->send("rscn"_fc, 0), 1);
  auto raw = List(sess, "rsen"_fc, 1);
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(List(sess, "rsen"_fc, 0), std::vector<int32_t>{raw[2]});
  EXPECT_EQ(Shown("sesC"_fc), std::vector<int32_t>{raw[2]});
  EXPECT_EQ(sess->send("rsfi"_fc, raw[2]), 0);  // its raw index less 2
  EXPECT_EQ(sess->send("rsfi"_fc, 999), kErrArcNoSession);
  // With one visible session, index 1 is already past the end, although three sessions are stored.
  EXPECT_EQ(sess->send("rsen"_fc, 1, 0), kErrArcNoSession);
  EXPECT_EQ(sess->send("rsdl"_fc, 1, 0), kErrArcNoSession);
  TDate got;
  uint32_t sig = 0;
  ASSERT_EQ(sess->send("rsgt"_fc, 0, &got, &sig, 0), 0);
  EXPECT_EQ(got, d2);
  EXPECT_EQ(sig, "TPCt"_fc);
  EXPECT_EQ(sess->send("rsgt"_fc, 1, &got, nullptr, 0), kErrArcNoSession);
  // This lookup goes by the raw index, so 0 finds a hidden session and 2 the visible one, which
  // has no such date.
  ASSERT_EQ(sess->send("rsgd"_fc, 0, &got), 0);
  EXPECT_EQ(got, si);
  EXPECT_NE(sess->send("rsgd"_fc, 2, &got), 0);
  EXPECT_EQ(sess->send("RSIe"_fc, raw[2]), 1);  // no information block
  ASSERT_EQ(sess->send("rsdl"_fc, 0, 1), 0);
  EXPECT_EQ(sess->send("rscn"_fc, 1), 2);

  RMSetTextSource(Texts);
  TString name;
  sess->send("PGNm"_fc, raw[2], &name, 0);
  EXPECT_EQ(name.ToUtf8(), "[][] 0");
  // The text source outlives the test, so it is taken away again.
  RMSetTextSource(nullptr);
}

TEST_F(ArcConTest, MemberCountsNamesAndDisplayNames) {
  TString n(u"5-Set"), b(u"Label");
  ASSERT_EQ(mem->send("rmsc"_fc, 3, nullptr, nullptr), 0);
  auto first = List(mem, "rmen"_fc);
  // Growing from 3 to 5 adds two members, but the names go only to the last one, index 4; index 3
  // stays blank.
  ASSERT_EQ(mem->send("rmsc"_fc, 5, &n, &b), 0);
  TString got1, got2;
  for (int i = 0; i < 5; ++i) {
    mem->send("rmgt"_fc, i, &got1, &got2);
    EXPECT_EQ(got1.Length() != 0, i == 4) << i;
  }
  EXPECT_EQ(got1, n);
  EXPECT_EQ(got2, b);
  TString empty, other(u"6-Set");
  // An empty name leaves the stored one alone, so only the second name changes.
  mem->send("rmst"_fc, 4, &empty, &other);
  mem->send("rmgt"_fc, 4, &got1, &got2);
  EXPECT_EQ(got1, n);
  EXPECT_EQ(got2, other);
  // Shrinking drops members from the end, and the two that remain keep the refnums they were first
  // given.
  ASSERT_EQ(mem->send("rmsc"_fc, 2, nullptr, nullptr), 0);
  EXPECT_EQ(List(mem, "rmen"_fc), (std::vector<int32_t>{first[0], first[1]}));
  EXPECT_EQ(Shown("memC"_fc), (std::vector<int32_t>{first[0], first[1]}));
  EXPECT_EQ(mem->send("rmfi"_fc, first[1]), 1);
  EXPECT_LT(mem->send("rmfi"_fc, 999), 0);

  struct Case {
    const char16_t *member, *second, *media;
    int state;
    const char* shown;
  };
  // The first two rows show the media name standing in for a missing member name. In the third the
  // second name wins over both, and state 1 changes the leading number and adds the status text.
  // The last field is 2048 bytes shown as 2.
  const Case cases[] = {
      {u"1-Set", u"", u"MEDIA", 0, "0|1-Set||2"},
      {u"", u"", u"MEDIA", 0, "0|MEDIA||2"},
      {u"1-Set", u"Label", u"MEDIA", 1, "20752|Label|[17720:Msng]|2"},
  };
  RMSetTextSource(Texts);
  for (const Case& c : cases) {
    ArcVol v;
    v.memberName = TString(c.member);
    v.secondMemberName = TString(c.second);
    v.mediaName = TString(c.media);
    v.state = c.state;
    v.segmentBytes = 2048;
    Members()[1] = v;
    TString name;
    ASSERT_EQ(mem->send("PGNm"_fc, first[1], &name, 1), 0);
    EXPECT_EQ(name.ToUtf8(), c.shown);
  }
  TString sortName;
  ASSERT_EQ(mem->send("PGSN"_fc, first[1], &sortName, 0), 0);
  // The table still holds the last case, so the sort name is the media name although the display
  // name is Label.
  EXPECT_EQ(sortName, TString(u"MEDIA"));
  EXPECT_EQ(mem->send("PGNm"_fc, 999, &sortName, 0), kErrArcNoMember);
  RMSetTextSource(nullptr);
}

TEST_F(ArcConTest, AReloadShowsTheListsAgainButNotHiddenSessions) {
  ArcSeg s;
  ASSERT_EQ(seg->send("rgad"_fc, &s), 0);
  TDate d = TDate::FromFileTime(10);
  // The information date makes this session hidden, so after the reload the raw count is 2 while
  // just one session is shown.
  ASSERT_EQ(sess->send("rsad"_fc, &d, 0, &d), 0);
  ASSERT_EQ(sess->send("rsad"_fc, &d, 0, nullptr), 0);
  ASSERT_EQ(Save(), 0);
  ASSERT_EQ(Reopen(), 0);
  // The containers and the provider were made over the store as it was before the reopen, so they
  // are made anew.
  Start();
  EXPECT_EQ(Shown("segC"_fc), List(seg, "rgen"_fc));
  EXPECT_EQ(Shown("sesC"_fc), List(sess, "rsen"_fc, 0));
  EXPECT_EQ(sess->send("rscn"_fc, 1), 2);
}

}  // namespace
