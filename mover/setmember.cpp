// The executors' shared handling of a storage set's members.
#include "mover/setmember.h"

#include <algorithm>

#include "mover/arx.h"
#include "mover/engreport.h"
#include "spine/kernel.h"
#include "spine/progstate.h"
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

bool AskToGiveUpMember(const TString& mediaName, const TString* name) {
  const TString empty;
  const TString prompt = EngineReport("CkRM"_fc, {EngineWord(Shown(name)), EngineWord(mediaName)});
  int choice = 0;
  const intptr_t words[10] = {intptr_t(&choice), EngineWord(empty), EngineWord(prompt)};
  return Queryf(kQueryChoice, words) == kQueryAccepted;
}

void GiveUpMember(ModuleData* set, ModuleData* reader, ModuleData* execution, int32_t member, const TString* name) {
  set->send("RVMg"_fc, member, 1);
  uint32_t missing = 0;
  uint64_t range[2] = {};
  set->send("RVRg"_fc, member, &missing, &range[0], &range[1]);
  reader->send("ArOm"_fc, range[0], range[1]);
  Log(execution, kLevelMissing, EngineReport("RuMg"_fc, {EngineWord(Shown(name))}));
  set->send("FUpd"_fc);
}
