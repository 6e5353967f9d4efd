// '@XTG': what the backup server's ticks do: its tables, the collection of triggers
// from the scripts and their events, the scripts' windows, the destination and
// source checks, the choice of destination, the client's countdown, and starting
// and ending the backups it runs.
#include <algorithm>
#include <string>

#include "almo/almoskrv.h"
#include "devices/devices.h"
#include "foreman/scripts.h"
#include "foreman/xtgint.h"
#include "spine/debuglog.h"
#include "spine/progress.h"
#include "spine/threads.h"
#include "vaults/arcpro.h"

namespace {

constexpr int32_t kUnattended = -3;
constexpr uint32_t kClientAttr = 0x200;      // provider attribute of a client or station
constexpr uint32_t kSetMarkedBad = 0x400;    // storage-set provider flag
constexpr int32_t kClientRefused = -512;     // the client refuses the server
constexpr int32_t kClientNoDeferral = -528;  // the client has no deferral to give
constexpr int32_t kNameDisplay = 0x40003;
constexpr int32_t kServerAction = 20;        // the media action of a server's backup
// TDate converts to and from FILETIME, which counts in units of 100 nanoseconds, so ten million of
// them make a second.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr uint32_t kPoolTrig = "PTgS"_fc;
constexpr uint32_t kPoolDest = "PTgD"_fc;
constexpr int32_t kSetupClass = 10;  // report class of a backup that could not be set up
constexpr uint32_t kPoolScript = "PTgT"_fc;

ExtgData* xd(ModuleData* self) { return ExtgOf(self); }
ExecData* ed(ModuleData* self) { return ExecDataOf(self); }
ModuleData* scriptsOf(ModuleData* self) { return ed(self)->scripts; }
ModuleData* providersOf(ModuleData* self) { return ed(self)->providers; }

// The sum is done on signed 64-bit ticks, so a negative s moves the date back, as nextRuns does
// with -60.
TDate addSeconds(const TDate& d, int64_t s) { return TDate::FromFileTime(uint64_t(int64_t(d.ToFileTime()) + s * kTicksPerSecond)); }

// ---- Options ----

// A word option of the script ('SGtO', 'OSht'); unreadable counts as 0.
int32_t optValue(ModuleData* self, int32_t script, uint32_t code) {
  int32_t v = 0;
  ModuleData* scripts = scriptsOf(self);
  if (!scripts || scripts->send("SGtO"_fc, script, kScrOptWord, code, &v) != 0) return 0;
  return v;
}

// An interval option in seconds: value times unit, fallback when it is 0.
int64_t optInterval(ModuleData* self, int32_t script, uint32_t code, int64_t unitSeconds, int64_t fallback) {
  // The product is taken in 64 bits. With unit 60 and fallback 1800, an option of 5 gives 300
  // seconds, while 0, a negative value or an unreadable option gives 1800.
  const int32_t v = optValue(self, script, code);
  return v > 0 ? int64_t(v) * unitSeconds : fallback;
}

// ---- Provider helpers ----

int32_t containerOf(ModuleData* self, int32_t volume) {
  // A ref that carries the client attribute is its own container. Triggers made for such a source
  // therefore have client equal to volume, which is the case in which sourceCheck asks for the
  // client's volume list.
  ModuleData* pro = providersOf(self);
  if (!pro) return volume;
  if (uint32_t(pro->send("PGAb"_fc, volume)) & kClientAttr) return volume;
  return int32_t(pro->send("PoMP"_fc, volume, kClientAttr, kClientAttr));
}

TString nameOf(ModuleData* self, int32_t ref) {
  TString name;
  if (ModuleData* pro = providersOf(self)) pro->send("PGNm"_fc, ref, &name, kNameDisplay);
  return name;
}

// The script's sources as volume refnums ('SGSV', then the station object's 'SgVR').
void sourcesOf(ModuleData* self, int32_t script, RNList* out) {
  // Emptied first, so that a caller never sees old entries when neither the scripts nor the
  // station object is there.
  out->SetSize(0);
  if (ModuleData* scripts = scriptsOf(self)) scripts->send("SGSV"_fc, script, out);
  if (auto* stations = FromWord<ModuleData*>(Lookup("TSTO"_fc, "TRot"_fc))) stations->send("SgVR"_fc, out, -1, -1, 0);
}

// Script and volume together are the key, so a volume used by two scripts has two triggers. The
// index holds only until the table is sorted or a row is erased; the entry number is what stays
// with a trigger.
int32_t findTrigger(ModuleData* self, int32_t script, int32_t volume) {
  const auto& t = xd(self)->triggers;
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].script == script && t[i].volume == volume) return int32_t(i);
  return -1;
}

// The two lists are compared as pointers. A change to the contents of a list that both copies
// share is not seen as a difference here.
bool sameTrig(const TrigItem& a, const TrigItem& b) {
  return a.entry == b.entry && a.scriptEntry == b.scriptEntry && a.state == b.state && a.flags == b.flags &&
         a.runItems == b.runItems && a.script == b.script && a.client == b.client && a.volume == b.volume &&
         a.latestEvent == b.latestEvent && a.destination == b.destination && a.sortClass == b.sortClass &&
         a.lastCheck == b.lastCheck && a.due == b.due && a.latestRun == b.latestRun &&
         a.requested == b.requested && a.latestExecution == b.latestExecution && a.events == b.events &&
         a.volumes == b.volumes;
}
bool sameScript(const ScriptItem& a, const ScriptItem& b) {
  return a.entry == b.entry && a.state == b.state && a.spare == b.spare && a.nextChange == b.nextChange &&
         a.nextChangeKind == b.nextChangeKind && a.nextOpening == b.nextOpening && a.script == b.script &&
         a.todFlags == b.todFlags;
}
bool sameDest(const DestItem& a, const DestItem& b) {
  return a.entry == b.entry && a.state == b.state && a.lastResult == b.lastResult && a.storageSet == b.storageSet &&
         a.spare == b.spare;
}

// A client's date: seconds since 1 January 1904 on the local calendar.
TDate fromClientDate(uint32_t seconds) {
  // The seconds are widened before the multiplication, so the whole 32-bit range fits. 86400, for
  // example, gives 2 January 1904.
  TCalendar c(1904, 1, 1);
  c.AddMilliseconds(int64_t(seconds) * 1000);
  return c.ToDate();
}

// ---- Collection ----

void collect(ModuleData* self) {
  // Drops the triggers whose source has left the scripts and announces the rest. ExtgBeginPoll
  // sets kTrigStillSource on every source it finds; the flag is cleared here, so a source must be
  // found again before the next collection to stay.
  ExtgData* d = xd(self);
  TransBlock("PTrg"_fc, "TgXF"_fc, 1);
  TransBlock(kPoolTrig, "TgSo"_fc, 1);
  TransBlock(kPoolTrig, "TgCh"_fc, 0, 1);
  // Walked from the end, because erasing a row moves only the rows behind it, and those have been
  // visited.
  for (size_t k = d->triggers.size(); k-- > 0;) {
    TrigItem& t = d->triggers[k];
    if (t.flags & 1) DebugLogf(0x503, "extgTrigCollect: a trigger has flag 1");
    // The old flags decide what is announced below, so they are kept before the clearing.
    const uint32_t was = t.flags;
    t.flags &= ~(kTrigChanged | kTrigStillSource | kTrigNew);
    if (!(was & kTrigStillSource)) {
      // Announced while the row still exists. The lists are freed by hand because TrigItem holds
      // plain pointers that its copies share.
      TransBlock(kPoolTrig, "TgXD"_fc, t.entry, self, kPoolTrig);
      delete t.events;
      delete t.volumes;
      d->triggers.erase(d->triggers.begin() + ptrdiff_t(k));
      continue;
    }
    // New wins over changed: a trigger with both flags is announced only as added.
    if (was & kTrigNew)
      TransBlock(kPoolTrig, "TgXA"_fc, t.entry, self, kPoolTrig);
    else if (was & kTrigChanged)
      TransBlock(kPoolTrig, "TgCh"_fc, t.entry, 0);
  }
  // The erasing may have left current behind the last row. For an empty table it becomes 0, which
  // pollOne handles before it uses the index.
  if (size_t(d->current) >= d->triggers.size()) d->current = 0;
  TransBlock(kPoolTrig, "TgSo"_fc, 0);
  TransBlock(kPoolTrig, "TgSt"_fc, self);
  TransBlock("PTrg"_fc, "TgXF"_fc, 0);
}

void readEvents(ModuleData* self) {
  // Expects the events lists to be empty, as ExtgBeginPoll leaves them, since it only adds.
  // latestRun and the failed flag are kept from earlier polls and give way only to a later event.
  ExtgData* d = xd(self);
  ModuleData* scripts = scriptsOf(self);
  if (!scripts) return;
  for (int32_t n = 0;; ++n) {
    ScriptEvent ev;
    const int32_t item = int32_t(scripts->send("SEEv"_fc, n, 0, 0, 0, &ev));
    if (!item) break;
    int32_t i = findTrigger(self, ev.script, ev.volume);
    if (i >= 0) {
      TrigItem& t = d->triggers[size_t(i)];
      // Strictly earlier, so reading the same newest event again in the next poll does not mark
      // the trigger as changed.
      if (t.latestRun.IsDefault() || t.latestRun < ev.begin) {
        t.latestRun = ev.begin;
        t.latestEvent = item;
        t.flags = ev.result ? t.flags | kTrigLatestFailed : t.flags & ~kTrigLatestFailed;
        t.flags |= kTrigChanged;
      }
      t.events->Add(item);
      continue;
    }
    // The event's volume is no source of the script itself, so the event is credited to the
    // trigger of the client above it, if the script has one. An event that matches neither is
    // passed over.
    ModuleData* pro = providersOf(self);
    const int32_t above = pro ? int32_t(pro->send("PoMP"_fc, ev.volume, kClientAttr, kClientAttr)) : 0;
    i = above > 0 ? findTrigger(self, ev.script, above) : -1;
    if (i < 0) continue;
    TrigItem& t = d->triggers[size_t(i)];
    // A run of a client can leave one event for each of its volumes. A later beginning starts the
    // record afresh with runItems 1; other events with the same executionStart are added to it
    // below.
    if (t.latestRun.IsDefault() || t.latestRun < ev.begin) {
      t.latestRun = ev.begin;
      t.latestExecution = ev.executionStart;
      t.latestEvent = item;
      t.runItems = 1;
      t.flags = ev.result ? t.flags | kTrigLatestFailed : t.flags & ~kTrigLatestFailed;
      t.flags |= kTrigChanged;
    } else if (ev.executionStart == t.latestExecution) {
      ++t.runItems;
      // A good result leaves the flag alone here, so one failed volume is enough to have the
      // client tried again after the retry wait.
      if (ev.result) t.flags |= kTrigLatestFailed;
      t.flags |= kTrigChanged;
    }
    t.events->Add(item);
  }
}

void nextRuns(ModuleData* self, const TDate& now) {
  for (TrigItem& t : xd(self)->triggers) {
    // A refused trigger is not scheduled again, and a due date that came with kTrigUserDue must
    // not be replaced by a computed one.
    if (t.state == kTrigRefused || (t.flags & kTrigUserDue)) continue;
    TDate next;
    if (t.latestRun.IsDefault()) {
      // A source that has never run is due at once. The date is put a minute back and cut to the
      // whole minute: at 10:05:30 it becomes 10:04:00. The rounding keeps the date equal within a
      // minute, so repeated calls do not flag a change.
      const uint64_t minute = uint64_t(60 * kTicksPerSecond);
      const uint64_t back = addSeconds(now, -60).ToFileTime();
      next = TDate::FromFileTime(back - back % minute);
    } else if (t.flags & kTrigLatestFailed) {
      // 'BkRI' counts minutes, and without it the wait is 30 minutes: a failed run begun at 14:00
      // is due again at 14:30.
      next = addSeconds(t.latestRun, optInterval(self, t.script, "BkRI"_fc, 60, 30 * 60));
      // Held means that the script's window is shut, and that must outlast the scheduling;
      // ExtgScriptVate lifts it when the window opens.
      if (t.state != kTrigHeld) t.state = kTrigRetry;
    } else {
      // 'BkIn' counts hours and one hour is the least. With 24, a run begun at 20:00 is due at
      // 20:00 the next day.
      next = addSeconds(t.latestRun, std::max<int64_t>(optInterval(self, t.script, "BkIn"_fc, 3600, 3600), 3600));
      if (t.state != kTrigHeld) t.state = kTrigWait;
    }
    if (!(next == t.due)) {
      t.due = next;
      t.flags |= kTrigChanged;
    }
  }
}

// ---- Destinations ----

int32_t destIndexOf(ModuleData* self, int32_t set) {
  const auto& dd = xd(self)->dests;
  for (size_t i = 0; i < dd.size(); ++i)
    if (dd[i].storageSet == set) return int32_t(i);
  return -1;
}

// One destination's check into c: 0, or -1201 when stopped (state 0 then).
int32_t destUpdate(ModuleData* self, DestItem* c) {
  ModuleData* pro = providersOf(self);
  // Works on the caller's copy, so that ExtgPollDests can compare it with the row and announce
  // only real differences. The old result is cleared first, since the marked-bad case sets none.
  c->lastResult = 0;
  if (!pro) {
    c->state = kDestNotOpened;
    c->lastResult = kErrNotFound;
    return 0;
  }
  // Asked before the opening, so a set marked bad is never opened.
  if (uint32_t(pro->send("PoMg"_fc, "ApGF"_fc, c->storageSet)) & kSetMarkedBad) {
    c->state = kDestMarkedBad;
    return 0;
  }
  ModuleData* set = nullptr;
  const int32_t r = int32_t(pro->send("PInO"_fc, c->storageSet, &set, kUnattended));
  if (r != 0 || !set) {
    if (r == kExecStopped) {
      // A stop says nothing about the set. Left unchecked, it is taken up again by the next
      // ExtgPollDests.
      c->state = kDestUnchecked;
      return r;
    }
    c->state = kDestNotOpened;
    // An open that reports success but gives no object is recorded as not found, so a destination
    // that did not open never shows the result 0.
    c->lastResult = r ? r : kErrNotFound;
    return 0;
  }
  // Not ready is assumed until the answer is 0; every other answer but a stop leaves it so and is
  // kept in lastResult.
  c->state = kDestNotReady;
  // Names the set only while its question is out; it is 0 again as soon as the set is closed.
  xd(self)->checkedDest = c->storageSet;
  const int32_t answer = int32_t(set->send("RDPf"_fc, -1, 7));
  if (answer == 0) c->state = kDestReady;
  pro->send("PInC"_fc, c->storageSet);
  xd(self)->checkedDest = 0;
  c->lastResult = answer;
  if (answer == kExecStopped) {
    c->state = kDestUnchecked;
    return answer;
  }
  return 0;
}

void mediaReady(ModuleData* self, int32_t set) {
  ExtgData* d = xd(self);
  ModuleData* scripts = scriptsOf(self);
  int32_t first = -1;
  for (size_t i = 0; i < d->triggers.size(); ++i) {
    TrigItem& t = d->triggers[i];
    // Only triggers that found no destination are woken, and of those only the ones whose script
    // lists this set.
    if (t.state != kTrigNoDest) continue;
    RNList sets;
    if (scripts) scripts->send("SGDA"_fc, t.script, &sets);
    if (sets.Find(set) < 0) continue;
    t.state = kTrigCheck;
    // Without this the check interval in checkItem could keep the trigger waiting although a
    // destination has just turned up.
    t.lastCheck.Reset();
    ExtgBroadcastChange(self, kPoolTrig, t.entry);
    if (first < 0) first = int32_t(i);
  }
  if (first < 0) return;
  // The position is only moved back, never forward, so the first woken trigger comes up next
  // without skipping any that were about to be checked.
  if (first < d->current) d->current = first;
  d->sweep = 1;
  ExtgSetAction(self, 1, true);
}

void mediaLost(ModuleData* self, int32_t set) {
  for (TrigItem& t : xd(self)->triggers) {
    // Depends on the numeric order of the states: from kTrigHeld upwards they are left alone.
    // Unlike in mediaReady, lastCheck is kept, so the check interval still applies.
    if (t.state >= kTrigHeld || t.destination != set) continue;
    t.state = kTrigCheck;
    ExtgBroadcastChange(self, kPoolTrig, t.entry);
  }
}

// The ready destination of the trigger's script least recently used for its source.
int32_t bestArc(ModuleData* self, const TrigItem& t) {
  // For each ready set the latest event of this trigger on it is found, and the set with the
  // earliest such date wins. With A used on Monday, B on Tuesday and C never, C is chosen, which
  // needs an unset date to compare before a real one. On a tie the set listed first stays. The
  // result is 0 when no set is ready.
  ExtgData* d = xd(self);
  ModuleData* scripts = scriptsOf(self);
  if (!scripts) return 0;
  RNList sets;
  scripts->send("SGDA"_fc, t.script, &sets);
  int32_t kept = 0;
  TDate keptDate;
  for (int32_t k = 0; k < sets.Count(); ++k) {
    const int32_t s = sets.Enum(k);
    const int32_t di = destIndexOf(self, s);
    // The state comes from the table, so ExtgPollDests has to run before the triggers are checked.
    if (di < 0 || d->dests[size_t(di)].state != kDestReady) continue;
    TDate latest;
    for (int32_t e = 0; t.events && e < t.events->Count(); ++e) {
      ScriptEvent ev;
      if (scripts->send("SFEv"_fc, t.events->Enum(e), &ev) != 0 || ev.storageSet != s) continue;
      if (latest < ev.begin) latest = ev.begin;
    }
    if (!kept || latest < keptDate) {
      kept = s;
      keptDate = latest;
    }
  }
  return kept;
}

// ---- Sources ----

// Opens the source and its client and asks the client: 0 and *answer, or the code.
int32_t sourceCheck(ModuleData* self, int32_t container, int32_t volume, int32_t* answer, RNList* volumes) {
  ExtgData* d = xd(self);
  ModuleData* pro = providersOf(self);
  *answer = 15;
  volumes->SetSize(0);
  if (!pro) return kErrNotFound;
  ModuleData* obj = nullptr;
  int32_t r = int32_t(pro->send("PInO"_fc, volume, &obj, kUnattended));
  if (r) return r;
  // The volume is opened only to learn whether it can be reached and is closed at once. The
  // questions below go to the container, which stays open until they are answered.
  pro->send("PInC"_fc, volume);
  obj = nullptr;
  r = int32_t(pro->send("PInO"_fc, container, &obj, kUnattended));
  if (r) return r;
  d->checkedSource = container;
  // Stays 15 when there is no client object to ask; checkItem takes 15 as no news and keeps the
  // requested date it had.
  int32_t given = 15;
  r = obj ? int32_t(obj->send("nDfG"_fc, &given)) : 0;
  if (r == 0) {
    *answer = given;
  } else if (r == kClientNoDeferral) {
    // Having no deferral is not a failure. The answer 3 falls to the default case of checkItem's
    // switch, which defers the trigger without a date.
    r = 0;
    *answer = 3;
  }
  if (r == kClientRefused) {
    const TString name = nameOf(self, container);
    ExecReport(self, kExecErrClassClient, "TRto"_fc, &name);
  } else if (container == volume) {
    // Only a source that is itself a client has its volumes listed; for a plain volume the list
    // stays empty and checkItem skips its search for new volumes.
    if (uint32_t(pro->send("PGAb"_fc, container)) & kClientAttr) {
      ModuleData* lister = nullptr;
      TransBlock(ToWord(pro), "VpGL"_fc, container, &lister);
      r = lister ? int32_t(lister->send("VGtL"_fc, container, volumes, 0, kUnattended))
                 : int32_t(pro->send("PoMg"_fc, "VGtL"_fc, container, volumes, 0, kUnattended));
    }
  }
  // Reached by every path after the container was opened, refusal included, so each successful
  // open has its close. The earlier returns leave nothing open.
  pro->send("PInC"_fc, container);
  d->checkedSource = 0;
  return r;
}

// Checks the trigger at i: 1 checked, 0 left as it was, -1201 stopped.
int32_t checkItem(ModuleData* self, int32_t i) {
  ExtgData* d = xd(self);
  // The check is worked out on a copy and written back at the end, so that a stop can leave the
  // row untouched and unchanged results are not broadcast. The copy shares its two lists with the
  // row.
  TrigItem t = d->triggers[size_t(i)];
  if (t.state == kTrigHeld || t.state == kTrigRefused) return 0;
  const TDate now = ExtgNow();
  // After a failure the client is not contacted before the retry date.
  if (now < t.due && (t.flags & kTrigLatestFailed)) {
    t.state = kTrigRetry;
  } else {
    // The slow interval, 300 seconds unless 'RmCI' says otherwise, is for sources with nothing
    // expected soon: put off to a known date, not yet due, or without volumes. The others are
    // asked every 90 seconds or as 'SoPI' says.
    const bool slow = (t.state == kTrigDeferred && !t.requested.IsDefault()) || now < t.due ||
                      !t.volumes || t.volumes->Count() == 0;
    const int64_t interval = slow ? optInterval(self, t.script, "RmCI"_fc, 1, 300)
                                  : optInterval(self, t.script, "SoPI"_fc, 1, 90);
    // An unset lastCheck passes at once, which is how other code forces a check at the trigger's
    // next turn.
    if (!t.lastCheck.IsDefault() && now < addSeconds(t.lastCheck, interval)) return 0;
    const int32_t byKey = optValue(self, t.script, "BkEy"_fc);
    t.lastCheck = now;
    t.destination = bestArc(self, t);
    // A provisional state: it matters only if there is no destination or the client fails. A
    // waiting trigger then stays waiting for lack of a destination, and a refusal counts as
    // unreachable. When the client answers, the state is worked out anew.
    t.state = now < t.due && (byKey || !(t.requested < t.due)) ? kTrigWait : kTrigCheck;
    if (!t.destination) {
      if (t.state == kTrigCheck) t.state = kTrigNoDest;
    } else {
      ExtgSetAction(self, 6, false);
      TransBlock(kPoolTrig, "TgXK"_fc, t.entry, self);
      int32_t answer = 15;
      RNList client;
      const int32_t r = sourceCheck(self, t.client, t.volume, &answer, &client);
      ExtgSetAction(self, 0, false);
      // Returned before the write-back, so the row keeps its old lastCheck and pollOne can check
      // it again at once.
      if (r == kExecStopped) return r;
      if (r) {
        t.state = t.state == kTrigCheck && r == kClientRefused ? kTrigRefused : kTrigUnreachable;
      } else {
        t.state = kTrigCheck;
        // A due date set by the user overrides what the client says, unless the client has put the
        // backup off in the countdown since.
        if ((t.flags & kTrigUserDue) && !(t.flags & kTrigPutOff)) answer = 0;
        // The low four bits are the kind of answer. For kind 0 the rest is a client date, which
        // therefore falls on multiples of 16 seconds, and an answer of plain 0 means no date. Kind
        // 1 requests a backup now, kind 2 drops the request and kind 15 keeps it.
        switch (answer & 15) {
          case 0:
            if (answer == 0)
              t.requested.Reset();
            else
              t.requested = fromClientDate(uint32_t(answer) & ~15u);
            break;
          case 1: t.requested = now; break;
          case 2: t.requested.Reset(); break;
          case 15: break;
          default:
            t.requested.Reset();
            t.state = kTrigDeferred;
        }
        if (t.state == kTrigCheck) {
          // The order matters: a requested date still ahead defers even a trigger that is already
          // due. Past that, a due date reached makes it due. Before the due date an arrived
          // request does so too, unless 'BkEy' is set: due at 20:00 and asked for at 18:00, it
          // runs at 18:00 without the option and waits with it.
          if (now < t.requested) t.state = kTrigDeferred;
          else if (!(now < t.due)) t.state = kTrigDue;
          else if (byKey) t.state = kTrigWait;
          else if (t.requested.IsDefault()) t.state = kTrigWait;
          else if (!(now < t.requested)) t.state = kTrigDue;
          else t.state = kTrigWait;
        }
        if (client.Count() > 0 && t.state != kTrigDeferred) {
          RNList own;
          sourcesOf(self, t.script, &own);
          // Takes the script's own sources out of the client's list, since those volumes have
          // triggers of their own.
          own.Remove(&client);
          RNList fresh;
          client.Copy(&fresh);
          for (int32_t e = 0; t.events && e < t.events->Count(); ++e) {
            ScriptEvent ev;
            if (scriptsOf(self)->send("SFEv"_fc, t.events->Enum(e), &ev) == 0) fresh.Del(ev.volume);
          }
          // A volume without an event yet makes the trigger due at once, even before its date and
          // with 'BkEy' set. If the client lists C, D and E, D is a source itself and C has an
          // event, E is left and the state becomes due. With no volume left to this trigger, it
          // waits.
          if (fresh.Count() > 0)
            t.state = kTrigDue;
          else if (client.Count() == 0)
            t.state = kTrigWait;
          // Fills the list that the row shares, which executeTrigger later hands over for the
          // backup.
          if (t.volumes) client.Copy(t.volumes);
        }
      }
    }
  }
  TrigItem& entry = d->triggers[size_t(i)];
  if (entry.entry != t.entry) DebugLogf(0x503, "extgCheckItem: the table moved");
  // Copied before the comparison, so that a check which changed nothing but its time is not
  // broadcast.
  entry.lastCheck = t.lastCheck;
  if (!sameTrig(entry, t)) {
    entry = t;
    ExtgBroadcastChange(self, kPoolTrig, t.entry);
  }
  return 1;
}

// Checks the trigger at current: its index when it came out due, -1 otherwise, or
// -1201 when stopped.
int32_t pollOne(ModuleData* self) {
  ExtgData* d = xd(self);
  if (d->triggers.empty()) {
    ExtgSetAction(self, 2, true);
    return -1;
  }
  const int32_t i = d->current < int32_t(d->triggers.size()) ? d->current : 0;
  // Moved on before the check, and put back if the check is stopped, so the next poll starts with
  // the same trigger.
  d->current = i + 1 < int32_t(d->triggers.size()) ? i + 1 : 0;
  const int32_t r = checkItem(self, i);
  if (r < 0) {
    d->current = i;
    return r;
  }
  // Back at 0 means that a round of the table is done: the action gathered in sweep is shown, and
  // gathering starts again from 8.
  if (d->current == 0) {
    ExtgSetAction(self, d->sweep, true);
    d->sweep = 8;
  }
  const int32_t state = d->triggers[size_t(i)].state;
  switch (state) {
    case 1:
    case kTrigDue:
    case kTrigDeferred:
    case kTrigUnreachable:
    case kTrigRefused:
      // The values of sweep have ranks: 1 beats all others, 9 gives way only to 1, and 2 replaces
      // only 8. A round that meets waiting, no destination and waiting goes 8, 2, 9 and stays at
      // 9. Held triggers change nothing.
      d->sweep = 1;
      ExtgSetAction(self, 1, true);
      break;
    case kTrigNoDest:
      if (d->sweep != 1) d->sweep = 9;
      break;
    case kTrigRetry:
    case kTrigWait:
      if (d->sweep == 8) d->sweep = 2;
      break;
    default: break;
  }
  return state == kTrigDue ? i : -1;
}

// The client's countdown before a due trigger's backup: 0 to go on.
int32_t testExecute(ModuleData* self, int32_t i) {
  ExtgData* d = xd(self);
  ModuleData* pro = providersOf(self);
  ModuleData* scripts = scriptsOf(self);
  ExtgSetAction(self, 3, true);
  TrigItem& t = d->triggers[size_t(i)];
  const int32_t seconds = optValue(self, t.script, "CDwT"_fc);
  TString message, name;
  if (scripts) {
    scripts->send("SGtO"_fc, t.script, kScrOptText, "CDwM"_fc, &message);
    scripts->send("CSNm"_fc, t.script, &name);
  }
  if (!pro) return kErrNotFound;
  ModuleData* conn = nullptr;
  int32_t r = int32_t(pro->send("PInO"_fc, t.client, &conn, kUnattended));
  // Kept apart from r, which the next request may overwrite, because a client that was opened must
  // be closed even if that request fails.
  const bool opened = r == 0;
  if (opened && conn) r = int32_t(conn->send("nRsv"_fc, nullptr, &name, 0));
  if (r == 0) {
    const std::u16string mark = TString(kExecTextGroup, "SStN"_fc).Str();
    std::u16string text = message.Str();
    // An empty mark would be found at every position and the replacing would never end. Searching
    // on from behind the inserted name does the same service when the name itself contains the
    // mark.
    if (!mark.empty())
      for (size_t at = text.find(mark); at != std::u16string::npos; at = text.find(mark, at + name.Length()))
        text.replace(at, mark.size(), name.Str());
    const TString shown(text);
    // Without a client object there is nobody to ask, and the backup goes on as if the answer were
    // 0.
    const int32_t answer = conn ? int32_t(conn->send("nCdw"_fc, seconds, &shown, d->progress)) : 0;
    if (answer == 0) {
      const intptr_t q = conn ? conn->send("nDfS"_fc, 0) : 0;
      // Only logged: failing to set the client's deferral does not hold up the backup.
      if (q) DebugLogf(0x505, "extgTestExecute: can't defer, %E", q);
    } else if (answer != kExecStopped && answer != 1) {
      TrigItem& u = d->triggers[size_t(i)];
      // With this flag checkItem listens to the client again even for a trigger made due by the
      // user. lastCheck is cleared below so that the client is asked at the trigger's next turn.
      u.flags |= kTrigPutOff;
      u.state = kTrigDeferred;
      u.lastCheck.Reset();
      ExtgBroadcastChange(self, kPoolTrig, u.entry);
      const TString source = nameOf(self, u.volume);
      const TDate now = ExtgNow();
      ExecLogLine(self, "LgDf"_fc, ExecDateWord(now), ExecDateWord(now), &source);
    }
    pro->send("PInC"_fc, t.client);
    // A stop and the answer 1 come back without any change to the trigger, which stays due; only 0
    // lets ExtgTop start the backup.
    return answer;
  }
  // A stop is not the client's fault, so it is neither reported nor allowed to change the state.
  if (r != kExecStopped) {
    const TString client = nameOf(self, t.client);
    ExecReport(self, kExecErrClassClient, "NuNR"_fc, &client, r);
    TrigItem& u = d->triggers[size_t(i)];
    u.state = kTrigUnreachable;
    ExtgBroadcastChange(self, kPoolTrig, u.entry);
  }
  if (opened) pro->send("PInC"_fc, t.client);
  return r;
}

// ---- Executions ----

void preExecute(ModuleData* self) {
  // Ends the poll before the backup, because ExtgBeginPoll does nothing while one is open.
  // Sources, events and due dates are thus read anew after the run.
  ExtgEndPoll(self);
  ExtgSetAction(self, 4, true);
  TransBlock("PExe"_fc, "TgPE"_fc);
}

int32_t startExecution(ModuleData* self, int32_t script, int32_t run) {
  ExtgData* d = xd(self);
  ModuleData* exec = nullptr;
  const intptr_t made = gExecClass->send("ExMk"_fc, &exec, ed(self)->store, script, run, 1);
  // A missing object is turned into -1, so that leadOn never takes it for a started execution.
  if (made || !exec) return made ? int32_t(made) : -1;
  auto* progress = FromWord<ModuleData*>(exec->postBlock("ExCP"_fc));
  auto* status = progress ? FromWord<ModuleData*>(progress->send("PgCS"_fc, self, nullptr)) : nullptr;
  // The 1 marks the execution as the server's own; ExtgStatChanged looks for it to count the run
  // down. It is defined before the run is posted, so it is in place when the end is reported.
  if (status) d->statusObjects.Define(ToWord(status), 1);
  exec->post("ExRu"_fc, nullptr);
  // Without a status object the server cannot hear of the end: it does not wait for it.
  if (status) ++d->running;
  return 0;
}

int32_t executeTrigger(ModuleData* self, int32_t i) {
  ExtgData* d = xd(self);
  TrigItem& t = d->triggers[size_t(i)];
  // The user's request and the put-off are used up here, before the set-up is tried, so a failed
  // set-up does not leave them behind.
  t.flags &= ~(kTrigUserDue | kTrigPutOff);
  t.requested.Reset();
  ScriptExecBlock block;
  block.script = t.script;
  block.when = RunNowMarker();
  ModuleData* scripts = scriptsOf(self);
  const int32_t made = scripts ? int32_t(scripts->send("STgR"_fc, &block, t.volumes, t.destination, kServerAction))
                               : kErrNotFound;
  if (made != 0) {
    // Reported, and tried again after the retry wait as a failed backup is.
    TrigItem& u = d->triggers[size_t(i)];
    const TString source = nameOf(self, u.volume);
    ExecReport(self, kSetupClass, "NoBk"_fc, &source, made);
    // Standing in for a failed run, the current time makes nextRuns count the retry wait from now:
    // a set-up that fails at 14:00 is due at 14:30 when 'BkRI' is not set.
    u.latestRun = ExtgNow();
    u.flags |= kTrigLatestFailed | kTrigChanged;
    ExtgBroadcastChange(self, kPoolTrig, u.entry);
    return made;
  }
  return startExecution(self, block.script, block.runEntry);
}

bool userRequest(ModuleData* self) {
  ModuleData* p = xd(self)->progress;
  return p && (p->send("PgPl"_fc, 0) != 0 || p->send("PgGE"_fc) != 0);
}

// Starts what start does unless the server ends or the user asks to stop or pause.
template <class F>
int32_t leadOn(ModuleData* self, F start) {
  ExtgData* d = xd(self);
  // Phase 3 leads to ExtgDoneTop, which sees the same result and signals the end.
  if (const int32_t r = ed(self)->result) {
    d->phase = 3;
    return r;
  }
  // Returns 0 although nothing was started; phase 3 is what tells this apart from a started
  // execution, whose phase changes when ExtgStatChanged hears of its end.
  if (userRequest(self)) {
    d->phase = 3;
    return 0;
  }
  ExtgSetInteractive(self);
  // A quit asked from here until the execution runs is held, then asked again, so
  // that its wait sees the execution running.
  ++d->starting;
  preExecute(self);
  const int32_t r = start();
  --d->starting;
  // Nothing started: the poll begins again, and with it the triggers' next runs.
  if (r != 0) d->phase = 3;
  // A held quit is posted again only when the count is back at 0, and quitAsked is cleared first
  // so that it is posted once.
  if (d->quitAsked && d->starting == 0) {
    d->quitAsked = 0;
    self->post("ExDQ"_fc, d->quitCode, 0);
  }
  return r;
}

}  // namespace

// ---- Tables ----

void ExtgBuildTables(ModuleData* self) {
  ExtgData* d = xd(self);
  ModuleData* scripts = scriptsOf(self);
  ModuleData* store = ed(self)->store;
  // Cleared before the test, so without scripts or store both tables end up empty rather than
  // stale. The triggers are not touched; ExtgBeginPoll brings them into line.
  d->scripts.clear();
  d->dests.clear();
  if (!scripts || !store) return;
  for (int32_t n = 0;; ++n) {
    const int32_t s = int32_t(scripts->send("CSEA"_fc, n));
    if (!s) break;
    if (uint32_t(store->send("TSDT"_fc, s)) != kScrServer) continue;
    TString scratch;
    uint32_t key = 0;
    if (scripts->send("SVal"_fc, s, &scratch, &key, 0) != 0) continue;
    ScriptItem item;
    // Scripts, destinations and triggers draw their entry numbers from the same counter, so a
    // number names one row across all three tables.
    item.entry = ++d->lastID;
    item.script = s;
    uint32_t flags = 0;
    if (scripts->send("STGF"_fc, s, &flags) == 0) item.todFlags = int32_t(flags);
    d->scripts.push_back(item);
  }
  // The destinations are gathered only from the scripts accepted above. Append adds to the list
  // given as its argument.
  RNList all;
  for (const ScriptItem& s : d->scripts) {
    RNList sets;
    scripts->send("SGDA"_fc, s.script, &sets);
    sets.Append(&all);
  }
  for (int32_t k = 0; k < all.Count(); ++k) {
    DestItem item;
    item.entry = ++d->lastID;
    item.storageSet = all.Enum(k);
    d->dests.push_back(item);
  }
}

void ExtgFreeTriggers(ModuleData* self) {
  ExtgData* d = xd(self);
  // The table owns both lists of each row. Copies such as the one checkItem works on share the
  // pointers and must not free them.
  for (TrigItem& t : d->triggers) {
    delete t.events;
    delete t.volumes;
  }
  d->triggers.clear();
  d->current = 0;
}

void ExtgBeginPoll(ModuleData* self) {
  // The steps build on each other: mark the sources, read their events, apply the windows, compute
  // the due dates, sort, and last collect, which announces and clears the flags that the earlier
  // steps set.
  ExtgData* d = xd(self);
  if (d->polling) return;
  ExtgSetAction(self, 1, true);
  const TDate now = ExtgNow();
  for (const ScriptItem& s : d->scripts) {
    RNList volumes;
    sourcesOf(self, s.script, &volumes);
    for (int32_t k = 0; k < volumes.Count(); ++k) {
      const int32_t v = volumes.Enum(k);
      int32_t i = findTrigger(self, s.script, v);
      if (i < 0) {
        TrigItem t;
        t.script = s.script;
        t.volume = v;
        t.client = containerOf(self, v);
        t.scriptEntry = s.entry;
        t.entry = ++d->lastID;
        // Made with both flags, so that collect keeps the trigger and announces it as added.
        t.flags = kTrigStillSource | kTrigNew;
        t.events = new RNList();
        t.volumes = new RNList();
        d->triggers.push_back(t);
        i = int32_t(d->triggers.size()) - 1;
      }
      d->triggers[size_t(i)].flags |= kTrigStillSource;
    }
  }
  // Emptied for every row, since readEvents only adds. The volumes start with the source itself,
  // and checkItem puts a client's real volumes in its place.
  for (TrigItem& t : d->triggers) {
    t.events->SetSize(0);
    t.volumes->SetSize(0);
    t.volumes->Add(t.volume);
  }
  readEvents(self);
  // Before nextRuns, which leaves triggers held by a closed window in that state. Nothing is
  // broadcast here; the changed flag is enough, as collect follows.
  ExtgUpdateScripts(self, now, false, ExtgSort::None);
  nextRuns(self, now);
  d->sweep = 8;
  ExtgSortSet(self);
  collect(self);
  // Each poll trusts no earlier answer about the media, so every set is checked again by the next
  // ExtgPollDests.
  for (DestItem& dd : d->dests) dd.state = kDestUnchecked;
  if (ClassData* devices = SpineLookup("@DVL"_fc)) devices->send("DVVS"_fc, 1);
  d->polling = 1;
  Define("EScr"_fc, "PCOS"_fc, 1);
  Define("EScr"_fc, "PCWR"_fc, 1);
  // current is in range here, because collect has just corrected it.
  if (!d->triggers.empty())
    TransBlock(kPoolTrig, "TgXK"_fc, d->triggers[size_t(d->current)].entry, self);
  if (!d->dests.empty()) TransBlock(kPoolDest, "TgXK"_fc, d->dests[0].entry, self);
  if (!d->scripts.empty()) TransBlock(kPoolScript, "TgXK"_fc, d->scripts[0].entry, self);
}

void ExtgEndPoll(ModuleData* self) {
  ExtgData* d = xd(self);
  // Ending a poll that is not open does nothing, so the two definitions and the device setting are
  // undone once for each beginning.
  if (!d->polling) return;
  Undefine("EScr"_fc, "PCOS"_fc);
  Undefine("EScr"_fc, "PCWR"_fc);
  d->polling = 0;
  if (ClassData* devices = SpineLookup("@DVL"_fc)) devices->send("DVVS"_fc, 0);
}

void ExtgScriptVate(ModuleData* self, int32_t script, bool open, bool broadcast) {
  for (TrigItem& t : xd(self)->triggers) {
    // A refusal by the client outlasts the script's windows, whether they open or close.
    if (t.script != script || t.state == kTrigRefused) continue;
    if (open) {
      t.state = kTrigCheck;
      // An opened window has its triggers checked at their next turn, whatever the interval.
      t.lastCheck.Reset();
    } else {
      t.state = kTrigHeld;
    }
    if (broadcast)
      ExtgBroadcastChange(self, kPoolTrig, t.entry);
    else
      t.flags |= kTrigChanged;
  }
}

void ExtgUpdateScripts(ModuleData* self, const TDate& at, bool broadcast, ExtgSort sort) {
  ExtgData* d = xd(self);
  ModuleData* scripts = scriptsOf(self);
  if (!scripts) return;
  bool changed = false;
  for (ScriptItem& e : d->scripts) {
    // A script held open or closed does not follow its schedule until its state is changed
    // elsewhere.
    if (e.state == kScriptItemHeldOpen || e.state == kScriptItemHeldClosed) continue;
    ScriptItem n = e;
    // The state is asked for again only when that is wanted, when no next change is known or when
    // its time has come. With a change at 18:00, a call at 17:59 keeps the state and one at 18:00
    // renews it.
    if (n.state == kScriptItemEvaluate || n.nextChange.IsDefault() || !(at < n.nextChange)) {
      uint32_t state = 0;
      // A script without a time-of-day schedule is always open.
      if (scripts->send("STGS"_fc, n.script, &at, &state) != 0) state = 1;
      if (state == 1) {
        n.state = kScriptItemOpen;
        n.nextOpening.Reset();
      } else {
        n.state = state == 2 ? kScriptItemStopping : kScriptItemClosed;
      }
      n.nextChangeKind = n.state;
    }
    uint32_t kind = 0;
    TDate next;
    if (scripts->send("STGN"_fc, n.script, &at, &kind, &next, uint32_t(-1)) == 0) {
      n.nextChange = next;
      // Kinds 1 and 2 are stored as they are and kind 4 as 3; for others the value set before
      // stays. If the request fails, the known nextChange is kept too.
      if (kind == 1 || kind == 2) n.nextChangeKind = int32_t(kind);
      if (kind == 4) n.nextChangeKind = 3;
    }
    if (n.state != kScriptItemOpen) {
      TDate opening;
      if (scripts->send("STGN"_fc, n.script, &at, &kind, &opening, 1) == 0) n.nextOpening = opening;
    }
    // An unchanged script must not reach ExtgScriptVate, which would clear lastCheck on its
    // triggers in every poll and so defeat their check intervals. A difference in any field is
    // passed on.
    if (sameScript(n, e)) continue;
    e = n;
    if (broadcast) ExtgBroadcastChange(self, kPoolScript, e.entry);
    ExtgScriptVate(self, e.script, e.state == kScriptItemOpen, broadcast);
    changed = true;
  }
  if (!changed) return;
  if (sort == ExtgSort::Now) ExtgSortSet(self);
  // Leaves the sorting to the next ExtgTop, for callers that must not have the rows moved under
  // them.
  if (sort == ExtgSort::Later) d->resort = 1;
}

void ExtgSortSet(ModuleData* self) {
  ExtgData* d = xd(self);
  auto& t = d->triggers;
  // The entry number is remembered, not the index, because sorting moves the rows.
  const int32_t remembered = size_t(d->current) < t.size() ? t[size_t(d->current)].entry : 0;
  // Due triggers come first and held ones last. Within a class the oldest latestRun leads, and the
  // entry number settles ties so that the order is always the same.
  for (TrigItem& x : t) x.sortClass = x.state == kTrigDue ? 1 : x.state == kTrigHeld ? 3 : 2;
  if (!t.empty()) {
    Sort(t.data(), int32_t(t.size()), int32_t(sizeof(TrigItem)), nullptr, [](void*, const void* pa, const void* pb) {
      const auto& a = *static_cast<const TrigItem*>(pa);
      const auto& b = *static_cast<const TrigItem*>(pb);
      if (a.sortClass != b.sortClass) return a.sortClass < b.sortClass ? -1 : 1;
      if (!(a.latestRun == b.latestRun)) return a.latestRun < b.latestRun ? -1 : 1;
      return a.entry < b.entry ? -1 : a.entry > b.entry ? 1 : 0;
    });
  }
  TransBlock(kPoolTrig, "TgSt"_fc, self);
  int32_t first = -1;
  for (size_t i = 0; i < t.size() && first < 0; ++i)
    if (t[i].state == kTrigCheck) first = int32_t(i);
  const int32_t again = remembered ? ExtgTrigIndex(self, remembered) : -1;
  // The position goes to whichever comes first, the first trigger to be checked or the remembered
  // one. Remembered at 2 and first at 5 gives 2, remembered at 7 gives 5, and with neither it is
  // 0.
  if (first < 0 || (again >= 0 && again < first))
    d->current = again >= 0 ? again : 0;
  else
    d->current = first;
  d->sweep = 1;
  ExtgSetAction(self, 1, true);
}

bool ExtgPollDests(ModuleData* self) {
  ExtgData* d = xd(self);
  if (ClassData* devices = SpineLookup("@DVL"_fc)) devices->send("DVVP"_fc);  // no handler: 0
  TransBlock("PDev"_fc, "DVPo"_fc);
  bool stopped = false;
  for (size_t i = 0; i < d->dests.size() && !stopped; ++i) {
    if (d->dests[i].state != kDestUnchecked) continue;
    ExtgSetAction(self, 5, false);
    DestItem c = d->dests[i];
    if (destUpdate(self, &c) == kExecStopped) stopped = true;
    // A stopped check leaves the row unchecked, so it is not announced unless its last result
    // changed.
    if (sameDest(c, d->dests[i])) continue;
    d->dests[i] = c;
    if (c.state == kDestReady)
      mediaReady(self, c.storageSet);
    else
      mediaLost(self, c.storageSet);
    ExtgBroadcastChange(self, kPoolDest, c.entry);
  }
  // The checking action was shown without being remembered, so 0 brings back the one before it.
  ExtgSetAction(self, 0, false);
  return !stopped;
}

int32_t ExtgTop(ModuleData* self) {
  ExtgData* d = xd(self);
  ExecData* e = ed(self);
  if (e->result) {
    d->phase = 3;
    return e->result;
  }
  // On every thousandth call the store is asked to collect; a failure is logged and the poll goes
  // on.
  if (++d->topCount >= 1000) {
    d->topCount = 0;
    if (e->store && e->store->send("TSGC"_fc) != 0) DebugLogf(0x503, "extgTop: the store did not collect");
  }
  const TDate now = ExtgNow();
  ScriptExecBlock planned;
  if (ModuleData* scripts = scriptsOf(self)) scripts->send("SNxR"_fc, &now, &planned, 6);
  // A planned run whose time has come goes before all triggers. It is started as it stands, with
  // neither a countdown nor a choice of destination, and an unset date means that none is planned.
  if (!planned.when.IsDefault() && !(now < planned.when))
    return leadOn(self, [&] { return startExecution(self, planned.script, planned.runEntry); });
  if (d->resort) {
    ExtgSortSet(self);
    d->resort = 0;
  }
  ExtgUpdateScripts(self, now, true, ExtgSort::Now);
  // Comes before pollOne, because bestArc picks only among sets found ready. A stop ends this poll
  // with the server's result, which is 0 unless the server is ending.
  if (!ExtgPollDests(self)) return e->result;
  const int32_t i = pollOne(self);
  if (i >= 0) {
    const int32_t r = testExecute(self, i);
    if (r == 0) return leadOn(self, [&] { return executeTrigger(self, i); });
    // pollOne has already moved on, so the position is put back and the stopped trigger comes up
    // first next time.
    if (r == kExecStopped) d->current = i;
  }
  return e->result;
}

void ExtgDoneTop(ModuleData* self, int32_t code) {
  ExtgData* d = xd(self);
  if (ed(self)->result) {
    ExtgSignalEnd(self);
    return;
  }
  // A stop pauses the server, whether it came from the poll or from the execution that has just
  // ended.
  if (code == kExecStopped || d->endedOpCode == kExecStopped) ExtgPauseResume(self, 1);
  // Cleared so that one stopped execution pauses the server only once.
  d->endedOpCode = 0;
  d->phase = 1;
}

void ExtgStatChanged(ModuleData* self, ModuleData* status, uint32_t) {
  ExtgData* d = xd(self);
  intptr_t kind = 0;
  d->statusObjects.LookupOwn(ToWord(status), &kind);
  // Only the server's own executions carry the 1 from startExecution. Other watched status objects
  // are just closed and forgotten below, without touching the count or the phase.
  if (kind == 1) {
    int32_t op = 0;
    status->send("StGO"_fc, &op);
    // Kept for ExtgDoneTop, which pauses the server if the execution ended with a stop.
    d->endedOpCode = op;
    if (--d->running < 0) {
      DebugLogf(0x503, "extgStatChanged: no execution was running");
      d->running = 0;
    }
    d->phase = 3;
  }
  status->post("StCl"_fc);
  d->statusObjects.Undefine(ToWord(status));
}

void ExtgDevFix(ModuleData* self, ModuleData* device) {
  ExtgData* d = xd(self);
  int32_t entry = -1;
  if (device) {
    TString name;
    DevStatus status;
    uint64_t id = 0;
    device->send("Gnam"_fc, &name);
    const bool read = device->send("DVGS"_fc, &status) == 0;
    device->send("Guid"_fc, &id);
    const uint32_t kind = uint32_t(device->send("DVSg"_fc));
    // A device holding a named medium points at its set.
    if (read && status.code == kDevMediumReady && name.Length() > 0) {
      // A set that is in the table narrows the new check to one destination. A missing device, an
      // unnamed medium or a set no script uses leaves entry at -1.
      const int set = UserMember(&name, kind, id);
      if (set > 0) entry = destIndexOf(self, set);
    }
  }
  if (entry >= 0) {
    d->dests[size_t(entry)].state = kDestUnchecked;
    return;
  }
  // When the change cannot be tied to one set, any of them may be affected. They are only marked
  // here; the next ExtgPollDests does the checking.
  for (DestItem& dd : d->dests) dd.state = kDestUnchecked;
}
