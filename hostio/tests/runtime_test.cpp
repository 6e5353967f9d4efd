#include <gtest/gtest.h>

#include "hostio/pcstring.h"
#include "hostio/runtime.h"

using namespace hostio;

namespace {

// Tests that switch the host to Windows 95/98 switch it back to NT 5.0.
class HostFactsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
    TRunTimeLinking restore;
  }
};

TEST_F(HostFactsTest, LoadedOnNT50ByDefault) {
  const HIOHostFacts& f = HostFacts();
  EXPECT_EQ(f.nt, 1);
  EXPECT_EQ(f.ntServer, 0);
  EXPECT_EQ(f.major, 5u);
  EXPECT_EQ(f.minor, 0u);
  EXPECT_EQ(f.build, 2195u);
  EXPECT_NE(f.module, nullptr);

  const TRunTimeLinking& rt = RunTimeLinking();
  ASSERT_NE(rt.netLib, nullptr);  // the stand-in network library beside the tests
  ASSERT_NE(rt.nt.NetShareEnum, nullptr);
  EXPECT_EQ(reinterpret_cast<unsigned (*)()>(rt.nt.NetShareEnum)(), 2123u);
  EXPECT_NE(rt.NetApiBufferFree, nullptr);
  EXPECT_NE(rt.NetUserEnum, nullptr);
  EXPECT_EQ(rt.NetMessageBufferSend, nullptr);  // not in that library
  EXPECT_EQ(rt.nt.NetSessionDel, nullptr);
  EXPECT_EQ(rt.w9x.NetShareEnum, nullptr);
  EXPECT_EQ(rt.GetLongPathNameW, nullptr);  // no such entry here: callers fall back
  EXPECT_EQ(rt.GetLongPathNameA, nullptr);
  EXPECT_EQ(rt.vwin32, nullptr);
}

TEST_F(HostFactsTest, Windows98BindsItsOwnSetAndComparesThroughAnsi) {
  WinSetVersion(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222);
  TRunTimeLinking rt;
  EXPECT_EQ(HostFacts().nt, 0);
  EXPECT_EQ(HostFacts().minor, 10u);
  EXPECT_EQ(rt.netLib, nullptr);  // no "svrapi.dll" here
  EXPECT_EQ(rt.nt.NetShareEnum, nullptr);
  EXPECT_EQ(rt.NetApiBufferFree, nullptr);
  EXPECT_NE(HostFacts().module, nullptr);

  // Both texts read "a?" in the ANSI code page.
  EXPECT_EQ(UCompareString(u"a\u4e00", -1, u"a\u4e8c", -1, 1), 0);
  char16_t t[] = u"\u00e9\u0161";
  UCharUpper(t);
  EXPECT_EQ(std::u16string(t), u"\u00c9\u0160");

  WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
  TRunTimeLinking back;
  EXPECT_EQ(HostFacts().nt, 1);
  EXPECT_EQ(UCompareString(u"a\u4e00", -1, u"a\u4e8c", -1, 1), -1);
}

TEST(SynchTest, SignalReleasesOneBlock) {
  TPCSynch s;
  EXPECT_EQ(s.Block(0), -1);
  s.Signal();
  EXPECT_EQ(s.Block(0), 0);
  EXPECT_EQ(s.Block(0), -1);  // auto-reset

  TPCSynch done;
  HANDLE h = BeginThread([](void* p) -> unsigned {
    static_cast<TPCSynch*>(p)->Signal();
    return 0;
  }, &done, 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(done.Block(10000), 0);
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  CloseHandle(h);
}

TEST(SynchTest, MonitorExcludesOtherThreadsAndReenters) {
  struct Shared {
    TPCMonitor mon;
    TPCSynch entered;
    int value = 0;
  } sh;
  sh.mon.Enter();
  sh.mon.Enter();  // re-entrant for the holder
  HANDLE h = BeginThread([](void* p) -> unsigned {
    auto* s = static_cast<Shared*>(p);
    s->entered.Signal();
    s->mon.Enter();
    s->value = 2;
    s->mon.Exit();
    return 0;
  }, &sh, 0, nullptr);
  ASSERT_EQ(sh.entered.Block(10000), 0);
  sh.value = 1;  // the other thread is held out while this one is inside
  sh.mon.Exit();
  EXPECT_EQ(sh.value, 1);
  sh.mon.Exit();
  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  CloseHandle(h);
  EXPECT_EQ(sh.value, 2);
}

}  // namespace
