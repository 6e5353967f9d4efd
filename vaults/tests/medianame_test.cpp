// Member names, numbered set names and the names written to media.
#include <gtest/gtest.h>

#include "vaults/arcrec.h"
#include "vaults/medianame.h"

namespace {

// An index of 0 or more wins and is shown counting from 1. With -1 the number follows in brackets,
// padded to three digits, or as dots when it is -1. The long name keeps 17 characters, which with
// the six of " [007]" makes 23.
TEST(MediaNames, PackMakesMemberAndNumberedSetNames) {
  struct Case {
    int index;
    const char16_t* set;
    int number;
    const char16_t* want;
  };
  const Case cases[] = {
      {0, u"Weekly", 5, u"1-Weekly"},  // the number is ignored
      {11, u"Weekly backup", 0, u"12-Weekly backup"},
      {-1, u"A very long set name", 7, u"A very long set n [007]"},
      {-1, u"A very long set name", -1, u"A very long set n [...]"},
      {-1, u"Short", 1234, u"Short [1234]"},
  };
  for (const Case& c : cases) {
    TString set(c.set);
    // The old text shows that ArcPack replaces what out holds and does not append to it.
    TString out(u"stale");
    EXPECT_EQ(ArcPack(&out, c.index, &set, c.number), 0);
    EXPECT_EQ(out.Str(), c.want) << c.index << " " << c.number;
  }
}

TEST(MediaNames, PackWithoutIndexOrNumberIsReported) {
  DebugSetQuiet(true);
  // Earlier reports may already be counted, so only the difference from here matters.
  long before = DebugCount();
  TString set(u"S"), out(u"stale");
  EXPECT_EQ(ArcPack(&out, -1, &set, 0), 0);
  EXPECT_EQ(DebugCount(), before + 1);
  EXPECT_EQ(out.Str(), u"");
  DebugSetQuiet(false);
}

// Only the member prefix is taken off the name itself; base loses the bracketed number too. The
// set is filled only when there is a prefix, so "Weekly [004]" gives number 4 and an empty set.
TEST(MediaNames, UnpackSplitsMemberAndNumberedNames) {
  struct Case {
    const char16_t* in;
    const char16_t* nameAfter;
    int index;
    const char16_t* set;
    int number;
    const char16_t* base;
  };
  const Case cases[] = {
      {u"3-Weekly", u"Weekly", 2, u"Weekly", 0, u"Weekly"},
      {u"Weekly [004]", u"Weekly [004]", -1, u"", 4, u"Weekly"},
      {u"Plain", u"Plain", -1, u"", 0, u"Plain"},
      {u"2-Weekly [003]", u"Weekly [003]", 1, u"Weekly [003]", 3, u"Weekly"},
      {u" [5]", u" [5]", -1, u"", 0, u" [5]"},  // no text before the number
  };
  for (const Case& c : cases) {
    TString name(c.in), set(u"stale"), base(u"stale");
    // No case expects 99, so an output left unwritten fails even where nothing was found.
    int index = 99, number = 99;
    EXPECT_EQ(ArcNameUnpack(&name, &index, &set, &number, &base), 0);
    TString in(c.in);
    SCOPED_TRACE(in.ToUtf8());
    EXPECT_EQ(name.Str(), c.nameAfter);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(set.Str(), c.set);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(base.Str(), c.base);
  }
  TString name(u"4-Daily");
  EXPECT_EQ(ArcNameUnpack(&name, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(name.Str(), u"Daily");
}

// For a disk the limit of 11 characters includes the prefix: "12-Weekly backup" has 16, so "12-W"
// and " backup" are joined. The other kinds keep long names and dots.
TEST(MediaNames, MediaNameOfEveryKind) {
  struct Case {
    uint32_t kind;
    int index;
    const char16_t* set;
    const char16_t* want;
  };
  const Case cases[] = {
      {kArcKindTape, 11, u"Weekly backup of the office", u"12-Weekly backup of the office"},
      {kArcKindCDR, 0, u"a.b", u"1-a.b"},
      {kArcKindFile, 99, u"Weekly backup", u"100-Weekly backup"},
      {kArcKindDisk, 11, u"Weekly backup", u"12-W backup"},  // first 4 and last 7
      {kArcKindDisk, 0, u"Weekly ab", u"1-Weekly ab"},       // 11 characters stay whole
      {kArcKindDisk, 0, u"Weekly abc", u"1-Wekly abc"},      // 12: the fifth is dropped
      {kArcKindDisk, 0, u"A", u"1-A"},
      {kArcKindDisk, 0, u"a.b", u"1-a_b"},                   // fit for a volume label
      {kArcKindDisk, 0, u"x:y/z.backup", u"1-x__backup"},
  };
  for (const Case& c : cases) {
    TString set(c.set), out(u"stale");
    EXPECT_EQ(ArcMediaName(&out, c.index, &set, c.kind), 0);
    EXPECT_EQ(out.Str(), c.want) << set.ToUtf8();
  }
}

}  // namespace
