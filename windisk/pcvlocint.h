// Helpers shared by the source files of the local volume class; outside its interface.
#pragma once

#include <cstdint>

#include "spine/objects.h"
#include "windisk/classparts.h"
#include "windisk/pcvloc.h"
#include "windisk/pcvtop.h"

inline VLocData* VLocOf(ModuleData* self) { return SliceOf<VLocData>(self, gVLocClass); }

// The check of a selector that needs a usable volume: the status ('VChk'(0)), 0 when usable.
inline int VLocCheck(ModuleData* self) { return int(self->send("VChk"_fc, 0)); }
// The volume still names a volume root (emptied once a check failed).
inline bool VLocValid(const VLocData* d) { return d->volume.IsValid(0) != 0; }
// The UTC flag of listings and node information: set on NTFS.
inline int VLocUtc(const VLocData* d) { return (d->info.m_volFlags & kVolFlagNtfs) ? 1 : 0; }

// Sizes m to the largest of max, max - step, ... down to min that can be had:
// that size, or 0 (m empty) when none can.
uint32_t VLocAllocBuffer(TMemory* m, uint32_t min, uint32_t max, uint32_t step);

// The location of an item: its folder for a folder item (with the root's
// backslash when it is the volume root), else the name in its folder.
void VLocItemLoc(const PcFsItem& item, hostio::TPCFileLoc* out);
// Sets the read state's stream choice from the item flags, first match: 2 gives
// -1, 8 (or any of noSecurity) 0, 0x20 -2, 0x10 -3, else 1; the negative choices
// read through the Win32 backup interface. 0, or -2351 for choice -2 on a file
// opened for raw encrypted reading.
int VLocReadMode(hostio::BackupReadData* read, uint32_t flags, uint32_t noSecurity);
// Opens loc into file for backup reading: raw encrypted reading for an encrypted
// file that is not a folder (attributes 0x4000 without 0x10), else the Win32
// backup interface, recorded in read (its per-file state cleared first). With
// securityOnly (and not raw) the file is opened for its security and attributes
// alone, so that its data is never read. 0 or the open error.
int VLocOpenRead(hostio::TPCFile* file, hostio::BackupReadData* read, const hostio::TPCFileLoc& loc,
                 uint32_t attributes, bool securityOnly = false);
