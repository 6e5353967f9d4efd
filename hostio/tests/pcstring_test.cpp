/*
 * Exercises TPCString: its storage, editing, searching, file name repair, ANSI conversion and wire
 * form. Most tests run a table of inputs through one method and compare the text, the result code
 * or both. U turns a string into a std::u16string for comparison, and Inline tells whether the
 * units lie inside the object or on the heap. The wire tests share the byte fixture kWireAb, which
 * the import test damages one case at a time. Hooks for allocation faults and logging are process
 * state and are removed after use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostio/errmap.h"
#include "hostio/pcstring.h"
#include "logsink.h"

using namespace hostio;

namespace {

std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

// The text is inline exactly when its data pointer falls within the bytes of the object itself.
bool Inline(const TPCString& s) {
  auto* p = reinterpret_cast<const char*>(s.Data());
  auto* o = reinterpret_cast<const char*>(&s);
  return p >= o && p < o + sizeof s;
}

TEST(PCStringTest, MovesToTheHeapPastTheInlineBufferAndStays) {
  TPCString s;
  s.Fill(u'x', 261);  // 524 bytes with the terminator
  EXPECT_TRUE(Inline(s));
  // One unit more needs 262 * 2 + 2 = 526 bytes, which no longer fits inline.
  s.Fill(u'y', 262);
  EXPECT_FALSE(Inline(s));

  TPCString t(u"abc");
  t.Append(std::u16string(297, u'd').c_str());
  ASSERT_EQ(t.Length(), 300);
  EXPECT_FALSE(Inline(t));
  EXPECT_EQ(U(t).substr(0, 4), u"abcd");
  // Cuts the length to 3 and writes the zero there, but keeps the heap block; only Clear below
  // goes back to the inline buffer.
  t.ReleaseBuffer(3);
  EXPECT_FALSE(Inline(t));
  EXPECT_EQ(U(t), u"abc");
  EXPECT_EQ(t.Data()[3], 0);
  t.Clear();
  EXPECT_TRUE(Inline(t));
  EXPECT_TRUE(t.IsEmpty());

  TPCString big;
  // A count above the limit is clamped to kMaxUnits, not refused.
  big.Fill(u'z', 20000);
  EXPECT_EQ(big.Length(), TPCString::kMaxUnits);
}

TEST(PCStringTest, AssignAppendAndAliasing) {
  TPCString s(u"hello");
  s.SetHeaderWord(7);
  s.SetHeaderLong(9);
  s.SetByteOrder(1);
  TPCString c;
  c = s;
  EXPECT_EQ(U(c), u"hello");
  EXPECT_EQ(c.GetHeaderWord(), 7);
  EXPECT_EQ(c.GetByteOrder(), 1);
  EXPECT_EQ(c.GetHeaderLong(), 0u);  // the long is not copied

  // The source lies inside the string's own buffer, so the units must survive being moved over
  // themselves: units 1 to 3 of "hello" are "ell".
  s.Assign(s.Data() + 1, 3);
  EXPECT_EQ(U(s), u"ell");
  // Source and target are one object; the length to append has to be taken before it grows.
  s += s;
  EXPECT_EQ(U(s), u"ellell");
  EXPECT_EQ(U(u"<" + s + u">"), u"<ellell>");
  EXPECT_EQ(U(s.Left(2)), u"el");
  EXPECT_EQ(U(s.Right(4)), u"lell");
  // Only two units remain from index 4, so the count of 10 is cut to 2.
  EXPECT_EQ(U(s.Mid(4, 10)), u"ll");

  // A position of 0 means the end. GetCharacter moves pos on, which ends the loop, and an empty
  // string has head position 0 from the start.
  short pos = s.GetHeadPosition();
  std::u16string walked;
  while (pos) walked += s.GetCharacter(&pos, 1);
  EXPECT_EQ(walked, u"ellell");
  EXPECT_EQ(TPCString().GetHeadPosition(), 0);
}

TEST(PCStringTest, BufferAccess) {
  TPCString s(u"ab");
  // Asking for 10 units makes the length 10 at once; ReleaseBuffer has to set the real length
  // after the writes.
  char16_t* b = s.GetBuffer(10);
  EXPECT_EQ(s.Length(), 10);
  b[2] = u'c';
  s.ReleaseBuffer(0);  // up to the first zero
  EXPECT_EQ(U(s), u"abc");
  // With -1 on both calls the text and its length stay as they were.
  s.GetBuffer(-1);
  s.ReleaseBuffer(-1);
  EXPECT_EQ(U(s), u"abc");
  // A buffer that cannot have the units asked for is not handed out.
  EXPECT_EQ(s.GetBuffer(TPCString::kMaxUnits + 1), nullptr);
  HIOSetAllocFault([](size_t) { return 1; });
  // 300 units do not fit inline, so this needs the heap and meets the fault; the old text must
  // survive the refusal.
  EXPECT_EQ(s.GetBuffer(300), nullptr);
  HIOSetAllocFault(nullptr);
  EXPECT_EQ(U(s), u"abc");

  char* a = s.GetBufferAnsi(8);
  EXPECT_STREQ(a, "abc");
  // Writes through the ANSI buffer reach the string only when ReleaseBufferAnsi converts them
  // back, here 0xE9 to U+00E9.
  std::strcpy(a, "caf\xe9");
  s.ReleaseBufferAnsi();
  EXPECT_EQ(U(s), u"caf\u00e9");

  TPCString w(u"x\u4e00\u20ac");
  EXPECT_STREQ(w.ReadBufferAnsi(), "x?\x80");  // a unit 1252 lacks reads as "?"
  w.CloseBufferAnsi();
  char small[3];
  // Returns the bytes the whole text needs with its zero, 3 + 1, although only two characters and
  // a zero fit in small.
  EXPECT_EQ(w.FillBufferAnsi(small, 3), 4);
  EXPECT_STREQ(small, "x?");

  TPCString n;
  // The length of 4 stops before the "!"; -1 in the append below means up to the zero.
  EXPECT_EQ(n.AssignAnsi("caf\xe9!", 4), 4);
  EXPECT_EQ(U(n), u"caf\u00e9");
  n.AppendAnsi("\x80", -1);
  EXPECT_EQ(U(n), u"caf\u00e9\u20ac");
}

TEST(PCStringTest, SearchAndReplaceCounts) {
  // start and end bound where a match may begin, and -1 leaves that side open. With start 1,
  // "abab" first matches at 2 and gives "abx". Inserted text is not searched again: "aaa" with "a"
  // to "aa" makes 3 replacements and ends.
  struct Case {
    const char16_t *text, *what, *with;
    // 0 ignores case, 1 respects it, as the two xabcABC rows show.
    int caseFlag;
    short start, end;
    const char16_t* want;
    int count;
  } cases[] = {
      {u"aaa", u"a", u"aa", 1, -1, -1, u"aaaaaa", 3},
      {u"xabcABC", u"ABC", u"-", 0, -1, -1, u"x--", 2},
      {u"xabcABC", u"ABC", u"-", 1, -1, -1, u"xabc-", 1},
      {u"abab", u"ab", u"x", 1, 1, -1, u"abx", 1},
      {u"abab", u"ab", u"x", 1, -1, 1, u"xab", 1},
      {u"abab", u"ab", u"x", 1, -1, 2, u"xx", 2},  // a match may begin at end
      {u"abab", u"", u"x", 1, -1, -1, u"abab", 0},
      {u"abab", u"q", u"x", 1, -1, -1, u"abab", 0},
      {u"a.b.c", u".", u"", 1, -1, -1, u"abc", 2},
  };
  for (const Case& c : cases) {
    TPCString s(c.text);
    EXPECT_EQ(s.ReplaceSubstring(TPCString(c.what), TPCString(c.with), c.caseFlag, c.start, c.end),
              c.count)
        << &c - cases;
    EXPECT_EQ(U(s), c.want) << &c - cases;
  }

  TPCString x(u"xabc");
  EXPECT_EQ(x.FindSubstring(TPCString(u"ABC"), 0, 0), 1);
  EXPECT_EQ(x.FindSubstring(TPCString(u"ABC"), 0, 1), -1);
  // An empty pattern is not found, rather than matching at the start.
  EXPECT_EQ(x.FindSubstring(TPCString(), 0, 1), -1);
  EXPECT_EQ(x.FindSubstring(u"bc", 2, 2, 1), 2);
  // The last argument is the direction: 1 searches forward from the start index, -1 backward, so
  // 'x' is found at 0 from 3.
  EXPECT_EQ(x.FindChar(u'c', 0, 1), 3);
  EXPECT_EQ(x.FindChar(u'x', 3, -1), 0);
  EXPECT_EQ(x.FindChar(u'x', 4, -1), -1);  // start not below the length
  // In "xabc" the b comes before the c, but c is at 1 in the set and b at 2, so 1 is returned.
  EXPECT_EQ(x.FindSet(u"zcb", 3), 1);       // the smallest index within the set
  EXPECT_EQ(x.FindSet(u"zq", 2), -1);
  EXPECT_EQ(x.ReplaceSet(u'_', u"ac", 2), 2);
  EXPECT_EQ(U(x), u"x_b_");
  x.MakeUpper();
  EXPECT_EQ(U(x), u"X_B_");
}

TEST(PCStringTest, Newlines) {
  struct Case {
    const char16_t* in;
    // Kind 0 is a lone return, 1 a lone line feed and 2 the pair. An unknown from-kind changes
    // nothing, while an unknown to-kind removes the newlines.
    int from, to;
    const char16_t* want;
  } cases[] = {
      {u"a\r\nb\r\n", 2, 1, u"a\nb\n"},
      {u"a\nb", 1, 1, u"a\nb"},
      {u"a\nb", 1, 2, u"a\r\nb"},
      {u"a\rb", 0, 1, u"a\nb"},
      {u"a\nb", 5, 1, u"a\nb"},  // unknown from-kind: nothing
      {u"a\nb", 1, 7, u"ab"},    // unknown to-kind: deleted
  };
  for (const Case& c : cases) {
    TPCString s(c.in);
    s.ConvertNewlines(c.from, c.to);
    EXPECT_EQ(U(s), c.want) << c.from << "->" << c.to;
  }
}

TEST(PCStringTest, ComparisonAndBackslashes) {
  TPCString a(u"abc"), b(u"ABC");
  // Compare with flag 0 ignores case, while the == operator below does not.
  EXPECT_EQ(a.Compare(b, 0), 0);
  EXPECT_NE(a.Compare(b, 1), 0);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a == u"abc");
  EXPECT_TRUE(TPCString(u"abc") < TPCString(u"abd"));
  EXPECT_TRUE(u"abd" > a);
  EXPECT_TRUE(a <= u"abc");
  EXPECT_EQ(a.Identical(u"abc", 3), 1);
  EXPECT_EQ(a.Identical(b), 0);
  EXPECT_EQ(UCompareString(u"b", -1, u"a", -1, 1), 1);

  TPCString p;
  // The call adds a backslash even to an empty string but does not double an existing one.
  p.AddTrailingBackslash();
  EXPECT_EQ(U(p), u"\\");
  p = u"C:\\";
  p.AddTrailingBackslash();
  EXPECT_EQ(U(p), u"C:\\");
  p.RemoveTrailingBackslash();
  EXPECT_EQ(U(p), u"C:");
}

TEST(PCStringTest, FixBadName) {
  struct Case {
    const char16_t* in;
    // With keepHigh 1 the euro sign becomes "-" and with 0 it stays. In mac mode with a limit of
    // 255 the replaced units go to the U+F0xx range, and a colon is left alone; otherwise they
    // become "-".
    int keepHigh, macMode, maxLen;
    const char16_t* want;
    // Tells whether the text was altered, so it is 0 for the two rows that come back as they went
    // in.
    int changed;
  } cases[] = {
      {u"a:b?. ", 0, 1, 255, u"a:b\uF025\uF029\uF028", 1},
      {u"a?b", 0, 0, 12, u"a-b", 1},
      {u"\u20ac", 1, 0, 12, u"-", 1},
      {u"\u20ac", 0, 0, 12, u"\u20ac", 0},
      {u"ok name", 0, 0, 255, u"ok name", 0},
      {u"a?", 0, 1, 12, u"a-", 1},  // mac mode needs a long name limit
      {u"\x01|\u00f0x..", 0, 1, 255, u"\uF001\uF027\uF02Ax\uF029\uF029", 1},
      {u"a*b/c<d>e\\f\"g\x1f", 0, 0, 255, u"a-b-c-d-e-f-g-", 1},
  };
  for (const Case& c : cases) {
    TPCString s(c.in);
    EXPECT_EQ(s.FixBadName(c.keepHigh, c.macMode, c.maxLen), c.changed) << &c - cases;
    EXPECT_EQ(U(s), c.want) << &c - cases;
  }
}

TEST(PCStringTest, AddSuffix) {
  struct Case {
    const char16_t* name;
    char16_t ch;
    // maxLen covers base, suffix and extension together, and the base gives way. For 8, "-2" and
    // ".txt" take 6 and leave "re"; for 5 they do not fit at all and the result is 0.
    int number, noExt, maxLen;
    const char16_t* want;
    int result;
  } cases[] = {
      {u"report.txt", u'-', 2, 0, 255, u"report-2.txt", 1},
      {u"report.txt", u'-', 2, 0, 8, u"re-2.txt", 1},
      {u"report.txt", u'-', 2, 0, 5, nullptr, 0},
      {u"report.txt", u'-', 2, 1, 255, u"report.txt-2", 1},
      {u"a.b.c", u'-', 1, 0, 255, u"a.b-1.c", 1},  // long names: the last point
      {u"a.html.x", u'~', 1, 0, 12, u"a~1.htm", 1},  // short names: the first, ext cut
  };
  for (const Case& c : cases) {
    TPCString s, base, suffix, ext;
    EXPECT_EQ(s.AddSuffix(TPCString(c.name), base, suffix, ext, c.ch, c.number, c.noExt, c.maxLen),
              c.result)
        << &c - cases;
    // A null want marks the refused case, where only the result code is checked.
    if (c.want) {
      EXPECT_EQ(U(s), c.want) << &c - cases;
    }
  }
  TPCString s, base, suffix, ext;
  s.AddSuffix(TPCString(u"report.txt"), base, suffix, ext, u'-', 2, 0, 8);
  EXPECT_EQ(U(base), u"re");
  EXPECT_EQ(U(suffix), u"-2");
  EXPECT_EQ(U(ext), u".txt");
}

// "ab" with header word 0x0102, header long 0x0A0B0C0D and byte order 1.
const std::vector<unsigned char> kWireAb = {
    0x13, 0x00, 0x00, 0x00,  // total size 19
    0x02, 0x00,              // length
    0x02, 0x01,              // header word
    0x0D, 0x0C, 0x0B, 0x0A,  // header long
    0x01,                    // byte order
    0x61, 0x00, 0x62, 0x00,  // "ab"
    0x00, 0x00,              // zero
};

TEST(PCStringTest, WireFormMatchesTheFixture) {
  TPCString s(u"ab");
  s.SetHeaderWord(0x0102);
  s.SetHeaderLong(0x0A0B0C0D);
  s.SetByteOrder(1);
  ASSERT_EQ(s.NetStoreSize(), 19);
  // Filled with 0xEE so that a byte the export fails to write shows up against the fixture.
  std::vector<unsigned char> out(19, 0xEE);
  EXPECT_EQ(s.NetExport(out.data(), 18), -3103);
  EXPECT_EQ(s.NetExport(out.data(), 19), 19);
  EXPECT_EQ(out, kWireAb);

  TPCString back;
  EXPECT_EQ(back.NetImport(kWireAb.data(), 19), 19);
  EXPECT_EQ(U(back), u"ab");
  EXPECT_EQ(back.GetHeaderWord(), 0x0102);
  EXPECT_EQ(back.GetHeaderLong(), 0x0A0B0C0Du);
  EXPECT_EQ(back.GetByteOrder(), 1);
  // A size of -1 means the caller does not know it, and the record's own total is used instead.
  EXPECT_EQ(TPCString().NetImport(kWireAb.data(), -1), 19);

  // Swapped: the length and the header word travel byte-reversed, the units do not.
  EXPECT_EQ(s.NetExport(out.data(), 19, 1), 19);
  EXPECT_EQ(out[4], 0x00);
  EXPECT_EQ(out[5], 0x02);
  EXPECT_EQ(out[6], 0x01);
  EXPECT_EQ(out[7], 0x02);
  EXPECT_EQ(out[13], 0x61);
  // The import needs the same swap flag as the export; then the length and header word come back
  // unchanged.
  EXPECT_EQ(back.NetImport(out.data(), 19, 1), 19);
  EXPECT_EQ(U(back), u"ab");
  EXPECT_EQ(back.GetHeaderWord(), 0x0102);

  // Marshall reverses the bytes of the header word in place, so a second call restores it.
  s.Marshall();
  EXPECT_EQ(s.GetHeaderWord(), 0x0201);
  s.Marshall();
  EXPECT_EQ(U(s), u"ab");
}

TEST(PCStringTest, ImportRefusesShortAndMalformedRecords) {
  // Returns a copy of the fixture with the given offsets overwritten, leaving the rest of the
  // record well formed.
  auto with = [](std::initializer_list<std::pair<size_t, unsigned char>> edits) {
    std::vector<unsigned char> b = kWireAb;
    for (auto [at, v] : edits) b[at] = v;
    return b;
  };
  // A length of 4 needs 13 + 8 + 2 = 23 bytes, past the total of 19. The last row claims a total
  // of 65535 and 16384 units, which agree with each other, so only a limit on the length itself
  // can refuse it before the 19 real bytes are overrun.
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    int size;
  } cases[] = {
      {"size below the total", kWireAb, 18},
      {"size below the first word", kWireAb, 3},
      {"negative size", kWireAb, -5},
      {"total below the header", with({{0, 12}}), 19},
      {"negative length", with({{4, 0xFF}, {5, 0xFF}}), 19},
      {"length past the total", with({{4, 4}}), 19},
      {"length past the total, size unknown", with({{4, 4}}), -1},
      {"oversized length", with({{0, 0xFF}, {1, 0xFF}, {4, 0x00}, {5, 0x40}}), -1},
  };
  ScopedLogSink sink;
  for (const Case& c : cases) {
    TPCString s(u"keep");
    // Set so that an import which stores header fields before it finishes checking would be
    // noticed.
    s.SetHeaderWord(5);
    EXPECT_EQ(s.NetImport(c.bytes.data(), c.size), -3102) << c.what;
    EXPECT_EQ(U(s), u"keep") << c.what;
    EXPECT_EQ(s.GetHeaderWord(), 5) << c.what;
  }
  EXPECT_EQ(logsink::Lines().front(), (LogLine{3, "TPCString::NetImport - needed 19, datasize 18"}));
  // Exactly one line is logged for each refused record.
  EXPECT_EQ(logsink::Lines().size(), std::size(cases));
}

TEST(PCStringTest, AnsiHelpers) {
  // ansiBytes counts the closing zero, 3 + 1; wideChars does not.
  EXPECT_EQ(ansiBytes(u"abc", -1), 4);
  EXPECT_EQ(ansiBytes(u"abc", 2), 3);
  EXPECT_EQ(wideChars("abc", -1), 3);
  char a[8];
  EXPECT_EQ(WideToAnsi(u"\u00e9t\u00e9", -1, a, 7), 4);
  EXPECT_STREQ(a, "\xe9t\xe9");
  char16_t w[8];
  // The returned 4 includes the zero, so the buffer must have room for one unit more than the
  // limit passed in.
  EXPECT_EQ(AnsiToWide("abcdef", 6, w, 3), 4);  // room for 3 and the zero
  EXPECT_EQ(std::u16string(w), u"abc");
  char16_t t[] = u"Mixed \u00c9";
  UCharLower(t);
  EXPECT_EQ(std::u16string(t), u"mixed \u00e9");
  EXPECT_EQ(ToUpper(u'\u00e9'), u'\u00e9');  // ASCII only
}

}  // namespace
