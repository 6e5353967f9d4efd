// '@XTO': the backup execution: its set-up, the loop over the pairs of source and
// destination, logins, items, summaries and the end of the run.
#include <new>

#include "foreman/exdelete.h"
#include "foreman/exint.h"
#include "foreman/scripts.h"
#include "foreman/xtoint.h"
#include "spine/progress.h"
#include "spine/progstate.h"
#include "spine/runlog.h"
#include "spine/threads.h"
#include "vaults/arcrec.h"
#include "vaults/medianame.h"
#include "windows/winfiles.h"

// Filled in by ExtoBootProc. The handlers use it to find this class's own slice flags and to pass
// on the messages they extend.
ClassData* gExtoClass = nullptr;

namespace {

ExtoData* xd(ModuleData* self) { return ExtoDataOf(self); }
ExecData* ed(ModuleData* self) { return ExecDataOf(self); }

constexpr uint32_t kNameDisplay = 0x40003;  // 'PGNm' flags of a display name
constexpr uint32_t kAttrStation = 0x200;    // provider attribute of a client station
constexpr uint32_t kSetLocked = 0x1;        // storage-set provider flag: in use elsewhere
constexpr uint32_t kSetOutOfStep = 0x400;   // storage-set provider flag: medium out of step
constexpr int32_t kTestOpenSources = 0x1;   // test flag: open the client stations' volumes
constexpr int32_t kTestPreflight = 0x2;     // test flag: preflight the destinations
constexpr uint32_t kClientKey = "Src "_fc;  // the role of the source client's login
constexpr int32_t kLookAheadHours = 12;     // 'LAhd' when the host sets none
constexpr uint32_t kWindowStopped = 2;      // 'STGS': the window is in its stop period
constexpr int kBackedUp = 10;               // taken (2) and written (8): a file the backup holds
constexpr int32_t kCountExcluded = 66;      // 'TCnt' mask: marks 2 and 64
constexpr int32_t kCountSelected = 2;
constexpr int32_t kErrClassArc = 9, kErrClassDevice = 6, kErrClassSource = 3, kErrClassNone = 10;

TString names(ModuleData* self, int32_t refnum, uint32_t flags) {
  TString n;
  if (ModuleData* pro = ed(self)->providers) pro->send("PGNm"_fc, refnum, &n, flags);
  return n;
}

// A date as a format word ("$[%~H]").
intptr_t dw(const TDate& d) { return intptr_t(d.ToFileTime()); }

bool testFlag(ModuleData* self, int32_t bit) { return (ed(self)->testValue & bit) != 0; }

// Turns a stop code into a cancel of the run and ignores other codes, so a failure path can hand
// it whatever the failed call returned.
void cancelOn(ModuleData* self, intptr_t code) {
  if (code == kExecStopped) self->send("ExCa"_fc, 0);
}

// ---- Life ----

intptr_t extoSetup(ModuleData* self, ModuleData* store, int32_t script, int32_t run) {
  // The slice's data is constructed in place, which is why extoDispose has to call the destructor
  // by hand. The kSliceSetUp flag set next tells the two dispose handlers that there is an object
  // to take down.
  new (xd(self)) ExtoData();
  SliceState(self, gExtoClass) |= kSliceSetUp;
  gExtoClass->pass("Setu"_fc, store, script, run);
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  if (run) {
    // A numbered run brings its own media action and, if it has one, its single destination.
    // Without the scripts module or the run's record the set-up fails with -1.
    RunInfo info;
    if (!e->scripts || e->scripts->send("SGAR"_fc, script, run, &info)) return -1;
    d->mediaAction = uint8_t(info.action);
    d->singleDestination = info.thread;
    e->scripts->send("SGAT"_fc, script, &d->operationText, &info, 1);
  } else {
    // With no run to ask, the media action follows the 'Full' option: a nonzero value recycles the
    // media, 0 appends.
    d->mediaAction = extoOptOn(self, "Full"_fc, 1) ? kMediaRecycle : kMediaAppendServer;
    if (e->scripts) e->scripts->send("CSTN"_fc, script, &d->operationText);
  }
  return 0;
}

// Disposes of the trees and then empties the table from the front. extoPreDispose and extoDispose
// both call this, and the empty table is what keeps the second call from disposing of a tree
// twice.
void disposeKeptTrees(ExtoData* d) {
  for (int i = 0; i < d->keptTrees.Count(); ++i)
    if (auto* t = FromWord<ModuleData*>(d->keptTrees.ValueAt(i))) t->send("Dspo"_fc);
  while (d->keptTrees.Count()) d->keptTrees.Undefine(d->keptTrees.KeyAt(0));
}

intptr_t extoPreDispose(ModuleData* self) {
  if (SliceState(self, gExtoClass) & kSliceSetUp) {
    if (ed(self)->clientConnections.Lookup(kClientKey)) self->send("ExRo"_fc, kClientKey);
    disposeKeptTrees(xd(self));
  }
  return gExtoClass->pass("PDsP"_fc);
}

intptr_t extoDispose(ModuleData* self) {
  if (SliceState(self, gExtoClass) & kSliceSetUp) {
    ExtoData* d = xd(self);
    disposeKeptTrees(d);
    // The source list is held by pointer and made in extoSetFirst. A module that is disposed of
    // before its run began has null here, which delete accepts.
    delete d->sources;
    d->~ExtoData();
  }
  SliceState(self, gExtoClass) |= kSliceTornDown;
  return gExtoClass->pass("Dspo"_fc);
}

// ---- Pairs ----

intptr_t extoSetFirst(ModuleData* self) {
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  // The source list is built once, so a further 'Esft' finds it with its expansions and bad marks,
  // while the destinations are gathered afresh below.
  if (!d->sources) {
    d->sources = new RNList();
    if (e->scripts) e->scripts->send("SGSV"_fc, e->script, d->sources);
    if (ModuleData* stations = FromWord<ModuleData*>(Lookup("TSTO"_fc, "TRot"_fc)))
      stations->send("SgVR"_fc, d->sources, -1, -1, e->testMode() ? 0 : 1);
  }
  d->sourceCount = d->sources->Count();
  d->destinations.SetSize(0);
  if (d->singleDestination) {
    // The run's destination stands alone, so marking it bad reaches the loop.
    d->destinations.Add(d->singleDestination);
  } else if (e->scripts) {
    e->scripts->send("SGDA"_fc, e->script, &d->destinations);
  }
  d->destinationCount = d->destinations.Count();
  if (d->sourceCount <= 0) {
    extoError(self, kErrClassNone, "NoVm"_fc);
    return self->send("ExFa"_fc, kExtoNoSource);
  }
  if (d->destinationCount <= 0) {
    extoError(self, kErrClassNone, "NoAr"_fc);
    return self->send("ExFa"_fc, kExtoNoDestination);
  }
  d->sourceIndex = 0;
  d->destinationIndex = 0;
  // The two refnums are copies of the entries under the indices. They are kept apart because
  // extoSetNext moves the indices while it still needs the old refnums to close things.
  d->sourceRefnum = d->sources->Enum(0);
  d->destinationRefnum = d->destinations.Enum(0);
  return 0;
}

// Whether a later pair still needs the client of the current source.
bool clientStillNeeded(ModuleData* self) {
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  // A stopped run answers that the client is still needed.
  if (e->result == kExecStopped) return true;
  // The indices already stand at the next pair when extoSetNext asks. With three sources and two
  // destinations, standing at source 1 of destination 0, the scan takes sources 1 and 2 for
  // destination 0 and then 0, 1 and 2 for destination 1. Entries that are 0 or negative are passed
  // over.
  for (int32_t di = d->destinationIndex; di < d->destinationCount; ++di) {
    if (d->destinations.Enum(di) <= 0) continue;
    for (int32_t si = di == d->destinationIndex ? d->sourceIndex : 0; si < d->sourceCount; ++si) {
      const int32_t s = d->sources->Enum(si);
      if (s <= 0) continue;
      // A source counts when it is the login volume itself or when 'PUBy' leads from it to that
      // volume.
      if (s == d->loginVolume || e->providers->send("PUBy"_fc, s, d->loginVolume, 10) == d->loginVolume)
        return true;
    }
  }
  return false;
}

void extoRemoteDone(ModuleData* self, bool last, const TString* text, bool failed);

// Moves to the next pair and closes what the old one held open; with final set it seeks no pair
// and both refnums become 0. The order matters: the indices move first because clientStillNeeded
// reads them, while sourceRefnum and destinationRefnum keep their old values until the end because
// the closing calls name the old pair.
intptr_t extoSetNext(ModuleData* self, int32_t final) {
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  int32_t nextSource = 0, nextDestination = 0;
  if (!final) {
    do {
      nextDestination = d->destinationRefnum;
      ++d->sourceIndex;
      // Sources form the inner loop. With two sources and two destinations, none marked bad, the
      // pairs written as source and destination run 0-0, 1-0, 0-1, 1-1. A destination marked bad
      // during its turn fails the test here, so its remaining sources are not tried.
      if (d->sourceIndex < d->sourceCount && d->destinations.Enum(d->destinationIndex) > 0) {
        nextSource = d->sources->Enum(d->sourceIndex);
      } else if (++d->destinationIndex < d->destinationCount) {
        d->sourceIndex = 0;
        nextSource = d->sources->Enum(0);
        nextDestination = d->destinations.Enum(d->destinationIndex);
      } else {
        // Past the last pair both indices have reached their counts, which is what extoCheckDone
        // looks for.
        d->sourceIndex = d->sourceCount;
        nextSource = nextDestination = 0;
      }
    } while (nextSource < 0 || nextDestination < 0);
  }
  if (d->sourceTree) {
    d->sourceTree->send("Dspo"_fc);
    d->sourceTree = nullptr;
  }
  if (d->sourceVolume) {
    if (!e->testMode() && d->loginVolume) {
      // A stopped run holds on to the client: extoRemoteDone is then told that this was not the
      // last use and sends no shutdown. Otherwise a final call counts as the last use without a
      // scan of the pairs.
      bool needed = e->result == kExecStopped;
      if (!needed && !final) needed = clientStillNeeded(self);
      TString text;
      self->send("ExDM"_fc, e->sourceResult ? e->sourceResult : e->result, e->sourceErrors, &text);
      // This has to come before loginVolume is cleared below, because extoRemoteDone returns at
      // once when it is 0.
      extoRemoteDone(self, !needed, &text, e->sourceResult != 0);
    }
    e->providers->send("PInC"_fc, d->sourceRefnum);
    d->sourceVolume = nullptr;
    d->loginVolume = 0;
  }
  extoDropSnapshot(self);
  if (d->snapFile) {
    d->snapFile->send("Dspo"_fc);
    d->snapFile = nullptr;
  }
  if (d->stateTree) {
    d->stateTree->send("Dspo"_fc);
    d->stateTree = nullptr;
  }
  // A state volume with a refnum was opened through the providers and is closed there first;
  // 'ExDF' then gets the folder with that refnum, or with 0 if there was none.
  if (d->stateVolume || d->stateVolumeRefnum > 0) {
    if (d->stateVolumeRefnum > 0) e->providers->send("PInC"_fc, d->stateVolumeRefnum);
    self->send("ExDF"_fc, &d->stateFolder, d->stateVolumeRefnum > 0 ? d->stateVolumeRefnum : 0);
    d->stateVolume = nullptr;
    d->stateVolumeRefnum = 0;
  }
  // The session and state trees were given back by the turn that borrowed them.
  d->sessionSnapshot = d->stateSnapshot = nullptr;
  // A destination shared by successive pairs stays open. extoLogin then skips its opening and its
  // checks, and newDestination stays 0, so the media are not recycled or renewed again between two
  // sources.
  if (nextDestination != d->destinationRefnum && d->destination) {
    e->providers->send("PInC"_fc, d->destinationRefnum);
    d->destination = nullptr;
  }
  d->sourceRefnum = nextSource;
  d->destinationRefnum = nextDestination;
  return 0;
}

intptr_t extoCheckDone(ModuleData* self) {
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  // A result on the run itself ends the loop whatever pairs are left. Failures of one source are
  // kept in sourceResult and don't end it here.
  if (e->result) return 1;
  if (d->sourceIndex >= d->sourceCount && d->destinationIndex >= d->destinationCount) return 1;
  // The stop period is looked at between pairs, so this test does not cut short a source that is
  // being copied. Tests are exempt, and so is a script for which 'STIn' answers nonzero.
  if (!e->testMode() && e->scripts && !e->scripts->send("STIn"_fc, e->script)) {
    TDate now;
    now.SetToCurrent();
    uint32_t state = 0;
    e->scripts->send("STGS"_fc, e->script, &now, &state);
    if (state == kWindowStopped) {
      extoLog(self, kErrClassNone, "WrSt"_fc, dw(now), dw(now));
      self->send("ExFa"_fc, kExecStopTime);
      return 1;
    }
  }
  return 0;
}

intptr_t extoSetBadH(ModuleData* self, int32_t isSource, int32_t reason) {
  ExtoData* d = xd(self);
  RNList* list = isSource ? d->sources : &d->destinations;
  const int32_t index = isSource ? d->sourceIndex : d->destinationIndex;
  const int32_t refnum = list ? list->Enum(index) : 0;
  // Entries are negated and not removed, so the loop's indices and counts stay valid: with refnum
  // 5, the list 5, 7, 5 becomes -5, 7, -5. An entry that is already negative or 0 is left alone,
  // since negating it again would bring a bad one back.
  if (refnum > 0) {
    // Every entry of that refnum goes: the list is small and an entry is never 0.
    auto* words = static_cast<uint8_t*>(list->MemPtr());
    for (int32_t i = 0; i < list->Count(); ++i)
      if (int32_t(GetLE32(words + 4 * i)) == refnum) PutLE32(words + 4 * i, uint32_t(-refnum));
  }
  // Reason 2 also sets the out-of-step flag at the provider. The list entry is negative by now,
  // but destinationRefnum still holds the positive number the provider knows.
  if (!isSource && reason == 2 && d->destinationRefnum > 0)
    ed(self)->providers->send("PoMg"_fc, "ApSF"_fc, d->destinationRefnum, kSetOutOfStep, 0);
  return 0;
}

// ---- Logins ----

// Expands a client station into its volumes at the current source index.
intptr_t extoStationExpand(ModuleData* self, int32_t station) {
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  auto* stations = FromWord<ModuleData*>(Lookup("TSTO"_fc, "TRot"_fc));
  if (!stations) return kErrNotFound;
  RNList found;
  found.Add(station);
  const intptr_t r = stations->send("SgVR"_fc, &found, 0, -3, e->testMode() ? 0 : 1);
  if (r) return r;
  RNList rebuilt;
  for (int32_t i = 0; i < d->sources->Count(); ++i) {
    if (i == d->sourceIndex) {
      // A station without volumes leaves a 0 in its place. That keeps an entry under sourceIndex
      // and makes sourceRefnum 0, which extoTurn counts as skipped.
      if (found.Count() == 0) rebuilt.Add(0);
      found.Append(&rebuilt);
    }
    // The station's entry at the current index is the one replaced; the same station further on
    // stays until the loop reaches it. Sources 4, 9, 6 at index 1, with 9 expanding to 20 and 21,
    // become 4, 20, 21, 6, and index 1 now names volume 20.
    if (d->sources->Enum(i) != station || i != d->sourceIndex) rebuilt.Add(d->sources->Enum(i));
  }
  rebuilt.Copy(d->sources);
  d->sourceCount = d->sources->Count();
  d->sourceRefnum = d->sources->Enum(d->sourceIndex);
  return 0;
}

// Opens the destination, unless the pair before left it open, and then the source. An answer of 0
// lets the turn go on, perhaps with sourceRefnum 0 for nothing to back up. On an error the side at
// fault has been marked bad in its list, so later pairs leave it out.
intptr_t extoLogin(ModuleData* self, int32_t mode) {
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  ModuleData* pro = e->providers;
  d->loginVolume = 0;
  d->sourceName = names(self, d->sourceRefnum, kNameDisplay);
  d->destinationName = names(self, d->destinationRefnum, kNameDisplay);
  if (!d->destination) {
    intptr_t r = pro ? pro->send("PInO"_fc, d->destinationRefnum, &d->destination, mode) : kErrNotFound;
    // The set must also accept 'RWrO'. If it refuses, it is already open, so the failure path
    // closes it before the pointer is dropped; the later checks do the same.
    if (!r) r = d->destination ? d->destination->send("RWrO"_fc) : kErrNotFound;
    if (r) {
      if (d->destination) pro->send("PInC"_fc, d->destinationRefnum);
      d->destination = nullptr;
      extoSetBad(self, 0, 1);
      cancelOn(self, r);
      extoError(self, kErrClassArc, r == kErrCorrupt ? "DArc"_fc : "NArc"_fc, &d->destinationName, r);
      return r;
    }
    if (uint32_t(pro->send("PoMg"_fc, "ApGF"_fc, d->destinationRefnum)) & kSetLocked) {
      pro->send("PInC"_fc, d->destinationRefnum);
      d->destination = nullptr;
      extoSetBad(self, 0, 1);
      extoError(self, kErrClassArc, "ALck"_fc, &d->destinationName);
      return kExtoLocked;
    }
    // A real run preflights the destination, and a test does so if kTestPreflight is set.
    if (!e->testMode() || testFlag(self, kTestPreflight)) {
      TString text;
      if (const intptr_t pf = pro->send("PoMg"_fc, "ApPE"_fc, d->destinationRefnum, &text)) {
        pro->send("PInC"_fc, d->destinationRefnum);
        d->destination = nullptr;
        extoSetBad(self, 0, 1);
        cancelOn(self, pf);
        extoError(self, kErrClassDevice, "NADv"_fc, &d->destinationName, &text);
        return pf;
      }
    }
    // Tells extoTurn to run extoNewArc once for this destination. It is set after the checks, so a
    // destination that failed them does not have its media touched.
    d->newDestination = 1;
    if (!e->testMode()) extoLog(self, 0, "ArSt"_fc, &d->destinationName);
  }
  const int32_t desktop = int32_t(pro->send("PoGG"_fc, "PDsk"_fc));
  if (d->sourceRefnum > 0 && (uint32_t(pro->send("PGAb"_fc, d->sourceRefnum)) & kAttrStation)) {
    const int32_t station = d->sourceRefnum;
    const int32_t current = int32_t(e->clientRefs.Lookup(kClientKey));
    intptr_t r = 0;
    // A source that is a station has to be replaced by its volumes before one can be opened. The
    // desktop needs no client connection, so one still held is released, and the station is open
    // just while its volumes are listed.
    if (station == desktop) {
      if (current) self->send("ExRo"_fc, kClientKey);
      ModuleData* opened = nullptr;
      r = pro->send("PInO"_fc, station, &opened, mode);
      if (!r) {
        r = extoStationExpand(self, station);
        pro->send("PInC"_fc, station);
      }
    } else if (e->testMode() && !testFlag(self, kTestOpenSources)) {
      // A test that may not open client volumes leaves the station unexpanded. The refnum of 0
      // tells the caller that this pair has nothing to open.
      d->sourceRefnum = 0;
      return 0;
    } else if (station == current) {
      r = extoStationExpand(self, station);
    } else {
      // A different client has to be connected and pass 'ExNU' before its volumes are listed. The
      // branch above goes straight to the listing because the connection is already held.
      r = self->send("ExRi"_fc, station, mode, kClientKey);
      if (!r) {
        const TString mark(u"\t\r\f");
        Logf(&mark);
        TDate now;
        now.SetToCurrent();
        if (const intptr_t n = self->send("ExNU"_fc, kClientKey, 0)) {
          extoSetBad(self, 1, 1);
          cancelOn(self, n);
          return n;
        }
        r = extoStationExpand(self, station);
      }
    }
    if (r) {
      extoSetBad(self, 1, 1);
      cancelOn(self, r);
      const TString name = names(self, station, kNameDisplay);
      extoError(self, kErrClassSource, "NNub"_fc, &name, r);
      return r;
    }
  }
  if (d->sourceRefnum) {
    d->sourceName = names(self, d->sourceRefnum, kNameDisplay);
    const intptr_t login = pro->send("PoMP"_fc, d->sourceRefnum, kAttrStation, kAttrStation);
    // A loginVolume of 0 means that the source is reached without a client. The start script on
    // the client, the remote log line and the shutdown all depend on it being nonzero.
    d->loginVolume = login == desktop || login == -1 ? 0 : int32_t(login);
    // Volumes without a client are opened in tests too; a client's volume is opened in a test just
    // when kTestOpenSources is set.
    if ((!d->loginVolume || !e->testMode() || testFlag(self, kTestOpenSources)) && !d->sourceVolume) {
      intptr_t r = pro->send("PInO"_fc, d->sourceRefnum, &d->sourceVolume, mode);
      if (!r && !d->sourceVolume) r = kErrNotFound;
      if (r) {
        d->sourceVolume = nullptr;
        extoSetBad(self, 1, 1);
        if (r == kExecStopped) {
          self->send("ExCa"_fc, 0);
        } else if (e->testMode() && (mode == 1 || mode == -3)) {
          return 0;
        }
        extoError(self, kErrClassSource, "NVol"_fc, &d->sourceName, r);
        return r;
      }
    }
  }
  return 0;
}

// A ScriptEvent of the current item with the given result.
ScriptEvent itemEvent(ModuleData* self, int32_t result) {
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  ScriptEvent ev;
  ev.script = e->script;
  ev.storageSet = d->destinationRefnum;
  ev.volume = d->sourceRefnum;
  ev.verified = d->verify;
  ev.mediaAction = d->mediaAction;
  // The event takes its start from itemDate, so a caller has to set that before asking for the
  // event and may reset it after.
  ev.begin = d->itemDate;
  ev.errorCount = e->sourceErrors;
  ev.result = result;
  ev.executionStart = e->startDate;
  return ev;
}

// Runs the item's start or end event script; reports a failure as a hook error. A
// refusal of the start, when refusals count, is reported and answered.
int32_t itemEventScript(ModuleData* self, uint32_t key, const char* source, int32_t a, int32_t b,
                        bool refusalCounts = true) {
  ExtoData* d = xd(self);
  TString reply;
  const TString event(kExecTextGroup, key);
  // The start event ends with the verify flag and the end event with the result, hence the
  // different last letter of the format.
  const int r = TriggerScript(event, source, &reply, key == "StSo"_fc ? "ppvtf" : "ppvtc", ExecRealRef(self),
                              d->sourceRefnum, d->destinationRefnum, a, b);
  // A refusal stops the item when it comes from the start event and refusals count. Other failures
  // are reported as hook errors but answered with 0, so a broken script does not hold up the
  // backup; a refusal that does not count passes silently.
  if (r == kErrScriptRefused && key == "StSo"_fc && refusalCounts) {
    extoError(self, kExecErrClassHook, "SoSk"_fc, r, &reply);
    return r;
  }
  if (r && r != kErrScriptRefused) ExecHookError(self, &reply);
  return 0;
}

// Leaves date and ticker alone when the login works, since extoTurn sets them. A failed login is
// still recorded as a script event and, in a real run, still gets its start and end scripts,
// though no item was opened.
int32_t extoDoLogin(ModuleData* self, int32_t mode, int32_t* pending, TDate* date, TTicker* ticker) {
  ExecData* e = ed(self);
  const int32_t r = int32_t(self->send("Esli"_fc, mode));
  if (!r) return 0;
  date->SetToCurrent();
  ticker->Reset();
  *pending = r;
  e->sourceResult = r;
  LogSetStamp(date);
  ExtoData* d = xd(self);
  // itemDate is lent the time of the failure for the event and put back afterwards. If it stayed
  // set, extoEndSource would take it for an open item and record the failure a second time.
  const TDate saved = d->itemDate;
  d->itemDate = *date;
  ScriptEvent ev = itemEvent(self, r);
  if (e->scripts) e->scripts->send("SAEv"_fc, &ev);
  if (e->run && !e->testMode()) {
    // Refusals do not count here, because the login has already failed and there is nothing left
    // to refuse.
    itemEventScript(self, "StSo"_fc, "extoDoLogin", d->mediaAction, d->verify, false);
    itemEventScript(self, "EnSo"_fc, "extoDoLogin", e->sourceErrors, r);
  }
  d->itemDate = saved;
  return r;
}

// Carries out the media action for a newly opened destination: a new set, a recycled one, or
// nothing when the run appends. On failure the destination is marked bad, and extoTurn keeps the
// code as pending.
int32_t extoNewArc(ModuleData* self, TDate* date, int32_t mode) {
  ExtoData* d = xd(self);
  if (d->mediaAction == kMediaNewSet) {
    const intptr_t r = d->destination->send("RRnw"_fc, mode, 0);
    // Here a negative answer is the failure, while for 'KTrn' below anything but 0 is.
    if (r < 0) {
      extoSetBad(self, 0, 1);
      cancelOn(self, r);
      extoError(self, kErrClassArc, "CtNC"_fc, &d->destinationName, r);
      return int32_t(r);
    }
    d->destinationName = names(self, d->destinationRefnum, kNameDisplay);
    extoLog(self, 0, "ArRN"_fc, dw(*date), dw(*date), &d->destinationName);
  } else if (extoOptOn(self, "Full"_fc, 1) || d->mediaAction == kMediaRecycle) {
    const intptr_t r = d->destination->send("KTrn"_fc, uint64_t(0), 1, mode);
    if (r) {
      extoSetBad(self, 0, 1);
      cancelOn(self, r);
      extoError(self, kErrClassArc, "CtRC"_fc, &d->destinationName, r);
      return int32_t(r);
    }
    extoLog(self, 0, "ArRs"_fc, dw(*date), dw(*date));
  }
  return 0;
}

void extoDoExecStatus(ModuleData* self, ExecInfo* summary, const TDate* date, const TTicker* ticker) {
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  // Skipped sources are taken off both figures: index 3 of 5 with one source skipped is passed on
  // as index 2 of 4.
  summary->itemIndex = d->sourceIndex - d->skipped;
  summary->itemCount = d->sourceCount - d->skipped;
  summary->date = *date;
  summary->ticker = *ticker;
  summary->passKind = d->verify ? 1 : 0;
  summary->itemName = d->sourceName;
  summary->destinationName = d->destinationName;
  e->lastProgress.Reset();
  // The first item just sends its summary. Later ones also announce 'DnEx' and publish the
  // progress that was reset above, so the figures of the item before are not left showing.
  if (!d->statusShown) {
    d->statusShown = 1;
    self->send("ExIn"_fc, summary);
  } else {
    extoStatus(self, "DnEx"_fc);
    self->send("ExIn"_fc, summary);
    self->send("EnPr"_fc, &e->lastProgress);
  }
  MoreIdle();
}

// Opens an item. The error counts and the result of the source before are cleared so they do not
// carry over, and setting itemDate is what makes extoEndSource treat the item as open. A nonzero
// answer makes extoTurn close it again.
int32_t extoStartSource(ModuleData* self, const TDate* date, const TTicker* ticker, int32_t mode) {
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  e->sourceErrors = 0;
  e->sourceErrorClasses = 0;
  e->sourceResult = 0;
  d->itemDate = *date;
  d->itemTicker = *ticker;
  d->started = 1;
  d->itemKb = 0;
  if (e->run && !e->testMode()) {
    if (const int32_t r = itemEventScript(self, "StSo"_fc, "extoStartSource", d->mediaAction, d->verify)) return r;
    // A client's own start script needs the client's script service, which local
    // volumes do not offer: only sources on a client station are asked.
    if (d->sourceVolume && d->loginVolume) {
      TString args[kScriptArgsMax];
      const intptr_t w[10] = {ExecRealRef(self), d->sourceRefnum, d->destinationRefnum, d->mediaAction, d->verify};
      AssembleScriptArgs("ppvtf", w, args);
      TString reply;
      const intptr_t r = d->sourceVolume->send("VScT"_fc, &reply, "StSo"_fc, "extoStartSource", args);
      if (r == kErrScriptRefused) {
        extoError(self, kExecErrClassHook, "SoSk"_fc, r, &reply);
        return int32_t(r);
      }
      if (r) ExecHookError(self, &reply);
      // Makes extoEndSource run the matching end script on the client. A refusal returns before
      // this line, so a refused start gets no end script there.
      d->clientScript = 1;
    }
  }
  extoLog(self, 0, "SPBg"_fc, dw(*date), dw(*date), &d->sourceName);
  intptr_t r = 0;
  const int32_t current = int32_t(e->clientRefs.Lookup(kClientKey));
  // The client connection follows the source: a change goes through 'ExRi', also with 0 for a
  // volume without a client, and 'ExNU' is asked when there is a new client. If the right client
  // is already connected, it is reserved again through 'nRsv'.
  if (d->loginVolume != current) {
    r = self->send("ExRi"_fc, d->loginVolume, mode, kClientKey);
    if (!r && d->loginVolume) r = self->send("ExNU"_fc, kClientKey, 0);
  } else if (d->loginVolume) {
    if (auto* link = FromWord<ModuleData*>(e->clientConnections.Lookup(kClientKey))) {
      r = link->send("nRsv"_fc, self, &e->name, 4);
      if (r) {
        const TString client = names(self, d->loginVolume, kNameDisplay);
        extoError(self, kExecErrClassClient, "NuNR"_fc, &client, r);
      }
    }
  }
  return int32_t(r);
}

void extoRemoteDone(ModuleData* self, bool last, const TString* text, bool failed) {
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  auto* link = FromWord<ModuleData*>(e->clientConnections.Lookup(kClientKey));
  // Nothing is sent for a volume without a client or when the connection is gone.
  if (!d->loginVolume || !link) return;
  TString client = names(self, d->loginVolume, 0), machine, line;
  char16_t here[256] = {};
  // The length given is one below the size of the zeroed array, so the text stays terminated. If
  // the call fails, the machine name is left empty.
  DWORD length = 255;
  if (GetComputerNameW(here, &length)) machine = TString(here);
  TDate now;
  now.SetToCurrent();
  const intptr_t w[10] = {dw(now), dw(now), ToWord(&e->name), ToWord(&machine), ToWord(&client),
                          ToWord(text)};
  line.SPrintf(TString(kExecTextGroup, "SOpM"_fc), w);
  link->send("nLog"_fc, &line, failed ? 1 : 0);
  // The log line goes to the client after each of its sources, but the shutdown waits for the last
  // one.
  if (extoOptOn(self, "Shut"_fc, 0) && last) {
    int32_t hours = ProgGetOption("LAhd"_fc);
    if (hours <= 0) hours = kLookAheadHours;
    TDate next;
    if (e->scripts) e->scripts->send("SNNR"_fc, d->loginVolume, &next);
    // File times count units of 100 nanoseconds, so 12 hours add 12 * 3600 * 10000000 =
    // 432000000000. A next run due by that limit keeps the client up; a default date means none is
    // planned, and the shutdown goes ahead.
    const TDate limit = TDate::FromFileTime(now.ToFileTime() + uint64_t(hours) * 3600 * 10000000ull);
    if (!next.IsDefault() && next.ToFileTime() <= limit.ToFileTime()) return;
    link->send("nSht"_fc);
  }
}

}  // namespace

// ---- Shared helpers ----

int32_t extoOptValue(ModuleData* self, uint32_t key) { return ExecOptValue(self, key, 1); }

// With sense 0 the test is turned round and the answer is true for a value of 0. That is how
// 'Very', 'Snap' and 'Shut' are asked here, while 'Full' is asked with sense 1.
bool extoOptOn(ModuleData* self, uint32_t key, int sense) {
  const int32_t v = extoOptValue(self, key);
  return sense ? v != 0 : v == 0;
}

// This mode goes into the calls that open sets, volumes and clients: -3 for a numbered run and 0
// for one without a number.
int32_t extoMode(ModuleData* self) { return ed(self)->run ? -3 : 0; }

void extoErrorW(ModuleData* self, int32_t c, uint32_t key, const intptr_t* w) {
  const TString f(kExecTextGroup, key);
  self->send("EnEf"_fc, c, &f, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}

void extoLogW(ModuleData* self, int32_t s, uint32_t key, const intptr_t* w) {
  const TString f(kExecTextGroup, key);
  self->send("EnLf"_fc, s, &f, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}

// Reads w[0] to w[8], one word more than the error and log forms, so the array behind w must have
// at least nine elements.
void extoStatusW(ModuleData* self, uint32_t key, const intptr_t* w) {
  const TString f(kExecTextGroup, key);
  self->send("EnSf"_fc, &f, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8]);
}

void extoPublishProgress(ModuleData* self) { self->send("EnPr"_fc, &ed(self)->lastProgress); }

// Closes the open item with its log lines, script event, time for the destination and end scripts.
// It may be called again without harm to the record, because a default itemDate means that no item
// is open; extoEnd relies on this to close an item that a stopped turn left behind.
void extoEndSource(ModuleData* self, int withLog) {
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  if (d->itemDate.IsDefault()) return;
  TInterval since, idle, itemIdle;
  if (e->progress) e->progress->send("PgGT"_fc, &since, &idle, &itemIdle);
  TString done;
  // The source's own result comes first, and the run's is used when the source has none.
  const int32_t result = e->sourceResult ? e->sourceResult : e->result;
  self->send("ExDM"_fc, result, e->sourceErrors, &done);
  TDate now;
  now.SetToCurrent();
  if (withLog) {
    extoLog(self, 0, "TdMg"_fc, dw(now), dw(now), &done);
    LogSetStamp(&d->itemDate);
    if (e->progress) e->progress->send("PgLo"_fc, 0);
    const TString empty(u"");
    self->send("EnLf"_fc, 0, &empty);
  } else {
    LogSetStamp(&d->itemDate);
  }
  ScriptEvent ev = itemEvent(self, result);
  // With 600 seconds on the ticker, 60 in since and 40 idle, the event gets a duration of 540 and
  // the destination is charged 500.
  const TInterval duration = d->itemTicker.GetInterval() - since;
  ev.duration = duration;
  ev.kbDone = e->lastProgress.kbDone;
  ev.filesDone = e->lastProgress.itemsDone;
  ev.idleTime = itemIdle;
  ev.kbProcessed = d->itemKb;
  if (e->scripts) e->scripts->send("SAEv"_fc, &ev);
  const TInterval spent = duration - itemIdle;
  if (d->destination) self->send("ExTm"_fc, d->destination, &spent);
  // The event has taken its start time by now. Resetting here, before the end scripts run, marks
  // the item closed for calls that come later.
  d->itemDate.Reset();
  if (e->run && !e->testMode()) {
    itemEventScript(self, "EnSo"_fc, "extoEndSource", e->sourceErrors, result);
    if (d->clientScript && d->sourceVolume) {
      TString args[kScriptArgsMax], reply;
      const intptr_t w[10] = {ExecRealRef(self), d->sourceRefnum, d->destinationRefnum, e->sourceErrors, result};
      AssembleScriptArgs("ppvtc", w, args);
      if (const intptr_t r = d->sourceVolume->send("VScT"_fc, &reply, "EnSo"_fc, "extoEndSource", args))
        if (r != kErrScriptRefused) ExecHookError(self, &reply);
    }
    d->clientScript = 0;
  }
}

namespace {

// ---- The run ----

// Gives a tree borrowed with the execution's owner tag back to the set (a changed
// tree is written into its session) and drops it when nobody else borrows it.
void giveBack(ModuleData* set, const TDate& date, ModuleData** tree) {
  if (*tree) extoReleaseSession(set, date, tree);
}

// The session and state trees of a turn, given back when the turn ends.
struct Borrowed {
  ModuleData* set;
  TDate session, state;
  // These are the addresses of the fields in ExtoData, not copies, so a tree borrowed after this
  // object was made is still found when the turn ends. A field that is null by then is passed
  // over.
  ModuleData** sessionTree;
  ModuleData** stateTree;
  ~Borrowed() {
    giveBack(set, session, sessionTree);
    giveBack(set, state, stateTree);
  }
};

// One turn of the loop over the pairs; false when the begin is to return.
bool extoTurn(ModuleData* self, ExecInfo* summary, int32_t mode, int32_t* pending, bool first) {
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  d->verify = extoOptOn(self, "Very"_fc, 0) ? 1 : 0;
  // A move deletes only what this run's compare found equal: it always verifies.
  if (extoMoving(self) && !d->verify) {
    d->verify = 1;
    if (!d->moveCompareLogged) extoLog(self, 0, "MvVf"_fc);
    d->moveCompareLogged = 1;
  }
  Thread()->Yield(0);
  LogSave();
  TDate date;
  TTicker ticker(kExtoSig);
  // A failure here ends the turn and not the run. The code waits in pending, where a later failure
  // replaces it, and extoBegin reports it once the loop is over.
  if (extoDoLogin(self, mode, pending, &date, &ticker)) return true;
  if (d->sourceRefnum == 0) {
    ++d->skipped;
    return true;
  }
  // The first item to start takes the run's own date and ticker. Started is set in
  // extoStartSource, so logins that failed or were skipped before it do not use this up.
  if (first) {
    date = e->startDate;
    ticker = e->runTicker;
  } else {
    date.SetToCurrent();
    ticker.Reset();
  }
  if (d->newDestination) {
    if (const int32_t r = extoNewArc(self, &date, mode)) {
      *pending = r;
      e->sourceResult = r;
      return true;
    }
    d->newDestination = 0;
  }
  if (d->sourceIndex >= d->sourceCount) d->sourceCount = d->sourceIndex + 1;
  extoDoExecStatus(self, summary, &date, &ticker);
  int32_t r = extoStartSource(self, &date, &ticker, mode);
  if (!r) r = int32_t(self->send("Esgt"_fc));
  if (r) {
    // Takes back the MoreIdle of extoDoExecStatus, since the copy that would follow does not
    // begin.
    LessIdle();
    extoPublishProgress(self);
    *pending = r;
    e->sourceResult = r;
    extoEndSource(self, 0);
    return true;
  }
  d->stateFolderFailed = extoCreateStateFolder(self);
  EngineStoreBlock block;
  int outcome = kExtoGoOn;
  const int32_t prepared = extoPrepareStoreBlock(self, &block, &date, pending, &outcome);
  // kExtoStop ends the whole run through the false answer, and kExtoNext just this pair.
  if (outcome == kExtoStop) return false;
  if (outcome == kExtoNext) return true;
  (void)prepared;
  const bool withState = extoOptOn(self, "Snap"_fc, 0) && !d->stateFolderFailed;
  // The count takes files whose marks under the mask equal 2. With mask 66, a file marked both 2
  // and 64 gives 66 and is left out; with mask 2 it would be counted.
  const int32_t mask = block.exclusionMark ? kCountExcluded : kCountSelected;
  if (!d->sourceTree || d->sourceTree->send("TCnt"_fc, 0, mask, kCountSelected, 0) <= 0) {
    TDate now;
    now.SetToCurrent();
    extoLog(self, 0, "SPNo"_fc, dw(now), dw(now));
    if (!withState) {
      // The set's sessions hold every file of the volume already.
      extoPutSnapshot(self, &block);
      extoEndSource(self, 1);
      return true;
    }
  }
  if (d->sourceVolume) d->sourceVolume->send("VAcL"_fc, &d->sourceName, 0, self);
  ClassData* arx = SpineLookup("@ARX"_fc);
  int32_t br = arx ? int32_t(arx->send("EnBk"_fc, &block)) : kErrNotFound;
  // The totals are raised before the result is looked at, so what a failing source got through
  // still counts.
  summary->kbUncompressed += e->lastProgress.kbDone;
  summary->kbProcessed += e->lastProgress.kbDone;
  summary->kbStored += e->lastProgress.kbArchived;
  d->itemKb += e->lastProgress.kbDone;
  if (br || e->result) {
    const int32_t err = br ? br : e->result;
    *pending = err;
    e->sourceResult = err;
    extoEndSource(self, 1);
    // The store block tells which side failed, and that side is marked bad so the other pairs can
    // go on. If neither is named, the failure belongs to the run and goes to 'ExFa'.
    if (block.sourceFailed) {
      extoSetBad(self, 1, int32_t(block.sourceFailed));
    } else if (block.destinationState) {
      extoSetBad(self, 0, block.destinationState);
    } else {
      self->send("ExFa"_fc, err);
    }
    return true;
  }
  // The trees borrowed from here on go back to the set whatever way the turn ends.
  Borrowed borrowed{d->destination, block.sessionDate, TDate(), &d->sessionSnapshot, &d->stateSnapshot};
  bool canVerify = false;
  // A compare needs the session back from the set. If it is listed but cannot be borrowed,
  // canVerify stays true, and the null sessionSnapshot is what holds off extoDoVerify.
  if (d->destination->send("RSFd"_fc, &block.sessionDate) >= 0) {
    canVerify = true;
    if (const intptr_t q = d->destination->send("RSRq"_fc, &block.sessionDate, kExtoSnapOwner, &d->sessionSnapshot, 0)) {
      d->sessionSnapshot = nullptr;
      extoError(self, kErrClassArc, "NSes"_fc, dw(block.sessionDate), dw(block.sessionDate), q);
    }
  }
  if (withState) extoBuildStateFiles(self, &block, mode);
  // The source tree keeps what was not backed up. A move keeps the files backed up
  // until their compare has marked the equal ones, which it deletes.
  const bool moving = extoMoving(self);
  // The pairs are a mask and the value wanted under it: 130 with 0 picks files that have neither
  // mark 2 nor mark 128. For a move the pair 10, 10 is held back and run after extoMoveFiles.
  for (const auto& [a, b] : {std::pair{130, 0}, {64, 64}, {10, 10}}) {
    if (!moving || a != kBackedUp) d->sourceTree->send("Tmrm"_fc, a, b);
  }
  d->sourceTree->send("Ttrm"_fc, 0, 0);
  d->sourceTree->send("Tgc "_fc);
  if (withState) {
    if (const int32_t sr = extoBackupStateFolder(self, &block)) {
      extoEndSource(self, 1);
      self->send("ExFa"_fc, sr);
      return true;
    }
  }
  // The new snapshot takes its place once its data and its state are recorded: a
  // backup stopped before leaves the last whole snapshot.
  extoPutSnapshot(self, &block);
  // Taken before the compare, so it speaks for the copy alone and not for errors found in
  // verifying.
  d->copyClean = ExecRanClean(self, e->sourceResult) ? 1 : 0;
  if (d->verify && canVerify && d->sessionSnapshot) {
    extoDoVerify(self, &block, summary, pending, &outcome);
    if (outcome == kExtoStop) return false;
    if (outcome == kExtoNext) return true;
  }
  if (d->sessionSnapshot) giveBack(d->destination, block.sessionDate, &d->sessionSnapshot);
  if (d->verify && withState) {
    // A reference, so the date that 'RSGS' fills in is the one under which the destructor gives
    // the state tree back. An earlier state tree has to go back first, while its own date still
    // stands here.
    TDate& stateDate = borrowed.state;
    giveBack(d->destination, stateDate, &d->stateSnapshot);
    d->destination->send("RSGS"_fc, &block.sessionDate, &stateDate);
    intptr_t q = d->destination->send("RSFd"_fc, &stateDate) >= 0 ? 0 : kErrNotFound;
    if (!q) q = d->destination->send("RSRq"_fc, &stateDate, kExtoSnapOwner, &d->stateSnapshot, 0);
    if (q) {
      d->stateSnapshot = nullptr;
      extoError(self, kErrClassArc, "NTSs"_fc, dw(stateDate), dw(stateDate), q);
    } else if (d->stateSnapshot->send("TCnt"_fc, 0, 0, 0, 0) > 0) {
      extoDoVerifyStateFolder(self, &block, summary, pending, &outcome);
    }
  }
  if (moving) {
    // A failed move is kept as pending, but the turn runs on to its end, so the tree is tidied and
    // the item is closed with its log lines.
    if (const int32_t r = extoMoveFiles(self, &block.sessionDate, d->sourceTree)) {
      *pending = r;
      e->sourceResult = r;
    }
    d->sourceTree->send("Tmrm"_fc, kBackedUp, kBackedUp);
    d->sourceTree->send("Ttrm"_fc, 0, 0);
    d->sourceTree->send("Tgc "_fc);
  }
  d->sourceTree->send("Tall"_fc, 1, 2);
  if (d->sourceTree->send("TCnt"_fc, 0, 1, 1, 1) > 1) {
    // Keys count up from 1. Clearing sourceTree hands the tree over to the table; otherwise
    // extoSetNext would dispose of it while the table still points to it.
    d->keptTrees.Define(d->keptTrees.Count() + 1, ToWord(d->sourceTree));
    d->sourceTree = nullptr;
  }
  extoEndSource(self, 1);
  return true;
}

// Runs the whole backup: extoSetFirst finds the pairs, and each turn is followed by 'Esnx', also
// after a failure, so the pair's trees and volumes are closed. When a turn ends the run, that step
// is left to the final 'Esnx' in extoEnd.
intptr_t extoBegin(ModuleData* self) {
  if (const intptr_t r = gExtoClass->pass("ExBg"_fc)) return r;
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  extoLog(self, 0, e->run ? "SSBg"_fc : "ImBg"_fc, &d->operationText, &e->name, dw(e->startDate), dw(e->startDate));
  const int32_t mode = extoMode(self);
  ExecInfo summary(kExtoSig);
  if (const intptr_t r = self->send("Esft"_fc)) return r;
  ExecOpenStatus(self, 1, 1, 0, 1);
  int32_t pending = 0;
  while (!self->send("Escd"_fc)) {
    if (!extoTurn(self, &summary, mode, &pending, !d->started)) return e->result;
    self->send("Esnx"_fc, 0);
  }
  // Failures that did not stop the loop are reported here, after the remaining pairs have had
  // their turn.
  return pending ? self->send("ExFa"_fc, pending) : 0;
}

// The order counts. The open item is closed first, while its volume and destination are still
// there for the scripts. The final 'Esnx' comes before the client is released, because
// extoRemoteDone still writes to the client over that connection.
void extoEnd(ModuleData* self) {
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  extoEndSource(self, 1);
  TString done;
  self->send("ExDM"_fc, e->result, e->errors, &done);
  if (e->progress) {
    // The finished text goes in as an argument, so a percent sign in it is not read as a format.
    const TString plain(u"%s");
    self->send("EnSf"_fc, &plain, &done);
  }
  // A run with a single source already has this line from extoEndSource. It is written here for a
  // run of several sources or one in which nothing started.
  if (!d->started || (d->sourceIndex > 0 && d->sourceCount > 1)) {
    TDate now;
    now.SetToCurrent();
    extoLog(self, 0, "TdMg"_fc, dw(now), dw(now), &done);
    if (e->progress) e->progress->send("PgLo"_fc, 1);
  }
  self->send("ExNy"_fc, e->result == kExtoNotify ? "NyES"_fc : "NyEB"_fc);
  self->send("Esnx"_fc, 1);
  if (e->clientConnections.Lookup(kClientKey)) self->send("ExRo"_fc, kClientKey);
  // When '@SVR' is found the trees are not handed over; they stay in the table until
  // extoPreDispose disposes of them.
  if (!Lookup("@SVR"_fc, "TRot"_fc)) {
    // Each tree goes to the browser, which keeps or disposes of it: no longer ours.
    for (int i = 0; i < d->keptTrees.Count(); ++i) {
      auto* tree = FromWord<ModuleData*>(d->keptTrees.ValueAt(i));
      tree->send("Tsrn"_fc, 0, 0);
      self->send("ExBO"_fc, int32_t(d->keptTrees.KeyAt(i)), tree);
    }
    while (d->keptTrees.Count()) d->keptTrees.Undefine(d->keptTrees.KeyAt(0));
  }
  if (!e->testMode()) self->send("ExER"_fc);
  gExtoClass->pass("ExEn"_fc);
}

intptr_t extoGetStatus(ModuleData* self, ExecStatus* status) {
  // The parent fills in its share first, and the fields of the current pair are set over it.
  gExtoClass->pass("ExGS"_fc, status);
  ExtoData* d = xd(self);
  status->itemStart = d->itemDate;
  status->itemRefnum = d->sourceRefnum;
  status->loginRefnum = d->loginVolume;
  status->destinationRefnum = d->destinationRefnum;
  status->destinationClient = 0;
  return 0;
}

// ---- Media ----

void extoGetMediaText(ModuleData* self, ModuleData* set, TString* text) {
  ExtoData* d = xd(self);
  TString media;
  set->send("RDMN"_fc, &media);
  // Without a single destination this reads the first entry of destinations, which extoCheckMedia
  // fills just before it calls.
  const int32_t refnum = d->singleDestination ? d->singleDestination : d->destinations.Enum(0);
  if (uint32_t(set->send("RGTS"_fc)) == "KTPf"_fc) {
    TLocHandle where;
    TString path;
    ed(self)->providers->send("PoMg"_fc, "ApLF"_fc, refnum, &where);
    where.GetPath(&path, 0);
    const intptr_t w[10] = {ToWord(&path)};
    text->SPrintf(TString(kExecTextGroup, "ApCF"_fc), w);
    return;
  }
  ArcLast last;
  const intptr_t found = set->send("RVGt"_fc, &last);
  TString setName = names(self, refnum, 0), member;
  // The text with free space is used when the set knows its last member and the run appends.
  // Otherwise the text names the member the run will ask for.
  const bool appendable = found && !last.memberDate.IsDefault() &&
                          (d->mediaAction == kMediaAppend || d->mediaAction == kMediaAppendServer);
  if (!appendable) {
    if (d->mediaAction == kMediaNewSet) {
      TString base = setName;
      int number = 0;
      ArcNameUnpack(&base, nullptr, nullptr, &number, nullptr);
      TString fresh;
      // A new set takes the number after the one in the present name, so number 2 leads to 3, and
      // its member is named from index 0.
      ArcPack(&fresh, -1, &base, number + 1);
      ArcPack(&member, 0, &fresh, 0);
      const intptr_t w[10] = {ToWord(&media), ToWord(&member)};
      text->SPrintf(TString(kExecTextGroup, "ApNw"_fc), w);
    } else {
      ArcPack(&member, d->mediaAction == kMediaRecycle ? 0 : int(last.index), &setName, 0);
      const intptr_t w[10] = {ToWord(&media), ToWord(&member)};
      text->SPrintf(TString(kExecTextGroup, "ApNR"_fc), w);
    }
    return;
  }
  ArcPack(&member, int(last.index), &setName, 0);
  const uint64_t capacity = last.capacity / 1024;
  uint64_t free = uint64_t(set->send("Gfre"_fc)) / 1024;
  // The free space is capped, so the text cannot show more than the medium holds.
  if (free > capacity) free = capacity;
  const intptr_t w[10] = {ToWord(&media), ToWord(&member), intptr_t(free), intptr_t(free), intptr_t(capacity),
                          intptr_t(capacity)};
  text->SPrintf(TString(kExecTextGroup, "ApKn"_fc), w);
}

int32_t extoTestMedia(ModuleData* self, ModuleData* set) {
  switch (xd(self)->mediaAction) {
    case kMediaAppend:
    case kMediaAppendServer: return int32_t(set->send("RDPf"_fc, -1, 7));
    case kMediaNewSet: return int32_t(set->send("RDPf"_fc, -1, 27));
    case kMediaRecycle: return int32_t(set->send("RDPf"_fc, 0, 11));
    default: return 0;
  }
}

// Looks at one destination, the run's own or the script's first, without starting a run. The
// destinations list is overwritten with it, and the next 'Esft' gathers the list again. Either out
// pointer may be null, and that part is then left out.
intptr_t extoCheckMedia(ModuleData* self, TString* text, int32_t* state) {
  ExtoData* d = xd(self);
  ExecData* e = ed(self);
  RNList sets;
  if (e->scripts) e->scripts->send("SGDA"_fc, e->script, &sets);
  const int32_t refnum = d->singleDestination ? d->singleDestination : sets.Enum(0);
  if (refnum <= 0) return kExtoNoDestination;
  d->destinations.SetSize(0);
  d->destinations.Add(refnum);
  ModuleData* set = nullptr;
  const intptr_t r = e->providers->send("PInO"_fc, refnum, &set, -3);
  if (r) {
    if (text) {
      const intptr_t w[10] = {r};
      text->SPrintf(TString(kExecTextGroup, "AcPW"_fc), w);
    }
    return r;
  }
  d->destinationName = names(self, refnum, kNameDisplay);
  if (text) extoGetMediaText(self, set, text);
  if (state) {
    *state = extoTestMedia(self, set);
  }
  e->providers->send("PInC"_fc, refnum);
  return 0;
}

// Walks the pairs as extoBegin does but stops at the login, so no item is opened. The first
// failure ends the walk and is the answer, and the final 'Esnx' closes what the last login left
// open.
intptr_t extoTest(ModuleData* self, intptr_t a, TString* text, int32_t value) {
  gExtoClass->pass("ExTe"_fc, a, text, value);
  intptr_t first = self->send("Esft"_fc);
  const int32_t mode = extoMode(self);
  while (!first && !self->send("Escd"_fc)) {
    if (const intptr_t r = self->send("Esli"_fc, mode)) {
      first = r;
      break;
    }
    self->send("Esnx"_fc, 0);
  }
  self->send("Esnx"_fc, 1);
  return first;
}

intptr_t extoXFind(ClassData*, uint32_t type, ClassData** out) {
  // A class that answered earlier for the type keeps it.
  if (!*out && (type == kScrBackup || type == kScrArchive)) *out = gExtoClass;
  return 0;
}

// The steps of the loop are registered as messages too. extoBegin and extoTest send them to self
// and do not call the functions, so both go through this table.
void ExtoClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<extoSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<extoPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<extoDispose>);
  ModDefine(cls, "ExBg"_fc, Hnd<extoBegin>);
  ModDefine(cls, "ExEn"_fc, Hnd<extoEnd>);
  ModDefine(cls, "ExGS"_fc, Hnd<extoGetStatus>);
  ModDefine(cls, "ExCM"_fc, Hnd<extoCheckMedia>);
  ModDefine(cls, "ExTe"_fc, Hnd<extoTest>);
  ModDefine(cls, "Esft"_fc, Hnd<extoSetFirst>);
  ModDefine(cls, "Esnx"_fc, Hnd<extoSetNext>);
  ModDefine(cls, "Escd"_fc, Hnd<extoCheckDone>);
  ModDefine(cls, "Essb"_fc, Hnd<extoSetBadH>);
  ModDefine(cls, "Esli"_fc, Hnd<extoLogin>);
  ModDefine(cls, "Esgt"_fc, Hnd<extoGetTree>);
  ModDefineClass(cls, "XEFd"_fc, Hnd<extoXFind>);
  cls->send("poAd"_fc, gExecClass);
}

void ExtoBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kExtoSig, 0, sizeof(ExtoData), ExtoClassBuild, &gExtoClass);
}

// The boot entry is made under the parent's signature, while ExtoBootProc boots the class under
// its own, kExtoSig.
ModuleData* gExtoBoot = MakeBoot(kExecSig, ExtoBootProc);

}  // namespace
