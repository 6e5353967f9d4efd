// The one tooltip window of the user interface: a topmost pop-up near the pointer that
// never activates and never takes input. User-interface thread only; nothing is locked.
#pragma once

#include "footing/footing.h"
#include "footing/footing_ui.h"
#include "spine/objects.h"

// With text: shows it for item near point (item coordinates, as mouse selectors give them),
// replacing the tooltip shown before. With a null text: hides the tooltip (nothing when none
// is shown). The answer is 1 when a tooltip window is up afterwards, else 0; nothing is shown
// when the screen's size reads 0 or the window cannot be made (reported through Debug).
int ShowTooltip(const TString* text, ModuleData* item, const TPoint* point);

// Where a tooltip of size goes for the pointer at p over an item whose top and bottom are
// itemTop and itemBottom (all in screen coordinates) on a screenW x screenH screen: below
// the pointer, or above it when there is no room below, and kept on the screen.
TRect TooltipPlace(TPoint size, TPoint p, int32_t itemTop, int32_t itemBottom, int32_t screenW,
                   int32_t screenH);

// The tooltip window shown, null when none; its text (empty when none).
HWND TooltipWindow();
const TString& TooltipText();

// The window class's name and the draw style and colours of a tooltip.
constexpr const char16_t* kTooltipClass = u"Kestwin Tooltip";
constexpr int32_t kTooltipStyle = 41;
constexpr int32_t kTooltipTextColor = 54;
constexpr int32_t kTooltipBackColor = 55;
