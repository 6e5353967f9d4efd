// Information windows: opening one per subject, sizing to the text, printing and closing
// with the subject.
#include "facade/pinf.h"

#include <new>

#include "facade/controls.h"
#include "facade/menu.h"
#include "facade/toolbar.h"
#include "facade/tprint.h"
#include "spine/fourchar.h"

// Opens, sizes, prints and closes text windows that each belong to a subject. 'PINw' first asks
// the panes registered under the class sig for a window on that subject and creates one only when
// none answers. As the window opens, 'PIRc' fetches the text and fits the window to it. Closing
// goes by subject: a pane forgets its subject before it closes or closes its siblings, which keeps
// the close messages from coming round again.
ClassData* gPinfClass = nullptr;

namespace {

using Obj = ModuleData;

PinfData* P(Obj* o) { return SliceOf<PinfData>(o, gPinfClass); }

// Open windows by subclass sig; shared by Pinf and every subclass (user-interface thread).
TDict& openCount() {
  static TDict* d = new TDict;
  return *d;
}
// An entry that falls to 0 is removed, so the dictionary holds only sigs with live panes.
void countBy(uint32_t sig, int32_t step) {
  const intptr_t n = openCount().Lookup(sig) + step;
  if (n > 0) openCount().Define(sig, n);
  else openCount().Undefine(sig);
}

constexpr int32_t kPrintGap = 15;
constexpr int32_t kTextStyle = 1;

// ---- Class level ---------------------------------------------------------------------------

intptr_t pinfOpen(Obj* cls, Obj* subject, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5,
                  intptr_t a6, intptr_t a7, intptr_t a8, intptr_t a9) {
  const uint32_t sig = uint32_t(cls->send("GCSg"_fc));
  Obj* window = nullptr;
  // A pane that already shows the subject puts its window here, and the creation below is skipped.
  TransBlock(sig, "PIFW"_fc, subject, &window, a1, a2, a3, a4, a5, a6, a7, a8);
  if (!window) {
    // A nonzero answer to 'PICM' refuses the new window. The count passed excludes the one asked
    // for: with two open it is 2.
    if (cls->send("PICM"_fc, openCount().Lookup(sig))) return 0;
    TString title;
    cls->send("PIGW"_fc, &title, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    Obj* pane = FromWord<Obj*>(cls->send("PCNw"_fc, kPinfWindowFlags, &title, kPinfIcon, subject, sig, a1, a2, a3, a4));
    if (!pane) return 0;
    window = FromWord<Obj*>(pane->send("igwd"_fc));
    if (!window) return 0;
  }
  window->send("Open"_fc);
  return ToWord(window);
}

void pinfCloseAll(Obj*, Obj* subject, uint32_t sig) { TransBlock(sig, "clwd"_fc, subject); }

// ---- Instances -----------------------------------------------------------------------------

intptr_t pinfSetup(Obj* self, Obj* owner, Obj* subject, uint32_t sig) {
  const intptr_t r = gPinfClass->pass("Setu"_fc, owner);
  PinfData* p = new (P(self)) PinfData();
  SliceState(self, gPinfClass) |= kSliceSetUp;
  p->subject = subject;
  p->classSig = sig;
  TDimenList list;
  list.Load(kPinfLayout);
  self->send("ISDi"_fc, &list, 0);
  p->toolBar = ItemLoad(gToolBarClass, &list, 1, self, 0, 0);
  p->groupBox = ItemLoad(gGroupBoxClass, &list, 2, self, 3);
  p->textItem = ItemLoad(gStaticTextClass, &list, 3, p->groupBox, 1);
  // Registered under the sig, the pane is reached by the 'PIFW' and 'clwd' that pinfOpen and
  // pinfCloseAll send; the subject is a second key.
  self->send("poAd"_fc, sig);
  if (subject) self->send("poAd"_fc, ToWord(subject));
  countBy(sig, 1);
  // The subject's own help comes first; the pane is asked only when the subject is null or answers
  // 0.
  intptr_t help = subject ? subject->send("PIGH"_fc) : 0;
  if (!help) help = self->send("PIGH"_fc);
  if (help) self->send("ISHp"_fc, help);
  return r;
}

intptr_t pinfDispose(Obj* self) {
  if (SliceState(self, gPinfClass) & kSliceSetUp) {
    // Must come before the destructor, since classSig lives in the slice.
    countBy(P(self)->classSig, -1);
    P(self)->~PinfData();
    SliceState(self, gPinfClass) |= kSliceTornDown;
  }
  return gPinfClass->pass("Dspo"_fc);
}

intptr_t pinfOpening(Obj* self, Obj* window, uint32_t flags) {
  const intptr_t r = gPinfClass->pass("WDHk"_fc, window, flags);
  // Sizes the window only if the inherited handler answered 0.
  if (r == 0) self->send("PIRc"_fc);
  return r;
}

// The size text takes in style, laid out within width (MaxRect's when 0 or less).
TPoint measure(Obj* item, const TString& text, int32_t style, int32_t width) {
  TGrafFact f(item, nullptr, 0, 0);
  f()->TextSetDrawstyle(style, 0);
  TRect in = MaxRect;
  if (width > 0) in.right = in.left + width;
  TPoint size{};
  f()->TextDimen(text, in, 0, &size);
  return size;
}

void pinfRecompute(Obj* self) {
  PinfData* p = P(self);
  Obj* window = itemWindow(self);
  if (!window || !p->textItem) return;
  TRect wr;
  window->send("WGRt"_fc, &wr);
  const TRect tr = itemRect(p->textItem);
  TString sample;
  self->send("PIGF"_fc, &sample);
  int32_t width = 0;
  if (sample.Length()) {
    width = measure(self, sample, 0, 0).x;
    // The window changes by the difference between the needed and the present text size: a sample
    // 300 wide over an item 200 wide adds 100. Without a sample the window keeps its width and the
    // text is measured unwrapped.
    wr.right += width - tr.Width();
  }
  TString text;
  self->send("PIGN"_fc, &text);
  const TPoint size = measure(self, text, kTextStyle, width);
  // Works both ways: text 80 high in an item 50 high adds 30, text 20 high takes 30 off.
  wr.bottom += size.y - tr.Height();
  p->textItem->send("SSet"_fc, &text);
  window->send("WSRx"_fc, &wr, 4);
}

intptr_t pinfActivate(Obj* self, int active) {
  const intptr_t r = gPinfClass->pass("IVat"_fc, active);
  // The print command goes to this pane while it is active; null disables the menu item again.
  MenuEnable("Prnt"_fc, active ? self : nullptr);
  return r;
}

intptr_t pinfPrint(Obj* self) {
  TPrint job;
  job.SetDefaultHeader(self, kPrintGap);
  TString title;
  if (Obj* w = itemWindow(self)) w->send("WGNa"_fc, &title);
  return job.Print(self, &title, 0, 0, 0);
}

TString textOf(Obj* self) {
  TString text;
  if (Obj* t = P(self)->textItem) t->send("SGet"_fc, &text);
  return text;
}

intptr_t pinfBlockHeight(Obj* self, TPrint* job, int index, int32_t* height) {
  // The whole text is a single block, so any index but 0 answers 0.
  if (index != 0 || !job || !height) return 0;
  TPoint size{};
  // Measured on the job's own graf when it has one, in the same style pinfBlockDraw uses, so the
  // height matches what is drawn there.
  if (TGraf* g = job->Graf()) {
    g->TextSetDrawstyle(kTextStyle, 0);
    g->TextDimen(textOf(self), MaxRect, 0, &size);
  } else {
    size = measure(self, textOf(self), kTextStyle, 0);
  }
  *height = size.y;
  return 1;
}

intptr_t pinfBlockDraw(Obj* self, TPrint* job, int, const TRect* rect) {
  TGraf* g = job ? job->Graf() : nullptr;
  if (!g || !rect) return 0;
  g->TextSetDrawstyle(kTextStyle, 0);
  g->TextFill(textOf(self), *rect, 0);
  return 0;
}

intptr_t pinfWarnClose(Obj* self, intptr_t reason) {
  PinfData* p = P(self);
  if ((reason & kPinfCloseSiblings) && p->subject) {
    Obj* s = p->subject;
    // Cleared before the broadcast: pinfCloseFor then skips this pane, which is closing already,
    // and closes only the others. The copy in s keeps the subject for the message.
    p->subject = nullptr;
    FromWord<Obj*>(self->send("GCls"_fc))->send("PICl"_fc, s, p->classSig);
  }
  return 0;
}

void pinfCloseFor(Obj* self, Obj* subject) {
  PinfData* p = P(self);
  if (!subject || p->subject != subject) return;
  // With the subject gone, a second 'clwd' or 'DWrn' does nothing, and pinfWarnClose does not
  // start another round among the siblings.
  p->subject = nullptr;
  self->send("Clos"_fc, 0);
}

void pinfFind(Obj* self, Obj* subject, Obj** out) {
  // The first match stays, as later panes see *out filled. A null subject matches nothing, so it
  // does not lead to reuse here.
  if (out && !*out && subject && P(self)->subject == subject) *out = itemWindow(self);
}

void PinfClassBuild(ClassData* c) {
  // Creates the shared dictionary along with the class, ahead of the first window.
  openCount();
  ModDefine(c, "Setu"_fc, Hnd<pinfSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<pinfDispose>);
  ModDefine(c, "WDHk"_fc, Hnd<pinfOpening>);
  ModDefine(c, "PIRc"_fc, Hnd<pinfRecompute>);
  ModDefine(c, "IVat"_fc, Hnd<pinfActivate>);
  ModDefine(c, "Prnt"_fc, Hnd<pinfPrint>);
  ModDefine(c, "PrBH"_fc, Hnd<pinfBlockHeight>);
  ModDefine(c, "PrPR"_fc, Hnd<pinfBlockDraw>);
  ModDefine(c, "IWCl"_fc, Hnd<pinfWarnClose>);
  ModDefine(c, "clwd"_fc, Hnd<pinfCloseFor>);
  ModDefine(c, "DWrn"_fc, Hnd<pinfCloseFor>);
  ModDefine(c, "PIFW"_fc, Hnd<pinfFind>);
  ModDefineClass(c, "PINw"_fc, Hnd<pinfOpen>);
  ModDefineClass(c, "PICl"_fc, Hnd<pinfCloseAll>);
}

void PinfBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@PIN"_fc, 1, sizeof(PinfData), PinfClassBuild, &gPinfClass);
}
Obj* gPinfBoot = MakeBoot("@pan"_fc, PinfBootProc);

}  // namespace

PinfData* PinfDataOf(ModuleData* pane) { return P(pane); }
// Counts panes from 'Setu' to 'Dspo', whether or not their window has been opened.
int32_t PinfOpenCount(uint32_t sig) { return int32_t(openCount().Lookup(sig)); }
