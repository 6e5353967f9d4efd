// Open-file objects: '@DRK' wraps one open TFile so modules can share it.
#include "spine/dork.h"

#include "spine/debuglog.h"
#include "spine/kernel.h"

// Holds one open TFile per object and answers messages that open, create, inspect and close it.
// The open handlers build the TFile and send it to 'FOpR', which stores it and puts the object in
// pool 'Fork'; closing takes it out again. Broadcasts to that pool tell which objects hold a given
// file, and an owned TFile is closed and freed by its last holder.
ClassData* gDorkClass = nullptr;

namespace {

DorkData* dork(ModuleData* self) { return SliceOf<DorkData>(self, gDorkClass); }

// A stored pointer alone does not count as open: IsValid must agree. The opening handlers test
// this first, so a valid file is not replaced by a second one.
bool holdsValid(ModuleData* self) {
  DorkData* d = dork(self);
  return d->file && d->file->IsValid();
}

// Successful opens end here. With owned 0 the pointer also goes into borrowed, which keeps
// dorkClose from closing it. A refusal with -1 does not take the file over.
intptr_t dorkOpenRef(ModuleData* self, TFile* file, int owned) {
  if (holdsValid(self)) {
    DebugLogf(0x203, "dorkOpenRef: other file already open");
    return -1;
  }
  DorkData* d = dork(self);
  d->file = file;
  d->borrowed = owned ? nullptr : file;
  self->send("poAd"_fc, "Fork"_fc);
  return self->send("FDop"_fc, d->created);
}

template <class Loc>
intptr_t openWith(ModuleData* self, const Loc* loc, int mode, const char* busyLine) {
  if (holdsValid(self)) {
    DebugLogf(0x203, busyLine);
    return -1;
  }
  // The TFile belongs to this function until 'FOpR' takes it with owned 1; a failed Open frees it
  // here and passes its error on.
  auto* f = new TFile();
  if (int r = f->Open(loc, mode)) {
    delete f;
    return r;
  }
  return self->send("FOpR"_fc, f, 1);
}

intptr_t dorkOpen(ModuleData* self, const TFileLoc* loc, int mode) {
  return openWith(self, loc, mode, "dorkOpen: other file already open");
}

intptr_t dorkOpenLoc(ModuleData* self, const TLocHandle* loc, int mode) {
  return openWith(self, loc, mode, "dorkOpenLoc: other file already open");
}

// DorkFind answers non-null for one holder and for several, so both cases give kErrBusy before
// anything on disk changes.
intptr_t dorkCreate(ModuleData* self, const TFileLoc* loc) {
  if (holdsValid(self)) {
    DebugLogf(0x203, "dorkCreate: other file already open");
    return -1;
  }
  // Replacing a file that another object holds would leave that holder
  // writing to a file that is gone.
  if (DorkFind(loc)) return kErrBusy;
  loc->Delete(0);
  auto* f = new TFile();
  if (int r = f->Create(loc, kFileReadWrite)) {
    delete f;
    return r;
  }
  // Set before 'FOpR' is sent, because dorkOpenRef passes created on with 'FDop'.
  dork(self)->created = 1;
  return self->send("FOpR"_fc, f, 1);
}

// Also runs with no file open, since dorkPreDispose sends 'FClo' regardless: then nothing is
// closed and the answer is 0.
intptr_t dorkClose(ModuleData* self) {
  // Sent while the file is still stored, so receivers can still ask this object about it.
  TransBlock(self, "XFCl"_fc, self);
  DorkData* d = dork(self);
  intptr_t r = 0;
  // The holder test needs d->file still set. Were it null, 'FTMu' would answer 0 and a TFile
  // shared with another object would be closed under it.
  if (holdsValid(self) && !d->borrowed && DorkLastHolder(self, d->file)) {
    r = d->file->Close();
    delete d->file;
  }
  // Another holder of the same TFile closes and frees it.
  d->file = nullptr;
  d->borrowed = nullptr;
  self->send("poRm"_fc, "Fork"_fc);
  return r;
}

intptr_t dorkMakeLoc(ModuleData* self, TLocHandle* out) {
  if (!holdsValid(self)) {
    DebugLogf(0x203, "dorkMakeLoc: file not open");
    return -1;
  }
  return dork(self)->file->GetLocHandle(out);
}

intptr_t dorkGetSpec(ModuleData* self, TFileLoc* out) {
  if (!holdsValid(self)) {
    DebugLogf(0x203, "dorkGetSpec: invalid file handle");
    return kErrInvalidFile;
  }
  return dork(self)->file->GetFileLoc(out);
}

TFile* dorkRefnum(ModuleData* self) { return dork(self)->file; }

intptr_t dorkTstLock(ModuleData* self) {
  if (!holdsValid(self)) {
    DebugLogf(0x203, "dorkTstLock: invalid file handle");
    return kErrInvalidFile;
  }
  TFileLoc loc;
  dork(self)->file->GetFileLoc(&loc);
  uint32_t attrs = 0;
  // When the attributes cannot be read, the parent folder's writability alone decides.
  if (loc.GetAttributes(&attrs) == 0 && (attrs & kFileAttrReadOnly)) return kErrLocked;
  TFolderLoc parent;
  loc.GetParent(&parent);
  return parent.IsWritable() ? 0 : kErrLocked;
}

intptr_t dorkTstMultiple(ModuleData* self, intptr_t word) {
  DorkData* d = dork(self);
  if (!d->file) return 0;
  TFileLoc loc;
  d->file->GetFileLoc(&loc);
  intptr_t found = 0;
  TransBlock("Fork"_fc, "XFFF"_fc, &found, &loc, word);
  // A single match is normally this object itself, so only kDorkMany counts as multiple.
  return found == kDorkMany ? 1 : 0;
}

// With holders A, B and C, *found goes from 0 to A, then to kDorkMany, and stays there.
void dorkDoFindFile(ModuleData* self, intptr_t* found, const TFileLoc* loc) {
  DorkData* d = dork(self);
  if (!d->file || !d->file->RSame(loc)) return;
  *found = *found == 0 ? ToWord(self) : kDorkMany;
}

void dorkCountHolders(ModuleData* self, const TFile* file, int* count) {
  if (dork(self)->file == file) ++*count;
}

// sendW sends 'PDsP' before it flags the object disposed. The file must be closed now, because a
// disposed object no longer answers 'FClo'.
void dorkPreDispose(ModuleData* self) {
  TransBlock(self, "XFDs"_fc, self);
  self->send("FClo"_fc);
  gDorkClass->pass("PDsP"_fc);
}

intptr_t dorkSetup(ModuleData* self) {
  SliceState(self, gDorkClass) |= kSliceSetUp;
  return gDorkClass->pass("Setu"_fc);
}

intptr_t dorkDispose(ModuleData* self) {
  SliceState(self, gDorkClass) |= kSliceTornDown;
  return gDorkClass->pass("Dspo"_fc);
}

void dorkReclaim(ClassData*) { TransBlock("Fork"_fc, "FClo"_fc); }

void DorkClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<dorkSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<dorkDispose>);
  ModDefine(cls, "FOpn"_fc, Hnd<dorkOpen>);
  ModDefine(cls, "FOnL"_fc, Hnd<dorkOpenLoc>);
  ModDefine(cls, "FCrt"_fc, Hnd<dorkCreate>);
  ModDefine(cls, "FOpR"_fc, Hnd<dorkOpenRef>);
  ModDefine(cls, "FClo"_fc, Hnd<dorkClose>);
  ModDefine(cls, "FMkL"_fc, Hnd<dorkMakeLoc>);
  ModDefine(cls, "FGSp"_fc, Hnd<dorkGetSpec>);
  ModDefine(cls, "FGRf"_fc, Hnd<dorkRefnum>);
  ModDefine(cls, "FTLk"_fc, Hnd<dorkTstLock>);
  ModDefine(cls, "FTMu"_fc, Hnd<dorkTstMultiple>);
  ModDefine(cls, "XFFF"_fc, Hnd<dorkDoFindFile>);
  ModDefine(cls, "XFHo"_fc, Hnd<dorkCountHolders>);
  ModDefine(cls, "PDsP"_fc, Hnd<dorkPreDispose>);
  ModDefineClass(cls, "Recm"_fc, Hnd<dorkReclaim>);
  cls->send("poAd"_fc, "Main"_fc);
}

void DorkBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@DRK"_fc, 1, sizeof(DorkData), DorkClassBuild, &gDorkClass);
}

ModuleData* gDorkBoot = MakeBoot("@roo"_fc, DorkBootProc);

}  // namespace

// 'FTMu' compares locations, 'XFHo' compares TFile pointers. Two objects on one path with separate
// TFiles give 1 for the first and a count of 1 for the second, so each closes its own.
bool DorkLastHolder(ModuleData* self, TFile* file) {
  // Another object on the same file closes its own TFile; only holders of this
  // very TFile keep it open, so none is ever leaked.
  if (self->send("FTMu"_fc, 1) == 0) return true;
  int holders = 0;
  TransBlock("Fork"_fc, "XFHo"_fc, file, &holders);
  return holders <= 1;
}

ModuleData* DorkFind(const TFileLoc* location) {
  intptr_t found = 0;
  TransBlock("Fork"_fc, "XFFF"_fc, &found, location, 0);
  return FromWord<ModuleData*>(found);
}
