// The simple sorted list: a model's references in a flat, optionally sorted list.
#include "facade/simbox.h"

#include <new>
#include <vector>

#include "facade/box.h"

// Keeps a flat list of references taken from a model object, which is asked for its entries, names
// and formats through selectors chosen at bind time. Binding fills the shared item array, drops
// what the owner's filter rejects, sorts if asked and selects the first line. Later adds, changes
// and re-sorts work on that same array and use one comparison, so the order stays consistent.
// 'Setu' must run first, as it constructs the slice that holds the model and its selectors.
ClassData* gSimBoxClass = nullptr;

#define SOX_FAIL() ::Debug("facade/simbox", __LINE__)

namespace {

using Obj = ModuleData;

SimBoxData* D(Obj* o) { return SliceOf<SimBoxData>(o, gSimBoxClass); }
RefBoxData* R(Obj* o) { return RefBoxDataOf(o); }
// Reads the feature word afresh on each call, so switching the flag affects the next operation but
// does not itself reorder the lines.
bool sorted(Obj* self) { return (uint32_t(self->send("Sdgf"_fc)) & rbfSorted) != 0; }
// Sends an owner hook with the list as its first argument. Callers treat zero as "carry on as
// usual".
intptr_t hook(Obj* self, uint32_t sel, intptr_t a, intptr_t b = 0) { return self->send("RpSU"_fc, sel, self, a, b); }

void modelName(Obj* self, uint32_t ref, TString* out) {
  // The text is cleared first, so an unbound list or a missing name selector yields an empty name
  // rather than a leftover one.
  SimBoxData* d = D(self);
  out->Clear();
  if (d->model && d->nameSel) d->model->send(d->nameSel, ref, out, R(self)->context, self);
}

int compareItems(void* ctx, const void* a, const void* b) {
  return SimBoxCompare(static_cast<Obj*>(ctx), static_cast<const RebItem*>(a)->ref,
                       static_cast<const RebItem*>(b)->ref);
}

// Sorts the lines: 0 or the sort's code.
int sortItems(Obj* self) {
  RebItemList& l = *R(self)->items;
  // This also keeps Data(0) from being asked for on an empty list.
  if (l.Count() < 2) return 0;
  const int rc = Sort(l.Data(0), l.Count(), int32_t(sizeof(RebItem)), self, compareItems);
  if (rc) SOX_FAIL();
  return rc;
}

int32_t cursorRef(Obj* self) {
  const int32_t c = BoxDataOf(self)->cursor;
  // A cursor outside the items gives 0, which soxResort reads as "no line to follow".
  return c >= 0 && c < R(self)->items->Count() ? int32_t(R(self)->items->Data(c)->ref) : 0;
}

void moveCursor(Obj* self, int32_t index) {
  if (self->send("LkUp"_fc, "RbSw"_fc)) self->send("RbSw"_fc, index);
  else BoxDataOf(self)->cursor = index;
}

// Selects ref unless the owner takes it ('RSSH'), then tells the owner.
intptr_t selectNew(Obj* self, uint32_t ref) {
  // The owner's nonzero answer goes back to the caller unchanged, and neither the selection nor
  // the 'RbS!' notice is sent.
  if (const intptr_t r = hook(self, "RSSH"_fc, ref)) return r;
  self->send("RbSt"_fc, ref);
  self->send("RpSU"_fc, "RbS!"_fc, self);
  return 0;
}

intptr_t soxSetup(Obj* self, Obj* parent, Obj* owner, uint32_t feats) {
  new (D(self)) SimBoxData();
  return gSimBoxClass->pass("Setu"_fc, parent, owner, self, feats, D(self));
}

intptr_t soxBind(Obj* self, Obj* model, const SimBoxModel* rec, const RNList* refs) {
  SimBoxData* d = D(self);
  RefBoxData* r = R(self);
  RebItemList& items = *r->items;
  self->send("Bntc"_fc);
  // Rebinding wipes the old selectors, so a call without a record cannot go on using those of the
  // previous model.
  if (d->model) {
    *d = SimBoxData();
    items.SetCount(0);
  }
  d->model = model;
  int32_t count = 0;
  if (!model) {
    items.SetCount(0);
    self->send("Bsct"_fc, 0, 0);
  } else {
    if (rec) {
      d->enumSel = rec->enumSel;
      d->nameSel = rec->nameSel;
      d->formatSel = rec->formatSel;
      d->multiSel = rec->multiSel;
    }
    // A given reference list ends at its count; enumeration ends at the first zero reference, or
    // at once without an enumeration selector.
    for (int32_t i = 0;; ++i) {
      uint32_t ref = 0;
      if (refs) {
        if (i >= refs->Count()) break;
        ref = uint32_t(refs->Enum(i));
      } else {
        ref = d->enumSel ? uint32_t(model->send(d->enumSel, i, self)) : 0;
        if (!ref) break;
      }
      // A filtered reference uses up an index but no slot: if 7, 8, 9 arrive and 8 is rejected,
      // slots 0 and 1 hold 7 and 9.
      if (hook(self, "RSFt"_fc, ref)) continue;
      // The array grows 100 slots at a time, and a failed growth ends the fill with the lines
      // gathered so far.
      if (count >= items.Count() && items.SetCount(items.Count() + 100)) {
        SOX_FAIL();
        break;
      }
      self->send("RpIF"_fc, items.Data(count), ref, r->rootRef, 0);
      ++count;
    }
    // The spare slots must go before sorting, because sortItems sorts as many items as the array
    // counts.
    items.SetCount(count);
    if (sorted(self)) sortItems(self);
    TPoint dims;
    self->send("Bgtd"_fc, &dims);
    model->send("DspD"_fc, &dims, r->context, self);
    self->send("Bsct"_fc, count, 1);
    self->send("Bstd"_fc, &dims, 0);
  }
  self->send("Bstp"_fc, 0, model ? 0 : 1);
  if (itemShown(self)) {
    self->send("BRcc"_fc);
    self->send("Srdw"_fc, 0, 0, 0);
  }
  if (model && count > 0) selectNew(self, items.Data(0)->ref);
  return 0;
}

intptr_t soxAdd(Obj* self, uint32_t ref) {
  if (const intptr_t f = hook(self, "RSFt"_fc, ref)) return f;
  RefBoxData* r = R(self);
  RebItem item;
  self->send("RpIF"_fc, &item, ref, r->rootRef, 0);
  const int32_t n = r->items->Count();
  int32_t at = n;
  if (sorted(self)) {
    for (int32_t i = 0; i < n; ++i)
      if (SimBoxCompare(self, r->items->Data(i)->ref, ref) > 0) {
        at = i;
        break;
      }
  }
  if (const intptr_t rc = self->send("RbAd"_fc, r->rootRef, &item, at)) return rc;
  return selectNew(self, ref);
}

intptr_t soxDelete(Obj* self, uint32_t ref) { return self->send("RbDt"_fc, ref, D(self)); }

intptr_t soxModify(Obj* self, uint32_t ref) {
  const int32_t old = int32_t(self->send("RbFR"_fc, ref));
  if (old < 0) {
    const intptr_t rc = self->send("RSAd"_fc, ref);
    if (hook(self, "RSFt"_fc, ref)) return self->send("RSDt"_fc, ref);
    return rc;
  }
  // A change can make a line fail the filter, in which case it leaves the list.
  if (hook(self, "RSFt"_fc, ref)) return self->send("RSDt"_fc, ref);
  self->send("Bmod"_fc, old);
  if (sorted(self)) {
    // The sort moves the items first; the new index is then looked up by reference, so that 'Bxfr'
    // can report the move from old to new.
    sortItems(self);
    const int32_t now = int32_t(self->send("RbFR"_fc, ref));
    if (now >= 0 && now != old) {
      self->send("Bxfr"_fc, old, now);
      self->send("Bsit"_fc, now);
    }
  }
  self->send("RpSU"_fc, "RbS!"_fc, self);
  return 0;
}

intptr_t soxResort(Obj* self) {
  TGrafFact fact(self, nullptr, 0, 0);
  self->send("RbBU"_fc, fact());
  // The cursor is an index, so it is remembered as a reference and looked up again once the lines
  // have moved.
  const uint32_t ref = uint32_t(cursorRef(self));
  sortItems(self);
  if (ref) moveCursor(self, int32_t(self->send("RbFR"_fc, ref)));
  BoxDataOf(self)->shiftEnd = -1;
  BoxDataOf(self)->shiftAnchor = -1;
  self->send("RbEU"_fc, fact());
  return 0;
}

intptr_t soxName(Obj* self, uint32_t ref, TString* out, int32_t context) {
  SimBoxData* d = D(self);
  if (d->model && d->nameSel && out) d->model->send(d->nameSel, ref, out, context, self);
  return 0;
}

intptr_t soxFormat(Obj* self, uint32_t ref, TString* out, int32_t context) {
  SimBoxData* d = D(self);
  if (d->model && d->formatSel && out) d->model->send(d->formatSel, ref, out, context, self);
  return 0;
}

intptr_t soxMulti(Obj* self, uint32_t ref, TString* out, int32_t context, const TColumnDim* cols, int32_t n) {
  SimBoxData* d = D(self);
  if (!d->model || !d->multiSel) return 0;
  return d->model->send(d->multiSel, ref, out, context, cols, n, self);
}

// Lines up to the drop point are renumbered from 0, then the moved ones follow. With A B C D E,
// dragging B onto D gives A C D B E, after the target; dragging D onto B gives A D B C E, before
// it.
intptr_t soxReorder(Obj* self, const RNList* moved, uint32_t target) {
  if (!moved) return 0;
  RefBoxData* r = R(self);
  if (!target) target = r->rootRef;
  // The order is copied because the 'RbMd' sends below rearrange the lines while the loop runs.
  std::vector<uint32_t> order;
  for (int32_t i = 0; i < r->items->Count(); ++i) order.push_back(r->items->Data(i)->ref);
  TGrafFact fact(self, nullptr, 0, 0);
  self->send("RbBU"_fc, fact());
  int32_t next = 0;
  bool metMoved = false;
  for (uint32_t ref : order) {
    if (moved->Find(int32_t(ref)) >= 0) {
      metMoved = true;
      continue;
    }
    if (ref == target && !metMoved) break;
    self->send("RbMd"_fc, 0, ref, next++);
    if (ref == target) break;
  }
  for (int32_t i = 0; i < moved->Count(); ++i) self->send("RbMd"_fc, r->rootRef, uint32_t(moved->Enum(i)), next++);
  self->send("RbEU"_fc, fact());
  return 0;
}

// A drag starts on the line's text only.
intptr_t soxDragPoint(Obj* self, uint32_t ref, intptr_t, TRect* box, int32_t context, int32_t indent) {
  return RefDrawTextRect(self, ref, box, context, indent) ? 1 : 0;
}

void SimBoxClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<soxSetup>);
  ModDefine(c, "RSGM"_fc, Hnd<soxBind>);
  ModDefine(c, "RSAd"_fc, Hnd<soxAdd>);
  ModDefine(c, "RSDt"_fc, Hnd<soxDelete>);
  ModDefine(c, "RSMd"_fc, Hnd<soxModify>);
  ModDefine(c, "RSRs"_fc, Hnd<soxResort>);
  ModDefine(c, "RcGN"_fc, Hnd<soxName>);
  ModDefine(c, "RcKT"_fc, Hnd<soxName>);
  ModDefine(c, "RcGF"_fc, Hnd<soxFormat>);
  ModDefine(c, "RcMN"_fc, Hnd<soxMulti>);
  ModDefine(c, "RcMv"_fc, Hnd<soxReorder>);
  ModDefine(c, "RcDP"_fc, Hnd<soxDragPoint>);
}

void SimBoxBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@SOX"_fc, 1, sizeof(SimBoxData), SimBoxClassBuild, &gSimBoxClass);
}

Obj* gSimBoxBoot = MakeBoot("@RED"_fc, SimBoxBootProc);

}  // namespace

SimBoxData* SimBoxDataOf(ModuleData* list) { return D(list); }

int SimBoxCompare(ModuleData* list, uint32_t a, uint32_t b) {
  if (a == b) return 0;
  // The hook's answer is reduced to its sign, so an owner may return a plain difference.
  if (const intptr_t h = hook(list, "RSCm"_fc, a, b)) return h < 0 ? -1 : 1;
  if (D(list)->nameSel) {
    TString na, nb;
    modelName(list, a, &na);
    modelName(list, b, &nb);
    if (const int c = na.Compare(nb, 0)) return c;
  }
  // Unequal references never tie, which gives lines with the same name a fixed order: 3 comes
  // before 9.
  return a < b ? -1 : 1;
}
