// Helpers of the GDI tests: memory DCs over fresh bitmaps, region texts,
// temporary folders and the pinned fonts; captures in drawtest.h.
#pragma once

#include <string>

#include "drawtest.h"
#include "windows/wingdi.h"

// A memory DC with a w x h bitmap painted white.
struct MemDc {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  MemDc(int w, int h, COLORREF fill = RGB(255, 255, 255));
  ~MemDc();
  MemDc(const MemDc&) = delete;
  MemDc& operator=(const MemDc&) = delete;
  operator HDC() const { return dc; }
};

// A region's rectangles listed as text, for failure messages.
std::string Describe(HRGN rgn);

// A temporary folder, removed with its files.
struct TempFolder {
  std::string path;
  TempFolder();
  ~TempFolder();
};

// Text tests pin fontconfig to the project's fonts.conf before first use.
void PinFonts();
