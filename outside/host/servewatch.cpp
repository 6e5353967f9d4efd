// '@HSW': the host's watcher of the backup server (servewatch.h).
#include "servewatch.h"

#include <mutex>
#include <set>

#include "foreman/records.h"
#include "foreman/xtg.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/threads.h"

namespace {

constexpr int32_t kClosing = 4;  // 'StCh' state bit: the progress closes

// The server's broadcasts reach the watcher on the server's thread.
ClassData* gClass = nullptr;
ModuleData* gWatch = nullptr;  // made and disposed of on the serving thread
// Guarded by gMu: the server's status objects attached, the last action text, the
// executions' ends heard and the starts announced, not yet taken.
std::mutex gMu;
std::set<ModuleData*> gStatus;
std::string gAction;
std::vector<ServeWatch::Ended> gEnded;
int gStarting = 0;  // 'TgPE' heard and not yet taken

// 'TgPN' (ModuleData** owner, ...): the first pane asked owns the server's display.
void owner(ModuleData* self, ModuleData** out) {
  if (out && !*out) *out = self;
}

void attached(ModuleData*, int32_t, ModuleData* status) {
  std::lock_guard lk(gMu);
  if (status) gStatus.insert(status);
}

// 'StCh': a new action text goes to the debug log; once the progress closes, the
// status object is closed after its notice.
void changed(ModuleData* self, ModuleData* status, int32_t bits) {
  {
    std::lock_guard lk(gMu);
    if (!gStatus.count(status)) return;
  }
  TString text;
  status->send("StGT"_fc, &text);
  bool fresh = false;
  if (text.Length()) {
    std::lock_guard lk(gMu);
    fresh = text.ToUtf8() != gAction;
    if (fresh) gAction = text.ToUtf8();
  }
  if (fresh) DebugLogf(0x303, "Backup server: %s", &text);
  if (bits & kClosing) self->post("HSCl"_fc, status);
}

void closeStatus(ModuleData*, ModuleData* status) {
  bool kept;
  {
    std::lock_guard lk(gMu);
    kept = gStatus.erase(status) != 0;
  }
  if (kept) status->send("StCl"_fc);
}

// What an entry of the server's tables is now, for the debug log.
void announce(uint32_t what, int32_t id, ModuleData* server, int32_t pool) {
  if (!server) return;
  const TString verb(what == "TgXA"_fc ? u"added" : what == "TgXD"_fc ? u"removed" : u"changed");
  if (pool == "PTgS"_fc) {
    TrigItem t;
    if (server->send("TgFt"_fc, id, &t) == 0) {
      DebugLogf(0x303, "Backup server: trigger %~d %s: state %~d, volume %~d, destination %~d", id, &verb,
                t.state, t.volume, t.destination);
      return;
    }
  } else if (pool == "PTgD"_fc) {
    DestItem d;
    if (server->send("TgDF"_fc, id, &d) == 0) {
      DebugLogf(0x303, "Backup server: destination %~d %s: state %~d, result %~d", id, &verb, d.state, d.lastResult);
      return;
    }
  } else if (pool == "PTgT"_fc) {
    ScriptItem s;
    if (server->send("TgSF"_fc, id, &s) == 0) {
      DebugLogf(0x303, "Backup server: script entry %~d %s: state %~d", id, &verb, s.state);
      return;
    }
  }
  DebugLogf(0x303, "Backup server: entry %~d %s", id, &verb);
}

void added(ModuleData*, int32_t id, ModuleData* server, int32_t pool) { announce("TgXA"_fc, id, server, pool); }
void modified(ModuleData*, int32_t id, ModuleData* server, int32_t pool) { announce("TgXM"_fc, id, server, pool); }
void removed(ModuleData*, int32_t id, ModuleData* server, int32_t pool) { announce("TgXD"_fc, id, server, pool); }

// 'ExDn' (script, run, result, errors): an execution ended.
void ended(ModuleData*, int32_t script, int32_t, int32_t result, int32_t errors) {
  const bool published = ServeServer() != nullptr;
  std::lock_guard lk(gMu);
  gEnded.push_back({script, result, errors, published});
}

// 'TgPE': the server is about to start an execution.
void starting(ModuleData*) {
  std::lock_guard lk(gMu);
  ++gStarting;
}

void WatchClassBuild(ClassData* cls) {
  ModDefine(cls, "ExDn"_fc, Hnd<ended>);
  ModDefine(cls, "TgPE"_fc, Hnd<starting>);
  ModDefine(cls, "TgPN"_fc, Hnd<owner>);
  ModDefine(cls, "StNA"_fc, Hnd<attached>);
  ModDefine(cls, "StCh"_fc, Hnd<changed>);
  ModDefine(cls, "HSCl"_fc, Hnd<closeStatus>);
  ModDefine(cls, "TgXA"_fc, Hnd<added>);
  ModDefine(cls, "TgXM"_fc, Hnd<modified>);
  ModDefine(cls, "TgXD"_fc, Hnd<removed>);
}

void WatchBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@HSW"_fc, 0, 0, WatchClassBuild, &gClass);
}

ModuleData* gBoot = MakeBoot("@roo"_fc, WatchBootProc);

constexpr uint32_t kPools[] = {"PTrg"_fc, "PTgS"_fc, "PTgD"_fc, "PTgT"_fc, "EnHk"_fc, "PExe"_fc};

}  // namespace

ServeWatch::ServeWatch() {
  if (gWatch || !gClass) return;
  gWatch = FromWord<ModuleData*>(gClass->send("New "_fc));
  if (!gWatch) return;
  // The server broadcasts on its own thread and waits while this one answers: the
  // owner it asks for ('TgPN') is written through the words it gives.
  for (uint32_t pool : kPools) gWatch->send("poAd"_fc, pool);
}

ServeWatch::~ServeWatch() {
  if (!gWatch) return;
  for (uint32_t pool : kPools) gWatch->send("poRm"_fc, pool);
  std::set<ModuleData*> open;
  {
    std::lock_guard lk(gMu);
    open.swap(gStatus);
    gAction.clear();
    gEnded.clear();
    gStarting = 0;
  }
  for (ModuleData* s : open) s->send("StCl"_fc);
  gWatch->send("Dspo"_fc);
  gWatch = nullptr;
}

std::string ServeWatch::Action() const {
  std::lock_guard lk(gMu);
  return gAction;
}

std::vector<ServeWatch::Ended> ServeWatch::TakeEnded() {
  std::lock_guard lk(gMu);
  std::vector<Ended> out;
  out.swap(gEnded);
  return out;
}

int ServeWatch::TakeStarting() {
  std::lock_guard lk(gMu);
  const int n = gStarting;
  gStarting = 0;
  return n;
}

bool ServeWatch::AnyEnded() const {
  std::lock_guard lk(gMu);
  return !gEnded.empty() || gStarting != 0;
}


ModuleData* ServeServer() { return FromWord<ModuleData*>(Lookup(kServerObject, "TRot"_fc)); }
