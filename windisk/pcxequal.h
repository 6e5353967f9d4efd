// '@PXE' PcFsXeq (parent '@XEQ', mover/xequal.h), the stage through which a verify
// or the compare pass of a duplicate compares a catalog with a PC volume; every PC
// volume names it for 'VEqC'. The base reads the stream and has the volume compare
// the data; this class finds the folders, fills the items (PcFsItem,
// windisk/pcfsitem.h), judges the dates and names the stream of a difference.
// Reports go to the execution ('EnEf' class 1, texts of group 17535).
//  'Setu' (EngineCompareBlock*) asks the volume for its information ('VGIn'),
//         fetches the catalog root and passes 'Setu' on with the root's identity and
//         a new item. Answers the base's failure, else the volume's, else 0; a
//         failure marks the destination failed. A duplicate reads 'NT5 ' (no
//         security), 'NT8 ' (a difference in an encrypted file counts as none) and
//         'NT9 ' (no security on the write side) into the items' flags.
//  'Dspo' () frees the node information; passed on (the base frees the item).
//  'Xqdf' (folder node, u64 identity, const TString* name, u64* out identity) the
//         volume's 'VDDF' under the node's path; the out identity is the catalog
//         identity of the child of that name when the volume has it, else 0. The
//         volume's answer.
//  'Xqrf' (PcFsItem*) resets it. 'Xqbf' (PcFsItem*, TreeNodeInfo*) name, folder
//         (the catalog path of the node's folder) and option flags.
//  'VDFI' (const VPcFsFileInfo*, node) judges the dates: a creation time (in whole
//         seconds; judged only when the catalog has one, and for a duplicate only
//         when neither side's is later than its last write) that differs reports
//         'EdO1' ('EdO2' for a duplicate), else a last-write time that differs by
//         any amount reports 'EdM1' ('EdM2'); then passes 'VDFI' (&size, node,
//         verdict 1 when it reported) to the base for the size check.
//  'Xqfr' (PcFsItem*) for an item the volume found different: reports the stream
//         and the offset (all 64 bits) of the first difference ('ECm1', 'ECm2',
//         'ECmp') and answers 1; else 0.
#pragma once

#include "spine/objects.h"

extern ClassData* gPcFsXeqClass;  // '@PXE'
