// '@Scr' schedules: the next runs of one script and of all scripts, fitted to the
// scripts' time-of-day windows, their order, satisfying and skipping runs, and the
// time-of-day questions.
#include <algorithm>
#include <vector>

#include "almo/almotod.h"
#include "foreman/scrint.h"
#include "spine/kernel.h"

namespace {

// File times count in units of 100 nanoseconds, so ten million of them make a second.
constexpr int64_t kTicksPerSecond = 10000000;

ScrData* sd(ModuleData* self) { return ScrDataOf(self); }

TDate plusSeconds(const TDate& d, int64_t s) {
  return TDate::FromFileTime(uint64_t(int64_t(d.ToFileTime()) + s * kTicksPerSecond));
}

TDate currentDate() {
  TDate now;
  now.SetToCurrent();
  return now;
}

// Copies the list into a vector, so the loops below, which send further messages for each script,
// walk a fixed set.
std::vector<int32_t> allScripts(ModuleData* self) {
  RNList list;
  self->send("CSHL"_fc, &list, 1);
  std::vector<int32_t> out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list.Enum(i));
  return out;
}

// The script's schedule record, 0 without one or without a schedules module.
int32_t scheduleOf(ModuleData* self, int32_t s) {
  return sd(self)->schedules ? ScrPart(self, s, kScrSchedule) : 0;
}

// The script's time-of-day schedule: its own part, else the one its options link.
int32_t todOf(ModuleData* self, int32_t s) {
  if (int32_t t = ScrPart(self, s, kScrTimeOfDay)) return t;
  int32_t linked = 0;
  self->send("SGtO"_fc, s, kScrOptLink, kScrOptTimeOfDay, &linked);
  return linked > 0 ? linked : 0;
}

// The next change of a kind in mask at or after from: false when there is none.
bool nextChange(ModuleData* tod, int32_t t, const TDate& from, uint32_t mask, TDate* out) {
  // The result is reset before the question is put, and the kind of change found is discarded,
  // since the mask has already limited it.
  TodDate at(from);
  uint32_t kind = 0;
  out->Reset();
  return tod->send("ToNI"_fc, t, &at, &kind, out, mask) == 0 && !out->IsDefault();
}

// Moves a run date out of a closed window, or out of one that closes within a
// minute of now, to the next opening; dates before the floor stay as they are.
void adjForTod(ModuleData* self, int32_t s, TDate* date, const TDate& now) {
  ModuleData* tod = sd(self)->todSchedules;
  if (RunBeforeCutoff(*date) || !tod) return;
  const int32_t t = todOf(self, s);
  if (!t) return;
  // A date already past is judged as of now, because a late run would start now and not at its old
  // time.
  const TDate at = *date < now ? now : *date;
  uint32_t state = 0;
  tod->send("ToGS"_fc, t, &at, &state);
  if (state & kTodActive) {
    TDate closing;
    if (!nextChange(tod, t, at, kTodInactive, &closing)) return;
    // With now at 21:59:30 and the window closing at 22:00:00, the minute reaches 22:00:30 and the
    // run is moved. For a closing at 22:05:00 the date stays. A window that has no closing ahead
    // also keeps the date.
    if (plusSeconds(now, 60) < closing) return;
  }
  TDate opening;
  // The result is not tested: when no opening is found, the date becomes default, which
  // scrGetHTimeList takes as the end of that script's runs.
  nextChange(tod, t, at, kTodActive, &opening);
  *date = opening;
}

RunInfo runOf(ModuleData* self, int32_t sched, int32_t r) {
  RunInfo info;
  sd(self)->schedules->send("SkGR"_fc, sched, r, &info);
  return info;
}

// Gives the schedule ScrRunSortProc together with self and s, the two words the procedure takes as
// owner and script. It is done before asking for runs, so that tied runs can be ordered by it.
void installOrder(ModuleData* self, int32_t s, int32_t sched) {
  sd(self)->schedules->send("SkSo"_fc, sched, self, s, &ScrRunSortProc);
}

// Finds one script's next run, counting from the schedule's threshold and fitted to its
// time-of-day window. The return value is 0 in either case; callers learn that there is no run
// from *run being 0.
intptr_t scrRunWhen(ModuleData* self, int32_t s, int32_t* run, TDate* date) {
  *run = 0;
  date->Reset();
  const int32_t sched = scheduleOf(self, s);
  if (!sched) return 0;
  ModuleData* skd = sd(self)->schedules;
  const TDate now = currentDate();
  installOrder(self, s, sched);
  TDate threshold, found;
  skd->send("SkGT"_fc, sched, &threshold);
  const int32_t r = int32_t(skd->send("SkNR"_fc, sched, &threshold, 1, &now, &found));
  if (r <= 0) return 0;
  *run = r;
  *date = found;
  adjForTod(self, s, date, now);
  return 0;
}

int timeSort(const ScriptExecBlock& a, const ScriptExecBlock& b) {
  return a.when < b.when ? -1 : b.when < a.when ? 1 : 0;
}

// By date; one script's runs in its run order; other scripts' by name.
int userSort(ModuleData* self, const ScriptExecBlock& a, const ScriptExecBlock& b) {
  // Names and run entries are fetched only for equal dates, which keeps the messages they need out
  // of most comparisons of unlike dates.
  if (int c = timeSort(a, b)) return c;
  if (a.script == b.script) {
    const int32_t sched = scheduleOf(self, a.script);
    if (!sched) return 0;
    const RunInfo ra = runOf(self, sched, a.runEntry), rb = runOf(self, sched, b.runEntry);
    return ScrRunSortProc(ToWord(self), a.script, &ra, &rb);
  }
  TString na, nb;
  self->send("CSNm"_fc, a.script, &na);
  self->send("CSNm"_fc, b.script, &nb);
  return na.Compare(nb, 1);
}

// One script's place in the planning of all runs.
struct Planned {
  // A script without a schedule stays in the plan but is passed over. Once dropped is set it is
  // not cleared again, and that is what brings the planning loop to an end.
  int32_t script;
  int32_t sched;   // 0 none
  TDate cursor;    // answers are asked from here
  bool dropped = false;
};

// The schedule's answers from the cursor: one run, or each of several tied runs.
std::vector<std::pair<int32_t, TDate>> answers(ModuleData* skd, const Planned& p, const TDate& limit) {
  std::vector<std::pair<int32_t, TDate>> out;
  TDate c;
  // Asked with 0, a negative answer signals tied runs, which are then fetched by number from 1
  // until the answer is negative again. With three tied runs, 1 to 3 give entries and 4 ends the
  // loop. Entry 0 is passed on with a default date.
  int32_t r = int32_t(skd->send("SkNR"_fc, p.sched, &p.cursor, 0, &limit, &c));
  if (r >= 0) {
    out.emplace_back(r, r ? c : TDate());
    return out;
  }
  for (int which = 1; (r = int32_t(skd->send("SkNR"_fc, p.sched, &p.cursor, which, &limit, &c))) >= 0; ++which)
    out.emplace_back(r, r ? c : TDate());
  return out;
}

// Plans the next runs of the scripts together. Each round takes one answer, or one group of tied
// answers, from each script still in the plan, then sorts and trims what was found. It may return
// more than count entries because of ties. The array comes from MemAlloc and the caller releases
// it with MemFree, as scrNextRun does.
intptr_t scrGetHTimeList(ModuleData* self, const TDate* start, const TDate* limitIn, int32_t count,
                         ScriptExecBlock** out) {
  const int32_t wanted = std::max(count, 0);
  *out = static_cast<ScriptExecBlock*>(MemAlloc(sizeof(ScriptExecBlock) * size_t(std::max(wanted, 1))));
  // A count of zero or less still hands back a one-entry buffer, which the caller has to free like
  // a full one.
  if (!*out || wanted == 0) return 0;
  ModuleData* skd = sd(self)->schedules;
  const TDate limit = limitIn ? *limitIn : TDate();
  const TDate now = limitIn ? *limitIn : currentDate();
  std::vector<Planned> plan;
  for (int32_t s : allScripts(self)) {
    plan.push_back(Planned{s, scheduleOf(self, s), start ? *start : TDate()});
    if (plan.back().sched) installOrder(self, s, plan.back().sched);
  }
  std::vector<ScriptExecBlock> found;
  bool haveCutoff = false;
  TDate cutoff;
  for (bool any = true; any;) {
    any = false;
    for (Planned& p : plan) {
      if (p.dropped || !p.sched) continue;
      bool again = true;
      while (again && !p.dropped) {
        again = false;
        TDate threshold;
        skd->send("SkGT"_fc, p.sched, &threshold);
        for (auto [r, c] : answers(skd, p, limit)) {
          // An ordinary date before the schedule's threshold is not listed; the cursor jumps to
          // the threshold and the script is asked again. Dates before the fixed cutoff are exempt
          // and go through as they are.
          if (!RunBeforeCutoff(c) && c < threshold) {
            p.cursor = threshold;
            again = true;
            break;
          }
          if (!c.IsDefault()) adjForTod(self, p.script, &c, now);
          // Two things retire a script: no date left, or a date that cannot improve a full list.
          // With two wanted and 10:00 and 11:00 found, the cutoff is 11:00, and a script answering
          // 11:30 is dropped.
          if (c.IsDefault() || (int32_t(found.size()) >= wanted && haveCutoff && !(c < cutoff))) {
            p.dropped = true;
            break;
          }
          // One second past the fitted date, so the same run is not answered twice. Hourly runs
          // moved from 09:00 to an opening at 20:00 continue from 20:00:01, and the hours between
          // do not pile up at the opening.
          p.cursor = plusSeconds(c, 1);
          ScriptExecBlock b;
          b.script = p.script;
          b.runEntry = r;
          b.when = c;
          found.push_back(b);
          any = true;
        }
      }
    }
    if (!any) break;
    // Dates alone are enough for trimming. The costlier order by run and name is applied once,
    // after the last round.
    std::stable_sort(found.begin(), found.end(),
                     [](const ScriptExecBlock& a, const ScriptExecBlock& b) { return timeSort(a, b) < 0; });
    if (int32_t(found.size()) > wanted) {
      // Entries tied with the last wanted one are kept, so that userSort decides among them. With
      // one wanted and 21:00, 21:00 and 22:00 found, the cutoff is 21:00 and two entries stay.
      cutoff = found[size_t(wanted) - 1].when;
      size_t keep = size_t(wanted);
      while (keep < found.size() && found[keep].when == cutoff) ++keep;
      found.resize(keep);
    } else {
      // The list cannot be empty here, because a round that added nothing has already left the
      // loop.
      cutoff = found.back().when;
    }
    haveCutoff = true;
  }
  std::stable_sort(found.begin(), found.end(),
                   [self](const ScriptExecBlock& a, const ScriptExecBlock& b) { return userSort(self, a, b) < 0; });
  // Ties can outgrow the buffer made for the wanted count, so it is replaced by one of the exact
  // size. If that fails, the caller gets a null array and 0.
  if (found.size() > size_t(wanted)) {
    MemFree(*out);
    *out = static_cast<ScriptExecBlock*>(MemAlloc(sizeof(ScriptExecBlock) * found.size()));
    if (!*out) return 0;
  }
  // MemAlloc gives raw memory, so the blocks are constructed in place and not assigned.
  for (size_t i = 0; i < found.size(); ++i) new (&(*out)[i]) ScriptExecBlock(found[i]);
  return intptr_t(found.size());
}

// Looks for the earliest next run among the scripts that involve a client. A script counts when an
// entry of its 'SGSV' or 'SGDV' list gets a positive 'PUBy' answer for that client. Without a
// provider or a matching run, the date stays reset.
intptr_t scrNubNextRun(ModuleData* self, int32_t client, TDate* out) {
  out->Reset();
  ModuleData* pro = sd(self)->provider;
  if (!pro) return 0;
  auto usesClient = [&](int32_t s, uint32_t sel) {
    RNList vols;
    self->send(sel, s, &vols);
    for (int32_t i = 0; i < vols.Count(); ++i) {
      if (pro->send("PUBy"_fc, vols.Enum(i), client, 10) >= 1) return true;
    }
    return false;
  };
  for (int32_t s : allScripts(self)) {
    if (!usesClient(s, "SGSV"_fc) && !usesClient(s, "SGDV"_fc)) continue;
    int32_t r = 0;
    TDate when;
    self->send("SRWh"_fc, s, &r, &when);
    if (r && (out->IsDefault() || when < *out)) *out = when;
  }
  return 0;
}

intptr_t scrSatisfy(ModuleData* self, int32_t s, int32_t r, const TDate* date, intptr_t flag) {
  // scrNextTrigger puts the script's own number in runEntry for a server window. Such a block has
  // no schedule entry behind it, so there is nothing to satisfy.
  if (r == s) return 0;
  const int32_t sched = scheduleOf(self, s);
  if (!sched) return -1;
  ModuleData* skd = sd(self)->schedules;
  const int32_t dest = r ? runOf(self, sched, r).thread : 0;
  if (flag) skd->send("SkTM"_fc, sched, dest, 0);
  skd->send("SkRS"_fc, sched, dest, date, flag);
  return 0;
}

// Satisfies each script's next run again and again until that run lies after the date; a run dated
// exactly at it is skipped too.
void scrSkipPending(ModuleData* self, const TDate* date) {
  for (int32_t s : allScripts(self)) {
    int32_t last = 0;
    TDate lastWhen;
    for (;;) {
      int32_t r = 0;
      TDate when;
      self->send("SRWh"_fc, s, &r, &when);
      if (!r || *date < when) break;
      // The same entry may return with a later date, as a repeating run does, so only an unchanged
      // entry and date together count as being stuck. Without this test the loop would not end.
      if (r == last && when == lastWhen) {
        DEBUG_FAIL();  // satisfying did not move the run on
        break;
      }
      last = r;
      lastWhen = when;
      self->send("SSat"_fc, s, r, date, 1);
    }
  }
}

intptr_t scrDelExEvent(ModuleData* self, const ScriptExecBlock* block) {
  const int32_t sched = scheduleOf(self, block->script);
  if (!sched) return -1;
  ModuleData* skd = sd(self)->schedules;
  // Starting a second later keeps the occurrence being deleted from being found as its own
  // successor.
  const TDate after = plusSeconds(block->when, 1);
  TDate next;
  const bool more = skd->send("SkRW"_fc, sched, block->runEntry, &after, &next) == 0 && !next.IsDefault();
  RunInfo info = runOf(self, sched, block->runEntry);
  // A one-time run is removed outright. A repeating run keeps its entry: its date moves to the
  // next occurrence, or it is switched off when none is left.
  if (info.kind == kRunOnce) {
    skd->send("SkDR"_fc, sched, block->runEntry);
  } else {
    if (more)
      info.date = next;
    else
      info.flags |= kRunOff;
    skd->send("SkSR"_fc, sched, block->runEntry, &info);
  }
  if (ModuleData* pro = sd(self)->provider) pro->send("PmSv"_fc, block->script, self);
  return 0;
}

void scrSkedUpdate(ModuleData* self, const TDate* date) {
  for (int32_t s : allScripts(self)) {
    if (int32_t sched = scheduleOf(self, s)) sd(self)->schedules->send("SkUp"_fc, sched, date);
  }
}

// The script's time-of-day schedule with its module, or false.
bool todFor(ModuleData* self, int32_t s, ModuleData** tod, int32_t* t) {
  *tod = sd(self)->todSchedules;
  *t = *tod ? todOf(self, s) : 0;
  return *t != 0;
}

// Without a time-of-day schedule this returns -1 and leaves *state as it was, so the result has to
// be tested before the state is read.
intptr_t scrTrigGetState(ModuleData* self, int32_t s, const TDate* date, uint32_t* state) {
  ModuleData* tod;
  int32_t t;
  if (!todFor(self, s, &tod, &t)) return -1;
  *state = 0;
  return tod->send("ToGS"_fc, t, date, state);
}

intptr_t scrTrigGetFlags(ModuleData* self, int32_t s, uint32_t* flags) {
  ModuleData* tod;
  int32_t t;
  if (!todFor(self, s, &tod, &t)) return -1;
  *flags = 0;
  return tod->send("ToGF"_fc, t, flags);
}

intptr_t scrTrigGetNext(ModuleData* self, int32_t s, const TDate* date, uint32_t* kind, TDate* out, uint32_t mask) {
  ModuleData* tod;
  int32_t t;
  if (!todFor(self, s, &tod, &t)) return -1;
  out->Reset();
  TodDate from(*date);
  return tod->send("ToNI"_fc, t, &from, kind, out, mask);
}

// Returns 0 even when the window has no closing ahead; that case shows as a default date in out.
intptr_t scrTrigGetStop(ModuleData* self, int32_t s, const TDate* date, TDate* out) {
  ModuleData* tod;
  int32_t t;
  if (!todFor(self, s, &tod, &t)) return -1;
  nextChange(tod, t, *date, kTodInactive, out);
  return 0;
}

// Rank of a backup run's action kind: a new set first, then recycling, then the others.
int backupRank(uint32_t action) {
  const int kind = int(action & 0xFF);
  // Only the low byte counts. Kinds 0, 1, 2 and 3 rank 0, -1, -2 and 3, so they sort as 2, 1, 0,
  // 3.
  return kind == 2 ? -2 : kind == 1 ? -1 : kind;
}

}  // namespace

// Orders two runs by destination first: runs without one lead, and the others go by destination
// name. Only runs to the same destination are compared by action.
int ScrRunSortProc(intptr_t owner, intptr_t script, const RunInfo* a, const RunInfo* b) {
  auto* self = FromWord<ModuleData*>(owner);
  if (a->thread != b->thread) {
    if (a->thread == 0) return -1;
    if (b->thread == 0) return 1;
    TString na, nb;
    if (ModuleData* pro = ScrDataOf(self)->provider) {
      pro->send("PGNm"_fc, a->thread, &na, 0);
      pro->send("PGNm"_fc, b->thread, &nb, 0);
    }
    return na.Compare(nb, 1);
  }
  if (a->action == b->action) return 0;
  if (ScrType(self, int32_t(script)) == kScrBackup) {
    const int ra = backupRank(a->action), rb = backupRank(b->action);
    return ra < rb ? -1 : ra > rb ? 1 : 0;
  }
  // Equal actions have already returned 0, so this needs to tell only smaller from larger.
  return int32_t(a->action) < int32_t(b->action) ? -1 : 1;
}

// The earliest opening of a validated backup-server script's window (open now counts
// as now with openNow): 1 and the block, else 0 and a cleared block.
intptr_t scrNextTrigger(ModuleData* self, const TDate& now, ScriptExecBlock* out, bool openNow) {
  out->Reset();
  ModuleData* tod = sd(self)->todSchedules;
  if (self->send("STED"_fc, 0) == 0 || !tod) return 0;
  bool found = false;
  for (int32_t s : allScripts(self)) {
    const int32_t t = ScrPart(self, s, kScrTimeOfDay);
    if (ScrType(self, s) != kScrServer || !t) continue;
    int32_t key = 0;
    if (self->send("SVal"_fc, s, 0, &key, 0) != 0) continue;
    uint32_t state = 0;
    tod->send("ToGS"_fc, t, &now, &state);
    const bool open = (state & 1) != 0;
    TDate candidate;
    if (openNow && open) {
      candidate = now;
    } else if (!nextChange(tod, t, now, kTodActive, &candidate) && open) {
      // An open window with no further opening ahead would otherwise yield no date, so it is
      // offered again one hour from now.
      candidate = plusSeconds(now, 3600);
    }
    if (candidate.IsDefault()) continue;
    if (!found || candidate < out->when) {
      out->script = s;
      // The script number doubles as the run entry, which is the mark scrSatisfy recognises.
      out->runEntry = s;
      out->when = candidate;
      found = true;
    }
  }
  return found ? 1 : 0;
}

// Combines two sources by flag bits: 1 asks for server windows, 2 for scheduled runs, and 4 lets a
// window that is open now count as now. Bit 4 has an effect only together with bit 1. Returns 1
// when a block was found.
intptr_t scrNextRun(ModuleData* self, const TDate* now, ScriptExecBlock* out, uint32_t flags) {
  out->Reset();
  const TDate at = now ? *now : currentDate();
  intptr_t result = 0;
  if (flags & 1) result = scrNextTrigger(self, at, out, (flags & 4) != 0);
  if (flags & 2) {
    ScriptExecBlock* list = nullptr;
    const intptr_t n = self->send("SGEL"_fc, nullptr, &at, 1, &list);
    if (n > 0 && list) {
      // On equal dates the scheduled run wins: a window opening at 20:00 gives way to a run at
      // 20:00, but stays ahead of one at 20:01.
      if (result == 0 || !(out->when < list[0].when)) *out = list[0];
      result = 1;
    }
    MemFree(list);
  }
  return result;
}

// scrNextRun and scrSkipPending reach the planning handlers by these selectors, as do the run and
// validation handlers, so argument order must stay in step with those senders.
void ScrDefineSchedules(ClassData* cls) {
  ModDefine(cls, "SGEL"_fc, Hnd<scrGetHTimeList>);
  ModDefine(cls, "SDEE"_fc, Hnd<scrDelExEvent>);
  ModDefine(cls, "SSat"_fc, Hnd<scrSatisfy>);
  ModDefine(cls, "SSkU"_fc, Hnd<scrSkedUpdate>);
  ModDefine(cls, "SSkP"_fc, Hnd<scrSkipPending>);
  ModDefine(cls, "SRWh"_fc, Hnd<scrRunWhen>);
  ModDefine(cls, "SNxR"_fc, Hnd<scrNextRun>);
  ModDefine(cls, "SNNR"_fc, Hnd<scrNubNextRun>);
  ModDefine(cls, "STGS"_fc, Hnd<scrTrigGetState>);
  ModDefine(cls, "STGF"_fc, Hnd<scrTrigGetFlags>);
  ModDefine(cls, "STGN"_fc, Hnd<scrTrigGetNext>);
  ModDefine(cls, "SGST"_fc, Hnd<scrTrigGetStop>);
}
