// The '@Cnd' base's data, shared by its modules; outside the library's interface.
#pragma once

#include <cstdint>

#include "spine/objects.h"

class TDict;

// Set at 'Setu' and by the subclass right after; guarded by the store's monitor.
struct CondData {
  int32_t textGroup;  // the kind's or the list's texts
  uint32_t platform;  // a list's platform global, 0 for a kind
  TDict* kinds;       // a list's kinds: type code -> text key; null until one is named
};
CondData* CondDataOf(ModuleData* cond);
// Puts the condition-list handlers of '@Cnd' on its class.
void CondListBuild(ClassData* cls);
