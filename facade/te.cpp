// The text-entry item over a subclassed Win32 "edit" control.
#include "facade/te.h"

#include <algorithm>
#include <new>
#include <string>

#include "facade/menu.h"
#include "facade/tclipbrd.h"
#include "facade/wind.h"
#include "spine/threads.h"

// Hosts a Win32 edit control inside an item: TEClassBuild binds the handlers to selectors, and
// teSetup creates the control and routes its messages through EditWindowProc. Key messages are
// offered to the item's window first; native WM_CHAR is dropped, and characters enter through
// teKey or paste, which ask refused() about printable and pasted ones. Each field's state lives in
// its TEData slice, while gLastKey is shared by all fields and must be set before teOpKey replays
// it. Handlers treat a null hwnd as a field without a control. Owners may dispose of the field
// during a send, so several paths check GetSpineObject again before touching it.
ClassData* gTEClass = nullptr;

namespace {

#define TE_FAIL() ::Debug("facade/te", __LINE__)

using Obj = ModuleData;

// The last key message any field's window procedure received (user-interface thread).
KeyMsgData gLastKey;

TEData* T(Obj* o) { return SliceOf<TEData>(o, gTEClass); }
ItemData* I(Obj* o) { return ItemDataOf(o); }
// True for a read-only field without teSelectable: it refuses to become key, ignores clicks and
// cannot be selected.
bool lockedOut(const TEData* t) { return t->readOnly && !t->selectable; }

// A negative palette index means no palette colour, so the fallback is used.
COLORREF colourOf(int32_t palette, COLORREF fallback) {
  return palette < 0 ? fallback : TColor::PaletteRef(palette);
}

// Adds a CR only before an LF that has none, so "a\nb\r\nc" becomes "a\r\nb\r\nc" and converting
// twice changes nothing.
std::u16string toCrLf(const std::u16string& s) {
  std::u16string o;
  o.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'\n' && (i == 0 || s[i - 1] != u'\r')) o += u'\r';
    o += s[i];
  }
  return o;
}
// Drops a CR only when an LF follows directly; a lone CR stays in the text.
std::u16string toLf(const std::u16string& s) {
  std::u16string o;
  o.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == u'\r' && i + 1 < s.size() && s[i + 1] == u'\n')) o += s[i];
  return o;
}

std::u16string controlText(HWND h) {
  // WM_GETTEXT counts the terminating zero in the buffer size but not in its result, hence one
  // unit more than kTeMaxText. A result of 0 or less yields an empty string.
  std::u16string buf(size_t(kTeMaxText) + 1, u'\0');
  const LRESULT n = SendMessage(h, WM_GETTEXT, WPARAM(buf.size()), reinterpret_cast<LPARAM>(buf.data()));
  buf.resize(n > 0 ? std::min<size_t>(size_t(n), size_t(kTeMaxText)) : 0);
  return buf;
}

void selection(HWND h, DWORD* a, DWORD* b) {
  *a = *b = 0;
  // The ends come back through the pointers because the message's return value has only 16 bits
  // for each. The end is exclusive, so b - a is the number of selected units.
  SendMessage(h, EM_GETSEL, reinterpret_cast<WPARAM>(a), reinterpret_cast<LPARAM>(b));
}

// True when the owners refuse the character.
bool refused(Obj* self, TEKeyRecord* rec) {
  // The field's own 'teck' is asked first, which applies the digits-only rule, and the 'ISAb'
  // route only if that did not refuse. Only an answer of exactly 1 refuses.
  if (self->send("teck"_fc, self, rec) == 1) return true;
  return self->send("ISAb"_fc, "teck"_fc, self, rec) == 1;
}

void makeFont(TEData* t, int32_t style) {
  const TDrawStyle& ds = DrawStyleOf(style);
  LOGFONTW lf{};
  // A negative height asks GDI for the character height rather than the cell height. A style
  // without a positive pixel size gets 11.
  lf.lfHeight = -(ds.pixels > 0 ? ds.pixels : 11);
  lf.lfWeight = ds.bold ? 700 : 400;
  lf.lfItalic = ds.italic ? 1 : 0;
  HFONT f = CreateFontIndirectW(&lf);
  // On failure the previous font and caret height stay in force.
  if (!f) {
    windLogCall("teSetFont", "CreateFontIndirectW", false);
    return;
  }
  // The new font is selected before the old one is deleted, because a font must not be deleted
  // while it is selected into a device context.
  if (t->hdc) SelectObject(t->hdc, f);
  if (t->font) DeleteObject(t->font);
  t->font = f;
  t->caretHeight = (ds.pixels > 0 ? ds.pixels : 11) + 2;
}

LRESULT EditWindowProc(HWND h, UINT msg, WPARAM w, LPARAM l);

// ---- Setup and disposal --------------------------------------------------------------------

intptr_t teSetup(Obj* self, Obj* parent, uint32_t flags) {
  // The slice is constructed before the inherited setup runs, so a handler reached from there
  // finds a null hwnd instead of uninitialised memory.
  TEData* t = new (T(self)) TEData();
  const intptr_t res = gTEClass->pass("Setu"_fc, parent);
  t->readOnly = (flags & teReadOnly) ? 1 : 0;
  t->selectable = (flags & teSelectable) ? 1 : 0;
  t->digitsOnly = (flags & teDigitsOnly) ? 1 : 0;
  t->multiLine = (flags & teMultiLine) ? 1 : 0;
  t->password = (flags & tePassword) ? 1 : 0;
  // Only the locked-out combination goes without a frame: flags 0 gives a frame, teReadOnly alone
  // does not, and teReadOnly with teSelectable does again.
  t->framed = !t->readOnly || t->selectable;
  t->editStyle = t->multiLine ? 35 : 34;

  DWORD style = WS_CHILD | WS_CLIPSIBLINGS;
  // A read-only field that is selectable does not get ES_READONLY. The readOnly checks in teKey,
  // teOpKey and EditWindowProc are what keep typing, cutting, pasting and undoing from changing
  // its text.
  if (lockedOut(t)) style |= ES_READONLY;
  if (t->multiLine) {
    style |= WS_VSCROLL | ES_AUTOVSCROLL | ES_MULTILINE;
    if (flags & teHScroll) style |= ES_AUTOHSCROLL;
  } else {
    style |= ES_AUTOHSCROLL;
  }
  if (t->password) style |= ES_PASSWORD;
  if (!itemEnabled(self)) style |= WS_DISABLED;
  Obj* window = itemWindow(self);
  const intptr_t id = window ? window->send("WGNI"_fc) : 0;
  // For a child window the menu argument carries the control's identifier, which is 0 when the
  // item has no window.
  t->hwnd = UCreateWindow(u"edit", u"", style, 0, 0, 0, 0, itemWindowHwnd(self), reinterpret_cast<HMENU>(id),
                          nullptr, nullptr);
  // Setup still returns the inherited result here; the null hwnd marks the field as having no
  // control, and tePreDispose copes with the members left null.
  if (!t->hwnd) {
    windLogCall("teSetup", "CreateWindow", false);
    return res;
  }

  // This device context is held for the life of the field and released in tePreDispose.
  t->hdc = GetDC(t->hwnd);
  t->graf = new TGraf(t->hdc, false);
  t->graf->TextSetDrawstyle(0, 0);
  // Style 77 gives the colours for a read-only or disabled field, editStyle those for an editable
  // one; EditWindowProc chooses between the two sets at each colour request.
  const TDrawStyle& still = DrawStyleOf(77);
  t->staticText = colourOf(still.text, RGB(0, 0, 0));
  t->staticBack = colourOf(still.back, RGB(192, 192, 192));
  t->staticBrush = CreateSolidBrush(t->staticBack);
  const TDrawStyle& edit = DrawStyleOf(t->editStyle);
  t->editText = colourOf(edit.text, RGB(0, 0, 0));
  t->editBack = colourOf(edit.back, RGB(255, 255, 255));
  t->editBrush = CreateSolidBrush(t->editBack);

  makeFont(t, 0);
  SendMessage(t->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(t->font), 0);
  SendMessage(t->hwnd, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(1, 1));

  // The object must be attached before the procedure is swapped: EditWindowProc finds its field
  // through the window and falls back to DefWindowProc when there is none.
  SetSpineObject(t->hwnd, self);
  t->oldProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtr(t->hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&EditWindowProc)));
  self->send("telt"_fc, kTeMaxText);

  if (ClassData* mc = SpineLookup("@mnu"_fc)) {
    t->contextMenu = FromWord<Obj*>(mc->send("New "_fc));
    if (t->contextMenu) {
      t->contextMenu->send("Setu"_fc, 0, 0, 0, kMenuPopup);
      TString items(kGroupEditMenu, "EDIT"_fc);
      t->contextMenu->send("Mafx"_fc, &items, 0);
    }
  } else {
    TE_FAIL();
  }
  return res;
}

intptr_t tePreDispose(Obj* self) {
  const intptr_t res = gTEClass->pass("PDsP"_fc);
  TEData* t = T(self);
  if (t->contextMenu) t->contextMenu->send("Dspo"_fc);
  t->contextMenu = nullptr;
  if (t->editBrush) DeleteObject(t->editBrush);
  if (t->staticBrush) DeleteObject(t->staticBrush);
  t->editBrush = t->staticBrush = nullptr;
  // The order matters: the TGraf goes before the context it draws on, and the context is released
  // before the font that was selected into it is deleted.
  delete t->graf;
  t->graf = nullptr;
  HWND h = t->hwnd;
  if (t->hdc) ReleaseDC(h, t->hdc);
  t->hdc = nullptr;
  if (t->font) DeleteObject(t->font);
  t->font = nullptr;
  if (!h) return res;
  Thread()->MsgRecurse(h, 0);
  // Clearing hwnd first makes handlers that run during the teardown return early.
  t->hwnd = nullptr;
  RemoveSpineObject(h);
  // With the object detached, EditWindowProc could no longer serve the messages that DestroyWindow
  // sends, so the control's own procedure is put back first.
  if (t->oldProc) SetWindowLongPtr(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(t->oldProc));
  DestroyWindow(h);
  return res;
}

// ---- Look and place ------------------------------------------------------------------------

void teSetStyle(Obj* self, int32_t style) {
  gTEClass->pass("ISSN"_fc, style);
  TEData* t = T(self);
  if (!t->hwnd) return;
  if (t->graf) t->graf->TextSetDrawstyle(style, 0);
  makeFont(t, style);
  // The control keeps only the handle it was given, so it has to be told of each new font after
  // makeFont has deleted the previous one. The 1 asks for a redraw.
  SendMessage(t->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(t->font), 1);
}

intptr_t teSetVis(Obj* self, int raise) {
  const intptr_t changed = gTEClass->pass("ISVs"_fc, raise);
  TEData* t = T(self);
  if (!changed || !t->hwnd) return changed;
  if (itemShown(self)) {
    ShowWindow(t->hwnd, SW_SHOWNA);
    // The frame lies outside the child window, so showing or hiding the control does not repaint
    // it; the item's own area has to be refreshed as well.
    if (t->framed) self->send("IIvl"_fc, 0);
  } else {
    ShowWindow(t->hwnd, SW_HIDE);
    if (t->framed) self->send("IErs"_fc, 0);
  }
  return changed;
}

void teUpdate(Obj* self, TGraf* graf, TRgn*) {
  TEData* t = T(self);
  if (!itemShown(self) || !t->hwnd) return;
  if (t->framed) {
    const TRect r = I(self)->rect;
    TRgn frame, inner;
    frame.DefineRect(r);
    TRect in = r;
    in.InflateRect(-2, -2);
    inner.DefineRect(in);
    // Leaves a ring two pixels wide: for an item of 100 by 20 the inner 96 by 16 is cut out.
    frame.Diff(inner);
    self->send("IVlR"_fc, &frame);
    TGrafFact f(self, graf, 0, 0);
    TGraf* g = f();
    // A single-line control is only as tall as its text, so the space between it and the frame is
    // filled here. It takes the style 77 background when read-only or disabled.
    if (!t->multiLine) {
      const TDrawStyle& ds = DrawStyleOf(itemEnabled(self) && !t->readOnly ? t->editStyle : 77);
      const int32_t back = ds.back >= 0 ? ds.back : 0;
      g->FillRect(r, back);
    }
    auto line = [g](int32_t colour, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
      g->SetPen(TPen{colour, 1});
      g->MoveTo(x0, y0);
      g->LineTo(x1, y1);
    };
    // R and B are the last column and row inside the rectangle: for 10..110 by 20..40, R is 109
    // and B is 39.
    const int32_t L = r.left, Tp = r.top, R = r.right - 1, B = r.bottom - 1;
    line(13, L, B, L, Tp);              // outer left
    line(13, L, Tp, R, Tp);             // outer top
    line(1, L + 1, B - 1, L + 1, Tp + 1);
    line(1, L + 1, Tp + 1, R - 1, Tp + 1);
    line(14, L + 1, B - 1, R - 1, B - 1);  // inner bottom
    line(14, R - 1, B - 1, R - 1, Tp);     // inner right
    line(15, L, B, R + 1, B);             // outer bottom
    line(15, R, B, R, Tp - 1);            // outer right
  }
  // The fill above can cover the control's area, so the control is repainted at once, after the
  // frame.
  windLogCall("teUpdate", "InvalidateRect", InvalidateRect(t->hwnd, nullptr, 0) != 0);
  windLogCall("teUpdate", "UpdateWindow", UpdateWindow(t->hwnd) != 0);
}

intptr_t teSetRect(Obj* self, const TRect* in) {
  const intptr_t res = gTEClass->pass("ISRt"_fc, in);
  TEData* t = T(self);
  if (!t->hwnd) return res;
  TRect r = I(self)->rect;
  if (t->framed) {
    // Two of the four pixels on each side are the frame, the other two stay clear between it and
    // the control.
    r.InflateRect(-4, -4);
    if (!t->multiLine) {
      SIZE wy{};
      HDC dc = GetDC(t->hwnd);
      if (dc) {
        HGDIOBJ old = t->font ? SelectObject(dc, t->font) : nullptr;
        GetTextExtentPoint32W(dc, u"Wy", 2, &wy);
        if (old) SelectObject(dc, old);
        ReleaseDC(t->hwnd, dc);
      }
      // Centres one line of text vertically, the odd pixel going above it. With 22 pixels inside
      // and text 13 high, gap is 9: the top moves down 5 and the bottom up 4, leaving exactly 13.
      // Text taller than the space gives gap 0.
      const int32_t gap = std::max<int32_t>(0, r.Height() - int32_t(wy.cy));
      t->textInset = gap / 2 + (gap & 1);
      r.top += t->textInset;
      r.bottom -= gap / 2;
    }
  }
  const bool vis = itemShown(self);
  WindMoveControl(t->hwnd, r.left, r.top, r.Width(), r.Height(), vis ? 1 : 0);
  if (vis) self->send("IIvl"_fc, 0);
  return res;
}

intptr_t teAdjustBounds(Obj*, TRect* r, int flag) {
  if (!r) return 0;
  if (!flag) {
    *r = TRect();
  } else {
    r->right -= 2;
    r->bottom -= 2;
  }
  return 0;
}

void teEnable(Obj* self, int) {
  TEData* t = T(self);
  // The state comes from itemEnabled, not from the argument.
  if (t->hwnd) EnableWindow(t->hwnd, itemEnabled(self) ? 1 : 0);
  self->send("IIvl"_fc, 0);
}

// ---- Keys, focus and text ------------------------------------------------------------------

void teKeyVate(Obj* self, Obj* item) {
  TEData* t = T(self);
  if (item == self) {
    // Taking the focus is posted rather than done inside this call. When another item becomes key,
    // the focus returns to the window only if this control still holds it.
    self->post("MteF"_fc);
  } else if (t->hwnd && GetFocus() == t->hwnd) {
    if (HWND wh = itemWindowHwnd(self)) SetFocus(wh);
  }
  teSetEditMenus(self);
}

void teTakeFocus(Obj* self) {
  if (HWND h = T(self)->hwnd) SetFocus(h);
}

intptr_t teCanBeKeysink(Obj* self, intptr_t flags) {
  if (lockedOut(T(self))) return 0;
  return gTEClass->pass("ICBK"_fc, flags);
}

intptr_t teOpKey(Obj* self, uint32_t mods, int32_t key) {
  if (mods & ueAlt) return 0;
  TEData* t = T(self);
  // Backspace, Clear, Insert and Delete count as editing keys; 33 to 40 are Page Up through the
  // arrow keys, which only move. Other keys are left unhandled.
  const bool edits = key == 8 || key == 12 || key == 45 || key == 46;
  if (!edits && !(key >= 33 && key <= 40)) return 0;
  // Reported as handled, so an editing key on a read-only field has no effect and goes no further
  // here.
  if (edits && t->readOnly) return 1;
  if (!t->hwnd || !t->oldProc) return 0;
  HWND h = t->hwnd;
  // Copied because the calls below can lead to another key message, which overwrites gLastKey.
  const KeyMsgData k = gLastKey;
  // Goes straight to the control's own procedure; sending the message to the window would run
  // EditWindowProc and offer the same key to 'WPKy' again.
  CallWindowProc(t->oldProc, h, k.msg, k.w, k.l);
  MSG m{};
  m.hwnd = h;
  m.message = k.msg;
  m.wParam = k.w;
  m.lParam = k.l;
  TranslateMessage(&m);
  MSG ch{};
  // TranslateMessage queues a WM_CHAR for keys that have a character, such as 8 for Backspace. It
  // is only peeked at and passed on as 'IKey'; the queued message is dropped later by
  // EditWindowProc.
  if (PeekMessage(&ch, h, WM_CHAR, WM_CHAR, PM_NOREMOVE))
    if (Obj* r = itemRootPane(self)) r->send("IKey"_fc, mods, int32_t(ch.wParam));
  if (GetSpineObject(h) == self) teSetEditMenus(self);
  return 1;
}

void teKey(Obj* self, uint32_t, int32_t ch) {
  TEData* t = T(self);
  if (t->readOnly || !t->hwnd) return;
  // Control characters skip refused() and go to the original procedure, because EditWindowProc
  // would discard the WM_CHAR.
  if (ch < 32) {
    CallWindowProc(t->oldProc, t->hwnd, WM_CHAR, WPARAM(ch), 0);
  } else {
    DWORD a = 0, b = 0;
    selection(t->hwnd, &a, &b);
    const int32_t len = int32_t(SendMessage(t->hwnd, WM_GETTEXTLENGTH, 0, 0));
    // The character replaces the selection, so selected units are not counted: 10 units with 3
    // selected give a length of 7, the new character not included.
    TEKeyRecord rec{ch, len - int32_t(b - a)};
    if (!refused(self, &rec)) {
      const char16_t one[2] = {char16_t(ch), 0};
      SendMessage(t->hwnd, EM_REPLACESEL, 1, reinterpret_cast<LPARAM>(one));
    }
  }
  if (GetSpineObject(t->hwnd) == self) teSetEditMenus(self);
}

void teSetText(Obj* self, const TString* text, int redraw) {
  TEData* t = T(self);
  if (!t->hwnd) return;
  TString now;
  self->send("SGet"_fc, &now);
  const TString given = text ? *text : TString();
  // 'SGet' answers with LF line ends, so the comparison is made in that form. Equal text leaves
  // the control, and with it the caret and selection, alone.
  if (given.Str() == now.Str()) return;
  const std::u16string crlf = toCrLf(given.Str());
  // Keeps the EN_CHANGE raised by WM_SETTEXT from being reported as a change by the user.
  t->settingText = 1;
  SendMessage(t->hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(crlf.c_str()));
  t->settingText = 0;
  if (redraw && itemShown(self)) self->send("ISDw"_fc);
  else self->send("IIvl"_fc, 0);
}

void teGetText(Obj* self, TString* out) {
  if (!out) return;
  TEData* t = T(self);
  *out = TString(t->hwnd ? toLf(controlText(t->hwnd)) : std::u16string());
}

void teSelectAll(Obj* self) {
  TEData* t = T(self);
  if (!t->hwnd || lockedOut(t)) return;
  SendMessage(t->hwnd, EM_SETSEL, 0, -1);
  teSetEditMenus(self);
}

intptr_t teCtrlCommand(Obj* self, int code, uint32_t) {
  TEData* t = T(self);
  if (!t->hwnd) return 0;
  switch (code) {
    case EN_SETFOCUS:
      // Replaces the caret the control made on gaining the focus with one matching the current
      // font.
      CreateCaret(t->hwnd, nullptr, 1, t->caretHeight);
      ShowCaret(t->hwnd);
      self->post("ISAl"_fc);
      break;
    case EN_KILLFOCUS:
      DestroyCaret();
      break;
    case EN_CHANGE:
      if (t->settingText || t->pasting) break;
      t->modified = 1;
      self->send("ISAb"_fc, "Mdif"_fc, self);
      break;
    default:
      break;
  }
  return 0;
}

void teMenuCommand(Obj* self, uint32_t sig) {
  HWND h = T(self)->hwnd;
  if (!h) return;
  switch (sig) {
    // These messages pass through EditWindowProc, so its read-only and password checks apply to
    // menu commands too.
    case " Cut"_fc: SendMessage(h, WM_CUT, 0, 0); break;
    case "Copy"_fc: SendMessage(h, WM_COPY, 0, 0); break;
    case "Del "_fc: SendMessage(h, WM_CLEAR, 0, 0); break;
    case "Pste"_fc: SendMessage(h, WM_PASTE, 0, 0); break;
    case "Undo"_fc: SendMessage(h, WM_UNDO, 0, 0); break;
    case "SelA"_fc: self->send("ISAl"_fc); break;
    default: break;
  }
}

intptr_t teCheckKey(Obj* self, Obj*, const TEKeyRecord* rec) {
  if (!rec || !T(self)->digitsOnly) return 0;
  // Codes below 32 pass, so line ends are not refused: '7' and 10 give 0, 'a' gives 1.
  return rec->ch >= 32 && !(rec->ch >= '0' && rec->ch <= '9') ? 1 : 0;
}

void teLimitText(Obj* self, int32_t max) {
  // Only the low 16 bits of max are used.
  if (HWND h = T(self)->hwnd) SendMessage(h, EM_LIMITTEXT, WPARAM(max & 0xFFFF), 0);
}
intptr_t teTextLength(Obj* self) {
  HWND h = T(self)->hwnd;
  // Counts a line end as two units (CR LF), unlike the text from 'SGet', which has LF only.
  return h ? SendMessage(h, WM_GETTEXTLENGTH, 0, 0) : 0;
}
void teMouseMoved(Obj*) {}

// ---- Paste ------------------------------------------------------------------------------------

// The clipboard's text, empty when there is none or it cannot be read.
std::u16string clipboardText() {
  TClipboard clip;
  TString text;
  if (clip.Open(0) != 0) {
    windLogCall("tePaste", "OpenClipboard", false);
    return {};
  }
  const int r = clip.Get(&text);
  // Closed before the text is vetted, so no owner is called while the clipboard is held open.
  clip.Close();
  if (r != 0) return {};
  return text.Str();
}

void paste(Obj* self) {
  TEData* t = T(self);
  HWND h = t->hwnd;
  const std::u16string text = clipboardText();
  if (text.empty()) {
    SignalBeep();
    return;
  }
  // Silences EN_CHANGE while the text is replaced; the change is recorded and reported once,
  // below.
  t->pasting = 1;
  DWORD a = 0, b = 0;
  selection(h, &a, &b);
  // Length without the selection about to be replaced. With 10 units and 4 selected, base is 6;
  // once two characters are accepted, the next is vetted with length 8.
  const int32_t base = int32_t(SendMessage(h, WM_GETTEXTLENGTH, 0, 0)) - int32_t(b - a);
  std::u16string kept;
  for (char16_t c : text) {
    TEKeyRecord rec{int32_t(c), base + int32_t(kept.size())};
    if (!refused(self, &rec)) kept += c;
  }
  // Owners were asked about LF line ends as single characters; the control needs CR LF.
  const std::u16string crlf = toCrLf(kept);
  SendMessage(h, EM_REPLACESEL, 1, reinterpret_cast<LPARAM>(crlf.c_str()));
  t->modified = 1;
  self->send("ISAb"_fc, "Mdif"_fc, self);
  // An owner may have disposed of the field in answer to the report, and t would then be stale, so
  // nothing is written after a mismatch.
  if (GetSpineObject(h) != self) return;
  t->pasting = 0;
  teSetEditMenus(self);
}

// ---- The control's window procedure ---------------------------------------------------

uint32_t clickMods() {
  uint32_t m = 32;
  // GetKeyState is negative while a key is down, as of the input message being handled rather than
  // this instant.
  if (GetKeyState(VK_SHIFT) < 0) m |= ueShift;
  if (GetKeyState(VK_CONTROL) < 0) m |= ueControl;
  if (GetKeyState(VK_MENU) < 0) m |= ueAlt;
  return m;
}

LRESULT EditWindowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  Thread()->CurActive();
  Obj* self = GetSpineObject(h);
  if (!self || !IsKindOf(self, gTEClass)) {
    TE_FAIL();
    return DefWindowProc(h, msg, w, l);
  }
  TEData* t = T(self);
  // Kept in a local so the message can still be passed on if a handler disposes of the field and
  // its slice.
  WNDPROC old = t->oldProc;
  bool menus = false;
  switch (msg) {
    // Here lParam is taken as null or a pointer to a flag set to 1 when the colours are supplied,
    // not as the control's handle that Windows itself passes; whoever forwards these messages must
    // keep to that.
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC: {
      const bool still = t->readOnly || !itemEnabled(self);
      HDC dc = reinterpret_cast<HDC>(w);
      SetTextColor(dc, still ? t->staticText : t->editText);
      SetBkColor(dc, still ? t->staticBack : t->editBack);
      if (l) *reinterpret_cast<intptr_t*>(l) = 1;
      return reinterpret_cast<LRESULT>(still ? t->staticBrush : t->editBrush);
    }
    case WM_LBUTTONDOWN:
      if (Obj* r = itemRootPane(self)) r->send("RSwK"_fc, self);
      [[fallthrough]];
    case WM_LBUTTONUP:
      self->send("ISAb"_fc, "teUI"_fc, 2);
      // The control never sees the click, so it takes neither focus nor selection.
      if (lockedOut(t)) return 0;
      menus = true;
      break;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP: {
      // Saved before 'WPKy' is sent, because teOpKey replays this message when the key comes back
      // to the field.
      gLastKey = KeyMsgData{msg, w, l};
      self->send("ISAb"_fc, "teUI"_fc, 0);
      Obj* win = itemWindow(self);
      if (win && win->send("WPKy"_fc, msg, w, l)) return 0;
      break;
    }
    case WM_CHAR:
      // Characters arrive through 'IKey' instead; passing this on would insert them a second time
      // and without vetting.
      return 0;
    case WM_NCDESTROY:
      RemoveSpineObject(h);
      return CallWindowProc(old, h, msg, w, l);
    case WM_COPY:
    case WM_CUT:
      // A password never reaches the clipboard.
      if (t->password) return 0;
      if (msg == WM_CUT && t->readOnly) return 0;
      menus = true;
      break;
    case WM_CLEAR:
    case WM_UNDO:
      if (t->readOnly) return 0;
      menus = true;
      break;
    case WM_PASTE:
      // The control's own paste would bypass refused(), so it never gets this message.
      if (!t->readOnly) paste(self);
      return 0;
    case WM_RBUTTONDOWN: {
      self->send("ISAb"_fc, "teUI"_fc, 2);
      if (Obj* r = itemRootPane(self)) r->send("RSwK"_fc, self);
      const uint32_t mods = clickMods();
      POINT p{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
      windLogCall("EditWindowProc/WM_RBUTTONDOWN", "ClientToScreen", ClientToScreen(h, &p) != 0);
      TPoint at{p.x, p.y};
      if (Obj* win = itemWindow(self)) win->send("LcPt"_fc, &at, 0);
      if (t->contextMenu) t->contextMenu->send("MPop"_fc, at.x, at.y, self, mods);
      return 0;
    }
    // Not passed on, since the edit control would open its own context menu when the right button
    // is released.
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
      self->send("ISAb"_fc, "teUI"_fc, 2);
      return 0;
    default:
      break;
  }
  const LRESULT res = CallWindowProc(old, h, msg, w, l);
  if (menus) {
    // Handling the message may have disposed of the field, so the window is looked up again before
    // self is used.
    Obj* again = GetSpineObject(h);
    if (again == self) teSetEditMenus(self);
  }
  return res;
}

void TEClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<teSetup>);
  ModDefine(c, "PDsP"_fc, Hnd<tePreDispose>);
  ModDefine(c, "ISSN"_fc, Hnd<teSetStyle>);
  ModDefine(c, "ISVs"_fc, Hnd<teSetVis>);
  ModDefine(c, "IUpd"_fc, Hnd<teUpdate>);
  ModDefine(c, "IKVt"_fc, Hnd<teKeyVate>);
  ModDefine(c, "IOpK"_fc, Hnd<teOpKey>);
  ModDefine(c, "IKey"_fc, Hnd<teKey>);
  ModDefine(c, "ICBK"_fc, Hnd<teCanBeKeysink>);
  ModDefine(c, "ISRt"_fc, Hnd<teSetRect>);
  ModDefine(c, "IAdB"_fc, Hnd<teAdjustBounds>);
  ModDefine(c, "SSet"_fc, Hnd<teSetText>);
  ModDefine(c, "SGet"_fc, Hnd<teGetText>);
  ModDefine(c, "ISAl"_fc, Hnd<teSelectAll>);
  ModDefine(c, "WCtC"_fc, Hnd<teCtrlCommand>);
  ModDefine(c, "Mlst"_fc, Hnd<teMenuCommand>);
  ModDefine(c, "teck"_fc, Hnd<teCheckKey>);
  ModDefine(c, "telt"_fc, Hnd<teLimitText>);
  ModDefine(c, "tetl"_fc, Hnd<teTextLength>);
  ModDefine(c, "INEn"_fc, Hnd<teEnable>);
  ModDefine(c, "IMMv"_fc, Hnd<teMouseMoved>);
  ModDefine(c, "MteF"_fc, Hnd<teTakeFocus>);
}

void TEBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@ted"_fc, 1, sizeof(TEData), TEClassBuild, &gTEClass);
}

Obj* gTEBoot = MakeBoot("@itm"_fc, TEBootProc);

}  // namespace

TEData* TEDataOf(ModuleData* te) { return T(te); }

void teSetEditMenus(ModuleData* self) {
  TEData* t = T(self);
  if (!t->hwnd) return;
  // Both answers must be nonzero; otherwise every command below is given a null target, even where
  // its rule holds.
  const bool active = self->send("IIAt"_fc) && self->send("IIKs"_fc);
  DWORD a = 0, b = 0;
  selection(t->hwnd, &a, &b);
  // Used for 'SelA', which is offered only while something is left to select: with 5 units, a
  // selection of 0..5 turns it off and 0..4 leaves it on.
  const LRESULT len = SendMessage(t->hwnd, WM_GETTEXTLENGTH, 0, 0);
  const bool sel = b > a;
  const bool text = IsClipboardFormatAvailable(CF_UNICODETEXT) || IsClipboardFormatAvailable(CF_TEXT);
  struct Rule {
    uint32_t sig;
    bool on;
  };
  // Cut and Copy never on a password field: its text must not reach the clipboard.
  const Rule rules[] = {
      {" Cut"_fc, sel && !t->readOnly && !t->password},
      {"Copy"_fc, sel && !t->password},
      {"Del "_fc, sel && !t->readOnly},
      {"Pste"_fc, !t->readOnly && text},
      {"Undo"_fc, t->modified != 0},
      {"SelA"_fc, len > 0 && !(a == 0 && LRESULT(b) >= len)},
  };
  for (const Rule& r : rules) {
    // A null target disables the command; the main menu and the field's context menu are kept in
    // step.
    Obj* target = active && r.on ? self : nullptr;
    MenuEnable(r.sig, target);
    if (t->contextMenu) t->contextMenu->send("Iens"_fc, r.sig, target);
  }
  if (Obj* win = itemWindow(self)) Thread()->MsgRecurse(t->hwnd, int(win->send("WTRc"_fc)));
}
