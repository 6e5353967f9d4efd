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
constexpr uint32_t kKindTape = "KTTp"_fc;
constexpr uint32_t kKindDisk = "KTPd"_fc;
constexpr uint32_t kKindFile = "KTPf"_fc;
constexpr uint64_t kSmallDisk = 0x500000;        // removable media below this are ejected
// Report classes and levels.
constexpr int kClassSetup = 11, kClassSet = 9, kClassWrite = 8;
constexpr int kLevelNote = 0;

// The instance data, guarded by nothing: every selector runs on the execution's thread.
struct ArxState {
  ModuleData* self = nullptr;
  EngineStoreBlock* request = nullptr;
  ModuleData* execution = nullptr;
  ModuleData* volume = nullptr;
  ModuleData* tree = nullptr;
  ModuleData* set = nullptr;
  uint32_t kind = 0;
  TDate sessionDate;
  ModuleData* source = nullptr;
  ModuleData* writer = nullptr;
  ModuleData* output = nullptr;
  ModuleData* driver = nullptr;
  ModuleData* device = nullptr;  // the set keeps it until 'RDLo'
  ModuleData* keptDevice = nullptr;
  uint32_t deviceFlags = 0;
  uint32_t setFlags = 0;
  uint32_t blockSize = kDevBlockSize;
  uint64_t mediumId = 0;
  uint32_t budget = 0;
  int32_t member = 0;
  bool holdsData = false;
  bool sessionRecorded = false;
  bool dataWritten = false;
  bool driverInUse = false;
  bool catalogChanged = false;
  bool flagsCleared = false;
  bool nothingToCopy = false;
  bool singleMember = false;
  bool wholeOnly = false;  // a write failed on a file set: keep only its whole files
  int32_t catalogError = 0;
  int32_t segmentsStarted = 0;
  int32_t sessionNumber = 0;
  ArcSeg segment;  // the pending segment
  TDate volumeCreated;
  uint64_t volumeId = 0;
  ModuleData* sessionTree = nullptr;  // handed out by the set until 'RSRe'
};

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
  s->request->destinationState = 1;
  Thread()->TaskExit("EnOp"_fc, code);
}

// A device error of the member in use, as an alert.
void AlertDeviceError(ArxState* s, intptr_t e) {
  EngineDeviceAlert(s->execution, s->singleMember, s->member, Destination(s), e);
}

// Once per execution, a tape drive's error still pending when the execution's
// operation ends is reported then ('EnDF'). Our drivers do not outlive the device
// login, so each release of a tape drive leaves its pending error in the report
// that the execution's task 'ExOp' holds under 'DkEf'.
void ScheduleDriveReport(ArxState* s) {
  if (s->kind != kKindTape || Lookup("DkEf"_fc) != 0 || !Thread()->taskFind("ExOp"_fc)) return;
  auto* report = new ArxDriveReport;
  Define("ExOp"_fc, "DkEf"_fc, ToWord(report));
  Thread()->TaskSched("ExOp"_fc, gBackupExecutorClass, "EnDF"_fc, report, s->execution, int(s->singleMember),
                      new TString(Destination(s)));
}
void KeepDriveError(ArxState* s) {
  if (auto* report = FromWord<ArxDriveReport*>(Lookup("DkEf"_fc))) {
    report->error = s->driver->send("DVEF"_fc);
    report->member = s->member;
  }
}

bool KeepsRemovable(ArxState* s) { return EngineKeepsRemovable(s->kind); }

// Closes the driver and ejects its medium unless the set keeps it in.
void CloseAndEject(ArxState* s) {
  s->driver->send("DVCl"_fc);
  if (!KeepsRemovable(s)) s->driver->send("DVEj"_fc, 0);
}

void DeviceRelease(ArxState* s) {
  if (s->output) {
    s->output->send("ArCD"_fc);
    s->output->send("Dspo"_fc);
    s->output = nullptr;
  }
  if (s->device) {
    if (s->kind == kKindTape && s->driver) {
      if (!s->request->reportDriverError)
        KeepDriveError(s);
      else if (intptr_t e = s->driver->send("DVEF"_fc))
        AlertDeviceError(s, e);
    }
    s->set->send("RDLo"_fc);
  }
  s->driver = s->device = nullptr;
  s->driverInUse = false;
}

// A catalog failure: reported, the set failed, and every later flush answers it.
intptr_t CatalogFails(ArxState* s, uint32_t key, intptr_t r) {
  ReportError(s, kClassSet, Report(key, {r}));
  s->request->destinationState = 1;
  if (!s->catalogError) s->catalogError = int32_t(r);
  return r;
}

// Brings the catalog up to date with what the source accepted: 0 or the stored error.
intptr_t CatalogFlush(ArxState* s) {
  if (s->catalogError) return s->catalogError;
  if (!(s->dataWritten || s->nothingToCopy)) return 0;
  auto fail = [&](uint32_t key, intptr_t r) { return CatalogFails(s, key, r); };
  if (!s->request->quiet) ReportStatus(s, LoadKString(kPipelineTexts, "UpCt"_fc));
  const uint32_t sig = uint32_t(s->tree->send("Tgcs"_fc));
  const TDate* snapDate = s->request->snapshotDate.IsDefault() ? nullptr : &s->request->snapshotDate;
  intptr_t r = 0;
  if (!s->sessionRecorded) r = s->set->send("RSNw"_fc, &s->sessionDate, sig, snapDate);
  if (r == 0 && !s->sessionTree) r = s->set->send("RSRq"_fc, &s->sessionDate, ToWord(s->self), &s->sessionTree, 0);
  if (r != 0) return fail("CrSn"_fc, r);
  ModuleData* session = s->sessionTree;
  r = s->source->send("ArRc"_fc, session, &s->sessionDate);
  if (r == 0) {
    const int32_t root = int32_t(s->tree->send("Troo"_fc));
    if (root == 0) DebugLogf(kLog3, "arxCatFlush: tree does not have a root");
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
  s->set->send("RSRe"_fc, &s->sessionDate, ToWord(s->self));
  s->sessionTree = nullptr;
  if (r != 0) return fail("CSCt"_fc, r);
  s->catalogChanged = true;
  if (snapDate) s->set->send("RTSD"_fc, s->request->snapshotId, &s->sessionDate);
  if ((r = s->set->send("FUpd"_fc)) != 0) return fail("CSCt"_fc, r);
  s->catalogChanged = s->dataWritten = s->nothingToCopy = false;
  return 0;
}

// The segment in use ends at address (unrounded): the source accepts what lies
// before it, the set records the segment and the member's state.
void CompleteSegment(ArxState* s, uint64_t address, uint64_t position, uint64_t free) {
  s->source->send("ArAc"_fc, address);
  if (s->wholeOnly) {
    // The segment ends with the last accepted file: what follows it is a file cut
    // short, which no catalog names.
    uint64_t end = address;
    s->source->send("ArAE"_fc, &end);
    address = std::max(s->segment.startAddress, std::min(address, end));
    position = 0;
  }
  const WrittenSegment w{s->segment, s->sessionDate, s->member, s->blockSize, s->singleMember, address, position, free};
  RecordWrittenSegment(s->set, s->driver, w, &s->mediumId, [s](intptr_t r) { CatalogFails(s, "CSCt"_fc, r); });
  s->catalogChanged = true;
}

// Completes the member in use and lets its device go; a full member brings the
// catalog up to date.
void CompleteMember(ArxState* s, uint64_t address, uint64_t position, uint64_t free) {
  CompleteSegment(s, address, position, free);
  if (s->singleMember) free = kArxOneMemberFree;
  DevStatus status;
  s->driver->send("DVGS"_fc, &status);
  const uint64_t capacity = status.capacityBlocks * s->blockSize;
  s->holdsData = true;
  const intptr_t pending = s->driver->send("DVPL"_fc);
  s->driver->send("DVCl"_fc);
  if (free == 0) {
    if (intptr_t e = s->driver->send("DVEF"_fc)) AlertDeviceError(s, e);
    if (pending) s->driver->send("DSpn"_fc, 0, 0, 3, 1);
  }
  bool eject = false;
  if (s->kind == kKindDisk && !KeepsRemovable(s)) {
    const uint32_t media = s->request->mediaFlags;
    eject = (free == 0 && pending == 0) ||
            (!(media & (kArxMediaMoreFollow | kArxMediaRelease)) && capacity < kSmallDisk) ||
            ((media & kArxMediaRelease) && s->segmentsStarted > 1);
  } else if (s->kind != kKindDisk) {
    eject = free == 0 && pending == 0;
  }
  if (eject) s->driver->send("DVEj"_fc, 0);
  DeviceRelease(s);
  // The bytes of the file cut short leave the data file: room for the catalog.
  if (s->wholeOnly) s->set->send("RDrp"_fc);
  if (free == 0)
    if (intptr_t r = CatalogFlush(s)) Thread()->TaskExit("EnOp"_fc, r);
}

// Starts the pending segment with the free space and the segment limit: 0 or the writer's code.
intptr_t SegmentStart(ArxState* s, uint64_t free, uint64_t limit) {
  const bool gap = s->holdsData && !(s->setFlags & kArxSetClean) && (s->deviceFlags & kArxDeviceNoFreeCount);
  FASegment h;
  h.sessionCount = uint32_t(s->sessionNumber);
  h.sessionDate = TTreeDate::FromTDate(s->sessionDate);
  h.segmentCount = uint32_t(s->set->send("RGCt"_fc));
  h.startAddress = s->segment.startAddress;
  h.memberPosition = s->segment.memberPosition;
  h.volumeDate = TTreeDate::FromTDate(s->volumeCreated);
  h.memberIndex = uint32_t(s->member);
  h.blockSize = s->blockSize;
  h.memberId = s->mediumId;
  h.indexOnMember = h.indexOnMemberAgain = uint32_t(s->segment.indexOnMember);
  if (!s->request->snapshotDate.IsDefault()) h.snapshotDate = TTreeDate::FromTDate(s->request->snapshotDate);
  FASegment::SetName(h.volumeName, s->request->sourceName.Str());
  FASegment::SetName(h.setName, Destination(s).Str());
  s->set->send("RGud"_fc, &h.setId);
  uint64_t space = 0;
  if (free != 0) space = (s->deviceFlags & kArxDeviceNoFreeCount) ? (limit != 0 && free > limit ? limit : free) : limit;
  const intptr_t r = s->writer->send("ArSS"_fc, s->tree, 0, &h, int(gap), space);
  s->segment.startAddress = h.startAddress;
  s->segment.memberPosition = h.memberPosition;
  ReportStatus(s, Report("ArSt"_fc, {W(s->request->sourceDisplayName)}));
  return r;
}

uint64_t OutputFree(ArxState* s) {
  uint64_t free = 0;
  s->output->send("ArGF"_fc, &free);
  return free;
}
uint64_t SegmentLimit(ArxState* s) {
  uint64_t limit = 0;
  s->driver->send("DVSL"_fc, &limit);
  return limit;
}

// ---- The run ----

intptr_t arxAllocate(ModuleData* self) {
  ArxState* s = st(self);
  DeviceRelease(s);
  ReportStatus(s, LoadKString(kPipelineTexts, "Wait"_fc));
  MoreIdle();
  const intptr_t login = s->set->send("RDLi"_fc, self, &s->driver, &s->device, 0, 0);
  LessIdle();
  if (login != 0) Thread()->TaskExit("EnOp"_fc, login);
  if (!s->driver || !s->device) {
    DebugLogf(kLog5, "arxAllocate: unable to reserve the driver");
    Thread()->TaskExit("EnOp"_fc, -1);
  }
  s->deviceFlags = uint32_t(s->device->send("DVGF"_fc));
  DevStatus status;
  s->device->send("DVGS"_fc, &status);
  if (status.blockSize) s->blockSize = status.blockSize;
  s->setFlags = uint32_t(s->set->send("RGtF"_fc));
  if (s->singleMember) s->holdsData = true;
  ScheduleDriveReport(s);
  ModuleData* cipher = FromWord<ModuleData*>(s->set->send("RCry"_fc));
  s->device->send("DVPS"_fc, 0, 1);

  s->output = NewOf(gXopClass);
  s->output->send("Setu"_fc, s->budget, static_cast<ENGINE_HDR*>(s->request), cipher);
  s->writer->send("ArSD"_fc, s->output);
  const bool hardware = (s->deviceFlags & kArxDeviceCompression) && (s->setFlags & kArxSetDeviceComp);
  s->source->send("ArSD"_fc, FilterPipe(s->writer), s->output, int(hardware));

  s->set->send("RGSA"_fc, &s->segment, 1);
  s->member = s->segment.memberIndex;
  Define("EnOp"_fc, "DkVx"_fc, s->member);
  uint64_t seek = 0;
  if (s->segment.indexOnMember != 0) {
    ArcSeg last;
    s->set->send("RGGt"_fc, int32_t(s->set->send("RGCt"_fc)) - 1, &last);
    seek = last.memberPosition;
  } else if (s->deviceFlags & kArxDeviceCompression) {
    s->driver->send("DVCs"_fc, int(bool(s->setFlags & kArxSetDeviceComp)));
  }
  const uint64_t limit = SegmentLimit(s);
  const intptr_t r =
      s->output->send("ArSV"_fc, s->driver, s->segment.memberPosition, s->segment.indexOnMember, seek);
  if (r == kOutOfStep) {
    ReportAlert(s, r, kLevelNote, Report("Sync"_fc, {W(Destination(s))}));
    ReportError(s, kClassSet, Report("SynL"_fc, {W(Destination(s))}));
    s->request->destinationState = 2;
    Thread()->TaskExit("EnOp"_fc, r);
  }
  if (r != 0) {
    AlertDeviceError(s, r);
    CloseAndEject(s);
    if (s->singleMember) SetFails(s, r);
    if (s->holdsData) s->set->send("RStF"_fc, kArxSetNewMember, 0);
    Thread()->TaskExit("Eng1"_fc, 1);
  }
  s->driver->send("Guid"_fc, &s->mediumId);
  if (intptr_t e = SegmentStart(s, OutputFree(s), limit)) DebugLogf(kLog5, "arxAllocate: segment start, %E", e);
  s->driverInUse = true;
  s->request->started = 1;
  s->catalogChanged = true;
  if (!s->flagsCleared) {
    s->flagsCleared = true;
    s->set->send("RStF"_fc, 0, kArxSetClean | kArxSetNewMember | kArxSetTruncated);
    if (!s->catalogError)
      if (intptr_t e = s->set->send("FUpd"_fc)) SetFails(s, CatalogFails(s, "CSCt"_fc, e));
  }
  if (s->segmentsStarted++ == 0) s->source->send("ArSt"_fc, nullptr, s->segment.startAddress);
  if (!(s->deviceFlags & kArxDeviceNoFreeCount)) s->keptDevice = s->device;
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
  if (intptr_t r = s->set->send("RtSS"_fc, dataSize, &out)) {
    ReportError(s, kClassSet, Report("TooB"_fc, {intptr_t(out)}));
    SetFails(s, r);
  }
  if (intptr_t r = s->set->send("RtMX"_fc, &count)) {
    ReportError(s, kClassSet, Report("Mbmx"_fc, {intptr_t(count)}));
    SetFails(s, r);
  }
}

intptr_t arxTask(ModuleData* self, EngineStoreBlock* request) {
  ArxState* s = st(self);
  Thread()->TaskSched("EnOp"_fc, self, "Dspo"_fc);
  s->request = request;
  s->execution = request->execution;
  s->volume = request->source;
  s->set = request->destination;
  s->tree = request->tree;
  s->sessionDate = request->sessionDate;
  s->kind = uint32_t(s->set->send("RGTS"_fc));
  s->sessionNumber = int32_t(s->set->send("RSCt"_fc, 1));
  uint32_t members = 0;
  s->set->send("RtMX"_fc, &members);
  s->singleMember = members == 1;
  s->volume->send("Gcrt"_fc, &s->volumeCreated);
  s->volume->send("VGud"_fc, &s->volumeId);
  s->tree->send("Tall"_fc, 0, kRecordedFlag);
  if (request->addDestinationRecord) {
    const TTreeDate when = TTreeDate::FromTDate(s->sessionDate);
    s->tree->send("Tadr"_fc, &request->destinationName, &when, 1);
  }
  s->writer = NewOf(gArchiveWriterClass);
  if (intptr_t c = s->writer->send("Setu"_fc, static_cast<ENGINE_HDR*>(request), request->snapshotId,
                                   request->snapshotFile)) {
    ReportError(s, kClassSetup, Report("CtIO"_fc, {c}));
    return c;
  }
  uint32_t count = 0;
  if (intptr_t r = s->set->send("RtSC"_fc, &count)) {
    ReportError(s, kClassSet, Report("TooM"_fc, {intptr_t(count)}));
    SetFails(s, r);
  }
  auto* sourceClass = FromWord<ClassData*>(s->volume->send("VEnC"_fc));
  if (!sourceClass) {
    DebugLogf(kLog3, "arxTask: the volume has no source stage");
    return kErrNotSupported;
  }
  s->source = NewOf(sourceClass);
  const intptr_t items = s->source->send("Setu"_fc, self, request);
  if (items < 0) {
    DebugLogf(kLog3, "arxTask: can't init enumerator, %E", items);
    return items;
  }
  s->nothingToCopy = items == 0;
  uint64_t dataSize = 0;
  s->source->send("Gsiz"_fc, &dataSize);
  if (request->compress) dataSize = dataSize * 6 / 10;
  CheckLimits(s, dataSize);
  uint64_t treeSize = 0;
  s->tree->send("Gsiz"_fc, &treeSize);
  const uint64_t estimate = treeSize + treeSize / 10 + 16384;
  uint64_t room[1] = {};
  if (intptr_t r = s->set->send("RtCS"_fc, dataSize, estimate, &room[0])) {
    ReportError(s, kClassSetup, Report(s->kind == kKindFile ? "WFil"_fc : "CFil"_fc, {intptr_t(room[0])}));
    return r;
  }
  int64_t budget = MemAvail(1, 100) - kArxMinMemory;
  DebugLogf(kLog6, "arxTask: avail - minfree = %d, minfree = %d, minmem = %d", budget, kArxMinMemory, kArxMinMemory);
  budget = budget >= int64_t(estimate) ? budget - budget / 10 : 0;
  if (budget < kArxMinMemory) {
    ReportError(s, kClassSetup, LoadKString(kPipelineTexts, "NMem"_fc));
    return kNoMemory;
  }
  s->budget = uint32_t(std::min<int64_t>(budget, UINT32_MAX));

  for (;;) {
    while (Thread()->TaskSend("Eng1"_fc, self, "arxa"_fc) != 0) {
    }
    const intptr_t r = Thread()->TaskSend("Eng1"_fc, self, "arxg"_fc);
    if (r == 0) break;
    if (s->singleMember) {
      request->destinationState = 1;
      break;
    }
  }
  DeviceRelease(s);
  if (s->flagsCleared && request->destinationState == 0) {
    s->flagsCleared = false;
    s->set->send("RStF"_fc, kArxSetClean, 0);
    s->catalogChanged = true;
  }
  const intptr_t r = CatalogFlush(s);
  if (r == 0) {
    DebugLogf(kLog5, "arxTask: execution complete successfully");
    request->completed = 1;
  }
  s->source->send("ArDR"_fc, &s->sessionDate);
  return r;
}

// ---- The writer's callbacks ----

intptr_t arxStart(ModuleData* self, LeadFile* file, uint64_t address) {
  return st(self)->source->send("ArSt"_fc, file, address);
}

intptr_t arxFork(ModuleData* self, LeadFork* fork, uint64_t address, int end) {
  ArxState* s = st(self);
  if (end) s->dataWritten = true;
  return s->source->send("ArFk"_fc, fork, address, end);
}

intptr_t arxOverflow(ModuleData* self, uint64_t address, int flag, uint64_t position);

intptr_t arxNewSegment(ModuleData* self, uint64_t address, int, uint64_t position) {
  ArxState* s = st(self);
  ReportStatus(s, LoadKString(kPipelineTexts, "WgCS"_fc));
  s->output->send("ArCD"_fc);
  const uint64_t free = (s->deviceFlags & kArxDeviceNoFreeCount) ? 0 : OutputFree(s);
  if (free == 0) return arxOverflow(self, address, 0, position);
  CompleteSegment(s, address, position, free);
  s->setFlags = uint32_t(s->set->send("RGtF"_fc));
  s->set->send("RGSA"_fc, &s->segment, 1);
  const uint64_t limit = SegmentLimit(s);
  s->output->send("ArSS"_fc);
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
  s->output->send("ArCD"_fc);
  if (flag == 1) {
    s->wholeOnly = s->kind == kKindFile;
    CompleteMember(s, address, position, 0);
    s->writer->send("FtRt"_fc);
    s->source->send("ArRv"_fc);
    if (s->singleMember) {
      s->request->SetResult(kDevEndOfMedium);
      ReportError(s, kClassSet, Report("ESFl"_fc, {W(Destination(s)), intptr_t(address >> 10)}));
    }
    Thread()->TaskExit("Eng1"_fc, 1);
    return 0;
  }
  const uint64_t free = (s->deviceFlags & kArxDeviceNoFreeCount) ? 0 : OutputFree(s);
  CompleteMember(s, address, position, free);
  return arxAllocate(self);
}

intptr_t arxFailure(ModuleData* self, uint64_t address, uint64_t position, intptr_t error) {
  ArxState* s = st(self);
  s->output->send("ArCD"_fc);
  if (s->singleMember && s->request->result == 0) s->request->result = int32_t(error);
  if (s->singleMember)
    ReportError(s, kClassWrite, Report("ESWt"_fc, {W(Destination(s)), intptr_t(address >> 10), error}));
  else
    ReportError(s, kClassWrite,
                Report("EAWt"_fc, {s->member + 1, W(Destination(s)), intptr_t(address >> 10), error}));
  if (s->holdsData) {
    s->wholeOnly = s->kind == kKindFile;
    CompleteMember(s, address, position, 0);
  } else {
    CloseAndEject(s);
    DeviceRelease(s);
  }
  if (s->singleMember)
    ReportAlert(s, error, kLevelNote, Report("DMSF"_fc, {W(Destination(s)), error}));
  else
    ReportAlert(s, error, kLevelNote, Report("DMbF"_fc, {s->member + 1, W(Destination(s)), error}));
  s->writer->send("FtRt"_fc);
  s->source->send("ArRv"_fc);
  Thread()->TaskExit("Eng1"_fc, s->singleMember ? 0 : 1);
  return 0;
}

intptr_t arxAccept(ModuleData* self, uint64_t address, uint64_t position) {
  ArxState* s = st(self);
  DebugLogf(kLog6, "arxAccept: accept up to the indicated archive address %~d, mark %~d", address, position);
  s->output->send("ArCD"_fc);
  CompleteMember(s, address, position, OutputFree(s));
  return 0;
}

intptr_t arxGetMember(ModuleData* self, int32_t* member, TString* name) {
  ArxState* s = st(self);
  if (member) *member = s->member;
  if (name) *name = Destination(s);
  return 0;
}

// ---- The device library's callbacks ----

intptr_t arxNext(ModuleData* self, RunDevSpData* rec) {
  ArxState* s = st(self);
  TString mediaName;
  s->set->send("RDMN"_fc, &mediaName);
  const ArcLast last = LastMemberRecord(s->set, s->kind, rec);
  s->member = rec->member;
  Define("EnOp"_fc, "DkVx"_fc, s->member);
  s->holdsData = s->singleMember || last.memberId != 0;
  uint64_t left = 0, free = 0;
  s->source->send("Gsiz"_fc, &left);
  int64_t need = int64_t(left / 1024);
  if (s->request->compress) need = need * 6 / 10;
  s->set->send("Gfre"_fc, &free);
  int64_t d = need - int64_t(free / 1024);
  if (d > 0) d += d / 100 + 32;
  uint32_t key = "N0MM"_fc;
  int64_t count = 0, unit = d;
  if (d >= 0 && last.nominalCapacity == 0) {
    key = "NSMM"_fc;
  } else if (d >= 0) {
    unit = int64_t(last.nominalCapacity / 1024);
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
  MemberNames(st(self)->set, st(self)->kind, member, packed, media);
  return 0;
}

// 'RDSp': the wanted member is skipped; the next segment goes to a new member.
intptr_t arxSkip(ModuleData* self, intptr_t, TString* name) {
  ArxState* s = st(self);
  s->member = SkipMember(s->set, s->execution, name);
  Define("EnOp"_fc, "DkVx"_fc, s->member);
  s->holdsData = false;
  s->catalogChanged = true;
  return 0;
}

// 'RDCh': the wanted member is not in a device: the user may mark it missing or skip it.
intptr_t arxMissing(ModuleData* self, int32_t member, TString* name) {
  ArxState* s = st(self);
  TString mediaName;
  s->set->send("RDMN"_fc, &mediaName);
  const int choice = AskForMissingMember(s->set, s->execution, mediaName, member, name);
  if (choice == 0) s->catalogChanged = true;
  if (choice == 1) arxSkip(self, 0, name);
  return 0;
}

intptr_t arxCancelled(ModuleData* self) {
  ArxState* s = st(self);
  return s->execution ? s->execution->send("EnCQ"_fc) : 0;
}

// ---- Set-up and disposal ----

intptr_t arxSetup(ModuleData* self) {
  SliceState(self, gBackupExecutorClass) |= kSliceSetUp;
  ArxState*& s = *SliceOf<ArxState*>(self, gBackupExecutorClass);
  if (!s) s = new ArxState;
  s->self = self;
  return 0;
}

// What the stages hold when the run ended early is accepted up to where it is on
// the medium, the device let go and the catalog brought up to date.
intptr_t arxFlush(ModuleData* self) {
  ArxState* s = st(self);
  if (s->driverInUse && s->writer) {
    uint64_t address = 0, position = 0;
    s->writer->send("ArGA"_fc, &address, &position, 1);
    Thread()->TaskSend("EnOp"_fc, self, "ArAc"_fc, address, position);
    s->writer->send("FtRt"_fc);
    s->source->send("ArRv"_fc);
  }
  DeviceRelease(s);
  return CatalogFlush(s);
}

intptr_t arxPreDispose(ModuleData* self) {
  ArxState* s = st(self);
  if (s && s->request && s->source) {
    const intptr_t r = Thread()->TaskSend("EnOp"_fc, self, "ArFl"_fc);
    DeviceRelease(s);
    if (s->keptDevice && s->segmentsStarted > 1 && (s->request->mediaFlags & kArxMediaRelease))
      s->keptDevice->send("DSpn"_fc, 0, 0, 3, 1);
    s->request->SetResult(int32_t(r));
  }
  if (s && s->set && s->sessionTree) s->set->send("RSRe"_fc, &s->sessionDate, ToWord(s->self));
  if (s) {
    for (ModuleData** o : {&s->source, &s->writer})
      if (*o) {
        (*o)->send("Dspo"_fc);
        *o = nullptr;
      }
  }
  return gBackupExecutorClass->pass("PDsP"_fc);
}

intptr_t arxDispose(ModuleData* self) {
  ArxState*& s = *SliceOf<ArxState*>(self, gBackupExecutorClass);
  delete s;
  s = nullptr;
  SliceState(self, gBackupExecutorClass) |= kSliceTornDown;
  return gBackupExecutorClass->pass("Dspo"_fc);
}

// 'EnDF' (ArxDriveReport*, execution, single-member flag, TString* set name): the
// end-of-run report of the last tape drive released; frees both.
intptr_t arxArxDriveReport(ClassData*, ArxDriveReport* report, ModuleData* execution, int singleMember, TString* set) {
  if (report->error) EngineDeviceAlert(execution, singleMember, report->member, *set, report->error);
  delete report;
  delete set;
  return 0;
}

// 'EnBk': one run in task 'EnOp' on the caller's thread.
intptr_t arxRequest(ClassData* cls, EngineStoreBlock* request) {
  if (!request || !request->destination || !request->source || !request->tree) return kErrBadArgument;
  ModuleData* x = NewOf(cls);
  request->executor = x;
  x->send("Setu"_fc);
  const intptr_t r = Thread()->TaskSend("EnOp"_fc, x, "arxt"_fc, request);
  return request->SetResult(int32_t(r));
}

void ArxClassBuild(ClassData* cls) {
  ModDefineClass(cls, "EnBk"_fc, Hnd<arxRequest>);
  ModDefineClass(cls, "EnDF"_fc, Hnd<arxArxDriveReport>);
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
  ModBootClass(boot, parent, "@ARX"_fc, 0, sizeof(ArxState*), ArxClassBuild, &gBackupExecutorClass);
}

ModuleData* gArxBoot = MakeBoot("@roo"_fc, ArxBootProc);

}  // namespace
