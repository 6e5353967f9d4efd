// Shared by the source files of '@ARC'; outside the class's interface.
#pragma once

#include <cstdint>

#include "vaults/arc.h"

// Debug-log codes of the storage sets: area 7, level 3 for failures to open or
// create a catalog, level 5 for the others.
constexpr int kArcLogFail = 0x703;
constexpr int kArcLogNote = 0x705;

// The instance data of a set.
inline ArcData* ArcDataOf(ModuleData* self) { return SliceOf<ArcData>(self, gArcClass); }

// Each source file of the class adds its handlers to the class here; ArcClassBuild
// calls them in turn.
void ArcSegBuild(ClassData* cls);   // segments, members, space (arcseg.cpp)
void ArcSessBuild(ClassData* cls);  // sessions and snapshots (arcsess.cpp)
void ArcDevBuild(ClassData* cls);   // devices and truncation (arcdev.cpp)
void ArcMatchBuild(ClassData* cls); // compression, search and match (arcmatch.cpp)

// The catalog store of the set, 0 while closed.
inline ModuleData* ArcStoreOf(ModuleData* self) { return ArcDataOf(self)->store; }

// Saves the set as 'FUpd' does: the open result while it is nonzero, the catalog
// file's lock code, or the save's code; 0 with the set saved and 'XCtM' broadcast.
intptr_t ArcUpdate(ModuleData* self);

// Disposes every live catalog tree of the set ('Tdsp' to the pool keyed by the
// catalog store); nothing while closed.
void ArcDisposeTrees(ModuleData* self);

// A file set's recorded data end in its data file: the member data's start plus the
// last member's recorded position (never before the end of the last segment); 0 for
// any other set.
uint64_t ArcRecordedDataEnd(ModuleData* self);

// The bytes a file set's data file holds past the recorded data end while the data may
// grow (its catalog aside, 'Rgds' 0): those of a session that failed (a full disk),
// which no catalog names. 0 otherwise. *doc (may be null) gets the data file, *end the
// recorded end, when there are such bytes.
uint64_t ArcBytesPastData(ModuleData* self, TFile** doc, uint64_t* end);

// Tells the tracker ('KTUp') that the set is open (1) or closed (0); nothing without one.
void ArcTellTracker(ModuleData* self, int open);
