// '@MVR' MacVRem: restores, compares and duplicates onto a Mac client's volume, as
// one command of "RfsDump1" ('FWrt' write, 'FCmp' compare, 'FstC' fast compare).
// The file records come from the restore or compare sink with each file's backup
// stream; the streams are parsed here and the forks and Finder information sent.
//  'VDmp' (sink or 0, mode: 0 write, above 0 compare, below 0 fast compare) ends any
//         command; with a sink starts the new one: 0, -1102 without a volume, or the
//         start's error. The sink hears 'VDFR' (MacFsItem*, const TString* name: a
//         copy of the item begun, with the client's record and result) for each
//         file answered, 'VDFI' (const VMacFileInfo*, the item's catalog node) for
//         each file a compare opened, 'VGtA' and 'VGtP' for privilege answers.
//  'VDDF' (folder low, high, const TString* name, uint64_t* out) finds a subfolder:
//         0 or the wait's error; out its id (0 none).
//  'VDDI' (folder low, high, MacFsNode* out): its information; the wait's error or
//         the information's result.
//  'VDDN', 'VDDR', 'VDDU' (parent low, high, const TString* name, uint64_t* out id,
//         int32_t* out word or 0) make, replace or use a folder: the wait's error or
//         the client's result; the word (made one) for 'VDDU' only, else 0.
//  'VDDC' (folder low, high) erases a folder's contents; 'VDDS' (-, -, const
//         MacFsNode* folder, set attributes) sets a folder's information: the client's
//         result.
//  'VDRt' (MacFsItem*, const MacFsNode* file) begins a restored file; 'VDEq'
//         (MacFsItem*) a compared one; each gets a new key in file.fileKey. 'VDDa'
//         (MacFsItem*, const void*, length) passes the file's stream from the item's
//         position; 'VDCl' (MacFsItem*) ends the file. The first fatal file result answers every later 'VDRt',
//         'VDEq', 'VDDa' and 'VuFi' at once; 'VDDa' answers -1 for a position past
//         what was parsed, -2351 for a raw stream, or the parse's or send's error.
//         A success for a file whose stream had no end block reaches the sink as -2350.
//  'VuFi' (const MacFsItem* source, const MacFsNode* target: its reference, else
//         its parent, names the folder) copies a file on the client: the wait's
//         error or the client's result.
//  'VDFh' (stop flag) pushes; with stop ends the command and answers its result,
//         else waits for every file's answer: the command's result once it ended, else
//         0 or the wait's error.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kMacDumpPastParsed = -1;
constexpr int kMacDumpRawStream = -2351;
constexpr int kMacDumpNoEndBlock = -2350;
constexpr int32_t kMacDumpPiece = 32768;      // plain fork bytes per message
constexpr uint32_t kMacHashSpan = 4096;       // fork bytes per hash entry
constexpr uint32_t kMacHashHead = 256;        // a resource fork's first entry ends here
constexpr int32_t kMacHashesPerMessage = 10;
constexpr int32_t kMacHashesInFlight = 3800;  // unacknowledged entries before a wait
constexpr int32_t kMacHashesPerAck = 800;     // entries each 'LoHs' acknowledges

// The hash of one piece of fork bytes; 0 for none.
uint32_t MacDumpHash(const uint8_t* bytes, size_t n);
