// The storage-set object '@ARC' (a subclass of '@Ins'): one object per open storage set.
// It owns the set's catalog, a keyed store kept in chunk ('RSav', 256) of the catalog
// file, and answers every question about the set's segments, members, sessions,
// snapshots and devices. Catalog layout: CATALOGSTORE.md.
#pragma once

#include <cstdint>
#include <vector>

#include "footing/footing.h"
#include "spine/cipher.h"
#include "spine/fourchar.h"
#include "spine/objects.h"
#include "vaults/arccon.h"
#include "vaults/arcrec.h"

extern ClassData* gArcClass;  // '@ARC'

// The first moment from date on whose second no session of set began (sessions are
// named to the second), a session holding another's state included; date itself when
// set is null.
TDate ArcFreeSessionSecond(ModuleData* set, TDate date);

// Every session's date of set by raw index, a session holding another's state
// included (one whose date could not be read left reset): 0; kErrArcNoSession when set
// is null or its catalog is not loaded; else the code of the first read that failed.
intptr_t ArcSessionDates(ModuleData* set, std::vector<TDate>* out);

// Result codes of the storage sets (kErrArcNoState -2247, kErrArcNoSession -2249 and
// kErrArcNoMember -2253 are in arccon.h).
constexpr int kErrArcUnusable = -2241;     // chunk missing, structure check failed, no modules, data too short
constexpr int kErrArcAlreadyOpen = -2242;  // another set of the same kind, name and id is open
constexpr int kErrArcBadRecord = -2243;    // a catalog record of the wrong tag or version
constexpr int kErrArcBadKind = -2244;      // the catalog's kind is none of the four
constexpr int kErrArcNotCatalog = -2245;   // neither a catalog nor a file set's data file
constexpr int kErrArcWrongSet = -2246;     // the set opened is not the set asked for
constexpr int kErrArcNotFileSet = -2250;   // a set rebuilt from a data file is not a file set
constexpr int kErrArcNoModules = -2251;    // the modules of a new catalog cannot be made
constexpr int kErrArcNoSegment = -2252;    // no segment, or no segment follows
constexpr int kErrArcMediumState = -2254;  // the next member's medium is in another device state
constexpr int kErrArcNoDataFile = -2255;   // the set has no data file
constexpr int kErrArcOneMember = -2256;    // a file set has no member above index 0
constexpr int kErrArcSpace = -1115;        // a size limit or the catalog volume's room
constexpr int kErrArcCount = -1118;        // a session or member count limit
constexpr int kErrArcMaxReached = -646;    // the snapshot limit of a data-file document set
constexpr int kErrArcNoPrompt = -703;      // the password is needed and asking is not allowed

// Set flags.
constexpr uint32_t kArcFlagFresh = 0x01;        // created, or truncated with nowhere to resume
constexpr uint32_t kArcFlagNewMember = 0x02;    // the next segment goes to a new member
constexpr uint32_t kArcFlagUserCapacity = 0x10; // the capacity was set by the user
constexpr uint32_t kArcFlagDeviceComp = 0x20;   // device compression (tape sets)
constexpr uint32_t kArcFlagCompressCat = 0x40;  // compress the catalog when the set closes

// Segment flags.
constexpr uint32_t kArcSegCompressed = 0x01;  // the session's tree is stored compressed
constexpr uint32_t kArcSegScanMark = 0x02;    // set and cleared by the scan executor

// Limits.
constexpr uint64_t kArcFileSetMaxBytes = uint64_t(1) << 40;  // 'KTPf' sets
constexpr uint64_t kArcMaxKB = 1048576000;                   // other kinds, with 1/200 surcharge
constexpr int32_t kArcFileSetMaxSessions = 2400;             // data-file document sets
constexpr int32_t kArcFileSetMaxSnapshots = 240;             // data-file document sets
constexpr uint32_t kArcFileSetMaxMembers = 1;
constexpr uint32_t kArcMaxMembers = 999;

// The catalog inside the catalog file.
constexpr uint32_t kArcCatalogChunk = "RSav"_fc;
constexpr int32_t kArcCatalogId = 256;
constexpr int kArcStoreVersion = 3;

// The instance data, built in place by 'Setu' and destroyed by 'Dspo'. Guarded by the
// object's own monitor: every handler runs on the thread owning the set (or on an
// operation thread while that thread blocks for it).
struct ArcData {
  ModuleData* catalogFile = nullptr;   // the chunk file of the catalog ('@RFL' for a file set); 0 closed
  ModuleData* tracker = nullptr;       // the storage-set tracker that made the set, or 0
  ModuleData* mainStore = nullptr;     // the program's main keyed store, or 0
  ModuleData* cipherObject = nullptr;  // the unlocked cipher object, 0 while none
  ModuleData* device = nullptr;        // the device held between 'RDLi' and 'RDLo'
  int32_t providerRefnum = 0;          // the set's record in the storage-set provider
  uint32_t dataFileDocument = 0;       // 1 when the set's document is its data file
  uint32_t saved = 0;                  // 1 after a save succeeded while open
  TString name;
  uint32_t kind = 0;         // as given
  uint32_t currentKind = 0;  // as current; always equal to kind
  uint64_t uniqueId = 0;
  TDate created;
  TDate modified;            // date of the last session written
  uint32_t flags = 0;        // kArcFlag...
  uint32_t reserved = 0;
  uint32_t memberCount = 0;
  ArcLast last;              // where the last write ended
  uint32_t spare = 0;        // kept from and written to the root block
  TCipher cipher;            // 'cyno' when not enciphered
  int32_t recordRefnum = 0;  // the 'RSav' module element
  ModuleData* store = nullptr;     // the catalog store ('@alm'), 0 while closed
  ModuleData* provider = nullptr;  // the store's '@PRO'
  ModuleData* segCon = nullptr;    // '@AGC'
  ModuleData* stateCon = nullptr;  // '@ATC'
  ModuleData* sessCon = nullptr;   // '@ASC'
  ModuleData* memCon = nullptr;    // '@AMC'
  int32_t openResult = 0;    // result of the last open or reopen; nonzero refuses saves
};

// Selectors. Dates travel as TDate pointers, addresses as 64-bit words.
//
// Class: 'New ' a new set with its own monitor, owned by the server object's thread.
// Life cycle and accessors (arc.cpp):
//  'Setu' (ArcMakeParms*, tracker, main store): opens (or, with parms->create, creates)
//         the catalog of parms->catalogFile; the open result (0, -2241, -2243, -2244,
//         -2251, or the store's or chunk file's code). parms->providerRefnum is given back.
//  'PDsP' closes (compressing first when flagged and saved), releases cipher and device.
//  'FUpd' saves the root record and the catalog file; the open result while it is
//         nonzero, the file's lock code, or the save's code.
//  'RRdO' / 'RWrO' (keep) reopen the catalog file for reading / writing (data-file
//         document sets only, else 0): the open failure, else the open result. 'RWrO'
//         cuts a file set's bytes past its recorded data end, unless keep is nonzero
//         (a verify or recatalog, which reads them back).
//  'RDrp' cuts the data file at the recorded data end (a file set open for writing,
//         once its device stopped writing): 0, also when nothing lies past it, or the
//         cut's code.
//  'RGTy' the catalog store. 'FTLk', 'FMkL', 'FGRf', 'FGSp', 'Rgdf', 'Rgds', 'Rgbc',
//         'Rsbc', 'Rgwc' go to the catalog file unchanged. 'RDGS' (TFileLoc* out): the data file's location, -2255.
//  'Gnam' (TString* out), 'Gcrt' (TDate* out), 'Gmfd' (TDate* out: reset without a
//         segment), 'RGud' (uint64_t* out), 'RGtF' flags, 'RStF' (set, clear),
//         'RGRf' provider refnum, 'RGTS' kind.
//  'RRec' (TDate* created, TDate* modified, u64 id value (0: from the created date),
//         keep-modified flag).
//  'RSWP' (other '@ARC'): swaps the provider refnums. 'RRnw' (a, b): the tracker's 'KTRA'.
//  'RCry' the cipher object or 0. 'RACr' (prompt flag, use-key-data flag, TMemory* key
//         data, int* out): makes the cipher object; 0, -703, -702 or the cipher's code.
// Segments, members and space (arcseg.cpp):
//  'RGSA' (ArcSeg* out, append) segment count; 'RGNw' (const ArcSeg*, end address);
//  'RGGt' (index, ArcSeg* out); 'RGCt'; 'RGFd' (address) index or -2252; 'RGNx' (member
//  index) index or -2252; 'RGRc' (ArcSeg* out); 'RGFg' (address, set, clear) 0 or -2252;
//  'RSRg' (const TDate* session, uint64_t* start, uint64_t* end).
//  'RVCt' (all); 'RVRg' (member index, uint32_t* missing, uint64_t* start, uint64_t* end);
//  'RVIn' (member index, ArcVol* out) 0 or -2253; 'RVgs' (member index); 'RVGI' (value);
//  'RVGt' (ArcLast* out) 1 when the last member continues; 'RVSt' (const ArcLast*,
//  device-compression flag, TString* name, TString* second name) 0, or the member
//  list's failure with nothing recorded; 'RVMg' (member index, value) the member list's
//  answer, or a store failure with no segment marked; 'RStC' (capacity); 'RGtC'
//  (uint64_t* out); 'RMRg' (tree, const TDate* session or 0, mark, second value).
//  'Gusd' (uint64_t* out); 'Gfre' (uint64_t* out); 'RGNF' files of the sessions;
//  'RAlo' (uint64_t* out); 'RtSC' (uint32_t* out) 0 or -1118; 'RtSS' (size, uint64_t* out
//  KB) 0 or -1115; 'RtCS' (size, catalog growth, uint64_t* out KB) 0 or -1115;
//  'RtMX' (uint32_t* out) 0 or -1118.
// Sessions and snapshots (arcsess.cpp):
//  'RSNw' (const TDate* session, tree class sig, const TDate* state-information or 0);
//  'RSRq' (const TDate*, user tag, ModuleData** tree out, read flag); 'RSRe' (const
//  TDate*, user tag); 'RSCt' (all); 'RSEn' (index, TDate* out); 'RSFd' (const TDate*);
//  'RSIn' (session refnum); 'RSsD' (const TDate*); 'RSSI' (const TDate*, TDate* out);
//  'RSSS' (const TDate*, const TDate*); 'RSGS' (const TDate*, TDate* out).
//  'KTCt'; 'KTEn' (index); 'KTIn' (refnum, ArcState* out); 'KTRq' (refnum, user tag,
//  ModuleData** out, read value); 'KTRe' (refnum, user tag); 'KTNw' (tree, uint32_t*
//  refnum out, replace); 'KTAd' (tree, ArcState*, tree class sig); 'KTDe' (refnum, save);
//  'KTFd' (tree); 'KTSz' (refnum); 'KTRP' (refnum, offset, destination, length);
//  'KTTf' (source '@ARC', RNList* out); 'KTSD' (refnum, const TDate*); 'KTGD' (refnum,
//  TDate* out); 'KTFD' (RNList*, session, new session, old snapshot date, new snapshot
//  date: TDate pointers); 'KTRt' (RNList*, TDateList* out); 'KTGM' (refnum, make);
//  'KTIF' (a, b, TString* out); 'KTIT' (refnum, TString* out).
//  A snapshot replaces its volume's old one in the same save: a failed save leaves the
//  old one listed and readable and the new one nowhere. 'KTNp' (tree, uint32_t* refnum
//  out) makes a snapshot kept apart (no enumeration, search or save lists it; 0, -646
//  when a data-file set would hold more than 240, or a store code); 'KTPt' (refnum)
//  lists it in place of its volume's snapshot in one save: 0, or the code after which it
//  is gone (-2247 for a refnum not kept apart). A crash before 'KTPt''s save leaves the
//  old snapshot; 'KTDe' (refnum, 0) drops one kept apart. 'KTTf' copies each snapshot
//  of the source with its metadata and session date ('KTGD' -808, none recorded: the
//  copy records none); 0, or the first failing step's code.
// Devices and truncation (arcdev.cpp):
//  'RDPf' (member index, flags); 'RDLi' (requester, driver out, device out, value);
//  'RDLo'; 'RDMN' (TString* out); 'KTrn' (address, mode, unused).
