// '@Scr' runs: run documents and one-shot runs, running scripts by hand and on
// schedule, the wait for the next run, and the backup server's child backups.
#include <exception>

#include "almo/almoskr.h"
#include "foreman/exec.h"
#include "foreman/scrint.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progstate.h"

namespace {

// Returned by scrRunMan and scrRunAuto before they do anything else when the start count is not
// zero.
constexpr int32_t kScrBusy = -2002;
// A run document is outside input: its texts are bounded.
constexpr size_t kDocMax = 4096;
constexpr size_t kDocFieldMax = 255;

ScrData* sd(ModuleData* self) { return ScrDataOf(self); }

// Raises the start count for a scope: lowered again when it ends, or put back to
// its value at entry when the task unwinds through it.
struct BusyScope {
  ScrData* d;
  int32_t entry;
  // The destructor compares with this count, not with zero, so a scope opened while another
  // exception is already unwinding can still tell its own normal end from a throw.
  int unwinding;
  explicit BusyScope(ScrData* data) : d(data), entry(data->busy), unwinding(std::uncaught_exceptions()) {
    ++d->busy;
  }
  ~BusyScope() {
    if (std::uncaught_exceptions() > unwinding) {
      d->busy = entry;
    } else if (d->busy > 0) {
      // A normal end takes back only this scope's own step, because scrExecute may have raised the
      // count meanwhile: 0 becomes 1 here and 2 in scrExecute, then 1 after the scope, which
      // stands until 'StrX' lowers it.
      --d->busy;
    }
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

int32_t scheduleMade(ModuleData* self, int32_t s) {
  return int32_t(self->send("CSMA"_fc, s, "SSCH"_fc, kScrSchedule));
}

// Adds a one-time run to the script's schedule and returns its entry, or 0 on failure. The new
// entry is first read through schedule 0, then filled in, stored under the real schedule and
// attached with 'SkAR'. A null date leaves the run with a default date.
intptr_t scrSetRun(ModuleData* self, int32_t s, const TDate* date, int32_t destination, int32_t actionKind) {
  const int32_t sched = scheduleMade(self, s);
  ModuleData* skd = sd(self)->schedules;
  if (!sched || !skd) return 0;
  const int32_t r = int32_t(skd->send("SkMR"_fc));
  if (r <= 0) return 0;
  RunInfo info;
  skd->send("SkGR"_fc, 0, r, &info);
  info.kind = kRunOnce;
  info.count = 0;
  info.date = date ? *date : TDate();
  // Only the low byte of the action kind survives, which is why scrLoadRun refuses a document
  // whose first dotted number is above 0xFF.
  info.action = uint32_t(actionKind) & 0xFF;
  info.thread = destination;
  skd->send("SkSR"_fc, sched, r, &info);
  skd->send("SkAR"_fc, sched, r);
  return r;
}

// The result is reset before the schedule is looked up, so a return of -1 leaves a cleared entry
// and no stale data.
intptr_t scrGetRunInfo(ModuleData* self, int32_t s, int32_t r, RunInfo* out) {
  out->Reset();
  const int32_t sched = sd(self)->schedules ? ScrPart(self, s, kScrSchedule) : 0;
  if (!sched) return -1;
  sd(self)->schedules->send("SkGR"_fc, sched, r, out);
  return 0;
}

intptr_t scrGetRunText(ModuleData* self, TString* out, int32_t s, int32_t r) {
  out->Clear();
  RunInfo info;
  if (self->send("SGAR"_fc, s, r, &info) != 0) return -1;
  return self->send("SGAT"_fc, s, out, &info, 4);
}

intptr_t scrSaveRun(ModuleData* self, int32_t s, const RunInfo* run, TString* out) {
  out->Clear();
  TString name, action;
  self->send("CSNm"_fc, s, &name);
  // scrLoadRun scans eight fields, so the action text asked for here must itself supply the
  // version, the destination and the four dotted numbers after the magic and name lines.
  self->send("SGAT"_fc, s, &action, run, 6);
  const TString magic = LoadKString(kScriptTextGroup, "RDMg"_fc);
  const intptr_t w[10] = {ToWord(&magic), ToWord(&name), ToWord(&action)};
  out->SPrintf(TString(u"%s\n%s\n%s"), w);
  return 0;
}

// "Name [3]": true and the base "Name".
bool numbered(const TString& name, TString* base) {
  int32_t n = 0;
  const intptr_t w[10] = {ToWord(base), ToWord(&n)};
  return name.SScanf(TString(u"%s [%d]"), w) == 2;
}

// Whether a destination set's name answers to the document's name.
bool sameSet(const TString& set, const TString& doc) {
  if (set == doc) return true;
  TString setBase, docBase;
  // A set called "Tapes [2]" answers to "Tapes" and, through the shared base, to "Tapes [5]". A
  // set without a number answers only to its exact name.
  if (!numbered(set, &setBase)) return false;
  if (setBase == doc) return true;
  return numbered(doc, &docBase) && setBase == docBase;
}

// Reads a run document, finds its script and destination by name, and validates the script. With
// set nonzero it also adds a run for the present moment through 'SStR'. Returns 0 on success, or
// -1 with the reason in message.
intptr_t scrLoadRun(ModuleData* self, const TString* text, int32_t* script, int32_t set, TString* message) {
  if (script) *script = 0;
  if (message) message->Clear();
  TString magic, name, dest;
  uint32_t version = 0, a[4] = {};
  const intptr_t w[10] = {ToWord(&magic), ToWord(&name), ToWord(&version), ToWord(&dest),
                          ToWord(&a[0]),  ToWord(&a[1]), ToWord(&a[2]),    ToWord(&a[3])};
  // The length is tested before the scan, and a null text or fewer than eight fields counts as
  // unreadable.
  const bool read = text && size_t(text->Length()) <= kDocMax &&
                    text->SScanf(TString(u"%s\n%S\n%u\n%S\n%u.%u.%u.%u\n"), w) == 8;
  if (!read || !(magic == LoadKString(kScriptTextGroup, "RDMg"_fc)) || size_t(name.Length()) > kDocFieldMax ||
      size_t(dest.Length()) > kDocFieldMax || a[0] > 0xFF) {
    ScrSay(message, "RDMf"_fc);
    return -1;
  }
  if (version != 1) {
    ScrSay(message, "RDBV"_fc);
    return -1;
  }
  const int32_t s = int32_t(self->send("CSFd"_fc, &name));
  if (s <= 0 || ScrType(self, s) == kScrServer) {
    ScrSay(message, "RDNS"_fc, &name);
    return -1;
  }
  // Handed back before the destination and validity checks, so a caller can learn which script was
  // meant even when the result is -1.
  if (script) *script = s;
  int32_t destination = 0;
  if (dest.Length() > 0) {
    RNList sets;
    self->send("SGDA"_fc, s, &sets);
    int matches = 0;
    for (int32_t i = 0; i < sets.Count(); ++i) {
      TString have;
      if (ModuleData* pro = sd(self)->provider) pro->send("PGNm"_fc, sets.Enum(i), &have, 0);
      if (sameSet(have, dest)) {
        ++matches;
        destination = sets.Enum(i);
      }
    }
    // No match and several matches are both refused. Numbered sets that share a base can all match
    // one document name, and picking one would send the run to an arbitrary destination.
    if (matches != 1) {
      ScrSay(message, "RDNT"_fc, &dest);
      return -1;
    }
  }
  uint32_t key = 0;
  // The tests run left to right, so the schedule is made only for a script that passed the first
  // two. The last argument of 'SVal' leaves schedule items out, so a script that has no schedule
  // yet can pass.
  if (self->send("CSTB"_fc, s) == 0 && self->send("SVal"_fc, s, message, &key, 1) == 0 && scheduleMade(self, s)) {
    if (!set) return 0;
    // scrRunNext compares dates with this same marker, and it is what lets a run go ahead there
    // despite a nonzero status.
    const TDate at = RunNowMarker();
    if (self->send("SStR"_fc, s, &at, destination, int32_t(a[0])) == 0) return -1;
    if (ModuleData* pro = sd(self)->provider) pro->send("PmSv"_fc);
    return 0;
  }
  if (message && message->Length() > 0) DebugLogf(0x503, "scrLoadRun: script %s: %s", &name, message);
  ScrSay(message, "RDBS"_fc, &name);
  return -1;
}

// ---- Starting ----

intptr_t scrExecute(ModuleData* self, int32_t s, int32_t r) {
  ModuleData* exec = nullptr;
  intptr_t code;
  if (s) {
    code = gExecClass->send("ExMk"_fc, &exec, sd(self)->store, s, r, 1);
  } else {
    ClassData* server = SpineLookup("@XTG"_fc);
    if (!server) {
      DebugLogf(0x503, "scrExecute: no backup server class");
      return -1;
    }
    code = server->send("ExMk"_fc, &exec, sd(self)->store, 0, 0);
    if (code == 0) {
      self->send("STED"_fc, 1);
      TransBlock("PrHk"_fc, "PoXS"_fc);
      TransBlock("PrHk"_fc, "PrAu"_fc, 1);
    }
  }
  if (code == 0 && exec) {
    // Raised only once an execution exists, and before the post. Each raise here needs one 'StrX'
    // later, or further starts stay refused as busy.
    ++sd(self)->busy;
    exec->post("ExRu"_fc, self);
  }
  return code;
}

void scrStarted(ModuleData* self) {
  ScrData* d = sd(self);
  if (d->busy <= 0) {
    DEBUG_FAIL();  // no start under way
    return;
  }
  --d->busy;
}

intptr_t scrRunMan(ModuleData* self, int32_t s) {
  ScrData* d = sd(self);
  if (d->busy) return kScrBusy;
  BusyScope busy(d);
  // A backup server script is run as script 0, the form scrExecute takes for the server.
  if (s && ScrType(self, s) == kScrServer) s = 0;
  // Starts as a failure, so the 'ScHk' handler has to write 0 for success. For an ordinary script
  // the handler's result is final; only script 0 goes on to scrExecute from here.
  int32_t result = -1;
  TransBlock("ScHk"_fc, "SMan"_fc, &result, s);
  if (result == 0 && s == 0) result = int32_t(self->send("SExe"_fc, 0, 0));
  return result;
}

intptr_t scrRunAuto(ModuleData* self, int32_t s, int32_t r, int32_t flag) {
  ScrData* d = sd(self);
  if (d->busy) return kScrBusy;
  BusyScope busy(d);
  if (s && ScrType(self, s) == kScrServer) s = 0;
  if (s) {
    // A nonzero answer ends the start before the hook runs, and without 'PInC', which is sent only
    // after a 'PInO' that answered 0.
    if (const intptr_t opened = self->send("PInO"_fc, s, nullptr)) return opened;
  }
  // Starts as 0, the reverse of scrRunMan: the run goes ahead unless the hook writes something
  // else.
  int32_t result = 0;
  TransBlock("ScHk"_fc, "SAut"_fc, &result, s, r, flag);
  if (result == 0) result = int32_t(self->send("SExe"_fc, s, r));
  if (s) self->send("PInC"_fc, s);
  return result;
}

intptr_t scrGetNext(ModuleData* self, uint32_t flags, int32_t* s, int32_t* r, TDate* date) {
  TDate now;
  now.SetToCurrent();
  ScriptExecBlock block;
  self->send("SNxR"_fc, &now, &block, flags);
  if (s) *s = block.script;
  if (r) *r = block.runEntry;
  if (date) *date = block.when;
  // A run dated exactly now counts as due; a default date means no run and gives 0.
  return !block.when.IsDefault() && !(now < block.when) ? 1 : 0;
}

// File times count in units of 100 nanoseconds, so 10000 of them make a millisecond.
constexpr int64_t kTicksPerMs = 10000;

// Starts the next run if it is due, or tells how long to wait. A positive result is a number of
// seconds, 1 also when starts are blocked, and -1 means there is no run within the look-ahead. A
// nonzero status is handed straight back unless the next run carries the run-now marker.
intptr_t scrRunNext(ModuleData* self, int32_t waitSeconds, int32_t status) {
  if (sd(self)->busy) return 1;
  TDate now;
  now.SetToCurrent();
  int64_t hours = ProgGetOption("LAhd"_fc);
  if (hours < 0) hours = 12;
  const int64_t lookAhead = hours * 3600 * 1000 * kTicksPerMs;
  ScriptExecBlock block;
  self->send("SNxR"_fc, &now, &block, 7);
  if (status != 0 && !(block.when == RunNowMarker())) return status;
  if (block.when.IsDefault()) return -1;
  const int64_t ahead = int64_t(block.when.ToFileTime()) - int64_t(now.ToFileTime());
  if (ahead > lookAhead) return -1;
  if (ahead > 0) {
    // Rounds up, so that the wait does not end before the run is due: 1500 ms gives 2499 / 1000 =
    // 2 seconds. Less than a whole millisecond gives 0 and falls through to the start.
    const int64_t seconds = (ahead / kTicksPerMs + 999) / 1000;
    if (seconds != 0) return intptr_t(seconds);
  }
  if (ScrType(self, block.script) != kScrServer) {
    if (self->send("CSTB"_fc, block.script)) return 1;
    self->send("SAut"_fc, block.script, block.runEntry, 1);
    return 0;
  }
  if (waitSeconds != 0) {
    ScriptExecBlock next;
    const int64_t window = int64_t(waitSeconds) * 1000 * kTicksPerMs;
    // Flags 6 leave out bit 1, so only scheduled runs are considered and not the server windows
    // that led here.
    if (self->send("SNxR"_fc, &now, &next, 6) == 0 || next.when.IsDefault()) return waitSeconds;
    const int64_t until = int64_t(next.when.ToFileTime()) - int64_t(now.ToFileTime());
    if (until >= window) return waitSeconds;
    // Rounds down, unlike the wait above: with waitSeconds 300 and a run 90.5 seconds away the
    // answer is 90.
    return intptr_t(until > 0 ? until / kTicksPerMs / 1000 : 0);
  }
  self->send("SAut"_fc, 0, 0, SPGetAutoRun() ? 0 : 1);
  return 0;
}

void scrCheck(ModuleData*, intptr_t a, intptr_t b) { TransBlock("ScHk"_fc, "SChk"_fc, a, b); }

intptr_t scrExecProcess(ModuleData* self, int32_t s, int32_t r) {
  if (SPGetExecCount() >= 1) return -1;
  if (!s || ScrType(self, s) == kScrServer) return 0;
  const int32_t sched = ScrPart(self, s, kScrSchedule);
  ModuleData* skd = sd(self)->schedules;
  if (!sched || !skd) return -1;
  RunInfo info;
  // The entry is copied before 'SkTM' is sent, so the destination passed on and the date tested at
  // the end are those from before that call.
  skd->send("SkGR"_fc, sched, r, &info);
  skd->send("SkTM"_fc, sched, info.thread, r);
  if (ModuleData* pro = sd(self)->provider) pro->send("PmSv"_fc);
  return info.date == RunNowMarker() ? 1 : 0;
}

intptr_t scrTrigRun(ModuleData* self, ScriptExecBlock* block, RNList* sources, int32_t destination,
                    int32_t actionKind) {
  ModuleData* st = sd(self)->store;
  const int32_t parent = block->script;
  int32_t child = ScrPart(self, parent, kScrChild);
  if (!child) {
    child = int32_t(self->send("CSCr"_fc, kScrBackup));
    if (child <= 0) return -1;
    st->send("TSAS"_fc, parent, kScrChild, child);
  }
  // Written on each call, not just when the child is made, so an existing child is also tied to
  // its current parent.
  st->send("TSHS"_fc, child, kScrParent, parent);  // its events and runs count as the parent's (SRRf)
  TString name;
  self->send("CSNm"_fc, parent, &name);
  self->send("CSEL"_fc, child, &name);
  if (const int32_t tods = ScrPart(self, parent, kScrTimeOfDay)) st->send("TSAS"_fc, child, kScrTimeOfDay, tods);
  return self->send("SCyS"_fc, block, child, sources, destination, actionKind);
}

}  // namespace

// The handlers above reach one another through these selectors, as scrRunNext reaches scrRunAuto
// by 'SAut', so a changed selector has to change at its senders too.
void ScrDefineRuns(ClassData* cls) {
  ModDefine(cls, "SSvR"_fc, Hnd<scrSaveRun>);
  ModDefine(cls, "SLdR"_fc, Hnd<scrLoadRun>);
  ModDefine(cls, "SStR"_fc, Hnd<scrSetRun>);
  ModDefine(cls, "SGAR"_fc, Hnd<scrGetRunInfo>);
  ModDefine(cls, "SGRT"_fc, Hnd<scrGetRunText>);
  ModDefine(cls, "SExP"_fc, Hnd<scrExecProcess>);
  ModDefine(cls, "StrX"_fc, Hnd<scrStarted>);
  ModDefine(cls, "SExe"_fc, Hnd<scrExecute>);
  ModDefine(cls, "SMan"_fc, Hnd<scrRunMan>);
  ModDefine(cls, "SAut"_fc, Hnd<scrRunAuto>);
  ModDefine(cls, "SRNx"_fc, Hnd<scrRunNext>);
  ModDefine(cls, "SGNx"_fc, Hnd<scrGetNext>);
  ModDefine(cls, "SChk"_fc, Hnd<scrCheck>);
  ModDefine(cls, "STgR"_fc, Hnd<scrTrigRun>);
}
