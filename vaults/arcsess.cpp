// Sessions and snapshots of a storage set, and the catalog trees they lend out.
#include <algorithm>
#include <cstring>
#include <vector>

#include "almo/almo.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progress.h"
#include "tree/treeclass.h"
#include "vaults/arcint.h"
#include "vaults/arctext.h"

namespace {

constexpr int kErrArcNoMemory = -625;  // not enough memory to lend a tree
constexpr uint32_t kSessionTree = "TREE"_fc;
constexpr uint32_t kSnapshotTree = "DISK"_fc;
constexpr uint32_t kSessStateDate = "RSSd"_fc;
constexpr uint32_t kSnapSessDate = "KTSd"_fc;
constexpr uint32_t kSnapMeta = "KTMK"_fc;
constexpr uint32_t kMetaType = "KTMR"_fc;
constexpr uint32_t kMarkMissing = 0x40;
constexpr intptr_t kRetrieveTag = "KTRt"_fc;  // the borrower of the trees 'KTRt' lends
constexpr int kSnapshotMax = 240;  // of a set whose document is its data file

ArcData& D(ModuleData* self) { return *ArcDataOf(self); }

bool LowMemory() { return MemAvail(0, 100) <= 0; }

// A new tree object of the class published under sig, set up; null when there is none.
ModuleData* NewTree(uint32_t sig) {
  ClassData* cls = SpineLookup(sig);
  if (!cls) return nullptr;
  auto* tree = FromWord<ModuleData*>(cls->send("New "_fc));
  if (tree) tree->send("Setu"_fc);
  return tree;
}

// The live tree of a session (by its date) or of a snapshot (by its refnum), or null.
ModuleData* LiveSession(const ArcData& d, const TDate& date) {
  if (!d.store) return nullptr;
  const TTreeDate td = TTreeDate::FromTDate(date);
  ModuleData* found = nullptr;
  TransBlock(d.store, "Tssc"_fc, &td, &found);
  return found;
}
ModuleData* LiveSnapshot(const ArcData& d, int32_t refnum) {
  if (!d.store) return nullptr;
  ModuleData* found = nullptr;
  TransBlock(d.store, "Tstc"_fc, refnum, &found);
  return found;
}

// ---- Sessions ----

// Reads every session's date, those holding another's state too, from the last back
// to the first: visit(raw index, date, the read's code) answers true to stop there.
// kErrArcNoSession without a catalog, else 0 or the code of the first read that failed.
template <class Visit>
intptr_t walkSessionDates(const ArcData& d, Visit visit) {
  if (!d.sessCon) return kErrArcNoSession;
  intptr_t failed = 0;
  for (intptr_t i = d.sessCon->send("rscn"_fc, 1) - 1; i >= 0; --i) {
    TDate at;
    const intptr_t r = d.sessCon->send("rsgt"_fc, i, &at, 0, 1);
    if (r != 0) {
      at.Reset();
      if (failed == 0) failed = r;
    }
    if (visit(i, at, r)) break;
  }
  return failed;
}

// The raw index of the session of that date, searching from the last: -2249 when none.
intptr_t FindSession(const ArcData& d, const TDate& date) {
  intptr_t found = kErrArcNoSession;
  walkSessionDates(d, [&](intptr_t i, const TDate& at, intptr_t r) {
    if (r != 0 || at != date) return false;
    found = i;
    return true;
  });
  return found;
}

// The element refnum of the session of that date: -2249 when none.
intptr_t SessionRef(const ArcData& d, const TDate& date) {
  intptr_t at = FindSession(d, date);
  return at < 0 ? at : d.sessCon->send("rsen"_fc, at, 1);
}

// 'RSNw': a session with an empty tree. A tree that cannot be stored takes its session
// away again, so the catalog never lists a session without its tree.
intptr_t arcSNew(ModuleData* self, const TDate* date, uint32_t sig, const TDate* stateDate) {
  ArcData& d = D(self);
  if (!date || !d.sessCon) return kErrBadArgument;
  if (intptr_t r = d.sessCon->send("rsad"_fc, date, sig, stateDate)) return r;
  intptr_t at = FindSession(d, *date);
  if (at < 0) return at;
  ModuleData* tree = NewTree(sig);
  intptr_t r = kErrNotSupported;
  if (tree) {
    const TTreeDate td = TTreeDate::FromTDate(*date);
    r = tree->send("Tnew"_fc, "RSSg"_fc, &td);
    if (r == 0) {
      tree->send("Tchg"_fc);
      r = d.sessCon->send("rstw"_fc, d.sessCon->send("rsen"_fc, at, 1), tree);
    }
    tree->send("Dspo"_fc);
  }
  if (r != 0) {
    d.sessCon->send("rsdl"_fc, at, 1);
    return r;
  }
  d.modified = *date;
  return 0;
}

// 'RSRq': the session's tree, shared with its other borrowers.
intptr_t arcSRequest(ModuleData* self, const TDate* date, intptr_t tag, ModuleData** out, intptr_t readFlag) {
  ArcData& d = D(self);
  if (out) *out = nullptr;
  if (!date || !out) return kErrBadArgument;
  if (LowMemory()) {
    DebugLogf(kArcLogNote, "arcSRequest: not enough memory to start operation %d", intptr_t(kErrArcNoMemory));
    return kErrArcNoMemory;
  }
  if (ModuleData* live = LiveSession(d, *date)) {
    live->send("Turg"_fc, tag);
    *out = live;
    return 0;
  }
  intptr_t at = FindSession(d, *date);
  if (at < 0) return at;
  uint32_t sig = 0;
  d.sessCon->send("rsgt"_fc, at, 0, &sig, 1);
  ModuleData* tree = NewTree(sig);
  if (!tree) return kErrNotSupported;
  intptr_t r = tree->send("Tred"_fc, d.store, d.sessCon->send("rsen"_fc, at, 1), kSessionTree, 0, readFlag);
  if (r != 0) {
    tree->send("Dspo"_fc);
    return r;
  }
  tree->send("Turg"_fc, tag);
  tree->send("Tall"_fc, 0, kMarkMissing);
  self->send("RMRg"_fc, tree, date, kMarkMissing, 0);
  if (LowMemory()) {
    DebugLogf(kArcLogNote, "arcSRequest: not enough memory to complete the operation %d", intptr_t(kErrArcNoMemory));
    self->send("RSRe"_fc, date, tag);
    return kErrArcNoMemory;
  }
  *out = tree;
  return 0;
}

// 'RSRe': the borrower leaves; a changed tree is written back into its session.
intptr_t arcSRelease(ModuleData* self, const TDate* date, intptr_t tag) {
  ArcData& d = D(self);
  ModuleData* live = date ? LiveSession(d, *date) : nullptr;
  if (!live) return 0;
  live->send("TDet"_fc, tag);
  intptr_t ref = SessionRef(d, *date);
  if (ref <= 0) {
    DEBUG_FAIL();  // a live tree outlived its session
    return kErrArcNoSession;
  }
  return live->send("Thcg"_fc) ? d.sessCon->send("rstw"_fc, ref, live) : 0;
}

// 'RSCt': all nonzero: the visible sessions; 0: those without state information that hold files.
intptr_t arcSCount(ModuleData* self, intptr_t all) {
  ArcData& d = D(self);
  if (!d.sessCon) return 0;
  if (all) return d.sessCon->send("rscn"_fc, 0);
  intptr_t n = 0;
  for (intptr_t i = 0, count = d.sessCon->send("rscn"_fc, 1); i < count; ++i) {
    TDate state;
    if (d.sessCon->send("rsgd"_fc, i, &state) == 0) continue;
    if (d.sessCon->send("RSIe"_fc, d.sessCon->send("rsen"_fc, i, 1)) == 0) ++n;
  }
  return n;
}

// 'RSEn': the date of the session at a visible index, a reset date past the ends.
intptr_t arcSEnum(ModuleData* self, int32_t index, TDate* out) {
  ArcData& d = D(self);
  if (!out) return kErrBadArgument;
  out->Reset();
  if (!d.sessCon || index < 0) return kErrArcNoSession;
  intptr_t r = d.sessCon->send("rsgt"_fc, index, out, 0, 0);
  if (r != 0) out->Reset();
  return r;
}

intptr_t arcSFind(ModuleData* self, const TDate* date) {
  return date ? FindSession(D(self), *date) : kErrArcNoSession;
}

intptr_t arcSIndex(ModuleData* self, int32_t refnum) {
  ArcData& d = D(self);
  return d.sessCon ? d.sessCon->send("rsfi"_fc, refnum) : kErrArcNoSession;
}

// 'RSsD': the session goes, and its live tree with it.
intptr_t arcSDelete(ModuleData* self, const TDate* date) {
  ArcData& d = D(self);
  if (!date) return kErrArcNoSession;
  if (ModuleData* live = LiveSession(d, *date)) live->send("Tdsp"_fc);
  intptr_t at = FindSession(d, *date);
  return at < 0 ? at : d.sessCon->send("rsdl"_fc, at, 1);
}

// 'RSSI': 1 with the state-information date when the session carries one.
intptr_t arcSHasStateInfo(ModuleData* self, const TDate* date, TDate* out) {
  ArcData& d = D(self);
  intptr_t at = date ? FindSession(d, *date) : kErrArcNoSession;
  if (at < 0) return at;
  TDate state;
  if (d.sessCon->send("rsgd"_fc, at, &state) != 0 || state.IsDefault()) return 0;
  if (out) *out = state;
  return 1;
}

intptr_t arcSSetStateDate(ModuleData* self, const TDate* date, const TDate* state) {
  ArcData& d = D(self);
  intptr_t ref = date ? SessionRef(d, *date) : kErrArcNoSession;
  if (ref <= 0) return kErrArcNoSession;
  d.store->send("TDtS"_fc, ref, kSessStateDate, state);
  return 0;
}

intptr_t arcSGetStateDate(ModuleData* self, const TDate* date, TDate* out) {
  ArcData& d = D(self);
  if (out) out->Reset();
  intptr_t ref = date ? SessionRef(d, *date) : kErrArcNoSession;
  if (ref <= 0) return kErrArcNoSession;
  return d.store->send("TDtG"_fc, ref, kSessStateDate, out);
}

// ---- Snapshots ----

intptr_t arcTCount(ModuleData* self) {
  ArcData& d = D(self);
  return d.stateCon ? d.stateCon->send("rtcn"_fc) : 0;
}

intptr_t arcTEnum(ModuleData* self, int32_t index) {
  ArcData& d = D(self);
  return d.stateCon ? d.stateCon->send("rten"_fc, index) : 0;
}

// Whether refnum names a snapshot.
bool IsState(const ArcData& d, int32_t refnum) {
  for (intptr_t i = 0, n = d.stateCon ? d.stateCon->send("rtcn"_fc) : 0; i < n; ++i)
    if (d.stateCon->send("rten"_fc, i) == refnum) return true;
  return false;
}

// The snapshot of a refnum, and its tree's class sig when sig is given: 0, -2247 when
// the refnum is no snapshot, or the block's check code (out reset on failure).
intptr_t ReadState(const ArcData& d, int32_t refnum, ArcState* out, uint32_t* sig) {
  out->Reset();
  if (!IsState(d, refnum)) return kErrArcNoState;
  intptr_t r = d.stateCon->send("rtgr"_fc, refnum, out, sig);
  if (r != 0) out->Reset();
  return r;
}

intptr_t arcTInfo(ModuleData* self, int32_t refnum, ArcState* out) {
  if (!out) return kErrBadArgument;
  return ReadState(D(self), refnum, out, nullptr);
}

// 'KTRq': the snapshot's tree, read-only, every node marked 2.
intptr_t arcTRequest(ModuleData* self, int32_t refnum, intptr_t tag, ModuleData** out, intptr_t readValue) {
  ArcData& d = D(self);
  if (out) *out = nullptr;
  if (!out) return kErrBadArgument;
  if (LowMemory()) {
    DebugLogf(kArcLogNote, "arcTRequest: not enough memory to start the operation %d", intptr_t(kErrArcNoMemory));
    return kErrArcNoMemory;
  }
  ModuleData* tree = LiveSnapshot(d, refnum);
  if (!tree) {
    ArcState state;
    uint32_t sig = 0;
    if (intptr_t r = ReadState(d, refnum, &state, &sig)) return r;
    tree = NewTree(sig);
    if (!tree) return kErrNotSupported;
    if (intptr_t r = tree->send("Tred"_fc, d.store, refnum, kSnapshotTree, 1, readValue)) {
      tree->send("Dspo"_fc);
      return r;
    }
    tree->send("Tall"_fc, 2, kMarkMissing);
  }
  tree->send("Turg"_fc, tag);
  if (LowMemory()) {
    DebugLogf(kArcLogNote, "arcTRequest: not enough memory to complete the operation %d", intptr_t(kErrArcNoMemory));
    self->send("KTRe"_fc, refnum, tag);
    return kErrArcNoMemory;
  }
  *out = tree;
  return 0;
}

intptr_t arcTRelease(ModuleData* self, int32_t refnum, intptr_t tag) {
  if (ModuleData* live = LiveSnapshot(D(self), refnum)) live->send("TDet"_fc, tag);
  return 0;
}

// What a tree says of its volume: the owner's name and the top information.
struct TreeVolume {
  TString name;
  TreeTopInfo top;
  explicit TreeVolume(ModuleData* tree) {
    tree->send("Tgre"_fc, &name);
    if (name.Length() == 0) tree->send("Tgun"_fc, &name);
    TreeTopInfo* p = &top;
    tree->send("Tpft"_fc, &p);
  }
  // The same of a snapshot's record.
  explicit TreeVolume(const ArcState& s) : name(s.ownerName) {
    top.kind = s.volumeKind;
    top.volumeValue = s.volumeId;
    top.volumeDate = TTreeDate::FromTDate(s.volumeDate);
    top.snapshotDate = TTreeDate::FromTDate(s.snapshotDate);
    top.volumeName = s.volumeName;
  }
  // Whether a snapshot is of this volume.
  bool Matches(const ArcState& s) const {
    const bool client = top.kind == "RDsk"_fc || top.kind == "RSub"_fc;
    return s.volumeKind == top.kind && (client || s.fifthValue == 0) && s.ownerName == name &&
           s.volumeName == top.volumeName && TTreeDate::FromTDate(s.volumeDate) == top.volumeDate;
  }
};

// 'KTFd': the snapshot of the tree's volume that a backup made, or 0.
intptr_t arcTFind(ModuleData* self, ModuleData* tree) {
  ArcData& d = D(self);
  if (!tree || !d.stateCon) return 0;
  TreeVolume v(tree);
  for (intptr_t i = 0, n = d.stateCon->send("rtcn"_fc); i < n; ++i) {
    ArcState s;
    if (d.stateCon->send("rtgt"_fc, i, &s, 0) != 0) continue;
    if (v.Matches(s) && s.volumeId == v.top.volumeValue && s.thirdValue == 0 && !(s.flags & 0x02))
      return s.refnum;
  }
  return 0;
}

// 'KTRt': has the tracker retrieve the snapshot of each listed session ('KTRS'); the
// dates of those it retrieved go into out. A session that cannot be found or lent is
// skipped with its code. The last code; the trees lent stay lent until the set closes.
intptr_t arcTRetrieve(ModuleData* self, const RNList* sessions, TDateList* out) {
  ArcData& d = D(self);
  if (!sessions) return kErrBadArgument;
  intptr_t r = 0;
  for (int32_t i = 0; int32_t refnum = sessions->Enum(i); ++i) {
    const intptr_t at = self->send("RSIn"_fc, refnum);
    TDate date;
    ModuleData* tree = nullptr;
    if (at < 0) {
      r = at;
      continue;
    }
    if ((r = self->send("RSEn"_fc, int32_t(at), &date)) != 0) continue;
    if ((r = self->send("RSRq"_fc, &date, kRetrieveTag, &tree, 1)) != 0) continue;
    const TreeVolume v(tree);
    const TString text =
        v.name.Length() ? ArcText(17720, "RPm1"_fc, {ToWord(&v.name), ToWord(&v.top.volumeName)}) : v.top.volumeName;
    TString description = ArcText(17720, "RPmt"_fc, {ToWord(&text), ArcDateWord(date)});
    r = d.tracker ? d.tracker->send("KTRS"_fc, d.providerRefnum, &date, &description) : kErrBadArgument;
    if (r == 0 && out) out->Add(date);
  }
  return r;
}

// The listed snapshot that a new one of the volume replaces (replace nonzero: the one of
// the volume a backup made, else only one of the same date) into *found, 0 when none;
// 0 or the code of a record that could not be read.
intptr_t FindReplaced(const ArcData& d, const TreeVolume& v, intptr_t replace, int32_t* found) {
  *found = 0;
  for (intptr_t i = 0, n = d.stateCon->send("rtcn"_fc); i < n; ++i) {
    ArcState s;
    if (intptr_t r = d.stateCon->send("rtgt"_fc, i, &s, 0)) return r;
    if (!v.Matches(s) || s.volumeId != v.top.volumeValue || s.thirdValue != 0) continue;
    const bool sameDate = TTreeDate::FromTDate(s.snapshotDate) == v.top.snapshotDate;
    if ((replace && !(s.flags & 0x02)) || sameDate) {
      *found = int32_t(s.refnum);
      return 0;
    }
  }
  return 0;
}

// Whether a data-file set is full: 240 snapshots once the replaced one has gone.
bool SnapshotsFull(const ArcData& d, int32_t replaced) {
  return d.dataFileDocument && d.stateCon->send("rtcn"_fc) - (replaced ? 1 : 0) >= kSnapshotMax;
}

// The record of a new snapshot of the tree.
ArcState NewRecord(ModuleData* tree, const TreeVolume& v) {
  ArcState s;
  s.snapshotDate = v.top.snapshotDate.ToTDate();
  s.volumeDate = v.top.volumeDate.ToTDate();
  s.volumeId = v.top.volumeValue;
  s.volumeKind = v.top.kind;
  s.ownerName = v.name;
  tree->send("Tgrn"_fc, &s.volumeUIName);
  s.volumeName = v.top.volumeName;
  return s;
}

// A snapshot of the record and tree kept apart: both in the catalog, listed nowhere and
// saved with nothing; the record takes its refnum. 0 or the code (nothing is left).
intptr_t MakeApart(ArcData& d, ModuleData* tree, ArcState* rec, uint32_t sig) {
  if (intptr_t r = d.stateCon->send("rtap"_fc, rec, sig)) return r;
  const int32_t refnum = int32_t(rec->refnum);
  const bool unbound = TreeOf(tree) && !TreeDataOf(tree)->store;
  tree->send("Tchg"_fc);
  const intptr_t r = d.stateCon->send("rttw"_fc, refnum, tree);
  // A tree the caller had bound to no catalog stays the caller's: written, it leaves the
  // catalog's pool again, so that no search finds it and closing the catalog does not
  // dispose it.
  if (unbound) tree->send("Treg"_fc);
  if (r != 0) {
    d.stateCon->send("rtdr"_fc, refnum);
    rec->refnum = 0;
  }
  return r;
}

// Lists the snapshot kept apart in place of the replaced one (0: none), both in one save
// of the set: a failed save lists the replaced one again where it was and keeps the new
// one apart, so the set stays as it was saved. 0 or the save's code.
intptr_t PutInPlace(ModuleData* self, ArcData& d, int32_t refnum, int32_t replaced) {
  const intptr_t at = replaced ? d.stateCon->send("rtul"_fc, replaced) : -1;
  d.stateCon->send("rtln"_fc, refnum, -1);
  const intptr_t r = self->send("FUpd"_fc);
  if (r != 0) {
    d.stateCon->send("rtul"_fc, refnum);
    if (replaced) d.stateCon->send("rtln"_fc, replaced, int32_t(at));
    return r;
  }
  if (replaced) self->send("KTDe"_fc, replaced, 0);  // saved without it; gone at the next save
  return 0;
}

// 'KTNw': a snapshot of the tree, unless the snapshot is there already; with replace, it
// takes the place of the volume's snapshot in the same save.
intptr_t arcTNew(ModuleData* self, ModuleData* tree, uint32_t* outRef, intptr_t replace) {
  ArcData& d = D(self);
  if (outRef) *outRef = 0;
  if (!tree || !d.stateCon) return kErrBadArgument;
  const TreeVolume v(tree);
  int32_t old = 0;
  if (intptr_t r = FindReplaced(d, v, replace, &old)) return r;
  if (old && !replace) return 0;  // recorded already
  if (SnapshotsFull(d, old)) return kErrArcMaxReached;
  tree->send("Tgc "_fc);
  ArcState s = NewRecord(tree, v);
  if (intptr_t r = MakeApart(d, tree, &s, uint32_t(tree->send("Tgcs"_fc)))) return r;
  if (intptr_t r = PutInPlace(self, d, int32_t(s.refnum), old)) {
    d.stateCon->send("rtdr"_fc, s.refnum);
    return r;
  }
  if (outRef) *outRef = s.refnum;
  return 0;
}

// 'KTNp': a snapshot of the tree kept apart until 'KTPt' puts it in place; no search
// finds it meanwhile and no save lists it.
intptr_t arcTNewApart(ModuleData* self, ModuleData* tree, uint32_t* outRef) {
  ArcData& d = D(self);
  if (outRef) *outRef = 0;
  if (!tree || !d.stateCon) return kErrBadArgument;
  const TreeVolume v(tree);
  int32_t old = 0;
  if (intptr_t r = FindReplaced(d, v, 1, &old)) return r;
  if (SnapshotsFull(d, old)) return kErrArcMaxReached;
  tree->send("Tgc "_fc);
  ArcState s = NewRecord(tree, v);
  if (intptr_t r = MakeApart(d, tree, &s, uint32_t(tree->send("Tgcs"_fc)))) return r;
  if (outRef) *outRef = s.refnum;
  return 0;
}

// 'KTPt': the snapshot kept apart takes the place of its volume's snapshot, in one save;
// on failure it is deleted and the old one stays.
intptr_t arcTPut(ModuleData* self, int32_t refnum) {
  ArcData& d = D(self);
  if (!d.stateCon) return kErrBadArgument;
  ArcState s;
  if (refnum <= 0 || d.store->send("TSTk"_fc, refnum) != 1 || d.stateCon->send("rtgr"_fc, refnum, &s, 0) != 0)
    return kErrArcNoState;
  int32_t old = 0;
  intptr_t r = FindReplaced(d, TreeVolume(s), 1, &old);
  if (r == 0 && SnapshotsFull(d, old)) r = kErrArcMaxReached;
  if (r == 0) r = PutInPlace(self, d, refnum, old);
  if (r != 0) self->send("KTDe"_fc, refnum, 0);
  return r;
}

// 'KTAd': a snapshot from a given record, replacing the one of the same volume and date
// in the same save.
intptr_t arcTAdd(ModuleData* self, ModuleData* tree, ArcState* rec, uint32_t sig) {
  ArcData& d = D(self);
  if (!tree || !rec || !d.stateCon) return kErrBadArgument;
  int32_t old = 0;
  if (rec->flags & 0x02) {
    rec->refnum = 0;
  } else {
    const bool client = rec->fifthValue == "RDsk"_fc || rec->fifthValue == "RSub"_fc;
    for (intptr_t i = 0, n = d.stateCon->send("rtcn"_fc); i < n && !old; ++i) {
      ArcState s;
      if (d.stateCon->send("rtgt"_fc, i, &s, 0) != 0) continue;
      if (s.volumeKind == rec->volumeKind && (client || s.fifthValue == rec->fifthValue) &&
          s.ownerName == rec->ownerName && s.volumeName == rec->volumeName && s.volumeDate == rec->volumeDate &&
          (!(s.flags & 0x02) || s.snapshotDate == rec->snapshotDate))
        old = int32_t(s.refnum);
    }
  }
  if (SnapshotsFull(d, old)) {
    DebugLogf(kArcLogNote, "arcTAdd: reached maximum allowed, %E", intptr_t(kErrArcMaxReached));
    return kErrArcMaxReached;
  }
  if (intptr_t r = MakeApart(d, tree, rec, sig)) return r;
  if (intptr_t r = PutInPlace(self, d, int32_t(rec->refnum), old)) {
    d.stateCon->send("rtdr"_fc, rec->refnum);
    rec->refnum = 0;
    return r;
  }
  return 0;
}

// 'KTDe': the snapshot and its live tree go.
intptr_t arcTDelete(ModuleData* self, int32_t refnum, intptr_t save) {
  ArcData& d = D(self);
  if (ModuleData* live = LiveSnapshot(d, refnum)) live->send("Tdsp"_fc);
  TransBlock(self, "XStD"_fc, self, d.providerRefnum, refnum);
  ArcState s;
  if (d.stateCon && d.stateCon->send("rtgr"_fc, refnum, &s, 0) == 0) d.stateCon->send("rtdr"_fc, refnum);
  return save ? self->send("FUpd"_fc) : 0;
}

intptr_t arcTSize(ModuleData* self, int32_t refnum) {
  ArcData& d = D(self);
  if (!IsState(d, refnum)) return kErrArcNoState;
  return d.store->send("TSRS"_fc, refnum, kSnapshotTree);
}

// 'KTRP': bytes of the stored snapshot tree; a range past its end is refused.
intptr_t arcTReadPart(ModuleData* self, int32_t refnum, uint64_t offset, void* dest, int32_t length) {
  ArcData& d = D(self);
  if (!IsState(d, refnum)) return kErrArcNoState;
  TMemory* m = nullptr;
  intptr_t r = d.store->send("TSRR"_fc, refnum, kSnapshotTree, &m, 1);
  if (r == 0 && (!m || length < 0 || offset > m->GetSize() || uint64_t(length) > m->GetSize() - offset))
    r = kErrReadPastEnd;
  if (r == 0 && length > 0) std::memcpy(dest, static_cast<const uint8_t*>(m->MemPtr()) + offset, size_t(length));
  delete m;
  return r;
}

intptr_t arcTSetSessDate(ModuleData* self, int32_t refnum, const TDate* date) {
  D(self).store->send("TDtS"_fc, refnum, kSnapSessDate, date);
  return 0;
}

intptr_t arcTGetSessDate(ModuleData* self, int32_t refnum, TDate* out) {
  return D(self).store->send("TDtG"_fc, refnum, kSnapSessDate, out);
}

// 'KTFD': the listed snapshots follow a session whose date and snapshot date changed.
intptr_t arcTFixSessDate(ModuleData* self, RNList* refs, const TDate* sessDate, const TDate* newSessDate,
                         const TDate* oldSnapDate, const TDate* newSnapDate) {
  ArcData& d = D(self);
  if (!refs || !d.stateCon) return 0;
  for (int32_t i = 0; i < refs->Count(); ++i) {
    const int32_t r = refs->Enum(i);
    ArcState s;
    if (d.stateCon->send("rtgr"_fc, r, &s, 0) != 0) continue;
    if (oldSnapDate && newSnapDate && s.snapshotDate == *oldSnapDate) {
      s.snapshotDate = *newSnapDate;
      d.stateCon->send("rtsr"_fc, r, &s, 0);
    }
    TDate at;
    if (sessDate && newSessDate && arcTGetSessDate(self, r, &at) == 0 && at == *sessDate)
      arcTSetSessDate(self, r, newSessDate);
  }
  return 0;
}

// 'KTGM': the snapshot's metadata element, made on demand.
intptr_t arcTGetMetadataRef(ModuleData* self, int32_t refnum, intptr_t make) {
  ArcData& d = D(self);
  int meta = 0;
  if (d.store->send("TSAG"_fc, refnum, kSnapMeta, &meta) == 0 && meta > 0) return meta;
  if (!make) return 0;
  intptr_t r = d.store->send("TSDN"_fc, kMetaType, 0, refnum);
  if (r <= 0) return r;
  if (intptr_t e = d.store->send("TSAS"_fc, refnum, kSnapMeta, r)) return e;
  return r;
}

// 'KTIF': the format of the snapshot information's first line.
intptr_t arcTGetInfoFormat(ModuleData*, intptr_t, intptr_t, TString* out) {
  if (out) *out = LoadKString(17720, "Par1"_fc);
  return 0;
}

// 'KTIT': the information text of a snapshot: its volume, the set, the kind of volume,
// its owner and date, then what the volume plug-ins of pool 'PFSy' add.
intptr_t arcTGetInfoText(ModuleData* self, int32_t refnum, TString* out) {
  if (!out) return kErrBadArgument;
  out->Clear();
  ArcState s;
  ReadState(D(self), refnum, &s, nullptr);
  uint32_t kindKey = "VTy1"_fc;
  intptr_t picture = 20958;
  switch (s.volumeKind) {
    case "Subv"_fc: kindKey = "VTy2"_fc, picture = 20957; break;
    case "RSub"_fc: kindKey = "VTy4"_fc, picture = 20632; break;
    case "Flop"_fc: picture = 20626; break;
    case "RDsk"_fc: kindKey = "VTy3"_fc, picture = 20615; break;
    default: break;
  }
  const TString kind = LoadKString(17720, kindKey);
  const intptr_t when = ArcDateWord(s.snapshotDate);
  out->Append(ArcText(17720, "Par1"_fc, {picture, ToWord(&s.volumeUIName)}));
  out->Append(ArcText(17720, "Par2"_fc, {ToWord(&D(self).name), ToWord(&kind), ToWord(&s.ownerName), when, when}));
  TransBlock("PFSy"_fc, "FSSI"_fc, self, refnum, out);
  return 0;
}

// 'KTTf': copies every snapshot of another set here, with its metadata and session date;
// the refnums made are appended to out. A stop asked through the progress ends it.
intptr_t arcTTransfer(ModuleData* self, ModuleData* source, RNList* out) {
  ArcData& d = D(self);
  if (!source || !d.store) return kErrBadArgument;
  auto* sourceStore = FromWord<ModuleData*>(source->send("RGTy"_fc));
  const intptr_t tag = ToWord(&arcTTransfer);
  ModuleData* progress = nullptr;
  intptr_t r = 0;
  for (int32_t i = 0; int32_t ref = int32_t(source->send("KTEn"_fc, i)); ++i) {
    ArcState s;
    if (source->send("KTIn"_fc, ref, &s) != 0) continue;
    if (!progress) {
      TString glyph, name;
      if (d.tracker) d.tracker->send("KTGS"_fc, source->send("RGRf"_fc), &glyph);
      source->send("Gnam"_fc, &name);
      const TString title = LoadKString(17720, "SnpC"_fc);
      const TString text = ArcText(17720, "SnpS"_fc, {ToWord(&glyph), ToWord(&name)});
      progress = NewProgress(nullptr, 18, 0, &title, &text);
      if (progress) progress->send("PgSH"_fc, 1);
    }
    if (progress) {
      if ((r = progress->send("PgPl"_fc, 1)) != 0) break;
      const TString shown = ArcText(17720, "Snpd"_fc, {ToWord(&s.volumeUIName)});
      progress->send("PgCx"_fc, &shown);
    }
    ModuleData* tree = nullptr;
    TDate session;
    if ((r = source->send("KTRq"_fc, ref, tag, &tree, 0)) != 0) break;
    // A backup's own snapshot records no session date: its copy records none either.
    const intptr_t dated = source->send("KTGD"_fc, ref, &session);
    if (dated != 0 && dated != kAlmoNoKey) {
      r = dated;
      tree->send("Dspo"_fc);
      break;
    }
    TMemory meta;
    const int32_t metaRef = int32_t(source->send("KTGM"_fc, ref, 0));
    if (metaRef > 0 && sourceStore->send("TSEx"_fc, metaRef, &meta) != 0) meta.SetSize(0);
    if (progress && (r = progress->send("PgPl"_fc, 1)) != 0) {
      tree->send("Dspo"_fc);
      break;
    }
    uint32_t made = 0;
    r = self->send("KTNw"_fc, tree, &made, 0);
    tree->send("Dspo"_fc);
    if (r != 0) break;
    if (made == 0) continue;  // recorded here already
    if (metaRef > 0) d.store->send("TSIm"_fc, self->send("KTGM"_fc, made, 1), &meta);
    if (dated == 0) self->send("KTSD"_fc, made, &session);
    if (out) out->Add(int32_t(made));
  }
  if (progress) progress->send("PgCl"_fc);
  return r;
}

}  // namespace

void ArcSessBuild(ClassData* cls) {
  const struct {
    uint32_t sel;
    Handler h;
  } table[] = {
      {"RSNw"_fc, Hnd<arcSNew>},          {"RSRq"_fc, Hnd<arcSRequest>},       {"RSRe"_fc, Hnd<arcSRelease>},
      {"RSCt"_fc, Hnd<arcSCount>},        {"RSEn"_fc, Hnd<arcSEnum>},          {"RSFd"_fc, Hnd<arcSFind>},
      {"RSIn"_fc, Hnd<arcSIndex>},        {"RSsD"_fc, Hnd<arcSDelete>},        {"RSSI"_fc, Hnd<arcSHasStateInfo>},
      {"RSSS"_fc, Hnd<arcSSetStateDate>}, {"RSGS"_fc, Hnd<arcSGetStateDate>},  {"KTCt"_fc, Hnd<arcTCount>},
      {"KTEn"_fc, Hnd<arcTEnum>},         {"KTIn"_fc, Hnd<arcTInfo>},          {"KTRq"_fc, Hnd<arcTRequest>},
      {"KTRe"_fc, Hnd<arcTRelease>},      {"KTNw"_fc, Hnd<arcTNew>},           {"KTAd"_fc, Hnd<arcTAdd>},
      {"KTDe"_fc, Hnd<arcTDelete>},       {"KTFd"_fc, Hnd<arcTFind>},          {"KTSz"_fc, Hnd<arcTSize>},
      {"KTRP"_fc, Hnd<arcTReadPart>},     {"KTSD"_fc, Hnd<arcTSetSessDate>},   {"KTGD"_fc, Hnd<arcTGetSessDate>},
      {"KTFD"_fc, Hnd<arcTFixSessDate>},  {"KTGM"_fc, Hnd<arcTGetMetadataRef>}, {"KTIF"_fc, Hnd<arcTGetInfoFormat>},
      {"KTIT"_fc, Hnd<arcTGetInfoText>},  {"KTTf"_fc, Hnd<arcTTransfer>},     {"KTRt"_fc, Hnd<arcTRetrieve>},
      {"KTNp"_fc, Hnd<arcTNewApart>},     {"KTPt"_fc, Hnd<arcTPut>},
  };
  for (const auto& e : table) ModDefine(cls, e.sel, e.h);
}

TDate ArcFreeSessionSecond(ModuleData* set, TDate date) {
  constexpr uint64_t kSecond = 10'000'000;
  if (!set) return date;
  const ArcData& d = D(set);
  if (!d.sessCon) return date;
  // Every session, those holding another's state (which the list hides) too.
  std::vector<uint64_t> taken;
  walkSessionDates(d, [&](intptr_t, const TDate& at, intptr_t r) {
    if (r == 0) taken.push_back(at.ToFileTime() / kSecond);
    return false;
  });
  while (std::find(taken.begin(), taken.end(), date.ToFileTime() / kSecond) != taken.end())
    date = TDate::FromFileTime(date.ToFileTime() + kSecond);
  return date;
}

intptr_t ArcSessionDates(ModuleData* set, std::vector<TDate>* out) {
  if (!out) return kErrBadArgument;
  out->clear();
  if (!set) return kErrArcNoSession;
  const ArcData& d = D(set);
  if (!d.sessCon) return kErrArcNoSession;
  out->resize(size_t(std::max<intptr_t>(d.sessCon->send("rscn"_fc, 1), 0)));
  return walkSessionDates(d, [&](intptr_t i, const TDate& at, intptr_t) {
    (*out)[size_t(i)] = at;
    return false;
  });
}
