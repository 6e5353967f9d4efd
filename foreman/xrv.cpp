// '@XRV': the immediate retrieve (see xrv.h).
#include "foreman/xrv.h"

#include <memory>
#include <new>
#include <vector>

#include "foreman/exdelete.h"
#include "foreman/exint.h"
#include "spine/threads.h"

// Writes the marked files of one or more storage sets onto one destination volume. 'ExIV' starts
// the run and 'Setu' takes over the block's dictionaries. 'ExBg' then opens, reserves and scans
// the destination before retrieveAll walks the trees and gives each one with marked files to
// retrieveSet, which runs '@RTX' between startSource and endSource. In mode 0 the walk ends with a
// clean-up that needs every pass's tree and list of written nodes, so these are kept until then.
// XrvData carries the current set, the position in the walk and what 'PDsP' must close.
ClassData* gRetrieveExecClass = nullptr;

namespace {

constexpr int32_t kNameDisplay = 0x40003;
constexpr int32_t kNamePlain = 0;
constexpr uint32_t kVolLocked = 0x1;
constexpr uint32_t kSelected = 2;
constexpr uint32_t kWorkMark = 0x40;
// The error classes double as bit numbers in sourceErrorClasses: class 3 is recorded there as 1 <<
// 3, which is 8.
constexpr int32_t kClassDestination = 3;
constexpr int32_t kClassSet = 9;
// Destination scans: the root refreshed only, or (mode 0, which deletes) the whole volume.
constexpr int32_t kScanRootOnly = 0x10;
constexpr int32_t kScanWhole = 0;

// Restore modes.
constexpr int32_t kModeReplace = 0;
constexpr int32_t kModeNewFolder = 2;
constexpr int32_t kModeFlat = 3;
constexpr uint32_t kLayoutMinimal = 3;

XrvData* xd(ModuleData* self) { return XrvDataOf(self); }
ExecData* ed(ModuleData* self) { return ExecDataOf(self); }

// ---- The destination ----

// Opens the destination volume: 0 or the code (-1201 cancels the run).
intptr_t openDestination(ModuleData* self) {
  ExecData* e = ed(self);
  XrvData* d = xd(self);
  // The only test for missing providers on the way to the retrieve. xrvBegin calls this first and
  // stops on a code, so the steps after it use e->providers without asking again.
  intptr_t r = e->providers ? e->providers->send("PInO"_fc, d->volumeRef, &d->volume, 0) : kErrNotFound;
  if (r == 0 && !d->volume) r = kErrNotFound;
  if (r != 0) {
    d->volume = nullptr;
    if (r == kExecStopped) self->send("ExCa"_fc, 0);
    return r;
  }
  // Set only after a successful open, because xrvPreDispose sends the matching 'PInC' by this flag
  // and not by the pointer.
  d->volumeOpened = 1;
  return 0;
}

// The destination's live tree, rescanned; what the scan could not read is counted.
// Mode 0 scans the whole volume: its clean-up deletes by that tree.
intptr_t scanDestination(ModuleData* self) {
  ExecData* e = ed(self);
  XrvData* d = xd(self);
  intptr_t r = e->providers->send("PoMg"_fc, "VRTM"_fc, d->volumeRef, &d->destinationTree, 1);
  if (r == 0 && !d->destinationTree) r = kErrNotSupported;
  if (r != 0) return r;
  int32_t errors = 0;
  r = d->destinationTree->send("Tscn"_fc, d->mode == kModeReplace ? kScanWhole : kScanRootOnly, &errors);
  // Read errors are counted whatever r says, since a scan can finish and still have missed items.
  // startSource clears the per-set counts later, so it is e->errors that carries these to the
  // closing summary.
  if (errors) {
    e->sourceErrors += errors;
    e->errors += errors;
    e->sourceErrorClasses |= 1u << kClassDestination;
  }
  if (r == kExecStopped) self->send("ExCa"_fc, 0);
  return r;
}

// ---- One set's pass ----

// The request's words by restore mode; another mode leaves them reset. Mode 0 writes
// into the destination's folders as fresh ones, never clearing them first.
void fillModeWords(ModuleData* self, EngineRetrieveBlock& b, int32_t mode) {
  struct Words {
    uint32_t newTopFolder, writerMode, layout, replaceWordA, replaceWordB;
  };
  // One row per mode, 0 to 3, in the order of the fields of Words. Modes 0 and 1 differ only in
  // writerMode, 4 against 1, and modes 2 and 3 only in layout, 2 against 1.
  static constexpr Words kByMode[] = {{0, 4, 2, 3, 1}, {0, 1, 2, 3, 1}, {1, 3, 2, 1, 1}, {1, 3, 1, 1, 1}};
  // Keeps the index inside the table; a new mode needs a row there as well as a higher bound here.
  if (mode < 0 || mode > kModeFlat) return;
  const Words& w = kByMode[mode];
  b.newTopFolder = w.newTopFolder;
  b.writerMode = w.writerMode;
  b.layout = w.layout;
  b.replaceWordA = w.replaceWordA;
  b.replaceWordB = w.replaceWordB;
  // Mode 2 first gets layout 2 from its row, and the option then turns it into 3. The other modes
  // do not look at the option.
  if (mode == kModeNewFolder && ExecOptValue(self, "MinF"_fc, 1)) b.layout = kLayoutMinimal;
}

// Opens the current set's pass: the per-set counts cleared, its start and ticker kept.
void startSource(ModuleData* self, const TString& setName) {
  ExecData* e = ed(self);
  XrvData* d = xd(self);
  e->sourceResult = 0;
  e->sourceErrors = 0;
  e->sourceErrorClasses = 0;
  // A setStart that is not default is also the sign that a pass is open, which endSource tests and
  // resets.
  d->setStart.SetToCurrent();
  d->setTicker.Reset();
  ExecLogLine(self, "RPBg"_fc, ExecDateWord(d->setStart), ExecDateWord(d->setStart), &setName);
}

// Closes the pass that is open, if any: its closing line, the progress summary and
// the set's timing.
void endSource(ModuleData* self) {
  ExecData* e = ed(self);
  XrvData* d = xd(self);
  // Makes a second call harmless: retrieveSet closes its own pass, and xrvEnd calls this again for
  // a pass that might still be open.
  if (d->setStart.IsDefault()) return;
  TDate now;
  now.SetToCurrent();
  TString done;
  // The set's own code goes first, and the run's result stands in when that is 0: a sourceResult
  // of 0 with a result of 7 gives the text for 7.
  self->send("ExDM"_fc, e->sourceResult ? e->sourceResult : e->result, e->sourceErrors, &done);
  ExecLogLine(self, "TdMg"_fc, ExecDateWord(now), ExecDateWord(now), &done);
  if (e->progress) {
    e->progress->send("PgLo"_fc, 0);
    TInterval t1, t2, t3;
    e->progress->send("PgGT"_fc, &t1, &t2, &t3);
    // Measured from the start of this set's pass, less t1 and t3; t2 is fetched with them but not
    // taken off.
    const TInterval elapsed = d->setTicker.GetInterval() - t1 - t3;
    self->send("ExTm"_fc, d->set, &elapsed);
  }
  const TString empty;
  self->send("EnLf"_fc, 0, &empty);
  d->setStart.Reset();
}

// The progress of a set's pass: the status pane for the first, a fresh count after.
void startProgress(ModuleData* self) {
  ExecData* e = ed(self);
  // A null progress marks the first pass. The pane is opened with the count of sets, and later
  // passes reuse it and only send an empty EngineProgress.
  if (!e->progress) {
    ExecOpenStatus(self, 1, 1, xd(self)->setCount, 1);
    return;
  }
  const TString status(kExecTextGroup, "DnEx"_fc);
  self->send("EnSf"_fc, &status);
  EngineProgress fresh;
  self->send("EnPr"_fc, &fresh);
}

// One pass of the restore executor over tree, the marked files of the current set:
// the executor's code. written takes the nodes the pass wrote.
intptr_t retrieveSet(ModuleData* self, ModuleData* tree, ExecInfo& info, TDict* written) {
  ExecData* e = ed(self);
  XrvData* d = xd(self);
  tree->send("Tall"_fc, 0, kWorkMark);
  // May come out null when the block gave no set for this tree. The pass is still opened and
  // logged, and the test further down reports it without calling the executor.
  d->set = FromWord<ModuleData*>(d->sets ? d->sets->Lookup(d->setRef) : 0);
  Thread()->Yield(0);
  startProgress(self);

  EngineRetrieveBlock block;
  TString setName;
  e->providers->send("PGNm"_fc, d->setRef, &setName, kNameDisplay);
  startSource(self, setName);
  block.execution = self;
  block.source = d->set;
  block.destination = d->volume;
  block.tree = tree;
  block.sessionDate = e->startDate;
  block.sourceId = d->setRef;
  block.destinationId = d->volumeRef;
  block.sourceDisplayName = setName;
  block.destinationDisplayName = d->volumeName;
  block.operation = kOpRestore;
  e->providers->send("PGNm"_fc, d->setRef, &block.sourceName, kNamePlain);
  e->providers->send("PGNm"_fc, d->volumeRef, &block.destinationName, kNamePlain);
  block.destinationTree = d->destinationTree;
  block.word2 = uint32_t(ExecOptValue(self, "RMod"_fc, 1));
  // Every stream, security included, as the restore takes them.
  block.fetchMode = 1;
  fillModeWords(self, block, d->mode);

  // retrieveAll has already moved nextIndex past this set, so the first tree, with nextIndex 1,
  // gets index 0.
  info.itemIndex = d->nextIndex - 1;
  info.date = d->setStart;
  info.ticker = d->setTicker;
  info.itemName = setName;
  info.destinationName = d->volumeName;
  self->send("ExIn"_fc, &info);

  // Stands as the answer when no set was found, and is also the code passed to ExecReport.
  intptr_t r = kErrNotFound;
  ClassData* executor = SpineLookup("@RTX"_fc);
  if (!d->set)
    ExecReport(self, kClassSet, "NArc"_fc, &setName, r);  // the block named no opened set for the tree
  else
    r = executor ? executor->send("EnBk"_fc, &block) : kErrNotSupported;
  // info belongs to retrieveAll and is shared by the passes, so these sums grow from set to set.
  // They are added after this set's 'ExIn', so the next set's 'ExIn' is the first to carry them.
  info.kbUncompressed += e->lastProgress.kbDone;
  info.kbProcessed += e->lastProgress.kbDone;
  info.kbStored += e->lastProgress.kbArchived;
  // block goes away when this function returns, while the clean-up of mode 0 needs the items after
  // the last pass; hence the copy into the caller's dictionary.
  EngineCopyItems(*written, block.items);
  // Reached whatever code the pass gave, so a failed set also gets its closing line and timing.
  endSource(self);
  return r;
}

// Every set of the tree dictionary with a marked file, in order; then, in mode 0,
// the clean-up of the destination against all retrieved trees.
intptr_t retrieveAll(ModuleData* self) {
  XrvData* d = xd(self);
  ExecInfo info(kRetrieveExecSig);
  // Counts every tree handed over, including those skipped below for having no marked file.
  d->setCount = d->trees ? d->trees->Count() : 0;
  info.itemCount = d->setCount;
  std::vector<ExecCopyPass> passes;
  // passes keeps bare pointers to these dictionaries. Holding each one through a unique_ptr keeps
  // its address fixed when the vector grows; storing TDict objects directly would not.
  std::vector<std::unique_ptr<TDict>> written;
  intptr_t r = 0;
  while (r == 0 && d->trees) {
    // A key of 0 is taken as the end of the dictionary, so no set may be filed under refnum 0.
    const int32_t key = int32_t(d->trees->KeyAt(d->nextIndex));
    if (key == 0) break;
    ++d->nextIndex;
    auto* tree = FromWord<ModuleData*>(d->trees->ValueAt(d->nextIndex - 1));
    // A skipped tree leaves d->setRef alone, so 'ExGS' goes on naming the last set that was really
    // worked on.
    if (!tree || tree->send("TCnt"_fc, 0, kSelected, kSelected, 0) == 0) continue;
    d->setRef = key;
    written.push_back(std::make_unique<TDict>());
    r = retrieveSet(self, tree, info, written.back().get());
    // Recorded even when r is a failure, which also ends the loop, so the clean-up gets the pass
    // that broke off together with its code.
    passes.push_back({tree, written.back().get()});
  }
  // With no pass at all there is nothing to compare the destination with, and the clean-up is not
  // called.
  if (d->mode == kModeReplace && !passes.empty() && d->destinationTree) {
    const intptr_t c = ExecCleanDestination(self, r, passes, d->destinationTree, d->volumeName);
    // The code of a failed pass is kept over whatever the clean-up answers.
    if (r == 0) r = c;
  }
  return r;
}

// ---- Handlers ----

intptr_t xrvSetup(ModuleData* self, ModuleData* store, int32_t script, const ExrvIBlock* block) {
  new (xd(self)) XrvData();
  SliceState(self, gRetrieveExecClass) |= kSliceSetUp;
  // On a failure of the base the block has not been read yet. The slice's pointers are still null,
  // so disposing of this object leaves the dictionaries with the caller.
  if (const intptr_t r = gRetrieveExecClass->pass("Setu"_fc, store, script, 0)) return r;
  XrvData* d = xd(self);
  if (block) {
    d->mode = block->mode;
    d->volumeRef = block->destinationRefnum;
    d->trees = block->trees;
    d->sets = block->sets;
    d->clientRef = block->clientRefnum;
    d->clientConnection = block->clientConnection;
  }
  return 0;
}

intptr_t xrvPreDispose(ModuleData* self) {
  if (SliceState(self, gRetrieveExecClass) & kSliceSetUp) {
    XrvData* d = xd(self);
    ModuleData* providers = ed(self)->providers;
    // Takes entry 0 each time, because Undefine removes it and the next one moves up. The key is
    // copied first, as it is needed until the entry is gone.
    while (d->trees && d->trees->Count() > 0) {
      const intptr_t key = d->trees->KeyAt(0);
      if (auto* tree = FromWord<ModuleData*>(d->trees->ValueAt(0))) tree->send("Dspo"_fc);
      if (providers) providers->send("PInC"_fc, int32_t(key));
      // Dropped from sets as well, or the second loop would close the same set again.
      if (d->sets) d->sets->Undefine(key);
      d->trees->Undefine(key);
    }
    // A set handed without a tree is closed too.
    while (d->sets && d->sets->Count() > 0) {
      const intptr_t key = d->sets->KeyAt(0);
      if (providers) providers->send("PInC"_fc, int32_t(key));
      d->sets->Undefine(key);
    }
    d->set = nullptr;
    if (d->destinationTree) d->destinationTree->send("Dspo"_fc);
    d->destinationTree = nullptr;
    if (d->volumeOpened && providers) providers->send("PInC"_fc, d->volumeRef);
    d->volumeOpened = 0;
    d->volume = nullptr;
    // The connection is released before its client is closed. Both fields are cleared afterwards,
    // so the call that xrvDispose makes after an earlier 'PDsP' does nothing here.
    if (d->clientRef && d->clientConnection) {
      d->clientConnection->send("nRel"_fc, self);
      if (providers) providers->send("PInC"_fc, d->clientRef);
    }
    d->clientRef = 0;
    d->clientConnection = nullptr;
  }
  return gRetrieveExecClass->pass("PDsP"_fc);
}

intptr_t xrvDispose(ModuleData* self) {
  if (SliceState(self, gRetrieveExecClass) & kSliceSetUp) {
    // Has to come before the deletes, since it reads both dictionaries to find the trees and sets
    // to close.
    xrvPreDispose(self);
    XrvData* d = xd(self);
    delete d->trees;
    delete d->sets;
    d->~XrvData();
  }
  SliceState(self, gRetrieveExecClass) |= kSliceTornDown;
  return gRetrieveExecClass->pass("Dspo"_fc);
}

intptr_t xrvBegin(ModuleData* self) {
  ExecData* e = ed(self);
  XrvData* d = xd(self);
  if (const intptr_t r = gRetrieveExecClass->pass("ExBg"_fc)) return r;
  if (const intptr_t r = openDestination(self)) return self->send("ExFa"_fc, r);
  e->providers->send("PGNm"_fc, d->volumeRef, &d->volumeName, kNameDisplay);
  const TString none;
  ExecLogLine(self, "ImBg"_fc, &none, &e->name, ExecDateWord(e->startDate), ExecDateWord(e->startDate));
  if (const intptr_t r = ExecReserveClient(self, d->volumeRef, 0)) return self->send("ExFa"_fc, r);
  if (uint32_t(e->providers->send("PoMg"_fc, "VpGF"_fc, d->volumeRef)) & kVolLocked) {
    ExecReport(self, kClassDestination, "VLck"_fc, &d->volumeName);
    // The answer of 'ExFa' becomes the answer of 'ExBg', which both keeps the code and ends the
    // run before anything is scanned or written.
    return self->send("ExFa"_fc, kXrvLocked);
  }
  if (const intptr_t r = scanDestination(self)) return r;
  ExecLogLine(self, "VoSt"_fc, &d->volumeName);
  d->volume->send("VAcL"_fc, &d->volumeName, 1, self);
  if (const intptr_t r = retrieveAll(self)) return self->send("ExFa"_fc, r);
  return 0;
}

void xrvEnd(ModuleData* self) {
  ExecData* e = ed(self);
  XrvData* d = xd(self);
  endSource(self);
  TDate now;
  now.SetToCurrent();
  TString done;
  self->send("ExDM"_fc, e->result, e->errors, &done);
  if (e->progress) self->send("EnSf"_fc, &done);
  // The totals are for runs over several sets. With setCount 2 and nextIndex 2 they are logged;
  // with a single set its own closing line from endSource is enough.
  if (d->nextIndex > 1 && d->setCount > 1) {
    ExecLogLine(self, "TdMg"_fc, ExecDateWord(now), ExecDateWord(now), &done);
    if (e->progress) e->progress->send("PgLo"_fc, 1);
  }
  gRetrieveExecClass->pass("ExEn"_fc);
}

intptr_t xrvGetStatus(ModuleData* self, ExecStatus* status) {
  const intptr_t r = gRetrieveExecClass->pass("ExGS"_fc, status);
  // Both refnums are set after the base has filled the status, so that its values do not replace
  // them.
  status->itemRefnum = xd(self)->setRef;
  status->destinationRefnum = xd(self)->volumeRef;
  return r;
}

void xrvIRetrieve(ClassData* cls, ModuleData* store, int32_t script, const ExrvIBlock* block) {
  cls->send("ExIm"_fc, cls, store, script, block);
}

void XrvClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xrvSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<xrvPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<xrvDispose>);
  ModDefine(cls, "ExBg"_fc, Hnd<xrvBegin>);
  ModDefine(cls, "ExEn"_fc, Hnd<xrvEnd>);
  ModDefine(cls, "ExGS"_fc, Hnd<xrvGetStatus>);
  ModDefineClass(cls, "ExIV"_fc, Hnd<xrvIRetrieve>);
  // Joins only the execution class; the run is started by 'ExIV' and takes no part in the 'PAtr'
  // requests.
  cls->send("poAd"_fc, gExecClass);
}

void XrvBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kRetrieveExecSig, 0, sizeof(XrvData), XrvClassBuild, &gRetrieveExecClass);
}

ModuleData* gXrvBoot = MakeBoot(kExecSig, XrvBootProc);

}  // namespace
