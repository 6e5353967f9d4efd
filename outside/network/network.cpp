// '@nCT', the client connection base, and '@nRT', the responder base.
#include "network/network.h"

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "hostio/endian.h"
#include "network/netlinks.h"
#include "network/netstation.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "spine/debuglog.h"
#include "spine/kernel.h"

ClassData* gNetConnClass = nullptr;
ClassData* gNetResponderClass = nullptr;

// Who holds the connection and who waits for it. Guarded by lock.
struct NetReservations {
  std::mutex lock;
  std::condition_variable changed;
  intptr_t owner = 0;  // valid while depth > 0
  int depth = 0;
  std::deque<intptr_t> waiting;  // owners in their order of arrival
  uint64_t aborts = 0;           // raised by each 'nAbt'
};

int NetReservationWaiters(ModuleData* conn) {
  NetReservations* r = NetConnOf(conn)->reservations;
  if (!r) return 0;
  std::lock_guard<std::mutex> hold(r->lock);
  return int(r->waiting.size());
}

int NetReservationDepth(ModuleData* conn) {
  NetReservations* r = NetConnOf(conn)->reservations;
  if (!r) return 0;
  std::lock_guard<std::mutex> hold(r->lock);
  return r->depth;
}

uint64_t NetAbortCount(ModuleData* conn) {
  NetReservations* r = NetConnOf(conn)->reservations;
  if (!r) return 0;
  std::lock_guard<std::mutex> hold(r->lock);
  return r->aborts;
}

namespace {

intptr_t netConnSetup(ModuleData* self, const NetEndpoint* endpoint, intptr_t, intptr_t, const TCipher* cipher) {
  NetConnData* d = new (NetConnOf(self)) NetConnData();
  if (cipher) d->cipher = *cipher;
  d->reservations = new NetReservations();
  if (endpoint) {
    d->links = new NetLinks();
    d->links->endpoint = *endpoint;
  }
  SliceState(self, gNetConnClass) = kSliceSetUp;
  return gNetConnClass->pass("Setu"_fc);
}

intptr_t netConnDispose(ModuleData* self) {
  if (SliceState(self, gNetConnClass) == kSliceSetUp) {
    NetConnData* d = NetConnOf(self);
    if (d->links) NetLinksCloseAll(d->links);
    delete d->links;
    delete d->reservations;
    d->~NetConnData();
    SliceState(self, gNetConnClass) |= kSliceTornDown;
  }
  return gNetConnClass->pass("Dspo"_fc);
}

// Waits, with the caller's monitor given up, until owner may hold the connection.
intptr_t waitReservation(const intptr_t* w) {
  auto* r = FromWord<NetReservations*>(w[0]);
  const intptr_t owner = w[1];
  std::unique_lock<std::mutex> hold(r->lock);
  const uint64_t aborts = r->aborts;
  r->waiting.push_back(owner);
  r->changed.wait(hold, [&] { return r->aborts != aborts || (r->depth == 0 && r->waiting.front() == owner); });
  for (auto it = r->waiting.begin(); it != r->waiting.end(); ++it)
    if (*it == owner) {
      r->waiting.erase(it);
      break;
    }
  if (r->aborts != aborts) {
    r->changed.notify_all();
    return kNetCancelled;
  }
  r->owner = owner;
  r->depth = 1;
  return 0;
}

intptr_t netReserve(ModuleData* self, intptr_t owner, TString*, intptr_t) {
  NetReservations* r = NetConnOf(self)->reservations;
  if (!r) return kNetNoClient;
  {
    std::lock_guard<std::mutex> hold(r->lock);
    if (r->depth > 0 && r->owner == owner) {
      ++r->depth;
      return 0;
    }
    if (r->depth == 0 && r->waiting.empty()) {
      r->owner = owner;
      r->depth = 1;
      return 0;
    }
  }
  return ReleaseAndCall(waitReservation, r, owner);
}

intptr_t netRelease(ModuleData* self, intptr_t owner) {
  NetConnData* d = NetConnOf(self);
  NetReservations* r = d->reservations;
  if (!r) return kErrBadArgument;
  std::unique_lock<std::mutex> hold(r->lock);
  if (r->depth == 0 || r->owner != owner) return kErrBadArgument;
  if (--r->depth > 0) return 0;
  r->owner = 0;
  r->changed.notify_all();
  hold.unlock();
  if (d->links) NetLinksCloseIdle(d->links);
  return 0;
}

void KeepStatus(NetConnData* d, const ClStatus& s) {
  d->status.platform = s.platform;
  d->status.flags = s.flags;
  std::memcpy(d->status.identity, s.identity, sizeof s.identity);
  d->status.name = TString(s.name);
}

// A daemon call on an idle link: its answer, the status kept when it came.
int DaemonCall(NetConnData* d, uint32_t command, int64_t argument) {
  if (!d->links) return kNetNoClient;
  NetLink* link = nullptr;
  if (const int r = NetLinkTake(d->links, &link)) return r;
  ClStatus status;
  const int r = ClCall(link->link, command, argument, &status, NetWaitLimit());
  // The daemon's answer (a refusal included) leaves the link usable.
  const bool answered = r == 0 || r == kClRefused || r == kClBadParam;
  NetLinkGive(d->links, link, !answered);
  if (answered) KeepStatus(d, status);
  return r;
}

intptr_t netStart(ModuleData* self) { return DaemonCall(NetConnOf(self), kClCallStatus, 0); }

// Seconds between 1601-01-01 and 1970-01-01, the daemon's epoch.
constexpr int64_t kUnixEpochSeconds = 11644473600LL;

intptr_t netSetClientClock(ModuleData* self, const TDate* date) {
  if (!date || date->IsDefault()) return kErrBadArgument;
  const int64_t seconds = int64_t(date->ToFileTime() / 10000000ULL) - kUnixEpochSeconds;
  if (seconds < 0) return kErrBadArgument;
  return DaemonCall(NetConnOf(self), kClCallClock, seconds);
}

// Opens a transaction; a service the daemon lacks is selected once ('nSSv' to the
// connection, whose class may upload it) and the open tried again. The
// selection's failure is answered when it is not the daemon's -509.
int OpenSelecting(ModuleData* self, NetConnData* d, const NetTranSpec* spec, const void* args, int argLength,
                  ModuleData** out) {
  const int r = NetTranOpen(self, d->links, spec, args, argLength, out);
  if (r != kClNoService) return r;
  TString service = spec->service;
  // The platform's version word goes with the selection (0 for none).
  const intptr_t selected = self->send("nSSv"_fc, &service, d->version);
  if (selected != 0) return selected == kClNoService ? r : int(selected);
  return NetTranOpen(self, d->links, spec, args, argLength, out);
}

intptr_t netCommand(ModuleData* self, NetTranSpec* spec, ModuleData** out) {
  NetConnData* d = NetConnOf(self);
  if (out) *out = nullptr;
  if (!spec || !out) return kErrBadArgument;
  if (!d->links) return kNetNoClient;
  if (spec->argLength < 0 || spec->argLength > kNetCommandBody || (spec->argLength && !spec->args)) {
    return kErrBadArgument;
  }
  return OpenSelecting(self, d, spec, spec->args, spec->argLength, out);
}

intptr_t netRemoteCall(ModuleData* self, NetRPC* call, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                       uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8) {
  NetConnData* d = NetConnOf(self);
  if (!call) return kErrBadArgument;
  call->replyLength = 0;
  if (!d->links) return kNetNoClient;
  if (call->sendLength < 0 || (call->sendLength > 0 && !call->sendBuffer)) return kErrBadArgument;
  uint8_t args[kNetCommandBody];
  const uint32_t words[10] = {call->subcommand, a0, a1, a2, a3, a4, a5, a6, a7, a8};
  for (int i = 0; i < 10; ++i) hostio::PutLE32(args + 4 * i, words[i]);
  NetTranSpec spec;
  spec.command = call->command;
  spec.service = call->service;
  ModuleData* tran = nullptr;
  if (const int r = OpenSelecting(self, d, &spec, args, sizeof args, &tran)) return r;
  intptr_t r = call->sendLength ? tran->send("nTSm"_fc, call->sendBuffer, call->sendLength) : 0;
  if (r == 0) r = NetTranCollect(tran, call);
  tran->send("Dspo"_fc);
  return r;
}

intptr_t netSetService(ModuleData* self, const TString* service, intptr_t) {
  NetConnData* d = NetConnOf(self);
  if (!d->links) return kNetNoClient;
  if (!service) return kErrBadArgument;
  NetLink* link = nullptr;
  ClStatus status;
  const int r = NetServiceOpen(d->links, "nSSv"_fc, *service, &link, &status);
  if (r == 0) NetLinkGive(d->links, link, false);
  return r;
}

intptr_t netAbort(ModuleData* self, intptr_t code) {
  NetConnData* d = NetConnOf(self);
  d->abortCode = int32_t(code);
  if (!d->reservations) return 0;
  std::lock_guard<std::mutex> hold(d->reservations->lock);
  ++d->reservations->aborts;
  d->reservations->changed.notify_all();
  return 0;
}

intptr_t netSetFlags(ModuleData* self, intptr_t flags) {
  NetConnOf(self)->flags = int32_t(flags);
  return 0;
}
intptr_t netGetFlags(ModuleData* self) { return NetConnOf(self)->flags; }

intptr_t netGetCipher(ModuleData* self) {
  const TCipher& c = NetConnOf(self)->cipher;
  return c.IsValid() ? ToWord(&c) : 0;
}

intptr_t netCipherSwitch(ModuleData* self, intptr_t on) {
  NetConnOf(self)->cipherOn = on != 0;
  return 0;
}

intptr_t netResponderSetup(ModuleData* self, ModuleData* store, intptr_t, uint32_t moduleKey, int32_t textGroup,
                           uint32_t platform, void* platformData) {
  // The store controller class, whose library this one needs ('@nRT' boots under it).
  if (!gDbClass) return kErrBadArgument;
  NetRespData* d = NetRespOf(self);
  *d = NetRespData{moduleKey, textGroup, platform, platformData, nullptr, 0};
  return gNetResponderClass->pass("Setu"_fc, store, moduleKey, 0);
}

// ---- Stations: records of type kNetStationType (STATION.md), listed in the
// module record's key list kNetStationsKey. Run under the store's monitor.

ModuleData* storeOf(ModuleData* self) { return DbDataOf(self)->store; }

// True when rec is one of this responder's stations.
bool IsStation(ModuleData* self, int32_t rec) {
  const DbData* db = DbDataOf(self);
  if (rec <= 0 || db->rootRef <= 0) return false;
  const intptr_t n = db->store->send("TSLC"_fc, db->rootRef, kNetStationsKey);
  for (intptr_t i = 0; i < n; ++i)
    if (db->store->send("TSLE"_fc, db->rootRef, kNetStationsKey, i) == rec) return true;
  return false;
}

// Reads a station's record: 0, or kErrBadArgument when rec is not a station of
// this responder, kErrPersistWrongTag when its record does not read.
int ReadStation(ModuleData* self, int32_t rec, NetStation* out) {
  if (!IsStation(self, rec)) return kErrBadArgument;
  ModuleData* st = storeOf(self);
  const intptr_t size = st->send("TSSD"_fc, rec);
  if (size < kNetStationFixed) return kErrPersistWrongTag;
  std::vector<uint8_t> bytes(size_t(size), 0);
  st->send("TSRD"_fc, rec, bytes.data(), int(size));
  // The store keeps whole words: the record ends at its name, the rest is padding.
  const size_t exact = size_t(kNetStationFixed) + 2 * hostio::GetLE16(bytes.data() + kNetStationFixed - 2);
  if (exact > bytes.size() || bytes.size() - exact > 3) return kErrPersistWrongTag;
  for (size_t i = exact; i < bytes.size(); ++i)
    if (bytes[i]) return kErrPersistWrongTag;
  return NetStationGet(bytes.data(), exact, out) ? 0 : kErrPersistWrongTag;
}

// ---- The stations in the provider tree. Run under the store's monitor.

std::vector<int32_t> StationList(ModuleData* self) {
  const DbData* db = DbDataOf(self);
  std::vector<int32_t> list;
  if (db->rootRef <= 0) return list;
  const intptr_t n = db->store->send("TSLC"_fc, db->rootRef, kNetStationsKey);
  for (intptr_t i = 0; i < n; ++i) list.push_back(int32_t(db->store->send("TSLE"_fc, db->rootRef, kNetStationsKey, i)));
  return list;
}

// The tree's node of the stations: its global, or a container made and set as the
// global when there is none. 0 when none could be made.
int32_t StationsNode(ModuleData* self, ModuleData* provider) {
  if (const auto node = int32_t(provider->send("PoGG"_fc, kNetStationsGlobal)); node > 0) return node;
  ModuleData* st = storeOf(self);
  // One container controller serves the responders of every platform.
  auto* con = FromWord<ModuleData*>(st->send("TSGM"_fc, kNetStationsConSig));
  if (!con) {
    con = gProConClass ? FromWord<ModuleData*>(gProConClass->send("NwMF"_fc, st)) : nullptr;
    if (!con) return 0;
    if (con->send("Setu"_fc, st, kNetStationsConSig, 0) != 0 || con->send("SdRR"_fc) <= 0) {
      con->send("Dspo"_fc);
      return 0;
    }
  }
  con->send("PmSt"_fc, st, provider);
  const auto node = int32_t(
      con->send("PoCC"_fc, 0, kNetStationsConSig, NetRespOf(self)->textGroup, kNetStationsConFlags));
  if (node <= 0) return 0;
  if (provider->send("PoSG"_fc, kNetStationsGlobal, node) != 0) return 0;
  return node;
}

// Shows rec under the stations' node when the tree is known.
void ShowStation(ModuleData* self, int32_t rec) {
  const NetRespData* d = NetRespOf(self);
  if (d->provider && d->stationsNode > 0) d->provider->send("PmSR"_fc, d->stationsNode, rec);
}

intptr_t netResponderStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  NetRespData* d = NetRespOf(self);
  const DbData* db = DbDataOf(self);
  if (!provider || store != db->store || db->rootRef <= 0) return 0;
  d->provider = provider;
  d->stationsNode = StationsNode(self, provider);
  if (d->stationsNode <= 0) {
    DebugLogf(0x803, "netResponderStart: no node for the client stations");
    return 0;
  }
  for (int32_t rec : StationList(self)) {
    if (!store->send("TSTS"_fc, rec)) store->send("TSSS"_fc, rec);
    ShowStation(self, rec);
  }
  return 0;
}

intptr_t netResponderEnd(ModuleData* self, ModuleData* provider) {
  NetRespData* d = NetRespOf(self);
  if (d->provider == provider) {
    d->provider = nullptr;
    d->stationsNode = 0;
  }
  return 0;
}

intptr_t netStationAttributes(ModuleData* self, int32_t rec) {
  return IsStation(self, rec) ? intptr_t(kNetStationAttributes) : 0;
}

intptr_t netStationName(ModuleData* self, int32_t rec, TString* out, intptr_t) {
  if (!out) return kErrBadArgument;
  out->Clear();
  NetStation s;
  if (const int r = ReadStation(self, rec, &s)) return r;
  *out = s.name;
  return 0;
}

intptr_t netAddStation(ModuleData* self, const NetStation* station, int32_t* out) {
  if (out) *out = 0;
  std::vector<uint8_t> bytes;
  if (!station || !NetStationPut(*station, &bytes)) return kErrBadArgument;
  if (self->send("nFSt"_fc, &station->name) != 0) return kErrBadArgument;  // names are unique
  DbData* db = DbDataOf(self);
  if (db->rootRef <= 0) return kErrBadArgument;
  bytes.resize((bytes.size() + 3) & ~size_t(3), 0);
  const int32_t rec = int32_t(db->store->send("TSDN"_fc, kNetStationType, int(bytes.size()), db->rootRef));
  if (rec <= 0) return rec < 0 ? rec : kErrBadArgument;
  db->store->send("TSWD"_fc, rec, bytes.data(), int(bytes.size()));
  // Shared: the station's volumes show below it in the tree.
  db->store->send("TSSS"_fc, rec);
  db->store->send("TSLA"_fc, db->rootRef, kNetStationsKey, rec);
  if (out) *out = rec;
  ShowStation(self, rec);
  // The store's controllers hear of the new station (and may preset its volumes).
  TransBlock(db->store, "nNSH"_fc, rec);
  return 0;
}

intptr_t netFindStation(ModuleData* self, const TString* name) {
  const DbData* db = DbDataOf(self);
  if (!name || db->rootRef <= 0) return 0;
  const intptr_t n = db->store->send("TSLC"_fc, db->rootRef, kNetStationsKey);
  for (intptr_t i = 0; i < n; ++i) {
    const auto rec = int32_t(db->store->send("TSLE"_fc, db->rootRef, kNetStationsKey, i));
    NetStation s;
    if (ReadStation(self, rec, &s) == 0 && s.name == *name) return rec;
  }
  return 0;
}

intptr_t netReadStation(ModuleData* self, int32_t rec, NetStation* out) {
  return out ? ReadStation(self, rec, out) : kErrBadArgument;
}

intptr_t netGetStatus(ModuleData* self, int32_t rec, NetStatus* out) {
  NetStation s;
  if (!out) return kErrBadArgument;
  if (const int r = ReadStation(self, rec, &s)) return r;
  NetStatus status;
  status.platform = NetRespOf(self)->platform;
  std::memcpy(status.identity, s.identity, sizeof s.identity);
  status.name = s.name;
  // What the open connection last heard from the client, when it heard something.
  if (auto* conn = FromWord<ModuleData*>(self->send("PInG"_fc, rec))) {
    const NetStatus& heard = NetConnOf(conn)->status;
    if (heard.platform) status.flags = heard.flags;
  }
  *out = std::move(status);
  return 0;
}

// 'nSpd' (refnum, int32_t* speed, owner): the link speed test of the station's
// connection, opened for the call: 0 with *speed in KB per second, or an error.
intptr_t netStationSpeed(ModuleData* self, int32_t rec, int32_t* speed, ModuleData* owner) {
  if (!speed) return kErrBadArgument;
  ModuleData* conn = nullptr;
  if (const intptr_t r = self->send("PInO"_fc, rec, &conn, 0)) return r;
  const intptr_t r = conn ? conn->send("nSpd"_fc, speed, owner) : kErrBadArgument;
  self->send("PInC"_fc, rec);
  return r;
}

// A station's open instance: a connection of its platform's class, set up with
// the station's endpoint.
intptr_t netStationInstance(ModuleData* self, int32_t rec, DbInstance* inst) {
  NetStation s;
  if (const int r = ReadStation(self, rec, &s)) return r;
  ClassData* cls = nullptr;
  TransBlock(gNetConnClass, "nFCc"_fc, &cls, NetRespOf(self)->platform);
  if (!cls) cls = gNetConnClass;
  auto* conn = FromWord<ModuleData*>(cls->send("NwMU"_fc));
  if (!conn) return kErrBadArgument;
  s.endpoint.name = s.name.ToUtf8();
  if (const intptr_t r = conn->send("Setu"_fc, &s.endpoint, 0, 0, nullptr)) {
    conn->send("Dspo"_fc);
    return r;
  }
  inst->w[kDbInstObject] = ToWord(conn);
  return 0;
}

intptr_t netResponderUpdatePlatform(ModuleData*, intptr_t, intptr_t, uint32_t) { return kErrPersistWrongTag; }
intptr_t netNoClient(ModuleData*) { return kNetNoClient; }
intptr_t netNothing(ModuleData*) { return 0; }
intptr_t netMapError(ModuleData*, intptr_t code) { return code; }


// 'nDfG' (uint32_t* out): the deferral the client's user chose.
intptr_t netDeferralGet(ModuleData*, uint32_t* out) {
  if (out) *out = 0;
  return kNetNoClient;
}

intptr_t netOutWord(ModuleData*, int32_t* out) {
  if (out) *out = 0;
  return kNetNoClient;
}

void NetConnClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<netConnSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<netConnDispose>);
  ModDefine(cls, "nRsv"_fc, Hnd<netReserve>);
  ModDefine(cls, "nRel"_fc, Hnd<netRelease>);
  ModDefine(cls, "nAbt"_fc, Hnd<netAbort>);
  ModDefine(cls, "nSFt"_fc, Hnd<netSetFlags>);
  ModDefine(cls, "nMDE"_fc, Hnd<netMapError>);
  ModDefine(cls, "nGFl"_fc, Hnd<netGetFlags>);
  ModDefine(cls, "nGCy"_fc, Hnd<netGetCipher>);
  ModDefine(cls, "nCry"_fc, Hnd<netCipherSwitch>);
  ModDefine(cls, "nLdC"_fc, Hnd<netNothing>);
  ModDefine(cls, "nSvC"_fc, Hnd<netNothing>);
  ModDefine(cls, "nDsp"_fc, Hnd<netNothing>);
  ModDefine(cls, "ncTm"_fc, Hnd<netNothing>);
  ModDefine(cls, "nTAv"_fc, Hnd<netNothing>);
  ModDefine(cls, "nCSy"_fc, Hnd<netSetClientClock>);
  ModDefine(cls, "nSta"_fc, Hnd<netStart>);
  ModDefine(cls, "nCmd"_fc, Hnd<netCommand>);
  ModDefine(cls, "nRPC"_fc, Hnd<netRemoteCall>);
  ModDefine(cls, "nSSv"_fc, Hnd<netSetService>);
  ModDefine(cls, "nSpd"_fc, Hnd<netOutWord>);
  ModDefine(cls, "nDfG"_fc, Hnd<netDeferralGet>);
  ModDefine(cls, "nCdw"_fc, Hnd<netNoClient>);
  ModDefine(cls, "nDfS"_fc, Hnd<netNoClient>);
  ModDefineClass(cls, "nFCc"_fc, Hnd<netNothing>);
}

void NetResponderClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<netResponderSetup>);
  ModDefine(cls, "nTus"_fc, Hnd<netResponderUpdatePlatform>);
  ModDefine(cls, "nAdS"_fc, Hnd<netAddStation>);
  ModDefine(cls, "nFSt"_fc, Hnd<netFindStation>);
  ModDefine(cls, "nRSt"_fc, Hnd<netReadStation>);
  ModDefine(cls, "nGSt"_fc, Hnd<netGetStatus>);
  ModDefine(cls, "nSpd"_fc, Hnd<netStationSpeed>);
  ModDefine(cls, "PmIM"_fc, Hnd<netStationInstance>);
  ModDefine(cls, "PmSt"_fc, Hnd<netResponderStart>);
  ModDefine(cls, "PmEd"_fc, Hnd<netResponderEnd>);
  ModDefine(cls, "PGAb"_fc, Hnd<netStationAttributes>);
  ModDefine(cls, "PGNm"_fc, Hnd<netStationName>);
}

void NetConnBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@nCT"_fc, 0, sizeof(NetConnData), NetConnClassBuild, &gNetConnClass);
}
void NetResponderBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@nRT"_fc, 0, sizeof(NetRespData), NetResponderClassBuild, &gNetResponderClass);
}

ModuleData* gNetConnBoot = MakeBoot("@roo"_fc, NetConnBootProc);
ModuleData* gNetResponderBoot = MakeBoot("@DB "_fc, NetResponderBootProc);

}  // namespace
