// '@VLC': deleting files and folders for a live tree, renaming the volume,
// its physical identity and containment, cancelling its network connection,
// writing a block as a file at its root, and the facts the system-state
// operations ask of it. An item that cannot be deleted is reported with its
// reason; a file refused or in use is moved aside into the busy-files folder
// and reported as moved, never as deleted.
#include "hostio/backupio.h"
#include "hostio/errmap.h"
#include "hostio/pcreg.h"
#include "hostio/runtime.h"
#include "hostio/streamparse.h"
#include "hostio/voltrack.h"
#include "hostio/w2db.h"
#include "spine/progress.h"
#include "spine/threads.h"
#include "windisk/pcvlocint.h"
#include "windisk/textformat.h"

using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::TWinDisk;
using hostio::VPcFsNodeInfo;

namespace {

constexpr unsigned kAttrReadOnly = 0x1, kAttrDirectory = 0x10;
constexpr int kVolumeGone = -1102, kDenied = -1017, kInUse = -1020, kNotEmpty = -1119, kNotFound = -1101;
constexpr int kEndOfListing = -1024;

bool IsSub(const VLocData* d) { return !d->info.m_rootFolder.IsRoot(); }

// ---- Connection, identity and containment ----

intptr_t vlocUnmount(ModuleData* self) {
  if (int r = VLocCheck(self)) return r;
  VLocData* d = VLocOf(self);
  const int r = d->volume.Disconnect(1);
  if (!r) {
    d->status = kVolumeGone;
    d->volume.Reset();
  }
  return r;
}

intptr_t vlocEject(ModuleData* self) {
  if (int r = VLocCheck(self)) return r;
  int32_t answer = 0;
  TransBlock("VHoo"_fc, "VREJ"_fc, &VLocOf(self)->volume, &answer);
  return answer;
}

intptr_t vlocFlush(ModuleData* self) {
  if (int r = VLocCheck(self)) return r;
  return VLocOf(self)->volume.Flush();
}

intptr_t vlocPhysInfo(ModuleData* self, TWinDisk* volume, TPCFolderLoc* root, int32_t* out) {
  if (int r = VLocCheck(self)) return r;
  const VLocData* d = VLocOf(self);
  if (volume) *volume = d->volume;
  if (root) *root = d->info.m_rootFolder;
  if (out) *out = 0;
  return 0;
}

intptr_t vlocContains(ModuleData* self, ModuleData* other) {
  if (other == self) return 0;
  if (int r = VLocCheck(self)) return r;
  if (other->cls != self->cls) return -1;
  TWinDisk volume;
  TPCFolderLoc root;
  if (int r = int(other->send("VPhI"_fc, &volume, &root, nullptr))) return r;
  const VLocData* d = VLocOf(self);
  if (volume != d->volume) return -1;
  return d->info.m_rootFolder.IsEnclosing(&root) ? 1 : -1;
}

// ---- Rename ----

intptr_t vlocRename(ModuleData* self, const TString* name) {
  if (int r = VLocCheck(self)) return r;
  VLocData* d = VLocOf(self);
  const TPCString newName = PcText(*name);
  int r;
  if (IsSub(d)) {
    TPCFolderLoc parent;
    r = d->info.m_rootFolder.Rename(&newName);
    if (!r && !(r = d->info.m_rootFolder.GetParent(&parent))) d->info.m_rootFolder.Set(&parent, &newName);
  } else {
    r = d->volume.SetLabel(&newName);
  }
  if (!r) {
    hostio::WinDiskUpdate(&d->volume);
    TransBlock(self, "VXNR"_fc, &d->volume, 0);
  }
  return r;
}

intptr_t vlocURename(ModuleData* self) {
  if (int r = VLocCheck(self)) return r;
  VLocData* d = VLocOf(self);
  int32_t limit = (d->info.m_volFlags & kVolFlagNtfs) ? 32 : 11;
  TString name = Text(d->info.m_vname);
  if (IsSub(d)) {
    TPCString folderName;
    d->info.m_rootFolder.GetName(&folderName);
    name = Text(folderName);
    limit = -VTopOf(self)->maxNameLength;
  }
  const TString prompt = LoadKString(kVLocTextGroup, "VRPt"_fc);
  const intptr_t words[10] = {ToWord(&name), limit, ToWord(&prompt)};
  if (Queryf(kQueryTextEntry, words) != kQueryAccepted) return 0;
  if (const int r = int(self->send("VRen"_fc, &name))) {
    const TString alert = LoadKString(kVLocTextGroup, "VCRm"_fc);
    const intptr_t error[] = {r};
    Alertf(0, &alert, error);
  }
  return 0;
}

// ---- Delete ----

intptr_t vlocDelete(ModuleData* self, ModuleData* consumer) {
  VLocData* d = VLocOf(self);
  d->consumer = consumer;
  d->pending = 0;
  if (consumer && d->recycled.SetToRecycled(&d->volume)) d->recycled.Reset();
  return 0;
}

// True when the folder holds an entry (or cannot be listed).
bool HasEntries(const TPCFolderLoc& folder) {
  void* search = nullptr;
  VPcFsNodeInfo entry;
  const int r = folder.StartFind(&search, &entry, 0);
  folder.EndFind(&search);
  return r != kEndOfListing;
}

// The busy-files folder, made on first use inside the Recycled folder, or at the
// volume root where there is none: false when it cannot be had.
bool BusyFolder(ModuleData* self, VLocData* d) {
  if (d->busyFolder.IsValid()) return true;
  TPCFolderLoc place = d->recycled;
  unsigned attributes = 0;
  if (!place.IsValid() || place.GetAttributes(&attributes) || !(attributes & kAttrDirectory)) place.Set(&d->volume);
  const TPCString name = PcText(LoadKString(kVLocTextGroup, "BsyT"_fc));
  TPCFileLoc file;
  file.Set(&place, &name);
  if (!file.GetAttributes(&attributes) && !(attributes & kAttrDirectory)) file.Delete(1);
  d->busyFolder.Set(&place, &name);
  if (!file.GetAttributes(&attributes) && (attributes & kAttrDirectory)) return true;
  if (d->busyFolder.Create(VTopOf(self)->maxNameLength)) {
    d->busyFolder.Reset();
    return false;
  }
  return true;
}

// Deletes the item: 0 when gone (or already gone), else the reason it stays.
// A refused or busy file is moved into the busy-files folder; the item then
// names that folder and keeps its reason.
int DeleteItem(ModuleData* self, VLocData* d, PcFsItem* item) {
  TPCFileLoc file;
  file.Set(&item->folder, &item->name);
  TPCFolderLoc folder;
  folder.Set(&item->folder, &item->name);
  unsigned attributes = 0;
  const bool isFolder = !file.GetAttributes(&attributes) && (attributes & kAttrDirectory);
  int r;
  if (isFolder) {
    if (d->recycled.IsValid() && folder == d->recycled) r = kDenied;
    else if (HasEntries(folder)) r = kNotEmpty;
    else r = folder.Remove();
  } else {
    r = file.Delete(1);
  }
  if (r == kNotFound) return 0;
  if (!isFolder && (r == kDenied || r == kInUse) && BusyFolder(self, d) && !file.Move(&d->busyFolder))
    item->folder = d->busyFolder;
  return r;
}

intptr_t vlocDelCheck(ModuleData* self, PcFsItem* item) {
  VLocData* d = VLocOf(self);
  if (!VLocValid(d)) return kVolumeGone;
  TPCFileLoc file;
  file.Set(&item->folder, &item->name);
  unsigned attributes = 0;
  item->result = (!file.GetAttributes(&attributes) && (attributes & kAttrReadOnly) && !(attributes & kAttrDirectory))
                     ? kDenied
                     : 0;
  return d->consumer ? d->consumer->send("Vdcr"_fc, item) : 0;
}

intptr_t vlocDelFile(ModuleData* self, PcFsItem* item) {
  VLocData* d = VLocOf(self);
  if (!VLocValid(d)) return kVolumeGone;
  item->result = DeleteItem(self, d, item);
  return d->consumer ? d->consumer->send("Vdre"_fc, item) : 0;
}

intptr_t vlocDelNow(ModuleData* self, PcFsItem* item) {
  VLocData* d = VLocOf(self);
  if (!VLocValid(d)) return kVolumeGone;
  item->result = DeleteItem(self, d, item);
  return 0;
}

// ---- Folders ----

intptr_t vlocDirGetInfo(ModuleData* self, const TPCFolderLoc* folder, VPcFsNodeInfo* out) {
  VLocData* d = VLocOf(self);
  if (!VLocValid(d)) return kVolumeGone;
  return folder->GetInfo(out, VLocUtc(d));
}

intptr_t vlocDirCreate(ModuleData* self, const TPCString* name, TPCFolderLoc* folder) {
  if (!VLocValid(VLocOf(self))) return kVolumeGone;
  TPCFolderLoc parent = *folder;
  folder->Set(&parent, name);
  return folder->Create(VTopOf(self)->maxNameLength);
}

// ---- A block as a file, the client software's folder ----

intptr_t vlocSaveHandle(ModuleData* self, const TString* name, const TMemory* block) {
  VLocData* d = VLocOf(self);
  const TPCString fileName = PcText(*name), placeholder(u".kestrum-save");
  TPCFileLoc target, place;
  target.Set(&d->info.m_rootFolder, &fileName);
  place.Set(&d->info.m_rootFolder, &placeholder);
  TMemory transfer;
  const uint32_t size = VLocAllocBuffer(&transfer, 8192, 65536, 1024);
  if (!size) return -625;  // no transfer buffer
  // The block is the file as the archive stored it: its data goes through the stream
  // parser as plain file data, into a file written unnamed and named over the old
  // one only when whole.
  hostio::TPCFile file;
  file.Set(&place);
  if (int r = file.BackupWriteOpenUnnamed(0x3, nullptr)) return r;
  hostio::BackupWriteData w;
  w.buffer = static_cast<unsigned char*>(transfer.MemPtr());
  w.bufferSize = size;
  w.choice = -3;
  w.input = static_cast<const unsigned char*>(block->MemPtr());
  w.inputLength = uint32_t(block->GetSize());
  hostio::StreamParseData parser;
  parser.Reset();
  unsigned taken = 0;
  if (int r = file.BackupWrite(&w, &parser, &taken)) return r;
  if (taken != block->GetSize() || !w.endReached) return hostio::kStreamDamaged;
  unsigned attributes = 0;
  if (!target.GetAttributes(&attributes) && (attributes & kAttrReadOnly))
    target.SetAttributes(attributes & ~kAttrReadOnly);
  if (int r = file.NameInPlace(&target)) return r;
  return file.Close();
}

intptr_t vlocGetDataOnlyHdrSize(ModuleData*) { return 60; }

intptr_t vlocGetRemoteFolder(ModuleData* self, TPCFolderLoc* out) {
  if (out->SetToKestRemoteFolder() || VLocOf(self)->volume != *out) out->Reset();
  return 0;
}

intptr_t vlocBuildIntvFilePath(ModuleData* self, TString* path, const TString* name) {
  TPCFolderLoc folder;
  *path = TString();
  self->send("VGRF"_fc, &folder);
  if (!folder.IsValid()) return 0;
  TPCFileLoc file;
  const TPCString fileName = PcText(*name);
  file.Set(&folder, &fileName);
  *path = Text(file.Path());
  return 0;
}

// ---- Share disconnect ----

// The share names as one text: the first behind 'NNFi', each followed by 'NNLa'
// when last, 'NNAn' when last but one, else 'NNMo'.
TPCString ShareList(const VLocData* d) {
  const int count = d->removedShares.GetCount();
  TString list;
  for (int i = 0; i < count; ++i) {
    TPCString name;
    d->volume.ServerShareNotifyName(&d->removedShares, i, &name);
    if (i == 0) list = LoadKString(kVLocTextGroup, "NNFi"_fc);
    const uint32_t joint = i == count - 1 ? "NNLa"_fc : i == count - 2 ? "NNAn"_fc : "NNMo"_fc;
    list = TString(list.Str() + Text(name).Str() + LoadKString(kVLocTextGroup, joint).Str());
  }
  return PcText(list);
}

intptr_t vlocServerDisc(ModuleData* self, const TInterval* delay, const TString* message) {
  VLocData* d = VLocOf(self);
  if (!VLocValid(d)) return kVolumeGone;
  d->info.m_rootFolder.GetEnclosingEnclosedShares(&d->removedShares);
  TPCString text;
  if (message) {
    text = PcText(*message);
    text.ReplaceSubstring(PcText(LoadKString(kVLocTextGroup, "VStN"_fc)), ShareList(d), 1);
  }
  const int r = d->volume.ServerStartDisc(uint32_t(delay ? delay->GetSeconds() : 0), &text);
  if (r) d->volume.ServerCancelDisc(&d->removedShares);
  else d->disconnecting = 1;
  return r;
}

intptr_t vlocServerUsers(ModuleData* self) {
  VLocData* d = VLocOf(self);
  if (!VLocValid(d)) return 0;
  return d->volume.ServerUserCount(&d->info.m_rootFolder, &d->removedShares);
}

intptr_t vlocServerTime(ModuleData* self, TInterval* out) {
  VLocData* d = VLocOf(self);
  out->Reset();
  if (!VLocValid(d)) return 0;
  uint32_t ms = 0;
  const int r = d->volume.ServerDelay(&ms, &d->removedShares);
  *out = TInterval::FromMilliseconds(ms);
  return r;
}

intptr_t vlocServerWait(ModuleData* self, const TString* argument) {
  VLocData* d = VLocOf(self);
  ModuleData* progress = nullptr;
  intptr_t stop = 0;
  int64_t shown = -1;
  while (int count = int(self->send("VSdU"_fc))) {
    if (!progress) {
      TString volume, title;
      const TString caption = LoadKString(kVLocTextGroup, "DcVC"_fc);
      if (d->provider) d->provider->send("VpFu"_fc, d->refnum, nullptr, &volume);
      const intptr_t words[] = {ToWord(argument), ToWord(&volume)};
      title.SPrintf(LoadKString(kVLocTextGroup, "DisV"_fc), words);
      progress = NewProgress(nullptr, "PDsc"_fc, 16, &title, &caption);
      if (progress) progress->send("PgSH"_fc, 1);
    }
    if (progress && (stop = progress->send("PgPl"_fc, 1))) break;
    TInterval left;
    self->send("VSdT"_fc, &left);
    const int64_t seconds = (left.GetMilliseconds() + 500) / 1000;
    if (progress && seconds != shown) {
      shown = seconds;
      const TString format = LoadKString(kVLocTextGroup, "DVTO"_fc);
      progress->send("PgTx"_fc, &format, count, intptr_t(seconds));
    }
    Delay(100);
  }
  if (progress) progress->send("PgCl"_fc);
  return stop;
}

// A local volume runs no script of its own at a source's start or end: nothing to
// refuse, 0.
intptr_t vlocScriptTrigger(ModuleData*) { return 0; }

intptr_t vlocServerEnable(ModuleData* self) {
  VLocData* d = VLocOf(self);
  d->disconnecting = 0;
  d->volume.ServerCancelDisc(&d->removedShares);
  return 0;
}

// ---- Erase ----

struct EraseWalk {
  VLocData* d;
};

// Counts the walk's steps; asks the progress object on the first and every
// hundredth: a stop ends the walk.
int EraseStep(const TPCString*, void* user) {
  VLocData* d = static_cast<EraseWalk*>(user)->d;
  if (d->eraseCount++ % 100 == 0) {
    if (d->eraseProgress && d->eraseProgress->send("PgPl"_fc, 1)) return 1;
    Thread()->MsgPoll(0);
  }
  return 0;
}

TString VolumeName(const VLocData* d, int32_t rec) {
  TString name;
  if (d->provider) d->provider->send("VpFu"_fc, rec, nullptr, &name);
  return name;
}

// The text of subKey with the names of the subvolume and of its volume, or of
// volumeKey with the volume's name.
TString EraseText(const VLocData* d, uint32_t subKey, uint32_t volumeKey) {
  const TString name = VolumeName(d, d->refnum);
  const TString parent = IsSub(d) && d->provider ? VolumeName(d, int32_t(d->provider->send("VpSP"_fc, d->refnum)))
                                                 : TString();
  const intptr_t words[] = {ToWord(&name), ToWord(&parent)};
  TString text;
  text.SPrintf(LoadKString(kVLocTextGroup, IsSub(d) ? subKey : volumeKey), words);
  return text;
}

intptr_t vlocErase(ModuleData* self) {
  if (int r = VLocCheck(self)) return r;
  VLocData* d = VLocOf(self);
  const TString title = EraseText(d, "SEPP"_fc, "VEPP"_fc);
  d->eraseProgress = NewProgress(self, "VEra"_fc, 16, &title, &title);
  if (d->eraseProgress) d->eraseProgress->send("PgSH"_fc, 1);
  d->eraseCount = 0;
  EraseWalk walk{d};
  int r = d->info.m_rootFolder.DirClear(EraseStep, &walk);
  if (d->eraseProgress) {
    if (const int stop = int(d->eraseProgress->send("PgPl"_fc, 1))) r = stop;
    d->eraseProgress->send("PgCl"_fc);
  }
  d->eraseProgress = nullptr;
  if (!IsSub(d)) d->busyFolder.Reset();
  TransBlock(self, "VXNR"_fc, &d->volume, 0);
  return r;
}

intptr_t vlocUZero(ModuleData* self) {
  if (int r = VLocCheck(self)) return r;
  VLocData* d = VLocOf(self);
  int32_t answer = 0;
  if (!IsSub(d)) {
    // The storage sets first: a member of one is theirs to erase.
    const TString label = Text(d->info.m_name);
    TransBlock("PMem"_fc, "MeEr"_fc, &label, "KTPd"_fc, intptr_t(d->serial), 0, 0, 1, &answer);
    if (answer == kQueryCancelled) return kQueryCancelled;
  }
  int r = 0;
  if (answer == 0) {
    const TString question = EraseText(d, "SVEP"_fc, "VlEP"_fc);
    int32_t index = 0;
    const intptr_t words[10] = {ToWord(&index), 0, ToWord(&question)};
    if (const int asked = Queryf(kQueryChoice, words); asked != kQueryAccepted) return asked;
    Thread()->CurSetWatch();
    if ((r = int(self->send("VZro"_fc)))) {
      const TString alert = LoadKString(kVLocTextGroup, "SVTE"_fc);
      const intptr_t error[] = {r};
      Alertf(0, &alert, error);
    }
  }
  TransBlock(self, "VXNR"_fc, &d->volume, 0);
  return r;
}

// ---- System state ----

// A new controller of the class, set up with the words: it, or 0 without the
// class or when it cannot be set up.
template <typename... Words>
ModuleData* NewController(uint32_t sig, Words... words) {
  ClassData* cls = SpineLookup(sig);
  auto* obj = cls ? FromWord<ModuleData*>(cls->send("New "_fc)) : nullptr;
  if (obj && obj->send("Setu"_fc, words...) != 0) {
    obj->send("Dspo"_fc);
    obj = nullptr;
  }
  return obj;
}

// This machine's registry controller and database controller of the kind.
intptr_t vlocRegController(ModuleData*) { return ToWord(NewController(kRegLocalSig)); }
intptr_t vlocDbController(ModuleData*, intptr_t, int32_t kind) { return ToWord(NewController(kDbLocalSig, kind)); }
intptr_t vlocGetRefnum(ModuleData* self) { return VLocOf(self)->refnum; }

// The databases this machine offers: none before Windows 2000; then the COM+
// registration database, Active Directory and Certificate Services when online.
intptr_t vlocDbFlags(ModuleData*, int32_t* out) {
  *out = 0;
  if (!hostio::IsNT() || hostio::HostFacts().major <= 4) return 0;
  *out = hostio::kDbComRegistration;
  for (uint32_t kind : {hostio::kDbActiveDirectory, hostio::kDbCertificates}) {
    hostio::Win2DbParms job;
    job.kind = kind;
    int online = 0;
    if (!hostio::W2dbStatus(&job, &online) && online) *out |= int32_t(kind);
  }
  return 0;
}

intptr_t vlocDbLocations(ModuleData*, TPCString* out) {
  hostio::W2dbGetLocations(out);
  return 0;
}

intptr_t vlocGetWinCode(ModuleData*, TString* out) {
  hostio::TPCReg machine(HKEY_LOCAL_MACHINE), key;
  const TPCString path(u"Software\\Microsoft\\Windows NT\\CurrentVersion"), value(u"ProductId");
  TPCString text;
  if (key.Open(&machine, &path, 0xF003F) || key.Query(&value, &text, 128)) return 0;
  *out = Text(text);
  return 0;
}

void MaintBuild(ClassData* cls) {
  ModDefine(cls, "VUnm"_fc, Hnd<vlocUnmount>);
  ModDefine(cls, "VEjt"_fc, Hnd<vlocEject>);
  ModDefine(cls, "VFsh"_fc, Hnd<vlocFlush>);
  ModDefine(cls, "VPhI"_fc, Hnd<vlocPhysInfo>);
  ModDefine(cls, "VCon"_fc, Hnd<vlocContains>);
  ModDefine(cls, "VRen"_fc, Hnd<vlocRename>);
  ModDefine(cls, "VURn"_fc, Hnd<vlocURename>);
  ModDefine(cls, "Vdel"_fc, Hnd<vlocDelete>);
  ModDefine(cls, "Vdch"_fc, Hnd<vlocDelCheck>);
  ModDefine(cls, "VdeF"_fc, Hnd<vlocDelFile>);
  ModDefine(cls, "Vdnw"_fc, Hnd<vlocDelNow>);
  ModDefine(cls, "VDGI"_fc, Hnd<vlocDirGetInfo>);
  ModDefine(cls, "VDCr"_fc, Hnd<vlocDirCreate>);
  ModDefine(cls, "VSvH"_fc, Hnd<vlocSaveHandle>);
  ModDefine(cls, "VGDH"_fc, Hnd<vlocGetDataOnlyHdrSize>);
  ModDefine(cls, "VGRF"_fc, Hnd<vlocGetRemoteFolder>);
  ModDefine(cls, "VBIF"_fc, Hnd<vlocBuildIntvFilePath>);
  ModDefine(cls, "VSdD"_fc, Hnd<vlocServerDisc>);
  ModDefine(cls, "VSdU"_fc, Hnd<vlocServerUsers>);
  ModDefine(cls, "VSdT"_fc, Hnd<vlocServerTime>);
  ModDefine(cls, "VSdW"_fc, Hnd<vlocServerWait>);
  ModDefine(cls, "VSdE"_fc, Hnd<vlocServerEnable>);
  ModDefine(cls, "VScT"_fc, Hnd<vlocScriptTrigger>);
  ModDefine(cls, "VZro"_fc, Hnd<vlocErase>);
  ModDefine(cls, "VUZo"_fc, Hnd<vlocUZero>);
  ModDefine(cls, "vRCo"_fc, Hnd<vlocRegController>);
  ModDefine(cls, "vACo"_fc, Hnd<vlocDbController>);
  ModDefine(cls, "vGRf"_fc, Hnd<vlocGetRefnum>);
  ModDefine(cls, "vDbf"_fc, Hnd<vlocDbFlags>);
  ModDefine(cls, "vDbL"_fc, Hnd<vlocDbLocations>);
  ModDefine(cls, "vGWC"_fc, Hnd<vlocGetWinCode>);
}

const ClassPart gMaintPart(VLocParts(), MaintBuild);

}  // namespace
