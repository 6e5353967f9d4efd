// The storage-set provider '@APR' (a subclass of '@DMD'): the list of every storage set
// the backup server knows, kept in the main store under module 'APR1' (PROVIDERSETS.md):
// each set's provider record (DbaData), its document's location and a copy of its
// member list, shown under the provider global 'PArc'.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gArcProClass;  // '@APR'

constexpr uint32_t kArcProSig = "APR1"_fc;
constexpr uint32_t kArcSetType = "ARC#"_fc;  // DL type of the sets the tracker adds

// Provider flags, the first word of DbaData and of the stored block.
constexpr uint32_t kApLocked = 0x1;        // the document was locked at the last update
constexpr uint32_t kApOpen = 0x4;          // an instance of the set exists
constexpr uint32_t kApTransient = 0x8;
constexpr uint32_t kApKeyChoice2 = 0x20;   // options window choice 'Pa2R'
constexpr uint32_t kApKeyThisRun = 0x40;   // the key block serves this run without asking
constexpr uint32_t kApKeyChoice1 = 0x80;   // options window choice 'Pa1R'
constexpr uint32_t kApDeleted = 0x100;
constexpr uint32_t kApHidden = 0x200;      // left out by 'ApEn'
constexpr uint32_t kApMarkedBad = 0x400;   // a backup marked the set bad

// Selectors (a set is addressed by its provider refnum r):
//  'Setu' (store, 0, size); 'PmSt' (store, provider): shows every set under 'PArc'.
//  'XTSD' (store): clears 0x4, 0x8, 0x40 and 0x400 of every set and drops 'Aeks' of sets
//         without 0x20 or 0x80; then the tracker ('ApSA' to '@ATR' when that class
//         exists), else the module refnum.
//  'ApCl' the tracker; 'ApGi' the tracker's 'KTGF'; 'PmIM' goes to the tracker as 'ApAc'.
//  'ApCr' (DbaData*, DL type, show): a new set; its refnum (a Debug report and the
//         store's answer when no DL can be made).
//  'ApDt'/'PFog' (r): the store's busy answer, or 0 with the set hidden, out of 'Arc#',
//         flagged 0x100 and its references deleted.
//  'ApFc' (r, DbaData* out): 0, or the block's read code with out unchanged.
//  'ApSt' (r, const DbaData*): 1 when something beyond bits 0x4, 0x8, 0x40 changed, else
//         0 (0 for a deleted set, nothing written); a damaged stored block's read code.
//  'ApGF' (r) flags; 'ApSF' (r, set, clear) 'ApSt' of the flags changed; 'ApSR' (r, r2)
//         swaps the DLs; 'ApAE'/'ApEn' (index) the set at the index of 'Arc#' / among
//         sets without 0x200, 0 past the end.
//  'ApLt'/'ApLU' (class mask, kind less one, TString* name or 0, 64-bit id): the first
//         matching set / the only one, else 0.
//  'ApLF' (r, TLocHandle* out), 'ApLS' (r, const TLocHandle*): the document's location.
//  'ApSC' (r, count): the member list holds count entries; the count.
//  'ApSM' (r, index, id low, id high, TString* name or 0); 'ApMG' (r, index, uint64_t*
//         id out, TString* name out): a member's id low word and name; 0 when there is
//         no member at the index.
//  'ApTM' (TString* set name, TString* media name, member index, kind, id low, id high):
//         the set whose member at the index has that id; -1 when some set matches by
//         name but none by id; 0 when none matches.
//  'ApPE' (r, TString* name): DevPreflight of the set's kind and the name.
//  'ApGS' (r, TString* out): the glyph text of the set's kind.
//  'PGNm'/'PGMN' (r, TString* out, name kind), 'PGAb' (r), 'PAbl' (r, uint32_t* out,
//         question): the provider views' answers.

// The provider refnum of the set owning the medium named mediaName ("%d-%s", member
// number and set name) with that id: 0 without a provider, or when the name does not
// scan; else the provider's 'ApTM' answer (-1 when a set matches by name only).
int UserMember(const TString* mediaName, uint32_t kind, uint64_t mediumId);
