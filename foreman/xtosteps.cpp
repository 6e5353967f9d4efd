// '@XTO': the item steps of the backup execution, from the source's tree to the
// verify: they scan, match and select the tree, fill the backup request, make the
// snapshot file and the state folder and back that folder up, and verify the
// session just written.
#include <algorithm>
#include <string>
#include <vector>

#include "foreman/exdelete.h"
#include "foreman/exint.h"
#include "foreman/xtoint.h"
#include "hostio/fileloc.h"
#include "mover/arx.h"
#include "mover/snapfile.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progress.h"
#include "spine/progstate.h"
#include "tree/tree.h"
#include "tree/treeclass.h"
#include "vaults/arc.h"
#include "vaults/arcfile.h"
#include "windows/winfiles.h"

namespace {

ExtoData* xd(ModuleData* self) { return ExtoDataOf(self); }
ExecData* ed(ModuleData* self) { return ExecDataOf(self); }

constexpr unsigned kLogExec5 = 0x505;

// Error classes of the steps' reports.
constexpr int32_t kClassCatalog = 9;
constexpr int32_t kClassSelect = 10;
constexpr int32_t kClassSetup = 11;

// Tree marks, named by value.
constexpr uint32_t kMarkCompared = 0x1;     // the verify found the file equal
constexpr uint32_t kMarkTaken = 0x2;        // selected for the backup (the compare's own mark)
constexpr uint32_t kMarkCompress = 0x4;     // goes through the compressor
constexpr uint32_t kMarkNotCompared = 0x20; // the verify found the file missing or different
// On the source tree: the item's verify found the file equal to its backup (a move
// deletes these alone).
// The item error-kind bit of unreadable entries met by the scan.
constexpr uint32_t kErrKindUnreadable = 0x100;

// Scan flags ('Tscn'), named by value.
constexpr uint32_t kScanGoOnAfterErrors = 0x40;  // asked by the program option 'ScCn'
constexpr uint32_t kScanQuiet = 0x4;             // no progress: the state folder's scan

// Match flags ('RMat'), named by value: by the class's hash kinds, and by path too.
constexpr uint32_t kMatchByClass = 0x2;
constexpr uint32_t kMatchByPathToo = 0x3;

// Hash-list kind of the verify's marks: files by their match identity.
constexpr uint32_t kHashByMatchId = 9;

// The compare and backup executors' fetch modes, the request's name flags.
constexpr int32_t kFetchBackup = 1;
constexpr int32_t kFetchState = -3;
constexpr int32_t kDisplayNameFlags = 0x40003;


// A date as the log lines' words carry it: its file time.
intptr_t DateWord(const TDate& d) { return intptr_t(d.ToFileTime()); }

bool optOn(ModuleData* self, uint32_t key) {
  // The senses of the execution's option table.
  switch (key) {
    case "Snap"_fc:
    case "DAdd"_fc:
    case "MvDF"_fc: return extoOptOn(self, key, 0);
    default: return extoOptOn(self, key, 1);
  }
}

// The storage set's own files as the file layer names them: its catalog, its data
// file and the catalog fork beside each.
std::vector<std::string> SetFiles(ModuleData* set) {
  std::vector<std::string> out;
  auto add = [&](const TFileLoc& loc) {
    TString path;
    loc.GetPath(&path, 0);
    if (!path.Length()) return;
    const std::string p = path.ToUtf8();
    const std::string fork = TString(kArcForkSuffix).ToUtf8();
    for (const std::string& f : {p, p.ends_with(fork) ? p.substr(0, p.size() - fork.size()) : p + fork})
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  };
  TFileLoc catalog, data;
  if (set->send("FGSp"_fc, &catalog) == 0) add(catalog);
  if (set->send("RDGS"_fc, &data) == 0) add(data);
  return out;
}

// Takes the storage set's own files out of the source tree, whatever the source's
// kind: a set kept inside the folder backed up never backs itself up.
void DropSetFiles(ModuleData* set, ModuleData* tree) {
  TString root;
  tree->send("TRpa"_fc, &root);
  // The drive of the tree's root path: "X:" or "\\server\share".
  std::u16string drive = root.Str();
  if (drive.size() >= 2 && drive[1] == u':') {
    drive.resize(2);
  } else {
    const size_t share = drive.find(u'\\', drive.find(u'\\', 2) + 1);
    if (share != std::u16string::npos) drive.resize(share);
  }
  for (const std::string& file : SetFiles(set)) {
    const std::u16string path = WinPathOfLinux(file, drive.c_str());
    if (path.empty()) continue;
    const int32_t node = int32_t(tree->send("Tpth"_fc, 0, path.data(), int32_t(path.size()), 0, 0));
    if (node > 0) tree->send("Tdln"_fc, node);
  }
}

// Makes the snapshot file in the state folder and writes the tree into it: 0 or the
// code (the file reports its own failures).
int32_t MakeSnapFile(ModuleData* self, ModuleData* tree) {
  ExtoData* x = xd(self);
  TString path;
  if (!ExecStateFolderPath(x->stateFolder, kExecSnapFileName, &path)) return kErrNotFound;
  ModuleData* file = FromWord<ModuleData*>(gSnapFileClass->send("New "_fc));
  if (!file) return kErrNoMemory;
  file->send("Setu"_fc);
  const TFileLoc loc(path);
  intptr_t r = file->send("SFiC"_fc, &loc);
  if (r == 0) r = file->send("STrW"_fc, tree);
  if (r != 0) {
    file->send("Dspo"_fc);
    return int32_t(r);
  }
  x->snapFile = file;
  return 0;
}

// What one verify compares: a session's tree against a volume.
struct VerifyItem {
  ModuleData** session;  // the session's tree, given back at the end
  TDate sessionDate;
  ModuleData* volume;
  int32_t volumeRefnum;
  const TString* volumeDisplayName;
  const TString* volumeName;
  ModuleData* appendTo;  // the tree that takes the files that did not compare, or null
  ModuleData* markEqual; // the tree whose counterparts of the equal files get kExecMoveEqual, or null
  uint32_t quiet;
  uint32_t thorough;
  int32_t fetchMode;
};

// Records the files that did not compare in the session and its catalog: 0 or the code.
intptr_t RecordDifferences(ModuleData* set, ModuleData* session, const TDate& date) {
  TMemory* all = nullptr;
  TMemory* differing = nullptr;
  intptr_t r = session->send("Thsv"_fc, 0, 0, &all, kHashByMatchId);
  if (r == 0) r = session->send("Thsv"_fc, kMarkNotCompared, kMarkNotCompared, &differing, kHashByMatchId);
  if (r == 0) r = session->send("Thld"_fc, all, session, differing, kMarkNotCompared, kHashByMatchId);
  delete all;
  delete differing;
  if (r != 0) return r;
  session->send("Tchg"_fc);
  r = set->send("RSRe"_fc, &date, intptr_t(kExtoSnapOwner));
  // The execution borrows the tree again for what follows.
  session->send("Turg"_fc, intptr_t(kExtoSnapOwner));
  if (r == 0) r = set->send("FUpd"_fc);
  return r;
}

// One verify with '@EQX'; *outcome kExtoStop, kExtoNext or kExtoGoOn: 0 or the code.
int32_t Verify(ModuleData* self, const EngineStoreBlock* block, const VerifyItem& v, ExecInfo* summary,
               int32_t* pending, int* outcome) {
  ExtoData* x = xd(self);
  ExecData* e = ed(self);
  *outcome = kExtoGoOn;
  ModuleData* session = *v.session;
  if (!session) return 0;
  session->send("Tall"_fc, kMarkTaken, 0);
  EngineCompareBlock cb;
  cb.execution = self;
  cb.source = x->destination;
  cb.destination = v.volume;
  cb.tree = session;
  cb.sessionDate = v.sessionDate;
  cb.sourceId = x->destinationRefnum;
  cb.destinationId = v.volumeRefnum;
  cb.sourceDisplayName = block->destinationDisplayName;
  cb.destinationDisplayName = *v.volumeDisplayName;
  cb.sourceName = block->destinationName;
  cb.destinationName = *v.volumeName;
  cb.quiet = v.quiet;
  cb.operation = kOpBackup;
  cb.unused[0] = x->sourceIndex < x->sourceCount - 1 ? 1 : 0;
  cb.reportMissing = 1;
  cb.thorough = v.thorough;
  cb.fetchMode = v.fetchMode;

  ExecInfo pass = *summary;
  pass.date.SetToCurrent();
  pass.ticker.Reset();
  pass.passNumber = 1;
  pass.passKind = 2;
  pass.itemName = *v.volumeDisplayName;
  pass.destinationName = x->destinationName;
  // A quiet verify (the state folder's) publishes no progress: it starts no pass of
  // its own, so the item's figures stay those of its files.
  if (!v.quiet) self->send("ExIn"_fc, &pass);
  extoLog(self, 0, "CPBg"_fc, DateWord(pass.date), DateWord(pass.date), v.volumeDisplayName);

  EngineProgress files;
  files = e->lastProgress;
  e->lastProgress.Reset();
  ClassData* eqx = SpineLookup("@EQX"_fc);
  intptr_t r = eqx ? eqx->send("EnBk"_fc, &cb) : kErrNotFound;
  if (r == 0 && e->result) r = e->result;
  summary->kbProcessed += e->lastProgress.kbDone;
  x->itemKb += e->lastProgress.kbDone;
  // The item's event counts its files, not the quiet verify's.
  if (v.quiet) e->lastProgress = files;

  if (r != 0) {
    e->sourceResult = int32_t(r);
    *pending = int32_t(r);
    extoReleaseSession(x->destination, v.sessionDate, v.session);
    extoEndSource(self, 1);
    if (cb.sourceFailed) {
      extoSetBad(self, 0, int32_t(cb.sourceFailed));
    } else if (cb.destinationState) {
      extoSetBad(self, 1, cb.destinationState);
    } else {
      *outcome = kExtoStop;
      self->send("ExFa"_fc, r);
      return int32_t(r);
    }
    *outcome = kExtoNext;
    return int32_t(r);
  }

  // Files the compare took and found equal carry kMarkCompared; the others get
  // kMarkNotCompared.
  session->send("Tall"_fc, 0, kMarkCompared);
  session->send("TFCy"_fc, kMarkTaken, kMarkTaken, kMarkCompared, 0);
  if (v.markEqual) session->send("Tcpr"_fc, v.markEqual, kMarkCompared, kExecMoveEqual);
  session->send("Tall"_fc, 0, kMarkTaken);
  session->send("TFCy"_fc, kMarkCompared, 0, kMarkNotCompared, 0);
  if (session->send("TCnt"_fc, 0, kMarkNotCompared, kMarkNotCompared, kTreeFiles) > 0) {
    if (const intptr_t c = RecordDifferences(x->destination, session, v.sessionDate))
      extoError(self, kClassCatalog, "BSSv"_fc, &x->destinationName, c);
  }
  session->send("Tmrm"_fc, kMarkCompared, kMarkCompared);
  session->send("Ttrm"_fc, 0, 0);
  session->send("Tgc "_fc);
  session->send("Tall"_fc, kMarkCompared, 0);
  if (v.appendTo) {
    if (const intptr_t c = session->send("Tapn"_fc, v.appendTo, kMarkCompared, 1, 0)) {
      e->sourceResult = int32_t(c);
      extoError(self, kClassSetup, "CpPa"_fc, c);
    }
  }
  // The pruned tree must not stand for the session: it is given back and dropped.
  extoReleaseSession(x->destination, v.sessionDate, v.session);
  return 0;
}

}  // namespace

intptr_t extoReleaseSession(ModuleData* set, const TDate& date, ModuleData** tree) {
  return ExecGiveBack(set, date, intptr_t(kExtoSnapOwner), tree);
}

intptr_t extoGetTree(ModuleData* self) {
  ExtoData* x = xd(self);
  ExecData* e = ed(self);
  ModuleData* tree = nullptr;
  intptr_t r = e->providers ? e->providers->send("PoMg"_fc, "VRTM"_fc, x->sourceRefnum, &tree, 1) : kErrNotFound;
  if (r == 0 && !tree) r = -1;
  if (r != 0) {
    DebugLogf(kLogExec5, "extoGetTree - cannot instantiate tree object for this volume %d", r);
    return r;
  }
  x->sourceTree = tree;

  int32_t unreadable = 0;
  r = tree->send("Tscn"_fc, ProgGetOption("ScCn"_fc) ? kScanGoOnAfterErrors : 0, &unreadable);
  if (unreadable > 0) {
    e->sourceErrorClasses |= kErrKindUnreadable;
    e->sourceErrors += unreadable;
    e->errors += unreadable;
  }
  if (r == kExecStopped) {
    self->send("ExCa"_fc, 0);
    return r;
  }
  if (r != 0) {
    extoSetBad(self, 1, 1);
    return r;
  }

  if (!optOn(self, "SMat"_fc)) {
    r = x->destination->send("RMat"_fc, tree, optOn(self, "FSam"_fc) ? kMatchByPathToo : kMatchByClass);
    if (r == kExecStopped) {
      self->send("ExCa"_fc, 0);
      return r;
    }
    if (r != 0) {
      extoError(self, kClassSetup, "MchE"_fc, &x->sourceName, &x->destinationName, r);
      return r;
    }
  }

  const int32_t selector = int32_t(e->scripts->send("CSDA"_fc, e->script, "Selr"_fc));
  ModuleData* module = selector > 0 ? FromWord<ModuleData*>(e->store->send("TSCM"_fc, selector)) : nullptr;
  r = module ? tree->send("Tslt"_fc, module, selector, kMarkTaken) : tree->send("Tall"_fc, kMarkTaken, 0);
  if (r != 0) {
    extoError(self, kClassSelect, "BadS"_fc, r);
    return r;
  }
  return 0;
}

int32_t extoPrepareStoreBlock(ModuleData* self, EngineStoreBlock* block, const TDate* date, int32_t* pending,
                              int* outcome) {
  ExtoData* x = xd(self);
  ExecData* e = ed(self);
  block->Reset();
  block->sessionDate = ArcFreeSessionSecond(x->destination, *date);
  block->execution = self;
  block->source = x->sourceVolume;
  block->destination = x->destination;
  block->tree = x->sourceTree;
  block->sourceId = x->sourceRefnum;
  block->destinationId = x->destinationRefnum;
  block->operation = kOpBackup;
  // The source stage keeps the security state file in the state folder.
  if (x->stateFolderFailed == 0) block->stateVolume = x->stateVolume;
  e->providers->send("PGNm"_fc, x->sourceRefnum, &block->sourceDisplayName, kDisplayNameFlags);
  e->providers->send("PGNm"_fc, x->destinationRefnum, &block->destinationDisplayName, kDisplayNameFlags);
  e->providers->send("PGNm"_fc, x->sourceRefnum, &block->sourceName, 0);
  e->providers->send("PGNm"_fc, x->destinationRefnum, &block->destinationName, 0);
  const int32_t r = extoOptProcess(self, block);
  block->fetchMode = kFetchBackup;
  LessIdle();

  if (r != 0) {
    if (e->result) {
      *outcome = kExtoStop;
      return e->result;
    }
    extoPublishProgress(self);
    *pending = r;
    e->sourceResult = r;
    extoEndSource(self, 0);
    *outcome = kExtoNext;
    return r;
  }
  const bool stateFollows = x->stateFolderFailed == 0 && block->snapshotId != 0;
  if (x->verify && !stateFollows) block->mediaFlags |= kArxMediaRelease;
  if (x->sourceIndex < x->sourceCount - 1 || x->stateFolderFailed == 0) block->mediaFlags |= kArxMediaMoreFollow;
  block->reportDriverError = stateFollows ? 0 : 1;
  extoPublishProgress(self);
  *outcome = kExtoGoOn;
  return 0;
}

int32_t extoOptProcess(ModuleData* self, EngineStoreBlock* block) {
  ExtoData* x = xd(self);
  ExecData* e = ed(self);
  ModuleData* tree = x->sourceTree;
  DropSetFiles(x->destination, tree);

  const TTreeDate session = TTreeDate::FromTDate(block->sessionDate);
  tree->send("TSBk"_fc, &session);
  tree->send("Tchg"_fc);

  if (optOn(self, "Snap"_fc)) {
    int32_t r = x->stateFolderFailed;
    if (r == 0) {
      // The new snapshot stays apart until its data and state sessions are recorded
      // (extoPutSnapshot): a backup that fails or is killed leaves the volume's last
      // snapshot as it was.
      uint32_t snapshot = 0;
      r = int32_t(x->destination->send("KTNp"_fc, tree, &snapshot));
      x->apartSnapshot = r == 0 ? int32_t(snapshot) : 0;
      block->snapshotId = x->apartSnapshot;
      if (r == 0 && snapshot != 0) r = MakeSnapFile(self, tree);
      if (r == 0) block->snapshotFile = x->snapFile;
      // The execution word is 32 bits and nothing reads it: no object goes there.
    }
    if (r != 0) {
      extoError(self, kClassCatalog, "CtSt"_fc, &x->destinationName, intptr_t(r));
      extoDropSnapshot(self);
      block->snapshotId = 0;
    }
  }

  tree->send("Tsep"_fc, kMarkTaken, 0, 1, 1);
  block->exclusionMark = optOn(self, "DAdd"_fc) ? 1 : 0;
  tree->send("Tgc "_fc);

  if (optOn(self, "Comp"_fc)) {
    block->compress = 1;
    const TString filter(u"Compression Filter");
    auto* selectors = FromWord<ModuleData*>(e->store->send("TSGM"_fc, "SELS"_fc));
    const int32_t selector = selectors ? int32_t(selectors->send("CSFd"_fc, &filter)) : 0;
    ModuleData* module = selector > 0 ? FromWord<ModuleData*>(e->store->send("TSCM"_fc, selector)) : nullptr;
    if (module) {
      tree->send("Tall"_fc, 0, kMarkCompress);
      if (const intptr_t r = tree->send("Tslt"_fc, module, selector, kMarkCompress)) {
        extoError(self, kClassSelect, "BdCS"_fc, r);
        self->send("ExFa"_fc, r);
        return int32_t(r);
      }
    } else {
      tree->send("Tall"_fc, kMarkCompress, 0);
    }
  }

  if (optOn(self, "Logo"_fc)) {
    const TInterval delay(0, 0, extoOptValue(self, "LogT"_fc), 0, 0);
    TString message;
    e->scripts->send("SGtO"_fc, e->script, "OStr"_fc, "LMsg"_fc, &message);
    if (x->sourceVolume->send("VSdD"_fc, &delay, &message) >= 0 &&
        x->sourceVolume->send("VSdW"_fc, &e->name) == kExecStopped) {
      x->sourceVolume->send("VSdE"_fc);
      return kExecStopped;
    }
  }
  return 0;
}

int32_t extoPutSnapshot(ModuleData* self, EngineStoreBlock* block) {
  ExtoData* x = xd(self);
  const int32_t refnum = x->apartSnapshot;
  x->apartSnapshot = 0;
  if (!refnum || !x->destination) return 0;
  const intptr_t r = x->destination->send("KTPt"_fc, refnum);
  if (r != 0) {
    extoError(self, kClassCatalog, "CtSt"_fc, &x->destinationName, r);
    block->snapshotId = 0;
  }
  return int32_t(r);
}

void extoDropSnapshot(ModuleData* self) {
  ExtoData* x = xd(self);
  if (x->apartSnapshot && x->destination) x->destination->send("KTDe"_fc, x->apartSnapshot, 0);
  x->apartSnapshot = 0;
}

int32_t extoCreateStateFolder(ModuleData* self) {
  if (!optOn(self, "Snap"_fc)) return -1;
  ExtoData* x = xd(self);
  ExecData* e = ed(self);
  int32_t refnum = 0;
  if (const intptr_t r = self->send("ExCF"_fc, &x->stateFolder, &refnum)) return int32_t(r);
  x->stateVolumeRefnum = refnum;
  return int32_t(e->providers->send("PInO"_fc, refnum, &x->stateVolume, -1));
}

int32_t extoBuildStateFiles(ModuleData* self, EngineStoreBlock* block, int32_t mode) {
  ExtoData* x = xd(self);
  ExecData* e = ed(self);
  MoreIdle();
  extoStatus(self, "BSFi"_fc);
  // The system state goes into the state folder. A volume that keeps none does not
  // answer, and the send gives 0: right for the Linux data folders. A failure the
  // volume reported itself is counted already; any other is reported here.
  const int32_t errors = e->errors;
  const int32_t r = int32_t(x->sourceVolume->send("VBSF"_fc, x->destination, block->snapshotId, e->store,
                                                  &x->stateFolder, 1, x->sourceTree, 0, mode));
  if (r != 0 && e->errors == errors) extoError(self, kClassSetup, "NBSF"_fc, &x->sourceName, intptr_t(r));
  if (x->snapFile) {
    x->snapFile->send("SFSM"_fc, x->destination, block->snapshotId);
    x->snapFile->send("SFiS"_fc, 1);
    x->snapFile->send("Dspo"_fc);
    x->snapFile = nullptr;
    block->snapshotFile = nullptr;
  }
  LessIdle();
  return r;
}

int32_t extoBackupStateFolder(ModuleData* self, EngineStoreBlock* block) {
  ExtoData* x = xd(self);
  ExecData* e = ed(self);
  if (!optOn(self, "Snap"_fc) || x->stateVolumeRefnum <= 0) return 0;
  MoreIdle();
  extoStatus(self, "CSFi"_fc);
  ModuleData* tree = nullptr;
  intptr_t r = e->providers->send("PoMg"_fc, "VRTM"_fc, x->stateVolumeRefnum, &tree, 1);
  if (r == 0 && !tree) r = -1;
  if (r == 0) {
    x->stateTree = tree;
    int32_t unreadable = 0;
    r = tree->send("Tscn"_fc, kScanQuiet, &unreadable);
    // Everything the folder holds is the state: all of it is taken.
    if (r == 0) tree->send("Tall"_fc, kMarkTaken, 0);
  }
  LessIdle();
  if (r != 0) return int32_t(r);

  // The state session has a date of its own, after the item's session.
  TDate now;
  now.SetToCurrent();
  if (!(block->sessionDate < now)) now = TDate::FromFileTime(block->sessionDate.ToFileTime() + 1);
  EngineStoreBlock sb;
  sb.execution = self;
  sb.source = x->stateVolume;
  sb.destination = x->destination;
  sb.tree = tree;
  sb.sessionDate = now;
  // The item's session date in the state session's segment headers: a recatalog tells
  // the state session by it and brings the snapshot back from its snapshot file.
  sb.snapshotDate = block->sessionDate;
  sb.sourceId = x->stateVolumeRefnum;
  sb.destinationId = x->destinationRefnum;
  sb.sourceDisplayName = TString(kExecTextGroup, "StIn"_fc);
  sb.destinationDisplayName = block->destinationDisplayName;
  e->providers->send("PGNm"_fc, x->stateVolumeRefnum, &sb.sourceName, 0);
  sb.destinationName = block->destinationName;
  sb.quiet = 1;
  sb.operation = kOpBackup;
  sb.compress = 0;
  sb.fetchMode = kFetchState;
  sb.reportDriverError = 1;
  if (x->verify) sb.mediaFlags |= kArxMediaRelease;
  if (x->sourceIndex < x->sourceCount - 1) sb.mediaFlags |= kArxMediaMoreFollow;
  sb.snapshotId = block->snapshotId;
  r = gBackupExecutorClass->send("EnBk"_fc, &sb);
  if (r == 0 && e->result) r = e->result;
  if (r != 0) {
    if (sb.sourceFailed) {
      extoSetBad(self, 1, int32_t(sb.sourceFailed));
    } else if (sb.destinationState) {
      extoSetBad(self, 0, sb.destinationState);
    }
    return int32_t(r);
  }
  uint64_t bytes = 0;
  tree->send("TSiz"_fc, 0, 0, 0, 0, &bytes);
  TDate logged;
  logged.SetToCurrent();
  extoLog(self, 0, "SnSt"_fc, DateWord(logged), DateWord(logged), KSize(bytes));

  ModuleData* session = nullptr;
  r = x->destination->send("RSFd"_fc, &now);
  if (r >= 0) r = x->destination->send("RSRq"_fc, &now, intptr_t(kExtoSnapOwner), &session, 0);
  if (r == 0) r = extoReleaseSession(x->destination, now, &session);
  if (r == 0) r = x->destination->send("RSSS"_fc, &block->sessionDate, &now);
  if (r == 0) r = x->destination->send("FUpd"_fc);
  if (r != 0) extoError(self, kClassCatalog, "BSSv"_fc, &x->destinationName, r);
  return int32_t(r);
}

int32_t extoDoVerify(ModuleData* self, EngineStoreBlock* block, ExecInfo* summary, int32_t* pending, int* outcome) {
  ExtoData* x = xd(self);
  if (x->sourceTree) x->sourceTree->send("Tall"_fc, 0, kExecMoveEqual);
  const VerifyItem v{&x->sessionSnapshot,
                     block->sessionDate,
                     x->sourceVolume,
                     x->sourceRefnum,
                     &block->sourceDisplayName,
                     &block->sourceName,
                     x->sourceTree,
                     extoMoving(self) ? x->sourceTree : nullptr,
                     0,
                     optOn(self, "Slow"_fc) ? 1u : 0u,
                     kFetchBackup};
  return Verify(self, block, v, summary, pending, outcome);
}

int32_t extoDoVerifyStateFolder(ModuleData* self, EngineStoreBlock* block, ExecInfo* summary, int32_t* pending,
                                int* outcome) {
  ExtoData* x = xd(self);
  ExecData* e = ed(self);
  TDate stateDate;
  x->destination->send("RSGS"_fc, &block->sessionDate, &stateDate);
  const TString name(kExecTextGroup, "StIn"_fc);
  TString volumeName;
  e->providers->send("PGNm"_fc, x->stateVolumeRefnum, &volumeName, 0);
  const VerifyItem v{&x->stateSnapshot, stateDate, x->stateVolume, x->stateVolumeRefnum, &name, &volumeName,
                     x->stateTree, nullptr, 1, 1, kFetchState};
  return Verify(self, block, v, summary, pending, outcome);
}

bool extoMoving(ModuleData* self) { return optOn(self, "Move"_fc) && xd(self)->destinationCount == 1; }

int32_t extoMoveFiles(ModuleData* self, const TDate*, ModuleData* sourceTree) {
  if (!optOn(self, "Move"_fc)) return -1;
  if (!sourceTree) return 0;
  Thread()->Yield(0);
  ExtoData* x = xd(self);
  return int32_t(ExecMoveDelete(self, ed(self)->sourceResult, x->copyClean != 0, sourceTree, kExecMoveEqual,
                                optOn(self, "MvDF"_fc), x->sourceName));
}
