// '@APR': the storage-set provider of the main store.
#include "vaults/arcpro.h"

#include <atomic>
#include <cstring>

#include "almo/almo.h"
#include "almo/almodb.h"
#include "almo/almopro.h"
#include "devices/devices.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "vaults/arcrec.h"
#include "vaults/arctext.h"

// Keeps the backup server's storage sets in the main store. Each set is a DL whose fixed block
// holds the numeric fields, with the name, dates, key block, location and members as keyed values
// beside it; one list on the module's own DL gives the order of the sets. Selectors reach the
// handlers through ArcProClassBuild. Reads build a DbaData from block and keys, while proStore
// writes back only what differs and tells the views. Setup clears the class data, loading tidies
// the flags and publishes the instance in gProvider, and UserMember uses that pointer until
// disposal withdraws it.
ClassData* gArcProClass = nullptr;

namespace {

constexpr uint32_t kListKey = "Arc#"_fc;
constexpr uint32_t kMembersKey = "Memb"_fc;
constexpr uint32_t kMemberType = "AMem"_fc;
constexpr uint32_t kMemberIdKey = "MMUn"_fc;
constexpr uint32_t kMemberNameKey = "MMNa"_fc;
constexpr uint32_t kNameKey = "Name"_fc;
constexpr uint32_t kCreatedKey = "ACrt"_fc;
constexpr uint32_t kModifiedKey = "AMod"_fc;
constexpr uint32_t kKeyBlockKey = "Aeks"_fc;
constexpr uint32_t kLocationKey = "FLoc"_fc;
constexpr uint32_t kGlobal = "PArc"_fc;
constexpr int kTextGroup = 17700;
constexpr size_t kFlagsAt = 8;  // the flags word in the stored block
constexpr uint32_t kRunBits = kApOpen | kApTransient | kApKeyThisRun;  // not counted as changes

// The provider's data, guarded like its controller data by the main store's monitor.
struct ArcProData {
  int32_t global;       // the provider refnum of 'PArc', 0 until started
  ModuleData* tracker;  // '@ATR', when its class exists
};

// The provider of the main store, for UserMember; set and cleared by its owner thread.
std::atomic<ModuleData*> gProvider{nullptr};

ArcProData* apd(ModuleData* self) { return SliceOf<ArcProData>(self, gArcProClass); }
ModuleData* st(ModuleData* self) { return DbDataOf(self)->store; }
int32_t moduleOf(ModuleData* self) { return DbDataOf(self)->rootRef; }
// Callers test the answer for null and then skip telling the views.
ModuleData* views(ModuleData* self) { return FromWord<ModuleData*>(self->send("PmGP"_fc)); }

// The stored block of set r: 0, or -696 when the DL holds less.
int ReadBlock(ModuleData* self, int32_t r, uint8_t* block) {
  intptr_t size = st(self)->send("TSSD"_fc, r);
  // A negative size is the store's own error code and goes to the caller unchanged. A block larger
  // than kDbaDataBlockSize is accepted, and only that many bytes are asked for.
  if (size < 0) return int(size);
  if (size < intptr_t(kDbaDataBlockSize)) return kErrArcBlockShort;
  st(self)->send("TSRD"_fc, r, block, int(kDbaDataBlockSize));
  return 0;
}

void WriteBlock(ModuleData* self, int32_t r, const uint8_t* block) {
  st(self)->send("TSWD"_fc, r, block, int(kDbaDataBlockSize));
}

// Builds the record in a local and assigns it to out only after the size and header checks have
// passed, so a failed call leaves the caller's record as it was. The answers for the name and the
// dates are not looked at: a set that lacks one of them still fetches.
int Fetch(ModuleData* self, int32_t r, DbaData* out) {
  uint8_t block[kDbaDataBlockSize];
  DbaData rec;
  if (int e = ReadBlock(self, r, block)) return e;
  if (int e = DbaDataReadBlock(&rec, block, sizeof block)) return e;
  ModuleData* s = st(self);
  s->send("TSSg"_fc, r, kNameKey, &rec.name);
  s->send("TDtG"_fc, r, kCreatedKey, &rec.created);
  s->send("TDtG"_fc, r, kModifiedKey, &rec.modified);
  // A negative answer means there is no key block to read, which the record shows as an empty one.
  // StoreKeys keeps to the same convention.
  if (s->send("TSBT"_fc, r, kKeyBlockKey, &rec.keyBlock) < 0) rec.keyBlock.SetSize(0);
  *out = rec;
  return 0;
}

// The sizes are compared first, so EqualBlock is never given a length beyond the shorter block.
bool SameBytes(const TMemory& a, const TMemory& b) {
  return a.GetSize() == b.GetSize() && EqualBlock(a.MemPtr(), b.MemPtr(), a.GetSize());
}

// Writes each of the record's keyed values that differs from the stored one; true
// when one did.
bool StoreKeys(ModuleData* self, int32_t r, const DbaData& rec) {
  ModuleData* s = st(self);
  bool changed = false;
  for (auto [key, date] : {std::pair{kCreatedKey, &rec.created}, std::pair{kModifiedKey, &rec.modified}}) {
    TDate stored;
    // A failed read counts as a difference, so a set that has no such date yet gets it written.
    if (s->send("TDtG"_fc, r, key, &stored) != 0 || stored != *date) {
      s->send("TDtS"_fc, r, key, date);
      changed = true;
    }
  }
  TString name;
  if (s->send("TSSg"_fc, r, kNameKey, &name) != 0 || name.Compare(rec.name, 0) != 0) {
    s->send("TSSs"_fc, r, kNameKey, &rec.name);
    changed = true;
  }
  TMemory keys;
  if (s->send("TSBT"_fc, r, kKeyBlockKey, &keys) < 0) keys.SetSize(0);
  if (!SameBytes(keys, rec.keyBlock)) {
    // An empty key block is stored by removing the key, not by writing zero bytes, so absent and
    // empty are one state.
    if (rec.keyBlock.GetSize()) s->send("TSBF"_fc, r, kKeyBlockKey, &rec.keyBlock);
    else s->send("TSUk"_fc, r, kKeyBlockKey);
    changed = true;
  }
  return changed;
}

// Saves the run bits first and separately, so that they never count as a change. With 0x20 stored
// and 0x24 in the record, the stored word becomes 0x24 and is written; if nothing else differs the
// compare then finds equal blocks, the answer is 0 and the views hear nothing, yet the open bit is
// kept.
intptr_t proStore(ModuleData* self, int32_t r, const DbaData* rec) {
  uint8_t stored[kDbaDataBlockSize];
  if (int e = ReadBlock(self, r, stored)) return e;
  uint32_t flags = GetLE32(stored + kFlagsAt);
  // A caller may still hold a record fetched before the set was deleted. Writing it would take
  // kApDeleted off again, so the call ends here.
  if (flags & kApDeleted) return 0;
  PutLE32(stored + kFlagsAt, (flags & ~kRunBits) | (rec->flags & kRunBits));
  WriteBlock(self, r, stored);
  uint8_t block[kDbaDataBlockSize];
  // The block is built from zeros, so bytes that no field covers are the same in each block built
  // this way and memcmp can run over the full size.
  if (int e = DbaDataWriteBlock(*rec, block, sizeof block)) return e;
  bool changed = std::memcmp(block, stored, sizeof block) != 0;
  if (changed) WriteBlock(self, r, block);
  // Called in its own statement, not joined to the test of changed, because the keys must be
  // written even when the block already differed.
  if (StoreKeys(self, r, *rec)) changed = true;
  if (!changed) return 0;
  if (ModuleData* v = views(self)) v->send("PmMd"_fc, r);
  return 1;
}

intptr_t proFetch(ModuleData* self, int32_t r, DbaData* out) { return Fetch(self, r, out); }

intptr_t proGetFlags(ModuleData* self, int32_t r) {
  uint8_t block[kDbaDataBlockSize];
  // A block that is too short reads as flags 0. proEnum therefore still lists such a set, since it
  // does not look hidden.
  if (ReadBlock(self, r, block) != 0) return 0;
  return GetLE32(block + kFlagsAt);
}

// Bits are set before they are cleared, so a bit given in both ends up clear: flags 0 with set 0x5
// and clear 0x4 become 0x1. The answer is proStore's, so changing run bits alone is saved but
// answers 0.
intptr_t proSetFlags(ModuleData* self, int32_t r, uint32_t set, uint32_t clear) {
  DbaData rec;
  if (int e = Fetch(self, r, &rec)) return e;
  rec.flags = (rec.flags | set) & ~clear;
  return proStore(self, r, &rec);
}

int32_t SetCount(ModuleData* self) { return int32_t(st(self)->send("TSLC"_fc, moduleOf(self), kListKey)); }
int32_t SetAt(ModuleData* self, int32_t i) {
  return int32_t(st(self)->send("TSLE"_fc, moduleOf(self), kListKey, i));
}

// The third argument is ignored and the parent receives kArcProSig in its place. The slice is
// cleared before the parent runs, so global is 0 and tracker null from the start.
intptr_t proSetup(ModuleData* self, ModuleData* store, intptr_t, int32_t size) {
  *apd(self) = ArcProData{};
  SliceState(self, gArcProClass) |= kSliceSetUp;
  return gArcProClass->pass("Setu"_fc, store, kArcProSig, size);
}

// With a null provider only the parent's part is done and global stays as it was. Otherwise the
// module attaches itself, asks for the refnum of 'PArc' and shows each set of the list under it.
intptr_t proStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  gArcProClass->pass("PmSt"_fc, store, provider);
  if (!provider) return 0;
  self->send("poAd"_fc, ToWord(provider));
  ArcProData* d = apd(self);
  d->global = int32_t(provider->send("PoGG"_fc, kGlobal));
  if (d->global > 0) {
    for (int32_t i = 0, n = SetCount(self); i < n; ++i) provider->send("PmSR"_fc, d->global, SetAt(self, i));
  }
  return 0;
}

// Puts the stored flags in order after an earlier run, then makes the tracker. Flags 0x464 lose
// 0x400, 0x40 and 0x4 and become 0x20, so the key block stays; flags 0x44 become 0, so the key
// block is removed. Nothing is touched when the parent's answer is 0 or less, or when the store is
// not this module's own.
intptr_t proLoaded(ModuleData* self, ModuleData* store) {
  intptr_t mod = gArcProClass->pass("XTSD"_fc, store);
  if (mod <= 0 || store != st(self)) return mod;
  for (int32_t i = 0, n = SetCount(self); i < n; ++i) {
    int32_t r = SetAt(self, i);
    uint8_t block[kDbaDataBlockSize];
    // A set whose block cannot be read is passed over, so it does not keep the others from being
    // tidied.
    if (ReadBlock(self, r, block) != 0) continue;
    uint32_t flags = GetLE32(block + kFlagsAt) & ~(kRunBits | kApMarkedBad);
    PutLE32(block + kFlagsAt, flags);
    WriteBlock(self, r, block);
    if (!(flags & (kApKeyChoice1 | kApKeyChoice2))) store->send("TSUk"_fc, r, kKeyBlockKey);
  }
  // Published only after the flags are in order. The tracker may still be null here, which does
  // not matter to UserMember, as 'ApTM' does not use it.
  gProvider.store(self);
  ArcProData* d = apd(self);
  if (ClassData* tracker = SpineLookup("@ATR"_fc)) {
    d->tracker = FromWord<ModuleData*>(tracker->send("ApSA"_fc, store, self));
    // Once the class exists its answer replaces the parent's, even when that answer is null.
    return ToWord(d->tracker);
  }
  return mod;
}

ModuleData* proTracker(ModuleData* self) { return apd(self)->tracker; }

intptr_t proPick(ModuleData* self) {
  ModuleData* t = apd(self)->tracker;
  return t ? t->send("KTGF"_fc) : kProNoController;
}

// The key, the instance and the eight further words go to the tracker unread, so their meaning is
// a matter between the sender and 'ApAc'.
intptr_t proMakeInstance(ModuleData* self, intptr_t key, intptr_t inst, intptr_t a0, intptr_t a1, intptr_t a2,
                         intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7) {
  ModuleData* t = apd(self)->tracker;
  return t ? t->send("ApAc"_fc, key, inst, a0, a1, a2, a3, a4, a5, a6, a7) : kProNoController;
}

// Fills the new DL completely before adding it to the list, so the loops over the list never meet
// a set without its block.
intptr_t proCreate(ModuleData* self, const DbaData* rec, uint32_t type, int show) {
  ModuleData* s = st(self);
  int32_t r = int32_t(s->send("TSDN"_fc, type, int(kDbaDataBlockSize), moduleOf(self)));
  if (r < 1) {
    DEBUG_FAIL();
    return r;
  }
  s->send("TSSS"_fc, r);
  uint8_t block[kDbaDataBlockSize];
  // The code can be ignored: the only failure is lack of room, and the buffer has exactly the
  // block's size.
  DbaDataWriteBlock(*rec, block, sizeof block);
  WriteBlock(self, r, block);
  StoreKeys(self, r, *rec);
  s->send("TSLA"_fc, moduleOf(self), kListKey, r);
  ModuleData* v = views(self);
  // Before proStart has a refnum for 'PArc' there is nothing to show the set under. No set is lost
  // by that, because proStart shows the whole list.
  if (show && v && apd(self)->global > 0) v->send("PmSR"_fc, apd(self)->global, r);
  return r;
}

intptr_t proDelete(ModuleData* self, int32_t r) {
  ModuleData* s = st(self);
  // The busy test comes first, so a refused delete has changed nothing.
  if (intptr_t busy = s->send("TSTB"_fc, r)) return busy;
  if (ModuleData* v = views(self)) v->send("PmHd"_fc, r);
  s->send("TSLD"_fc, moduleOf(self), kListKey, r);
  uint8_t block[kDbaDataBlockSize];
  if (ReadBlock(self, r, block) == 0) {
    // Flagged before the references are deleted, so whoever still uses the refnum sees a deleted
    // set and proStore writes nothing more to it.
    PutLE32(block + kFlagsAt, GetLE32(block + kFlagsAt) | kApDeleted);
    WriteBlock(self, r, block);
  }
  s->send("TSDR"_fc, r);
  return 0;
}

intptr_t proSwap(ModuleData* self, int32_t a, int32_t b) { return st(self)->send("TSSw"_fc, a, b); }

intptr_t proAt(ModuleData* self, int32_t index) { return index < 0 ? 0 : SetAt(self, index); }

// Counts index down over the visible sets only. With sets 5, 6 (hidden) and 7, index 1 drops to 0
// at set 5, skips 6 and returns 7. A negative index never enters the loop and gives 0.
intptr_t proEnum(ModuleData* self, int32_t index) {
  for (int32_t i = 0, n = SetCount(self); i < n && index >= 0; ++i) {
    int32_t r = SetAt(self, i);
    if (proGetFlags(self, r) & kApHidden) continue;
    if (index-- == 0) return r;
  }
  return 0;
}

// The sets matching a locate; stops after `enough` matches.
int Locate(ModuleData* self, uint32_t mask, uint32_t kindLessOne, const TString* name, uint64_t id, int enough,
           int32_t* first) {
  int found = 0;
  *first = 0;
  for (int32_t i = 0, n = SetCount(self); i < n && found < enough; ++i) {
    int32_t r = SetAt(self, i);
    DbaData rec;
    if (Fetch(self, r, &rec) != 0) continue;
    // Id 0, a null name and kindLessOne 0 each switch their own test off. The mask has no such
    // value: it must share a bit with docClass, so mask 0 matches no set.
    if (!(rec.docClass & mask) || (id && rec.uniqueId != id) || (name && !(rec.name == *name)) ||
        (kindLessOne && rec.kindLessOne != kindLessOne))
      continue;
    if (found++ == 0) *first = r;
  }
  return found;
}

intptr_t proLocate(ModuleData* self, uint32_t mask, uint32_t kindLessOne, const TString* name, uint64_t id) {
  int32_t first = 0;
  Locate(self, mask, kindLessOne, name, id, 1, &first);
  return first;
}

// Two matches are enough to know that the answer is not unique, so the search stops there. With
// three matching sets Locate returns 2 and the answer is 0.
intptr_t proLocateOnly(ModuleData* self, uint32_t mask, uint32_t kindLessOne, const TString* name, uint64_t id) {
  int32_t first = 0;
  return Locate(self, mask, kindLessOne, name, id, 2, &first) == 1 ? first : 0;
}

intptr_t proGetLocation(ModuleData* self, int32_t r, TLocHandle* out) {
  TMemory m;
  intptr_t e = st(self)->send("TSBT"_fc, r, kLocationKey, &m);
  if (e < 0) return e;
  // Imported into a local first, so out keeps its value when the stored bytes do not import.
  TLocHandle h;
  int n = h.Import(m.MemPtr(), int(m.GetSize()));
  if (n < 0) return n;
  *out = h;
  return 0;
}

intptr_t proSetLocation(ModuleData* self, int32_t r, const TLocHandle* loc) {
  TMemory m;
  int size = loc->StoreSize();
  if (size < 0) return size;
  if (!m.SetSize(size_t(size))) return kErrNoMemory;
  // The store is written only after the export succeeded, so a failure leaves the previous
  // location in place.
  int n = loc->Export(m.MemPtr(), size);
  if (n < 0) return n;
  st(self)->send("TSBF"_fc, r, kLocationKey, &m);
  return 0;
}

// Shortens from the end, so the members that remain keep their indexes: going from 5 to 3 removes
// index 4, then 3. Growth appends members without id or name for proSetMember to fill. When a DL
// cannot be made its code is returned, and the members added before it stay.
intptr_t proSetMemberCount(ModuleData* self, int32_t r, int32_t count) {
  ModuleData* s = st(self);
  int32_t n = int32_t(s->send("TSLC"_fc, r, kMembersKey));
  while (n > count) {
    --n;
    int32_t m = int32_t(s->send("TSLE"_fc, r, kMembersKey, n));
    s->send("TSLD"_fc, r, kMembersKey, m);
    s->send("TSDR"_fc, m);
  }
  while (n < count) {
    int32_t m = int32_t(s->send("TSDN"_fc, kMemberType, 4, r));
    if (m < 1) return m;
    s->send("TSLA"_fc, r, kMembersKey, m);
    ++n;
  }
  return count;
}

// The list must already reach the index, so 'ApSC' comes first; a missing member answers 0 and
// stores nothing. Only the low word of the id is kept: id 0x100000005 reads back as 5.
intptr_t proSetMember(ModuleData* self, int32_t r, int32_t index, uint32_t idLow, uint32_t, const TString* name) {
  ModuleData* s = st(self);
  int32_t m = index < 0 ? 0 : int32_t(s->send("TSLE"_fc, r, kMembersKey, index));
  if (m <= 0) return m;
  s->send("TSVS"_fc, m, kMemberIdKey, int(idLow));
  // A null or empty name leaves the stored one alone, so an id can be updated by itself.
  if (name && name->Length()) s->send("TSSs"_fc, m, kMemberNameKey, name);
  return 0;
}

intptr_t proGetMember(ModuleData* self, int32_t r, int32_t index, uint64_t* id, TString* name) {
  *id = 0;
  name->Clear();
  ModuleData* s = st(self);
  int32_t m = index < 0 ? 0 : int32_t(s->send("TSLE"_fc, r, kMembersKey, index));
  if (m <= 0) return m;
  int low = 0;
  // The cast to uint32_t prevents sign extension: a stored -1 gives 0xFFFFFFFF, not a 64-bit value
  // of all ones.
  if (s->send("TSVG"_fc, m, kMemberIdKey, &low) == 0) *id = uint32_t(low);
  return s->send("TSSg"_fc, m, kMemberNameKey, name);
}

// Looks for a set whose member at the index carries the id, and remembers in result whether any
// set came into question at all. The high id word is not compared because members store only the
// low one.
intptr_t proMediumOwner(ModuleData* self, const TString* setName, const TString* mediaName, int32_t index, uint32_t,
                        uint32_t idLow, uint32_t) {
  intptr_t result = 0;
  for (int32_t i = 0, n = SetCount(self); i < n; ++i) {
    int32_t r = SetAt(self, i);
    uint64_t id = 0;
    TString member;
    proGetMember(self, r, index, &id, &member);
    DbaData rec;
    Fetch(self, r, &rec);
    // A set is passed over only when both names are given and both differ, so either a matching
    // member name or a matching set name is enough. With one of them null, every set comes into
    // question.
    if (setName && mediaName && member.Compare(*mediaName, 0) != 0 && rec.name.Compare(*setName, 0) != 0) continue;
    result = -1;
    // An idLow of 0 never matches, so such a call can answer only -1 or 0.
    if (idLow && idLow == uint32_t(id)) return r;
  }
  return result;
}

// 'ApPE' (refnum, name): whether the device library takes the name for a set of the
// set's kind; with no name (the executions pass none, or an empty text to fill), the
// set's own name, so that a set's device is preflighted as it is.
intptr_t proPreflight(ModuleData* self, int32_t r, const TString* name) {
  DbaData rec;
  if (int e = Fetch(self, r, &rec)) return e;
  if (name && name->Length() > 0) return DevPreflight(rec.kind, name);
  TString own;
  // Name kind 0 gives the stored name alone, without glyph or date.
  self->send("PGNm"_fc, r, &own, 0);
  return DevPreflight(rec.kind, &own);
}

int GlyphOf(uint32_t kind) {
  switch (kind) {
    case kArcKindFile: return 20602;
    case kArcKindCDR: return 20619;
    case kArcKindDisk: return 20616;
    case kArcKindTape: return 20621;
    // A kind outside the four still goes through the glyph text, with -1 as its number.
    default: return -1;
  }
}

TString Formatted(uint32_t key, std::initializer_list<intptr_t> args) { return ArcText(kTextGroup, key, args); }

void GlyphText(uint32_t kind, TString* out) { *out = Formatted("Glyf"_fc, {GlyphOf(kind)}); }

intptr_t proGlyph(ModuleData* self, int32_t r, TString* out) {
  DbaData rec;
  if (int e = Fetch(self, r, &rec)) return e;
  GlyphText(rec.kind, out);
  return 0;
}

// Only the low byte of kind chooses the form. Values 0, 1 and 4 are handled directly; the rest add
// to base to find a format text, so kind 0x102 uses base + 2. The short and the long names differ
// only in that base.
intptr_t DisplayName(ModuleData* self, int32_t r, TString* out, uint32_t kind, uint32_t base) {
  DbaData rec;
  if (int e = Fetch(self, r, &rec)) return e;
  const uint32_t k = kind & 0xFF;
  TString glyph;
  GlyphText(rec.kind, &glyph);
  if (k == 0) {
    *out = rec.name;
  } else if (k == 1) {
    *out = glyph;
  } else if (k == 4) {
    *out = LoadKString(kTextGroup, rec.kind);
  } else {
    const intptr_t when = ArcDateWord(rec.modified);
    // A set whose modified date is still the default gets a fixed text instead of a formatted
    // empty date.
    TString date = rec.modified.IsDefault() ? LoadKString(kTextGroup, "DaNv"_fc) : Formatted("DaDT"_fc, {when, when});
    *out = Formatted(base + k, {ToWord(&glyph), ToWord(&rec.name), ToWord(&date)});
  }
  return 0;
}

intptr_t proName(ModuleData* self, int32_t r, TString* out, uint32_t kind) {
  return DisplayName(self, r, out, kind, "Da00"_fc);
}

intptr_t proLongName(ModuleData* self, int32_t r, TString* out, uint32_t kind) {
  return DisplayName(self, r, out, kind, "DaM0"_fc);
}

intptr_t proAttributes(ModuleData*, int32_t) { return 0x00400401; }

// The answer is 0x20, or 0x25 when 'PInB' gives 0; the question 'RAbl' adds 0x10000 to either.
intptr_t proAbilities(ModuleData* self, int32_t r, uint32_t* out, uint32_t question) {
  uint32_t f = 0x20;
  if (self->send("PInB"_fc, r) == 0) f |= 0x1 | 0x4;
  if (question == "RAbl"_fc) f |= 0x10000;
  *out = f;
  return 0;
}

void proPreDispose(ModuleData*) { gArcProClass->pass("PDsP"_fc); }

intptr_t proDispose(ModuleData* self) {
  ModuleData* me = self;
  // Withdraws the pointer only while it still names this instance, so disposing of one provider
  // does not unpublish another. The local is needed because a failed exchange overwrites it.
  gProvider.compare_exchange_strong(me, nullptr);
  SliceState(self, gArcProClass) |= kSliceTornDown;
  return gArcProClass->pass("Dspo"_fc);
}

void ArcProClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<proSetup>);
  ModDefine(cls, "PmSt"_fc, Hnd<proStart>);
  ModDefine(cls, "XTSD"_fc, Hnd<proLoaded>);
  ModDefine(cls, "ApCl"_fc, Hnd<proTracker>);
  ModDefine(cls, "ApCr"_fc, Hnd<proCreate>);
  ModDefine(cls, "ApDt"_fc, Hnd<proDelete>);
  // Shares its handler with 'ApDt', so a change to proDelete reaches both selectors.
  ModDefine(cls, "PFog"_fc, Hnd<proDelete>);
  ModDefine(cls, "ApFc"_fc, Hnd<proFetch>);
  ModDefine(cls, "ApSt"_fc, Hnd<proStore>);
  ModDefine(cls, "ApGF"_fc, Hnd<proGetFlags>);
  ModDefine(cls, "ApSF"_fc, Hnd<proSetFlags>);
  ModDefine(cls, "ApSR"_fc, Hnd<proSwap>);
  ModDefine(cls, "ApAE"_fc, Hnd<proAt>);
  ModDefine(cls, "ApEn"_fc, Hnd<proEnum>);
  ModDefine(cls, "ApLt"_fc, Hnd<proLocate>);
  ModDefine(cls, "ApLU"_fc, Hnd<proLocateOnly>);
  ModDefine(cls, "ApLF"_fc, Hnd<proGetLocation>);
  ModDefine(cls, "ApLS"_fc, Hnd<proSetLocation>);
  ModDefine(cls, "ApSC"_fc, Hnd<proSetMemberCount>);
  ModDefine(cls, "ApSM"_fc, Hnd<proSetMember>);
  ModDefine(cls, "ApMG"_fc, Hnd<proGetMember>);
  ModDefine(cls, "ApTM"_fc, Hnd<proMediumOwner>);
  ModDefine(cls, "ApPE"_fc, Hnd<proPreflight>);
  ModDefine(cls, "ApGi"_fc, Hnd<proPick>);
  ModDefine(cls, "ApGS"_fc, Hnd<proGlyph>);
  ModDefine(cls, "PmIM"_fc, Hnd<proMakeInstance>);
  ModDefine(cls, "PGNm"_fc, Hnd<proName>);
  ModDefine(cls, "PGMN"_fc, Hnd<proLongName>);
  ModDefine(cls, "PGAb"_fc, Hnd<proAttributes>);
  ModDefine(cls, "PAbl"_fc, Hnd<proAbilities>);
  ModDefine(cls, "PDsP"_fc, Hnd<proPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<proDispose>);
  cls->send("poAd"_fc, "@ALM"_fc);
}

void ArcProBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@APR"_fc, 0, sizeof(ArcProData), ArcProClassBuild, &gArcProClass);
}

// The initializer runs with the program's other globals and ties ArcProBootProc to '@DMD'. That
// procedure hands gArcProClass to ModBootClass, and the handlers above depend on the pointer for
// their slice and their parent calls.
ModuleData* gArcProBoot = MakeBoot("@DMD"_fc, ArcProBootProc);

}  // namespace

int UserMember(const TString* mediaName, uint32_t kind, uint64_t mediumId) {
  // Loaded once, so the test and the later send use the same pointer.
  ModuleData* provider = gProvider.load();
  if (!provider || !mediaName) return 0;
  int32_t number = 0;
  TString setName;
  const intptr_t words[] = {ToWord(&number), ToWord(&setName)};
  // Both parts must scan: "2-Daily" gives number 2 and set name "Daily", and the provider is asked
  // for member index 1, as the names count from 1 and the list from 0.
  if (mediaName->SScanf(TString(u"%d-%s"), words) != 2) return 0;
  return int(provider->send("ApTM"_fc, &setName, mediaName, number - 1, kind, uint32_t(mediumId),
                            uint32_t(mediumId >> 32)));
}
