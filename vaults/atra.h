// The storage-set tracker '@ATR' (a subclass of '@roo'): one per main store, with a
// monitor of its own so that any thread may message it. It opens storage-set
// documents, opens known sets by their provider refnum even when their files have
// moved, recognises a damaged catalog and rebuilds a file set's catalog from its data
// file, keeps the provider's record of each set in step with the open set, and
// unlocks enciphered sets. Other source files add the creation and tool actions
// through vaults/atraint.h.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"
#include "vaults/arc.h"

extern ClassData* gAtraClass;  // '@ATR'

constexpr uint32_t kAtraSig = "@ATR"_fc;
constexpr uint32_t kAtraClassPool = "PMem"_fc;  // the class object's pool

// Extensions of the storage-set documents.
constexpr char16_t kAtraCatalogExt[] = u".kbc";  // the catalog of a tape, disk or CD-R set
constexpr char16_t kAtraDataExt[] = u".kbf";     // the data file of a file set, its document
constexpr char16_t kAtraForkExt[] = u".kfc";     // a data file's companion catalog fork

// Sizes of a file set's data file: its media header lies at 1024, 512 bytes long, so a
// data file holds more than kAtraDataFileMin bytes.
constexpr uint64_t kAtraDataFileMin = 1535;

// Results besides the storage-set codes of arc.h (-2241 to -2250): the user's refusal
// -1201 and the user's yes -1203 (kQueryCancelled, kQueryAccepted), the file in use
// elsewhere -1020 (kErrBusy), and the status of 'UFO ':
constexpr int kAtraNotTaken = 1;    // nobody has taken the document yet
constexpr int kAtraExecuting = -1;  // an execution runs; nothing opened

// Instance selectors (every one answered by the tracker object):
//  'Setu' (main store, provider): joins the pools 'Main' and the main store's.
//  'UFO ' (int* status, TFileLoc* document): opens a document the user named.
//  'ApAc' (provider refnum, key mode, ModuleData** set out): 0 or a code; the open set.
//  'KTGF': asks the user for a document; the refnum of the set opened, or a code.
//  'KTUp' (set, open flag, data-file flag, int32_t* refnum in/out): 0 or -2242.
//  'KTFF' (kind sig, TString* name): appends the kind's extension; 0.
//  'KTTD' (a, b, c): broadcasts 'AxTr' (a, b, c) to the provider's pool; 0.
//  'KTGS' (refnum, TString* out): the provider's 'ApGS'.
//  'KTRm' (refnum): asks for the network password of the set's location; 0.
//  'XTSC' (store): the main store closes; the tracker disposes itself.
// Added by the creation and tools source file:
//  'KTSA', 'KTMA', 'KTRA', 'KTPR', 'KTPV', 'KTEX', 'KTRS'.
// Class selectors (the class joins 'PMem'):
//  'ApSA' (main store, provider): makes the store's tracker; the tracker.
//  'MeQu', 'MeEr', 'MeAP': added by the creation and tools source file.
constexpr uint32_t kAtraOpenDoc = "UFO "_fc;
constexpr uint32_t kAtraAccess = "ApAc"_fc;
constexpr uint32_t kAtraGetFile = "KTGF"_fc;
constexpr uint32_t kAtraUpdate = "KTUp"_fc;
constexpr uint32_t kAtraFixFileName = "KTFF"_fc;
constexpr uint32_t kAtraTruncated = "KTTD"_fc;
constexpr uint32_t kAtraGlyphString = "KTGS"_fc;
constexpr uint32_t kAtraRemember = "KTRm"_fc;
constexpr uint32_t kAtraSaveArc = "KTSA"_fc;
constexpr uint32_t kAtraMakeArc = "KTMA"_fc;
constexpr uint32_t kAtraRenewArc = "KTRA"_fc;
constexpr uint32_t kAtraPickRecreate = "KTPR"_fc;
constexpr uint32_t kAtraPickVerify = "KTPV"_fc;
constexpr uint32_t kAtraExecute = "KTEX"_fc;
constexpr uint32_t kAtraSnapRetrieve = "KTRS"_fc;
constexpr uint32_t kAtraStart = "ApSA"_fc;
constexpr uint32_t kAtraMemberQuery = "MeQu"_fc;
constexpr uint32_t kAtraMemberErase = "MeEr"_fc;
constexpr uint32_t kAtraArcPackHook = "MeAP"_fc;
