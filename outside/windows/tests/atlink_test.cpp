// The AppleTalk router's datagrams against hand-built bytes, and what the
// simulated AppleTalk family answers without a router.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "windows/atlink.h"
#include "windows/winsock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An eight-byte header goes out with its 16-bit fields high byte first, so sequence 0x0102 becomes
// 1, 2 and net 0xFF00 becomes FF, 00. A register question then carries the 99 name bytes.
TEST(AtLinkTest, QuestionsMatchHandBuiltBytes) {
  atlink::Request r;
  r.op = atlink::kRegister;
  r.sequence = 0x0102;
  r.net = 0xFF00;
  r.node = 7;
  r.socket = 201;
  for (size_t i = 0; i < atlink::kNbpNameSize; ++i) r.name[i] = uint8_t(i);
  Bytes want = {1, 1, 0x01, 0x02, 0xFF, 0x00, 7, 201};
  for (size_t i = 0; i < 99; ++i) want.push_back(uint8_t(i));
  EXPECT_EQ(want, atlink::RequestExport(r));
  atlink::Request back;
  ASSERT_TRUE(atlink::RequestImport(want.data(), want.size(), &back));
  // Compares the two exports instead of the structs, so a wire field that the import lost or
  // misplaced shows up as a differing byte.
  EXPECT_EQ(atlink::RequestExport(r), atlink::RequestExport(back));

  // r still holds its name here. A zone list question must not send it, so the bytes end after the
  // header.
  r.op = atlink::kZoneList;
  EXPECT_EQ((Bytes{1, 4, 0x01, 0x02, 0xFF, 0x00, 7, 201}), atlink::RequestExport(r));

  // Each row breaks one rule: seven bytes is one short of the header, 0x83 has the high bit that
  // marks an answer, and the last row brings one name byte where 99 are needed.
  struct Bad {
    const char* why;
    Bytes bytes;
  } bad[] = {{"short", {1, 3, 0, 1, 0, 0, 1}},
             {"version", {2, 3, 0, 1, 0, 0, 1, 1}},
             {"op", {1, 9, 0, 1, 0, 0, 1, 1}},
             {"answer", {1, 0x83, 0, 1, 0, 0, 1, 1}},
             {"register without its name", {1, 1, 0, 1, 0, 0, 1, 1, 5}}};
  for (const Bad& b : bad)
    EXPECT_FALSE(atlink::RequestImport(b.bytes.data(), b.bytes.size(), &back)) << b.why;
}

TEST(AtLinkTest, AnswersMatchHandBuiltBytesAndCutZonesToThirtyTwo) {
  // In an answer the op has its high bit set (4 becomes 0x84), and the code takes four bytes:
  // 10048 is 0x2740, hence 0, 0, 0x27, 0x40. Then come a two-byte zone count and each zone as a
  // length byte with its text.
  atlink::Answer a;
  a.op = atlink::kZoneList;
  a.sequence = 9;
  a.code = 10048;
  const std::string forty(40, 'q');
  a.zones = {"Lab", forty};
  Bytes want = {1, 0x84, 0, 9, 0, 0, 0x27, 0x40, 0, 2, 3, 'L', 'a', 'b', 32};
  want.insert(want.end(), 32, 'q');
  EXPECT_EQ(want, atlink::AnswerExport(a));
  atlink::Answer back;
  ASSERT_TRUE(atlink::AnswerImport(want.data(), want.size(), &back));
  EXPECT_EQ(atlink::kZoneList, back.op);
  EXPECT_EQ(10048u, back.code);
  EXPECT_EQ((std::vector<std::string>{"Lab", forty.substr(0, 32)}), back.zones);

  // All 33 bytes of this zone are present, so it can fail only for exceeding the 32-byte limit.
  // The second input claims 5 bytes and holds 2.
  Bytes longLength = {1, 0x84, 0, 9, 0, 0, 0, 0, 0, 1, 33};
  longLength.insert(longLength.end(), 33, 'x');
  Bytes cut = {1, 0x84, 0, 9, 0, 0, 0, 0, 0, 1, 5, 'a', 'b'};
  EXPECT_FALSE(atlink::AnswerImport(longLength.data(), longLength.size(), &back));
  EXPECT_FALSE(atlink::AnswerImport(cut.data(), cut.size(), &back));
}

class AtSocketTest : public ::testing::Test {
 protected:
  // The settings outlive a single test, so the old ones are kept before AppleTalk is switched on,
  // and TearDown puts them back after the cleanup.
  void SetUp() override {
    saved_ = WinSockGet();
    WinSockSettings s = saved_;
    s.appletalk = true;
    WinSockSet(s);
    WSADATA d;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(1, 1), &d));
  }
  void TearDown() override {
    WSACleanup();
    WinSockSet(saved_);
  }
  WinSockSettings saved_;
};

TEST_F(AtSocketTest, NamesAndZonesNeedABoundSocketAndARouter) {
  SOCKET s = socket(AF_APPLETALK, SOCK_DGRAM, DDPPROTO_ZIP);
  ASSERT_NE(INVALID_SOCKET, s);
  char nbp[99] = {};
  EXPECT_EQ(SOCKET_ERROR, setsockopt(s, SOL_APPLETALK, ATALK_REGISTER_NAME, nbp, 99));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());  // not bound
  SOCKADDR_AT a{};
  a.sat_family = AF_APPLETALK;
  ASSERT_EQ(0, bind(s, reinterpret_cast<SOCKADDR*>(&a), int(sizeof a)));
  // With no router set yet, a length one byte short and an unknown option must still give their
  // own errors, so these checks come before WSAENETDOWN.
  EXPECT_EQ(SOCKET_ERROR, setsockopt(s, SOL_APPLETALK, ATALK_REGISTER_NAME, nbp, 98));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, setsockopt(s, SOL_APPLETALK, 0xA002, nbp, 99));
  EXPECT_EQ(WSAENOPROTOOPT, WSAGetLastError());
  char zone[64];
  int length = int(sizeof zone);
  EXPECT_EQ(SOCKET_ERROR, getsockopt(s, SOL_APPLETALK, ATALK_MY_ZONE, zone, &length));
  EXPECT_EQ(WSAENETDOWN, WSAGetLastError());  // no router set
  // A router that is not there: refused, never the router's own codes.
  SOCKET u = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // Binding to port 0 lets the system pick a free port, which getsockname then reads back.
  SOCKADDR_IN free{};
  free.sin_family = AF_INET;
  free.sin_addr.s_addr = inet_addr("127.0.0.1");
  int freeLength = int(sizeof free);
  ASSERT_EQ(0, bind(u, reinterpret_cast<SOCKADDR*>(&free), int(sizeof free)));
  ASSERT_EQ(0, getsockname(u, reinterpret_cast<SOCKADDR*>(&free), &freeLength));
  EXPECT_EQ(0, closesocket(u));  // a port nobody answers on
  WinSockSettings w = WinSockGet();
  w.appletalkRouter = inet_addr("127.0.0.1");
  // The router's port is set in host order, while its address stays in network order as inet_addr
  // returns it.
  w.appletalkRouterPort = ntohs(free.sin_port);
  WinSockSet(w);
  EXPECT_EQ(SOCKET_ERROR, setsockopt(s, SOL_APPLETALK, ATALK_REGISTER_NAME, nbp, 99));
  EXPECT_EQ(WSAENETDOWN, WSAGetLastError());
  EXPECT_EQ(0, closesocket(s));
}

// No router is set here either: bind and listen on an ADSP socket must work without one, though
// listen still needs the bind first.
TEST_F(AtSocketTest, AnAdspSocketListens) {
  SOCKET s = socket(AF_APPLETALK, SOCK_STREAM, ATPROTO_ADSP);
  ASSERT_NE(INVALID_SOCKET, s);
  EXPECT_EQ(SOCKET_ERROR, listen(s, 5));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());  // not bound
  SOCKADDR_AT a{};
  a.sat_family = AF_APPLETALK;
  ASSERT_EQ(0, bind(s, reinterpret_cast<SOCKADDR*>(&a), int(sizeof a)));
  EXPECT_EQ(0, listen(s, 5));
  EXPECT_EQ(0, closesocket(s));
}

}  // namespace
