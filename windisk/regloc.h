// '@RLC' RegLoc (parent '@roo'): the registry controller of the machine that runs
// the backup server. It answers the controller protocol of '@RFI' (regfile.h):
// names the hives to save, saves each into a work file "REG#####" of the
// temporary folder and hands its bytes to the item; on restore writes each hive
// into a work file and has it put in place (hostio's hive functions). Made with
// 'New ' and 'Setu' (0, or the temporary folder's failure) for one state-file
// operation, then 'Dspo'.
//  'RFet' (item or 0) 0 always. 'REnm' (RegFileInfo*) 0; the record's result is 0
//  for a hive, -1024 after the last, else the failure. 'RGOS' (int32_t*,
//  TPCFolderLoc*) 0. 'RFFi' (RegFData*) -1 while a request is open, else 0.
//  'RFPo' () the request's result (0 done). 'RFDa' (u8* buffer, u32* count) the
//  read's result. 'RDmp' (item or 0) 0. 'RSOS' (int32_t, TPCFolderLoc*,
//  TPCFolderLoc*) 0. 'RDRt' / 'RDDa' / 'RDCl' the hive's failure or the restore's
//  stored error; each hive's result also goes to the item as 'RDFR'. 'RDFl' 0.
// A hive of 2 GB or more is refused with -1; restore data with a gap is dropped
// (flags 4), a hive whose size differs at close is dropped (flags 8).
#pragma once

#include <cstdint>

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gRegLocClass;  // '@RLC'

constexpr uint32_t kRegLocSig = "@RLC"_fc;

// Installs the restore helper service, called when a fetch begins on Windows 2000
// or later (W2dbInstallHelperSvc); tests put their own in. Null restores it.
using RegLocHelperInstall = int (*)();
void RegLocSetHelperInstall(RegLocHelperInstall fn);
