// The registries of class parts.
#include "windisk/classparts.h"

void ClassParts::Add(ClassBuildProc build) {
  parts_.push_back(build);
  if (built_) build(built_);
}

void ClassParts::Build(ClassData* cls) {
  built_ = cls;
  for (ClassBuildProc p : parts_) p(cls);
}

ClassParts& VLocParts() {
  static ClassParts parts;
  return parts;
}

ClassParts& VtLoParts() {
  static ClassParts parts;
  return parts;
}
