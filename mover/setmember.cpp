// The executors' shared handling of a storage set's members.
#include "mover/setmember.h"

#include <algorithm>

#include "mover/arx.h"
#include "mover/engreport.h"
#include "spine/kernel.h"
#include "mover/devstage.h"
#include "spine/debuglog.h"
#include "spine/progstate.h"
#include "spine/progress.h"
#include "spine/threads.h"
#include "vaults/medianame.h"

namespace {
constexpr int kPipelineTexts = 16700;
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

uint64_t MemberDataEnd(const ArcSeg& segment, uint32_t blockSize, uint64_t address, uint64_t position) {
  const uint64_t block = blockSize ? blockSize : kDevBlockSize;
  const uint64_t used = address > segment.startAddress ? address - segment.startAddress : 0;
  return std::max(position, segment.memberPosition + (used + block - 1) / block);
}

void RecordWrittenSegment(ModuleData* set, ModuleData* driver, const WrittenSegment& w, uint64_t* mediumId,
                          const std::function<void(intptr_t)>& failed) {
  DevStatus status;
  driver->send("DVGS"_fc, &status);
  TDate mediumDate;
  driver->send("Gcrt"_fc, &mediumDate);
  driver->send("Guid"_fc, mediumId);
  if (w.address > w.segment.startAddress) {
    ArcSeg seg = w.segment;
    seg.memberId = *mediumId;
    seg.memberDate = mediumDate;
    seg.sessionDate = w.sessionDate;
    if (intptr_t r = set->send("RGNw"_fc, &seg, w.address)) failed(r);
  }
  ArcLast last;
  last.memberId = *mediumId;
  last.index = uint32_t(w.member);
  last.spaceLeft = w.singleMember ? kArxOneMemberFree : w.free;
  last.memberPosition = MemberDataEnd(w.segment, w.blockSize, w.address, w.position);
  last.nominalCapacity = last.capacity = status.capacityBlocks * w.blockSize;
  last.deviceValue = uint32_t(status.usedBlocks);
  last.memberDate = mediumDate;
  if (intptr_t r = set->send("RVSt"_fc, &last, 0, &status.name, &status.driveName)) failed(r);
}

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
constexpr unsigned kLog5 = 0x505;

[[noreturn]] void EndRun(intptr_t code) {
  Thread()->TaskExit("EnOp"_fc, code);
  throw TExcept();
}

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

}  // namespace

void ReadMemberRecord(ModuleData* set, uint32_t kind, int32_t index, ArcSeg* seg, RunDevSpData* rec) {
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
  if (login != 0) EndRun(login);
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
  if (r.givenUpMember) {
    // Remembered by the id of the member that holds the wanted address.
    const intptr_t index = r.set->send("RGFd"_fc, r.wanted);
    ArcSeg seg;
    if (index >= 0 && r.set->send("RGGt"_fc, int32_t(index), &seg) == 0) *r.givenUpMember = seg.memberId;
  }
  r.set->send("RVMg"_fc, member, 1);
  Omit(r, member);
  r.gaveUp = true;
  Log(execution, kLevelMissing, EngineReport("RuMg"_fc, {EngineWord(Shown(name))}));
  r.set->send("FUpd"_fc);
  return -1;
}
