// Helpers shared by the modules of the PC volume provider; outside its interface.
#pragma once

#include <cstdint>
#include <vector>

#include "almo/almodb.h"
#include "windisk/pcpro.h"
#include "windisk/pcvolrec.h"

namespace pcpro {

inline ModuleData* StoreOf(ModuleData* self) { return DbDataOf(self)->store; }
inline int32_t ModuleOf(ModuleData* self) { return DbDataOf(self)->rootRef; }
// The provider tree the controller follows; null before it starts.
inline ModuleData* ProviderOf(ModuleData* self) { return FromWord<ModuleData*>(self->send("PmGP"_fc)); }

inline int Fetch(ModuleData* self, int32_t rec, DbvData* d) { return int(self->send("VpFc"_fc, rec, d)); }
inline int Store(ModuleData* self, int32_t rec, const DbvData& d) { return int(self->send("VpSt"_fc, rec, &d)); }
// The tracker serving a record, or null.
inline ModuleData* ClassObjectOf(ModuleData* self, int32_t rec) {
  return FromWord<ModuleData*>(self->send("vpGC"_fc, rec));
}

// Opens rec's volume with mode, hands it to fn and closes it: the open's error or fn's answer.
template <class F>
intptr_t WithVolume(ModuleData* self, int32_t rec, intptr_t mode, F fn) {
  ModuleData* volume = nullptr;
  if (intptr_t r = self->send("PInO"_fc, rec, &volume, mode)) return r;
  intptr_t r = fn(volume);
  self->send("PInC"_fc, rec);
  return r;
}

// A subvolume's folder is not the root of its volume.
inline bool IsSub(const DbvData& d) { return !d.folder.IsRoot(); }

// The refnums of a key list (empty when there is none).
std::vector<int32_t> KeyList(ModuleData* self, int32_t dl, uint32_t key);
// The records of the controller ('Vol#').
inline std::vector<int32_t> Records(ModuleData* self) { return KeyList(self, ModuleOf(self), kVolListKey); }
// A record's parent in the provider tree: its volume when a subvolume, else its client
// station, else the local desktop.
int32_t TreeParentOf(ModuleData* self, int32_t rec);
// Shows rec under its tree parent when the provider tree is there.
void ShowRecord(ModuleData* self, int32_t rec);

}  // namespace pcpro
