// '@PPR': volume records in the keyed store, found, stored, forgotten and handed to
// the trackers that serve them.
#include "windisk/pcpro.h"

#include <cstring>

#include "almo/almodb.h"
#include "hostio/fsnode.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "tree/dbvinfo.h"
#include "windisk/pcproint.h"

// Keeps PC volumes as records in a keyed store and answers a provider's messages about them. A
// record is a fixed block of bytes plus two names, a folder form and a disk form under their own
// keys. Handlers mostly fetch these into a DbvData, change it and store it back, and a store that
// finds a real change shows the record again in the provider's tree. Work on a live volume or a
// catalog tree goes through the record's class object or WithVolume. The class holds no state of
// its own, so what must last has to be written to the store.
ClassData* gPcProClass = nullptr;

using hostio::TPCFolderLoc;
using hostio::TWinDisk;

namespace pcpro {

// Answers a copy of the list stored under key, empty when the store cannot give it. Because it is
// a copy, a caller may change the stored list while it loops.
std::vector<int32_t> KeyList(ModuleData* self, int32_t dl, uint32_t key) {
  RNList l;
  std::vector<int32_t> out;
  if (StoreOf(self)->send("TSLt"_fc, dl, key, static_cast<TMemory*>(&l)) != 0) return out;
  for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
  return out;
}

// The first positive answer wins: 'VpSP', then 'VpGR', then the provider's desktop node. Without a
// provider the last step gives 0.
int32_t TreeParentOf(ModuleData* self, int32_t rec) {
  if (int32_t p = int32_t(self->send("VpSP"_fc, rec)); p > 0) return p;
  if (int32_t p = int32_t(self->send("VpGR"_fc, rec)); p > 0) return p;
  ModuleData* pro = ProviderOf(self);
  return pro ? int32_t(pro->send("PoGG"_fc, kDesktopGlobal)) : 0;
}

void ShowRecord(ModuleData* self, int32_t rec) {
  if (ModuleData* pro = ProviderOf(self)) pro->send("PmSR"_fc, TreeParentOf(self, rec), rec);
}

}  // namespace pcpro

using namespace pcpro;

namespace {

constexpr uint32_t kPcProAttributes = 0x01400101;  // a volume (0x100), not a station (0x200)
// Byte offset of the 32-bit little-endian flags in the exported record. The flags are read and
// patched there directly, so it must follow the layout that ExportRecord writes.
constexpr int kFlagsAt = 8;

// ---- Stored parts ----

template <class Persist, class T>
int WriteForm(ModuleData* st, int32_t rec, uint32_t key, const T& v) {
  // StoreSize only sizes the buffer; the n bytes Export reports are what is stored. A negative n
  // is Export's error, and nothing is written then.
  std::vector<uint8_t> b(size_t(Persist::StoreSize(v)));
  int n = Persist::Export(v, b.data(), int(b.size()));
  if (n < 0) return n;
  return int(st->send("TSBW"_fc, rec, key, b.data(), n));
}

// Answers the store's nonzero code, or Import's negative one. A positive count from Import becomes
// 0, so callers can take any nonzero answer as a failure.
template <class Persist, class T>
int ReadForm(ModuleData* st, int32_t rec, uint32_t key, T* out) {
  TMemory m;
  if (int r = int(st->send("TSBT"_fc, rec, key, &m))) return r;
  int n = Persist::Import(out, m.MemPtr(), int(m.GetSize()));
  return n < 0 ? n : 0;
}

void ReadData(ModuleData* st, int32_t rec, uint8_t* bytes) {
  // Cleared first because the store's answer is not looked at: bytes it does not fill read as
  // zero, not as stack contents.
  std::memset(bytes, 0, kVolRecordSize);
  st->send("TSRD"_fc, rec, bytes, kVolRecordSize);
}
void WriteData(ModuleData* st, int32_t rec, const uint8_t* bytes) { st->send("TSWD"_fc, rec, bytes, kVolRecordSize); }

// Writes the data, names, folder and volume of d: 0 or the first error.
int StoreParts(ModuleData* st, int32_t rec, const DbvData& d) {
  uint8_t bytes[kVolRecordSize];
  d.ExportRecord(bytes, kVolRecordSize);
  WriteData(st, rec, bytes);
  // From here the first failure stops the rest, but parts already written stay. A new record that
  // fails here is given up as a whole by pproDoCreate.
  int r = int(st->send("TSSs"_fc, rec, kVolNameKey, &d.name));
  if (!r) r = int(st->send("TSSs"_fc, rec, kVolVNameKey, &d.volumeName));
  if (!r) r = WriteForm<TPCFolderLocPersist>(st, rec, kVolFolderKey, d.folder);
  if (!r) r = WriteForm<TWinDiskPersist>(st, rec, kVolDiskKey, d.volume);
  return r;
}

// ---- Records ----

intptr_t pproDoCreate(ModuleData* self, const DbvData* d, uint32_t type, int show, uint32_t listKey) {
  ModuleData* st = StoreOf(self);
  int32_t rec = int32_t(st->send("TSDN"_fc, type, kVolRecordSize, ModuleOf(self)));
  if (rec <= 0) {
    DEBUG_FAIL();
    return rec;
  }
  // Keeps the record from being collected while no list names it yet; 'TSDU' takes this back when
  // the parts cannot be written.
  st->send("TSSS"_fc, rec);
  if (int r = StoreParts(st, rec, *d)) {
    // Left unlinked and no longer kept, the record goes with the next collection.
    DEBUG_FAIL();
    st->send("TSDU"_fc, rec);
    return r;
  }
  // Linked only after its parts are written, so the list does not name a half-written record. A
  // listKey of 0 leaves the record out of the lists.
  if (listKey) st->send("TSLA"_fc, ModuleOf(self), listKey, rec);
  if (show) ShowRecord(self, rec);
  return rec;
}

intptr_t pproCreate(ModuleData* self, const DbvData* d, uint32_t type, int show) {
  return self->send("vpDC"_fc, d, type, show, kVolListKey);
}

// Answers 0, or the first failure of the data, folder or disk part. The names' answers are not
// looked at. After a failure d may be partly filled, so callers must drop it.
intptr_t pproFetch(ModuleData* self, int32_t rec, DbvData* d) {
  ModuleData* st = StoreOf(self);
  d->Reset();
  uint8_t bytes[kVolRecordSize];
  ReadData(st, rec, bytes);
  int r = d->ImportRecord(bytes, kVolRecordSize);
  if (r < 0) return r;
  st->send("TSSg"_fc, rec, kVolNameKey, &d->name);
  st->send("TSSg"_fc, rec, kVolVNameKey, &d->volumeName);
  r = ReadForm<TPCFolderLocPersist>(st, rec, kVolFolderKey, &d->folder);
  if (!r) r = ReadForm<TWinDiskPersist>(st, rec, kVolDiskKey, &d->volume);
  return r;
}

// The fields a store takes over without counting them as a change.
void TakeOver(uint8_t* stored, const uint8_t* given) {
  // The taken and linked flags come from the given record, the other flag bits stay as stored. A
  // difference in another flag therefore still shows up in the comparison that follows.
  uint32_t flags = (GetLE32(stored + kFlagsAt) & ~(kVolTaken | kVolLinked)) |
                   (GetLE32(given + kFlagsAt) & (kVolTaken | kVolLinked));
  PutLE32(stored + kFlagsAt, flags);
  std::memcpy(stored + 40, given + 40, 36);  // modification and access dates, free and total bytes, unit
}

intptr_t pproDbvStore(ModuleData* self, int32_t rec, const DbvData* d) {
  ModuleData* st = StoreOf(self);
  uint8_t stored[kVolRecordSize], given[kVolRecordSize];
  ReadData(st, rec, stored);
  // A deleted record is not written again, so a late store cannot clear its deleted flag.
  if (GetLE32(stored + kFlagsAt) & kVolDeleted) return 0;
  d->ExportRecord(given, kVolRecordSize);
  TakeOver(stored, given);
  // Written before the comparison, so that the fields taken over are kept even when nothing counts
  // as changed.
  WriteData(st, rec, stored);

  int changed = 0;
  // After TakeOver only differences that count are left. If just the free bytes moved from 500 to
  // 400, both blocks now hold 400, they compare equal and the answer stays 0; a new serial number
  // still differs, so the given block is written and the answer is 1.
  if (std::memcmp(stored, given, kVolRecordSize) != 0) {
    WriteData(st, rec, given);
    changed = 1;
  }
  for (auto [key, name] : {std::pair{kVolNameKey, &d->name}, std::pair{kVolVNameKey, &d->volumeName}}) {
    TString old;
    st->send("TSSg"_fc, rec, key, &old);
    if (!(old == *name)) {
      st->send("TSSs"_fc, rec, key, name);
      changed = 1;
    }
  }
  TPCFolderLoc folder;
  if (ReadForm<TPCFolderLocPersist>(st, rec, kVolFolderKey, &folder) == 0 && !folder.Identical(d->folder)) {
    WriteForm<TPCFolderLocPersist>(st, rec, kVolFolderKey, d->folder);
    changed = 1;
  }
  TWinDisk volume;
  if (ReadForm<TWinDiskPersist>(st, rec, kVolDiskKey, &volume) == 0 && volume != d->volume) {
    WriteForm<TWinDiskPersist>(st, rec, kVolDiskKey, d->volume);
    changed = 1;
  }
  if (changed) ShowRecord(self, rec);
  return changed;
}

intptr_t pproGetFlags(ModuleData* self, int32_t rec) {
  // Reads the data block alone, without the names and forms that a full fetch needs.
  uint8_t bytes[kVolRecordSize];
  ReadData(StoreOf(self), rec, bytes);
  return GetLE32(bytes + kFlagsAt);
}

intptr_t pproSetFlags(ModuleData* self, int32_t rec, uint32_t set, uint32_t clear) {
  DbvData d;
  if (int r = Fetch(self, rec, &d)) return r;
  // Clearing comes last, so a bit in both masks ends up clear: flags 1, set 6, clear 2 gives 7,
  // then 5.
  d.flags = (d.flags | set) & ~clear;
  Store(self, rec, d);
  return 0;
}

intptr_t pproDelete(ModuleData* self, int32_t rec) {
  ModuleData* st = StoreOf(self);
  // A nonzero answer is handed back before anything is touched, so a refused delete leaves the
  // record shown, listed and unmarked.
  if (intptr_t busy = st->send("TSTB"_fc, rec)) return busy;
  if (ModuleData* pro = ProviderOf(self)) pro->send("PmHd"_fc, rec);
  if (st->send("TSLF"_fc, ModuleOf(self), kVolListKey, rec) >= 0) st->send("TSLD"_fc, ModuleOf(self), kVolListKey, rec);
  uint8_t bytes[kVolRecordSize];
  ReadData(st, rec, bytes);
  // The mark makes pproDbvStore ignore later stores to this record, for holders that still have
  // its number after 'TSDR'.
  PutLE32(bytes + kFlagsAt, GetLE32(bytes + kFlagsAt) | kVolDeleted);
  WriteData(st, rec, bytes);
  st->send("TSDR"_fc, rec);
  return 0;
}

// The numbers are copied out, so the loops that forget or delete subvolumes do not depend on a
// list that shrinks meanwhile.
std::vector<int32_t> SubvolumesOf(ModuleData* self, int32_t rec) {
  RNList l;
  self->send("VpSE"_fc, &l, rec);
  std::vector<int32_t> out;
  for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
  return out;
}

// True when a script's event names the record.
bool ScriptKeeps(ModuleData* self, int32_t rec) {
  ModuleData* pro = ProviderOf(self);
  if (!pro) return false;
  int keep = 0;
  TransBlock(pro, "VxKp"_fc, self, rec, &keep);
  return keep != 0;
}

// Subvolumes go first, and the first one that refuses stops the run with its answer; those before
// it are already gone. The record itself stays, with -1, while 'PInB' holds, a reference is stored
// under kVolRefKey or a script names it.
intptr_t pproDbvForget(ModuleData* self, int32_t rec) {
  for (int32_t sub : SubvolumesOf(self, rec)) {
    if (intptr_t r = self->send("VpFg"_fc, sub)) return r;
  }
  int32_t first = 0;
  if (self->send("PInB"_fc, rec) || StoreOf(self)->send("TSFR"_fc, rec, kVolRefKey, &first) > 0 ||
      ScriptKeeps(self, rec)) {
    return -1;
  }
  return self->send("VpDt"_fc, rec);
}

// Unlike pproDbvForget this asks about neither references nor scripts; only the busy test in
// 'VpDt' can refuse. A subvolume's refusal does not stop the record's own delete.
intptr_t pproPForget(ModuleData* self, int32_t rec) {
  for (int32_t sub : SubvolumesOf(self, rec)) self->send("VpDt"_fc, sub);
  return self->send("VpDt"_fc, rec);
}

// ---- Locating ----

// Kinds 1 and 21 count as 0 and 20; the file-system bits 0x18000 are not compared.
void Normalise(uint32_t* kind, uint32_t* fsFlags) {
  if (*kind == kVolKindSystem || *kind == kVolKindClient + kVolKindSystem) --*kind;
  *fsFlags &= ~0x18000u;
}

bool Matches(const DbvData& d, uint32_t mask, uint32_t key, const TString* name, const VProLocateData& loc) {
  if (!(d.stationKind & mask)) return false;
  // Zero in a search field means it is not compared, and kind uses -1 because 0 is a real kind.
  // Shares are matched without regard to the serial number.
  if (d.kind != kVolKindShare && loc.serial && loc.serial != d.serial) return false;
  // Three cases: a null name is not compared, an empty one matches only records flagged with a
  // default name, and other text must be equal.
  if (name) {
    if (name->Length() ? !(*name == d.name) : !(d.flags & kVolDefaultName)) return false;
  }
  if (key && key != d.volumeKey) return false;
  if (loc.kind != -1 && uint32_t(loc.kind) != d.kind) return false;
  if (loc.totalBytes && loc.totalBytes != d.totalBytes) return false;
  if (loc.allocUnit && loc.allocUnit != d.allocUnit) return false;
  return !loc.fsFlags || loc.fsFlags == d.fsFlags;
}

// Answers the match after skip earlier ones, or 0. It normalises the caller's loc in place; doing
// so twice changes nothing more, since kind 21 becomes 20 and then stays 20. File-system flags
// holding only 0x18000 become 0 and so are not compared.
int32_t DoLocate(ModuleData* self, uint32_t mask, uint32_t key, const TString* name, VProLocateData* loc, int skip) {
  // A kind of -1 becomes 0xFFFFFFFF here, which Normalise leaves alone, and turns back into -1
  // below.
  uint32_t kind = uint32_t(loc->kind);
  Normalise(&kind, &loc->fsFlags);
  loc->kind = int32_t(kind);
  for (int32_t rec : Records(self)) {
    DbvData d;
    if (Fetch(self, rec, &d)) continue;
    Normalise(&d.kind, &d.fsFlags);
    // Records that do not match leave skip alone, because the count is reached only after Matches.
    // With matches 5 and 9 and skip 1, record 5 lowers it to 0 and record 9 is answered.
    if (Matches(d, mask, key, name, *loc) && skip-- == 0) return rec;
  }
  return 0;
}

intptr_t pproLocate(ModuleData* self, uint32_t mask, uint32_t key, const TString* name, VProLocateData* loc) {
  return DoLocate(self, mask, key, name, loc, 0);
}

intptr_t pproLocUnique(ModuleData* self, uint32_t mask, uint32_t key, const TString* name, VProLocateData* loc) {
  // The second search asks for a second match; if there is one, the description is ambiguous and
  // the answer is 0.
  int32_t first = DoLocate(self, mask, key, name, loc, 0);
  return first && DoLocate(self, mask, key, name, loc, 1) == 0 ? first : 0;
}

intptr_t pproTstVRefBusy(ModuleData* self, const TWinDisk* volume) {
  for (int32_t rec : Records(self)) {
    DbvData d;
    // The station kind must equal kStationLocal, where the searches above test it as a mask.
    if (Fetch(self, rec, &d) == 0 && d.stationKind == kStationLocal && d.volume == *volume &&
        self->send("PInB"_fc, rec)) {
      return kVolBusy;
    }
  }
  return 0;
}

// ---- Information ----

intptr_t pproGetInfo(ModuleData* self, int32_t rec, DbvInfo* info) {
  DbvData d;
  // A failed fetch returns before info is reset, so the caller's structure is then unchanged.
  if (int r = Fetch(self, rec, &d)) return r;
  *info = DbvInfo{};
  info->flags = d.flags;
  info->stationKind = d.stationKind;
  info->volumeKey = d.volumeKey;
  info->created = TDate::FromFileTime(d.created);
  info->modified = TDate::FromFileTime(d.modified);
  info->holderCreated = TDate::FromFileTime(d.parentCreated);
  info->dateFlags = d.fsFlags & kFsNtfs ? 256 : 0;
  info->bias = d.bias;
  info->standardBias = d.standardBias;
  info->freeBytes = d.freeBytes;
  info->totalBytes = d.totalBytes;
  info->allocUnit = d.allocUnit;
  info->reserved = d.reserved;
  info->kind = d.kind;
  info->name = d.name;
  info->volumeName = d.volumeName;
  return 0;
}

// ---- The class object ----

intptr_t pproInstMake(ModuleData* self, int32_t rec, DbInstance* inst, intptr_t mode) {
  ModuleData* cls = ClassObjectOf(self, rec);
  if (!cls) {
    DebugLogf(0x603, "pproLogin: unknown class");
    return -1;
  }
  DbvData d;
  if (int r = Fetch(self, rec, &d)) return r;
  ModuleData* volume = nullptr;
  intptr_t r = cls->send("VpAc"_fc, rec, &volume, mode);
  // A failure stores 0, so the instance never carries a volume pointer from a failed 'VpAc'.
  inst->w[kDbInstObject] = r ? 0 : ToWord(volume);
  return r;
}

intptr_t pproGetIcon(ModuleData* self, intptr_t a, int32_t rec) {
  ModuleData* cls = ClassObjectOf(self, rec);
  return cls ? cls->send("VpGN"_fc, a, rec) : -1;
}

intptr_t pproRemember(ModuleData* self, int32_t rec) {
  ModuleData* cls = ClassObjectOf(self, rec);
  return cls ? cls->send("VpRP"_fc, rec) : -1;
}

// The tree of a record: made by its class object, set up, given this provider
// and the record ('Tnew') and borrowed by this handler ('Turg'). 0 or -1.
intptr_t pproTMake(ModuleData* self, int32_t rec, ModuleData** out) {
  *out = nullptr;
  ModuleData* cls = ClassObjectOf(self, rec);
  if (!cls) {
    DebugLogf(0x603, "pproTMake - unknown class");
    return -1;
  }
  DbvData d;
  if (Fetch(self, rec, &d)) return -1;
  auto* tree = FromWord<ModuleData*>(cls->send("VRTM"_fc, &d));
  if (!tree) return -1;
  // 'Tnew' is sent only after a successful 'Setu'. If either fails the tree is disposed of here,
  // and out is still null because it is set last.
  if (tree->send("Setu"_fc) != 0 || tree->send("Tnew"_fc, self, rec) != 0) {
    tree->send("Dspo"_fc);
    return -1;
  }
  tree->send("Turg"_fc, ToWord(&pproTMake));
  *out = tree;
  return 0;
}

// The catalog tree class of the record, 0 without a class object.
intptr_t pproTGetSig(ModuleData* self, int32_t rec) {
  ModuleData* cls = ClassObjectOf(self, rec);
  DbvData d;
  if (!cls || Fetch(self, rec, &d)) return 0;
  return cls->send("VRTS"_fc, &d);
}

// 1 when tree is of the record's tree class, then bound to this provider and
// the record; else 0.
intptr_t pproTValidate(ModuleData* self, int32_t rec, ModuleData* tree) {
  const intptr_t sig = pproTGetSig(self, rec);
  // A signature of 0 means the record has no class object or cannot be fetched, and must not match
  // a tree. The tree is bound only after its class agrees, so a rejected one keeps its binding.
  if (!sig || !tree || tree->send("Tgcs"_fc) != sig) return 0;
  tree->send("Tsrn"_fc, self, rec);
  return 1;
}

// ---- The open volume ----

intptr_t pproGetPath(ModuleData* self, int32_t rec, intptr_t mode, TString* out) {
  // Emptied first, so that a volume that cannot be opened or give its path leaves no old text
  // behind.
  out->Clear();
  return WithVolume(self, rec, mode, [&](ModuleData* volume) {
    hostio::TPCString path;
    intptr_t r = volume->send("Vgrp"_fc, &path);
    if (r == 0) *out = TString(path.Data(), size_t(path.Length()));
    return r;
  });
}

intptr_t pproRename(ModuleData* self, int32_t rec) {
  // The information is read again after 'VURn', so the class object gets the state after the
  // renaming. A failure in either step is answered before 'VpRD'; having no class object is no
  // failure.
  return WithVolume(self, rec, 0, [&](ModuleData* volume) {
    if (intptr_t r = volume->send("VURn"_fc)) return r;
    hostio::PcFsVolInfo info;
    if (intptr_t r = volume->send("VGIn"_fc, &info)) return r;
    if (ModuleData* cls = ClassObjectOf(self, rec)) cls->send("VpRD"_fc, rec, &info);
    return intptr_t(0);
  });
}

intptr_t pproInstReset(ModuleData* self, int32_t rec) {
  int32_t station = 0;
  ModuleData* controller = nullptr;
  // A record for which 'VpGT' gives no controller has nothing to reset, and that counts as
  // success.
  if (self->send("VpGT"_fc, rec, &station, &controller) == 0 && controller) {
    return controller->send("PInR"_fc, station);
  }
  return 0;
}

// Ables of a local volume that is not a share, from its open volume's information.
void LocalAbles(ModuleData* self, int32_t rec, bool vabl, intptr_t* f) {
  WithVolume(self, rec, -1, [&](ModuleData* volume) {
    hostio::PcFsVolInfo info;
    if (intptr_t r = volume->send("VGIn"_fc, &info)) return r;
    const bool valid = !info.m_incomplete;
    // Bit 0x4, set earlier by pproGetAbles, is taken away when the root folder equals the volume.
    // This holds for incomplete information too, while the bits added below need it complete.
    if (info.m_rootFolder == info.m_vol) {
      *f &= ~intptr_t(0x4);
      if (vabl && valid && info.m_ejectable) *f |= 0x10000;
    }
    if (valid && !info.m_locked) {
      if (!info.m_cdrom && !info.m_network) *f |= 0x2;
      if (vabl && !info.m_cdrom) *f |= 0x40000;
    }
    return intptr_t(0);
  });
}

intptr_t pproGetAbles(ModuleData* self, int32_t rec, intptr_t* out, uint32_t kind) {
  // This base set is the whole answer when the record cannot be fetched; the return value is 0
  // even then. For 'PAbl' on an idle client record that is neither browsing nor hidden, 0x38 gains
  // 0x4, 0x1 and 0x2 and ends as 0x3F; 'VAbl' gives 0x3C003F.
  intptr_t f = 0x38;
  DbvData d;
  if (Fetch(self, rec, &d) == 0) {
    const bool vabl = kind == "VAbl"_fc;
    const bool browsing = (d.flags & kVolBrowsing) != 0;
    if (vabl) f |= browsing ? 0x200000 : 0x300000;
    if (!browsing && self->send("PInB"_fc, rec) == 0) f |= 0x4;
    if (d.stationKind & kStationLocal) {
      if (vabl) f |= 0x80000;
      if (self->send("VpTM"_fc, rec)) f |= 0x1;
      // A network volume is judged from its record alone, without opening it.
      if (d.fsFlags & kFsNetwork) {
        if (IsSub(d)) f |= 0x2;
        if (vabl) f |= 0x40000;
      } else if ((d.flags & kVolInfoValid) && (self->send("PInG"_fc, rec) || self->send("PInB"_fc, rec) != 1)) {
        // Opens the volume, so it is reached only when the record's information is valid and
        // 'PInG' holds or 'PInB' answers other than 1.
        LocalAbles(self, rec, vabl, &f);
      }
    } else if (d.stationKind & kStationClient) {
      f |= 0x1;
      if (!(d.flags & (kVolBrowsing | kVolHidden))) f |= vabl ? 0xC0002 : 0x2;
    }
  }
  if (out) *out = f;
  return 0;
}

// ---- The provider tree ----

intptr_t pproStartVol(ModuleData* self, int32_t parent, int32_t rec, RNList* list) {
  // A record for which 'VpST' answers 1 is not shown itself. If it has no parent record yet,
  // 'VpMP' makes one, and that number is added to the caller's list to be handled in turn; list
  // may be null.
  if (self->send("VpST"_fc, rec) == 1) {
    if (self->send("VpSP"_fc, rec)) return 0;
    int32_t made = int32_t(self->send("VpMP"_fc, rec));
    if (made > 0 && list) list->Add(made);
    return 0;
  }
  StoreOf(self)->send("TSSS"_fc, rec);
  if (ModuleData* pro = ProviderOf(self)) {
    pro->send("PmSR"_fc, parent, rec);
    // Subvolumes are shown after their record, since it is the node they hang under.
    for (int32_t sub : SubvolumesOf(self, rec)) pro->send("PmSR"_fc, rec, sub);
  }
  self->send("vpKV"_fc, rec);
  return 0;
}

intptr_t pproGetAttrib(ModuleData*) { return kPcProAttributes; }

// 'PoXT' and 'PoXL'.
intptr_t pproMovedOrLinked(ModuleData* self, ModuleData* provider, intptr_t, int32_t rec) {
  // Another provider's record is left to it: the answer is that provider, not a result code.
  if (provider != ProviderOf(self)) return ToWord(provider);
  // The store names the module in charge of the record. Only when that is this module is 'vpKV'
  // sent; otherwise that module is the answer.
  intptr_t ctl = StoreOf(self)->send("TSCM"_fc, rec);
  return ctl == ToWord(self) ? self->send("vpKV"_fc, rec) : ctl;
}

intptr_t pproXStore(ModuleData*, ModuleData* store) { return gPcProClass->pass("XTSS"_fc, store); }

intptr_t pproDone(ModuleData* self, ModuleData* store) {
  intptr_t r = gPcProClass->pass("XTSD"_fc, store);
  ModuleData* st = StoreOf(self);
  const std::vector<int32_t> recs = Records(self);
  for (int32_t rec : recs) {
    DbvData d;
    // Clears what held only for an open volume: the state flags and the disk reference. Shares and
    // network volumes are passed over and keep theirs.
    if (Fetch(self, rec, &d) || d.kind == kVolKindShare || (d.fsFlags & kFsNetwork)) continue;
    d.flags &= ~(kVolInfoValid | kVolMounted | kVolBrowsing | kVolHidden);
    d.volume.Reset();
    Store(self, rec, d);
  }
  // No password is kept: mount information is written again without one, so that
  // none read from an older form survives.
  for (int32_t rec : recs) {
    DbvShareData mount;
    if (self->send("VpGM"_fc, rec, &mount) == 0) self->send("VpSM"_fc, rec, &mount, 0);
  }
  // Restores the parent's side of the link: a subvolume that names a parent missing it from its
  // list is added there. The negative 'TSLF' answer means not found, and testing it keeps a number
  // from being listed twice.
  for (int32_t rec : recs) {
    DbvData d;
    if (Fetch(self, rec, &d) || !IsSub(d)) continue;
    int32_t parent = 0;
    if (st->send("TSHG"_fc, rec, kVolParentKey, &parent) == 0 && parent > 0 &&
        st->send("TSLF"_fc, parent, kVolSubsKey, rec) < 0) {
      st->send("TSLA"_fc, parent, kVolSubsKey, rec);
    }
  }
  return r;
}

}  // namespace

// Declared outside the unnamed namespace because they need external linkage; each gets the same
// class as PcProClassBuild.
void PcProSubBuild(ClassData* cls);
void PcProNameBuild(ClassData* cls);
void PcProPickBuild(ClassData* cls);

namespace {

void PcProClassBuild(ClassData* cls) {
  ModDefine(cls, "vpDC"_fc, Hnd<pproDoCreate>);
  ModDefine(cls, "VpCr"_fc, Hnd<pproCreate>);
  ModDefine(cls, "VpFc"_fc, Hnd<pproFetch>);
  ModDefine(cls, "VpSt"_fc, Hnd<pproDbvStore>);
  ModDefine(cls, "VpGF"_fc, Hnd<pproGetFlags>);
  ModDefine(cls, "VpSl"_fc, Hnd<pproSetFlags>);
  ModDefine(cls, "VpDt"_fc, Hnd<pproDelete>);
  ModDefine(cls, "VpFg"_fc, Hnd<pproDbvForget>);
  ModDefine(cls, "PFog"_fc, Hnd<pproPForget>);
  ModDefine(cls, "VpLt"_fc, Hnd<pproLocate>);
  ModDefine(cls, "VpLU"_fc, Hnd<pproLocUnique>);
  ModDefine(cls, "VpVB"_fc, Hnd<pproTstVRefBusy>);
  ModDefine(cls, "VpGI"_fc, Hnd<pproGetInfo>);
  ModDefine(cls, "PmIM"_fc, Hnd<pproInstMake>);
  ModDefine(cls, "VpGN"_fc, Hnd<pproGetIcon>);
  ModDefine(cls, "VpRP"_fc, Hnd<pproRemember>);
  ModDefine(cls, "VRTM"_fc, Hnd<pproTMake>);
  ModDefine(cls, "VRTS"_fc, Hnd<pproTGetSig>);
  ModDefine(cls, "VRTV"_fc, Hnd<pproTValidate>);
  ModDefine(cls, "vpSV"_fc, Hnd<pproStartVol>);
  ModDefine(cls, "PGAb"_fc, Hnd<pproGetAttrib>);
  ModDefine(cls, "Vpgp"_fc, Hnd<pproGetPath>);
  ModDefine(cls, "PRen"_fc, Hnd<pproRename>);
  ModDefine(cls, "PInR"_fc, Hnd<pproInstReset>);
  ModDefine(cls, "PAbl"_fc, Hnd<pproGetAbles>);
  ModDefine(cls, "PoXT"_fc, Hnd<pproMovedOrLinked>);
  ModDefine(cls, "PoXL"_fc, Hnd<pproMovedOrLinked>);
  ModDefine(cls, "XTSD"_fc, Hnd<pproDone>);
  ModDefine(cls, "XTSS"_fc, Hnd<pproXStore>);
  PcProSubBuild(cls);
  PcProNameBuild(cls);
  PcProPickBuild(cls);
}

void PcProBootProc(ModuleData* boot, ClassData* parent) {
  // The second 0 is the size of the data per instance: unlike '@PEN', this class has none.
  // gPcProClass is filled in here and is null before, so handlers that pass messages on depend on
  // this having run.
  ModBootClass(boot, parent, "@PPR"_fc, 0, 0, PcProClassBuild, &gPcProClass);
}

ModuleData* gPcProBoot = MakeBoot("@DMD"_fc, PcProBootProc);

}  // namespace
