// Tests only: drive the window system without a display and look at what it drew.
#pragma once

#include <cairo.h>

#include <string>

#include "windows/windows.h"

// ---- Screen, input and idle (window layer) ----------------------------------

// ---- Captures and goldens (GDI layer) ----------------------------------------
