// The memory pool: the limit, the counts, the owners' list and misuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "beaconcm/netmem.h"
#include "footing/footing.h"
#include "testutil.h"

namespace {

// Every test gives back what it took and leaves the limit at 16 MiB.
class NetmemTest : public BeaconTest {
 protected:
  void SetUp() override {
    BeaconTest::SetUp();
    // The tests below compare the total in use with absolute numbers, so a block left over from an
    // earlier test has to stop this one here.
    ASSERT_EQ(GetCurrentAlloc(), 0u);
    DebugSetQuiet(true);
  }
  void TearDown() override {
    DebugSetQuiet(false);
    // LimitBelowThePeakIsReportedAndApplied ends with a limit of 148, under which the larger
    // blocks of other tests would be refused.
    SetMaxMemory(0x1000000);
    BeaconTest::TearDown();
  }
};

TEST_F(NetmemTest, BlockCountsItsSizeAnd48) {
  struct Case {
    uint32_t size;
  } cases[] = {{1}, {100}, {4096 - 64}, {4096}, {100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    uint32_t allocs = GetNumAllocs(), frees = GetNumDeallocs();
    auto* p = static_cast<uint8_t*>(NetAlloc(c.size, "BEACON/Test", 5));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(GetCurrentAlloc(), c.size + 48);
    // The peak may come from an earlier, larger block, so only a lower bound can be checked.
    EXPECT_GE(GetMaxAllocated(), c.size + 48);
    EXPECT_EQ(GetNumAllocs(), allocs + 1);
    EXPECT_EQ(p[0] | p[c.size - 1], 0);  // zero-filled
    // Writing the whole block before looking at the header shows that the caller's bytes and the
    // header do not overlap.
    memset(p, 0xAB, c.size);
    NetBlockHeader* h = NetMemHeader(p, c.size);
    EXPECT_EQ(h->size, c.size);
    EXPECT_EQ(h->data, p);
    EXPECT_EQ(h->line, 5);
    EXPECT_STREQ(h->source, "BEACON/Test");
    EXPECT_EQ(h->guard, -1);
    EXPECT_EQ(h->link.value, -1);
    EXPECT_EQ(NetFree(p, c.size, "BEACON/Test", 6), 1);
    EXPECT_EQ(GetCurrentAlloc(), 0u);
    EXPECT_EQ(GetNumDeallocs(), frees + 1);
  }
}

TEST_F(NetmemTest, SixteenMebibyteLimitRefusesTheRequestThatWouldPassIt) {
  ASSERT_EQ(GetMaxMemory(), 0x1000000u);
  std::vector<void*> blocks;
  // Sixteen blocks of 1 MiB with their charge fill the limit exactly.
  for (int i = 0; i < 16; ++i) {
    // Each block counts 0x100000 - 48 + 48 bytes, and 16 * 0x100000 = 0x1000000: reaching the
    // limit is allowed, passing it is not. One more byte would add 49.
    void* p = NetAlloc(0x100000 - 48, "Test", i);
    ASSERT_NE(p, nullptr) << i;
    blocks.push_back(p);
  }
  EXPECT_EQ(GetCurrentAlloc(), 0x1000000u);
  EXPECT_EQ(NetAlloc(1, "Test", 99), nullptr);
  EXPECT_EQ(GetCurrentAlloc(), 0x1000000u);
  EXPECT_EQ(LogTexts().back(),
            "ERROR: exceeded max memory allowed, current: 16777216, Size: 1, total: 49");
  for (void* p : blocks) EXPECT_EQ(NetFree(p, 0x100000 - 48, "Test", 1), 1);
  EXPECT_EQ(GetCurrentAlloc(), 0u);
}

TEST_F(NetmemTest, LimitBelowThePeakIsReportedAndApplied) {
  // The limit 100 refuses a 100-byte block, since that counts 148; the limit 148 just admits it. A
  // limit below the peak is taken over all the same, as GetMaxMemory shows.
  struct Case {
    uint32_t limit;
    long reports;
    bool granted;  // a 100-byte block afterwards
  } cases[] = {{0, 1, false}, {100, 1, false}, {0x2000000, 0, true}, {148, 1, true}};
  // The peak is at least 148 from the block below and at most 16 MiB.
  void* p = NetAlloc(100, "Test", 1);
  ASSERT_NE(p, nullptr);
  NetFree(p, 100, "Test", 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    long before = DebugCount();
    SetMaxMemory(c.limit);
    EXPECT_EQ(GetMaxMemory(), c.limit);
    EXPECT_EQ(DebugCount() - before, c.reports);
    void* q = NetAlloc(100, "Test", 3);
    EXPECT_EQ(q != nullptr, c.granted);
    if (q) NetFree(q, 100, "Test", 4);
  }
}

TEST_F(NetmemTest, WrongSizeFreeIsReportedAndCountsTheSizeGiven) {
  // The count starts at 148 + 248 = 396. Freeing a as 50 takes off 50 + 48 = 98 and leaves 298;
  // freeing b as 250 takes off 250 + 48 = 298 and leaves 0.
  void* a = NetAlloc(100, "Test", 1);
  void* b = NetAlloc(200, "Test", 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(GetCurrentAlloc(), 396u);
  long before = DebugCount();
  EXPECT_EQ(NetFree(a, 50, "Test", 3), 1);  // the whole block goes all the same
  EXPECT_EQ(DebugCount() - before, 1);
  EXPECT_EQ(GetCurrentAlloc(), 396u - 98u);
  EXPECT_EQ(NetFree(b, 250, "Test", 4), 1);
  EXPECT_EQ(GetCurrentAlloc(), 0u);  // the two errors cancel here
}

TEST_F(NetmemTest, FreeOfSomethingElseIsRefused) {
  alignas(16) static uint8_t notABlock[256];
  uint32_t frees = GetNumDeallocs();
  // The pointer is set in the middle so that the bytes on both sides are readable; what lies
  // before it is zeros and no block header.
  EXPECT_EQ(NetFree(notABlock + 128, 10, "Test", 1), 0);
  EXPECT_EQ(GetNumDeallocs(), frees);
  EXPECT_EQ(LogTexts().back(), "Exception Error!");
}

TEST_F(NetmemTest, OwnersListTheBlocksHeldOldestFirstAndNothingOnceFreed) {
  void* a = NetAlloc(10, "BEACONCM/Adapters", 101);
  void* b = NetAlloc(20, "BEACON/Namesrv", 202);
  NetAllocOwner();
  // The source is cut to its last 12 characters, as in the log lines.
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Alloced by: NCM/Adapters, line 101",
                                                  "Alloced by: ACON/Namesrv, line 202"}));
  NetFree(b, 20, "Test", 1);
  NetFree(a, 10, "Test", 2);
  size_t lines = LogTexts().size();
  NetAllocOwner();
  EXPECT_EQ(LogTexts().size(), lines);
}

TEST_F(NetmemTest, StatsAreLogged) {
  void* a = NetAlloc(100, "Test", 1);
  NetMemStats();
  std::string expect = "Max Memory Allowed: 16777216, Max Allocated: " +
                       std::to_string(GetMaxAllocated()) + ", Current Alloc: 148, Num Allocs: " +
                       std::to_string(GetNumAllocs()) +
                       ", Num Deallocs: " + std::to_string(GetNumDeallocs());
  // The comparison text was built while the block was still held, so the counters match those
  // logged; 148 is 100 + 48.
  EXPECT_EQ(LogTexts().back(), expect);
  NetFree(a, 100, "Test", 2);
}

TEST_F(NetmemTest, MisuseEndsTheProcessWith253) {
  struct Case {
    const char* name;
    void (*run)();
  } cases[] = {
      {"NetAlloc(0)", [] { NetAlloc(0, "BEACON/Server", 31); }},
      {"NetFree(null)", [] { NetFree(nullptr, 10, "BEACON/Server", 31); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file, so the single line found afterwards comes from this case.
    std::remove(Path("messages.log").c_str());
    // The call runs in a child process: the exit with 253 ends only that, and the test goes on to
    // read the message it left.
    EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(253), "");
    auto lines = Lines(Path("messages.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Assert Failure!: "), std::string::npos);
    EXPECT_NE(lines[0].find("BEACON/Server, line 31"), std::string::npos);
  }
}

}  // namespace
