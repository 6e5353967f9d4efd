// '@SFI' StateFile (parent '@SPF', mover/snapfile.h): the security state file
// "KestSec.dat". It keeps the security streams of a volume's files and folders as
// backup-stream sections, one set of chunks per folder (STATEFILE.md), and puts
// them back through the volume's dump after a restore. Made with 'New ', then
// 'Setu' (0, or -625 without its copy buffer); created ('SFiC') or opened ('SFiO')
// as the snapshot file does. An item's reference is its tree node reference,
// carried in the item's 'item' word.
//  'SFiC' / 'SFiO' (const TFileLoc*) as the snapshot file's; the file's folder
//         list is read back at the first chunk or pass that needs it.
//  'SFiS' (stop flag) stores the folder list under 'SDRL', then passes on: 0, or
//         the store's code ('CtIC'; the execution stopped with a nonzero flag).
//  'SFSC' (folder reference, source volume) starts a chunk for the folder: 0, or
//         the code when the chunk memory is short ('NMSI') or the folder's record
//         cannot be made ('CtIC'); the execution is then stopped.
//  'SFEC' () stores the open chunk under the folder's next key, without a record
//         not yet ended: 0 (also without a folder or with an empty chunk), -625
//         without chunk memory, or the store's code ('CtIC', execution stopped).
//  'VRdB' (PcFsItem*, VPcFsNodeInfo* or 0) / 'VRdA' (PcFsItem*, u64 count) /
//         'VRdE' (PcFsItem*) the fetch receiver: an item's record begins, is
//         filled from the volume ('VFDa'), ends. A failed item leaves no record
//         ('CRSe', class 1; its node gets flag 0x80). 'VRdE' answers the item's
//         code when it ends the whole fetch (hostio's FileFatal), else 0.
//  'SFPS' (u64 offset (two words, low first), data, u32 length) a piece of the
//         current item's backup stream: its security sections are kept. A gap
//         fails the item with -3021. 0 or the item's stored code.
//  'SFBa' (source volume, catalog tree, second-volume flag) fetches the security
//         of the tree's folders and files from the volume: 0 or the first failure
//         ('EnEr', class 3).
//  'SFRe' (const StateData*) writes the kept security back through the request's
//         destination volume onto the folders the restore placed and the files it
//         wrote: 0 or the failure that ended it ('WrEr' or 'InHd'). Folders without
//         records and unreadable chunks are warnings ('NSIF', class 2). A file taken
//         as it is (0x40) whose destination node has its size, last write time and
//         attributes, and whose security on the volume is the record's ('VDSs'),
//         is not written.
//  'VDFR' (PcFsItem*, const TString* name) one item's result during 'SFRe': a
//         failed item is reported ('CWSe', class 1); always 0.
// Reports go to the running execution (Lookup 'DExc'), texts of group 17575.
#pragma once

#include <cstdint>
#include <cstring>

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gStateFileClass;  // '@SFI'

constexpr uint32_t kStateFileSig = "@SFI"_fc;
constexpr char16_t kStateFileName[] = u"KestSec.dat";
constexpr int kStateFileTextGroup = 17575;

// The store's keys (STATEFILE.md).
constexpr uint32_t kStateKeyFolderList = "SDRL"_fc;
constexpr uint32_t kStateKeyFolders = "SDiL"_fc;
constexpr uint32_t kStateKeyChunkCount = "SCCo"_fc;

// Chunks and their records.
constexpr uint32_t kStateChunkSize = 1048576;
constexpr uint32_t kStateRecordHeader = 56;
constexpr uint32_t kStateRecordTag = "Dss."_fc;
constexpr uint32_t kStateRecordStart = "Star"_fc;
constexpr uint32_t kStateRecordCont = "Cont"_fc;

// The n-th chunk key (n >= 1): "    " advanced n steps over 0x20..0x7E, the last
// character first. 0 when n is out of range (a carry out of the first character).
uint32_t StateChunkKey(uint32_t n);
