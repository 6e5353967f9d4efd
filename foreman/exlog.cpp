// '@EXC': error and log lines, status lines, alerts, the progress object, the
// failure notice, the done message and the questions executors ask of a run.
#include "foreman/exint.h"
#include "spine/progress.h"
#include "spine/progstate.h"
#include "spine/runlog.h"

namespace {

ExecData* ed(ModuleData* self) { return ExecDataOf(self); }

// The common part of error and log lines (class c, format f, ten words w).
void writeLine(ModuleData* self, int32_t c, const TString* f, const intptr_t* w) {
  // Counting comes first and also happens in test mode; only the output differs there. Class 0 is
  // a plain line and raises no count, though it does set bit 0 of the class masks.
  ExecData* d = ed(self);
  if (c != 0) {
    ++d->sourceErrors;
    ++d->errors;
    if (!d->testMode()) Logf(f && f->Str() == u"\t" ? &d->errorPrefix1 : &d->errorPrefix2);
  }
  // The masks have 32 bits, and a shift outside 0 to 31 is undefined. Class 4 sets 0x10; a class
  // out of range still counts as an error but leaves no bit.
  if (c >= 0 && c <= 31) {
    d->sourceErrorClasses |= 1u << c;
    d->errorClasses |= 1u << c;
  }
  if (d->testMode()) {
    // Test mode collects errors only; plain lines are dropped, and neither the log nor the host's
    // hook sees anything.
    if (c == 0 || !f) return;
    // AlertParse changes its argument in place, so it works on a copy and the caller's format
    // stays intact for LogfV and later use.
    TString format = *f;
    AlertParse(&format);
    d->testText->SPrintf(format, w);
    return;
  }
  LogfV(nullptr, f, w);
  // The host's hook hears a run's error lines as the log has them (script 0: run without one).
  if (c != 0 && f) {
    TString format = *f;
    AlertParse(&format);
    TString text;
    text.SPrintf(format, w);
    TransBlock("EnHk"_fc, "ExEr"_fc, ExecRealRef(self), &text);
  }
}

intptr_t execErrf(ModuleData* self, intptr_t c, intptr_t f, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3,
                  intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7) {
  // The formatter takes an array of ten words; those not listed are zero.
  const intptr_t w[10] = {a0, a1, a2, a3, a4, a5, a6, a7};
  const auto* format = FromWord<const TString*>(f);
  writeLine(self, int32_t(c), format, w);
  ExecData* d = ed(self);
  // The line is already written and counted at this point. What follows is only the question to
  // the user, asked for real errors when the error-stop setting is on.
  if (c == 0 || !SPGetErrorStop() || d->testMode()) return 0;
  TransBlock("PrHk"_fc, "PrAu"_fc, 0);
  TString framed, prompt;
  // Expanded in two passes: the frame first takes in the raw format, then the result takes the
  // words. A frame "Error: %s" and a format "can't open %s" give "Error: can't open %s", whose
  // remaining %s the second pass fills.
  const intptr_t fw[10] = {f};
  framed.SPrintf(d->alertFrame, fw);
  prompt.SPrintf(framed, w);
  int chosen = 0;
  const intptr_t qw[10] = {ToWord(&chosen), 0, ToWord(&prompt)};
  // Any answer except kExecGoOn cancels, so a dismissed question stops the run too. The stop goes
  // through 'ExCa'; this handler itself returns 0 either way.
  if (Queryf(kExecErrorQuestion, qw) != kExecGoOn) self->send("ExCa"_fc, 1);
  return 0;
}

intptr_t execLogf(ModuleData* self, intptr_t c, intptr_t f, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3,
                  intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7) {
  // Shares writeLine with 'EnEf', so a nonzero class is counted as an error here too, but the user
  // is never asked whether to go on.
  const intptr_t w[10] = {a0, a1, a2, a3, a4, a5, a6, a7};
  writeLine(self, int32_t(c), FromWord<const TString*>(f), w);
  return 0;
}

intptr_t execStatf(ModuleData* self, intptr_t f, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                   intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8) {
  ModuleData* p = ed(self)->progress;
  if (!p || !f) return 0;  // nothing shows a status before the progress exists
  const intptr_t w[10] = {a0, a1, a2, a3, a4, a5, a6, a7, a8};
  TString text;
  text.SPrintf(*FromWord<const TString*>(f), w);
  p->send("PgSN"_fc, &text);
  return 0;
}

intptr_t execAlertf(ModuleData* self, intptr_t k, intptr_t c, intptr_t f, intptr_t a0, intptr_t a1, intptr_t a2,
                    intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6) {
  const intptr_t w[10] = {a0, a1, a2, a3, a4, a5, a6};
  const auto* format = FromWord<const TString*>(f);
  ExecData* d = ed(self);
  // Only a nonzero class is logged and counted; an alert of class 0 leaves no line. This precedes
  // the test-mode exit so that test mode still collects the error.
  if (c != 0) writeLine(self, int32_t(c), format, w);
  if (d->testMode()) return 0;
  TString message, framed;
  if (format) message.SPrintf(*format, w);
  const intptr_t mw[10] = {ToWord(&message)};
  // Unlike the error question, the message is expanded before it goes into the frame, so a percent
  // sign in a file name isn't read as a format again.
  framed.SPrintf(d->alertFrame, mw);
  // Parsed only after framing: the script gets the parsed text, the alert window the framed text
  // made from the unparsed one.
  AlertParse(&message);
  int r = 0;
  TString text;
  // Only a scheduled run gives the script a chance first; by hand r stays 0 and the alert is shown
  // directly.
  if (d->run)
    r = TriggerScript(TString(kExecTextGroup, "FtBE"_fc), "execAlertf", &text, "psezf", ExecRealRef(self), &message,
                      k, c, 0);
  // A refusal is noted as a plain line and any other nonzero answer as a hook error. Both end here
  // without an alert; only 0 goes on to show it.
  if (r == kErrScriptRefused) {
    const TString refused(kExecTextGroup, "FBEA"_fc);
    self->send("EnLf"_fc, 0, &refused, r, &text);
    return 0;
  }
  if (r) {
    ExecHookError(self, &text);
    return 0;
  }
  TransBlock("PrHk"_fc, "PrAu"_fc, 0);
  // The finished text is passed as a word of a fixed format, since as a format itself its percent
  // signs would be expanded.
  const TString plain(u"%s");
  const intptr_t aw[10] = {ToWord(&framed)};
  Alertf(kExecAlertKind, &plain, aw);
  return 0;
}

intptr_t execParm(ModuleData* self, const TString* item) {
  ModuleData* p = ed(self)->progress;
  if (!p) return 0;
  // Null becomes an empty string, so the progress object gets a string either way.
  TString copy = item ? *item : TString();
  return p->send("PgCx"_fc, &copy);
}

intptr_t execProgress(ModuleData* self, const EngineProgress* progress) {
  ExecData* d = ed(self);
  // Kept even while there is no progress object, so that 'ExSN' can show the figures when it makes
  // one later.
  if (progress) d->lastProgress = *progress;
  // The host's hook follows a scripted run's figures as they come.
  if (progress && d->script && !d->testMode())
    TransPost("EnHk"_fc, "ExPg"_fc, ExecRealRef(self), progress->itemsDone, intptr_t(progress->kbDone));
  // Null is passed on as it is; the kept figures and the host's hook are then left alone.
  return d->progress ? d->progress->send("PgEP"_fc, progress) : 0;
}

intptr_t execStatInfo(ModuleData* self, const ExecInfo* summary) {
  ModuleData* p = ed(self)->progress;
  return p ? p->send("PgEI"_fc, summary) : 0;
}

ModuleData* execStatNew(ModuleData* self, StatParms* parms, int32_t status, int32_t withProgress) {
  ExecData* d = ed(self);
  // The object is made once per execution; later calls reuse it and only apply their parameters
  // and flags. Without parms the execution's own name is used.
  if (!d->progress) {
    const TString& name = parms ? parms->name : d->name;
    ModuleData* disc = nullptr;
    GetProgDiscovery(&disc, 0);
    if (disc) disc->send("exdn"_fc, &name);
    d->progress = NewProgress(self, "Pgen"_fc, parms && parms->amounts ? 264 : 272, &name, &name);
  }
  if (parms) {
    // The caller's structure is written to: it gets the run's ticker before the progress object
    // reads it.
    parms->ticker = d->runTicker;
    if (d->progress) d->progress->send("PgSP"_fc, parms);
  }
  // Replays the last figures through the normal report, which also posts them to the host's hook
  // for a scripted run.
  if (withProgress) self->send("EnPr"_fc, &d->lastProgress);
  // Has to follow the creation above, because 'EnSf' drops its text while there is no progress
  // object.
  if (status) {
    const TString running(kExecTextGroup, "PrEx"_fc);
    self->send("EnSf"_fc, &running);
  }
  return d->progress;
}

ModuleData* execCreateProgress(ModuleData* self) {
  StatParms parms;
  parms.amounts = 1;
  parms.paneLayout = 1;
  parms.itemCount = 0;
  parms.name = ed(self)->name;
  // Both flags are 0, so neither a status line nor old figures are sent. An existing progress
  // object comes back with these parameters applied.
  return FromWord<ModuleData*>(self->send("ExSN"_fc, &parms, 0, 0));
}

intptr_t execStatOpen(ModuleData* self) {
  ModuleData* p = ed(self)->progress;
  return p ? p->send("PgSH"_fc, 1) : 0;
}

void execBrowserOpen(ModuleData*, int32_t n, ModuleData* tree, const TString* title, const TString* item) {
  // Starts at 0, so a pool in which nobody takes the tree leads to its disposal. The caller gives
  // the tree away in either case and must not use it afterwards.
  int handled = 0;
  TransBlock("EnHk"_fc, "ExBO"_fc, n, tree, &handled, title, item);
  if (!handled && tree) tree->send("Dspo"_fc);
}

void execNotify(ModuleData* self, uint32_t key) {
  ExecData* d = ed(self);
  // The notice is for scheduled runs that failed. One stopped by the user (-1201) is silent, one
  // that reached its stop time (-2001) is announced, and a run with result 0 is not, even if
  // errors were counted.
  if (!d->run || d->result == 0 || d->result == kExecStopped || SPGetErrorStop()) return;
  const TString app = SPGetAppName();
  const intptr_t w[10] = {ToWord(&app), ToWord(&d->name), d->result, ToWord(&app)};
  TString text;
  text.SPrintf(TString(kExecTextGroup, key), w);
  TransBlock("PrHk"_fc, "PrNo"_fc, 0, 0, &text);
}

void execDoneMsg(ModuleData*, int32_t result, int32_t errors, TString* out) {
  // The result outranks the error count: -1201 with 5 errors picks 'DCan', while 0 with 3 errors
  // picks 'DErr'. The count is passed to each text.
  const uint32_t key = result == kExecStopped ? "DCan"_fc
                       : result != 0          ? "DFat"_fc
                       : errors != 0          ? "DErr"_fc
                                              : "DPer"_fc;
  const intptr_t w[10] = {errors};
  out->SPrintf(TString(kExecTextGroup, key), w);
}

// The report file the host options name: the location handle of block 'ExBL', else
// the report text's name in the application's folder. False when there is neither.
bool reportFile(TFileLoc* file) {
  TMemory block;
  TLocHandle handle;
  const int size = ProgGetOptionBlock("ExBL"_fc, &block);
  // The stored handle counts only if it loads, imports and resolves to a file; a failure at any
  // step falls through to the application's folder.
  if (size > 0 && handle.Import(block.MemPtr(), size) > 0 && handle.GetFileLoc(file) == 0) return true;
  const TString app = SPGetAppFolder();
  if (app.Length() == 0) return false;
  file->Set(TFolderLoc(app), TString(kExecTextGroup, "ExRN"_fc));
  return true;
}

void execExportReport(ModuleData* self) {
  if (!ProgGetOption("ExBR"_fc)) return;
  TFileLoc file;
  // Stays 0 unless a pool member writes a code, so a pool without a report writer also ends
  // quietly.
  int error = 0;
  if (reportFile(&file)) {
    TransBlock("EnHk"_fc, "ExRp"_fc, &file, &error);
  } else {
    error = kErrNotFound;
  }
  if (!error) return;
  TString name;
  file.GetPath(&name, 0);
  const TString failed(kExecTextGroup, "NExR"_fc);
  self->send("EnLf"_fc, 0, &failed, &name, error);
}

// Adds the time of a tape operation to the host block 'ClnT' when the options ask.
void execTime(ModuleData*, ModuleData* set, const TInterval* interval) {
  // The cheap tests come first; the stored block is touched only for a nonzero time, with both
  // options on and a set whose 'RGTS' answer is the tape type.
  if (!interval || interval->GetMilliseconds() == 0 || !set) return;
  if (!ProgGetOption("ClnT"_fc) || ProgGetOption("ClTo"_fc) <= 0) return;
  if (uint32_t(set->send("RGTS"_fc)) != "KTTp"_fc) return;
  TInterval total;
  TMemory block;
  const int size = ProgLoadBlock(int("ClnT"_fc), &block);
  if (size <= 0 || total.Import(block.MemPtr(), size) <= 0) total.Reset();  // none kept yet counts as zero
  // The block holds a running total, so it is read, raised and written back: 60000 ms stored and
  // 15000 ms new give 75000 ms.
  total += *interval;
  uint8_t out[TInterval::kStoreSize];
  const int n = total.Export(out, int(sizeof out));
  // A failed export leaves the old total in place.
  if (n > 0) ProgSaveBlock(int("ClnT"_fc), out, n);
}

intptr_t execGetOption(ModuleData* self, uint32_t code, uint32_t group, void* out) {
  ExecData* d = ed(self);
  if (!d->scripts || !d->script) return -1;
  // Note the order: this message takes code then group, 'SGtO' group then code. Every failure
  // becomes -1, and without a script out is not written, so callers set a default first.
  return d->scripts->send("SGtO"_fc, d->script, group, code, out) == 0 ? 0 : -1;
}

intptr_t execIsInteractive(ModuleData* self) { return ed(self)->run == 0 ? 1 : 0; }

}  // namespace

void ExecDefineReports(ClassData* cls) {
  // These four are registered without Hnd because they already take exactly ten plain words after
  // self; a changed parameter count would break that form.
  ModDefine(cls, "EnEf"_fc, execErrf);
  ModDefine(cls, "EnLf"_fc, execLogf);
  ModDefine(cls, "EnSf"_fc, execStatf);
  ModDefine(cls, "EnAf"_fc, execAlertf);
  ModDefine(cls, "EnPb"_fc, Hnd<execParm>);
  ModDefine(cls, "EnPr"_fc, Hnd<execProgress>);
  ModDefine(cls, "ExIn"_fc, Hnd<execStatInfo>);
  ModDefine(cls, "ExCP"_fc, Hnd<execCreateProgress>);
  ModDefine(cls, "ExSN"_fc, Hnd<execStatNew>);
  ModDefine(cls, "ExSO"_fc, Hnd<execStatOpen>);
  ModDefine(cls, "ExBO"_fc, Hnd<execBrowserOpen>);
  ModDefine(cls, "ExNy"_fc, Hnd<execNotify>);
  ModDefine(cls, "ExDM"_fc, Hnd<execDoneMsg>);
  ModDefine(cls, "ExER"_fc, Hnd<execExportReport>);
  ModDefine(cls, "ExTm"_fc, Hnd<execTime>);
  ModDefine(cls, "ExGO"_fc, Hnd<execGetOption>);
  ModDefine(cls, "EnII"_fc, Hnd<execIsInteractive>);
}
