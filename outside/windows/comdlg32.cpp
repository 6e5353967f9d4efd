// comdlg32.dll: the export found through LoadLibrary and GetProcAddress.
#include "windows/printinternal.h"

extern "C" __attribute__((visibility("default"))) HRESULT PrintDlgExW(PRINTDLGEXW* pd) {
  return winui::print::PrintDlgEx(pd);
}
