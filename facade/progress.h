// The progress item: a bar, a pie or a turning dial. Lives on the user-interface thread;
// nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"
#include "spine/timer.h"

// Styles of 'PrSS'.
constexpr int32_t kProgressBar = 0;
constexpr int32_t kProgressPie = 1;
constexpr int32_t kProgressDial = 2;

// The Progress slice. User-interface thread only.
struct ProgressData {
  int32_t style = -1;
  int32_t position = 0;  // 0..total
  int32_t total = 0;
  int32_t dialSpeed = 0;         // 0..100, dial only; 0 stands still
  TTimer* dialTimer = nullptr;   // owned; sends 'PrAn' at the dial's interval
  TTicker dialTicker;            // since the timer was made or last stepped early
};

extern ClassData* gProgressClass;  // '@prg'; null before it is built

// The Progress slice of a progress item (the object must be one).
ProgressData* ProgressDataOf(ModuleData* progress);

// The dial's timer interval in ms for a speed of 1..100: (speed - 100)^2 / 100 + 10.
int32_t ProgressDialInterval(int32_t speed);

// ---- Selectors ----------------------------------------------------------------------------
// 'Setu'(parent, style) -> 'PrSS' answer; total 40 afterwards.
// 'PrSe'(position, total): a negative total keeps it; a negative position steps one on,
//   wrapping to 0 at the total; a position past the total is lowered to it. Invalidates
//   when either changed.
// 'PrDS'(speed): dial only; 0..100, 0 stops the timer.
// 'PrAn': one dial step ('PrSe' -1, -1) while the speed is above 0.
// 'PrSS'(style) -> the style when unchanged, else 0; 50 for a dial, a stop otherwise.
// 'IUpd'(graf, region): draws the bar, the pie or the dial.
