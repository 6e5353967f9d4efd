// The backup executor '@ARX' (parent '@roo'): one backup of one source volume
// into one storage set, run on the caller's thread. It checks the set's limits,
// builds the chain source stage -> (compressor) -> archive writer -> device
// output stage, logs in the member's device through the set, moves to a new
// segment or member when one is full, and keeps the set's catalog in step with
// what is on the medium: a segment is recorded up to the unrounded address where
// its data ends, the member at the position where its data ends. When a write
// fails on a file set, they end with the last file wholly written, and the set
// cuts the file cut short from its data file ('RDrp') before the catalog is saved.
//
// Class selector:
//  'EnBk'(EngineStoreBlock*) -> the block's result: 0, or the first code of the
//    run (a set limit, the device login, a write failure, a full medium on a
//    set of one member, a catalog failure). The block's destination state is 1
//    when the set failed, 2 when the medium was out of step.
//  'EnDF'(report, execution, single member, TString* set name): scheduled once
//    per execution on its task 'ExOp' for tape sets: alerts ('EnAf') the error
//    the last tape drive released had pending, unless the request reported it
//    at release (its report-driver-error word); frees report and name.
// Sent by the archive writer: 'ArNG', 'ArOv', 'ArRv', 'ArAc', 'ArSt', 'ArFk';
// by the stages: 'ArGM'(int32_t* member, TString* name); by the device library
// while it waits for a medium: 'RDNx', 'RDSi', 'RDSp', 'RDCh', 'RDCn'.
// Reports to the execution (the block's): 'EnEf'(class, TString*), 'EnLf'(level,
// TString*), 'EnSf'(TString*), 'EnAf'(code, level, TString*), 'EnCQ'.
#pragma once

#include <cstdint>

#include "spine/objects.h"

extern ClassData* gBackupExecutorClass;  // '@ARX'

// The tape drive error an execution reports at its end ('EnDF'): the pending error
// of the last tape drive released, and the member it held.
struct ArxDriveReport {
  intptr_t error = 0;
  int32_t member = 0;
};

// Device flags the executor tests ('DVGF'), named by value.
constexpr uint32_t kArxDeviceNoFreeCount = 0x2;     // the device cannot tell its free space
constexpr uint32_t kArxDeviceCompression = 0x1000;  // the device compresses
// Set flags ('RGtF'), named by value.
constexpr uint32_t kArxSetClean = 0x01;        // the last run ended cleanly
constexpr uint32_t kArxSetNewMember = 0x02;    // the next segment goes to a new member
constexpr uint32_t kArxSetTruncated = 0x04;
constexpr uint32_t kArxSetDeviceComp = 0x20;   // device compression wanted
// Media flags of the request, named by value.
constexpr uint32_t kArxMediaMoreFollow = 0x1;  // more sources follow in this execution
constexpr uint32_t kArxMediaRelease = 0x2;     // release the media at the end

// The free space a member of a one-member set keeps as recorded: it always takes more.
constexpr uint64_t kArxOneMemberFree = 0xFFFFFFFFFFull;
// The least memory budget the stages can work with.
constexpr int64_t kArxMinMemory = 98304;
