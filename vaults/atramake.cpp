// '@ATR': making, renewing and choosing storage sets, starting their executions, and the
// hooks for erased media.
#include "vaults/atramake.h"

#include <utility>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "devices/devices.h"
#include "spine/cipher.h"
#include "spine/kernel.h"
#include "spine/progstate.h"
#include "spine/vstore.h"
#include "vaults/arccon.h"
#include "vaults/arcfile.h"
#include "vaults/arcint.h"
#include "vaults/arcpro.h"
#include "vaults/arcrec.h"
#include "vaults/arctext.h"
#include "vaults/atraint.h"
#include "vaults/medianame.h"

namespace {

constexpr int kTextGroup = 17720;
constexpr int kAlertKind = 17;
constexpr int kQueryErase = 34;
constexpr uint32_t kPickerPool = "PAtr"_fc;
constexpr uint32_t kLocateMask = 6;  // both document classes
constexpr uint32_t kKeyRemembered = kApKeyChoice1 | kApKeyChoice2;

AtraData* ad(ModuleData* self) { return AtraDataOf(self); }

void Dispose(ModuleData* o) {
  if (o) o->send("Dspo"_fc);
}

// Alerts the host text (17720, key) filled with the words.
void Alert(uint32_t key, std::initializer_list<intptr_t> words) {
  const TString text = ArcText(kTextGroup, key, words);
  Alertf(kAlertKind, &text, nullptr);
}

// Asks the host text (17720, key) filled with the words: the query's answer.
int Ask(int kind, uint32_t key, std::initializer_list<intptr_t> words) {
  const TString text = ArcText(kTextGroup, key, words);
  int32_t chosen = 0;
  const intptr_t q[10] = {ToWord(&chosen), 0, ToWord(&text)};
  return Queryf(kind, q);
}

// The document extension of the kind ('KTFF' on an empty name).
TString Extension(ModuleData* self, uint32_t kind) {
  TString ext;
  self->send(kAtraFixFileName, kind, &ext);
  return ext;
}

// name without a trailing ext.
void StripExtension(TString* name, const TString& ext) {
  const std::u16string& s = name->Str();
  const size_t n = ext.Length();
  if (n && s.size() > n && TString(s.substr(s.size() - n)).Compare(ext, 0) == 0)
    *name = TString(s.substr(0, s.size() - n));
}

// A name that can only name a file inside its folder.
bool PlainFileName(const TString& name) {
  const std::u16string& s = name.Str();
  return !s.empty() && s != u"." && s != u".." && s.find_first_of(u"/\\") == std::u16string::npos &&
         s.find(u'\0') == std::u16string::npos;
}

bool FileExists(const TFileLoc& loc) {
  uint32_t attrs = 0;
  return loc.GetAttributes(&attrs) != kErrNotFound;
}

// The answer of a broadcast on 'PAtr' whose last word is the answer slot.
template <class... A>
intptr_t AskPickers(uint32_t sel, intptr_t initial, A... a) {
  intptr_t slot = initial;
  TransBlock(kPickerPool, sel, a..., &slot);
  return slot;
}

// A picker's answer as a refnum above 0, or a code (a positive one becomes -1).
intptr_t PickedRefnum(intptr_t code, const RNList& picked) {
  if (code == 0) code = picked.Count() ? picked.Enum(0) : kQueryCancelled;
  return code;
}
intptr_t AsResult(intptr_t r, bool isRefnum) { return isRefnum || r <= 0 ? r : -1; }

// The set picker ('RPPk') with the prompt (17720, key): a refnum or a code.
intptr_t PickSet(ModuleData* self, uint32_t key) {
  const TString prompt = LoadKString(kTextGroup, key);
  RNList picked;
  const intptr_t code = AskPickers("RPPk"_fc, kQueryCancelled, ad(self)->mainStore, &prompt, &picked);
  const intptr_t r = PickedRefnum(code, picked);
  return AsResult(r, code == 0 && r > 0);
}

// The set maker's picker ('MPik'): a new set's refnum or a code.
intptr_t PickMaker(ModuleData* self) {
  return AskPickers("MPik"_fc, kQueryCancelled, self, ad(self)->provider);
}

// ---- Saving a new set ('KTSA') ----

// Asks the name and folder of a new set in the save dialog: 0 with parms->name and
// parms->folder as chosen, or a code.
intptr_t AskSaveName(ModuleData* self, ArcMakeParms* parms, int nameFixed) {
  const TString ext = Extension(self, parms->kind);
  TString prompt = LoadKString(kTextGroup, parms->kind == kArcKindFile ? "PPtF"_fc : "PPmt"_fc);
  TString types = LoadKString(kTextGroup, "SSet"_fc);
  for (;;) {
    TString offered = parms->name;
    self->send(kAtraFixFileName, parms->kind, &offered);
    TString chosen = offered;
    if (int r = DialogSaveFile(unsigned(nameFixed), &prompt, &types, &parms->folder, &chosen)) return r;
    if (nameFixed && !(chosen == offered)) {
      Alert("NmBC"_fc, {});
      return kQueryCancelled;
    }
    StripExtension(&chosen, ext);
    parms->name = chosen;
    if (chosen.Length() <= size_t(kAtraNameMax)) return 0;
    if (Ask(kQueryChoice, "NmTL"_fc, {kAtraNameMax}) == kQueryCancelled) return kQueryCancelled;
  }
}

// Makes the document and the set in it: the new set's refnum or a code.
intptr_t MakeSet(ModuleData* self, ArcMakeParms* parms, int mode) {
  if (!PlainFileName(parms->name)) return kErrBadName;
  TString fileName = parms->name;
  self->send(kAtraFixFileName, parms->kind, &fileName);
  TFileLoc at;
  at.Set(parms->folder, fileName);
  // The save dialog asked before it let a file be replaced; nothing else may.
  if (mode < 0 && FileExists(at)) return kErrExists;
  const bool fileSet = parms->kind == kArcKindFile;
  auto* doc = FromWord<ModuleData*>((fileSet ? gArcFileClass : gVStoreClass)->send("New "_fc));
  if (!doc) return kErrNoMemory;
  doc->send("Setu"_fc);
  if (intptr_t r = doc->send("FCrt"_fc, &at)) {
    Dispose(doc);
    return r;
  }
  parms->create = 1;
  parms->dataFileDocument = fileSet ? 1 : 0;
  parms->catalogFile = doc;
  auto* set = FromWord<ModuleData*>(gArcClass->send("New "_fc));
  if (!set) {
    Dispose(doc);
    at.Delete(0);
    return kErrNoMemory;
  }
  intptr_t r = set->send("Setu"_fc, parms, self, ad(self)->mainStore);
  parms->cipherObject = nullptr;  // the set's now, disposed with it
  if (r) parms->providerRefnum = 0;
  const int32_t refnum = parms->providerRefnum;
  Dispose(set);  // the set disposes its document
  parms->catalogFile = nullptr;
  if (r) {
    at.Delete(0);  // the document made here holds no set
    return r;
  }
  return refnum;
}

intptr_t atraSaveArc(ModuleData* self, ArcMakeParms* parms, ModuleData*, int mode, int nameFixed) {
  if (mode >= 0) {
    if (intptr_t r = AskSaveName(self, parms, nameFixed)) return r;
  }
  const intptr_t r = MakeSet(self, parms, mode);
  if (r <= 0 && mode >= 0) {
    const TString name = parms->name;
    Alert("CntC"_fc, {ToWord(&name), r});
  }
  parms->providerRefnum = int32_t(r);
  return r;
}

// ---- Making a set for a medium ('KTMA') ----

intptr_t atraMakeArc(ModuleData* self, ModuleData* device) {
  if (!device) return PickMaker(self);
  AtraData* d = ad(self);
  ArcMakeParms parms;
  parms.kind = uint32_t(device->send("DVSg"_fc));
  TString medium;
  device->send("Gnam"_fc, &medium);
  int32_t index = -1;
  ArcNameUnpack(&medium, &index, &parms.name, nullptr, nullptr);
  if (!parms.name.Length() || index < 0) return -1;
  if (int32_t known = int32_t(d->provider->send("ApLt"_fc, kLocateMask, parms.kind - 1, &parms.name, uint64_t(0)))) {
    if (Ask(kQueryChoice, "DARQ"_fc, {ToWord(&parms.name)}) != kQueryAccepted) return kQueryCancelled;
    if (intptr_t r = d->provider->send("ApDt"_fc, known)) {
      Alert("DCFg"_fc, {ToWord(&parms.name), r});
      return r;
    }
  }
  TCipher spec;
  device->send("DVGY"_fc, &spec);
  if (spec.IsValid()) {
    const TString title = ArcText(kTextGroup, "RpPt"_fc, {ToWord(&parms.name)});
    if (intptr_t r = gCipherTopClass->send("CYul"_fc, &parms.cipherObject, &title, 0, &spec, nullptr)) return r;
  }
  parms.deviceCompression = parms.kind == kArcKindTape && (device->send("DVGF"_fc) & kDevFlagCompression) ? 1 : 0;
  const intptr_t r = self->send(kAtraSaveArc, &parms, device, 0, 1);
  Dispose(parms.cipherObject);
  return r;
}

// ---- Renewing a set ('KTRA') ----

// A cipher object with the same cipher and key as source: 0 and *out, or the code.
intptr_t CloneCipher(ModuleData* source, ModuleData** out) {
  *out = nullptr;
  TCipher spec;
  source->send("CYgt"_fc, &spec);
  TMemory state;
  if (intptr_t r = source->send("CYks"_fc, &state); r < 0) return r;
  return gCipherTopClass->send("CYud"_fc, out, &spec, &state);
}

// The folder and the name of the set's document; the application folder and the set's
// name when it has none.
void DocumentOf(ModuleData* self, ModuleData* set, uint32_t kind, TFolderLoc* folder, TString* name) {
  TLocHandle h;
  TFileLoc at;
  TString path;
  if (set->send("FMkL"_fc, &h) == 0 && h.GetFileLoc(&at) == 0) at.GetPath(&path, 0);
  const size_t slash = path.Str().find_last_of(u'/');
  if (slash == std::u16string::npos || slash + 1 >= path.Length()) {
    folder->Set(SPGetAppFolder());
    set->send("Gnam"_fc, name);
    return;
  }
  at.GetParent(folder);
  *name = TString(path.Str().substr(slash + 1));
  StripExtension(name, Extension(self, kind));
}

// The first numbered name after the set's own that neither the provider nor the folder knows.
TString NextNumberedName(ModuleData* self, const TString& name, uint32_t kind, const TFolderLoc& folder) {
  TString own = name, base;
  int32_t number = 0;
  ArcNameUnpack(&own, nullptr, nullptr, &number, &base);
  const TString ext = Extension(self, kind);
  for (;;) {
    TString next, fileName;
    ArcPack(&next, -1, &base, ++number);
    fileName = next;
    fileName.Append(ext);
    TFileLoc at;
    at.Set(folder, fileName);
    if (!ad(self)->provider->send("ApLt"_fc, kLocateMask, 0, &next, uint64_t(0)) && !FileExists(at)) return next;
  }
}

// A new set made after the old one: its refnum, or a code.
intptr_t SaveSuccessor(ModuleData* self, ModuleData* set, int mode) {
  ArcMakeParms parms;
  parms.kind = uint32_t(set->send("RGTS"_fc));
  TString name;
  DocumentOf(self, set, parms.kind, &parms.folder, &name);
  if (auto* cipher = FromWord<ModuleData*>(set->send("RCry"_fc))) {
    if (intptr_t r = CloneCipher(cipher, &parms.cipherObject)) return r;
  }
  parms.name = NextNumberedName(self, name, parms.kind, parms.folder);
  const uint32_t flags = uint32_t(set->send("RGtF"_fc));
  parms.deviceCompression = flags & kArcFlagDeviceComp ? 1 : 0;
  parms.catalogCompression = flags & kArcFlagCompressCat ? 1 : 0;
  const intptr_t r = self->send(kAtraSaveArc, &parms, nullptr, mode, 0);
  Dispose(parms.cipherObject);
  return r;
}

// Exchanges what two sets hold, each under its own monitor; each catalog's containers
// follow their catalog to its new object.
intptr_t exchangeInner(ModuleData* other, ModuleData* set) {
  std::swap(*ArcDataOf(set), *ArcDataOf(other));
  std::swap(*SliceOf<int32_t>(set, gInstClass), *SliceOf<int32_t>(other, gInstClass));
  for (ModuleData* s : {set, other}) {
    ArcData* d = ArcDataOf(s);
    for (ModuleData* con : {d->segCon, d->stateCon, d->sessCon, d->memCon}) ArcConRebind(con, s);
  }
  return 0;
}
intptr_t exchangeOuter(ModuleData* set, ModuleData* other) { return other->call(Hnd<exchangeInner>, set); }

intptr_t atraRenewArc(ModuleData* self, ModuleData* set, int32_t refnum, int mode, uint32_t options) {
  AtraData* d = ad(self);
  auto* tree = FromWord<ModuleData*>(d->mainStore->send("TSGM"_fc, kProviderSig));
  if (!tree) return kProNoController;
  intptr_t made = mode >= 0 && (options & kAtraRenewPick) ? PickMaker(self) : SaveSuccessor(self, set, mode);
  if (made <= 0) return made;
  const int32_t fresh = int32_t(made);
  if (set->send("RCry"_fc)) {
    DbaData old, rec;
    if (intptr_t r = d->provider->send("ApFc"_fc, refnum, &old)) return r;
    if (intptr_t r = d->provider->send("ApFc"_fc, fresh, &rec)) return r;
    rec.flags = (rec.flags & ~kKeyRemembered) | (old.flags & kKeyRemembered);
    d->provider->send("ApSt"_fc, fresh, &rec);
  }
  tree->send("PMov"_fc, tree->send("PoGP"_fc, refnum), fresh);
  ModuleData* other = nullptr;
  if (intptr_t r = d->provider->send("PInO"_fc, fresh, &other, mode < 0 ? mode : 0)) return r;
  uint64_t capacity = 0;
  set->send("RGtC"_fc, &capacity);
  if (capacity) other->send("RStC"_fc, capacity);
  TransBlock(set, "XTrc"_fc, set, refnum, uint64_t(0));
  TransBlock(d->provider, "AxTr"_fc, fresh, 0);
  set->call(Hnd<exchangeOuter>, other);
  d->provider->send("ApSR"_fc, refnum, fresh);
  set->send("RSWP"_fc, other);
  d->provider->send("PInC"_fc, fresh);
  if (intptr_t r = set->send("RWrO"_fc)) return r;
  if (intptr_t r = set->send("KTrn"_fc, uint64_t(0), 0, -1)) return r;
  TransBlock(d->provider, "AxRe"_fc, refnum, fresh);
  tree->send("PmMd"_fc, refnum);
  tree->send("PmMd"_fc, fresh);
  TransBlock(d->provider, "AxHi"_fc, refnum, fresh);
  return fresh;
}

// ---- Choosing sets ----

intptr_t atraPickRecreate(ModuleData* self, uint32_t* kind, int recreate) {
  if (*kind == 0) {
    const TString choices = LoadKString(kTextGroup, recreate ? "Rec#"_fc : "Rbd#"_fc);
    const TString prompt = LoadKString(kTextGroup, recreate ? "WRcP"_fc : "WRbP"_fc);
    int32_t chosen = 0;
    const intptr_t q[10] = {ToWord(&chosen), ToWord(&choices), ToWord(&prompt)};
    if (int r = Queryf(kQueryChoice, q); r != kQueryAccepted) return r;
    static constexpr uint32_t kKinds[] = {kArcKindTape, kArcKindDisk, kArcKindCDR, kArcKindFile};
    const int32_t k = chosen + (recreate ? 1 : 0) - 1;
    if (k >= 0 && k < 4) *kind = kKinds[k];
  }
  intptr_t r = 0;
  bool isRefnum = false;
  if (*kind == kArcKindFile) {
    ModuleData* set = nullptr;
    r = AtraPickFile(self, nullptr, 0, false, true, &set);
    if (r == 0 && set) {
      r = set->send("RGRf"_fc);
      isRefnum = true;
    }
    Dispose(set);
  } else if (*kind) {
    const uint32_t key = *kind == kArcKindTape ? "TReP"_fc : *kind == kArcKindDisk ? "DReP"_fc : "CReP"_fc;
    const TString prompt = LoadKString(kTextGroup, key);
    ModuleData* device = nullptr;
    r = AskPickers("DPPk"_fc, kQueryCancelled, &prompt, *kind, &device);
    if (r == 0) {
      r = self->send(kAtraMakeArc, device);
      isRefnum = true;
    }
  } else {
    return PickSet(self, "RbAP"_fc);
  }
  return AsResult(r, isRefnum);
}

intptr_t atraPickVerify(ModuleData* self) { return PickSet(self, "VfAP"_fc); }

// ---- Starting executions ----

// Opens the set's instance: 0 and *set, or the code.
intptr_t OpenInstance(ModuleData* self, int32_t refnum, ModuleData** set) {
  return ad(self)->provider->send("PInO"_fc, refnum, set, 0);
}

// The answer of an execution's request, the set closed again when nobody took it.
intptr_t Handed(ModuleData* self, int32_t refnum, intptr_t answer) {
  if (answer != kAtraNotTaken) return answer;
  ad(self)->provider->send("PInC"_fc, refnum);
  return kQueryCancelled;
}

intptr_t atraExecute(ModuleData* self, int32_t refnum, int recatalog) {
  AtraData* d = ad(self);
  ModuleData* set = nullptr;
  intptr_t r = OpenInstance(self, refnum, &set);
  if (r == 0 && !recatalog) r = set->send("RRdO"_fc);
  // The execution reads the data back: bytes past the catalog's data end stay (a catalog
  // made afresh for its data file records none of it).
  if (r == 0) r = set->send("RWrO"_fc, 1);
  if (r == 0) {
    return Handed(self, refnum,
                  AskPickers("AtSc"_fc, kAtraNotTaken, recatalog, d->mainStore, refnum, set));
  }
  if (set) d->provider->send("PInC"_fc, refnum);
  TString name;
  d->provider->send("PGNm"_fc, refnum, &name, 0);
  Alert("Bado"_fc, {ToWord(&name), r});
  return r;
}

intptr_t atraSnapRetrieve(ModuleData* self, int32_t refnum, const TDate* session, const TString* description) {
  ModuleData* set = nullptr;
  if (intptr_t r = OpenInstance(self, refnum, &set)) return r;
  return Handed(self, refnum,
                AskPickers("AtRt"_fc, kAtraNotTaken, ad(self)->mainStore, refnum, set, session, description));
}

// ---- Media hooks ----

intptr_t atraMemberQuery(ClassData*, const TString* name, uint32_t kind, uint32_t low, uint32_t high, int* out) {
  *out = UserMember(name, kind, uint64_t(high) << 32 | low);
  return 0;
}

intptr_t atraMemberErase(ClassData*, const TString* name, uint32_t kind, uint32_t low, uint32_t high, int quiet,
                         int truncate, int* out) {
  *out = UserEraseMemberHook(name, kind, uint64_t(high) << 32 | low, quiet, truncate);
  return 0;
}

intptr_t atraArcPackHook(ClassData*, TString* out, int index, const TString* setName, int number) {
  return ArcPack(out, index, setName, number);
}

void AtraMakeBuild(ClassData* cls) {
  ModDefine(cls, kAtraSaveArc, Hnd<atraSaveArc>);
  ModDefine(cls, kAtraMakeArc, Hnd<atraMakeArc>);
  ModDefine(cls, kAtraRenewArc, Hnd<atraRenewArc>);
  ModDefine(cls, kAtraPickRecreate, Hnd<atraPickRecreate>);
  ModDefine(cls, kAtraPickVerify, Hnd<atraPickVerify>);
  ModDefine(cls, kAtraExecute, Hnd<atraExecute>);
  ModDefine(cls, kAtraSnapRetrieve, Hnd<atraSnapRetrieve>);
  ModDefineClass(cls, kAtraMemberQuery, Hnd<atraMemberQuery>);
  ModDefineClass(cls, kAtraMemberErase, Hnd<atraMemberErase>);
  ModDefineClass(cls, kAtraArcPackHook, Hnd<atraArcPackHook>);
}

ModuleData* gAtraMakeBoot = AtraExtend<AtraMakeBuild>();

}  // namespace

int UserEraseMemberHook(const TString* mediaName, uint32_t kind, uint64_t mediumId, int quiet, int truncate) {
  const int32_t refnum = UserMember(mediaName, kind, mediumId);
  ModuleData* provider = AtraClassProvider();
  if (refnum <= 0 || !provider) return 0;
  const bool ask = quiet >= 0;
  DbaData rec;
  provider->send("ApFc"_fc, refnum, &rec);
  uint32_t abilities = 0;
  provider->send("PAbl"_fc, refnum, &abilities, 0);
  if (!(abilities & 0x1)) {
    if (ask) Alert("NEBy"_fc, {ToWord(&rec.name)});
    return kErrAtraBusy;
  }
  ModuleData* set = nullptr;
  if (intptr_t r = provider->send("PInO"_fc, refnum, &set, ask ? 0 : -3)) return int(r);
  intptr_t r = set->send("FTLk"_fc);
  if (r) {
    if (ask) Alert("NELk"_fc, {ToWord(&rec.name)});
  } else if (truncate) {
    const int32_t count = int32_t(set->send("RVCt"_fc, 1));
    for (int32_t i = 0; i < count; ++i) {
      ArcVol member;
      if (set->send("RVIn"_fc, i, &member) != 0 || member.memberId != mediumId) continue;
      if (ask && Ask(kQueryErase, "ErMr"_fc, {ToWord(&rec.name), count - i}) != kQueryAccepted) {
        r = kQueryCancelled;
      } else if ((r = set->send("RWrO"_fc)) == 0) {
        r = set->send("KTrn"_fc, member.startAddress, 0, -1);
      }
      if (r && r != kQueryCancelled && ask) Alert("NETr"_fc, {ToWord(&rec.name), r});
      break;
    }
  }
  provider->send("PInC"_fc, refnum);
  return int(r);
}
