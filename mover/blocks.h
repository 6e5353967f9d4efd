// Engine request blocks: an execution fills one, sends it to an executor class
// with 'EnBk'(block) and reads the result words back after the call returns.
// Every block begins with ENGINE_HDR. Construction calls Reset; every Reset
// answers 0 and sets what it covers to 0, default dates, empty texts and
// empty dictionaries.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/objects.h"

// The common head of every block.
struct ENGINE_HDR {
  ModuleData* execution;    // receives the executor's reports
  ModuleData* executor;     // set by the executor class for this call
  ModuleData* source;       // volume or storage set the data comes from
  ModuleData* destination;  // storage set or volume the data goes to or is compared with
  ModuleData* tree;         // catalog tree whose marked nodes select the items
  TDate sessionDate;
  int32_t sourceId;
  int32_t destinationId;
  int32_t result;         // the operation's code, the first non-zero one kept
  uint32_t started;       // a medium was reserved and the first segment started
  uint32_t completed;     // the operation ended normally
  uint32_t sourceFailed;  // the source failed in a way that ends the run
  int32_t destinationState;  // 0 normal, 1 the destination failed, 2 medium out of step
  TString sourceDisplayName;
  TString destinationDisplayName;
  TString sourceName;
  TString destinationName;
  uint32_t quiet;      // no progress, current item or catalog status reports
  uint32_t operation;  // kOpBackup, kOpVolumeToVolume, kOpRestore

  ENGINE_HDR() { Reset(); }
  ENGINE_HDR(const ENGINE_HDR&) = default;
  ENGINE_HDR& operator=(const ENGINE_HDR&) = default;
  ~ENGINE_HDR() = default;
  int Reset();
  // Stores code unless a non-zero result is already there; answers the result.
  int32_t SetResult(int32_t code);
};

constexpr uint32_t kOpBackup = 1;
constexpr uint32_t kOpVolumeToVolume = 2;
constexpr uint32_t kOpRestore = 3;

// Kilobytes (1,024 bytes) of a byte count, rounded up, over the whole 64 bits.
inline uint64_t KSize(uint64_t bytes) { return bytes / 1024 + (bytes % 1024 != 0); }

// Progress record sent with 'EnPr'.
struct EngineProgress {
  int32_t itemsLeft;
  uint64_t kbLeft;
  int32_t itemsDone;
  uint64_t kbDone;
  uint64_t kbArchived;  // archive written since the session began, while compressing
  uint32_t spare[4];
  TDate date;  // left to the receiver

  EngineProgress() { Reset(); }
  // Zeroes the twelve words, not the date.
  int Reset();
  // Copies the twelve words, not the date.
  EngineProgress& operator=(const EngineProgress& o);
};

// A head alone; its assignment copies a head into the blocks an executor builds.
struct EngineBlock : ENGINE_HDR {};

// The head of the blocks that read a storage set.
struct ENGINE_READ_HDR : ENGINE_HDR {
  uint32_t unused[3];
  ENGINE_READ_HDR() { Reset(); }
  int Reset();
};

struct EngineReadBlock : ENGINE_READ_HDR {};

// Backup request ('@ARX').
struct EngineStoreBlock : ENGINE_HDR {
  uint32_t compress;          // files that ask for it go through the compressor
  uint32_t mediaFlags;        // bit 0 more sources follow, bit 1 release media at the end
  uint32_t reportDriverError;
  uint32_t exclusionMark;     // nodes with tree flag 0x40 are not taken
  uint32_t fetchFlagSource;
  uint32_t addDestinationRecord;
  int32_t fetchMode;
  ModuleData* snapshotFile;
  uint32_t executionWord;
  int32_t snapshotId;
  uint32_t spare;
  TFolderLoc folder;  // kept by Reset
  TDate snapshotDate;
  // In memory only: the volume of the execution's state folder, in whose root the
  // PC source stage keeps the security state file (0: none is kept), and the
  // answer of that file's save.
  ModuleData* stateVolume;
  int32_t stateFileResult;

  EngineStoreBlock() { Reset(); }
  EngineStoreBlock(const EngineStoreBlock&) = delete;
  EngineStoreBlock& operator=(const EngineStoreBlock&) = delete;
  int Reset();
};

// Duplicate or volume compare request ('@DUX', '@CMX').
struct EngineDupeBlock : ENGINE_HDR {
  uint32_t sourceFetchWord;
  int32_t fetchMode;
  uint32_t spare;
  uint32_t writerMode;
  uint32_t writerWordA;
  uint32_t writerWordB;
  ModuleData* auxiliaryTree;
  TDict items;
  ModuleData* destinationTree;
  uint32_t writerWordC;
  uint32_t writerWordD;
  uint32_t writerWordE;
  uint32_t compareWordA;
  uint32_t compareWordB;
  uint32_t compareWordC;

  EngineDupeBlock() { Reset(); }
  EngineDupeBlock(const EngineDupeBlock&) = delete;
  EngineDupeBlock& operator=(const EngineDupeBlock&) = delete;
  int Reset();
};

// Makes to hold exactly the own entries of from (its parents are not read).
void EngineCopyItems(TDict& to, const TDict& from);

// Parameters of a volume's state restore ('VRSt'), filled by the restore and
// duplicate executions and read by the volume's security state file.
struct StateData {
  int32_t requestValue;  // the restore request's mode word, 0 for a duplicate
  TDate date;            // the execution's start for a restore, not set for a duplicate
  ModuleData* destination;
  ModuleData* sourceTree;
  ModuleData* destinationTree;
  TDict* dictionary;     // the request block's node dictionary
  int32_t flat;          // 1 when the restore mode is 3
  int32_t modeZero;      // 1 when the restore or duplicate mode is 0

  StateData();
  StateData(const StateData&) = default;
  StateData& operator=(const StateData&) = default;
  // Zeroes the integers and pointers and resets the date.
  void Reset();
};

// Restore and retrieve request.
struct EngineRetrieveBlock : ENGINE_READ_HDR {
  uint32_t newTopFolder;      // word 1
  uint32_t word2;             // word 2
  uint32_t allMarkedFolders;  // word 3
  uint32_t writerMode;        // word 4: 1 reuse, 2 replace, 3 new, 4 reuse as fresh
  uint32_t layout;            // word 5
  uint32_t replaceWordA;      // word 6
  uint32_t replaceWordB;      // word 7
  ModuleData* markedTree;     // word 8
  ModuleData* destinationTree;  // word 9
  TDict items;                // word 10
  int32_t fetchMode;          // word 11
  TString madeFolder;         // the file writer's answer: the path of the top folder it made

  EngineRetrieveBlock() { Reset(); }
  EngineRetrieveBlock(const EngineRetrieveBlock&) = delete;
  EngineRetrieveBlock& operator=(const EngineRetrieveBlock&) = delete;
  int Reset();
};

// Compare request ('@EQX').
struct EngineCompareBlock : ENGINE_READ_HDR {
  uint32_t rootFoldersToTop;  // word 1
  uint32_t reportMissing;     // word 2
  uint32_t thorough;          // word 3
  int32_t fetchMode;          // word 4
  uint32_t word5;             // word 5
  ModuleData* object;         // word 6
  TDict items;

  EngineCompareBlock() { Reset(); }
  EngineCompareBlock(const EngineCompareBlock&) = delete;
  EngineCompareBlock& operator=(const EngineCompareBlock&) = delete;
  int Reset();
};

// Transfer request.
struct EngineArcCopyBlock : ENGINE_HDR {
  uint32_t moreFollows;
  uint32_t oneSession;
  TDate firstDate;   // the copied session's date, replaced by the destination's
  TDate secondDate;  // recorded in the segment header unless default
  uint64_t givenUpMember;

  EngineArcCopyBlock() { Reset(); }
  EngineArcCopyBlock(const EngineArcCopyBlock&) = delete;
  EngineArcCopyBlock& operator=(const EngineArcCopyBlock&) = delete;
  int Reset();
};

// Verify and recatalog request.
struct EngineScavBlock : ENGINE_HDR {
  ModuleData* resultTree;
  uint32_t recatalog;
  TFolderLoc scanFolder;
  ModuleData* scanVolume;
  uint32_t unused;

  EngineScavBlock() { Reset(); }
  EngineScavBlock(const EngineScavBlock&) = delete;
  EngineScavBlock& operator=(const EngineScavBlock&) = delete;
  int Reset();
};

// Snapshot request.
struct EngineSnapBlock : ENGINE_HDR {
  TDate date;
  uint32_t word1;
  uint32_t word2;
  TString text;

  EngineSnapBlock() { Reset(); }
  EngineSnapBlock(const EngineSnapBlock&) = delete;
  EngineSnapBlock& operator=(const EngineSnapBlock&) = delete;
  int Reset();
};

// The scan executor's answer to the scanner's request for the next member.
struct XcaReqBlock {
  ModuleData* input;
  uint64_t segmentStart;
  uint32_t nextBlockMode;
  uint32_t newMember;

  XcaReqBlock() { Reset(); }
  int Reset();
};
