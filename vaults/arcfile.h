// The data-file document of a file storage set ('@RFL', a subclass of '@vst'): one
// chunk file holds the set's archive data (chunk 'DATA' 1001, its data from byte 1024)
// and its catalog; while the set is open for writing the catalog lives in the catalog
// fork beside it ("<document name>.kfc") and the document holds only the data. Layout
// and the rules that keep a catalog on disk at every moment: CATALOGFILE.md.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gArcFileClass;  // '@RFL'

constexpr uint32_t kArcDataChunk = "DATA"_fc;
constexpr int32_t kArcDataId = 1001;
constexpr int64_t kArcDataAt = 1024;     // the data chunk's data starts at this byte
constexpr int kArcNewDataSize = 512;     // a new data chunk, its header included, all zero
constexpr char16_t kArcForkSuffix[] = u".kfc";

// Selectors of '@RFL' beyond those of '@vst' (which act on the file the base has
// open: the fork while the fork is in use, else the document):
//  'FOpn' (TFileLoc*, mode, writing), 'FOnL' (TLocHandle*, mode, writing): opens the
//         document and applies the open rules; -1 when a file is open, else the first
//         failure's code or 0. Writing is nonzero only for a writing reopen.
//  'FCrt' (TFileLoc*): a new document holding an empty data chunk; -1 when a file is open.
//  'FClo': appends the fork's catalog to the document and deletes the fork; the base's
//         close result, else the append's.
//  'FMkL' (TLocHandle* out): the document's handle; -1 without a valid open file.
//  'KTrb': the next open makes a fresh, empty catalog in the fork; the old catalog is
//         kept (in the document) until the close that appends the new one.
//  'RDrb': 1 when the last open made a fresh fork, else 0.
//  'KTdf' (byte position): 1 when the set's data reaches it, else 0.
//  'Rgdf': the document's TFile* (the base's when the fork is not in use and the
//         document is closed).
//  'Rgds' (uint64_t* out): the end of the data in the document, 0 while the data may
//         grow (the catalog is in the fork and the document holds only data).
//  'Rswr': four zero bytes at the start of the document before data is written; only
//         while the data may grow, else kErrLocked with nothing written.
//  'Rgbc' (ChunkBlockChecks* out, uint64_t* at): the block checks of the data as last
//         appended (from the fork while the catalog is kept there, else the document)
//         and *at the file byte they start at (kArcDataAt); kErrNoChunk when the set
//         keeps none (a document of an older version, a fresh fork), kErrCorrupt.
//  'Rsbc' (const ChunkBlockChecks* checks, uint64_t at): the checks of the data made
//         by its writer as it wrote, from file byte at (null: none); the next close's
//         append takes them where they reach further than those kept (CHAppend).
//         Always 0; kept only while the fork is in use and at is kArcDataAt.
//  'Rgwc' (ChunkBlockChecks* out, uint64_t* at): as 'Rgbc', or the checks 'Rsbc' gave
//         when they reach further; where a writer's own checks start.
