// '@XTG': the backup server. One execution that keeps running: it watches every
// backup-server script ('TRIG'), keeps a table of their scripts, of their
// destination storage sets and of their sources (triggers), checks the
// destinations and one trigger a tick, and starts a backup execution for a
// source whose turn has come and one of whose destinations is ready. While it
// runs it is '@SVR' in the root table 'TRot'. Table records: SERVER.md.
//
// Starting it: 'SExe' (0, 0) to the scripts sends 'ExMk' to this class, which
// makes the server on a "Backup server thread" of its own and answers it; post
// 'ExRu' to it. Ending it: 'ExDQ' (code, _) to the server (queued to its thread):
// the running backups end first, then 'ExBg' returns and the run ends.
//
// Instance selectors (a server x, besides those of '@EXC'):
//  'Setu' (store, script, run) 0: the script is dropped, the name is (16600, 'BSvr');
//  'PDsP', 'Dspo'; 'ExBg' 0 once ended, -1063 when the start event was refused
//   (reported 'BUSA'), or the base's code; 'ExEn';
//  'ExDQ' (code, _) ends the server with the code (does not pass on);
//  'ExRC', 'ExOC' (code) send 'StOP' to the watched status objects;
//  'Timr' one tick, sent by the server's timer every ExtgTickPeriod() ms; a tick does
//   no checking until the user interface has been quiet for 2 s (120 s while paused),
//   counted on the tick clock;
//  'TgSI' (code) sets the result when it is 0: the next tick ends the server;
//  'TgSS' (script refnum, state 0..5) 0 or -1; 'TgST' (trigger id, const TDate*, resume)
//   0, -1 unknown id, -1201 stopped; 'TgPR' (1 pause, 0 resume) interactive;
//  'TgFt' (id, TrigItem*), 'TgNF' (index, TrigItem*), 'TgDF' (id, DestItem*),
//   'TgSF' (id, ScriptItem*): 0, or -1 with the record reset;
//  'TgEn', 'TgDE', 'TgSE' (index) the id there, 0 past the end;
//  'TgCm' (id a, id b) 1 a after b, -1 before, 0 same place (an unknown id is -1);
//  'SXed' (event) forgets the event; 'DVAD' / 'DVDL' / 'DVMD' (device), heard in the
//   pool 'PDev', the destinations are checked again; 'StFO' (flags, caption, kind) the
//   owner pane for 'Pgte' (asked with 'TgPN' on 'PTrg'), else the server; 'StNA'
//   (flags, status, status class) watches a status object that is not a generic one;
//   'StCh' (status, state) an execution's status closing: that execution has ended.
// Dates come from the program's date clock (TDate::SetToCurrent).
// Class selectors: 'XEFd' (type, ClassData** out) writes the class for 'TRIG';
//  'ExMk' (ModuleData** out, store, script, run, fork) 0.
// Texts (16600): 'Tga0'..'Tga9' action texts, 'BSvr' name, 'TLSr' / 'TLSp' / 'TSRt'
//  log lines, 'StBS' / 'SpBS' events, 'BUSA' refused start, 'TRto' refused client,
//  'NuNR' client not reserved, 'LgDf' deferred, 'SStN' placeholder for the name.
// Client calls, sent to the opened container of a source (a local volume's container
// answers none of them: the send gives 0): 'nDfG' (int32_t* answer) the deferral its
// user chose, -512 refused, -528 none; 'nRsv' (owner, const TString* name, 0) 0 or the
// code; 'nCdw' (seconds, const TString* message, progress) 0 go on, 1 or -1201 not now,
// else deferred; 'nDfS' (0) clears the deferral.
// Devices: 'DVVS' (1 / 0) and 'DVVP' to the class '@DVL' when it exists.
#pragma once

#include <cstdint>
#include <vector>

#include "foreman/exec.h"
#include "foreman/records.h"
#include "spine/fourchar.h"
#include "spine/objects.h"
#include "spine/synch.h"
#include "spine/timer.h"

extern ClassData* gExtgClass;       // '@XTG'
extern ClassData* gProgTrigClass;   // '@PTE', progress kind 'Pgte'
extern ClassData* gStatTrigClass;   // '@STE'

constexpr uint32_t kExtgSig = "@XTG"_fc;
constexpr uint32_t kProgTrigKind = "Pgte"_fc;
constexpr uint32_t kServerObject = "@SVR"_fc;  // key in 'TRot' while the server runs

// Trigger states.
constexpr int32_t kTrigCheck = 0;
constexpr int32_t kTrigDue = 2;
constexpr int32_t kTrigNoDest = 3;
constexpr int32_t kTrigRetry = 4;
constexpr int32_t kTrigWait = 5;
constexpr int32_t kTrigDeferred = 6;
constexpr int32_t kTrigHeld = 7;
constexpr int32_t kTrigUnreachable = 8;
constexpr int32_t kTrigRefused = 9;
// Destination states.
constexpr int32_t kDestUnchecked = 0;
constexpr int32_t kDestReady = 1;
constexpr int32_t kDestNotOpened = 2;
constexpr int32_t kDestNotReady = 3;
constexpr int32_t kDestMarkedBad = 4;

// The idle thresholds of a tick, ms.
constexpr int32_t kExtgIdleNormal = 2000;
constexpr int32_t kExtgIdlePaused = 120000;

// The '@XTG' slice, built at 'Setu'. Everything here belongs to the server's own
// thread: other threads reach it only through messages queued to that thread.
struct ExtgData {
  int32_t polling = 0;
  int32_t sweep = 0;
  int32_t interactive = 0;
  int32_t savedAction = 0;
  int32_t action = -1;
  TTicker idleTicker{kExtgSig};
  int32_t idleThreshold = kExtgIdleNormal;
  std::vector<TrigItem> triggers;  // the trigger table; each owns its two lists
  std::vector<DestItem> dests;
  std::vector<ScriptItem> scripts;
  int32_t lastID = 0;
  int32_t current = 0;
  int32_t checkedSource = 0;
  int32_t checkedDest = 0;
  int32_t topCount = 0;
  int32_t phase = 1;
  TSynch* endSignal = nullptr;  // made at 'Setu'
  int32_t ended = 0;            // endSignal was signalled
  TTimer timer;
  ModuleData* owner = nullptr;
  ModuleData* progress = nullptr;
  int32_t shown = 0;
  int32_t busy = 0;
  uint32_t lastActivity = 0;
  int32_t running = 0;
  int32_t starting = 0;  // an execution's start under way (it serves the queue meanwhile)
  int32_t quitAsked = 0;  // 'ExDQ' came during a start: asked again once it has started
  int32_t quitCode = 0;
  int32_t paused = 0;
  TDict statusObjects;  // status object -> 1 (an execution's) or 2 (attached)
  int32_t endedOpCode = 0;
  int32_t opCode = 0;
  int32_t resort = 0;
};
ExtgData* ExtgDataOf(ModuleData* server);

// The period of the servers' timer in ms (1000); 0 arms no timer, so that only
// the 'Timr' sent by a caller ticks (tests). Read when a server begins.
unsigned ExtgTickPeriod();
void ExtgSetTickPeriod(unsigned ms);

// Exported forms of the table records (SERVER.md): little-endian, dates in their
// 16-byte stored form, the two list words of a trigger as the lists' counts.
constexpr int kScriptItemSize = 56;
constexpr int kDestItemSize = 20;
constexpr int kTrigItemSize = 132;
// Each writes its record into buf: the size, or kErrStoreRoom (nothing written).
int ExtgExportScript(const ScriptItem& r, void* buf, int size);
int ExtgExportDest(const DestItem& r, void* buf, int size);
int ExtgExportTrig(const TrigItem& r, void* buf, int size);
// Each reads the record back (a trigger's list pointers are left null): the size,
// or kErrStoreShort / a date's code (the record as it was).
int ExtgImportScript(ScriptItem* r, const void* buf, int size);
int ExtgImportDest(DestItem* r, const void* buf, int size);
int ExtgImportTrig(TrigItem* r, const void* buf, int size);
