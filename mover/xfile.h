// The file-writer sink '@XFI' (parent '@FLT'): the last stage of a restore or
// retrieve. It reads the pipe token stream (TOKENS.md), maps each catalog folder to
// a folder of the destination volume (made, replaced or reused as the request says),
// has the volume write each file, recreates the files that share their data with
// one that travelled, sets the folders' information once their contents are done,
// and reports every failure to the execution. Each volume subclasses it; the
// subclass knows the platform's file and folder records, the volume writes.
//
// Answered:
//  'Setu'(EngineRetrieveBlock*, u64 destination folder reference, destination
//    folder node): 0, the pipe's or the volume's set-up code, or -625. A new top
//    folder once made is named in the request's madeFolder (its path in the
//    destination tree, 'Tmph' flags 2; its name without a destination tree).
//  'Pipf'(TPipe*, flag): parses what the pipe holds; with flag 2 also closes the
//    last file and runs the duplicate and folder passes. 0; a failure that ends the
//    run ends task 'EnOp'.
//  'FtRt': empties the pipe, restarts the parser, forgets the open file.
//  'VDFR'(XfiFileSpec*, const TString* name or null): the volume's result for a file.
//  'PDsP': unregisters from the volume, frees the subclass's records. 'Dspo'.
// Sent to itself for the subclass: 'Xfaf' / 'Xfff' a file spec; 'Xfan' / 'Xffn' a
// folder info; 'Xfrf'(spec); 'Xfbf'(spec, 0, node record); 'Xfrn'(info);
// 'Xfbn'(info, node record, 1 a file's folder / 0 the folder's own); 'Xfnn'(info,
// TString* out); 'Xfdn' / 'Xfdr' / 'Xfdu'(parent known, u64 parent reference,
// const TString* name, u64* out reference, int32_t* out created, int32_t* out
// destination node) -> code; 'Xfdi'(node, u64 reference, info); 'Xfdc'(node, u64
// reference) -> code; 'Xfds'(node, u64 reference, info) -> fatal code (the other
// result in the info's result); 'Xfdf'(node, u64 parent reference, info, 0) ->
// code; 'Xfdl'(source spec, info) -> code; 'Xfdd'(fresh, parent fresh, XfiDirSessPair*).
// Sent to the volume (the request's destination): 'VDmp'(sink, 0) and (0, 1);
// 'VDRt'(spec, info), 'VDDa'(spec, bytes, count), 'VDCl'(spec), 'VDFh'(0 / 1),
// 'VdUp'(sink / 0), 'VuFi'(source spec, info): 0 or a code.
// Reports ('EnEf', group 16700): (3, 'WrEr') a write failure, ending the run; (2,
// 'WrEr') a folder that cannot be made or set; (2, 'EDWr') a folder's information
// set in part; (1, 'EWrt') a file failed; (1, 'ECom') a file not written whole;
// (1, 'EWNF') a file whose folder has no place on the volume; (1, 'ECks') a file
// whose data does not match its catalog check value; (1, 'ERun') a file with a run
// longer than a chunk or running into the next; (1, 'EWLn' / 'EWDu')
// a link or copy not made; (1, 'EWLc') a file written whole that the volume left a
// copy where a hard link was due (kXfiResultLinkMissed), kept; (11, 'EDup') the shared files could not be listed;
// (11, 'NMem'); (11, 'Deep') folders nested too deep for the stack. A failed file
// loses its mark (tree flag 2) in the session tree and the marked tree.
#pragma once

#include <cstdint>

#include "mover/pipe.h"
#include "mover/xen.h"

extern ClassData* gFileWriterClass;  // '@XFI'

// Restore flags of a file spec the sink sets.
constexpr uint32_t kXfiFolderItem = 0x04;  // the item is a folder's own information
constexpr uint32_t kXfiPlain = 0x08;       // the data alone
// The result the sink puts in a file spec before the close when the file's data
// failed its check value or a run's guard: the volume drops what it wrote.
constexpr int kXfiCheckFailed = -2361;
// Result flags a volume leaves in a file spec: the data was not processed whole.
constexpr uint32_t kXfiResultGap = 0x04;
constexpr uint32_t kXfiResultShort = 0x08;
// The file was written whole, but as a copy where the volume was to make it a hard
// link of another.
constexpr uint32_t kXfiResultLinkMissed = 0x10;

// A file as a sink (this one or the compare sink) hands it to the volume: the
// fetch record's words (result: the volume's code; item: the catalog node; flags:
// restore or compare flags; folderId: the parent folder's volume reference;
// position: where the next data goes), then what the sink adds. Each volume
// derives its own record from it.
struct XfiFileSpec : XenFetchItem {
  uint64_t size = 0;         // the catalog size
  uint32_t replaceWordA = 0;  // the request's replace words, for the volume
  uint32_t replaceWordB = 0;
  uint32_t state = 0;  // result flags the volume sets
};

// A folder as the sink and the volume exchange it; each volume derives its own.
struct XfiFolderInfo {
  virtual ~XfiFolderInfo() = default;
  int32_t result = 0;      // a setting's result that does not end the run
  uint64_t reference = 0;  // the folder's volume reference (a file's folder: its parent)
  uint64_t parent = 0;     // the folder's parent reference, when the volume knows it
};

// One mapped folder: 20 bytes.
struct XfiDirSessPair {
  int32_t node;
  uint32_t flags;  // kXfiPair...
  int32_t order;   // the folder word
  uint32_t reference[2];

  uint64_t Reference() const { return reference[0] | uint64_t(reference[1]) << 32; }
  void SetReference(uint64_t r) { reference[0] = uint32_t(r), reference[1] = uint32_t(r >> 32); }
};
static_assert(sizeof(XfiDirSessPair) == 20);
constexpr uint32_t kXfiPairFresh = 0x01;     // made or replaced in this run
constexpr uint32_t kXfiPairReported = 0x02;  // a setting of its information was reported
