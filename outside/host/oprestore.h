// The restore operation: one snapshot of a storage set restored into a folder as the
// user interface's restore window would, by an immediate restore ('ExIR' of '@XIR')
// run on a restore script of the immediate kind ('IRST') made for it and dropped
// after. Runs on the thread that owns the main store, within a run mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "operation.h"

struct ModuleData;

// What a started restore holds until its execution has ended.
struct OperationRestore {
  int32_t script = 0;  // the 'IRST' script made for it, kept until OperationRestoreEnd
  std::string session;  // the snapshot's session, "YYYY-MM-DD HH:MM:SS" local time
  std::vector<std::string> notHeld;  // the snapshot's files no session holds: not restored
};

// Starts the restore of plan (its set is set refnum setRef): opens the set and the
// destination folder's volume, picks the snapshot (one volume's: a session of several
// is refused), borrows its tree, matches it against the set's sessions (the files none
// holds are named in *started and left out), converts it
// into a tree of the volume's kind and, for the new-folder and flat modes, scans the
// destination; then makes the script and hands all of it to '@XIR', which owns it from
// then on. 0 and *started, else a code with *why and nothing left open or made.
intptr_t OperationRestoreStart(ModuleData* store, int32_t setRef, const OperationPlan& plan,
                               OperationRestore* started, std::string* why);
// Drops the script of a started restore once its execution has ended.
void OperationRestoreEnd(ModuleData* store, OperationRestore* started);
