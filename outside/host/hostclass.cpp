// '@Hst': the host's object.
#include "hostclass.h"

#include <chrono>
#include <cstdio>

#include "diskdrives.h"
#include "foreman/scripts.h"
#include "mainstore.h"
#include "runlogfile.h"
#include "runmode.h"
#include "runwatch.h"
#include "seedmake.h"

#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/program.h"
#include "spine/threads.h"
#include "stations.h"

namespace {

ClassData* gHostClass = nullptr;
HostConfig gConfig;
bool gWanted = false;
ModuleData* gHost = nullptr;
int gJobCode = 0;  // set on the main thread before the quit, read after Spine returns
constexpr int kQuitForcedAfterMs = 120000;  // a refused quit is forced from then on
constexpr int kQuitForced = 0x100;

void makeHost() {
  if (gHost || !gWanted || !gHostClass) return;
  gHost = FromWord<ModuleData*>(gHostClass->send("New "_fc));
  if (!gHost) {
    DebugLogf(0x302, "Host: cannot make the host object");
    return;
  }
  gHost->send("poAd"_fc, "Main"_fc);
  gHost->send("poAd"_fc, "PrHk"_fc);
}

// Start phase 1: loads the plug-ins; the first failure stops start-up.
void hostStart(ModuleData*, int* error) {
  if (!error || *error != 0) return;
  std::string why;
  if (const int r = HostMainStoreOpen(gConfig.settingsDir, &why)) {
    std::fprintf(stderr, "kestrum: %s\n", why.c_str());
    *error = r;
    return;
  }
  HostRunLogOpen(gConfig.settingsDir);
  HostStationsMake();
  // The tally's parent class comes from the counter: the order does not matter.
  for (const char* name : {"kst_tally.so", "kst_counter.so"}) {
    TString path = TString::FromUtf8(gConfig.pluginDir + "/" + name);
    TFileLoc loc(path);
    int r = ExtLoadFile(&loc);
    if (r != 0) {
      *error = r;
      DebugLogf(0x302, "Host: cannot load the plug-in %s (error %~d)", &path, r);
      return;
    }
    DebugLogf(0x303, "Host: loaded the plug-in %s", &path);
  }
}

// Start phase 10: the job is posted, to run in the main thread's message loop once
// start-up has ended.
void hostPhase(ModuleData* self, int phase, int* error) {
  if (phase != 10 || (error && *error != 0) || gConfig.job == HostJob::Stay) return;
  if (gConfig.job == HostJob::QuitAfterStart) {
    DebugLogf(0x303, "Host: started; quitting as asked");
    Quit(0);
    return;
  }
  self->post("HJob"_fc);
}

// The stops asked so far; 0 without a counter.
int stops() { return gConfig.stops ? gConfig.stops() : 0; }

// The scripts module's controller in the main store, or null.
ModuleData* scriptsController() {
  ModuleData* store = HostMainStore();
  return store ? FromWord<ModuleData*>(store->send("TSGM"_fc, kScriptsSig)) : nullptr;
}

int runJob() {
  if (gConfig.job == HostJob::Seed) {
    std::string why;
    if (HostSeed(HostMainStore(), gConfig.seed, &why) != 0) {
      std::fprintf(stderr, "kestrum: the seed was not made: %s\n", why.c_str());
      return kRunExitFailed;
    }
    gConfig.out("kestrum: seeded; run documents in " + gConfig.seed.documents);
    return kRunExitDone;
  }
  ModuleData* scripts = scriptsController();
  if (!scripts) {
    gConfig.out("kestrum: the main store has no scripts module");
    return kRunExitFailed;
  }
  RunModeAnswerQuestions(gConfig.out);
  RunWatchStart();
  if (gConfig.job == HostJob::Run) return RunDocuments(scripts, gConfig.documents, gConfig.out, stops);
  gConfig.out("kestrum: serving scheduled runs until SIGTERM");
  return ServeRuns(scripts, gConfig.out, stops);
}

// Quits in order. A refusal (an execution still under way asked, or the quit was
// already being asked) stops the executions and asks again a second later, serving
// the thread's messages meanwhile; forced from the second stop on or after the bound.
void quitInOrder() {
  const auto start = std::chrono::steady_clock::now();
  for (int flags = stops() > 1 ? kQuitForced : 0; !Quit(flags);) {
    DebugLogf(0x303, "Host: the quit was refused; the executions are stopped and it is asked again");
    RunModeStopExecutions();
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < next) Thread()->MsgDelay(50, 0);
    const bool late = std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kQuitForcedAfterMs);
    if (late || stops() > 1) flags = kQuitForced;
  }
}

// 'HJob': runs the job, then quits in order.
void hostJob(ModuleData*) {
  DebugLogf(0x303, "Host: the job starts");
  gJobCode = runJob();
  DebugLogf(0x303, "Host: the job ended (code %~d); quitting", gJobCode);
  quitInOrder();
}

// Exit phase 2. Restart, power off and log off are only logged.
void hostEnd(ModuleData*, int startCode, int* afterExitAction) {
  RunWatchEnd();  // the executions have ended with their threads
  HostDropDiskDrives();
  HostStationsDrop();
  HostMainStoreClose();
  HostRunLogClose();
  DebugLogf(0x303, "Host: program ends, start code %~d", startCode);
  if (afterExitAction && *afterExitAction != 0)
    DebugLogf(0x303, "Host: after-exit action %~d not carried out", *afterExitAction);
}

void HostClassBuild(ClassData* cls) {
  ModDefine(cls, "Pint"_fc, Hnd<hostStart>);
  ModDefine(cls, "PrSt"_fc, Hnd<hostPhase>);
  ModDefine(cls, "PrLa"_fc, Hnd<hostEnd>);
  ModDefine(cls, "HJob"_fc, Hnd<hostJob>);
}

void HostBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Hst"_fc, 0, 0, HostClassBuild, &gHostClass);
  makeHost();
}

ModuleData* gHostBoot = MakeBoot("@roo"_fc, HostBootProc);

}  // namespace

void HostMake(const HostConfig& config) {
  gConfig = config;
  gWanted = true;
  makeHost();
}

ModuleData* HostObject() { return gHost; }

int HostJobCode() { return gJobCode; }
