// '@PPR', the PC volume provider: the volume records of a keyed store with their
// subvolumes, mount information and names. Its subclasses (the local station and the
// client providers) answer the hooks it sends itself:
//  'vpGC' (rec) the class object (a volume tracker) serving the record, or 0;
//  'vpKV' (rec) a record was linked or moved; 'VpGT' (rec, int32_t* provider,
//  ModuleData** controller) the client station of a record, 0 when there is one;
//  'VpGR' (rec) its client station or 0.
// Records: PCVOLUME.md (record data and keyed values).
#pragma once

#include <cstdint>

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gPcProClass;  // '@PPR', a subclass of '@DMD'

// Record types.
constexpr uint32_t kVolTypeLocal = "VLcl"_fc;
constexpr uint32_t kVolTypeSub = "VSub"_fc;
constexpr uint32_t kVolTypeClient = "VRmt"_fc;

// Keys of the module record and of a volume record.
constexpr uint32_t kVolListKey = "Vol#"_fc;    // the controller's records
constexpr uint32_t kVolNameKey = "Name"_fc;    // TString
constexpr uint32_t kVolVNameKey = "Vnam"_fc;   // TString: label, or the holding volume's name
constexpr uint32_t kVolFolderKey = "VFpa"_fc;  // block 'Pfl.'
constexpr uint32_t kVolDiskKey = "Vlum"_fc;    // block 'Pvl.'
constexpr uint32_t kVolMountKey = "Mnti"_fc;   // block 'Dbs.'
constexpr uint32_t kVolParentKey = "SubV"_fc;  // thread: a subvolume's volume
constexpr uint32_t kVolSubsKey = "Svk#"_fc;    // key list: a volume's subvolumes
constexpr uint32_t kVolRefKey = "Refr"_fc;     // what other records refer to a volume by
constexpr uint32_t kDesktopGlobal = "PDsk"_fc; // the provider tree's local desktop

// Volume flags.
constexpr uint32_t kVolLocked = 0x1;
constexpr uint32_t kVolSystem = 0x2;
constexpr uint32_t kVolInfoValid = 0x4;
constexpr uint32_t kVolMounted = 0x8;
constexpr uint32_t kVolSubFlag = 0x10;
constexpr uint32_t kVolKeepMount = 0x20;
constexpr uint32_t kVolTaken = 0x40;
constexpr uint32_t kVolDeleted = 0x100;
constexpr uint32_t kVolNotChosen = 0x200;
constexpr uint32_t kVolLinked = 0x400;
constexpr uint32_t kVolDefaultName = 0x800;
constexpr uint32_t kVolBrowsing = 0x1000;
constexpr uint32_t kVolHidden = 0x2000;
constexpr uint32_t kVolSetMember = 0x4000;

// Station kinds.
constexpr uint32_t kStationLocal = 2;
constexpr uint32_t kStationClient = 4;

// Volume kinds; a client's volumes add kVolKindClient.
constexpr uint32_t kVolKindFixed = 0;
constexpr uint32_t kVolKindSystem = 1;
constexpr uint32_t kVolKindSub = 2;
constexpr uint32_t kVolKindFloppy = 3;
constexpr uint32_t kVolKindCdRom = 4;
constexpr uint32_t kVolKindRemovable = 5;
constexpr uint32_t kVolKindShare = 6;
constexpr uint32_t kVolKindSubst = 7;
constexpr uint32_t kVolKindClient = 20;

// File-system flags.
constexpr uint32_t kFsNetwork = 0x4;
constexpr uint32_t kFsCaseSensitive = 0x200;  // names differing only in case are different
constexpr uint32_t kFsFat = 0x100000;
constexpr uint32_t kFsFat32 = 0x200000;
constexpr uint32_t kFsNtfs = 0x400000;
constexpr uint32_t kFsNetWare = 0x800000;
constexpr uint32_t kFsCdfs = 0x1000000;
constexpr uint32_t kFsUnknown = 0x10000000;

constexpr uint32_t kProviderStation = 0x200;  // provider attribute of a client station
constexpr int kVolTextGroup = 17500;
constexpr int kVolBusy = -1017;
constexpr int kVolNotAvailable = -1102;

// Selectors of '@PPR' (rec: a volume record's refnum; DbvData, VProLocateData and
// DbvShareData: windisk/pcvolrec.h; DbvInfo: tree/dbvinfo.h):
// Records
//  'vpDC' (DbvData*, type, show, list key) a new record listed under the key (0: not
//         listed), shown under its parent when show is set: its refnum, or 0 or the
//         store's error.
//  'VpCr' (DbvData*, type, show) 'vpDC' listed under 'Vol#'.
//  'VpFc' (rec, DbvData* out) 0, or the import error of a stored part.
//  'VpSt' (rec, const DbvData*) stores; takes the flags 0x440, dates after the first,
//         sizes and allocation unit without counting them: 1 when anything else
//         changed (the record is then shown again), else 0. A deleted record: 0.
//  'VpGF' (rec) the stored flags. 'VpSl' (rec, set, clear) sets, then clears bits.
//  'VpDt' (rec) 0, or the store's busy error with nothing changed.
//  'VpFg' (rec) forgets the record with its subvolumes: 0, or -1 (or a subvolume's
//         answer) when something still needs it.
//  'PFog' (rec) deletes the subvolumes and the record: 0.
//  'VpLt' (station mask, volume key, TString* name or null, VProLocateData*) the first
//         matching record or 0; 'VpLU' the same when it is the only match, else 0.
//  'VpVB' (const TWinDisk*) -1017 when a local record of that volume is open or being
//         opened, else 0.
//  'VpGI' (rec, DbvInfo* out) 0, or the fetch error.
//  'PmIM' (rec, DbInstance*, mode) the class object's 'VpAc' (rec, ModuleData** out,
//         mode); -1 without a class object. 'VpGN' (a, rec) and 'VpRP' (rec) forwarded
//         to it; -1 without one.
//  'VRTM' (rec, ModuleData** out) the class object's tree for the record, set up,
//         started with 'Tnew' (this provider, rec) and borrowed ('Turg'): 0 or -1.
//  'VRTS' (rec) the record's catalog tree class sig, 0 without a class object.
//  'VRSV' (rec, int32_t* out or null) the user picks a folder of rec's tree with the
//         picker class '@SUB': with out, a new subvolume there (*out); without, the
//         subvolume rec moves there (asked first). 0, -1 without a picker, -1201
//         cancelled, -1102 declined or the folder already a subvolume, or the failure.
//  'VRTV' (rec, tree) 1 when the tree's class ('Tgcs') is the record's, then bound
//         to this provider and rec ('Tsrn'); else 0.
//  'vpSV' (parent, rec, RNList*) shows a record and its subvolumes at start-up; an
//         orphan subvolume's made parent is appended to the list instead: 0.
//  'Vpgp' (rec, mode, TString* out) the root path of the volume opened with mode:
//         0, or the open's or the volume's error (out then empty).
//  'PRen' (rec) the volume renames itself with the user and the class object is told
//         ('VpRD'): 0 or the first failure.
//  'PInR' (rec) 'PInR' to the station's controller when 'VpGT' names one, else 0.
//  'PGAb' () the attribute flags 0x01400101 (0x100: a volume).
//  'PAbl' (rec, intptr_t* out, kind) the ables flags ('VAbl' adds the volume's): 0.
//  'PoXT', 'PoXL' (provider, ignored, rec) a record was moved or linked.
//  'XTSD' (store) after install: mounted state of local records cleared, mount
//         information rewritten, subvolume lists mended.
// Subvolumes and mount information
//  'VpSE' (RNList* out, rec) the subvolumes of rec (rec 0: of the controller): 0.
//  'VpSF' (rec, const TPCFolderLoc*) rec's subvolume of that folder, or 0.
//  'VpSC' (rec, const TPCFolderLoc*) that subvolume, made by the class object when
//         missing; 0 when it cannot be made.
//  'VpSD' (rec, sub, const TPCFolderLoc*) moves sub to the folder: sub, or the
//         subvolume already there (nothing changed).
//  'VpST' (rec) 1 for a subvolume, else 0. 'VpSP' (rec) its parent or 0.
//  'VpSS' (sub, parent) links sub under parent: 0 or the store's error.
//  'VpMP' (sub) the parent, found by volume key, serial, volume date and volume
//         name, or made by the class object; 0 when neither.
//  'VpEB' (rec, const TPCFolderLoc*) 1 when the record's folder lies in the folder.
//  'VpTM' (rec) 1 with mount information. 'VpGM' (rec, DbvShareData* out) 0, -808
//         without, or the import error. 'VpSM' (rec, const DbvShareData*, keep) 0;
//         keep > 0 sets 0x20, < 0 clears it.
//  'VpSB' (rec, on) sets or clears browsing and fixes the hidden flag of the other
//         volumes of the same client: 0.
// Names
//  'VpFu' (rec, const DbvData* or null, TString* out) the display name: 0.
//  'PGNm' (rec, TString* out, kind) the provider-tree name: low byte 0 plain, 2 with
//         the locked suffix, 3 with the location; 0x40000 the normal glyph, else grey.
//  'PGSN' (rec, TString* out) the sort key. 'VpGS' (rec, TString* out, grey) the glyph
//         string. 'VpGO' (_, _, TString* out) the information format.
//  'VpGX' (rec, TString* out) appends the information text (glyph and name; type, file
//         system and space; where it is; system disk, set member and locked; a
//         subvolume's dates): 0, or the fetch error with nothing appended.
