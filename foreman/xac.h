// '@XAC': the transfer execution, run for an 'ARCP' script. It copies the sessions of
// one or more source storage sets into one destination storage set through the
// transfer executor '@KYX', one request (EngineArcCopyBlock) per session, and with
// them, unless the script's option 'CSnp' is set, the sources' snapshots: each
// source's snapshots are copied into the destination first ('KTTf', saved), and once
// a session's state session is copied too, the snapshots that name the session are
// moved onto the destination's dates ('KTFD'). A run that fails or is stopped takes
// the copied snapshots whose dates were never moved out of the destination again
// before its last catalog save (each named in a log line): no snapshot is left naming
// a session the destination lacks, or another one. A run killed before it could do so
// leaves them: before copying a source's snapshots, the destination's snapshots that
// name a session it lacks, or a state session no session links (one such a run left,
// perhaps without all its files), are taken out the same way, and copied again; one
// recording no session date (killed before it was saved) by its own date.
//
// Every source gets a log section of its own ('TPBg' ... 'TdMg') and the progress
// display counts the whole source, not only the running session. A source that
// cannot be opened is reported and skipped; the run goes on.
//
// Instance selectors (on top of '@EXC'):
//  'Setu' (store, script, run) 0 or the base's code: the script's source sets
//   ('SGSA') and its destination ('SGDA': the first, when it names exactly one).
//  'PDsP' gives back the session trees still held and closes the sets; 'Dspo'.
//  'ExBg' 0, or the first failure (also kept by 'ExFa'); 'ExEn' the destination's
//   catalog saved and the closing lines; in test mode only the base's.
//  'ExGS' (ExecStatus*) item refnum = the current source, destination refnum = the
//   destination.
//  'ExTe' (interaction mode, TString*, flags) the script test: opens the destination
//   (left open) and each source in turn (closed again): 0 or the last source's open
//   code; -2003, -2004, -2005 or the destination's code as the run would meet them.
//  'EnPr' (EngineProgress*) the record with the source's earlier sessions added.
// Class selector: 'XEFd' (script type, ClassData** out) writes '@XAC' for 'ARCP'.
//
// Failures ('EnEf' class, text of group 16600, result): no destination (10 'NoDA',
// -2003); no source (10 'NoSA', -2004); destination not opened or not reopened for
// writing (9 'NArc' / 'DArc', the code); a source that is the
// destination (9 'ASam', -2005, also after earlier sources were copied); a source not
// opened (9 'NArc' / 'DArc': skipped; a cancel, -1201, stops); snapshots not copied or
// saved, or the destination's sessions not all read before taking out the snapshots a
// killed run left (9 'ASCF', then the question: -1203 goes on, any other answer -1201); a
// session not read (9 'NSes'); the selector (10 'BadS'); the executor's own code and
// reports; the catalog save at the end (9 'BSSv', result unchanged).
#pragma once

#include <cstdint>

#include "foreman/exec.h"

extern ClassData* gTransferExecClass;  // '@XAC'

constexpr uint32_t kTransferExecSig = "@XAC"_fc;
constexpr int32_t kXacNoDestination = -2003;
constexpr int32_t kXacNoSource = -2004;
constexpr int32_t kXacSourceIsDestination = -2005;

// The '@XAC' slice, built at 'Setu'; the execution's own thread alone uses it.
struct ExacData {
  RNList sources;              // provider refnums of the source sets ('SGSA')
  int32_t currentRef = 0;      // the source being transferred; 0 between sources
  int32_t destinationRef = 0;  // 0 when the script names no single destination
  int32_t nextIndex = 0;       // of the next source in sources
  int32_t sourceCount = 0;
  TDate sourceStart;  // of the open source log section; default when none
  TTicker sourceTicker{"@XAC"_fc};
  ModuleData* sourceSet = nullptr;       // opened ('PInO') while non-null
  ModuleData* destinationSet = nullptr;  // opened while non-null
  TString destinationName;               // display name
  ModuleData* sessionTree = nullptr;     // borrowed ('RSRq') while sessionDate is set
  TDate sessionDate;
  ModuleData* stateTree = nullptr;  // borrowed while stateDate is set
  TDate stateDate;
  int32_t filesSoFar = 0;  // by the earlier sessions of the current source
  uint64_t kbSoFar = 0;
  RNList snapshots;               // copied into the destination ('KTTf'), in order
  RNList fixedSnapshots;          // of those, the ones whose dates 'KTFD' moved
  int32_t sourceSnapshots = 0;    // index in snapshots of the current source's first
  int32_t sections = 0;           // source log sections opened
  int32_t destinationFailed = 0;  // 1: no catalog-save report at the end
  int32_t copySnapshots = 0;
  int32_t danglingDropped = 0;    // 1 once this run took out the snapshots a killed one left
};
inline ExacData* ExacDataOf(ModuleData* e) { return SliceOf<ExacData>(e, gTransferExecClass); }
