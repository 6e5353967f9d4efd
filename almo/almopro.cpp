// '@PRO': the provider tree of a keyed store. Each provider record owns a spec
// record ('ProS') holding its flags, depth, parent, children and links; the tree
// answers from the specs or routes to the provider's controller, and tells the
// views in its pool of every change.
#include "almo/almopro.h"

#include <algorithm>
#include <vector>

#include "almo/almo.h"
#include "almo/almodb.h"
#include "almo/almopty.h"
#include "spine/kernel.h"

// Arranges provider records into a tree whose parts can be shown, hidden, moved and linked, and
// broadcasts the changes. A provider's state lives in a spec record threaded from it; a depth of
// -1 there means hidden, and hiding keeps the place in the tree. The handlers build a short-lived
// Tree over the object's data, which works on the specs through the store, while names, abilities
// and commands go on to the provider's controller. 'Setu' has to come first, as it sets the store
// Tree uses, then 'XTSD', which finds the root and resets stored depths to hidden.
ClassData* gProviderClass = nullptr;

namespace {

constexpr uint32_t kSpecType = "ProS"_fc;
constexpr uint32_t kSpecTag = "Pro."_fc;
constexpr int kSpecSize = 24;
// This key is a thread from the provider to its spec; the keys below it, up to '_rpa', sit on the
// spec itself. They hold refnums of providers, not of specs, except for '_pst', which holds a sort
// kind.
constexpr uint32_t kKeySpec = "_psp"_fc;
constexpr uint32_t kKeyParent = "_ppa"_fc;
constexpr uint32_t kKeyKids = "_pk#"_fc;
constexpr uint32_t kKeyLinks = "_pl#"_fc;
constexpr uint32_t kKeySorted = "_pst"_fc;
constexpr uint32_t kKeyTarget = "_plk"_fc;
constexpr uint32_t kKeyRequested = "_rpa"_fc;
constexpr uint32_t kKeyGlobals = "PGL#"_fc;
constexpr uint32_t kGlobalsType = "pgl#"_fc;

// The tree's data. Used from the store's owner thread only; the scratch fields
// serve one enumeration or sort at a time.
struct ProData {
  ModuleData* store;
  int32_t root;
  ModuleData* defaultCtl;  // '@PTY'
  ModuleData* collections;
  ModuleData* links;
  TDict* updating;  // provider -> open updating brackets
  // Scratch of the enumeration in progress.
  RNList* list;
  // Nonzero makes enumerate count up to this provider instead of filling list.
  int32_t target;
  int32_t sortKind;
  int32_t count;
  int32_t spare;
  uint32_t mask;
  uint32_t value;
};

ProData* pd(ModuleData* self) { return SliceOf<ProData>(self, gProviderClass); }

// The spec's fixed data, read and written field by field.
struct Spec {
  uint32_t flags = 0;
  // -1 is hidden, 0 the root, 1 a provider right under the root.
  int32_t depth = -1;
  // Carried through each read and write, so changing the flags or depth keeps these bytes.
  uint8_t reserved[8] = {};
};

class Tree {
 public:
  // Copies the store pointer, so a Tree is made after 'Setu' and not kept beyond the call. Several
  // can exist at once, as their state is in ProData and the store.
  explicit Tree(ModuleData* self) : self_(self), d_(pd(self)), st_(pd(self)->store) {}

  int32_t root() const { return d_->root; }
  // Callers name the root as 0, while the store needs its refnum: in converts on the way in, and
  // out turns it back for results and notices.
  int32_t in(int32_t p) const { return p ? p : d_->root; }
  int32_t out(int32_t p) const { return p == d_->root ? 0 : p; }

  // A missing record or key gives 0, and dl 0 is accepted, so lookups can be chained: parent(p) is
  // 0 for a p without a spec.
  int32_t thread(int32_t dl, uint32_t key) const {
    int v = 0;
    return dl > 0 && st_->send("TSHG"_fc, dl, key, &v) == 0 ? v : 0;
  }
  int32_t attribute(int32_t dl, uint32_t key) const {
    int v = 0;
    return dl > 0 && st_->send("TSAG"_fc, dl, key, &v) == 0 ? v : 0;
  }

  int32_t specOf(int32_t p) const { return thread(in(p), kKeySpec); }
  // The spec of p, made on first need.
  int32_t prov(int32_t p) {
    p = in(p);
    if (int32_t s = specOf(p)) return s;
    // A spec must not get a spec of its own; a spec's refnum passed as a provider is reported and
    // refused.
    if (st_->send("TSDT"_fc, p) == intptr_t(kSpecType)) {
      DEBUG_FAIL();
      return 0;
    }
    int32_t s = int32_t(st_->send("TSDN"_fc, kSpecType, kSpecSize, d_->root));
    if (s <= 0) return 0;
    // Filled in before it is threaded from p, so it starts out hidden the first time it can be
    // found.
    writeSpec(s, Spec{});
    if (st_->send("TSHS"_fc, p, kKeySpec, s) != 0) return 0;
    return s;
  }
  Spec readSpec(int32_t s) const {
    Spec sp;
    uint8_t b[kSpecSize] = {};
    if (s <= 0) return sp;
    st_->send("TSRD"_fc, s, b, kSpecSize);
    sp.flags = GetLE32(b + 8);
    sp.depth = int32_t(GetLE32(b + 12));
    std::copy(b + 16, b + 24, sp.reserved);
    return sp;
  }
  void writeSpec(int32_t s, const Spec& sp) {
    uint8_t b[kSpecSize] = {};
    _initpersist(b, kSpecTag, 256, 256);
    PutLE32(b + 8, sp.flags);
    PutLE32(b + 12, uint32_t(sp.depth));
    std::copy(sp.reserved, sp.reserved + 8, b + 16);
    st_->send("TSWD"_fc, s, b, kSpecSize);
  }
  int32_t depth(int32_t p) const {
    int32_t s = specOf(p);
    return s ? readSpec(s).depth : -1;
  }
  uint32_t flags(int32_t p) const { return readSpec(specOf(p)).flags; }
  void setDepth(int32_t p, int32_t depth) {
    int32_t s = prov(p);
    Spec sp = readSpec(s);
    sp.depth = depth;
    writeSpec(s, sp);
  }
  void setFlags(int32_t p, uint32_t flags) {
    int32_t s = prov(p);
    Spec sp = readSpec(s);
    sp.flags = flags;
    writeSpec(s, sp);
  }
  bool shown(int32_t p) const { return p == 0 || in(p) == d_->root || depth(p) >= 0; }

  // Raw parent (the root's refnum for top-level providers), 0 when none.
  int32_t parent(int32_t p) const { return thread(specOf(p), kKeyParent); }
  int32_t target(int32_t p) const { return attribute(specOf(p), kKeyTarget); }

  int32_t count(int32_t p, uint32_t key) const {
    int32_t s = specOf(p);
    return s ? int32_t(st_->send("TSLC"_fc, s, key)) : 0;
  }
  int32_t entry(int32_t p, uint32_t key, int32_t i) const {
    return int32_t(st_->send("TSLE"_fc, specOf(p), key, i));
  }
  // A copy of the list, so callers can add, drop or reorder children while they go through it, and
  // views may do so from a notice.
  std::vector<int32_t> entries(int32_t p, uint32_t key) const {
    std::vector<int32_t> v;
    for (int32_t i = 0, n = count(p, key); i < n; ++i) v.push_back(entry(p, key, i));
    return v;
  }
  std::vector<int32_t> kids(int32_t p) const { return entries(p, kKeyKids); }
  std::vector<int32_t> linksTo(int32_t p) const { return entries(p, kKeyLinks); }
  void addKid(int32_t par, int32_t p) { st_->send("TSLA"_fc, prov(par), kKeyKids, p); }
  void dropKid(int32_t par, int32_t p) {
    if (int32_t s = specOf(par)) st_->send("TSLD"_fc, s, kKeyKids, p);
  }
  // Places p last under par (no notices).
  void attach(int32_t par, int32_t p) {
    if (int32_t old = parent(p)) dropKid(old, p);
    st_->send("TSHS"_fc, prov(p), kKeyParent, par);
    addKid(par, p);
  }
  void detach(int32_t p) {
    int32_t s = specOf(p);
    if (int32_t old = parent(p)) dropKid(old, p);
    if (s) st_->send("TSUk"_fc, s, kKeyParent);
  }

  // Parent steps from p up to q (0 when equal), or -1.
  int32_t inside(int32_t p, int32_t q) const {
    p = in(p);
    q = in(q);
    if (!specOf(p) && p != q) return -1;
    // For a p two levels below q the result is 2. The bound on n ends the walk if the parents form
    // a ring.
    for (int32_t n = 0; p && n <= kAlmoMaxDepth; ++n, p = parent(p)) {
      if (p == q) return n;
    }
    return -1;
  }

  // Depth first over p's descendants in list order: fn(parent, child) nonzero stops.
  template <class F>
  intptr_t traverse(int32_t p, F&& fn, int level = 0) {
    // The level bound stops a ring of children. fn sees a child before that child's own children,
    // and its nonzero result goes back to the caller through each level.
    if (level > kAlmoMaxDepth) return kAlmoTooDeep;
    for (int32_t c : kids(p)) {
      if (intptr_t r = fn(p, c)) return r;
      if (intptr_t r = traverse(c, fn, level + 1)) return r;
    }
    return 0;
  }
  // The links to p, and the links to those, depth first.
  template <class F>
  void linkTraverse(int32_t p, F&& fn, int level = 0) {
    if (level > kAlmoMaxDepth) return;
    // A link reached along two paths is visited twice, so fn must bear repeats, as hideOne does by
    // skipping what is hidden.
    for (int32_t l : linksTo(p)) {
      fn(l);
      linkTraverse(l, fn, level + 1);
    }
  }

  // The object answering for p: its module's controller, else the default one for
  // records of no client module.
  ModuleData* ctl(int32_t p) const {
    p = in(p);
    if (auto* c = FromWord<ModuleData*>(st_->send("TSCM"_fc, p))) return c;
    // A record that has a client module but no controller for it gets null rather than the
    // default, and routing then answers kProNoController.
    return st_->send("TSCS"_fc, p) ? nullptr : d_->defaultCtl;
  }
  uint32_t lookupFlags(int32_t p) {
    ModuleData* c = ctl(p);
    uint32_t f = c ? uint32_t(c->send("PGAb"_fc, in(p))) : 0;
    if (!f) DEBUG_FAIL();
    // The store's mark decides the invisible bit, whatever the controller reports.
    if (st_->send("TSTI"_fc, in(p))) return f | kProInvisible;
    return f & ~kProInvisible;
  }

  // Follows p's links: hops 0 the whole chain, n at most n links. 0 when it fails.
  int32_t resolve(int32_t p, int hops) const {
    p = in(p);
    for (int i = 0; i < kProMaxHops; ++i) {
      int32_t t = target(p);
      if (!t) return p;
      p = t;
      // Only a count of exactly 1 returns early. Starting from 2, the second link does so;
      // starting from 0, the count goes negative and the loop runs until p has no target.
      if (hops == 1) return p;
      --hops;
    }
    return 0;
  }

  void notify(uint32_t sel, intptr_t a, intptr_t b, intptr_t c = 0) {
    TransBlock(ToWord(self_), sel, self_, a, b, c);
  }
  void sortDirty(int32_t p) {
    // Kind 0 stands for unsorted, so the next listing by a sort kind sorts again.
    if (int32_t s = specOf(p)) st_->send("TSVS"_fc, s, kKeySorted, 0);
  }
  void parModified(int32_t p) {
    int32_t par = parent(p);
    if (par) sortDirty(par);
    notify("PoXP"_fc, out(par), out(p));
  }
  void modified(int32_t p) {
    if (!specOf(p)) {
      notify("PoXM"_fc, 0, p);
      return;
    }
    int32_t par = parent(p);
    if (par) sortDirty(par);
    notify("PoXM"_fc, out(par), out(p));
    // A link stands for p in another place, so a view showing only the link has to hear of the
    // change as well.
    for (int32_t l : linksTo(p)) notify("PoXM"_fc, out(parent(l)), l);
  }

  // Shows p under parent (0 the root) unless it is shown: 1 when it did.
  int activate(int32_t parentArg, int32_t p, uint32_t f, int level = 0) {
    // Being shown ends the recursion, so links that point at each other do not loop: the spec is
    // marked below before the links are followed.
    if (level > kAlmoMaxDepth || depth(p) >= 0) return 0;
    if (!prov(p)) return 0;
    if (!f) f = lookupFlags(p);
    // A parent p already has wins over parentArg, so a hidden provider comes back to its old
    // place.
    int32_t par = parent(p);
    if (!par) {
      par = in(parentArg);
      if (!st_->send("TSTS"_fc, par)) DEBUG_FAIL();
      attach(par, p);
    }
    // Taken before the parent is shown: a parent shown on the way sends 'PoXA' itself, and only
    // one that was already shown needs the change notice further down.
    bool parWasShown = par == d_->root || depth(par) >= 0;
    int32_t dep = 1;
    if (par != d_->root) {
      // The parent has to be shown first, because p's depth is the parent's plus 1.
      if (!parWasShown) activate(parent(par), par, 0, level + 1);
      dep = depth(par) + 1;
    }
    Spec sp = readSpec(specOf(p));
    sp.depth = dep;
    sp.flags = f;
    writeSpec(specOf(p), sp);
    sortDirty(par);
    notify("PoXA"_fc, out(par), p);
    if (par != d_->root && parWasShown) parModified(par);
    // Links to p appear with it and get its flags plus kProIsLink without asking a controller. A
    // link with no parent lands under the root.
    for (int32_t l : linksTo(p)) activate(0, l, f | kProIsLink, level + 1);
    return 1;
  }

  void hideOne(int32_t p) {
    if (depth(p) < 0) return;
    // Only the depth changes. The parent thread and child lists stay, so the notice can name the
    // parent and a later show finds the place again.
    setDepth(p, -1);
    notify("PoXD"_fc, out(parent(p)), p);
  }
  void hideLinks(int32_t p) {
    linkTraverse(p, [&](int32_t l) { hideOne(l); });
  }

  intptr_t setReqParent(int32_t p, int32_t par) {
    int32_t s = prov(p);
    if (!par || par == d_->root) {
      st_->send("TSUk"_fc, s, kKeyRequested);
      return 0;
    }
    // The request is refused unless p already lies under par, so a caller places p first, as
    // proShowReq does.
    if (inside(p, par) < 0) return kProRequested;
    return st_->send("TSAS"_fc, s, kKeyRequested, par);
  }
  intptr_t checkRequested(int32_t q, int32_t newParent, int32_t moved) const {
    int32_t r = attribute(specOf(q), kKeyRequested);
    // The move is allowed if the new place is still under r, or if r is itself part of the moved
    // subtree and travels along.
    if (!r || inside(newParent, r) >= 0 || inside(r, moved) >= 0) return 0;
    return kProRequested;
  }
  intptr_t checkMove(int32_t p, int32_t newParent) {
    newParent = in(newParent);
    // inside is 0 for p itself, so this refuses both p and its descendants as the new parent.
    if (inside(newParent, p) >= 0) return kProIntoItself;
    if (intptr_t r = checkRequested(p, newParent, p)) return r;
    return traverse(p, [&](int32_t, int32_t c) { return checkRequested(c, newParent, p); });
  }
  intptr_t move(int32_t newParent, int32_t p) {
    if (!parent(p)) {
      activate(newParent, p, 0);
      return 0;
    }
    newParent = in(newParent);
    int32_t old = parent(p);
    if (old == newParent) return 0;
    if (intptr_t r = checkMove(p, newParent)) return r;
    attach(newParent, p);
    int32_t was = depth(p);
    int32_t now = depth(newParent) + 1;
    if (newParent == d_->root) now = 1;
    setDepth(p, now);
    // Hidden descendants stay hidden.
    traverse(p, [&](int32_t, int32_t c) {
      // If p goes from depth 1 to 3, a shown child goes from 2 to 4.
      if (int32_t dc = depth(c); dc >= 0) setDepth(c, dc + now - was);
      return intptr_t(0);
    });
    sortDirty(newParent);
    notify("PoXT"_fc, out(newParent), p, out(old));
    return 0;
  }

  void updating(int32_t p, bool on) {
    p = in(p);
    intptr_t n = 0;
    // Brackets nest by a count for each provider, and only the first opening sends 'PoXU' with 1.
    // At the last closing the entry is removed, so updating holds open brackets only.
    d_->updating->LookupOwn(p, &n);
    if (on) {
      d_->updating->Define(p, n + 1);
      if (n == 0) notify("PoXU"_fc, out(p), 1);
      return;
    }
    if (n <= 0) {
      DEBUG_FAIL();
      return;
    }
    if (n > 1) {
      d_->updating->Define(p, n - 1);
      return;
    }
    d_->updating->Undefine(p);
    for (int32_t a = parent(p), i = 0; a && i <= kAlmoMaxDepth; a = parent(a), ++i) {
      intptr_t m = 0;
      // An ancestor's bracket is still open, so the closing notice for it will cover p too.
      if (d_->updating->LookupOwn(a, &m) && m > 0) return;
    }
    notify("PoXU"_fc, out(p), 0);
  }

  static bool passes(uint32_t g, uint32_t m, uint32_t v) {
    // No mask and no value passes everything. Otherwise g needs a bit in m and must equal v there,
    // or share a bit with v outside m: with m 3 and v 5, g 1 passes by the first rule, g 4 by the
    // second, and g 2 fails.
    return (m == 0 && v == 0) || ((g & m) != 0 && (g & m) == (v & m)) || ((~m & v & g) != 0);
  }

  static int compare(void* context, int32_t a, int32_t b) {
    auto* self = static_cast<ModuleData*>(context);
    Tree t(self);
    // Providers with kProFirst come before the others; names decide only within the two halves.
    uint32_t fa = t.flags(a) & kProFirst;
    uint32_t fb = t.flags(b) & kProFirst;
    if (fa != fb) return fa ? -1 : 1;
    TString na, nb;
    // The name is asked of the tree object, which passes the kind on to the controller. The kind
    // comes through ProData, since the store hands over only the context and the two refnums.
    self->send("PGSN"_fc, a, &na, t.d_->sortKind);
    self->send("PGSN"_fc, b, &nb, t.d_->sortKind);
    return na.Compare(nb, 0);
  }
  void sort(int32_t p, int32_t kind) {
    if (kind == 0 || (flags(p) & kProKeepOrder)) return;
    int32_t s = specOf(p);
    if (!s) return;
    int v = 0;
    st_->send("TSVG"_fc, s, kKeySorted, &v);
    // Sorting costs name lookups for both sides of each comparison, so the kind is remembered on
    // the spec and the list sorted again only for another kind or after sortDirty.
    if (v != kind && count(p, kKeyKids) > 0) {
      d_->sortKind = kind;
      st_->send("TSLS"_fc, s, kKeyKids, self_, &Tree::compare);
    }
    st_->send("TSVS"_fc, s, kKeySorted, kind);
  }

  // Lists (or, with a target, counts up to) p's shown children passing the filter.
  // 1 when the target was met.
  int enumerate(int32_t p, bool deep, int32_t kind, int level = 0) {
    if (level > kAlmoMaxDepth) return 0;
    // Sorting comes before kids copies the list, or this pass would still use the old order.
    sort(p, kind);
    for (int32_t c : kids(p)) {
      if (depth(c) >= 0 && passes(flags(c), d_->mask, d_->value)) {
        if (d_->target) {
          ++d_->count;
          if (c == d_->target) return 1;
        } else {
          if (d_->spare == 0) {
            // With count 0 the first match allocates kProListGrowth slots. MemPtr is read again
            // for each write because growing can move the memory.
            d_->list->SetSize(size_t(4) * (d_->count + kProListGrowth));
            d_->spare = kProListGrowth;
          }
          --d_->spare;
          PutLE32(static_cast<uint8_t*>(d_->list->MemPtr()) + 4 * d_->count, uint32_t(c));
          ++d_->count;
        }
      }
      // Done for hidden and filtered children too: a deep listing finds shown matches below them.
      if (deep && enumerate(c, deep, kind, level + 1)) return 1;
    }
    return 0;
  }
  intptr_t enumList(int32_t p, RNList* list, uint32_t m, uint32_t v, int32_t kind, bool deep) {
    if (!list) return kErrBadArgument;
    list->SetSize(0);
    d_->list = list;
    d_->target = 0;
    d_->count = d_->spare = 0;
    d_->mask = m;
    d_->value = v;
    enumerate(in(p), deep, kind);
    list->SetSize(size_t(4) * d_->count);
    d_->list = nullptr;
    return 0;
  }
  intptr_t enumFind(int32_t p, int32_t target, uint32_t m, uint32_t v, int32_t kind, bool deep) {
    d_->list = nullptr;
    // A zero target would switch enumerate to listing with no list set, so -1 is used, a number no
    // provider has.
    d_->target = target ? target : -1;
    d_->count = 0;
    d_->mask = m;
    d_->value = v;
    int met = enumerate(in(p), deep, kind);
    d_->target = 0;
    // The count includes the target itself, so the third match gives 2.
    return met ? d_->count - 1 : -1;
  }

  intptr_t expand(const RNList* from, RNList* to, uint32_t m, uint32_t v, int level = 0) {
    if (level > kAlmoMaxDepth) return kAlmoTooDeep;
    for (int32_t i = 0, n = from->Count(); i < n; ++i) {
      int32_t q = resolve(from->Enum(i), 0);
      // A link that cannot be followed fails the whole call, while a hidden target is only
      // skipped.
      if (!q) return kProUnresolved;
      if (depth(q) < 0) continue;
      uint32_t f = flags(q);
      bool match = passes(f, m, v);
      // Expandable providers are added even without a match; proExpand takes them out again at the
      // end.
      if ((match || (f & kProExpandable)) && to->Find(q) < 0) to->Add(q);
      if (match) continue;
      RNList kidsShown;
      for (int32_t c : kids(q)) {
        // With kProExpandable out of the mask and in the value, an expandable child passes by that
        // bit alone and can be opened at the next level.
        if (depth(c) >= 0 && passes(flags(c), m & ~kProExpandable, v | kProExpandable)) kidsShown.Add(c);
      }
      if (intptr_t r = expand(&kidsShown, to, m, v, level + 1)) return r;
    }
    return 0;
  }

  intptr_t usedBy(int32_t a, int32_t b, int32_t limit) const {
    if (!a || !b || !specOf(a)) return 0;
    int32_t r = resolve(b, 0);
    if (!r) return 0;
    if (r == a) return r;
    // 0 means the default of 30, so recursion must not get down to 0: it ends below 2, where limit
    // 1 still makes the direct comparison above.
    if (limit == 0) limit = 30;
    if (limit < 2) return 0;
    // b counts as using a when a is b's resolved target or lies below it through children and
    // links; a's own children are then tried against it in the same way.
    for (int32_t c : kids(r)) {
      if (usedBy(a, c, limit - 1)) return r;
    }
    for (int32_t c : kids(a)) {
      if (usedBy(c, r, limit - 1)) return r;
    }
    return 0;
  }

  // Steps 2 to 4 of routing: to p's controller when it answers the selector.
  intptr_t route(uint32_t sel, int32_t p, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                 intptr_t a5, intptr_t a6, intptr_t a7) {
    ModuleData* c = ctl(p);
    if (!c) return kProNoController;
    if (!c->send("LkUp"_fc, sel)) return kProNoHandler;
    return c->send(sel, in(p), a0, a1, a2, a3, a4, a5, a6, a7);
  }

  ModuleData* self_;
  ProData* d_;
  ModuleData* st_;
};

// ---- Life cycle ----

intptr_t proSetup(ModuleData* self, ModuleData* store) {
  ProData* d = pd(self);
  *d = ProData{};
  d->store = store;
  d->updating = new TDict();
  d->defaultCtl = FromWord<ModuleData*>(gProTypeClass->send("New "_fc));
  if (d->defaultCtl) d->defaultCtl->send("Setu"_fc, store);
  // Store, default controller and updating are set before the inherited set-up runs, so a handler
  // called from within it would find them.
  intptr_t r = gProviderClass->pass("Setu"_fc, store, kProviderSig, 0);
  d->collections = FromWord<ModuleData*>(gCollectClass->send("SdNw"_fc, store));
  d->links = FromWord<ModuleData*>(gProLinkClass->send("SdNw"_fc, store));
  return r;
}

intptr_t proDispose(ModuleData* self) {
  ProData* d = pd(self);
  // The end is announced while the tree's data is still intact, as receivers are handed self and
  // may call it.
  if (d->store) TransBlock(ToWord(d->store), "PmEd"_fc, self);
  delete d->updating;
  if (d->defaultCtl) d->defaultCtl->send("Dspo"_fc);
  *d = ProData{};
  return gProviderClass->pass("Dspo"_fc);
}

intptr_t proDone(ModuleData* self, ModuleData* store) {
  ProData* d = pd(self);
  gProviderClass->pass("XTSD"_fc, store);
  if (store != d->store) return d->root;
  d->root = DbDataOf(self)->rootRef;
  if (d->root <= 0) return d->root;
  store->send("TSUk"_fc, d->root, kKeyGlobals);
  Tree t(self);
  int32_t s = t.prov(d->root);
  Spec sp = t.readSpec(s);
  sp.flags = kProDefault | kProExpandable;
  sp.depth = 0;
  t.writeSpec(s, sp);
  // The stored depths are reset without notices; parents and child lists stay, so providers return
  // to their places when shown again.
  t.traverse(d->root, [&](int32_t, int32_t c) {
    if (t.depth(c) >= 0) t.setDepth(c, -1);
    return intptr_t(0);
  });
  return d->root;
}

void proInteract(ModuleData* self) {
  if (ModuleData* store = pd(self)->store) TransBlock(ToWord(store), "PmSt"_fc, store, self);
}

// ---- Showing and hiding ----

intptr_t proShow(ModuleData* self, int32_t parent, int32_t p) {
  Tree t(self);
  // activate gives 0 both for a shown provider and for a failure; only a shown one has its flags
  // looked up again and reported.
  if (t.activate(parent, p, 0) == 0 && t.depth(p) >= 0) {
    t.setFlags(p, t.lookupFlags(p));
    t.modified(p);
  }
  return 0;
}

intptr_t proShowReq(ModuleData* self, int32_t r, int32_t p) {
  Tree t(self);
  if (r && r == p) {
    DEBUG_FAIL();
    return 0;
  }
  if (r && t.specOf(p) && t.inside(p, r) < 1) {
    if (t.depth(p) >= 0) {
      // The old requirement has to go first, or checkMove would refuse a move away from it.
      t.setReqParent(p, 0);
      if (intptr_t e = t.move(r, p)) return e;
      return t.setReqParent(p, r);
    }
    // A hidden p would come back under its stored parent, so it is taken out of there to let r
    // count.
    if (t.parent(p)) t.detach(p);
  }
  proShow(self, r, p);
  return t.setReqParent(p, r);
}

void proShowList(ModuleData* self, int32_t parentArg, RNList* list) {
  Tree t(self);
  int32_t par = t.in(parentArg);
  if (!list) return;
  if (!pd(self)->store->send("TSTS"_fc, par)) DEBUG_FAIL();
  int32_t dep = 1;
  if (par != t.root()) {
    if (t.depth(par) < 0) t.activate(t.parent(par), par, 0);
    dep = t.depth(par) + 1;
  }
  std::vector<int32_t> shownNow;
  for (int32_t i = 0, n = list->Count(); i < n; ++i) {
    int32_t q = list->Enum(i);
    // This also drops a repeated entry: its first turn has already given it a depth.
    if (t.depth(q) >= 0 || !t.prov(q)) continue;
    uint32_t f = t.lookupFlags(q);
    if (t.parent(q) != par) t.attach(par, q);
    Spec sp = t.readSpec(t.specOf(q));
    sp.depth = dep;
    sp.flags = f;
    t.writeSpec(t.specOf(q), sp);
    shownNow.push_back(q);
  }
  t.sortDirty(par);
  t.updating(par, true);
  // The notices wait until the specs of the whole list are written, so a view that lists the
  // parent on the first one sees the final state.
  for (int32_t q : shownNow) t.notify("PoXA"_fc, parentArg, q);
  t.parModified(par);
  t.updating(par, false);
}

intptr_t proHide(ModuleData* self, int32_t p) {
  Tree t(self);
  if (t.in(p) == t.root() || t.depth(p) < 0) return 0;
  t.hideOne(p);
  t.hideLinks(p);
  // Links to the descendants go too, even where they sit elsewhere in the tree; otherwise they
  // would stay shown for a hidden target.
  t.traverse(p, [&](int32_t, int32_t c) {
    t.hideOne(c);
    t.hideLinks(c);
    return intptr_t(0);
  });
  t.parModified(t.parent(p));
  return 0;
}

intptr_t proUnshowAll(ModuleData* self, int32_t p) {
  Tree t(self);
  p = t.in(p);
  t.updating(p, true);
  t.traverse(p, [&](int32_t par, int32_t c) {
    if (t.depth(c) >= 0) {
      t.setDepth(c, -1);
      t.notify("PoXD"_fc, t.out(par), c);
    }
    // traverse works on copied child lists, so unthreading the parent here does not disturb the
    // walk.
    pd(self)->store->send("TSUk"_fc, t.specOf(c), kKeyParent);
    return intptr_t(0);
  });
  if (int32_t s = t.specOf(p)) pd(self)->store->send("TSLN"_fc, s, kKeyKids);
  t.updating(p, false);
  return 0;
}

void proModified(ModuleData* self, int32_t p) { Tree(self).modified(p); }

void proSaved(ModuleData* self, int32_t dl, ModuleData* controller) {
  TransBlock(ToWord(self), "PoXS"_fc, dl, controller);
}

void proUpdating(ModuleData* self, int32_t p, int on) { Tree(self).updating(p, on != 0); }

intptr_t proTstShown(ModuleData* self, int32_t p) { return Tree(self).shown(p) ? 1 : 0; }

intptr_t proTstValid(ModuleData* self, int32_t p) {
  Tree t(self);
  if (!p) return kProNoSpec;
  // Climbs to the root, asking for a controller at every step, so a provider under an ancestor
  // without one is invalid too. Running out of steps counts as not attached.
  for (int i = 0; i <= kAlmoMaxDepth; ++i) {
    if (p == t.root()) return 0;
    if (!t.ctl(p)) return kProNoController;
    p = t.parent(p);
    if (!p) return kProNoSpec;
  }
  return kProNoSpec;
}

void proListClean(ModuleData* self, RNList* list) {
  Tree t(self);
  RNList kept;
  for (int32_t i = 0, n = list ? list->Count() : 0; i < n; ++i) {
    if (t.shown(list->Enum(i))) kept.Add(list->Enum(i));
  }
  if (list) kept.Copy(list);
}

void proSetLink(ModuleData* self, int32_t link, int32_t target) {
  Tree t(self);
  ModuleData* st = pd(self)->store;
  int32_t ls = t.prov(link);
  if (!ls || !t.prov(target)) return;
  // The old target is read before the attribute is overwritten, since its spec still lists the
  // link and would report changes to it.
  if (int32_t old = t.target(link)) {
    if (int32_t os = t.specOf(old)) st->send("TSLD"_fc, os, kKeyLinks, link);
  }
  st->send("TSAS"_fc, ls, kKeyTarget, t.in(target));
  st->send("TSLA"_fc, t.specOf(target), kKeyLinks, link);
  t.setFlags(link, t.flags(target) | kProIsLink);
}

intptr_t proSetReqParent(ModuleData* self, int32_t p, int32_t parent) {
  return Tree(self).setReqParent(p, parent);
}

intptr_t proDupeFix(ModuleData* self, int32_t p, int32_t other) {
  Tree t(self);
  ModuleData* st = pd(self)->store;
  int32_t s = t.specOf(p);
  if (!s) return kProNoSpec;
  if (other) {
    int32_t os = t.specOf(other);
    return os ? st->send("TSHS"_fc, p, kKeySpec, os) : kProNoSpec;
  }
  int32_t par = t.parent(p);
  if (!par) return kProNoSpec;
  Spec sp = t.readSpec(s);
  int32_t ns = int32_t(st->send("TSDN"_fc, kSpecType, kSpecSize, t.root()));
  if (ns <= 0) return ns;
  // The copy starts hidden, with p's flags and parent; children, links and the required parent
  // stay with the old spec.
  sp.depth = -1;
  t.writeSpec(ns, sp);
  st->send("TSHS"_fc, ns, kKeyParent, par);
  if (intptr_t r = st->send("TSHS"_fc, p, kKeySpec, ns)) return r;
  t.addKid(par, p);
  return 0;
}

intptr_t proAttribUpdate(ModuleData* self, int32_t p, uint32_t f) {
  Tree t(self);
  if (!f) f = t.lookupFlags(p);
  uint32_t old = t.flags(p);
  if ((old ^ f) & kProIsLink) DEBUG_FAIL();
  t.setFlags(p, f);
  // The bits that changed: 5 to 6 gives 3. No notice goes out; that is left to the caller.
  return intptr_t(old ^ f);
}

void proSetInvisible(ModuleData* self, int32_t p, int on) {
  Tree t(self);
  // The store's mark is set along with the flag, because lookupFlags takes the bit from it at the
  // next showing.
  pd(self)->store->send("TSSI"_fc, t.in(p), on);
  uint32_t old = t.flags(p);
  uint32_t now = on ? old | kProInvisible : old & ~kProInvisible;
  t.setFlags(p, now);
  if (now != old) t.modified(p);
}

// ---- Lists ----

intptr_t proEnumList(ModuleData* self, int32_t p, RNList* list, uint32_t m, uint32_t v, int32_t kind) {
  return Tree(self).enumList(p, list, m, v, kind, false);
}
intptr_t proDeepList(ModuleData* self, int32_t p, RNList* list, uint32_t m, uint32_t v, int32_t kind) {
  return Tree(self).enumList(p, list, m, v, kind, true);
}
intptr_t proEnumFind(ModuleData* self, int32_t p, int32_t target, uint32_t m, uint32_t v, int32_t kind) {
  return Tree(self).enumFind(p, target, m, v, kind, false);
}
intptr_t proDeepFind(ModuleData* self, int32_t p, int32_t target, uint32_t m, uint32_t v, int32_t kind) {
  return Tree(self).enumFind(p, target, m, v, kind, true);
}

intptr_t proGetIndShown(ModuleData* self, int32_t p, int32_t n) {
  Tree t(self);
  for (int32_t c : t.kids(p)) {
    // n counts down on shown children only: for a hidden A and shown B and C, n 1 gives C.
    if (t.depth(c) >= 0 && n-- == 0) return c;
  }
  return 0;
}

intptr_t proGetIndAll(ModuleData* self, int32_t p, int32_t n) {
  Tree t(self);
  return n >= 0 && n < t.count(p, kKeyKids) ? t.entry(p, kKeyKids, n) : 0;
}

intptr_t proListAll(ModuleData* self, int32_t p, RNList* list) {
  Tree t(self);
  if (!list) return kErrBadArgument;
  int32_t s = t.specOf(p);
  if (!s || t.count(p, kKeyKids) == 0) {
    list->SetSize(0);
    return 0;
  }
  return pd(self)->store->send("TSLt"_fc, s, kKeyKids, static_cast<TMemory*>(list));
}

intptr_t proGetPosition(ModuleData* self, int32_t p) {
  Tree t(self);
  int32_t par = t.parent(p);
  if (!par) return kProNoSpec;
  return pd(self)->store->send("TSLF"_fc, t.specOf(par), kKeyKids, p);
}

intptr_t proSetPosition(ModuleData* self, int32_t p, int32_t index) {
  Tree t(self);
  ModuleData* st = pd(self)->store;
  int32_t par = t.parent(p);
  if (!par || st->send("TSLF"_fc, t.specOf(par), kKeyKids, p) < 0) return kProNotFound;
  st->send("TSLD"_fc, t.specOf(par), kKeyKids, p);
  // index counts in the list after p has been taken out. The sort mark stays, so listing by the
  // same kind keeps this order.
  st->send("TSLI"_fc, t.specOf(par), kKeyKids, p, index);
  t.notify("PoXM"_fc, t.out(par), p);
  return 0;
}

intptr_t proExpand(ModuleData* self, RNList* from, RNList* to, uint32_t m, uint32_t v) {
  Tree t(self);
  if (!from || !to) return kErrBadArgument;
  to->SetSize(0);
  if (intptr_t r = t.expand(from, to, m, v)) {
    to->SetSize(0);
    return r;
  }
  RNList kept;
  for (int32_t i = 0, n = to->Count(); i < n; ++i) {
    int32_t q = to->Enum(i);
    // Keeps what matches by itself, dropping expandable providers added on the way.
    if (t.depth(q) >= 0 && ((m == 0 && v == 0) || Tree::passes(t.flags(q), m, v))) kept.Add(q);
  }
  kept.Copy(to);
  return 0;
}

intptr_t proFindType(ModuleData* self, int32_t p, uint32_t type) {
  Tree t(self);
  ModuleData* st = pd(self)->store;
  intptr_t r = t.traverse(t.in(p), [&](int32_t, int32_t c) -> intptr_t {
    return t.depth(c) >= 0 && uint32_t(st->send("TSDT"_fc, c)) == type ? c : 0;
  });
  return r > 0 ? r : 0;
}

// ---- Tree facts ----

intptr_t proGetParent(ModuleData* self, int32_t p) {
  Tree t(self);
  if (!p || p == t.root()) return 0;
  return t.out(t.parent(p));
}

intptr_t proMatchParent(ModuleData* self, int32_t p, uint32_t m, uint32_t v) {
  Tree t(self);
  int32_t a = t.parent(p);
  for (int i = 0; a && a != t.root() && i <= kAlmoMaxDepth; ++i, a = t.parent(a)) {
    if (Tree::passes(t.flags(a), m, v)) return a;
  }
  return -1;
}

ModuleData* proGetConMod(ModuleData* self, int32_t p) { return Tree(self).ctl(p); }

intptr_t proGetRefCon(ModuleData* self, int32_t p, uint32_t key) {
  int32_t s = Tree(self).specOf(p);
  int v = 0;
  // The key shares the spec with the tree's own values, so '_pst' would read the sort mark here
  // and change it in proSetRefCon.
  if (s) pd(self)->store->send("TSVG"_fc, s, key, &v);
  return v;
}

intptr_t proSetRefCon(ModuleData* self, int32_t p, uint32_t key, int32_t value) {
  int32_t s = Tree(self).prov(p);
  return s ? pd(self)->store->send("TSVS"_fc, s, key, value) : kProNoSpec;
}

intptr_t proResolveLink(ModuleData* self, int32_t* p, int hops) {
  Tree t(self);
  int32_t r = t.resolve(*p, hops);
  if (!r) return kProUnresolved;
  *p = t.out(r);
  return 0;
}

intptr_t proEnumLinks(ModuleData* self, int32_t p, int32_t n) {
  Tree t(self);
  return n >= 0 && n < t.count(p, kKeyLinks) ? t.entry(p, kKeyLinks, n) : 0;
}

intptr_t proGetAttrib(ModuleData* self, int32_t p) { return Tree(self).flags(p); }
intptr_t proGetDepth(ModuleData* self, int32_t p) { return Tree(self).depth(p); }
intptr_t proGetInsideDepth(ModuleData* self, int32_t p, int32_t q) { return Tree(self).inside(p, q); }
intptr_t proUsedBy(ModuleData* self, int32_t a, int32_t b, int32_t limit) { return Tree(self).usedBy(a, b, limit); }

intptr_t proTstIntersect(ModuleData* self, int32_t a, int32_t b) {
  Tree t(self);
  return t.inside(a, b) >= 0 || t.inside(b, a) >= 0 ? 1 : 0;
}

intptr_t proTstMove(ModuleData* self, int32_t p, int32_t newParent) {
  Tree t(self);
  if (intptr_t r = t.checkMove(p, newParent)) return r;
  ModuleData* c = t.ctl(p);
  // The tree's own rules come first, then the controller may object; proMove applies the tree's
  // rules only.
  return c ? c->send("PTMv"_fc, p, t.in(newParent)) : kProNoController;
}

intptr_t proMove(ModuleData* self, int32_t newParent, int32_t p) { return Tree(self).move(newParent, p); }

// ---- Links and collections ----

intptr_t proJoin(ModuleData* self, int32_t coll, int32_t p) {
  Tree t(self);
  p = t.in(p);
  // Under a parent whose members are links, p is such a link, and its target is what joins.
  if (t.flags(t.parent(p)) & kProLinkMembers) {
    p = t.target(p);
    if (!p) return kProNotFound;
  }
  for (int32_t c : t.kids(coll)) {
    // One link to a target is enough, so joining twice gives back the first link.
    if (t.target(c) == p) return c;
  }
  uint32_t type = uint32_t(self->send("PcGT"_fc, coll));
  int32_t link = int32_t(self->send("PLNL"_fc, type, nullptr, p));
  if (link <= 0) return kProNotFound;
  self->send("PmSR"_fc, coll, link);
  return link;
}

intptr_t proResign(ModuleData* self, int32_t coll, int32_t p) {
  Tree t(self);
  p = t.in(p);
  for (int32_t c : t.kids(coll)) {
    if (t.target(c) == p) {
      self->send("PFog"_fc, c, 0);
      break;
    }
  }
  return 0;
}

intptr_t proForget(ModuleData* self, int32_t p, intptr_t b) {
  ModuleData* c = Tree(self).ctl(p);
  return c ? c->send("PFog"_fc, Tree(self).in(p), b) : kProNoController;
}

intptr_t proGetName(ModuleData* self, int32_t p, TString* s, int32_t kind) {
  if (s) s->Clear();
  ModuleData* c = Tree(self).ctl(p);
  if (!c) return kProNoController;
  c->send("PGNm"_fc, Tree(self).in(p), s, kind);
  // The controller's result is dropped; 0 says only that there was a controller to ask.
  return 0;
}

intptr_t proSortName(ModuleData* self, int32_t p, TString* s, int32_t kind) {
  if (s) s->Clear();
  ModuleData* c = Tree(self).ctl(p);
  if (!c) return kProNoController;
  if (c->send("LkUp"_fc, "PGSN"_fc)) {
    c->send("PGSN"_fc, Tree(self).in(p), s, kind);
  } else {
    c->send("PGNm"_fc, Tree(self).in(p), s, 0);
  }
  return 0;
}

intptr_t proMultiName(ModuleData* self, int32_t p, TString* s, intptr_t b, intptr_t c2, intptr_t d2) {
  if (s) s->Clear();
  ModuleData* c = Tree(self).ctl(p);
  return c ? c->send("PGMN"_fc, Tree(self).in(p), s, b, c2, d2) : kProNoController;
}

// Instance selectors: the provider resolved fully first.
template <uint32_t Sel>
intptr_t proInst(ModuleData* self, int32_t p, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                 intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8) {
  Tree t(self);
  // Cleared before a step can fail, so the caller never reads a stale object.
  if (Sel == "PInO"_fc && a0) *FromWord<ModuleData**>(a0) = nullptr;
  int32_t r = t.resolve(p, 0);
  if (!r) return kProUnresolved;
  // 'PInO' asks first whether the controller answers; the others are sent straight, with the ninth
  // argument that route has no room for.
  if (Sel == "PInO"_fc) return t.route(Sel, r, a0, a1, a2, a3, a4, a5, a6, a7);
  ModuleData* c = t.ctl(r);
  return c ? c->send(Sel, r, a0, a1, a2, a3, a4, a5, a6, a7, a8) : kProNoController;
}

intptr_t proMessage(ModuleData* self, uint32_t sel, int32_t p, intptr_t a0, intptr_t a1, intptr_t a2,
                    intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7) {
  Tree t(self);
  int32_t q = t.in(p);
  if (t.specOf(q)) {
    q = t.resolve(q, 0);
    if (!q) return kProUnresolved;
  }
  return t.route(sel, q, a0, a1, a2, a3, a4, a5, a6, a7);
}

intptr_t proResponder(ModuleData* self, uint32_t sel, int32_t p, intptr_t a0, intptr_t a1, intptr_t a2,
                      intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6) {
  // Wrapped in 'PmFR', which gets the real selector as an argument; links are not followed here.
  return Tree(self).route("PmFR"_fc, p, sel, a0, a1, a2, a3, a4, a5, a6);
}

// 'PMdy' and 'PGtI': through the controller's modeler.
template <uint32_t Sel>
intptr_t proRouted(ModuleData* self, int32_t p, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                   intptr_t a5, intptr_t a6) {
  return Tree(self).route("PmFR"_fc, p, Sel, a0, a1, a2, a3, a4, a5, a6);
}

intptr_t proRename(ModuleData* self, int32_t p, const TString* name) {
  return Tree(self).route("PRen"_fc, p, ToWord(name), 0, 0, 0, 0, 0, 0, 0);
}

intptr_t proGetAbles(ModuleData* self, int32_t p, intptr_t* out, intptr_t b) {
  if (out) *out = 0;
  return Tree(self).route("PAbl"_fc, p, ToWord(out), b, 0, ToWord(pd(self)), 0, 0, 0, 0);
}

template <uint32_t Sel>
intptr_t proGetId(ModuleData* self, int32_t p) {
  return Tree(self).route(Sel, p, ToWord(pd(self)), 0, 0, 0, 0, 0, 0, 0);
}

intptr_t proGetGlobal(ModuleData* self, uint32_t key) {
  Tree t(self);
  return t.thread(t.thread(t.root(), kKeyGlobals), key);
}

intptr_t proSetGlobal(ModuleData* self, uint32_t key, int32_t p) {
  Tree t(self);
  ModuleData* st = pd(self)->store;
  int32_t g = t.thread(t.root(), kKeyGlobals);
  if (!g) {
    // Clearing a key does not make the globals record just for that.
    if (!p) return 0;
    g = int32_t(st->send("TSDN"_fc, kGlobalsType, 0, t.root()));
    if (g <= 0) return g;
    if (intptr_t r = st->send("TSHS"_fc, t.root(), kKeyGlobals, g)) return r;
  }
  if (!p) {
    st->send("TSUk"_fc, g, key);
    return 0;
  }
  return st->send("TSHS"_fc, g, key, p);
}

// Forwarded to the collections or the links.
template <uint32_t Sel, bool Links>
intptr_t proForward(ModuleData* self, intptr_t a, intptr_t b, intptr_t c) {
  ModuleData* to = Links ? pd(self)->links : pd(self)->collections;
  return to ? to->send(Sel, a, b, c) : kProNoController;
}

intptr_t proNewLink(ModuleData* self, uint32_t type, const TString* name, int32_t target) {
  ModuleData* links = pd(self)->links;
  int32_t link = links ? int32_t(links->send("PLNL"_fc, type, name)) : 0;
  // The links object makes the record without a target; the tree sets it, so the target's list of
  // links is kept in step.
  if (link > 0) proSetLink(self, link, target);
  return link > 0 ? link : 0;
}

void ProviderClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<proSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<proDispose>);
  ModDefine(cls, "XTSD"_fc, Hnd<proDone>);
  ModDefine(cls, "XTSI"_fc, Hnd<proInteract>);
  ModDefine(cls, "PmSh"_fc, Hnd<proShow>);
  ModDefine(cls, "PmSR"_fc, Hnd<proShowReq>);
  ModDefine(cls, "PmLS"_fc, Hnd<proShowList>);
  ModDefine(cls, "PmHd"_fc, Hnd<proHide>);
  ModDefine(cls, "PmUA"_fc, Hnd<proUnshowAll>);
  ModDefine(cls, "PmMd"_fc, Hnd<proModified>);
  ModDefine(cls, "PmSv"_fc, Hnd<proSaved>);
  ModDefine(cls, "PmUg"_fc, Hnd<proUpdating>);
  ModDefine(cls, "PmS?"_fc, Hnd<proTstShown>);
  ModDefine(cls, "PmA?"_fc, Hnd<proTstValid>);
  ModDefine(cls, "PmLC"_fc, Hnd<proListClean>);
  ModDefine(cls, "PmSL"_fc, Hnd<proSetLink>);
  ModDefine(cls, "PmRP"_fc, Hnd<proSetReqParent>);
  ModDefine(cls, "PmDF"_fc, Hnd<proDupeFix>);
  ModDefine(cls, "PmAU"_fc, Hnd<proAttribUpdate>);
  ModDefine(cls, "PmSI"_fc, Hnd<proSetInvisible>);
  ModDefine(cls, "PoEL"_fc, Hnd<proEnumList>);
  ModDefine(cls, "PoEF"_fc, Hnd<proEnumFind>);
  ModDefine(cls, "PoDL"_fc, Hnd<proDeepList>);
  ModDefine(cls, "PoDF"_fc, Hnd<proDeepFind>);
  ModDefine(cls, "PoGI"_fc, Hnd<proGetIndShown>);
  ModDefine(cls, "PoIA"_fc, Hnd<proGetIndAll>);
  ModDefine(cls, "PoLA"_fc, Hnd<proListAll>);
  ModDefine(cls, "PoGX"_fc, Hnd<proGetPosition>);
  ModDefine(cls, "PoSX"_fc, Hnd<proSetPosition>);
  ModDefine(cls, "PoEp"_fc, Hnd<proExpand>);
  ModDefine(cls, "PoFT"_fc, Hnd<proFindType>);
  ModDefine(cls, "PoGP"_fc, Hnd<proGetParent>);
  ModDefine(cls, "PoMP"_fc, Hnd<proMatchParent>);
  ModDefine(cls, "PoCo"_fc, Hnd<proGetConMod>);
  ModDefine(cls, "PoMg"_fc, Hnd<proMessage>);
  ModDefine(cls, "PoGR"_fc, Hnd<proGetRefCon>);
  ModDefine(cls, "PoSR"_fc, Hnd<proSetRefCon>);
  ModDefine(cls, "PRvL"_fc, Hnd<proResolveLink>);
  ModDefine(cls, "PEnL"_fc, Hnd<proEnumLinks>);
  ModDefine(cls, "PoRs"_fc, Hnd<proResponder>);
  // Sent to this object, 'PGAb' reads the flags kept in the spec; lookupFlags sends the same
  // selector to the controller to get fresh ones.
  ModDefine(cls, "PGAb"_fc, Hnd<proGetAttrib>);
  ModDefine(cls, "PGtD"_fc, Hnd<proGetDepth>);
  ModDefine(cls, "PGID"_fc, Hnd<proGetInsideDepth>);
  ModDefine(cls, "PUBy"_fc, Hnd<proUsedBy>);
  ModDefine(cls, "PTIn"_fc, Hnd<proTstIntersect>);
  ModDefine(cls, "PTMv"_fc, Hnd<proTstMove>);
  ModDefine(cls, "PMov"_fc, Hnd<proMove>);
  ModDefine(cls, "PLnk"_fc, Hnd<proJoin>);
  ModDefine(cls, "PULk"_fc, Hnd<proResign>);
  ModDefine(cls, "PFog"_fc, Hnd<proForget>);
  ModDefine(cls, "PGNm"_fc, Hnd<proGetName>);
  ModDefine(cls, "PGSN"_fc, Hnd<proSortName>);
  ModDefine(cls, "PGMN"_fc, Hnd<proMultiName>);
  ModDefine(cls, "PInO"_fc, Hnd<proInst<"PInO"_fc>>);
  ModDefine(cls, "PInC"_fc, Hnd<proInst<"PInC"_fc>>);
  ModDefine(cls, "PInR"_fc, Hnd<proInst<"PInR"_fc>>);
  ModDefine(cls, "PMdy"_fc, Hnd<proRouted<"PMdy"_fc>>);
  ModDefine(cls, "PGtI"_fc, Hnd<proRouted<"PGtI"_fc>>);
  ModDefine(cls, "PRen"_fc, Hnd<proRename>);
  ModDefine(cls, "PAbl"_fc, Hnd<proGetAbles>);
  ModDefine(cls, "PGII"_fc, Hnd<proGetId<"PGII"_fc>>);
  ModDefine(cls, "PGHI"_fc, Hnd<proGetId<"PGHI"_fc>>);
  ModDefine(cls, "PoGG"_fc, Hnd<proGetGlobal>);
  ModDefine(cls, "PoSG"_fc, Hnd<proSetGlobal>);
  ModDefine(cls, "PcCT"_fc, Hnd<proForward<"PcCT"_fc, false>>);
  ModDefine(cls, "PcGT"_fc, Hnd<proForward<"PcGT"_fc, false>>);
  ModDefine(cls, "PcNC"_fc, Hnd<proForward<"PcNC"_fc, false>>);
  ModDefine(cls, "PcFC"_fc, Hnd<proForward<"PcFC"_fc, false>>);
  ModDefine(cls, "PLCT"_fc, Hnd<proForward<"PLCT"_fc, true>>);
  ModDefine(cls, "PLNL"_fc, Hnd<proNewLink>);
}

void ProviderBootProc(ModuleData* boot, ClassData* parent) {
  // sizeof(ProData) is the room in each instance that pd reaches.
  ModBootClass(boot, parent, "@PRO"_fc, 0, sizeof(ProData), ProviderClassBuild, &gProviderClass);
}

ModuleData* gProviderBoot = MakeBoot("@DB "_fc, ProviderBootProc);

}  // namespace
