// Shared inside the backup execution's modules (xto.cpp, xtosteps.cpp): its
// instance data, the item steps and the helpers they share.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "foreman/exec.h"
#include "foreman/records.h"
#include "foreman/xto.h"
#include "hostio/folderloc.h"
#include "mover/blocks.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

// The '@XTO' slice, built at 'Setu'. Every field belongs to the execution's own
// thread (other threads reach the execution only through messages, which its
// monitor serialises).
struct ExtoData {
  uint32_t unused = 0;
  ModuleData* destination = nullptr;      // the storage set open for the current destination
  ModuleData* sourceVolume = nullptr;     // the volume open for the current source
  ModuleData* sourceTree = nullptr;       // the catalog tree of the current source
  ModuleData* sessionSnapshot = nullptr;  // the snapshot of the session just written
  ModuleData* stateSnapshot = nullptr;    // the snapshot of the state-folder session
  TDict keptTrees;                        // 1, 2, ... to source trees kept for display, until 'ExBO' takes them
  uint8_t mediaAction = 0;                // kMedia...: 0 or 20 append, 1 recycle, 2 new set
  int32_t singleDestination = 0;          // the run's storage set, or 0
  int32_t loginVolume = 0;                // the station of the current source, or 0
  TDate itemDate;                         // default while no item runs
  TTicker itemTicker{kExtoSig};
  uint64_t itemKb = 0;         // backup and verify of the current item
  int32_t verify = 0;          // 1: verify the current item
  int32_t newDestination = 0;  // 1: a destination was opened, its media action not yet applied
  int32_t started = 0;         // 1 once the first item started
  int32_t statusShown = 0;     // 1 once the first summary was given
  int32_t destinationIndex = 0;
  int32_t destinationRefnum = 0;
  int32_t destinationCount = 0;
  RNList destinations;  // a refnum is negated when its destination is marked bad
  int32_t sourceIndex = 0;
  int32_t sourceRefnum = 0;
  int32_t sourceCount = 0;
  int32_t skipped = 0;              // placeholder entries met
  RNList* sources = nullptr;        // made once; a refnum is negated when marked bad
  TString operationText;            // the run's action or the script's type
  TString sourceName;
  TString destinationName;
  int32_t stateVolumeRefnum = 0;
  hostio::TPCFolderLoc stateFolder;
  int32_t stateFolderFailed = 0;    // not 0 when making the state folder failed
  ModuleData* stateVolume = nullptr;
  ModuleData* stateTree = nullptr;
  ModuleData* snapFile = nullptr;   // the item's '@SPF'
  int32_t apartSnapshot = 0;        // the item's new snapshot, kept apart in the set until put in place
  int32_t clientScript = 0;         // 1: the client ran the item's start script
  int32_t moveCompareLogged = 0;    // 1 once the run said that a move compares without the verify option
  int32_t copyClean = 0;            // 1: the item's backup ended clean (taken before its verify)
};
extern ClassData* gExtoClass;
inline ExtoData* ExtoDataOf(ModuleData* x) { return SliceOf<ExtoData>(x, gExtoClass); }

// Outcomes of the steps that have one.
constexpr int kExtoStop = -1;   // the begin returns
constexpr int kExtoNext = 1;    // go to the next item
constexpr int kExtoGoOn = 0;

// The owner tag of the snapshots the execution requests from a storage set.
constexpr int32_t kExtoSnapOwner = int32_t("@XTO"_fc);

// ---- Helpers of xto.cpp ----
// The script's option key read as a number ('SGtO' 'OSht'); 0 when the read fails.
int32_t extoOptValue(ModuleData* self, uint32_t key);
// The option with its sense: sense 1 is on when the value is not 0, sense 0 when it is 0.
bool extoOptOn(ModuleData* self, uint32_t key, int sense);
// The interaction mode: -3 for a scheduled run, else 0.
int32_t extoMode(ModuleData* self);
// An error of class c with the text (16600, key) and its words ('EnEf').
void extoErrorW(ModuleData* self, int32_t c, uint32_t key, const intptr_t* w);
// A log line of severity s with the text (16600, key) ('EnLf').
void extoLogW(ModuleData* self, int32_t s, uint32_t key, const intptr_t* w);
// The status line (16600, key) ('EnSf').
void extoStatusW(ModuleData* self, uint32_t key, const intptr_t* w);
template <class... A>
void extoError(ModuleData* self, int32_t c, uint32_t key, A... a) {
  const intptr_t w[10] = {ToWord(a)...};
  extoErrorW(self, c, key, w);
}
template <class... A>
void extoLog(ModuleData* self, int32_t s, uint32_t key, A... a) {
  const intptr_t w[10] = {ToWord(a)...};
  extoLogW(self, s, key, w);
}
template <class... A>
void extoStatus(ModuleData* self, uint32_t key, A... a) {
  const intptr_t w[10] = {ToWord(a)...};
  extoStatusW(self, key, w);
}
// Publishes the execution's last EngineProgress ('EnPr').
void extoPublishProgress(ModuleData* self);
// Ends the current item (nothing when none runs): with log, the done line and the
// progress engine's log; records the item's ScriptEvent and runs the end event.
void extoEndSource(ModuleData* self, int withLog);
// Marks the current source (isSource 1) or destination bad: sends 'Essb'.
inline void extoSetBad(ModuleData* self, int isSource, int32_t reason) { self->send("Essb"_fc, isSource, reason); }

// ---- Item steps (xtosteps.cpp) ----
// 'Esgt': scans, matches and selects the source tree of the current item: 0 or the code.
intptr_t extoGetTree(ModuleData* self);
// Fills the backup request; *outcome kExtoStop, kExtoNext or kExtoGoOn: 0 or the code.
int32_t extoPrepareStoreBlock(ModuleData* self, EngineStoreBlock* block, const TDate* date, int32_t* pending,
                              int* outcome);
// The script's options into the request and the tree: 0 or the code.
int32_t extoOptProcess(ModuleData* self, EngineStoreBlock* block);
// The item's new snapshot, kept apart since the options were processed, takes the place
// of its volume's snapshot now that its session is recorded: 0, or the code reported
// ('CtSt') with the request's snapshot refnum cleared and the old snapshot kept.
int32_t extoPutSnapshot(ModuleData* self, EngineStoreBlock* block);
// Drops the item's snapshot kept apart, if any (a backup that failed or stopped).
void extoDropSnapshot(ModuleData* self);
// Makes and opens the execution state folder: 0, -1 with 'Snap' off, or the code.
int32_t extoCreateStateFolder(ModuleData* self);
// Builds the state files and writes the snapshot file: 0 or the code. A failure the
// volume did not report is reported here (class 11), so it counts among the errors.
int32_t extoBuildStateFiles(ModuleData* self, EngineStoreBlock* block, int32_t mode);
// Backs up the state folder into the item's session: 0 or the code.
int32_t extoBackupStateFolder(ModuleData* self, EngineStoreBlock* block);
// Verifies the state-folder session; *outcome as above: 0 or the code.
int32_t extoDoVerifyStateFolder(ModuleData* self, EngineStoreBlock* block, ExecInfo* summary, int32_t* pending,
                                int* outcome);
// Verifies the session just written against the source; *outcome as above: 0 or the code.
int32_t extoDoVerify(ModuleData* self, EngineStoreBlock* block, ExecInfo* summary, int32_t* pending, int* outcome);
// Gives back a session tree requested with kExtoSnapOwner (a changed tree is written
// into its session) and disposes of it when nobody else borrows it; *tree becomes
// null. 'RSRe''s answer.
intptr_t extoReleaseSession(ModuleData* set, const TDate& date, ModuleData** tree);
// Whether the item's files are moved: option 'Move' with exactly one destination.
bool extoMoving(ModuleData* self);
// Deletes from the source the files this item's verify found equal to their backup
// (ExecMoveDelete, after a clean run only; 'MvDF' keeps or deletes the folders they
// leave empty): 0, -1 when the option is off, or the code.
int32_t extoMoveFiles(ModuleData* self, const TDate* date, ModuleData* sourceTree);
