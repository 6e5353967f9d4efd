// Menu items drawn by the owner: measuring and drawing captions with their check-mark
// column, grayed look and right-aligned key text, and etched separators.
#include "facade/menu.h"

namespace {

using Obj = ModuleData;

// Draw styles standing for the text styles: 0 plain menu text, 4 highlighted.
constexpr int32_t kMenuStyle = 81;
constexpr int32_t kMenuHiliteStyle = 62;
// Palette colours: the menu background, the highlight, the separator's shadow.
constexpr int32_t kMenuBack = 35;
constexpr int32_t kMenuHiliteBack = 44;
constexpr int32_t kMenuShadow = 47;
constexpr int32_t kWhite = 0;

int32_t rightMargin(const MenuDrawData* d) { return d->bar ? 6 : 14; }
// Room left of the caption: the check-mark column of a pop-up item, a little for a bar item
// (measured without a column).
int32_t leftColumn(const MenuDrawData* d) { return d->bar ? 2 : 16; }

TString formatted(uint32_t key, intptr_t a, intptr_t b = 0) {
  TString out;
  const intptr_t words[10] = {a, b};
  out.SPrintf(TString(kGroupMenuDraw, key), words);
  return out;
}

TPoint measure(TGraf* g, const TString& text) {
  TPoint size{};
  g->TextDimen(text, MaxRect, 0, &size);
  return size;
}

void drawCaption(const MenuDrawData* d, TGraf* g, TRect r, const TString& caption, int32_t style, int32_t back,
                 bool checked) {
  g->TextSetDrawstyle(style, 0);
  g->FillRect(r, back);
  if (d->separator) {
    const int32_t y = r.top + r.Height() / 2 - 1;
    g->FillRect(TRect(r.left, y, r.right, y + 1), kMenuShadow);
    g->FillRect(TRect(r.left, y + 1, r.right, y + 2), kWhite);
    return;
  }
  const int32_t margin = rightMargin(d);
  r.right -= margin;
  TString line = formatted(checked ? "LChk"_fc : "LNCh"_fc, leftColumn(d), ToWord(&caption));
  line.ReplaceSubstring(TString(u"\t"), formatted("RtJu"_fc, r.Width()));
  const TPoint size = measure(g, line);
  r.top += (r.Height() - size.y) / 2;
  r.bottom = r.top + size.y;
  g->TextFill(line, r, 0);
}

void classMeasure(Obj*, const MenuDrawData* d, TPoint* size) {
  if (d && size) *size = MenuMeasureItem(d);
}
void classDraw(Obj*, const MenuDrawData* d, TGraf* g, const TRect* r, int id, uint32_t state) {
  (void)id;
  if (d && g && r) MenuDrawItem(d, g, *r, state);
}
void classLoopBegins(Obj*) {}

}  // namespace

TPoint MenuMeasureItem(const MenuDrawData* d) {
  TGraf g(0, 0);
  g.TextSetDrawstyle(kMenuStyle, 0);
  TString probe(u"Wy");
  if (!d->separator) probe.Append(d->text);
  TPoint out{};
  out.y = measure(&g, probe).y + 2;
  if (d->separator) {
    out.x = 1;
  } else {
    out.x = measure(&g, d->text).x + (d->bar ? 0 : 16);
  }
  return out;
}

void MenuDrawItem(const MenuDrawData* d, TGraf* g, const TRect& r, uint32_t state) {
  g->TextSetDrawstyle(kMenuStyle, 0);
  const bool grayed = state & 2, checked = state & 4;
  if (state & 1) {
    drawCaption(d, g, r, formatted(grayed ? "Disa"_fc : "None"_fc, ToWord(&d->shown)), kMenuHiliteStyle,
                kMenuHiliteBack, checked);
  } else if (grayed) {
    drawCaption(d, g, r, formatted("Disa"_fc, ToWord(&d->shown)), kMenuStyle, kMenuBack, checked);
  } else {
    drawCaption(d, g, r, d->shown, kMenuStyle, kMenuBack, checked);
  }
}

void MenuDrawDefine(ClassData* c) {
  ModDefineClass(c, "MMIt"_fc, Hnd<classMeasure>);
  ModDefineClass(c, "MDIt"_fc, Hnd<classDraw>);
  ModDefineClass(c, "MPpU"_fc, Hnd<classLoopBegins>);
}
