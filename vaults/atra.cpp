// '@ATR': the storage-set tracker, its set-up and the provider's record of each set.
#include "vaults/atra.h"

#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

#include "almo/almodb.h"
#include "devices/mediaheader.h"
#include "spine/cipher.h"
#include "spine/dork.h"
#include "spine/kernel.h"
#include "spine/progstate.h"
#include "spine/threads.h"
#include "spine/vstore.h"
#include "vaults/arcfile.h"
#include "vaults/arcpro.h"
#include "vaults/arctext.h"
#include "vaults/atraint.h"

ClassData* gAtraClass = nullptr;

namespace {

constexpr int kTextGroup = 17720;
constexpr int kAlertKind = 17;
constexpr int kQueryRebuild = 546;
constexpr uint32_t kClassCatalog = 2;   // the document is the catalog file
constexpr uint32_t kClassDataFile = 4;  // the document is the data file
constexpr uint32_t kLocateMask = kClassCatalog | kClassDataFile;
constexpr int kKeyModeNoUse = -2;  // asked not to prompt, and the key may be used only when remembered
constexpr int kKeyModeRemembered = -3;

// The provider of the last tracker made; read by the class-level hooks on any thread.
std::atomic<ModuleData*> gClassProvider{nullptr};

ModuleData* pro(ModuleData* self) { return AtraDataOf(self)->provider; }

std::u16string Lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}

bool EndsWith(const TString& name, const char16_t* ext) {
  const std::u16string n = Lower(name.Str()), e = ext;
  return n.size() >= e.size() && n.compare(n.size() - e.size(), e.size(), e) == 0;
}

// The last element of the location's path.
TString FileName(const TFileLoc& loc) {
  TString path;
  loc.GetPath(&path, 0);
  const std::u16string& p = path.Str();
  const size_t slash = p.find_last_of(u'/');
  return TString(slash == std::u16string::npos ? p : p.substr(slash + 1));
}

// A file set's name: the data file's name less a trailing ".kbf".
TString SetNameOf(const TFileLoc& loc) {
  TString name = FileName(loc);
  if (EndsWith(name, kAtraDataExt)) return TString(name.Str().substr(0, name.Length() - 4));
  return name;
}

const char16_t* ExtensionOf(uint32_t kind) {
  switch (kind) {
    case kArcKindTape:
    case kArcKindDisk:
    case kArcKindCDR:
      return kAtraCatalogExt;
    case kArcKindFile:
      return kAtraDataExt;
    default:
      return nullptr;
  }
}

void Alert(uint32_t key, const TString& name, intptr_t code) {
  TString format = LoadKString(kTextGroup, key);
  const intptr_t words[] = {ToWord(&name), code};
  Alertf(kAlertKind, &format, words);
}

// The alert of a set that cannot be opened, by its code.
uint32_t AlertKeyOf(intptr_t code) {
  switch (code) {
    case kErrArcNotFileSet: return "NFCa"_fc;
    case kErrArcNotCatalog: return "WCor"_fc;
    case kErrArcBadKind: return "NDvr"_fc;
    case kErrArcBadRecord: return "CatV"_fc;
    case kErrArcAlreadyOpen: return "Ambg"_fc;
    case kErrArcUnusable: return "CCor"_fc;
    case kErrCorrupt: return "CDmg"_fc;
    default: return "Bado"_fc;
  }
}

// The code of a data file whose open failed with code: its catalog is damaged
// (a check failed), else unusable.
intptr_t Unusable(intptr_t code) { return code == kErrCorrupt ? kErrCorrupt : kErrArcUnusable; }

// A new open-file object of the class, set up.
ModuleData* NewFile(ClassData* cls) {
  auto* f = FromWord<ModuleData*>(cls->send("New "_fc));
  if (f) f->send("Setu"_fc);
  return f;
}

void Dispose(ModuleData** o) {
  if (*o) (*o)->send("Dspo"_fc);
  *o = nullptr;
}

// Opens the document at loc with a new object of cls: first for writing, then for
// reading when tryRead (else only for reading). The open's code; *out the object, 0 on failure.
template <class Loc>
intptr_t OpenDoc(ClassData* cls, const Loc* loc, bool tryRead, ModuleData** out) {
  constexpr uint32_t sel = std::is_same_v<Loc, TLocHandle> ? "FOnL"_fc : "FOpn"_fc;
  *out = NewFile(cls);
  if (!*out) return kErrNoMemory;
  intptr_t r = (*out)->send(sel, loc, tryRead ? kFileReadWrite : kFileRead, 0);
  if (r && tryRead) r = (*out)->send(sel, loc, kFileRead, 0);
  if (r) Dispose(out);
  return r;
}

// True when the chunk file holds the data chunk of a file set.
bool HoldsData(ModuleData* file) { return file->send("HEId"_fc, kArcDataChunk, 1) == kArcDataId; }

// A new storage-set object made over parms; its open result, *out the set (0 on failure).
intptr_t MakeSet(ModuleData* self, ArcMakeParms* parms, ModuleData** out) {
  *out = FromWord<ModuleData*>(gArcClass->send("New "_fc));
  if (!*out) {
    if (parms->catalogFile) parms->catalogFile->send("Dspo"_fc);
    if (parms->cipherObject) parms->cipherObject->send("Dspo"_fc);
    return kErrNoMemory;
  }
  intptr_t r = (*out)->send("Setu"_fc, parms, self, AtraDataOf(self)->mainStore);
  if (r) Dispose(out);
  return r;
}

// ---- Ciphers ----

// Unlocks an enciphered set with the key block of its record or by asking (key mode 0
// may ask; a negative mode never does). 0, -703, or the set's or the record's code.
intptr_t AskCryptor(ModuleData* self, ModuleData* set, int keyMode) {
  const int32_t r = int32_t(set->send("RGRf"_fc));
  DbaData rec;
  if (r > 0) {
    if (intptr_t e = pro(self)->send("ApFc"_fc, r, &rec)) return e;
  }
  const bool remembered = rec.flags & (kApKeyChoice1 | kApKeyChoice2);
  const bool mayUse = (rec.flags & (kApKeyThisRun | kApKeyChoice2)) ||
                      ((rec.flags & kApKeyChoice1) && (keyMode == kKeyModeNoUse || keyMode == kKeyModeRemembered));
  int asked = 0;
  if (intptr_t e = set->send("RACr"_fc, keyMode, mayUse ? 1 : 0, &rec.keyBlock, &asked)) return e;
  if (rec.keyBlock.GetSize() == 0 || r <= 0) return 0;
  if (asked) rec.flags |= kApKeyThisRun;
  else rec.flags &= ~kApKeyThisRun;
  pro(self)->send("ApSt"_fc, r, &rec);
  if (keyMode == kKeyModeNoUse && !remembered) return kErrArcNoPrompt;
  return 0;
}

// ---- Data files ----

// Repair test and rebuild of the data file at loc. With test: 0 when it is the data file
// of a file set. Else a new, empty catalog for its data: 0 and *out the set. Errors:
// the open's or read's code, -2245 (no data file), -2242 (its set is open), the
// password's code, or the set's open result.
intptr_t Repair(ModuleData* self, const TFileLoc* loc, bool test, ModuleData** out) {
  if (out) *out = nullptr;
  TFile file;
  int64_t size = 0;
  uint8_t header[kDevHeaderSize];
  if (int e = file.Open(loc, kFileReadWrite)) return e;
  if (int e = file.GetEOF(&size)) return e;
  if (size <= int64_t(kAtraDataFileMin)) return kErrArcNotCatalog;
  if (int e = file.SetPosFromBegin(int64_t(kDevDataFileHeaderOffset))) return e;
  if (int e = file.Read(header, sizeof header)) return e;
  DevSwapHeader(header);
  if (GetLE32(header) != kDevHeaderTag && GetLE32(header + 4) != kDevMediumDataFile) return kErrArcNotCatalog;

  ArcMakeParms parms;
  parms.name = SetNameOf(*loc);
  DbaData rec;
  const int32_t known =
      int32_t(pro(self)->send("ApLt"_fc, kLocateMask, kArcKindFile - 1, &parms.name, uint64_t(0)));
  if (known > 0) {
    if (intptr_t e = pro(self)->send("ApFc"_fc, known, &rec)) return e;
    if (rec.flags & kApOpen) return kErrArcAlreadyOpen;
    parms.created = rec.created;
    parms.uniqueId = rec.uniqueId;
  }
  if (test) return 0;

  CipherSpec spec;
  std::memcpy(spec.bytes, header + kDevHeaderCipherOffset, CipherSpec::kSize);
  TCipher cipher(&spec);
  if (cipher.IsValid()) {
    TString prompt = ArcText(kTextGroup, "RpPt"_fc, {ToWord(&parms.name)});
    if (intptr_t e = gCipherTopClass->send("CYul"_fc, &parms.cipherObject, &prompt, 0, &cipher, nullptr)) return e;
    if (!parms.cipherObject) return kErrCipherNoClass;
    if (known > 0) {
      parms.cipherObject->send("CYks"_fc, &rec.keyBlock);
      rec.flags |= kApKeyThisRun;
      pro(self)->send("ApSt"_fc, known, &rec);
    }
  }
  file.Close();
  parms.catalogFile = NewFile(gArcFileClass);
  intptr_t r = parms.catalogFile ? parms.catalogFile->send("KTrb"_fc) : kErrNoMemory;
  if (r == 0) r = parms.catalogFile->send("FOpn"_fc, loc, kFileReadWrite, 0);
  if (r) {
    Dispose(&parms.catalogFile);
    Dispose(&parms.cipherObject);
    return r;
  }
  parms.kind = kArcKindFile;
  parms.create = 1;
  parms.dataFileDocument = 1;
  ModuleData* set = nullptr;
  r = MakeSet(self, &parms, &set);
  if (out) *out = set;
  else Dispose(&set);
  return r;
}

// An open that failed with code: with rebuild, a data file's catalog is rebuilt when the
// user agrees (-1201 when not); otherwise the code is alerted. The code or the rebuild's.
intptr_t OpenFailure(ModuleData* self, intptr_t code, bool rebuild, const TFileLoc* loc, ModuleData** out) {
  const TString name = FileName(*loc);
  if (rebuild && Repair(self, loc, true, nullptr) == 0) {
    TString question = ArcText(kTextGroup, code ? "CoBR"_fc : "CRbR"_fc, {ToWord(&name)});
    const intptr_t words[] = {ToWord(&question)};
    if (Queryf(kQueryRebuild, words) != kQueryAccepted) return kQueryCancelled;
    intptr_t r = Repair(self, loc, false, out);
    if (r && r != kQueryCancelled) Alert("CoRF"_fc, name, r);
    return r;
  }
  if (code != kErrBusy && code != kQueryCancelled) Alert(AlertKeyOf(code), name, code);
  return code;
}

// Asks the user for a storage-set document and opens its set: 0 and *out the set, or a
// code (alerted but for -1020 and -1201).
intptr_t PickFile(ModuleData* self, const TString* promptName, int32_t expected, bool defaultName, bool rebuild,
                  ModuleData** out) {
  *out = nullptr;
  AtraDataOf(self)->rebuild = rebuild ? 1 : 0;
  TString prompt = promptName ? ArcText(kTextGroup, "WhrP"_fc, {ToWord(promptName)})
                              : TString(kTextGroup, "Opmt"_fc);
  TString types(kTextGroup, "SSet"_fc);
  TString name = promptName ? *promptName : TString();
  TFolderLoc folder(SPGetAppFolder());
  TFileLoc loc;
  if (int e = DialogOpenFile(0, &prompt, &types, &folder, &loc, defaultName ? &name : nullptr)) return e;

  ModuleData* file = nullptr;
  intptr_t r = OpenDoc(gVStoreClass, &loc, false, &file);
  if (r && r != kErrBusy) {
    r = OpenDoc(gArcFileClass, &loc, false, &file);
    if (r) {
      intptr_t test = Repair(self, &loc, true, nullptr);
      return OpenFailure(self, test == 0 ? Unusable(r) : test, rebuild, &loc, out);
    }
  } else if (r == 0 && file->send("FTMu"_fc, 0)) {
    Dispose(&file);
    return kErrBusy;
  }
  if (r) return r;
  if (file->cls != gArcFileClass && HoldsData(file)) {
    Dispose(&file);
    r = OpenDoc(gArcFileClass, &loc, false, &file);
    if (r) return r == kErrBusy ? r : OpenFailure(self, r, rebuild, &loc, out);
  }
  ArcMakeParms parms;
  parms.catalogFile = file;
  parms.name = FileName(loc);
  parms.checkDataFile = 1;
  parms.dataFileDocument = file->cls == gArcFileClass ? 1 : 0;
  ModuleData* set = nullptr;
  r = MakeSet(self, &parms, &set);
  if (rebuild || r) {
    const uint32_t kind = set ? uint32_t(set->send("RGTS"_fc)) : 0;
    Dispose(&set);
    if (kind && kind != kArcKindFile) {
      Alert("VNFS"_fc, parms.name, kErrArcNotFileSet);
      return kErrArcNotFileSet;
    }
    return OpenFailure(self, r, rebuild, &loc, out);
  }
  if (expected && set->send("RGRf"_fc) != expected) {
    Dispose(&set);
    Alert("Wrgo"_fc, parms.name, kErrArcWrongSet);
    return kErrArcWrongSet;
  }
  *out = set;
  return 0;
}

// Broadcasts that the set with refnum was opened and closed again.
void TellOpened(ModuleData* self, int32_t refnum) { TransBlock(pro(self), "AxHi"_fc, refnum, 0); }

// ---- Handlers ----

// Opens a document the user named; the status says what became of it (1: not taken).
intptr_t atraOpenDoc(ModuleData* self, int* status, const TFileLoc* loc) {
  if (!status || !loc || *status != kAtraNotTaken) return 0;
  const TString name = FileName(*loc);
  if (!EndsWith(name, kAtraDataExt) && !EndsWith(name, kAtraForkExt) && !EndsWith(name, kAtraCatalogExt)) return 0;
  if (SPGetExecution()) {
    *status = kAtraExecuting;
    return 0;
  }
  if (int e = UserLogin()) {
    *status = e;
    return 0;
  }
  if (DorkFind(loc)) {
    *status = 0;
    return 0;
  }
  ModuleData* file = nullptr;
  intptr_t r = OpenDoc(gVStoreClass, loc, true, &file);
  if (r == 0 && file->send("FTMu"_fc, 0)) Dispose(&file);
  if (!file) {
    if (Repair(self, loc, true, nullptr) == 0) {
      const intptr_t code = Unusable(r);
      Alert(AlertKeyOf(code), name, code);
      r = 0;
    }
    *status = int(r);
    return 0;
  }
  if (HoldsData(file)) {
    Dispose(&file);
    if ((r = OpenDoc(gArcFileClass, loc, true, &file)) != 0) {
      *status = int(OpenFailure(self, r, false, loc, nullptr));
      return 0;
    }
  }
  ArcMakeParms parms;
  parms.catalogFile = file;
  parms.name = name;
  parms.checkDataFile = 1;
  parms.dataFileDocument = file->cls == gArcFileClass ? 1 : 0;
  ModuleData* set = nullptr;
  r = MakeSet(self, &parms, &set);
  if (r) r = OpenFailure(self, r, false, loc, nullptr);
  else r = AskCryptor(self, set, 0);
  *status = int(r);
  const int32_t refnum = set && r == 0 ? int32_t(set->send("RGRf"_fc)) : 0;
  if (refnum) TellOpened(self, refnum);
  Dispose(&set);
  if (refnum && !WindModal()) TransBlock("PAtr"_fc, "Spwn"_fc, AtraDataOf(self)->mainStore, refnum);
  return 0;
}

// Opens the known set refnum as the provider's instance (inst); key mode as AskCryptor.
intptr_t atraAccess(ModuleData* self, int32_t refnum, DbInstance* inst, int keyMode) {
  AtraData* d = AtraDataOf(self);
  if (TThread* t = Thread()) t->CurSetWatch();
  DbaData rec;
  if (intptr_t e = pro(self)->send("ApFc"_fc, refnum, &rec)) return e;
  if (rec.flags & kApOpen) {
    DEBUG_FAIL();
    return kErrArcAlreadyOpen;
  }
  TLocHandle handle;
  const intptr_t noHandle = pro(self)->send("ApLF"_fc, refnum, &handle);
  ClassData* cls = rec.docClass & kClassDataFile ? gArcFileClass : gVStoreClass;
  ModuleData* file = nullptr;
  intptr_t r = noHandle ? noHandle : OpenDoc(cls, &handle, true, &file);
  if (!file) {
    TString fileName = rec.name;
    if (const char16_t* ext = ExtensionOf(rec.kind)) fileName = TString(fileName.Str() + ext);
    TFileLoc inApp;
    inApp.Set(TFolderLoc(SPGetAppFolder()), fileName);
    if (SPGetAppFolder().Length() && OpenDoc(cls, &inApp, true, &file) == 0) r = 0;
  }
  ModuleData* set = nullptr;
  if (file) {
    d->accessed = refnum;
    ArcMakeParms parms;
    parms.catalogFile = file;
    parms.name = rec.name;
    parms.dataFileDocument = rec.docClass & kClassDataFile ? 1 : 0;
    parms.checkDataFile = 1;
    r = MakeSet(self, &parms, &set);
    if (r == 0 && set->send("RGRf"_fc) != refnum) {
      r = kErrArcWrongSet;
      Dispose(&set);
    }
    d->accessed = 0;
  } else if (keyMode >= 0) {
    TFileLoc stored;
    handle.GetFileLoc(&stored);
    if (rec.kind == kArcKindFile && !noHandle && Repair(self, &stored, true, nullptr) == 0)
      r = OpenFailure(self, Unusable(r), false, &stored, nullptr);
    else
      r = PickFile(self, &rec.name, refnum, rec.kind != kArcKindFile, false, &set);
  }
  if (set && (r = AskCryptor(self, set, keyMode)) != 0) Dispose(&set);
  if (inst) inst->w[kDbInstObject] = ToWord(set);
  else Dispose(&set);
  return set ? 0 : (r ? r : kErrArcUnusable);
}

// Asks the user for a document and opens its set once; its refnum, or a code.
intptr_t atraGetFile(ModuleData* self) {
  ModuleData* set = nullptr;
  intptr_t r = PickFile(self, nullptr, 0, false, false, &set);
  if (r) return r;
  r = AskCryptor(self, set, 0);
  const int32_t refnum = r == 0 ? int32_t(set->send("RGRf"_fc)) : 0;
  if (refnum) TellOpened(self, refnum);
  Dispose(&set);
  return r ? r : refnum;
}

// The record a set that has none yet takes: 0 when none fits; -2242 when it is open.
intptr_t Locate(ModuleData* self, uint32_t kind, uint64_t id, const TString& name, uint64_t used,
                const TDate& modified, int32_t* out) {
  *out = 0;
  ModuleData* p = pro(self);
  if (kind != kArcKindFile) {
    *out = int32_t(p->send("ApLt"_fc, kLocateMask, kind - 1, &name, id));
    return *out > 0 && (p->send("ApGF"_fc, *out) & kApOpen) ? kErrArcAlreadyOpen : 0;
  }
  int32_t byContents = 0, byName = 0;
  for (int32_t i = 0; int32_t r = int32_t(p->send("ApAE"_fc, i)); ++i) {
    DbaData rec;
    if (p->send("ApFc"_fc, r, &rec) != 0 || (rec.flags & kApOpen) || rec.kind != kind || rec.uniqueId != id)
      continue;
    if (r == AtraDataOf(self)->accessed) {
      *out = r;
      return 0;
    }
    if (rec.usedSpace == used && rec.modified == modified) byContents = r;
    if (rec.name == name) byName = r;
  }
  *out = byContents ? byContents : byName;
  return 0;
}

// Brings the provider's record of the set in step with it (open or closed).
intptr_t atraUpdate(ModuleData* self, ModuleData* set, int open, uint32_t dataFile, int32_t* refnum) {
  if (!set || !refnum) return kErrBadArgument;
  ModuleData* p = pro(self);
  if (!p) return 0;
  const uint32_t kind = uint32_t(set->send("RGTS"_fc));
  uint64_t id = 0, freeSpace = 0, used = 0;
  TDate created, modified;
  TString name;
  TLocHandle handle;
  set->send("RGud"_fc, &id);
  set->send("Gcrt"_fc, &created);
  set->send("Gmfd"_fc, &modified);
  set->send("Gfre"_fc, &freeSpace);
  set->send("Gusd"_fc, &used);
  set->send("Gnam"_fc, &name);
  if (set->send("FMkL"_fc, &handle) != 0) handle = TLocHandle();

  int32_t r = *refnum;
  if (r == 0) {
    if (intptr_t e = Locate(self, kind, id, name, used, modified, &r)) return e;
    if (r == 0 && !open) return 0;
  }
  DbaData rec;
  if (r > 0) {
    if (intptr_t e = p->send("ApFc"_fc, r, &rec)) return e;
  } else {
    rec.docClass = dataFile ? kClassDataFile : kClassCatalog;
    // The key serves this run only: it is kept across runs only by the user's choice.
    if (auto* cipher = FromWord<ModuleData*>(set->send("RCry"_fc))) {
      cipher->send("CYks"_fc, &rec.keyBlock);
      rec.flags |= kApKeyThisRun;
    }
  }
  if (open) {
    rec.flags |= kApOpen;
    if (set->send("FTLk"_fc)) rec.flags |= kApLocked;
    else rec.flags &= ~kApLocked;
  } else {
    rec.flags &= ~kApOpen;
  }
  rec.kindLessOne = kind - 1;
  rec.kind = kind;
  rec.uniqueId = id;
  rec.created = created;
  rec.modified = modified;
  rec.freeSpace = freeSpace;
  rec.usedSpace = used;
  rec.name = name;
  if (r > 0) {
    p->send("ApSt"_fc, r, &rec);
  } else {
    r = int32_t(p->send("ApCr"_fc, &rec, kArcSetType, 1));
    if (r <= 0) return r ? r : kErrNoMemory;
  }
  *refnum = r;
  p->send("ApLS"_fc, r, &handle);
  const int32_t members = int32_t(set->send("RVCt"_fc, 1));
  p->send("ApSC"_fc, r, members);
  for (int32_t i = 0; i < members; ++i) {
    ArcVol vol;
    if (set->send("RVIn"_fc, i, &vol) == 0)
      p->send("ApSM"_fc, r, i, uint32_t(vol.memberId), uint32_t(vol.memberId >> 32), &vol.mediaName);
    else
      p->send("ApSM"_fc, r, i, 0, 0, nullptr);
  }
  return 0;
}

intptr_t atraFixFileName(ModuleData*, uint32_t kind, TString* name) {
  if (const char16_t* ext = ExtensionOf(kind); ext && name) *name = TString(name->Str() + ext);
  return 0;
}

intptr_t atraTruncated(ModuleData* self, intptr_t a, intptr_t b, intptr_t c) {
  if (ModuleData* p = pro(self)) TransBlock(p, "AxTr"_fc, a, b, c);
  return 0;
}

intptr_t atraGlyphString(ModuleData* self, int32_t refnum, TString* out) {
  ModuleData* p = pro(self);
  return p ? p->send("ApGS"_fc, refnum, out) : kErrBadArgument;
}

intptr_t atraSetup(ModuleData* self, ModuleData* mainStore, ModuleData* provider) {
  AtraData* d = new (AtraDataOf(self)) AtraData();
  SliceState(self, gAtraClass) |= kSliceSetUp;
  gAtraClass->pass("Setu"_fc);
  d->mainStore = mainStore;
  d->provider = provider;
  self->send("poAd"_fc, "Main"_fc);
  if (mainStore) self->send("poAd"_fc, ToWord(mainStore));
  return 0;
}

intptr_t atraDispose(ModuleData* self) {
  if ((SliceState(self, gAtraClass) & (kSliceSetUp | kSliceTornDown)) == kSliceSetUp) {
    AtraData* d = AtraDataOf(self);
    ModuleData* mine = d->provider;
    gClassProvider.compare_exchange_strong(mine, nullptr);
    d->~AtraData();
    SliceState(self, gAtraClass) |= kSliceTornDown;
  }
  return gAtraClass->pass("Dspo"_fc);
}

// The main store closes: so does its tracker.
void atraStoreClosing(ModuleData* self, ModuleData* store) {
  if (store == AtraDataOf(self)->mainStore) self->send("Dspo"_fc);
}

ModuleData* atraStart(ClassData* cls, ModuleData* mainStore, ModuleData* provider) {
  auto* t = FromWord<ModuleData*>(cls->send("NwMU"_fc));
  if (!t) return nullptr;
  t->send("Setu"_fc, mainStore, provider);
  gClassProvider.store(provider);
  return t;
}

void AtraClassBuild(ClassData* cls) {
  ModDefineClass(cls, kAtraStart, Hnd<atraStart>);
  ModDefine(cls, "Setu"_fc, Hnd<atraSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<atraDispose>);
  ModDefine(cls, "XTSC"_fc, Hnd<atraStoreClosing>);
  ModDefine(cls, kAtraOpenDoc, Hnd<atraOpenDoc>);
  ModDefine(cls, kAtraAccess, Hnd<atraAccess>);
  ModDefine(cls, kAtraGetFile, Hnd<atraGetFile>);
  ModDefine(cls, kAtraUpdate, Hnd<atraUpdate>);
  ModDefine(cls, kAtraFixFileName, Hnd<atraFixFileName>);
  ModDefine(cls, kAtraTruncated, Hnd<atraTruncated>);
  ModDefine(cls, kAtraGlyphString, Hnd<atraGlyphString>);
  cls->send("poAd"_fc, kAtraClassPool);
}

void AtraBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kAtraSig, 0, sizeof(AtraData), AtraClassBuild, &gAtraClass);
}

ModuleData* gAtraBoot = MakeBoot("@roo"_fc, AtraBootProc);

}  // namespace

ModuleData* AtraClassProvider() { return gClassProvider.load(); }

intptr_t AtraPickFile(ModuleData* tracker, const TString* promptName, int32_t expected, bool defaultName,
                      bool rebuild, ModuleData** out) {
  return PickFile(tracker, promptName, expected, defaultName, rebuild, out);
}
