// Persist headers and stored forms: the bytes of each form, the round trip, and
// buffers that are short, of another tag, version or byte order. Text ordering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "footing/footing.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The headers of the forms: tag bytes as stored, then versions 256 and 256.
Bytes Head(const char* tagAsStored) {
  Bytes b(tagAsStored, tagAsStored + 4);
  // Each version is a 16-bit number with its low byte first, so 0x00, 0x01 is 256.
  b.insert(b.end(), {0x00, 0x01, 0x00, 0x01});
  return b;
}
// Takes a by value and appends to that copy, so the shared constants below can be passed without
// being changed.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr uint32_t kTag = 0x4162632E;  // 'Abc.'

TEST(PersistHeaderTest, WritesTagAndVersionsLittleEndian) {
  PersistHeader h;
  // The answer points just past the 8 header bytes, where the content of a form begins.
  EXPECT_EQ(_initpersist(&h, kTag, 258, 256), h.bytes + 8);
  // The tag 0x4162632E is stored low byte first, so it reads backwards as ".cbA"; version 258 is
  // 0x0102 and becomes 0x02, 0x01.
  EXPECT_EQ(Bytes(h.bytes, h.bytes + 8), (Bytes{'.', 'c', 'b', 'A', 0x02, 0x01, 0x00, 0x01}));
  EXPECT_EQ(sizeof(PersistHeader), 8u);
}

TEST(PersistHeaderTest, ChecksInOrder) {
  struct Case {
    const char* name;
    Bytes header;
    uint16_t minVersion, maxVersion;
    int want;
  };
  // The first version is held against maxVersion and the second against minVersion: 257 first is
  // too new for 256, and 255 second is too old. The last row has both a swapped order and a
  // version too new, and the version must win.
  const Case cases[] = {
      {"good", {'.', 'c', 'b', 'A', 0x00, 0x01, 0x00, 0x01}, 256, 256, 0},
      {"within the range", {'.', 'c', 'b', 'A', 0x02, 0x01, 0x00, 0x01}, 255, 258, 0},
      {"other byte order", {'A', 'b', 'c', '.', 0x01, 0x00, 0x01, 0x00}, 256, 256, kErrPersistOtherOrder},
      {"tag byte with top bit", {0xAE, 'c', 'b', 'A', 0x00, 0x01, 0x00, 0x01}, 256, 256, kErrPersistMalformed},
      {"tag of control bytes", {0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x01}, 256, 256, kErrPersistMalformed},
      {"version 0", {'.', 'c', 'b', 'A', 0x00, 0x00, 0x00, 0x01}, 256, 256, kErrPersistMalformed},
      {"negative version", {'.', 'c', 'b', 'A', 0x00, 0x01, 0x00, 0x80}, 256, 256, kErrPersistMalformed},
      {"another tag", {'.', 'c', 'b', 'B', 0x00, 0x01, 0x00, 0x01}, 256, 256, kErrPersistWrongTag},
      {"too old", {'.', 'c', 'b', 'A', 0x00, 0x01, 0xFF, 0x00}, 256, 256, kErrPersistTooOld},
      {"too new", {'.', 'c', 'b', 'A', 0x01, 0x01, 0x00, 0x01}, 256, 256, kErrPersistTooNew},
      {"too new, other order", {'A', 'b', 'c', '.', 0x01, 0x01, 0x01, 0x00}, 256, 256, kErrPersistTooNew},
  };
  for (const Case& c : cases) {
    Bytes h = c.header;
    EXPECT_EQ(_checkpersist(h.data(), kTag, c.minVersion, c.maxVersion), c.want) << c.name;
    EXPECT_EQ(h, c.header) << c.name;  // never changed
  }
  EXPECT_EQ(_checkpersist(nullptr, kTag, 256, 256), kErrPersistMalformed);
}

// A text is its header, a 32-bit count of UTF-16 units and then the units, low byte first: 8 + 4 +
// 4 = 16 bytes here.
const Bytes kStringAb = Cat(Head(".tST"), {0x02, 0, 0, 0, 'A', 0, 'b', 0});
// The count is 3 because the surrogate pair takes two units. The 6 bytes of text are followed by 2
// zero bytes, which are not counted, to bring the form to 20 bytes, a multiple of 4.
const Bytes kStringNonBmp = Cat(Head(".tST"), {0x03, 0, 0, 0, 'x', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0});
const Bytes kStringEmpty = Cat(Head(".tST"), {0, 0, 0, 0});
const Bytes kDate = Cat(Head(".tDT"), {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01});
// -1000 as a 64-bit two's complement number is 0xFFFFFFFFFFFFFC18, stored from its low byte 0x18
// upwards.
const Bytes kInterval = Cat(Head(".nIT"), {0x18, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
// Seven 32-bit numbers follow the header, 36 bytes in all; the last, -7, is 0xFFFFFFF9.
const Bytes kDateStep = Cat(Head(".sDT"), {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0,
                                          6, 0, 0, 0, 0xF9, 0xFF, 0xFF, 0xFF});

// Imports b into a copy of start: the answer; the copy must still equal start.
template <class T>
int ImportKeeps(const T& start, const Bytes& b) {
  T t = start;
  int r = t.Import(b.data(), int(b.size()));
  EXPECT_TRUE(t == start);
  return r;
}

// value's form is want byte for byte; it reads back; short room and cut forms fail.
template <class T>
void CheckForm(const char* name, const T& value, const Bytes& want) {
  SCOPED_TRACE(name);
  const int size = value.StoreSize();
  ASSERT_EQ(size, int(want.size()));
  EXPECT_EQ(size % 4, 0);
  // Four spare bytes of 0xEE let the check below catch a write past the end of the form.
  Bytes out(want.size() + 4, 0xEE);
  EXPECT_EQ(value.Export(out.data(), int(out.size())), size);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + size), want);
  EXPECT_EQ(out[size], 0xEE);  // nothing past the form
  T back;
  EXPECT_EQ(back.Import(want.data(), size), size);
  EXPECT_TRUE(back == value);

  // One byte too few must make Export refuse before it writes anything, so the whole buffer still
  // holds 0xEE.
  Bytes small(want.size() - 1, 0xEE);
  EXPECT_EQ(value.Export(small.data(), int(small.size())), kErrStoreRoom);
  EXPECT_EQ(small, Bytes(want.size() - 1, 0xEE));  // nothing written
  EXPECT_EQ(value.Export(nullptr, size), kErrBadArgument);
  // Cuts the form at every length from 0 up, inside the header as well as the content; each cut
  // must answer kErrStoreShort and not a complaint about the tag or version.
  for (size_t n = 0; n < want.size(); ++n) {
    EXPECT_EQ(ImportKeeps(T(), Bytes(want.begin(), want.begin() + long(n))), kErrStoreShort) << n;
  }
}

TEST(StoredFormTest, BytesAndRoundTrip) {
  CheckForm("text Ab", TString(u"Ab"), kStringAb);
  CheckForm("text with a pair, padded", TString(u"x\xD83D\xDE00"), kStringNonBmp);
  CheckForm("empty text", TString(), kStringEmpty);
  CheckForm("date", TDate::FromFileTime(0x0123456789ABCDEFULL), kDate);
  CheckForm("interval", TInterval::FromMilliseconds(-1000), kInterval);
  CheckForm("date step", TDateStep(1, 2, 3, 4, 5, 6, -7), kDateStep);
}

// Works on its own copy of b, so calls can be nested to change two bytes and the constants stay
// whole.
Bytes Spoil(Bytes b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}

// Forms refused by their header or their count: the answer, and the value kept.
TEST(StoredFormTest, RefusedFormsKeepTheValue) {
  const TDate date = TDate::FromFileTime(77);
  const TString text(u"keep");
  struct Case {
    const char* name;
    int got;
    int want;
  };
  // The imports run while this table is built, and ImportKeeps checks there that the value was
  // kept; the loop below only compares the answers. In the last row the count becomes 0x80000002,
  // which doubled in 32 bits would wrap to 4, just the bytes present, so the size must not be
  // worked out that way.
  const Case cases[] = {
      {"a date read as an interval", ImportKeeps(TInterval::FromMilliseconds(5), kDate), kErrPersistWrongTag},
      {"a date step read as a date", ImportKeeps(date, kDateStep), kErrPersistWrongTag},
      {"a date read as text", ImportKeeps(text, kDate), kErrPersistWrongTag},
      {"newer date", ImportKeeps(date, Spoil(kDate, 5, 0x02)), kErrPersistTooNew},
      {"second version 0", ImportKeeps(date, Spoil(kDate, 7, 0x00)), kErrPersistMalformed},
      {"date of version 255", ImportKeeps(date, Spoil(Spoil(kDate, 6, 0xFF), 7, 0x00)), kErrPersistTooOld},
      {"date in the other byte order",
       ImportKeeps(date, Cat(Bytes{'T', 'D', 't', '.', 0x01, 0x00, 0x01, 0x00}, Bytes(8, 0))),
       kErrPersistOtherOrder},
      {"text count past the end", ImportKeeps(text, Spoil(kStringAb, 8, 3)), kErrStoreShort},
      {"text count near 2^32", ImportKeeps(text, Spoil(kStringAb, 11, 0x80)), kErrStoreShort},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(StoredFormTest, LocationHandleHoldsItsPathAsText) {
  // The path is stored as a complete text form with its own header inside the outer one, 8 + 16 =
  // 24 bytes.
  const Bytes want = Cat(Head(".hLT"), kStringAb);
  TLocHandle loc(TFileLoc(TString(u"Ab")));
  ASSERT_EQ(loc.StoreSize(), int(want.size()));
  Bytes got(want.size(), 0xEE);
  EXPECT_EQ(loc.Export(got.data(), int(got.size())), int(want.size()));
  EXPECT_EQ(got, want);
  EXPECT_EQ(loc.Export(got.data(), int(got.size()) - 1), kErrStoreRoom);
  TLocHandle back;
  EXPECT_EQ(back.Import(want.data(), int(want.size())), int(want.size()));
  TString path;
  back.GetPath(&path, 1);
  EXPECT_EQ(path, TString(u"Ab"));
  // A bare text form is not taken for a location, although the same bytes are valid inside one.
  // After this and the cut form the earlier path must still be there.
  EXPECT_EQ(back.Import(kStringAb.data(), int(kStringAb.size())), kErrPersistWrongTag);
  EXPECT_EQ(back.Import(want.data(), int(want.size()) - 1), kErrStoreShort);
  back.GetPath(&path, 1);
  EXPECT_EQ(path, TString(u"Ab"));
}

TEST(StoredFormTest, OlderTextForm) {
  const Bytes old = {0x02, 0, 0, 0, 'O', 0, 'k', 0};
  TString t;
  // The older form has no header, only the count and the units, so Import must refuse it and only
  // OldImport reads it.
  EXPECT_LT(t.Import(old.data(), int(old.size())), 0);
  EXPECT_EQ(t.OldImport(old.data(), int(old.size())), 8);
  EXPECT_EQ(t, TString(u"Ok"));
  for (int n = 0; n < int(old.size()); ++n) EXPECT_EQ(t.OldImport(old.data(), n), kErrStoreShort) << n;
  EXPECT_EQ(t, TString(u"Ok"));
}

TEST(TStringTest, Compare) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int caseFlag;
    int want;
  };
  // Flag 0 ignores case and 1 heeds it: "a" comes before "B" with 0, but after it with 1, since
  // 0x61 is above 0x42. The signs U+00D7 and U+00F7 lie 0x20 apart just as the Latin-1 letter
  // pairs do, so folding by that distance alone would wrongly make them equal.
  const Case cases[] = {
      {u"abc", u"abc", 1, 0},
      {u"", u"", 1, 0},
      {u"abc", u"ABC", 0, 0},
      {u"abc", u"ABC", 1, 1},
      {u"a", u"B", 0, -1},
      {u"a", u"B", 1, 1},
      {u"ab", u"abc", 1, -1},
      {u"abc", u"ab", 0, 1},
      {u"", u"a", 0, -1},
      {u"\u00C4rger", u"\u00E4rger", 0, 0},   // Latin-1
      {u"\u00D7", u"\u00F7", 0, -1},          // the signs are not letters
      {u"\u03A3\u03B1", u"\u03C3\u0391", 0, 0},  // Greek
      {u"\u0416\u0401", u"\u0436\u0451", 0, 0},  // Cyrillic
      {u"\u0416", u"\u0436", 1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TString(c.a).Compare(TString(c.b), c.caseFlag), c.want)
        << TString(c.a).ToUtf8() << " / " << TString(c.b).ToUtf8() << " flag " << c.caseFlag;
  }
}

}  // namespace
