// '@MVT' MacVRemTrack: the client's volume list kept in step with the provider's
// records, one volume's information, and the volume queries.
#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "almo/almodb.h"
#include "hfsdisk/macpro.h"
#include "hfsdisk/mactrack.h"
#include "network/network.h"
#include "spine/kernel.h"

namespace {

// Keeps the provider's records in step with the volumes a client reports, and answers queries
// about one volume. MacRefreshList compares the client's list with the known table: new volumes go
// through AddVolume, changed and vanished ones through UpdateOne. Both fetch with MacFetchInfo and
// write with MacUpdateRecord, where a zero volume reference means offline. The size, date and name
// queries go the same way through mvtGetInfo, so asking them also refreshes the record of an open
// volume. Requests share the slice's one receive buffer, so a reply is copied out before the next
// one.
constexpr uint32_t kVolumeAttribute = 256;
constexpr int kAlertKind = 17;
constexpr int32_t kInfoReply = int32_t(sizeof(RFVolInfo));  // 224
constexpr int32_t kDirReply = int32_t(sizeof(MacDirInfo));  // 136
constexpr int32_t kItemSize = int32_t(sizeof(RFVolItem));   // 12

MacVRemTrackData* td(ModuleData* self) { return MacTrackOf(self); }

TString MacText(const uint8_t* bytes, int room) {
  TString t;
  MacAnsiToTString(bytes, -1, &t, room);
  return t;
}

// Widened to 64 bits before the multiplication: 8388608 blocks make 4294967296 bytes, which 32
// bits would turn into 0.
uint64_t Bytes512(uint32_t longBlock) { return uint64_t(LongBlockToBlock(LongBlock(longBlock))) * 512; }

struct Guard {
  int32_t& n;
  explicit Guard(int32_t& c) : n(c) { ++n; }
  ~Guard() { --n; }
};

// The client's volume list: 0 or the request's failure; -1 for a trailing piece.
int FetchList(ModuleData* self, std::vector<RFVolItem>* out) {
  out->clear();
  if (int r = MacVolRequest(self, "VLst"_fc, 0, 0)) return r;
  MacVRemTrackData* d = td(self);
  // Items are 12 bytes, so 36 bytes are three items and 40 are refused. A list too long for the
  // buffer is refused as well: it is cut at 32768 bytes, which is 2730 items and 8 bytes over.
  if (d->received % kItemSize) return -1;
  const auto* p = static_cast<const uint8_t*>(d->buffer.MemPtr());
  for (int32_t at = 0; at < d->received; at += kItemSize) {
    RFVolItem item;
    std::memcpy(&item, p + at, sizeof item);
    item.Marshall();
    out->push_back(item);
  }
  return 0;
}

// A failed request or a short reply resets *out. A complete reply fills *out even if the client
// reports an error for the folder, and that error is then the answer, so callers go by the return
// value and not by the contents.
int DirInfo(ModuleData* self, uint32_t folder, uint32_t second, VMacDirInfo* out) {
  MacVRemTrackData* d = td(self);
  if (!d->volRef) return kMacNoVolume;
  int r = MacVolRequest(self, "DInf"_fc, folder, second);
  if (r == 0 && d->received < kDirReply) r = kMacShortReply;
  if (r) {
    if (out) out->Reset();
    return r;
  }
  MacDirInfo wire;
  std::memcpy(&wire, d->buffer.MemPtr(), sizeof wire);
  VMacDirInfo v;
  MacToVMacDirInfo(&wire, &v, 1);
  if (out) *out = v;
  return v.result;  // a folder the client could not read is not a success
}

// Refreshes one record from the client.
void UpdateOne(ModuleData* self, int32_t rec, uint32_t volRef) {
  HfsDiskInfo info;
  uint32_t ref = volRef;
  const int r = MacFetchInfo(self, &ref, &info);
  // Only a volume the client no longer knows puts the record offline. After another failure, such
  // as a short reply, nothing is known about the volume.
  if (r != 0 && r != kMacNoVolume) return;  // the record keeps what it had
  MacUpdateRecord(self, false, &rec, r ? 0 : ref, info);
}

void AlertTwin(ModuleData* self, const TString& volume) {
  TString text;
  const intptr_t words[] = {ToWord(&td(self)->stationName), ToWord(&volume)};
  text.SPrintf(LoadKString(kMacTrackTexts, "Dupv"_fc), words);
  Alertf(kAlertKind, &text, nullptr);
}

// Finds the record for a volume new to the table, or makes one. An exact match of identity, name
// and creation date wins; next comes a record with the same date, then one with the same name, so
// a renamed volume can keep its record. With none of these, chosen stays 0 and MacUpdateRecord
// creates a record.
int AddVolume(ModuleData* self, int32_t* rec, uint32_t* volRef) {
  MacVRemTrackData* d = td(self);
  HfsDiskInfo info;
  if (int r = MacFetchInfo(self, volRef, &info)) {
    *rec = 0;
    *volRef = 0;
    return r;
  }
  const uint32_t identity = MacVolIdentity(info, d->identity);
  const TString name = MacText(info.b132, 27);
  const auto exact = int32_t(d->provider->send("VpLt"_fc, kMacClassClient, identity, &name, info.words[0]));
  // A second volume fits a record that is already taken. It is left out of the known table and so
  // comes here again at each refresh; the mark 2 keeps the alert from being repeated. With marks
  // 1, 2, 2 only the first raises it.
  if (exact && d->matches.count(exact)) {
    const int32_t was = d->matches[exact];
    d->matches[exact] = 2;
    if (was == 1 && d->alertMode >= 0) AlertTwin(self, name);
    *rec = 0;
    *volRef = 0;
    return kMacNoVolume;
  }
  // A looser match may take over just a record that is neither online nor a sub-volume, or it
  // would take the record of another volume in use.
  auto free = [&](int32_t r) {
    return r && !(uint32_t(d->provider->send("VpGF"_fc, r)) & (kMacVolOnline | kMacVolSub));
  };
  const auto byDate = int32_t(d->provider->send("VpLU"_fc, kMacClassClient, identity, nullptr, info.words[0]));
  const auto byName = int32_t(d->provider->send("VpLU"_fc, kMacClassClient, identity, &name, 0));
  int32_t chosen = exact ? exact : free(byDate) ? byDate : free(byName) ? byName : 0;
  if (int r = MacUpdateRecord(self, true, &chosen, *volRef, info)) return r;
  // Marked after the update, so that a failed update does not block the record for the next
  // refresh.
  d->matches[chosen] = 1;
  *rec = chosen;
  return 0;
}

// ---- Queries ----

intptr_t mvtGetInfo(ModuleData* self, HfsDiskInfo* out) {
  MacVRemTrackData* d = td(self);
  const int r = MacFetchInfo(self, &d->volRef, &d->info);
  // The record follows a success, and also a failure that cleared the reference, which puts it
  // offline. A failure that leaves the reference, such as a short reply, does not touch it.
  if (d->volumeRefnum && (r == 0 || !d->volRef)) {
    int32_t rec = d->volumeRefnum;
    MacUpdateRecord(self, false, &rec, d->volRef, d->info);
  }
  if (r == 0 && out) *out = d->info;
  return r;
}

intptr_t mvtDirInfo(ModuleData* self, uint32_t folder, uint32_t second, VMacDirInfo* out) {
  return DirInfo(self, folder, second, out);
}

template <int Offset>
intptr_t mvtSize(ModuleData* self, uint64_t* out) {
  *out = 0;
  HfsDiskInfo info;
  const intptr_t r = mvtGetInfo(self, &info);
  // Offset counts bytes in the information and is divided into a word index: 12 reads words[3],
  // the free size, and 16 reads words[4], the used size.
  if (r == 0) *out = Bytes512(info.words[Offset / 4]);
  return r;
}

template <int Offset>
intptr_t mvtDate(ModuleData* self, TDate* out) {
  out->Reset();
  HfsDiskInfo info;
  const intptr_t r = mvtGetInfo(self, &info);
  // Offsets 0, 4 and 8 pick words[0], words[1] and words[2]: created, modified and backup.
  if (r == 0) *out = TDate::FromMacDateTime(info.words[Offset / 4]);
  return r;
}

intptr_t mvtVolumeDate(ModuleData* self, uint64_t* out) {
  *out = 0;
  HfsDiskInfo info;
  const intptr_t r = mvtGetInfo(self, &info);
  // For a sub-volume this is the creation date of the whole volume, which MacFetchInfo moves here
  // before it puts the folder's date in words[0].
  if (r == 0) *out = info.l128;
  return r;
}

intptr_t mvtName(ModuleData* self, TString* out) {
  out->Clear();
  HfsDiskInfo info;
  const intptr_t r = mvtGetInfo(self, &info);
  if (r == 0) *out = MacText(info.topName, 31);
  return r;
}

// Climbs from the folder to the root, with one request to the client per level, and puts each name
// in front. Without separators, folder B in A on Disk grows as "B:", "A:B:", "Disk:A:B:". The path
// is stored at the end, so a failure halfway leaves *out empty.
intptr_t mvtPath(ModuleData* self, uint32_t folder, uint32_t second, TString* out, intptr_t separators) {
  out->Clear();
  if (!td(self)->volRef) return kMacNoVolume;
  std::set<std::pair<uint32_t, uint32_t>> met;
  std::u16string path;
  for (;;) {
    // A pair met before means that the parents go round; without this test the climb would not
    // end.
    if (!met.insert({folder, second}).second) {
      out->Clear();
      return kMacPathLoop;
    }
    VMacDirInfo dir;
    if (int r = DirInfo(self, folder, second, &dir)) {
      out->Clear();
      return r;
    }
    const bool root = folder == uint32_t(kMacRootFolder) && second == 0;
    path = dir.name.Str() + (separators && !root ? u": " : u":") + path;
    if (root) break;
    folder = uint32_t(dir.parentId);
    second = 0;
  }
  *out = TString(path);
  return 0;
}

intptr_t mvtRootPath(ModuleData* self, TString* out) {
  out->Clear();
  if (!td(self)->volRef) return kMacNoVolume;
  HfsDiskInfo info;
  if (intptr_t r = mvtGetInfo(self, &info)) return r;
  // The information was fetched just before, so the climb starts at the current top folder. For a
  // whole volume that is the root, and the path is its name with a colon.
  return mvtPath(self, MacTopFolder(info), 0, out, 0);
}

intptr_t mvtCachedPath(ModuleData* self, uint32_t folder, uint32_t second, const TString* name, TString* out) {
  MacVRemTrackData* d = td(self);
  if (!d->pathCached || d->pathFolder != folder || d->pathSecond != second) {
    d->pathCached = true;
    d->pathFolder = folder;
    d->pathSecond = second;
    const intptr_t r = mvtPath(self, folder, second, &d->path, 0);
    if (r < 0) return r;
  }
  if (!out) return 0;
  *out = d->path;
  // Appended to the caller's copy, so the cached path stays that of the folder and serves the next
  // name in it.
  if (name) out->Append(*name);
  return 0;
}

intptr_t mvtSuffix(ModuleData*, TString* name, intptr_t c, int32_t n) {
  MacAddSuffix(name, char16_t(c), n);
  return 0;
}

intptr_t mvtRenameDone(ModuleData* self, int32_t rec, const HfsDiskInfo* info) {
  MacVRemTrackData* d = td(self);
  MacVData v;
  // Reads the whole record, changes the two names and stores it, which keeps its flags, sizes and
  // dates.
  d->provider->send("VpFc"_fc, rec, &v);
  v.volName = MacText(info->b132, 27);
  v.name = MacText(info->topName, 31);
  d->provider->send("VpSt"_fc, rec, &v);
  return 0;
}

bool Desktop(ModuleData* self, int32_t rec) {
  ModuleData* inst = nullptr;
  ModuleData* provider = td(self)->provider;
  if (provider->send("PInO"_fc, rec, &inst, -1) != 0) return false;
  HfsDiskInfo info;
  const bool ok = inst && inst->send("VGIn"_fc, &info) == 0 && MacInfoByte(info, 38) && !MacInfoByte(info, 31) &&
                  !MacInfoByte(info, 26);
  // Sent after a failed fetch too, since the instance was opened; the early return above is for
  // one that was not.
  provider->send("PInC"_fc, rec);
  return ok;
}

intptr_t mvtListVolumes(ModuleData* self, int32_t station, TMemory* out, int32_t type, int32_t alertMode) {
  MacVRemTrackData* d = td(self);
  if (out) out->SetSize(0);
  if (!d->provider || !d->providers) return -1;
  if (type == 0) type = int32_t(d->provider->send("VpGY"_fc, station));
  if (type == 3) return d->provider->send("VGLt"_fc, station, out);
  ModuleData* tracker = nullptr;
  // Made for its side effect: the tracker's set-up refreshes the station's records, so the listing
  // below sees the client's present volumes. The task flag 0 keeps it out of the 'Task' pool.
  if (intptr_t r = self->send("VpRT"_fc, station, &tracker, 0, alertMode)) return r;
  RNList kids, chosen;
  d->providers->send("PoEL"_fc, station, &kids, kVolumeAttribute, kVolumeAttribute, 0);
  for (int32_t i = 0; i < kids.Count(); ++i) {
    const int32_t rec = kids.Enum(i);
    if (d->provider->send("VpST"_fc, rec) == 1) continue;
    const auto flags = uint32_t(d->provider->send("VpGF"_fc, rec));
    // Type 2 takes the records with the start-up flag. Other types take online volumes that pass
    // Desktop, which opens the volume and asks the client, so the cheaper flag test comes first.
    if (type == 2 ? (flags & kMacVolStartup) != 0 : (flags & kMacVolOnline) && Desktop(self, rec)) chosen.Add(rec);
  }
  chosen.Remove(&kids);
  // The rest is collected as the client tracker goes, before the answer.
  kids.Copy(&td(tracker)->closeList);
  tracker->send("Dspo"_fc);
  if (out && chosen.GetSize() && out->SetSize(chosen.GetSize())) {
    std::memcpy(out->MemPtr(), chosen.MemPtr(), chosen.GetSize());
  }
  return 0;
}

}  // namespace

int MacFetchInfo(ModuleData* self, uint32_t* volRef, HfsDiskInfo* info) {
  MacVRemTrackData* d = td(self);
  NetStatus st;
  // Done before the test of the reference, so the identity and the station's name are refreshed
  // even without a volume. AddVolume needs the identity for its lookups and AlertTwin the name.
  if (d->providers && d->providers->send("PoMg"_fc, "nGSt"_fc, d->station, &st) == 0) {
    std::memcpy(d->identity, st.identity, sizeof d->identity);
    d->stationName = st.name;
  }
  if (!*volRef) return kMacNoVolume;
  int r = MacVolRequest(self, "VGet"_fc, *volRef, 0);
  if (r == 0 && d->received < kInfoReply) r = kMacShortReply;
  if (r == 0) {
    RFVolInfo got;
    // Copied out of the buffer here, because DirInfo below sends another request and overwrites
    // it.
    std::memcpy(&got, d->buffer.MemPtr(), sizeof got);
    got.Marshall();
    HfsDiskInfo& reply = got.info;
    MacInfoByte(reply, 33) = 1;
    // A caller that names no folder gets the client's. One set earlier, as OpenVolume does for a
    // sub-volume, is kept.
    if (MacTopFolder(*info) == 0) MacTopFolder(*info) = MacTopFolder(reply);
    const uint32_t top = MacTopFolder(*info);
    if (top != uint32_t(kMacRootFolder)) {
      VMacDirInfo dir;
      if (int e = DirInfo(self, top, 0, &dir)) {
        *volRef = 0;
        return e;
      }
      MacTopFolder(reply) = top;
      // The volume's creation date and name move to l128 and b132 before the folder's take their
      // places below; in the other order they would be lost. The rest of the reply, such as the
      // sizes, remains that of the whole volume.
      reply.l128 = reply.words[0];
      std::memset(reply.b132, 0, sizeof reply.b132);
      std::memcpy(reply.b132, reply.topName, 27);
      reply.words[0] = dir.data.created;
      reply.words[2] = dir.data.backup;
      TStringToMacAnsi(dir.name, reply.topName, sizeof reply.topName, 1);
    }
    *info = reply;
  }
  if (r == kMacNoVolume) *volRef = 0;
  return r;
}

int MacUpdateRecord(ModuleData* self, bool create, int32_t* rec, uint32_t volRef, const HfsDiskInfo& info) {
  MacVRemTrackData* d = td(self);
  MacVData v;
  int32_t station = 0;
  if (*rec) {
    d->provider->send("VpFc"_fc, *rec, &v);
    station = int32_t(d->provider->send("VpGR"_fc, *rec));
  } else if (!create) {
    // Without a record and without leave to create one there is nothing to update, and that counts
    // as success.
    return 0;
  } else {
    v.classMask = kMacClassClient;
    v.topFolder = kMacRootFolder;
    v.flags = kMacVolCollectable;
  }
  if (volRef) {
    const bool whole = MacTopFolder(info) == uint32_t(kMacRootFolder);
    HfsDiskInfo i = info;
    // Both flags are cleared first and set again from the information, so a volume that has been
    // unlocked loses the old mark.
    v.flags &= ~(kMacVolLocked | kMacVolStartup);
    v.flags |= kMacVolOnline | kMacVolSeen;
    v.volRef = volRef;
    if (MacInfoByte(i, 24)) v.flags |= kMacVolLocked;
    // A sub-volume is not marked as start-up volume even when the volume around it is one.
    if (MacInfoByte(i, 27) && whole) v.flags |= kMacVolStartup;
    v.identity = MacVolIdentity(info, d->identity);
    v.created = info.words[0];
    v.modified = info.words[1];
    v.backup = info.words[2];
    v.freeBytes = Bytes512(info.words[3]);
    v.usedBytes = Bytes512(info.words[4]);
    v.volCreated = info.l128;
    v.glyphKind = whole ? MacInfoByte(i, 43) : kMacSubGlyph;
    v.gmtOffset = v.timeZone = 0;
    v.kind = info.tail[3];
    v.volName = MacText(info.b132, 27);
    v.name = MacText(info.topName, 31);
    station = d->station;
  } else {
    // Offline keeps the names, sizes and dates last seen. The station is the one read from the
    // record above, so the link to the client stays.
    v.flags &= ~(kMacVolStartup | kMacVolOnline);
    v.volRef = 0;
  }
  if (*rec) {
    d->provider->send("VpSR"_fc, *rec, station);
    d->provider->send("VpSt"_fc, *rec, &v);
    return 0;
  }
  const auto made = int32_t(d->provider->send("VpCr"_fc, &v, kMacVolType, 0));
  // A store that answers 0 made no record, so 0 is turned into -1; returned as it is, it would
  // look like success.
  if (made <= 0) return made ? made : -1;
  *rec = made;
  d->provider->send("VpSR"_fc, made, station);
  if (d->providers) d->providers->send("PmSR"_fc, station, made);
  return 0;
}

int MacRefreshList(ModuleData* self) {
  MacVRemTrackData* d = td(self);
  // Requests to the client may let another call come in, and a refresh within a refresh would
  // change the table under the loops below.
  if (d->taskGuard) return 0;
  // listState is 0 before the first refresh, so that one runs at once. Afterwards a call at 20000
  // ms answers 0 without asking the client, and one at 60000 ms asks.
  if (!d->hasTable || (d->listState && d->ticker.GetMilliseconds() < kMacListMs)) return 0;
  Guard busy(d->taskGuard);
  d->listState = 1;
  // Reset before the request, so a client that fails to answer is also left alone for a minute.
  d->ticker.Reset();
  std::vector<RFVolItem> items;
  // A failed list returns before the table is touched; otherwise volumes would be taken for gone.
  if (int r = FetchList(self, &items)) return r;
  for (ClientVolEntry& e : d->known) e.seen = 0;
  for (const RFVolItem& item : items) {
    auto it = std::find_if(d->known.begin(), d->known.end(),
                           [&](const ClientVolEntry& e) { return e.volRef == item.volRef; });
    if (it != d->known.end()) {
      it->seen = 1;
      // The list item's w8 serves as a change mark: the information is fetched again only when it
      // differs from the one kept, so an unchanged volume costs no request of its own.
      if (it->stamp != item.w8) {
        it->stamp = item.w8;
        if (it->refnum) UpdateOne(self, it->refnum, it->volRef);
      }
      continue;
    }
    int32_t rec = 0;
    uint32_t ref = item.volRef;
    // A volume that could not be added is not entered, so the next refresh tries it again.
    if (AddVolume(self, &rec, &ref) == 0) d->known.push_back(ClientVolEntry{ref, 1, rec, item.w8});
  }
  std::vector<ClientVolEntry> gone;
  for (auto it = d->known.begin(); it != d->known.end();) {
    if (it->seen) {
      ++it;
    } else {
      // Moved out of the table first, so that the requests below run with the table already in its
      // final state.
      gone.push_back(*it);
      it = d->known.erase(it);
    }
  }
  for (const ClientVolEntry& e : gone) {
    if (!e.refnum) continue;
    // Asks the client once more instead of trusting the list alone: the record goes offline if the
    // client does not know the volume.
    UpdateOne(self, e.refnum, e.volRef);
    // Frees the record, so that a volume arriving later can be matched to it again.
    d->matches.erase(e.refnum);
    MacVData v;
    d->provider->send("VpFc"_fc, e.refnum, &v);
    // The record is read again after the update, and is forgotten only if it is collectable, not
    // linked, stands for a whole volume and 'VpSF' answers 0. Otherwise it stays.
    if ((v.flags & kMacVolCollectable) && !(v.flags & kMacVolLinked) && v.topFolder == kMacRootFolder &&
        d->provider->send("VpSF"_fc, e.refnum, 0) == 0) {
      d->provider->send("VpFg"_fc, e.refnum);
    }
  }
  return 0;
}

void MacQueriesBuild(ClassData* cls) {
  ModDefine(cls, "VGIn"_fc, Hnd<mvtGetInfo>);
  ModDefine(cls, "VDGI"_fc, Hnd<mvtDirInfo>);
  ModDefine(cls, "Gfre"_fc, Hnd<mvtSize<12>>);
  ModDefine(cls, "Gusd"_fc, Hnd<mvtSize<16>>);
  ModDefine(cls, "Gcrt"_fc, Hnd<mvtDate<0>>);
  ModDefine(cls, "Gmfd"_fc, Hnd<mvtDate<4>>);
  ModDefine(cls, "Gbkd"_fc, Hnd<mvtDate<8>>);
  ModDefine(cls, "VGud"_fc, Hnd<mvtVolumeDate>);
  ModDefine(cls, "Gnam"_fc, Hnd<mvtName>);
  ModDefine(cls, "VGPN"_fc, Hnd<mvtPath>);
  ModDefine(cls, "Vgrp"_fc, Hnd<mvtRootPath>);
  ModDefine(cls, "VMkP"_fc, Hnd<mvtCachedPath>);
  ModDefine(cls, "VASu"_fc, Hnd<mvtSuffix>);
  ModDefine(cls, "VpRD"_fc, Hnd<mvtRenameDone>);
  ModDefine(cls, "VGtL"_fc, Hnd<mvtListVolumes>);
}
