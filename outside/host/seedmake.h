// The seed maker: makes in the main store what a seed plan names (a file storage set
// or a removable-disk set, the source and restore folders as subvolumes of the local
// station, a backup and a restore script; optionally a duplicate script, and a
// transfer script with the second file set it copies into) and writes the scripts'
// run documents.
#pragma once

#include <cstdint>
#include <string>

#include "seed.h"

struct ModuleData;

// Makes what plan names in store, the open main store (HostMainStore), writes the
// run documents and saves the store. 0, or a code with *error saying why: a plan
// naming a script, set, set file or run document that exists, a name that is not
// plain (SeedPlainName) or a missing folder is refused before anything is made
// (-1023, -1013, -1010, -1101). A failure while making makes nothing: what it made
// on disk is taken away and the store reopened from its file (HostMainStoreRevert).
int HostSeed(ModuleData* store, const SeedPlan& plan, std::string* error);
// The local station's volume for folder (an absolute Linux path on a drive of the drive
// table): a subvolume under the record of the drive that holds it, or that record for
// the drive's own root; its refnum, or 0 with *error. local is the local station's
// volumes module.
int32_t HostFolderVolume(ModuleData* local, const std::string& folder, std::string* error);
// For tests: the seed's step number step (from 1) fails; 0, none.
void HostSeedFailAtStep(int step);
