// Shared by the source files of the live tree classes; outside their interface.
// A source file adds handlers to the three classes with a static
//   ClassPart part(LiveTreeParts(), build);
// whose build runs on each class ('@VFL', '@F3L', '@NLT'); its handlers find the
// instance data with LvTreeData(self) and pass messages on with LvTreeClass(self).
#pragma once

#include <cstdint>

#include "spine/objects.h"
#include "windisk/classparts.h"
#include "windisk/livetree.h"

// The live tree class among self's classes (the one to pass messages on from).
ClassData* LvTreeClass(ModuleData* self);
// The instance data of a live tree, or null before 'Setu' or after 'Dspo'.
LiveTreeInstanceData* LvTreeData(ModuleData* self);

// Calls the tree's own handler h, cached at set-up, on the calling thread.
template <class... A>
intptr_t LvTreeCall(ModuleData* self, const LiveTreeInstanceData* d, LvTreeHandler h, A... a) {
  return self->call(d->handlers[h], a...);
}

// ---- Scans (livescan.cpp) ----
// Sizes the folder stack to exactly capacity entries: 0 or -625.
int LvTreeSizeStack(LiveTreeInstanceData* d, int32_t capacity);
// Logs a scan failure (nothing for 0): a run-log line for an execution, an error
// line and alert for the user.
void LvTreeScanBad(LiveTreeInstanceData* d, int code);
// Writes the text (17520, key) filled with a and b to the current run log.
void LvTreeLog(uint32_t key, intptr_t a, intptr_t b);
// Tells the tree its root path, system folder path, parent path and share prefix ('Tsrp').
void LvTreeSetPath(ModuleData* self, LiveTreeInstanceData* d);
// Prepares the exclusions: the client reference, no folder nodes, the system folder.
void LvTreeSetupExclude(LiveTreeInstanceData* d);

// ---- Nodes, errors, fix-up (livenodes.cpp) ----
// Stores the folder v under parent (0: the root, found by rootPath) at depth: its
// node, 0 on failure ('Tfre' gives the code), -1 for a folder already seen in this
// scan when duplicateCheck is set (recorded as 'DrID').
int32_t LvTreeDirStore(ModuleData* self, LiveTreeInstanceData* d, const hostio::VPcFsNodeInfo& v, int32_t parent,
                       int32_t depth, int32_t duplicateCheck, const hostio::TPCString* rootPath);
// Stores the file v under parent, updating existing when not 0: the node, or 0.
int32_t LvTreeFileStore(ModuleData* self, LiveTreeInstanceData* d, const hostio::VPcFsNodeInfo& v, int32_t parent,
                        int32_t existing);
// Records 'NmLg' errors for a name Windows cannot hold: 1 when one was recorded.
int LvTreeNameCheck(LiveTreeInstanceData* d, int32_t node, const hostio::TPCString& name);
// Records a scan error (key in text group 17520); with no memory for the record it
// is only counted, and the report says how many were lost. name: an entry with no
// node of its own.
void LvTreeRecordError(LiveTreeInstanceData* d, int32_t remove, int32_t node, uint32_t key, int32_t arg1,
                       int32_t arg2, const TString* name = nullptr);
// Writes the recorded errors to the run log, oldest first (all: also those not
// counted), adds the counted ones to the error count, removes the nodes marked for
// removal and frees the records.
void LvTreeReport(ModuleData* self, LiveTreeInstanceData* d, int all);
// After a scan of folder (the root for a full rescan): system-folder mark, report,
// exclusions ('TExc'), removal of what the scan did not see, compaction.
void LvTreeFixup(ModuleData* self, LiveTreeInstanceData* d, int32_t folder, int all);
// Makes error records; tests replace it to run out of memory.
extern LvTreeError* (*gLvTreeNewError)();
