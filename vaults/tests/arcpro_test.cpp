// The storage-set provider: sets listed, shown, stored, located and forgotten, member
// copies, owners of media, what a load clears, and UserMember.
#include <map>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "vaults/arcpro.h"
#include "vaults/arcrec.h"
#include "vaults/atra.h"

namespace {

// Views' notices of modified providers.
std::vector<int32_t>& Modified() {
  // The log is a function-local static because the handler is a plain function that cannot reach
  // the fixture. It outlives each test, so SetUp and the counting tests clear it first.
  static std::vector<int32_t> v;
  return v;
}
void heardModified(ModuleData*, ModuleData*, intptr_t, int32_t p) { Modified().push_back(p); }
ClassData* ViewClass() {
  // Built on the first call and kept, so the 'PoXM' handler is defined once however many views the
  // tests make.
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    ModDefine(cls, "PoXM"_fc, Hnd<heardModified>);
  }
  return cls;
}

const std::map<std::pair<int, uint32_t>, std::u16string>& Texts() {
  static const std::map<std::pair<int, uint32_t>, std::u16string> t = {
      {{17700, "Glyf"_fc}, u"<%~d>"}, {{17700, "Da02"_fc}, u"%s %s (%s)"}, {{17700, "DaNv"_fc}, u"never"}};
  return t;
}
// Text that is not in the table gives false and leaves *out untouched.
bool TextSource(int group, uint32_t key, std::u16string* out) {
  auto it = Texts().find({group, key});
  if (it == Texts().end()) return false;
  *out = it->second;
  return true;
}

class ArcProTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* sets = nullptr;
  ModuleData* view = nullptr;
  int32_t global = 0;

  void SetUp() override {
    StoreTest::SetUp();
    Modified().clear();
    Create();
    Start();
  }
  void TearDown() override {
    if (view) view->send("Dspo"_fc);
    StoreTest::TearDown();
  }
  // Runs from SetUp and again after a reopen, so it must cope with a store that already holds a
  // global.
  void Start() {
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    ASSERT_NE(pro, nullptr);
    global = int32_t(pro->send("PoGG"_fc, "PArc"_fc));
    // The new global is registered under 'PArc', the key asked for just above, so a later Start on
    // the same store can find it instead of making a second one.
    if (!global) {
      global = NewDL("Glob"_fc);
      store->send("TSSS"_fc, global);
      pro->send("PmSh"_fc, 0, global);
      pro->send("PoSG"_fc, "PArc"_fc, global);
    }
    sets = FromWord<ModuleData*>(gArcProClass->send("SdNw"_fc, store));
    ASSERT_NE(sets, nullptr);
    // A view from an earlier Start is disposed before the new one takes its place. A test that
    // disposes the view itself must null the pointer, or it would be disposed twice.
    if (view) view->send("Dspo"_fc);
    view = NewOf(ViewClass());
    view->send("poAd"_fc, ToWord(pro));
  }
  // The kind goes in twice, as it is and less one, since the locating calls match on the lesser
  // form. docClass is a single bit, 4 for a file set and 2 for the other kinds, so a mask of 6
  // takes both.
  int32_t Add(const std::string& name, uint32_t kind = kArcKindTape, uint64_t id = 0, uint32_t flags = 0) {
    DbaData d;
    d.name = TString::FromUtf8(name);
    d.kind = kind;
    d.kindLessOne = kind - 1;
    d.docClass = kind == kArcKindFile ? 4 : 2;
    d.uniqueId = id;
    d.flags = flags;
    return int32_t(sets->send("ApCr"_fc, &d, kArcSetType, 1));
  }
  // Returns a value, so it can only use EXPECT: after a failed fetch the test goes on with a
  // default record.
  DbaData Get(int32_t r) {
    DbaData d;
    EXPECT_EQ(sets->send("ApFc"_fc, r, &d), 0);
    return d;
  }
  // Walks the indexes from 0 and stops at the first 0 returned, so a gap in the enumeration would
  // cut the list short.
  std::vector<int32_t> All(uint32_t sel) {
    std::vector<int32_t> v;
    for (int i = 0; int32_t r = int32_t(sets->send(sel, i)); ++i) v.push_back(r);
    return v;
  }
  // Sorted so that the order in which the provider lists its objects does not matter. The tests
  // compare with refnums in order of creation, which relies on those rising.
  std::vector<int32_t> Shown() {
    RNList l;
    pro->send("PoEL"_fc, global, &l, 0, 0, 0);
    std::vector<int32_t> out;
    for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The provider goes with its store, set up and torn down without a report.
TEST_F(ArcProTest, ClosingTheStoreDisposesTheProviderCleanly) {
  // Made before the close, so that it counts what is reported while the provider is being
  // disposed.
  DebugExpect reports;
  uint8_t out = 9;
  ASSERT_EQ(store->send("TSCl"_fc, &out), 0);
  // The store is closed by now, and TearDown still runs, so the fixture must not keep the old
  // pointer.
  store = nullptr;
  EXPECT_EQ(reports.Count(), 0);
}

TEST_F(ArcProTest, ListsShowsAndForgetsSets) {
  int32_t a = Add("Alpha"), b = Add("Beta"), c = Add("Gamma", kArcKindFile);
  EXPECT_EQ(All("ApAE"_fc), (std::vector<int32_t>{a, b, c}));
  EXPECT_EQ(Shown(), (std::vector<int32_t>{a, b, c}));
  EXPECT_EQ(Get(c).name, TString(u"Gamma"));
  EXPECT_EQ(Get(c).docClass, 4u);
  EXPECT_TRUE(store->send("TSTS"_fc, a));  // shared

  ASSERT_EQ(sets->send("PFog"_fc, b), 0);
  EXPECT_EQ(All("ApAE"_fc), (std::vector<int32_t>{a, c}));
  EXPECT_EQ(All("ApEn"_fc), (std::vector<int32_t>{a, c}));
  EXPECT_EQ(Shown(), (std::vector<int32_t>{a, c}));
  // A forgotten set leaves the lists, but its refnum can still be read: the flags show kApDeleted
  // and the old name stays. Storing to it returns 0 and changes nothing.
  EXPECT_TRUE(sets->send("ApGF"_fc, b) & kApDeleted);
  DbaData renamed = Get(a);
  renamed.name = TString(u"Other");
  EXPECT_EQ(sets->send("ApSt"_fc, b, &renamed), 0);
  EXPECT_EQ(Get(b).name, TString(u"Beta"));

  // A set hidden from 'ApEn' is still at its index.
  sets->send("ApSF"_fc, a, kApHidden, 0);
  // All stops at the first 0, so getting c here means that 'ApEn' passes over the hidden set
  // rather than returning 0 in its place.
  EXPECT_EQ(All("ApEn"_fc), (std::vector<int32_t>{c}));
  EXPECT_EQ(All("ApAE"_fc), (std::vector<int32_t>{a, c}));
}

TEST_F(ArcProTest, StoringCountsOnlyRealChanges) {
  int32_t a = Add("Alpha");
  Modified().clear();
  DbaData d = Get(a);
  // The open flag is stored, as 'ApGF' shows below, yet it does not count as a change: 'ApSt'
  // returns 0 and the view hears nothing.
  d.flags |= kApOpen;
  EXPECT_EQ(sets->send("ApSt"_fc, a, &d), 0);
  EXPECT_EQ(sets->send("ApGF"_fc, a), intptr_t(kApOpen));
  EXPECT_TRUE(Modified().empty());

  struct Case {
    const char* name;
    void (*change)(DbaData*);
  };
  const Case cases[] = {
      {"name", [](DbaData* x) { x->name = TString(u"Renamed"); }},
      {"modified date", [](DbaData* x) { x->modified.SetToCurrent(); }},
      {"key block", [](DbaData* x) { x->keyBlock.SetSize(3); }},
      {"used space", [](DbaData* x) { x->usedSpace = 12345; }},
      {"marked bad", [](DbaData* x) { x->flags |= kApMarkedBad; }},
  };
  // Each case starts from the record as stored, so the changes add up from case to case. The first
  // store returns 1 with one notice; storing the same record again returns 0.
  for (const Case& c : cases) {
    Modified().clear();
    DbaData x = Get(a);
    c.change(&x);
    EXPECT_EQ(sets->send("ApSt"_fc, a, &x), 1) << c.name;
    EXPECT_EQ(Modified().size(), 1u) << c.name;
    EXPECT_EQ(sets->send("ApSt"_fc, a, &x), 0) << c.name;
  }
  // The last case stored the whole record again, so these values also show that a later store
  // keeps the earlier changes.
  EXPECT_EQ(Get(a).usedSpace, 12345u);
  EXPECT_EQ(Get(a).keyBlock.GetSize(), 3u);
}

TEST_F(ArcProTest, LocatesByClassKindNameAndId) {
  int32_t a = Add("Same", kArcKindTape, 7), b = Add("Same", kArcKindFile, 8);
  TString same(u"Same");
  struct Case {
    uint32_t mask, kindLessOne;
    const TString* name;
    uint64_t id;
    int32_t first, only;
  };
  // Zero for the kind or the id, or a null name, leaves that test out. In the first row both sets
  // match, so 'ApLt' gives a, the first, while 'ApLU' gives 0 because the match is not unique. Id
  // 8 in the second row narrows it to b, and mask 4 in the third takes file sets alone.
  const Case cases[] = {
      {6, 0, &same, 0, a, 0},      {6, 0, &same, 8, b, b},
      {4, 0, nullptr, 0, b, b},    {6, kArcKindTape - 1, nullptr, 0, a, a},
      {2, 0, nullptr, 9, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sets->send("ApLt"_fc, c.mask, c.kindLessOne, c.name, c.id), c.first);
    EXPECT_EQ(sets->send("ApLU"_fc, c.mask, c.kindLessOne, c.name, c.id), c.only);
  }
}

TEST_F(ArcProTest, MembersAndOwnersOfMedia) {
  int32_t a = Add("Alpha"), b = Add("Beta");
  EXPECT_EQ(sets->send("ApSC"_fc, a, 3), 3);
  std::vector<int32_t> before;
  for (int i = 0; i < 3; ++i) before.push_back(int32_t(store->send("TSLE"_fc, a, "Memb"_fc, i)));
  // Going from 3 members to 1 cuts from the end: the member left is the same object as before[0],
  // not a new one.
  EXPECT_EQ(sets->send("ApSC"_fc, a, 1), 1);
  EXPECT_EQ(store->send("TSLC"_fc, a, "Memb"_fc), 1);
  EXPECT_EQ(store->send("TSLE"_fc, a, "Memb"_fc, 0), before[0]);
  EXPECT_EQ(sets->send("ApSC"_fc, a, 2), 2);
  TString one(u"1-Alpha"), two(u"2-Alpha");
  EXPECT_EQ(sets->send("ApSM"_fc, a, 1, 0x1234, 0x99, &two), 0);
  EXPECT_EQ(sets->send("ApSM"_fc, a, 5, 1, 0, &two), 0);  // no member there
  // Set to values that are neither zero nor empty, so that the clearing further down can be seen.
  uint64_t id = 1;
  TString name(u"x");
  EXPECT_EQ(sets->send("ApMG"_fc, a, 1, &id, &name), 0);
  EXPECT_EQ(id, 0x1234u);
  EXPECT_EQ(name, two);
  // With two members the indexes are 0 and 1. Index 2 still returns 0, and it clears both the id
  // and the name.
  EXPECT_EQ(sets->send("ApMG"_fc, a, 2, &id, &name), 0);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(name.Length(), 0u);

  TString alpha(u"Alpha"), none(u"None"), beta1(u"1-Beta");
  struct Case {
    const TString *set, *media;
    int index;
    uint32_t id;
    // A refnum when the owner is settled, 0 when nothing matches, and -1 when a set could own the
    // medium but the id does not confirm it.
    intptr_t owner;
  };
  const Case cases[] = {
      {&alpha, &two, 1, 0x1234, a},  // name and id
      {&none, &two, 1, 0x1234, a},   // the member's name alone
      {&alpha, &two, 1, 0x9999, -1}, // another id
      {&alpha, &two, 1, 0, -1},      // no id: a name match
      {&none, &beta1, 1, 0, 0},      // nothing matches
      {nullptr, nullptr, 1, 0, -1},  // without names every set counts
  };
  for (const Case& c : cases) EXPECT_EQ(sets->send("ApTM"_fc, c.set, c.media, c.index, 0, c.id, 0), c.owner);
  (void)b;

  // Only the low 32 bits of the id count: 0x55500001234 is cut to 0x1234, the id stored above. The
  // "2-" in the name stands for member index 1.
  EXPECT_EQ(UserMember(&two, kArcKindTape, 0x55500001234ull), a);
  EXPECT_EQ(UserMember(&alpha, kArcKindTape, 0x1234), 0);  // no member number
  TString other(u"2-Gone");
  EXPECT_EQ(UserMember(&other, kArcKindTape, 0x1234), 0);  // neither name matches
  TString moved(u"2-Beta");
  EXPECT_EQ(UserMember(&moved, kArcKindTape, 0x9999), -1);  // a set of that name, no such medium
  // Comes last, as the calls above need the provider.
  sets->send("Dspo"_fc);
  EXPECT_EQ(UserMember(&two, kArcKindTape, 0x1234), 0);  // no provider
}

TEST_F(ArcProTest, LocationsRoundTripAndAMissingOneChangesNothing) {
  int32_t a = Add("Alpha");
  TLocHandle h(TFileLoc(TString(u"/sets/Alpha.kbc")));
  // Starts with a path of its own, so a failed 'ApLF' that wrote to the handle would show.
  TLocHandle out(TFileLoc(TString(u"/kept")));
  EXPECT_NE(sets->send("ApLF"_fc, a, &out), 0);
  TString path;
  out.GetPath(&path, 0);
  EXPECT_EQ(path, TString(u"/kept"));
  ASSERT_EQ(sets->send("ApLS"_fc, a, &h), 0);
  ASSERT_EQ(sets->send("ApLF"_fc, a, &out), 0);
  out.GetPath(&path, 0);
  EXPECT_EQ(path, TString(u"/sets/Alpha.kbc"));
}

TEST_F(ArcProTest, ABlockOfAnotherTagIsRefusedAndTheRecordKept) {
  int32_t a = Add("Alpha");
  // The pointer leads into the stored record itself, so the change below is what 'ApFc' then
  // reads.
  auto* p = FromWord<uint8_t*>(store->send("TSDP"_fc, a));
  ASSERT_NE(p, nullptr);
  // Flipping every bit of the first byte makes it differ from whatever value was there.
  p[0] ^= 0xFF;
  DbaData d;
  d.name = TString(u"kept");
  DbaData probe;
  // Reading the block directly gives the expected error code, so the test does not fix its value.
  // 'ApFc' must pass on the same code and leave the caller's record alone.
  const int code = DbaDataReadBlock(&probe, p, kDbaDataBlockSize);
  EXPECT_LT(code, 0);
  EXPECT_EQ(sets->send("ApFc"_fc, a, &d), code);
  EXPECT_EQ(d.name, TString(u"kept"));
}

TEST_F(ArcProTest, ALoadClearsRunFlagsAndForgetsUnrememberedKeys) {
  // The two sets differ in how their key is held: kApKeyThisRun here, kApKeyChoice1 for the other.
  // After the load the first keeps only kApLocked and loses its key block, while the second keeps
  // its flag and all 8 bytes.
  int32_t a = Add("Plain", kArcKindTape, 1, kApOpen | kApKeyThisRun | kApMarkedBad | kApLocked);
  int32_t b = Add("Kept", kArcKindTape, 2, kApOpen | kApKeyChoice1);
  for (int32_t r : {a, b}) {
    DbaData d = Get(r);
    d.keyBlock.SetSize(8);
    sets->send("ApSt"_fc, r, &d);
  }
  ASSERT_EQ(Save(), 0);
  // Disposed before the store is reopened, and nulled so that Start does not dispose it again.
  view->send("Dspo"_fc);
  view = nullptr;
  ASSERT_EQ(Reopen(), 0);
  Start();
  EXPECT_EQ(sets->send("ApGF"_fc, a), intptr_t(kApLocked));
  EXPECT_EQ(sets->send("ApGF"_fc, b), intptr_t(kApKeyChoice1));
  EXPECT_EQ(Get(a).keyBlock.GetSize(), 0u);
  EXPECT_EQ(Get(b).keyBlock.GetSize(), 8u);
  EXPECT_EQ(Shown(), (std::vector<int32_t>{a, b}));
  auto* tracker = FromWord<ModuleData*>(sets->send("ApCl"_fc));  // the store's tracker
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(tracker->cls, gAtraClass);
}

TEST_F(ArcProTest, AbilitiesAndNames) {
  int32_t a = Add("Alpha", kArcKindFile);
  uint32_t flags = 0;
  EXPECT_EQ(sets->send("PAbl"_fc, a, &flags, 0), 0);
  // Without an instance the abilities are 0x20, 4 and 1. Once the set has an open instance, 4 and
  // 1 go and 0x20 is left. The same variable is passed each time, so 'PAbl' must replace the old
  // value, not add to it.
  EXPECT_EQ(flags, 0x25u);
  DbInstance open{};  // an instance of the set
  open.w[kDbInstObject] = ToWord(NewOf(Root()));
  open.w[kDbInstCount] = 1;
  sets->send("PmIS"_fc, a, &open);
  sets->send("PAbl"_fc, a, &flags, 0);
  EXPECT_EQ(flags, 0x20u);
  // Asking with 'RAbl' adds 0x10000 to the same answer.
  sets->send("PAbl"_fc, a, &flags, "RAbl"_fc);
  EXPECT_EQ(flags, 0x10020u);
  sets->send("PInC"_fc, a);
  EXPECT_EQ(sets->send("PGAb"_fc, a), 0x00400401);

  // The source is global to the process, so it is taken out again at the end of the test.
  RMSetTextSource(TextSource);
  TString name;
  sets->send("PGNm"_fc, a, &name, 0);
  EXPECT_EQ(name, TString(u"Alpha"));
  sets->send("PGNm"_fc, a, &name, 1);
  EXPECT_EQ(name.ToUtf8(), "<20602>");
  sets->send("PGNm"_fc, a, &name, 2);
  // Form 2 fills "%s %s (%s)" with the form 1 text, the set's name and the 'DaNv' text.
  EXPECT_EQ(name.ToUtf8(), "<20602> Alpha (never)");
  RMSetTextSource(nullptr);
}

// The executions preflight a set with no name or an empty text: the set's own name
// is checked; a name given is checked as it is.
TEST_F(ArcProTest, PreflightTakesTheSetsOwnNameWhenNoneIsGiven) {
  const int32_t a = Add("Alpha", kArcKindFile);
  // The 45 characters are more than a set's name may have.
  TString empty, fits(u"Beta"), tooLong(std::u16string(45, u'x').c_str());
  EXPECT_EQ(sets->send("ApPE"_fc, a, nullptr), 0);
  EXPECT_EQ(sets->send("ApPE"_fc, a, &empty), 0);
  EXPECT_EQ(sets->send("ApPE"_fc, a, &fits), 0);
  EXPECT_EQ(sets->send("ApPE"_fc, a, &tooLong), kErrBadName);
}

}  // namespace
