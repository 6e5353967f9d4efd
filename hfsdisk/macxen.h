// '@MEN' MacXen (parent '@XEN', mover/xen.h): the source stage of a backup of a Mac
// volume; the volume names it for 'VEnC'. The base walks the tree and writes the
// stream; this class makes the fetch records (MacFetchItem, hfsdisk/macfetch.h) and
// stamps backup dates on the client after the backup is recorded.
//  'Setu' (executor, EngineStoreBlock*) passes first; then reads the script's stamp
//         switches ('ExGO' kind 'OSht': 'StpV' volume, 'StpD' folders, 'StpF'
//         files). The base's answer.
//  'PDsP', 'Dspo' () passed on.
//  'Xeaf' () a new MacFetchItem, or 0 when memory is short. 'Xerf' (record) resets it.
//  'Xebf' (record, folder's TreeNodeInfo* or 0, file's TreeNodeInfo*) the record's
//         mode (low 16 bits of the file's), byte 10 (1 when fetch flag 1 is set),
//         fork lengths and name from the node: 0.
//  'Xere' (code) reports it ('EnEf' class 3, (16815, 'ReEr')): 0.
//  'Xevr' (TDate*) with volume stamps on, 'VSVo' to the source volume: 0.
//  'Xedr' (folder, u64 folder id, TDate*) with folder stamps on, 'VSDy': 0 always.
//  'Xefr' (parent, u64 folder id, const TString* name, TDate*) with file stamps on,
//         'VSFi': 0 always (a stamp the client cannot set is not a backup failure).
#pragma once

#include <cstdint>

#include "hfsdisk/macxstage.h"
#include "spine/objects.h"

extern ClassData* gMacXenClass;  // '@MEN'

constexpr uint32_t kMacXenSig = "@MEN"_fc;
