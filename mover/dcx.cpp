// The volume-to-volume executors '@DCX', '@DUX' and '@CMX'.
#include "mover/dcx.h"

#include "mover/blocks.h"
#include "mover/engreport.h"
#include "mover/pipe.h"
#include "spine/debuglog.h"
#include "spine/threads.h"

// Runs one copy or compare between two volumes by joining a source stage to a sink stage through a
// pipe. 'EnBk' makes an executor, sets it up and runs its task, which translates the caller's
// block into one block per stage, sets the stages up, connects them and starts the source.
// Pre-disposal then disposes of the stages and carries the dictionary and failure flags back to
// the caller's block, which must therefore outlive the executor. The two subclasses share all this
// and differ only in the sink word they store.
ClassData* gDcxClass = nullptr;
ClassData* gDuxClass = nullptr;
ClassData* gCmxClass = nullptr;

namespace {

constexpr unsigned kLog5 = 0x505;
constexpr uint32_t kSinkFileWriter = "@XFI"_fc;
constexpr uint32_t kSinkCompare = "@XEQ"_fc;
// Source-tree flags cleared before a run: 8 recorded, 64 missing on the volume (compare).
constexpr uint32_t kRecordedFlag = 8;
constexpr uint32_t kMissingFlag = 64;
constexpr int kClassSetup = 11;
constexpr uint32_t kTreeLayout = 2;  // the file writer keeps the source's folders

// The instance data, guarded by nothing: every selector runs on the execution's thread.
struct DcxState {
  EngineDupeBlock* request = nullptr;  // the caller's block
  ModuleData* execution = nullptr;
  ModuleData* source = nullptr;  // the source stage
  ModuleData* sink = nullptr;
  bool compare = false;
  // Points into this same state, so it is not owned. It stays null until FillSinkRequest has run,
  // which is how dcxPreDispose knows whether there are sink flags to collect.
  ENGINE_HDR* sinkRequest = nullptr;  // one of the two sink blocks, once filled
  TDict* sinkItems = nullptr;         // its dictionary
  // The stage blocks are held by value because the stages are given their addresses: dcxPreDispose
  // disposes of the stages before dcxDispose frees this state.
  EngineStoreBlock sourceRequest;
  EngineRetrieveBlock writerRequest;
  EngineCompareBlock compareRequest;
  uint32_t sinkClass = kSinkFileWriter;
};

DcxState* st(ModuleData* self) { return *SliceOf<DcxState*>(self, gDcxClass); }
// A null class gives a null object, which dcxTask turns into kErrNotSupported for either stage.
ModuleData* NewOf(ClassData* cls) { return cls ? FromWord<ModuleData*>(cls->send("New "_fc)) : nullptr; }

void ReportError(DcxState* s, int cls, const TString& text) {
  // With no execution the report is dropped; the caller still gets the code as the result.
  if (s->execution) s->execution->send("EnEf"_fc, cls, &text);
}

// Step 3: the source stage's block.
void FillSourceRequest(DcxState* s) {
  EngineStoreBlock& q = s->sourceRequest;
  // Assigning through the base copies just the head. It has to come first, since it would
  // overwrite the operation set below. From here on the stage's flags live in its own copy until
  // dcxPreDispose merges them.
  static_cast<ENGINE_HDR&>(q) = *s->request;
  q.compress = 0;
  q.fetchFlagSource = s->request->sourceFetchWord;
  q.fetchMode = s->request->fetchMode;
  q.operation = kOpVolumeToVolume;
  q.exclusionMark = 1;
}

// Step 4: the sink's block (the word mapping is in dcx.h); answers the volume's sink class.
ClassData* FillSinkRequest(DcxState* s) {
  const EngineDupeBlock& r = *s->request;
  ModuleData* destination = r.destination;
  if (s->compare) {
    EngineCompareBlock& q = s->compareRequest;
    static_cast<ENGINE_HDR&>(q) = r;
    q.operation = kOpVolumeToVolume;
    // The head copy brought the source tree along; the sink works on the destination's tree
    // instead.
    q.tree = r.destinationTree;
    q.reportMissing = r.compareWordA;
    q.thorough = r.compareWordB;
    q.fetchMode = r.fetchMode;
    q.word5 = r.compareWordC;
    q.object = r.auxiliaryTree;
    s->sinkRequest = &q;
    s->sinkItems = &q.items;
  } else {
    EngineRetrieveBlock& q = s->writerRequest;
    static_cast<ENGINE_HDR&>(q) = r;
    q.operation = kOpVolumeToVolume;
    q.tree = r.destinationTree;
    q.newTopFolder = r.writerWordC;
    q.word2 = r.writerWordE;
    q.allMarkedFolders = r.writerWordD;
    q.writerMode = r.writerMode;
    q.layout = kTreeLayout;
    q.replaceWordA = r.writerWordA;
    q.replaceWordB = r.writerWordB;
    // The source tree, displaced from q.tree above, reaches the writer here. The request's
    // destinationTree is already in q.tree, so the writer's field of that name takes the auxiliary
    // tree.
    q.markedTree = r.tree;
    q.destinationTree = r.auxiliaryTree;
    q.fetchMode = r.fetchMode;
    s->sinkRequest = &q;
    s->sinkItems = &q.items;
  }
  // The sink works on a copy of the dictionary, and dcxPreDispose copies it back.
  EngineCopyItems(*s->sinkItems, r.items);
  return FromWord<ClassData*>(destination->send(s->compare ? "VEqC"_fc : "VFiC"_fc));
}

// ---- The run ----

intptr_t dcxGo(ModuleData* self) {
  DcxState* s = st(self);
  if (s->execution) {
    // A compare names the destination in its status, a copy names the source.
    const TString status = s->compare ? EngineReport("QxSt"_fc, {EngineWord(s->request->destinationDisplayName)})
                                      : EngineReport("DuSt"_fc, {EngineWord(s->request->sourceDisplayName)});
    s->execution->send("EnSf"_fc, &status);
  }
  s->source->send("Arex"_fc);
  return 0;
}

intptr_t dcxTask(ModuleData* self, EngineDupeBlock* request) {
  DcxState* s = st(self);
  // Scheduled before anything can fail, so the early returns below need no clean-up of their own.
  Thread()->TaskSched("EnOp"_fc, self, "Dspo"_fc);
  s->request = request;
  s->execution = request->execution;
  s->compare = s->sinkClass == kSinkCompare;
  s->source = NewOf(FromWord<ClassData*>(request->source->send("VEnC"_fc)));
  // Paired with the 'TDet' in dcxPreDispose, which is sent only when the request has been stored,
  // as it has been above.
  request->tree->send("Turg"_fc, self);
  FillSourceRequest(s);
  ClassData* sinkClass = FillSinkRequest(s);
  // A copy clears flag 8 alone, a compare 8 | 64 = 72. This precedes the source's set-up, which
  // may already look at the tree.
  request->tree->send("Tall"_fc, 0, s->compare ? kRecordedFlag | kMissingFlag : kRecordedFlag);
  // The answer has three meanings: below 0 is a failure, 0 means nothing to copy, and above 0 lets
  // the run go on.
  const intptr_t n = s->source ? s->source->send("Setu"_fc, self, &s->sourceRequest) : kErrNotSupported;
  if (n < 0) {
    DebugLogf(kLog5, "dcxTask: can't init enumerator, %E", n);
    return n;
  }
  if (n == 0) {
    DebugLogf(kLog5, "dcxTask: no files to copy");
    // An empty selection counts as a normal end, and no sink is made for it.
    request->completed = 1;
    return 0;
  }
  s->sink = NewOf(sinkClass);
  const intptr_t e = s->sink ? s->sink->send("Setu"_fc, s->sinkRequest) : kErrNotSupported;
  if (e != 0) {
    // A sink that cannot be set up counts as a destination failure and is reported to the
    // execution, whereas a failed source set-up is only logged and returned.
    request->destinationState = 1;
    ReportError(s, kClassSetup, EngineReport("CtID"_fc, {e}));
    return e;
  }
  // The sink must be set up before it is asked for its pipe, and the source needs that pipe before
  // dcxGo starts it.
  s->source->send("ArSD"_fc, FromWord<TPipe*>(s->sink->send("Fnpi"_fc)), nullptr, 1);
  Thread()->TaskSend("Eng1"_fc, self, "dcxg"_fc);
  request->completed = 1;
  return 0;
}

// ---- Set-up and disposal ----

intptr_t dcxSetup(ModuleData* self) {
  SliceState(self, gDcxClass) |= kSliceSetUp;
  DcxState*& s = *SliceOf<DcxState*>(self, gDcxClass);
  // A repeated set-up keeps the existing state.
  if (!s) s = new DcxState;
  return gDcxClass->pass("Setu"_fc);
}

// The stages go; the block takes back the dictionary the sink worked with and the
// failure flags the stages set in their blocks.
intptr_t dcxPreDispose(ModuleData* self) {
  if (DcxState* s = st(self)) {
    // The stages go before their blocks are read, so flags raised during their disposal still
    // count. Clearing each pointer keeps a second pass from disposing of a stage twice.
    for (ModuleData** stage : {&s->source, &s->sink}) {
      if (*stage) (*stage)->send("Dspo"_fc);
      *stage = nullptr;
    }
    if (EngineDupeBlock* r = s->request) {
      // When the run ended before the sink's block was filled, the caller's dictionary is left as
      // it was.
      if (s->sinkItems) EngineCopyItems(r->items, *s->sinkItems);
      if (s->sourceRequest.sourceFailed) r->sourceFailed = 1;
      if (const ENGINE_HDR* q = s->sinkRequest) {
        if (q->sourceFailed) r->sourceFailed = 1;
        // The caller's own non-zero state wins: the 1 from a failed sink set-up stays, while a 2
        // from the sink replaces a 0.
        if (q->destinationState && !r->destinationState) r->destinationState = q->destinationState;
      }
      r->tree->send("TDet"_fc, self);
    }
  }
  return gDcxClass->pass("PDsP"_fc);
}

intptr_t dcxDispose(ModuleData* self) {
  DcxState*& s = *SliceOf<DcxState*>(self, gDcxClass);
  delete s;
  s = nullptr;
  if (SliceState(self, gDcxClass) & kSliceSetUp) SliceState(self, gDcxClass) |= kSliceTornDown;
  return gDcxClass->pass("Dspo"_fc);
}

// 'EnBk': one run in task 'EnOp' on the caller's thread.
intptr_t dcxRequestBlock(ClassData* cls, EngineDupeBlock* request) {
  // The execution and the auxiliary tree may be null. A refusal here comes before an executor
  // exists and leaves the block's result word unchanged.
  if (!request || !request->source || !request->destination || !request->tree || !request->destinationTree)
    return kErrBadArgument;
  ModuleData* x = NewOf(cls);
  request->executor = x;
  x->send("Setu"_fc);
  const intptr_t r = Thread()->TaskSend("EnOp"_fc, x, "dcxt"_fc, request);
  // A non-zero code already in the block takes precedence over the task's answer, and the caller
  // receives whichever was kept.
  return request->SetResult(int32_t(r));
}

void DcxClassBuild(ClassData* cls) {
  ModDefineClass(cls, "EnBk"_fc, Hnd<dcxRequestBlock>);
  ModDefine(cls, "Setu"_fc, Hnd<dcxSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<dcxPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<dcxDispose>);
  ModDefine(cls, "dcxt"_fc, Hnd<dcxTask>);
  ModDefine(cls, "dcxg"_fc, Hnd<dcxGo>);
}

void DcxBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@DCX"_fc, 0, sizeof(DcxState*), DcxClassBuild, &gDcxClass);
}
ModuleData* gDcxBoot = MakeBoot("@roo"_fc, DcxBootProc);

// The subclasses set their sink after the base's set-up; their slices hold nothing
// but the state word.
template <ClassData** C, uint32_t Sink>
intptr_t subSetup(ModuleData* self) {
  // The base's set-up has to run first, because it creates the state that the next line writes to.
  const intptr_t r = (*C)->pass("Setu"_fc);
  st(self)->sinkClass = Sink;
  SliceState(self, *C) |= kSliceSetUp;
  return r;
}
template <ClassData** C>
intptr_t subDispose(ModuleData* self) {
  if (SliceState(self, *C) & kSliceSetUp) SliceState(self, *C) |= kSliceTornDown;
  return (*C)->pass("Dspo"_fc);
}
template <ClassData** C, uint32_t Sink>
void SubClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<subSetup<C, Sink>>);
  ModDefine(cls, "Dspo"_fc, Hnd<subDispose<C>>);
}

void DuxBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@DUX"_fc, 0, 0, SubClassBuild<&gDuxClass, kSinkFileWriter>, &gDuxClass);
}
void CmxBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@CMX"_fc, 0, 0, SubClassBuild<&gCmxClass, kSinkCompare>, &gCmxClass);
}
ModuleData* gDuxBoot = MakeBoot("@DCX"_fc, DuxBootProc);
ModuleData* gCmxBoot = MakeBoot("@DCX"_fc, CmxBootProc);

}  // namespace
