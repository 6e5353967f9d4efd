// The Windows 2000 system databases as backup items.
//
// '@ACD' Win2Db (parent '@roo'): backs up one database (kind 1 Active Directory,
// 2 Certificate Services, 4 COM+ registration) into a database folder with its
// state file (W2KDB.md), and restores it from there, through a controller.
//  'WdBa' (kind, controller, const TPCFolderLoc* destination) the backup, run in
//         task 'DTsk': 0 or the first failure (reported 'EnEf' class 3).
//  'WdRe' (kind, operation (3 restore), controller, const TPCFolderLoc* folder
//         holding the database folder, const TPCFolderLoc* restore-to folder,
//         int32_t* restart flag, no-record flag) the restore, run in task 'DTsk':
//         0 (also without a database folder or state file), or the failure.
//  'WRdB' / 'WRdA' / 'WRdE' / 'WDFR' the controller's calls back (protocol below).
//
// The controller protocol, answered by '@ADL' (this machine) and '@ADR' (a
// client); every selector answers 0 or an error code:
//  'WFet' (item or 0) begins / ends a backup; 'WGOS' (TPCFolderLoc* out) the
//  Windows folder; 'WEnm' (u32 index, Win2DbFileInfo* out) file n, -1024 after
//  the last; 'WFFi' (Win2DbFData*) requests a file; 'WFPo' () serves it: 1 busy,
//  0 done; 'WFDa' (buffer, u32* count) reads it; 'WDmp' (item or 0) begins / ends
//  a restore; 'WSOS' (saved Windows folder, restore-to folder); 'WDRt'
//  (Win2DbFData*, Win2DbFileInfo*), 'WDDa' (Win2DbFData*, data, u32 count),
//  'WDCl' (Win2DbFData*) one file; 'WDFl' () waits for every file's result;
//  'WRCm' (0 complete, -1 cut short) finishes the restore.
//
// '@ADL' Win2DbLoc (parent '@roo'): the controller of this machine, over hostio's
// database functions. 'Setu' (kind).
// '@ADR' Win2DbRem (parent '@VRR'): the controller of a client, through the
// client commands 'WFet' and 'WWrt'. 'Setu' (VRemTrack's six: connection,
// providers, client refnum, volume refnum, drive, folder; then kind).
#pragma once

#include <cstdint>

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gWin2DbClass;     // '@ACD'
extern ClassData* gWin2DbLocClass;  // '@ADL'
extern ClassData* gWin2DbRemClass;  // '@ADR'

constexpr uint32_t kWin2DbSig = "@ACD"_fc;
constexpr uint32_t kWin2DbLocSig = "@ADL"_fc;
constexpr uint32_t kWin2DbRemSig = "@ADR"_fc;
constexpr int kWin2DbTextGroup = 17577;

// The state file (W2KDB.md).
constexpr uint32_t kW2dbChunkType = "WDB#"_fc;
constexpr int32_t kW2dbChunkId = 1000;
constexpr uint32_t kW2dbHeaderTag = "ADs."_fc;
constexpr uint32_t kW2dbHeaderSize = 420;
constexpr uint32_t kW2dbEntrySize = 1432;
constexpr int kW2dbMaxPath = 711;  // units of an entry's path, its zero not counted
constexpr uint32_t kW2dbTransfer = 65536;

// Codes.
constexpr int kW2dbOffline = -3116;   // the database service is not running
constexpr int kW2dbNoLibrary = -1012;  // no backup library
constexpr int kW2dbBadFile = -2350;   // a restored file with a gap or the wrong size
constexpr int kW2dbEnd = -1024;       // past the last file

// The folder name and state file name of a kind ("KstActDr", "KstCertS", "KstComRg").
const char16_t* Win2DbFolderName(int kind);
