// Selectors in a keyed store applied to a tree: groups, kinds, disabled conditions.
#include <algorithm>
#include <functional>
#include <tuple>
#include <map>

#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "tree/selector.h"
#include "tree/treeclass.h"

namespace {
// Runs selectors held in a keyed store against a small tree and compares the files left marked
// with an expected list. Condition controllers create records in the store, a selector's include
// and exclude lists refer to those records, and 'Tslt' asks the controllers about the tree's nodes
// and sets or clears the mark. The fixtures build on each other, each adding condition kinds to
// the same store and tree, so a derived SetUp runs its base first and a derived TearDown runs its
// base last. Other tests compare stored blocks byte for byte, or damage them and expect the
// condition to take nothing.
constexpr uint32_t kMark = 0x2;
// File dates fall on either side of the limit: at 200, kCndBefore takes the files dated 100 and
// kCndNotBefore those dated 300. No file has the limit itself as its date.
constexpr uint64_t kOld = 100, kNew = 300, kLimit = 200;

// A tree class whose folders flagged 0x20 are 'SysF' folders.
intptr_t sysFolder(ModuleData* self, int32_t folder, uint32_t kind) {
  // Both parts must hold: a folder with the flag still gives 0 when asked about another kind of
  // special folder.
  return kind == "SysF"_fc && (TreeNodeSpace(self)->Flags(folder) & 0x20) != 0;
}

// Owns a tree of five folders and seven files, the selectors module and four condition
// controllers. Files have positive references and folders negative ones, and names maps only the
// files, so results can be compared by file name. The helpers return store ids, which can go
// straight into a list.
class SelectTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Create();
    sels = Controller(gSelectorsClass, kSelectorsModule);
    path = Controller(gCondPathClass, "TPth"_fc);
    attr = Controller(gCondAttrClass, "TAtt"_fc);
    date = Controller(gCondDateClass, "TDat"_fc);
    folder = Controller(gCondFolderClass, "TSpF"_fc);
    // The subclass is made once and shared by the tests that run in this process; its handler is
    // defined at the same moment, so later SetUps only make new objects of it.
    static ClassData* cls = nullptr;
    if (!cls) {
      cls = Subclass(SpineLookup("@gtr"_fc));
      ModDefine(cls, "TTFd"_fc, Hnd<sysFolder>);
    }
    tree = NewOf(cls);
    tree->send("Setu"_fc);
    ASSERT_EQ(tree->send("Tnew"_fc, "Disk"_fc, nullptr), 0);
    TreeNodes& t = *TreeNodeSpace(tree);
    // Folders get fixed identities 2 to 6, and the files below then ask the tree for the next one.
    // a.txt and b.doc lie directly in R, and Deep lies inside Sys, so f.txt is two folders down
    // and shows whether a condition on Sys reaches all the way.
    const int32_t r = t.Add(0, u"R", true, 2);
    const int32_t docs = t.Add(r, u"Docs", true, 3), sys = t.Add(r, u"Sys", true, 4);
    const int32_t deep = t.Add(sys, u"Deep", true, 5), other = t.Add(r, u"Other", true, 6);
    // This flag is what sysFolder looks for, so Sys alone is a 'SysF' folder; Deep is not flagged
    // and is reached only as part of what Sys holds.
    t.SetFlags(sys, 0x20, 0);
    struct {
      const char16_t* name;
      int32_t in;
      uint32_t attrs;
      uint64_t when;
    } files[] = {{u"a.txt", r, 0, kOld},   {u"b.doc", r, 0x20, kNew}, {u"c.txt", docs, 0, kOld},
                 {u"d.tmp", docs, 0, kNew}, {u"e.dll", sys, 0, kOld}, {u"f.txt", deep, 0, kNew},
                 {u"g.txt", other, 0, kNew}};
    for (const auto& f : files) {
      const int32_t a = t.Add(f.in, f.name, false, t.NextIdentity());
      // Attributes are written straight into the node's bytes, and only the low byte of the value
      // is kept.
      t.Node(a)[treefmt::kAttributes] = uint8_t(f.attrs);
      t.SetWide(a, treefmt::kDate, f.when);
      names[a] = f.name;
    }
  }
  void TearDown() override {
    // The pointers start as null and are tested here because SetUp can stop early at its ASSERT.
    // The store was given to the controllers in their 'Setu', so the base class takes it down
    // after they are gone.
    if (tree) tree->send("Dspo"_fc);
    for (ModuleData* c : {sels, path, attr, date, folder})
      if (c) c->send("Dspo"_fc);
    StoreTest::TearDown();
  }
  ModuleData* Controller(ClassData* cls, uint32_t type) {
    ModuleData* c = NewOf(cls);
    // The arguments of 'Setu' depend on the class: selectors need only the store, the other kinds
    // also their type code, and the special folder kind a platform code and one more argument.
    if (cls == gSelectorsClass)
      EXPECT_EQ(c->send("Setu"_fc, store), 0);
    else if (cls == gCondFolderClass)
      EXPECT_EQ(c->send("Setu"_fc, store, type, 0, "PWin"_fc, 0, 0), 0);
    else
      EXPECT_EQ(c->send("Setu"_fc, store, type, 0, 0, 0), 0);
    return c;
  }
  int32_t Selector() { return int32_t(store->send("TSDN"_fc, kSelectorType, 0, sels->send("SdRR"_fc))); }
  // A new condition of a kind with its data.
  template <class Data>
  int32_t Cond(ModuleData* kind, const Data& data, bool disabled = false) {
    // The condition is created empty, then its data is set through its own controller. Only the
    // address of data travels with the message, so the caller has to pair each kind with the
    // record type it expects: CndName for paths, a 32-bit word for attributes, CndDate for dates.
    const int32_t c = int32_t(kind->send("ciCC"_fc, 0, 0));
    EXPECT_GT(c, 0);
    EXPECT_EQ(kind->send("ciSD"_fc, c, &data), 0);
    if (disabled) {
      // The common record is read, changed and written back whole, so that its other fields, the
      // kind among them, keep their values.
      CndCommon common;
      EXPECT_EQ(store->send("TSND"_fc, "ciGC"_fc, c, &common), 0);
      common.disabled = 1;
      EXPECT_EQ(store->send("TSND"_fc, "ciSC"_fc, c, &common), 0);
    }
    return c;
  }
  int32_t Path(uint32_t match, const char16_t* text, bool disabled = false) {
    return Cond(path, CndName{match, 0, TString(text)}, disabled);
  }
  int32_t Attr(uint32_t mask) { return Cond(attr, mask); }
  int32_t Date(uint32_t compare, bool disabled = false) {
    return Cond(date, CndDate{compare, 0, TTreeDate{kLimit}}, disabled);
  }
  int32_t Special(uint32_t kind) { return Cond(folder, kind); }
  // A separator is a store record like a condition and needs its own id for each use, which is why
  // Fill makes a new one for each 0.
  int32_t Separator() { return int32_t(store->send("TSDN"_fc, kGroupSeparator, 0, sels->send("SdRR"_fc))); }
  // Fills a list: 0 in groups starts a new group.
  void Fill(int32_t sel, uint32_t key, const std::vector<int32_t>& entries) {
    // Position -1 puts each entry behind those already there, so the list keeps the order of
    // entries. The first group needs no 0, since inserting into an empty list makes its head
    // separator.
    for (int32_t e : entries) EXPECT_EQ(sels->send("CndI"_fc, key, sel, e ? e : Separator(), -1, 0), 0);
  }
  // The files left with the mark; every folder must have lost it.
  std::vector<std::u16string> Marked() {
    std::vector<std::u16string> out;
    TreeNodes& t = *TreeNodeSpace(tree);
    t.Walk(0, [&](int32_t r) {
      if (r < 0) {
        EXPECT_EQ(t.Flags(r) & kMark, 0u);
      }
      // Only files are collected, with their names looked up by reference. The walk goes through
      // the tree in its own order, so the result is sorted below, and expected lists have to be
      // written in ascending order.
      if (r > 0 && (t.Flags(r) & kMark)) out.push_back(names[r]);
    });
    std::sort(out.begin(), out.end());
    return out;
  }

  ModuleData *sels = nullptr, *path = nullptr, *attr = nullptr, *date = nullptr, *folder = nullptr;
  ModuleData* tree = nullptr;
  std::map<int32_t, std::u16string> names;
};
}  // namespace

TEST_F(SelectTest, GroupsOfEveryKind) {
  struct Case {
    const char* what;
    std::vector<int32_t> inc, exc;
    std::vector<std::u16string> want;
  };
  // A 0 between conditions starts a new group. Paths begin below R: "*\?.t*" passes over "a.txt",
  // which has no backslash, but takes "Docs\c.txt" and "Sys\Deep\f.txt". In the exclude group of
  // two conditions, a.txt and c.txt end in .txt but are dated 100, so only f.txt and g.txt meet
  // both and drop out. All these conditions are created before the loop starts and live in the one
  // store; only the selectors are made per case.
  const std::vector<Case> cases = {
      {"one path condition", {Path(kCndEnds, u".txt")}, {}, {u"a.txt", u"c.txt", u"f.txt", u"g.txt"}},
      {"a group holds when all hold", {Path(kCndEnds, u".txt"), Date(kCndBefore)}, {}, {u"a.txt", u"c.txt"}},
      {"groups are alternatives", {Path(kCndEnds, u".txt"), 0, Attr(0x20)}, {},
       {u"a.txt", u"b.doc", u"c.txt", u"f.txt", u"g.txt"}},
      {"a folder path takes what it holds", {Path(kCndIs, u"Docs\\")}, {}, {u"c.txt", u"d.tmp"}},
      {"wildcards", {Path(kCndWildcard, u"*\\?.t*")}, {}, {u"c.txt", u"d.tmp", u"f.txt", u"g.txt"}},
      {"a special folder takes what it holds, deep", {Special("SysF"_fc)}, {}, {u"e.dll", u"f.txt"}},
      {"exclude a special folder", {Path(kCndWildcard, u"*")}, {Special("SysF"_fc)},
       {u"a.txt", u"b.doc", u"c.txt", u"d.tmp", u"g.txt"}},
      {"an exclude group needs all of its conditions", {Path(kCndWildcard, u"*")},
       {Path(kCndEnds, u".txt"), Date(kCndNotBefore)}, {u"a.txt", u"b.doc", u"c.txt", u"d.tmp", u"e.dll"}},
      {"exclude groups are alternatives", {Path(kCndContains, u".")}, {Attr(0x20), 0, Path(kCndBegins, u"Other\\")},
       {u"a.txt", u"c.txt", u"d.tmp", u"e.dll", u"f.txt"}},
      {"disabled conditions are skipped", {Path(kCndEnds, u".txt"), Date(kCndBefore, true)}, {},
       {u"a.txt", u"c.txt", u"f.txt", u"g.txt"}},
      {"a group of disabled conditions counts for nothing", {Path(kCndEnds, u".txt", true), 0, Attr(0x20)}, {},
       {u"b.doc"}},
      {"an empty include list takes nothing", {}, {Attr(0x20)}, {}},
      {"nor does one of disabled conditions", {Path(kCndWildcard, u"*", true)}, {}, {}},
  };
  for (const Case& c : cases) {
    const int32_t sel = Selector();
    Fill(sel, kIncludeList, c.inc);
    Fill(sel, kExcludeList, c.exc);
    // The mark is set beforehand, so a node that 'Tslt' merely leaves alone shows up as a wrong
    // mark. Without this, a case that expects no files would pass even if nothing had been done.
    ASSERT_EQ(tree->send("Tall"_fc, kMark, 0), 0);
    EXPECT_EQ(tree->send("Tslt"_fc, sels, sel, kMark), 0) << c.what;
    EXPECT_EQ(Marked(), c.want) << c.what;
  }
}

TEST_F(SelectTest, ListsKeepTheirShape) {
  const int32_t sel = Selector();
  const int32_t a = Path(kCndIs, u"a.txt"), b = Attr(1), c = Date(kCndBefore);
  // One insertion into an empty list gives two entries, because the list must open with a
  // separator; the caller adds only the condition.
  EXPECT_EQ(sels->send("CndI"_fc, kIncludeList, sel, a, -2, 1), 0);
  EXPECT_EQ(sels->send("IsCn"_fc, a), 1);
  RNList list;
  ASSERT_EQ(sels->send("CndH"_fc, kIncludeList, sel, &list, 0), 2);
  const int32_t head = list.Enum(0);
  EXPECT_EQ(uint32_t(sels->send("Gsig"_fc, head)), kGroupSeparator);
  // Separators share the list with conditions but are not conditions themselves, so code that goes
  // through a list can tell them apart with 'IsCn'.
  EXPECT_EQ(sels->send("IsCn"_fc, head), 0);
  EXPECT_EQ(list.Enum(1), a);
  // Before and after an entry; never before the head.
  EXPECT_EQ(sels->send("CndI"_fc, kIncludeList, sel, b, a, 1), 0);
  // Asked to go before the head, c lands right behind it. The order is now head, c, a, b.
  EXPECT_EQ(sels->send("CndI"_fc, kIncludeList, sel, c, head, 0), 0);
  // With a last argument of 1 the list has one more entry in front, so the four entries start at
  // index 1 instead of 0 and the count is 5.
  ASSERT_EQ(sels->send("CndH"_fc, kIncludeList, sel, &list, 1), 5);
  EXPECT_EQ(list.Enum(1), head);
  EXPECT_EQ(list.Enum(2), c);
  EXPECT_EQ(list.Enum(4), b);
  // A separator goes with its group; the last condition takes the head with it.
  const int32_t sep = Separator(), d = Attr(2);
  // The list is now head, c, a, b, sep, d. Removing sep takes d as well and leaves four entries; a
  // second removal finds no such entry and gives kAlmoNoKey.
  Fill(sel, kIncludeList, {sep, d});
  EXPECT_EQ(sels->send("CndR"_fc, kIncludeList, sel, sep), 0);
  EXPECT_EQ(sels->send("CndH"_fc, kIncludeList, sel, &list, 0), 4);
  EXPECT_EQ(sels->send("CndR"_fc, kIncludeList, sel, sep), kAlmoNoKey);
  // Three removals empty a list of four, as the head goes with the last condition. The conditions
  // outlive their removal: a and b are put into lists again below.
  for (int32_t e : {a, b, c}) EXPECT_EQ(sels->send("CndR"_fc, kIncludeList, sel, e), 0);
  EXPECT_EQ(sels->send("CndH"_fc, kIncludeList, sel, &list, 0), 0);
  // 'CndR' with no list key empties both.
  Fill(sel, kIncludeList, {a});
  Fill(sel, kExcludeList, {b});
  EXPECT_EQ(sels->send("CndR"_fc, 0, sel, 0), 0);
  EXPECT_EQ(sels->send("CndH"_fc, kIncludeList, sel, &list, 0) + sels->send("CndH"_fc, kExcludeList, sel, &list, 0), 0);
}

TEST_F(SelectTest, ConditionRecords) {
  const int32_t p = Path(kCndBegins, u"Docs\\");
  CndName name;
  // 'TSND' passes the inner message on to the controller of the condition's kind. 'ciGD' answers 1
  // when the condition has data and fills the record the caller supplies.
  EXPECT_EQ(store->send("TSND"_fc, "ciGD"_fc, p, &name), 1);
  EXPECT_EQ(name.match, kCndBegins);
  EXPECT_EQ(name.text, TString(u"Docs\\"));
  // The stored blocks, byte for byte.
  const Bytes common(FromWord<const uint8_t*>(store->send("TSBP"_fc, p, kCondCommonKey)),
                     FromWord<const uint8_t*>(store->send("TSBP"_fc, p, kCondCommonKey)) + 20);
  Bytes want;
  // The common block is five 32-bit words, 20 bytes: the kind's type code, then popup, flags,
  // disabled and the rest, which are all zero in a new condition.
  Add32(want, "TPth"_fc);
  for (int i = 0; i < 4; ++i) Add32(want, 0);
  EXPECT_EQ(common, want);
  // Match, a zero word and the length take 12 bytes, five characters 10, two zero bytes bring that
  // to a multiple of four, and a last zero word follows: 12 + 10 + 2 + 4 = 28.
  ASSERT_EQ(store->send("TSBz"_fc, p, kCondDataKey), 28);
  const auto* d = FromWord<const uint8_t*>(store->send("TSBP"_fc, p, kCondDataKey));
  want.clear();
  Add32(want, kCndBegins);
  Add32(want, 0);
  Add32(want, 5);
  for (char16_t ch : std::u16string(u"Docs\\")) Add16(want, ch);
  Add16(want, 0);
  Add32(want, 0);
  EXPECT_EQ(Bytes(d, d + 28), want);
  const int32_t t = Date(kCndNotBefore);
  CndDate when;
  EXPECT_EQ(store->send("TSND"_fc, "ciGD"_fc, t, &when), 1);
  EXPECT_EQ(when.compare, kCndNotBefore);
  EXPECT_EQ(when.date.value, kLimit);
  // A kind's type reference is its module record.
  const int32_t typeRef = int32_t(sels->send("SGTR"_fc, "TAtt"_fc));
  EXPECT_EQ(typeRef, attr->send("SdRR"_fc));
  EXPECT_LT(sels->send("SGTR"_fc, "None"_fc), 0);
  // No data yet: 0 and a cleared record.
  const int32_t bare = int32_t(attr->send("ciCC"_fc, typeRef, 0));
  // The mask starts as 7 so that the test can tell a cleared record from one left untouched.
  uint32_t mask = 7;
  EXPECT_EQ(store->send("TSND"_fc, "ciGD"_fc, bare, &mask), 0);
  EXPECT_EQ(mask, 0u);
  // 'Crpl' puts the new condition in the old one's place; 'Cdup' copies.
  const int32_t sel = Selector();
  Fill(sel, kIncludeList, {p});
  const int32_t copy = int32_t(sels->send("Cdup"_fc, t));
  ASSERT_GT(copy, 0);
  EXPECT_EQ(sels->send("Crpl"_fc, p, copy), 0);
  // The condition is still reached under id p, and so stays in the selector's list, but it is now
  // a date condition. That is why p is read here with a CndDate, although it was made with a
  // CndName.
  EXPECT_EQ(store->send("TSND"_fc, "ciGD"_fc, p, &when), 1);
  EXPECT_EQ(when.compare, kCndNotBefore);
}

TEST_F(SelectTest, ChooserWordsAndFailures) {
  const int32_t sel = Selector(), pick = Selector();
  EXPECT_EQ(sels->send("GTFW"_fc, sel), 0);
  EXPECT_EQ(sels->send("SLFW"_fc, sel, 1), 0);
  EXPECT_EQ(sels->send("GTFW"_fc, sel), 1);
  // The pick is kept with sel as a saved choice. It is separate from sel's own lists, which stay
  // empty throughout this test.
  EXPECT_EQ(sels->send("WrFS"_fc, sel, pick), 0);
  EXPECT_EQ(sels->send("RdFS"_fc, sel), pick);
  Fill(pick, kIncludeList, {Attr(0x20)});
  // View 1 applies the saved pick, view 0 the selector's own (empty) lists.
  EXPECT_EQ(sels->send("TsSl"_fc, sel, tree, kMark, 1), 0);
  EXPECT_EQ(Marked(), std::vector<std::u16string>{u"b.doc"});
  EXPECT_EQ(sels->send("TsSl"_fc, sel, tree, kMark, 0), 0);
  EXPECT_EQ(Marked(), std::vector<std::u16string>{});
  // View 2 applies the selector's name condition alone; sel has none, so the call is turned down.
  EXPECT_EQ(sels->send("TsSl"_fc, sel, tree, kMark, 2), kErrBadArgument);
  EXPECT_EQ(sels->send("TsSl"_fc, pick, sels, kMark, 0), kTreeBadRef);  // not a tree
  // An entry that no loaded kind can test fails the selector and marks nothing.
  const int32_t junk = int32_t(store->send("TSDN"_fc, "Junk"_fc, 0, mod));
  Fill(pick, kIncludeList, {junk});
  ASSERT_EQ(tree->send("Tall"_fc, kMark, 0), 0);
  EXPECT_EQ(tree->send("Tslt"_fc, sels, pick, kMark), kAlmoNoKey);
  // A successful selection takes the mark off the folders, as Marked checks. The root still having
  // it shows that the failure came before any mark was cleared.
  EXPECT_EQ(TreeNodeSpace(tree)->Flags(TreeNodeSpace(tree)->Root()) & kMark, kMark);
  EXPECT_EQ(tree->send("Tslt"_fc, static_cast<ModuleData*>(nullptr), pick, kMark), kTreeBadRef);
}

namespace {
// Texts of the name kind's group, and of a kind with none.
bool NameTexts(int group, uint32_t key, std::u16string* out) {
  // The source answers for one text group only, and false tells the caller that there is no text.
  // In the template, %3{...} picks one of its alternatives by number, counting from 0, so match 2
  // gives "contains"; %4 is the text, %1 the pop-up choice and %2 the flag word in hex.
  if (group != kNameTexts) return false;
  if (key == "Name"_fc) *out = u"Name";
  else if (key == "tmpl"_fc) *out = u"%3{begins with|ends with|contains|is|matches} \"%4$s\" (%1$d, %2$x)";
  else return false;
  return true;
}

// Adds the kind that looks at a node's own name, where the path kind looks at the whole path below
// the root. Common lets a test set the pop-up and flag word that all kinds share.
class NameSelectTest : public SelectTest {
 protected:
  void SetUp() override {
    SelectTest::SetUp();
    name = NewOf(gCondNameClass);
    EXPECT_EQ(name->send("Setu"_fc, store), 0);
  }
  void TearDown() override {
    if (name) name->send("Dspo"_fc);
    // The text source is global, so one left in place would carry over into the next test;
    // NamesAndDescriptions relies on starting without one.
    RMSetTextSource(nullptr);
    SelectTest::TearDown();
  }
  int32_t Name(uint32_t match, const char16_t* text, bool disabled = false) {
    return Cond(name, CndName{match, 0, TString(text)}, disabled);
  }
  // Sets condition c's pop-up choice and flag word.
  int32_t Common(int32_t c, uint32_t popup, uint32_t flags) {
    // Reading first keeps the kind and the disabled state. The id is returned so that the call can
    // be wrapped around the one that creates the condition.
    CndCommon common;
    EXPECT_EQ(store->send("TSND"_fc, "ciGC"_fc, c, &common), 0);
    common.popup = popup;
    common.flags = flags;
    EXPECT_EQ(store->send("TSND"_fc, "ciSC"_fc, c, &common), 0);
    return c;
  }
  ModuleData* name = nullptr;
};
}  // namespace

// Match kinds by their stored numbers, on a node's own name.
TEST_F(NameSelectTest, MatchKindsByNumber) {
  // The kinds are given as plain numbers because those numbers are what the store holds:
  // renumbering the constants would change the meaning of stored selectors, and this table would
  // catch it. Number 5 stands for nothing; it takes no file, yet the selection itself succeeds. In
  // "?.t?p" the question marks stand for the d and the m of d.tmp.
  const struct {
    uint32_t match;
    const char16_t* text;
    std::vector<std::u16string> want;
  } cases[] = {
      {0, u"c", {u"c.txt"}},                                   // begins with
      {1, u".doc", {u"b.doc"}},                                // ends with
      {2, u".t", {u"a.txt", u"c.txt", u"d.tmp", u"f.txt", u"g.txt"}},  // contains
      {3, u"e.dll", {u"e.dll"}},                               // is
      {3, u"E.dll", {}},                                       // case counts
      {4, u"?.t?p", {u"d.tmp"}},                               // wildcard
      {5, u"a.txt", {}},                                       // no such kind
  };
  for (const auto& c : cases) {
    const int32_t sel = Selector();
    Fill(sel, kIncludeList, {Name(c.match, c.text)});
    EXPECT_EQ(tree->send("Tslt"_fc, sels, sel, kMark), 0);
    EXPECT_EQ(Marked(), c.want) << c.match;
  }
  // The path kind numbers them alike.
  const int32_t sel = Selector();
  Fill(sel, kIncludeList, {Path(0, u"Docs\\")});
  EXPECT_EQ(tree->send("Tslt"_fc, sels, sel, kMark), 0);
  EXPECT_EQ(Marked(), (std::vector<std::u16string>{u"c.txt", u"d.tmp"}));
}

// The name condition of a selector, applied alone in view 2, and 'Tslt' following
// the view the selector keeps.
TEST_F(NameSelectTest, NameViewAndKeptView) {
  const int32_t sel = Selector(), pick = Selector();
  // With no name condition in its lists the selector answers 0, and view 2 has nothing to apply.
  EXPECT_EQ(sels->send("GtFN"_fc, sel), 0);
  EXPECT_EQ(sels->send("TsSl"_fc, sel, tree, kMark, 2), kErrBadArgument);
  // n is disabled on purpose: view 0 skips it, while view 2 applies it all the same. It is also in
  // the second group, with another name condition behind it, so 'GtFN' has to look past the first
  // group and return the first name condition it meets.
  const int32_t n = Name(kCndEnds, u".txt", true);
  Fill(sel, kIncludeList, {Attr(0x20), 0, n, Name(kCndIs, u"e.dll")});
  Fill(pick, kIncludeList, {Name(kCndIs, u"g.txt")});
  EXPECT_EQ(sels->send("GtFN"_fc, sel), n);
  EXPECT_EQ(sels->send("WrFS"_fc, sel, pick), 0);
  const std::vector<std::u16string> txt{u"a.txt", u"c.txt", u"f.txt", u"g.txt"};
  EXPECT_EQ(sels->send("TsSl"_fc, sel, tree, kMark, 2), 0);
  EXPECT_EQ(Marked(), txt);
  // View 0 takes b.doc by its attribute and e.dll from the second group, where n is skipped; view
  // 1 takes g.txt from the pick; view 2 takes the four .txt files through n.
  const struct {
    int32_t view;
    std::vector<std::u16string> want;
  } kept[] = {{0, {u"b.doc", u"e.dll"}}, {1, {u"g.txt"}}, {2, txt}};
  for (const auto& k : kept) {
    // 'Tslt' has no argument for the view, so it goes by the one stored in the selector here;
    // 'TsSl' above was told the view directly.
    EXPECT_EQ(sels->send("SLFW"_fc, sel, k.view), 0);
    EXPECT_EQ(tree->send("Tslt"_fc, sels, sel, kMark), 0);
    EXPECT_EQ(Marked(), k.want) << k.view;
  }
}

// Blocks that do not fit their kind hold for nothing and are never read past.
TEST_F(NameSelectTest, DamagedDataHoldsForNothing) {
  // The first block claims 0x3E8, or 1000, characters but holds one, so its length has to be
  // checked against the block's size before any text is read. The others end before the fields
  // their kinds need.
  const struct {
    const char* what;
    int32_t cond;
    Bytes block;
  } cases[] = {
      {"name longer than its block", Name(kCndWildcard, u"*"), Bytes{4, 0, 0, 0, 0, 0, 0, 0, 0xE8, 3, 0, 0, 'a', 0}},
      {"path block cut short", Path(kCndWildcard, u"*"), Bytes{4, 0, 0, 0}},
      {"attribute block of one byte", Attr(0xFF), Bytes{0xFF}},
      {"date block cut short", Date(kCndNotBefore), Bytes(12, 0)},
  };
  for (const auto& c : cases) {
    // The block is written through the store, past the controller, since 'ciSD' would write a
    // well-formed record.
    ASSERT_EQ(store->send("TSBW"_fc, c.cond, kCondDataKey, c.block.data(), int(c.block.size())), 0) << c.what;
    const int32_t sel = Selector();
    // The second group shows that a damaged condition fails only its own group: the selection
    // still returns 0 and takes a.txt.
    Fill(sel, kIncludeList, {c.cond, 0, Name(kCndIs, u"a.txt")});
    EXPECT_EQ(tree->send("Tslt"_fc, sels, sel, kMark), 0) << c.what;
    EXPECT_EQ(Marked(), std::vector<std::u16string>{u"a.txt"}) << c.what;
  }
}

// Names and descriptions from the kind's texts; none without them.
TEST_F(NameSelectTest, NamesAndDescriptions) {
  const int32_t n = Name(kCndContains, u"x\u00e9");
  CndCommon common;
  ASSERT_EQ(store->send("TSND"_fc, "ciGC"_fc, n, &common), 0);
  common.popup = 1;
  common.flags = 0x17;
  ASSERT_EQ(store->send("TSND"_fc, "ciSC"_fc, n, &common), 0);
  // The old text makes it visible that the output is emptied when there is no text to give.
  TString text(u"old");
  EXPECT_EQ(store->send("TSND"_fc, "ciTN"_fc, n, &text, 0), 0);
  EXPECT_EQ(text.Str(), u"");
  EXPECT_EQ(store->send("TSND"_fc, "ciPM"_fc, n, &text, sels, "tmpl"_fc), 0);
  RMSetTextSource(NameTexts);
  EXPECT_EQ(store->send("TSND"_fc, "ciTN"_fc, n, &text, 0), 1);
  EXPECT_EQ(text.Str(), u"Name");
  EXPECT_EQ(store->send("TSND"_fc, "ciPM"_fc, n, &text, sels, "tmpl"_fc), 1);
  EXPECT_EQ(text.Str(), u"contains \"x\u00e9\" (1, 17)");
  // Keys are compared with their case, so "TMPL" finds no text, and the description from the call
  // before must not remain.
  EXPECT_EQ(store->send("TSND"_fc, "ciPM"_fc, n, &text, sels, "TMPL"_fc), 0);
  EXPECT_EQ(text.Str(), u"");
  EXPECT_EQ(store->send("TSND"_fc, "ciPM"_fc, Attr(1), &text, sels, "tmpl"_fc), 0);  // the attribute kind has none
  EXPECT_EQ(name->send("ciOp"_fc, 1), 0);
  // A controller that has not been through 'Setu' turns 'ciOp' down, while the one the fixture set
  // up answers 0.
  ModuleData* loose = NewOf(gCondNameClass);
  EXPECT_EQ(loose->send("ciOp"_fc, 1), kAlmoNotInstalled);
  loose->send("Dspo"_fc);
}

// The flag word chooses what a name is tried on; the pop-up's second choice turns
// any condition round. A condition that tries nothing, or has no data, takes nothing.
TEST_F(NameSelectTest, FlagWordAndPopup) {
  const auto set = [&](int32_t c, uint32_t popup, uint32_t flags) { return Common(c, popup, flags); };
  const std::vector<std::u16string> none, all{u"a.txt", u"b.doc", u"c.txt", u"d.tmp", u"e.dll", u"f.txt", u"g.txt"};
  // Two folders begin with a capital D, Docs and Deep, and no file does. What they hold is c.txt,
  // d.tmp and f.txt; d.tmp itself would not match, as case counts.
  const std::vector<std::u16string> inD{u"c.txt", u"d.tmp", u"f.txt"}, outD{u"a.txt", u"b.doc", u"e.dll", u"g.txt"};
  // The conditions are functions, so each is created when its turn comes. Since no file name
  // begins with D, "files only" takes nothing and its reverse takes all seven. Folders are not
  // marked themselves, so kCndFolders without kCndContents tries nothing that could be taken.
  // Reversing that still takes nothing: the pop-up turns round the result of a test, not the lack
  // of one, and the same goes for damaged data.
  const struct {
    const char* what;
    std::function<int32_t()> cond;
    uint32_t popup, flags;
    std::vector<std::u16string> want;
  } cases[] = {
      {"default: files, folders and their contents", [&] { return Name(kCndBegins, u"D"); }, 0, 0, inD},
      {"files only", [&] { return Name(kCndBegins, u"D"); }, 0, kCndFiles, none},
      {"folders without contents", [&] { return Name(kCndBegins, u"D"); }, 0, kCndFolders, none},
      {"folders' contents", [&] { return Name(kCndBegins, u"D"); }, 0, kCndFolders | kCndContents, inD},
      {"contents without folders", [&] { return Name(kCndBegins, u"D"); }, 0, kCndContents, none},
      {"not, files only", [&] { return Name(kCndBegins, u"D"); }, kCndNot, kCndFiles, all},
      {"not, everything", [&] { return Name(kCndBegins, u"D"); }, kCndNot, 0, outD},
      {"not, trying nothing", [&] { return Name(kCndBegins, u"D"); }, kCndNot, kCndFolders, none},
      {"not a .txt file", [&] { return Name(kCndEnds, u".txt"); }, kCndNot, kCndFiles, {u"b.doc", u"d.tmp", u"e.dll"}},
      {"not under a path", [&] { return Path(kCndBegins, u"Docs\\"); }, kCndNot, 0, {u"a.txt", u"b.doc", u"e.dll", u"f.txt", u"g.txt"}},
      {"not an attribute", [&] { return Attr(0x20); }, kCndNot, 0, {u"a.txt", u"c.txt", u"d.tmp", u"e.dll", u"f.txt", u"g.txt"}},
      {"not, damaged", [&] {
         const int32_t c = Name(kCndIs, u"a.txt");
         // Two bytes are too few for even the first field of a name record.
         EXPECT_EQ(store->send("TSBW"_fc, c, kCondDataKey, "xy", 2), 0);
         return c;
       }, kCndNot, 0, none},
  };
  for (const auto& c : cases) {
    const int32_t sel = Selector();
    Fill(sel, kIncludeList, {set(c.cond(), c.popup, c.flags)});
    EXPECT_EQ(tree->send("Tslt"_fc, sels, sel, kMark), 0) << c.what;
    EXPECT_EQ(Marked(), c.want) << c.what;
  }
  // The name view reads them too.
  const int32_t sel = Selector();
  Fill(sel, kIncludeList, {set(Name(kCndBegins, u"D"), kCndNot, 0)});
  EXPECT_EQ(sels->send("TsSl"_fc, sel, tree, kMark, 2), 0);
  EXPECT_EQ(Marked(), outD);
}

namespace {
// Adds five kinds that are addressed by their place in kinds, so the order in which SetUp adds
// them matters: Size uses 0, Entry 1 and TreeName 2 to 4. Derived fixtures have to add theirs
// behind these.
class NeutralSelectTest : public NameSelectTest {
 protected:
  void SetUp() override {
    NameSelectTest::SetUp();
    for (ClassData* cls : {gCondSizeClass, gCondAttrListClass}) kinds.push_back(Kind(cls));
    for (const char* sig : {"@CLN", "@CRm", "@CVN"}) kinds.push_back(Kind(SpineLookup(FourCC(sig))));
    TreeNodes& t = *TreeNodeSpace(tree);
    // Sizes and space taken, in kilobytes; attributes beyond the fixture's.
    const struct {
      const char16_t* name;
      uint64_t size, space;
      uint8_t attrs;
    } files[] = {{u"a.txt", 0, 0, 0x1}, {u"b.doc", 2, 4, 0x20}, {u"c.txt", 1, 4, 0x2}, {u"e.dll", 3, 4, 0}};
    // names is keyed by reference, so the entries are matched by name. d.tmp, f.txt and g.txt are
    // not in the table and keep the size and attributes they had; the size tests count them as
    // smaller than 1 KB.
    for (const auto& [ref, name] : names)
      for (const auto& f : files)
        if (name == f.name) {
          t.SetFileSize(ref, f.size * 1024);
          t.SetWide(ref, treefmt::kLength, f.space * 1024);
          t.Node(ref)[treefmt::kAttributes] = f.attrs;
        }
    // With Docs hidden but d.tmp not, a condition that looks at folders and their contents can be
    // told from one that looks at files only.
    t.Node(t.Parent(ref(u"c.txt")))[treefmt::kAttributes] = 0x2;  // Docs is hidden
    // The login, remote and volume name kinds test these strings of the tree, not its nodes, so
    // such a condition takes either all files or none.
    TString user(u"ann"), client(u"pc1");
    EXPECT_EQ(tree->send("Tsun"_fc, &user), 0);
    EXPECT_EQ(tree->send("Tsre"_fc, &client), 0);
    EXPECT_EQ(t.SetString(kTreeVolumeName, u"Data"), 0);
  }
  void TearDown() override {
    // The controllers go before the base class takes down the tree and the store.
    for (ModuleData* k : kinds) k->send("Dspo"_fc);
    NameSelectTest::TearDown();
  }
  // The first character goes into the highest byte. The string must have at least four characters.
  static uint32_t FourCC(const char* s) { return uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 8 | uint32_t(s[3]); }
  ModuleData* Kind(ClassData* cls) {
    EXPECT_NE(cls, nullptr);
    ModuleData* k = NewOf(cls);
    EXPECT_EQ(k->send("Setu"_fc, store), 0);
    return k;
  }
  // Gives 0 for a name that is not in the map, which includes the folders; file references are
  // positive, so 0 cannot be taken for one.
  int32_t ref(const char16_t* name) {
    for (const auto& [r, n] : names)
      if (n == name) return r;
    return 0;
  }
  int32_t Size(uint32_t which, uint32_t compare, uint64_t size, uint32_t unit = kCndKilobytes) {
    // The record starts with the size, while the helper takes it third, so the order here is not
    // that of the parameters.
    return Cond(kinds[0], CndSize{size, which, compare, unit});
  }
  int32_t Entry(uint32_t entry) { return Cond(kinds[1], entry); }
  int32_t TreeName(int kind, uint32_t match, const char16_t* text) {
    // 0 is the login name, 1 the remote name and 2 the volume name; they follow the size and
    // attribute kinds.
    return Cond(kinds[size_t(2 + kind)], CndName{match, 0, TString(text)});
  }
  std::vector<ModuleData*> kinds;  // size, attribute list, login, remote, volume name
};
}  // namespace

// Each neutral kind through a real store, with its flag word's default.
TEST_F(NeutralSelectTest, KindsSelect) {
  const std::vector<std::u16string> none, all{u"a.txt", u"b.doc", u"c.txt", u"d.tmp", u"e.dll", u"f.txt", u"g.txt"};
  // c.txt is exactly 1024 bytes, so it is neither larger nor smaller than 1 KB. Entries are
  // positions, not masks: 0, 1 and 2 go with the attribute bits 0x1, 0x2 and 0x20. Without a flag
  // word the attribute kind tries files only, so "hidden" leaves out d.tmp in the hidden Docs;
  // with kCndFolders and kCndContents it comes in. In "not larger, in folders" even the 2 KB b.doc
  // is taken, since its own size is not what is tested. An unknown unit, comparison, size or entry
  // takes nothing.
  const struct {
    const char* what;
    std::function<int32_t()> cond;
    std::vector<std::u16string> want;
  } cases[] = {
      {"larger than 1 KB", [&] { return Size(kCndData, kCndLarger, 1); }, {u"b.doc", u"e.dll"}},
      {"smaller than 1 KB", [&] { return Size(kCndData, kCndSmaller, 1); }, {u"a.txt", u"d.tmp", u"f.txt", u"g.txt"}},
      {"exactly 1024 bytes", [&] { return Size(kCndData, kCndExactly, 1024, kCndBytes); }, {u"c.txt"}},
      {"taking 4 KB", [&] { return Size(kCndSpace, kCndExactly, 4); }, {u"b.doc", u"c.txt", u"e.dll"}},
      {"huge limit does not wrap", [&] { return Size(kCndData, kCndLarger, ~0ull, kCndGigabytes); }, none},
      {"no such unit", [&] { return Size(kCndData, kCndSmaller, 1, 4); }, none},
      {"no such comparison", [&] { return Size(kCndData, 3, 1); }, none},
      {"no such size", [&] { return Size(2, kCndSmaller, 1); }, none},
      {"read-only", [&] { return Entry(0); }, {u"a.txt"}},
      {"hidden", [&] { return Entry(1); }, {u"c.txt"}},
      {"in a hidden folder", [&] { return Common(Entry(1), 0, kCndFolders | kCndContents); }, {u"c.txt", u"d.tmp"}},
      {"not hidden", [&] { return Common(Entry(1), kCndNot, 0); }, {u"a.txt", u"b.doc", u"d.tmp", u"e.dll", u"f.txt", u"g.txt"}},
      {"not larger, in folders", [&] { return Common(Size(kCndData, kCndLarger, 1), kCndNot, kCndFolders | kCndContents); }, all},
      {"archive", [&] { return Entry(2); }, {u"b.doc"}},
      {"no such entry", [&] { return Entry(3); }, none},
      {"user", [&] { return TreeName(0, kCndIs, u"ann"); }, all},
      {"other user", [&] { return TreeName(0, kCndIs, u"bob"); }, none},
      {"client", [&] { return TreeName(1, kCndBegins, u"pc"); }, all},
      {"volume", [&] { return TreeName(2, kCndWildcard, u"D?ta"); }, all},
      {"volume, case counts", [&] { return TreeName(2, kCndIs, u"data"); }, none},
  };
  for (const auto& c : cases) {
    const int32_t sel = Selector();
    Fill(sel, kIncludeList, {c.cond()});
    EXPECT_EQ(tree->send("Tslt"_fc, sels, sel, kMark), 0) << c.what;
    EXPECT_EQ(Marked(), c.want) << c.what;
  }
}

// The records as stored, and blocks that do not fit holding for nothing.
TEST_F(NeutralSelectTest, RecordsAndDamage) {
  // All eight bytes of the size differ, so a wrong byte order would show: the lowest byte, 8, is
  // stored first. Three 32-bit words follow, 1 for space, 1 for smaller and 2 for megabytes, 20
  // bytes in all.
  const int32_t s = Size(kCndSpace, kCndSmaller, 0x0102030405060708ull, kCndMegabytes);
  const Bytes want{8, 7, 6, 5, 4, 3, 2, 1, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  Bytes got(want.size());
  ASSERT_EQ(store->send("TSBz"_fc, s, kCondDataKey), intptr_t(want.size()));
  ASSERT_EQ(store->send("TSBR"_fc, s, kCondDataKey, got.data(), int(got.size())), 0);
  EXPECT_EQ(got, want);
  CndSize z;
  EXPECT_EQ(store->send("TSND"_fc, "ciGD"_fc, s, &z), 1);
  EXPECT_EQ(z.size, 0x0102030405060708ull);
  EXPECT_EQ(z.unit, kCndMegabytes);
  // Creating a condition fills in its common record, with the kind's type code, but no data; until
  // data is set, 'ciGD' answers 0.
  const int32_t fresh = int32_t(kinds[0]->send("ciCC"_fc, 0, 0));
  EXPECT_EQ(store->send("TSND"_fc, "ciGD"_fc, fresh, &z), 0);
  EXPECT_EQ(z.which, kCndSpace);
  CndCommon common;
  ASSERT_EQ(store->send("TSND"_fc, "ciGC"_fc, fresh, &common), 0);
  EXPECT_EQ(common.kind, kSizeKind);

  // The user name claims nine characters and holds one. The volume block is too long rather than
  // too short, which counts as not fitting just the same.
  const struct {
    const char* what;
    int32_t cond;
    Bytes block;
  } cases[] = {
      {"size block cut short", Size(kCndData, kCndLarger, 0), Bytes(16, 0)},
      {"attribute entry of two bytes", Entry(0), Bytes{0, 0}},
      {"user name longer than its block", TreeName(0, kCndWildcard, u"*"), Bytes{4, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, '*', 0}},
      {"client block cut short", TreeName(1, kCndWildcard, u"*"), Bytes{4, 0, 0, 0}},
      {"volume block with a tail", TreeName(2, kCndWildcard, u"*"), Bytes{4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, '*', 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(store->send("TSBW"_fc, c.cond, kCondDataKey, c.block.data(), int(c.block.size())), 0) << c.what;
    const int32_t sel = Selector();
    Fill(sel, kIncludeList, {c.cond, 0, Name(kCndIs, u"a.txt")});
    EXPECT_EQ(tree->send("Tslt"_fc, sels, sel, kMark), 0) << c.what;
    EXPECT_EQ(Marked(), std::vector<std::u16string>{u"a.txt"}) << c.what;
  }
}

namespace {
// Adds the saved selection, selector and neutral date kinds at places 5, 6 and 7 of kinds.
class ListSelectTest : public NeutralSelectTest {
 protected:
  void SetUp() override {
    NeutralSelectTest::SetUp();
    for (ClassData* cls : {gCondSavedClass, gCondSelectorClass}) kinds.push_back(Kind(cls));
    kinds.push_back(Kind(SpineLookup("@CDt"_fc)));
  }
  // A saved selection of the named nodes, listed by the tree with mode 1.
  int32_t Saved(std::vector<std::u16string> listed) {
    TreeNodes& t = *TreeNodeSpace(tree);
    // Flag 0x8 is set on the listed nodes and cleared on all others, since an earlier call may
    // have left it behind. Nodes are matched by name, folders included, so "Sys" can be listed
    // like a file. The flag is separate from kMark and does not disturb a selection's result.
    t.Walk(0, [&](int32_t r) {
      const bool in = std::find(listed.begin(), listed.end(), t.Name(r)) != listed.end();
      t.SetFlags(r, in ? 0x8 : 0, in ? 0 : 0x8);
    });
    CndSavedSel v;
    EXPECT_EQ(tree->send("Tfls"_fc, 0x8, 1, &v.list), 0);
    // The count is set by hand to 1 whatever was listed; the folder count is left as the record
    // makes it.
    v.files = 1;
    return Cond(kinds[5], v);
  }
  int32_t Within(int32_t selector) { return Cond(kinds[6], selector); }
  int32_t BackedUp(uint32_t compare) { return Cond(kinds[7], CndDate{compare, 0, TTreeDate{kLimit}}); }
};
}  // namespace

// Saved selections, selectors within selectors and the neutral date.
TEST_F(ListSelectTest, KindsSelect) {
  // Made before the table because its functions use this id. Changing this selector would change
  // every case that refers to it.
  const int32_t txt = Selector();
  Fill(txt, kIncludeList, {Name(kCndEnds, u".txt")});
  // Saving Sys takes what it holds at any depth, e.dll and f.txt, and a flag word of files only
  // does not alter that. The selector "that is gone" is the id of a name condition: a reference to
  // something that is no selector takes nothing and lets the selection go on.
  const struct {
    const char* what;
    std::function<int32_t()> cond;
    std::vector<std::u16string> want;
  } cases[] = {
      {"saved file and folder", [&] { return Saved({u"c.txt", u"Sys"}); }, {u"c.txt", u"e.dll", u"f.txt"}},
      {"saved, files only", [&] { return Common(Saved({u"c.txt", u"Sys"}), 0, kCndFiles); }, {u"c.txt", u"e.dll", u"f.txt"}},
      {"not saved", [&] { return Common(Saved({u"c.txt", u"Sys"}), kCndNot, 0); }, {u"a.txt", u"b.doc", u"d.tmp", u"g.txt"}},
      {"another selector", [&] { return Within(txt); }, {u"a.txt", u"c.txt", u"f.txt", u"g.txt"}},
      {"not another selector", [&] { return Common(Within(txt), kCndNot, 0); }, {u"b.doc", u"d.tmp", u"e.dll"}},
      {"a selector that is gone", [&] { return Within(Name(kCndIs, u"a.txt")); }, {}},
      {"backed up before", [&] { return BackedUp(kCndBefore); }, {u"a.txt", u"c.txt", u"e.dll"}},
      {"backed up since", [&] { return BackedUp(kCndNotBefore); }, {u"b.doc", u"d.tmp", u"f.txt", u"g.txt"}},
  };
  for (const auto& c : cases) {
    const int32_t sel = Selector();
    Fill(sel, kIncludeList, {c.cond()});
    // No node is called "zz", so this exclude list takes nothing away; it makes each case go
    // through both lists.
    Fill(sel, kExcludeList, {Name(kCndIs, u"zz")});
    EXPECT_EQ(tree->send("Tslt"_fc, sels, sel, kMark), 0) << c.what;
    EXPECT_EQ(Marked(), c.want) << c.what;
  }
  // Within a group of another selector, and excluded by one.
  const int32_t sel = Selector();
  // The first group needs both conditions: of the four .txt files only c.txt begins with c. The
  // second group adds b.doc, and the saved selection in the exclude list takes it out again.
  Fill(sel, kIncludeList, {Within(txt), Name(kCndBegins, u"c"), 0, Name(kCndIs, u"b.doc")});
  Fill(sel, kExcludeList, {Saved({u"b.doc"})});
  EXPECT_EQ(tree->send("Tslt"_fc, sels, sel, kMark), 0);
  EXPECT_EQ(Marked(), std::vector<std::u16string>{u"c.txt"});
  // A selector that takes itself, directly or through another, fails before any mark
  // changes.
  const int32_t a = Selector(), b = Selector();
  // a refers to b and b back to a. The check has to follow references through other selectors, and
  // the harmless first group in b must not hide the loop.
  Fill(a, kIncludeList, {Within(b)});
  Fill(b, kIncludeList, {Name(kCndIs, u"a.txt"), 0, Within(a)});
  EXPECT_NE(tree->send("Tslt"_fc, sels, a, kMark), 0);
  // c.txt is still marked from the selection before, which shows that the failed call changed
  // nothing.
  EXPECT_EQ(Marked(), std::vector<std::u16string>{u"c.txt"});
}

// The saved selection's record as stored; blocks that do not fit hold for nothing.
TEST_F(ListSelectTest, RecordsAndDamage) {
  const int32_t s = Saved({u"a.txt"});
  Bytes got(size_t(store->send("TSBz"_fc, s, kCondDataKey)));
  ASSERT_EQ(store->send("TSBR"_fc, s, kCondDataKey, got.data(), int(got.size())), 0);
  // The record opens with the file count, a second word of zero and the length of the list, 12
  // bytes in all, and then the list itself with its own signature. Only the lowest byte of the
  // length is worked out here, so the list has to stay under 256 bytes.
  const Bytes head{1, 0, 0, 0, 0, 0, 0, 0, uint8_t(got.size() - 12), 0, 0, 0, '.', 'l', 'F', 'T'};
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), head);
  CndSavedSel v;
  EXPECT_EQ(store->send("TSND"_fc, "ciGD"_fc, s, &v), 1);
  EXPECT_EQ(v.list.GetSize(), got.size() - 12);
  EXPECT_EQ(v.files, 1u);
  Bytes flipped = got;
  // 12 skips the record's own header to the start of the list; the remaining 20 bytes lead into
  // the entry.
  flipped[12 + 16 + 4] = 0x7F;  // the entry's length runs past the block
  // The first two blocks break the same rule from either side: the stored list length must agree
  // with the block, whether bytes are cut off or the length itself is changed. The third keeps
  // that length right and is wrong only inside the list, so the entries need a check of their own.
  const struct {
    const char* what;
    int32_t cond;
    Bytes block;
  } cases[] = {
      {"saved selection cut short", Saved({u"a.txt"}), Bytes(got.begin(), got.end() - 4)},
      {"saved selection's length wrong", Saved({u"a.txt"}), [&] {
         Bytes b = got;
         b[8] ^= 4;
         return b;
       }()},
      {"saved selection's entry too long", Saved({u"a.txt"}), flipped},
      {"selector of two bytes", Within(Selector()), Bytes{1, 0}},
      {"date block cut short", BackedUp(kCndNotBefore), Bytes(15, 0)},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(store->send("TSBW"_fc, c.cond, kCondDataKey, c.block.data(), int(c.block.size())), 0) << c.what;
    EXPECT_EQ(store->send("TSND"_fc, "ciGD"_fc, c.cond, &v), 0) << c.what;
    const int32_t sel = Selector();
    Fill(sel, kIncludeList, {c.cond, 0, Name(kCndIs, u"a.txt")});
    EXPECT_EQ(tree->send("Tslt"_fc, sels, sel, kMark), 0) << c.what;
    EXPECT_EQ(Marked(), std::vector<std::u16string>{u"a.txt"}) << c.what;
  }
}

namespace {
// A file-system container of the provider tree: the trees of its entry 'yes' are its.
int32_t gOwnEntry = 0;
// Declared ahead because fsSetup and FileSysClass need each other: the handler passes its message
// on through the class, and the class installs the handler.
ClassData* FileSysClass();
// 'SdNw' is sent with the store alone, so this handler supplies the two further arguments when it
// passes 'Setu' on.
intptr_t fsSetup(ModuleData*, ModuleData* store) { return FileSysClass()->pass("Setu"_fc, store, kModSig, 0); }
// Without a tree, or for another entry, the answer is 0, and the condition does not hold.
intptr_t fsCheckTree(ModuleData*, int32_t entry, ModuleData* tree) { return tree && entry == gOwnEntry ? 1 : 0; }
ClassData* FileSysClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(gModelerClass);
    ModDefine(cls, "Setu"_fc, Hnd<fsSetup>);
    ModDefine(cls, "FSCT"_fc, Hnd<fsCheckTree>);
  }
  return cls;
}
}  // namespace

// A file-system condition holds for the trees its entry's controller calls its own.
TEST_F(ListSelectTest, FileSystems) {
  ModuleData* fsKind = Kind(gCondFileSysClass);
  ASSERT_NE(FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store)), nullptr);
  ASSERT_NE(FromWord<ModuleData*>(FileSysClass()->send("SdNw"_fc, store)), nullptr);
  // Two entries of the same kind, only one of which the controller accepts, so the result depends
  // on the entry and not on its type.
  gOwnEntry = NewDL("Prov"_fc);
  const int32_t other = NewDL("Prov"_fc);
  // The name is the same in all cases and plays no part in the outcome; only the entry differs.
  const auto fs = [&](int32_t entry) { return Cond(fsKind, CndFileSys{uint32_t(entry), TString(u"Linux")}); };
  const struct {
    const char* what;
    int32_t cond;
    std::vector<std::u16string> want;
  } cases[] = {
      {"its own", fs(gOwnEntry), {u"a.txt", u"b.doc", u"c.txt", u"d.tmp", u"e.dll", u"f.txt", u"g.txt"}},
      {"another's", fs(other), {}},
      {"gone", fs(0x7FFFFF), {}},
      {"damaged", [&] {
         const int32_t c = fs(gOwnEntry);
         // The name claims nine characters while four bytes are left in the block.
         const Bytes b{1, 0, 0, 0, 9, 0, 0, 0, 'L', 0, 0, 0};
         EXPECT_EQ(store->send("TSBW"_fc, c, kCondDataKey, b.data(), int(b.size())), 0);
         return c;
       }(), {}},
  };
  for (const auto& c : cases) {
    const int32_t sel = Selector();
    Fill(sel, kIncludeList, {c.cond});
    EXPECT_EQ(tree->send("Tslt"_fc, sels, sel, kMark), 0) << c.what;
    EXPECT_EQ(Marked(), c.want) << c.what;
  }
  // The record as stored and read back.
  const int32_t c = fs(gOwnEntry);
  Bytes got(size_t(store->send("TSBz"_fc, c, kCondDataKey)));
  ASSERT_EQ(store->send("TSBR"_fc, c, kCondDataKey, got.data(), int(got.size())), 0);
  // The entry comes first, lowest byte first, then the length 5 and the ten bytes of the name. Two
  // zero bytes fill the 18 up to 20, a multiple of four.
  const Bytes want{uint8_t(gOwnEntry), uint8_t(gOwnEntry >> 8), uint8_t(gOwnEntry >> 16), uint8_t(gOwnEntry >> 24),
                   5, 0, 0, 0, 'L', 0, 'i', 0, 'n', 0, 'u', 0, 'x', 0, 0, 0};
  EXPECT_EQ(got, want);
  CndFileSys back;
  EXPECT_EQ(store->send("TSND"_fc, "ciGD"_fc, c, &back), 1);
  EXPECT_EQ(back.entry, uint32_t(gOwnEntry));
  EXPECT_EQ(back.name.Str(), u"Linux");
  // This kind was not added to kinds, so TearDown does not know of it and it has to be disposed of
  // here.
  fsKind->send("Dspo"_fc);
}

namespace {
// Description templates of some neutral kinds.
bool NeutralTexts(int group, uint32_t key, std::u16string* out) {
  // Each key is tied to one group, so a kind that asked with another kind's group would get no
  // text. In the size template %3, %4 and %6 pick words by number, %5 is the size as entered and
  // %1 and %2 are the pop-up and flag word: 1, 1, 12 and 2 with pop-up 1 and flags 5 give "space <
  // 12 MB (1 5)".
  if (key == "Name"_fc && group == kRemoteTexts) *out = u"Client";
  else if (key == "tmpl"_fc && group == kSizeTexts) *out = u"%3{size|space} %4{>|<|=} %5$u %6{B|KB|MB|GB} (%1$d %2$x)";
  else if (key == "tmpl"_fc && group == kFileSysTexts) *out = u"on %4$s (%3$d)";
  else if (key == "tmpl"_fc && group == kSavedTexts) *out = u"%3$u files, %4$u folders";
  else return false;
  return true;
}
}  // namespace

// Each kind describes itself from its own texts, and answers 'ciTs' alone as it
// answers within a selector.
TEST_F(ListSelectTest, DescriptionsAndSingleTests) {
  RMSetTextSource(NeutralTexts);
  // Goes behind the eight kinds of the fixtures, so it is kinds[8] in the table below, and
  // TearDown disposes of it with the rest.
  kinds.push_back(Kind(gCondFileSysClass));
  TString text;
  const struct {
    int32_t cond;
    uint32_t sel;
    const char16_t* want;
  } cases[] = {
      {Common(Size(kCndSpace, kCndSmaller, 12, kCndMegabytes), kCndNot, 0x5), "ciPM"_fc, u"space < 12 MB (1 5)"},
      {Cond(kinds[8], CndFileSys{7, TString(u"ext4")}), "ciPM"_fc, u"on ext4 (7)"},
      {Saved({u"a.txt"}), "ciPM"_fc, u"1 files, 0 folders"},
      {TreeName(1, kCndIs, u"x"), "ciTN"_fc, u"Client"},
  };
  for (const auto& c : cases) {
    // The two messages end in different arguments: 'ciPM' takes the selectors module and the key
    // of the template, 'ciTN' a single 0.
    const intptr_t r = c.sel == "ciPM"_fc ? store->send("TSND"_fc, c.sel, c.cond, &text, sels, "tmpl"_fc)
                                          : store->send("TSND"_fc, c.sel, c.cond, &text, 0);
    EXPECT_EQ(r, 1) << c.cond;
    EXPECT_EQ(text.Str(), c.want) << c.cond;
  }
  // 'ciTs' on its own: a saved file, and a file of a selector.
  const int32_t txt = Selector();
  Fill(txt, kIncludeList, {Name(kCndEnds, u".doc")});
  TreeNodeInfo folder, file;
  TreeFileInfo fi;
  TreeDirInfo di;
  // 'Tfet' is given a record that points to the file or folder part, so both pointers have to be
  // set before the first call.
  file.file = &fi;
  folder.dir = &di;
  for (const auto& [cond, name, want] : {std::tuple{Saved({u"a.txt"}), u"a.txt", 1}, std::tuple{Saved({u"a.txt"}), u"b.doc", 0},
                                          std::tuple{Within(txt), u"b.doc", 1}, std::tuple{Within(txt), u"a.txt", 0}}) {
    const int32_t a = ref(name);
    ASSERT_EQ(tree->send("Tfet"_fc, a, &file), 0);
    // The test is given the file together with the folder it lies in, so that folder is fetched
    // afresh for each file.
    ASSERT_EQ(tree->send("Tfet"_fc, TreeNodeSpace(tree)->Parent(a), &folder), 0);
    std::vector<uint8_t> data;
    // 'ciTs' takes the stored bytes rather than the record 'ciGD' would fill, so they are read raw
    // from the store, and 'TSCM' then finds the controller that understands them.
    ASSERT_TRUE(CondStoredData(store, cond, &data));
    ModuleData* kind = FromWord<ModuleData*>(store->send("TSCM"_fc, cond));
    EXPECT_EQ(kind->send("ciTs"_fc, data.data(), &folder, &file, tree), want) << cond;
  }
}
