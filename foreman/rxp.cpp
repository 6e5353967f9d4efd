// '@RXP': writes the execution report from the stored execution events and the
// provider tree's volumes.
#include "foreman/rxp.h"

#include <new>
#include <set>

#include "foreman/records.h"
#include "spine/kernel.h"
#include "spine/runlog.h"
#include "tree/dbvinfo.h"

ClassData* gRxpClass = nullptr;

void RxpNames::Reset() {
  volumeInfoName.Clear();
  machineName.Clear();
  volumeName.Clear();
  scriptName.Clear();
  kindText.Clear();
  volumeInfoName2.Clear();
}

namespace {

constexpr int kLogCreateMode = 3;             // read and write; a missing file is made
constexpr intptr_t kReportLimit = 0x8000000;  // the log's size limit (128 MiB), far above a report
constexpr uint32_t kClientAttr = 0x200;       // provider attribute of a client station
constexpr uint32_t kVolumeAttr = 0x100;       // provider attribute of a volume
constexpr uint32_t kInfoHolderName = 0x10;    // the record's second name is its holder's
constexpr uint32_t kClientStation = 4;        // station kind of a client's volume
constexpr int kLineWords = 19;

RxpData* rd(ModuleData* self) { return RxpDataOf(self); }

intptr_t dateWord(const TDate& d) { return intptr_t(d.ToFileTime()); }

TString nameOf(ModuleData* providers, int32_t p) {
  TString n;
  providers->send("PGNm"_fc, p, &n, 0);
  return n;
}

// The text (16690, key) filled with count words, appended as one line.
void putLine(ModuleData* log, uint32_t key, const intptr_t* w, int count) {
  TString line;
  line.SPrintf(TString(kRxpTextGroup, key), w, count);
  static const TString kAsIs(u"%s");
  log->send("LogF"_fc, &kAsIs, &line);
}

// The volume's information record into names: 1, or 0 when it cannot be read.
int rxpVolInfo(ModuleData* self, RxpNames* names, int32_t volume) {
  ModuleData* pro = rd(self)->providers;
  DbvInfo info;
  if (pro->send("PoMg"_fc, "VpGI"_fc, volume, &info) != 0) return 0;
  names->volumeInfoName = info.name;
  if (info.flags & kInfoHolderName) names->volumeInfoName2 = info.volumeName;
  if (info.stationKind == kClientStation) {
    const int32_t client = int32_t(pro->send("PoMP"_fc, volume, kClientAttr, kClientAttr));
    if (client > 0) names->machineName = nameOf(pro, client);
  } else if (const int32_t disks = int32_t(pro->send("PoGG"_fc, "PDsk"_fc)); disks > 0) {
    names->machineName = nameOf(pro, disks);
  }
  return 1;
}

uint32_t kindKey(int32_t mediaAction) {
  return mediaAction == kMediaRecycle ? "BFul"_fc : mediaAction == kMediaNewSet ? "BNew"_fc : "BNrm"_fc;
}

// The line of one event, left out when its volume has no information and is not a
// client station. A volume whose information was read goes into reported.
void eventLine(ModuleData* self, ModuleData* log, const ScriptEvent& ev, std::set<int32_t>* reported) {
  RxpData* d = rd(self);
  RxpNames n;
  n.volumeName = nameOf(d->providers, ev.volume);
  if (rxpVolInfo(self, &n, ev.volume)) {
    reported->insert(ev.volume);
  } else if (uint32_t(d->providers->send("PGAb"_fc, ev.volume)) & kClientAttr) {
    n.volumeInfoName = n.volumeName;
  } else {
    return;
  }
  d->scripts->send("CSNm"_fc, ev.script, &n.scriptName);
  n.kindText = TString(kRxpTextGroup, kindKey(ev.mediaAction));
  const TInterval busy = ev.kbDone == 0 ? TInterval() : ev.duration;
  const TInterval elapsed = busy > ev.idleTime ? busy - ev.idleTime : TInterval();
  const intptr_t w[kLineWords] = {dateWord(ev.begin),
                                  dateWord(ev.begin),
                                  ToWord(&n.volumeInfoName),
                                  ToWord(&n.machineName),
                                  ToWord(&n.volumeName),
                                  ToWord(&n.kindText),
                                  ev.errorCount,
                                  ev.result,
                                  ev.result,
                                  intptr_t(uint32_t(ev.kbDone)),
                                  intptr_t(uint32_t(ev.kbDone >> 32)),
                                  intptr_t(uint32_t(ev.kbProcessed)),
                                  intptr_t(uint32_t(ev.kbProcessed >> 32)),
                                  ev.filesDone,
                                  intptr_t(elapsed.GetSeconds()),
                                  ToWord(&n.scriptName),
                                  dateWord(ev.executionStart),
                                  dateWord(ev.executionStart),
                                  ToWord(&n.volumeInfoName2)};
  putLine(log, ev.result != 0 ? "expe"_fc : "expt"_fc, w, kLineWords);
}

// A 'noEv' line for every volume of the tree with information and no event.
void idleVolumeLines(ModuleData* self, ModuleData* log, const std::set<int32_t>& reported) {
  ModuleData* pro = rd(self)->providers;
  const int32_t top = int32_t(pro->send("PoGG"_fc, "PVol"_fc));
  if (top <= 0) return;
  RNList volumes;
  pro->send("PoDL"_fc, top, &volumes, kVolumeAttr, kVolumeAttr, 0);
  for (int32_t i = 0, count = volumes.Count(); i < count; ++i) {
    const int32_t v = volumes.Enum(i);
    RxpNames n;
    if (reported.count(v) || !rxpVolInfo(self, &n, v)) continue;
    const intptr_t w[] = {ToWord(&n.volumeInfoName), ToWord(&n.machineName), ToWord(&n.volumeInfoName2)};
    putLine(log, "noEv"_fc, w, 3);
  }
}

intptr_t rxpDo(ModuleData* self, const TFileLoc* location) {
  RxpData* d = rd(self);
  if (!d->store || !d->scripts || !d->providers) return kErrNotFound;
  ModuleData* log = nullptr;
  if (const intptr_t r = gLogClass->send("LgCr"_fc, &log, location, kLogCreateMode)) return r;
  log->send("LgSO"_fc, 0, kReportLimit);
  log->send("LgIn"_fc, 0, 0);
  log->send("LgCl"_fc);
  putLine(log, "hd00"_fc, nullptr, 0);
  std::set<int32_t> reported;
  ScriptEvent ev;
  for (int32_t i = 0; d->scripts->send("SEEv"_fc, i, 0, 0, 0, &ev); ++i) eventLine(self, log, ev, &reported);
  idleVolumeLines(self, log, reported);
  // A save that failed on the way kept its text: this one writes out whatever is
  // still pending, so its answer tells whether the file holds the whole report.
  intptr_t r = log->send("lgSv"_fc, 1);
  const intptr_t closed = log->send("FClo"_fc);
  if (r == 0) r = closed;
  log->send("Dspo"_fc);
  return r;
}

intptr_t rxpSetup(ModuleData* self) {
  new (rd(self)) RxpData();
  SliceState(self, gRxpClass) |= kSliceSetUp;
  const intptr_t r = gRxpClass->pass("Setu"_fc);
  RxpData* d = rd(self);
  d->store = FromWord<ModuleData*>(Lookup("ALMO"_fc));
  if (d->store) {
    d->scripts = FromWord<ModuleData*>(d->store->send("TSGM"_fc, "SCRS"_fc));
    d->providers = FromWord<ModuleData*>(d->store->send("TSGM"_fc, "PRO1"_fc));
  }
  return r;
}

intptr_t rxpDispose(ModuleData* self) {
  int32_t& state = SliceState(self, gRxpClass);
  if ((state & kSliceSetUp) && !(state & kSliceTornDown)) rd(self)->~RxpData();
  state |= kSliceTornDown;
  return gRxpClass->pass("Dspo"_fc);
}

intptr_t rxpExportReport(ClassData* cls, const TFileLoc* location, int* result) {
  auto* report = FromWord<ModuleData*>(cls->send("New "_fc));
  intptr_t r = kErrNoMemory;
  if (report) {
    report->send("Setu"_fc);
    r = report->send("rxpD"_fc, location);
    report->send("Dspo"_fc);
  }
  if (result) *result = int(r);
  return r;
}

void RxpClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<rxpSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<rxpDispose>);
  ModDefine(cls, "rxpD"_fc, Hnd<rxpDo>);
  ModDefineClass(cls, "ExRp"_fc, Hnd<rxpExportReport>);
  cls->send("poAd"_fc, "EnHk"_fc);
}

void RxpBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kRxpSig, 0, sizeof(RxpData), RxpClassBuild, &gRxpClass);
}

ModuleData* gRxpBoot = MakeBoot("@roo"_fc, RxpBootProc);

}  // namespace
