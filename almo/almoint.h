// Helpers shared by the store's modules; outside the store's interface.
#pragma once

#include <cstdint>
#include <cstring>

#include "almo/almo.h"
#include "spine/debuglog.h"
#include "spine/vstore.h"

// Little-endian fields, read and written byte by byte.

// Offsets of the record header's fields.
constexpr uint32_t kDLType = 0;
constexpr uint32_t kDLFlags = 4;
constexpr uint32_t kDLOwner = 8;
constexpr uint32_t kDLDataSize = 12;
constexpr uint32_t kDLCount = 16;

// One 12-byte item.
struct DLItem {
  int32_t refnum;
  int32_t value;
  uint32_t key;
};

inline int32_t itemKind(const DLItem& it) { return it.value & kKindMask; }
// True for the kinds whose element belongs to the item.
inline bool kindOwns(int32_t kind) {
  return kind == kKindBlock || kind == kKindKeyList || kind == kKindWeakList;
}
inline bool kindNamesDL(int32_t kind) {
  return kind == kKindThread || kind == kKindAttribute || kind == kKindWeakRef;
}
inline bool kindIsList(int32_t kind) { return kind == kKindKeyList || kind == kKindWeakList; }
inline bool kindKnown(int32_t kind) { return kindOwns(kind) || kindNamesDL(kind); }
// Every byte of a key or type lies in 0x20..0x7E.
inline bool fourCharOk(uint32_t c) {
  for (int i = 0; i < 4; ++i) {
    uint8_t b = uint8_t(c >> (8 * i));
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

// A record opened for reading: its bytes and header, checked against its size.
// Valid until the next change of the space.
struct DLRec {
  int32_t refnum = 0;
  uint8_t* p = nullptr;
  uint32_t size = 0;
  uint32_t type = 0;
  uint16_t flags = 0;
  uint32_t owner = 0;
  uint32_t dataSize = 0;
  uint32_t count = 0;

  uint8_t* data() const { return p + kDLHeaderSize; }
  uint8_t* itemPtr(uint32_t i) const { return p + kDLHeaderSize + dataSize + kDLItemSize * i; }
  DLItem item(uint32_t i) const {
    const uint8_t* q = itemPtr(i);
    return DLItem{int32_t(GetLE32(q)), int32_t(GetLE32(q + 4)), GetLE32(q + 8)};
  }
  void setItem(uint32_t i, const DLItem& it) const {
    uint8_t* q = itemPtr(i);
    PutLE32(q, uint32_t(it.refnum));
    PutLE32(q + 4, uint32_t(it.value));
    PutLE32(q + 8, it.key);
  }
  // The index of the item of key (scanning from the last), or kAlmoNoKey.
  int find(uint32_t key) const {
    for (uint32_t i = count; i-- > 0;) {
      if (GetLE32(itemPtr(i) + 8) == key) return int(i);
    }
    return kAlmoNoKey;
  }
  void setFlags(uint16_t f) {
    flags = f;
    PutLE16(p + kDLFlags, f);
  }
  void setOwner(uint32_t o) {
    owner = o;
    PutLE32(p + kDLOwner, o);
  }
};

inline AlmoData* ald(ModuleData* self) { return AlmoDataOf(self); }
// The handle's memory: the store's element space.
inline TMemory* almoMem(ModuleData* self) { return SliceOf<VHandleData>(self, gVHandleClass)->memory; }
inline ElementSpace almoSpace(ModuleData* self) { return ElementSpace(almoMem(self)); }

// Opens record dl. Every item access goes through here: a record whose counts
// overreach its element is refused. 0, or kAlmoDamaged.
int dlOpen(ModuleData* self, int32_t dl, DLRec* r);
// Records damage code unless some is recorded already; answers the damage.
int almoSetDamage(ModuleData* self, int code);
// Checks a record fully (type, size, keys, kinds): 0 or kAlmoDamaged.
int dlCheck(ModuleData* self, int32_t dl);
// dlCheck when the check depth is above 0.
inline void dlCheckIf(ModuleData* self, int32_t dl) {
  if (ald(self)->checkDepth > 0) dlCheck(self, dl);
}
// Counts one change; every kAlmoCollectEvery-th runs a collection.
void almoCountChange(ModuleData* self);

// True when n names an element of the space.
bool elementExists(ModuleData* self, int32_t n);
// A key or type a writer is asked to store: 0 when each byte lies in 0x20..0x7E,
// else kAlmoDamaged with a Debug report. A record holding another would fail
// every later check, and so every save; writers ask before changing anything.
int fourCharCheck(uint32_t c);
// A refnum an item or list entry is to name: 0 when it names an element and, for
// a record (record true), one that opens with a type in range. Else
// kErrBadArgument (no element) or kAlmoDamaged, with a Debug report.
int linkTargetCheck(ModuleData* self, int32_t refnum, bool record);
// Links {refnum, value} under key in dl (inserted in key order, or replacing the
// item and freeing an element the old one owned). 0 or an error; a bad key and
// a refnum that fails linkTargetCheck are refused.
int dlLink(ModuleData* self, int32_t dl, uint32_t key, int32_t refnum, int32_t value);
// Removes the item of key and what it owns; counts a change. Nothing when absent.
void dlUnlink(ModuleData* self, int32_t dl, uint32_t key);
// Takes item at out of dl (items move down, dl shrinks); its element stays.
void dlRemoveItemAt(ModuleData* self, int32_t dl, uint32_t at);
// Takes entry i out of a list element (later entries move down).
void listRemoveAt(ModuleData* self, int32_t elem, int32_t i);
// The item of key in dl: 0, kAlmoNoKey or kAlmoDamaged.
int dlGetItem(ModuleData* self, int32_t dl, uint32_t key, DLItem* out);
// The element owned by the item of key when it has that kind: its refnum, or
// kAlmoNoKey / kAlmoWrongKind / kAlmoDamaged.
int32_t dlOwned(ModuleData* self, int32_t dl, uint32_t key, int32_t kind);
// Writes n bytes (buf may be null: zeros) as the element of key with kind,
// reusing the item's element when it has that kind. *elem = the element. A bad
// key is refused.
int dlWriteOwned(ModuleData* self, int32_t dl, uint32_t key, int32_t kind, const void* buf, uint32_t n,
                 int32_t* elem);
// A new record: counts a change, keeps it. Its refnum or an error (<= 0); a bad
// type is refused.
int32_t dlNew(ModuleData* self, uint32_t type, uint32_t dataSize, uint32_t owner);
void dlKeep(ModuleData* self, int32_t dl);
void dlUnkeep(ModuleData* self, int32_t dl);
// The entries of a list element (4-byte refnums): count, and entry i.
int32_t listCount(ModuleData* self, int32_t elem);
int32_t listEntry(ModuleData* self, int32_t elem, int32_t i);
void listSetEntry(ModuleData* self, int32_t elem, int32_t i, int32_t v);

// The module records listed in the root's 'mods', in order (refnums).
std::vector<int32_t> almoModules(ModuleData* self);

// The mark walk of the collector and checker.
enum class MarkMode { kFull, kLinks };
int almoMark(ModuleData* self, int32_t dl, int depth, MarkMode mode);
// Collects unreachable records and chunk values: 0 or kAlmoDamaged.
int almoCollect(ModuleData* self);

// Handler tables of the modules, each defined on the class at build.
void almoDefineRecords(ClassData* cls);
void almoDefineItems(ClassData* cls);
void almoDefineMaintenance(ClassData* cls);
void almoDefineTransfer(ClassData* cls);
