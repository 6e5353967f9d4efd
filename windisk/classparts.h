// Handlers that several source files add to one class's build: each file makes a
// static ClassPart at load, and the class's build procedure runs them all.
#pragma once

#include <vector>

#include "spine/objects.h"

class ClassParts {
 public:
  // Registers build; it runs at once on each class built already.
  void Add(ClassBuildProc build);
  // Runs every part registered so far on cls (once, from the class's build; several
  // classes may share one registry).
  void Build(ClassData* cls);

 private:
  // Touched while the libraries load and while the class builds, both on the
  // main thread before any other thread runs; no lock.
  std::vector<ClassBuildProc> parts_;
  std::vector<ClassData*> built_;
};

struct ClassPart {
  ClassPart(ClassParts& parts, ClassBuildProc build) { parts.Add(build); }
};

// The parts of the local volume class '@VLC' and of the local volume tracker '@VTL'.
ClassParts& VLocParts();
ClassParts& VtLoParts();
// The parts of the client transaction layer '@VRR'.
ClassParts& VRemTrackParts();
// The parts of the three live tree classes '@VFL', '@F3L' and '@NLT'.
ClassParts& LiveTreeParts();
