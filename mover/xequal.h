// The compare sink '@XEQ' (parent '@FLT'): the last stage of a compare (the verify
// after a backup, the compare pass of a volume-to-volume duplicate). It reads the
// pipe token stream (TOKENS.md), finds each catalog file's folder on the volume,
// has the volume compare the file's data with the stream, and records the outcome
// in the session tree: a file that matches keeps its mark (flag 2), one that
// differs or cannot be compared loses it, and one whose folder or file is missing
// also gets flag 64. Each volume subclasses it and judges dates and attributes.
//
// Answered:
//  'Setu'(EngineCompareBlock*, u64 top folder reference, XfiFileSpec* the
//    subclass's file spec, which it frees after 'Dspo'): 0, the pipe's set-up code,
//    the volume's registration code, or -625.
//  'Pipf'(TPipe*, flag): parses what the pipe holds; with flag 2 also finishes the
//    last file and flushes the volume ('VDFh'(1)). 0; a failure that ends the run
//    ends task 'EnOp'.
//  'FtRt': empties the pipe, restarts the parser, forgets the open file.
//  'VDFI'(const uint64_t* the volume's size of the file, node, verdict): the size
//    check; verdict 1 when the subclass has reported a difference already. The
//    volume sends 'VDFI'(its file information, node): the subclass compares what it
//    owns and passes the size on.
//  'VDFR'(XfiFileSpec*): the volume's result for a file.
//  'PDsP': unregisters from the volume. 'Dspo'.
// Sent to itself for the subclass: 'Xqrf'(spec); 'Xqbf'(spec, node record);
// 'Xqdf'(parent node, u64 parent reference, const TString* name, u64* out
// reference) -> code (reference 0: no such folder); 'Xqfr'(spec) -> nonzero when
// the subclass found and reported a difference.
// Sent to the volume (the request's destination): 'VDmp'(sink, 1 thorough / -1)
// and (0, 1); 'VDEq'(spec), 'VDDa'(spec, bytes, count), 'VDCl'(spec), 'VDFh'(1): 0
// or a code.
// Reports ('EnEf', group 16700): (3, 'EnEr') a failure of the volume, ending the
// run; (2, 'EDNF') a folder missing (when the request asks); (1, 'ERed') a file the
// volume failed; (1, 'ECom') a compare cut short; (1, 'EdD1' / 'EdD2') sizes that
// differ, both in full; (1, 'ECks') data that does not match the catalog's check
// value, (1, 'ERun') a run longer than a chunk or running into the next: damage in
// the backup, reported whatever the volume found; (11, 'NMem'); (11, 'Deep').
#pragma once

#include <cstdint>

#include "mover/xfile.h"

extern ClassData* gCompareSinkClass;  // '@XEQ'

// Tree flag of a file or folder missing on the volume.
constexpr uint32_t kXeqMissing = 0x40;
// Compare flags the fetch mode adds to a file spec.
constexpr uint32_t kXeqDataOnly = 0x10;
constexpr uint32_t kXeqMacStreams = 0x20;

// One folder looked up: 12 bytes; reference 0 when the folder is not on the volume.
struct XeqDirSessPair {
  int32_t node;
  uint32_t reference[2];

  uint64_t Reference() const { return reference[0] | uint64_t(reference[1]) << 32; }
};
static_assert(sizeof(XeqDirSessPair) == 12);
