// The list operation: a snapshot of a storage set written as the tree's export lines
// ('TExp' with its class's lines) to a file of the user's, written aside and renamed
// into place. Runs without an execution, on the thread that owns the main store.
#pragma once

#include <cstdint>
#include <string>

#include "footing/footing.h"
#include "operation.h"

struct ModuleData;

// What a list wrote: the snapshots (of the one session) and their files.
struct OperationListed {
  int snapshots = 0;
  uint64_t files = 0;
  std::string session;  // the session's local time, "YYYY-MM-DD HH:MM:SS"
};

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
