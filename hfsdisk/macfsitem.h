// The file item and the node information the Mac stages and the remote Mac volume
// exchange: the generic stages' words (mover/xen.h, mover/xfile.h: result, catalog
// node, flags, the folder's volume reference, the stream position, size, state)
// followed by the Mac record.
#pragma once

#include "hfsdisk/macrecords.h"
#include "mover/xen.h"
#include "mover/xfile.h"

// A file of a restore or compare. file.byte11 holds what a compare found (bit 0
// the data fork differs, bit 1 the resource fork), file.position the first
// difference's position in the forks.
struct MacFsItem : XfiFileSpec {
  VMacFileData file;
};

// A file's or a folder's information (node.IsFolder() tells which).
struct MacFsNode : XfiFolderInfo {
  VMacNodeInfo node;
};
