// The storage-set tracker's actions that make or replace storage sets and start work on
// them (handlers of '@ATR', vaults/atra.h): saving a new set, making a set for the medium
// in a device, renewing a set, choosing a set to recreate or verify, starting a verify,
// recatalog or snapshot retrieve, and the hooks through which erased media are reported.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

constexpr int kAtraNameMax = 23;        // characters of a storage set's name
constexpr int kErrAtraBusy = -204;      // an erased medium's set is open elsewhere
constexpr uint32_t kAtraRenewPick = 0x100;  // 'KTRA' option bit: let the user pick the new set

// Instance selectors of '@ATR' (results: a provider refnum above 0, or a code; the
// user's refusal is -1201 throughout):
//  'KTSA' (ArcMakeParms*, device or 0, mode, name-fixed flag): makes the set's document
//         in parms->folder and a new set in it. Mode 0 or above asks for the name in the
//         save dialog and alerts a failure; a negative mode asks nothing, refuses a name
//         that is not a plain file name (-1013) and a document that exists (-1023). The
//         new set's refnum, or the code, is also left in parms->providerRefnum. Once the
//         set is made parms->cipherObject is the set's (cleared here).
//  'KTMA' (device or 0): a set for the medium in the device, named after the medium;
//         -1 for a medium name that names no member; without a device the set maker's
//         picker ('MPik') answers.
//  'KTRA' (set '@ARC', its refnum, mode, option word): renews the set: a new, empty set
//         with the next free numbered name takes the set's refnum (and the object), the
//         former contents live on under the new refnum, which is the result.
//  'KTPR' (uint32_t* kind in/out, 0: ask; recreate flag), 'KTPV': a set chosen by the
//         user; its refnum, or the code (a positive one becomes -1).
//  'KTEX' (refnum, recatalog flag), 'KTRS' (refnum, const TDate* session, const TString*
//         description): open the set and hand it to the execution that a member of
//         'PAtr' starts ('AtSc', 'AtRt'); the execution's result. When nobody starts one
//         the set is closed again and the result is -1201.
// Broadcasts on 'PAtr' (every argument list ends with an intptr_t* answer slot, which
// starts at 1 where a member must take the request, else at -1201):
//  'MPik' (tracker, provider, slot): the set maker's picker; a new set's refnum or a code.
//  'DPPk' (TString* prompt, kind, ModuleData** device out, slot): the device picker; 0.
//  'RPPk' (main store, TString* prompt, RNList* picked out, slot): the set picker; 0.
//  'AtSc' (recatalog flag, main store, refnum, set, slot), 'AtRt' (main store, refnum,
//         set, const TDate*, const TString*, slot): the execution's result.
// Class selectors of '@ATR' (reached by broadcasts to 'PMem'; the 64-bit medium id
// travels as its low and high words):
//  'MeQu' (const TString* media name, kind, id low, id high, int* out): UserMember.
//  'MeEr' (const TString* media name, kind, id low, id high, quiet, truncate, int* out):
//         UserEraseMemberHook.
//  'MeAP' (TString* out, member index, const TString* set name, number): ArcPack.

// A medium has been erased: when a set owns it, that set is cut back to the start of
// the erased member (with the truncate flag; asked first unless quiet). 0 when no set
// owns it; -204 when the set is open elsewhere; -1201 refused; else the code of the open,
// the lock test or the truncation. Quiet (< 0) never asks or alerts.
int UserEraseMemberHook(const TString* mediaName, uint32_t kind, uint64_t mediumId, int quiet, int truncate);
