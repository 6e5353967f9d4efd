// Icons, bitmaps and cursors: the host's PNGs by resource number, drawn and shown.
#include <cairo.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "footing/uiprivate.h"
#include "windows/uisurface.h"

namespace {

// The string is borrowed and must outlive the reader; at counts the bytes already handed out and
// never passes the size.
struct PngReader {
  const std::string* bytes;
  size_t at = 0;
};

cairo_status_t readPng(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  // cairo needs exactly length bytes or an error, so a short remainder fails. Comparing with what
  // is left, rather than adding to at, cannot overflow.
  if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes->data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

TImage::~TImage() {
  if (bitmap_) DeleteObject(bitmap_);
}

// Reads the raw resource, decodes it through readPng and copies the pixels into a bitmap. *out is
// set only on success, so a caller keeps its old image when an error is returned.
int TImage::Load(int32_t type, int32_t id, std::shared_ptr<TImage>* out) {
  TMemory m;
  if (int err = RMGetRawResource(&m, id, type)) return err;
  std::string bytes(static_cast<const char*>(m.MemPtr()), m.GetSize());
  PngReader reader{&bytes};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(readPng, &reader);
  // cairo reports failure through the surface's status rather than a null pointer, so even a
  // failed surface must be destroyed.
  const cairo_status_t st = cairo_surface_status(s);
  if (st != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return st == CAIRO_STATUS_NO_MEMORY ? kErrNoMemory : kErrCorrupt;
  }
  // Rows as CreateBitmap takes them: premultiplied BGRA, packed.
  cairo_surface_t* argb = s;
  // An opaque PNG may decode to a format whose fourth byte is undefined, which AlphaBlend would
  // read as alpha. Painting it onto an ARGB32 surface gives every pixel a real alpha value.
  if (cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32) {
    argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(s),
                                      cairo_image_surface_get_height(s));
    cairo_t* cr = cairo_create(argb);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  // cairo requires a flush before its pixels are read directly.
  cairo_surface_flush(argb);
  const int w = cairo_image_surface_get_width(argb), h = cairo_image_surface_get_height(argb);
  const int stride = cairo_image_surface_get_stride(argb);
  const unsigned char* data = cairo_image_surface_get_data(argb);
  std::vector<unsigned char> rows(size_t(w) * h * 4);
  // Rows are copied one at a time because cairo's stride may be wider than w * 4, while the
  // bitmap's rows are packed.
  for (int y = 0; data && y < h; ++y) std::memcpy(&rows[size_t(y) * w * 4], data + size_t(y) * stride, size_t(w) * 4);
  cairo_surface_destroy(argb);
  HBITMAP b = CreateBitmap(w, h, 1, 32, rows.data());
  if (!b) return kErrNoMemory;
  *out = std::make_shared<TImage>(b, w, h);
  return 0;
}

int TImage::Paint(HDC hdc, const TRect& dst, uint8_t alpha) const {
  HDC mem = CreateCompatibleDC(nullptr);
  if (!mem) return kErrNoMemory;
  HGDIOBJ old = SelectObject(mem, bitmap_);
  BOOL ok = old && AlphaBlend(hdc, dst.left, dst.top, dst.Width(), dst.Height(), mem, 0, 0, w_, h_,
                              BLENDFUNCTION{AC_SRC_OVER, 0, alpha, AC_SRC_ALPHA});
  // The old bitmap goes back before the DC is deleted, since a bitmap still selected into a DC
  // cannot be deleted by ~TImage.
  if (old) SelectObject(mem, old);
  DeleteDC(mem);
  return ok ? 0 : kErrBadArgument;
}

int TImage::PaintClipped(HDC hdc, TPoint at, const TRect& clip, uint8_t alpha) const {
  TRect shown(at.x, at.y, at.x + w_, at.y + h_);
  // Nothing visible counts as success, and no DC is made.
  if (!shown.Intersection(clip)) return 0;
  HDC mem = CreateCompatibleDC(nullptr);
  if (!mem) return kErrNoMemory;
  HGDIOBJ old = SelectObject(mem, bitmap_);
  // Source and target have the same size, so nothing is scaled; the source starts where the clip
  // cut in. A 32 wide image at x 10 with a clip from 20 to 100 draws 22 columns at 20, taken from
  // source column 10.
  BOOL ok = old && AlphaBlend(hdc, shown.left, shown.top, shown.Width(), shown.Height(), mem,
                              shown.left - at.x, shown.top - at.y, shown.Width(), shown.Height(),
                              BLENDFUNCTION{AC_SRC_OVER, 0, alpha, AC_SRC_ALPHA});
  if (old) SelectObject(mem, old);
  DeleteDC(mem);
  return ok ? 0 : kErrBadArgument;
}

// The id and image change only after a successful load, so a failed one leaves the previous icon
// in place.
int TIcon::Load(int32_t id) {
  std::shared_ptr<TImage> img;
  int err = TImage::Load(kResIcon, id, &img);
  if (err) return err;
  id_ = id;
  image_ = std::move(img);
  return 0;
}

int32_t TIcon::Width() const { return image_ ? image_->Width() : 0; }
int32_t TIcon::Height() const { return image_ ? image_->Height() : 0; }

int TBitmap::Load(int32_t id) {
  std::shared_ptr<TImage> img;
  int err = TImage::Load(kResBitmap, id, &img);
  if (!err) image_ = std::move(img);
  return err;
}

int32_t TBitmap::Width() const { return image_ ? image_->Width() : 0; }
int32_t TBitmap::Height() const { return image_ ? image_->Height() : 0; }

// ---- Cursors ----------------------------------------------------------------------------

namespace {

// Loaded cursors by id. Guarded by gCursorLock.
std::mutex gCursorLock;
std::map<int32_t, std::shared_ptr<TImage>> gCursors;

void showShown(int32_t id) { SetCursor(CursorHandle(id)); }

// Registers showShown with TCursor during static initialisation; the comma expression only
// supplies a value for the constant.
[[maybe_unused]] const bool kHooked = (TCursor::HookShown(showShown), true);

}  // namespace

// The lock is held through the load, so two threads cannot load the same id twice. A failed load
// returns null and is not remembered, so the next call tries again. Entries are never removed,
// which keeps handed-out handles valid while the map lives.
HCURSOR CursorHandle(int32_t id) {
  std::lock_guard<std::mutex> g(gCursorLock);
  auto it = gCursors.find(id);
  if (it == gCursors.end()) {
    std::shared_ptr<TImage> img;
    if (TImage::Load(kResCursor, id, &img)) return nullptr;
    it = gCursors.emplace(id, std::move(img)).first;
    // Done once per id, when its image is first loaded.
    winui::NameCursor(reinterpret_cast<HCURSOR>(it->second->Bitmap()), id);
  }
  // The cursor's handle is its image's bitmap, a handle no other object has.
  return reinterpret_cast<HCURSOR>(it->second->Bitmap());
}

// The reverse of CursorHandle, by a search of the loaded cursors; a null handle or one not made
// there gives 0.
int32_t CursorIdOf(HCURSOR h) {
  if (!h) return 0;
  std::lock_guard<std::mutex> g(gCursorLock);
  for (const auto& [id, img] : gCursors)
    if (reinterpret_cast<HCURSOR>(img->Bitmap()) == h) return id;
  return 0;
}

void ShowCursorNow() { showShown(TCursor::Shown()); }
