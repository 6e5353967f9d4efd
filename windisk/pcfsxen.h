// '@PEN' PcFsXen (parent '@XEN', mover/xen.h), the stage through which a backup or
// a duplicate reads files from a PC volume; every PC volume names it for 'VEnC'. The
// base walks the request's tree and writes the stream; this class fills the fetch
// records (PcFsItem, windisk/pcfsitem.h) with the names and folders the volume
// reads, and after a backup is recorded clears the archive attribute of each
// recorded file and of each folder holding one.
//  'Setu' (executor, EngineStoreBlock*) passes 'Setu' on; then reads the script's
//         options ('ExGO', 'OSht'): a backup keeps archive attributes with 'NT6 ', a
//         duplicate always keeps them and leaves security out with 'NT5 '. Asks the
//         source volume for its information: a failure is reported ('EnEf' class 3,
//         (17535, 'SrVE')), marks the source failed and is answered. A backup
//         without 'NT1 ' of a volume that keeps security data ('VFSy' 1), with the
//         request's state volume, creates the security state file "KestSec.dat" in
//         that volume's root ('@SFI' 'SFiC'); a failure there is reported (class 3,
//         (17535, 'StVE')) and answered. Else the base's answer.
//  'PDsP' () ends the state file's chunk, saves it ('SFiS' 0) into the request's
//         stateFileResult and disposes of it; passed on.
//  'VRdB' (PcFsItem*, VPcFsNodeInfo* or 0) passed on (a failure answered); then
//         with a state file: a file of another folder than the open chunk's ends
//         that chunk ('SFEC') and starts one for its folder ('SFSC'); the state
//         file gets 'VRdB' with the item's reference set to its node meanwhile.
//         An item sent again after a going back (a member change) that the state
//         file ended already is left out; the one it holds open resumes there.
//  'Xenr' (u64 offset, data, count) the piece of an item the state file follows
//         goes to it ('SFPS'); 0.
//  'Xedf' () ends the open chunk ('SFEC'); 0.
//  'Dspo' () frees the node information; passed on.
//  'VRdE' (PcFsItem*) passed on, and to the state file when it follows the item;
//         a result that FileFatal calls fatal for the whole volume is answered in
//         place of the base's answer, so that the run stops.
//  'Xeaf' () a new PcFsItem, or 0 when memory is short.
//  'Xerf' (PcFsItem*) resets it.
//  'Xebf' (PcFsItem*, folder's TreeNodeInfo* or 0 for the root, TreeNodeInfo* node)
//         keeps the node and its folder in the item; with the no-security option
//         and neither 0x10 nor 0x20 set, sets flag 8;
//         name := the node's name and folder := the path of its folder ('Tmph' flags
//         2); for a folder node, the folder is the node's own path and the name ".".
//  'Xefr' (parent folder, u64 identity, TString* name, date) / 'Xedr' (folder, u64
//         identity, date): unless archive attributes are kept, the volume's answer
//         to 'VCAA' for the file in that folder / for the folder; else 0.
//  'ArRc' (session tree, date) passed on; then every taken folder of the tree that
//         holds nothing (flag 0x40 leaves it out when the request honours it) is
//         made in the session tree ('Tdxa') with the folders above it: the
//         base's answer, else -625 when the session tree cannot make one, else 0.
//  'Xere' (code) reports it ('EnEf' class 3, (17535, 'ReEr')); 0.
#pragma once

#include <cstdint>

#include "spine/objects.h"

extern ClassData* gPcFsXenClass;  // '@PEN'

// The texts of the PC source stage.
constexpr int kPcFsXenTextGroup = 17535;
