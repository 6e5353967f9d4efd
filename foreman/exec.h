// '@EXC': the base of every execution. An execution is one run of one operation
// on a thread of its own: it runs through a fixed sequence of messages, keeps its
// result, error counts, progress object and stop time, and answers the reports that
// executors, stages and volumes send to the execution of their thread.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "foreman/records.h"
#include "mover/blocks.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gExecClass;

constexpr uint32_t kExecSig = "@EXC"_fc;
constexpr int kExecTextGroup = 16600;
constexpr int32_t kExecStopped = -1201;   // stopped or cancelled by the user, or quitting
constexpr int32_t kExecStopTime = -2001;  // the script's stop time was reached
constexpr int32_t kExecUnwound = -1;      // the run was unwound with no code set
constexpr int kExecGoOn = -1203;          // the answer that goes on after an error
constexpr int kExecStopQuestion = 530;    // kinds of the questions asked
constexpr int kExecErrorQuestion = 18;
constexpr int kExecAlertKind = 17;
constexpr int32_t kExecErrClassClient = 4;
constexpr int32_t kExecErrClassStopTime = 10;
constexpr int32_t kExecErrClassHook = 11;

// The '@EXC' slice of an execution, built at 'Setu'. Every field belongs to the
// execution's own thread: other threads reach them only through messages, which
// the object's monitor (its own, 'NwMU') serialises.
struct ExecData {
  int32_t result = 0;       // first failure; -1201 replaces any code
  int32_t yieldResult = 0;  // the code of the last full 'Yeld'
  int32_t running = 0;      // 1 while 'ExBg' runs
  ModuleData* progress = nullptr;
  ModuleData* store = nullptr;      // referred to, not owned
  ModuleData* providers = nullptr;  // the store's 'PRO1'
  ModuleData* scripts = nullptr;    // the store's 'SCRS'
  TString* testText = nullptr;      // non-null: test mode, messages collect here
  int32_t testValue = 0;
  int32_t script = 0;  // refnum of the script run, 0 none
  int32_t run = 0;     // the scheduled run served; nonzero: unattended
  int32_t sourceResult = 0;
  int32_t sourceErrors = 0;
  uint32_t sourceErrorClasses = 0;
  int32_t errors = 0;
  uint32_t errorClasses = 0;
  int32_t keepWindows = 0;  // set by a subclass whose start must not close the windows
  TDate startDate;
  TDate stopDate;  // default: no stop time
  TTicker runTicker{kExecSig};
  EngineProgress lastProgress;
  TString name;
  uint32_t threadID = 0;  // the thread of a forked execution, else 0
  TTicker yieldTicker{kExecSig};
  TString errorPrefix1;  // logged before an error whose format is one TAB
  TString errorPrefix2;  // before every other error
  TString alertFrame;    // the frame of alert and error-stop texts
  TDict clientRefs;         // the subclass's client key to the client's provider refnum
  TDict clientConnections;  // the same key to the opened client connection
  int32_t quitState = 0;  // 0 none, 1 quit requested, -1 unwinding
  ModuleData* discovery = nullptr;
  int32_t counted = 0;  // 1 once the run has raised the application's execution count

  bool testMode() const { return testText != nullptr; }
};
inline ExecData* ExecDataOf(ModuleData* e) { return SliceOf<ExecData>(e, gExecClass); }

// Instance selectors (an execution x):
// Life and run: 'Setu' (store, script, run) 0; 'Dspo'; 'ExRu' (requester or null) the
//  run's result; 'ExSM' (1 enter, 0 leave) 0 or the refusal; 'ExBg' 0 or the code that
//  stops the run; 'ExEn' (at the end of a run outside test mode, 'ExDn' (script or 0,
//  run, result, errors) to the host's pool 'EnHk', also when 'ExSM' refused the run);
//  'ExFt', 'ExLt' hooks for subclasses; 'ExGS' (ExecStatus*) 0.
// Reports: 'EnEf' (class, const TString* format, eight words) counts and logs an error
//  (outside test mode also 'ExEr' (script or 0, const TString* line as logged) to the
//  host's pool 'EnHk');
//  'EnLf' (class, format, eight words) a line; 'EnSf' (format, nine words) the status
//  line; 'EnAf' (kind, class, format, seven words) an alert; 'EnPb' (const TString* or
//  null) the current item; 'EnPr' (EngineProgress*; for a script's run outside test
//  mode also posts 'ExPg' (script, items done, KB done) to the host's pool 'EnHk'); 'ExIn' (const ExecInfo*); 'ExCP' and 'ExSN'
//  (StatParms*, status flag, progress flag) make the progress object and answer it;
//  'ExSO'; 'ExBO' (n, tree, const TString* title or null, const TString* item name or
//  null) takes the tree and offers it to the host's pool 'EnHk' as 'ExBO' (n, tree,
//  int* handled, title, item name): a member that keeps it sets *handled, else the
//  tree is disposed of; 'ExNy' (text key) the failure notice; 'ExDM' (result,
//  errors, TString* out); 'ExGO' (option key, kind, out) 0 or -1; 'EnII' 1 by hand;
//  'ExER' when the host option 'ExBR' asks, has the report written ('ExRp' to pool
//  'EnHk') to the file of option block 'ExBL', else to the report text's name in the
//  application's folder, and logs a failure as a class-0 line; 'ExTm' (storage set,
//  const TInterval*) adds a tape set's time to the host block 'ClnT' when the host
//  options 'ClnT' and 'ClTo' ask.
// Stopping: 'Yeld' (flags; bit 0 records without unwinding) yieldResult; 'ExSt' (code);
//  'ExSC' (code) the code; 'ExFa' (code) the result; 'ExDQ' (code, now; with now it
//  unwinds and does not return); 'ExCa' (ask); 'EnCQ' 0 to go on, else the stop code;
//  'Exhk' (int* answer or null, force); 'excu' 0 or the result; 'ExTe' (_, TString*,
//  value) test mode, 0.
// State folder and clients: 'ExCF' (hostio::TPCFolderLoc* out, int32_t* refnum out or
//  null) makes KstExec.dir in the application's folder (a file there is replaced) and
//  this execution's own subfolder in it (Exec, else Exec-1, Exec-2 ...): 0, the
//  failing step's code, kErrNotFound without an application folder, or -1 when the
//  local station defines no subvolume of it; 'ExDF' (TPCFolderLoc*, refnum or 0)
//  forgets the subvolume and deletes that subfolder alone; 'ExRi' (client refnum,
//  open mode, key) logs in under key (an earlier one of the key logged out): 0 or the
//  open's code; 'ExRo' (key) logs out; 'ExNU' (key, log code) sets the clock, reserves
//  the connection and tests the link's speed: 0, -502 when the key has no
//  connection, -529 for a slow link, or the reservation's code.
// Class selectors of '@EXC': 'ExMk' (ModuleData** out, store, script, run, fork) 0 or
//  -1 when no class runs the script's type; 'ExIm' (class, nine 'Setu' words); 'ExTM'
//  (1 start / 0 end, keep-windows flag) 0 or the windows' refusal; 'PrSp' (phase);
//  'Intd' empties KstExec.dir (or makes it) and names it to the local station;
//  'PrFC' (_, _, const TPCFolderLoc*, int* answer, TString* message) refuses KstExec.dir
//  as a folder to use: answer -1 and the refusal text.
// Execution classes join the pool keyed by gExecClass and answer 'XEFd' (script type,
// ClassData** out) by writing their class when they run that type.
