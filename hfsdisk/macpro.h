// '@MPR' MacPro (parent '@DMD', store module 'MPR1'): the records of the volumes and
// sub-volumes of Mac clients in the main keyed store, each shown under its client
// station; the per-class work goes to the service tracker ('@MVT', hfsdisk/mactrack.h).
// Stored record 'Mvs.': MACVOLUME.md. rec is a record's refnum, 0 none.
// Records
//  'Setu' (store) set up as 'MPR1' with 120-byte records; joins the provider's pool: 0.
//  'VpCr' (MacVData*, type 'VRmt' or 'VSub', show) a new record listed under 'Vol#':
//         its refnum (shown under its parent when show is set), or the store's error.
//  'VpFc' (rec, MacVData* out) 0 (the header is not checked).
//  'VpSt' (rec, const MacVData*) stores: 1 when anything but the flags 0x440, the
//         modification and backup dates, the sizes and the reserved word changed
//         (the record is then shown again), else 0; a deleted record: 0, unchanged.
//  'VpGF' (rec) the flags. 'VpSl' (rec, set, clear) sets, then clears: 0.
//  'VpDt' (rec) 0, or the store's busy answer with nothing changed.
//  'VpFg' (rec) forgets the record after its sub-volumes: 0, or -1 (or a
//         sub-volume's answer) when open, referred to or named by a script.
//  'PFog' (rec) deletes the sub-volumes, then the record: the last answer.
//  'VpLt' (mask, identity, const TString* name or null, creation date) the first
//         record matching, else 0. 'VpLU' the same when it is the only match.
//  'VpGR' (rec) the station (thread 'Rmot') or 0. 'VpSR' (rec, station): the store's answer.
//  'VpSE' (RNList* out, rec or 0) the sub-volumes of rec (0: of every volume): 0.
//  'VpSF' (rec, folder) rec's first sub-volume at folder (any when 0), else 0.
//  'VpSC' (rec, folder) that sub-volume, made by the service tracker when missing; 0.
//  'VpSD' (rec, sub, folder) the sub-volume already at folder, else sub moved there.
//  'VpST' (rec) 1 for a sub-volume. 'VpSP' (rec) its parent or 0.
//  'VpSS' (sub, parent) sets the parent: the store's answer.
//  'VpMP' (sub) the parent found or made (service tracker), else 0.
//  'VpRC' (RNList*) forgets the listed records that nothing keeps: 0.
//  'XTSD' (store) after install: no record online, sub-volume lists mended.
//  'PmSt' (store, provider) shows the records under their stations, collects: 0
//         or what '@DMD' answers.
//  'PoXT', 'PoXL' (provider, -, rec) the linked bit recomputed.
//  'nNSH' (station) a new Mac station: its startup volume becomes its chosen list.
//  'VpGY' (station) the list type, 0 when unset. 'VpSY' (station, type): 0 or the store's error.
//  'VGLt' (station, TMemory* out) the chosen list, else the station's volumes: 0.
//  'VSLt' (station, RNList*) stores the chosen list: 0 or the store's error.
//  'VpSB' (rec, on) browsing bit 0x1000; the station's others get 0x2000: 0.
// Presentation and per-class work (macproname.cpp)
//  'VpGI' (rec, DbvInfo* out) 0. 'VpGO' (-, -, TString* out) the information format.
//  'VpGX' (rec, TString*) appends the information text: 0.
//  'VpFu' (rec, const MacVData* or null, TString* out) the display name: 0.
//  'PGNm' (rec, TString* out, kind) the name for lists; a deleted record: empty.
//  'PGAb' (rec) 0x00400101. 'PAbl' (rec, intptr_t* out, query) abilities: 0.
//  'VpGS' (rec, TString* out, plain) the glyph string: 0.
//  'VpGT' (rec, int32_t* station, ModuleData** responder) 0, or -1 (responder 0)
//         for a record that is not a Mac client's.
//  'VpGN' (a, rec), 'VpRP' (rec) forwarded to the service tracker; -1 without class.
//  'VpPo' () makes the service tracker. 'VpGL' (station, ModuleData** lister).
//  'PmIM' (rec, DbInstance*, mode) the service tracker's 'VpAc': its answer; -1 without class.
//  'PInR' (rec) 'PInR' (station) to the Mac responder, 0 without one.
//  'PRen' (rec) renames through the volume ('VURn'), the record takes the names: 0 or the failure.
//  'Vpgp' (rec, mode, TString* out) the volume's root path: 0 or the failure.
//  'VpRT' (station, ModuleData** out, flag, alert mode) a client tracker: 0 or the
//         failure; -1 without a controller or service tracker.
//  'VRTM' (rec, ModuleData** out) the volume's live tree: 0 or -1.
//  'VRTS' (rec) the tree sig, 0 without class. 'VRTV' (rec, tree) 1 when bound, else 0.
//  'VRSV' (rec, int32_t* out or null) the sub-volume folder picker: -1 without '@SUB'.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "hfsdisk/macrecords.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gMacProClass;

constexpr uint32_t kMacProSig = "@MPR"_fc;
constexpr uint32_t kMacProModule = "MPR1"_fc;
constexpr uint32_t kMacRespModule = "NMAC"_fc;  // the Mac responder in the store
constexpr int kMacVolRecordSize = 120;
constexpr uint32_t kMacVolTag = "Mvs."_fc;
constexpr int16_t kMacVolVersion1 = 256;
constexpr int16_t kMacVolVersion2 = 257;

// Element types and keys.
constexpr uint32_t kMacVolType = "VRmt"_fc;
constexpr uint32_t kMacSubType = "VSub"_fc;
constexpr uint32_t kMacVolList = "Vol#"_fc;     // the module's records
constexpr uint32_t kMacSubList = "Svk#"_fc;     // a volume's sub-volumes
constexpr uint32_t kMacParentKey = "SubV"_fc;   // thread: a sub-volume's volume
constexpr uint32_t kMacStationKey = "Rmot"_fc;  // thread: the record's station
constexpr uint32_t kMacRefKey = "Refr"_fc;      // others refer to a volume under it
constexpr uint32_t kMacNameKey = "Name"_fc;
constexpr uint32_t kMacVNameKey = "Vnam"_fc;
constexpr uint32_t kMacStationExt = "KVIf"_fc;
constexpr uint32_t kMacListType = "KVlT"_fc;
constexpr uint32_t kMacChosenList = "KVls"_fc;

// Flags of a record.
constexpr uint32_t kMacVolLocked = 0x1;
constexpr uint32_t kMacVolStartup = 0x2;
constexpr uint32_t kMacVolOnline = 0x4;
constexpr uint32_t kMacVolSeen = 0x8;
constexpr uint32_t kMacVolSub = 0x10;
constexpr uint32_t kMacVolKept = 0x40;
constexpr uint32_t kMacVolDeleted = 0x100;
constexpr uint32_t kMacVolCollectable = 0x200;
constexpr uint32_t kMacVolLinked = 0x400;
constexpr uint32_t kMacVolBrowsed = 0x1000;
constexpr uint32_t kMacVolOtherBrowsed = 0x2000;

constexpr uint32_t kMacClassClient = 4;  // class mask: a Mac client's volume
constexpr uint32_t kMacClassOther = 2;
constexpr int64_t kMacRootFolder = 2;
constexpr uint32_t kMacSubGlyph = 22;
constexpr int kMacVolTexts = 16805;
constexpr int kMacTrackTexts = 16807;

// The 120 stored bytes of a record, field by field, little-endian.
void MacVolExport(const MacVData& v, uint8_t out[kMacVolRecordSize]);
// The fields of the stored bytes; the names and the kind's word are read too.
void MacVolImport(const uint8_t in[kMacVolRecordSize], MacVData* v);

// The slice. Guarded, as the controller's data, by the store's monitor.
struct MacProData {
  ModuleData* responder = nullptr;  // 'NMAC'; null until started
  int32_t stations = 0;             // the global 'PStn'; 0 until started
  ModuleData* tracker = nullptr;    // the service tracker; null until first needed
};
inline MacProData* MacProOf(ModuleData* self) { return SliceOf<MacProData>(self, gMacProClass); }

// The service tracker, made once the responder is known and '@MVT' exists; or null.
ModuleData* MacProTracker(ModuleData* self);
// The service tracker when rec belongs to the Mac client class (mask bit 4), else null.
ModuleData* MacProClassOf(ModuleData* self, int32_t rec);
