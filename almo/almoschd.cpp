// Record data and dates of the schedule controllers.
#include "almo/almoschd.h"

#include "almo/almo.h"

namespace {

// Wraps the store's data and date selectors for the schedule controllers; the size is checked
// before data is copied because the store's read and write handlers return no result, and a failed
// size query passes its error on.
int checkSize(ModuleData* store, int32_t dl, int size) {
  const intptr_t n = store->send("TSSD"_fc, dl);
  if (n < 0) return int(n);
  return n == size ? 0 : kAlmoDamaged;
}

}  // namespace

int SchedReadData(ModuleData* store, int32_t dl, uint8_t* buf, int size) {
  if (int e = checkSize(store, dl, size)) return e;
  store->send("TSRD"_fc, dl, buf, size);
  return 0;
}

int SchedWriteData(ModuleData* store, int32_t dl, const uint8_t* buf, int size) {
  if (int e = checkSize(store, dl, size)) return e;
  store->send("TSWD"_fc, dl, buf, size);
  return 0;
}

intptr_t SchedGetDate(ModuleData* store, int32_t dl, uint32_t key, TDate* out) {
  out->Reset();
  return store->send("TDtG"_fc, dl, key, out);
}

intptr_t SchedSetDate(ModuleData* store, int32_t dl, uint32_t key, const TDate* d) {
  if (!d) {
    // Answers 0 whatever the removal gives.
    store->send("TSUk"_fc, dl, key);
    return 0;
  }
  const intptr_t r = store->send("TDtS"_fc, dl, key, d);
  // Positive answers become 0, so callers see just errors.
  return r < 0 ? r : 0;
}
