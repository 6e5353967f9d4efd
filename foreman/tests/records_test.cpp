// Script and execution records: defaults, Reset and copies of every record, and the
// stored form of an event against a hand-built fixture.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "foreman/records.h"
#include "windows/windows.h"

namespace {

// Runs one construct, reset and assign test over each listed record type, then checks how a script
// event is stored, read back, refused and ranked against older events. The generic test knows
// nothing of a record's fields: Dirty fills them, Reset judges the cleared state and Same judges a
// copy, all taken from the Fields specialization for that type. The clock in gNow moves only when
// a test changes it, so ticker readings compare exactly. The event's Dirty values also feed the
// storage tests and must agree with the bytes in kFixture.
std::atomic<uint64_t> gNow{1000};
uint64_t TestClock() { return gNow.load(); }

// The address is made up from n and has no object behind it. The records may hold, copy and
// compare such a pointer, but a Reset, assignment or destructor that followed or freed it would
// fault. Obj(3) is 0x3000.
ModuleData* Obj(int n) { return reinterpret_cast<ModuleData*>(uintptr_t(0x1000 * n)); }
// The step differs from that of Obj, but addresses can still meet across kinds: Dict(1) and Obj(2)
// are both 0x2000. Within one record, choose numbers that keep the addresses apart.
TDict* Dict(int n) { return reinterpret_cast<TDict*>(uintptr_t(0x2000 * n)); }
RNList* List(int n) { return reinterpret_cast<RNList*>(uintptr_t(0x3000 * n)); }
// n is a raw file-time count, not a number of days, so Day(5) and Day(6) differ by a single unit.
// That is enough for an equality check.
TDate Day(uint64_t n) { return TDate::FromFileTime(n); }
TInterval Ms(int64_t n) { return TInterval::FromMilliseconds(n); }

bool SameTicker(const TTicker& a, const TTicker& b) {
  // Both readings are taken against the same stopped clock, so two tickers with equal identity and
  // start give equal milliseconds. With a running clock the second read could already differ.
  return a.GetID() == b.GetID() && a.GetMilliseconds() == b.GetMilliseconds();
}
// A ticker named id that has run for 500 ms by the test clock.
TTicker RunTicker(uint32_t id) {
  // The clock is set back only while the ticker is constructed, so the ticker starts 500 ms in the
  // past and the clock ends where it began. With gNow at 1000 the ticker starts at 500 and reads
  // 500 afterwards. This needs TestClock to be installed, as RecordTest does, and gNow to be at
  // least 500, because it is unsigned.
  gNow -= 500;
  TTicker t(id);
  gNow += 500;
  return t;
}
// Reset restarts the ticker and keeps its identity.
bool TickerRestarted(const TTicker& t, uint32_t id) { return t.GetID() == id && t.GetMilliseconds() == 0; }

// Per record: every field made non-default; the state Reset leaves, judged against the
// dirty record it was reset from; and equality of what the assignment copies.
template <class T>
struct Fields;

// A field added to a record has to be added to all three functions here. Left out of Dirty, it
// keeps its default and the later checks on it prove nothing. Left out of Reset or Same, it is not
// checked at all.
template <>
struct Fields<ExecInfo> {
  static void Dirty(ExecInfo& r) {
    r.itemIndex = 1, r.itemCount = 2, r.passNumber = 1, r.passKind = 2;
    r.date = Day(5);
    r.ticker = RunTicker(0x40585430);
    // Different values in neighbouring fields of one type make a copy that crosses them visible:
    // with 6, 7 and 8, exchanging stored and processed would fail Same.
    r.kbUncompressed = 6, r.kbStored = 7, r.kbProcessed = 8;
    r.itemName = u"item", r.destinationName = u"dest";
  }
  static bool Reset(const ExecInfo& r, const ExecInfo& dirty) {
    // The ticker is the one field not compared with zero or a default. It must read 0 ms but still
    // carry the identity of the dirty record, which is why that record is passed in.
    return !r.itemIndex && !r.itemCount && !r.passNumber && !r.passKind && r.date.IsDefault() &&
           TickerRestarted(r.ticker, dirty.ticker.GetID()) && !r.kbUncompressed && !r.kbStored &&
           !r.kbProcessed && !r.itemName.Length() && !r.destinationName.Length();
  }
  static bool Same(const ExecInfo& a, const ExecInfo& b) {
    return a.itemIndex == b.itemIndex && a.itemCount == b.itemCount && a.passNumber == b.passNumber &&
           a.passKind == b.passKind && a.date == b.date && SameTicker(a.ticker, b.ticker) &&
           a.kbUncompressed == b.kbUncompressed && a.kbStored == b.kbStored && a.kbProcessed == b.kbProcessed &&
           a.itemName == b.itemName && a.destinationName == b.destinationName;
  }
};

template <>
struct Fields<StatParms> {
  // This ticker has another identity than the one in ExecInfo. Same compares it, so assignment has
  // to carry the identity over and not just the running time.
  static void Dirty(StatParms& r) {
    r.amounts = 1, r.paneLayout = 9, r.itemCount = 3;
    r.name = u"exec";
    r.ticker = RunTicker(0x40585243);
  }
  static bool Reset(const StatParms& r, const StatParms& dirty) {
    return !r.amounts && !r.paneLayout && !r.itemCount && !r.name.Length() &&
           TickerRestarted(r.ticker, dirty.ticker.GetID());
  }
  static bool Same(const StatParms& a, const StatParms& b) {
    return a.amounts == b.amounts && a.paneLayout == b.paneLayout && a.itemCount == b.itemCount &&
           a.name == b.name && SameTicker(a.ticker, b.ticker);
  }
};

template <>
struct Fields<StatEngineInfo> {
  static void Dirty(StatEngineInfo& r) {
    // The nested summary is filled, and later judged, by the ExecInfo specialization, so a field
    // added there is covered here as well.
    Fields<ExecInfo>::Dirty(r.summary);
    r.progress.itemsLeft = 1, r.progress.kbLeft = 2, r.progress.itemsDone = 3;
    // Only the last spare word is set. A copy that stopped before the end of the array would leave
    // it 0 and fail the memcmp in Same.
    r.progress.kbDone = 4, r.progress.kbArchived = 5, r.progress.spare[3] = 6;
    r.rate = 7, r.itemCompression = 8, r.executionRate = 9, r.executionCompression = 10;
    r.startDate = Day(11);
    r.compressionKnown = 1;
    r.timeRemaining = Ms(12);
  }
  // Split out because the progress part is a record of its own inside the engine information. All
  // four spare words must be zero too, not just the one Dirty sets.
  static bool ProgressReset(const EngineProgress& p) {
    return !p.itemsLeft && !p.kbLeft && !p.itemsDone && !p.kbDone && !p.kbArchived && !p.spare[0] &&
           !p.spare[1] && !p.spare[2] && !p.spare[3];
  }
  static bool Reset(const StatEngineInfo& r, const StatEngineInfo& dirty) {
    // The dirty summary is handed on because its ticker identity must survive the reset of the
    // outer record as well.
    return Fields<ExecInfo>::Reset(r.summary, dirty.summary) && ProgressReset(r.progress) && !r.rate &&
           !r.itemCompression && !r.executionRate && !r.executionCompression && r.startDate.IsDefault() &&
           !r.compressionKnown && r.timeRemaining == TInterval();
  }
  // The progress copies as EngineProgress does: its twelve words.
  static bool Same(const StatEngineInfo& a, const StatEngineInfo& b) {
    const EngineProgress &p = a.progress, &q = b.progress;
    return Fields<ExecInfo>::Same(a.summary, b.summary) && p.itemsLeft == q.itemsLeft && p.kbLeft == q.kbLeft &&
           p.itemsDone == q.itemsDone && p.kbDone == q.kbDone && p.kbArchived == q.kbArchived &&
           std::memcmp(p.spare, q.spare, sizeof p.spare) == 0 && a.rate == b.rate &&
           a.itemCompression == b.itemCompression && a.executionRate == b.executionRate &&
           a.executionCompression == b.executionCompression && a.startDate == b.startDate &&
           a.compressionKnown == b.compressionKnown && a.timeRemaining == b.timeRemaining;
  }
};

template <>
struct Fields<ExecStatus> {
  static void Dirty(ExecStatus& r) {
    r.executionStart = Day(1), r.itemStart = Day(2);
    r.scriptReference = 3, r.itemRefnum = 4, r.loginRefnum = 5, r.destinationRefnum = 6;
    r.destinationClient = 7, r.flags = 1;
  }
  // The second parameter is unused here but has to stay, because the typed test calls Reset with
  // the same two arguments for each record type.
  static bool Reset(const ExecStatus& r, const ExecStatus&) {
    return r.executionStart.IsDefault() && r.itemStart.IsDefault() && !r.scriptReference && !r.itemRefnum &&
           !r.loginRefnum && !r.destinationRefnum && !r.destinationClient && !r.flags;
  }
  static bool Same(const ExecStatus& a, const ExecStatus& b) {
    return a.executionStart == b.executionStart && a.itemStart == b.itemStart &&
           a.scriptReference == b.scriptReference && a.itemRefnum == b.itemRefnum &&
           a.loginRefnum == b.loginRefnum && a.destinationRefnum == b.destinationRefnum &&
           a.destinationClient == b.destinationClient && a.flags == b.flags;
  }
};

// The fourteen integer words of an event, in their order in the record.
std::array<uint32_t, 14> Words(const ScriptEvent& e) {
  // Each 64-bit amount gives two words, low half first, matching the little-endian block. For
  // kbDone 0x0000000500000007 the seventh word is 7 and the eighth is 5. The order matters beyond
  // comparison, since the word numbering test picks entries by position. Dates and intervals are
  // not among the words and have to be compared separately.
  return {uint32_t(e.script),     uint32_t(e.storageSet), uint32_t(e.volume),       uint32_t(e.verified),
          uint32_t(e.mediaAction), uint32_t(e.spare1),    uint32_t(e.kbDone),       uint32_t(e.kbDone >> 32),
          uint32_t(e.errorCount), uint32_t(e.result),     uint32_t(e.filesDone),    uint32_t(e.spare2),
          uint32_t(e.kbProcessed), uint32_t(e.kbProcessed >> 32)};
}

template <>
struct Fields<ScriptEvent> {
  static void Dirty(ScriptEvent& r) {
    // These values are also the content of kFixture. Changing a stored one, such as verified or
    // the media action, means changing the bytes there too. Script, storage set and volume are not
    // in the block and can change freely as long as they are not zero.
    r.script = 11, r.storageSet = 12, r.volume = 13, r.verified = 1, r.mediaAction = kMediaRecycle;
    r.spare1 = 0x11223344, r.kbDone = 0x0000000500000007ull, r.errorCount = 3, r.result = -1201;
    // The upper half of kbProcessed is 0x12 and the lower 0x3456789A, so a 64-bit amount cut to 32
    // bits or stored with its halves exchanged is noticed. The negative spare and result do the
    // same for sign handling.
    r.filesDone = 42, r.spare2 = -5, r.kbProcessed = 0x000000123456789Aull;
    // The duration of 90061001 ms is one day, one hour, one minute, one second and one
    // millisecond, so a loss in any of these units changes the value.
    r.begin = Day(0x01D0000000000001ull), r.duration = Ms(90061001), r.idleTime = Ms(1500);
    r.executionStart = Day(0x01D0000000000000ull);
  }
  static bool Reset(const ScriptEvent& r, const ScriptEvent&) {
    // The array with empty braces is all zeros, so one comparison covers the fourteen words, both
    // halves of the 64-bit amounts included.
    return Words(r) == std::array<uint32_t, 14>{} && r.begin.IsDefault() && r.duration == TInterval() &&
           r.idleTime == TInterval() && r.executionStart.IsDefault();
  }
  static bool Same(const ScriptEvent& a, const ScriptEvent& b) {
    return Words(a) == Words(b) && a.begin == b.begin && a.duration == b.duration && a.idleTime == b.idleTime &&
           a.executionStart == b.executionStart;
  }
};

template <>
struct Fields<ScriptExecBlock> {
  static void Dirty(ScriptExecBlock& r) { r.script = 1, r.runEntry = 2, r.when = Day(3); }
  static bool Reset(const ScriptExecBlock& r, const ScriptExecBlock&) {
    return !r.script && !r.runEntry && r.when.IsDefault();
  }
  static bool Same(const ScriptExecBlock& a, const ScriptExecBlock& b) {
    return a.script == b.script && a.runEntry == b.runEntry && a.when == b.when;
  }
};

template <>
struct Fields<RunInfo> {
  static void Dirty(RunInfo& r) {
    r.date = Day(1), r.action = 0x01020304, r.thread = 3, r.count = 4, r.kind = 5, r.flags = 6, r.day = 7,
    r.skipped = 8;
  }
  static bool Reset(const RunInfo& r, const RunInfo&) {
    return r.date.IsDefault() && !r.action && !r.thread && !r.count && !r.kind && !r.flags && !r.day && !r.skipped;
  }
  static bool Same(const RunInfo& a, const RunInfo& b) {
    return a.date == b.date && a.action == b.action && a.thread == b.thread && a.count == b.count &&
           a.kind == b.kind && a.flags == b.flags && a.day == b.day && a.skipped == b.skipped;
  }
};

template <>
struct Fields<ScriptItem> {
  static void Dirty(ScriptItem& r) {
    // The state constant must not be zero for this to work. Reset is recognised by zero fields, so
    // a zero here would look the same before and after it.
    r.entry = 1, r.state = kScriptItemHeldClosed, r.spare = 3, r.nextChange = Day(4), r.nextChangeKind = 2;
    r.nextOpening = Day(5), r.script = 6, r.todFlags = 1;
  }
  static bool Reset(const ScriptItem& r, const ScriptItem&) {
    return !r.entry && !r.state && !r.spare && r.nextChange.IsDefault() && !r.nextChangeKind &&
           r.nextOpening.IsDefault() && !r.script && !r.todFlags;
  }
  static bool Same(const ScriptItem& a, const ScriptItem& b) {
    return a.entry == b.entry && a.state == b.state && a.spare == b.spare && a.nextChange == b.nextChange &&
           a.nextChangeKind == b.nextChangeKind && a.nextOpening == b.nextOpening && a.script == b.script &&
           a.todFlags == b.todFlags;
  }
};

template <>
struct Fields<DestItem> {
  // The negative result checks that the sign survives the copy. Reset must still bring it to 0.
  static void Dirty(DestItem& r) { r.entry = 1, r.state = 3, r.lastResult = -2241, r.storageSet = 4, r.spare = 5; }
  static bool Reset(const DestItem& r, const DestItem&) {
    return !r.entry && !r.state && !r.lastResult && !r.storageSet && !r.spare;
  }
  static bool Same(const DestItem& a, const DestItem& b) {
    return a.entry == b.entry && a.state == b.state && a.lastResult == b.lastResult &&
           a.storageSet == b.storageSet && a.spare == b.spare;
  }
};

template <>
struct Fields<TrigItem> {
  static void Dirty(TrigItem& r) {
    // Two flags are set together, so an assignment that kept only one of them would fail the
    // comparison in Same.
    r.entry = 1, r.scriptEntry = 2, r.state = 9, r.flags = kTrigLatestFailed | kTrigNew, r.runItems = 3;
    r.script = 4, r.client = 5, r.volume = 6, r.latestEvent = 7, r.destination = 8, r.sortClass = 3;
    r.lastCheck = Day(9), r.due = Day(10), r.latestRun = Day(11), r.requested = Day(12);
    // The lists are compared by address and never opened. List(1) and List(2) are different
    // addresses, so exchanging events and volumes would show.
    r.latestExecution = Day(13), r.events = List(1), r.volumes = List(2);
  }
  static bool Reset(const TrigItem& r, const TrigItem&) {
    return !r.entry && !r.scriptEntry && !r.state && !r.flags && !r.runItems && !r.script && !r.client &&
           !r.volume && !r.latestEvent && !r.destination && !r.sortClass && r.lastCheck.IsDefault() &&
           r.due.IsDefault() && r.latestRun.IsDefault() && r.requested.IsDefault() &&
           r.latestExecution.IsDefault() && !r.events && !r.volumes;
  }
  static bool Same(const TrigItem& a, const TrigItem& b) {
    return a.entry == b.entry && a.scriptEntry == b.scriptEntry && a.state == b.state && a.flags == b.flags &&
           a.runItems == b.runItems && a.script == b.script && a.client == b.client && a.volume == b.volume &&
           a.latestEvent == b.latestEvent && a.destination == b.destination && a.sortClass == b.sortClass &&
           a.lastCheck == b.lastCheck && a.due == b.due && a.latestRun == b.latestRun &&
           a.requested == b.requested && a.latestExecution == b.latestExecution && a.events == b.events &&
           a.volumes == b.volumes;
  }
};

template <>
struct Fields<ExacIBlock> {
  static void Dirty(ExacIBlock& r) { r.destination = Obj(1), r.destinationRefnum = 2, r.sources = Dict(3); }
  static bool Reset(const ExacIBlock& r, const ExacIBlock&) {
    return !r.destination && !r.destinationRefnum && !r.sources;
  }
  static bool Same(const ExacIBlock& a, const ExacIBlock& b) {
    return a.destination == b.destination && a.destinationRefnum == b.destinationRefnum && a.sources == b.sources;
  }
};

template <>
struct Fields<ExduIBlock> {
  static void Dirty(ExduIBlock& r) {
    // The values follow the position of the fields, 1 to 12. No two of them are equal, so a field
    // copied from the wrong neighbour fails Same. Keep the numbers distinct when adding a field.
    r.mode = 1, r.sourceVolume = Obj(2), r.destinationVolume = Obj(3), r.sourceTree = Obj(4);
    r.copyTree = Obj(5), r.destinationTree = Obj(6), r.sourceRefnum = 7, r.destinationRefnum = 8;
    r.sourceClientRefnum = 9, r.sourceClientConnection = Obj(10), r.destinationClientRefnum = 11;
    r.destinationClientConnection = Obj(12);
  }
  static bool Reset(const ExduIBlock& r, const ExduIBlock&) {
    return !r.mode && !r.sourceVolume && !r.destinationVolume && !r.sourceTree && !r.copyTree &&
           !r.destinationTree && !r.sourceRefnum && !r.destinationRefnum && !r.sourceClientRefnum &&
           !r.sourceClientConnection && !r.destinationClientRefnum && !r.destinationClientConnection;
  }
  static bool Same(const ExduIBlock& a, const ExduIBlock& b) {
    return a.mode == b.mode && a.sourceVolume == b.sourceVolume && a.destinationVolume == b.destinationVolume &&
           a.sourceTree == b.sourceTree && a.copyTree == b.copyTree && a.destinationTree == b.destinationTree &&
           a.sourceRefnum == b.sourceRefnum && a.destinationRefnum == b.destinationRefnum &&
           a.sourceClientRefnum == b.sourceClientRefnum && a.sourceClientConnection == b.sourceClientConnection &&
           a.destinationClientRefnum == b.destinationClientRefnum &&
           a.destinationClientConnection == b.destinationClientConnection;
  }
};

template <>
struct Fields<ExreIBlock> {
  static void Dirty(ExreIBlock& r) {
    r.mode = 3, r.storageSet = Obj(1), r.destinationVolume = Obj(2), r.restoreTree = Obj(3);
    r.destinationTree = Obj(4), r.snapshotTreeKind = 0x40504354, r.storageSetRefnum = 5;
    r.destinationRefnum = 6, r.destinationClientRefnum = 7, r.destinationClientConnection = Obj(8);
  }
  static bool Reset(const ExreIBlock& r, const ExreIBlock&) {
    return !r.mode && !r.storageSet && !r.destinationVolume && !r.restoreTree && !r.destinationTree &&
           !r.snapshotTreeKind && !r.storageSetRefnum && !r.destinationRefnum && !r.destinationClientRefnum &&
           !r.destinationClientConnection;
  }
  static bool Same(const ExreIBlock& a, const ExreIBlock& b) {
    // Pointers are compared by address, so an assignment that made its own copy of a tree or
    // volume would fail here. Copies of the record share what it points to.
    return a.mode == b.mode && a.storageSet == b.storageSet && a.destinationVolume == b.destinationVolume &&
           a.restoreTree == b.restoreTree && a.destinationTree == b.destinationTree &&
           a.snapshotTreeKind == b.snapshotTreeKind && a.storageSetRefnum == b.storageSetRefnum &&
           a.destinationRefnum == b.destinationRefnum && a.destinationClientRefnum == b.destinationClientRefnum &&
           a.destinationClientConnection == b.destinationClientConnection;
  }
};

template <>
struct Fields<ExrvIBlock> {
  static void Dirty(ExrvIBlock& r) {
    // The two dictionaries are 0x2000 and 0x4000 and the connection is 0x5000, so the three
    // pointers stay distinct although they come from different helpers.
    r.mode = 2, r.unused = 1, r.trees = Dict(1), r.sets = Dict(2), r.destinationRefnum = 3;
    r.clientRefnum = 4, r.clientConnection = Obj(5);
  }
  static bool Reset(const ExrvIBlock& r, const ExrvIBlock&) {
    return !r.mode && !r.unused && !r.trees && !r.sets && !r.destinationRefnum && !r.clientRefnum &&
           !r.clientConnection;
  }
  static bool Same(const ExrvIBlock& a, const ExrvIBlock& b) {
    return a.mode == b.mode && a.unused == b.unused && a.trees == b.trees && a.sets == b.sets &&
           a.destinationRefnum == b.destinationRefnum && a.clientRefnum == b.clientRefnum &&
           a.clientConnection == b.clientConnection;
  }
};

template <>
struct Fields<ExsvIBlock> {
  static void Dirty(ExsvIBlock& r) { r.storageSet = Obj(1), r.storageSetRefnum = 2; }
  static bool Reset(const ExsvIBlock& r, const ExsvIBlock&) { return !r.storageSet && !r.storageSetRefnum; }
  static bool Same(const ExsvIBlock& a, const ExsvIBlock& b) {
    return a.storageSet == b.storageSet && a.storageSetRefnum == b.storageSetRefnum;
  }
};

template <>
struct Fields<StateData> {
  static void Dirty(StateData& r) {
    r.requestValue = 1, r.date = Day(2), r.destination = Obj(3), r.sourceTree = Obj(4);
    r.destinationTree = Obj(5), r.dictionary = Dict(6), r.flat = 1, r.modeZero = 1;
  }
  static bool Reset(const StateData& r, const StateData&) {
    return !r.requestValue && r.date.IsDefault() && !r.destination && !r.sourceTree && !r.destinationTree &&
           !r.dictionary && !r.flat && !r.modeZero;
  }
  static bool Same(const StateData& a, const StateData& b) {
    return a.requestValue == b.requestValue && a.date == b.date && a.destination == b.destination &&
           a.sourceTree == b.sourceTree && a.destinationTree == b.destinationTree && a.dictionary == b.dictionary &&
           a.flat == b.flat && a.modeZero == b.modeZero;
  }
};

template <>
struct Fields<BackupStats> {
  static void Dirty(BackupStats& r) {
    // The head takes 1 to 5 and the tail 8 to 15. No element is zero, so one that Reset missed or
    // the assignment skipped stands out.
    for (int i = 0; i < 5; ++i) r.head[i] = i + 1;
    r.date = Day(6);
    r.interval = Ms(7);
    for (int i = 0; i < 8; ++i) r.tail[i] = i + 8;
  }
  // The interval keeps its value.
  static bool Reset(const BackupStats& r, const BackupStats& dirty) {
    // The arrays are searched for the first word that is not zero. The date and the interval lie
    // outside them and are judged in the return below.
    for (int32_t w : r.head)
      if (w) return false;
    for (int32_t w : r.tail)
      if (w) return false;
    // Every other record loses its intervals on Reset, this one does not: the 7 ms set by Dirty
    // must still be there. For a newly made record the check compares the interval with itself and
    // says nothing about its default.
    return r.date.IsDefault() && r.interval == dirty.interval;
  }
  static bool Same(const BackupStats& a, const BackupStats& b) {
    return std::memcmp(a.head, b.head, sizeof a.head) == 0 && a.date == b.date && a.interval == b.interval &&
           std::memcmp(a.tail, b.tail, sizeof a.tail) == 0;
  }
};

template <class T>
class RecordTest : public ::testing::Test {
 protected:
  // The clock has to be installed before the test body makes its first record, because a ticker
  // takes its start from it at construction.
  void SetUp() override { WinSetClock(TestClock); }
  void TearDown() override { WinSetClock(nullptr); }
};

using Records = ::testing::Types<ExecInfo, StatParms, StatEngineInfo, ExecStatus, ScriptEvent, ScriptExecBlock,
                                 RunInfo, ScriptItem, DestItem, TrigItem, ExacIBlock, ExduIBlock, ExreIBlock,
                                 ExrvIBlock, ExsvIBlock, StateData, BackupStats>;
// Each type in the list needs its own Fields specialization. The general template is only
// declared, so a record without one stops the build instead of going untested.
TYPED_TEST_SUITE(RecordTest, Records);

TYPED_TEST(RecordTest, ConstructResetAndAssign) {
  using F = Fields<TypeParam>;
  TypeParam made;
  // A new record is passed as its own reference, so the identity check is trivially true here.
  // What counts is that the fields are empty and the ticker reads 0, which holds because the clock
  // has not moved since construction.
  EXPECT_TRUE(F::Reset(made, made)) << "a new record is reset";

  TypeParam dirty;
  F::Dirty(dirty);
  TypeParam copy;
  copy = dirty;
  EXPECT_TRUE(F::Same(copy, dirty)) << "assignment";
  // The branch is discarded at compile time for a record that cannot be copy-constructed, so such
  // types can stay in the list and are tested by assignment alone.
  if constexpr (std::is_copy_constructible_v<TypeParam>) {
    TypeParam built(dirty);
    EXPECT_TRUE(F::Same(built, dirty)) << "copy constructor";
  }

  TypeParam reset;
  F::Dirty(reset);
  // By now the ticker in this record would read 750: 500 from RunTicker and 250 from this step. If
  // Reset only cleared the fields and left the ticker running, the check below would see 750
  // instead of 0.
  gNow += 250;  // a restarted ticker reads 0 however long it ran
  reset.Reset();
  // The reference is the other dirty record, not this one's earlier state. That works because both
  // were filled by the same Dirty and so share ticker identity and, in BackupStats, the interval.
  EXPECT_TRUE(F::Reset(reset, dirty)) << "Reset";

  // A reset record assigned again takes every copied field, the ticker's identity and value too.
  reset = dirty;
  // Both tickers must now read 750. An assignment that restarted the ticker instead of copying its
  // start would give 0 on the left side.
  EXPECT_TRUE(F::Same(reset, dirty)) << "assignment after Reset";
}

TEST(ExecInfoTest, ConstructorNamesTheTicker) {
  ExecInfo info(0x40585430);
  // Only the identity is read, so this test does not depend on the elapsed time and needs no test
  // clock.
  EXPECT_EQ(info.ticker.GetID(), 0x40585430u);
}

TEST(ActionWordTest, ConstructResetAndSharedAssignment) {
  ScriptAction script(5);
  BackupAction backup(9);
  EXPECT_EQ(script.word, 5);
  // The two action types can be assigned to each other, and the target takes the source's word: 5
  // becomes 9.
  script = backup;
  EXPECT_EQ(script.word, 9);
  backup.Reset();
  EXPECT_EQ(backup.word, 0);
  BackupAction other(3);
  backup = other;
  EXPECT_EQ(backup.word, 3);
}

// ---- Stored form of an event ---------------------------------------------------------

// The event of the fixture: the integers stored in the block (the others are not in it).
ScriptEvent FixtureEvent() {
  ScriptEvent e;
  // Built from the same Dirty as the typed test, so there is one set of values to keep in step
  // with kFixture. The dates, intervals and the first three integers are filled as well, though
  // none of them reaches the block.
  Fields<ScriptEvent>::Dirty(e);
  return e;
}

// Hand-built: header 'SEs.' 256 256, then the words; 0xEE where nothing is written.
const uint8_t kFixture[72] = {
    0x2E, 0x73, 0x45, 0x53, 0x00, 0x01, 0x00, 0x01,  // 'SEs.', 256, 256
    0x01, 0x00, 0x00, 0x00,                          // 8 verified 1
    0x01, 0x00, 0x00, 0x00,                          // 12 media action 1
    0x44, 0x33, 0x22, 0x11,                          // 16 first spare
    0xFB, 0xFF, 0xFF, 0xFF,                          // 20 second spare -5
    0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // 24 kilobytes done
    0x03, 0x00, 0x00, 0x00,                          // 32 errors 3
    0x4F, 0xFB, 0xFF, 0xFF,                          // 36 result -1201
    0x2A, 0x00, 0x00, 0x00,                          // 40 files 42
    0xEE, 0xEE, 0xEE, 0xEE,                          // 44 not written
    0x9A, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00,  // 48 kilobytes processed
    0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,  // 56 not written
    0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
};

// The integers that the block holds, compared one by one.
void ExpectStoredWords(const ScriptEvent& got, const ScriptEvent& want) {
  // Script, storage set, volume and the dates are left out on purpose, since Import does not set
  // them. A full Same would fail on a correctly read event. Comparing field by field also names
  // the field that differs.
  EXPECT_EQ(got.verified, want.verified);
  EXPECT_EQ(got.mediaAction, want.mediaAction);
  EXPECT_EQ(got.spare1, want.spare1);
  EXPECT_EQ(got.spare2, want.spare2);
  EXPECT_EQ(got.kbDone, want.kbDone);
  EXPECT_EQ(got.errorCount, want.errorCount);
  EXPECT_EQ(got.result, want.result);
  EXPECT_EQ(got.filesDone, want.filesDone);
  EXPECT_EQ(got.kbProcessed, want.kbProcessed);
}

TEST(ScriptEventStoreTest, WritesTheFixture) {
  // The buffer is filled with 0xEE beforehand, the same value kFixture has at the unwritten
  // places. If Export cleared or wrote bytes 44 to 47 or 56 to 71, the comparison would fail.
  std::vector<uint8_t> buf(72, 0xEE);
  EXPECT_EQ(FixtureEvent().Export(buf.data(), int(buf.size())), 72);
  EXPECT_EQ(0, std::memcmp(buf.data(), kFixture, 72));
}

TEST(ScriptEventStoreTest, ReadsTheFixtureBackEqual) {
  ScriptEvent e;
  e.Reset();
  // These are given values other than zero and other than those of the fixture event, so the
  // checks below can tell a kept field from one that was cleared or overwritten.
  e.script = 1, e.storageSet = 2, e.volume = 3;  // not in the block: kept
  e.begin = Day(4);
  // The return value is the number of bytes read. The assertion ends the test on an error code,
  // since the field checks would mean nothing after a refused block.
  ASSERT_EQ(e.Import(kFixture, 72), 72);
  ExpectStoredWords(e, FixtureEvent());
  EXPECT_EQ(e.script, 1);
  EXPECT_EQ(e.storageSet, 2);
  EXPECT_EQ(e.volume, 3);
  EXPECT_EQ(e.begin, Day(4));
}

// The same block described by the record's integer words, numbered 1 to 14 in their
// order: word 4 at 8, 5 at 12, 6 at 16, 12 at 20, 7 to 11 from 24, 13 at 48, 14 at 52.
TEST(ScriptEventStoreTest, WordNumberingDescribesTheSameBlock) {
  // Words are counted from 1, so script is word 1 and the index into the array is one less. Words
  // 1 to 3 have no place because they are not stored, and word 12, the second spare, comes before
  // word 7. Word 8 at offset 28 is the upper half of kbDone, which is 5.
  const struct {
    int word;
    int offset;
  } kPlaces[] = {{4, 8}, {5, 12}, {6, 16}, {12, 20}, {7, 24}, {8, 28}, {9, 32}, {10, 36}, {11, 40}, {13, 48}, {14, 52}};
  std::array<uint32_t, 14> words = Words(FixtureEvent());
  std::vector<uint8_t> built(72, 0xEE);
  // This writes the eight header bytes. The tag 0x5345732E in little-endian order gives 2E 73 45
  // 53, and each 256 gives 00 01, as at the start of kFixture.
  _initpersist(built.data(), 0x5345732E, 256, 256);
  for (const auto& p : kPlaces) PutLE32(built.data() + p.offset, words[p.word - 1]);
  EXPECT_EQ(0, std::memcmp(built.data(), kFixture, 72));

  ScriptEvent e;
  e.Reset();
  ASSERT_EQ(e.Import(built.data(), 72), 72);
  std::array<uint32_t, 14> got = Words(e);
  // The same table is used in the other direction, so each place is checked for both writing and
  // reading. Only the listed words are compared; words 1 to 3 remain as Reset left them.
  for (const auto& p : kPlaces) EXPECT_EQ(got[p.word - 1], words[p.word - 1]) << "word " << p.word;
  // Index 8 is word 9. The literal values here tie the numbering to known fields, which a shared
  // mistake in Words and the table could otherwise hide.
  EXPECT_EQ(got[8], 3u) << "errors";
  EXPECT_EQ(int32_t(got[9]), -1201) << "result";
}

TEST(ScriptEventStoreTest, UnnamedBytesAreNeitherWrittenNorRead) {
  std::vector<uint8_t> buf(kFixture, kFixture + 72);
  // Each unnamed byte gets its own offset as value, so a change, a shift or a clearing of any of
  // them can be seen.
  for (int i : {44, 45, 46, 47}) buf[i] = uint8_t(i);
  for (int i = 56; i < 72; ++i) buf[i] = uint8_t(i);
  ScriptEvent e;
  e.Reset();
  ASSERT_EQ(e.Import(buf.data(), 72), 72);
  ExpectStoredWords(e, FixtureEvent());
  // Export writes over a copy of the block that was read. The named bytes are rewritten with equal
  // values and the others must be left alone, so the whole buffer has to come out unchanged.
  std::vector<uint8_t> out = buf;
  ASSERT_EQ(e.Export(out.data(), 72), 72);
  EXPECT_EQ(out, buf);
}

TEST(ScriptEventStoreTest, RefusesShortOrDamagedInput) {
  // Each case either shortens the block or overwrites one 16-bit field of the header, and names
  // the exact error expected. The two version fields are checked in opposite directions: 257 at
  // offset 4 is too new, 255 at offset 6 is too old, and 0 at offset 6 counts as malformed rather
  // than old.
  struct Case {
    const char* what;
    int size;
    int at;          // 16-bit field to change, or -1
    uint16_t value;
    int code;
  };
  const Case kCases[] = {
      {"one byte short", 71, -1, 0, kErrStoreShort},
      {"empty", 0, -1, 0, kErrStoreShort},
      {"other tag", 72, 0, 0x732F, kErrPersistWrongTag},
      {"not a header", 72, 2, 0x8053, kErrPersistMalformed},
      {"newer version", 72, 4, 257, kErrPersistTooNew},
      {"older version", 72, 6, 255, kErrPersistTooOld},
      {"version 0", 72, 6, 0, kErrPersistMalformed},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> buf(kFixture, kFixture + c.size);
    // PutLE16 is given no buffer size, so a case that changes a field must have a block of at
    // least that offset plus two bytes. The value 0x732F at offset 0 turns the tag into
    // 0x5345732F.
    if (c.at >= 0) PutLE16(buf.data() + c.at, c.value);
    ScriptEvent e = FixtureEvent();
    // The block holds 1 here, so 77 shows whether Import stored anything before it found the
    // error. A refused block must leave the event as it was.
    e.verified = 77;
    EXPECT_EQ(e.Import(buf.data(), c.size), c.code) << c.what;
    EXPECT_EQ(e.verified, 77) << c.what << ": the event keeps its value";
  }
}

TEST(ScriptEventStoreTest, RefusesAByteReversedBlock) {
  std::vector<uint8_t> buf(kFixture, kFixture + 72);
  // Only the header is reversed: the tag becomes 53 45 73 2E and each 256 becomes 01 00. The words
  // after it keep their order, so the header alone must be enough for the refusal, and the block
  // is not converted.
  std::swap(buf[0], buf[3]), std::swap(buf[1], buf[2]);
  std::swap(buf[4], buf[5]), std::swap(buf[6], buf[7]);
  ScriptEvent e;
  e.Reset();
  EXPECT_EQ(e.Import(buf.data(), 72), kErrPersistOtherOrder);
  // The field was 0 after Reset and the block holds 1, so this shows that nothing was taken over.
  EXPECT_EQ(e.verified, 0);
}

TEST(ScriptEventStoreTest, WritesNothingWithoutRoom) {
  std::vector<uint8_t> buf(71, 0xEE);
  // With 71 bytes the block is one short. The room has to be checked before the first write,
  // because the next check wants every byte still at 0xEE, the header included.
  EXPECT_EQ(FixtureEvent().Export(buf.data(), 71), kErrStoreRoom);
  EXPECT_EQ(buf, std::vector<uint8_t>(71, 0xEE));
}

}  // namespace

namespace {

// ---- Which older events a new one replaces ---------------------------------------------

ScriptEvent Event(int32_t script, int32_t set, int32_t volume, int32_t result) {
  ScriptEvent e;
  // Reset comes first so that fields not named by the parameters are the same in every event of
  // the table, and only script, set, volume and result can decide the outcome.
  e.Reset();
  e.script = script, e.storageSet = set, e.volume = volume, e.result = result;
  return e;
}

TEST(ScriptEventRulesTest, ReplacementTable) {
  constexpr int32_t kClient = 50;  // the client station above volume 5
  // With equal script, set and volume, a success replaces any older event in the table, while a
  // failure replaces an older failure but not a success, so the last good run stays known. An
  // event on the client station itself goes only when the newer one succeeded. A client of 0 means
  // there is none: then an event on volume 50 is kept although volume 5 succeeded.
  struct Case {
    const char* what;
    ScriptEvent older;
    ScriptEvent newer;
    int32_t client;
    bool replaced;
  };
  const Case kCases[] = {
      {"a success removes an older success", Event(1, 2, 5, 0), Event(1, 2, 5, 0), kClient, true},
      {"a success removes an older failure", Event(1, 2, 5, -2241), Event(1, 2, 5, 0), kClient, true},
      {"a success removes an older cancel", Event(1, 2, 5, -1201), Event(1, 2, 5, 0), kClient, true},
      {"a failure keeps the last success", Event(1, 2, 5, 0), Event(1, 2, 5, -2241), kClient, false},
      {"a failure removes an older failure", Event(1, 2, 5, -2001), Event(1, 2, 5, -2241), kClient, true},
      {"a cancel keeps the last success", Event(1, 2, 5, 0), Event(1, 2, 5, -1201), kClient, false},
      {"another script", Event(9, 2, 5, 0), Event(1, 2, 5, 0), kClient, false},
      {"another storage set", Event(1, 9, 5, 0), Event(1, 2, 5, 0), kClient, false},
      {"another volume", Event(1, 2, 6, 0), Event(1, 2, 5, 0), kClient, false},
      {"a success removes the client station's event", Event(1, 2, kClient, -2241), Event(1, 2, 5, 0), kClient,
       true},
      {"a failure keeps the client station's event", Event(1, 2, kClient, -2241), Event(1, 2, 5, -2241), kClient,
       false},
      {"the client rule keeps another script's", Event(9, 2, kClient, 0), Event(1, 2, 5, 0), kClient, false},
      {"the client rule keeps another set's", Event(1, 9, kClient, 0), Event(1, 2, 5, 0), kClient, false},
      {"no client station", Event(1, 2, kClient, 0), Event(1, 2, 5, 0), 0, false},
  };
  // The newer event is the one asked, with the older one as argument. Turning them round would
  // change the answer: a success replaces a failure, but not the reverse.
  for (const Case& c : kCases) EXPECT_EQ(c.newer.Replaces(c.older, c.client), c.replaced) << c.what;
}

TEST(ScriptEventRulesTest, ACancelNeverBecomesTheLastEvent) {
  // Becoming the last event is a separate question from replacing older ones. A failure of -2241
  // leaves an older success in place and still becomes the last event; the cancel, -1201, does
  // neither.
  const struct {
    int32_t result;
    bool last;
  } kCases[] = {{0, true}, {-2241, true}, {-2001, true}, {-1201, false}};
  for (const auto& c : kCases) EXPECT_EQ(Event(1, 2, 5, c.result).BecomesLast(), c.last) << c.result;
}

}  // namespace
