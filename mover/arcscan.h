// The archive scanner '@XCA' (parent '@roo'): reads the members of a storage set
// from a start address on without the catalog (ARCHIVE.md, "Reading"). Its
// executor hands it each member's input stage and, at every segment header, the
// catalog tree of the segment's session. A recatalog adds the folders and files
// it meets to that tree; a verify flags the tree's files it meets (node flag 8).
// Bad heads, read errors and lost data make it hunt for the next recognisable
// head; file marks and the end of a member's data make it ask for the next member.
//
// Answered:
//  'Setu'(executor, execution, catalog mode, data header size): 0.
//  'Arex'(u64 start address, file set flag, u64 data end): scans until the executor
//    ends task 'Eng1' or 'EnOp' from one of its answers (normally 'ArRq' when no
//    member remains); it also returns when the executor answers 'ArRq' with no input
//    stage. A nonzero data end (a verify: where the catalog's last segment ends) is
//    met as the end of a member's data: no record head at or past it is read.
//  'Dspo': frees the snapshot buffer and the node record.
// Sent to the executor: 'ArRq'(u64 address, XcaReqBlock*, skip) -> the member
// that holds the address (skip 1: the current one is given up); 'ArSS'(XcaData*,
// const archive::FASegment*): a segment header was read, the executor stores the
// session's tree (or none) in XcaData::tree; 'ASSt': a snapshot file begins;
// 'AESt'(TMemory*): a snapshot file collected whole (the scanner frees it after);
// 'ArDF'(TreeNodeInfo*, flag): a file added or found (flag 1 for the files of a
// segment whose header has a snapshot date).
// To the input stage: 'ArSk', 'ArRd', 'ArSi', 'ArCD', 'Arll', 'ArSS', 'ArAA'.
// Reports to the execution: 'EnEf' (7 'EHdr') for a damaged head or record; (7
// 'AFmt') with code 2 (a segment header failing its version check), 3 (another
// storage set's header on the member), 4 (a header not at its start address), 5
// (a tail of another file), 6 (a snapshot file too large or overflowing; one of
// 2 GiB or more at its 'File' ends task 'EnOp' with archive::kArcBadRecord, one
// whose buffer cannot be had with -625); (7 'ESIc') for a snapshot file not
// collected whole (also when its data were lost on the way); (11 'NMem') when the
// tree fails, which ends task 'EnOp'. 'EnPb' with the item's name, 'ReSy' while
// it hunts.
#pragma once

#include <cstdint>

#include "mover/archive.h"
#include "spine/objects.h"
#include "tree/tree.h"

extern ClassData* gXcaClass;  // '@XCA'

// Codes of the scanner's 'AFmt' reports.
constexpr int kXcaBadVersion = 2;
constexpr int kXcaOtherSet = 3;
constexpr int kXcaMoved = 4;
constexpr int kXcaOtherTail = 5;
constexpr int kXcaSnapshotSize = 6;

// The tree flag of a file a verify found on the media.
constexpr uint32_t kXcaFound = 0x08;

// The scanner's instance data; the executor's 'ArSS' answer goes into tree.
struct XcaData {
  ModuleData* tree = nullptr;       // the current segment's session tree, or none
  ModuleData* execution = nullptr;  // gets 'EnEf' and 'EnPb'
  ModuleData* input = nullptr;      // the current member's input stage, or none
  ModuleData* executor = nullptr;
  int32_t readStatus = 0;    // 0 read, 1 the position moved, 2 data lost
  uint64_t position = 0;     // from where the input stage was last positioned
  uint64_t base = 0;         // archive address of that point
  uint64_t lastAddress = 0;  // reached by the last read
  uint64_t fileStart = 0;    // of the 'File' of the file followed, or of the last one
  uint64_t fileEnd = 0;      // after that file's 'Tail'; 0 before it
  int32_t segmentSeen = 0;
  int32_t catalogMode = 0;    // 1 recatalog, 0 verify
  int32_t nextBlockMode = 0;  // seek failures try the next block without end
  archive::RecordHead head;
  TMemory* snapshot = nullptr;
  int32_t snapshotFilled = 0, snapshotSize = 0;
  TTreeDate snapshotSession;
  TreeNodeInfo* node = nullptr;  // in the tree's own format ('TnAl')
  int32_t dataHeaderSize = 0;
  uint64_t dataEnd = 0;  // of the scan ('Arex'): no head read at or past it; 0 none
};
