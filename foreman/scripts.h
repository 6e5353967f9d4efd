// Scripts: '@Scr', the container-spec controller of the store module 'SCRS' whose
// records are the scripts (a record's type is the script's type, its parts hang
// under attribute keys), their planned runs and their execution events; '@Sco',
// the container of the scripts in the provider tree. Stored events: SCRIPTEVENT.md.
#pragma once

#include <atomic>
#include <cstdint>

#include "almo/almoskrv.h"
#include "footing/footing.h"
#include "foreman/records.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gScriptsClass;    // '@Scr', a subclass of '@Csp'
extern ClassData* gScriptConClass;  // '@Sco', a subclass of '@PCO'

constexpr uint32_t kScriptsSig = "SCRS"_fc;
constexpr int kScriptTextGroup = 16670;    // names, action texts, messages
constexpr int kScriptSumOnGroup = 16672;   // option summaries of an option that is on
constexpr int kScriptSumOffGroup = 16673;  // of one that is off
constexpr int32_t kScriptOptTemplate = 19255;
constexpr int32_t kScriptIconId = 20691;

// Parts of a script: attribute keys naming records of other modules.
constexpr uint32_t kScrSourceVols = "SrcV"_fc;
constexpr uint32_t kScrSourceSets = "SrcA"_fc;
constexpr uint32_t kScrDestVols = "DstV"_fc;
constexpr uint32_t kScrDestSets = "DstA"_fc;
constexpr uint32_t kScrSelector = "Selr"_fc;
constexpr uint32_t kScrOptions = "SOpt"_fc;
constexpr uint32_t kScrSchedule = "Schd"_fc;
constexpr uint32_t kScrTimeOfDay = "Tods"_fc;
// Thread links between a backup-server script and the backup script made for it.
constexpr uint32_t kScrChild = "SChd"_fc;
constexpr uint32_t kScrParent = "SPar"_fc;
constexpr uint32_t kScrRawBlocks = "TS00"_fc;  // 'TS00' + n: the script's raw block n
constexpr uint32_t kScrAutoRuns = "SvED"_fc;   // module value: automatic runs on (1) or off (0)
constexpr uint32_t kScrOptTimeOfDay = "RTod"_fc;  // option key of a linked time-of-day schedule

// Script types.
constexpr uint32_t kScrBackup = "BACK"_fc;
constexpr uint32_t kScrArchive = "STOR"_fc;
constexpr uint32_t kScrTransfer = "ARCP"_fc;
constexpr uint32_t kScrDuplicate = "DUPE"_fc;
constexpr uint32_t kScrRestore = "REST"_fc;
constexpr uint32_t kScrServer = "TRIG"_fc;
constexpr uint32_t kScrUtility = "UTIL"_fc;
constexpr uint32_t kScrRetrieve = "RTRV"_fc;

// Option value kinds of 'SGtO' / 'SStO'; with kScrParentOptions set the parent
// options are read or written.
constexpr uint32_t kScrOptWord = "OSht"_fc;
constexpr uint32_t kScrOptText = "OStr"_fc;
constexpr uint32_t kScrOptLink = "OThd"_fc;
constexpr uint32_t kScrParentOptions = 0x80000000u;

// Execution events in the store: records of type 'SXEv' listed oldest first in
// the module's 'SEv#'; the module's thread 'SEvL' names the last event.
constexpr uint32_t kScrEventType = "SXEv"_fc;
constexpr uint32_t kScrEvents = "SEv#"_fc;
constexpr uint32_t kScrLastEvent = "SEvL"_fc;

// One row of the table of script types.
struct ScriptTypeInfo {
  uint32_t type;
  uint32_t optionType;   // the options' type code
  int32_t templateId;    // description template: the parts the type needs
  uint32_t nameKey;      // display name (group kScriptTextGroup)
  int32_t helpId;
  uint32_t interaction;  // immediate types: interaction name key; else 0
  uint32_t actionBase;   // action texts: base key + mode; 0 none
  int32_t choice;        // answer index of the type question, -1 none
  uint32_t convertsTo;   // immediate types: the scheduled type and its options; else 0
  uint32_t convertsOptions;
  uint32_t executor;     // class answering 'XEFd' for the type, 0 none
};
// The row of type code t, or null.
const ScriptTypeInfo* ScriptTypeOf(uint32_t t);
// The row whose option type is t, or null.
const ScriptTypeInfo* ScriptOptionTypeOf(uint32_t t);

// The controller's own data, after its '@Csp' slice; built at 'Setu'. Guarded, as
// the controller's, by its store's monitor.
struct ScrData {
  ModuleData* store = nullptr;
  ModuleData* provider = nullptr;  // names, saves, abilities and ownership are asked of it
  int32_t module = 0;              // the 'SCRS' module record
  ModuleData* volumes = nullptr;   // controllers registered as 'VOL#', 'ARC#', 'SELS',
  ModuleData* storageSets = nullptr;  // 'OPTS', 'SCDS' and 'TOD1'; null when absent
  ModuleData* selectors = nullptr;
  ModuleData* options = nullptr;
  ModuleData* schedules = nullptr;
  ModuleData* todSchedules = nullptr;
  int32_t eventCursorPos = 0;      // list position after the last event enumerated
  int32_t eventCursorIndex = -1;   // index last asked for, -1 reset
  int32_t eventCursorScript = 0;   // the filters of the last enumeration
  int32_t eventCursorSet = 0;
  int32_t eventCursorVolume = 0;
  // Script starts under way, and executions made but not yet started; changed under
  // the module's monitor, read from other threads without it.
  std::atomic<int32_t> busy{0};
};
inline ScrData* ScrDataOf(ModuleData* c) { return SliceOf<ScrData>(c, gScriptsClass); }

// Selectors of '@Scr' (s a script record, r a run; texts of group kScriptTextGroup):
// Life: 'Setu' (store), 'Dspo', 'PmSt' (store, provider), 'XTSD' (store) the module
//  record, 'XTSI' (store) finds the part modules (a schedules module found now brings
//  every schedule up to now with 'SSkU'), 'CSMC' (ModuleData** out, sig, provider).
// Names: 'PGII' icon, 'PGHI' (s) help id, 'CSTN' (s, TString*), 'Gnam' / 'CSNP'
//  (TString*), 'CSEW' (s, TString*), 'SINm' (type, TString*), 'STIn' (s) 1 when
//  immediate, 'SRID' (type or option type) template id or 0.
// Options and parts: 'OXGT' (option type, int*), 'OXGS' (option type, key, TString*),
//  'OXSS' (option type, key, on, TString*) answer for the option types of the table;
//  'SkOT' (s, TString*, RunInfo*, short), 'SGAT' (s, TString*, RunInfo*, mode) action
//  text; 'CSDT' (s, TDescTemplate*) load result, 0 without a template; 'CSDS' (s, key,
//  TString*); 'CSDM' (kind) the kind's module controller; 'CSDA' (s, key) part or 0;
//  'CSMA' (s, kind, key) the part, made when missing, 0 without a module; 'CDST' (s,
//  kind, key, a, b) summary: -1 without part or module.
// Creation: 'CSCr' (type) a new script with every part of its template; 'CSRT' asks
//  for a type (kQueryCancelled when not answered); 'CSDp' (s) a copy without 'SChd'.
// Parts: 'SGSV' / 'SGDV' / 'SGSA' / 'SGDA' (s, RNList*) the list's count; 'SGtD' /
//  'SStD' (s, 8-byte record[, kind]) 0 or -1; 'SGTS' / 'SSTS' (s, n, TMemory**/TMemory*);
//  'SGtO' (s, kind, key, out) / 'SStO' (s, kind, key, value): 0, or -1 without options;
//  'SRRf' (s) the parent or s; 'STED' (mode) automatic runs: read (0) or set.
// Schedules (scrsked.cpp): 'SGEL' (TDate* start, TDate* limit, count,
//  ScriptExecBlock** out) the number of planned runs; 'SRWh' (s, int32_t* r, TDate*);
//  'SNNR' (client, TDate*); 'SSat' (s, r, TDate*, flag) 0 or -1; 'SSkU' / 'SSkP'
//  (TDate*); 'SDEE' (ScriptExecBlock*) 0 or -1; 'STGS' (s, TDate*, uint32_t*),
//  'STGF' (s, uint32_t*), 'STGN' (s, TDate*, uint32_t*, TDate*, mask), 'SGST' (s,
//  TDate*, TDate*): -1 without a time-of-day schedule.
// Next run of all scripts (scrsked.cpp): 'SNxR' (TDate* now, ScriptExecBlock*, flags:
//  1 backup-server windows opening, 2 schedules, 4 a window open now opens now) 1 and the
//  block, else 0.
// Runs (scrrun.cpp): 'SSvR' (s, RunInfo*, TString*) a run document's text; 'SLdR'
//  (TString*, int32_t* s, set, TString* message) reads one (with set, adds the one-shot
//  run): 0 or -1 with the reason; 'SStR' (s, TDate*, destination, action kind) a new
//  one-shot run or 0; 'SGAR' (s, r, RunInfo*) and 'SGRT' (TString*, s, r): 0 or -1
//  without a schedule; 'SMan' (s) and 'SAut' (s, r, flag) start a run: 0, -2002 while
//  a start is under way, or a code; 'SExe' (s, r) makes and posts the execution; 'StrX'
//  its start notice; 'SRNx' (wait seconds, status) 0 started, seconds to wait, 1 busy,
//  -1 nothing within the look-ahead, or the status; 'SGNx' (flags, int32_t*, int32_t*,
//  TDate*) 1 when the next run is due; 'SChk' (a, b); 'SExP' (s, r) -1, 0 or 1 for a run
//  due at once; 'STgR' (ScriptExecBlock*, RNList* sources, destination, action kind):
//  the backup script of the block's server script ('SChd') is named and linked, shares
//  its time-of-day schedule and takes the run as 'SCyS' does.
// Conversion (scrconv.cpp): 'SCv?' (s) 1 when s is an immediate script of a type that
//  converts (ScriptTypeInfo::convertsTo), else 0; 'SCvt' (s, TString* name) a new
//  script of that type holding copies of s's parts, its options converted to the
//  type's, enlisted under name and shared; else -1 or the failing step's code (below
//  0), the new script deleted; 'SCyS' (ScriptExecBlock*, s, RNList* sources,
//  destination, action kind) sets s's sources and its one destination, shares the
//  block's script's selector and options with s and makes the block a new one-shot run
//  of s at its date: 0, -1, or the code of the list module that refused a list.
// Validation (scrval.cpp), texts in message when given: 'SVal' (s, TString*, uint32_t*
//  key, flag: leave the schedule out) 0, or the failing part's code and key; 'CSTV' (s,
//  kind, key, TString*, flag) 0 or -1; 'scor' (s, r, TString*, flags) a trial run's
//  test: 0 or its code; 'SPFt' (s, r or 0, flags, TString*) 0 or a negative code;
//  'SGMT' (TString* or null, s, r, argument) the media a run needs: 0 or the code;
//  'SPTx' (TString*) the notice before the next run: 0, or kQueryCancelled.
//  Preflight flags: 0x0F test mode, 0x10 and 0x20 test options, 0x40 check the media,
//  0x100 with it no next run fails, 0x200 test a script in use.
// Events (screvent.cpp): 'SAEv' (ScriptEvent*) the new item; 'SFEv' (item,
//  ScriptEvent*) 0; 'SEEv' (n, s, set, volume, ScriptEvent*) the item or 0; 'SDEv'
//  (item); 'SLEv' (ScriptEvent* or null, TString* or null) the last item or 0;
//  'VxKp' (_, volume, int*) an item naming the volume or 0; 'AxRe' (old, new) 0;
//  'AxTr' (set, flag). Notices: 'SXed' (item) to this object's pool before an event
//  goes; 'PoXS' to 'PrHk' after a new last event.

// The run order of one script's schedule, installed with 'SkSo' (data the '@Scr'
// object, value the script): runs without a destination first, then by destination
// name; runs of one destination by action.
int ScrRunSortProc(intptr_t owner, intptr_t script, const RunInfo* a, const RunInfo* b);
