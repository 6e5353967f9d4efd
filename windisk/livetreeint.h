// Shared by the source files of the live tree classes; outside their interface.
// A source file adds handlers to the three classes with a static
//   ClassPart part(LiveTreeParts(), build);
// whose build runs on each class ('@VFL', '@F3L', '@NLT'); its handlers find the
// instance data with LvTreeData(self) and pass messages on with LvTreeClass(self).
#pragma once

#include <cstdint>

#include "spine/objects.h"
#include "windisk/classparts.h"
#include "windisk/livetree.h"

// The live tree class among self's classes (the one to pass messages on from).
ClassData* LvTreeClass(ModuleData* self);
// The instance data of a live tree, or null before 'Setu' or after 'Dspo'.
LiveTreeInstanceData* LvTreeData(ModuleData* self);

// Calls the tree's own handler h, cached at set-up, on the calling thread.
template <class... A>
intptr_t LvTreeCall(ModuleData* self, const LiveTreeInstanceData* d, LvTreeHandler h, A... a) {
  return self->call(d->handlers[h], a...);
}
