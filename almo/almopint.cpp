// Record and text helpers of the provider controllers.
#include "almo/almopint.h"

#include "almo/almo.h"
#include "almo/almoint.h"

// Reads, writes and copies the small records and texts the provider controllers share. typeRecord
// looks up a record under a key and makes it only on request; writeHeaded and readWord move record
// data through a 24-byte buffer and refuse sizes that do not fit.
int32_t typeRecord(ModuleData* store, int32_t module, uint32_t key, int dataSize, bool make, uint32_t type) {
  int t = 0;
  if (module > 0 && store->send("TSHG"_fc, module, key, &t) == 0 && t > 0) return t;
  if (!make || module <= 0) return 0;
  int32_t dl = int32_t(store->send("TSDN"_fc, type, dataSize, 0));
  if (dl <= 0) return 0;
  store->send("TSSS"_fc, dl);
  return store->send("TSHS"_fc, module, key, dl) == 0 ? dl : 0;
}

void writeHeaded(ModuleData* store, int32_t dl, int dataSize, uint32_t tag, uint32_t group, const uint32_t* flags) {
  uint8_t b[24] = {};
  if (dataSize > int(sizeof b) || dataSize < 16) return;
  // Read first, so that the bytes past the written fields, and the flags when none are given,
  // survive the write.
  store->send("TSRD"_fc, dl, b, dataSize);
  _initpersist(b, tag, 256, 256);
  PutLE32(b + 8, group);
  if (flags) PutLE32(b + 12, *flags);
  store->send("TSWD"_fc, dl, b, dataSize);
}

uint32_t readWord(ModuleData* store, int32_t dl, int dataSize, int offset) {
  uint8_t b[24] = {};
  if (dl <= 0 || dataSize > int(sizeof b) || offset + 4 > dataSize) return 0;
  if (store->send("TSSD"_fc, dl) != dataSize) return 0;
  store->send("TSRD"_fc, dl, b, dataSize);
  return GetLE32(b + offset);
}

intptr_t loadKindText(int32_t group, uint32_t key, int32_t kind, TString* out) {
  // kind is added to the code's last character: 'PcN0' with kind 2 looks up 'PcN2'.
  if (FindKString(group & 0xFFFF, key + uint32_t(kind), out)) return 0;
  out->Clear();
  return kAlmoNoKey;
}

void copyMemory(const TMemory& from, TMemory* to) {
  if (!to->SetSize(from.GetSize())) {
    DEBUG_FAIL();
    return;
  }
  if (from.GetSize()) BlockMove(from.MemPtr(), to->MemPtr(), from.GetSize());
}
