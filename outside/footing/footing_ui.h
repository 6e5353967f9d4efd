// footing_ui: footing's drawing half over the window system. Only programs that
// show windows link it. Draw styles, palette and text markup: DRAWSTYLES.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "footing/footing.h"
#include "windows/wingdi.h"
#include "windows/winsys.h"
#include "windows/winuser.h"

// ---- Rectangles ---------------------------------------------------------------------
// A rectangle; right and bottom lie outside it. Empty when right <= left or bottom <= top.
struct TRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;

  TRect() = default;
  TRect(int32_t l, int32_t t, int32_t r, int32_t b) : left(l), top(t), right(r), bottom(b) {}
  bool operator==(const TRect&) const = default;
  void Set(int32_t l, int32_t t, int32_t r, int32_t b) { *this = TRect(l, t, r, b); }
  void Offset(int32_t dx, int32_t dy);
  // Moves the rectangle so its left-top is (x, y); the size stays.
  void MoveTo(int32_t x, int32_t y);
  // Grows by dx on the left and right and dy on the top and bottom (negative shrinks).
  void InflateRect(int32_t dx, int32_t dy);
  // This becomes the smallest rectangle holding both; an empty one adds nothing.
  void Union(const TRect& other);
  // This becomes the common part (cleared when none): true when it is not empty.
  bool Intersection(const TRect& other);
  bool PtInRect(TPoint p) const;
  // Moves p to the nearest point inside (right and bottom less one); empty: left-top.
  void PinRect(TPoint* p) const;
  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  void Clear() { *this = TRect(); }
  TPoint LeftTop() const { return TPoint{left, top}; }
  TPoint RightBottom() const { return TPoint{right, bottom}; }
  RECT ToRECT() const { return RECT{left, top, right, bottom}; }
};

// ---- Regions ---------------------------------------------------------------------
// A set of pixels held as a GDI region. The calls answer 0, or kErrNoMemory when the
// region could not be had (the region is then empty).
class TRgn {
 public:
  TRgn();
  ~TRgn();
  TRgn(const TRgn&) = delete;
  TRgn& operator=(const TRgn&) = delete;
  // The region becomes the rectangle (empty for an empty one).
  int DefineRect(const TRect& r);
  int Union(const TRgn& other);
  int Intersect(const TRgn& other);
  // Removes other's pixels from this region.
  int Diff(const TRgn& other);
  int Offset(int32_t dx, int32_t dy);
  bool IsEmpty() const;
  // The bounding box (cleared for an empty region).
  void GetBox(TRect* box) const;
  bool PtInRgn(TPoint p) const;
  HRGN Handle() const { return rgn_; }

 private:
  int combine(const TRgn& other, int mode);
  HRGN rgn_;
};

// ---- Colours and pens --------------------------------------------------------------
// A colour by palette number (0..63, DRAWSTYLES.md); other numbers are black.
class TColor {
 public:
  explicit TColor(int32_t number) : number_(number) {}
  COLORREF Ref() const;
  int32_t Number() const { return number_; }
  static COLORREF PaletteRef(int32_t number);

 private:
  int32_t number_;
};

// A solid pen of a palette colour and a width in pixels (at least 1).
struct TPen {
  int32_t color = 1;
  int32_t width = 1;
};

// ---- Icons and bitmaps ----------------------------------------------------------------
// Images the host holds by resource number as PNGs (raw resource types kResIcon and
// kResBitmap). Loading answers 0, kErrNoResource, kErrCorrupt (not a PNG) or kErrNoMemory.
constexpr int32_t kResIcon = 0x49636F6E;    // 'Icon'
constexpr int32_t kResBitmap = 0x42697470;  // 'Bitp'
constexpr int32_t kResCursor = 0x43757273;  // 'Curs'

class TImage;
class TIcon {
 public:
  TIcon() = default;
  explicit TIcon(int32_t id) { Load(id); }
  int Load(int32_t id);
  bool IsLoaded() const { return image_ != nullptr; }
  int32_t GetID() const { return id_; }
  int32_t Width() const;
  int32_t Height() const;
  const std::shared_ptr<TImage>& Image() const { return image_; }

 private:
  int32_t id_ = 0;
  std::shared_ptr<TImage> image_;
};

class TBitmap {
 public:
  TBitmap() = default;
  explicit TBitmap(int32_t id) { Load(id); }
  int Load(int32_t id);
  bool IsLoaded() const { return image_ != nullptr; }
  int32_t Width() const;
  int32_t Height() const;
  const std::shared_ptr<TImage>& Image() const { return image_; }

 private:
  std::shared_ptr<TImage> image_;
};

// The window-system cursor of a footing cursor id (loaded from the host's cursor
// resource on first use; null when the host has none). footing_ui shows footing's
// cursor (TCursor::Shown) through SetCursor whenever it changes; ShowCursorNow does it
// at once. CursorIdOf maps a handle back (0 for none).
HCURSOR CursorHandle(int32_t id);
int32_t CursorIdOf(HCURSOR h);
void ShowCursorNow();

// ---- Draw styles ------------------------------------------------------------------------
// A draw style: font (pixel size, bold, italic, mono, underline) and palette colours for
// text and background (-1: transparent). Numbers 0..127; those not in the table draw as 0.
struct TDrawStyle {
  int32_t number;
  int32_t pixels;
  bool bold;
  bool italic;
  bool mono;
  int32_t text;
  int32_t back;
};
constexpr int32_t kDrawStyleCount = 128;
// The style of a number (style 0 for one not in the table).
const TDrawStyle& DrawStyleOf(int32_t number);
// True when number is listed in the table.
bool DrawStyleKnown(int32_t number);
// Forgets the fonts made for the styles (after a settings change); the next text makes
// them anew. Safe on any thread.
void TextRefreshDrawstyles();

// A draw style's font measures.
struct TFontInfo {
  int32_t ascent = 0, descent = 0, height = 0;
  // The widest character cell of the style's font.
  static int32_t MaxWidth(int32_t style);
};

// ---- Drawing contexts -----------------------------------------------------------------
// Text flags of TextFill and TextDimen.
constexpr uint32_t kTextCenter = 0x1;    // each line centred in the rectangle
constexpr uint32_t kTextRight = 0x2;     // each line flush right
constexpr uint32_t kTextVCenter = 0x4;   // the block centred vertically
constexpr uint32_t kTextOpaque = 0x8;    // the rectangle filled with the style's background first
constexpr uint32_t kTextNoClip = 0x10;   // drawing may pass the rectangle
// Modes of TextRect.
constexpr uint32_t kTextRectMiddle = 0x2;    // the block centred vertically
constexpr uint32_t kTextRectSelected = 0x4;  // on a selection: text in palette 5

// A drawing context on a window (its client area), on a memory bitmap or on a printer
// DC. Coordinates are logical: origin and scale apply. A graf that failed to open
// answers false from IsOpen and its drawing calls do nothing and answer kErrBadArgument.
class TGraf {
 public:
  // The client area of a window; released with the graf.
  explicit TGraf(HWND hwnd);
  // A w x h memory bitmap (white); 0 x 0 allowed.
  TGraf(int32_t w, int32_t h);
  // A DC the caller owns; printer marks it as a printer's.
  TGraf(HDC dc, bool printer);
  ~TGraf();
  TGraf(const TGraf&) = delete;
  TGraf& operator=(const TGraf&) = delete;

  bool IsOpen() const { return dc_ != nullptr; }
  HDC Dc() const { return dc_; }
  bool Prints() const { return printer_; }
  // How many colours the device shows: 2 to the bits per pixel, 2^24 from 24 bits up; 0 for
  // a graf that failed to open.
  int32_t NumColors() const;

  // The device's left-top shows logical point origin.
  void SetOrigin(TPoint origin);
  TPoint GetOrigin() const { return origin_; }
  // Logical units are scaled by perMille / 1000 (1000: one pixel; 100..10000).
  int SetScale(int32_t perMille);
  int32_t GetScale() const { return scale_; }
  // Drawing is limited to rgn (logical, unscaled); null removes the limit.
  int SetClipRgn(const TRgn* rgn);
  // The limit in logical coordinates; without one, the whole device. 0 or an error.
  int GetClipRgn(TRgn* out) const;

  void SetPen(const TPen& pen) { pen_ = pen; }
  int MoveTo(int32_t x, int32_t y);
  int LineTo(int32_t x, int32_t y);
  int FrameRect(const TRect& r, int32_t color);
  int FillRect(const TRect& r, int32_t color);
  // Fills with the background colour of the current draw style (white when transparent).
  int EraseRect(const TRect& r);
  int EraseRgn(const TRgn& rgn);
  // The dotted focus frame; drawn twice it leaves every pixel as it was.
  int FocusRect(const TRect& r);
  // Inverts a frame of the given thickness inside r (twice restores the pixels).
  int InvertFrame(const TRect& r, int32_t thickness);
  int InvertRect(const TRect& r);
  // The icon at its own size with its left-top at at; shaded draws it at half strength.
  int PaintIcon(const TIcon& icon, TPoint at, bool shaded = false);
  // The bitmap scaled into r.
  int PaintBitmap(const TBitmap& bitmap, const TRect& r);
  // Copies the pixels of from (in src) to the rectangle of the same size at to.
  int CopyBits(const TGraf& src, const TRect& from, TPoint to);
  // The sector of the ellipse in box filled and outlined in a palette colour, running
  // counter-clockwise from the ray through from to the ray through to.
  int Pie(const TRect& box, TPoint from, TPoint to, int32_t color);
  // The arc of the ellipse in box in a one-pixel palette colour, counter-clockwise from the
  // ray through from to the ray through to.
  int FrameArc(const TRect& box, TPoint from, TPoint to, int32_t color);

  // Text with markup (DRAWSTYLES.md) in the current draw style.
  void TextSetDrawstyle(int32_t style, int32_t variant);
  int32_t GetDrawstyle() const { return style_; }
  // The size the text takes, laid out in rect's width, in *size (width, height).
  int TextDimen(const TString& text, const TRect& rect, uint32_t flags, TPoint* size);
  // Draws the text in rect; icon, when given, goes in front of the first line.
  int TextFill(const TString& text, const TRect& rect, uint32_t flags, const TIcon* icon = nullptr);
  // Draws the text inside rect, from its left-top, without filling rect; mode bits
  // kTextRectMiddle and kTextRectSelected (DRAWSTYLES.md). 0, or kErrBadArgument
  // (nothing drawn) for other mode bits.
  int TextRect(const TString& text, const TRect& rect, uint32_t mode);
  // The region the text covers laid out in rect with TextFill's flags: one rectangle a line,
  // from its first to its last text run's edge, cut at rect unless kTextNoClip. 0,
  // kErrBadArgument (no out, closed graf) or kErrNoMemory; out is empty for no text.
  int TextRegion(const TString& text, const TRect& rect, uint32_t flags, TRgn* out);

 private:
  void applyMapping();
  int layout(const TString& text, const TRect& rect, uint32_t flags, const TIcon* icon, bool draw,
             TPoint* size);
  HDC dc_ = nullptr;
  HWND hwnd_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ oldBitmap_ = nullptr;
  bool ownsDc_ = false;
  bool printer_ = false;
  TPoint origin_{};
  int32_t scale_ = 1000;
  TPen pen_{};
  int32_t style_ = 0;
  int32_t variant_ = 0;
};

// Recording where text lands: after TextResetDragRect, every text run drawn on the calling
// thread (TextFill, TextRect) adds its rectangle, cut at the rectangle it was drawn in, in
// the graf's logical coordinates. TextDragRect answers true with the bounding box of what
// was drawn since the reset, false when nothing was; either way the recording ends.
void TextResetDragRect();
bool TextDragRect(TRect* out);

// ---- System ---------------------------------------------------------------------------
// Sounds the default beep (MessageBeep 0).
void SignalBeep();
// Sounds the beep of a kind (MessageBeep kind).
void SignalBeep(uint32_t kind);
// True while Caps Lock is on.
bool Capslock();
// Settings the user interface reads, by number: 0 double-click time (ms), 1 caret blink
// (ms), 2 scroll-bar width, 3 scroll-bar height, 4 screen width, 5 screen height,
// 6 drag threshold. -1 for another number.
int32_t GetSystemSettings(int32_t which);
// The environment record: an NT system of major version 5.
struct TEnvironment {
  bool windowsNT;
  int32_t majorVersion;
};
const TEnvironment& GetEnvironment();

// ---- Window-system wrappers ------------------------------------------------------------
// The window system's call of the same name without the U, in its UTF-16 form (the
// environment record says Windows NT): same arguments, same answers, and the window
// system's error (GetLastError) on failure. A class name below 0x10000 is an atom.
ATOM URegisterClass(const WNDCLASS* wc);
BOOL UUnregisterClass(const char16_t* classNameOrAtom, HANDLE instance);
HWND UCreateWindowEx(DWORD exStyle, const char16_t* classNameOrAtom, const char16_t* title, DWORD style,
                     int x, int y, int w, int h, HWND parent, HMENU menu, HANDLE instance,
                     void* createParam);
// UCreateWindowEx with no extended style.
HWND UCreateWindow(const char16_t* classNameOrAtom, const char16_t* title, DWORD style, int x, int y,
                   int w, int h, HWND parent, HMENU menu, HANDLE instance, void* createParam);
LRESULT USendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL UPostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL USetWindowText(HWND hwnd, const char16_t* text);
// Window and class words are pointer-sized (GWLP_*, GCLP_* and the 32-bit indices).
LONG_PTR USetWindowLong(HWND hwnd, int index, LONG_PTR value);
LONG_PTR UGetWindowLong(HWND hwnd, int index);
LONG_PTR USetClassLong(HWND hwnd, int index, LONG_PTR value);
LONG_PTR UGetClassLong(HWND hwnd, int index);
BOOL USystemParametersInfo(UINT action, UINT uiParam, void* param, UINT winIni);
// The handle of a loaded module by its file name ("x.exe", "x.dll"), or null (126).
HMODULE UGetModuleHandle(const char16_t* name);
// The running program's handle (GetModuleHandle of null).
HMODULE UGetModuleHandle(std::nullptr_t);
// Loads a library by its file name ("x.dll"): its handle, or null (126).
HMODULE ULoadLibrary(const char16_t* name);
// The named export of module, or null (127: absent, 6: null module).
FARPROC UGetProcAddress(HMODULE module, const char* name);
