// The seed maker (seedmake.h).
#include "seedmake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "almo/almoskr.h"
#include "almo/almoskrv.h"
#include "almo/almotod.h"
#include "foreman/scripts.h"
#include "footing/footing.h"
#include "hostio/folderloc.h"
#include "instance.h"
#include "mainstore.h"
#include "operation.h"
#include "settings.h"
#include "spine/debuglog.h"
#include "spine/objects.h"
#include "tree/selector.h"
#include "vaults/arcrec.h"
#include "vaults/atra.h"
#include "windisk/cinwin.h"
#include "windisk/pcpro.h"
#include "windisk/localcon.h"
#include "windisk/pcproloc.h"
#include "windisk/pcvolrec.h"
#include "windisk/vrpro.h"
#include "network/netstation.h"
#include "hfsdisk/macpro.h"
#include "hfsdisk/netconnmac.h"

namespace {

constexpr uint32_t kSetClasses = 6;  // sets of either document class
constexpr char kSetExtension[] = ".kbf";      // a file set's data file
constexpr char kCatalogExtension[] = ".kbc";  // a removable-disk or tape set's catalog file
constexpr char kRunExtension[] = ".krun";
constexpr char kVerifySuffix[] = " verify";  // the set's verify document: "<set name> verify.krun"
constexpr uint32_t kSetsGlobal = "PArc"_fc;  // the provider tree's storage sets
constexpr int32_t kRestoreNewFolder = 2;  // restore into a new folder under the destination
constexpr int32_t kRestoreFlat = 3;       // the same, every file in that one folder
constexpr char16_t kAllFiles[] = u"All Files";  // the selector both scripts use
constexpr int32_t kStationVolumeAttribute = 0x100;  // the provider-tree attribute of a volume entry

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

int gFailStep = 0;  // the step a test makes fail, 0 none

// What a seed made on disk, taken away again, newest first, when the seed fails.
class Undo {
 public:
  void File(const std::string& path) { made_.push_back({path, false}); }
  // Makes folder and its missing parents (mode 0777 less the umask), each noted: true,
  // or false with *error.
  bool Folders(const std::string& folder, std::string* error) {
    std::vector<std::filesystem::path> missing;
    std::filesystem::path at(folder);
    if (!at.has_filename()) at = at.parent_path();  // a trailing '/'
    for (; !at.empty() && !exists(at.string()); at = at.parent_path()) {
      missing.push_back(at);
      if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (mkdir(it->c_str(), 0777) != 0) {
        if (errno == EEXIST && isFolder(it->string())) continue;  // "x/.." once x is made
        *error = std::string("cannot make the folder ") + it->string() + ": " + std::strerror(errno);
        return false;
      }
      made_.push_back({it->string(), true});
    }
    if (!isFolder(folder)) {
      *error = "the folder " + folder + " is not a folder";
      return false;
    }
    return true;
  }
  // Takes away what was made: files, then the folders made (each empty by then).
  void Run() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (it->second ? rmdir : unlink)(it->first.c_str());
    made_.clear();
  }

 private:
  std::vector<std::pair<std::string, bool>> made_;  // path, a folder
};

// Counts the seed's steps; the one a test names fails.
struct Steps {
  int done = 0;
  // True to go on; false with *error when this is the step to fail.
  bool Next(std::string* error) {
    if (++done != gFailStep) return true;
    *error = "step " + std::to_string(done) + " failed (made to fail)";
    return false;
  }
};

// Writes the script's run document in the documents folder through a new file beside
// it renamed over it (mode 0644): true, or false with *error.
bool writeDocument(const SeedPlan& plan, const std::string& script, const std::string& text, Undo* undo,
                   std::string* error) {
  if (StoreWriteFile(plan.documents, script + kRunExtension, text.data(), text.size(), 0644) == 0) {
    undo->File(runDocument(plan, script));
    return true;
  }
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
  ModuleData* clients = nullptr;        // the client stations, with a client folder
  ModuleData* clientVolumes = nullptr;  // their volumes' records, with a client folder
  ModuleData* macClients = nullptr;     // the Mac client stations, with a client volume
  ModuleData* macVolumes = nullptr;     // their volumes' records, with a client volume
};

// The restore script of a further client: the restore's name, then the client's.
std::string clientRestoreName(const SeedPlan& plan, const SeedPlan::Client& c) {
  return plan.restoreName + " " + c.name;
}

// The plan with a further client's keys in place of the first one's.
SeedPlan clientOf(const SeedPlan& plan, const SeedPlan::Client& c) {
  SeedPlan one = plan;
  one.clientName = c.name, one.clientAddress = c.address, one.clientKey = c.key, one.clientPort = c.port;
  one.clientFolder = c.folder, one.clientRestoreFolder = c.restoreFolder;
  return one;
}

// The plan's client is a Mac, named by its volumes.
bool macPlan(const SeedPlan& plan) { return !plan.clientVolume.empty() || !plan.clientRestoreVolume.empty(); }

bool clientPlan(const SeedPlan& plan) {
  return !plan.clientFolder.empty() || !plan.clientRestoreFolder.empty() || macPlan(plan);
}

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

bool findClientParts(ModuleData* store, Parts* p, std::string* error) {
  p->clients = module(store, kClientsModule);
  p->clientVolumes = module(store, kClientVolumesSig);
  p->macClients = module(store, kNetRespMacModule);
  p->macVolumes = module(store, kMacProModule);
  if (p->clients && p->clientVolumes && p->macClients && p->macVolumes) return true;
  *error = "the main store has no client stations module";
  return false;
}

// Why a new set of name (with catalog, a removable-disk or tape set) cannot have its data
// file (its catalog file) at file: 0, or the code with *why.
int setRefusal(const Parts& p, const std::string& name, const std::string& file, bool catalog, std::string* why) {
  auto no = [why](int code, std::string text) {
    *why = std::move(text);
    return code;
  };
  TString set = TString::FromUtf8(name);
  if (p.sets->send("ApLt"_fc, kSetClasses, 0, &set, uint64_t(0)))
    return no(kErrExists, "a storage set named '" + name + "' exists already");
  const std::filesystem::path at(file);
  const std::string named = name + (catalog ? kCatalogExtension : kSetExtension);
  if (at.filename().string() != named)
    return no(kErrBadName, "the set file must be named after the set: '" + named + "'");
  const std::string folder = at.parent_path().string();
  if (!isFolder(folder)) return no(kErrNotFound, "no folder " + folder + " for the set file");
  if (exists(file)) return no(kErrExists, "the set file " + file + " exists already");
  return 0;
}

// The first reason the plan cannot be made, checked before anything is made: 0, or
// the code with *why.
int refusal(const Parts& p, const SeedPlan& plan, std::string* why) {
  auto no = [why](int code, std::string text) {
    *why = std::move(text);
    return code;
  };
  // The scripts the seed makes, the duplicate when it names one.
  std::vector<const std::string*> scripts{&plan.backupName, &plan.restoreName};
  if (!plan.clientRestoreName.empty()) scripts.push_back(&plan.clientRestoreName);
  std::vector<std::string> clientRestores;
  for (const SeedPlan::Client& c : plan.moreClients) clientRestores.push_back(clientRestoreName(plan, c));
  for (const std::string& name : clientRestores) {
    if (const std::string why = SeedCheckName(name); !why.empty())
      return no(kErrBadName, "the restore script '" + name + "': " + why);
    scripts.push_back(&name);
  }
  if (!plan.duplicateName.empty()) scripts.push_back(&plan.duplicateName);
  if (!plan.transferName.empty()) scripts.push_back(&plan.transferName);
  for (const std::string* name : {&plan.setName, &plan.backupName, &plan.restoreName, &plan.duplicateName,
                                  &plan.transferName, &plan.transferSetName, &plan.serverName}) {
    if (!name->empty() && !SeedPlainName(*name)) return no(kErrBadName, "'" + *name + "' is not a plain name");
  }
  // Each script's name differs from those of the scripts before it (the optional
  // ones when named); a clash is told with the later script's text.
  const struct {
    const std::string* name;
    bool optional;
    const char* clash;
  } named[] = {
      {&plan.backupName, false, ""},
      {&plan.restoreName, false, "the backup and restore scripts have the same name"},
      {&plan.clientRestoreName, true, "the client's restore script has the name of another script"},
      {&plan.duplicateName, true, "the duplicate script has the name of another script"},
      {&plan.transferName, true, "the transfer script has the name of another script"},
      {&plan.serverName, true, "the server script has the name of another script"},
  };
  std::set<std::string> seen;
  for (const auto& n : named) {
    if (n.optional && n.name->empty()) continue;
    if (!seen.insert(*n.name).second) return no(kErrBadArgument, n.clash);
  }
  if (!plan.transferName.empty() && plan.transferSetName == plan.setName)
    return no(kErrBadArgument, "the transfer's set has the name of the set it copies");
  if (!plan.serverName.empty()) {
    TString n = TString::FromUtf8(plan.serverName);
    if (p.scripts->send("CSFd"_fc, &n))
      return no(kErrExists, "a script named '" + plan.serverName + "' exists already");
    for (const std::string& folder : plan.serverSources)
      if (!isFolder(folder)) return no(kErrNotFound, "the server source " + folder + " is not a folder");
  }
  for (const std::string* name : scripts) {
    TString n = TString::FromUtf8(*name);
    if (p.scripts->send("CSFd"_fc, &n)) return no(kErrExists, "a script named '" + *name + "' exists already");
  }
  if (const int r = setRefusal(p, plan.setName, plan.setFile, plan.diskSet || plan.tapeSet, why)) return r;
  if (!plan.transferName.empty()) {
    if (const int r = setRefusal(p, plan.transferSetName, plan.transferSetFile, false, why)) return r;
  }
  if (clientPlan(plan)) {
    TString n = TString::FromUtf8(plan.clientName);
    if (p.clients->send("nFSt"_fc, &n) || p.macClients->send("nFSt"_fc, &n))
      return no(kErrExists, "a client station named '" + plan.clientName + "' exists already");
  }
  for (const SeedPlan::Client& c : plan.moreClients) {
    TString n = TString::FromUtf8(c.name);
    if (p.clients->send("nFSt"_fc, &n) || p.macClients->send("nFSt"_fc, &n))
      return no(kErrExists, "a client station named '" + c.name + "' exists already");
  }
  if (plan.clientFolder.empty() && plan.clientVolume.empty() && !isFolder(plan.sourceFolder))
    return no(kErrNotFound, "the source folder " + plan.sourceFolder + " is not a folder");
  if (plan.clientRestoreFolder.empty() && exists(plan.restoreFolder) && !isFolder(plan.restoreFolder))
    return no(kErrExists, "the restore folder " + plan.restoreFolder + " is not a folder");
  if (!plan.duplicateName.empty() && exists(plan.duplicateFolder) && !isFolder(plan.duplicateFolder))
    return no(kErrExists, "the duplicate folder " + plan.duplicateFolder + " is not a folder");
  if (!plan.selectorName.empty()) {
    TString sel = TString::FromUtf8(plan.selectorName);
    if (p.selectors->send("CSFd"_fc, &sel))
      return no(kErrExists, "a selector named '" + plan.selectorName + "' exists already");
  }
  if (exists(plan.documents) && !isFolder(plan.documents))
    return no(kErrExists, "the documents folder " + plan.documents + " is not a folder");
  const std::string verifyName = plan.setName + kVerifySuffix;
  for (const std::string* name : scripts) {
    if (*name == verifyName)
      return no(kErrBadArgument,
                "a script may not be named '" + verifyName + "', the name of the set's verify document");
  }
  scripts.push_back(&verifyName);
  for (const std::string* name : scripts) {
    const std::string doc = runDocument(plan, *name);
    if (exists(doc)) return no(kErrExists, "the run document " + doc + " exists already");
  }
  return 0;
}

// Why a client cannot be reached, with what to do.
std::string unreachable(const SeedPlan& plan, intptr_t r) {
  const std::string at = plan.clientAddress.empty()
                             ? " found by its name on the local network"
                             : " at " + plan.clientAddress + " port " + std::to_string(plan.clientPort);
  if (macPlan(plan))
    return "cannot reach the Mac client '" + plan.clientName + "'" + at + " (error " + std::to_string(r) +
           "): start the Mac client there, pair it with this server (with what kestrum --id prints) and "
           "check the client's address and key (what the Mac client prints as its identity)";
  return "cannot reach the client '" + plan.clientName + "'" + at + " (error " + std::to_string(r) +
         "): start clientd there, pair it with this server (clientd --pair with what kestrum --id "
         "prints) and check the client's address and key (what clientd --id prints)";
}

// The client's own 16-byte identity and its platform, from its daemon's status answer
// on a connection to the endpoint: 0, or a link error.
intptr_t clientIdentity(const NetEndpoint& endpoint, uint8_t identity[16], uint32_t* platform) {
  auto* conn = FromWord<ModuleData*>(gNetConnClass->send("NwMU"_fc));
  if (!conn) return kErrBadArgument;
  intptr_t r = conn->send("Setu"_fc, &endpoint, 0, 0, nullptr);
  if (r == 0) r = conn->send("nSta"_fc);
  if (r == 0) std::memcpy(identity, NetConnOf(conn)->status.identity, 16);
  if (r == 0) *platform = NetConnOf(conn)->status.platform;
  conn->send("Dspo"_fc);
  return r;
}

// The plan's client station, added, with its drives listed through the client as
// records under it (*drives): its refnum, or 0 with *error (an unreachable client,
// with what to do).
int32_t addClient(const Parts& p, const SeedPlan& plan, RNList* drives, std::string* error) {
  NetStation s;
  s.name = TString::FromUtf8(plan.clientName);
  s.endpoint.address = plan.clientAddress;
  s.endpoint.port = plan.clientPort;
  s.endpoint.fingerprint = plan.clientKey;
  s.endpoint.name = plan.clientName;  // looked up when there is no address
  uint32_t platform = 0;
  if (const intptr_t r = clientIdentity(s.endpoint, s.identity, &platform)) {
    *error = unreachable(plan, r);
    return 0;
  }
  // A Mac is named by its volumes, a PC by its folders.
  const bool mac = macPlan(plan);
  if (mac != (platform == kNetPlatformMac)) {
    *error = mac ? "the client '" + plan.clientName + "' is not a Mac: name its folders with 'client folder' "
                   "and 'client restore folder'"
                 : "the client '" + plan.clientName + "' is a Mac: name its volumes with 'client volume' "
                   "and 'client restore volume'";
    return 0;
  }
  std::string hex;
  for (const uint8_t b : s.identity) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  const TString idText = TString::FromUtf8(hex);
  DebugLogf(0x302, "Host: the seed's client %s has the identity %s", &s.name, &idText);
  int32_t station = 0;
  if (const intptr_t r = (mac ? p.macClients : p.clients)->send("nAdS"_fc, &s, &station); r != 0 || station <= 0) {
    *error = "cannot add the client station '" + plan.clientName + "' (error " + std::to_string(r) + ")";
    return 0;
  }
  // Every usable drive of a PC, every volume on a Mac's desktop, through the store's client tracker.
  ModuleData* watcher = nullptr;
  if (mac) p.macVolumes->send("VpPo"_fc);
  (mac ? p.macVolumes : p.clientVolumes)->send("VpGL"_fc, station, &watcher);
  if (!watcher) {
    *error = "the main store has no tracker of client volumes";
    return 0;
  }
  const intptr_t r = mac ? watcher->send("VGtL"_fc, station, static_cast<TMemory*>(drives), 1, -1)
                         : watcher->send("VGtL"_fc, station, drives, 4, -1);
  if (r != 0) {
    *error = unreachable(plan, r);
    return 0;
  }
  return station;
}

// The station's drive records as this server holds them, for a message: each one's
// root and flags, and whether the client's listing took it (in kids).
std::string seenDrives(const Parts& p, int32_t station, const RNList& kids) {
  RNList all;
  p.tree->send("PoEL"_fc, station, &all, kStationVolumeAttribute, kStationVolumeAttribute, 0);
  std::string text;
  for (int32_t i = 0; i < all.Count(); ++i) {
    DbvData d;
    const int32_t rec = all.Enum(i);
    if (p.clientVolumes->send("VpFc"_fc, rec, &d) != 0) continue;
    char flags[16];
    std::snprintf(flags, sizeof flags, "%#x", unsigned(d.flags));
    const hostio::TPCString& root = d.volume.Root();
    text += std::string(text.empty() ? "" : ", ") +
            (root.Length() ? TString(root.Data(), size_t(root.Length())).ToUtf8() : std::string("no drive")) +
            " (flags " + flags + (kids.Find(rec) >= 0 ? ", listed)" : ", not listed)");
  }
  return text.empty() ? "none" : text;
}

// The volume of a client folder ("D:\\data") of the station: its drive's record for a
// drive's root, else a sub-volume under that record; its refnum, or 0 with *error.
int32_t clientVolume(const Parts& p, int32_t station, const RNList& kids, const std::string& folder,
                     std::string* error) {
  if (folder.size() < 3) {
    *error = "'" + folder + "' is not a client path";
    return 0;
  }
  const std::u16string path = TString::FromUtf8(folder).Str();
  std::u16string root = path.substr(0, 3);
  root[0] = char16_t(std::toupper(int(root[0])));
  int32_t drive = 0;
  for (int32_t i = 0; i < kids.Count() && !drive; ++i) {
    DbvData d;
    const int32_t rec = kids.Enum(i);
    if (p.clientVolumes->send("VpFc"_fc, rec, &d) == 0 && !(d.flags & kVolSubFlag) &&
        d.volume.Root() == hostio::TPCString(root.c_str()))
      drive = rec;
  }
  if (!drive) {
    *error = "the client has no drive " + folder.substr(0, 2) +
             " (its drive table names the drives it shares; the drives this server holds of it: " +
             seenDrives(p, station, kids) + ")";
    return 0;
  }
  std::u16string trimmed = path;
  while (trimmed.size() > 3 && trimmed.back() == u'\\') trimmed.pop_back();
  if (trimmed.size() == 3) return drive;
  hostio::TPCString text(trimmed.c_str());
  hostio::TPCFolderLoc loc;
  loc.SetPath(&text);
  const auto sub = int32_t(p.clientVolumes->send("VpSC"_fc, drive, &loc));
  if (sub <= 0)
    *error = "the client has no folder " + folder + ", or it cannot be opened: make it on the client (the seed "
             "makes no folder there) and seed again";
  return sub > 0 ? sub : 0;
}

// The record of the Mac volume named name among the station's volumes (kids): its
// refnum, or 0 with *error naming the volumes it has.
int32_t macVolume(const Parts& p, const SeedPlan& plan, const RNList& kids, const std::string& name,
                  std::string* error) {
  const TString want = TString::FromUtf8(name);
  std::string names;
  for (int32_t i = 0; i < kids.Count(); ++i) {
    MacVData v;
    if (p.macVolumes->send("VpFc"_fc, kids.Enum(i), &v) != 0) continue;
    if (v.name.Str() == want.Str() || v.volName.Str() == want.Str()) return kids.Enum(i);
    names += (names.empty() ? "" : ", ") + v.name.ToUtf8();
  }
  *error = "the Mac client '" + plan.clientName + "' has no volume named '" + name +
           "' (the volumes on its desktop: " + (names.empty() ? std::string("none") : names) + ")";
  return 0;
}

// Shows rec in the provider tree under the container named by the global key: false
// when refused.
bool show(const Parts& p, uint32_t global, int32_t rec) {
  const int32_t parent = int32_t(p.tree->send("PoGG"_fc, global));
  return p.tree->send("PmSR"_fc, parent, rec) == 0;
}

int32_t subvolume(const Parts& p, const std::string& folder, std::string* error) {
  return HostFolderVolume(p.local, folder, error);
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

// The controller of a seed condition's kind, and what it calls it.
struct CondKind {
  uint32_t kind;
  const char* what;
};
CondKind kindOf(SeedWhat what) {
  switch (what) {
    case SeedWhat::Name: return {kNameKind, "name"};
    case SeedWhat::Path: return {kCinWPathKind, "path"};
    case SeedWhat::Attribute: return {kCinWAttrKind, "attribute"};
    case SeedWhat::Accessed: return {kCinWDateKind, "last-access date"};
    case SeedWhat::Drive: return {kCinWDriveKind, "drive"};
  }
  return {0, "unknown"};
}

// A new condition as the seed names it: its record, or 0 with *error.
int32_t newCondition(ModuleData* store, const SeedCondition& c, std::string* error) {
  const CondKind k = kindOf(c.what);
  ModuleData* kind = module(store, k.kind);
  if (!kind) {
    *error = std::string("the main store has no ") + k.what + " conditions module";
    return 0;
  }
  const int32_t ref = int32_t(kind->send("ciCC"_fc, 0, 0));
  intptr_t r = ref > 0 ? 0 : -1;
  if (r == 0) {
    switch (c.what) {
      case SeedWhat::Name:
      case SeedWhat::Path: {
        const CndName name{c.match, 0, TString::FromUtf8(c.text)};
        r = kind->send("ciSD"_fc, ref, &name);
        break;
      }
      case SeedWhat::Attribute:
        r = kind->send("ciSD"_fc, ref, &c.attribute);
        break;
      case SeedWhat::Accessed: {
        // From the local midnight that starts the day.
        const CndDate date{c.match == kSeedSince ? kCndNotBefore : kCndBefore, 0,
                           TTreeDate::FromTDate(TCalendar(c.year, c.month, c.day).ToDate())};
        r = kind->send("ciSD"_fc, ref, &date);
        break;
      }
      case SeedWhat::Drive:
        r = kind->send("ciSD"_fc, ref, &c.drive);
        break;
    }
  }
  if (r != 0) {
    *error = std::string("cannot make a ") + k.what + " condition";
    return 0;
  }
  return ref;
}

// The selector the plan names: every include in one group (each must hold), every
// exclude a group of its own (any one leaves the file out). Its record, or 0 with *error.
int32_t seededSelector(ModuleData* store, const Parts& p, const SeedPlan& plan, std::string* error) {
  TString name = TString::FromUtf8(plan.selectorName);
  const int32_t sel = int32_t(p.selectors->send("CSCr"_fc, kSelectorType));
  const auto separator = [&] {
    return int32_t(store->send("TSDN"_fc, kGroupSeparator, 0, p.selectors->send("SdRR"_fc)));
  };
  const auto add = [&](uint32_t list, int32_t ref) {
    return ref > 0 && p.selectors->send("CndI"_fc, list, sel, ref, -1, 0) == 0;
  };
  // A list's first entry brings the separator that heads it.
  bool made = sel > 0;
  for (const SeedCondition& c : plan.includes) {
    if (!made) break;
    const int32_t ref = newCondition(store, c, error);
    if (!ref) return 0;
    made = add(kIncludeList, ref);
  }
  for (size_t i = 0; i < plan.excludes.size(); ++i) {
    const SeedCondition& c = plan.excludes[i];
    if (!made || (i > 0 && !add(kExcludeList, separator()))) {
      made = false;
      break;
    }
    const int32_t ref = newCondition(store, c, error);
    if (!ref) return 0;
    made = add(kExcludeList, ref);
  }
  if (!made || p.selectors->send("CSEL"_fc, sel, &name) != 0 || p.selectors->send("CSSS"_fc, sel, 1) != 0) {
    *error = "cannot make the selector '" + plan.selectorName + "'";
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

// Shows the providers, in order, in the script's part (a list of the kind): true, or
// false with *error.
bool fillPart(const Parts& p, int32_t s, uint32_t kind, uint32_t key, const std::vector<int32_t>& providers,
              std::string* error) {
  ModuleData* lists = kind == "ARC#"_fc ? p.setLists : p.volumes;
  const int32_t part = int32_t(p.scripts->send("CSMA"_fc, s, kind, key));
  RNList all;
  for (int32_t provider : providers) all.Add(provider);
  if (part <= 0 || lists->send("CSSH"_fc, part, &all) != 0) {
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

// The system-state parts `system state = yes` asks for: the registry (1), the COM+
// (2), Active Directory (4) and Certificate Services (8) databases.
constexpr intptr_t kSeedStateParts = 0xF;

// Gives the script its destination volume and mode: true, or false with *error.
bool setDestination(const Parts& p, int32_t s, int32_t mode, int32_t volume, const char* what, std::string* error) {
  const int32_t destination[2] = {mode, volume};
  uint8_t record[8];
  std::memcpy(record, destination, sizeof record);
  uint8_t stored[8] = {};
  if (p.scripts->send("SStD"_fc, s, record, "DVOL"_fc) != 0 || p.scripts->send("SGtD"_fc, s, stored) != 0 ||
      std::memcmp(stored, record, sizeof record) != 0) {
    *error = std::string("cannot give the ") + what + " script its destination";
    return false;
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

// The operation document verifying the set.
std::string verifyText(const SeedPlan& plan) {
  return std::string(kOperationMagic) + "\noperation = verify\nset = " + plan.setName + "\n";
}

// The local date of minute (minutes after midnight) on the calendar day of c.
TDate atMinute(TCalendar c, int minute) {
  c.SetTime(minute / 60, minute % 60, 0, 0);
  return c.ToDate();
}

// Gives the backup script its run schedule: one recurring run into the set at the
// plan's time, based on its first occurrence from now, so no run is due at once.
// True, or false with *error.
bool addSchedule(ModuleData* store, const Parts& p, int32_t back, int32_t set, const SeedSchedule& when,
                 std::string* error) {
  ModuleData* schedules = module(store, kSkruSig);
  const int32_t sched = schedules ? int32_t(p.scripts->send("CSMA"_fc, back, "SSCH"_fc, kScrSchedule)) : 0;
  const int32_t r = sched > 0 ? int32_t(schedules->send("SkMR"_fc)) : 0;
  RunInfo info;
  if (r <= 0 || schedules->send("SkGR"_fc, 0, r, &info) != 0) {
    *error = "cannot give the backup script its schedule";
    return false;
  }
  info.kind = when.every ? kRunDays : kRunWeekdays;
  info.count = when.every ? when.every : when.days;  // kRunWeekdays: every week (day 0)
  info.day = 0;
  info.action = 0;
  info.thread = set;
  TDate now, first;
  now.SetToCurrent();
  TCalendar day = TCalendar::FromDate(now);
  if (atMinute(day, when.minute) < now) day.AddDays(1);
  info.date = atMinute(day, when.minute);
  if (RunWhen(info, info.date, &first) != 0) {
    *error = "the backup's schedule never runs";
    return false;
  }
  // The first run's local time differs from the rule's where a spring change skips it.
  const TCalendar local = TCalendar::FromDate(first);
  info.date = first;
  info.skipped = local.Hour() * 60 + local.Minute() == when.minute ? 0 : uint16_t(when.minute + 1);
  if (schedules->send("SkSR"_fc, sched, r, &info) != 0 || schedules->send("SkAR"_fc, sched, r) != 0) {
    *error = "cannot give the backup script its schedule";
    return false;
  }
  return true;
}

// Gives the server script its time-of-day window: every day from windowStart to
// windowStop, or always open. True, or false with *error.
bool serverWindow(ModuleData* store, const Parts& p, int32_t trig, const SeedPlan& plan, std::string* error) {
  ModuleData* tod = module(store, kTodSig);
  const int32_t t = tod ? int32_t(p.scripts->send("CSMA"_fc, trig, "TOFU"_fc, kScrTimeOfDay)) : 0;
  TodInfo window;
  window.flags = plan.windowStart < 0 ? kTodAlways : kTodByTable;
  for (int d = 0; d < 7 && plan.windowStart >= 0; ++d) {
    window.start[d] = plan.windowStart;
    window.stop[d] = plan.windowStop;
  }
  if (t <= 0 || tod->send("ToSI"_fc, t, &window) != 0) {
    *error = "cannot give the server script its window";
    return false;
  }
  return true;
}

// A unique id no known set has, in the form a set gives itself (its creation second
// on the Mac clock, which a set's media and trees hold as 32 bits). A set's own is
// shared by another set made in the same second, which the tracker would take for
// the same set.
uint64_t freeId(const Parts& p) {
  TDate now;
  now.SetToCurrent();
  uint64_t id = now.ToMacDateTime();
  while (p.sets->send("ApLt"_fc, kSetClasses, 0, nullptr, id)) ++id;
  return id;
}

// A storage set of name, of kind (a file, removable-disk or tape set), saved silently
// as file (its data file, or its catalog file), and shown: its refnum, or a code (not
// above 0) with *error. Its unique id: the given one, 0 its own.
int32_t makeSet(const Parts& p, uint32_t kind, const std::string& name, const std::string& file, uint64_t id,
                Undo* undo, Steps* step, std::string* error) {
  if (!step->Next(error)) return kErrBadArgument;
  ArcMakeParms parms;
  parms.uniqueId = id;
  parms.kind = kind;
  parms.name = TString::FromUtf8(name);
  parms.folder = TFolderLoc(TString::FromUtf8(std::filesystem::path(file).parent_path().string()));
  ModuleData* tracker = FromWord<ModuleData*>(p.sets->send("ApCl"_fc));
  const intptr_t set = tracker ? tracker->send(kAtraSaveArc, &parms, 0, -1, 0) : kErrNotFound;
  if (set <= 0) {
    *error = "cannot make the storage set " + file + " (error " + std::to_string(set) + ")";
    return set ? int32_t(set) : kErrNotFound;
  }
  undo->File(file);
  if (!step->Next(error)) return kErrBadArgument;
  if (!show(p, kSetsGlobal, int32_t(set))) {
    *error = "cannot show the storage set " + name;
    return kErrBadArgument;
  }
  return int32_t(set);
}

// Makes what the plan names, each step after the last; what it makes on disk is
// noted in undo. 0, or a code with *error.
int make(ModuleData* store, const Parts& p, const SeedPlan& plan, Undo* undo, std::string* error) {
  Steps step;
  const uint32_t kind = plan.tapeSet ? kArcKindTape : plan.diskSet ? kArcKindDisk : kArcKindFile;
  const int32_t set = makeSet(p, kind, plan.setName, plan.setFile, freeId(p), undo, &step, error);
  if (set <= 0) return set;
  RNList drives;
  int32_t station = 0;
  if (clientPlan(plan) && (!step.Next(error) || !(station = addClient(p, plan, &drives, error)))) return kErrNotFound;
  if (plan.clientRestoreFolder.empty() && (!step.Next(error) || !undo->Folders(plan.restoreFolder, error)))
    return kErrAccess;
  if (!step.Next(error)) return kErrNotFound;
  const int32_t source = !plan.clientVolume.empty() ? macVolume(p, plan, drives, plan.clientVolume, error)
                         : plan.clientFolder.empty() ? subvolume(p, plan.sourceFolder, error)
                                                     : clientVolume(p, station, drives, plan.clientFolder, error);
  if (!source || !step.Next(error)) return kErrNotFound;
  const int32_t target = plan.clientRestoreFolder.empty() ? subvolume(p, plan.restoreFolder, error)
                                                          : clientVolume(p, station, drives, plan.clientRestoreFolder, error);
  if (!target) return kErrNotFound;
  // Further clients: their folders backed up too, each restored onto its own client.
  std::vector<int32_t> sources{source}, targets{target};
  // A Mac's volume restored onto by a second restore script, into a new folder.
  int32_t macTarget = 0;
  if (!plan.clientRestoreVolume.empty() &&
      (!step.Next(error) || !(macTarget = macVolume(p, plan, drives, plan.clientRestoreVolume, error))))
    return kErrNotFound;
  for (const SeedPlan::Client& c : plan.moreClients) {
    const SeedPlan one = clientOf(plan, c);
    RNList theirs;
    const int32_t other = step.Next(error) ? addClient(p, one, &theirs, error) : 0;
    if (!other) return kErrNotFound;
    sources.push_back(step.Next(error) ? clientVolume(p, other, theirs, c.folder, error) : 0);
    targets.push_back(sources.back() && step.Next(error) ? clientVolume(p, other, theirs, c.restoreFolder, error) : 0);
    if (!targets.back()) return kErrNotFound;
  }

  // Backup: the source folder into the set, with a snapshot, compressed and verified
  // as the plan says (the snapshot and verify options are on at 0, compression and
  // moving at 1).
  if (!step.Next(error)) return kErrBadArgument;
  const int32_t selector =
      plan.selectorName.empty() ? allFiles(store, p, error) : seededSelector(store, p, plan, error);
  if (!selector || !step.Next(error)) return kErrBadArgument;
  const int32_t back = newScript(store, p, kScrBackup, plan.backupName, selector, error);
  if (!back || !step.Next(error) || !fillPart(p, back, "VOL#"_fc, kScrSourceVols, sources, error) ||
      !step.Next(error) || !fillPart(p, back, "ARC#"_fc, kScrDestSets, {int32_t(set)}, error) ||
      !step.Next(error) ||
      !setOptions(p, back,
                  {{"Snap"_fc, 0}, {"Comp"_fc, plan.compression}, {"Very"_fc, !plan.verify},
                   {"Move"_fc, plan.backupMove}, {"NT10"_fc, plan.systemState ? kSeedStateParts : 0}},
                  error) ||
      (plan.linkSpeed > 0 && !setOptions(p, back, {{"NuST"_fc, plan.linkSpeed}}, error)))
    return kErrBadArgument;
  if (plan.schedule.minute >= 0 &&
      (!step.Next(error) || !addSchedule(store, p, back, int32_t(set), plan.schedule, error)))
    return kErrBadArgument;

  // Restore: the set's latest snapshot into the restore folder, in the plan's mode;
  // with further clients, each client's latest snapshot onto that client.
  const int32_t mode = plan.restoreMode >= 0 ? plan.restoreMode : plan.flatRestore ? kRestoreFlat : kRestoreNewFolder;
  std::vector<std::pair<std::string, int32_t>> restores;  // the scripts' names and refnums
  const size_t folders = targets.size();
  if (macTarget) targets.push_back(macTarget);
  for (size_t i = 0; i < targets.size(); ++i) {
    const bool onMac = i == folders;
    const std::string name = i == 0   ? plan.restoreName
                             : onMac ? plan.clientRestoreName
                                     : clientRestoreName(plan, plan.moreClients[i - 1]);
    if (!step.Next(error)) return kErrBadArgument;
    const int32_t rest = newScript(store, p, kScrRestore, name, selector, error);
    if (!rest || !step.Next(error)) return kErrBadArgument;
    SnapBlock snap;
    snap.setRefnum = int32_t(set);
    snap.snapRefnum = 0;
    if (folders > 1) snap.clientName = TString::FromUtf8(i == 0 ? plan.clientName : plan.moreClients[i - 1].name);
    const int32_t from = int32_t(p.scripts->send("CSMA"_fc, rest, "ARC#"_fc, kScrSourceSets));
    if (from <= 0 || p.setLists->send("ASSn"_fc, from, &snap) != 0) {
      *error = "cannot give the restore script its storage set";
      return kErrBadArgument;
    }
    if (!step.Next(error) || !setDestination(p, rest, onMac ? kRestoreNewFolder : mode, targets[i], "restore", error) ||
        !setOptions(p, rest, {{"NT12"_fc, plan.systemState ? kSeedStateParts : 0}}, error))
      return kErrBadArgument;
    restores.push_back({name, rest});
  }

  // Duplicate: the source folder onto the duplicate folder, in its mode, verified and
  // moved as the plan says ('Very' on at 0, 'Move' at 1).
  int32_t dup = 0;
  if (!plan.duplicateName.empty()) {
    if (!step.Next(error) || !undo->Folders(plan.duplicateFolder, error)) return kErrAccess;
    const int32_t copy = step.Next(error) ? subvolume(p, plan.duplicateFolder, error) : 0;
    if (!copy || !step.Next(error)) return kErrNotFound;
    dup = newScript(store, p, kScrDuplicate, plan.duplicateName, selector, error);
    if (!dup || !step.Next(error) || !fillPart(p, dup, "VOL#"_fc, kScrSourceVols, {source}, error) ||
        !step.Next(error) || !setDestination(p, dup, plan.duplicateMode, copy, "duplicate", error) ||
        !step.Next(error) ||
        !setOptions(p, dup, {{"Very"_fc, !plan.duplicateVerify}, {"Move"_fc, plan.duplicateMove}}, error))
      return kErrBadArgument;
  }

  // Transfer: the set's sessions, with their snapshots unless the plan says no
  // ('CSnp' on at 1), into the second set.
  int32_t xfer = 0, copy = 0;
  if (!plan.transferName.empty()) {
    copy = makeSet(p, kArcKindFile, plan.transferSetName, plan.transferSetFile, freeId(p), undo, &step, error);
    if (copy <= 0) return copy;
    xfer = step.Next(error) ? newScript(store, p, kScrTransfer, plan.transferName, selector, error) : 0;
    if (!xfer || !step.Next(error) || !fillPart(p, xfer, "ARC#"_fc, kScrSourceSets, {int32_t(set)}, error) ||
        !step.Next(error) || !fillPart(p, xfer, "ARC#"_fc, kScrDestSets, {copy}, error) || !step.Next(error) ||
        !setOptions(p, xfer, {{"CSnp"_fc, !plan.copySnapshots}}, error))
      return kErrBadArgument;
  }

  // Backup server: the source folder and the server's own sources, backed up into
  // the set and the transfer's set, in its window.
  if (!plan.serverName.empty()) {
    std::vector<int32_t> sources{source};
    for (const std::string& folder : plan.serverSources) {
      const int32_t v = step.Next(error) ? subvolume(p, folder, error) : 0;
      if (!v) return kErrNotFound;
      if (std::find(sources.begin(), sources.end(), v) == sources.end()) sources.push_back(v);
    }
    std::vector<int32_t> sets{int32_t(set)};
    if (copy > 0) sets.push_back(copy);
    const int32_t trig = step.Next(error) ? newScript(store, p, kScrServer, plan.serverName, selector, error) : 0;
    if (!trig || !step.Next(error) || !fillPart(p, trig, "VOL#"_fc, kScrSourceVols, sources, error) ||
        !step.Next(error) || !fillPart(p, trig, "ARC#"_fc, kScrDestSets, sets, error) || !step.Next(error) ||
        (plan.serverInterval && !setOptions(p, trig, {{"BkIn"_fc, plan.serverInterval}}, error)) ||
        (plan.serverRetry && !setOptions(p, trig, {{"BkRI"_fc, plan.serverRetry}}, error)) ||
        !step.Next(error) || !serverWindow(store, p, trig, plan, error))
      return kErrBadArgument;
  }

  if (!step.Next(error) || !undo->Folders(plan.documents, error) || !step.Next(error) ||
      !writeDocument(plan, plan.backupName, runText(p, back, int32_t(set)), undo, error) || !step.Next(error) ||
      !std::all_of(restores.begin(), restores.end(),
                   [&](const auto& r) {
                     return writeDocument(plan, r.first, runText(p, r.second, 0), undo, error) && step.Next(error);
                   }) ||
      (dup && (!writeDocument(plan, plan.duplicateName, runText(p, dup, 0), undo, error) || !step.Next(error))) ||
      (xfer && (!writeDocument(plan, plan.transferName, runText(p, xfer, 0), undo, error) || !step.Next(error))) ||
      !writeDocument(plan, plan.setName + kVerifySuffix, verifyText(plan), undo, error))
    return kErrAccess;
  return step.Next(error) ? 0 : kErrAccess;
}

}  // namespace

void HostSeedFailAtStep(int step) { gFailStep = step; }

int32_t HostFolderVolume(ModuleData* local, const std::string& folder, std::string* error) {
  const std::u16string path = HostWindowsPath(folder);
  if (path.empty()) {
    *error = "the folder " + folder + " is on no drive of the drive table";
    return 0;
  }
  hostio::TPCFolderLoc loc;
  hostio::TPCString text(path.c_str());
  loc.SetPath(&text);
  int info = 0;
  const int32_t volume = VolumeRecordOf(local, loc, &info);
  // A drive's own root is the drive's record; a folder below it, a subvolume.
  const int32_t sub = volume <= 0 ? 0 : loc.IsRoot() ? volume : int32_t(local->send("VpSC"_fc, volume, &loc));
  if (sub <= 0) {
    *error = "cannot define the folder " + folder + " as a volume (error " + std::to_string(info) + ")";
    return 0;
  }
  return sub;
}

int HostSeed(ModuleData* store, const SeedPlan& plan, std::string* error) {
  error->clear();
  if (!store || store != HostMainStore()) {
    *error = "no main store is open";
    return kErrBadArgument;
  }
  Parts p;
  if (!findParts(store, &p, error) || (clientPlan(plan) && !findClientParts(store, &p, error))) return kErrNotFound;
  if (const int r = refusal(p, plan, error)) return r;
  // Saved once, whole; a failure takes away what was made and drops the store's changes.
  HostMainStoreHoldSaves(true);
  Undo undo;
  int r = make(store, p, plan, &undo, error);
  HostMainStoreHoldSaves(false);
  if (r == 0 && (r = HostMainStoreSave()) != 0)
    *error = "cannot save the main store (error " + std::to_string(r) + ")";
  if (r == 0) return 0;
  undo.Run();
  std::string why;
  if (HostMainStoreRevert(&why) != 0) *error += "; " + why;
  return r;
}
