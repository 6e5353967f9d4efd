// Running an operation document (operation.h): the host asks the storage-set tracker
// as the user interface would ('KTEX' for a verify or a recatalog, 'KTRS' for a
// snapshot retrieve; for a recreate it answers the tracker's file picker and its
// rebuild question from the document, which is the user's ask), waits for the
// execution and sums it up. A verify's result tree becomes a file in the settings
// folder. A list runs no execution (oplist.h). Runs on the thread that owns the
// scripts module, within a run mode.
#pragma once

#include <string>
#include <vector>

#include "operation.h"
#include "runmode.h"

struct ModuleData;
class TreeNodes;

// The name of the file a verify of set writes its result tree to, in the settings
// folder: "verify-<set>-<YYYY-MM-DD-HHMMSS>.txt" of the local time given.
std::string OperationListName(const std::string& set, const TDate& when);
// The lines of a result tree: each file the tree holds whose flags carry mask, one
// path a line from the volume's root ('/' between names, names as Linux has them; a
// backslash and a line feed in a name written as "\\" and "\n"), in tree order.
std::string OperationTreeLines(ModuleData* tree, uint32_t mask);
// The names of node n of the tree from below its root folder down to n, as Linux
// has them.
std::vector<std::string> OperationNodeNames(const TreeNodes& t, int32_t n);

// Runs plan (from the document at path) in store, the main store: prints a line when
// it starts and one when it ends (how, and for a verify that listed files the file
// that names them), with the error lines its execution logged, and counts it in run's
// summary. Waits for a medium as an unattended run does; a stop asked meanwhile stops
// the execution as a user's stop would. The item's exit code (kRunExitDone,
// kRunExitErrors, kRunExitFailed).
int RunOperation(RunMode& run, ModuleData* store, const OperationPlan& plan, const std::string& path,
                 const RunLineFn& out, const RunStopFn& stops);
