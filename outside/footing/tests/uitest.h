// Helpers of the drawing tests: captures of a graf, the host's images from the
// source tree, pinned fonts and UTC local time; the rest in drawtest.h.
#pragma once

#include "footing/footing_ui.h"
#include "windows/tests/drawtest.h"

// A capture of a graf's pixels, owned.
struct Shot : Capture {
  explicit Shot(const TGraf& g) : Capture(g.Dc()) {}
};
