// Column markup of list lines: measuring each column and writing the markup that places it.
#include <gtest/gtest.h>

#include "facade/columninfo.h"
#include "facade/items.h"

namespace {

// Returns the extents TextDimen reports for s in the draw style already set on g, so the style has
// to be set before the first call.
TPoint Measure(TGraf& g, const char16_t* s) {
  TPoint p{};
  g.TextDimen(TString(s), MaxRect, 0, &p);
  return p;
}

TEST(ColumnInfoTest, RecordIsSixteenBytesAndCopies) {
  TColumnInfo a;
  EXPECT_EQ(a.flags, 0);
  EXPECT_EQ(a.extra, 0);
  a.size = TPoint{7, 9};
  a.flags = TColumnInfo::kPlus;
  a.extra = 3;
  TColumnInfo b;
  b = a;
  EXPECT_EQ(b.size, (TPoint{7, 9}));
  EXPECT_EQ(b.flags, TColumnInfo::kPlus);
  EXPECT_EQ(b.extra, 3);
  EXPECT_EQ(ColumnSeparator().Str(), u"$[:]");
}

TEST(ColumnInfoTest, MeasuresEachColumnWithItsMargins) {
  TGraf g(1, 1);
  g.TextSetDrawstyle(0, 0);
  const TPoint w0 = Measure(g, u"Name"), w1 = Measure(g, u"Size"), w2 = Measure(g, u"When it was");
  // A column is the text after a separator, so "lead" belongs to none and the three separators
  // give columns 0 to 2.
  const TString text(u"lead$[:]Name$[:]Size$[:]When it was");
  struct Row {
    const char* what;
    // A marked or outline of -1 names no column. A plain column gets 10 added to its text width;
    // the outline column gets 5, or 7 when it is also the marked one.
    int32_t count, marked, outline;
    bool skip1;  // wanted[1] = 0
    // The smaller of count and the columns present. A column switched off by wanted still counts
    // as walked, though its record stays untouched.
    int expectWalked;
    int32_t w[3];  // expected widths, -1: untouched
  } const rows[] = {
      {"no outline column", 3, -1, -1, false, 3, {w0.x + 10, w1.x + 10, w2.x + 10}},
      {"outline column 0, not marked", 3, -1, 0, false, 3, {w0.x + 5, w1.x + 10, w2.x + 10}},
      {"outline column 0 marked", 3, 0, 0, false, 3, {w0.x + 7, w1.x + 10, w2.x + 10}},
      {"marked but not the outline", 3, 1, 0, false, 3, {w0.x + 5, w1.x + 10, w2.x + 10}},
      {"count below the columns", 2, -1, -1, false, 2, {w0.x + 10, w1.x + 10, -1}},
      {"count above the columns", 5, -1, -1, false, 3, {w0.x + 10, w1.x + 10, w2.x + 10}},
      {"column 1 not wanted", 3, -1, -1, true, 3, {w0.x + 10, -1, w2.x + 10}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TColumnInfo info[5];
    // No measured size can be -1, so a record that still holds it was not written.
    for (TColumnInfo& c : info) c.size = TPoint{-1, -1};
    const int32_t wanted[5] = {1, r.skip1 ? 0 : 1, 1, 1, 1};
    EXPECT_EQ(GetColumnInfo(text, info, r.count, &g, r.skip1 ? wanted : nullptr, r.marked, r.outline),
              r.expectWalked);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(info[i].size.x, r.w[i]) << "column " << i;
      if (r.w[i] >= 0) EXPECT_EQ(info[i].size.y, w0.y) << "column " << i;
    }
    EXPECT_EQ(info[3].size.x, -1);
  }
  TColumnInfo none[2];
  EXPECT_EQ(GetColumnInfo(TString(u"no columns here"), none, 2, &g, nullptr, -1, -1), 0);
}

TEST(ColumnInfoTest, WritesTheMarkupOfEachSeparator) {
  struct Col {
    // Flag 1 turns the colon into a dot, 2 puts a plus before the position and 4 a caret. extra is
    // added to the inset, the number after the comma.
    int32_t width, flags, extra;
  };
  struct Row {
    const char* what;
    const char16_t* text;
    std::vector<Col> cols;
    // Column 0 stands at its width less 5, later ones at their full width. The position is scaled
    // in thousandths, cut to a whole number and then moved by origin: (105 - 5) * 1500 / 1000 + 40
    // = 190, and 5 * 333 / 1000 = 1, less 7, gives -6. Insets are not scaled, but they are cut to
    // the unscaled position: width 8 gives 3,3.
    int32_t marked, outline, scale, origin;
    const char16_t* expect;
  } const rows[] = {
      {"screen, no flags", u"x$[:]a$[:]b", {{100, 0, 0}, {120, 0, 0}}, -1, -1, 1000, 0,
       u"x$[~:95,5]a$[~:120,10]b"},
      {"outline column 0 marked", u"$[:]a$[:]b", {{100, 0, 0}, {120, 0, 0}}, 0, 0, 1000, 0,
       u"$[~:95,2]a$[~:120,10]"
       u"b"},
      {"flags and extra", u"$[:]a$[:]b$[:]c", {{50, 1, 0}, {60, 2, 4}, {70, 4 | 1, 0}}, -1, -1, 1000, 0,
       u"$[~.45,5]a$[~:+60,14]b$[~.^70,10]c"},
      {"plus wins over caret", u"$[:]a", {{50, 2 | 4, 0}}, -1, -1, 1000, 0, u"$[~:+45,5]a"},
      {"inset limited to the width", u"$[:]a$[:]b", {{8, 0, 0}, {6, 0, 30}}, -1, -1, 1000, 0,
       u"$[~:3,3]a$[~:6,6]b"},
      {"scaled with an origin", u"$[:]a$[:]b", {{105, 0, 0}, {120, 0, 0}}, -1, -1, 1500, 40, u"$[~:190,5]a$[~:220,10]b"},
      {"negative origin, truncation", u"$[:]a", {{10, 0, 0}}, -1, -1, 333, -7, u"$[~:-6,5]a"},
      {"count below the separators", u"$[:]a$[:]b", {{100, 0, 0}}, -1, -1, 1000, 0, u"$[~:95,5]a$[:]b"},
      {"count above the separators", u"$[:]a", {{100, 0, 0}, {1, 0, 0}}, -1, -1, 1000, 0, u"$[~:95,5]a"},
      {"no separator", u"plain", {{100, 0, 0}}, -1, -1, 1000, 0, u"plain"},
      {"large positions keep no grouping", u"$[:]a", {{20005, 0, 0}}, -1, -1, 1000, 0, u"$[~:20000,5]a"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<TColumnInfo> info(r.cols.size());
    for (size_t i = 0; i < r.cols.size(); ++i) {
      info[i].size = TPoint{r.cols[i].width, 12};
      info[i].flags = r.cols[i].flags;
      info[i].extra = r.cols[i].extra;
    }
    TString text(r.text);
    SetColumnInfo(&text, info.data(), int32_t(info.size()), r.marked, r.outline, r.scale, r.origin);
    EXPECT_EQ(text.ToUtf8(), TString(r.expect).ToUtf8());
  }
}

}  // namespace
