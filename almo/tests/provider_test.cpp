// The provider tree: showing after a load, listing with filters and sorts, moves,
// links, updating brackets, and collections named through scripted queries.
#include <algorithm>
#include <map>
#include <string>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "store_fixture.h"

namespace {

// The test module's providers: flags and names by refnum.
std::map<int32_t, uint32_t>& Flags() {
  // Keyed by refnum and shared by all tests. Refnums may repeat in a fresh store, so SetUp empties
  // both tables before anything is made.
  static std::map<int32_t, uint32_t> m;
  return m;
}
std::map<int32_t, std::string>& Names() {
  static std::map<int32_t, std::string> m;
  return m;
}

ClassData* ModuleClass();
// The caller supplies only the store; this override adds the module's signature before passing
// 'Setu' on to the modeler class. ModuleClass is declared ahead because the handlers and the class
// refer to each other.
intptr_t modSetup(ModuleData*, ModuleData* store) { return ModuleClass()->pass("Setu"_fc, store, kModSig, 0); }
// A refnum with no entry counts as expandable, so providers made other than through Provider still
// get usable flags.
intptr_t modFlags(ModuleData*, int32_t p) {
  auto it = Flags().find(p);
  return it == Flags().end() ? kProExpandable : it->second;
}
// Indexing the map adds an empty entry for an unknown refnum, so such a provider gets an empty
// name. The same handler serves 'PGSN', which makes the listing order follow the shown names.
void modName(ModuleData*, int32_t p, TString* out) { *out = TString::FromUtf8(Names()[p]); }

// The controller of the test module: a modeler answering from the tables.
ClassData* ModuleClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(gModelerClass);
    ModDefine(cls, "Setu"_fc, Hnd<modSetup>);
    ModDefine(cls, "PGAb"_fc, Hnd<modFlags>);
    ModDefine(cls, "PGNm"_fc, Hnd<modName>);
    ModDefine(cls, "PGSN"_fc, Hnd<modName>);
  }
  return cls;
}

// What the views heard: selector and the words after the provider object.
struct Notice {
  uint32_t sel;
  intptr_t a, b;
  // Lets a test compare a whole vector of notices at once, so an extra, lost or reordered notice
  // fails the check.
  bool operator==(const Notice&) const = default;
};
std::vector<Notice>& Notices() {
  static std::vector<Notice> v;
  return v;
}
// A handler is not told which selector it was called for, so each selector gets its own instance
// with the code built in. The provider object in front of the two words is dropped.
template <uint32_t Sel>
void hearNotice(ModuleData*, ModuleData*, intptr_t a, intptr_t b) {
  Notices().push_back(Notice{Sel, a, b});
}
ClassData* ViewClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    ModDefine(cls, "PoXA"_fc, Hnd<hearNotice<"PoXA"_fc>>);
    ModDefine(cls, "PoXD"_fc, Hnd<hearNotice<"PoXD"_fc>>);
    ModDefine(cls, "PoXP"_fc, Hnd<hearNotice<"PoXP"_fc>>);
    ModDefine(cls, "PoXU"_fc, Hnd<hearNotice<"PoXU"_fc>>);
    ModDefine(cls, "PoXT"_fc, Hnd<hearNotice<"PoXT"_fc>>);
  }
  return cls;
}

class ProviderTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* ctl = nullptr;
  ModuleData* view = nullptr;

  void SetUp() override {
    StoreTest::SetUp();
    Flags().clear();
    Names().clear();
    Notices().clear();
    Create();
    Start();
  }
  void TearDown() override {
    if (view) view->send("Dspo"_fc);
    StoreTest::TearDown();
  }
  // The tree and the test module's controller of the current store.
  void Start() {
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    ASSERT_NE(pro, nullptr);
    ctl = FromWord<ModuleData*>(ModuleClass()->send("SdNw"_fc, store));
    ASSERT_NE(ctl, nullptr);
    ASSERT_EQ(ctl->send("PmGP"_fc), ToWord(pro));
    if (view) view->send("Dspo"_fc);
    view = NewOf(ViewClass());
    // The pool is named by the tree's own address, so the view hears this tree's notices.
    view->send("poAd"_fc, ToWord(pro));
  }
  // Makes a provider but does not show it. The tables are filled before the refnum is handed out,
  // because showing and listing can ask the controller for its flags and name.
  int32_t Provider(const std::string& name, uint32_t flags = kProExpandable) {
    int32_t p = NewDL("Prov"_fc);
    store->send("TSSS"_fc, p);
    Names()[p] = name;
    Flags()[p] = flags;
    return p;
  }
  // With the defaults no filter applies. sel can be 'PoDL' for a deep list, which takes the same
  // words.
  std::vector<int32_t> List(int32_t p, uint32_t m = 0, uint32_t v = 0, int32_t kind = 1, uint32_t sel = "PoEL"_fc) {
    RNList l;
    EXPECT_EQ(pro->send(sel, p, &l, m, v, kind), 0);
    std::vector<int32_t> out;
    for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
    return out;
  }
};

TEST_F(ProviderTest, AfterAReloadNothingIsShownUntilTheModelersShowItAgain) {
  int32_t a = Provider("a");
  int32_t b = Provider("b");
  pro->send("PmSh"_fc, 0, a);
  pro->send("PmSh"_fc, a, b);
  pro->send("PoSG"_fc, "Glob"_fc, b);
  EXPECT_EQ(List(0), (std::vector<int32_t>{a}));
  EXPECT_EQ(pro->send("PoGG"_fc, "Glob"_fc), b);
  ASSERT_EQ(Save(), 0);

  view->send("Dspo"_fc);
  // Cleared so that Start does not dispose the same view a second time.
  view = nullptr;
  ASSERT_EQ(Reopen(), 0);
  Start();
  EXPECT_EQ(List(0), std::vector<int32_t>{});
  EXPECT_EQ(pro->send("PoGG"_fc, "Glob"_fc), 0);
  EXPECT_EQ(pro->send("PGtD"_fc, b), -1);
  EXPECT_EQ(pro->send("PoGP"_fc, b), a);  // the records stay in place

  // The call names the root as parent, but b keeps the parent recorded in the store. a therefore
  // appears at depth 1 and b below it at depth 2.
  pro->send("PmSh"_fc, 0, b);  // shows a first, under its recorded parent
  EXPECT_EQ(List(0), (std::vector<int32_t>{a}));
  EXPECT_EQ(pro->send("PGtD"_fc, b), 2);
}

TEST_F(ProviderTest, AnUnshownParentIsShownFirstAndOnlyAShownParentIsToldOfNewChildren) {
  int32_t top = Provider("top");
  int32_t mid = Provider("mid");
  int32_t c1 = Provider("c1");
  int32_t c2 = Provider("c2");
  pro->send("PmSh"_fc, 0, top);
  pro->send("PmSh"_fc, top, mid);
  pro->send("PmHd"_fc, mid);
  Notices().clear();

  // mid is hidden, so it is shown again under top first, and top's own parent hears 'PoXP' because
  // top gained a child. No 'PoXP' follows for mid itself, which was not shown when the call began;
  // it comes with c2 below, when mid is already there.
  pro->send("PmSh"_fc, mid, c1);
  EXPECT_EQ(Notices(), (std::vector<Notice>{{"PoXA"_fc, top, mid}, {"PoXP"_fc, 0, top}, {"PoXA"_fc, mid, c1}}));
  Notices().clear();
  pro->send("PmSh"_fc, mid, c2);
  EXPECT_EQ(Notices(), (std::vector<Notice>{{"PoXA"_fc, mid, c2}, {"PoXP"_fc, top, mid}}));
  EXPECT_EQ(pro->send("PGtD"_fc, c2), 3);
}

TEST_F(ProviderTest, ListsKeepWhatPassesTheFilter) {
  int32_t plain = Provider("a", 0x0);
  int32_t exp = Provider("b", 0x2);
  int32_t first = Provider("c", 0x1);
  int32_t both = Provider("d", 0x3);
  int32_t other = Provider("e", 0x40);
  for (int32_t p : {plain, exp, first, both, other}) pro->send("PmSh"_fc, 0, p);
  int32_t hidden = Provider("f", 0x2);
  pro->send("PmSh"_fc, 0, hidden);
  pro->send("PmHd"_fc, hidden);
  // Providers with 0x1 lead each list, then names decide, so the unfiltered order is c, d, a, b,
  // e. With m 0x3 and v 0x1 the masked flags must equal v: c passes with 0x1, d fails with 0x3.
  // With m 0x2 and v 0x3 one shared bit is enough, so c, d and b pass.
  struct Case {
    uint32_t m, v;
    std::vector<int32_t> want;
  } cases[] = {
      {0, 0, {first, both, plain, exp, other}},
      {0x2, 0x2, {both, exp}},
      {0x2, 0x3, {first, both, exp}},  // 0x1 lies outside the mask: any of
      {0x3, 0x1, {first}},
      {0x40, 0x40, {other}},
      {0x2, 0x0, {}},  // g AND m must be nonzero
  };
  for (const Case& c : cases) {
    EXPECT_EQ(List(0, c.m, c.v), c.want) << c.m << "/" << c.v;
    // The position counts within the filtered list, not among all children: with 0x2 for both
    // words, b is at 1 behind d.
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(pro->send("PoEF"_fc, 0, c.want[i], c.m, c.v, 1), intptr_t(i));
  }
  EXPECT_EQ(pro->send("PoEF"_fc, 0, hidden, 0, 0, 1), -1);
  EXPECT_EQ(pro->send("PoEF"_fc, 0, other, 0x2, 0x2, 1), -1);
}

TEST_F(ProviderTest, SortFirstFlagLeadsAndAKeepOrderParentKeepsInsertionOrder) {
  int32_t keep = Provider("keep", kProExpandable | kProKeepOrder);
  int32_t sorted = Provider("sorted");
  pro->send("PmSh"_fc, 0, keep);
  pro->send("PmSh"_fc, 0, sorted);
  std::vector<int32_t> underKeep, underSorted;
  for (const char* n : {"b", "a", "c"}) {
    // The names arrive as b, a, c, and c carries kProFirst. Sorted they read c, a, b, which is the
    // reverse of insertion; under the parent with kProKeepOrder they stay b, a, c and the flag has
    // no effect.
    int32_t p = Provider(n, std::string(n) == "c" ? kProFirst : 0);
    pro->send("PmSh"_fc, keep, p);
    underKeep.push_back(p);
    int32_t q = Provider(n, std::string(n) == "c" ? kProFirst : 0);
    pro->send("PmSh"_fc, sorted, q);
    underSorted.push_back(q);
  }
  EXPECT_EQ(List(keep), underKeep);
  EXPECT_EQ(List(sorted), (std::vector<int32_t>{underSorted[2], underSorted[1], underSorted[0]}));
  EXPECT_EQ(List(sorted, 0, 0, 0), (std::vector<int32_t>{underSorted[2], underSorted[1], underSorted[0]}));
  // Deep lists walk below each child.
  EXPECT_EQ(List(0, 0, 0, 1, "PoDL"_fc).size(), 8u);
}

TEST_F(ProviderTest, MovesRefuseADescendantAndAForeignRequestedParent) {
  int32_t a = Provider("a");
  int32_t b = Provider("b");
  int32_t c = Provider("c");
  int32_t d = Provider("d");
  pro->send("PmSh"_fc, 0, a);
  pro->send("PmSh"_fc, a, b);
  pro->send("PmSh"_fc, b, c);
  pro->send("PmSh"_fc, 0, d);
  // The new parent comes first. c lies below a, so this would hang a under its own descendant.
  EXPECT_EQ(pro->send("PMov"_fc, c, a), kProIntoItself);
  EXPECT_EQ(pro->send("PMov"_fc, 0, a), 0);  // same parent: nothing to do
  EXPECT_EQ(pro->send("PoGP"_fc, a), 0);

  EXPECT_EQ(pro->send("PmRP"_fc, c, d), kProRequested);  // not an ancestor
  EXPECT_EQ(pro->send("PmRP"_fc, c, a), 0);
  // Taking b to d would carry c out from under a, the parent c has asked for. Moving a itself is
  // allowed, since c then still has a above it.
  EXPECT_EQ(pro->send("PMov"_fc, d, b), kProRequested);  // c must stay under a
  EXPECT_EQ(pro->send("PMov"_fc, d, a), 0);              // a moves along with c
  EXPECT_EQ(pro->send("PoGP"_fc, a), d);
  // The chain is now d, a, b, c, one level deeper than before for c.
  EXPECT_EQ(pro->send("PGtD"_fc, c), 4);
  EXPECT_EQ(Notices().back(), (Notice{"PoXT"_fc, d, a}));
}

TEST_F(ProviderTest, NineLinksResolveAndTheTenthFails) {
  ASSERT_GT(pro->send("PLCT"_fc, "Lnk1"_fc, 0), 0);
  int32_t target = Provider("t");
  pro->send("PmSh"_fc, 0, target);
  int32_t last = target;
  for (int i = 1; i <= 10; ++i) {
    // Each link points at the one made before it, so link i is i steps from the target. The loop
    // passes at nine steps and expects kProUnresolved at ten.
    last = int32_t(pro->send("PLNL"_fc, "Lnk1"_fc, nullptr, last));
    ASSERT_GT(last, 0);
    int32_t p = last;
    intptr_t r = pro->send("PRvL"_fc, &p, 0);
    if (i < 10) {
      EXPECT_EQ(r, 0) << i;
      EXPECT_EQ(p, target) << i;
    } else {
      EXPECT_EQ(r, kProUnresolved);
    }
  }
  int32_t one = last;
  // With 1 as the last word only one step is taken, from the tenth link to the ninth. It succeeds
  // where full resolution failed, and the first link to the ninth is again the tenth.
  EXPECT_EQ(pro->send("PRvL"_fc, &one, 1), 0);
  EXPECT_EQ(pro->send("PEnL"_fc, one, 0), last);
  EXPECT_EQ(pro->send("PGAb"_fc, last), intptr_t(kProExpandable | kProIsLink));
}

TEST_F(ProviderTest, NestedBracketsGiveOnePairOfNotices) {
  int32_t a = Provider("a");
  int32_t b = Provider("b");
  pro->send("PmSh"_fc, 0, a);
  pro->send("PmSh"_fc, a, b);
  Notices().clear();
  // Brackets count per provider: only the first opening and the last closing are announced, the
  // pair in between is silent.
  pro->send("PmUg"_fc, b, 1);
  pro->send("PmUg"_fc, b, 1);
  pro->send("PmUg"_fc, b, 0);
  pro->send("PmUg"_fc, b, 0);
  EXPECT_EQ(Notices(), (std::vector<Notice>{{"PoXU"_fc, b, 1}, {"PoXU"_fc, b, 0}}));
  Notices().clear();
  pro->send("PmUg"_fc, a, 1);
  pro->send("PmUg"_fc, b, 1);
  pro->send("PmUg"_fc, b, 0);  // a still open above: no closing notice
  pro->send("PmUg"_fc, a, 0);
  EXPECT_EQ(Notices(), (std::vector<Notice>{{"PoXU"_fc, a, 1}, {"PoXU"_fc, b, 1}, {"PoXU"_fc, a, 0}}));
}

// The sender passes only p and 3. The store and the modeler are put in on the way, and -1 shows
// that one of them did not arrive; a refnum of 12 would give 123.
intptr_t answerQuery(ModuleData*, ModuleData* store, ModuleData* modeler, intptr_t p, intptr_t a0) {
  return store && modeler ? p * 10 + a0 : -1;
}
// A responder already set is left in place, so the first member to claim a selector keeps it.
// Other selectors are not claimed, which is how 'Othr' ends as kDbNoResponder.
void claimQuery(ModuleData* self, ModuleData*, ModuleData*, ModuleData** responder, int* found, uint32_t sel) {
  if (sel == "Qury"_fc && !*responder) {
    *responder = self;
    *found = 1;
  }
}

TEST_F(ProviderTest, MessagesReachTheControllerOrSayWhyNot) {
  int32_t p = Provider("p");
  pro->send("PmSh"_fc, 0, p);
  // The controller exists but knows no such selector. That is a different result from
  // kProNoController, which the record without a controller gives below.
  EXPECT_EQ(pro->send("PoMg"_fc, "Nope"_fc, p), kProNoHandler);
  EXPECT_EQ(pro->send("PoCo"_fc, p), ToWord(ctl));
  EXPECT_EQ(pro->send("PoCo"_fc, 0), pro->send("PoCo"_fc, 0));
  EXPECT_NE(pro->send("PoCo"_fc, 0), 0);  // the root: the default controller

  // A record of a module with no controller has none.
  int32_t lone = int32_t(store->send("TSDN"_fc, "Lone"_fc, 0, store->send("TSNM"_fc, "NoCt"_fc, 0)));
  EXPECT_EQ(pro->send("PoCo"_fc, lone), 0);
  EXPECT_EQ(pro->send("PoMg"_fc, "PGNm"_fc, lone), kProNoController);
  TString s;
  EXPECT_EQ(pro->send("PGNm"_fc, lone, &s, 0), kProNoController);

  // Routed through the module's modeler to the member that claims the selector.
  ClassData* rc = Subclass(Root());
  ModDefine(rc, "FdRs"_fc, Hnd<claimQuery>);
  ModDefine(rc, "Qury"_fc, Hnd<answerQuery>);
  ModuleData* responder = NewOf(rc);
  // Joining the pool named by the module's signature is what lets the routed query find this
  // object.
  responder->send("poAd"_fc, intptr_t(kModSig));
  EXPECT_EQ(pro->send("PoRs"_fc, "Qury"_fc, p, 3), p * 10 + 3);
  EXPECT_EQ(pro->send("PoRs"_fc, "Othr"_fc, p, 3), kDbNoResponder);
  responder->send("Dspo"_fc);

  // Instances open through the tree are the controller's counted ones.
  ModuleData* out = reinterpret_cast<ModuleData*>(1);
  // Opening through the tree and asking the controller with 'PInG' must give the same object.
  // After the one close 'PInB' is back at 0.
  EXPECT_EQ(pro->send("PInO"_fc, p, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(ctl->send("PInG"_fc, p), ToWord(out));
  EXPECT_EQ(pro->send("PInC"_fc, p), 0);
  EXPECT_EQ(ctl->send("PInB"_fc, p), 0);
}

TEST_F(ProviderTest, ABatchShowsUnderOneBracketAndUnshowAllDetaches) {
  int32_t top = Provider("top");
  pro->send("PmSh"_fc, 0, top);
  int32_t a = Provider("a");
  int32_t b = Provider("b");
  pro->send("PmSh"_fc, top, a);
  Notices().clear();
  RNList l;
  l.Add(a);
  l.Add(b);
  pro->send("PmLS"_fc, top, &l);
  // a was already shown, so only b is announced, and top's parent hears of the change once. Both
  // fall inside the pair of 'PoXU' notices for top.
  EXPECT_EQ(Notices(), (std::vector<Notice>{{"PoXU"_fc, top, 1}, {"PoXA"_fc, top, b}, {"PoXP"_fc, 0, top},
                                             {"PoXU"_fc, top, 0}}));
  EXPECT_EQ(List(top).size(), 2u);

  Notices().clear();
  pro->send("PmUA"_fc, top);
  EXPECT_EQ(List(top), std::vector<int32_t>{});
  // Unlike hiding, this also cuts the children off: a has no parent left, whereas a hidden
  // provider keeps its recorded one.
  EXPECT_EQ(pro->send("PoGP"_fc, a), 0);
  EXPECT_EQ(pro->send("PGtD"_fc, b), -1);
  EXPECT_EQ(Notices().size(), 4u);  // bracket, two hidden, bracket
}

TEST_F(ProviderTest, ExpandFindsMatchesBelowExpandableProviders) {
  int32_t folder = Provider("folder", kProExpandable);
  int32_t leaf = Provider("leaf", 0x40);
  int32_t other = Provider("other", 0x80);
  pro->send("PmSh"_fc, 0, folder);
  pro->send("PmSh"_fc, folder, leaf);
  pro->send("PmSh"_fc, folder, other);
  RNList in, out;
  in.Add(folder);
  // The folder's own flags do not match and it is not returned. The search goes below it and finds
  // leaf; other has 0x80 and fails the filter.
  EXPECT_EQ(pro->send("PoEp"_fc, &in, &out, 0x40, 0x40), 0);
  ASSERT_EQ(out.Count(), 1);
  EXPECT_EQ(out.Enum(0), leaf);

  EXPECT_EQ(pro->send("PUBy"_fc, folder, folder, 1), folder);
  // With 1 the folder above the leaf is not found; with 0 on the next line it is.
  EXPECT_EQ(pro->send("PUBy"_fc, leaf, folder, 1), 0);
  EXPECT_EQ(pro->send("PUBy"_fc, leaf, folder, 0), folder);
  EXPECT_EQ(pro->send("PTIn"_fc, leaf, folder), 1);
  EXPECT_EQ(pro->send("PTIn"_fc, leaf, other), 0);
}

TEST_F(ProviderTest, ClearingAGlobalOnAStoreWithoutGlobalsMakesNothing) {
  int32_t root = int32_t(store->send("TSDM"_fc, kProviderSig));
  // Starts at -1, so the final 0 shows that the failed lookup wrote to it.
  int g = -1;
  EXPECT_EQ(pro->send("PoSG"_fc, "Glob"_fc, 0), 0);
  EXPECT_NE(store->send("TSHG"_fc, root, "PGL#"_fc, &g), 0);
  EXPECT_EQ(g, 0);
}

// ---- Collections ----

std::vector<std::string>& Proposals() {
  static std::vector<std::string> v;
  return v;
}
// Accepts each proposal the first time; one seen before is cancelled.
int answerProposal(int kind, const intptr_t* w) {
  EXPECT_EQ(kind, kQueryTextEntry);
  EXPECT_EQ(w[1], kCollNameMax);
  std::string proposal = FromWord<TString*>(w[0])->ToUtf8();
  bool seen = std::find(Proposals().begin(), Proposals().end(), proposal) != Proposals().end();
  Proposals().push_back(proposal);
  return seen ? kQueryCancelled : kQueryAccepted;
}
constexpr int kShortGroup = 7;
constexpr int kLongGroup = 8;
// The type name depends on the group handed to 'PcCT', while the other texts are the same for both
// groups. That makes "New Set" from the short one and a name over the limit from the long one.
bool collTexts(int group, uint32_t key, std::u16string* out) {
  std::map<uint32_t, std::u16string> texts = {
      {"DCNm"_fc, u"New %s"}, {"DCNN"_fc, u"New %s %d"}, {"NCPt"_fc, u"Name the %s"}, {"CoN0"_fc, u"%s"}};
  if (key == "CoTN"_fc && group == kShortGroup) texts[key] = u"Set";
  if (key == "CoTN"_fc && group == kLongGroup) texts[key] = u"Storage set with a very long type name";
  auto it = texts.find(key);
  if (it == texts.end()) return false;
  *out = it->second;
  return true;
}

TEST_F(ProviderTest, NamingProposesTheDefaultThenNumberedNamesCut) {
  RMSetTextSource(collTexts);
  SetQueryAnswerer(answerProposal);
  Proposals().clear();
  ASSERT_GT(pro->send("PcCT"_fc, "Coll"_fc, kShortGroup, kProExpandable), 0);
  ASSERT_GT(pro->send("PcCT"_fc, "Long"_fc, kLongGroup, kProExpandable), 0);
  int32_t c0 = int32_t(pro->send("PcNC"_fc, "Coll"_fc, nullptr));
  // "New Set" is taken by c0, so the numbering starts at 1 and goes on to 2.
  for (int i = 0; i < 2; ++i) EXPECT_GT(pro->send("PcNC"_fc, "Coll"_fc, nullptr), 0);
  EXPECT_EQ(Proposals(), (std::vector<std::string>{"New Set", "New Set 1", "New Set 2"}));

  // Cut to 31 characters, the numbered names of a long type are all alike: the
  // proposal stops at the taken name and the user's cancel makes nothing.
  Proposals().clear();
  // The cut falls inside "long" and leaves "New Storage set with a very lon". A number would come
  // after the cut, so the numbered names equal the plain one and the second proposal repeats the
  // first.
  std::string cutName = std::string("New Storage set with a very long type name").substr(0, 31);
  EXPECT_GT(pro->send("PcNC"_fc, "Long"_fc, nullptr), 0);
  EXPECT_EQ(pro->send("PcNC"_fc, "Long"_fc, nullptr), 0);
  EXPECT_EQ(Proposals(), (std::vector<std::string>{cutName, cutName}));

  TString name;
  pro->send("PGNm"_fc, c0, &name, 0);
  EXPECT_EQ(name.ToUtf8(), "New Set");
  EXPECT_EQ(pro->send("PcFC"_fc, "Coll"_fc, &name), c0);
  SetQueryAnswerer(nullptr);
  RMSetTextSource(nullptr);

  // A collection with a shown member stays.
  pro->send("PmSh"_fc, 0, c0);
  int32_t member = Provider("m");
  pro->send("PmSh"_fc, 0, member);
  ASSERT_GT(pro->send("PLCT"_fc, "Coll"_fc, 0), 0);
  int32_t link = int32_t(pro->send("PLnk"_fc, c0, member));
  ASSERT_GT(link, 0);
  // Linking the same member again returns the link already there instead of adding a second.
  EXPECT_EQ(pro->send("PLnk"_fc, c0, member), link);
  EXPECT_EQ(pro->send("PoGI"_fc, c0, 0), link);
  // The link counts as a shown child, so the collection cannot be removed. Once 'PULk' takes it
  // out the same call succeeds and the name is no longer found.
  EXPECT_EQ(pro->send("PFog"_fc, c0, 0), kProStillShown);
  EXPECT_EQ(pro->send("PULk"_fc, c0, member), 0);
  EXPECT_EQ(pro->send("PoGI"_fc, c0, 0), 0);
  EXPECT_EQ(pro->send("PFog"_fc, c0, 0), 0);
  EXPECT_EQ(pro->send("PcFC"_fc, "Coll"_fc, &name), 0);
}

bool linkTexts(int group, uint32_t key, std::u16string* out) {
  // Answers only for the group handed to 'PLCT' in the test below, so the name can come from no
  // other registration.
  if (group != 9 || key != "LkN0"_fc) return false;
  *out = u"%s (%s)";
  return true;
}

TEST_F(ProviderTest, ALinkIsNamedFromItsTargetAndItsOwnName) {
  RMSetTextSource(linkTexts);
  ASSERT_GT(pro->send("PLCT"_fc, "Lnk1"_fc, 9), 0);
  int32_t target = Provider("target");
  pro->send("PmSh"_fc, 0, target);
  int32_t link = int32_t(pro->send("PLNL"_fc, "Lnk1"_fc, nullptr, target));
  ASSERT_GT(link, 0);
  TString name;
  EXPECT_EQ(pro->send("PGNm"_fc, link, &name, 0), 0);
  // The link was made without a name and took its target's, so both places in "%s (%s)" show the
  // same word.
  EXPECT_EQ(name.ToUtf8(), "target (target)");
  // At the end of ten links the target is out of reach: the link's own name.
  int32_t last = link;
  TString own = TString::FromUtf8("mine");
  // Links 2 to 10 extend the chain, and only the tenth gets a name of its own. Ten steps are one
  // more than can be resolved, so the first place in the format stays empty.
  for (int i = 2; i <= 10; ++i) last = int32_t(pro->send("PLNL"_fc, "Lnk1"_fc, i == 10 ? &own : nullptr, last));
  pro->send("PGNm"_fc, last, &name, 0);
  EXPECT_EQ(name.ToUtf8(), " (mine)");
  RMSetTextSource(nullptr);
  EXPECT_EQ(pro->send("PLNL"_fc, "None"_fc, nullptr, target), 0);  // no such link type

  // Showing the target shows its links, flagged as links.
  pro->send("PmHd"_fc, target);
  pro->send("PmSh"_fc, 0, target);
  EXPECT_GE(pro->send("PGtD"_fc, link), 1);
  EXPECT_EQ(pro->send("PGAb"_fc, link), intptr_t(kProExpandable | kProIsLink));
}

TEST_F(ProviderTest, PositionsAndTheInvisibleMark) {
  int32_t a = Provider("a");
  int32_t b = Provider("b");
  int32_t loose = Provider("loose");
  pro->send("PmSh"_fc, 0, a);
  pro->send("PmSh"_fc, 0, b);
  EXPECT_EQ(pro->send("PoGX"_fc, b), 1);
  EXPECT_EQ(pro->send("PoSX"_fc, b, 0), 0);
  // b was second and moves to position 0, ahead of a, so the order by name no longer holds here.
  // loose has never been shown under a parent and therefore has no position to change.
  EXPECT_EQ(pro->send("PoGX"_fc, b), 0);
  EXPECT_EQ(pro->send("PoIA"_fc, 0, 0), b);
  EXPECT_EQ(pro->send("PoSX"_fc, loose, 0), kProNotFound);

  Notices().clear();
  pro->send("PmSI"_fc, a, 1);
  // The mark is added to the flags the controller gives and is also seen on the record itself. The
  // controller's table never learns of it, so the flags return to kProExpandable when it is taken
  // off.
  EXPECT_EQ(pro->send("PGAb"_fc, a), intptr_t(kProExpandable | kProInvisible));
  EXPECT_EQ(store->send("TSTI"_fc, a), 1);
  EXPECT_EQ(pro->send("PmAU"_fc, a, 0), 0);  // looked up again: the mark stays
  pro->send("PmSI"_fc, a, 0);
  EXPECT_EQ(pro->send("PGAb"_fc, a), intptr_t(kProExpandable));
}

TEST_F(ProviderTest, RenamingToItsOwnNameChangesNothing) {
  RMSetTextSource(collTexts);
  ASSERT_GT(pro->send("PcCT"_fc, "Coll"_fc, kShortGroup, kProExpandable), 0);
  TString first = TString::FromUtf8("First");
  int32_t c = int32_t(pro->send("PcNC"_fc, "Coll"_fc, &first));
  ASSERT_GT(c, 0);
  pro->send("PmSh"_fc, 0, c);
  SetQueryAnswerer([](int, const intptr_t*) { return kQueryAccepted; });  // keeps the proposal
  // The accepted text is the collection's present name. That must not be refused as already taken,
  // although a search by name would find c itself.
  EXPECT_EQ(pro->send("PRen"_fc, c, nullptr), 0);
  SetQueryAnswerer([](int, const intptr_t*) { return kQueryCancelled; });
  EXPECT_EQ(pro->send("PRen"_fc, c, nullptr), kQueryCancelled);
  SetQueryAnswerer(nullptr);
  TString second = TString::FromUtf8("Second");
  Notices().clear();
  EXPECT_EQ(pro->send("PRen"_fc, c, &second), 0);
  // The search finds c under the new name and no longer under the old one, so no second entry is
  // left behind.
  EXPECT_EQ(pro->send("PcFC"_fc, "Coll"_fc, &second), c);
  EXPECT_EQ(pro->send("PcFC"_fc, "Coll"_fc, &first), 0);
  RMSetTextSource(nullptr);
  intptr_t ables = 0;
  EXPECT_EQ(pro->send("PAbl"_fc, c, &ables, 0), 0);
  EXPECT_EQ(ables, 0xE);  // no shown member
}

// ---- Stored records ----

ClassData* ContainerClass();
// Works like modSetup, with 'CMod' as the signature given along with the store.
intptr_t conSetup(ModuleData*, ModuleData* store) { return ContainerClass()->pass("Setu"_fc, store, "CMod"_fc, 0); }
ClassData* ContainerClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(gProConClass);
    ModDefine(cls, "Setu"_fc, Hnd<conSetup>);
  }
  return cls;
}

// The header and data of a record as STOREFORMAT.md and PROVIDERFORMAT.md lay them out.
Bytes Headed(uint32_t type, uint32_t owner, uint32_t tag, uint32_t w8, uint32_t w12, uint32_t size) {
  Bytes b;
  Add32(b, type);
  Add16(b, 0);
  Add16(b, 0);
  Add32(b, owner);
  Add32(b, size);
  b.resize(20);
  Add32(b, tag);
  Add16(b, 256);
  Add16(b, 256);
  Add32(b, w8);
  Add32(b, w12);
  b.resize(20 + size);
  return b;
}
// The record's bytes without its item count and items.
Bytes Record(const Bytes& element, uint32_t dataSize) {
  // Takes at most the header and dataSize bytes. A shorter element is copied as it is and then
  // fails the comparison, instead of being read past its end.
  Bytes b(element.begin(), element.begin() + std::min<size_t>(element.size(), 20 + dataSize));
  // Headed leaves this header word 0, so it is cleared here to keep it out of the comparison.
  if (b.size() >= 20) std::fill(b.begin() + 16, b.begin() + 20, 0);
  return b;
}

TEST_F(ProviderTest, SpecsAndContainersAreStoredFieldByField) {
  int32_t root = int32_t(store->send("TSDM"_fc, kProviderSig));
  ASSERT_GT(root, 0);
  // The four bytes of these flags all differ, so a wrong byte order in the stored record cannot go
  // unnoticed.
  int32_t p = Provider("p", 0x12345602);
  pro->send("PmSh"_fc, 0, p);
  int spec = 0;
  ASSERT_EQ(store->send("TSHG"_fc, p, "_psp"_fc, &spec), 0);
  Bytes want = Headed("ProS"_fc, uint32_t(root), "Pro."_fc, 0x12345602, 1, 24);
  EXPECT_EQ(Record(Element(spec), 24), want);
  EXPECT_EQ(want[20], '.');  // 'Pro.' as its u32, little-endian
  EXPECT_EQ(want[23], 'P');

  ModuleData* con = FromWord<ModuleData*>(ContainerClass()->send("SdNw"_fc, store));
  ASSERT_NE(con, nullptr);
  int32_t c = int32_t(con->send("PoCC"_fc, 0, "Key1"_fc, 0x10005, 0x2));
  ASSERT_GT(c, 0);
  // The key identifies the container: asking again returns the same one. With 0 for the key a new
  // one is made.
  EXPECT_EQ(con->send("PoCC"_fc, 0, "Key1"_fc, 0x10005, 0x2), c);
  EXPECT_NE(con->send("PoCC"_fc, 0, 0, 0x10005, 0x2), c);
  EXPECT_EQ(con->send("PoGC"_fc, "Key1"_fc), c);
  Bytes cw = Headed("PCnr"_fc, uint32_t(con->send("SdRR"_fc)), "PCn."_fc, 0x10005, 0x2, 24);
  // Headed writes zero for the 16-bit field at offset 4, so the mark of a shared record is put
  // into its low byte by hand.
  cw[4] = kDLShared;
  EXPECT_EQ(Record(Element(c), 24), cw);
  EXPECT_EQ(pro->send("PGtD"_fc, c), 1);  // shown under its requested parent, the root
  EXPECT_EQ(pro->send("PGAb"_fc, c), 0x2);
}

}  // namespace
