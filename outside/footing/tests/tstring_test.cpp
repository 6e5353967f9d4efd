#include <gtest/gtest.h>

#include <string>

#include "footing/footing.h"

namespace {

TEST(TStringTest, Utf8RoundTripWithNonBmp) {
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  TString t = TString::FromUtf8(utf8);
  EXPECT_EQ(t.Str(), (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, u'z'}));
  EXPECT_EQ(t.ToUtf8(), utf8);

  TString a;
  a.AssignAnsi(utf8.c_str());
  EXPECT_EQ(a, t);
  a.AssignAnsi("abc", 2);
  EXPECT_EQ(a, TString(u"ab"));
}

TEST(TStringTest, InvalidUtf8BecomesReplacement) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string want;
  };
  const Case cases[] = {
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"cut short at end", "a\xE2\x82", u"a\uFFFD"},
      {"cut short mid-text", "\xE2\x82z", u"\uFFFDz"},
      {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(TString::FromUtf8(c.in).Str(), c.want) << c.name;

  // An unpaired surrogate cannot be written as UTF-8.
  EXPECT_EQ(TString(u"x\xD800y").ToUtf8(), "x\xEF\xBF\xBDy");
}

TEST(TStringTest, SPrintf) {
  const TString abcdef(u"abcdef");
  const TString forty(std::u16string(40, u'q'));
  const TString dollar(u"$[x");
  const auto ptr = [](const TString& t) { return reinterpret_cast<intptr_t>(&t); };

  struct Case {
    const char16_t* format;
    intptr_t word;
    std::u16string want;
  };
  const Case cases[] = {
      {u"%d", 1234567, u"1,234,567"},
      {u"%~d", 1234567, u"1234567"},
      {u"%E", 1234567, u"1234567"},
      {u"%08d", 1234567, u"01234567"},
      {u"%d", -1000, u"-1,000"},
      {u"%d", 999, u"999"},
      {u"%u", -1, u"18,446,744,073,709,551,615"},
      {u"%H", -1, u"18,446,744,073,709,551,615"},
      {u"%h", INTPTR_MIN, u"-9,223,372,036,854,775,808"},
      {u"%x", 0, u"0"},
      {u"%X", 255, u"FF"},
      {u"%x", 0xBEEF, u"beef"},
      {u"%c", 0x10041, u"A"},
      {u"%y", 0x54455354, u"TEST"},
      {u"%y", 0x41004200, u"A\u0007B\u0007"},
      {u"%Y", 0x41094243, u"A\u0007BC"},
      {u"%.3;s", ptr(abcdef), u"abc..."},
      {u"%.3s", ptr(abcdef), u"abc"},
      {u"%.9;s", ptr(abcdef), u"abcdef"},
      {u"%S", ptr(forty), std::u16string(31, u'q') + u"..."},
      {u"%S", ptr(abcdef), u"abcdef"},
      {u"%s", 0, u""},
      {u"%-5d", 42, u"42   "},
      {u"%5d", 42, u"   42"},
      {u"%*d", 4, u"   0"},  // the width word comes first
      {u"%C", 9, u"\u0007"},
      {u"%S", ptr(dollar), u"?[x"},
      {u"#%d> ", 2, u"#2> "},
      {u"50%%", 0, u"50%"},
      {u"[%q]", 0, u"[]"},
      {u"ab%", 0, u"ab"},
      {u"ab%-08.", 0, u"ab"},
  };
  for (const Case& c : cases) {
    const intptr_t words[10] = {c.word};
    TString out(u"stale");
    out.SPrintf(TString(c.format), words);
    EXPECT_EQ(out.Str(), c.want) << "format " << TString(c.format).ToUtf8();
  }
}

TEST(TStringTest, SPrintfReadsWordsInOrderAndAtMostTen) {
  intptr_t words[11];
  for (int i = 0; i < 11; ++i) words[i] = i + 1;
  TString out;
  out.SPrintf(TString(u"%d %q%d|%d %d %d %d %d %d %d %d %d"), words);
  EXPECT_EQ(out.Str(), u"1 2|3 4 5 6 7 8 9 10 0");
  out.SPrintf(TString(u"%d %q%d|%d %d %d %d %d %d %d %d %d %d"), words, 11);
  EXPECT_EQ(out.Str(), u"1 2|3 4 5 6 7 8 9 10 11 0");
}

TEST(TStringTest, VolMapNameReplacesWhatAVolumeLabelCannotHold) {
  TString name(u"1-A.b:c*d\x01\u00E9 [x]|");
  VolMapName(&name);
  EXPECT_EQ(name.Str(), u"1-A_b_c_d_\u00E9 _x__");
  TString plain(u"12-W backup");
  VolMapName(&plain);
  EXPECT_EQ(plain.Str(), u"12-W backup");
}

}  // namespace
