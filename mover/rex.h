// The archive-to-volume executors: '@REX' (parent '@roo') reads a session of a
// storage set back through the chain device input stage -> record reader (with
// its decompressor) -> a sink of the volume, on the caller's thread. It logs in
// the member that holds each segment the reader asks for, through the set, and
// answers the device library while a member is wanted. Its subclasses choose the
// sink: '@RTX' restores and retrieves (the volume's 'VFiC' class, a file-writer
// sink), '@EQX' compares (the volume's 'VEqC' class, a compare sink).
//
// Class selector (of '@RTX' and '@EQX'):
//  'EnBk'(EngineRetrieveBlock* / EngineCompareBlock*) -> the block's result: 0, or
//    the first code of the run (the sink's or the reader's set-up, -625 without
//    memory, the device login, a member reader that fails, a stage's failure).
//    The block's started flag is set once a member is positioned, completed when
//    the session was read to its end, source failed when the archive cannot be
//    read on; destination state is 1 when the sink could not be set up.
// Sent by the record reader: 'ArRq'(u64 address, ModuleData** input, u64* start,
// u64* length); by the member reader: 'ArGM'(int32_t* member, TString* name); by
// the device library while it waits: 'RDNx', 'RDCh'(member, TString* name), 'RDCn'.
// Reports to the execution: 'EnEf'(class, TString*), 'EnLf'(level, TString*),
// 'EnSf'(TString*), 'EnAf'(code, level, TString*), 'EnCQ'.
#pragma once

#include <cstdint>

#include "spine/objects.h"

extern ClassData* gRexClass;  // '@REX'
extern ClassData* gRtxClass;  // '@RTX'
extern ClassData* gEqxClass;  // '@EQX'

// The least memory budget the member reader can work with.
constexpr int64_t kRexMinMemory = 98304;
