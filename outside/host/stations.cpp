// The host's station object 'TSTO': checks and expands a backup's source list.
#include "stations.h"

#include "footing/footing.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"

namespace {

constexpr int kExecTexts = 16600;
constexpr unsigned kLogHost5 = 0x305;

ModuleData* gStations = nullptr;  // made and dropped on the program's main thread

// The main store's provider tree, or null.
ModuleData* providerTree() {
  auto* store = FromWord<ModuleData*>(Lookup("ALMO"_fc));
  return store ? FromWord<ModuleData*>(store->send("TSGM"_fc, "PRO1"_fc)) : nullptr;
}

// A refused entry: a line in the running execution's log, else in the debug log.
void refuse(ModuleData* tree, int32_t p) {
  TString name;
  tree->send("PGNm"_fc, p, &name, 0);
  const TString format(kExecTexts, "SgNV"_fc);
  if (auto* exec = FromWord<ModuleData*>(Lookup("DExc"_fc))) {
    exec->send("EnLf"_fc, 0, &format, &name, p);
    return;
  }
  DebugLogf(kLogHost5, &format, &name, p);
}

bool isStation(ModuleData* tree, int32_t p, uint32_t attrs) {
  return (attrs & kHostStationAttr) || p == int32_t(tree->send("PoGG"_fc, kHostDesktopGlobal));
}

// The volumes shown in station p, in the tree's order, appended to out.
void volumesOf(ModuleData* tree, int32_t p, RNList* out) {
  RNList shown;
  tree->send("PoEL"_fc, p, &shown, 0, 0, 0);
  for (int32_t i = 0, n = shown.Count(); i < n; ++i) {
    const int32_t v = shown.Enum(i);
    if (!(uint32_t(tree->send("PGAb"_fc, v)) & kHostContainerAttr)) out->Add(v);
  }
}

intptr_t stationsCheck(ModuleData*, RNList* list, int32_t expand, int32_t, int32_t) {
  ModuleData* tree = providerTree();
  if (!tree || !list) return -1;
  RNList kept;
  for (int32_t i = 0, n = list->Count(); i < n; ++i) {
    const int32_t p = list->Enum(i);
    if (p <= 0 || tree->send("PGtD"_fc, p) < 0) {
      refuse(tree, p);
      continue;
    }
    const uint32_t attrs = uint32_t(tree->send("PGAb"_fc, p));
    if (!(attrs & kHostContainerAttr)) {
      kept.Add(p);
    } else if (!isStation(tree, p, attrs)) {
      refuse(tree, p);
    } else if (expand == 0) {
      volumesOf(tree, p, &kept);
    } else {
      kept.Add(p);
    }
  }
  kept.Copy(list);
  return 0;
}

ClassData* gStationsClass = nullptr;  // '@Stn'

void StationsClassBuild(ClassData* cls) { ModDefine(cls, "SgVR"_fc, Hnd<stationsCheck>); }

void StationsBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Stn"_fc, 0, 0, StationsClassBuild, &gStationsClass);
}

ModuleData* gStationsBoot = MakeBoot("@roo"_fc, StationsBootProc);

}  // namespace

ModuleData* HostStationsMake() {
  if (gStations || !gStationsClass) return gStations;
  gStations = FromWord<ModuleData*>(gStationsClass->send("NwMU"_fc));
  if (gStations) Define("TRot"_fc, kHostStationsKey, ToWord(gStations));
  return gStations;
}

void HostStationsDrop() {
  if (!gStations) return;
  Undefine("TRot"_fc, kHostStationsKey);
  gStations->send("Dspo"_fc);
  gStations = nullptr;
}
