// The registries of class parts.
#include "windisk/classparts.h"

// Pairs each part with each class whichever arrives first, both lists being kept.
void ClassParts::Add(ClassBuildProc build) {
  parts_.push_back(build);
  for (ClassData* cls : built_) build(cls);
}

void ClassParts::Build(ClassData* cls) {
  built_.push_back(cls);
  for (ClassBuildProc p : parts_) p(cls);
}

// A function-local static exists from the first call, whatever order files' statics initialise in.
ClassParts& VLocParts() {
  static ClassParts parts;
  return parts;
}

ClassParts& VtLoParts() {
  static ClassParts parts;
  return parts;
}

ClassParts& LiveTreeParts() {
  static ClassParts parts;
  return parts;
}

ClassParts& VRemTrackParts() {
  static ClassParts parts;
  return parts;
}
