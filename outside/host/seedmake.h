// The seed maker: makes in the main store what a seed plan names (a file storage
// set, the source and restore folders as subvolumes of the local station, a backup
// and a restore script) and writes the two scripts' run documents.
#pragma once

#include <string>

#include "seed.h"

struct ModuleData;

// Makes what plan names in store, the open main store (HostMainStore), writes the
// run documents and saves the store. 0, or a code with *error saying why: a plan
// naming a script, set, set file or run document that exists, or a missing folder,
// is refused before anything is made (-1023, -1013, -1010, -1101). A failure
// while making leaves made what was made before it.
int HostSeed(ModuleData* store, const SeedPlan& plan, std::string* error);
