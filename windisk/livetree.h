// The live volume trees: the catalog tree of a PC volume as its disk holds it now,
// built from the volume's listings. Three classes, one per file-system family, each a
// subclass of the matching catalog tree and alike in everything else:
//  '@VFL' VFatLvTree (parent '@tft'), '@F3L' VFat32LvTree ('@tf3'), '@NLT' NtFsLvTree ('@tnt').
// Made by the volume trackers ('New ', 'Setu') and given their volume with
// 'Tnew' (provider, refnum). Handlers (the same in the three classes):
//  'Setu', 'Dspo'  instance data made and freed; passed on.
//  'Tnew' (provider, refnum) an empty tree of kind 'Disk' with that volume: 0 or the code.
//  'Tred' (provider, refnum, four words) the catalog read of the parent with the four
//         words; on success the tree's volume is set: 0 or the read's code.
//  'TGVR' () the volume refnum.  'Tsrn' (provider, refnum) sets the volume: 0.
//  'PoXD' (-, -, refnum) the volume's entry was deleted: when it is the tree's, the
//         tree is left without a volume and its pool hears 'XTMd' (tree, 0, tree): 0.
//  'TBCL' (RNList*) the parent's columns, without 'tbbd' while the tree has no
//         backup date: 0 or the parent's code.
//  'Tscn' (scan flags, int32_t* error count or null) rescans the volume: 0 or a code
//         (-1102 no volume, -625 too little memory, -1201 stopped, -1123 a folder met
//         twice, a listing's or the volume's code). The count receives the counted
//         errors, written to the run log: folders that could not be listed or lie too
//         deep, and errors lost for lack of memory; 1 on failure.
//  'TTsn' (scan flags, progress or 0, notify object or 0, word 1, word 2) rescans on
//         the "Scanning thread": 0 at once, or with flag 0x20 the rescan's result; the
//         notify object hears 'TsnD' (word 1, word 2, tree, result, error count).
//  'TTss' (dispose flag) stops a threaded rescan; with the flag the tree is disposed
//         of (at the scan's end when one runs): 1.
//  'Tdsp' disposes, or during a threaded rescan stops it and disposes at its end.
//  'Tdsc' (folder node, 0 for the root) lists that folder again (not below it): 0 or a
//         code (-1102 no volume, -1101 no such folder); failures and counted errors
//         raise alerts.
//  'Tskd' (const TPCFolderLoc*) the folder's node, each folder above it scanned on the
//         way down: 0 when not found, -1102 without a volume.
//  'DWrn' (object) forgets the notify object when it is the one disposed: 0.
//  'VGtN' (PcFsVolNodeScan* or null, PcFsVolDirScan* end of listing or null) the
//         volume's callback during a scan: 0 or the code that ends the scan.
//  'Tupi' (const VPcFsNodeInfo*, node) refreshes a node from the information: 0.
//  'TAOp', 'TASe' 1; 'TASV' (node) 0 for the root, else 1.
// Changing the volume (livedelete.cpp), each in the caller's thread:
//  'Tdlf' (tree T, mask M, value V, mode C, force F) deletes from the volume the
//         files and folders whose nodes in T match, (flags & M) == V, and removes
//         their nodes from T (this tree, or another tree of its volume with the same
//         root path). First each matching file is checked: a read-only one is
//         deleted when F is 1; with F 0 and C nonzero the user is asked (question
//         563: "delete", "keep" or cancel); otherwise it is kept. A kept file gets
//         mark 0x100. Then the files go, then each matching folder left without
//         child nodes, again while that empties a matching parent. Never deleted:
//         T's root, the folder the volume is scanned from (identity 2), what does
//         not match, a folder holding a node. So a mark painted below a folder
//         ('TPfS') keeps what lies below it; the folder itself goes only when it
//         matches and is empty. Answers 0 (also for a T without a root); -1102 no
//         volume; the provider's code when the volume cannot be opened; -1201
//         when the user cancelled (nothing was deleted); the progress's stop code;
//         the volume's code that ended it (the files deleted before it are out of
//         T, nothing after it was tried, no folder deleted); -1010 when T is no tree.
//         A file the volume does not delete (in use: moved aside into the
//         busy-files folder) keeps its node and marks, so the nodes of T still
//         matching are what was not deleted. Mark 0x20000000 of T is cleared and
//         used by the delete. Callers: (0x440, 0x400) or (0x40, 0) with F 1, the
//         browser (4, 4) with C 1, (3, 3) or (3, 2). The volume's pool hears 'VXNR'
//         (volume, T).
//  'Vdcr', 'Vdre' (PcFsItem*) the volume's answers during a 'Tdlf': the check of a
//         file (result -1017 for a read-only one) and a deleted file (result 0) or
//         one that stays (its code). 0.
//  'TDcr' (folder node, 0 for the root; const TString* name; int32_t* made) makes
//         the folder in that folder, lists it again and puts the new node in *made
//         (0 until then). A taken name is made as name-1, name-2...; *made is the
//         node of the name made. 0; -1013 for a name that is empty, ".", ".." or
//         holds '\', '/', ':' (nothing made); -1102 no volume; the provider's, the
//         volume's or the listing's code.
//  'Tpfn' (folder node, 0 for the root; TString* name) makes the name one to create
//         in the folder: a name the volume's file system can hold is left as it is
//         (and the tree not looked at); else the volume's legal form with "_1",
//         "_2"... before its extension, the first one that no node of the folder has,
//         or whose node has no mark 0x80000000, which it then gets (the name is
//         reserved). 0; -1102 no volume; -1010 without a name; the volume's code
//         when no numbered name can be made (the name then as it came).
//  'TFgi' (folder node, 0 for the root; VPcFsNodeInfo* out) the folder's information
//         as the volume answers it ('VDDI'): 0; 1 for a volume's root, which has
//         none of its own (out untouched); -1102 no volume; -1010 for a node of no
//         folder or no out; the provider's or the volume's code.
//  'TFsi' (folder node, 0 for the root; const VPcFsNodeInfo*) sets the folder's
//         times and attributes as the file writer does ('VDDS'): 0; -1102; -1010;
//         the provider's or the volume's code.
// Other source files add handlers through LiveTreeParts() (windisk/livetreeint.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "footing/footing.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "spine/objects.h"
#include "tree/tree.h"

extern ClassData* gVFatLvTreeClass;    // '@VFL'
extern ClassData* gVFat32LvTreeClass;  // '@F3L'
extern ClassData* gNtFsLvTreeClass;    // '@NLT'

namespace lvtr {
// Scan flags of 'Tscn' and 'TTsn'.
constexpr uint32_t kScanUser = 0x1;        // on behalf of the user: alerts, mode 0
constexpr uint32_t kScanAlways = 0x2;      // even when the volume's date is the tree's
constexpr uint32_t kScanNoProgress = 0x4;
constexpr uint32_t kScanNoStop = 0x8;      // progress flags 18 instead of 82
constexpr uint32_t kScanNoList = 0x10;     // refresh the root and fix up only
constexpr uint32_t kScanWait = 0x20;       // 'TTsn': wait for the thread's result
constexpr uint32_t kScanGoOn = 0x40;       // go on after folder errors

// Node marks (first word of a node record).
constexpr uint32_t kMarkExcluded = 0x1;
constexpr uint32_t kMarkSystem = 0x20;
constexpr uint32_t kMarkReadOnly = 0x100;
constexpr uint32_t kMarkUnlisted = 0x2000;       // the folder could not be listed
constexpr uint32_t kMarkHidden = 0x4000;
constexpr uint32_t kMarkMade = 0x4000000;        // folder node made in this scan
constexpr uint32_t kMarkNoContents = 0x8000000;  // the folder keeps no files
constexpr uint32_t kMarkSeen = 0x20000000;       // seen in this scan
constexpr uint32_t kMarkDeleted = 0x20000000;    // during a delete: the file is gone
constexpr uint32_t kMarkReserved = 0x80000000;   // name reserved by a name preflight

// Windows attributes the scan reads.
constexpr uint32_t kAttrReadOnly = 0x1;
constexpr uint32_t kAttrHidden = 0x2;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrReparse = 0x400;

// Volume kind codes of the volume record.
constexpr uint32_t kVolKindSubvolume = 2;
constexpr uint32_t kVolKindFloppy = 3;
constexpr uint32_t kVolKindRemovable = 5;

// Result codes.
constexpr int kErrLowMemory = -625;
constexpr int kErrDenied = -1017;
constexpr int kErrNoVolume = -1102;
constexpr int kErrLoop = -1123;
constexpr int kErrGone = -1110;
constexpr int kErrCancelled = -1201;
// Verdicts on a read-only file in a delete (also the answers of its question).
constexpr int kVerdictKeep = -1202;
constexpr int kVerdictDelete = -1203;

// The texts of the live trees.
constexpr int kTextGroup = 17520;
// Keys of the scan's error records in that group; the first five are counted.
constexpr uint32_t kErrListing = "SErr"_fc;   // (code, 0) a folder that could not be listed
constexpr uint32_t kErrDuplicate = "DrID"_fc; // (identity low, high) a folder met twice
constexpr uint32_t kErrDeep = "Deep"_fc;      // (0, 0) a folder too deep to list
constexpr uint32_t kErrRootVolume = "RtVo"_fc;
constexpr uint32_t kErrPathLong = "PtLg"_fc;  // (name) an entry whose path is too long to read
constexpr uint32_t kErrName = "NmLg"_fc;      // (length or position, 0): not counted
constexpr uint32_t kErrMountPoint = "MntP"_fc; // (0, 0) a mount point not entered: one line, not counted

// Folders deeper than this are stored but not listed.
constexpr uint32_t kMaxDepth = 100;
// Folder stack: initial capacity, and the step it grows and shrinks by.
constexpr int32_t kStackStep = 100;
// Memory budget of a rescan.
constexpr int64_t kMinStart = 163840;
constexpr int64_t kMinMem = 98304;
}  // namespace lvtr

// One recorded scan error, newest first in the tree's list.
struct LvTreeError {
  LvTreeError* next = nullptr;
  int32_t remove = 0;  // the node is removed when the error is reported
  int32_t node = 0;    // 0 for none
  uint32_t key = 0;    // text key in group 17520
  int32_t arg1 = 0, arg2 = 0;
  TString name;  // the entry's name for kErrPathLong, which has no node of its own
};

// One entry of the folder stack.
struct LvTreeStackEntry {
  int32_t depth;
  int32_t reserved;
  int32_t node;
  uint32_t idLow, idHigh;
};

// The tree's handlers that scans call directly, looked up once at set-up.
enum LvTreeHandler { kHTndr, kHTmph, kHTpth, kHTnid, kHTadd, kHTadf, kHTfen, kHTdln, kHCount };

// The instance data of a live tree: one per tree object, made at 'Setu', freed at
// 'Dspo'. Guarded by the tree object's monitor, but for the three scan-state words
// (atomic), which the scanning thread and a stopping thread share.
struct LiveTreeInstanceData {
  ModuleData* provider = nullptr;  // of the tree's volume; the tree is in its pool
  ModuleData* volume = nullptr;    // the volume opened for the running operation
  hostio::PcFsVolInfo volInfo;     // 'VGIn' at each scan
  hostio::TPCFolderLoc systemFolder;  // taken when the exclusions are prepared
  int32_t remoteFolderNode = 0;       // exclusions' node references
  int32_t appFolderNode = 0;
  TMemory stackMemory;                // the folder stack, exactly stackCapacity entries
  LvTreeStackEntry* stack = nullptr;
  int32_t stackTop = -1;
  int32_t stackCapacity = 0;
  int32_t refnum = 0;                 // 0: no volume
  int32_t fileCount = 0, folderCount = 0;
  uint64_t scannedSize = 0;          // the files listed by this scan, summed as they come
  int32_t listingBase = 0;
  int32_t progressTick = 0;
  int32_t duplicateCheck = 0;
  int32_t descend = 0;
  int32_t parentNoContents = -1;      // per listing: -1 unknown, else the mark
  int32_t parentWasEmpty = -1;        // per listing: -1 unknown, else 1 without files
  int32_t deleteForce = 0, deleteCounter = 0;
  int32_t errorCount = 0;
  int32_t droppedErrors = 0;          // errors with no memory for their record
  int32_t mode = 0;                   // -1 for an execution, 0 for the user
  int32_t progressWanted = 0;
  int32_t progressCanStop = 0;
  int32_t skipVolumeScan = 0;
  int32_t goOnAfterFolderErrors = 0;
  TTreeDate instanceDate;             // volume date at the last one-folder scan
  int32_t lastScannedFolder = 0;
  ModuleData* progress = nullptr;
  ModuleData* externalProgress = nullptr;
  ModuleData* notify = nullptr;
  ModuleData* deleteTarget = nullptr;
  int32_t stop = 0;
  int32_t scannedOnce = 0;
  TTicker ticker{"lvtr"_fc};
  LvTreeError* errors = nullptr;
  int32_t clientResponder = 0;
  std::atomic<int32_t> scanning{0};
  std::atomic<int32_t> stopRequested{0};
  std::atomic<int32_t> disposeWhenDone{0};
  Handler handlers[kHCount] = {};
};
