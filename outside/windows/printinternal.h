// Printing's calls inside the layer (print.cpp).
#pragma once

#include <string>

#include "windows/wingdi.h"

namespace winui::print {

// A new printer DC (600 dpi, Letter); null when out of memory.
HDC NewPrinterDc();
// A printer DC is being deleted: a document it never ended is removed.
void PrinterDcGone(HDC hdc);
// The file name (without ".pdf") a document name becomes: UTF-8, no path
// separators, controls or reserved characters, no leading dots, at most 120 bytes.
std::string SafeName(const char16_t* docName);
// comdlg32.dll's PrintDlgExW.
HRESULT PrintDlgEx(PRINTDLGEXW* pd);

}  // namespace winui::print
