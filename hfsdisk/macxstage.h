// The Mac volumes' compare and restore stages, subclasses of the generic sinks
// (mover/xequal.h '@XEQ', mover/xfile.h '@XFI'); the items they fill are MacFsItem
// and MacFsNode (hfsdisk/macfsitem.h). Differences go to the execution ('EnEf'),
// texts of group 16815.
//
// '@MXE' MacXeq (macxeq.cpp):
//  'Setu' (EngineCompareBlock*) asks the volume for its information ('VGIn'), passes
//         'Setu' with the volume's top folder and a new item: the base's failure, else
//         the volume's, else 0. The compare kind is 2 for a duplicate's compare, else 1.
//  'Xqdf' (node, u64 folder, const TString* name, u64* out) the volume's 'VDDF'.
//  'Xqrf' (MacFsItem*) resets it; 'Xqbf' (MacFsItem*, TreeNodeInfo*) name, byte 12
//         (1 for compare kind 1, else 0) and resource fork length from the node.
//  'Xqfr' (MacFsItem*) a fork the volume found different: 'ERCk' (resource) or
//         'EDCk' (data) with the path and the position, and 1; else 0.
//  'VDFI' (const VMacFileInfo*, node) compares type, creator and resource fork size
//         (unless the request's attribute-check word is set), else the dates of a
//         plain file: 'EdT', 'EdC', 'EdR', 'EdO', 'EdM' ending in 1, or 2 for compare
//         kind 2; passes 'VDFI' (&size of both forks, node, 1 when it reported).
// '@MXF' MacXfi (macxfi.cpp):
//  'Setu' (EngineRetrieveBlock*) 'VGIn', then passes 'Setu' with the volume's top
//         folder and its node in the destination tree; reads the reset-icons switch
//         ('RIcn'). The base's failure, else the volume's, else 0.
//  'Xfdn', 'Xfdr', 'Xfdu' (parent known, u64 parent, name, u64* out, int32_t* made,
//         int32_t* out node) make, replace or use a folder: the volume's failure (the
//         outs 0), else 0 with the folder's node, added to the tree when missing.
//  'Xfds' (node, u64 folder, MacFsNode*) sets a folder's information; its Finder
//         layout is kept only for a folder made with its parent in this run (and never
//         for the volume's root) while reset-icons is off. The result goes in the
//         record; answers it when it ends the run, else 0.
//  'Xfdi', 'Xfdc', 'Xfdf', 'Xfdl' the volume's 'VDDI', 'VDDC', 'VDFS', 'VuLk'.
//  'Xfbn' (MacFsNode*, TreeNodeInfo*, flag) and 'Xfbf' (MacFsItem*, -, TreeNodeInfo*)
//         fill the records from the node; 'Xfnn', 'Xfna' their names; 'Xfrn', 'Xfrf'
//         reset, 'Xfan', 'Xfaf' allocate, 'Xffn', 'Xfff' free them.
//  'Xfdd' (made, parent made, XfiDirSessPair*) notes a folder whose layout is kept.
#pragma once

#include "spine/objects.h"

constexpr uint32_t kMacCompareStageSig = "@MXE"_fc;
constexpr uint32_t kMacFileStageSig = "@MXF"_fc;
constexpr int kMacStageTextGroup = 16815;

extern ClassData* gMacXeqClass;
extern ClassData* gMacXfiClass;
