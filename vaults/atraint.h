// Shared by the source files of '@ATR'; outside the class's interface.
#pragma once

#include <cstdint>

#include "spine/objects.h"
#include "spine/threads.h"
#include "vaults/atra.h"

// The instance data, guarded by the tracker's own monitor (its handlers run one at a time).
struct AtraData {
  ModuleData* mainStore = nullptr;  // the keyed store holding the provider module
  ModuleData* provider = nullptr;   // the store's '@APR'
  int32_t rebuild = 0;              // rebuild flag of the last file pick (written, not read)
  int32_t accessed = 0;             // the refnum 'ApAc' is opening, else 0; preferred by 'KTUp'
};

inline AtraData* AtraDataOf(ModuleData* self) { return SliceOf<AtraData>(self, gAtraClass); }

// The provider the class keeps for its class-level hooks: that of the last tracker made
// by 'ApSA', 0 once it is disposed.
ModuleData* AtraClassProvider();

// Asks the user for a storage-set document (prompt 17720 'WhrP' with promptName, or
// 'Opmt' without) and opens its set: 0 and *out the set, which the caller disposes.
// expected: the refnum the set must have (-2246 when not), 0 for any; defaultName
// offers promptName as the file name; rebuild offers to rebuild the catalog of a
// chosen data file. Errors are alerted but -1020 (in use) and -1201 (refused): the
// dialog's code, -2241, -2245, -2250, -2242, the open's or the set's code.
intptr_t AtraPickFile(ModuleData* tracker, const TString* promptName, int32_t expected, bool defaultName,
                      bool rebuild, ModuleData** out);

// Another source file adds handlers to the class by a boot object of its own, made at
// load time; Build runs once the class exists:
//   ModuleData* gAtraMakeBoot = AtraExtend<AtraMakeBuild>();
template <ClassBuildProc Build>
ModuleData* AtraExtend() {
  return MakeBoot(kAtraSig, [](ModuleData* boot, ClassData* cls) {
    Build(cls);
    Thread()->TaskSched(0, boot, "Dspo"_fc);
  });
}
