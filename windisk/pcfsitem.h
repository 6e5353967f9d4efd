// The file item a PC volume serves: the words the volume source stage keeps
// (mover/xen.h: result, copy-list index, in-use marker, flags, folder identity,
// position) and those a sink adds (mover/xfile.h: size, replace words, state),
// then the file it names and what a dump reports about it. A sink's folder
// information is a PcFsNode, which the volume reads as the file's information.
#pragma once

#include <cstdint>

#include "hostio/folderloc.h"
#include "hostio/pcstring.h"
#include "hostio/fsnode.h"
#include "mover/xen.h"
#include "mover/xfile.h"

// Item flags; 0x08, 0x10 and 0x20 are the stage's fetch flags.
constexpr uint32_t kPcItemSecurityOnly = 0x02;     // only the security streams
constexpr uint32_t kPcItemFolder = 0x04;           // the item is its folder, not a name in it
constexpr uint32_t kPcItemNoSecurity = kXenFetchNoSecurity;     // every stream but security
constexpr uint32_t kPcItemDataOnly = kXenFetchDataOnly;         // the file data alone
constexpr uint32_t kPcItemMacStreams = kXenFetchMacStreams;     // data with the Macintosh streams
constexpr uint32_t kPcItemIgnoreEncrypted = 0x40;  // compare: a difference in an encrypted file counts as none
constexpr uint32_t kPcItemNoSecurityWrite = 0x80;  // restore: no security

// Dump states of an item.
constexpr int32_t kPcItemDone = 0;
constexpr int32_t kPcItemDifferent = 1;
constexpr int32_t kPcItemGap = 4;
constexpr int32_t kPcItemSizeDiffers = 8;
constexpr int32_t kPcItemLinkMissed = 0x10;  // written whole, but a copy where a hard link was due

// The dump report's state (one of the states above) and the file's size are the
// sink's words.
struct PcFsItem : XfiFileSpec {
  int32_t replaceAction = 0;  // restore: what to do with an existing file
  int32_t dateRule = 0;       // restore: whether the files' dates decide
  hostio::TPCString name;
  hostio::TPCFolderLoc folder;     // the folder holding the file, or the folder item itself
  hostio::TPCString streamName;    // compare: the stream of the first difference
  uint32_t streamId = 0;
  int32_t node = 0;        // backup: the item's node in the request tree
  int32_t nodeFolder = 0;  // and its folder's
};

// A folder's or a file's information as the sinks and the volume exchange it: the
// sink's words (result, the folder's identity or a file's folder's, its parent's)
// and the Windows record ('VDRt', 'VuFi', 'VDFS' take the file, 'VDDS' its node).
struct PcFsNode : XfiFolderInfo {
  hostio::VPcFsFileInfo file;
};
