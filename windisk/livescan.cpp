// Live trees: the full rescan of the volume ('Tscn'), the same on the "Scanning
// thread" ('TTsn', 'TTss', 'Tdsp', 'DWrn'), and what they share with the other
// operations: the root path, the exclusions' state, the progress, failure logging.
#include "spine/debuglog.h"
#include "spine/progress.h"
#include "spine/runlog.h"
#include "spine/synch.h"
#include "spine/threads.h"
#include "tree/treeclass.h"
#include "windisk/livetreeint.h"
#include "windisk/pcvolrec.h"
#include "windisk/textformat.h"

using hostio::PcFsVolDirScan;
using hostio::TPCString;
using hostio::VPcFsNodeInfo;
using namespace lvtr;

namespace {

constexpr unsigned kLogVols3 = 0x603;
constexpr unsigned kLogVols6 = 0x606;
constexpr intptr_t kBorrowTag = "lvtr"_fc;
constexpr unsigned kProgressStops = 82;
// The two style values differ in the single bit 64 (82 = 18 + 64); progressCanStop picks between
// them in NewScanProgress.
constexpr unsigned kProgressPlain = 18;
constexpr intptr_t kNoticeRescan = 5;

TreeNodes& Nodes(ModuleData* self) { return *TreeNodeSpace(self); }

// The volume's modification date as the tree keeps it.
uint64_t TreeModDate(ModuleData* self) { return Nodes(self).TopWide(treefmt::kTopModDate); }
// With the stored date at 0, a nonzero volume date no longer matches in lvtrRescan, so the next
// 'Tscn' scans again even without kScanAlways.
void ClearTreeModDate(ModuleData* self) { Nodes(self).SetTopWide(treefmt::kTopModDate, 0); }

// Closes the volume opened for the operation.
void CloseVolume(LiveTreeInstanceData* d) {
  // Nulling the pointer makes a second call do nothing, so one 'PInO' is matched by one 'PInC'.
  if (d->volume) d->provider->send("PInC"_fc, d->refnum);
  d->volume = nullptr;
}

// An external progress object belongs to the caller of 'TTsn', so it is let go of here but not
// closed. A repeated call finds null, which lets TaskRescan close early on failure and again at
// its end.
void CloseProgress(LiveTreeInstanceData* d) {
  if (d->progress && d->progress != d->externalProgress) d->progress->send("PgCl"_fc);
  d->progress = nullptr;
}

// The scan-progress object: the external one renamed, or a new one.
void NewScanProgress(LiveTreeInstanceData* d) {
  TString name;
  d->provider->send("PGNm"_fc, d->refnum, &name, 3);
  if (d->externalProgress) {
    d->externalProgress->send("PgSN"_fc, &name);
    d->progress = d->externalProgress;
    return;
  }
  const TString caption = FormatText(kTextGroup, "ScnC"_fc, {ToWord(&name)});
  d->progress = NewProgress(nullptr, "Pgsc"_fc, d->progressCanStop ? kProgressStops : kProgressPlain, &name,
                            &caption);
  // A null progress object is tolerated: lvtrGotNode and TaskRescan test d->progress before
  // sending to it.
  if (d->progress) d->progress->send("PgSH"_fc, 1);
}

// The tree kind of the volume record.
uint32_t TreeKind(const LiveTreeInstanceData* d, const DbvData& rec) {
  // The order of the tests matters: a client volume is classed before its record's kind is looked
  // at, and a removable volume counts as 'Flop' only when its folder is the root. One opened at a
  // subfolder falls through to 'Disk'.
  if (d->clientResponder) return rec.folder.IsRoot() ? "RDsk"_fc : "RSub"_fc;
  if (rec.kind == kVolKindSubvolume) return "Subv"_fc;
  if (rec.folder.IsRoot() && (rec.kind == kVolKindFloppy || rec.kind == kVolKindRemovable)) return "Flop"_fc;
  return "Disk"_fc;
}

// The client of a client volume, reserved for a user's rescan; nothing for a local
// volume or an execution's rescan.
struct ClientUse {
  ModuleData* owner = nullptr;   // the provider that controls the volume's provider
  ModuleData* client = nullptr;  // opened and reserved
  intptr_t key = 0;              // the reservation's owner
};

// Gives the tree its client's name and, in mode 0, opens the client and reserves its
// connection for the running execution (the volume when none runs): 0 or the code,
// nothing left open on failure.
int ReserveClient(ModuleData* self, LiveTreeInstanceData* d, ClientUse* use) {
  // Both early returns with 0 leave use->client null, which ReleaseClient takes to mean that there
  // is nothing to undo.
  if (!d->clientResponder) return 0;
  use->owner = FromWord<ModuleData*>(d->provider->send("PmGP"_fc));
  if (!use->owner) return kErrNoVolume;
  TString name;
  use->owner->send("PGNm"_fc, d->clientResponder, &name, 0);
  self->send("Tsre"_fc, &name);
  if (d->mode != 0) return 0;
  ModuleData* client = nullptr;
  int r = int(use->owner->send("PInO"_fc, d->clientResponder, &client, d->mode));
  if (!client) return r ? r : kErrNoVolume;
  const intptr_t exec = Lookup("DExc"_fc);
  use->key = exec ? exec : d->refnum;
  const TString text = LoadKString(kTextGroup, "Scng"_fc);
  // A refused reservation must give back the 'PInO' above here, because use->client is not set yet
  // and ReleaseClient would skip it.
  if ((r = int(client->send("nRsv"_fc, use->key, &text, 4)))) {
    use->owner->send("PInC"_fc, d->clientResponder);
    return r;
  }
  use->client = client;
  return 0;
}

// Undoes ReserveClient in reverse order, the reservation before the open. It may be called after a
// failed or skipped reservation.
void ReleaseClient(const LiveTreeInstanceData* d, ClientUse* use) {
  if (!use->client) return;
  use->client->send("nRel"_fc, use->key);
  use->owner->send("PInC"_fc, d->clientResponder);
  use->client = nullptr;
}

// The rescan itself, in task 'Rscn': 0 or the code.
intptr_t TaskRescan(const intptr_t* w) {
  auto* self = FromWord<ModuleData*>(w[0]);
  const int64_t budget = w[1];
  LiveTreeInstanceData* d = LvTreeData(self);
  DbvData rec;
  if (int r = int(d->provider->send("VpFc"_fc, d->refnum, &rec))) {
    LvTreeScanBad(d, r);
    return r;
  }
  // The seen marks must start cleared: LvTreeDirStore reads one as a folder already met in this
  // scan, and EndOfListing removes the files that lack it.
  self->send("Tall"_fc, 0, kMarkSeen);
  VPcFsNodeInfo root;
  if (int r = int(d->volume->send("VDGI"_fc, &rec.folder, &root))) {
    self->send("TMdH"_fc);
    self->send("Trst"_fc);
    self->send("TMdS"_fc, kNoticeRescan, self);
    LvTreeScanBad(d, r);
    return r;
  }
  const TString label = Text(d->volInfo.m_vname);
  self->send("TSVL"_fc, &label);
  if (int r = LvTreeSizeStack(d, kStackStep)) {
    LvTreeScanBad(d, r);
    return r;
  }
  // -1 is the empty stack; GotFolder increments before it stores, so the first folder lands in
  // entry 0.
  d->stackTop = -1;
  // The root node bears the name from the volume record, not the name the folder itself reports.
  root.m_name = PcText(rec.name);
  // Parent 0 together with a root path makes LvTreeDirStore look the node up by that path instead
  // of building one from the parent folder and name.
  const int32_t rootNode = LvTreeDirStore(self, d, root, 0, 0, 0, &rec.folder.Path());
  if (rootNode == 0) {
    const int r = int(self->send("Tfre"_fc));
    LvTreeScanBad(d, r);
    return r;
  }
  // From here on a failure is kept in result instead of returning, so that the closing 'TMdS' and
  // 'TDet' below are reached.
  self->send("Turg"_fc, kBorrowTag);
  self->send("TMdH"_fc);
  int result = 0;
  if (!d->skipVolumeScan) {
    PcFsVolDirScan request;
    const uint64_t id = Nodes(self).Identity(rootNode);
    // The blocks travel with the request: lvtrGotNode reads block 1 back as the parent of the
    // entries it gets, and blocks 3 and 4 hold the low and high halves of the node's identity, as
    // in Request.
    request.m_block[1] = uint32_t(rootNode);
    request.m_block[3] = uint32_t(id);
    request.m_block[4] = uint32_t(id >> 32);
    request.m_folder = rec.folder;
    // GotFolder and GotFile add to these totals, so they must be zeroed before the listing starts.
    d->fileCount = d->folderCount = 0;
    d->scannedSize = 0;
    if (d->progressWanted) NewScanProgress(d);
    Nodes(self).Space().LmReserve(budget);
    // Makes GotFolder push the subfolders it stores, which EndOfListing then pops and requests one
    // by one; without it the scan would stop after the root's own entries.
    d->descend = 1;
    d->duplicateCheck = 1;
    // Starting at 50 makes the first 'VGtN' show progress at once: it raises the tick to 51, which
    // passes the test against kProgressEvery (50), and the tick then restarts from 0.
    d->progressTick = 50;
    result = int(d->volume->send("VScn"_fc, self, &request, d->progress));
    if (result) {
      // A cancel is not reported as a failure and keeps its progress object, so the final figures
      // below are still sent. Another code closes the progress first, which makes that step skip
      // itself.
      if (result != kErrCancelled) {
        CloseProgress(d);
        LvTreeScanBad(d, result);
      }
      ClearTreeModDate(self);
    }
    if (d->progress) {
      // Replaces the running sum kept by GotFile with one taken from the tree itself, before the
      // closing progress figures are sent.
      self->send("TSiz"_fc, 0, kMarkSeen, kMarkSeen, 1, &d->scannedSize);
      d->progress->send("PgSI"_fc, d->folderCount, d->fileCount, uint32_t(d->scannedSize),
                        uint32_t(d->scannedSize >> 32), 1);
    }
  }
  LvTreeSizeStack(d, 0);
  // Runs after a failed or cancelled listing too, so the errors recorded so far are reported and
  // their list is emptied. The last argument, 1, also writes the kinds that are not counted.
  LvTreeFixup(self, d, rootNode, 1);
  CloseProgress(d);
  self->send("TMdS"_fc, kNoticeRescan, self);
  self->send("TDet"_fc, kBorrowTag);
  return result;
}

// 'Tscn' (flags, error count out or null).
intptr_t lvtrRescan(ModuleData* self, uint32_t flags, int32_t* errors) {
  // Starts as 1 so that a return before the scan does not read as free of errors; the real count
  // replaces it at the end when the result is 0.
  if (errors) *errors = 1;
  LiveTreeInstanceData* d = LvTreeData(self);
  if (!d || !d->refnum || !d->provider) {
    DebugLogf(kLogVols3, "lvtrRescan: invalid drive");
    return kErrNoVolume;
  }
  d->errorCount = 0;
  // The mode steers more than the open: at 0 ReserveClient reserves the client and LvTreeScanBad
  // uses LogError, at -1 there is no reservation and failures go to the run log.
  d->mode = (flags & kScanUser) ? 0 : -1;
  d->progressWanted = (flags & kScanNoProgress) ? 0 : 1;
  d->progressCanStop = (flags & kScanNoStop) ? 0 : 1;
  d->skipVolumeScan = (flags & kScanNoList) ? 1 : 0;
  d->goOnAfterFolderErrors = (flags & kScanGoOn) ? 1 : 0;
  ModuleData* volume = nullptr;
  int r = int(d->provider->send("PInO"_fc, d->refnum, &volume, d->mode));
  // The pointer decides whether the open worked. Null with code 0 is turned into kErrNoVolume, so
  // the caller does not take it for success.
  if (!volume) return r ? r : kErrNoVolume;
  d->volume = volume;
  r = int(volume->send("VGIn"_fc, &d->volInfo));
  // An unchanged modification date ends the rescan here with 0, which LvTreeScanBad ignores;
  // kScanAlways skips the comparison.
  if (r || (!(flags & kScanAlways) && TreeModDate(self) == d->volInfo.m_modified)) {
    CloseVolume(d);
    LvTreeScanBad(d, r);
    return r;
  }
  // These steps need the 'VGIn' answer above, since LvTreeSetPath and LvTreeSetupExclude read the
  // system folder from d->volInfo. LvTreeSetupExclude must also precede ReserveClient and
  // TreeKind, which test the clientResponder it sets.
  LvTreeSetPath(self, d);
  self->send("TSZI"_fc, d->volInfo.m_bias, d->volInfo.m_standardBias);
  LvTreeSetupExclude(d);
  ClientUse client;
  DbvData rec;
  if ((r = ReserveClient(self, d, &client)) || (r = int(d->provider->send("VpFc"_fc, d->refnum, &rec)))) {
    ReleaseClient(d, &client);
    CloseVolume(d);
    LvTreeScanBad(d, r);
    return r;
  }
  TreeNodes& t = Nodes(self);
  t.SetTopWord(treefmt::kTopKind, TreeKind(d, rec));
  t.SetTopWide(treefmt::kTopVolumeDate, d->volInfo.m_created);
  t.SetTopWide(treefmt::kTopBackupDate, uint64_t(d->volInfo.m_carried24[0]) | uint64_t(d->volInfo.m_carried24[1]) << 32);
  // Stored before the scan has run; the end of this method clears it again if the scan fails, so a
  // half-read tree is not taken for current.
  t.SetTopWide(treefmt::kTopModDate, d->volInfo.m_modified);
  const TString user = Text(d->volInfo.m_username);
  self->send("Tsun"_fc, &user);
  const int64_t budget = MemAvail(1, 100) - kMinStart;
  DebugLogf(kLogVols6, "lvtrRescan: avail - minstart = %d, minstart = %d, minmem = %d", intptr_t(budget),
            intptr_t(kMinStart), intptr_t(kMinMem));
  // Too little memory does not return at once: the path below still releases the client, closes
  // the volume and clears the stored date.
  if (budget < kMinMem) {
    r = kErrLowMemory;
    LvTreeScanBad(d, r);
  } else {
    TransBlock(self, "XTRS"_fc, 1);
    // The two arguments arrive in TaskRescan as w[0] and w[1].
    r = int(Thread()->TaskCall("Rscn"_fc, TaskRescan, self, budget));
    TransBlock(self, "XTRS"_fc, 0);
    // Lets later scans look for an existing file node in GotFile; until then files are added
    // without a lookup.
    d->scannedOnce = 1;
    // Failures were already reported through LvTreeScanBad, so this alert covers a user's scan
    // that succeeded but met counted errors.
    if (d->mode == 0 && r == 0 && d->errorCount) {
      const TString format = LoadKString(kTextGroup, "PbA2"_fc);
      const intptr_t words[kMsgWords] = {d->errorCount};
      Alertf(0, &format, words);
    }
  }
  ReleaseClient(d, &client);
  CloseVolume(d);
  if (r == 0) {
    if (errors) *errors = d->errorCount;
  } else {
    ClearTreeModDate(self);
  }
  return r;
}

// ---- One folder, and a seek down to one ----

// The alerts that end a one-folder scan: a failure (not a cancel) with its code, a
// success with counted errors with their number.
void DirscanAlert(const LiveTreeInstanceData* d, int r) {
  if (r == kErrCancelled || (r == 0 && d->errorCount == 0)) return;
  const TString format = LoadKString(kTextGroup, r ? "SAlt"_fc : "PbA2"_fc);
  const intptr_t words[kMsgWords] = {r ? r : d->errorCount};
  Alertf(0, &format, words);
}

// Lists folder (its node; the root when 0) into the tree, opened and refreshed.
int ListOneFolder(ModuleData* self, LiveTreeInstanceData* d, int32_t folder) {
  TreeNodes& t = Nodes(self);
  const int32_t rootNode = t.Root();
  DbvData rec;
  if (int r = int(d->provider->send("VpFc"_fc, d->refnum, &rec))) return r;
  PcFsVolDirScan request;
  int32_t parent = 0, depth = 0;
  if (folder != rootNode) {
    TString path;
    self->send("Tmph"_fc, folder, &path, 2);
    const TPCString text = PcText(path);
    request.m_folder.SetPath(&text);
    // Reads back the depth that LvTreeDirStore wrote behind the node's data, so the folder keeps
    // its level when it is stored again below.
    depth = GetLE16(t.Node(folder) + TNSEndOfData(t.Node(folder)) + treefmt::kDirDepth);
    parent = t.Parent(folder);
  } else {
    request.m_folder = rec.folder;
  }
  d->fileCount = d->folderCount = 0;
  d->scannedSize = 0;
  d->stackTop = -1;
  // Subfolders are stored but not pushed, so the stack stays empty and the scan ends with this one
  // listing.
  d->descend = 0;
  // Unlike TaskRescan, this scan does not clear the marks of the whole tree, so a seen mark is no
  // proof that the folder was met twice.
  d->duplicateCheck = 0;
  d->goOnAfterFolderErrors = 0;
  // Must come before 'Turg' and 'TMdH', because returning here skips their counterparts at the
  // end.
  if (int r = LvTreeSizeStack(d, kStackStep)) return r;
  self->send("Turg"_fc, kBorrowTag);
  self->send("TMdH"_fc);
  VPcFsNodeInfo info;
  int r = int(d->volume->send("VDGI"_fc, &request.m_folder, &info));
  if (r == 0) {
    if (folder == rootNode) info.m_name = PcText(rec.name);
    const int32_t node = LvTreeDirStore(self, d, info, parent, depth, 0, folder == rootNode ? &rec.folder.Path() : nullptr);
    if (node == 0) {
      r = int(self->send("Tfre"_fc));
    } else {
      // Its children show again what the listing finds: the files it no longer
      // finds go at the listing's end, the folders at the fix-up.
      for (uint32_t i = 0;; ++i) {
        const int32_t c = t.Child(node, i);
        if (c == 0) break;
        t.SetFlags(c, 0, kMarkSeen);
      }
      const uint64_t id = t.Identity(node);
      request.m_block[1] = uint32_t(node);
      request.m_block[2] = uint32_t(depth);
      request.m_block[3] = uint32_t(id);
      request.m_block[4] = uint32_t(id >> 32);
      // A reparse folder has its own data refreshed but is not listed, in line with GotFolder,
      // which stores such folders without entering them.
      if (!(info.m_attributes & kAttrReparse)) r = int(d->volume->send("VScn"_fc, self, &request, nullptr));
      // The 0 limits the report to the counted kinds of error, where the full rescan writes the
      // others as well.
      LvTreeFixup(self, d, node, 0);
    }
  }
  LvTreeSizeStack(d, 0);
  self->send("TMdS"_fc, kNoticeRescan, self);
  self->send("TDet"_fc, kBorrowTag);
  return r;
}

// 'Tdsc' (folder node, 0 for the root).
intptr_t lvtrDirscan(ModuleData* self, int32_t folder) {
  LiveTreeInstanceData* d = LvTreeData(self);
  if (!d || !d->refnum || !d->provider) {
    DebugLogf(kLogVols3, "lvtrDirscan: invalid drive");
    return kErrNoVolume;
  }
  if (folder == 0) folder = Nodes(self).Root();
  d->errorCount = 0;
  d->mode = 0;
  ModuleData* volume = nullptr;
  int r = int(d->provider->send("PInO"_fc, d->refnum, &volume, 0));
  if (!volume) return r ? r : kErrNoVolume;
  // Must be set before the listing starts: lvtrGotNode answers kErrNoVolume while d->volume is
  // null.
  d->volume = volume;
  r = int(d->provider->send("PInR"_fc, d->refnum));
  if (r == 0) r = int(volume->send("VGIn"_fc, &d->volInfo));
  const TTreeDate date{d->volInfo.m_modified};
  // The listing is skipped only if both match. With an unchanged date, asking for the same folder
  // twice lists it once, but asking for another folder lists that one.
  if (r || (date == d->instanceDate && folder == d->lastScannedFolder)) {
    CloseVolume(d);
    DirscanAlert(d, r);
    return r;
  }
  LvTreeSetPath(self, d);
  self->send("TSZI"_fc, d->volInfo.m_bias, d->volInfo.m_standardBias);
  LvTreeSetupExclude(d);
  d->instanceDate = TTreeDate{};
  self->send("Tmrm"_fc, 0, 0);
  // The root of a new tree, still 0, is listed too.
  const bool known = folder == Nodes(self).Root() || (folder < 0 && Nodes(self).Valid(folder));
  r = known ? ListOneFolder(self, d, folder) : kErrNotFound;
  d->instanceDate = date;
  d->lastScannedFolder = folder;
  CloseVolume(d);
  DirscanAlert(d, r);
  return r;
}

// The node of folder location l, scanning each folder above it: 0 when not found.
int32_t SubDirseek(ModuleData* self, LiveTreeInstanceData* d, const hostio::TPCFolderLoc& l) {
  DbvData rec;
  if (d->provider->send("VpFc"_fc, d->refnum, &rec)) return 0;
  if (l == rec.folder) return Nodes(self).Root();
  VPcFsNodeInfo info;
  hostio::TPCFolderLoc up;
  // The volume must be asked before the recursion: the 'Tdsc' sent further down ends in
  // CloseVolume, which leaves d->volume null. What follows the recursion therefore works on the
  // tree alone.
  if (d->volume->send("VDGI"_fc, &l, &info) || l.GetParent(&up)) return 0;
  const int32_t parent = SubDirseek(self, d, up);
  if (parent == 0 || self->send("Tdsc"_fc, parent)) return 0;
  const TPCString& path = l.Path();
  const int32_t node = int32_t(self->send("Tpth"_fc, 0, path.Data(), int32_t(path.Length()), 0, 0));
  // Folder nodes are negative and file nodes positive, so a file found at that path counts as not
  // found.
  return node < 0 ? node : 0;
}

// 'Tskd' (folder location).
intptr_t lvtrDirseek(ModuleData* self, const hostio::TPCFolderLoc* l) {
  LiveTreeInstanceData* d = LvTreeData(self);
  if (!d || !d->refnum || !d->provider) {
    DebugLogf(kLogVols3, "lvtrDirseek: invalid drive");
    return kErrNoVolume;
  }
  ModuleData* volume = nullptr;
  d->provider->send("PInO"_fc, d->refnum, &volume, 0);
  if (!volume) return 0;
  // The pointer is saved because 'Tdsc' overwrites and nulls d->volume during the seek. For the
  // same reason the close below sends 'PInC' directly, as CloseVolume would find null and do
  // nothing.
  ModuleData* outer = d->volume;
  d->volume = volume;
  const int32_t node = l ? SubDirseek(self, d, *l) : 0;
  d->volume = outer;
  d->provider->send("PInC"_fc, d->refnum);
  return node;
}

// ---- The scanning thread ----

// Runs on the scanning thread as a call on the tree: w = flags, external progress,
// notify object, word 1, word 2, synch or null, result out.
intptr_t lvtrThreadTaskProc(ModuleData* self, uint32_t flags, ModuleData* progress, ModuleData* notify, intptr_t w1,
                            intptr_t w2, TSynch* synch, intptr_t* result) {
  LiveTreeInstanceData* d = LvTreeData(self);
  // While this is set, 'TTss' and 'Tdsp' merely leave requests in d, and lvtrGotNode turns a stop
  // request into kErrCancelled.
  d->scanning = 1;
  d->stopRequested = 0;
  d->disposeWhenDone = 0;
  d->externalProgress = progress;
  d->notify = notify;
  if (notify) self->send("poAd"_fc, notify);
  ReleaseFork(0);
  int32_t errors = 0;
  // kScanWait concerns the thread that called 'TTsn' and is stripped, since the rescan itself has
  // no use for it.
  const intptr_t r = Thread()->TaskSend("Msg "_fc, self, "Tscn"_fc, flags & ~kScanWait, &errors);
  d->externalProgress = nullptr;
  // Cleared before a postponed dispose is carried out, because lvtrTDispose would otherwise
  // postpone it again.
  d->scanning = 0;
  if (synch) {
    *result = r;
    // The result must be written before the signal: synch and result are locals of the waiting
    // lvtrThreadRescan and may be gone once it wakes.
    synch->Signal();
  }
  // A postponed dispose ends the call without touching d again, and the notify object gets no
  // 'TsnD'.
  if (d->disposeWhenDone) {
    self->send("Dspo"_fc);
    return r;
  }
  // Read again from d rather than from the argument, because lvtrDumpWarn nulls it if the object
  // is disposed of during the scan.
  if (ModuleData* n = d->notify) {
    d->notify = nullptr;
    self->send("poRm"_fc, n);
    n->send("TsnD"_fc, w1, w2, self, r, errors);
  }
  return r;
}

// Drops the tree from the front of the words and shifts the rest down by one, so w[1], the flags,
// becomes the first argument of lvtrThreadTaskProc. The last word stays 0.
intptr_t ThreadRescanProc(const intptr_t* w) {
  intptr_t words[kMsgWords] = {};
  for (int i = 1; i < kMsgWords; ++i) words[i - 1] = w[i];
  return FromWord<ModuleData*>(w[0])->callW(Hnd<lvtrThreadTaskProc>, words);
}

// 'TTsn' (flags, external progress, notify object, word 1, word 2).
intptr_t lvtrThreadRescan(ModuleData* self, uint32_t flags, ModuleData* progress, ModuleData* notify, intptr_t w1,
                          intptr_t w2) {
  const TString name(u"Scanning thread");
  // Without kScanWait the 0 returned says only that the scan was started; its code and error count
  // reach the notify object through 'TsnD'.
  if (!(flags & kScanWait)) {
    Fork(kThOperation, &name, ThreadRescanProc, self, flags, progress, notify, w1, w2, nullptr, nullptr);
    return 0;
  }
  TSynch synch;
  intptr_t result = 0;
  Fork(kThOperation, &name, ThreadRescanProc, self, flags, progress, notify, w1, w2, &synch, &result);
  // Also keeps synch and result alive while the scanning thread holds their addresses.
  synch.Block();
  return result;
}

// 'TTss' (dispose flag).
intptr_t lvtrScanStop(ModuleData* self, intptr_t dispose) {
  LiveTreeInstanceData* d = LvTreeData(self);
  if (d && d->scanning) {
    // Only a request: the scan notices it at its next 'VGtN', so it may still be running when this
    // returns.
    d->stopRequested = 1;
    if (dispose) d->disposeWhenDone = 1;
  } else if (dispose) {
    self->send("Dspo"_fc);
  }
  return 1;
}

// 'Tdsp': during a threaded rescan, a stop and a dispose at its end.
intptr_t lvtrTDispose(ModuleData* self) {
  LiveTreeInstanceData* d = LvTreeData(self);
  if (d && d->scanning) {
    d->stopRequested = 1;
    d->disposeWhenDone = 1;
    return 1;
  }
  return LvTreeClass(self)->pass("Tdsp"_fc);
}

// 'DWrn' (object being disposed).
intptr_t lvtrDumpWarn(ModuleData* self, ModuleData* gone) {
  LiveTreeInstanceData* d = LvTreeData(self);
  if (d && gone && d->notify == gone) d->notify = nullptr;
  return 0;
}

void ClassBuild(ClassData* cls) {
  ModDefine(cls, "Tscn"_fc, Hnd<lvtrRescan>);
  ModDefine(cls, "TTsn"_fc, Hnd<lvtrThreadRescan>);
  ModDefine(cls, "TTss"_fc, Hnd<lvtrScanStop>);
  ModDefine(cls, "Tdsp"_fc, Hnd<lvtrTDispose>);
  ModDefine(cls, "DWrn"_fc, Hnd<lvtrDumpWarn>);
  ModDefine(cls, "Tdsc"_fc, Hnd<lvtrDirscan>);
  ModDefine(cls, "Tskd"_fc, Hnd<lvtrDirseek>);
}
ClassPart gPart(LiveTreeParts(), ClassBuild);

}  // namespace

// Resizes the folder stack; capacity 0 empties it and nulls d->stack. On failure the old capacity
// and pointer stay in place. The pointer is fetched anew after a resize, so an entry's address
// must not be kept across a call.
int LvTreeSizeStack(LiveTreeInstanceData* d, int32_t capacity) {
  if (!d->stackMemory.SetSize(size_t(capacity) * sizeof(LvTreeStackEntry))) return kErrLowMemory;
  d->stackCapacity = capacity;
  d->stack = capacity ? static_cast<LvTreeStackEntry*>(d->stackMemory.MemPtr()) : nullptr;
  return 0;
}

// Code 0 is accepted and ignored, which lets callers pass their result on untested.
void LvTreeScanBad(LiveTreeInstanceData* d, int code) {
  if (code == 0) return;
  if (d->mode == -1) {
    LvTreeLog("SErr"_fc, code, 0);
  } else {
    const TString format = LoadKString(kTextGroup, "SAlt"_fc);
    LogError(&format, code);
  }
}

// Without a volume record the tree's paths stay as they were, and no error is returned.
void LvTreeSetPath(ModuleData* self, LiveTreeInstanceData* d) {
  DbvData rec;
  if (d->provider->send("VpFc"_fc, d->refnum, &rec)) return;
  const TString root = Text(rec.folder.Path());
  const TString system = Text(d->volInfo.m_sysFolder.Path());
  TString parent;
  if (!rec.folder.IsRoot()) {
    hostio::TPCFolderLoc up;
    if (rec.folder.GetParent(&up) == 0) parent = Text(up.Path());
  }
  int32_t prefix = 0;
  const std::u16string& p = parent.Str();
  // For a network path the prefix covers the server and share. In \\server\share\dir the fourth
  // backslash is at index 14, so prefix is 14; \\server\share has no fourth one and keeps its full
  // length, also 14. Other paths give 0.
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    prefix = int32_t(p.size());
    int seen = 0;
    for (size_t i = 0; i < p.size(); ++i)
      if (p[i] == u'\\' && ++seen == 4) {
        prefix = int32_t(i);
        break;
      }
  }
  self->send("Tsrp"_fc, &root, &system, &parent, prefix);
}

// Needs d->volInfo filled by 'VGIn'. A clientResponder of 0 marks a local volume for ReserveClient
// and TreeKind.
void LvTreeSetupExclude(LiveTreeInstanceData* d) {
  d->clientResponder = int32_t(d->provider->send("VpGR"_fc, d->refnum));
  d->remoteFolderNode = 0;
  d->appFolderNode = 0;
  d->systemFolder = d->volInfo.m_sysFolder;
}

// The key selects the format text. Callers pass strings as ToWord addresses, so those strings must
// outlive the call.
void LvTreeLog(uint32_t key, intptr_t a, intptr_t b) {
  const TString format = LoadKString(kTextGroup, key);
  Logf(&format, a, b);
}
