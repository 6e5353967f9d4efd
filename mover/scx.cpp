// The scan executor '@SCX'.
#include "mover/scx.h"

#include <algorithm>
#include <set>
#include <vector>

#include "devices/devices.h"
#include "mover/archive.h"
#include "mover/arcscan.h"
#include "mover/arx.h"
#include "mover/blocks.h"
#include "mover/devstage.h"
#include "mover/engreport.h"
#include "mover/snapfile.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progress.h"
#include "spine/threads.h"
#include "vaults/arc.h"
#include "vaults/arcrec.h"
#include "vaults/medianame.h"

// Reads a storage set from end to end, either to rebuild its catalog or to verify what the catalog
// lists. scxTask prepares the scan and repeats scxGo in task 'Eng1'; the scanner started there
// calls back into scxRequest for the input that holds an address, into scxStartSeg at a segment
// and into scxDoneFile at a record. ScxData carries the open segment, the reserved session tree
// and the restart address between these calls. Callbacks leave through ExitTask: 'Eng1' with 1
// begins another round at the restart address, with 0 it ends the scan, and 'EnOp' ends the
// operation. Disposal closes the open session before the parts are released.
ClassData* gScxClass = nullptr;

namespace {

constexpr int kPipelineTexts = 16700;
constexpr unsigned kLog5 = 0x505;
constexpr unsigned kLog6 = 0x506;
constexpr int kClassMedia = 8, kClassCatalog = 9, kClassSetup = 11, kLevelMissing = 8;
constexpr int kQueryNo = -1202;  // the user's no: no more members
// The host's query kinds of the scan's questions.
constexpr int kAskLoadUnknown = 531, kAskPartialSession = 530, kAskAbsentRecatalog = 547;
// Tree flags: 8 met by the scanner, 1 the result's mark, 64 in a missing segment.
constexpr uint32_t kUnmet = 0x01, kMissingFlag = 0x40;
// Milliseconds: reports come every 500 during the first 10000 after a forced one, then every 5000.
constexpr uint32_t kShortInterval = 500, kLongInterval = 5000, kShortSpan = 10000;
constexpr char16_t kSnapshotName[] = u"KestSnp.dat";
// Seconds from 1601-01-01 (file time) to 1904-01-01 (Mac date-time).
constexpr uint64_t kMacEpochSeconds = 9561628800ull;

// The instance data; every selector runs on the execution's thread.
struct ScxData {
  ModuleData* self = nullptr;
  EngineScavBlock* request = nullptr;
  ModuleData* set = nullptr;
  ModuleData* input = nullptr;
  ModuleData* scanner = nullptr;
  ModuleData* execution = nullptr;
  ModuleData* driver = nullptr;
  ModuleData* device = nullptr;
  uint32_t deviceFlags = 0;
  uint32_t kind = 0;
  int64_t budget = 0;
  bool scanning = false;  // the scan loop began: there is something to flush
  bool completed = false;
  bool recatalog = false;
  // Passed on to 'RGSA' when the next place is asked for in DescribeMember; cleared once a member
  // has been left or given up.
  bool segmentToAdd = false;
  bool endReached = false;
  int32_t filesCounted = 0;
  uint32_t recordsCounted = 0;
  uint64_t scanStart = 0;
  // Derived from an address and scanStart by CountKilobytes, not summed up, so repeated calls for
  // one address do no harm.
  uint64_t kbScanned = 0;
  uint64_t kbExpected = 0;
  uint64_t dataEnd = 0;  // a verify's: where the catalog's last segment ends
  uint32_t filesInSegment = 0;
  uint32_t filesSinceSave = 0;
  int32_t filesExpected = 0;
  // The address of the scanner's latest 'ArRq'; NextSegment and DescribeMember look the wanted
  // member up by it.
  uint64_t lastRequested = 0;
  // Where the next round of scxGo begins. It has to be set before a callback ends 'Eng1' with 1,
  // or the same stretch is scanned again.
  uint64_t restart = 0;
  // End address of the last record that came with a node; 0 when nothing read is waiting to be
  // recorded.
  uint64_t currentEnd = 0;
  TDate sessionDate;
  // The snapshot date of the current segment header; scxEndState files the snapshot under it.
  TDate linkedDate;
  TDate recatalogDate;
  uint64_t recatalogValue = 0;  // the set id of the segment header
  // Reserved from the set by 'RSRq' and handed back by 'RSRe'; non-null exactly while a session is
  // open.
  ModuleData* sessionTree = nullptr;
  ModuleData* resultTree = nullptr;
  std::set<uint64_t> sessionsMet;  // a verify's sessions whose data was met, as file times
  // Set by scxStartSeg; SegmentDone records a segment only while this is set, so none is recorded
  // twice.
  bool segmentOpen = false;
  int32_t currentIndex = -1;
  // The catalog index of the member being sought. It becomes currentIndex only when that member
  // has been loaded and positioned.
  int32_t pendingIndex = -1;
  TTicker progressTimer{"@SCX"_fc};
  TTicker windowTimer{"@SCX"_fc};
  uint32_t interval = kShortInterval;
  ArcSeg segment;
  bool singleMember = false;
  bool savedOnce = false;
  TTicker saveTimer{"@SCX"_fc};
  bool saveFailed = false;
};

ScxData* st(ModuleData* self) { return *SliceOf<ScxData*>(self, gScxClass); }
ModuleData* NewOf(ClassData* cls) { return cls ? FromWord<ModuleData*>(cls->send("New "_fc)) : nullptr; }
intptr_t W(const TString& t) { return EngineWord(t); }
TDate DateOf(const TTreeDate& d) { return TDate::FromFileTime(d.value); }

// Does not return: the throw unwinds to the task even if TaskExit comes back, so callers need no
// return after it.
[[noreturn]] void ExitTask(uint32_t key, intptr_t code) {
  Thread()->TaskExit(key, code);
  throw TExcept();
}

void ReportError(ScxData* s, int cls, const TString& text) {
  if (s->execution) s->execution->send("EnEf"_fc, cls, &text);
}
void ReportStatus(ScxData* s, const TString& text) {
  if (s->execution) s->execution->send("EnSf"_fc, &text);
}
void ReportLine(ScxData* s, int level, const TString& text) {
  if (s->execution) s->execution->send("EnLf"_fc, level, &text);
}
TString SetName(ScxData* s) {
  TString name;
  s->set->send("Gnam"_fc, &name);
  return name;
}
TString MediaName(ScxData* s) {
  TString name;
  s->set->send("RDMN"_fc, &name);
  return name;
}
// The scan's status line: recataloging or verifying the set.
void ScanStatus(ScxData* s) {
  ReportStatus(s, EngineReport(s->recatalog ? "SxSt"_fc : "VxSt"_fc, {W(s->request->sourceName)}));
}
// Asks the user (kind, prompt): the answer.
int Ask(int kind, const TString& prompt) {
  int choice = 0;
  const TString empty;
  // The slots not listed are zero. The strings have to outlive the call, since the array carries
  // them as plain words.
  const intptr_t words[10] = {intptr_t(&choice), W(empty), W(prompt)};
  MoreIdle();
  const int r = Queryf(kind, words);
  LessIdle();
  return r;
}

// ---- Progress and saves ----

void Progress(ScxData* s, bool forced) {
  if (forced) {
    // A forced report also restarts the window, which brings the short interval back for the next
    // ten seconds.
    s->windowTimer.Reset();
  } else if (s->progressTimer.GetMilliseconds() < s->interval) {
    return;
  }
  if (s->execution && !s->request->quiet) {
    EngineProgress p;
    p.kbDone = s->kbScanned;
    p.itemsDone = s->filesCounted;
    // A recatalog has no known total, so the two remaining amounts are left unset.
    if (!s->recatalog) {
      p.itemsLeft = std::max(s->filesExpected - s->filesCounted, 0);
      // Compared before subtracting because the values are unsigned: 900 expected with 1000
      // scanned gives 0 instead of a huge number.
      p.kbLeft = s->kbExpected > s->kbScanned ? s->kbExpected - s->kbScanned : 0;
    }
    s->execution->send("EnPr"_fc, &p);
  }
  s->progressTimer.Reset();
  s->interval = s->windowTimer.GetMilliseconds() < kShortSpan ? kShortInterval : kLongInterval;
}

// Saves the catalog: forced always, else at most every ten minutes; nothing after a
// failed save. A failure is reported and ends the operation.
void SaveCatalog(ScxData* s, bool forced) {
  if (s->saveFailed) return;
  if (!forced && s->saveTimer.GetMilliseconds() < kScxSaveInterval) return;
  s->saveTimer.Reset();
  s->savedOnce = true;
  if (intptr_t r = s->set->send("FUpd"_fc)) {
    // Set before the exit, because the disposal that follows flushes and would otherwise try the
    // failed save again.
    s->saveFailed = true;
    ReportError(s, kClassCatalog, EngineReport("CSCt"_fc, {r}));
    ExitTask("EnOp"_fc, r);
  }
}

void CountKilobytes(ScxData* s, uint64_t address) {
  // Rounded up: a start of 1000 and an address of 2500 give 1500 bytes, counted as 2. An address
  // at or before the start counts as 0.
  s->kbScanned = address > s->scanStart ? (address - s->scanStart + 1023) / 1024 : 0;
}

// ---- Segments, members, sessions ----

// The catalog segment after the last requested address: the one that holds it, or
// the next after the current one; -1 when none.
int32_t NextSegment(ScxData* s) {
  intptr_t i = s->set->send("RGFd"_fc, s->lastRequested);
  if (i < 0) return -1;
  // Keeps the scan moving forward: with current index 4 and a lookup that finds 4 again, 5 is
  // taken, or -1 when the set has just 5 segments.
  if (i <= s->currentIndex) i = s->currentIndex + 1;
  return i < s->set->send("RGCt"_fc) ? int32_t(i) : -1;
}

// The segment read ends at end: counted, and in a recatalog recorded with its member.
void SegmentDone(ScxData* s, uint64_t end, uint64_t memberPosition, uint64_t spaceLeft, bool forced) {
  CountKilobytes(s, end);
  Progress(s, true);
  // A verify only counts; everything below writes to the catalog.
  if (!s->recatalog) return;
  DevStatus status;
  TDate created;
  uint64_t mediumId = 0;
  if (s->input && s->driver) {
    s->input->send("ArSP"_fc, 1);
    s->driver->send("DVGS"_fc, &status);
    s->driver->send("Gcrt"_fc, &created);
    s->driver->send("Guid"_fc, &mediumId);
    s->input->send("ArSP"_fc, 0);
  }
  if (s->segmentOpen) {
    ArcSeg seg = s->segment;
    seg.memberId = mediumId;
    seg.memberDate = created;
    // A segment from which nothing was read gets no catalog entry, but is still closed below.
    if (end > seg.startAddress) {
      if (intptr_t r = s->set->send("RGNw"_fc, &seg, end)) {
        ReportError(s, kClassCatalog, EngineReport("CSCt"_fc, {r}));
        ExitTask("EnOp"_fc, r);
      }
      s->set->send("RGFg"_fc, seg.startAddress, forced ? kArcSegScanMark : 0u, forced ? 0u : kArcSegScanMark);
    }
    s->segmentOpen = false;
  }
  s->currentEnd = 0;
  // Without an input and a driver, or with a medium that gives no id, there is no member to record
  // and the timed save is left out too.
  if (mediumId == 0) return;
  // The member stands after the data read, never before the end of the segment's blocks.
  const uint64_t block = status.blockSize ? status.blockSize : kDevBlockSize;
  // Held at 0 when the end lies before the segment's start, since the unsigned difference would
  // wrap.
  const uint64_t used = end > s->segment.startAddress ? end - s->segment.startAddress : 0;
  ArcLast last;
  last.memberId = mediumId;
  last.closed = 0;
  last.index = uint32_t(s->segment.memberIndex);
  last.spaceLeft = s->singleMember ? kArxOneMemberFree : spaceLeft;
  // Blocks are rounded up. With a segment at position 10, 100000 bytes used and blocks of 32768,
  // the segment takes 4 blocks, so the position is at least 14 even if the caller passed 12.
  last.memberPosition = std::max(memberPosition, s->segment.memberPosition + (used + block - 1) / block);
  last.nominalCapacity = last.capacity = status.capacityBlocks * block;
  last.deviceValue = uint32_t(status.usedBlocks);
  last.memberDate = created;
  if (intptr_t r = s->set->send("RVSt"_fc, &last, 0, &status.name, &status.driveName)) {
    ReportError(s, kClassCatalog, EngineReport("CSCt"_fc, {r}));
    ExitTask("EnOp"_fc, r);
  }
  SaveCatalog(s, false);
}

// Appends the nodes of a session tree that the scan did not meet to the result tree.
intptr_t AppendUnmet(ScxData* s, ModuleData* tree) {
  // The mark is cleared on the whole tree first, so a mark left by an earlier use is not appended
  // with the others.
  tree->send("Tall"_fc, 0u, kUnmet);
  tree->send("TFCy"_fc, kXcaFound, 0u, kUnmet, 0u);
  const intptr_t r = tree->send("Tapn"_fc, s->resultTree, kUnmet, 0u, 0);
  // Tapn's positive results count as success; only a negative one is passed on as an error.
  return r > 0 ? 0 : r;
}

// At the end of a verify, each catalogued session whose data the scan never met (a
// data file cut short, a member lost) has every file listed and is reported.
intptr_t ListUnmetSessions(ScxData* s) {
  // The sessions listed and the state sessions linked to them, which the list hides.
  std::vector<TDate> dates;
  for (int32_t i = 0, n = int32_t(s->set->send("RSCt"_fc, 1)); i < n; ++i) {
    TDate date, state;
    s->set->send("RSEn"_fc, i, &date);
    dates.push_back(date);
    if (s->set->send("RSGS"_fc, &date, &state) == 0 && !state.IsDefault()) dates.push_back(state);
  }
  for (const TDate& date : dates) {
    if (s->sessionsMet.count(date.ToFileTime())) continue;
    ModuleData* tree = nullptr;
    if (intptr_t r = s->set->send("RSRq"_fc, &date, ToWord(s->self), &tree, 0); r != 0 || !tree) {
      // A missing tree with code 0 is given an error code, so the caller does not take the failure
      // for success.
      if (r == 0) r = kErrArcNoSession;
      ReportError(s, kClassCatalog, EngineReport("CLSn"_fc, {r}));
      return r;
    }
    // With the found flag cleared throughout, AppendUnmet treats every node of the session as not
    // met.
    tree->send("Tall"_fc, 0u, kXcaFound);
    const intptr_t r = AppendUnmet(s, tree);
    TString volume;
    // The name is read while the tree is still reserved; the next line gives the tree back to the
    // set.
    tree->send("Tgrn"_fc, &volume);
    s->set->send("RSRe"_fc, &date, ToWord(s->self));
    // Reported even if the append failed, so the volume is named before the error ends the list.
    ReportError(s, kClassMedia, EngineReport("VxNS"_fc, {W(volume)}));
    if (r) return r;
  }
  return 0;
}

// Closes the open session: a recatalog records and saves it, a verify appends the
// files not met to the result tree. The save's code.
intptr_t SessionDone(ScxData* s, bool forced) {
  if (!s->sessionTree) {
    // A verify saves only when a missing mark changes.
    if (forced && s->recatalog) SaveCatalog(s, true);
    return 0;
  }
  intptr_t r = 0;
  ModuleData* tree = s->sessionTree;
  if (s->recatalog) {
    s->set->send("RRec"_fc, &s->recatalogDate, &s->sessionDate, s->recatalogValue, 0);
    tree->send("Tchg"_fc);
    s->set->send("RSRe"_fc, &s->sessionDate, ToWord(s->self));
    // This save ignores the ten-minute limit. A failure is returned instead of ending the task
    // here, so the session is released first and the caller decides.
    r = s->saveFailed ? 0 : s->set->send("FUpd"_fc);
    if (r) {
      s->saveFailed = true;  // no later save is tried
      ReportError(s, kClassCatalog, EngineReport("CSCt"_fc, {r}));
    }
    s->set->send("RStF"_fc, 0u, kArcFlagFresh);
    s->sessionTree = nullptr;
    s->sessionDate.Reset();
    // With the timer just restarted, the unforced call does nothing; a forced one writes the
    // catalog once more, after the change of the fresh flag above.
    if (r == 0) {
      s->saveTimer.Reset();
      SaveCatalog(s, forced);
    }
    return r;
  }
  // The unmet files have to be copied before 'RSRe' gives the tree back. An error is kept and
  // returned after the release, so the session is closed either way.
  if (s->resultTree) r = AppendUnmet(s, tree);
  s->set->send("RSRe"_fc, &s->sessionDate, ToWord(s->self));
  s->sessionTree = nullptr;
  s->sessionDate.Reset();
  return r;
}

// Gives the loaded member up: the scan goes on where the next segment would be added.
void SkipMember(ScxData* s) {
  ArcSeg seg;
  s->set->send("RGSA"_fc, &seg, 0);
  s->restart = seg.startAddress;
  s->segmentToAdd = false;
}

[[noreturn]] void MemberFails(ScxData* s, intptr_t code) {
  EngineDeviceAlert(s->execution, s->singleMember, s->segment.memberIndex, s->request->sourceName, code);
  SkipMember(s);
  // A set of one member has nothing to go on to, so its scan ends with 0; otherwise 1 starts a new
  // round at the address SkipMember stored.
  ExitTask("Eng1"_fc, s->singleMember ? 0 : 1);
}

void DropInput(ScxData* s) {
  // Callers may drop an input that was never made or is already gone. The input works on the
  // driver, so this comes before Logout.
  if (!s->input) return;
  s->input->send("ArCD"_fc);
  s->input->send("Dspo"_fc);
  s->input = nullptr;
}

void Logout(ScxData* s) {
  // The set is asked to log out only if a login gave something, which keeps a second call
  // harmless.
  if (s->device || s->driver) s->set->send("RDLo"_fc);
  s->device = s->driver = nullptr;
}

// Describes the member wanted after the last requested address into rec.
void DescribeMember(ScxData* s, RunDevSpData* rec) {
  rec->filled = 1;
  const TString setName = SetName(s);
  const int32_t i = NextSegment(s);
  // Three cases follow: a catalogued segment names its member; a verify past the last segment
  // reports -1 and the end; a recatalog past it wants the member on which the next segment would
  // be added. The first and the last overwrite the current segment.
  if (i >= 0) {
    s->set->send("RGGt"_fc, i, &s->segment);
    s->pendingIndex = i;
    rec->member = s->segment.memberIndex;
    rec->mediumId = s->segment.memberId;
    rec->date = s->segment.memberDate;
    ArcVol member;
    s->set->send("RVIn"_fc, s->segment.memberIndex, &member);
    rec->packedName = member.mediaName;
    rec->memberName = member.memberName;
    rec->secondName = member.secondMemberName;
  } else if (!s->recatalog) {
    s->endReached = true;
    rec->member = -1;
    return;
  } else {
    s->pendingIndex = int32_t(s->set->send("RGSA"_fc, &s->segment, int(s->segmentToAdd)));
    rec->member = s->segment.memberIndex;
    rec->mediumId = s->segment.memberId;
    rec->date = s->segment.memberDate;
    ArcPack(&rec->packedName, s->segment.memberIndex, &setName, 0);
  }
  rec->append = 1;
  ArcMediaName(&rec->mediaName, rec->member, &setName, s->kind);
  rec->text = EngineReport(s->recatalog ? "SxMg"_fc : "RMgP"_fc, {W(MediaName(s))});
}

// ---- The run ----

intptr_t scxGo(ModuleData* self) {
  ScxData* s = st(self);
  if (s->recatalog)
    ReportStatus(s, LoadKString(kPipelineTexts, "UpCt"_fc));
  else
    ScanStatus(s);
  // A verify reads what the catalog's sessions cover: bytes past them (a write cut
  // short) are nobody's data. A recatalog reads on to the end of each member.
  s->scanner->send("Arex"_fc, s->restart, int(s->kind == kArcKindFile), s->recatalog ? 0 : s->dataEnd);
  return 0;
}

// 'ArRq': the member that holds address, loaded and positioned.
intptr_t scxRequest(ModuleData* self, uint64_t address, XcaReqBlock* reply, int skip) {
  ScxData* s = st(self);
  s->lastRequested = address;
  reply->Reset();
  // An input still open means the scanner has finished a segment. That segment is closed with the
  // requested address as its end, before its data is replaced by the next one's.
  if (s->input) {
    s->input->send("ArCD"_fc);
    uint64_t position = 0, offset = 0, free = 0;
    s->input->send("Arll"_fc, &position, &offset);
    s->input->send("ArGF"_fc, &free);
    SegmentDone(s, address, position, free, false);
    const int32_t i = NextSegment(s);
    ArcSeg seg;
    if (i >= 0) s->set->send("RGGt"_fc, i, &seg);
    // The next segment lies on the loaded member, so the input is just moved there; no logout or
    // login is needed.
    if (i >= 0 && seg.memberIndex == s->segment.memberIndex) {
      // The scanner asks to skip what is left of this member, so the round ends and a new one
      // starts behind it.
      if (skip) {
        SkipMember(s);
        ExitTask("Eng1"_fc, s->singleMember ? 0 : 1);
      }
      s->segment = seg;
      s->currentIndex = i;
      reply->input = s->input;
      reply->segmentStart = seg.startAddress;
      reply->nextBlockMode = s->deviceFlags & kDevFlagNoFreeCount;
      if (intptr_t r = s->input->send("ArSg"_fc, seg.memberPosition, uint32_t(seg.indexOnMember))) MemberFails(s, r);
      return 0;
    }
    DropInput(s);
    if (s->driver) {
      if (s->kind == kArcKindDisk && !EngineKeepsRemovable(s->kind)) s->driver->send("DVEj"_fc, 0);
      if (s->kind == kArcKindTape) s->driver->send("DSpn"_fc, 0, 0, 3, 1);
    }
    s->segmentToAdd = false;
  }
  if (s->device || s->driver) {
    Logout(s);
    // A set of one member was already loaded and is used up, so asking for another ends the scan
    // normally.
    if (s->singleMember) ExitTask("Eng1"_fc, 0);
  }
  ReportStatus(s, LoadKString(kPipelineTexts, "Wait"_fc));
  Progress(s, true);
  if (s->recatalog && !s->singleMember) {
    RunDevSpData rec;
    DescribeMember(s, &rec);
    uint64_t used = 0;
    s->set->send("Gusd"_fc, &used);
    // The set already holds data and the wanted member has no date, so it is unknown to the
    // catalog. What was read is saved before the user is asked whether there is such a member.
    if (used != 0 && rec.date.IsDefault()) {
      SaveCatalog(s, true);
      const TString setName = SetName(s);
      // Members are numbered from 0 inside and shown from 1.
      if (Ask(kAskLoadUnknown, EngineReport("SxAM"_fc, {W(MediaName(s)), rec.member + 1, W(setName)})) == kQueryNo)
        ExitTask("Eng1"_fc, 0);
    }
  }
  MoreIdle();
  // While this call waits it comes back through scxNextMember and scxChoices, which change the
  // segment, pendingIndex and restart. Code after it must not rely on earlier copies of them.
  const intptr_t login = s->set->send("RDLi"_fc, self, &s->driver, &s->device, 1);
  LessIdle();
  if (login != 0) {
    // The member could not be had (no medium in time, a data file that is not the
    // set's): the run ends, naming it.
    EngineDeviceAlert(s->execution, s->singleMember, s->segment.memberIndex, s->request->sourceName, login);
    ExitTask("EnOp"_fc, login);
  }
  // The member was not picked through a catalog segment here, so the segment is looked up by
  // address now. Past the last one a recatalog takes the place to add at, and a verify is
  // finished.
  if (s->singleMember) {
    const intptr_t i = s->set->send("RGFd"_fc, s->lastRequested);
    if (i >= 0) {
      s->set->send("RGGt"_fc, int32_t(i), &s->segment);
      s->pendingIndex = int32_t(i);
    } else if (s->recatalog) {
      s->pendingIndex = int32_t(s->set->send("RGSA"_fc, &s->segment, 1));
    } else {
      ExitTask("Eng1"_fc, 0);
    }
  } else if (!s->device) {
    // A login without an error but without a device: either no member is left, which ends the
    // scan, or scxChoices gave one up and stored the address for the next round.
    ExitTask("Eng1"_fc, s->endReached ? 0 : 1);
  }
  s->deviceFlags = s->device ? uint32_t(s->device->send("DVGF"_fc)) : 0;
  ModuleData* cipher = FromWord<ModuleData*>(s->set->send("RCry"_fc));
  if (!s->driver) {
    DebugLogf(kLog5, "scxRequest: can't reserve the driver");
    ExitTask("EnOp"_fc, -1);
  }
  s->device->send("DVPS"_fc, 0, 1);
  s->input = NewOf(gXipClass);
  // Of a budget of 400 MiB a recatalog gives the input 100 and a verify 200. The value is clamped
  // below because the input takes 32 bits.
  const int64_t share = s->recatalog ? s->budget / 4 : s->budget / 2;
  s->input->send("Setu"_fc, uint32_t(std::min<int64_t>(share, UINT32_MAX)), static_cast<ENGINE_HDR*>(s->request),
                 cipher, int(s->singleMember));
  if (intptr_t r = s->input->send("ArSV"_fc, s->driver, s->segment.memberPosition,
                                  uint32_t(s->segment.indexOnMember))) {
    // The input is disposed of and cleared before the exit, so that the later DropInput does not
    // touch it again.
    s->input->send("Dspo"_fc);
    s->input = nullptr;
    MemberFails(s, r);
  }
  ScanStatus(s);
  reply->input = s->input;
  reply->segmentStart = s->segment.startAddress;
  reply->nextBlockMode = s->deviceFlags & kDevFlagNoFreeCount;
  reply->newMember = 1;
  // From here on the member counts as the current one; the failures above leave the old index in
  // place.
  s->currentIndex = s->pendingIndex;
  ArcVol member;
  // The member is at hand after all, so the missing mark that scxChoices sets is taken back and
  // saved at once.
  if (s->set->send("RVIn"_fc, s->segment.memberIndex, &member) == 0 && member.state == 1) {
    s->set->send("RVMg"_fc, s->segment.memberIndex, 0);
    SaveCatalog(s, true);
  }
  // As long as no record was counted, the start follows the member actually read, so skipped
  // stretches do not count as scanned.
  if (s->recatalog && s->recordsCounted == 0) s->scanStart = reply->segmentStart;
  return 0;
}

intptr_t scxTask(ModuleData* self, EngineScavBlock* request) {
  ScxData* s = st(self);
  // Scheduled first, so the returns below and the exits from callbacks all lead to the disposal,
  // which flushes and releases.
  Thread()->TaskSched("EnOp"_fc, self, "Dspo"_fc);
  s->request = request;
  s->execution = request->execution;
  s->set = request->source;
  s->recatalog = request->recatalog != 0;
  // Null in a recatalog; the places that append unmet files test for it.
  s->resultTree = s->recatalog ? nullptr : request->resultTree;
  s->currentIndex = -1;
  s->kind = uint32_t(s->set->send("RGTS"_fc));
  uint32_t members = 0;
  s->set->send("RtMX"_fc, &members);
  s->singleMember = members == 1;
  if (!s->recatalog) {
    s->filesExpected = int32_t(s->set->send("RGNF"_fc));
    uint64_t used = 0;
    s->set->send("Gusd"_fc, &used);
    s->kbExpected = used / 1024;
    s->dataEnd = used;
  }
  s->scanner = NewOf(gXcaClass);
  const int32_t headerSize = request->scanVolume ? int32_t(request->scanVolume->send("VGDH"_fc)) : 0;
  intptr_t r = s->scanner ? s->scanner->send("Setu"_fc, self, s->execution, int32_t(s->recatalog), headerSize)
                          : kErrNotSupported;
  if (r != 0) {
    DebugLogf(kLog5, "scxTask: can't init archive reader, %E", r);
    return -1;
  }
  if (s->recatalog) {
    if ((r = s->set->send("FTLk"_fc))) return r;
    if (s->singleMember) {
      s->set->send("RGRc"_fc, &s->segment);
      if ((r = s->set->send("KTrn"_fc, s->segment.startAddress, 2, -1))) return r;
      // Asked for again because the restart address has to come from the segment as it stands
      // after 'KTrn'.
      s->set->send("RGRc"_fc, &s->segment);
    } else {
      s->set->send("RGSA"_fc, &s->segment, 1);
    }
    s->restart = s->segment.startAddress;
    s->segmentToAdd = true;
  }
  s->budget = MemAvail(1, 100) - kScxMinMemory;
  DebugLogf(kLog6, "scxTask: avail - minfree = %d, minfree = %d, minmem = %d", s->budget, kScxMinMemory,
            kScxMinMemory);
  // MemAvail has to report at least twice kScxMinMemory: one share was already taken off above,
  // and as much again must be left.
  if (s->budget < kScxMinMemory) {
    ReportError(s, kClassSetup, LoadKString(kPipelineTexts, "NMem"_fc));
    return -1;
  }
  // Set after the last plain failure; a run that returned earlier has nothing for scxFlush to
  // close.
  s->scanning = true;
  // Each round runs as its own task, so a callback can abandon a member deep inside the scanner
  // and still come back here with 1 to go on, or 0 to stop.
  while (Thread()->TaskSend("Eng1"_fc, self, "scxg"_fc) != 0) {
  }
  // An exit from 'EnOp' skips this line, which is how scxFlush tells a finished scan from one cut
  // short.
  s->completed = true;
  return 0;
}

// ---- The scanner's callbacks ----

intptr_t scxStartSeg(ModuleData* self, XcaData* xd, const archive::FASegment* h) {
  ScxData* s = st(self);
  uint64_t free = 0;
  if (s->input) s->input->send("ArGF"_fc, &free);
  // Closes the segment before this one, with the new start as its end, while s->segment still
  // describes it.
  SegmentDone(s, h->startAddress, h->memberPosition, free, false);
  const TDate date = DateOf(h->sessionDate);
  // Consecutive segments of one session share its tree; a new date closes the open session and
  // opens another.
  if (date != s->sessionDate || !s->sessionTree) {
    s->linkedDate = DateOf(h->snapshotDate);
    if (intptr_t r = SessionDone(s, false)) ExitTask("EnOp"_fc, r);
    s->filesSinceSave = 0;
    const intptr_t found = s->set->send("RSFd"_fc, &date);
    if (s->recatalog) {
      if (s->recordsCounted == 0) s->scanStart = h->startAddress;
      if (found < 0) {
        const TDate* linked = s->linkedDate.IsDefault() ? nullptr : &s->linkedDate;
        if (intptr_t r = s->set->send("RSNw"_fc, &date, h->treeKind, linked)) {
          ReportError(s, kClassCatalog, EngineReport("CrSn"_fc, {r}));
          ExitTask("EnOp"_fc, r);
        }
      }
    } else if (found < 0) {
      // The catalog does not know this session, so the scanner gets no tree to match against. No
      // segment is opened, and the next segment comes through this branch again.
      xd->tree = nullptr;
      return 0;
    }
    ModuleData* tree = nullptr;
    if (intptr_t r = s->set->send("RSRq"_fc, &date, ToWord(self), &tree, 0); r != 0 || !tree) {
      if (r == 0) r = kErrArcNoSession;
      ReportError(s, kClassCatalog, EngineReport("CLSn"_fc, {r}));
      ExitTask("EnOp"_fc, r);
    }
    s->sessionTree = tree;
    s->sessionDate = date;
    if (!s->recatalog) {
      // Cleared when the session is opened, so that what is unmarked at its end was not met by
      // this scan.
      tree->send("Tall"_fc, 0u, kXcaFound);
      s->sessionsMet.insert(date.ToFileTime());
    }
  }
  xd->tree = s->sessionTree;
  s->segmentOpen = true;
  s->filesInSegment = 0;
  s->recatalogValue = h->setId;
  // Set once, so the sessions recorded by one recatalog share the same date.
  if (s->recatalogDate.IsDefault()) s->recatalogDate.SetToCurrent();
  // Address, position and date come from the header just read; the member index stays as the login
  // or the catalog gave it.
  s->segment.startAddress = h->startAddress;
  s->segment.memberPosition = h->memberPosition;
  s->segment.sessionDate = date;
  return 0;
}

intptr_t scxStartState(ModuleData*) { return 0; }

// 'AESt': a snapshot file met in a recatalog is written to the scan folder, opened,
// and its snapshot added to the catalog.
intptr_t scxEndState(ModuleData* self, TMemory* memory) {
  ScxData* s = st(self);
  if (!s->recatalog || !memory) return 0;
  const TString name(kSnapshotName);
  // Each step below runs only if those before it gave 0, so a failure falls through to the two
  // disposals and one report. The scan goes on in any case, since 0 is returned.
  intptr_t r = s->request->scanVolume ? s->request->scanVolume->send("VSvH"_fc, &name, memory) : kErrNotSupported;
  ModuleData* file = nullptr;
  ModuleData* tree = nullptr;
  if (r == 0) {
    file = NewOf(gSnapFileClass);
    r = file ? file->send("Setu"_fc) : kErrNotSupported;
  }
  ArcState state;
  uint32_t sig = 0;
  if (r == 0) {
    TFileLoc loc;
    loc.Set(s->request->scanFolder, name);
    r = file->send("SFiO"_fc, &loc);
  }
  if (r == 0) r = file->send("STrR"_fc, &tree);
  if (r == 0 && !tree) r = kErrArcNoState;
  if (r == 0) r = file->send("SFGI"_fc, &state, &sig);
  if (r == 0) {
    state.snapshotDate = s->linkedDate;
    tree->send("Tgrn"_fc, &state.volumeUIName);
    r = s->set->send("KTAd"_fc, tree, &state, sig);
  }
  if (r == 0) {
    // The snapshot is tied to the open session and its linked date only after it was added,
    // because these calls need its refnum.
    s->set->send("KTSD"_fc, int32_t(state.refnum), &s->sessionDate);
    s->set->send("RSSS"_fc, &s->linkedDate, &s->sessionDate);
    r = file->send("SFLM"_fc, s->set, int32_t(state.refnum));
  }
  if (file) file->send("Dspo"_fc);
  if (tree) tree->send("Dspo"_fc);
  if (r != 0) ReportError(s, kClassCatalog, EngineReport("CrSt"_fc, {r}));
  return 0;
}

intptr_t scxDoneFile(ModuleData* self, TreeNodeInfo* node, int notCounted) {
  ScxData* s = st(self);
  if (!notCounted) ++s->filesCounted;
  // Counts also the records that are not counted as files; while it is 0 the start of the scan may
  // still move.
  ++s->recordsCounted;
  ++s->filesInSegment;
  ++s->filesSinceSave;
  if (node) {
    // Two halves, low word first: words 5 and 1 make 4294967301. Without a node the end of the
    // previous record stays in force.
    const uint64_t start = uint64_t(node->words[10]) << 32 | node->words[9];
    const uint64_t length = uint64_t(node->words[12]) << 32 | node->words[11];
    s->currentEnd = start + length;
  }
  CountKilobytes(s, s->currentEnd);
  Progress(s, false);
  return 0;
}

intptr_t scxGetMember(ModuleData* self, int32_t* member, TString* name) {
  ScxData* s = st(self);
  if (member) *member = s->segment.memberIndex;
  if (name) s->set->send("Gnam"_fc, name);
  return 0;
}

// ---- The device library's callbacks ----

intptr_t scxNextMember(ModuleData* self, RunDevSpData* rec) {
  DescribeMember(st(self), rec);
  return 0;
}

// 'RDCh': the member wanted is not at hand. -1 when the user gave it up (it is marked
// missing and the scan goes on after it) or said there are no more; 0 to wait.
intptr_t scxChoices(ModuleData* self, int32_t member, TString* name) {
  ScxData* s = st(self);
  const TString mediaName = MediaName(s);
  const TString empty;
  const TString& shown = name ? *name : empty;
  ArcSeg seg;
  if (s->recatalog) {
    const int r = Ask(kAskAbsentRecatalog, EngineReport("SxCM"_fc, {W(shown), W(mediaName)}));
    // A cancelled question is no decision, so the library goes on waiting for the member.
    if (r == kQueryCancelled) return 0;
    if (r == kQueryNo) {
      s->endReached = true;
      return -1;
    }
    s->set->send("RGSA"_fc, &seg, 0);
    // An index the set does not have yet cannot be marked missing, so an entry is made for it
    // first.
    if (member >= s->set->send("RVCt"_fc, 1)) {
      // A member past those known: a placeholder, closed, named by the time now.
      ArcLast last;
      last.index = uint32_t(seg.memberIndex);
      last.closed = 1;
      last.memberDate.SetToCurrent();
      const uint64_t secs = last.memberDate.ToFileTime() / 10000000ull;
      // Seconds since 1904: 9561628900 file-time seconds give 100. A clock set earlier gives 1,
      // since the id 0 stands for no medium in SegmentDone.
      last.memberId = secs > kMacEpochSeconds ? secs - kMacEpochSeconds : 1;
      TString none;
      s->set->send("RVSt"_fc, &last, 0, &none, &none);
      member = seg.memberIndex;
    }
  } else {
    const int r = Ask(kQueryChoice, EngineReport("CkRM"_fc, {W(shown), W(mediaName)}));
    if (r != kQueryAccepted) return 0;
    s->set->send("RVMg"_fc, member, 1);
    const intptr_t next = s->set->send("RGNx"_fc, member);
    // The scan resumes at the first segment after the lost member, or where the next one would be
    // added if nothing follows.
    if (next >= 0)
      s->set->send("RGGt"_fc, int32_t(next), &seg);
    else
      s->set->send("RGSA"_fc, &seg, 0);
    if (s->sessionTree) s->set->send("RMRg"_fc, s->sessionTree, &s->sessionDate, kMissingFlag, 0u);
  }
  s->set->send("RVMg"_fc, member, 1);
  s->currentEnd = 0;
  s->segmentToAdd = false;
  s->restart = seg.startAddress;
  ReportLine(s, kLevelMissing, EngineReport("RuMg"_fc, {W(shown)}));
  SaveCatalog(s, true);
  // The login then returns without a device, and scxRequest starts a round at the restart address
  // stored above.
  return -1;
}

intptr_t scxCancel(ModuleData* self) {
  ScxData* s = st(self);
  return s->execution ? s->execution->send("EnCQ"_fc) : 0;
}

// ---- Set-up and disposal ----

// The flush at disposal, run as task 'EnOp': the open session closed (a recatalog
// cut short writes what it read, asking first on a set of several members).
intptr_t scxFlush(ModuleData* self) {
  ScxData* s = st(self);
  if (!s->scanning) return 0;
  intptr_t r = 0;
  // A recatalog cut short with records read since its session was opened. Without such records the
  // other branch just closes the session.
  if (s->recatalog && !s->completed && s->input && s->filesSinceSave) {
    const bool several = s->set->send("RVCt"_fc, 1) > 1;
    if (several && Ask(kAskPartialSession, EngineReport("SxPS"_fc, {})) != kQueryAccepted) {
      Progress(s, true);
      // On a refusal nothing is recorded; the session tree stays reserved and is given back by
      // scxPreDispose.
      return 0;
    }
    uint64_t end = s->currentEnd;
    // No record end is known, so the end of the catalogued data stands in, and the segment is left
    // out of the catalog.
    if (end == 0) {
      s->set->send("Gusd"_fc, &end);
      s->segmentOpen = false;
    }
    SegmentDone(s, end, s->segment.memberPosition, 0, true);
    r = SessionDone(s, true);
  } else {
    r = SessionDone(s, true);
    // Only after a completed scan: in one cut short, the sessions not met may simply not have been
    // reached.
    if (r == 0 && !s->recatalog && s->completed && s->resultTree) r = ListUnmetSessions(s);
  }
  Progress(s, true);
  return r;
}

intptr_t scxSetup(ModuleData* self) {
  SliceState(self, gScxClass) |= kSliceSetUp;
  ScxData*& s = *SliceOf<ScxData*>(self, gScxClass);
  if (!s) s = new ScxData;
  s->self = self;
  return 0;
}

intptr_t scxPreDispose(ModuleData* self) {
  if (ScxData* s = st(self)) {
    // The flush needs the set, the session tree and the input, so it runs before they are let go.
    // Its code goes into the request.
    if (s->request) s->request->SetResult(int32_t(Thread()->TaskSend("EnOp"_fc, self, "scxf"_fc)));
    // Catches a tree the flush left reserved, such as after a refused question or an exit in the
    // middle of it.
    if (s->sessionTree) {
      s->set->send("RSRe"_fc, &s->sessionDate, ToWord(self));
      s->sessionTree = nullptr;
    }
    if (s->scanner) s->scanner->send("Dspo"_fc);
    s->scanner = nullptr;
    DropInput(s);
    // The set is null when the executor was set up but its task never ran.
    if (s->set) Logout(s);
  }
  return gScxClass->pass("PDsP"_fc);
}

intptr_t scxDispose(ModuleData* self) {
  ScxData*& s = *SliceOf<ScxData*>(self, gScxClass);
  delete s;
  s = nullptr;
  SliceState(self, gScxClass) |= kSliceTornDown;
  return gScxClass->pass("Dspo"_fc);
}

// 'EnBk': one scan in task 'EnOp' on the caller's thread.
intptr_t scxEngineBlock(ClassData* cls, EngineScavBlock* request) {
  if (!request || !request->source) return kErrBadArgument;
  ModuleData* x = NewOf(cls);
  request->executor = x;
  x->send("Setu"_fc);
  // The task disposes of the executor, so only the request may be used after this call.
  const intptr_t r = Thread()->TaskSend("EnOp"_fc, x, "scxt"_fc, request);
  return request->SetResult(int32_t(r));
}

void ScxClassBuild(ClassData* cls) {
  ModDefineClass(cls, "EnBk"_fc, Hnd<scxEngineBlock>);
  ModDefine(cls, "Setu"_fc, Hnd<scxSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<scxPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<scxDispose>);
  ModDefine(cls, "scxt"_fc, Hnd<scxTask>);
  ModDefine(cls, "scxg"_fc, Hnd<scxGo>);
  ModDefine(cls, "scxf"_fc, Hnd<scxFlush>);
  ModDefine(cls, "ArRq"_fc, Hnd<scxRequest>);
  ModDefine(cls, "ArDF"_fc, Hnd<scxDoneFile>);
  ModDefine(cls, "ArSS"_fc, Hnd<scxStartSeg>);
  ModDefine(cls, "ASSt"_fc, Hnd<scxStartState>);
  ModDefine(cls, "AESt"_fc, Hnd<scxEndState>);
  ModDefine(cls, "ArGM"_fc, Hnd<scxGetMember>);
  ModDefine(cls, "RDNx"_fc, Hnd<scxNextMember>);
  ModDefine(cls, "RDCh"_fc, Hnd<scxChoices>);
  ModDefine(cls, "RDCn"_fc, Hnd<scxCancel>);
}

void ScxBootProc(ModuleData* boot, ClassData* parent) {
  // The slice holds just a pointer; the state has members with constructors and is made with new
  // in scxSetup.
  ModBootClass(boot, parent, "@SCX"_fc, 0, sizeof(ScxData*), ScxClassBuild, &gScxClass);
}
ModuleData* gScxBoot = MakeBoot("@roo"_fc, ScxBootProc);

}  // namespace
