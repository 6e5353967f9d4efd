// The compressor '@XSC' and decompressor '@XSD' stages (parent '@FLT').
// Each unit (one fork chunk) is an independent LZW code stream (codes of 9 to
// 14 bits, least significant bit first, clear code 256) behind a one-byte
// header 0x0E; an empty unit is no bytes at all. COMPRESSION.md gives the format.
//
// Both answer, besides what '@FLT' answers:
//  'Setu'(int pipe size) for '@XSC', 'Setu'(int pipe size, ENGINE_HDR* block)
//    for '@XSD' (the block's execution receives the error report): 0, or
//    kPipeNoMemory (also logged) when the pipe or the tables cannot be had.
//  'ArSD'(TPipe* destination): where the output goes.
//  'FtRt': waits for the start of a unit; drops buffered input; clears a failure.
//  'Pipf'(TPipe* input, int flag): consumes the input; flag 0 (more to come),
//    1 (end of a unit) or 2 (end of the stream). A call that leaves the stage
//    between units flushes the destination with the flag and answers that
//    flush's answer; one that leaves it inside a unit answers 0. When the
//    destination takes nothing (it refuses room) the stage answers
//    kPipeNoRoom, drops its input and goes on doing so until 'FtRt'.
//  'Dspo': frees the tables.
// A string longer than the decode stack (corrupt data) makes '@XSD' send the
// execution 'EnEf'(7, the text 'EDCp' of group 16700) and drop the rest of
// the unit.
#pragma once

#include "mover/pipe.h"

// The byte in front of every unit: the largest code width.
constexpr uint8_t kUnitHeader = 14;

extern ClassData* gCompressorClass;    // '@XSC'
extern ClassData* gDecompressorClass;  // '@XSD'
