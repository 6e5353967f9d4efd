// '@PXF' PcFsXfi (parent '@XFI', mover/xfile.h), the stage through which a restore,
// a retrieve or a duplicate writes files and folders onto a PC volume; every PC
// volume names it for 'VFiC'. The base reads the stream and decides what to make;
// this class turns that into the volume's folder requests, fills the Windows
// information of each item (PcFsItem, PcFsNode: windisk/pcfsitem.h) and keeps the
// request's destination tree in step with the folders it makes. Folders are named
// by their identity in the destination tree (0: the tree's root).
//  'Setu' (EngineRetrieveBlock*) asks the destination volume for its information
//         ('VGIn'), finds the volume's root folder in the destination tree and
//         passes 'Setu' on with the root's identity and node. Answers the base's
//         failure, else the volume's, else 0; a root not in the tree is reported
//         ('EnEf' class 3, (17535, 'DrNF')) and answered -1101. A failure marks
//         the destination failed. Options: 'NT7 ' keeps archive attributes on a
//         restore (other kinds always keep them); 'NT5 ' leaves security out of a
//         duplicate.
//         In a duplicate from a local volume, each selected file the run leaves as
//         it stands is then held for the hard links of its source the run writes
//         (the volume's 'VDHl'; one not held is logged).
//  'Dspo' () frees the node information; passed on.
//  'Xfdn' / 'Xfdr' / 'Xfdu' (parent known, u64 parent identity, const TString*
//         name, u64* out identity, int32_t* out created, int32_t* out node): the
//         volume's 'VDDN' / 'VDDR' / 'VDDU' in the parent's folder; the folder the
//         volume names is found under the parent in the destination tree or added
//         there. The volume's code (outs 0), -625 when the tree cannot add it, or 0.
//  'Xfds' (node, u64 identity, PcFsNode*) 'VDDS' of the folder; its answer goes
//         to the record's result; answers it when FileFatal calls it fatal, else 0.
//  'Xfdi' (node, u64 identity, PcFsNode*) 'VDDI' into the record, which also
//         gets the identity and its parent's: the volume's answer.
//  'Xfdc' (node, u64 identity) 'VDDC'; 'Xfdf' (node, u64 identity, PcFsNode*,
//         flag) 'VDFS': the volume's answer. 'Xfdl' (PcFsItem*, PcFsNode*) the
//         volume's 'VuLk', 0 when it has none.
//  'Xfbn' (PcFsNode*, catalog TreeNodeInfo*, 1 a file / 0 a folder) name,
//         attributes (the archive bit added unless kept), times (a file restored
//         with 'RMod' takes the request's date as its last write), size, and the
//         folder of the record's identity.
//  'Xfbf' (PcFsItem*, 0, catalog TreeNodeInfo*) name (a folder's own item "."),
//         folder, replace words, and flag 8 under 'NT5 '.
//  'Xfan' / 'Xffn', 'Xfaf' / 'Xfff' make and free the records (0 when memory is
//         short); 'Xfrn', 'Xfrf' reset them; 'Xfnn', 'Xfna' (record, TString*) name
//         them.
#pragma once

#include "spine/objects.h"

extern ClassData* gPcFsXfiClass;  // '@PXF'
