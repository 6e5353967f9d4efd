// Helpers shared by the provider controllers; outside the tree's interface.
#pragma once

#include <cstdint>

#include "almo/almodb.h"
#include "almo/almopro.h"

// The provider object a modeler follows (null before the tree starts it).
inline ModuleData* modelerProvider(ModuleData* modeler) {
  return FromWord<ModuleData*>(modeler->send("PmGP"_fc));
}

// A type record kept as the thread of key on a module record: its refnum, made
// (shared, owner none, dataSize bytes) when make is set and it is missing; 0 when
// missing or when it could not be made.
int32_t typeRecord(ModuleData* store, int32_t module, uint32_t key, int dataSize, bool make, uint32_t type);
// Writes into dl's data (16 or 24 bytes) a persist header (tag, 256, 256), the group
// at offset 8 and, when given, the flags at offset 12; the rest stays.
void writeHeaded(ModuleData* store, int32_t dl, int dataSize, uint32_t tag, uint32_t group, const uint32_t* flags);
// The u32 at offset of dl's data (0 when it cannot be read).
uint32_t readWord(ModuleData* store, int32_t dl, int dataSize, int offset);
// The host's text (group's low 16 bits, key + kind) into out: 0, or kAlmoNoKey
// (out emptied) when the host has none.
intptr_t loadKindText(int32_t group, uint32_t key, int32_t kind, TString* out);
// Makes to a copy of from's bytes (a failure to grow is reported, to left as it was).
void copyMemory(const TMemory& from, TMemory* to);
