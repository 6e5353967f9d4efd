// '@Tod': the controller of time-of-day schedules, container specs of the store
// module 'TOD1' whose records hold a day table (almotodv.h, SCHEDFORMAT.md).
#pragma once

#include <cstdint>

#include "almo/almotodv.h"
#include "spine/objects.h"

extern ClassData* gTodClass;  // '@Tod', a subclass of '@Csp'

constexpr uint32_t kTodSig = "TOD1"_fc;
constexpr uint32_t kTodThreshold = "Thsh"_fc;  // schedule: the date before which it is inactive

// Selectors of '@Tod' (t a schedule record; results of the store passed on):
//  'Setu' (store): '@Csp''s set-up for 'TOD1', text group kTodTextGroup.
//  'CSCr' (type) a new schedule of the type, always active.
//  'CSST' (t, _, a4, a5, _, TString*) the summary: 0, or -1 unless a4, a5 and the
//         string are given.
//  'CSTT' (t) 1 when the schedule has a summary worth showing (TodHasSummary).
//  'ToGT' / 'ToST' (t, TDate*) the threshold: reset then read / written (null removes).
//  'ToGF' (t, uint32_t*) / 'ToSF' (t, flags) the flags.
//  'ToGI' (t, TodInfo*) the table as the answers read it (TodInfo::Effective).
//  'ToSI' (t, TodInfo*) writes the table.
//  'ToGS' (t, TDate* when, uint32_t* kind) the kind in force: 0 or -1.
//  'ToNI' (t, TodDate* from, uint32_t* kind, TDate* out, mask) the next change of a
//         kind in mask: 0 or -1.
