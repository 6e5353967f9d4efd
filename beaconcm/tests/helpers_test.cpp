// Socket helpers, ports, the protocol probe and the protocol cache.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "beaconcm/access.h"
#include "beaconcm/adapters.h"
#include "beaconcm/netutil.h"
#include "beaconcm/ports.h"
#include "beaconcm/protocol.h"
#include "footing/footing.h"
#include "nettest.h"

namespace {

// A socket address of up to 20 bytes from its bytes.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  // The 20 zero bytes let a case give only its leading bytes; the list may hold at most 20. The
  // longest case fills them exactly, 4 bytes of head and a 16-byte name.
  std::vector<uint8_t> v(20, 0);
  size_t i = 0;
  for (int x : b) v[i++] = uint8_t(x);
  return v;
}

TEST(AddressText, EachFamilyAsTheFixturesSay) {
  DebugSetQuiet(true);
  // IPX prints network, node and socket in hex in the order the bytes lie, 0x40 0x01 giving 4001.
  // The AppleTalk network is read low byte first: 0x34 0x12 is 0x1234, shown as 4660.
  struct Case {
    const char* what;
    std::vector<uint8_t> address;
    int32_t result;
    const char* text;
  } cases[] = {
      {"IPX", Bytes({6, 0, 0, 0, 0, 1, 0, 0, 0xC0, 0xA8, 1, 1, 0x40, 0x01}), 1,
       "00000001:0000C0A80101:4001"},
      {"IP without its port", Bytes({2, 0, 0x01, 0xF1, 10, 1, 2, 3}), 1, "10.1.2.3"},
      {"IP high bytes", Bytes({2, 0, 0, 0, 255, 254, 0, 9}), 1, "255.254.0.9"},
      {"AppleTalk", Bytes({16, 0, 0x34, 0x12, 7, 201}), 1, "4660:7:201"},
      {"NetBIOS", Bytes({17, 0, 0, 0, 'K', 'S', 'T', '-', 'P', 'C'}), 1, "KST-PC"},
      {"NetBIOS of 16 bytes", Bytes({17, 0, 0, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J',
                                     'K', 'L', 'M', 'N', 'O', 'P'}),
       1, "ABCDEFGHIJKLMNOP"},
      {"unknown family", Bytes({23, 0, 1, 2}), 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> addr = c.address;
    addr.resize(24, 0);  // the NetBIOS name may run to byte 20; nothing reads past it
    char text[80];
    // With no zero byte in the buffer beforehand, the comparison below passes only if the call
    // ends its text itself, and for the unknown family writes an empty one although it returns 0.
    memset(text, 'x', sizeof text);
    EXPECT_EQ(c.result, AddressToText(reinterpret_cast<SOCKADDR*>(addr.data()), text, 80))
        << c.what;
    EXPECT_STREQ(c.text, text) << c.what;
    EXPECT_EQ(addr[0], GetAddressFamily(reinterpret_cast<SOCKADDR*>(addr.data()))) << c.what;
  }
}

TEST(AddressText, ShortBufferIsReportedAndProceeds) {
  DebugSetQuiet(true);
  std::vector<uint8_t> a = Bytes({2, 0, 0, 0, 10, 1, 2, 3});
  // One byte less than the 80 used above: the call makes one debug report and still converts this
  // short address.
  char text[79];
  long before = DebugCount();
  EXPECT_EQ(1, AddressToText(reinterpret_cast<SOCKADDR*>(a.data()), text, sizeof text));
  EXPECT_EQ(before + 1, DebugCount());
  EXPECT_STREQ("10.1.2.3", text);
  EXPECT_EQ(0, AddressToText(nullptr, text, sizeof text));
  EXPECT_EQ(0, GetAddressFamily(nullptr));
  EXPECT_EQ(before + 3, DebugCount());
}

TEST(SmallHelpers, FlagsAndWait) {
  EXPECT_EQ(0u, IsListenerReady());
  SetListenerReady(1);
  EXPECT_EQ(1u, IsListenerReady());
  SetListenerReady(0);
  EXPECT_EQ(3000u, GetNameQueryWait());
  PeekThreadMessages();
  // Values from 1 to 255 are kept; the others become 1 rather than the nearest bound, so 256 gives
  // 1, not 255. The setter returns the value kept, and the getter must agree.
  struct {
    int32_t in, kept;
  } ttl[] = {{0, 1}, {256, 1}, {255, 255}, {-5, 1}, {1, 1}, {64, 64}};
  for (const auto& t : ttl) {
    EXPECT_EQ(t.kept, SetMulticastTTL(t.in)) << t.in;
    EXPECT_EQ(t.kept, GetMulticastTTL()) << t.in;
  }
  SetMulticastTTL(1);
  struct {
    int32_t family, length;
  } lengths[] = {{2, 16}, {6, 14}, {16, 6}, {17, 20}, {0, 20}, {23, 20}};
  for (const auto& l : lengths) EXPECT_EQ(l.length, GetSockAddrLength(l.family)) << l.family;
}

class AsynchTest : public NetTest {};

TEST_F(AsynchTest, CancelAlwaysWorksAndRefusalsAreLogged) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(INVALID_SOCKET, s);
  HWND window = reinterpret_cast<HWND>(uintptr_t(0x10));  // never read: only passed on
  // debugs is how far a case moves the debug count, logged a text it must leave in the log. The
  // two are separate: message 0 costs one debug report and still succeeds when cancelling, while
  // socket 0 is only logged. 10045 and 10038 are the Winsock codes for an unsupported operation
  // and for something that is not a socket.
  struct {
    const char* what;
    SOCKET socket;
    HWND window;
    uint32_t events, message;
    int32_t result;
    long debugs;
    const char* logged;
  } cases[] = {
      {"events 0 cancels whatever the message", s, window, 0, 0x8001, 1, 0, nullptr},
      {"events 0 with message 0", s, window, 0, 0, 1, 1, nullptr},
      {"socket 0", 0, window, 0x2B, 0x8001, 0, 0,
       "MakeSocketAsynch(), Error- tried to operate on invalid socket, Id = 0!"},
      {"no window", 0, nullptr, 0x2B, 0x8001, 0, 1, nullptr},
      {"notices not delivered here", s, window, 0x2B, 0x8001, 0, 0,
       "MakeSocketAsynch() error: 10045"},
      {"a socket closed already", 0x7FFFFFFF, window, 0, 0x8001, 0, 0,
       "MakeSocketAsynch() error: 10038"},
  };
  for (const auto& c : cases) {
    long before = DebugCount();
    EXPECT_EQ(c.result, MakeSocketAsynch(c.socket, c.window, c.events, c.message)) << c.what;
    EXPECT_EQ(before + c.debugs, DebugCount()) << c.what;
    if (c.logged) {
      EXPECT_NE(std::string::npos, LogText().find(c.logged)) << c.what;
    }
  }
  closesocket(s);
}

class PortsTest : public NetTest {};

TEST_F(PortsTest, SlotsHoldThePortsInNetworkOrder) {
  struct {
    int32_t family, result;
    uint16_t port;
  } cases[] = {{2, 1, kTestIpPort}, {6, 1, kTestIpxPort}, {16, 1, kTestAtPort},
               {17, 1, 0},          {0, 0, 0},           {23, 0, 0}};
  for (const auto& c : cases) {
    // A start value other than 0 shows that the call wrote the slot, which matters for NetBIOS,
    // whose port is 0 and still counts as success.
    uint32_t slot = 0xDEAD;
    EXPECT_EQ(c.result, GetServerPort(c.family, &slot)) << c.family;
    if (!c.result) continue;
    // The slot is 32 bits wide, and ServerPortOfSlot gives the 16 bits a socket address takes. On
    // a little-endian machine port 0x1234 is the slot 0x34120000 and comes out as 0x3412.
    EXPECT_EQ(htonl(c.port), slot) << c.family;
    EXPECT_EQ(htons(c.port), ServerPortOfSlot(slot)) << c.family;
  }
  long before = DebugCount();
  EXPECT_EQ(0, GetServerPort(2, nullptr));
  EXPECT_EQ(before + 1, DebugCount());
  EXPECT_EQ(0, SetServerPort(23, 1));
}

TEST_F(PortsTest, MissingPortStringGivesZeroAndALogLine) {
  Strings({"3004", "3006"});
  // Starting from 1 makes the 0 below something the call wrote. A missing port string is no
  // failure to the caller: the result stays 1 and only the log tells.
  uint32_t slot = 1;
  EXPECT_EQ(1, GetServerPort(2, &slot));
  EXPECT_EQ(0u, slot);
  EXPECT_EQ(1, GetServerPort(6, &slot));
  EXPECT_EQ(htonl(kTestIpxPort), slot);
  EXPECT_EQ(1, GetServerPort(16, &slot));
  EXPECT_EQ(0u, slot);
  std::string log = LogText();
  EXPECT_NE(std::string::npos, log.find("InitializeServerPorts(): error loading IP port:"));
  EXPECT_NE(std::string::npos, log.find("InitializeServerPorts(): error loading AT port:"));
  EXPECT_EQ(std::string::npos, log.find("error loading IPX port"));
}

class ProbeTest : public NetTest {};

// The probe's records: (family, type, protocol, name).
struct Row {
  int32_t family, type, protocol;
  const char* name;
};

// Runs one probe with a full-size buffer and copies its records to rows. The count goes out
// separately because a refused probe gives -1, which leaves the rows as empty as a probe that
// found nothing.
std::vector<Row> Probe(int32_t* count) {
  std::vector<PROTOCOL_INFO> buf(kProbeRows);
  uint32_t size = kProbeBufferSize;
  *count = EnumerateProtocols(nullptr, buf.data(), &size);
  EXPECT_EQ(kProbeBufferSize, size);
  std::vector<Row> rows;
  for (int32_t i = 0; i < *count; ++i)
    rows.push_back({buf[size_t(i)].iAddressFamily, buf[size_t(i)].iSocketType,
                    buf[size_t(i)].iProtocol, ProtocolInfoName(&buf[size_t(i)])});
  return rows;
}

void ExpectRows(const std::vector<Row>& want, const std::vector<Row>& got) {
  // ASSERT_EQ leaves only this function: unequal sizes keep the loop from indexing past the
  // shorter list, but the calling test goes on.
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].family, got[i].family) << i;
    EXPECT_EQ(want[i].type, got[i].type) << i;
    EXPECT_EQ(want[i].protocol, got[i].protocol) << i;
    EXPECT_STREQ(want[i].name, got[i].name) << i;
  }
}

TEST_F(ProbeTest, TooSmallASizeAsksFor896) {
  uint8_t buf[100];
  // 895 is one below the size needed. The buffer has only 100 bytes, so the larger claim relies on
  // the refusal coming before anything is written.
  for (uint32_t asked : {0u, 1u, 100u, 895u}) {
    uint32_t size = asked;
    EXPECT_EQ(-1, EnumerateProtocols(nullptr, buf, &size)) << asked;
    EXPECT_EQ(896u, size) << asked;
  }
}

TEST_F(ProbeTest, IpOnlyGivesTcpAndUdp) {
  Transports(WinSockSettings{});
  int32_t count = 0;
  std::vector<Row> rows = Probe(&count);
  EXPECT_EQ(2, count);
  ExpectRows({{2, 1, 6, "TCP"}, {2, 2, 17, "UDP"}}, rows);
}

TEST_F(ProbeTest, SimulatedFamiliesAddTheirRows) {
  Transports(AllTransports());
  int32_t count = 0;
  std::vector<Row> rows = Probe(&count);
  ExpectRows({{17, 5, 0, "NetBIOS Interface"},
              {17, 2, 0, "NetBIOS Interface"},
              {17, 5, -3, "NetBIOS Interface"},
              {17, 2, -3, "NetBIOS Interface"},
              {6, 1, 1256, "SPX"},
              {6, 1, 1257, "SPXII"},
              {6, 2, 1000, "IPX"},
              {2, 1, 6, "TCP"},
              {2, 2, 17, "UDP"},
              {16, 2, 16256, "ADSP"},
              {16, 1, 16256, "ADSP"},
              {16, 2, 16002, "NBP-DDP"}},
             rows);
}

TEST_F(ProbeTest, ConnectionAndDatagramLists) {
  Transports(AllTransports());
  struct Entry {
    const char* name;
    uint16_t index;
    int32_t protocol;
  };
  // The two lists share out the twelve rows of the full probe: socket types 1 and 5 go to the
  // connection list, type 2 to the datagram list. index is the row's place in the probe, so ADSP
  // has 10 in one and 9 in the other.
  struct {
    int32_t kind;
    std::vector<Entry> want;
  } lists[] = {
      {kConnectionProtocols,
       {{"NETBIOS", 0, 0}, {"NETBIOS", 2, -3}, {"SPX", 4, 1256}, {"SPXII", 5, 1257},
        {"TCP", 7, 6}, {"ADSP", 10, 16256}}},
      {kDatagramProtocols,
       {{"NETBIOS", 1, 0}, {"NETBIOS", 3, -3}, {"IPX", 6, 1000}, {"UDP", 8, 17},
        {"ADSP", 9, 16256}, {"NBP-DDP", 11, 16002}}},
  };
  for (const auto& l : lists) {
    std::vector<uint8_t> buf(kProtocolListMin, 0xEE);
    uint32_t size = uint32_t(buf.size());
    ASSERT_EQ(1, DetectProtocols(buf.data(), &size, 1, l.kind));
    uint16_t n;
    memcpy(&n, buf.data(), 2);
    ASSERT_EQ(l.want.size(), n);
    for (size_t i = 0; i < n; ++i) {
      ProtocolListEntry e;
      // The entries follow the 2-byte count directly and so may be unaligned, hence the copy
      // instead of a cast.
      memcpy(&e, buf.data() + 2 + i * sizeof e, sizeof e);
      EXPECT_EQ(0, strncmp(l.want[i].name, e.name, 30)) << l.kind << " " << i;
      EXPECT_EQ(l.want[i].index, e.cacheIndex) << l.kind << " " << i;
      EXPECT_EQ(l.want[i].protocol, e.protocol) << l.kind << " " << i;
    }
  }
  // A list that does not fit: the size it needs.
  std::vector<uint8_t> small(100);
  uint32_t size = 100;
  EXPECT_EQ(0, DetectProtocols(small.data(), &size, 1, kConnectionProtocols));
  // The size asked for covers all twelve probed rows, 2 + 36 * 12 = 434 bytes, although the
  // connection list itself holds six.
  EXPECT_EQ(2u + 36u * 12u, size);
  EXPECT_NE(std::string::npos, LogText().find("DetectProtocols(): return buffer to small"));
}

TEST_F(ProbeTest, CacheIsKeptUntilRefused) {
  Transports(WinSockSettings{});
  // Without a buffer the call only fills the cache. The third argument 1 accepts a cache that is
  // there, 0 makes a new probe.
  ASSERT_EQ(1, DetectProtocols(nullptr, nullptr, 1, kConnectionProtocols));
  void* cache = GetProtocolCache();
  EXPECT_EQ(896u, GetProtocolCacheSize());
  Transports(AllTransports());
  ASSERT_EQ(1, DetectProtocols(nullptr, nullptr, 1, kConnectionProtocols));
  EXPECT_EQ(cache, GetProtocolCache());
  EXPECT_EQ(nullptr, FindMatchingProtocol(kXpGuaranteedDelivery, AF_IPX));  // not probed again
  ASSERT_EQ(1, DetectProtocols(nullptr, nullptr, 0, kConnectionProtocols));
  ASSERT_NE(nullptr, FindMatchingProtocol(kXpGuaranteedDelivery, AF_IPX));
  FreeProtocols();
  EXPECT_EQ(nullptr, GetProtocolCache());
  EXPECT_EQ(0u, GetProtocolCacheSize());
}

TEST_F(ProbeTest, TransportInfoTakesTheReliableProtocolNeverUdp) {
  // Of several reliable rows the first in probe order is expected: SPX 1256 before SPXII 1257,
  // NetBIOS 0 before -3. ADSP skips its earlier row of type 2 and takes the one of type 1.
  struct {
    bool simulated;
    int32_t family, result, type, protocol;
  } cases[] = {
      {false, AF_INET, 1, 1, 6},       {false, AF_IPX, 0, 0, 0},
      {false, AF_NETBIOS, 0, 0, 0},    {false, AF_APPLETALK, 0, 0, 0},
      {true, AF_INET, 1, 1, 6},        {true, AF_IPX, 1, 1, 1256},
      {true, AF_NETBIOS, 1, 5, 0},     {true, AF_APPLETALK, 1, 1, 16256},
  };
  for (const auto& c : cases) {
    Transports(c.simulated ? AllTransports() : WinSockSettings{});
    // The 0 is needed here: with 1 the cache of the case before would hide the change of
    // transports.
    ASSERT_EQ(1, DetectProtocols(nullptr, nullptr, 0, kConnectionProtocols));
    // Zeroed first because a refused family must leave family, type and protocol at 0.
    TransportInfo e{};
    EXPECT_EQ(c.result, SetTransportInfo(&e, c.family, kConnectionProtocols)) << c.family;
    EXPECT_EQ(c.result ? c.family : 0, e.family) << c.family;
    EXPECT_EQ(c.type, e.type) << c.family;
    EXPECT_EQ(c.protocol, e.protocol) << c.family;
    PROTOCOL_INFO* udp = FindMatchingProtocol(kXpConnectionless, AF_INET);
    ASSERT_NE(nullptr, udp);
    EXPECT_EQ(17, udp->iProtocol);  // UDP is there, and only reliable asks skip it
  }
}

}  // namespace
