// The seed maker (seedmake.h).
#include "seedmake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "almo/almoskrv.h"
#include "foreman/scripts.h"
#include "footing/footing.h"
#include "hostio/folderloc.h"
#include "instance.h"
#include "mainstore.h"
#include "settings.h"
#include "spine/objects.h"
#include "tree/selector.h"
#include "vaults/arcrec.h"
#include "vaults/atra.h"
#include "windisk/pcpro.h"
#include "windisk/localcon.h"
#include "windisk/pcproloc.h"

namespace {

constexpr uint32_t kSetClasses = 6;  // sets of either document class
constexpr char kSetExtension[] = ".kbf";
constexpr char kRunExtension[] = ".krun";
constexpr uint32_t kSetsGlobal = "PArc"_fc;  // the provider tree's storage sets
constexpr int32_t kRestoreNewFolder = 2;  // restore into a new folder under the destination
constexpr int32_t kRestoreFlat = 3;       // the same, every file in that one folder
constexpr char16_t kAllFiles[] = u"All Files";  // the selector both scripts use

ModuleData* module(ModuleData* store, uint32_t sig) { return FromWord<ModuleData*>(store->send("TSGM"_fc, sig)); }

std::string runDocument(const SeedPlan& plan, const std::string& script) {
  return plan.documents + "/" + script + kRunExtension;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the script's run document in the documents folder through a new file beside
// it renamed over it (mode 0644): true, or false with *error.
bool writeDocument(const SeedPlan& plan, const std::string& script, const std::string& text, std::string* error) {
  if (StoreWriteFile(plan.documents, script + kRunExtension, text.data(), text.size(), 0644) == 0) return true;
  *error = "cannot write " + runDocument(plan, script) + ": " + std::strerror(errno);
  return false;
}

// The controllers the seed needs, all present, or false with *error naming the one missing.
struct Parts {
  ModuleData* scripts = nullptr;
  ModuleData* volumes = nullptr;
  ModuleData* setLists = nullptr;
  ModuleData* sets = nullptr;
  ModuleData* local = nullptr;
  ModuleData* tree = nullptr;
  ModuleData* selectors = nullptr;
  ModuleData* names = nullptr;  // the name conditions
};

bool findParts(ModuleData* store, Parts* p, std::string* error) {
  const struct {
    ModuleData** to;
    uint32_t sig;
    const char* what;
  } need[] = {{&p->scripts, kScriptsSig, "scripts"},
              {&p->volumes, "VOL#"_fc, "volume lists"},
              {&p->setLists, "ARC#"_fc, "storage set lists"},
              {&p->sets, "APR1"_fc, "storage sets"},
              {&p->local, kLocalVolumesSig, "local station"},
              {&p->tree, "PRO1"_fc, "provider tree"},
              {&p->selectors, kSelectorsModule, "selectors"},
              {&p->names, kNameKind, "name conditions"}};
  for (const auto& n : need) {
    *n.to = module(store, n.sig);
    if (!*n.to) {
      *error = std::string("the main store has no ") + n.what + " module";
      return false;
    }
  }
  return true;
}

// The first reason the plan cannot be made, checked before anything is made: 0, or
// the code with *why.
int refusal(const Parts& p, const SeedPlan& plan, std::string* why) {
  auto no = [why](int code, std::string text) {
    *why = std::move(text);
    return code;
  };
  if (plan.backupName == plan.restoreName)
    return no(kErrBadArgument, "the backup and restore scripts have the same name");
  for (const std::string* name : {&plan.backupName, &plan.restoreName}) {
    TString n = TString::FromUtf8(*name);
    if (p.scripts->send("CSFd"_fc, &n)) return no(kErrExists, "a script named '" + *name + "' exists already");
  }
  TString set = TString::FromUtf8(plan.setName);
  if (p.sets->send("ApLt"_fc, kSetClasses, 0, &set, uint64_t(0)))
    return no(kErrExists, "a storage set named '" + plan.setName + "' exists already");
  const std::filesystem::path file(plan.setFile);
  if (file.filename().string() != plan.setName + kSetExtension)
    return no(kErrBadName, "the set file must be named after the set: '" + plan.setName + kSetExtension + "'");
  const std::string folder = file.parent_path().string();
  if (!isFolder(folder)) return no(kErrNotFound, "no folder " + folder + " for the set file");
  if (exists(plan.setFile)) return no(kErrExists, "the set file " + plan.setFile + " exists already");
  if (!isFolder(plan.sourceFolder))
    return no(kErrNotFound, "the source folder " + plan.sourceFolder + " is not a folder");
  if (exists(plan.restoreFolder) && !isFolder(plan.restoreFolder))
    return no(kErrExists, "the restore folder " + plan.restoreFolder + " is not a folder");
  if (exists(plan.documents) && !isFolder(plan.documents))
    return no(kErrExists, "the documents folder " + plan.documents + " is not a folder");
  for (const std::string* name : {&plan.backupName, &plan.restoreName}) {
    const std::string doc = runDocument(plan, *name);
    if (exists(doc)) return no(kErrExists, "the run document " + doc + " exists already");
  }
  return 0;
}

// Shows rec in the provider tree under the container named by the global key: false
// when refused.
bool show(const Parts& p, uint32_t global, int32_t rec) {
  const int32_t parent = int32_t(p.tree->send("PoGG"_fc, global));
  return p.tree->send("PmSR"_fc, parent, rec) == 0;
}

// The local station's volume for the folder: a subvolume under the record of the drive
// that holds it, or that record for the drive's root: its refnum, or 0 with *error.
int32_t subvolume(const Parts& p, const std::string& folder, std::string* error) {
  const std::u16string path = HostWindowsPath(folder);
  if (path.empty()) {
    *error = "the folder " + folder + " is on no drive of the drive table";
    return 0;
  }
  hostio::TPCFolderLoc loc;
  hostio::TPCString text(path.c_str());
  loc.SetPath(&text);
  int info = 0;
  const int32_t volume = VolumeRecordOf(p.local, loc, &info);
  // A drive's own root is the drive's record; a folder below it, a subvolume.
  const int32_t sub = volume <= 0 ? 0 : loc.IsRoot() ? volume : int32_t(p.local->send("VpSC"_fc, volume, &loc));
  if (sub <= 0) {
    *error = "cannot define the folder " + folder + " as a volume (error " + std::to_string(info) + ")";
    return 0;
  }
  return sub;
}

// The selector named "All Files", made (a name condition "*" for every file) when the
// store has none: its record, or 0 with *error.
int32_t allFiles(ModuleData* store, const Parts& p, std::string* error) {
  TString name(kAllFiles);
  if (const intptr_t found = p.selectors->send("CSFd"_fc, &name)) return int32_t(found);
  const int32_t sel = int32_t(p.selectors->send("CSCr"_fc, kSelectorType));
  const int32_t separator =
      sel > 0 ? int32_t(store->send("TSDN"_fc, kGroupSeparator, 0, p.selectors->send("SdRR"_fc))) : 0;
  const int32_t every = sel > 0 ? int32_t(p.names->send("ciCC"_fc, 0, 0)) : 0;
  const CndName any{kCndWildcard, 0, TString(u"*")};
  if (sel <= 0 || separator <= 0 || every <= 0 || p.names->send("ciSD"_fc, every, &any) != 0 ||
      p.selectors->send("CndI"_fc, kIncludeList, sel, separator, -1, 0) != 0 ||
      p.selectors->send("CndI"_fc, kIncludeList, sel, every, -1, 0) != 0 ||
      p.selectors->send("CSEL"_fc, sel, &name) != 0 || p.selectors->send("CSSS"_fc, sel, 1) != 0) {
    *error = "cannot make the selector 'All Files'";
    return 0;
  }
  return sel;
}

// A new script of the type named name: its record, or 0 with *error.
int32_t newScript(ModuleData* store, const Parts& p, uint32_t type, const std::string& name, int32_t selector,
                  std::string* error) {
  const int32_t s = int32_t(p.scripts->send("CSCr"_fc, type));
  TString n = TString::FromUtf8(name);
  if (s <= 0 || p.scripts->send("CSEL"_fc, s, &n) != 0 || store->send("TSAS"_fc, s, kScrSelector, selector) != 0) {
    *error = "cannot make the script '" + name + "'";
    return 0;
  }
  return s;
}

// Shows the one provider in the script's part (a list of the kind): true, or false with *error.
bool fillPart(const Parts& p, int32_t s, uint32_t kind, uint32_t key, int32_t provider, std::string* error) {
  ModuleData* lists = kind == "ARC#"_fc ? p.setLists : p.volumes;
  const int32_t part = int32_t(p.scripts->send("CSMA"_fc, s, kind, key));
  RNList one;
  one.Add(provider);
  if (part <= 0 || lists->send("CSSH"_fc, part, &one) != 0) {
    *error = "cannot give a script its volumes or sets";
    return false;
  }
  return true;
}

bool setOptions(const Parts& p, int32_t s, std::initializer_list<std::pair<uint32_t, intptr_t>> values,
                std::string* error) {
  for (const auto& [key, value] : values) {
    if (p.scripts->send("SStO"_fc, s, kScrOptWord, key, value) != 0) {
      *error = "cannot set a script's options";
      return false;
    }
  }
  return true;
}

// The script's run document, as text the run mode reads.
std::string runText(const Parts& p, int32_t s, int32_t destination) {
  RunInfo run;
  run.thread = destination;
  TString text;
  p.scripts->send("SSvR"_fc, s, &run, &text);
  return text.ToUtf8();
}

int make(ModuleData* store, const Parts& p, const SeedPlan& plan, std::string* error) {
  // The storage set, saved silently beside its data file.
  ArcMakeParms parms;
  parms.kind = kArcKindFile;
  parms.name = TString::FromUtf8(plan.setName);
  parms.folder = TFolderLoc(TString::FromUtf8(std::filesystem::path(plan.setFile).parent_path().string()));
  ModuleData* tracker = FromWord<ModuleData*>(p.sets->send("ApCl"_fc));
  const intptr_t set = tracker ? tracker->send(kAtraSaveArc, &parms, 0, -1, 0) : kErrNotFound;
  if (set <= 0) {
    *error = "cannot make the storage set " + plan.setFile + " (error " + std::to_string(set) + ")";
    return set ? int(set) : kErrNotFound;
  }
  if (!show(p, kSetsGlobal, int32_t(set))) {
    *error = "cannot show the storage set " + plan.setName;
    return kErrBadArgument;
  }
  std::error_code ec;
  std::filesystem::create_directories(plan.restoreFolder, ec);
  if (ec) {
    *error = "cannot make the restore folder " + plan.restoreFolder + ": " + ec.message();
    return kErrAccess;
  }
  const int32_t source = subvolume(p, plan.sourceFolder, error);
  const int32_t target = source ? subvolume(p, plan.restoreFolder, error) : 0;
  if (!target) return kErrNotFound;

  // Backup: the source folder into the set, with a snapshot, compressed and verified
  // as the plan says (the snapshot and verify options are on at 0, compression at 1).
  const int32_t selector = allFiles(store, p, error);
  if (!selector) return kErrBadArgument;
  const int32_t back = newScript(store, p, kScrBackup, plan.backupName, selector, error);
  if (!back || !fillPart(p, back, "VOL#"_fc, kScrSourceVols, source, error) ||
      !fillPart(p, back, "ARC#"_fc, kScrDestSets, int32_t(set), error) ||
      !setOptions(p, back, {{"Snap"_fc, 0}, {"Comp"_fc, plan.compression}, {"Very"_fc, !plan.verify}}, error))
    return kErrBadArgument;

  // Restore: the set's latest snapshot into a new folder under the restore folder.
  const int32_t rest = newScript(store, p, kScrRestore, plan.restoreName, selector, error);
  if (!rest) return kErrBadArgument;
  SnapBlock snap;
  snap.setRefnum = int32_t(set);
  snap.snapRefnum = 0;
  const int32_t from = int32_t(p.scripts->send("CSMA"_fc, rest, "ARC#"_fc, kScrSourceSets));
  if (from <= 0 || p.setLists->send("ASSn"_fc, from, &snap) != 0) {
    *error = "cannot give the restore script its storage set";
    return kErrBadArgument;
  }
  int32_t destination[2] = {plan.flatRestore ? kRestoreFlat : kRestoreNewFolder, target};
  uint8_t record[8];
  std::memcpy(record, destination, sizeof record);
  uint8_t stored[8] = {};
  if (p.scripts->send("SStD"_fc, rest, record, "DVOL"_fc) != 0 || p.scripts->send("SGtD"_fc, rest, stored) != 0 ||
      std::memcmp(stored, record, sizeof record) != 0) {
    *error = "cannot give the restore script its destination";
    return kErrBadArgument;
  }

  std::filesystem::create_directories(plan.documents, ec);
  if (ec) {
    *error = "cannot make the documents folder " + plan.documents + ": " + ec.message();
    return kErrAccess;
  }
  if (!writeDocument(plan, plan.backupName, runText(p, back, int32_t(set)), error) ||
      !writeDocument(plan, plan.restoreName, runText(p, rest, 0), error))
    return kErrAccess;
  return 0;
}

}  // namespace

int HostSeed(ModuleData* store, const SeedPlan& plan, std::string* error) {
  error->clear();
  if (!store || store != HostMainStore()) {
    *error = "no main store is open";
    return kErrBadArgument;
  }
  Parts p;
  if (!findParts(store, &p, error)) return kErrNotFound;
  if (const int r = refusal(p, plan, error)) return r;
  const int r = make(store, p, plan, error);
  const int saved = HostMainStoreSave();
  if (r) return r;
  if (saved) *error = "cannot save the main store (error " + std::to_string(saved) + ")";
  return saved;
}
