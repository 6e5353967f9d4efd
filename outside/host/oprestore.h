// The restore and retrieve operations: one snapshot of a storage set restored into a
// folder as the user interface's restore window would, by an immediate restore ('ExIR'
// of '@XIR'), or the files that patterns pick in a snapshot of each of several sets
// taken back into a folder by the immediate retrieve ('ExIV' of '@XRV'); each runs on
// a script of the immediate kind ('IRST', 'IRTV') made for it and dropped after. Runs
// on the thread that owns the main store, within a run mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "operation.h"

struct ModuleData;

// What a started restore holds until its execution has ended.
struct OperationRestore {
  int32_t script = 0;  // the 'IRST' script made for it, kept until OperationRestoreEnd
  std::string session;  // the snapshot's session, "YYYY-MM-DD HH:MM:SS" local time (a
                        // retrieve: "SET TIME" of each set, ", " between)
  std::vector<std::string> notHeld;  // "SET: PATH" of each file picked no session holds
};

// True when one of patterns picks the file whose names from below its snapshot's root
// folder are names: a pattern without '/' is matched against the file's name, one with
// '/' against its path ('/' between the names; a leading '/' is dropped); '*' and '?'
// (fnmatch) never match a '/' of a path.
bool OperationPicks(const std::vector<std::string>& patterns, const std::vector<std::string>& names);

// Starts the restore of plan (its set is set refnum setRef): opens the set and the
// destination folder's volume, picks the snapshot (one volume's: a session of several
// is refused; a session of the plan's time that never saved one, neither snapshot nor
// state session, stands for one with its own tree), borrows its tree, matches it against the set's sessions (the files none
// holds are named in *started and left out), converts it
// into a tree of the volume's kind and, for the new-folder and flat modes, scans the
// destination; then makes the script and hands all of it to '@XIR', which owns it from
// then on. 0 and *started, else a code with *why and nothing left open or made.
intptr_t OperationRestoreStart(ModuleData* store, int32_t setRef, const OperationPlan& plan,
                               OperationRestore* started, std::string* why);
// Starts the retrieve of plan: for each set (setRefs[i] is plan.sets[i]), opened, the
// snapshot plan names (of one volume; a session that saved none as for a restore), its files the patterns pick marked and matched
// as the restore's; a set none of whose files is picked takes no part. The sets, the
// trees and the destination folder's volume go to '@XRV' in an ExrvIBlock on a script
// that carries the mode and 'MinF' for minimal folders. 0 and *started, else a code
// with *why (-1101 when no set has a file picked) and nothing left open or made.
intptr_t OperationRetrieveStart(ModuleData* store, const std::vector<int32_t>& setRefs, const OperationPlan& plan,
                                OperationRestore* started, std::string* why);
// Drops the script of a started restore or retrieve once its execution has ended.
void OperationRestoreEnd(ModuleData* store, OperationRestore* started);
