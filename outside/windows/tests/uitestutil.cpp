/*
 * Logs the messages of test windows and helps check what they paint. RegisterUiClasses must run
 * before windows of these classes are created; their procedure then appends to one log shared by
 * all threads, which TakeLogged hands over and empties. The loops deliver the messages, and the
 * fill and capture helpers produce pixels that a test can compare.
 */
#include "uitestutil.h"

#include <algorithm>

namespace {

std::mutex gMu;
std::vector<Logged> gLog;

LRESULT UiLogProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  {
    // Released before painting or DefWindowProc, which can send further messages that re-enter
    // this procedure on the same thread.
    std::lock_guard<std::mutex> lock(gMu);
    gLog.push_back({h, msg, w, l});
  }
  if (msg == WM_PAINT) {
    LONG_PTR color = GetWindowLongPtr(h, GWLP_USERDATA);
    // Black is 0 as a COLORREF, so it cannot be chosen as the fill colour.
    if (color) {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      HBRUSH brush = CreateSolidBrush(COLORREF(color));
      RECT all{0, 0, 30000, 30000};
      FillRect(dc, &all, brush);  // clipped to the update region
      DeleteObject(brush);
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProc(h, msg, w, l);
}

}  // namespace

std::vector<Logged> TakeLogged() {
  std::lock_guard<std::mutex> lock(gMu);
  return std::exchange(gLog, {});
}

std::vector<UINT> MessagesOf(const std::vector<Logged>& log, HWND hwnd,
                             std::initializer_list<UINT> keep) {
  // Order and repeats are kept; an empty keep lets every message through.
  std::vector<UINT> out;
  for (const Logged& m : log)
    if ((!hwnd || m.hwnd == hwnd) &&
        (keep.size() == 0 || std::find(keep.begin(), keep.end(), m.msg) != keep.end()))
      out.push_back(m.msg);
  return out;
}

void RegisterUiClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASS plain{0, UiLogProc, u"UiLog"};
    WNDCLASS redraw{CS_HREDRAW | CS_VREDRAW, UiLogProc, u"UiLogRedraw"};
    WNDCLASS dbl{CS_DBLCLKS, UiLogProc, u"UiLogDbl"};
    RegisterClass(&plain);
    RegisterClass(&redraw);
    RegisterClass(&dbl);
  });
}

void Pump() {
  MSG m;
  // WM_QUIT does not end this loop, unlike RunMessageLoop.
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
}

uint32_t PixelAt(cairo_surface_t* s, int x, int y) {
  // Cairo may hold back drawing, so it must be flushed before the bytes are read directly.
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  uint32_t px = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
  // Drops the top byte, which holds no colour. Red reads as 0xFF0000, while as a COLORREF it is
  // 0x0000FF.
  return px & 0xFFFFFF;
}

void RunMessageLoop() {
  MSG m;
  while (GetMessage(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
}

void FillSolid(HDC dc, const RECT& r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

void FillClient(HWND hwnd, HDC dc, COLORREF c) {
  RECT r;
  GetClientRect(hwnd, &r);
  FillSolid(dc, r, c);
}

void PaintWhite(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  FillSolid(dc, ps.rcPaint, RGB(255, 255, 255));
  EndPaint(hwnd, &ps);
}

WNDPROC RegisterMdiClientCopy(const char16_t* name, WNDPROC proc) {
  WNDCLASS client{};
  if (!GetClassInfoW(nullptr, u"MDICLIENT", &client)) return nullptr;
  // Saved before the overwrite, so the caller's procedure can pass messages on to it.
  const WNDPROC system = client.lpfnWndProc;
  client.lpfnWndProc = proc;
  client.lpszClassName = name;
  return RegisterClass(&client) ? system : nullptr;
}

cairo_surface_t* ScreenPart(const RECT& r) {
  cairo_surface_t* all = WinTestCaptureScreen();
  if (!all) return nullptr;
  cairo_surface_t* part = cairo_image_surface_create(CAIRO_FORMAT_RGB24, r.right - r.left, r.bottom - r.top);
  cairo_t* cr = cairo_create(part);
  // Shifts the screen so that (r.left, r.top) lands on (0, 0): with left 100, column 130 becomes
  // 30.
  cairo_set_source_surface(cr, all, -r.left, -r.top);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(all);
  // The caller owns this surface and must destroy it.
  return part;
}
