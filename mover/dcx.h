// The volume-to-volume executors: '@DCX' (parent '@roo') copies the marked files of
// one volume onto another, or compares them with the files there, with no storage
// set between: the source volume's stage ('VEnC', a '@XEN') writes the pipe token
// stream straight into the input pipe of the destination volume's sink, with no
// compressor, writer or device; on the caller's thread. Its subclasses choose the
// sink: '@DUX' duplicates (the destination's 'VFiC' class, a file-writer sink '@XFI'),
// '@CMX' compares (its 'VEqC' class, a compare sink '@XEQ').
//
// Class selector (of '@DUX' and '@CMX'):
//  'EnBk'(EngineDupeBlock*) -> the block's result: 0 (also when nothing is selected:
//    completed set, no sink made); the source stage's set-up code (negative); the
//    sink's set-up code (-1012 when the volume names no sink), reported 'EnEf'(11,
//    'CtID', code) with destination state 1; the code a stage ends the run with; or
//    -1010 for a block without source, destination, tree or destination tree.
//    completed is set when the stream was sent to its end. The block's item
//    dictionary comes back holding what the sink left in it, and the block takes the
//    source-failed flag and destination state the stages set in their own blocks.
//
// What the block's words become:
//  source stage (EngineStoreBlock): the head; fetchFlagSource := sourceFetchWord,
//    fetchMode := fetchMode, compress 0, exclusionMark 1, operation 2.
//  '@DUX' sink (EngineRetrieveBlock): the head with tree := destinationTree;
//    newTopFolder (word 1) := writerWordC, word2 := writerWordE, allMarkedFolders
//    (word 3) := writerWordD, writerMode (word 4) := writerMode, layout (word 5) := 2,
//    replaceWordA (word 6) := writerWordA, replaceWordB (word 7) := writerWordB,
//    markedTree (word 8) := the block's tree (the source tree), destinationTree
//    (word 9) := auxiliaryTree, items := items, fetchMode (word 11) := fetchMode;
//    operation 2.
//  '@CMX' sink (EngineCompareBlock): the head with tree := destinationTree;
//    reportMissing (word 2) := compareWordA, thorough (word 3) := compareWordB,
//    fetchMode (word 4) := fetchMode, word5 := compareWordC, object (word 6) :=
//    auxiliaryTree, items := items; operation 2.
//
// Marks. Before the run the source tree loses flag 8, and in a compare flag 64 too.
// A duplicate's failed file loses flag 2 in both trees (the file-writer sink marks
// the marked tree as well). A compare marks only its own tree, the destination tree
// (the copy tree): a file found equal keeps flag 2 there; one found different (data,
// size or dates) loses it; one missing on the volume, or whose folder is, loses it
// and gets flag 64. The source tree keeps flag 2 in all three cases; only a file the
// source stage could not read loses it there (and gets 0x80), and that file keeps
// flag 2 in the copy tree since it was never compared. A file counts as found equal
// only when it carries flag 2 in both trees after a compare.
//
// Reports to the execution: 'EnSf'(TString*) the status ('DuSt' with the source's
// display name, 'QxSt' with the destination's); 'EnEf'(class, TString*).
#pragma once

#include "spine/objects.h"

extern ClassData* gDcxClass;  // '@DCX'
extern ClassData* gDuxClass;  // '@DUX'
extern ClassData* gCmxClass;  // '@CMX'
