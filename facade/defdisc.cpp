// The default discovery object: opens a status-display container for the statuses that
// find no other place, counts their displays and closes the container after the last.
#include "facade/statdisp.h"

#include <new>

ClassData* gDefDiscClass = nullptr;

namespace {

using Obj = ModuleData;

// Window flags of the container's window: caption, system menu and minimise box; closable,
// movable, joining a modal window, never the staggering reference.
constexpr uint32_t kContainerWindowFlags = 0xCA00A6;

DefDiscData* D(Obj* o) { return SliceOf<DefDiscData>(o, gDefDiscClass); }

Obj* dfdNew(ClassData* self, Obj** out) {
  auto* o = FromWord<Obj*>(self->send("New "_fc));
  if (o) o->send("Setu"_fc);
  if (out) *out = o;
  return o;
}

intptr_t dfdSetup(Obj* self) {
  new (D(self)) DefDiscData();
  return gDefDiscClass->pass("Setu"_fc);
}

intptr_t dfdDispose(Obj* self) {
  DefDiscData* d = D(self);
  if (d->container) self->send("poRm"_fc, d->container);
  d->container = nullptr;
  return gDefDiscClass->pass("Dspo"_fc);
}

// The title without blanks at either end.
TString stripped(const TString& t) {
  intptr_t a = 0, b = t.Length();
  auto blank = [&](intptr_t i) {
    const char16_t c = t.GetAt(i);
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
  };
  while (a < b && blank(a)) ++a;
  while (b > a && blank(b - 1)) --b;
  return t.Mid(a, b - a);
}

Obj* dfdFindOwner(Obj* self, intptr_t a, const TString* title) {
  DefDiscData* d = D(self);
  if (!d->container) {
    TString t;
    if (title) t = stripped(*title);
    if (gSDContClass)
      d->container = FromWord<Obj*>(gSDContClass->send("PCNw"_fc, kContainerWindowFlags, title ? &t : nullptr, 0, a, 0));
    if (!d->container) return nullptr;
    self->send("poAd"_fc, d->container);
  }
  ++d->users;
  return d->container;
}

intptr_t dfdCloseOwner(Obj* self) {
  DefDiscData* d = D(self);
  if (d->users > 0) --d->users;
  if (d->users == 0 && d->container) {
    Obj* c = d->container;
    d->container = nullptr;
    self->send("poRm"_fc, c);
    c->send("SCCs"_fc, 0);
  }
  return d->users;
}

// The container went without closing through us: forget it.
void dfdGone(Obj* self, Obj* gone) {
  DefDiscData* d = D(self);
  if (!gone || gone != d->container) return;
  d->container = nullptr;
  d->users = 0;
}

void DefDiscClassBuild(ClassData* c) {
  ModDefineClass(c, "PgNI"_fc, Hnd<dfdNew>);
  ModDefine(c, "Setu"_fc, Hnd<dfdSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<dfdDispose>);
  ModDefine(c, "StFO"_fc, Hnd<dfdFindOwner>);
  ModDefine(c, "StCO"_fc, Hnd<dfdCloseOwner>);
  ModDefine(c, "DWrn"_fc, Hnd<dfdGone>);
  c->send("poAd"_fc, "PDfD"_fc);
}

void DefDiscBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@DDs"_fc, 1, sizeof(DefDiscData), DefDiscClassBuild, &gDefDiscClass);
}

Obj* gDefDiscBoot = MakeBoot("@ ui"_fc, DefDiscBootProc);

}  // namespace

DefDiscData* DefDiscDataOf(ModuleData* disc) { return D(disc); }
