// '@HLT' HfsLvTree (parent '@ths'): the live catalog tree of one Mac client volume,
// built from the volume's scans. Made by the tracker ('VRTM'), then 'Setu' and
// 'Tnew' (provider, refnum). Handlers:
//  'Setu', 'Dspo'   instance data made and freed (with problems still listed).
//  'Tnew' (provider, refnum) an empty tree of kind 'Disk' bound to the volume: 0.
//  'Tred' (provider, refnum, four words) the catalog read; binds on success.
//  'Tsrn' (provider, refnum) binds: 0.  'TGVR' () the refnum.
//  'PoXD' (-, -, refnum) the bound record went: unbound, 'XTMd' to the tree's pool: 0.
//  'Tscn' (flags, int32_t* problems or null) full rescan on the caller's thread: 0
//         (also when skipped: unforced and the volume's date is the tree's), -1102
//         unbound, -625 too little memory, -1201 stopped, -1123 a folder met twice,
//         or the volume's, the open's or the reservation's code. *problems: counted
//         problems on success, else 1.
//  'TTsn' (flags, progress, notify, word A, word B) the rescan on a "Scanning
//         thread": 0 at once, or with flag 0x20 its result; notify hears 'TsnD'
//         (A, B, tree, result, problems) on that thread unless the tree is disposed.
//  'TTss' (dispose) stops a running threaded scan at its next callback; with the
//         switch the tree is disposed (at the thread's end when one runs): 1.
//  'Tdsp' during a threaded scan: stop and dispose at its end; else passed on.
//  'DWrn' (object) forgets the notify object when it is the one going: 0.
//  'VGtN' (VHfsDiskNodeScan* or null, VHfsDiskDirScan* or null) the scan callback:
//         0 to go on, else the code that ends the scan.
//  'Tupi' (const VMacFileInfo*, node) rewrites a file node from the information: 0.
//  'TAOp', 'TASe' 1; 'TASV' (node) 0 for the root, else 1.
//  'Tdsc' (folder node, 0 = start folder) lists that folder alone: 0 or a code;
//         a repeat on an unchanged volume asks the volume nothing.
//  'Tskd' (directory id) the folder's node, each ancestor listed top first; on a
//         failure the deepest ancestor reached (0 none or when the volume won't open).
//  'TDcr' (parent node, const TString* name, int32_t* node) makes the folder and
//         lists the parent: 0 or the code; *node the new node (0 on failure).
//  'Tpfn' (folder node, TString* name) makes the name legal ('VFBN') and, when it
//         changed, numbers it "_1", "_2"... until free or unreserved (then
//         reserved with mark 0x80000000): the open's or the last 'VASu''s code.
//  'Tdlf' (mark tree, mask, value, interactive, force) deletes marked files, then
//         folders left empty, in rounds: 0 or the first failing code.
//  'Vdcr', 'Vdre' (VMacFileData*) the volume's check and delete answers: 0.
// Problems of a scan go to the run log under 'Errh' (texts of group 16804).
#pragma once

#include <atomic>
#include <cstdint>

#include "footing/footing.h"
#include "hfsdisk/macrecords.h"
#include "hfsdisk/macwire.h"
#include "spine/objects.h"
#include "tree/tree.h"

extern ClassData* gHfsLvTreeClass;  // '@HLT'

namespace mltr {
constexpr uint32_t kSig = "@HLT"_fc;
constexpr int kTexts = 16804;

// Flags of 'Tscn' and 'TTsn'.
constexpr uint32_t kScanInteractive = 0x01;
constexpr uint32_t kScanForce = 0x02;
constexpr uint32_t kScanNoProgress = 0x04;
constexpr uint32_t kScanNoStopOption = 0x08;
constexpr uint32_t kScanSkip = 0x10;
constexpr uint32_t kScanWait = 0x20;
constexpr uint32_t kScanKeepGoing = 0x40;

// Node flags.
constexpr uint32_t kFlagSystem = 0x00000020;
constexpr uint32_t kFlagLocked = 0x00000100;
constexpr uint32_t kFlagOpen = 0x00000200;
constexpr uint32_t kFlagUnlisted = 0x00002000;
constexpr uint32_t kFlagInvisible = 0x00004000;
constexpr uint32_t kFlagAdded = 0x04000000;
constexpr uint32_t kFlagNew = 0x08000000;
constexpr uint32_t kFlagSeen = 0x20000000;
constexpr uint32_t kFlagReserved = 0x80000000;

// Result codes.
constexpr int kErrLowMemory = -625;
constexpr int kErrRefused = -1017;
constexpr int kErrGone = -1110;
constexpr int kErrNoFolder = -1101;
constexpr int kErrNoVolume = -1102;
constexpr int kErrLoop = -1123;
constexpr int kErrStopped = -1201;
constexpr int kAnswerNo = -1202;
constexpr int kAnswerYes = -1203;

constexpr int32_t kMaxDepth = 100;
constexpr int32_t kStackStep = 100;
constexpr int32_t kProgressEvery = 50;
constexpr int64_t kMinStart = 163840;
constexpr int64_t kMinMem = 98304;
constexpr uint32_t kMaxName = 31;
}  // namespace mltr

// One scan problem: a text of group 16804 with ten words; texts it names are kept here.
struct MacLiveProblem {
  MacLiveProblem* next = nullptr;
  int32_t node = 0;  // 0: the volume as a whole
  uint32_t key = 0;
  intptr_t args[10] = {};
  TString text[2];
};

struct MacLiveStackEntry {
  int32_t depth;
  int32_t node;
  uint64_t dirId;
};

// The tree's own handlers the scan calls directly, in the order they are kept.
enum MacLiveHandler { kMhTndr, kMhTmph, kMhTdrf, kMhTnid, kMhTadd, kMhTadf, kMhTfen, kMhTdln, kMhCount };

// The instance of one live tree. Guarded by the tree's monitor; the three scan-state
// words are atomic (a stopping thread writes them while the scanning thread reads).
struct MacLiveTreeInstData {
  ModuleData* provider = nullptr;
  ModuleData* volume = nullptr;
  HfsDiskInfo info;
  MacLiveProblem* problems = nullptr;  // newest first
  uint64_t rootParentId = 0;
  uint64_t systemFolderId = 0;
  TMemory stackMemory;
  MacLiveStackEntry* stack = nullptr;
  int32_t stackTop = -1;
  int32_t stackCapacity = 0;
  int32_t refnum = 0;
  uint32_t files = 0, folders = 0;
  uint64_t totalSize = 0;  // the files this scan listed, summed as they come; the whole tree at its end
  int32_t folderBase = 0;
  int32_t progressTick = 0;
  bool duplicateCheck = false;
  bool descend = false;
  int32_t parentNew = -1;
  int32_t parentEmpty = -1;
  bool forceDelete = false;
  int32_t deleteCounter = 0;
  int32_t problemCount = 0;
  int32_t interactive = 0;  // 0 interactive, -1 unattended
  bool showProgress = false;
  bool progressOption = false;
  bool skipScan = false;
  bool keepGoing = false;
  uint32_t nameCursor = 0;
  TTreeDate lastScannedDate;
  int32_t lastScannedFolder = 0;
  ModuleData* progress = nullptr;
  ModuleData* outerProgress = nullptr;
  ModuleData* notify = nullptr;
  ModuleData* deleteTree = nullptr;
  bool cancelled = false;
  bool rescanned = false;
  TTicker ticker{"mltr"_fc};
  int32_t station = 0;
  std::atomic<bool> scanning{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> disposePending{false};
  bool plusWrapper = false;
  int32_t zone1 = 0, zone2 = 0;
  Handler handlers[kMhCount] = {};
};

// ---- Between the modules of the class (maclivetree, maclivescan, maclivedir) ----
MacLiveTreeInstData* MacLiveData(ModuleData* self);
template <class... A>
intptr_t MacLiveCall(ModuleData* self, const MacLiveTreeInstData* d, MacLiveHandler h, A... a) {
  return self->call(d->handlers[h], a...);
}
// The folder stack sized to capacity entries: 0 or -625.
int mltrSizeStack(MacLiveTreeInstData* d, int32_t capacity);
// A Mac date as the tree keeps dates.
TTreeDate mltrTreeDate(uint32_t mac);
// The volume's modification date.
inline TTreeDate mltrVolumeDate(const HfsDiskInfo& i) { return mltrTreeDate(i.words[1]); }
// Text of group 16804.
TString mltrText(uint32_t key);
// A debug-log line at area 'Vols'.
void mltrDebug(int level, const char* text, intptr_t code = 0);

// Scan callback and its pieces (maclivescan.cpp).
int32_t mltrDirStore(ModuleData* self, MacLiveTreeInstData* d, const VMacDirInfo& info, int32_t parent, int32_t depth,
                     bool duplicateCheck);
int32_t mltrFileStore(ModuleData* self, MacLiveTreeInstData* d, const VMacFileInfo& info, int32_t parent,
                      int32_t existing);
int mltrUpInfo(ModuleData* self, MacLiveTreeInstData* d, const VMacFileInfo& info, int32_t node);
bool mltrNameCheck(ModuleData* self, MacLiveTreeInstData* d, int32_t node, const TString& name);
bool mltrPlusWrapper(ModuleData* self, MacLiveTreeInstData* d);
int mltrTreeFixup(ModuleData* self, MacLiveTreeInstData* d, int32_t folder, bool all);
// Records a problem; an entry that cannot be had is dropped (nothing else is lost).
int mltrError(MacLiveTreeInstData* d, int32_t node, uint32_t key, intptr_t a0 = 0, intptr_t a1 = 0, intptr_t a2 = 0);
MacLiveProblem* mltrLastProblem(MacLiveTreeInstData* d);
int mltrReport(ModuleData* self, MacLiveTreeInstData* d, bool all);
int mltrScanBad(MacLiveTreeInstData* d, int code);
void mltrFreeProblems(MacLiveTreeInstData* d);
void MacLiveScanDefine(ClassData* cls);

// Folder operations (maclivedir.cpp).
void MacLiveDirDefine(ClassData* cls);
