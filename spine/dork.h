// Open-file objects ('@DRK'), the base of the run log and the chunk store.
#pragma once

#include "footing/footing.h"
#include "spine/objects.h"

struct DorkData {
  TFile* file;      // held, or null
  TFile* borrowed;  // the same file when adopted without ownership: never closed here
  int created;      // 1 when this object created the file
};

// DorkFind's answer when two or more objects hold the file.
constexpr intptr_t kDorkMany = -1;

extern ClassData* gDorkClass;

// True when self is the last open-file object holding this TFile, so closing
// it is self's to do.
bool DorkLastHolder(ModuleData* self, TFile* file);

// The open-file object that holds the file at location: null when none,
// kDorkMany (as a pointer) when several do.
ModuleData* DorkFind(const TFileLoc* location);
