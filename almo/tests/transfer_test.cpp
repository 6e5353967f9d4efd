// Export and import of a subtree: the stream byte for byte, the round trip, and
// streams that are cut short or spoilt.
#include <algorithm>
#include <cstring>

#include "store_fixture.h"

namespace {

Bytes BytesOf(const TMemory& m) {
  auto* p = static_cast<const uint8_t*>(m.MemPtr());
  return Bytes(p, p + m.GetSize());
}
void Load(TMemory* m, const Bytes& b) {
  m->SetSize(b.size());
  if (!b.empty()) std::memcpy(m->MemPtr(), b.data(), b.size());
}

struct TransferTest : StoreTest {
  int32_t top = 0, shared = 0, child = 0, list = 0;

  // top ('Topp', 4 data bytes): 'aaaa' thread to a shared record, 'bbbb' key list of
  // the shared record and a child, 'cccc' block "hi", 'dddd' immediate 5. The child
  // holds a thread back to the top.
  void Build() {
    Create();
    top = NewDL("Topp"_fc, 4);
    shared = NewDL("Shrd"_fc);
    child = NewDL("Chld"_fc);
    const uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
    store->send("TSWD"_fc, top, data, 4);
    store->send("TSSS"_fc, shared);
    store->send("TSVS"_fc, shared, "valu"_fc, 7);
    store->send("TSHS"_fc, child, "Pare"_fc, top);
    store->send("TSHS"_fc, top, "aaaa"_fc, shared);
    store->send("TSLA"_fc, top, "bbbb"_fc, shared);
    store->send("TSLA"_fc, top, "bbbb"_fc, child);
    store->send("TSBW"_fc, top, "cccc"_fc, "hi", 2);
    store->send("TSVS"_fc, top, "dddd"_fc, 5);
    store->send("TSHS"_fc, mod, "topp"_fc, top);
    Bytes e = Element(top);
    list = int32_t(e[24 + 12] | (e[25 + 12] << 8) | (e[26 + 12] << 16) | (e[27 + 12] << 24));
  }

  // The stream export must write for the tree of Build.
  Bytes Fixture() const {
    Bytes s = {0x2E, 0x78, 0x45, 0x54, 0x00, 0x01, 0x00, 0x01};  // 'TEx.', 256, 256
    Add32(s, 72);                                                 // record 1: the top
    AddHeader(s, "Topp"_fc, 0, 0, 4, 4);
    s.insert(s.end(), {0x11, 0x22, 0x33, 0x44});
    AddItem(s, 2, kKindThread, "aaaa"_fc);       // record 2
    AddItem(s, list, kKindKeyList, "bbbb"_fc);   // a list item keeps its refnum
    AddItem(s, 4, kKindBlock, "cccc"_fc);        // record 4
    AddItem(s, kRefImmediate, 5, "dddd"_fc);
    Add32(s, 32);                                // record 2: the shared record
    AddHeader(s, "Shrd"_fc, kDLShared, 0, 0, 1);
    AddItem(s, kRefImmediate, 7, "valu"_fc);
    Add32(s, 8);                                 // the list: records 2 and 3
    Add32(s, 2);
    Add32(s, 3);
    Add32(s, 32);                                // record 3: the child
    AddHeader(s, "Chld"_fc, 0, 0, 0, 1);
    AddItem(s, 1, kKindThread, "Pare"_fc);       // back to the top
    Add32(s, 2);                                 // record 4: the block
    s.insert(s.end(), {'h', 'i'});
    return s;
  }

  int32_t Import(const Bytes& stream) {
    int32_t into = NewDL("Into"_fc);
    store->send("TSHS"_fc, mod, "into"_fc, into);
    TMemory m;
    Load(&m, stream);
    Bytes before = Element(into);
    intptr_t r = store->send("TSIm"_fc, into, &m);
    if (r != 0) {
      EXPECT_EQ(Element(into), before);  // a refused stream changes nothing
      return int32_t(r);
    }
    return into;
  }
};

TEST_F(TransferTest, ExportWritesTheSharedRecordOnce) {
  Build();
  TMemory m;
  ASSERT_EQ(store->send("TSEx"_fc, top, &m), 0);
  EXPECT_EQ(BytesOf(m), Fixture());
}

TEST_F(TransferTest, ImportRebuildsTheTreeAndItsBackReference) {
  Build();
  int32_t into = Import(Fixture());
  ASSERT_GT(into, 0);
  int v = 0;
  store->send("TSHG"_fc, into, "aaaa"_fc, &v);
  int32_t newShared = v;
  EXPECT_NE(newShared, shared);
  // The shared record stays shared by the same items; the child points at the new top.
  EXPECT_EQ(store->send("TSLE"_fc, into, "bbbb"_fc, 0), newShared);
  int32_t newChild = int32_t(store->send("TSLE"_fc, into, "bbbb"_fc, 1));
  store->send("TSHG"_fc, newChild, "Pare"_fc, &v);
  EXPECT_EQ(v, into);
  EXPECT_EQ(store->send("TSTS"_fc, newShared), 1);
  // Exported again it gives the same stream, but for the list item's own refnum.
  TMemory again;
  ASSERT_EQ(store->send("TSEx"_fc, into, &again), 0);
  Bytes want = Fixture(), got = BytesOf(again);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < 4; ++i) got[8 + 4 + 24 + 12 + i] = want[8 + 4 + 24 + 12 + i];
  EXPECT_EQ(got, want);
  EXPECT_EQ(store->send("TSCk"_fc), 0);
  ASSERT_EQ(store->send("TSGC"_fc), 0);

  // Without a shared record the copy compares equal to the original.
  int32_t x = NewDL("Xxxx"_fc), y = NewDL("Yyyy"_fc), z = NewDL("Zzzz"_fc);
  store->send("TSHS"_fc, mod, "xxxx"_fc, x);
  store->send("TSBW"_fc, x, "blok"_fc, "data", 4);
  store->send("TSLA"_fc, x, "kids"_fc, y);
  store->send("TSHS"_fc, y, "Pare"_fc, x);
  store->send("TSAS"_fc, y, "attr"_fc, z);
  store->send("TSVS"_fc, z, "valu"_fc, 9);
  TMemory sub;
  ASSERT_EQ(store->send("TSEx"_fc, x, &sub), 0);
  int32_t copy = Import(BytesOf(sub));
  ASSERT_GT(copy, 0);
  EXPECT_EQ(store->send("TSDC"_fc, x, copy), 0);
  store->send("TSVS"_fc, z, "valu"_fc, 10);
  EXPECT_EQ(store->send("TSDC"_fc, x, copy), z);
}

TEST_F(TransferTest, LongStreamGrowsItsMemory) {
  Create();
  int32_t dl = NewDL();
  Bytes big(5000, 0x3C);
  store->send("TSBW"_fc, dl, "big "_fc, big.data(), int(big.size()));
  TMemory m;
  ASSERT_EQ(store->send("TSEx"_fc, dl, &m), 0);
  EXPECT_EQ(m.GetSize(), 8u + 4 + 32 + 4 + 5000);
  int32_t into = Import(BytesOf(m));
  ASSERT_GT(into, 0);
  EXPECT_EQ(store->send("TSBz"_fc, into, "big "_fc), 5000);
  EXPECT_EQ(store->send("TSDC"_fc, dl, into), 0);
}

TEST_F(TransferTest, CutStreamsFailCleanly) {
  Build();
  Bytes full = Fixture();
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    int32_t r = Import(Bytes(full.begin(), full.begin() + long(n)));
    EXPECT_LT(r, 0);
    if (n < 8) {
      EXPECT_EQ(r, kAlmoShortStream);
    }
  }
  EXPECT_EQ(store->send("TSCk"_fc), 0);
}

// Spoilt streams: each case changes the fixture at one place.
struct Spoil {
  const char* name;
  size_t at;
  uint32_t value;
  int want;
};

const Spoil kSpoils[] = {
    {"tag", 0, 0x12345678, kErrPersistWrongTag},
    {"top size past the end", 8, 0x7FFFFFF0, kAlmoShortStream},
    {"top size too small for its items", 8, 40, kAlmoDamaged},
    {"item count past the record", 12 + 16, 99, kAlmoDamaged},
    {"data size past the record", 12 + 12, 0x40000000, kAlmoDamaged},
    {"forward index skips a record", 12 + 24, 3, kAlmoDamaged},
    {"unknown kind", 12 + 24 + 4, 0x900, kAlmoDamaged},
    {"weak reference", 12 + 24 + 4, uint32_t(kKindWeakRef), kAlmoDamaged},
    {"type byte out of range", 12, 0x7070F454, kAlmoDamaged},
    {"key byte out of range", 12 + 24 + 8, 0x61616101, kAlmoDamaged},
    {"keys out of order", 12 + 24 + 8, "zzzz"_fc, kAlmoDamaged},
    {"key twice", 12 + 24 + 12 + 8, "aaaa"_fc, kAlmoDamaged},
    {"chunk value", 12 + 24 + 36, uint32_t(kRefChunk), kAlmoDamaged},
    {"list size not a multiple of 4", 8 + 76 + 36, 7, kAlmoDamaged},
    {"list entry names no record", 8 + 76 + 36 + 4, 0, kAlmoDamaged},
    {"list entry far ahead", 8 + 76 + 36 + 8, 0x10000, kAlmoDamaged},
    {"block size past the end", 8 + 76 + 36 + 12 + 36, 0xFFFFFFFF, kAlmoShortStream},
};

// The stream opens with footing's persist header; each refusal answers its code.
TEST_F(TransferTest, StreamHeaderIsChecked) {
  Build();
  struct Case {
    const char* name;
    Bytes header;
    int want;
  };
  const Case cases[] = {
      {"other byte order", {'T', 'E', 'x', '.', 0x01, 0x00, 0x01, 0x00}, kErrPersistOtherOrder},
      {"malformed", {0x2E, 0x78, 0x45, 0xD4, 0x00, 0x01, 0x00, 0x01}, kErrPersistMalformed},
      {"another tag", {0x2E, 0x78, 0x45, 0x55, 0x00, 0x01, 0x00, 0x01}, kErrPersistWrongTag},
      {"older", {0x2E, 0x78, 0x45, 0x54, 0x00, 0x01, 0xFF, 0x00}, kErrPersistTooOld},
      {"newer", {0x2E, 0x78, 0x45, 0x54, 0x01, 0x01, 0x00, 0x01}, kErrPersistTooNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes s = Fixture();
    std::copy(c.header.begin(), c.header.end(), s.begin());
    EXPECT_EQ(Import(s), c.want);
  }
  EXPECT_EQ(store->send("TSCk"_fc), 0);
}

TEST_F(TransferTest, SpoiltStreamsFailCleanly) {
  Build();
  for (const Spoil& c : kSpoils) {
    SCOPED_TRACE(c.name);
    Bytes s = Fixture();
    ASSERT_LE(c.at + 4, s.size());
    for (int i = 0; i < 4; ++i) s[c.at + i] = uint8_t(c.value >> (8 * i));
    EXPECT_EQ(Import(s), c.want);
  }
  EXPECT_EQ(store->send("TSCk"_fc), 0);
}

}  // namespace
