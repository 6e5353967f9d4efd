// '@alm': the keyed store object, its life cycle (new, install, change before save,
// pack, close) and its module controllers.
#include "almo/almoint.h"
#include "spine/kernel.h"

// Runs the life of a keyed store: 'HNew' makes a space with a root record, almoInstall checks one
// already held by the handle and tells the pool about its modules, almoChanged collects and
// compresses before a save, and almoClose asks the pool before disposal. Module records hang on
// the root's 'mods' list, while their controllers sit in the modules dictionary. The damage field
// is shared by these steps: once it is non-zero, installing stops and most later calls return
// kAlmoDamaged. The pool pointer marks the store as installed.
ClassData* gAlmoClass = nullptr;

namespace {

intptr_t almoSetup(ModuleData* self) {
  intptr_t r = gAlmoClass->pass("Setu"_fc);
  AlmoData* d = ald(self);
  *d = AlmoData{};
  d->modules = new TDict();
  d->keepList = new std::vector<int32_t>();
  SliceState(self, gAlmoClass) |= kSliceSetUp;
  return r;
}

// The pool hears 'XTSC' first, while the dictionaries still exist, so a controller that calls
// almoUnregModule in answer finds valid data. Resetting the data afterwards leaves no dangling
// pointers for the parent's 'Dspo'.
intptr_t almoDispose(ModuleData* self) {
  AlmoData* d = ald(self);
  if (d->pool) TransBlock(d->pool, "XTSC"_fc, self);
  delete d->keepList;
  delete d->modules;
  delete d->liveChunks;
  delete d->scratch;
  *d = AlmoData{};
  SliceState(self, gAlmoClass) |= kSliceTornDown;
  return gAlmoClass->pass("Dspo"_fc);
}

// A space handed in is adopted as it is, and the parent's answer is returned. Without one, a fresh
// space is built, given a root and stamped with version.
intptr_t almoNewSpace(ModuleData* self, TMemory* space, int16_t version) {
  AlmoData* d = ald(self);
  if (space) {
    d->space = space;
    return gAlmoClass->pass("HNew"_fc, space);
  }
  auto* m = new TMemory();
  if (ElementSpace::LmInit(m, 1024, 0) != 0) {
    // Nothing else knows m yet, so it is freed here; once 'HNew' has been passed on with m, this
    // method no longer deletes it.
    delete m;
    return kAlmoNoMemory;
  }
  gAlmoClass->pass("HNew"_fc, m);
  d->space = m;
  ElementSpace es(m);
  int32_t root = es.LmAdd(kDLHeaderSize + kRootDataSize);
  // Later code finds the root by the fixed refnum 1, so a first element with another refnum makes
  // the space unusable.
  if (root != kRootRefnum) return kAlmoNoMemory;
  auto* p = static_cast<uint8_t*>(es.LmGet(root));
  PutLE32(p + kDLType, "root"_fc);
  PutLE32(p + kDLDataSize, kRootDataSize);
  PutLE16(p + kDLHeaderSize, uint16_t(version));
  // The new root has 20 header and 8 data bytes, 28 in all. Its 'mods' item adds 12 and brings it
  // to the 40 bytes that almoInstall demands as kRootMinSize.
  self->send("TSLN"_fc, kRootRefnum, "mods"_fc);
  return 0;
}

intptr_t almoChanged(ModuleData* self) {
  AlmoData* d = ald(self);
  if (d->damage) return kAlmoDamaged;
  // A store as it was saved or last marked has nothing to collect or save.
  if (SliceOf<VHandleData>(self, gVHandleClass)->writable && self->send("HTsv"_fc) == 0) return 0;
  // Controllers are told before the collection, so what they write in answer is still collected,
  // compressed and saved with the rest.
  if (d->pool) TransBlock(d->pool, "XTSS"_fc, self, 1);
  // A raised checkDepth has every record touched by the collection checked as well. It is a
  // counter, not a flag, so nested users can raise and lower it independently.
  ++d->checkDepth;
  almoCollect(self);
  --d->checkDepth;
  // Damage found by the collection stops here, before compression moves anything and before the
  // parent's 'HChg' runs.
  if (d->damage) return kAlmoDamaged;
  almoSpace(self).LmCompress();
  return gAlmoClass->pass("HChg"_fc);
}

// Takes the handle's memory, repairs and tests it, compares the version, then announces the
// modules to pool. The pool field is set after the version check, so a store that fails earlier
// still counts as not installed.
intptr_t almoInstall(ModuleData* self, ModuleData* pool, int version) {
  AlmoData* d = ald(self);
  if (!pool) {
    DEBUG_FAIL();
    return kAlmoNotInstalled;
  }
  if (d->pool) return kAlmoInstalled;
  TMemory* m = nullptr;
  if (intptr_t r = self->send("HGtH"_fc, &m)) return r;
  if (!m) return kAlmoNotInstalled;
  self->send("HReg"_fc, "@alm"_fc);
  d->space = m;
  ElementSpace es(m);
  d->damage = es.LmRepair();
  if (d->damage) {
    DebugLogf(0x203, "almoInstall: LmRepair failed, code %~d", d->damage);
    return kAlmoDamaged;
  }
  es.LmSetParms(1024, 1);
  d->damage = es.LmTest(kRootRefnum);
  DLRec root;
  // The order of tests matters: the root is tested before its size is read, and opened before its
  // data is used. Two data bytes are the least that can hold the version. The cast keeps the size
  // comparison signed, so a negative size would count as too small.
  if (d->damage || es.LmSize(kRootRefnum) < int32_t(kRootMinSize) || dlOpen(self, kRootRefnum, &root) ||
      root.dataSize < 2) {
    DebugLogf(0x203, "almoInstall: no root or root too small");
    almoSetDamage(self, kAlmoDamaged);
    return kAlmoDamaged;
  }
  // The version is sign-extended from 16 bits: stored bytes 00 01 give 256, and FF FF give -1
  // rather than 65535.
  int found = int16_t(GetLE16(root.data()));
  if (found != version) {
    DebugLogf(0x204, "almoInstall: wrong version, wanted 0x%08x, found 0x%08x", uint32_t(version),
              uint32_t(found));
    d->damage = found;
    return kAlmoWrongVersion;
  }
  d->file = FromWord<ModuleData*>(self->send("HGtF"_fc));
  // From here installed() can answer true. An early return in the loop below leaves the pool set,
  // and the recorded damage is then what makes almoFindModule and almoAddModule refuse.
  d->pool = pool;
  for (int32_t mod : almoModules(self)) {
    DLRec r;
    if (dlOpen(self, mod, &r)) {
      almoSetDamage(self, kAlmoDamaged);
      return kAlmoDamaged;
    }
    TransBlock(pool, "XTSL"_fc, self, r.type, mod);
    if (d->damage) return kAlmoDamaged;
  }
  // Controllers can rely on the sequence: one 'XTSL' per module record, then 'XTSD', then 'XTSI'.
  // almoAddModule repeats the first two for a latecomer.
  TransBlock(pool, "XTSD"_fc, self);
  TransBlock(pool, "XTSI"_fc, self);
  self->send("HSCh"_fc, 1);
  return 0;
}

intptr_t almoClose(ModuleData* self, uint8_t* out) {
  AlmoData* d = ald(self);
  if (out) *out = 0;
  int busy = 0;
  if (d->pool) TransBlock(d->pool, "XTSU"_fc, self, &busy, out);
  // A pool member that sets busy vetoes the close, and the store stays registered and usable.
  if (busy) return kAlmoBusy;
  self->send("HUrg"_fc, "@alm"_fc);
  self->send("Dspo"_fc);
  return 0;
}

// Drops from the root's list the modules whose type is not in keep, a list ended by 0, then
// collects what that released. A null keep drops all modules, and a record that cannot be opened
// is dropped too.
intptr_t almoPack(ModuleData* self, const uint32_t* keep) {
  AlmoData* d = ald(self);
  if (d->damage) return kAlmoDamaged;
  int32_t list = dlOwned(self, kRootRefnum, "mods"_fc, kKindKeyList);
  // The index moves on only past an entry that stays, because a removal shifts the next entry into
  // place i. With modules A, B, C and B kept, A goes at 0, B is then met at 0 and stays, and C
  // goes at 1.
  for (int32_t i = 0; list > 0 && i < listCount(self, list);) {
    int32_t mod = listEntry(self, list, i);
    DLRec r;
    bool stays = false;
    if (dlOpen(self, mod, &r) == 0) {
      for (const uint32_t* k = keep; k && *k; ++k) stays = stays || *k == r.type;
    }
    if (stays) {
      ++i;
      continue;
    }
    listRemoveAt(self, list, i);
  }
  if (almoCollect(self)) DEBUG_FAIL();
  ElementSpace es = almoSpace(self);
  es.LmCompress();
  es.LmRepair();
  return almoChanged(self);
}

intptr_t almoGetDamage(ModuleData* self) { return ald(self)->damage; }

intptr_t almoSetDamageSel(ModuleData* self, int code) { return almoSetDamage(self, code); }

intptr_t almoLock(ModuleData* self) { return almoSpace(self).LmLock(); }
intptr_t almoUnlock(ModuleData* self) { return almoSpace(self).LmUnlock(); }

bool installed(ModuleData* self) {
  AlmoData* d = ald(self);
  return d->pool && almoMem(self) && almoMem(self)->GetSize() > 0;
}

// Does not look for an existing module of the same sig; with two of them almoFindModule returns
// the first on the list. A negative size counts as 0.
intptr_t almoNewModule(ModuleData* self, uint32_t sig, int size) {
  int32_t dl = dlNew(self, sig, uint32_t(size < 0 ? 0 : size), 0);
  if (dl <= 0) return dl;
  self->send("TSLA"_fc, kRootRefnum, "mods"_fc, dl);
  self->send("TSSS"_fc, dl);
  return dl;
}

intptr_t almoFindModule(ModuleData* self, uint32_t sig) {
  if (!installed(self)) return kAlmoNotInstalled;
  if (ald(self)->damage) return kAlmoDamaged;
  for (int32_t mod : almoModules(self)) {
    DLRec r;
    if (dlOpen(self, mod, &r) == 0 && r.type == sig) return mod;
  }
  return kAlmoNoKey;
}

// Replays the install messages to one controller that arrives after the install. A missing module
// is no error: almoFindModule then gives a negative code, 'XTSL' is left out and 'XTSD' still goes
// out. Damage is read again at the end because the controller may have reported some.
intptr_t almoAddModule(ModuleData* self, ModuleData* controller, uint32_t sig) {
  AlmoData* d = ald(self);
  if (!installed(self)) return kAlmoNotInstalled;
  if (d->damage) return kAlmoDamaged;
  intptr_t have = 0;
  if (d->modules->LookupOwn(sig, &have)) {
    DebugLogf(0x203, "almoAddMod: already have controller for '%Y'", sig);
    return kAlmoBusy;
  }
  intptr_t mod = almoFindModule(self, sig);
  if (mod > 0) controller->send("XTSL"_fc, self, sig, mod);
  controller->send("XTSD"_fc, self);
  return d->damage ? kAlmoDamaged : 0;
}

intptr_t almoTellModules(ModuleData* self) {
  AlmoData* d = ald(self);
  if (!d->pool) return kAlmoNotInstalled;
  TransBlock(d->pool, "XTSI"_fc, self);
  return 0;
}

// One controller per sig: a second registration is refused even when it comes from the same
// controller.
intptr_t almoRegModule(ModuleData* self, uint32_t sig, ModuleData* controller) {
  AlmoData* d = ald(self);
  if (d->damage) return kAlmoDamaged;
  intptr_t have = 0;
  if (d->modules->LookupOwn(sig, &have)) {
    DebugLogf(0x203, "almoRegMod: already have controller for '%Y'", sig);
    return kAlmoBusy;
  }
  d->modules->Define(sig, ToWord(controller));
  return 0;
}

// Removing a sig that nobody registered succeeds; a mismatch with the registered controller is
// what gets refused.
intptr_t almoUnregModule(ModuleData* self, uint32_t sig, ModuleData* controller) {
  AlmoData* d = ald(self);
  intptr_t have = 0;
  if (d->modules->LookupOwn(sig, &have) && have != ToWord(controller)) {
    DebugLogf(0x203, "almoUnregMod: wrong controller trying to unregister '%Y'", sig);
    return kAlmoBusy;
  }
  d->modules->Undefine(sig);
  return 0;
}

intptr_t almoGetModule(ModuleData* self, uint32_t sig) { return ald(self)->modules->Lookup(sig); }

void AlmoClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<almoSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<almoDispose>);
  ModDefine(cls, "HNew"_fc, Hnd<almoNewSpace>);
  ModDefine(cls, "HChg"_fc, Hnd<almoChanged>);
  ModDefine(cls, "TSIn"_fc, Hnd<almoInstall>);
  ModDefine(cls, "TSCl"_fc, Hnd<almoClose>);
  ModDefine(cls, "TSPk"_fc, Hnd<almoPack>);
  ModDefine(cls, "TSEC"_fc, Hnd<almoGetDamage>);
  ModDefine(cls, "TSDS"_fc, Hnd<almoSetDamageSel>);
  ModDefine(cls, "TSLk"_fc, Hnd<almoLock>);
  ModDefine(cls, "TSUl"_fc, Hnd<almoUnlock>);
  ModDefine(cls, "TSNM"_fc, Hnd<almoNewModule>);
  ModDefine(cls, "TSDM"_fc, Hnd<almoFindModule>);
  ModDefine(cls, "TSAM"_fc, Hnd<almoAddModule>);
  ModDefine(cls, "TSTM"_fc, Hnd<almoTellModules>);
  ModDefine(cls, "TSRM"_fc, Hnd<almoRegModule>);
  ModDefine(cls, "TSUM"_fc, Hnd<almoUnregModule>);
  ModDefine(cls, "TSGM"_fc, Hnd<almoGetModule>);
  almoDefineRecords(cls);
  almoDefineItems(cls);
  almoDefineMaintenance(cls);
  almoDefineTransfer(cls);
}

void AlmoBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@alm"_fc, 0, sizeof(AlmoData), AlmoClassBuild, &gAlmoClass);
}

ModuleData* gAlmoBoot = MakeBoot("@vhd"_fc, AlmoBootProc);

}  // namespace
