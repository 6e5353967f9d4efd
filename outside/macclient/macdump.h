// "RfsDump1" 'FWrt', 'FCmp' and 'FstC' of the simulated Mac client: the
// folders of a restore, files restored under a temporary name and put in
// place only when whole, files compared byte by byte or by hashes, and
// duplicates (PROTOCOL.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "macclient/macservice.h"

enum class MacDumpMode { kWrite, kCompare, kHash };

// The name a restored file is written under until it is whole.
constexpr char kMacPartPrefix[] = ".kestrum-part-";
// The largest resource fork kept: no Linux file system holds a larger
// attribute value.
constexpr size_t kMacForkMax = 65536;
// Hash entries acknowledged per 'LoHs'.
constexpr uint64_t kMacHashAck = 800;
// The largest piece one hash entry may cover.
constexpr uint32_t kMacHashPieceMax = 65536;

constexpr int32_t kMacEof = -39;  // eofErr: a file closed before its forks were whole

// Serves the command's messages on volume v until 'Stop': 0, a Mac code that
// ends the command (-50 for a message of another tag or size, or of the other
// mode), kMacAborted or kMacEnded. A file being written when the command ends
// is removed, unless the link ended as --crash asks.
int32_t MacDump(MacLink& link, const MacConfig& conf, const MacVolume& v, MacDumpMode mode, MacLogFn log);

// The hash of a piece of fork data: two passes of rotations and exclusive ors.
uint32_t MacForkHash(const uint8_t* bytes, size_t size);

// The candidate free name n (1, 2, ...) for the Mac name mac: "<start>-<n>"
// before an extension ('.' and at most 6 bytes), at most 31 bytes.
std::string MacFreeName(const std::string& mac, unsigned n);

// Removes the partial copies that a killed restore left beneath the volume's
// folder (never following a link): how many; failures are logged.
size_t MacSweepStrays(const MacVolume& v, MacLogFn log);
