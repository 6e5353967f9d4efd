// footing_ui's shared inner parts: loaded images and the draw styles' fonts.
#pragma once

#include "footing/footing_ui.h"

// A loaded PNG as a 32-bit bitmap with alpha, owned.
class TImage {
 public:
  TImage(HBITMAP bitmap, int32_t w, int32_t h) : bitmap_(bitmap), w_(w), h_(h) {}
  ~TImage();
  TImage(const TImage&) = delete;
  TImage& operator=(const TImage&) = delete;
  HBITMAP Bitmap() const { return bitmap_; }
  int32_t Width() const { return w_; }
  int32_t Height() const { return h_; }
  // Blends the image (scaled to dst) over hdc, at alpha 0..255: 0 or kErrNoMemory.
  int Paint(HDC hdc, const TRect& dst, uint8_t alpha) const;
  // The image at its own size, left-top at at, only the part inside clip.
  int PaintClipped(HDC hdc, TPoint at, const TRect& clip, uint8_t alpha) const;
  // The image of raw resource (type, id); see TIcon::Load for the answers.
  static int Load(int32_t type, int32_t id, std::shared_ptr<TImage>* out);

 private:
  HBITMAP bitmap_;
  int32_t w_, h_;
};

// The font of a draw style, made on first use; null when it cannot be had.
HFONT DrawStyleFont(int32_t style);

// Layout flag of TextRect: text on a selection (palette 5), no style backgrounds.
constexpr uint32_t kTextSelectedRun = 0x80000000;
