// '@ALS': the storage-set lists of scripts, with the snapshot chosen for each.
#include "vaults/arcs.h"

#include "almo/almocsp.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "vaults/arcrec.h"
#include "vaults/arctext.h"

// Adds a remembered snapshot to the script list class it is derived from. Setup records the store,
// and the snapshot handlers later read and write a block and three keys there, on the list's first
// item. The name and summary handlers run the base's handler first and then append text, the name
// handler by reading the snapshot back. Setup must therefore have run before a snapshot is read or
// set.
ClassData* gArcsClass = nullptr;

namespace {

constexpr uint32_t kListKey = "ARC#"_fc;
constexpr int kTextGroup = 17765;
constexpr uint32_t kSnapKey = "Snap"_fc;
constexpr uint32_t kSnapDate = "SnDt"_fc;
constexpr uint32_t kSnapVolume = "SnVn"_fc;
constexpr uint32_t kSnapClient = "SnRn"_fc;
constexpr unsigned kSnapLogCode = 1797;

// The lists' data, guarded like the controller's by its store's monitor.
struct ArcsData {
  ModuleData* store;
};

ModuleData* storeOf(ModuleData* self) { return SliceOf<ArcsData>(self, gArcsClass)->store; }

// The base is set up first with the store and list key; its result is returned unchanged.
intptr_t arcsSetup(ModuleData* self, ModuleData* store) {
  intptr_t r = gArcsClass->pass("Setu"_fc, store, kListKey);
  CSpecDataOf(self)->textGroup = kTextGroup;
  SliceOf<ArcsData>(self, gArcsClass)->store = store;
  SliceState(self, gArcsClass) |= kSliceSetUp;
  return r;
}

intptr_t arcsDispose(ModuleData* self) {
  SliceState(self, gArcsClass) |= kSliceTornDown;
  return gArcsClass->pass("Dspo"_fc);
}

intptr_t arcsGetSnap(ModuleData* self, int32_t l, SnapBlock* out) {
  out->Reset();
  ModuleData* st = storeOf(self);
  RNList items;
  self->send("CsGL"_fc, l, &items);
  // A list without items falls back to the list record itself, so the same keys are then read from
  // l.
  int32_t item = items.Enum(0) ? items.Enum(0) : l;
  TMemory m;
  if (intptr_t r = st->send("TSBT"_fc, item, kSnapKey, &m); r < 0) return r;
  if (int r = SnapBlockReadBlock(out, static_cast<const uint8_t*>(m.MemPtr()), m.GetSize())) return r;
  struct Read {
    intptr_t code;
    const char* line;
  };
  // All three reads are sent before any code is looked at, so a failed date still leaves the names
  // filled where their reads succeed. The first failure in this order is logged and returned.
  const Read reads[] = {
      {st->send("TDtG"_fc, item, kSnapDate, &out->snapDate), "aconGetSnap: can't get date, %E"},
      {st->send("TSSg"_fc, item, kSnapVolume, &out->volumeName), "aconGetSnap: can't get vname string, %E"},
      {st->send("TSSg"_fc, item, kSnapClient, &out->clientName), "aconGetSnap: can't get rname string, %E"},
  };
  for (const Read& r : reads) {
    if (r.code) {
      DebugLogf(kSnapLogCode, r.line, r.code);
      return r.code;
    }
  }
  // The set is not part of the stored block, so it is asked from the list item.
  out->setRefnum = int32_t(self->send("CsIP"_fc, item));
  return 0;
}

intptr_t arcsSetSnap(ModuleData* self, int32_t l, const SnapBlock* snap) {
  RNList list;
  if (!snap) {
    self->send("CsSL"_fc, l, &list);
    return 0;
  }
  // The list goes in holding the set's refnum; after the two sends its first entry is used as the
  // item that carries the keys.
  list.Add(snap->setRefnum);
  self->send("CsPL"_fc, l, &list);
  self->send("CsSL"_fc, l, &list);
  int32_t item = list.Enum(0);
  if (item <= 0) return kErrNoMemory;
  ModuleData* st = storeOf(self);
  TMemory m;
  if (!m.SetSize(kSnapBlockSize)) return kErrNoMemory;
  // The buffer has exactly the block's size, so the writer's room check cannot fail.
  SnapBlockWriteBlock(*snap, static_cast<uint8_t*>(m.MemPtr()), kSnapBlockSize);
  st->send("TSBF"_fc, item, kSnapKey, &m);
  st->send("TDtS"_fc, item, kSnapDate, &snap->snapDate);
  st->send("TSSs"_fc, item, kSnapVolume, &snap->volumeName);
  st->send("TSSs"_fc, item, kSnapClient, &snap->clientName);
  return 0;
}

intptr_t arcsName(ModuleData* self, int32_t r, TString* out, int32_t kind) {
  intptr_t result = gArcsClass->pass("PGNm"_fc, r, out, kind);
  SnapBlock s;
  // A snapshot that cannot be read adds nothing: the base's name and result stand alone.
  if (kind == 51 && arcsGetSnap(self, r, &s) == 0) {
    const intptr_t when = ArcDateWord(s.snapDate);
    // An empty client name means a volume of the server itself, which takes the text without a
    // client.
    if (s.clientName.Length() == 0)
      out->Append(ArcText(kTextGroup, "Snap"_fc, {when, when, ToWord(&s.volumeName)}));
    else
      out->Append(ArcText(kTextGroup, "SRem"_fc, {when, when, ToWord(&s.clientName), ToWord(&s.volumeName)}));
  }
  return result;
}

intptr_t arcsSummary(ModuleData*, int32_t l, intptr_t b, ModuleData* scripts, int32_t script, uint32_t flags,
                     TString* out) {
  gArcsClass->pass("CSST"_fc, l, b, scripts, script, flags, out);
  TString message;
  // Without a script controller there is nothing to ask; a nonzero answer means message holds a
  // complaint to append.
  if (scripts && scripts->send("CSTV"_fc, script, "DART"_fc, b, &message, 0) != 0)
    out->Append(ArcText(kTextGroup, "ApEr"_fc, {ToWord(&message)}));
  return 0;
}

void ArcsClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<arcsSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<arcsDispose>);
  ModDefine(cls, "AGSn"_fc, Hnd<arcsGetSnap>);
  ModDefine(cls, "ASSn"_fc, Hnd<arcsSetSnap>);
  ModDefine(cls, "PGNm"_fc, Hnd<arcsName>);
  ModDefine(cls, "CSST"_fc, Hnd<arcsSummary>);
  cls->send("poAd"_fc, "@ALM"_fc);
}

void ArcsBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@ALS"_fc, 0, sizeof(ArcsData), ArcsClassBuild, &gArcsClass);
}

ModuleData* gArcsBoot = MakeBoot("@CsL"_fc, ArcsBootProc);

}  // namespace
