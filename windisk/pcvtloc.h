// '@VTL' VtLo (parent '@roo'), the one tracker of the volumes the server reaches
// directly. It owns the "Volume tracker thread" on which hostio watches the drive
// letters, turns hostio's tracker events into updates of the local volume records
// of the PC volume provider ('PPR1'), keeps subvolume records in step, and every
// five seconds checks every volume object it made. Made once, by the class selector
// 'VpSA' (store) of '@VLC'. Runs on the thread that made it.
//  'Setu' (store) starts the tracker thread and polls once: 0 or a pool's error.
//  'Dspo' () stops the tracker thread and frees the drive table; passed on.
//  'VpEA' (controller) the controller that made it ends: tracking stops, pools left; 0.
//  'VXHa' (const PcFsVolInfo*, uint32_t* hash out) the identity hash of a volume; 0.
//  'VXAd' (int32_t* refnum out, const PcFsVolInfo*, const TWinDisk*, flag) a volume
//         arrived: its record found or made and updated (out unchanged when it
//         duplicates an online record); 0.
//  'VXMd' (int32_t* refnum in/out, const PcFsVolInfo*, const TWinDisk*, gone flag) a
//         volume changed (its record updated) or went (its record offline, out 0); 0.
//  'VXDe' (refnum) a volume left: its record offline; 0.
//  'VPol', 'VXNR' () poll the drives now (not while a poll runs); 0.
//  'Task' () the periodic broadcast: every 5 s, unless an execution runs, a poll and
//         'VChk'(0) to every volume object made for this tracker.
//  'VpRD' (refnum, const PcFsVolInfo*) a volume was renamed: its record's root folder
//         and names taken from the information; 0 or the record's fetch error.
//  'Exit' () no more periodic work. 'PrSt' (phase) at phase 6 learns whether the
//         program runs unattended.
// The selectors of volume access are added through VtLoParts() (classparts.h).
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "hostio/voltrack.h"
#include "spine/objects.h"

extern ClassData* gVtLoClass;

constexpr uint32_t kVtLoSig = "@VTL"_fc;

// The instance data. Used on the tracker object's thread only.
struct VtLoData {
  ModuleData* store = nullptr;
  ModuleData* provider = nullptr;           // the store's module 'PPR1'
  hostio::TWinDiskTrak* drives = nullptr;   // hostio's picture of the 26 drive slots
  int32_t polling = 0;                      // a poll (or an eject) is under way
  TTicker ticker{kVtLoSig};                 // since the last periodic check
  int32_t busy = 0;                         // the periodic task runs, or the program ends
  TDict warned;                             // refnums reported as duplicates
  int32_t unattended = -1;                  // -1 until phase 6 or when launched automatically
};
