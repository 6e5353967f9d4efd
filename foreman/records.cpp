// Script and execution records: defaults, and the stored form of an event.
#include "foreman/records.h"

// Sets the blank state of the records, decides when one ScriptEvent supersedes another, and moves
// an event to and from its stored little-endian block. Constructors defined here only call Reset,
// so a new object and a reset one agree; a field added to such a record must be added to its Reset
// too. Export and Import share one table of offsets, so a layout change reaches both.
ExecInfo::ExecInfo(uint32_t tickerId) : ticker(tickerId) { Reset(); }

void ExecInfo::Reset() {
  itemIndex = itemCount = passNumber = passKind = 0;
  date.Reset();
  ticker.Reset();
  kbUncompressed = kbStored = kbProcessed = 0;
  itemName.Clear();
  destinationName.Clear();
}

StatParms::StatParms() { Reset(); }

void StatParms::Reset() {
  amounts = paneLayout = itemCount = 0;
  name.Clear();
  ticker.Reset();
}

StatEngineInfo::StatEngineInfo() { Reset(); }

void StatEngineInfo::Reset() {
  // The summary is built with ticker id 0, but an assigned summary brings its own id, which this
  // reset keeps.
  summary.Reset();
  progress.Reset();
  rate = itemCompression = executionRate = executionCompression = 0;
  startDate.Reset();
  compressionKnown = 0;
  timeRemaining.Reset();
}

ExecStatus::ExecStatus() { Reset(); }

void ExecStatus::Reset() {
  executionStart.Reset();
  itemStart.Reset();
  scriptReference = itemRefnum = loginRefnum = destinationRefnum = destinationClient = flags = 0;
}

// Takes the values from the member initializers in the header, so a new field with an initializer
// needs no line here.
void ScriptEvent::Reset() { *this = ScriptEvent(); }

bool ScriptEvent::Replaces(const ScriptEvent& older, int32_t clientStation) const {
  if (older.script != script || older.storageSet != storageSet) return false;
  // With equal volumes, a result of -1201 replaces an older -1201 but not an older 0; a result of
  // 0 replaces either.
  if (older.volume == volume) return result == 0 || older.result != 0;
  // If this event is for volume 12 under station 7, its success also removes an older event
  // recorded for 7. The test against 0 keeps "no station" from matching an older event whose
  // volume is 0.
  return result == 0 && clientStation != 0 && older.volume == clientStation;
}

// Data block, offsets of the words written and read.
namespace {
constexpr int kAtVerified = 8;
constexpr int kAtMediaAction = 12;
constexpr int kAtSpare1 = 16;
// The block does not follow the struct's order: spare2 is declared after filesDone but stored
// before kbDone.
constexpr int kAtSpare2 = 20;
constexpr int kAtKbDone = 24;
constexpr int kAtErrorCount = 32;
constexpr int kAtResult = 36;
constexpr int kAtFilesDone = 40;
// Eight bytes wide, so it ends at 55; bytes 44 to 47 and 56 to 71 belong to no field.
constexpr int kAtKbProcessed = 48;
}  // namespace

int ScriptEvent::Export(void* buf, int size) const {
  if (size < kStoreSize) return kErrStoreRoom;
  auto* p = static_cast<uint8_t*>(buf);
  _initpersist(p, kStoreTag, kStoreVersion, kStoreVersion);
  PutLE32(p + kAtVerified, uint32_t(verified));
  // kMediaNone, -1, goes out as 0xFFFFFFFF, and the cast in Import turns it back into -1.
  PutLE32(p + kAtMediaAction, uint32_t(mediaAction));
  PutLE32(p + kAtSpare1, uint32_t(spare1));
  PutLE32(p + kAtSpare2, uint32_t(spare2));
  PutLE64(p + kAtKbDone, kbDone);
  PutLE32(p + kAtErrorCount, uint32_t(errorCount));
  PutLE32(p + kAtResult, uint32_t(result));
  PutLE32(p + kAtFilesDone, uint32_t(filesDone));
  PutLE64(p + kAtKbProcessed, kbProcessed);
  return kStoreSize;
}

int ScriptEvent::Import(const void* buf, int size) {
  if (size < kStoreSize) return kErrStoreShort;
  const auto* p = static_cast<const uint8_t*>(buf);
  // Has to come before the first assignment, or a rejected block would leave the event half
  // overwritten.
  if (int err = _checkpersist(p, kStoreTag, kStoreVersion, kStoreVersion)) return err;
  // Fields outside the block are not touched, so a reused event still carries its previous script,
  // storage set, volume and dates.
  verified = int32_t(GetLE32(p + kAtVerified));
  mediaAction = int32_t(GetLE32(p + kAtMediaAction));
  spare1 = int32_t(GetLE32(p + kAtSpare1));
  spare2 = int32_t(GetLE32(p + kAtSpare2));
  kbDone = GetLE64(p + kAtKbDone);
  errorCount = int32_t(GetLE32(p + kAtErrorCount));
  result = int32_t(GetLE32(p + kAtResult));
  filesDone = int32_t(GetLE32(p + kAtFilesDone));
  kbProcessed = GetLE64(p + kAtKbProcessed);
  return kStoreSize;
}

void ScriptExecBlock::Reset() { *this = ScriptExecBlock(); }

ScriptItem::ScriptItem() { Reset(); }

void ScriptItem::Reset() {
  // State 0 is kScriptItemEvaluate, so a reset item counts as neither open nor closed.
  entry = state = spare = 0;
  nextChange.Reset();
  nextChangeKind = 0;
  nextOpening.Reset();
  script = todFlags = 0;
}

DestItem::DestItem() { Reset(); }

void DestItem::Reset() { entry = state = lastResult = storageSet = spare = 0; }

TrigItem::TrigItem() { Reset(); }

void TrigItem::Reset() {
  entry = scriptEntry = state = 0;
  flags = 0;
  runItems = script = client = volume = latestEvent = destination = sortClass = 0;
  lastCheck.Reset();
  due.Reset();
  latestRun.Reset();
  requested.Reset();
  latestExecution.Reset();
  // Only forgets the lists; their owner must delete them through a pointer of its own.
  events = volumes = nullptr;
}

// The members of this and the following immediate blocks have no initializers, so Reset alone
// gives them values. It closes and frees nothing.
void ExacIBlock::Reset() {
  destination = nullptr;
  destinationRefnum = 0;
  sources = nullptr;
}

void ExduIBlock::Reset() {
  mode = 0;
  sourceVolume = destinationVolume = sourceTree = copyTree = destinationTree = nullptr;
  sourceRefnum = destinationRefnum = sourceClientRefnum = 0;
  sourceClientConnection = nullptr;
  destinationClientRefnum = 0;
  destinationClientConnection = nullptr;
}

void ExreIBlock::Reset() {
  mode = 0;
  storageSet = destinationVolume = restoreTree = destinationTree = nullptr;
  snapshotTreeKind = 0;
  storageSetRefnum = destinationRefnum = destinationClientRefnum = 0;
  destinationClientConnection = nullptr;
}

void ExrvIBlock::Reset() {
  mode = unused = 0;
  trees = sets = nullptr;
  destinationRefnum = clientRefnum = 0;
  clientConnection = nullptr;
}

void ExsvIBlock::Reset() {
  storageSet = nullptr;
  storageSetRefnum = 0;
}

BackupStats::BackupStats() { Reset(); }

void BackupStats::Reset() {
  // The reference matters: a plain copy would leave the array unset after construction.
  for (int32_t& w : head) w = 0;
  date.Reset();
  for (int32_t& w : tail) w = 0;
}
