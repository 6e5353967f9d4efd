// The reference list's columns: display texts with their markup, the column header made from
// a column list, and the saved column state against its byte fixture.
#include <cstring>
#include <memory>

#include "facade/scrolbar.h"
#include "refbox_fixture.h"

namespace ft {
namespace {

// 'MCH.' 256/256, three columns: (120, 0), (80, 20), (90, 0).
const uint8_t kThreeColumnState[36] = {
    0x2E, 0x48, 0x43, 0x4D, 0x00, 0x01, 0x00, 0x01,  // header
    0x03, 0x00, 0x00, 0x00,                          // n
    0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 120, 0
    0x50, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,  // 80, 20
    0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 90, 0
};

// Copies the full GetSize() bytes into a vector, so a comparison between two results fails on a
// different length as well as on a different byte.
std::vector<uint8_t> Bytes(const TMemory& m) {
  const auto* p = static_cast<const uint8_t*>(m.MemPtr());
  return std::vector<uint8_t>(p, p + m.GetSize());
}

TEST(ColumnStateTest, WritesAndReadsTheRecordByteForByte) {
  const RebColumnState cols[3] = {{120, 0}, {80, 20}, {90, 0}};
  TMemory m;
  ASSERT_EQ(RebWriteColumnState(&m, cols, 3), 0);
  EXPECT_EQ(Bytes(m), std::vector<uint8_t>(kThreeColumnState, kThreeColumnState + 36));

  // Room for eight entries against three in the record: the record is the limit here, so the count
  // it states and the count read agree.
  RebColumnState back[8];
  int32_t stored = 0, read = 0;
  ASSERT_EQ(RebReadColumnState(kThreeColumnState, 36, back, 8, &stored, &read), 0);
  EXPECT_EQ(stored, 3);
  EXPECT_EQ(read, 3);
  EXPECT_EQ(back[1].width, 80);
  EXPECT_EQ(back[1].relWidth, 20);
}

TEST(ColumnStateTest, ReadsOnlyWhatLiesInsideAndRefusesOtherHeaders) {
  uint8_t wrongTag[36];
  std::memcpy(wrongTag, kThreeColumnState, 36);
  // One changed byte among the four of the tag is enough for a refusal; size and version stay
  // valid, so the answer must come from the tag.
  wrongTag[1] = 'X';
  uint8_t newer[36];
  std::memcpy(newer, kThreeColumnState, 36);
  // The version is stored low byte first: 00 01 reads as 256, and with the high byte set to 2 it
  // becomes 0x0200.
  newer[5] = 0x02;  // version 512
  struct Case {
    const uint8_t* bytes;
    size_t size;
    int rc;
    int32_t read;
  } cases[] = {
      {kThreeColumnState, 36, 0, 3},
      {kThreeColumnState, 35, kErrStoreShort, 2},  // the third entry is cut
      {kThreeColumnState, 20, kErrStoreShort, 1},
      {kThreeColumnState, 10, kErrStoreShort, 0},  // no room for n
      {kThreeColumnState, 4, kErrPersistMalformed, 0},
      {wrongTag, 36, kErrPersistWrongTag, 0},
      {newer, 36, kErrPersistTooNew, 0},
  };
  // Header and n take 12 bytes and an entry takes 8. With 35 bytes, 23 are left after n, which is
  // two whole entries; with 20 bytes, 8 are left, which is one. Ten bytes hold the 8-byte header
  // but not n and count as short, while 4 bytes do not even hold the header and count as
  // malformed.
  for (const Case& c : cases) {
    RebColumnState back[8] = {};
    // Starting at -1 makes an expected 0 meaningful: the reader must set the count on its failure
    // paths too.
    int32_t stored = -1, read = -1;
    EXPECT_EQ(RebReadColumnState(c.bytes, c.size, back, 8, &stored, &read), c.rc) << c.size;
    EXPECT_EQ(read, c.read) << c.size;
  }
  // A small array is not an error. The record is whole, so the answer is 0 although one of its
  // three entries finds no room, and the stored count may be left out by passing null.
  RebColumnState two[2];
  int32_t read = 0;
  EXPECT_EQ(RebReadColumnState(kThreeColumnState, 36, two, 2, nullptr, &read), 0);
  EXPECT_EQ(read, 2);  // no more than the room given
}

// ---- Display texts -----------------------------------------------------------------------------

TEST_F(RefBoxTest, DisplayTextsWithoutHeader) {
  TheTree().formats[2] = u"[%s]";
  TheTree().formats[3] = u"";
  // Ref 1 has a column text as well. If it were used without a header, "never" would turn up in
  // the result.
  TheTree().columns[1] = u"$[:]never";
  struct Case {
    uint32_t features;
    uint32_t ref;  // 1000000 is at indent 2
    std::u16string text;
  } cases[] = {
      {0, 1, u"$[~2;~]Ref 1"},
      {0, 2, u"$[~2;~][Ref 2]"},
      {0, 3, u"$[~2;~]Ref 3"},
      {0x100000, 1, u"$[~20;~]Ref 1$[~2;~]"},
      {0x100000, 1000000, u"$[~60;~]Ref 1000000$[~2;~]"},
      {0x100000 | 0x10000000, 1000000, u"$[~62;~]Ref 1000000$[~2;~]"},
      {0x100000 | 0x20000000, 2, u"$[~22;~][Ref 2]$[~2;~]"},
  };
  // Opening 1 and then 1000 brings 1000000 into the list, and RbFR turns the ref into the line
  // index that RpGD takes. With an indent of 20 the outline markup is 20 * (level + 1): 20 for ref
  // 1 and 60 at indent 2. Either of the two high feature bits adds 2, giving 62 and 22.
  for (const Case& c : cases) {
    ModuleData* l = MakeList(c.features);
    Ask(l, "RbCt"_fc, 0);
    Ask(l, "RbDS"_fc, 1, 1);
    Ask(l, "RbDS"_fc, 1000, 1);
    Ask(l, "RbIS"_fc, 20);
    TString text;
    Ask(l, "RpGD"_fc, &text, int32_t(Ask(l, "RbFR"_fc, c.ref)));
    EXPECT_EQ(text.Str(), c.text) << c.features << " " << c.ref;
  }
  EXPECT_EQ(TheTree().columnAsks, 0);  // never asked without a header
}

TEST_F(RefBoxTest, DisplayTextsComeFromTheCacheUntilTheLinesChange) {
  ModuleData* l = MakeList(0);
  Ask(l, "RbCt"_fc, 0);
  TString text;
  Ask(l, "RpGD"_fc, &text, 0);
  Ask(l, "RpGD"_fc, &text, 1);
  // Both lines have been asked for once by now, so the counter must stand still while the same two
  // are asked for again.
  const int names = TheTree().names;
  Ask(l, "RpGD"_fc, &text, 0);
  Ask(l, "RpGD"_fc, &text, 1);
  EXPECT_EQ(TheTree().names, names);
  Ask(l, "RbIS"_fc, 20);  // a change of indent flushes
  Ask(l, "RpGD"_fc, &text, 0);
  EXPECT_EQ(TheTree().names, names + 1);
  EXPECT_EQ(text.Str(), u"$[~2;~]Ref 1");
}

// ---- Columns ------------------------------------------------------------------------------------------

TEST_F(RefBoxTest, DisplayTextsWithHeaderComeFromAllColumnsAtOnce) {
  TheTree().columns[1] = u"$[:]Ref$[:]12$[:]today";
  ModuleData* l = MakeList(0x100000);
  ASSERT_EQ(Ask(l, "RbSM"_fc, kThreeColumns, 0), 0);
  Ask(l, "RbCt"_fc, 0);
  Ask(l, "RbIS"_fc, 20);  // until the next fix-up
  EXPECT_EQ(Ask(l, "RpGC"_fc), 3);
  EXPECT_EQ(RefBoxDataOf(l)->outlineColumn, 0);
  TString text;
  // The plain columns show their full widths, 60 and 90, with an inset of 10. The outline column
  // shows 115, its 120 less 5, and uses the indent of 20 as the inset.
  Ask(l, "RpGD"_fc, &text, 0);
  // Name: outline column, '.' (no display bit 2), its indent as inset; Size: plain; Date:
  // '.' and '+' (display bit 4).
  EXPECT_EQ(text.Str(), u"$[~.115,20]Ref$[~:60,10]12$[~.+90,10]today");
  const int names = TheTree().names, formats = TheTree().formatAsks;
  EXPECT_EQ(names, 0);
  EXPECT_EQ(formats, 0);
  // Unanswered: the name, with the markup of no column.
  Ask(l, "RpGD"_fc, &text, 1);
  EXPECT_EQ(text.Str(), u"Ref 2");
  EXPECT_EQ(TheTree().names, 1);

  // Clearing display bit 1 of the outline column takes the outline away.
  Ask(l, "HSFl"_fc, 0, 0, 0);
  EXPECT_EQ(RefBoxDataOf(l)->outlineColumn, -1);
}

TEST_F(RefBoxTest, TheHeaderTakesTheTopOfTheViewAndGivesTheWidth) {
  ModuleData* l = MakeList(0);
  // The view without a header is kept as the yardstick for the header's place and for the height
  // it takes away.
  TRect before;
  Ask(l, "SPVw"_fc, &before);
  EXPECT_EQ(Ask(l, "BSWE"_fc), 0);
  ASSERT_EQ(Ask(l, "RbSM"_fc, kThreeColumns, 0), 0);
  ModuleData* header = RefBoxDataOf(l)->header;
  ASSERT_NE(header, nullptr);
  EXPECT_TRUE(itemShown(header));
  const TRect h = itemRect(header);
  EXPECT_EQ(h.top, before.top);
  EXPECT_EQ(h.Height(), 18);
  TRect view;
  Ask(l, "SPVw"_fc, &view);
  EXPECT_EQ(view.top, before.top + 18);
  TRect full;
  Ask(l, "SFSV"_fc, &full);
  EXPECT_EQ(full.bottom, h.bottom);  // an empty list reaches down to the header only
  EXPECT_EQ(Ask(l, "BSWE"_fc), 1);
  TPoint dim;
  Ask(l, "Bgtd"_fc, &dim);
  EXPECT_EQ(dim.x, 120 + 60 + 90);  // the columns' total width
  // Widening the last column from 90 to 130 must show in the next Bgtd, so the total has to follow
  // the header's present widths.
  Ask(header, "HdSW"_fc, 2, 130, 0);
  Ask(l, "Bgtd"_fc, &dim);
  EXPECT_EQ(dim.x, 120 + 60 + 130);

  // With a vertical bar the header stops short of it.
  Ask(l, "RbCt"_fc, 0);
  Ask(l, "RbDS"_fc, 1, 1);
  Ask(l, "Sdfu"_fc, 0);
  int32_t horz = 0, vert = 0;
  OnUI([&] { gScrollBarClass->send("ScGM"_fc, &horz, &vert); });
  // With a bar of no width the next check would hold for a header that ignores the bar, so the
  // thickness has to be positive first.
  ASSERT_GT(vert, 0);
  EXPECT_EQ(itemRect(header).right, before.right - vert);
  EXPECT_EQ(itemRect(header).top, before.top);
}

TEST_F(RefBoxTest, MeasuresEachColumnOnce) {
  TheTree().columns[1] = u"$[:]Ref$[:]12$[:]today";
  TheTree().changed[0] = {1, 2};
  ModuleData* l = MakeList(0x100000);
  ASSERT_EQ(Ask(l, "RbSM"_fc, kThreeColumns, 0), 0);
  Ask(l, "RbCt"_fc, 0);
  const int asks = TheTree().columnAsks;
  OnUI([&] {
    TGraf graf(100, 100);
    // Columns 0 and 2 are wanted and column 1 is not, which is why its width must still be 0
    // afterwards.
    const int32_t which[3] = {1, 0, 1};
    l->send("RbFD"_fc, &graf, 0, 3, which);
    l->send("RbFD"_fc, &graf, 0, 3, which);  // measured already: not asked again
  });
  EXPECT_EQ(TheTree().columnAsks, asks + 1);
  const RebItem r = Line(l, 0);
  // The bounds are the columns' margins, 5 for the outline column and 10 for a plain one. A larger
  // width shows that the text itself was counted.
  EXPECT_GT(r.width[0], 5);
  EXPECT_EQ(r.width[1], 0);
  EXPECT_GT(r.width[2], 10);
  EXPECT_GT(r.height[2], 0);

  // Without a header the whole name goes to column 0, measured each time.
  ModuleData* plain = MakeList(0x10000000);
  Ask(plain, "RbCt"_fc, 0);
  OnUI([&] {
    TGraf graf(100, 100);
    TPoint size;
    // The expected size is taken from the same graf the list measures with, so the check does not
    // depend on the font.
    graf.TextDimen(TString(u"Ref 1"), TRect(0, 0, MaxRect.Width(), MaxRect.Height()), 0, &size);
    plain->send("RbFD"_fc, &graf, 0, 1, nullptr);
    EXPECT_EQ(RefBoxDataOf(plain)->items->Data(0)->width[0], size.x + 2 + 4);  // flat: 4 more
    EXPECT_EQ(RefBoxDataOf(plain)->items->Data(0)->height[0], size.y);
  });
}

TEST_F(RefBoxTest, ColumnStateRoundTripsThroughTheRecord) {
  ModuleData* l = MakeList(0x100000);
  ASSERT_EQ(Ask(l, "RbSM"_fc, kThreeColumns, 0), 0);
  ModuleData* header = RefBoxDataOf(l)->header;
  ASSERT_NE(header, nullptr);
  // The column starts at 60, so 80 is stored as width 80 with a relative width of 20, the second
  // entry of the fixture.
  Ask(header, "HdSW"_fc, 1, 80, 1);  // the user widens Size by 20
  TMemory state;
  ASSERT_EQ(Ask(l, "RbGM"_fc, &state), 0);
  EXPECT_EQ(Bytes(state), std::vector<uint8_t>(kThreeColumnState, kThreeColumnState + 36));

  ModuleData* again = MakeList(0x100000);
  ASSERT_EQ(Ask(again, "RbSM"_fc, kThreeColumns, &state), 0);
  auto widths = [&](ModuleData* list) {
    std::vector<int32_t> w;
    OnUI([&] {
      ModuleData* h = RefBoxDataOf(list)->header;
      for (int32_t i = 0; i < 3; ++i) {
        int32_t left = 0, right = 0;
        h->send("HGCD"_fc, i, &left, &right);
        w.push_back(right - left);
      }
    });
    return w;
  };
  EXPECT_EQ(widths(again), (std::vector<int32_t>{120, 80, 90}));
  TMemory back;
  // Saving from the second list shows that the relative 20 was restored along with the width,
  // which the widths alone could not tell.
  ASSERT_EQ(Ask(again, "RbGM"_fc, &back), 0);
  EXPECT_EQ(Bytes(back), Bytes(state));
}

TEST_F(RefBoxTest, BadRecordsAndTooManyColumnsAreReported) {
  // The caller owns the memory returned; the loop below hands it to a unique_ptr, which outlives
  // the RbSM call.
  auto stateOf = [](const uint8_t* bytes, size_t n) {
    auto* m = new TMemory;
    m->SetSize(n);
    std::memcpy(m->MemPtr(), bytes, n);
    return m;
  };
  uint8_t wrongTag[36];
  std::memcpy(wrongTag, kThreeColumnState, 36);
  wrongTag[0] = 'X';
  struct Case {
    const uint8_t* bytes;
    size_t size;
    std::vector<int32_t> widths;
  } cases[] = {
      {wrongTag, 36, {120, 60, 90}},           // ignored
      {kThreeColumnState, 28, {120, 80, 90}},  // the first two entries applied
      {kThreeColumnState, 20, {120, 60, 90}},  // the first entry applied (it equals the default)
  };
  // Reports are expected from here on. They are still counted while quiet, and the checks use
  // differences because the count runs on from case to case.
  DebugSetQuiet(true);
  for (const Case& c : cases) {
    ModuleData* l = MakeList(0x100000);
    std::unique_ptr<TMemory> state(stateOf(c.bytes, c.size));
    const long before = DebugCount();
    ASSERT_EQ(Ask(l, "RbSM"_fc, kThreeColumns, state.get()), 0);
    // One report for a bad record, whether it is refused whole or applied in part, and RbSM still
    // answers 0 because the columns themselves are usable.
    EXPECT_EQ(DebugCount() - before, 1) << c.size;
    std::vector<int32_t> w;
    OnUI([&] {
      for (int32_t i = 0; i < 3; ++i) {
        int32_t left = 0, right = 0;
        RefBoxDataOf(l)->header->send("HGCD"_fc, i, &left, &right);
        w.push_back(right - left);
      }
    });
    EXPECT_EQ(w, c.widths) << c.size;
  }
  // Nine columns: reported, the first eight used.
  ModuleData* l = MakeList(0);
  const long before = DebugCount();
  ASSERT_EQ(Ask(l, "RbSM"_fc, kNineColumns, 0), 0);
  EXPECT_EQ(DebugCount() - before, 1);
  DebugSetQuiet(false);
  EXPECT_EQ(Ask(l, "RpGC"_fc), 8);
}

}  // namespace
}  // namespace ft
