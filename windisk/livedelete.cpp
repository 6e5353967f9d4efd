// Live trees: deleting from the volume the files and folders whose nodes carry
// given marks ('Tdlf', with the volume's answers 'Vdcr' and 'Vdre'), making a
// folder ('TDcr'), preparing a name to be made on the volume ('Tpfn'), and reading
// and setting a folder's information ('TFgi', 'TFsi').
#include <memory>

#include "hostio/fileloc.h"
#include "spine/debuglog.h"
#include "spine/progress.h"
#include "tree/treeclass.h"
#include "windisk/livetreeint.h"
#include "windisk/pcfsitem.h"
#include "windisk/textformat.h"
#include "windisk/treefat.h"

using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using namespace lvtr;

namespace {

constexpr unsigned kLogVols3 = 0x603;
constexpr unsigned kProgressStops = 82;
constexpr unsigned kProgressPlain = 18;
constexpr uint32_t kProgressAfterMs = 2000;  // a quicker delete shows no progress
constexpr int kAskReadOnly = 563;            // the question about a read-only file
constexpr intptr_t kNoticeDeleted = 4;
constexpr uint64_t kScannedFolder = 2;       // identity of the folder the volume scans from
constexpr int kNoOwnInfo = 1;                // 'TFgi' of a volume's root

// ---- Progress ----

void MakeDeleteProgress(LiveTreeInstanceData* d) {
  TString volume;
  d->provider->send("PGNm"_fc, d->refnum, &volume, 3);
  const TString name = FormatText(kTextGroup, "Dltg"_fc, {ToWord(&volume)});
  const TString caption = LoadKString(kTextGroup, "DltC"_fc);
  d->progress =
      NewProgress(nullptr, "Pdel"_fc, d->progressCanStop ? kProgressStops : kProgressPlain, &name, &caption);
  if (d->progress) d->progress->send("PgSH"_fc, 1);
}

// The progress once the delete has run longer than two seconds.
void ProgressWhenSlow(LiveTreeInstanceData* d) {
  if (!d->progress && d->ticker.GetMilliseconds() > kProgressAfterMs) MakeDeleteProgress(d);
}

void CloseDeleteProgress(LiveTreeInstanceData* d) {
  if (d->progress) d->progress->send("PgCl"_fc);
  d->progress = nullptr;
}

// Shows the counter with the text (17520, key); a sparse count only below 10 and at
// multiples of 10.
void ShowCount(const LiveTreeInstanceData* d, uint32_t key, bool sparse) {
  const int32_t n = d->deleteCounter;
  if (!d->progress || (sparse && n >= 10 && n % 10 != 0)) return;
  const TString format = LoadKString(kTextGroup, key);
  d->progress->send("PgTx"_fc, &format, n);
}

// The progress's stop code: 0 while it runs or when there is none.
int Poll(const LiveTreeInstanceData* d) { return d->progress ? int(d->progress->send("PgPl"_fc, 1)) : 0; }

// ---- Nodes of the target tree ----

// The folder location of a folder node: its path with the tree's root path in front.
TPCFolderLoc FolderOf(ModuleData* tree, int32_t folder) {
  TString text;
  tree->send("Tmph"_fc, folder, &text, 2);
  const TPCString path = PcText(text);
  TPCFolderLoc loc;
  loc.SetPath(&path);
  return loc;
}

// One delete, from 'Tdlf' to its return.
struct DeleteRun {
  LiveTreeInstanceData* d = nullptr;
  ModuleData* tree = nullptr;  // the target
  uint32_t mask = 0, value = 0;
  RNList folders;    // every folder of the target
  std::unique_ptr<TreeNodeInfo> info;
  PcFsItem item;     // reused for every request

  bool Matches(int32_t node) const { return (uint32_t(tree->send("Tgfg"_fc, node)) & mask) == value; }

  // Fills the item with a node in folder (its location given).
  void Fill(int32_t node, const TPCFolderLoc& folder) {
    tree->send("Tfet"_fc, node, info.get());
    item.result = 0;
    item.node = node;
    item.name = PcText(info->name);
    item.folder = folder;
  }

  // Sends each matching file of every folder through step, until step answers
  // nonzero (that answer) or the delete is stopped.
  template <class Step>
  int EachMatchingFile(Step step) {
    for (int32_t i = 0; i < folders.Count() && !d->stop; ++i) {
      const int32_t folder = folders.Enum(i);
      TPCFolderLoc loc;
      bool located = false;
      for (uint32_t k = 0; !d->stop; ++k) {
        const int32_t file = int32_t(tree->send("Tfen"_fc, folder, k));
        if (file <= 0) break;
        if (!Matches(file)) continue;
        if (!located) {
          loc = FolderOf(tree, folder);
          located = true;
        }
        if (int r = step(file, loc)) return r;
      }
    }
    return 0;
  }
};

// Every folder of the target, into run->folders: 0 or -625.
int CollectFolders(DeleteRun* run) {
  for (uint32_t i = 0;; ++i) {
    const int32_t folder = int32_t(run->tree->send("Taen"_fc, i));
    if (folder == 0) return 0;
    if (run->folders.Add(folder)) return kErrLowMemory;
  }
}

// The check pass: the volume checks each matching file and answers through 'Vdcr'.
int CheckPass(DeleteRun* run, ModuleData* volume) {
  LiveTreeInstanceData* d = run->d;
  return run->EachMatchingFile([&](int32_t file, const TPCFolderLoc& folder) {
    run->Fill(file, folder);
    int r = Poll(d);
    if (r == 0) r = int(volume->send("Vdch"_fc, &run->item));
    ProgressWhenSlow(d);
    return r;
  });
}

// The file pass: each matching file the check let go is deleted; each deleted one
// comes back as 'Vdre'.
int FilePass(DeleteRun* run, ModuleData* volume) {
  LiveTreeInstanceData* d = run->d;
  return run->EachMatchingFile([&](int32_t file, const TPCFolderLoc& folder) {
    if (int r = Poll(d)) return r;
    if (uint32_t(run->tree->send("Tgfg"_fc, file)) & kMarkReadOnly) return 0;  // kept
    run->Fill(file, folder);
    ProgressWhenSlow(d);
    return int(volume->send("VdeF"_fc, &run->item));
  });
}

// The folder pass: matching folders that hold no nodes are deleted, whole passes over
// the list repeated while one deletes a folder, so a parent emptied by its child's
// deletion goes too. The scanned folder of the volume (identity 2) always stays.
int FolderPass(DeleteRun* run, ModuleData* volume) {
  LiveTreeInstanceData* d = run->d;
  ModuleData* tree = run->tree;
  const int32_t root = int32_t(tree->send("Troo"_fc));
  TreeNodeInfo& info = *run->info;
  d->deleteCounter = 0;
  for (bool deleted = true; deleted;) {
    deleted = false;
    for (int32_t i = 0; i < run->folders.Count();) {
      const int32_t folder = run->folders.Enum(i);
      if (folder == root || tree->send("Tfet"_fc, folder, &info) != 0) {
        ++i;
        continue;
      }
      const uint64_t identity = uint64_t(info.words[4]) | uint64_t(info.words[5]) << 32;
      if (identity == kScannedFolder || identity == 0 || tree->send("Tcen"_fc, folder, 0) != 0 ||
          !run->Matches(folder)) {
        ++i;
        continue;
      }
      ProgressWhenSlow(d);
      TPCFolderLoc parent;
      FolderOf(tree, folder).GetParent(&parent);
      run->Fill(folder, parent);
      int r = Poll(d);
      if (r == 0) r = int(volume->send("Vdnw"_fc, &run->item));
      if (r) return r;
      if (run->item.result != 0) {  // the volume kept it
        ++i;
        continue;
      }
      ++d->deleteCounter;
      ShowCount(d, "DDCt"_fc, true);
      deleted = true;
      if (tree->send("Tdln"_fc, folder) == 0) run->folders.Del(folder);
      else ++i;
    }
  }
  return 0;
}

// 'Tdlf' (target tree, mask, value, mode, force).
intptr_t lvtrDelFlag(ModuleData* self, ModuleData* tree, uint32_t mask, uint32_t value, int32_t mode,
                     int32_t force) {
  LiveTreeInstanceData* d = LvTreeData(self);
  if (!d || !d->refnum || !d->provider) {
    DebugLogf(kLogVols3, "lvtrDelFlag: invalid drive");
    return kErrNoVolume;
  }
  d->ticker.Reset();
  d->progress = nullptr;
  d->progressCanStop = 1;
  d->mode = mode;
  d->progressWanted = mode;  // ask about read-only files
  d->deleteForce = force;
  d->stop = 0;
  d->deleteCounter = 0;
  if (!tree || !TreeOf(tree)) return kErrBadArgument;
  if (tree->send("Troo"_fc) == 0) return 0;
  ModuleData* volume = nullptr;
  int r = int(d->provider->send("PInO"_fc, d->refnum, &volume, mode));
  if (!volume) return r ? r : kErrNoVolume;
  d->volume = volume;
  d->deleteTarget = tree;

  DeleteRun run;
  run.d = d;
  run.tree = tree;
  run.mask = mask;
  run.value = value;
  run.info.reset(FromWord<TreeNodeInfo*>(tree->send("TnAl"_fc)));
  tree->send("Tall"_fc, 0, kMarkDeleted);
  volume->send("Vdel"_fc, self);
  r = run.info ? CollectFolders(&run) : kErrLowMemory;
  if (r == 0) r = CheckPass(&run, volume);
  bool queued = false;
  if (r == 0 && !d->stop) {
    r = int(volume->send("Vofh"_fc));
    ShowCount(d, "DPCt"_fc, false);
    if (r == 0) {
      tree->send("TMdH"_fc);
      queued = true;
      r = FilePass(&run, volume);
    }
  }
  // What was queued is carried out, and the nodes of what went are removed, even
  // when the pass ended early.
  if (queued) {
    const int flushed = int(volume->send("Vofh"_fc));
    if (r == 0) r = flushed;
    tree->send("Tmrm"_fc, kMarkDeleted, kMarkDeleted);
  }
  if (r == 0 && !d->stop) {
    r = FolderPass(&run, volume);
    ShowCount(d, "DDCt"_fc, false);
    const int flushed = int(volume->send("Vofh"_fc));
    if (r == 0) r = flushed;
  }
  run.info.reset();
  tree->send("Tmrm"_fc, kMarkDeleted, kMarkDeleted);
  tree->send("Tgc "_fc);
  tree->send("TMdS"_fc, kNoticeDeleted, tree);
  if (r == 0 && d->stop) r = kErrCancelled;
  CloseDeleteProgress(d);
  volume->send("Vdel"_fc, 0);
  d->volume = nullptr;
  d->provider->send("PInC"_fc, d->refnum);
  d->deleteTarget = nullptr;
  TransBlock(volume, "VXNR"_fc, volume, tree);
  return r;
}

// 'Vdcr' (PcFsItem*): the volume's check of a file. A read-only file (-1017) goes
// with force, with the user's "delete", and not otherwise; the verdict is kept in
// mark 0x100 of the node.
intptr_t lvtrDelChkResult(ModuleData* self, const PcFsItem* item) {
  LiveTreeInstanceData* d = LvTreeData(self);
  if (!d || !d->deleteTarget || !item) return 0;
  int verdict = kVerdictDelete;
  if (item->result == kErrDenied && !d->deleteForce) {
    verdict = kVerdictKeep;
    if (d->progressWanted) {
      CloseDeleteProgress(d);
      const TString file = Text(item->name);
      const TString question = FormatText(kTextGroup, "LkCk"_fc, {ToWord(&file)});
      int32_t chosen = 0;
      const intptr_t words[kMsgWords] = {ToWord(&chosen), 0, ToWord(&question)};
      verdict = Queryf(kAskReadOnly, words);
      if (verdict == kErrCancelled) {
        d->stop = 1;
        return 0;
      }
      MakeDeleteProgress(d);
      ShowCount(d, "DPCt"_fc, false);
    }
  }
  if (verdict == kVerdictDelete) {
    d->deleteTarget->send("Tsfg"_fc, item->node, 0, kMarkReadOnly);
    ++d->deleteCounter;
    ShowCount(d, "DPCt"_fc, true);
  } else {
    d->deleteTarget->send("Tsfg"_fc, item->node, kMarkReadOnly, 0);
  }
  return 0;
}

// 'Vdre' (PcFsItem*): the volume deleted a file (result 0) or could not.
intptr_t lvtrDelResult(ModuleData* self, const PcFsItem* item) {
  LiveTreeInstanceData* d = LvTreeData(self);
  if (!d || !d->deleteTarget || !item) return 0;
  if (item->result == 0) d->deleteTarget->send("Tsfg"_fc, item->node, kMarkDeleted, 0);
  --d->deleteCounter;
  ShowCount(d, "DLCt"_fc, true);
  return 0;
}

// ---- Folder creation and name preflight ----

// 'TDcr' (parent folder node, 0 for the root; const TString* name; int32_t* made).
intptr_t lvtrDirCreate(ModuleData* self, int32_t parent, const TString* name, int32_t* made) {
  if (made) *made = 0;
  LiveTreeInstanceData* d = LvTreeData(self);
  if (!d || !d->refnum || !d->provider) {
    DebugLogf(kLogVols3, "lvtrDirCreate: invalid drive");
    return kErrNoVolume;
  }
  if (PcBadFolderName(name)) return kErrBadName;
  if (parent == 0) parent = TreeNodeSpace(self)->Root();
  ModuleData* volume = nullptr;
  int r = int(d->provider->send("PInO"_fc, d->refnum, &volume, 0));
  if (!volume) return r ? r : kErrNoVolume;
  const TPCString n = PcText(*name);
  TPCFolderLoc folder = FolderOf(self, parent);
  r = int(volume->send("VDCr"_fc, &n, &folder));
  if (r == 0) {
    if (parent == d->lastScannedFolder) d->instanceDate = TTreeDate{};
    r = int(self->send("Tdsc"_fc, parent));
  }
  if (r == 0) {
    // A taken name was made as name-1, name-2...: the node is the name made.
    TPCString madeName;
    folder.GetName(&madeName);
    const int32_t node = int32_t(LvTreeCall(self, d, kHTpth, parent, madeName.Data(), int32_t(madeName.Length()), 0, 0));
    if (made) *made = node;
  }
  d->provider->send("PInC"_fc, d->refnum);
  return r;
}

// 'Tpfn' (folder node, 0 for the root; TString* name, changed in place).
intptr_t lvtrPreflightName(ModuleData* self, int32_t parent, TString* name) {
  LiveTreeInstanceData* d = LvTreeData(self);
  if (!d || !d->refnum || !d->provider) return kErrNoVolume;
  if (!name) return kErrBadArgument;
  if (parent == 0) parent = TreeNodeSpace(self)->Root();
  ModuleData* volume = nullptr;
  int r = int(d->provider->send("PInO"_fc, d->refnum, &volume, d->mode));
  if (!volume) return r ? r : kErrNoVolume;
  const TString original = *name;
  TPCString legal = PcText(original);
  volume->send("VFBN"_fc, &legal, 0);
  if (!(Text(legal) == original)) {
    const TPCFolderLoc folder = FolderOf(self, parent);
    TPCFileLoc file;
    file.Set(&folder, &legal);
    for (int k = 1;; ++k) {
      if ((r = int(volume->send("VASu"_fc, &file, &legal, u'_', k)))) {
        *name = original;
        break;
      }
      TPCString candidate;
      file.GetName(&candidate);
      *name = Text(candidate);
      const int32_t node =
          int32_t(LvTreeCall(self, d, kHTpth, parent, candidate.Data(), int32_t(candidate.Length()), 0, 0));
      if (node == 0) break;
      if (!(uint32_t(self->send("Tgfg"_fc, node)) & kMarkReserved)) {
        self->send("Tsfg"_fc, node, kMarkReserved, 0);
        break;
      }
    }
  }
  d->provider->send("PInC"_fc, d->refnum);
  return r;
}

// ---- A folder's information ----

// Runs step(volume, folder's location) with the tree's volume open: its answer;
// -1102 without a volume, -1010 for a node of no folder.
template <class Step>
int OnFolder(ModuleData* self, int32_t folder, Step step) {
  LiveTreeInstanceData* d = LvTreeData(self);
  if (!d || !d->refnum || !d->provider) return kErrNoVolume;
  if (folder == 0) folder = TreeNodeSpace(self)->Root();
  if (folder >= 0 || !TreeNodeSpace(self)->Valid(folder)) return kErrBadArgument;
  ModuleData* volume = nullptr;
  int r = int(d->provider->send("PInO"_fc, d->refnum, &volume, d->mode));
  if (!volume) return r ? r : kErrNoVolume;
  TPCFolderLoc loc = FolderOf(self, folder);
  r = step(volume, &loc);
  d->provider->send("PInC"_fc, d->refnum);
  return r;
}

// 'TFgi' (folder node, 0 for the root; VPcFsNodeInfo* out).
intptr_t lvtrGetFolderInfo(ModuleData* self, int32_t folder, hostio::VPcFsNodeInfo* out) {
  if (!out) return kErrBadArgument;
  return OnFolder(self, folder, [&](ModuleData* volume, TPCFolderLoc* loc) {
    return loc->IsRoot() ? kNoOwnInfo : int(volume->send("VDDI"_fc, loc, out));
  });
}

// 'TFsi' (folder node, 0 for the root; const VPcFsNodeInfo*).
intptr_t lvtrSetFolderInfo(ModuleData* self, int32_t folder, const hostio::VPcFsNodeInfo* info) {
  if (!info) return kErrBadArgument;
  return OnFolder(self, folder, [&](ModuleData* volume, TPCFolderLoc* loc) {
    return int(volume->send("VDDS"_fc, loc, info));
  });
}

void ClassBuild(ClassData* cls) {
  ModDefine(cls, "Tdlf"_fc, Hnd<lvtrDelFlag>);
  ModDefine(cls, "Vdcr"_fc, Hnd<lvtrDelChkResult>);
  ModDefine(cls, "Vdre"_fc, Hnd<lvtrDelResult>);
  ModDefine(cls, "TDcr"_fc, Hnd<lvtrDirCreate>);
  ModDefine(cls, "Tpfn"_fc, Hnd<lvtrPreflightName>);
  ModDefine(cls, "TFgi"_fc, Hnd<lvtrGetFolderInfo>);
  ModDefine(cls, "TFsi"_fc, Hnd<lvtrSetFolderInfo>);
}
ClassPart gPart(LiveTreeParts(), ClassBuild);

}  // namespace
