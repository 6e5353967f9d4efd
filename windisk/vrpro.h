// '@PRE', the client volume provider (store module 'PRE1'): a subclass of '@PPR'
// (windisk/pcpro.h) for the volumes of networked PC clients (station kind 4), each
// record shown under its client station (a node under the provider global 'PStn').
//  'Setu' (store) set up as 'PRE1' with 136-byte records; joins the provider's pool.
//  'PmSt' (store, provider) once the PC-clients and scripts modules exist: shows the
//         client records under their stations, forgets those nothing needs: 0 or
//         what '@PPR' answers.
//  'vpGC' (rec) the client tracker for a client record, else 0.
//  'vpKV' (rec) sets or clears the linked flag 0x400: 0 or the fetch error.
//  'VpGT' (rec, int32_t* station, ModuleData** controller) the record's station and
//         the PC-clients controller (both 0 without a station): 0.
//  'VpGR' (rec) the client station (thread 'Rmot') or 0. 'VpSR' (rec, station) links
//         it: 0 or the store's error.
//  'VpRT' (station, ModuleData** out, a, b, c) a remote tracker through the client
//         tracker: its answer; -1 when the station has no controller or there is no
//         tracker.
//  'VpRC' (RNList*) forgets the listed records that nothing needs: 0.
//  'nNSH' (station) a new client station: its start-up volumes become its chosen list.
//  'VpGL' (station, ModuleData** out) unless *out is set: the client tracker for a
//         station of the PC-clients module: 0.
//  'VpGY' (station) the volume-list type, 0 when unset. 'VpSY' (station, type)
//         stores it: 0 or the store's error.
//  'VGLt' (station, TMemory* out) the chosen volumes, else the station's volumes
//         when the extension has no list, else empty: 0.
//  'VSLt' (station, RNList*) stores the chosen list: 0 or the store's error.
//  'PDsP' () tells the tracker ('VpEA') and disposes of it; passed on.
// Station extension 'KVIf': STATION-VOLUMES.md.
#pragma once

#include <cstdint>

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gPcRemProClass;

constexpr uint32_t kPcRemProSig = "@PRE"_fc;
constexpr uint32_t kClientVolumesSig = "PRE1"_fc;
constexpr uint32_t kClientStationKey = "Rmot"_fc;   // thread: a record's client station
constexpr uint32_t kClientVolumeClass = "@VRR"_fc;  // answers class-level 'VpSA' (store)
constexpr uint32_t kClientsModule = "NRWN"_fc;      // the PC-clients module
constexpr uint32_t kStationVolExt = "KVIf"_fc;      // a station's extension
constexpr uint32_t kStationVListType = "KVlT"_fc;   // u32 volume-list type
constexpr uint32_t kStationVList = "KVls"_fc;       // key list: chosen volumes

// Volume-list types.
constexpr uint32_t kVListUnset = 0;
constexpr uint32_t kVListAll = 1;      // 'Desk'
constexpr uint32_t kVListStartUp = 2;  // 'StUp'
constexpr uint32_t kVListChosen = 3;   // 'SelV'
