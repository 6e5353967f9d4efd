// The transfer executor '@KYX' (parent '@roo'): copies the selected files of one
// storage set's sessions into another storage set, still in archive form
// (compressed runs stay compressed), on the caller's thread. Its source side reads
// like '@REX' (member reader -> record reader, positioned member by member through
// 'ArRq'); its destination side writes like '@ARX' (archive writer -> device output
// stage), with members, segments and the catalog kept through the destination set.
// Each source session met makes one destination session (or, with the request's one
// session word, all go into one), its date made unique in the destination by adding
// seconds; the catalog records only files wholly on the destination's media.
//
// Class selectors:
//  'EnBk'(EngineArcCopyBlock*) -> the block's result: 0, or the first code of the
//    run: the record reader's or writer's set-up, a destination limit (the set's
//    code), -625 without memory, -1 for too many sessions, a device login, -106 for
//    a medium out of step, a full medium of a one-member destination (-104,
//    reported class 9: what was copied before stays recorded and the next transfer
//    appends after it), a catalog failure. The block's first date comes back as the
//    destination session's date; started is set once a destination segment is
//    started, completed once the catalog was brought up to date at the end; the
//    destination state is 1 when the destination failed; words 5 and 6 (the given-up
//    member) name a source member the user gave up.
//  'EnDF'(ArxDriveReport*, execution, single member, TString* set name): scheduled
//    once per execution on its task 'ExOp' for a tape destination: alerts ('EnAf')
//    the error the last tape drive released had pending; frees report and name.
// Sent by the record reader: 'ArRq', 'ArNS'(const TTreeDate*) -> 1 when a new
// destination session began, 0 to go on in the current one; by the stages: 'ArGM'
// (int32_t* member, TString* name, source flag); by the writer: 'ArSt', 'ArFk',
// 'ArNG', 'ArOv', 'ArRv', 'ArAc'; by the device library while it waits: 'RDNx',
// 'RDCh', 'RDSi', 'RDSp', 'RDCn' (answered for the set being logged in).
// Reports to the execution: 'EnEf', 'EnLf', 'EnSf', 'EnAf', 'EnCQ'.
#pragma once

#include "spine/objects.h"

extern ClassData* gTransferExecutorClass;  // '@KYX'

// The least memory budget the transfer runs with (its three stages share it).
constexpr int64_t kKyxMinMemory = 196608;
