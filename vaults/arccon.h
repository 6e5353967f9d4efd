// The catalog containers of a storage set: four controllers ('@DMD' subclasses) that own
// the catalog modules holding the set's segments, snapshot states, sessions and members
// (CATALOGLISTS.md). Each list is a key list of element DLs in the module record; an
// element's position is its index, its refnum its identity.
#pragma once

#include <cstdint>

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gArcSegConClass;      // '@AGC', module 'SegM', list 'SEG#'
extern ClassData* gArcStateConClass;    // '@ATC', module 'SttM', list 'DSK#'
extern ClassData* gArcSessConClass;     // '@ASC', module 'SesM', list 'SES#'
extern ClassData* gArcMembersConClass;  // '@AMC', module 'MemM', list 'MEM#'

constexpr int kErrArcNoState = -2247;    // no snapshot state at the index
constexpr int kErrArcNoSession = -2249;  // no session at the index, or a refnum not listed
constexpr int kErrArcNoMember = -2253;   // a refnum not in the member list

// Made with the store controller's 'SdNw' (store, storage-set object[, the segments
// controller for '@AMC']), which sets them up with (store, 0, 0, those). Every controller answers, for its elements:
//  'PAbl' (r, uint32_t* out) writes 0; 'PGAb' (r) 1; 'PGNm' (r, TString*, name kind);
//  'PGSN' (r, TString*, sort kind); '@ATC' also 'PGMN' (r, TString*, name kind), 1.
// '@AGC': 'rggt' (index, ArcSeg* out) nothing without a segment; 'rgst' (index, const
//  ArcSeg*) the lookup's result without one, else the size the session date took;
//  'rgad' (const ArcSeg*) 0; 'rgdl' (index) 0; 'rgcn'; 'rgen' (index) refnum or 0;
//  'rgni' (member index, TString*, name kind) and 'rgsi' (member index, TString*):
//  the member's display and media names from the set's 'RVIn', its result.
// '@ATC': 'rtgr' (r, ArcState* out, uint32_t* sig or 0) the list's negative result,
//  the header check's code, or 0; 'rtgt' (index, ...) the same by index; 'rtsr' (r,
//  const ArcState*, const uint32_t* sig or 0) writes and marks it modified; 'rtst'
//  (index, ...) 0; 'rtad' (ArcState* in/out, sig) 0; 'rtdr' (r); 'rtdl' (index) -2247
//  without one; 'rtcn'; 'rten' (index); 'rttw' (r, tree) the tree's 'Twri' under 'DISK'.
//  A snapshot may be kept apart: in the store but in no list, shown nowhere ('rtgr',
//  'rtsr', 'rttw' and 'rtdr' take its refnum): 'rtap' (ArcState* in/out, sig) makes one,
//  0 or the store's code; 'rtln' (r, index, -1 the end) puts it into the list, 0;
//  'rtul' (r) takes a listed one out again, kept apart: its former index, or -2247.
// '@ASC' (flag nonzero: raw indexes, 0: visible ones, without 'RSSi'): 'rsgt' (index,
//  TDate* or 0, uint32_t* sig or 0, flag) and 'rsst' (the same, written) -2249 without a
//  session; 'rsad' (TDate* or 0, sig, TDate* state or 0); 'rsdl' (index, flag); 'rscn'
//  (flag); 'rsen' (index, flag); 'rsfi' (r) the visible index or -2249; 'rsgd'/'rssd'
//  (raw index, TDate*) 'RSSi'; 'rstw' (r, tree) writes the tree under 'TREE' and its
//  information 'RSIf'; 'rssi' (r, ArcSessInfo* out); 'RSIe' (r) 1 when it has no nodes.
// '@AMC': 'rmgt' (index, TString* or 0, TString* or 0) names; 'rmst' (the same) writes
//  the non-empty ones; 'rmsc' (count, TString* or 0, TString* or 0) the last new member
//  takes the names; 'rmdl' (index); 'rmcn'; 'rmen' (index); 'rmfi' (r) index or
//  negative; 'rmch' (index) marks it modified; 'PGNm'/'PGSN' -2253 for a refnum not listed.

// Points the container at the storage-set object that now holds its catalog (a renewal
// exchanges two objects' catalogs); nothing for 0.
void ArcConRebind(ModuleData* con, ModuleData* arc);
