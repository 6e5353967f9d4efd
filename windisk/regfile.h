// '@RFI' RegFile (parent '@roo'): every registry hive of one machine saved into one
// chunk file, "KestReg.dat" (REGFILE.md), and put back from it. It never touches a
// registry: it drives a registry controller (the server's own '@RLC', or a client's)
// through the controller protocol below. Made with 'New ' and 'Setu' for one
// operation, then 'Dspo'. Reports go to the running execution (Lookup 'DExc'),
// texts of group 17580.
//  'RFBa' (controller, const TFileLoc* state file) creates the file and fills it
//         with the hives the controller names: 0, or the failure that ended it
//         ('CFai'); the caller deletes the file then. A system hive that fails ends
//         the backup; a user hive that fails is reported ('CFUR') and left out; a
//         hive name or path past 259 characters fails with -3010 / -3011.
//  'RFRe' (operation: 3 restore, else duplicate; controller, const TFileLoc* state
//         file, const TPCFolderLoc* restore-to folder, int32_t* restart flag) puts
//         the hives back: 0, or the failure ('RFai'). A missing file answers 0 with
//         a log line ('NRis' / 'NRdu'); a damaged one is refused before any hive is
//         handed on. The restart flag is set to 1 when a hive waits for the next start.
//  'RRdB' (RegFData*, RegFileInfo*) / 'RRdA' (RegFData*, u32 count) / 'RRdE'
//         (RegFData*) a hive's bytes, from the controller during 'RFPo'; 'RRdE'
//         answers the error that ends the backup, or 0.
//  'RDFR' (RegFData*) one hive's restore result: a failed user hive is reported
//         ('RFUR'), a failed system hive ends the restore. Always 0.
//
// The controller protocol (each answers 0 or an error unless said):
//  'RFet' (item or 0)  begins a fetch for the item; 0 ends it.
//  'RGOS' (int32_t* NT flag, TPCFolderLoc* Windows folder) the machine's facts.
//  'REnm' (RegFileInfo*) the next hive; its result is -1024 after the last.
//  'RFFi' (RegFData*) requests the hive; non-zero when no request can be taken.
//  'RFPo' () advances the request: 1 busy, 0 done, else an error. Meanwhile the
//         item gets 'RRdB' once, 'RRdA' as data comes ('RFDa' (buffer, u32*
//         count in/out) reads it), 'RRdE' once.
//  'RDmp' (item or 0)  begins a restore reporting to the item; 0 ends it.
//  'RSOS' (int32_t NT flag, TPCFolderLoc* saved Windows folder, TPCFolderLoc*
//         restore-to folder).
//  'RDRt' (RegFData*, RegFileInfo*) / 'RDDa' (RegFData*, data, u32 count) /
//  'RDCl' (RegFData*) one hive's restore; 'RDFR' goes to the item once per hive.
//  'RDFl' () waits for every hive's result: the restore's error or 0.
#pragma once

#include <cstdint>

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gRegFileClass;  // '@RFI'

constexpr uint32_t kRegFileSig = "@RFI"_fc;
constexpr char16_t kRegFileName[] = u"KestReg.dat";
constexpr int kRegTextGroup = 17580;
constexpr int32_t kRegOpRestore = 3;

// The chunks and records of the file (REGFILE.md).
constexpr uint32_t kRegTableChunk = "REG#"_fc;
constexpr int32_t kRegTableId = 1000;
constexpr uint32_t kRegHiveChunk = "RIFI"_fc;
constexpr uint32_t kRegHeaderTag = "Rss."_fc;
constexpr uint32_t kRegHeaderSize = 64;
constexpr uint32_t kRegItemSize = 1088;
constexpr uint32_t kRegTextField = 520;  // bytes of a text field: 259 units and the zero
// Header fields.
constexpr size_t kRegHdrWinDir = 8, kRegHdrNT = 12, kRegHdrTable = 16, kRegHdrCount = 20;
// Item fields.
constexpr size_t kRegItemName = 0, kRegItemPath = 520, kRegItemChunk = 1040, kRegItemKind = 1044;

// Failures of the backup: a hive name or path too long for its field.
constexpr int kRegNameTooLong = -3010;
constexpr int kRegPathTooLong = -3011;
