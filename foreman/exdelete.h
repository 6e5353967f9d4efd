// Deleting on a volume on behalf of an execution: only after a clean run, and only
// what the run has put safely in place. Shared by the restore, the backup and the
// duplicate executions; each call runs in the execution's own thread and sends to
// trees it owns.
//
// Node marks used here (on the trees the calls name):
//  0x40   on a copy tree: its file is on the destination as it is ('ExecMatchTrees');
//         on a destination tree: the node stays (the clean-up).
//  0x400  on a copy tree: the destination holds a node of its name.
//  0x100  on a live tree: a read-only file, or one its delete ('Tdlf') kept.
#pragma once

#include <cstdint>
#include <vector>

#include "spine/objects.h"

constexpr uint32_t kExecSameOnDestination = 0x40;
constexpr uint32_t kExecOnDestination = 0x400;
// On a live source tree: the compare found the file equal to its copy; only such files
// leave the source in a move.
constexpr uint32_t kExecMoveEqual = 0x80000;

// Some of the files to delete are still there after the delete (each one the volume
// refused; an 'ADel' error says how many).
constexpr int32_t kExecNotAllDeleted = -2015;

// Whether the run of execution x ended clean: code 0 (the caller's step result), the
// execution's result 0 (no failure, no stop or cancel), no error counted in its total
// error count, and no quit under way.
bool ExecRanClean(ModuleData* x, intptr_t code);

// The matching step before a restore or duplicate that keeps the destination: the
// copy tree's nodes whose counterpart on the destination tree is the same file
// (size, times) get 0x40, those with any counterpart 0x400 ('T1cr' twice, sent to the
// destination tree); files sharing a match identity with one not the same lose 0x41
// ('Thsv' twice, 'Thld' type 9, 'TFCy'(1, 1, 0, 0x41)). 0, or the code of the first
// step that failed (nothing reported here).
intptr_t ExecMatchTrees(ModuleData* copyTree, ModuleData* destinationTree);

// The clean-up of a replacing restore or duplicate (mode 0), called after the
// executor with its code: when the run ended clean (ExecRanClean), deletes on the
// destination every file and emptied folder that the copy tree lacks: the nodes of
// destinationTree with no counterpart of the same name in copyTree, that the written
// dictionary (copy node -> destination node, the request's) does not name, and that
// are not in or under a folder 'TPfS' paints (the volume's system and profile
// folders). Never the scanned root. Read-only files go too (force). Each file deleted
// is logged ('DlFi', its path), then their count ('DDel'), or those that stay ('ADel'
// error), and a code that ended the delete ('DelF' error). Each folder that loses
// entries and stays keeps the times and attributes the run gave it: read before the
// delete ('TFgi'), set again after it ('TFsi'), through destinationTree; a volume's
// root, which answers none, keeps the delete's. A folder whose information cannot
// be read or set is an error ('DlTm', its path and the code) and deletes nothing more.
// When the run did not end clean nothing is deleted and one line says so ('NDel',
// with volumeName, the code or result, and the error count).
// Answers 0 (also when nothing was to delete or the run was not clean), the delete's
// code, kExecNotAllDeleted, or the code of the first folder whose information failed.
intptr_t ExecCleanDestination(ModuleData* x, intptr_t code, ModuleData* copyTree, ModuleData* destinationTree,
                              const TDict* written, const TString& volumeName);
// The same for several copy trees written onto one destination (one pass each): a
// node stays when any of them names it.
struct ExecCopyPass {
  ModuleData* tree;
  const TDict* written;
};
intptr_t ExecCleanDestination(ModuleData* x, intptr_t code, const std::vector<ExecCopyPass>& copies,
                              ModuleData* destinationTree, const TString& volumeName);

// The delete of a move (backup or duplicate), called after this run's compare with
// the code of the run and of its compare. copyClean is ExecRanClean taken after the
// copy and before the compare: the errors the compare counts (the files it found
// different or could not read) keep only their own files. When the copy was clean,
// the code is 0 and the execution has no failure, stop or quit, deletes on
// liveTree's volume the files that carry every bit of equalMark, with force
// (read-only ones go), and answers as the clean-up does, with its lines but 'DlFi'.
// The caller's compare decides equalMark: the compare sinks keep a file's mark 2
// only when it matched, and take it away from a file that differs, is missing or
// could not be read, so a file the compare found different never carries it. With
// deleteFolders the folders that held such files and are empty afterwards go too
// (their parents in later passes); else every folder stays. The scanned root never
// goes. Not clean: nothing is deleted, one 'NDel' line.
// Marks left: equalMark on the files kept; folders lose equalMark.
intptr_t ExecMoveDelete(ModuleData* x, intptr_t code, bool copyClean, ModuleData* liveTree, uint32_t equalMark,
                        bool deleteFolders, const TString& volumeName);
// The same with copyClean taken now (ExecRanClean(x, code)): any error counted,
// the compare's too, keeps every file.
intptr_t ExecMoveDelete(ModuleData* x, intptr_t code, ModuleData* liveTree, uint32_t equalMark, bool deleteFolders,
                        const TString& volumeName);
