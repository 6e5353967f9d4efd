// Local addresses, in a network namespace of the test's own: loopback, two
// veth addresses that are up, one that is down and a point-to-point tunnel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "beaconcm/access.h"
#include "beaconcm/adapters.h"
#include "beaconcm/common.h"
#include "beaconcm/info.h"
#include "beaconcm/netmem.h"
#include "footing/footing.h"
#include "nettest.h"
#include "windows/winreg.h"

// Handed to posix_spawnp so that the commands run with the test's own environment.
extern char** environ;

namespace {

constexpr const char* kUp0 = "10.77.0.1";
constexpr const char* kUp1 = "10.77.1.1";
// The .invalid top-level domain is reserved and never resolves, so lookups of this name fail on
// every machine.
constexpr const char* kNoHost = "kst-no-such-host.invalid";

// Runs one command of the fixture and waits for it by its pid; its exit status.
int RunCommand(std::vector<std::string> args) {
  // Holds pointers into the strings of args, which must stay unchanged until the spawn. The null
  // at the end is how the new program finds the end of its arguments.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A command killed by a signal has no exit status and answers -1, which the set-up treats like
  // any other failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The namespace: made when the suite starts and left when it ends, with
// the thread that runs the tests inside it meanwhile.
int gHomeNs = -1;
// Empty while the namespace is usable. Otherwise it holds the reason, and SetUp skips each test
// with it.
std::string gSkip;

class AdaptersTest : public NetTest {
 protected:
  static void SetUpTestSuite() {
    // Opened before unshare, while this still names the original namespace; TearDownTestSuite
    // needs the descriptor to return there. O_CLOEXEC keeps it out of the spawned commands.
    gHomeNs = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    // Needs privileges that an ordinary user may lack, so a refusal skips the tests instead of
    // failing them. It moves the calling thread, and processes spawned from that thread inherit
    // the new namespace, which is why the ip commands act on it.
    if (gHomeNs < 0 || unshare(CLONE_NEWNET) != 0) {
      gSkip = std::string("no network namespace here: ") + strerror(errno);
      return;
    }
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "kv0", "type", "veth", "peer", "name", "kv1"},
        // The peer kv1 comes first in the system's order.
        {"ip", "addr", "add", std::string(kUp0) + "/24", "dev", "kv1"},
        {"ip", "addr", "add", std::string(kUp1) + "/24", "dev", "kv0"},
        {"ip", "link", "set", "kv0", "up"},
        {"ip", "link", "set", "kv1", "up"},
        {"ip", "link", "add", "kd0", "type", "veth", "peer", "name", "kd1"},
        {"ip", "addr", "add", "10.77.2.1/24", "dev", "kd0"},
        {"ip", "tuntap", "add", "kt0", "mode", "tun"},
        {"ip", "addr", "add", "10.77.3.1/32", "peer", "10.77.3.2", "dev", "kt0"},
        {"ip", "link", "set", "kt0", "up"},
    };
    for (const auto& cmd : setup) {
      // Stops at the first failure, since later commands build on earlier ones; the skip message
      // then shows the command that failed.
      if (RunCommand(cmd) != 0) {
        std::string line;
        for (const auto& a : cmd) line += a + " ";
        gSkip = "the namespace's set-up failed: " + line;
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    // Leaving it ends the namespace and its interfaces with it.
    if (gHomeNs >= 0) setns(gHomeNs, CLONE_NEWNET);
    // Closed only after setns has used it. This also runs when the set-up failed part way, so the
    // thread goes home in that case too.
    if (gHomeNs >= 0) close(gHomeNs);
    gHomeNs = -1;
  }
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    NetTest::SetUp();  // WinSock's start makes the adapter keys of this namespace
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp has skipped, so this check keeps NetTest's
    // TearDown paired with a SetUp that really ran.
    if (!gSkip.empty()) return;
    NetTest::TearDown();
  }

  // Starts with these settings, as a new open of the library (the protocols
  // probed again); the IP table's addresses as text.
  std::vector<std::string> StartIp(const WinSockSettings& s, int32_t result = 1) {
    // Must come before the start: a probe result kept from an earlier case would hide the new
    // settings.
    FreeProtocols();
    Transports(s);
    EXPECT_EQ(result, AdaptersStart());
    std::vector<std::string> texts;
    int32_t n = 0;
    // A missing table gives the same empty list as a table with no entries. A test that must tell
    // them apart asks GetAddressTable itself.
    if (!GetNumberOfAddrs(AF_INET, &n)) return texts;
    for (int32_t i = 0; i < n; ++i) {
      TransportInfo e{};
      EXPECT_EQ(1, GetAddress(AF_INET, i, &e));
      SOCKADDR_IN a;
      // Copied out rather than cast, so the entry's bytes need no particular alignment. The checks
      // that follow apply to every entry, so each test using StartIp also verifies port, protocol
      // and type.
      memcpy(&a, e.address, sizeof a);
      EXPECT_EQ(AF_INET, a.sin_family);
      EXPECT_EQ(htons(kTestIpPort), a.sin_port);
      EXPECT_EQ(IPPROTO_TCP, e.protocol);
      EXPECT_EQ(SOCK_STREAM, e.type);
      // inet_ntoa reuses one buffer, so the text is copied into a string before the next call.
      texts.push_back(inet_ntoa(a.sin_addr));
    }
    return texts;
  }
};

// Only the host name and the WinSock 2 switch differ from the default settings. With ws2 false the
// interface list cannot be read, leaving the host name as the one source of IP addresses.
WinSockSettings Host(const char* name, bool ws2 = true) {
  WinSockSettings s;
  s.hostName = name;
  s.ws2 = ws2;
  return s;
}

// Every simulated family, with a host name that does not resolve.
WinSockSettings Everything() {
  // The unresolvable name replaces the one from AllTransports, so only the interfaces supply IP
  // addresses.
  WinSockSettings s = AllTransports();
  s.hostName = kNoHost;
  return s;
}

using Texts = std::vector<std::string>;

TEST_F(AdaptersTest, IpAddressesAreListedOnceAndNeverLoopback) {
  struct Case {
    const char* what;
    WinSockSettings settings;
    Texts want;
    const char* logged;
  } cases[] = {
      {"a host name that does not resolve", Host(kNoHost), {kUp0, kUp1}, "gethostbyname() error"},
      {"a host name of an interface comes first, listed once", Host(kUp1), {kUp1, kUp0},
       "Last resort IP Address: 10.77.1.1"},
      {"a host name on loopback", Host("localhost"), {kUp0, kUp1},
       "Error- Last Resort IP address was Loopback!"},
      {"a host name of 0.0.0.0", Host("0.0.0.0"), {kUp0, kUp1},
       "Error- Last Resort IP address was empty!"},
      {"a host name of another address", Host("10.99.0.7"), {"10.99.0.7", kUp0, kUp1}, nullptr},
      {"without WinSock 2, the host name only", Host(kUp0, false), {kUp0},
       "WSUIoctl(SIO_GET_INTERFACE_LIST) failed, error 10045"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, StartIp(c.settings)) << c.what;
    // A null text means that the case expects no particular log line.
    if (c.logged) {
      EXPECT_NE(std::string::npos, LogText().find(c.logged)) << c.what;
    }
    EXPECT_NE(std::string::npos, LogText().find("Windows NT/2000")) << c.what;
    // Each case has to stop, because a start on a started library changes nothing and the next
    // case would see the old tables.
    EXPECT_EQ(1, AdaptersStop()) << c.what;
  }
}

TEST_F(AdaptersTest, NoIpAtAllLeavesAnEmptyTableAndASimulatedFamilyStarts) {
  // An unresolvable name together with no WinSock 2 removes both sources of IP addresses, while
  // IPX and SPX stay on so that another family still has entries.
  WinSockSettings s = Host(kNoHost, false);
  s.ipx = s.spx = true;
  EXPECT_EQ(Texts{}, StartIp(s));
  AddressTable* ip = GetAddressTable(AF_INET);
  ASSERT_NE(nullptr, ip);
  EXPECT_EQ(0, ip->count);
  // Callers may find a non-null entries pointer with a count of 0, so the count alone tells
  // whether there is anything to read.
  EXPECT_NE(nullptr, ip->entries);  // the placeholder
  TransportInfo e{};
  EXPECT_EQ(0, GetAddress(AF_INET, 0, &e));
  EXPECT_NE(std::string::npos, LogText().find("AdapterStart(): No IP Addresses"));
  EXPECT_EQ(std::string::npos, LogText().find("GetAddress(), index exceeds"));  // count 0: silent

  // IPX: one adapter per interface that is up, numbers from its IPv4 address.
  int32_t n = 0;
  ASSERT_EQ(1, GetNumberOfAddrs(AF_IPX, &n));
  ASSERT_EQ(3, n);
  const uint8_t want[3][10] = {{10, 77, 0, 0, 0, 0, 10, 77, 0, 1},
                               {10, 77, 1, 0, 0, 0, 10, 77, 1, 1},
                               {10, 77, 3, 1, 0, 0, 10, 77, 3, 1}};
  for (int32_t i = 0; i < n; ++i) {
    ASSERT_EQ(1, GetAddress(AF_IPX, i, &e));
    SOCKADDR_IPX a;
    memcpy(&a, e.address, sizeof a);
    EXPECT_EQ(AF_IPX, a.sa_family);
    // The ten bytes run from sa_netnum on into the node number, which follows it directly in the
    // structure.
    EXPECT_EQ(0, memcmp(want[i], a.sa_netnum, 10)) << i;
    EXPECT_EQ(htons(kTestIpxPort), a.sa_socket);
    EXPECT_EQ(NSPROTO_SPX, e.protocol);
  }
}

TEST_F(AdaptersTest, IpxFallsBackToOneWildcardWhenSpxServes) {
  // The two switches act separately: ipx decides whether adapters can be listed, spx whether
  // entries get a protocol. With spx alone a single all-zero address stands for every adapter.
  struct Case {
    const char* what;
    bool ipx, spx;
    int32_t count;
    bool logged;  // "No IPX Addresses"
  } cases[] = {
      {"SPX without IPX datagrams: one wildcard", false, true, 1, false},
      {"neither: an empty table", false, false, 0, true},
      {"IPX datagrams without SPX: adapters without a protocol", true, false, 3, false},
  };
  for (const Case& c : cases) {
    WinSockSettings s = Host(kNoHost);
    s.ipx = c.ipx;
    s.spx = c.spx;
    StartIp(s);
    // Starts at -1 so that a call that leaves it unwritten cannot pass for a count of 0.
    int32_t n = -1;
    ASSERT_EQ(1, GetNumberOfAddrs(AF_IPX, &n)) << c.what;
    EXPECT_EQ(c.count, n) << c.what;
    for (int32_t i = 0; i < n; ++i) {
      TransportInfo e{};
      ASSERT_EQ(1, GetAddress(AF_IPX, i, &e)) << c.what;
      SOCKADDR_IPX a;
      memcpy(&a, e.address, sizeof a);
      EXPECT_EQ(c.spx ? NSPROTO_SPX : kNoProtocol, e.protocol) << c.what;
      // Without SPX only the missing protocol is checked; the address itself is left open.
      if (c.spx) {
        static const char zero[10] = {};
        EXPECT_EQ(0, memcmp(zero, a.sa_netnum, 10)) << c.what;  // network 0, node 0
        EXPECT_EQ(htons(kTestIpxPort), a.sa_socket) << c.what;
      }
    }
    // Checks absence as well as presence, so a line left from an earlier case would break it;
    // hence the log is renewed at the end of each round.
    EXPECT_EQ(c.logged, LogText().find("AdapterStart(): No IPX Addresses") != std::string::npos)
        << c.what;
    EXPECT_EQ(1, AdaptersStop());
    SetLogLevel(0);  // a fresh log for the next case
    SetLogLevel(1);
  }
}

TEST_F(AdaptersTest, NothingAtAllStillStartsAndGivesEverythingBack) {
  // Both are read before the library starts, so the comparisons at the end cover the whole start
  // and stop.
  uint32_t before = GetCurrentAlloc();
  long reports = DebugCount();
  Transports(Host(kNoHost, false));
  char machine[40];
  ASSERT_EQ(1, GetMachineName(machine, sizeof machine));
  // NetBIOS answers even without a LANA, so the start succeeds with empty tables.
  ASSERT_EQ(1, AdaptersStart());
  struct {
    int32_t family, count;
  } counts[] = {{AF_INET, 0}, {AF_IPX, 0}, {AF_NETBIOS, 0}, {AF_APPLETALK, 0}};
  for (const auto& c : counts) {
    int32_t n = -1;
    EXPECT_EQ(1, GetNumberOfAddrs(c.family, &n)) << c.family;
    EXPECT_EQ(c.count, n) << c.family;
  }
  for (const char* line : {"AdapterStart(): No IP Addresses", "AdapterStart(): No IPX Addresses",
                           "AdapterStart(): No Appletalk Addresses"})
    EXPECT_NE(std::string::npos, LogText().find(line)) << line;
  // NetBIOS is the exception among the four: its table is empty too, but no line is logged for it.
  EXPECT_EQ(std::string::npos, LogText().find("AdapterStart(): No NetBIOS Addresses"));
  EXPECT_EQ(1, AdaptersStop());
  // Has to come before the allocation check, because stopping the adapters does not drop the
  // protocol probe's result.
  FreeProtocols();
  EXPECT_EQ(before, GetCurrentAlloc());
  EXPECT_EQ(reports, DebugCount());  // every block freed with its own size
}

TEST_F(AdaptersTest, NetBiosLanasAndAppleTalk) {
  EXPECT_EQ((Texts{kUp0, kUp1}), StartIp(Everything()));
  char machine[40] = {};
  ASSERT_EQ(1, GetMachineName(machine, sizeof machine));
  int32_t n = 0;
  ASSERT_EQ(1, GetNumberOfAddrs(AF_NETBIOS, &n));
  ASSERT_EQ(2, n);
  for (int32_t i = 0; i < n; ++i) {
    TransportInfo e{};
    ASSERT_EQ(1, GetAddress(AF_NETBIOS, i, &e));
    // The protocol follows the position in the table, not the LANA number: entry 1 is LANA 3 and
    // still has protocol -1.
    EXPECT_EQ(-i, e.protocol) << i;  // LANAs 0 and 3 give protocols 0 and -1
    EXPECT_EQ(SOCK_SEQPACKET, e.type);
    SOCKADDR_NB a;
    memcpy(&a, e.address, sizeof a);
    EXPECT_EQ(AF_NETBIOS, a.snb_family);
    EXPECT_EQ(0, a.snb_type);
    // Compares at most 16 characters, the size of a NetBIOS name field, which need not end with a
    // NUL.
    EXPECT_EQ(0, strncmp(machine, a.snb_name, 16));
  }
  ASSERT_EQ(1, GetNumberOfAddrs(AF_APPLETALK, &n));
  ASSERT_EQ(1, n);
  TransportInfo e{};
  ASSERT_EQ(1, GetAddress(AF_APPLETALK, 0, &e));
  SOCKADDR_AT at;
  memcpy(&at, e.address, sizeof at);
  EXPECT_EQ(AF_APPLETALK, at.sat_family);
  EXPECT_EQ(0, at.sat_net);
  EXPECT_EQ(0, at.sat_node);
  // Compared without htons, since an AppleTalk socket number is a single byte.
  EXPECT_EQ(kTestAtPort, at.sat_socket);
  EXPECT_EQ(ATPROTO_ADSP, e.protocol);
}

TEST_F(AdaptersTest, ProtocolInfoOrderAndNames) {
  // All four entries are present in a fixed order whatever is installed; a transport that is
  // absent keeps its name but has family 0. In strings, a bare number removes that resource and
  // "number=text" replaces it.
  struct Case {
    const char* what;
    WinSockSettings settings;
    std::vector<std::string> strings;
    const char* names[4];
    int32_t families[4];
  } cases[] = {
      {"IP only", Host(kNoHost), {}, {"TCP/IP", "SPX", "NetBIOS", "Appletalk"}, {2, 0, 0, 0}},
      {"every transport",
       Everything(),
       {},
       {"TCP/IP", "SPX", "NetBIOS", "Appletalk"},
       {2, 6, 17, 16}},
      {"missing and long names",
       Host(kNoHost),
       {"3010", "3011=ABCDEFGHIJKLMNOPQRST"},
       {"TCP/IP", "N/A", "ABCDEFGHIJKLMNOP", "Appletalk"},
       {2, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Set before the start and on every round, so an empty list goes with the first two cases.
    Strings(c.strings);
    StartIp(c.settings);
    int32_t count = 0;
    ProtocolInfoEntry* info = GetProtocolInfo(&count);
    ASSERT_EQ(4, count);
    for (int i = 0; i < 4; ++i) {
      // The 20-letter name is cut to its first 16, A to P, which fill the field without a NUL;
      // strnlen keeps the read inside it.
      EXPECT_EQ(std::string(c.names[i]), std::string(info[i].name, strnlen(info[i].name, 16)))
          << c.what << " " << i;
      EXPECT_EQ(c.families[i], info[i].family) << c.what << " " << i;
    }
    EXPECT_EQ(1, AdaptersStop());
  }
  EXPECT_NE(std::string::npos,
            LogText().find("GetProtocolInfo(): error loading IPX protocol string:"));
}

TEST_F(AdaptersTest, ListenersAndEntryUpdates) {
  EXPECT_EQ((Texts{kUp0, kUp1}), StartIp(Host(kNoHost)));
  TransportInfo e{};
  ASSERT_EQ(1, GetAddress(AF_INET, 1, &e));
  EXPECT_EQ(0, GetTotalNumberOfListeners());
  // The entry exists, but GetListener refuses it until its state is kListening.
  EXPECT_EQ(0, GetListener(AF_INET, 1, &e));
  e.socket = 77;
  // The index is a position within the table of e.family; other.family below shows what happens
  // when that family has no table.
  ASSERT_EQ(1, SetAddress(1, &e, kListening));  // the table of the entry's own family
  int32_t n = -1;
  EXPECT_EQ(1, GetNumberOfListeners(AF_INET, &n));
  EXPECT_EQ(1, n);
  EXPECT_EQ(1, GetTotalNumberOfListeners());
  TransportInfo got{};
  ASSERT_EQ(1, GetListener(AF_INET, 1, &got));
  EXPECT_EQ(77u, got.socket);
  EXPECT_EQ(kListening, got.state);
  // With two addresses the valid indexes are 0 and 1, so 2 is the first one past the end. Entry 0
  // exists but was never set to listening.
  struct {
    const char* what;
    int32_t result;
    int32_t family, index;
  } bad[] = {{"index equal to the count", 0, AF_INET, 2},
             {"negative index", 0, AF_INET, -1},
             {"family 0", 0, 0, 0},
             {"a family without a table", 0, 23, 0},
             {"an entry not listening", 0, AF_INET, 0}};
  for (const auto& b : bad) EXPECT_EQ(b.result, GetListener(b.family, b.index, &got)) << b.what;
  EXPECT_EQ(0, GetAddress(AF_INET, 2, &got));
  EXPECT_EQ(0, GetNumberOfAddrs(0, &n));
  // n held 1 from the listener count, so this shows that the failed call writes 0 to it.
  EXPECT_EQ(0, n);
  TransportInfo other = e;
  other.family = 23;
  EXPECT_EQ(0, SetAddress(0, &other, kListening));
  EXPECT_EQ(0, SetAddress(2, &e, kListening));
  std::string log = LogText();
  for (const char* line :
       {"GetAddress(), index exceeds maximum value", "GetListener(), bad address family: 0",
        "GetNumberOfAddrs(), bad address family: 0",
        "SetAddress(), set of Addr failed, index: 0, address family: 23"})
    EXPECT_NE(std::string::npos, log.find(line)) << line;
  // A second start changes nothing; a stop returns to the loaded state.
  EXPECT_EQ(1, AdaptersStart());
  // The listener set earlier is still counted, which shows that the second start did not rebuild
  // the tables.
  EXPECT_EQ(1, GetTotalNumberOfListeners());
  EXPECT_EQ(1, AdaptersStop());
  EXPECT_EQ(nullptr, GetAddressTable(AF_INET));
  // After a stop the adapter list is not empty: it holds the one default name, and the count of 1
  // agrees with it.
  EXPECT_STREQ(kUnknownAdapter, GetAdapterList());
  EXPECT_EQ(1, GetAdapterCount());
  // Stopping when already stopped also answers 1.
  EXPECT_EQ(1, AdaptersStop());
}

TEST_F(AdaptersTest, AdapterNamesComeFromTheRegistry) {
  StartIp(Host(kNoHost));
  // The namespace's interfaces that are not loopback, in index order.
  std::vector<std::string> names;
  // The list is NUL-ended names closed by an empty one, so the walk steps over each name and its
  // NUL until it meets an empty string.
  for (const char* p = GetAdapterList(); *p; p += strlen(p) + 1) names.push_back(p);
  std::sort(names.begin(), names.end());
  // Interfaces that are down, kd0 and kd1, are named too: this list, unlike the address tables,
  // does not depend on an interface being up. Sorting first keeps the check free of the registry's
  // order.
  EXPECT_EQ((std::vector<std::string>{"kd0", "kd1", "kt0", "kv0", "kv1"}), names);
  EXPECT_EQ(5, GetAdapterCount());
  EXPECT_EQ(1, AdaptersStop());
  // Without the keys: the default name.
  WinRegDeleteTree(HKEY_LOCAL_MACHINE,
                   u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards");
  // The keys were made when WinSock started in SetUp, so this start does not bring them back and
  // has to use the default name.
  StartIp(Host(kNoHost));
  EXPECT_STREQ(kUnknownAdapter, GetAdapterList());
  EXPECT_EQ(1, GetAdapterCount());
  EXPECT_NE(std::string::npos,
            LogText().find("AdaptersStart(), adapter enumeration failed; using default"));
}

}  // namespace
