// The simple sorted list ('@SOX'): a flat list over RefDraw whose references come from a model
// object that lists, names and formats them through selectors the user of the list chooses.
// Kept sorted by name (then by reference) when the slide's sort feature is on. The list is
// its own data source. User-interface thread only.
#pragma once

#include <cstdint>

#include "facade/refdraw.h"

constexpr uint32_t rbfSorted = 0x2000000;  // feature bit: keep the lines sorted

// The selectors a model answers, as given to 'RSGM' (zero: not answered).
struct SimBoxModel {
  uint32_t enumSel;    // (index, list) -> reference, 0 past the end
  uint32_t nameSel;    // (reference, TString*, context, list)
  uint32_t formatSel;  // (reference, TString*, context, list)
  uint32_t multiSel;   // (reference, TString*, context, column table, count, list) -> answered
};

// The list's slice. User-interface thread only.
struct SimBoxData {
  uint32_t enumSel = 0;
  uint32_t nameSel = 0;
  uint32_t formatSel = 0;
  uint32_t multiSel = 0;
  ModuleData* model = nullptr;  // not owned; null when unbound
};

extern ClassData* gSimBoxClass;  // null before the class is built
SimBoxData* SimBoxDataOf(ModuleData* list);

// -1, 0 or 1 as reference a sorts before, with or after b: the owner's 'RSCm'(list, a, b)
// when it answers nonzero, else the model's names (case folded), equal names by reference.
int SimBoxCompare(ModuleData* list, uint32_t a, uint32_t b);

// ---- Selectors ------------------------------------------------------------------------------
// 'Setu'(parent, owner, features)
// 'RSGM'(model, const SimBoxModel*, const RNList* or null) bind and fill
// 'RSAd'(ref) add   'RSDt'(ref) delete   'RSMd'(ref) changed   'RSRs' re-sort
// 'RcMv'(const RNList* moved, target or 0) reorder by drag
// 'RcDP'(ref, 0, TRect* box, context, indent) -> 1 with box narrowed to the line's text, 0 when
// it has none
// Owner hooks through 'RpSU': 'RSFt'(list, ref) nonzero filters out; 'RSCm'(list, a, b)
// compares; 'RSSH'(list, ref) nonzero takes over selecting a new entry.
