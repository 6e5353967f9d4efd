// A backup of a mapped drive through the whole chain.
#include "mover/bench/drivebackup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "devices/devices.h"
#include "devices/tests/setdouble.h"
#include "tree/treeclass.h"

namespace {

constexpr uint32_t kFileDevice = "KTPf"_fc;

ModuleData* NewOf(ClassData* cls) { return FromWord<ModuleData*>(cls->send("New "_fc)); }

// An execution that keeps the texts of the errors it is sent ('EnEf').
intptr_t keepError(ModuleData* self, int, const TString* text) {
  (*SliceOf<DriveBackup*>(self, self->cls))->reports.push_back(text->Str());
  return 0;
}
ClassData* ExecutionClass() {
  static ClassData* cls = [] {
    auto* c = FromWord<ClassData*>(SpineLookup("@roo"_fc)->send("SubC"_fc, "HoEx"_fc, 0, int(sizeof(void*))));
    ModDefine(c, "EnEf"_fc, Hnd<keepError>);
    return c;
  }();
  return cls;
}

// The objects of one run, disposed in turn whatever happened.
struct Objects {
  ModuleData* tree = nullptr;
  ModuleData* volume = nullptr;
  ModuleData* execution = nullptr;
  ModuleData* executor = nullptr;
  ModuleData* set = nullptr;
  ~Objects() {
    // The order is that of this list, not of the fields: the executor goes first and the set last.
    // An early return leaves some of them null, and those are skipped.
    for (ModuleData* o : {executor, execution, volume, tree, set})
      if (o) o->send("Dspo"_fc);
  }
};

// Records the session into a tree of its own and keeps each file's check value.
int Record(Objects& o, Chain& x, DriveBackup* run) {
  // Needs x.source alive, so Run calls this before Stop. Each step runs only if the one before
  // gave 0, and the session tree is disposed in either case.
  ModuleData* session = NewOf(SpineLookup("@gtr"_fc));
  int r = int(session->send("Setu"_fc));
  if (r == 0) r = int(session->send("Tnew"_fc, "Rslt"_fc, nullptr));
  if (r == 0) r = int(x.source->send("ArRc"_fc, session, nullptr));
  if (r == 0) {
    const TreeNodes& t = *TreeOf(session);
    for (int32_t f : TreeGather(t, 0, 0, kTreeFiles, 0)) run->checks[t.Identity(f)] = t.FileCheck(f);
  }
  session->send("Dspo"_fc);
  return r;
}

int Run(Objects& o, Chain& x, EngineStoreBlock& request, DriveBackup* run) {
  ModuleData *driver = nullptr, *device = nullptr;
  TString name(u"Bench");
  if (int r = RunRequest(o.set, &driver, &device, o.set, kFileDevice, &name, 0)) return r;
  if (!device) return kErrNotFound;
  // The item count shares r with the codes: a count of 5 passes the r >= 0 test and Member's
  // answer then replaces it, while a negative code skips every later step. From here on nothing
  // returns early, so the device is always released.
  intptr_t r = run->items = x.Begin(FromWord<ClassData*>(o.volume->send("VEnC"_fc)), &request);
  if (r >= 0) r = x.Member(driver, 0, run->outputBuffer, &request);
  // A finished pass can still have failed inside the executor, hence x.failure. A pass ended by
  // the member is an error here, since there is no second member to go on with.
  if (r == 0) r = x.Pass() == 0 ? x.failure : kErrDiskFull;
  if (x.output) {
    // Copied after a failure too, as long as an output was made.
    run->segments = x.segments;
    x.EndMember();
  }
  if (r == 0 && run->record) r = Record(o, x, run);
  if (x.source) x.Stop();
  const int released = RunRelease(o.set, device, kFileDevice);
  // A release code counts only when nothing failed earlier.
  return int(r ? r : released);
}

}  // namespace

int BackupDrive(const std::u16string& drive, const std::string& dataFile, DriveBackup* run) {
  const int fd = open(dataFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The descriptor is needed only to create or empty the file; the set opens it again by path
  // below.
  if (fd < 0 || close(fd) != 0) return kErrOpenFailed;
  HostVolume volume;
  volume.drive = drive;
  // These outlive the objects that answer from them.
  SetDouble set;
  Chain x;
  EngineStoreBlock request;
  // Declared last and so destroyed first, on the early returns below as well.
  Objects o;
  o.tree = NewOf(SpineLookup("@gtr"_fc));
  if (int r = int(o.tree->send("Setu"_fc))) return r;
  if (int r = int(o.tree->send("Tnew"_fc, "Rslt"_fc, nullptr))) return r;
  if (int r = HostTreeOfDrive(o.tree, &volume, &run->facts)) return r;
  run->treeBuilt = std::chrono::steady_clock::now();

  TFileLoc loc(TString::FromUtf8(dataFile));
  if (int r = set.file.Open(&loc, kFileReadWrite)) return r;
  o.set = SetDouble::New(&set);
  o.volume = NewHostVolume(&volume);
  o.execution = NewOf(ExecutionClass());
  *SliceOf<DriveBackup*>(o.execution, o.execution->cls) = run;
  o.executor = NewChainExecutor(&x);
  request.execution = o.execution;
  request.executor = o.executor;
  request.source = o.volume;
  request.tree = o.tree;
  request.compress = 0;
  request.fetchMode = 1;
  request.quiet = 1;
  // Set before Run because Begin carries the header over when it resets the Chain.
  x.header.sessionDate.value = run->sessionDate;
  x.header.blockSize = kDevBlockSize;
  archive::FASegment::SetName(x.header.volumeName, drive);
  const int r = Run(o, x, request, run);
  // Closed whether or not the run failed, but its code is returned only after a good run.
  const int closed = set.file.Close();
  return r ? r : closed;
}
