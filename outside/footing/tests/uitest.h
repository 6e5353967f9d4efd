// Helpers of the drawing tests: captures of a graf, the host's images from the
// source tree, pinned fonts and UTC local time.
#pragma once

#include <gtest/gtest.h>

#include <cairo.h>

#include <string>

#include "footing/footing_ui.h"
#include "windows/winui_test.h"

// A capture of a graf's pixels, owned.
struct Shot {
  cairo_surface_t* image;
  explicit Shot(const TGraf& g) : image(WinTestCaptureDc(g.Dc())) {}
  ~Shot() {
    if (image) cairo_surface_destroy(image);
  }
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;
  COLORREF At(int x, int y) const;
  bool SameAs(const Shot& other) const;
  // How many pixels of the block are not c.
  int CountNot(int x, int y, int w, int h, COLORREF c) const;
  // The leftmost column of the block holding a pixel other than c; -1 when none.
  int FirstInk(int x, int y, int w, int h, COLORREF c) const;
};

std::string GoldenPath(const std::string& name);
std::string OutputFolder();
