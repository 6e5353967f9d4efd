// List menus: the element list of a keyed store as list items of a menu.
#include "facade/pmnu.h"

#include <new>
#include <vector>

#include "spine/fourchar.h"

// Fills the list part of a menu from elements of a keyed store and reports the user's choice to an
// owner. A rebuild asks for the element list through 'PmGL', captions and filters each refnum, and
// records in indexByRef where it landed. Executing an item and setting the default read that map,
// so it has to match the menu's list items. Store notices rebuild first and then apply the
// remembered default again.
ClassData* gPmnuClass = nullptr;

namespace {

using Obj = ModuleData;

PmnuData* P(Obj* m) { return SliceOf<PmnuData>(m, gPmnuClass); }

constexpr uint32_t kProviderModule = "PRO1"_fc;
// Upper bound for an 'MDef' argument to count as a refnum; a four-character sig with a non-zero
// top byte lies above it.
constexpr intptr_t kLastRefnum = 0xFFFFFF;

// The list index recorded for ref, or -1.
intptr_t indexOf(const TDict* d, intptr_t ref) {
  intptr_t v = 0;
  // The map holds index + 1, so a stored 1 yields index 0, and a missing entry or a null map
  // yields -1.
  return d && d->LookupOwn(ref, &v) && v > 0 ? v - 1 : -1;
}

intptr_t pmnuSetup(Obj* self, uint32_t sig, int group, const TString* title, uint32_t flags, const PmnuSetup* rec) {
  const intptr_t r = gPmnuClass->pass("Setu"_fc, sig, group, title, flags);
  PmnuData* p = new (P(self)) PmnuData();
  // pmnuDispose tears the slice down only when this bit is set, so it follows the construction
  // above.
  SliceState(self, gPmnuClass) |= kSliceSetUp;
  p->indexByRef = new TDict;
  if (rec) {
    p->owner = rec->owner;
    p->store = rec->store;
    p->nameKind = rec->nameKind;
    p->listFlags = rec->listFlags | rec->nameKind;
    p->root = rec->root;
    p->listArg1 = rec->listArg1;
    p->listArg2 = rec->listArg2;
  }
  if (p->store) {
    p->provider = FromWord<Obj*>(p->store->send("TSGM"_fc, kProviderModule));
    if (p->provider) self->send("poAd"_fc, ToWord(p->provider));
  }
  return r;
}

intptr_t pmnuDispose(Obj* self) {
  if (SliceState(self, gPmnuClass) & kSliceSetUp) {
    PmnuData* p = P(self);
    delete p->indexByRef;
    // The slice was built with placement new, so its destructor is called by hand and the memory
    // is left alone.
    p->~PmnuData();
    SliceState(self, gPmnuClass) |= kSliceTornDown;
  }
  return gPmnuClass->pass("Dspo"_fc);
}

intptr_t pmnuAddFixed(Obj* self, const TString* list, int replace) {
  MenuData* m = MenuDataOf(self);
  // Limits the loop to the new items: with 3 fixed items and 2 appended it covers 3 and 4, while
  // replace covers them all from 0. 'GREY' items are passed over and keep the state the superclass
  // gave them.
  const size_t from = replace ? 0 : m->fixedItems.size();
  const intptr_t r = gPmnuClass->pass("Mafx"_fc, list, replace);
  for (size_t i = from; i < m->fixedItems.size(); ++i) {
    MenuFixedItem& it = m->fixedItems[i];
    if (it.sig == "GREY"_fc) continue;
    self->send("mOSm"_fc, intptr_t(i), 1);
    if (it.draw) it.draw->disabled = 0;
    it.target = self;
  }
  return r;
}

intptr_t pmnuExec(Obj* self, intptr_t index, uint32_t flags) {
  MenuData* m = MenuDataOf(self);
  PmnuData* p = P(self);
  const intptr_t fixed = intptr_t(m->fixedItems.size());
  if (index >= 0 && index < fixed) {
    const MenuFixedItem& it = m->fixedItems[size_t(index)];
    if (it.target != self || it.id == kMenuSeparatorId || it.id == kMenuPopupId)
      return gPmnuClass->pass("MXIx"_fc, index, flags);
    // Copied out before the sends, so nothing is read through the reference into fixedItems once a
    // handler has run.
    const uint32_t sig = it.sig;
    TString caption;
    ItemSend(self, sig, "Inam"_fc, &caption);
    if (p->owner) p->owner->send("PmSt"_fc, self, sig, &caption, -1, flags);
    return 1;
  }
  // List items follow the fixed ones: with 3 fixed items, index 5 is column 2, and the reverse
  // lookup below searches for the stored value 3.
  const intptr_t col = index - fixed;
  if (col < 0 || col >= intptr_t(m->listItems.size())) return gPmnuClass->pass("MXIx"_fc, index, flags);
  TString caption;
  self->send("Lnam"_fc, col, &caption);
  const intptr_t ref = p->indexByRef->Find(col + 1);
  if (!ref) return 0;
  if (p->owner) p->owner->send("PmSt"_fc, self, ref, &caption, col, flags);
  return 1;
}

intptr_t pmnuSetDefault(Obj* self, intptr_t a) {
  PmnuData* p = P(self);
  // Keeps the untranslated argument, because a list index would be stale after the next rebuild;
  // pmnuNotice sends this key again.
  p->defaultKey = int32_t(a);
  intptr_t arg = a;
  if (a == 0) arg = -1;
  else if (a >= 1 && a <= kLastRefnum) arg = indexOf(p->indexByRef, a);
  else arg = intptr_t(uint32_t(a));
  return gPmnuClass->pass("MDef"_fc, arg);
}

intptr_t pmnuGetList(Obj* self, Obj* menu, int32_t root, RNList* list, int32_t flags) {
  PmnuData* p = P(self);
  // A nonzero answer from the owner means the list is filled, and the provider is not asked. A
  // root of 0 leaves the list as it is.
  if (p->owner && p->owner->send("PmGL"_fc, menu, root, list, flags)) return 0;
  if (p->provider && root) p->provider->send("PoDL"_fc, root, list, p->listArg1, p->listArg2, flags);
  return 0;
}

// The caption of ref, false when the provider hides it.
bool captionOf(Obj* self, int32_t ref, TString* caption) {
  PmnuData* p = P(self);
  caption->Clear();
  if (!p->provider) {
    if (p->owner) p->owner->send("PmGN"_fc, self, ref, caption, p->nameKind);
    return true;
  }
  if (uint32_t(p->provider->send("PGAb"_fc, ref)) & kPmnuHidden) return false;
  TString name;
  p->provider->send("PGNm"_fc, ref, &name, p->nameKind);
  const intptr_t depth = p->provider->send("PGID"_fc, ref, p->root);
  // Three spaces for each level below the first: depth 1 adds none, depth 3 adds six.
  for (intptr_t i = 1; i < depth; ++i) caption->Append(TString(u"   "));
  caption->Append(name);
  return true;
}

void pmnuRebuild(Obj* self) {
  PmnuData* p = P(self);
  const intptr_t n = self->send("Lcnt"_fc);
  // The identifiers must be read before 'Lrst' empties the list. The extra element keeps the
  // buffer non-empty when the count is 0.
  std::vector<int32_t> ids(size_t(n > 0 ? n : 0) + 1, 0);
  if (n > 0) self->send("Lgid"_fc, ids.data());
  TDict* old = p->indexByRef;
  self->send("Lrst"_fc);
  p->indexByRef = new TDict;
  RNList list;
  self->send("PmGL"_fc, self, p->root, &list, p->listFlags);
  intptr_t pos = 0;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const int32_t ref = list.Enum(i);
    TString caption;
    if (!captionOf(self, ref, &caption)) continue;
    const intptr_t filter = p->owner ? p->owner->send("PmFt"_fc, self, ref, &caption) : 0;
    if (filter >= 1) continue;
    const intptr_t was = indexOf(old, ref);
    intptr_t at;
    // An element that was listed before gets its old command identifier back; the others go
    // through 'Ladd'.
    if (was >= 0 && was < n) at = self->send("Lawi"_fc, &caption, pos, ids[size_t(was)]);
    else at = self->send("Ladd"_fc, &caption, pos);
    if (filter == 0) self->send("Lnbl"_fc, at, 1);
    // Entries at or above the new one move up by one.
    for (int k = 0; k < p->indexByRef->Count(); ++k) {
      // With stored values 1 and 2, an item inserted at index 1 moves the 2 up to 3 and then takes
      // 2 itself.
      const intptr_t v = p->indexByRef->ValueAt(k);
      if (v >= at + 1) p->indexByRef->Define(p->indexByRef->KeyAt(k), v + 1);
    }
    p->indexByRef->Define(ref, at + 1);
    ++pos;
  }
  delete old;
}

void pmnuNotice(Obj* self) {
  self->send("PmFU"_fc);
  // Has to come after the rebuild, since pmnuSetDefault translates a refnum through the new map. A
  // key of 0 is not sent again.
  if (const int32_t key = P(self)->defaultKey) self->send("MDef"_fc, key);
}

void PmnuClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<pmnuSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<pmnuDispose>);
  ModDefine(c, "Mafx"_fc, Hnd<pmnuAddFixed>);
  ModDefine(c, "MXIx"_fc, Hnd<pmnuExec>);
  ModDefine(c, "MDef"_fc, Hnd<pmnuSetDefault>);
  ModDefine(c, "PmFU"_fc, Hnd<pmnuRebuild>);
  ModDefine(c, "PmGL"_fc, Hnd<pmnuGetList>);
  for (uint32_t sel : {"PoXA"_fc, "PoXD"_fc, "PoXM"_fc, "PoXT"_fc}) ModDefine(c, sel, Hnd<pmnuNotice>);
}

void PmnuBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@pmu"_fc, 1, sizeof(PmnuData), PmnuClassBuild, &gPmnuClass);
}
Obj* gPmnuBoot = MakeBoot("@mnu"_fc, PmnuBootProc);

}  // namespace

PmnuData* PmnuDataOf(ModuleData* menu) { return P(menu); }
