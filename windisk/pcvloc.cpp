// '@VLC': set-up, check and disposal of a local volume object, the scan of its
// folders into a live tree and the fetch of its files into a source stage; the
// class build also runs the handlers that the other source files register.
#include "windisk/pcvloc.h"

#include <new>

#include "hostio/encrypt.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "windisk/pcvlocint.h"
#include "windisk/pcvolrec.h"

ClassData* gVLocClass = nullptr;

using hostio::BackupReadData;
using hostio::PcFsVolDirScan;
using hostio::PcFsVolInfo;
using hostio::PcFsVolNodeScan;
using hostio::TPCFile;
using hostio::TPCFileLoc;
using hostio::TPCString;
using hostio::VPcFsNodeInfo;

constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrReparse = 0x400;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrEncrypted = 0x4000;
constexpr unsigned kAccessRead = 0x1;
// Read control, attributes and extended attributes: a file's security without its data.
constexpr unsigned kAccessReadSecurity = 0x150;

uint32_t VLocAllocBuffer(TMemory* m, uint32_t min, uint32_t max, uint32_t step) {
  for (uint32_t size = max; size >= min && size > 0; size -= step) {
    if (m->SetSize(size)) return size;
    if (size < step) break;
  }
  m->SetSize(0);
  return 0;
}

void VLocItemLoc(const PcFsItem& item, TPCFileLoc* out) {
  if (item.flags & kPcItemFolder) {
    out->SetPath(&item.folder.Path(), item.folder.IsRoot() ? 1 : 0);
  } else {
    out->Set(&item.folder, &item.name);
  }
}

int VLocReadMode(BackupReadData* read, uint32_t flags, uint32_t noSecurity) {
  int32_t mode = 1;
  if (flags & kPcItemSecurityOnly) mode = -1;
  else if (flags & (kPcItemNoSecurity | noSecurity)) mode = 0;
  else if (flags & kPcItemMacStreams) mode = -2;
  else if (flags & kPcItemDataOnly) mode = -3;
  if (mode == -2 && read->encrypted) return -2351;
  if (mode < 0) {
    read->encrypted = 0;
    read->win32Mode = 1;
  }
  read->choice = mode;
  return 0;
}

int VLocOpenRead(TPCFile* file, BackupReadData* read, const TPCFileLoc& loc, uint32_t attributes,
                 bool securityOnly) {
  const bool raw = (attributes & kAttrEncrypted) && !(attributes & kAttrDirectory);
  read->DoneFile();
  read->encrypted = raw ? 1 : 0;
  read->win32Mode = raw ? 0 : 1;
  file->Set(&loc);
  return file->BackupReadOpen(securityOnly && !raw ? kAccessReadSecurity : kAccessRead);
}

namespace {

constexpr unsigned kLogVols5 = 0x605;
constexpr int kEndOfListing = -1024;
constexpr int kNotFound = -1101;

intptr_t vlocSetup(ModuleData* self, ModuleData* provider, int32_t refnum, intptr_t poolKey, int32_t connected) {
  VLocData* d = new (VLocOf(self)) VLocData();
  SliceState(self, gVLocClass) = kSliceSetUp;
  gVLocClass->pass("Setu"_fc);
  d->provider = provider;
  d->refnum = refnum;
  DbvData rec;
  if (int r = provider ? int(provider->send("VpFc"_fc, refnum, &rec)) : -1102) return r;
  d->token.EnablePrivileges(hostio::kTokenBoth);
  d->volume = rec.volume;
  d->serial = rec.serial;
  d->info.m_rootFolder = rec.folder;
  d->connectedByUs = connected;
  self->send("poAd"_fc, poolKey);
  if (int r = VLocCheck(self)) {
    d->connectedByUs = 0;
    return r;
  }
  return self->send("vSpD"_fc, &d->info);
}

intptr_t vlocFetch(ModuleData* self, ModuleData* consumer);

intptr_t vlocPreDispose(ModuleData* self) {
  if (SliceState(self, gVLocClass) != kSliceSetUp) return gVLocClass->pass("PDsP"_fc);
  VLocData* d = VLocOf(self);
  if (d->disconnecting) self->send("VSdE"_fc);
  if (d->connectedByUs) self->send("VUnm"_fc);
  vlocFetch(self, nullptr);
  return gVLocClass->pass("PDsP"_fc);
}

intptr_t vlocDispose(ModuleData* self) {
  if (SliceState(self, gVLocClass) == kSliceSetUp) {
    VLocOf(self)->~VLocData();
    SliceState(self, gVLocClass) |= kSliceTornDown;
  }
  return gVLocClass->pass("Dspo"_fc);
}

intptr_t vlocPoll(ModuleData* self, intptr_t flag) {
  VLocData* d = VLocOf(self);
  if (flag) return 0;
  if (d->status) return d->status;
  PcFsVolInfo fresh;
  int status = d->volume.GetInfo(&fresh);
  if (!status && fresh.m_serial != d->serial) {
    DebugLogf(kLogVols5, "vlocPoll: not our volume");
    status = -1102;
  }
  if (!status && d->info.m_rootFolder != d->volume) status = d->info.m_rootFolder.SubInfoUpdate(&fresh, 0);
  if (status) {
    d->status = status;
    d->volume.Reset();
  } else {
    d->info = fresh;
  }
  return status;
}

intptr_t vlocGetInfo(ModuleData* self, PcFsVolInfo* out) {
  if (int r = VLocCheck(self)) return r;
  *out = VLocOf(self)->info;
  return 0;
}

// ---- Scan ----

// True when folder is still a folder that can be listed: a folder and, below
// the volume's root, no reparse point (a link put in its place is not the
// folder its parent listed).
bool StillAFolder(const hostio::TPCFolderLoc& folder) {
  unsigned attributes = 0;
  if (folder.GetAttributes(&attributes) != 0) return false;
  return (attributes & kAttrDirectory) && (folder.IsRoot() || !(attributes & kAttrReparse));
}

// Lists one folder to the tree: 0 when the listing ran to its end, else the code
// that stopped it. A folder that its parent's listing gave but that cannot be
// found now (renamed, removed, or a link in its place) ends with -1101: the tree
// counts it; only a folder still there with no entries is quietly empty.
int ScanFolder(VLocData* d, ModuleData* tree, const PcFsVolDirScan& request, ModuleData* progress) {
  const int utc = VLocUtc(d);
  void* search = nullptr;
  VPcFsNodeInfo node;
  int r = request.m_folder.StartFind(&search, &node, utc);
  if (r == kNotFound && !StillAFolder(request.m_folder)) return r;
  for (uint32_t entry = 1;; ++entry) {
    if (r == kEndOfListing || r == kNotFound) {
      r = 0;
      break;
    }
    if (r) break;
    if ((r = int(Thread()->Yield(1))) != 0) break;
    if (progress && (r = int(progress->send("PgPl"_fc, 1))) != 0) break;
    PcFsVolNodeScan scan;
    scan.m_block[0] = entry;
    for (int i = 1; i < 5; ++i) scan.m_block[i] = request.m_block[i];
    scan.m_parFolder = request.m_folder;
    scan.m_node = node;
    scan.m_node.m_words7[0] = request.m_block[3];
    scan.m_node.m_words7[1] = request.m_block[4];
    if ((r = int(tree->send("VGtN"_fc, &scan, 0))) != 0) break;
    r = request.m_folder.NextFind(&search, &node, utc);
  }
  request.m_folder.EndFind(&search);
  return r;
}

intptr_t vlocScan(ModuleData* self, ModuleData* tree, const PcFsVolDirScan* request, ModuleData* progress) {
  VLocData* d = VLocOf(self);
  if (!VLocValid(d)) return -1102;
  d->nextFolder = *request;
  d->pending = 1;
  intptr_t result = 0;
  do {
    PcFsVolDirScan current = d->nextFolder;
    current.m_block[0] = 0;
    d->pending = 0;
    tree->send("VGtN"_fc, 0, 0);
    current.m_block[0] = uint32_t(ScanFolder(d, tree, current, progress));
    result = tree->send("VGtN"_fc, 0, &current);
  } while (d->pending && result == 0);
  d->pending = 0;  // a folder queued by a tree that then failed is not done
  return result;
}

intptr_t vlocDirScan(ModuleData* self, const PcFsVolDirScan* request) {
  VLocData* d = VLocOf(self);
  if (d->pending) return -1;
  d->nextFolder = *request;
  d->pending = 1;
  return 0;
}

// ---- Fetch ----

// Closes the file being fetched: 0 or the close's error.
int CloseFetchFile(VLocData* d) {
  int r = 0;
  if (d->fetchFile.BackupIsOpen(d->readState.handler)) r = d->fetchFile.BackupReadClose(d->readState.handler);
  d->readState.DoneFile();
  d->parsers[0].Reset();
  return r;
}

void EndHandler(VLocData* d) {
  if (d->encHandler) hostio::WinDiskBackupEnd(d->encHandler);
  d->encHandler = nullptr;
  d->readState.handler = nullptr;
}

intptr_t vlocFetch(ModuleData* self, ModuleData* consumer) {
  VLocData* d = VLocOf(self);
  CloseFetchFile(d);
  EndHandler(d);
  d->fetchBuffer.SetSize(0);
  d->fetchBufferSize = 0;
  d->readState.Reset();
  d->consumer = nullptr;
  d->pending = 0;
  if (!consumer) return 0;
  if (!VLocValid(d)) return -1102;
  if (int r = hostio::WinDiskBackupStart(&d->encHandler)) return r;
  d->fetchResult = 0;
  d->fetchBufferSize = VLocAllocBuffer(&d->fetchBuffer, 8192, 65536, 1024);
  if (!d->fetchBufferSize) {
    EndHandler(d);
    return -625;
  }
  d->consumer = consumer;
  d->readState.handler = d->encHandler;
  d->readState.buffer = static_cast<unsigned char*>(d->fetchBuffer.MemPtr());
  d->readState.bufferSize = d->fetchBufferSize;
  d->readState.DoneFile();
  return 0;
}

intptr_t vlocFchFile(ModuleData* self, const PcFsItem* item) {
  VLocData* d = VLocOf(self);
  if (d->pending) return -1;
  d->fetchItem = *item;
  d->pending = 1;
  return 0;
}

// True when the file at loc no longer has the size and last write time of node,
// read before it was: it changed while read.
bool ChangedSince(const TPCFileLoc& loc, const VPcFsNodeInfo& node, int utc) {
  VPcFsNodeInfo now;
  if (loc.GetInfo(&now, utc) != 0) return false;  // gone after its read: what was read stands
  return now.m_size1 != node.m_size1 || now.m_modified != node.m_modified;
}

// A consumer's refusal freezes the fetch: logged, kept and answered.
int FetchFailed(VLocData* d, int r, const char* format, const TPCFileLoc& loc) {
  d->fetchResult = r;
  TString path(loc.Path().Data(), size_t(loc.Path().Length()));
  DebugLogf(kLogVols5, format, &path, r);
  return r;
}

intptr_t vlocFchPoll(ModuleData* self) {
  VLocData* d = VLocOf(self);
  if (!VLocValid(d)) return -1102;
  if (d->fetchResult) return d->fetchResult;
  if (!d->pending || !d->consumer) return 0;
  PcFsItem& item = d->fetchItem;
  item.result = 0;
  TPCFileLoc loc;
  VLocItemLoc(item, &loc);
  const int utc = VLocUtc(d);
  VPcFsNodeInfo node;
  const bool fresh = item.position == 0;
  // A file whose name a folder took since the scan is gone, as a deleted one is.
  const bool isFile = !(item.flags & kPcItemFolder);
  if (fresh) {
    item.result = isFile ? loc.GetInfo(&node, utc) : item.folder.GetInfo(&node, utc);
    if (!item.result && isFile && (node.m_attributes & kAttrDirectory)) item.result = kNotFound;
    if (!item.result) item.size = node.m_size1;
  }
  const bool informed = fresh && !item.result;
  if (int r = int(d->consumer->send("VRdB"_fc, &item, informed ? &node : nullptr)))
    return FetchFailed(d, r, "vlocFchPoll: fetch failed, \"%S\", %E", loc);
  if (!item.result) {
    // A resumed item was not looked at yet: its attributes choose how it is read.
    uint32_t attributes = node.m_attributes;
    if (!informed) item.result = loc.GetAttributes(reinterpret_cast<unsigned*>(&attributes));
    if (!item.result && isFile && (attributes & kAttrDirectory)) item.result = kNotFound;
    if (item.flags & kPcItemDataOnly) attributes &= ~kAttrEncrypted;
    if (!item.result)
      item.result = VLocOpenRead(&d->fetchFile, &d->readState, loc, attributes, item.flags & kPcItemSecurityOnly);
  }
  if (!item.result) {
    d->parsers[0].Reset();
    const int r = int(d->consumer->send("VRdA"_fc, &item, ~uint64_t(0)));
    const int closed = CloseFetchFile(d);
    if (r) return FetchFailed(d, r, "vlocFchPoll: can't read backup file, \"%S\", %E", loc);
    if (!item.result) item.result = closed;
    if (!item.result && informed && isFile && !(item.flags & kPcItemSecurityOnly) &&
        ChangedSince(loc, node, utc))
      item.result = kXenChangedWhileRead;
  }
  if (int r = int(d->consumer->send("VRdE"_fc, &item)))
    return FetchFailed(d, r, "vlocFchPoll: can't close backup file, \"%S\", %E", loc);
  d->pending = 0;
  return 1;
}

intptr_t vlocFchData(ModuleData* self, unsigned char* buffer, int32_t* size) {
  VLocData* d = VLocOf(self);
  if (!buffer || !size || *size <= 0) return 0;
  PcFsItem& item = d->fetchItem;
  BackupReadData& read = d->readState;
  int r = VLocReadMode(&read, item.flags, 0);
  uint32_t delivered = 0;
  if (!r) {
    read.output = buffer;
    read.outputRoom = uint32_t(*size);
    read.restartAt = item.position;
    r = d->fetchFile.BackupRead(&read, &d->parsers[0]);
    delivered = read.deliveredThisCall;
  }
  *size = int32_t(delivered);
  if (!r) item.position += delivered;
  item.result = r;
  return r;
}

intptr_t vlocClearArchiveAttr(ModuleData* self, const TPCFileLoc* loc) {
  if (!VLocValid(VLocOf(self))) return -1102;
  TPCFileLoc target = *loc;
  unsigned attributes = 0;
  if (int r = target.GetAttributes(&attributes)) return r;
  return target.SetAttributes(attributes & ~kAttrArchive);
}

void VLocClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<vlocSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<vlocPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<vlocDispose>);
  ModDefine(cls, "VChk"_fc, Hnd<vlocPoll>);
  ModDefine(cls, "VGIn"_fc, Hnd<vlocGetInfo>);
  ModDefine(cls, "VScn"_fc, Hnd<vlocScan>);
  ModDefine(cls, "VDrS"_fc, Hnd<vlocDirScan>);
  ModDefine(cls, "VFet"_fc, Hnd<vlocFetch>);
  ModDefine(cls, "VFFi"_fc, Hnd<vlocFchFile>);
  ModDefine(cls, "VFPo"_fc, Hnd<vlocFchPoll>);
  ModDefine(cls, "VFDa"_fc, Hnd<vlocFchData>);
  ModDefine(cls, "VCAA"_fc, Hnd<vlocClearArchiveAttr>);
  VLocParts().Build(cls);
}

void VLocBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@VLC"_fc, 0, sizeof(VLocData), VLocClassBuild, &gVLocClass);
}

ModuleData* gVLocBoot = MakeBoot(kPcVTopSig, VLocBootProc);

}  // namespace
