// The root pane's input routing and the items' tooltip and shortcut handlers.
#include "facade/rootin.h"

#include "facade/accel.h"
#include "facade/tooltip.h"
#include "facade/wind.h"
#include "spine/progstate.h"
#include "spine/threads.h"
#include "spine/timer.h"

namespace {

using Obj = ModuleData;

// Routes keys, clicks, pointer moves and the wheel from a root pane to its items. The capturing
// item comes first for clicks and moves, the keysink for keys; otherwise the item is looked up at
// the point. The observer hears of keys, button presses and the wheel before they are routed.
// Pointer moves also drive the tooltip, whose timers and showing flag all windows share.
constexpr uint32_t ueButtons = ueLeftButton | ueRightButton | ueMiddleButton;
constexpr uint32_t ueModifiers = ueShift | ueControl | ueAlt;

constexpr int32_t kTab = 9, kEnter = 13, kEscape = 27, kSpace = 32;

// The tooltip timers and the showing note, shared by every window; user-interface thread.
TTimer gShowTimer;
TTimer gHideTimer;
bool gShowing = false;

void stopTimer(TTimer& t) { t.SetTimer(0, nullptr, 0); }
// Both timers stop with the note, so a pending show cannot bring it back after the hide.
void hideTooltip() {
  ShowTooltip(nullptr, nullptr, nullptr);
  stopTimer(gShowTimer);
  stopTimer(gHideTimer);
  gShowing = false;
}

ItemData* D(Obj* o) { return ItemDataOf(o); }
RootPaneData* R(Obj* o) { return RootPaneDataOf(o); }
intptr_t W(const void* p) { return reinterpret_cast<intptr_t>(p); }
bool isPane(Obj* o) { return (D(o)->flags & iflPane) != 0; }

Obj* findPt(Obj* self, const TPoint* p, int panes) {
  return p ? FromWord<Obj*>(self->send("PNFP"_fc, p, panes)) : nullptr;
}

void notify(Obj* self, uint32_t sel, intptr_t a, intptr_t b) {
  if (Obj* o = R(self)->observer) o->send("IUNt"_fc, sel, a, b);
}

// Offers sel to the items of pane's tree: newest first, hidden or disabled items skipped
// with their children, a pane's children after the pane answered 0.
intptr_t doKey(Obj* pane, uint32_t sel, uint32_t flags, int32_t key) {
  for (Obj* c = PaneDataOf(pane)->firstChild; c; c = D(c)->next) {
    if (!itemShown(c) || !itemEnabled(c)) continue;
    if (intptr_t r = c->send(sel, flags, key)) return r;
    if (isPane(c) && IsKindOf(c, gPaneClass))
      if (intptr_t r = doKey(c, sel, flags, key)) return r;
  }
  return 0;
}

// The key takes the low 16 bits and the modifiers sit above them: key 65 with modifier bits m
// gives 65 + m * 65536. Other flag bits are masked off, so the code at a key press equals the one
// stored at binding.
intptr_t shortcutCode(int32_t key, uint32_t modifiers) {
  return intptr_t(key) + intptr_t(modifiers & ueModifiers) * 65536;
}

// Fires the item bound to the key with the flags' modifiers; 1 when one was clicked.
intptr_t findCtrl(Obj* self, int32_t key, uint32_t flags) {
  TDict* s = R(self)->shortcuts;
  // Space's release also gets this far; without the key-down test it would fire the item a second
  // time.
  if (!s || !(flags & ueKeyDown)) return 0;
  intptr_t bound = 0;
  if (!s->LookupOwn(shortcutCode(key, flags), &bound) || !bound) return 0;
  Obj* item = FromWord<Obj*>(bound);
  if (!itemShown(item)) return 0;
  item->send("ISCk"_fc, 0, 1);
  return 1;
}

// A double click counts only on the item that got the first click.
void doubleCheck(RootPaneData* rp, Obj* target, uint32_t* flags) {
  // A second quick click on another item loses its double bit and counts as that item's first
  // click.
  if ((*flags & ueDouble) && target != rp->lastClickItem) *flags &= ~ueDouble;
  if (!(*flags & ueDouble)) rp->lastClickItem = target;
}

}  // namespace

bool TooltipShowing() { return gShowing; }

// The timers hold the item's address and could otherwise fire on an item that is gone.
void TooltipItemGone(Obj* item) {
  if (item && (gShowTimer.GetObject() == item || gHideTimer.GetObject() == item)) hideTooltip();
}

// ---- Item ----------------------------------------------------------------------------------

void itemShowTooltip(Obj* self) {
  const TString* tip = D(self)->tooltip;
  if (!tip || !tip->Length()) return;
  POINT c{};
  GetCursorPos(&c);
  TPoint p{int32_t(c.x), int32_t(c.y)};
  self->send("ISAb"_fc, "LcPt"_fc, &p, 0);
  ShowTooltip(tip, self, &p);
  // The hide timer is left running, so it can still take the note down.
  stopTimer(gShowTimer);
  gShowing = true;
}

void itemHideTooltip(Obj*) { hideTooltip(); }

intptr_t itemSetAccel(Obj* self, const TString* text) {
  Accel a;
  if (text) CreateAccelEntry(*text, &a, -1, 0);
  return self->send("ISAb"_fc, "SKCt"_fc, self, int32_t(a.key), a.flags);
}

// ---- RootPane -------------------------------------------------------------------------------

intptr_t rootpOpKey(Obj* self, uint32_t flags, int32_t key) {
  RootPaneData* rp = R(self);
  if ((flags & ueKeyUp) && key != kSpace) return 0;
  notify(self, "IOpK"_fc, flags, key);
  const uint32_t mods = flags & ueModifiers;
  // A capture swallows keys as used, except plain Escape and Space; Escape must get through to
  // reach the 'ICCp' below that ends the drag.
  if (rp->capture && !((key == kEscape || key == kSpace) && !mods)) return 1;

  int move = 0;  // 1 forward, -1 backward
  if (key == kTab) {
    if (!(flags & ueControl)) move = (flags & ueShift) ? -1 : 1;
  } else if (key == 37 || key == 38) {
    move = -1;
  } else if (key == 39 || key == 40) {
    move = 1;
  }

  if (Obj* ks = rp->keysink) {
    for (Obj* o = D(ks)->owner; o && o != self; o = D(o)->owner)
      if (o->send("IOpK"_fc, flags, key)) return 1;
    // An owner's handler may have changed the keysink, so ks gets the key only if it still holds
    // that place.
    if (rp->keysink == ks && itemShown(ks) && itemEnabled(ks) && ks->send("IOpK"_fc, flags, key)) return 1;
  }
  if (!(flags & ueButtons) && findCtrl(self, key, flags)) return 1;
  if (doKey(self, "IOpA"_fc, flags, key)) return 1;
  if (key == kEnter && !mods && rp->bold) {
    rp->bold->send("ISCk"_fc, 0, 1);
    return 1;
  }
  if ((flags & ueAlt) || move == 0) {
    if (key == kEscape && !mods) self->send("ICCp"_fc);
    return 0;
  }
  Obj* before = rp->keysink;
  self->send("PNKs"_fc, move > 0 ? 1 : 0);
  if (rp->keysink != before && rp->keysink) rp->keysink->send("ISAl"_fc);
  return 1;
}

intptr_t rootpKey(Obj* self, uint32_t flags, int32_t ch) {
  RootPaneData* rp = R(self);
  if (rp->capture || !rp->keysink) {
    // With nobody to take the character it is retried as an Alt key: 'a' becomes 'A' (65) with
    // ueAlt, so it can fire a shortcut. CharUpperW needs the terminating null.
    char16_t buf[2] = {char16_t(ch), 0};
    CharUpperW(buf);
    return self->send("IOpK"_fc, flags | ueAlt, int32_t(buf[0]));
  }
  notify(self, "IKey"_fc, flags, ch);
  return rp->keysink->send("IKey"_fc, flags, ch);
}

// Each binding is stored twice in one dictionary, code to item and item to code, and both halves
// must change together. If A holds code 65 and B holds 66, binding A to 66 drops B's pair, then
// A's pair with 65, and defines 66 and A for each other.
void rootpSetKeyCtrl(Obj* self, Obj* item, int32_t key, uint32_t modifiers) {
  TDict* s = R(self)->shortcuts;
  if (!s || !item) return;
  const intptr_t k = key ? shortcutCode(key, modifiers) : 0;
  intptr_t itemKey = 0;
  const bool had = s->LookupOwn(W(item), &itemKey);
  // A half is removed only while it still names the other side, so an entry taken over by another
  // binding survives.
  auto unbind = [&](intptr_t code, intptr_t owner) {
    intptr_t v = 0;
    if (s->LookupOwn(code, &v) && v == owner) s->Undefine(code);
    if (s->LookupOwn(owner, &v) && v == code) s->Undefine(owner);
  };
  // The key's present holder loses it; so does the item's old key, which would still fire it.
  if (k) {
    intptr_t holder = 0;
    if (s->LookupOwn(k, &holder) && holder != W(item)) unbind(k, holder);
  }
  if (had && itemKey != k) unbind(itemKey, W(item));
  if (k) {
    s->Define(k, W(item));
    s->Define(W(item), k);
  }
}

intptr_t rootpClickDown(Obj* self, const TPoint* point, uint32_t flags) {
  RootPaneData* rp = R(self);
  if (!itemShown(self)) return 0;
  notify(self, "ICDw"_fc, W(point), flags);
  hideTooltip();
  Obj* target = rp->capture;
  if (!target) {
    if (flags & ueRightButton) {
      // A non-zero answer to 'ICxM' ends the click here, before the double-click bookkeeping and
      // 'ICDw'.
      if (Obj* under = findPt(self, point, 1); under && under->send("ICxM"_fc, point, flags, under)) return 1;
    }
    target = findPt(self, point, 0);
  }
  // This runs for a null target too, so a click on empty space breaks up a double click.
  doubleCheck(rp, target, &flags);
  if (target && itemEnabled(target)) {
    if (flags & ueLeftButton) self->send("RSwK"_fc, target);
    target->send("ICDw"_fc, point, flags);
  }
  return 1;
}

intptr_t rootpClickUp(Obj* self, const TPoint* point, uint32_t flags) {
  RootPaneData* rp = R(self);
  if (!itemShown(self)) return 0;
  Obj* target = rp->capture ? rp->capture : findPt(self, point, 0);
  doubleCheck(rp, target, &flags);
  if (target && itemEnabled(target)) target->send("ICUp"_fc, point, flags);
  return 1;
}

void rootpMouseMoved(Obj* self, const TPoint* point, uint32_t flags) {
  RootPaneData* rp = R(self);
  // Without tracking the items are not searched: the window's choice or the root pane gets the
  // move, and no tooltip starts.
  const bool tracking = (D(self)->flags & iflActive) || ProgGetOption("BkgQ"_fc);
  Obj* target = nullptr;
  if (point) {
    if (rp->capture) target = rp->capture;
    else if (tracking) target = findPt(self, point, 0);
    else {
      target = rp->window ? FromWord<Obj*>(rp->window->send("WGWP"_fc)) : nullptr;
      if (!target) target = self;
    }
  }
  bool isNew = false;
  const TString* tip = nullptr;
  if (tracking && target && !(flags & ueButtons)) {
    if (D(target)->flags & iflDynamicTooltip) {
      const bool had = D(target)->tooltip != nullptr;
      TString text;
      target->send("ITHk"_fc, point, &text);
      if (!text.Length()) {
        target->send("ISTl"_fc, 0);
      } else {
        target->send("ISTl"_fc, &text);
        // A text that appears while the pointer stays inside must still take the show path;
        // otherwise only the hide timer would be restarted.
        isNew = !had;
      }
    }
    tip = D(target)->tooltip;
  }
  if (!tip) hideTooltip();
  bool inside = false, stayed = false;
  if (target) {
    inside = D(target)->rect.PtInRect(*point);
    stayed = target == rp->hoverItem && rp->hoverInside && inside;
    target->send("IMMv"_fc, point, stayed ? 1 : 0, -1, flags);
  }
  if (tip) {
    if (stayed && !isNew) {
      // Each further move within the item puts off the hide but leaves the pending show alone.
      gHideTimer.SetTimer(kTooltipHideDelay, target, int("iHTl"_fc));
    } else if (gShowing) {
      // A note that is already up switches to the new item at once, without the 750 ms wait.
      target->send("iSTl"_fc);
    } else {
      // Both delays count from here: with no further move the note shows at 750 ms and goes at
      // 5750 ms, after five seconds.
      gShowTimer.SetTimer(kTooltipShowDelay, target, int("iSTl"_fc));
      gHideTimer.SetTimer(kTooltipHideDelay, target, int("iHTl"_fc));
    }
  }
  if (rp->hoverItem && rp->hoverItem != target) rp->hoverItem->send("IMMv"_fc, 0, 0, -1, flags);
  rp->hoverItem = target;
  rp->hoverInside = target && inside ? 1 : 0;
}

intptr_t rootpWheel(Obj* self, const TPoint* point, int32_t notches) {
  notify(self, "IWhl"_fc, W(point), notches);
  Obj* t = findPt(self, point, 0);
  return t ? t->send("IWhl"_fc, point, notches) : 0;
}

intptr_t rootpMouseCapture(Obj* self, Obj* item) {
  RootPaneData* rp = R(self);
  // Set before the window is asked, so input arriving during 'WMCp' already goes to the item.
  rp->capture = item;
  return rp->window ? rp->window->send("WMCp"_fc) : 0;
}

intptr_t rootpMouseRelease(Obj* self) {
  RootPaneData* rp = R(self);
  rp->capture = nullptr;
  return rp->window ? rp->window->send("WMRl"_fc) : 0;
}

void rootpCancelCapture(Obj* self) {
  if (Obj* c = R(self)->capture) c->send("ICCp"_fc);
}

void rootpHelpRequest(Obj* self, Obj* item, const TPoint* point) {
  RootPaneData* rp = R(self);
  Obj* who = item;
  if (!who) who = findPt(self, point, 0);
  if (!who) who = rp->keysink;
  if (!who) who = self;
  Obj* helped = nullptr;
  const intptr_t id = who->send("IGHp"_fc, &helped);
  TransBlock("HlpP"_fc, "HID "_fc, id, point, helped);
}

void rootpUserReg(Obj* self, Obj* observer) { R(self)->observer = observer; }
