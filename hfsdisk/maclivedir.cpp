// '@HLT': the folder operations: one-folder scan ('Tdsc'), folder seek ('Tskd'),
// folder create ('TDcr'), name preflight ('Tpfn') and the delete pass ('Tdlf') with
// the volume's answers ('Vdcr', 'Vdre').
#include <vector>

#include "hfsdisk/maclive.h"
#include "hfsdisk/mactree.h"
#include "spine/progress.h"
#include "spine/threads.h"
#include "tree/treeclass.h"

using namespace mltr;

namespace {

// Works one folder at a time on a bound volume: lists a folder into the tree, walks to a folder by
// its directory id, creates folders, settles legal names and deletes marked nodes. Seek and create
// go through the one-folder scan, so the tree learns of folders by reading the volume again. The
// delete pass first has the volume check the selected files, then deletes them, then deletes the
// folders this left empty; the volume's answers come back through two handlers that share the
// delete tree, counter and progress dialog in the instance data.
constexpr int kAlertKind = 17;
constexpr int kAskLocked = 563;
constexpr uint32_t kProgressAfterMs = 2000;
constexpr unsigned kProgressBase = 0x12;
constexpr unsigned kProgressStop = 0x40;
constexpr intptr_t kNoticeRescan = 5;
constexpr intptr_t kNoticeDeleted = 4;
// Mark in the delete tree for a file to leave alone: mltrDelChk sets or clears it, DoDelete skips
// the files that carry it. It is the same bit as kFlagLocked.
constexpr uint32_t kKept = 0x0100;

TreeNodes& Nodes(ModuleData* self) { return *TreeNodeSpace(self); }

bool Unbound(const MacLiveTreeInstData* d) { return !d || !d->refnum || !d->provider; }

void Alert(uint32_t key, intptr_t word) {
  const TString format = mltrText(key);
  const intptr_t words[kMsgWords] = {word};
  Alertf(kAlertKind, &format, words);
}

// The folder's directory id (u64) as its node keeps it.
uint64_t DirIdOf(ModuleData* tree, int32_t node) { return Nodes(tree).Identity(node); }

// ---- One-folder scan ----

int ListFolder(ModuleData* self, MacLiveTreeInstData* d, int32_t folder) {
  // Reads the folder's record, stores it as a node, lets the volume feed its entries to this tree,
  // then settles what was not seen again. The caller must have set d->volume to an open volume.
  TreeNodes& t = Nodes(self);
  uint64_t id = 0;
  int32_t depth = 0, parent = 0;
  // The start folder's id comes from the provider's record and not from a node, so this also works
  // on an empty tree, where Root() is 0.
  if (folder == 0 || folder == t.Root()) {
    MacVData rec;
    d->provider->send("VpFc"_fc, d->refnum, &rec);
    id = uint64_t(rec.topFolder);
  } else {
    // Folder nodes are negative and file nodes positive, so a file is refused here.
    if (!t.Valid(folder) || folder > 0) return kErrNoFolder;
    id = uint32_t(DirIdOf(self, folder));
    depth = int32_t(t.Depth(folder));
    parent = t.Parent(folder);
  }
  d->folders = 1;
  d->files = 0;
  d->totalSize = 0;
  d->stackTop = -1;
  d->descend = false;
  d->duplicateCheck = false;
  d->progressTick = kProgressEvery;
  d->keepGoing = false;
  d->parentNew = -1;
  // The last early return: from 'Turg' and 'TMdH' on, all paths run down to the stack release,
  // 'TMdS' and 'TDet' at the end.
  if (int r = mltrSizeStack(d, kStackStep)) return r;
  self->send("Turg"_fc, self);
  self->send("TMdH"_fc);
  VMacDirInfo info;
  int r = int(d->volume->send("VDGI"_fc, uint32_t(id), uint32_t(id >> 32), &info));
  if (r == 0) {
    const int32_t node = mltrDirStore(self, d, info, parent, depth, false);
    // The folder's own node could not be stored. The tree is asked for its error, and if it
    // reports none, -625 stands in so that the failure isn't returned as 0.
    if (node == 0 || node == -1) {
      r = int(self->send("Tfre"_fc));
      if (r == 0) r = kErrLowMemory;
    } else {
      // Its files show again what this listing finds.
      for (uint32_t i = 0;; ++i) {
        // Clearing kFlagSeen before the scan lets files that are gone from the volume be told from
        // those listed again.
        const int32_t f = t.FileAt(node, i);
        if (f == 0) break;
        t.SetFlags(f, 0, kFlagSeen);
      }
      VHfsDiskDirScan req;
      req.folderNode = uint32_t(node);
      req.depth = depth;
      req.dirId = int64_t(id);
      r = int(d->volume->send("VScn"_fc, self, &req, nullptr));
      // Subfolders it still holds stay: a one-folder scan removes no folder.
      for (uint32_t i = 0;; ++i) {
        const int32_t s = t.SubfolderAt(node, i);
        if (s == 0) break;
        t.SetFlags(s, kFlagSeen, 0);
      }
      mltrTreeFixup(self, d, node, false);
    }
  }
  mltrSizeStack(d, 0);
  self->send("TMdS"_fc, kNoticeRescan, self);
  self->send("TDet"_fc, self);
  return r;
}

// Opens the volume, compares its date with the last listing, lists the folder only if needed, and
// puts d->volume back on each way out.
intptr_t mltrDirscan(ModuleData* self, int32_t folder) {
  MacLiveTreeInstData* d = MacLiveData(self);
  if (Unbound(d)) {
    mltrDebug(3, "mltrDirscan: invalid drive");
    return kErrNoVolume;
  }
  if (Thread()) Thread()->CurSetWatch();
  d->problemCount = 0;
  ModuleData* volume = nullptr;
  int r = int(d->provider->send("PInO"_fc, d->refnum, &volume, 0));
  if (!volume) return r ? r : kErrNoVolume;
  // Another operation may already have a volume in d->volume; it is kept here and restored after
  // 'PInC'.
  ModuleData* outer = d->volume;
  d->volume = volume;
  r = int(d->provider->send("PInR"_fc, d->refnum));
  if (r == 0) r = int(volume->send("VGIn"_fc, &d->info));
  const TTreeDate date = mltrVolumeDate(d->info);
  const int32_t node = folder == 0 ? Nodes(self).Root() : folder;
  // Only the last listed folder is remembered. On an unchanged volume, listing A twice reads it
  // once, but A, B, A reads A again. A failure of the two calls above leaves by the same path,
  // with an alert.
  if (r || (date == d->lastScannedDate && node == d->lastScannedFolder)) {
    d->provider->send("PInC"_fc, d->refnum);
    d->volume = outer;
    if (r) Alert("SAlt"_fc, r);
    return r;
  }
  self->send("TSZI"_fc, d->zone1, d->zone2);
  d->lastScannedDate = TTreeDate{};
  self->send("Tmrm"_fc, 0, 0);
  d->systemFolderId = d->info.tail[0];
  r = ListFolder(self, d, folder);
  d->lastScannedDate = date;
  // On an empty tree node was taken as 0 before the listing made a root, so the root is looked up
  // again.
  d->lastScannedFolder = node == 0 ? Nodes(self).Root() : node;
  d->provider->send("PInC"_fc, d->refnum);
  d->volume = outer;
  // A stop is returned without an alert. Problems met by a listing that succeeded are announced by
  // their count, and the result stays 0.
  if (r && r != kErrStopped) Alert("SAlt"_fc, r);
  else if (r == 0 && d->problemCount) Alert("PbA2"_fc, d->problemCount);
  return r;
}

// ---- Folder seek ----

int SubDirseek(ModuleData* self, MacLiveTreeInstData* d, ModuleData* volume, uint64_t id, int32_t* node) {
  // Climbs by parent ids until it meets the start folder, then lists downwards as the calls
  // return. With start folder 2 and folder 40 inside 30 inside 2, it asks the volume about 40 and
  // 30, lists 2 to get the node of 30, then lists 30 to get the node of 40.
  MacVData rec;
  d->provider->send("VpFc"_fc, d->refnum, &rec);
  if (uint32_t(id) == uint32_t(rec.topFolder) && (id >> 32) == 0) {
    *node = int32_t(self->send("Troo"_fc));
    if (*node == 0) {
      // A tree never scanned: its start folder first.
      if (int r = int(self->send("Tdsc"_fc, 0))) return r;
      *node = int32_t(self->send("Troo"_fc));
    }
    return 0;
  }
  VMacDirInfo info;
  if (int r = int(volume->send("VDGI"_fc, uint32_t(id), uint32_t(id >> 32), &info))) return r;
  int32_t parent = 0;
  if (int r = SubDirseek(self, d, volume, info.parentId, &parent)) return r;
  *node = parent;
  if (int r = int(self->send("Tdsc"_fc, parent))) return r;
  const auto found = int32_t(MacLiveCall(self, d, kMhTdrf, uint32_t(id), uint32_t(id >> 32)));
  // Folder nodes are negative, so 0 or a positive value means the listed parent has no such
  // folder.
  if (found >= 0) return kErrNoFolder;
  *node = found;
  return 0;
}

intptr_t mltrDirseek(ModuleData* self, uint32_t id) {
  MacLiveTreeInstData* d = MacLiveData(self);
  if (Unbound(d)) {
    mltrDebug(3, "mltrDirseek: invalid drive");
    return kErrNoVolume;
  }
  ModuleData* volume = nullptr;
  d->provider->send("PInO"_fc, d->refnum, &volume, 0);
  if (!volume) return 0;
  int32_t node = 0;
  SubDirseek(self, d, volume, id, &node);
  // The volume was held open across the whole climb; the nested 'Tdsc' calls make their own 'PInO'
  // and 'PInC' pairs inside this one.
  d->provider->send("PInC"_fc, d->refnum);
  return node;
}

// ---- Folder create and name preflight ----

intptr_t mltrDirCreate(ModuleData* self, int32_t parent, const TString* name, int32_t* made) {
  // Creates the folder on the volume first and lets a listing of the parent bring it into the
  // tree; no node is added by hand.
  MacLiveTreeInstData* d = MacLiveData(self);
  if (Unbound(d)) {
    mltrDebug(3, "mltrDirCreate: invalid drive");
    return kErrNoVolume;
  }
  if (made) *made = 0;
  if (!name) return kErrNoFolder;
  ModuleData* volume = nullptr;
  int r = int(d->provider->send("PInO"_fc, d->refnum, &volume, 0));
  if (!volume) return r ? r : kErrNoVolume;
  TreeNodes& t = Nodes(self);
  const int32_t folder = parent == 0 ? t.Root() : parent;
  uint64_t id = 0;
  if (folder == t.Root()) {
    MacVData rec;
    d->provider->send("VpFc"_fc, d->refnum, &rec);
    id = uint64_t(rec.topFolder);
  } else {
    id = DirIdOf(self, folder);
  }
  r = int(volume->send("VDCr"_fc, name, uint32_t(id), uint32_t(id >> 32)));
  if (r == 0) {
    // Mac dates count whole seconds, so a folder made within the second of the last change can
    // leave the volume's date the same. Without this reset 'Tdsc' would then skip the listing and
    // the new folder would not appear.
    if (folder == d->lastScannedFolder) d->lastScannedDate = TTreeDate{};
    r = int(self->send("Tdsc"_fc, folder));
    if (r == 0 && made) {
      // 'VDCr' gives back only a code, so the node is looked up by name under the parent. Only a
      // negative result, a folder, is passed on; otherwise *made stays 0 although the result is 0.
      const std::u16string& s = name->Str();
      const auto node = int32_t(self->send("Tpth"_fc, folder, s.data(), int32_t(s.size()), 0, 0));
      *made = node < 0 ? node : 0;
    }
  }
  d->provider->send("PInC"_fc, d->refnum);
  return r;
}

intptr_t mltrPreflightName(ModuleData* self, int32_t folder, TString* name) {
  MacLiveTreeInstData* d = MacLiveData(self);
  if (Unbound(d)) {
    mltrDebug(3, "mltrPreflightName: invalid drive");
    return kErrNoVolume;
  }
  if (!name) return kErrNoFolder;
  const TString copy = *name;
  ModuleData* volume = nullptr;
  int r = int(d->provider->send("PInO"_fc, d->refnum, &volume, d->interactive));
  if (!volume) return r ? r : kErrNoVolume;
  // With a volume in hand the open's code no longer matters; from here r reports only 'VASu'.
  r = 0;
  volume->send("VFBN"_fc, name);
  // A name that was legal as given is returned as it is, with no look at the tree for a node of
  // the same name.
  if (name->Compare(copy, 1) != 0) {
    const TString legal = *name;
    const int32_t in = folder == 0 ? Nodes(self).Root() : folder;
    // Each try starts again from the legal name, so the suffixes don't pile up: "A_1", then "A_2",
    // not "A_1_2".
    for (int32_t n = 1;; ++n) {
      *name = legal;
      if ((r = int(volume->send("VASu"_fc, name, intptr_t(u'_'), n)))) break;
      const std::u16string& s = name->Str();
      const auto node = int32_t(self->send("Tpth"_fc, in, s.data(), int32_t(s.size()), 0, 0));
      if (node == 0) break;
      // A node that has the name but no reservation may be taken, and is reserved at once. If
      // "A_1" exists unreserved, the first call returns "A_1"; the next call finds it reserved and
      // goes on to "A_2".
      if (!(uint32_t(self->send("Tgfg"_fc, node)) & kFlagReserved)) {
        self->send("Tsfg"_fc, node, kFlagReserved, 0);
        break;
      }
    }
  }
  d->provider->send("PInC"_fc, d->refnum);
  return r;
}

// ---- Delete pass ----

void NewDeleteProgress(MacLiveTreeInstData* d) {
  TString volume;
  d->provider->send("PGNm"_fc, d->refnum, &volume, 3);
  TString name;
  const intptr_t words[kMsgWords] = {ToWord(&volume)};
  name.SPrintf(mltrText("Dltg"_fc), words);
  const TString caption = mltrText("DltC"_fc);
  d->progress = NewProgress(nullptr, "Pdel"_fc, kProgressBase | (d->progressOption ? kProgressStop : 0), &name,
                            &caption);
  if (d->progress) d->progress->send("PgSH"_fc, 1);
}

// The ticker is reset once, in mltrDelFlag, so a pass that ends within two seconds shows no dialog
// unless a question about a locked file brings one up.
void ProgressWhenSlow(MacLiveTreeInstData* d) {
  if (!d->progress && d->ticker.GetMilliseconds() > kProgressAfterMs) NewDeleteProgress(d);
}

void ShowCount(const MacLiveTreeInstData* d, uint32_t key, bool sparse) {
  const int32_t n = d->deleteCounter;
  // Sparse updates show counts below 10 and then the multiples of ten: 9, 10 and 20 are shown, 13
  // is not. Callers pass false where the exact figure must appear.
  if (!d->progress || (sparse && n >= 10 && n % 10 != 0)) return;
  const TString format = mltrText(key);
  d->progress->send("PgTx"_fc, &format, n);
}

// Without a dialog there is nothing to poll and the answer is 0; any other value ends the pass as
// its result.
int Poll(const MacLiveTreeInstData* d) { return d->progress ? int(d->progress->send("PgPl"_fc, 1)) : 0; }

void FillRequest(ModuleData* marks, int32_t node, uint64_t folderId, VMacFileData* req) {
  req->Reset();
  // The node travels as the file key, which is how mltrDelChk and mltrDelResult find it again from
  // the volume's answer.
  req->fileKey = uint32_t(node);
  req->name = TString(Nodes(marks).Name(node));
  req->parentId = int64_t(folderId);
}

// A copy of the folder nodes taken up front, so that removing folders later doesn't shift an
// enumeration in progress.
std::vector<int32_t> FolderList(ModuleData* marks) {
  std::vector<int32_t> list;
  for (uint32_t i = 0;; ++i) {
    const auto f = int32_t(marks->send("Taen"_fc, i));
    if (f == 0) break;
    list.push_back(f);
  }
  return list;
}

bool Selected(ModuleData* marks, int32_t node, uint32_t mask, uint32_t value) {
  const auto* rec = FromWord<const uint8_t*>(marks->send("Tgno"_fc, node));
  // The value must lie within the mask, or no node matches. Mask 0x20 with value 0 picks nodes
  // without that bit; mask 0 with value 0 picks all.
  return rec && (GetLE32(rec + treefmt::kFlags) & mask) == value;
}

int DoDelete(MacLiveTreeInstData* d, ModuleData* volume, std::vector<int32_t>& folders,
             uint32_t mask, uint32_t value) {
  ModuleData* marks = d->deleteTree;
  // Opened here but closed by StartDelete with 'TMdS', which runs however this function returns.
  marks->send("TMdH"_fc);
  int r = 0;
  for (int32_t folder : folders) {
    const uint64_t id = Nodes(marks).Identity(folder);
    for (uint32_t i = 0; r == 0; ++i) {
      const auto f = int32_t(marks->send("Tfen"_fc, folder, i));
      if (f <= 0) break;
      if ((r = Poll(d))) break;
      if (!Selected(marks, f, mask, value) || (uint32_t(marks->send("Tgfg"_fc, f)) & kKept)) continue;
      VMacFileData req;
      FillRequest(marks, f, id, &req);
      ProgressWhenSlow(d);
      r = int(volume->send("VdeF"_fc, &req));
    }
    if (r) return r;
  }
  // The volume's outstanding work is finished first, so that mltrDelResult has marked the deleted
  // files before they are taken out of the tree. Only then can ChildCount show which folders are
  // empty.
  if ((r = int(volume->send("Vofh"_fc)))) return r;
  marks->send("Tmrm"_fc, kFlagSeen, kFlagSeen);
  d->deleteCounter = 0;
  const int32_t root = int32_t(marks->send("Troo"_fc));
  // Deleting a folder can empty its parent, which may stand earlier in the list. With A before its
  // only child B, round one passes over A and deletes B, round two deletes A, and round three
  // finds nothing and ends the loop.
  for (bool again = true; again && r == 0;) {
    again = false;
    for (size_t k = 0; k < folders.size() && r == 0;) {
      const int32_t folder = folders[k];
      TreeNodes& t = Nodes(marks);
      if (folder == root || !t.Valid(folder)) {
        ++k;
        continue;
      }
      const uint64_t id = t.Identity(folder);
      // The volume's root folder, nodes without an id, folders that still hold something and
      // folders outside the selection all stay.
      if (id == hfstree::kRootFolderId || id == 0 || t.ChildCount(folder) != 0 ||
          !Selected(marks, folder, mask, value)) {
        ++k;
        continue;
      }
      ProgressWhenSlow(d);
      VMacFileData req;
      FillRequest(marks, folder, t.Identity(t.Parent(folder)), &req);
      if ((r = Poll(d))) break;
      if ((r = int(volume->send("Vdnw"_fc, &req)))) break;
      // A result in the request concerns this folder alone, which is kept while the pass goes on;
      // a code returned by 'Vdnw' ends the pass.
      if (req.result) {
        ++k;
        continue;
      }
      ++d->deleteCounter;
      ShowCount(d, "DDCt"_fc, true);
      again = true;
      // Erasing moves the next folder into place k, so k advances only when nothing was erased.
      if (marks->send("Tdln"_fc, folder) == 0) folders.erase(folders.begin() + std::ptrdiff_t(k));
      else ++k;
    }
  }
  ShowCount(d, "DDCt"_fc, false);
  return r;
}

int StartDelete(ModuleData* self, MacLiveTreeInstData* d, ModuleData* volume, uint32_t mask, uint32_t value) {
  ModuleData* marks = d->deleteTree;
  // Marks left from earlier work must go: nodes carrying kFlagSeen at the end of the pass are
  // taken for deleted ones.
  marks->send("Tall"_fc, 0, kFlagSeen);
  // Names this tree as the receiver of the volume's 'Vdcr' and 'Vdre' answers; mltrDelFlag
  // withdraws it afterwards.
  if (int r = int(volume->send("Vdel"_fc, self))) return r;
  std::vector<int32_t> folders = FolderList(marks);
  for (int32_t folder : folders) {
    const uint64_t id = Nodes(marks).Identity(folder);
    // mltrDelChk sets d->cancelled when the user stops at the question about a locked file, which
    // ends both loops.
    for (uint32_t i = 0; !d->cancelled; ++i) {
      const auto f = int32_t(marks->send("Tfen"_fc, folder, i));
      if (f <= 0) break;
      if (Selected(marks, f, mask, value)) {
        VMacFileData req;
        FillRequest(marks, f, id, &req);
        int r = Poll(d);
        if (r == 0) r = int(volume->send("Vdch"_fc, &req));
        if (r) return r;
      }
      ProgressWhenSlow(d);
    }
    if (d->cancelled) break;
  }
  // Only checks have been sent up to this point, so a cancel here has deleted nothing.
  if (d->cancelled) return kErrStopped;
  // The check answers must be in before DoDelete starts, since it reads the kKept marks they
  // leave.
  if (int r = int(volume->send("Vofh"_fc))) return r;
  ShowCount(d, "DPCt"_fc, false);
  int r = DoDelete(d, volume, folders, mask, value);
  // Sent after a failure too, so that files already deleted get their marks before the removal
  // below. The first failing code is the one returned.
  const int f = int(volume->send("Vofh"_fc));
  if (r == 0) r = f;
  marks->send("Tmrm"_fc, kFlagSeen, kFlagSeen);
  marks->send("Tgc "_fc);
  marks->send("TMdS"_fc, kNoticeDeleted, marks);
  return r;
}

intptr_t mltrDelFlag(ModuleData* self, ModuleData* marks, uint32_t mask, uint32_t value, int32_t interactive,
                     int32_t force) {
  MacLiveTreeInstData* d = MacLiveData(self);
  if (Unbound(d)) {
    mltrDebug(3, "mltrDelFlag: invalid drive");
    return kErrNoVolume;
  }
  d->ticker.Reset();
  d->progress = nullptr;
  // Without a mark tree, the live tree serves as its own list of what to delete.
  d->deleteTree = marks ? marks : self;
  d->progressOption = true;
  d->interactive = interactive;
  d->showProgress = interactive != 0;
  d->forceDelete = force != 0;
  d->cancelled = false;
  d->deleteCounter = 0;
  if (Nodes(self).Root() == 0) return 0;
  ModuleData* volume = nullptr;
  int r = int(d->provider->send("PInO"_fc, d->refnum, &volume, interactive));
  if (!volume) return r ? r : kErrNoVolume;
  r = StartDelete(self, d, volume, mask, value);
  if (d->progress) d->progress->send("PgCl"_fc);
  d->progress = nullptr;
  volume->send("Vdel"_fc, nullptr);
  d->provider->send("PInC"_fc, d->refnum);
  TransBlock(volume, "VXNR"_fc, volume, d->deleteTree);
  // From here mltrDelChk and mltrDelResult ignore any answer, as both need a delete tree.
  d->deleteTree = nullptr;
  return r;
}

// Turns the volume's check of one file into a mark on its node. A refused file is deleted when
// forced, asked about when interactive is 0, and otherwise kept; the handler's own result is 0 in
// each case.
intptr_t mltrDelChk(ModuleData* self, VMacFileData* answer) {
  MacLiveTreeInstData* d = MacLiveData(self);
  if (!d || !answer || !d->deleteTree) return 0;
  ModuleData* marks = d->deleteTree;
  const auto node = int32_t(answer->fileKey);
  int verdict = kAnswerYes;
  if (answer->result == kErrRefused) {
    if (d->forceDelete) {
      verdict = kAnswerYes;
    } else if (d->interactive == 0) {
      // The progress dialog is closed while the question is up and made anew after it, with the
      // count put back.
      if (d->progress) d->progress->send("PgCl"_fc);
      d->progress = nullptr;
      TString question;
      const intptr_t names[kMsgWords] = {ToWord(&answer->name)};
      question.SPrintf(mltrText("LkCk"_fc), names);
      int32_t chosen = 0;
      const intptr_t words[kMsgWords] = {ToWord(&chosen), 0, ToWord(&question)};
      verdict = Queryf(kAskLocked, words);
      if (verdict == kErrStopped) {
        d->cancelled = true;
        return 0;
      }
      NewDeleteProgress(d);
      ShowCount(d, "DPCt"_fc, false);
    } else {
      verdict = kAnswerNo;
    }
  }
  if (verdict == kAnswerYes) {
    // Because kKept shares its bit with kFlagLocked, a locked node would be skipped by DoDelete if
    // the bit weren't cleared.
    marks->send("Tsfg"_fc, node, 0, kKept);
    ++d->deleteCounter;
    ShowCount(d, "DPCt"_fc, true);
  } else {
    marks->send("Tsfg"_fc, node, kKept, 0);
  }
  return 0;
}

intptr_t mltrDelResult(ModuleData* self, VMacFileData* answer) {
  MacLiveTreeInstData* d = MacLiveData(self);
  if (!d || !answer || !d->deleteTree) return 0;
  if (answer->result == 0) d->deleteTree->send("Tsfg"_fc, int32_t(answer->fileKey), kFlagSeen, 0);
  // Counts down from the files approved by the checks, whether or not the deletion worked: after
  // 12 approvals the first answer leaves 11. DoDelete sets the counter to 0 before it counts
  // folders.
  --d->deleteCounter;
  ShowCount(d, "DLCt"_fc, true);
  return 0;
}

}  // namespace

// The last two handlers are called by the volume and not by users of the tree, and act only during
// a 'Tdlf' pass.
void MacLiveDirDefine(ClassData* cls) {
  ModDefine(cls, "Tdsc"_fc, Hnd<mltrDirscan>);
  ModDefine(cls, "Tskd"_fc, Hnd<mltrDirseek>);
  ModDefine(cls, "TDcr"_fc, Hnd<mltrDirCreate>);
  ModDefine(cls, "Tpfn"_fc, Hnd<mltrPreflightName>);
  ModDefine(cls, "Tdlf"_fc, Hnd<mltrDelFlag>);
  ModDefine(cls, "Vdcr"_fc, Hnd<mltrDelChk>);
  ModDefine(cls, "Vdre"_fc, Hnd<mltrDelResult>);
}
