// Host resource texts: the compiled-in table and the text file parser.
#include "texts.h"

#include "footing/footing.h"
#include "hosttest.h"
#include "spine/fourchar.h"

namespace {

// Takes host texts from lines of text to the strings a caller gets, each found by a group number
// and a four-character code. ParseTexts fills a TextTable and returns how many lines it refused,
// for the compiled-in data as for the lines made up here. The lookup test installs the text source
// before its first TString and detaches it at its end.
TEST(HostTexts, ServedThroughFooting) {
  HostTextsInstall();
  EXPECT_EQ(TString(16950, "BadF"_fc).ToUtf8(), "Damaged copy of %s");
  EXPECT_EQ(TString(16950, "RnLg"_fc).ToUtf8(), "Run log");
  EXPECT_EQ(TString(16910, "Cph0"_fc).ToUtf8(), "None");
  EXPECT_EQ(TString(16950, "Nope"_fc).ToUtf8(), "[16950:Nope]");
  // Group 16910 has this key and 16911 does not: both parts must match, and a miss shows as the
  // bracketed pair.
  EXPECT_EQ(TString(16911, "Cph0"_fc).ToUtf8(), "[16911:Cph0]");
  RMSetTextSource(nullptr);
}

TEST(HostTexts, CompiledFilesHaveNoBadLines) {
  TextTable t;
  EXPECT_EQ(ParseTexts(kHostTextData, &t), 0);
  // An empty table would also give no refused lines, hence the minimum.
  EXPECT_GE(t.size(), 3u);
}

// Templates filled by word number (condition descriptions, the PC trees' dates) are
// well formed.
TEST(HostTexts, TemplatesAreWellFormed) {
  TextTable t;
  ParseTexts(kHostTextData, &t);
  const TString text(u"t");
  intptr_t words[10];
  for (intptr_t& w : words) w = reinterpret_cast<intptr_t>(&text);  // serves numbers and texts alike
  int seen = 0;
  for (const auto& [k, v] : t) {
    const bool condition = ((k.first >= 17584 && k.first <= 17599) || (k.first >= 17560 && k.first <= 17563)) && (k.second == "TMPL"_fc || k.second == "tmpl"_fc);
    const bool date = k.first == 17581 && (k.second == "BTBD"_fc || k.second == "BTMD"_fc);
    if (!condition && !date) continue;
    ++seen;
    TString out;
    EXPECT_EQ(out.ParseTemplate(TString(std::u16string(v)), words), 0) << k.first;
  }
  // Guards against a filter that skips everything; adding or removing a matching template changes
  // this count.
  EXPECT_EQ(seen, 32);
}

TEST(HostTexts, ParsesLines) {
  // The key is taken by its width of four, so "Ab d" is one, while "Abcde" has a letter where the
  // separating space belongs.
  const struct {
    const char* line;
    bool ok;
    int group;
    uint32_t key;
    const char16_t* text;
  } cases[] = {
      {"1 Abcd some text", true, 1, "Abcd"_fc, u"some text"},
      {"2 Abcd", true, 2, "Abcd"_fc, u""},
      {"3 Ab d spaces  kept ", true, 3, "Ab d"_fc, u"spaces  kept "},
      {"4 Esc1 a\\nb\\tc\\\\d", true, 4, "Esc1"_fc, u"a\nb\tc\\d"},
      {"5 Utf8 caf\xc3\xa9 \xe2\x86\x92", true, 5, "Utf8"_fc, u"caf\u00e9 \u2192"},
      {"6 CrLf text\r", true, 6, "CrLf"_fc, u"text"},
      {"x Abcd text", false, 0, 0, nullptr},
      {"-1 Abcd text", false, 0, 0, nullptr},
      {"7 Abc", false, 0, 0, nullptr},
      {"8 Abcde text", false, 0, 0, nullptr},
      {"9 Esc2 bad \\q", false, 0, 0, nullptr},
      {"10 Esc3 trailing \\", false, 0, 0, nullptr},
      {" 11 Abcd text", false, 0, 0, nullptr},
      {"99999999999 Abcd text", false, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TextTable t;
    EXPECT_EQ(ParseTexts(c.line, &t), c.ok ? 0 : 1);
    ASSERT_EQ(t.size(), c.ok ? 1u : 0u);
    if (c.ok) {
      EXPECT_EQ(t.begin()->first, std::make_pair(c.group, c.key));
      EXPECT_EQ(t.begin()->second, c.text);
    }
  }
}

TEST(HostTexts, SkipsCommentsAndCountsRepeats) {
  TextTable t;
  EXPECT_EQ(ParseTexts("# note\n\n1 Abcd first\n1 Abcd again\n1 Abce other\n", &t), 1);
  ASSERT_EQ(t.size(), 2u);
  // The first text stands and the repeat is the one line counted above.
  EXPECT_EQ(t[std::make_pair(1, "Abcd"_fc)], u"first");
}

}  // namespace
