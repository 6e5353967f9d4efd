// Helpers shared by the schedule controllers ('@Tod', '@Skr'); outside their interface.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/objects.h"

// Reads the size bytes of record dl's data: 0, the store's error, or kAlmoDamaged
// when the record holds another size.
int SchedReadData(ModuleData* store, int32_t dl, uint8_t* buf, int size);
// Writes them: 0, or as SchedReadData.
int SchedWriteData(ModuleData* store, int32_t dl, const uint8_t* buf, int size);
// The date of key on dl: 0 with *out, else the store's error with *out reset.
intptr_t SchedGetDate(ModuleData* store, int32_t dl, uint32_t key, TDate* out);
// Writes the date of key (null: removes the key): 0 or the store's error.
intptr_t SchedSetDate(ModuleData* store, int32_t dl, uint32_t key, const TDate* d);
