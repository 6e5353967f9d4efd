/*
 * Checks how SScanf matches a text against a format and writes the fields through pointers passed
 * as an array of words. The answer is the number of fields, and a failed match gives 0. Targets
 * are preset to known values so that a failure can be seen to leave them alone.
 */
#include <gtest/gtest.h>

#include "footing/footing.h"

namespace {

TEST(SScanfTest, TextTakesTheLongestPartThatLetsTheRestMatch) {
  struct Case {
    const char16_t* text;
    const char16_t* format;
    int fields;
    const char16_t* base;
    int32_t number;
  };
  // In "A copy 2 copy 13" the first " copy " would also let the rest start matching, but the text
  // must take the longest part that works, giving "A copy 2" and 13.
  const Case cases[] = {
      {u"Daily copy 3", u"%s copy %d", 2, u"Daily", 3},
      {u"A copy 2 copy 13", u"%s copy %d", 2, u"A copy 2", 13},
      {u"Daily copy", u"%s copy %d", 0, u"-", -7},
      {u"Daily copy x", u"%s copy %d", 0, u"-", -7},
      {u"Daily copy -4", u"%s copy %d", 2, u"Daily", -4},
      {u"Daily copy", u"%s copy", 1, u"Daily", -7},
      {u" copy", u"%s copy", 1, u"", -7},
      {u"50% of 8", u"%d%% of %s", 2, u"8", 50},
  };
  for (const Case& c : cases) {
    TString base(u"-");
    int32_t number = -7;
    const intptr_t words[10] = {intptr_t(&base), intptr_t(&number)};
    const intptr_t swapped[10] = {intptr_t(&number), intptr_t(&base)};
    // The words must follow the order of the conversions, so a format that begins with %d gets the
    // array with the number first.
    bool numberFirst = c.format[1] == u'd';
    EXPECT_EQ(TString(c.text).SScanf(TString(c.format), numberFirst ? swapped : words), c.fields)
        << TString(c.text).ToUtf8();
    EXPECT_EQ(base, TString(c.base)) << TString(c.text).ToUtf8();
    EXPECT_EQ(number, c.number) << TString(c.text).ToUtf8();
  }
}

TEST(SScanfTest, UnsignedAndLinesAndBadConversions) {
  TString a, b;
  uint32_t n = 0;
  const intptr_t words[10] = {intptr_t(&a), intptr_t(&b), intptr_t(&n)};
  EXPECT_EQ(TString(u"one\ntwo two\n42\n").SScanf(TString(u"%s\n%S\n%u\n"), words), 3);
  EXPECT_EQ(a, TString(u"one"));
  EXPECT_EQ(b, TString(u"two two"));
  EXPECT_EQ(n, 42u);
  // A sign does not match %u, and an unknown conversion or a lone % at the end of the format
  // matches nothing.
  EXPECT_EQ(TString(u"-1").SScanf(TString(u"%u"), words), 0);
  EXPECT_EQ(TString(u"x").SScanf(TString(u"%q"), words), 0);
  EXPECT_EQ(TString(u"x").SScanf(TString(u"x%"), words), 0);
}

// Numbers match only when they fit their 32-bit targets; texts are taken whole,
// however long, into strings that grow to hold them.
TEST(SScanfTest, NumbersFitTheirTargetsAndTextsAreTakenWhole) {
  int32_t d = 7;
  uint32_t u = 7;
  TString s;
  const intptr_t dw[10] = {intptr_t(&d), intptr_t(&s)};
  const intptr_t uw[10] = {intptr_t(&u), intptr_t(&s)};
  const struct {
    const char16_t* text;
    const char16_t* format;
    bool isSigned;
    int fields;
    int64_t value;
  } cases[] = {
      {u"2147483647", u"%d", true, 1, 2147483647},
      {u"-2147483648", u"%d", true, 1, -2147483648ll},
      {u"2147483648", u"%d", true, 0, 0},
      {u"-2147483649", u"%d", true, 0, 0},
      {u"4294967295", u"%u", false, 1, 4294967295ll},
      {u"4294967296", u"%u", false, 0, 0},
      {u"99999999999999999999999", u"%u", false, 0, 0},
      {u"4294967297-Set", u"%d-%s", true, 0, 0},
      {u"00000000000000000042", u"%u", false, 1, 42},
  };
  // 4294967297 is 2^32 + 1 and would wrap to 1, so it must fail. The twenty digits that end in 42
  // pass, since the value decides, not the length.
  for (const auto& c : cases) {
    SCOPED_TRACE(TString(c.text).ToUtf8());
    d = 7;
    u = 7;
    EXPECT_EQ(TString(c.text).SScanf(TString(c.format), c.isSigned ? dw : uw), c.fields);
    // Comparing as int64_t keeps 4294967295 apart from -1.
    if (c.fields) EXPECT_EQ(c.isSigned ? int64_t(d) : int64_t(u), c.value);
    else EXPECT_EQ(c.isSigned ? d : int32_t(u), 7);
  }
  const std::u16string longText(200000, u'x');
  const intptr_t sw[10] = {intptr_t(&s), intptr_t(&d)};
  EXPECT_EQ(TString((longText + u" [12]").c_str()).SScanf(TString(u"%s [%d]"), sw), 2);
  EXPECT_EQ(s.Str(), longText);
  EXPECT_EQ(d, 12);
}

}  // namespace
