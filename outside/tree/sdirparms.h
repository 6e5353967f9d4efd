// The folder picker's parameter block: filled by the caller, read and answered
// by the picker class ('@SUB', class-level 'Dlog').
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/objects.h"

struct SDirParms {
  int32_t volume = 0;       // the volume record the folders belong to
  int32_t folder = 0;       // in: the folder shown first (0: the root); out: the folder chosen
  int32_t select = 0;       // a node selected first (0: the first entry; -1: none)
  int32_t chooseShown = 0;  // nonzero: the shown folder may be chosen even at the root
  TString prompt;           // shown at the top
  TString buttonTitle;      // when not empty, the OK button's title
  ModuleData* tree = nullptr;  // the live tree browsed; on OK it stays the caller's
  uint32_t flags = 0;       // 0x1 the shown folder only where 'TASV' allows; 0x2 OK from
                            // layout entry 5; 0x4 OK whatever the selection; 0x8 new folder
                            // with the current-folder button

  void Reset() { *this = SDirParms(); }
};
