// '@HRC', the host's roots of the provider tree (a subclass of '@PCO', store module
// 'HRC1'): the volumes container 'PVol' and the storage-sets container 'PArc', which
// the other controllers put theirs and their providers under.
//  'Setu' (store, _, b) set up as module 'HRC1'.
//  'PmSt' (store, provider) makes each container under the root once, when its global
//         is unset, sets the global and tells the store's controllers ('TSTM'),
//         which then start again and find it.
#pragma once

#include <cstdint>

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gHostRootsClass;
constexpr uint32_t kHostRootsModule = "HRC1"_fc;
constexpr int32_t kVolumesRootTexts = 17570;
constexpr int32_t kSetsRootTexts = 17571;
