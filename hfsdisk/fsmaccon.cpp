// '@FSM': the Mac file-system container, which catalog trees are Mac trees, the Mac
// special folders, and the state information text of a backed-up Mac volume.
#include "hfsdisk/fsmaccon.h"

#include "almo/almo.h"
#include "almo/almodb.h"
#include "spine/kernel.h"

// Ties the Mac container to the store's life and answers questions about Mac volumes. Setup joins
// the instance to the pool 'PFSy'; a later 'PmSt' makes the container and keeps its id both in the
// slice and in the provider's global. The other handlers keep no state: they read the tree, the
// special folder list or the storage set they are given.
ClassData* gFsMacConClass = nullptr;

namespace {
constexpr uint32_t kFileSystemsGlobal = "PFSy"_fc;

// Guarded, as the controller's data, by the store's monitor.
struct FsmData {
  int32_t container;  // the Mac container; 0 until made
};

FsmData* fmd(ModuleData* self) { return SliceOf<FsmData>(self, gFsMacConClass); }

intptr_t fsmcSetup(ModuleData* self, ModuleData* store, intptr_t, intptr_t b) {
  *fmd(self) = FsmData{};
  // The base gets this class's own signature in place of the third argument received, which is
  // dropped.
  gFsMacConClass->pass("Setu"_fc, store, kFsMacConSig, b);
  return self->send("poAd"_fc, kFileSystemsGlobal);
}

// Forgets the remembered id only; nothing here removes the container.
intptr_t fsmcDispose(ModuleData* self) {
  *fmd(self) = FsmData{};
  return gFsMacConClass->pass("Dspo"_fc);
}

intptr_t fsmcPrmStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  const intptr_t r = gFsMacConClass->pass("PmSt"_fc, store, provider);
  FsmData* d = fmd(self);
  // A repeated 'PmSt' stops here, so one instance makes at most one container.
  if (!provider || d->container) return r;
  const int32_t parent = int32_t(provider->send("PoGG"_fc, kFileSystemsGlobal));
  // The slice stays 0 on this and the next early return, so a later 'PmSt' tries again.
  if (parent <= 0) return r;
  const int32_t c =
      int32_t(self->send("PoCC"_fc, parent, kMacContainerGlobal, kFsMacTextGroup, kMacContainerFlags));
  if (c <= 0) return r;
  d->container = c;
  provider->send("PoSG"_fc, kMacContainerGlobal, c);
  DbDataOf(self)->store->send("TSTM"_fc);
  return r;
}

intptr_t fsmcCheckTree(ModuleData*, intptr_t, ModuleData* tree) {
  return tree && uint32_t(tree->send("Tgcs"_fc)) == "@ths"_fc ? 1 : 0;
}

intptr_t fsmcEnumFolder(ModuleData*, intptr_t, intptr_t index, uint32_t* id, TString* name) {
  // A missing '@tre' class gives a non-zero code, which 'FSGn' takes for the end of the list.
  ClassData* base = SpineLookup("@tre"_fc);
  return base ? base->send("TEnF"_fc, kMacSpecialFolders, index, id, name) : kErrNoResource;
}

intptr_t fsmcGetSpFolderName(ModuleData* self, intptr_t pass, uint32_t id, TString* out) {
  if (out) out->Clear();
  // The loop has no other exit than a non-zero 'FSEf', so success is never answered as 0. It runs
  // on after a match, and of entries sharing an id the last one's name stays in out.
  for (intptr_t i = 0;; ++i) {
    uint32_t have = 0;
    TString name;
    if (const intptr_t r = self->send("FSEf"_fc, pass, i, &have, &name)) return r;
    if (have == id && out) *out = name;
  }
}

TString Text(uint32_t key) { return TString(kFsMacTextGroup, key); }

intptr_t fsmcGetStateInfoText(ModuleData*, ModuleData* set, int32_t key, TString* out) {
  if (!set || !out) return 0;
  const int32_t element = int32_t(set->send("KTGM"_fc, key, 0));
  if (element <= 0) return 0;
  auto* catalog = FromWord<ModuleData*>(set->send("RGTy"_fc));
  uint8_t b[kMacStateInfoSize] = {};
  if (!catalog || catalog->send("TSBR"_fc, element, kMacStateInfoKey, b, kMacStateInfoSize) != 0) return 0;
  const bool boot = GetLE32(b + 8) != 0, privileges = GetLE32(b + 12) != 0, whole = GetLE32(b + 16) != 0;
  // With all three flags set the text is 'Par1', 'Par3', then 'Par2' filled with 'Stt1', 'Sepr',
  // 'Stt2'; with none set it is 'Par3' alone.
  if (whole) out->Append(Text("Par1"_fc));
  out->Append(Text("Par3"_fc));
  TString saved;
  if (boot) saved.Append(Text("Stt1"_fc));
  if (privileges) {
    if (saved.Length()) saved.Append(Text("Sepr"_fc));
    saved.Append(Text("Stt2"_fc));
  }
  if (saved.Length()) {
    // The first word is the address of saved, which must outlive the SPrintf call; the other nine
    // are 0.
    const intptr_t words[10] = {ToWord(&saved)};
    TString line;
    line.SPrintf(Text("Par2"_fc), words);
    out->Append(line);
  }
  return 0;
}

void FsMacConClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<fsmcSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<fsmcDispose>);
  ModDefine(cls, "PmSt"_fc, Hnd<fsmcPrmStart>);
  ModDefine(cls, "FSCT"_fc, Hnd<fsmcCheckTree>);
  ModDefine(cls, "FSEf"_fc, Hnd<fsmcEnumFolder>);
  ModDefine(cls, "FSGn"_fc, Hnd<fsmcGetSpFolderName>);
  ModDefine(cls, "FSSI"_fc, Hnd<fsmcGetStateInfoText>);
  cls->send("poAd"_fc, "@ALM"_fc);
}

void FsMacConBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@FSM"_fc, 0, sizeof(FsmData), FsMacConClassBuild, &gFsMacConClass);
}

ModuleData* gFsMacConBoot = MakeBoot("@PCO"_fc, FsMacConBootProc);
}  // namespace
