// Input handlers of the item classes: the root pane's routing of keys, clicks, the wheel,
// the pointer and help, and the items' tooltip and shortcut handlers. items.cpp defines
// them into the classes' tables. User-interface thread only; nothing is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"

// ---- Item ----
// 'iSTl': shows the item's tooltip near the pointer now (nothing without a tooltip text).
void itemShowTooltip(ModuleData* self);
// 'iHTl': hides the tooltip and stops both tooltip timers.
void itemHideTooltip(ModuleData* self);
// 'ISAc': binds the accelerator text's key to the item at its root pane; the root pane's answer.
intptr_t itemSetAccel(ModuleData* self, const TString* text);

// ---- RootPane ----
// 'IOpK': routes an operation key; 1 when something used it, else 0.
intptr_t rootpOpKey(ModuleData* self, uint32_t flags, int32_t key);
// 'IKey': routes a character; the answer of the item that got it.
intptr_t rootpKey(ModuleData* self, uint32_t flags, int32_t ch);
// 'SKCt': binds (key non-zero) or unbinds (key 0) item's shortcut key with modifiers.
void rootpSetKeyCtrl(ModuleData* self, ModuleData* item, int32_t key, uint32_t modifiers);
// 'ICDw', 'ICUp': a mouse button at point; 0 when the root pane is hidden, else 1.
intptr_t rootpClickDown(ModuleData* self, const TPoint* point, uint32_t flags);
intptr_t rootpClickUp(ModuleData* self, const TPoint* point, uint32_t flags);
// 'RMsM': the pointer at point (null: none); hover notices and tooltip timers.
void rootpMouseMoved(ModuleData* self, const TPoint* point, uint32_t flags);
// 'IWhl': the wheel at point; the answer of the item under it, or 0.
intptr_t rootpWheel(ModuleData* self, const TPoint* point, int32_t notches);
// 'IMCp', 'IMRl': takes or ends the capture; the window's answer ('WMCp', 'WMRl').
intptr_t rootpMouseCapture(ModuleData* self, ModuleData* item);
intptr_t rootpMouseRelease(ModuleData* self);
// 'ICCp': asks the capturing item to end its drag.
void rootpCancelCapture(ModuleData* self);
// 'RHpR': broadcasts 'HID '(help id, point, item) to port 'HlpP' for item, the item under
// point, the keysink or the root pane, the first of them given.
void rootpHelpRequest(ModuleData* self, ModuleData* item, const TPoint* point);
// 'RUsR': the object that is told 'IUNt' of input before it is routed (null: none).
void rootpUserReg(ModuleData* self, ModuleData* observer);

// Tooltip timings (ms) of the root pane's timers.
constexpr unsigned kTooltipShowDelay = 750;
constexpr unsigned kTooltipHideDelay = 5750;
// True while an item's tooltip is up (between 'iSTl' and 'iHTl').
bool TooltipShowing();
// An item goes away: a tooltip its timers would show or hide is hidden now.
void TooltipItemGone(ModuleData* item);
