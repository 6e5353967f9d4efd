// '@EDi': the discovery object of an execution thread. When a progress object of
// the execution makes its status display, the display asks it for its owner; it
// finds an execution progress pane once, by a broadcast, and keeps it.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gExecDiscClass;

constexpr uint32_t kExecDiscSig = "@EDi"_fc;

// The '@EDi' slice, built at 'Setu'. The object has a monitor of its own ('NwHF'),
// which guards both fields.
struct ExecDiscData {
  ModuleData* owner = nullptr;  // the pane found, null until found
  TString name;                 // the execution's name, handed to the pane
};

// Selectors: 'Setu' no owner, no name; 'Dspo'; 'exdn' (const TString*) sets the name;
// 'StFO' (a, ...) the owner, asked once of pool 'PExH' with ('ExPN', ModuleData** owner,
// TString* name, a, 0) until some pane answers; null while none does; 'StCO' 0.
