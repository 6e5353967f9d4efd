// The restore and retrieve operations (oprestore.h).
#include "oprestore.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "foreman/records.h"
#include "foreman/scripts.h"
#include "foreman/ximm.h"
#include "foreman/xrv.h"
#include "oplist.h"
#include "oprun.h"
#include "seedmake.h"
#include "spine/kernel.h"
#include "tree/treeclass.h"
#include "vaults/arcmatch.h"
#include "vaults/arcrec.h"
#include "windisk/pcproloc.h"

namespace {

constexpr int kOpenQuietly = -1;             // 'PInO' mode: the open asks nothing
constexpr intptr_t kBorrower = "OpRs"_fc;    // the operation's tag as a borrower of snapshot trees
constexpr uint32_t kSelected = 2;
constexpr uint32_t kWorkMarks = 0x441;       // marks a restore tree must not bring along
constexpr int32_t kInteraction = -3;         // unattended: nothing is asked
constexpr int32_t kModeUpdate = 1, kModeReplace = 0;
constexpr uint32_t kRetrieveScript = "IRTV"_fc, kRestoreScript = "IRST"_fc;

ModuleData* module(ModuleData* store, uint32_t sig) { return FromWord<ModuleData*>(store->send("TSGM"_fc, sig)); }

bool isFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An opened set with its snapshot's tree, detached from the set (the operation's
// own); closed and disposed of unless handed on.
struct OpenSnapshot {
  ModuleData* providers = nullptr;
  int32_t setRef = 0;
  int32_t snapshotRef = 0;
  ModuleData* set = nullptr;
  ModuleData* tree = nullptr;
  std::string session;
  OpenSnapshot() = default;
  OpenSnapshot(const OpenSnapshot&) = delete;
  OpenSnapshot& operator=(const OpenSnapshot&) = delete;
  ~OpenSnapshot() {
    if (tree) tree->send("Dspo"_fc);
    if (set) providers->send("PInC"_fc, setRef);
  }
};

// The session of plan's local time that never saved a snapshot: no snapshot names it
// and it has no state session (its backup failed before saving them; a session whose
// snapshot was dropped keeps its state session and is not one). A session holding
// another's state is never one. The default date when there is none.
TDate sessionWithoutSnapshot(ModuleData* set, const OperationPlan& plan) {
  if (plan.latest) return TDate();
  std::vector<TDate> unsaved, states;
  for (intptr_t i = 0, n = set->send("RSCt"_fc, 1); i < n; ++i) {
    TDate d, state;
    if (set->send("RSEn"_fc, int32_t(i), &d) != 0) continue;
    const bool hasState = set->send("RSGS"_fc, &d, &state) == 0 && !state.IsDefault();
    if (hasState) states.push_back(state);
    if (!hasState && OperationSameSecond(d, plan.session)) unsaved.push_back(d);
  }
  for (const TDate& d : unsaved)
    if (std::find(states.begin(), states.end(), d) == states.end()) return d;
  return TDate();
}

// Borrows the tree of the session of date into *out as its own, standing for a
// snapshot: 0, or the code with *why.
intptr_t openSession(const TDate& date, const std::string& name, OpenSnapshot* out, std::string* why) {
  out->session = OperationLocalTime(date);
  if (const intptr_t r = out->set->send("RSRq"_fc, &date, kBorrower, &out->tree, 0); r != 0 || !out->tree) {
    out->tree = nullptr;
    *why = "cannot read the session of " + out->session + " of " + name + " (error " + std::to_string(r) + ")";
    return r ? r : kErrNotFound;
  }
  out->tree->send("HDet"_fc);
  return 0;
}

// Opens set refnum setRef (named name) and borrows the tree of the snapshot plan names
// (of one volume: a session of several is refused); a session of plan's time that
// never saved a snapshot lends its own tree, which holds the files it recorded. 0, or
// the code with *why.
intptr_t openSnapshot(ModuleData* providers, int32_t setRef, const std::string& name, const OperationPlan& plan,
                      OpenSnapshot* out, std::string* why) {
  out->providers = providers;
  out->setRef = setRef;
  if (const intptr_t r = providers->send("PInO"_fc, setRef, &out->set, kOpenQuietly); r != 0 || !out->set) {
    out->set = nullptr;
    *why = "cannot open the storage set " + name + " (error " + std::to_string(r) + ")";
    return r ? r : kErrNotFound;
  }
  std::vector<OperationSnapshot> chosen;
  if (const intptr_t r = OperationChooseSnapshots(out->set, name, plan, &chosen, why)) {
    const TDate session = r == kErrNotFound ? sessionWithoutSnapshot(out->set, plan) : TDate();
    if (session.IsDefault()) return r;
    why->clear();
    return openSession(session, name, out, why);
  }
  out->session = OperationLocalTime(chosen[0].session);
  if (chosen.size() > 1) {
    *why = "the session of " + out->session + " of " + name + " backed up " + std::to_string(chosen.size()) +
           " volumes: one is taken at a time";
    return kErrBadArgument;
  }
  out->snapshotRef = chosen[0].refnum;
  if (const intptr_t r = out->set->send("KTRq"_fc, out->snapshotRef, kBorrower, &out->tree, 0); r != 0 || !out->tree) {
    out->tree = nullptr;
    *why = "cannot read the snapshot of " + out->session + " of " + name + " (error " + std::to_string(r) + ")";
    return r ? r : kErrNotFound;
  }
  out->tree->send("HDet"_fc);
  return 0;
}

// The snapshot's files that patterns pick (every file when there are none) marked and
// matched against the set's sessions; the paths of those no session holds go to
// *notHeld and out of the tree. 0 and *picked, or the code with *why.
intptr_t pickAndMatch(const OpenSnapshot& s, const std::string& name, const std::vector<std::string>& patterns,
                      int32_t* picked, std::vector<std::string>* notHeld, std::string* why) {
  ModuleData* tree = s.tree;
  tree->send("Tall"_fc, 0, kWorkMarks | kSelected);
  if (patterns.empty()) {
    tree->send("Tall"_fc, kSelected, 0);
  } else {
    TreeNodes& t = *TreeNodeSpace(tree);
    t.Walk(0, [&](int32_t n) {
      if (n > 0 && OperationPicks(patterns, OperationNodeNames(t, n))) t.SetFlags(n, kSelected, 0);
    });
  }
  *picked = 0;
  TreeNodeSpace(tree)->Walk(0, [&](int32_t n) { *picked += n > 0 && (TreeNodeSpace(tree)->Flags(n) & kSelected); });
  if (*picked == 0) return 0;
  tree->send("Tsep"_fc, kSelected, 0, 1, 1);
  tree->send("Tmrm"_fc, kSelected, 0);
  RNList lost;
  intptr_t r = s.set->send("RMat"_fc, tree, kArcMatchTwoPass | kArcMatchKeep);
  if (r == 0) r = tree->send("Tghs"_fc, &lost, kArcMatchMark, 0, 0, 0);
  if (r != 0) {
    *why = "cannot match the snapshot against the sessions of " + name + " (error " + std::to_string(r) + ")";
    return r;
  }
  for (int32_t i = 0; i < lost.Count(); ++i) {
    TString path;
    tree->send("Tmph"_fc, lost.Enum(i), &path, 2);
    notHeld->push_back(name + ": " + path.ToUtf8());
  }
  if (lost.Count()) {
    tree->send("Tmrm"_fc, kArcMatchMark, 0);
    tree->send("Tgc "_fc);
  }
  tree->send("Tall"_fc, 0, kWorkMarks);
  return 0;
}

// The modules both operations use.
struct Modules {
  ModuleData* providers = nullptr;
  ModuleData* scripts = nullptr;
  ModuleData* setLists = nullptr;
  ModuleData* local = nullptr;
  ModuleData* converter = nullptr;
  bool Find(ModuleData* store, std::string* why) {
    providers = module(store, "PRO1"_fc);
    scripts = module(store, kScriptsSig);
    setLists = module(store, "ARC#"_fc);
    local = module(store, kLocalVolumesSig);
    converter = module(store, "FSUC"_fc);
    if (providers && scripts && setLists && local && converter) return true;
    *why = "the main store lacks what a restore needs";
    return false;
  }
};

// The destination folder's volume: its refnum, or 0 with *why.
int32_t destinationVolume(const Modules& m, const OperationPlan& plan, std::string* why) {
  if (!isFolder(plan.destination)) {
    *why = "the destination " + plan.destination + " is not a folder";
    return 0;
  }
  return HostFolderVolume(m.local, plan.destination, why);
}

// A script of the immediate kind the execution reads its name, source, destination
// and options from, kept until OperationRestoreEnd; 0 with *why when it cannot be made.
int32_t makeScript(ModuleData* store, const Modules& m, uint32_t type, const std::string& name, int32_t setRef,
                   int32_t snapshotRef, int32_t mode, int32_t volumeRef, bool minimal, std::string* why) {
  const auto script = int32_t(m.scripts->send("CSCr"_fc, type));
  TString text = TString::FromUtf8(name);
  const int32_t destination[2] = {mode, volumeRef};
  uint8_t record[8];
  std::memcpy(record, destination, sizeof record);
  bool made = script > 0 && m.scripts->send("CSEL"_fc, script, &text) == 0 &&
              m.scripts->send("SStD"_fc, script, record, "DVOL"_fc) == 0;
  if (made && setRef) {
    SnapBlock snap;
    snap.setRefnum = setRef;
    snap.snapRefnum = snapshotRef;
    const auto from = int32_t(m.scripts->send("CSMA"_fc, script, "ARC#"_fc, kScrSourceSets));
    made = from > 0 && m.setLists->send("ASSn"_fc, from, &snap) == 0;
  }
  if (made && minimal) made = m.scripts->send("SStO"_fc, script, kScrOptWord, "MinF"_fc, 1) == 0;
  if (made) return script;
  if (script > 0) store->send("TSDU"_fc, script);
  *why = "cannot make the script of the " + std::string(type == kRestoreScript ? "restore" : "retrieve");
  return 0;
}

}  // namespace

bool OperationPicks(const std::vector<std::string>& patterns, const std::vector<std::string>& names) {
  if (names.empty()) return false;
  std::string path;
  for (const std::string& name : names) path += (path.empty() ? "" : "/") + name;
  for (std::string p : patterns) {
    if (p.find('/') == std::string::npos) {
      if (fnmatch(p.c_str(), names.back().c_str(), 0) == 0) return true;
      continue;
    }
    if (p[0] == '/') p.erase(0, 1);
    if (fnmatch(p.c_str(), path.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

intptr_t OperationRestoreStart(ModuleData* store, int32_t setRef, const OperationPlan& plan,
                               OperationRestore* started, std::string* why) {
  Modules m;
  ClassData* restoreClass = SpineLookup(kImmediateRestoreSig);
  if (!m.Find(store, why) || !restoreClass) return kErrNotFound;
  const int32_t volumeRef = destinationVolume(m, plan, why);
  if (!volumeRef) return kErrNotFound;
  OpenSnapshot s;
  if (const intptr_t r = openSnapshot(m.providers, setRef, plan.set, plan, &s, why)) return r;
  const auto kind = uint32_t(s.tree->send("Tgcs"_fc));
  std::vector<std::string> notHeld;
  int32_t picked = 0;
  if (const intptr_t r = pickAndMatch(s, plan.set, {}, &picked, &notHeld, why)) return r;
  // The trees the restore takes, disposed of here unless it does.
  struct Trees {
    ModuleData* restore = nullptr;
    ModuleData* destination = nullptr;
    ModuleData* volume = nullptr;
    ModuleData* providers;
    int32_t volumeRef;
    ~Trees() {
      for (ModuleData* t : {restore, destination})
        if (t) t->send("Dspo"_fc);
      if (volume) providers->send("PInC"_fc, volumeRef);
    }
  } t{nullptr, nullptr, nullptr, m.providers, volumeRef};
  if (const intptr_t r = m.providers->send("PInO"_fc, volumeRef, &t.volume, kOpenQuietly); r != 0 || !t.volume) {
    t.volume = nullptr;
    *why = "cannot open the folder " + plan.destination + " as a volume (error " + std::to_string(r) + ")";
    return r ? r : kErrNotFound;
  }
  const auto liveTree = [&](ModuleData** out) {
    const intptr_t r = m.providers->send("PoMg"_fc, "VRTM"_fc, volumeRef, out, 1);
    return r == 0 && !*out ? kErrNotSupported : r;
  };
  intptr_t r = liveTree(&t.restore);
  if (r == 0) r = m.converter->send("FStc"_fc, s.tree, t.restore, kInteraction);
  if (r != 0) {
    *why = "cannot turn the snapshot into a tree of " + plan.destination + " (error " + std::to_string(r) + ")";
    return r;
  }
  // Update and replace look at the destination themselves; the other modes write into
  // a folder of their own beside what it holds.
  if (plan.mode != kModeUpdate && plan.mode != kModeReplace) {
    int32_t unreadable = 0;
    if ((r = liveTree(&t.destination)) == 0) r = t.destination->send("Tscn"_fc, 0, &unreadable);
    if (r != 0) {
      *why = "cannot read the folder " + plan.destination + " (error " + std::to_string(r) + ")";
      return r;
    }
  }
  const int32_t script = makeScript(store, m, kRestoreScript, "Restore of " + plan.set, setRef, s.snapshotRef,
                                    plan.mode, volumeRef, false, why);
  if (!script) return kErrNoMemory;
  ExreIBlock block;
  block.mode = plan.mode;
  block.storageSet = s.set;
  block.destinationVolume = t.volume;
  block.restoreTree = t.restore;
  block.destinationTree = t.destination;
  block.snapshotTreeKind = kind;
  block.storageSetRefnum = setRef;
  block.destinationRefnum = volumeRef;
  if ((r = restoreClass->send("ExIR"_fc, store, script, &block)) != 0) {
    store->send("TSDU"_fc, script);
    *why = "the restore did not start (error " + std::to_string(r) + ")";
    return r;
  }
  // The execution owns what the block named; the snapshot tree stays the operation's.
  s.set = nullptr;
  t.volume = t.restore = t.destination = nullptr;
  started->script = script;
  started->session = s.session;
  started->notHeld = std::move(notHeld);
  return 0;
}

intptr_t OperationRetrieveStart(ModuleData* store, const std::vector<int32_t>& setRefs, const OperationPlan& plan,
                                OperationRestore* started, std::string* why) {
  Modules m;
  if (!m.Find(store, why)) return kErrNotFound;
  const int32_t volumeRef = destinationVolume(m, plan, why);
  if (!volumeRef) return kErrNotFound;
  std::vector<std::unique_ptr<OpenSnapshot>> opened;
  std::vector<std::string> notHeld, sessions;
  for (size_t i = 0; i < setRefs.size(); ++i) {
    auto s = std::make_unique<OpenSnapshot>();
    const std::string& name = plan.sets[i];
    if (const intptr_t r = openSnapshot(m.providers, setRefs[i], name, plan, s.get(), why)) return r;
    int32_t picked = 0;
    if (const intptr_t r = pickAndMatch(*s, name, plan.files, &picked, &notHeld, why)) return r;
    if (picked == 0) continue;  // a set none of whose files is picked takes no part
    sessions.push_back(name + " " + s->session);
    opened.push_back(std::move(s));
  }
  if (opened.empty()) {
    *why = "no file of the snapshots matches";
    return kErrNotFound;
  }
  const int32_t script = makeScript(store, m, kRetrieveScript, "Retrieve", 0, 0, plan.mode, volumeRef,
                                    plan.minimalFolders, why);
  if (!script) return kErrNoMemory;
  // The dictionaries, the sets and the trees are the execution's from its set-up.
  ExrvIBlock block;
  block.mode = plan.mode;
  block.trees = new TDict();
  block.sets = new TDict();
  block.destinationRefnum = volumeRef;
  for (const auto& s : opened) {
    block.trees->Define(s->setRef, ToWord(s->tree));
    block.sets->Define(s->setRef, ToWord(s->set));
  }
  if (const intptr_t r = gRetrieveExecClass->send("ExIV"_fc, store, script, &block)) {
    delete block.trees;
    delete block.sets;
    store->send("TSDU"_fc, script);
    *why = "the retrieve did not start (error " + std::to_string(r) + ")";
    return r;
  }
  for (const auto& s : opened) s->set = s->tree = nullptr;
  started->script = script;
  for (const std::string& s : sessions) started->session += (started->session.empty() ? "" : ", ") + s;
  started->notHeld = std::move(notHeld);
  return 0;
}

void OperationRestoreEnd(ModuleData* store, OperationRestore* started) {
  if (started->script > 0) store->send("TSDU"_fc, started->script);
  started->script = 0;
}
