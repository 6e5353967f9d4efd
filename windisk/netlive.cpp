// '@NET' NetLiveTree: the network's networks, servers, shares and share folders
// as a live tree of folders, scanned one folder at a time.
#include "windisk/netlive.h"

#include <new>
#include <string>

#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/netrecords.h"
#include "hostio/windisk.h"
#include "spine/debuglog.h"
#include "spine/threads.h"
#include "tree/treeclass.h"
#include "windisk/textformat.h"
#include "windisk/treefat.h"
#include "windows/winfiles.h"

ClassData* gNetLiveTreeClass = nullptr;

using hostio::TNetResource;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using namespace netlive;

namespace {

constexpr int kCancelled = -1201;
constexpr int kLoginAccepted = -1203;
constexpr int kDenied = -1017;
constexpr int kEnumEnd = -1024;
constexpr int kNoNetworkAnswer = -1116;
constexpr unsigned kLogMemory = 0x603;  // area 'Vols', level 3
constexpr unsigned kLogAccess = 0x605;  // area 'Vols', level 5
constexpr int kAlertKind = 17;
constexpr int kMaxNameLength = 255;

// The instance data, made at 'Setu' and freed at 'Dspo'; guarded by the tree
// object's monitor (its owning thread).
struct NetLiveTreeData {
  int32_t owner = 0;          // the first argument of 'Tnew'
  int32_t reserved1 = 0;
  int32_t lastScanned = 0;    // the folder 'Tdsc' scanned last
  int32_t reserved2 = 0;
  TString title;              // the second argument of 'Tnew'
  TPCString providerName;     // of the last network node scanned
  uint64_t nextIdentity = 2;  // given to the next folder node
};

NetLiveTreeData* nd(ModuleData* self) { return SliceOf<NetLiveTreeData>(self, gNetLiveTreeClass); }
TreeNodes& nodes(ModuleData* self) { return *TreeNodeSpace(self); }

TString NetText(uint32_t key) { return LoadKString(kTextGroup, key); }
void Alert(uint32_t key, intptr_t word) {
  const TString format = NetText(key);
  const intptr_t words[] = {word};
  Alertf(kAlertKind, &format, words);
}

int32_t DisplayOf(TreeNodes& t, int32_t ref) {
  const uint8_t* p = t.Node(ref);
  return p ? int32_t(GetLE32(p + treefmt::kAttributes)) : 0;
}
uint32_t UsageOf(TreeNodes& t, int32_t ref) { return t.Valid(ref) ? uint32_t(t.Wide(ref, treefmt::kMatchId)) : 0; }
bool IsConnectableShare(TreeNodes& t, int32_t ref) {
  return DisplayOf(t, ref) == kDisplayShare && (UsageOf(t, ref) & kUsageConnectable);
}
TString NameOf(TreeNodes& t, int32_t ref) { return TString(t.Name(ref)); }
// The node a message names: 0 stands for the root.
int32_t NodeOf(ModuleData* self, int32_t ref) { return ref ? ref : nodes(self).Root(); }

// The node's name for a share given as \\server\share[\more...]: the whole name
// when nothing follows the share, else \\server\ with the parts after the server
// in reverse order, each after a '.'. False, logged, when the name has no server
// or no share.
bool ShareNodeName(const std::u16string& name, std::u16string* out) {
  if (name.size() < 3 || name[0] != u'\\' || name[1] != u'\\' || name[2] == u'\\') {
    DebugLogf(kLogMemory, "nltrDirStore: no server name");
    return false;
  }
  const size_t b = name.find(u'\\', 2);
  if (b == std::u16string::npos) {
    DebugLogf(kLogMemory, "nltrDirStore: no volume name");
    return false;
  }
  if (b + 1 == name.size()) {
    DebugLogf(kLogMemory, "nltrDirStore: no volume name, just backslash");
    return false;
  }
  const size_t c = name.find(u'\\', b + 1);
  if (c == std::u16string::npos || c + 1 == name.size()) {
    *out = name;
    return true;
  }
  *out = name.substr(0, b + 1);
  std::u16string tail;
  for (size_t i = b + 1; i < name.size();) {
    size_t j = name.find(u'\\', i);
    if (j == std::u16string::npos) j = name.size();
    if (j > i) tail = u"." + name.substr(i, j - i) + tail;
    i = j + 1;
  }
  *out += tail;
  return true;
}

// Adds a folder node under parent with the next identity: its reference in *made.
// 0, or the tree's 'Tfre' answer (logged) when nothing could be added.
int AddFolder(ModuleData* self, int32_t parent, const TString& name, int32_t display, uint64_t usage,
              int32_t* made) {
  NetLiveTreeData* d = nd(self);
  const uint64_t id = d->nextIdentity;
  *made = int32_t(self->send("Tadd"_fc, parent, &name, uint32_t(id), uint32_t(id >> 32)));
  if (!*made) {
    DebugLogf(kLogMemory, "nltrDirStore: not enough memory");
    const int r = int(self->send("Tfre"_fc));
    return r ? r : kTreeNoRoom;
  }
  ++d->nextIdentity;
  TreeNodes& t = nodes(self);
  t.SetFlags(*made, kNodeMade, 0);
  PutLE32(t.Node(*made) + treefmt::kAttributes, uint32_t(display));
  t.SetWide(*made, treefmt::kMatchId, usage);
  return 0;
}

// Stores a resource as a folder node under parent (0 while the tree has no root).
// 0 with *made 0 when its name is refused; else as AddFolder.
int DirStore(ModuleData* self, int32_t parent, const TNetResource& r, int32_t* made) {
  *made = 0;
  std::u16string name(r.m_remoteName.Data(), size_t(r.m_remoteName.Length()));
  if (int32_t(r.m_displayType) == kDisplayShare && !name.empty() && name[0] == u'\\') {
    std::u16string kept;
    if (!ShareNodeName(name, &kept)) return 0;
    name = kept;
  }
  return AddFolder(self, parent, TString(name), int32_t(r.m_displayType), r.m_usage, made);
}

// "\\" and the computer's name.
std::u16string OwnServerName() {
  char16_t b[256];
  DWORD n = 256;
  return GetComputerNameW(b, &n) ? u"\\\\" + std::u16string(b, n) : std::u16string();
}

bool SameNameNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (hostio::ToUpper(a[i]) != hostio::ToUpper(b[i])) return false;
  return true;
}

// Asks the user interface for a login to server and volume, validated by this
// tree's 'NlVl': the answer, -1201 when nobody answers.
int32_t AskLogin(ModuleData* self, const TPCString& server, const TPCString& volume) {
  tagNetLoginParms login;
  login.server = Text(server);
  login.volume = Text(volume);
  login.prompt = NetText("Pmpt"_fc);
  login.validator = self;
  login.selector = intptr_t("NlVl"_fc);
  int32_t answer = kCancelled;
  TransBlock("PAtr"_fc, "NLDg"_fc, &login, &answer);
  return answer;
}

// Enumerates container r into folder a: 0, -1201, the tree's code when a node
// cannot be added, or the enumeration's code (alerted).
int Enumerate(ModuleData* self, int32_t a, const TNetResource& r) {
  NetLiveTreeData* d = nd(self);
  const std::u16string own = OwnServerName();
  hostio::TNetEnum e;
  int err;
  while ((err = e.StartEnum(&r, &d->providerName)) == kDenied) {
    TPCString server, volume;
    r.GetServerName(&server);
    r.GetVolumeName(&volume);
    if (AskLogin(self, server, volume) == kCancelled) {
      err = kCancelled;
      break;
    }
  }
  if (err && err != kCancelled) {
    const TString name = Text(r.m_remoteName);
    DebugLogf(kLogAccess, "nltrDirscan: can't access %s, %E", &name, err);
  }
  if (!err) {
    TNetResource found;
    while ((err = e.Enum(&found)) == 0) {
      const std::u16string name(found.m_remoteName.Data(), size_t(found.m_remoteName.Length()));
      if (int32_t(found.m_displayType) == kDisplayServer && !own.empty() && SameNameNoCase(name, own)) continue;
      int32_t made;
      if (int r2 = DirStore(self, a, found, &made)) return r2;
    }
  }
  if (err == kEnumEnd) return 0;
  if (err == kNoNetworkAnswer) return kCancelled;
  if (err != kCancelled) Alert("NSfa"_fc, err);
  return err;
}

// Lists the folders of share or share folder a as nodes of display type -1: 0,
// -1201 when access is refused (alerted), the tree's code, or the listing's code
// (alerted).
int ListFolders(ModuleData* self, int32_t a) {
  TString path;
  self->send("Tmph"_fc, a, &path, 0);
  const TPCString p = PcText(path);
  TPCFolderLoc folder;
  folder.SetPath(&p);
  void* search = nullptr;
  hostio::VPcFsNodeInfo info;
  int err = folder.StartFind(&search, &info, 1);
  while (err == 0) {
    if (info.m_attributes & 0x10) {
      int32_t made;
      if (int r = AddFolder(self, a, Text(info.m_name), kDisplayFolder, 0, &made)) {
        folder.EndFind(&search);
        return r;
      }
    }
    err = folder.NextFind(&search, &info, 1);
  }
  folder.EndFind(&search);
  if (err == kEnumEnd) return 0;
  if (err == kDenied) {
    Alert("VIna"_fc, ToWord(&path));
    return kCancelled;
  }
  if (err != kCancelled) Alert("VSfa"_fc, err);
  return err;
}

intptr_t nltrSetup(ModuleData* self) {
  new (nd(self)) NetLiveTreeData();
  SliceState(self, gNetLiveTreeClass) |= kSliceSetUp;
  const intptr_t r = gNetLiveTreeClass->pass("Setu"_fc);
  nd(self)->nextIdentity = 2;
  return r;
}

intptr_t nltrDispose(ModuleData* self) {
  if (SliceState(self, gNetLiveTreeClass) & kSliceSetUp) {
    nd(self)->~NetLiveTreeData();
    SliceState(self, gNetLiveTreeClass) |= kSliceTornDown;
  }
  return gNetLiveTreeClass->pass("Dspo"_fc);
}

intptr_t nltrNewH(ModuleData* self, int32_t owner, const TString* title) {
  nd(self)->owner = owner;
  nd(self)->title = title ? *title : TString();
  return gNetLiveTreeClass->pass("Tnew"_fc, "NETW"_fc, 0);
}

intptr_t nltrDirscan(ModuleData* self, int32_t a) {
  if (TThread* th = Thread()) th->CurSetWatch();
  NetLiveTreeData* d = nd(self);
  TreeNodes& t = nodes(self);
  if (a == 0) {
    a = t.Root();
    if (!a) {
      TNetResource top;
      top.m_remoteName = PcText(NetText("EnNt"_fc));
      top.m_displayType = uint32_t(kDisplayRoot);
      top.m_usage = kUsageContainer;
      if (DirStore(self, 0, top, &a) != 0 || !a) {
        DebugLogf(kLogMemory, "nltrDirscan: not enough memory");
        const int r = int(self->send("Tfre"_fc));
        return r ? r : kTreeNoRoom;
      }
    }
  } else if (a > 0 || !t.Valid(a)) {
    return kTreeBadRef;
  }
  const int32_t display = DisplayOf(t, a);
  const uint32_t usage = UsageOf(t, a);
  const bool list = (display == kDisplayShare && (usage & kUsageConnectable)) || display == kDisplayFolder;
  TNetResource r;
  r.m_remoteName = PcText(NameOf(t, a));
  r.m_displayType = uint32_t(display);
  r.m_usage = usage;
  while (int32_t child = int32_t(self->send("Tcen"_fc, a, 0)))
    if (self->send("Tdln"_fc, child) != 0) break;
  if (a == t.Root()) r.Reset();  // the enumeration starts at the top of the network
  self->send("TMdH"_fc);
  if (display == kDisplayNetwork) d->providerName = PcText(NameOf(t, a));
  const int result = list ? ListFolders(self, a) : Enumerate(self, a, r);
  self->send("TMdS"_fc, 5, self);
  d->lastScanned = a;
  return result;
}

intptr_t nltrDirCreate(ModuleData* self, int32_t a, const TString* name, int32_t* made) {
  if (made) *made = 0;
  if (PcBadFolderName(name)) return -1;
  TString path;
  self->send("Tmph"_fc, a, &path, 0);
  if (path.Length() == 0) return -1;
  const TPCString parentPath = PcText(path), n = PcText(*name);
  TPCFolderLoc parent, folder;
  parent.SetPath(&parentPath);
  if (int r = folder.Set(&parent, &n)) return r;
  if (int r = folder.Create(kMaxNameLength)) return r;
  NetLiveTreeData* d = nd(self);
  if (d->lastScanned == a) d->lastScanned = 0;
  if (intptr_t r = self->send("Tdsc"_fc, a)) return r;
  // A taken name was made name-1, name-2...: the node is found by the name made.
  TPCString madeName;
  folder.GetName(&madeName);
  const int32_t ref = int32_t(self->send("Tpth"_fc, NodeOf(self, a), madeName.Data(), int32_t(madeName.Length()), 0, 0));
  if (made) *made = ref;
  return 0;
}

intptr_t nltrMakePath(ModuleData* self, int32_t a, TString* out) {
  TreeNodes& t = nodes(self);
  std::u16string path;
  for (int32_t r = NodeOf(self, a); r && t.Valid(r); r = t.Parent(r)) {
    path = path.empty() ? t.Name(r) : t.Name(r) + u"\\" + path;
    if (IsConnectableShare(t, r)) break;
  }
  if (out) *out = TString(path);
  return 0;
}

intptr_t nltrAllowOpen(ModuleData*, int32_t a) { return a ? 1 : 0; }

intptr_t nltrAllowSubvolume(ModuleData* self, int32_t a) {
  TreeNodes& t = nodes(self);
  return a && (IsConnectableShare(t, a) || DisplayOf(t, a) == kDisplayFolder) ? 1 : 0;
}

intptr_t nltrAllowSelect(ModuleData* self, int32_t a) {
  if (!a) return 0;
  TreeNodes& t = nodes(self);
  if (DisplayOf(t, a) == kDisplayFolder) return 1;
  TPCString root = PcText(NameOf(t, a));
  root.AddTrailingBackslash();
  hostio::TWinDisk volume;
  volume.SetRootPath(root);
  hostio::PcFsVolInfo info;
  if (volume.GetInfo(&info) == 0) return 1;
  TNetResource conn;
  volume.GetConnInfo(&conn);
  TPCString server, share;
  conn.GetServerName(&server);
  conn.GetVolumeName(&share);
  return AskLogin(self, server, share) == kLoginAccepted ? 1 : 0;
}

// The icon number of node a by its display type.
int32_t IconOf(TreeNodes& t, int32_t a) {
  switch (DisplayOf(t, a)) {
    case kDisplayRoot: return 20565;
    case kDisplayNetwork: return 20566;
    case kDisplayDomain: return 20567;
    case kDisplayServer: return 20568;
    case kDisplayShare: return 20603;
    case kDisplayFolder: return 20603;
    case kDisplayTree: return 20570;
    default: return t.Parent(a) ? -1 : 20928;
  }
}

intptr_t nltrGetGString(ModuleData* self, int32_t a, TString* out, int32_t iconSwitch) {
  static const TString glyph = NetText("Glyf"_fc);  // kept for the life of the program
  const int32_t icon = iconSwitch < 0 ? -1 : IconOf(nodes(self), NodeOf(self, a));
  const intptr_t words[kMsgWords] = {icon};
  if (out) out->SPrintf(glyph, words);
  return 0;
}

intptr_t nltrFetchUIName(ModuleData* self, int32_t a, TString* out) {
  TreeNodes& t = nodes(self);
  a = NodeOf(self, a);
  std::u16string name = t.Name(a);
  const int32_t display = DisplayOf(t, a);
  if (display == kDisplayServer) name = name.size() > 2 ? name.substr(2) : std::u16string();
  else if (display == kDisplayShare) name = name.substr(name.rfind(u'\\') + 1);
  if (out) *out = TString(name);
  return 0;
}

intptr_t ntlrValidate(ModuleData*, const TString* server, const TString* volume, const TString* user,
                      const TString* password) {
  std::u16string remote = u"\\\\" + (server ? server->Str() : std::u16string());
  if (volume && volume->Length() > 0) remote += u"\\" + volume->Str() + u"\\";
  TNetResource r;
  r.m_remoteName = TPCString(remote.c_str());
  const TPCString u = PcText(user ? *user : TString()), w = PcText(password ? *password : TString());
  const int err = r.Connect(&u, &w);
  if (err) Alert("LFld"_fc, err);
  return err;
}

void NetLiveTreeClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<nltrSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<nltrDispose>);
  ModDefine(cls, "Tnew"_fc, Hnd<nltrNewH>);
  ModDefine(cls, "Tdsc"_fc, Hnd<nltrDirscan>);
  ModDefine(cls, "TDcr"_fc, Hnd<nltrDirCreate>);
  ModDefine(cls, "Tmph"_fc, Hnd<nltrMakePath>);
  ModDefine(cls, "TAOp"_fc, Hnd<nltrAllowOpen>);
  ModDefine(cls, "TASV"_fc, Hnd<nltrAllowSubvolume>);
  ModDefine(cls, "TASe"_fc, Hnd<nltrAllowSelect>);
  ModDefine(cls, "TGGS"_fc, Hnd<nltrGetGString>);
  ModDefine(cls, "Tuin"_fc, Hnd<nltrFetchUIName>);
  ModDefine(cls, "NlVl"_fc, Hnd<ntlrValidate>);
}

void NetLiveTreeBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@NET"_fc, 0, int32_t(sizeof(NetLiveTreeData)), NetLiveTreeClassBuild,
               &gNetLiveTreeClass);
}
ModuleData* gNetLiveTreeBoot = MakeBoot("@tft"_fc, NetLiveTreeBootProc);

}  // namespace
