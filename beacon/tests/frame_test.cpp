// The export, opening and closing, and the listener.
#include <atomic>
#include <cstring>

#include "beacon/server.h"
#include "beaconcm/adapters.h"
#include "beaconcm/common.h"
#include "beacontest.h"
#include "peer.h"
#include "windows/windows.h"

namespace {

using FrameTest = BeaconNetTest;

TEST(ExportTest, TableWordsAndTag) {
  ASSERT_EQ(1u, PorloTable[1]);
  // The first export word is the table's address and the second is 1. Inside the table, words 2 to
  // 5 are empty and the functions begin at word 6.
  const uintptr_t* table = reinterpret_cast<const uintptr_t*>(PorloTable[0]);
  ASSERT_NE(nullptr, table);
  char tag[4];
  uint32_t word0 = uint32_t(table[0]);
  memcpy(tag, &word0, 4);
  EXPECT_EQ(0, memcmp(tag, "OLYD", 4));
  EXPECT_EQ(0x03010301u, table[1]);
  for (int w = 2; w <= 5; ++w) EXPECT_EQ(0u, table[w]) << w;
  for (int w = 6; w < kFunctionWords; ++w) EXPECT_NE(0u, table[w]) << w;
  // Callers find functions by position, so a few are pinned across the table. An entry added or
  // dropped in the middle would shift those after it and fail here.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&NetOpen), table[6]);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&AcceptConnection), table[27]);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&PSNetStart), table[30]);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&SetLogLevel), table[50]);
}

TEST_F(FrameTest, OpenTwiceStartsNothingMore) {
  int before = ThreadCount();
  ASSERT_EQ(1, NetOpen(7, 16 << 20));
  HWND data = GetDataWindow();
  int opened = ThreadCount();
  EXPECT_LE(before + 2, opened);  // the data and name window threads (and a sanitizer's own)
  // The second open passes other values on purpose. It answers 1 like the first, but the window,
  // the threads and the caller value 7 stay those of the first open.
  EXPECT_EQ(1, NetOpen(8, 1 << 20));
  EXPECT_EQ(opened, ThreadCount());
  EXPECT_EQ(data, GetDataWindow());
  EXPECT_EQ(7u, GetConnTable()->callerValue);
  EXPECT_EQ(32767u, GetMaxSockets());
}

TEST_F(FrameTest, CloseWithoutNameServiceAnswersZeroAndLeavesNoThread) {
  int before = ThreadCount();
  OpenAndListen();
  int fd = PeerConnect(kAddrA, kPort);
  ASSERT_GE(fd, 0);
  ASSERT_NE(0, AcceptOne());
  EXPECT_GT(ThreadCount(), before);
  EXPECT_EQ(0, NetClose());
  EXPECT_EQ(0, IsNetOpen());
  EXPECT_EQ(nullptr, GetDataWindow());
  // The thread count is polled because a thread can still be listed for a moment after NetClose
  // returns.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; })) << ThreadCount() << " " << before;
  // The accepted connection was not closed by the test, so this shows that NetClose itself closes
  // it.
  EXPECT_TRUE(PeerSeesClose(fd, 60000));
  PeerClose(fd);
  // A second close finds nothing left to stop.
  EXPECT_EQ(0, NetClose());
}

std::atomic<bool> gRelease{false};
std::atomic<uint64_t> gTicks{1000};

// Holds the data window thread past its loop, moving the clock on meanwhile
// so that the close's wait runs out.
void HoldWindowThread() {
  while (!gRelease.load()) {
    // Each turn adds 100 ticks, so a wait of 2000 ticks runs out after about twenty turns instead
    // of two real seconds. WinClockChanged follows so that waiters look at the new time.
    SetTestTicks(gTicks += 100);
    WinClockChanged();
    std::this_thread::yield();
  }
}

TEST_F(FrameTest, AWindowThreadThatDoesNotEndIsWaitedForTwoSecondsOnly) {
  int before = ThreadCount();
  // Set again here because the flag is global and a repeated run would find it true, letting the
  // thread go at once.
  gRelease = false;
  NetSetWindowExitHook(HoldWindowThread);
  ASSERT_EQ(1, NetOpen(7, 16 << 20));
  EXPECT_EQ(0, NetClose());
  EXPECT_GT(ThreadCount(), before);  // the held thread
  // Released before the test ends, since the held thread would otherwise spin on. The hook is
  // removed only after the thread count shows that it has gone.
  gRelease = true;
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; }));
  NetSetWindowExitHook(nullptr);
}

// The listener: which address, the mask, the port.
TEST_F(FrameTest, ListenerTakesTheFirstAddressThatMatches) {
  struct Case {
    const char* what;
    uint32_t mask;
    const char* listens;
    const char* refused;
    const char* logged;
  } cases[] = {
      {"no mask: the first address", 0, kAddrA, kAddrB, nullptr},
      {"a mask only the second holds", inet_addr("0.0.1.0"), kAddrB, kAddrA,
       "PSNetStart(): skipped, AF: 2, index: 0"},
      {"a mask both hold", inet_addr("10.78.0.0"), kAddrA, kAddrB, nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(kPort, OpenAndListen(c.mask)) << c.what;
    int fd = PeerConnect(c.listens, kPort);
    EXPECT_GE(fd, 0) << c.what;
    // This connect must fail, which shows that the listener is bound to one address and not to all
    // of them.
    int other = PeerConnect(c.refused, kPort);
    EXPECT_LT(other, 0) << c.what;
    int32_t id = AcceptOne();
    EXPECT_LT(id, 0) << c.what;
    if (c.logged) {
      EXPECT_NE(std::string::npos, LogText().find(c.logged)) << c.what;
    }
    int32_t listeners = 0;
    EXPECT_EQ(1, GetNumberOfListeners(AF_INET, &listeners));
    EXPECT_EQ(1, listeners) << c.what;
    if (fd >= 0) PeerClose(fd);
    if (other >= 0) PeerClose(other);
    // An open library would ignore the next NetOpen, so each case starts from a closed one.
    NetClose();
  }
}

TEST_F(FrameTest, NoAddressMatchesTheMask) {
  ASSERT_EQ(1, NetOpen(7, 16 << 20));
  const uint32_t families[] = {AF_INET, 0};
  EXPECT_EQ(0u, PSNetStart(families, nullptr, inet_addr("0.0.2.0")));
}

TEST_F(FrameTest, PortZeroTakesTheSystems) {
  Strings({"3004=0"});
  // The system picks the number, so it is read back from the listener's record, compared with what
  // GetListener reports and then proved by a real connection.
  uint16_t port = OpenAndListen();
  ASSERT_NE(0, port);
  TransportInfo e{};
  ASSERT_EQ(1, GetListener(AF_INET, 0, &e));
  SOCKADDR_IN a;
  memcpy(&a, e.address, sizeof a);
  EXPECT_EQ(port, ntohs(a.sin_port));
  int fd = PeerConnect(kAddrA, port);
  EXPECT_GE(fd, 0);
  EXPECT_LT(AcceptOne(), 0);
  PeerClose(fd);
}

TEST_F(FrameTest, AcceptWithNothingPendingGivesZero) {
  // The 5 shows that AcceptConnection overwrites id with 0 both before the open and with no peer
  // waiting.
  int32_t id = 5;
  EXPECT_EQ(0u, AcceptConnection(&id));  // not open
  EXPECT_EQ(0, id);
  OpenAndListen();
  id = 5;
  EXPECT_EQ(0u, AcceptConnection(&id));
  EXPECT_EQ(0, id);
}

// Ids count down from -2 in a fresh process: the listener, then each accept.
TEST_F(FrameTest, IdsStartAtMinusTwo) {
  // This style runs the program again for the child, so ids used up by earlier tests do not count
  // there. The listener gets -2 and the two peers -3 and -4.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        OpenAndListen();
        int fd = PeerConnect(kAddrA, kPort);
        int32_t first = AcceptOne();
        int fd2 = PeerConnect(kAddrA, kPort);
        int32_t second = AcceptOne();
        bool ok = fd >= 0 && fd2 >= 0 && ListenerId() == -2 && first == -3 && second == -4;
        NetClose();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
