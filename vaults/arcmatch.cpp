// Catalog compression, search and match of a storage set, and the two marks of one
// session against a tree. The long ones run in an operation thread of their own while
// the thread owning the set blocks, serving its messages.
#include "vaults/arcmatch.h"

#include <vector>

#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progress.h"
#include "spine/synch.h"
#include "spine/threads.h"
#include "tree/treeclass.h"
#include "vaults/arcint.h"
#include "vaults/arctext.h"

namespace {

constexpr int kTextGroup = 17720;
constexpr uint32_t kSessionTree = "TREE"_fc;
constexpr uint32_t kSnapshotTree = "DISK"_fc;
constexpr uint32_t kSelected = 0x02;
constexpr uint32_t kWork = 0x01;
constexpr uint32_t kSessionHashMask = 0x21;  // neither on a missing member nor failed to verify
constexpr uint32_t kStoredCompressed = 0x01; // segment and snapshot flag
constexpr uint32_t kSuro = "Suro"_fc;
constexpr uint32_t kPollMs = 500;
constexpr int kAlertKind = 17;

ArcData& D(ModuleData* self) { return *ArcDataOf(self); }

// ---- Running in a thread ----

// One long operation: its procedure and what it is given.
using JobFn = intptr_t (*)(ModuleData* set, ModuleData* progress, const intptr_t* args);
struct Job {
  JobFn fn;
  ModuleData* set;
  ModuleData* progress;
  const intptr_t* args;
  intptr_t* result;
  TSynch* synch;
};

intptr_t JobThread(const intptr_t* w) {
  Job* job = FromWord<Job*>(w[0]);
  ReleaseFork(1);
  *job->result = job->fn(job->set, job->progress, job->args);
  job->synch->Signal();
  return 0;
}

// Runs fn in a new operation thread named name while this thread blocks serving its
// queue (or here, when threaded is false or no thread could start), then closes the
// progress; fn's result.
intptr_t RunJob(ModuleData* set, bool threaded, const char16_t* name, JobFn fn, ModuleData* progress,
                const intptr_t* args) {
  intptr_t result = 0;
  bool ran = false;
  if (threaded) {
    TSynch synch;
    Job job{fn, set, progress, args, &result, &synch};
    const TString thread(name);
    if (Fork(kThOperation, &thread, JobThread, &job) != 0) {
      synch.Block();
      ran = true;
    }
  }
  if (!ran) result = fn(set, progress, args);
  if (progress) progress->send("PgCl"_fc);
  return result;
}

// A progress of the kind titled (group 17720) title, its text formatted with the set's
// glyph string and name.
ModuleData* SetProgress(ModuleData* self, uint32_t kind, unsigned flags, uint32_t title, uint32_t text) {
  ArcData& d = D(self);
  TString glyph;
  if (d.tracker) d.tracker->send("KTGS"_fc, d.providerRefnum, &glyph);
  const TString heading = LoadKString(kTextGroup, title);
  const TString shown = ArcText(kTextGroup, text, {ToWord(&glyph), ToWord(&d.name)});
  return NewProgress(nullptr, int(kind), flags, &heading, &shown);
}

intptr_t Logged(const char* line, intptr_t code) {
  DebugLogf(kArcLogNote, line, code);
  return code;
}

void ShowText(ModuleData* progress, const TString& text) {
  if (progress) progress->send("PgCx"_fc, &text);
}

// Whether the session (element refnum) is recorded with no files.
bool EmptySession(const ArcData& d, intptr_t ref) {
  ArcSessInfo info;
  return d.sessCon->send("rssi"_fc, ref, &info) == 0 && info.nodeCount == 0;
}

// ---- Compression ----

// Reads the tree stored under key of the element and writes it back compressed.
intptr_t RewriteTree(ArcData& d, intptr_t ref, uint32_t key, ModuleData* progress, bool* shown) {
  TMemory* m = nullptr;
  intptr_t r = d.store->send("TSRR"_fc, ref, key, &m, 0);
  if (r == 0 && !*shown && progress) {
    progress->send("PgSH"_fc, 2);
    ShowText(progress, LoadKString(kTextGroup, "Slow"_fc));
    *shown = true;
  }
  if (r == 0) r = d.store->send("TSRW"_fc, ref, key, m, 1);
  delete m;
  return r;
}

intptr_t CompressJob(ModuleData* self, ModuleData* progress, const intptr_t*) {
  ArcData& d = D(self);
  intptr_t r = 0;
  bool shown = false, changed = false;
  TDate previous;
  for (intptr_t i = 0; r == 0 && i < d.segCon->send("rgcn"_fc); ++i) {
    ArcSeg seg;
    d.segCon->send("rggt"_fc, i, &seg);
    if (seg.sessionDate == previous) {
      // Later segments of a session share its tree, rewritten already.
      if (!(seg.flags & kStoredCompressed)) {
        seg.flags |= kStoredCompressed;
        d.segCon->send("rgst"_fc, i, &seg);
        changed = true;
      }
      continue;
    }
    previous = seg.sessionDate;
    if (seg.flags & kStoredCompressed) continue;
    const intptr_t at = self->send("RSFd"_fc, &seg.sessionDate);
    if (at >= 0 && (r = RewriteTree(d, d.sessCon->send("rsen"_fc, at, 1), kSessionTree, progress, &shown)) != 0)
      break;
    seg.flags |= kStoredCompressed;
    d.segCon->send("rgst"_fc, i, &seg);
    changed = true;
    if (progress) r = progress->send("PgPl"_fc, 1);
  }
  for (intptr_t i = 0; r == 0 && i < self->send("KTCt"_fc); ++i) {
    ArcState s;
    if ((r = d.stateCon->send("rtgt"_fc, i, &s, 0)) != 0) break;
    if (s.flags & kStoredCompressed) continue;
    if ((r = RewriteTree(d, s.refnum, kSnapshotTree, progress, &shown)) != 0) break;
    s.flags |= kStoredCompressed;
    d.stateCon->send("rtst"_fc, i, &s, 0);
    changed = true;
    if (progress) r = progress->send("PgPl"_fc, 1);
  }
  if (r == 0 && changed) r = self->send("FUpd"_fc);
  if (r != 0 && r != kQueryCancelled) {
    const TString format = LoadKString(kTextGroup, "CCoF"_fc);
    const intptr_t words[10] = {r};
    Alertf(kAlertKind, &format, words);
  }
  return r;
}

// 'RCmp': compresses the stored trees when the set asks for it.
intptr_t arcCompress(ModuleData* self) {
  ArcData& d = D(self);
  if (!(d.flags & kArcFlagCompressCat) || !d.store) return 0;
  ModuleData* progress = SetProgress(self, "PCpr"_fc, 18, "CFtC"_fc, "CFmt"_fc);
  return RunJob(self, true, u"Archive compress thread", CompressJob, progress, nullptr);
}

// ---- Search ----

struct SearchArgs {
  ModuleData* store;
  intptr_t volume;
  ModuleData* result;
  intptr_t selector;
  uint32_t flags;
};

// The top information of a tree.
TreeTopInfo Top(ModuleData* tree) {
  TreeTopInfo top;
  TreeTopInfo* p = &top;
  tree->send("Tpft"_fc, &p);
  return top;
}

// Whether a result tree's top describes the set already.
bool DescribesSet(const ArcData& d, const TreeTopInfo& top) {
  return top.volumeName == d.name && top.volumeDate == TTreeDate::FromTDate(d.created) &&
         top.volumeValue == uint32_t(d.uniqueId) && (d.uniqueId >> 32) == 0;
}

// The walk of the sessions: what it found so far, and where appends go.
struct SearchWalk {
  ModuleData* self;
  const SearchArgs& a;
  ModuleData* progress;
  ModuleData* sels;
  ModuleData* fsuc;
  ModuleData* provider;
  intptr_t tag;
  int32_t root = 0;
  intptr_t done = 0, total = 0;
  uint32_t found = 0, files = 0;
  bool shown = false;
};

// Appends the files marked 2 in the session tree s to the result, converted to the
// searched volume's tree kind.
intptr_t AppendSession(SearchWalk& w, ModuleData* s) {
  ArcData& d = D(w.self);
  ModuleData* result = w.a.result;
  const TreeTopInfo sessionTop = Top(s), resultTop = Top(result);
  const uint32_t lo = uint32_t(d.uniqueId), hi = uint32_t(d.uniqueId >> 32);
  const TTreeDate created = TTreeDate::FromTDate(d.created);
  if (w.root == 0 && result->send("Troo"_fc) == 0 && !(w.a.flags & kArcSearchNoSetRoot) &&
      ((w.a.flags & kArcSearchSetRoot) ||
       (resultTop.volumeName.Length() != 0 && !(resultTop.volumeName == sessionTop.volumeName)))) {
    if (!DescribesSet(d, resultTop)) result->send("Tadr"_fc, &d.name, &created, 1, lo, hi);
    w.root = int32_t(result->send("Troo"_fc));
  }
  ModuleData* converted = nullptr;
  intptr_t r = w.provider ? w.provider->send("PoMg"_fc, "VRTM"_fc, w.a.volume, &converted, 1) : kErrNotSupported;
  if (r == 0 && !converted) r = kErrNotSupported;
  if (r == 0) r = w.fsuc ? w.fsuc->send("FStc"_fc, s, converted, -1) : kErrNotSupported;
  if (r == 0) {
    const int32_t under = sessionTop.kind == kSuro ? 0 : w.root;
    r = converted->send("Tapn"_fc, result, kSelected, w.a.flags & kArcSearchVersions, under);
    if (r != 0) Logged("arcDoSearch: can't append to session, %E", r);
  }
  if (converted) converted->send("Dspo"_fc);
  if (r != 0) return r;
  if (sessionTop.kind == kSuro && w.root == 0) w.root = int32_t(result->send("Troo"_fc));
  if (Top(result).kind == kSuro) result->send("Tset"_fc, &d.name, &created, lo, hi);
  return 0;
}

// Searches one session (date) in its tree: all of it when whole, else what the selector takes.
intptr_t SearchSession(SearchWalk& w, const TDate& date, bool whole) {
  ModuleData* s = nullptr;
  intptr_t r = w.self->send("RSRq"_fc, &date, w.tag, &s, 0);
  if (r != 0) return r;
  s->send("TMdH"_fc);
  if (whole) {
    s->send("Tall"_fc, kSelected, 0);
  } else if ((r = s->send("Tslt"_fc, w.sels, w.a.selector, kSelected)) != 0) {
    Logged("arcDoSearch: selector failed, %E", r);
  }
  if (r == 0) {
    if (!w.shown && w.progress) {
      w.progress->send("PgSH"_fc, 1);
      w.progress->send("PgPr"_fc, w.done, w.total);
      w.shown = true;
    }
    const uint32_t marked = uint32_t(s->send("TCnt"_fc, 0, kSelected, kSelected, 0));
    w.found += marked;
    w.files += uint32_t(s->send("TCnt"_fc, 0, 0, 0, 0));
    if (w.progress)
      ShowText(w.progress, ArcText(kTextGroup, "Schd"_fc, {w.done + 1, w.total, intptr_t(w.found), intptr_t(w.files)}));
    if (marked) r = AppendSession(w, s);
  }
  s->send("TMdS"_fc, 1, w.self);
  const intptr_t back = w.self->send("RSRe"_fc, &date, w.tag);
  return r != 0 ? r : back;
}

intptr_t SearchJob(ModuleData* self, ModuleData* progress, const intptr_t* args) {
  ArcData& d = D(self);
  const SearchArgs& a = *FromWord<const SearchArgs*>(args[0]);
  auto module = [&](uint32_t sig) { return FromWord<ModuleData*>(a.store->send("TSGM"_fc, sig)); };
  SearchWalk w{self, a, progress, module("SELS"_fc), module("FSUC"_fc), module("PRO1"_fc), ToWord(&SearchJob)};
  if (!w.sels) {
    DebugLogf(kArcLogFail, "arcSearch: selectors not loaded");
    return -1;
  }
  ModuleData* result = a.result;
  result->send("Turg"_fc, w.tag);
  result->send("TSeX"_fc, 1);
  result->send("TMdH"_fc);
  if (a.flags & kArcSearchVersions) result->send("Tvtm"_fc);
  if (a.flags & kArcSearchReset) result->send("Trst"_fc);
  intptr_t r = 0;
  if (a.flags & kArcSearchNarrow) {
    r = result->send("Tslt"_fc, w.sels, a.selector, kSelected);
    if (r != 0)
      Logged("arcDoSearch: narrow selector failed, %E", r);
    else
      result->send("Tmrm"_fc, kSelected, 0);
  } else {
    w.total = self->send("RSCt"_fc, 0);
    std::vector<TDate> dates;
    ArcSessionDates(self, &dates);
    for (intptr_t i = 0, n = intptr_t(dates.size()); i < n; ++i) {
      if (w.shown && (r = progress->send("PgPl"_fc, 1)) != 0) break;
      const intptr_t ref = d.sessCon->send("rsen"_fc, i, 1);
      const TDate& date = dates[size_t(i)];
      const bool state = self->send("RSSI"_fc, &date, nullptr) == 1;
      if (state ? !(a.flags & kArcSearchStates) : EmptySession(d, ref)) continue;
      if ((r = SearchSession(w, date, state)) != 0) break;
      ++w.done;
      if (progress) progress->send("PgPr"_fc, w.done, w.total);
    }
  }
  result->send("Ttrm"_fc, 0, 0);
  result->send("Tgc "_fc);
  result->send("Tall"_fc, kSelected, 0);
  result->send("TMdS"_fc, 4, self);
  result->send("TSeX"_fc, 0);
  result->send("TDet"_fc, w.tag);
  return r;
}

// 'RSrh': the files of the sessions that the selector takes, into the result tree.
intptr_t arcSearch(ModuleData* self, ModuleData* store, intptr_t volume, ModuleData* result, intptr_t selector,
                   uint32_t flags) {
  if (!store || !result) return kErrBadArgument;
  const SearchArgs a{store, volume, result, selector, flags};
  ModuleData* progress = SetProgress(self, "PSrh"_fc, 130, "SchC"_fc, "SchS"_fc);
  const intptr_t args[1] = {ToWord(&a)};
  return RunJob(self, flags & kArcSearchThread, u"Searching thread", SearchJob, progress, args);
}

// ---- Match ----

// A matching run: the tree, its totals and what is matched so far.
struct MatchRun {
  ModuleData* self;
  ModuleData* tree;
  ModuleData* progress;
  intptr_t tag;
  uint32_t totalFiles = 0, matchedFiles = 0;
  uint64_t totalSize = 0, matchedSize = 0;
  intptr_t sessionsTotal = 0, progressTotal = 0, done = 0;
  int pass = 1, passes = 1;
  bool shown = false, walked = false;
  TTicker ticker = TTicker(0);      // since the counts were last shown
  TTicker pollTicker = TTicker(0);  // since the progress was last polled

  void ShowCounts() {
    if (!progress) return;
    progress->send("PgMI"_fc, pass, passes, uint32_t(done), uint32_t(sessionsTotal), matchedFiles, totalFiles,
                   uint32_t(matchedSize), uint32_t(matchedSize >> 32), uint32_t(totalSize),
                   uint32_t(totalSize >> 32));
    ticker.Reset();
  }
  void Count() {
    matchedFiles = uint32_t(tree->send("TCnt"_fc, 0, kArcMatchMark, kArcMatchMark, 0));
    tree->send("TSiz"_fc, 0, kArcMatchMark, kArcMatchMark, 0, &matchedSize);
  }
};

// How one walk over the sessions lends, hashes and logs.
struct MatchStep {
  uint32_t kind;
  uint32_t sessionMask;
  intptr_t readFlag;
  const char* saveLog;
  const char* loadLog;
};

// Marks the files of the tree (hashed in mine) that one session holds.
intptr_t MatchSession(MatchRun& m, const MatchStep& step, TMemory* mine, const TDate& date) {
  ModuleData* s = nullptr;
  intptr_t r = m.self->send("RSRq"_fc, &date, m.tag, &s, step.readFlag);
  if (r != 0) return r;
  s->send("Tall"_fc, 0, kWork);
  m.self->send("RMRg"_fc, s, &date, kWork, 0);
  TMemory* theirs = nullptr;
  if ((r = s->send("Thsv"_fc, step.sessionMask, 0, &theirs, step.kind)) != 0)
    Logged(step.saveLog, r);
  else if ((r = m.tree->send("Thld"_fc, mine, s, theirs, kArcMatchMark, step.kind)) != 0)
    Logged(step.loadLog, r);
  delete theirs;
  m.Count();
  const intptr_t back = m.self->send("RSRe"_fc, &date, m.tag);
  return r != 0 ? r : back;
}

// One walk over the visible sessions with the tree's hashes of a kind.
intptr_t MatchWalk(MatchRun& m, const MatchStep& step, const char* treeLog) {
  ArcData& d = D(m.self);
  TMemory* mine = nullptr;
  intptr_t r = m.tree->send("Thsv"_fc, kArcMatchMark, 0, &mine, step.kind);
  if (r != 0) return Logged(treeLog, r);
  const intptr_t n = d.sessCon ? d.sessCon->send("rscn"_fc, 0) : 0;
  for (intptr_t i = 0; i < n; ++i) {
    if (TThread* t = Thread(); t && (r = t->Yield(1)) != 0) break;
    if (m.shown && m.pollTicker.GetMilliseconds() >= kPollMs) {
      m.pollTicker.Reset();
      if ((r = m.progress->send("PgPl"_fc, 1)) != 0) break;
    }
    if (EmptySession(d, d.sessCon->send("rsen"_fc, i, 0))) continue;
    TDate date;
    d.sessCon->send("rsgt"_fc, i, &date, 0, 0);
    m.walked = true;
    if (!m.shown && m.progress) {
      m.progress->send("PgSH"_fc, 1);
      m.progress->send("PgPr"_fc, 0, m.progressTotal);
      m.shown = true;
    }
    if (m.ticker.GetMilliseconds() >= kPollMs || n - i < 5) m.ShowCounts();
    if ((r = MatchSession(m, step, mine, date)) != 0) break;
    ++m.done;
    if (m.progress) m.progress->send("PgPr"_fc, m.done, m.progressTotal);
  }
  delete mine;
  return r;
}

// Marks the hard links of matched files within the tree itself.
intptr_t MatchHardLinks(MatchRun& m, uint32_t kind) {
  TMemory *marked = nullptr, *all = nullptr;
  intptr_t r = m.tree->send("Thsv"_fc, kArcMatchMark, kArcMatchMark, &marked, 9);
  if (r != 0) {
    Logged("arcDoMatch: can't save tree hashes (hard links), %E", r);
  } else if ((r = m.tree->send("Thsv"_fc, kArcMatchMark, 0, &all, 9)) != 0) {
    Logged("arcDoMatch: can't save session hashes (hard links), %E", r);
  } else if ((r = m.tree->send("Thld"_fc, all, m.tree, marked, kArcMatchMark, kind)) != 0) {
    Logged("arcDoMatch: can't load hashes (hard links), %E", r);
  }
  delete marked;
  delete all;
  m.Count();
  return r;
}

intptr_t MatchJob(ModuleData* self, ModuleData* progress, const intptr_t* args) {
  ModuleData* tree = FromWord<ModuleData*>(args[0]);
  const auto flags = uint32_t(args[1]);
  const bool two = flags & kArcMatchTwoPass;
  const uint32_t extra = (flags & kArcMatchClass) ? 0x100 : 0;
  MatchRun m{self, tree, progress, ToWord(&MatchJob)};
  tree->send("Turg"_fc, m.tag);
  tree->send("TMdH"_fc);
  m.totalFiles = uint32_t(tree->send("TCnt"_fc, 0, 0, 0, 0));
  tree->send("TSiz"_fc, 0, 0, 0, 0, &m.totalSize);
  tree->send("Tall"_fc, 0, kArcMatchMark);
  m.passes = two ? 2 : 1;
  m.sessionsTotal = self->send("RSCt"_fc, 0);
  m.progressTotal = m.sessionsTotal * m.passes + (two ? m.sessionsTotal : 0);
  intptr_t r = 0;
  for (; r == 0 && m.pass <= m.passes; ++m.pass) {
    const uint32_t kind = (two ? (m.pass == 1 ? 32780 : 32781) : (flags & kArcMatchPaths) ? 11 : 10) + extra;
    r = MatchWalk(m, {kind, kSessionHashMask, 1, "arcDoMatch: can't save session hashes, %E",
                      "arcDoMatch: can't load hashes, %E"},
                  "arcDoMatch: can't save hashes, %E");
  }
  m.pass = m.passes;
  if (two && m.walked) {
    if (r == 0 && m.matchedFiles < m.totalFiles) {
      m.pass = ++m.passes;
      m.ShowCounts();
      r = MatchWalk(m, {4110 + extra, kWork, 0, "arcDoMatch: can't save session hashes (update), %E",
                        "arcDoMatch: can't load hashes (update), %E"},
                    "arcDoMatch: can't save tree hash (update), %E");
    }
    if (r == 0 && m.matchedFiles < m.totalFiles) r = MatchHardLinks(m, 32777 + extra);
    m.ShowCounts();
  }
  // A failed match leaves the tree whole: nothing removed, nothing marked. Kept, the
  // files found in no session stay without the mark for the caller.
  const bool keep = two && (flags & kArcMatchKeep);
  if (two && r == 0 && !keep) {
    tree->send("Tmrm"_fc, kArcMatchMark, 0);
    tree->send("Tgc "_fc);
  }
  if ((two && !keep) || r != 0) tree->send("Tall"_fc, 0, kArcMatchMark);
  tree->send("TMdS"_fc, two ? 4 : 1, self);
  tree->send("TDet"_fc, m.tag);
  return r;
}

// 'RMat': marks the files of the tree that the set holds.
intptr_t arcMatch(ModuleData* self, ModuleData* tree, uint32_t flags) {
  if (!tree || !TreeOf(tree)) return kErrBadArgument;
  ModuleData* progress = SetProgress(self, "Pgmc"_fc, 130, "MFtC"_fc, "MFmt"_fc);
  const intptr_t args[2] = {ToWord(tree), intptr_t(flags)};
  return RunJob(self, flags & kArcMatchThread, u"Matching thread", MatchJob, progress, args);
}

// ---- Marks against one session ----

// The session's tree lent out, and the given tree registered, for one mark.
struct MarkLoan {
  ModuleData* self;
  ModuleData* tree;
  const TDate* date;
  intptr_t tag;
  ModuleData* session = nullptr;
  intptr_t result;

  MarkLoan(ModuleData* s, ModuleData* t, const TDate* d, intptr_t g) : self(s), tree(t), date(d), tag(g) {
    result = self->send("RSRq"_fc, date, tag, &session, 0);
    if (result != 0) return;
    if (TThread* th = Thread()) th->MsgPoll(0);
    tree->send("Turg"_fc, tag);
  }
  ~MarkLoan() {
    if (!session) return;
    self->send("RSRe"_fc, date, tag);
    tree->send("TDet"_fc, tag);
  }
  MarkLoan(const MarkLoan&) = delete;
  MarkLoan& operator=(const MarkLoan&) = delete;
};

// 'RMrk': marks with 2 the session's files whose counterparts the tree holds marked 2.
intptr_t arcMark(ModuleData* self, ModuleData* tree, const TDate* date) {
  if (!tree || !date) return kErrBadArgument;
  MarkLoan loan(self, tree, date, ToWord(&arcMark));
  if (loan.result != 0) return loan.result;
  ModuleData* s = loan.session;
  s->send("TMdH"_fc);
  s->send("Tall"_fc, 0, kSelected);
  const intptr_t r = tree->send("Tcpr"_fc, s, kSelected, kSelected);
  s->send("Tsep"_fc, kSelected, 0, 1, 1);
  s->send("TMdS"_fc, 1, self);
  return r;
}

// 'ReMk': the session's marked files appended to the tree; of the session's range, the
// tree keeps the files it already held.
intptr_t arcReMark(ModuleData* self, ModuleData* tree, const TDate* date) {
  if (!tree || !date) return kErrBadArgument;
  MarkLoan loan(self, tree, date, ToWord(&arcReMark));
  if (loan.result != 0) return loan.result;
  ModuleData* s = loan.session;
  uint64_t start = 0, end = 0;
  self->send("RSRg"_fc, date, &start, &end);
  const auto lo = [](uint64_t v) { return uint32_t(v); };
  const auto hi = [](uint64_t v) { return uint32_t(v >> 32); };
  tree->send("TMdH"_fc);
  intptr_t r = s->send("Tapn"_fc, tree, kSelected, 0, 0);
  if (r != 0) {
    Logged("arcReMark: can't append to session, %E", r);
  } else {
    tree->send("Trmk"_fc, lo(start), hi(start), lo(end), hi(end), 0, kSelected);
    if ((r = s->send("Tcpr"_fc, tree, kSelected, kSelected)) != 0) {
      Logged("arcReMark: compare failed, %E", r);
    } else {
      tree->send("Tall"_fc, 0, kWork);
      tree->send("Trmk"_fc, lo(start), hi(start), lo(end), hi(end), kWork, 0);
      tree->send("Tmrm"_fc, kWork | kSelected, kWork);
      tree->send("Ttrm"_fc, 0, 0);
      tree->send("Tgc "_fc);
    }
  }
  tree->send("TMdS"_fc, 4, self);
  return r;
}

}  // namespace

void ArcMatchBuild(ClassData* cls) {
  ModDefine(cls, "RCmp"_fc, Hnd<arcCompress>);
  ModDefine(cls, "RSrh"_fc, Hnd<arcSearch>);
  ModDefine(cls, "RMat"_fc, Hnd<arcMatch>);
  ModDefine(cls, "RMrk"_fc, Hnd<arcMark>);
  ModDefine(cls, "ReMk"_fc, Hnd<arcReMark>);
}
