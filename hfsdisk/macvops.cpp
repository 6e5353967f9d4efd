// '@MVR' MacVRem: folder creation, rename and erase of a Mac client's volume, its
// boot blocks, its identity and whether it holds another volume.
#include <cstring>
#include <set>

#include "hfsdisk/macpro.h"
#include "hfsdisk/macvrem.h"
#include "network/network.h"
#include "spine/kernel.h"
#include "spine/progress.h"

namespace {

// Carries out short operations on one volume object and answers questions about where it lies. The
// direct methods require a volume reference and a top folder, both kept in the track slice with
// the station and the current transaction. The methods that ask the user first read the record
// with 'VGIn', turn away a locked volume, put their question, and then send the direct method to
// the same object. Folder creation, rename and erase go through a transaction on the delete
// service, while boot blocks travel in a single RPC.
constexpr int kAlertKind = 17;
constexpr int kQueryErase = 34;
// HFS allows 27 bytes in a volume name but 31 in a folder name, so a rename picks its limit by
// whether the top folder is the root.
constexpr int kWholeNameMax = 27, kFolderNameMax = 31;
constexpr uint32_t kRootParent = 1;  // the parent id of a volume's root folder

MacVRemTrackData* td(ModuleData* self) { return MacTrackOf(self); }
uint32_t Top(ModuleData* self) { return MacTopFolder(td(self)->info); }
bool Usable(ModuleData* self) { return td(self)->volRef && Top(self); }
// False means that the object stands for a single folder of the volume, which changes the name
// limit, the texts shown and the access to boot blocks.
bool Whole(ModuleData* self) { return Top(self) == uint32_t(kMacRootFolder); }

// The words fill the front of a zeroed array, so the unused ones are 0. A caller may pass at most
// kMsgWords of them, and strings go in as pointers that must stay alive during the call.
TString Format(uint32_t key, std::initializer_list<intptr_t> words) {
  intptr_t w[kMsgWords] = {};
  int i = 0;
  for (intptr_t v : words) w[i++] = v;
  TString out;
  out.SPrintf(LoadKString(kMacTrackTexts, key), w);
  return out;
}
void Alert(uint32_t key, std::initializer_list<intptr_t> words) {
  const TString text = Format(key, words);
  Alertf(kAlertKind, &text, nullptr);
}

// The display name of a volume record, empty without a provider.
TString DisplayName(ModuleData* self, int32_t rec) {
  TString name;
  if (ModuleData* p = td(self)->provider) p->send("VpFu"_fc, rec, nullptr, &name);
  return name;
}

// Tells the volume's pool that the volumes may have changed, and waits for it.
void NotifyChanged(ModuleData* self) { TransBlock(self, "VXNR"_fc, self, 0); }

// The receive handler for commands of which only the final result matters: a message that arrives
// is dropped.
intptr_t Ignore(ModuleData*, ModuleData*, void*, uint32_t, const void*, int32_t) { return 0; }

// A name as a counted Mac name of at most max bytes: 0, or -1013 (bad name).
int MacName(const TString& name, uint8_t* field, int max) {
  uint8_t bytes[256] = {};
  // The conversion has room for 255 bytes, more than either limit, so an overlong name is refused
  // rather than cut: 28 bytes under a limit of 27 give n = 28 and the error. An empty name gives n
  // = 0 and fails too.
  const int n = TStringToMacAnsi(name, bytes, 255, 0);
  if (n <= 0 || n > max) return MapMacError(-37);
  // The length byte comes first, so "ABC" is stored as 3, 'A', 'B', 'C' and the field needs max +
  // 1 bytes.
  field[0] = uint8_t(n);
  std::memcpy(field + 1, bytes, size_t(n));
  return 0;
}

// One command on the delete service with an RFFileData message: the first
// error, else the command's result. The transaction ends without stop.
int FolderCommand(ModuleData* self, uint32_t command, uint32_t tag, uint32_t folder, const TString& name,
                  int nameMax) {
  RFFileData rec{};
  rec.volRef = td(self)->volRef;
  rec.folderId = folder;
  // The name is checked before the transaction starts, so a bad name sends nothing to the client.
  if (const int r = MacName(name, rec.name, nameMax)) return r;
  rec.Marshall();
  const TString service(kMacDelService);
  if (const intptr_t r = self->send("vSTr"_fc, command, 0, &Ignore, &service, 0, 0)) return int(r);
  ModuleData* tran = td(self)->transaction;
  intptr_t r = tran->send("nTSd"_fc, tag, &rec, int32_t(sizeof rec));
  if (r == 0) r = tran->send("nTWD"_fc);
  // Sent even when the send or the wait failed, so that a started transaction does not stay open.
  // Its own answer is not looked at, and r keeps the command's result.
  self->send("vDTr"_fc, 0);
  return int(r);
}

intptr_t mvrDirCreate(ModuleData* self, const TString* name, uint32_t low, uint32_t high) {
  if (!Usable(self)) return kMacNoVolume;
  // The folder id comes in two 32-bit halves, but the record has room for the low one only, so a
  // nonzero high half is refused instead of being cut off.
  if (!name || high) return kErrBadArgument;
  return FolderCommand(self, "DCrt"_fc, "DeND"_fc, low, *name, kFolderNameMax);
}

intptr_t mvrRename(ModuleData* self, const TString* name) {
  if (!Usable(self)) return kMacNoVolume;
  if (!name) return kErrBadArgument;
  if (const intptr_t r = self->send("VGIn"_fc, nullptr)) return r;
  // The top folder's own id is sent, so renaming a whole volume means renaming its root folder.
  const int r = FolderCommand(self, "DRen"_fc, "DeNN"_fc, Top(self), *name, Whole(self) ? kWholeNameMax : kFolderNameMax);
  if (r == 0) {
    self->send("VGIn"_fc, nullptr);  // the record takes the new name
    NotifyChanged(self);
  }
  return r;
}

// The user's refusal also gives 0, so a result of 0 does not prove that the name was changed.
intptr_t mvrURename(ModuleData* self) {
  HfsDiskInfo info;
  if (const intptr_t r = self->send("VGIn"_fc, &info)) return r;
  MacVRemTrackData* t = td(self);
  if (MacInfoByte(info, 24)) {
    const TString name = DisplayName(self, t->volumeRefnum);
    Alert("VCRe"_fc, {ToWord(&name), ToWord(&t->stationName)});
    return kMacLockedVolume;
  }
  TString name;
  // The current name is the entry's starting text. The query gets a pointer to this same string,
  // which is then sent on as the new name.
  MacAnsiToTString(info.topName, -1, &name, kFolderNameMax);
  const TString prompt = LoadKString(kMacTrackTexts, "VRPt"_fc);
  const intptr_t words[kMsgWords] = {ToWord(&name), Whole(self) ? kWholeNameMax : kFolderNameMax, ToWord(&prompt)};
  if (Queryf(kQueryTextEntry, words) != kQueryAccepted) return 0;
  const intptr_t r = self->send("VRen"_fc, &name);
  if (r) Alert("ReTr"_fc, {r});
  return r;
}

// ---- Erase ----

ModuleData* EraseProgress(ModuleData* self) {
  // The result may be null, and mvrErase then runs without showing progress or offering a stop.
  // Otherwise the caller must close it with 'PgCl'.
  MacVRemTrackData* t = td(self);
  const TString name = DisplayName(self, t->volumeRefnum);
  const TString title = Format(Whole(self) ? "VEPP"_fc : "SEPP"_fc, {ToWord(&name), ToWord(&t->stationName)});
  const TString caption = LoadKString(kMacTrackTexts, "ErWN"_fc);
  ModuleData* progress = NewProgress(nullptr, "VEra"_fc, 16, &title, &caption);
  if (progress) progress->send("PgSH"_fc, 1);
  return progress;
}

intptr_t mvrErase(ModuleData* self) {
  MacVRemTrackData* t = td(self);
  if (!Usable(self)) return kMacNoVolume;
  ModuleData* progress = EraseProgress(self);
  const TString service(kMacDelService);
  intptr_t r = self->send("vSTr"_fc, "DClr"_fc, 0, &Ignore, &service, 0, 0);
  if (r == 0) {
    // Keeps the stop from being sent twice. After sending it the loop goes on waiting, because the
    // client still has to deliver its result, and that result becomes the answer.
    bool stopped = false;
    while (!t->resultArrived) {
      // Asked before each wait, so that a stop reaches the client while it works.
      if (progress && !stopped) {
        if (const intptr_t stop = progress->send("PgPl"_fc, 1)) {
          t->transaction->send("nTSp"_fc, stop);
          stopped = true;
        }
      }
      // A failed wait leaves the loop with r set, so t->result, which has not arrived, is not read
      // below.
      if ((r = t->transaction->send("nTWR"_fc)) != 0) break;
    }
    if (r == 0) r = t->result;
    self->send("vDTr"_fc, 0);
  }
  if (progress) progress->send("PgCl"_fc);
  if (r == 0) self->send("VGIn"_fc, nullptr);
  // Sent after a failure or a stop as well, since part of the contents may be gone by then.
  NotifyChanged(self);
  return r;
}

intptr_t mvrUErase(ModuleData* self) {
  MacVRemTrackData* t = td(self);
  HfsDiskInfo info;
  if (const intptr_t r = self->send("VGIn"_fc, &info)) return r;
  const TString name = DisplayName(self, t->volumeRefnum);
  if (MacInfoByte(info, 24)) {
    Alert("VCEr"_fc, {ToWord(&name), ToWord(&t->stationName)});
    return kMacLockedVolume;
  }
  TString question;
  if (Whole(self)) {
    question = Format("ErPt"_fc, {ToWord(&name), ToWord(&t->stationName)});
  } else {
    // Without a provider the record is 0, and DisplayName gives an empty parent name.
    const auto parentRec = t->provider ? int32_t(t->provider->send("VpSP"_fc, t->volumeRefnum)) : 0;
    const TString parent = DisplayName(self, parentRec);
    question = Format("SVEP"_fc, {ToWord(&name), ToWord(&parent), ToWord(&t->stationName)});
  }
  int32_t index = 0;
  const intptr_t words[kMsgWords] = {ToWord(&index), 0, ToWord(&question)};
  // r first holds the query's answer and is replaced by the erase's result only on acceptance. A
  // refusal therefore returns the query's code, unlike mvrURename, which returns 0.
  intptr_t r = Queryf(kQueryErase, words);
  if (r == kQueryAccepted) {
    r = self->send("VZro"_fc);
    if (r) Alert("ErTr"_fc, {r});
  }
  NotifyChanged(self);
  return r;
}

// ---- Identity and containment ----

intptr_t mvrPhysInfo(ModuleData* self, uint32_t* volRef, int32_t* station, intptr_t* zero, uint32_t* top) {
  if (!Usable(self)) return kMacNoVolume;
  if (volRef) *volRef = td(self)->volRef;
  if (station) *station = td(self)->station;
  if (zero) *zero = 0;
  if (top) *top = Top(self);
  return 0;
}

// Climbs from the other volume's top folder towards the root, looking for this one's top folder.
// With mine = 20 and a top of 40 whose parent is 30, whose parent is 20, the second round answers
// 1.
intptr_t mvrContains(ModuleData* self, ModuleData* other) {
  if (other == self) return 0;
  if (!other || other->cls->send("GCSg"_fc) != self->cls->send("GCSg"_fc)) return -1;
  if (!Usable(self)) return kMacNoVolume;
  uint32_t volRef = 0, top = 0;
  int32_t station = 0;
  if (const intptr_t r = other->send("VPhI"_fc, &volRef, &station, nullptr, &top)) return r;
  // Folder ids can be compared only within one volume of one station.
  if (volRef != td(self)->volRef || station != td(self)->station) return -1;
  const uint32_t mine = Top(self);
  std::set<uint32_t> met;
  // Each round compares the parent and not the folder itself, so two objects with the same top
  // folder do not contain each other: the climb passes it and ends at the root with -1.
  for (uint32_t at = top; at != kRootParent && at != 0;) {
    // A folder met twice means that the parents form a ring, such as 30 to 40 to 30, which would
    // otherwise never end.
    if (!met.insert(at).second) return kMacPathLoop;
    VMacDirInfo dir;
    if (const intptr_t r = self->send("VDGI"_fc, at, 0, &dir)) return r;
    const auto parent = uint32_t(dir.parentId);
    if (parent == mine) return 1;
    if (at == uint32_t(kMacRootFolder)) break;
    at = parent;
  }
  return -1;
}

// ---- Boot blocks ----

intptr_t mvrBootBlocks(ModuleData* self, intptr_t read, MacBootInfo* buffer) {
  MacVRemTrackData* t = td(self);
  if (!Usable(self)) return kMacNoVolume;
  if (!buffer) return kErrBadArgument;
  // A folder volume gets through only when its top folder equals info.tail[0]. The refusal code
  // tells a read from a write.
  if (!Whole(self) && Top(self) != t->info.tail[0]) return read ? kMacBootFolderRead : kMacBootFolderWrite;
  if (const intptr_t r = self->send("VGIn"_fc, nullptr)) return r;
  if (!t->connection) return kNetNoClient;
  NetRPC call;
  call.command = read ? "RBBk"_fc : "WBBk"_fc;
  call.service = TString(kMacVolService);
  if (read) {
    call.replyBuffer = buffer;
    call.replyCapacity = int32_t(sizeof *buffer);
  } else {
    // Converts the caller's buffer in place for sending. The second Marshall after the call turns
    // it back, even when the call failed, so the buffer must be writable for a write too. A read
    // is converted only once, from the reply.
    buffer->Marshall();
    call.sendBuffer = buffer;
    call.sendLength = int32_t(sizeof *buffer);
  }
  intptr_t r = t->connection->send("nRPC"_fc, &call, t->volRef, 0, 0, 0, 0, 0, 0, 0, t->volRef);
  buffer->Marshall();
  if (r == 0 && read && call.replyLength != int32_t(sizeof *buffer)) r = kMacShortReply;
  return r;
}

intptr_t mvrCanRestoreState(ModuleData*) { return 1; }
intptr_t mvrSnapshotCompat(ModuleData*, uint32_t sig) { return sig == "@ths"_fc ? 1 : 0; }

}  // namespace

// The methods reach one another by these names: 'VURn' needs 'VRen', 'VUZo' needs 'VZro', and
// 'VCon' sends 'VPhI' to the other volume.
void MacVOpsBuild(ClassData* cls) {
  ModDefine(cls, "VDCr"_fc, Hnd<mvrDirCreate>);
  ModDefine(cls, "VRen"_fc, Hnd<mvrRename>);
  ModDefine(cls, "VURn"_fc, Hnd<mvrURename>);
  ModDefine(cls, "VZro"_fc, Hnd<mvrErase>);
  ModDefine(cls, "VUZo"_fc, Hnd<mvrUErase>);
  ModDefine(cls, "VPhI"_fc, Hnd<mvrPhysInfo>);
  ModDefine(cls, "VCon"_fc, Hnd<mvrContains>);
  ModDefine(cls, "VRWB"_fc, Hnd<mvrBootBlocks>);
  ModDefine(cls, "VCRS"_fc, Hnd<mvrCanRestoreState>);
  ModDefine(cls, "VSnC"_fc, Hnd<mvrSnapshotCompat>);
}
