// '@PRE': the volume records of networked PC clients, shown under their client
// stations, bound to the client volume tracker, with each station's volume choice.
#include "windisk/vrpro.h"

#include <cstring>

#include "almo/almo.h"
#include "almo/almopro.h"
#include "network/network.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "windisk/pcproint.h"

// Keeps the volume records of PC clients in the store, each tied by a thread to its client
// station, and keeps a choice of volumes for each station. 'Setu' clears the slice; 'PmSt' then
// finds the clients module and, once the scripts module exists too, shows the records under their
// stations and collects the unneeded ones. The handlers that must reach a client share one
// tracker, made on first need and disposed of in 'PDsP'. Station lookups go through 'VpGR', where
// 0 means no station.
ClassData* gPcRemProClass = nullptr;

using namespace pcpro;

namespace {

constexpr uint32_t kScriptsModule = "SCRS"_fc;
constexpr unsigned kLogVols5 = 0x605;
constexpr uint32_t kVolumeAttribute = 256;  // provider attribute of a volume

// Guarded, as the controller's data, by the store's monitor.
struct PreData {
  // 'PmSt' looks this up again as long as it is null, and MakeTracker makes nothing before it is
  // set.
  ModuleData* clients;  // the PC-clients controller ('NRWN'); null until started
  ModuleData* tracker;  // the client tracker; null until first needed
  // Also the mark that the start-up pass has run: nonzero stops 'PmSt' from showing and collecting
  // the records again.
  int32_t stations;     // the provider global 'PStn'; 0 until started
};

PreData* prd(ModuleData* self) { return SliceOf<PreData>(self, gPcRemProClass); }

// The tracker, made once the PC-clients controller is known.
ModuleData* MakeTracker(ModuleData* self) {
  // A null result is not remembered as a failure, so a later call tries again; callers must handle
  // null.
  PreData* d = prd(self);
  if (!d->tracker && d->clients) {
    if (ClassData* cls = SpineLookup(kClientVolumeClass)) {
      d->tracker = FromWord<ModuleData*>(cls->send("VpSA"_fc, StoreOf(self)));
    }
  }
  return d->tracker;
}

bool IsClientsStation(ModuleData* self, int32_t station) {
  ModuleData* pro = ProviderOf(self);
  ModuleData* clients = prd(self)->clients;
  // Without the test of clients, a 0 answer from 'PoCo' would equal a null controller and pass as
  // a match.
  return pro && clients && station > 0 && pro->send("PoCo"_fc, station) == ToWord(clients);
}

intptr_t prmpSetup(ModuleData* self, ModuleData* store) {
  *prd(self) = PreData{};
  intptr_t r = gPcRemProClass->pass("Setu"_fc, store, kClientVolumesSig, kVolRecordSize);
  if (auto* pro = FromWord<ModuleData*>(store->send("TSGM"_fc, kProviderSig))) self->send("poAd"_fc, ToWord(pro));
  return r;
}

// The client records of station (any when 0); those not chosen only with include.
void prmpREnum(ModuleData* self, RNList* out, int32_t station, bool include) {
  out->SetSize(0);
  intptr_t r = StoreOf(self)->send("TSLt"_fc, ModuleOf(self), kVolListKey, static_cast<TMemory*>(out));
  // A store that has no list yet is an empty list, not a failure.
  if (r == kAlmoNoKey) return;
  if (r) {
    DEBUG_FAIL();
    out->SetSize(0);
    return;
  }
  // Collected first and removed after the loop, so that the indexes of out stay valid while it is
  // walked.
  RNList dropped;
  for (int32_t i = 0; i < out->Count(); ++i) {
    const int32_t rec = out->Enum(i);
    const auto at = int32_t(self->send("VpGR"_fc, rec));
    // A record without a station is dropped even when station is 0. With station 5, a record at 7
    // goes; with station 0 it stays.
    if (at <= 0 || (station && at != station) ||
        (!include && (uint32_t(self->send("VpGF"_fc, rec)) & kVolNotChosen))) {
      dropped.Add(rec);
    }
  }
  dropped.Remove(out);
}

bool ScriptNames(ModuleData* self, int32_t rec) {
  ModuleData* pro = ProviderOf(self);
  int keep = 0;
  if (pro) TransBlock(ToWord(pro), "VxKp"_fc, self, rec, &keep);
  return keep != 0;
}

// Starts from a copy of the whole list and strikes out what must stay. A record with a station is
// forgotten only if it is readable, not a sub-volume, not named by a script, marked not chosen and
// not linked.
intptr_t prmpRCollect(ModuleData* self, RNList* list) {
  if (!list) return 0;
  RNList forget;
  list->Copy(&forget);
  for (int32_t i = 0; i < list->Count(); ++i) {
    const int32_t rec = list->Enum(i);
    DbvData d;
    if (self->send("VpGR"_fc, rec) <= 0) {
      // Without its station a record goes unless a link keeps it ('VpFg' asks the scripts).
      if (uint32_t(self->send("VpGF"_fc, rec)) & kVolLinked) forget.Del(rec);
      continue;
    }
    if (Fetch(self, rec, &d)) {
      forget.Del(rec);  // unreadable: kept, not guessed at
      continue;
    }
    if (IsSub(d)) {
      forget.Del(rec);
      // The parent may stand before or after its sub-volume in the list, so forgetting waits for
      // the second loop. With root 10 and its sub-volume 11 listed, 10 passes its own turn as a
      // candidate and is saved at 11's turn.
      forget.Del(int32_t(self->send("VpSP"_fc, rec)));
    }
    if (ScriptNames(self, rec) || !(d.flags & kVolNotChosen) || (d.flags & kVolLinked)) forget.Del(rec);
  }
  for (int32_t i = 0; i < forget.Count(); ++i) self->send("VpFg"_fc, forget.Enum(i));
  return 0;
}

intptr_t prmpStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  intptr_t r = gPcRemProClass->pass("PmSt"_fc, store, provider);
  if (!provider) return r;
  self->send("poAd"_fc, ToWord(self));
  PreData* d = prd(self);
  ModuleData* st = StoreOf(self);
  if (!d->clients) d->clients = FromWord<ModuleData*>(st->send("TSGM"_fc, kClientsModule));
  const bool scripts = st->send("TSGM"_fc, kScriptsModule) != 0;
  // Collecting asks whether scripts name a record, so it waits for the scripts module; a later
  // 'PmSt' tries again.
  if (d->stations || !d->clients || !scripts) return r;
  d->stations = int32_t(provider->send("PoGG"_fc, kNetStationsGlobal));
  if (d->stations) {
    RNList list;
    // Records not chosen are included because they are the ones 'VpRC' may forget.
    prmpREnum(self, &list, 0, true);
    for (int32_t i = 0; i < list.Count(); ++i) {
      const int32_t rec = list.Enum(i);
      if (auto station = int32_t(self->send("VpGR"_fc, rec)); station > 0) {
        self->send("vpSV"_fc, station, rec, &list);
      }
    }
    self->send("VpRC"_fc, &list);
  }
  MakeTracker(self);
  return r;
}

intptr_t prmpGetClass(ModuleData* self, int32_t rec) {
  DbvData d;
  if (Fetch(self, rec, &d) || !(d.stationKind & kStationClient)) return 0;
  return ToWord(MakeTracker(self));
}

intptr_t prmpKeptVol(ModuleData* self, int32_t rec) {
  ModuleData* pro = ProviderOf(self);
  if (!pro) return 0;
  const bool linked = pro->send("PEnL"_fc, rec, 0) != 0;
  DbvData d;
  if (int r = Fetch(self, rec, &d)) return r;
  // Worked out afresh from the provider's links rather than toggled, so repeated calls agree.
  // 'VpRC' relies on this flag to keep a record.
  d.flags = linked ? d.flags | kVolLinked : d.flags & ~kVolLinked;
  Store(self, rec, d);
  return 0;
}

intptr_t prmpGetRespRef(ModuleData* self, int32_t rec) {
  int32_t station = 0;
  // A bad refnum, a failed read and a negative link all become 0, so callers need only one test.
  if (rec <= 0 || StoreOf(self)->send("TSHG"_fc, rec, kClientStationKey, &station) || station < 0) return 0;
  return station;
}

intptr_t prmpSetRespRef(ModuleData* self, int32_t rec, int32_t station) {
  return StoreOf(self)->send("TSHS"_fc, rec, kClientStationKey, station);
}

intptr_t prmpGetStation(ModuleData* self, int32_t rec, int32_t* station, ModuleData** controller) {
  const auto at = int32_t(self->send("VpGR"_fc, rec));
  if (station) *station = at;
  if (controller) *controller = at ? prd(self)->clients : nullptr;
  return 0;
}

// The tracker takes a as the out pointer, b as the poll flag and d as the alert mode, and ignores
// c. When the answer is -1 from here, *a has not been written.
intptr_t prmpMkRemTrak(ModuleData* self, int32_t station, intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  if (!StoreOf(self)->send("TSCM"_fc, station)) return -1;
  ModuleData* tracker = MakeTracker(self);
  if (!tracker) return -1;
  intptr_t r = tracker->send("VpRT"_fc, station, a, b, c, d);
  if (r) DebugLogf(kLogVols5, "prmpMkRemTrak: can't create remote tracker, %E", r);
  return r;
}

intptr_t prmpNewStationHook(ModuleData* self, int32_t station) {
  if (!IsClientsStation(self, station)) return 0;
  ModuleData* tracker = MakeTracker(self);
  if (!tracker) return 0;
  RNList list;
  // Mode 2 takes the records flagged as system volumes, and -1 keeps alerts off. The tracker first
  // lists the client's drives over its connection; if that fails the list comes back empty and
  // nothing is stored.
  tracker->send("VGtL"_fc, station, &list, 2, -1);
  if (list.Count() > 0) {
    self->send("VSLt"_fc, station, &list);
    self->send("VpSl"_fc, list.Enum(0), 0, kVolNotChosen);
  }
  return 0;
}

intptr_t prmpGetStRefLister(ModuleData* self, int32_t station, ModuleData** out) {
  if (!out || *out) return 0;
  ModuleData* tracker = MakeTracker(self);
  if (tracker && IsClientsStation(self, station)) *out = tracker;
  return 0;
}

// 'VGtL' uses this type when its own mode is 0; type 3 makes it answer from 'VGLt'.
intptr_t prmpGetVListType(ModuleData* self, int32_t station) {
  ModuleData* st = StoreOf(self);
  const auto x = int32_t(st->send("TSEX"_fc, station, kStationVolExt, 0));
  int type = 0;
  if (x <= 0 || st->send("TSVG"_fc, x, kStationVListType, &type)) return 0;
  return type;
}

intptr_t prmpSetVListType(ModuleData* self, int32_t station, int32_t type) {
  ModuleData* st = StoreOf(self);
  const auto x = int32_t(st->send("TSEX"_fc, station, kStationVolExt, 1));
  // A 0 refnum becomes an error, since returning it would read as success.
  if (x <= 0) return x ? x : kAlmoNoKey;
  return st->send("TSVS"_fc, x, kStationVListType, type);
}

intptr_t prmpGetVList(ModuleData* self, int32_t station, TMemory* out) {
  if (!out) return 0;
  out->SetSize(0);
  ModuleData* st = StoreOf(self);
  const auto x = int32_t(st->send("TSEX"_fc, station, kStationVolExt, 0));
  if (x == 0) return 0;
  // A stored list is taken even when empty; only a failed read or a negative extension answer goes
  // on to the station's volume entries.
  if (x > 0 && st->send("TSLt"_fc, x, kStationVList, out) == 0) return 0;
  out->SetSize(0);
  ModuleData* pro = ProviderOf(self);
  if (!pro) return 0;
  RNList kids;
  // The copy needs both a successful resize and a nonzero size; a failed enumeration leaves out
  // empty and still answers 0.
  if (pro->send("PoEL"_fc, station, &kids, kVolumeAttribute, kVolumeAttribute, 0) == 0 &&
      out->SetSize(kids.GetSize()) && kids.GetSize()) {
    std::memcpy(out->MemPtr(), kids.MemPtr(), kids.GetSize());
  }
  return 0;
}

intptr_t prmpSetVList(ModuleData* self, int32_t station, RNList* list) {
  ModuleData* st = StoreOf(self);
  const auto x = int32_t(st->send("TSEX"_fc, station, kStationVolExt, 1));
  if (x <= 0) return x ? x : kAlmoNoKey;
  return st->send("TSLf"_fc, x, kStationVList, static_cast<TMemory*>(list));
}

intptr_t prmpPreDispose(ModuleData* self) {
  // The tracker lives as long as the controller.
  if (ModuleData* t = prd(self)->tracker) {
    // Told first, then disposed of, and both before the pass, while this controller's slice is
    // still in place.
    t->send("VpEA"_fc, self);
    t->send("Dspo"_fc);
    prd(self)->tracker = nullptr;
  }
  return gPcRemProClass->pass("PDsP"_fc);
}

intptr_t prmpDispose(ModuleData*) { return gPcRemProClass->pass("Dspo"_fc); }

void PcRemProClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<prmpSetup>);
  ModDefine(cls, "PmSt"_fc, Hnd<prmpStart>);
  ModDefine(cls, "vpGC"_fc, Hnd<prmpGetClass>);
  ModDefine(cls, "vpKV"_fc, Hnd<prmpKeptVol>);
  ModDefine(cls, "VpGT"_fc, Hnd<prmpGetStation>);
  ModDefine(cls, "VpGR"_fc, Hnd<prmpGetRespRef>);
  ModDefine(cls, "VpSR"_fc, Hnd<prmpSetRespRef>);
  ModDefine(cls, "VpRT"_fc, Hnd<prmpMkRemTrak>);
  ModDefine(cls, "VpRC"_fc, Hnd<prmpRCollect>);
  ModDefine(cls, "nNSH"_fc, Hnd<prmpNewStationHook>);
  ModDefine(cls, "VpGL"_fc, Hnd<prmpGetStRefLister>);
  ModDefine(cls, "VpGY"_fc, Hnd<prmpGetVListType>);
  ModDefine(cls, "VpSY"_fc, Hnd<prmpSetVListType>);
  ModDefine(cls, "VGLt"_fc, Hnd<prmpGetVList>);
  ModDefine(cls, "VSLt"_fc, Hnd<prmpSetVList>);
  ModDefine(cls, "PDsP"_fc, Hnd<prmpPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<prmpDispose>);
  cls->send("poAd"_fc, "@ALM"_fc);
}

void PcRemProBootProc(ModuleData* boot, ClassData* parent) {
  // The slice size given here must be that of the type prd reads.
  ModBootClass(boot, parent, kPcRemProSig, 0, sizeof(PreData), PcRemProClassBuild, &gPcRemProClass);
}

ModuleData* gPcRemProBoot = MakeBoot("@PPR"_fc, PcRemProBootProc);

}  // namespace
