// The host's station object, registered under the key 'TSTO': it checks the list
// of sources a backup is given and expands a station into its volumes.
//
// 'SgVR'(RNList* list, expand, mode, flags) -> 0, or -1 when no main store is
// registered ('ALMO') or it has no provider tree. The list holds provider refnums
// of the main store's provider tree ('PRO1'); afterwards it holds, in order:
//  - each volume (a provider that is not a container) as it was;
//  - each station (the desktop container 'PDsk', or a container with the station
//    attribute kHostStationAttr) as it was when expand is -1, or in its place the
//    volumes shown in it when expand is 0;
//  - nothing for a container that is not a station, nor for a refnum the tree does
//    not show: each of these is refused with a line in the running execution's log
//    ('EnLf' class 0, text 16600 'SgNV'), or in the debug log without one.
// mode (-3 no user, -1 default) and flags (1 outside test mode) are not needed here.
#pragma once

#include <cstdint>

#include "spine/fourchar.h"
#include "spine/objects.h"

constexpr uint32_t kHostStationsKey = "TSTO"_fc;
constexpr uint32_t kHostDesktopGlobal = "PDsk"_fc;  // the local desktop container
constexpr uint32_t kHostStationAttr = 0x200;        // provider attribute of a station
constexpr uint32_t kHostContainerAttr = 0x2;        // provider attribute of a container

// Makes the station object and registers it under 'TSTO' (once): the object.
ModuleData* HostStationsMake();
// Unregisters and disposes of the object made by HostStationsMake.
void HostStationsDrop();
