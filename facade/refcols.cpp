// The reference list's columns: display texts with their column and indent markup, line
// measuring, the column header and its notices, and the saved column state 'MCH.'.
#include <algorithm>
#include <cstring>

#include "facade/box.h"
#include "facade/columninfo.h"
#include "facade/header.h"
#include "facade/refbox.h"
#include "facade/scrolbar.h"
#include "facade/slide.h"

// The handlers here turn a line's reference into text with column or indent markup, measure that
// text, and keep a header item in step with the list. Names come from the data source through
// rebGetName; the column layout is built from the header on demand and kept, as are the last
// display texts, under the line's index. Handlers that change columns therefore drop both before
// the next text is asked for. The view handlers let Slide work out its rectangles and then add or
// take away the header's height. Column widths travel to and from a saved state as a byte record
// with a persist header, a count and width pairs.
#define REB_FAIL() ::Debug("facade/refbox", __LINE__)

// ---- The column state record -------------------------------------------------------------------

namespace {

constexpr int16_t kColumnStateVersion = 256;
// The persist header plus the 4-byte count, 12 bytes by the offsets used below; a record of 2
// columns is 12 + 2 * 8 = 28 bytes.
constexpr size_t kColumnStateFixed = kPersistHeaderSize + 4;

// Stores the low byte first whatever the machine's byte order, so the record reads the same
// everywhere. The shifts work on the unsigned copy, which keeps negative values well defined.
void putI32(uint8_t* p, int32_t v) {
  const uint32_t u = uint32_t(v);
  p[0] = uint8_t(u);
  p[1] = uint8_t(u >> 8);
  p[2] = uint8_t(u >> 16);
  p[3] = uint8_t(u >> 24);
}
int32_t getI32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

}  // namespace

int RebWriteColumnState(TMemory* out, const RebColumnState* cols, int32_t n) {
  if (!out || n < 0 || (n > 0 && !cols)) return kErrBadArgument;
  const size_t size = kColumnStateFixed + 8 * size_t(n);
  // The record is built in a temporary block, so running out of memory at this stage has not yet
  // touched out.
  TMemory tmp;
  if (!tmp.SetSize(size)) return kErrNoMemory;
  auto* p = static_cast<uint8_t*>(tmp.MemPtr());
  _initpersist(p, kColumnStateTag, kColumnStateVersion, kColumnStateVersion);
  putI32(p + 8, n);
  for (int32_t i = 0; i < n; ++i) {
    putI32(p + 12 + 8 * i, cols[i].width);
    putI32(p + 16 + 8 * i, cols[i].relWidth);
  }
  if (!out->SetSize(size)) return kErrNoMemory;
  std::memcpy(out->MemPtr(), p, size);
  return 0;
}

int RebReadColumnState(const void* bytes, size_t size, RebColumnState* out, int32_t max, int32_t* stored,
                       int32_t* read) {
  if (stored) *stored = 0;
  if (read) *read = 0;
  // The length is tested first because _checkpersist gets no size and so cannot tell how many
  // bytes it may read.
  if (!bytes || size < kPersistHeaderSize) return kErrPersistMalformed;
  const auto* p = static_cast<const uint8_t*>(bytes);
  if (const int rc = _checkpersist(p, kColumnStateTag, kColumnStateVersion, kColumnStateVersion)) return rc;
  if (size < kColumnStateFixed) return kErrStoreShort;
  const int32_t n = getI32(p + 8);
  if (stored) *stored = n;
  if (n < 0) return kErrStoreShort;
  // Counts whole entries that really lie in the record. The minimum is taken in size_t, so a huge
  // stored count cannot overflow a multiplication. A 30-byte record that claims 3 entries holds
  // (30 - 12) / 8 = 2; both are read and the answer is kErrStoreShort.
  const int32_t inside = int32_t(std::min<size_t>(size_t(n), (size - kColumnStateFixed) / 8));
  const int32_t take = std::min(inside, std::max(max, 0));
  for (int32_t i = 0; i < take; ++i) {
    out[i].width = getI32(p + 12 + 8 * i);
    out[i].relWidth = getI32(p + 16 + 8 * i);
  }
  if (read) *read = take;
  // The result depends on inside, not on take: a caller with a small max still gets 0 and sees
  // from *stored against *read that entries were left out.
  return inside < n ? kErrStoreShort : 0;
}

namespace {

using Obj = ModuleData;

RefBoxData* D(Obj* o) { return RefBoxDataOf(o); }

uint32_t features(Obj* self) { return uint32_t(self->send("Sdgf"_fc)); }
bool flat(Obj* self) { return (features(self) & (rbfFlat1 | rbfFlat2)) != 0; }

// Both caches are keyed by line index alone and know nothing of columns, so a column change has to
// empty them explicitly.
void flushCaches(Obj* self) {
  D(self)->textCache.Flush();
  D(self)->regionCache.Flush();
}

void freeLayout(Obj* self) {
  delete[] D(self)->columnInfo;
  D(self)->columnInfo = nullptr;
}

// The header's column count; 0 without a header.
int32_t columnCount(Obj* self) {
  Obj* h = D(self)->header;
  return h ? int32_t(h->send("ICIC"_fc)) : 0;
}

// The display bits (object word) of the header column at position i.
intptr_t displayBits(Obj* self, int32_t i) {
  // The header must exist here; callers test for it or for a column count above 0 first.
  uint32_t flags = 0;
  intptr_t object = 0;
  D(self)->header->send("HGFl"_fc, i, &flags, &object);
  return object;
}

// The column layout of the current header, made when missing; null without columns.
TColumnInfo* layout(Obj* self) {
  RefBoxData* d = D(self);
  const int32_t n = columnCount(self);
  // An existing layout is handed back without comparing its length to n, so code that changes the
  // columns has to call freeLayout first.
  if (d->columnInfo || n <= 0) return d->columnInfo;
  auto* info = new (std::nothrow) TColumnInfo[size_t(n)];
  if (!info) {
    REB_FAIL();
    return nullptr;
  }
  const int32_t height = itemRect(d->header).Height();
  for (int32_t i = 0; i < n; ++i) {
    int32_t left = 0, right = 0;
    d->header->send("HGCD"_fc, i, &left, &right);
    const intptr_t bits = displayBits(self, i);
    // Bit 0x2 clears flag 1; exactly one of the flags 2, 4 and 8 is then added, with 0x4 winning
    // over 0x8. Bits of 0 give 1 | 8 = 9, bits of 0x4 give 1 | 2 = 3.
    int32_t f = (bits & 0x2) ? 0 : 1;
    f |= (bits & 0x4) ? 2 : (bits & 0x8) ? 4 : 8;
    info[i].size = TPoint{right - left, height};
    info[i].flags = f;
    info[i].extra = 0;
  }
  d->columnInfo = info;
  return info;
}

}  // namespace

void rebGetName(ModuleData* self, TString* out, uint32_t ref) {
  out->Clear();
  RefBoxData* d = D(self);
  if (ref == 0 || !d->dataSource) return;
  if (Obj* h = d->header) {
    const intptr_t n = h->send("ICIC"_fc);
    // A nonzero answer means the data source supplied the complete multi-column text. On 0
    // whatever it wrote is cleared and the single-name path below runs.
    if (d->dataSource->send("RcMN"_fc, ref, out, d->context, HeaderDataOf(h)->info, n)) return;
    out->Clear();
  }
  d->dataSource->send("RcGN"_fc, ref, out, d->context);
  TString format;
  d->dataSource->send("RcGF"_fc, ref, &format, d->context);
  if (format.Length() == 0) return;
  // The format's argument is a pointer to the text, and SPrintf writes into out, so the name needs
  // its own copy.
  const TString name = *out;
  const intptr_t words[10] = {ToWord(&name)};
  out->SPrintf(format, words);
}

namespace {

// ---- Display texts and measuring -----------------------------------------------------------------

intptr_t rebGetDisplay(Obj* self, TString* out, int32_t index) {
  RefBoxData* d = D(self);
  if (!out) return -1;
  out->Clear();
  const RebItem* r = d->items->Data(index);
  // This test must precede the cache lookup: empty cache slots carry the key -1, so an index of -1
  // would otherwise match one and answer with its value.
  if (!r) return -1;
  if (d->textCache.Get(index, out)) return 0;
  rebGetName(self, out, r->ref);
  // Children of the root have rootLevel + 1 and so get indent 0.
  const int32_t indent = r->level - d->rootLevel - 1;
  const bool isFlat = flat(self);
  if (d->header) {
    const int32_t n = columnCount(self);
    if (TColumnInfo* info = layout(self)) {
      // The layout is shared by all lines, so extra is set anew for each line and zeroed for
      // columns without bit 0x1. With indentSize 20, a line at rootLevel + 3 has indent 2 and gets
      // (2 + 1) * 20 = 60.
      for (int32_t i = 0; i < n; ++i) info[i].extra = (displayBits(self, i) & 0x1) ? (indent + 1) * d->indentSize : 0;
      SetColumnInfo(out, info, n, isFlat ? d->outlineColumn : -1, d->outlineColumn, d->printScale, d->printGap);
    }
  } else if (d->outlineColumn < 0) {
    TString text(u"$[~2;~]");
    text.Append(*out);
    *out = text;
  } else {
    const TString name = *out;
    // The same indent as in the column case, plus 2 in a flat list: indent 2 gives 60 or 62. The
    // words array below must keep the order in which the format takes them.
    const intptr_t w = intptr_t((indent + 1) * d->indentSize + (isFlat ? 2 : 0));
    const intptr_t words[10] = {w, ToWord(&name), 2};
    out->SPrintf(TString(u"$[~%~d;~]%s$[~%~d;~]"), words);
  }
  d->textCache.Cache(index, *out);
  return 0;
}

// Works in two ways. With a header, or when column 0 is not wanted, it measures just the wanted
// columns that have no size yet. Otherwise it measures the whole name as column 0 afresh on each
// call. A null which means all columns.
intptr_t rebMeasure(Obj* self, TGraf* graf, int32_t index, int32_t n, const int32_t* which) {
  RefBoxData* d = D(self);
  RebItem* r = d->items->Data(index);
  if (!r || !graf) return -1;
  // The record and the local arrays hold kRebColumns entries, so a larger n is cut to 8.
  n = std::min(n, kRebColumns);
  TString name;
  const bool isFlat = flat(self);
  if (d->header || (which && n > 0 && !which[0])) {
    int32_t wanted[kRebColumns] = {};
    bool any = false;
    for (int32_t k = n - 1; k >= 0; --k) {
      // A column counts as measured once its width or height is nonzero; an empty text with a real
      // height is thus not measured again.
      if ((which && !which[k]) || r->width[k] != 0 || r->height[k] != 0) continue;
      wanted[k] = 1;
      any = true;
    }
    if (!any) return 0;
    rebGetName(self, &name, r->ref);
    TColumnInfo infos[kRebColumns];
    GetColumnInfo(name, infos, n, graf, wanted, isFlat ? d->outlineColumn : -1, d->outlineColumn);
    // Fetching the name sends to the data source, which may change the list, so the record pointer
    // is looked up again before it is written.
    r = d->items->Data(index);
    if (!r) return -1;
    for (int32_t k = 0; k < n; ++k) {
      if (!wanted[k]) continue;
      r->width[k] = int16_t(infos[k].size.x);
      r->height[k] = int16_t(infos[k].size.y);
    }
    return 0;
  }
  rebGetName(self, &name, r->ref);
  TPoint size;
  graf->TextDimen(name, TRect(0, 0, MaxRect.Width(), MaxRect.Height()), 0, &size);
  r = d->items->Data(index);
  if (!r) return -1;
  // Two pixels are added to the text width and four more in a flat list: 100 becomes 102 or 106.
  r->width[0] = int16_t(size.x + 2 + (isFlat ? 4 : 0));
  r->height[0] = int16_t(size.y);
  return 0;
}

intptr_t rebPrintHeader(Obj* self, TGraf* graf, const TRect* box) {
  RefBoxData* d = D(self);
  if (!d->header || !graf || !box) return 0;
  const int32_t n = columnCount(self);
  TString text;
  for (int32_t i = 0; i < n; ++i) {
    TString title;
    d->header->send("HStG"_fc, i, &title);
    text.Append(TString(u"$[:]$[45;$U]"));
    text.Append(title);
  }
  if (TColumnInfo* info = layout(self)) {
    // Titles take no outline indent. Overwriting the shared layout does no harm, since
    // rebGetDisplay sets extra again before it uses it.
    for (int32_t i = 0; i < n; ++i) info[i].extra = 0;
    SetColumnInfo(&text, info, n, -1, d->outlineColumn, d->printScale, d->printGap);
  }
  // Titles must print on one line. The pair goes first; replacing "\r" and "\n" singly would turn
  // one break into two spaces.
  text.ReplaceSubstring(TString(u"\r\n"), TString(u" "));
  text.ReplaceSubstring(TString(u"\r"), TString(u" "));
  text.ReplaceSubstring(TString(u"\n"), TString(u" "));
  text.ReplaceSubstring(TString(u"$[13]"), TString(u""));
  text.ReplaceSubstring(TString(u"$[14]"), TString(u""));
  return graf->TextFill(text, *box, 0);
}

// ---- Column state ----------------------------------------------------------------------------------

intptr_t rebGetColumnState(Obj* self, TMemory* out) {
  Obj* h = D(self)->header;
  if (!h || !out) {
    REB_FAIL();
    return kErrBadArgument;
  }
  const int32_t n = columnCount(self);
  RebColumnState cols[64];
  // Must come before the loop, which writes into the fixed array of 64.
  if (n > 64) {
    REB_FAIL();
    return kErrBadArgument;
  }
  for (int32_t i = 0; i < n; ++i) {
    Obj* button = FromWord<Obj*>(h->send("ICGI"_fc, i));
    // A position without a button keeps the default 0 and 0, so later entries still match their
    // column positions.
    if (!button) continue;
    cols[i].width = itemRect(button).Width();
    cols[i].relWidth = int32_t(button->send("BGRW"_fc));
  }
  return RebWriteColumnState(out, cols, n);
}

// Slide's potential view, without the header's part.
TRect slideView(Obj* self) {
  // Sending 'SPVw' to the list would run rebPotentialView, whose top is already below the header.
  // A header placed from that would slip down by its own height.
  TRect r;
  gRefBoxClass->pass("SPVw"_fc, &r);
  return r;
}

intptr_t rebSetColumns(Obj* self, int32_t listId, const TMemory* state) {
  RefBoxData* d = D(self);
  if (!d->header) {
    const TRect pv = slideView(self);
    // The header starts with zero height; its real rectangle is known once the column list is
    // loaded and goes along with 'HdSC'.
    const TRect r(MaxRect.left, pv.top, MaxRect.right, pv.top);
    d->header = ItemNewHidden(gHeaderClass, &r, self, self);
    if (!d->header) {
      REB_FAIL();
      return kErrNoMemory;
    }
    d->header->send("ISRz"_fc, 0x100000, 0x4000);
    d->header->send("ITnt"_fc, 1);
  }
  TColumnList list;
  if (const int rc = list.Load(listId)) {
    REB_FAIL();
    return rc;
  }
  int32_t count = list.Count();
  // Lines keep sizes for kRebColumns columns and dims has as many slots, so surplus columns are
  // reported and dropped.
  if (count > kRebColumns) {
    REB_FAIL();
    count = kRebColumns;
  }
  TColumnDim dims[kRebColumns];
  for (int32_t i = 0; i < count; ++i) list.Lookup(i, &dims[i]);
  const TRect pv = slideView(self);
  const TRect r(pv.left, pv.top, pv.right, pv.top + list.GetHeight());
  // Without this, layout() would go on returning the array made for the former columns.
  freeLayout(self);
  flushCaches(self);
  d->header->send("HdSC"_fc, count, dims, &r);
  if (state) {
    RebColumnState cols[kRebColumns];
    int32_t stored = 0, read = 0;
    const int rc = RebReadColumnState(state->MemPtr(), state->GetSize(), cols, kRebColumns, &stored, &read);
    if (rc) REB_FAIL();
    // A short record is reported, yet the entries that were inside it are still applied; any other
    // error leaves the widths from the column list.
    if (rc == 0 || rc == kErrStoreShort) {
      for (int32_t i = 0; i < read; ++i) {
        // The base width is set first, then the adjusted one with the last argument 1. A saved
        // width of 120 with relWidth 20 sends 100 and then 120.
        d->header->send("HdSW"_fc, i, cols[i].width - cols[i].relWidth, 0);
        if (cols[i].relWidth != 0) d->header->send("HdSW"_fc, i, cols[i].width, 1);
      }
    }
  }
  self->send("Sdfu"_fc, 0);
  // The lines moved under the new header: a shown list is painted again.
  if (itemShown(self)) self->send("IIvl"_fc, 0);
  return 0;
}

// ---- Slide's views with the header ------------------------------------------------------------------

int32_t headerHeight(Obj* self) {
  Obj* h = D(self)->header;
  return h ? itemRect(h).Height() : 0;
}

intptr_t rebPotentialView(Obj* self, TRect* view) {
  const intptr_t res = gRefBoxClass->pass("SPVw"_fc, view);
  // Capped at the bottom so that a list lower than its header gets an empty view, not an inverted
  // one: top 0, bottom 10 and a header of 18 give top 10.
  if (D(self)->header && view) view->top = std::min(view->top + headerHeight(self), view->bottom);
  return res;
}

intptr_t rebFullScrollView(Obj* self, TRect* view) {
  const intptr_t res = gRefBoxClass->pass("SFSV"_fc, view);
  if (Obj* h = D(self)->header; h && view) {
    view->top -= headerHeight(self);
    // With no lines, the area ends at the header's lower edge.
    if (D(self)->items->Count() == 0) view->bottom = itemRect(h).bottom;
  }
  return res;
}

intptr_t rebBestRect(Obj* self, TRect* best, intptr_t flags, intptr_t b) {
  const intptr_t res = gRefBoxClass->pass("IBRt"_fc, best, flags, b);
  // The best rectangle grows upward, so the lines keep their room when the header takes its part.
  if (D(self)->header && best) best->top -= headerHeight(self);
  return res;
}

intptr_t rebPlaceHeader(Obj* self, intptr_t b, int32_t narrow) {
  if (Obj* h = D(self)->header) {
    const TRect pv = slideView(self);
    TRect r(pv.left, pv.top, pv.right, pv.top + headerHeight(self));
    if (narrow) {
      int32_t horz = 0, vert = 0;
      if (gScrollBarClass) gScrollBarClass->send("ScGM"_fc, &horz, &vert);
      // Leaves the width of a vertical scroll bar free at the right.
      r.right -= vert;
    }
    h->send("ISRt"_fc, &r);
  }
  return gRefBoxClass->pass("SPFp"_fc, b, narrow);
}

// The header follows horizontal scrolls; it scrolls its pixels when the list's were scrolled
// (the deltas are then pixels).
intptr_t rebScrolled(Obj* self, intptr_t dh, intptr_t dv) {
  if (Obj* h = D(self)->header; h && dh != 0)
    h->send("HScr"_fc, dh, itemShown(self) && SlideDataOf(self)->updateCount == 0 ? 1 : 0);
  return gRefBoxClass->pass("SNSf"_fc, dh, dv);
}

// ---- The header's notices ----------------------------------------------------------------------------

intptr_t rebBorderShow(Obj* self, int32_t x, int32_t, Obj*, int32_t dragMode) {
  if (!(dragMode & 1)) return 0;
  TRect pv, full;
  self->send("SPVw"_fc, &pv);
  self->send("SFSV"_fc, &full);
  TGrafFact fact(self, nullptr, 0, 0);
  TRgn clip;
  clip.DefineRect(TRect(MaxRect.left, pv.top, MaxRect.right, full.bottom));
  fact()->SetClipRgn(&clip);
  // Inverts a line one pixel wide at the border. A second call with the same x inverts it back,
  // which is how the line is erased.
  fact()->InvertRect(TRect(x - 1, pv.top, x, full.bottom));
  return 0;
}

// Moves the pixels right of a resized column instead of repainting the whole list. The column's
// own strip is invalidated, and so are lines with a cursor frame. While updates are held there is
// nothing to shift, and a 'Srdw' is sent instead.
intptr_t rebColumnMoved(Obj* self, int32_t oldX, int32_t x, Obj* column) {
  if (!itemShown(self) || !column) return 0;
  SlideData* s = SlideDataOf(self);
  if (s->updateCount > 0) return self->send("Srdw"_fc, 0, 0, 0);
  const TRect view = s->view;
  const TRect col = itemRect(column);
  TRgn cell;
  cell.DefineRect(TRect(col.left, view.top, x, view.bottom));
  self->send("IIvR"_fc, &cell, 0);
  const int32_t top = BoxDataOf(self)->count > 0 ? s->offset.y : 0;
  // Limits the loop to lines that exist; for an empty list last is -1 and nothing runs.
  const int32_t last = std::min(top + s->page.y, D(self)->items->Count() - 1);
  for (int32_t i = last; i >= top; --i)
    if (D(self)->items->Data(i)->drawn & 0x40) self->send("BInL"_fc, i);
  TRect full;
  self->send("SFSV"_fc, &full);
  full.left = std::max(full.left, std::min(x, oldX) - 5);
  if (full.left >= full.right) return 0;
  TRgn area, colRgn;
  area.DefineRect(full);
  // The column's strip is repainted, so it is taken out of the area to shift.
  colRgn.DefineRect(TRect(col.left, view.top, std::max(col.right, x), view.bottom));
  area.Diff(colRgn);
  if (!flat(self)) {
    TRgn edge;
    // In a list that is not flat, the rightmost pixel column belongs to the view's edge. It is
    // repainted in place, since shifting would carry it along.
    edge.DefineRect(TRect(view.right - 1, view.top, view.right, view.bottom));
    area.Diff(edge);
    self->send("IIvR"_fc, &edge, 0);
  }
  // A border going from 100 to 120 gives -20: the pixels beyond it have to move 20 to the right.
  self->send("ScSB"_fc, &full, oldX - x, 0, &area, 0, 0, 0);
  return 0;
}

intptr_t rebTotalWidth(Obj* self, int32_t total) {
  flushCaches(self);
  freeLayout(self);
  SlideData* s = SlideDataOf(self);
  // The offset counts scroll units and scale.x is pixels per unit; 64 bits keep the product from
  // overflowing.
  const int64_t pos = int64_t(s->offset.x) * s->scale.x;
  const int64_t excess = pos + s->view.Width() - total;
  if (excess > 0 && s->scale.x > 0) {
    // Scrolls back when the narrower columns leave a gap at the right. Offset 10 at scale 8 is 80
    // pixels; a view of 300 and a total of 350 give an excess of 30, so the new offset is 50 / 8 =
    // 6. A total narrower than the view ends at 0.
    TPoint to{int32_t(std::max<int64_t>(0, (pos - excess) / s->scale.x)), s->offset.y};
    self->send("Soff"_fc, &to);
  }
  TPoint dim;
  // The dimensions are read first so that the height goes back unchanged.
  self->send("Bgtd"_fc, &dim);
  dim.x = total;
  self->send("Bstd"_fc, &dim, 1);
  return 0;
}

intptr_t rebColumnsReordered(Obj* self) {
  flushCaches(self);
  freeLayout(self);
  self->send("IIvl"_fc, 0);
  return 0;
}

intptr_t rebSetColumnFlags(Obj* self, int32_t position, uint32_t flags, intptr_t object) {
  Obj* h = D(self)->header;
  return h ? h->send("HSFl"_fc, position, flags, object) : 0;
}

// Keeps outlineColumn in step with bit 0x1 of the header's columns. The caches go first, since
// layout flags and indents both derive from these bits.
intptr_t rebColumnFlags(Obj* self, Obj* column) {
  RefBoxData* d = D(self);
  flushCaches(self);
  freeLayout(self);
  if (!column || !d->header) {
    d->outlineColumn = -1;
    return 0;
  }
  const int32_t n = columnCount(self);
  int32_t pos = -1;
  for (int32_t i = 0; i < n && pos < 0; ++i)
    if (FromWord<Obj*>(d->header->send("ICGI"_fc, i)) == column) pos = i;
  // A column the header does not know leaves outlineColumn as it was.
  if (pos < 0) return 0;
  // Setting the bit makes this the outline column, replacing an earlier one; clearing it matters
  // just for the column that holds the outline now.
  if (displayBits(self, pos) & 0x1) d->outlineColumn = pos;
  else if (d->outlineColumn == pos) d->outlineColumn = -1;
  return 0;
}

}  // namespace

// 'SPVw', 'SFSV', 'IBRt', 'SPFp' and 'SNSf' are also handled by Slide's side, and their handlers
// here pass the call on; dropping that pass would lose the inherited work.
void RefColumnsClassBuild(ClassData* c) {
  ModDefine(c, "RpGD"_fc, Hnd<rebGetDisplay>);
  ModDefine(c, "RbFD"_fc, Hnd<rebMeasure>);
  ModDefine(c, "RpCH"_fc, Hnd<rebPrintHeader>);
  ModDefine(c, "RbGM"_fc, Hnd<rebGetColumnState>);
  ModDefine(c, "RbSM"_fc, Hnd<rebSetColumns>);
  ModDefine(c, "SPVw"_fc, Hnd<rebPotentialView>);
  ModDefine(c, "SFSV"_fc, Hnd<rebFullScrollView>);
  ModDefine(c, "IBRt"_fc, Hnd<rebBestRect>);
  ModDefine(c, "SPFp"_fc, Hnd<rebPlaceHeader>);
  ModDefine(c, "SNSf"_fc, Hnd<rebScrolled>);
  ModDefine(c, "BShD"_fc, Hnd<rebBorderShow>);
  ModDefine(c, "HCPs"_fc, Hnd<rebColumnMoved>);
  ModDefine(c, "HDmC"_fc, Hnd<rebTotalWidth>);
  ModDefine(c, "HClM"_fc, Hnd<rebColumnsReordered>);
  ModDefine(c, "HSFl"_fc, Hnd<rebSetColumnFlags>);
  ModDefine(c, "BFlC"_fc, Hnd<rebColumnFlags>);
}
