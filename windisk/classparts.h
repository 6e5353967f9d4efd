// Handlers that several source files add to one class's build: each file makes a
// static ClassPart at load, and the class's build procedure runs them all.
#pragma once

#include <vector>

#include "spine/objects.h"

class ClassParts {
 public:
  // Registers build; when the class is built already it runs at once.
  void Add(ClassBuildProc build);
  // Runs every part registered so far on cls (once, from the class build).
  void Build(ClassData* cls);

 private:
  // Touched while the libraries load and while the class builds, both on the
  // main thread before any other thread runs; no lock.
  std::vector<ClassBuildProc> parts_;
  ClassData* built_ = nullptr;
};

struct ClassPart {
  ClassPart(ClassParts& parts, ClassBuildProc build) { parts.Add(build); }
};

// The parts of the local volume class '@VLC' and of the local volume tracker '@VTL'.
ClassParts& VLocParts();
ClassParts& VtLoParts();
