// The archive-to-volume executors '@REX', '@RTX' and '@EQX'.
#include "mover/rex.h"

#include <algorithm>

#include "devices/devices.h"
#include "mover/arcreader.h"
#include "mover/blocks.h"
#include "mover/devstage.h"
#include "mover/engreport.h"
#include "mover/pipe.h"
#include "mover/setmember.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progress.h"
#include "spine/threads.h"
#include "vaults/arcrec.h"

// Drives a restore or a compare from a storage set to a volume. The class selector makes an
// executor and runs rexTask, which sets up the sink, then the record reader that fills the sink's
// pipe, and then repeats rexGo until a round ends with 0. While the reader runs it calls back into
// rexRequest for the input that holds an address, and the device library calls back while it looks
// for a member. All of this shares one RexState, made by the base set-up. The two subclasses
// differ just in the sink and the status key they store there.
ClassData* gRexClass = nullptr;
ClassData* gRtxClass = nullptr;
ClassData* gEqxClass = nullptr;

namespace {

constexpr int kPipelineTexts = 16700;
constexpr unsigned kLog6 = 0x506;
constexpr int kNoMemory = -625;
constexpr uint32_t kSinkFileWriter = "@XFI"_fc;
constexpr uint32_t kSinkCompare = "@XEQ"_fc;
// Tree flags cleared before a run: 8 recorded, 64 missing on the volume (compare).
constexpr uint32_t kRecordedFlag = 8;
constexpr uint32_t kMissingFlag = 64;
// Report classes and levels.
constexpr int kClassSetup = 11;

// The instance data, guarded by nothing: every selector runs on the execution's thread.
struct RexState {
  ModuleData* self = nullptr;
  ENGINE_READ_HDR* request = nullptr;  // the caller's block
  ModuleData* execution = nullptr;
  SetReading src;                // the set read, member by member
  ModuleData* reader = nullptr;  // the record reader
  ModuleData* sink = nullptr;
  bool compare = false;
  uint32_t sinkClass = kSinkFileWriter;
  uint32_t statusKey = "RxSt"_fc;
};

// The slice is looked up by gRexClass, so this works for instances of the subclasses too, which
// have no slice of their own.
RexState* st(ModuleData* self) { return *SliceOf<RexState*>(self, gRexClass); }
ModuleData* NewOf(ClassData* cls) { return cls ? FromWord<ModuleData*>(cls->send("New "_fc)) : nullptr; }
intptr_t W(const TString& t) { return EngineWord(t); }

void ReportError(RexState* s, int cls, const TString& text) {
  // The execution is optional: without one the run goes on and its reports are dropped.
  if (s->execution) s->execution->send("EnEf"_fc, cls, &text);
}
void ReportStatus(RexState* s, const TString& text) {
  if (s->execution) s->execution->send("EnSf"_fc, &text);
}
// The cycle's status line: the compared volume, or the set restored from.
void CycleStatus(RexState* s) {
  const TString& name = s->compare ? s->request->destinationDisplayName : s->request->sourceDisplayName;
  ReportStatus(s, EngineReport(s->statusKey, {W(name)}));
}

// ---- The run ----

intptr_t rexGo(ModuleData* self) {
  RexState* s = st(self);
  CycleStatus(s);
  s->reader->send("Arex"_fc);
  // The reader returning normally gives 0 and ends the loop in rexTask, so another round needs a
  // nonzero code set for the 'Eng1' task by a task exit.
  return 0;
}

// 'ArRq': a member reader positioned on the segment that holds address.
intptr_t rexRequest(ModuleData* self, uint64_t address, ModuleData** input, uint64_t* start, uint64_t* length) {
  RexState* s = st(self);
  *input = nullptr;
  // The result 1 alone brings the status line back and sets the started flag; the reply below is
  // filled from src in either case.
  if (SetReadingPosition(s->src, self, address, s->sink) == 1) {
    CycleStatus(s);
    s->request->started = 1;
  }
  *input = s->src.input;
  *start = s->src.segment.startAddress;
  *length = s->src.segment.length;
  return 0;
}

intptr_t rexTask(ModuleData* self, ENGINE_READ_HDR* request) {
  RexState* s = st(self);
  // Scheduled before anything can fail, so the early returns below leave the release of sink,
  // reader and set to the disposal.
  Thread()->TaskSched("EnOp"_fc, self, "Dspo"_fc);
  s->request = request;
  s->execution = request->execution;
  SetReading& src = s->src;
  src.set = request->source;
  src.request = request;
  src.kind = uint32_t(src.set->send("RGTS"_fc));
  uint32_t members = 0;
  src.set->send("RtMX"_fc, &members);
  src.singleMember = members == 1;
  src.noDriverLine = "rexRequest: unable to reserve the driver";
  ModuleData* tree = request->tree;
  tree->send("Turg"_fc, self);
  tree->send("Tmrm"_fc, 2, 0);
  // sinkClass was stored by the subclass's 'Setu', which therefore has to run before this task.
  // The choice made here also decides the flags, the report keys and the volume's class selector.
  s->compare = s->sinkClass == kSinkCompare;
  tree->send("Tall"_fc, 0, s->compare ? kRecordedFlag | kMissingFlag : kRecordedFlag);
  // The keys name the side that failed: in a compare the volume is the source.
  const uint32_t volumeSide = s->compare ? "CtIS"_fc : "CtID"_fc;
  const uint32_t setSide = s->compare ? "CtID"_fc : "CtIS"_fc;
  auto* sinkClass = FromWord<ClassData*>(request->destination->send(s->compare ? "VEqC"_fc : "VFiC"_fc));
  s->sink = NewOf(sinkClass);
  // Any nonzero code from the sink ends the run and sets the destination state, whereas the
  // reader's set-up below fails only on a negative code.
  intptr_t r = s->sink ? s->sink->send("Setu"_fc, request) : kErrNotSupported;
  if (r != 0) {
    request->destinationState = 1;
    ReportError(s, kClassSetup, EngineReport(volumeSide, {r}));
    return r;
  }
  s->reader = src.reader = NewOf(gArchiveReaderClass);
  r = s->reader->send("Setu"_fc, static_cast<ENGINE_HDR*>(request), 1, s->compare ? "Clsg"_fc : "Rest"_fc);
  if (r < 0) {
    ReportError(s, kClassSetup, EngineReport(setSide, {r}));
    return r;
  }
  // The pipe belongs to the sink and is created in its set-up, so the sink has to be ready before
  // the reader is given its output.
  s->reader->send("ArSD"_fc, FilterPipe(s->sink), 0);
  int64_t budget = MemAvail(1, 100) - kRexMinMemory;
  DebugLogf(kLog6, "rexTask: avail - minfree = %d, minfree = %d, minmem = %d", budget, kRexMinMemory, kRexMinMemory);
  // A tenth is held back before the test. With kRexMinMemory at 98304, MemAvail has to report at
  // least 207530: less 98304 that is 109226, and less its tenth, 10922, exactly 98304.
  budget -= budget / 10;
  if (budget < kRexMinMemory) {
    ReportError(s, kClassSetup, LoadKString(kPipelineTexts, "NMem"_fc));
    return kNoMemory;
  }
  // Clamped before the cast, since a budget of 5 GiB would otherwise wrap to 1 GiB.
  src.budget = uint32_t(std::min<int64_t>(budget, UINT32_MAX));
  while (Thread()->TaskSend("Eng1"_fc, self, "rtxg"_fc) != 0) {
  }
  // Reached only when a round ended with 0; the returns above and an exit from the whole 'EnOp'
  // task leave the flag unset.
  request->completed = 1;
  return 0;
}

intptr_t rexGetMember(ModuleData* self, int32_t* member, TString* name) {
  RexState* s = st(self);
  // Either pointer may be null when the caller wants just the other value.
  if (member) *member = s->src.segment.memberIndex;
  if (name) *name = s->request->sourceName;
  return 0;
}

// ---- The device library's callbacks ----

// 'RDNx': the member that holds the wanted address.
intptr_t rexNextMember(ModuleData* self, RunDevSpData* rec) { return SetReadingNext(st(self)->src, rec); }

// 'RDCh': the wanted member is not in a device; the user may give it up, and what
// it holds is then left out.
intptr_t rexChoices(ModuleData* self, int32_t member, TString* name) {
  RexState* s = st(self);
  return SetReadingChoices(s->src, s->execution, member, name);
}

intptr_t rexCancel(ModuleData* self) {
  RexState* s = st(self);
  return s->execution ? s->execution->send("EnCQ"_fc) : 0;
}

// ---- Set-up and disposal ----

intptr_t rexSetup(ModuleData* self) {
  SliceState(self, gRexClass) |= kSliceSetUp;
  RexState*& s = *SliceOf<RexState*>(self, gRexClass);
  // The slice holds a bare pointer, and the state is allocated once; a second set-up keeps it.
  if (!s) s = new RexState;
  s->self = self;
  return 0;
}

intptr_t rexPreDispose(ModuleData* self) {
  if (RexState* s = st(self)) {
    // The reader goes before the sink because it was handed the sink's pipe. The pointers are then
    // cleared, also the copy in src, before the set reading is released.
    if (s->reader) s->reader->send("Dspo"_fc);
    if (s->sink) s->sink->send("Dspo"_fc);
    s->reader = s->sink = s->src.reader = nullptr;
    SetReadingRelease(s->src);
  }
  return gRexClass->pass("PDsP"_fc);
}

intptr_t rexDispose(ModuleData* self) {
  // A reference to the slot, so that clearing it lets rexPreDispose see that the state is gone.
  RexState*& s = *SliceOf<RexState*>(self, gRexClass);
  delete s;
  s = nullptr;
  SliceState(self, gRexClass) |= kSliceTornDown;
  return gRexClass->pass("Dspo"_fc);
}

// 'EnBk': one run in task 'EnOp' on the caller's thread.
intptr_t rexRequestBlock(ClassData* cls, ENGINE_READ_HDR* request) {
  if (!request || !request->source || !request->destination || !request->tree) return kErrBadArgument;
  ModuleData* x = NewOf(cls);
  request->executor = x;
  x->send("Setu"_fc);
  // The executor must not be touched after this call, since the task disposes of it. Only the
  // request, which the caller owns, is used to return the code.
  const intptr_t r = Thread()->TaskSend("EnOp"_fc, x, "rtxt"_fc, request);
  return request->SetResult(int32_t(r));
}

void RexClassBuild(ClassData* cls) {
  ModDefineClass(cls, "EnBk"_fc, Hnd<rexRequestBlock>);
  ModDefine(cls, "Setu"_fc, Hnd<rexSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<rexPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<rexDispose>);
  ModDefine(cls, "rtxt"_fc, Hnd<rexTask>);
  ModDefine(cls, "rtxg"_fc, Hnd<rexGo>);
  ModDefine(cls, "ArRq"_fc, Hnd<rexRequest>);
  ModDefine(cls, "ArGM"_fc, Hnd<rexGetMember>);
  ModDefine(cls, "RDNx"_fc, Hnd<rexNextMember>);
  ModDefine(cls, "RDCh"_fc, Hnd<rexChoices>);
  ModDefine(cls, "RDCn"_fc, Hnd<rexCancel>);
}

void RexBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@REX"_fc, 0, sizeof(RexState*), RexClassBuild, &gRexClass);
}
ModuleData* gRexBoot = MakeBoot("@roo"_fc, RexBootProc);

// The subclasses store their sink and status line after Rex's set-up.
template <ClassData** C, uint32_t Sink, uint32_t Status>
intptr_t subSetup(ModuleData* self) {
  // The base set-up comes first: it allocates the state that the next two lines write to, and its
  // defaults are overwritten there.
  const intptr_t r = (*C)->pass("Setu"_fc);
  st(self)->sinkClass = Sink;
  st(self)->statusKey = Status;
  return r;
}
template <ClassData** C>
intptr_t subDispose(ModuleData*) {
  return (*C)->pass("Dspo"_fc);
}
template <ClassData** C, uint32_t Sink, uint32_t Status>
void SubClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<subSetup<C, Sink, Status>>);
  ModDefine(cls, "Dspo"_fc, Hnd<subDispose<C>>);
}

void RtxBootProc(ModuleData* boot, ClassData* parent) {
  // A slice size of 0: the subclass keeps everything in the slice of '@REX'.
  ModBootClass(boot, parent, "@RTX"_fc, 0, 0, SubClassBuild<&gRtxClass, kSinkFileWriter, "RxSt"_fc>, &gRtxClass);
}
void EqxBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@EQX"_fc, 0, 0, SubClassBuild<&gEqxClass, kSinkCompare, "QxSt"_fc>, &gEqxClass);
}
ModuleData* gRtxBoot = MakeBoot("@REX"_fc, RtxBootProc);
ModuleData* gEqxBoot = MakeBoot("@REX"_fc, EqxBootProc);

}  // namespace
