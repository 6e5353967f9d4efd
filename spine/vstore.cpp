// '@vst': a chunk file as an object, with the save and close protocol of its handles.
#include "spine/vstore.h"

#include "spine/debuglog.h"
#include "spine/dork.h"
#include "spine/kernel.h"

// Carries out the messages of a chunk file object by handing them to the ChunkManager in the
// object's own data slice, while the file pointer stays in the parent class's slice. The open
// handler creates the manager and attaches the file. The chunk selectors then check that both are
// there before they touch the manager, and close takes both away again. VStoreClassBuild ties
// message codes to handlers, and the boot entry at the end registers the class.
ClassData* gVStoreClass = nullptr;

namespace {

struct VStoreData {
  // Owned by this slice. It is deleted on a failed open, on close and before disposal, and set to
  // null each time, so a second delete does nothing.
  ChunkManager* chunks;
};

VStoreData* vst(ModuleData* self) { return SliceOf<VStoreData>(self, gVStoreClass); }
// Both helpers look into the same object: vst finds the manager, drk the file and its borrowed
// mark. Open and close have to keep the two slices in step.
DorkData* drk(ModuleData* self) { return SliceOf<DorkData>(self, gDorkClass); }

// The manager is tested as well as the file because vstorPreDispose drops the manager and leaves
// the file pointer alone.
bool fileValid(ModuleData* self) {
  DorkData* d = drk(self);
  return d->file && d->file->IsValid() && vst(self)->chunks;
}

// The guard of the chunk selectors: a line and false without an open file.
bool valid(ModuleData* self, const char* name) {
  if (fileValid(self)) return true;
  TString n;
  n.AssignAnsi(name);
  DebugLogf(0x203, "%s: invalid handle", &n);
  return false;
}

intptr_t vstorSetup(ModuleData* self) {
  SliceState(self, gVStoreClass) |= kSliceSetUp;
  return gVStoreClass->pass("Setu"_fc);
}

intptr_t vstorDispose(ModuleData* self) {
  SliceState(self, gVStoreClass) |= kSliceTornDown;
  return gVStoreClass->pass("Dspo"_fc);
}

// Returns -1 and leaves file untouched when a valid file is already open. If CHOpenRef fails, an
// owned file is deleted here, so the caller must not use it afterwards. A null file skips
// CHOpenRef: a manager exists, but fileValid stays false.
intptr_t vstorOpenRef(ModuleData* self, TFile* file, int owns) {
  DorkData* d = drk(self);
  if (d->file && d->file->IsValid()) {
    DebugLogf(0x203, "vstorOpenRef: other file already open");
    return -1;
  }
  d->file = nullptr;
  auto* cm = new ChunkManager();
  vst(self)->chunks = cm;
  if (file) {
    if (int r = cm->CHOpenRef(file)) {
      delete cm;
      vst(self)->chunks = nullptr;
      if (owns) delete file;
      return r;
    }
  }
  d->file = file;
  // Marks a file that belongs to someone else, so that vstorClose neither closes nor deletes it.
  if (!owns) d->borrowed = file;
  self->send("poAd"_fc, "Fork"_fc);
  return 0;
}

intptr_t vstorClose(ModuleData* self) {
  intptr_t r = 0;
  // Sent before anything is torn down, while the manager and the file can still be used.
  TransBlock(self, "XFCl"_fc, self);
  DorkData* d = drk(self);
  if (d->file && d->file->IsValid()) {
    // The manager goes before the file, because it was opened on that file.
    delete vst(self)->chunks;
    vst(self)->chunks = nullptr;
    // The file is closed and deleted only if it is not borrowed and DorkLastHolder agrees.
    // Otherwise only this object's pointer to it is dropped.
    if (!d->borrowed && DorkLastHolder(self, d->file)) {
      r = d->file->Close();
      delete d->file;
    }
  }
  d->borrowed = nullptr;
  d->file = nullptr;
  self->send("poRm"_fc, "Fork"_fc);
  return r;
}

// Has three outcomes: kErrInvalidFile without an open file, 1 when CHVerify succeeds and 0 when it
// does not. A plain test for nonzero would mix up the first two.
intptr_t vstorTstValid(ModuleData* self) {
  if (!valid(self, "vstorTstValid")) return kErrInvalidFile;
  return vst(self)->chunks->CHVerify() ? 1 : 0;
}

intptr_t vstorUpdate(ModuleData* self) {
  if (!valid(self, "vstorUpdate")) return kErrInvalidFile;
  int result = 0;
  // The message gets the address of result and can put an error there. CHSave runs either way, and
  // the earlier error wins: with 5 in result and 0 from CHSave, the outcome is 5. The closing
  // message gets the same address, so it can still change what is returned.
  TransBlock(self, "XFSv"_fc, self, &result, 1);
  int saved = vst(self)->chunks->CHSave();
  if (result == 0) {
    result = saved;
  } else {
    DebugLogf(0x205, "vstorUpdate: M_XFSave failed, %E", result);
  }
  TransBlock(self, "XFSv"_fc, self, &result, 0);
  return result;
}

intptr_t vstorLoad(ModuleData* self, TMemory* m) {
  if (!valid(self, "vstorLoad")) return kErrInvalidFile;
  return vst(self)->chunks->CHLoadChunk(m);
}

intptr_t vstorRead(ModuleData* self, uint32_t type, int32_t id, TMemory** out, int) {
  if (!valid(self, "vstorRead")) return kErrInvalidFile;
  return vst(self)->chunks->CHGetChunk(type, id, out);
}

intptr_t vstorSize(ModuleData* self, uint32_t type, int32_t id) {
  if (!valid(self, "vstorSize")) return kErrInvalidFile;
  int64_t size = vst(self)->chunks->CHChunkSize(type, id);
  // The result has to fit a signed 32-bit word, with negative values left for errors. Larger
  // chunks need vstorGetSize.
  if (size >= 0x7FFFFFFF) DEBUG_FAIL();
  return static_cast<int32_t>(size);
}

intptr_t vstorGetSize(ModuleData* self, uint32_t type, int32_t id, uint32_t* out) {
  if (!valid(self, "vstorSize")) return kErrInvalidFile;
  int64_t size = vst(self)->chunks->CHChunkSize(type, id);
  if (size < 0) {
    out[0] = out[1] = 0;
    return size;
  }
  // out must have room for two words, the low half first: a size of 0x100000005 gives out[0] = 5
  // and out[1] = 1.
  out[0] = static_cast<uint32_t>(size);
  out[1] = static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32);
  return 0;
}

intptr_t vstorWrite(ModuleData* self, TMemory* m) {
  if (!valid(self, "vstorWrite")) return kErrInvalidFile;
  return vst(self)->chunks->CHStoreChunk(m);
}

intptr_t vstorCompress(ModuleData* self, TMemory* m) {
  if (!valid(self, "vstorCompress")) return kErrInvalidFile;
  // Compression comes first, and if it fails its code is returned with nothing stored.
  if (int r = MemComp(m)) return r;
  return vst(self)->chunks->CHStoreChunk(m);
}

intptr_t vstorChanged(ModuleData* self, TMemory* m) {
  if (!valid(self, "vstorChanged")) return kErrInvalidFile;
  return vst(self)->chunks->CHChangedChunk(m);
}

intptr_t vstorCreate(ModuleData* self, TMemory* m, uint32_t type, int32_t id) {
  if (!valid(self, "vstorCreate")) return kErrInvalidFile;
  return vst(self)->chunks->CHAddChunk(m, type, id);
}

intptr_t vstorRemove(ModuleData* self, uint32_t type, int32_t id) {
  if (!valid(self, "vstorRemove")) return kErrInvalidFile;
  TransBlock(self, "XHRe"_fc, type, id);
  ChunkManager* cm = vst(self)->chunks;
  TMemory* m = nullptr;
  // Loading is switched off just for this lookup, since the handle is needed only to name the
  // chunk to remove. It must be switched on again before any return, or later reads through the
  // same manager would be affected.
  cm->CHSetLoad(false);
  int r = cm->CHGetChunk(type, id, &m);
  cm->CHSetLoad(true);
  if (r) return r;
  r = cm->CHRemoveChunk(m);
  delete m;
  return r;
}

intptr_t vstorDetach(ModuleData* self, TMemory* m) {
  // Returns 0 rather than kErrInvalidFile without an open file, as vstorEnumID does, so these two
  // test fileValid themselves.
  if (!fileValid(self)) {
    DebugLogf(0x203, "vstorDetach: invalid handle");
    return 0;
  }
  return vst(self)->chunks->CHDetachChunk(m);
}

intptr_t vstorUniqueID(ModuleData* self, uint32_t type, int32_t hint) {
  if (!valid(self, "vstorUniqueID")) return kErrInvalidFile;
  return vst(self)->chunks->CHUniqueID(type, hint);
}

intptr_t vstorCountTypes(ModuleData* self) {
  if (!valid(self, "vstorCountTypes")) return kErrInvalidFile;
  return vst(self)->chunks->CHCountTypes();
}

intptr_t vstorEnumTypes(ModuleData* self, int n) {
  if (!valid(self, "vstorEnumTypes")) return kErrInvalidFile;
  return vst(self)->chunks->CHGetIndType(n);
}

intptr_t vstorCountIDs(ModuleData* self, uint32_t type) {
  if (!valid(self, "vstorCountIDs")) return kErrInvalidFile;
  return vst(self)->chunks->CHCountIDs(type);
}

intptr_t vstorEnumID(ModuleData* self, uint32_t type, int n) {
  if (!fileValid(self)) {
    DebugLogf(0x203, "vstorEnumID: invalid handle");
    return 0;
  }
  return vst(self)->chunks->CHGetIndID(type, n);
}

intptr_t vstorReadPartial(ModuleData* self, uint32_t type, int32_t id, uint32_t offset, TMemory* into,
                          uint32_t count) {
  if (!valid(self, "vstorReadPartial")) return kErrInvalidFile;
  int64_t pos = 0, size = 0;
  // Only the chunk's place and length come from the manager; the bytes are read straight from the
  // file. With a size of 100, offset 60 and count 40 pass, while count 41 gives kErrReadPastEnd.
  if (int r = vst(self)->chunks->CHPhysInfo(type, id, &pos, &size)) return r;
  // In 64 bits: an offset near 4 GiB must not wrap round to a small sum.
  if (uint64_t(offset) + uint64_t(count) > uint64_t(size)) return kErrReadPastEnd;
  TFile* f = drk(self)->file;
  if (int r = f->SetPosFromBegin(pos + offset)) return r;
  // The buffer grows but never shrinks, so a larger one keeps its old size and only its first
  // count bytes are the data read.
  if (into->GetSize() < count && !into->SetSize(count)) return kErrNoMemory;
  return f->Read(into->MemPtr(), count);
}

void vstorPreDispose(ModuleData* self) {
  // The rest of the class chain handles the message first, while the manager still exists.
  gVStoreClass->pass("PDsP"_fc);
  delete vst(self)->chunks;
  vst(self)->chunks = nullptr;
}

void VStoreClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<vstorSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<vstorDispose>);
  ModDefine(cls, "FOpR"_fc, Hnd<vstorOpenRef>);
  ModDefine(cls, "FClo"_fc, Hnd<vstorClose>);
  ModDefine(cls, "FTVd"_fc, Hnd<vstorTstValid>);
  ModDefine(cls, "FUpd"_fc, Hnd<vstorUpdate>);
  ModDefine(cls, "HLod"_fc, Hnd<vstorLoad>);
  ModDefine(cls, "HRed"_fc, Hnd<vstorRead>);
  ModDefine(cls, "HSiz"_fc, Hnd<vstorSize>);
  ModDefine(cls, "HGSz"_fc, Hnd<vstorGetSize>);
  ModDefine(cls, "HWrt"_fc, Hnd<vstorWrite>);
  ModDefine(cls, "HCmp"_fc, Hnd<vstorCompress>);
  ModDefine(cls, "HChg"_fc, Hnd<vstorChanged>);
  ModDefine(cls, "HCrt"_fc, Hnd<vstorCreate>);
  ModDefine(cls, "HRmv"_fc, Hnd<vstorRemove>);
  ModDefine(cls, "HDet"_fc, Hnd<vstorDetach>);
  ModDefine(cls, "HUId"_fc, Hnd<vstorUniqueID>);
  ModDefine(cls, "HCTy"_fc, Hnd<vstorCountTypes>);
  ModDefine(cls, "HETy"_fc, Hnd<vstorEnumTypes>);
  ModDefine(cls, "HCId"_fc, Hnd<vstorCountIDs>);
  ModDefine(cls, "HEId"_fc, Hnd<vstorEnumID>);
  ModDefine(cls, "HRdP"_fc, Hnd<vstorReadPartial>);
  ModDefine(cls, "PDsP"_fc, Hnd<vstorPreDispose>);
}

void VStoreBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@vst"_fc, 0, sizeof(VStoreData), VStoreClassBuild, &gVStoreClass);
}

ModuleData* gVStoreBoot = MakeBoot("@DRK"_fc, VStoreBootProc);

}  // namespace

// Unlike the selectors' guard this logs nothing. The manager still belongs to the object, so the
// pointer is dead once the file is closed.
ChunkManager* VStoreChunks(ModuleData* self) { return fileValid(self) ? vst(self)->chunks : nullptr; }
