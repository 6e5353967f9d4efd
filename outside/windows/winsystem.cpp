// The system's measures, the work area and beeps.
#include "windows/uiinternal.h"

using winui::Guard;

using winimpl::St;

namespace {

// The measures that do not depend on the screen: one table, read without the
// lock (the frame code measures with the lock held). -1: not one of them.
int FixedMetric(int index) {
  switch (index) {
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return 16;
    case SM_CYCAPTION: return 18;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return 3;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR: return 32;
    case SM_CYMENU: return 19;
    case SM_CXMIN:
    case SM_CXMINTRACK: return 112;
    case SM_CYMIN:
    case SM_CYMINTRACK: return 27;
    case SM_CXMINIMIZED: return 160;
    case SM_CYMINIMIZED: return 24;  // a caption and a dialogue frame
    case SM_CXSIZE:
    case SM_CYSIZE: return 18;
    case SM_CXFRAME:
    case SM_CYFRAME: return 4;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK: return 4;
    case SM_CXEDGE:
    case SM_CYEDGE: return 2;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CXDRAG:
    case SM_CYDRAG: return 4;
    case SM_MOUSEWHEELPRESENT: return 1;
    default: return -1;
  }
}

}  // namespace

int GetSystemMetrics(int index) {
  if (int fixed = FixedMetric(index); fixed >= 0) return fixed;
  int width, height;
  RECT work;
  {
    Guard g(St().mu);
    const winui::Screen& s = winui::Scr();
    width = s.width, height = s.height, work = s.work;
  }
  switch (index) {
    case SM_CXSCREEN: return width;
    case SM_CYSCREEN: return height;
    case SM_CXFULLSCREEN: return work.right - work.left;
    case SM_CYFULLSCREEN: return work.bottom - work.top - FixedMetric(SM_CYCAPTION);
    case SM_CXMAXTRACK: return width + 12;
    case SM_CYMAXTRACK: return height + 12;
    default: return 0;
  }
}

BOOL SystemParametersInfoW(UINT action, UINT, void* param, UINT) {
  if (action != SPI_GETWORKAREA || !param)
    return winimpl::Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  Guard g(St().mu);
  *static_cast<RECT*>(param) = winui::Scr().work;
  return 1;
}

BOOL MessageBeep(UINT type) {
  Guard g(St().mu);
  winui::Scr().beeps.push_back(type);
  return 1;
}
