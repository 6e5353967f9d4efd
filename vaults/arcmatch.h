// The long tree operations of a storage set ('@ARC', arcmatch.cpp): compressing the
// catalog's trees, searching the sessions into a result tree, matching a tree against
// every session, and marking a tree against one session.
//
//  'RCmp' (): with set flag 0x40, rewrites each session tree and snapshot tree not yet
//         compressed (segment and snapshot flag 0x01), on the "Archive compress thread";
//         the first failure (shown as an alert unless it is the stop, -1201), else the
//         save's result. Without the flag: 0, nothing done.
//  'RSrh' (keyed store, volume refnum, result tree, selector refnum, flags kArcSearch...):
//         appends the files that the selector takes in the sessions to the result tree,
//         converted to the volume's tree kind; 0, -1 when the store has no selectors
//         module, or the code that ended the search.
//  'RMat' (tree, flags kArcMatch...): marks with 0x40 the files of the tree that a session
//         holds; two-pass mode then removes the files found in no session and leaves no
//         0x40, unless kArcMatchKeep leaves them in the tree without 0x40 and the found
//         ones marked, for the caller to list and remove. 0, or the code that ended the
//         match (the tree then carries no 0x40 and nothing was removed).
//  'RMrk' (tree, const TDate* session): marks with 2 the session tree's counterparts of
//         the tree's files marked 2; the compare's code, or the lend's.
//  'ReMk' (tree, const TDate* session): appends the session's marked files to the tree
//         and keeps those of the session's address range it already held; the code of the
//         lend, the append or the compare.
#pragma once

#include <cstdint>

// Search flags.
constexpr uint32_t kArcSearchVersions = 0x01;   // the result keeps versions ('Tvtm')
constexpr uint32_t kArcSearchReset = 0x02;      // empty the result tree first
constexpr uint32_t kArcSearchNarrow = 0x04;     // apply the selector to the result tree only
constexpr uint32_t kArcSearchNoSetRoot = 0x08;  // never put the set above the result
constexpr uint32_t kArcSearchSetRoot = 0x10;    // put the set above it even for one volume
constexpr uint32_t kArcSearchStates = 0x20;     // take the sessions with state information whole
constexpr uint32_t kArcSearchThread = 0x40;     // run in the "Searching thread"

// Match flags.
constexpr uint32_t kArcMatchPaths = 0x01;    // one pass by path too (hash kind 11, else 10)
constexpr uint32_t kArcMatchClass = 0x02;    // the class's own hash kinds (+0x100)
constexpr uint32_t kArcMatchTwoPass = 0x04;  // take positions from the sessions, drop the rest
constexpr uint32_t kArcMatchThread = 0x08;   // run in the "Matching thread"
constexpr uint32_t kArcMatchKeep = 0x10;     // two-pass: keep the files found in no session

// The mark the match sets on the files found in the set.
constexpr uint32_t kArcMatchMark = 0x40;
