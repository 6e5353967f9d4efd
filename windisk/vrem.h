// '@VRM' VRem (parent '@VRR'), a volume of a networked Windows client. It answers
// the local volume's selectors, each run as a transaction of the client program.
// Everything runs on the thread that owns the object; notices reach it while it
// waits in 'nTWR'.
//  'Setu' (as VRemTrack's: connection, provider-tree module, client refnum,
//         volume refnum, const TWinDisk* or 0, const TPCFolderLoc* or 0) sets up
//         both 32 KB buffers, then the transaction layer: 0, -625 or its result.
//  'Dspo' () frees the data; passed on.
//  'VScn' (tree, const PcFsVolDirScan* first folder, progress or 0) scans in
//         'Scan': the tree gets 'VGtN'(0, 0) as a listing begins,
//         'VGtN'(PcFsVolNodeScan*, 0) per entry and 'VGtN'(0, request) as it ends,
//         and may ask for more folders with 'VDrS'. 0, -1102, a wait's code or
//         the command's result (-3102 for a cut entry record).
//  'VDrS' (const PcFsVolDirScan*) asks for one more folder: 0, -1 while 16 are
//         outstanding, or the send's error.
//  'VFet' (consumer or 0) opens 'FFet' for the consumer (0, -1102 or the
//         start's error) or ends the fetch (0).
//  'VFFi' (const PcFsItem*) asks for one item: 0, -1 while 4 are outstanding
//         ('nFsh''s error instead when it fails), or the send's error.
//  'VFPo' () 0 when nothing is outstanding, else waits once: 1 while items are
//         outstanding, 0 when none are, or the wait's error. The consumer gets
//         'VRdB'(PcFsItem*, VPcFsNodeInfo* or 0), 'VRdA'(PcFsItem*, u64 length)
//         and 'VRdE'(PcFsItem*) meanwhile.
//  'VFDa' (unsigned char* buffer, int32_t* count in/out) reads up to the count
//         of the announced stream data: 0 or 'nTRd''s error.
//  'VCAA' (const TPCFileLoc*) asks the client to clear the archive attribute:
//         0, -1102 or the send's error; no answer is awaited.
// Dump, compare and duplicate, as the local volume's (the sink's item and its
// information PcFsNode), each a message of 'FWrt', 'FCmp' or 'FstC':
//  'VDmp' (sink or 0, mode: 0 write, >0 compare, <0 fast compare) opens the
//         command and sends 'ChkV': 0, -625, -1102 or the start's error; with 0
//         ends it ('DFSp', then its end): 0.
//  'VDDF' (parent, const TPCString* name, TPCFolderLoc* out) finds a folder:
//         0 (out empty when there is none) or the wait's error.
//  'VDDI' (folder, VPcFsNodeInfo* out, empty on failure): 0, the wait's error
//         or the client's result in the answer's word 0.
//  'VDDN', 'VDDR' (parent, name, folder out), 'VDDU' (... , int32_t* created)
//         make, replace or use a folder: the client's result.
//  'VDDC' (folder) empties it; 'VDDS' (folder, const VPcFsNodeInfo*) sets its
//         dates and attributes: the client's result.
//  'VDRt' (PcFsItem*, const PcFsNode* or 0) begins a restored file, 'VDEq'
//         (PcFsItem*) a compared one; 'VDDa' (item, const unsigned char* stored
//         stream piece, count) sends its chosen streams (hashes in a fast
//         compare); 'VDCl' (item) ends it. 0 or the error; after a fatal file
//         result or a failed send, that code at once. Each file's result comes
//         to the sink as 'VDFR'(PcFsItem*, const TString* name), a compared
//         file's information first as 'VDFI'(const VPcFsFileInfo*, item index).
//  'VuFi' (const PcFsItem* source, const PcFsNode* destination) copies a
//         restored file into a second folder: the client's result.
//  'VDFh' (flag) with the flag ends the command ('DFSp'): its result; else
//         waits for the files outstanding: the result when it came, else 0.
// Maintenance (vremmaint.cpp), each one transaction of the client's; -1102 when
// the volume or its folder is not valid:
//  'VPhI' (TWinDisk*, TPCFolderLoc*, int32_t* client refnum; each may be 0): 0.
//  'VCon' (volume object) 0 itself, 1 when its folder lies inside this one's
//         (each step up read by the client), -1 for another class, client or
//         drive or when it does not; 'VPhI''s or 'VDGI''s error.
//  'VZro' () erases what the folder holds ('DrOp' 'DrCl'), with a progress
//         ('VEra') whose stop goes to the client: the client's result or a
//         wait's error; 'VXNR' to the volume's pool after.
//  'VUZo' () asks, then erases: -1103 for a read-only volume, the answer when
//         the user does not agree, else the erase's result (a failure alerted).
//  'VDCr' (const TPCString* name, TPCFolderLoc* parent in, the asked folder out
//         on success) makes a folder ('DeND'): the client's result.
//  'VRen' (const TString*) renames the folder, or relabels a root's volume: the
//         client's result. 'VURn' () asks for the name first: -1017 for a
//         read-only volume, the answer when not accepted, else 'VRen''s result.
//  'Vdel' (deleter or 0) ends any transaction; with a deleter opens 'Delt': 0,
//         -1102 or the start's error. 'Vdch' (PcFsItem*) checks the item and
//         waits for the answer, which goes to the deleter as 'Vdcr'(PcFsItem*).
//         'VdeF' (PcFsItem*) queues its delete (at most 8 unanswered); the
//         answer goes to the deleter as 'Vdre'(PcFsItem*). 'Vdnw' (PcFsItem*)
//         deletes at once, the item replaced by the answer. 'Vofh' () waits for
//         every queued delete. Each: 0 or the error.
// One-shot calls ('nRPC' on "clientd"): the network library's code.
//  'VGRF' (TPCFolderLoc* out) the client software's folder.
//  'VBIF' (TString* path out, const TString* file name) that file's path in the
//         client software's folder: empty when the folder is unknown; -1017
//         (empty) for a name that is not a plain file name.
//  'vDbf' (uint32_t* out, 0 on failure) the system-database support flags.
//  'vDbL' (TPCString* out) the system-database locations. 'vGWC' (TString*
//         out) the Windows product code.
//  'VScT' (TString* answer text out, event key, const char* caller, const
//         TString* arguments (kScriptArgsMax, 0 none), end event key or 0, its
//         arguments or 0, const TString* intervention file path or 0) runs the
//         client's event script ('ScTg'; the events named by the executions'
//         texts, the arguments joined by VRemJoinScriptArgs): the call's
//         error, else VRemScriptAnswer's.
//  'vRCo' (access mode) a new set-up '@RRC' client registry controller; 'vACo' (access
//         mode, kind) a new set-up '@ADR' database controller of the kind. Each is
//         set up with 'Setu' (connection, provider tree, client refnum, volume
//         refnum, const TWinDisk*, 0 folder[, kind]); 0 without the class or when
//         'Setu' fails.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "footing/footing.h"
#include "hostio/backupio.h"
#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "spine/objects.h"
#include "windisk/nqdrec.h"
#include "windisk/pcfsitem.h"
#include "windisk/vremtrack.h"

extern ClassData* gVRemClass;

constexpr uint32_t kVRemSig = "@VRM"_fc;

constexpr int kVRemMaxFolders = 16;  // folder scans in flight
constexpr int kVRemMaxFiles = 4;     // file reads in flight

// The instance data. Touched only on the owning thread.
struct VRemData {
  ModuleData* target = nullptr;   // scan tree, fetch consumer, dump sink or deleter
  int32_t outstanding = 0;        // requests sent and not yet answered
  int32_t flushPending = 0;
  int32_t compare = 0, fastCompare = 0;
  int32_t firstFatal = 0;         // first fatal file result of a dump
  uint64_t byteCount = 0;         // file data read in a fetch
  hostio::VPcFsFileData fileData; // the current item of a fetch
  hostio::VPcFsNodeInfo nodeInfo;
  int32_t dirReady = 0;
  NqdDirResult dirReply;
  TMemory readBuffer;             // 32 KB: stream data read
  TMemory sendBuffer;             // 32 KB: outgoing records
  hostio::TPCFolderLoc lastFolder;      // last folder sent
  hostio::TPCFolderLoc lastDestFolder;  // last duplicate folder sent
  hostio::TPCFolderLoc folderIn;        // folder received
  int32_t folderFollows = 0;            // 'StDr' came: the next stream data is a folder
  int32_t streamLeft = 0;               // announced stream data not read yet
  // Items asked for and not yet ended, by the key that travels in word 1 of
  // the wire item; the consumer and the sink see these copies.
  std::map<uint32_t, PcFsItem> items;
  uint32_t nextKey = 0;
  uint32_t currentKey = 0;              // the file being read or sent, 0 none
  TMemory dumpBuffer;
  uint32_t dumpBufferSize = 0;
  hostio::BackupCopyData copyState;
  hostio::StreamParseData parser;
  PcFsItem deleted;  // the answer of the last immediate delete
};

VRemData* VRemOf(ModuleData* self);

// The wire item of a volume item (folder emptied, key in word 1), and back.
void VRemToWire(const PcFsItem& item, uint32_t key, hostio::VPcFsFileData* out);
void VRemFromWire(const hostio::VPcFsFileData& wire, PcFsItem* item);

// Hands packed scan entries to the scan's tree, each as 'VGtN'(entry, 0). A cut
// or unreadable record is logged and answers -3102; else 0 or the tree's code.
int VRemScanEntries(ModuleData* self, const uint8_t* p, int32_t length);

// The stream choice of an item's flags, first match: 0x2 gives -1, 0x8 0, 0x20
// -2, 0x10 -3, else 1.
int VRemStreamChoice(uint32_t flags);
// The fast compare's stream-data messages for n bytes of output: a pair (u32
// count, u32 PCHashBlock, little-endian) per 4,096 bytes, the last one shorter,
// ten pairs a message and the rest in a last one.
constexpr uint32_t kVRemHashSpan = 4096;
constexpr size_t kVRemPairsPerMessage = 10;
std::vector<std::vector<uint8_t>> VRemHashPairs(const uint8_t* p, uint32_t n);

// Adds the dump's handlers to the class (vremdump.cpp).
void VRemDumpBuild(ClassData* cls);
// The answer of the client's event script, as the server's own: 0 for exit code
// 0, kErrScriptRefused for 1, else kErrScriptFailed; the text is the
// intervention file's contents when the script left one, else empty.
int VRemScriptAnswer(const NqdTrigResult& result, TString* text);
// The event script's arguments (kScriptArgsMax, or null) as one text for the
// client to split at blanks: trailing empty ones left out, double quotes
// dropped (the client's splitting takes every one as a grouping mark and has
// no escape), each one then empty or holding a blank or a tab inside double
// quotes.
TString VRemJoinScriptArgs(const TString* args);
// Adds the maintenance handlers and the one-shot calls (vremmaint.cpp).
void VRemMaintBuild(ClassData* cls);

// The item of key, or null.
PcFsItem* VRemItem(VRemData* d, uint32_t key);

// Sends a folder as one stream-data frame of the open transaction: 0 or the error.
int VRemSendFolder(ModuleData* self, const hostio::TPCFolderLoc& folder);
// Sends a record under tag through the send buffer: 0 or the error.
template <class R>
int VRemSendRecord(ModuleData* self, uint32_t tag, const R& rec) {
  VRemData* d = VRemOf(self);
  ModuleData* tran = VRemTrackOf(self)->transaction;
  if (!tran) return kVRemUnexpected;
  const int size = rec.NetStoreSize();
  if (size < 0 || size_t(size) > d->sendBuffer.GetSize()) return -3103;
  if (const int n = rec.NetExport(d->sendBuffer.MemPtr(), size); n < 0) return n;
  return int(tran->send("nTSd"_fc, tag, d->sendBuffer.MemPtr(), size));
}
