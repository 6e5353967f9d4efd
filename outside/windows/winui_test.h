// Tests only: drive the window system without a display and look at what it drew.
#pragma once

#include <cairo.h>

#include <string>

#include "windows/windows.h"

// ---- Screen, input and idle (window layer) ----------------------------------

// ---- Captures and goldens (GDI layer) ----------------------------------------
// A copy of what a DC draws on: a memory DC's bitmap, or a window DC's pixels
// from its origin to the far edge of what it may draw. Null (6) for other handles.
cairo_surface_t* WinTestCaptureDc(HDC hdc);
// Writes an image surface as a PNG file, atomically; false on failure.
bool WinTestWritePng(cairo_surface_t* image, const std::string& path);

// Comparing a capture with a golden PNG. A pixel differs when one of its
// colour channels differs by more than 16; the capture matches when at most
// maxFraction of its pixels differ and the sizes agree. On a mismatch the
// capture and a diff (differing pixels red over a faded capture) are written to
// outFolder as <golden name>.actual.png and <golden name>.diff.png. With
// KESTRUM_GOLDEN=update (refused when CI is set) the golden is rewritten.
struct WinGolden {
  bool matched = false;
  long differing = 0;   // pixels that differ
  long total = 0;       // pixels compared
  std::string actual;   // paths written on a mismatch
  std::string diff;
  std::string message;  // what happened, naming the files
};
WinGolden WinTestCompareGolden(cairo_surface_t* image, const std::string& goldenPath,
                               const std::string& outFolder, double maxFraction = 0.005);
