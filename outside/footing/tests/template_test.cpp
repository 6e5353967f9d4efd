#include <gtest/gtest.h>

#include <string>

#include "footing/footing.h"

namespace {

const TString kName(u"Vault");
const TString kSep(u"/");
const TString kLetter(u"C");

struct Case {
  const char16_t* tmpl;
  intptr_t words[10];
  const char16_t* want;
};

TEST(ParseTemplateTest, FillsConversionsAndChoices) {
  const Case cases[] = {
      // An interval as (number, unit): the unit picks the word, the number its plural.
      {u"%1$~u %2{%1{seconds|second|seconds}|%1{minutes|minute|minutes}|hours|days}", {1, 1}, u"1 minute"},
      {u"%1$~u %2{%1{seconds|second|seconds}|%1{minutes|minute|minutes}|hours|days}", {90, 0}, u"90 seconds"},
      {u"%1$~u %2{%1{seconds|second|seconds}|%1{minutes|minute|minutes}|hours|days}", {0, 1}, u"0 minutes"},
      {u"%1$~u %2{seconds|minutes|hours|days}", {2, 3}, u"2 days"},
      // A choice past its alternatives (or negative) takes the last one.
      {u"%1{midnight|noon|at %2$d:00}", {0, 7}, u"midnight"},
      {u"%1{midnight|noon|at %2$d:00}", {1, 7}, u"noon"},
      {u"%1{midnight|noon|at %2$d:00}", {2, 7}, u"at 7:00"},
      {u"%1{midnight|noon|at %2$d:00}", {-3, 7}, u"at 7:00"},
      // Words in another order than given, texts and a one-character text.
      {u"%3$s to %1$d (%2$d)", {4, 5, reinterpret_cast<intptr_t>(&kName)}, u"Vault to 4 (5)"},
      {u"drive %5$s: %1$d of %2$d", {3, 9, 0, 0, reinterpret_cast<intptr_t>(&kLetter)}, u"drive C: 3 of 9"},
      {u"M%1$sD%2$sY", {reinterpret_cast<intptr_t>(&kSep), reinterpret_cast<intptr_t>(&kSep)}, u"M/D/Y"},
      // The tenth word, SPrintf's flags, and a "*" width from the named word on.
      {u"%10$y", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x54455354}, u"TEST"},
      {u"[%1$-4d][%2$04d][%1$d]", {12345, 42}, u"[12,345][0042][12,345]"},
      {u"[%2$*d]", {0, 5, 42}, u"[   42]"},
      // Escapes, and '|' and '}' as plain text outside a choice.
      {u"100%% %{a%|b%} x|y}", {}, u"100% {a|b} x|y}"},
      {u"%1{a %1{|x|y} b|c}", {0}, u"a  b"},
      {u"", {}, u""},
  };
  for (const Case& c : cases) {
    TString out(u"old");
    EXPECT_EQ(out.ParseTemplate(TString(c.tmpl), c.words), 0) << TString(c.tmpl).ToUtf8();
    EXPECT_EQ(out.ToUtf8(), TString(c.want).ToUtf8()) << TString(c.tmpl).ToUtf8();
  }
}

TEST(ParseTemplateTest, MalformedTemplatesAnswerAnErrorAndShowThemselves) {
  const char16_t* bad[] = {
      u"%1{open",   // a choice that never closes
      u"%1{a|b",    //
      u"%0$d",      // words count from 1
      u"%11$d",     // and up to ten
      u"%1d",       // a conversion must name its word with '$'
      u"%d",        //
      u"%1$",       // no unit
      u"%1$-0*.*",  //
      u"%x",        // an unknown escape
      u"tail %",    //
      u"%1{a|%2{b}",
  };
  for (const char16_t* t : bad) {
    TString out(u"old");
    intptr_t words[10] = {1, 1};
    EXPECT_EQ(out.ParseTemplate(TString(t), words), kErrBadArgument) << TString(t).ToUtf8();
    EXPECT_EQ(out, TString(t));
  }
}

TEST(ParseTemplateTest, NullWordsReadAsZero) {
  TString out;
  EXPECT_EQ(out.ParseTemplate(TString(u"%1{zero|one} %2$d"), nullptr), 0);
  EXPECT_EQ(out, TString(u"zero 0"));
}

}  // namespace
