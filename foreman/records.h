// Script and execution records: the plain records that scripts, executions, the
// backup server and the user interface exchange. Each record builds its members
// and resets itself on construction (see each), has Reset and an assignment, and
// owns nothing its pointer fields point to. A ScriptEvent is also stored (its data
// block: SCRIPTEVENT.md).
#pragma once

#include <cstdint>

#include "almo/almoskrv.h"  // RunInfo, the schedules' record of one run
#include "footing/footing.h"
#include "mover/blocks.h"
#include "spine/objects.h"

// Execution summary handed to the progress engine at the start of every item and pass.
struct ExecInfo {
  int32_t itemIndex;   // 0-based number of the current item
  int32_t itemCount;
  int32_t passNumber;  // 0; 1 in the verify pass of a backup
  int32_t passKind;    // 0 single pass, 1 copy pass a verify pass follows, 2 the verify pass
  TDate date;          // start of the current pass
  TTicker ticker;      // elapsed time of the current pass
  uint64_t kbUncompressed;  // backed up by the completed items
  uint64_t kbStored;        // the same after compression
  uint64_t kbProcessed;     // handled by all passes of the completed items
  TString itemName;
  TString destinationName;

  // tickerId names the ticker (the execution's class sig).
  explicit ExecInfo(uint32_t tickerId = 0);
  ~ExecInfo() = default;
  ExecInfo(const ExecInfo&) = default;
  // Copies every field; the ticker whole, identity and start.
  ExecInfo& operator=(const ExecInfo&) = default;
  // Zeroes the integers, restarts the ticker (keeping its identity), clears the texts.
  void Reset();
};

// Status-pane parameters of a progress object.
struct StatParms {
  int32_t amounts;     // 1 the execution reports amounts, 0 activity only
  int32_t paneLayout;  // how a pane words its lines (1 backup, 2 transfer, 4, 9, 10)
  int32_t itemCount;   // items known at the start, else 0
  TString name;        // the execution's name
  TTicker ticker;      // the execution's elapsed-time ticker

  StatParms();
  ~StatParms() = default;
  StatParms(const StatParms&) = default;
  StatParms& operator=(const StatParms&) = default;
  // Zeroes the three integers, clears the name, restarts the ticker.
  void Reset();
};

// The status picture a status engine hands out.
struct StatEngineInfo {
  ExecInfo summary;
  EngineProgress progress;  // its date follows EngineProgress's own Reset and copy
  int32_t rate;             // tenths of a megabyte per minute
  int32_t itemCompression;  // percent saved in the current item
  int32_t executionRate;
  int32_t executionCompression;
  TDate startDate;          // start of the progress object
  int32_t compressionKnown; // 1 once a compressed size has been reported
  TInterval timeRemaining;  // 7 days means no estimate

  StatEngineInfo();
  // Copies as the assignment does.
  StatEngineInfo(const StatEngineInfo& o) : StatEngineInfo() { *this = o; }
  StatEngineInfo& operator=(const StatEngineInfo&) = default;
  // Resets the summary and the progress, zeroes the integers, resets date and interval.
  void Reset();
};

// What 'ExGS' answers about a running execution.
struct ExecStatus {
  TDate executionStart;
  TDate itemStart;
  int32_t scriptReference;    // 0 without a script
  int32_t itemRefnum;         // current source volume, or the storage set of a scan
  int32_t loginRefnum;        // client container of the current source, or 0
  int32_t destinationRefnum;  // current destination storage set, or 0
  int32_t destinationClient;  // the destination volume's client computer, or 0
  int32_t flags;              // bit value 1: a backup server runs

  ExecStatus();
  ExecStatus(const ExecStatus&) = default;
  ExecStatus& operator=(const ExecStatus&) = default;
  // Resets both dates and zeroes the six integers.
  void Reset();
};

// Media actions of events and runs.
constexpr int32_t kMediaAppend = 0;
constexpr int32_t kMediaRecycle = 1;
constexpr int32_t kMediaNewSet = 2;
constexpr int32_t kMediaAppendServer = 20;
constexpr int32_t kMediaNone = -1;

// One recorded event: a script's run over one item (a source and a destination).
// The fourteen integer words come first, in this order.
struct ScriptEvent {
  int32_t script = 0;
  int32_t storageSet = 0;
  int32_t volume = 0;
  int32_t verified = 0;     // 1 when the item was to be verified
  int32_t mediaAction = 0;  // kMedia...
  int32_t spare1 = 0;
  uint64_t kbDone = 0;      // by the last pass of the item
  int32_t errorCount = 0;
  int32_t result = 0;       // 0 success, -1201 cancelled
  int32_t filesDone = 0;    // by the last pass
  int32_t spare2 = 0;
  uint64_t kbProcessed = 0; // by all passes of the item
  TDate begin;
  TInterval duration;
  TInterval idleTime;
  TDate executionStart;

  ScriptEvent() = default;
  ScriptEvent(const ScriptEvent&) = default;
  ScriptEvent& operator=(const ScriptEvent&) = default;
  // Zeroes every integer, resets the dates and intervals.
  void Reset();

  // Whether storing this event removes the older one: an older event of the same
  // script, storage set and volume goes unless it succeeded and this one failed; when
  // this one succeeded, so does one of the same script and storage set recorded for
  // clientStation (the nearest client station above this event's volume, 0 for none).
  bool Replaces(const ScriptEvent& older, int32_t clientStation) const;
  // Whether this event becomes the script's last event: every one but a cancelled run.
  bool BecomesLast() const { return result != kQueryCancelled; }

  // The event's data block in the store (SCRIPTEVENT.md); the script, storage set,
  // volume, dates and intervals are not in it.
  static constexpr int kStoreSize = 72;
  static constexpr uint32_t kStoreTag = 0x5345732E;  // 'SEs.'
  static constexpr int16_t kStoreVersion = 256;
  // Writes the block into buf: kStoreSize, or kErrStoreRoom when size is below it
  // (nothing written). The unnamed bytes are left as buf holds them.
  int Export(void* buf, int size) const;
  // Reads the block's words: kStoreSize, kErrStoreShort when size is below it, or the
  // persist header's code. On failure the event keeps its value.
  int Import(const void* buf, int size);
};

// One planned run of a script.
struct ScriptExecBlock {
  int32_t script = 0;    // the script's refnum
  int32_t runEntry = 0;  // index of the run in the script's schedule
  TDate when;            // when the run is due

  ScriptExecBlock() = default;
  ScriptExecBlock(const ScriptExecBlock&) = default;
  ScriptExecBlock& operator=(const ScriptExecBlock&) = default;
  // Zeroes both integers and resets the date.
  void Reset();
};

// Backup-server script and the state of its time-of-day window.
struct ScriptItem {
  int32_t entry;       // unique within the server
  int32_t state;       // kScriptItem...
  int32_t spare;
  TDate nextChange;    // when the window's state next changes
  int32_t nextChangeKind;  // 1 opens, 2 stop period begins, 3 closes
  TDate nextOpening;   // not set while open
  int32_t script;
  int32_t todFlags;    // bit value 1 always open, 2 never open

  ScriptItem();
  ScriptItem(const ScriptItem&) = default;
  ScriptItem& operator=(const ScriptItem&) = default;
  // Zeroes the integers and resets the dates.
  void Reset();
};

// States of a ScriptItem.
constexpr int32_t kScriptItemEvaluate = 0;
constexpr int32_t kScriptItemOpen = 1;
constexpr int32_t kScriptItemStopping = 2;
constexpr int32_t kScriptItemClosed = 3;
constexpr int32_t kScriptItemHeldOpen = 4;
constexpr int32_t kScriptItemHeldClosed = 5;

// Destination storage set of the backup-server scripts.
struct DestItem {
  int32_t entry;
  int32_t state;       // 0 not checked, 1 ready, 2 cannot open, 3 preflight failed, 4 marked bad
  int32_t lastResult;  // of the last open or media preflight
  int32_t storageSet;
  int32_t spare;

  DestItem();
  DestItem(const DestItem&) = default;
  DestItem& operator=(const DestItem&) = default;
  // Zeroes every field.
  void Reset();
};

// One source (a volume or a client station) of a backup-server script.
struct TrigItem {
  int32_t entry;        // unique within the server
  int32_t scriptEntry;  // entry of the script's ScriptItem
  int32_t state;        // 0 to 9
  uint32_t flags;       // kTrig...
  int32_t runItems;     // recorded events of the latest run
  int32_t script;
  int32_t client;       // the source's client station
  int32_t volume;
  int32_t latestEvent;
  int32_t destination;  // storage set for the next backup, or 0
  int32_t sortClass;    // 1 in state 2, 3 in state 7, 2 otherwise
  TDate lastCheck;
  TDate due;
  TDate latestRun;
  TDate requested;
  TDate latestExecution;
  RNList* events;   // made and owned by the server's table
  RNList* volumes;  // made and owned by the server's table

  TrigItem();
  TrigItem(const TrigItem&) = default;
  // Copies every field; the lists as pointers.
  TrigItem& operator=(const TrigItem&) = default;
  // Zeroes the integers and the pointers and resets the dates.
  void Reset();
};

constexpr uint32_t kTrigChanged = 0x2;
constexpr uint32_t kTrigStillSource = 0x4;
constexpr uint32_t kTrigUserDue = 0x8;
constexpr uint32_t kTrigPutOff = 0x10;
constexpr uint32_t kTrigNew = 0x20;
constexpr uint32_t kTrigLatestFailed = 0x10000;

// Immediate transfer ('ExIA').
struct ExacIBlock {
  ModuleData* destination;  // opened storage set
  int32_t destinationRefnum;
  TDict* sources;           // source storage sets by refnum

  ExacIBlock() { Reset(); }
  void Reset();  // zeroes every word
};

// Immediate duplicate ('ExID').
struct ExduIBlock {
  int32_t mode;  // first value of the script's destination pair
  ModuleData* sourceVolume;
  ModuleData* destinationVolume;
  ModuleData* sourceTree;
  ModuleData* copyTree;
  ModuleData* destinationTree;
  int32_t sourceRefnum;
  int32_t destinationRefnum;
  int32_t sourceClientRefnum;
  ModuleData* sourceClientConnection;
  int32_t destinationClientRefnum;
  ModuleData* destinationClientConnection;

  ExduIBlock() { Reset(); }
  void Reset();  // zeroes every word
};

// Immediate restore ('ExIR').
struct ExreIBlock {
  int32_t mode;
  ModuleData* storageSet;
  ModuleData* destinationVolume;
  ModuleData* restoreTree;
  ModuleData* destinationTree;
  uint32_t snapshotTreeKind;  // class sig of the snapshot's tree
  int32_t storageSetRefnum;
  int32_t destinationRefnum;
  int32_t destinationClientRefnum;
  ModuleData* destinationClientConnection;

  ExreIBlock() { Reset(); }
  void Reset();  // zeroes every word
};

// Immediate retrieve ('ExIV').
struct ExrvIBlock {
  int32_t mode;
  int32_t unused;
  TDict* trees;  // storage-set refnum -> catalog tree with the files marked
  TDict* sets;   // storage-set refnum -> opened storage set
  int32_t destinationRefnum;
  int32_t clientRefnum;
  ModuleData* clientConnection;

  ExrvIBlock() { Reset(); }
  void Reset();  // zeroes every word
};

// Storage-set scan ('ExVy', 'ExRg').
struct ExsvIBlock {
  ModuleData* storageSet;  // opened for reading and writing
  int32_t storageSetRefnum;

  ExsvIBlock() { Reset(); }
  void Reset();  // zeroes every word
};

// Exported records that no part of the system uses.
struct BackupStats {
  int32_t head[5];
  TDate date;
  TInterval interval;
  int32_t tail[8];

  BackupStats();
  BackupStats(const BackupStats&) = default;
  BackupStats& operator=(const BackupStats&) = default;
  // Zeroes the integers and resets the date; the interval keeps its value.
  void Reset();
};

// One word; the two action records share its assignment.
struct ActionWord {
  int32_t word;
  explicit ActionWord(int32_t w) : word(w) {}
  ActionWord& operator=(const ActionWord& o) {
    word = o.word;
    return *this;
  }
  void Reset() { word = 0; }
};
struct ScriptAction : ActionWord {
  using ActionWord::ActionWord;
  using ActionWord::operator=;
};
struct BackupAction : ActionWord {
  using ActionWord::ActionWord;
  using ActionWord::operator=;
};
