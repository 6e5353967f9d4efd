// The catalog containers: segments, snapshot states, sessions and members.
#include "vaults/arccon.h"

#include <cstring>

#include "almo/almodb.h"
#include "footing/footing.h"
#include "spine/kernel.h"
#include "tree/tree.h"
#include "vaults/arcrec.h"
#include "vaults/arctext.h"

ClassData* gArcSegConClass = nullptr;
ClassData* gArcStateConClass = nullptr;
ClassData* gArcSessConClass = nullptr;
ClassData* gArcMembersConClass = nullptr;

namespace {

// What tells the four containers apart.
struct ConSpec {
  uint32_t classSig;
  uint32_t moduleSig;
  int32_t moduleSize;
  uint32_t listKey;
  uint32_t elemType;
  int32_t elemSize;
  uint32_t global;
  ClassData** cls;
};
enum { kSeg, kState, kSess, kMembers };
const ConSpec kSpecs[] = {
    {"@AGC"_fc, "SegM"_fc, 88, "SEG#"_fc, "RSEG"_fc, int32_t(kArcSegBlockSize), "segC"_fc, &gArcSegConClass},
    {"@ATC"_fc, "SttM"_fc, 56, "DSK#"_fc, "KTDa"_fc, int32_t(kArcStateBlockSize), "sttC"_fc, &gArcStateConClass},
    {"@ASC"_fc, "SesM"_fc, 16, "SES#"_fc, "RSSD"_fc, 0, "sesC"_fc, &gArcSessConClass},
    {"@AMC"_fc, "MemM"_fc, 16, "MEM#"_fc, "RMEM"_fc, 0, "memC"_fc, &gArcMembersConClass},
};

// A container's data, guarded like its controller data by its catalog store's monitor
// (the thread owning the storage set).
struct ConData {
  ModuleData* arc;     // the storage-set object
  ModuleData* segCon;  // members only: the segments container of the same catalog
  int32_t global;      // the provider refnum of the container's global, 0 until started
};

// One container and its store, for the handlers.
struct Con {
  ModuleData* self;
  const ConSpec& spec;
  ConData* d;
  ModuleData* st;
  int32_t module;

  Con(ModuleData* s, int k)
      : self(s), spec(kSpecs[k]), d(SliceOf<ConData>(s, *kSpecs[k].cls)), st(DbDataOf(s)->store),
        module(DbDataOf(s)->rootRef) {}
  int32_t Count() const { return int32_t(st->send("TSLC"_fc, module, spec.listKey)); }
  int32_t At(int32_t i) const { return i < 0 ? 0 : int32_t(st->send("TSLE"_fc, module, spec.listKey, i)); }
  int32_t IndexOf(int32_t r) const { return int32_t(st->send("TSLF"_fc, module, spec.listKey, r)); }
  ModuleData* Views() const { return FromWord<ModuleData*>(self->send("PmGP"_fc)); }
  void Show(int32_t r) const {
    ModuleData* v = Views();
    if (v && d->global > 0) v->send("PmSR"_fc, d->global, r);
  }
  intptr_t Modified(int32_t r) const {
    ModuleData* v = Views();
    return v ? v->send("PmMd"_fc, r) : 0;
  }
  // A new element at the end of the list; its refnum, or the store's answer below 1.
  int32_t Add() const {
    int32_t r = int32_t(st->send("TSDN"_fc, spec.elemType, spec.elemSize, module));
    if (r >= 1) st->send("TSLA"_fc, module, spec.listKey, r);
    return r;
  }
  // Hides the element, takes it out of the list and deletes it. One kept apart is in
  // no list (the module may have none yet) and shown nowhere: only deleted.
  void Remove(int32_t r) const {
    if (IndexOf(r) >= 0) {
      if (ModuleData* v = Views()) v->send("PmHd"_fc, r);
      st->send("TSLD"_fc, module, spec.listKey, r);
    }
    st->send("TSDR"_fc, r);
    st->send("TSDU"_fc, r);
  }
  bool ReadData(int32_t r, uint8_t* block) const {
    if (st->send("TSSD"_fc, r) < spec.elemSize) return false;
    st->send("TSRD"_fc, r, block, spec.elemSize);
    return true;
  }
  void WriteData(int32_t r, const uint8_t* block) const { st->send("TSWD"_fc, r, block, spec.elemSize); }
  TDate Date(int32_t r, uint32_t key) const {
    TDate t;
    st->send("TDtG"_fc, r, key, &t);
    return t;
  }
  TString Text(int32_t r, uint32_t key) const {
    TString t;
    st->send("TSSg"_fc, r, key, &t);
    return t;
  }
};

// Whether the container shows the element (sessions with 'RSSi' are not shown).
bool Hidden(const Con& c, int32_t r);

template <int K>
intptr_t conSetup(ModuleData* self, ModuleData* store, intptr_t, intptr_t, ModuleData* arc, ModuleData* segCon) {
  *SliceOf<ConData>(self, *kSpecs[K].cls) = ConData{arc, K == kMembers ? segCon : nullptr, 0};
  return (*kSpecs[K].cls)->pass("Setu"_fc, store, kSpecs[K].moduleSig, kSpecs[K].moduleSize);
}

template <int K>
intptr_t conStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  (*kSpecs[K].cls)->pass("PmSt"_fc, store, provider);
  Con c(self, K);
  if (!provider) return 0;
  c.d->global = int32_t(provider->send("PoGG"_fc, c.spec.global));
  if (c.d->global <= 0) return 0;
  for (int32_t i = 0, n = c.Count(); i < n; ++i) {
    int32_t r = c.At(i);
    if (!Hidden(c, r)) provider->send("PmSR"_fc, c.d->global, r);
  }
  return 0;
}

template <int K>
intptr_t conCount(ModuleData* self) {
  return Con(self, K).Count();
}

template <int K>
intptr_t conAt(ModuleData* self, int32_t index) {
  return Con(self, K).At(index);
}

intptr_t conNoAbilities(ModuleData*, int32_t, uint32_t* out) {
  if (out) *out = 0;
  return 0;
}

intptr_t conAttributes(ModuleData*, int32_t) { return 1; }

// ---- Segments ----

constexpr uint32_t kSegMemberDate = "RGVc"_fc;
constexpr uint32_t kSegSessionDate = "RGDt"_fc;

bool ReadSeg(const Con& c, int32_t r, ArcSeg* seg) {
  uint8_t block[kArcSegBlockSize];
  if (!c.ReadData(r, block) || ArcSegReadBlock(seg, block, sizeof block) != 0) return false;
  seg->memberDate = c.Date(r, kSegMemberDate);
  seg->sessionDate = c.Date(r, kSegSessionDate);
  return true;
}

intptr_t WriteSeg(const Con& c, int32_t r, const ArcSeg& seg) {
  uint8_t block[kArcSegBlockSize];
  ArcSegWriteBlock(seg, block, sizeof block);
  c.WriteData(r, block);
  c.st->send("TDtS"_fc, r, kSegMemberDate, &seg.memberDate);
  return c.st->send("TDtS"_fc, r, kSegSessionDate, &seg.sessionDate);
}

intptr_t segGet(ModuleData* self, int32_t index, ArcSeg* out) {
  Con c(self, kSeg);
  if (int32_t r = c.At(index); r > 0) ReadSeg(c, r, out);
  return 0;
}

intptr_t segSet(ModuleData* self, int32_t index, const ArcSeg* seg) {
  Con c(self, kSeg);
  int32_t r = c.At(index);
  return r > 0 ? WriteSeg(c, r, *seg) : r;
}

intptr_t segAdd(ModuleData* self, const ArcSeg* seg) {
  Con c(self, kSeg);
  int32_t r = c.Add();
  if (r < 1) return r;
  WriteSeg(c, r, *seg);
  c.Show(r);
  return 0;
}

template <int K>
intptr_t conDelete(ModuleData* self, int32_t index) {
  Con c(self, K);
  if (int32_t r = c.At(index); r > 0) c.Remove(r);
  return 0;
}

// The member record from the storage set: 0 or its answer.
intptr_t MemberInfo(const Con& c, int32_t memberIndex, ArcVol* vol) {
  if (!c.d->arc) return kErrArcNoMember;
  return c.d->arc->send("RVIn"_fc, memberIndex, vol);
}

intptr_t segMemberName(ModuleData* self, int32_t memberIndex, TString* out, uint32_t kind) {
  Con c(self, kSeg);
  ArcVol v;
  if (intptr_t r = MemberInfo(c, memberIndex, &v)) return r;
  const TString& name = v.secondMemberName.Length() ? v.secondMemberName
                        : v.memberName.Length()     ? v.memberName
                                                    : v.mediaName;
  const bool missing = v.state == 1;
  TString missingText = missing ? LoadKString(17720, "Msng"_fc) : TString();
  const intptr_t when = ArcDateWord(v.memberDate);
  *out = ArcText(17725, "RVD0"_fc + (kind & 0xFF),
                 {missing ? 20752 : 0, ToWord(&name), ToWord(&missingText), intptr_t(uint32_t(v.segmentBytes / 1024)),
                  when, when});
  return 0;
}

intptr_t segMediaName(ModuleData* self, int32_t memberIndex, TString* out) {
  Con c(self, kSeg);
  ArcVol v;
  intptr_t r = MemberInfo(c, memberIndex, &v);
  *out = v.mediaName;
  return r;
}

intptr_t segName(ModuleData* self, int32_t r, TString* out, uint32_t kind) {
  ArcSeg seg;
  ReadSeg(Con(self, kSeg), r, &seg);
  return segMemberName(self, seg.memberIndex, out, kind);
}

intptr_t segSortName(ModuleData* self, int32_t r, TString* out) {
  ArcSeg seg;
  ReadSeg(Con(self, kSeg), r, &seg);
  return segMediaName(self, seg.memberIndex, out);
}

// ---- Snapshot states ----

constexpr uint32_t kStateSig = "KTSG"_fc;

intptr_t stateGetRef(ModuleData* self, int32_t r, ArcState* out, uint32_t* sig) {
  Con c(self, kState);
  int32_t at = c.IndexOf(r);
  // A snapshot kept apart is no list entry, but an element of the snapshots' type.
  if (at < 0 && (r <= 0 || c.st->send("TSTk"_fc, r) != 1 || c.st->send("TSDT"_fc, r) != intptr_t(c.spec.elemType)))
    return at;
  uint8_t block[kArcStateBlockSize];
  if (!c.ReadData(r, block)) return kErrArcBlockShort;
  ArcState s;
  if (int e = ArcStateReadBlock(&s, block, sizeof block)) return e;
  s.ownerName = c.Text(r, "KTLN"_fc);
  s.volumeName = c.Text(r, "KTVN"_fc);
  s.volumeUIName = c.Text(r, "KTVU"_fc);
  s.volumeDate = c.Date(r, "KTVd"_fc);
  s.snapshotDate = c.Date(r, "KTDt"_fc);
  *out = s;
  if (sig) {
    int v = 0;
    c.st->send("TSVG"_fc, r, kStateSig, &v);
    *sig = uint32_t(v);
  }
  return 0;
}

intptr_t stateGet(ModuleData* self, int32_t index, ArcState* out, uint32_t* sig) {
  return stateGetRef(self, Con(self, kState).At(index), out, sig);
}

// Writes the record of element r.
void WriteState(const Con& c, int32_t r, const ArcState* s, const uint32_t* sig) {
  uint8_t block[kArcStateBlockSize] = {};
  c.ReadData(r, block);  // written in place
  ArcStateWriteBlock(*s, uint32_t(r), block, sizeof block);
  c.WriteData(r, block);
  c.st->send("TSSs"_fc, r, "KTLN"_fc, &s->ownerName);
  c.st->send("TSSs"_fc, r, "KTVN"_fc, &s->volumeName);
  c.st->send("TSSs"_fc, r, "KTVU"_fc, &s->volumeUIName);
  c.st->send("TDtS"_fc, r, "KTVd"_fc, &s->volumeDate);
  c.st->send("TDtS"_fc, r, "KTDt"_fc, &s->snapshotDate);
  if (sig) c.st->send("TSVS"_fc, r, kStateSig, int(*sig));
}

intptr_t stateSetRef(ModuleData* self, int32_t r, const ArcState* s, const uint32_t* sig) {
  Con c(self, kState);
  WriteState(c, r, s, sig);
  return c.Modified(r);
}

intptr_t stateSet(ModuleData* self, int32_t index, const ArcState* s, const uint32_t* sig) {
  if (int32_t r = Con(self, kState).At(index); r > 0) stateSetRef(self, r, s, sig);
  return 0;
}

intptr_t stateAdd(ModuleData* self, ArcState* s, uint32_t sig) {
  Con c(self, kState);
  int32_t r = c.Add();
  if (r < 1) return r;
  s->refnum = uint32_t(r);
  stateSetRef(self, r, s, &sig);
  c.Show(r);
  return 0;
}

// 'rtap': a snapshot element kept apart: in the store, kept from collection, in no list
// and shown nowhere, so that no search finds it.
intptr_t stateAddApart(ModuleData* self, ArcState* s, uint32_t sig) {
  Con c(self, kState);
  const int32_t r = int32_t(c.st->send("TSDN"_fc, c.spec.elemType, c.spec.elemSize, c.module));
  if (r < 1) return r;
  c.st->send("TSDK"_fc, r);
  s->refnum = uint32_t(r);
  WriteState(c, r, s, &sig);
  return 0;
}

// 'rtln': the element joins the list at index (-1: the end) and is shown.
intptr_t stateLink(ModuleData* self, int32_t r, int32_t index) {
  Con c(self, kState);
  if (c.IndexOf(r) >= 0) return 0;
  c.st->send("TSLI"_fc, c.module, c.spec.listKey, r, index);
  c.Show(r);
  return 0;
}

// 'rtul': the element leaves the list, hidden and kept apart; its index, or -2247.
intptr_t stateUnlink(ModuleData* self, int32_t r) {
  Con c(self, kState);
  const int32_t at = c.IndexOf(r);
  if (at < 0) return kErrArcNoState;
  if (ModuleData* v = c.Views()) v->send("PmHd"_fc, r);
  c.st->send("TSLD"_fc, c.module, c.spec.listKey, r);
  c.st->send("TSDK"_fc, r);
  return at;
}

intptr_t stateDeleteRef(ModuleData* self, int32_t r) {
  Con(self, kState).Remove(r);
  return 0;
}

intptr_t stateDelete(ModuleData* self, int32_t index) {
  int32_t r = Con(self, kState).At(index);
  if (r <= 0) return kErrArcNoState;
  return stateDeleteRef(self, r);
}

intptr_t stateWriteTree(ModuleData* self, int32_t r, ModuleData* tree) {
  return tree ? tree->send("Twri"_fc, Con(self, kState).st, r, "DISK"_fc) : kErrBadArgument;
}

intptr_t StateName(ModuleData* self, int32_t r, TString* out, uint32_t kind, uint32_t base) {
  ArcState s;
  if (intptr_t e = stateGetRef(self, r, &s, nullptr)) return e;
  const intptr_t when = ArcDateWord(s.snapshotDate);
  const uint32_t key = base + (kind & 0xFF);
  if (s.volumeKind == "RDsk"_fc || s.volumeKind == "RSub"_fc) {
    *out = ArcText(17726, key, {20780, 32, ToWord(&s.ownerName), s.volumeKind == "RDsk"_fc ? 20613 : 20608,
                                ToWord(&s.volumeUIName), when, when});
  } else {
    const int glyph = s.volumeKind == "Subv"_fc ? 20603 : s.volumeKind == "Flop"_fc ? 20512
                      : s.volumeKind == "Disk"_fc ? 20611 : -1;
    *out = ArcText(17726, key, {glyph, 32, ToWord(&s.volumeUIName), s.ownerName.Length() ? 20938 : -1,
                                ToWord(&s.ownerName), when, when});
  }
  return 0;
}

intptr_t stateName(ModuleData* self, int32_t r, TString* out, uint32_t kind) {
  return StateName(self, r, out, kind, "KTD0"_fc);
}

intptr_t stateLongName(ModuleData* self, int32_t r, TString* out, uint32_t kind) {
  StateName(self, r, out, kind, "KTM0"_fc);
  return 1;
}

constexpr uint64_t kTicksPerMs = 10000;
constexpr uint64_t kMsPerDay = 86400000;

intptr_t stateSortName(ModuleData* self, int32_t r, TString* out, uint32_t kind) {
  out->Clear();
  if ((kind & 0xFFFF) <= 255) return 0;
  ArcState s;
  if (intptr_t e = stateGetRef(self, r, &s, nullptr)) return e;
  const uint64_t ms = s.snapshotDate.ToFileTime() / kTicksPerMs;
  const intptr_t days = intptr_t(ms / kMsPerDay), rest = intptr_t(ms % kMsPerDay);
  TString empty;
  if (s.volumeKind == "RDsk"_fc || s.volumeKind == "RSub"_fc)
    *out = ArcText(17726, "KTSf"_fc, {ToWord(&s.ownerName), ToWord(&s.volumeName), days, rest});
  else
    *out = ArcText(17726, "KTSf"_fc, {ToWord(&s.volumeName), ToWord(&empty), days, rest});
  return 0;
}

// ---- Sessions ----

constexpr uint32_t kSessDate = "RSDt"_fc;
constexpr uint32_t kSessSig = "RSSg"_fc;
constexpr uint32_t kSessStateInfo = "RSSi"_fc;
constexpr uint32_t kSessInfo = "RSIf"_fc;

// A session holding 'RSSi' serves a snapshot and is hidden, whatever the date it holds.
bool Hidden(const Con& c, int32_t r) {
  if (c.spec.classSig != "@ASC"_fc) return false;
  TDate d;
  return c.st->send("TDtG"_fc, r, kSessStateInfo, &d) == 0;
}

// The raw index of a session: index itself when raw, else the position of the
// index-th visible one; -2249 when there is none.
int32_t RawIndex(const Con& c, int32_t index, int raw) {
  if (raw) return index >= 0 && index < c.Count() ? index : kErrArcNoSession;
  for (int32_t i = 0, n = c.Count(); i < n && index >= 0; ++i) {
    if (Hidden(c, c.At(i))) continue;
    if (index-- == 0) return i;
  }
  return kErrArcNoSession;
}

intptr_t sessGet(ModuleData* self, int32_t index, TDate* date, uint32_t* sig, int raw) {
  Con c(self, kSess);
  int32_t r = c.At(RawIndex(c, index, raw));
  if (r <= 0) return kErrArcNoSession;
  if (date) *date = c.Date(r, kSessDate);
  if (sig) {
    int v = 0;
    c.st->send("TSVG"_fc, r, kSessSig, &v);
    *sig = uint32_t(v);
  }
  return 0;
}

intptr_t sessSet(ModuleData* self, int32_t index, const TDate* date, const uint32_t* sig, int raw) {
  Con c(self, kSess);
  int32_t r = c.At(RawIndex(c, index, raw));
  if (r <= 0) return kErrArcNoSession;
  if (date) c.st->send("TDtS"_fc, r, kSessDate, date);
  if (sig) c.st->send("TSVS"_fc, r, kSessSig, int(*sig));
  c.Modified(r);
  return 0;
}

intptr_t sessAdd(ModuleData* self, const TDate* date, uint32_t sig, const TDate* stateDate) {
  Con c(self, kSess);
  int32_t r = int32_t(c.st->send("TSDN"_fc, c.spec.elemType, 0, c.module));
  if (r < 1) return r;
  if (date) c.st->send("TDtS"_fc, r, kSessDate, date);
  c.st->send("TSVS"_fc, r, kSessSig, int(sig));
  if (stateDate) c.st->send("TDtS"_fc, r, kSessStateInfo, stateDate);
  c.st->send("TSLA"_fc, c.module, c.spec.listKey, r);
  if (!stateDate) c.Show(r);
  return 0;
}

intptr_t sessDelete(ModuleData* self, int32_t index, int raw) {
  Con c(self, kSess);
  int32_t at = RawIndex(c, index, raw);
  if (at < 0) return raw ? 0 : kErrArcNoSession;
  c.Remove(c.At(at));
  return 0;
}

intptr_t sessCount(ModuleData* self, int raw) {
  Con c(self, kSess);
  int32_t n = c.Count();
  if (raw) return n;
  int32_t visible = 0;
  for (int32_t i = 0; i < n; ++i) visible += Hidden(c, c.At(i)) ? 0 : 1;
  return visible;
}

intptr_t sessAt(ModuleData* self, int32_t index, int raw) {
  Con c(self, kSess);
  if (raw) return c.At(index);
  int32_t at = RawIndex(c, index, 0);
  return at < 0 ? at : c.At(at);
}

intptr_t sessVisibleIndex(ModuleData* self, int32_t r) {
  Con c(self, kSess);
  int32_t at = c.IndexOf(r);
  if (at < 0) return kErrArcNoSession;
  int32_t hidden = 0;
  for (int32_t i = 0; i < at; ++i) hidden += Hidden(c, c.At(i)) ? 1 : 0;
  return at - hidden;
}

intptr_t sessGetStateDate(ModuleData* self, int32_t raw, TDate* out) {
  if (!out) return 0;
  Con c(self, kSess);
  return c.st->send("TDtG"_fc, c.At(raw), kSessStateInfo, out);
}

intptr_t sessSetStateDate(ModuleData* self, int32_t raw, const TDate* date) {
  Con c(self, kSess);
  return c.st->send("TDtS"_fc, c.At(raw), kSessStateInfo, date);
}

intptr_t sessInfo(ModuleData* self, int32_t r, ArcSessInfo* out) {
  Con c(self, kSess);
  TMemory m;
  if (intptr_t e = c.st->send("TSBT"_fc, r, kSessInfo, &m); e < 0) return e;
  int n = out->Import(m.MemPtr(), int(m.GetSize()));
  return n < 0 ? n : 0;
}

intptr_t sessWriteTree(ModuleData* self, int32_t r, ModuleData* tree) {
  if (!tree) return kErrBadArgument;
  Con c(self, kSess);
  intptr_t result = tree->send("Twri"_fc, c.st, r, "TREE"_fc);
  ArcSessInfo info;
  TreeTopInfo* top = nullptr;
  if (tree->send("Tpft"_fc, &top) == 0 && top) {
    info.dates[0] = top->volumeDate.ToTDate();
    info.dates[1] = top->snapshotDate.ToTDate();
    info.volumeName = top->volumeName;
  }
  delete top;
  tree->send("Tgrn"_fc, &info.volumeUIName);
  info.nodeCount = uint32_t(tree->send("TCnt"_fc, 0, 0, 0, 0));
  tree->send("Tgun"_fc, &info.secondTreeName);
  tree->send("Tgre"_fc, &info.clientName);
  TMemory m;
  int size = info.StoreSize();
  if (size > 0 && m.SetSize(size_t(size)) && info.Export(m.MemPtr(), size) > 0)
    c.st->send("TSBF"_fc, r, kSessInfo, &m);  // a failure to store it is not reported
  return result;
}

intptr_t sessEmpty(ModuleData* self, int32_t r) {
  ArcSessInfo info;
  return sessInfo(self, r, &info) != 0 || info.nodeCount == 0 ? 1 : 0;
}

intptr_t sessName(ModuleData* self, int32_t r, TString* out, uint32_t kind) {
  Con c(self, kSess);
  ArcSessInfo info;
  sessInfo(self, r, &info);
  const intptr_t when = ArcDateWord(c.Date(r, kSessDate));
  const uint32_t key = (info.clientName.Length() ? "RRD0"_fc : "RSD0"_fc) + kind;
  *out = ArcText(17727, key, {ToWord(&info.volumeUIName), ToWord(&info.clientName), intptr_t(info.nodeCount), when,
                              when});
  return 0;
}

// The end of time the session sort counts back from: 4000-12-31 23:59:59.999.
uint64_t SortEnd() {
  static const uint64_t end = TCalendar(4000, 12, 31, 23, 59, 59, 999).ToDate().ToFileTime();
  return end;
}

intptr_t sessSortName(ModuleData* self, int32_t r, TString* out) {
  Con c(self, kSess);
  const uint64_t at = c.Date(r, kSessDate).ToFileTime();
  const uint64_t ms = (SortEnd() > at ? SortEnd() - at : 0) / kTicksPerMs;
  *out = ArcText(17727, "SSFm"_fc, {intptr_t(ms / kMsPerDay), intptr_t(ms % kMsPerDay)});
  return 0;
}

// ---- Members ----

constexpr uint32_t kMemberName = "RMMN"_fc;
constexpr uint32_t kSecondName = "RMBN"_fc;

void WriteNames(const Con& c, int32_t r, const TString* name, const TString* second) {
  if (name && name->Length()) c.st->send("TSSs"_fc, r, kMemberName, name);
  if (second && second->Length()) c.st->send("TSSs"_fc, r, kSecondName, second);
}

intptr_t memGet(ModuleData* self, int32_t index, TString* name, TString* second) {
  Con c(self, kMembers);
  int32_t r = c.At(index);
  if (r <= 0) return r;
  if (name) *name = c.Text(r, kMemberName);
  if (second) *second = c.Text(r, kSecondName);
  return 0;
}

intptr_t memSet(ModuleData* self, int32_t index, const TString* name, const TString* second) {
  Con c(self, kMembers);
  int32_t r = c.At(index);
  if (r <= 0) return r;
  WriteNames(c, r, name, second);
  return 0;
}

intptr_t memSetCount(ModuleData* self, int32_t count, const TString* name, const TString* second) {
  Con c(self, kMembers);
  for (int32_t n = c.Count(); n != count && count >= 0;) {
    if (count < n) {
      c.Remove(c.At(--n));
      continue;
    }
    int32_t r = c.Add();
    if (r < 1) return r;
    c.Show(r);
    if (++n == count) WriteNames(c, r, name, second);
  }
  return 0;
}

intptr_t memIndexOf(ModuleData* self, int32_t r) { return Con(self, kMembers).IndexOf(r); }

intptr_t memChanged(ModuleData* self, int32_t index) {
  Con c(self, kMembers);
  int32_t r = c.At(index);
  if (r <= 0) return r;
  c.Modified(r);
  return 0;
}

template <uint32_t Sel>
intptr_t memForward(ModuleData* self, int32_t r, TString* out, uint32_t kind) {
  Con c(self, kMembers);
  int32_t at = c.IndexOf(r);
  if (at < 0) return kErrArcNoMember;
  return c.d->segCon ? c.d->segCon->send(Sel, at, out, kind) : kErrArcNoMember;
}

// ---- Classes ----

template <int K>
void BuildCommon(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<conSetup<K>>);
  ModDefine(cls, "PmSt"_fc, Hnd<conStart<K>>);
  ModDefine(cls, "PAbl"_fc, Hnd<conNoAbilities>);
  ModDefine(cls, "PGAb"_fc, Hnd<conAttributes>);
}

void SegBuild(ClassData* cls) {
  BuildCommon<kSeg>(cls);
  ModDefine(cls, "rggt"_fc, Hnd<segGet>);
  ModDefine(cls, "rgst"_fc, Hnd<segSet>);
  ModDefine(cls, "rgad"_fc, Hnd<segAdd>);
  ModDefine(cls, "rgdl"_fc, Hnd<conDelete<kSeg>>);
  ModDefine(cls, "rgcn"_fc, Hnd<conCount<kSeg>>);
  ModDefine(cls, "rgen"_fc, Hnd<conAt<kSeg>>);
  ModDefine(cls, "rgni"_fc, Hnd<segMemberName>);
  ModDefine(cls, "rgsi"_fc, Hnd<segMediaName>);
  ModDefine(cls, "PGNm"_fc, Hnd<segName>);
  ModDefine(cls, "PGSN"_fc, Hnd<segSortName>);
}

void StateBuild(ClassData* cls) {
  BuildCommon<kState>(cls);
  ModDefine(cls, "rtgr"_fc, Hnd<stateGetRef>);
  ModDefine(cls, "rtgt"_fc, Hnd<stateGet>);
  ModDefine(cls, "rtsr"_fc, Hnd<stateSetRef>);
  ModDefine(cls, "rtst"_fc, Hnd<stateSet>);
  ModDefine(cls, "rtad"_fc, Hnd<stateAdd>);
  ModDefine(cls, "rtdr"_fc, Hnd<stateDeleteRef>);
  ModDefine(cls, "rtap"_fc, Hnd<stateAddApart>);
  ModDefine(cls, "rtln"_fc, Hnd<stateLink>);
  ModDefine(cls, "rtul"_fc, Hnd<stateUnlink>);
  ModDefine(cls, "rtdl"_fc, Hnd<stateDelete>);
  ModDefine(cls, "rtcn"_fc, Hnd<conCount<kState>>);
  ModDefine(cls, "rten"_fc, Hnd<conAt<kState>>);
  ModDefine(cls, "rttw"_fc, Hnd<stateWriteTree>);
  ModDefine(cls, "PGNm"_fc, Hnd<stateName>);
  ModDefine(cls, "PGMN"_fc, Hnd<stateLongName>);
  ModDefine(cls, "PGSN"_fc, Hnd<stateSortName>);
}

void SessBuild(ClassData* cls) {
  BuildCommon<kSess>(cls);
  ModDefine(cls, "rsgt"_fc, Hnd<sessGet>);
  ModDefine(cls, "rsst"_fc, Hnd<sessSet>);
  ModDefine(cls, "rsad"_fc, Hnd<sessAdd>);
  ModDefine(cls, "rsdl"_fc, Hnd<sessDelete>);
  ModDefine(cls, "rscn"_fc, Hnd<sessCount>);
  ModDefine(cls, "rsen"_fc, Hnd<sessAt>);
  ModDefine(cls, "rsfi"_fc, Hnd<sessVisibleIndex>);
  ModDefine(cls, "rsgd"_fc, Hnd<sessGetStateDate>);
  ModDefine(cls, "rssd"_fc, Hnd<sessSetStateDate>);
  ModDefine(cls, "rstw"_fc, Hnd<sessWriteTree>);
  ModDefine(cls, "rssi"_fc, Hnd<sessInfo>);
  ModDefine(cls, "RSIe"_fc, Hnd<sessEmpty>);
  ModDefine(cls, "PGNm"_fc, Hnd<sessName>);
  ModDefine(cls, "PGSN"_fc, Hnd<sessSortName>);
}

void MembersBuild(ClassData* cls) {
  BuildCommon<kMembers>(cls);
  ModDefine(cls, "rmgt"_fc, Hnd<memGet>);
  ModDefine(cls, "rmst"_fc, Hnd<memSet>);
  ModDefine(cls, "rmsc"_fc, Hnd<memSetCount>);
  ModDefine(cls, "rmdl"_fc, Hnd<conDelete<kMembers>>);
  ModDefine(cls, "rmcn"_fc, Hnd<conCount<kMembers>>);
  ModDefine(cls, "rmen"_fc, Hnd<conAt<kMembers>>);
  ModDefine(cls, "rmfi"_fc, Hnd<memIndexOf>);
  ModDefine(cls, "rmch"_fc, Hnd<memChanged>);
  ModDefine(cls, "PGNm"_fc, Hnd<memForward<"rgni"_fc>>);
  ModDefine(cls, "PGSN"_fc, Hnd<memForward<"rgsi"_fc>>);
}

template <int K, ClassBuildProc Build>
void BootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kSpecs[K].classSig, 0, sizeof(ConData), Build, kSpecs[K].cls);
}

ModuleData* gSegBoot = MakeBoot("@DMD"_fc, BootProc<kSeg, SegBuild>);
ModuleData* gStateBoot = MakeBoot("@DMD"_fc, BootProc<kState, StateBuild>);
ModuleData* gSessBoot = MakeBoot("@DMD"_fc, BootProc<kSess, SessBuild>);
ModuleData* gMembersBoot = MakeBoot("@DMD"_fc, BootProc<kMembers, MembersBuild>);

}  // namespace

void ArcConRebind(ModuleData* con, ModuleData* arc) {
  if (!con) return;
  for (const ConSpec& spec : kSpecs) {
    if (*spec.cls && con->cls == *spec.cls) SliceOf<ConData>(con, *spec.cls)->arc = arc;
  }
}
