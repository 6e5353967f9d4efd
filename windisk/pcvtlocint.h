// Helpers shared by the source files of the local volume tracker; outside its interface.
#pragma once

#include <cstdint>

#include "hostio/fsnode.h"
#include "spine/objects.h"
#include "windisk/classparts.h"
#include "windisk/pcvtloc.h"

inline VtLoData* VtLoOf(ModuleData* self) { return SliceOf<VtLoData>(self, gVtLoClass); }

// Polls the drives unless a poll runs; the record updates happen on this thread.
void VtLoPoll(ModuleData* self);
// Updates the record rec (0: a new one) of volume from the information (null: the
// volume is gone, the record goes offline or is forgotten). The refnum, 0 when none.
// After an update of a network volume it sends 'vtSM'(refnum, 0) to itself, which
// the access part answers by saving the current connection.
int32_t VtLoRecordUpdate(ModuleData* self, int32_t rec, const hostio::TWinDisk& volume,
                         const hostio::PcFsVolInfo* info);
// Brings the subvolume records of rec in step with its volume (info null: offline).
void VtLoSubUpdate(ModuleData* self, int32_t rec, const hostio::TWinDisk& volume, const hostio::PcFsVolInfo* info);
