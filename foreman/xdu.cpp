// '@XDU': the duplicate execution (see xdu.h).
#include "foreman/xdu.h"

#include <cstring>
#include <new>

#include "foreman/exdelete.h"
#include "foreman/exint.h"
#include "foreman/scripts.h"
#include "tree/tree.h"
#include "spine/progress.h"
#include "spine/progstate.h"
#include "spine/runlog.h"
#include "spine/threads.h"
#include "windows/winfiles.h"

ClassData* gDuplicateExecClass = nullptr;

XduSecurity XduSecurityWords(intptr_t sourceAnswer, intptr_t destinationAnswer) {
  XduSecurity s;
  if (sourceAnswer == 2 || destinationAnswer == 2)
    s.fetchMode = -3;
  else if (sourceAnswer == 4 || destinationAnswer == 4)
    s.fetchMode = -2;
  else
    s.fetchMode = 1;
  s.compareC = sourceAnswer != destinationAnswer ? 1 : 0;
  return s;
}

int32_t XduFetchAfterAccess(int32_t fetchMode, bool lacking) { return lacking && fetchMode == 1 ? 0 : fetchMode; }

namespace {

constexpr int32_t kNameDisplay = 0x40003;
constexpr int32_t kNamePlain = 0;
constexpr intptr_t kSourceKey = "Src "_fc;
constexpr intptr_t kDestKey = "Dest"_fc;
constexpr uint32_t kClientFlags = 0x200;
constexpr uint32_t kVolLocked = 0x1;
constexpr int32_t kUnattended = -3;
constexpr int32_t kAskAlways = 1;  // a test's interaction mode that asks: a failed open is silent
constexpr int32_t kLookAheadHours = 12;  // 'LAhd' when the program sets none
constexpr uint32_t kScanGoOn = 0x40;     // the rescan goes on after errors ('ScCn')
// The file writer's folder modes: reuse, and reuse as if made now.
constexpr uint32_t kWriterReuse = 1;
constexpr uint32_t kWriterReuseFresh = 4;

// Node flags of the trees.
constexpr uint32_t kPicked = 1;
constexpr uint32_t kSelected = 2;
constexpr uint32_t kWorkMark = 0x40;
constexpr uint32_t kHashMark = 0x400;

// Error classes of the reports.
constexpr int32_t kClassVolume = 3;
constexpr int32_t kClassSetup = 10;
constexpr int32_t kClassHook = kExecErrClassHook;

XduData* xd(ModuleData* self) { return XduDataOf(self); }
ExecData* ed(ModuleData* self) { return ExecDataOf(self); }

int32_t interaction(ModuleData* self) { return ed(self)->run ? kUnattended : 0; }

bool optSet(ModuleData* self, uint32_t code) { return ExecOptValue(self, code, 1) != 0; }

void cancelOn(ModuleData* self, intptr_t code) {
  if (code == kExecStopped) self->send("ExCa"_fc, 0);
}

// Adds a rescan's unreadable items to the run's error counts.
void countScanErrors(ModuleData* self, int32_t errors) {
  if (!errors) return;
  ExecData* e = ed(self);
  e->sourceErrors += errors;
  e->errors += errors;
  e->sourceErrorClasses |= 1u << kClassVolume;
}

// ---- Volumes ----

// The script's source and destination: 0, or -2006 / -2007 reported.
intptr_t getVols(ModuleData* self) {
  ExecData* e = ed(self);
  XduData* d = xd(self);
  RNList sources;
  if (e->scripts) e->scripts->send("SGSV"_fc, e->script, &sources);
  if (sources.Count() == 0) {
    ExecReport(self, kClassSetup, "NoSV"_fc);
    return kXduNoSource;
  }
  d->sourceRef = sources.Enum(0);
  int32_t pair[2] = {0, 0};
  uint8_t rec[8] = {};
  if (e->scripts && e->scripts->send("SGtD"_fc, e->script, rec) == 0) std::memcpy(pair, rec, sizeof pair);
  d->mode = pair[0];
  d->destinationRef = pair[1];
  if (d->destinationRef == 0) {
    ExecReport(self, kClassSetup, "NoDV"_fc);
    return kXduNoDestination;
  }
  return 0;
}

// 'Edli': opens the volume of refnum and, outside test mode, readies its client.
intptr_t xduLogin(ModuleData* self, int32_t mode, int32_t ref, ModuleData** out, int32_t* client, intptr_t role) {
  ExecData* e = ed(self);
  XduData* d = xd(self);
  *out = nullptr;
  *client = 0;
  if (!e->providers) return kErrNotFound;
  const int32_t parent = int32_t(e->providers->send("PoMP"_fc, ref, kClientFlags, kClientFlags));
  if (parent > 0 && parent != int32_t(e->providers->send("PoGG"_fc, "PDsk"_fc))) *client = parent;
  intptr_t r = e->providers->send("PInO"_fc, ref, out, mode);
  if (r == 0 && !*out) r = kErrNotFound;
  if (r != 0) {
    *out = nullptr;
    if (r == kExecStopped) {
      self->send("ExCa"_fc, 0);
      return r;
    }
    if (e->testMode() && (mode == kAskAlways || mode == kUnattended)) return 0;
    TString name;
    e->providers->send("PGNm"_fc, ref, &name, kNameDisplay);
    ExecReport(self, kClassVolume, "NVol"_fc, &name, r);
    return r;
  }
  (role == kSourceKey ? d->sourceOpened : d->destinationOpened) = 1;
  if (!e->testMode() && *client) {
    if ((r = self->send("ExRi"_fc, *client, mode, role)) != 0) return r;
    r = self->send("ExNU"_fc, role, 0);
    self->send("ExRo"_fc, role);
    if (r != 0) return r;
  }
  return 0;
}

// Refuses two volumes of one client, one volume inside the other (the same folder
// too) and a locked destination.
// Opens the source and then the destination ('Edli'): 0 or the first failure.
intptr_t openBoth(ModuleData* self, int32_t mode) {
  XduData* d = xd(self);
  if (const intptr_t r = self->send("Edli"_fc, mode, d->sourceRef, &d->source, &d->sourceClient, kSourceKey))
    return r;
  return self->send("Edli"_fc, mode, d->destinationRef, &d->destination, &d->destinationClient, kDestKey);
}

intptr_t validCheck(ModuleData* self) {
  ExecData* e = ed(self);
  XduData* d = xd(self);
  if (d->sourceClient && d->sourceClient == d->destinationClient) {
    ExecReport(self, kClassVolume, "NOlp"_fc);
    return kXduSameClient;
  }
  const bool apart = d->source != d->destination && d->source->send("VCon"_fc, d->destination) < 0 &&
                     d->destination->send("VCon"_fc, d->source) < 0;
  if (!apart) {
    ExecReport(self, kClassVolume, "VOlp"_fc, &d->sourceName, &d->destinationName);
    return kXduOverlap;
  }
  if (uint32_t(e->providers->send("PoMg"_fc, "VpGF"_fc, d->destinationRef)) & kVolLocked) {
    ExecReport(self, kClassVolume, "VLck"_fc, &d->destinationName);
    return kXduLocked;
  }
  return 0;
}

// ---- Trees ----

// A live tree of the volume of refnum, made by its provider into *out: 0 or the code.
intptr_t liveTree(ModuleData* self, int32_t ref, ModuleData** out) {
  const intptr_t r = ed(self)->providers->send("PoMg"_fc, "VRTM"_fc, ref, out, 1);
  return r == 0 && !*out ? kErrNotSupported : r;
}

// Rescans a live tree, counting what it could not read.
intptr_t rescan(ModuleData* self, ModuleData* tree) {
  int32_t errors = 0;
  const intptr_t r = tree->send("Tscn"_fc, ProgGetOption("ScCn"_fc) ? kScanGoOn : 0, &errors);
  countScanErrors(self, errors);
  return r;
}

// 'Edgt': scans both volumes, marks the selection, converts it into a tree of the
// destination's kind and matches that against the destination.
intptr_t xduGetTree(ModuleData* self, int32_t mode) {
  ExecData* e = ed(self);
  XduData* d = xd(self);
  intptr_t r = liveTree(self, d->sourceRef, &d->sourceTree);
  if (r == 0) r = rescan(self, d->sourceTree);
  if (r != 0) {
    cancelOn(self, r);
    return r;
  }
  r = liveTree(self, d->destinationRef, &d->copyTree);
  if (r == 0) r = liveTree(self, d->destinationRef, &d->destinationTree);
  if (r == 0) r = rescan(self, d->destinationTree);
  if (r != 0) {
    self->send("ExCa"_fc, 0);
    return r;
  }

  ModuleData* tree = d->sourceTree;
  tree->send("Tall"_fc, 0, kWorkMark | kHashMark | kPicked);
  const int32_t selector = e->scripts ? int32_t(e->scripts->send("CSDA"_fc, e->script, kScrSelector)) : 0;
  auto* controller = selector && e->store ? FromWord<ModuleData*>(e->store->send("TSCM"_fc, selector)) : nullptr;
  r = selector && controller ? tree->send("Tslt"_fc, controller, selector, kSelected)
                             : tree->send("Tall"_fc, kSelected, 0);
  if (r != 0) {
    ExecReport(self, kClassSetup, "BadS"_fc, r);
    return r;
  }
  auto* fsuc = e->store ? FromWord<ModuleData*>(e->store->send("TSGM"_fc, "FSUC"_fc)) : nullptr;
  r = fsuc ? fsuc->send("FStc"_fc, d->sourceTree, d->copyTree, mode) : kErrNotSupported;
  if (r != 0) {
    ExecReport(self, kClassVolume, "DCtC"_fc, r);
    self->send("ExFa"_fc, r);
    return r;
  }
  if ((r = ExecMatchTrees(d->copyTree, d->destinationTree)) != 0) {
    ExecReport(self, kClassSetup, "DMch"_fc, &d->sourceName, &d->destinationName, r);
    return r;
  }
  d->copyTree->send("TCft"_fc, d->sourceTree, kWorkMark | kHashMark | kPicked);
  return 0;
}

// The preparation a tree gets before an executor reads it.
void prepare(ModuleData* tree) {
  tree->send("TCpy"_fc, 0, 0, 0, kSelected, -1);
  tree->send("TFiF"_fc, kSelected);
  tree->send("Tsep"_fc, kSelected, -1, 1, -1);
  tree->send("Tmrm"_fc, kSelected, 0);
  tree->send("tdco"_fc, 0, kSelected);
}

// ---- Events and clients ----

// An event script's answer: a refusal of the start is reported and answered; any
// other failure is reported and the run goes on.
intptr_t eventAnswer(ModuleData* self, intptr_t r, const TString& text, bool start) {
  if (r == kErrScriptRefused && start) {
    ExecReport(self, kClassHook, "SoSk"_fc, r, &text);
    return r;
  }
  if (r != 0 && r != kErrScriptRefused) ExecHookError(self, &text);
  return 0;
}

// The end-source event's record.
ScriptEvent endEvent(ModuleData* self) {
  ExecData* e = ed(self);
  XduData* d = xd(self);
  ScriptEvent ev;
  ev.script = e->script;
  ev.storageSet = d->destinationRef;
  ev.volume = d->sourceRef;
  ev.verified = d->verify;
  ev.mediaAction = -1;
  ev.begin = e->startDate;
  ev.executionStart = e->startDate;
  return ev;
}

// The server's start-source handler, then the source computer's own: 0 or -1063.
intptr_t startSourceEvent(ModuleData* self) {
  XduData* d = xd(self);
  const int32_t ref = ExecRealRef(self);
  TString text;
  const TString start(kExecTextGroup, "StSo"_fc);
  intptr_t r = TriggerScript(start, "exduDuplicate", &text, "ppvtf", ref, d->sourceRef, d->sourceRef,
                             d->sourceRef, 0);
  if ((r = eventAnswer(self, r, text, true)) != 0) return r;
  ScriptEvent ev = endEvent(self);
  ev.errorCount = 1;
  ev.result = -1;
  TString startArgs[kScriptArgsMax], endArgs[kScriptArgsMax];
  const intptr_t sw[10] = {ref, d->sourceRef, d->sourceRef, d->sourceRef, 0};
  const intptr_t ew[10] = {ref, d->sourceRef, d->sourceRef, ToWord(&ev)};
  AssembleScriptArgs("ppvtf", sw, startArgs);
  AssembleScriptArgs("ppvtc", ew, endArgs);
  text.Clear();
  r = d->source->send("VScT"_fc, &text, "StSo"_fc, "exduDuplicate", startArgs, "EnSo"_fc, endArgs);
  d->sourceEventSent = 1;
  return eventAnswer(self, r, text, true);
}

void endSourceEvent(ModuleData* self, const ScriptEvent& ev) {
  XduData* d = xd(self);
  const int32_t ref = ExecRealRef(self);
  TString text;
  const TString end(kExecTextGroup, "EnSo"_fc);
  eventAnswer(self, TriggerScript(end, "exduEnd", &text, "ppvtc", ref, d->sourceRef, d->sourceRef, &ev), text,
              false);
  if (d->sourceEventSent && d->source) {
    TString args[kScriptArgsMax];
    const intptr_t w[10] = {ref, d->sourceRef, d->sourceRef, ToWord(&ev)};
    AssembleScriptArgs("ppvtc", w, args);
    text.Clear();
    eventAnswer(self, d->source->send("VScT"_fc, &text, "EnSo"_fc, "exduEnd", args), text, false);
  }
  d->sourceEventSent = 0;
}

// Tells the client of role how the run ended and, unless 'Shut' is set, shuts it
// down when its next run is not near.
void remoteDone(ModuleData* self, int32_t client, const TString& closing, bool failed, intptr_t role) {
  ExecData* e = ed(self);
  TDate now;
  now.SetToCurrent();
  TString machine, message;
  char16_t here[256] = {};
  DWORD length = 255;
  if (GetComputerNameW(here, &length)) machine = TString(here);
  const intptr_t w[10] = {ExecDateWord(now), ExecDateWord(now), ToWord(&e->name), ToWord(&machine), ToWord(&closing)};
  message.SPrintf(TString(kExecTextGroup, "OpMg"_fc), w);
  if (self->send("ExRi"_fc, client, -1, role) != 0) return;
  if (auto* link = FromWord<ModuleData*>(e->clientConnections.Lookup(role))) {
    link->send("nLog"_fc, &message, failed ? 1 : 0);
    if (!optSet(self, "Shut"_fc)) {
      int64_t hours = ProgGetOption("LAhd"_fc);
      if (hours <= 0) hours = kLookAheadHours;
      TDate next;
      if (e->scripts) e->scripts->send("SNNR"_fc, client, &next);
      const uint64_t limit = now.ToFileTime() + uint64_t(hours) * 3600 * 10000000ull;
      if (next.IsDefault() || next.ToFileTime() > limit) link->send("nSht"_fc);
    }
  }
  self->send("ExRo"_fc, role);
}

// ---- The run ----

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

// The options into the request: security, the writer's mode, the trees' preparation,
// the destination's marks and the share's users.
intptr_t optProcess(ModuleData* self, EngineDupeBlock* b) {
  ExecData* e = ed(self);
  XduData* d = xd(self);
  const XduSecurity sec = XduSecurityWords(d->source->send("VFSy"_fc), d->destination->send("VFSy"_fc));
  b->fetchMode = sec.fetchMode;
  b->compareWordC = sec.compareC;
  b->writerWordD = 1;
  // Replace writes into the kept destination folder as into a fresh one (writer mode
  // 4): nothing goes before the copy. Update reuses its folders (mode 1).
  if (d->mode == kXduModeReplace)
    b->writerMode = kWriterReuseFresh;
  else if (d->mode == kXduModeUpdate)
    b->writerMode = kWriterReuse;
  else
    return kXduBadMode;
  b->writerWordA = 3;
  b->writerWordB = 1;
  prepare(d->sourceTree);
  prepare(d->copyTree);
  if (ModuleData* dest = d->destinationTree) {
    dest->send("Tall"_fc, 0, kWorkMark);
    if (d->mode == kXduModeUpdate) d->copyTree->send("T1cr"_fc, dest, 0, kHashMark, 6, 0);
    d->copyTree->send("T1cr"_fc, dest, kWorkMark, kWorkMark, 1, &b->items);
  }
  for (ModuleData* t : {d->sourceTree, d->copyTree}) {
    t->send("Tall"_fc, 0, kHashMark);
    t->send("Tgc "_fc);
  }
  if (optSet(self, "Logo"_fc)) {
    int32_t minutes = 0;
    TString message;
    if (e->scripts) {
      e->scripts->send("SGtO"_fc, e->script, kScrOptWord, "LogT"_fc, &minutes);
      e->scripts->send("SGtO"_fc, e->script, kScrOptText, "LMsg"_fc, &message);
    }
    const TInterval delay(0, 0, minutes, 0, 0);
    if (d->source->send("VSdD"_fc, &delay, &message) >= 0 && d->source->send("VSdW"_fc, &e->name) == kExecStopped) {
      d->source->send("VSdE"_fc);
      return kExecStopped;
    }
  }
  return 0;
}

// Runs the executor of sig over the block: its result, else the run's.
intptr_t runExecutor(ModuleData* self, uint32_t sig, EngineDupeBlock* b) {
  ClassData* executor = SpineLookup(sig);
  if (!executor) return kErrNotSupported;
  if (const intptr_t r = executor->send("EnBk"_fc, b)) return r;
  return ed(self)->result;
}

// The system state, when the destination takes the source's kind.
intptr_t dupeState(ModuleData* self, EngineDupeBlock* b, int32_t mode) {
  ExecData* e = ed(self);
  XduData* d = xd(self);
  IdleHold idle;
  ExecStatusLine(self, "DSFi"_fc);
  if (const intptr_t r = self->send("ExCF"_fc, &d->stateFolder, &d->stateVolumeRef)) return r;
  if (const intptr_t r = e->providers->send("PInO"_fc, d->stateVolumeRef, &d->stateVolume, -1)) return r;
  d->stateVolumeOpened = 1;
  if (const intptr_t r = d->source->send("VBSF"_fc, 0, 0, e->store, &d->stateFolder, 2, d->copyTree, d->destination,
                                         mode))
    return r;
  StateData state;
  state.destination = b->destination;
  state.sourceTree = d->copyTree;
  state.destinationTree = d->destinationTree;
  state.dictionary = &b->items;
  state.modeZero = d->mode == kXduModeReplace ? 1 : 0;
  return d->destination->send("VRSt"_fc, 0, 0, self, &d->stateFolder, 2, &state, mode);
}

// After the run: mode 0's clean-up of the destination, then a move's delete of the
// source files the compare found equal (the folders they empty too, unless 'MvDF'
// is set). Each deletes only after a clean run (code 0): the clean-up when the whole
// run was; the move when the copy was (copyClean), the files the compare found
// different staying.
intptr_t afterRun(ModuleData* self, EngineDupeBlock* b, intptr_t code, bool copyClean, bool move) {
  XduData* d = xd(self);
  intptr_t r = 0;
  if (d->mode == kXduModeReplace && d->destinationTree)
    r = ExecCleanDestination(self, code, d->copyTree, d->destinationTree, &b->items, d->destinationName);
  if (move) {
    const intptr_t m =
        ExecMoveDelete(self, code ? code : r, copyClean, d->sourceTree, kExecMoveEqual, !optSet(self, "MvDF"_fc),
                       d->sourceName);
    if (r == 0) r = m;
  }
  return code ? code : r;
}

intptr_t duplicate(ModuleData* self) {
  ExecData* e = ed(self);
  XduData* d = xd(self);
  const int32_t mode = interaction(self);
  IdleHold idle;
  ExecStatusLine(self, "PrEx"_fc);
  ExecInfo info(kDuplicateExecSig);
  EngineDupeBlock block;
  d->verify = ExecOptValue(self, "Very"_fc, 0);
  const bool move = optSet(self, "Move"_fc);

  // Volumes and trees not given by the caller come from the script.
  if (e->run || !d->sourceRef) {
    if (const intptr_t r = getVols(self)) return r;
  }
  if (const intptr_t r = openBoth(self, mode)) return r;
  e->providers->send("PGNm"_fc, d->sourceRef, &d->sourceName, kNameDisplay);
  e->providers->send("PGNm"_fc, d->destinationRef, &d->destinationName, kNameDisplay);
  ExecLogLine(self, "VoSt"_fc, &d->destinationName);
  if (const intptr_t r = validCheck(self)) return r;
  if (e->run && !e->testMode()) {
    if (const intptr_t r = startSourceEvent(self)) return r;
  }
  ExecLogLine(self, "DuBg"_fc, ExecDateWord(e->startDate), ExecDateWord(e->startDate), &d->sourceName);
  if (!d->sourceTree) {
    if (const intptr_t r = self->send("Edgt"_fc, mode)) return r;
  }

  Thread()->Yield(0);
  block.execution = self;
  block.source = d->source;
  block.destination = d->destination;
  block.tree = d->sourceTree;
  block.sessionDate = e->startDate;
  block.sourceId = d->sourceRef;
  block.destinationId = d->destinationRef;
  block.sourceDisplayName = d->sourceName;
  block.destinationDisplayName = d->destinationName;
  e->providers->send("PGNm"_fc, d->sourceRef, &block.sourceName, kNamePlain);
  e->providers->send("PGNm"_fc, d->destinationRef, &block.destinationName, kNamePlain);
  block.auxiliaryTree = d->destinationTree;
  block.destinationTree = d->copyTree;
  self->send("EnPr"_fc, &e->lastProgress);
  if (const intptr_t r = optProcess(self, &block)) return r;

  info.itemCount = 1;
  info.passKind = d->verify || move ? 1 : 0;
  info.date = e->startDate;
  info.ticker = e->runTicker;
  info.itemName = d->sourceName;
  info.destinationName = d->destinationName;
  self->send("ExIn"_fc, &info);
  self->send("EnPr"_fc, &e->lastProgress);

  if (d->sourceTree->send("TCnt"_fc, 0, kSelected, kSelected, 0) == 0) {
    ExecLogLine(self, "DuNo"_fc, ExecDateWord(e->startDate), ExecDateWord(e->startDate));
    return 0;
  }
  idle.Release();
  const bool lacking = d->source->send("VAcL"_fc, &d->sourceName, 2, self) != 0;
  const bool lackingHere = d->destination->send("VAcL"_fc, &d->destinationName, 3, self) != 0;
  block.fetchMode = XduFetchAfterAccess(block.fetchMode, lacking || lackingHere);
  // What the destination holds as it is need not be read: the source stage leaves
  // it. A move keeps it, to compare it and take it from the source; the copy tree
  // keeps it always, so the clean-up after the run knows it stays.
  if (!move) d->sourceTree->send("Tmrm"_fc, kWorkMark, kWorkMark);

  intptr_t r = runExecutor(self, "@DUX"_fc, &block);
  info.kbUncompressed += e->lastProgress.kbDone;
  info.kbProcessed += e->lastProgress.kbDone;
  info.kbStored += e->lastProgress.kbArchived;
  d->kbTotal += e->lastProgress.kbDone;
  const bool copyClean = ExecRanClean(self, r);

  if (r == 0 && d->destination->send("VSnC"_fc, d->sourceTree->send("Tgcs"_fc))) {
    r = dupeState(self, &block, mode);
    if (r == 0) r = e->result;
  }
  // A move keeps the files the destination already held as they are: the compare
  // finds them equal and they leave the source like the rest.
  if (r == 0 && !move)
    for (ModuleData* t : {d->sourceTree, d->copyTree}) t->send("Tmrm"_fc, kWorkMark, kWorkMark);

  // A move compares even without verify: only what is found equal may go.
  if (r == 0 && (d->verify || move)) {
    if (!d->verify) ExecLogLine(self, "DMvV"_fc);
    d->sourceTree->send("TCft"_fc, d->copyTree, kSelected);
    block.tree = d->sourceTree;
    block.destinationTree = d->copyTree;
    block.compareWordA = 1;
    block.compareWordB = optSet(self, "Slow"_fc) ? 1 : 0;
    info.date.SetToCurrent();
    info.ticker.Reset();
    info.passKind = 2;
    self->send("ExIn"_fc, &info);
    ExecLogLine(self, "CPBg"_fc, ExecDateWord(info.date), ExecDateWord(info.date), &d->destinationName);
    r = runExecutor(self, "@CMX"_fc, &block);
    info.kbProcessed += e->lastProgress.kbDone;
    d->kbTotal += e->lastProgress.kbDone;
    // Equal: the compare kept mark 2 on the copy's file, and the source's own read did
    // not fail (which takes mark 2 from the source's file only).
    d->sourceTree->send("Tall"_fc, 0, kExecMoveEqual);
    d->copyTree->send("Tcpr"_fc, d->sourceTree, kSelected, kExecMoveEqual);
    d->sourceTree->send("TCpy"_fc, kSelected, 0, 0, kExecMoveEqual, kTreeFiles);
  }
  if ((r = afterRun(self, &block, r, copyClean, move)) != 0) return r;
  for (ModuleData* t : {d->sourceTree, d->copyTree}) {
    if (t == d->sourceTree && !d->verify && !move) continue;
    t->send("Tmrm"_fc, kSelected, kSelected);
    t->send("Ttrm"_fc, 0, 0);
    t->send("Tgc "_fc);
  }
  if (d->verify || move) d->copyTree->send("Tall"_fc, kPicked, 0);
  d->copyTree->send("Tall"_fc, kPicked, kSelected);
  if (d->copyTree->send("TCnt"_fc, 0, kPicked, kPicked, kPicked) > 1) {
    d->keptTree = d->copyTree;
    d->copyTree = nullptr;
  }
  return 0;
}

// ---- Handlers ----

intptr_t xduSetup(ModuleData* self, ModuleData* store, int32_t script, int32_t run) {
  new (xd(self)) XduData();
  SliceState(self, gDuplicateExecClass) |= kSliceSetUp;
  return gDuplicateExecClass->pass("Setu"_fc, store, script, run);
}

void releaseState(ModuleData* self) {
  XduData* d = xd(self);
  ModuleData* providers = ed(self)->providers;
  if (d->stateVolumeOpened && providers) providers->send("PInC"_fc, d->stateVolumeRef);
  d->stateVolumeOpened = 0;
  d->stateVolume = nullptr;
  if (d->stateFolder.IsValid()) self->send("ExDF"_fc, &d->stateFolder, d->stateVolumeRef > 0 ? d->stateVolumeRef : 0);
  d->stateVolumeRef = 0;
}

intptr_t xduPreDispose(ModuleData* self) {
  if (SliceState(self, gDuplicateExecClass) & kSliceSetUp) {
    XduData* d = xd(self);
    ModuleData* providers = ed(self)->providers;
    for (ModuleData** t : {&d->sourceTree, &d->copyTree, &d->destinationTree, &d->keptTree}) {
      if (*t) (*t)->send("Dspo"_fc);
      *t = nullptr;
    }
    releaseState(self);
    if (d->sourceOpened && providers) providers->send("PInC"_fc, d->sourceRef);
    if (d->destinationOpened && providers) providers->send("PInC"_fc, d->destinationRef);
    d->sourceOpened = d->destinationOpened = 0;
    d->source = d->destination = nullptr;
  }
  return gDuplicateExecClass->pass("PDsP"_fc);
}

intptr_t xduDispose(ModuleData* self) {
  if (SliceState(self, gDuplicateExecClass) & kSliceSetUp) {
    xduPreDispose(self);
    xd(self)->~XduData();
  }
  SliceState(self, gDuplicateExecClass) |= kSliceTornDown;
  return gDuplicateExecClass->pass("Dspo"_fc);
}

intptr_t xduBegin(ModuleData* self) {
  ExecData* e = ed(self);
  if (const intptr_t r = gDuplicateExecClass->pass("ExBg"_fc)) return r;
  TString type;
  if (e->scripts) e->scripts->send("CSTN"_fc, e->script, &type);
  ExecLogLine(self, e->run ? "SSBg"_fc : "ImBg"_fc, &type, &e->name, ExecDateWord(e->startDate), ExecDateWord(e->startDate));
  ExecOpenStatus(self, 1, 1, 1, 1);
  if (const intptr_t r = duplicate(self)) return self->send("ExFa"_fc, r);
  return 0;
}

void xduEnd(ModuleData* self) {
  ExecData* e = ed(self);
  XduData* d = xd(self);
  if (e->testMode()) {
    gDuplicateExecClass->pass("ExEn"_fc);
    return;
  }
  const bool record = optSet(self, "BRep"_fc) && !optSet(self, "Move"_fc);
  TInterval t1, t2, t3;
  if (e->progress) e->progress->send("PgGT"_fc, &t1, &t2, &t3);
  TString done;
  self->send("ExDM"_fc, e->result, e->errors, &done);
  self->send("EnSf"_fc, &done);
  TDate now;
  now.SetToCurrent();
  ExecLogLine(self, "TdMg"_fc, ExecDateWord(now), ExecDateWord(now), &done);
  if (record) LogSetStamp(&e->startDate);
  if (e->progress) e->progress->send("PgLo"_fc, 0);

  ScriptEvent ev = endEvent(self);
  ev.kbDone = e->lastProgress.kbDone;
  ev.errorCount = e->errors;
  ev.result = e->result;
  ev.filesDone = e->lastProgress.itemsDone;
  ev.kbProcessed = d->kbTotal;
  ev.duration = e->runTicker.GetInterval() - t1;
  ev.idleTime = t3;
  if (record) {
    if (d->destinationRef && e->scripts) e->scripts->send("SAEv"_fc, &ev);
    self->send("ExER"_fc);
  }
  if (e->run) endSourceEvent(self, ev);

  const bool failed = e->result != 0 || !record;
  if (d->sourceClient) remoteDone(self, d->sourceClient, done, failed, kSourceKey);
  if (d->destinationClient) remoteDone(self, d->destinationClient, done, failed, kDestKey);
  self->send("ExNy"_fc, "NyEB"_fc);
  if (ModuleData* kept = d->keptTree) {
    d->keptTree = nullptr;
    kept->send("Tsrn"_fc, 0, 0);
    const TString title(kExecTextGroup, "XEWN"_fc);
    self->send("ExBO"_fc, 0, kept, &title, &d->sourceName);
  }
  releaseState(self);
  gDuplicateExecClass->pass("ExEn"_fc);
}

intptr_t xduGetStatus(ModuleData* self, ExecStatus* s) {
  const intptr_t r = gDuplicateExecClass->pass("ExGS"_fc, s);
  const XduData* d = xd(self);
  s->itemRefnum = d->sourceRef;
  s->loginRefnum = d->sourceClient;
  s->destinationRefnum = d->destinationRef;
  s->destinationClient = d->destinationClient;
  return r;
}

intptr_t xduCheckMedia(ModuleData* self, TString* text, int32_t* value) {
  if (text) text->Clear();
  if (value) *value = 0;
  if (const intptr_t r = getVols(self)) return r;
  if (text) {
    ExecData* e = ed(self);
    XduData* d = xd(self);
    TString source, destination;
    e->providers->send("PGNm"_fc, d->sourceRef, &source, kNameDisplay);
    e->providers->send("PGNm"_fc, d->destinationRef, &destination, kNameDisplay);
    const TString modeName(kExecTextGroup, "DMo0"_fc + uint32_t(d->mode == kXduModeUpdate ? 1 : 0));
    const intptr_t w[10] = {ToWord(&source), ToWord(&destination), ToWord(&modeName)};
    text->SPrintf(TString(kExecTextGroup, "DuMT"_fc), w);
  }
  return 0;
}

intptr_t xduTest(ModuleData* self, int32_t mode, TString* text, int32_t flags) {
  XduData* d = xd(self);
  if (const intptr_t r = gDuplicateExecClass->pass("ExTe"_fc, mode, text, flags)) return r;
  if (const intptr_t r = getVols(self)) return r;
  if (const intptr_t r = openBoth(self, mode)) return r;
  if (!d->source || !d->destination) return kExecStopped;
  ExecData* e = ed(self);
  e->providers->send("PGNm"_fc, d->sourceRef, &d->sourceName, kNameDisplay);
  e->providers->send("PGNm"_fc, d->destinationRef, &d->destinationName, kNameDisplay);
  return validCheck(self);
}

void xduFind(ClassData* cls, uint32_t type, ClassData** out) {
  if (type == kScrDuplicate) *out = cls;
}

void XduClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xduSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<xduPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<xduDispose>);
  ModDefine(cls, "Edli"_fc, Hnd<xduLogin>);
  ModDefine(cls, "Edgt"_fc, Hnd<xduGetTree>);
  ModDefine(cls, "ExBg"_fc, Hnd<xduBegin>);
  ModDefine(cls, "ExEn"_fc, Hnd<xduEnd>);
  ModDefine(cls, "ExGS"_fc, Hnd<xduGetStatus>);
  ModDefine(cls, "ExCM"_fc, Hnd<xduCheckMedia>);
  ModDefine(cls, "ExTe"_fc, Hnd<xduTest>);
  ModDefineClass(cls, "XEFd"_fc, Hnd<xduFind>);
  cls->send("poAd"_fc, gExecClass);
}

void XduBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kDuplicateExecSig, 0, sizeof(XduData), XduClassBuild, &gDuplicateExecClass);
}

ModuleData* gXduBoot = MakeBoot(kExecSig, XduBootProc);

}  // namespace
