// '@RRC' RegRem (parent '@VRR'), the registry controller of a networked Windows
// client: each step of a hive save or restore goes to the client program, in
// 'RFet' (save) or 'RWrt' (restore); wire in REGREM.md. Runs on the thread that
// owns it; the item's calls come inside 'nTWR'.
//  'Setu' (as VRemTrack's: connection, providers, client refnum, volume refnum,
//         drive, folder) sizes both 32 KB buffers: 0, -625 or the layer's code.
//  'Dspo' () ends an open transaction; passed on.
//  'RFet' (item or 0) ends an open transaction (stopping with 'RgSp' first);
//         with an item starts 'RFet': 0 or the start's code.
//  'RGOS' (int32_t* NT flag, TPCFolderLoc* Windows folder) 0 or the code.
//  'REnm' (RegFileInfo* out) the next hive (-1024 in its result after the
//         last); a failure also goes into its result. 0 or the code.
//  'RFFi' (const RegFData*) asks for a hive: 0; with 4 open, 'nFsh''s code or -1.
//  'RFPo' () 0 with nothing open, else waits once: 1 still open, 0 none, or
//         the wait's code. The item gets 'RRdB' (RegFData*, RegFileInfo*),
//         'RRdA' (RegFData*, u32 count) and 'RRdE' (RegFData*) meanwhile.
//  'RFDa' (buffer, uint32_t* count in/out) reads the hive's bytes: 0 or the code.
//  'RDmp' (item or 0) as 'RFet' for a restore in 'RWrt'.
//  'RSOS' (int32_t NT flag, const TPCFolderLoc* saved Windows folder,
//         const TPCFolderLoc* restore-to folder) 0 or the send's code.
//  'RDRt' (const RegFData*, const RegFileInfo*) / 'RDDa' (const RegFData*,
//         const void* data, u32 count) / 'RDCl' (const RegFData*) one hive:
//         0 or the code; after a failed send or a hive result that ends the
//         whole restore, that code at once ('RDRt', 'RDDa'). The item gets
//         'RDFR' (RegFData*) per hive.
//  'RDFl' () waits for every hive's answer: the command's result when it
//         came, else a wait's code or 0.
// A reply body over 32,768 bytes or one that does not import stops the command
// with -3102.
#pragma once

#include <cstdint>

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gRegRemClass;

constexpr uint32_t kRegRemSig = "@RRC"_fc;
constexpr int kRegRemMaxOpen = 4;          // hive requests open at once
constexpr uint32_t kRegRemBuffer = 32768;  // send and reply buffers, raw pieces
