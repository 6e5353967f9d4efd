// '@XRE': the restore execution (see xre.h).
#include "foreman/xre.h"

#include <cstring>
#include <new>

#include "foreman/exdelete.h"
#include "foreman/exint.h"
#include "foreman/scripts.h"
#include "spine/progress.h"
#include "spine/threads.h"
#include "tree/treeclass.h"
#include "vaults/arcmatch.h"
#include "vaults/arcrec.h"

ClassData* gRestoreExecClass = nullptr;

namespace {

constexpr int32_t kNameDisplay = 0x40003;
constexpr int32_t kNamePlain = 0;
constexpr uint32_t kVolLocked = 0x1;
constexpr uint32_t kVolSystemFiles = 0x2;  // the volume has system files to keep
// 'T1cr' kinds: the same file (size, times), or only a node of the name.
constexpr int32_t kSameFile = 1;
constexpr int32_t kSameName = 6;
constexpr int32_t kUnattended = -3;
// The state pass's key for the session it borrows from the set.
constexpr intptr_t kStateRequester = "XreS"_fc;
// The state folder's scan: no progress.
constexpr int32_t kScanQuiet = 0x4;

// Node flags of the catalog trees.
constexpr uint32_t kSelected = 2;
constexpr uint32_t kWorkMark = 0x40;
constexpr uint32_t kHashMark = 0x400;

// Error classes of the reports.
constexpr int32_t kClassFile = 1;
constexpr int32_t kClassDestination = 3;
constexpr int32_t kClassDevice = 5;
constexpr int32_t kClassSet = 9;
constexpr int32_t kClassSetup = 10;

XreData* xd(ModuleData* self) { return XreDataOf(self); }
ExecData* ed(ModuleData* self) { return ExecDataOf(self); }

int32_t interaction(ModuleData* self) { return ed(self)->run ? kUnattended : 0; }

// ---- Source and destination ----

// The script's snapshot entry into snap, its set's and snapshot's refnums kept.
// -2004 reported.
intptr_t readSnapEntry(ModuleData* self, SnapBlock* snap) {
  ExecData* e = ed(self);
  XreData* d = xd(self);
  const int32_t item = e->scripts ? int32_t(e->scripts->send("CSDA"_fc, e->script, kScrSourceSets)) : 0;
  auto* list = e->scripts ? FromWord<ModuleData*>(e->scripts->send("CSDM"_fc, "ARSN"_fc)) : nullptr;
  if (!item || !list || list->send("AGSn"_fc, item, snap) != 0) {
    ExecReport(self, kClassSetup, "NoSA"_fc);
    return kXreNoSource;
  }
  d->setRef = snap->setRefnum;
  d->snapshot = snap->snapRefnum;
  return 0;
}

// Opens the object of refnum into *out (ExecOpenItem); *opened set once it is.
intptr_t openObject(ModuleData* self, int32_t ref, ModuleData** out, int32_t* opened, int32_t c, uint32_t key) {
  const intptr_t r = ExecOpenItem(self, ref, out, interaction(self), c, key);
  if (r == 0) *opened = 1;
  return r;
}

// Reserves the client computer that holds the destination, when it is not this one.
intptr_t nubReserve(ModuleData* self, int32_t mode) { return ExecReserveClient(self, xd(self)->volumeRef, mode); }

// The latest snapshot of the set, of the entry's volume and client when it names
// them: 0 when there is none.
int32_t latestSnapshot(ModuleData* set, const TString& volume, const TString& client) {
  int32_t best = 0;
  TDate bestDate;
  for (int32_t i = 0; int32_t ref = int32_t(set->send("KTEn"_fc, i)); ++i) {
    ArcState s;
    if (set->send("KTIn"_fc, ref, &s) != 0) continue;
    if (volume.Length() != 0 && !(s.volumeName == volume)) continue;
    if (client.Length() != 0 && !(s.ownerName == client)) continue;
    if (best == 0 || s.snapshotDate > bestDate) best = ref, bestDate = s.snapshotDate;
  }
  return best;
}

// With a run value: mode, snapshot, set and destination, both opened, the client reserved.
intptr_t obtain(ModuleData* self) {
  ExecData* e = ed(self);
  XreData* d = xd(self);
  SnapBlock snap;
  if (const intptr_t r = readSnapEntry(self, &snap)) return r;
  int32_t pair[2] = {0, 0};
  uint8_t rec[8] = {};
  if (e->scripts && e->scripts->send("SGtD"_fc, e->script, rec) == 0) std::memcpy(pair, rec, sizeof pair);
  d->mode = pair[0];
  d->volumeRef = pair[1];
  if (d->volumeRef == 0) {
    ExecReport(self, kClassSetup, "NoDV"_fc);
    return kXreNoDestination;
  }
  if (const intptr_t r = openObject(self, d->setRef, &d->set, &d->setOpened, kClassSet, "NArc"_fc)) return r;
  if (d->snapshot == 0) {
    // No snapshot named: the latest one of the entry's volume (and client), else of any volume.
    d->snapshot = latestSnapshot(d->set, snap.volumeName, snap.clientName);
    if (d->snapshot == 0) {
      TString setName;
      if (e->providers) e->providers->send("PGNm"_fc, d->setRef, &setName, kNamePlain);
      if (snap.volumeName.Length() != 0)
        ExecReport(self, kClassSet, "NoSn"_fc, &setName, &snap.volumeName);
      else
        ExecReport(self, kClassSet, "NoSs"_fc, &setName);
      return kXreNoSnapshot;
    }
  }
  if (const intptr_t r = openObject(self, d->volumeRef, &d->volume, &d->volumeOpened, kClassDestination, "NVol"_fc))
    return r;
  return nubReserve(self, interaction(self));
}

// ---- The trees ----

// Asks the module 'FSUC' of the store to fill the restore tree from the snapshot tree.
intptr_t convert(ModuleData* self) {
  ExecData* e = ed(self);
  XreData* d = xd(self);
  auto* fsuc = e->store ? FromWord<ModuleData*>(e->store->send("TSGM"_fc, "FSUC"_fc)) : nullptr;
  return fsuc ? fsuc->send("FStc"_fc, d->snapshotTree, d->restoreTree, interaction(self)) : kErrNotSupported;
}

// The snapshot's files that the match found in no session (none holds them, or their
// data lies on a missing member): each named in the run log as not restored and
// counted, then taken out of the tree with the folders they leave empty.
intptr_t dropNotHeld(ModuleData* self) {
  XreData* d = xd(self);
  ModuleData* tree = d->snapshotTree;
  RNList files;
  if (const intptr_t r = tree->send("Tghs"_fc, &files, kArcMatchMark, 0, 0, 0)) return r;
  if (files.Count() == 0) return 0;
  uint64_t bytes = 0;
  tree->send("TSiz"_fc, 0, kArcMatchMark, 0, 0, &bytes);
  for (int32_t i = 0; i < files.Count(); ++i) {
    TString path;
    tree->send("Tmph"_fc, files.Enum(i), &path, 2);
    ExecReport(self, kClassFile, "NoHd"_fc, &path);
  }
  d->notHeld += files.Count();
  d->notHeldKb += bytes / 1024;
  tree->send("Tmrm"_fc, kArcMatchMark, 0);
  tree->send("Tgc "_fc);
  return 0;
}

// A live tree of the destination volume into *made: 0 or the code, reported.
intptr_t makeTree(ModuleData* self, ModuleData** made) {
  intptr_t r = ed(self)->providers->send("PoMg"_fc, "VRTM"_fc, xd(self)->volumeRef, made, 1);
  if (r == 0 && !*made) r = kErrNotSupported;
  if (r != 0) ExecReport(self, kClassDestination, "SCtC"_fc, r);
  return r;
}

// Rescans the destination's live tree; what it could not read is counted.
intptr_t scanDestination(ModuleData* self) {
  ExecData* e = ed(self);
  int32_t errors = 0;
  const intptr_t r = xd(self)->destinationTree->send("Tscn"_fc, 0, &errors);
  if (errors) {
    e->sourceErrors += errors;
    e->errors += errors;
    e->sourceErrorClasses |= 1u << kClassDestination;
  }
  if (r == kExecStopped) self->send("ExCa"_fc, 0);
  return r;
}

bool keepsDestination(int32_t mode) { return mode == kXreModeReplace || mode == kXreModeUpdate; }

// Modes 0 and 1: which files of the restore tree the destination holds, and as they are.
intptr_t matchDestination(ModuleData* self) {
  XreData* d = xd(self);
  if (!keepsDestination(d->mode)) return 0;
  const intptr_t r = ExecMatchTrees(d->restoreTree, d->destinationTree);
  if (r != 0) ExecReport(self, kClassSetup, "MchE"_fc, &d->volumeName, &d->setName, r);
  return r;
}

// With a run value: the snapshot's selected files, matched against the catalog and
// converted into a tree of the destination's kind; the destination's live tree.
intptr_t process(ModuleData* self) {
  ExecData* e = ed(self);
  XreData* d = xd(self);
  ModuleData* tree = nullptr;
  if (const intptr_t r = d->set->send("KTRq"_fc, d->snapshot, ToWord(self), &tree, 0)) {
    ExecReport(self, kClassSet, "ASMg"_fc, r);
    return r;
  }
  d->snapshotTree = tree;
  d->snapshotKind = uint32_t(tree->send("Tgcs"_fc));
  tree->send("HDet"_fc);
  tree->send("Tall"_fc, 0, kWorkMark | kHashMark);
  self->send("poAd"_fc, ToWord(tree));

  const int32_t selector = e->scripts ? int32_t(e->scripts->send("CSDA"_fc, e->script, kScrSelector)) : 0;
  auto* controller = selector && e->store ? FromWord<ModuleData*>(e->store->send("TSCM"_fc, selector)) : nullptr;
  intptr_t r = 0;
  if (selector && controller)
    r = tree->send("Tslt"_fc, controller, selector, kSelected);
  else
    tree->send("Tall"_fc, kSelected, 0);
  if (r != 0) {
    ExecReport(self, kClassSetup, "BadS"_fc, r);
    return r;
  }
  tree->send("Tsep"_fc, kSelected, 0, 1, 1);
  tree->send("Tmrm"_fc, kSelected, 0);
  if ((r = d->set->send("RMat"_fc, tree, kArcMatchTwoPass | kArcMatchKeep)) != 0) {
    ExecReport(self, kClassSetup, "MchE"_fc, &d->volumeName, &d->setName, r);
    return r;
  }
  if ((r = dropNotHeld(self)) != 0) {
    ExecReport(self, kClassSetup, "MchE"_fc, &d->volumeName, &d->setName, r);
    return r;
  }
  tree->send("Tall"_fc, 0, kWorkMark | kHashMark | 1);

  if ((r = makeTree(self, &d->destinationTree)) != 0 || (r = makeTree(self, &d->restoreTree)) != 0) return r;
  if ((r = scanDestination(self)) != 0) return r;
  if ((r = convert(self)) != 0) {
    ExecReport(self, kClassDestination, "SCtC"_fc, r);
    self->send("ExFa"_fc, r);
    return r;
  }
  return matchDestination(self);
}

// Raises the idle count for a pass; lowered by Release or when the pass ends.
class IdleHold {
 public:
  IdleHold() { MoreIdle(); }
  ~IdleHold() { Release(); }
  IdleHold(const IdleHold&) = delete;
  IdleHold& operator=(const IdleHold&) = delete;
  void Release() {
    if (held_) LessIdle();
    held_ = false;
  }

 private:
  bool held_ = true;
};

// ---- The system state ----

// The snapshot's state session: the state session the set keeps for the session the
// snapshot records ('KTGD'), else for the snapshot's own date; the default date when
// neither has one (a data session is never taken for it).
TDate stateSessionDate(ModuleData* set, int32_t snapshot) {
  TDate recorded, own, state;
  if (set->send("KTGD"_fc, snapshot, &recorded) != 0) recorded.Reset();
  ArcState s;
  if (set->send("KTIn"_fc, snapshot, &s) == 0) own = s.snapshotDate;
  for (const TDate& date : {recorded, own}) {
    if (!date.IsDefault() && set->send("RSGS"_fc, &date, &state) == 0 && !state.IsDefault()) return state;
  }
  return TDate();
}

// Gives back what the state pass holds: the session, the state folder's tree and
// volume, and the folder itself.
void releaseState(ModuleData* self) {
  XreData* d = xd(self);
  ModuleData* providers = ed(self)->providers;
  if (d->sessionTree) {
    d->set->send("RSRe"_fc, &d->sessionDate, kStateRequester);
    if (TreeDataOf(d->sessionTree)->borrowers->empty()) d->sessionTree->send("Dspo"_fc);
    d->sessionTree = nullptr;
  }
  if (d->stateTree) d->stateTree->send("Dspo"_fc);
  d->stateTree = nullptr;
  if (d->stateVolumeOpened && providers) providers->send("PInC"_fc, d->stateVolumeRef);
  d->stateVolumeOpened = 0;
  d->stateVolume = nullptr;
  if (d->stateFolder.IsValid()) self->send("ExDF"_fc, &d->stateFolder, d->stateVolumeRef > 0 ? d->stateVolumeRef : 0);
  d->stateVolumeRef = 0;
}

// Restores the snapshot's state session into a state folder of this run and has the
// volume put the state back from there: 0, or the first failure (the executor and
// the volume report their own).
intptr_t doGetState(ModuleData* self, EngineRetrieveBlock* main) {
  ExecData* e = ed(self);
  XreData* d = xd(self);
  if (!d->set || !d->snapshot) return 0;
  if (const intptr_t r = self->send("ExCF"_fc, &d->stateFolder, &d->stateVolumeRef)) return r;
  IdleHold idle;
  const TString status(kExecTextGroup, "RSFi"_fc);
  self->send("EnSf"_fc, &status);
  EngineRetrieveBlock block;

  // A snapshot is always saved with a state session: one that is missing is a loss.
  d->sessionDate = stateSessionDate(d->set, d->snapshot);
  if (d->sessionDate.IsDefault()) return kErrNotFound;
  ModuleData* session = nullptr;
  if (const intptr_t r = d->set->send("RSRq"_fc, &d->sessionDate, kStateRequester, &session, 1)) return r;
  if (!session) return 0;
  d->sessionTree = session;
  session->send("Tall"_fc, kSelected, 0);
  if (const intptr_t r = e->providers->send("PInO"_fc, d->stateVolumeRef, &d->stateVolume, -1)) return r;
  if (!d->stateVolume) return kErrNotFound;
  d->stateVolumeOpened = 1;
  intptr_t r = e->providers->send("PoMg"_fc, "VRTM"_fc, d->stateVolumeRef, &d->stateTree, 1);
  if (r == 0 && !d->stateTree) r = kErrNotSupported;
  int32_t unreadable = 0;
  if (r == 0) r = d->stateTree->send("Tscn"_fc, kScanQuiet, &unreadable);
  if (r != 0) return r;

  block.execution = self;
  block.source = d->set;
  block.destination = d->stateVolume;
  block.tree = session;
  block.sessionDate = e->startDate;
  block.sourceId = d->setRef;
  block.destinationId = d->stateVolumeRef;
  block.sourceDisplayName = TString(kExecTextGroup, "StIn"_fc);
  e->providers->send("PGNm"_fc, d->stateVolumeRef, &block.destinationDisplayName, kNameDisplay);
  e->providers->send("PGNm"_fc, d->setRef, &block.sourceName, kNamePlain);
  e->providers->send("PGNm"_fc, d->stateVolumeRef, &block.destinationName, kNamePlain);
  block.quiet = 1;
  block.writerMode = 2;
  block.layout = 2;
  block.replaceWordA = 3;
  block.replaceWordB = 1;
  block.destinationTree = d->stateTree;
  session->send("TCpy"_fc, 0, 0, 0, kSelected, -1);
  session->send("TFiF"_fc, kSelected);
  session->send("Tsep"_fc, kSelected, -1, 1, -1);
  session->send("Tmrm"_fc, kSelected, 0);
  session->send("tdco"_fc, 0, kSelected);
  session->send("Tgc "_fc);
  ClassData* executor = SpineLookup("@RTX"_fc);
  if (!executor) return kErrNotSupported;
  idle.Release();
  if (executor->send("EnBk"_fc, &block) != 0) return 0;

  StateData state;
  state.requestValue = int32_t(main->word2);
  state.date = e->startDate;
  state.destination = d->volume;
  state.sourceTree = d->restoreTree;
  state.destinationTree = d->destinationTree;
  state.dictionary = &main->items;
  state.flat = d->mode == kXreModeFlat ? 1 : 0;
  state.modeZero = d->mode == kXreModeReplace ? 1 : 0;
  return d->volume->send("VRSt"_fc, d->set, d->snapshot, self, &d->stateFolder, 3, &state, interaction(self));
}

// ---- The restore ----

// The request's words by restore mode; another mode leaves them reset. Mode 0 writes
// into the destination's folders as fresh ones (writer mode 4), never clearing them
// first (writer mode 2).
void fillModeWords(EngineRetrieveBlock& b, int32_t mode) {
  struct Words {
    uint32_t newTopFolder, writerMode, layout, replaceWordA, replaceWordB;
  };
  static constexpr Words kByMode[] = {{0, 4, 2, 3, 1}, {0, 1, 2, 3, 1}, {1, 3, 2, 1, 1}, {1, 3, 1, 1, 1}};
  if (mode < 0 || mode > kXreModeFlat) return;
  const Words& w = kByMode[mode];
  b.newTopFolder = w.newTopFolder;
  b.writerMode = w.writerMode;
  b.layout = w.layout;
  b.replaceWordA = w.replaceWordA;
  b.replaceWordB = w.replaceWordB;
}

// Modes 0 and 1 mark, on the destination tree, the nodes the restore finds in place
// (the request's dictionary maps them); nothing is deleted before the run.
void markDestination(ModuleData* self, EngineRetrieveBlock& b) {
  ExecData* e = ed(self);
  XreData* d = xd(self);
  ModuleData* dt = d->destinationTree;
  if (!keepsDestination(d->mode) || !dt) return;
  dt->send("Tall"_fc, 0, kWorkMark);
  if (d->mode == kXreModeUpdate) d->restoreTree->send("T1cr"_fc, dt, 0, kHashMark, kSameName, 0);
  d->restoreTree->send("T1cr"_fc, dt, kWorkMark, kWorkMark, kSameFile, &b.items);
  if (uint32_t(e->providers->send("PoMg"_fc, "VpGF"_fc, d->volumeRef)) & kVolSystemFiles)
    dt->send("TPfS"_fc, 0, 0, kWorkMark, 0);
}

intptr_t restore(ModuleData* self) {
  ExecData* e = ed(self);
  XreData* d = xd(self);
  IdleHold idle;
  const TString running(kExecTextGroup, "PrEx"_fc);
  self->send("EnSf"_fc, &running);
  ExecInfo info(kRestoreExecSig);
  EngineRetrieveBlock block;

  if (e->run) {
    if (const intptr_t r = obtain(self)) return r;
  } else {
    SnapBlock snap;
    if (const intptr_t r = readSnapEntry(self, &snap)) return r;
    // Only an immediate restore brings its own tree; a script run by hand has none.
    if (!d->restoreTree) {
      ExecReport(self, kClassSetup, "NoRT"_fc);
      return kXreNoTree;
    }
    if (const intptr_t r = nubReserve(self, 0)) return r;
    // Modes 0 and 1 look at what the destination holds now.
    if (keepsDestination(d->mode) && !d->destinationTree) {
      if (const intptr_t r = makeTree(self, &d->destinationTree)) return r;
      if (const intptr_t r = scanDestination(self)) return r;
      if (const intptr_t r = matchDestination(self)) return r;
    }
  }

  e->providers->send("PGNm"_fc, d->setRef, &d->setName, kNameDisplay);
  e->providers->send("PGNm"_fc, d->volumeRef, &d->volumeName, kNameDisplay);
  ExecLogLine(self, "VoSt"_fc, &d->volumeName);
  d->volume->send("VAcL"_fc, &d->volumeName, 1, self);

  TString preflight;
  if (const intptr_t r = e->providers->send("PoMg"_fc, "ApPE"_fc, d->setRef, &preflight)) {
    self->send("EnEf"_fc, kClassDevice, &preflight);
    return r;
  }
  if (uint32_t(e->providers->send("PoMg"_fc, "VpGF"_fc, d->volumeRef)) & kVolLocked) {
    ExecReport(self, kClassDestination, "VLck"_fc, &d->volumeName);
    return kXreLocked;
  }
  ExecLogLine(self, "GPBg"_fc, ExecDateWord(e->startDate), ExecDateWord(e->startDate), &d->setName);
  if (e->run) {
    if (const intptr_t r = process(self)) return r;
  }
  Thread()->Yield(0);

  block.execution = self;
  block.source = d->set;
  block.destination = d->volume;
  block.tree = d->restoreTree;
  block.sessionDate = e->startDate;
  block.sourceId = d->setRef;
  block.destinationId = d->volumeRef;
  block.sourceDisplayName = d->setName;
  block.destinationDisplayName = d->volumeName;
  block.operation = kOpRestore;
  e->providers->send("PGNm"_fc, d->setRef, &block.sourceName, kNamePlain);
  e->providers->send("PGNm"_fc, d->volumeRef, &block.destinationName, kNamePlain);
  block.word2 = uint32_t(ExecOptValue(self, "RMod"_fc, 1));
  block.allMarkedFolders = 1;
  // Every stream, security included: a plain restore (0) would drop each file's
  // owners and access rights, and a private file would come back readable by all.
  block.fetchMode = 1;
  fillModeWords(block, d->mode);

  ModuleData* t = d->restoreTree;
  t->send("TCpy"_fc, 0, 0, 0, kSelected, -1);
  t->send("TFiF"_fc, kSelected);
  t->send("Tsep"_fc, kSelected, -1, 1, -1);
  t->send("Tmrm"_fc, kSelected, 0);
  t->send("tdco"_fc, 0, kSelected);
  block.destinationTree = d->destinationTree;
  markDestination(self, block);
  t->send("Tgc "_fc);

  info.itemIndex = 0;
  info.itemCount = 1;
  info.date = block.sessionDate;
  info.ticker = e->runTicker;
  info.itemName = d->setName;
  info.destinationName = d->volumeName;
  self->send("ExIn"_fc, &info);

  ClassData* executor = SpineLookup("@RTX"_fc);
  if (!executor) return kErrNotSupported;
  idle.Release();
  const intptr_t done = executor->send("EnBk"_fc, &block);
  d->madeFolder = block.madeFolder;  // made even when the run fails later
  // Mode 0 deletes what the snapshot lacks, only after a clean run.
  if (d->mode == kXreModeReplace && d->destinationTree) {
    if (const intptr_t r = ExecCleanDestination(self, done, t, d->destinationTree, &block.items, d->volumeName);
        r != 0 && done == 0)
      return r;
  }
  if (done) return done;
  if (e->result) return e->result;

  if (d->volume->send("VSnC"_fc, d->snapshotKind) && d->volume->send("VCRS"_fc, self, 3)) {
    if (const intptr_t r = doGetState(self, &block)) ExecReport(self, kClassSet, "NSnp"_fc, r);
  }
  return 0;
}

// ---- Handlers ----

intptr_t xreSetup(ModuleData* self, ModuleData* store, int32_t script, int32_t run) {
  new (xd(self)) XreData();
  SliceState(self, gRestoreExecClass) |= kSliceSetUp;
  return gRestoreExecClass->pass("Setu"_fc, store, script, run);
}

intptr_t xrePreDispose(ModuleData* self) {
  if (SliceState(self, gRestoreExecClass) & kSliceSetUp) {
    XreData* d = xd(self);
    ModuleData* providers = ed(self)->providers;
    if (d->destinationTree) d->destinationTree->send("Dspo"_fc);
    d->destinationTree = nullptr;
    if (d->volumeOpened && providers) providers->send("PInC"_fc, d->volumeRef);
    d->volumeOpened = 0;
    d->volume = nullptr;
    if (d->snapshotTree) {
      self->send("poRm"_fc, ToWord(d->snapshotTree));
      d->snapshotTree->send("Dspo"_fc);
    }
    d->snapshotTree = nullptr;
    if (d->restoreTree) d->restoreTree->send("Dspo"_fc);
    d->restoreTree = nullptr;
    releaseState(self);
    if (d->setOpened && providers) providers->send("PInC"_fc, d->setRef);
    d->setOpened = 0;
    d->set = nullptr;
  }
  return gRestoreExecClass->pass("PDsP"_fc);
}

intptr_t xreDispose(ModuleData* self) {
  if (SliceState(self, gRestoreExecClass) & kSliceSetUp) {
    xrePreDispose(self);
    xd(self)->~XreData();
  }
  SliceState(self, gRestoreExecClass) |= kSliceTornDown;
  return gRestoreExecClass->pass("Dspo"_fc);
}

intptr_t xreBegin(ModuleData* self) {
  ExecData* e = ed(self);
  if (const intptr_t r = gRestoreExecClass->pass("ExBg"_fc)) return r;
  TString type;
  if (e->scripts) e->scripts->send("CSTN"_fc, e->script, &type);
  ExecLogLine(self, e->run ? "SSBg"_fc : "ImBg"_fc, &type, &e->name, ExecDateWord(e->startDate), ExecDateWord(e->startDate));
  ExecOpenStatus(self, 1, 1, 1, 0);
  if (const intptr_t r = restore(self)) return self->send("ExFa"_fc, r);
  return 0;
}

void xreEnd(ModuleData* self) {
  ExecData* e = ed(self);
  TDate now;
  now.SetToCurrent();
  TString done;
  self->send("ExDM"_fc, e->result, e->errors, &done);
  ExecLogLine(self, "TdMg"_fc, ExecDateWord(now), ExecDateWord(now), &done);
  if (e->progress) {
    // The files the set holds no data of are left with the others the run did not do.
    if (XreData* d = xd(self); d->notHeld) {
      EngineProgress left;
      left = e->lastProgress;
      left.itemsLeft += d->notHeld;
      left.kbLeft += d->notHeldKb;
      self->send("EnPr"_fc, &left);
      d->notHeld = 0;
      d->notHeldKb = 0;
    }
    e->progress->send("PgLo"_fc, 0);
    TInterval t1, t2, t3;
    e->progress->send("PgGT"_fc, &t1, &t2, &t3);
    const TInterval elapsed = e->runTicker.GetInterval() - t1 - t3;
    self->send("ExTm"_fc, xd(self)->set, &elapsed);
  }
  self->send("EnSf"_fc, &done);
  self->send("ExNy"_fc, "NyEB"_fc);
  releaseState(self);
  // The host hears which folder the run made.
  if (XreData* d = xd(self); e->script && !e->testMode() && d->madeFolder.Length())
    TransBlock("EnHk"_fc, "ExMF"_fc, ExecRealRef(self), &d->madeFolder);
  gRestoreExecClass->pass("ExEn"_fc);
}

intptr_t xreGetStatus(ModuleData* self, ExecStatus* status) {
  const intptr_t r = gRestoreExecClass->pass("ExGS"_fc, status);
  status->itemRefnum = xd(self)->setRef;
  status->destinationRefnum = xd(self)->volumeRef;
  return r;
}

void xreFind(ClassData* cls, uint32_t type, ClassData** out) {
  if (type == kScrRestore) *out = cls;
}

void XreClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xreSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<xrePreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<xreDispose>);
  ModDefine(cls, "ExBg"_fc, Hnd<xreBegin>);
  ModDefine(cls, "ExEn"_fc, Hnd<xreEnd>);
  ModDefine(cls, "ExGS"_fc, Hnd<xreGetStatus>);
  ModDefineClass(cls, "XEFd"_fc, Hnd<xreFind>);
  cls->send("poAd"_fc, gExecClass);
}

void XreBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kRestoreExecSig, 0, sizeof(XreData), XreClassBuild, &gRestoreExecClass);
}

ModuleData* gXreBoot = MakeBoot(kExecSig, XreBootProc);

}  // namespace
