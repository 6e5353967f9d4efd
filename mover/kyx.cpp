// The transfer executor '@KYX'.
#include "mover/kyx.h"

#include <algorithm>
#include <memory>

#include "devices/devices.h"
#include "mover/archive.h"
#include "mover/arcreader.h"
#include "mover/arcwriter.h"
#include "mover/arx.h"
#include "mover/blocks.h"
#include "mover/devstage.h"
#include "mover/engreport.h"
#include "mover/pipe.h"
#include "mover/setmember.h"
#include "mover/xen.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progress.h"
#include "spine/threads.h"
#include "tree/tree.h"
#include "vaults/arc.h"
#include "vaults/arcrec.h"

ClassData* gTransferExecutorClass = nullptr;

namespace {

using archive::FASegment;

constexpr int kPipelineTexts = 16700;
constexpr unsigned kLog3 = 0x503;
constexpr unsigned kLog5 = 0x505;
constexpr unsigned kLog6 = 0x506;
constexpr int kNoMemory = -625;
constexpr int kOutOfStep = -106;
constexpr uint32_t kRecordedFlag = 8;
constexpr uint32_t kKindDisk = "KTPd"_fc;
constexpr uint32_t kKindFile = "KTPf"_fc;
constexpr uint32_t kTopCopied = "Suro"_fc;  // a top record whose value is the copied data's root
constexpr uint64_t kSmallDisk = 0x500000;   // a removable medium below this is ejected at the end
constexpr int64_t kStageMinimum = 98304;    // taken off what is available
// Report classes and levels.
constexpr int kClassSetup = 11, kClassSet = 9;
constexpr int kLevelNote = 0;
// Results of task 'Eng1': the data is done, the destination needs a new member (1, a
// source member changed, runs again).
constexpr intptr_t kDone = 0, kNewMember = 2;
enum Side { kSource = 0, kDestination = 1 };

// The instance data, guarded by nothing: every selector runs on the execution's thread.
struct KyxState {
  ModuleData* self = nullptr;
  EngineArcCopyBlock* request = nullptr;
  SetReading src;                // the source set, read member by member
  ModuleData* reader = nullptr;  // record reader
  SetWriting dst;                // the destination set, written member by member
  bool sessionCreated = false;
  bool memberLoaded = false;
  bool catalogPending = false;
  bool setMarked = false;
  int32_t rootNode = 0;
  int32_t segmentsMade = 0;
  int32_t sessionCount = 0;  // destination sessions when the task started
  TString mediaName;         // the destination set's ('RDMN')
  ModuleData* source = nullptr;
  ModuleData* tree = nullptr;
  ModuleData* execution = nullptr;
  ModuleData* sessionTree = nullptr;  // handed out by the destination set until 'RSRe'
  bool haveSession = false;           // a destination session was begun
  TTreeDate sourceDate;               // the source session it copies
  uint32_t budget = 0;
  std::unique_ptr<TreeTopInfo> top;
  Side side = kSource;
  bool treeOnly = false;
  bool topWritten = false;
};

KyxState* st(ModuleData* self) { return *SliceOf<KyxState*>(self, gTransferExecutorClass); }
ModuleData* NewOf(ClassData* cls) { return FromWord<ModuleData*>(cls->send("New "_fc)); }
intptr_t W(const TString& t) { return EngineWord(t); }

void ReportError(KyxState* s, int cls, const TString& text) {
  if (s->execution) s->execution->send("EnEf"_fc, cls, &text);
}
void ReportStatus(KyxState* s, const TString& text) {
  if (s->execution && !s->request->quiet) s->execution->send("EnSf"_fc, &text);
}
void ReportAlert(KyxState* s, intptr_t code, int level, const TString& text) {
  if (s->execution) s->execution->send("EnAf"_fc, code, level, &text);
}
void StatusKey(KyxState* s, uint32_t key) { ReportStatus(s, LoadKString(kPipelineTexts, key)); }
const TString& Destination(KyxState* s) { return s->request->destinationName; }
TString TopName(KyxState* s) { return s->top ? s->top->volumeName : TString(); }

[[noreturn]] void EndRun(intptr_t code) {
  Thread()->TaskExit("EnOp"_fc, code);
  throw TExcept();
}
[[noreturn]] void EndCycle(intptr_t result) {
  Thread()->TaskExit("Eng1"_fc, result);
  throw TExcept();
}

// ---- The source side ----

// 'ArRq': a member reader positioned on the source segment that holds address.
intptr_t kyxSrcRequest(ModuleData* self, uint64_t address, ModuleData** input, uint64_t* start, uint64_t* length) {
  KyxState* s = st(self);
  s->side = kSource;
  StatusKey(s, "Wait"_fc);
  *input = nullptr;
  SetReadingPosition(s->src, self, address, s->dst.writer);
  StatusKey(s, "KySt"_fc);
  *input = s->src.input;
  *start = s->src.segment.startAddress;
  *length = s->src.segment.length;
  return 0;
}

// ---- The destination side ----

intptr_t CatalogFails(KyxState* s, uint32_t key, intptr_t r) { return SetWritingCatalogFails(s->dst, key, r); }

// The destination member is let go. With the final flag a removable disk the set does
// not keep in is ejected when this run made more than one segment, or when nothing
// follows and the medium is small.
void DeviceRelease(KyxState* s, bool final) {
  if (final && s->dst.device && s->dst.driver && s->dst.kind == kKindDisk && !EngineKeepsRemovable(s->dst.kind)) {
    DevStatus status;
    s->dst.driver->send("DVGS"_fc, &status);
    const uint64_t capacity = status.capacityBlocks * s->dst.blockSize;
    if (s->segmentsMade > 1 || (!s->request->moreFollows && capacity < kSmallDisk)) s->dst.driver->send("DVEj"_fc, 0);
  }
  SetWritingRelease(s->dst);
  s->memberLoaded = false;
}

// A run with no file data: the destination session tree gets the tree's folders.
// 0 or -625.
intptr_t CopyFolders(KyxState* s, ModuleData* session) {
  XenDirSessPairList folders;
  const int32_t n = int32_t(s->tree->send("Tact"_fc));
  for (int32_t i = 0; i < n; ++i)
    if (!folders.Append({int32_t(s->tree->send("Taen"_fc, i)), 0})) return kNoMemory;
  const int32_t stop = s->request->oneSession ? 0 : s->rootNode;
  for (int32_t i = 0; i < n; ++i)
    if (folders[i].folder != stop && !RecordFolder(s->tree, folders, session, folders[i].folder, stop))
      return kNoMemory;
  return 0;
}

// Brings the destination catalog up to date with what the record reader accepted:
// 0 or the stored error.
intptr_t CatalogFlush(KyxState* s) {
  if (s->dst.catalogError) return s->dst.catalogError;
  if (s->catalogPending || s->treeOnly) {
    StatusKey(s, "UpCt"_fc);
    const uint32_t sig = uint32_t(s->tree->send("Tgcs"_fc));
    const TDate* second = s->request->secondDate.IsDefault() ? nullptr : &s->request->secondDate;
    intptr_t r = 0;
    if (!s->sessionCreated) r = s->dst.set->send("RSNw"_fc, &s->dst.sessionDate, sig, second);
    if (r == 0) r = s->dst.set->send("RSRq"_fc, &s->dst.sessionDate, ToWord(s->self), &s->sessionTree, 0);
    if (r != 0) return CatalogFails(s, "CrSn"_fc, r);
    s->sessionCreated = true;
    ModuleData* session = s->sessionTree;
    r = s->reader->send("ArRc"_fc, session, s->request->oneSession ? 0 : s->rootNode);
    if (r == 0) {
      const int32_t root = int32_t(s->tree->send("Troo"_fc));
      if (root == 0) DebugLogf(kLog3, "kyxDestCatFlush: tree does not have a root");
      if (s->treeOnly && root != 0) r = CopyFolders(s, session);
      if (!s->topWritten) {
        s->topWritten = true;
        TMemory form;
        uint32_t length = 0;
        if ((r = s->tree->send("Tgat"_fc, &form, &length)) != 0)
          ReportError(s, kClassSetup, LoadKString(kPipelineTexts, "NMem"_fc));
        else
          session->send("Tsat"_fc, &form, 3);
      }
      if (session->send("Troo"_fc) == 0) DebugLogf(kLog5, "kyxDestCatFlush: session tree does not have a root");
      if (r == 0) r = session->send("Tchg"_fc);
    }
    s->dst.set->send("RSRe"_fc, &s->dst.sessionDate, ToWord(s->self));
    s->sessionTree = nullptr;
    if (r != 0) return CatalogFails(s, "CSCt"_fc, r);
    s->dst.catalogChanged = true;
  }
  if (s->dst.catalogChanged)
    if (intptr_t r = s->dst.set->send("FUpd"_fc)) return CatalogFails(s, "CSCt"_fc, r);
  s->dst.catalogChanged = s->catalogPending = s->treeOnly = false;
  return 0;
}

// Completes the member in use and lets its device go; a full member is ejected (unless
// a removable disk the set keeps in) and brings the catalog up to date.
void CompleteMember(KyxState* s, uint64_t address, uint64_t position, uint64_t free) {
  const bool kept = s->dst.kind == kKindDisk && EngineKeepsRemovable(s->dst.kind);
  s->memberLoaded = false;
  if (SetWritingCompleteMember(s->dst, address, position, free,
                               [kept](uint64_t left, intptr_t) { return left == 0 && !kept; }))
    if (intptr_t r = CatalogFlush(s)) EndRun(r);
}

// Starts the pending segment with the free space and the segment limit: 0 or the
// writer's code. The header names the copied volume from the top record.
intptr_t SegmentStart(KyxState* s, uint64_t free, uint64_t limit) {
  FASegment h = SetWritingHeader(s->dst);
  h.sessionCount = uint32_t(s->sessionCount);
  if (s->top) h.volumeDate = s->top->volumeDate;
  if (!s->request->secondDate.IsDefault()) h.snapshotDate = TTreeDate::FromTDate(s->request->secondDate);
  FASegment::SetName(h.volumeName, TopName(s).Str());
  const intptr_t r = SetWritingStart(s->dst, s->tree, s->request->oneSession ? 0 : s->rootNode, h, free, limit);
  StatusKey(s, "KySt"_fc);
  return r;
}

// 'kyxa': loads the next destination member and starts a segment on it: 0; a member
// that cannot be opened leaves task 'Eng1' with 2 (a one-member set ends the run).
intptr_t kyxDestAllocate(ModuleData* self) {
  KyxState* s = st(self);
  s->memberLoaded = false;
  s->side = kDestination;
  uint64_t limit = 0;
  const intptr_t r = SetWritingOpen(s->dst, self, s->budget / 3, "kyxDestAllocate: can't reserve the driver", &limit);
  s->reader->send("ArSD"_fc, FilterPipe(s->dst.writer), s->dst.output);
  if (r == kOutOfStep) {
    ReportAlert(s, r, kLevelNote, EngineReport("Sync"_fc, {W(Destination(s))}));
    ReportError(s, kClassSet, EngineReport("SynL"_fc, {W(Destination(s))}));
    s->request->destinationState = 1;
    EndRun(r);
  }
  if (r != 0) {
    SetWritingAlert(s->dst, r);
    SetWritingCloseAndEject(s->dst);
    if (s->dst.singleMember) {
      s->request->destinationState = 1;
      EndRun(r);
    }
    if (s->dst.holdsData) s->dst.set->send("RStF"_fc, kArxSetNewMember, 0);
    EndCycle(kNewMember);
  }
  s->dst.driver->send("Guid"_fc, &s->dst.mediumId);
  if (intptr_t e = SegmentStart(s, SetWritingFree(s->dst), limit))
    DebugLogf(kLog5, "kyxDestAllocate: segment start, %E", e);
  s->memberLoaded = true;
  s->request->started = 1;
  s->dst.catalogChanged = true;
  ++s->segmentsMade;
  if (!s->setMarked) {
    s->setMarked = true;
    SetWritingMarkInUse(s->dst);
  }
  return 0;
}

// ---- Sessions and the run ----

// 'ArNS': the record reader meets data of another source session (the first time
// included): the destination session before it is finished, a new one with a date
// of its own begins on a loaded member. 1, or 0 to go on in the current session.
intptr_t kyxNewSess(ModuleData* self, const TTreeDate* date) {
  KyxState* s = st(self);
  if (s->haveSession && date->value == s->sourceDate.value) {
    // Asked again after a new member was loaded for the session begun.
    if (!s->memberLoaded) kyxDestAllocate(self);
    return 1;
  }
  if (s->memberLoaded && s->haveSession) {
    if (s->request->oneSession) return 0;
    s->reader->send("ArFl"_fc);
    if (CatalogFlush(s) != 0) EndRun(-1);
  }
  uint32_t count = 0;
  if (s->dst.set->send("RtSC"_fc, &count)) {
    ReportError(s, kClassSet, EngineReport("TooM"_fc, {intptr_t(count)}));
    EndRun(-1);
  }
  TDate d = s->request->oneSession ? s->request->sessionDate : date->ToTDate();
  if (!s->request->oneSession) {
    ModuleData* sessionTree = nullptr;
    const intptr_t r = s->source->send("RSRq"_fc, &d, ToWord(self), &sessionTree, 0);
    if (r != 0 || !sessionTree) {
      ReportError(s, kClassSet, EngineReport("CLSn"_fc, {r}));
      s->top.reset();
    } else {
      TreeTopInfo* top = s->top.release();
      sessionTree->send("Tpft"_fc, &top);
      s->top.reset(top);
      sessionTree->send("Tupd"_fc, s->tree, s->rootNode);
      s->source->send("RSRe"_fc, &d, ToWord(self));
    }
  }
  d = ArcFreeSessionSecond(s->dst.set, d);
  s->dst.sessionDate = d;
  s->request->firstDate = d;
  s->sessionCreated = s->catalogPending = s->dst.catalogChanged = false;
  s->haveSession = true;
  s->sourceDate = *date;
  kyxDestAllocate(self);
  return 1;
}

// 'kyxg'(selector): the record reader's run ('Arex') or its flush ('ArFl'). The
// destination session of the request's first date is begun first: a run with no data
// to read brings no 'ArNS', nor do files that carry no session date of their own.
intptr_t kyxGo(ModuleData* self, uint32_t selector) {
  KyxState* s = st(self);
  if (!s->haveSession) {
    const TTreeDate first = TTreeDate::FromTDate(s->request->firstDate);
    kyxNewSess(self, &first);
  }
  return s->reader->send(selector);
}

// The limits of the destination set: a failure is reported and ends the run with the set's code.
void CheckLimits(KyxState* s, uint64_t dataSize, uint64_t estimate) {
  uint64_t out = 0;
  uint32_t count = 0;
  if (intptr_t r = s->dst.set->send("RtSS"_fc, dataSize, &out)) {
    ReportError(s, kClassSet, EngineReport("TooB"_fc, {intptr_t(uint32_t(out))}));
    EndRun(r);
  }
  if (intptr_t r = s->dst.set->send("RtMX"_fc, &count)) {
    ReportError(s, kClassSet, EngineReport("Mbmx"_fc, {intptr_t(count)}));
    EndRun(r);
  }
  uint64_t room = 0;
  if (intptr_t r = s->dst.set->send("RtCS"_fc, dataSize, estimate, &room)) {
    ReportError(s, kClassSetup, EngineReport(s->dst.kind == kKindFile ? "WFil"_fc : "CFil"_fc, {intptr_t(room)}));
    EndRun(r);
  }
}

bool SingleMember(ModuleData* set) {
  uint32_t members = 0;
  set->send("RtMX"_fc, &members);
  return members == 1;
}

// 'kyxt'(block): the run.
intptr_t kyxTask(ModuleData* self, EngineArcCopyBlock* request) {
  KyxState* s = st(self);
  Thread()->TaskSched("EnOp"_fc, self, "Dspo"_fc);
  s->request = request;
  s->execution = request->execution;
  s->source = request->source;
  s->dst.set = request->destination;
  s->dst.request = request;
  s->dst.reportClass = gTransferExecutorClass;
  s->tree = request->tree;
  SetReading& src = s->src;
  src.set = s->source;
  src.request = request;
  src.givenUpMember = &request->givenUpMember;
  src.singleMember = SingleMember(s->source);
  src.noDriverLine = "kyxSrcRequest: can't reserve the driver";
  src.noDeviceLine = "kyxSrcRequest: proxy object is nil, member should have been reported as missing";
  s->dst.singleMember = SingleMember(s->dst.set);
  s->tree->send("Turg"_fc, self);
  s->tree->send("Tmrm"_fc, 2, 0);
  s->tree->send("Tall"_fc, 0, kRecordedFlag);
  src.kind = uint32_t(s->source->send("RGTS"_fc));
  s->sessionCount = int32_t(s->dst.set->send("RSCt"_fc, 1));

  s->reader = src.reader = s->dst.stage = NewOf(gArchiveReaderClass);
  const intptr_t items = s->reader->send("Setu"_fc, static_cast<ENGINE_HDR*>(request), 0, "Updg"_fc);
  if (items < 0) {
    ReportError(s, kClassSetup, EngineReport("CtIS"_fc, {items}));
    return items;
  }
  s->treeOnly = items == 0;
  s->dst.kind = uint32_t(s->dst.set->send("RGTS"_fc));
  s->dst.set->send("RDMN"_fc, &s->mediaName);
  s->dst.writer = NewOf(gArchiveWriterClass);
  if (intptr_t c = s->dst.writer->send("Setu"_fc, static_cast<ENGINE_HDR*>(request), 0, nullptr)) {
    ReportError(s, kClassSetup, EngineReport("CtIO"_fc, {c}));
    return c;
  }
  uint64_t dataSize = 0, treeSize = 0;
  s->reader->send("Gsiz"_fc, &dataSize);
  s->tree->send("Gsiz"_fc, &treeSize);
  const uint64_t estimate = treeSize + treeSize / 10 + 16384;
  CheckLimits(s, dataSize, estimate);

  int64_t budget = MemAvail(1, 100) - kStageMinimum;
  DebugLogf(kLog6, "kyxTask: avail - minfree = %d, minfree = %d, minmem = %d", budget, kStageMinimum, kKyxMinMemory);
  budget = budget / 2 < int64_t(estimate) ? 0 : budget - budget / 10;
  if (budget < kKyxMinMemory) {
    ReportError(s, kClassSetup, LoadKString(kPipelineTexts, "NMem"_fc));
    return kNoMemory;
  }
  s->budget = uint32_t(std::min<int64_t>(budget, UINT32_MAX));
  src.budget = s->budget / 3;

  TreeTopInfo* top = nullptr;
  if (s->tree->send("Tpft"_fc, &top) == 0)
    s->top.reset(top);
  else
    delete top;
  if (s->top && s->top->kind == kTopCopied) s->rootNode = int32_t(s->top->volumeValue);

  for (intptr_t last = kDone;;) {
    if (last == kNewMember) {
      if (s->dst.singleMember) break;
      while (Thread()->TaskSend("Eng1"_fc, self, "kyxa"_fc) != 0) {
      }
    }
    last = Thread()->TaskSend("Eng1"_fc, self, "kyxg"_fc, "Arex"_fc);
    if (last == kDone) break;
  }
  DeviceRelease(s, true);
  if (s->setMarked && request->destinationState == 0) {
    s->dst.set->send("RStF"_fc, kArxSetClean, 0);
    s->setMarked = false;
    s->dst.catalogChanged = true;
  }
  const intptr_t r = CatalogFlush(s);
  if (r == 0) request->completed = 1;
  return r;
}

// ---- The writer's callbacks ----

intptr_t kyxAStart(ModuleData* self, LeadFile* file, uint64_t address) {
  return st(self)->reader->send("ArSt"_fc, file, address);
}

intptr_t kyxAFork(ModuleData* self, LeadFork* fork, uint64_t address, int end) {
  KyxState* s = st(self);
  if (end) s->catalogPending = true;
  return s->reader->send("ArFk"_fc, fork, address, end);
}

// The destination medium is full. On a one-member destination the run's result is
// the medium's code, reported; the catalog keeps what was wholly copied.
void MediumFull(KyxState* s, uint64_t address) {
  s->dst.writer->send("FtRt"_fc);
  s->reader->send("ArRv"_fc);
  if (!s->dst.singleMember) EndCycle(kNewMember);
  s->request->SetResult(kDevEndOfMedium);
  s->request->destinationState = 1;
  ReportError(s, kClassSet, EngineReport("KyFl"_fc, {W(Destination(s)), intptr_t(address >> 10)}));
  EndCycle(kDone);
}

intptr_t kyxOverflow(ModuleData* self, uint64_t address, int flag, uint64_t position) {
  KyxState* s = st(self);
  StatusKey(s, "WgCS"_fc);
  s->dst.output->send("ArCD"_fc);
  if (flag == 1) {
    s->dst.wholeOnly = s->dst.kind == kKindFile;
    CompleteMember(s, address, position, 0);
    MediumFull(s, address);
  }
  const uint64_t free = (s->dst.deviceFlags & kArxDeviceNoFreeCount) ? 0 : SetWritingFree(s->dst);
  CompleteMember(s, address, position, free);
  return kyxDestAllocate(self);
}

intptr_t kyxDestNewSeg(ModuleData* self, uint64_t address, int, uint64_t position) {
  KyxState* s = st(self);
  StatusKey(s, "WgCS"_fc);
  s->dst.output->send("ArCD"_fc);
  const uint64_t free = (s->dst.deviceFlags & kArxDeviceNoFreeCount) ? 0 : SetWritingFree(s->dst);
  if (free == 0) return kyxOverflow(self, address, 0, position);
  const uint64_t limit = SetWritingNextSegment(s->dst, address, position, free);
  const intptr_t r = SegmentStart(s, free, limit);
  ++s->segmentsMade;
  return r;
}

// A write failed: reported and alerted; the member is completed up to what was
// accepted, and the record reader goes back there.
intptr_t kyxRevert(ModuleData* self, uint64_t address, uint64_t position, intptr_t error) {
  KyxState* s = st(self);
  s->dst.output->send("ArCD"_fc);
  SetWritingReportFailure(s->dst, address, error);
  if (s->dst.holdsData) {
    s->dst.wholeOnly = s->dst.kind == kKindFile;
    CompleteMember(s, address, position, 0);
  } else {
    SetWritingCloseAndEject(s->dst);
    DeviceRelease(s, false);
  }
  SetWritingAlertFailure(s->dst, error);
  s->dst.writer->send("FtRt"_fc);
  s->reader->send("ArRv"_fc);
  if (s->dst.singleMember) s->request->destinationState = 1;
  EndCycle(s->dst.singleMember ? kDone : kNewMember);
}

intptr_t kyxAccept(ModuleData* self, uint64_t address, uint64_t position) {
  KyxState* s = st(self);
  DebugLogf(kLog6, "kyxAccept: accept up to the indicated archive address %~d, mark %~d", address, position);
  s->dst.output->send("ArCD"_fc);
  CompleteMember(s, address, position, SetWritingFree(s->dst));
  return 0;
}

intptr_t kyxGetMember(ModuleData* self, int32_t* member, TString* name, intptr_t sourceFlag) {
  KyxState* s = st(self);
  if (member) *member = sourceFlag ? s->src.segment.memberIndex : s->dst.member;
  if (name) *name = sourceFlag ? s->request->sourceName : Destination(s);
  return 0;
}

// ---- The device library's callbacks ----

// 'RDNx' for the destination: the set's last member, appended to when it holds data.
intptr_t DestNext(KyxState* s, RunDevSpData* rec) {
  const ArcLast last = LastMemberRecord(s->dst.set, s->dst.kind, rec);
  s->dst.member = rec->member;
  Define("EnOp"_fc, "DkVx"_fc, s->dst.member);
  s->dst.holdsData = s->dst.singleMember || last.memberId != 0;
  rec->text = TString();
  return 0;
}

intptr_t kyxNextMember(ModuleData* self, RunDevSpData* rec) {
  KyxState* s = st(self);
  return s->side == kSource ? SetReadingNext(s->src, rec) : DestNext(s, rec);
}

intptr_t kyxDestGetSkipInfo(ModuleData* self, int32_t member, TString* packed, TString* media) {
  MemberNames(st(self)->dst.set, st(self)->dst.kind, member, packed, media);
  return 0;
}

// 'RDSp': the wanted destination member is skipped; the next segment goes to a new member.
intptr_t kyxSkipMember(ModuleData* self, intptr_t, TString* name) {
  KyxState* s = st(self);
  if (s->side == kSource) {
    DebugLogf(kLog3, "kyxSkipMember: a source member cannot be skipped");
    return 0;
  }
  s->dst.member = SkipMember(s->dst.set, s->execution, name);
  Define("EnOp"_fc, "DkVx"_fc, s->dst.member);
  s->dst.holdsData = false;
  s->dst.catalogChanged = true;
  return 0;
}

// 'RDCh' for the destination: the user may mark the member missing or skip it.
intptr_t DestChoices(KyxState* s, int32_t member, TString* name) {
  const int choice = AskForMissingMember(s->dst.set, s->execution, s->mediaName, member, name);
  if (choice == 0) s->dst.catalogChanged = true;
  if (choice == 1) kyxSkipMember(s->self, 0, name);
  return 0;
}

intptr_t kyxChoices(ModuleData* self, int32_t member, TString* name) {
  KyxState* s = st(self);
  return s->side == kSource ? SetReadingChoices(s->src, s->execution, member, name) : DestChoices(s, member, name);
}

intptr_t kyxCancel(ModuleData* self) {
  KyxState* s = st(self);
  return s->execution ? s->execution->send("EnCQ"_fc) : 0;
}

// ---- Set-up and disposal ----

intptr_t kyxSetup(ModuleData* self) {
  SliceState(self, gTransferExecutorClass) |= kSliceSetUp;
  KyxState*& s = *SliceOf<KyxState*>(self, gTransferExecutorClass);
  if (!s) s = new KyxState;
  s->self = self;
  return 0;
}

// 'kyxf': what the stages hold when the run ended early is accepted up to where it
// is on the medium, the member let go and the catalog brought up to date.
intptr_t kyxFlush(ModuleData* self) {
  KyxState* s = st(self);
  if (s->memberLoaded && s->dst.writer) {
    uint64_t address = 0, position = 0;
    s->dst.writer->send("ArGA"_fc, &address, &position);
    Thread()->TaskSend("EnOp"_fc, self, "ArAc"_fc, address, position);
    s->dst.writer->send("FtRt"_fc);
    s->reader->send("ArRv"_fc);
  }
  DeviceRelease(s, true);
  return CatalogFlush(s);
}

intptr_t kyxPreDispose(ModuleData* self) {
  KyxState* s = st(self);
  if (s && s->request && s->reader && s->dst.writer) {
    const intptr_t r = Thread()->TaskSend("EnOp"_fc, self, "kyxf"_fc);
    s->request->SetResult(int32_t(r));
  }
  if (s) {
    DeviceRelease(s, false);
    SetReadingRelease(s->src);
    if (s->dst.set && s->sessionTree) s->dst.set->send("RSRe"_fc, &s->dst.sessionDate, ToWord(s->self));
    s->sessionTree = nullptr;
    for (ModuleData** o : {&s->reader, &s->dst.writer})
      if (*o) {
        (*o)->send("Dspo"_fc);
        *o = nullptr;
      }
    s->src.reader = s->dst.stage = nullptr;
  }
  return gTransferExecutorClass->pass("PDsP"_fc);
}

intptr_t kyxDispose(ModuleData* self) {
  KyxState*& s = *SliceOf<KyxState*>(self, gTransferExecutorClass);
  delete s;
  s = nullptr;
  SliceState(self, gTransferExecutorClass) |= kSliceTornDown;
  return gTransferExecutorClass->pass("Dspo"_fc);
}

// 'EnBk': one run in task 'EnOp' on the caller's thread.
intptr_t kyxRequest(ClassData* cls, EngineArcCopyBlock* request) {
  if (!request || !request->destination || !request->source || !request->tree) return kErrBadArgument;
  ModuleData* x = NewOf(cls);
  request->executor = x;
  x->send("Setu"_fc);
  const intptr_t r = Thread()->TaskSend("EnOp"_fc, x, "kyxt"_fc, request);
  return request->SetResult(int32_t(r));
}

void KyxClassBuild(ClassData* cls) {
  ModDefineClass(cls, "EnBk"_fc, Hnd<kyxRequest>);
  ModDefineClass(cls, "EnDF"_fc, Hnd<SetWritingDriveReport>);
  ModDefine(cls, "Setu"_fc, Hnd<kyxSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<kyxPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<kyxDispose>);
  ModDefine(cls, "kyxt"_fc, Hnd<kyxTask>);
  ModDefine(cls, "kyxa"_fc, Hnd<kyxDestAllocate>);
  ModDefine(cls, "kyxg"_fc, Hnd<kyxGo>);
  ModDefine(cls, "kyxf"_fc, Hnd<kyxFlush>);
  ModDefine(cls, "ArRq"_fc, Hnd<kyxSrcRequest>);
  ModDefine(cls, "ArNS"_fc, Hnd<kyxNewSess>);
  ModDefine(cls, "ArGM"_fc, Hnd<kyxGetMember>);
  ModDefine(cls, "ArSt"_fc, Hnd<kyxAStart>);
  ModDefine(cls, "ArFk"_fc, Hnd<kyxAFork>);
  ModDefine(cls, "ArAc"_fc, Hnd<kyxAccept>);
  ModDefine(cls, "ArRv"_fc, Hnd<kyxRevert>);
  ModDefine(cls, "ArOv"_fc, Hnd<kyxOverflow>);
  ModDefine(cls, "ArNG"_fc, Hnd<kyxDestNewSeg>);
  ModDefine(cls, "RDNx"_fc, Hnd<kyxNextMember>);
  ModDefine(cls, "RDCh"_fc, Hnd<kyxChoices>);
  ModDefine(cls, "RDSi"_fc, Hnd<kyxDestGetSkipInfo>);
  ModDefine(cls, "RDSp"_fc, Hnd<kyxSkipMember>);
  ModDefine(cls, "RDCn"_fc, Hnd<kyxCancel>);
}

void KyxBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@KYX"_fc, 0, sizeof(KyxState*), KyxClassBuild, &gTransferExecutorClass);
}

ModuleData* gKyxBoot = MakeBoot("@roo"_fc, KyxBootProc);

}  // namespace
