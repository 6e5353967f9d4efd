// Helpers of the drawing tests of the window layer and of what draws over it:
// captures with pixel probes, the goldens' and output folders, and a rerun of a
// golden test under a home with other fonts.
#pragma once

#include <gtest/gtest.h>

#include <cairo.h>

#include <string>
#include <vector>

#include "windows/wingdi.h"
#include "windows/winui_test.h"

// A capture of a DC, owned.
struct Capture {
  cairo_surface_t* image;
  explicit Capture(HDC dc) : image(WinTestCaptureDc(dc)) {}
  ~Capture() {
    if (image) cairo_surface_destroy(image);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // The pixel at (x, y) as a COLORREF.
  COLORREF At(int x, int y) const;
  // True when the sizes agree and every pixel equals other's.
  bool SameAs(const Capture& other) const;
  // How many pixels of the block are c, and how many are not.
  int Count(int x, int y, int w, int h, COLORREF c) const;
  int CountNot(int x, int y, int w, int h, COLORREF c) const;
  // The leftmost column of the block holding a pixel other than c; -1 when none.
  int FirstInk(int x, int y, int w, int h, COLORREF c) const;
};

// The goldens' folder and this program's output folder.
std::string GoldenPath(const std::string& name);
std::string OutputFolder();
// Compares image with the golden of that name (failing the test with the
// comparison's message) and destroys it.
void ExpectGolden(cairo_surface_t* image, const char* name);

// Runs this program's test `filter` in a child with KESTRUM_GOLDEN=compare and a
// fresh home (removed after) that holds the DejaVu faces whose file names contain
// one of faces and a user font configuration swapping DejaVu Sans for DejaVu Serif.
// Fails the calling test unless some face was copied and the child passed.
void RunInOtherFontHome(const std::vector<std::string>& faces, const std::string& filter);
