// '@XAC': the transfer execution (see xac.h).
#include "foreman/xac.h"

#include <algorithm>
#include <new>
#include <vector>

#include "foreman/exint.h"
#include "foreman/scripts.h"
#include "spine/progress.h"
#include "spine/threads.h"
#include "vaults/arc.h"
#include "vaults/arcrec.h"

ClassData* gTransferExecClass = nullptr;

namespace {

constexpr int32_t kNameDisplay = 0x40003;
constexpr int32_t kNamePlain = 0;
constexpr int32_t kUnattended = -3;
constexpr int kSnapshotQuestion = 34;  // the question after the snapshots failed
// The key of the session trees this execution borrows from a source set.
constexpr intptr_t kRequester = "XacS"_fc;

// Node flags of the session trees.
constexpr uint32_t kSelected = 2;
constexpr uint32_t kWorkMark = 0x40;

// Error classes of the reports.
constexpr int32_t kClassSet = 9;
constexpr int32_t kClassSetup = 10;

ExacData* xd(ModuleData* self) { return ExacDataOf(self); }
ExecData* ed(ModuleData* self) { return ExecDataOf(self); }

int32_t interaction(ModuleData* self) { return ed(self)->run ? kUnattended : 0; }

TString nameOf(ModuleData* self, int32_t ref, int32_t kind) {
  TString name;
  if (ModuleData* providers = ed(self)->providers) providers->send("PGNm"_fc, ref, &name, kind);
  return name;
}

// No destination or no source: reported, the code (the caller fails with it).
intptr_t checkScript(ModuleData* self) {
  const ExacData* d = xd(self);
  if (!d->destinationRef) {
    ExecReport(self, kClassSetup, "NoDA"_fc);
    return kXacNoDestination;
  }
  if (d->sources.Count() == 0) {
    ExecReport(self, kClassSetup, "NoSA"_fc);
    return kXacNoSource;
  }
  return 0;
}

// A source that is the destination: reported, -2005.
intptr_t sameAsDestination(ModuleData* self, int32_t ref) {
  if (ref != xd(self)->destinationRef) return 0;
  const TString name = nameOf(self, ref, kNameDisplay);
  ExecReport(self, kClassSet, "ASam"_fc, &name);
  return kXacSourceIsDestination;
}

// ---- Snapshots ----

// Copies a run left when it ended before it could take them out (killed): snapshots
// of the destination naming a session it does not hold, a session holding another's
// state counting only while that one names it as its state (a run killed before it
// linked the two leaves one that may lack files). One recording no session (killed
// before its session date was saved) is judged by its own date. They go, each named
// in the log, so that this run copies them again and moves them onto the sessions it
// copies. The destination's sessions are read once; when they cannot all be read
// nothing goes and the read's code is answered.
intptr_t dropDanglingSnapshots(ModuleData* self) {
  ExacData* d = xd(self);
  ModuleData* set = d->destinationSet;
  std::vector<TDate> held;
  if (const intptr_t r = ArcSessionDates(set, &held)) return r;
  std::sort(held.begin(), held.end());
  auto holds = [&](const TDate& date) {
    if (!std::binary_search(held.begin(), held.end(), date)) return false;
    TDate owner, state;
    if (set->send("RSSI"_fc, &date, &owner) != 1) return true;
    return set->send("RSGS"_fc, &owner, &state) == 0 && state == date;
  };
  RNList dangling;
  for (int32_t i = 0; int32_t ref = int32_t(set->send("KTEn"_fc, i)); ++i) {
    TDate session;
    if (set->send("KTGD"_fc, ref, &session) != 0 || session.IsDefault()) {
      ArcState s;
      if (set->send("KTIn"_fc, ref, &s) != 0 || s.snapshotDate.IsDefault()) continue;
      session = s.snapshotDate;
    }
    if (!holds(session)) dangling.Add(ref);
  }
  for (int32_t i = 0; i < dangling.Count(); ++i) {
    const int32_t ref = dangling.Enum(i);
    ArcState s;
    if (set->send("KTIn"_fc, ref, &s) != 0) continue;
    if (const intptr_t r = set->send("KTDe"_fc, ref, 0))
      ExecReport(self, kClassSet, "ASnK"_fc, &s.volumeName, ExecDateWord(s.snapshotDate), ExecDateWord(s.snapshotDate), r);
    else
      ExecLogLine(self, "ASnD"_fc, &s.volumeName, ExecDateWord(s.snapshotDate), ExecDateWord(s.snapshotDate));
  }
  return 0;
}

// Copies the current source's snapshots into the destination and saves it, once a run
// taking out first the ones a killed run left. A failure other than a stop is reported
// and asked about: the answer -1203 goes on without them.
intptr_t copySnapshots(ModuleData* self) {
  ExacData* d = xd(self);
  d->sourceSnapshots = d->snapshots.Count();
  // Before the first source's copies; tried again by the next source when it failed.
  intptr_t r = 0;
  if (!d->danglingDropped && (r = dropDanglingSnapshots(self)) == 0) d->danglingDropped = 1;
  if (r == 0) r = d->destinationSet->send("KTTf"_fc, d->sourceSet, &d->snapshots);
  if (r == 0) r = d->destinationSet->send("FUpd"_fc);
  if (r == 0 || r == kExecStopped) return r;
  ExecReport(self, kClassSet, "ASCF"_fc, r);
  TString prompt;
  const intptr_t pw[10] = {r};
  prompt.SPrintf(TString(kExecTextGroup, "ASCF"_fc), pw);
  int chosen = 0;
  const intptr_t qw[10] = {ToWord(&chosen), 0, ToWord(&prompt)};
  return Queryf(kSnapshotQuestion, qw) == kExecGoOn ? 0 : kExecStopped;
}

// Moves the current source's copied snapshots that name the source session onto the
// destination's dates ('KTFD'), each once: one moved already is not looked at again,
// so a later session whose date it now has cannot take it.
void fixSnapshots(ModuleData* self, const TDate& oldState, const TDate& newState, const TDate& oldSession,
                  const TDate& newSession) {
  ExacData* d = xd(self);
  RNList due;
  for (int32_t i = d->sourceSnapshots; i < d->snapshots.Count(); ++i) {
    const int32_t ref = d->snapshots.Enum(i);
    ArcState s;
    if (d->fixedSnapshots.Find(ref) < 0 && d->destinationSet->send("KTIn"_fc, ref, &s) == 0 &&
        s.snapshotDate == oldSession)
      due.Add(ref);
  }
  if (due.Count() == 0) return;
  d->destinationSet->send("KTFD"_fc, &due, &oldState, &newState, &oldSession, &newSession);
  due.Append(&d->fixedSnapshots);
}

// After a failed or stopped run: the copied snapshots whose dates were never moved
// name sessions this run did not copy (or, after a date was made unique, another
// one). They leave the destination, each named in the log.
void dropUnfixedSnapshots(ModuleData* self) {
  ExacData* d = xd(self);
  RNList unfixed;
  d->snapshots.Copy(&unfixed);
  d->fixedSnapshots.Remove(&unfixed);
  for (int32_t i = 0; i < unfixed.Count(); ++i) {
    const int32_t ref = unfixed.Enum(i);
    ArcState s;
    if (d->destinationSet->send("KTIn"_fc, ref, &s) != 0) continue;
    if (const intptr_t r = d->destinationSet->send("KTDe"_fc, ref, 0))
      ExecReport(self, kClassSet, "ASnK"_fc, &s.volumeName, ExecDateWord(s.snapshotDate), ExecDateWord(s.snapshotDate), r);
    else
      ExecLogLine(self, "ASnD"_fc, &s.volumeName, ExecDateWord(s.snapshotDate), ExecDateWord(s.snapshotDate));
  }
  d->snapshots.SetSize(0);
  d->fixedSnapshots.SetSize(0);
}

// ---- A source's log section ----

void startSource(ModuleData* self, const TDate& date, const TTicker& ticker, const TString& name) {
  ExecData* e = ed(self);
  ExacData* d = xd(self);
  e->sourceResult = 0;
  e->sourceErrors = 0;
  e->sourceErrorClasses = 0;
  d->sourceStart = date;
  d->sourceTicker = ticker;
  ++d->sections;
  ExecLogLine(self, "TPBg"_fc, ExecDateWord(date), ExecDateWord(date), &name);
}

// Closes the open source section: its result line, the time both sets took.
void endSource(ModuleData* self, const TDate* date) {
  ExecData* e = ed(self);
  ExacData* d = xd(self);
  if (d->sourceStart.IsDefault()) return;
  TDate end;
  if (date)
    end = *date;
  else
    end.SetToCurrent();
  TString done;
  self->send("ExDM"_fc, e->sourceResult ? e->sourceResult : e->result, e->sourceErrors, &done);
  ExecLogLine(self, "TdMg"_fc, ExecDateWord(end), ExecDateWord(end), &done);
  if (e->progress) {
    TInterval t1, t2, t3;
    e->progress->send("PgGT"_fc, &t1, &t2, &t3);
    const TInterval elapsed = d->sourceTicker.GetInterval() - t1 - t3;
    for (ModuleData* set : {d->sourceSet, d->destinationSet})
      if (set) self->send("ExTm"_fc, set, &elapsed);
    e->progress->send("PgLo"_fc, 0);
  }
  const TString empty;
  self->send("EnLf"_fc, 0, &empty);
  d->sourceStart.Reset();
}

// ---- The sessions ----

intptr_t runExecutor(EngineArcCopyBlock* block) {
  ClassData* executor = SpineLookup("@KYX"_fc);
  block->result = 0;
  return executor ? executor->send("EnBk"_fc, block) : kErrNotSupported;
}

// Marks the session tree's files the script's selector takes: 0 or the code, reported.
intptr_t select(ModuleData* self, ModuleData* tree) {
  ExecData* e = ed(self);
  const int32_t selector = e->scripts ? int32_t(e->scripts->send("CSDA"_fc, e->script, kScrSelector)) : 0;
  auto* controller = selector && e->store ? FromWord<ModuleData*>(e->store->send("TSCM"_fc, selector)) : nullptr;
  tree->send("Tall"_fc, 0, kWorkMark);
  const intptr_t r = selector && controller ? tree->send("Tslt"_fc, controller, selector, kSelected)
                                            : tree->send("Tall"_fc, kSelected, 0);
  if (r != 0) ExecReport(self, kClassSetup, "BadS"_fc, r);
  return r;
}

// The state pass of the session just copied: its state session, every file of it, into
// a destination session of its own recorded as the new session's state; the
// snapshots follow both new dates. A missing or unreadable state session is no error.
intptr_t copyState(ModuleData* self, EngineArcCopyBlock* block, bool more) {
  ExacData* d = xd(self);
  ModuleData* source = d->sourceSet;
  TDate state;
  if (source->send("RSGS"_fc, &d->sessionDate, &state) != 0 || state.IsDefault()) return 0;
  if (source->send("RSRq"_fc, &state, kRequester, &d->stateTree, 1) != 0 || !d->stateTree) {
    d->stateTree = nullptr;
    return 0;
  }
  d->stateDate = state;
  ModuleData* tree = d->stateTree;
  tree->send("Tall"_fc, 0, kWorkMark);
  tree->send("Tall"_fc, kSelected, 0);
  intptr_t r = 0;
  if (tree->send("TCnt"_fc, 0, kSelected, kSelected, 0) != 0) {
    block->tree = tree;
    // The destination's data session goes into the headers; the first date is the
    // source state session's, whose data the executor reads and whose top it takes.
    block->secondDate = block->firstDate;
    block->firstDate = state;
    block->quiet = 1;
    block->moreFollows = more ? 1 : 0;
    r = runExecutor(block);
    if (r == 0) {
      d->kbSoFar = ed(self)->lastProgress.kbDone;
      d->destinationSet->send("RSSS"_fc, &block->secondDate, &block->firstDate);
      fixSnapshots(self, d->stateDate, block->firstDate, d->sessionDate, block->secondDate);
    }
  }
  ExecGiveBack(source, d->stateDate, kRequester, &d->stateTree);
  d->stateDate.Reset();
  return r;
}

// Session i of n of the current source: its selected files, and its state session
// when snapshots are copied. 0 or the code that ends the source.
intptr_t copySession(ModuleData* self, EngineArcCopyBlock* block, int32_t i, int32_t n) {
  ExecData* e = ed(self);
  ExacData* d = xd(self);
  ModuleData* source = d->sourceSet;
  TDate date;
  intptr_t r = source->send("RSEn"_fc, i, &date);
  if (r == 0) r = source->send("RSRq"_fc, &date, kRequester, &d->sessionTree, 1);
  if (r == 0 && !d->sessionTree) r = kErrNotFound;
  if (r != 0) {
    d->sessionTree = nullptr;
    ExecReport(self, kClassSet, "NSes"_fc, ExecDateWord(date), ExecDateWord(date), r);
    return r;
  }
  d->sessionDate = date;
  ModuleData* tree = d->sessionTree;
  if ((r = select(self, tree)) == 0) {
    const int32_t count = int32_t(tree->send("TCnt"_fc, 0, kSelected, kSelected, 0));
    uint64_t bytes = 0;
    tree->send("TSiz"_fc, 0, kSelected, kSelected, 0, &bytes);
    // Another copy follows in this run: of a later source, or a later session.
    const bool more = d->nextIndex - 1 < d->sourceCount - 1 || i < n - 1;
    if (count != 0 || d->copySnapshots) {
      block->tree = tree;
      block->firstDate = d->sessionDate;
      block->secondDate.Reset();
      block->quiet = 0;
      block->moreFollows = more || d->copySnapshots ? 1 : 0;
      r = runExecutor(block);
      if (r == 0) {
        d->kbSoFar = std::max(e->lastProgress.kbDone, d->kbSoFar + bytes / 1024);
        d->filesSoFar = std::max(e->lastProgress.itemsDone, d->filesSoFar + count);
      }
    }
    if (r == 0 && d->copySnapshots) r = copyState(self, block, more);
  }
  ExecGiveBack(source, d->sessionDate, kRequester, &d->sessionTree);
  d->sessionDate.Reset();
  return r;
}

// The current source, every session of it: 0 (also for a source skipped because it
// did not open), or the code the run fails with.
intptr_t copySource(ModuleData* self, ExecInfo* info) {
  ExecData* e = ed(self);
  ExacData* d = xd(self);
  const int32_t ref = d->currentRef;
  if (const intptr_t r = sameAsDestination(self, ref)) return r;
  const TString name = nameOf(self, ref, kNameDisplay);
  if (const intptr_t r = ExecOpenItem(self, ref, &d->sourceSet, interaction(self), kClassSet, "NArc"_fc)) {
    d->currentRef = 0;
    return r == kExecStopped ? r : 0;
  }
  if (d->copySnapshots) {
    if (const intptr_t r = copySnapshots(self)) return r;
  }

  Thread()->Yield(0);
  const TString preparing(kExecTextGroup, "DnEx"_fc);
  self->send("EnSf"_fc, &preparing);
  EngineProgress none;
  e->lastProgress = none;
  d->filesSoFar = 0;
  d->kbSoFar = 0;
  self->send("EnPr"_fc, &none);

  TDate date;
  date.SetToCurrent();
  TTicker ticker(kTransferExecSig);
  ticker.Reset();
  EngineArcCopyBlock block;
  block.sourceName = nameOf(self, ref, kNamePlain);
  startSource(self, date, ticker, name);
  block.execution = self;
  block.source = d->sourceSet;
  block.destination = d->destinationSet;
  block.sessionDate = e->startDate;
  block.sourceId = ref;
  block.destinationId = d->destinationRef;
  block.destinationName = nameOf(self, d->destinationRef, kNamePlain);

  info->itemIndex = d->nextIndex - 1;
  info->date = date;
  info->ticker = ticker;
  info->itemName = name;
  info->destinationName = d->destinationName;
  self->send("ExIn"_fc, info);

  intptr_t held = 0;
  const int32_t n = int32_t(d->sourceSet->send("RSCt"_fc, 1));
  for (int32_t i = 0; i < n && held == 0; ++i) held = copySession(self, &block, i, n);

  info->kbUncompressed += d->kbSoFar;
  info->kbProcessed += d->kbSoFar;
  if (held) e->sourceResult = int32_t(held);
  endSource(self, nullptr);
  if (held) return held;
  d->sourceSet = nullptr;
  if (e->providers) e->providers->send("PInC"_fc, ref);
  d->currentRef = 0;
  return 0;
}

intptr_t transfer(ModuleData* self) {
  ExecData* e = ed(self);
  ExacData* d = xd(self);
  const int32_t mode = interaction(self);
  if (const intptr_t r = checkScript(self)) return self->send("ExFa"_fc, r);
  d->destinationName = nameOf(self, d->destinationRef, kNameDisplay);
  const TString none;
  ExecLogLine(self, "ImBg"_fc, &none, &e->name, ExecDateWord(e->startDate), ExecDateWord(e->startDate));
  ExecLogLine(self, "ArSt"_fc, &d->destinationName);

  ExecInfo info(kTransferExecSig);
  d->sourceCount = d->sources.Count();
  info.itemCount = d->sourceCount;
  if (!e->progress) {
    StatParms parms;
    parms.amounts = 0;
    parms.paneLayout = 2;
    parms.itemCount = d->sourceCount;
    parms.name = e->name;
    self->send("ExSN"_fc, &parms, 1, 1);
  }
  TDate now;
  now.SetToCurrent();
  TTicker ticker(kTransferExecSig);
  ticker.Reset();
  info.itemIndex = d->nextIndex - 1;
  info.date = now;
  info.ticker = ticker;
  info.destinationName = d->destinationName;
  self->send("ExIn"_fc, &info);
  self->send("ExSO"_fc);

  intptr_t r = ExecOpenItem(self, d->destinationRef, &d->destinationSet, mode, kClassSet, "NArc"_fc);
  if (r == 0 && (r = d->destinationSet->send("RWrO"_fc)) != 0)
    ExecReport(self, kClassSet, "NArc"_fc, &d->destinationName, r);
  if (r != 0) {
    d->destinationFailed = 1;
    return self->send("ExFa"_fc, r);
  }
  d->copySnapshots = ExecOptValue(self, "CSnp"_fc, 0);
  d->danglingDropped = 0;
  d->nextIndex = 0;
  while (d->nextIndex < d->sources.Count()) {
    d->currentRef = d->sources.Enum(d->nextIndex++);
    if (const intptr_t failed = copySource(self, &info)) return self->send("ExFa"_fc, failed);
  }
  return 0;
}

// ---- Handlers ----

intptr_t exacSetup(ModuleData* self, ModuleData* store, int32_t script, int32_t run) {
  new (xd(self)) ExacData();
  SliceState(self, gTransferExecClass) |= kSliceSetUp;
  if (const intptr_t r = gTransferExecClass->pass("Setu"_fc, store, script, run)) return r;
  ExecData* e = ed(self);
  ExacData* d = xd(self);
  if (e->scripts && script) {
    e->scripts->send("SGSA"_fc, script, &d->sources);
    RNList destinations;
    if (e->scripts->send("SGDA"_fc, script, &destinations) == 1) d->destinationRef = destinations.Enum(0);
  }
  return 0;
}

intptr_t exacPreDispose(ModuleData* self) {
  if (SliceState(self, gTransferExecClass) & kSliceSetUp) {
    ExacData* d = xd(self);
    ModuleData* providers = ed(self)->providers;
    if (ModuleData* source = d->sourceSet) {
      if (!d->sessionDate.IsDefault()) ExecGiveBack(source, d->sessionDate, kRequester, &d->sessionTree);
      if (!d->stateDate.IsDefault()) ExecGiveBack(source, d->stateDate, kRequester, &d->stateTree);
      d->sessionDate.Reset();
      d->stateDate.Reset();
      if (providers) providers->send("PInC"_fc, d->currentRef);
      d->sourceSet = nullptr;
    }
    if (d->destinationSet && providers) providers->send("PInC"_fc, d->destinationRef);
    d->destinationSet = nullptr;
  }
  return gTransferExecClass->pass("PDsP"_fc);
}

intptr_t exacDispose(ModuleData* self) {
  if (SliceState(self, gTransferExecClass) & kSliceSetUp) {
    exacPreDispose(self);
    xd(self)->~ExacData();
  }
  SliceState(self, gTransferExecClass) |= kSliceTornDown;
  return gTransferExecClass->pass("Dspo"_fc);
}

intptr_t exacBegin(ModuleData* self) {
  if (const intptr_t r = gTransferExecClass->pass("ExBg"_fc)) return r;
  return transfer(self);
}

void exacEnd(ModuleData* self) {
  ExecData* e = ed(self);
  ExacData* d = xd(self);
  if (e->testMode()) {
    gTransferExecClass->pass("ExEn"_fc);
    return;
  }
  if (d->destinationSet) {
    if (e->result != 0) dropUnfixedSnapshots(self);
    const intptr_t r = d->destinationSet->send("FUpd"_fc);
    if (r != 0 && !d->destinationFailed) ExecReport(self, kClassSet, "BSSv"_fc, &d->destinationName, r);
  }
  endSource(self, nullptr);
  TString done;
  self->send("ExDM"_fc, e->result, e->errors, &done);
  if (e->progress) self->send("EnSf"_fc, &done);
  // The totals after several sources; the run's only end line when no source had a section.
  if ((d->nextIndex > 1 && d->sourceCount > 1) || d->sections == 0) {
    TDate now;
    now.SetToCurrent();
    ExecLogLine(self, "TdMg"_fc, ExecDateWord(now), ExecDateWord(now), &done);
    if (e->progress && d->sections) e->progress->send("PgLo"_fc, 1);
  }
  self->send("ExNy"_fc, "NyEB"_fc);
  gTransferExecClass->pass("ExEn"_fc);
}

intptr_t exacGetStatus(ModuleData* self, ExecStatus* status) {
  const intptr_t r = gTransferExecClass->pass("ExGS"_fc, status);
  status->itemRefnum = xd(self)->currentRef;
  status->destinationRefnum = xd(self)->destinationRef;
  return r;
}

intptr_t exacTest(ModuleData* self, int32_t mode, TString* text, int32_t flags) {
  if (const intptr_t r = gTransferExecClass->pass("ExTe"_fc, mode, text, flags)) return r;
  ExacData* d = xd(self);
  if (const intptr_t r = checkScript(self)) return self->send("ExFa"_fc, r);
  // The destination stays open for the pre-dispose.
  if (const intptr_t r = ExecOpenItem(self, d->destinationRef, &d->destinationSet, mode, kClassSet, "NArc"_fc))
    return r;
  intptr_t last = 0;
  for (int32_t i = 0; i < d->sources.Count(); ++i) {
    const int32_t ref = d->sources.Enum(i);
    if (const intptr_t r = sameAsDestination(self, ref)) return r;
    ModuleData* source = nullptr;
    last = ExecOpenItem(self, ref, &source, mode, kClassSet, "NArc"_fc);
    if (last == 0) ed(self)->providers->send("PInC"_fc, ref);
  }
  return last;
}

// The progress display counts the whole source: the earlier sessions are added.
intptr_t exacProgress(ModuleData* self, const EngineProgress* progress) {
  const ExacData* d = xd(self);
  EngineProgress whole;
  whole = *progress;
  whole.itemsDone += d->filesSoFar;
  whole.kbDone += d->kbSoFar;
  return gTransferExecClass->pass("EnPr"_fc, &whole);
}

void exacFind(ClassData* cls, uint32_t type, ClassData** out) {
  if (type == kScrTransfer) *out = cls;
}

void ExacClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<exacSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<exacPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<exacDispose>);
  ModDefine(cls, "ExBg"_fc, Hnd<exacBegin>);
  ModDefine(cls, "ExEn"_fc, Hnd<exacEnd>);
  ModDefine(cls, "ExGS"_fc, Hnd<exacGetStatus>);
  ModDefine(cls, "ExTe"_fc, Hnd<exacTest>);
  ModDefine(cls, "EnPr"_fc, Hnd<exacProgress>);
  ModDefineClass(cls, "XEFd"_fc, Hnd<exacFind>);
  cls->send("poAd"_fc, gExecClass);
}

void ExacBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kTransferExecSig, 0, sizeof(ExacData), ExacClassBuild, &gTransferExecClass);
}

ModuleData* gXacBoot = MakeBoot(kExecSig, ExacBootProc);

}  // namespace
