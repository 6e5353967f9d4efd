// '@MVT' MacVRemTrack (parent '@Ins'): the tracker of Mac clients' volumes and the
// carrier of every transaction with a Mac client's services; '@MVR' MacVRem (parent
// '@MVT'), a Mac client volume opened for an operation. Three roles by 'Setu': the
// service tracker (no station), a client tracker (a station, no volume) and a
// volume object (both). Objects are made with 'NwHF': their own monitor serialises
// every call, so any thread may call them.
// Class methods: 'New ' a new object; 'VpSA' (store) the service tracker, or 0.
//  'Setu' (store, station, volume refnum, connection, task flag, alert mode) 0, the
//         refresh's failure (client tracker), or the volume's (volume object:
//         -1102 when the client does not know it, -1101 a sub-volume's folder gone).
//  'PDsP' () the record goes offline (volume object), the close list collected
//         (client tracker), the transaction ended, the station's instance closed.
//  'vSTr' (command, -, MacReceive, const TString* service, first, second) 0;
//         -517 while one is held or a start runs (nothing reserved); 'nRsv''s or
//         'nCmd''s failure (nothing stays reserved).
//  'vDTr' (stop flag) ends it and releases the reservation for the party it was
//         made for. 'nTAv' (five words) to
//         the receive handler. 'nTRt' (result), as the network library sends it,
//         keeps the result.
//  'VpAc' (volume refnum, ModuleData** out, open mode) a set-up '@MVR': 0, -1 without
//         a station, the station's or the set-up's failure (alerted 'Cnta' unless the
//         mode's high byte is negative).
//  'VpRT' (station, ModuleData** out, task flag, alert mode) a client tracker: 0 or the failure.
//  'VCRT' (RNList* or 0) keeps the list as the close list, disposes of itself later.
//  'VpSC' (volume refnum, folder) a sub-volume record kept when it opens: its refnum or 0.
//  'VpMP' (sub-volume) a new parent record: its refnum; 0 when online or with a parent.
//  'VRTS' (record) '@ths'. 'VRTM' (record) a new '@HLT' or 0. 'VFSy' () 4.
//  'VEnC', 'VEqC', 'VFiC' () the Mac stage classes, 0 while missing.
//  'PoXM', 'PoXD' (-, -, provider) a Mac station's browsing flag, or its deletion.
//  'Task' (tick) refreshes a client tracker's volume list at most once a minute.
// Queries (volume objects):
//  'VGIn' (HfsDiskInfo* out) 0 or the fetch's failure; the record follows.
//  'VDGI' (folder, second word, VMacDirInfo* out) 0, -1102 without a volume, -511
//         for a short reply, or the client's mapped code.
//  'Gfre', 'Gusd' (uint64_t*), 'Gcrt', 'Gmfd', 'Gbkd' (TDate*), 'VGud' (uint64_t*),
//         'Gnam' (TString*): 0 or 'VGIn''s failure.
//  'VGPN' (folder, second word, TString* out, separator flag) the folder's path: 0,
//         -1102, -1123 for folders whose parents go round, or 'VDGI''s failure.
//  'Vgrp' (TString* out) the top folder's path. 'VMkP' (folder, second, const
//         TString* name or 0, TString* out or 0) a cached path.
//  'VASu' (TString* name, suffix character, number) the name with "<c><n>", cut
//         to fit 31 characters: 0.
//  'VpRD' (refnum, const HfsDiskInfo*) the record takes the new names: 0.
//  'VGtL' (station, TMemory* out, list type, alert mode) the station's volumes: 0
//         or the client tracker's failure.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "footing/footing.h"
#include "hfsdisk/macrecords.h"
#include "hfsdisk/macwire.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gMacVRemTrackClass;
extern ClassData* gMacVRemClass;

constexpr uint32_t kMacVRemTrackSig = "@MVT"_fc;
constexpr uint32_t kMacVRemSig = "@MVR"_fc;
constexpr const char16_t* kMacVolService = u"RfsVol1";
constexpr int kMacReceiveRoom = 32768;
constexpr int kMacParamBlock = 40;
constexpr int kMacParamVolume = 36;  // word 9: the client volume reference, 0 before it is known
constexpr uint32_t kMacListMs = 60000;

constexpr int kMacBusy = -517;
constexpr int kMacShortReply = -511;
constexpr int kMacNoVolume = -1102;
constexpr int kMacNoFolder = -1101;
constexpr int kMacPathLoop = -1123;

// A receive handler: (the object, transaction, user, tag, body or null, length).
using MacReceive = intptr_t (*)(ModuleData* self, ModuleData* tran, void* user, uint32_t tag, const void* body,
                                int32_t length);

// One volume of a client tracker's table.
struct ClientVolEntry {
  uint32_t volRef = 0;
  uint32_t seen = 0;
  int32_t refnum = 0;  // 0 when the volume has no record
  uint32_t stamp = 0;
};

// The slice. Guarded by the object's own monitor.
struct MacVRemTrackData {
  ModuleData* store = nullptr;
  ModuleData* provider = nullptr;   // the store's 'MPR1'
  ModuleData* providers = nullptr;  // the store's 'PRO1'
  ModuleData* connection = nullptr;
  ModuleData* transaction = nullptr;
  int32_t alertMode = 0;
  int32_t startGuard = 0;
  int32_t listState = 0;
  TTicker ticker{kMacVRemTrackSig};
  int32_t taskGuard = 0;
  bool hasTable = false;
  std::vector<ClientVolEntry> known;
  std::map<int32_t, int32_t> matches;  // refnum -> 1 matched, 2 matched twice
  int32_t volumeRefnum = 0;
  uint32_t volRef = 0;
  int32_t station = 0;
  HfsDiskInfo info;
  uint8_t identity[16] = {};
  TString stationName;
  MacReceive receive = nullptr;
  int32_t result = 0;
  int32_t resultArrived = 0;
  int32_t reservations = 0;
  intptr_t reservedFor = 0;  // the party of the reservation held
  TMemory buffer;
  int32_t received = 0;
  bool pathCached = false;
  uint32_t pathFolder = 0, pathSecond = 0;
  TString path;
  RNList closeList;
  bool pooled = false;
  bool pooledProviders = false;
};

inline MacVRemTrackData* MacTrackOf(ModuleData* self) { return SliceOf<MacVRemTrackData>(self, gMacVRemTrackClass); }

// The receive handler of every "RfsVol1" request: fills the object's buffer up to
// 32768 bytes and drops the rest.
intptr_t MacFillBuffer(ModuleData* self, ModuleData* tran, void* user, uint32_t tag, const void* body, int32_t length);

// One request on "RfsVol1": the buffer cleared, the transaction started with the
// parameters, a message sent when tag is set, waited for and ended. The first
// failure, else the command's result.
int MacVolRequest(ModuleData* self, uint32_t command, uint32_t first, uint32_t second, uint32_t tag = 0,
                  const void* body = nullptr, int32_t length = 0);

// The top folder (offset 52) of a volume information.
inline uint32_t& MacTopFolder(HfsDiskInfo& i) { return i.words44[2]; }
inline uint32_t MacTopFolder(const HfsDiskInfo& i) { return i.words44[2]; }
// A byte of a volume information at offset at (24..43).
inline uint8_t& MacInfoByte(HfsDiskInfo& i, int at) { return i.b24[at - 24]; }

// The record identity of a client volume: its number (offset 20) XOR the client
// identity's first word.
uint32_t MacVolIdentity(const HfsDiskInfo& info, const uint8_t identity[16]);

// Adds the numbered suffix "<c><n>" to name, cutting the name so that the whole
// fits 31 characters.
void MacAddSuffix(TString* name, char16_t c, int32_t n);

// Between the modules of the class:
// The volume's information ('VGet' with *volRef, a sub-volume's folder through
// 'DInf') into *info, whose top folder says which folder: 0, -1102 (then *volRef
// 0), -511 for a short reply, or the failure.
int MacFetchInfo(ModuleData* self, uint32_t* volRef, HfsDiskInfo* info);
// The record *rec (0: a new one when create is set) updated from info, online when
// volRef is set: 0, or the store's failure.
int MacUpdateRecord(ModuleData* self, bool create, int32_t* rec, uint32_t volRef, const HfsDiskInfo& info);
// A client tracker's refresh of its volume list: 0 or the list's failure.
int MacRefreshList(ModuleData* self);
