// Container specs: free names, asking, editing, scope, forgetting, display names,
// list entries and summaries, and description templates read from raw resources.
#include <array>
#include <cstring>
#include <map>
#include <string>

#include "almo/almocsp.h"
#include "almo/almodb.h"
#include "almo/almopro.h"
#include "store_fixture.h"

namespace {

constexpr uint32_t kListSig = "TLs1"_fc;
constexpr uint32_t kListType = "Tlst"_fc;
// The number is part of the placeholder shown for a missing text, so a change here also changes
// the string expected in ScopeAndDisplayNames.
constexpr int kListGroup = 7;
constexpr uint32_t kValue = "Valu"_fc;

// Texts are looked up by group and key together; an unknown pair answers false and leaves out
// alone. Cs02 has no entry in kListGroup, and ScopeAndDisplayNames depends on that gap.
bool specTexts(int group, uint32_t key, std::u16string* out) {
  static const std::map<std::pair<int, uint32_t>, std::u16string> texts = {
      {{kCspTextGroup, "Untd"_fc}, u"Untitled"},   {{kCspTextGroup, "UntN"_fc}, u"Untitled%s %d"},
      {{kCspTextGroup, "NmCy"_fc}, u"%s copy"},    {{kCspTextGroup, "NCyN"_fc}, u"%s copy %d"},
      {{kCspTextGroup, "CyN?"_fc}, u"%s copy %d"}, {{kCspTextGroup, "Cpy?"_fc}, u"%s copy"},
      {{kCspTextGroup, "NmPt"_fc}, u"Name the %s"}, {{kCspTextGroup, "NmIU"_fc}, u"\"%s\" is taken"},
      {{kCspTextGroup, "RNPt"_fc}, u"Rename"},     {{kCslTextGroup, "SPfx"_fc}, u"["},
      {{kCslTextGroup, "SNmS"_fc}, u","},          {{kCslTextGroup, "SSfx"_fc}, u"]"},
      {{kCslTextGroup, "ONIt"_fc}, u"+%d"},        {{kListGroup, "Cs01"_fc}, u"%c%s (%s)"},
      {{kListGroup, "Cs03"_fc}, u"%c%s"},
  };
  auto it = texts.find({group, key});
  if (it == texts.end()) return false;
  *out = it->second;
  return true;
}

// The test kind of spec: lists of providers, one type, texts in kListGroup.
ClassData* ListClass();
// The inherited setup runs first, with this kind's signature, and the text group is set after it
// so that nothing it puts there can win. Its result is handed on unchanged.
intptr_t listSetup(ModuleData* self, ModuleData* store) {
  intptr_t r = ListClass()->pass("Setu"_fc, store, kListSig);
  CSpecDataOf(self)->textGroup = kListGroup;
  return r;
}
// The answer of the type choice, shared by all lists. A test may set it to kQueryCancelled to act
// out a cancelled choice; SetUp puts kListType back.
intptr_t& ChosenType() {
  static intptr_t t = kListType;
  return t;
}
intptr_t listChooseType(ModuleData*) { return ChosenType(); }
void listKindName(ModuleData*, TString* out) { *out = TString(u"list"); }
void listTypeName(ModuleData*, int32_t, TString* out) { *out = TString(u"List"); }
// Built on the first call, when gCSListClass is needed, and returned as it is from then on. The
// handlers override the inherited ones; listSetup comes back here to pass its call up.
ClassData* ListClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(gCSListClass);
    ModDefine(cls, "Setu"_fc, Hnd<listSetup>);
    ModDefine(cls, "CSRT"_fc, Hnd<listChooseType>);
    ModDefine(cls, "Gnam"_fc, Hnd<listKindName>);
    ModDefine(cls, "CSTN"_fc, Hnd<listTypeName>);
  }
  return cls;
}

// Scripted answers to name queries, and the alerts seen.
std::vector<std::u16string>& Answers() {
  static std::vector<std::u16string> v;
  return v;
}
std::vector<std::string>& Alerts() {
  static std::vector<std::string> v;
  return v;
}
// Takes one scripted name per query, from the front. An empty queue means cancel, so a test
// cancels by leaving no answers, and a name that is refused uses up its answer before the next
// query.
int answerNext(int kind, const intptr_t* w) {
  EXPECT_EQ(kind, kQueryTextEntry);
  if (Answers().empty()) return kQueryCancelled;
  *FromWord<TString*>(w[0]) = TString(Answers().front());
  Answers().erase(Answers().begin());
  return kQueryAccepted;
}
void hearAlert(int, const TString& text) { Alerts().push_back(text.ToUtf8()); }

// Runs a provider module and a list controller on one fresh store. Names, alerts and texts go
// through global hooks, which tests steer with Answers and ChosenType and read back through
// Alerts.
class CSpecTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* ctl = nullptr;

  // The hooks are in place before the modules are made, so a text or query wanted during their
  // setup is served. The queues outlive a test, so they are emptied here; a leftover answer would
  // be taken by the next test's first query.
  void SetUp() override {
    StoreTest::SetUp();
    RMSetTextSource(specTexts);
    SetQueryAnswerer(answerNext);
    AlertSetSink(hearAlert);
    Answers().clear();
    Alerts().clear();
    ChosenType() = kListType;
    Create();
    Start();
  }
  void TearDown() override {
    SetQueryAnswerer(nullptr);
    AlertSetSink(nullptr);
    RMSetTextSource(nullptr);
    StoreTest::TearDown();
  }
  // The provider has to be there before the controller, which finds it through the store; the last
  // check proves that it found this one. Call it again after a reopen, because both modules belong
  // to the store they were made on.
  void Start() {
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    ASSERT_NE(pro, nullptr);
    ctl = FromWord<ModuleData*>(ListClass()->send("SdNw"_fc, store));
    ASSERT_NE(ctl, nullptr);
    ASSERT_EQ(ctl->send("PmGP"_fc), ToWord(pro));
  }
  std::string Name(int32_t s) {
    TString n;
    ctl->send("CSNm"_fc, s, &n);
    return n.ToUtf8();
  }
  // Source 0 makes a fresh spec, another refnum a copy of that one. The 1 takes a free name
  // without asking; with 0 the user is asked.
  int32_t MakeNew(int32_t source = 0) { return int32_t(ctl->send("CSMN"_fc, source, 1, nullptr)); }
  // The spec first gets a free name and is then renamed. Handing PRen a name skips the query, so
  // Answers is not touched.
  int32_t Named(const std::string& name) {
    int32_t s = MakeNew();
    TString n = TString::FromUtf8(name);
    EXPECT_EQ(pro->send("PRen"_fc, s, &n), 0);
    return s;
  }
  int32_t Value(int32_t dl) {
    int v = -1;
    store->send("TSVG"_fc, dl, kValue, &v);
    return v;
  }
};

TEST_F(CSpecTest, FreeNamesCountUpAndCopiesContinueTheirNumber) {
  int32_t a = MakeNew();
  int32_t b = MakeNew();
  int32_t c = MakeNew();
  EXPECT_EQ(Name(a), "Untitled");
  EXPECT_EQ(Name(b), "Untitled 1");
  EXPECT_EQ(Name(c), "Untitled 2");
  EXPECT_EQ(store->send("TSDT"_fc, a), kListType);

  int32_t plan = Named("Plan");
  EXPECT_EQ(Name(MakeNew(plan)), "Plan copy");
  EXPECT_EQ(Name(MakeNew(plan)), "Plan copy 1");
  int32_t third = Named("Plan copy 3");
  // The copy goes on from the 3 in its source's name instead of adding another "copy". The next
  // copy finds 4 taken and gets 5.
  EXPECT_EQ(Name(MakeNew(third)), "Plan copy 4");
  EXPECT_EQ(Name(MakeNew(third)), "Plan copy 5");

  // Names are cut at 32 characters; a numbered one keeps its number.
  std::string longName(40, 'L');
  int32_t lng = Named(longName);
  EXPECT_EQ(Name(MakeNew(lng)), std::string(32, 'L'));
  std::string numbered = Name(MakeNew(lng));
  // 25 letters and the 7 characters of " copy 1" make 32: the base is shortened to leave room for
  // the suffix.
  EXPECT_EQ(numbered, std::string(25, 'L') + " copy 1");

  // Every spec is listed in name order, public, and found by its exact name.
  EXPECT_EQ(Name(int32_t(ctl->send("CSEA"_fc, 0))), numbered);
  // Twelve specs exist: three with L names, six with Plan names and three Untitled ones. The last
  // index is therefore 11, held by "Untitled 2", and 12 is past the end.
  EXPECT_EQ(ctl->send("CSEA"_fc, 11), c);
  EXPECT_EQ(ctl->send("CSEA"_fc, 12), 0);
  TString n(u"Plan copy 4");
  EXPECT_GT(ctl->send("CSFd"_fc, &n), 0);
  TString lower(u"plan copy 4");
  // The lookup respects case, so the lower-case form finds nothing.
  EXPECT_EQ(ctl->send("CSFd"_fc, &lower), 0);
  EXPECT_EQ(ctl->send("CSGS"_fc, a), 1);
  int refr = 0;
  EXPECT_EQ(store->send("TSVG"_fc, a, kCspEnlisted, &refr), 0);
  EXPECT_EQ(refr, 1);
}

TEST_F(CSpecTest, AskingAcceptsTheOwnNameAndRefusesAnotherTakenOne) {
  int32_t a = MakeNew();
  int32_t b = MakeNew();
  ASSERT_EQ(Name(b), "Untitled 1");
  // Renaming b to a's name is refused with an alert, then a free name is taken.
  Answers() = {u"Untitled", u"Spare"};
  EXPECT_EQ(pro->send("PRen"_fc, b, nullptr), kQueryAccepted);
  EXPECT_EQ(Name(b), "Spare");
  EXPECT_EQ(Alerts(), (std::vector<std::string>{"\"Untitled\" is taken"}));
  // Keeping the name it has is accepted although a spec (itself) has it.
  Answers() = {u"Untitled"};
  EXPECT_EQ(pro->send("PRen"_fc, a, nullptr), kQueryAccepted);
  EXPECT_EQ(Name(a), "Untitled");
  // A cancel renames nothing; a cancelled new spec is not made.
  EXPECT_EQ(pro->send("PRen"_fc, a, nullptr), kQueryCancelled);
  EXPECT_EQ(ctl->send("CSMN"_fc, 0, 0, nullptr), 0);
  // Here the type choice is what gets cancelled; MakeNew does not ask for a name.
  ChosenType() = kQueryCancelled;
  EXPECT_EQ(MakeNew(), 0);
  // Just a and b are listed, so index 2 is empty: neither cancelled attempt left a spec behind.
  EXPECT_EQ(ctl->send("CSEA"_fc, 2), 0);
}

// Follows one value through an edit of s. It starts at 1; 2 in the edit copy is thrown away, 3 is
// committed at a checkpoint, 4 is committed at the end, and 5 is dropped by ending without commit.
// Other records refer to specs by refnum, so s must keep its own throughout.
TEST_F(CSpecTest, CommittingAnEditSwapsContentsAndKeepsRefnums) {
  int32_t s = MakeNew();
  store->send("TSVS"_fc, s, kValue, 1);
  int32_t e = int32_t(ctl->send("CSBE"_fc, s));
  ASSERT_GT(e, 0);
  // Asked with the spec or with its edit copy, CSGE gives the same edit copy.
  EXPECT_EQ(ctl->send("CSGE"_fc, s), e);
  EXPECT_EQ(ctl->send("CSGE"_fc, e), e);
  EXPECT_EQ(ctl->send("CSTB"_fc, s), 1);
  // A spec cannot be forgotten while it is being edited; the same call answers 0 at the end of
  // this test, when no edit is open.
  EXPECT_EQ(ctl->send("PFog"_fc, s, 0), -1);
  EXPECT_EQ(ctl->send("CSGR"_fc, s, nullptr), -1);

  // A checkpoint without commit throws the edits away; the copy keeps its refnum.
  store->send("TSVS"_fc, e, kValue, 2);
  EXPECT_EQ(ctl->send("CSEP"_fc, s, 0), 0);
  EXPECT_EQ(ctl->send("CSGE"_fc, s), e);
  EXPECT_EQ(Value(e), 1);
  // With commit the edits reach s and editing goes on from them.
  store->send("TSVS"_fc, e, kValue, 3);
  EXPECT_EQ(ctl->send("CSEP"_fc, s, 1), 0);
  EXPECT_EQ(Value(s), 3);
  EXPECT_EQ(Value(e), 3);
  EXPECT_EQ(ctl->send("CSGE"_fc, s), e);
  EXPECT_EQ(ctl->send("CSGS"_fc, s), 1);

  store->send("TSVS"_fc, e, kValue, 4);
  EXPECT_EQ(ctl->send("CSEE"_fc, s, 1), 0);
  EXPECT_EQ(Value(s), 4);
  EXPECT_EQ(ctl->send("CSGE"_fc, s), 0);
  // After contents have been swapped, s must still be public, have its name and stand in the list,
  // and not the copy it was edited in.
  EXPECT_EQ(ctl->send("CSGS"_fc, s), 1);
  EXPECT_EQ(Name(s), "Untitled");
  EXPECT_EQ(ctl->send("CSEA"_fc, 0), s);
  EXPECT_EQ(ctl->send("PInB"_fc, s), 0);

  // Ending without commit leaves s as it was.
  e = int32_t(ctl->send("CSBE"_fc, s));
  store->send("TSVS"_fc, e, kValue, 5);
  EXPECT_EQ(ctl->send("CSEE"_fc, s, 0), 0);
  EXPECT_EQ(Value(s), 4);
  EXPECT_EQ(ctl->send("PFog"_fc, s, 0), 0);
  EXPECT_EQ(ctl->send("CSEA"_fc, 0), 0);
}

// The file is saved while an edit is open. After the reload the spec has to be back under its old
// refnum and name, with no edit copy attached and no longer marked as being edited.
TEST_F(CSpecTest, NoEditCopySurvivesAReload) {
  int32_t s = MakeNew();
  int32_t e = int32_t(ctl->send("CSBE"_fc, s));
  ASSERT_GT(e, 0);
  ctl->send("PInC"_fc, s);  // the instance is the running program's, not the file's
  ASSERT_EQ(Save(), 0);
  ASSERT_EQ(Reopen(), 0);
  Start();
  EXPECT_EQ(ctl->send("CSEA"_fc, 0), s);
  EXPECT_EQ(ctl->send("CSGE"_fc, s), 0);
  EXPECT_EQ(ctl->send("CSTB"_fc, s), 0);
  EXPECT_EQ(Name(s), "Untitled");
  // The container is made again and shows the spec.
  int32_t container = int32_t(ctl->send("CSGC"_fc));
  ASSERT_GT(container, 0);
  // The new container can be reached both ways: from the list signature and as the parent of the
  // spec.
  EXPECT_EQ(pro->send("PoGG"_fc, kListSig), container);
  EXPECT_EQ(pro->send("PoGP"_fc, s), container);
  EXPECT_EQ(pro->send("PmS?"_fc, s), 1);
}

TEST_F(CSpecTest, ScopeAndDisplayNames) {
  int32_t s = Named("Weekly");
  TString out;
  pro->send("PGNm"_fc, s, &out, 0);
  EXPECT_EQ(out.ToUtf8(), "Weekly");
  pro->send("PGNm"_fc, s, &out, 1);
  // Cs01 is "%c%s (%s)": a mark, the name and the type name. The mark is a space for a public spec
  // and G for one that is not, as the expectations below show.
  EXPECT_EQ(out.ToUtf8(), " Weekly (List)");

  // Leaving public scope takes the spec off the list and makes its record invisible in the store;
  // setting 1 further down undoes both.
  EXPECT_EQ(ctl->send("CSSS"_fc, s, 0), 0);
  EXPECT_EQ(ctl->send("CSGS"_fc, s), 0);
  EXPECT_EQ(ctl->send("CSEn"_fc, 0), 0);
  EXPECT_EQ(store->send("TSTI"_fc, s), 1);
  pro->send("PGNm"_fc, s, &out, 1);
  EXPECT_EQ(out.ToUtf8(), "GWeekly (List)");
  // 0x40001 is style 1 with 0x40000 added, which shows a space in place of the G although the spec
  // is still not public.
  pro->send("PGNm"_fc, s, &out, 0x40001);
  EXPECT_EQ(out.ToUtf8(), " Weekly (List)");
  // Without a text for the kind, the missing key is shown with the name.
  pro->send("PGNm"_fc, s, &out, 2);
  EXPECT_EQ(out.ToUtf8(), "$[$G ]7.Cs02.\"Weekly\"");

  EXPECT_EQ(ctl->send("CSSS"_fc, s, 1), 0);
  EXPECT_EQ(ctl->send("CSEn"_fc, 0), s);
  EXPECT_EQ(store->send("TSTI"_fc, s), 0);
  EXPECT_EQ(pro->send("PGAb"_fc, s), kProFirst);

  intptr_t ables = 0;
  pro->send("PAbl"_fc, s, &ables, kCspAblesAsk);
  EXPECT_EQ(ables, 0x30027);
  // Ables still holds 0x30027 from the call before. Getting 0x26 shows that the word is replaced,
  // not added to, and that without kCspAblesAsk the bits 0x30001 are missing.
  pro->send("PAbl"_fc, s, &ables, 0);
  EXPECT_EQ(ables, 0x26);
}

TEST_F(CSpecTest, WindowStateIsKeptPerSpecAndForTheModule) {
  int32_t s = MakeNew();
  TMemory in, out;
  ASSERT_TRUE(in.SetSize(3));
  // Just this byte is given a value, so besides the size it is the one compared after loading.
  static_cast<uint8_t*>(in.MemPtr())[1] = 9;
  EXPECT_EQ(ctl->send("CSSW"_fc, s, &in), 0);
  EXPECT_EQ(ctl->send("CSLW"_fc, s, &out), 0);
  ASSERT_EQ(out.GetSize(), 3u);
  EXPECT_EQ(static_cast<uint8_t*>(out.MemPtr())[1], 9);
  // Refnum 0 asks for the module's own state. None was saved, and the state of s must not be given
  // out for it.
  EXPECT_NE(ctl->send("CSLW"_fc, 0, &out), 0);
}

// ---- Lists ----

class CSListTest : public CSpecTest {
 protected:
  // The providers are themselves list specs, named P1 to Pn, which a list can hold like any other
  // provider.
  std::vector<int32_t> Providers(int n) {
    std::vector<int32_t> v;
    for (int i = 1; i <= n; ++i) v.push_back(Named("P" + std::to_string(i)));
    return v;
  }
  void SetList(int32_t l, const std::vector<int32_t>& v) {
    RNList list;
    for (int32_t p : v) list.Add(p);
    ctl->send("CSSH"_fc, l, &list);
  }
  // Reads back what the list shows, in order; hidden providers are missing from it.
  std::vector<int32_t> Shown(int32_t l) {
    RNList got;
    ctl->send("CSGH"_fc, l, &got);
    std::vector<int32_t> v;
    for (int32_t i = 0; i < got.Count(); ++i) v.push_back(got.Enum(i));
    return v;
  }
  // Out starts with old text, so an empty summary passes only if the call really clears it.
  std::string Summary(int32_t l, uint32_t flags) {
    TString out(u"stale");
    EXPECT_EQ(ctl->send("CSST"_fc, l, 0, 0, 0, flags, &out), 0);
    return out.ToUtf8();
  }
};

TEST_F(CSListTest, EntriesStandForProvidersAndAreKeptWhenTheListChanges) {
  std::vector<int32_t> p = Providers(3);
  int32_t l = MakeNew();
  SetList(l, {p[0], p[1]});
  EXPECT_EQ(Shown(l), (std::vector<int32_t>{p[0], p[1]}));
  int32_t e1 = int32_t(ctl->send("CsFP"_fc, l, p[1]));
  ASSERT_GT(e1, 0);
  EXPECT_EQ(store->send("TSDT"_fc, e1), kCslEntryType);
  EXPECT_EQ(store->send("TSSD"_fc, e1), 0);
  EXPECT_EQ(ctl->send("CsIP"_fc, e1), p[1]);

  // Drops the first provider, adds the third and moves the second to the end. The second must keep
  // its entry record e1, while the entry of the dropped one is no longer found.
  SetList(l, {p[2], p[1]});
  EXPECT_EQ(Shown(l), (std::vector<int32_t>{p[2], p[1]}));
  EXPECT_EQ(ctl->send("CsFP"_fc, l, p[1]), e1);
  EXPECT_EQ(ctl->send("CsFP"_fc, l, p[0]), 0);

  // An entry is named by its provider; the list itself as a spec.
  TString name;
  // This style uses Cs03, "%c%s": the space is the mark of a public spec, and P2 is the name of
  // the provider behind the entry.
  ctl->send("PGNm"_fc, e1, &name, 51);
  EXPECT_EQ(name.ToUtf8(), " P2");
  ctl->send("PGNm"_fc, l, &name, 0);
  EXPECT_EQ(name.ToUtf8(), Name(l));

  // A provider that is not shown is left out.
  pro->send("PmHd"_fc, p[2]);
  EXPECT_EQ(Shown(l), (std::vector<int32_t>{p[1]}));
}

// A destination list keeps one volume and the mode it is written in; a list with
// none answers -1 and a zeroed record.
TEST_F(CSListTest, ADestinationRecordIsTheOneEntryAndItsMode) {
  std::vector<int32_t> p = Providers(2);
  const int32_t l = MakeNew();
  // Eight bytes: the mode, then the volume at offset 4, both in the machine's own byte order.
  // Building them as an array lets whole records be compared at once.
  auto record = [](int32_t mode, int32_t volume) {
    std::array<uint8_t, 8> r{};
    std::memcpy(r.data(), &mode, 4);
    std::memcpy(r.data() + 4, &volume, 4);
    return r;
  };
  std::array<uint8_t, 8> out;
  // Filled with other bytes first, so the zeros expected below must have been written by the call.
  out.fill(0xEE);
  EXPECT_EQ(ctl->send("VGDs"_fc, l, out.data()), -1);
  EXPECT_EQ(out, record(0, 0));
  SetList(l, {p[0]});  // an entry without a mode is no destination
  EXPECT_EQ(ctl->send("VGDs"_fc, l, out.data()), -1);

  // The cases run one after another on the same list. The first replaces the entry set above, the
  // second changes just the mode, and the third brings back the first volume with mode 0, which
  // counts as a mode and is not the same as having none.
  const struct {
    int32_t mode, volume;
    std::vector<int32_t> shown;
  } cases[] = {{2, p[1], {p[1]}}, {3, p[1], {p[1]}}, {0, p[0], {p[0]}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto in = record(c.mode, c.volume);
    ASSERT_EQ(ctl->send("VSDs"_fc, l, in.data()), 0);
    EXPECT_EQ(Shown(l), c.shown);
    ASSERT_EQ(ctl->send("VGDs"_fc, l, out.data()), 0);
    EXPECT_EQ(out, in);
  }
  // Volume 0 empties the list whatever the mode is; setting it succeeds, and afterwards there is
  // no destination to give.
  const auto none = record(2, 0);
  ASSERT_EQ(ctl->send("VSDs"_fc, l, none.data()), 0);
  EXPECT_EQ(Shown(l), std::vector<int32_t>{});
  EXPECT_EQ(ctl->send("VGDs"_fc, l, out.data()), -1);
}

TEST_F(CSListTest, SummaryOfManyProvidersIsShortened) {
  std::vector<int32_t> p = Providers(20);
  int32_t l = MakeNew();
  EXPECT_EQ(Summary(l, 0), "");
  SetList(l, p);
  // Each name comes with its leading mark, a space here, so the texts "[" and "," give "[ P1, P2".
  std::string head = "[ P1";
  for (int i = 2; i <= 12; ++i) head += ", P" + std::to_string(i);
  // Twenty entries: the first 12 and the last 2 are named, and the 6 between them are counted.
  EXPECT_EQ(Summary(l, 0), head + "+6, P19, P20]");
  std::string all = "[ P1";
  for (int i = 2; i <= 20; ++i) all += ", P" + std::to_string(i);
  // Flag 1 turns the shortening off.
  EXPECT_EQ(Summary(l, 1), all + "]");

  // Fifteen are shown whole; sixteen are shortened by two.
  SetList(l, std::vector<int32_t>(p.begin(), p.begin() + 15));
  EXPECT_EQ(Summary(l, 0), all.substr(0, all.find(", P16")) + "]");
  SetList(l, std::vector<int32_t>(p.begin(), p.begin() + 16));
  // 12 and 2 are named again, which leaves 2 of the 16 to count.
  EXPECT_EQ(Summary(l, 0), head + "+2, P15, P16]");
}

// ---- Description templates ----

std::map<int32_t, Bytes>& RawResources() {
  static std::map<int32_t, Bytes> m;
  return m;
}
// Serves raw resources of type kRawDefault from the map; another type or an unknown id answers
// false, which Load reports as kErrNoResource.
bool rawSource(int32_t type, int32_t id, std::string* out) {
  auto it = RawResources().find(id);
  if (type != kRawDefault || it == RawResources().end()) return false;
  out->assign(it->second.begin(), it->second.end());
  return true;
}
// Adds the highest byte first: 0x01020304 becomes 01 02 03 04.
void AddBE32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// A template: word 0 big-endian, the count as given (little-endian), n items
// whose words 0, 1, 3, 5, 6 are big-endian and 2, 4, 7 little-endian.
Bytes DescFixture(uint32_t n, uint32_t count) {
  // The count written can differ from the number of items that follow, which is how a wrong count
  // is made. The size is 8 bytes plus 32 for each item.
  Bytes b;
  AddBE32(b, 0x01020304);
  Add32(b, count);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t w = 0; w < 8; ++w) {
      // Gives each word its own value: word 5 of the second item is 0x20000005. Read in the wrong
      // byte order it would be 0x05000020, so a missed or needless swap shows up. This works for
      // up to 15 items.
      uint32_t v = 0x10000000 * (i + 1) + w;
      if (w == 2 || w == 4 || w == 7)
        Add32(b, v);
      else
        AddBE32(b, v);
    }
  }
  return b;
}

TEST(DescTemplateTest, LoadsSwappedItemsAndRefusesAWrongCountOrSize) {
  RMSetRawSource(rawSource);
  RawResources() = {{20, DescFixture(2, 2)}, {21, DescFixture(2, 3)}, {22, DescFixture(0, 0)}};
  Bytes shortOne = DescFixture(1, 1);
  // One item makes 40 bytes; with the last one gone the count is right but the size is 39.
  shortOne.pop_back();
  RawResources()[23] = shortOne;

  TDescTemplate t;
  ASSERT_EQ(t.Load(20), 0);
  ASSERT_EQ(t.Count(), 2u);
  DescTemplateItem item;
  t.Lookup(1, &item);
  for (uint32_t w = 0; w < 8; ++w) EXPECT_EQ(item.w[w], 0x20000000u + w) << w;
  TDescTemplate copy(t);
  TDescTemplate assigned;
  assigned = t;
  copy.Lookup(0, &item);
  EXPECT_EQ(item.w[5], 0x10000005u);
  EXPECT_EQ(assigned.Count(), 2u);

  // The count says 3, which needs 104 bytes, but two items make 72.
  EXPECT_EQ(t.Load(21), -1);
  EXPECT_EQ(t.Load(23), -1);
  EXPECT_EQ(t.Count(), 2u);  // a failed load leaves the template as it was
  EXPECT_EQ(t.Load(24), kErrNoResource);
  // A count of 0 with no items is valid, so this load succeeds and replaces the two items held
  // until now.
  EXPECT_EQ(t.Load(22), 0);
  EXPECT_EQ(t.Count(), 0u);
  // The source is global and this test has no fixture to reset it.
  RMSetRawSource(nullptr);
}

}  // namespace
