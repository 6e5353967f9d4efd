// The restore operation (oprestore.h).
#include "oprestore.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "foreman/records.h"
#include "foreman/scripts.h"
#include "foreman/ximm.h"
#include "oplist.h"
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

ModuleData* module(ModuleData* store, uint32_t sig) { return FromWord<ModuleData*>(store->send("TSGM"_fc, sig)); }

// What the start holds; released by its end unless handed to the execution.
struct Held {
  ModuleData* providers = nullptr;
  int32_t setRef = 0, volumeRef = 0;
  ModuleData* set = nullptr;
  ModuleData* volume = nullptr;
  ModuleData* snapshot = nullptr;  // detached from the set: the operation's own
  ModuleData* restore = nullptr;
  ModuleData* destination = nullptr;
  ~Held() {
    for (ModuleData* t : {snapshot, restore, destination})
      if (t) t->send("Dspo"_fc);
    if (set) providers->send("PInC"_fc, setRef);
    if (volume) providers->send("PInC"_fc, volumeRef);
  }
};

bool isFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A live tree of the volume: 0 or the code.
intptr_t liveTree(Held& h, ModuleData** out) {
  const intptr_t r = h.providers->send("PoMg"_fc, "VRTM"_fc, h.volumeRef, out, 1);
  return r == 0 && !*out ? kErrNotSupported : r;
}

// The snapshot's files matched against the set's sessions, every file picked; the
// paths of those no session holds go to *notHeld and out of the tree. 0 or the code
// with *why.
intptr_t pickAndMatch(Held& h, const std::string& setName, std::vector<std::string>* notHeld, std::string* why) {
  ModuleData* tree = h.snapshot;
  tree->send("Tall"_fc, 0, kWorkMarks);
  tree->send("Tall"_fc, kSelected, 0);
  tree->send("Tsep"_fc, kSelected, 0, 1, 1);
  tree->send("Tmrm"_fc, kSelected, 0);
  RNList lost;
  intptr_t r = h.set->send("RMat"_fc, tree, kArcMatchTwoPass | kArcMatchKeep);
  if (r == 0) r = tree->send("Tghs"_fc, &lost, kArcMatchMark, 0, 0, 0);
  if (r != 0) {
    *why = "cannot match the snapshot against the sessions of " + setName + " (error " + std::to_string(r) + ")";
    return r;
  }
  for (int32_t i = 0; i < lost.Count(); ++i) {
    TString path;
    tree->send("Tmph"_fc, lost.Enum(i), &path, 2);
    notHeld->push_back(path.ToUtf8());
  }
  if (lost.Count()) {
    tree->send("Tmrm"_fc, kArcMatchMark, 0);
    tree->send("Tgc "_fc);
  }
  tree->send("Tall"_fc, 0, kWorkMarks);
  return 0;
}

}  // namespace

intptr_t OperationRestoreStart(ModuleData* store, int32_t setRef, const OperationPlan& plan,
                               OperationRestore* started, std::string* why) {
  Held h;
  h.providers = module(store, "PRO1"_fc);
  ModuleData* scripts = module(store, kScriptsSig);
  ModuleData* setLists = module(store, "ARC#"_fc);
  ModuleData* local = module(store, kLocalVolumesSig);
  ModuleData* converter = module(store, "FSUC"_fc);
  ClassData* restoreClass = SpineLookup(kImmediateRestoreSig);
  if (!h.providers || !scripts || !setLists || !local || !converter || !restoreClass) {
    *why = "the main store lacks what a restore needs";
    return kErrNotFound;
  }
  if (!isFolder(plan.destination)) {
    *why = "the destination " + plan.destination + " is not a folder";
    return kErrNotFound;
  }
  h.volumeRef = HostFolderVolume(local, plan.destination, why);
  if (!h.volumeRef) return kErrNotFound;
  h.setRef = setRef;
  if (const intptr_t r = h.providers->send("PInO"_fc, setRef, &h.set, kOpenQuietly); r != 0 || !h.set) {
    h.set = nullptr;
    *why = "cannot open the storage set " + plan.set + " (error " + std::to_string(r) + ")";
    return r ? r : kErrNotFound;
  }
  std::vector<OperationSnapshot> chosen;
  if (const intptr_t r = OperationChooseSnapshots(h.set, plan.set, plan, &chosen, why)) return r;
  const std::string session = OperationLocalTime(chosen[0].session);
  if (chosen.size() > 1) {
    *why = "the session of " + session + " of " + plan.set + " backed up " + std::to_string(chosen.size()) +
           " volumes: a restore takes one";
    return kErrBadArgument;
  }
  if (const intptr_t r = h.set->send("KTRq"_fc, chosen[0].refnum, kBorrower, &h.snapshot, 0); r != 0 || !h.snapshot) {
    h.snapshot = nullptr;
    *why = "cannot read the snapshot of " + session + " of " + plan.set + " (error " + std::to_string(r) + ")";
    return r ? r : kErrNotFound;
  }
  h.snapshot->send("HDet"_fc);
  const auto kind = uint32_t(h.snapshot->send("Tgcs"_fc));
  std::vector<std::string> notHeld;
  if (const intptr_t r = pickAndMatch(h, plan.set, &notHeld, why)) return r;
  if (const intptr_t r = h.providers->send("PInO"_fc, h.volumeRef, &h.volume, kOpenQuietly); r != 0 || !h.volume) {
    h.volume = nullptr;
    *why = "cannot open the folder " + plan.destination + " as a volume (error " + std::to_string(r) + ")";
    return r ? r : kErrNotFound;
  }
  intptr_t r = liveTree(h, &h.restore);
  if (r == 0) r = converter->send("FStc"_fc, h.snapshot, h.restore, kInteraction);
  if (r != 0) {
    *why = "cannot turn the snapshot into a tree of " + plan.destination + " (error " + std::to_string(r) + ")";
    return r;
  }
  // Update and replace look at the destination themselves; the other modes write into
  // a folder of their own beside what it holds.
  if (plan.mode != kModeUpdate && plan.mode != kModeReplace) {
    int32_t unreadable = 0;
    if ((r = liveTree(h, &h.destination)) == 0) r = h.destination->send("Tscn"_fc, 0, &unreadable);
    if (r != 0) {
      *why = "cannot read the folder " + plan.destination + " (error " + std::to_string(r) + ")";
      return r;
    }
  }
  // The script the execution reads its snapshot entry and destination from.
  const auto script = int32_t(scripts->send("CSCr"_fc, "IRST"_fc));
  TString name = TString::FromUtf8("Restore of " + plan.set);
  SnapBlock snap;
  snap.setRefnum = setRef;
  snap.snapRefnum = chosen[0].refnum;
  const int32_t destination[2] = {plan.mode, h.volumeRef};
  uint8_t record[8];
  std::memcpy(record, destination, sizeof record);
  const auto from = script > 0 ? int32_t(scripts->send("CSMA"_fc, script, "ARC#"_fc, kScrSourceSets)) : 0;
  if (script <= 0 || scripts->send("CSEL"_fc, script, &name) != 0 || from <= 0 ||
      setLists->send("ASSn"_fc, from, &snap) != 0 || scripts->send("SStD"_fc, script, record, "DVOL"_fc) != 0) {
    if (script > 0) store->send("TSDU"_fc, script);
    *why = "cannot make the restore's script";
    return kErrNoMemory;
  }
  ExreIBlock block;
  block.mode = plan.mode;
  block.storageSet = h.set;
  block.destinationVolume = h.volume;
  block.restoreTree = h.restore;
  block.destinationTree = h.destination;
  block.snapshotTreeKind = kind;
  block.storageSetRefnum = setRef;
  block.destinationRefnum = h.volumeRef;
  if ((r = restoreClass->send("ExIR"_fc, store, script, &block)) != 0) {
    store->send("TSDU"_fc, script);
    *why = "the restore did not start (error " + std::to_string(r) + ")";
    return r;
  }
  // The execution owns what the block named; the snapshot tree stays the operation's.
  h.set = h.volume = h.restore = h.destination = nullptr;
  started->script = script;
  started->session = session;
  started->notHeld = std::move(notHeld);
  return 0;
}

void OperationRestoreEnd(ModuleData* store, OperationRestore* started) {
  if (started->script > 0) store->send("TSDU"_fc, started->script);
  started->script = 0;
}
