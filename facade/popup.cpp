// The pop-up choice over a superclass of the system's "combobox".
#include "facade/popup.h"

#include <algorithm>
#include <new>
#include <string>

#include "facade/wind.h"
#include "spine/threads.h"

// Shows a menu's choices in a drop-down built on the system combo box, whose window procedure it
// replaces and still calls for default behaviour. Set-up finds the menu, copies its default choice
// into current and creates the window; each opening refills the entries from the menu. The combo
// holds bare pointers to drawing records that the slice owns, so records and entries are replaced
// together. Notifications come back through popCtrlCommand, which steps off separators and
// executes the chosen command. The closed field draws current, not the selected entry.
ClassData* gPopClass = nullptr;

namespace {

#define POP_FAIL() ::Debug("facade/popup", __LINE__)

using Obj = ModuleData;

constexpr const char16_t* kPopClassName = u"revodezezedov";
constexpr DWORD kPopStyle = 0x44200023;  // child, clip siblings, bar, owner-drawn drop-down list

// Class state (user-interface thread): the saved "combobox" procedure and the last key.
WNDPROC gComboProc = nullptr;
// Written by comboWindowProc on each key message and replayed into the combo by popOpKey.
KeyMsgData gLastKey;

PopData* P(Obj* o) { return SliceOf<PopData>(o, gPopClass); }
ItemData* I(Obj* o) { return ItemDataOf(o); }

// Calls the system procedure directly, so these messages bypass ComboWindowProc. Answers 0 until
// registerClass has saved the procedure.
LRESULT combo(HWND h, UINT msg, WPARAM w = 0, LPARAM l = 0) {
  return gComboProc ? CallWindowProc(gComboProc, h, msg, w, l) : 0;
}
bool dropped(const PopData* p) { return p->hwnd && combo(p->hwnd, CB_GETDROPPEDSTATE) != 0; }
// The menu's items, fixed then list; 0 without a menu.
int32_t menuItems(const PopData* p) {
  if (!p->menu) return 0;
  const MenuData* m = MenuDataOf(p->menu);
  return int32_t(m->fixedItems.size() + m->listItems.size());
}
// Needs a menu and an i from 0 to menuItems - 1; neither is checked here. With 2 fixed items, i =
// 3 is list item 1. Callers test the result for null.
const MenuDrawData* menuDraw(const PopData* p, int32_t i) {
  const MenuData* m = MenuDataOf(p->menu);
  const int32_t fixed = int32_t(m->fixedItems.size());
  if (i < fixed) return m->fixedItems[size_t(i)].draw;
  return m->listItems[size_t(i - fixed)].draw;
}
MenuDrawData* record(const PopData* p, int32_t i) {
  if (!p->hwnd || i < 0) return nullptr;
  const LRESULT d = combo(p->hwnd, CB_GETITEMDATA, WPARAM(i));
  // The combo answers CB_ERR for an index past its end, which becomes null here.
  return d == CB_ERR ? nullptr : reinterpret_cast<MenuDrawData*>(d);
}

// A choice's caption as drawn: without its '&' marker ("&&" before the marker is one '&').
TString shownText(const MenuDrawData& d) {
  const std::u16string& s = d.text.Str();
  std::u16string plain;
  for (size_t i = 0; i < s.size(); ++i) {
    // "A && &B" becomes "A & B": the pair gives one '&', then the marker is dropped and the rest
    // is copied unchanged. A lone '&' at the very end is kept.
    if (s[i] == u'&' && i + 1 < s.size()) {
      plain += s[i + 1];
      if (s[i + 1] != u'&') {
        plain += s.substr(i + 2);
        break;
      }
      ++i;
      continue;
    }
    plain += s[i];
  }
  const TString caption(std::move(plain));
  TString out;
  const intptr_t words[10] = {ToWord(&caption)};
  out.SPrintf(TString(u"$[32]%s"), words);
  return out;
}

// The palette number of white, for the etched separator's light line.
int32_t whiteNumber() {
  for (int32_t n = 0; n < 64; ++n)
    if (TColor::PaletteRef(n) == RGB(255, 255, 255)) return n;
  // Falls back to number 0 when none of the 64 entries is pure white.
  return 0;
}

void line(TGraf* g, int32_t colour, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  g->SetPen(TPen{colour, 1});
  g->MoveTo(x0, y0);
  g->LineTo(x1, y1);
}

// Entries of the combo: the records, or current alone.
int32_t listCount(const PopData* p) {
  if (p->records && p->records->Count() > 0) return p->records->Count();
  // popFill can add current to the combo without putting it in records, so an empty record list
  // still needs this probe of entry 0.
  return p->hwnd && combo(p->hwnd, CB_GETITEMDATA, 0) != CB_ERR ? 1 : 0;
}

// ---- Records ------------------------------------------------------------------------------

void popOut(PopData* p) {
  if (p->hwnd) combo(p->hwnd, CB_SHOWDROPDOWN, 0);
  if (!p->records) return;
  while (p->records->Count() > 0) {
    delete FromWord<MenuDrawData*>(p->records->At(0));
    p->records->RemoveAt(0);
  }
}

void popFill(Obj* self) {
  PopData* p = P(self);
  if (!p->hwnd) return;
  popOut(p);
  combo(p->hwnd, WM_SETREDRAW, 0);
  combo(p->hwnd, CB_RESETCONTENT);
  if (p->menu) {
    p->itemCount = menuItems(p);
    for (int32_t i = 0; i < p->itemCount; ++i) {
      // A record is added even for an item without drawing data, so that a combo index equals the
      // menu position; popCtrlCommand relies on this.
      auto* r = new MenuDrawData;
      if (const MenuDrawData* d = menuDraw(p, i)) PopCopyDraw(r, *d);
      p->records->Add(ToWord(r));
      // The owner-drawn combo keeps no strings of its own, so this pointer itself becomes the
      // entry's item data, which record and drawChoice read back.
      combo(p->hwnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(r));
    }
    const intptr_t def = p->menu->send("MGDf"_fc);
    p->index = int16_t(def < 0 ? 0 : def);
    combo(p->hwnd, CB_SETCURSEL, WPARAM(p->index));
  }
  if (p->records->Count() == 0) {
    // Without a menu, or with an empty one, current is the single entry. It stays out of records,
    // so popOut does not delete it.
    combo(p->hwnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(p->current));
    combo(p->hwnd, CB_SETCURSEL, 0);
  }
  combo(p->hwnd, WM_SETREDRAW, 1);
}

// ---- Drawing -----------------------------------------------------------------------------

void measure(Obj* self, MEASUREITEMSTRUCT* mi) {
  TGraf g(1, 1);
  g.TextSetDrawstyle(32, 0);
  TPoint size{};
  g.TextDimen(shownText(*P(self)->current), MaxRect, 0, &size);
  mi->itemHeight = UINT(std::max<int32_t>(size.y + 2, 16));
  mi->itemWidth = UINT(std::max<int32_t>(size.x, 48));
}

void drawChoice(Obj* self, const DRAWITEMSTRUCT* di) {
  PopData* p = P(self);
  const bool field = (di->itemState & ODS_COMBOBOXEDIT) != 0;
  // The closed field shows current, so a text set by popStringSet appears there without changing
  // any entry of the list.
  const MenuDrawData* d = field ? p->current : reinterpret_cast<const MenuDrawData*>(di->itemData);
  if (!d) return;
  TGraf g(di->hDC, false);
  g.TextSetDrawstyle(32, 0);
  TRect r(di->rcItem.left, di->rcItem.top, di->rcItem.right, di->rcItem.bottom);
  if (!field && di->itemID == 0 && di->hwndItem) {
    // The list's own frame, drawn on its window.
    RECT lr{};
    GetClientRect(di->hwndItem, &lr);
    TGraf lg(di->hwndItem);
    const int32_t R = lr.right - 1, B = lr.bottom - 1;
    line(&lg, 47, 0, B, 0, 0);
    line(&lg, 47, 0, 0, R, 0);
    line(&lg, whiteNumber(), 1, B - 1, 1, 1);
    line(&lg, whiteNumber(), 1, 1, R - 1, 1);
    line(&lg, 39, 0, B, R + 1, B);
    line(&lg, 39, R, B, R, -1);
  }
  const bool hilite = (di->itemState & ODS_SELECTED) && !d->separator;
  // Narrows the entry at both sides: one spanning 0 to 100 is filled from 1 to 99, or from 2 to 98
  // when highlighted.
  if (!field) r.InflateRect(hilite ? -2 : -1, 0);
  if (hilite) {
    g.FillRect(r, 44);
    line(&g, 46, r.left, r.top, r.left, r.bottom);
    line(&g, 46, r.right - 1, r.top, r.right - 1, r.bottom);
  } else {
    g.FillRect(r, field ? 36 : 46);
  }
  TRect tr = r;
  tr.left += 8;
  if (!field) tr.top += 1;
  if (d->separator) {
    // An entry from 20 to 36 has its text area start at 21, so y is 28 and the two lines fall on
    // 27 and 28.
    const int32_t y = (tr.top + tr.bottom) / 2;
    line(&g, 47, tr.left - 3, y - 1, tr.right - 5, y - 1);
    line(&g, whiteNumber(), tr.left - 3, y, tr.right - 5, y);
    return;
  }
  g.TextRect(shownText(*d), tr, hilite ? 6 : 2);
}

// ---- The combo's window procedure ---------------------------------------------------------

LRESULT comboWindowProc(Obj* self, HWND h, UINT msg, WPARAM w, LPARAM l) {
  PopData* p = P(self);
  switch (msg) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP: {
      // Stored before the window is offered the key, so that popOpKey has the full message to
      // replay. A nonzero answer to 'WPKy' keeps the key from the combo here.
      gLastKey = KeyMsgData{msg, w, l};
      Obj* win = itemWindow(self);
      if (win && win->send("WPKy"_fc, msg, w, l)) return 0;
      return combo(h, msg, w, l);
    }
    case WM_LBUTTONDOWN:
      if (Obj* r = itemRootPane(self)) r->send("RSwK"_fc, self);
      [[fallthrough]];
    case WM_LBUTTONDBLCLK:
      // Swallows the click when the menu has no items, so a closed list does not open just to show
      // current.
      if (!dropped(p) && menuItems(p) == 0) return 0;
      return combo(h, msg, w, l);
    case WM_MEASUREITEM:
      measure(self, reinterpret_cast<MEASUREITEMSTRUCT*>(l));
      return 1;
    case WM_DRAWITEM:
      // While popCtrlCommand runs a command, drawing is skipped and -1 notes that it was wanted;
      // one redraw follows when the command returns.
      if (p->busy) {
        p->busy = -1;
        return 1;
      }
      drawChoice(self, reinterpret_cast<const DRAWITEMSTRUCT*>(l));
      return 1;
    case WM_NCDESTROY:
      // Cuts the link from handle to object, so ComboWindowProc passes later messages straight to
      // the system procedure.
      RemoveSpineObject(h);
      return combo(h, msg, w, l);
    default:
      return combo(h, msg, w, l);
  }
}

LRESULT ComboWindowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  Thread()->CurActive();
  Obj* self = nullptr;
  if (msg == WM_CREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(l);
    self = cs ? static_cast<Obj*>(cs->lpCreateParams) : nullptr;
    if (self) {
      // The handle is stored here, during creation, and popSetup does not assign it. Messages sent
      // before WM_CREATE find no object and take the system path below.
      P(self)->hwnd = h;
      SetSpineObject(h, self);
    }
  } else {
    self = GetSpineObject(h);
  }
  if (!self || !IsKindOf(self, gPopClass)) return combo(h, msg, w, l);
  return comboWindowProc(self, h, msg, w, l);
}

bool registerClass() {
  WNDCLASS wc{};
  if (!GetClassInfoW(nullptr, u"combobox", &wc)) return windLogCall("popClassBuild", "GetClassInfoW", false);
  // Starting from the system class's own description keeps its styles and extra window bytes. The
  // original procedure must be saved before a window of the new class exists, as combo depends on
  // it.
  gComboProc = wc.lpfnWndProc;
  wc.lpfnWndProc = ComboWindowProc;
  wc.lpszClassName = kPopClassName;
  return windLogCall("popClassBuild", "RegisterClassW", URegisterClass(&wc) != 0);
}

// ---- Handlers --------------------------------------------------------------------------------

intptr_t popSetup(Obj* self, Obj* parent, uint32_t sig) {
  // Constructed before the superclass's 'Setu', so the slice already has its initial values if
  // that call sends messages back.
  PopData* p = new (P(self)) PopData();
  const intptr_t res = gPopClass->pass("Setu"_fc, parent);
  p->records = new TList();
  // Must exist before the window is created and filled, because measure and popFill use current
  // without a null test.
  p->current = new MenuDrawData();
  int16_t at = -1;
  p->menu = gMenuClass ? FromWord<Obj*>(gMenuClass->send("MISS"_fc, sig, &at)) : nullptr;
  if (p->menu) {
    const intptr_t def = p->menu->send("MGDf"_fc);
    if (def >= 0 && def < menuItems(p))
      if (const MenuDrawData* d = menuDraw(p, int32_t(def))) PopCopyDraw(p->current, *d);
  }
  self->send("poAd"_fc, "PSCh"_fc);
  // The style has no WS_VISIBLE, so the window starts hidden and is shown by popSetRect or
  // popSetVis.
  const DWORD style = kPopStyle | (itemEnabled(self) ? 0 : WS_DISABLED);
  Obj* window = itemWindow(self);
  const intptr_t id = window ? window->send("WGNI"_fc) : 0;
  HWND h = UCreateWindow(kPopClassName, u"", style, 0, 0, 100, 210, itemWindowHwnd(self),
                         reinterpret_cast<HMENU>(id), nullptr, self);
  if (!h) {
    windLogCall("popSetup", "CreateWindow", false);
    // Set-up still returns the superclass's answer without a window; handlers that use the window
    // test hwnd first.
    return res;
  }
  // With the extended interface, the Down key opens a closed list instead of changing the
  // selection.
  combo(h, CB_SETEXTENDEDUI, 1);
  popFill(self);
  return res;
}

intptr_t popPreDispose(Obj* self) {
  const intptr_t res = gPopClass->pass("PDsP"_fc);
  PopData* p = P(self);
  if (HWND h = p->hwnd) {
    popOut(p);
    combo(h, CB_RESETCONTENT);
    // The handle is cleared and unlinked before DestroyWindow, so messages sent during destruction
    // no longer reach this object.
    p->hwnd = nullptr;
    RemoveSpineObject(h);
    DestroyWindow(h);
  }
  return res;
}

intptr_t popDispose(Obj* self) {
  PopData* p = P(self);
  popOut(p);
  delete p->records;
  p->records = nullptr;
  delete p->current;
  p->current = nullptr;
  return gPopClass->pass("Dspo"_fc);
}

intptr_t popStringSet(Obj* self, const TString* text, int redraw) {
  PopData* p = P(self);
  const TString given = text ? *text : TString();
  // An unchanged text returns 0 and causes no redraw. A null text counts as empty.
  if (given.Compare(p->current->text, 1) == 0) return 0;
  p->current->text = given;
  if (redraw) self->send("IUpd"_fc, 0, 0);
  return 1;
}

void popStringGet(Obj* self, TString* out) {
  if (out) *out = P(self)->current->text;
}

void popName(Obj* self, const TRect* rect) {
  if (!rect) return;
  TGrafFact f(self, nullptr, 0, 0);
  f()->TextSetDrawstyle(32, 0);
  TRect r = *rect;
  r.left += 8;
  f()->TextRect(shownText(*P(self)->current), r, 2);
}

void popEnable(Obj* self, int on) { self->send("ITEn"_fc, on); }
void popNotifyEnable(Obj* self, int) {
  // Ignores the argument and reads the item's own state, so the window matches what itemEnabled
  // reports.
  if (HWND h = P(self)->hwnd) EnableWindow(h, itemEnabled(self) ? 1 : 0);
}

intptr_t popSetRect(Obj* self, const TRect* in) {
  const intptr_t res = gPopClass->pass("ISRt"_fc, in);
  PopData* p = P(self);
  if (!p->hwnd) return res;
  // Read back after the superclass has handled 'ISRt', so the window follows the stored rectangle
  // and not the argument.
  const TRect r = I(self)->rect;
  const bool vis = itemShown(self);
  WindMoveControl(p->hwnd, r.left, r.top, r.Width(), r.Height(), vis ? 1 : 0);
  if (vis) self->send("IUpd"_fc, 0, 0);
  return res;
}

intptr_t popSetVis(Obj* self, int raise) {
  const intptr_t res = gPopClass->pass("ISVs"_fc, raise);
  PopData* p = P(self);
  // Acts only when the superclass returned nonzero; SW_SHOWNA shows the window without activating
  // it.
  if (res && p->hwnd) ShowWindow(p->hwnd, itemShown(self) ? SW_SHOWNA : SW_HIDE);
  return res;
}

void popInval(Obj* self, int) {
  if (HWND h = P(self)->hwnd) InvalidateRect(h, nullptr, 0);
}

void popUpdate(Obj* self, TGraf*, TRgn* rgn) {
  self->send("IVlR"_fc, rgn);
  PopData* p = P(self);
  if (!p->hwnd || !itemShown(self)) return;
  InvalidateRect(p->hwnd, nullptr, 0);
  // Forces the paint before returning, whereas popInval leaves it to the message queue.
  UpdateWindow(p->hwnd);
}

void popSettingsChange(Obj* self) { self->send("IUpd"_fc, 0, 0); }

void popFocus(Obj* self) {
  if (HWND h = P(self)->hwnd) SetFocus(h);
}

void popKeyVate(Obj* self, Obj* item) {
  PopData* p = P(self);
  if (item == self) {
    self->post("MpFc"_fc);
  } else if (p->hwnd && GetFocus() == p->hwnd) {
    if (HWND wh = itemWindowHwnd(self)) SetFocus(wh);
  }
}

intptr_t popOpKey(Obj* self, uint32_t, int32_t key) {
  PopData* p = P(self);
  if (!p->hwnd) return 0;
  const KeyMsgData k = gLastKey;
  switch (key) {
    case 13: case 27: case 33: case 34: case 35: case 36: case 37: case 39:
      // These keys matter only to an open list; with the list closed, 0 is returned and the combo
      // does not get them from here.
      if (!dropped(p)) return 0;
      combo(p->hwnd, k.msg, k.w, k.l);
      return 1;
    case 38: case 40:
      if (dropped(p)) combo(p->hwnd, k.msg, k.w, k.l);
      else if (menuItems(p) > 0) combo(p->hwnd, CB_SHOWDROPDOWN, 1);
      return 1;
    default:
      return 0;
  }
}

char16_t upper(char16_t c) {
  // CharUpperW converts a terminated string in place, hence the two-element buffer.
  char16_t b[2] = {c, 0};
  CharUpperW(b);
  return b[0];
}
// The first itemShown character of a choice (a mnemonic marker skipped).
char16_t firstChar(const MenuDrawData& d) {
  const std::u16string& s = d.text.Str();
  size_t i = 0;
  // "&Open" gives 'O', "&&x" gives '&' and an empty text gives 0.
  if (i + 1 < s.size() && s[i] == u'&' && s[i + 1] != u'&') ++i;
  return i < s.size() ? s[i] : 0;
}

void popKey(Obj* self, uint32_t, int32_t ch) {
  PopData* p = P(self);
  if (!p->hwnd) return;
  if (ch < 32) {
    combo(p->hwnd, WM_CHAR, WPARAM(ch), 0);
    return;
  }
  if (menuItems(p) == 0) return;
  // Opened before the count and selection are read, since the CBN_DROPDOWN handler refills the
  // list and resets the selection.
  if (!dropped(p)) combo(p->hwnd, CB_SHOWDROPDOWN, 1);
  const int32_t n = listCount(p);
  if (n <= 0) return;
  const LRESULT sel = combo(p->hwnd, CB_GETCURSEL);
  const int32_t cur = sel < 0 ? -1 : int32_t(sel);
  const char16_t want = upper(char16_t(ch));
  for (int32_t step = 1; step <= n; ++step) {
    // Searches onward from the selection and wraps: with 5 entries and 3 selected it tries 4, 0,
    // 1, 2 and stops on reaching 3. Without a selection it runs from 0.
    const int32_t i = cur < 0 ? step - 1 : (cur + step) % n;
    if (i == cur) break;
    const MenuDrawData* d = record(p, i);
    if (!d || d->separator) continue;
    if (upper(firstChar(*d)) == want) {
      // Set by hand because CB_SETCURSEL sends no CBN_SELCHANGE. The match is only selected, not
      // executed.
      p->index = int16_t(i);
      combo(p->hwnd, CB_SETCURSEL, WPARAM(i));
      return;
    }
  }
}

intptr_t popCtrlCommand(Obj* self, int code, uint32_t flags) {
  PopData* p = P(self);
  if (!p->hwnd) return 0;
  switch (code) {
    case CBN_SELCHANGE: {
      const LRESULT s = combo(p->hwnd, CB_GETCURSEL);
      if (s < 0) return 0;
      const int32_t sel = int32_t(s);
      const MenuDrawData* d = record(p, sel);
      if (d && d->separator) {
        const int32_t n = listCount(p);
        // Keeps moving the way the user was going: a separator at 3 reached from 2 leads to 4, and
        // reached from 4 leads to 2. At either end the step is reversed.
        int32_t to = sel < p->index ? sel - 1 : sel + 1;
        if (to < 0) {
          POP_FAIL();
          to = sel + 1;
        } else if (to >= n) {
          POP_FAIL();
          to = sel - 1;
        }
        // A list holding one separator and nothing else has no neighbour on either side, so the
        // selection stays put.
        if (to >= 0 && to < n) {
          combo(p->hwnd, CB_SETCURSEL, WPARAM(to));
          p->index = int16_t(to);
        }
        return 1;
      }
      p->index = int16_t(sel);
      return 0;
    }
    case CBN_DROPDOWN:
      // Refilling at each opening picks up changes made to the menu since the last one.
      popFill(self);
      return 0;
    case CBN_SELENDOK: {
      const LRESULT s = combo(p->hwnd, CB_GETCURSEL);
      const MenuDrawData* d = s < 0 ? nullptr : record(p, int32_t(s));
      if (!d || d->separator || d->disabled || !p->menu) return 0;
      const MenuData* m = MenuDataOf(p->menu);
      const int32_t pos = int32_t(s);
      const int32_t fixed = int32_t(m->fixedItems.size());
      int id = 0;
      // Entry order is menu order: with 2 fixed items, entry 3 is list item 1. An identifier of 0
      // executes nothing.
      if (pos < fixed) id = m->fixedItems[size_t(pos)].id;
      else if (pos - fixed < int32_t(m->listItems.size())) id = m->listItems[size_t(pos - fixed)].id;
      if (!id) return 0;
      // From here until the command returns, WM_DRAWITEM only turns this into -1, which is tested
      // before the reset to 0.
      p->busy = 1;
      MenuExec(id, flags);
      const bool asked = p->busy == -1;
      p->busy = 0;
      if (asked) self->send("IUpd"_fc, 0, 0);
      return 0;
    }
    default:
      return 0;
  }
}

void popClassExitTasks(Obj*) { UUnregisterClass(kPopClassName, UGetModuleHandle(nullptr)); }

void PopClassBuild(ClassData* c) {
  // Runs while the class is being built, so the window class name exists before popSetup needs it.
  // The result is ignored; without the name, window creation fails and popSetup logs that.
  registerClass();
  ModDefine(c, "Setu"_fc, Hnd<popSetup>);
  ModDefine(c, "PDsP"_fc, Hnd<popPreDispose>);
  ModDefine(c, "Dspo"_fc, Hnd<popDispose>);
  ModDefine(c, "SSet"_fc, Hnd<popStringSet>);
  ModDefine(c, "SGet"_fc, Hnd<popStringGet>);
  ModDefine(c, "Popn"_fc, Hnd<popName>);
  ModDefine(c, "Pope"_fc, Hnd<popEnable>);
  ModDefine(c, "INEn"_fc, Hnd<popNotifyEnable>);
  ModDefine(c, "ISRt"_fc, Hnd<popSetRect>);
  ModDefine(c, "ISVs"_fc, Hnd<popSetVis>);
  ModDefine(c, "IIvl"_fc, Hnd<popInval>);
  ModDefine(c, "IUpd"_fc, Hnd<popUpdate>);
  ModDefine(c, "MSch"_fc, Hnd<popSettingsChange>);
  ModDefine(c, "MpFc"_fc, Hnd<popFocus>);
  ModDefine(c, "IKVt"_fc, Hnd<popKeyVate>);
  ModDefine(c, "IOpK"_fc, Hnd<popOpKey>);
  ModDefine(c, "IKey"_fc, Hnd<popKey>);
  ModDefine(c, "WCtC"_fc, Hnd<popCtrlCommand>);
  ModDefineClass(c, "Recm"_fc, Hnd<popClassExitTasks>);
  c->send("poAd"_fc, "Main"_fc);
}

void PopBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@pop"_fc, 1, sizeof(PopData), PopClassBuild, &gPopClass);
}

Obj* gPopBoot = MakeBoot("@itm"_fc, PopBootProc);

}  // namespace

PopData* PopDataOf(ModuleData* pop) { return P(pop); }

// The target remains a separate record, so popOut can delete it without touching the menu's own.
void PopCopyDraw(MenuDrawData* to, const MenuDrawData& from) {
  to->text = from.text;
  to->reserved = from.reserved;
  to->separator = from.separator;
  to->disabled = from.disabled;
  to->bar = from.bar;
  to->mnemonic = from.mnemonic;
}
