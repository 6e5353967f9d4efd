// '@FSW': the Windows file-system container, which catalog trees are Windows trees,
// the Windows special folders, and the state information text of a snapshot.
#include "windisk/fswincon.h"

#include "almo/almo.h"
#include "almo/almodb.h"
#include "spine/kernel.h"
#include "windisk/pcproint.h"
#include "windisk/textformat.h"

// Gives the Windows file systems a container under a provider's 'PFSy' and answers questions about
// their trees, special folders and snapshots. fswcSetup clears the instance data, and fswcPrmStart
// then makes the container once and keeps its id there. The query handlers use no instance data:
// they ask the tree, the '@tre' class or the storage set, and the state text is built from one
// text group.
ClassData* gFsWinConClass = nullptr;

namespace {

// Guarded, as the controller's data, by the store's monitor.
struct FswData {
  int32_t container;  // the Windows container; 0 until made
};

FswData* fwd(ModuleData* self) { return SliceOf<FswData>(self, gFsWinConClass); }

intptr_t fswcSetup(ModuleData* self, ModuleData* store, intptr_t, intptr_t b) {
  *fwd(self) = FswData{};
  intptr_t r = gFsWinConClass->pass("Setu"_fc, store, kFsWinConSig, b);
  self->send("poAd"_fc, kFileSystemsGlobal);
  return r;
}

intptr_t fswcPrmStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  // The base's answer is returned on every path: a container that cannot be made is no error, and
  // with container still 0 a later 'PmSt' tries again.
  intptr_t r = gFsWinConClass->pass("PmSt"_fc, store, provider);
  FswData* d = fwd(self);
  if (!provider || d->container) return r;
  int32_t parent = int32_t(provider->send("PoGG"_fc, kFileSystemsGlobal));
  if (!parent) return r;
  int32_t c = int32_t(self->send("PoCC"_fc, parent, kWinContainerGlobal, kFsWinTextGroup, kWinContainerFlags));
  if (c <= 0) return r;
  d->container = c;
  provider->send("PoSG"_fc, kWinContainerGlobal, c);
  // Reached only when a container was made, with its id already kept and published.
  DbDataOf(self)->store->send("TSTM"_fc);
  return r;
}

intptr_t fswcCheckTree(ModuleData*, intptr_t, ModuleData* tree) {
  if (!tree) return 0;
  const uint32_t sig = uint32_t(tree->send("Tgcs"_fc));
  return sig == "@tft"_fc || sig == "@tf3"_fc || sig == "@tnt"_fc;
}

intptr_t fswcEnumFolder(ModuleData*, intptr_t, intptr_t index, uint32_t* id, TString* name) {
  ClassData* base = SpineLookup("@tre"_fc);
  // The -1 is non-zero and so reads as the end of the list to fswcGetSpFolderName.
  return base ? base->send("TEnF"_fc, kSpecialFolderGroup, index, id, name) : -1;
}

intptr_t fswcGetSpFolderName(ModuleData* self, intptr_t, uint32_t id, TString* out) {
  out->Clear();
  intptr_t r = 0;
  for (intptr_t i = 0;; ++i) {
    uint32_t have = 0;
    TString name;
    r = self->send("FSEf"_fc, 0, i, &have, &name);
    if (r) return r;
    // The scan goes on after a match, so the last entry with the id wins.
    if (have == id) *out = name;
  }
}

TString Text(uint32_t key, std::initializer_list<intptr_t> words = {}) {
  return FormatText(kFsWinTextGroup, key, words);
}

// The operating system the snapshot's state was saved on.
TString SystemText(uint32_t nt, uint32_t major, uint32_t minor) {
  // With nt set, 5.1 gives 'OS05' without numbers and 4.0 gives 'OS04' with 4 and 0; without it,
  // 4.10 gives 'OS02' and 4.90 falls to 'OS03'.
  if (nt) return major == 5 ? Text("OS05"_fc) : Text("OS04"_fc, {intptr_t(major), intptr_t(minor)});
  if (major == 4 && minor == 0) return Text("OS01"_fc);
  if (major == 4 && minor == 10) return Text("OS02"_fc);
  return Text("OS03"_fc, {intptr_t(major), intptr_t(minor)});
}

TString FileSystemText(uint32_t flags) {
  // The first match wins, and 'FFat' is the answer when none of the three flags is set.
  if (flags & kFsFat32) return Text("FF32"_fc);
  if (flags & kFsNtfs) return Text("FNtF"_fc);
  if (flags & kFsCdfs) return Text("FCdF"_fc);
  return Text("FFat"_fc);
}

intptr_t fswcGetStateInfoText(ModuleData*, ModuleData* set, int32_t snapshot, TString* out) {
  if (!set) return 0;
  int32_t meta = int32_t(set->send("KTGM"_fc, snapshot, 0));
  if (meta <= 0) return 0;
  auto* catalog = FromWord<ModuleData*>(set->send("RGTy"_fc));
  uint8_t b[kStateInfoSize] = {};
  // The whole block is read before anything is appended, so a failed read leaves out as it was.
  if (!catalog || catalog->send("TSBR"_fc, meta, kStateInfoKey, b, kStateInfoSize) != 0) return 0;
  auto word = [&](int at) { return GetLE32(b + at); };

  // os is a named local because its address is what the template receives.
  TString os = SystemText(word(8), word(16), word(20));
  out->Append(Text("Par2"_fc, {ToWord(&os)}));
  TString fs = FileSystemText(word(44));
  out->Append(Text("Par4"_fc, {ToWord(&fs)}));
  if (word(40)) out->Append(Text("Par1"_fc));

  const uint32_t dbs = word(28);
  const struct {
    bool saved;
    uint32_t key;
  } items[] = {{word(32) != 0, "Stt1"_fc}, {(dbs & 4) != 0, "Stt2"_fc}, {(dbs & 1) != 0, "Stt3"_fc},
               {(dbs & 2) != 0, "Stt4"_fc}, {word(36) != 0, "Stt5"_fc}};
  TString saved;
  // The output follows the table, not the bit order: dbs 5 with the other words zero gives 'Stt2',
  // 'Sepr', 'Stt3'.
  for (const auto& item : items) {
    if (!item.saved) continue;
    if (saved.Length()) saved.Append(Text("Sepr"_fc));
    saved.Append(Text(item.key));
  }
  if (saved.Length()) out->Append(Text("Par3"_fc, {ToWord(&saved)}));
  return 0;
}

intptr_t fswcDispose(ModuleData*) { return gFsWinConClass->pass("Dspo"_fc); }

void FsWinConClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<fswcSetup>);
  ModDefine(cls, "PmSt"_fc, Hnd<fswcPrmStart>);
  ModDefine(cls, "FSCT"_fc, Hnd<fswcCheckTree>);
  ModDefine(cls, "FSEf"_fc, Hnd<fswcEnumFolder>);
  ModDefine(cls, "FSGn"_fc, Hnd<fswcGetSpFolderName>);
  ModDefine(cls, "FSSI"_fc, Hnd<fswcGetStateInfoText>);
  ModDefine(cls, "Dspo"_fc, Hnd<fswcDispose>);
  cls->send("poAd"_fc, "@ALM"_fc);
}

void FsWinConBootProc(ModuleData* boot, ClassData* parent) {
  // The size must stay that of FswData, the slice fwd returns.
  ModBootClass(boot, parent, "@FSW"_fc, 0, sizeof(FswData), FsWinConClassBuild, &gFsWinConClass);
}

ModuleData* gFsWinConBoot = MakeBoot("@PCO"_fc, FsWinConBootProc);

}  // namespace
