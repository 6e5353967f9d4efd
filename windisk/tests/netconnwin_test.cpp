// The Windows client connection over the connection base with no link: its
// class, cipher type and flags, the owner that keeps its cipher state, its
// corrections of the base; and the Windows clients' responder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "almo/almodb.h"
#include "almo/tests/store_fixture.h"
#include "network/network.h"
#include "spine/tests/kernel_fixture.h"
#include "windisk/netconnwin.h"
#include "windisk/netrespwin.h"
#include "windisk/tests/pollprogress.h"

namespace {

// The owner of the cipher state: what it was asked, in order.
struct OwnerHeard {
  uint32_t sel;
  intptr_t reference;
  // 0 when no state came with the message.
  uint32_t cipherType;
};
std::vector<OwnerHeard>& Owned() {
  static std::vector<OwnerHeard> v;
  return v;
}
// One body serves both messages. The selector is a template argument because the handler is not
// told which message called it.
template <uint32_t Sel>
intptr_t ownerCipher(ModuleData*, intptr_t reference, const TCipher* state) {
  Owned().push_back({Sel, reference, state ? state->Type() : 0});
  return 0;
}
ClassData* OwnerClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "nrLC"_fc, Hnd<ownerCipher<"nrLC"_fc>>);
    ModDefine(c, "nrSC"_fc, Hnd<ownerCipher<"nrSC"_fc>>);
    return c;
  }();
  return cls;
}

using windisk_test::Polling;
using windisk_test::ProgressClass;

// Connections are set up from a record but have no link, so what they answer comes from their own
// state. Those put in `made` are disposed of in TearDown, in the order they were added.
class NetConnWinTest : public KernelTest {
 protected:
  void TearDown() override {
    for (ModuleData* o : made) o->send("Dspo"_fc);
  }
  ModuleData* Conn(uint32_t flags, int32_t version) {
    ModuleData* c = NewOf(gNetConnWinClass);
    NetClientRec rec;
    rec.flags = flags;
    rec.version = version;
    EXPECT_EQ(c->send("Setu"_fc, 0, 0, 0, &rec), 0);
    made.push_back(c);
    return c;
  }
  std::vector<ModuleData*> made;
};

// Version 17 is the first to get 224, which is 128 with 96 added; 16 still gets 128. Flag 0x8
// alone turns the cipher type from 'cypp' to 'cypn', whatever the version, and the further flag
// 0x1 in the last case changes neither answer.
TEST_F(NetConnWinTest, TheFlagsGoByVersionAndTheCipherTypeByTheRecordsFlag) {
  struct Case {
    uint32_t flags;
    int32_t version;
    int32_t wantFlags;
    uint32_t wantCipher;
  } cases[] = {
      {0, 16, 128, "cypp"_fc},
      {0, 17, 224, "cypp"_fc},
      {0x8, 0, 128, "cypn"_fc},
      {0x8 | 0x1, 40, 224, "cypn"_fc},
  };
  for (const Case& c : cases) {
    ModuleData* conn = Conn(c.flags, c.version);
    EXPECT_EQ(conn->send("nGFl"_fc), c.wantFlags) << c.version;
    auto* state = FromWord<const TCipher*>(conn->send("nGCy"_fc));
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->Type(), c.wantCipher) << c.flags;
  }
}

TEST_F(NetConnWinTest, TheClassIsChosenForWindowsClientsOnly) {
  ClassData* chosen = nullptr;
  gNetConnClass->send("nFCc"_fc, &chosen, "nMac"_fc);
  EXPECT_EQ(chosen, nullptr);
  gNetConnWinClass->send("nFCc"_fc, &chosen, kNetPlatformWin);
  EXPECT_EQ(chosen, gNetConnWinClass);
  // A class already chosen is left in place, even for a platform this class would take.
  ClassData* other = gNetConnClass;
  gNetConnWinClass->send("nFCc"_fc, &other, kNetPlatformWin);
  EXPECT_EQ(other, gNetConnClass);
  EXPECT_EQ(SpineLookup("@nCW"_fc), gNetConnWinClass);
  EXPECT_EQ(gNetConnWinClass->superclass, gNetConnClass);
}

TEST_F(NetConnWinTest, TheCipherStateIsLoadedFromTheOwnerThenSavedBackAfterASave) {
  // The list is static and would otherwise carry messages over from an earlier test.
  Owned().clear();
  ModuleData* conn = Conn(0x8, 17);
  ModuleData* owner = NewOf(OwnerClass());
  // A fresh connection loads.
  EXPECT_EQ(conn->send("nStR"_fc, owner, 41), 0);
  EXPECT_EQ(conn->send("nGtR"_fc), 41);
  ASSERT_EQ(Owned().size(), 1u);
  EXPECT_EQ(Owned()[0].sel, "nrLC"_fc);
  EXPECT_EQ(Owned()[0].reference, 41);
  EXPECT_EQ(Owned()[0].cipherType, "cypn"_fc);
  // Once saved, a new reference saves again.
  conn->send("nSvC"_fc);
  EXPECT_EQ(conn->send("nStR"_fc, owner, 42), 0);
  // One load and two saves: the state is saved under the old reference 41 and then under the new
  // one, 42, with no second load.
  ASSERT_EQ(Owned().size(), 3u);
  EXPECT_EQ(Owned()[1].sel, "nrSC"_fc);
  EXPECT_EQ(Owned()[1].reference, 41);
  EXPECT_EQ(Owned()[2].sel, "nrSC"_fc);
  EXPECT_EQ(Owned()[2].reference, 42);
  // Without an owner nothing is sent.
  EXPECT_EQ(conn->send("nStR"_fc, nullptr, 43), 0);
  EXPECT_EQ(Owned().size(), 3u);
  // The call before took the owner away from the connection, so the owner can go while the
  // connection lives on until TearDown.
  owner->send("Dspo"_fc);
}

TEST_F(NetConnWinTest, AnUploadKeepsTheLinkCipherAsItIs) {
  ModuleData* conn = Conn(0, 17);
  // A request to switch the cipher off (value 0) is ignored during an upload or a load. With no
  // command, or during the timing command, it reaches the base and the switch goes to 0.
  struct Case {
    uint32_t command;
    intptr_t value;
    int32_t wantOn;  // the base's switch after the call, from 1
  } cases[] = {
      {kNetTaskUpload, 0, 1}, {kNetTaskLoad, 0, 1}, {kNetTaskUpload, 1, 1}, {0, 0, 0}, {kNetTaskTiming, 0, 0},
  };
  for (const Case& c : cases) {
    // The switch is put back to 1 for each case, so a 0 afterwards can only come from this call.
    NetConnOf(conn)->cipherOn = 1;
    NetConnWinOf(conn)->currentCommand = c.command;
    EXPECT_EQ(conn->send("nCry"_fc, c.value), 0);
    EXPECT_EQ(NetConnOf(conn)->cipherOn, c.wantOn) << c.command << " " << c.value;
  }
  NetConnWinOf(conn)->currentCommand = kNetTaskUpdate;
  EXPECT_EQ(conn->send("nwdc"_fc), 0);
  EXPECT_EQ(NetConnWinOf(conn)->currentCommand, 0u);
}

TEST_F(NetConnWinTest, AStoppedCountdownAbortsTheConnectionOnItsTimer) {
  ModuleData* conn = Conn(0, 17);
  ModuleData* progress = NewOf(ProgressClass());
  Polling().code = 0;
  // With no countdown progress set, the timer has nothing to poll and just returns 0.
  EXPECT_EQ(conn->send("ncTm"_fc, 0, 0, 0), 0);
  NetConnWinOf(conn)->countdownProgress = progress;
  EXPECT_EQ(conn->send("ncTm"_fc, 0, 0, 0), 0);
  EXPECT_EQ(NetConnOf(conn)->abortCode, 0);
  // The code the progress answers when polled becomes the connection's abort code, though the
  // timer call itself still returns 0.
  Polling().code = -1201;
  DebugExpect quiet;
  EXPECT_EQ(conn->send("ncTm"_fc, 0, 0, 0), 0);
  EXPECT_EQ(NetConnOf(conn)->abortCode, -1201);
  // The connection outlives the progress, so its pointer is cleared before the progress is
  // disposed of.
  NetConnWinOf(conn)->countdownProgress = nullptr;
  progress->send("Dspo"_fc);
}

// The speed test's next size and its speed, on given times.
TEST(NetTimingTest, SizesGrowTowardATestOf100MsWithinTheirBounds) {
  struct Case {
    const char* what;
    // size and t are the latest test in bytes and milliseconds, s1 and t1 the one before, s2 and
    // t2 the one before that; zeros mean there was none. Plain scaling is size * 100 / t: 80000 in
    // 30 ms gives 266666, where the fit gives 679930. 100000 in 95 ms would give 105263, so the
    // floor of 120000 applies.
    int32_t size, t, s1, t1, s2, t2, want;
  } cases[] = {
      {"a quick first test: ten times", 1024, 5, 0, 0, 0, 0, 10240},
      {"scaled to 100 ms", 100000, 50, 0, 0, 0, 0, 200000},
      {"the 120% floor", 100000, 95, 0, 0, 0, 0, 120000},
      {"a fit through the two tests before", 80000, 30, 40000, 20, 20000, 10, 679930},
      {"no fit when the times do not rise", 80000, 30, 40000, 20, 20000, 25, 266666},
      {"no fit below 10 ms", 80000, 30, 40000, 20, 20000, 9, 266666},
      {"the cap", 1000000, 20, 0, 0, 0, 0, kNetTimingMaxSize},
      {"the cap on ten times", 1500000, 5, 0, 0, 0, 0, kNetTimingMaxSize},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NetTimingNextSize(c.size, c.t, c.s1, c.t1, c.s2, c.t2), c.want) << c.what;
  // Speed is in KB of 1024 bytes per second, so 20480 over 100 ms puts the largest test at 2048
  // KB. A time of 0 answers -1, which avoids the division.
  EXPECT_EQ(NetTimingSpeed(kNetTimingMaxSize, 100), 20480);
  EXPECT_EQ(NetTimingSpeed(1024 * 1000, 1000), 1000);
  EXPECT_EQ(NetTimingSpeed(1024, 0), -1);
}

// Without a link: a countdown of 0 seconds, or on a connection whose flags
// forbid it, makes no call (a call would answer that there is no client).
TEST_F(NetConnWinTest, ACountdownIsCalledOnlyForATimeAndWithoutTheFlagThatForbidsIt) {
  ModuleData* conn = Conn(0, 17);
  ModuleData* progress = NewOf(ProgressClass());
  // Added after the connection, so it is disposed of after it too.
  made.push_back(progress);
  TString text(u"soon");
  struct Case {
    int32_t flags;
    intptr_t seconds;
    intptr_t want;
  } cases[] = {{224, 0, 0}, {224 | kNetFlagNoCountdown, 30, 0}, {224, 30, kNetNoClient}};
  for (const Case& c : cases) {
    conn->send("nSFt"_fc, c.flags, 0);
    EXPECT_EQ(conn->send("nCdw"_fc, c.seconds, &text, progress), c.want) << c.flags << " " << c.seconds;
    // The connection keeps no pointer to the progress, even when the call was tried and failed.
    EXPECT_EQ(NetConnWinOf(conn)->countdownProgress, nullptr);
  }
  // The results start nonzero, to show that a failed call still sets them to 0.
  uint32_t deferral = 7;
  EXPECT_EQ(conn->send("nDfG"_fc, &deferral), kNetNoClient);
  EXPECT_EQ(deferral, 0u);
  EXPECT_EQ(conn->send("nDfS"_fc, 0), kNetNoClient);
  int32_t speed = 5;
  EXPECT_EQ(conn->send("nSpd"_fc, &speed, 1), kNetNoClient);
  EXPECT_EQ(speed, 0);
  // The failed speed test leaves no reservation standing.
  EXPECT_EQ(NetReservationDepth(conn), 0);
}

class NetRespWinTest : public StoreTest {};

TEST_F(NetRespWinTest, EachStoreGetsAWindowsResponderThatTakesOnlyWindowsUpdateFiles) {
  Create();
  TransBlock("@ALM"_fc, "TIni"_fc, store);
  auto* resp = FromWord<ModuleData*>(store->send("TSGM"_fc, kNetRespWinModule));
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->cls, gNetRespWinClass);
  EXPECT_EQ(gNetRespWinClass->superclass, gNetResponderClass);
  const NetRespData* d = NetRespOf(resp);
  EXPECT_EQ(d->moduleKey, kNetRespWinModule);
  EXPECT_EQ(d->textGroup, 17583);
  EXPECT_EQ(d->platform, kNetPlatformWin);
  struct Case {
    uint32_t signature;
    intptr_t want;
  } cases[] = {{"WWrn"_fc, 0}, {"MKit"_fc, -692}, {0, -692}};
  // Only 'WWrn' is taken; another signature, zero included, is refused with -692.
  for (const Case& c : cases) EXPECT_EQ(resp->send("nTus"_fc, 0, 0, c.signature), c.want);
}

}  // namespace
