// '@MPR': the Mac client volume records in the keyed store: made, stored, found,
// listed, forgotten, and shown under their client stations.
#include "hfsdisk/macpro.h"

#include <cstring>
#include <vector>

#include "almo/almo.h"
#include "almo/almodb.h"
#include "almo/almopro.h"
#include "network/network.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"

// Handles the messages of a database module whose records each describe a Mac volume or a folder
// served as a sub-volume of one. A record's fields travel as one fixed-size byte block through
// MacVolExport and MacVolImport, while its two names, its parent and its station are kept under
// separate keys. To change a record, code fetches it, edits the copy and sends VpSt, where
// mproStore decides whether the change is worth showing again. The handlers share MacProData: its
// responder and stations root are filled in by mproStart, and the tracker is made on first need
// once the responder is known.
ClassData* gMacProClass = nullptr;

namespace {

constexpr uint32_t kScriptsModule = "SCRS"_fc;
constexpr uint32_t kVolumeAttribute = 256;   // provider attribute of a volume
constexpr uint32_t kStationAttribute = 512;  // provider attribute of a station
// Byte offset of the flags in the stored record. It must agree with MacVolExport, since the flag
// handlers patch this word without decoding the rest.
constexpr int kFlagsAt = 8;

ModuleData* StoreOf(ModuleData* self) { return DbDataOf(self)->store; }
// Record number of the module's own root in the store; the list of all volumes, kMacVolList, hangs
// on it.
int32_t ModuleOf(ModuleData* self) { return DbDataOf(self)->rootRef; }
// Asked for anew at each use and may be null, so callers test it before sending.
ModuleData* ProviderOf(ModuleData* self) { return FromWord<ModuleData*>(self->send("PmGP"_fc)); }

// The buffer is cleared first, so a read that delivers nothing gives zeros instead of leftover
// stack bytes.
void ReadData(ModuleData* st, int32_t rec, uint8_t* bytes) {
  std::memset(bytes, 0, kMacVolRecordSize);
  st->send("TSRD"_fc, rec, bytes, kMacVolRecordSize);
}
void WriteData(ModuleData* st, int32_t rec, const uint8_t* bytes) {
  st->send("TSWD"_fc, rec, bytes, kMacVolRecordSize);
}

// Returns a copy, so a caller may add to or delete from the stored list while looping. A failed or
// missing list comes back as empty.
std::vector<int32_t> KeyList(ModuleData* self, int32_t dl, uint32_t key) {
  RNList l;
  std::vector<int32_t> out;
  if (StoreOf(self)->send("TSLt"_fc, dl, key, static_cast<TMemory*>(&l)) != 0) return out;
  for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
  return out;
}

int Fetch(ModuleData* self, int32_t rec, MacVData* v) { return int(self->send("VpFc"_fc, rec, v)); }
// Judged by the top folder alone, not by the parent link, so a sub-volume whose parent is not yet
// known still counts as one.
bool IsSub(const MacVData& v) { return v.topFolder != kMacRootFolder; }

// Where a record is shown: its parent volume, else its station, else the stations root.
int32_t ShowParent(ModuleData* self, int32_t rec) {
  if (auto p = int32_t(self->send("VpSP"_fc, rec)); p > 0) return p;
  if (auto p = int32_t(self->send("VpGR"_fc, rec)); p > 0) return p;
  return MacProOf(self)->stations;
}
void Show(ModuleData* self, int32_t rec) {
  if (ModuleData* pro = ProviderOf(self)) pro->send("PmSR"_fc, ShowParent(self, rec), rec);
}

// Folder 0 means no filter. A rec of 0 makes VpSE list the sub-volumes of the whole module, so
// callers that delete the result must pass a real record.
std::vector<int32_t> SubsOf(ModuleData* self, int32_t rec, int64_t folder = 0) {
  RNList l;
  self->send("VpSE"_fc, &l, rec);
  std::vector<int32_t> out;
  for (int32_t i = 0; i < l.Count(); ++i) {
    MacVData v;
    if (folder && (Fetch(self, l.Enum(i), &v) || v.topFolder != folder)) continue;
    out.push_back(l.Enum(i));
  }
  return out;
}

// The answer starts as no, and whatever handles VxKp may write a nonzero value into keep. Without
// a provider nobody can object.
bool ScriptKeeps(ModuleData* self, int32_t rec) {
  ModuleData* pro = ProviderOf(self);
  if (!pro) return false;
  int keep = 0;
  TransBlock(pro, "VxKp"_fc, self, rec, &keep);
  return keep != 0;
}

// ---- Records ----

intptr_t mproSetup(ModuleData* self, ModuleData* store) {
  *MacProOf(self) = MacProData{};
  intptr_t r = gMacProClass->pass("Setu"_fc, store, kMacProModule, kMacVolRecordSize);
  if (auto* pro = FromWord<ModuleData*>(store->send("TSGM"_fc, kProviderSig))) self->send("poAd"_fc, ToWord(pro));
  return r ? r : 0;
}

// The field is cleared before the tracker is disposed, so code that reads it meanwhile does not
// get a dying object. The parent class goes last because the handler still needs the module's
// data.
intptr_t mproDispose(ModuleData* self) {
  if (ModuleData* t = MacProOf(self)->tracker) {
    MacProOf(self)->tracker = nullptr;
    t->send("Dspo"_fc);
  }
  return gMacProClass->pass("Dspo"_fc);
}

// The record gets its data and names before it joins the volume list, so list walkers do not meet
// a half-filled one. Showing comes last; with no parent or station set yet it lands under the
// stations root, so a caller about to set either can pass show as 0.
intptr_t mproCreate(ModuleData* self, const MacVData* v, uint32_t type, int show) {
  ModuleData* st = StoreOf(self);
  auto rec = int32_t(st->send("TSDN"_fc, type, kMacVolRecordSize, ModuleOf(self)));
  if (rec < 1) {
    DEBUG_FAIL();
    // A zero from the store becomes -1, so a result of 0 or less always means failure and is never
    // 0.
    return rec ? rec : -1;
  }
  st->send("TSSS"_fc, rec);
  uint8_t bytes[kMacVolRecordSize];
  MacVolExport(*v, bytes);
  WriteData(st, rec, bytes);
  st->send("TSSs"_fc, rec, kMacNameKey, &v->name);
  st->send("TSSs"_fc, rec, kMacVNameKey, &v->volName);
  st->send("TSLA"_fc, ModuleOf(self), kMacVolList, rec);
  if (show && ProviderOf(self)) Show(self, rec);
  return rec;
}

intptr_t mproFetch(ModuleData* self, int32_t rec, MacVData* v) {
  ModuleData* st = StoreOf(self);
  v->Reset();
  uint8_t bytes[kMacVolRecordSize];
  ReadData(st, rec, bytes);
  MacVolImport(bytes, v);
  st->send("TSSg"_fc, rec, kMacNameKey, &v->name);
  st->send("TSSg"_fc, rec, kMacVNameKey, &v->volName);
  return 0;
}

// Returns 1 if something that counts has changed, else 0. The whole record is replaced by the
// caller's copy, so that copy must be freshly fetched or it undoes changes made in between.
intptr_t mproStore(ModuleData* self, int32_t rec, const MacVData* v) {
  ModuleData* st = StoreOf(self);
  uint8_t stored[kMacVolRecordSize], given[kMacVolRecordSize];
  ReadData(st, rec, stored);
  // A record marked by mproDelete takes no more changes, so a late VpSt cannot write back a copy
  // without the mark.
  if (GetLE32(stored + kFlagsAt) & kMacVolDeleted) return 0;
  MacVolExport(*v, given);
  // Taken over without counting: flags 0x440, the two later dates, sizes, reserved word.
  constexpr uint32_t kTaken = kMacVolKept | kMacVolLinked;
  // Only the two taken bits are copied from the caller. With stored flags 0x001 and given 0x401
  // the result is 0x401, equal to the given word, so nothing counts as changed; given 0x003 leaves
  // 0x001, and the comparison below sees the difference.
  PutLE32(stored + kFlagsAt, (GetLE32(stored + kFlagsAt) & ~kTaken) | (GetLE32(given + kFlagsAt) & kTaken));
  std::memcpy(stored + 28, given + 28, 8);   // modification and backup dates
  std::memcpy(stored + 40, given + 40, 20);  // free and used bytes, reserved word
  WriteData(st, rec, stored);
  int changed = 0;
  // The quiet fields are equal by now, so any byte that still differs belongs to a field that
  // counts.
  if (std::memcmp(stored, given, kMacVolRecordSize) != 0) {
    WriteData(st, rec, given);
    changed = 1;
  }
  for (auto [key, name] : {std::pair{kMacNameKey, &v->name}, std::pair{kMacVNameKey, &v->volName}}) {
    TString old;
    st->send("TSSg"_fc, rec, key, &old);
    if (!(old == *name)) {
      st->send("TSSs"_fc, rec, key, name);
      changed = 1;
    }
  }
  if (changed && ProviderOf(self)) Show(self, rec);
  return changed;
}

intptr_t mproGetFlags(ModuleData* self, int32_t rec) {
  uint8_t bytes[kMacVolRecordSize];
  ReadData(StoreOf(self), rec, bytes);
  return GetLE32(bytes + kFlagsAt);
}

intptr_t mproSetFlags(ModuleData* self, int32_t rec, uint32_t set, uint32_t clear) {
  MacVData v;
  Fetch(self, rec, &v);
  // Clearing comes after setting, so a bit passed in both set and clear ends up clear.
  v.flags = (v.flags | set) & ~clear;
  self->send("VpSt"_fc, rec, &v);
  return 0;
}

// A busy record is refused before anything is touched. Sub-volumes are not handled here;
// mproForget and mproPForget deal with them first.
intptr_t mproDelete(ModuleData* self, int32_t rec) {
  ModuleData* st = StoreOf(self);
  if (intptr_t busy = st->send("TSTB"_fc, rec)) return busy;
  if (ModuleData* pro = ProviderOf(self)) pro->send("PmHd"_fc, rec);
  if (st->send("TSLF"_fc, ModuleOf(self), kMacVolList, rec) >= 0) st->send("TSLD"_fc, ModuleOf(self), kMacVolList, rec);
  uint8_t bytes[kMacVolRecordSize];
  ReadData(st, rec, bytes);
  // The mark is written straight to the bytes before the store is asked to delete, so mproStore
  // ignores the record from here on.
  PutLE32(bytes + kFlagsAt, GetLE32(bytes + kFlagsAt) | kMacVolDeleted);
  WriteData(st, rec, bytes);
  st->send("TSDR"_fc, rec);
  return 0;
}

// Sub-volumes go first, each through its own tests. The first refusal ends the run and is
// returned, but those already forgotten stay forgotten. The record itself is kept, with -1, if it
// is in use, is referred to under kMacRefKey or a script keeps it.
intptr_t mproForget(ModuleData* self, int32_t rec) {
  for (int32_t sub : SubsOf(self, rec)) {
    if (intptr_t r = self->send("VpFg"_fc, sub)) return r;
  }
  int32_t first = 0;
  if (self->send("PInB"_fc, rec) || StoreOf(self)->send("TSFR"_fc, rec, kMacRefKey, &first) > 0 ||
      ScriptKeeps(self, rec)) {
    return -1;
  }
  return self->send("VpDt"_fc, rec);
}

// Unlike mproForget this asks no one whether the records should be kept; only an error from VpDt,
// such as a busy record, stops it.
intptr_t mproPForget(ModuleData* self, int32_t rec) {
  for (int32_t sub : SubsOf(self, rec)) {
    if (intptr_t r = self->send("VpDt"_fc, sub)) return r;
  }
  return self->send("VpDt"_fc, rec);
}

// ---- Finding ----

bool Matches(const MacVData& v, uint32_t mask, uint32_t identity, const TString* name, uint32_t created) {
  // The mask is the one filter that cannot be left out: one shared bit is enough, so class 6
  // passes mask 4 but not mask 1, and mask 0 matches nothing. A zero identity or creation date, or
  // a null name, matches every record.
  if (!(v.classMask & mask)) return false;
  if (created && v.created != created) return false;
  if (name && !(v.volName == *name)) return false;
  return !identity || v.identity == identity;
}

// Without unique the first match in list order wins. With unique a second match turns the answer
// into 0, so the caller cannot tell none from several.
int32_t Locate(ModuleData* self, uint32_t mask, uint32_t identity, const TString* name, uint32_t created,
               bool unique) {
  int32_t found = 0;
  for (int32_t rec : KeyList(self, ModuleOf(self), kMacVolList)) {
    MacVData v;
    if (Fetch(self, rec, &v) || !Matches(v, mask, identity, name, created)) continue;
    if (!unique) return rec;
    if (found) return 0;
    found = rec;
  }
  return found;
}

intptr_t mproLocate(ModuleData* self, uint32_t mask, uint32_t identity, const TString* name, uint32_t created) {
  return Locate(self, mask, identity, name, created, false);
}
intptr_t mproLocUnique(ModuleData* self, uint32_t mask, uint32_t identity, const TString* name, uint32_t created) {
  return Locate(self, mask, identity, name, created, true);
}

// ---- Stations and sub-volumes ----

intptr_t mproGetRespRef(ModuleData* self, int32_t rec) {
  int32_t station = 0;
  if (rec <= 0 || StoreOf(self)->send("TSHG"_fc, rec, kMacStationKey, &station) || station < 0) return 0;
  return station;
}
intptr_t mproSetRespRef(ModuleData* self, int32_t rec, int32_t station) {
  return StoreOf(self)->send("TSHS"_fc, rec, kMacStationKey, station);
}

// A rec of 0 scans the module's whole volume list instead of one parent's list. Both are filtered
// through IsSub, so top-level volumes never appear in the result.
intptr_t mproSubEnum(ModuleData* self, RNList* out, int32_t rec) {
  out->SetSize(0);
  std::vector<int32_t> recs = rec ? KeyList(self, rec, kMacSubList) : KeyList(self, ModuleOf(self), kMacVolList);
  for (int32_t r : recs) {
    MacVData v;
    if (!Fetch(self, r, &v) && IsSub(v)) out->Add(r);
  }
  return 0;
}

intptr_t mproSubFind(ModuleData* self, int32_t rec, int64_t folder) {
  std::vector<int32_t> subs = SubsOf(self, rec, folder);
  return subs.empty() ? 0 : subs.front();
}

// An existing sub-volume for the folder is returned, so asking twice makes no duplicate. Otherwise
// the tracker makes it; the result is 0 if the parent is not a client volume or there is no
// tracker.
intptr_t mproSubCreate(ModuleData* self, int32_t rec, int64_t folder) {
  if (intptr_t sub = mproSubFind(self, rec, folder)) return sub;
  ModuleData* cls = MacProClassOf(self, rec);
  return cls ? cls->send("VpSC"_fc, rec, folder) : 0;
}

// If the parent already has a sub-volume for this folder, that one is returned and sub stays as it
// was. The caller must go on with the returned record, which may not be the one it passed.
intptr_t mproSubRedefine(ModuleData* self, int32_t rec, int32_t sub, int32_t folder) {
  if (intptr_t there = mproSubFind(self, rec, folder)) return there;
  MacVData v;
  Fetch(self, sub, &v);
  v.topFolder = int64_t(folder);
  self->send("VpSt"_fc, sub, &v);
  return sub;
}

intptr_t mproSubTest(ModuleData* self, int32_t rec) {
  MacVData v;
  Fetch(self, rec, &v);
  return IsSub(v) ? 1 : 0;
}

intptr_t mproSubParent(ModuleData* self, int32_t rec) {
  int32_t parent = 0;
  if (rec <= 0 || StoreOf(self)->send("TSHG"_fc, rec, kMacParentKey, &parent) || parent < 0) return 0;
  return parent;
}

// A first parent gets the sub in its list at once. Moving from parent 5 to 9 takes it out of 5's
// list and changes only the link; SubsOf for 9 misses it until mproDone adds it. Setting the same
// parent again leaves the lists alone.
intptr_t mproSubSetParent(ModuleData* self, int32_t sub, int32_t parent) {
  ModuleData* st = StoreOf(self);
  const auto old = int32_t(mproSubParent(self, sub));
  if (!old) {
    st->send("TSLA"_fc, parent, kMacSubList, sub);
  } else if (old != parent && st->send("TSLF"_fc, old, kMacSubList, sub) >= 0) {
    st->send("TSLD"_fc, old, kMacSubList, sub);  // the new list takes it at the next install
  }
  return st->send("TSHS"_fc, sub, kMacParentKey, parent);
}

intptr_t mproMakeParent(ModuleData* self, int32_t sub) {
  if (intptr_t p = mproSubParent(self, sub)) return p;
  MacVData s;
  Fetch(self, sub, &s);
  for (int32_t rec : KeyList(self, ModuleOf(self), kMacVolList)) {
    MacVData v;
    // A sub-volume carries its parent's name and creation date in volName and volCreated. One with
    // volName "Docs" and volCreated 500 therefore fits a top-level record named "Docs" and created
    // at 500, if the identities agree.
    if (Fetch(self, rec, &v) || IsSub(v) || v.identity != s.identity || v.created != s.volCreated ||
        !(v.name == s.volName)) {
      continue;
    }
    self->send("VpSS"_fc, sub, rec);
    return rec;
  }
  ModuleData* cls = MacProClassOf(self, sub);
  return cls ? cls->send("VpMP"_fc, sub) : 0;
}

// Begins with every record in the list as a candidate and strikes out those to keep. Given 5
// without a station and 6 a sub-volume of 7, both with stations, only 5 is left to forget.
intptr_t mproCollect(ModuleData* self, RNList* list) {
  if (!list) return 0;
  RNList forget;
  list->Copy(&forget);
  for (int32_t i = 0; i < list->Count(); ++i) {
    const int32_t rec = list->Enum(i);
    // A record without a station skips the tests below and stays a candidate, though VpFg may
    // still refuse it.
    if (self->send("VpGR"_fc, rec) <= 0) continue;
    MacVData v;
    Fetch(self, rec, &v);
    if (IsSub(v)) {
      // A sub-volume with a station keeps both itself and its parent, since forgetting the parent
      // would take the sub-volume along.
      forget.Del(rec);
      forget.Del(int32_t(mproSubParent(self, rec)));
    }
    if (ScriptKeeps(self, rec) || !(v.flags & kMacVolCollectable) || (v.flags & kMacVolLinked)) forget.Del(rec);
  }
  for (int32_t i = 0; i < forget.Count(); ++i) self->send("VpFg"_fc, forget.Enum(i));
  return 0;
}

// ---- Station lists ----

intptr_t mproGetVListType(ModuleData* self, int32_t station) {
  ModuleData* st = StoreOf(self);
  const auto x = int32_t(st->send("TSEX"_fc, station, kMacStationExt, 0));
  int type = 0;
  if (x <= 0 || st->send("TSVG"_fc, x, kMacListType, &type)) return 0;
  return type;
}

intptr_t mproSetVListType(ModuleData* self, int32_t station, int32_t type) {
  ModuleData* st = StoreOf(self);
  const auto x = int32_t(st->send("TSEX"_fc, station, kMacStationExt, 1));
  // Zero becomes kAlmoNoKey, as a returned 0 would look like success.
  if (x <= 0) return x ? x : kAlmoNoKey;
  return st->send("TSVS"_fc, x, kMacListType, type);
}

// A stored choice wins. Only if the station has its extension record but no readable list are the
// volumes below it in the provider tree used. With no extension the result is empty, and the
// return value is 0 in each case.
intptr_t mproGetVList(ModuleData* self, int32_t station, TMemory* out) {
  if (!out) return 0;
  out->SetSize(0);
  ModuleData* st = StoreOf(self);
  const auto x = int32_t(st->send("TSEX"_fc, station, kMacStationExt, 0));
  if (x <= 0) return 0;
  if (st->send("TSLt"_fc, x, kMacChosenList, out) == 0) return 0;
  out->SetSize(0);
  ModuleData* pro = ProviderOf(self);
  RNList kids;
  if (pro && pro->send("PoEL"_fc, station, &kids, kVolumeAttribute, kVolumeAttribute, 0) == 0 && kids.GetSize() &&
      out->SetSize(kids.GetSize())) {
    std::memcpy(out->MemPtr(), kids.MemPtr(), kids.GetSize());
  }
  return 0;
}

intptr_t mproSetVList(ModuleData* self, int32_t station, RNList* list) {
  ModuleData* st = StoreOf(self);
  const auto x = int32_t(st->send("TSEX"_fc, station, kMacStationExt, 1));
  if (x <= 0) return x ? x : kAlmoNoKey;
  return st->send("TSLf"_fc, x, kMacChosenList, static_cast<TMemory*>(list));
}

// ---- Browsing ----

intptr_t mproSetBrowsing(ModuleData* self, int32_t rec, int on) {
  MacVData v;
  Fetch(self, rec, &v);
  v.flags = on ? v.flags | kMacVolBrowsed : v.flags & ~kMacVolBrowsed;
  // Stored before the group is fetched below, so the group's copies already hold the new mark and
  // do not overwrite it.
  self->send("VpSt"_fc, rec, &v);
  ModuleData* pro = ProviderOf(self);
  if ((v.classMask & kMacClassOther) || !pro) return 0;
  const auto station = int32_t(pro->send("PoMP"_fc, rec, kStationAttribute, kStationAttribute));
  RNList all;
  if (station < 0 || pro->send("PoDL"_fc, station, &all, kVolumeAttribute, kVolumeAttribute, 0) != 0) return 0;
  std::vector<std::pair<int32_t, MacVData>> group;
  bool any = false;
  for (int32_t i = 0; i < all.Count(); ++i) {
    MacVData g;
    if (pro->send("PoCo"_fc, all.Enum(i)) != ToWord(self) || Fetch(self, all.Enum(i), &g)) continue;
    any = any || (g.flags & kMacVolBrowsed);
    group.emplace_back(all.Enum(i), std::move(g));
  }
  // Needs a second pass, because whether any volume is browsed is known only after all are read.
  // With A browsed and B and C not, B and C get the mark and A loses it; once A is switched off,
  // all three lose it.
  for (auto& [r, g] : group) {
    if (any && !(g.flags & kMacVolBrowsed)) {
      g.flags |= kMacVolOtherBrowsed;
    } else {
      g.flags &= ~kMacVolOtherBrowsed;
    }
    self->send("VpSt"_fc, r, &g);
  }
  return 0;
}

// ---- The store and the provider tree ----

void KeepLinked(ModuleData* self, int32_t rec) {
  ModuleData* pro = ProviderOf(self);
  if (!pro) return;
  const bool linked = pro->send("PEnL"_fc, rec, 0) != 0;
  ModuleData* st = StoreOf(self);
  uint8_t bytes[kMacVolRecordSize];
  ReadData(st, rec, bytes);
  const uint32_t f = GetLE32(bytes + kFlagsAt);
  PutLE32(bytes + kFlagsAt, linked ? f | kMacVolLinked : f & ~kMacVolLinked);
  WriteData(st, rec, bytes);
}

// Serves both PoXT and PoXL, and refreshes the linked flag only if the notice comes from this
// module's provider and the store names this module for the record.
intptr_t mproMovedOrLinked(ModuleData* self, ModuleData* provider, intptr_t, int32_t rec) {
  if (provider != ProviderOf(self)) return ToWord(provider);
  intptr_t ctl = StoreOf(self)->send("TSCM"_fc, rec);
  if (ctl != ToWord(self)) return ctl;
  KeepLinked(self, rec);
  return 0;
}

intptr_t mproXStore(ModuleData*, ModuleData* store) { return gMacProClass->pass("XTSS"_fc, store); }

intptr_t mproDone(ModuleData* self, ModuleData* store) {
  intptr_t r = gMacProClass->pass("XTSD"_fc, store);
  ModuleData* st = StoreOf(self);
  for (int32_t rec : KeyList(self, ModuleOf(self), kMacVolList)) {
    MacVData v;
    Fetch(self, rec, &v);
    // These marks and volRef describe a live state, so they must not carry over in stored records.
    v.flags &= ~(kMacVolOnline | kMacVolSeen | kMacVolBrowsed | kMacVolOtherBrowsed);
    v.volRef = 0;
    self->send("VpSt"_fc, rec, &v);
    const auto parent = int32_t(mproSubParent(self, rec));
    // Completes what mproSubSetParent left open: a sub-volume with a parent link but no place in
    // that parent's list is added now.
    if (IsSub(v) && parent > 0 && st->send("TSLF"_fc, parent, kMacSubList, rec) < 0) {
      st->send("TSLA"_fc, parent, kMacSubList, rec);
    }
  }
  return r;
}

// May run several times. Until provider, responder, scripts module and stations root are all
// there, stations stays 0 and a later call tries again; once it is set, the tree is not built a
// second time.
intptr_t mproStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  intptr_t r = gMacProClass->pass("PmSt"_fc, store, provider);
  provider = ProviderOf(self);
  if (!provider) return r;
  self->send("poAd"_fc, ToWord(self));
  MacProData* d = MacProOf(self);
  ModuleData* st = StoreOf(self);
  if (!d->responder) d->responder = FromWord<ModuleData*>(st->send("TSGM"_fc, kMacRespModule));
  const bool scripts = st->send("TSGM"_fc, kScriptsModule) != 0;
  if (d->stations || !d->responder || !scripts) return r;
  d->stations = int32_t(provider->send("PoGG"_fc, kNetStationsGlobal));
  if (d->stations <= 0) {
    d->stations = 0;
    return r;
  }
  RNList list;
  const intptr_t lr = st->send("TSLt"_fc, ModuleOf(self), kMacVolList, static_cast<TMemory*>(&list));
  // kAlmoNoKey only means that no volume list exists yet; other errors are reported, and both
  // cases go on with an empty list.
  if (lr && lr != kAlmoNoKey) DEBUG_FAIL();
  if (lr) list.SetSize(0);
  RNList without;
  for (int32_t i = 0; i < list.Count(); ++i) {
    if (self->send("VpGR"_fc, list.Enum(i)) <= 0) without.Add(list.Enum(i));
  }
  without.Remove(&list);
  // The count is read anew each round. If the list is 8 and 9, and VpMP answers 12 for the
  // parentless sub-volume 8, then 12 joins the end and is shown in a later round, with 8 below it
  // if linked by then.
  for (int32_t i = 0; i < list.Count(); ++i) {  // the list may grow by made parents
    const int32_t rec = list.Enum(i);
    const auto station = int32_t(self->send("VpGR"_fc, rec));
    if (station <= 0) continue;
    if (self->send("VpST"_fc, rec) == 1) {
      if (mproSubParent(self, rec)) continue;
      if (auto made = int32_t(self->send("VpMP"_fc, rec)); made > 0) list.Add(made);
      continue;
    }
    st->send("TSSS"_fc, rec);
    // The volume is shown before its sub-volumes, as they hang below it.
    provider->send("PmSR"_fc, station, rec);
    for (int32_t sub : SubsOf(self, rec)) provider->send("PmSR"_fc, rec, sub);
    KeepLinked(self, rec);
  }
  // Collecting must follow the loop: it spares records with the linked flag, which KeepLinked has
  // just refreshed.
  self->send("VpRC"_fc, &list);
  return r;
}

// Acts only for stations run by the responder. The tracker's volumes for the station become its
// chosen list, and the first of them loses its collectable mark, so mproCollect leaves it alone.
intptr_t mproNewStationHook(ModuleData* self, int32_t station) {
  ModuleData* pro = ProviderOf(self);
  MacProData* d = MacProOf(self);
  if (!pro || !d->responder || pro->send("PoCo"_fc, station) != ToWord(d->responder)) return 0;
  ModuleData* tracker = MacProTracker(self);
  if (!tracker) return 0;
  RNList list;
  tracker->send("VGtL"_fc, station, static_cast<TMemory*>(&list), 2, -1);
  if (list.Count() > 0) {
    self->send("VSLt"_fc, station, &list);
    self->send("VpSl"_fc, list.Enum(0), 0, kMacVolCollectable);
  }
  return 0;
}

}  // namespace

void MacProNameBuild(ClassData* cls);

namespace {

// Binds each message to its handler. Code that uses send reaches whatever the receiving object's
// class binds, while direct calls such as mproSubFind in mproSubCreate always run the function
// here.
void MacProClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<mproSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<mproDispose>);
  ModDefine(cls, "PmSt"_fc, Hnd<mproStart>);
  ModDefine(cls, "XTSD"_fc, Hnd<mproDone>);
  ModDefine(cls, "XTSS"_fc, Hnd<mproXStore>);
  ModDefine(cls, "PoXT"_fc, Hnd<mproMovedOrLinked>);
  ModDefine(cls, "PoXL"_fc, Hnd<mproMovedOrLinked>);
  ModDefine(cls, "nNSH"_fc, Hnd<mproNewStationHook>);
  ModDefine(cls, "VpCr"_fc, Hnd<mproCreate>);
  ModDefine(cls, "VpDt"_fc, Hnd<mproDelete>);
  ModDefine(cls, "VpFc"_fc, Hnd<mproFetch>);
  ModDefine(cls, "VpSt"_fc, Hnd<mproStore>);
  ModDefine(cls, "VpGF"_fc, Hnd<mproGetFlags>);
  ModDefine(cls, "VpSl"_fc, Hnd<mproSetFlags>);
  ModDefine(cls, "VpLt"_fc, Hnd<mproLocate>);
  ModDefine(cls, "VpLU"_fc, Hnd<mproLocUnique>);
  ModDefine(cls, "VpGR"_fc, Hnd<mproGetRespRef>);
  ModDefine(cls, "VpSR"_fc, Hnd<mproSetRespRef>);
  ModDefine(cls, "VpSE"_fc, Hnd<mproSubEnum>);
  ModDefine(cls, "VpSF"_fc, Hnd<mproSubFind>);
  ModDefine(cls, "VpSC"_fc, Hnd<mproSubCreate>);
  ModDefine(cls, "VpSD"_fc, Hnd<mproSubRedefine>);
  ModDefine(cls, "VpST"_fc, Hnd<mproSubTest>);
  ModDefine(cls, "VpSP"_fc, Hnd<mproSubParent>);
  ModDefine(cls, "VpSS"_fc, Hnd<mproSubSetParent>);
  ModDefine(cls, "VpMP"_fc, Hnd<mproMakeParent>);
  ModDefine(cls, "VpRC"_fc, Hnd<mproCollect>);
  ModDefine(cls, "VpFg"_fc, Hnd<mproForget>);
  ModDefine(cls, "PFog"_fc, Hnd<mproPForget>);
  ModDefine(cls, "VpGY"_fc, Hnd<mproGetVListType>);
  ModDefine(cls, "VpSY"_fc, Hnd<mproSetVListType>);
  ModDefine(cls, "VGLt"_fc, Hnd<mproGetVList>);
  ModDefine(cls, "VSLt"_fc, Hnd<mproSetVList>);
  ModDefine(cls, "VpSB"_fc, Hnd<mproSetBrowsing>);
  MacProNameBuild(cls);
  cls->send("poAd"_fc, "@ALM"_fc);
}

void MacProBootProc(ModuleData* boot, ClassData* parent) {
  // Fills gMacProClass, through which several handlers pass to the parent class, so none of those
  // may run before this.
  ModBootClass(boot, parent, kMacProSig, 0, sizeof(MacProData), MacProClassBuild, &gMacProClass);
}

ModuleData* gMacProBoot = MakeBoot("@DMD"_fc, MacProBootProc);

}  // namespace

// Clearing first matters because mproStore compares whole blocks: bytes 36 to 39 and anything past
// 91 have no field and must be equal each time. Moving a field means changing MacVolImport too,
// and also kFlagsAt and the copied ranges at 28 and 40 in mproStore.
void MacVolExport(const MacVData& v, uint8_t out[kMacVolRecordSize]) {
  std::memset(out, 0, kMacVolRecordSize);
  _initpersist(out, kMacVolTag, kMacVolVersion1, kMacVolVersion2);
  const uint32_t words[] = {v.flags, v.volRef, v.classMask, v.identity, v.created, v.modified, v.backup};
  // Seven words from offset 8 fill bytes 8 to 35; the modification date, for example, is index 5
  // and lands at 28.
  for (int i = 0; i < 7; ++i) PutLE32(out + 8 + 4 * i, words[i]);
  PutLE64(out + 40, v.freeBytes);
  PutLE64(out + 48, v.usedBytes);
  PutLE32(out + 56, v.reservedWord);
  PutLE32(out + 60, v.reservedStamp);
  PutLE64(out + 64, uint64_t(v.topFolder));
  PutLE32(out + 72, v.volCreated);
  PutLE32(out + 76, v.glyphKind);
  PutLE32(out + 80, uint32_t(v.gmtOffset));
  PutLE32(out + 84, uint32_t(v.timeZone));
  PutLE32(out + 88, v.kind);
}

// Mirrors MacVolExport field by field. The names are not in the block; mproFetch reads them
// separately.
void MacVolImport(const uint8_t in[kMacVolRecordSize], MacVData* v) {
  uint32_t* words[] = {&v->flags, &v->volRef, &v->classMask, &v->identity, &v->created, &v->modified, &v->backup};
  for (int i = 0; i < 7; ++i) *words[i] = GetLE32(in + 8 + 4 * i);
  v->freeBytes = GetLE64(in + 40);
  v->usedBytes = GetLE64(in + 48);
  v->reservedWord = GetLE32(in + 56);
  v->reservedStamp = GetLE32(in + 60);
  v->topFolder = int64_t(GetLE64(in + 64));
  v->volCreated = GetLE32(in + 72);
  v->glyphKind = GetLE32(in + 76);
  v->gmtOffset = int32_t(GetLE32(in + 80));
  v->timeZone = int32_t(GetLE32(in + 84));
  v->kind = GetLE32(in + 88);
}

// Made on first use and kept until mproDispose. Null is returned while the responder is unknown or
// the class is not found, and the next call tries again.
ModuleData* MacProTracker(ModuleData* self) {
  MacProData* d = MacProOf(self);
  if (!d->tracker && d->responder) {
    if (ClassData* cls = SpineLookup("@MVT"_fc)) {
      d->tracker = FromWord<ModuleData*>(cls->send("VpSA"_fc, StoreOf(self)));
    }
  }
  return d->tracker;
}

// Only client volumes have a class that can make sub-volumes and parents for them; for others the
// callers get null and answer 0.
ModuleData* MacProClassOf(ModuleData* self, int32_t rec) {
  MacVData v;
  Fetch(self, rec, &v);
  return (v.classMask & kMacClassClient) ? MacProTracker(self) : nullptr;
}
