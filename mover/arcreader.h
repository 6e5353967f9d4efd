// The archive record reader '@XRD' (parent '@roo'): the source stage of every
// operation that reads a storage set by its catalog. It lists the selected files
// of the session's tree, sorts them by archive address, reads each file's records
// (ARCHIVE.md) through the device input stage and writes the token stream
// (TOKENS.md) into the next stage's pipe, compressed runs through a decompressor
// when asked. For transfers it also follows where the destination writer put
// each file, accepts, goes back, omits and records files.
//
// Answered:
//  'Setu'(ENGINE_HDR*, decompress flag, status key): builds the lists; the item
//    count, -625 when out of memory, or the decompressor's set-up code.
//  'ArSD'(TPipe* output, value): where the stream goes (the value is not used).
//    With a decompressor, where this process may use more than one core, the
//    stream passes the decompressor's order pipe and units are decoded on
//    workers, the destination some files behind the reader: each file is then
//    counted (done, failed, or named) only once the destination is past it, in
//    order; the reader's own reports and a change of segment first hand on
//    everything in flight. Figures, reports and marks are those of one thread.
//  'Arex': reads every item from the current one on, then 'ArFl'. A failed item
//    is reported, flagged failed and deselected in the tree (flag 2 cleared);
//    the others go on.
//  'ArFl': final status ('EnSf' with the status key's text), progress, and the
//    output flushed with flag 2.
//  'Gsiz'(uint64_t* out): bytes still to read.
//  'ArSt'(LeadFile*, u64 address), 'ArFk'(LeadFork*, u64 address, end flag): the
//    destination writer's reports of where a file and its runs went.
//  'ArAc'(u64 address) -> items newly accepted (wholly before the address).
//  'ArAE'(uint64_t* out) -> 0: the address where the last accepted item's data
//    ends, 0 when none is accepted.
//  'ArRv': back to the accept point; the next 'Arex' resends from there ('FRST').
//    An 'Arex' after one that ended by an exit goes on from its item, the
//    decompressor's hold of that item dropped.
//  'ArOm'(u64 low, u64 high) -> item count: omits every item whose archive span
//    meets [low, high), each not failed before named ('EOmt').
//  'ArRc'(destination tree, stop node) -> 0 or -625: records the accepted items
//    in the destination tree, folders whose parent is the stop node at its top.
//  'PDsP': forced progress, drops the decompressor. 'Dspo': frees the lists.
// Sent to the executor (the header's): 'ArRq'(u64 address, ModuleData** input,
// u64* segment start, u64* segment length): the input stage positioned on the
// segment that holds the address (or the first one after it); 'ArNS'(const
// TTreeDate* date) -> nonzero when a new destination session began. To the input
// stage: 'ArSk'(u64 segment offset), 'ArRd'(buffer or null, u64 count).
// Reports to the execution: 'EnEf'(7, 'EHdr') for a damaged record head, (7,
// 'AFmt') with code 7 (no 'File' where the catalog says), 8 (data before any run
// of the file) or 9 ('File' inside a file's span); (1, 'ENRd') naming a file it
// could not read whole, unless the destination failed it first; (1, 'EOmt') naming
// a file omitted with a member given up; (11, 'NMem') when
// the tree fails; 'EnPb', 'EnPr', 'EnSf'.
#pragma once

#include <cstdint>

#include "spine/objects.h"

extern ClassData* gArchiveReaderClass;  // '@XRD'

// Item flags of the copy list.
constexpr uint32_t kXrdFailed = 0x02;    // omitted or failed
constexpr uint32_t kXrdAccepted = 0x04;
constexpr uint32_t kXrdRecorded = 0x08;
constexpr uint32_t kXrdDuplicate = 0x10;  // shares its data with the entry before it

// Tree flag of the nodes whose data another node shares.
constexpr uint32_t kXrdTreeShared = 0x400;

// Codes of 'AFmt' reports.
constexpr int kXrdNoFileRecord = 7;
constexpr int kXrdDataBeforeRun = 8;
constexpr int kXrdFileInSpan = 9;
