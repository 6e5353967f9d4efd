// The immediate executions: what the user interface starts at once with objects it
// has already opened, scanned, marked or reserved. Each is an execution of its
// parent's kind, run on a thread of its own ('ExIm'), with run value 0 (a user is
// present; its start is logged 'ImBg'). What its block names is the execution's from
// 'Setu' on: the interface's opens are closed, its trees disposed of and its client
// reservations released at pre-dispose, whatever the outcome. A failed set-up of the
// parent leaves the block alone.
//
//  '@XIC' (parent '@XAC'): class selector 'ExIA' (store, script, const ExacIBlock*).
//   The sources and the destination are the script's; the block's source dictionary
//   (set refnum -> the set the interface opened, 0 or -1 when it did not) is owned
//   from 'Setu' on, and each set it opened is closed once more at the end, as is the
//   destination when the block gives it. It joins the executions' pool but runs no
//   script type of its own.
//  '@XID' (parent '@XDU'): class selector 'ExID' (store, script, const ExduIBlock*).
//   The block gives the duplicate mode, the three trees and the two refnums; a
//   volume the interface opened (not null) is closed once more at the end ('PInC'),
//   and each client given with its connection is released ('nRel' 0) and closed.
//  '@XIR' (parent '@XRE'): class selector 'ExIR' (store, script, const ExreIBlock*).
//   The block gives the mode, the opened set and volume (closed at the end by the
//   restore as its own), the restore and destination trees, the snapshot tree's
//   kind and the refnums; the client given with its connection is released.
//  '@EIS' (parent '@XTO'): class selector 'ExIS' (store, script, const RNList*
//   sources, TDict* trees). The sources are copied; the dictionary (volume refnum ->
//   the tree the interface scanned and marked) is owned from 'Setu' on. Each source's
//   tree is taken from it ('Esgt': the interface's open of the volume closed, the
//   entry removed); a source without one fails with -1. What is left in it at the
//   end is disposed of and its volumes closed.
// Each class selector answers 0 once the execution is set up, before it runs.
#pragma once

#include <cstdint>

#include "foreman/exec.h"

extern ClassData* gImmediateTransferClass;  // '@XIC'
extern ClassData* gImmediateDupeClass;     // '@XID'
extern ClassData* gImmediateRestoreClass;  // '@XIR'
extern ClassData* gImmediateStoreClass;    // '@EIS'

constexpr uint32_t kImmediateTransferSig = "@XIC"_fc;
constexpr uint32_t kImmediateDupeSig = "@XID"_fc;
constexpr uint32_t kImmediateRestoreSig = "@XIR"_fc;
constexpr uint32_t kImmediateStoreSig = "@EIS"_fc;
// 'Esgt' of '@EIS' for a source the interface gave no tree.
constexpr int32_t kImmediateNoTree = -1;
