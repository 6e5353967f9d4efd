// The exported forms of the backup server's table records (SERVER.md).
#include <cstring>

#include "foreman/xtg.h"

namespace {

// Little-endian writer and reader over a byte buffer of known room.
struct Out {
  uint8_t* p;
  void word(int32_t v) {
    const uint32_t u = uint32_t(v);
    // Shifting an unsigned copy gives the same bytes whatever the byte order of the host:
    // 0x01020304 is stored as 04 03 02 01, and a negative value keeps its bit pattern.
    for (int i = 0; i < 4; ++i) *p++ = uint8_t(u >> (8 * i));
  }
  void date(const TDate& d) {
    d.Export(p, TDate::kStoreSize);
    p += TDate::kStoreSize;
  }
};
// Nothing here checks the end of the buffer, so the importers compare its size with the record's
// before they make a reader.
struct In {
  const uint8_t* p;
  int code = 0;
  int32_t word() {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= uint32_t(*p++) << (8 * i);
    return int32_t(u);
  }
  TDate date() {
    TDate d;
    const int r = d.Import(p, TDate::kStoreSize);
    // The first failure is kept and reading goes on, so a record with two bad dates reports the
    // earlier one, and p still moves past the slot.
    if (r < 0 && code == 0) code = r;
    p += TDate::kStoreSize;
    return d;
  }
};

}  // namespace

int ExtgExportScript(const ScriptItem& r, void* buf, int size) {
  if (size < kScriptItemSize) return kErrStoreRoom;
  Out o{static_cast<uint8_t*>(buf)};
  // The order of these calls is the stored layout, and ExtgImportScript has to read in the same
  // order.
  o.word(r.entry), o.word(r.state), o.word(r.spare);
  o.date(r.nextChange);
  o.word(r.nextChangeKind);
  o.date(r.nextOpening);
  o.word(r.script), o.word(r.todFlags);
  return kScriptItemSize;
}

int ExtgExportDest(const DestItem& r, void* buf, int size) {
  if (size < kDestItemSize) return kErrStoreRoom;
  Out o{static_cast<uint8_t*>(buf)};
  o.word(r.entry), o.word(r.state), o.word(r.lastResult), o.word(r.storageSet), o.word(r.spare);
  return kDestItemSize;
}

int ExtgExportTrig(const TrigItem& r, void* buf, int size) {
  if (size < kTrigItemSize) return kErrStoreRoom;
  Out o{static_cast<uint8_t*>(buf)};
  for (int32_t w : {r.entry, r.scriptEntry, r.state, int32_t(r.flags), r.runItems, r.script, r.client, r.volume,
                    r.latestEvent, r.destination, r.sortClass})
    o.word(w);
  for (const TDate* d : {&r.lastCheck, &r.due, &r.latestRun, &r.requested, &r.latestExecution}) o.date(*d);
  // Just the lengths of the two lists are stored, a null list as 0.
  o.word(r.events ? r.events->Count() : 0);
  o.word(r.volumes ? r.volumes->Count() : 0);
  return kTrigItemSize;
}

int ExtgImportScript(ScriptItem* r, const void* buf, int size) {
  if (size < kScriptItemSize) return kErrStoreShort;
  In in{static_cast<const uint8_t*>(buf)};
  ScriptItem v;
  v.entry = in.word(), v.state = in.word(), v.spare = in.word();
  v.nextChange = in.date();
  v.nextChangeKind = in.word();
  v.nextOpening = in.date();
  v.script = in.word(), v.todFlags = in.word();
  // The caller's record is assigned after this test, so a bad date leaves it as it was.
  if (in.code) return in.code;
  *r = v;
  return kScriptItemSize;
}

int ExtgImportDest(DestItem* r, const void* buf, int size) {
  if (size < kDestItemSize) return kErrStoreShort;
  In in{static_cast<const uint8_t*>(buf)};
  DestItem v;
  v.entry = in.word(), v.state = in.word(), v.lastResult = in.word(), v.storageSet = in.word(), v.spare = in.word();
  *r = v;
  return kDestItemSize;
}

int ExtgImportTrig(TrigItem* r, const void* buf, int size) {
  if (size < kTrigItemSize) return kErrStoreShort;
  In in{static_cast<const uint8_t*>(buf)};
  TrigItem v;
  v.entry = in.word(), v.scriptEntry = in.word(), v.state = in.word(), v.flags = uint32_t(in.word());
  v.runItems = in.word(), v.script = in.word(), v.client = in.word(), v.volume = in.word();
  v.latestEvent = in.word(), v.destination = in.word(), v.sortClass = in.word();
  v.lastCheck = in.date(), v.due = in.date(), v.latestRun = in.date(), v.requested = in.date();
  v.latestExecution = in.date();
  // The two list counts that ExtgExportTrig writes last are not read back, but the returned size
  // is the exporter's, so a caller stepping by it keeps in step.
  if (in.code) return in.code;
  *r = v;
  return kTrigItemSize;
}
