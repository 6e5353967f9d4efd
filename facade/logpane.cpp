// The log pane: a log box with its tool bar, usage line and context menu.
#include <new>

#include "facade/controls.h"
#include "facade/logbox.h"
#include "facade/menu.h"
#include "facade/toolbar.h"

// Joins a log box with a tool bar, a usage text and a context menu. Commands from the tool bar and
// the menu meet in doOp, which passes them to the box; in the other direction the box reports its
// line count and position, which lgpUsage turns into the usage text. Without a log there is no
// box, and these commands then do nothing.
ClassData* gLogPaneClass = nullptr;

namespace {

using Obj = ModuleData;

LogPaneData* D(Obj* o) { return SliceOf<LogPaneData>(o, gLogPaneClass); }

intptr_t lgpSetup(Obj* self, Obj* parent, Obj* log, intptr_t ownsLog, uint32_t boxOptions) {
  LogPaneData* d = new (D(self)) LogPaneData();
  SliceState(self, gLogPaneClass) |= kSliceSetUp;
  const intptr_t rc = gLogPaneClass->pass("Setu"_fc, parent);
  TDimenList layout;
  layout.Load(kLogPaneLayout);
  self->send("ISDi"_fc, &layout, 0);
  d->log = log;
  // Remembered separately from log, so that lgpPreDispose disposes only a log handed over with
  // ownsLog.
  d->ownedLog = ownsLog ? log : nullptr;

  d->toolBar = ItemLoad(gToolBarClass, &layout, 1, self, 0, 0);
  if (d->toolBar) {
    TString buttons(kGroupLogBox, "Log#"_fc);
    d->toolBar->send("TLAF"_fc, &buttons, 0);
    for (uint32_t sig : {"FndB"_fc, "FdPv"_fc, "Del "_fc}) d->toolBar->send("TLEn"_fc, sig, self);
  }
  // Made before the log box, because the box reads the log during its own setup and reports its
  // figures then; without the text lgpUsage would discard them.
  d->usageText = ItemLoad(gStaticTextClass, &layout, 2, self, 2);
  if (log) d->logBox = ItemLoad(gLogBoxClass, &layout, 3, self, self, boxOptions, log);

  if (ClassData* menuClass = SpineLookup("@mnu"_fc)) {
    d->contextMenu = FromWord<Obj*>(menuClass->send("New "_fc));
    if (d->contextMenu) {
      d->contextMenu->send("Setu"_fc, 0, 0, 0, 1);
      TString items(kGroupLogBox, "Lcx#"_fc);
      d->contextMenu->send("Mafx"_fc, &items, 0);
      if (d->logBox) d->logBox->send("RbCx"_fc, d->contextMenu, 0);
    }
  }
  return rc;
}

intptr_t lgpWindowDone(Obj* self, intptr_t flags) {
  const intptr_t rc = gLogPaneClass->pass("WDHk"_fc, flags);
  if (rc == 0 && ItemDataOf(self)->showLevel < 0) self->send("PSWS"_fc, 0, 1, 0);
  return rc;
}

Obj* lgpGetLog(Obj* self) { return D(self)->log; }

intptr_t lgpFindStamp(Obj* self, const TDate* date, intptr_t backwards) {
  Obj* box = D(self)->logBox;
  // Without a box the answer is -1101, so the caller can tell this from the box's own find answer.
  return box ? box->send("FdLS"_fc, date, backwards) : -1101;
}

void lgpUsage(Obj* self, Obj*, int32_t lines, int32_t position) {
  Obj* usage = D(self)->usageText;
  if (!usage) return;
  // The lines include those dropped from the top, and the position is the number of characters
  // read: 20480 characters show as 40 KB.
  const intptr_t w[10] = {lines, LogUsageKB(position)};
  TString text;
  text.SPrintf(TString(kGroupLogBox, "LgUg"_fc), w);
  TString shown;
  usage->send("SGet"_fc, &shown);
  // Updates often leave the figures as they were; stopping here saves a needless redraw.
  if (shown == text) return;
  usage->send("SSet"_fc, &text);
  usage->send("ISDw"_fc, 0);
}

void doOp(Obj* self, uint32_t sig) {
  Obj* box = D(self)->logBox;
  // The one guard for both command sources; a signature not listed below is ignored as well.
  if (!box) return;
  switch (sig) {
    case "Del "_fc:
      box->send("Del "_fc);
      break;
    case "FndB"_fc:
      box->send("RbFd"_fc, 2);
      break;
    case "FdPv"_fc:
      box->send("RbFd"_fc, 3);
      break;
    case "FdNx"_fc:
      box->send("RbFd"_fc, 4);
      break;
    default:
      break;
  }
}

void lgpToolHit(Obj* self, uint32_t sig) { doOp(self, sig); }
void lgpMenu(Obj* self, uint32_t sig) { doOp(self, sig); }

intptr_t lgpActivate(Obj* self, intptr_t active) {
  const intptr_t rc = gLogPaneClass->pass("IVat"_fc, active);
  LogPaneData* d = D(self);
  // Clearing is offered only while the pane is active and the box answers that its log may be
  // cleared, so this is asked anew at each activation.
  Obj* del = active && d->logBox && d->logBox->send("LgCD"_fc) == 1 ? self : nullptr;
  Obj* find = active ? self : nullptr;
  if (d->contextMenu) {
    d->contextMenu->send("Iens"_fc, "Del "_fc, del);
    for (uint32_t sig : {"FdNx"_fc, "FdPv"_fc, "FndB"_fc}) d->contextMenu->send("Iens"_fc, sig, find);
  }
  // Only the clear button follows the activation; the find buttons keep the state given in setup.
  if (d->toolBar) d->toolBar->send("TLEn"_fc, "Del "_fc, del);
  return rc;
}

intptr_t lgpPreDispose(Obj* self) {
  LogPaneData* d = D(self);
  if (d->ownedLog) {
    d->ownedLog->send("Dspo"_fc);
    // Set to null so that a second 'PDsP' does not dispose the log again; the menu below is
    // treated likewise.
    d->ownedLog = nullptr;
  }
  if (d->contextMenu) {
    // The box lets go of the menu before it goes.
    if (d->logBox) d->logBox->send("RbCx"_fc, static_cast<Obj*>(nullptr), 0);
    d->contextMenu->send("Dspo"_fc);
    d->contextMenu = nullptr;
  }
  return gLogPaneClass->pass("PDsP"_fc);
}

intptr_t lgpDispose(Obj* self) {
  int32_t& state = SliceState(self, gLogPaneClass);
  if ((state & kSliceSetUp) && !(state & kSliceTornDown)) {
    // The fields are plain pointers, so this frees nothing they point to; the menu and an owned
    // log are disposed in lgpPreDispose.
    D(self)->~LogPaneData();
    state |= kSliceTornDown;
  }
  return gLogPaneClass->pass("Dspo"_fc);
}

void LogPaneClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<lgpSetup>);
  ModDefine(c, "WDHk"_fc, Hnd<lgpWindowDone>);
  ModDefine(c, "GLog"_fc, Hnd<lgpGetLog>);
  ModDefine(c, "FdLS"_fc, Hnd<lgpFindStamp>);
  ModDefine(c, "XLgC"_fc, Hnd<lgpUsage>);
  ModDefine(c, "TLHt"_fc, Hnd<lgpToolHit>);
  ModDefine(c, "Mlst"_fc, Hnd<lgpMenu>);
  ModDefine(c, "IVat"_fc, Hnd<lgpActivate>);
  ModDefine(c, "PDsP"_fc, Hnd<lgpPreDispose>);
  ModDefine(c, "Dspo"_fc, Hnd<lgpDispose>);
}

void LogPaneBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@LGP"_fc, 1, sizeof(LogPaneData), LogPaneClassBuild, &gLogPaneClass);
}

Obj* gLogPaneBoot = MakeBoot("@pan"_fc, LogPaneBootProc);

}  // namespace

LogPaneData* LogPaneDataOf(ModuleData* pane) { return D(pane); }
