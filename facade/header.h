// Column headers: a row of column buttons over a multi-column list. Each column is a header
// button with a sizer area at its right edge; the header keeps widths within limits, shifts the
// columns right of a resized one and tells its client every change.
// User-interface thread only; nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/itemcont.h"

// Column flags (TColumnDim::flags).
constexpr uint32_t hcfAbsolute = 0x1;  // a drag sets the width; double click restores the default
constexpr uint32_t hcfMovable = 0x2;   // can be dragged to another place
constexpr uint32_t hcfNoClick = 0x4;   // the button ignores clicks
constexpr uint32_t hcfFixed = 0x8;     // no sizer area

constexpr int32_t kHeadMinWidth = 10;  // the smallest width, minimum and maximum set
constexpr int32_t kHeadSizerArea = 5;  // the sizer area's reach either side of a right edge
constexpr int32_t kHeadSizeCursor = 4;
constexpr int32_t kHeadMoveCursor = 18400;

// The Header slice. Guarded by the user-interface thread (no lock).
struct HeaderData {
  TColumnDim* info = nullptr;  // owned, one per column in row order; null before the first set
  int32_t infoCount = 0;
  ModuleData* client = nullptr;
};

// The ButHead slice. Guarded by the user-interface thread (no lock).
struct ButHeadData {
  ModuleData* header = nullptr;
  uint32_t id = 0;
  int32_t defaultWidth = 0;
  int32_t minWidth = 0;
  int32_t maxWidth = 0;
  uint32_t colFlags = 0;
  intptr_t object = 0;
  int32_t dragMode = 0;  // 0 none, 1 sizing, 2 moving
  int32_t grabOffset = 0;
  int32_t dragPos = 0;
  int32_t markPending = 0;
  int32_t relWidth = 0;  // the user's adjustment (columns without hcfAbsolute)
};

// The classes ('@hdr', '@bhd'), once built; null before.
extern ClassData* gHeaderClass;
extern ClassData* gButHeadClass;
HeaderData* HeaderDataOf(ModuleData* header);
ButHeadData* ButHeadDataOf(ModuleData* button);

// ---- Header selectors (col: column number = key - 1; position: place in the row) ---------
// 'Setu'(owner, client)
// 'HdSC'(count, const TColumnDim*, TRect* or 0)  sets every column; widths at least 10
// 'HdSW'(col, width, relative)   sets a width within limits (the user's adjustment kept)
// 'HScr'(dx, scroll)             shifts every column left by dx
// 'HGCD'(col, int32_t* left, int32_t* right) edges relative to column 0's left; 0, 0 when none
// 'HMCl'(position, new position) moves a column; 'HClM' to the client
// 'HSFl'(position or -1, flags, object)   'HGFl'(position, uint32_t* flags, intptr_t* object)
// 'HSMM'(position, min, max, default)     'HGMM'(position, int32_t* min, int32_t* max, int32_t* def)
// 'HStS'(col, TString*)  'HStG'(col, TString* out)  caption
// 'HBsR'(TRect* out, col, TString* or 0) -> 1   the button's best rectangle (for a text)
// Notices to the client: 'HdHt'(position, id) 'HCPs'(old right, new right, button)
// 'HDmC'(total width) 'HClM'() 'BShD'(x, show, button, mode) 'BFlC'(button or 0)
//
// ---- ButHead selectors ----------------------------------------------------------------------
// 'Setu'(owner, header, id, default, min, max, flags, object)
// 'BSMM'(min, max, default)  'BGMM'(int32_t* min, int32_t* max, int32_t* def)  'BGRW' -> relWidth
// 'BISA'(TPoint*) -> 1 in the sizer area (within 5 pixels left of the right edge, sizable)
// 'IBRt'(TRect* out, TRect* max or 0, TRect* min or 0) -> 1   the caption plus 6 each side
// 'bhSF'(flags, object)  sets the column flags and object (bfNoClick follows hcfNoClick);
//        a change is told to the header as 'BFlC'(button)
