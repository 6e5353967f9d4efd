// Strings, dates, intervals and date steps kept as blocks in footing's stored
// forms: the block bytes, the round trip, older and unreadable forms, the errors.
#include <cstring>

#include "store_fixture.h"

namespace {

// The bytes of the block of key.
Bytes BlockBytes(ModuleData* store, int32_t dl, uint32_t key) {
  intptr_t n = store->send("TSBz"_fc, dl, key);
  auto* p = FromWord<const uint8_t*>(store->send("TSBP"_fc, dl, key));
  if (n < 0 || !p) return {};
  return Bytes(p, p + n);
}

// A persist header as stored: tag (four chars), versions 256 and 256.
Bytes Head(uint32_t tag) {
  Bytes b;
  Add32(b, tag);
  Add16(b, 256);
  Add16(b, 256);
  return b;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(StoreTest, StringsRoundTripInTheirStoredForm) {
  Create();
  int32_t dl = NewDL();
  TString name(u"Caf\u00E9");
  ASSERT_EQ(store->send("TSSs"_fc, dl, "Name"_fc, &name), 0);
  EXPECT_EQ(BlockBytes(store, dl, "Name"_fc),
            Cat(Head("TSt."_fc), {4, 0, 0, 0, 'C', 0, 'a', 0, 'f', 0, 0xE9, 0}));
  TString back(u"old");
  ASSERT_EQ(store->send("TSSg"_fc, dl, "Name"_fc, &back), 0);
  EXPECT_EQ(back, name);

  // Rewritten shorter; a null text leaves an empty block.
  TString shorter(u"x");
  ASSERT_EQ(store->send("TSSs"_fc, dl, "Name"_fc, &shorter), 0);
  EXPECT_EQ(store->send("TSBz"_fc, dl, "Name"_fc), 16);
  ASSERT_EQ(store->send("TSSs"_fc, dl, "Name"_fc, static_cast<TString*>(nullptr)), 0);
  EXPECT_EQ(store->send("TSBz"_fc, dl, "Name"_fc), 0);
  EXPECT_EQ(store->send("TSSg"_fc, dl, "Name"_fc, static_cast<TString*>(nullptr)), 0);

  // Over an immediate the text becomes a block.
  store->send("TSVS"_fc, dl, "imm "_fc, 5);
  ASSERT_EQ(store->send("TSSs"_fc, dl, "imm "_fc, &name), 0);
  EXPECT_EQ(store->send("TSBz"_fc, dl, "imm "_fc), 20);
  EXPECT_EQ(store->send("TSCk"_fc), 0);
}

TEST_F(StoreTest, StringsOfOtherFormsAndKinds) {
  Create();
  int32_t dl = NewDL();
  store->send("TSVS"_fc, dl, "imm "_fc, 5);
  const Bytes older = {2, 0, 0, 0, 'O', 0, 'k', 0};
  store->send("TSBW"_fc, dl, "old "_fc, older.data(), int(older.size()));
  store->send("TSBW"_fc, dl, "junk"_fc, "\x01\x02", 2);
  struct Case {
    const char* name;
    uint32_t key;
    intptr_t want;
    std::u16string text;
  };
  const Case cases[] = {
      {"older form", "old "_fc, 0, u"Ok"},
      {"neither form: empty", "junk"_fc, 0, u""},
      {"not a block", "imm "_fc, kAlmoWrongKind, u""},
      {"absent", "none"_fc, kAlmoNoKey, u""},
  };
  for (const Case& c : cases) {
    TString s(u"before");
    EXPECT_EQ(store->send("TSSg"_fc, dl, c.key, &s), c.want) << c.name;
    EXPECT_EQ(s.Str(), c.text) << c.name;
  }
}

// value set with its setter gives block want, reads back with its getter, and
// every getter failure resets the value.
template <class T>
void CheckValue(ModuleData* store, int32_t dl, uint32_t setSel, uint32_t getSel, const T& value,
                const Bytes& want) {
  EXPECT_EQ(store->send(setSel, dl, "valu"_fc, &value), intptr_t(want.size()));
  EXPECT_EQ(BlockBytes(store, dl, "valu"_fc), want);
  T back;
  EXPECT_EQ(store->send(getSel, dl, "valu"_fc, &back), 0);
  EXPECT_TRUE(back == value);

  Bytes cut(want.begin(), want.end() - 1);
  Bytes otherTag = want;
  otherTag[3] = 'X';
  store->send("TSBW"_fc, dl, "cut "_fc, cut.data(), int(cut.size()));
  store->send("TSBW"_fc, dl, "tag "_fc, otherTag.data(), int(otherTag.size()));
  store->send("TSVS"_fc, dl, "imm "_fc, 1);
  const std::pair<uint32_t, intptr_t> fails[] = {
      {"cut "_fc, kErrStoreShort},
      {"tag "_fc, kErrPersistWrongTag},
      {"imm "_fc, kAlmoWrongKind},
      {"none"_fc, kAlmoNoKey},
  };
  for (auto [key, code] : fails) {
    T v = value;
    EXPECT_EQ(store->send(getSel, dl, key, &v), code) << std::hex << key;
    EXPECT_TRUE(v == T()) << std::hex << key;
  }
}

TEST_F(StoreTest, DatesIntervalsAndDateSteps) {
  Create();
  int32_t dl = NewDL();
  {
    SCOPED_TRACE("date");
    CheckValue(store, dl, "TDtS"_fc, "TDtG"_fc, TDate::FromFileTime(0x01D0000000000001ULL),
               Cat(Head("TDt."_fc), {1, 0, 0, 0, 0, 0, 0xD0, 0x01}));
  }
  {
    SCOPED_TRACE("interval");
    CheckValue(store, dl, "TInS"_fc, "TInG"_fc, TInterval(1, 0, 0, 0, 0),
               Cat(Head("TIn."_fc), {0x00, 0x5C, 0x26, 0x05, 0, 0, 0, 0}));
  }
  {
    SCOPED_TRACE("date step");
    Bytes step = Head("TDs."_fc);
    for (int32_t v : {0, 1, 2, 3, 4, 5, 6}) Add32(step, uint32_t(v));
    CheckValue(store, dl, "TDsS"_fc, "TDsG"_fc, TDateStep(0, 1, 2, 3, 4, 5, 6), step);
  }
  EXPECT_EQ(store->send("TSCk"_fc), 0);

  // A value kept across save and reopen.
  store->send("TSHS"_fc, mod, "keep"_fc, dl);
  ASSERT_EQ(Save(), 0);
  ASSERT_EQ(Reopen(), 0);
  int v = 0;
  ASSERT_EQ(store->send("TSHG"_fc, mod, "keep"_fc, &v), 0);
  TDateStep back;
  EXPECT_EQ(store->send("TDsG"_fc, v, "valu"_fc, &back), 0);
  EXPECT_EQ(back, TDateStep(0, 1, 2, 3, 4, 5, 6));
}

}  // namespace
