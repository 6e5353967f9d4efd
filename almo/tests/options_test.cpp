// Options: templates in mixed byte order, inherited values, enable rules, value
// texts, substitution and summaries, parents, conversion and merging.
#include <cstring>
#include <map>
#include <string>

#include "almo/almocsp.h"
#include "almo/almodb.h"
#include "almo/almoopt.h"
#include "almo/almopro.h"
#include "spine/progstate.h"
#include "store_fixture.h"

namespace {

// The owner module answers for this type alone. Options of 'Hst1', the host's type in the merge
// test, get no template, string or format from it.
constexpr uint32_t kType = "Tst1"_fc;
constexpr int32_t kTemplateId = 4100;
constexpr uint32_t kBase = "GBas"_fc;
constexpr uint32_t kDeep = "GDep"_fc;
constexpr uint32_t kRules = "GRul"_fc;

// Template bytes: four-char codes as their characters in reading order, numbers
// little-endian.
void AddCode(Bytes& b, uint32_t v) {
  // Shifts of 24, 16, 8 and 0 push the high byte first, so "Tst1"_fc lands as 'T', 's', 't', '1'.
  // Add32 would write the same word as '1', 't', 's', 'T'.
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
// The tables in TemplateFixture fill these fields by position, so moving one shifts the brace
// lists that use it. The order here also differs from the order AddItem writes: flags come after
// condKey2 here, but after rule in the bytes.
struct ItemSpec {
  uint32_t key, type, ref = 0;
  uint32_t rule = 0, condKey = 0, condArg = 0, condKey2 = 0, flags = 0;
};
void AddItem(Bytes& b, const ItemSpec& s) {
  // The ref slot changes byte order with the item's type. For 'Lvl1' it holds the key 'Levl' as
  // characters; for a plain check it holds a little-endian number.
  bool refIsCode = s.type == kOptRadio || s.type == kOptValueCheck || s.type == kOptSpec;
  // An item is twelve four-byte words, 48 bytes: key at 0, type at 4, ref at 8, extra at 12,
  // condKey2 at 16, condGroup2 at 20, condKey at 24, condArg at 28, rule at 32 and flags at 36.
  // That puts the number 7 at 40 and 'Code' at 44, the two offsets the first test reads through
  // Word.
  AddCode(b, s.key);
  AddCode(b, s.type);
  if (refIsCode)
    AddCode(b, s.ref);
  else
    Add32(b, s.ref);
  Add32(b, 0);           // extra
  AddCode(b, s.condKey2);
  AddCode(b, 0);         // condGroup2: the item's own
  AddCode(b, s.condKey);
  // Even when it carries a group sig this word goes out as a number, so kBase appears as 's', 'a',
  // 'B', 'G' in the bytes.
  Add32(b, s.condArg);   // a plain number, the group sig for rules 10 to 16
  Add32(b, s.rule);
  Add32(b, s.flags);
  Add32(b, 7);           // number, carried
  AddCode(b, "Code"_fc);
}
void AddGroup(Bytes& b, uint32_t sig, const std::vector<ItemSpec>& items) {
  AddCode(b, sig);
  // The count comes before the items and has to match them, because items carry no end mark of
  // their own.
  Add32(b, uint32_t(items.size()));
  for (const ItemSpec& it : items) AddItem(b, it);
}
// A category or allow entry: sig, a count rewritten on load, sigs, 0.
void AddList(Bytes& b, uint32_t sig, const std::vector<uint32_t>& sigs) {
  AddCode(b, sig);
  // The stored 99 is wrong for every list in the fixture. The first test expects 2 for 'CatA'
  // after loading, which proves the count comes from the sigs found before the closing zero.
  Add32(b, 99);
  for (uint32_t s : sigs) AddCode(b, s);
  Add32(b, 0);
}

// Builds a key from a two-letter prefix and two digits: Key("Dp", 7) is 'Dp07'. The buffer holds
// four characters and the null, so n must stay within 0 to 99; 100 would be cut to 'Dp10' and
// collide with item 10.
uint32_t Key(const char* prefix, int n) {
  char k[5];
  snprintf(k, sizeof k, "%s%02d", prefix, n);
  return uint32_t(k[0]) << 24 | uint32_t(k[1]) << 16 | uint32_t(k[2]) << 8 | uint32_t(k[3]);
}

// Three sections in fixed order, each closed by a zero word: three groups, two categories, one
// allow entry. The last zero ends the resource exactly, which the refusal test relies on when it
// adds a byte or cuts two.
Bytes TemplateFixture() {
  Bytes b;
  // Item positions matter to the tests: 'Lvl1' is number 1, 'Wait' number 3, and with ten items
  // index 10 is the first past the end. The summary also follows this order, not the order in
  // which values were set.
  AddGroup(b, kBase,
           {{"Comp"_fc, kOptCheck},
            {"Lvl1"_fc, kOptRadio, "Levl"_fc},
            {"Lvl3"_fc, kOptRadio, "Levl"_fc},
            {"Wait"_fc, kOptSeconds},
            {"Name"_fc, kOptString},
            {"Hide"_fc, kOptCheck, 0, 0, 0, 0, 0, kOptQuietDefault},
            {"Cnt "_fc, kOptNumString, 0, 0, 0, 0, 0, kOptNotInGroup},
            {"Loc "_fc, kOptLocation},
            {"Sche"_fc, kOptSpec, kOptsSig},
            {"Hrs "_fc, kOptHours}});
  // A chain of rule-10 items: Dp00 needs Dp01 ... needs Dp21 (rule 0).
  std::vector<ItemSpec> chain;
  // The condition key of each item is the next one in the chain; condArg stays 0, which keeps the
  // lookup inside this group. Dp21 still names Dp22, which no item has, but its rule 0 sets no
  // condition.
  for (int i = 0; i <= 21; ++i) chain.push_back({Key("Dp", i), kOptCheck, 0, i < 21 ? 10u : 0u, Key("Dp", i + 1)});
  AddGroup(b, kDeep, chain);
  const uint32_t val = "Val "_fc;
  // Each key carries the number of its rule. Rules 2 to 9 look at a stored value, block or link,
  // while rules 10 to 16 look at whether other items are enabled, so r11 to r16 depend on the
  // results of r2 and r3.
  AddGroup(b, kRules,
           {{"r2  "_fc, kOptCheck, 0, 2, val, 4},
            {"r3  "_fc, kOptCheck, 0, 3, val, 4},
            {"r4  "_fc, kOptCheck, 0, 4, val, 0x10},
            {"r5  "_fc, kOptCheck, 0, 5, "Blk "_fc},
            {"r6  "_fc, kOptCheck, 0, 6, "Blk "_fc},
            {"r7  "_fc, kOptCheck, 0, 7, "Thr "_fc},
            {"r8  "_fc, kOptCheck, 0, 8, "Thr "_fc},
            {"r9  "_fc, kOptCheck, 0, 9, val},
            {"r10 "_fc, kOptCheck, 0, 10, "Comp"_fc, kBase},
            {"r11 "_fc, kOptCheck, 0, 11, "r2  "_fc},
            {"r12 "_fc, kOptCheck, 0, 12, "r2  "_fc, 0, "r3  "_fc},
            {"r13 "_fc, kOptCheck, 0, 13, "r2  "_fc, 0, "r3  "_fc},
            {"r14 "_fc, kOptCheck, 0, 14, "r2  "_fc, 0, "r3  "_fc},
            {"r15 "_fc, kOptCheck, 0, 15, "r2  "_fc, 0, "r3  "_fc},
            {"r16 "_fc, kOptCheck, 0, 16, "r2  "_fc, 0, "r3  "_fc}});
  Add32(b, 0);
  AddList(b, "CatA"_fc, {kBase, kDeep});
  AddList(b, "CatB"_fc, {kRules});
  Add32(b, 0);
  AddList(b, kType, {"CatA"_fc, "CatB"_fc});
  Add32(b, 0);
  return b;
}

// One table shared by rawSource and the tests. SetUp assigns it afresh, so the ids a test adds do
// not reach the next test.
std::map<int32_t, Bytes>& Raw() {
  static std::map<int32_t, Bytes> m;
  return m;
}
// False means there is no such resource, either because the type is not kRawDefault or because the
// id has no entry. The copy goes by iterators, so zero bytes inside a template survive in the
// string.
bool rawSource(int32_t type, int32_t id, std::string* out) {
  auto it = Raw().find(id);
  if (type != kRawDefault || it == Raw().end()) return false;
  out->assign(it->second.begin(), it->second.end());
  return true;
}

bool optTexts(int group, uint32_t key, std::u16string* out) {
  // 'Ival' takes a number and picks a unit by index, as in "2 m". 'OFst' goes before the first
  // entry of a summary and 'OSep' between entries, while 'Norm' is the whole text when nothing is
  // listed.
  static const std::map<std::pair<int, uint32_t>, std::u16string> texts = {
      {{kOptsTextGroup, "Ival"_fc}, u"%1$d %2{s|m|h|d}"}, {{kOptsTextGroup, "OFst"_fc}, u"<"},
      {{kOptsTextGroup, "OSep"_fc}, u"; "},                {{kOptsTextGroup, "Norm"_fc}, u"defaults"},
      {{kOptsTextGroup, "Banr"_fc}, u"Options"},
  };
  auto it = texts.find({group, key});
  if (it == texts.end()) return false;
  *out = it->second;
  return true;
}

// The owner of the test option type, in pool 'POpC'.
std::map<uint32_t, std::u16string>& OnFormats() {
  static std::map<uint32_t, std::u16string> m;
  return m;
}
// For another type *id is left as the caller set it, so the caller's start value stands for "no
// template".
void ownerTemplate(ModuleData*, uint32_t type, int* id) {
  if (type == kType) *id = kTemplateId;
}
void ownerString(ModuleData*, uint32_t type, intptr_t n, TString* out) {
  if (type == kType && n == 0) *out = TString(u"Wait #Wait# for #Name##Nope#, #ab#, #Wait #");
}
// No text is given when the option is off or its key has no format, and *out is then left alone.
// An option can therefore be kept out of summaries by leaving it out of OnFormats.
void ownerFormat(ModuleData*, uint32_t type, uint32_t key, intptr_t on, TString* out) {
  auto it = OnFormats().find(key);
  if (type == kType && on && it != OnFormats().end()) *out = TString(it->second);
}
// The class is built on the first call and shared by later tests; only its instances are made and
// disposed per test.
ClassData* OwnerClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    ModDefine(cls, "OXGT"_fc, Hnd<ownerTemplate>);
    ModDefine(cls, "OXGS"_fc, Hnd<ownerString>);
    ModDefine(cls, "OXSS"_fc, Hnd<ownerFormat>);
  }
  return cls;
}

int32_t& HostOptions() {
  static int32_t dl = 0;
  return dl;
}
// Index 0 gives the host's options and other indexes give 0. HostOptions is also 0 until the merge
// test sets it, so the other tests run without host options.
intptr_t hostOptRef(int index) { return index == 0 ? HostOptions() : 0; }

class OptionsTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* opts = nullptr;
  ModuleData* owner = nullptr;

  // The sources, the hook and the owner are set up before Create and before the modules that can
  // ask them. The provider tree is made before the options module, because the last check expects
  // it as that module's parent.
  void SetUp() override {
    StoreTest::SetUp();
    Raw() = {{kTemplateId, TemplateFixture()}};
    RMSetRawSource(rawSource);
    RMSetTextSource(optTexts);
    OnFormats() = {{"Comp"_fc, u"compress"}, {"Lvl3"_fc, u"level three"}, {"Wait"_fc, u"wait %s"},
                   {"Name"_fc, u"name %s"},  {"Hide"_fc, u"hidden"}};
    HostOptions() = 0;
    HookProgGetOptRef(hostOptRef);
    owner = NewOf(OwnerClass());
    owner->send("poAd"_fc, intptr_t(kOptsPool));
    Create();
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    opts = FromWord<ModuleData*>(gOptsClass->send("SdNw"_fc, store));
    ASSERT_NE(opts, nullptr);
    ASSERT_EQ(opts->send("PmGP"_fc), ToWord(pro));
  }
  // The sources and the hook are set through free functions, not on the store, so they are cleared
  // here to keep them from reaching the next test.
  void TearDown() override {
    owner->send("Dspo"_fc);
    HookProgGetOptRef(nullptr);
    RMSetTextSource(nullptr);
    RMSetRawSource(nullptr);
    StoreTest::TearDown();
  }
  int32_t NewOptions() { return int32_t(opts->send("CSCr"_fc, kType)); }
  // Finds the type's default through the options root, under the key kType; d stays 0 if the
  // lookup writes nothing. The default comes into being with the first options of the type, so the
  // tests call NewOptions before this.
  int32_t Default() {
    int d = 0;
    store->send("TSHG"_fc, int32_t(store->send("TSDM"_fc, kOptsSig)), kType, &d);
    return d;
  }
  // The lookup answers with the record that holds the key. An inherited value gives the parent's
  // refnum, so this is true only when dl has an item of its own.
  bool Own(int32_t dl, uint32_t key) { return store->send("TSLU"_fc, dl, key) == dl; }
  // The string starts as "stale", so a call that leaves it untouched shows up in the comparison.
  // The two selectors take the output at different positions: 'CSST' after four zero words, 'OpBn'
  // after one.
  std::string Text(uint32_t sel, int32_t dl) {
    TString s(u"stale");
    if (sel == "CSST"_fc)
      opts->send(sel, dl, 0, 0, 0, 0, &s);
    else
      opts->send(sel, dl, 0, &s);
    return s.ToUtf8();
  }
};

TEST_F(OptionsTest, ATemplateInMixedByteOrderLoads) {
  TOptsTemplate t;
  ASSERT_EQ(t.Load(kTemplateId), 0);
  EXPECT_EQ(t.Groups(), 3u);
  EXPECT_EQ(t.Categories(), 2u);
  EXPECT_EQ(t.Allows(), 1u);
  EXPECT_EQ(GetLE32(t.Category("CatA"_fc) + 4), 2u);  // the count is rewritten
  TOptItem it;
  // Index 1 is 'Lvl1', a radio button, so this also checks that its ref was read as characters
  // while the words around it were read as numbers.
  ASSERT_TRUE(TOptsTemplate::GroupItem(t.Group(kBase), 1, &it));
  EXPECT_EQ(it.key(), "Lvl1"_fc);
  EXPECT_EQ(it.type(), kOptRadio);
  EXPECT_EQ(it.ref(), "Levl"_fc);
  EXPECT_EQ(it.Word(40), 7u);
  EXPECT_EQ(it.Word(44), "Code"_fc);
  TOptsTemplate copy(t);
  EXPECT_EQ(copy.Allow(kType), copy.Allow(kType));
  EXPECT_NE(copy.Allow(kType), nullptr);

  int32_t dl = NewOptions();
  ASSERT_GT(dl, 0);
  EXPECT_EQ(opts->send("OpEC"_fc, dl, 1), "CatB"_fc);
  EXPECT_EQ(opts->send("OpEC"_fc, dl, 2), 0);
  // This index runs across the categories: 0 and 1 are the groups of 'CatA', 2 is kRules from
  // 'CatB', and 3 is past the end. 'OpGC' below counts within a single category instead.
  EXPECT_EQ(opts->send("OpEG"_fc, dl, 0), kBase);
  EXPECT_EQ(opts->send("OpEG"_fc, dl, 2), kRules);
  EXPECT_EQ(opts->send("OpEG"_fc, dl, 3), 0);
  EXPECT_EQ(opts->send("OpGC"_fc, dl, "CatA"_fc, 1), kDeep);
  EXPECT_EQ(opts->send("OpEK"_fc, dl, kBase, 3), "Wait"_fc);
  EXPECT_EQ(opts->send("OpEK"_fc, dl, kBase, 10), 0);
  EXPECT_EQ(opts->send("OpTA"_fc, dl, kRules), 1);
  EXPECT_EQ(opts->send("OpTA"_fc, dl, "None"_fc), 0);
  // A button's info names the key of its value and its digit.
  ASSERT_EQ(opts->send("OpIK"_fc, dl, kBase, "Lvl3"_fc, &it), 0);
  EXPECT_EQ(it.key(), "Levl"_fc);
  // The number comes from the button's own key: the last character of 'Lvl3' gives 3, which is the
  // value 'Levl' holds while this button is on.
  EXPECT_EQ(it.ref(), 3u);
  EXPECT_EQ(opts->send("OpIK"_fc, dl, kBase, "None"_fc, &it), -1);
  // A failed lookup clears the item, so 'Levl' from the call before does not linger in it.
  EXPECT_EQ(it.key(), 0u);
  // Templates freed before disposal are read again on next use.
  opts->send("PDsP"_fc);
  EXPECT_EQ(opts->send("OpEG"_fc, dl, 1), kDeep);
}

TEST_F(OptionsTest, TemplatesThatDoNotFillTheirResourceAreRefused) {
  Bytes extra = TemplateFixture();
  extra.push_back(0);
  Bytes cut = TemplateFixture();
  // The template ends with a four-byte zero, so dropping two bytes leaves half a word at the end
  // of an otherwise whole resource.
  cut.resize(cut.size() - 2);
  Raw()[1] = extra;
  Raw()[2] = cut;
  // 1 has a byte too many, 2 is cut short, and 3 has no entry in Raw, so the source itself reports
  // failure. In each case no groups may be left behind from a partial load.
  for (int32_t id : {1, 2, 3}) {
    TOptsTemplate t;
    EXPECT_NE(t.Load(id), 0) << id;
    EXPECT_EQ(t.Groups(), 0u) << id;
    EXPECT_EQ(t.Group(kBase), nullptr) << id;
  }
}

TEST_F(OptionsTest, ValuesAreInheritedAndOnlyDifferencesAreKept) {
  int32_t dl = NewOptions();
  int32_t def = Default();
  ASSERT_GT(def, 0);
  EXPECT_EQ(opts->send("OpGP"_fc, dl), def);
  EXPECT_EQ(NewOptions() > 0 && Default() == def, true);  // one default per type

  opts->send("OpsV"_fc, def, "Comp"_fc, 1);
  EXPECT_EQ(opts->send("OpgV"_fc, dl, "Comp"_fc), 1);
  // 0 differs from the inherited 1, so it has to be stored although 0 is also what an unset key
  // reads. Without the own item, dl would go back to 1.
  opts->send("OpsV"_fc, dl, "Comp"_fc, 0);
  EXPECT_TRUE(Own(dl, "Comp"_fc));
  EXPECT_EQ(opts->send("OpTD"_fc, dl, kBase), 0);
  opts->send("OpsV"_fc, dl, "Comp"_fc, 1);  // the parent's value: the own item goes
  EXPECT_FALSE(Own(dl, "Comp"_fc));
  EXPECT_EQ(opts->send("OpTD"_fc, dl, kBase), 1);
  opts->send("OpsV"_fc, dl, "Xtra"_fc, 0);  // nothing inherited reads 0
  EXPECT_FALSE(Own(dl, "Xtra"_fc));

  TString s(u"Bob");
  opts->send("OpsS"_fc, def, "Name"_fc, &s);
  // The default already holds "Bob", so the same string set on dl stores nothing.
  opts->send("OpsS"_fc, dl, "Name"_fc, &s);
  EXPECT_FALSE(Own(dl, "Name"_fc));
  opts->send("OpsS"_fc, dl, "Name"_fc, nullptr);  // no string over a non-empty one: empty
  TString got;
  // The own empty string hides "Bob" and still counts as found, so the result is 0. A key that
  // neither dl nor its parent holds gives -1, as the next check shows.
  EXPECT_EQ(opts->send("OpgS"_fc, dl, "Name"_fc, &got), 0);
  EXPECT_EQ(got.ToUtf8(), "");
  EXPECT_EQ(opts->send("OpgS"_fc, dl, "Nope"_fc, &got), -1);

  const char ab[] = "ab";
  char buf[4] = "xyz";
  opts->send("OpsB"_fc, def, "Blok"_fc, ab, 2);
  opts->send("OpsB"_fc, dl, "Blok"_fc, ab, 2);
  EXPECT_FALSE(Own(dl, "Blok"_fc));
  EXPECT_EQ(opts->send("OpgB"_fc, dl, "Blok"_fc, buf, 4), 0);
  // The buffer started as "xyz" and the block has two bytes, so the zero in third place shows that
  // the room after the block is cleared.
  EXPECT_EQ(std::string(buf, 3), std::string("ab\0", 3));
  opts->send("OpsB"_fc, dl, "Blok"_fc, ab, 0);  // an empty block hides the parent's
  EXPECT_TRUE(Own(dl, "Blok"_fc));
  EXPECT_EQ(opts->send("OpgB"_fc, dl, "Blok"_fc, buf, 4), -1);
  TMemory m;
  // Both readers report an empty block as -1, the same as no block, while the default keeps its
  // own two bytes.
  EXPECT_EQ(opts->send("OpgM"_fc, dl, "Blok"_fc, &m), -1);
  EXPECT_EQ(opts->send("OpgM"_fc, def, "Blok"_fc, &m), 0);
  EXPECT_EQ(m.GetSize(), 2u);

  int32_t target = NewDL();
  opts->send("OpsT"_fc, def, "Link"_fc, target, 1);
  EXPECT_EQ(opts->send("OpgT"_fc, dl, "Link"_fc), target);
  EXPECT_EQ(opts->send("OppT"_fc, dl, "Link"_fc), 0);
  opts->send("OpsT"_fc, dl, "Link"_fc, target, 0);
  EXPECT_FALSE(Own(dl, "Link"_fc));

  // Dropping values: one key, then a group's.
  opts->send("OpsV"_fc, dl, "Wait"_fc, 60);
  opts->send("OpsV"_fc, dl, "Cnt "_fc, 3);
  opts->send("OpKD"_fc, dl, "Blok"_fc);
  EXPECT_FALSE(Own(dl, "Blok"_fc));
  // 'OpSD' drops the own values of the keys in one group. 'Blok' is an item of no group, which is
  // why it went by key just before.
  opts->send("OpSD"_fc, dl, kBase);
  EXPECT_FALSE(Own(dl, "Wait"_fc));
  EXPECT_TRUE(Own(dl, "Cnt "_fc));  // not matched to its group
}

TEST_F(OptionsTest, RadioButtonsReadThroughTheParent) {
  int32_t dl = NewOptions();
  opts->send("OpsV"_fc, Default(), "Levl"_fc, 3);
  TString line;
  // dl has no 'Levl' of its own, so the 3 comes from the default and turns 'Lvl3' on. Once dl
  // stores 1 below, its own value wins and the button is off again.
  opts->send("OpIT"_fc, dl, kBase, "Lvl3"_fc, &line);
  EXPECT_EQ(line.ToUtf8(), "level three");
  opts->send("OpIT"_fc, dl, kBase, "Lvl1"_fc, &line);
  EXPECT_EQ(line.ToUtf8(), "");
  opts->send("OpsV"_fc, dl, "Levl"_fc, 1);
  opts->send("OpIT"_fc, dl, kBase, "Lvl3"_fc, &line);
  EXPECT_EQ(line.ToUtf8(), "");
}

TEST_F(OptionsTest, ValueTextsOfEachKind) {
  int32_t dl = NewOptions();
  // Replaces the whole table from SetUp for this test. 'Comp' has no format here, so the last
  // check expects no line for it.
  OnFormats() = {{"Cnt "_fc, u"count %s"}, {"Loc "_fc, u"at %s"}, {"Sche"_fc, u"with %s"},
                 {"Hrs "_fc, u"every %s"}, {"Wait"_fc, u"wait %s"}};
  auto line = [&](uint32_t key) {
    TString s(u"stale");
    opts->send("OpIT"_fc, dl, kBase, key, &s);
    return s.ToUtf8();
  };
  opts->send("OpsV"_fc, dl, "Cnt "_fc, -1);
  // The number is shown unsigned with thousands separators: -1 is 4,294,967,295.
  EXPECT_EQ(line("Cnt "_fc), "count 4,294,967,295");
  struct Span {
    uint32_t key;
    int32_t value;
    const char* want;
  };
  // The largest unit that divides the value evenly is used. 'Hrs ' counts hours, so 48 is 2 days
  // but 25 stays 25 hours; 'Wait' counts seconds, so 59 stays seconds. A value of 0 counts as off
  // and gives no line.
  const Span spans[] = {{"Hrs "_fc, 48, "every 2 d"}, {"Hrs "_fc, 25, "every 25 h"}, {"Wait"_fc, 59, "wait 59 s"},
                        {"Wait"_fc, 0, ""}};
  for (const Span& sp : spans) {
    opts->send("OpsV"_fc, dl, sp.key, sp.value);
    EXPECT_EQ(line(sp.key), sp.want) << sp.value;
  }

  EXPECT_EQ(line("Loc "_fc), "");
  TLocHandle loc(TFileLoc(TString(u"/backups/a.kbc")));
  // A location is stored as a block in its exported form, so the buffer is sized from StoreSize
  // before Export fills it.
  Bytes form(size_t(loc.StoreSize()));
  ASSERT_GT(loc.Export(form.data(), int(form.size())), 0);
  opts->send("OpsB"_fc, dl, "Loc "_fc, form.data(), int(form.size()));
  EXPECT_EQ(line("Loc "_fc), "at /backups/a.kbc");

  // A setting of another kind shows its name, through its module's controller.
  int32_t nightly = NewOptions();
  TString name(u"Nightly");
  opts->send("CSEL"_fc, nightly, &name);
  opts->send("OpsT"_fc, dl, "Sche"_fc, nightly, 0);
  EXPECT_EQ(line("Sche"_fc), "with Nightly");
  EXPECT_EQ(opts->send("OpIT"_fc, dl, kBase, "Comp"_fc, &name), 0);
}

TEST_F(OptionsTest, EnableRules) {
  int32_t dl = NewOptions();
  auto on = [&](uint32_t group, uint32_t key) { return opts->send("OptE"_fc, dl, group, key); };
  // Rules nest to depth 20: Dp01 reaches Dp21 at depth 20, Dp00 one further.
  EXPECT_EQ(on(kDeep, Key("Dp", 1)), 1);
  EXPECT_EQ(on(kDeep, Key("Dp", 0)), 0);
  EXPECT_EQ(on(kDeep, "None"_fc), 0);

  int32_t target = NewDL();
  struct Case {
    int32_t val;
    bool block, link;
    std::vector<int> want;  // r2 .. r16
  };
  // With 'Val ' at 4, r2 is on and r3 off; at 5 and 17 they swap. They are never on together, so
  // r12, which needs both, stays 0. r13 and r14 are on in each row, while r15 and r16 go with r2.
  // The mask 0x10 of r4 has only bit 4 set, so 4 passes and 5 and 17 fail.
  const Case cases[] = {
      {4, true, true, {1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 1, 1, 1}},
      {5, false, false, {0, 1, 0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 0}},
      {17, false, false, {0, 1, 0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 0}},
  };
  const char* keys[] = {"r2  ", "r3  ", "r4  ", "r5  ", "r6  ", "r7  ", "r8  ", "r9  ",
                        "r10 ", "r11 ", "r12 ", "r13 ", "r14 ", "r15 ", "r16 "};
  for (const Case& c : cases) {
    opts->send("OpsV"_fc, dl, "Val "_fc, c.val);
    opts->send("OpsB"_fc, dl, "Blk "_fc, "x", c.block ? 1 : 0);
    opts->send("OpsT"_fc, dl, "Thr "_fc, c.link ? target : 0, 0);
    // The first case leaves a link on dl. Dropping the key makes sure the later cases start with
    // no link at all.
    if (!c.link) opts->send("OpKD"_fc, dl, "Thr "_fc);
    for (size_t i = 0; i < c.want.size(); ++i) {
      uint32_t key = uint32_t(keys[i][0]) << 24 | uint32_t(keys[i][1]) << 16 | uint32_t(keys[i][2]) << 8 |
                     uint32_t(keys[i][3]);
      EXPECT_EQ(on(kRules, key), c.want[i]) << keys[i] << " with " << c.val;
    }
  }
}

TEST_F(OptionsTest, AParentCycleIsRefused) {
  int32_t a = NewOptions();
  int32_t b = NewOptions();
  int32_t def = Default();
  // Options cannot be their own parent. The default is refused next because a already inherits
  // from it, and a under b fails because b was just put under a. Walking up from a refused pair
  // would never end.
  EXPECT_EQ(opts->send("OpSP"_fc, a, a), -1);
  EXPECT_EQ(opts->send("OpSP"_fc, def, a), -1);
  EXPECT_EQ(opts->send("OpSP"_fc, b, a), 0);
  EXPECT_EQ(opts->send("OpSP"_fc, a, b), -1);
  EXPECT_EQ(opts->send("OpGP"_fc, b), a);
  EXPECT_EQ(opts->send("OpGP"_fc, a), def);
}

TEST_F(OptionsTest, KeysBetweenHashesAreReplacedByTheirValueTexts) {
  int32_t dl = NewOptions();
  opts->send("OpsV"_fc, Default(), "Wait"_fc, 120);
  TString bob(u"Bob");
  opts->send("OpsS"_fc, dl, "Name"_fc, &bob);
  TString s;
  // 'Wait' reads the default's 120 seconds as "2 m", and 'Name' is dl's own. #Nope# has the length
  // of a key but no value, so it vanishes; #ab# and #Wait # are not four characters long and stay
  // as written.
  opts->send("CSDS"_fc, dl, 0, &s);
  EXPECT_EQ(s.ToUtf8(), "Wait 2 m for Bob, #ab#, #Wait #");
}

TEST_F(OptionsTest, SummaryListsEnabledShownOptions) {
  int32_t dl = NewOptions();
  EXPECT_EQ(Text("CSST"_fc, dl), "defaults");
  int32_t def = Default();
  opts->send("OpsV"_fc, def, "Hide"_fc, 1);  // at its default: left out
  opts->send("OpsV"_fc, def, "Comp"_fc, 1);
  opts->send("OpsV"_fc, dl, "Wait"_fc, 90);
  opts->send("OpsV"_fc, def, "Levl"_fc, 3);
  // The entries come in template order, with the level before the wait although it was set later.
  // 90 seconds is no whole number of minutes, so it keeps the unit s.
  EXPECT_EQ(Text("CSST"_fc, dl), "<compress; level three; wait 90 s");
  opts->send("OpsV"_fc, dl, "Hide"_fc, 0);
  opts->send("OpsV"_fc, def, "Hide"_fc, 0);
  // Now dl holds 1 over the default's 0. 'Hide' carries kOptQuietDefault, so it is listed only
  // once it differs like this.
  opts->send("OpsV"_fc, dl, "Hide"_fc, 1);
  EXPECT_EQ(Text("CSST"_fc, dl), "<compress; level three; wait 90 s; hidden");
  EXPECT_EQ(Text("OpBn"_fc, dl), "Options");
}

TEST_F(OptionsTest, ConvertKeepsTheRefnumAndTheTemplatesValues) {
  int32_t dl = NewOptions();
  opts->send("OpsV"_fc, dl, "Levl"_fc, 3);
  opts->send("OpsV"_fc, dl, "Xtra"_fc, 9);
  TString bob(u"Bob");
  opts->send("OpsS"_fc, dl, "Name"_fc, &bob);
  EXPECT_EQ(opts->send("OpCv"_fc, dl, kType), 0);
  EXPECT_EQ(store->send("TSDT"_fc, dl), kType);
  EXPECT_EQ(opts->send("OpgV"_fc, dl, "Levl"_fc), 3);
  TString got;
  EXPECT_EQ(opts->send("OpgS"_fc, dl, "Name"_fc, &got), 0);
  EXPECT_EQ(got.ToUtf8(), "Bob");
  // 'Xtra' belongs to no template item, so the conversion drops it. 'Levl' is no item key either
  // but is kept, as the ref of the radio buttons.
  EXPECT_FALSE(Own(dl, "Xtra"_fc));
  EXPECT_EQ(opts->send("OpGP"_fc, dl), Default());
  EXPECT_EQ(store->send("TSGC"_fc), 0);
  EXPECT_EQ(store->send("TSCk"_fc), 0);
  // Converting keeps the item kept or not as it was.
  EXPECT_EQ(store->send("TSTk"_fc, dl), 1);
  store->send("TSHS"_fc, Default(), "Held"_fc, dl);
  store->send("TSDU"_fc, dl);
  EXPECT_EQ(opts->send("OpCv"_fc, dl, kType), 0);
  EXPECT_EQ(store->send("TSTk"_fc, dl), 0);
  EXPECT_EQ(opts->send("OpgV"_fc, dl, "Levl"_fc), 3);
}

TEST_F(OptionsTest, MergeKeepsTheDefaultsRefnumsAndLeavesWindowAndParentBehind) {
  // The host's options: of another type, under that type's default.
  int32_t host = int32_t(opts->send("CSCr"_fc, "Hst1"_fc));
  int32_t hostDefault = int32_t(opts->send("OpGP"_fc, host));
  ASSERT_GT(NewOptions(), 0);
  int32_t def = Default();
  // Both values are there to be replaced: 'Wait' has a counterpart of 30 in the other store,
  // 'Comp' has none and must be gone after the merge.
  opts->send("OpsV"_fc, def, "Comp"_fc, 1);
  opts->send("OpsV"_fc, def, "Wait"_fc, 5);

  // Another store with options of the same type.
  TFileLoc otherLoc(TString::FromUtf8(dir + "/other.kbc"));
  ModuleData* otherFile = Make(gVStoreClass);
  ASSERT_EQ(otherFile->send("FCrt"_fc, &otherLoc), 0);
  ModuleData* other = Make(gAlmoClass);
  ASSERT_EQ(other->send("HNew"_fc, nullptr, kVersion), 0);
  ASSERT_EQ(other->send("HCrt"_fc, otherFile, kStoreChunk, kStoreId), 0);
  ASSERT_EQ(other->send("TSIn"_fc, other, kVersion, 0), 0);
  auto* otherOpts = FromWord<ModuleData*>(gOptsClass->send("SdNw"_fc, other));
  ASSERT_GT(otherOpts->send("CSCr"_fc, kType), 0);
  int32_t otherRoot = int32_t(other->send("TSDM"_fc, kOptsSig));
  int x = 0;
  // Walks the same path as Default, but in the other store. x is a refnum of that store and must
  // not be used with this one.
  other->send("TSHG"_fc, otherRoot, kType, &x);
  ASSERT_GT(x, 0);
  other->send("TSVS"_fc, x, "Wait"_fc, 30);
  other->send("TSBW"_fc, x, "WinS"_fc, "w", 1);
  TString name(u"merged");
  other->send("TSSs"_fc, x, "Name"_fc, &name);
  // A linked setting is found again by its name among this store's settings.
  int32_t otherNightly = int32_t(otherOpts->send("CSCr"_fc, kType));
  TString nightlyName(u"Nightly");
  otherOpts->send("CSEL"_fc, otherNightly, &nightlyName);
  other->send("TSHS"_fc, x, "Sche"_fc, otherNightly);
  // The same name as in the other store but a different record here. The merge has to swap
  // otherNightly for this refnum, because a refnum means nothing outside its own store.
  int32_t nightly = NewOptions();
  opts->send("CSEL"_fc, nightly, &nightlyName);

  HostOptions() = host;
  int result = 0;
  opts->send("SdMg"_fc, other, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Default(), def);
  int v = 0;
  EXPECT_EQ(store->send("TSVG"_fc, def, "Wait"_fc, &v), 0);
  EXPECT_EQ(v, 30);
  EXPECT_NE(store->send("TSVG"_fc, def, "Comp"_fc, &v), 0);  // the merged content replaces it
  // A negative size means there is no such block: the 'WinS' stored in the other default was not
  // carried over.
  EXPECT_LT(store->send("TSBz"_fc, def, "WinS"_fc), 0);
  TString got;
  EXPECT_EQ(store->send("TSSg"_fc, def, "Name"_fc, &got), 0);
  EXPECT_EQ(got.ToUtf8(), "merged");
  EXPECT_EQ(opts->send("OppT"_fc, def, "Sche"_fc), nightly);
  // Without a parent of its own the default gets the host's options.
  EXPECT_EQ(opts->send("OpGP"_fc, def), host);
  // The host's options already inherit from this default, so giving it the host as parent would
  // close a cycle. It stays without one.
  EXPECT_EQ(opts->send("OpGP"_fc, hostDefault), 0);

  // A result already set stops a merge.
  other->send("TSVS"_fc, x, "Wait"_fc, 31);
  result = 5;
  opts->send("SdMg"_fc, other, &result);
  // The other store now holds 31, so reading 30 shows that nothing was merged while result came in
  // as 5.
  EXPECT_EQ(opts->send("OpgV"_fc, def, "Wait"_fc), 30);
  // The other store goes before the file it was created on.
  other->send("Dspo"_fc);
  otherFile->send("Dspo"_fc);
}

}  // namespace
