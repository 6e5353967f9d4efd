// The backup executor '@ARX'.
#include "mover/arx.h"

#include <algorithm>
#include <initializer_list>

#include "devices/devices.h"
#include "mover/archive.h"
#include "mover/arcwriter.h"
#include "mover/blocks.h"
#include "mover/engreport.h"
#include "mover/devstage.h"
#include "mover/pipe.h"
#include "mover/setmember.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progress.h"
#include "spine/progstate.h"
#include "spine/threads.h"
#include "vaults/arcrec.h"

// Runs one backup: a source stage feeds the archive writer, which writes segments to a device, and
// the set's catalog then records the session. arxRequest starts arxTask, which checks the limits
// and the memory, then alternates allocation (arxAllocate) and copying (arxGo) until the copying
// ends. During arxGo the writer calls back for a new segment, a full medium, a failure or the end
// of the session; the callback either goes on in place or leaves task 'Eng1' so that arxTask takes
// its next step. Leaving 'EnOp' ends the run. All steps share ArxState, and disposal flushes what
// an early end left.
ClassData* gBackupExecutorClass = nullptr;

namespace {

using archive::FASegment;

constexpr int kPipelineTexts = 16700;
constexpr unsigned kLog3 = 0x503;
constexpr unsigned kLog5 = 0x505;
constexpr unsigned kLog6 = 0x506;
constexpr int kNoMemory = -625;
constexpr int kOutOfStep = -106;  // the device's medium is out of step with the catalog
constexpr uint32_t kRecordedFlag = 8;  // tree flag: the source recorded the node
constexpr uint32_t kKindDisk = "KTPd"_fc;
constexpr uint32_t kKindFile = "KTPf"_fc;
constexpr uint64_t kSmallDisk = 0x500000;        // removable media below this are ejected
// Report classes and levels.
constexpr int kClassSetup = 11, kClassSet = 9;
constexpr int kLevelNote = 0;

// The instance data, guarded by nothing: every selector runs on the execution's thread.
struct ArxState {
  ModuleData* self = nullptr;
  EngineStoreBlock* request = nullptr;
  ModuleData* execution = nullptr;
  ModuleData* volume = nullptr;
  ModuleData* tree = nullptr;
  SetWriting dst;  // the set written, member by member
  ModuleData* source = nullptr;
  // Set only for devices that report their free space; arxPreDispose may send it a last 'DSpn'.
  ModuleData* keptDevice = nullptr;
  uint32_t budget = 0;
  // Keeps the catalog flushes of one run in a single session: the first creates it, the later ones
  // reopen it.
  bool sessionRecorded = false;
  // Set when a fork is finished, not when it starts, and cleared once the catalog is written.
  bool dataWritten = false;
  // True from the start of a segment until its member is completed or the device released.
  // arxFlush asks the writer for its position only while this holds.
  bool driverInUse = false;
  // The set has been marked in use by this run, so a good end must mark it clean again.
  bool flagsCleared = false;
  // An empty source still gets a session: this flag lets CatalogFlush go on although no data was
  // written.
  bool nothingToCopy = false;
  int32_t segmentsStarted = 0;
  int32_t sessionNumber = 0;
  TDate volumeCreated;
  uint64_t volumeId = 0;
  ModuleData* sessionTree = nullptr;  // handed out by the set until 'RSRe'
};

// The slice holds just a pointer to the state, so this answers null once arxDispose has run;
// arxPreDispose tests for that.
ArxState* st(ModuleData* self) { return *SliceOf<ArxState*>(self, gBackupExecutorClass); }
ModuleData* NewOf(ClassData* cls) { return FromWord<ModuleData*>(cls->send("New "_fc)); }

TString Report(uint32_t key, std::initializer_list<intptr_t> words) { return EngineReport(key, words); }
intptr_t W(const TString& t) { return EngineWord(t); }

void ReportError(ArxState* s, int cls, const TString& text) {
  if (s->execution) s->execution->send("EnEf"_fc, cls, &text);
}
void ReportStatus(ArxState* s, const TString& text) {
  if (s->execution) s->execution->send("EnSf"_fc, &text);
}
void ReportAlert(ArxState* s, intptr_t code, int level, const TString& text) {
  if (s->execution) s->execution->send("EnAf"_fc, code, level, &text);
}
const TString& Destination(ArxState* s) { return s->request->destinationName; }

// Fails the set: destination state 1 and the run ends with code.
void SetFails(ArxState* s, intptr_t code) {
  // The state is stored before the exit because nothing after TaskExit runs; the callers rely on
  // that and have no return of their own.
  s->request->destinationState = 1;
  Thread()->TaskExit("EnOp"_fc, code);
}

bool KeepsRemovable(ArxState* s) { return EngineKeepsRemovable(s->dst.kind); }

void DeviceRelease(ArxState* s) {
  SetWritingRelease(s->dst);
  // With the flag down, a later arxFlush does not ask the writer to accept a member whose device
  // is gone.
  s->driverInUse = false;
}

intptr_t CatalogFails(ArxState* s, uint32_t key, intptr_t r) { return SetWritingCatalogFails(s->dst, key, r); }

// Brings the catalog up to date with what the source accepted: 0 or the stored error.
intptr_t CatalogFlush(ArxState* s) {
  // A stored catalog error is answered again at each call, so a failed catalog is not written to a
  // second time.
  if (s->dst.catalogError) return s->dst.catalogError;
  if (!(s->dataWritten || s->nothingToCopy)) return 0;
  auto fail = [&](uint32_t key, intptr_t r) { return CatalogFails(s, key, r); };
  if (!s->request->quiet) ReportStatus(s, LoadKString(kPipelineTexts, "UpCt"_fc));
  const uint32_t sig = uint32_t(s->tree->send("Tgcs"_fc));
  const TDate* snapDate = s->request->snapshotDate.IsDefault() ? nullptr : &s->request->snapshotDate;
  intptr_t r = 0;
  // A later flush of the same run skips this and only asks for the session tree again.
  if (!s->sessionRecorded) r = s->dst.set->send("RSNw"_fc, &s->dst.sessionDate, sig, snapDate);
  if (r == 0 && !s->sessionTree)
    r = s->dst.set->send("RSRq"_fc, &s->dst.sessionDate, ToWord(s->self), &s->sessionTree, 0);
  if (r != 0) return fail("CrSn"_fc, r);
  ModuleData* session = s->sessionTree;
  // The source enters its accepted items in the session tree, so data it has not accepted stays
  // out of the catalog.
  r = s->source->send("ArRc"_fc, session, &s->dst.sessionDate);
  if (r == 0) {
    const int32_t root = int32_t(s->tree->send("Troo"_fc));
    if (root == 0) DebugLogf(kLog3, "arxCatFlush: tree does not have a root");
    // The root is copied from the backup's tree only when the source entered none, so a repeated
    // flush does not add it twice.
    if (root != 0 && session->send("Troo"_fc) == 0) session->send("Tdxa"_fc, s->tree, root, 0, 0, 0, 0, 0);
    if (!s->sessionRecorded) {
      s->sessionRecorded = true;
      TMemory top;
      uint32_t length = 0;
      if (intptr_t e = s->tree->send("Tgat"_fc, &top, &length)) {
        ReportError(s, kClassSetup, LoadKString(kPipelineTexts, "NMem"_fc));
        return e;  // the session tree stays handed out until the disposal
      }
      session->send("Tsat"_fc, &top, 3);
    }
    if (session->send("Troo"_fc) == 0) DebugLogf(kLog5, "arxCatFlush: session tree does not have a root");
    r = session->send("Tchg"_fc);
  }
  // The tree goes back to the set before r is examined, so a failed change does not leave it
  // handed out.
  s->dst.set->send("RSRe"_fc, &s->dst.sessionDate, ToWord(s->self));
  s->sessionTree = nullptr;
  if (r != 0) return fail("CSCt"_fc, r);
  s->dst.catalogChanged = true;
  // A state session: its snapshot names it ('KTGD' answers this date).
  if (snapDate && s->request->snapshotId) s->dst.set->send("KTSD"_fc, s->request->snapshotId, &s->dst.sessionDate);
  if ((r = s->dst.set->send("FUpd"_fc)) != 0) return fail("CSCt"_fc, r);
  // The flags fall only after the set's update succeeded; after a failure above they still say
  // that the catalog is behind.
  s->dst.catalogChanged = s->dataWritten = s->nothingToCopy = false;
  return 0;
}

// Completes the member in use and lets its device go; a full member brings the
// catalog up to date.
void CompleteMember(ArxState* s, uint64_t address, uint64_t position, uint64_t free) {
  DevStatus status;
  s->dst.driver->send("DVGS"_fc, &status);
  const uint64_t capacity = status.capacityBlocks * s->dst.blockSize;
  // Decides whether the medium is ejected. Anything but a disk goes out when left and pending are
  // both 0. A disk may also go when it is small and neither media flag is set: 2,880 blocks of 512
  // bytes are 1,474,560 bytes, below the 5,242,880 of kSmallDisk. With the release flag it goes
  // once the run has started more than one segment.
  const auto eject = [s, capacity](uint64_t left, intptr_t pending) {
    if (s->dst.kind != kKindDisk) return left == 0 && pending == 0;
    if (KeepsRemovable(s)) return false;
    const uint32_t media = s->request->mediaFlags;
    return (left == 0 && pending == 0) ||
           (!(media & (kArxMediaMoreFollow | kArxMediaRelease)) && capacity < kSmallDisk) ||
           ((media & kArxMediaRelease) && s->segmentsStarted > 1);
  };
  // Lowered before the catalog work, which can leave the task: the arxFlush of the disposal then
  // does not accept the same member again.
  s->driverInUse = false;
  if (SetWritingCompleteMember(s->dst, address, position, free, eject))
    if (intptr_t r = CatalogFlush(s)) Thread()->TaskExit("EnOp"_fc, r);
}

// Starts the pending segment with the free space and the segment limit: 0 or the writer's code.
intptr_t SegmentStart(ArxState* s, uint64_t free, uint64_t limit) {
  // The shared header is completed here with what belongs to this backup: session number, volume
  // creation date and source name. The snapshot date is set only when the request carries one.
  FASegment h = SetWritingHeader(s->dst);
  h.sessionCount = uint32_t(s->sessionNumber);
  h.volumeDate = TTreeDate::FromTDate(s->volumeCreated);
  if (!s->request->snapshotDate.IsDefault()) h.snapshotDate = TTreeDate::FromTDate(s->request->snapshotDate);
  FASegment::SetName(h.volumeName, s->request->sourceName.Str());
  const intptr_t r = SetWritingStart(s->dst, s->tree, 0, h, free, limit);
  ReportStatus(s, Report("ArSt"_fc, {W(s->request->sourceDisplayName)}));
  return r;
}

// ---- The run ----

intptr_t arxAllocate(ModuleData* self) {
  ArxState* s = st(self);
  // Stays false until the segment has started, so an exit from the middle of the allocation leaves
  // nothing for arxFlush to accept.
  s->driverInUse = false;
  uint64_t limit = 0;
  const intptr_t r = SetWritingOpen(s->dst, self, s->budget, "arxAllocate: unable to reserve the driver", &limit);
  // Hardware compression needs both the device's ability and the set's wish; the source is told
  // the result together with its output pipe.
  const bool hardware = (s->dst.deviceFlags & kArxDeviceCompression) && (s->dst.setFlags & kArxSetDeviceComp);
  s->source->send("ArSD"_fc, FilterPipe(s->dst.writer), s->dst.output, int(hardware));
  // Trying another member would not help here, so the whole run ends through 'EnOp', with
  // destination state 2 instead of the 1 of SetFails.
  if (r == kOutOfStep) {
    ReportAlert(s, r, kLevelNote, Report("Sync"_fc, {W(Destination(s))}));
    ReportError(s, kClassSet, Report("SynL"_fc, {W(Destination(s))}));
    s->request->destinationState = 2;
    Thread()->TaskExit("EnOp"_fc, r);
  }
  if (r != 0) {
    SetWritingAlert(s->dst, r);
    SetWritingCloseAndEject(s->dst);
    // A set of one member has no other to turn to, so the run fails. Otherwise a member that
    // already holds data makes the set ask for a new one, and leaving 'Eng1' with 1 brings arxTask
    // back to the allocation.
    if (s->dst.singleMember) SetFails(s, r);
    if (s->dst.holdsData) s->dst.set->send("RStF"_fc, kArxSetNewMember, 0);
    Thread()->TaskExit("Eng1"_fc, 1);
  }
  s->dst.driver->send("Guid"_fc, &s->dst.mediumId);
  // A code here is logged and not treated as a failure: the writer answers -1 when the header went
  // to another segment that the nested callback had already started.
  if (intptr_t e = SegmentStart(s, SetWritingFree(s->dst), limit))
    DebugLogf(kLog5, "arxAllocate: segment start, %E", e);
  s->driverInUse = true;
  s->request->started = 1;
  s->dst.catalogChanged = true;
  // Done once per run, and only after a device was opened, so a run that never gets a medium
  // leaves the set's marks alone.
  if (!s->flagsCleared) {
    s->flagsCleared = true;
    SetWritingMarkInUse(s->dst);
  }
  // The first segment announces its start address to the source with a null file, before any file
  // is reported.
  if (s->segmentsStarted++ == 0) s->source->send("ArSt"_fc, nullptr, s->dst.segment.startAddress);
  if (!(s->dst.deviceFlags & kArxDeviceNoFreeCount)) s->keptDevice = s->dst.device;
  return 0;
}

intptr_t arxGo(ModuleData* self) {
  ArxState* s = st(self);
  ReportStatus(s, Report("ArSt"_fc, {W(s->request->sourceDisplayName)}));
  s->source->send("Arex"_fc);
  return 0;
}

// The session size and member count checks; a failure ends the run.
void CheckLimits(ArxState* s, uint64_t dataSize) {
  uint64_t out = 0;
  uint32_t count = 0;
  // dataSize is already reduced for compression when arxTask calls this, so the set judges the
  // expected size and not the source size.
  if (intptr_t r = s->dst.set->send("RtSS"_fc, dataSize, &out)) {
    ReportError(s, kClassSet, Report("TooB"_fc, {intptr_t(out)}));
    SetFails(s, r);
  }
  if (intptr_t r = s->dst.set->send("RtMX"_fc, &count)) {
    ReportError(s, kClassSet, Report("Mbmx"_fc, {intptr_t(count)}));
    SetFails(s, r);
  }
}

intptr_t arxTask(ModuleData* self, EngineStoreBlock* request) {
  ArxState* s = st(self);
  // Scheduled before anything can fail, so each return and each exit from 'EnOp' below ends in the
  // disposal, which flushes and releases.
  Thread()->TaskSched("EnOp"_fc, self, "Dspo"_fc);
  s->request = request;
  s->execution = request->execution;
  s->volume = request->source;
  s->dst.set = request->destination;
  s->dst.request = request;
  s->dst.reportClass = gBackupExecutorClass;
  s->dst.reportDriverError = request->reportDriverError;
  s->tree = request->tree;
  s->dst.sessionDate = request->sessionDate;
  s->dst.kind = uint32_t(s->dst.set->send("RGTS"_fc));
  s->sessionNumber = int32_t(s->dst.set->send("RSCt"_fc, 1));
  uint32_t members = 0;
  s->dst.set->send("RtMX"_fc, &members);
  s->dst.singleMember = members == 1;
  s->volume->send("Gcrt"_fc, &s->volumeCreated);
  s->volume->send("VGud"_fc, &s->volumeId);
  s->tree->send("Tall"_fc, 0, kRecordedFlag);
  if (request->addDestinationRecord) {
    const TTreeDate when = TTreeDate::FromTDate(s->dst.sessionDate);
    s->tree->send("Tadr"_fc, &request->destinationName, &when, 1);
  }
  s->dst.writer = NewOf(gArchiveWriterClass);
  if (intptr_t c = s->dst.writer->send("Setu"_fc, static_cast<ENGINE_HDR*>(request), request->snapshotId,
                                       request->snapshotFile)) {
    ReportError(s, kClassSetup, Report("CtIO"_fc, {c}));
    return c;
  }
  uint32_t count = 0;
  if (intptr_t r = s->dst.set->send("RtSC"_fc, &count)) {
    ReportError(s, kClassSet, Report("TooM"_fc, {intptr_t(count)}));
    SetFails(s, r);
  }
  auto* sourceClass = FromWord<ClassData*>(s->volume->send("VEnC"_fc));
  if (!sourceClass) {
    DebugLogf(kLog3, "arxTask: the volume has no source stage");
    return kErrNotSupported;
  }
  s->source = s->dst.stage = NewOf(sourceClass);
  // A negative answer is an error, 0 means that there is nothing to copy, and a positive one that
  // there is work.
  const intptr_t items = s->source->send("Setu"_fc, self, request);
  if (items < 0) {
    DebugLogf(kLog3, "arxTask: can't init enumerator, %E", items);
    return items;
  }
  s->nothingToCopy = items == 0;
  uint64_t dataSize = 0;
  s->source->send("Gsiz"_fc, &dataSize);
  // Compression is assumed to save 40 percent: 1,000,000 bytes count as 600,000.
  if (request->compress) dataSize = dataSize * 6 / 10;
  CheckLimits(s, dataSize);
  uint64_t treeSize = 0;
  s->tree->send("Gsiz"_fc, &treeSize);
  // Room for the catalog: the tree's size, a tenth more and 16,384 bytes. A tree of 1,000,000
  // bytes gives 1,116,384.
  const uint64_t estimate = treeSize + treeSize / 10 + 16384;
  uint64_t room[1] = {};
  if (intptr_t r = s->dst.set->send("RtCS"_fc, dataSize, estimate, &room[0])) {
    ReportError(s, kClassSetup, Report(s->dst.kind == kKindFile ? "WFil"_fc : "CFil"_fc, {intptr_t(room[0])}));
    return r;
  }
  int64_t budget = MemAvail(1, 100) - kArxMinMemory;
  DebugLogf(kLog6, "arxTask: avail - minfree = %d, minfree = %d, minmem = %d", budget, kArxMinMemory, kArxMinMemory);
  // A tenth of the memory is left unused: with an estimate of 1,116,384, a budget of 2,000,000
  // becomes 1,800,000. Less memory than the estimate gives 0, which the next test turns into the
  // no-memory error.
  budget = budget >= int64_t(estimate) ? budget - budget / 10 : 0;
  if (budget < kArxMinMemory) {
    ReportError(s, kClassSetup, LoadKString(kPipelineTexts, "NMem"_fc));
    return kNoMemory;
  }
  s->budget = uint32_t(std::min<int64_t>(budget, UINT32_MAX));

  for (;;) {
    // Repeats until a segment is open. The loop cannot hang on a set of one member, since there
    // arxAllocate leaves 'EnOp' instead.
    while (Thread()->TaskSend("Eng1"_fc, self, "arxa"_fc) != 0) {
    }
    // 0 means that the copying ended. Another code means that a callback gave up the medium after
    // taking the source back, so the next round allocates afresh and the source resumes from
    // there.
    const intptr_t r = Thread()->TaskSend("Eng1"_fc, self, "arxg"_fc);
    if (r == 0) break;
    if (s->dst.singleMember) {
      request->destinationState = 1;
      break;
    }
  }
  // Released before the catalog is written; it also lowers driverInUse, so the disposal skips the
  // writer.
  DeviceRelease(s);
  // Any destination state but 0 leaves the set marked in use.
  if (s->flagsCleared && request->destinationState == 0) {
    s->flagsCleared = false;
    s->dst.set->send("RStF"_fc, kArxSetClean, 0);
    s->dst.catalogChanged = true;
  }
  const intptr_t r = CatalogFlush(s);
  if (r == 0) {
    DebugLogf(kLog5, "arxTask: execution complete successfully");
    request->completed = 1;
  }
  s->source->send("ArDR"_fc, &s->dst.sessionDate);
  return r;
}

// ---- The writer's callbacks ----

intptr_t arxStart(ModuleData* self, LeadFile* file, uint64_t address) {
  return st(self)->source->send("ArSt"_fc, file, address);
}

intptr_t arxFork(ModuleData* self, LeadFork* fork, uint64_t address, int end) {
  ArxState* s = st(self);
  // An unfinished fork does not count: if the run ends inside the first one, CatalogFlush finds no
  // data to record.
  if (end) s->dataWritten = true;
  return s->source->send("ArFk"_fc, fork, address, end);
}

intptr_t arxOverflow(ModuleData* self, uint64_t address, int flag, uint64_t position);

intptr_t arxNewSegment(ModuleData* self, uint64_t address, int, uint64_t position) {
  ArxState* s = st(self);
  ReportStatus(s, LoadKString(kPipelineTexts, "WgCS"_fc));
  // Sent before the free space is read, here and in the other callbacks that end a segment.
  s->dst.output->send("ArCD"_fc);
  const uint64_t free = (s->dst.deviceFlags & kArxDeviceNoFreeCount) ? 0 : SetWritingFree(s->dst);
  // No countable space is handled as a full medium with flag 0: the member is completed and
  // another allocated while the writer waits, so the stream is not taken back.
  if (free == 0) return arxOverflow(self, address, 0, position);
  const uint64_t limit = SetWritingNextSegment(s->dst, address, position, free);
  const intptr_t r = SegmentStart(s, free, limit);
  ++s->segmentsStarted;
  return r;
}

// The medium is full. Flag 1: a write hit its end; what lies before the address is
// kept and the source goes back to the last accepted file. On a set of one member
// the run ends with the medium's code, reported, and the set is not marked clean.
intptr_t arxOverflow(ModuleData* self, uint64_t address, int flag, uint64_t position) {
  ArxState* s = st(self);
  ReportStatus(s, LoadKString(kPipelineTexts, "WgCS"_fc));
  s->dst.output->send("ArCD"_fc);
  // The write did not fit, so tokens still in the writer's pipe are dropped and the source goes
  // back. Leaving 'Eng1' unwinds the copying, where flag 0 would return into the writer and go on.
  if (flag == 1) {
    s->dst.wholeOnly = s->dst.kind == kKindFile;
    // Comes before the source goes back, and passes 0 as free space because the medium's end was
    // reached.
    CompleteMember(s, address, position, 0);
    s->dst.writer->send("FtRt"_fc);
    s->source->send("ArRv"_fc);
    if (s->dst.singleMember) {
      s->request->SetResult(kDevEndOfMedium);
      // The size is given in units of 1,024 bytes: address 5,242,880 is reported as 5,120.
      ReportError(s, kClassSet, Report("ESFl"_fc, {W(Destination(s)), intptr_t(address >> 10)}));
    }
    Thread()->TaskExit("Eng1"_fc, 1);
    return 0;
  }
  const uint64_t free = (s->dst.deviceFlags & kArxDeviceNoFreeCount) ? 0 : SetWritingFree(s->dst);
  CompleteMember(s, address, position, free);
  // Runs inside the writer's callback, so on success the writer simply continues in the new
  // segment. If the allocation fails, its exit from 'Eng1' abandons the copying instead.
  return arxAllocate(self);
}

intptr_t arxFailure(ModuleData* self, uint64_t address, uint64_t position, intptr_t error) {
  ArxState* s = st(self);
  s->dst.output->send("ArCD"_fc);
  SetWritingReportFailure(s->dst, address, error);
  // A member that holds data is completed up to the address, so that its contents stay usable in
  // the catalog; one without data is only closed and ejected.
  if (s->dst.holdsData) {
    s->dst.wholeOnly = s->dst.kind == kKindFile;
    CompleteMember(s, address, position, 0);
  } else {
    SetWritingCloseAndEject(s->dst);
    DeviceRelease(s);
  }
  SetWritingAlertFailure(s->dst, error);
  s->dst.writer->send("FtRt"_fc);
  s->source->send("ArRv"_fc);
  // 1 sends arxTask back to the allocation; on a set of one member 0 ends its loop.
  Thread()->TaskExit("Eng1"_fc, s->dst.singleMember ? 0 : 1);
  return 0;
}

intptr_t arxAccept(ModuleData* self, uint64_t address, uint64_t position) {
  ArxState* s = st(self);
  DebugLogf(kLog6, "arxAccept: accept up to the indicated archive address %~d, mark %~d", address, position);
  // The real free space is passed on, unlike the 0 of the overflow and failure paths, so the
  // member is not taken for full.
  s->dst.output->send("ArCD"_fc);
  CompleteMember(s, address, position, SetWritingFree(s->dst));
  return 0;
}

intptr_t arxGetMember(ModuleData* self, int32_t* member, TString* name) {
  ArxState* s = st(self);
  // Either pointer may be null when the caller wants only the other value.
  if (member) *member = s->dst.member;
  if (name) *name = Destination(s);
  return 0;
}

// ---- The device library's callbacks ----

intptr_t arxNext(ModuleData* self, RunDevSpData* rec) {
  ArxState* s = st(self);
  TString mediaName;
  s->dst.set->send("RDMN"_fc, &mediaName);
  const ArcLast last = LastMemberRecord(s->dst.set, s->dst.kind, rec);
  s->dst.member = rec->member;
  Define("EnOp"_fc, "DkVx"_fc, s->dst.member);
  // Decides how a failure is treated later: arxFailure completes a member that holds data, and
  // arxAllocate asks for a new member after a failed open.
  s->dst.holdsData = s->dst.singleMember || last.memberId != 0;
  uint64_t left = 0, free = 0;
  s->source->send("Gsiz"_fc, &left);
  // From here on the amounts are in units of 1,024 bytes; only the result of the subtraction may
  // be negative.
  int64_t need = int64_t(left / 1024);
  if (s->request->compress) need = need * 6 / 10;
  s->dst.set->send("Gfre"_fc, &free);
  int64_t d = need - int64_t(free / 1024);
  // A shortage gets one percent and 32 units on top. If 1,024,000 are left, compression makes it
  // 614,400; with 102,400 free, 512,000 are short, which becomes 517,152.
  if (d > 0) d += d / 100 + 32;
  uint32_t key = "N0MM"_fc;
  int64_t count = 0, unit = d;
  // Without a known capacity the number of media cannot be worked out, so the text gives the
  // missing amount instead.
  if (d >= 0 && last.nominalCapacity == 0) {
    key = "NSMM"_fc;
  } else if (d >= 0) {
    unit = int64_t(last.nominalCapacity / 1024);
    // Rounds up to whole media: 517,152 on media of 262,144 gives 2. When d is 0 the count is 0 as
    // well, and the text is the one for no further media.
    count = (d + unit - 1) / unit;
    key = count == 0 ? "N0MM"_fc : count == 1 ? "N1MM"_fc : "NNMM"_fc;
  } else {
    unit = 0;
  }
  if (key == "N0MM"_fc)
    rec->text = Report(key, {W(mediaName)});
  else if (key == "NNMM"_fc)
    rec->text = Report(key, {intptr_t(count), intptr_t(unit), W(mediaName)});
  else
    rec->text = Report(key, {intptr_t(unit), W(mediaName)});
  return 0;
}

intptr_t arxNames(ModuleData* self, int32_t member, TString* packed, TString* media) {
  MemberNames(st(self)->dst.set, st(self)->dst.kind, member, packed, media);
  return 0;
}

// 'RDSp': the wanted member is skipped; the next segment goes to a new member.
intptr_t arxSkip(ModuleData* self, intptr_t, TString* name) {
  ArxState* s = st(self);
  s->dst.member = SkipMember(s->dst.set, s->execution, name);
  Define("EnOp"_fc, "DkVx"_fc, s->dst.member);
  // The new member is empty so far, so a failure on it must not complete it as if it held a
  // segment.
  s->dst.holdsData = false;
  s->dst.catalogChanged = true;
  return 0;
}

// 'RDCh': the wanted member is not in a device: the user may mark it missing or skip it.
intptr_t arxMissing(ModuleData* self, int32_t member, TString* name) {
  ArxState* s = st(self);
  TString mediaName;
  s->dst.set->send("RDMN"_fc, &mediaName);
  const int choice = AskForMissingMember(s->dst.set, s->execution, mediaName, member, name);
  if (choice == 0) s->dst.catalogChanged = true;
  // Runs the same path as a direct 'RDSp'; arxSkip ignores its second argument, so 0 will do.
  if (choice == 1) arxSkip(self, 0, name);
  return 0;
}

intptr_t arxCancelled(ModuleData* self) {
  ArxState* s = st(self);
  // Without an execution there is nobody to ask, and the run counts as not cancelled.
  return s->execution ? s->execution->send("EnCQ"_fc) : 0;
}

// ---- Set-up and disposal ----

intptr_t arxSetup(ModuleData* self) {
  SliceState(self, gBackupExecutorClass) |= kSliceSetUp;
  ArxState*& s = *SliceOf<ArxState*>(self, gBackupExecutorClass);
  // A second 'Setu' keeps the existing state.
  if (!s) s = new ArxState;
  s->self = self;
  return 0;
}

// What the stages hold when the run ended early is accepted up to where it is on
// the medium, the device let go and the catalog brought up to date.
intptr_t arxFlush(ModuleData* self) {
  ArxState* s = st(self);
  // Holds only when the run was cut short with a segment open; after a normal end the flag is
  // already down and just the release and the catalog flush remain.
  if (s->driverInUse && s->dst.writer) {
    uint64_t address = 0, position = 0;
    s->dst.writer->send("ArGA"_fc, &address, &position, 1);
    // Sent as a task 'EnOp' because arxAccept can leave that task when the catalog fails; the
    // steps below still have to take the writer and the source back.
    Thread()->TaskSend("EnOp"_fc, self, "ArAc"_fc, address, position);
    s->dst.writer->send("FtRt"_fc);
    s->source->send("ArRv"_fc);
  }
  DeviceRelease(s);
  return CatalogFlush(s);
}

intptr_t arxPreDispose(ModuleData* self) {
  ArxState* s = st(self);
  // The flush needs the source; when arxTask failed before creating it, only the clean-up below
  // applies.
  if (s && s->request && s->source) {
    const intptr_t r = Thread()->TaskSend("EnOp"_fc, self, "ArFl"_fc);
    DeviceRelease(s);
    // The device gets this only when the request asks for release and the run went beyond its
    // first segment.
    if (s->keptDevice && s->segmentsStarted > 1 && (s->request->mediaFlags & kArxMediaRelease))
      s->keptDevice->send("DSpn"_fc, 0, 0, 3, 1);
    s->request->SetResult(int32_t(r));
  }
  // Gives back a session tree that an early return from CatalogFlush left handed out.
  if (s && s->dst.set && s->sessionTree) s->dst.set->send("RSRe"_fc, &s->dst.sessionDate, ToWord(s->self));
  if (s) {
    for (ModuleData** o : {&s->source, &s->dst.writer})
      if (*o) {
        (*o)->send("Dspo"_fc);
        *o = nullptr;
      }
    // Points to the same object as source, which has just been disposed, so it must not outlive
    // it.
    s->dst.stage = nullptr;
  }
  return gBackupExecutorClass->pass("PDsP"_fc);
}

intptr_t arxDispose(ModuleData* self) {
  ArxState*& s = *SliceOf<ArxState*>(self, gBackupExecutorClass);
  // Comes after arxPreDispose, which still needs the state; deleting null is harmless when 'Setu'
  // never ran.
  delete s;
  s = nullptr;
  SliceState(self, gBackupExecutorClass) |= kSliceTornDown;
  return gBackupExecutorClass->pass("Dspo"_fc);
}

// 'EnBk': one run in task 'EnOp' on the caller's thread.
intptr_t arxRequest(ClassData* cls, EngineStoreBlock* request) {
  // Checked before the executor is created, so a bad request leaves nothing to dispose.
  if (!request || !request->destination || !request->source || !request->tree) return kErrBadArgument;
  ModuleData* x = NewOf(cls);
  // The writer sends its callbacks to the executor in the block, so this must be in place before
  // the task starts.
  request->executor = x;
  x->send("Setu"_fc);
  // x must not be used after this call: arxTask has scheduled its disposal for the end of the
  // task.
  const intptr_t r = Thread()->TaskSend("EnOp"_fc, x, "arxt"_fc, request);
  return request->SetResult(int32_t(r));
}

void ArxClassBuild(ClassData* cls) {
  // 'EnBk' and 'EnDF' are answered by the class itself, the selectors below by an executor.
  ModDefineClass(cls, "EnBk"_fc, Hnd<arxRequest>);
  ModDefineClass(cls, "EnDF"_fc, Hnd<SetWritingDriveReport>);
  ModDefine(cls, "Setu"_fc, Hnd<arxSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<arxPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<arxDispose>);
  ModDefine(cls, "arxt"_fc, Hnd<arxTask>);
  ModDefine(cls, "arxa"_fc, Hnd<arxAllocate>);
  ModDefine(cls, "arxg"_fc, Hnd<arxGo>);
  ModDefine(cls, "ArFl"_fc, Hnd<arxFlush>);
  ModDefine(cls, "ArNG"_fc, Hnd<arxNewSegment>);
  ModDefine(cls, "ArOv"_fc, Hnd<arxOverflow>);
  ModDefine(cls, "ArRv"_fc, Hnd<arxFailure>);
  ModDefine(cls, "ArAc"_fc, Hnd<arxAccept>);
  ModDefine(cls, "ArSt"_fc, Hnd<arxStart>);
  ModDefine(cls, "ArFk"_fc, Hnd<arxFork>);
  ModDefine(cls, "ArGM"_fc, Hnd<arxGetMember>);
  ModDefine(cls, "RDNx"_fc, Hnd<arxNext>);
  ModDefine(cls, "RDSi"_fc, Hnd<arxNames>);
  ModDefine(cls, "RDCn"_fc, Hnd<arxCancelled>);
  ModDefine(cls, "RDCh"_fc, Hnd<arxMissing>);
  ModDefine(cls, "RDSp"_fc, Hnd<arxSkip>);
}

void ArxBootProc(ModuleData* boot, ClassData* parent) {
  // The slice size is that of a pointer; arxSetup allocates the state behind it.
  ModBootClass(boot, parent, "@ARX"_fc, 0, sizeof(ArxState*), ArxClassBuild, &gBackupExecutorClass);
}

// Nothing here calls ArxBootProc directly: it is handed to MakeBoot when this variable is
// initialized, so removing the variable would leave the class unregistered.
ModuleData* gArxBoot = MakeBoot("@roo"_fc, ArxBootProc);

}  // namespace
