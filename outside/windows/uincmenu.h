// The frame's menu bar and the system menu as the non-client code uses them.
// The menu module fills the interface; until it does, a bar has height 0 and
// the calls do nothing. Every call is made with the core's lock not held.
#pragma once

#include "windows/winuser.h"
#include "windows/wingdi.h"

namespace winui {

// How a menu bar's loop starts.
enum class BarStart {
  kClick,     // a press on the bar at a screen point
  kKey,       // Alt released alone, or F10: the first item selected
  kMnemonic,  // Alt with a character: the item it names
};

struct NcMenu {
  // The height of hwnd's menu bar laid out width pixels wide; 0 without a bar.
  int (*barHeight)(HWND hwnd, int width);
  // Draws hwnd's bar into a window DC of it, at rect (window coordinates).
  void (*drawBar)(HWND hwnd, HDC dc, const RECT& rect);
  // The bar item at a screen point, or -1.
  int (*hitBar)(HWND hwnd, POINT screen);
  // Runs the bar's loop (returns when it ends).
  void (*trackBar)(HWND hwnd, BarStart how, POINT screen, char16_t mnemonic);
  // Shows hwnd's system menu with its top-left at a screen point and runs its
  // loop; the command chosen comes to hwnd as WM_SYSCOMMAND.
  void (*trackSystemMenu)(HWND hwnd, POINT screen);
};

// The interface in use: the one installed, else the empty one.
const NcMenu& NcMenuOf();
// Installs the menu module's interface (null: back to the empty one).
void InstallNcMenu(const NcMenu* menu);

// The colours frames and menus share.
constexpr COLORREF kFace = RGB(192, 192, 192);
constexpr COLORREF kLight = RGB(255, 255, 255);
constexpr COLORREF kShadow = RGB(128, 128, 128);
constexpr COLORREF kDark = RGB(64, 64, 64);

// Fills r (nothing when it is empty) with a solid colour.
inline void Fill(HDC dc, RECT r, COLORREF c) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

}  // namespace winui
