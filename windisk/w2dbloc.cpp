// '@ADL': the database controller of this machine, over hostio's database functions.
#include <cstring>
#include <new>

#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/regrecords.h"
#include "hostio/w2db.h"
#include "spine/debuglog.h"
#include "spine/threads.h"
#include "windisk/textformat.h"
#include "windisk/w2kdb.h"

// Serves the controller messages by calling hostio's W2db functions on this machine and exchanging
// the files with the item object that drives it. In a backup the item sends 'WFet', requests a
// file with 'WFFi' and polls with 'WFPo'; the poll does the whole transfer and calls the item
// back, which pulls the bytes with 'WFDa'. In a restore 'WDmp' names the item, 'WSOS' starts the
// job, and 'WDRt', 'WDDa' and 'WDCl' create, fill and check one target at a time, its outcome
// going back as 'WDFR'. Fetch and restore errors stick until the next 'WFet' or 'WDmp' with an
// item.
ClassData* gWin2DbLocClass = nullptr;

namespace {

constexpr unsigned kLogVols5 = 0x605;

using hostio::TPCFile;
using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::Win2DbFData;
using hostio::Win2DbFileInfo;

// The instance data. Used on the execution's thread only.
struct Win2DbLocData {
  hostio::Win2DbParms job;
  // Kept between calls, because the file is created in w2dlDmpRetrieve and opened again by place
  // at its first data.
  TPCFileLoc target;
  // A single slot: set by w2dlFchFile, freed when w2dlFchPoll has dealt with the file.
  int32_t requested = 0;
  ModuleData* item = nullptr;
  Win2DbFData file;
  int32_t fetchError = 0;
  int32_t restoreError = 0;
  bool failed = false;  // a file of this backup did not go whole
  bool started = false;  // a backup is running in the job
  TPCFile restoreFile;
  // 1 while a target exists and has not failed; at 0 data is dropped and 'WDCl' sends no second
  // result.
  int32_t created = 0;
  // Offset just past the last byte written, 0 again for each new file.
  uint64_t writeAt = 0;
};

Win2DbLocData* ld(ModuleData* self) { return SliceOf<Win2DbLocData>(self, gWin2DbLocClass); }

intptr_t w2dlFetch(ModuleData* self, ModuleData* item) {
  Win2DbLocData* d = ld(self);
  // A fetch whose 'WRdB' was refused leaves its file open, so it is closed here before the job is
  // stopped or started again.
  hostio::W2dbBackupClose(&d->job);
  if (item) {
    if (d->started) hostio::W2dbBackupStop(&d->job, 0);
    d->started = false;
    // If the start fails, started stays false and a later 'WFet' without an item stops nothing.
    if (int r = hostio::W2dbBackupStart(&d->job)) return r;
    d->started = true;
    d->item = item;
    d->requested = 0;
    d->fetchError = 0;
    d->failed = false;
  } else {
    // The logs are cut only after a backup that took every file.
    if (d->started) hostio::W2dbBackupStop(&d->job, d->failed ? 0 : 1);
    d->started = false;
    d->item = nullptr;
  }
  return 0;
}

intptr_t w2dlGetOSInfo(ModuleData*, TPCFolderLoc* folder) { return folder->SetToWindows(); }

intptr_t w2dlEnum(ModuleData* self, uint32_t index, Win2DbFileInfo* info) {
  return hostio::W2dbEnumDatabaseFiles(&ld(self)->job, int(index), info);
}

intptr_t w2dlFchFile(ModuleData* self, const Win2DbFData* fd) {
  Win2DbLocData* d = ld(self);
  if (d->requested) return -1;
  d->file = *fd;
  d->requested = 1;
  return 0;
}

// Carries out the pending request within one call, sending the item 'WRdB', 'WRdA' and 'WRdE' in
// turn. Nothing is in progress on return: 0 means done or nothing requested, and an error from the
// item is returned again by later polls.
intptr_t w2dlFchPoll(ModuleData* self) {
  Win2DbLocData* d = ld(self);
  if (d->fetchError) return d->fetchError;
  if (!d->requested) return 0;
  Win2DbFileInfo info;
  int r = hostio::W2dbBackupOpen(&d->job, &d->file, &info);
  d->file.m_result = r;
  if (r == 0) {
    d->file.m_size = info.m_size;
    d->file.m_transferred = 0;
  }
  const TString path = Text(d->file.m_filePath);
  // The item is told even when the open failed, with the code in m_result, so that it can record
  // the failure.
  r = int(d->item->send("WRdB"_fc, &d->file, &info));
  d->fetchError = r;
  if (r) {
    DebugLogf(kLogVols5, "w2dlFchPoll: fetch failed, \"%s\", %E", &path, r);
  } else {
    // The size goes over in two 32-bit halves: 0x140000000 bytes become low 0x40000000 and high 1.
    // The item calls w2dlFchData from inside this send.
    r = int(d->item->send("WRdA"_fc, &d->file, uint32_t(d->file.m_size), uint32_t(d->file.m_size >> 32)));
    d->fetchError = r;
    hostio::W2dbBackupClose(&d->job);
    if (r) {
      DebugLogf(kLogVols5, "w2dlFchPoll: can't read backup file, %E", r);
    } else {
      // By now m_transferred and m_result hold what the reads gave, and the item compares them
      // with what it wrote.
      r = int(d->item->send("WRdE"_fc, &d->file));
      d->fetchError = r;
      if (r) DebugLogf(kLogVols5, "w2dlFchPoll: can't close backup file, %E", r);
    }
  }
  if (r || d->file.m_result) d->failed = true;
  d->requested = 0;
  return r;
}

// The wanted size goes in through count and the size read comes out. The code is also kept in
// d->file.m_result, which reaches the item with 'WRdE' even if the item only stops reading.
intptr_t w2dlFchData(ModuleData* self, unsigned char* buffer, uint32_t* count) {
  Win2DbLocData* d = ld(self);
  int r = 0;
  if (*count > 0) {
    unsigned n = *count;
    r = hostio::W2dbBackupRead(&d->job, buffer, &n);
    *count = n;
    if (r == 0) d->file.m_transferred += n;
  }
  d->file.m_result = r;
  return r;
}

intptr_t w2dlDump(ModuleData* self, ModuleData* item) {
  Win2DbLocData* d = ld(self);
  if (item) {
    d->item = item;
    d->created = 0;
    d->restoreError = 0;
  } else {
    d->restoreFile.Close();
    d->created = 0;
  }
  return 0;
}

intptr_t w2dlSetOSInfo(ModuleData* self, const TPCFolderLoc* saved, const TPCFolderLoc* restoreTo) {
  // A restore that cannot start is told at once.
  return hostio::W2dbRestoreStart(&ld(self)->job, saved, restoreTo);
}

// One file failed: told to the item and kept; its target never stays.
int failFile(Win2DbLocData* d, Win2DbFData* fd, uint32_t flags, int code) {
  // The file is closed before the delete below, and created is cleared so that 'WDCl' does not
  // report it again.
  d->restoreFile.Close();
  d->created = 0;
  fd->m_flags = flags;
  fd->m_result = code;
  d->item->send("WDFR"_fc, fd);
  d->restoreError = code;
  d->target.Delete(1);
  return code;
}

intptr_t w2dlDmpRetrieve(ModuleData* self, Win2DbFData* fd, Win2DbFileInfo*) {
  Win2DbLocData* d = ld(self);
  if (d->restoreError) return d->restoreError;
  d->restoreFile.Close();
  d->writeAt = 0;
  fd->m_flags = 0;
  int r = hostio::W2dbGetRestoreFileLoc(&d->job, fd, &d->target);
  if (r == 0) r = d->restoreFile.Create(&d->target, 3);
  // Leaves an empty file behind; w2dlDmpData opens it when bytes come, so a file of size 0 needs
  // no data call.
  if (r == 0) r = d->restoreFile.Close();
  if (r == 0) {
    d->created = 1;
    return 0;
  }
  d->created = 0;
  fd->m_result = r;
  d->item->send("WDFR"_fc, fd);
  d->restoreError = r;
  return r;
}

intptr_t w2dlDmpData(ModuleData* self, Win2DbFData* fd, const unsigned char* data, uint32_t count) {
  Win2DbLocData* d = ld(self);
  if (d->restoreError) return d->restoreError;
  if (!d->created || count == 0) return 0;
  Thread()->Yield(0);
  // A piece may start at or before the end of what is written, not beyond it: after 32768 bytes,
  // one at 32768 continues, one at 0 writes over the start, and one at 40000 would leave a hole
  // and fails the file.
  if (d->writeAt < fd->m_transferred) return failFile(d, fd, 4, kW2dbBadFile);
  d->writeAt = fd->m_transferred;
  int r = 0;
  uint64_t at = 0;
  if (!d->restoreFile.IsValid()) {
    r = d->restoreFile.Open(&d->target, 3);
    if (r == 0) r = d->restoreFile.SetPosFromBegin(d->writeAt);
  } else if ((r = d->restoreFile.GetPosition(&at)) == 0 && at != d->writeAt) {
    r = d->restoreFile.SetPosFromBegin(d->writeAt);
  }
  unsigned n = count;
  if (r == 0) r = d->restoreFile.Write(&n, data);
  // A write that succeeds but takes fewer bytes than given is treated as a full disk.
  if (r == 0 && n != count) r = kErrDiskFull;
  if (r) return failFile(d, fd, 0, r);
  d->writeAt += n;
  return 0;
}

intptr_t w2dlDmpClose(ModuleData* self, Win2DbFData* fd) {
  Win2DbLocData* d = ld(self);
  d->restoreFile.Close();
  if (!d->created) return d->restoreError;
  d->created = 0;
  fd->m_flags = 0;
  hostio::VPcFsNodeInfo info;
  int r = d->target.GetInfo(&info, 1);
  if (r == 0) {
    if (info.m_size1 == fd->m_size) {
      r = hostio::W2dbRestoreFileDone(&d->job, fd);
    } else {
      fd->m_flags = 8;
      r = kW2dbBadFile;
    }
  }
  fd->m_result = r;
  // A target stays only when the result is 0 and no flag other than kItemAtNextBoot is set.
  if (r || (fd->m_flags & ~hostio::kItemAtNextBoot)) d->target.Delete(1);
  d->item->send("WDFR"_fc, fd);
  d->restoreError = r;
  return r;
}

intptr_t w2dlRComplete(ModuleData* self, int32_t value) { return hostio::W2dbRestoreDone(&ld(self)->job, value); }

// There is nothing to wait for: each 'WDFR' here is sent before the call that caused it returns.
intptr_t w2dlFlush(ModuleData*) { return 0; }

intptr_t w2dlSetup(ModuleData* self, int32_t kind) {
  Win2DbLocData* d = new (ld(self)) Win2DbLocData();
  SliceState(self, gWin2DbLocClass) = kSliceSetUp;
  d->job.kind = uint32_t(kind);
  return gWin2DbLocClass->pass("Setu"_fc);
}

intptr_t w2dlDispose(ModuleData* self) {
  // Tested for equality, so a 'Dspo' without 'Setu', or a second one, skips the destructor and
  // only passes the message on.
  if (SliceState(self, gWin2DbLocClass) == kSliceSetUp) {
    ld(self)->~Win2DbLocData();
    SliceState(self, gWin2DbLocClass) |= kSliceTornDown;
  }
  return gWin2DbLocClass->pass("Dspo"_fc);
}

void Win2DbLocClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<w2dlSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<w2dlDispose>);
  ModDefine(cls, "WFet"_fc, Hnd<w2dlFetch>);
  ModDefine(cls, "WGOS"_fc, Hnd<w2dlGetOSInfo>);
  ModDefine(cls, "WEnm"_fc, Hnd<w2dlEnum>);
  ModDefine(cls, "WFFi"_fc, Hnd<w2dlFchFile>);
  ModDefine(cls, "WFPo"_fc, Hnd<w2dlFchPoll>);
  ModDefine(cls, "WFDa"_fc, Hnd<w2dlFchData>);
  ModDefine(cls, "WDmp"_fc, Hnd<w2dlDump>);
  ModDefine(cls, "WSOS"_fc, Hnd<w2dlSetOSInfo>);
  ModDefine(cls, "WDRt"_fc, Hnd<w2dlDmpRetrieve>);
  ModDefine(cls, "WDDa"_fc, Hnd<w2dlDmpData>);
  ModDefine(cls, "WDCl"_fc, Hnd<w2dlDmpClose>);
  ModDefine(cls, "WDFl"_fc, Hnd<w2dlFlush>);
  ModDefine(cls, "WRCm"_fc, Hnd<w2dlRComplete>);
}

void Win2DbLocBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kWin2DbLocSig, 0, sizeof(Win2DbLocData), Win2DbLocClassBuild, &gWin2DbLocClass);
}

ModuleData* gWin2DbLocBoot = MakeBoot("@roo"_fc, Win2DbLocBootProc);

}  // namespace
