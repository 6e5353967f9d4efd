// Media names: the names of a storage set's members, numbered set names, and the
// names written to media.
#pragma once

#include <cstdint>

#include "footing/footing.h"

// *name = "%d-%s" of (member index + 1) and the set name when the index is 0 or above;
// else "%.17s [%03u]" of the set name and a number above 0, or "%.17s [...]" for a
// number below 0 (index below 0 with number 0 is a Debug report and an empty name). 0.
int ArcPack(TString* name, int memberIndex, const TString* setName, int number);

// Splits a member name ("%d-%s") and a numbered set name ("%s [%d]"). A member name
// is replaced by its set name. Any out pointer may be null: *memberIndex is -1 without a
// member number, *setName empty; *number 0 and *baseName the whole name without a
// bracketed number. 0.
int ArcNameUnpack(TString* name, int* memberIndex, TString* setName, int* number, TString* baseName);

// *mediaName = the member name of the index (0 or above) in the set; for a removable
// disk set ('KTPd') cut to its first 4 and last 7 characters and made fit for a volume
// label. 0.
int ArcMediaName(TString* mediaName, int memberIndex, const TString* setName, uint32_t kind);
