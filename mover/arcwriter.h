// The archive writer '@XAF' (parent '@FLT'): reads the token stream (TOKENS.md)
// from its input pipe and writes the records of the archive media format
// (ARCHIVE.md) to a device output stage. It keeps the archive address (the
// segment's base address + the bytes written in it) and the space left in the
// segment, and asks its executor for a new segment when the space runs out.
//
// It answers, besides what '@FLT' answers:
//  'Setu'(ENGINE_HDR*, u32 snapshot id, snapshot file or null): an input pipe of
//    65,536 bytes; 0 or kPipeNoMemory.
//  'ArSD'(output stage): where the records go ('ArWr', 'ArFl', 'Arll').
//  'ArSS'(tree, top node, FASegment*, gap flag, u64 space, 0 for no limit):
//    starts a segment: the header (and with the gap flag first the zero bytes
//    of the gap, the header then taking the address and member position
//    reached), then 'TInf'. 0, or -1 when the header or 'TInf' went to yet
//    another segment that the executor started meanwhile.
//  'ArGA'(u64* address, u64* member position): flushes the output: the flush's
//    code, and the address and member position reached.
//  'Pipf'(TPipe*, flag): consumes the stream; flag 2 also ends the session (the
//    root folder when not yet written, 'SFSI' to the snapshot file, 'ArAc').
//    0, or kXafStuck once a record found no room in the segments started for
//    it (the input is then dropped until 'FtRt').
//  'FtRt': empties the pipe and waits for the next token.
//
// It sends the executor (the block's): 'ArSt'(LeadFile*, u64 address) before a
// 'File' or 'Link'; 'ArFk'(LeadFork*, u64 address, 0) before a 'Fork';
// 'ArFk'(LeadFork*, u64 address, 1) after a 'Tail'; 'ArNG'(u64 address, 0, u64
// member position) when the segment is full (the executor starts the next one
// before it answers); 'ArOv'(u64 address, 1, u64 member position) when the
// output answers end of medium; 'ArRv'(u64 address, u64 member position, code)
// for another output code; 'ArAc'(u64 address, u64 member position) at the end
// of the session.
#pragma once

#include "mover/pipe.h"

// A record found no room even in a segment started for it.
constexpr int kXafStuck = -2272;

extern ClassData* gArchiveWriterClass;  // '@XAF'
