// '@HLT' HfsLvTree: the class, its instance, the binding to a volume record, the
// full rescan ('Tscn') and the scanning thread ('TTsn', 'TTss', 'Tdsp', 'DWrn').
#include <new>

#include "hfsdisk/maclive.h"
#include "hfsdisk/mactree.h"
#include "spine/debuglog.h"
#include "spine/progress.h"
#include "spine/runlog.h"
#include "spine/synch.h"
#include "spine/threads.h"
#include "tree/dbvinfo.h"
#include "tree/treeclass.h"

using namespace mltr;

// Null until HfsLvTreeBootProc has built the class; MacLiveData answers null up to then.
ClassData* gHfsLvTreeClass = nullptr;

// The state must equal kSliceSetUp exactly. Once mltrDispose has added kSliceTornDown the
// comparison fails, so late calls get null instead of the deleted instance.
MacLiveTreeInstData* MacLiveData(ModuleData* self) {
  if (!gHfsLvTreeClass || SliceState(self, gHfsLvTreeClass) != kSliceSetUp) return nullptr;
  return *SliceOf<MacLiveTreeInstData*>(self, gHfsLvTreeClass);
}

// Resizing can move the block, so d->stack is fetched anew and no pointer or reference to an entry
// may be kept across a call. On failure capacity and pointer stay as they were; capacity 0 gives
// the memory back.
int mltrSizeStack(MacLiveTreeInstData* d, int32_t capacity) {
  if (!d->stackMemory.SetSize(size_t(capacity) * sizeof(MacLiveStackEntry))) return kErrLowMemory;
  d->stackCapacity = capacity;
  d->stack = capacity ? static_cast<MacLiveStackEntry*>(d->stackMemory.MemPtr()) : nullptr;
  return 0;
}

TTreeDate mltrTreeDate(uint32_t mac) { return mac ? TTreeDate::FromTDate(TDate::FromMacDateTime(mac)) : TTreeDate{}; }

TString mltrText(uint32_t key) { return LoadKString(kTexts, key); }

void mltrDebug(int level, const char* text, intptr_t code) { DebugLogf(0x600u | unsigned(level), text, code); }

namespace {

constexpr intptr_t kNoticeRescan = 5;
constexpr unsigned kProgressBase = 0x12;
constexpr unsigned kProgressStop = 0x40;
constexpr int kAlertKind = 17;

TreeNodes& Nodes(ModuleData* self) { return *TreeNodeSpace(self); }

// The zero-terminated Mac text of a volume information field.
TString MacText(const uint8_t* bytes, int room) {
  TString t;
  // A full field may have no terminator, so the count also stops at room: the bytes 'A', 'B', 0 in
  // a field of four give 2, four letters give 4.
  int n = 0;
  while (n < room && bytes[n]) ++n;
  MacAnsiToTString(bytes, n, &t, room);
  return t;
}

// Gives back the connection that 'PInO' opened in mltrRescan. Clearing the pointer makes a second
// call do nothing, and mltrGotNode then refuses entries with kErrNoVolume.
void CloseVolume(MacLiveTreeInstData* d) {
  if (d->volume) d->provider->send("PInC"_fc, d->refnum);
  d->volume = nullptr;
}

// Closes only a progress the scan made itself. The outer one belongs to the caller of the thread
// and is merely let go.
void CloseProgress(MacLiveTreeInstData* d) {
  if (d->progress && d->progress != d->outerProgress) d->progress->send("PgCl"_fc);
  d->progress = nullptr;
}

// 'New ' tree's handlers kept for the scan, in MacLiveHandler order.
constexpr uint32_t kCached[kMhCount] = {"tndr"_fc, "Tmph"_fc, "Tdrf"_fc, "Tnid"_fc,
                                        "Tadd"_fc, "tadf"_fc, "Tfen"_fc, "Tdln"_fc};

intptr_t mltrSetup(ModuleData* self) {
  SliceState(self, gHfsLvTreeClass) = kSliceSetUp;
  const intptr_t r = gHfsLvTreeClass->pass("Setu"_fc);
  auto* d = new (std::nothrow) MacLiveTreeInstData();
  *SliceOf<MacLiveTreeInstData*>(self, gHfsLvTreeClass) = d;
  // Without an instance the state goes back to 0, so that MacLiveData does not hand out the null
  // slice as set up.
  if (!d) {
    SliceState(self, gHfsLvTreeClass) = 0;
    return kErrLowMemory;
  }
  // The lookup goes through self, so handlers this class replaces, such as 'Tnid', are found in
  // their replaced form. The index is the MacLiveHandler value, so kCached and that enumeration
  // must change together.
  for (int i = 0; i < kMhCount; ++i) d->handlers[i] = FromWord<Handler>(self->send("LkUp"_fc, kCached[i]));
  return r;
}

intptr_t mltrDispose(ModuleData* self) {
  if (MacLiveTreeInstData* d = MacLiveData(self)) {
    // Undoes the 'poAd' registrations while the instance still holds the pointers; after the
    // delete they could no longer be found.
    if (d->provider) self->send("poRm"_fc, d->provider);
    if (d->notify) self->send("poRm"_fc, d->notify);
    mltrFreeProblems(d);
    delete d;
    *SliceOf<MacLiveTreeInstData*>(self, gHfsLvTreeClass) = nullptr;
    SliceState(self, gHfsLvTreeClass) |= kSliceTornDown;
  }
  return gHfsLvTreeClass->pass("Dspo"_fc);
}

// Binds the tree to (provider, refnum); with both, the station and the time zone
// of the server's own first volume.
int SetVolRef(ModuleData* self, ModuleData* provider, int32_t refnum) {
  MacLiveTreeInstData* d = MacLiveData(self);
  if (!d) return kErrLowMemory;
  // The old provider is deregistered before its pointer is overwritten, so each 'poAd' keeps its
  // matching 'poRm'.
  if (d->provider) self->send("poRm"_fc, d->provider);
  d->provider = provider;
  if (provider) self->send("poAd"_fc, provider);
  d->refnum = refnum;
  // An unbound tree has no station; the time zone values stay as they are.
  if (!refnum || !provider) {
    d->station = 0;
    return 0;
  }
  d->station = int32_t(provider->send("VpGR"_fc, refnum));
  ModuleData* ctl = FromWord<ModuleData*>(provider->send("PmGP"_fc));
  if (!ctl) return 0;
  const auto local = int32_t(ctl->send("PoGG"_fc, "PDsk"_fc));
  RNList list;
  // The zone is taken only if there is a local server with at least one volume; otherwise both
  // values become 0. If the volume's record cannot be read, the former values remain.
  if (local > 0 && ctl->send("PoDL"_fc, local, &list, 256, 256, 0) == 0 && list.Count() > 0) {
    DbvInfo rec;
    if (ctl->send("PoMg"_fc, "VpGI"_fc, list.Enum(0), &rec) == 0) {
      d->zone1 = rec.bias;
      d->zone2 = rec.standardBias;
      self->send("TSZI"_fc, d->zone1, d->zone2);
    }
  } else {
    d->zone1 = d->zone2 = 0;
  }
  return 0;
}

intptr_t mltrSetVolRef(ModuleData* self, ModuleData* provider, int32_t refnum) {
  return SetVolRef(self, provider, refnum);
}

intptr_t mltrNewH(ModuleData* self, ModuleData* provider, int32_t refnum) {
  TTreeDate date;
  // The tree must exist before it can be bound, so a failure of the parent class ends here with
  // the binding untouched.
  if (intptr_t r = gHfsLvTreeClass->pass("Tnew"_fc, "Disk"_fc, &date)) return r;
  SetVolRef(self, provider, refnum);
  return 0;
}

intptr_t mltrRead(ModuleData* self, ModuleData* provider, int32_t refnum, intptr_t a, intptr_t b, intptr_t c,
                  intptr_t e) {
  // The parent class knows nothing of provider and refnum, so it gets only the four other
  // arguments. The binding follows once the tree has been read.
  const intptr_t r = gHfsLvTreeClass->pass("Tred"_fc, a, b, c, e);
  if (r == 0) SetVolRef(self, provider, refnum);
  return r;
}

intptr_t mltrChanged(ModuleData*) { return gHfsLvTreeClass->pass("Tchg"_fc); }

intptr_t mltrVolDel(ModuleData* self, intptr_t, intptr_t, int32_t refnum) {
  MacLiveTreeInstData* d = MacLiveData(self);
  // A notice about any other volume is ignored. For its own the tree is unbound but keeps its
  // nodes, and a later 'Tscn' answers kErrNoVolume.
  if (!d || !d->refnum || refnum != d->refnum) return 0;
  SetVolRef(self, nullptr, 0);
  TransBlock(self, "XTMd"_fc, self, 0, self);
  return 0;
}

intptr_t mltrGetVolRef(ModuleData* self) {
  MacLiveTreeInstData* d = MacLiveData(self);
  return d ? d->refnum : 0;
}
// 'Tnid': a new file takes its catalog id from the volume right after it is added;
// an id of the tree's own counter could be a folder's catalog id and hide it.
intptr_t mltrNextId(ModuleData*) { return 0; }

intptr_t mltrAllow(ModuleData*) { return 1; }
intptr_t mltrAllowSubvolume(ModuleData* self, int32_t node) { return node != int32_t(self->send("Troo"_fc)) ? 1 : 0; }

// The progress of a scan: the outer one renamed, else a new one.
void NewScanProgress(MacLiveTreeInstData* d) {
  TString name;
  d->provider->send("PGNm"_fc, d->refnum, &name, 3);
  // An outer progress is shared, not taken over: CloseProgress tells the two cases apart by
  // comparing the pointers.
  if (d->outerProgress) {
    d->outerProgress->send("PgSN"_fc, &name);
    d->progress = d->outerProgress;
    return;
  }
  const TString caption = mltrText("ScnC"_fc);
  d->progress = NewProgress(nullptr, "Pgsc"_fc, kProgressBase | (d->progressOption ? kProgressStop : 0), &name,
                            &caption);
  // NewProgress may give null; the scan then runs without a display, and each use of d->progress
  // tests for that.
  if (d->progress) d->progress->send("PgSH"_fc, 1);
}

uint32_t TreeKind(const HfsDiskInfo& info, const MacVData& rec) {
  const bool whole = rec.topFolder == int64_t(hfstree::kRootFolderId);
  // b24 starts at byte 24 of the record, so the index keeps the record's own offset readable: 33 -
  // 24 is element 9. This byte is tested first and so outweighs the one at 29.
  if (info.b24[33 - 24]) return whole ? "RDsk"_fc : "RSub"_fc;
  if (!whole) return "Subv"_fc;
  if (info.b24[29 - 24]) return "Flop"_fc;
  return "Disk"_fc;
}

// The paths of the start folder's parent and of the system folder, given to the tree.
void PathRead(ModuleData* self, MacLiveTreeInstData* d) {
  // 1 is the parent id of an HFS root folder, which is no real folder, so a tree of the whole
  // volume has no parent path to fetch.
  if (d->rootParentId == 0 || d->rootParentId == 1) return;
  TString parent, system;
  // A nonzero answer is a failure, and the tree then keeps the paths it had. A volume without a
  // system folder still gets its parent path, with an empty system path.
  if (d->volume->send("VMkP"_fc, uint32_t(d->rootParentId), uint32_t(d->rootParentId >> 32), 0, &parent)) return;
  if (d->systemFolderId &&
      d->volume->send("VMkP"_fc, uint32_t(d->systemFolderId), uint32_t(d->systemFolderId >> 32), 0, &system))
    return;
  self->send("Tsrp"_fc, &parent, &system, &parent, 0);
}

// The rescan proper, in task 'Rscn': 0 or the code.
intptr_t TaskRescan(const intptr_t* w) {
  auto* self = FromWord<ModuleData*>(w[0]);
  const int64_t reserve = w[1];
  MacLiveTreeInstData* d = MacLiveData(self);
  MacVData rec;
  d->provider->send("VpFc"_fc, d->refnum, &rec);
  // Every node starts the scan as unseen. The duplicate check and the removal of vanished files
  // both rest on this.
  self->send("Tall"_fc, 0, kFlagSeen);
  VMacDirInfo start;
  const auto top = uint64_t(rec.topFolder);
  // A start folder that cannot be read ends the task before anything is stored; the tree is reset
  // and the code reported.
  if (int r = int(d->volume->send("VDGI"_fc, uint32_t(top), uint32_t(top >> 32), &start))) {
    self->send("TMdH"_fc);
    self->send("Trst"_fc);
    self->send("TMdS"_fc, kNoticeRescan, self);
    mltrScanBad(d, r);
    return r;
  }
  d->rootParentId = start.parentId;
  d->systemFolderId = d->info.tail[0];
  const bool whole = top == hfstree::kRootFolderId;
  // Only the root folder should bear the volume's own name, so a subfolder tree is not compared.
  if (whole) {
    const TString volName = MacText(d->info.b132, int(sizeof d->info.b132));
    if (start.name.Compare(volName, 1) != 0) {
      mltrError(d, 0, "RtVo"_fc);
      if (MacLiveProblem* p = mltrLastProblem(d)) {
        // The arguments are addresses, so the texts are copied into the problem, where they live
        // until it is logged. Addresses of start.name or volName would be dead if the problem
        // outlived this call.
        p->text[0] = start.name;
        p->text[1] = volName;
        p->args[0] = ToWord(&p->text[0]);
        p->args[1] = ToWord(&p->text[1]);
      }
    }
  }
  PathRead(self, d);
  if (int r = mltrSizeStack(d, kStackStep)) {
    mltrScanBad(d, r);
    return r;
  }
  // -1 is the empty stack. parentNew at -1 also keeps mltrDirStore from flagging the start folder
  // as new.
  d->stackTop = -1;
  d->parentNew = -1;
  // Parent 0 and depth 0 mark the start folder, and it skips the duplicate check, as nothing was
  // stored before it.
  const int32_t rootNode = mltrDirStore(self, d, start, 0, 0, false);
  if (rootNode == 0) {
    mltrSizeStack(d, 0);
    const int r = int(self->send("Tfre"_fc));
    mltrScanBad(d, r);
    return r;
  }
  self->send("Turg"_fc, self);
  self->send("TMdH"_fc);
  int result = 0;
  if (!d->skipScan) {
    // The start folder is already in the tree and does not pass through GotFolder, so it is
    // counted here.
    d->folders = 1;
    d->files = 0;
    d->totalSize = 0;
    if (d->showProgress) NewScanProgress(d);
    Nodes(self).Space().LmReserve(reserve);
    d->descend = true;
    d->duplicateCheck = true;
    // A full tick makes the first callback show the progress at once.
    d->progressTick = kProgressEvery;
    VHfsDiskDirScan req;
    req.folderNode = uint32_t(rootNode);
    req.word = int32_t(start.folderWord);
    req.depth = 0;
    req.dirId = int64_t(top);
    // The volume now calls 'VGtN' on this tree for each listing, and EndOfFolder feeds it the
    // stacked subfolders. The call returns when the scan is over or has failed.
    result = int(d->volume->send("VScn"_fc, self, &req, d->progress));
    if (result) {
      // A stop by the user is not reported as an error. For other codes the scan's own progress is
      // closed before the message, while an outer one stays open for its owner.
      if (result != kErrStopped) {
        if (d->progress != d->outerProgress) CloseProgress(d);
        d->progress = nullptr;
        mltrScanBad(d, result);
      }
      // Without a modification date the unchanged test in mltrRescan fails next time, so an
      // incomplete tree is scanned again.
      Nodes(self).SetTopWide(treefmt::kTopModDate, 0);
    }
    if (d->progress) {
      // Replaces the running sum, which grew file by file, with the tree's own total for the final
      // figures.
      self->send("TSiz"_fc, 0, 0, 0, 0, &d->totalSize);
      d->progress->send("PgSI"_fc, d->folders, d->files, uint32_t(d->totalSize), uint32_t(d->totalSize >> 32), 1);
    }
  }
  mltrSizeStack(d, 0);
  mltrTreeFixup(self, d, 0, true);
  d->plusWrapper = false;
  // Only a volume that names its root folder as system folder is searched for the signs of a
  // wrapper; for others plusWrapper stays false.
  if (d->systemFolderId == hfstree::kRootFolderId) {
    d->plusWrapper = mltrPlusWrapper(self, d);
    mltrError(d, rootNode, d->plusWrapper ? "HfPW"_fc : "RtBd"_fc);
  }
  CloseProgress(d);
  self->send("TMdS"_fc, kNoticeRescan, self);
  self->send("TDet"_fc, self);
  return result;
}

// The reservation of the client's connection for an interactive rescan.
struct Reservation {
  ModuleData* ctl = nullptr;
  ModuleData* conn = nullptr;
  intptr_t owner = 0;
};

void ReleaseStation(MacLiveTreeInstData* d, Reservation* s) {
  if (!s->conn) return;
  if (s->owner) s->conn->send("nRel"_fc, s->owner);
  s->ctl->send("PInC"_fc, d->station);
  s->conn = nullptr;
}

intptr_t mltrRescan(ModuleData* self, uint32_t flags, int32_t* count) {
  // Preset to 1 and replaced by the real number of problems only when the scan ends without an
  // error.
  if (count) *count = 1;
  MacLiveTreeInstData* d = MacLiveData(self);
  if (!d || !d->refnum || !d->provider) {
    mltrDebug(3, "mltrRescan: invalid drive");
    return kErrNoVolume;
  }
  d->problemCount = 0;
  // 0 means interactive and -1 not, which is why the tests read == 0. mltrScanBad also picks its
  // kind of message by this value.
  d->interactive = (flags & kScanInteractive) ? 0 : -1;
  d->showProgress = !(flags & kScanNoProgress);
  d->progressOption = !(flags & kScanNoStopOption);
  d->skipScan = (flags & kScanSkip) != 0;
  d->keepGoing = (flags & kScanKeepGoing) != 0;
  ModuleData* volume = nullptr;
  int r = int(d->provider->send("PInO"_fc, d->refnum, &volume, d->interactive));
  // The volume pointer decides, not the code: if none came back although r is 0, kErrNoVolume
  // stands in.
  if (!volume) return r ? r : kErrNoVolume;
  d->volume = volume;
  r = int(volume->send("VGIn"_fc, &d->info));
  TreeNodes& t = Nodes(self);
  // r is tested first, as d->info may be compared only after a successful 'VGIn'. Unless forced, a
  // tree that already carries the volume's date is left as it is; r is then 0 and mltrScanBad
  // stays silent.
  if (r || (!(flags & kScanForce) && t.TopWide(treefmt::kTopModDate) == mltrVolumeDate(d->info).value)) {
    CloseVolume(d);
    mltrScanBad(d, r);
    return r;
  }
  self->send("TSZI"_fc, d->zone1, d->zone2);
  Reservation station;
  if (d->station) {
    station.ctl = FromWord<ModuleData*>(d->provider->send("PmGP"_fc));
    if (station.ctl) {
      TString name;
      station.ctl->send("PGNm"_fc, d->station, &name, 0);
      self->send("Tsre"_fc, &name);
      if (d->interactive == 0) {
        ModuleData* conn = nullptr;
        r = int(station.ctl->send("PInO"_fc, d->station, &conn, 0));
        if (conn) {
          station.conn = conn;
          const intptr_t exec = Lookup("DExc"_fc);
          // The owner must not be 0, because ReleaseStation takes 0 for "not reserved". refnum was
          // found nonzero at the top, so it can stand in when the lookup gives nothing.
          const intptr_t owner = exec ? exec : d->refnum;
          const TString text = mltrText("Scng"_fc);
          r = int(conn->send("nRsv"_fc, owner, &text, 4));
          if (r == 0) station.owner = owner;
        } else if (r == 0) {
          r = kErrNoVolume;
        }
        if (r) {
          ReleaseStation(d, &station);
          CloseVolume(d);
          mltrScanBad(d, r);
          return r;
        }
      }
    }
  }
  MacVData rec;
  d->provider->send("VpFc"_fc, d->refnum, &rec);
  t.SetTopWord(treefmt::kTopKind, TreeKind(d->info, rec));
  t.SetTopWide(treefmt::kTopVolumeDate, mltrTreeDate(d->info.words[0]).value);
  t.SetTopWide(treefmt::kTopBackupDate, mltrTreeDate(d->info.words[2]).value);
  // The new date is entered before the scan and set back to 0 further down if the scan fails.
  t.SetTopWide(treefmt::kTopModDate, mltrVolumeDate(d->info).value);
  const TString user = MacText(d->info.b92, int(sizeof d->info.b92));
  self->send("Tsun"_fc, &user);
  self->send("TSLT"_fc, int32_t(int16_t(d->info.w56)));
  self->send("TSVc"_fc, d->info.l128);
  // What is left above kMinStart is compared with kMinMem and then passed to TaskRescan as the
  // tree's reserve.
  const int64_t avail = MemAvail(1, 100) - kMinStart;
  DebugLogf(0x606u, "mltrRescan: avail - minstart = %d, minstart = %d, minmem = %d", intptr_t(avail),
            intptr_t(kMinStart), intptr_t(kMinMem));
  if (avail < kMinMem) {
    r = kErrLowMemory;
    mltrScanBad(d, r);
  } else {
    TransBlock(self, "XTRS"_fc, self, 1);
    r = int(Thread()->TaskCall("Rscn"_fc, TaskRescan, self, avail));
    TransBlock(self, "XTRS"_fc, self, 0);
    // Set whatever the result, so from the second scan on GotFile matches files by name and keeps
    // their nodes.
    d->rescanned = true;
    if (r == 0 && d->interactive == 0 && d->problemCount) {
      const TString format = mltrText("PbA2"_fc);
      const intptr_t words[kMsgWords] = {d->problemCount};
      Alertf(kAlertKind, &format, words);
    }
  }
  // Released in the reverse order of opening: first the station's reservation and connection, then
  // the volume.
  ReleaseStation(d, &station);
  CloseVolume(d);
  if (r) t.SetTopWide(treefmt::kTopModDate, 0);
  if (r == 0 && count) *count = d->problemCount;
  return r;
}

// ---- The scanning thread ----

intptr_t ThreadTaskProc(ModuleData* self, uint32_t flags, ModuleData* progress, ModuleData* notify, intptr_t a,
                        intptr_t b, TSynch* synch, intptr_t* result) {
  MacLiveTreeInstData* d = MacLiveData(self);
  d->scanning = true;
  // Requests from an earlier run are cleared, or an old stop would end this scan at its first
  // callback.
  d->stopRequested = false;
  d->disposePending = false;
  d->outerProgress = progress;
  d->notify = notify;
  if (notify) self->send("poAd"_fc, notify);
  ReleaseFork(0);
  int32_t problems = 0;
  // kScanWait concerns only mltrThreadRescan, so it is taken out of the flags.
  const intptr_t r = Thread()->TaskSend("Msg "_fc, self, "Tscn"_fc, flags & ~kScanWait, &problems);
  d->outerProgress = nullptr;
  d->scanning = false;
  // The result is stored before the signal. Both variables lie on the waiting caller's stack and
  // may be gone once it wakes, so neither is touched afterwards.
  if (synch) {
    *result = r;
    synch->Signal();
  }
  // A disposal asked for during the scan happens here, when the thread no longer needs the
  // instance. d is deleted by it, hence the immediate return, and no 'TsnD' is sent.
  if (d->disposePending) {
    self->send("Dspo"_fc);
    return r;
  }
  if (ModuleData* n = d->notify) {
    // Cleared before 'poRm', so a later mltrDispose does not deregister it a second time. The
    // notice goes out last, after which d is no longer used.
    d->notify = nullptr;
    self->send("poRm"_fc, n);
    n->send("TsnD"_fc, a, b, self, r, problems);
  }
  return r;
}

intptr_t ThreadRescanProc(const intptr_t* w) {
  intptr_t words[kMsgWords] = {};
  // The first word is the tree, so the others move down by one: {self, flags, progress} becomes
  // {flags, progress}, with the last word left at 0.
  for (int i = 1; i < kMsgWords; ++i) words[i - 1] = w[i];
  return FromWord<ModuleData*>(w[0])->callW(Hnd<ThreadTaskProc>, words);
}

intptr_t mltrThreadRescan(ModuleData* self, uint32_t flags, ModuleData* progress, ModuleData* notify, intptr_t a,
                          intptr_t b) {
  const TString name(u"Scanning thread");
  // Without waiting, 0 says only that the thread was started; the outcome reaches notify through
  // 'TsnD'.
  if (!(flags & kScanWait)) {
    Fork(kThOperation, &name, ThreadRescanProc, self, flags, progress, notify, a, b, nullptr, nullptr);
    return 0;
  }
  TSynch synch;
  intptr_t result = 0;
  Fork(kThOperation, &name, ThreadRescanProc, self, flags, progress, notify, a, b, &synch, &result);
  // synch and result are locals the thread writes to, so this function must not return before the
  // signal.
  synch.Block();
  return result;
}

intptr_t mltrScanStop(ModuleData* self, intptr_t dispose) {
  MacLiveTreeInstData* d = MacLiveData(self);
  if (d && d->scanning) {
    // disposePending is set before the stop request, so a thread that ends because of the stop
    // already finds the wish to dispose. The scan itself ends at its next 'VGtN' call.
    if (dispose) d->disposePending = true;
    d->stopRequested = true;
  } else if (dispose) {
    self->send("Dspo"_fc);
  }
  return 1;
}

intptr_t mltrTDispose(ModuleData* self) {
  MacLiveTreeInstData* d = MacLiveData(self);
  // While the thread works on the instance it must not go away. The disposal is only noted and the
  // scan stopped; ThreadTaskProc then sends 'Dspo'.
  if (d && d->scanning) {
    d->disposePending = true;
    d->stopRequested = true;
    return 0;
  }
  return gHfsLvTreeClass->pass("Tdsp"_fc);
}

intptr_t mltrDumpWarn(ModuleData* self, ModuleData* gone) {
  MacLiveTreeInstData* d = MacLiveData(self);
  // The receiver is going away, so it is forgotten and the thread's closing 'TsnD' is not sent to
  // it.
  if (d && gone && d->notify == gone) d->notify = nullptr;
  return 0;
}

void HfsLvTreeClassBuild(ClassData* cls) {
  const struct {
    uint32_t sel;
    Handler h;
  } table[] = {
      {"Setu"_fc, Hnd<mltrSetup>},        {"Dspo"_fc, Hnd<mltrDispose>},     {"DWrn"_fc, Hnd<mltrDumpWarn>},
      {"Tdsp"_fc, Hnd<mltrTDispose>},     {"Tnew"_fc, Hnd<mltrNewH>},        {"Tred"_fc, Hnd<mltrRead>},
      {"Tchg"_fc, Hnd<mltrChanged>},      {"Tscn"_fc, Hnd<mltrRescan>},      {"TTsn"_fc, Hnd<mltrThreadRescan>},
      {"TTss"_fc, Hnd<mltrScanStop>},     {"TGVR"_fc, Hnd<mltrGetVolRef>},   {"Tsrn"_fc, Hnd<mltrSetVolRef>},
      {"PoXD"_fc, Hnd<mltrVolDel>},       {"TAOp"_fc, Hnd<mltrAllow>},       {"TASe"_fc, Hnd<mltrAllow>},
      {"TASV"_fc, Hnd<mltrAllowSubvolume>}, {"Tnid"_fc, Hnd<mltrNextId>},
  };
  for (const auto& e : table) ModDefine(cls, e.sel, e.h);
  MacLiveScanDefine(cls);
  MacLiveDirDefine(cls);
}

void HfsLvTreeBootProc(ModuleData* boot, ClassData* parent) {
  // Each object's slice holds just a pointer; the instance itself is allocated in mltrSetup and
  // deleted in mltrDispose.
  ModBootClass(boot, parent, kSig, 1, int32_t(sizeof(MacLiveTreeInstData*)), HfsLvTreeClassBuild, &gHfsLvTreeClass);
}
ModuleData* gHfsLvTreeBoot = MakeBoot("@ths"_fc, HfsLvTreeBootProc);

}  // namespace
