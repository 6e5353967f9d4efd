// '@LCC', the local computer container (store module 'LDC1'): a subclass of '@PCO'
// owning the desktop container 'PDsk' under 'PVol', where the local volumes show.
//  'PmSt' (store, provider) makes the container once, when the provider has 'PVol',
//         and sets the global 'PDsk' to it.
//  'PGSN' (_, TString* out) "100". 'PAbl' (_, intptr_t* out, kind) 0x20, with
//         0x400000 for 'VAbl': 0. 'PmIM' (rec, DbInstance*) the instance is the controller
//         itself, which answers none of a client's calls ('nDfG', 'nRsv', 'nCdw', 'nDfS'): 0.
//  'VGtL' (_, RNList* out, mode, open mode) the local volumes: mode 2 the system
//         volume, 3 and 4 every one, else those mounted, readable, not locked or empty
//         and no storage-set media: 0, or -1 without the local volume controller.
//  'VRSV' (container, int32_t* out) a folder of a network share picked in the
//         network's live tree '@NET' with the picker '@SUB': the share's record is
//         found or added, a folder below its root becomes a subvolume (*out). 0, -1
//         without picker, network tree or volume controller, -1201 cancelled, or the
//         share's information error (alerted).
#pragma once

#include <cstdint>

#include "hostio/folderloc.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gLocalConClass;

constexpr uint32_t kLocalConSig = "LDC1"_fc;
constexpr uint32_t kVolumesGlobal = "PVol"_fc;
constexpr uint32_t kDesktopFlags = 0x41000202;

// The record of the volume (drive or share) holding folder among the local records
// of the volume controller ctl ('PPR1'), added when there is none: its refnum, or 0
// with *error the volume's information error.
int32_t VolumeRecordOf(ModuleData* ctl, const hostio::TPCFolderLoc& folder, int* error);
