// '@PNG' and '@SNG': the execution's progress engine and its status class.
#include "foreman/progeng.h"

#include <climits>
#include <new>

#include "spine/kernel.h"
#include "spine/progress.h"
#include "spine/runlog.h"

// Turns the executor's raw counters into the bar, rates, compression and remaining time that
// status windows show. Summaries arrive by PgEI and counters by PgEP; both go through takeSummary,
// which starts a new pass when the summary's date changes and then publishes a fresh picture in
// the shared part. The rate tick pgCR adds the current rate and the estimate, and PgCl replaces
// them with final averages. Status objects keep a pointer to the shared part and copy it out under
// the progress object's monitor, so writers have to hold that monitor too.
ClassData* gProgEngineClass = nullptr;
ClassData* gStatEngineClass = nullptr;

namespace {

constexpr uint32_t kTickerId = "@PNG"_fc;
// Stands for an unknown remaining time and is also the limit: pgngCalculateRate publishes only
// estimates below it.
const TInterval kNoEstimate(7, 0, 0, 0, 0);

// The instance data. The shared part is written on the execution thread under
// the progress base's monitor ('pgEn'/'pgEx') and read by status objects under
// the same monitor; the rest is the execution thread's alone.
struct ProgEngineData {
  ProgEngineShared shared;
  ExecInfo latest{kTickerId};
  // Counters of the running pass. startPass still needs the finished pass's values here, so a new
  // summary has to be taken before the new pass's counters.
  EngineProgress working;
  TDate itemStart;
  TTicker itemTicker{kTickerId};
  // The base's idle total when the item began; subtracting it from idle gives the idle time within
  // the item. passIdle does the same for the pass.
  TInterval itemIdle;
  TDate passStart;
  TTicker passTicker{kTickerId};
  TInterval passIdle;
  // Amounts of the pass of kind 1, kept so that the bar can continue from them during the pass of
  // kind 2.
  uint64_t savedDone = 0;
  uint64_t savedTotal = 0;
  // Rate and size of the pass that ended when a pass of kind above 1 began; both are zero again at
  // the next item.
  int32_t copyRate = 0;
  uint64_t copyKb = 0;
  TDate lastDate;
  TTicker lastTicker{kTickerId};
  TInterval idle;  // the base's idle total as last read
  // Sizes from the item's last pass of kind 0 or 1. Later passes leave them alone, so the item's
  // compression stays available.
  uint64_t itemKbDone = 0;
  uint64_t itemKbStored = 0;
  // What the bar amounts were divided by to fit 32 bits; pgCR needs the same divisor to undo it.
  uint32_t scale = 1;
  int32_t itemCount = 0;
};

ProgEngineData* pe(ModuleData* self) { return SliceOf<ProgEngineData>(self, gProgEngineClass); }

// Holds the progress base's monitor for a scope.
struct Locked {
  ModuleData* self;
  explicit Locked(ModuleData* s) : self(s) { self->send("pgEn"_fc); }
  ~Locked() { self->send("pgEx"_fc); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

TInterval baseIdle(ModuleData* self) {
  TInterval t;
  ProgBaseOf(self)->shared.idle.GetIdleTime(&t);
  return t;
}

void restartActivity(ProgEngineData* d) {
  d->lastDate.SetToCurrent();
  d->lastTicker.Reset();
}

struct Figures {
  int32_t passRate = 0;
  int32_t itemRate = 0;
  int32_t executionRate = 0;
  int32_t executionCompression = 0;
  int32_t itemCompression = 0;
  int32_t known = 0;  // 1 when a compressed size has been reported
};

// The rates and compression figures; the monitor is held.
Figures figures(ModuleData* self, bool restart) {
  ProgEngineData* d = pe(self);
  if (restart) restartActivity(d);
  // Idle is read once here so that all three rates below subtract the same total. The field also
  // feeds PgGT, which reports this reading and not a live one.
  d->idle = baseIdle(self);
  const EngineProgress& p = d->working;
  const uint64_t itemAmount = p.kbDone + d->copyKb;
  const uint64_t executionAmount = p.kbDone + d->latest.kbProcessed;
  uint64_t uncompressed = d->latest.kbUncompressed;
  uint64_t stored = d->latest.kbStored;
  // Only passes of kind 0 and 1 add to the compression sums, so a following pass over the same
  // data does not count it twice.
  if (d->latest.passKind == 0 || d->latest.passKind == 1) {
    uncompressed += p.kbDone;
    stored += p.kbArchived;
    d->itemKbDone = p.kbDone;
    d->itemKbStored = p.kbArchived;
  }
  Figures f;
  // Active time is the ticker's span less the idle time since the pass began. With 120 seconds on
  // the ticker, 30 idle now and 10 idle at the start, the rate is taken over 100 seconds.
  f.passRate = ProgEngineRate(p.kbDone, d->passTicker.GetInterval() - (d->idle - d->passIdle));
  f.itemRate = ProgEngineRate(itemAmount, d->itemTicker.GetInterval() - (d->idle - d->itemIdle));
  f.executionRate = ProgEngineRate(executionAmount, d->shared.parms.ticker.GetInterval() - d->idle);
  f.executionCompression = stored ? ProgEngineCompression(uncompressed, stored) : 0;
  f.itemCompression = d->itemKbStored ? ProgEngineCompression(d->itemKbDone, d->itemKbStored) : 0;
  f.known = (stored != 0 || d->itemKbStored != 0) ? 1 : 0;
  return f;
}

// Work of the working progress: kilobytes plus one per file (counts sign-extended).
void amounts(const EngineProgress& p, uint64_t* done, uint64_t* total) {
  *done = p.kbDone + uint64_t(int64_t(p.itemsDone));
  *total = p.kbDone + p.kbLeft + uint64_t(int64_t(p.itemsDone)) + uint64_t(int64_t(p.itemsLeft));
}

// A new pass from the summary's date on; the monitor is held.
void startPass(ModuleData* self, const ExecInfo& summary) {
  ProgEngineData* d = pe(self);
  ProgBaseData* b = ProgBaseOf(self);
  // Has to run before the pass clock and counters are replaced below, because it measures the pass
  // that just ended. The call to figures is needed for its fresh d->idle.
  if (summary.passKind > 1) {
    figures(self, true);
    d->copyKb = d->working.kbDone;
    d->copyRate = ProgEngineRate(d->copyKb, d->passTicker.GetInterval() - (d->idle - d->passIdle));
  }
  const TInterval idleNow = baseIdle(self);
  d->passStart = summary.date;
  d->passTicker = summary.ticker;
  d->passIdle = idleNow;
  if (summary.passKind == 0 || summary.passKind == 1) {
    // Pass kinds 0 and 1 open a new item; other kinds go on with the current one and keep its
    // clock and saved amounts.
    ++d->itemCount;
    d->savedDone = d->savedTotal = 0;
    d->copyRate = 0;
    d->copyKb = 0;
    d->itemStart = summary.date;
    d->itemTicker = summary.ticker;
    d->itemIdle = idleNow;
  }
  // Drops the base's rate samples, so that the new pass's rate is not mixed with amounts from the
  // old one.
  b->sampleCount = 0;
  b->sampleIndex = 0;
  b->lastAmount = 0;
  b->rateTicker.Reset();
  b->shared.rate = 0;
  d->shared.info.timeRemaining = kNoEstimate;
  EngineProgress& p = d->working;
  // Until the executor reports, the new pass is assumed to be as large as what the last one did.
  // After 5000 KB in 20 files it starts with 5000 KB and 20 files left and nothing done. The left
  // values must be set before the done values are zeroed.
  p.kbLeft = p.kbDone;
  p.itemsLeft = p.itemsDone;
  p.kbDone = 0;
  p.itemsDone = 0;
  p.kbArchived = 0;
  b->shared.idle.GetIdleTime(&b->idleAtLast);
}

// Takes a summary and publishes (the steps 'PgEI' and 'PgEP' share).
intptr_t takeSummary(ModuleData* self, const ExecInfo& summary) {
  ProgEngineData* d = pe(self);
  // pgngSetEngProgress passes d->latest itself, which needs no copy.
  if (&summary != &d->latest) d->latest = summary;
  // The date identifies the pass. Repeated summaries with the same date only refresh the figures
  // and keep the counters.
  if (summary.date != d->passStart) {
    Locked l(self);
    startPass(self, summary);
  }
  // Saved only during kind 1, so the values stand still once the pass of kind 2 begins.
  if (d->latest.passKind == 1) amounts(d->working, &d->savedDone, &d->savedTotal);
  {
    Locked l(self);
    d->shared.info.progress = d->working;
    d->shared.info.summary = d->latest;
    Figures f = figures(self, true);
    d->shared.info.compressionKnown = f.known;
    d->shared.info.itemCompression = f.itemCompression;
    d->shared.info.executionCompression = f.executionCompression;
    d->shared.info.startDate = ProgBaseOf(self)->shared.start;
    // During the first item the execution rate comes from pgCR instead, which publishes the
    // current rate there.
    if (d->itemCount > 1) d->shared.info.executionRate = f.executionRate;
  }
  // Sent after the monitor is released, so receivers are not called while it is held by this
  // scope.
  return self->send("pgNC"_fc);
}

// ---- ProgEngine handlers ----

intptr_t pgngSetup(ModuleData* self, ModuleData* parent, intptr_t kind, intptr_t flags, intptr_t name,
                   intptr_t caption, intptr_t w0, intptr_t w1, intptr_t w2, intptr_t w3) {
  // Built first: status objects may attach while the base sets up.
  new (pe(self)) ProgEngineData();
  SliceState(self, gProgEngineClass) |= kSliceSetUp;
  intptr_t r =
      gProgEngineClass->pass("Setu"_fc, gStatEngineClass, parent, kind, flags, name, caption, w0, w1, w2, w3);
  if (ProgBaseData* b = ProgBaseOf(self)) {
    Locked l(self);
    b->rateMultiplier = 60;
    pe(self)->scale = 1;
  }
  return r;
}

intptr_t pgngDispose(ModuleData* self) {
  // The data was built by placement new, so its destructor is called by hand, and only if setup
  // got as far as building it.
  if (SliceState(self, gProgEngineClass) & kSliceSetUp) pe(self)->~ProgEngineData();
  SliceState(self, gProgEngineClass) |= kSliceTornDown;
  return gProgEngineClass->pass("Dspo"_fc);
}

intptr_t pgngCopyText(ModuleData* self, const TString* text) {
  restartActivity(pe(self));
  return gProgEngineClass->pass("PgCx"_fc, text);
}

intptr_t pgngSetExecInfo(ModuleData* self, const ExecInfo* summary) {
  if (!summary) return self->send("pgNC"_fc);
  return takeSummary(self, *summary);
}

intptr_t pgngSetEngProgress(ModuleData* self, const EngineProgress* progress) {
  ProgEngineData* d = pe(self);
  if (!progress) {
    // Clearing does not go through takeSummary, so the published figures stay as they were while
    // the bar is set to zero.
    d->working.Reset();
    d->savedDone = d->savedTotal = 0;
  } else {
    d->working = *progress;
    // The summary is the one already taken, so its date matches passStart and the counters just
    // stored are not reset as for a new pass.
    takeSummary(self, d->latest);
  }
  uint64_t done, total;
  amounts(d->working, &done, &total);
  // Kinds 1 and 2 share one bar, each filling half. With 1000 units per pass, 300 done in kind 1
  // shows 300 of 2000; 300 done in kind 2 shows 1000 + 300 of 2000.
  if (d->latest.passKind == 1) {
    d->savedDone = done;
    d->savedTotal = total;
    total *= 2;
  } else if (d->latest.passKind == 2) {
    done += d->savedDone;
    total += d->savedTotal;
  }
  if (total == 0) done = 0;
  if (done > total) done = total;
  uint32_t scale = 1;
  // PgPr takes 32-bit amounts. A total of 21474836480 is divided once, giving 20971520 and a scale
  // of 1024; done is divided by the same scale, so the proportion holds.
  while (total > UINT32_MAX) {
    total /= 1024;
    scale *= 1024;
  }
  done /= scale;
  d->scale = scale;
  return self->send("PgPr"_fc, uint32_t(done), uint32_t(total));
}

uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : uint32_t(v); }

void pgngCalculateRate(ModuleData* self, intptr_t, intptr_t) {
  ProgEngineData* d = pe(self);
  ProgBaseData* b = ProgBaseOf(self);
  Locked l(self);
  // The rate uses the pass's kilobytes and not the two amounts passed in, since the bar's amounts
  // also contain file counts and the other pass.
  const EngineProgress& p = d->working;
  const uint64_t scaledTotal = (p.kbDone + p.kbLeft) / d->scale;
  gProgEngineClass->pass("pgCR"_fc, clamp32(p.kbDone / d->scale), clamp32(scaledTotal));
  // Multiplying by scale undoes the division made before the base's calculation, and 1024 turns
  // kilobytes into megabytes. A result too large for the signed field counts as no rate.
  uint64_t rate = uint64_t(b->shared.rate) * d->scale / 1024;
  if (rate > INT32_MAX) rate = 0;
  b->shared.rate = uint32_t(rate);
  d->shared.info.rate = int32_t(rate);
  if (d->itemCount <= 1) d->shared.info.executionRate = int32_t(rate);
  d->shared.info.timeRemaining = kNoEstimate;
  if (scaledTotal != 0 && rate != 0) {
    // The rate is in tenths of a megabyte per minute, hence the 60 and the 10. With 102400 KB left
    // at rate 50, that is 100 * 600 / 50 = 1200 seconds.
    const uint64_t seconds = (p.kbLeft / 1024) * 60 * 10 / rate;
    // The size is tested before the cast, so a huge count is not cut down to a small, believable
    // one.
    if (seconds <= 2147483 && TInterval(0, 0, 0, int32_t(seconds), 0) < kNoEstimate)
      d->shared.info.timeRemaining = TInterval(0, 0, 0, int32_t(seconds), 0);
  }
}

void pgngGetTimes(ModuleData* self, TInterval* sinceReport, TInterval* idle, TInterval* itemIdle) {
  ProgEngineData* d = pe(self);
  if (sinceReport) *sinceReport = d->lastTicker.GetInterval();
  if (idle) *idle = d->idle;
  if (itemIdle) *itemIdle = d->idle - d->itemIdle;
}

// "h:mm:ss" of a span.
TString spanText(TInterval t) {
  int64_t s = t.GetSeconds();
  // A span can come out negative after idle time is subtracted; it is shown as zero. For 3725
  // seconds the parts are 1, 2 and 5, giving 1:02:05.
  if (s < 0) s = 0;
  const intptr_t w[10] = {intptr_t(s / 3600), intptr_t(s / 60 % 60), intptr_t(s % 60)};
  TString out;
  out.SPrintf(TString(u"%~d:%02d:%02d"), w);
  return out;
}

// "12.3" of a rate in tenths.
TString rateText(int32_t tenths) {
  const intptr_t w[10] = {tenths / 10, tenths % 10};
  TString out;
  out.SPrintf(TString(u"%d.%d"), w);
  return out;
}

template <class... A>
void logLine(uint32_t key, A... a) {
  const TString format(kProgEngineTextGroup, key);
  Logf(&format, a...);
}

// The duration line of a span and the idle time within it.
void logDuration(uint32_t whole, uint32_t part, TInterval span, TInterval idle) {
  // Spans under one second write no line. The first key is used when there is idle time to
  // mention, the second when there is none.
  if (span.GetSeconds() <= 0) return;
  const TString spanT = spanText(span), idleT = spanText(idle);
  logLine(idle.GetSeconds() > 0 ? whole : part, &spanT, &idleT);
}

void pgngLog(ModuleData* self, intptr_t wholeExecution) {
  ProgEngineData* d = pe(self);
  TInterval since, idle, itemIdle;
  self->send("PgGT"_fc, &since, &idle, &itemIdle);
  Figures f;
  {
    Locked l(self);
    // Passing false leaves the last-activity clock running, since writing the log is not progress.
    f = figures(self, false);
  }
  const EngineProgress& p = d->working;
  if (wholeExecution) {
    if (d->latest.kbUncompressed || d->latest.kbStored) {
      const TString rate = rateText(f.executionRate);
      if (f.known) {
        logLine("LTPC"_fc, &rate, f.executionCompression);
      } else {
        logLine("LTPf"_fc, &rate);
      }
    }
    TInterval life;
    {
      Locked l(self);
      life = ProgBaseOf(self)->shared.elapsed.GetInterval();
    }
    logDuration("LTEW"_fc, "LTEt"_fc, life - d->idle, d->idle);
    return;
  }
  // Still default until a pass of kind 0 or 1 has started, so there is no item to report.
  if (d->itemStart.IsDefault()) return;
  if (p.itemsLeft || p.itemsDone) {
    if (p.itemsLeft || p.kbLeft) logLine("LgRe"_fc, intptr_t(p.itemsLeft), intptr_t(p.kbLeft));
    if (f.known) {
      logLine("LgDC"_fc, intptr_t(p.itemsDone), intptr_t(p.kbDone), f.itemCompression);
    } else {
      logLine("LgDn"_fc, intptr_t(p.itemsDone), intptr_t(p.kbDone));
    }
    const TString item = rateText(f.itemRate), copy = rateText(d->copyRate), pass = rateText(f.passRate);
    // A nonzero copyRate means a further pass followed the first, so the line that tells the
    // passes apart is chosen.
    logLine(d->copyRate ? "LgPP"_fc : "LgPf"_fc, &item, &copy, &pass);
  }
  logDuration("LgEW"_fc, "LgEt"_fc, d->itemTicker.GetInterval() - itemIdle, itemIdle);
}

intptr_t pgngClose(ModuleData* self) {
  ProgEngineData* d = pe(self);
  {
    Locked l(self);
    // The final picture holds averages over the pass, item and execution in place of the last
    // tick's rate, and is complete before the base closes.
    d->shared.info.timeRemaining = kNoEstimate;
    Figures f = figures(self, false);
    d->shared.info.rate = f.passRate;
    d->shared.info.itemCompression = f.itemCompression;
    d->shared.info.executionRate = f.executionRate;
    d->shared.info.executionCompression = f.executionCompression;
  }
  self->send("pgNC"_fc);
  return gProgEngineClass->pass("PgCl"_fc);
}

void pgngSetStatParms(ModuleData* self, const StatParms* parms) {
  if (!parms) return;
  Locked l(self);
  // The ticker in these parameters is also the clock for the execution rate in figures.
  pe(self)->shared.parms = *parms;
}

void pgngProgFind(ClassData* self, int32_t kind, ClassData** found) {
  // Other kinds leave found untouched, so another class can still answer.
  if (kind == int32_t("Pgen"_fc) && found) *found = self;
}

// ---- StatEngine ----

struct StatEngineData {
  // Points into the progress object's data, or is null when that object is not a progress engine;
  // copyOut then answers -1.
  ProgEngineShared* shared;
};

StatEngineData* se(ModuleData* self) { return SliceOf<StatEngineData>(self, gStatEngineClass); }

intptr_t stngSetup(ModuleData* self, ModuleData* progress, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                   intptr_t a5, intptr_t a6) {
  ProgEngineShared* shared = nullptr;
  // Only objects of this class or a subclass carry the slice, so the class chain is checked before
  // pe is used on the object.
  for (ClassData* c = progress ? progress->cls : nullptr; c; c = c->superclass)
    if (c == gProgEngineClass) shared = &pe(progress)->shared;
  se(self)->shared = shared;
  SliceState(self, gStatEngineClass) |= kSliceSetUp;
  return gStatEngineClass->pass("Setu"_fc, progress, a1, a2, a3, a4, a5, a6);
}

intptr_t stngDispose(ModuleData* self) {
  SliceState(self, gStatEngineClass) |= kSliceTornDown;
  return gStatEngineClass->pass("Dspo"_fc);
}

// Runs copy under the progress object's monitor while attached: 0, else -1.
template <class F>
intptr_t copyOut(ModuleData* self, F copy) {
  // Status objects detach on their own thread, so the test before locking holds.
  StatBaseData* s = SliceOf<StatBaseData>(self, gStatBaseClass);
  ProgEngineShared* shared = se(self)->shared;
  if (!shared || !s->monitor || !s->shared) return -1;
  self->send("stEn"_fc);
  // The whole structure is copied inside the monitor, so a reader cannot get rates from one update
  // and progress from another.
  copy(*shared);
  self->send("stEx"_fc);
  return 0;
}

intptr_t stngGetEngineInfo(ModuleData* self, StatEngineInfo* out) {
  if (!out) return -1;
  return copyOut(self, [&](const ProgEngineShared& s) { *out = s.info; });
}

intptr_t stngGetStatParms(ModuleData* self, StatParms* out) {
  if (!out) return -1;
  return copyOut(self, [&](const ProgEngineShared& s) { *out = s.parms; });
}

void ProgEngineClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<pgngSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<pgngDispose>);
  ModDefine(cls, "PgCx"_fc, Hnd<pgngCopyText>);
  ModDefine(cls, "PgEI"_fc, Hnd<pgngSetExecInfo>);
  ModDefine(cls, "PgEP"_fc, Hnd<pgngSetEngProgress>);
  ModDefine(cls, "pgCR"_fc, Hnd<pgngCalculateRate>);
  ModDefine(cls, "PgGT"_fc, Hnd<pgngGetTimes>);
  ModDefine(cls, "PgLo"_fc, Hnd<pgngLog>);
  ModDefine(cls, "PgCl"_fc, Hnd<pgngClose>);
  ModDefine(cls, "PgSP"_fc, Hnd<pgngSetStatParms>);
  ModDefineClass(cls, "PgFi"_fc, Hnd<pgngProgFind>);
  cls->send("poAd"_fc, "PCla"_fc);
}

void StatEngineClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<stngSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<stngDispose>);
  ModDefine(cls, "StEI"_fc, Hnd<stngGetEngineInfo>);
  ModDefine(cls, "StSP"_fc, Hnd<stngGetStatParms>);
}

void ProgEngineBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@PNG"_fc, 1, sizeof(ProgEngineData), ProgEngineClassBuild, &gProgEngineClass);
}
void StatEngineBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@SNG"_fc, 1, sizeof(StatEngineData), StatEngineClassBuild, &gStatEngineClass);
}

// The boots are made during static initialization; the class pointers stay null until the boot
// procedures run.
ModuleData* gProgEngineBoot = MakeBoot("@PBa"_fc, ProgEngineBootProc);
ModuleData* gStatEngineBoot = MakeBoot("@SBa"_fc, StatEngineBootProc);

}  // namespace

int32_t ProgEngineRate(uint64_t kb, TInterval span) {
  int64_t ms = span.GetMilliseconds();
  if (ms <= 0) return 0;
  uint64_t seconds = uint64_t(ms / 1000);
  if (seconds == 0) seconds = 1;
  // Multiplying first keeps precision. 102400 KB in 90 seconds gives 68266 KB per minute, then
  // 682660 / 1024 = 666, which is 66.6 MB per minute.
  uint64_t r = kb * 60 / seconds * 10 / 1024;
  if (r > INT32_MAX) r = INT32_MAX;
  if (kb != 0 && r == 0) r = 1;
  return int32_t(r);
}

int32_t ProgEngineCompression(uint64_t uncompressed, uint64_t stored) {
  // Stored data larger than the source also ends here, which keeps the unsigned subtraction below
  // from wrapping. For 1000 stored as 250 the answer is 75.
  if (uncompressed == 0 || stored == 0 || uncompressed <= stored) return 0;
  return int32_t((uncompressed - stored) * 100 / uncompressed);
}
