// '@MVR' MacVRem (parent '@MVT'): a Mac client volume opened for an operation.
// Every call runs under the object's own monitor (made with 'NwHF').
// Scan (macvscan.cpp):
//  'VScn' (receiver, const VHfsDiskDirScan* first, progress or 0) lists the first
//         folder and every folder the receiver queues with 'VDrS' while called back:
//         'VGtN' (const VHfsDiskNodeScan* or 0, const VHfsDiskDirScan* or 0) for each
//         item, each folder's end and the client's 'DInt' (both 0). A nonzero answer
//         of 'VGtN', 'Yield' or 'PgPl' stops the scan with that code. Answers the
//         first error, else the command's result; -1102 without a volume.
//  'VDrS' (const VHfsDiskDirScan*) queues one more folder: 0; -1 while 16 are
//         outstanding (the caller scans it later); a send's error.
// Privileges (macvpriv.cpp):
//  'VAcc' (receiver or 0, service flag) with a receiver starts the privileges
//         command on "RfsDump1" (flag set) or "RfsVol1"; with 0 waits for every
//         answer and ends it. The start's or the end's result.
//  'VGAc', 'VSAc' (const VMacAccessInfo*) read or set a folder's owner, group and
//         rights; 'VMID', 'VMNm' (const VMacPrivInfo*) map an id to its name or a
//         name to its id. The send's result; a ninth request first waits until
//         seven are unanswered. Answers reach the receiver as 'VGtA'
//         (const VMacAccessInfo*) and 'VGtP' (const VMacPrivInfo*).
// Deletes (macvdel.cpp):
//  'Vdel' (receiver or 0) ends any command, then (receiver) starts the delete
//         command: 0, -1102 without a volume, or the start's error.
//  'Vdch' (VMacFileData*) checks one item; its answer reaches the receiver as
//         'Vdcr' (const VMacFileData*) before the call returns: 0 or the wait's error.
//  'VdeF' (VMacFileData*) queues a delete, answered as 'Vdre' (const VMacFileData*)
//         at the latest in 'Vofh': the send's result (at most 8 unanswered).
//  'Vofh' () waits for every queued answer: 0 or the first error.
//  'Vdnw' (VMacFileData*) deletes now: 0 with the record replaced by the answer
//         (its result the client's), or the wait's error.
// Volume operations (macvops.cpp):
//  'VDCr' (const TString* name, parent folder low, high) makes a folder; 'VRen'
//         (const TString* name) renames the volume or its top folder; 'VZro' ()
//         erases everything inside the top folder. 0, -1102 without a volume or
//         top folder, or the first error. 'VURn', 'VUZo' () the same after asking
//         the user: a locked volume alerts and answers -1103; the user's refusal
//         answers 0 ('VURn') or the query's answer ('VUZo').
//  'VPhI' (uint32_t* volume reference, int32_t* station, intptr_t*, uint32_t* top
//         folder) any pointer may be 0: 0 or -1102.
//  'VCon' (other volume) 0 the same object, 1 other lies inside this one, -1 not,
//         -1123 when folders' parents go round, or an error.
//  'VRWB' (read flag, MacBootInfo*) reads or writes the boot blocks of a whole
//         volume (host order in the buffer): 0, -1107 (read) or -1108 (write) for
//         a folder volume, -1102, -511 for a short reply, or the call's error.
//  'VCRS' () 1. 'VSnC' (tree class sig) 1 for the Mac catalog tree, else 0.
// Dumps (macvdump.cpp): restores and compares onto the client; see there.
// State file (macvstate.cpp, macstate.h):
//  'VBSF' (storage set or 0, snapshot refnum, -, const TPCFolderLoc* folder, -, tree)
//         builds "KstPriv.Dat" in the folder (deleted when it fails) and records
//         'MTIn' for the snapshot: 0 or the first error.
//  'VRSt' (storage set or 0, snapshot refnum, -, const TPCFolderLoc* folder, -,
//         const StateData*) writes the folder's state back (boot blocks unless
//         flat): 0, or the open's error; a missing file is 0 unless 'MTIn' says a
//         state was saved. The write's own failures are reported, not answered.
// Fetch for a backup (macvfetch.cpp, MACFETCH.md), to the source stage:
//  'VFet' (source or 0) ends any command; with a source starts "RfsFetch": 0,
//         -1102 without a volume, or the start's error.
//  'VFFi' (const MacFetchItem*) asks for one file: 0; -1 while four are
//         unanswered (after a push; 'nFsh''s error instead); the send's error.
//  'VFPo' () 0 when nothing is unanswered, else waits once: 1 while files are,
//         or the first failure (-511 for a reply that breaks the exchange, the
//         command's result when it ended with files unanswered). Meanwhile the
//         source gets 'VRdB' (MacFetchItem*, const VMacFileInfo* or 0), 'VRdA'
//         (MacFetchItem*, u64 image bytes to read) and 'VRdE' (MacFetchItem*,
//         its result the file's code).
//  'VFDa' (uint8_t* buffer, int32_t* count in/out) copies up to the count of the
//         announced image bytes: 0 or the read's error.
//  'VSFi' (u64 folder, const TString* name, Mac date), 'VSDy' (u64 folder, date),
//         'VSVo' (date) stamp backup dates: the send's result (folder 0 or 1 is
//         the top folder; 'VSVo' stamps the top folder and, for a whole volume,
//         the volume).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "hfsdisk/macfetch.h"
#include "hfsdisk/macrecords.h"
#include "hfsdisk/mactrack.h"
#include "spine/objects.h"

constexpr const char16_t* kMacDumpService = u"RfsDump1";
constexpr const char16_t* kMacDelService = u"RfsDel";

constexpr int32_t kMacMaxScans = 16;    // folder scans outstanding
constexpr int32_t kMacMaxQueued = 8;    // privilege requests or queued deletes outstanding
constexpr int kMacLockedVolume = -1103;
constexpr int kMacBootFolderRead = -1107;
constexpr int kMacBootFolderWrite = -1108;

// The slice. Guarded by the object's own monitor.
struct MacVRemData {
  ModuleData* stateFile = nullptr;  // the volume state file while one is open
  uint32_t dataHeader = 0, rsrcHeader = 0, infoHeader = 0, trailer = 0;
  ModuleData* receiver = nullptr;   // the scan, privileges or delete receiver
  int32_t outstanding = 0;          // privilege requests or queued deletes
  std::multiset<uint32_t> scanning;  // the folder ids of the scans outstanding
  bool flushNeeded = false;
  bool replied = false;             // an answer to 'Vdch' or 'Vdnw' arrived
  bool stopSent = false;            // the scan's end or stop was told to the client
  int32_t firstError = 0;           // the first failure met while receiving
  VMacFileData current;             // the answer to 'Vdnw'
  std::shared_ptr<struct MacVDumpData> dump;  // a dump's state, made by its first 'VDmp'
  // The fetch (macvfetch.cpp).
  ModuleData* source = nullptr;     // the source stage of the running fetch
  uint32_t nextKey = 0;
  std::map<uint32_t, MacFetchItem> asked;  // requests outstanding by key; position: the image position asked
  uint32_t currentKey = 0;          // the file being received, 0 none
  MacFileData file{};               // its last record, host order
  bool trailerPhase = false;
  int32_t spoilt = 0;               // the current file's code once a reply broke its lengths
  uint32_t sentData = 0, sentRsrc = 0, sentTrailer = 0;  // image bytes delivered of each part
  uint64_t rawLeft = 0;             // announced fork bytes not read yet
  uint8_t info[macfetch::kInfoStream] = {};
};
MacVRemData* MacVRemOf(ModuleData* self);

// Between the modules of the class:
// The wait-and-push procedure: waits until at most limit requests are unanswered,
// pushing a 'Flsh' first when one is needed. 0 or the first error.
int MacVRemFlush(ModuleData* self, int32_t limit);
// Notes the first failure of a receive handler and asks the client to stop.
void MacVRemFail(ModuleData* self, ModuleData* tran, int32_t code);
void MacVScanBuild(ClassData* cls);
void MacVPrivBuild(ClassData* cls);
void MacVDelBuild(ClassData* cls);
void MacVOpsBuild(ClassData* cls);
void MacVDumpBuild(ClassData* cls);
void MacVStateBuild(ClassData* cls);
void MacVFetchBuild(ClassData* cls);
