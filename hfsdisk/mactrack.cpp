// '@MVT' MacVRemTrack: the objects, the transactions with a Mac client's services,
// opening volumes, client trackers and the records they make.
#include "hfsdisk/mactrack.h"

#include <cstring>
#include <new>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "hfsdisk/macpro.h"
#include "network/network.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/threads.h"

// Carries the transactions with a Mac client's services and opens the client's volumes. One slice
// serves several roles, told apart in set-up by a zero station or volume number: a station alone
// leads to a list refresh, a volume to a search on the client. A request runs through
// MacVolRequest, which starts a transaction, lets MacFillBuffer gather the reply in the slice's
// buffer, waits and ends it. An object holds one transaction at a time, and the next request
// reuses the buffer, so a reply has to be copied out first. Disposal ends the transaction before
// it gives up the connection.
ClassData* gMacVRemTrackClass = nullptr;

namespace {

constexpr uint32_t kVolumeAttribute = 256;
constexpr int kAlertKind = 17;

MacVRemTrackData* td(ModuleData* self) { return MacTrackOf(self); }

// The party under which the connection is reserved: the running execution if there is one, else
// the volume number, else the object's own address. A client tracker outside an execution has no
// volume number and so reserves under itself.
intptr_t Owner(ModuleData* self) {
  if (intptr_t x = Lookup("DExc"_fc)) return x;
  if (td(self)->volumeRefnum) return td(self)->volumeRefnum;
  return ToWord(self);
}

// ---- Set-up and disposal ----

int OpenVolume(ModuleData* self);

intptr_t mvtSetup(ModuleData* self, ModuleData* store, int32_t station, int32_t volume, ModuleData* connection,
                  intptr_t taskFlag, int32_t alertMode) {
  MacVRemTrackData* d = new (td(self)) MacVRemTrackData();
  // Marked before the early returns below, because pre-disposal and disposal skip their own work
  // on a slice without this mark. An object whose set-up fails later is therefore still cleaned up
  // in full.
  SliceState(self, gMacVRemTrackClass) = kSliceSetUp;
  gMacVRemTrackClass->pass("Setu"_fc);
  d->store = store;
  if (store) {
    d->provider = FromWord<ModuleData*>(store->send("TSGM"_fc, kMacProModule));
    d->providers = FromWord<ModuleData*>(store->send("TSGM"_fc, kProviderSig));
  }
  // Stored before a request can fail. From here the object answers for the station's instance, and
  // its pre-disposal closes it, so a maker that sees set-up fail disposes of the object and does
  // not close the instance itself.
  d->connection = connection;
  d->alertMode = alertMode;
  if (!station) {
    if (d->providers) {
      self->send("poAd"_fc, ToWord(d->providers));
      d->pooledProviders = true;
    }
    return 0;
  }
  d->station = station;
  d->volumeRefnum = volume;
  if (!volume) {
    // MacRefreshList does nothing without this flag, so it is set before the call. A failed first
    // list ends set-up before the object joins the 'Task' pool.
    d->hasTable = true;
    if (int r = MacRefreshList(self)) return r;
    if (taskFlag) {
      self->send("poAd"_fc, "Task"_fc);
      d->pooled = true;
    }
    return 0;
  }
  return OpenVolume(self);
}

intptr_t mvtPreDispose(ModuleData* self) {
  if (SliceState(self, gMacVRemTrackClass) != kSliceSetUp) return gMacVRemTrackClass->pass("PDsP"_fc);
  MacVRemTrackData* d = td(self);
  d->volRef = 0;
  if (d->hasTable) {
    d->known.clear();
    d->hasTable = false;
    // The list comes from mvtCloseTracker or is filled directly by mvtListVolumes with the records
    // it did not choose.
    if (d->closeList.Count() && d->provider) d->provider->send("VpRC"_fc, &d->closeList);
  }
  if (d->provider && d->volumeRefnum) {
    int32_t rec = d->volumeRefnum;
    uint32_t ref = 0;
    // The zero reference makes MacUpdateRecord clear the online and start-up flags and the stored
    // volume reference. The names, sizes and dates of the record stay.
    MacUpdateRecord(self, false, &rec, ref, d->info);
  }
  // Has to come before the connection is cleared, because mvtEnd releases the reservation over
  // that connection.
  self->send("vDTr"_fc, 1);
  if (d->connection && d->providers) d->providers->send("PInC"_fc, d->station);
  d->connection = nullptr;
  if (d->pooled) self->send("poRm"_fc, "Task"_fc);
  if (d->pooledProviders) self->send("poRm"_fc, ToWord(d->providers));
  d->pooled = d->pooledProviders = false;
  return gMacVRemTrackClass->pass("PDsP"_fc);
}

intptr_t mvtDispose(ModuleData* self) {
  if (SliceState(self, gMacVRemTrackClass) == kSliceSetUp) {
    td(self)->~MacVRemTrackData();
    // With this mark added the state no longer equals kSliceSetUp, so the destructor cannot run a
    // second time.
    SliceState(self, gMacVRemTrackClass) |= kSliceTornDown;
  }
  return gMacVRemTrackClass->pass("Dspo"_fc);
}

// ---- Transactions ----

struct StartGuard {
  int32_t& count;
  int32_t saved;
  explicit StartGuard(int32_t& c) : count(c), saved(c) {}
  ~StartGuard() { count = saved; }
};

intptr_t mvtStart(ModuleData* self, uint32_t command, intptr_t, MacReceive receive, const TString* service,
                  uint32_t first, uint32_t second) {
  MacVRemTrackData* d = td(self);
  // Puts the count back on whichever return is taken. A nested call saves 1, is refused with
  // kMacBusy and leaves 1; the outer start then restores 0.
  StartGuard guard(d->startGuard);
  if (d->transaction || d->startGuard) return kMacBusy;
  ++d->startGuard;
  if (!d->connection) return kNetNoClient;
  const intptr_t owner = Owner(self);
  TString text;
  if (intptr_t r = d->connection->send("nRsv"_fc, owner, &text, 0)) return r;
  ++d->reservations;
  // Kept for mvtEnd, where Owner could give another answer, for instance once the execution is
  // over.
  d->reservedFor = owner;
  uint8_t params[kMacParamBlock] = {};
  // A zero first or second stands for the slice's volume reference or top folder. A 'VGet' with
  // first 5 and second 0 sends 5 in word 0 and the slice's top folder in word 1. Word 9 carries
  // the slice's own reference whatever the caller passed.
  PutLE32(params, first ? first : d->volRef);
  PutLE32(params + 4, second ? second : MacTopFolder(d->info));
  PutLE32(params + kMacParamVolume, d->volRef);
  NetTranSpec spec;
  spec.command = command;
  spec.target = self;
  spec.service = service ? *service : TString(kMacVolService);
  spec.args = params;
  spec.argLength = kMacParamBlock;
  ModuleData* tran = nullptr;
  // A refused command leaves nothing behind: the reservation is given back, and a transaction
  // handed out in spite of the failure is disposed of.
  if (intptr_t r = d->connection->send("nCmd"_fc, &spec, &tran)) {
    d->connection->send("nRel"_fc, owner);
    --d->reservations;
    if (tran) tran->send("Dspo"_fc);
    return r;
  }
  // From here a 'vDTr' has to follow, since further starts answer kMacBusy until it clears the
  // transaction.
  d->transaction = tran;
  d->result = 0;
  d->resultArrived = 0;
  d->receive = receive;
  return 0;
}

// May be called when nothing was started, as pre-disposal does: without a transaction and a
// reservation it just clears the receive handler.
intptr_t mvtEnd(ModuleData* self, intptr_t stop) {
  MacVRemTrackData* d = td(self);
  if (ModuleData* tran = d->transaction) {
    if (stop) {
      tran->send("nTSp"_fc, 0);
      // After a stop the end of the command is still awaited, unless mvtResult has already noted a
      // result for this transaction.
      if (!d->resultArrived) tran->send("nTWD"_fc);
    }
    d->transaction = nullptr;
    tran->send("Dspo"_fc);
  }
  if (d->reservations) {
    // Released for the party it was reserved for: a client tracker reserves
    // under itself, and the connection ends only its holder's reservation.
    if (d->connection) d->connection->send("nRel"_fc, d->reservedFor);
    --d->reservations;
  }
  d->receive = nullptr;
  return 0;
}

// Passes a piece of the reply to the handler that mvtStart installed. With none installed it
// answers 0 and leaves the piece alone.
intptr_t mvtAvail(ModuleData* self, ModuleData* tran, void* user, uint32_t tag, const void* body, int32_t length) {
  MacVRemTrackData* d = td(self);
  return d->receive ? d->receive(self, tran, user, tag, body, length) : 0;
}

intptr_t mvtResult(ModuleData* self, intptr_t result) {
  td(self)->result = int32_t(result);
  td(self)->resultArrived = 1;
  return 0;
}

// ---- Opening a volume ----

// Finds the record's volume on the client ('VFnd') and reads its information.
int OpenVolume(ModuleData* self) {
  MacVRemTrackData* d = td(self);
  MacVData v;
  d->provider->send("VpFc"_fc, d->volumeRefnum, &v);
  // Set before the fetch, because MacFetchInfo takes the top folder from the client's reply only
  // while this one is zero. Without it a sub-volume would open as its whole volume.
  MacTopFolder(d->info) = uint32_t(v.topFolder);
  HfsDiskData find{};
  find.w0 = v.reservedWord;
  find.w4 = v.volCreated;
  // The name goes out with its length in the first byte and at most 27 bytes of text after it: a
  // name of 6 bytes puts 6 in name[0] and the text from name[1] on.
  const int n = TStringToMacAnsi(v.volName, find.name + 1, 27, 0);
  find.name[0] = uint8_t(n);
  find.Marshall();
  int r = MacVolRequest(self, "VFnd"_fc, 0, 0, "VSpc"_fc, &find, int32_t(sizeof find));
  // The length is checked before the item is copied, as the buffer could otherwise hold less than
  // one item.
  if (r == 0 && d->received < int32_t(sizeof(RFVolItem))) r = kMacShortReply;
  if (r == 0) {
    RFVolItem item;
    std::memcpy(&item, d->buffer.MemPtr(), sizeof item);
    item.Marshall();
    if (item.volRef == 0) r = kMacNoVolume;
    else d->volRef = item.volRef;
  }
  if (r == 0) {
    // A local copy is passed and zeroed on failure, because MacFetchInfo clears the reference for
    // some failures and leaves it for others. A failed fetch thus puts the record offline, while a
    // failed search above does not touch the record.
    uint32_t ref = d->volRef;
    r = MacFetchInfo(self, &ref, &d->info);
    if (r) ref = 0;
    d->volRef = ref;
    int32_t rec = d->volumeRefnum;
    MacUpdateRecord(self, false, &rec, ref, d->info);
  }
  return r;
}

void AlertCannotOpen(ModuleData* self, int32_t rec, intptr_t code) {
  MacVData v;
  td(self)->provider->send("VpFc"_fc, rec, &v);
  TString text;
  const intptr_t words[] = {ToWord(&v.name), code};
  text.SPrintf(LoadKString(kMacTrackTexts, "Cnta"_fc), words);
  Alertf(kAlertKind, &text, nullptr);
}

// A set-up '@MVR' for the volume over the station's connection; 0 or the failure
// (the object disposed of).
intptr_t MakeVolume(ModuleData* self, int32_t rec, int32_t station, ModuleData** out) {
  MacVRemTrackData* d = td(self);
  *out = nullptr;
  ModuleData* connection = nullptr;
  if (intptr_t r = d->providers->send("PInO"_fc, station, &connection, -1)) return r;
  auto* v = FromWord<ModuleData*>(gMacVRemClass->send("New "_fc));
  if (!v) {
    // No object has taken the connection over yet, so the instance is closed here.
    d->providers->send("PInC"_fc, station);
    return kErrNoMemory;
  }
  *out = v;
  // A failed set-up still leaves the object in *out. mvtAccess drops it, and that closes the
  // station's instance.
  return v->send("Setu"_fc, d->store, station, rec, connection);
}

void Drop(ModuleData** obj) {
  if (*obj) (*obj)->send("Dspo"_fc);
  *obj = nullptr;
}

intptr_t mvtAccess(ModuleData* self, int32_t rec, ModuleData** out, intptr_t mode) {
  MacVRemTrackData* d = td(self);
  if (out) *out = nullptr;
  // Two tests, because a mode may arrive as a negative word or as a positive 64-bit word whose
  // bits 24 to 31 form a negative byte. Both -1 and 0x80000000 silence the alerts; 0 allows them.
  const bool alerts = int8_t(uint32_t(mode) >> 24) >= 0 && mode >= 0;
  if (!d->provider || !d->providers) return -1;
  const auto station = int32_t(d->provider->send("VpGR"_fc, rec));
  if (!station) {
    if (alerts) AlertCannotOpen(self, rec, -1);
    return -1;
  }
  ModuleData* connection = nullptr;
  if (intptr_t r = d->providers->send("PInO"_fc, station, &connection, mode)) return r;
  ModuleData* v = FromWord<ModuleData*>(gMacVRemClass->send("New "_fc));
  intptr_t r = v ? v->send("Setu"_fc, d->store, station, rec, connection) : intptr_t(kErrNoMemory);
  // The folder of a sub-volume is gone. If the record has a parent and the mode is not negative,
  // 'VRSV' gets one chance to settle it, and the volume is then opened once more. A failure on
  // this path is returned without an alert.
  if (r == kMacNoFolder && mode >= 0 && d->provider->send("VpSP"_fc, rec)) {
    r = d->provider->send("VRSV"_fc, rec, nullptr);
    if (r == 0) {
      // The first object goes before the second is made and gives up its hold on the station;
      // MakeVolume opens the station anew.
      Drop(&v);
      r = MakeVolume(self, rec, station, &v);
    }
    if (r) Drop(&v);
    if (out) *out = v;
    return r;
  }
  if (r) {
    // An existing object closes the instance as it is disposed of. Only when none could be made is
    // the instance closed directly; doing both would close it twice.
    if (v) {
      Drop(&v);
    } else {
      d->providers->send("PInC"_fc, station);
    }
    if (alerts) AlertCannotOpen(self, rec, r);
    return r;
  }
  if (out) *out = v;
  return 0;
}

intptr_t mvtMakeTracker(ModuleData* self, int32_t station, ModuleData** out, intptr_t taskFlag, int32_t alertMode) {
  MacVRemTrackData* d = td(self);
  if (out) *out = nullptr;
  if (!d->providers) return -1;
  ModuleData* connection = nullptr;
  if (intptr_t r = d->providers->send("PInO"_fc, station, &connection, -1)) return r;
  auto* t = FromWord<ModuleData*>(gMacVRemTrackClass->send("New "_fc));
  if (!t) {
    d->providers->send("PInC"_fc, station);
    return kErrNoMemory;
  }
  intptr_t r = t->send("Setu"_fc, d->store, station, 0, connection, taskFlag, alertMode);
  // Set-up alone is not enough: the connection's own status is asked too, and a value other than 0
  // makes the tracker be dropped and returned as the failure.
  if (r == 0) r = connection ? connection->send("nSta"_fc) : 0;
  if (r) {
    Drop(&t);
    return r;
  }
  if (out) *out = t;
  return 0;
}

intptr_t mvtCloseTracker(ModuleData* self, RNList* list) {
  MacVRemTrackData* d = td(self);
  // Emptied first, so that a call without a list leaves nothing to collect from an earlier one.
  d->closeList.SetSize(0);
  if (list) list->Copy(&d->closeList);
  // Posted, not sent, so that the object is not disposed of while its own method still runs.
  self->post("Dspo"_fc);
  return 0;
}

// ---- Records of sub-volumes and parents ----

intptr_t mvtSubCreate(ModuleData* self, int32_t rec, int64_t folder) {
  MacVRemTrackData* d = td(self);
  MacVData v;
  d->provider->send("VpFc"_fc, rec, &v);
  const auto station = int32_t(d->provider->send("VpGR"_fc, rec));
  v.topFolder = folder;
  v.flags |= kMacVolSub;
  // Sub-volumes are not nested. If record 12 already has parent 7, the new record also gets parent
  // 7; if 12 has none, 12 itself becomes the parent.
  int32_t parent = rec;
  if (auto p = int32_t(d->provider->send("VpSP"_fc, rec)); p > 0) parent = p;
  const auto sub = int32_t(d->provider->send("VpCr"_fc, &v, kMacSubType, 0));
  if (sub <= 0) return 0;
  d->provider->send("VpSR"_fc, sub, station);
  d->provider->send("VpSS"_fc, sub, parent);
  ModuleData* inst = nullptr;
  // The new record is proved by opening it once. If that fails the record is deleted again and the
  // answer is 0, so the caller never gets a refnum that did not open.
  if (d->provider->send("PInO"_fc, sub, &inst, -1) == 0) {
    d->provider->send("PInC"_fc, sub);
    return sub;
  }
  d->provider->send("VpDt"_fc, sub);
  return 0;
}

// Uses the sub-volume's record as the pattern: the top folder becomes the root, and the name and
// creation date are those of the whole volume, which the sub-volume's record keeps beside its own.
// The new record gets the same station before the sub-volume is linked to it.
intptr_t mvtMakeParent(ModuleData* self, int32_t sub) {
  MacVRemTrackData* d = td(self);
  MacVData v;
  d->provider->send("VpFc"_fc, sub, &v);
  if (v.volRef || d->provider->send("VpSP"_fc, sub)) return 0;
  v.topFolder = kMacRootFolder;
  v.flags &= ~kMacVolSub;
  v.name = v.volName;
  v.created = v.volCreated;
  const auto parent = int32_t(d->provider->send("VpCr"_fc, &v, kMacVolType, 0));
  if (parent <= 0) return 0;
  d->provider->send("VpSR"_fc, parent, d->provider->send("VpGR"_fc, sub));
  d->provider->send("VpSS"_fc, sub, parent);
  return parent;
}

intptr_t mvtTreeSig(ModuleData*, const MacVData*) { return "@ths"_fc; }
intptr_t mvtTreeMake(ModuleData*, const MacVData*) {
  ClassData* cls = SpineLookup("@HLT"_fc);
  return cls ? cls->send("New "_fc) : 0;
}
intptr_t mvtClassOf(uint32_t sig) { return ToWord(SpineLookup(sig)); }
intptr_t mvtEnumClass(ModuleData*) { return mvtClassOf("@MEN"_fc); }
intptr_t mvtEqualClass(ModuleData*) { return mvtClassOf("@MXE"_fc); }
intptr_t mvtFileClass(ModuleData*) { return mvtClassOf("@MXF"_fc); }
intptr_t mvtFileSystem(ModuleData*) { return 4; }

// ---- Station notices ----

void StationNotice(ModuleData* self, int32_t station, bool deleting) {
  MacVRemTrackData* d = td(self);
  if (!d->providers || !d->provider) return;
  NetStatus st;
  // Stations of other platforms, and those whose status cannot be had, are left alone.
  if (d->providers->send("PoMg"_fc, "nGSt"_fc, station, &st) != 0 || st.platform != "nMac"_fc) return;
  RNList kids;
  if (d->providers->send("PoEL"_fc, station, &kids, kVolumeAttribute, kVolumeAttribute, 0) != 0) return;
  for (int32_t i = 0; i < kids.Count(); ++i) {
    const int32_t rec = kids.Enum(i);
    if (deleting) {
      // A station's deletion removes its volume records just when this status bit is set;
      // otherwise they stay as they are.
      if (st.flags & 0x2) d->provider->send("VpDt"_fc, rec);
      continue;
    }
    MacVData v;
    d->provider->send("VpFc"_fc, rec, &v);
    // Copies one status bit into the record's flag in both directions, so a bit that has gone out
    // also clears the flag.
    v.flags = (st.flags & 0x1000) ? v.flags | kMacVolSeen : v.flags & ~kMacVolSeen;
    d->provider->send("VpSt"_fc, rec, &v);
  }
}
intptr_t mvtChanged(ModuleData* self, intptr_t, intptr_t, int32_t station) {
  StationNotice(self, station, false);
  return 0;
}
intptr_t mvtDeleting(ModuleData* self, intptr_t, intptr_t, int32_t station) {
  StationNotice(self, station, true);
  return 0;
}

// The tick may come at any rate, as MacRefreshList limits itself by its own ticker.
intptr_t mvtTask(ModuleData* self, intptr_t tick) {
  gMacVRemTrackClass->pass("Task"_fc, tick);
  return MacRefreshList(self);
}

intptr_t mvtServiceTracker(ClassData*, ModuleData* store) {
  auto* t = FromWord<ModuleData*>(gMacVRemTrackClass->send("New "_fc));
  if (!t) return 0;
  // Station 0 selects the service role, so this set-up sends no request to a client.
  if (t->send("Setu"_fc, store, 0, 0, nullptr, 0, 0) != 0) {
    t->send("Dspo"_fc);
    return 0;
  }
  return ToWord(t);
}

intptr_t mvtNew(ClassData* cls) { return cls->send("NwHF"_fc, 0); }

}  // namespace

// Defined in hfsdisk/mactrackvol.cpp. It is declared between the two unnamed namespaces because
// inside one it would name a different function, local to this file.
void MacQueriesBuild(ClassData* cls);

namespace {

void MacVRemTrackClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<mvtSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<mvtPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<mvtDispose>);
  ModDefine(cls, "vSTr"_fc, Hnd<mvtStart>);
  ModDefine(cls, "vDTr"_fc, Hnd<mvtEnd>);
  ModDefine(cls, "nTAv"_fc, Hnd<mvtAvail>);
  ModDefine(cls, "nTRt"_fc, Hnd<mvtResult>);
  ModDefine(cls, "VpAc"_fc, Hnd<mvtAccess>);
  ModDefine(cls, "VpRT"_fc, Hnd<mvtMakeTracker>);
  ModDefine(cls, "VCRT"_fc, Hnd<mvtCloseTracker>);
  ModDefine(cls, "VpSC"_fc, Hnd<mvtSubCreate>);
  ModDefine(cls, "VpMP"_fc, Hnd<mvtMakeParent>);
  ModDefine(cls, "VRTS"_fc, Hnd<mvtTreeSig>);
  ModDefine(cls, "VRTM"_fc, Hnd<mvtTreeMake>);
  ModDefine(cls, "VEnC"_fc, Hnd<mvtEnumClass>);
  ModDefine(cls, "VEqC"_fc, Hnd<mvtEqualClass>);
  ModDefine(cls, "VFiC"_fc, Hnd<mvtFileClass>);
  ModDefine(cls, "VFSy"_fc, Hnd<mvtFileSystem>);
  ModDefine(cls, "PoXM"_fc, Hnd<mvtChanged>);
  ModDefine(cls, "PoXD"_fc, Hnd<mvtDeleting>);
  ModDefine(cls, "Task"_fc, Hnd<mvtTask>);
  ModDefineClass(cls, "New "_fc, Hnd<mvtNew>);
  ModDefineClass(cls, "VpSA"_fc, Hnd<mvtServiceTracker>);
  MacQueriesBuild(cls);
}

void MacVRemTrackBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kMacVRemTrackSig, 0, sizeof(MacVRemTrackData), MacVRemTrackClassBuild,
               &gMacVRemTrackClass);
}

ModuleData* gMacVRemTrackBoot = MakeBoot("@Ins"_fc, MacVRemTrackBootProc);

}  // namespace

// Copies the piece that fits and counts it. With 32000 bytes received and a piece of 1000, room is
// 768, so 768 are kept and 232 are dropped. Without a body the bytes are still in the transaction,
// and the excess is read into nothing so that it does not stay there. A failed read leaves the
// count unchanged.
intptr_t MacFillBuffer(ModuleData* self, ModuleData* tran, void*, uint32_t, const void* body, int32_t length) {
  MacVRemTrackData* d = td(self);
  if (length <= 0) return 0;
  const int32_t room = kMacReceiveRoom - d->received;
  const int32_t n = length < room ? length : room;
  auto* at = static_cast<uint8_t*>(d->buffer.MemPtr()) + d->received;
  if (body) {
    if (n > 0) std::memcpy(at, body, size_t(n));
  } else {
    if (n > 0 && tran->send("nTRd"_fc, at, n) != 0) return 0;
    if (length > n) tran->send("nTRd"_fc, nullptr, length - n);
  }
  d->received += n;
  return 0;
}

// The buffer gets its full size before the start, because MacFillBuffer writes into it without
// growing it. Success does not mean a complete reply: callers compare received with the size they
// need before they read. Once started, the transaction is ended on failure as well, or the object
// would stay busy.
int MacVolRequest(ModuleData* self, uint32_t command, uint32_t first, uint32_t second, uint32_t tag,
                  const void* body, int32_t length) {
  MacVRemTrackData* d = td(self);
  d->received = 0;
  if (!d->buffer.SetSize(kMacReceiveRoom)) return kErrNoMemory;
  const TString service(kMacVolService);
  if (intptr_t r = self->send("vSTr"_fc, command, 0, &MacFillBuffer, &service, first, second)) return int(r);
  intptr_t r = tag ? d->transaction->send("nTSd"_fc, tag, body, length) : 0;
  if (r == 0) r = d->transaction->send("nTWD"_fc);
  self->send("vDTr"_fc, 0);
  return int(r);
}

// Mixes the client into the volume number, so equal numbers on two clients give different
// identities when the first words of those clients differ. Number 5 with a first word of 0x1000
// gives 0x1005.
uint32_t MacVolIdentity(const HfsDiskInfo& info, const uint8_t identity[16]) {
  return info.words[5] ^ GetLE32(identity);
}

// A name of 31 characters with a suffix of 3 is cut to 28, which makes 31 again; one of 28 or
// fewer stays whole. The cut is reached only when the sum exceeds 31, so resize shortens the name
// and never pads it. A suffix of 31 or more replaces the name entirely.
void MacAddSuffix(TString* name, char16_t c, int32_t n) {
  TString suffix;
  const intptr_t words[10] = {intptr_t(c), intptr_t(n)};
  suffix.SPrintf(TString(u"%c%~d"), words);
  constexpr size_t kMacNameMax = 31;
  std::u16string s = name->Str();
  if (s.size() + suffix.Length() > kMacNameMax) {
    s.resize(suffix.Length() >= kMacNameMax ? 0 : kMacNameMax - suffix.Length());
  }
  *name = TString(s + suffix.Str());
}
