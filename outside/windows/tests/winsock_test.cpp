// WinSock stand-in: which sockets open under the settings, the simulated
// families' answers, host names, the interface list and its library binding.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "windows/winreg.h"
#include "windows/winsock.h"
#include "windows/winsys.h"

namespace {

// Checks the socket calls under chosen settings: each test fills a WinSockSettings, applies it
// with WinSockSet and compares results and error codes. The fixture saves the settings and starts
// the library before a test, then cleans up and restores them after it. Starts are counted, so a
// test that starts again must clean up as often, or the library stays started for the tests that
// follow. An error code is read straight after the failing call, before another can replace it.
class WinSockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = WinSockGet();
    WSADATA d;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(1, 1), &d));
  }
  void TearDown() override {
    // Matches the start in SetUp; a test that drops the count to zero itself has to start once
    // more before it ends.
    WSACleanup();
    WinSockSet(saved_);
  }
  // The socket's open result: 0 and closed again, or the error code.
  static int Opens(int family, int type, int protocol) {
    // The code is fetched before anything else is called. A socket that opened is closed at once,
    // so the rows of a table do not use up the socket limit.
    SOCKET s = socket(family, type, protocol);
    if (s == INVALID_SOCKET) return WSAGetLastError();
    EXPECT_EQ(0, closesocket(s));
    return 0;
  }
  WinSockSettings saved_;
};

TEST_F(WinSockTest, StartReportsVersionAndSocketLimit) {
  WinSockSettings s;
  s.maxSockets = 2;
  WinSockSet(s);
  WSADATA d;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &d));
  // Version 2.2 was asked for and 1.1 is what the library reports, low byte major and high byte
  // minor.
  EXPECT_EQ(0x0101, d.wVersion);
  EXPECT_EQ(2, d.iMaxSockets);
  EXPECT_EQ(0, WSACleanup());
  // The low byte is the major version, so this asks for 0.1, which is below anything supported.
  EXPECT_EQ(WSAVERNOTSUPPORTED, WSAStartup(MAKEWORD(0, 1), &d));
  // These two use up the limit of 2, whatever their type, so the third one fails.
  SOCKET a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(INVALID_SOCKET, a);
  ASSERT_NE(INVALID_SOCKET, b);
  EXPECT_EQ(INVALID_SOCKET, socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(WSAEMFILE, WSAGetLastError());
  closesocket(a);
  closesocket(b);
}

// A plain TEST, because the fixture's SetUp would already have started the library. It also relies
// on other tests having balanced their starts.
TEST(WinSockStart, CallsBeforeStartFail) {
  EXPECT_EQ(INVALID_SOCKET, socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, WSACleanup());
}

TEST_F(WinSockTest, TriplesOpenAsTheSettingsSay) {
  struct Case {
    const char* what;
    bool simulated;
    // Family, type and protocol are given as bare numbers. Types are 1 for stream, 2 for datagram
    // and 5 for sequenced packets. For NetBIOS the protocol is the negated LANA number, so -3 asks
    // for LANA 3.
    int family, type, protocol, result;
  } cases[] = {
      {"TCP", false, 2, 1, 6, 0},
      {"UDP", false, 2, 2, 17, 0},
      {"IP default", false, 2, 1, 0, 0},
      {"IP sequenced", false, 2, 5, 0, WSAESOCKTNOSUPPORT},
      {"IP stream as UDP", false, 2, 1, 17, WSAEPROTONOSUPPORT},
      {"IPX absent", false, 6, 2, 1000, WSAEAFNOSUPPORT},
      {"NetBIOS absent", false, 17, 5, 0, WSAEAFNOSUPPORT},
      {"AppleTalk absent", false, 16, 1, 16256, WSAEAFNOSUPPORT},
      {"IPX", true, 6, 2, 1000, 0},
      {"SPX", true, 6, 1, 1256, 0},
      {"SPX II", true, 6, 1, 1257, 0},
      {"SPX as datagram", true, 6, 2, 1256, WSAEPROTONOSUPPORT},
      {"LANA 0 sequenced", true, 17, 5, 0, 0},
      {"LANA 3 datagram", true, 17, 2, -3, 0},
      {"LANA 1 unlisted", true, 17, 2, -1, WSAEPROTONOSUPPORT},
      {"NetBIOS stream", true, 17, 1, 0, WSAESOCKTNOSUPPORT},
      {"ADSP stream", true, 16, 1, 16256, 0},
      {"ADSP datagram", true, 16, 2, 16256, 0},
      {"NBP", true, 16, 2, 16002, 0},
      {"ZIP", true, 16, 2, 16006, 0},
      {"NBP stream", true, 16, 1, 16002, WSAESOCKTNOSUPPORT},
      {"unknown family", true, 23, 1, 0, WSAEAFNOSUPPORT},
  };
  WinSockSettings sim;
  sim.ipx = sim.spx = sim.appletalk = true;
  // LANAs 0 and 3 are listed with a gap, so that -1 is refused as unlisted and not as too high.
  sim.netbiosLanas = {0, 3};
  for (const Case& c : cases) {
    // Applied afresh for each row: the default settings have the simulated families off, and that
    // is what the "absent" rows depend on.
    WinSockSet(c.simulated ? sim : WinSockSettings{});
    EXPECT_EQ(c.result, Opens(c.family, c.type, c.protocol)) << c.what;
  }
}

TEST_F(WinSockTest, InterfaceListAndIpxAdaptersAgree) {
  WinSockSettings sim;
  sim.ipx = true;
  WinSockSet(sim);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(INVALID_SOCKET, s);
  INTERFACE_INFO list[32];
  DWORD got = 0;
  ASSERT_EQ(0, WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &got, nullptr,
                        nullptr));
  // The size comes back in bytes, 52 to an entry, so 104 would mean two interfaces.
  ASSERT_EQ(0u, got % 52);
  std::vector<INTERFACE_INFO> adapters;
  bool loopback = false;
  for (DWORD i = 0; i < got / 52; ++i) {
    if (list[i].iiFlags & IFF_LOOPBACK) loopback = true;
    // The order is kept, because adapter number i is compared with entry i below.
    if ((list[i].iiFlags & IFF_UP) && !(list[i].iiFlags & IFF_LOOPBACK))
      adapters.push_back(list[i]);
  }
  EXPECT_TRUE(loopback);
  // One byte short of a single entry.
  EXPECT_EQ(SOCKET_ERROR, WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, list, 51, &got,
                                   nullptr, nullptr));
  EXPECT_EQ(got ? WSAEFAULT : 0, got ? WSAGetLastError() : 0);
  EXPECT_EQ(SOCKET_ERROR, WSAIoctl(s, 0x12345678, nullptr, 0, list, sizeof list, &got, nullptr,
                                   nullptr));
  EXPECT_EQ(WSAEOPNOTSUPP, WSAGetLastError());
  closesocket(s);

  SOCKET x = socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
  ASSERT_NE(INVALID_SOCKET, x);
  SOCKADDR_IPX any{};
  any.sa_family = AF_IPX;
  ASSERT_EQ(0, bind(x, reinterpret_cast<SOCKADDR*>(&any), sizeof any));
  // Starts at -1 so that a call which leaves it unwritten cannot pass for a count of zero.
  int32_t count = -1;
  int len = 4;
  ASSERT_EQ(0, getsockopt(x, NSPROTO_IPX, IPX_MAX_ADAPTER_NUM, reinterpret_cast<char*>(&count),
                          &len));
  EXPECT_EQ(int32_t(adapters.size()), count);
  for (int32_t i = 0; i < count; ++i) {
    IPX_ADDRESS_DATA d{};
    d.adapternum = i;
    len = sizeof d;
    ASSERT_EQ(0, getsockopt(x, NSPROTO_IPX, IPX_ADDRESS, reinterpret_cast<char*>(&d), &len));
    uint32_t net = adapters[size_t(i)].iiAddress.sin_addr.s_addr &
                   adapters[size_t(i)].iiNetmask.sin_addr.s_addr;
    EXPECT_EQ(0, memcmp(d.netnum, &net, 4));
    // A node number has six bytes, and the IP address fills the last four.
    EXPECT_EQ(0, memcmp(d.nodenum + 2, &adapters[size_t(i)].iiAddress.sin_addr.s_addr, 4));
  }
  IPX_ADDRESS_DATA past{};
  // Adapters are numbered from 0, so count itself is one past the last.
  past.adapternum = count;
  len = sizeof past;
  EXPECT_EQ(SOCKET_ERROR,
            getsockopt(x, NSPROTO_IPX, IPX_ADDRESS, reinterpret_cast<char*>(&past), &len));
  closesocket(x);
}

TEST_F(WinSockTest, AppleTalkSocketsShareOneAddress) {
  WinSockSettings sim;
  sim.appletalk = true;
  sim.appletalkNet = 0x1234;
  sim.appletalkNode = 7;
  WinSockSet(sim);
  SOCKET s = socket(AF_APPLETALK, SOCK_STREAM, ATPROTO_ADSP);
  ASSERT_NE(INVALID_SOCKET, s);
  // Net, node and socket are all zero, which leaves the choice to the library: it fills in the net
  // and node from the settings and picks a socket number.
  SOCKADDR_AT a{AF_APPLETALK, 0, 0, 0};
  ASSERT_EQ(0, bind(s, reinterpret_cast<SOCKADDR*>(&a), sizeof a));
  SOCKADDR_AT got{};
  int len = sizeof got;
  ASSERT_EQ(0, getsockname(s, reinterpret_cast<SOCKADDR*>(&got), &len));
  // The setting is in host order and the address field in network order.
  EXPECT_EQ(htons(0x1234), got.sat_net);
  EXPECT_EQ(7, got.sat_node);
  EXPECT_NE(0, got.sat_socket);
  SOCKET t = socket(AF_APPLETALK, SOCK_DGRAM, DDPPROTO_NBP);
  // A net other than the configured one is not an address of this host, so the bind is refused.
  SOCKADDR_AT other{AF_APPLETALK, htons(0x9999), 0, 0};
  EXPECT_EQ(SOCKET_ERROR, bind(t, reinterpret_cast<SOCKADDR*>(&other), sizeof other));
  EXPECT_EQ(WSAEADDRNOTAVAIL, WSAGetLastError());
  closesocket(t);
  closesocket(s);
}

TEST_F(WinSockTest, HostNamesAndAddressTexts) {
  WinSockSettings s;
  s.hostName = "10.1.2.3";
  WinSockSet(s);
  char name[80];
  ASSERT_EQ(0, gethostname(name, int(sizeof name)));
  EXPECT_STREQ("10.1.2.3", name);
  // The name has 8 characters and needs a ninth byte for the terminator.
  EXPECT_EQ(SOCKET_ERROR, gethostname(name, 8));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  HOSTENT* h = gethostbyname(name);
  ASSERT_NE(nullptr, h);
  ASSERT_NE(nullptr, h->h_addr_list[0]);
  // One address, then the null that ends the list.
  EXPECT_EQ(nullptr, h->h_addr_list[1]);
  uint32_t a;
  memcpy(&a, h->h_addr_list[0], 4);
  EXPECT_EQ(inet_addr("10.1.2.3"), a);
  EXPECT_STREQ("10.1.2.3", inet_ntoa(IN_ADDR{a}));
  struct {
    const char* text;
    uint32_t host;
  } texts[] = {{"10.1.2.3", 0x0A010203}, {"255.255.255.254", 0xFFFFFFFE}, {"1.2.3", INADDR_NONE},
               {"1.2.3.256", INADDR_NONE}, {"1.2.3.4 ", INADDR_NONE}, {"", INADDR_NONE}};
  for (const auto& t : texts) {
    uint32_t v = inet_addr(t.text);
    EXPECT_EQ(t.host, v == INADDR_NONE ? v : ntohl(v)) << t.text;
  }
  EXPECT_EQ(0x0102, ntohs(htons(0x0102)));
}

TEST_F(WinSockTest, AsyncSelectCancelsAndNeedsAWindow) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(INVALID_SOCKET, s);
  // An event mask of zero cancels, and for that no window is needed.
  EXPECT_EQ(0, WSAAsyncSelect(s, nullptr, 0x8001, 0));
  EXPECT_EQ(SOCKET_ERROR, WSAAsyncSelect(s, nullptr, 0x8001, FD_READ | FD_CLOSE));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  closesocket(s);
  // The same cancelling call fails once the socket is closed, so the socket is checked even when
  // there is nothing to ask for.
  EXPECT_EQ(SOCKET_ERROR, WSAAsyncSelect(s, nullptr, 0x8001, 0));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

TEST_F(WinSockTest, Ws2BindsUnlessWithheld) {
  HMODULE m = LoadLibraryA("ws2_32.dll");
  ASSERT_NE(nullptr, m);
  EXPECT_NE(nullptr, GetProcAddress(m, "WSAIoctl"));
  FreeLibrary(m);
  WinSockSettings s;
  s.ws2 = false;
  WinSockSet(s);
  // The other spelling of the name shows that withholding the library ignores case.
  EXPECT_EQ(nullptr, LoadLibraryA("WS2_32.DLL"));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
}

TEST_F(WinSockTest, FirstStartMakesTheAdapterKeys) {
  // SetUp's start has already run, so the reload leaves a registry without the keys that start
  // made. Error 2 below means that the key was not found.
  WinRegistryReload();
  HKEY k = nullptr;
  const char* path = "software\\microsoft\\Windows NT\\currentversion\\Networkcards";
  EXPECT_EQ(2, RegOpenKeyA(HKEY_LOCAL_MACHINE, path, &k));
  WSADATA d;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(1, 1), &d));  // a second start makes nothing
  EXPECT_EQ(2, RegOpenKeyA(HKEY_LOCAL_MACHINE, path, &k));
  // Two cleanups, one for the start above and one for SetUp's, bring the count to zero, so the
  // next start is a first one again.
  WSACleanup();
  WSACleanup();
  ASSERT_EQ(0, WSAStartup(MAKEWORD(1, 1), &d));
  ASSERT_EQ(0, RegOpenKeyA(HKEY_LOCAL_MACHINE, path, &k));
  char name[80];
  DWORD cards = 0;
  // Subkeys are fetched by index until the call fails, which leaves their number in cards. It may
  // be zero on a host without adapters.
  while (RegEnumKeyA(k, cards, name, sizeof name) == 0) {
    HKEY card = nullptr;
    ASSERT_EQ(0, RegOpenKeyA(k, name, &card));
    char desc[256];
    // The call takes the buffer size in and gives the value's size back, so it is set again for
    // each card.
    DWORD size = sizeof desc;
    EXPECT_EQ(0, RegQueryValueExA(card, "Description", nullptr, nullptr,
                                  reinterpret_cast<uint8_t*>(desc), &size));
    // The loopback interface must not be listed as a card.
    EXPECT_STRNE("lo", desc);
    RegCloseKey(card);
    ++cards;
  }
  RegCloseKey(k);
  // Deletes the second set of keys while the network cards stay, then shows that a repeated delete
  // finds nothing.
  EXPECT_EQ(0, WinRegDeleteTree(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Class\\Net"));
  EXPECT_EQ(2, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Class\\Net", &k));
  EXPECT_EQ(2, WinRegDeleteTree(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Class\\Net"));
  WSACleanup();
  // A first start once more, after the cleanup above took the count to zero. It has to make the
  // deleted keys again, and it is also the start that TearDown cleans up.
  ASSERT_EQ(0, WSAStartup(MAKEWORD(1, 1), &d));
  ASSERT_EQ(0, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Class\\Net", &k));
  DWORD net = 0;
  while (RegEnumKeyA(k, net, name, sizeof name) == 0) ++net;
  RegCloseKey(k);
  // One subkey for each card, so both places describe the same adapters.
  EXPECT_EQ(cards, net);
}

}  // namespace

// Runs each kind of socket through the same steps, with listenError telling which branch applies:
// session sockets must be bound before they listen, and datagram sockets are refused even when
// bound.
TEST_F(WinSockTest, SpxAndNetBiosSessionSocketsListenDatagramOnesDoNot) {
  WinSockSettings sim;
  sim.ipx = sim.spx = true;
  sim.netbiosLanas = {0};
  WinSockSet(sim);
  SOCKADDR_IPX ipx{};
  ipx.sa_family = AF_IPX;
  SOCKADDR_NB nb{};
  nb.snb_family = AF_NETBIOS;
  // Copies the seven letters without a terminator; the rest of the name stays zero from the
  // initialiser.
  memcpy(nb.snb_name, "KLISTEN", 7);
  struct Case {
    int family, type, protocol;
    const SOCKADDR* address;
    int listenError;  // 0: listens
  } cases[] = {
      {AF_IPX, SOCK_STREAM, NSPROTO_SPX, reinterpret_cast<SOCKADDR*>(&ipx), 0},
      {AF_NETBIOS, SOCK_SEQPACKET, 0, reinterpret_cast<SOCKADDR*>(&nb), 0},
      {AF_IPX, SOCK_DGRAM, NSPROTO_IPX, reinterpret_cast<SOCKADDR*>(&ipx), WSAEOPNOTSUPP},
      {AF_NETBIOS, SOCK_DGRAM, 0, reinterpret_cast<SOCKADDR*>(&nb), WSAEOPNOTSUPP},
  };
  for (const Case& c : cases) {
    // Names the failing row by number: family 6 with type 1 shows as 601, family 17 with type 5 as
    // 1705.
    SCOPED_TRACE(c.family * 100 + c.type);
    SOCKET s = socket(c.family, c.type, c.protocol);
    ASSERT_NE(INVALID_SOCKET, s);
    if (c.listenError == 0) {
      // Not bound yet.
      EXPECT_EQ(SOCKET_ERROR, listen(s, 5));
      EXPECT_EQ(WSAEINVAL, WSAGetLastError());
    }
    // The address lengths, 14 bytes for IPX and 20 for NetBIOS.
    ASSERT_EQ(0, bind(s, c.address, c.family == AF_IPX ? 14 : 20));
    if (c.listenError) {
      EXPECT_EQ(SOCKET_ERROR, listen(s, 5));
      EXPECT_EQ(c.listenError, WSAGetLastError());
    } else {
      EXPECT_EQ(0, listen(s, 5));
      // Notices are taken (a window is still needed) and cancelled.
      EXPECT_EQ(SOCKET_ERROR, WSAAsyncSelect(s, nullptr, 0x8001, FD_ACCEPT));
      EXPECT_EQ(WSAEINVAL, WSAGetLastError());
      EXPECT_EQ(0, WSAAsyncSelect(s, nullptr, 0x8001, 0));
    }
    closesocket(s);
  }
}

// NetBIOS datagrams reach the sockets bound to the name they are sent to.
TEST_F(WinSockTest, NetBiosDatagramsReachTheirNameOnly) {
  // Sockets a and b share a group name and c has a name of its own. Each datagram is sent from a
  // bound socket, so the receiver can check the sender's name as well as the text.
  WinSockSettings sim;
  sim.netbiosLanas = {0};
  WinSockSet(sim);
  auto nameOf = [](const std::string& text, uint16_t type) {
    SOCKADDR_NB a{};
    a.snb_family = AF_NETBIOS;
    a.snb_type = type;
    // Stops at 15 characters, so the sixteenth byte of the name stays zero.
    memcpy(a.snb_name, text.data(), std::min<size_t>(text.size(), 15));
    return a;
  };
  // The process id goes into the names so that runs side by side on one network do not receive
  // each other's datagrams.
  std::string tag = std::to_string(getpid());
  SOCKADDR_NB group = nameOf("KGRP" + tag, 1), other = nameOf("KONE" + tag, 0);
  SOCKET a = socket(AF_NETBIOS, SOCK_DGRAM, 0), b = socket(AF_NETBIOS, SOCK_DGRAM, 0),
         c = socket(AF_NETBIOS, SOCK_DGRAM, 0);
  ASSERT_NE(INVALID_SOCKET, a);
  // The sender's own name goes along with a datagram, so a socket that is not bound yet cannot
  // send.
  EXPECT_EQ(SOCKET_ERROR, sendto(a, "x", 1, 0, reinterpret_cast<SOCKADDR*>(&group), 20));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  ASSERT_EQ(0, bind(a, reinterpret_cast<SOCKADDR*>(&group), 20));
  // Type 1 marks a group name, which several sockets may hold at once.
  ASSERT_EQ(0, bind(b, reinterpret_cast<SOCKADDR*>(&group), 20));
  ASSERT_EQ(0, bind(c, reinterpret_cast<SOCKADDR*>(&other), 20));
  int sent = sendto(a, "group", 5, 0, reinterpret_cast<SOCKADDR*>(&group), 20);
  // Without a route for multicast the test is skipped. WSAEINVAL is kept out of that, so a refused
  // argument still fails at the assertion below.
  if (sent == SOCKET_ERROR && WSAGetLastError() != WSAEINVAL)
    GTEST_SKIP() << "no multicast route here: " << WSAGetLastError();
  ASSERT_EQ(5, sent);
  ASSERT_EQ(6, sendto(a, "direct", 6, 0, reinterpret_cast<SOCKADDR*>(&other), 20));
  struct Case {
    SOCKET s;
    const char* text;
  } cases[] = {{a, "group"}, {b, "group"}, {c, "direct"}};  // c passes the group's over
  for (const Case& k : cases) {
    char got[64] = {};
    SOCKADDR_NB from{};
    // Set for each pass, because recvfrom writes the sender's address length back into it.
    int length = int(sizeof from);
    int n = recvfrom(k.s, got, int(sizeof got), 0, reinterpret_cast<SOCKADDR*>(&from), &length);
    ASSERT_EQ(int(strlen(k.text)), n) << k.text;
    EXPECT_EQ(std::string(k.text), std::string(got, size_t(n)));
    EXPECT_EQ(20, length);
    EXPECT_EQ(AF_NETBIOS, from.snb_family);
    // All three datagrams came from a, so even the one sent to c carries the group's name and
    // type.
    EXPECT_EQ(1, from.snb_type);
    EXPECT_EQ(0, memcmp(group.snb_name, from.snb_name, 16));
  }
  // A name a session socket listens on is the host's: the group's socket
  // takes datagrams to it too.
  SOCKADDR_NB host = nameOf("KLSN" + tag, 0);
  SOCKET l = socket(AF_NETBIOS, SOCK_SEQPACKET, 0);
  ASSERT_EQ(0, bind(l, reinterpret_cast<SOCKADDR*>(&host), 20));
  ASSERT_EQ(0, listen(l, 5));
  // Sent from c to a name that a is not bound to. a has read its one earlier datagram, so this is
  // the next one it gets.
  ASSERT_EQ(8, sendto(c, "listened", 8, 0, reinterpret_cast<SOCKADDR*>(&host), 20));
  char got[64] = {};
  SOCKADDR_NB from{};
  int length = int(sizeof from);
  int n = recvfrom(a, got, int(sizeof got), 0, reinterpret_cast<SOCKADDR*>(&from), &length);
  // A failed receive gives -1, which as a size_t would be enormous; it is turned into an empty
  // string, and the comparison fails cleanly.
  EXPECT_EQ("listened", std::string(got, size_t(n > 0 ? n : 0)));
  EXPECT_EQ(0, from.snb_type);
  EXPECT_EQ(0, memcmp(other.snb_name, from.snb_name, 16));
  closesocket(l);
  closesocket(a);
  closesocket(b);
  closesocket(c);
}
