// The list operation: a snapshot of a storage set written as the tree's export lines
// ('TExp' with its class's lines) to a file of the user's, written aside and renamed
// into place. Runs without an execution, on the thread that owns the main store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "footing/footing.h"
#include "operation.h"

struct ModuleData;

// What a list wrote: the snapshots (of the one session) and their files.
struct OperationListed {
  int snapshots = 0;
  uint64_t files = 0;
  std::string session;  // the session's local time, "YYYY-MM-DD HH:MM:SS"
};

// A snapshot of a set: the session that made it (its date) and its volume's name.
struct OperationSnapshot {
  int32_t refnum = 0;
  TDate session;
  TString volume;
};
// The snapshots of the opened set (named setName in texts) that plan names by their
// session: the latest session a snapshot records, or the one of plan's local time to
// the second; one per volume the session backed up. 0 and *chosen (never empty), else
// a code with *why.
intptr_t OperationChooseSnapshots(ModuleData* set, const std::string& setName, const OperationPlan& plan,
                                  std::vector<OperationSnapshot>* chosen, std::string* why);
// Writes the export lines of the snapshots of set refnum (of provider, the storage
// sets module) that plan names by their session (the latest, or the one of that local
// time to the second) to plan.output: each snapshot under a title line naming its
// volume and session. 0 and *done; else a code with *why, and plan.output untouched.
intptr_t OperationWriteList(ModuleData* provider, int32_t refnum, const OperationPlan& plan, OperationListed* done,
                            std::string* why);
// "YYYY-MM-DD HH:MM:SS" of a date's local time, and of a document's time.
std::string OperationLocalTime(const TDate& when);
std::string OperationTimeText(const OperationTime& t);
// True when the date's local time is t, to the second.
bool OperationSameSecond(const TDate& date, const OperationTime& t);
