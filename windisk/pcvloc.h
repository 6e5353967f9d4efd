// '@VLC' VLoc (parent '@VTP'), a volume the server reaches directly: a drive, a
// network share, or a folder of one serving as a volume (a subvolume). Made for a
// provider refnum by the local volume tracker; everyone else talks to it by
// selectors. Once a check fails, every selector answers that status.
// Set-up, check, scan and fetch:
//  'Setu' (provider, refnum, pool key, connected flag) fetches the record
//         ('VpFc'), joins the pool of the key, checks the volume and sends 'vSpD':
//         0 or an error (the connected flag is then cleared).
//  'PDsP' () ends a share disconnect ('VSdE'), cancels a connection made for
//         the volume ('VUnm'), ends the encrypted-file handler; passed on.
//  'VChk' (flag) a nonzero flag answers 0; else the status: the volume must answer
//         its information with the remembered serial number (-1102 otherwise,
//         logged once); a failure empties the volume for good.
//  'VGIn' (PcFsVolInfo* out) after a check, a copy of the volume information.
//  'VScn' (tree, PcFsVolDirScan*, progress or 0) lists the request's folder to the
//         tree ('VGtN'(0, 0), 'VGtN'(PcFsVolNodeScan*, 0) for each entry, then
//         'VGtN'(0, request) with the folder's result in its word 0), and each
//         folder the tree queues meanwhile: the tree's last answer, or -1102.
//  'VDrS' (const PcFsVolDirScan*) queues the next folder: 0, or -1 while one waits.
//  'VFet' (consumer or 0) starts a fetch (0, -1102, -625 or the handler's error)
//         or ends it (0).
//  'VFFi' (const PcFsItem*) queues the next item: 0, or -1 while one waits.
//  'VFPo' () serves the queued item to the consumer ('VRdB'(item, VPcFsNodeInfo*
//         or 0), 'VRdA'(item, all ones), 'VRdE'(item)): 1 when done, 0 when nothing
//         waits, -1102, or the consumer's error, which then freezes the fetch.
//  'VFDa' (unsigned char* buffer, int32_t* size in/out) reads the next piece of the
//         current item's stream: 0 or the error (also the item's result).
//  'VCAA' (const TPCFileLoc*) clears the archive attribute: 0, -1102 or the error.
// Added by other source files through VLocParts() (windisk/classparts.h):
//  dump, compare and duplicate: 'VDmp', 'VDDF', 'VDDI', 'VDDN', 'VDDR', 'VDDU',
//  'VDDC', 'VDDS', 'VDFS', 'VDRt', 'VDEq', 'VDDa', 'VDCl', 'VdUp', 'VuFi' and the
//  volume as its own consumer 'VRdB', 'VRdA', 'VRdE'. 'VDRt' and 'VuFi' take the
//  item (PcFsItem*) and its information (PcFsNode*); 'VDDa' (item, bytes, count)
//  takes a piece at the item's position, which the sender advances (a piece from
//  before what was taken already, a run sent again, is taken from there on); a
//  compare difference leaves its offset there; 'VDCl' (item) of an item the sender gave a
//  result (a file whose data failed its check) fails it with that result, and
//  what was written is not put in place; 'VDSs' (const PcFsItem* file item,
//  const uint8_t* stream, u32 length, u32 attributes) 1 when the file's security
//  stream, as a security-only fetch reads it, is exactly those bytes, else 0
//  (also when it cannot be read); it writes nothing; 'VDHl' (const TPCFileLoc*
//  source, const TPCFileLoc* held) while a dump writes: held, a file left as it
//  stands, copies source, and a file of the dump from another link of source links
//  to it (hostio::BackupHoldLink): 0, -1102, or the error. A file written whole
//  but left a copy where a hard link was due gets state 0x10 at 'VDCl';
//  maintenance: 'VPhI', 'VEjt', 'VUnm', 'VFsh', 'VZro', 'VUZo', 'VRen', 'VURn',
//  'VCon', 'Vdel', 'Vdch', 'VdeF', 'Vdnw', 'VDGI', 'VDCr', 'VSdD', 'VSdU', 'VSdT',
//  'VSdW', 'VSdE', 'VSvH', 'VGDH', 'VGRF', 'VBIF', 'vRCo', 'vACo', 'vDbf', 'vDbL',
//  'vGRf', 'vGWC'; 'VScT' (a source's event script on the volume's computer) 0: a
//  local volume runs none;
//  the class selector 'VpSA' (store): the local volume tracker.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "hostio/backupio.h"
#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/pcmemory.h"
#include "hostio/privileges.h"
#include "hostio/windisk.h"
#include "spine/objects.h"
#include "windisk/pcfsitem.h"

extern ClassData* gVLocClass;

// The texts of the local volumes.
constexpr int kVLocTextGroup = 17510;

// The instance data, in the order of its parts. Guarded by the instance's own monitor.
struct VLocData {
  ModuleData* provider = nullptr;  // the volume provider module ('PPR1'): 'VpFc', 'VpFu', 'VpSP'
  int32_t refnum = 0;              // of the volume record
  hostio::TWinDisk volume;
  int32_t status = 0;              // sticky: 0 while usable
  int32_t connectedByUs = 0;       // the network connection was made for this object
  int32_t disconnecting = 0;       // a share disconnect is under way
  hostio::TPCDict removedShares;   // shares taken away by it
  hostio::PcFsVolInfo info;        // the last good information; m_rootFolder is this volume's root
  int32_t pending = 0;             // a folder request (scan) or an item (fetch) waits
  ModuleData* consumer = nullptr;  // fetch, dump or delete consumer; null when none
  hostio::TPCFolderLoc busyFolder; // where items that cannot be deleted go
  hostio::PcFsVolDirScan nextFolder;  // the folder the scan does next
  PcFsItem fetchItem;              // the item being fetched
  int32_t fetchResult = 0;         // sticky error of the running fetch
  hostio::TPCFile fetchFile;       // the file being read

  // Dump, compare and duplicate.
  int32_t dumpFatal = 0;              // sticky fatal result of the dump
  hostio::TPCFile dumpFile;
  hostio::VPcFsFileInfo dumpInfo;     // the incoming file's information, for 'VDCl'
  TMemory compareBuffer;              // allocated in compare mode only
  uint32_t halfSize = 0;              // half the compare buffer, or the copy buffer's size
  uint32_t secondHalfSize = 0;
  unsigned char* diskHalf = nullptr;
  unsigned char* archiveHalf = nullptr;
  TMemory dupeBuffer;                 // copy buffer of duplicates
  unsigned char* dupeStart = nullptr;
  PcFsItem dupeItem;
  int32_t currentItem = 0;            // id of the open item, 0 when none
  // A new file is written under a temporary name in its folder (dumpFile's location)
  // and takes the item's name only when complete; a failed one is deleted.
  int32_t dumpTemporary = 0;          // 1 while dumpFile is such a file
  int32_t dumpSecurity = 0;           // 1 while dumpFile is a security item's, open before its pieces
  int32_t actionAnswer = 0;           // last answer of the action question
  uint64_t dumpPosition = 0;
  hostio::TPCFolderLoc recycled;      // the volume's recycle folder

  uint32_t serial = 0;                // remembered from the volume record
  hostio::TProcessToken token;        // both privileges enabled at set-up
  ModuleData* eraseProgress = nullptr;
  int32_t eraseCount = 0;
  TMemory fetchBuffer;
  uint32_t fetchBufferSize = 0;
  TMemory dumpBuffer;
  uint32_t dumpBufferSize = 0;
  hostio::BackupReadData readState;   // shared by fetch and compare
  hostio::BackupWriteData writeState;
  hostio::BackupCopyData copyState;
  hostio::StreamParseData parsers[3];  // archive side of fetch and compare; write; disk side of compare
  void* encHandler = nullptr;          // what WinDiskBackupStart gave, null when none
};
