// '@EXC': the execution state folder in the application's folder and the client
// connections an execution logs in to.
#include <mutex>
#include <string>

#include "foreman/exint.h"
#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "spine/debuglog.h"
#include "spine/progstate.h"
#include "spine/threads.h"
#include "windows/winfiles.h"

using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::TPCString;

namespace {

ExecData* ed(ModuleData* self) { return ExecDataOf(self); }

// GetAttributes fills a set of bits, so each test masks this one; attributes without it mean that
// a plain file sits at the path.
constexpr unsigned kAttrFolder = 0x10;
constexpr unsigned kStateAttrs = 6;  // hidden and system
// Longest name that Create may use, passed for the shared folder and for each execution's
// subfolder alike.
constexpr int kFolderNameMax = 255;
constexpr int32_t kNoConnection = -502;
constexpr int32_t kTooSlow = -529;
constexpr int kSpeedTries = 5;

// Guards the making of the state folder and of each execution's subfolder, so
// that two executions starting at once neither remake nor share a folder.
std::mutex gFolderLock;

// KstExec.dir in the application's folder; false while there is no such folder.
bool stateFolder(TPCFolderLoc* out) {
  // An empty application folder means there is no place for state. The callers differ here: 'ExCF'
  // reports kErrNotFound, while the class handlers return quietly.
  const TString app = SPGetAppVolumeFolder();
  if (app.Length() == 0) return false;
  const TPCString parent(app.Str().c_str(), short(app.Length()));
  TPCFolderLoc appLoc;
  appLoc.SetPath(&parent);
  const TPCString name(u"KstExec.dir");
  out->Set(&appLoc, &name);
  return true;
}

// Makes the state folder; a file in its place is deleted first. 0 or the code of
// the step that failed, already logged.
int makeStateFolder(TPCFolderLoc* folder) {
  // Both callers hold gFolderLock across this call, because the test for existence, the delete and
  // the create are separate steps that another thread could come between.
  unsigned attrs = 0;
  const bool exists = folder->GetAttributes(&attrs) == 0;
  if (exists && (attrs & kAttrFolder)) return 0;
  if (exists) {
    TPCFileLoc file;
    // A file and a folder can't share the path, so a file there has to go before Create is tried.
    // If it can't be deleted, its code ends the attempt.
    file.SetPath(&folder->Path());
    if (const int r = file.Delete(1)) {
      DebugLogf(0x505, "execCreateStateFolder: can't delete file, %E", r);
      return r;
    }
  }
  // Create may settle on another name and writes it back to the folder, so the wanted location is
  // kept for the comparison below.
  const TPCFolderLoc wanted = *folder;
  if (const int r = folder->Create(kFolderNameMax)) {
    DebugLogf(0x505, "execCreateStateFolder: can't create exec folder, %E", r);
    return r;
  }
  // An execution's subfolder may take a numbered name, but this shared folder may not: 'PrFC' and
  // the next 'ExCF' look for it under the fixed name. A folder made as KstExec.dir-1, say, is
  // removed, and the location is put back to the wanted one.
  if (*folder != wanted) {  // made under another name: the place is taken
    folder->Remove();
    *folder = wanted;
    DebugLogf(0x505, "execCreateStateFolder: can't create exec folder, %E", kErrAccess);
    return kErrAccess;
  }
  return 0;
}

// Works in two stages: the folders are made under the lock, then the subfolder is defined at the
// local station with the lock released. A failure in the second stage returns -1 with the
// subfolder already made and out naming it, so 'ExDF' can still delete it.
intptr_t execCreateStateFolder(ModuleData* self, TPCFolderLoc* out, int32_t* ref) {
  TPCFolderLoc top;
  if (!stateFolder(&top)) {
    DebugLogf(0x505, "execCreateStateFolder: can't create exec folder, %E", kErrNotFound);
    return kErrNotFound;
  }
  {
    std::lock_guard<std::mutex> g(gFolderLock);
    if (const int r = makeStateFolder(&top)) return r;
    // Applied on every call, since neither makeStateFolder nor the start-up handler sets these
    // attributes. The result is ignored: a visible folder serves as well.
    top.SetAttributes(kStateAttrs);
    // Each execution its own subfolder: Exec, else Exec-1, Exec-2 ...
    const TPCString name(u"Exec");
    // Here Create's renaming is wanted: with Exec and Exec-1 in use, out comes back naming Exec-2.
    // Callers must therefore use out and not build the path themselves.
    out->Set(&top, &name);
    if (const int r = out->Create(kFolderNameMax)) {
      DebugLogf(0x505, "execCreateStateFolder: can't create state folder, %E", r);
      // Leaves out invalid, so that a later 'ExDF' on it deletes nothing.
      out->Reset();
      return r;
    }
  }
  // A caller that passes no ref wants only the folder; no subvolume is defined and there is none
  // to forget later.
  if (!ref) return 0;
  ExecData* d = ed(self);
  ModuleData* local = d->store ? FromWord<ModuleData*>(d->store->send("TSGM"_fc, "PPR1"_fc)) : nullptr;
  *ref = local ? int32_t(local->send("VpCS"_fc, out)) : 0;
  // Valid refnums start at 1. Zero also covers a missing store or local station, so all of these
  // end as -1.
  if (*ref >= 1) return 0;
  DebugLogf(0x505, "execCreateStateFolder: can't define state subvol refum, %E", *ref);
  return -1;
}

// Undoes 'ExCF' in reverse order: the subvolume is forgotten before the folder under it goes.
// Either half may be absent, with a ref of 0 or a null or invalid folder, and Reset makes a second
// call with the same folder harmless.
void execDelStateFolder(ModuleData* self, TPCFolderLoc* folder, int32_t ref) {
  ExecData* d = ed(self);
  if (ref && d->providers) Thread()->TaskSend("Msg "_fc, d->providers, "PFog"_fc, ref, 0);
  if (folder && folder->IsValid()) {
    folder->Delete();
    folder->Reset();
  }
}

// At program start: the state folder made afresh and named to the local station.
void execInitted(ClassData*) {
  // Has to run before the first execution starts, because clearing the folder also removes the
  // subfolders that running executions would be using.
  TPCFolderLoc top;
  if (!stateFolder(&top)) return;
  {
    std::lock_guard<std::mutex> g(gFolderLock);
    unsigned attrs = 0;
    // An existing folder is kept and only emptied; otherwise makeStateFolder replaces a file or
    // creates the folder. If that fails, the local station is not told of a folder that doesn't
    // exist.
    if (top.GetAttributes(&attrs) == 0 && (attrs & kAttrFolder)) {
      top.DirClear(nullptr, nullptr);
    } else if (makeStateFolder(&top)) {
      return;
    }
  }
  auto* store = FromWord<ModuleData*>(Lookup("ALMO"_fc));
  auto* local = store ? FromWord<ModuleData*>(store->send("TSGM"_fc, "PPR1"_fc)) : nullptr;
  if (local) local->send("VpEI"_fc, &top);
}

void execFolderCheck(ClassData*, intptr_t, intptr_t, const TPCFolderLoc* folder, int* answer, TString* message) {
  TPCFolderLoc top;
  // Only the state folder itself is matched. For any other folder answer and message stay
  // untouched, so the caller must set them beforehand.
  if (!folder || !stateFolder(&top) || !(*folder == top)) return;
  if (message) *message = TString(kExecTextGroup, "PvFd"_fc);
  if (answer) *answer = -1;
}

// ---- Client connections ----

intptr_t execRespLogout(ModuleData* self, intptr_t key) {
  // The connection is closed only when both tables know the key, but both entries are dropped in
  // any case. Logging out an unknown key is therefore no error and gives 0.
  ExecData* d = ed(self);
  intptr_t ref = 0;
  if (d->clientConnections.LookupOwn(key, nullptr) && d->clientRefs.LookupOwn(key, &ref) && d->providers)
    d->providers->send("PInC"_fc, ref);
  d->clientConnections.Undefine(key);
  d->clientRefs.Undefine(key);
  return 0;
}

intptr_t execRespLogin(ModuleData* self, int32_t client, int32_t mode, intptr_t key) {
  ExecData* d = ed(self);
  // A key holds one connection at a time; defining over the old entry would lose the refnum needed
  // to close it.
  if (d->clientRefs.LookupOwn(key, nullptr)) execRespLogout(self, key);
  // Client 0 comes after the logout on purpose of effect: such a login just frees the key and
  // succeeds.
  if (client == 0) return 0;
  if (!d->providers) return kErrNotFound;
  ModuleData* conn = nullptr;
  const intptr_t r = d->providers->send("PInO"_fc, client, &conn, mode);
  // The two tables are filled together and only on success, so a key found in one is found in the
  // other.
  if (r == 0) {
    d->clientRefs.Define(key, client);
    d->clientConnections.Define(key, ToWord(conn));
  }
  return r;
}

// Measures the link up to five times until it reaches target: 0, kTooSlow, or 0
// after a logged measuring failure (the test is then left).
intptr_t speedTest(ModuleData* self, int32_t ref, const TString& name, int32_t target) {
  // The caller must have checked that providers is set; it is used here without a test.
  ExecData* d = ed(self);
  int32_t speed = 0;
  for (int i = 0; i < kSpeedTries; ++i) {
    // Cleared before each try, so that a figure from the last one can't be taken for a new
    // measurement.
    speed = 0;
    if (const intptr_t r = d->providers->send("PoMg"_fc, "nSpd"_fc, ref, &speed, self)) {
      const TString failed(kExecTextGroup, "NuNA"_fc);
      self->send("EnLf"_fc, 0, &failed, &name, r);
      return 0;
    }
    DebugLogf(0x503, "Exec: the link to %s measures %d KB/s (%d wanted)", &name, speed, target);
    // One good try is enough. With a target of 500, readings of 300, 450 and 520 end the loop at
    // the third with 0; five readings below 500 give kTooSlow, and the error line names the fifth.
    if (speed >= target) return 0;
  }
  const TString slow(kExecTextGroup, "NuNS"_fc);
  self->send("EnEf"_fc, kExecErrClassClient, &slow, &name, speed, target);
  return kTooSlow;
}

intptr_t execNubUtils(ModuleData* self, intptr_t key, int32_t logCode) {
  ExecData* d = ed(self);
  intptr_t ref = 0, connWord = 0;
  d->clientRefs.LookupOwn(key, &ref);
  // Needs an earlier 'ExRi' under the same key. The refnum is used only for the name and the speed
  // test; the connection does the rest.
  if (!d->clientConnections.LookupOwn(key, &connWord) || !connWord) return kNoConnection;
  auto* conn = FromWord<ModuleData*>(connWord);
  TString name;
  if (d->providers) d->providers->send("PGNm"_fc, ref, &name, 0x40003);
  if (logCode) {
    const TString coded(kExecTextGroup, "NuCd"_fc);
    self->send("EnLf"_fc, 0, &coded, logCode, logCode, &name);
  }
  int32_t option = 0;
  // The clock is set before the reservation, and its outcome is not looked at. A failed option
  // read, as in a run without a script, counts as off.
  if (self->send("ExGO"_fc, "CkSy"_fc, "OSht"_fc, &option) == 0 && option) {
    TDate now;
    now.SetToCurrent();
    conn->send("nCSy"_fc, &now);
  }
  // A refusal is reported as a client error and ends the setup before the link is measured. Once
  // made, the reservation stays, even when the speed test then returns kTooSlow.
  if (const intptr_t r = conn->send("nRsv"_fc, self, &d->name, 4)) {
    const TString refused(kExecTextGroup, "NuNR"_fc);
    self->send("EnEf"_fc, kExecErrClassClient, &refused, &name, r);
    return r;
  }
  // Cleared again because the clock option may have left it nonzero. This option is both switch
  // and target: 0 skips the test, other values are the KB/s wanted.
  option = 0;
  if (self->send("ExGO"_fc, "NuST"_fc, "OSht"_fc, &option) == 0 && option && d->providers)
    return speedTest(self, int32_t(ref), name, option);
  return 0;
}

}  // namespace

bool ExecStateFolderPath(const hostio::TPCFolderLoc& folder, const char16_t* name, TString* out) {
  // On either failure out keeps its old value, so callers must go by the result.
  if (!folder.IsValid()) return false;
  const hostio::TPCString& base = folder.Path();
  std::u16string path(base.Data(), size_t(base.Length()));
  if (name) {
    if (!path.ends_with(u'\\')) path += u'\\';
    path += name;
  }
  std::string linuxPath;
  DWORD err = 0;
  if (!WinPathToLinux(path.c_str(), &linuxPath, &err)) return false;
  *out = TString::FromUtf8(linuxPath);
  return true;
}

void ExecDefineFolders(ClassData* cls) {
  // The first five answer on an execution; the last two are class handlers that need no execution,
  // which is why they take a ClassData and never touch ExecData.
  ModDefine(cls, "ExCF"_fc, Hnd<execCreateStateFolder>);
  ModDefine(cls, "ExDF"_fc, Hnd<execDelStateFolder>);
  ModDefine(cls, "ExRi"_fc, Hnd<execRespLogin>);
  ModDefine(cls, "ExRo"_fc, Hnd<execRespLogout>);
  ModDefine(cls, "ExNU"_fc, Hnd<execNubUtils>);
  ModDefineClass(cls, "Intd"_fc, Hnd<execInitted>);
  ModDefineClass(cls, "PrFC"_fc, Hnd<execFolderCheck>);
}
