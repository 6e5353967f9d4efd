// Progress objects: the write side of a long operation's report ('@PBa' and
// its subclasses), the status objects through which watchers read it ('@SBa'
// and its subclasses), idle accounting and progress discovery.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/objects.h"

// Idle time: stretches between StartIdle and the StopIdle that ends the level.
class TIdleTime {
 public:
  TIdleTime();
  TIdleTime(const TIdleTime& other) = default;
  TIdleTime& operator=(const TIdleTime& other) = default;
  ~TIdleTime() = default;

  // Zeroes the total and restarts the ticker; the level stays.
  void Reset();
  // Restarts the ticker when not idle yet, then takes level as the idle level.
  void StartIdle(int level);
  // Drops the level by one (never below 0); reaching 0 adds the stretch to the total.
  void StopIdle(int level);
  // *out = the total, plus the running stretch while idle.
  void GetIdleTime(TInterval* out) const;

  TInterval total;
  TTicker ticker;
  int32_t level;
};

// Makes the calling thread one level more idle; its progress objects count idle time.
void MoreIdle();
// Undoes one MoreIdle of the calling thread (reported when there was none).
void LessIdle();

// Creation flags of a progress object.
constexpr uint32_t kProgPauseResult = 0x100;     // a pause shows in the operation result
constexpr uint32_t kProgShownOnly = 0x200;       // status objects exist only while shown
constexpr uint32_t kProgFreshDiscovery = 0x400;  // discover through a new default object

// State bits of a progress object, as watchers see them in 'StCh'.
constexpr uint32_t kProgIdle = 1;     // the operation is paused and counts idle time
constexpr uint32_t kProgHidden = 2;
constexpr uint32_t kProgClosing = 4;

// A watcher's record in its progress object.
struct ProgWatcher {
  uint32_t flags;  // kWatch... bits
  int32_t pauses;  // pause requests this watcher holds
};
constexpr uint32_t kWatchNotice = 1;  // a change notice is queued and not handled yet
constexpr uint32_t kWatchPaused = 2;  // holds pause requests
constexpr uint32_t kWatchClosed = 4;  // acknowledged closing

constexpr int kRateSlots = 10;

// What status objects read, under the progress object's monitor.
struct ProgSharedData {
  uint32_t flags = 0;
  int32_t kind = 0;
  TDict watchers;  // status object -> ProgWatcher*
  uint32_t state = 0;
  TDate start;
  TTicker elapsed{0};  // since 'PgSt'
  TTicker changed{0};  // since the latest 'PgPr' or 'PgAc'
  TString name;
  TString caption;
  TString text;
  TIdleTime idle;
  uint32_t done = 0;
  uint32_t total = 0;
  uint32_t activity = 0;
  int32_t opCode = 0;  // 0 running, 1 paused, negative stopped or failed
  uint32_t rate = 0;   // tenths
  uint32_t maxRate = 0;
  uint32_t activityLevel = 0;
  int32_t stopValue = 0;
  uint32_t showThread = 0;
  uint32_t closeThread = 0;
  int32_t watcherOnShowThread = 0;
  int32_t pauseCount = 0;
  TString firstFormat;
  TString secondFormat;
};

// The instance data of '@PBa'. Subclasses read idle, elapsed and rate and may
// set rateMultiplier after their set-up.
struct ProgBaseData {
  TMonitor monitor;  // recursive; guards everything below
  ProgSharedData shared;
  int32_t showDelay = 0;
  int32_t newOp = 0;
  uint32_t sampleAmounts[kRateSlots] = {};
  TInterval sampleTimes[kRateSlots];
  uint32_t slotLength = 0;  // ms
  TTicker rateTicker{0};
  TInterval idleAtLast;
  uint32_t lastAmount = 0;
  uint32_t sampleCount = 0;
  uint32_t sampleIndex = 0;
  uint32_t rateMultiplier = 0;
  ClassData* statusClass = nullptr;
  int32_t closed = 0;
  int32_t showPending = 0;
  int32_t showBusy = 0;
  int32_t showRequest = 0;
  TThread* closeWaiter = nullptr;  // thread waiting for closing acknowledgements
  TThread* pollWaiter = nullptr;   // thread waiting in 'PgPl' for the code to change
};

// The instance data of '@SBa'.
struct StatBaseData {
  TMonitor* monitor;        // the progress object's; null once detached
  ProgSharedData* shared;   // null once detached
  ModuleData* progress;
  ModuleData* watcher;      // null after its disposal or 'StCl'
  int32_t busy;
  int32_t pending;
  int32_t closed;
  int32_t disposeLater;     // 'StCl' came while a notice was being handled
};

// Counts of a scan ('@PSc'): set by 'PgSI', read by 'StSI'.
struct ProgScanInfo {
  uint32_t first;
  uint32_t second;
  uint64_t quantity;
  uint32_t fifth;
};

// Counts of a matching pass ('@PMc'): set by 'PgMI', read by 'StMI'.
struct ProgMatchInfo {
  uint32_t counts[6];
  uint64_t quantities[2];
};

extern ClassData* gProgBaseClass;     // '@PBa'
extern ClassData* gStatBaseClass;     // '@SBa'
extern ClassData* gProgGenericClass;  // '@PGn'
extern ClassData* gStatGenericClass;  // '@SGn'
extern ClassData* gProgScanClass;     // '@PSc'
extern ClassData* gStatScanClass;     // '@SSc'
extern ClassData* gProgMatchClass;    // '@PMc'
extern ClassData* gStatMatchClass;    // '@SMc'

// Makes, sets up and starts a progress object of the class that claims kind
// ('Pgsc' scan, 'Pgmc' match, else generic). more: four words for the
// watchers' 'StNA', or null. Answers the object, or null.
ModuleData* NewProgressW(ModuleData* parent, int kind, unsigned flags, const TString* name,
                         const TString* caption, const intptr_t* more);
template <class... A>
ModuleData* NewProgress(ModuleData* parent, int kind, unsigned flags, const TString* name,
                        const TString* caption, A... more) {
  static_assert(sizeof...(A) <= 4, "at most four words reach the watchers");
  MsgWords m(more...);
  return NewProgressW(parent, kind, flags, name, caption, m.w);
}

// The '@PBa' data of a progress object, or null for any other object.
ProgBaseData* ProgBaseOf(ModuleData* progress);

// Names the discovery object of a task (null removes it).
void SetProgDiscovery(ModuleData* object, unsigned task);
// *out = the discovery object of task (0: along the calling thread's tasks),
// else the default one.
void GetProgDiscovery(ModuleData** out, unsigned task);
// *out = the thread's default discovery object, asked of pool 'PDfD' when
// there is none. flags bit 1: always ask, keep nothing (the caller disposes it).
void GetDefProgDiscovery(ModuleData** out, int flags);
