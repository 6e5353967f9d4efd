// Deleting after a clean run: the matching step, the destination clean-up and the
// delete of a move (see exdelete.h).
#include "foreman/exdelete.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "foreman/exec.h"
#include "hostio/fsnode.h"
#include "tree/treeclass.h"

namespace {

constexpr int32_t kClassDestination = 3;
// Hash-list kind: files by their match identity.
constexpr uint32_t kHashByMatchId = 9;
// 'T1cr' kinds: the same file (size, times), or only a node of the name.
constexpr int32_t kSameFile = 1;
constexpr int32_t kSameName = 6;
constexpr uint32_t kShared = 0x1;
// The live tree's delete: no question; force takes read-only files too.
constexpr int32_t kDeleteNoAsk = 0;
constexpr int32_t kDeleteForce = 1;
constexpr int32_t kFolders = -1;
// A live tree's mark of the volume's system folder.
constexpr uint32_t kSystemFolder = 0x20;
// 'TFgi' of a volume's root: it keeps no information of its own.
constexpr intptr_t kNoOwnInfo = 1;

template <class... A>
void report(ModuleData* x, int32_t c, uint32_t key, A... a) {
  const TString format(kExecTextGroup, key);
  x->send("EnEf"_fc, c, &format, a...);
}
template <class... A>
void logLine(ModuleData* x, uint32_t key, A... a) {
  const TString format(kExecTextGroup, key);
  x->send("EnLf"_fc, 0, &format, a...);
}

// The one line of a run that deletes nothing.
void logNothingDeleted(ModuleData* x, intptr_t code, const TString& volumeName) {
  const ExecData* e = ExecDataOf(x);
  logLine(x, "NDel"_fc, &volumeName, code ? code : intptr_t(e->result), intptr_t(e->errors));
}

uint32_t fileCount(ModuleData* tree, uint32_t mask, uint32_t value) {
  return uint32_t(tree->send("TCnt"_fc, 0, mask, value, kTreeFiles));
}

// What a delete of n files that left some did: the count deleted ('DDel'), or those
// left ('ADel'), and the code that ended it ('DelF'). The delete's code, else
// kExecNotAllDeleted when files are left, else 0.
intptr_t reportDelete(ModuleData* x, intptr_t r, uint32_t n, uint32_t left) {
  if (left > 0)
    report(x, kClassDestination, "ADel"_fc, intptr_t(n - left), intptr_t(n));
  else if (n > 0)
    logLine(x, "DDel"_fc, intptr_t(n));
  if (r != 0) report(x, kClassDestination, "DelF"_fc, r);
  return r ? r : left ? kExecNotAllDeleted : 0;
}

// The files of tree matching (mask, value) by identity, with their paths.
std::vector<std::pair<uint64_t, TString>> filesOf(ModuleData* tree, uint32_t mask, uint32_t value) {
  std::vector<std::pair<uint64_t, TString>> out;
  const TreeNodes* t = TreeOf(tree);
  RNList files;
  if (!t || tree->send("Tghs"_fc, &files, mask, value, 0, 0) != 0) return out;
  for (int32_t i = 0; i < files.Count(); ++i) {
    TString path;
    tree->send("Tmph"_fc, files.Enum(i), &path, 2);
    out.emplace_back(t->Identity(files.Enum(i)), std::move(path));
  }
  return out;
}

// A folder of the destination that loses entries in the clean-up and stays: its
// identity (node references change in a delete) and its information before it.
struct LosingFolder {
  uint64_t identity;
  hostio::VPcFsNodeInfo info;
};

// Reports that the information of folder node cannot be kept: the code, else first.
intptr_t folderInfoFailed(ModuleData* x, ModuleData* tree, int32_t node, intptr_t r, intptr_t first) {
  TString path;
  tree->send("Tmph"_fc, node, &path, 2);
  report(x, kClassDestination, "DlTm"_fc, &path, r);
  return first ? first : r;
}

// The folders holding a node that goes (no 0x40) while they stay (0x40), each with
// the information the volume answers for it now ('TFgi'). A folder whose
// information cannot be read is reported (*first takes the first code).
std::vector<LosingFolder> foldersLosingEntries(ModuleData* x, ModuleData* tree, intptr_t* first) {
  std::vector<LosingFolder> out;
  const TreeNodes* t = TreeOf(tree);
  if (!t) return out;
  std::vector<int32_t> folders;
  std::unordered_set<int32_t> met;
  const auto stays = [&](int32_t r) { return (t->Flags(r) & kExecSameOnDestination) != 0; };
  t->Walk(0, [&](int32_t r) {
    if (r == t->Root() || stays(r)) return;
    const int32_t folder = t->Parent(r);
    if (stays(folder) && met.insert(folder).second) folders.push_back(folder);
  });
  for (int32_t folder : folders) {
    LosingFolder f{t->Identity(folder), {}};
    const intptr_t r = tree->send("TFgi"_fc, folder, &f.info);
    if (r == 0)
      out.push_back(std::move(f));
    else if (r != kNoOwnInfo)
      *first = folderInfoFailed(x, tree, folder, r, *first);
  }
  return out;
}

// Gives each folder still there its information of before the delete ('TFsi'),
// as the file writer had set it: 0, or the code of the first that fails (reported).
intptr_t putFolderInfoBack(ModuleData* x, ModuleData* tree, const std::vector<LosingFolder>& folders,
                           intptr_t first) {
  const TreeNodes* t = TreeOf(tree);
  for (const LosingFolder& f : folders) {
    const int32_t node = t ? t->ByIdentity(f.identity) : 0;
    if (node == 0) continue;
    if (const intptr_t r = tree->send("TFsi"_fc, node, &f.info)) first = folderInfoFailed(x, tree, node, r, first);
  }
  return first;
}

}  // namespace

bool ExecRanClean(ModuleData* x, intptr_t code) {
  const ExecData* e = ExecDataOf(x);
  return code == 0 && e->result == 0 && e->errors == 0 && e->quitState == 0;
}

intptr_t ExecMatchTrees(ModuleData* copyTree, ModuleData* destinationTree) {
  intptr_t r = destinationTree->send("T1cr"_fc, copyTree, 0, kExecSameOnDestination, kSameFile, 0);
  if (r == 0) r = destinationTree->send("T1cr"_fc, copyTree, 0, kExecOnDestination, kSameName, 0);
  if (r != 0) return r;
  TMemory* all = nullptr;
  TMemory* notSame = nullptr;
  r = copyTree->send("Thsv"_fc, 0, 0, &all, kHashByMatchId);
  if (r == 0) r = copyTree->send("Thsv"_fc, kExecSameOnDestination, 0, &notSame, kHashByMatchId);
  if (r == 0) r = copyTree->send("Thld"_fc, all, copyTree, notSame, kShared, kHashByMatchId);
  if (r == 0) copyTree->send("TFCy"_fc, kShared, kShared, 0, kShared | kExecSameOnDestination);
  delete all;
  delete notSame;
  return r;
}

intptr_t ExecCleanDestination(ModuleData* x, intptr_t code, ModuleData* copyTree, ModuleData* destinationTree,
                              const TDict* written, const TString& volumeName) {
  return ExecCleanDestination(x, code, {{copyTree, written}}, destinationTree, volumeName);
}

intptr_t ExecCleanDestination(ModuleData* x, intptr_t code, const std::vector<ExecCopyPass>& copies,
                              ModuleData* destinationTree, const TString& volumeName) {
  if (!ExecRanClean(x, code)) {
    logNothingDeleted(x, code, volumeName);
    return 0;
  }
  // What stays: a node of a copy's names, a node a run wrote, the system folders.
  destinationTree->send("Tall"_fc, 0, kExecSameOnDestination);
  for (const ExecCopyPass& copy : copies) {
    if (const intptr_t r = copy.tree->send("T1cr"_fc, destinationTree, 0, kExecSameOnDestination, kSameName, 0)) {
      report(x, kClassDestination, "DelF"_fc, r);
      return r;
    }
    for (int i = 0; copy.written && i < copy.written->Count(); ++i) {
      if (const intptr_t node = copy.written->ValueAt(i))
        destinationTree->send("Tsfg"_fc, int32_t(node), kExecSameOnDestination, 0);
    }
  }
  destinationTree->send("TPfS"_fc, 0, 0, kExecSameOnDestination, 0);
  // The painted folders themselves, and every folder on the way to a node that stays.
  destinationTree->send("TCpy"_fc, kSystemFolder, kSystemFolder, kExecSameOnDestination, 0, kFolders);
  destinationTree->send("Tsep"_fc, kExecSameOnDestination, 0, 1, 0);

  const auto doomed = filesOf(destinationTree, kExecSameOnDestination, 0);
  intptr_t infoFailed = 0;
  const auto losing = foldersLosingEntries(x, destinationTree, &infoFailed);
  const uint32_t n = fileCount(destinationTree, kExecSameOnDestination, 0);
  const intptr_t r = destinationTree->send("Tdlf"_fc, destinationTree, kExecSameOnDestination, 0, kDeleteNoAsk,
                                           kDeleteForce);
  const TreeNodes* t = TreeOf(destinationTree);
  for (const auto& [identity, path] : doomed) {
    if (t && t->ByIdentity(identity) == 0) logLine(x, "DlFi"_fc, &path);
  }
  const intptr_t deleted = reportDelete(x, r, n, fileCount(destinationTree, kExecSameOnDestination, 0));
  infoFailed = putFolderInfoBack(x, destinationTree, losing, infoFailed);
  return deleted ? deleted : infoFailed;
}

intptr_t ExecMoveDelete(ModuleData* x, intptr_t code, bool copyClean, ModuleData* liveTree, uint32_t equalMark,
                        bool deleteFolders, const TString& volumeName) {
  const ExecData* e = ExecDataOf(x);
  if (!copyClean || code != 0 || e->result != 0 || e->quitState != 0) {
    logNothingDeleted(x, code, volumeName);
    return 0;
  }
  // Folders take part only as holders of files that go, when they are to go at all.
  liveTree->send("TCpy"_fc, 0, 0, 0, equalMark, kFolders);
  if (deleteFolders) liveTree->send("Tsep"_fc, equalMark, 0, 1, 0);
  if (const int32_t root = int32_t(liveTree->send("Troo"_fc))) liveTree->send("Tsfg"_fc, root, 0, equalMark);
  const uint32_t n = fileCount(liveTree, equalMark, equalMark);
  if (n == 0) return 0;
  const intptr_t r = liveTree->send("Tdlf"_fc, liveTree, equalMark, equalMark, kDeleteNoAsk, kDeleteForce);
  const uint32_t left = fileCount(liveTree, equalMark, equalMark);
  liveTree->send("TCpy"_fc, 0, 0, 0, equalMark, kFolders);
  return reportDelete(x, r, n, left);
}

intptr_t ExecMoveDelete(ModuleData* x, intptr_t code, ModuleData* liveTree, uint32_t equalMark, bool deleteFolders,
                        const TString& volumeName) {
  return ExecMoveDelete(x, code, ExecRanClean(x, code), liveTree, equalMark, deleteFolders, volumeName);
}
