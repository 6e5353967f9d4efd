// The keyed-store outline list: a provider tree branch, its open states and its notices.
#include "facade/probox.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

#include "facade/box.h"
#include "facade/slide.h"

// Turns a keyed store's provider tree into lines of an outline list and edits the tree through the
// list. Setting a source picks the provider. The enumeration asks it for a branch, leaves out what
// lies under closed entries and fills one line per reference left. Provider notices set a dirty
// flag, blank lines or collect references, and the merge compares the lines with a fresh
// enumeration, so lines that survive keep their place and state. Dropping and forgetting act on
// the provider or an entry's controller. The field lastRef is shared: enumeration writes it,
// opening a branch reads it, and the drop test uses it to tell the drop that a reorder is meant.
ClassData* gProBoxClass = nullptr;

// A macro, so that __LINE__ names the place that failed.
#define PRX_FAIL() ::Debug("facade/probox", __LINE__)

namespace {

using Obj = ModuleData;

// This bit and kFeatDropOnList are flipped by prxSetup, so a caller sets them to switch the
// feature off.
constexpr uint32_t kFeatOutline = 0x100000;
constexpr uint32_t kFeatDropOnList = 0x200000;
constexpr uint32_t kFeatDragLines = 0x20000;
constexpr uint32_t kFeatFlat = 0x10000000;
constexpr uint32_t kFeatInheritSel = 0x1000000;
constexpr int kDeleteKey = 46;
constexpr int32_t kHalfMaxRight = 8191;

ProBoxData* D(Obj* o) { return SliceOf<ProBoxData>(o, gProBoxClass); }
RefBoxData* R(Obj* o) { return RefBoxDataOf(o); }
uint32_t features(Obj* self) { return uint32_t(self->send("Sdgf"_fc)); }
// Asks the owner, passing the list itself ahead of the arguments. Callers here take a nonzero
// answer to mean that the owner has done the job and the default is skipped.
intptr_t hook(Obj* self, uint32_t sel, intptr_t a = 0, intptr_t b = 0, intptr_t c = 0) {
  return self->send("RpSU"_fc, sel, self, a, b, c);
}

Obj* pro(Obj* self) { return D(self)->provider; }
// Without a provider the attributes read as 0, so each bit test fails; the two helpers below give
// 0 likewise, and a parent of 0 ends an upward walk.
uint32_t attrs(Obj* self, uint32_t ref) { return pro(self) ? uint32_t(pro(self)->send("PGAb"_fc, ref)) : 0; }
int32_t depthOf(Obj* self, uint32_t ref) { return pro(self) ? int32_t(pro(self)->send("PGtD"_fc, ref)) : 0; }
uint32_t parentOf(Obj* self, uint32_t ref) { return pro(self) ? uint32_t(pro(self)->send("PoGP"_fc, ref)) : 0; }
// Negative when ref has no line, for instance inside a closed branch. The index holds only until
// lines are inserted, moved or removed.
int32_t lineOf(Obj* self, uint32_t ref) { return int32_t(self->send("RbFR"_fc, ref)); }
RebItem* lineAt(Obj* self, int32_t i) { return R(self)->items->Data(i); }

// Drops entries the owner filters out, else those the store marks hidden.
void filterList(Obj* self, RNList* list) {
  if (hook(self, "RPFi"_fc, ToWord(list))) return;
  RNList kept;
  for (int32_t i = 0; i < list->Count(); ++i)
    if (!(attrs(self, uint32_t(list->Enum(i))) & kPrxHidden)) kept.Add(list->Enum(i));
  // Copy writes into its argument, so the caller's list is replaced by the kept entries.
  kept.Copy(list);
}

// ---- Set-up ----------------------------------------------------------------------------------

intptr_t prxSetup(Obj* self, Obj* parent, Obj* owner, uint32_t feats, const ProBoxOpts* opts) {
  // The slice is constructed before the base class sees 'Setu', since handlers called from there
  // may already read it.
  new (D(self)) ProBoxData();
  SliceState(self, gProBoxClass) |= kSliceSetUp;
  // Exclusive-or makes both features the default: feats 0 becomes 0x300000, while a caller's
  // 0x100000 becomes 0x200000, which leaves the outline off.
  feats ^= kFeatOutline | kFeatDropOnList;
  if (feats & kFeatDragLines) feats |= kFeatFlat;
  const intptr_t res = gProBoxClass->pass("Setu"_fc, parent, owner, self, feats);
  // The source comes after the base set-up because it writes into the RefBox slice and loads
  // lines.
  if (opts) self->send("RPSM"_fc, opts);
  self->send("poAd"_fc, "Task"_fc);
  return res;
}

intptr_t prxDispose(Obj* self) {
  int32_t& state = SliceState(self, gProBoxClass);
  // The slice is destroyed only if 'Setu' constructed it and no earlier 'Dspo' has torn it down,
  // so a repeated dispose just passes on.
  if ((state & (kSliceSetUp | kSliceTornDown)) == kSliceSetUp) {
    ProBoxData* d = D(self);
    // Leaves the provider's pool while the slice can still name the provider; after the destructor
    // the field must not be read.
    if (d->provider) self->send("poRm"_fc, ToWord(d->provider));
    d->~ProBoxData();
    state |= kSliceTornDown;
  }
  return gProBoxClass->pass("Dspo"_fc);
}

// The provider tree goes with its store: a list outliving them shows nothing from the next
// merge on and asks neither again.
intptr_t prxWatchedGone(Obj* self, Obj* gone) {
  ProBoxData* d = D(self);
  if (gone && gone == d->provider) {
    d->provider = nullptr;
    d->store = nullptr;
    d->dirty = 1;
  }
  return gProBoxClass->pass("DWrn"_fc, gone);
}

// Can be sent again to show another store or branch. Null options give -1 and change nothing; a
// null store leaves the list without a provider.
intptr_t prxSetSource(Obj* self, const ProBoxOpts* o) {
  if (!o) return -1;
  ProBoxData* d = D(self);
  RefBoxData* r = R(self);
  // The old provider's pool is left before the field is overwritten, otherwise its notices would
  // go on reaching this list.
  if (d->provider) self->send("poRm"_fc, ToWord(d->provider));
  d->store = o->store;
  d->filterA = o->filterA;
  d->filterB = o->filterB;
  d->provider = d->store ? FromWord<Obj*>(d->store->send("TSGM"_fc, "PRO1"_fc)) : nullptr;
  if (d->provider) self->send("poAd"_fc, ToWord(d->provider));
  d->stateKey = o->stateKey;
  r->context = o->context;
  d->listFlags = o->listFlags | o->context;
  r->rootRef = o->root;
  // The depth is asked of the new provider, so this must follow the assignment above. A root of 0
  // counts as level 0.
  r->rootLevel = d->provider && o->root ? std::max(0, depthOf(self, o->root)) : 0;
  // Pending notices belong to the former source, and the reload below makes them pointless.
  d->changed.SetSize(0);
  d->added.SetSize(0);
  d->dirty = 0;
  return self->send("RbCt"_fc, o->root);
}

intptr_t prxStore(Obj* self) { return ToWord(D(self)->store); }

// ---- Open states and children ------------------------------------------------------------------

intptr_t prxOpenState(Obj* self, uint32_t ref, int32_t change) {
  ProBoxData* d = D(self);
  int32_t v = pro(self) ? int32_t(pro(self)->send("PoGR"_fc, ref, d->stateKey)) : 0;
  // A stored 0 means that no state was ever set, and only then does the default count.
  if (v == 0 && self->send("RPDO"_fc, ref)) v = 1;
  if (change && pro(self)) {
    v = change > 0 ? (v | 1) : (v & ~1);
    // The extra bit keeps a closed state from looking unset. Closing an entry that is open by
    // default takes v from 1 to 0 and stores 0x8000; the next read finds a nonzero value, skips
    // the default and answers -1.
    pro(self)->send("PoSR"_fc, ref, d->stateKey, v | int32_t(kPrxUserSet));
  }
  return (v & 1) ? 1 : -1;
}

intptr_t prxDefaultOpen(Obj* self, uint32_t ref) { return attrs(self, ref) & kPrxOpenByDefault; }

// Looks only for a first child, with no filter applied. The arrow depends on prxHasChildren
// instead, which counts what survives the filters.
intptr_t prxHasContent(Obj* self, uint32_t ref) {
  if (!pro(self) || (attrs(self, ref) & kPrxInvalid)) return 0;
  return pro(self)->send("PoGI"_fc, ref, 0) ? 1 : 0;
}

// Asks the owner for the children first and the provider only if the owner declines, then filters
// as the enumeration does, so an entry whose children are all filtered out gets no arrow.
intptr_t prxHasChildren(Obj* self, uint32_t ref) {
  ProBoxData* d = D(self);
  RNList kids;
  if (!hook(self, "RPGL"_fc, ref, ToWord(&kids), d->listFlags)) {
    if (!pro(self)) return 0;
    pro(self)->send("PoEL"_fc, ref, &kids, d->filterA, d->filterB, d->listFlags);
  }
  filterList(self, &kids);
  return kids.Count() > 0 ? 1 : 0;
}

// Recomputes the arrow of one line and answers its index only if the arrow appeared or vanished;
// -1 covers both no change and no line.
intptr_t prxArrowUpdate(Obj* self, uint32_t ref) {
  const int32_t i = lineOf(self, ref);
  if (i < 0) return -1;
  RebItem* line = lineAt(self, i);
  const uint32_t before = line->flags;
  if (self->send("RPHC"_fc, ref)) line->flags |= RebHasKids;
  else line->flags &= ~RebHasKids;
  // An entry that gains children shows them as its stored open state says, as the
  // enumeration does.
  if ((line->flags & RebHasKids) && !(before & RebHasKids)) {
    if (self->send("RPSt"_fc, ref, 0) > 0) line->flags |= RebExpanded;
    else line->flags &= ~RebExpanded;
  }
  hook(self, "RPIH"_fc, ToWord(lineAt(self, i)));
  // The line is read again after the owner's hook, so an arrow the owner added or took away counts
  // in the comparison.
  return (lineAt(self, i)->flags & RebHasKids) != (before & RebHasKids) ? i : -1;
}

// Works by recursion through 'RPOR': the parent is brought into the list first, then opened. With
// A shown and B in A, C in B, a request for C asks for B, which finds A present and opens A; then
// B is opened and C gets its line. Reaching the root or the top without meeting a line gives -1.
intptr_t prxOpenTo(Obj* self, uint32_t ref) {
  if (lineOf(self, ref) >= 0) return 0;
  const uint32_t parent = parentOf(self, ref);
  if (!parent || parent == R(self)->rootRef) return -1;
  const intptr_t r = self->send("RPOR"_fc, parent);
  if (r < 0) return r;
  return self->send("RbDS"_fc, parent, 1);
}

// ---- Enumeration ----------------------------------------------------------------------------------

intptr_t prxBegin(Obj* self, uint32_t parent, RNList* list) {
  ProBoxData* d = D(self);
  RefBoxData* r = R(self);
  if (!list) return 0;
  list->SetSize(0);
  // Only a real sub-branch inherits item flags from its parent's line. A load of the whole list
  // starts from rootRef with none.
  if (parent && parent != r->rootRef) {
    d->inheritFlags = uint32_t(self->send("RbGF"_fc, parent)) & 0x2;
    const uint32_t f = features(self);
    // Bit 0x1 is handed down only if the list asks for it and is not single-choice, where several
    // marked lines would break the rule.
    if ((f & kFeatInheritSel) && !(f & rbfSingle)) d->inheritFlags |= 0x1;
  } else {
    parent = r->rootRef;
    d->inheritFlags = 0;
  }
  RNList all;
  if (!hook(self, "RPGL"_fc, parent, ToWord(&all), d->listFlags) && pro(self))
    pro(self)->send("PoDL"_fc, parent, &all, d->filterA, d->filterB, d->listFlags);
  // Closed entries with content hide their descendants.
  RNList shown;
  // Relies on the list giving a parent before its descendants. With depths 1, 2, 3, 2, 1 and the
  // first entry closed, skipDepth becomes 1, the next three are dropped, and the last, not deeper
  // than 1, ends the skipping and is kept.
  int32_t skipDepth = -1;
  for (int32_t i = 0; i < all.Count(); ++i) {
    const uint32_t ref = uint32_t(all.Enum(i));
    const int32_t dep = depthOf(self, ref);
    if (skipDepth >= 0) {
      if (dep > skipDepth) continue;
      skipDepth = -1;
    }
    shown.Add(int32_t(ref));
    if (self->send("RPTC"_fc, ref) && self->send("RPSt"_fc, ref, 0) < 0) skipDepth = dep;
  }
  // Filtering comes after the closed branches are cut. Done earlier, it could remove a closed
  // hidden entry from the list and let its descendants through.
  filterList(self, &shown);
  shown.Copy(list);
  return list->Count();
}

intptr_t prxEnum(Obj* self, int32_t index, RebItem* item, uint32_t parent, RNList* list) {
  ProBoxData* d = D(self);
  const uint32_t ref = uint32_t(list->Enum(index));
  // After a run of calls this names the last entry loaded, which exposeBranch uses as the far end
  // of the branch.
  d->lastRef = ref;
  self->send("RpIF"_fc, item, ref, parent, 0);
  item->flags |= d->inheritFlags;
  return 0;
}

// The arrow and open state are settled before the base class fills the item.
intptr_t prxInitItem(Obj* self, RebItem* item, uint32_t ref, uint32_t parent, uint32_t flags) {
  if (self->send("RPHC"_fc, ref)) flags |= RebHasKids;
  if (self->send("RPSt"_fc, ref, 0) > 0) flags |= RebExpanded;
  const intptr_t res = gProBoxClass->pass("RpIF"_fc, item, ref, parent, flags);
  // The provider's depth replaces the level the base class set, so it has to come after the pass.
  // The owner's hook comes last and sees the finished item; its nonzero answer replaces the
  // result.
  if (item && pro(self)) item->level = depthOf(self, ref);
  if (const intptr_t h = hook(self, "RPIH"_fc, ToWord(item))) return h;
  return res;
}

intptr_t prxName(Obj* self, uint32_t ref, TString* text, int32_t context) {
  return pro(self) ? pro(self)->send("PGNm"_fc, ref, text, context) : 0;
}
intptr_t prxMultiName(Obj* self, uint32_t ref, TString* text, int32_t context, const TColumnDim* cols, int32_t n) {
  return pro(self) ? pro(self)->send("PGMN"_fc, ref, text, context, cols, n) : 0;
}
intptr_t prxKeyText(Obj* self, uint32_t ref, TString* text) { return self->send("RcGN"_fc, ref, text, 0); }

// ---- Opening and closing ---------------------------------------------------------------------------

void exposeBranch(Obj* self, uint32_t ref) {
  // A lastRef of 0 means that nothing was enumerated since the caller cleared it, so there is no
  // far end to bring into view.
  if (itemShown(self) && D(self)->lastRef) self->send("RbEx"_fc, D(self)->lastRef, ref, 0);
}

intptr_t prxOpened(Obj* self, uint32_t ref, int32_t withSelf, intptr_t a3) {
  // The new state is stored before the base class acts, because the enumeration reads it back
  // through 'RPSt'. With withSelf set the stored state is left alone.
  if (!withSelf) self->send("RPSt"_fc, ref, 1);
  D(self)->lastRef = 0;
  const intptr_t res = gProBoxClass->pass("RpDA"_fc, ref, withSelf, a3);
  exposeBranch(self, ref);
  return res;
}

intptr_t prxClosed(Obj* self, uint32_t ref, int32_t withSelf) {
  if (!withSelf) self->send("RPSt"_fc, ref, -1);
  D(self)->lastRef = 0;
  const intptr_t res = gProBoxClass->pass("RpDR"_fc, ref, withSelf);
  exposeBranch(self, ref);
  return res;
}

intptr_t prxPinned(Obj* self, intptr_t, uint32_t ref) { return (attrs(self, ref) & kPrxPinned) ? 1 : 0; }

// ---- Drag start, outline, highlight and heights ---------------------------------------------------

// A drag starts on the line's text only.
intptr_t prxDragPoint(Obj* self, uint32_t ref, intptr_t, TRect* box, int32_t context, int32_t indent) {
  return RefDrawTextRect(self, ref, box, context, indent) ? 1 : 0;
}

// The line's display text laid out in box, in the list's style.
void textRegion(Obj* self, int32_t index, const TRect& box, uint32_t flags, TRgn* out) {
  // The text comes from 'RpGD', so the region follows what the line displays rather than the
  // entry's bare name. Without a drawing surface out is left as it was.
  TString text;
  self->send("RpGD"_fc, &text, index);
  TGrafFact fact(self, nullptr, 0, 0);
  if (TGraf* g = fact()) g->TextRegion(text, box, flags, out);
}

intptr_t prxOutlineLine(Obj* self, uint32_t, int32_t index, TRect* box, int32_t) {
  if (!box) return 0;
  TRgn rgn;
  textRegion(self, index, *box, 0, &rgn);
  // Regions add up over the dragged lines, so one outline covers them all.
  R(self)->outlineRgn.Union(rgn);
  return 0;
}

intptr_t prxHiliteRgn(Obj* self, int32_t index, TRgn* out) {
  const uint32_t f = features(self);
  // Only the two flat styles hug the text; other lists, and calls without a region, get the base
  // class's highlight.
  if (!out || !(f & (rbfFlat1 | rbfFlat2))) return gProBoxClass->pass("RcGH"_fc, index, out);
  TRect full;
  self->send("Bgfb"_fc, index, &full);
  textRegion(self, index, full, (f & rbfFlat2) ? kTextVCenter : 0, out);
  return 1;
}

// Every measured column is as high as the sample text.
intptr_t prxMeasureColumns(Obj* self, int32_t n, TPoint* dims, const int32_t* which) {
  gProBoxClass->pass("RpMD"_fc, n, dims, which);
  if (!dims || n <= 0) return 0;
  TPoint size{};
  TGrafFact fact(self, nullptr, 0, 0);
  if (TGraf* g = fact()) g->TextDimen(TString(kPrxTextGroup, "RcpT"_fc), TRect(0, 0, kHalfMaxRight, kHalfMaxRight), 0, &size);
  // A null which selects all n columns; otherwise those with a zero entry keep the size the base
  // class gave them.
  for (int32_t k = 0; k < n; ++k)
    if (!which || which[k]) dims[k].y = size.y;
  return 0;
}

// ---- Drops -------------------------------------------------------------------------------------------

bool validContainer(uint32_t a) { return (a & kPrxContainer) && !(a & kPrxInvalid) && !(a & kPrxNoDrop); }

// Answers 0 if the drop would do something, -1 if nothing would move and kPrxBadTarget if the
// target takes no drops. It must run before prxDrop with the same target, since it leaves the
// choice between reorder and move in lastRef.
intptr_t prxMayDrop(Obj* self, const RNList* entries, uint32_t target) {
  ProBoxData* d = D(self);
  if (!entries || entries->Count() == 0 || !pro(self)) return -1;
  if (!target) target = R(self)->rootRef;
  d->lastRef = 0;
  const uint32_t parent = parentOf(self, uint32_t(entries->Enum(0)));
  bool same = true;
  for (int32_t i = 1; i < entries->Count() && same; ++i) same = parentOf(self, uint32_t(entries->Enum(i))) == parent;
  // A drop on a sibling means reordering, provided all dragged entries share one parent and that
  // parent lets users order its children.
  if (same && target != parent && parentOf(self, target) == parent && (attrs(self, parent) & kPrxUserOrder)) {
    d->lastRef = target;
    return 0;
  }
  const uint32_t t = attrs(self, target);
  if (!validContainer(t)) return kPrxBadTarget;
  if (t & kPrxLinkCollection) return 0;
  for (int32_t i = 0; i < entries->Count(); ++i) {
    const uint32_t e = uint32_t(entries->Enum(i));
    const uint32_t p = parentOf(self, e);
    // Entries already in the target, pinned ones and members of a link collection cannot move. One
    // movable entry is enough to accept the whole drag.
    if (p == target || (attrs(self, p) & kPrxLinkCollection) || (attrs(self, e) & kPrxPinned)) continue;
    if (pro(self)->send("PTMv"_fc, e, target) == 0) return 0;
  }
  return -1;
}

intptr_t prxDrop(Obj* self, const RNList* entries, uint32_t target) {
  ProBoxData* d = D(self);
  Obj* p = pro(self);
  if (!entries || entries->Count() == 0 || !p) return 0;
  if (!target) target = R(self)->rootRef;
  TGrafFact fact(self, nullptr, 0, 0);
  self->send("RbBU"_fc, fact());
  uint32_t from = 0, to = target;
  // Set by prxMayDrop only for a reorder. The enumeration also writes this field, so no load may
  // come between the test and the drop.
  if (d->lastRef) {
    // Reorder among the siblings of the target.
    const uint32_t parent = parentOf(self, target);
    bool draggedBefore = false;
    int32_t n = 0;
    for (int32_t k = 0;; ++k) {
      const uint32_t c = uint32_t(p->send("PoGI"_fc, parent, k));
      if (!c) break;
      if (entries->Find(int32_t(c)) >= 0) {
        draggedBefore = true;
        continue;
      }
      // The direction of the drag decides the side of the target. Among A, B, C, D, dragging D
      // onto B numbers A 0, stops at B and gives D 1. Dragging A onto C passes A first, so B gets
      // 0, C gets 1 and A gets 2.
      if (c == target && !draggedBefore) break;
      p->send("PoSX"_fc, c, n++);
      if (c == target) break;
    }
    // The dragged entries take the next numbers in the order of the list, so they stay together.
    for (int32_t i = 0; i < entries->Count(); ++i) p->send("PoSX"_fc, entries->Enum(i), n++);
    from = uint32_t(entries->Enum(entries->Count() - 1));
  } else if (attrs(self, target) & kPrxLinkCollection) {
    for (int32_t i = 0; i < entries->Count(); ++i) {
      const uint32_t e = uint32_t(entries->Enum(i));
      if (e == target) continue;
      const intptr_t l = p->send("PLnk"_fc, target, e);
      // A positive answer is taken as the refnum to bring into view; after several links it is the
      // last one.
      if (l > 0) from = uint32_t(l);
    }
  } else {
    const bool ok = validContainer(attrs(self, target));
    uint32_t first = 0, last = 0;
    int32_t moved = 0;
    for (int32_t i = 0; ok && i < entries->Count(); ++i) {
      const uint32_t e = uint32_t(entries->Enum(i));
      if (e == target || (attrs(self, e) & kPrxPinned) || (attrs(self, parentOf(self, e)) & kPrxLinkCollection))
        continue;
      const int32_t line = lineOf(self, e);
      // The state on screen is stored before the move. The move notice blanks the line, and the
      // merge builds a new one from the stored state, so an open entry stays open in its new
      // place.
      if (line >= 0 && (lineAt(self, line)->flags & RebHasKids))
        self->send("RPSt"_fc, e, (lineAt(self, line)->flags & RebExpanded) ? 1 : -1);
      if (p->send("PMov"_fc, target, e) == 0) {
        if (!first) first = e;
        last = e;
        ++moved;
      }
    }
    // One moved entry is shown together with its new container, several as the range from first to
    // last. If none moved, from stays 0 and nothing is brought into view.
    if (moved == 1) from = target, to = last;
    else if (moved > 1) from = first, to = last;
  }
  // Merges at once instead of waiting for the tick, because the next step needs the moved entries
  // to have lines.
  self->send("RpDp"_fc, 0, d);
  if (from) self->send("RbEx"_fc, from, to, 0);
  self->send("RbEU"_fc, fact());
  return 0;
}

// ---- Forgetting ------------------------------------------------------------------------------------

int query(int kind, const TString& format, std::initializer_list<intptr_t> args) {
  // The format takes the first of ten words, so at most nine arguments fit and further ones are
  // dropped. Unused words are zero.
  intptr_t w[10] = {ToWord(&format)};
  int k = 1;
  for (intptr_t a : args)
    if (k < 10) w[k++] = a;
  return Queryf(kind, w);
}

bool forgetTexts(Obj* self, uint32_t ref) { return (attrs(self, ref) & kPrxForgetTexts) != 0; }
TString text(uint32_t key) { return TString(kPrxTextGroup, key); }

// Forgets one entry; 0 means done. Flag 0x1 allows questions, 0x2 drops the plain confirmation,
// 0x4 skips the reference check and the children, 0x8 marks one of several, 0x10 demands the
// entry's ability bit, 0x20 marks a nested call that stops at the first failure, and 0x40 has
// children checked for references too.
intptr_t forgetOne(Obj* self, uint32_t ref, uint32_t flags, bool first) {
  ProBoxData* d = D(self);
  Obj* p = pro(self);
  Obj* ctl = p ? FromWord<Obj*>(p->send("PoCo"_fc, ref)) : nullptr;
  if (!ctl) return kPrxNoController;
  if (flags & 0x10) {
    intptr_t able = 0;
    if (p->send("PAbl"_fc, ref, &able) == 0 && !(able & 0x4)) return -830;
  }
  TString ctlName, name;
  ctl->send("Gnam"_fc, &ctlName);
  self->send("RcGN"_fc, ref, &name, 0x40003);
  int kind = (flags & 0x8) ? 563 : 34;
  int failKind = (flags & 0x8) ? 18 : 17;
  if (!first) kind |= 0x2000, failKind |= 0x2000;
  const bool f = forgetTexts(self, ref);
  // Any nonzero answer from the store ends the attempt before a question is asked.
  if (d->store)
    if (const intptr_t busy = d->store->send("TSTB"_fc, ref)) return busy;
  const bool ask = flags & 0x1;
  if (!(flags & 0x4)) {
    int32_t firstRef = 0;
    const int32_t refs = d->store ? int32_t(d->store->send("TSFR"_fc, ref, "Refr"_fc, &firstRef)) : 0;
    if (refs > 0 && ask) {
      TString other;
      self->send("RcGN"_fc, uint32_t(firstRef), &other, 0x40003);
      const uint32_t key = refs == 1 ? (f ? "ORFC"_fc : "ORDC"_fc) : (f ? "MRFC"_fc : "MRDC"_fc);
      // The first referring entry is named and the rest are counted: with 3 references, other
      // holds one name and the last argument is 2.
      const int a = query(kind, text(key), {ToWord(&ctlName), ToWord(&name), ToWord(&other), refs - 1});
      if (a != kQueryAccepted) return a;
    } else if (refs <= 0 && ask && !(flags & 0x2) && !(flags & 0x20)) {
      const int a = query(kind, text(f ? "FtCf"_fc : "DtCf"_fc), {ToWord(&ctlName), ToWord(&name)});
      if (a != kQueryAccepted) return a;
    }
  }
  if (ask && !(flags & 0x4)) {
    RNList kids;
    p->send("PoEL"_fc, ref, &kids, 0, 0, 0);
    if (kids.Count()) {
      // Children go first, through 'RPFg' again. From 0x51 the flags become 0x79: questions about
      // references remain, but 0x20 suppresses the plain confirmation. Without 0x40, bit 0x4 is
      // added and the children are not checked for references.
      uint32_t kf = flags | 0x28;
      if (!(flags & 0x40)) kf |= 0x4;
      if (const intptr_t r = self->send("RPFg"_fc, &kids, kf)) return r;
    }
  }
  // The controller gets the flags without the ask bit, since the questions were put here.
  const intptr_t r = ctl->send("PFog"_fc, ref, flags & ~0x1u);
  if (r == 0 || r == kQueryCancelled || !ask) return r;
  const TString failed = text(f ? "FtFd"_fc : "DtFd"_fc);
  if (flags & 0x8) {
    // Within a group a failure becomes a question: accepting returns the error so that the caller
    // can go on, refusing cancels the rest.
    if (query(failKind, failed, {ToWord(&name)}) != kQueryAccepted) return kQueryCancelled;
    return r;
  }
  const intptr_t w[10] = {ToWord(&name)};
  Alertf(failKind, &failed, w);
  return r;
}

// Edits entries in place: forgotten ones are removed, so what remains is what could not be
// forgotten. Cancelling the group question leaves the list untouched.
intptr_t prxForget(Obj* self, RNList* entries, uint32_t flags) {
  Obj* p = pro(self);
  if (!entries || !p) return -1;
  if (entries->Count() > 1) {
    if ((flags & 0x1) && !(flags & 0x20)) {
      bool anyDelete = false;
      for (int32_t i = 0; i < entries->Count(); ++i) anyDelete |= !forgetTexts(self, uint32_t(entries->Enum(i)));
      const int a = query(18, text(anyDelete ? "MDCf"_fc : "MFCf"_fc), {entries->Count()});
      if (a != kQueryAccepted) return kQueryCancelled;
      // One question has covered the group, so 0x2 silences the plain confirmation for each entry;
      // questions about references still come.
      flags |= 0x2 | 0x8;
    } else {
      flags |= 0x8;
    }
    // Entries whose ancestor in the list forgets them along with itself.
    RNList keep;
    for (int32_t i = 0; i < entries->Count(); ++i) {
      const uint32_t e = uint32_t(entries->Enum(i));
      bool covered = false;
      for (uint32_t a = parentOf(self, e); a && !covered; a = parentOf(self, a)) {
        if (entries->Find(int32_t(a)) < 0) continue;
        Obj* ctl = FromWord<Obj*>(p->send("PoCo"_fc, a));
        // An ancestor covers an entry only if it can itself be forgotten: its controller must
        // handle 'PFog' and, under 0x10, the ability bit must not be denied. Otherwise the walk
        // goes on upward.
        if (!ctl || !ctl->send("LkUp"_fc, "PFog"_fc)) continue;
        intptr_t able = 0;
        if ((flags & 0x10) && p->send("PAbl"_fc, a, &able) == 0 && !(able & 0x4)) continue;
        covered = true;
      }
      if (!covered) keep.Add(int32_t(e));
    }
    keep.Copy(entries);
  }
  for (int32_t i = 0; i < entries->Count();) {
    const intptr_t r = forgetOne(self, uint32_t(entries->Enum(i)), flags, i == 0);
    if (r == kQueryCancelled) return kQueryCancelled;
    if (r == 0) {
      // The index stays put because the next entry slides into this slot; a failed entry is
      // stepped over instead.
      entries->Del(entries->Enum(i));
      continue;
    }
    // A nested call reports the first failure, which stops forgetOne before it forgets the parent
    // of a child that remains.
    if (flags & 0x20) return r;
    ++i;
  }
  return 0;
}

intptr_t prxForgetSelection(Obj* self, int32_t ask) {
  RNList sel;
  self->send("RbGL"_fc, &sel, 0, 1, 1, 1);
  // With ask, 0x51 combines questions, the ability check and the reference check on children;
  // without it, 0x10 leaves just the ability check.
  const intptr_t r = self->send("RPFg"_fc, &sel, ask ? 0x51 : 0x10);
  // By now sel holds only the entries still there, so these are what gets selected again.
  self->send("RbSL"_fc, &sel, 1, 0);
  return r;
}

intptr_t prxKey(Obj* self, uint32_t mods, int32_t key) {
  if (key == kDeleteKey && !(mods & 0x4000) && !(mods & 0x600)) {
    // Modifier bit 0x100 turns the questions off.
    self->send("RPFS"_fc, (mods & 0x100) ? 0 : 1);
    return 1;
  }
  return gProBoxClass->pass("IOpK"_fc, mods, key);
}

// ---- Notices -----------------------------------------------------------------------------------------

bool mine(Obj* self, Obj* from) { return from && from == pro(self); }

void addChanged(Obj* self, uint32_t ref) {
  if (D(self)->changed.Find(int32_t(ref)) < 0) D(self)->changed.Add(int32_t(ref));
}

// Empties the line of ref so that the next merge removes it.
void blankLine(Obj* self, uint32_t ref) {
  const int32_t i = lineOf(self, ref);
  // Reference 0 is never looked up in the fresh enumeration, so the merge removes such a line even
  // when asked to keep others.
  if (i >= 0) lineAt(self, i)->ref = 0;
}

intptr_t prxAddedNotice(Obj* self, Obj* from, uint32_t, uint32_t ref) {
  if (!mine(self, from)) return 0;
  D(self)->dirty = 1;
  D(self)->added.Add(int32_t(ref));
  return 0;
}

intptr_t prxModifiedNotice(Obj* self, Obj* from, uint32_t, uint32_t ref) {
  if (!mine(self, from)) return 0;
  D(self)->dirty = 1;
  addChanged(self, ref);
  return 0;
}

intptr_t prxParentNotice(Obj* self, Obj* from, uint32_t, uint32_t ref) {
  if (!mine(self, from)) return 0;
  // The arrow is corrected at once; the redraw waits for the merge and is asked for only if the
  // arrow changed.
  const int32_t i = int32_t(self->send("RPAU"_fc, ref));
  if (i >= 0) {
    D(self)->dirty = 1;
    addChanged(self, ref);
    R(self)->outlineFixLine = std::max(R(self)->outlineFixLine, i);
  }
  return 0;
}

intptr_t prxDeletedNotice(Obj* self, Obj* from, uint32_t, uint32_t ref) {
  if (!mine(self, from)) return 0;
  D(self)->dirty = 1;
  blankLine(self, ref);
  return 0;
}

// The provider tells the new parent first, then the entry and the old parent.
intptr_t prxMovedNotice(Obj* self, Obj* from, uint32_t newParent, uint32_t ref, uint32_t oldParent) {
  if (!mine(self, from)) return 0;
  D(self)->dirty = 1;
  // Even an entry that stays visible loses its line, so the merge builds a new one under the new
  // parent. Its old line must be blanked before the parents are looked at.
  blankLine(self, ref);
  prxParentNotice(self, from, 0, oldParent);
  prxParentNotice(self, from, 0, newParent);
  return 0;
}

intptr_t prxUpdatingNotice(Obj* self, Obj* from, uint32_t ref, int32_t begin) {
  if (!mine(self, from)) return 0;
  ProBoxData* d = D(self);
  if (!pro(self)->send("PTIn"_fc, ref, R(self)->rootRef)) return 0;
  // The flag pairs each 'RbBU' with one 'RbEU': a second begin or a stray end does nothing, so the
  // base list's update count cannot drift.
  if (begin && !d->updating) {
    d->updating = 1;
    self->send("RbBU"_fc, 0);
  } else if (!begin && d->updating) {
    d->updating = 0;
    self->send("RbEU"_fc, 0);
  }
  return 0;
}

intptr_t prxTick(Obj* self) {
  self->send("RpDp"_fc, 0, D(self));
  return gProBoxClass->pass("Task"_fc);
}

// ---- Merge ---------------------------------------------------------------------------------------------

void setLevel(Obj* self, int32_t i, int32_t level) {
  RebItem* line = lineAt(self, i);
  if (line->level == level) return;
  line->level = level;
  // The line goes on the changed list because a new level shifts how it is drawn.
  addChanged(self, line->ref);
}

// Walks the lines with i and the fresh list with j. From lines A, B, C to fresh A, C, D: A
// matches, B is absent and removed, C matches, D is inserted. A nonzero keep leaves absent entries
// standing for a later merge.
intptr_t prxMerge(Obj* self, int32_t keep) {
  ProBoxData* d = D(self);
  RefBoxData* r = R(self);
  if (!d->dirty) return 0;
  // Cleared before the work, so a notice arriving meanwhile, or a line kept below, marks the list
  // again.
  d->dirty = 0;
  TGrafFact fact(self, nullptr, 0, 0);
  self->send("RbBU"_fc, fact());
  const int32_t cursor = BoxDataOf(self)->cursor;
  // The cursor is remembered by reference, since its index shifts as lines come and go.
  const uint32_t cursorRef = cursor >= 0 && cursor < r->items->Count() ? lineAt(self, cursor)->ref : 0;

  RNList fresh;
  const int32_t n = int32_t(self->send("RcBE"_fc, r->rootRef, &fresh));
  std::unordered_map<uint32_t, int32_t> at;
  for (int32_t j = 0; j < n; ++j) at.emplace(uint32_t(fresh.Enum(j)), j);
  auto freshIndex = [&](uint32_t ref) {
    auto it = ref ? at.find(ref) : at.end();
    return it == at.end() ? -1 : it->second;
  };
  int32_t i = 0, j = 0;
  while (i < r->items->Count() || j < n) {
    const int32_t count = r->items->Count();
    const uint32_t cur = i < count ? lineAt(self, i)->ref : 0;
    const int32_t curAt = i < count ? freshIndex(cur) : -1;
    if (j < n && i < count && cur == uint32_t(fresh.Enum(j))) {
      setLevel(self, i, depthOf(self, cur));
      ++i, ++j;
    } else if (j < n && (i >= count || curAt > j)) {
      const uint32_t want = uint32_t(fresh.Enum(j));
      int32_t from = -1;
      for (int32_t k = i + 1; k < count && from < 0; ++k)
        if (lineAt(self, k)->ref == want) from = k;
      if (from < 0) {
        if (r->items->AddCount(1)) {
          PRX_FAIL();
          break;
        }
        // The new slot is at the end, so the lines from i on shift down by one. With 5 lines and i
        // = 2 the count is now 6, and 3 lines move from 2 to 3.
        r->items->Move(i, i + 1, r->items->Count() - i - 1);
        // The shift leaves a copy of the old line in this slot, which must be wiped before the
        // item is filled.
        ZeroFill(lineAt(self, i), sizeof(RebItem));
        self->send("RcEn"_fc, j, lineAt(self, i), parentOf(self, want), &fresh);
        self->send("Bins"_fc, i);
      } else {
        self->send("RpDM"_fc, from, i, 1);
        self->send("Bnxf"_fc, from, i, 1, -1, 0);
        // A moved line brings its old level along, which may be wrong in its new place.
        setLevel(self, i, depthOf(self, want));
      }
      ++i, ++j;
    } else if (i < count) {
      if (keep && cur) {
        d->dirty = 1;
        ++i;
      } else {
        self->send("RbDN"_fc, i, 1);
      }
    } else {
      break;
    }
  }

  const int32_t top = int32_t(self->send("Bgtp"_fc));
  const int32_t page = SlideDataOf(self)->page.y;
  // Only lines on the visible page are asked to redraw and recheck their arrow.
  for (int32_t k = std::max(0, top); k < top + page && k < r->items->Count(); ++k) {
    const uint32_t ref = lineAt(self, k)->ref;
    if (!ref || d->changed.Find(int32_t(ref)) < 0) continue;
    self->send("RbMd"_fc, -1, ref, -1);
    self->send("RPAU"_fc, ref);
  }
  d->changed.SetSize(0);

  if (cursorRef) {
    const int32_t c = lineOf(self, cursorRef);
    if (c >= 0) self->send("RbSw"_fc, c);
  }
  RNList added;
  // Worked from a copy, so an entry announced during the calls below stays in the slice for the
  // next merge.
  d->added.Copy(&added);
  d->added.SetSize(0);
  // Runs from the newest back to the first entry that has a line and stops there, so one entry at
  // most is offered to the owner or, if the owner declines, selected.
  for (int32_t k = added.Count() - 1; k >= 0; --k) {
    const uint32_t ref = uint32_t(added.Enum(k));
    if (lineOf(self, ref) < 0) continue;
    self->send("Sdfu"_fc, 0);
    if (!hook(self, "RbAS"_fc, ref)) self->send("RbSt"_fc, ref);
    break;
  }
  self->send("RbEU"_fc, fact());
  return 0;
}

void ProBoxClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<prxSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<prxDispose>);
  ModDefine(c, "RPSM"_fc, Hnd<prxSetSource>);
  ModDefine(c, "DWrn"_fc, Hnd<prxWatchedGone>);
  ModDefine(c, "RpGT"_fc, Hnd<prxStore>);
  ModDefine(c, "RcBE"_fc, Hnd<prxBegin>);
  ModDefine(c, "RcEn"_fc, Hnd<prxEnum>);
  ModDefine(c, "RpIF"_fc, Hnd<prxInitItem>);
  ModDefine(c, "RcGN"_fc, Hnd<prxName>);
  ModDefine(c, "RcMN"_fc, Hnd<prxMultiName>);
  ModDefine(c, "RcKT"_fc, Hnd<prxKeyText>);
  ModDefine(c, "RPSt"_fc, Hnd<prxOpenState>);
  ModDefine(c, "RPDO"_fc, Hnd<prxDefaultOpen>);
  ModDefine(c, "RPTC"_fc, Hnd<prxHasContent>);
  ModDefine(c, "RPHC"_fc, Hnd<prxHasChildren>);
  ModDefine(c, "RPAU"_fc, Hnd<prxArrowUpdate>);
  ModDefine(c, "RPOR"_fc, Hnd<prxOpenTo>);
  ModDefine(c, "RPFS"_fc, Hnd<prxForgetSelection>);
  ModDefine(c, "RPFg"_fc, Hnd<prxForget>);
  ModDefine(c, "RcMT"_fc, Hnd<prxMayDrop>);
  ModDefine(c, "RcMv"_fc, Hnd<prxDrop>);
  ModDefine(c, "RpDA"_fc, Hnd<prxOpened>);
  ModDefine(c, "RpDR"_fc, Hnd<prxClosed>);
  ModDefine(c, "RpDK"_fc, Hnd<prxPinned>);
  ModDefine(c, "RcDP"_fc, Hnd<prxDragPoint>);
  ModDefine(c, "RpIO"_fc, Hnd<prxOutlineLine>);
  ModDefine(c, "RcGH"_fc, Hnd<prxHiliteRgn>);
  ModDefine(c, "RpMD"_fc, Hnd<prxMeasureColumns>);
  ModDefine(c, "IOpK"_fc, Hnd<prxKey>);
  ModDefine(c, "PoXA"_fc, Hnd<prxAddedNotice>);
  ModDefine(c, "PoXM"_fc, Hnd<prxModifiedNotice>);
  ModDefine(c, "PoXP"_fc, Hnd<prxParentNotice>);
  ModDefine(c, "PoXD"_fc, Hnd<prxDeletedNotice>);
  ModDefine(c, "PoXT"_fc, Hnd<prxMovedNotice>);
  ModDefine(c, "PoXU"_fc, Hnd<prxUpdatingNotice>);
  ModDefine(c, "Task"_fc, Hnd<prxTick>);
  ModDefine(c, "RpDp"_fc, Hnd<prxMerge>);
}

void ProBoxBootProc(Obj* boot, ClassData* parent) {
  // Reserves room for the slice in each object; its fields are constructed only when 'Setu'
  // arrives.
  ModBootClass(boot, parent, "@PRX"_fc, 1, sizeof(ProBoxData), ProBoxClassBuild, &gProBoxClass);
}

Obj* gProBoxBoot = MakeBoot("@RED"_fc, ProBoxBootProc);

}  // namespace

ProBoxData* ProBoxDataOf(ModuleData* list) { return D(list); }
