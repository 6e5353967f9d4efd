// The alert window's content: icon, message, choices or choice list, text field with the
// caps-lock notice, date fields and buttons laid out from one request; the request kept in
// step with the user's input; the blink, timeout and attention timers.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <new>

#include "facade/alert.h"
#include "facade/controls.h"
#include "facade/graf.h"
#include "facade/refbox.h"
#include "facade/simbox.h"
#include "facade/te.h"
#include "spine/progstate.h"
#include "spine/threads.h"
#include "spine/timer.h"

ClassData* gAltClass = nullptr;

#define ALT_FAIL() ::Debug("facade/alt", __LINE__)

namespace {

using Obj = ModuleData;

AltData* D(Obj* o) { return SliceOf<AltData>(o, gAltClass); }

constexpr int32_t kMessageStyle = 43, kButtonStyle = 75;
constexpr int32_t kCapsLockKey = 20;
constexpr uint32_t kMoveWithWindow = iflMoveRight | iflMoveDown;
constexpr uint32_t kDateClassSig = "@dtm"_fc;  // the date field's class
constexpr uint32_t ueDoubleClick = 0x800;

int32_t buttons(const AlertVars* v) { return int32_t(v->flags & afButtons); }
uint32_t captionSet(const AlertVars* v) { return v->flags & afButtonSet; }
bool hasInput(const AlertVars* v) { return v->maxLength != 0 || v->choices || v->hasDate; }

TPoint textSize(Obj* item, const TString& text, int32_t style) {
  TGrafFact f(item, nullptr, 0, 0);
  TPoint size{};
  if (!f()) return size;
  f()->TextSetDrawstyle(style, 0);
  f()->TextDimen(text, MaxRect, 0, &size);
  return size;
}

Obj* staticText(Obj* self, const TRect& r, const TString& text) {
  Obj* t = ItemNew(gStaticTextClass, &r, self, 0);
  TString s = text;
  t->send("SSet"_fc, &s);
  return t;
}

// The needed rectangle of a static text laid out in its own width.
TRect neededRect(Obj* text) {
  TRect r;
  text->send("STGR"_fc, &r);
  return r;
}

// ---- Choice lines ---------------------------------------------------------------------------

// One line of choices with buttons: its caption, its gap and its comment.
struct ChoiceLine {
  TString caption;
  bool gap = false;
  bool hasComment = false;
  TString comment;
};

// Each line ends with a line feed; a '*' right after it starts a comment ended by a form
// feed (or the text's end).
std::vector<ChoiceLine> choiceLines(const TString* lines) {
  std::vector<ChoiceLine> out;
  if (!lines) return out;
  const std::u16string& s = lines->Str();
  size_t at = 0;
  while (at < s.size()) {
    const size_t lf = s.find(u'\n', at);
    if (lf == std::u16string::npos) break;
    ChoiceLine l;
    size_t from = at;
    if (s[from] == u'-') {
      l.gap = true;
      ++from;
    }
    l.caption = TString(s.substr(from, lf - from));
    at = lf + 1;
    if (at < s.size() && s[at] == u'*') {
      size_t ff = s.find(char16_t(12), at + 1);
      if (ff == std::u16string::npos) ff = s.size();
      l.hasComment = true;
      l.comment = TString(s.substr(at + 1, ff - at - 1));
      at = ff < s.size() ? ff + 1 : ff;
    }
    out.push_back(std::move(l));
  }
  return out;
}

// List lines start at 0 and after every line feed that is not the text's last character.
int addLineStart(AltData* d, int32_t n, int32_t start) {
  if (n >= d->lineStartRoom) {
    const int32_t room = d->lineStartRoom + 25;
    void* grown = d->lineStarts ? MemRealloc(d->lineStarts, size_t(room) * sizeof(int32_t))
                                : MemAlloc(size_t(room) * sizeof(int32_t));
    if (!grown) return -1;
    d->lineStarts = static_cast<int32_t*>(grown);
    d->lineStartRoom = room;
  }
  d->lineStarts[n] = start;
  return 0;
}

int32_t collectLineStarts(AltData* d, const TString* lines) {
  if (!lines || lines->Length() == 0) return 0;
  const std::u16string& s = lines->Str();
  int32_t n = 0;
  if (addLineStart(d, n++, 0)) return 0;
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == u'\n') {
      if (addLineStart(d, n, int32_t(i + 1))) break;
      ++n;
    }
  return n;
}

// The text of list line i: from its start up to its line feed or the text's end.
void lineText(AltData* d, int32_t i, TString* out) {
  out->Clear();
  const TString* lines = d->vars ? d->vars->choices : nullptr;
  if (!lines || i < 0 || i >= d->vars->lineCount) return;
  const std::u16string& s = lines->Str();
  const size_t from = size_t(d->lineStarts[i]);
  if (from > s.size()) return;
  size_t to = s.find(u'\n', from);
  if (to == std::u16string::npos) to = s.size();
  *out = TString(s.substr(from, to - from));
}

// The line that starts at position start, or -1.
int32_t lineAt(AltData* d, int32_t start) {
  const int32_t n = d->vars ? d->vars->lineCount : 0;
  const int32_t* begin = d->lineStarts;
  const int32_t* end = begin + n;
  const int32_t* p = std::lower_bound(begin, end, start);
  return p != end && *p == start ? int32_t(p - d->lineStarts) : -1;
}

// ---- Dates -------------------------------------------------------------------------------------

// The local time of day of a moment, in milliseconds.
int64_t localTimeOfDayMs(const TDate& d) { return TCalendar::FromDate(d).TimeOfDay(); }

// The moment with its local time of day set to ms (the calendar's rules on a day the clock
// changes).
TDate withTimeOfDay(const TDate& d, int64_t ms) {
  TCalendar c = TCalendar::FromDate(d);
  c.SetTime(int32_t(ms / 3600000), int32_t(ms / 60000 % 60), int32_t(ms / 1000 % 60), int32_t(ms % 1000));
  return c.ToDate();
}

// ---- Layout ---------------------------------------------------------------------------------

void captions(AlertVars* v) {
  auto fill = [](TString& t, uint32_t key) {
    if (!t.Length()) t = LoadKString(kAlertTextGroup, key);
  };
  const uint32_t set = captionSet(v);
  switch (set) {
    case 0x000: fill(v->okText, "SOk "_fc); break;
    case 0x100:
      fill(v->okText, "SSav"_fc);
      fill(v->noText, "SDsv"_fc);
      break;
    case 0x200:
    case 0x300:
      fill(v->okText, "SYes"_fc);
      fill(v->noText, "SNo "_fc);
      if (set == 0x300) {
        fill(v->yesAllText, "SYAl"_fc);
        fill(v->noAllText, "SNAl"_fc);
      }
      break;
    default: ALT_FAIL(); break;
  }
  fill(v->cancelText, (v->flags & afStop) ? "SStp"_fc : "SCnc"_fc);
}

Obj* pushButton(Obj* self, const TRect& r, const TString& caption) {
  Obj* b = ItemNew(gPushButtonClass, &r, self);
  TString s = caption;
  b->send("SSet"_fc, &s);
  return b;
}

void layoutChoices(Obj* self, AltData* d, TRect& r, int32_t& B) {
  AlertVars* v = d->vars;
  const std::vector<ChoiceLine> lines = choiceLines(v->choices);
  v->lineCount = int32_t(lines.size());
  if (lines.empty()) return;
  d->choiceItems = static_cast<Obj**>(MemAlloc(lines.size() * 2 * sizeof(Obj*)));
  if (!d->choiceItems) {
    ALT_FAIL();
    v->lineCount = 0;
    return;
  }
  int32_t widest = 0;
  for (size_t j = 0; j < lines.size(); ++j) {
    const ChoiceLine& l = lines[j];
    r.top = j == 0 ? B + 8 : B;
    if (l.gap) r.top += 8;
    B = r.top + 15;
    const TRect br(r.left, r.top, r.right, B);
    Obj* b = v->multiple ? ItemNew(gCheckBoxClass, &br, self, 0) : ItemNew(gRadioButtonClass, &br, self, ToWord(self));
    TString cap = l.caption;
    b->send("SSet"_fc, &cap);
    TRect best;
    b->send("IBRt"_fc, &best, &MaxRect, nullptr);
    widest = std::max(widest, best.Width());
    const bool on = v->multiple ? ((uint32_t(v->choice) >> j) & 1) != 0 : v->choice == int32_t(j);
    if (on) b->send("CtlS"_fc, 1);
    Obj* c = nullptr;
    if (l.hasComment) {
      r.top += 15;
      const TRect cr(r.left, r.top, r.right, r.top + 15);
      c = staticText(self, cr, l.comment);
      c->send("ctSR"_fc, b, 1);
      B = cr.bottom;
    }
    d->choiceItems[2 * j] = b;
    d->choiceItems[2 * j + 1] = c;
  }
  // Second pass: every button and comment as wide as the widest button (or comment: text is
  // not wrapped, so a comment keeps its whole width); comments as high as their text, what
  // lies below moved down by what they grew.
  for (size_t j = 0; j < lines.size(); ++j)
    if (Obj* c = d->choiceItems[2 * j + 1]) widest = std::max(widest, neededRect(c).Width());
  int32_t shift = 0;
  for (size_t j = 0; j < lines.size(); ++j) {
    Obj* b = d->choiceItems[2 * j];
    TRect br = itemRect(b);
    br.Offset(0, shift);
    br.right = br.left + widest;
    b->send("ISRt"_fc, &br);
    if (Obj* c = d->choiceItems[2 * j + 1]) {
      TRect cr = itemRect(c);
      cr.Offset(0, shift);
      cr.right = cr.left + widest;
      c->send("ISRt"_fc, &cr);
      const TRect need = neededRect(c);
      const int32_t grow = need.Height() - cr.Height();
      cr.bottom = cr.top + need.Height();
      c->send("ISRt"_fc, &cr);
      shift += grow;
    }
  }
  B += shift;
}

void layoutList(Obj* self, AltData* d, TRect& r, int32_t& B, TRect& m) {
  AlertVars* v = d->vars;
  const TRect alt = itemRect(self);
  TRect lr(r.left, B + 8, r.right, 0);
  if (d->iconItem) {
    lr.top = itemRect(d->iconItem).bottom + 8;
    lr.left = alt.left + 8;
  }
  lr.bottom = std::max(alt.bottom - 50, lr.top + 66);
  const int32_t roomBottom = lr.bottom;
  v->lineCount = collectLineStarts(d, v->choices);
  const uint32_t options = v->multiple ? 2 : 0x4002;
  d->listItem = ItemNew(gSimBoxClass, &lr, self, self, options);
  Obj* list = d->listItem;
  const SimBoxModel model{0, "alin"_fc, 0, 0};
  list->send("RSGM"_fc, self, &model, nullptr);
  TPoint widest{};
  int32_t style = 0;
  {
    TGrafFact f(list, nullptr, 0, 0);
    style = f() ? f()->GetDrawstyle() : 0;
  }
  for (int32_t i = 0; i < v->lineCount; ++i) {
    list->send("RSAd"_fc, uint32_t(d->lineStarts[i] + 1));
    TString t;
    lineText(d, i, &t);
    const TPoint sz = textSize(list, t, style);
    widest.x = std::max(widest.x, sz.x);
    widest.y = std::max(widest.y, sz.y);
  }
  TPoint dims;
  list->send("Bgtd"_fc, &dims);
  dims.x = std::max(dims.x, widest.x);
  dims.y = std::max(dims.y, widest.y);
  list->send("Bstd"_fc, &dims, 0);
  TRect best;
  list->send("IBRt"_fc, &best, &MaxRect, nullptr);
  TRect placed(lr.left, lr.top, lr.left + best.Width(), lr.top + best.Height());
  placed.bottom = std::min(placed.bottom, roomBottom);
  placed.right = std::min(placed.right, r.right);
  placed.bottom = std::max(placed.bottom, placed.top + 66);
  list->send("ISRt"_fc, &placed);
  int32_t pick = -1;
  if (v->multiple) {
    for (int32_t i = 0; i < v->lineCount && i < 32; ++i)
      if ((uint32_t(v->choice) >> i) & 1) pick = i;
  } else {
    pick = v->choice >= 0 && v->choice < v->lineCount ? v->choice : 0;
  }
  if (pick >= 0 && pick < v->lineCount) list->send("RbSt"_fc, uint32_t(d->lineStarts[pick] + 1));
  B = placed.bottom;
  m.right = std::max(m.right, placed.right);
}

void layoutText(Obj* self, AltData* d, const TRect& r, int32_t& B, int32_t& widestInput, int32_t& gap) {
  AlertVars* v = d->vars;
  const int32_t w = std::clamp(TFontInfo::MaxWidth(kMessageStyle) * v->maxLength, 120, std::max(120, r.Width()));
  const TRect tr(r.left, B + 8, r.left + std::min(w, r.Width()), B + 8 + 21);
  d->textField = ItemNew(gTEClass, &tr, self, v->password ? tePassword : 0u);
  d->textField->send("telt"_fc, int32_t(v->maxLength));
  TString shown = v->text ? *v->text : TString();
  d->textField->send("SSet"_fc, &shown, 0);
  d->textField->send("ISAl"_fc);
  B = tr.bottom;
  widestInput = std::max(widestInput, tr.right);
  if (!v->password) return;
  const TString caps = LoadKString(kCapsTextGroup, Capslock() ? "ClOn"_fc : "ClOf"_fc);
  TRect cr(r.left, B + 8, r.right, B + 8 + 15);
  d->capsNotice = staticText(self, cr, caps);
  cr.bottom = cr.top + neededRect(d->capsNotice).Height();
  d->capsNotice->send("ISRt"_fc, &cr);
  B = cr.bottom;
  gap = 0;
}

void layoutDate(Obj* self, AltData* d, const TRect& r, int32_t& B, int32_t& widestInput) {
  AlertVars* v = d->vars;
  ClassData* dt = SpineLookup(kDateClassSig);
  const TRect dr(r.left, B + 8, r.left + 132, B + 8 + 21);
  const TRect tr(r.left, dr.top + 25, r.left + 132, dr.top + 25 + 21);
  B = tr.bottom;
  widestInput = std::max(widestInput, dr.right);
  if (!dt) {
    ALT_FAIL();
    return;
  }
  d->dateField = ItemNew(dt, &dr, self, 0, 2);
  d->timeField = ItemNew(dt, &tr, self, 0, 5);
  if (!v->date) return;
  d->timeField->send("DtSv"_fc, v->date);
  TDate day = withTimeOfDay(*v->date, 0);
  d->dateField->send("DtSv"_fc, &day);
}

void setListOKEnable(Obj* self, AltData* d, bool any);

void altAdjust(Obj* self, AlertVars* v, Obj* window) {
  AltData* d = D(self);
  if (!v) return;
  d->vars = v;
  // 1. Danger.
  if (v->flags & afDanger) {
    d->dangerTimer = new TTimer(500, self, int("aDTr"_fc));
    if (hasInput(v) && ((v->flags & afDefault) >> 4) == 1 && buttons(v) == 2)
      v->flags = (v->flags & ~afDefault) | 0x20;
  }
  // 2. The walking rectangle.
  const TRect alt = itemRect(self);
  TRect r(alt.left + 16, alt.top + 16, alt.right - 16, alt.bottom - 16);
  int32_t B = r.top;
  // 3. Icon.
  if (v->icon >= 0) {
    const TRect ir(r.left, r.top, r.left + 32, r.top + 32);
    d->iconItem = ItemNew(gGrafClass, &ir, self, self);
    r.left = ir.right + 8;
  }
  // 4. Message.
  TRect m = r;
  d->messageItem = ItemNew(gStaticTextClass, &m, self, 0);
  {
    TString text;
    if (v->message) text.SPrintf(*v->message, v->args);
    d->messageItem->send("SSet"_fc, &text);
    const TRect need = neededRect(d->messageItem);
    TRect placed(m.left, m.top, m.left + need.Width(), m.top + need.Height());
    d->messageItem->send("ISRt"_fc, &placed);
    B = placed.bottom;
  }
  int32_t widestInput = 0;
  int32_t gap = 8;
  // 5.-8. Inputs.
  if (v->kind == 3 || v->kind == 4) layoutChoices(self, d, r, B);
  else if (v->kind == 5) layoutList(self, d, r, B, m);
  if (v->maxLength) layoutText(self, d, r, B, widestInput, gap);
  if (v->hasDate) layoutDate(self, d, r, B, widestInput);
  for (int32_t j = 0; d->choiceItems && j < v->lineCount; ++j)
    for (int k = 0; k < 2; ++k)
      if (Obj* o = d->choiceItems[2 * j + k]) widestInput = std::max(widestInput, itemRect(o).right);
  // 9. Captions.
  captions(v);
  const int32_t n = std::max(1, std::min(buttons(v), 5));
  const uint32_t set = captionSet(v);
  const bool hasCancel = n > 1 && (set == 0 || n > 2);
  const bool hasNo = n > 1 && set != 0;
  // 10. Button width and the row.
  int32_t w = 60;
  auto widen = [&](const TString& t) { w = std::max(w, textSize(self, t, kButtonStyle).x + 16); };
  widen(v->okText);
  if (n >= 2) {
    if (set == 0x300) widen(v->yesAllText);
    if (hasCancel) widen(v->cancelText);
    if (hasNo) widen(v->noText);
    if (set == 0x300) widen(v->noAllText);
  }
  const int32_t rowWidth = (w + 12) * (n - 1) + w;
  m.right = std::max({m.right, widestInput, m.left + rowWidth});
  // 11. The row, right to left.
  int32_t top = B + gap;
  if (d->iconItem) {
    const TRect ir = itemRect(d->iconItem);
    if (ir.right + 9 >= m.right - rowWidth) top = std::max(top, ir.bottom + 8);
  }
  Obj* root = itemRootPane(self);
  int32_t right = m.right;
  auto place = [&](const TString& caption) {
    const TRect br(right - w, top, right, top + 22);
    right -= w + 12;
    return pushButton(self, br, caption);
  };
  if (n > 1 && hasCancel) {
    d->cancelButton = place(v->cancelText);
    if (root) root->send("SKCt"_fc, d->cancelButton, 27, 0);
  }
  if (n > 4) d->button5 = place(v->noAllText);
  if (hasNo) {
    d->button2 = place(v->noText);
    if (n == 2 && root) root->send("SKCt"_fc, d->button2, 27, 0);
  }
  if (n > 3) d->button4 = place(v->yesAllText);
  d->button1 = place(v->okText);
  if (n == 1 && root) root->send("SKCt"_fc, d->button1, 27, 0);
  const int32_t rowBottom = top + 22;
  // 12. Default button.
  Obj* def = nullptr;
  switch ((v->flags & afDefault) >> 4) {
    case 1: def = d->button1; break;
    case 2: def = d->cancelButton ? d->cancelButton : d->button2; break;
    case 3: def = d->button2; break;
    case 4: def = d->button4; break;
    case 5: def = d->button5; break;
    default: break;
  }
  if (def && root) {
    root->send("RSwB"_fc, def);
    if (!hasInput(v)) root->send("RSwK"_fc, def);
  }
  if (d->textField && root) root->send("RSwK"_fc, d->textField);
  // 13. Enabling button 1.
  if (d->textField) self->send("Mdif"_fc, d->textField);
  if (d->listItem) {
    RNList sel;
    d->listItem->send("RbGL"_fc, &sel, 0, 1, RebSelected, RebSelected);
    setListOKEnable(self, d, sel.Count() > 0);
  }
  // 14. The window's size; the buttons follow its right and bottom edges from now on.
  if (window) {
    TRect wr;
    window->send("WGRt"_fc, &wr);
    wr.right = wr.left + (m.right - alt.left) + 8;
    wr.bottom = wr.top + (rowBottom - alt.top) + 8;
    window->send("WSRt"_fc, &wr, 1);
  }
  for (Obj* b : {d->button1, d->button2, d->button4, d->button5, d->cancelButton})
    if (b) b->send("ISRz"_fc, kMoveWithWindow, 0);
  // 15. Timers.
  if (v->flags & afTimeout) {
    d->timeoutSeconds = int32_t(Lookup("DTmO"_fc, "TRot"_fc));
    d->timeoutTimer = new TTimer(unsigned(d->timeoutSeconds) * 1000u, self, int("aTTr"_fc));
  }
  if (SPGetExecution()) d->attnTimer = new TTimer(60000, self, int("aATr"_fc));
}

// ---- Use ---------------------------------------------------------------------------------------

void copyInputs(AltData* d) {
  AlertVars* v = d->vars;
  if (d->textField && v->text) d->textField->send("SGet"_fc, v->text);
  if (d->dateField && v->date) {
    d->dateField->send("DtGv"_fc, v->date);
    if (d->timeField) {
      TDate t;
      d->timeField->send("DtGv"_fc, &t);
      *v->date = withTimeOfDay(*v->date, localTimeOfDayMs(t));
    }
  }
}

void altCtrlHit(Obj* self, Obj* control, uint32_t flags) {
  AltData* d = D(self);
  AlertVars* v = d->vars;
  if (!v || !control) return;
  int result = 0;
  if (control == d->button1) {
    copyInputs(d);
    result = kAlertButton1;
  } else if (control == d->button4) {
    copyInputs(d);
    result = kAlertButton4;
  } else if (control == d->button2) {
    result = kAlertButton2;
  } else if (control == d->button5) {
    result = kAlertButton5;
  } else if (control == d->cancelButton) {
    result = kAlertCancel;
  } else {
    bool counts = false;
    for (int32_t j = 0; d->choiceItems && j < v->lineCount; ++j) {
      if (d->choiceItems[2 * j] != control) continue;
      if (v->kind == 3) {
        const int32_t was = v->choice;
        if (was >= 0 && was < v->lineCount && was != j) d->choiceItems[2 * was]->send("CtlS"_fc, 0);
        v->choice = j;
        control->send("CtlS"_fc, 1);
        // The first click of a double click has chosen the line already: what counts is
        // the choice before that click.
        if (flags & ueDoubleClick) counts = d->choiceBeforeClick == j;
        else d->choiceBeforeClick = was;
      } else if (j < 32) {
        v->choice = int32_t(uint32_t(v->choice) ^ (1u << j));
        control->send("CtlS"_fc, (uint32_t(v->choice) >> j) & 1);
      }
      break;
    }
    if (counts && (flags & ueDoubleClick) && !(v->flags & afDanger)) result = kAlertButton1;
  }
  if (result) self->send("ClRe"_fc, result, flags);
}

void altModified(Obj* self, Obj* item) {
  AltData* d = D(self);
  if (!d->vars || item != d->textField || !d->button1) return;
  const bool ok = (d->vars->flags & afEmptyOk) || d->textField->send("tetl"_fc) > 0;
  const bool enabled = itemEnabled(d->button1);
  if (ok && !enabled) {
    d->button1->send("ITEn"_fc, 1);
    if (d->okWasBold)
      if (Obj* root = itemRootPane(self)) root->send("RSwB"_fc, d->button1);
  } else if (!ok && enabled) {
    d->okWasBold = d->button1->send("IIBd"_fc) ? 1 : 0;
    d->button1->send("ITEn"_fc, 0);
  }
}

void altTeUserInput(Obj* self) {
  AltData* d = D(self);
  if (d->timeoutTimer) d->timeoutTimer->SetTimer(unsigned(d->timeoutSeconds) * 1000u, self, int("aTTr"_fc));
}

intptr_t altOpKey(Obj* self, uint32_t flags, int32_t key) {
  AltData* d = D(self);
  if (key == kCapsLockKey && d->capsNotice && d->vars && d->vars->password && !(flags & 0x2000)) {
    TString caps = LoadKString(kCapsTextGroup, Capslock() ? "ClOn"_fc : "ClOf"_fc);
    d->capsNotice->send("SSet"_fc, &caps);
    TRect cr = itemRect(d->capsNotice);
    const int32_t was = cr.Height();
    TRect tall = cr;
    tall.bottom = tall.top + 1000;
    d->capsNotice->send("ISRt"_fc, &tall);
    const TRect need = neededRect(d->capsNotice);
    cr.bottom = cr.top + need.Height();
    d->capsNotice->send("ISRt"_fc, &cr);
    if (Obj* w = itemWindow(self); w && cr.Height() != was) {
      TRect wr;
      w->send("WGRt"_fc, &wr);
      wr.bottom += cr.Height() - was;
      w->send("WSRt"_fc, &wr, 1);
    }
  }
  return gAltClass->pass("IOpK"_fc, flags, key);
}

intptr_t altSetRect(Obj* self, const TRect* r) {
  const intptr_t changed = gAltClass->pass("ISRt"_fc, r);
  AltData* d = D(self);
  if (changed && d->listItem) {
    const TRect alt = itemRect(self);
    TRect lr = itemRect(d->listItem);
    const int32_t left = alt.left + (alt.Width() - lr.Width()) / 2;
    if (left > lr.left) {
      lr.Offset(left - lr.left, 0);
      d->listItem->send("ISRt"_fc, &lr);
    }
  }
  return changed;
}

void altGrafDraw(Obj* self, Obj*, TGraf* graf, const TRect* r) {
  AltData* d = D(self);
  if (!graf || !r || !d->vars || d->vars->icon <= 0) return;
  TIcon icon;
  if (icon.Load(d->vars->icon) != 0) return;
  graf->PaintIcon(icon, TPoint{r->left, r->top});
}

void altDangerTimer(Obj* self) {
  AltData* d = D(self);
  if (!d->vars || !d->iconItem) return;
  if (d->vars->icon) {
    d->iconItem->send("IErs"_fc);
    d->iconItem->send("IUpd"_fc, nullptr, nullptr);
  } else {
    d->iconItem->send("IErs"_fc);
  }
  std::swap(d->vars->icon, d->vars->altIcon);
}

intptr_t altTimeoutTimer(Obj* self) { return self->send("ClRe"_fc, kAlertTimedOut, 0); }

void altAttnTimer(Obj* self) {
  AltData* d = D(self);
  d->attnCount += 1;
  if (d->attnCount % 10 == 1) TransPost("Nofy"_fc, "NofR"_fc);
}

void altListItemName(Obj* self, uint32_t ref, TString* out, intptr_t, Obj*) {
  if (!out) return;
  AltData* d = D(self);
  lineText(d, lineAt(d, int32_t(ref) - 1), out);
}

void setListOKEnable(Obj* self, AltData* d, bool any) {
  if (!d->button1) return;
  d->button1->send("ITEn"_fc, any ? 1 : 0);
  if (buttons(d->vars) <= 1) return;
  Obj* root = itemRootPane(self);
  if (!root) return;
  Obj* def = any ? d->button1 : (d->cancelButton ? d->cancelButton : d->button2);
  if (def) root->send("RSwB"_fc, def);
}

void altSelected(Obj* self, Obj* list) {
  AltData* d = D(self);
  AlertVars* v = d->vars;
  if (!v || !list || list != d->listItem) return;
  RNList refs;
  list->send("RbGL"_fc, &refs, 0, 1, 0, 0);
  uint32_t bits = 0;
  int32_t first = -1;
  bool any = false;
  for (int32_t i = 0; i < refs.Count(); ++i) {
    const uint32_t ref = uint32_t(refs.Enum(i));
    if (!(list->send("RbGF"_fc, ref) & RebSelected)) continue;
    const int32_t n = lineAt(d, int32_t(ref) - 1);
    if (n < 0) continue;
    any = true;
    if (first < 0) first = n;
    if (n < 32) bits |= 1u << n;
  }
  v->choice = v->multiple ? int32_t(bits) : (first < 0 ? 0 : first);
  setListOKEnable(self, d, any);
}

intptr_t altHit(Obj* self, Obj*, uint32_t, uint32_t flags) {
  AltData* d = D(self);
  if (!d->vars || d->vars->multiple || (d->vars->flags & afDanger)) return 0;
  self->send("ClRe"_fc, kAlertButton1, flags);
  return 1;
}

intptr_t altSelHook(Obj*, Obj*, uint32_t) { return 1; }

// Data-source answers: line n (from 1) as reference n.
intptr_t altBeginEnum(Obj* self) { return D(self)->vars ? D(self)->vars->lineCount : 0; }
intptr_t altEnum(Obj*, int32_t index, RebItem* out, uint32_t parent, RNList*, Obj* list) {
  if (list && out) list->send("RpIF"_fc, out, uint32_t(index + 1), parent, 0);
  return 0;
}
void altGetName(Obj* self, uint32_t n, TString* out) {
  if (out) lineText(D(self), int32_t(n) - 1, out);
}

intptr_t altSetup(Obj* self, Obj* owner) {
  new (D(self)) AltData();
  SliceState(self, gAltClass) |= kSliceSetUp;
  return gAltClass->pass("Setu"_fc, owner);
}

intptr_t altDispose(Obj* self) {
  if ((SliceState(self, gAltClass) & kSliceSetUp) && !(SliceState(self, gAltClass) & kSliceTornDown)) {
    AltData* d = D(self);
    delete d->attnTimer;
    delete d->timeoutTimer;
    delete d->dangerTimer;
    if (d->choiceItems) MemFree(d->choiceItems);
    if (d->lineStarts) MemFree(d->lineStarts);
    d->~AltData();
    SliceState(self, gAltClass) |= kSliceTornDown;
  }
  return gAltClass->pass("Dspo"_fc);
}

void AltClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<altSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<altDispose>);
  ModDefine(c, "Ahih"_fc, Hnd<altAdjust>);
  ModDefine(c, "CtlH"_fc, Hnd<altCtrlHit>);
  ModDefine(c, "Mdif"_fc, Hnd<altModified>);
  ModDefine(c, "teUI"_fc, Hnd<altTeUserInput>);
  ModDefine(c, "IOpK"_fc, Hnd<altOpKey>);
  ModDefine(c, "ISRt"_fc, Hnd<altSetRect>);
  ModDefine(c, "GfDw"_fc, Hnd<altGrafDraw>);
  ModDefine(c, "aDTr"_fc, Hnd<altDangerTimer>);
  ModDefine(c, "aTTr"_fc, Hnd<altTimeoutTimer>);
  ModDefine(c, "aATr"_fc, Hnd<altAttnTimer>);
  ModDefine(c, "alin"_fc, Hnd<altListItemName>);
  ModDefine(c, "RbS!"_fc, Hnd<altSelected>);
  ModDefine(c, "RbH!"_fc, Hnd<altHit>);
  ModDefine(c, "RSSH"_fc, Hnd<altSelHook>);
  ModDefine(c, "RcBE"_fc, Hnd<altBeginEnum>);
  ModDefine(c, "RcEn"_fc, Hnd<altEnum>);
  ModDefine(c, "RcGN"_fc, Hnd<altGetName>);
  ModDefine(c, "RcKT"_fc, Hnd<altGetName>);
}

void AltBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Alt"_fc, 1, sizeof(AltData), AltClassBuild, &gAltClass);
}
Obj* gAltBoot = MakeBoot("@pan"_fc, AltBootProc);

}  // namespace

AltData* AltDataOf(ModuleData* alt) { return D(alt); }
