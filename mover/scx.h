// The scan executor '@SCX' (parent '@roo'): reads every member of a storage set from
// the first requested address to the end through the device input stage and the
// archive scanner, on the caller's thread. A verify (recatalog flag 0) hands the
// scanner each session's catalog tree to flag what it meets, appends the catalogued
// files not met to the block's result tree (every file of a session whose data it never
// meets, reported) and counts against the catalog's totals, and reads no record past
// the end of the catalog's last segment ('Gusd');
// a recatalog rebuilds segments, sessions (their trees filled by the scanner),
// snapshots and member records from the media, saving the catalog every ten minutes
// (the window layer's clock), at each session end and at the end.
//
// Class selector:
//  'EnBk'(EngineScavBlock*) -> the block's result: 0, -1 (the scanner cannot be set
//    up, too little memory, no driver), the lock test's, truncation's, device login's
//    or catalog save's code, or the code a stage ends the run with.
// Sent by the scanner: 'ArRq'(u64 address, XcaReqBlock*, skip), 'ArSS'(XcaData*,
// const archive::FASegment*), 'ASSt', 'AESt'(TMemory*), 'ArDF'(TreeNodeInfo*, flag),
// 'ArGM'(int32_t* member, TString* name); by the device library while a member is
// wanted: 'RDNx'(RunDevSpData*), 'RDCh'(member, TString* name) -> 0 keep waiting or
// -1 given up, 'RDCn' -> the execution's 'EnCQ'.
// Reports to the execution: 'EnEf'(class, TString*), 'EnLf', 'EnSf', 'EnAf', 'EnPr'.
#pragma once

#include <cstdint>

#include "spine/objects.h"

extern ClassData* gScxClass;  // '@SCX'

// Bytes of free memory the scan keeps aside; a budget below it stops the run.
constexpr int64_t kScxMinMemory = 98304;
// Milliseconds between unforced catalog saves of a recatalog.
constexpr uint32_t kScxSaveInterval = 600000;
