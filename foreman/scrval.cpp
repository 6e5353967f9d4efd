// '@Scr' validation and preflight: a script's parts checked from its description
// template, cross-part checks, trial executions of its runs, the media a run
// needs, and the notice before the next scheduled run.
#include <vector>

#include "almo/almocsp.h"
#include "foreman/exec.h"
#include "foreman/scrint.h"
#include "spine/kernel.h"
#include "spine/runlog.h"

namespace {

// Serves both as the template item kind that itemsToCheck leaves out and as the kind
// scrTstDCValidate tests, so the two must keep the same value.
constexpr uint32_t kKindSchedule = "SSCH"_fc;

ScrData* sd(ModuleData* self) { return ScrDataOf(self); }

// The message of key (group 16670) filled with words, when a message is wanted.

// "2026-12-14 21:30" of a moment on the local calendar.
TString dateText(const TDate& d) {
  const TCalendar c = TCalendar::FromDate(d);
  const intptr_t w[10] = {c.Year(), c.Month(), c.Day(), c.Hour(), c.Minute()};
  TString out;
  out.SPrintf(TString(u"%~d-%02d-%02d %02d:%02d"), w);
  return out;
}

// The first entry of a part list ('SGSV', 'SGDV'), 0 when empty.
int32_t firstOf(ModuleData* self, uint32_t sel, int32_t s) {
  RNList l;
  self->send(sel, s, &l);
  return l.Count() > 0 ? l.Enum(0) : 0;
}

// The template items to check, last first; schedule items left out with noSchedule.
std::vector<DescTemplateItem> itemsToCheck(const TDescTemplate& tmpl, bool noSchedule) {
  std::vector<DescTemplateItem> out;
  // Testing before the decrement lets the unsigned index count down to 0 without wrapping: a count
  // of 3 visits 2, 1, 0, and a count of 0 visits nothing.
  for (uint32_t i = tmpl.Count(); i-- > 0;) {
    DescTemplateItem item;
    tmpl.Lookup(i, &item);
    if (noSchedule && item.w[1] == kKindSchedule) continue;
    out.push_back(item);
  }
  return out;
}

// Checks in two passes: first that each item has a summary, then the cross-part rules through
// 'CSTV'. A missing part is thus reported before a conflict between parts. On a failure, key names
// the item at fault. A nonzero flag leaves schedule items out.
intptr_t scrValidate(ModuleData* self, int32_t s, TString* message, uint32_t* key, int32_t flag) {
  if (key) *key = 0;
  if (message) message->Clear();
  TDescTemplate tmpl;
  if (const intptr_t r = self->send("CSDT"_fc, s, &tmpl)) return r;
  const std::vector<DescTemplateItem> items = itemsToCheck(tmpl, flag != 0);
  for (const DescTemplateItem& item : items) {
    TString summary;
    if (self->send("CDST"_fc, s, item.w[1], item.w[0], 0, &summary) == 0 && summary.Length() > 0) continue;
    if (message) self->send("CSDS"_fc, s, item.w[5], message);
    if (key) *key = item.w[0];
    return -1;
  }
  for (const DescTemplateItem& item : items) {
    if (const intptr_t r = self->send("CSTV"_fc, s, item.w[1], item.w[0], message, 0)) {
      if (key) *key = item.w[0];
      return r;
    }
  }
  return 0;
}

// 1 when the provider reports p inside q or q inside p.
bool nested(ModuleData* provider, int32_t p, int32_t q) {
  return provider && (provider->send("PGID"_fc, p, q) >= 1 || provider->send("PGID"_fc, q, p) >= 1);
}

// Holds the rules between parts that depend on the script type. A kind and type without a rule
// here pass with 0, and a nonzero flag also passes the 'DART' and 'DVoD' checks unseen.
intptr_t scrTstDCValidate(ModuleData* self, int32_t s, uint32_t kind, uint32_t, TString* message, int32_t flag) {
  const uint32_t type = ScrType(self, s);
  if (kind == "DART"_fc && type == kScrTransfer) {
    if (flag) return 0;
    RNList dest, src;
    self->send("SGDA"_fc, s, &dest);
    self->send("SGSA"_fc, s, &src);
    if (dest.Count() > 0 && src.Find(dest.Enum(0)) >= 0) {
      ScrSay(message, "DSAr"_fc);
      return -1;
    }
    return 0;
  }
  if (kind == kKindSchedule && (type == kScrBackup || type == kScrArchive)) {
    RNList dest;
    self->send("SGDA"_fc, s, &dest);
    const int32_t sched = ScrPart(self, s, kScrSchedule);
    // The schedule is handed the destination list before the count is tested, so the test sees
    // whatever it made of the list.
    if (sched && sd(self)->schedules) sd(self)->schedules->send("SkTQ"_fc, sched, &dest);
    if (dest.Count() == 0) {
      ScrSay(message, "NoDA"_fc);
      return -1;
    }
    return 0;
  }
  if (kind == "DVoD"_fc && type == kScrDuplicate) {
    if (flag) return 0;
    const int32_t a = firstOf(self, "SGSV"_fc, s), b = firstOf(self, "SGDV"_fc, s);
    // With either side missing there is nothing to compare, so this rule does not object.
    if (!a || !b) return 0;
    ModuleData* provider = sd(self)->provider;
    uint32_t fault = 0;
    if (a == b) {
      fault = "DSVm"_fc;
    } else if (nested(provider, a, b)) {
      fault = "DOlp"_fc;
    } else if (provider) {
      const intptr_t ca = provider->send("PoMP"_fc, a, 512, 512), cb = provider->send("PoMP"_fc, b, 512, 512);
      const intptr_t station = provider->send("PoGG"_fc, "PStn"_fc);
      // The fault needs both sides to give the same positive 'PoMP' answer and that container to
      // lie within the one named by 'PStn'. A shared container elsewhere is accepted.
      if (ca > 0 && ca == cb && station > 0 && provider->send("PGID"_fc, ca, station) >= 1) fault = "DSNb"_fc;
    }
    if (fault) {
      ScrSay(message, fault);
      return -1;
    }
  }
  return 0;
}

// The execution's test mode of preflight flags.
int32_t testModeOf(uint32_t flags) {
  switch (flags & 0x0F) {
    case 1: return -3;
    case 3: return -2;
    case 4: return 1;
    default: return -1;
  }
}

// Makes an execution for one run, tests it with 'ExTe' and disposes of it. scrPreflight reaches
// this through 'scor', once for each run it tries.
intptr_t scrCheckOneRun(ModuleData* self, int32_t s, int32_t run, TString* message, uint32_t flags) {
  ModuleData* exec = nullptr;
  const intptr_t made = gExecClass->send("ExMk"_fc, &exec, sd(self)->store, s, run, 0);
  if (made != 0 || !exec) {
    const intptr_t code = made ? made : -1;
    ScrSay(message, "SMCE"_fc, code);
    return code;
  }
  // Bits 0x20 and 0x10 become option values 1 and 2, so both together give 3.
  const int32_t options = ((flags & 0x20) ? 1 : 0) + ((flags & 0x10) ? 2 : 0);
  TString text;
  const intptr_t r = exec->send("ExTe"_fc, testModeOf(flags), &text, options);
  // Sent whatever the trial returned, since this method made the execution and keeps no other hold
  // on it. The text is a local string and outlives it.
  exec->send("Dspo"_fc);
  // A cancelled query is returned as its own code without a message, so callers can tell it from a
  // failed test.
  if (r != 0 && r != kQueryCancelled) ScrSay(message, "SMFT"_fc, &text);
  return r;
}

// A null text is allowed, as scrPretext shows: it wants only the value written through argument,
// while scrPreflight wants only the text.
intptr_t scrGetMediaText(ModuleData* self, TString* text, int32_t s, int32_t run, intptr_t argument) {
  if (text) text->Clear();
  ModuleData* exec = nullptr;
  const intptr_t made = gExecClass->send("ExMk"_fc, &exec, sd(self)->store, s, run, 0);
  if (made != 0 || !exec) return made ? made : -1;
  const intptr_t r = exec->send("ExCM"_fc, text, argument);
  exec->send("Dspo"_fc);
  return r;
}

// Runs the checks in order and stops at the first failure: the 'CSTB' test unless bit 0x200 is
// set, validation without schedule items, 'STIn', then the trials. With bit 0x40 it goes on to
// describe the media for the run.
intptr_t scrPreflight(ModuleData* self, int32_t s, int32_t run, uint32_t flags, TString* message) {
  if (message) message->Clear();
  if (!(flags & 0x200) && self->send("CSTB"_fc, s)) {
    ScrSay(message, "SMBy"_fc);
    return -1;
  }
  TString why;
  uint32_t key = 0;
  if (const intptr_t r = self->send("SVal"_fc, s, &why, &key, 1)) {
    ScrSay(message, "SMSB"_fc, &why);
    return r;
  }
  if (self->send("STIn"_fc, s)) {
    if (message) *message = LoadKString(kScriptTextGroup, "SMCE"_fc);
    return -1;
  }
  // Each trial runs in a task of its own, so a failure that unwinds ends only it.
  intptr_t result = 0;
  if (run) {
    result = Thread()->TaskSend("SPFt"_fc, self, "scor"_fc, s, run, message, flags);
  } else {
    const int32_t sched = ScrPart(self, s, kScrSchedule);
    ModuleData* skd = sd(self)->schedules;
    // Run 0 means the schedule's own entries, tried by index until one fails or 'SkER' answers 0
    // or less. A script without a schedule has no trials and passes this step.
    for (int32_t n = 0, r; result == 0 && sched && skd && (r = int32_t(skd->send("SkER"_fc, sched, n))) > 0; ++n)
      result = Thread()->TaskSend("SPFt"_fc, self, "scor"_fc, s, r, message, flags);
  }
  if (result != 0 || !(flags & 0x40)) return result;
  if (run == 0) {
    TDate when;
    // The media text needs one definite run, so the script's next one is looked up; run is still 0
    // afterwards if there is none.
    self->send("SRWh"_fc, s, &run, &when);
  }
  if (run == 0) {
    ScrSay(message, ScrType(self, s) == kScrServer ? "SMBS"_fc : "SMNS"_fc);
    // Having no next run is only a remark in the message, unless bit 0x100 makes it a failure.
    return (flags & 0x100) ? -1 : 0;
  }
  if (!message) return 0;
  TString media;
  const intptr_t m = self->send("SGMT"_fc, &media, s, run, 0);
  if (m == kQueryCancelled) return 0;
  if (m != 0) {
    // Trouble in getting the media text changes the message only. The preflight itself has passed
    // by now and still returns 0.
    ScrSay(message, "SMCU"_fc, &media);
  } else {
    *message = media;
  }
  return 0;
}

// Announces the next scheduled run to a handler script. A failed preflight or a nonzero media
// value goes out as 'ScCF' with its error; otherwise 'NxEx' is sent. Only a cancelled query
// returns something other than 0.
intptr_t scrPretext(ModuleData* self, TString* message) {
  if (message) message->Clear();
  TDate now;
  now.SetToCurrent();
  ScriptExecBlock next;
  if (self->send("SNxR"_fc, &now, &next, 6) == 0 || next.when.IsDefault()) return 0;
  const int32_t s = next.script;
  TString name;
  self->send("CSNm"_fc, s, &name);
  TString pretext;
  // 67 is 0x43: the trials run in mode -2, and bit 0x40 leaves the media text in pretext, which
  // the media branch below passes on.
  intptr_t code = self->send("SPFt"_fc, s, next.runEntry, 67, &pretext);
  int32_t mediaValue = 0;
  if (code == 0) code = self->send("SGMT"_fc, nullptr, s, next.runEntry, &mediaValue);
  if (code == kQueryCancelled) return kQueryCancelled;
  const TString when = dateText(next.when);
  TString reply;
  int answer;
  if (code != 0) {
    ScrSay(message, "PDCk"_fc, &name, &pretext);
    answer = TriggerScript(LoadKString(kScriptTextGroup, "ScCF"_fc), "scrPretext", &reply, "pdse", s, &next.when,
                           &pretext, code);
  } else if (mediaValue != 0) {
    ScrSay(message, "PMEr"_fc, &name, &when, &when, &pretext);
    answer = TriggerScript(LoadKString(kScriptTextGroup, "ScCF"_fc), "scrPretext", &reply, "pdse", s, &next.when,
                           &pretext, mediaValue);
  } else {
    answer = TriggerScript(LoadKString(kScriptTextGroup, "NxEx"_fc), "scrPretext", &reply, "pd", s, &next.when);
  }
  // Neither success nor a refusing handler is worth a log line; for other answers the reply is
  // logged.
  if (answer != 0 && answer != kErrScriptRefused) {
    // The handler's words are data, never a format.
    const TString asIs(u"%s");
    Logf(&asIs, &reply);
  }
  return 0;
}

}  // namespace

// 'SPFt' and 'scor' have to be registered together, because scrPreflight starts its trials by
// sending 'scor' to the same module.
void ScrDefineValidation(ClassData* cls) {
  ModDefine(cls, "SVal"_fc, Hnd<scrValidate>);
  ModDefine(cls, "CSTV"_fc, Hnd<scrTstDCValidate>);
  ModDefine(cls, "scor"_fc, Hnd<scrCheckOneRun>);
  ModDefine(cls, "SPFt"_fc, Hnd<scrPreflight>);
  ModDefine(cls, "SGMT"_fc, Hnd<scrGetMediaText>);
  ModDefine(cls, "SPTx"_fc, Hnd<scrPretext>);
}
