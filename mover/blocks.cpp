// Engine request blocks: their defaults and copies.
#include "mover/blocks.h"

namespace {
// From the last entry: each removal then moves nothing.
void emptyDict(TDict& d) {
  // The count is read afresh on each pass because Undefine shrinks the dictionary: with three
  // entries the keys at 2, 1 and 0 go in turn, and an empty dictionary skips the loop.
  for (int n = d.Count(); n > 0; n = d.Count()) d.Undefine(d.KeyAt(n - 1));
}
}  // namespace

void EngineCopyItems(TDict& to, const TDict& from) {
  // Copying a dictionary onto itself must stop here, as emptying the target would destroy the
  // entries about to be copied.
  if (&to == &from) return;
  emptyDict(to);
  for (int i = 0, n = from.Count(); i < n; ++i) to.Define(from.KeyAt(i), from.ValueAt(i));
}

// Not virtual: called through an ENGINE_HDR reference it clears the head alone. Each derived Reset
// therefore calls its base's by name before clearing its own fields.
int ENGINE_HDR::Reset() {
  execution = executor = source = destination = tree = nullptr;
  sessionDate.Reset();
  sourceId = destinationId = 0;
  result = 0;
  started = completed = sourceFailed = 0;
  destinationState = 0;
  sourceDisplayName.Clear();
  destinationDisplayName.Clear();
  sourceName.Clear();
  destinationName.Clear();
  quiet = operation = 0;
  return 0;
}

int32_t ENGINE_HDR::SetResult(int32_t code) {
  // The first failure sticks: codes 0, 5, 7 in that order leave 5, and a later 0 does not clear
  // it.
  if (result == 0) result = code;
  return result;
}

int EngineProgress::Reset() {
  itemsLeft = itemsDone = 0;
  kbLeft = kbDone = kbArchived = 0;
  for (uint32_t& w : spare) w = 0;
  return 0;
}

EngineProgress& EngineProgress::operator=(const EngineProgress& o) {
  itemsLeft = o.itemsLeft;
  kbLeft = o.kbLeft;
  itemsDone = o.itemsDone;
  kbDone = o.kbDone;
  kbArchived = o.kbArchived;
  for (int i = 0; i < 4; ++i) spare[i] = o.spare[i];
  return *this;
}

int ENGINE_READ_HDR::Reset() {
  ENGINE_HDR::Reset();
  unused[0] = unused[1] = unused[2] = 0;
  return 0;
}

int EngineStoreBlock::Reset() {
  ENGINE_HDR::Reset();
  compress = mediaFlags = reportDriverError = exclusionMark = fetchFlagSource = addDestinationRecord = 0;
  fetchMode = 0;
  snapshotFile = nullptr;
  executionWord = 0;
  snapshotId = 0;
  spare = 0;
  snapshotDate.Reset();
  stateVolume = nullptr;
  stateFileResult = 0;
  return 0;
}

int EngineDupeBlock::Reset() {
  ENGINE_HDR::Reset();
  sourceFetchWord = 0;
  fetchMode = 0;
  spare = writerMode = writerWordA = writerWordB = 0;
  auxiliaryTree = destinationTree = nullptr;
  // Emptied in place, so a pointer to the dictionary stays good across a Reset. The constructor
  // may call this too, since members are built before its body runs.
  emptyDict(items);
  writerWordC = writerWordD = writerWordE = 0;
  compareWordA = compareWordB = compareWordC = 0;
  return 0;
}

StateData::StateData() { Reset(); }

void StateData::Reset() {
  requestValue = 0;
  date.Reset();
  destination = sourceTree = destinationTree = nullptr;
  // Only the pointer is dropped; the dictionary belongs to a request block and keeps its entries.
  dictionary = nullptr;
  flat = modeZero = 0;
}

int EngineRetrieveBlock::Reset() {
  ENGINE_READ_HDR::Reset();
  newTopFolder = word2 = allMarkedFolders = writerMode = layout = replaceWordA = replaceWordB = 0;
  markedTree = destinationTree = nullptr;
  emptyDict(items);
  fetchMode = 0;
  madeFolder.Clear();
  return 0;
}

int EngineCompareBlock::Reset() {
  ENGINE_READ_HDR::Reset();
  rootFoldersToTop = reportMissing = thorough = 0;
  fetchMode = 0;
  word5 = 0;
  object = nullptr;
  emptyDict(items);
  return 0;
}

int EngineArcCopyBlock::Reset() {
  ENGINE_HDR::Reset();
  moreFollows = oneSession = 0;
  firstDate.Reset();
  secondDate.Reset();
  givenUpMember = 0;
  return 0;
}

int EngineScavBlock::Reset() {
  ENGINE_HDR::Reset();
  resultTree = nullptr;
  recatalog = 0;
  scanFolder = TFolderLoc();
  scanVolume = nullptr;
  unused = 0;
  return 0;
}

int EngineSnapBlock::Reset() {
  ENGINE_HDR::Reset();
  date.Reset();
  word1 = word2 = 0;
  text.Clear();
  return 0;
}

// This block has no ENGINE_HDR, so there is no base Reset to call first.
int XcaReqBlock::Reset() {
  input = nullptr;
  segmentStart = 0;
  nextBlockMode = newMember = 0;
  return 0;
}
