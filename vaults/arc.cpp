// '@ARC': the storage-set object, its catalog store, life cycle and plain accessors.
#include "vaults/arc.h"

#include <new>

#include "almo/almo.h"
#include "almo/almodb.h"
#include "almo/almopro.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/runlog.h"
#include "spine/vstore.h"
#include "vaults/arcfile.h"
#include "vaults/arcint.h"
#include "vaults/arctext.h"

// Runs the life of a storage set: arcSetup builds the instance data and either creates a catalog
// in the given catalog file or reads one, and arcPreDispose and arcDispose take it down again.
// Create and Read share MakeStore and MakeModules; Create then saves through ArcUpdate, while Read
// copies the stored record into ArcData. The accessors work on that copy, and ArcUpdate carries it
// back to the file. Reopen closes a set and reads it again in another mode. These paths share
// openResult: ArcUpdate refuses to write while it is not 0, and Close tells the tracker when it is
// 0.
ClassData* gArcClass = nullptr;

namespace {

constexpr uint32_t kKeyName = "Name"_fc;
constexpr uint32_t kKeyCreated = "RCrt"_fc;
constexpr uint32_t kKeyModified = "RMod"_fc;
constexpr uint32_t kKeyLast = "RLst"_fc;
constexpr uint32_t kKeyLastDate = "RLVc"_fc;
constexpr uint32_t kContainerFlags = 0x40000002;
constexpr char16_t kDataSuffix[] = u".kbf";

// Seconds from 1601-01-01 (file time) to 1904-01-01 (Mac date-time).
constexpr uint64_t kMacEpochSeconds = 9561628800ull;
constexpr uint64_t kTicksPerSecond = 10000000ull;

// The date as unsigned seconds since 1904 (0 before it), kept to 32 bits.
uint32_t MacDateTime(const TDate& date) {
  const uint64_t s = date.ToFileTime() / kTicksPerSecond;
  // One second past the 1904 start gives 1, and the start itself gives 0 like any earlier date.
  // The cast keeps the low 32 bits, so the count begins again at 0 after 4294967295.
  return s > kMacEpochSeconds ? uint32_t(s - kMacEpochSeconds) : 0;
}

// Keys under which the procedures below register as users of the store's memory.
void createKey() {}
void readKey() {}
void saveKey() {}
// The address of the empty procedure is the key; the procedure itself is not called. HReg and HUrg
// must be sent with the same key, on failing paths too.
intptr_t KeyOf(void (*k)()) { return ToWord(k); }

// Marks the set's entry in the main store's storage-set provider changed.
void MarkProviderChanged(ArcData* d) {
  // A providerRefnum of 0 means the set has no entry in the main store yet, so there is nothing to
  // mark.
  if (!d->mainStore || d->providerRefnum == 0) return;
  if (auto* pro = FromWord<ModuleData*>(d->mainStore->send("TSGM"_fc, kProviderSig)))
    pro->send("PmMd"_fc, d->providerRefnum);
}

// The provider containers of the catalog, in the order made, with their title texts.
struct ContainerKey {
  uint32_t key;
  uint32_t title;
};
constexpr ContainerKey kContainers[] = {
    {"segC"_fc, 17725}, {"sttC"_fc, 17726}, {"sesC"_fc, 17727}, {"memC"_fc, 17728}};

// Makes (creating) or finds the root module, the provider, its four containers and the
// four container objects.
intptr_t MakeModules(ModuleData* self, bool creating) {
  ArcData* d = ArcDataOf(self);
  ModuleData* st = d->store;
  // The root record is made with its full block size, because ReadRecord and WriteRecord refuse a
  // record smaller than that.
  d->recordRefnum = int32_t(creating ? st->send("TSNM"_fc, kArcCatalogChunk, int(kArcSaveBlockSize))
                                     : st->send("TSDM"_fc, kArcCatalogChunk));
  d->provider = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, st));
  if (d->provider) {
    for (const ContainerKey& c : kContainers) {
      auto* pco = FromWord<ModuleData*>(gProConClass->send("New "_fc));
      if (!pco) break;
      pco->send("Setu"_fc, st, c.key, 0);
      pco->send("PmSt"_fc, st, d->provider);
      int32_t global = int32_t(pco->send("PoCC"_fc, 0, c.key, c.title, kContainerFlags));
      // The provider files the container's number under the same key the container was set up
      // with.
      d->provider->send("PoSG"_fc, c.key, global);
    }
  }
  // segCon comes first because the members container is handed it.
  d->segCon = FromWord<ModuleData*>(gArcSegConClass->send("SdNw"_fc, st, self));
  d->memCon = FromWord<ModuleData*>(gArcMembersConClass->send("SdNw"_fc, st, self, d->segCon));
  d->stateCon = FromWord<ModuleData*>(gArcStateConClass->send("SdNw"_fc, st, self));
  d->sessCon = FromWord<ModuleData*>(gArcSessConClass->send("SdNw"_fc, st, self));
  // Success rests on the root record and on segCon, stateCon and sessCon. Whatever was made before
  // a failure stays in ArcData, where Close finds it.
  if (d->recordRefnum > 0 && d->segCon && d->stateCon && d->sessCon) return 0;
  if (creating) {
    DebugLogf(kArcLogFail, "arcSaveNew: can't create new mods");
    return kErrArcNoModules;
  }
  DebugLogf(kArcLogFail, "arcSaveGet: can't get mods");
  return kErrArcUnusable;
}

// Reads the root record and the last-member record into save.
intptr_t ReadRecord(ModuleData* st, int32_t ref, ArcSave* save) {
  uint8_t block[kArcSaveBlockSize] = {};
  // The size is checked before the read, so a short record is refused rather than taken with zeros
  // at its end.
  if (st->send("TSSD"_fc, ref) < intptr_t(sizeof block)) return kErrArcBadRecord;
  st->send("TSRD"_fc, ref, block, int(sizeof block));
  if (ArcSaveReadBlock(save, block, sizeof block)) return kErrArcBadRecord;
  st->send("TSSg"_fc, ref, kKeyName, &save->name);
  st->send("TDtG"_fc, ref, kKeyCreated, &save->created);
  st->send("TDtG"_fc, ref, kKeyModified, &save->modified);
  TMemory last;
  // The last-member record is required: a negative answer makes the entire record bad. Its date is
  // kept under a key of its own and read after the block.
  if (st->send("TSBT"_fc, ref, kKeyLast, &last) < 0) return kErrArcBadRecord;
  if (ArcLastReadBlock(&save->last, static_cast<const uint8_t*>(last.MemPtr()), last.GetSize()))
    return kErrArcBadRecord;
  st->send("TDtG"_fc, ref, kKeyLastDate, &save->last.memberDate);
  return 0;
}

// Writes the root record and the last-member record; the first failing write's code.
intptr_t WriteRecord(ModuleData* st, int32_t ref, const ArcSave& save) {
  uint8_t block[kArcSaveBlockSize] = {};
  if (st->send("TSSD"_fc, ref) < intptr_t(sizeof block)) return kErrArcBadRecord;
  // The block starts from the stored bytes, so anything ArcSaveWriteBlock does not set goes back
  // as it was.
  st->send("TSRD"_fc, ref, block, int(sizeof block));  // written in place
  ArcSaveWriteBlock(save, block, sizeof block);
  st->send("TSWD"_fc, ref, block, int(sizeof block));
  uint8_t last[kArcLastBlockSize] = {};
  ArcLastWriteBlock(save.last, last, sizeof last);
  // All five writes are tried, in this order, before a result is looked at; one failure does not
  // keep the later ones from being sent.
  const intptr_t writes[] = {
      st->send("TSSs"_fc, ref, kKeyName, &save.name),
      st->send("TDtS"_fc, ref, kKeyCreated, &save.created),
      st->send("TDtS"_fc, ref, kKeyModified, &save.modified),
      st->send("TSBW"_fc, ref, kKeyLast, last, int(sizeof last)),
      st->send("TDtS"_fc, ref, kKeyLastDate, &save.last.memberDate),
  };
  for (intptr_t r : writes)
    if (r < 0) return r;
  return 0;
}

// The set's record as it is saved.
ArcSave SaveOf(const ArcData* d) {
  // The counterpart of the copying in Read: a field added to the saved record has to be added in
  // both places, or it is lost at the next save or open.
  ArcSave s;
  s.reserved = d->reserved;
  s.kind = d->kind;
  s.uniqueId = d->uniqueId;
  s.flags = d->flags;
  s.memberCount = d->memberCount;
  s.spare = d->spare;
  s.created = d->created;
  s.modified = d->modified;
  s.name = d->name;
  s.last = d->last;
  s.cipher = d->cipher;
  return s;
}

bool KnownKind(uint32_t kind) {
  return kind == kArcKindTape || kind == kArcKindFile || kind == kArcKindCDR || kind == kArcKindDisk;
}

// A file set's name given by its maker, without a data-file ending: ".kbf" is cut
// when its first occurrence ends the name after at least one character.
TString WithoutDataSuffix(const TString& name) {
  const std::u16string& s = name.Str();
  const size_t at = s.find(kDataSuffix);
  // "Set.kbf" has its ending at 3 and 3 + 4 is the length 7, so it becomes "Set". "a.kbf.kbf" is
  // found at 1, and 1 + 4 is not 9, so it stays whole, as does ".kbf" alone. A name already cut
  // passes unchanged, which matters because Reopen runs it through here again.
  if (at != std::u16string::npos && at > 0 && at + 4 == s.size()) return TString(s.substr(0, at));
  return name;
}

intptr_t MakeStore(ArcData* d) {
  // The store goes into ArcData at once, so when a later step fails Close still disposes of it.
  d->store = FromWord<ModuleData*>(gAlmoClass->send("New "_fc));
  if (!d->store) return kAlmoNoMemory;
  d->store->send("Setu"_fc);
  return 0;
}

intptr_t Create(ModuleData* self, ArcMakeParms* parms) {
  ArcData* d = ArcDataOf(self);
  // Taken over before anything can fail: from here arcPreDispose disposes of the cipher object,
  // even when the creation does not succeed.
  d->cipherObject = parms->cipherObject;
  if (intptr_t r = MakeStore(d)) return r;
  ModuleData* st = d->store;
  if (intptr_t r = st->send("HNew"_fc, nullptr, kArcStoreVersion)) return r;
  st->send("HReg"_fc, KeyOf(createKey));
  intptr_t r = st->send("HCrt"_fc, d->catalogFile, kArcCatalogChunk, kArcCatalogId);
  if (r == 0) {
    r = st->send("TSIn"_fc, st, kArcStoreVersion);
    if (r) DebugLogf(kArcLogFail, "arcDoCreate: can't install almo, %E", r);
  }
  // Reached whether or not the steps above worked, so the key does not stay registered after a
  // failure.
  st->send("HUrg"_fc, KeyOf(createKey));
  if (r) return r;
  d->kind = d->currentKind = parms->kind;
  d->flags = kArcFlagFresh;
  if (parms->kind == kArcKindTape && parms->deviceCompression) d->flags |= kArcFlagDeviceComp;
  if (parms->catalogCompression) d->flags |= kArcFlagCompressCat;
  if (intptr_t m = MakeModules(self, true)) return m;
  d->uniqueId = parms->uniqueId;
  d->created = parms->created;
  if (d->created.IsDefault()) d->created.SetToCurrent();
  // Without an id from the maker the creation date serves as one, so the date has to be settled
  // first. arcRecat derives the id in the same way.
  if (d->uniqueId == 0) d->uniqueId = MacDateTime(d->created);
  if (d->cipherObject) d->cipherObject->send("CYgt"_fc, &d->cipher);
  parms->providerRefnum = d->providerRefnum;
  // The first save. It also tells the tracker, which is handed the address of providerRefnum;
  // arcSetup therefore copies that number to parms again afterwards.
  return ArcUpdate(self);
}

// Reads the catalog of the catalog file into a new store and the instance data.
intptr_t Read(ModuleData* self) {
  ArcData* d = ArcDataOf(self);
  if (intptr_t r = MakeStore(d)) return r;
  ModuleData* st = d->store;
  intptr_t r = st->send("HRed"_fc, d->catalogFile, kArcCatalogChunk, kArcCatalogId, 0);
  // A file without the catalog chunk is reported as an unusable set; other read errors keep their
  // own code.
  if (r == kErrNoChunk) return kErrArcUnusable;
  if (r) return r;
  r = st->send("TSIn"_fc, st, kArcStoreVersion);
  if (r) {
    DebugLogf(kArcLogFail, "arcDoRead: can't install almo, %E", r);
    return r;
  }
  st->send("HReg"_fc, KeyOf(readKey));
  ArcSave save;
  r = MakeModules(self, false);
  // The record is read into a local save and copied to ArcData once its kind is known to be valid,
  // so a bad record leaves those fields alone.
  if (r == 0) r = ReadRecord(st, d->recordRefnum, &save);
  st->send("HUrg"_fc, KeyOf(readKey));
  if (r) return r;
  if (!KnownKind(save.kind)) {
    DebugLogf(kArcLogNote, "arcDoRead: invalid type");
    return kErrArcBadKind;
  }
  d->kind = d->currentKind = save.kind;
  d->uniqueId = save.uniqueId;
  d->created = save.created;
  d->modified = save.modified;
  d->flags = save.flags;
  d->memberCount = save.memberCount;
  d->last = save.last;
  d->spare = save.spare;
  d->cipher = save.cipher;
  // A file set goes by the name its maker gave, not the one in the record, so a renamed data file
  // shows its new name. Other kinds take the recorded name.
  d->name = d->kind == kArcKindFile ? WithoutDataSuffix(d->name) : save.name;
  return 0;
}

// Disposes the live trees, tells the tracker and ends the provider, the store and the
// catalog file (the container objects end with the store).
void Close(ModuleData* self) {
  ArcData* d = ArcDataOf(self);
  // Has to come while the store still exists, since the trees are disposed of through it.
  if (d->catalogFile) ArcDisposeTrees(self);
  // A set that failed to open was not announced as open, so there is no closing to report.
  if (d->openResult == 0) ArcTellTracker(self, 0);
  // The order matters: the provider was made on the store, and the store was read from or created
  // in the catalog file, so each goes before what it rests on. The pointers are cleared so that a
  // second Close, as when a set is disposed of after a failed Reopen, sends nothing to them.
  for (ModuleData** o : {&d->provider, &d->store, &d->catalogFile}) {
    if (*o) (*o)->send("Dspo"_fc);
    *o = nullptr;
  }
  d->segCon = d->stateCon = d->sessCon = d->memCon = nullptr;
  d->recordRefnum = 0;
}

// ---- Handlers ----

ModuleData* arcNewInstance(ClassData* self) { return FromWord<ModuleData*>(self->send("NwHF"_fc, 0)); }

intptr_t arcSetup(ModuleData* self, ArcMakeParms* parms, ModuleData* tracker, ModuleData* mainStore) {
  // The instance data is constructed here, in memory the object already has, so no other handler
  // may use it before 'Setu'. The flag below tells arcPreDispose and arcDispose that there is
  // something to take down, even when this setup returns an error.
  ArcData* d = new (ArcDataOf(self)) ArcData();
  SliceState(self, gArcClass) |= kSliceSetUp;
  gArcClass->pass("Setu"_fc);
  if (!parms) return kErrBadArgument;
  d->tracker = tracker;
  d->mainStore = mainStore;
  // The set takes over the catalog file and disposes of it in Close.
  d->catalogFile = parms->catalogFile;
  d->dataFileDocument = parms->dataFileDocument;
  d->name = parms->name;
  intptr_t r;
  if (parms->create) parms->providerRefnum = 0;
  if (!d->catalogFile) {
    r = kErrArcUnusable;
  } else if (parms->create) {
    r = Create(self, parms);
  } else if (d->catalogFile->send("FTVd"_fc) != 0) {
    r = kErrArcUnusable;
  } else {
    r = Read(self);
  }
  // Asked after the catalog is read, because the amount of data used comes from the set itself. An
  // answer of 0 from the file means the data does not reach that far, and the set counts as
  // unusable although its catalog was read.
  if (r == 0 && parms->dataFileDocument && parms->checkDataFile) {
    uint64_t used = 0;
    self->send("Gusd"_fc, &used);
    if (d->catalogFile->send("KTdf"_fc, used) == 0) r = kErrArcUnusable;
  }
  // Kept for the life of the set or until a Reopen: a failure here makes ArcUpdate return the same
  // code instead of writing.
  d->openResult = int32_t(r);
  if (r == 0) {
    ArcTellTracker(self, 1);
    parms->providerRefnum = d->providerRefnum;
  }
  MarkProviderChanged(d);
  return r;
}

intptr_t arcPreDispose(ModuleData* self) {
  ArcData* d = ArcDataOf(self);
  if (SliceState(self, gArcClass) & kSliceSetUp) {
    // saved is set by a successful ArcUpdate, so a set that was merely read skips this. It is sent
    // before Close, while the store and file are still there.
    if (d->catalogFile && d->saved) self->send("RCmp"_fc);
    Close(self);
    // Done here and not in Close, so that a Reopen keeps the cipher object and arcAskCryptor need
    // not ask again.
    if (d->cipherObject) d->cipherObject->send("Dspo"_fc);
    d->cipherObject = nullptr;
    self->send("RDLo"_fc);
    MarkProviderChanged(d);
  }
  return gArcClass->pass("PDsP"_fc);
}

intptr_t arcDispose(ModuleData* self) {
  // Destroys the data just once, and not at all when 'Setu' never ran. The second flag covers a
  // repeated 'Dspo'.
  if ((SliceState(self, gArcClass) & (kSliceSetUp | kSliceTornDown)) == kSliceSetUp) {
    ArcDataOf(self)->~ArcData();
    SliceState(self, gArcClass) |= kSliceTornDown;
  }
  return gArcClass->pass("Dspo"_fc);
}

intptr_t arcUpdate(ModuleData* self) { return ArcUpdate(self); }

// Reopens the catalog file of a data-file document set in mode; with fallback a failed
// open is tried once more for reading.
intptr_t Reopen(ModuleData* self, int mode, bool fallback) {
  ArcData* d = ArcDataOf(self);
  // Sets of other sorts have nothing to reopen, and that counts as success.
  if (d->dataFileDocument != 1 || !d->catalogFile) return 0;
  TLocHandle handle;
  // The handle must be fetched before Close, which disposes of the file it comes from. If it
  // cannot be had, the set stays open as it was.
  if (intptr_t r = d->catalogFile->send("FMkL"_fc, &handle)) return r;
  Close(self);
  auto* f = FromWord<ModuleData*>(gArcFileClass->send("New "_fc));
  if (!f) return kErrNoMemory;
  f->send("Setu"_fc);
  const int writing = mode == kFileRead ? 0 : 1;
  intptr_t r = f->send("FOnL"_fc, &handle, mode, writing);
  // When writing is refused, the set can still be opened for reading, and the caller then gets 0
  // if the catalog reads well.
  if (r && fallback) r = f->send("FOnL"_fc, &handle, kFileRead, 0);
  if (r) {
    f->send("Dspo"_fc);
    if (!fallback) return r;
    d->openResult = int32_t(r);
    return r;
  }
  d->catalogFile = f;
  // The new file belongs to the set even if this read fails; the stored code then blocks
  // ArcUpdate, and the tracker is not told of an open set.
  d->openResult = int32_t(Read(self));
  if (d->openResult == 0) ArcTellTracker(self, 1);
  return d->openResult;
}

intptr_t arcReadReopen(ModuleData* self) { return Reopen(self, kFileRead, false); }
// A file set open for writing (its catalog aside, 'Rgds' 0) loses the bytes its data
// file holds past the recorded data end: those of a session that failed (a full
// disk), which no catalog names; the room is free again before the next session's
// catalog and data need it. 0 (nothing to cut too), or the cut's code, logged; a
// failed cut changes nothing else.
intptr_t arcDropPastData(ModuleData* self) {
  TFile* doc = nullptr;
  uint64_t end = 0;
  // The end is an absolute position, while the call below wants a length counted from kArcDataAt.
  // This test keeps that subtraction from going below zero.
  if (!ArcBytesPastData(self, &doc, &end) || end < uint64_t(kArcDataAt)) return 0;
  // The fork's block checks of the dropped bytes go first (CHCutLead).
  ChunkManager* fork = VStoreChunks(ArcDataOf(self)->catalogFile);
  const int r = fork ? fork->CHCutLead(doc, kArcDataAt, end - uint64_t(kArcDataAt)) : kErrInvalidFile;
  if (r) DebugLogf(kArcLogNote, "arcDropPastData: data past its end kept, %E", r);
  return r;
}

// keep: the bytes past the recorded end stay (a verify or recatalog reads them back).
intptr_t arcWriteReopen(ModuleData* self, intptr_t keep) {
  const intptr_t r = Reopen(self, kFileReadWrite, true);
  // The result of the cut is not passed on, so a failed cut does not turn a good reopen into an
  // error.
  if (r == 0 && !keep) arcDropPastData(self);
  return r;
}

ModuleData* arcGetAlmoMod(ModuleData* self) { return ArcStoreOf(self); }

// Selectors passed to the catalog file unchanged.
template <uint32_t Sel>
intptr_t arcToFile(ModuleData* self, intptr_t a, intptr_t b, intptr_t c, intptr_t e) {
  ModuleData* f = ArcDataOf(self)->catalogFile;
  // The four arguments go through as they came. Without a catalog file, as after Close, the answer
  // is kErrInvalidFile.
  return f ? f->send(Sel, a, b, c, e) : kErrInvalidFile;
}

intptr_t arcDataFGetSpec(ModuleData* self, TFileLoc* out) {
  ModuleData* f = ArcDataOf(self)->catalogFile;
  TFile* data = f ? FromWord<TFile*>(f->send("Rgdf"_fc)) : nullptr;
  // Covers both a set without a catalog file and a catalog file that has no data file.
  if (!data) return kErrArcNoDataFile;
  return data->GetFileLoc(out);
}

intptr_t arcGetName(ModuleData* self, TString* out) {
  if (out) *out = ArcDataOf(self)->name;
  return 0;
}

intptr_t arcGetCreated(ModuleData* self, TDate* out) {
  if (out) *out = ArcDataOf(self)->created;
  return 0;
}

intptr_t arcGetModif(ModuleData* self, TDate* out) {
  if (!out) return 0;
  ArcData* d = ArcDataOf(self);
  *out = d->modified;
  // The stored date is left alone; just the caller's copy is reset when the segment container is
  // absent or answers 0 or less.
  if (!d->segCon || d->segCon->send("rgcn"_fc) <= 0) out->Reset();
  return 0;
}

intptr_t arcGetUniqID(ModuleData* self, uint64_t* out) {
  if (out) *out = ArcDataOf(self)->uniqueId;
  return 0;
}

intptr_t arcRGetFlags(ModuleData* self) { return ArcDataOf(self)->flags; }

intptr_t arcRSetFlags(ModuleData* self, uint32_t set, uint32_t clear) {
  ArcData* d = ArcDataOf(self);
  // Clearing comes first, so a bit given in both masks ends up set: flags 5 with set 1 and clear 3
  // become 4, then 5.
  d->flags = (d->flags & ~clear) | set;
  return 0;
}

intptr_t arcGetRefNum(ModuleData* self) { return ArcDataOf(self)->providerRefnum; }
intptr_t arcGetTypeSig(ModuleData* self) { return ArcDataOf(self)->kind; }

intptr_t arcRecat(ModuleData* self, const TDate* created, const TDate* modified, uint64_t id, int keepModified) {
  ArcData* d = ArcDataOf(self);
  if (created) d->created = *created;
  if (modified && !keepModified) d->modified = *modified;
  // Uses the date as it stands after the line above, so a new creation date without an id changes
  // the id as well. Nothing is written here; the new values reach the file with the next
  // ArcUpdate.
  d->uniqueId = id ? id : MacDateTime(d->created);
  return 0;
}

intptr_t arcNewSwap(ModuleData* self, ModuleData* other) {
  if (!other || !other->cls) return kErrBadArgument;
  // Just the provider numbers change places: each set keeps its own catalog, name and data but
  // takes the other's entry.
  std::swap(ArcDataOf(self)->providerRefnum, ArcDataOf(other)->providerRefnum);
  return 0;
}

intptr_t arcRenew(ModuleData* self, intptr_t a, intptr_t b) {
  ArcData* d = ArcDataOf(self);
  if (!d->tracker) return kErrBadArgument;
  return d->tracker->send("KTRA"_fc, self, d->providerRefnum, a, b);
}

ModuleData* arcGetCryptor(ModuleData* self) { return ArcDataOf(self)->cipherObject; }

intptr_t arcAskCryptor(ModuleData* self, int prompt, int useKeyData, TMemory* keyData, int* out) {
  ArcData* d = ArcDataOf(self);
  // Nothing to do for a set without encryption, or for one that already has its cipher object.
  if (!d->cipher.IsValid() || d->cipherObject) return 0;
  ModuleData* obj = nullptr;
  // The caller's key data is tried first and without a prompt. If it does not open the cipher, the
  // code goes on to ask.
  if (keyData && useKeyData && gCipherTopClass->send("CYud"_fc, &obj, &d->cipher, keyData) == 0 && obj) {
    d->cipherObject = obj;
    return 0;
  }
  // A negative prompt forbids asking, so the call ends here when the key data was absent or did
  // not fit.
  if (prompt < 0) return kErrArcNoPrompt;
  TString title = ArcText(17720, "Crpt"_fc, {ToWord(&d->name)});
  intptr_t r = gCipherTopClass->send("CYul"_fc, &obj, &title, 0, &d->cipher, nullptr);
  if (r == kErrCipherPassword || r == -702) {
    TDate now;
    now.SetToCurrent();
    TString line(17720, "SecV"_fc);
    Logf(&line, ToWord(&d->name), ArcDateWord(now));
  }
  if (r) return r;
  if (!obj) return kErrCipherNoClass;
  d->cipherObject = obj;
  // Set just when the cipher object came from asking. In other cases out is not touched, so the
  // caller must give it a value beforehand.
  if (out) *out = 1;
  if (keyData) obj->send("CYks"_fc, keyData);
  return 0;
}

void ArcClassBuild(ClassData* cls) {
  ModDefineClass(cls, "New "_fc, Hnd<arcNewInstance>);
  ModDefine(cls, "Setu"_fc, Hnd<arcSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<arcPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<arcDispose>);
  ModDefine(cls, "FUpd"_fc, Hnd<arcUpdate>);
  ModDefine(cls, "RRdO"_fc, Hnd<arcReadReopen>);
  ModDefine(cls, "RWrO"_fc, Hnd<arcWriteReopen>);
  ModDefine(cls, "RDrp"_fc, Hnd<arcDropPastData>);
  ModDefine(cls, "RGTy"_fc, Hnd<arcGetAlmoMod>);
  ModDefine(cls, "FTLk"_fc, Hnd<arcToFile<"FTLk"_fc>>);
  ModDefine(cls, "FMkL"_fc, Hnd<arcToFile<"FMkL"_fc>>);
  ModDefine(cls, "FGRf"_fc, Hnd<arcToFile<"FGRf"_fc>>);
  ModDefine(cls, "FGSp"_fc, Hnd<arcToFile<"FGSp"_fc>>);
  ModDefine(cls, "Rgdf"_fc, Hnd<arcToFile<"Rgdf"_fc>>);
  ModDefine(cls, "Rgds"_fc, Hnd<arcToFile<"Rgds"_fc>>);
  ModDefine(cls, "Rgbc"_fc, Hnd<arcToFile<"Rgbc"_fc>>);
  ModDefine(cls, "Rsbc"_fc, Hnd<arcToFile<"Rsbc"_fc>>);
  ModDefine(cls, "Rgwc"_fc, Hnd<arcToFile<"Rgwc"_fc>>);
  // The file device asks the set whether the data reaches a place and starts its writes through it.
  ModDefine(cls, "KTdf"_fc, Hnd<arcToFile<"KTdf"_fc>>);
  ModDefine(cls, "Rswr"_fc, Hnd<arcToFile<"Rswr"_fc>>);
  ModDefine(cls, "RDGS"_fc, Hnd<arcDataFGetSpec>);
  ModDefine(cls, "Gnam"_fc, Hnd<arcGetName>);
  ModDefine(cls, "Gcrt"_fc, Hnd<arcGetCreated>);
  ModDefine(cls, "Gmfd"_fc, Hnd<arcGetModif>);
  ModDefine(cls, "RGud"_fc, Hnd<arcGetUniqID>);
  ModDefine(cls, "RGtF"_fc, Hnd<arcRGetFlags>);
  ModDefine(cls, "RStF"_fc, Hnd<arcRSetFlags>);
  ModDefine(cls, "RGRf"_fc, Hnd<arcGetRefNum>);
  ModDefine(cls, "RGTS"_fc, Hnd<arcGetTypeSig>);
  ModDefine(cls, "RRec"_fc, Hnd<arcRecat>);
  ModDefine(cls, "RSWP"_fc, Hnd<arcNewSwap>);
  ModDefine(cls, "RRnw"_fc, Hnd<arcRenew>);
  ModDefine(cls, "RCry"_fc, Hnd<arcGetCryptor>);
  ModDefine(cls, "RACr"_fc, Hnd<arcAskCryptor>);
  // These add the set's remaining selectors to the same class.
  ArcSegBuild(cls);
  ArcSessBuild(cls);
  ArcDevBuild(cls);
  ArcMatchBuild(cls);
}

void ArcBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@ARC"_fc, 0, sizeof(ArcData), ArcClassBuild, &gArcClass);
}

ModuleData* gArcBoot = MakeBoot("@Ins"_fc, ArcBootProc);

}  // namespace

intptr_t ArcUpdate(ModuleData* self) {
  ArcData* d = ArcDataOf(self);
  // Create depends on openResult still being 0 at this point, since arcSetup stores the outcome
  // after Create returns.
  if (d->openResult) return d->openResult;
  if (!d->catalogFile || !d->store) return kErrInvalidFile;
  // Asked before the record is touched, so a refusal by the file leaves the store unchanged.
  if (intptr_t r = d->catalogFile->send("FTLk"_fc)) return r;
  ModuleData* st = d->store;
  st->send("HReg"_fc, KeyOf(saveKey));
  intptr_t r = WriteRecord(st, d->recordRefnum, SaveOf(d));
  // The steps build on one another: the record goes into the store, the store is written out, and
  // then the file is updated. The first failure stops the rest, and saved keeps its earlier value.
  if (r == 0) r = st->send("HChg"_fc);
  if (r == 0) r = d->catalogFile->send("FUpd"_fc);
  if (r) {
    st->send("HUrg"_fc, KeyOf(saveKey));
    return r;
  }
  d->saved = 1;
  st->send("HUrg"_fc, KeyOf(saveKey));
  ArcTellTracker(self, 1);
  // Sent after the tracker, which may have filled in providerRefnum through the address it was
  // given.
  TransBlock(self, "XCtM"_fc, self, d->providerRefnum);
  return 0;
}

void ArcDisposeTrees(ModuleData* self) {
  if (ModuleData* st = ArcStoreOf(self)) TransBlock(st, "Tdsp"_fc);
}

void ArcTellTracker(ModuleData* self, int open) {
  ArcData* d = ArcDataOf(self);
  // The tracker gets the address of providerRefnum, not its value, so it can give the set its
  // number during this call. A set without a tracker keeps the number it has.
  if (d->tracker) d->tracker->send("KTUp"_fc, self, open, d->dataFileDocument, &d->providerRefnum);
}
