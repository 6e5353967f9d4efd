// '@XRS': the snapshot retrieve execution (see xrs.h).
#include "foreman/xrs.h"

#include <new>
#include <string>

#include "almo/almo.h"
#include "foreman/exint.h"
#include "mover/snapfile.h"
#include "spine/progress.h"
#include "spine/threads.h"
#include "tree/treeclass.h"
#include "vaults/arccon.h"
#include "vaults/arcrec.h"
#include "vaults/atra.h"

// Runs one immediate execution that brings a session's snapshot back into a storage set's catalog.
// A request enters through 'AtRt' or 'ExSr', its fields are copied into the slice at 'Setu', and
// 'ExBg' leaves the work to retrieve. That borrows the state session's tree, lets '@RTX' write its
// files into a temporary state folder, then reads the snapshot file found there and adds it to the
// set. What the run holds sits in ExrsData until release gives it back. Both 'ExEn' and 'PDsP'
// call release, so it clears the pointers it has dealt with, and it needs the set still open.
ClassData* gSnapRetrieveExecClass = nullptr;

namespace {

constexpr int32_t kNameDisplay = 0x40003;
constexpr int32_t kNamePlain = 0;
// The key under which the run borrows sessions from the set.
constexpr intptr_t kRequester = "XrsS"_fc;
// The state folder's scan: no progress.
constexpr int32_t kScanQuiet = 0x4;
constexpr uint32_t kSelected = 2;
// Two mark bits in one word, 0x400 and 0x40, passed together to 'Tall' before the state session's
// files are selected.
constexpr uint32_t kWorkMarks = 0x440;
constexpr uint32_t kRetrievedFlag = 0x2;

ExrsData* xd(ModuleData* self) { return ExrsDataOf(self); }
ExecData* ed(ModuleData* self) { return ExecDataOf(self); }

// The text found under key is sent as the format and the request's description as its argument, so
// a new key needs a text that takes exactly that.
void alert(ModuleData* self, uint32_t key) {
  const TString format(kExecTextGroup, key);
  self->send("EnAf"_fc, kExecAlertKind, 0, &format, &xd(self)->description);
}

// A failure of the run: alerted with key (the description), logged with the code,
// kept as the result; answers code.
intptr_t fail(ModuleData* self, uint32_t key, intptr_t code) {
  alert(self, key);
  ExecLogLine(self, "LNSS"_fc, code);
  self->send("ExFa"_fc, code);
  return code;
}

// The snapshot file's place in the state folder, as this machine names it; false
// when the folder's path does not map.
bool snapFileLoc(ModuleData* self, TFileLoc* out) {
  TString path;
  if (!ExecStateFolderPath(xd(self)->stateFolder, kExecSnapFileName, &path)) return false;
  *out = TFileLoc(path);
  return true;
}

// A tree borrowed from the set under the run's key goes back; disposed once no other
// borrower holds it.
void giveBack(ModuleData* set, const TDate& date, ModuleData* tree) {
  // &tree is the address of this function's own parameter, so a change made through it does not
  // reach the caller. That is why release clears d->stateSessionTree itself.
  ExecGiveBack(set, date, kRequester, &tree);
}

// Restores the state session into the state folder: the executor's result, 0 when
// nothing is marked. Its failures are reported here.
intptr_t exrsDoStateRestore(ModuleData* self) {
  ExecData* e = ed(self);
  ExrsData* d = xd(self);
  // The block lives on this stack and its completed field is read after 'EnBk' returns, so the
  // executor has to finish the restore within that call.
  EngineRetrieveBlock block;
  block.execution = self;
  block.source = d->set;
  block.destination = d->stateVolume;
  block.tree = d->stateSessionTree;
  // This is the start of the run, not the date of the session being brought back.
  block.sessionDate = e->startDate;
  block.sourceId = d->setRef;
  block.destinationId = d->stateVolumeRef;
  block.sourceDisplayName = TString(kExecTextGroup, "StIn"_fc);
  e->providers->send("PGNm"_fc, d->stateVolumeRef, &block.destinationDisplayName, kNameDisplay);
  e->providers->send("PGNm"_fc, d->setRef, &block.sourceName, kNamePlain);
  e->providers->send("PGNm"_fc, d->stateVolumeRef, &block.destinationName, kNamePlain);
  block.quiet = 1;
  block.word2 = 0;
  block.allMarkedFolders = 0;
  block.writerMode = 2;
  block.layout = 2;
  block.replaceWordA = 3;
  block.replaceWordB = 1;
  block.destinationTree = d->stateFolderTree;

  // t is the same object that block.tree points to, so these steps change the very tree the
  // executor is given. They have to come before 'TCnt', which counts what they leave.
  ModuleData* t = d->stateSessionTree;
  t->send("TCpy"_fc, 0, 0, 0, kSelected, -1);
  t->send("TFiF"_fc, kSelected);
  t->send("Tsep"_fc, kSelected, -1, 1, -1);
  t->send("Tmrm"_fc, kSelected, 0);
  t->send("tdco"_fc, 0, kSelected);
  t->send("Tgc "_fc);
  // An empty tree is not treated as a failure: one line is logged, the executor is not called, and
  // retrieve still goes on to look for the snapshot file.
  if (t->send("TCnt"_fc, 0, 0, 0, 0) == 0) {
    ExecLogLine(self, "SPNo"_fc, ExecDateWord(e->startDate), ExecDateWord(e->startDate));
    return 0;
  }
  ClassData* executor = SpineLookup("@RTX"_fc);
  const intptr_t r = executor ? executor->send("EnBk"_fc, &block) : kErrNotSupported;
  // kExecStopped is kept as the result through 'ExFa' but brings neither an alert nor a failure
  // line; other non-zero codes get all three.
  if (r != 0) {
    if (r != kExecStopped) {
      alert(self, "SnpF"_fc);
      ExecLogLine(self, "LNSS"_fc, r);
    }
    self->send("ExFa"_fc, r);
  } else if (!block.completed) {
    // The executor answered 0 without setting completed. The run records kErrArcNoState for that,
    // while r, and so this function's answer, stays 0.
    fail(self, "NoSS"_fc, kErrArcNoState);
  }
  return r;
}

// Opens the snapshot file of the state folder and adds its snapshot to the catalog:
// 0 or the first code.
intptr_t addSnapshot(ModuleData* self, int32_t* added) {
  ExrsData* d = xd(self);
  TFileLoc loc;
  if (!snapFileLoc(self, &loc)) return kErrNotFound;
  // Kept in the slice from the moment it exists, so that a failure in a later step leaves it where
  // retrieve or release can dispose of it.
  d->snapFile = FromWord<ModuleData*>(gSnapFileClass->send("New "_fc));
  if (!d->snapFile) return kErrNoMemory;
  intptr_t r = d->snapFile->send("Setu"_fc);
  // Each step runs only while r is 0, which lets the first code survive to the check below. If
  // 'SFiO' answers 5, for example, 'STrR' and 'SFGI' are skipped and 5 is returned.
  if (r == 0) r = d->snapFile->send("SFiO"_fc, &loc);
  if (r == 0) r = d->snapFile->send("STrR"_fc, &d->snapTree);
  if (r == 0 && !d->snapTree) r = kErrArcNoState;  // no tree of a known class
  ArcState state;
  uint32_t sig = 0;
  if (r == 0) r = d->snapFile->send("SFGI"_fc, &state, &sig);
  if (r != 0) return r;
  // The flag and the date are set before 'KTAd', so that the state handed to the catalog already
  // carries them.
  state.flags |= kRetrievedFlag;
  state.snapshotDate = d->sessionDate;
  d->snapTree->send("Tgrn"_fc, &state.volumeUIName);
  if ((r = d->set->send("KTAd"_fc, d->snapTree, &state, sig)) != 0) return r;
  *added = 1;
  // Read only after 'KTAd', which was given the address of state. The two calls below use this
  // number for the snapshot just added.
  const int32_t ref = int32_t(state.refnum);
  const intptr_t dated = d->set->send("KTSD"_fc, ref, &d->stateDate);
  const intptr_t meta = d->snapFile->send("SFLM"_fc, d->set, ref);
  // Saved even when the date or the metadata failed: the snapshot itself is whole.
  r = d->set->send("FUpd"_fc);
  // The save's code wins, then the date's, then the metadata's: with r 0, dated 5 and meta 7 the
  // answer is 5.
  return r ? r : dated ? dated : meta;
}

intptr_t retrieve(ModuleData* self) {
  ExecData* e = ed(self);
  ExrsData* d = xd(self);
  if (const intptr_t r = self->send("ExCF"_fc, &d->stateFolder, &d->stateVolumeRef)) return fail(self, "SnpF"_fc, r);

  const TString status(kExecTextGroup, "RSFi"_fc);
  self->send("EnSf"_fc, &status);
  // A session with no state date recorded answers kAlmoNoKey: it has no state session.
  const intptr_t got = d->set->send("RSGS"_fc, &d->sessionDate, &d->stateDate);
  if (got != 0 && got != kAlmoNoKey) return fail(self, "SnpF"_fc, got);
  // A call that succeeded but left the date at its default counts the same as a missing key.
  if (got != 0 || d->stateDate.IsDefault()) {
    fail(self, "NoSS"_fc, kErrArcNoState);
    return -1;
  }

  ModuleData* session = nullptr;
  if (const intptr_t r = d->set->send("RSRq"_fc, &d->sessionDate, kRequester, &session, 1))
    return fail(self, "SnpF"_fc, r);
  if (!session) return fail(self, "SnpF"_fc, kErrArcNoSession);
  TString root;
  // The session's tree is needed only for its root name, so it is given back at once, before the
  // state session is borrowed.
  session->send("Tgrn"_fc, &root);
  giveBack(d->set, d->sessionDate, session);
  self->send("EnPb"_fc, &root);

  ModuleData* state = nullptr;
  if (const intptr_t r = d->set->send("RSRq"_fc, &d->stateDate, kRequester, &state, 1))
    return fail(self, "SnpF"_fc, r);
  if (!state) return fail(self, "SnpF"_fc, kErrArcNoSession);
  // From here on release gives this tree back under d->stateDate, so that date has to stay the one
  // the tree was borrowed with.
  d->stateSessionTree = state;
  state->send("Tall"_fc, 0, kWorkMarks);
  state->send("Tall"_fc, kSelected, 0);

  intptr_t r = e->providers->send("PInO"_fc, d->stateVolumeRef, &d->stateVolume, -1);
  if (r == 0 && !d->stateVolume) r = kErrNotFound;
  if (r != 0) {
    // release takes a non-null stateVolume as the sign that 'PInC' is due, so a failed open must
    // leave it null.
    d->stateVolume = nullptr;
    return fail(self, "SnpF"_fc, r);
  }
  r = e->providers->send("PoMg"_fc, "VRTM"_fc, d->stateVolumeRef, &d->stateFolderTree, 1);
  if (r == 0 && !d->stateFolderTree) r = kErrNotSupported;
  int32_t count = 0;
  if (r == 0) r = d->stateFolderTree->send("Tscn"_fc, kScanQuiet, &count);
  if (r != 0) return fail(self, "SnpF"_fc, r);

  // It reports its own failures; the snapshot file tells whether enough came back.
  exrsDoStateRestore(self);

  int32_t added = 0;
  r = addSnapshot(self, &added);
  // added is tested instead of r, because the snapshot may be in the catalog although its date,
  // its metadata or the save failed.
  if (added) {
    EngineProgress done;
    done.itemsDone = 1;
    self->send("EnPr"_fc, &done);
  }
  if (d->snapFile) {
    // The object is disposed of before the file it was opened on is deleted. Clearing the pointer
    // keeps release from disposing of it a second time.
    d->snapFile->send("Dspo"_fc);
    d->snapFile = nullptr;
    TFileLoc loc;
    if (snapFileLoc(self, &loc)) loc.Delete(0);
  }
  if (r != 0) return fail(self, "SnpF"_fc, r);
  return 0;
}

// Gives back what the run holds: trees, the snapshot file, the state folder's volume
// and the folder itself.
void release(ModuleData* self) {
  ExrsData* d = xd(self);
  ModuleData* providers = ed(self)->providers;
  // This tree is on loan from the set and is handed back, while the three objects below belong to
  // the run and get 'Dspo'.
  if (d->stateSessionTree) giveBack(d->set, d->stateDate, d->stateSessionTree);
  d->stateSessionTree = nullptr;
  for (ModuleData** o : {&d->stateFolderTree, &d->snapFile, &d->snapTree}) {
    if (*o) (*o)->send("Dspo"_fc);
    *o = nullptr;
  }
  if (d->stateVolume && providers) providers->send("PInC"_fc, d->stateVolumeRef);
  d->stateVolume = nullptr;
  // The volume is closed before its folder is deleted, and stateVolumeRef keeps its value until
  // this call has used it. A refnum that is not positive is passed as 0.
  if (d->stateFolder.IsValid()) self->send("ExDF"_fc, &d->stateFolder, d->stateVolumeRef > 0 ? d->stateVolumeRef : 0);
  d->stateVolumeRef = 0;
}

// ---- Handlers ----

intptr_t exrsSetup(ModuleData* self, ModuleData* store, const ExrsIBlock* request) {
  // The slice is raw memory until this placement new. The flag is set before the base's setup can
  // fail, so that 'Dspo' still runs the destructor after a failed setup.
  new (xd(self)) ExrsData();
  SliceState(self, gSnapRetrieveExecClass) |= kSliceSetUp;
  if (const intptr_t r = gSnapRetrieveExecClass->pass("Setu"_fc, store, 0, 0)) return r;
  ed(self)->name = TString(kExecTextGroup, "GtSS"_fc);
  ExrsData* d = xd(self);
  if (request) {
    d->set = request->set;
    d->setRef = request->setRef;
    d->sessionDate = request->sessionDate;
    d->description = request->description;
  }
  return 0;
}

intptr_t exrsPreDispose(ModuleData* self) {
  if (SliceState(self, gSnapRetrieveExecClass) & kSliceSetUp) {
    ExrsData* d = xd(self);
    ModuleData* providers = ed(self)->providers;
    // release comes first because it gives the borrowed tree back to the set, which 'PInC' then
    // closes. With d->set null afterwards, a second call skips both.
    if (d->set) release(self);
    if (d->set && providers) providers->send("PInC"_fc, d->setRef);
    d->set = nullptr;
  }
  return gSnapRetrieveExecClass->pass("PDsP"_fc);
}

// Calls exrsPreDispose directly, so the resources go even when 'PDsP' was not sent before. The
// destructor is called by hand to match the placement new in exrsSetup.
intptr_t exrsDispose(ModuleData* self) {
  if (SliceState(self, gSnapRetrieveExecClass) & kSliceSetUp) {
    exrsPreDispose(self);
    xd(self)->~ExrsData();
  }
  SliceState(self, gSnapRetrieveExecClass) |= kSliceTornDown;
  return gSnapRetrieveExecClass->pass("Dspo"_fc);
}

intptr_t exrsBegin(ModuleData* self) {
  ExecData* e = ed(self);
  ExrsData* d = xd(self);
  if (const intptr_t r = gSnapRetrieveExecClass->pass("ExBg"_fc)) return r;
  ExecOpenStatus(self, 0, 4, 1, 0);
  if (e->providers) e->providers->send("PGNm"_fc, d->setRef, &d->setName, kNameDisplay);
  ExecLogLine(self, "ImBg"_fc, &e->name, &d->description, ExecDateWord(e->startDate), ExecDateWord(e->startDate));
  ExecLogLine(self, "FrAr"_fc, &d->setName);
  ExecInfo info(kSnapRetrieveExecSig);
  info.date.SetToCurrent();
  info.ticker.Reset();
  info.itemName = d->setName;
  self->send("ExIn"_fc, &info);
  // Checked only after the status, the log lines and 'ExIn', so a run refused here still leaves
  // its opening lines. This is why the name lookup above tests providers on its own.
  if (!d->set || !e->providers) return fail(self, "SnpF"_fc, kErrBadArgument);
  return retrieve(self);
}

void exrsEnd(ModuleData* self) {
  ExecData* e = ed(self);
  TDate now;
  now.SetToCurrent();
  TString done;
  self->send("ExDM"_fc, e->result, e->errors, &done);
  ExecLogLine(self, "TdMg"_fc, ExecDateWord(now), ExecDateWord(now), &done);
  self->send("EnSf"_fc, &done);
  if (e->progress) {
    e->progress->send("PgLo"_fc, 0);
    TInterval t1, t2, t3;
    e->progress->send("PgGT"_fc, &t1, &t2, &t3);
    // Only t1 and t3 are taken off, not t2. With 100 on the run ticker and 10, 5 and 20 in t1, t2
    // and t3, the time passed on is 70.
    const TInterval elapsed = e->runTicker.GetInterval() - t1 - t3;
    self->send("ExTm"_fc, xd(self)->set, &elapsed);
  }
  if (xd(self)->set) release(self);
  gSnapRetrieveExecClass->pass("ExEn"_fc);
}

intptr_t exrsGetStatus(ModuleData* self, ExecStatus* status) {
  // The base goes first, so that it cannot overwrite the refnum set below.
  const intptr_t r = gSnapRetrieveExecClass->pass("ExGS"_fc, status);
  status->itemRefnum = xd(self)->setRef;
  return r;
}

intptr_t exrsSnapRetrieve(ClassData* cls, ModuleData* store, const ExrsIBlock* request) {
  return cls->send("ExIm"_fc, cls, store, request);
}

intptr_t exrsRetrieve(ClassData* cls, ModuleData* store, int32_t setRef, ModuleData* set, const TDate* session,
                      const TString* description, intptr_t* slot) {
  // The answer is 0 either way; the outcome travels through slot, where kAtraNotTaken means the
  // request is still open.
  if (!slot || *slot != kAtraNotTaken) return 0;  // another member took it
  ExrsIBlock request;
  request.setRef = setRef;
  request.set = set;
  if (session) request.sessionDate = *session;
  if (description) request.description = *description;
  *slot = cls->send("ExSr"_fc, store, &request);
  return 0;
}

void ExrsClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<exrsSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<exrsPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<exrsDispose>);
  ModDefine(cls, "ExBg"_fc, Hnd<exrsBegin>);
  ModDefine(cls, "ExEn"_fc, Hnd<exrsEnd>);
  ModDefine(cls, "ExGS"_fc, Hnd<exrsGetStatus>);
  ModDefineClass(cls, "ExSr"_fc, Hnd<exrsSnapRetrieve>);
  ModDefineClass(cls, "AtRt"_fc, Hnd<exrsRetrieve>);
  cls->send("poAd"_fc, gExecClass);
  // Membership of this pool is what brings the tracker's 'AtRt' to the class.
  cls->send("poAd"_fc, "PAtr"_fc);
}

void ExrsBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kSnapRetrieveExecSig, 0, sizeof(ExrsData), ExrsClassBuild, &gSnapRetrieveExecClass);
}

ModuleData* gExrsBoot = MakeBoot(kExecSig, ExrsBootProc);

}  // namespace
