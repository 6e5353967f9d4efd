// '@vhd': one chunk of a chunk file held in memory, with checkpoint, save and revert.
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/vstore.h"

ClassData* gVHandleClass = nullptr;

namespace {

VHandleData* vh(ModuleData* self) { return SliceOf<VHandleData>(self, gVHandleClass); }

// Keys of the handle's own for the purge test; never registered.
void writeKey() {}
void saveKey() {}

// Size zero alone may be a genuinely empty chunk; only together with the purgeable flag does it
// mean the content was dropped and has to be loaded again.
bool purged(const TMemory* m) { return m && m->GetSize() == 0 && (m->GetFlags() & kMemPurgeable); }

// Cuts the tie to the stored chunk but keeps the memory and d->file. The purgeable flag goes
// because, once the file has let go of the memory, nothing could load its content again.
void unstore(ModuleData* self) {
  VHandleData* d = vh(self);
  if (d->file && d->memory) {
    d->file->send("HDet"_fc, d->memory);
    d->memory->SetFlags(0, kMemPurgeable);
  }
  d->chunkId = 0;
  d->checkSize = 0;
  d->checkHash = 0;
  d->chunkType = 0;
  d->stored = 0;
}

// unstore has to run while d->file is still the old file, since it sends HDet there. It also
// zeroes type, id and stored, so callers fill those in after attaching. Attaching the file already
// held changes nothing.
void attach(ModuleData* self, ModuleData* file) {
  VHandleData* d = vh(self);
  if (file == d->file) return;
  unstore(self);
  if (d->file) self->send("poRm"_fc, d->file);
  if (file) self->send("poAd"_fc, file);
  d->file = file;
}

// Does nothing on a read-only handle. A cleared checkpoint makes nonempty memory count as changed:
// 12 bytes against a checkSize of 0 already differ in size, so a failed write or change is not
// mistaken for a saved one.
void checkpoint(ModuleData* self, bool set) {
  VHandleData* d = vh(self);
  if (!d->writable) return;
  if (set && d->memory) {
    d->checkSize = static_cast<uint32_t>(d->memory->GetSize());
    d->checkHash = HashBlock(d->memory->MemPtr(), d->memory->GetSize());
  } else {
    d->checkSize = 0;
    d->checkHash = 0;
  }
}

// The guard of write and change: a line and false when there is nothing to store.
bool storable(ModuleData* self, const char* line) {
  VHandleData* d = vh(self);
  if (d->memory && !purged(d->memory) && d->stored && d->file) return true;
  DebugLogf(0x203, line);
  return false;
}

intptr_t vhndSetup(ModuleData* self) {
  VHandleData* d = vh(self);
  *d = VHandleData{};
  d->users = new TDict();
  SliceState(self, gVHandleClass) |= kSliceSetUp;
  return gVHandleClass->pass("Setu"_fc);
}

// Detaches while the memory is still alive, because HDet passes it to the file; vhndDispose
// deletes it without telling the file.
void vhndPreDispose(ModuleData* self) {
  attach(self, nullptr);
  gVHandleClass->pass("PDsP"_fc);
}

intptr_t vhndDispose(ModuleData* self) {
  VHandleData* d = vh(self);
  delete d->memory;
  delete d->users;
  *d = VHandleData{};
  SliceState(self, gVHandleClass) |= kSliceTornDown;
  return gVHandleClass->pass("Dspo"_fc);
}

ModuleData* vhndGetFile(ModuleData* self) { return vh(self)->file; }

intptr_t vhndUnregister(ModuleData* self, intptr_t key);

intptr_t vhndRead(ModuleData* self, ModuleData* file, uint32_t type, int32_t id, int readOnly) {
  VHandleData* d = vh(self);
  // Makes the old file let go of the old memory before it is deleted. If the read then fails, the
  // handle stays detached with its checkpoint cleared.
  attach(self, nullptr);
  delete d->memory;
  d->memory = nullptr;
  intptr_t r = file->send("HRed"_fc, type, id, &d->memory, readOnly);
  if (r == 0) {
    attach(self, file);
    d->chunkType = type;
    d->chunkId = id;
    d->stored = 1;
  }
  // Only ever raised here: a later read-only read leaves a writable handle writable.
  if (!readOnly) d->writable = 1;
  checkpoint(self, r == 0);
  return r;
}

intptr_t vhndWrite(ModuleData* self) {
  if (!storable(self, "vhndWrite: no handle, purged, no storage or no file")) return -1;
  VHandleData* d = vh(self);
  // Marks the change with the file first; if that fails, nothing is written and changed stays set.
  if (intptr_t r = self->send("HChg"_fc)) return r;
  intptr_t r = d->file->send("HWrt"_fc, d->memory);
  if (r == 0) {
    d->changed = 0;
    // This key was never registered, so the call serves only to rerun the purge test. It must
    // follow the clearing of changed, as changed memory is never made purgeable.
    vhndUnregister(self, ToWord(&writeKey));
  } else {
    d->changed = 1;
  }
  checkpoint(self, r == 0);
  return r;
}

intptr_t vhndChanged(ModuleData* self) {
  if (!storable(self, "vhndChanged: no handle, purged, no storage or no file")) return -1;
  VHandleData* d = vh(self);
  // From here until a save, the memory holds the only copy of the new content, so it must not be
  // purged.
  d->memory->SetFlags(0, kMemPurgeable);
  d->changed = 1;
  intptr_t r = d->file->send("HChg"_fc, d->memory);
  // The checkpoint is the content the file now saves: the save asks again only
  // when the memory changes after this.
  checkpoint(self, r == 0);
  return r;
}

// Wants memory that is loaded and not yet stored. An id of 0 asks the file for one, and a negative
// answer is returned as the error. The result is that of the closing HWrt, so when only that write
// fails the handle is still attached and stored.
intptr_t vhndCreate(ModuleData* self, ModuleData* file, uint32_t type, int32_t id) {
  VHandleData* d = vh(self);
  if (!d->memory || purged(d->memory) || d->stored) {
    DebugLogf(0x203, "vhndCreate: no handle, purged, or already storage");
    return -1;
  }
  attach(self, nullptr);
  if (id == 0) {
    id = static_cast<int32_t>(file->send("HUId"_fc, type, 128));
    if (id < 0) return id;
  }
  file->send("HRmv"_fc, type, id);
  if (intptr_t r = file->send("HCrt"_fc, d->memory, type, id)) return r;
  attach(self, file);
  d->chunkType = type;
  d->chunkId = id;
  d->stored = 1;
  d->writable = 1;
  return self->send("HWrt"_fc);
}

// Fails in debug when a chunk is to be removed under a handle that still holds it. vhndRemove and
// vhndCreate drop their own hold before sending HRmv, so they don't trip it.
void vhndWillRemove(ModuleData* self, uint32_t type, int32_t id) {
  VHandleData* d = vh(self);
  if (d->memory && d->stored && d->file && d->chunkType == type && d->chunkId == id) DEBUG_FAIL();
}

intptr_t vhndRemove(ModuleData* self) {
  VHandleData* d = vh(self);
  if (!d->memory || !d->stored || !d->file) return 0;
  // Copied first because unstore zeroes both; d->file survives unstore and can still take the
  // HRmv.
  uint32_t type = d->chunkType;
  int32_t id = d->chunkId;
  unstore(self);
  return d->file->send("HRmv"_fc, type, id);
}

// True when a kept checkpoint no longer matches the memory.
bool differs(ModuleData* self) {
  VHandleData* d = vh(self);
  if (!d->memory || purged(d->memory) || !d->writable) return false;
  // The size is compared first, which spares hashing when it differs: with a checkpoint of 40
  // bytes, a memory of 44 is changed whatever it contains.
  if (d->memory->GetSize() != d->checkSize) return true;
  return HashBlock(d->memory->MemPtr(), d->memory->GetSize()) != d->checkHash;
}

// Answers -1 when a save is needed and also when there is no stored chunk to compare with; 0 means
// nothing to save.
intptr_t vhndTstSave(ModuleData* self) {
  VHandleData* d = vh(self);
  if (!d->memory || !d->stored || !d->file) return -1;
  if (purged(d->memory) || !d->writable) return 0;
  return d->changed || differs(self) ? -1 : 0;
}

// Purged memory has no edits to lose and is just loaded again. Otherwise the chunk is reread only
// if HTsv reports a difference, which replaces the TMemory, so pointers obtained earlier through
// HGtH go stale.
intptr_t vhndRevert(ModuleData* self) {
  VHandleData* d = vh(self);
  if (!d->memory || !d->stored || !d->file) {
    DebugLogf(0x203, "vhndRevert: not on disk");
    return -1;
  }
  intptr_t r = 0;
  if (purged(d->memory)) {
    r = d->file->send("HLod"_fc, d->memory);
  } else if (self->send("HTsv"_fc)) {
    r = self->send("HRed"_fc, d->file, d->chunkType, d->chunkId, 0);
  }
  checkpoint(self, r == 0);
  return r;
}

intptr_t vhndSaveAs(ModuleData* self, ModuleData* file, uint32_t type, int32_t* id) {
  intptr_t r = self->send("HCrt"_fc, file, type, *id);
  // Hands back the id picked when *id was 0. It must be read before the detach, which zeroes
  // chunkId.
  if (r == 0) *id = vh(self)->chunkId;
  attach(self, nullptr);
  return r;
}

intptr_t vhndTstAlloc(ModuleData* self) {
  VHandleData* d = vh(self);
  return d->memory && d->memory->GetSize() > 0 ? 1 : 0;
}

intptr_t vhndSetCheck(ModuleData* self, int set) {
  checkpoint(self, set != 0);
  return 0;
}

intptr_t vhndTstBusy(ModuleData*) { return 0; }

intptr_t vhndDetach(ModuleData* self) {
  attach(self, nullptr);
  return 0;
}

// Takes ownership of m, or starts with an empty memory when m is null. The old memory is deleted
// before m is stored, so m must be a different one.
intptr_t vhndNew(ModuleData* self, TMemory* m) {
  VHandleData* d = vh(self);
  unstore(self);
  delete d->memory;
  d->memory = m ? m : new TMemory();
  return 0;
}

// Reloads purged content before handing out the memory, which the handle still owns. *out is set
// even when the load fails, so check the result.
intptr_t vhndGetHandle(ModuleData* self, TMemory** out) {
  VHandleData* d = vh(self);
  intptr_t r = 0;
  if (purged(d->memory) && d->file) r = d->file->send("HLod"_fc, d->memory);
  if (out) *out = d->memory;
  return r;
}

// While any key is registered the memory is kept from purging. A key counts once however often it
// is registered, so a single HUrg releases it. Purged memory has size 0 and fails the HTsa check:
// load it with HGtH first.
intptr_t vhndRegister(ModuleData* self, intptr_t key) {
  if (!self->send("HTsa"_fc)) DEBUG_FAIL();
  VHandleData* d = vh(self);
  if (d->memory) d->memory->SetFlags(0, kMemPurgeable);
  d->users->Define(key, 1);
  return 0;
}

intptr_t vhndUnregister(ModuleData* self, intptr_t key) {
  VHandleData* d = vh(self);
  d->users->Undefine(key);
  // Only a memory the file holds may be dropped: only it can be loaded again.
  if (d->users->Count() == 0 && !d->changed && d->memory && d->file && d->stored)
    d->memory->SetFlags(kMemPurgeable, 0);
  return 0;
}

intptr_t vhndSize(ModuleData* self) {
  VHandleData* d = vh(self);
  return d->memory ? static_cast<intptr_t>(d->memory->GetSize()) : 0;
}

// Closing only drops the stored chunk and keeps d->file; disposal, below, detaches from the file
// altogether.
intptr_t vhndFileClosing(ModuleData* self, ModuleData* f) {
  if (f == vh(self)->file) unstore(self);
  return 0;
}

intptr_t vhndFileDisposing(ModuleData* self, ModuleData* f) {
  if (f == vh(self)->file) attach(self, nullptr);
  return 0;
}

// Runs in two phases: nonzero marks changes before the save, zero finishes it. Say changed is set
// with a checkpoint of 40 bytes: untouched memory is skipped as already marked, but if it has
// grown to 44 bytes, HTsv answers -1 and HChg is sent again.
intptr_t vhndFileSave(ModuleData* self, ModuleData* f, int* result, int phase) {
  VHandleData* d = vh(self);
  if (f != d->file) return 0;
  if (phase) {
    // Every handle marks its changes, whatever came before: a failing handle
    // must not keep the others' changes out of the save. The first error stands.
    // Changes marked already are in the file's save; only later ones are marked.
    bool marked = d->changed && !differs(self);
    if (!marked && self->send("HTsv"_fc)) {
      int r = static_cast<int>(self->send("HChg"_fc));
      if (*result == 0) *result = r;
    }
  } else if (*result == 0) {
    // Reached only if the whole save succeeded. After an error, changed stays set, which keeps the
    // memory unpurgeable and the change due for the next save.
    d->changed = 0;
    vhndUnregister(self, ToWord(&saveKey));
  }
  return 0;
}

void vhndMakeWritable(ModuleData* self) {
  VHandleData* d = vh(self);
  if (d->writable) return;
  // Set before the checkpoint, which ignores read-only handles. The present content becomes the
  // baseline, so turning writable does not itself count as a change.
  d->writable = 1;
  checkpoint(self, true);
}

void VHandleClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<vhndSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<vhndPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<vhndDispose>);
  ModDefine(cls, "HGtF"_fc, Hnd<vhndGetFile>);
  ModDefine(cls, "HRed"_fc, Hnd<vhndRead>);
  ModDefine(cls, "HWrt"_fc, Hnd<vhndWrite>);
  ModDefine(cls, "HChg"_fc, Hnd<vhndChanged>);
  ModDefine(cls, "HCrt"_fc, Hnd<vhndCreate>);
  ModDefine(cls, "XHRe"_fc, Hnd<vhndWillRemove>);
  ModDefine(cls, "HRmv"_fc, Hnd<vhndRemove>);
  ModDefine(cls, "HRvt"_fc, Hnd<vhndRevert>);
  ModDefine(cls, "HSvA"_fc, Hnd<vhndSaveAs>);
  ModDefine(cls, "HTsa"_fc, Hnd<vhndTstAlloc>);
  ModDefine(cls, "HTsv"_fc, Hnd<vhndTstSave>);
  ModDefine(cls, "HSCh"_fc, Hnd<vhndSetCheck>);
  ModDefine(cls, "HTsB"_fc, Hnd<vhndTstBusy>);
  ModDefine(cls, "HDet"_fc, Hnd<vhndDetach>);
  ModDefine(cls, "HNew"_fc, Hnd<vhndNew>);
  ModDefine(cls, "HGtH"_fc, Hnd<vhndGetHandle>);
  ModDefine(cls, "HReg"_fc, Hnd<vhndRegister>);
  ModDefine(cls, "HUrg"_fc, Hnd<vhndUnregister>);
  ModDefine(cls, "Gsiz"_fc, Hnd<vhndSize>);
  ModDefine(cls, "XFCl"_fc, Hnd<vhndFileClosing>);
  ModDefine(cls, "XFDs"_fc, Hnd<vhndFileDisposing>);
  ModDefine(cls, "XFSv"_fc, Hnd<vhndFileSave>);
  ModDefine(cls, "HMkW"_fc, Hnd<vhndMakeWritable>);
}

void VHandleBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@vhd"_fc, 0, sizeof(VHandleData), VHandleClassBuild, &gVHandleClass);
}

ModuleData* gVHandleBoot = MakeBoot("@roo"_fc, VHandleBootProc);

}  // namespace
