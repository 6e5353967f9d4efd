// The progress engine '@PNG' (every execution's progress object, kind 'Pgen')
// and its status class '@SNG', through which progress windows read it.
//
// ProgEngine, a '@PBa' subclass, selectors:
//  'PgEI'(const ExecInfo*)        a new summary; a new pass (and, for pass kinds 0
//                                 and 1, a new item) when its date differs from the
//                                 pass start; publishes; answers 'pgNC''s result.
//  'PgEP'(const EngineProgress*)  the executor's progress (null: none); sets the
//                                 bar ('PgPr') and answers its result.
//  'PgCx'(const TString*)         a parameter text; restarts the last-activity clock.
//  'pgCR'(amount, total)          the rate tick: the rate in tenths of a megabyte per
//                                 minute and the time remaining.
//  'PgGT'(TInterval* a, b, c)     time since the last report, idle total, idle of the item.
//  'PgLo'(0 item | 1 execution)   the summary lines in the run log (texts 16610).
//  'PgSP'(const StatParms*)       the status-pane parameters.
//  'PgCl'                         final figures, then the base's close.
// StatEngine, a '@SBa' subclass, set up with its ProgEngine first:
//  'StEI'(StatEngineInfo*), 'StSP'(StatParms*): a whole copy of the published
//  picture, taken under the progress object's monitor; 0, or -1 (out untouched)
//  once the progress object has gone.
#pragma once

#include <cstdint>

#include "foreman/records.h"
#include "spine/objects.h"

// The text group of the run-log lines.
constexpr uint32_t kProgEngineTextGroup = 16610;

// The published part: what a StatEngine copies out.
struct ProgEngineShared {
  StatEngineInfo info;
  StatParms parms;
};

extern ClassData* gProgEngineClass;  // '@PNG'
extern ClassData* gStatEngineClass;  // '@SNG'

// Rate of kb kilobytes over span, in tenths of a megabyte per minute: 0 for an
// empty span, a span under a second counts as one; at least 1 when kb is not 0.
int32_t ProgEngineRate(uint64_t kb, TInterval span);
// Percent saved storing uncompressed kilobytes in stored: 0 when either is 0 or
// nothing was saved.
int32_t ProgEngineCompression(uint64_t uncompressed, uint64_t stored);
