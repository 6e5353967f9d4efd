// The main keyed store: made or opened at start, saved after changes and at quit.
#include "mainstore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "almo/almo.h"
#include "almo/almocsp.h"
#include "almo/almoopt.h"
#include "almo/almopro.h"
#include "footing/footing.h"
#include "outside/tree/selector.h"
#include "outside/tree/treeclass.h"
#include "roots.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/threads.h"
#include "spine/vstore.h"

namespace {

constexpr unsigned kLogStore = 0x303;
constexpr unsigned kLogStoreFail = 0x302;
constexpr uint32_t kOwner = "Host"_fc;  // the host's claim on the store's handle
constexpr uint32_t kVolumeListKey = "VOL#"_fc;

// Made and dropped on the program's main thread; the saver shares the store's
// monitor, so a notice from another thread saves under it.
ModuleData* gFile = nullptr;       // the chunk file
ModuleData* gStore = nullptr;      // the store in it
ModuleData* gSaver = nullptr;      // hears that a part saved a record
ClassData* gSaverClass = nullptr;  // '@HMS'
std::string gDir;                  // the settings folder of the open store
bool gHeld = false;                // notices of saved records do not save

ModuleData* make(ClassData* cls) {
  auto* o = FromWord<ModuleData*>(cls->send("New "_fc));
  if (o) o->send("Setu"_fc);
  return o;
}

void drop() {
  if (gSaver) gSaver->send("Dspo"_fc);
  gSaver = nullptr;
  if (gStore) gStore->send("Dspo"_fc);
  if (gFile) gFile->send("Dspo"_fc);
  gStore = gFile = nullptr;
}

// The store read from an existing file: 0 or the first code.
intptr_t openExisting(TFileLoc* loc) {
  if (intptr_t r = gFile->send("FOpn"_fc, loc, kFileReadWrite)) return r;
  if (intptr_t r = gStore->send("HRed"_fc, gFile, kMainStoreChunk, kMainStoreId, 0)) return r;
  gStore->send("HReg"_fc, kOwner);
  return gStore->send("TSIn"_fc, gStore, kMainStoreVersion, 0);
}

// A new file holding a new, empty store: 0 or the first code.
intptr_t createNew(TFileLoc* loc) {
  if (intptr_t r = gFile->send("FCrt"_fc, loc)) return r;
  if (intptr_t r = gStore->send("HNew"_fc, nullptr, kMainStoreVersion)) return r;
  gStore->send("HReg"_fc, kOwner);
  if (intptr_t r = gStore->send("HCrt"_fc, gFile, kMainStoreChunk, kMainStoreId)) return r;
  return gStore->send("TSIn"_fc, gStore, kMainStoreVersion, 0);
}

// The scripts' volume lists: the container-spec list class itself under its list
// key, made as 'SdNw' makes a controller (that one passes no key on).
ModuleData* makeVolumeLists() {
  auto* c = gCSListClass ? FromWord<ModuleData*>(gCSListClass->send("NwMF"_fc, gStore)) : nullptr;
  if (!c) return nullptr;
  c->postBlock("Setu"_fc, gStore, kVolumeListKey);
  gStore->postBlock("TSTM"_fc);
  return c;
}

// The controllers no class pool makes, then every controller class of the pool '@ALM'.
void makeControllers() {
  bool made = makeVolumeLists() != nullptr;
  for (ClassData* cls : {gProviderClass, gHostRootsClass, gOptsClass, gSelectorsClass, gTreeConvertClass})
    made = cls && cls->send("SdNw"_fc, gStore) && made;
  if (!made) DebugLogf(kLogStoreFail, "Host: a module controller of the main store was not made");
  TransBlock("@ALM"_fc, "TIni"_fc, gStore);
}

// 'PoXS': a part saved a record (the provider tree tells its pool, the scripts
// tell 'PrHk'): the store is saved now.
void saverSaved(ModuleData*) {
  if (!gHeld) HostMainStoreSave();
}

void SaverClassBuild(ClassData* cls) { ModDefine(cls, "PoXS"_fc, Hnd<saverSaved>); }

void SaverBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@HMS"_fc, 0, 0, SaverClassBuild, &gSaverClass);
}

ModuleData* gSaverBoot = MakeBoot("@roo"_fc, SaverBootProc);

void listenForSaves() {
  gSaver = gSaverClass ? FromWord<ModuleData*>(gSaverClass->send("NwMF"_fc, gStore)) : nullptr;
  if (!gSaver) {
    DebugLogf(kLogStoreFail, "Host: the main store will be saved only at quit");
    return;
  }
  gSaver->send("poAd"_fc, "PrHk"_fc);
  if (auto* pro = FromWord<ModuleData*>(gStore->send("TSGM"_fc, "PRO1"_fc))) gSaver->send("poAd"_fc, ToWord(pro));
}

// Which of the modules the parts look up have a controller, for the debug log.
void logModules() {
  std::string have, lack;
  for (uint32_t sig : {"PRO1"_fc, "PPR1"_fc, "PRE1"_fc, "NRWN"_fc, "SCRS"_fc, "VOL#"_fc, "ARC#"_fc, "SELS"_fc,
                       "OPTS"_fc, "SCDS"_fc, "TOD1"_fc, "APR1"_fc}) {
    std::string& to = gStore->send("TSGM"_fc, sig) ? have : lack;
    for (int i = 3; i >= 0; --i) to += char(sig >> (8 * i));
    to += ' ';
  }
  const TString h = TString::FromUtf8(have), l = TString::FromUtf8(lack);
  DebugLogf(kLogStore, "Host: main store modules: %s; none for: %s", &h, &l);
}

}  // namespace

int HostMainStoreOpen(const std::string& dir, std::string* why) {
  if (gStore) return 0;
  const std::string path = dir + "/" + kMainStoreFile;
  struct stat st {};
  const bool found = stat(path.c_str(), &st) == 0;
  if (!found && errno != ENOENT) {
    *why = "cannot look at the main store " + path + ": " + std::strerror(errno);
    return -1;
  }
  // An empty file holds no store: a first start ended before its first save.
  const bool exists = found && st.st_size > 0;
  TFileLoc loc(TString::FromUtf8(path));
  gFile = make(gVStoreClass);
  gStore = make(gAlmoClass);
  if (!gFile || !gStore) {
    drop();
    *why = "cannot make the main store's objects";
    return -1;
  }
  const intptr_t r = exists ? openExisting(&loc) : createNew(&loc);
  if (r != 0) {
    drop();
    *why = exists ? "the main store " + path + " cannot be read (error " + std::to_string(r) +
                        "): it is damaged or of another version; it is left as it is"
                  : "cannot make the main store " + path + " (error " + std::to_string(r) + ")";
    const TString t = TString::FromUtf8(path);
    DebugLogf(kLogStoreFail, "Host: main store %s: error %~d", &t, int(r));
    return int(r);
  }
  Define("TRot"_fc, kMainStoreKey, ToWord(gStore));
  gDir = dir;
  makeControllers();
  listenForSaves();
  if (const int s = HostMainStoreSave()) {
    HostMainStoreClose();
    *why = "cannot save the main store " + path + " (error " + std::to_string(s) + ")";
    return s;
  }
  const TString t = TString::FromUtf8(path);
  DebugLogf(kLogStore, exists ? "Host: main store %s opened" : "Host: main store %s made", &t);
  logModules();
  return 0;
}

ModuleData* HostMainStore() { return gStore; }

int HostMainStoreSave() {
  if (!gStore) return 0;
  gStore->send("HReg"_fc, kOwner);
  intptr_t r = gStore->send("HChg"_fc);
  if (r == 0) r = gFile->send("FUpd"_fc);
  if (r == 0) gStore->send("HUrg"_fc, kOwner);
  if (r != 0) DebugLogf(kLogStoreFail, "Host: the main store was not saved: error %~d", int(r));
  return int(r);
}

void HostMainStoreHoldSaves(bool hold) { gHeld = hold; }

namespace {

// Unregisters and closes the store, unsaved.
void closeStore() {
  gHeld = false;
  Undefine("TRot"_fc, kMainStoreKey);
  if (gSaver) gSaver->send("Dspo"_fc);
  gSaver = nullptr;
  uint8_t out = 0;
  if (const intptr_t c = gStore->send("TSCl"_fc, &out)) {
    DebugLogf(kLogStoreFail, "Host: the main store is busy at close (error %~d); closed anyway", int(c));
  } else {
    gStore = nullptr;  // 'TSCl' disposed of it
  }
  drop();
}

}  // namespace

int HostMainStoreRevert(std::string* why) {
  if (!gStore) return 0;
  const std::string dir = gDir;
  // Objects that close their instances by a post (a client tracker's 'Dspo', run
  // by the server object's thread) do so now, while the store is still open.
  if (TThread* th = Thread()) th->spineQFlush();
  if (auto* server = FromWord<ModuleData*>(Lookup("ObSv"_fc)))
    if (TThread* owner = server->ownerThread()) owner->spineQSync();
  closeStore();
  DebugLogf(kLogStore, "Host: the main store's unsaved changes are dropped");
  return HostMainStoreOpen(dir, why);
}

int HostMainStoreClose() {
  if (!gStore) return 0;
  const int r = HostMainStoreSave();
  closeStore();
  return r;
}
