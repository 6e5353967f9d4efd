// The executors' shared handling of a storage set's members.
#include "mover/setmember.h"

#include <algorithm>

#include "mover/arx.h"
#include "mover/devstage.h"
#include "mover/engreport.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progress.h"
#include "spine/progstate.h"
#include "spine/threads.h"
#include "vaults/medianame.h"

namespace {
constexpr int kPipelineTexts = 16700;
constexpr unsigned kLog5 = 0x505;

[[noreturn]] void EndRun(intptr_t code) {
  Thread()->TaskExit("EnOp"_fc, code);
  throw TExcept();
}
constexpr int kLevelNote = 0, kLevelMissing = 8;
constexpr uint32_t kSetNewMember = 0x02;

const TString& Shown(const TString* name) {
  static const TString empty;
  return name ? *name : empty;
}
void Log(ModuleData* execution, int level, const TString& line) {
  if (execution) execution->send("EnLf"_fc, level, &line);
}
}  // namespace

void MemberNames(ModuleData* set, uint32_t kind, int32_t member, TString* packed, TString* media) {
  TString setName;
  set->send("Gnam"_fc, &setName);
  if (packed) ArcPack(packed, member, &setName, 0);
  if (media) ArcMediaName(media, member, &setName, kind);
}

ArcLast LastMemberRecord(ModuleData* set, uint32_t kind, RunDevSpData* rec) {
  ArcLast last;
  set->send("RVGt"_fc, &last);
  rec->member = int32_t(last.index);
  rec->date = last.memberDate;
  rec->mediumId = last.memberId;
  rec->append = last.memberId != 0;
  MemberNames(set, kind, rec->member, &rec->packedName, &rec->mediaName);
  rec->last = TString();
  rec->filled = 1;
  return last;
}

int32_t SkipMember(ModuleData* set, ModuleData* execution, const TString* name) {
  set->send("RStF"_fc, kSetNewMember, 0);
  ArcLast last;
  set->send("RVGt"_fc, &last);
  Log(execution, kLevelNote, EngineReport("RuSd"_fc, {EngineWord(Shown(name))}));
  return int32_t(last.index);
}

int AskForMissingMember(ModuleData* set, ModuleData* execution, const TString& mediaName, int32_t member,
                        const TString* name) {
  const TString choices = LoadKString(kPipelineTexts, "MgS#"_fc);
  const TString prompt = EngineReport("MgSp"_fc, {EngineWord(Shown(name)), EngineWord(mediaName)});
  int choice = 0;
  const intptr_t words[10] = {intptr_t(&choice), EngineWord(choices), EngineWord(prompt)};
  if (Queryf(kQueryChoice, words) != kQueryAccepted) return -1;
  if (choice == 1) return 1;
  if (choice != 0) return -1;
  set->send("RVMg"_fc, member, 1);
  Log(execution, kLevelMissing, EngineReport("RuMg"_fc, {EngineWord(Shown(name))}));
  return 0;
}

namespace {

constexpr int kClassFormat = 7;
constexpr int kFormatNoSegment = 10;  // 'AFmt': no segment holds the wanted address

// No segment holds the wanted address: reported with the address in KB (all 64 bits),
// the source failed.
void AddressFails(SetReading& r) {
  if (ModuleData* x = r.request->execution) {
    const TString text = EngineReport("AFmt"_fc, {kFormatNoSegment, intptr_t(r.wanted / 1024)});
    x->send("EnEf"_fc, kClassFormat, &text);
  }
  r.request->sourceFailed = 1;
}
// The index of the segment that holds the wanted address (or the first after it); when
// there is none the failure is reported and the run ends with 0.
int32_t FindSegment(SetReading& r) {
  const intptr_t index = r.set->send("RGFd"_fc, r.wanted);
  if (index < 0) {
    AddressFails(r);
    EndRun(0);
  }
  return int32_t(index);
}
// A member reader that failed: alerted, the source failed, and the run ends with code.
[[noreturn]] void InputFails(SetReading& r, intptr_t code) {
  EngineDeviceAlert(r.request->execution, r.singleMember, r.segment.memberIndex, r.request->sourceName, code);
  r.request->sourceFailed = 1;
  EndRun(code);
}
void DropInput(SetReading& r) {
  if (!r.input) return;
  r.input->send("ArCD"_fc);
  r.input->send("Dspo"_fc);
  r.input = nullptr;
}
void Logout(SetReading& r) {
  if (r.device || r.driver) r.set->send("RDLo"_fc);
  r.driver = r.device = nullptr;
}
// What the given-up member held is left out: its files are omitted by the record reader.
void Omit(SetReading& r, int32_t member) {
  uint32_t missing = 0;
  uint64_t range[2] = {};
  r.set->send("RVRg"_fc, member, &missing, &range[0], &range[1]);
  r.reader->send("ArOm"_fc, range[0], range[1]);
}

// The member is given up for the run: remembered (when the caller keeps it) by the id
// of the member that holds the wanted address, and what it holds omitted.
void GiveUp(SetReading& r, int32_t member) {
  if (r.givenUpMember) {
    const intptr_t index = r.set->send("RGFd"_fc, r.wanted);
    ArcSeg seg;
    if (index >= 0 && r.set->send("RGGt"_fc, int32_t(index), &seg) == 0) *r.givenUpMember = seg.memberId;
  }
  Omit(r, member);
  r.gaveUp = true;
}

}  // namespace

// Fills rec for the member of set that holds the segment at index (read into *seg).
static void ReadMemberRecord(ModuleData* set, uint32_t kind, int32_t index, ArcSeg* seg, RunDevSpData* rec) {
  TString mediaName;
  set->send("RDMN"_fc, &mediaName);
  set->send("RGGt"_fc, index, seg);
  rec->filled = 1;
  rec->member = seg->memberIndex;
  rec->mediumId = seg->memberId;
  rec->append = 1;
  rec->date = seg->memberDate;
  rec->text = EngineReport("RMgP"_fc, {EngineWord(mediaName)});
  // The member's names: its medium's packed name (which the devices match), the
  // media name shown, and the names the catalog keeps.
  ArcVol member;
  set->send("RVIn"_fc, seg->memberIndex, &member);
  rec->packedName = member.mediaName;
  rec->memberName = member.memberName;
  rec->secondName = member.secondMemberName;
  MemberNames(set, kind, seg->memberIndex, nullptr, &rec->mediaName);
}

int SetReadingPosition(SetReading& r, ModuleData* requester, uint64_t address, ModuleData* restart) {
  r.wanted = address;
  if (r.input) {
    // The device stays open for another segment of the member ('ArSg' moves it);
    // it is closed when the member changes.
    ArcSeg seg;
    r.set->send("RGGt"_fc, FindSegment(r), &seg);
    if (seg.memberIndex == r.segment.memberIndex) {
      r.segment = seg;
      if (intptr_t e = r.input->send("ArSg"_fc, seg.memberPosition, uint32_t(seg.indexOnMember))) InputFails(r, e);
      return 0;
    }
    DropInput(r);
    if (r.driver && !EngineKeepsRemovable(r.kind)) r.driver->send("DVEj"_fc, 0);
  }
  Logout(r);
  if (ModuleData* x = r.request->execution) {
    const TString wait = LoadKString(kPipelineTexts, "Wait"_fc);
    x->send("EnSf"_fc, &wait);
  }
  r.gaveUp = false;
  MoreIdle();
  const intptr_t login = r.set->send("RDLi"_fc, requester, &r.driver, &r.device, 1, 0);
  LessIdle();
  if (login == kDevNoMediumInTime && !r.singleMember) {
    // No one came to put the medium in: the member ('RDNx' set it) is alerted and given
    // up for this run, its files named as not read, and the run goes on without it.
    EngineDeviceAlert(r.request->execution, false, r.segment.memberIndex, r.request->sourceName, login);
    GiveUp(r, r.segment.memberIndex);
  } else if (login != 0) {
    EndRun(login);
  }
  if (!r.device) {
    if (*r.noDeviceLine) DebugLogf(kLog5, r.noDeviceLine);
    if (r.request->sourceFailed) EndRun(0);
    // Without a member given up the request was stopped: asking again would wait forever.
    if (!r.gaveUp) EndRun(kQueryCancelled);
    restart->send("FtRt"_fc);
    Thread()->TaskExit("Eng1"_fc, 1);
    throw TExcept();
  }
  if (!r.driver) {
    DebugLogf(kLog5, r.noDriverLine);
    EndRun(-1);
  }
  r.device->send("DVPS"_fc, 0, 1);
  r.set->send("RGGt"_fc, FindSegment(r), &r.segment);
  ModuleData* cipher = FromWord<ModuleData*>(r.set->send("RCry"_fc));
  r.input = FromWord<ModuleData*>(gXipClass->send("New "_fc));
  r.input->send("Setu"_fc, r.budget, r.request, cipher, int(r.singleMember));
  if (intptr_t e = r.input->send("ArSV"_fc, r.driver, r.segment.memberPosition, uint32_t(r.segment.indexOnMember))) {
    r.input->send("Dspo"_fc);
    r.input = nullptr;
    InputFails(r, e);
  }
  // A member marked missing that is loaded again loses the mark.
  ArcVol member;
  if (r.set->send("RVIn"_fc, r.segment.memberIndex, &member) == 0 && member.state == 1) {
    r.segment.missing = 0;
    r.set->send("RVMg"_fc, r.segment.memberIndex, 0);
    r.set->send("FUpd"_fc);
  }
  return 1;
}

void SetReadingRelease(SetReading& r) {
  DropInput(r);
  if (r.set) Logout(r);
}

intptr_t SetReadingNext(SetReading& r, RunDevSpData* rec) {
  const intptr_t index = r.set->send("RGFd"_fc, r.wanted);
  if (index < 0) {
    AddressFails(r);
    rec->filled = 1;
    rec->member = -1;
    return 0;
  }
  ReadMemberRecord(r.set, r.kind, int32_t(index), &r.segment, rec);
  if (r.givenUpMember && *r.givenUpMember != 0 && r.segment.memberId == *r.givenUpMember) {
    rec->member = -1;
    Omit(r, r.segment.memberIndex);
    r.gaveUp = true;
  }
  return 0;
}

intptr_t SetReadingChoices(SetReading& r, ModuleData* execution, int32_t member, const TString* name) {
  TString mediaName;
  r.set->send("RDMN"_fc, &mediaName);
  const TString empty;
  const TString prompt = EngineReport("CkRM"_fc, {EngineWord(Shown(name)), EngineWord(mediaName)});
  int choice = 0;
  const intptr_t words[10] = {intptr_t(&choice), EngineWord(empty), EngineWord(prompt)};
  if (Queryf(kQueryChoice, words) != kQueryAccepted) return 0;
  r.set->send("RVMg"_fc, member, 1);
  GiveUp(r, member);
  Log(execution, kLevelMissing, EngineReport("RuMg"_fc, {EngineWord(Shown(name))}));
  r.set->send("FUpd"_fc);
  return -1;
}

// ---- Writing ----

namespace {

constexpr uint32_t kKindTape = "KTTp"_fc;
constexpr int kClassSet = 9, kClassWrite = 8;

// The member stands at position (device blocks) after data ending at address: never
// before the end of the data of segment.
uint64_t MemberDataEnd(const ArcSeg& segment, uint32_t blockSize, uint64_t address, uint64_t position) {
  const uint64_t block = blockSize ? blockSize : kDevBlockSize;
  const uint64_t used = address > segment.startAddress ? address - segment.startAddress : 0;
  return std::max(position, segment.memberPosition + (used + block - 1) / block);
}

const TString& SetName(const SetWriting& w) { return w.request->destinationName; }

void ReportTo(const SetWriting& w, int cls, const TString& text) {
  if (ModuleData* x = w.request->execution) x->send("EnEf"_fc, cls, &text);
}

// Once per execution, a tape drive's error still pending when the execution's
// operation ends is reported then ('EnDF'). Drivers do not outlive the device login,
// so each release of a tape drive leaves its pending error in the report that the
// execution's task 'ExOp' holds under 'DkEf'.
void ScheduleDriveReport(SetWriting& w) {
  if (w.kind != kKindTape || !w.reportClass || Lookup("DkEf"_fc) != 0 || !Thread()->taskFind("ExOp"_fc)) return;
  auto* report = new ArxDriveReport;
  Define("ExOp"_fc, "DkEf"_fc, ToWord(report));
  Thread()->TaskSched("ExOp"_fc, w.reportClass, "EnDF"_fc, report, w.request->execution, int(w.singleMember),
                      new TString(SetName(w)));
}

}  // namespace

intptr_t SetWritingCatalogFails(SetWriting& w, uint32_t key, intptr_t code) {
  ReportTo(w, kClassSet, EngineReport(key, {code}));
  w.request->destinationState = 1;
  if (!w.catalogError) w.catalogError = int32_t(code);
  return code;
}

void SetWritingAlert(SetWriting& w, intptr_t code) {
  EngineDeviceAlert(w.request->execution, w.singleMember, w.member, SetName(w), code);
}

void SetWritingCloseAndEject(SetWriting& w) {
  w.driver->send("DVCl"_fc);
  if (!EngineKeepsRemovable(w.kind)) w.driver->send("DVEj"_fc, 0);
}

void SetWritingRelease(SetWriting& w) {
  if (w.output) {
    w.output->send("ArCD"_fc);
    w.output->send("Dspo"_fc);
    w.output = nullptr;
  }
  if (w.device) {
    if (w.kind == kKindTape && w.driver) {
      if (!w.reportDriverError) {
        if (auto* report = FromWord<ArxDriveReport*>(Lookup("DkEf"_fc))) {
          report->error = w.driver->send("DVEF"_fc);
          report->member = w.member;
        }
      } else if (intptr_t e = w.driver->send("DVEF"_fc)) {
        SetWritingAlert(w, e);
      }
    }
    w.set->send("RDLo"_fc);
  }
  w.driver = w.device = nullptr;
}

intptr_t SetWritingOpen(SetWriting& w, ModuleData* requester, uint32_t budget, const char* noDriverLine,
                        uint64_t* limit) {
  SetWritingRelease(w);
  if (ModuleData* x = w.request->execution) {
    const TString wait = LoadKString(kPipelineTexts, "Wait"_fc);
    x->send("EnSf"_fc, &wait);
  }
  MoreIdle();
  const intptr_t login = w.set->send("RDLi"_fc, requester, &w.driver, &w.device, 0, 0);
  LessIdle();
  if (login != 0) {
    // An unattended wait for the medium that ran out names the member ('RDNx' set it).
    if (login == kDevNoMediumInTime && !w.singleMember) SetWritingAlert(w, login);
    EndRun(login);
  }
  if (!w.driver || !w.device) {
    DebugLogf(kLog5, noDriverLine);
    EndRun(-1);
  }
  w.deviceFlags = uint32_t(w.device->send("DVGF"_fc));
  DevStatus status;
  w.device->send("DVGS"_fc, &status);
  if (status.blockSize) w.blockSize = status.blockSize;
  w.setFlags = uint32_t(w.set->send("RGtF"_fc));
  if (w.singleMember) w.holdsData = true;
  ScheduleDriveReport(w);
  ModuleData* cipher = FromWord<ModuleData*>(w.set->send("RCry"_fc));
  w.device->send("DVPS"_fc, 0, 1);
  w.output = FromWord<ModuleData*>(gXopClass->send("New "_fc));
  w.output->send("Setu"_fc, budget, w.request, cipher);
  w.writer->send("ArSD"_fc, w.output);

  w.set->send("RGSA"_fc, &w.segment, 1);
  w.member = w.segment.memberIndex;
  Define("EnOp"_fc, "DkVx"_fc, w.member);
  uint64_t seek = 0;
  if (w.segment.indexOnMember != 0) {
    ArcSeg last;
    w.set->send("RGGt"_fc, int32_t(w.set->send("RGCt"_fc)) - 1, &last);
    seek = last.memberPosition;
  } else if (w.deviceFlags & kArxDeviceCompression) {
    w.driver->send("DVCs"_fc, int(bool(w.setFlags & kArxSetDeviceComp)));
  }
  *limit = 0;
  w.driver->send("DVSL"_fc, limit);
  return w.output->send("ArSV"_fc, w.driver, w.segment.memberPosition, w.segment.indexOnMember, seek);
}

void SetWritingMarkInUse(SetWriting& w) {
  w.set->send("RStF"_fc, 0, kArxSetClean | kArxSetNewMember | kArxSetTruncated);
  if (w.catalogError) return;
  if (intptr_t e = w.set->send("FUpd"_fc)) EndRun(SetWritingCatalogFails(w, "CSCt"_fc, e));
}

uint64_t SetWritingFree(SetWriting& w) {
  uint64_t free = 0;
  w.output->send("ArGF"_fc, &free);
  return free;
}

archive::FASegment SetWritingHeader(SetWriting& w) {
  archive::FASegment h;
  h.sessionDate = TTreeDate::FromTDate(w.sessionDate);
  h.segmentCount = uint32_t(w.set->send("RGCt"_fc));
  h.startAddress = w.segment.startAddress;
  h.memberPosition = w.segment.memberPosition;
  h.memberIndex = uint32_t(w.member);
  h.blockSize = w.blockSize;
  h.memberId = w.mediumId;
  h.indexOnMember = h.indexOnMemberAgain = uint32_t(w.segment.indexOnMember);
  archive::FASegment::SetName(h.setName, SetName(w).Str());
  w.set->send("RGud"_fc, &h.setId);
  return h;
}

intptr_t SetWritingStart(SetWriting& w, ModuleData* tree, int32_t top, archive::FASegment& h, uint64_t free,
                         uint64_t limit) {
  const bool noFreeCount = w.deviceFlags & kArxDeviceNoFreeCount;
  const bool gap = w.holdsData && !(w.setFlags & kArxSetClean) && noFreeCount;
  uint64_t space = 0;
  if (free != 0) space = noFreeCount ? (limit != 0 && free > limit ? limit : free) : limit;
  const intptr_t r = w.writer->send("ArSS"_fc, tree, top, &h, int(gap), space);
  w.segment.startAddress = h.startAddress;
  w.segment.memberPosition = h.memberPosition;
  return r;
}

void SetWritingCompleteSegment(SetWriting& w, uint64_t address, uint64_t position, uint64_t free) {
  DevStatus status;
  w.driver->send("DVGS"_fc, &status);
  w.stage->send("ArAc"_fc, address);
  if (w.wholeOnly) {
    // The segment ends with the last accepted file: what follows it is a file cut
    // short, which no catalog names.
    uint64_t end = address;
    w.stage->send("ArAE"_fc, &end);
    address = std::max(w.segment.startAddress, std::min(address, end));
    position = 0;
  }
  TDate mediumDate;
  w.driver->send("Gcrt"_fc, &mediumDate);
  w.driver->send("Guid"_fc, &w.mediumId);
  if (w.mediumId == 0) DebugLogf(kLog5, "completeSegment: got unique id as zero");
  if (address > w.segment.startAddress) {
    ArcSeg seg = w.segment;
    seg.memberId = w.mediumId;
    seg.memberDate = mediumDate;
    seg.sessionDate = w.sessionDate;
    if (intptr_t r = w.set->send("RGNw"_fc, &seg, address)) SetWritingCatalogFails(w, "CSCt"_fc, r);
  }
  ArcLast last;
  last.memberId = w.mediumId;
  last.index = uint32_t(w.member);
  last.spaceLeft = w.singleMember ? kArxOneMemberFree : free;
  last.memberPosition = MemberDataEnd(w.segment, w.blockSize, address, position);
  last.nominalCapacity = last.capacity = status.capacityBlocks * w.blockSize;
  last.deviceValue = uint32_t(status.usedBlocks);
  last.memberDate = mediumDate;
  if (intptr_t r = w.set->send("RVSt"_fc, &last, 0, &status.name, &status.driveName))
    SetWritingCatalogFails(w, "CSCt"_fc, r);
  w.catalogChanged = true;
}

uint64_t SetWritingNextSegment(SetWriting& w, uint64_t address, uint64_t position, uint64_t free) {
  SetWritingCompleteSegment(w, address, position, free);
  w.setFlags = uint32_t(w.set->send("RGtF"_fc));
  w.set->send("RGSA"_fc, &w.segment, 1);
  uint64_t limit = 0;
  w.driver->send("DVSL"_fc, &limit);
  w.output->send("ArSS"_fc);
  return limit;
}

bool SetWritingCompleteMember(SetWriting& w, uint64_t address, uint64_t position, uint64_t free,
                              const std::function<bool(uint64_t free, intptr_t pending)>& eject) {
  SetWritingCompleteSegment(w, address, position, free);
  if (w.singleMember) free = kArxOneMemberFree;
  w.holdsData = true;
  const intptr_t pending = w.driver->send("DVPL"_fc);
  w.driver->send("DVCl"_fc);
  if (free == 0) {
    if (intptr_t e = w.driver->send("DVEF"_fc)) SetWritingAlert(w, e);
    if (pending) w.driver->send("DSpn"_fc, 0, 0, 3, 1);
  }
  if (eject(free, pending)) w.driver->send("DVEj"_fc, 0);
  SetWritingRelease(w);
  // The bytes of the file cut short leave the data file: room for the catalog.
  if (w.wholeOnly) w.set->send("RDrp"_fc);
  return free == 0;
}

void SetWritingReportFailure(SetWriting& w, uint64_t address, intptr_t error) {
  if (w.singleMember) {
    w.request->SetResult(int32_t(error));
    ReportTo(w, kClassWrite, EngineReport("ESWt"_fc, {EngineWord(SetName(w)), intptr_t(address >> 10), error}));
  } else {
    ReportTo(w, kClassWrite,
             EngineReport("EAWt"_fc, {w.member + 1, EngineWord(SetName(w)), intptr_t(address >> 10), error}));
  }
}

void SetWritingAlertFailure(SetWriting& w, intptr_t error) {
  ModuleData* x = w.request->execution;
  if (!x) return;
  const TString text = w.singleMember ? EngineReport("DMSF"_fc, {EngineWord(SetName(w)), error})
                                      : EngineReport("DMbF"_fc, {w.member + 1, EngineWord(SetName(w)), error});
  x->send("EnAf"_fc, error, 0, &text);
}

intptr_t SetWritingDriveReport(ClassData*, ArxDriveReport* report, ModuleData* execution, int singleMember,
                               TString* set) {
  if (report->error) EngineDeviceAlert(execution, singleMember, report->member, *set, report->error);
  delete report;
  delete set;
  return 0;
}
