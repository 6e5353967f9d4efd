// HfsTree '@ths': the HFS catalog tree. It adds the persist stamp 'hft.' (versions 256
// and 272) to MacTree: on the top record, with a copy at offset 68 whose second
// version MacTree reads, and on every abstract record, refusing records of another stamp.
#include <cstring>

#include "hfsdisk/mactree.h"
#include "tree/treeclass.h"

// Wraps inherited tree handlers with a persist stamp. Records going out through 'Tgaf', 'Tgad' and
// 'Tgat' are stamped after the classes above have filled them; records coming in through 'Taaf',
// 'Taad', 'Ta2i' and 'Tsat' are tested before those classes see them. The top record is stamped
// anew after setup, a successful 'Tnew' and 'Tchg'. Each handler reaches the inherited one through
// gHfsTreeClass, which the boot procedure must have set.
ClassData* gHfsTreeClass = nullptr;

using namespace hfstree;
using namespace treefmt;

namespace {
// Item 1 of the node space is the top record. It must already exist and reach past the header
// copy, as neither is checked here.
void StampTop(ModuleData* self) {
  auto* top = static_cast<uint8_t*>(TreeNodeSpace(self)->Space().LmGet(1));
  _initpersist(top, kTag, int16_t(kVersion1), int16_t(kVersion2));
  // Copied after the stamp is written, so both headers hold the same bytes.
  std::memcpy(top + kTopHeaderCopy, top, kPersistHeaderSize);
}
// Answers 0 for an accepted header. The length is tested first so that _checkpersist is not given
// a block shorter than a header; null and short blocks get the same code.
int CheckHeader(const void* block, size_t len) {
  if (!block || len < kPersistHeaderSize) return kErrPersistMalformed;
  return _checkpersist(block, kTag, kVersion1, kVersion2);
}
// Hands r back unchanged in every case. A failed call, a null mem or one too small for a header is
// left unstamped; otherwise the header overwrites the record's first bytes.
int Stamped(int r, TMemory* mem) {
  if (r == 0 && mem && mem->GetSize() >= kPersistHeaderSize)
    _initpersist(mem->MemPtr(), kTag, int16_t(kVersion1), int16_t(kVersion2));
  return r;
}

intptr_t thfsSetup(ModuleData* self) {
  // Marked before the pass, so the flag is already set while the inherited setup runs.
  SliceState(self, gHfsTreeClass) |= kSliceSetUp;
  const intptr_t r = gHfsTreeClass->pass("Setu"_fc);
  StampTop(self);
  return r;
}
intptr_t thfsDispose(ModuleData* self) {
  SliceState(self, gHfsTreeClass) |= kSliceTornDown;
  return gHfsTreeClass->pass("Dspo"_fc);
}
// 'Tnew' and 'Tchg' stamp the top record after the classes above have made it.
int thfsNew(ModuleData* self, uint32_t kind, const TTreeDate* date) {
  const int r = int(gHfsTreeClass->pass("Tnew"_fc, kind, date));
  // On a failure the top record is not touched, since it may not have been made.
  if (r == 0) StampTop(self);
  return r;
}
intptr_t thfsChanged(ModuleData* self) {
  const intptr_t r = gHfsTreeClass->pass("Tchg"_fc);
  // Stamping comes after the pass, so that the header written here is the one that stays.
  StampTop(self);
  return r;
}
int thfsAddAbstractFile(ModuleData*, int32_t parent, const uint8_t* form, uint32_t len, uint32_t posLo,
                        uint32_t posHi, uint32_t lenLo, uint32_t lenHi, int32_t* out) {
  // A refused form returns its code before the pass, so the inherited handler adds no node for it.
  if (int e = CheckHeader(form, len)) return e;
  return int(gHfsTreeClass->pass("Taaf"_fc, parent, form, len, posLo, posHi, lenLo, lenHi, out));
}
int thfsAddAbstractDir(ModuleData*, int32_t parent, const uint8_t* form, uint32_t len, int32_t* out) {
  if (int e = CheckHeader(form, len)) return e;
  return int(gHfsTreeClass->pass("Taad"_fc, parent, form, len, out));
}
int thfsAbstract2Info(ModuleData*, const uint8_t* form, uint32_t len, TreeNodeInfo* info) {
  if (int e = CheckHeader(form, len)) return e;
  return int(gHfsTreeClass->pass("Ta2i"_fc, form, len, info));
}
int thfsGetAbstractFile(ModuleData*, int32_t ref, TMemory* mem, uint32_t* outLen) {
  return Stamped(int(gHfsTreeClass->pass("Tgaf"_fc, ref, mem, outLen)), mem);
}
int thfsGetAbstractDir(ModuleData*, int32_t ref, TMemory* mem, uint32_t* outLen) {
  return Stamped(int(gHfsTreeClass->pass("Tgad"_fc, ref, mem, outLen)), mem);
}
int thfsGetAbstractTopInfo(ModuleData*, TMemory* mem, uint32_t* outLen) {
  return Stamped(int(gHfsTreeClass->pass("Tgat"_fc, mem, outLen)), mem);
}
int thfsSetAbstractTopInfo(ModuleData*, const TMemory* mem, uint32_t flags) {
  // Tested before MemPtr and GetSize are called on it. A null mem thus answers kTreeBadRef, while
  // one too short for a header answers kErrPersistMalformed.
  if (!mem) return kTreeBadRef;
  if (int e = CheckHeader(mem->MemPtr(), mem->GetSize())) return e;
  return int(gHfsTreeClass->pass("Tsat"_fc, mem, flags));
}

void HfsTreeClassBuild(ClassData* cls) {
  const struct {
    uint32_t sel;
    Handler h;
  } table[] = {
      {"Setu"_fc, Hnd<thfsSetup>},           {"Dspo"_fc, Hnd<thfsDispose>},
      {"Tnew"_fc, Hnd<thfsNew>},             {"Tchg"_fc, Hnd<thfsChanged>},
      {"Taaf"_fc, Hnd<thfsAddAbstractFile>}, {"Taad"_fc, Hnd<thfsAddAbstractDir>},
      {"Ta2i"_fc, Hnd<thfsAbstract2Info>},   {"Tgaf"_fc, Hnd<thfsGetAbstractFile>},
      {"Tgad"_fc, Hnd<thfsGetAbstractDir>},  {"Tgat"_fc, Hnd<thfsGetAbstractTopInfo>},
      {"Tsat"_fc, Hnd<thfsSetAbstractTopInfo>},
  };
  for (const auto& e : table) ModDefine(cls, e.sel, e.h);
}
// Hangs the class under '@tms', whose handlers the passes above reach.
ModuleData* gHfsTreeBoot = MakeBoot("@tms"_fc, HfsTreeBootProc);
}  // namespace

void HfsTreeBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@ths"_fc, 1, 16, HfsTreeClassBuild, &gHfsTreeClass);
}
