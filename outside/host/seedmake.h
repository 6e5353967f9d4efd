// The seed maker: makes in the main store what a seed plan names (a file storage
// set, the source and restore folders as subvolumes of the local station, a backup
// and a restore script) and writes the two scripts' run documents.
#pragma once

#include <string>

#include "seed.h"

struct ModuleData;

// Makes what plan names in store and saves the store. 0, or a code with *error
// saying what failed; a plan naming a set or script that already exists is refused
// and changes nothing.
int HostSeed(ModuleData* store, const SeedPlan& plan, std::string* error);
