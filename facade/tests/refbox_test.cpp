// The reference list's model: line records, the two-entry cache, filling, the outline,
// the change notices and the cursor, over a data source of 100,000 references.
#include <numeric>

#include "refbox_fixture.h"

namespace ft {
namespace {

// ---- Records without a list ------------------------------------------------------------------------

TEST(RebItemListTest, GrowsMovesAndReportsIndexesOutside) {
  RebItemList l;
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.Data(0), nullptr);  // empty: null, no report
  ASSERT_EQ(l.SetCount(5), 0);
  for (int32_t i = 0; i < 5; ++i) l[i]->ref = uint32_t(i + 1);
  // Copying from the front would overwrite the 3 before it is read and give 1 2 1 2 1, so an
  // overlapping move has to begin at the end.
  l.Move(0, 2, 3);  // overlapping: 1 2 3 4 5 -> 1 2 1 2 3
  std::vector<uint32_t> got;
  for (int32_t i = 0; i < 5; ++i) got.push_back(l[i]->ref);
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 1, 2, 3}));
  l.Move(1, 0, 0);  // nothing
  EXPECT_EQ(l.AddCount(-2), 0);
  EXPECT_EQ(l.Count(), 3);
  // The fourth record held ref 2 before the list shrank. Growing again must not bring that value
  // back.
  ASSERT_EQ(l.AddCount(1), 0);
  EXPECT_EQ(l[3]->ref, 0u);  // a new record is zeroed

  // The bad calls below report on purpose, so the reports are kept quiet. They are still counted:
  // two reads outside, one move and one negative size make four.
  DebugSetQuiet(true);
  const long before = DebugCount();
  EXPECT_EQ(l.Data(4), nullptr);
  EXPECT_EQ(l.Data(-1), nullptr);
  // Two records moved to index 3 would need the indexes 3 and 4, but the list has four records.
  // The move is refused as a whole, not cut short.
  l.Move(2, 3, 2);  // past the end: nothing moves
  EXPECT_EQ(l.SetCount(-1), kErrBadArgument);
  EXPECT_EQ(DebugCount() - before, 4);
  DebugSetQuiet(false);
  EXPECT_EQ(l[2]->ref, 1u);
  EXPECT_EQ(l.Count(), 4);
}

TEST(TCacheTest, AlternatesSlotsFromTheSecond) {
  TCache<TString> c;
  TString out;
  c.Cache(4, TString(u"four"));
  EXPECT_EQ(c.key2, 4);
  c.Cache(7, TString(u"seven"));
  EXPECT_EQ(c.key1, 7);
  // The third entry goes to the second slot again: 4 was put there, 7 went to the first, and 9 now
  // takes the place of 4.
  c.Cache(9, TString(u"nine"));  // replaces 4, the older
  ASSERT_EQ(c.Get(7, &out), 1);
  EXPECT_EQ(out.Str(), u"seven");
  EXPECT_EQ(c.Get(4, &out), 0);
  c.Flush();
  EXPECT_EQ(c.Get(9, &out), 0);

  // The same template with a region as its value. The region that comes back must have the same
  // bounds as the one put in.
  TCache<TRgn> r;
  TRgn a, got;
  a.DefineRect(TRect(1, 2, 3, 4));
  r.Cache(3, a);
  ASSERT_EQ(r.Get(3, &got), 1);
  TRect box;
  got.GetBox(&box);
  EXPECT_EQ(box, TRect(1, 2, 3, 4));
}

// ---- Filling, finding, enumerations ---------------------------------------------------------------

TEST_F(RefBoxTest, FillsOneLevelAndOpensThreeLevelsOfAHundredThousand) {
  ModuleData* l = MakeList(0);
  // The 0 is the root, which has no line of its own. One enumeration fills the ten top lines,
  // hence the single end.
  Ask(l, "RbCt"_fc, 0);
  EXPECT_EQ(Count(l), 10);
  EXPECT_EQ(TheTree().ends, 1);
  EXPECT_EQ(Line(l, 0).level, 1);  // rootLevel 0
  EXPECT_EQ(Line(l, 0).flags, RebHasKids);

  // Mode 3 from the root opens every level: 10 top lines, 990 children and 99,000 leaves.
  Ask(l, "RbDM"_fc, 0, 0, 0, 3);
  ASSERT_EQ(Count(l), 100000);
  const std::vector<uint32_t> refs = Refs(l);
  // Preorder: top 1, its first child, that child's 100 leaves, its second child ...
  EXPECT_EQ(refs[0], 1u);
  EXPECT_EQ(refs[1], 1000u);
  EXPECT_EQ(refs[2], 1000000u);
  EXPECT_EQ(refs[102], 1001u);
  EXPECT_EQ(refs[99999], 1000000u + 1000 * 998 + 99);
  EXPECT_EQ(Line(l, 2).level, 3);
  EXPECT_EQ(Ask(l, "RbGI"_fc, 2), 2);
  EXPECT_EQ(Ask(l, "RbGC"_fc, 0, 0, 0, 0), 10);       // the top level
  EXPECT_EQ(Ask(l, "RbGC"_fc, 0, 1, 0, 0), 100000);   // deep
  // The last two arguments limit the count to lines with the given flag. The 10 top lines and the
  // 990 below them are open, and the leaves are not.
  EXPECT_EQ(Ask(l, "RbGC"_fc, 0, 1, 8, 8), 1000);     // the open lines
  // Counts below ref 3 without counting it: 99 children and 99 * 100 leaves.
  EXPECT_EQ(Ask(l, "RbGC"_fc, 3, 1, 0, 0), 99 + 9900);
  EXPECT_EQ(Ask(l, "RbDC"_fc, 0, 0, 0), 1);
  EXPECT_EQ(Ask(l, "RbFR"_fc, 1000000u + 1000 * 998 + 99), 99999);

  RNList open;
  // This form is not deep, so it lists the 99 open children of ref 1 and none of their leaves.
  EXPECT_EQ(Ask(l, "RbGL"_fc, &open, 1, 0, 8, 8), 99);
  EXPECT_EQ(open.Enum(0), 1000);

  // Everything closes again below the root.
  Ask(l, "RbDM"_fc, 0, 0, 0, 12);
  EXPECT_EQ(Count(l), 10);
  EXPECT_EQ(Ask(l, "RbGC"_fc, 0, 1, 8, 8), 0);
}

TEST_F(RefBoxTest, AnEnumerationStoppedAtChildThreeOfTenKeepsThree) {
  TheTree().changed[0] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  TheTree().stopAt[0] = 3;
  ModuleData* l = MakeList(0);
  Ask(l, "RbCt"_fc, 0);
  EXPECT_EQ(Refs(l), (std::vector<uint32_t>{1, 2, 3}));
  // A stopped enumeration still has to be ended, because the source may hold something for it.
  EXPECT_EQ(TheTree().ends, 1);

  TheTree().changed[2] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
  TheTree().stopAt[2] = 3;
  // Stopping part of the way is not a failure. Opening answers 0 and the three children that
  // arrived stay.
  EXPECT_EQ(Ask(l, "RbDS"_fc, 2, 1), 0);
  EXPECT_EQ(Refs(l), (std::vector<uint32_t>{1, 2, 21, 22, 23, 3}));
  EXPECT_EQ(TheTree().ends, 2);
}

TEST_F(RefBoxTest, FindsAReferenceShownTwice) {
  ModuleData* l = MakeList(0);
  struct Case {
    std::vector<int32_t> refs;
    uint32_t ref;
    intptr_t line;
  } cases[] = {
      {{5, 7, 5, 9, 5}, 5, 0},   // line 0 first
      {{7, 5, 9, 5, 3}, 5, 3},   // else the last one
      {{7, 5, 9, 5, 3}, 8, -1},  // not shown
      {{7, 5, 9, 5, 3}, 0, -1},  // 0 is never shown
  };
  // 'RbLS' replaces the whole list, so the cases do not affect each other. The checks after the
  // loop work on the last one, {7, 5, 9, 5, 3}.
  for (const Case& c : cases) {
    RNList refs;
    for (int32_t r : c.refs) refs.Add(r);
    Ask(l, "RbLS"_fc, &refs);
    EXPECT_EQ(Ask(l, "RbFR"_fc, c.ref), c.line) << c.ref;
  }
  EXPECT_EQ(Ask(l, "RbGR"_fc, 4), 3);
  EXPECT_EQ(Ask(l, "RbGR"_fc, 5), 0);
  RebItem out{};
  // Filled with a value that cannot be right, so the 0 checked below shows that an index outside
  // clears the record.
  out.ref = 99;
  EXPECT_EQ(Ask(l, "RbEC"_fc, 7, &out), 0);
  EXPECT_EQ(out.ref, 0u);
  EXPECT_EQ(Ask(l, "RbGF"_fc, 8), 0);
}

// ---- The outline -----------------------------------------------------------------------------------------

TEST_F(RefBoxTest, OpensAndClosesOneLine) {
  TheTree().changed[0] = {1, 2, 3};
  TheTree().changed[1] = {11, 12};
  TheTree().changed[2] = {};
  TheTree().changed[3] = {31};
  ModuleData* l = MakeList(0);
  Ask(l, "RbCt"_fc, 0);
  // The steps run one after another on the same list, so each starts from the lines the one before
  // it left.
  struct Step {
    uint32_t ref;
    int32_t open;
    intptr_t answer;
    std::vector<uint32_t> lines;
  } steps[] = {
      {1, 1, 0, {1, 11, 12, 2, 3}},   // opens
      {1, 1, 0, {1, 11, 12, 2, 3}},   // already open: nothing
      {1, 0, 0, {1, 2, 3}},           // closes
      {1, 0, 0, {1, 2, 3}},           // already closed: nothing
      {2, 1, -1, {1, 2, 3}},          // no children
      {77, 1, -1, {1, 2, 3}},         // not shown
      {3, -1, 0, {1, 2, 3, 31}},      // a negative open opens
  };
  for (const Step& s : steps) {
    const int begins = TheTree().begins;
    EXPECT_EQ(Ask(l, "RbDS"_fc, s.ref, s.open), s.answer) << s.ref << " " << s.open;
    EXPECT_EQ(Refs(l), s.lines) << s.ref << " " << s.open;
    // A step that is refused, or that ends with three lines, must not have asked the source for
    // children.
    if (s.answer != 0 || s.lines.size() == 3) EXPECT_EQ(TheTree().begins, begins);
  }
  EXPECT_EQ(Ask(l, "RbGF"_fc, 3), RebHasKids | RebExpanded);
}

TEST_F(RefBoxTest, OpensAndClosesSubtrees) {
  Tree& t = TheTree();
  t.changed[0] = {1, 2};
  t.changed[1] = {11, 12};
  t.changed[11] = {111, 112};
  t.changed[12] = {121};
  t.changed[121] = {1211};
  t.changed[1211] = {};
  t.changed[2] = {21};
  t.arriveOpen = {12};  // arrives open: not opened again, its children not fetched
  ModuleData* l = MakeList(0);
  Ask(l, "RbCt"_fc, 0);

  Ask(l, "RbDM"_fc, 1, 0, 0, 3);
  EXPECT_EQ(Refs(l), (std::vector<uint32_t>{1, 11, 111, 112, 12, 2}));
  EXPECT_EQ(std::count(t.begun.begin(), t.begun.end(), 12u), 0);
  // Below 1 everything counts as open, including 12, which has the flag although its children were
  // never fetched. From the root the answer is 0.
  EXPECT_EQ(Ask(l, "RbDC"_fc, 1, 0, 0), 1);
  EXPECT_EQ(Ask(l, "RbDC"_fc, 0, 0, 0), 0);  // 2 is closed

  // Everything below 1 closes; 1 stays open.
  Ask(l, "RbDM"_fc, 1, 0, 0, 12);
  EXPECT_EQ(Refs(l), (std::vector<uint32_t>{1, 11, 12, 2}));
  EXPECT_EQ(Ask(l, "RbGF"_fc, 1), RebHasKids | RebExpanded);
  // Closing also takes the flag from 12, although it had no children on show.
  EXPECT_EQ(Ask(l, "RbGF"_fc, 12), RebHasKids);

  // Mode 2 without 1 leaves the start alone; 12 now arrives closed and is opened.
  Ask(l, "RbDS"_fc, 1, 0);
  Ask(l, "RbDM"_fc, 1, 0, 0, 2);
  EXPECT_EQ(Refs(l), (std::vector<uint32_t>{1, 2}));
  // Has to come before 1 is opened again, because the flag is set when the source builds the
  // record.
  t.arriveOpen.clear();
  Ask(l, "RbDS"_fc, 1, 1);
  Ask(l, "RbDM"_fc, 1, 0, 0, 2);
  // The opening goes on below children that have just arrived: 12 opens, then 121, and it ends at
  // 1211, which has no children.
  EXPECT_EQ(Refs(l), (std::vector<uint32_t>{1, 11, 111, 112, 12, 121, 1211, 2}));
  EXPECT_EQ(Ask(l, "RbDM"_fc, 99, 0, 0, 3), -1);
}

// ---- Change notices ---------------------------------------------------------------------------------

TEST_F(RefBoxTest, AddsOnlyUnderAnOpenParentAndOnlyOnceWithUniqueRefs) {
  TheTree().changed[0] = {1, 2};
  TheTree().changed[1] = {11, 12};
  TheTree().changed[2] = {21};
  ModuleData* l = MakeList(0x8000000, true);
  Ask(l, "RbCt"_fc, 0);
  Ask(l, "RbDS"_fc, 1, 1);
  // Opening ref 1 above sends notices of its own, so they are cleared to leave just those of the
  // adds.
  Notes().clear();
  RebItem rec{};
  // Fills a record for ref 13 under parent 2. The list works out the level from the parent, so a
  // record is built again for each parent it is meant for.
  OnUI([&] { l->send("RpIF"_fc, &rec, 13, 2, 0); });

  EXPECT_EQ(Ask(l, "RbAd"_fc, 2, &rec, 0), 0);  // 2 is closed
  EXPECT_EQ(Refs(l), (std::vector<uint32_t>{1, 11, 12, 2}));
  EXPECT_TRUE(Notes().empty());

  OnUI([&] { l->send("RpIF"_fc, &rec, 12, 1, 0); });
  EXPECT_EQ(Ask(l, "RbAd"_fc, 1, &rec, 0), 0);  // 12 is shown already
  EXPECT_EQ(Refs(l), (std::vector<uint32_t>{1, 11, 12, 2}));

  OnUI([&] { l->send("RpIF"_fc, &rec, 13, 1, 0); });
  EXPECT_EQ(rec.level, 2);
  EXPECT_EQ(Ask(l, "RbAd"_fc, 1, &rec, 1), 0);  // between 11 and 12
  EXPECT_EQ(Refs(l), (std::vector<uint32_t>{1, 11, 13, 12, 2}));
  // One notice for three attempts: the two refused adds answer 0 as well, so only the lines and
  // the notices show that they did nothing.
  EXPECT_EQ(Notes(), (std::vector<BoxNote>{{"Bins"_fc, 2, 0, 0}}));

  OnUI([&] { l->send("RpIF"_fc, &rec, 3, 0, 0); });
  EXPECT_EQ(Ask(l, "RbAd"_fc, 0, &rec, -1), 0);  // at the end of the top level
  EXPECT_EQ(Refs(l).back(), 3u);
}

TEST_F(RefBoxTest, MovesAChildAmongItsSiblings) {
  TheTree().changed[0] = {1, 9};
  TheTree().changed[1] = {11, 12, 13};
  TheTree().changed[12] = {121, 122};
  ModuleData* l = MakeList(0, true);
  Ask(l, "RbCt"_fc, 0);
  Ask(l, "RbDS"_fc, 1, 1);
  Ask(l, "RbDS"_fc, 12, 1);
  ASSERT_EQ(Refs(l), (std::vector<uint32_t>{1, 11, 12, 121, 122, 13, 9}));
  struct Case {
    uint32_t ref;
    int32_t position;
    std::vector<uint32_t> lines;
    std::vector<BoxNote> notes;
  } cases[] = {
      // -1: stays, only the change notice.
      {12, -1, {1, 11, 12, 121, 122, 13, 9}, {{"Bmod"_fc, 2, 0, 0}}},
      // The second of three to position 2: after the third, with its children.
      {12, 2, {1, 11, 13, 12, 121, 122, 9}, {{"Bnxf"_fc, 2, 3, 3}, {"Bmod"_fc, 3, 0, 0}}},
      // Back to the front.
      {12, 0, {1, 12, 121, 122, 11, 13, 9}, {{"Bnxf"_fc, 3, 1, 3}, {"Bmod"_fc, 1, 0, 0}}},
      // Its own place: no move.
      {12, 0, {1, 12, 121, 122, 11, 13, 9}, {{"Bmod"_fc, 1, 0, 0}}},
  };
  for (const Case& c : cases) {
    Notes().clear();
    Ask(l, "RbMd"_fc, 1, c.ref, c.position);
    EXPECT_EQ(Refs(l), c.lines) << c.position;
    EXPECT_EQ(Notes(), c.notes) << c.position;
  }
  EXPECT_EQ(Ask(l, "RbMd"_fc, 1, 77, 0), -1);

  // To another parent: the levels follow.
  Ask(l, "RbMv"_fc, 0, 12, 1);
  EXPECT_EQ(Refs(l), (std::vector<uint32_t>{1, 11, 13, 12, 121, 122, 9}));
  // Ref 12 goes from level 2 to 1 and its child 121 from 3 to 2, so the whole moved block is
  // shifted by the same amount.
  EXPECT_EQ(Line(l, 3).level, 1);
  EXPECT_EQ(Line(l, 4).level, 2);
  // Under a closed parent: it goes.
  Ask(l, "RbMv"_fc, 9, 12, 0);
  // The children 121 and 122 go with it, since nothing under a closed parent is shown.
  EXPECT_EQ(Refs(l), (std::vector<uint32_t>{1, 11, 13, 9}));
}

TEST_F(RefBoxTest, TheCursorOfADeletedLineGoesToSiblingParentOrTop) {
  TheTree().changed[0] = {1, 2};
  TheTree().changed[1] = {11, 12, 13};
  TheTree().changed[2] = {21};
  ModuleData* l = MakeList(0);
  Ask(l, "RbCt"_fc, 0);
  Ask(l, "RbDS"_fc, 1, 1);
  Ask(l, "RbDS"_fc, 2, 1);
  ASSERT_EQ(Refs(l), (std::vector<uint32_t>{1, 11, 12, 13, 2, 21}));
  // Compares refs instead of line numbers, because a deletion shifts the lines below it. After 12
  // goes, 13 is on the line where 12 was.
  auto cursorRef = [&] {
    intptr_t c = 0;
    OnUI([&] { c = BoxDataOf(l)->cursor; });
    return uint32_t(Ask(l, "RbGR"_fc, c));
  };
  auto setCursor = [&](uint32_t ref) {
    OnUI([&] { BoxDataOf(l)->cursor = int32_t(l->send("RbFR"_fc, ref)); });
  };
  setCursor(12);
  Ask(l, "RbDt"_fc, 12);
  EXPECT_EQ(cursorRef(), 13u);  // the next sibling
  Ask(l, "RbDt"_fc, 13);
  EXPECT_EQ(cursorRef(), 1u);   // no sibling after 13: the parent
  setCursor(21);
  Ask(l, "RbDt"_fc, 21);
  EXPECT_EQ(cursorRef(), 2u);   // the parent
  setCursor(1);
  Ask(l, "RbDt"_fc, 1);
  EXPECT_EQ(cursorRef(), 2u);   // the next top-level line
  setCursor(2);
  // Emptying the list from the root also has to work while the cursor is on its last remaining top
  // line.
  Ask(l, "RbDN"_fc, 0, 1);
  EXPECT_EQ(Count(l), 0);
}

TEST_F(RefBoxTest, AddsAndDeletesRuns) {
  TheTree().changed[0] = {1, 2};
  TheTree().changed[1] = {11};
  ModuleData* l = MakeList(0, true);
  Ask(l, "RbCt"_fc, 0);
  Ask(l, "RbDS"_fc, 1, 1);
  Notes().clear();
  RebItemList recs;
  ASSERT_EQ(recs.SetCount(2), 0);
  recs[0]->ref = 12;
  recs[0]->level = 1;  // relative to the parent's level
  recs[1]->ref = 13;
  recs[1]->level = 1;
  // Position -1 puts the run behind the last child, 11, and keeps the order of the records.
  EXPECT_EQ(Ask(l, "RbNA"_fc, 1, &recs, -1), 0);
  EXPECT_EQ(Refs(l), (std::vector<uint32_t>{1, 11, 12, 13, 2}));
  // The record's level 1 is added to the parent's level 1.
  EXPECT_EQ(Line(l, 3).level, 2);
  EXPECT_EQ(Ask(l, "RbNA"_fc, 2, &recs, 0), 0);  // 2 is closed: nothing
  EXPECT_EQ(Count(l), 5);
  // Deletes two lines starting at ref 11, so 11 and 12 go and 13 stays.
  EXPECT_EQ(Ask(l, "RbND"_fc, 11, 2), 0);
  EXPECT_EQ(Refs(l), (std::vector<uint32_t>{1, 13, 2}));
  // The add under the closed parent leaves no notice. Each run is reported once as a whole, with
  // its first line and its number of lines.
  EXPECT_EQ(Notes(), (std::vector<BoxNote>{{"Bnin"_fc, 2, 2, -1}, {"Bnde"_fc, 1, 2, -1}}));
  EXPECT_EQ(Ask(l, "RbND"_fc, 77, 1), -1);
  RNList refs;
  // From the root, deep and without a flag to match, the list of refs covers each shown line.
  EXPECT_EQ(Ask(l, "RbGL"_fc, &refs, 0, 1, 0, 0), 3);
  EXPECT_EQ(refs.Enum(1), 13);
}

TEST_F(RefBoxTest, IndentFollowsTheLineHeight) {
  ModuleData* l = MakeList(0x100000);
  EXPECT_EQ(Ask(l, "RbSz"_fc), 21);  // a new list's line height 16
  EXPECT_EQ(RefBoxDataOf(l)->outlineColumn, 0);
  TPoint dim{200, 6};
  Ask(l, "Bstd"_fc, &dim, 0);
  EXPECT_EQ(Ask(l, "RbSz"_fc), 12);
  Ask(l, "RbIS"_fc, 30);
  EXPECT_EQ(Ask(l, "RbSz"_fc), 30);
  dim.y = 16;
  Ask(l, "Bstd"_fc, &dim, 0);
  // The size of 30 that was set by hand does not outlast a change of the line height: the indent
  // is worked out again and is back at 21.
  EXPECT_EQ(Ask(l, "RbSz"_fc), 21);
}

}  // namespace
}  // namespace ft
