// '@RLC': the local registry controller. Enumerates the machine hives under
// HKEY_LOCAL_MACHINE, then each account's hive and class hive, then the default
// user's; serves one hive request at a time through a work file of the temporary
// folder; restores each hive through a work file that hostio puts in place.
#include "windisk/regloc.h"

#include <new>

#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/netrecords.h"
#include "hostio/pcreg.h"
#include "hostio/regrecords.h"
#include "hostio/runtime.h"
#include "hostio/w2db.h"
#include "spine/debuglog.h"
#include "spine/threads.h"
#include "windisk/textformat.h"

// Serves both halves of the controller protocol on the local registry. For a backup, 'RFet' resets
// the walk, 'REnm' moves through the stages hive by hive, 'RFFi' records one request, and 'RFPo'
// saves that hive to a work file and drives the item through 'RRdB', 'RRdA' and 'RRdE' in a single
// call. For a restore, 'RDmp' and 'RSOS' come first, then 'RDRt', 'RDDa' and 'RDCl' rebuild a hive
// in a work file before it is handed to hostio. Both halves share the work file in RegLocData, so
// a backup and a restore must not overlap on one object. The first error is kept and answered to
// later calls until the next 'RFet' or 'RDmp'.
ClassData* gRegLocClass = nullptr;

namespace {
RegLocHelperInstall gInstall = hostio::W2dbInstallHelperSvc;
}  // namespace

// A null function puts the hostio default back, so gInstall can be called without a check.
void RegLocSetHelperInstall(RegLocHelperInstall fn) { gInstall = fn ? fn : hostio::W2dbInstallHelperSvc; }

namespace {

using hostio::RegFData;
using hostio::RegFileInfo;
using hostio::TPCFile;
using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::TPCString;

constexpr unsigned kLogReg5 = 0x605;
constexpr int kEnd = hostio::kEnumEnd;
constexpr unsigned kModeRead = 1, kModeReadWrite = 3;
constexpr short kMaxKeyName = 260;
// Result flags of a restored hive.
constexpr uint32_t kFlagGap = 4, kFlagSize = 8;

// The walk moves forward through these values. kClasses is entered only on Windows 2000 or later;
// elsewhere the walk goes from kUsers straight to kFinished.
enum Stage { kSystem = 0, kUsers = 1, kClasses = 2, kFinished = 3 };

// The instance data, in the order of its parts. Used on the execution's thread only.
struct RegLocData {
  TPCFolderLoc temp;
  TPCFileLoc work;
  bool workMade = false;  // the work file exists and is this object's
  RegFData requested;
  int32_t requestOpen = 0;
  ModuleData* item = nullptr;
  // Sticky: once set, 'RFPo' answers it without touching the open request, until 'RFet' begins a
  // new fetch.
  int32_t fetchError = 0;
  TPCFile fetchFile;
  int32_t restoreError = 0;
  TPCFile restoreFile;
  // 1 between a successful 'RDRt' and the end of that hive. A dropped hive clears it early, which
  // makes its remaining 'RDDa' calls do nothing.
  int32_t created = 0;
  // The offset the next piece is expected at; 'RDDa' compares it with the hive's m_reserved.
  uint64_t writePos = 0;
  uint32_t keyIndex = 0;
  hostio::TUserEnum users;
  int32_t stage = kSystem;
  int32_t savedNT = 0;
  TPCFolderLoc savedWinDir;
  TPCFolderLoc restoreTo;
};

// The slice holds a live RegLocData only after 'Setu' has constructed it and until 'Dspo' destroys
// it.
RegLocData* ld(ModuleData* self) { return SliceOf<RegLocData>(self, gRegLocClass); }

// Version 4 of NT answers false and version 5 true. It decides whether class hives are enumerated
// and whether the helper is installed.
bool Windows2000OrLater() { return hostio::IsNT() && hostio::HostFacts().major > 4; }

void fill(RegFileInfo* info, uint32_t kind, const TPCString& name, const TPCFileLoc& file) {
  info->m_result = 0;
  info->m_size = 0;
  info->m_hiveKind = kind;
  info->m_aSubkey = name;
  info->m_aOrigFileLoc = file;
}

// A file of the Windows folder by name.
TPCFileLoc windowsFile(const char16_t* name) {
  TPCFolderLoc windows;
  windows.SetToWindows();
  TPCFileLoc file;
  const TPCString n(name);
  file.Set(&windows, &n);
  return file;
}

// ---- enumeration ----

void reglEnumDefault(RegLocData* d, RegFileInfo* info) {
  // Set before the lookup, so the walk is over whether or not the default user's hive has a path.
  d->stage = kFinished;
  const TPCString name(u".DEFAULT");
  TPCFileLoc file;
  if (hostio::RegGetSystemRegPath(&name, &file, 1) == 0) fill(info, hostio::kHiveUser, name, file);
  else info->m_result = kEnd;
}

// Stage 1 (user hives) or 2 (user class hives).
void reglEnumAccounts(RegLocData* d, RegFileInfo* info, bool classes) {
  if (!hostio::IsNT()) {
    fill(info, hostio::kHiveUser, TPCString(u"HKEY_USERS"), windowsFile(u"user.dat"));
    d->stage = kFinished;
    return;
  }
  for (;;) {
    TPCString account, sid;
    int r = d->users.Enum(&account);
    if (r == kEnd) {
      if (!classes && Windows2000OrLater()) {
        // The accounts are walked a second time for their class hives. The enumerator must be
        // rewound first, or the second pass would end at once. The recursion is one level deep,
        // because the inner call passes classes as true.
        d->users.Reset();
        d->stage = kClasses;
        reglEnumAccounts(d, info, true);
      } else {
        reglEnumDefault(d, info);
      }
      return;
    }
    if (!r) r = hostio::RegGetUserTextualSid(&account, &sid);
    if (r) {
      d->stage = kFinished;
      info->m_result = r;
      return;
    }
    TPCFileLoc file;
    if (classes ? hostio::RegGetUserClassRegPath(&sid, &file) : hostio::RegGetUserRegPath(&sid, &file)) continue;
    if (classes) {
      // The class hive's key is the SID with a suffix: S-1-5-21-7 becomes S-1-5-21-7_Classes.
      TPCString name = sid;
      name += u"_Classes";
      fill(info, hostio::kHiveUserClasses, name, file);
    } else {
      fill(info, hostio::kHiveUser, sid, file);
    }
    return;
  }
}

void reglEnumSystem(RegLocData* d, RegFileInfo* info) {
  if (!hostio::IsNT()) {
    fill(info, hostio::kHiveMachine, TPCString(u"HKEY_LOCAL_MACHINE"), windowsFile(u"system.dat"));
    d->stage = kUsers;
    return;
  }
  hostio::TPCReg machine(HKEY_LOCAL_MACHINE);
  for (;;) {
    TPCString name;
    if (machine.Enum(d->keyIndex, &name, kMaxKeyName) != 0) {
      d->stage = kUsers;
      reglEnumAccounts(d, info, false);
      return;
    }
    // Advanced before the path lookup, so a key without a hive file is passed over and not asked
    // for again.
    ++d->keyIndex;
    TPCFileLoc file;
    if (hostio::RegGetSystemRegPath(&name, &file, 0) != 0) continue;
    fill(info, hostio::kHiveMachine, name, file);
    return;
  }
}

// The call itself answers 0; the hive's result, including the end of the walk, travels in
// info->m_result.
intptr_t reglEnum(ModuleData* self, RegFileInfo* info) {
  RegLocData* d = ld(self);
  info->Reset();
  switch (d->stage) {
    case kSystem: reglEnumSystem(d, info); break;
    case kUsers: reglEnumAccounts(d, info, false); break;
    case kClasses: reglEnumAccounts(d, info, true); break;
    default: info->m_result = kEnd; break;
  }
  return 0;
}

intptr_t reglGetOSInfo(ModuleData*, int32_t* nt, TPCFolderLoc* folder) {
  *nt = hostio::IsNT() ? 1 : 0;
  folder->SetToWindows();
  return 0;
}

// ---- fetch ----

// A work file left by a request or hive that was cut short.
void dropWorkFile(RegLocData* d) {
  if (d->workMade) d->work.Delete(1);
  d->workMade = false;
}

// Beginning and ending a fetch both clear what an interrupted request left behind. Beginning one
// also rewinds the key index, the stage and the user enumerator, so the same object can run a new
// fetch from the start.
intptr_t reglFetch(ModuleData* self, ModuleData* item) {
  RegLocData* d = ld(self);
  d->fetchFile.Close();
  dropWorkFile(d);
  d->requestOpen = 0;
  if (!item) return 0;
  if (Windows2000OrLater()) gInstall();
  d->item = item;
  d->requestOpen = 0;
  d->fetchError = 0;
  d->stage = kSystem;
  d->keyIndex = 0;
  d->users.Reset();
  return 0;
}

intptr_t reglFchFile(ModuleData* self, const RegFData* hive) {
  RegLocData* d = ld(self);
  if (d->requestOpen) return -1;
  // The request is a copy. Results, size and read progress go into this copy, which is also the
  // record the item receives, not the caller's.
  d->requested = *hive;
  d->requestOpen = 1;
  return 0;
}

// Runs the whole request before returning, so it never answers 1 for busy. The item's answers
// decide the outcome: a hive that could not be saved still gets 'RRdB' and 'RRdE' with its failure
// in m_result, and if the item answers 0 to both, the poll answers 0 and the fetch can go on to
// the next hive.
intptr_t reglFchPoll(ModuleData* self) {
  RegLocData* d = ld(self);
  if (d->fetchError) return d->fetchError;
  if (!d->requestOpen) return 0;
  RegFData& hive = d->requested;
  int result = hostio::RegSaveKeyToFile(&hive, &d->temp, &d->work);
  hive.m_result = result;
  const bool made = result == 0;
  d->workMade = made;
  RegFileInfo info;
  uint64_t size = 0;
  if (made) {
    TPCFile f;
    result = f.Open(&d->work, kModeRead);
    if (!result) result = f.GetEOF(&size);
    f.Close();
    // Sizes are carried in 32 bits, and a hive of 2 GB or more is refused: 2147483647 bytes pass,
    // 2147483648 fail with -1.
    if (!result && size >= (uint64_t(1) << 31)) result = -1;
    hive.m_result = result;
    if (!result) {
      hive.m_size = uint32_t(size);
      info.m_size = uint32_t(size);
      info.m_hiveKind = hive.m_hiveKind;
      info.m_aSubkey = hive.m_aSubkey;
      info.m_aOrigFileLoc = hive.m_aOrigFileloc;
    }
  }
  int r = int(d->item->send("RRdB"_fc, &hive, &info));
  d->fetchError = r;
  if (r) {
    const TString path = Text(d->work.Path());
    DebugLogf(kLogReg5, "reglFchPoll: fetch failed, \"%S\", %E", &path, intptr_t(r));
    result = r;
  } else {
    bool readOk = true;
    // A hive that was not saved has nothing to read: its failure goes on to 'RRdE'.
    if (!hive.m_result) {
      hive.m_result = d->fetchFile.Open(&d->work, kModeRead);
      if (!hive.m_result) {
        // Announces the full size in one piece. The item reads the bytes through 'RFDa' while this
        // send is running, since fetchFile is open only around it.
        r = int(d->item->send("RRdA"_fc, &hive, uint32_t(size)));
        d->fetchError = r;
        d->fetchFile.Close();
        if (r) {
          DebugLogf(kLogReg5, "reglFchPoll: can't read backup file, %E", intptr_t(r));
          result = r;
          readOk = false;
        }
      }
    }
    // An error answered to 'RRdA' ends the request without 'RRdE'. A failure to open the work file
    // does not: it is in m_result and still reaches the item.
    if (readOk) {
      r = int(d->item->send("RRdE"_fc, &hive));
      d->fetchError = r;
      result = r;
      if (r) DebugLogf(kLogReg5, "reglFchPoll: can't close backup file, %E", intptr_t(r));
    }
  }
  dropWorkFile(d);
  d->requestOpen = 0;
  return result;
}

intptr_t reglFchData(ModuleData* self, uint8_t* buffer, uint32_t* count) {
  RegLocData* d = ld(self);
  RegFData& hive = d->requested;
  int r = 0;
  uint32_t done = 0;
  // Loops because a read may deliver less than asked. With 1000 bytes wanted and 600 left, the
  // first pass takes 600, the next gets 0 and stops, and *count comes back as 600 with result 0.
  while (done < *count) {
    unsigned n = *count - done;
    r = d->fetchFile.Read(&n, buffer + done);
    if (r || n == 0) break;
    done += n;
  }
  *count = done;
  if (!r) hive.m_reserved += done;
  hive.m_result = r;
  return r;
}

// ---- restore ----

intptr_t reglDump(ModuleData* self, ModuleData* item) {
  RegLocData* d = ld(self);
  if (item) {
    d->item = item;
    d->created = 0;
    d->restoreError = 0;
  } else {
    d->restoreFile.Close();
    // A hive still open here never reached 'RDCl', so its partial file is removed.
    if (d->created) dropWorkFile(d);
    d->created = 0;
  }
  return 0;
}

// The values are copied and used when a hive is closed, so this call must come before the first
// 'RDCl'.
intptr_t reglSetOSInfo(ModuleData* self, int32_t nt, const TPCFolderLoc* winDir, const TPCFolderLoc* restoreTo) {
  RegLocData* d = ld(self);
  d->savedNT = nt;
  d->savedWinDir = *winDir;
  d->restoreTo = *restoreTo;
  return 0;
}

// A failed hive: the file is closed and deleted, the item told; the failure is kept.
int dropHive(RegLocData* d, RegFData* hive, uint32_t flags, int result) {
  d->restoreFile.Close();
  d->created = 0;
  hive->m_flags = flags;
  hive->m_result = result;
  const int r = int(d->item->send("RDFR"_fc, hive));
  // With result 0, as for a gap, the item's answer decides: 0 lets the restore continue with the
  // next hive, anything else stops it.
  d->restoreError = result ? result : r;
  dropWorkFile(d);
  return d->restoreError;
}

// Creates the empty work file and closes it again; the first piece of data reopens it. A hive
// without data therefore still has a file for 'RDCl' to measure.
intptr_t reglDmpRetrieve(ModuleData* self, RegFData* hive, const RegFileInfo*) {
  RegLocData* d = ld(self);
  if (d->restoreError) return d->restoreError;
  d->restoreFile.Close();
  d->writePos = 0;
  hive->m_result = 0;
  hive->m_flags = 0;
  int r = hostio::RegGetUniqueFile(&d->temp, &d->work);
  if (!r) r = d->restoreFile.Create(&d->work, kModeReadWrite);
  d->restoreFile.Close();
  if (!r) {
    d->created = 1;
    d->workMade = true;
    return 0;
  }
  d->created = 0;
  hive->m_result = r;
  d->item->send("RDFR"_fc, hive);
  d->restoreError = r;
  return r;
}

intptr_t reglDmpData(ModuleData* self, RegFData* hive, const uint8_t* data, uint32_t count) {
  RegLocData* d = ld(self);
  if (d->restoreError) return d->restoreError;
  if (!d->created || count == 0) return 0;
  Thread()->Yield(0);
  // A piece starting beyond what has been written would leave a hole: with 4096 bytes written and
  // m_reserved at 8192, the hive is dropped with kFlagGap. A smaller m_reserved is accepted and
  // writing goes back to that offset.
  if (d->writePos < hive->m_reserved) return dropHive(d, hive, kFlagGap, 0);
  d->writePos = hive->m_reserved;
  int r = 0;
  if (!d->restoreFile.IsValid()) {
    r = d->restoreFile.Open(&d->work, kModeReadWrite);
    if (!r) r = d->restoreFile.SetPosFromBegin(d->writePos);
  } else {
    uint64_t at = 0;
    r = d->restoreFile.GetPosition(&at);
    if (!r && at != d->writePos) r = d->restoreFile.SetPosFromBegin(d->writePos);
  }
  if (!r) {
    unsigned n = count;
    r = d->restoreFile.Write(&n, data);
    // A short write counts as a failure even when Write reports none, because the file would be
    // incomplete.
    if (!r && n != count) r = -1;
  }
  if (r) return dropHive(d, hive, 0, r);
  d->writePos += count;
  return 0;
}

intptr_t reglDmpClose(ModuleData* self, RegFData* hive) {
  RegLocData* d = ld(self);
  d->restoreFile.Close();
  // A hive that was dropped or never created has already been reported, so 'RDFR' is not sent a
  // second time.
  if (!d->created) return d->restoreError;
  d->created = 0;
  hive->m_flags = 0;
  uint64_t size = 0;
  TPCFile f;
  int r = f.Open(&d->work, kModeRead);
  if (!r) r = f.GetEOF(&size);
  f.Close();
  if (!r) {
    // Only a file of exactly the announced size is put into the registry. With 8192 announced and
    // 4096 written, the hive is left alone and reported with kFlagSize and result 0, so the
    // restore itself goes on.
    if (size == hive->m_size)
      r = hostio::RegRestoreKeyFromFile(hive, &d->work, &d->restoreTo, &d->savedWinDir, d->savedNT);
    else
      hive->m_flags = kFlagSize;
  }
  hive->m_result = r;
  // A hive waiting for the next start keeps its file; hostio removed a copied one.
  if (r || (hive->m_flags & ~hostio::kItemAtNextBoot)) dropWorkFile(d);
  // Gives up ownership, so that a later 'RDmp' or 'RFet' does not delete a file that must survive
  // until the restart.
  d->workMade = false;
  d->item->send("RDFR"_fc, hive);
  d->restoreError = r;
  return r;
}

// Nothing is left to wait for, since 'RDCl' restores and reports its hive before it returns.
intptr_t reglDmpFlush(ModuleData*) { return 0; }

// ---- life ----

intptr_t reglSetup(ModuleData* self) {
  RegLocData* d = new (ld(self)) RegLocData();
  // Marked before the parent's 'Setu' runs, so that 'Dspo' destroys the data even when the parent
  // fails.
  SliceState(self, gRegLocClass) = kSliceSetUp;
  if (intptr_t r = gRegLocClass->pass("Setu"_fc)) return r;
  return d->temp.SetToTemp();
}

// Destroys this class's data first and passes 'Dspo' on to the parent last. Without a completed
// construction, only the parent's part runs.
intptr_t reglDispose(ModuleData* self) {
  if (SliceState(self, gRegLocClass) == kSliceSetUp) {
    ld(self)->~RegLocData();
    SliceState(self, gRegLocClass) |= kSliceTornDown;
  }
  return gRegLocClass->pass("Dspo"_fc);
}

void RegLocClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<reglSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<reglDispose>);
  ModDefine(cls, "RFet"_fc, Hnd<reglFetch>);
  ModDefine(cls, "REnm"_fc, Hnd<reglEnum>);
  ModDefine(cls, "RGOS"_fc, Hnd<reglGetOSInfo>);
  ModDefine(cls, "RFFi"_fc, Hnd<reglFchFile>);
  ModDefine(cls, "RFPo"_fc, Hnd<reglFchPoll>);
  ModDefine(cls, "RFDa"_fc, Hnd<reglFchData>);
  ModDefine(cls, "RDmp"_fc, Hnd<reglDump>);
  ModDefine(cls, "RSOS"_fc, Hnd<reglSetOSInfo>);
  ModDefine(cls, "RDRt"_fc, Hnd<reglDmpRetrieve>);
  ModDefine(cls, "RDDa"_fc, Hnd<reglDmpData>);
  ModDefine(cls, "RDCl"_fc, Hnd<reglDmpClose>);
  ModDefine(cls, "RDFl"_fc, Hnd<reglDmpFlush>);
}

void RegLocBootProc(ModuleData* boot, ClassData* parent) {
  // Reserves sizeof(RegLocData) bytes for each object; the data is constructed there by 'Setu',
  // not here.
  ModBootClass(boot, parent, kRegLocSig, 0, sizeof(RegLocData), RegLocClassBuild, &gRegLocClass);
}

ModuleData* gRegLocBoot = MakeBoot("@roo"_fc, RegLocBootProc);

}  // namespace
