// '@PLC', the local station provider (store module 'PPR1'): a subclass of '@PPR'
// (windisk/pcpro.h) for the drives and shares of this computer (station kind 2).
//  'PmSt' (store, provider) once: shows the local records under the desktop 'PDsk'
//         and forgets those nothing needs (no subvolume, script, link or mount).
//  'vpGC' (rec) the local volume tracker for a local record, else 0.
//  'vpKV' (rec) sets or clears the linked flag 0x400: 0 or the fetch error.
//  'VpGT' (rec, int32_t* out, ModuleData** out) both 0; answers -1.
//  'VpGL' (station, ModuleData** out) unless *out is set: the station's provider
//         controller when it is the desktop; 0.
//  'VpAd' (int32_t* out, PcFsVolInfo*, TWinDisk*) a volume added through the tracker: 0.
//  'VpPo' () the tracker polls now: 0.
//  'VpEI' (const TPCFolderLoc*) an unlisted record of the folder's volume, named by
//         the module's thread 'PXVL': 0, or the volume's or the store's error.
//  'VpCS' (const TPCFolderLoc*) an unlisted subvolume of that folder under the
//         'PXVL' record: its refnum, 0 when none could be made.
#pragma once

#include <cstdint>

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gPcLocProClass;

constexpr uint32_t kLocalVolumesSig = "PPR1"_fc;
constexpr uint32_t kLocalVolumeClass = "@VLC"_fc;  // answers 'VpSA' (store) with the tracker
constexpr uint32_t kExecVolumeKey = "PXVL"_fc;
