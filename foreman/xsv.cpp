// '@XSV': the verify and recatalog execution (see xsv.h).
#include "foreman/xsv.h"

#include <new>
#include <string>

#include "foreman/exint.h"
#include "spine/progress.h"
#include "spine/threads.h"
#include "tree/treeclass.h"
#include "vaults/arcpro.h"

// Runs a verify or a recatalog of one storage set through the executor '@SCX'. 'ExVy', 'ExRg' and
// 'AtSc' all end in 'ExIm'; 'Setu' fixes the mode, and 'ExBg' calls scan. A recatalog gets a
// temporary state folder and has the set's bad mark settled afterwards, while a verify gets a
// result tree that collects unread files and may pass to the browser. ExsvData holds these between
// the steps, and its pointers and flags tell releaseState and 'PDsP' what is still to be closed.
ClassData* gExsvClass = nullptr;

namespace {

constexpr int32_t kNameDisplay = 0x40003;
constexpr int32_t kNamePlain = 0;
constexpr int32_t kClassRead = 7;
// The result tree: its kind, and its root's identity.
constexpr uint32_t kResultKind = "Rslt"_fc;
constexpr uint32_t kResultRootId = 2;

ExsvData* xd(ModuleData* self) { return ExsvDataOf(self); }
ExecData* ed(ModuleData* self) { return ExecDataOf(self); }

// ---- The state folder ----

// A recatalog's state folder and its volume: 0 or the failing step's code.
intptr_t makeStateFolder(ModuleData* self) {
  ExecData* e = ed(self);
  ExsvData* d = xd(self);
  // The folder goes straight into the slice, so when a later step here fails releaseState still
  // finds it and deletes it.
  if (const intptr_t r = self->send("ExCF"_fc, &d->stateFolder, &d->stateVolumeRef)) return r;
  if (!e->providers) return kErrNotFound;
  if (const intptr_t r = e->providers->send("PInO"_fc, d->stateVolumeRef, &d->stateVolume, -1)) {
    d->stateVolume = nullptr;
    return r;
  }
  if (!d->stateVolume) return kErrNotFound;
  // Set last, once the volume is really there, since releaseState sends 'PInC' by this flag.
  d->stateVolumeOpened = 1;
  return 0;
}

// The state folder as the file layer names it (the scan opens the snapshot files
// it writes there); empty when the path cannot be mapped.
TFolderLoc scanFolder(const ExsvData* d) {
  TString path;
  // The null name asks for the path of the folder itself, not of a file in it.
  return ExecStateFolderPath(d->stateFolder, nullptr, &path) ? TFolderLoc(path) : TFolderLoc();
}

// Closes the state folder's volume and deletes the folder; done once.
void releaseState(ModuleData* self) {
  ExsvData* d = xd(self);
  ModuleData* providers = ed(self)->providers;
  // The volume is closed before the folder on it is deleted, and its refnum is cleared only after
  // both calls have used it.
  if (d->stateVolumeOpened && providers) providers->send("PInC"_fc, d->stateVolumeRef);
  d->stateVolumeOpened = 0;
  d->stateVolume = nullptr;
  if (d->stateFolder.IsValid() || d->stateVolumeRef > 0)
    self->send("ExDF"_fc, &d->stateFolder, d->stateVolumeRef > 0 ? d->stateVolumeRef : 0);
  d->stateVolumeRef = 0;
}

// ---- The set's bad mark ----

bool markedBad(ModuleData* self) {
  ModuleData* providers = ed(self)->providers;
  // Without providers the answer is false, the same as for a set that has no mark.
  return providers && (uint32_t(providers->send("PoMg"_fc, "ApGF"_fc, xd(self)->setRef)) & kApMarkedBad);
}

// After a recatalog's scan: the mark goes when the scan ended with 0; else the set
// keeps the mark it had before (the scan's truncation of the set clears it).
void settleMark(ModuleData* self, bool wasBad, intptr_t scan) {
  ModuleData* providers = ed(self)->providers;
  if (!providers) return;
  // Three outcomes: a scan of 0 clears the mark, a failed scan of a marked set puts it back, and a
  // failed scan of an unmarked set sends nothing.
  if (scan == 0)
    providers->send("PoMg"_fc, "ApSF"_fc, xd(self)->setRef, 0, kApMarkedBad);
  else if (wasBad)
    providers->send("PoMg"_fc, "ApSF"_fc, xd(self)->setRef, kApMarkedBad, 0);
}

// ---- The result tree ----

// A verify's tree of the files not read: an empty '@gtr' with the root 'VfyR'.
intptr_t makeResultTree(ModuleData* self) {
  ExsvData* d = xd(self);
  ModuleData* tree = gResultTreeClass ? FromWord<ModuleData*>(gResultTreeClass->send("New "_fc)) : nullptr;
  if (!tree) return kErrNoMemory;
  // Stored before it is set up, so that 'PDsP' disposes of the tree if one of the next steps
  // fails.
  d->resultTree = tree;
  if (const intptr_t r = tree->send("Setu"_fc)) return r;
  if (const intptr_t r = tree->send("Tnew"_fc, kResultKind, nullptr)) return r;
  tree->send("Turg"_fc, ToWord(self));
  const TString root(kExecTextGroup, "VfyR"_fc);
  // 'Tadr' is read the other way round from the calls above: here 0 means that no root was added.
  if (tree->send("Tadr"_fc, &root, nullptr, kResultRootId) == 0) return kErrNoMemory;
  return 0;
}

// The files the verify could not read: counted as one error and handed to the
// browser, which owns the tree from then on.
void offerResult(ModuleData* self) {
  ExsvData* d = xd(self);
  ModuleData* tree = d->resultTree;
  if (!tree) return;
  tree->send("Ttrm"_fc, 0, 0);
  tree->send("Tall"_fc, 1, 2);
  const int32_t n = int32_t(tree->send("TCnt"_fc, 0, 1, 1, 0));
  // With nothing to show, the tree stays in the slice and 'PDsP' disposes of it.
  if (n <= 0) return;
  const TString failed(kExecTextGroup, "VyBF"_fc);
  // n goes along as the result of this one report, so three unread files make one error with the
  // value 3.
  self->send("EnEf"_fc, kClassRead, &failed, n);
  TString title;
  // Only the first of the ten words is given; the language sets the other nine to 0.
  const intptr_t w[10] = {ToWord(&d->setName)};
  title.SPrintf(TString(kExecTextGroup, "XEWN"_fc), w);
  // Cleared before the tree is handed over, or 'PDsP' would dispose of a tree that the browser
  // owns.
  d->resultTree = nullptr;
  self->send("ExBO"_fc, 0, tree, &title, &d->plainName);
}

// ---- The scan ----

intptr_t scan(ModuleData* self) {
  ExecData* e = ed(self);
  ExsvData* d = xd(self);
  const bool recatalog = d->mode == kExsvRecatalog;
  StatParms parms;
  parms.amounts = recatalog ? 0 : 1;
  parms.paneLayout = recatalog ? 10 : 9;
  parms.itemCount = 1;
  parms.name = e->name;
  bool wasBad = false;
  if (recatalog) {
    if (const intptr_t r = makeStateFolder(self)) return r;
    // Has to be read before the executor runs, because the scan itself can clear the mark. The
    // early returns in this function come before the executor, so they need no settling.
    wasBad = markedBad(self);
  }
  self->send("ExSN"_fc, &parms, 1, 0);
  self->send("ExSO"_fc);

  e->providers->send("PGNm"_fc, d->setRef, &d->setName, kNameDisplay);
  e->providers->send("PGNm"_fc, d->setRef, &d->plainName, kNamePlain);
  const TString none;
  ExecLogLine(self, "ImBg"_fc, &none, &e->name, ExecDateWord(e->startDate), ExecDateWord(e->startDate));
  ExecLogLine(self, "ArSt"_fc, &d->setName);
  // In a recatalog d->resultTree stays null, and the block passes that null on.
  if (!recatalog) {
    if (const intptr_t r = makeResultTree(self)) return r;
  }

  Thread()->Yield(0);
  TDate date;
  date.SetToCurrent();
  TTicker ticker(kExsvSig);
  ticker.Reset();

  EngineScavBlock block;
  block.execution = self;
  block.source = d->set;
  block.sessionDate = e->startDate;
  block.sourceId = d->setRef;
  block.resultTree = d->resultTree;
  // The mode's own value is handed to the executor, so the mode constants are part of what it
  // expects.
  block.recatalog = uint32_t(d->mode);
  block.sourceDisplayName = d->setName;
  block.sourceName = d->plainName;
  block.scanFolder = scanFolder(d);
  block.scanVolume = d->stateVolume;

  ExecInfo info(kExsvSig);
  info.itemIndex = 0;
  info.itemCount = 1;
  info.date = date;
  info.ticker = ticker;
  info.itemName = d->setName;
  self->send("ExIn"_fc, &info);

  ClassData* executor = SpineLookup("@SCX"_fc);
  // If '@SCX' cannot be found, the code is kErrNotSupported, and settleMark then treats it like
  // any other failed scan.
  const intptr_t r = executor ? executor->send("EnBk"_fc, &block) : kErrNotSupported;
  if (recatalog) settleMark(self, wasBad, r);
  // Offered whatever r is, so a verify that broke off still shows the unread files it had
  // collected.
  if (!recatalog) offerResult(self);
  return r;
}

// ---- Handlers ----

intptr_t exsvSetup(ModuleData* self, ModuleData* owner, int32_t mode, const ExsvIBlock* block) {
  new (xd(self)) ExsvData();
  SliceState(self, gExsvClass) |= kSliceSetUp;
  // The set is taken from the block only after the base has succeeded. After a failure here d->set
  // is null, and disposing of this object does not close the caller's set.
  if (const intptr_t r = gExsvClass->pass("Setu"_fc, owner, 0, 0)) return r;
  ExsvData* d = xd(self);
  // Any value other than kExsvRecatalog becomes a verify, so an unknown mode never starts the run
  // that changes the catalog.
  d->mode = mode == kExsvRecatalog ? kExsvRecatalog : kExsvVerify;
  ed(self)->name = TString(kExecTextGroup, d->mode == kExsvRecatalog ? "RCat"_fc : "Very"_fc);
  if (block) {
    d->set = block->storageSet;
    d->setRef = block->storageSetRefnum;
  }
  return 0;
}

intptr_t exsvPreDispose(ModuleData* self) {
  if (SliceState(self, gExsvClass) & kSliceSetUp) {
    ExsvData* d = xd(self);
    ModuleData* providers = ed(self)->providers;
    // Runs again here for a run that never reached 'ExEn'; after 'ExEn' the volume is already
    // closed and its flag cleared.
    releaseState(self);
    if (d->set && providers) providers->send("PInC"_fc, d->setRef);
    d->set = nullptr;
    // Not null only when offerResult did not hand the tree over.
    if (d->resultTree) d->resultTree->send("Dspo"_fc);
    d->resultTree = nullptr;
  }
  return gExsvClass->pass("PDsP"_fc);
}

intptr_t exsvDispose(ModuleData* self) {
  if (SliceState(self, gExsvClass) & kSliceSetUp) {
    // Called directly so the set and the trees are let go before the destructor ends the slice's
    // life; a second pass finds the pointers null.
    exsvPreDispose(self);
    xd(self)->~ExsvData();
  }
  SliceState(self, gExsvClass) |= kSliceTornDown;
  return gExsvClass->pass("Dspo"_fc);
}

intptr_t exsvBegin(ModuleData* self) {
  if (const intptr_t r = gExsvClass->pass("ExBg"_fc)) return r;
  ExsvData* d = xd(self);
  // scan uses the providers without testing them, so this check has to stay ahead of it.
  if (!d->set || !ed(self)->providers) return self->send("ExFa"_fc, kErrBadArgument);
  if (const intptr_t r = scan(self)) return self->send("ExFa"_fc, r);
  return 0;
}

void exsvEnd(ModuleData* self) {
  ExecData* e = ed(self);
  TDate now;
  now.SetToCurrent();
  TString done;
  self->send("ExDM"_fc, e->result, e->errors, &done);
  ExecLogLine(self, "TdMg"_fc, ExecDateWord(now), ExecDateWord(now), &done);
  self->send("EnSf"_fc, &done);
  if (e->progress) {
    e->progress->send("PgLo"_fc, 0);
    TInterval t1, t2, t3;
    e->progress->send("PgGT"_fc, &t1, &t2, &t3);
    // The run's time less t1 and t3, with t2 left in: 60 on the ticker with 5, 8 and 15 gives 40.
    const TInterval spent = e->runTicker.GetInterval() - t1 - t3;
    self->send("ExTm"_fc, xd(self)->set, &spent);
  }
  // The state folder goes before the base ends the run, while the providers needed to close its
  // volume are still at hand.
  releaseState(self);
  gExsvClass->pass("ExEn"_fc);
}

intptr_t exsvGetStatus(ModuleData* self, ExecStatus* status) {
  const intptr_t r = gExsvClass->pass("ExGS"_fc, status);
  status->itemRefnum = xd(self)->setRef;
  return r;
}

// Shared by both starters, which differ only in the mode that reaches exsvSetup as its third
// argument.
void exsvStart(ClassData* cls, ModuleData* owner, int32_t mode, const ExsvIBlock* block) {
  cls->send("ExIm"_fc, cls, owner, mode, block);
}
void exsvVerify(ClassData* cls, ModuleData* owner, const ExsvIBlock* block) {
  exsvStart(cls, owner, kExsvVerify, block);
}
void exsvRecatalog(ClassData* cls, ModuleData* owner, const ExsvIBlock* block) {
  exsvStart(cls, owner, kExsvRecatalog, block);
}

intptr_t exsvScav(ClassData* cls, int32_t recatalog, ModuleData* owner, int32_t refnum, ModuleData* set,
                 intptr_t* slot) {
  ExsvIBlock block;
  block.storageSet = set;
  block.storageSetRefnum = refnum;
  // block is a local, so 'ExIm' must have read it by the time this call returns. A non-zero
  // recatalog chooses 'ExRg', and 0 chooses 'ExVy'.
  const intptr_t r = cls->send(recatalog ? "ExRg"_fc : "ExVy"_fc, owner, &block);
  if (slot) *slot = r;
  return r;
}

void ExsvClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<exsvSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<exsvPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<exsvDispose>);
  ModDefine(cls, "ExBg"_fc, Hnd<exsvBegin>);
  ModDefine(cls, "ExEn"_fc, Hnd<exsvEnd>);
  ModDefine(cls, "ExGS"_fc, Hnd<exsvGetStatus>);
  ModDefineClass(cls, "ExVy"_fc, Hnd<exsvVerify>);
  ModDefineClass(cls, "ExRg"_fc, Hnd<exsvRecatalog>);
  ModDefineClass(cls, "AtSc"_fc, Hnd<exsvScav>);
  cls->send("poAd"_fc, gExecClass);
  // Puts the class in the pool whose members receive requests such as 'AtSc'.
  cls->send("poAd"_fc, "PAtr"_fc);
}

void ExsvBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kExsvSig, 0, sizeof(ExsvData), ExsvClassBuild, &gExsvClass);
}

// The initialiser is there for its effect: it hands ExsvBootProc over, which creates the class
// under the execution class and gives it room for ExsvData.
ModuleData* gExsvBoot = MakeBoot(kExecSig, ExsvBootProc);

}  // namespace
