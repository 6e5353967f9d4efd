// The status-display container: one pane per attached status object, stacked upwards above
// a shared Pause/Continue and Stop row, shown after each status's show delay and kept for
// a minimum time once shown; its window grows and shrinks with the displays.
#include "facade/statdisp.h"

#include <algorithm>
#include <new>

#include "facade/controls.h"
#include "spine/progstate.h"
#include "spine/threads.h"

// Turns each attached status into an AttachRec and moves that record between hidden, show-pending,
// shown and hide-pending. 'StNA' makes the record and 'StCh' turns change flags into show or hide
// requests; a request either waits on a timer or goes straight to sdcCarryOut, which lays out the
// pane and then resizes the window. A change with flag 0x4 leads to sdcFree in a scheduled task.
// The steps reach each other by selector, so sdcChanged and sdcCarryOut look the record up again
// after sending. A closing mark in the 'Msg ' dictionary makes 'Clos' do nothing while a status is
// being freed.
ClassData* gSDContClass = nullptr;

// Only the timer and ticker go with the record. The pane and line are objects that 'SCCP' and
// 'SCCL' must dispose of first, as sdcFree does.
AttachRec::~AttachRec() {
  delete timer;
  delete shownTicker;
}

namespace {

#define SDC_FAIL() ::Debug("facade/statdisp", __LINE__)

using Obj = ModuleData;

constexpr int32_t kCancel = -1201;
constexpr int32_t kEscape = 27;
// Key of the closing mark. sdcFree and sdcCloseSelf write it; sdcClose and sdcCloseSelf read it.
constexpr uint32_t kKeyClosing = "SDCl"_fc;
constexpr int32_t kClosingFree = 1;  // an attachment is being freed this turn
constexpr int32_t kClosingSelf = 2;  // the container closes itself this turn

SDContData* D(Obj* o) { return SliceOf<SDContData>(o, gSDContClass); }

// Null for a null or unattached status. A pointer from here is good only until the record is
// freed, so ask again after a send that could lead to sdcFree.
AttachRec* recOf(Obj* self, Obj* status) {
  intptr_t v = 0;
  return status && D(self)->attachments.LookupOwn(ToWord(status), &v) ? FromWord<AttachRec*>(v) : nullptr;
}

TRect rectOf(Obj* item) {
  TRect r;
  if (item) item->send("IGRt"_fc, &r);
  return r;
}

void setRect(Obj* item, TRect r) {
  if (item) item->send("ISRt"_fc, &r);
}

Obj* windowOf(Obj* self) { return itemWindow(self); }

void sendWindow(Obj* self, uint32_t sel, intptr_t a = 0) {
  if (Obj* w = windowOf(self)) w->send(sel, a);
}

intptr_t closingMark() { return Lookup(kKeyClosing, "Msg "_fc); }
void setClosingMark(int32_t v) {
  if (Define("Msg "_fc, kKeyClosing, v) != 0) SDC_FAIL();
}

// Each attached status with its record, in attachment order (the table may change).
template <class F>
void eachRec(Obj* self, F fn) {
  TDictIter it(D(self)->attachments);
  intptr_t k = 0, v = 0;
  while (it.Next(&k, &v)) fn(FromWord<Obj*>(k), FromWord<AttachRec*>(v));
}

// ---- Life ------------------------------------------------------------------------------------

intptr_t sdcSetup(Obj* self, Obj* parent, intptr_t value, int32_t layoutId) {
  // The slice is constructed before the parent class sees 'Setu', so a message arriving during the
  // parent's set-up finds initialised fields. The kSliceSetUp bit tells sdcDispose that there is
  // something to destroy.
  SDContData* d = new (D(self)) SDContData();
  SliceState(self, gSDContClass) |= kSliceSetUp;
  const intptr_t rc = gSDContClass->pass("Setu"_fc, parent);
  d->value = value;
  TDimenList layout;
  layout.Load(layoutId ? layoutId : kSDLayoutCont);
  self->send("ISDi"_fc, &layout, 0);
  const TRect r = rectOf(self);
  // The container still has its template size here, which holds just the button row. Its height is
  // what sdcAdjust later adds or removes with the buttons, and its width is the least width while
  // they show.
  d->buttonRowHeight = r.Height();
  d->setupWidth = r.Width();

  d->pauseButton = ItemLoad(gStateButtonClass, &layout, 1, self);
  if (d->pauseButton) {
    TString pause(kGroupStatDisp, "SDPa"_fc), resume(kGroupStatDisp, "SDCt"_fc);
    // State 0 carries the pause text and state 1 the continue text; sdcControlHit reads state 1 as
    // paused.
    d->pauseButton->send("CtSN"_fc, 0, &pause);
    d->pauseButton->send("CtSN"_fc, 1, &resume);
    d->pauseButton->send("ISRz"_fc, iflMoveDown, 0);
  }
  d->stopButton = ItemLoad(gPushButtonClass, &layout, 2, self);
  if (d->stopButton) {
    d->stopButton->send("ISRz"_fc, iflMoveDown, 0);
    TString stop(kGroupStatDisp, "SDCn"_fc);
    d->stopButton->send("SSet"_fc, &stop);
    if (Obj* root = itemRootPane(self)) {
      root->send("SKCt"_fc, d->stopButton, kEscape, 0);
      root->send("RSDB"_fc, d->stopButton);
    }
  }
  d->buttonsShown = 1;
  d->firstShow = 1;
  return rc;
}

// Frees every attachment with kCancel while the container can still handle messages. Setting
// closing first makes sdcChanged and sdcControlHit ignore whatever the statuses send back
// meanwhile. Each pass takes the first key, because 'SCFA' removes that entry and the rest move
// up.
intptr_t sdcPreDispose(Obj* self) {
  SDContData* d = D(self);
  d->closing = 1;
  while (d->attachments.Count() > 0) {
    Obj* status = FromWord<Obj*>(d->attachments.KeyAt(0));
    self->send("SCFA"_fc, status, kCancel);
    if (recOf(self, status)) {  // never stuck on a record that would not go
      SDC_FAIL();
      break;
    }
  }
  return gSDContClass->pass("PDsP"_fc);
}

// Destroys the slice at most once, and only if set-up ran. Records remain here only when
// pre-dispose stopped early or did not run; the dictionary holds plain words, so they must be
// deleted by hand before it goes.
intptr_t sdcDispose(Obj* self) {
  int32_t& state = SliceState(self, gSDContClass);
  if ((state & kSliceSetUp) && !(state & kSliceTornDown)) {
    SDContData* d = D(self);
    for (int i = 0, n = d->attachments.Count(); i < n; ++i) delete FromWord<AttachRec*>(d->attachments.ValueAt(i));
    d->~SDContData();
    state |= kSliceTornDown;
  }
  return gSDContClass->pass("Dspo"_fc);
}

// ---- Attaching ---------------------------------------------------------------------------------

AttachRec* sdcNewAttach(Obj* self, uint32_t flags, Obj* status, ClassData* statusClass, intptr_t userValue) {
  // The class of the status chooses its pane class through 'SDFP'; gPrgPaneClass stands in when
  // nothing is chosen. Null comes back only when that class is not built either.
  ClassData* paneClass = nullptr;
  TransBlock("PDpP"_fc, "SDFP"_fc, &paneClass, statusClass, FromWord<ClassData*>(self->send("GCls"_fc)));
  if (!paneClass) paneClass = gPrgPaneClass;
  if (!paneClass) {
    SDC_FAIL();
    return nullptr;
  }
  auto* rec = new AttachRec();
  rec->pane = FromWord<Obj*>(paneClass->send("New "_fc));
  if (rec->pane) {
    rec->pane->send("Setu"_fc, self, flags, status, statusClass, 0);
    rec->pane->send("ISRz"_fc, iflFixedTop, iflStretchWidth | iflStretchHeight);
  }
  rec->line = gLine3DClass ? FromWord<Obj*>(gLine3DClass->send("New "_fc)) : nullptr;
  if (rec->line) {
    rec->line->send("Setu"_fc, self, 0);
    rec->line->send("ISRz"_fc, iflFixedTop | iflStretchWidth, 0);
  }
  // A new attachment is never visible at once. The first 'StCh' without flag 0x2 asks for it to be
  // shown.
  rec->state = sdsHidden;
  rec->userValue = userValue;
  return rec;
}

// Answers 1 in every case, also when a null or already attached status is refused, so the answer
// does not tell whether a record was made.
intptr_t sdcAttach(Obj* self, uint32_t flags, Obj* status, ClassData* statusClass, intptr_t userValue) {
  SDContData* d = D(self);
  sendWindow(self, "WMRc"_fc, 1);
  if (!status || recOf(self, status)) {
    SDC_FAIL();
    return 1;
  }
  auto* rec = FromWord<AttachRec*>(self->send("SCNA"_fc, flags, status, statusClass, userValue));
  if (!rec) return 1;
  d->attachments.Define(ToWord(status), ToWord(rec));
  // A status that joins late must match the buttons: after Stop it is cancelled at once unless it
  // has sdfNoStop, and while paused it is paused if it has sdfPausable.
  if (d->cancelled && !(flags & sdfNoStop) && rec->pane) rec->pane->send("StOP"_fc, kCancel, status);
  if (d->paused && (flags & sdfPausable) && rec->pane) rec->pane->send("StOP"_fc, 1, status);
  return 1;
}

// A record without a pane reads as 0, which means not pausable but stoppable.
uint32_t displayFlags(const AttachRec* rec) {
  return rec && rec->pane ? SDPaneDataOf(rec->pane)->displayFlags : 0;
}

// Flag 0x2 asks for hiding, anything else for showing; 0x4 says the status is finished. The finish
// is held back from the first request and sent as a separate hide at the end, so the free is not
// scheduled before the pane and the Stop title are up to date.
void sdcChanged(Obj* self, Obj* status, uint32_t flags) {
  SDContData* d = D(self);
  if (d->closing) return;
  AttachRec* rec = recOf(self, status);
  if (!rec || !rec->pane) return;
  // The delays are fetched before 'SCSw' because sdcShowRequest decides by them.
  rec->pane->send("SDGS"_fc, &rec->showDelay, &rec->minShown);
  self->send("SCSw"_fc, (flags & 0x2) ? 0 : 1, status, flags & ~0x4u);
  if (!(rec = recOf(self, status))) return;
  if (rec->state == sdsShown || rec->state == sdsShowPending) rec->pane->send("SDCh"_fc, flags);
  const int32_t stop = int32_t(status->send("StSp"_fc));
  // stopShown remembers the last answer, so the title is set only when it changes between the two
  // texts.
  if (stop != d->stopShown) {
    d->stopShown = stop;
    if (d->stopButton) {
      TString title(kGroupStatDisp, stop ? "SDSp"_fc : "SDCn"_fc);
      d->stopButton->send("SSet"_fc, &title);
    }
  }
  if (flags & 0x4) self->send("SCSw"_fc, 0, status, flags);
}

// ---- Showing and hiding --------------------------------------------------------------------

intptr_t sdcShowRequest(Obj* self, int show, Obj* status, uint32_t flags) {
  AttachRec* rec = recOf(self, status);
  if (!rec) return 0;
  rec->changeFlags = int32_t(flags);
  // With a delay of 200 the record waits 200 ms as sdsShowPending. If the status finishes sooner,
  // the hide request drops the timer and the pane never appears.
  if (show && rec->state == sdsHidden && rec->showDelay > 0) {
    rec->state = sdsShowPending;
    delete rec->timer;
    rec->timer = new TTimer(unsigned(rec->showDelay), rec->pane, "SDSD"_fc);
    rec->attFlags |= sdaTimer;
    return 0;
  }
  // Keeps a display from flashing by: with minShown 1500 and 400 ms on the ticker, the hide waits
  // another 1100 ms. Once the time is up the hide goes straight through.
  if (!show && rec->state == sdsShown && rec->shownTicker &&
      int64_t(rec->shownTicker->GetMilliseconds()) < rec->minShown) {
    rec->state = sdsHidePending;
    delete rec->timer;
    rec->timer = new TTimer(unsigned(rec->minShown - int32_t(rec->shownTicker->GetMilliseconds())), rec->pane,
                            "SDHD"_fc);
    rec->attFlags |= sdaTimer;
    return 0;
  }
  self->send("SCSD"_fc, show ? sdsShown : sdsHidden, status);
  return 1;
}

// Kinds 1 and 2 are direct requests, 4 and 8 the timer ticks, numbered like the states. The state
// changes before any message goes out, so a nested call sees the new one.
void sdcCarryOut(Obj* self, int32_t kind, Obj* status) {
  SDContData* d = D(self);
  AttachRec* rec = recOf(self, status);
  if (!rec) return;
  // A tick that arrives after its timer was dropped finds sdaTimer clear and is ignored.
  if ((kind == sdsShowPending || kind == sdsHidePending) && !(rec->attFlags & sdaTimer)) return;
  const int32_t was = rec->state;
  if (kind == 1 || kind == 4) {
    // A direct show does not cut the show delay short; only the tick, kind 4, ends the wait. The
    // hide branch treats a pending hide the same way.
    if (kind == 1 && was == sdsShowPending) return;
    rec->state = sdsShown;
    // A show that arrives during sdsHidePending finds the pane still in place, so it is not laid
    // out or counted again. It only cancels the hide and restarts the minimum time.
    if (was == sdsHidden || was == sdsShowPending) {
      int32_t change = 0;
      const bool first = d->shownCount == 0;
      // The pane is placed first and reports the height change, then 'SCAB' resizes the window by
      // it. shownCount goes up only afterwards, because sdcLayDisplay takes a count above 0 to
      // mean that another display is already up and a separator is needed.
      self->send("SCME"_fc, 1, status, &change, rec->changeFlags);
      self->send("SCAB"_fc, change);
      if (first) {
        // The window is opened for the first display ever shown; later it is merely shown again
        // after having been hidden.
        if (d->firstShow) {
          d->firstShow = 0;
          self->send("Open"_fc);
        } else {
          sendWindow(self, "ShHd"_fc, 1);
        }
      }
      ++d->shownCount;
    }
    if (was != sdsShown) {
      if (rec->shownTicker) rec->shownTicker->Reset();
      else rec->shownTicker = new TTicker("SDC "_fc);
    }
  } else if (kind == 2 || kind == 8) {
    if (kind == 2 && was == sdsHidePending) return;
    rec->state = sdsHidden;
    if (was == sdsShown || was == sdsHidePending) {
      // The last display takes the window off the screen before the layout shrinks, so the empty
      // container is not seen.
      if (--d->shownCount <= 0) {
        d->shownCount = 0;
        sendWindow(self, "ShHd"_fc, 0);
      }
      int32_t change = 0;
      self->send("SCME"_fc, 0, status, &change, rec->changeFlags);
      self->send("SCAB"_fc, change);
    }
    delete rec->shownTicker;
    rec->shownTicker = nullptr;
  } else {
    SDC_FAIL();
    return;
  }
  // The messages above may have freed the record; everything below writes to it.
  if (!(rec = recOf(self, status))) return;
  delete rec->timer;
  rec->timer = nullptr;
  rec->attFlags &= ~sdaTimer;
  // The free is scheduled rather than done here, because callers up the stack may still be using
  // the record. sdaFreeing keeps a second change from scheduling it twice.
  if ((rec->changeFlags & 0x4) && !(rec->attFlags & sdaFreeing)) {
    rec->attFlags |= sdaFreeing;
    Thread()->TaskSched("Msg "_fc, self, "SCFA"_fc, status, 0);
  }
}

// The container's children, oldest first.
template <class F>
void eachChild(Obj* self, F fn) {
  for (Obj* c = PaneDataOf(self)->lastChild; c;) {
    // The neighbour is read before the callback, so the walk does not depend on what the callback
    // does to c.
    Obj* prev = ItemDataOf(c)->prev;
    fn(c);
    c = prev;
  }
}

// Moves panes but leaves the window size to sdcAdjust; change gets the height to add, negative on
// hiding. The extra 4 pixels per display hold a 2-pixel gap and the 2-pixel line.
void sdcLayDisplay(Obj* self, int show, Obj* status, int32_t* change, uint32_t flags) {
  SDContData* d = D(self);
  AttachRec* rec = recOf(self, status);
  if (!rec || !rec->pane) return;
  Obj* pane = rec->pane;
  const TRect area = rectOf(self);
  if (show) {
    // The pane is refreshed and grown to its texts before it is measured, or delta would be taken
    // from an outdated height.
    pane->send("SDCh"_fc, flags);
    pane->send("SDAS"_fc);
    TRect r = rectOf(pane);
    const int32_t delta = r.Height() + 4;
    if (change) *change = delta;
    const TRect rootArea = rectOf(itemRootPane(self));
    // Puts the pane just above the present top edge. With the root's top at 0 and a height of 40,
    // delta is 44, the pane spans -44 to -4 and its line -2 to 0; the window then grows upwards by
    // 44 to uncover them.
    r.Offset(area.left - r.left, rootArea.top - delta - r.top);
    setRect(pane, r);
    pane->send("ITTt"_fc, 1);
    pane->send("ITEn"_fc, 1);
    if (d->shownCount > 0 && rec->line) {
      setRect(rec->line, TRect(area.left + 16, r.bottom + 2, area.right - 16, r.bottom + 4));
      rec->line->send("ITTt"_fc, 1);
    }
    return;
  }
  const TRect r = rectOf(pane);
  const int32_t delta = r.Height() + 4;
  if (change) *change = -delta;
  // A display shown while no other was up has no visible line and sits lowest. When it goes, the
  // display above takes its place and has to lose its own line, which is recognised by a height of
  // 2.
  const bool lineShown = rec->line && itemShown(rec->line);
  Obj* lowestLine = nullptr;
  eachChild(self, [&](Obj* c) {
    if (c == pane || c == rec->line || !itemShown(c)) return;
    const TRect cr = rectOf(c);
    // Only children wholly above the departing pane drop into the gap; the button row and lower
    // displays stay.
    if (cr.bottom > r.top) return;
    if (!lineShown && cr.Height() == 2 && (!lowestLine || cr.top > rectOf(lowestLine).top)) lowestLine = c;
    c->send("IMve"_fc, 0, delta, 0);
  });
  if (lowestLine) lowestLine->send("ITTt"_fc, 0);
  for (Obj* o : {pane, rec->line}) {
    if (!o) continue;
    o->send("ITTt"_fc, 0);
    o->send("IVal"_fc);
  }
  Obj* w = windowOf(self);
  TRect above(area.left, rectOf(itemRootPane(self)).top, area.right, r.top);
  // Pixels already drawn above the pane are scrolled down by the same delta as the items, so
  // picture and item rectangles agree.
  if (w && !above.IsEmpty() && itemShown(self)) {
    TGrafFact f(self, nullptr, 0, 0);
    if (f()->Dc()) w->send("WScr"_fc, 0, delta, &above, nullptr, nullptr, f(), nullptr, nullptr);
  }
}

// Displays on screen count, including those waiting to hide; hidden and show-pending ones do not.
// One pausable display is enough for Pause, one without sdfNoStop for Stop. Either pointer may be
// null.
void sdcWantButtons(Obj* self, int32_t* pause, int32_t* stop) {
  int32_t p = 0, s = 0;
  eachRec(self, [&](Obj*, AttachRec* rec) {
    if (rec->state != sdsShown && rec->state != sdsHidePending) return;
    const uint32_t f = displayFlags(rec);
    if (f & sdfPausable) p = 1;
    if (!(f & sdfNoStop)) s = 1;
  });
  if (pause) *pause = p;
  if (stop) *stop = s;
}

// Fits the window to its displays. A positive change raises the top edge and leaves the bottom in
// place, so with change 44 a top of 300 becomes 256; the bottom moves only when the button row
// comes or goes.
void sdcAdjust(Obj* self, int32_t change) {
  SDContData* d = D(self);
  Obj* w = windowOf(self);
  const int16_t level = ItemDataOf(self)->showLevel;
  int32_t widest = 0;
  eachChild(self, [&](Obj* c) {
    // Children at another show level than the container, such as hidden panes, must not widen the
    // window.
    if (ItemDataOf(c)->showLevel != level) return;
    widest = std::max(widest, int32_t(c->send("SDDW"_fc)));
  });
  int32_t pause = 0, stop = 0;
  self->send("SCDB"_fc, &pause, &stop);
  const int32_t wanted = (pause || stop) ? 1 : 0;
  TRect r;
  if (w) w->send("WGRt"_fc, &r);
  // buttonsShown records whether the row's height is already part of the window, so it is added or
  // removed once per change and not on every call.
  if (wanted != d->buttonsShown) {
    r.bottom += wanted ? d->buttonRowHeight : -d->buttonRowHeight;
    d->buttonsShown = wanted;
  }
  if (d->buttonsShown) widest = std::max(widest, d->setupWidth);
  if (d->pauseButton) d->pauseButton->send("ITTt"_fc, pause);
  if (d->stopButton) d->stopButton->send("ITTt"_fc, stop);
  sendWindow(self, "WECl"_fc, stop && !d->cancelled ? 1 : 0);
  if (!w) return;
  // The window changes by the difference to the container's present width: 260 wanted and 240
  // present moves the right edge by 20. A narrower need shrinks it the same way.
  r.right += widest - rectOf(self).Width();
  r.top -= change;
  Obj* root = itemRootPane(self);
  if (root) root->send("ISRz"_fc, iflFollowOrigin, 0);
  w->send("WSRx"_fc, &r, 3);
  if (root) root->send("ISRz"_fc, 0, iflFollowOrigin);
}

// ---- Freeing -----------------------------------------------------------------------------------

void sdcFree(Obj* self, Obj* status, int32_t code) {
  SDContData* d = D(self);
  AttachRec* rec = recOf(self, status);
  if (!rec) return;
  setClosingMark(kClosingFree);
  self->send("SCCP"_fc, rec);
  self->send("SCCL"_fc, rec);
  d->attachments.Undefine(ToWord(status));
  delete rec;
  bool anyShown = false;
  eachRec(self, [&](Obj*, AttachRec* r) { anyShown = anyShown || r->state == sdsShown; });
  if (!anyShown) sendWindow(self, "WECl"_fc, 1);
  if (code) status->send("StOP"_fc, code);
  status->send("StCl"_fc);
  TransBlock(self, "StCO"_fc);
}

// Clears the pointer after disposal, so a second call does nothing; sdcDisposeLine works alike.
void sdcDisposePane(Obj*, AttachRec* rec) {
  if (rec && rec->pane) rec->pane->send("Dspo"_fc);
  if (rec) rec->pane = nullptr;
}
void sdcDisposeLine(Obj*, AttachRec* rec) {
  if (rec && rec->line) rec->line->send("Dspo"_fc);
  if (rec) rec->line = nullptr;
}

// ---- Queries and buttons -------------------------------------------------------------------

intptr_t sdcAnyShown(Obj* self) { return D(self)->shownCount > 0 ? 1 : 0; }
intptr_t sdcPaused(Obj* self) { return D(self)->paused; }
intptr_t sdcPlaceKey(Obj*) { return intptr_t("@SDC"_fc); }

// Reaches displays that have all the need flags and none of the without flags, whether they are on
// screen or not. Pause passes sdfPausable as need, Stop passes sdfNoStop as without.
void sendToDisplays(Obj* self, int32_t code, uint32_t need, uint32_t without) {
  eachRec(self, [&](Obj* status, AttachRec* rec) {
    const uint32_t f = displayFlags(rec);
    if ((f & need) != need || (f & without)) return;
    if (rec->pane) rec->pane->send("StOP"_fc, code, status);
  });
}

intptr_t sdcControlHit(Obj* self, Obj* control) {
  SDContData* d = D(self);
  if (d->closing || !control) return 0;
  if (control == d->pauseButton) {
    d->paused = control->send("CtGS"_fc) == 1 ? 1 : 0;
    if (Obj* root = itemRootPane(self)) root->send("RSDB"_fc, d->paused ? d->pauseButton : d->stopButton);
    sendToDisplays(self, d->paused ? 1 : 0, sdfPausable, 0);
  } else if (control == d->stopButton) {
    // cancelled is never reset, so statuses attached later are stopped too.
    d->cancelled = 1;
    sendToDisplays(self, kCancel, 0, sdfNoStop);
    // Checked after the codes went out, since the statuses may have detached in response. While
    // some remain, both buttons are disabled so Stop cannot be pressed again.
    if (d->attachments.Count() > 0) {
      for (Obj* b : {d->pauseButton, d->stopButton})
        if (b) b->send("ITEn"_fc, 0);
      sendWindow(self, "WECl"_fc, 0);
    }
  }
  return 0;
}

// Acts like a press of Stop, then answers 1 while statuses are still attached and 0 once none is
// left.
intptr_t sdcCloseRequest(Obj* self) {
  self->send("CtlH"_fc, D(self)->stopButton, 0);
  return D(self)->attachments.Count() > 0 ? 1 : 0;
}

intptr_t sdcClose(Obj* self, intptr_t flags) {
  if (closingMark() == kClosingFree) return 0;
  Obj* w = windowOf(self);
  return w ? w->send("Clos"_fc, flags) : 0;
}

// Replaces a kClosingFree mark by kClosingSelf, which is what lets 'Clos' pass sdcClose even in
// the turn in which a status was freed. Called again in that state, it answers kClosingSelf and
// sends nothing.
intptr_t sdcCloseSelf(Obj* self, intptr_t flags) {
  // Also while pre-dispose frees the records: the container is on its way out already.
  if (closingMark() == kClosingSelf || D(self)->closing) return kClosingSelf;
  setClosingMark(kClosingSelf);
  return self->send("Clos"_fc, flags);
}

intptr_t sdcTint(Obj* self, intptr_t mode) {
  const bool was = itemShown(self);
  const intptr_t rc = gSDContClass->pass("ITnt"_fc, mode);
  // The window's placement is saved only on the change from shown to hidden, under the key that
  // 'SCPS' answers. Error -701 is passed over without a report.
  if (was && !itemShown(self)) {
    TMemory block;
    self->send("PGWS"_fc, &block);
    const uint32_t key = uint32_t(self->send("SCPS"_fc));
    const int err = ProgSaveBlock(int(key), &block);
    if (err != 0 && err != -701) SDC_FAIL();
  }
  return rc;
}

intptr_t sdcWindowDone(Obj* self, intptr_t a, intptr_t b) {
  const intptr_t rc = gSDContClass->pass("WDHk"_fc, a, b);
  // Restores the placement only if the parent class answered 0 and the show level is negative.
  // When no block can be loaded, 'PSWS' still runs, with null in its place.
  if (rc != 0 || ItemDataOf(self)->showLevel >= 0) return rc;
  TMemory block;
  const uint32_t key = uint32_t(self->send("SCPS"_fc));
  if (ProgLoadBlock(int(key), &block) == 0) self->send("PSWS"_fc, &block, 1, 1);
  else self->send("PSWS"_fc, nullptr, 1, 1);
  return rc;
}

// The parent class does the work, but its answer is dropped and 1 is returned regardless.
intptr_t sdcBestRect(Obj*, intptr_t a, intptr_t b, intptr_t c) {
  gSDContClass->pass("IBRt"_fc, a, b, c);
  return 1;
}

// The handlers above call one another through these selectors, so a selector changed here must
// change in the sends as well.
void SDContClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<sdcSetup>);
  ModDefine(c, "PDsP"_fc, Hnd<sdcPreDispose>);
  ModDefine(c, "Dspo"_fc, Hnd<sdcDispose>);
  ModDefine(c, "StNA"_fc, Hnd<sdcAttach>);
  ModDefine(c, "StCh"_fc, Hnd<sdcChanged>);
  ModDefine(c, "SCNA"_fc, Hnd<sdcNewAttach>);
  ModDefine(c, "SCSw"_fc, Hnd<sdcShowRequest>);
  ModDefine(c, "SCSD"_fc, Hnd<sdcCarryOut>);
  ModDefine(c, "SCME"_fc, Hnd<sdcLayDisplay>);
  ModDefine(c, "SCAB"_fc, Hnd<sdcAdjust>);
  ModDefine(c, "SCDB"_fc, Hnd<sdcWantButtons>);
  ModDefine(c, "SCFA"_fc, Hnd<sdcFree>);
  ModDefine(c, "SCCP"_fc, Hnd<sdcDisposePane>);
  ModDefine(c, "SCCL"_fc, Hnd<sdcDisposeLine>);
  ModDefine(c, "SCSh"_fc, Hnd<sdcAnyShown>);
  ModDefine(c, "SCUP"_fc, Hnd<sdcPaused>);
  ModDefine(c, "SCPS"_fc, Hnd<sdcPlaceKey>);
  ModDefine(c, "CtlH"_fc, Hnd<sdcControlHit>);
  ModDefine(c, "PCRq"_fc, Hnd<sdcCloseRequest>);
  ModDefine(c, "Clos"_fc, Hnd<sdcClose>);
  ModDefine(c, "SCCs"_fc, Hnd<sdcCloseSelf>);
  ModDefine(c, "ITnt"_fc, Hnd<sdcTint>);
  ModDefine(c, "WDHk"_fc, Hnd<sdcWindowDone>);
  ModDefine(c, "IBRt"_fc, Hnd<sdcBestRect>);
}

void SDContBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@SDC"_fc, 1, sizeof(SDContData), SDContClassBuild, &gSDContClass);
}

// Runs during static initialisation and only registers the boot procedure; gSDContClass stays null
// until that procedure has built the class.
Obj* gSDContBoot = MakeBoot("@pan"_fc, SDContBootProc);

}  // namespace

SDContData* SDContDataOf(ModuleData* cont) { return D(cont); }
AttachRec* SDContFind(ModuleData* cont, ModuleData* status) { return recOf(cont, status); }
