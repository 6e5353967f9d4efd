// Helpers of the GDI tests: memory DCs over fresh bitmaps, pixel probes,
// temporary folders and the pinned fonts.
#pragma once

#include <gtest/gtest.h>

#include <cairo.h>

#include <string>

#include "windows/wingdi.h"
#include "windows/winui_test.h"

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

// A capture of a DC, owned.
struct Capture {
  cairo_surface_t* image;
  explicit Capture(HDC dc) : image(WinTestCaptureDc(dc)) {}
  ~Capture() { if (image) cairo_surface_destroy(image); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // The pixel at (x, y) as a COLORREF.
  COLORREF At(int x, int y) const;
  // True when every pixel equals other's.
  bool SameAs(const Capture& other) const;
  // How many pixels of the block are c.
  int Count(int x, int y, int w, int h, COLORREF c) const;
};

// A region's rectangles listed as text, for failure messages.
std::string Describe(HRGN rgn);

// A temporary folder, removed with its files.
struct TempFolder {
  std::string path;
  TempFolder();
  ~TempFolder();
};

// The goldens' folder and this program's output folder.
std::string GoldenPath(const std::string& name);
std::string OutputFolder();

// Text tests pin fontconfig to the project's fonts.conf before first use.
void PinFonts();
