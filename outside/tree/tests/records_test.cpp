// Names, dates and the packed record helpers.
#include "tree_fixture.h"

// Checks the small helpers that trees are built on: the order of two names, the conversion of
// dates there and back, and the functions that find where a packed file or folder record ends.
// Each test makes its own input and shares no state with the others. The records are assembled by
// hand, field by field, so the expected offsets can be added up from the lines that build them.
TEST(TreeRecords, NameOrder) {
  struct Case {
    std::u16string a, b;
    int order0, order1;
  } cases[] = {
      {u"abc", u"abc", 0, 0},
      {u"Data", u"data", -1, -1},   // case-only: distinct, adjacent, upper first
      {u"data", u"Datb", -1, 1},    // folded order first
      {u"ab", u"abc", -1, -1},
      {u"\u00C9t\u00E9", u"\u00E9t\u00E9", -1, -1},
      {u"\u0416", u"\u0436", -1, -1},
      {u"z", u"\uF03A", -1, -1},    // private-use units sort by value
      {u"\uF03A", u"\uF03A", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TreeEqualName(c.a.data(), c.a.size(), c.b.data(), c.b.size(), 0), c.order0);
    EXPECT_EQ(TreeEqualName(c.b.data(), c.b.size(), c.a.data(), c.a.size(), 0), -c.order0);
    EXPECT_EQ(TreeEqualName(c.a.data(), c.a.size(), c.b.data(), c.b.size(), 1), c.order1);
  }
}

TEST(TreeRecords, DateRoundTrip) {
  const uint64_t ticks[] = {0, 1, 133000000000000001ULL, ~0ULL};
  for (uint64_t v : ticks) {
    const TDate d = TDate::FromFileTime(v);
    const TTreeDate td = TTreeDate::FromTDate(d);
    EXPECT_EQ(td.ToTDate(), d);
    EXPECT_EQ(td.IsDefault(), v == 0);
    EXPECT_EQ(td.Compare(TTreeDate{v}), 0);
  }
  EXPECT_LT(TTreeDate{1}.Compare(TTreeDate{2}), 0);
  // The largest tick value must still sort last; a signed comparison would read it as -1 and put
  // it before 2.
  EXPECT_GT(TTreeDate{~0ULL}.Compare(TTreeDate{2}), 0);
}

TEST(TreeRecords, PackedHelpers) {
  // A file named "ab" (name field padded to 3 units) and a folder with two children.
  Bytes file;
  AddZeros(file, 64);
  Add16(file, 2);
  Add16(file, 'a');
  Add16(file, 'b');
  Add16(file, 0);
  Add64(file, 77);
  Add64(file, 0);
  Add32(file, 0xAABBCCDD);  // platform data
  // 64 bytes, a 2-byte length and three 2-byte units end the name part at 72; the two 64-bit words
  // end the file part at 88. The platform data after that is not counted.
  EXPECT_EQ(TNSEndOfData(file.data()), 72u);
  EXPECT_EQ(TFSEndOfData(file.data()), 88u);
  EXPECT_EQ(TNSGetName(file.data()), u"ab");

  Bytes dir;
  AddZeros(dir, 64);
  Add16(dir, 1);
  Add16(dir, 'd');
  AddZeros(dir, 32);
  Add32(dir, 1);
  Add32(dir, 2);
  Add32(dir, 5);
  Add32(dir, uint32_t(-6));
  Add32(dir, 0);
  EXPECT_EQ(TNSEndOfData(dir.data()), 68u);
  EXPECT_EQ(TDSEndOfData(dir.data()), 68u + 40 + 12);
  EXPECT_EQ(TDSEndOfData(dir.data()), dir.size());
}
