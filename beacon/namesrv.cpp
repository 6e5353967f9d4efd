// The name service: registration attempts, the monitors' handling of packets,
// the state the caller reads.
#include "beacon/namesrv.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "beacon/nspat.h"
#include "beacon/nspipnb.h"
#include "beacon/nspipx.h"
#include "beaconcm/adapters.h"
#include "beaconcm/info.h"
#include "beaconcm/netmem.h"
#include "beaconcm/netutil.h"
#include "footing/footing.h"
#include "windows/windows.h"

namespace {

constexpr char kSrc[] = "BEACON/Namesrv";

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// gListMu guards the list of name sockets (the sentinel gList).
std::mutex gListMu;
NetListElem gList{&gList, &gList, 0};
// gStateMu guards the current name, the caller block and the collision text.
std::mutex gStateMu;
char gCurrentName[48];
char gCallerBlock[48];
char gCollisionText[256];
// The name lock: a close of the service against the start of a registration.
NetSpinLock gNameLock;

std::atomic<uint32_t> gStarted{0};
std::atomic<uint32_t> gRegistered{0};
std::atomic<uint32_t> gState{0};
std::atomic<uint32_t> gStatePending{0};
std::atomic<uint32_t> gPassive{0};
std::atomic<uint32_t> gIpNotice{0};
// Wakes the attempt's wait when a notice arrives or the service is closing.
std::mutex gNoticeMu;
std::condition_variable gNoticeCv;
std::atomic<uint32_t> gCancel{0};
// gRegMu guards the registration thread's handle.
std::mutex gRegMu;
std::thread gRegThread;
std::atomic<uint32_t> gSendTimeout{0};
// 1 from a registration thread's start until it is joined.
std::atomic<uint32_t> gRegAlive{0};

uint32_t GetNameSendTimeout() {
  if (uint32_t t = gSendTimeout.load()) return t;
  char text[32] = {};
  uint32_t t = 23000;
  if (!LoadResString(nullptr, 3000, text, sizeof text)) {
    NetLogf(1, kSrc, __LINE__, "GetNameSendTimeout(): error loading timeout value: %d",
            int(GetLastError()));
  } else if (uint32_t v = uint32_t(strtoul(text, nullptr, 10))) {
    t = v;
  } else {
    NetLog("GetNameSendTimeout(): error converting string to value", 1, kSrc, __LINE__);
  }
  gSendTimeout.store(t);
  return t;
}

void SetPassive(uint32_t mode) {
  NetLogf(1, kSrc, __LINE__, "Setting passive monitor mode to: %d", int(mode));
  gPassive.store(mode);
}

// Guards nothing but the wait for a settled state (NameWaitSettled).
std::mutex gSettledMu;
std::condition_variable gSettledCv;

void SetState(uint32_t state) {
  gState.store(state);
  {
    std::lock_guard<std::mutex> g(gSettledMu);
    gStatePending.store(1);
  }
  gSettledCv.notify_all();
}

NameSock* NameSocketCreate(const TransportInfo& t) {
  if (t.family != AF_INET && t.family != AF_IPX && t.family != AF_APPLETALK &&
      t.family != AF_NETBIOS) {
    Debug(kSrc, __LINE__);
    return nullptr;
  }
  if (t.family == AF_IPX && SapAgentRunning()) return nullptr;
  void* block = NetAlloc(sizeof(NameSock), kSrc, __LINE__);
  if (!block) return nullptr;
  NameSock* ns = new (block) NameSock;
  memcpy(ns->local, t.address, sizeof ns->local);
  ns->protocol = t.protocol;
  if (t.family == AF_APPLETALK) {
    // The name socket is the listener's own.
    ns->socket = SOCKET(t.socket);
    ns->open = NameSocketOpen_AT;
    ns->announce = NbpAnnounce;
    ns->poll = NamePollAt;
    ns->startMonitor = NameStartMonitorAt;
    ns->close = DeleteName_AT;
    ns->giveUp = NbpDeregister;
  } else if (t.family == AF_IPX) {
    ns->open = NameSocketOpen_IPX;
    ns->announce = SapAnnounce;
    ns->poll = NamePollIpx;
    ns->startMonitor = StartSapThread;
    ns->close = DeleteName_IPX;
    ns->giveUp = DeleteName_IPX;
  } else {
    ns->open = t.family == AF_NETBIOS ? NameSocketOpen_NB : NameSocketOpen_IP;
    ns->announce = NameAnnounce;
    ns->poll = NamePollIp;
    ns->startMonitor = MonitorNameSocket;
    ns->close = StopMonitorNameSock;
    ns->giveUp = StopMonitorNameSock;
  }
  std::lock_guard<std::mutex> g(gListMu);
  ListInsert(gList.prev, &ns->link, -1, kSrc, __LINE__);
  return ns;
}

// Unlinks and frees ns; its monitor must have been stopped.
void NameSocketFree(NameSock* ns) {
  {
    std::lock_guard<std::mutex> g(gListMu);
    ListRemove(&ns->link, kSrc, __LINE__);
  }
  if (ns->monitor.joinable() || ns->socket != INVALID_SOCKET) ns->close(ns);
  ns->~NameSock();
  NetFree(ns, sizeof(NameSock), kSrc, __LINE__);
}

std::vector<NameSock*> NameSocks() {
  std::lock_guard<std::mutex> g(gListMu);
  std::vector<NameSock*> all;
  for (NetListElem* e = gList.next; e != &gList; e = e->next)
    all.push_back(reinterpret_cast<NameSock*>(e));
  return all;
}

void CloseNameService() {
  SpinLock(&gNameLock);
  gRegistered.store(0);
  gStarted.store(0);
  for (NameSock* ns : NameSocks()) NameSocketFree(ns);
  NetLog("finished closing name service", 1, kSrc, __LINE__);
  SpinUnlock(&gNameLock);
}

// Waits up to ms for a notice of any name socket (or the close): the notice, or 0.
uint32_t WaitForNotice(uint32_t ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(gNoticeMu);
  for (;;) {
    if (gCancel.load()) return 0;
    for (NameSock* ns : NameSocks())
      if (uint32_t n = uint32_t(ns->poll(ns))) return n;
    if (gNoticeCv.wait_until(lock, end) == std::cv_status::timeout) {
      for (NameSock* ns : NameSocks())
        if (uint32_t n = uint32_t(ns->poll(ns))) return n;
      return 0;
    }
  }
}

struct RegisterArgs {
  int32_t families[5];
  uint8_t block[32];
  char* name;
  char* text;
  int32_t rename;
};

void CopyCollisionText(char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> g(gStateMu);
  memcpy(text, gCollisionText, sizeof gCollisionText);
}

// One registration: 1 registered, 0 failed (state set either way but for 0).
int32_t DoRegisterName(const RegisterArgs& a) {
  {
    std::lock_guard<std::mutex> g(gStateMu);
    memset(gCurrentName, 0, sizeof gCurrentName);
    memset(gCallerBlock, 0, sizeof gCallerBlock);
  }
  int32_t total = GetTotalNumberOfListeners();
  if (total <= 0) return 0;
  std::vector<TransportInfo> taken;
  for (const int32_t* f = a.families; *f; ++f) {
    int32_t count = 0;
    GetNumberOfAddrs(*f, &count);
    for (int32_t i = 0; i < count; ++i) {
      TransportInfo t{};
      if (GetListener(*f, i, &t)) taken.push_back(t);
    }
  }
  for (const TransportInfo& t : taken) {
    if (t.protocol == kNoProtocol) continue;
    NameSock* ns = NameSocketCreate(t);
    if (ns && !ns->open(ns)) NameSocketFree(ns);
  }
  if (NameSocks().empty()) {
    SetState(0);
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(gStateMu);
    memcpy(gCallerBlock, a.block, sizeof a.block);
  }
  bool renamed = false;
  uint32_t notice = 0;
  for (char c = '0'; c <= '9'; ++c) {
    NetLogf(1, kSrc, __LINE__, "register loop, cMod = %d", c - '0');
    {
      std::lock_guard<std::mutex> g(gStateMu);
      ComposeName(a.name, c, gCurrentName);
      NetLogf(1, kSrc, __LINE__, "CPN(), name = %.32s", gCurrentName);
    }
    SetPassive(1);
    // A notice of the last attempt is no news to this one.
    gIpNotice.store(0);
    for (NameSock* ns : NameSocks()) ns->startMonitor(ns);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (NameSock* ns : NameSocks())
      if (!ns->announce(ns)) NameSocketFree(ns);
    if (NameSocks().empty()) {
      SetState(0);
      return 0;
    }
    notice = WaitForNotice(GetNameSendTimeout());
    if (gCancel.load()) {
      SetState(0);
      return 0;
    }
    if (notice != kNameCollision) break;
    CopyCollisionText(a.text);
    if (!a.rename) {
      SetState(kNameCollision);
      return 0;
    }
    renamed = true;
    if (c == '9') break;
    NameSock* last = NameSocks().back();
    last->giveUp(last);
    gRegistered.store(0);
    if (!last->open(last)) {
      SetState(0);
      return 0;
    }
  }
  SetPassive(0);
  if (notice == kNameCollision) {
    // Every name tried collides: the last one goes back to the caller.
    std::lock_guard<std::mutex> g(gStateMu);
    memcpy(a.name, gCurrentName, 32);
    SetState(kNameCollision);
    return 0;
  }
  NetLog("Name register OK", 1, kSrc, __LINE__);
  gRegistered.store(1);
  if (renamed && a.rename) {
    std::lock_guard<std::mutex> g(gStateMu);
    memcpy(a.name, gCurrentName, 32);
  }
  SetState(1);
  return 1;
}

// Closes the monitors and the service when registered; the rest of UnregisterName.
void ReleaseNames() {
  if (gRegistered.exchange(0)) {
    for (NameSock* ns : NameSocks()) ns->close(ns);
    CloseNameService();
    std::lock_guard<std::mutex> g(gStateMu);
    memset(gCurrentName, 0, sizeof gCurrentName);
    memset(gCallerBlock, 0, sizeof gCallerBlock);
  } else {
    NetLog(" already Unregistered", 1, kSrc, __LINE__);
  }
}

void RegisterThread(RegisterArgs a) {
  gStarted.store(1);
  gRegistered.store(0);
  if (!DoRegisterName(a)) {
    SetPassive(0);
    gRegistered.store(1);
    NetLog("Unregistering name...", 1, kSrc, __LINE__);
    ReleaseNames();
  }
}

}  // namespace

// ---- The packet ---------------------------------------------------------------

void CmdMessageExport(const CmdMessageData& m, uint8_t out[kCmdMessageSize]) {
  memset(out, 0, kCmdMessageSize);
  Put16(out, m.firstVersion);
  Put16(out + 2, m.currentVersion);
  Put32(out + 4, m.command);
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(m.instance >> (8 * i));
  memcpy(out + 12, m.name, 32);
  memcpy(out + 44, m.caller, 32);
  uint16_t family;
  memcpy(&family, m.reply, 2);
  Put16(out + 76, family);
  memcpy(out + 78, m.reply + 2, 18);
  memcpy(out + 96, m.requestor, 20);
  Put16(out + 116, m.clientClass);
  Put16(out + 118, m.osVersion);
}

bool CmdMessageImport(const uint8_t* in, size_t count, CmdMessageData* m) {
  if (count < kCmdMessageSize) return false;
  m->firstVersion = Get16(in);
  m->currentVersion = Get16(in + 2);
  m->command = Get32(in + 4);
  m->instance = uint32_t(in[8]) | uint32_t(in[9]) << 8 | uint32_t(in[10]) << 16 |
                uint32_t(in[11]) << 24;
  memcpy(m->name, in + 12, 32);
  memcpy(m->caller, in + 44, 32);
  uint16_t family = Get16(in + 76);
  memcpy(m->reply, &family, 2);
  memcpy(m->reply + 2, in + 78, 18);
  memcpy(m->requestor, in + 96, 20);
  m->clientClass = Get16(in + 116);
  m->osVersion = Get16(in + 118);
  return true;
}

bool CmdVersionAccepted(const CmdMessageData& m) {
  uint32_t own = GetCurrentNSVersion();
  if (m.firstVersion <= own && m.currentVersion >= GetFirstNSVersion()) return true;
  NetLogf(1, kSrc, __LINE__,
          "Incorrect NS cmd_message version, First: %d < %d, or Current: %d > %d", int(own),
          int(m.firstVersion), int(own), int(m.currentVersion));
  return false;
}

bool CmdAddressedHere(uint16_t clientClass) {
  if (clientClass & 0x8000) return (clientClass & 1) != 0;
  return clientClass == 0;
}

void ComposeName(const char* name, char suffix, char out[48]) {
  memset(out, 0, 48);
  size_t n = strnlen(name, 32);
  memcpy(out, name, n);
  if (suffix > '0' && n < 47) out[n] = suffix;
}

// ---- Shared with the transports -------------------------------------------------

void SetIpNotice(uint32_t value) {
  {
    std::lock_guard<std::mutex> g(gNoticeMu);
    gIpNotice.store(value);
  }
  gNoticeCv.notify_all();
}
uint32_t GetIpNotice() { return gIpNotice.load(); }
void WakeNoticeWait() {
  { std::lock_guard<std::mutex> g(gNoticeMu); }
  gNoticeCv.notify_all();
}
uint32_t GetPassiveMode() { return gPassive.load(); }

void CurrentNameAndBlock(uint8_t name[32], uint8_t caller[32]) {
  std::lock_guard<std::mutex> g(gStateMu);
  memcpy(name, gCurrentName, 32);
  memcpy(caller, gCallerBlock, 32);
}

CmdMessageData NamePacket(const NameSock* ns, uint32_t command) {
  CmdMessageData m;
  m.firstVersion = uint16_t(GetFirstNSVersion());
  m.currentVersion = uint16_t(GetCurrentNSVersion());
  m.command = command;
  m.instance = GetInstanceNumber();
  CurrentNameAndBlock(m.name, m.caller);
  memcpy(m.reply, ns->local, sizeof m.reply);
  m.clientClass = 0;
  m.osVersion = uint16_t(GetOSVersionCode());
  return m;
}

int NameSockFamily(const NameSock* ns) {
  uint16_t family;
  memcpy(&family, ns->local, 2);
  return family;
}

void NameForgetSendTimeout() { gSendTimeout.store(0); }

bool NameWaitSettled(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(gSettledMu);
  return gSettledCv.wait_for(lock, bound, [] { return gStatePending.load() != 0; });
}

namespace {

bool IsNetBios(const NameSock* ns) { return NameSockFamily(ns) == AF_NETBIOS; }

// The same listening address: IP its port and IPv4 address (bytes 2 to 7),
// NetBIOS its name type and name (bytes 2 to 19).
bool SameHost(const NameSock* ns, const uint8_t* a, const uint8_t* b) {
  return memcmp(a + 2, b + 2, IsNetBios(ns) ? 18 : 6) == 0;
}

// The host an address names: IP its IPv4 address, NetBIOS its name (bytes 4 to 19).
bool SameSender(const NameSock* ns, const uint8_t* a, const uint8_t* b) {
  return IsNetBios(ns) ? memcmp(a + 4, b + 4, 16) == 0 : memcmp(a + 4, b + 4, 4) == 0;
}

// The address as text: IP the IPv4 address, NetBIOS the name up to its first zero.
std::string HostText(const NameSock* ns, const uint8_t* address) {
  if (IsNetBios(ns)) {
    const char* name = reinterpret_cast<const char*>(address + 4);
    return std::string(name, strnlen(name, 16));
  }
  SOCKADDR_IN a;
  memcpy(&a, address, sizeof a);
  return inet_ntoa(a.sin_addr);
}

void HandlePacket(NameSock* ns, const CmdMessageData& m, const uint8_t source[20]) {
  bool passive = gPassive.load() != 0;
  uint8_t name[32], caller[32];
  CurrentNameAndBlock(name, caller);
  std::string sender = HostText(ns, source);
  switch (m.command) {
    case kCmdAnnounce: {
      if (memcmp(m.reply, ns->local, 20) == 0) {
        NetLog("**** NS Packet from local host, disregarding ****", 1, kSrc, __LINE__);
        return;
      }
      if (m.name[0] && memcmp(m.name, name, 32) == 0 && m.instance != GetInstanceNumber()) {
        NetLogf(1, kSrc, __LINE__, "**** ERROR: Name Collision! ****, From: %s",
                HostText(ns, ns->local).c_str());
        CmdMessageData notice = NamePacket(ns, kCmdCollision);
        memcpy(notice.requestor, m.reply, 20);
        SendNotify(ns, notice, m.reply);
      }
      return;
    }
    case kCmdCollision: {
      if (!passive) return;
      // Only a notice about this attempt's name, sent to this socket's own
      // listening address, is taken.
      if (memcmp(m.name, name, 32) != 0 || !SameHost(ns, m.requestor, ns->local)) {
        NetLogf(1, kSrc, __LINE__, "Collision notice not for us ignored, sender: %s",
                sender.c_str());
        return;
      }
      std::string from = HostText(ns, m.reply);
      NetLogf(1, kSrc, __LINE__, "Name collision, from: %s, sender: %s", from.c_str(),
              sender.c_str());
      {
        std::lock_guard<std::mutex> g(gStateMu);
        char other[33] = {};
        memcpy(other, m.name, 32);
        snprintf(gCollisionText, sizeof gCollisionText, "%s (%s)", other[0] ? other : " ",
                 from.c_str());
      }
      SetIpNotice(kNameCollision);
      return;
    }
    case kCmdLookup:
    case kCmdEnum:
    case kCmdInfo:
      break;
    default:
      return;
  }
  if (passive) return;
  bool addressed = CmdAddressedHere(m.clientClass);
  uint32_t answer = 0;
  if (m.command == kCmdLookup && addressed && memcmp(m.name, name, 32) == 0) {
    answer = kCmdLookupAnswer;
  } else if (m.command == kCmdEnum) {
    answer = kCmdEnumAnswer;
  } else if (m.command == kCmdInfo && addressed) {
    NetLog("**** Replying to Remote Info Request ****", 1, kSrc, __LINE__);
    answer = kCmdInfoAnswer;
  }
  if (!answer) return;
  // Answers go only to the host the request came from.
  if (!SameSender(ns, m.requestor, source)) {
    NetLogf(1, kSrc, __LINE__, "Request for another host's address dropped, sender: %s",
            sender.c_str());
    return;
  }
  CmdMessageData reply = NamePacket(ns, answer);
  memcpy(reply.requestor, m.requestor, 20);
  SendNotify(ns, reply, m.requestor);
}

}  // namespace

void MonitorNameThread(NameSock* ns) {
  SetIpNotice(0);
  NetLogf(1, kSrc, __LINE__, "Starting monitor thread for protocol: %d", ns->protocol);
  DWORD r;
  while ((r = WaitForSingleObject(ns->stopEvent, 100)) == WAIT_TIMEOUT) {
    while (ns->events.exchange(0)) {
      uint8_t packet[kCmdMessageSize];
      uint8_t source[20] = {};  // IP or NetBIOS
      int length = int(sizeof source);
      int n = recvfrom(ns->socket, reinterpret_cast<char*>(packet), int(sizeof packet), 0,
                       reinterpret_cast<SOCKADDR*>(source), &length);
      CmdMessageData m;
      if (n == SOCKET_ERROR || !CmdMessageImport(packet, size_t(n), &m)) continue;
      if (!CmdVersionAccepted(m)) continue;
      HandlePacket(ns, m, source);
    }
  }
  NetLogf(1, kSrc, __LINE__, "MonitorNameThread(): exiting, dwRet: %d", int(r));
  closesocket(ns->socket);
}

// ---- The entries -------------------------------------------------------------------

int32_t UnregisterNameService() {
  NetLog("Unregistering name...", 1, kSrc, __LINE__);
  {
    // A registration under way is ended first (unless this is its own thread).
    std::lock_guard<std::mutex> g(gRegMu);
    if (gRegThread.joinable()) {
      {
        std::lock_guard<std::mutex> n(gNoticeMu);
        gCancel.store(1);
      }
      gNoticeCv.notify_all();
      gRegThread.join();
      gRegAlive.store(0);
      gCancel.store(0);
    }
  }
  ReleaseNames();
  return 1;
}

namespace {

int32_t RegisterNameService(const int32_t* families, void* name, void* caller, char* text,
                            int32_t rename) {
  if (!families || !families[0] || !name || !caller || !text) Debug(kSrc, __LINE__);
  if (!families || !name || !caller) return 0;
  SpinLock(&gNameLock);
  SpinUnlock(&gNameLock);
  if (gRegistered.load() && !gPassive.load()) {
    SetState(1);
    return 1;
  }
  if (!IsListenerReady()) return 0;
  std::lock_guard<std::mutex> g(gRegMu);
  if (gRegThread.joinable()) {
    if (gRegThread.get_id() == std::this_thread::get_id()) return 0;
    gRegThread.join();  // a finished registration
    gRegAlive.store(0);
  }
  gStatePending.store(0);
  RegisterArgs a{};
  for (int i = 0; i < 4 && families[i]; ++i) a.families[i] = families[i];
  memcpy(a.block, caller, 32);
  a.name = static_cast<char*>(name);
  a.text = text;
  a.rename = rename;
  {
    std::lock_guard<std::mutex> s(gStateMu);
    memset(gCollisionText, 0, sizeof gCollisionText);
  }
  try {
    gRegAlive.store(1);
    gRegThread = std::thread(RegisterThread, a);
  } catch (const std::system_error& e) {
    gRegAlive.store(0);
    NetLogf(1, kSrc, __LINE__, "Register Name thread create error: %d", e.code().value());
    return 0;
  }
  return 1;
}

int32_t GetNameStateService(uint32_t* state) {
  if (!gStatePending.load()) return 0;
  uint32_t s = gState.load();
  if (state) *state = s == kNameCollision ? 8 : s;
  return 1;
}

bool NameStarted() { return gStarted.load() != 0 || gRegAlive.load() != 0; }

bool NameSocketEvent(SOCKET s, uint32_t event) {
  std::lock_guard<std::mutex> g(gListMu);
  for (NetListElem* e = gList.next; e != &gList; e = e->next) {
    NameSock* ns = reinterpret_cast<NameSock*>(e);
    if (ns->socket == s) {
      {
        std::lock_guard<std::mutex> w(ns->eventMu);
        ns->events.fetch_or(event);
      }
      ns->eventCv.notify_all();
      return true;
    }
  }
  return false;
}

const NameServiceHooks gHooks = {RegisterNameService, UnregisterNameService, GetNameStateService,
                                 NameStarted, NameSocketEvent};

struct NameWords {
  NameWords() { SetNameServiceHooks(&gHooks); }
  ~NameWords() { SetNameServiceHooks(nullptr); }
} gNameWords;

}  // namespace
