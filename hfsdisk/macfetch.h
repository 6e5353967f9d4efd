// A Mac client's file as the backup source stage asks for it, and the backup-stream
// image the remote Mac volume makes of it (MACFETCH.md): data stream header, data
// fork, resource stream header and fork, information stream header and stream, end
// block.
#pragma once

#include <cstdint>

#include "hfsdisk/macrecords.h"
#include "hfsdisk/macwire.h"
#include "mover/xen.h"

// The stage's words and the Mac file data record. The volume keeps its own copy of
// each record asked for; the stage sees that copy in 'VRdB', 'VRdA' and 'VRdE',
// with position the place in the image and result the file's program code.
struct MacFetchItem : XenFetchItem {
  VMacFileData mac;  // name, mode, fork lengths of the catalog node
  // The information stream from the catalog node, for a file the client resumes
  // (a resume brings no information of its own); hasInfo 0 when none was made.
  uint8_t info[60] = {};
  int32_t hasInfo = 0;
};

namespace macfetch {
constexpr uint32_t kDataHeader = 60;
constexpr uint32_t kRsrcHeader = 98;  // 60 and ":AFP_Resource:$DATA" in UTF-16
constexpr uint32_t kInfoHeader = 96;  // 60 and ":AFP_AfpInfo:$DATA" in UTF-16
constexpr uint32_t kInfoStream = 60;
constexpr uint32_t kEndBlock = 60;
constexpr uint32_t kTrailer = kInfoHeader + kInfoStream + kEndBlock;  // 216
constexpr uint32_t kDataOnlyFlag = kXenFetchDataOnly;  // the record's flags: data fork alone

// The 60-byte stream header block: stream id 1 (data) or 4 (alternate), size, name
// size; end set makes the end block (id 0, size 0). The name follows for id 4.
void StreamHeader(uint8_t* out, uint32_t streamId, uint64_t size, uint32_t nameBytes, bool end);
// The resource stream header with its name (98 bytes), the information stream
// header with its name (96 bytes).
void RsrcHeader(uint8_t* out, uint64_t rsrcLength);
void InfoHeader(uint8_t* out);
// The 60-byte information stream of a file from its information record as the
// client sent it (136 bytes, big-endian).
void InfoStream(const uint8_t* wireInfo, uint8_t* out);

// The same from a catalog node's fields as the catalog keeps them: location and
// extended Finder information in host order (the scan's records turned around).
void CatalogInfoStream(uint32_t id, uint32_t type, uint32_t creator, uint16_t flags, const uint8_t location[4],
                       const uint8_t extFinder[16], uint8_t* out);

// Where image position p asks the client to start, for fork lengths d and r: 0
// inside the data stream header, the start of the resource fork inside its header,
// never past d + r.
uint64_t ClientPosition(uint64_t p, uint64_t d, uint64_t r);
}  // namespace macfetch
