// GDI objects: pens, brushes, bitmaps, stock objects, selecting and deleting.
#include <cstring>
#include <mutex>

#include "windows/gdiinternal.h"

using namespace winimpl;

namespace winui::gdi {

// Creates pens, brushes and bitmaps as shared objects behind handles, and selects them into device
// contexts or deletes them. Creators validate their arguments and hand the object to AddObject,
// which takes the state lock and enters it in the shared handle table. Selecting goes through
// Swap, which keeps a count on the object of the DCs holding it; DeleteObject reads that count and
// refuses an object in use. The stock objects are built on first use through the same locking
// calls, so Stocks must be reached before the non-recursive lock is taken.
std::shared_ptr<Object> Find(const void* h, Object::Kind k) {
  Guard g(St().mu);
  std::shared_ptr<Object> obj = LookupHandle(const_cast<void*>(h));
  // A live handle of another kind fails just like an unknown one, so callers may cast the result
  // to the type of k.
  if (!obj || obj->kind != k) return Fail<std::shared_ptr<Object>>(kErrInvalidHandle, nullptr);
  return obj;
}

// Needs the lock held and a live id, as the iterator is used unchecked. The table's reference is
// handed back so that the caller chooses when the object is destroyed.
std::shared_ptr<Object> Unlist(uintptr_t id) {
  auto it = St().handles.find(id);
  std::shared_ptr<Object> obj = std::move(it->second);
  St().handles.erase(it);
  FreeHandleId(id);
  return obj;
}

// Takes the lock itself, so a caller must not hold it. When the handle ids are used up it answers
// null with error 8.
void* AddObject(std::shared_ptr<Object> obj) {
  Guard g(St().mu);
  HANDLE h = AddHandle(std::move(obj));
  return h ? h : Fail<HANDLE>(kErrNoMemory, nullptr);
}

namespace {

struct Stock {
  void* objects[DEFAULT_GUI_FONT + 1] = {};
  void* bitmap = nullptr;  // the 1 x 1 bitmap of a new memory DC
};

HFONT MakeDefaultFont(int32_t height) {
  LOGFONTW lf{};
  lf.lfHeight = height;
  lf.lfWeight = FW_NORMAL;
  return CreateFontIndirectW(&lf);
}

template <typename T>
void* MakeStock(std::shared_ptr<T> obj) {
  // Set before the handle exists, so no DeleteObject can find the object without its mark.
  obj->stock = true;
  return AddObject(std::move(obj));
}

// Made once; never deleted.
const Stock& Stocks() {
  // The static initialiser runs once even when threads race here. It calls AddObject, so entering
  // with St().mu held would deadlock on the first use.
  static const Stock* stock = [] {
    auto* s = new Stock;
    const COLORREF grays[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
    // The stock number also indexes grays, which relies on WHITE_BRUSH being 0 and BLACK_BRUSH
    // being 4.
    for (int i = WHITE_BRUSH; i <= BLACK_BRUSH; ++i)
      s->objects[i] = MakeStock(std::make_shared<Brush>(grays[i], false));
    s->objects[NULL_BRUSH] = MakeStock(std::make_shared<Brush>(0, true));
    s->objects[WHITE_PEN] = MakeStock(std::make_shared<Pen>(PS_SOLID, 1, 0xFFFFFF));
    s->objects[BLACK_PEN] = MakeStock(std::make_shared<Pen>(PS_SOLID, 1, 0));
    s->objects[NULL_PEN] = MakeStock(std::make_shared<Pen>(PS_NULL, 1, 0));
    for (int which : {SYSTEM_FONT, DEFAULT_GUI_FONT}) {
      HFONT f = MakeDefaultFont(which == SYSTEM_FONT ? -13 : -12);
      // CreateFontIndirectW has already put the font in the table, so the mark is added afterwards
      // instead of through MakeStock.
      FindAs<Font>(f, Object::kFont)->stock = true;
      s->objects[which] = f;
    }
    auto bm = std::make_shared<Bitmap>(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
    s->bitmap = MakeStock(std::move(bm));
    return s;
  }();
  return *stock;
}

// Swaps what a DC holds in one slot; both counts change under the lock.
template <typename T>
void Swap(std::shared_ptr<T>& slot, HGDIOBJ& slotH, std::shared_ptr<T> obj, HGDIOBJ h) {
  // Counting up before down keeps reselection of the same object neutral: a count of 1 goes to 2
  // and back to 1.
  if (obj) ++obj->selected;
  if (slot) --slot->selected;
  slot = std::move(obj);
  slotH = h;
}

}  // namespace

void* StockObject(int which) {
  // Numbers in range that Stocks never filled also come back as null, and no error is set here;
  // GetStockObject adds it.
  if (which < 0 || which > DEFAULT_GUI_FONT) return nullptr;
  return Stocks().objects[which];
}

void SelectDefaults(Dc& dc) {
  // Stocks and the lookups come before the Guard because making and finding objects take the same
  // lock.
  const Stock& s = Stocks();
  auto pen = FindAs<Pen>(s.objects[BLACK_PEN], Object::kPen);
  auto brush = FindAs<Brush>(s.objects[WHITE_BRUSH], Object::kBrush);
  auto font = FindAs<Font>(s.objects[SYSTEM_FONT], Object::kFont);
  std::shared_ptr<Bitmap> bm;
  // Only a DC without a window gets the stock bitmap, and with it a surface and 1 x 1 bounds.
  if (!dc.window) bm = FindAs<Bitmap>(s.bitmap, Object::kBitmap);
  Guard g(St().mu);
  Swap(dc.pen, dc.penH, pen, s.objects[BLACK_PEN]);
  Swap(dc.brush, dc.brushH, brush, s.objects[WHITE_BRUSH]);
  Swap(dc.font, dc.fontH, font, s.objects[SYSTEM_FONT]);
  if (bm) {
    Swap(dc.bitmap, dc.bitmapH, bm, s.bitmap);
    // The DC takes its own reference to the surface. Nothing is released first, so the DC must not
    // hold a surface yet.
    dc.surface = cairo_surface_reference(bm->surface);
    dc.bounds = NewRectRegion(0, 0, 1, 1);
  }
}

void ReleaseSelection(Dc& dc) {
  Guard g(St().mu);
  // The type is spelled out because it cannot be deduced from nullptr. Emptying each slot lowers
  // the object's count, which lets DeleteObject accept it again; surface and bounds are left to
  // the caller.
  Swap<Pen>(dc.pen, dc.penH, nullptr, nullptr);
  Swap<Brush>(dc.brush, dc.brushH, nullptr, nullptr);
  Swap<Font>(dc.font, dc.fontH, nullptr, nullptr);
  Swap<Bitmap>(dc.bitmap, dc.bitmapH, nullptr, nullptr);
}

}  // namespace winui::gdi

using namespace winui::gdi;

HPEN CreatePen(int style, int width, COLORREF color) {
  // A colour uses the low 24 bits only, so 0x01000000 is refused. Width 0 is accepted.
  if ((style != PS_SOLID && style != PS_NULL) || width < 0 || (color >> 24) != 0)
    return Fail<HPEN>(kErrInvalidParameter, nullptr);
  return static_cast<HPEN>(AddObject(std::make_shared<Pen>(style, width, color)));
}

HBRUSH CreateSolidBrush(COLORREF color) {
  if ((color >> 24) != 0) return Fail<HBRUSH>(kErrInvalidParameter, nullptr);
  return static_cast<HBRUSH>(AddObject(std::make_shared<Brush>(color, false)));
}

HBITMAP CreateCompatibleBitmap(HDC hdc, int w, int h) {
  // The DC only has to exist; it has no influence on the pixel format, and a null hdc is accepted.
  if (hdc && !FindDc(hdc)) return nullptr;
  if (w < 0 || h < 0 || w > 32767 || h > 32767)
    return Fail<HBITMAP>(kErrInvalidParameter, nullptr);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  // Cairo reports failure through an error surface instead of null, so the status is what has to
  // be checked.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return Fail<HBITMAP>(kErrNoMemory, nullptr);
  }
  return static_cast<HBITMAP>(AddObject(std::make_shared<Bitmap>(s)));
}

HBITMAP CreateBitmap(int w, int h, UINT planes, UINT bpp, const void* bits) {
  if (w < 0 || h < 0 || w > 32767 || h > 32767 || planes != 1 || bpp != 32)
    return Fail<HBITMAP>(kErrInvalidParameter, nullptr);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return Fail<HBITMAP>(kErrNoMemory, nullptr);
  }
  // With null bits the pixels stay zero, as cairo creates them.
  if (bits && w > 0) {
    // Cairo requires a flush before its pixels are written directly and mark_dirty afterwards, or
    // it may work from stale contents.
    cairo_surface_flush(s);
    unsigned char* d = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // Source rows are packed at w * 4 bytes while cairo's rows are stride bytes apart, hence the
    // copy by row. For w = 3, row 2 starts at source byte 24. The offsets are computed in size_t
    // because the largest bitmap exceeds the range of int.
    for (int y = 0; y < h; ++y)
      std::memcpy(d + size_t(y) * stride, static_cast<const unsigned char*>(bits) + size_t(y) * w * 4,
                  size_t(w) * 4);
    cairo_surface_mark_dirty(s);
  }
  return static_cast<HBITMAP>(AddObject(std::make_shared<Bitmap>(s)));
}

HGDIOBJ GetStockObject(int which) {
  void* obj = StockObject(which);
  return obj ? obj : Fail<HGDIOBJ>(kErrInvalidParameter, nullptr);
}

// Answers the handle previously in the slot, so that a caller can put it back later. A region is
// different: it becomes the clip, and the answer is its region type cast to a handle.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  std::shared_ptr<Dc> dc = FindDc(hdc);
  if (!dc) return nullptr;
  Stocks();
  std::shared_ptr<Object> obj;
  {
    // The lock covers the lookup alone, so that SelectClipRgn below is called without it.
    Guard g(St().mu);
    obj = LookupHandle(h);
  }
  if (!obj) return Fail<HGDIOBJ>(kErrInvalidHandle, nullptr);
  if (obj->kind == Object::kRegion) {
    int type = SelectClipRgn(hdc, static_cast<HRGN>(h));
    return type == ERROR ? nullptr : reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(type));
  }
  Guard g(St().mu);
  HGDIOBJ old = nullptr;
  switch (obj->kind) {
    case Object::kPen:
      old = dc->penH;
      Swap(dc->pen, dc->penH, std::static_pointer_cast<Pen>(obj), h);
      break;
    case Object::kBrush:
      old = dc->brushH;
      Swap(dc->brush, dc->brushH, std::static_pointer_cast<Brush>(obj), h);
      break;
    case Object::kFont:
      old = dc->fontH;
      Swap(dc->font, dc->fontH, std::static_pointer_cast<Font>(obj), h);
      break;
    case Object::kBitmap: {
      auto bm = std::static_pointer_cast<Bitmap>(obj);
      if (dc->window) return Fail<HGDIOBJ>(kErrInvalidParameter, nullptr);
      // Reselecting the current bitmap must succeed; without this line its own count would make
      // the next check refuse it.
      if (bm == dc->bitmap) return h;
      // An ordinary bitmap can be in one DC at a time. The stock bitmap is exempt, since every new
      // memory DC starts with it.
      if (!bm->stock && bm->selected > 0) return Fail<HGDIOBJ>(kErrInvalidParameter, nullptr);
      cairo_region_t* bounds =
          NewRectRegion(0, 0, cairo_image_surface_get_width(bm->surface),
                        cairo_image_surface_get_height(bm->surface));
      // The bounds are made before anything is swapped, so a failure leaves the DC as it was.
      if (!bounds) return nullptr;
      old = dc->bitmapH;
      Swap(dc->bitmap, dc->bitmapH, bm, h);
      // Surface and bounds must follow the bitmap: the DC drops its reference to the old surface
      // and takes one to the new.
      cairo_surface_destroy(dc->surface);
      dc->surface = cairo_surface_reference(bm->surface);
      cairo_region_destroy(dc->bounds);
      dc->bounds = bounds;
      break;
    }
    default:
      return Fail<HGDIOBJ>(kErrInvalidHandle, nullptr);
  }
  return old;
}

BOOL DeleteObject(HGDIOBJ h) {
  std::shared_ptr<Object> gone;  // destroyed after the lock
  Guard g(St().mu);
  auto it = St().handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == St().handles.end()) return Fail<BOOL>(kErrInvalidHandle, 0);
  Object::Kind k = it->second->kind;
  // Regions carry no selection count, so their handle goes at once; code still holding the shared
  // pointer keeps the object alive.
  if (k == Object::kRegion) {
    gone = Unlist(it->first);
    return 1;
  }
  // This check must precede the cast, because only these four kinds are treated as Selectable.
  if (k != Object::kPen && k != Object::kBrush && k != Object::kFont && k != Object::kBitmap)
    return Fail<BOOL>(kErrInvalidHandle, 0);
  auto* sel = static_cast<Selectable*>(it->second.get());
  // Deleting a stock object reports success and leaves it in place.
  if (sel->stock) return 1;
  // A pen selected into two DCs has a count of 2 and can be deleted only after both have let go of
  // it.
  if (sel->selected > 0) return Fail<BOOL>(kErrInvalidParameter, 0);
  gone = Unlist(it->first);
  return 1;
}

BOOL GdiFlush() { return 1; }
