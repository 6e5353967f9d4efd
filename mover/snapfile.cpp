// '@SPF': the snapshot file. A chunk file holding one keyed store whose module
// 'SRoo' keeps the snapshot's tree, its state and its metadata (SNAPFILE.md).
#include "mover/snapfile.h"

#include <cstring>
#include <memory>

#include "almo/almo.h"
#include "mover/snapstate.h"
#include "spine/debuglog.h"
#include "spine/threads.h"
#include "spine/vstore.h"
#include "tree/tree.h"
#include "vaults/arcrec.h"

// Create or open builds a file object and a keyed store on top of it, then finds the root module
// and keeps its id in the object. The later reads and writes of tree, state and metadata address
// the store by that id, so one of the two must have succeeded first. Writes go to the store, and a
// separate save call then updates the file. The error kept by a failed create or open turns save
// into a no-op, and failures that concern the running execution are reported to it, some of them
// ending it.
ClassData* gSnapFileClass = nullptr;

namespace {

constexpr int kPipelineTexts = 16700;
constexpr unsigned kLog7 = 0x507;  // debug-log area 5, level 7
constexpr int kOpenReadWrite = 3;
constexpr intptr_t kSaveTag = "SFiS"_fc;

SnapFileData* sfd(ModuleData* self) { return SnapFileDataOf(self); }

// The store's users while the file is open are registered under the object itself.
intptr_t ownTag(ModuleData* self) { return ToWord(self); }

ModuleData* make(ClassData* cls) {
  auto* o = FromWord<ModuleData*>(cls->send("New "_fc));
  if (o) o->send("Setu"_fc);
  return o;
}

// Clearing the reference makes a second call do nothing, so disposal after a failed open finds
// only what is still there.
void dispose(ModuleData*& o) {
  if (o) o->send("Dspo"_fc);
  o = nullptr;
}

// Tells the running execution of a failure: class 3, the text of key and the
// code; with stop also ends the execution with the code.
void report(uint32_t key, int code, bool stop) {
  auto* x = FromWord<ModuleData*>(Lookup("DExc"_fc));
  // Without a running execution nothing is told or stopped; callers still return the code
  // themselves.
  if (!x) return;
  const TString format = LoadKString(kPipelineTexts, key);
  x->send("EnEf"_fc, kSnapFileErrorClass, &format, code);
  if (stop) x->send("ExSt"_fc, code);
}

// A create or open that failed: the file object goes (and with drop, the new file
// on disk), the code stays as the object's error; reported with 'CtIN'.
int failFile(ModuleData* self, int code, const TFileLoc* drop) {
  SnapFileData* d = sfd(self);
  d->error = code;
  dispose(d->file);
  // The delete follows the disposal of the file object that worked on it. Only create passes a
  // location; a failed open passes null, so an existing snapshot file stays on disk.
  if (drop) drop->Delete(0);
  report("CtIN"_fc, code, true);
  return code;
}

// Drops what an earlier create or open left; a new chunk-file object in file.
SnapFileData* fresh(ModuleData* self) {
  SnapFileData* d = sfd(self);
  d->error = 0;
  // The store was built on the file object, so it is let go first.
  dispose(d->store);
  dispose(d->file);
  d->file = make(gVStoreClass);
  return d;
}

intptr_t snpfSetup(ModuleData* self) {
  *sfd(self) = SnapFileData{};
  // snpfDispose tests this flag and marks the slice torn down only when setup has run.
  SliceState(self, gSnapFileClass) |= kSliceSetUp;
  return gSnapFileClass->pass("Setu"_fc);
}

intptr_t snpfPreDispose(ModuleData* self) {
  SnapFileData* d = sfd(self);
  dispose(d->store);
  dispose(d->file);
  return gSnapFileClass->pass("PDsP"_fc);
}

intptr_t snpfDispose(ModuleData* self) {
  if (SliceState(self, gSnapFileClass) & kSliceSetUp) SliceState(self, gSnapFileClass) |= kSliceTornDown;
  return gSnapFileClass->pass("Dspo"_fc);
}

intptr_t snpfCreate(ModuleData* self, const TFileLoc* loc) {
  SnapFileData* d = fresh(self);
  if (int r = int(d->file->send("FCrt"_fc, loc))) {
    // Nothing was made on disk: the file object stays until disposal.
    d->error = r;
    report("CtIN"_fc, r, true);
    return r;
  }
  d->store = make(gAlmoClass);
  int r = int(d->store->send("HNew"_fc, nullptr, kSnapStoreVersion));
  if (r == 0) {
    d->store->send("HReg"_fc, ownTag(self));
    r = int(d->store->send("HCrt"_fc, d->file, kSnapStoreChunk, kSnapStoreId));
  }
  // From here on the new file exists on disk, so each failure passes loc to have it deleted again.
  if (r) return failFile(self, r, loc);
  if ((r = int(d->store->send("TSIn"_fc, self, kSnapStoreVersion, 0))) != 0) {
    DebugLogf(kLog7, "snpfCreate: can't install almo, %E", intptr_t(r));
    return failFile(self, r, loc);
  }
  const intptr_t root = d->store->send("TSNM"_fc, kSnapRootModule, 0);
  // A valid module id is positive and a negative answer is an error code. Zero carries no code,
  // and returning it would read as success, so kAlmoDamaged takes its place.
  if (root <= 0) return failFile(self, root < 0 ? int(root) : kAlmoDamaged, loc);
  d->root = int32_t(root);
  return 0;
}

intptr_t snpfOpen(ModuleData* self, const TFileLoc* loc) {
  SnapFileData* d = fresh(self);
  if (int r = int(d->file->send("FOpn"_fc, loc, kOpenReadWrite))) {
    // A file that is not found is left to the caller: nothing is reported and the execution goes
    // on. With file and store both null, later calls see that nothing is open.
    if (r != kErrNotFound) return failFile(self, r, nullptr);
    dispose(d->file);
    d->error = r;
    return r;
  }
  d->store = make(gAlmoClass);
  if (int r = int(d->store->send("HRed"_fc, d->file, kSnapStoreChunk, kSnapStoreId, 0)))
    return failFile(self, r, nullptr);
  d->store->send("HReg"_fc, ownTag(self));
  if (int r = int(d->store->send("TSIn"_fc, self, kSnapStoreVersion, 0))) {
    DebugLogf(kLog7, "snpfOpen: can't install almo, %E", intptr_t(r));
    return failFile(self, r, nullptr);
  }
  const intptr_t root = d->store->send("TSDM"_fc, kSnapRootModule);
  // As in create, a zero answer needs a code of its own; here it means that the store has no root
  // module.
  if (root <= 0) return failFile(self, root < 0 ? int(root) : kAlmoNoKey, nullptr);
  d->root = int32_t(root);
  return 0;
}

intptr_t snpfSave(ModuleData* self, intptr_t stop) {
  SnapFileData* d = sfd(self);
  // With nothing open, or after a failed create or open, this answers 0, the same as a completed
  // save.
  if (!d->file || !d->store || d->error) return 0;
  // A tag other than ownTag's keeps this registration apart from the one made at create or open.
  d->store->send("HReg"_fc, kSaveTag);
  d->store->send("HChg"_fc);
  if (int r = int(d->file->send("FUpd"_fc))) {
    report("CSSF"_fc, r, stop != 0);
    return r;
  }
  d->store->send("HUrg"_fc, kSaveTag);
  return 0;
}

intptr_t snpfWriteSnapTree(ModuleData* self, ModuleData* tree) {
  SnapFileData* d = sfd(self);
  if (!tree) return kErrBadArgument;
  int r = d->store ? int(tree->send("Twri"_fc, d->store, d->root, kSnapKeyTree)) : kAlmoNotInstalled;
  // The tree's class signature is stored beside the tree because snpfReadSnapTree needs it to make
  // an object of the right class before reading. Without a store, r is already kAlmoNotInstalled
  // and this step is skipped.
  if (r == 0) r = int(d->store->send("TSVS"_fc, d->root, kSnapKeyTreeClass, int(tree->send("Tgcs"_fc))));
  if (r) report("CSST"_fc, r, true);
  return r;
}

intptr_t snpfReadSnapTree(ModuleData* self, ModuleData** out) {
  SnapFileData* d = sfd(self);
  if (!out) return kErrBadArgument;
  *out = nullptr;
  if (!d->store) return 0;
  int sig = 0;
  d->store->send("TSVG"_fc, d->root, kSnapKeyTreeClass, &sig);
  // The answer of the read above is not tested: sig stays 0 when no signature was stored. A zero
  // or unknown signature leaves *out null and the result 0, so callers must test *out as well as
  // the code.
  ClassData* cls = sig ? SpineLookup(uint32_t(sig)) : nullptr;
  if (cls) *out = make(cls);
  if (!*out) return 0;
  // When this read fails, the new tree object stays in *out, and the caller holds it along with
  // the error code.
  if (int r = int((*out)->send("Tred"_fc, d->store, d->root, kSnapKeyTree, 0, 0))) {
    report("CLST"_fc, r, true);
    return r;
  }
  return 0;
}

intptr_t snpfSetInfo(ModuleData* self, const SnapState* state) {
  SnapFileData* d = sfd(self);
  if (!d->store || !state) return 0;
  uint8_t spec[kSnapStateSpecSize];
  SnapStateSpecWrite(*state, spec);
  // The fixed-size record goes first, then the two names under keys of their own. The first
  // failure skips the remaining writes.
  int r = int(d->store->send("TSBW"_fc, d->root, kSnapKeyState, spec, int(sizeof spec)));
  if (r == 0) r = int(d->store->send("TSSs"_fc, d->root, kSnapKeyOwner, &state->ownerName));
  if (r == 0) r = int(d->store->send("TSSs"_fc, d->root, kSnapKeyVolume, &state->volumeName));
  // The run goes on: the snapshot's data is still written, but the failure must not
  // wait for a recatalog to be noticed.
  if (r) report("CSSI"_fc, r, false);
  return 0;
}

// A stored name into out; a name not stored leaves out as it was.
void readName(ModuleData* store, int32_t root, uint32_t key, TString* out) {
  TString name;
  if (store->send("TSSg"_fc, root, key, &name) == 0) *out = name;
}

intptr_t snpfGetInfo(ModuleData* self, ArcState* state, uint32_t* sig) {
  SnapFileData* d = sfd(self);
  if (!state) return kErrBadArgument;
  if (!d->store) return kAlmoNotInstalled;
  const intptr_t size = d->store->send("TSBz"_fc, d->root, kSnapKeyState);
  if (size < 0) return size;
  // A longer record is accepted, and only its first kSnapStateSpecSize bytes are read below.
  if (size < intptr_t(kSnapStateSpecSize)) return kErrStoreShort;
  uint8_t spec[kSnapStateSpecSize] = {};
  if (intptr_t r = d->store->send("TSBR"_fc, d->root, kSnapKeyState, spec, int(sizeof spec))) return r;
  // Nothing has been written to state up to here, so every failing return leaves it as the caller
  // passed it.
  if (int r = _checkpersist(spec, kSnapStateTag, kSnapStateVersion, kSnapStateVersion)) return r;
  readName(d->store, d->root, kSnapKeyOwner, &state->ownerName);
  readName(d->store, d->root, kSnapKeyVolume, &state->volumeName);
  // The offsets must match SnapStateSpecWrite: dates at 16 and 24, volume kind at 32, tree class
  // at 36. The refnum stored at 8 is not handed back.
  state->snapshotDate = TTreeDate{GetLE64(spec + 16)}.ToTDate();
  state->volumeDate = TTreeDate{GetLE64(spec + 24)}.ToTDate();
  state->volumeKind = GetLE32(spec + 32);
  if (sig) *sig = GetLE32(spec + 36);
  return 0;
}

intptr_t snpfSaveMetadata(ModuleData* self, ModuleData* set, int32_t refnum) {
  SnapFileData* d = sfd(self);
  if (!set) return kErrBadArgument;
  if (!d->store) return kAlmoNotInstalled;
  auto* catalog = FromWord<ModuleData*>(set->send("RGTy"_fc));
  const intptr_t meta = set->send("KTGM"_fc, refnum, 0);
  // An answer of 0 means there is nothing to copy and is returned as success, before a missing
  // catalog can count as an error.
  if (meta <= 0) return meta;
  if (!catalog) return kErrBadArgument;
  TMemory m;
  // The metadata is exported from the set's catalog into memory and written from there under the
  // root module; snpfLoadMetadata goes the opposite way.
  intptr_t r = catalog->send("TSEx"_fc, int32_t(meta), &m);
  if (r == 0) r = d->store->send("TSRW"_fc, d->root, kSnapKeyMetadata, &m, 0);
  return r;
}

intptr_t snpfLoadMetadata(ModuleData* self, ModuleData* set, int32_t refnum) {
  SnapFileData* d = sfd(self);
  if (!set) return kErrBadArgument;
  if (!d->store) return kAlmoNotInstalled;
  TMemory* raw = nullptr;
  intptr_t r = d->store->send("TSRR"_fc, d->root, kSnapKeyMetadata, &raw, 0);
  // Ownership is taken before any test, so each return below frees the buffer.
  std::unique_ptr<TMemory> m(raw);
  // A snapshot saved without metadata is no failure: the set is left untouched.
  if (r == kAlmoNoKey) return 0;
  if (r) return r;
  // Success without a buffer contradicts itself and is treated as damage.
  if (!m) return kAlmoDamaged;
  auto* catalog = FromWord<ModuleData*>(set->send("RGTy"_fc));
  const intptr_t meta = set->send("KTGM"_fc, refnum, 1);
  if (meta <= 0) return meta;
  if (!catalog) return kErrBadArgument;
  return catalog->send("TSIm"_fc, int32_t(meta), m.get());
}

void SnapFileClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<snpfSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<snpfPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<snpfDispose>);
  ModDefine(cls, "SFiC"_fc, Hnd<snpfCreate>);
  ModDefine(cls, "SFiO"_fc, Hnd<snpfOpen>);
  ModDefine(cls, "SFiS"_fc, Hnd<snpfSave>);
  ModDefine(cls, "STrW"_fc, Hnd<snpfWriteSnapTree>);
  ModDefine(cls, "STrR"_fc, Hnd<snpfReadSnapTree>);
  ModDefine(cls, "SFSI"_fc, Hnd<snpfSetInfo>);
  ModDefine(cls, "SFGI"_fc, Hnd<snpfGetInfo>);
  ModDefine(cls, "SFSM"_fc, Hnd<snpfSaveMetadata>);
  ModDefine(cls, "SFLM"_fc, Hnd<snpfLoadMetadata>);
}

void SnapFileBootProc(ModuleData* boot, ClassData* parent) {
  // This fills gSnapFileClass, which SliceOf, SliceState and the pass calls above depend on, so no
  // handler can work before the class is booted.
  ModBootClass(boot, parent, kSnapFileSig, 0, sizeof(SnapFileData), SnapFileClassBuild, &gSnapFileClass);
}

ModuleData* gSnapFileBoot = MakeBoot("@roo"_fc, SnapFileBootProc);

}  // namespace

SnapFileData* SnapFileDataOf(ModuleData* self) { return SliceOf<SnapFileData>(self, gSnapFileClass); }

void SnapStateSpecWrite(const SnapState& state, uint8_t out[kSnapStateSpecSize]) {
  // Bytes that no field below covers, such as 12 to 15, stay zero instead of carrying stack
  // contents into the store.
  std::memset(out, 0, kSnapStateSpecSize);
  _initpersist(out, kSnapStateTag, kSnapStateVersion, kSnapStateVersion);
  // Fields are written one by one in little-endian order, so the stored layout does not depend on
  // the struct's padding or the machine. The owner and volume names are not part of it;
  // snpfSetInfo stores them separately.
  PutLE32(out + 8, state.snapshotRefnum);
  PutLE64(out + 16, state.snapshotDate.value);
  PutLE64(out + 24, state.volumeDate.value);
  PutLE32(out + 32, state.volumeKind);
  PutLE32(out + 36, state.treeClass);
}
