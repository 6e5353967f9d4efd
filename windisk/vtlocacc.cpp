// '@VTL': opening the volume object of a local volume record, connecting its
// network share first when it needs one; the connection a record keeps; the
// volume icon; the tree classes of a volume's file system; eject. No password
// is ever stored: the user is asked when a share refuses the connection, and
// what the user types is used for that connection only.
#include "hostio/voltrack.h"
#include "spine/debuglog.h"
#include "spine/threads.h"
#include "windisk/pcvlocint.h"
#include "windisk/pcvolrec.h"
#include "windisk/pcvtlocint.h"
#include "windisk/netlive.h"
#include "windisk/textformat.h"

using hostio::PcFsVolInfo;
using hostio::TPCString;
using hostio::TWinDisk;

namespace {

constexpr int kDenied = -1017, kCancelled = -1201, kNotFound = -1101, kVolumeGone = -1102;
constexpr int kNoNetwork = -1010;
constexpr uint32_t kRecordRemembered = 0x20;

ModuleData* ProviderOf(ModuleData* self) { return VtLoOf(self)->provider; }
bool IsSub(const DbvData& d) { return d.folder.IsValid() && !d.folder.IsRoot(); }

int FetchRecord(ModuleData* self, int32_t rec, DbvData* out) {
  return ProviderOf(self) ? int(ProviderOf(self)->send("VpFc"_fc, rec, out)) : kVolumeGone;
}
int MountInfo(ModuleData* self, int32_t rec, DbvShareData* out) {
  return ProviderOf(self) ? int(ProviderOf(self)->send("VpGM"_fc, rec, out)) : kVolumeGone;
}

// A volume object set up for rec in *out (disposed by the caller when the set-up failed).
int MakeVolume(ModuleData* self, int32_t rec, int32_t connected, ModuleData** out) {
  *out = FromWord<ModuleData*>(gVLocClass->send("New "_fc));
  if (!*out) return -625;
  return int((*out)->send("Setu"_fc, ProviderOf(self), rec, ToWord(self), connected));
}
void Dispose(ModuleData* volume) {
  volume->send("PDsP"_fc);
  volume->send("Dspo"_fc);
}

// The alert of key with the error and the share's server, share and user names.
void ShareAlert(uint32_t key, int error, const DbvShareData& share) {
  TPCString server, name;
  share.resource.GetServerName(&server);
  share.resource.GetVolumeName(&name);
  const TString s = Text(server), n = Text(name), u = Text(share.userName);
  const TString format = LoadKString(kVLocTextGroup, key);
  const intptr_t words[] = {error, ToWord(&s), ToWord(&n), ToWord(&u)};
  Alertf(0, &format, words);
}

// Asks for the user name and password of the share (prompt key). On the user's
// yes the user name is stored with the mount information, the password goes to
// *password only: 0. Else the answer (-1201 when no one can answer).
int AskLogin(ModuleData* self, int32_t rec, DbvShareData* share, TString* password, uint32_t key) {
  tagNetLoginParms login;  // no validator: the volume checks the login itself
  TPCString server, name;
  share->resource.GetServerName(&server);
  share->resource.GetVolumeName(&name);
  login.server = Text(server);
  login.volume = Text(name);
  login.userName = Text(share->userName);
  login.prompt = LoadKString(kVLocTextGroup, key);
  int32_t answer = kCancelled;
  TransBlock("PAtr"_fc, "NLDg"_fc, &login, &answer);
  if (answer != kQueryAccepted) return answer;
  share->userName = PcText(login.userName);
  *password = login.password;
  ProviderOf(self)->send("VpSM"_fc, rec, share, -1);
  return 0;
}

// Connects the share into *volume, which keeps it so that Disconnect cancels it.
int Connect(TWinDisk* volume, DbvShareData* share, TPCString user, TPCString secret) {
  if (int r = volume->Connect(&share->resource, &user, &secret)) return r;
  volume->m_netResource = share->resource;
  return 0;
}

// Connects the record's share into *volume: first as the system has it mounted,
// then, when refused and the mode lets it ask, with the credentials the user
// gives. 0 or the error.
int Mount(ModuleData* self, int32_t rec, TWinDisk* volume, int mode) {
  DbvShareData share;
  if (int r = MountInfo(self, rec, &share)) return r;
  TString password;
  TPCString user = share.userName, secret;
  int r = Connect(volume, &share, user, secret);
  if (r != kDenied || mode < 0) return r;
  if ((r = AskLogin(self, rec, &share, &password, "PWP1"_fc))) return r;
  return Connect(volume, &share, share.userName, PcText(password));
}

intptr_t vtloAccess(ModuleData* self, int32_t rec, ModuleData** out, int32_t mode) {
  *out = nullptr;
  const bool polling = VtLoOf(self)->polling != 0;
  if (!polling) VtLoPoll(self);
  DbvData record;
  FetchRecord(self, rec, &record);
  ModuleData* volume = nullptr;
  int r = MakeVolume(self, rec, 0, &volume);
  TWinDisk connection;
  bool connected = false;
  DbvShareData share;
  if (r && !polling && !MountInfo(self, rec, &share)) {
    int m;
    // The alerts name the user refused, who may be the one just typed in.
    while ((m = Mount(self, rec, &connection, mode)) == kDenied && mode >= 0) {
      MountInfo(self, rec, &share);
      ShareAlert("ErAM"_fc, m, share);
    }
    if (m && mode >= 0) {
      if (m != kCancelled) ShareAlert(m == kNoNetwork ? "NoAM"_fc : "ErAM"_fc, m, share);
      mode = -1;
    }
    if (m == kCancelled) r = kCancelled;
    if (!m) {
      connected = true;
      Dispose(volume);
      VtLoPoll(self);
      FetchRecord(self, rec, &record);
      r = MakeVolume(self, rec, mode != 0, &volume);
    }
  }
  if (r == kNotFound && IsSub(record) && mode >= 0) {
    // The subvolume's folder has gone: the user may pick it again.
    r = kVolumeGone;
    if (!ProviderOf(self)->send("VRSV"_fc, rec, 0)) {
      const int32_t parent = int32_t(ProviderOf(self)->send("VpSP"_fc, rec));
      DbvData up;
      PcFsVolInfo info;
      if (parent && !FetchRecord(self, parent, &up) && up.volume.IsValid(0) && !up.volume.GetInfo(&info)) {
        VtLoSubUpdate(self, parent, up.volume, &info);
        Dispose(volume);
        r = MakeVolume(self, rec, connected && mode != 0, &volume);
      }
    }
    mode = -1;
  }
  if (connected && r) connection.Disconnect(0);
  if (!r) {
    *out = volume;
    return 0;
  }
  if (mode >= 0) {
    const TString name = record.name;
    TString text;
    const intptr_t words[] = {ToWord(&name)};
    text.SPrintf(LoadKString(kVLocTextGroup, IsSub(record) ? "SVCA"_fc : "Cnta"_fc), words);
    if (mode == 1) {
      int32_t index = 0;
      const intptr_t question[10] = {ToWord(&index), 0, ToWord(&text)};
      if (Queryf(kQueryChoice, question) != kQueryAccepted) r = kCancelled;
    } else {
      Alertf(0, &text, nullptr);
    }
  }
  Dispose(volume);
  return r;
}

// Keeps the drive's current connection as the record's mount information (the
// user name; never a password). Without force a record whose user chose to
// remember is left alone. 0, -1102 for a volume not there, or the error.
intptr_t vtloSaveMount(ModuleData* self, int32_t rec, int32_t force) {
  ModuleData* provider = ProviderOf(self);
  if (!provider) return kVolumeGone;
  if (!force && (uint32_t(provider->send("VpGF"_fc, rec)) & kRecordRemembered)) return 0;
  DbvData record;
  if (int r = FetchRecord(self, rec, &record)) return r;
  if (!record.volume.IsValid(1)) return kVolumeGone;
  DbvShareData share;
  MountInfo(self, rec, &share);
  if (int r = record.volume.GetConnInfo(&share.resource)) return r;
  return provider->send("VpSM"_fc, rec, &share, 0);
}

// Remembers the record's connection ('VpRP'): the drive's current connection
// becomes the mount information and stays as it is when the drive is mapped
// otherwise. Already remembered, the user chooses to take the current
// connection again or to forget it. The credentials stay with the system's
// mount: no password is asked for or kept. 0, or the error of reading the
// mount information or the connection.
intptr_t vtloRemember(ModuleData* self, int32_t rec) {
  DbvShareData share;
  if (int r = MountInfo(self, rec, &share)) return r;
  if (uint32_t(ProviderOf(self)->send("VpGF"_fc, rec)) & kRecordRemembered) {
    TPCString server, name;
    share.resource.GetServerName(&server);
    share.resource.GetVolumeName(&name);
    const TString s = Text(server), n = Text(name), u = Text(share.userName);
    const intptr_t names[] = {ToWord(&s), ToWord(&n), ToWord(&u)};
    TString prompt, choices = LoadKString(kVLocTextGroup, "PWA#"_fc);
    prompt.SPrintf(LoadKString(kVLocTextGroup, "PWAP"_fc), names);
    int32_t index = 0;
    const intptr_t question[10] = {ToWord(&index), ToWord(&choices), ToWord(&prompt)};
    if (Queryf(kQueryChoice, question) != kQueryAccepted) return 0;
    if (index == 1) {  // forget
      ProviderOf(self)->send("VpSM"_fc, rec, &share, -1);
      vtloSaveMount(self, rec, 0);
      return 0;
    }
  }
  if (int r = int(vtloSaveMount(self, rec, 1))) return r;
  if (int r = MountInfo(self, rec, &share)) return r;
  return ProviderOf(self)->send("VpSM"_fc, rec, &share, 1);
}

// Copies the mount information of from to rec: remembering set when remember is
// and from's user chose it, else cleared.
void CopyMount(ModuleData* self, int32_t from, int32_t rec, bool remember) {
  DbvShareData share;
  if (MountInfo(self, from, &share)) return;
  const bool remembered = uint32_t(ProviderOf(self)->send("VpGF"_fc, from)) & kRecordRemembered;
  if (!remember || remembered) ProviderOf(self)->send("VpSM"_fc, rec, &share, remember ? 1 : -1);
}

intptr_t vtloNewSub(ModuleData* self, int32_t rec, const hostio::TPCFolderLoc* folder) {
  ModuleData* provider = ProviderOf(self);
  DbvData record;
  PcFsVolInfo info;
  if (!provider || FetchRecord(self, rec, &record) || !record.volume.IsValid(0) || record.volume.GetInfo(&info))
    return 0;
  record.folder = *folder;
  record.flags = (record.flags | 0x10) & ~kRecordRemembered;
  const int32_t parent = provider->send("VpST"_fc, rec) ? int32_t(provider->send("VpSP"_fc, rec)) : rec;
  const int32_t sub = int32_t(provider->send("VpCr"_fc, &record, "VSub"_fc, 0));
  if (sub <= 0) return 0;
  provider->send("VpSS"_fc, sub, parent);
  VtLoSubUpdate(self, parent, record.volume, &info);
  CopyMount(self, parent, sub, true);
  return sub;
}

intptr_t vtloSVMakeParent(ModuleData* self, int32_t rec) {
  ModuleData* provider = ProviderOf(self);
  DbvData record;
  if (!provider || FetchRecord(self, rec, &record) || record.volume.IsValid(1) || provider->send("VpSP"_fc, rec))
    return 0;
  record.folder.Set(&record.volume);
  record.flags &= ~(0x10 | kRecordRemembered);
  record.name = record.volumeName;
  record.created = record.parentCreated;
  const int32_t parent = int32_t(provider->send("VpCr"_fc, &record, "VLcl"_fc, 0));
  if (parent <= 0) return 0;
  provider->send("VpSS"_fc, rec, parent);
  CopyMount(self, rec, parent, false);
  return parent;
}

intptr_t vtloGetIcon(ModuleData* self, int32_t* out, int32_t rec) {
  DbvData record;
  FetchRecord(self, rec, &record);
  if (IsSub(record)) *out = 20562;
  else if (ProviderOf(self) && ProviderOf(self)->send("VpTM"_fc, rec)) *out = 20561;
  else if (record.totalBytes > 0x4FFFFF) *out = 20563;
  else *out = 20560;
  return 0;
}

// The catalog tree class (live 0) or the live tree class (live 1) of a file
// system, 0 for none.
uint32_t TreeSig(uint32_t fsFlags, bool live) {
  if (fsFlags & (0x100000 | 0x800000 | 0x10000000)) return live ? "@VFL"_fc : "@tft"_fc;
  if (fsFlags & 0x200000) return live ? "@F3L"_fc : "@tf3"_fc;
  if (fsFlags & (0x400000 | 0x1000000)) return live ? "@NLT"_fc : "@tnt"_fc;
  return 0;
}

intptr_t vtloTGetSig(ModuleData*, const DbvData* record) { return TreeSig(record->fsFlags, false); }

intptr_t vtloTMake(ModuleData*, const DbvData* record) {
  const uint32_t sig = TreeSig(record->fsFlags, true);
  if (!sig) {
    DebugLogf(0x603, "vtloTMake - incorrect volume flags %x", intptr_t(record->fsFlags));
    return 0;
  }
  ClassData* cls = SpineLookup(sig);
  return cls ? cls->send("New "_fc) : 0;
}

intptr_t vtloEject(ModuleData* self, const TWinDisk* volume, int32_t* out) {
  VtLoData* d = VtLoOf(self);
  const int32_t polling = d->polling;
  d->polling = 1;
  *out = 0;
  hostio::WinDiskSetEject(volume);
  int done;
  while (!(done = hostio::WinDiskCheckEject(volume))) Thread()->MsgDelay(20, 0);
  if (done < 0) *out = done;
  d->ticker.Reset();
  d->polling = polling;
  return 0;
}

void AccessBuild(ClassData* cls) {
  ModDefine(cls, "VpAc"_fc, Hnd<vtloAccess>);
  ModDefine(cls, "vtSM"_fc, Hnd<vtloSaveMount>);
  ModDefine(cls, "VpRP"_fc, Hnd<vtloRemember>);
  ModDefine(cls, "VpGN"_fc, Hnd<vtloGetIcon>);
  ModDefine(cls, "VpSC"_fc, Hnd<vtloNewSub>);
  ModDefine(cls, "VpMP"_fc, Hnd<vtloSVMakeParent>);
  ModDefine(cls, "VRTS"_fc, Hnd<vtloTGetSig>);
  ModDefine(cls, "VRTM"_fc, Hnd<vtloTMake>);
  ModDefine(cls, "VREJ"_fc, Hnd<vtloEject>);
}

const ClassPart gAccessPart(VtLoParts(), AccessBuild);

}  // namespace
