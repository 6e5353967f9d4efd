// '@XIC', '@XID', '@XIR' and '@EIS': the immediate transfer, duplicate, restore and
// backup (see ximm.h).
#include "foreman/ximm.h"

#include <new>

#include "foreman/records.h"
#include "foreman/xac.h"
#include "foreman/xdu.h"
#include "foreman/xre.h"
#include "foreman/xto.h"
#include "foreman/xtoint.h"
#include "spine/debuglog.h"
#include "spine/threads.h"

// Runs an immediate transfer, duplicate, restore or backup on volumes, sets, trees and clients
// that the caller has already opened or prepared. The four classes each sit on an existing
// execution class. A class selector forwards its arguments to 'ExIm', and 'Setu' passes up first,
// then spreads what it was given between the class's own slice and the slice of the class below.
// 'PDsP' gives back whatever the run still holds, and 'Dspo' runs that same release again before
// destroying the slice. Releases therefore have to clear what they close, so that a second pass
// finds nothing.
ClassData* gImmediateTransferClass = nullptr;
ClassData* gImmediateDupeClass = nullptr;
ClassData* gImmediateRestoreClass = nullptr;
ClassData* gImmediateStoreClass = nullptr;

namespace {

constexpr unsigned kLogExec3 = 0x503;

ExecData* ed(ModuleData* self) { return ExecDataOf(self); }
ModuleData* providers(ModuleData* self) { return ed(self)->providers; }

// A client the interface reserved: released and closed when both words are set.
struct ReservedClient {
  int32_t refnum = 0;
  ModuleData* connection = nullptr;
  // Tells the connection first, then closes the refnum at the providers. Both words are cleared
  // whatever was sent, so a second call does nothing. With null providers the connection is still
  // released, but the refnum is dropped without a close.
  void Release(ModuleData* providers) {
    if (refnum && connection) {
      connection->send("nRel"_fc, 0);
      if (providers) providers->send("PInC"_fc, refnum);
    }
    refnum = 0;
    connection = nullptr;
  }
};

// ---- '@XIC' ----

// Used on the execution's own thread alone.
struct ExicData {
  TDict* sources = nullptr;  // set refnum -> opened set, or 0 / -1 when not opened; owned
  int32_t destinationOpened = 0;
};
ExicData* exic(ModuleData* self) { return SliceOf<ExicData>(self, gImmediateTransferClass); }

// Takes over the block's opens only once the inherited 'Setu' has succeeded. If that fails,
// nothing from the block is recorded, so disposing the instance closes none of it.
intptr_t exicSetup(ModuleData* self, ModuleData* store, int32_t script, const ExacIBlock* block) {
  new (exic(self)) ExicData();
  // Marked before the pass, so that 'Dspo' destroys the constructed slice even when the inherited
  // setup fails.
  SliceState(self, gImmediateTransferClass) |= kSliceSetUp;
  if (const intptr_t r = gImmediateTransferClass->pass("Setu"_fc, store, script, 0)) return r;
  if (!block) return 0;
  // Only the fact of the open is kept; the refnum to close is read from the transfer's own data at
  // 'PDsP'.
  exic(self)->destinationOpened = block->destination ? 1 : 0;
  // The dictionary itself changes hands here: exicDispose deletes it.
  exic(self)->sources = block->sources;
  return 0;
}

intptr_t exicPreDispose(ModuleData* self) {
  if (SliceState(self, gImmediateTransferClass) & kSliceSetUp) {
    ExicData* d = exic(self);
    ModuleData* p = providers(self);
    if (TDict* sources = d->sources) {
      // Takes the first entry until none is left, so the loop ends and a repeated 'PDsP' finds the
      // dictionary empty.
      while (sources->Count() > 0) {
        const intptr_t ref = sources->KeyAt(0), set = sources->ValueAt(0);
        // Only a real set pointer stands for an open to close. With entries 5 -> a set, 6 -> 0 and
        // 7 -> -1, refnum 5 alone is closed and all three are removed.
        if (set != 0 && set != -1 && p) p->send("PInC"_fc, int32_t(ref));
        sources->Undefine(ref);
      }
    }
    if (d->destinationOpened && p) p->send("PInC"_fc, ExacDataOf(self)->destinationRef);
    // Cleared because exicDispose comes through here again after an earlier 'PDsP'.
    d->destinationOpened = 0;
  }
  return gImmediateTransferClass->pass("PDsP"_fc);
}

// Calls the release directly, so 'PDsP' also reaches the inherited class from here, possibly for
// the second time. The dictionary is deleted only afterwards, since the release walks it.
intptr_t exicDispose(ModuleData* self) {
  if (SliceState(self, gImmediateTransferClass) & kSliceSetUp) {
    exicPreDispose(self);
    delete exic(self)->sources;
    exic(self)->~ExicData();
  }
  SliceState(self, gImmediateTransferClass) |= kSliceTornDown;
  return gImmediateTransferClass->pass("Dspo"_fc);
}

// The class is both the receiver and the first argument of 'ExIm'; the remaining words keep the
// order exicSetup takes them in.
intptr_t exicIArcCopy(ClassData* cls, ModuleData* store, int32_t script, const ExacIBlock* block) {
  return cls->send("ExIm"_fc, cls, store, script, block);
}

// In the executions' pool, it runs no script type of its own: 'ARCP' stays the
// transfer execution's.
void exicFind(ClassData*, uint32_t, ClassData**) {}

void ExicClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<exicSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<exicPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<exicDispose>);
  ModDefineClass(cls, "ExIA"_fc, Hnd<exicIArcCopy>);
  // Answers with an empty handler that leaves the out parameter as it was, so the inherited answer
  // is not given a second time through this class.
  ModDefineClass(cls, "XEFd"_fc, Hnd<exicFind>);
  cls->send("poAd"_fc, gExecClass);
}

void ExicBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kImmediateTransferSig, 0, sizeof(ExicData), ExicClassBuild, &gImmediateTransferClass);
}

// The signature given here is that of the class being extended; the new class's own goes to
// ModBootClass.
ModuleData* gExicBoot = MakeBoot(kTransferExecSig, ExicBootProc);

// ---- '@XID' ----

// Used on the execution's own thread alone.
struct ExidData {
  ReservedClient source;
  // Says only whether there is an open to close; the refnum is kept in XduData.
  int32_t sourceOpened = 0;
  ReservedClient destination;
  int32_t destinationOpened = 0;
};
ExidData* exid(ModuleData* self) { return SliceOf<ExidData>(self, gImmediateDupeClass); }

// Fills the duplicate's slice with the mode, refnums and trees, and keeps the opens and client
// reservations in its own. As in exicSetup, a failed pass or a null block leaves everything with
// the caller.
intptr_t exidSetup(ModuleData* self, ModuleData* store, int32_t script, const ExduIBlock* block) {
  new (exid(self)) ExidData();
  SliceState(self, gImmediateDupeClass) |= kSliceSetUp;
  if (const intptr_t r = gImmediateDupeClass->pass("Setu"_fc, store, script, 0)) return r;
  if (!block) return 0;
  ExidData* d = exid(self);
  XduData* x = XduDataOf(self);
  x->mode = block->mode;
  // Recorded here and not in XduData's sourceOpened, which stands for an open made through 'Edli';
  // exidPreDispose closes this one.
  d->sourceOpened = block->sourceVolume ? 1 : 0;
  d->destinationOpened = block->destinationVolume ? 1 : 0;
  // The three trees become the duplicate's own, so this class has no release for them.
  x->sourceTree = block->sourceTree;
  x->copyTree = block->copyTree;
  x->destinationTree = block->destinationTree;
  x->sourceRef = block->sourceRefnum;
  x->destinationRef = block->destinationRefnum;
  d->source = {block->sourceClientRefnum, block->sourceClientConnection};
  d->destination = {block->destinationClientRefnum, block->destinationClientConnection};
  return 0;
}

// Closes the two volumes, then releases the two clients, and only then passes 'PDsP' on, while the
// refnums in XduData can still be read.
intptr_t exidPreDispose(ModuleData* self) {
  if (SliceState(self, gImmediateDupeClass) & kSliceSetUp) {
    ExidData* d = exid(self);
    XduData* x = XduDataOf(self);
    ModuleData* p = providers(self);
    if (d->sourceOpened && p) p->send("PInC"_fc, x->sourceRef);
    if (d->destinationOpened && p) p->send("PInC"_fc, x->destinationRef);
    d->sourceOpened = d->destinationOpened = 0;
    d->source.Release(p);
    d->destination.Release(p);
  }
  return gImmediateDupeClass->pass("PDsP"_fc);
}

intptr_t exidDispose(ModuleData* self) {
  if (SliceState(self, gImmediateDupeClass) & kSliceSetUp) {
    exidPreDispose(self);
    // The slice was built by placement new inside the instance, so it is destroyed explicitly and
    // not deleted.
    exid(self)->~ExidData();
  }
  SliceState(self, gImmediateDupeClass) |= kSliceTornDown;
  return gImmediateDupeClass->pass("Dspo"_fc);
}

intptr_t exidIDupe(ClassData* cls, ModuleData* store, int32_t script, const ExduIBlock* block) {
  return cls->send("ExIm"_fc, cls, store, script, block);
}

void ExidClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<exidSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<exidPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<exidDispose>);
  ModDefineClass(cls, "ExID"_fc, Hnd<exidIDupe>);
}

void ExidBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kImmediateDupeSig, 0, sizeof(ExidData), ExidClassBuild, &gImmediateDupeClass);
}

ModuleData* gExidBoot = MakeBoot(kDuplicateExecSig, ExidBootProc);

// ---- '@XIR' ----

// Used on the execution's own thread alone.
struct ExirData {
  ReservedClient client;
};
ExirData* exir(ModuleData* self) { return SliceOf<ExirData>(self, gImmediateRestoreClass); }

// Hands the set, volume and trees to the restore's slice; the client reservation is the one thing
// this class gives back itself.
intptr_t exirSetup(ModuleData* self, ModuleData* store, int32_t script, const ExreIBlock* block) {
  new (exir(self)) ExirData();
  SliceState(self, gImmediateRestoreClass) |= kSliceSetUp;
  if (const intptr_t r = gImmediateRestoreClass->pass("Setu"_fc, store, script, 0)) return r;
  if (!block) return 0;
  XreData* x = XreDataOf(self);
  x->mode = block->mode;
  // The interface's opens of the set and the volume are the restore's own from now
  // on: it closes them at its end.
  x->set = block->storageSet;
  // The flag follows the pointer: a block without a set leaves 0, and so no open to close.
  x->setOpened = block->storageSet ? 1 : 0;
  x->volume = block->destinationVolume;
  x->volumeOpened = block->destinationVolume ? 1 : 0;
  x->restoreTree = block->restoreTree;
  x->destinationTree = block->destinationTree;
  x->snapshotKind = block->snapshotTreeKind;
  // The block brings only the kind of the snapshot tree, so the tree itself starts out null.
  x->snapshotTree = nullptr;
  x->setRef = block->storageSetRefnum;
  x->volumeRef = block->destinationRefnum;
  exir(self)->client = {block->destinationClientRefnum, block->destinationClientConnection};
  return 0;
}

// Needs no flag of its own, because Release clears the client's words and a repeat is harmless.
intptr_t exirPreDispose(ModuleData* self) {
  if (SliceState(self, gImmediateRestoreClass) & kSliceSetUp) exir(self)->client.Release(providers(self));
  return gImmediateRestoreClass->pass("PDsP"_fc);
}

intptr_t exirDispose(ModuleData* self) {
  if (SliceState(self, gImmediateRestoreClass) & kSliceSetUp) {
    exirPreDispose(self);
    exir(self)->~ExirData();
  }
  SliceState(self, gImmediateRestoreClass) |= kSliceTornDown;
  return gImmediateRestoreClass->pass("Dspo"_fc);
}

intptr_t exirIRestore(ClassData* cls, ModuleData* store, int32_t script, const ExreIBlock* block) {
  return cls->send("ExIm"_fc, cls, store, script, block);
}

void ExirClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<exirSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<exirPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<exirDispose>);
  ModDefineClass(cls, "ExIR"_fc, Hnd<exirIRestore>);
}

void ExirBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kImmediateRestoreSig, 0, sizeof(ExirData), ExirClassBuild, &gImmediateRestoreClass);
}

ModuleData* gExirBoot = MakeBoot(kRestoreExecSig, ExirBootProc);

// ---- '@EIS' ----

// Used on the execution's own thread alone.
struct ExisData {
  TDict* trees = nullptr;  // volume refnum -> tree; owned
};
ExisData* exis(ModuleData* self) { return SliceOf<ExisData>(self, gImmediateStoreClass); }

// Unlike the three other setups, this one goes on after a failed pass: the tree dictionary is
// taken either way, so disposal releases its trees, and the inherited result is returned at the
// end.
intptr_t exisSetup(ModuleData* self, ModuleData* store, int32_t script, const RNList* sources, TDict* trees) {
  new (exis(self)) ExisData();
  SliceState(self, gImmediateStoreClass) |= kSliceSetUp;
  const intptr_t r = gImmediateStoreClass->pass("Setu"_fc, store, script, 0);
  exis(self)->trees = trees;
  // ExtoData may be touched only once its slice has been set up, which a failed pass may not have
  // reached.
  if (sources && (SliceState(self, gExtoClass) & kSliceSetUp)) {
    ExtoData* x = ExtoDataOf(self);
    auto* list = new RNList();
    // The source list is copied, so the caller keeps its own; the tree dictionary is not copied.
    sources->Copy(list);
    delete x->sources;
    x->sources = list;
  }
  return r;
}

// Supplies the current source's prepared tree without passing 'Esgt' on. With trees 5 -> A and 6
// -> B and source 5, A moves to the executor's slice, refnum 5 is closed, and 6 -> B stays. A
// missing or null tree gives kImmediateNoTree and changes nothing, so asking twice for one source
// fails.
intptr_t exisGetTree(ModuleData* self) {
  ExtoData* x = ExtoDataOf(self);
  TDict* trees = exis(self)->trees;
  intptr_t tree = 0;
  if (!trees || !trees->LookupOwn(x->sourceRefnum, &tree) || !tree) {
    DebugLogf(kLogExec3, "exisGetTree: someone stole a tree");
    return kImmediateNoTree;
  }
  x->sourceTree = FromWord<ModuleData*>(tree);
  if (ModuleData* p = providers(self)) p->send("PInC"_fc, x->sourceRefnum);
  // Removed because the tree now belongs to the executor's slice; left in, exisPreDispose would
  // dispose it and close the refnum again.
  trees->Undefine(x->sourceRefnum);
  return 0;
}

// Disposes the trees no source came to collect, as after a run that ended early, and closes their
// volumes.
intptr_t exisPreDispose(ModuleData* self) {
  if (SliceState(self, gImmediateStoreClass) & kSliceSetUp) {
    ExisData* d = exis(self);
    if (TDict* trees = d->trees) {
      ModuleData* p = providers(self);
      while (trees->Count() > 0) {
        const intptr_t ref = trees->KeyAt(0);
        // An entry with a null tree still has its refnum closed below.
        if (auto* tree = FromWord<ModuleData*>(trees->ValueAt(0))) tree->send("Dspo"_fc);
        if (p) p->send("PInC"_fc, int32_t(ref));
        trees->Undefine(ref);
      }
    }
  }
  return gImmediateStoreClass->pass("PDsP"_fc);
}

intptr_t exisDispose(ModuleData* self) {
  if (SliceState(self, gImmediateStoreClass) & kSliceSetUp) {
    exisPreDispose(self);
    // The dictionary goes last, after its trees and refnums have been released by the call above.
    delete exis(self)->trees;
    exis(self)->~ExisData();
  }
  SliceState(self, gImmediateStoreClass) |= kSliceTornDown;
  return gImmediateStoreClass->pass("Dspo"_fc);
}

// Carries the source list and tree dictionary as two separate words, in the order exisSetup takes
// them, where the other three selectors send one block.
intptr_t exisIStore(ClassData* cls, ModuleData* store, int32_t script, const RNList* sources, TDict* trees) {
  return cls->send("ExIm"_fc, cls, store, script, sources, trees);
}

void ExisClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<exisSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<exisPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<exisDispose>);
  ModDefine(cls, "Esgt"_fc, Hnd<exisGetTree>);
  ModDefineClass(cls, "ExIS"_fc, Hnd<exisIStore>);
}

void ExisBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kImmediateStoreSig, 0, sizeof(ExisData), ExisClassBuild, &gImmediateStoreClass);
}

ModuleData* gExisBoot = MakeBoot(kExtoSig, ExisBootProc);

}  // namespace
