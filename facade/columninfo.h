// Column markup: a list line holds all its columns in one text, separated by "$[:]".
// GetColumnInfo measures each column; SetColumnInfo turns each separator into the text
// markup that places its column, so that the line draws with one text call.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "footing/footing_ui.h"

// One column's measure (16 bytes).
class TColumnInfo {
 public:
  static constexpr int32_t kDot = 1;    // '.' instead of ':'
  static constexpr int32_t kPlus = 2;   // add '+'
  static constexpr int32_t kCaret = 4;  // add '^' (only without kPlus)
  TPoint size;         // width with margins, height
  int32_t flags = 0;
  int32_t extra = 0;   // inset added to the computed one
  TColumnInfo() = default;
  TColumnInfo(const TColumnInfo&) = default;
  TColumnInfo& operator=(const TColumnInfo& o) {
    size = o.size;
    flags = o.flags;
    extra = o.extra;
    return *this;
  }
};
static_assert(sizeof(TColumnInfo) == 16);

// The separator between columns ("$[:]").
const TString& ColumnSeparator();

// Measures up to count columns of text into info[0..] with graf's current style; wanted
// (null: all) holds a flag per column, 0 leaving that record untouched. markedColumn is the
// outline column when the line shows its outline mark, else -1; outlineColumn the list's
// outline column or -1. Answers the columns walked (0: no separator).
int GetColumnInfo(const TString& text, TColumnInfo* info, int32_t count, TGraf* graf, const int32_t* wanted,
                  int32_t markedColumn, int32_t outlineColumn);
// Replaces in place the first count separators of text by the markup of info[0..count - 1];
// scale in thousandths (1000 on screen), origin added to each position.
void SetColumnInfo(TString* text, const TColumnInfo* info, int32_t count, int32_t markedColumn,
                   int32_t outlineColumn, int32_t scale, int32_t origin);
