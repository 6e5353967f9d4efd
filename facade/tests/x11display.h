// The window layer on a private Xvfb for one test: the X11 backend chosen before the
// scene is set up, and the default again once the server is ended.
#pragma once

#include <stdlib.h>

#include <string>

#include "windows/tests/xserver.h"
#include "windows/winui_test.h"

namespace ft {

class X11Display {
 public:
  // Starts the server and points the layer at it; false, with why, when it did not start.
  // The environment first: the user-interface thread may use the layer at any time, and the
  // next use after the close chooses the backend from it.
  bool Open(std::string* why) {
    display_ = xvfb_.Start(20000, why);
    if (display_.empty()) return false;
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("KESTRUM_DISPLAY", "x11", 1);
    WinTestDisplayClose();
    WinTestTakeDebugLines();
    return true;
  }
  // Returns the layer to its default backend and ends the server.
  void Close() {
    unsetenv("KESTRUM_DISPLAY");
    WinTestDisplayClose();
    xvfb_.Stop();
  }
  // True once Open succeeded.
  bool IsOpen() const { return !display_.empty(); }

 private:
  xtest::Server xvfb_;
  std::string display_;
};

// The shown pop-up menu's top-left on the screen, (0, 0) while none is shown. Asked of the
// window layer from the test's thread: the user-interface thread is inside the menu loop,
// which serves no sends.
inline POINT PopupMenuOrigin() {
  RECT r{};
  if (HWND popup = FindWindow(u"MenuPopup", nullptr)) GetWindowRect(popup, &r);
  return POINT{r.left, r.top};
}

}  // namespace ft
