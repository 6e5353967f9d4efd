// The name service: its packet against hand-built bytes, and clients in
// network namespaces of their own, joined by veth links to a bridge in the
// test's namespace, where the probe plays the server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "clientproc.h"
#include "peer.h"
#include "probe.h"
#include "testutil.h"

// The library's side, kept apart from the system's socket names.
#include "namepacket.h"

namespace {

// ---- The packet ------------------------------------------------------------------

class NamePacketTest : public BeaconTest {};

TEST_F(NamePacketTest, EveryCommandMatchesHandBuiltBytes) {
  const uint32_t commands[] = {0xF0F0F0FD, 0xF0F0F0FC, 0xF0F0F0F8, 0xF0F0F0F7,
                               0xF0F0F0FA, 0xF0F0F0F9, 0xF0F0F0FF, 0xF0F0F0FE};
  for (uint32_t command : commands) {
    SCOPED_TRACE(command);
    // Hand-built: versions 1 1, command big-endian, instance 0x1234 little-endian,
    // name "alpha", block "blk", reply 2/49711/10.79.0.1 with a big-endian family,
    // requestor 2 (little-endian)/497/224.1.0.38, class 0x8001, OS code 14.
    uint8_t want[196] = {0, 1, 0, 1, uint8_t(command >> 24), uint8_t(command >> 16),
                         uint8_t(command >> 8), uint8_t(command), 0x34, 0x12, 0, 0};
    memcpy(want + 12, "alpha", 5);
    memcpy(want + 44, "blk", 3);
    const uint8_t reply[] = {0, 2, 0xC2, 0x2F, 10, 79, 0, 1};
    memcpy(want + 76, reply, sizeof reply);
    const uint8_t requestor[] = {2, 0, 0x01, 0xF1, 224, 1, 0, 38};
    memcpy(want + 96, requestor, sizeof requestor);
    want[116] = 0x80;
    want[117] = 0x01;
    want[119] = 14;
    PacketFields f;
    f.command = command;
    f.instance = 0x1234;
    f.name = "alpha";
    f.caller = "blk";
    f.replyIp = "10.79.0.1";
    f.replyPort = 49711;
    f.requestorIp = "224.1.0.38";
    f.requestorPort = 497;
    f.clientClass = 0x8001;
    f.osVersion = 14;
    std::vector<uint8_t> got = ExportPacket(f);
    ASSERT_EQ(196u, got.size());
    EXPECT_EQ(0, memcmp(want, got.data(), 196));
    PacketFields back;
    ASSERT_TRUE(ImportPacket(want, 196, &back));
    EXPECT_EQ(command, back.command);
    EXPECT_EQ(0x1234u, back.instance);
    EXPECT_EQ("alpha", back.name);
    EXPECT_EQ("10.79.0.1", back.replyIp);
    EXPECT_EQ(49711, back.replyPort);
    EXPECT_EQ(0x8001, back.clientClass);
    // The probe builds the same bytes.
    ProbePacketSpec s;
    s.command = command;
    s.instance = 0x1234;
    s.name = "alpha";
    s.caller = "blk";
    s.replyIp = "10.79.0.1";
    s.replyPort = 49711;
    s.requestorIp = "224.1.0.38";
    s.requestorPort = 497;
    s.clientClass = 0x8001;
    s.osVersion = 14;
    EXPECT_EQ(0, memcmp(want, ProbePacket(s).data(), 196));
  }
  EXPECT_FALSE(ImportPacket(std::vector<uint8_t>(195).data(), 195, nullptr));
}

TEST_F(NamePacketTest, VersionsOutsideOnesAreDroppedAndLogged) {
  struct Case {
    uint16_t first, current;
    bool accepted;
  } cases[] = {{1, 1, true}, {0, 1, true}, {1, 5, true}, {2, 2, false}, {1, 0, false}};
  for (const Case& c : cases) EXPECT_EQ(c.accepted, VersionAccepted(c.first, c.current));
  std::vector<std::string> texts = LogTexts();
  std::vector<std::string> wrong;
  for (const std::string& t : texts)
    if (t.rfind("Incorrect NS cmd_message version", 0) == 0) wrong.push_back(t);
  ASSERT_EQ(2u, wrong.size());
  EXPECT_EQ("Incorrect NS cmd_message version, First: 1 < 2, or Current: 1 > 2", wrong[0]);
  EXPECT_EQ("Incorrect NS cmd_message version, First: 1 < 1, or Current: 1 > 0", wrong[1]);
}

TEST_F(NamePacketTest, ClientClassesSelectClassZero) {
  struct Case {
    uint16_t cls;
    bool addressed;
  } cases[] = {{0x8001, true}, {0, true}, {0x8002, false}, {1, false}, {0xFFFF, true}};
  for (const Case& c : cases) EXPECT_EQ(c.addressed, Addressed(c.cls)) << c.cls;
}

TEST_F(NamePacketTest, SuffixFillsAThirtyOneCharacterNameToThirtyTwoBytes) {
  std::string name31(31, 'n');
  std::string composed = Compose(name31, '1');
  EXPECT_EQ(name31 + "1", composed);  // 32 bytes, no terminator inside the field
  EXPECT_EQ("abc", Compose("abc", '0'));
  EXPECT_EQ("abc9", Compose("abc", '9'));
}

TEST_F(NamePacketTest, RegisterBeforeTheListenerStartsNothing) {
  char text[256] = {};
  uint32_t state = 77;
  EXPECT_EQ(0, NameStateByTable(&state));
  EXPECT_EQ(77u, state);
  EXPECT_EQ(0, RegisterByTable("early", text));
  EXPECT_EQ(0, NameStateByTable(&state));
  EXPECT_EQ(77u, state);
}

// ---- Clients in namespaces ----------------------------------------------------------

constexpr const char* kBridgeIp = "10.79.0.254";
std::string gSkip;

std::vector<std::string> ClientArgs(const std::string& folder, const std::string& name, bool rename,
                                    int timeoutMs, const std::string& family) {
  mkdir(folder.c_str(), 0755);
  return {NAME_CLIENT, folder, name, rename ? "1" : "0", std::to_string(timeoutMs), family};
}

// One client process, n, with address 10.79.0.n; ended by its pid.
class Client : public ClientProc {
 public:
  Client(const std::string& folder, const std::string& name, bool rename, int timeoutMs, int n,
         const std::string& family = "ip")
      : ClientProc(ClientArgs(folder, name, rename, timeoutMs, family)), n_(n) {}
  // Sets up the namespace's link: true when the client reports it working.
  bool Connect() {
    if (Line() != "ready") return false;
    std::string c = "kc" + std::to_string(n_), p = "kp" + std::to_string(n_);
    return VethToBridge(pid(), c, p) && Ask("addr " + ip() + " " + c) == "net ok";
  }
  std::string ip() const { return "10.79.0." + std::to_string(n_); }

 private:
  int n_;
};

class NameNetTest : public BeaconTest {
 protected:
  static void SetUpTestSuite() {
    static const std::string skip = EnterBridgeNamespace(kBridgeIp, true);
    gSkip = skip;
  }
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    BeaconTest::SetUp();
  }
  std::unique_ptr<Client> Start(const std::string& name, bool rename, int n, int timeoutMs = 1500,
                                const std::string& family = "ip") {
    auto c = std::make_unique<Client>(Path(("c" + std::to_string(n)).c_str()), name, rename,
                                      timeoutMs, n, family);
    EXPECT_TRUE(c->Connect());
    return c;
  }
  std::string ClientLog(int n) const {
    std::string t = ReadFile(Path(("c" + std::to_string(n) + "/BLINK.LOG").c_str()));
    return t.substr(0, t.find('\0'));
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

bool Has(const std::vector<ProbeAnswer>& all, uint32_t command, const std::string& name) {
  for (const ProbeAnswer& a : all)
    if (a.command == command && a.name == name) return true;
  return false;
}

TEST_F(NameNetTest, ThreeClientsRegisterAndAnswerTheServer) {
  auto a = Start("alpha", false, 1);
  auto b = Start("bravo", false, 2);
  auto c = Start("charlie", false, 3);
  std::thread ta([&] { EXPECT_EQ(0u, a->Ask("register").find("state 1 ")); });
  std::thread tb([&] { EXPECT_EQ(0u, b->Ask("register").find("state 1 ")); });
  EXPECT_EQ(0u, c->Ask("register").find("state 1 "));
  ta.join();
  tb.join();
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(1u, Count(ClientLog(n), "Name register OK")) << n;
    // Its own announcement came back and was no collision.
    EXPECT_NE(std::string::npos, ClientLog(n).find("**** NS Packet from local host, disregarding"));
  }

  Probe probe(kBridgeIp, 0, false);
  ASSERT_TRUE(probe.ok());
  // A lookup finds bravo's listening address.
  ASSERT_TRUE(probe.Send(ProbeRequest(probe, 0xF0F0F0F8, "bravo", 0), kGroup, kNamePort));
  auto found = probe.Collect([](auto& all) { return Has(all, 0xF0F0F0F7, "bravo"); }, 60000);
  ASSERT_TRUE(Has(found, 0xF0F0F0F7, "bravo"));
  for (const ProbeAnswer& x : found) {
    EXPECT_EQ("bravo", x.name);
    EXPECT_EQ(b->ip(), x.replyIp);
    EXPECT_EQ(kPort, x.replyPort);
    EXPECT_EQ(kBridgeIp, x.requestorIp);
    EXPECT_EQ(probe.port(), x.requestorPort);
  }
  // An enumeration is answered by all three.
  ASSERT_TRUE(probe.Send(ProbeRequest(probe, 0xF0F0F0FA, "", 0x8002), kGroup, kNamePort));
  auto all = probe.Collect([](auto& v) { return v.size() >= 3; }, 60000);
  EXPECT_TRUE(Has(all, 0xF0F0F0F9, "alpha") && Has(all, 0xF0F0F0F9, "bravo") &&
              Has(all, 0xF0F0F0F9, "charlie"));
  // An information request to one client is answered by it alone; the
  // lookups after it (each client answers in order) show nothing else is on its way.
  ASSERT_TRUE(probe.Send(ProbeRequest(probe, 0xF0F0F0FF, "", 0), c->ip(), kNamePort));
  ASSERT_TRUE(probe.Send(ProbeRequest(probe, 0xF0F0F0F8, "charlie", 0), c->ip(), kNamePort));
  auto info = probe.Collect([](auto& v) { return Has(v, 0xF0F0F0F7, "charlie"); }, 60000);
  ASSERT_EQ(2u, info.size());
  EXPECT_EQ(0xF0F0F0FEu, info[0].command);
  EXPECT_EQ("charlie", info[0].name);

  // Client classes: 0x8002 and 1 are other classes; 0x8001 and 0 are ours.
  for (uint16_t cls : {0x8002, 1, 0x8001, 0})
    ASSERT_TRUE(probe.Send(ProbeRequest(probe, 0xF0F0F0F8, "alpha", cls), a->ip(), kNamePort));
  ASSERT_TRUE(probe.Send(ProbeRequest(probe, 0xF0F0F0FF, "", 0), a->ip(), kNamePort));
  auto classes = probe.Collect([](auto& v) { return Has(v, 0xF0F0F0FE, "alpha"); }, 60000);
  EXPECT_EQ(3u, classes.size());

  // Forgery: a request naming another host as requestor gets no answer.
  ProbePacketSpec forged;
  forged.command = 0xF0F0F0FA;
  forged.replyIp = forged.requestorIp = b->ip();
  forged.replyPort = forged.requestorPort = probe.port();
  ASSERT_TRUE(probe.Send(ProbePacket(forged), a->ip(), kNamePort));
  ASSERT_TRUE(probe.Send(ProbeRequest(probe, 0xF0F0F0FF, "", 0), a->ip(), kNamePort));
  auto after = probe.Collect([](auto& v) { return Has(v, 0xF0F0F0FE, "alpha"); }, 60000);
  EXPECT_EQ(1u, after.size());
  EXPECT_NE(std::string::npos, ClientLog(1).find("Request for another host's address dropped"));

  // UnregisterName and NetClose leave no thread and no socket behind.
  EXPECT_EQ("unregistered threads 0 sockets 0", a->Ask("unregister"));
  EXPECT_EQ("closed threads 0 sockets 0", a->Ask("close"));
  EXPECT_EQ("closed threads 0 sockets 0", b->Ask("close"));
  EXPECT_TRUE(a->End());
  EXPECT_TRUE(b->End());
  EXPECT_TRUE(c->End());
}

TEST_F(NameNetTest, RequestsDuringAnAttemptGetNoAnswer) {
  auto a = Start("delta", false, 4, 8000);
  Probe probe(kBridgeIp, 0, false);
  ASSERT_TRUE(probe.ok());
  std::string state;
  std::thread t([&] { state = a->Ask("register"); });
  // Sent while the attempt runs: the log shows passive mode first.
  auto until = [&] {
    return ClientLog(4).find("Setting passive monitor mode to: 1") != std::string::npos;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!until() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_TRUE(until());
  ASSERT_TRUE(probe.Send(ProbeRequest(probe, 0xF0F0F0F8, "delta", 0), a->ip(), kNamePort));
  ASSERT_TRUE(probe.Send(ProbeRequest(probe, 0xF0F0F0FA, "", 0), a->ip(), kNamePort));
  ASSERT_TRUE(probe.Send(ProbeRequest(probe, 0xF0F0F0FF, "", 0), a->ip(), kNamePort));
  t.join();
  EXPECT_EQ(0u, state.find("state 1 "));
  // After "Name register OK" the same lookup is answered, and it is the only answer.
  ASSERT_TRUE(probe.Send(ProbeRequest(probe, 0xF0F0F0F8, "delta", 0), a->ip(), kNamePort));
  auto got = probe.Collect([](auto& v) { return Has(v, 0xF0F0F0F7, "delta"); }, 60000);
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(a->End());
}

TEST_F(NameNetTest, CollisionRenamesAndWritesTheNameBack) {
  auto a = Start("name", false, 5);
  ASSERT_EQ(0u, a->Ask("register").find("state 1 "));
  auto b = Start("name", true, 6);
  std::string out = b->Ask("register");
  EXPECT_EQ(0u, out.find("state 1 ")) << out;
  EXPECT_NE(std::string::npos, out.find("name=name1 ")) << out;
  EXPECT_NE(std::string::npos, out.find("text=name (10.79.0.5)")) << out;
  EXPECT_NE(std::string::npos, ClientLog(5).find("**** ERROR: Name Collision! ****"));
  // Without renaming: state 8 and the other computer's name and address.
  auto c = Start("name", false, 7);
  out = c->Ask("register");
  EXPECT_EQ(0u, out.find("state 8 ")) << out;
  EXPECT_NE(std::string::npos, out.find("text=name (10.79.0.")) << out;
  EXPECT_EQ(0u, Count(ClientLog(7), "Name register OK"));
  EXPECT_EQ("closed threads 0 sockets 0", c->Ask("close"));
  EXPECT_TRUE(a->End());
  EXPECT_TRUE(b->End());
  EXPECT_TRUE(c->End());
}

// Answers every announcement with a collision notice, as a computer holding
// every name would.
class Collider {
 public:
  Collider() : probe_(kBridgeIp, kNamePort, true) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        ProbeAnswer a;
        if (!probe_.Receive(&a, 50) || a.command != 0xF0F0F0FD || a.sourceIp == kBridgeIp) continue;
        ProbePacketSpec s;
        s.command = 0xF0F0F0FC;
        s.instance = 0x4242;
        s.name = a.name;
        s.replyIp = kBridgeIp;
        s.replyPort = kPort;
        s.requestorIp = a.replyIp;
        s.requestorPort = a.replyPort;
        probe_.Send(ProbePacket(s), a.replyIp, kNamePort);
        ++sent;
      }
    });
  }
  ~Collider() {
    stop_.store(true);
    thread_.join();
  }
  bool ok() const { return probe_.ok(); }
  std::atomic<int> sent{0};

 private:
  Probe probe_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(NameNetTest, PermanentCollisionEndsAfterTheTenthAttempt) {
  Collider collider;
  ASSERT_TRUE(collider.ok());
  std::string name31(31, 'z');
  auto a = Start(name31, true, 8, 1000);
  std::string out = a->Ask("register");
  EXPECT_EQ(0u, out.find("state 8 ")) << out;
  // The last name tried (its suffix filling the 32 bytes) goes back to the caller.
  EXPECT_NE(std::string::npos, out.find("name=" + name31 + "9 ")) << out;
  EXPECT_NE(std::string::npos, out.find("text=" + name31 + "9 (10.79.0.254)")) << out;
  std::string log = ClientLog(8);
  EXPECT_EQ(10u, Count(log, "register loop, cMod = "));
  EXPECT_EQ(0u, Count(log, "Name register OK"));
  EXPECT_EQ("closed threads 0 sockets 0", a->Ask("close"));
  EXPECT_TRUE(a->End());
}

TEST_F(NameNetTest, ForgedCollisionNoticesChangeNothing) {
  // During a long attempt, notices for another name, or addressed to
  // another listening address, are ignored.
  Probe probe(kBridgeIp, 0, false);
  ASSERT_TRUE(probe.ok());
  auto a = Start("echo", false, 9, 6000);
  std::string state;
  std::thread t([&] { state = a->Ask("register"); });
  auto until = [&] {
    return ClientLog(9).find("Setting passive monitor mode to: 1") != std::string::npos;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!until() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_TRUE(until());
  ProbePacketSpec s;
  s.command = 0xF0F0F0FC;
  s.replyIp = kBridgeIp;
  s.replyPort = kPort;
  s.name = "other";
  s.requestorIp = a->ip();
  s.requestorPort = kPort;
  ASSERT_TRUE(probe.Send(ProbePacket(s), a->ip(), kNamePort));
  s.name = "echo";
  s.requestorIp = "10.79.0.77";
  ASSERT_TRUE(probe.Send(ProbePacket(s), a->ip(), kNamePort));
  s.requestorIp = a->ip();
  s.requestorPort = kPort + 1;
  ASSERT_TRUE(probe.Send(ProbePacket(s), a->ip(), kNamePort));
  t.join();
  EXPECT_EQ(0u, state.find("state 1 ")) << state;
  EXPECT_EQ(3u, Count(ClientLog(9), "Collision notice not for us ignored, sender: 10.79.0.254"));
  EXPECT_TRUE(a->End());
}

// ---- IPX: SAP over the stand-in's UDP ------------------------------------------------

constexpr uint16_t kSapPort = 1106;
constexpr uint16_t kSapType = 789;

// One SAP packet as the bridge saw it.
struct SapPacket {
  std::vector<uint8_t> bytes;
  std::string sourceIp;
  bool broadcast = false;  // sent to the network's broadcast address
  uint16_t type() const { return bytes.size() >= 2 ? uint16_t(bytes[0] << 8 | bytes[1]) : 0; }
  bool advert() const { return bytes.size() == 66 && type() == 2; }
  uint16_t hops() const { return uint16_t(bytes[64] << 8 | bytes[65]); }
  std::string name() const {  // the SAP name's first 23 bytes, blanks dropped
    std::string n(reinterpret_cast<const char*>(bytes.data()) + 4, 23);
    return n.substr(0, n.find(' '));
  }
};

// The bridge's socket on the SAP port: sees every broadcast and takes answers.
class SapWatch {
 public:
  SapWatch() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSapPort);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SapWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::vector<uint8_t>& bytes, const std::string& ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSapPort);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           ssize_t(bytes.size());
  }
  // Reads packets from ip until done(one) holds or ms pass without a packet; every one is kept.
  bool Until(const std::string& ip, const std::function<bool(const SapPacket&)>& done, int ms) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) return false;
      uint8_t b[600];
      sockaddr_in from{};
      char control[128];
      iovec io{b, sizeof b};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd_, &m, 0);
      if (n < 0) return false;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      SapPacket got{std::vector<uint8_t>(b, b + n), text};
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          memcpy(&info, CMSG_DATA(c), sizeof info);
          got.broadcast = (ntohl(info.ipi_addr.s_addr) & 0xFF) == 0xFF;
        }
      if (got.sourceIp != ip) continue;
      seen.push_back(got);
      if (done(got)) return true;
    }
  }
  std::vector<SapPacket> seen;

 private:
  int fd_ = -1;
};

std::vector<uint8_t> SapQuery(uint16_t type) {
  return {0, 1, uint8_t(type >> 8), uint8_t(type)};
}
bool IsQuery(const SapPacket& p) { return p.bytes.size() == 4 && p.type() == 1; }

class IpxNameTest : public NameNetTest {
 protected:
  // queryMs: how long a register waits for answers to its query, in real time;
  // a test that answers during that wait gives a loaded machine time to.
  std::unique_ptr<Client> StartIpx(const std::string& name, bool rename, int n,
                                   int queryMs = 1500) {
    return Start(name, rename, n, queryMs, "ipx");
  }
  // Moves c's clock on a minute at a time until it advertises (its SAP
  // thread sends only in a minute in which a packet reached it).
  bool TickUntilAdvert(Client& c, SapWatch& watch, bool answer = false, int* ticks = nullptr,
                       const std::vector<uint8_t>* resend = nullptr, int* resends = nullptr) {
    for (int i = 1; i <= 20; ++i) {
      if (c.Ask("tick 60000") != "ticked") return false;
      if (ticks) *ticks = i;
      // A datagram may be lost on a loaded machine (the first to a new
      // neighbour waits on its address resolution): a querier asks again.
      if (resend && i % 6 == 0 && watch.Send(*resend, c.ip()) && resends) ++*resends;
      auto done = [answer](const SapPacket& p) { return p.advert() && (!answer || !p.broadcast); };
      if (watch.Until(c.ip(), done, 2000)) return true;
    }
    return false;
  }
};

TEST_F(IpxNameTest, AnotherMachinesAdvertisementIsACollision) {
  SapWatch watch;
  ASSERT_TRUE(watch.ok());
  auto a = StartIpx("sapname", false, 21);
  ASSERT_EQ(0u, a->Ask("register").find("state 1 "));
  struct Case {
    int n;
    bool rename;
    const char* state;
    const char* name;
  } cases[] = {{22, true, "state 1 ", "name=sapname1 "}, {23, false, "state 8 ", "name=sapname "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    auto b = StartIpx("sapname", c.rename, c.n, 6000);
    std::string out;
    std::thread t([&] { out = b->Ask("register"); });
    // While b waits for answers to its query, a advertises (and answers it).
    EXPECT_TRUE(watch.Until(b->ip(), IsQuery, 60000));
    EXPECT_TRUE(TickUntilAdvert(*a, watch));
    t.join();
    EXPECT_EQ(0u, out.find(c.state)) << out;
    EXPECT_NE(std::string::npos, out.find(c.name)) << out;
    EXPECT_LE(1u, Count(ClientLog(c.n), "SAP Name Collision!"));
    EXPECT_EQ(c.rename ? 1u : 0u, Count(ClientLog(c.n), "Name register OK"));
    EXPECT_EQ("closed threads 0 sockets 0", b->Ask("close"));
    EXPECT_TRUE(b->End());
  }
  EXPECT_EQ(0u, Count(ClientLog(21), "SAP Name Collision!"));
  EXPECT_TRUE(a->End());
}

TEST_F(IpxNameTest, AdvertisesEachMinuteAfterAPacketAndWithdrawsAtClose) {
  SapWatch watch;
  ASSERT_TRUE(watch.ok());
  auto a = StartIpx("minute", false, 24);
  ASSERT_EQ(0u, a->Ask("register").find("state 1 "));
  ASSERT_TRUE(watch.Until(a->ip(), IsQuery, 60000));
  watch.seen.clear();
  // A minute without a packet sends nothing; a query for another type is not
  // answered, nor a packet of another length; ours is answered and the
  // advertisement broadcast in the next minute.
  EXPECT_EQ("ticked", a->Ask("tick 60000"));
  ASSERT_TRUE(watch.Send(SapQuery(kSapType + 1), a->ip()));
  ASSERT_TRUE(watch.Send({0, 1, 0x03, 0x15, 0}, a->ip()));
  ASSERT_TRUE(watch.Send(SapQuery(kSapType), a->ip()));
  // The thread reads one waiting packet per notice: a minute may pass before
  // it reaches the query.
  int ticks = 0, resends = 0;
  const std::vector<uint8_t> query = SapQuery(kSapType);
  ASSERT_TRUE(TickUntilAdvert(*a, watch, true, &ticks, &query, &resends)) << ClientLog(24);
  EXPECT_EQ("unregistered threads 0 sockets 0", a->Ask("unregister"));
  ASSERT_TRUE(watch.Until(a->ip(), [](const SapPacket& p) { return p.advert() && p.hops() == 16; },
                          60000));
  std::vector<SapPacket> adverts;
  int answers = 0, broadcasts = 0;
  for (const SapPacket& p : watch.seen) {
    if (!p.advert()) continue;
    adverts.push_back(p);
    if (p.hops() == 16) continue;
    ++(p.broadcast ? broadcasts : answers);
  }
  // One answer (one more for each query asked again); at most one broadcast a
  // minute, none in the empty one; then the withdrawal.
  EXPECT_LE(1, answers);
  EXPECT_GE(1 + resends, answers);
  EXPECT_LE(1, broadcasts);
  EXPECT_GE(ticks, broadcasts);
  ASSERT_LE(2u, adverts.size());
  EXPECT_TRUE(adverts.back().broadcast);
  EXPECT_EQ(16, adverts.back().hops());
  for (size_t i = 0; i < adverts.size(); ++i) {
    EXPECT_EQ(i + 1 < adverts.size() ? 1 : 16, adverts[i].hops()) << i;
    EXPECT_EQ("minute", adverts[i].name());
    EXPECT_EQ(0, memcmp(adverts[0].bytes.data(), adverts[i].bytes.data(), 64)) << i;
  }
  // The address advertised is the listener's: its node carries the client's IPv4 address.
  in_addr node{};
  inet_pton(AF_INET, a->ip().c_str(), &node);
  EXPECT_EQ(0, memcmp(adverts[0].bytes.data() + 58, &node, 4));
  EXPECT_EQ("closed threads 0 sockets 0", a->Ask("close"));
  EXPECT_TRUE(a->End());
}

TEST_F(IpxNameTest, OwnAdvertisementIsNoCollisionAnotherInstanceIs) {
  SapWatch watch;
  ASSERT_TRUE(watch.ok());
  auto a = StartIpx("mirror", false, 25, 6000);
  ASSERT_EQ(0u, a->Ask("register").find("state 1 "));
  const std::vector<uint8_t> query = SapQuery(kSapType);
  ASSERT_TRUE(watch.Send(query, a->ip()));
  ASSERT_TRUE(TickUntilAdvert(*a, watch, false, nullptr, &query)) << ClientLog(25);
  std::vector<uint8_t> own = watch.seen.back().bytes;
  std::vector<uint8_t> other = own;
  other[4 + 42] ^= 1;  // another instance number, the same name
  EXPECT_EQ("unregistered threads 0 sockets 0", a->Ask("unregister"));
  struct Case {
    const std::vector<uint8_t>* advert;
    const char* outcome;
    size_t collisions;
  } cases[] = {{&own, "state 1 ", 0}, {&other, "state 8 ", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    watch.seen.clear();
    std::string out;
    std::thread t([&] { out = a->Ask("register"); });
    // Sent back to it while it waits for answers to its query.
    EXPECT_TRUE(watch.Until(a->ip(), IsQuery, 60000));
    EXPECT_TRUE(watch.Send(*c.advert, a->ip()));
    t.join();
    EXPECT_EQ(0u, out.find(c.outcome)) << out;
    EXPECT_EQ(c.collisions, Count(ClientLog(25), "SAP Name Collision!"));
    EXPECT_EQ(c.collisions + 1, Count(ClientLog(25), "***** Received SAP response *****"));
    if (out.find("state 1 ") == 0) {
      EXPECT_EQ("unregistered threads 0 sockets 0", a->Ask("unregister"));
    }
  }
  EXPECT_EQ("closed threads 0 sockets 0", a->Ask("close"));
  EXPECT_TRUE(a->End());
}

TEST_F(IpxNameTest, RunningSapAgentKeepsTheNameOffIpx) {
  auto a = StartIpx("agent", false, 26);
  EXPECT_EQ("installed", a->Ask("sapagent"));
  std::string out = a->Ask("register");
  EXPECT_EQ(0u, out.find("state 0 ")) << out;
  std::string log = ClientLog(26);
  EXPECT_EQ(1u, Count(log, "NWSapAgent installed, can't register remote!"));
  EXPECT_EQ(1u, Count(log, "NWSapAgent can be stopped using the Service Manager from the Control Panel"));
  EXPECT_EQ(0u, Count(log, "Entering SAP loop")) << log;
  EXPECT_EQ("closed threads 0 sockets 0", a->Ask("close"));
  EXPECT_TRUE(a->End());
}


// ---- NetBIOS: the stand-in's datagrams on their multicast group ---------------------

constexpr const char* kNbGroup = "224.1.0.39";
constexpr uint16_t kNbPort = 138;
constexpr const char* kNbGroupName = "Porlo_MC_NAME";
constexpr const char* kServerName = "KSERVER";

// A 16-byte NetBIOS name, zero-padded.
std::string Nb16(const std::string& name) {
  std::string n(16, '\0');
  memcpy(n.data(), name.data(), std::min<size_t>(15, name.size()));
  return n;
}
std::string NbText(const uint8_t* p) {
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, 16));
}

// A request as a server on NetBIOS sends it: the requestor is the server's
// name (family 17 little-endian, type 0).
std::vector<uint8_t> NbRequest(uint32_t command, const std::string& name,
                               const std::string& requestor) {
  ProbePacketSpec s;
  s.command = command;
  s.name = name;
  std::vector<uint8_t> p = ProbePacket(s);
  p[96] = 17;
  memcpy(&p[100], Nb16(requestor).data(), 16);
  return p;
}

// One datagram on the group: the 34-byte header and a name-service packet.
struct NbFrame {
  std::string dest, sender;
  uint16_t senderType = 0;
  std::vector<uint8_t> packet;
  uint32_t command() const {
    return uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8 |
           packet[7];
  }
  std::string name() const {
    return std::string(reinterpret_cast<const char*>(&packet[12]),
                       strnlen(reinterpret_cast<const char*>(&packet[12]), 32));
  }
  std::string replyName() const { return NbText(&packet[80]); }
  std::string requestorName() const { return NbText(&packet[100]); }
};

// The bridge's socket on the NetBIOS group: sends as a server named kServerName
// and sees every datagram.
class NbWatch {
 public:
  NbWatch() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kNbPort);
    ip_mreq m{};
    inet_pton(AF_INET, kNbGroup, &m.imr_multiaddr);
    inet_pton(AF_INET, kBridgeIp, &m.imr_interface);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m.imr_interface, sizeof m.imr_interface) !=
            0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NbWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& dest, const std::vector<uint8_t>& packet,
            const std::string& sender = kServerName) {
    std::string frame = Nb16(dest) + std::string(2, '\0') + Nb16(sender);
    frame.append(reinterpret_cast<const char*>(packet.data()), packet.size());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kNbPort);
    inet_pton(AF_INET, kNbGroup, &a.sin_addr);
    return sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           ssize_t(frame.size());
  }
  // Reads name-service datagrams until done(one) holds or ms pass without
  // one; those to the names given are kept in seen.
  bool Until(const std::vector<std::string>& dests, const std::function<bool(const NbFrame&)>& done,
             int ms) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) return false;
      uint8_t b[600];
      ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n != 34 + 196) continue;
      NbFrame f;
      f.dest = NbText(b);
      f.senderType = uint16_t(b[16] << 8 | b[17]);
      f.sender = NbText(b + 18);
      f.packet.assign(b + 34, b + n);
      if (std::find(dests.begin(), dests.end(), f.dest) == dests.end()) continue;
      seen.push_back(f);
      if (done(f)) return true;
    }
  }
  std::vector<NbFrame> seen;

 private:
  int fd_ = -1;
};

class NbNameTest : public NameNetTest {
 protected:
  // Client n's listener is named NBC and n.
  std::unique_ptr<Client> StartNb(const std::string& name, bool rename, int n,
                                  int timeoutMs = 1500) {
    return Start(name, rename, n, timeoutMs, "nb");
  }
};

TEST_F(NbNameTest, RegistersOnTheGroupNameAndAnswersTheServer) {
  NbWatch watch;
  ASSERT_TRUE(watch.ok());
  auto a = StartNb("nbalpha", false, 31);
  ASSERT_EQ(0u, a->Ask("register").find("state 1 "));
  EXPECT_NE(std::string::npos, ClientLog(31).find("NB sendto(), number of bytes sent: 196"));
  EXPECT_NE(std::string::npos, ClientLog(31).find("**** NS Packet from local host, disregarding"));
  // The announcement: from and to the group name (type 1), the listener's
  // name as reply address (family big-endian), the group as requestor
  // (family little-endian, type 1).
  ASSERT_TRUE(watch.Until({kNbGroupName},
                          [](const NbFrame& f) { return f.command() == 0xF0F0F0FD; }, 60000));
  const NbFrame& announce = watch.seen.back();
  EXPECT_EQ(kNbGroupName, announce.sender);
  EXPECT_EQ(1, announce.senderType);
  EXPECT_EQ("nbalpha", announce.name());
  const uint8_t replyFamily[] = {0, 17}, requestorFamily[] = {17, 0, 1, 0};
  EXPECT_EQ(0, memcmp(&announce.packet[76], replyFamily, 2));
  EXPECT_EQ("NBC31", announce.replyName());
  EXPECT_EQ(0, memcmp(&announce.packet[96], requestorFamily, 4));
  EXPECT_EQ(kNbGroupName, announce.requestorName());

  // A lookup on the group is answered to the server's name.
  ASSERT_TRUE(watch.Send(kNbGroupName, NbRequest(0xF0F0F0F8, "nbalpha", kServerName)));
  ASSERT_TRUE(watch.Until({kServerName},
                          [](const NbFrame& f) { return f.command() == 0xF0F0F0F7; }, 60000));
  const NbFrame& found = watch.seen.back();
  EXPECT_EQ("nbalpha", found.name());
  EXPECT_EQ("NBC31", found.replyName());
  EXPECT_EQ(kServerName, found.requestorName());
  EXPECT_EQ(kNbGroupName, found.sender);

  // A request naming another requestor than its sender gets no answer; the
  // information request after it shows nothing else is on its way.
  watch.seen.clear();
  ASSERT_TRUE(watch.Send(kNbGroupName, NbRequest(0xF0F0F0FA, "", "KOTHER")));
  ASSERT_TRUE(watch.Send("NBC31", NbRequest(0xF0F0F0FF, "", kServerName)));
  ASSERT_TRUE(watch.Until({kServerName, "KOTHER"},
                          [](const NbFrame& f) { return f.command() == 0xF0F0F0FE; }, 60000));
  EXPECT_EQ(1u, watch.seen.size());
  EXPECT_NE(std::string::npos,
            ClientLog(31).find("Request for another host's address dropped, sender: KSERVER"));

  EXPECT_EQ("unregistered threads 0 sockets 0", a->Ask("unregister"));
  EXPECT_EQ("closed threads 0 sockets 0", a->Ask("close"));
  EXPECT_TRUE(a->End());
}

TEST_F(NbNameTest, CollisionNoticeReachesTheListenerNameAndRenames) {
  auto a = StartNb("nbname", false, 33);
  ASSERT_EQ(0u, a->Ask("register").find("state 1 "));
  // The notice goes to b's listener name, which b's name socket hears.
  auto b = StartNb("nbname", true, 34);
  std::string out = b->Ask("register");
  EXPECT_EQ(0u, out.find("state 1 ")) << out;
  EXPECT_NE(std::string::npos, out.find("name=nbname1 ")) << out;
  EXPECT_NE(std::string::npos, out.find("text=nbname (NBC33)")) << out;
  EXPECT_NE(std::string::npos, ClientLog(33).find("**** ERROR: Name Collision! ****, From: NBC33"));
  EXPECT_NE(std::string::npos, ClientLog(34).find("Name collision, from: NBC33"));
  // Without renaming: state 8.
  auto c = StartNb("nbname", false, 35);
  out = c->Ask("register");
  EXPECT_EQ(0u, out.find("state 8 ")) << out;
  EXPECT_NE(std::string::npos, out.find("text=nbname (NBC33)")) << out;
  EXPECT_EQ(0u, Count(ClientLog(35), "Name register OK"));
  EXPECT_EQ("closed threads 0 sockets 0", c->Ask("close"));
  EXPECT_EQ("unregistered threads 0 sockets 0", b->Ask("unregister"));
  EXPECT_TRUE(a->End());
  EXPECT_TRUE(b->End());
  EXPECT_TRUE(c->End());
}

TEST_F(NbNameTest, NoticesForAnotherNameOrListenerChangeNothing) {
  NbWatch watch;
  ASSERT_TRUE(watch.ok());
  auto a = StartNb("nbecho", false, 36, 6000);
  std::string state;
  std::thread t([&] { state = a->Ask("register"); });
  auto until = [&] {
    return ClientLog(36).find("Setting passive monitor mode to: 1") != std::string::npos;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!until() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_TRUE(until());
  auto notice = [](const std::string& name, const std::string& requestor) {
    std::vector<uint8_t> p = NbRequest(0xF0F0F0FC, name, requestor);
    p[77] = 17;  // reply: the server's name, family big-endian
    memcpy(&p[80], Nb16(kServerName).data(), 16);
    return p;
  };
  // To its listener: another name, another requestor; to another listener name.
  ASSERT_TRUE(watch.Send("NBC36", notice("other", "NBC36")));
  ASSERT_TRUE(watch.Send("NBC36", notice("nbecho", "NBC99")));
  ASSERT_TRUE(watch.Send("NBC99", notice("nbecho", "NBC36")));
  t.join();
  EXPECT_EQ(0u, state.find("state 1 ")) << state;
  EXPECT_EQ(2u, Count(ClientLog(36), "Collision notice not for us ignored, sender: KSERVER"));
  EXPECT_TRUE(a->End());
}

}  // namespace
