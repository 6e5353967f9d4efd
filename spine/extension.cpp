// Plug-in loading: one '@Ext' object per plug-in library.
#include <mutex>
#include <set>
#include <string>

#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/program.h"

namespace {

// Loads plug-in libraries and keeps one object for each location. ExtLoadFile sends 'ExLF' to the
// class, which looks for an existing object by broadcast, creates one if needed and runs the load
// inside task 'ExtL'. After a successful load the object's pool, which holds the library's
// classes, is told with 'Intd'. Unloading goes through the scheduler and ends in the object's
// disposal.
ClassData* gExtClass = nullptr;

struct ExtData {
  // An own copy made in extSetup and deleted in extDispose.
  TFileLoc* location;
  // Null until a load succeeds; extLoadFile reads null as "try again".
  void* module;
};

ExtData* ext(ModuleData* self) { return SliceOf<ExtData>(self, gExtClass); }

// Paths of unloaded libraries: their code stays mapped, so loading one again
// would not run its initialisers and its classes would be missing.
std::mutex gUnloadedLock;
// Built on first use and never deleted, so it does not depend on the order of static construction
// or destruction. Callers hold gUnloadedLock.
std::set<std::string>& unloaded() {
  static auto* s = new std::set<std::string>();
  return *s;
}

bool wasUnloaded(const std::string& path) {
  std::lock_guard<std::mutex> g(gUnloadedLock);
  return unloaded().count(path) != 0;
}

std::string pathOf(const TFileLoc* loc) {
  TString p;
  loc->GetPath(&p, 0);
  return p.ToUtf8();
}

intptr_t extSetup(ModuleData* self, const TFileLoc* loc) {
  gExtClass->pass("Setu"_fc, loc);
  ExtData* d = ext(self);
  d->location = new TFileLoc(*loc);
  d->module = nullptr;
  // Joins the pool named by the class itself, which is where extLoadFile sends 'exis'.
  self->send("poAd"_fc, gExtClass);
  SliceState(self, gExtClass) |= kSliceSetUp;
  return 0;
}

intptr_t extDispose(ModuleData* self) {
  ExtData* d = ext(self);
  if (d->module) Undefine("TRot"_fc, ToWord(d->module));
  delete d->location;
  d->location = nullptr;
  SliceState(self, gExtClass) |= kSliceTornDown;
  return gExtClass->pass("Dspo"_fc);
}

void extTstExist(ModuleData* self, const TFileLoc* loc, ModuleData** found) {
  ExtData* d = ext(self);
  if (d->location && *d->location == *loc) *found = self;
}

// Runs inside task 'ExtL': classes made by the library's initialisers join this object's pool.
intptr_t extLoad(ModuleData* self) {
  ExtData* d = ext(self);
  std::string path = pathOf(d->location);
  if (wasUnloaded(path)) {
    TString p = TString::FromUtf8(path);
    DebugLogf(0x202, "extLoad: %s was unloaded and cannot be loaded again", &p);
    return kErrLibLoad;
  }
  // Must come before DLoadLib: the library's initialisers run during that call, and modSubclass
  // looks up 'Extn' to find the pool for each new class.
  Define("ExtL"_fc, "Extn"_fc, ToWord(self));
  int r = DLLoadLib(path.c_str());
  if (r == 0) {
    d->module = UGetModuleHandle(path.c_str());
    Define("TRot"_fc, ToWord(d->module), ToWord(self));
  }
  return r;
}

intptr_t extLoadTask(const intptr_t* w) { return FromWord<ModuleData*>(w[0])->send("exld"_fc); }

void extDoUnload(ModuleData* self) {
  // Copied first, since the path is needed again after the broadcast.
  std::string path = pathOf(ext(self)->location);
  // Goes out before DLUnloadLib, so the library's classes can react while it is still loaded.
  TransBlock(self, "ExDs"_fc);
  if (ext(self)->module) {
    std::lock_guard<std::mutex> g(gUnloadedLock);
    unloaded().insert(path);
  }
  DLUnloadLib(path.c_str());
  // Comes last because disposal frees location and ends the object.
  self->send("Dspo"_fc);
}

void extUnload(ModuleData* self) { Thread()->TaskSched(0, self, "exdu"_fc); }

// Loads, inside task 'ExtL', then tells the new classes.
int loadAndAnnounce(ModuleData* e) {
  int r = static_cast<int>(Thread()->TaskCall("ExtL"_fc, extLoadTask, e));
  // Skipped after a failed load; the object then stays in its pool with a null module, ready for
  // another try.
  if (r == 0) TransBlock(e, "Intd"_fc);
  return r;
}

// A library that fails DLCheckLib gets no object. One already loaded is not loaded again: its pool
// receives 'DyRo' and may put an error in r, which otherwise stays 0.
intptr_t extLoadFile(ClassData*, const TFileLoc* loc) {
  std::string path = pathOf(loc);
  if (int r = DLCheckLib(path.c_str())) return r;
  ModuleData* found = nullptr;
  TransBlock(gExtClass, "exis"_fc, loc, &found);
  if (found) {
    // A load that failed before is tried again, so a failure is never answered with 0.
    if (!ext(found)->module) return loadAndAnnounce(found);
    int r = 0;
    TransBlock(found, "DyRo"_fc, found, &r);
    return r;
  }
  auto* e = FromWord<ModuleData*>(gExtClass->send("New "_fc));
  e->send("Setu"_fc, loc);
  return loadAndAnnounce(e);
}

void ExtClassBuild(ClassData* cls) {
  ModDefineClass(cls, "ExLF"_fc, Hnd<extLoadFile>);
  ModDefine(cls, "Setu"_fc, Hnd<extSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<extDispose>);
  ModDefine(cls, "exis"_fc, Hnd<extTstExist>);
  ModDefine(cls, "exld"_fc, Hnd<extLoad>);
  ModDefine(cls, "exdu"_fc, Hnd<extDoUnload>);
  ModDefine(cls, "ExUn"_fc, Hnd<extUnload>);
}

void ExtBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Ext"_fc, 1, sizeof(ExtData), ExtClassBuild, &gExtClass);
}

ModuleData* gExtBoot = MakeBoot("@roo"_fc, ExtBootProc);

}  // namespace

// Answers kErrLibLoad as long as class '@Ext' is not registered.
int ExtLoadFile(const TFileLoc* loc) {
  ClassData* cls = SpineLookup("@Ext"_fc);
  if (!cls) return kErrLibLoad;
  return static_cast<int>(cls->send("ExLF"_fc, loc));
}
