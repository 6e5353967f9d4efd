// The compressor '@XSC' and decompressor '@XSD' stages (parent '@FLT').
// Each unit (one fork chunk) is an independent LZW code stream (codes of 9 to
// 14 bits, least significant bit first, clear code 256) behind a one-byte
// header 0x0E; an empty unit is no bytes at all. COMPRESSION.md gives the format.
//
// Both answer, besides what '@FLT' answers (on one thread):
//  'Setu'(int pipe size) for '@XSC', 'Setu'(int pipe size, ENGINE_HDR* block)
//    for '@XSD' (the block's execution receives the error report): 0, or
//    kPipeNoMemory (also logged) when the pipe or the tables cannot be had.
//  'ArSD'(TPipe* destination): where the output goes.
//  'ArPs' -> the order pipe (0 without memory), after 'ArSD': a caller that
//    writes its own bytes for the destination writes them here instead, and
//    the stage hands them on in order with its units. With it, on a machine
//    where this process may use more than one core, units are held and coded
//    on worker threads (as many as those cores, at most 4; small units on the
//    stage's thread), at most two per worker and some 20 MiB in flight with
//    what they code to, and handed on in order; the bytes are those of one
//    thread. A unit end then answers 0, or the first flush answer of the
//    destination not yet given: every answer comes at a later unit end, an
//    order pipe flush with flag 1 or 2, or the stream's end at the latest. A flush of the order pipe with flag 1 or 2 hands
//    on everything before it, then flushes the destination with the flag.
//  'ArDr' ('@XSD', after 'ArPs'): hands on the order pipe's bytes and every unit in
//    flight (not the unit being received), then flushes the destination with
//    flag 0; 0, or kPipeNoRoom (the destination took nothing). A flush answer
//    is kept for the next unit end.
//  'ArPh'(uint64_t* taken, uint64_t* lost) ('@XSD') -> how many of the order pipe's
//    bytes the destination has had and been flushed after since 'ArPs';
//    *taken: how many the stage has taken from it (all of them after a flush
//    of it); *lost: the bytes taken when a destination that took nothing made
//    the stage drop what it held (0 none). After 'FtRt' the positions of what
//    it dropped stand for nothing.
//  'FtRt': waits for the start of a unit; drops buffered input, the order
//    pipe's bytes and every unit in flight (also when it comes from the
//    destination while the stage hands on); clears a failure.
//  'Pipf'(TPipe* input, int flag): consumes the input; flag 0 (more to come),
//    1 (end of a unit) or 2 (end of the stream: everything is handed on). A
//    call that leaves the stage between units flushes the destination with the
//    flag (once the unit is handed on) and answers as above; one that leaves
//    it inside a unit answers 0. When the destination takes nothing (it
//    refuses room) the stage answers kPipeNoRoom, drops its input and what is
//    in flight, and goes on doing so until 'FtRt'.
//  'Dspo': frees the tables and the order pipe, and joins the workers.
// A string longer than the decode stack (corrupt data) makes '@XSD' send the
// execution 'EnEf'(7, the text 'EDCp' of group 16700) after the unit's bytes
// before it, and drop the rest of the unit. A held unit of more than 4 MiB
// (twice a chunk, which no chunk codes to) is damaged too: its first 4 MiB are
// decoded, then it is reported so.
#pragma once

#include "mover/pipe.h"

// The byte in front of every unit: the largest code width.
constexpr uint8_t kUnitHeader = 14;

extern ClassData* gCompressorClass;    // '@XSC'
extern ClassData* gDecompressorClass;  // '@XSD'
