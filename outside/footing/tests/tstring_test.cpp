/*
 * Checks how TString converts, formats, slices, searches and replaces, and how VolMapName rewrites
 * a name. Most tests loop over a table whose rows hold the input and the expected answer. They use
 * EXPECT, so a wrong row is reported and the later rows still run. Expected texts are UTF-16, so
 * positions and lengths count 16-bit units, not characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "footing/footing.h"

namespace {

TEST(TStringTest, Utf8RoundTripWithNonBmp) {
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  TString t = TString::FromUtf8(utf8);
  // U+1F600 is four bytes in UTF-8 but the surrogate pair D83D DE00 here, so five characters make
  // six units.
  EXPECT_EQ(t.Str(), (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, u'z'}));
  EXPECT_EQ(t.ToUtf8(), utf8);

  TString a;
  a.AssignAnsi(utf8.c_str());
  EXPECT_EQ(a, t);
  // The second argument limits the bytes read: two of "abc" give "ab".
  a.AssignAnsi("abc", 2);
  EXPECT_EQ(a, TString(u"ab"));
}

TEST(TStringTest, InvalidUtf8BecomesReplacement) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string want;
  };
  // The number of U+FFFD matters as much as their presence. E2 82 is a valid beginning cut short
  // and gives one, while ED A0 80 gives three: A0 may not follow ED, so no two of these bytes
  // belong together.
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
  static const unsigned char bytes[] = {0x0a, 0xff, 0x10};
  // A text travels as the address of its TString inside an integer word, so the strings must
  // outlive the formatting call.
  const auto ptr = [](const TString& t) { return reinterpret_cast<intptr_t>(&t); };

  struct Case {
    const char16_t* format;
    intptr_t word;
    std::u16string want;
  };
  // Some rows worked through: %c keeps the low 16 bits, so 0x10041 becomes 0x41, "A". %y reads a
  // word's four bytes from the highest down, and 0x41004200 shows its zero bytes as U+0007. %S
  // cuts forty characters to 31 and adds "...", while the ';' in "%.3;s" asks for the same dots
  // after three.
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
      {u"%3$", reinterpret_cast<intptr_t>(bytes), u"0a ff 10"},
      {u"%2~$", reinterpret_cast<intptr_t>(bytes), u"0A FF"},
      {u"[%0$]", reinterpret_cast<intptr_t>(bytes), u"[]"},
      {u"%3.4$", reinterpret_cast<intptr_t>(bytes), u" 0a"},  // cut, then padded to the width
      {u"%2$", 0, u"  "},
  };
  for (const Case& c : cases) {
    // The nine words not given are zero. The "%*d" row relies on this: 4 is taken as the width and
    // the next word, 0, as the number.
    const intptr_t words[10] = {c.word};
    // The old content must vanish, even for rows whose result is empty.
    TString out(u"stale");
    out.SPrintf(TString(c.format), words);
    EXPECT_EQ(out.Str(), c.want) << "format " << TString(c.format).ToUtf8();
  }
}

TEST(TStringTest, SPrintfReadsWordsInOrderAndAtMostTen) {
  intptr_t words[11];
  for (int i = 0; i < 11; ++i) words[i] = i + 1;
  TString out;
  // The unknown %q prints nothing and uses up no word, so the %d after it still gets 2. The
  // eleventh %d finds the default ten words spent and prints 0 although words[10] holds 11.
  out.SPrintf(TString(u"%d %q%d|%d %d %d %d %d %d %d %d %d"), words);
  EXPECT_EQ(out.Str(), u"1 2|3 4 5 6 7 8 9 10 0");
  // With the limit raised to 11 the last element is read, and it is the twelfth %d that prints 0.
  out.SPrintf(TString(u"%d %q%d|%d %d %d %d %d %d %d %d %d %d"), words, 11);
  EXPECT_EQ(out.Str(), u"1 2|3 4 5 6 7 8 9 10 11 0");
}

TEST(TStringTest, VolMapNameReplacesWhatAVolumeLabelCannotHold) {
  // One underscore stands for each replaced unit, so the length stays the same. The control
  // character goes too, while the hyphen, the space and the accented letter stay.
  TString name(u"1-A.b:c*d\x01\u00E9 [x]|");
  VolMapName(&name);
  EXPECT_EQ(name.Str(), u"1-A_b_c_d_\u00E9 _x__");
  TString plain(u"12-W backup");
  VolMapName(&plain);
  EXPECT_EQ(plain.Str(), u"12-W backup");
}


// Out-of-range positions answer a stated value and never read outside the text.
TEST(TStringTest, PositionsAndSlices) {
  const TString t(u"abcdef");
  struct AtCase {
    intptr_t index;
    char16_t want;
  };
  // Index 6 equals the length and already answers 0. The two extreme values would expose index
  // arithmetic that wraps around.
  for (const AtCase& c : {AtCase{0, u'a'}, {5, u'f'}, {6, 0}, {-1, 0}, {INTPTR_MAX, 0}, {INTPTR_MIN, 0}})
    EXPECT_EQ(t.GetAt(c.index), c.want) << c.index;
  EXPECT_EQ(TString().GetAt(0), 0);

  struct SliceCase {
    const char* call;
    TString got;
    const char16_t* want;
  };
  // For "Mid huge count" start plus count would overflow, so the count has to be held against the
  // one unit left after position 5. A negative start gives an empty text and is not moved to 0.
  const SliceCase cases[] = {
      {"Left 2", t.Left(2), u"ab"},
      {"Left past the end", t.Left(99), u"abcdef"},
      {"Left 0", t.Left(0), u""},
      {"Left negative", t.Left(-3), u""},
      {"Right 2", t.Right(2), u"ef"},
      {"Right past the end", t.Right(INTPTR_MAX), u"abcdef"},
      {"Right negative", t.Right(-1), u""},
      {"Mid inside", t.Mid(1, 3), u"bcd"},
      {"Mid cut at the end", t.Mid(4, 10), u"ef"},
      {"Mid huge count", t.Mid(5, INTPTR_MAX), u"f"},
      {"Mid at the length", t.Mid(6, 1), u""},
      {"Mid past the length", t.Mid(60, 1), u""},
      {"Mid negative start", t.Mid(-1, 3), u""},
      {"Mid zero count", t.Mid(2, 0), u""},
      {"Mid of empty", TString().Mid(0, 1), u""},
  };
  for (const SliceCase& c : cases) EXPECT_EQ(c.got.Str(), std::u16string(c.want)) << c.call;
}

TEST(TStringTest, FindChar) {
  const TString t(u"a.b.c");
  struct Case {
    char16_t ch;
    intptr_t start, step, want;
  };
  // The search looks at start, start + step and so on until it leaves the text. From 0 with step 2
  // it sees a, b and c and misses both dots; from 4 with step -1 it reaches "a" at 0. Step 0
  // answers -1 even where the start itself matches, and a start outside the text is not pulled in.
  const Case cases[] = {
      {u'.', 0, 1, 1},  {u'.', 2, 1, 3},   {u'.', 4, 1, -1}, {u'.', 4, -1, 3}, {u'.', 0, 2, -1},
      {u'c', 0, 2, 4},  {u'x', 0, 1, -1},  {u'a', 5, 1, -1}, {u'a', -1, 1, -1}, {u'.', 1, 0, -1},
      {u'a', 4, -1, 0}, {u'.', 0, -1, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(t.FindChar(c.ch, c.start, c.step), c.want) << char(c.ch) << " " << c.start << " " << c.step;
  EXPECT_EQ(TString().FindChar(u'a'), -1);
}

TEST(TStringTest, FindSubstring) {
  struct Case {
    const char16_t *text, *what;
    intptr_t start;
    int caseFlag;
    intptr_t want;
  };
  // A caseFlag of 0 ignores case and 1 compares exactly. Unlike FindChar, a negative start counts
  // as 0. From 2 in "xabcabc" the match at 1 is passed over and 4 is the answer. An empty search
  // text is never found.
  const Case cases[] = {
      {u"xabc", u"ABC", 0, 0, 1},       {u"xabc", u"ABC", 0, 1, -1},   {u"xabcabc", u"abc", 2, 1, 4},
      {u"xabc", u"abc", -5, 1, 1},      {u"xabc", u"abc", 4, 1, -1},   {u"xabc", u"c", 4, 1, -1},
      {u"xabc", u"abc", 99, 1, -1},     {u"xabc", u"", 0, 1, -1},      {u"ab", u"abc", 0, 1, -1},
      {u"\u00e9T\u00c9", u"\u00c9t\u00e9", 0, 0, 0},  // Latin-1 folds as Compare folds
      {u"", u"a", 0, 1, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TString(c.text).FindSubstring(TString(c.what), c.start, c.caseFlag), c.want)
        << TString(c.text).ToUtf8() << " / " << TString(c.what).ToUtf8() << " from " << c.start;
}

TEST(TStringTest, ReplaceSubstring) {
  struct Case {
    const char16_t *text, *what, *with;
    int caseFlag;
    intptr_t start, end, count;
    const char16_t* want;
  };
  // A start and end of -1 cover the whole text. The end bounds where a match may begin, not where
  // it finishes: in "ab.ab" the second match begins at 3, so end 3 replaces both and end 2 only
  // the first.
  const Case cases[] = {
      {u"aaa", u"a", u"aa", 1, -1, -1, 3, u"aaaaaa"},  // the inserted text is not searched again
      {u"$[13]off$[14]", u"$[13]", u"", 1, -1, -1, 1, u"off$[14]"},
      {u"a-b-c", u"-", u" + ", 1, -1, -1, 2, u"a + b + c"},
      {u"aXbxc", u"x", u"_", 0, -1, -1, 2, u"a_b_c"},
      {u"aXbxc", u"x", u"_", 1, -1, -1, 1, u"aXb_c"},
      {u"xxxx", u"xx", u"y", 1, -1, -1, 2, u"yy"},  // matches do not overlap
      {u"x.x.x", u"x", u"y", 1, 1, 3, 1, u"x.y.x"},
      {u"ab.ab", u"ab", u"Z", 1, 0, 3, 2, u"Z.Z"},    // a match may begin at end
      {u"ab.ab", u"ab", u"Z", 1, 0, 2, 1, u"Z.ab"},
      {u"abc", u"c", u"Z", 1, 1, 99, 1, u"abZ"},      // end past the length: the length
      {u"abc", u"a", u"Z", 1, 4, -1, 0, u"abc"},      // start past the length
      {u"abc", u"", u"Z", 1, -1, -1, 0, u"abc"},
      {u"abc", u"q", u"Z", 1, -1, -1, 0, u"abc"},
      {u"", u"a", u"Z", 1, -1, -1, 0, u""},
  };
  for (const Case& c : cases) {
    TString t(c.text);
    // The text is edited in place and the answer is the number of replacements, so both are
    // checked.
    EXPECT_EQ(t.ReplaceSubstring(TString(c.what), TString(c.with), c.caseFlag, c.start, c.end), c.count)
        << TString(c.text).ToUtf8() << " / " << TString(c.what).ToUtf8();
    EXPECT_EQ(t.Str(), std::u16string(c.want)) << TString(c.text).ToUtf8() << " / " << TString(c.what).ToUtf8();
  }
}

TEST(TStringTest, AppendAnsi) {
  struct Case {
    const char* in;
    int len;
    const char16_t* want;
  };
  // A len of -1 reads up to the terminating zero, and 0 or a null pointer adds nothing.
  const Case cases[] = {
      {"cd", -1, u"abcd"},
      {"cdef", 2, u"abcd"},
      {"cd", 0, u"ab"},
      {nullptr, -1, u"ab"},
      {"\xC3\xA9", -1, u"ab\u00e9"},
      {"\xC3\xA9", 1, u"ab\uFFFD"},  // a sequence cut at len
  };
  for (const Case& c : cases) {
    TString t(u"ab");
    t.AppendAnsi(c.in, c.len);
    // Streaming a null char pointer is undefined, so the null row prints a word instead.
    EXPECT_EQ(t.Str(), std::u16string(c.want)) << (c.in ? c.in : "null") << " " << c.len;
  }
}

}  // namespace
