#include <gtest/gtest.h>

#include <string>

#include "footing/footing.h"

namespace {

// Two columns, header 18 px high: "Name" (id 'Name', flags 0x2, display bits 0x1; an
// even caption length, so its record ends in two padding bytes) and "Si\u00e9" (max -1).
const uint8_t kTwoColumns[] = {
    0x02, 0x00, 0x00, 0x00,  // count 2
    0x12, 0x00, 0x00, 0x00,  // height 18
    // column 0
    0x65, 0x6D, 0x61, 0x4E,  // id 'Name'
    0xC8, 0x00, 0x00, 0x00,  // width 200
    0x96, 0x00, 0x00, 0x00,  // default width 150
    0x28, 0x00, 0x00, 0x00,  // min 40
    0x20, 0x03, 0x00, 0x00,  // max 800
    0x02, 0x00, 0x00, 0x00,  // flags 0x2
    0x01, 0x00, 0x00, 0x00,  // object 0x1
    0x04, 0x00,              // caption length 4
    0x4E, 0x00, 0x61, 0x00, 0x6D, 0x00, 0x65, 0x00,  // "Name"
    0x00, 0x00,              // padding to 40
    // column 1
    0x07, 0x00, 0x00, 0x00,  // id 7
    0x50, 0x00, 0x00, 0x00,  // width 80
    0x50, 0x00, 0x00, 0x00,  // default width 80
    0x0A, 0x00, 0x00, 0x00,  // min 10
    0xFF, 0xFF, 0xFF, 0xFF,  // max -1
    0x09, 0x00, 0x00, 0x00,  // flags 0x9
    0x00, 0x00, 0x00, 0x80,  // object 0x80000000
    0x03, 0x00,              // caption length 3
    0x53, 0x00, 0x69, 0x00, 0xE9, 0x00,  // "Sié"
};

std::string Fixture() { return std::string(reinterpret_cast<const char*>(kTwoColumns), sizeof kTwoColumns); }

TEST(ColumnList, ReadsTheFixtureFieldByField) {
  TColumnList list;
  ASSERT_EQ(list.Parse(kTwoColumns, sizeof kTwoColumns), 0);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetHeight(), 18);

  TColumnDim d;
  ASSERT_EQ(list.Lookup(0, &d), 0);
  EXPECT_EQ(d.id, 0x4E616D65u);
  EXPECT_EQ(d.caption, TString(u"Name"));
  EXPECT_EQ(d.width, 200);
  EXPECT_EQ(d.defaultWidth, 150);
  EXPECT_EQ(d.minWidth, 40);
  EXPECT_EQ(d.maxWidth, 800);
  EXPECT_EQ(d.flags, 0x2u);
  EXPECT_EQ(d.object, 1);

  ASSERT_EQ(list.Lookup(1, &d), 0);
  EXPECT_EQ(d.id, 7u);
  EXPECT_EQ(d.caption, TString(u"Si\u00e9"));
  EXPECT_EQ(d.maxWidth, -1);
  EXPECT_EQ(d.flags, 0x9u);
  EXPECT_EQ(d.object, intptr_t(0x80000000));  // the 32-bit word, not sign-extended

  // Out-of-range lookups answer an error and leave the record as it was.
  for (int32_t bad : {-1, 2, INT32_MAX}) {
    EXPECT_EQ(list.Lookup(bad, &d), kErrBadArgument) << bad;
    EXPECT_EQ(d.id, 7u) << bad;
  }
  EXPECT_EQ(list.Lookup(0, nullptr), kErrBadArgument);

  list.Free();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.GetHeight(), 0);
  EXPECT_EQ(list.Lookup(0, &d), kErrBadArgument);
}

TEST(ColumnList, DamagedResourcesAnswerCorruptAndLeaveTheListEmpty) {
  const std::string good = Fixture();
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string negativeHeight = good;
  negativeHeight[7] = char(0x80);
  std::string countTooBig = good;
  countTooBig[0] = 3;
  std::string hugeCount = good;
  hugeCount[3] = char(0xFF);
  std::string captionTooLong = good;
  captionTooLong[8 + 40 + 28] = 4;  // the last caption claims 4 units, the bytes hold 3
  std::string dirtyPadding = good;
  dirtyPadding[8 + 38] = 1;
  std::string emptyList("\0\0\0\0\0\0\0\0", 8);
  const Case cases[] = {
      {"empty", ""},
      {"short header", good.substr(0, 7)},
      {"cut in the fixed fields", good.substr(0, 8 + 20)},
      {"cut in the caption", good.substr(0, 8 + 40 + 33)},
      {"count past the bytes", countTooBig},
      {"huge count", hugeCount},
      {"negative height", negativeHeight},
      {"caption past the end", captionTooLong},
      {"nonzero padding", dirtyPadding},
      {"bytes after the last record", good + std::string("\0\0\0\0", 4)},
      {"empty list with a trailing byte", emptyList + "x"},
  };
  for (const Case& c : cases) {
    TColumnList list;
    ASSERT_EQ(list.Parse(kTwoColumns, sizeof kTwoColumns), 0);
    // A copy exactly as long as the case, so a read past its end is a sanitizer fault.
    std::string bytes = c.bytes;
    EXPECT_EQ(list.Parse(bytes.data(), bytes.size()), kErrCorrupt) << c.name;
    EXPECT_EQ(list.Count(), 0) << c.name;
    EXPECT_EQ(list.GetHeight(), 0) << c.name;
  }
  TColumnList list;
  EXPECT_EQ(list.Parse(emptyList.data(), emptyList.size()), 0);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Parse(nullptr, 0), kErrCorrupt);
}

bool ServeColumns(int32_t type, int32_t id, std::string* out) {
  if (type != kResColumnList || id != 18820) return false;
  *out = Fixture();
  return true;
}

TEST(ColumnList, LoadsTheHostResourceByNumber) {
  RMSetRawSource(ServeColumns);
  TColumnList list;
  EXPECT_EQ(list.Load(18820), 0);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetHeight(), 18);
  EXPECT_EQ(list.Load(18821), kErrNoResource);
  EXPECT_EQ(list.Count(), 0);
  RMSetRawSource(nullptr);
  EXPECT_EQ(list.Load(18820), kErrNoResource);
}

}  // namespace
