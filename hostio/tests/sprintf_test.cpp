/*
 * Compares the text that TPCString's formatter produces with the text expected. Two table-driven
 * tests hand ready-made argument arrays to SPrintfArgs through a helper, one for single
 * conversions and one for templates whose pieces land in numbered placeholders. A last test calls
 * SPrintf directly with pointers and 64-bit integers, where each value has to fill one argument
 * slot or the conversions after it read the wrong one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hostio/pcstring.h"

using namespace hostio;

namespace {

std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

std::u16string Fmt(const char16_t* format, const std::vector<HIOArg>& args) {
  TPCString s;
  s.SPrintfArgs(format, args.data(), int(args.size()));
  return U(s);
}

// Five bytes, while the cases ask for four at most, so 04 must not turn up in a result.
const unsigned char kBytes[] = {0x01, 0xAB, 0x02, 0x03, 0x04};

// For %#, the result is the first argument as a percentage of the second, cut to a whole number: 1
// of 3 gives 33. A zero divisor gives 100, and 4000000000 times 100 no longer fits 32 bits.
TEST(SPrintfTest, Conversions) {
  TPCString abcdef(u"abcdef"), forty, dollar(u"a$[b\tc");
  forty.Fill(u'q', 40);
  struct Case {
    const char16_t* format;
    std::vector<HIOArg> args;
    std::u16string want;
  } cases[] = {
      {u"%d", {1234567}, u"1,234,567"},
      {u"%~d", {1234567}, u"1234567"},
      {u"%E", {1234567}, u"1234567"},
      {u"%08d", {1234567}, u"01234567"},  // a pad of 0 turns grouping off
      {u"%d", {-1000}, u"-1,000"},
      {u"%d", {999}, u"999"},
      {u"%u", {4294967295u}, u"4,294,967,295"},
      {u"%h", {int64_t(-5)}, u"-5"},
      {u"%h", {int64_t(-1234567890123)}, u"-1,234,567,890,123"},
      {u"%H", {uint64_t(18446744073709551615ull)}, u"18,446,744,073,709,551,615"},
      {u"%x", {0}, u"0"},
      {u"%X", {255}, u"FF"},
      {u"%x", {0xDEADBEEFu}, u"deadbeef"},
      {u"%c", {u'\u263a'}, u"\u263a"},
      {u"%C", {9}, u"\a"},
      {u"%y", {0x54455354}, u"TEST"},
      {u"%y", {0x41004243}, u"A\aBC"},
      {u"%Y", {0x410A4243}, u"A\aBC"},
      {u"%4$", {kBytes}, u"01 ab 02 03"},
      {u"%~4$", {kBytes}, u"01 AB 02 03"},
      {u"%4.5$", {kBytes}, u"01 ab"},
      {u"%#", {1, 3}, u"33"},
      {u"%#", {5, 0}, u"100"},
      {u"%#", {0, 7}, u"0"},
      {u"%#", {4000000000u, 4000000000u}, u"100"},
      {u"%.1#", {1, 3}, u"3.3"},
      {u"%.2F", {1234}, u"12.34"},
      {u"%.2F", {5}, u"0.05"},
      {u"%.1F", {123456789}, u"12,345,678.9"},
      {u"%.10F", {5}, u"0.0000000005"},
      {u"%.12F", {4294967295u}, u"0.004294967295"},
      {u"%.3;s", {&abcdef}, u"abc..."},
      {u"%.3s", {&abcdef}, u"abc"},
      {u"%.9;s", {&abcdef}, u"abcdef"},  // no cut, no ellipsis
      {u"%S", {&forty}, std::u16string(31, u'q') + u"..."},
      {u"%S", {&dollar}, u"a?[b\ac"},
      {u"%s", {&dollar}, u"a$[b\tc"},
      {u"%-5d|", {42}, u"42   |"},
      {u"%5d", {42}, u"   42"},
      {u"%*d", {5, 42}, u"   42"},
      {u"%.*s", {2, &abcdef}, u"ab"},
      {u"%2i%d", {1, 2, 3}, u"3"},
      {u"%d%-1i%d", {5}, u"55"},
      {u"%q%d", {4}, u"4"},  // unknown conversions give nothing and read nothing
      {u"100%%", {}, u"100%"},
      {u"ab%", {}, u"ab"},
      {u"%5", {}, u""},
      {u"%{%}%^", {}, u"{}^"},
      {u"x}y", {}, u"y"},     // a closing brace discards what came before
      {u"x{y}z", {}, u""},    // closing an opened one ends the result
      {u"", {}, u""},
  };
  for (const Case& c : cases) EXPECT_EQ(Fmt(c.format, c.args), c.want) << &c - cases;
}

// Each conversion inside braces ends a piece, and ^n inserts piece n. In "{a%db}" the 5 ends piece
// 1 as "a5" and the brace ends piece 2 as "b".
TEST(SPrintfTest, TemplatesReorderArguments) {
  TPCString name(u"disk"), pct(u"50%d{x}");
  struct Case {
    const char16_t* format;
    std::vector<HIOArg> args;
    std::u16string want;
  } cases[] = {
      {u"{%d%d}second ^2 first ^1", {7, 8}, u"second 8 first 7"},
      {u"{a%db}[^1|^2]", {5}, u"[a5|b]"},
      {u"{%s%d}^2 on ^1, then %d", {&name, 3, 9}, u"3 on disk, then 9"},
      {u"{%d}^1^1 ^2 ^3", {4}, u"44  ^3"},  // "}" fills one too; one never filled stays
      {u"{%d{-%d-}}^2^1", {1, 2}, u"-2-1"},     // an inner group fills one placeholder
      {u"{%s}<^1>", {&pct}, u"<50%d{x}>"},     // inserted text is not read as a format
      {u"{%d%2i%d}^1 ^4", {1, 2, 3, 4}, u"1 4"},
      {u"{%d", {6}, u""},                       // no closing brace: no tail
  };
  for (const Case& c : cases) EXPECT_EQ(Fmt(c.format, c.args), c.want) << &c - cases;

  // Placeholder digits go on past 9 as letters.
  std::vector<HIOArg> eleven;
  // Each argument equals its position, so ^B must give 11 and ^A must give 10.
  for (int i = 1; i <= 11; ++i) eleven.push_back(i);
  EXPECT_EQ(Fmt(u"{%d%d%d%d%d%d%d%d%d%d%d}^B ^A ^9", eleven), u"11 10 9");
}

TEST(SPrintfTest, PointersAbove4GBFillOneSlot) {
  auto a = std::make_unique<TPCString>(u"alpha");
  auto b = std::make_unique<TPCString>(u"beta");
  // Below 4 GB a pointer cut to 32 bits would still be right and the test would prove nothing, so
  // it stops here instead.
  ASSERT_GT(reinterpret_cast<uintptr_t>(a.get()), 0xFFFFFFFFull);
  ASSERT_GT(reinterpret_cast<uintptr_t>(b.get()), 0xFFFFFFFFull);
  TPCString s;
  s.SPrintf(u"%s|%h|%s|%d", a.get(), int64_t(-7), b.get(), 42);
  EXPECT_EQ(U(s), u"alpha|-7|beta|42");
  s.SPrintf(u"%i%s", a.get(), b.get());  // skipping a pointer skips one slot
  EXPECT_EQ(U(s), u"beta");
  s.SPrintf(u"%s%-1i%s", a.get());  // and going back finds it whole
  EXPECT_EQ(U(s), u"alphaalpha");
  s.SPrintf(u"{%s%s}^2 ^1", a.get(), b.get());
  EXPECT_EQ(U(s), u"beta alpha");
  TPCString fmt(u"<%s>");
  // s is both destination and argument, so its old text has to be read before the result replaces
  // it.
  s.SPrintf(&fmt, &s);  // the format's and the argument's own string
  EXPECT_EQ(U(s), u"<beta alpha>");
}

}  // namespace
