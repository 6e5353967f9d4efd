// Items: order, values, blocks, key lists, stored objects, chunk values, the
// getters' errors, and records whose counts overreach their bytes.
#include <algorithm>
#include <cstring>

#include "store_fixture.h"

namespace {

std::vector<uint32_t> Keys(ModuleData* store, int32_t dl) {
  std::vector<uint32_t> keys;
  for (int i = 0, n = int(store->send("TSCt"_fc, dl)); i < n; ++i) {
    keys.push_back(uint32_t(store->send("TSEn"_fc, dl, i)));
  }
  return keys;
}

std::vector<int32_t> List(ModuleData* store, int32_t dl, uint32_t key) {
  std::vector<int32_t> out;
  for (int i = 0, n = int(store->send("TSLC"_fc, dl, key)); i < n; ++i) {
    out.push_back(int32_t(store->send("TSLE"_fc, dl, key, i)));
  }
  return out;
}

TEST_F(StoreTest, KeysAreKeptInSignedOrder) {
  Create();
  int32_t dl = NewDL();
  store->send("TSVS"_fc, dl, "bkey"_fc, 2);
  store->send("TSVS"_fc, dl, "akey"_fc, 1);
  store->send("TSVS"_fc, dl, "ckey"_fc, 3);
  EXPECT_EQ(Keys(store, dl), (std::vector<uint32_t>{"akey"_fc, "bkey"_fc, "ckey"_fc}));
  store->send("TSVS"_fc, dl, "bkey"_fc, 20);  // replaced in place
  int v = 0;
  EXPECT_EQ(store->send("TSVG"_fc, dl, "bkey"_fc, &v), 0);
  EXPECT_EQ(v, 20);
  EXPECT_EQ(store->send("TSCt"_fc, dl), 3);
  EXPECT_EQ(store->send("TSEn"_fc, dl, 3), 0);
  EXPECT_EQ(store->send("TSEn"_fc, dl, -1), 0);
  store->send("TSUk"_fc, dl, "akey"_fc);
  EXPECT_EQ(Keys(store, dl), (std::vector<uint32_t>{"bkey"_fc, "ckey"_fc}));
  EXPECT_EQ(Element(dl).size(), 20u + 2 * 12);
}

// The refnum of item i of record bytes e.
int32_t ItemRef(const Bytes& e, uint32_t dataSize, int i) {
  size_t at = 20 + dataSize + 12 * size_t(i);
  return int32_t(e[at] | (e[at + 1] << 8) | (e[at + 2] << 16) | (uint32_t(e[at + 3]) << 24));
}

TEST_F(StoreTest, ReplacingAValueFreesTheElementItOwned) {
  Create();
  int32_t dl = NewDL();
  ASSERT_EQ(store->send("TSBW"_fc, dl, "blok"_fc, "abc", 3), 0);
  int32_t block = ItemRef(Element(dl), 0, 0);
  EXPECT_EQ(Element(block), (Bytes{'a', 'b', 'c'}));
  // A rewrite of the same kind reuses the element.
  ASSERT_EQ(store->send("TSBW"_fc, dl, "blok"_fc, "wxyz", 4), 0);
  EXPECT_EQ(ItemRef(Element(dl), 0, 0), block);
  EXPECT_EQ(Element(block), (Bytes{'w', 'x', 'y', 'z'}));
  EXPECT_EQ(store->send("TSBz"_fc, dl, "blok"_fc), 4);
  // An immediate in its place frees the block at once.
  store->send("TSVS"_fc, dl, "blok"_fc, 9);
  EXPECT_NE(ElementSpace(Space()).LmTest(block), 0);
  // A block written over a key list frees the list.
  store->send("TSLA"_fc, dl, "list"_fc, NewDL());
  int32_t list = ItemRef(Element(dl), 0, 1);
  EXPECT_EQ(ElementSpace(Space()).LmTest(list), 0);
  ASSERT_EQ(store->send("TSBW"_fc, dl, "list"_fc, "q", 1), 0);
  EXPECT_NE(ElementSpace(Space()).LmTest(list), 0);
  EXPECT_EQ(store->send("TSCk"_fc), 0);  // sound, with unsaved changes
}

TEST_F(StoreTest, KeyListsInsertDeleteAndFind) {
  Create();
  int32_t dl = NewDL();
  int32_t x = NewDL(), y = NewDL(), z = NewDL();
  store->send("TSLA"_fc, dl, "kids"_fc, x);  // made on first use
  store->send("TSLA"_fc, dl, "kids"_fc, y);
  store->send("TSLI"_fc, dl, "kids"_fc, x, -1);  // appends
  store->send("TSLI"_fc, dl, "kids"_fc, z, 1);
  store->send("TSLI"_fc, dl, "kids"_fc, x, 99);  // past the end appends
  EXPECT_EQ(List(store, dl, "kids"_fc), (std::vector<int32_t>{x, z, y, x, x}));
  EXPECT_EQ(store->send("TSLF"_fc, dl, "kids"_fc, y), 2);
  EXPECT_EQ(store->send("TSLE"_fc, dl, "kids"_fc, 5), 0);
  store->send("TSLD"_fc, dl, "kids"_fc, x);  // every occurrence
  EXPECT_EQ(List(store, dl, "kids"_fc), (std::vector<int32_t>{z, y}));
  EXPECT_EQ(store->send("TSLF"_fc, dl, "kids"_fc, x), kAlmoNoKey);
  // Added records leave the keep list; a list replaced from memory unkeeps its entries.
  EXPECT_EQ(store->send("TSTS"_fc, z), 0);
  EXPECT_EQ(Element(z)[4] & kDLKept, 0);
  int32_t w = NewDL();
  TMemory m;
  m.SetSize(8);
  uint8_t* p = static_cast<uint8_t*>(m.MemPtr());
  std::memcpy(p, &w, 4);
  std::memcpy(p + 4, &y, 4);
  ASSERT_EQ(store->send("TSLf"_fc, dl, "kids"_fc, &m), 0);
  EXPECT_EQ(List(store, dl, "kids"_fc), (std::vector<int32_t>{w, y}));
  EXPECT_EQ(Element(w)[4] & kDLKept, 0);
  TMemory back;
  ASSERT_EQ(store->send("TSLt"_fc, dl, "kids"_fc, &back), 0);
  EXPECT_EQ(back.GetSize(), 8u);
  store->send("TSLN"_fc, dl, "kids"_fc);
  EXPECT_EQ(store->send("TSLC"_fc, dl, "kids"_fc), 0);
}

TEST_F(StoreTest, NamedRecordsSortFirst) {
  Create();
  int32_t dl = NewDL();
  int32_t plain2 = NewDL(), named_b = NewDL(), plain1 = NewDL(), named_a = NewDL();
  int32_t named_B = NewDL(), named_ab = NewDL(), unreadable = NewDL(), immediate = NewDL();
  const std::pair<int32_t, const char16_t*> names[] = {
      {named_b, u"b"}, {named_a, u"a"}, {named_B, u"B"}, {named_ab, u"ab"}};
  for (auto [d, text] : names) {
    TString s(text);
    store->send("TSSs"_fc, d, "Name"_fc, &s);
  }
  store->send("TSBW"_fc, unreadable, "Name"_fc, "zz", 2);  // a name that reads as empty
  store->send("TSVS"_fc, immediate, "Name"_fc, 1);          // not a name
  for (int32_t d : {plain2, named_b, immediate, plain1, named_ab, named_a, unreadable, named_B}) {
    store->send("TSLA"_fc, dl, "kids"_fc, d);
  }
  store->send("TSSN"_fc, dl, "kids"_fc);
  // Names compare with case: 'B' before 'a'. Records without a name follow by refnum.
  std::vector<int32_t> want = {unreadable, named_B, named_a, named_ab, named_b, plain2, plain1, immediate};
  std::sort(want.begin() + 5, want.end());
  EXPECT_EQ(List(store, dl, "kids"_fc), want);
  EXPECT_EQ(ElementSpace(Space()).LmLockCount(), 0);
}

// Getters asked about a key of another kind, or a key that is absent.
struct GetterCase {
  const char* name;
  intptr_t (*get)(ModuleData* store, int32_t dl, uint32_t key);
};

// A getter of an int: its answer, plus 1 when it left the out word set.
template <uint32_t Sel>
intptr_t GetInt(ModuleData* s, int32_t dl, uint32_t k) {
  int v = 1;
  return s->send(Sel, dl, k, &v) + (v ? 1 : 0);
}

const GetterCase kGetters[] = {
    {"TSVG", GetInt<"TSVG"_fc>},
    {"TSHG", GetInt<"TSHG"_fc>},
    {"TSAG", GetInt<"TSAG"_fc>},
    {"TSBz", [](ModuleData* s, int32_t dl, uint32_t k) { return s->send("TSBz"_fc, dl, k); }},
    {"TSBR", [](ModuleData* s, int32_t dl, uint32_t k) { char b[4]; return s->send("TSBR"_fc, dl, k, b, 4); }},
    {"TSBT", [](ModuleData* s, int32_t dl, uint32_t k) { TMemory m; return s->send("TSBT"_fc, dl, k, &m); }},
    {"TSBG", [](ModuleData* s, int32_t dl, uint32_t k) {
       void* p = &p;
       intptr_t r = s->send("TSBG"_fc, dl, k, &p);
       return r + (p ? 1 : 0);
     }},
    {"TSLF", [](ModuleData* s, int32_t dl, uint32_t k) { return s->send("TSLF"_fc, dl, k, 1); }},
    {"TSRR", [](ModuleData* s, int32_t dl, uint32_t k) {
       TMemory* m = nullptr;
       return s->send("TSRR"_fc, dl, k, &m, 0);
     }},
    {"TSRS", [](ModuleData* s, int32_t dl, uint32_t k) { return s->send("TSRS"_fc, dl, k); }},
};

TEST_F(StoreTest, GettersAnswerWrongKindOrNoKey) {
  Create();
  int32_t dl = NewDL(), other = NewDL();
  store->send("TSVS"_fc, dl, "imm "_fc, 5);
  store->send("TSHS"_fc, dl, "thr "_fc, other);
  store->send("TSBW"_fc, dl, "blk "_fc, "x", 1);
  store->send("TSLN"_fc, dl, "lst "_fc);
  // Each getter: the keys that hold another kind answer -807, the absent key -808.
  const uint32_t keys[] = {"imm "_fc, "thr "_fc, "blk "_fc, "lst "_fc};
  const uint32_t own[] = {"imm "_fc, "thr "_fc, 0, "blk "_fc, "blk "_fc, "blk "_fc, "blk "_fc, "lst "_fc, 0, 0};
  for (size_t g = 0; g < std::size(kGetters); ++g) {
    SCOPED_TRACE(kGetters[g].name);
    for (uint32_t k : keys) {
      if (k == own[g]) continue;
      EXPECT_EQ(kGetters[g].get(store, dl, k), kAlmoWrongKind) << std::hex << k;
    }
    EXPECT_EQ(kGetters[g].get(store, dl, "none"_fc), kAlmoNoKey);
  }
}

TEST_F(StoreTest, ThreadsAttributesAndParentLookUp) {
  Create();
  int32_t top = NewDL(), mid = NewDL(), leaf = NewDL();
  store->send("TSVS"_fc, top, "opt1"_fc, 1);
  store->send("TSHS"_fc, mid, "Pare"_fc, top);
  store->send("TSHS"_fc, leaf, "Pare"_fc, mid);
  EXPECT_EQ(store->send("TSLU"_fc, leaf, "opt1"_fc), top);
  EXPECT_EQ(store->send("TSLU"_fc, leaf, "Pare"_fc), leaf);
  EXPECT_EQ(store->send("TSLU"_fc, leaf, "none"_fc), 0);
  // A loop of parents ends the look-up.
  store->send("TSHS"_fc, top, "Pare"_fc, leaf);
  EXPECT_EQ(store->send("TSLU"_fc, leaf, "none"_fc), 0);
  int32_t attr = NewDL();
  store->send("TSAS"_fc, top, "attr"_fc, attr);
  int v = 0;
  EXPECT_EQ(store->send("TSAG"_fc, top, "attr"_fc, &v), 0);
  EXPECT_EQ(v, attr);
  EXPECT_EQ(store->send("TSHG"_fc, mid, "Pare"_fc, &v), 0);
  EXPECT_EQ(v, top);
}

// While the space is pinned a record cannot grow out of its room: a link that
// fails so leaves its target kept, and the collection spares it.
TEST_F(StoreTest, FailedLinkLeavesItsTargetKept) {
  Create();
  int32_t dl = NewDL();
  store->send("TSHS"_fc, mod, "recd"_fc, dl);
  std::vector<int32_t> kids;
  for (int i = 0; i < 300; ++i) kids.push_back(NewDL("Kidd"_fc));
  ASSERT_EQ(store->send("TSLk"_fc), 0);
  int32_t refused = 0;
  for (int i = 0; i < 300 && !refused; ++i) {
    uint32_t key = "k000"_fc + uint32_t(i / 100) * 0x10000 + uint32_t(i / 10 % 10) * 0x100 + uint32_t(i % 10);
    if (store->send("TSHS"_fc, dl, key, kids[size_t(i)]) != 0) refused = kids[size_t(i)];
  }
  ASSERT_EQ(store->send("TSUl"_fc), 0);
  ASSERT_GT(refused, 0);
  ASSERT_EQ(store->send("TSGC"_fc), 0);
  EXPECT_EQ(store->send("TSDT"_fc, refused), intptr_t("Kidd"_fc));
}

// A link or list entry naming no record is refused: the store stays collectable
// and can still be saved.
TEST_F(StoreTest, LinksToNothingAreRefused) {
  struct Case {
    const char* name;
    void (*link)(ModuleData* store, int32_t dl, int32_t to);
  };
  const Case cases[] = {
      {"thread", [](ModuleData* s, int32_t dl, int32_t to) { EXPECT_LT(s->send("TSHS"_fc, dl, "link"_fc, to), 0); }},
      {"attribute",
       [](ModuleData* s, int32_t dl, int32_t to) { EXPECT_LT(s->send("TSAS"_fc, dl, "link"_fc, to), 0); }},
      {"list append", [](ModuleData* s, int32_t dl, int32_t to) { s->send("TSLA"_fc, dl, "link"_fc, to); }},
      {"list insert", [](ModuleData* s, int32_t dl, int32_t to) { s->send("TSLI"_fc, dl, "link"_fc, to, 0); }},
      {"list from memory",
       [](ModuleData* s, int32_t dl, int32_t to) {
         TMemory m;
         m.SetSize(4);
         PutLE32(static_cast<uint8_t*>(m.MemPtr()), uint32_t(to));
         EXPECT_LT(s->send("TSLf"_fc, dl, "link"_fc, &m), 0);
       }},
  };
  for (const Case& c : cases) {
    for (int32_t to : {0, -5, 9999}) {
      SCOPED_TRACE(std::string(c.name) + " to " + std::to_string(to));
      Create();
      int32_t dl = NewDL();
      store->send("TSHS"_fc, mod, "recd"_fc, dl);
      {
        DebugExpect quiet;
        c.link(store, dl, to);
        EXPECT_GT(quiet.Count(), 0);
      }
      EXPECT_EQ(store->send("TSCt"_fc, dl), 0);
      EXPECT_EQ(Save(), 0);
      EXPECT_EQ(store->send("TSEC"_fc), 0);
      CloseAll();
    }
  }
}

// An object with a stored form of its own size.
int gStoredSize = 0;
intptr_t objSize(ModuleData*) { return gStoredSize; }
intptr_t objExport(ModuleData*, uint8_t* p, intptr_t n) {
  for (intptr_t i = 0; i < n; ++i) p[i] = uint8_t(0xA0 + i);
  return n;
}
intptr_t gImported = 0;
intptr_t objImport(ModuleData*, const uint8_t* p, intptr_t n) {
  gImported = n > 0 ? p[n - 1] : -1;
  return 0;
}

TEST_F(StoreTest, StoredObjectsAndChunkValues) {
  Create();
  ClassData* cls = Subclass(Root());
  ModDefine(cls, "StSz"_fc, Hnd<objSize>);
  ModDefine(cls, "Expt"_fc, Hnd<objExport>);
  ModDefine(cls, "Impt"_fc, Hnd<objImport>);
  ModuleData* obj = Make(cls);
  int32_t dl = NewDL();
  gStoredSize = 3;
  ASSERT_EQ(store->send("TMoS"_fc, dl, "obj "_fc, obj), 0);
  EXPECT_EQ(store->send("TMoG"_fc, dl, "obj "_fc, obj), 0);
  EXPECT_EQ(gImported, 0xA2);
  gStoredSize = 0;  // nothing to store: the key goes
  EXPECT_EQ(store->send("TMoS"_fc, dl, "obj "_fc, obj), -1);
  EXPECT_EQ(store->send("TSBz"_fc, dl, "obj "_fc), kAlmoNoKey);
  obj->send("Dspo"_fc);

  TMemory value;
  value.SetSize(5000);
  std::memset(value.MemPtr(), 0x5A, 5000);
  ASSERT_EQ(store->send("TSRW"_fc, dl, "big "_fc, &value, 1), 0);
  EXPECT_EQ(store->send("TSRS"_fc, dl, "big "_fc), 5000);
  TMemory* back = nullptr;
  ASSERT_EQ(store->send("TSRR"_fc, dl, "big "_fc, &back, 0), 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetSize(), 5000u);
  EXPECT_EQ(static_cast<uint8_t*>(back->MemPtr())[4999], 0x5A);
  delete back;
}

// Keys and types with a byte outside 0x20..0x7E, and links and list entries to
// a record of such a type, are refused by every writer before anything changes:
// the store still saves, and reloads sound.
struct BadKeyCtx {
  ModuleData* s;
  ModuleData* obj;
  int32_t dl;     // a record linked from the module
  int32_t rec;    // a sound record, not linked
  int32_t bad;    // a record whose type is the bad code, not linked
  uint32_t code;  // the bad code
};
// Sets a default value of T under the bad code with selector Sel.
template <class T, uint32_t Sel>
intptr_t setStoredValue(const BadKeyCtx& c) {
  T v;
  return c.s->send(Sel, c.dl, c.code, &v);
}

TEST_F(StoreTest, BadKeysAndTypesAreRefusedBeforeAnyChange) {
  using Ctx = BadKeyCtx;
  struct Case {
    const char* name;
    intptr_t (*write)(const Ctx& c);  // 1 for writers without a result
  };
  const Case cases[] = {
      {"immediate", [](const Ctx& c) { return c.s->send("TSVS"_fc, c.dl, c.code, 5); }},
      {"thread", [](const Ctx& c) { return c.s->send("TSHS"_fc, c.dl, c.code, c.rec); }},
      {"attribute", [](const Ctx& c) { return c.s->send("TSAS"_fc, c.dl, c.code, c.rec); }},
      {"block", [](const Ctx& c) { return c.s->send("TSBW"_fc, c.dl, c.code, "abc", 3); }},
      {"block from memory",
       [](const Ctx& c) {
         TMemory m;
         m.SetSize(2);
         return c.s->send("TSBF"_fc, c.dl, c.code, &m);
       }},
      {"string",
       [](const Ctx& c) {
         TString t = TString::FromUtf8("text");
         return c.s->send("TSSs"_fc, c.dl, c.code, &t);
       }},
      {"date", setStoredValue<TDate, "TDtS"_fc>},
      {"interval", setStoredValue<TInterval, "TInS"_fc>},
      {"date step", setStoredValue<TDateStep, "TDsS"_fc>},
      {"stored object",
       [](const Ctx& c) {
         gStoredSize = 3;
         return c.s->send("TMoS"_fc, c.dl, c.code, c.obj);
       }},
      {"new key list", [](const Ctx& c) { return c.s->send("TSLN"_fc, c.dl, c.code); }},
      {"list append", [](const Ctx& c) { return c.s->send("TSLA"_fc, c.dl, c.code, c.rec), intptr_t(1); }},
      {"list insert", [](const Ctx& c) { return c.s->send("TSLI"_fc, c.dl, c.code, c.rec, 0), intptr_t(1); }},
      {"list from memory",
       [](const Ctx& c) {
         TMemory m;
         m.SetSize(4);
         PutLE32(static_cast<uint8_t*>(m.MemPtr()), uint32_t(c.rec));
         return c.s->send("TSLf"_fc, c.dl, c.code, &m);
       }},
      {"chunk value",
       [](const Ctx& c) {
         TMemory m;
         m.SetSize(10);
         return c.s->send("TSRW"_fc, c.dl, c.code, &m, 0);
       }},
      {"extension", [](const Ctx& c) { return c.s->send("TSEX"_fc, c.dl, c.code, 1); }},
      {"new record type", [](const Ctx& c) { return c.s->send("TSDN"_fc, c.code, 4, 0); }},
      {"new module type", [](const Ctx& c) { return c.s->send("TSNM"_fc, c.code, 4); }},
      {"thread to bad record", [](const Ctx& c) { return c.s->send("TSHS"_fc, c.dl, "link"_fc, c.bad); }},
      {"attribute to bad record", [](const Ctx& c) { return c.s->send("TSAS"_fc, c.dl, "link"_fc, c.bad); }},
      {"list entry of bad record",
       [](const Ctx& c) { return c.s->send("TSLA"_fc, c.dl, "link"_fc, c.bad), intptr_t(1); }},
      {"list of bad record from memory",
       [](const Ctx& c) {
         TMemory m;
         m.SetSize(4);
         PutLE32(static_cast<uint8_t*>(m.MemPtr()), uint32_t(c.bad));
         return c.s->send("TSLf"_fc, c.dl, "link"_fc, &m);
       }},
      {"swap with bad record", [](const Ctx& c) { return c.s->send("TSSw"_fc, c.dl, c.bad), intptr_t(1); }},
  };
  ClassData* cls = Subclass(Root());
  ModDefine(cls, "StSz"_fc, Hnd<objSize>);
  ModDefine(cls, "Expt"_fc, Hnd<objExport>);
  for (const Case& w : cases) {
    for (uint32_t code : {0x61628063u /* 'ab\x80c' */, 0x01020304u, 0x6162637Fu, 0x1F616263u}) {
      SCOPED_TRACE(testing::Message() << w.name << " with 0x" << std::hex << code);
      Create();
      Ctx c{store, Make(cls), NewDL(), NewDL(), NewDL(), code};
      store->send("TSHS"_fc, mod, "recd"_fc, c.dl);
      PutLE32(static_cast<uint8_t*>(ElementSpace(Space()).LmGet(c.bad)), code);
      store->send("TSDU"_fc, c.bad);  // garbage at the next collection
      auto spaceBytes = [this] {
        auto* p = static_cast<uint8_t*>(Space()->MemPtr());
        return Bytes(p, p + Space()->GetSize());
      };
      const Bytes all = spaceBytes();
      const intptr_t chunks = file->send("HCId"_fc, kChunkValueType);
      {
        DebugExpect quiet;
        intptr_t r = w.write(c);
        if (r != 1) {
          EXPECT_EQ(r, kAlmoDamaged);
        }
        EXPECT_GT(quiet.Count(), 0);
      }
      EXPECT_EQ(spaceBytes(), all);
      EXPECT_EQ(file->send("HCId"_fc, kChunkValueType), chunks);
      c.obj->send("Dspo"_fc);
      EXPECT_EQ(Save(), 0);
      EXPECT_EQ(store->send("TSEC"_fc), 0);
      EXPECT_EQ(Reopen(), 0);
      EXPECT_EQ(store->send("TSCk"_fc), 1);
      CloseAll();
    }
  }
}

// Records whose counts or sizes overreach their element: every access answers
// -802 and records the damage, and nothing is read past the element.
struct SpoilCase {
  const char* name;
  size_t at;     // byte of the record to set
  uint8_t value;
};

const SpoilCase kSpoils[] = {
    {"item count", 16, 0x40},
    {"item count high byte", 19, 0x80},
    {"data size", 12, 0xF0},
    {"data size high byte", 15, 0x7F},
};

TEST_F(StoreTest, OverreachingRecordsAreNeverReadPast) {
  for (const SpoilCase& c : kSpoils) {
    SCOPED_TRACE(c.name);
    Create();
    int32_t dl = NewDL();
    store->send("TSVS"_fc, dl, "imm "_fc, 5);
    static_cast<uint8_t*>(ElementSpace(Space()).LmGet(dl))[c.at] = c.value;
    int v = 0;
    EXPECT_EQ(store->send("TSVG"_fc, dl, "imm "_fc, &v), kAlmoDamaged);
    EXPECT_EQ(store->send("TSCt"_fc, dl), kAlmoDamaged);
    EXPECT_EQ(store->send("TSEn"_fc, dl, 0), 0);
    EXPECT_EQ(store->send("TSBz"_fc, dl, "imm "_fc), kAlmoDamaged);
    EXPECT_EQ(store->send("TSLC"_fc, dl, "imm "_fc), 0);
    EXPECT_EQ(store->send("TSLU"_fc, dl, "imm "_fc), 0);
    EXPECT_EQ(store->send("TSDP"_fc, dl), 0);
    store->send("TSVS"_fc, dl, "new "_fc, 1);
    store->send("TSUk"_fc, dl, "imm "_fc);
    char buf[16];
    store->send("TSRD"_fc, dl, buf, 16);
    // The record is kept, so the marker meets it: recorded, and never saved.
    EXPECT_EQ(store->send("TSGC"_fc), kAlmoDamaged);
    EXPECT_EQ(store->send("TSEC"_fc), kAlmoDamaged);
    EXPECT_EQ(store->send("HChg"_fc), kAlmoDamaged);
    CloseAll();
  }
}

// A refnum kept past its record's collection may name a small element by now:
// the read is refused, and the sound store can still be saved.
TEST_F(StoreTest, StaleRefnumIsRefusedWithoutDamagingTheStore) {
  Create();
  int32_t gone = NewDL();
  store->send("TSDU"_fc, gone);
  ASSERT_EQ(store->send("TSGC"_fc), 0);
  ASSERT_EQ(store->send("TSBW"_fc, mod, "blok"_fc, "abc", 3), 0);
  ASSERT_EQ(ItemRef(Element(mod), 0, 0), gone);  // the number went to the block
  int v = 0;
  {
    DebugExpect quiet;
    EXPECT_EQ(store->send("TSVG"_fc, gone, "imm "_fc, &v), kAlmoDamaged);
    EXPECT_EQ(store->send("TSCt"_fc, gone), kAlmoDamaged);
  }
  EXPECT_EQ(store->send("TSEC"_fc), 0);
  EXPECT_EQ(Save(), 0);
  EXPECT_GE(store->send("TSCk"_fc), 0);
}

}  // namespace
