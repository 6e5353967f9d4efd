// The client-level tracker of '@VRR' (a part of the class): it lists a client's
// drives through the client ('LVol' in a 'VAcc' transaction) and keeps the client's
// volume records of the client-volume provider ('PRE1') in step with them.
//  'VtSu' (store, poll flag, alert mode) after 'Setu' (connection, provider tree,
//         client refnum, 0, 0, 0): makes the tracked-drive table and polls once;
//         with the poll flag joins the pool 'Task'. 0 or the poll's error (a lost
//         link or failed transaction while a drive is added is one). With
//         client refnum 0 (the watcher) joins the provider tree's pool instead: 0.
//         kErrBadArgument when the store has no 'PRE1' or it was set up already.
//  'PoXM' (provider tree, parent, client) the client's records take its browsing
//         state (status flag 0x1000 as flag 0x8). 'PoXD' (provider tree, parent,
//         client) a client forgotten (status flag 0x2): its records deleted.
//  'Task' () lists the drives unless a listing was made less than 60 s ago (or one
//         runs, or the object tracks no drives): 0, or the error of the transaction
//         or of the listing (the tracked drives then stay as they were).
//  'VtSu' on a volume object (volume refnum set, e.g. a '@VRM'; store, 0, access
//         mode): finds the client drive of the stored record ('VDat'), reads its
//         information, refreshes the record and completes the set-up ('vSpD'): 0,
//         -1102 when no client drive matches, the error of reading a sub-volume's
//         folder (-1101 when the client has no such folder), or the transaction's
//         error (also a lost link or failed transaction while the drive's
//         information is read). A drive's root that cannot be read otherwise leaves
//         the object without a volume (its operations then answer -1102).
//  'PDsP' () leaves the pool, frees the tracked drives, hands the released list to
//         the provider ('VpRC'); a volume object with a volume refreshes its record
//         from it; closes the client instance; passed on.
//  'VCRT' (RNList* or 0) keeps the list and posts its own disposal; no result.
//  'VpRD' (refnum, const PcFsVolInfo*) the record takes the folder and names; 0 or
//         the fetch error.
//  'VRTS' (const DbvData*) the record's tree class sig by its file-system flags, or 0.
//  'VRTM' (const DbvData*) a new tree object of that class, or 0.
// Class-level: 'VpSA' (store) the store's watcher, or 0.
// On the watcher (the provider's class object):
//  'VpAc' (volume refnum, ModuleData** out, access mode) a set-up '@VRM' for the
//         record over its client's open connection: 0; -1 without a client; the
//         open's or the set-up's error (alerted 'Cnta' unless the mode is negative
//         or the user cancelled). A sub-volume whose folder has gone (-1101) may be
//         picked again by the user ('VRSV') and is then opened once more, unalerted.
//  'VpSC' (parent, const TPCFolderLoc*) a new sub-volume record of the folder under
//         the parent (its parent when the parent is a sub-volume), kept only when
//         it opens: its refnum, else 0.
//  'VpMP' (sub-volume) a new root record made from a sub-volume without a parent:
//         its refnum; 0 when it has a parent or its volume is valid (the record
//         names a client drive and carries flag 0x4, so the tracker keeps its root).
//  'VGtL' (client, RNList* out, list mode, access mode) the client's volumes:
//         mode 0 the client's own mode ('VpGY'); 3 the provider's chosen list; 2
//         the start-up volumes; 4 every usable one; others the usable ones not
//         empty. 0 or the remote tracker's error; a record that is offline, absent,
//         not ready, empty or unreadable is left out, but a lost link or failed
//         transaction while one is opened or asked (VRemLinkFailure) is answered,
//         the list then empty. The records seen and not taken go to the provider to
//         collect when the remote tracker ends, before the answer.
// On the watcher: 'VpRT' (client refnum, ModuleData** out, poll flag, ignored,
//         alert mode) a client-level tracker of the client over its open connection
//         ('PInO' on the provider tree 'PRO1'), its connection started ('nSta'):
//         0 or the first error (nothing made).
#pragma once

#include <cstdint>
#include <vector>

#include "footing/footing.h"
#include "hostio/fsnode.h"
#include "hostio/windisk.h"
#include "spine/objects.h"
#include "windisk/pcvolrec.h"

// The module of the client volumes' records on a store.
constexpr uint32_t kClientVolumesModule = "PRE1"_fc;
// The texts of client connections.
constexpr int kClientTextGroup = 17515;
// Kind of a sub-volume folder's record.
constexpr uint32_t kClientSubVolKind = 22;
// The least time between two listings of a polling tracker.
constexpr uint32_t kClientPollMs = 60000;

// One drive of the client as last listed.
struct VRemTrackedDrive {
  hostio::TWinDisk drive;
  int32_t seen = 0;    // in the current listing
  uint32_t hash = 0;   // from the last listing
  int32_t refnum = 0;  // its volume record, 0 when none
};

// The client-level tracker's state. Used on the tracker object's thread only.
struct VRemTrackerData {
  ModuleData* store = nullptr;
  ModuleData* provider = nullptr;  // the store's 'PRE1'
  int32_t alertMode = 0;           // negative: no alerts
  int32_t polled = 0;              // a listing was made
  TTicker ticker{"@VRR"_fc};       // since the last listing
  int32_t taskGuard = 0;           // a poll runs
  int32_t pooled = 0;              // a member of the pool 'Task'
  int32_t tracking = 0;            // a client-level tracker (else the watcher)
  int32_t volumeObject = 0;        // a volume object: its record refreshed at pre-dispose
  std::vector<VRemTrackedDrive> drives;
  TDict added;                     // refnum -> 1 added here, 2 met a second time
  RNList released;                 // handed over by 'VCRT'
};

// Inside an open 'VAcc' of a client-level tracker: adds a listed drive (its record
// found or made and refreshed). 0 with *refnum, or the error with *refnum 0 and the
// drive emptied: -1102 for a second drive with the identity of one added already
// (alerted once per record unless the alert mode is negative).
int VRemTrackAddDrive(ModuleData* self, hostio::TWinDisk* drive, int32_t* refnum);

// The record rec (0: a new one when create is set) refreshed from a drive and its
// information (the drive invalid: the record's volume gone). The refnum, 0 when none.
int32_t VRemTrackRefresh(ModuleData* self, int32_t rec, const hostio::TWinDisk& drive,
                         const hostio::PcFsVolInfo& info, bool create);

// What a volume object sends with 'VDat' to find its record's client drive: the
// record's total bytes (low, high word), allocation unit, file-system flags and
// serial number, its volume name and its drive (VRTRK.md).
hostio::PcFsVolData VRemTrackVolData(const DbvData& rec);

// The store's watcher ('VpSA'), or 0.
ModuleData* VRemTrackStartWatcher(ModuleData* store);

// The record's names from the information: name (when valid: a sub-volume's folder
// name, else the label), volume name
// (label, else the default name of its drive letter, flag 0x800).
void VRemTrackSetNames(DbvData* d, const hostio::PcFsVolInfo& info, bool valid);
