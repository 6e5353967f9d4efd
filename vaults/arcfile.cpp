// '@RFL': the data-file document of a file storage set and its catalog fork.
#include "vaults/arcfile.h"

#include <cstring>

#include "spine/debuglog.h"
#include "spine/dork.h"
#include "spine/kernel.h"
#include "spine/vstore.h"

ClassData* gArcFileClass = nullptr;

namespace {

constexpr int kRebuildAsked = 1;
constexpr int kRebuildMade = -1;

// The object's data. An '@RFL' belongs to the thread that made it: no lock.
struct ArcFileData {
  TFile* doc;            // the document, owned
  TFileLoc* forkLoc;     // the file the base opens: the fork, or the document itself
  TLocHandle* docHandle; // the document's handle, recorded at open
  int rebuild;           // 0, kRebuildAsked, or kRebuildMade by the last open
  int forkInUse;         // the catalog is kept in the fork
  int keepsOld;          // a rebuild: the document still holds the old catalog
  int64_t keptDataEnd;   // with keepsOld: the end of the document's data
  int appended;          // the last close put the fork's catalog back into the document
  int docMode;           // the mode the document was opened with
  ChunkBlockChecks* written;  // checks of the data made as it was written ('Rsbc'), or null
};

ArcFileData* afd(ModuleData* self) { return SliceOf<ArcFileData>(self, gArcFileClass); }

bool baseHoldsValid(ModuleData* self) {
  DorkData* d = SliceOf<DorkData>(self, gDorkClass);
  return d->file && d->file->IsValid();
}

// Opens a chunk manager on f and checks the whole file.
int CheckChunks(TFile* f) {
  ChunkManager cm;
  int r = cm.CHOpenRef(f);
  return r ? r : cm.CHVerify();
}

int VerifyFork(const TFileLoc& fork) {
  TFile f;
  int r = f.Open(&fork, kFileReadWrite);
  return r ? r : CheckChunks(&f);
}

// A new chunk file at f holding one zero-filled data chunk placed at kArcDataAt.
int AddEmptyData(TFile* f) {
  ChunkManager cm;
  if (int r = cm.CHOpenRef(f)) return r;
  auto* m = new TMemory();
  if (!m->SetSize(size_t(kArcNewDataSize - CHGetChunkHdrSize()))) {
    delete m;
    return kErrNoMemory;
  }
  std::memset(m->MemPtr(), 0, m->GetSize());
  cm.CHSetLead(kArcDataChunk, kArcDataId, kArcDataAt);
  if (int r = cm.CHAddChunk(m, kArcDataChunk, kArcDataId)) {
    delete m;
    return r;
  }
  return cm.CHSave();
}

// Replaces the fork with one holding only an empty data chunk.
int RecreateFork(ArcFileData* d, const TFileLoc& fork) {
  fork.Delete(1);
  TFile f;
  if (int r = f.Create(&fork, kFileReadWrite)) return r;
  int r = AddEmptyData(&f);
  f.Close();
  if (r == 0) d->rebuild = kRebuildMade;
  return r;
}

// Puts the catalog of the fork at fork back onto the end of the document.
int AppendForkFile(TFile* doc, const TFileLoc& fork) {
  TFile f;
  if (int r = f.Open(&fork, kFileRead)) return r;
  ChunkManager cm;
  int r = cm.CHOpenRef(&f);
  return r ? r : cm.CHAppend(doc, kArcDataAt);
}

// The end of the data of a document that holds a valid catalog; 0 when unknown.
int64_t DocDataEnd(TFile* doc) {
  ChunkManager cm;
  if (cm.CHOpenRef(doc)) return 0;
  int64_t size = cm.CHChunkSize(kArcDataChunk, kArcDataId);
  return size < 0 ? 0 : kArcDataAt + size;
}

// The open rules, after the document has been opened with mode.
int OpenRules(ModuleData* self, int mode, int writing) {
  ArcFileData* d = afd(self);
  TFileLoc docLoc;
  if (int r = d->doc->GetFileLoc(&docLoc)) return r;
  d->doc->GetLocHandle(d->docHandle);
  *d->forkLoc = docLoc;
  TFolderLoc folder;
  docLoc.GetParent(&folder);
  d->forkInUse = writing != 0;
  d->keepsOld = 0;
  d->keptDataEnd = 0;
  TString name;
  d->doc->GetName(&name);
  name.Append(TString(kArcForkSuffix));
  TFileLoc fork;
  fork.Set(folder, name);

  int r = CheckChunks(d->doc);
  if (r) {
    // No valid catalog in the document: the fork's, when it checks. Without a
    // fork the document's own fault stands (a damaged catalog stays damaged).
    const int docFault = r;
    r = VerifyFork(fork);
    if (r == kErrNotFound) r = docFault;
    d->forkInUse = r == 0;
    if (d->forkInUse && d->rebuild) {
      // Before a fresh catalog replaces it, the fork's goes back into the document.
      if (int a = AppendForkFile(d->doc, fork)) return a;
      d->keepsOld = 1;
    }
  } else {
    uint32_t attrs = 0;
    bool locked = docLoc.GetAttributes(&attrs) == 0 && (attrs & kFileAttrReadOnly);
    if (!d->rebuild && (locked || !folder.IsWritable() || !writing)) {
      d->forkInUse = 0;
      if (mode != kFileRead) d->doc->Close();
      return 0;
    }
    if (d->rebuild) {
      // The old catalog stays in the document until the rebuilt one is appended.
      d->keepsOld = 1;
    } else {
      TFile forkFile;
      r = forkFile.Create(&fork, kFileReadWrite);
      if (r == 0) {
        ChunkManager cm;
        r = cm.CHOpenRef(d->doc);
        if (r == 0) r = cm.CHTruncate(&forkFile);
      }
      d->forkInUse = r == 0;
      forkFile.Close();
      if (r) fork.Delete(1);
    }
  }
  if (d->rebuild) {
    if (d->keepsOld) d->keptDataEnd = DocDataEnd(d->doc);
    r = RecreateFork(d, fork);
    d->forkInUse = r == 0;
    if (r) d->keepsOld = 0;
  }
  if (d->forkInUse) *d->forkLoc = fork;
  return r;
}

template <class Loc>
intptr_t openDoc(ModuleData* self, const Loc* loc, int mode, int writing) {
  if (baseHoldsValid(self)) {
    DebugLogf(0x703, "arcFileOpen: other file already open");
    return -1;
  }
  ArcFileData* d = afd(self);
  d->appended = 0;
  d->docMode = mode;
  if (int r = d->doc->Open(loc, mode)) return r;
  // Another program writing the set changes its catalog and data: not read meanwhile.
  if (d->doc->HeldByWriter()) {
    d->doc->Close();
    return kErrBusy;
  }
  int r = OpenRules(self, mode, writing);
  if (r == 0) r = int(gArcFileClass->pass("FOpn"_fc, d->forkLoc, mode));
  if (r) {
    if (d->doc->IsValid()) d->doc->Close();
    d->forkInUse = d->keepsOld = 0;
  }
  return r;
}

intptr_t arcFileOpen(ModuleData* self, const TFileLoc* loc, int mode, int writing) {
  return openDoc(self, loc, mode, writing);
}

intptr_t arcFileOpenLoc(ModuleData* self, const TLocHandle* loc, int mode, int writing) {
  return openDoc(self, loc, mode, writing);
}

intptr_t arcFileCreate(ModuleData* self, const TFileLoc* loc) {
  if (baseHoldsValid(self)) {
    DebugLogf(0x703, "arcFileCreate: other file already open");
    return -1;
  }
  ArcFileData* d = afd(self);
  loc->Delete(0);
  if (int r = d->doc->Create(loc, kFileReadWrite)) return r;
  d->docMode = kFileReadWrite;
  SliceOf<DorkData>(self, gDorkClass)->created = 1;
  if (int r = AddEmptyData(d->doc)) {
    d->doc->Close();
    return r;
  }
  if (int r = OpenRules(self, kFileReadWrite, 0)) return r;
  auto* f = new TFile();
  if (int r = f->Open(d->forkLoc, kFileReadWrite)) {
    delete f;
    return r;
  }
  return self->send("FOpR"_fc, f, 1);
}

// Puts the catalog back into the document (close step 1); the append's code.
int AppendCatalog(ModuleData* self) {
  ArcFileData* d = afd(self);
  int r = 0;
  // A document opened for reading keeps its fork for the next writer.
  if (baseHoldsValid(self) && d->forkInUse && d->doc->IsValid() && d->docMode != kFileRead) {
    ChunkManager* fork = VStoreChunks(self);
    if (d->keepsOld) {
      // The rebuilt catalog is made durable before the old one is cut away.
      r = int(self->send("FUpd"_fc));
      if (r == 0) {
        ChunkManager cm;
        r = cm.CHOpenRef(d->doc);
        if (r == 0) r = cm.CHTruncate(nullptr);
      }
    }
    if (r == 0) r = fork ? fork->CHAppend(d->doc, kArcDataAt, d->written) : kErrInvalidFile;
    d->appended = r == 0;
    if (r) DebugLogf(0x703, "arcFileClose: catalog not appended, %E", r);
  }
  if (d->doc->IsValid()) d->doc->Close();
  delete d->written;
  d->written = nullptr;
  return r;
}

// Close step 3: the fork goes once its catalog is back in the document.
void DropFork(ModuleData* self, const TFileLoc& fork, int flags) {
  ArcFileData* d = afd(self);
  if (d->appended && d->forkInUse) {
    fork.Delete(flags);
    d->forkInUse = 0;
    d->keepsOld = 0;
  }
}

intptr_t arcFileClose(ModuleData* self) {
  ArcFileData* d = afd(self);
  int appendCode = AppendCatalog(self);
  intptr_t r = gArcFileClass->pass("FClo"_fc);
  DropFork(self, *d->forkLoc, 0);
  return r ? r : appendCode;
}

void arcFilePreDispose(ModuleData* self) {
  ArcFileData* d = afd(self);
  AppendCatalog(self);
  TFileLoc fork = *d->forkLoc;
  gArcFileClass->pass("PDsP"_fc);
  DropFork(self, fork, 1);
}

intptr_t arcFileMakeLoc(ModuleData* self, TLocHandle* out) {
  if (!baseHoldsValid(self)) {
    DebugLogf(0x703, "arcFileMakeLoc: file not open");
    return -1;
  }
  // The document where it is now: it may have been renamed while open.
  ArcFileData* d = afd(self);
  if (d->doc && d->doc->IsValid()) return d->doc->GetLocHandle(out);
  if (!d->forkInUse) return gArcFileClass->pass("FMkL"_fc, out);
  *out = *d->docHandle;
  return 0;
}

void arcFileFindFile(ModuleData* self, intptr_t* found, const TFileLoc* loc, intptr_t word) {
  ArcFileData* d = afd(self);
  if (d->forkInUse && d->doc && d->doc->IsValid() && d->doc->RSame(loc))
    *found = *found == 0 ? ToWord(self) : kDorkMany;
  gArcFileClass->pass("XFFF"_fc, found, loc, word);
}

intptr_t arcFileAskRebuild(ModuleData* self) {
  afd(self)->rebuild = kRebuildAsked;
  return 0;
}

intptr_t arcFileRebuilt(ModuleData* self) { return afd(self)->rebuild == kRebuildMade ? 1 : 0; }

// The end of the set's data in the document: 0 while it may grow, or unknown.
uint64_t DataEnd(ModuleData* self) {
  ArcFileData* d = afd(self);
  if (!d->doc) return 0;
  if (d->keepsOld) return uint64_t(d->keptDataEnd);
  if (d->forkInUse) return 0;
  uint32_t size[2] = {0, 0};
  if (self->send("HGSz"_fc, kArcDataChunk, kArcDataId, size) != 0) return 0;
  return uint64_t(kArcDataAt) + (uint64_t(size[1]) << 32 | size[0]);
}

intptr_t arcFileDataReaches(ModuleData* self, uint64_t count) {
  ArcFileData* d = afd(self);
  uint64_t end = DataEnd(self);
  if (d->forkInUse && !d->keepsOld) {
    int64_t eof = 0;
    if (!d->doc->IsValid() || d->doc->GetEOF(&eof) != 0) return 0;
    end = uint64_t(eof);
  }
  return end != 0 && end >= count ? 1 : 0;
}

TFile* arcFileDataFile(ModuleData* self) {
  ArcFileData* d = afd(self);
  if (!d->forkInUse && !(d->doc && d->doc->IsValid())) return SliceOf<DorkData>(self, gDorkClass)->file;
  return d->doc;
}

intptr_t arcFileDataSize(ModuleData* self, uint64_t* out) {
  *out = DataEnd(self);
  return 0;
}

intptr_t arcFileBlockChecks(ModuleData* self, ChunkBlockChecks* out, uint64_t* at) {
  ArcFileData* d = afd(self);
  *at = uint64_t(kArcDataAt);
  // During a rebuild the fork is fresh: the document keeps the checks of its data.
  if (d->keepsOld) {
    ChunkManager cm;
    int r = d->doc->IsValid() ? cm.CHOpenRef(d->doc) : kErrInvalidFile;
    return r ? r : cm.CHBlockChecks(kArcDataId, out);
  }
  ChunkManager* cm = VStoreChunks(self);
  return cm ? cm->CHBlockChecks(kArcDataId, out) : kErrInvalidFile;
}

intptr_t arcFileWrittenChecks(ModuleData* self, const ChunkBlockChecks* checks, uint64_t at) {
  ArcFileData* d = afd(self);
  delete d->written;
  d->written = nullptr;
  if (checks && at == uint64_t(kArcDataAt) && d->forkInUse) d->written = new (std::nothrow) ChunkBlockChecks(*checks);
  return 0;
}

intptr_t arcFileWriteChecks(ModuleData* self, ChunkBlockChecks* out, uint64_t* at) {
  ArcFileData* d = afd(self);
  const intptr_t r = arcFileBlockChecks(self, out, at);
  if (d->written && (r == 0 || r == kErrNoChunk) && d->written->covered > (r == 0 ? out->covered : 0)) {
    *out = *d->written;
    return 0;
  }
  return r;
}

intptr_t arcFileStartWrite(ModuleData* self) {
  ArcFileData* d = afd(self);
  // The document's first bytes change only while its catalog is safe in the fork.
  if (!d->forkInUse || d->keepsOld || !d->doc->IsValid()) return kErrLocked;
  static const uint8_t zero[4] = {};
  if (int r = d->doc->SetPosFromBegin(0)) return r;
  return d->doc->Write(zero, sizeof zero);
}

intptr_t arcFileSetup(ModuleData* self) {
  ArcFileData* d = afd(self);
  if (!d->doc) d->doc = new TFile();
  if (!d->forkLoc) d->forkLoc = new TFileLoc();
  if (!d->docHandle) d->docHandle = new TLocHandle();
  SliceState(self, gArcFileClass) |= kSliceSetUp;
  return gArcFileClass->pass("Setu"_fc);
}

intptr_t arcFileDispose(ModuleData* self) {
  ArcFileData* d = afd(self);
  delete d->doc;
  delete d->forkLoc;
  delete d->docHandle;
  delete d->written;
  d->written = nullptr;
  d->doc = nullptr;
  d->forkLoc = nullptr;
  d->docHandle = nullptr;
  SliceState(self, gArcFileClass) |= kSliceTornDown;
  return gArcFileClass->pass("Dspo"_fc);
}

void ArcFileClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<arcFileSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<arcFileDispose>);
  ModDefine(cls, "FOpn"_fc, Hnd<arcFileOpen>);
  ModDefine(cls, "FOnL"_fc, Hnd<arcFileOpenLoc>);
  ModDefine(cls, "FCrt"_fc, Hnd<arcFileCreate>);
  ModDefine(cls, "FClo"_fc, Hnd<arcFileClose>);
  ModDefine(cls, "FMkL"_fc, Hnd<arcFileMakeLoc>);
  ModDefine(cls, "XFFF"_fc, Hnd<arcFileFindFile>);
  ModDefine(cls, "KTrb"_fc, Hnd<arcFileAskRebuild>);
  ModDefine(cls, "RDrb"_fc, Hnd<arcFileRebuilt>);
  ModDefine(cls, "KTdf"_fc, Hnd<arcFileDataReaches>);
  ModDefine(cls, "Rgdf"_fc, Hnd<arcFileDataFile>);
  ModDefine(cls, "Rgds"_fc, Hnd<arcFileDataSize>);
  ModDefine(cls, "Rswr"_fc, Hnd<arcFileStartWrite>);
  ModDefine(cls, "Rgbc"_fc, Hnd<arcFileBlockChecks>);
  ModDefine(cls, "Rsbc"_fc, Hnd<arcFileWrittenChecks>);
  ModDefine(cls, "Rgwc"_fc, Hnd<arcFileWriteChecks>);
  ModDefine(cls, "PDsP"_fc, Hnd<arcFilePreDispose>);
}

void ArcFileBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@RFL"_fc, 0, sizeof(ArcFileData), ArcFileClassBuild, &gArcFileClass);
}

ModuleData* gArcFileBoot = MakeBoot("@vst"_fc, ArcFileBootProc);

}  // namespace
