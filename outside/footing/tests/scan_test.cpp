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
  EXPECT_EQ(TString(u"-1").SScanf(TString(u"%u"), words), 0);
  EXPECT_EQ(TString(u"x").SScanf(TString(u"%q"), words), 0);
  EXPECT_EQ(TString(u"x").SScanf(TString(u"x%"), words), 0);
}

}  // namespace
