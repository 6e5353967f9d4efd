// The Mac selector conditions on a Mac tree: colour labels, file kinds, attributes,
// paths and special folders, alone and through a selector; the colour and file-kind
// blocks as stored; their descriptions; the Mac condition list.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "almo/tests/store_fixture.h"
#include "hfsdisk/cinmac.h"
#include "hfsdisk/tests/mactree_fixture.h"
#include "rawres.h"
#include "texts.h"

namespace {
using namespace hfstree;
constexpr uint32_t kMark = 0x2;
constexpr uint32_t kText = "TEXT"_fc, kTtxt = "ttxt"_fc, kAppl = "APPL"_fc, kAbc = 0x61626300;  // "abc"

uint16_t Label(uint16_t n) { return uint16_t(n << 1); }

class CinMacTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    HostTextsInstall();
    HostRawInstall();
    Create();
    for (ClassData* cls : {gCinMAttrClass, gCinMPathClass, gCinMColorClass, gCinMFileKindClass, gCinMSpFolderClass}) {
      ASSERT_NE(cls, nullptr);
      ModuleData* c = NewOf(cls);
      EXPECT_EQ(c->send("Setu"_fc, store), 0);
      kinds.push_back(c);
    }
    attr = kinds[0], path = kinds[1], color = kinds[2], kind = kinds[3], folder = kinds[4];
    BuildTree();
  }
  void TearDown() override {
    infos.clear();
    if (sels) sels->send("Dspo"_fc);
    for (ModuleData* c : kinds) c->send("Dspo"_fc);
    trees.reset();
    RMSetTextSource(nullptr);
    RMSetRawSource(nullptr);
    StoreTest::TearDown();
  }

  // "Mac HD" holding folder "Docs" (label 4) with a/b inside, folder "Trash" and files:
  //  Read Me    TEXT/ttxt  no label            Docs:Report  TEXT/MSWD label 2, stationery
  //  App        APPL/ttxt  label 7, custom icon Docs:Note   abc/ttxt  label 0, alias
  //  Trash:Old  TEXT/ttxt  label 2, name locked, open at the last scan
  void BuildTree() {
    t = trees->New();
    const int32_t root = RootOf(t);
    at[u"Docs"] = AddFolder(t, root, u"Docs", 20);
    at[u"Trash"] = AddFolder(t, root, u"Trash", 21);
    uint8_t* d = MacDataFor(Nodes(t), at[u"Docs"]);
    ASSERT_NE(d, nullptr);
    PutLE16(d + kDirFinderFlags, Label(4));
    const struct {
      const char16_t* in;
      const char16_t* name;
      uint32_t type, creator;
      uint16_t finder;
    } files[] = {{nullptr, u"Read Me", kText, kTtxt, 0},
                 {nullptr, u"App", kAppl, kTtxt, uint16_t(Label(7) | kFinderCustomIcon)},
                 {u"Docs", u"Report", kText, "MSWD"_fc, uint16_t(Label(2) | kFinderStationery)},
                 {u"Docs", u"Note", kAbc, kTtxt, uint16_t(Label(0) | kFinderAlias)},
                 {u"Trash", u"Old", kText, kTtxt, uint16_t(Label(2) | kFinderNameLocked)}};
    for (const auto& f : files) {
      MacFileSpec s;
      s.type = f.type, s.creator = f.creator, s.finder = f.finder;
      at[f.name] = AddFile(t, f.in ? at[f.in] : root, f.name, s);
    }
    t->send("Tsfg"_fc, at[u"Old"], kMacNodeOpen, 0);
  }
  TreeNodeInfo* Info(int32_t ref) {
    auto* i = FromWord<TreeNodeInfo*>(t->send("TnAl"_fc));
    EXPECT_EQ(t->send("Tfet"_fc, ref, i), 0);
    infos.emplace_back(i);
    return i;
  }
  // The test of k with the data block on node ref (a file, else a folder).
  int Test(ModuleData* k, const Bytes& data, int32_t ref) {
    return int(ref > 0 ? k->send("ciTs"_fc, data.data(), Info(Nodes(t).Parent(ref)), Info(ref), t)
                       : k->send("ciTs"_fc, data.data(), Info(ref), nullptr, t));
  }
  static Bytes Word(uint32_t w) {
    Bytes b;
    Add32(b, w);
    return b;
  }
  static Bytes ColorBlock(uint32_t mask, uint32_t tag = kCndColorTag) {
    Bytes b;
    Add32(b, tag);
    Add16(b, 256);
    Add16(b, 256);
    Add32(b, mask);
    Add32(b, 0);
    return b;
  }
  static Bytes KindBlock(uint32_t type, uint32_t creator, uint32_t flags) {
    Bytes b;
    Add32(b, kCndFileKindTag);
    Add16(b, 256);
    Add16(b, 256);
    Add32(b, type);
    Add32(b, creator);
    Add32(b, flags);
    b.resize(32, 0);
    return b;
  }
  Bytes Stored(int32_t ref) {
    const intptr_t n = store->send("TSBz"_fc, ref, kCondDataKey);
    const auto* p = FromWord<const uint8_t*>(store->send("TSBP"_fc, ref, kCondDataKey));
    return n > 0 && p ? Bytes(p, p + n) : Bytes{};
  }
  // The names of the files that a selector holding one condition of k takes.
  std::vector<std::u16string> Taken(ModuleData* k, const void* data) {
    if (!sels) {
      sels = NewOf(gSelectorsClass);
      EXPECT_EQ(sels->send("Setu"_fc, store), 0);
    }
    const int32_t root = int32_t(sels->send("SdRR"_fc));
    const int32_t sel = int32_t(store->send("TSDN"_fc, kSelectorType, 0, root));
    const int32_t sep = int32_t(store->send("TSDN"_fc, kGroupSeparator, 0, root));
    const int32_t c = int32_t(k->send("ciCC"_fc, 0, 0));
    EXPECT_EQ(k->send("ciSD"_fc, c, data), 0);
    for (int32_t e : {sep, c}) EXPECT_EQ(sels->send("CndI"_fc, kIncludeList, sel, e, -1, 0), 0);
    EXPECT_EQ(t->send("Tall"_fc, kMark, 0), 0);
    EXPECT_EQ(t->send("Tslt"_fc, sels, sel, kMark), 0);
    std::vector<std::u16string> marked;
    Nodes(t).Walk(0, [&](int32_t r) {
      if (r > 0 && (Nodes(t).Flags(r) & kMark)) marked.push_back(Nodes(t).Name(r));
    });
    std::sort(marked.begin(), marked.end());
    return marked;
  }

  std::unique_ptr<MacTrees> trees = std::make_unique<MacTrees>();
  ModuleData* t = nullptr;
  std::vector<ModuleData*> kinds;
  std::vector<std::unique_ptr<TreeNodeInfo>> infos;
  ModuleData *attr = nullptr, *path = nullptr, *color = nullptr, *kind = nullptr, *folder = nullptr;
  ModuleData* sels = nullptr;
  std::map<std::u16string, int32_t> at;
};
using Names = std::vector<std::u16string>;

// Mask bit j holds label 7 - j: 0x80 the nodes without a label, 0xFF every node.
TEST_F(CinMacTest, ColourLabelsAgainstMasks) {
  const struct {
    uint32_t mask;
    Names files;
    int docs;  // the folder "Docs", label 4
  } cases[] = {{0x80, {u"Note", u"Read Me"}, 0},
               {0xFF, {u"App", u"Note", u"Old", u"Read Me", u"Report"}, 1},
               {0x20, {u"Old", u"Report"}, 0},
               {0x01 | 0x08, {u"App"}, 1},
               {0x00, {}, 0}};
  for (const auto& c : cases) {
    for (const auto& [name, ref] : at) {
      if (ref < 0) continue;
      const bool want = std::find(c.files.begin(), c.files.end(), name) != c.files.end();
      EXPECT_EQ(Test(color, ColorBlock(c.mask), ref), want ? 1 : 0) << std::hex << c.mask;
    }
    EXPECT_EQ(Test(color, ColorBlock(c.mask), at[u"Docs"]), c.docs) << std::hex << c.mask;
    const CndColor data{c.mask};
    EXPECT_EQ(Taken(color, &data), c.files) << std::hex << c.mask;
  }
  // A record no Mac tree filled, and no data, match nothing.
  TreeNodeInfo plain;
  EXPECT_EQ(color->send("ciTs"_fc, ColorBlock(0xFF).data(), &plain, nullptr, t), 0);
  EXPECT_EQ(color->send("ciTs"_fc, nullptr, Info(at[u"Docs"]), nullptr, t), 0);
}

// Flags 0 take every file; 3 want both codes; folders never match.
TEST_F(CinMacTest, FileKindsAgainstTypeAndCreator) {
  const struct {
    uint32_t type, creator, flags;
    Names files;
  } cases[] = {{0, 0, 0, {u"App", u"Note", u"Old", u"Read Me", u"Report"}},
               {kText, kTtxt, 3, {u"Old", u"Read Me"}},
               {kText, 0, 1, {u"Old", u"Read Me", u"Report"}},
               {0, kTtxt, 2, {u"App", u"Note", u"Old", u"Read Me"}},
               {kAbc, kTtxt, 3, {u"Note"}},
               {"abc "_fc, kTtxt, 3, {}},
               {kAppl, "MSWD"_fc, 3, {}}};
  for (const auto& c : cases) {
    const CndFileKind data{c.type, c.creator, c.flags, TString(u"Shown")};
    EXPECT_EQ(Taken(kind, &data), c.files) << c.flags;
    EXPECT_EQ(Test(kind, KindBlock(c.type, c.creator, c.flags), at[u"Docs"]), 0);
  }
}

// Index 0 is the node flag of a file open at the last scan; 1 to 4 Finder flags.
TEST_F(CinMacTest, AttributesByIndex) {
  const struct {
    uint32_t index;
    Names files;
  } cases[] = {{0, {u"Old"}}, {1, {u"Note"}}, {2, {u"Old"}}, {3, {u"Report"}}, {4, {u"App"}}, {5, {}}};
  for (const auto& c : cases) {
    for (const char16_t* f : {u"Read Me", u"App", u"Report", u"Note", u"Old"}) {
      const bool want = std::find(c.files.begin(), c.files.end(), f) != c.files.end();
      EXPECT_EQ(Test(attr, Word(c.index), at[f]), want ? 1 : 0) << c.index << " " << Nodes(t).Name(at[f]).size();
    }
    EXPECT_EQ(Taken(attr, &c.index), c.files) << c.index;
  }
  // A folder's own Finder flags: "Docs" is neither alias nor locked.
  EXPECT_EQ(Test(attr, Word(1), at[u"Docs"]), 0);
  EXPECT_EQ(CinMAttrBit(0), kMacNodeOpen);
  EXPECT_EQ(CinMAttrBit(5), 0u);
}

// Paths by the base's match; special folders by the Mac tree's lists.
TEST_F(CinMacTest, PathsAndSpecialFolders) {
  const CndName docs{kCndContains, 0, TString(u"Docs")};
  EXPECT_EQ(Taken(path, &docs), (Names{u"Note", u"Report"}));
  const CndName readMe{kCndEnds, 0, TString(u"Read Me")};
  EXPECT_EQ(Taken(path, &readMe), (Names{u"Read Me"}));
  const uint32_t trash = "trsh"_fc;
  EXPECT_EQ(Taken(folder, &trash), (Names{u"Old"}));
}

// The colour block as stored, byte for byte; no block reads as mask 0; a block of
// another tag is read with one debug report; a short block is none.
TEST_F(CinMacTest, ColourBlockAsStored) {
  const int32_t c = int32_t(color->send("ciCC"_fc, 0, 0));
  ASSERT_GT(c, 0);
  CndColor got{7};
  EXPECT_EQ(color->send("ciGD"_fc, c, &got), 0);
  EXPECT_EQ(got.mask, 0u);
  const CndColor put{0xA1};
  ASSERT_EQ(color->send("ciSD"_fc, c, &put), 0);
  const Bytes fixture = {'.', 'l', 'C', 'C', 0x00, 0x01, 0x00, 0x01, 0xA1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Stored(c), fixture);
  long reports = DebugCount();
  EXPECT_EQ(color->send("ciGD"_fc, c, &got), 1);
  EXPECT_EQ(got.mask, 0xA1u);
  EXPECT_EQ(DebugCount(), reports);

  DebugSetQuiet(true);
  const Bytes other = ColorBlock(0x42, "CDr."_fc);
  ASSERT_EQ(store->send("TSBW"_fc, c, kCondDataKey, other.data(), int(other.size())), 0);
  reports = DebugCount();
  EXPECT_EQ(color->send("ciGD"_fc, c, &got), 1);
  EXPECT_EQ(got.mask, 0x42u);
  EXPECT_EQ(DebugCount() - reports, 1);
  DebugSetQuiet(false);
  ASSERT_EQ(store->send("TSBW"_fc, c, kCondDataKey, fixture.data(), 8), 0);
  EXPECT_EQ(color->send("ciGD"_fc, c, &got), 0);
  EXPECT_EQ(got.mask, 0u);

  uint8_t out[kCndColorSpecSize];
  CndColorSpecWrite(CndColorSpecRead(fixture.data()), out);
  EXPECT_EQ(Bytes(out, out + sizeof out), fixture);
  EXPECT_EQ(color->send("ciDS"_fc), 4);
}

// The file-kind block: type, creator and flags in host order; the name apart.
TEST_F(CinMacTest, FileKindBlockAsStored) {
  const int32_t c = int32_t(kind->send("ciCC"_fc, 0, 0));
  ASSERT_GT(c, 0);
  CndFileKind got{1, 2, 3, TString(u"x")};
  EXPECT_EQ(kind->send("ciGD"_fc, c, &got), 0);
  EXPECT_EQ(got.type, 0u);
  EXPECT_EQ(got.flags, 0u);
  const CndFileKind put{kText, kTtxt, 3, TString(u"Plain text")};
  ASSERT_EQ(kind->send("ciSD"_fc, c, &put), 0);
  const Bytes fixture = {'.', 'K', 'F', 'C', 0x00, 0x01, 0x00, 0x01, 'T', 'X', 'E', 'T', 't', 'x', 't', 't',
                         0x03, 0x00, 0x00, 0x00, 0,    0,    0,    0,    0,   0,   0,   0,   0,   0,   0,   0};
  EXPECT_EQ(Stored(c), fixture);
  const long reports = DebugCount();
  EXPECT_EQ(kind->send("ciGD"_fc, c, &got), 1);
  EXPECT_EQ(got.type, kText);
  EXPECT_EQ(got.creator, kTtxt);
  EXPECT_EQ(got.flags, 3u);
  EXPECT_EQ(got.name, TString(u"Plain text"));
  EXPECT_EQ(DebugCount(), reports);
  uint8_t out[kCndFileKindSpecSize];
  CndFileKindSpecWrite(CndFileKindSpecRead(fixture.data()), out);
  EXPECT_EQ(Bytes(out, out + sizeof out), fixture);
}

// Descriptions: the colours in bit order with separators, counted; the codes as text,
// a three-letter type as three letters.
TEST_F(CinMacTest, Descriptions) {
  const int32_t c = int32_t(color->send("ciCC"_fc, 0, 0));
  const struct {
    uint32_t mask;
    const char16_t* want;
  } colours[] = {{0xA1, u"Colour label is one of brown, red, none"},
                 {0x80, u"Colour label is none"},
                 {0x00, u"Colour label is not chosen"}};
  for (const auto& k : colours) {
    const CndColor data{k.mask};
    ASSERT_EQ(color->send("ciSD"_fc, c, &data), 0);
    TString text;
    EXPECT_EQ(color->send("ciPM"_fc, c, &text, 0, "TMPL"_fc), 1);
    EXPECT_EQ(text, TString(k.want));
  }
  CndCommon common;
  ASSERT_EQ(color->send("ciGC"_fc, c, &common), 0);
  common.popup = kCndNot;
  ASSERT_EQ(color->send("ciSC"_fc, c, &common), 0);
  TString text;
  EXPECT_EQ(color->send("ciPM"_fc, c, &text, 0, "tmpl"_fc), 1);
  EXPECT_EQ(text, TString(u"colour label is not not chosen"));
  EXPECT_EQ(color->send("ciPM"_fc, c, &text, 0, "None"_fc), 0);
  EXPECT_EQ(text.Length(), 0u);

  const int32_t k = int32_t(kind->send("ciCC"_fc, 0, 0));
  const struct {
    CndFileKind data;
    const char16_t* want;
  } kindsText[] = {
      {{kAbc, kTtxt, 3, TString(u"Notes")}, u"Notes: File has type 'abc' and creator 'ttxt'"},
      {{kText, kTtxt, 1, TString()}, u"File has type 'TEXT'"},
      {{kText, kTtxt, 2, TString()}, u"File has creator 'ttxt'"},
      {{kText, kTtxt, 0, TString()}, u"File has any type and creator"},
  };
  for (const auto& x : kindsText) {
    ASSERT_EQ(kind->send("ciSD"_fc, k, &x.data), 0);
    EXPECT_EQ(kind->send("ciPM"_fc, k, &text, 0, "TMPL"_fc), 1);
    EXPECT_EQ(text, TString(x.want));
  }
  EXPECT_EQ(MacSigText(kAbc), TString(u"abc"));
  EXPECT_EQ(MacSigText(0), TString());
  EXPECT_EQ(MacSigText(0x41A94200), TString(u"A\u00A9B"));
}

// The kinds' names, costs and data sizes; the base's values where they answer none.
TEST_F(CinMacTest, KindsTextsAndCosts) {
  const struct {
    ModuleData** kind;
    uint32_t type;
    const char16_t* name;
  } cases[] = {{&attr, kCinMAttrKind, u"Attribute"},
               {&path, kCinMPathKind, u"Path"},
               {&color, kCinMColorKind, u"Colour label"},
               {&kind, kCinMFileKindKind, u"File kind"},
               {&folder, kCinMSpFolderKind, u"Special folder"}};
  for (const auto& c : cases) {
    EXPECT_EQ(uint32_t((*c.kind)->send("SdMS"_fc)), c.type);
    EXPECT_EQ((*c.kind)->send("ciOp"_fc, 1), 0);
    TString name;
    EXPECT_EQ((*c.kind)->send("ciTN"_fc, 0, &name, 0), 1);
    EXPECT_EQ(name, TString(c.name));
  }
  CndCommon common;
  const struct {
    uint32_t flags;
    intptr_t cost;
  } costs[] = {{0, 5}, {0x2, 5}, {0x4, 5}, {0x6, 200}, {0x7, 200}};
  for (const auto& c : costs) {
    common.flags = c.flags;
    EXPECT_EQ(color->send("ciCs"_fc, 0, 0, &common), c.cost) << c.flags;
  }
  EXPECT_EQ(kind->send("ciCs"_fc, 0, 0, &common), 10);
  EXPECT_EQ(kind->send("ciDS"_fc), intptr_t(sizeof(CndFileKind)));
}

// The pool '@ALM' makes the kinds' and the list's controllers in a store.
TEST_F(CinMacTest, MadeByThePool) {
  for (ModuleData* c : kinds) c->send("Dspo"_fc);
  kinds.clear();
  TransBlock("@ALM"_fc, "TIni"_fc, store);
  for (uint32_t k : {kCinMAttrKind, kCinMPathKind, kCinMColorKind, kCinMFileKindKind, kCinMSpFolderKind}) {
    auto* c = FromWord<ModuleData*>(store->send("TSGM"_fc, k));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->send("ciOp"_fc, 1), 0);
  }
  EXPECT_NE(FromWord<ModuleData*>(store->send("TSGM"_fc, kCndMacModule)), nullptr);
}

}  // namespace
