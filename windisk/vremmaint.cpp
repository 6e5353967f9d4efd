// '@VRM' VRem: erase, rename, folder creation, deletes, identity and containment
// of a client volume, and the one-shot calls on the client daemon.
#include <cstring>
#include <string>

#include "network/network.h"
#include "spine/debuglog.h"
#include "spine/objects.h"
#include "spine/progress.h"
#include "windisk/pcvtop.h"
#include "windisk/textformat.h"
#include "windisk/vrem.h"
#include "windisk/vrtrk.h"

using hostio::PcFsVolInfo;
using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::TWinDisk;
using hostio::VPcFsFileData;
using hostio::VPcFsNodeInfo;

namespace {

constexpr int kReadOnlyVolume = -1103;
constexpr int kAlertKind = 17;
constexpr uint32_t kLongLabels = 0x400000;   // file-system flag: 32-character labels
constexpr int kShortLabel = 11, kLongLabel = 32;
// Ceiling on DeQD records without an answer. vremDelFile drains down to 7 before it sends another,
// so the count peaks at 8.
constexpr int32_t kMaxQueuedDeletes = 8;
// Reply capacities in bytes. The text size limits vremDbLocations to 5120 UTF-16 units, which fits
// the short length it passes to TPCString.
constexpr int32_t kReplyLarge = 32768, kReplyText = 10240;

bool VolumeValid(ModuleData* self) { return VRemTrackOf(self)->volume.IsValid(0) != 0; }
bool FolderValid(ModuleData* self) { return VRemTrackOf(self)->volInfo.m_rootFolder.IsValid(); }
// Most methods here test this before they open a transaction. A failed VRemReadVolInfo resets the
// volume, so from then on these methods answer kVRemNoVolume until a valid volume is set again.
bool Usable(ModuleData* self) { return VolumeValid(self) && FolderValid(self); }
bool AtRoot(ModuleData* self) { return VRemTrackOf(self)->volInfo.m_rootFolder.IsRoot(); }

void Alert(uint32_t key, std::initializer_list<intptr_t> words) {
  const TString format = LoadKString(kClientTextGroup, key);
  // Words that are not given stay zero. A caller may pass at most kMsgWords of them, and the
  // strings they point to must live until Alertf returns.
  intptr_t w[kMsgWords] = {};
  int i = 0;
  for (intptr_t v : words) w[i++] = v;
  Alertf(kAlertKind, &format, w);
}

// The user-interface name of a provider record, empty without a provider tree.
TString RecordName(ModuleData* self, int32_t refnum) {
  TString name;
  if (ModuleData* p = VRemTrackOf(self)->providers) p->send("PoMg"_fc, "VpFu"_fc, refnum, nullptr, &name);
  return name;
}

// Tells the volume's pool that the volume changed, and waits for its members.
void NotifyChanged(ModuleData* self) { TransBlock(self, "VXNR"_fc, self, 0); }

// The record of a folder operation: the volume, no folder, the name.
int SendFileData(ModuleData* self, uint32_t tag, const TPCString& name) {
  NqdFileData rec;
  rec.vol = VRemTrackOf(self)->volume;
  rec.name = name;
  return VRemSendRecord(self, tag, rec);
}

// Stands in where only the transaction's result matters. A notice handler has to be given even
// then: with none, vrrAvail answers kVRemUnexpected and stops the transaction on the first notice.
intptr_t IgnoreNotice(ModuleData*, ModuleData*, void*, uint32_t, const void*, int32_t) { return 0; }

// ---- Identity and containment ----

intptr_t vremPhysInfo(ModuleData* self, TWinDisk* volume, TPCFolderLoc* folder, int32_t* client) {
  VRemTrackData* t = VRemTrackOf(self);
  if (!Usable(self)) return kVRemNoVolume;
  if (volume) *volume = t->volume;
  if (folder) *folder = t->volInfo.m_rootFolder;
  if (client) *client = t->clientRefnum;
  return 0;
}

// Answers 0 for the same object, 1 when other lies below this folder and -1 when it does not;
// further values are error codes. Both must share class signature, client and volume before the
// folders are compared. An object on the same folder as this one gets -1, because the walk tests
// parents and not the starting folder.
intptr_t vremContains(ModuleData* self, ModuleData* other) {
  if (other == self) return 0;
  if (!other || other->cls->send("GCSg"_fc) != self->cls->send("GCSg"_fc)) return -1;
  if (!Usable(self)) return kVRemNoVolume;
  TWinDisk volume;
  TPCFolderLoc folder;
  int32_t client = 0;
  if (const intptr_t r = other->send("VPhI"_fc, &volume, &folder, &client)) return r;
  VRemTrackData* t = VRemTrackOf(self);
  if (client != t->clientRefnum || volume != t->volume) return -1;
  const TPCFolderLoc& mine = t->volInfo.m_rootFolder;
  // Up from the other's folder, each step confirmed by the client.
  for (TPCFolderLoc at = folder;;) {
    VPcFsNodeInfo node;
    if (const intptr_t r = self->send("VDGI"_fc, &at, &node)) return r;
    TPCFolderLoc parent;
    if (at.IsRoot() || at.GetParent(&parent) != 0 || !parent.IsValid()) return -1;
    if (parent == mine) return 1;
    at = parent;
  }
}

// ---- Erase ----

// The progress text of the erase (caption 'ErWN').
ModuleData* EraseProgress(ModuleData* self) {
  VRemTrackData* t = VRemTrackOf(self);
  const TString name = RecordName(self, t->volumeRefnum);
  const TString title = FormatText(kClientTextGroup, AtRoot(self) ? "VEPP"_fc : "SEPP"_fc,
                                   {ToWord(&name), ToWord(&t->clientName)});
  const TString caption = LoadKString(kClientTextGroup, "ErWN"_fc);
  ModuleData* progress = NewProgress(nullptr, "VEra"_fc, 16, &title, &caption);
  if (progress) progress->send("PgSH"_fc, 1);
  return progress;
}

// Runs a DrOp transaction: the folder goes first, then a DrCl record with an empty name, and the
// loop waits until vrrResult has stored the client's result. The progress object is optional, so
// each use of it is guarded.
intptr_t vremErase(ModuleData* self) {
  VRemTrackData* t = VRemTrackOf(self);
  if (!Usable(self)) return kVRemNoVolume;
  ModuleData* progress = EraseProgress(self);
  intptr_t r = self->send("vSTr"_fc, "DrOp"_fc, 0, &IgnoreNotice);
  if (r == 0) {
    r = VRemSendFolder(self, t->volInfo.m_rootFolder);
    if (r == 0) r = SendFileData(self, "DrCl"_fc, TPCString());
    bool stopped = false;
    while (r == 0 && !t->resultReceived) {
      // Asked before each wait, so that a stop reaches the client while it works.
      if (progress && !stopped) {
        if (const intptr_t stop = progress->send("PgPl"_fc, 1)) {
          // The stop code goes to the client once, and the loop then keeps waiting, because the
          // erase is over only when the client's result has arrived.
          t->transaction->send("nTSp"_fc, stop);
          stopped = true;
        }
      }
      r = t->transaction->send("nTWR"_fc);
    }
    if (r == 0) r = t->result;
    // Must come before VGIn below, which opens a transaction of its own and would get kVRemBusy
    // while this one exists. If a send failed before a result came, the argument 1 also stops the
    // client and waits for it.
    self->send("vDTr"_fc, 1);
  }
  if (progress) progress->send("PgCl"_fc);
  if (r == 0) self->send("VGIn"_fc, nullptr);
  NotifyChanged(self);
  return r;
}

// The interactive form of VZro: it refreshes the volume data, refuses a locked volume with an
// alert, asks, and erases only on kQueryAccepted. Otherwise the user's answer itself is the return
// value, so a nonzero return need not be an error.
intptr_t vremUZero(ModuleData* self) {
  VRemTrackData* t = VRemTrackOf(self);
  PcFsVolInfo info;
  if (const intptr_t r = self->send("VGIn"_fc, &info)) return r;
  const TString name = RecordName(self, t->volumeRefnum);
  if (info.m_locked) {
    Alert("VCEr"_fc, {ToWord(&name), ToWord(&t->clientName)});
    return kReadOnlyVolume;
  }
  TString question;
  if (AtRoot(self)) {
    question = FormatText(kClientTextGroup, "ErPt"_fc, {ToWord(&name), ToWord(&t->clientName)});
  } else {
    // Stays 0 without a provider tree, in which case RecordName also gives an empty parent name
    // and the question is still asked.
    int32_t parentRef = 0;
    if (t->providers) parentRef = int32_t(t->providers->send("PoMg"_fc, "VpSP"_fc, t->volumeRefnum));
    const TString parent = RecordName(self, parentRef);
    question = FormatText(kClientTextGroup, "SVEP"_fc, {ToWord(&name), ToWord(&parent), ToWord(&t->clientName)});
  }
  int32_t index = 0;
  const intptr_t words[kMsgWords] = {ToWord(&index), 0, ToWord(&question)};
  const int answer = Queryf(kQueryChoice, words);
  intptr_t r = answer;
  if (answer == kQueryAccepted) {
    r = self->send("VZro"_fc);
    if (r) Alert("ErTr"_fc, {r});
  }
  NotifyChanged(self);
  return r;
}

// ---- Folder creation and rename ----

// 'VDCr': on success the folder names the one asked for (a taken name is made
// under another name by the client, which does not tell it).
intptr_t vremDirCreate(ModuleData* self, const TPCString* name, TPCFolderLoc* parent) {
  VRemTrackData* t = VRemTrackOf(self);
  if (!Usable(self)) return kVRemNoVolume;
  if (!name || !parent) return kErrBadArgument;
  // The start can fail with kVRemBusy because another operation holds the transaction. Returning
  // here without vDTr matters, since vDTr would end that other operation.
  if (const intptr_t r = self->send("vSTr"_fc, "DrOp"_fc, 0, &IgnoreNotice)) return r;
  intptr_t r = VRemSendFolder(self, *parent);
  if (r == 0) r = SendFileData(self, "DeND"_fc, *name);
  if (r == 0) r = t->transaction->send("nTWD"_fc);
  self->send("vDTr"_fc, 1);
  if (r == 0) {
    // The caller's parent is overwritten only after the client reports success and the joined path
    // can be built: parent C:\a with name b becomes C:\a\b. On failure it keeps its old value.
    TPCFolderLoc made;
    if (made.Set(parent, name) == 0) *parent = made;
  }
  return r;
}

intptr_t vremRename(ModuleData* self, const TString* name) {
  VRemTrackData* t = VRemTrackOf(self);
  if (!Usable(self)) return kVRemNoVolume;
  if (!name) return kErrBadArgument;
  // Refreshes the stored volume data and proves that the client still has the folder. It runs
  // before the DrOp start because VGIn needs the transaction slot for itself.
  if (const intptr_t r = self->send("VGIn"_fc, nullptr)) return r;
  if (const intptr_t r = self->send("vSTr"_fc, "DrOp"_fc, 0, &IgnoreNotice)) return r;
  const TPCString newName = PcText(*name);
  const TPCFolderLoc folder = t->volInfo.m_rootFolder;
  intptr_t r = VRemSendFolder(self, folder);
  if (r == 0) r = SendFileData(self, "DeNN"_fc, newName);
  if (r == 0) r = t->transaction->send("nTWD"_fc);
  // The stored folder still carries the old name, so it is rebuilt from its parent: C:\a\old
  // renamed to new becomes C:\a\new. Without this, later requests would name a folder that is
  // gone. A root has no folder name in its path and stays as it is.
  if (r == 0 && !folder.IsRoot()) {
    TPCFolderLoc parent, renamed;
    if (folder.GetParent(&parent) == 0 && renamed.Set(&parent, &newName) == 0) t->volInfo.m_rootFolder = renamed;
  }
  self->send("vDTr"_fc, 1);
  NotifyChanged(self);
  return r;
}

// The interactive form of VRen. The entry starts with the name the client just reported, and a
// cancelled entry returns the user's answer without touching the volume.
intptr_t vremURename(ModuleData* self) {
  PcFsVolInfo info;
  if (const intptr_t r = self->send("VGIn"_fc, &info)) return r;
  VRemTrackData* t = VRemTrackOf(self);
  if (info.m_locked) {
    const TString name = RecordName(self, t->volumeRefnum);
    Alert("VCRe"_fc, {ToWord(&name), ToWord(&t->clientName)});
    return kVRemRefused;
  }
  // A root takes a volume label, of 32 or 11 characters depending on the file-system flag. A
  // folder takes the file system's own name limit, passed negated: a limit of 255 goes to the
  // query as -255.
  int32_t limit = (info.m_volFlags & kLongLabels) ? kLongLabel : kShortLabel;
  if (!AtRoot(self)) limit = -int32_t(info.m_maxNameLength);
  TString name = Text(info.m_name);
  const TString prompt = LoadKString(kClientTextGroup, "VRPt"_fc);
  const intptr_t words[kMsgWords] = {ToWord(&name), limit, ToWord(&prompt)};
  const int answer = Queryf(kQueryTextEntry, words);
  if (answer != kQueryAccepted) return answer;
  const intptr_t r = self->send("VRen"_fc, &name);
  if (r) Alert("ReTr"_fc, {r});
  return r;
}

// ---- Deletes ----

// Takes the item an answer names out of the table, its answer copied in; the
// folder is the one received. False when no item of that key is waiting.
bool TakeAnswered(VRemData* d, const VPcFsFileData& wire, PcFsItem* out) {
  // The key that SendItem put into the record comes back in m_block[1]. The item must be copied
  // out before the erase, because the pointer refers to the table's own entry.
  PcFsItem* item = VRemItem(d, wire.m_block[1]);
  if (!item) return false;
  VPcFsFileData answer = wire;
  answer.m_parFolder = d->folderIn;
  VRemFromWire(answer, item);
  *out = *item;
  d->items.erase(wire.m_block[1]);
  return true;
}

// Receives what the client sends during a Delt transaction. StDr announces that the next raw
// message, tag 0, is a folder; that folder then applies to the answers that follow until another
// replaces it. Each answer is matched to its waiting item by key, and a nonzero return makes
// vrrAvail stop the transaction.
intptr_t DeleteNotice(ModuleData* self, ModuleData* tran, void*, uint32_t tag, const void* body, int32_t length) {
  VRemData* d = VRemOf(self);
  switch (tag) {
    case "StDr"_fc:
      d->folderFollows = 1;
      return 0;
    case 0: {
      // A raw message that no StDr announced breaks the protocol. The flag is cleared at once, so
      // one StDr covers exactly one folder.
      if (!d->folderFollows) return kVRemUnexpected;
      d->folderFollows = 0;
      if (length < 0 || (size_t(length) > d->readBuffer.GetSize() && !d->readBuffer.SetSize(size_t(length))))
        return kErrNoMemory;
      if (const intptr_t r = tran->send("nTRd"_fc, d->readBuffer.MemPtr(), length)) return r;
      const int n = d->folderIn.NetImport(d->readBuffer.MemPtr(), length);
      return n < 0 ? n : 0;
    }
    case "DeCR"_fc:
    case "DeDR"_fc:
    case "DeDN"_fc: {
      VPcFsFileData wire;
      const int n = wire.NetImport(body, length);
      if (n < 0) return n;
      PcFsItem item;
      if (!TakeAnswered(d, wire, &item)) return kVRemBadReply;
      // The answer to an immediate delete goes back to the waiting vremDelNow through d->deleted,
      // so the target is not told. The other two answers are passed to the target.
      if (tag == "DeDN"_fc) {
        d->fileData = wire;
        d->fileData.m_parFolder = d->folderIn;
        d->deleted = item;
        d->dirReady = 1;
        return 0;
      }
      // DeCR answers a check and releases WaitReady. DeDR answers a queued delete, which nobody
      // waits for by name, so it only lowers the count that Flush watches.
      if (tag == "DeCR"_fc) d->dirReady = 1;
      else --d->outstanding;
      if (!d->target) return 0;
      return d->target->send(tag == "DeCR"_fc ? "Vdcr"_fc : "Vdre"_fc, &item);
    }
    default:
      return kVRemUnexpected;
  }
}

// Opens a delete session with deleter as the target of the answers, or with null just ends the
// current one. vremDelCheck and vremDelFile need this session, since they refuse to work without a
// transaction and a target.
intptr_t vremDelete(ModuleData* self, ModuleData* deleter) {
  VRemData* d = VRemOf(self);
  // The old transaction ends before the table is cleared, so an answer delivered while it winds
  // down still finds its item and target.
  self->send("vDTr"_fc, 1);
  // A new transaction knows nothing of folders sent in an earlier one. If this were kept,
  // SendFolderOnce would skip a folder the client has not received.
  d->lastFolder.Reset();
  d->folderFollows = 0;
  d->target = nullptr;
  d->items.clear();
  if (!deleter) return 0;
  if (!VolumeValid(self)) return kVRemNoVolume;
  d->outstanding = 0;
  d->flushPending = 0;
  d->folderIn.Reset();
  d->target = deleter;
  const intptr_t r = self->send("vSTr"_fc, "Delt"_fc, 0, &DeleteNotice);
  if (r) d->target = nullptr;
  return r;
}

// Sends the folder when it is not the last one sent.
int SendFolderOnce(ModuleData* self, const TPCFolderLoc& folder) {
  VRemData* d = VRemOf(self);
  // Items from one folder usually come in a row, so the folder travels only when it changes. It is
  // remembered after a successful send only; a failed one is sent again next time.
  if (d->lastFolder.IsValid() && d->lastFolder.Path().Identical(folder.Path())) return 0;
  if (const int r = VRemSendFolder(self, folder)) return r;
  d->lastFolder = folder;
  return 0;
}

// Sends the item under tag, kept in the table until its answer.
int SendItem(ModuleData* self, uint32_t tag, const PcFsItem& item) {
  VRemData* d = VRemOf(self);
  if (const int r = SendFolderOnce(self, item.folder)) return r;
  const uint32_t key = ++d->nextKey;
  VPcFsFileData wire;
  VRemToWire(item, key, &wire);
  // Stored before the record is sent, so that an answer arriving during the send can already find
  // the item. If the send fails no answer will come, and the entry is taken out again.
  d->items[key] = item;
  const int r = VRemSendRecord(self, tag, wire);
  if (r) d->items.erase(key);
  return r;
}

// Waits until the answer of the check or immediate delete sent: 0 or the code.
int WaitReady(ModuleData* self) {
  VRemData* d = VRemOf(self);
  VRemTrackData* t = VRemTrackOf(self);
  while (!d->dirReady) {
    // The transaction ended without the awaited answer. A result of 0 would look like success to
    // the caller, so it is turned into kVRemBadReply.
    if (t->resultReceived) return t->result ? t->result : kVRemBadReply;
    if (const intptr_t r = t->transaction->send("nTWR"_fc)) return int(r);
  }
  return 0;
}

// Sends one item as DeCK, follows it with DeFl and waits for its DeCR. The return value tells only
// whether the answer came; its content goes to the target through Vdcr before this returns.
intptr_t vremDelCheck(ModuleData* self, PcFsItem* item) {
  VRemData* d = VRemOf(self);
  if (!VRemTrackOf(self)->transaction || !d->target) return kVRemUnexpected;
  // Cleared before the send, because the answer may set it before WaitReady starts.
  d->dirReady = 0;
  if (const int r = SendItem(self, "DeCK"_fc, *item)) return r;
  if (const intptr_t r = VRemTrackOf(self)->transaction->send("nTSd"_fc, "DeFl"_fc, nullptr, 0)) return r;
  return WaitReady(self);
}

// Waits until at most limit queued deletes are unanswered.
int Flush(ModuleData* self, int32_t limit) {
  VRemData* d = VRemOf(self);
  VRemTrackData* t = VRemTrackOf(self);
  // Without a transaction no further answer can arrive, so a count above the limit is an error and
  // not something to wait for.
  if (!t->transaction) return d->outstanding > limit ? kVRemUnexpected : 0;
  d->flushPending = 1;
  bool waited = false;
  while (d->outstanding > limit) {
    if (t->resultReceived) return t->result ? t->result : kVRemBadReply;
    // The first turn only waits, since answers may already be on their way; DeFl goes out once,
    // and only if that was not enough. With 8 outstanding and a limit of 7, a single answer in the
    // first wait ends the loop with no DeFl sent.
    if (waited && d->flushPending) {
      d->flushPending = 0;
      if (const intptr_t r = t->transaction->send("nTSd"_fc, "DeFl"_fc, nullptr, 0)) return int(r);
    }
    if (const intptr_t r = t->transaction->send("nTWR"_fc)) return int(r);
    waited = true;
  }
  return 0;
}

// Queues a delete and normally returns before its answer, which reaches the target later through
// Vdre. Success here therefore means sent, not deleted; vremDelFlush waits for the rest.
intptr_t vremDelFile(ModuleData* self, PcFsItem* item) {
  VRemData* d = VRemOf(self);
  if (!VRemTrackOf(self)->transaction || !d->target) return kVRemUnexpected;
  if (d->outstanding >= kMaxQueuedDeletes)
    if (const int r = Flush(self, kMaxQueuedDeletes - 1)) return r;
  // The count rises only after a successful send, so each unit of it stands for a DeDR still to
  // come.
  if (const int r = SendItem(self, "DeQD"_fc, *item)) return r;
  ++d->outstanding;
  d->flushPending = 1;
  return 0;
}

// Deletes one item and waits, then overwrites the caller's item with the answered one. It needs a
// transaction but no target, because the answer returns in place.
intptr_t vremDelNow(ModuleData* self, PcFsItem* item) {
  VRemData* d = VRemOf(self);
  if (!VRemTrackOf(self)->transaction) return kVRemUnexpected;
  d->dirReady = 0;
  if (const int r = SendItem(self, "DeDN"_fc, *item)) return r;
  if (const int r = WaitReady(self)) return r;
  *item = d->deleted;
  return 0;
}

intptr_t vremDelFlush(ModuleData* self) { return Flush(self, 0); }

// ---- One-shot calls ----

int RemoteCall(ModuleData* self, uint32_t command, uint32_t subcommand, const void* send, int32_t sendLength,
               void* reply, int32_t capacity, int32_t* replyLength) {
  VRemTrackData* t = VRemTrackOf(self);
  // Set to 0 before the connection test, so a caller never reads an old length after an early
  // return. After the call it is stored even when the call failed.
  if (replyLength) *replyLength = 0;
  if (!t->connection) return kNetNoClient;
  NetRPC call;
  call.command = command;
  call.subcommand = subcommand;
  call.sendBuffer = send;
  call.sendLength = sendLength;
  call.replyBuffer = reply;
  call.replyCapacity = capacity;
  call.service = TString(kClientService);
  const int r = int(t->connection->send("nRPC"_fc, &call));
  if (replyLength) *replyLength = call.replyLength;
  return r;
}

// Asks the client daemon for a folder. The caller's folder is reset first and set only after a
// complete import, so on failure it is left invalid.
intptr_t vremGetRemoteFolder(ModuleData* self, TPCFolderLoc* out) {
  if (!out) return kErrBadArgument;
  out->Reset();
  TMemory reply;
  if (!reply.SetSize(kReplyLarge)) return kErrNoMemory;
  int32_t n = 0;
  if (const int r = RemoteCall(self, "VAcc"_fc, "GReF"_fc, nullptr, 0, reply.MemPtr(), kReplyLarge, &n)) return r;
  TPCFolderLoc folder;
  const int imported = folder.NetImport(reply.MemPtr(), n);
  if (imported < 0) return imported;
  *out = folder;
  return 0;
}

// A plain file name: no separator, no drive, not "." or "..".
bool PlainName(const TString& name) {
  // Accepts report.txt, but refuses sub\report.txt, C:report.txt and the empty name, each of which
  // could lead outside the folder the name is joined to.
  const std::u16string s(name.GetBuffer(), size_t(name.Length()));
  return !s.empty() && s != u"." && s != u".." && s.find_first_of(u"\\/:") == std::u16string::npos;
}

intptr_t vremBuildIntvFilePath(ModuleData* self, TString* path, const TString* name) {
  if (!path || !name) return kErrBadArgument;
  *path = TString();
  if (!PlainName(*name)) return kVRemRefused;
  TPCFolderLoc folder;
  if (const intptr_t r = self->send("VGRF"_fc, &folder)) return r;
  // No valid folder from the client is not an error: the result is 0 with an empty path, so
  // callers must test the path as well as the code.
  if (!folder.IsValid()) return 0;
  TPCFileLoc file;
  const TPCString fileName = PcText(*name);
  if (const int r = file.Set(&folder, &fileName); r < 0) return r;
  *path = Text(file.Path());
  return 0;
}

intptr_t vremDbFlags(ModuleData* self, uint32_t* out) {
  if (!out) return kErrBadArgument;
  *out = 0;
  uint32_t flags = 0;
  int32_t n = 0;
  const int r = RemoteCall(self, "WSUt"_fc, "W2Fl"_fc, nullptr, 0, &flags, sizeof flags, &n);
  if (r) return r;
  // Only a reply of exactly 4 bytes counts. The value is little-endian on the wire, and GetLE32
  // reads it correctly whatever the byte order of this machine.
  if (n != int32_t(sizeof flags)) return kVRemBadReply;
  *out = hostio::GetLE32(reinterpret_cast<const uint8_t*>(&flags));
  return 0;
}

intptr_t vremDbLocations(ModuleData* self, TPCString* out) {
  if (!out) return kErrBadArgument;
  out->Clear();
  TMemory reply;
  if (!reply.SetSize(kReplyText)) return kErrNoMemory;
  int32_t n = 0;
  if (const int r = RemoteCall(self, "WSUt"_fc, "W2DL"_fc, nullptr, 0, reply.MemPtr(), kReplyText, &n)) return r;
  const auto* b = static_cast<const uint8_t*>(reply.MemPtr());
  std::u16string text;
  // The reply is little-endian UTF-16 without a length in front. The condition leaves out an odd
  // last byte: 5 bytes give 2 characters.
  for (int32_t i = 0; i + 1 < n; i += 2) text.push_back(char16_t(hostio::GetLE16(b + i)));
  *out = TPCString(text.data(), short(text.size()));
  return 0;
}

intptr_t vremGetWinCode(ModuleData* self, TString* out) {
  if (!out) return kErrBadArgument;
  *out = TString();
  TMemory reply;
  if (!reply.SetSize(kReplyText)) return kErrNoMemory;
  int32_t n = 0;
  if (const int r = RemoteCall(self, "VAcc"_fc, "GWnC"_fc, nullptr, 0, reply.MemPtr(), kReplyText, &n)) return r;
  TPCString code;
  const int imported = code.NetImport(reply.MemPtr(), n);
  if (imported < 0) return imported;
  *out = Text(code);
  return 0;
}

// ---- The client's event script ----

constexpr int kEventTextGroup = 16600;  // the executions' event names

}  // namespace

// Joins the arguments into one line with a space between them. Empty arguments at the end are
// dropped, but those in the middle are kept as a quoted empty string so later ones hold their
// position: a, empty, b c, empty gives a "" "b c". A null array gives an empty text.
TString VRemJoinScriptArgs(const TString* args) {
  int count = 0;
  for (int i = 0; args && i < kScriptArgsMax; ++i)
    if (args[i].Length() > 0) count = i + 1;
  std::u16string text;
  for (int i = 0; i < count; ++i) {
    std::u16string a(args[i].GetBuffer(), size_t(args[i].Length()));
    std::erase(a, u'"');  // would group or end a run on the client
    if (i > 0) text += u' ';
    if (a.empty() || a.find_first_of(u" \t") != std::u16string::npos) text += u'"' + a + u'"';
    else text += a;
  }
  return TString(text.data(), text.size());
}

namespace {

// 'VScT' (TString* answer text out, event key, const char* caller, const
// TString* args (kScriptArgsMax) or 0, end event key or 0, end args or 0,
// const TString* intervention file path or 0).
intptr_t vremScriptTrig(ModuleData* self, TString* text, uint32_t event, const char* caller, const TString* args,
                        uint32_t endEvent, const TString* endArgs, const TString* intervention) {
  if (text) text->Clear();
  NqdScriptTrig trig;
  trig.event = PcText(LoadKString(kEventTextGroup, event));
  trig.argStr = PcText(VRemJoinScriptArgs(args));
  // The end arguments are used only along with an end event; without one, both end fields stay
  // empty.
  if (endEvent) {
    trig.endEvent = PcText(LoadKString(kEventTextGroup, endEvent));
    trig.endArgStr = PcText(VRemJoinScriptArgs(endArgs));
  }
  if (intervention && intervention->Length() > 0) {
    const TPCString path = PcText(*intervention);
    trig.interventionFileLoc.SetPath(&path);
  }
  TMemory send, reply;
  const int size = trig.NetStoreSize();
  if (size < 0 || !send.SetSize(size_t(size)) || !reply.SetSize(kReplyLarge)) return kErrNoMemory;
  if (const int n = trig.NetExport(send.MemPtr(), size); n < 0) return n;
  int32_t n = 0;
  const int r = RemoteCall(self, "ScTg"_fc, 0, send.MemPtr(), size, reply.MemPtr(), kReplyLarge, &n);
  const TString from = TString::FromUtf8(caller ? caller : "VScT");
  DebugLogf(0x605, "%s: the client's event script, %E", &from, intptr_t(r));
  if (r) return r;
  // An empty reply counts as success with nothing to report, and the text stays cleared from the
  // start of the method.
  if (n == 0) return 0;
  NqdTrigResult result;
  if (const int imported = result.NetImport(reply.MemPtr(), n); imported < 0) return imported;
  return VRemScriptAnswer(result, text);
}

// A new controller of the class on this volume's client connection, set up with the
// transaction layer's words and then the extra ones: it, or 0 without the class or
// when it cannot be set up.
template <typename... Words>
ModuleData* NewController(ModuleData* self, uint32_t sig, Words... words) {
  ClassData* cls = SpineLookup(sig);
  auto* obj = cls ? FromWord<ModuleData*>(cls->send("New "_fc)) : nullptr;
  if (!obj) return nullptr;
  VRemTrackData* t = VRemTrackOf(self);
  // The words follow the parameter order of vrrSetup, where a null folder means that the root
  // folder is derived from the volume. A setup that fails leaves an object to dispose of, so the
  // caller gets either a working controller or 0.
  if (obj->send("Setu"_fc, t->connection, t->providers, t->clientRefnum, t->volumeRefnum, &t->volume,
                static_cast<const TPCFolderLoc*>(nullptr), words...) != 0) {
    obj->send("Dspo"_fc);
    obj = nullptr;
  }
  return obj;
}

// The client's registry controller and database controller of the kind.
intptr_t vremRegController(ModuleData* self, intptr_t) { return ToWord(NewController(self, kRegClientSig)); }
intptr_t vremDbController(ModuleData* self, intptr_t, intptr_t kind) {
  return ToWord(NewController(self, kDbClientSig, int32_t(kind)));
}

}  // namespace

// Turns the client's result into a local code: 0 stays 0, 1 becomes kErrScriptRefused and other
// values kErrScriptFailed. The text is filled before that, so file contents sent along with a
// failure still reach the caller.
int VRemScriptAnswer(const NqdTrigResult& result, TString* text) {
  if (text) {
    if (result.filePresent) *text = Text(result.fileContents);
    else text->Clear();
  }
  if (result.result == 0) return 0;
  return result.result == 1 ? kErrScriptRefused : kErrScriptFailed;
}

// Binds the keys by which these methods are reached, also from one another: vremUZero sends VZro
// and vremURename sends VRen. The keys vSTr, vDTr, VGIn and VDGI that they rely on are bound in
// VRemTrackClassBuild, so a changed key must be changed at both its binding and its senders.
void VRemMaintBuild(ClassData* cls) {
  ModDefine(cls, "VPhI"_fc, Hnd<vremPhysInfo>);
  ModDefine(cls, "VCon"_fc, Hnd<vremContains>);
  ModDefine(cls, "VZro"_fc, Hnd<vremErase>);
  ModDefine(cls, "VUZo"_fc, Hnd<vremUZero>);
  ModDefine(cls, "VDCr"_fc, Hnd<vremDirCreate>);
  ModDefine(cls, "VRen"_fc, Hnd<vremRename>);
  ModDefine(cls, "VURn"_fc, Hnd<vremURename>);
  ModDefine(cls, "Vdel"_fc, Hnd<vremDelete>);
  ModDefine(cls, "Vdch"_fc, Hnd<vremDelCheck>);
  ModDefine(cls, "VdeF"_fc, Hnd<vremDelFile>);
  ModDefine(cls, "Vdnw"_fc, Hnd<vremDelNow>);
  ModDefine(cls, "Vofh"_fc, Hnd<vremDelFlush>);
  ModDefine(cls, "VGRF"_fc, Hnd<vremGetRemoteFolder>);
  ModDefine(cls, "VBIF"_fc, Hnd<vremBuildIntvFilePath>);
  ModDefine(cls, "vDbf"_fc, Hnd<vremDbFlags>);
  ModDefine(cls, "vDbL"_fc, Hnd<vremDbLocations>);
  ModDefine(cls, "vGWC"_fc, Hnd<vremGetWinCode>);
  ModDefine(cls, "VScT"_fc, Hnd<vremScriptTrig>);
  ModDefine(cls, "vRCo"_fc, Hnd<vremRegController>);
  ModDefine(cls, "vACo"_fc, Hnd<vremDbController>);
}
