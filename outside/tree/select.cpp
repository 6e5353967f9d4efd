// Selectors: the selectors module's controller 'SELS' and applying a selector to a
// tree ('Tslt', 'TsSl').
#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "almo/almo.h"
#include "almo/almocsp.h"
#include "spine/kernel.h"
#include "tree/selector.h"
#include "tree/treeclass.h"

ClassData* gSelectorsClass = nullptr;

namespace {
constexpr uint32_t kViewKey = "fwVw"_fc;  // the chooser's view
constexpr uint32_t kPickKey = "fsPk"_fc;  // the chooser's saved pick

ModuleData* storeOf(ModuleData* self) { return DbDataOf(self)->store; }

// The controller of ref's kind when ref is a condition (a record of its kind's type;
// a condition list's rows are not), else null.
ModuleData* CondController(ModuleData* store, int32_t ref) {
  auto* c = FromWord<ModuleData*>(store->send("TSCM"_fc, ref));
  if (!c || !IsKindOf(c->cls, gCondClass)) return nullptr;
  return uint32_t(store->send("TSDT"_fc, ref)) == uint32_t(c->send("SdMS"_fc)) ? c : nullptr;
}
bool IsSeparator(ModuleData* store, int32_t ref) { return uint32_t(store->send("TSDT"_fc, ref)) == kGroupSeparator; }

// ---- Applying a selector -------------------------------------------------------

struct Test {
  ModuleData* kind;
  std::vector<uint8_t> data;  // a copy: the store may move while the tree is marked
  bool hasData;
  intptr_t cost;
  int slot;     // the test's place among the folder results, -1 when folders above are not tried
  bool onFile;  // the file itself is tried
  bool negate;  // the pop-up's "not": a file is taken when the test does not hold
  std::shared_ptr<const std::unordered_set<int32_t>> taken;  // the nodes it holds for, when found once
  bool all = false;  // found once: it holds for every node
};
using Group = std::vector<Test>;

// Where a list is read: the tree it is applied to and how deep in selectors within
// selectors, and the count of folder results.
struct Reading {
  ModuleData* tree;
  int depth;
  int slots = 0;
};

// The test of condition ref of a kind. Data that does not fit the kind's layout is
// as none: the condition holds for nothing. 0, or the code of a kind that finds
// its nodes once and cannot.
int MakeTest(ModuleData* store, int32_t ref, ModuleData* kind, const CndCommon& common, Reading* r, Test* out) {
  const CondScope scope = CondScopeOf(kind, common);
  Test t{kind, {}, false, kind->send("ciCs"_fc, ref, 0, &common), -1, scope.file, common.popup == kCndNot, nullptr};
  t.hasData = CondStoredData(store, ref, &t.data) && CondDataFits(kind, t.data);
  if (scope.folders) t.slot = r->slots++;
  if (t.hasData && CondTakesOnce(kind)) {
    auto set = std::make_shared<std::unordered_set<int32_t>>();
    const int e = int(kind->send("ciTk"_fc, t.data.data(), r->tree, set.get(), r->depth));
    if (e < 0) return e;
    t.all = e == 1;
    t.taken = std::move(set);
  }
  *out = std::move(t);
  return 0;
}

// Reads one list into groups of the enabled conditions: 0, or a code for an entry that
// is neither a separator nor a condition some loaded kind can test.
int ReadList(ModuleData* store, int32_t selector, uint32_t key, std::vector<Group>* out, Reading* r) {
  Group g;
  const int n = int(store->send("TSLC"_fc, selector, key));
  for (int i = 0; i < n; ++i) {
    const int32_t ref = int32_t(store->send("TSLE"_fc, selector, key, i));
    if (IsSeparator(store, ref)) {
      if (!g.empty()) out->push_back(std::move(g));
      g.clear();
      continue;
    }
    ModuleData* kind = CondController(store, ref);
    if (!kind) return kAlmoNoKey;
    CndCommon common;
    if (int e = int(kind->send("ciGC"_fc, ref, &common))) return e;
    if (common.disabled) continue;
    Test t;
    if (int e = MakeTest(store, ref, kind, common, r, &t)) return e;
    g.push_back(std::move(t));
  }
  if (!g.empty()) out->push_back(std::move(g));
  for (Group& x : *out)
    std::stable_sort(x.begin(), x.end(), [](const Test& a, const Test& b) { return a.cost < b.cost; });
  return 0;
}

// A node information record the tree's class can fill: its own ('TnAl') when it
// makes one, else the library's.
struct Info {
  TreeFileInfo file;
  TreeDirInfo dir;
  TreeNodeInfo own;
  TreeNodeInfo* rec;
  bool made;
  explicit Info(ModuleData* tree) {
    rec = FromWord<TreeNodeInfo*>(tree->send("TnAl"_fc));
    made = rec != nullptr;
    if (!made) {
      own.file = &file;
      own.dir = &dir;
      rec = &own;
    }
  }
  ~Info() {
    if (made) delete rec;  // the record frees its parts
  }
  Info(const Info&) = delete;
  Info& operator=(const Info&) = delete;
};

class Marker {
 public:
  Marker(ModuleData* tree, std::vector<Group> inc, std::vector<Group> exc, int slots)
      : tree_(tree), inc_(std::move(inc)), exc_(std::move(exc)), slots_(slots) {}

  // Tells each folder (never taken) and each file whether it is taken.
  void Run(const std::function<void(int32_t, bool)>& take) {
    TreeNodes& t = *TreeNodeSpace(tree_);
    std::vector<int32_t> folders;
    t.Walk(0, [&](int32_t r) {
      if (r < 0) folders.push_back(r);
    });
    Info folder(tree_), file(tree_);
    for (int32_t f : folders) {
      tree_->send("Tfet"_fc, f, folder.rec);
      std::vector<char>& held = held_[f];
      const auto up = held_.find(t.Parent(f));
      held = up != held_.end() ? up->second : std::vector<char>(size_t(slots_), 0);
      Folder(held, folder.rec);
      take(f, false);
      for (uint32_t i = 0; int32_t a = t.FileAt(f, i); ++i) {
        tree_->send("Tfet"_fc, a, file.rec);
        take(a, Any(inc_, held, folder.rec, file.rec) && !Any(exc_, held, folder.rec, file.rec));
      }
    }
  }

 private:
  bool Holds(const Test& x, TreeNodeInfo* folder, TreeNodeInfo* file) {
    if (x.taken) return x.all || x.taken->count(int32_t((file ? file : folder)->words[8])) != 0;
    return x.kind->send("ciTs"_fc, x.hasData ? x.data.data() : nullptr, folder, file, tree_) != 0;
  }
  // Whether the condition takes the file. A condition without data, or one that
  // tries neither the file nor the folders above it, takes nothing, negated or not.
  bool Takes(const Test& x, const std::vector<char>& held, TreeNodeInfo* folder, TreeNodeInfo* file) {
    if (!x.hasData || (!x.onFile && x.slot < 0)) return false;
    const bool h = (x.slot >= 0 && held[size_t(x.slot)]) || (x.onFile && Holds(x, folder, file));
    return h != x.negate;
  }
  // Adds what folder holds to what its ancestors held, for the kinds tried on folders.
  void Folder(std::vector<char>& held, TreeNodeInfo* folder) {
    for (const std::vector<Group>* list : {&inc_, &exc_})
      for (const Group& g : *list)
        for (const Test& x : g)
          if (x.slot >= 0 && !held[size_t(x.slot)]) held[size_t(x.slot)] = Holds(x, folder, nullptr);
  }
  bool Any(const std::vector<Group>& groups, const std::vector<char>& held, TreeNodeInfo* folder,
           TreeNodeInfo* file) {
    for (const Group& g : groups) {
      bool all = true;
      for (const Test& x : g) {
        if (Takes(x, held, folder, file)) continue;
        all = false;
        break;
      }
      if (all) return true;
    }
    return false;
  }

  ModuleData* tree_;
  std::vector<Group> inc_, exc_;
  int slots_;
  std::unordered_map<int32_t, std::vector<char>> held_;  // folder -> what it or an ancestor holds
};

// Tells each node of tree whether selector's lists take it.
int Apply(ModuleData* store, int32_t selector, ModuleData* tree, int depth,
          const std::function<void(int32_t, bool)>& take) {
  if (!tree || !IsKindOf(tree->cls, gTreeClass)) return kTreeBadRef;
  std::vector<Group> inc, exc;
  Reading r{tree, depth};
  if (int e = ReadList(store, selector, kIncludeList, &inc, &r)) return e;
  if (int e = ReadList(store, selector, kExcludeList, &exc, &r)) return e;
  Marker(tree, std::move(inc), std::move(exc), r.slots).Run(take);
  return 0;
}
// Sets mark on what is taken, clears it elsewhere.
std::function<void(int32_t, bool)> Marking(ModuleData* tree, uint32_t mark) {
  return [tree, mark](int32_t r, bool take) { TreeNodeSpace(tree)->SetFlags(r, take ? mark : 0, take ? 0 : mark); };
}
// Marks the files of tree whose names condition ref takes, disabled or not.
int ApplyOne(ModuleData* store, int32_t ref, ModuleData* tree, uint32_t mark) {
  if (!tree || !IsKindOf(tree->cls, gTreeClass)) return kTreeBadRef;
  ModuleData* kind = CondController(store, ref);
  CndCommon common;
  if (!kind) return kAlmoNoKey;
  if (int e = int(kind->send("ciGC"_fc, ref, &common))) return e;
  Reading r{tree, 0};
  std::vector<Group> inc{Group(1)};
  if (int e = MakeTest(store, ref, kind, common, &r, &inc[0][0])) return e;
  Marker(tree, std::move(inc), {}, r.slots).Run(Marking(tree, mark));
  return 0;
}

// ---- The controller ---------------------------------------------------------------

intptr_t selSetup(ModuleData* self, ModuleData* store) {
  const intptr_t r = gSelectorsClass->pass("Setu"_fc, store, kSelectorsModule, 0);
  CSpecDataOf(self)->textGroup = kSelectorsTexts;
  return r;
}

// 'CSCr' (kind): a new, empty selector record of the module; 0 when it cannot be made.
intptr_t selCreate(ModuleData* self, uint32_t) {
  const intptr_t s = storeOf(self)->send("TSDN"_fc, kSelectorType, 0, DbDataOf(self)->rootRef);
  return s > 0 ? s : 0;
}

// 'CSST' (selector, ..., TString* out): the selector's name; empty for an unnamed one.
intptr_t selSummary(ModuleData* self, int32_t selector, intptr_t, intptr_t, intptr_t, intptr_t, TString* out) {
  if (!out) return kErrBadArgument;
  out->Clear();
  return self->send("CSNm"_fc, selector, out) == 0 ? 0 : -1;
}

int selIsCondition(ModuleData* self, int32_t ref) { return CondController(storeOf(self), ref) ? 1 : 0; }
intptr_t selSig(ModuleData* self, int32_t ref) { return storeOf(self)->send("TSDT"_fc, ref); }

int selEntries(ModuleData* self, uint32_t key, int32_t selector, RNList* list, int32_t at) {
  ModuleData* st = storeOf(self);
  if (!list || at < 0 || !list->SetSize(size_t(at) * 4)) return kErrBadArgument;
  for (int i = 0, n = int(st->send("TSLC"_fc, selector, key)); i < n; ++i)
    if (list->Add(int32_t(st->send("TSLE"_fc, selector, key, i))) != 0) return kErrNoMemory;
  return list->Count();
}

int selInsert(ModuleData* self, uint32_t key, int32_t selector, int32_t ref, int32_t at, int32_t after) {
  ModuleData* st = storeOf(self);
  const int32_t mod = DbDataOf(self)->rootRef;
  if (ref <= 0 || selector <= 0 || (key != kIncludeList && key != kExcludeList)) return kErrBadArgument;
  if (st->send("TSLC"_fc, selector, key) == 0) {
    const int32_t head = int32_t(st->send("TSDN"_fc, kGroupSeparator, 0, mod));
    if (head <= 0) return head < 0 ? head : kAlmoNoMemory;
    st->send("TSLA"_fc, selector, key, head);
  }
  intptr_t i = at > 0 ? st->send("TSLF"_fc, selector, key, at) : -1;
  if (i >= 0) i += after ? 1 : 0;
  if (i == 0) i = 1;  // the list's head stays first
  st->send("TSLI"_fc, selector, key, ref, int(i));
  return st->send("TSLF"_fc, selector, key, ref) >= 0 ? 0 : kAlmoNoMemory;
}

void Drop(ModuleData* st, int32_t selector, uint32_t key, int32_t ref) {
  if (st->send("TSLF"_fc, selector, key, ref) >= 0) st->send("TSLD"_fc, selector, key, ref);
}

int selRemove(ModuleData* self, uint32_t key, int32_t selector, int32_t ref) {
  ModuleData* st = storeOf(self);
  if (key == 0) {
    for (uint32_t k : {kIncludeList, kExcludeList})
      while (int32_t e = int32_t(st->send("TSLE"_fc, selector, k, 0))) Drop(st, selector, k, e);
    return 0;
  }
  const intptr_t at = st->send("TSLF"_fc, selector, key, ref);
  if (at < 0) return kAlmoNoKey;
  std::vector<int32_t> gone{ref};
  if (IsSeparator(st, ref)) {
    for (int i = int(at) + 1, n = int(st->send("TSLC"_fc, selector, key)); i < n; ++i) {
      const int32_t e = int32_t(st->send("TSLE"_fc, selector, key, i));
      if (IsSeparator(st, e)) break;
      gone.push_back(e);
    }
  }
  for (int32_t e : gone) Drop(st, selector, key, e);
  // A head left alone goes too. The head goes with its group, so the list then
  // begins with the next separator.
  if (st->send("TSLC"_fc, selector, key) == 1) Drop(st, selector, key, int32_t(st->send("TSLE"_fc, selector, key, 0)));
  return 0;
}

// The type reference of a condition kind: its module record in the store.
intptr_t selTypeRef(ModuleData* self, uint32_t type) { return storeOf(self)->send("TSDM"_fc, type); }

int32_t selDuplicate(ModuleData* self, int32_t ref) {
  const int32_t copy = int32_t(storeOf(self)->send("TSDD"_fc, ref));
  return copy != 0 ? copy : kAlmoNoMemory;
}
int selReplace(ModuleData* self, int32_t old, int32_t now) {
  if (old <= 0 || now <= 0) return kErrBadArgument;
  storeOf(self)->send("TSSw"_fc, old, now);
  return 0;
}

// The chooser's words, one u32 block each on the selector.
template <uint32_t Key>
int selGetWord(ModuleData* self, int32_t selector) {
  uint8_t b[4] = {};
  ModuleData* st = storeOf(self);
  if (st->send("TSBz"_fc, selector, Key) != 4 || st->send("TSBR"_fc, selector, Key, b, 4) != 0) return 0;
  return int(GetLE32(b));
}
template <uint32_t Key>
int selSetWord(ModuleData* self, int32_t selector, int32_t v) {
  uint8_t b[4];
  PutLE32(b, uint32_t(v));
  return int(storeOf(self)->send("TSBW"_fc, selector, Key, b, 4));
}

// 'GtFN' (selector): the first condition of kind 'CNme' in the include list, or 0.
int32_t selNameCondition(ModuleData* self, int32_t selector) {
  ModuleData* st = storeOf(self);
  for (int i = 0, n = int(st->send("TSLC"_fc, selector, kIncludeList)); i < n; ++i) {
    const int32_t e = int32_t(st->send("TSLE"_fc, selector, kIncludeList, i));
    if (uint32_t(st->send("TSDT"_fc, e)) == kNameKind && CondController(st, e)) return e;
  }
  return 0;
}

int selApply(ModuleData* self, int32_t selector, ModuleData* tree, uint32_t mark, int32_t view) {
  if (view == 2) {
    const int32_t name = selector > 0 ? selNameCondition(self, selector) : 0;
    return name > 0 ? ApplyOne(storeOf(self), name, tree, mark) : kErrBadArgument;
  }
  if (view == 1) selector = selGetWord<kPickKey>(self, selector);
  if (selector <= 0 || (view != 0 && view != 1)) return kErrBadArgument;
  return Apply(storeOf(self), selector, tree, 0, Marking(tree, mark));
}

void SelectorsClassBuild(ClassData* cls) {
  const struct {
    uint32_t sel;
    Handler h;
  } table[] = {
      {"Setu"_fc, Hnd<selSetup>},  {"CSCr"_fc, Hnd<selCreate>}, {"CSST"_fc, Hnd<selSummary>}, {"IsCn"_fc, Hnd<selIsCondition>},         {"Gsig"_fc, Hnd<selSig>}, {"SGTR"_fc, Hnd<selTypeRef>},
      {"CndH"_fc, Hnd<selEntries>}, {"CndI"_fc, Hnd<selInsert>},              {"CndR"_fc, Hnd<selRemove>},
      {"Cdup"_fc, Hnd<selDuplicate>}, {"Crpl"_fc, Hnd<selReplace>},           {"GTFW"_fc, Hnd<selGetWord<kViewKey>>},
      {"SLFW"_fc, Hnd<selSetWord<kViewKey>>}, {"RdFS"_fc, Hnd<selGetWord<kPickKey>>},
      {"WrFS"_fc, Hnd<selSetWord<kPickKey>>}, {"TsSl"_fc, Hnd<selApply>},     {"GtFN"_fc, Hnd<selNameCondition>},
  };
  for (const auto& e : table) ModDefine(cls, e.sel, e.h);
}

void SelectorsBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@SLS"_fc, 0, 0, SelectorsClassBuild, &gSelectorsClass);
}
ModuleData* gSelectorsBoot = MakeBoot("@Csp"_fc, SelectorsBootProc);

// 'Tslt' (selectors module's controller, selector, mark): the controller's 'TsSl' on
// this tree in the view the selector keeps, as its chooser showed it.
int treSelect(ModuleData* self, ModuleData* module, int32_t selector, uint32_t mark) {
  if (!module) return kTreeBadRef;
  return int(module->send("TsSl"_fc, selector, self, mark, module->send("GTFW"_fc, selector)));
}
}  // namespace

int SelectorTakes(ModuleData* store, int32_t selector, ModuleData* tree, std::unordered_set<int32_t>* out,
                  int depth) {
  if (!out) return kErrBadArgument;
  return Apply(store, selector, tree, depth, [out](int32_t r, bool take) {
    if (take) out->insert(r);
  });
}

void TreeSelectDefine(ClassData* cls) { ModDefine(cls, "Tslt"_fc, Hnd<treSelect>); }
