// The picture item: an icon or a bitmap of the host, drawn stretched, at its place or centred.
#include "facade/pict.h"

// Holds a main and an alternate picture and paints one of them, chosen by the colour count of the
// graf. Both setters load through loadPicture, which keeps at most one of icon and bitmap per
// picture, and then send 'IUpd' to redraw. The slice owns the loaded pictures until they are
// replaced or 'Dspo' deletes them.
ClassData* gPictClass = nullptr;

namespace {

using Obj = ModuleData;

PictData* P(Obj* o) { return SliceOf<PictData>(o, gPictClass); }

// Displays of this many colours or fewer show the alternate picture.
constexpr int32_t kFewColors = 256;

// Loads one picture: an icon id wins over a bitmap id; both 0 keep what is there. A failed
// load leaves that picture empty and answers the error.
int loadPicture(TBitmap** bitmap, TIcon** icon, int32_t bitmapId, int32_t iconId) {
  if (iconId) {
    // The other kind goes before the load, so even a failed load cannot leave an icon and a bitmap
    // side by side.
    delete *bitmap;
    *bitmap = nullptr;
    if (!*icon) *icon = new TIcon();
    const int err = (*icon)->Load(iconId);
    if (err) {
      delete *icon;
      *icon = nullptr;
    }
    return err;
  }
  if (bitmapId) {
    delete *icon;
    *icon = nullptr;
    if (!*bitmap) *bitmap = new TBitmap();
    const int err = (*bitmap)->Load(bitmapId);
    if (err) {
      delete *bitmap;
      *bitmap = nullptr;
    }
    return err;
  }
  return 0;
}

intptr_t pictSetPict(Obj* self, int32_t bitmapId, int32_t iconId, int32_t stretch, int32_t centre) {
  PictData* p = P(self);
  // Set whether or not an id is given, so a call with both ids 0 only changes how the present
  // picture is laid out.
  p->stretch = stretch;
  p->centre = centre;
  const int err = loadPicture(&p->bitmap, &p->icon, bitmapId, iconId);
  const intptr_t res = self->send("IUpd"_fc, 0, 0);
  // The redraw runs after a failed load too, as the picture is then empty; the load's error takes
  // precedence over the redraw's answer.
  return err ? err : res;
}

intptr_t pictSetAltPict(Obj* self, int32_t bitmapId, int32_t iconId) {
  PictData* p = P(self);
  const int err = loadPicture(&p->altBitmap, &p->altIcon, bitmapId, iconId);
  const intptr_t res = self->send("IUpd"_fc, 0, 0);
  return err ? err : res;
}

intptr_t pictUpdate(Obj* self, TGraf* graf, TRgn* rgn) {
  PictData* p = P(self);
  // Without a graf there is no colour count to go by, and the main picture is used.
  const bool alt = graf && graf->NumColors() <= kFewColors;
  const TIcon* icon = alt ? p->altIcon : p->icon;
  const TBitmap* bitmap = alt ? p->altBitmap : p->bitmap;
  if (itemShown(self)) {
    self->send("IVlR"_fc, rgn);
    TGrafFact f(self, graf, 0, 0);
    TRect r;
    self->send("IGRt"_fc, &r);
    if (icon && icon->IsLoaded()) {
      f()->PaintIcon(*icon, r.LeftTop());
    } else if (bitmap && bitmap->IsLoaded()) {
      const int32_t bw = bitmap->Width(), bh = bitmap->Height();
      if (p->stretch) {
        f()->PaintBitmap(*bitmap, r);
      } else {
        TPoint at = r.LeftTop();
        // An item 100 wide at left 10 puts a bitmap 40 wide at 10 + 30 = 40. A bitmap larger than
        // the item gets a negative shift and sticks out on both sides.
        if (p->centre) at = TPoint{r.left + (r.Width() - bw) / 2, r.top + (r.Height() - bh) / 2};
        const TRect b(at.x, at.y, at.x + bw, at.y + bh);
        TRgn rest, covered;
        rest.DefineRect(r);
        covered.DefineRect(b);
        // Only the part of the item outside the bitmap is erased, so the bitmap's own area is
        // never blanked before it is painted.
        rest.Diff(covered);
        self->send("IErR"_fc, f(), &rest);
        f()->PaintBitmap(*bitmap, b);
      }
    }
  }
  return gPictClass->pass("IUpd"_fc, graf, rgn);
}

void pictAdjBorder(Obj*, TRect* r) {
  if (!r) return;
  r->right -= 2;
  r->bottom -= 2;
}

// The pointers are cleared as well as deleted, so a message arriving during the inherited 'Dspo'
// finds no picture rather than a freed one.
intptr_t pictDispose(Obj* self) {
  PictData* p = P(self);
  for (TIcon** i : {&p->icon, &p->altIcon}) {
    delete *i;
    *i = nullptr;
  }
  for (TBitmap** b : {&p->bitmap, &p->altBitmap}) {
    delete *b;
    *b = nullptr;
  }
  return gPictClass->pass("Dspo"_fc);
}

void PictClassBuild(ClassData* c) {
  ModDefine(c, "PStP"_fc, Hnd<pictSetPict>);
  ModDefine(c, "PStA"_fc, Hnd<pictSetAltPict>);
  ModDefine(c, "IUpd"_fc, Hnd<pictUpdate>);
  ModDefine(c, "IAdB"_fc, Hnd<pictAdjBorder>);
  ModDefine(c, "Dspo"_fc, Hnd<pictDispose>);
}

void PictBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@cpt"_fc, 1, sizeof(PictData), PictClassBuild, &gPictClass);
}

Obj* gPictBoot = MakeBoot("@itm"_fc, PictBootProc);

}  // namespace

PictData* PictDataOf(ModuleData* pict) { return P(pict); }
