// A Windows client's countdown, deferral and link speed over the real wire:
// clientd (with courier and tallyprog beside it) runs as a process of its own
// on 127.0.0.2, paired with this test's server key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

// The clientd the fixture runs: the built one, or a copy of it (test below).
const char* ClientdProgram();
#include "windisk/netconnwin.h"
#include "windisk/tests/netclient_fixture.h"

namespace {

using windisk_test::ClientDaemon;
using windisk_test::Polling;

std::string& ClientdPath() {
  static std::string path = CLIENTD_REAL;
  return path;
}

// The bound of waits on the client, as the host option gives it.
int& WaitOption() {
  static int ms = 60000;
  return ms;
}
int hostOption(unsigned key) { return key == "NtWt"_fc ? WaitOption() : 0; }

class NetCountTest : public windisk_test::ClientWireTest {
 protected:
  void SetUp() override {
    SetUpWire("/tmp/netcount-XXXXXX", hostOption);
    progress = NewOf(windisk_test::ProgressClass());
    Polling().polls = 0;
    Polling().from = 1 << 30;
    Polling().code = kNetCancelled;
  }
  void StartClient() {
    client = std::make_unique<ClientDaemon>(base + "/client", "127.0.0.2");
    ASSERT_TRUE(client->Start());
    ASSERT_EQ(windisk_test::Connect(client->endpoint, &conn), 0);
  }
  void TearDown() override {
    if (conn) conn->send("Dspo"_fc);
    conn = nullptr;
    client.reset();
    if (progress) progress->send("Dspo"_fc);
    WaitOption() = 60000;
    ClientdPath() = CLIENTD_REAL;
    ClientWireTest::TearDown();
  }
  // clientd --settings <its folder> --defer minutes: its exit status.
  int Defer(const std::string& minutes) {
    std::string out;
    return clientd_test::RunCapture({ClientdPath(), "--settings", client->folder(), "--defer", minutes}, &out);
  }

  ModuleData* progress = nullptr;
};

TEST_F(NetCountTest, TheCountdownShowsItsMessageInTheClientsLogUnlessItHasNoTimeOrIsForbidden) {
  StartClient();
  const TString message(u"Backup of C: \u00e0 5 \u20ac");
  size_t mark = client->Mark();
  EXPECT_EQ(conn->send("nCdw"_fc, 1, &message, progress), 0);
  EXPECT_NE(client->WaitLine("a backup by the server begins in 1 seconds: Backup of C: \u00e0 5 ?", mark), "");
  EXPECT_NE(client->WaitLine("the countdown ended", mark), "");
  EXPECT_EQ(NetConnWinOf(conn)->countdownProgress, nullptr);
  // No call: the next one is the first to reach tallyprog again.
  mark = client->Mark();
  EXPECT_EQ(conn->send("nCdw"_fc, 0, &message, progress), 0);
  const int32_t flags = int32_t(conn->send("nGFl"_fc));
  conn->send("nSFt"_fc, flags | kNetFlagNoCountdown, 0);
  EXPECT_EQ(conn->send("nCdw"_fc, 1, &message, progress), 0);
  conn->send("nSFt"_fc, flags, 0);
  uint32_t deferral = 9;
  EXPECT_EQ(conn->send("nDfG"_fc, &deferral), 0);
  EXPECT_EQ(deferral, 0u);
  EXPECT_TRUE(client->NoLineSince(mark, "begins in"));
}

// The client is silent while its countdown runs: a countdown longer than the
// bound of waits runs out all the same.
TEST_F(NetCountTest, ACountdownLongerThanTheWaitBoundRunsOut) {
  StartClient();
  WaitOption() = 2000;
  const TString message(u"long");
  EXPECT_EQ(conn->send("nCdw"_fc, 4, &message, progress), 0);
  EXPECT_NE(client->WaitLine("the countdown ended"), "");
}

TEST_F(NetCountTest, AStopDuringTheCountdownAbortsIt) {
  StartClient();
  const TString message(u"wait");
  Polling().from = 3;
  const size_t mark = client->Mark();
  EXPECT_EQ(conn->send("nCdw"_fc, 600, &message, progress), kNetCancelled);
  EXPECT_GE(Polling().polls.load(), 3);
  EXPECT_NE(client->WaitLine("begins in 600 seconds", mark), "");
  EXPECT_TRUE(client->NoLineSince(mark, "the countdown ended"));
  // The link serves on.
  uint32_t deferral = 9;
  EXPECT_EQ(conn->send("nDfG"_fc, &deferral), 0);
  EXPECT_EQ(deferral, 0u);
}

TEST_F(NetCountTest, TheUsersDeferralIsReadEndsACountdownAndIsClearedByTheServer) {
  StartClient();
  EXPECT_NE(Defer("x"), 0);
  EXPECT_NE(Defer("-1"), 0);
  ASSERT_EQ(Defer("30"), 0);
  uint32_t deferral = 0;
  EXPECT_EQ(conn->send("nDfG"_fc, &deferral), 0);
  EXPECT_EQ(deferral, 30u);
  // A countdown while deferred ends at once, answering the deferral.
  const TString message(u"now");
  EXPECT_EQ(conn->send("nCdw"_fc, 600, &message, progress), 2);
  EXPECT_EQ(conn->send("nDfS"_fc, 0), 0);
  EXPECT_EQ(conn->send("nDfG"_fc, &deferral), 0);
  EXPECT_EQ(deferral, 0u);
  EXPECT_FALSE(std::filesystem::exists(client->folder() + "/deferral"));
  EXPECT_EQ(conn->send("nDfS"_fc, 5), 0);
  EXPECT_EQ(conn->send("nDfG"_fc, &deferral), 0);
  EXPECT_EQ(deferral, 5u);
  EXPECT_EQ(conn->send("nDfS"_fc, 100000), -50);
  EXPECT_EQ(Defer("0"), 0);
  EXPECT_EQ(conn->send("nDfG"_fc, &deferral), 0);
  EXPECT_EQ(deferral, 0u);
}

// A clientd whose folder lacks tallyprog answers that it lacks the service; the
// server then offers the program, which a client taking no uploads refuses.
TEST_F(NetCountTest, WithoutItsProgramTheCountdownServiceIsMissing) {
  namespace fs = std::filesystem;
  const std::string programs = base + "/programs";
  fs::create_directory(programs);
  fs::copy_file(CLIENTD_REAL, programs + "/clientd");
  fs::create_symlink(fs::path(CLIENTD_REAL).parent_path() / "courier", programs + "/courier");
  ClientdPath() = programs + "/clientd";
  StartClient();
  const TString message(u"m");
  EXPECT_EQ(conn->send("nCdw"_fc, 5, &message, progress), -1017);
  EXPECT_NE(client->WaitLine("its program " + programs + "/tallyprog is absent"), "");
  EXPECT_NE(client->WaitLine("accept-uploads is off"), "");
  uint32_t deferral = 9;
  EXPECT_EQ(conn->send("nDfG"_fc, &deferral), -1017);
  EXPECT_EQ(deferral, 0u);
  int32_t speed = 0;
  EXPECT_EQ(conn->send("nSpd"_fc, &speed, 3), 0);
  EXPECT_GT(speed, 0);
}

// The speed test on loopback; a link then serves the countdown service and
// courier again in turn.
TEST_F(NetCountTest, TheLinkSpeedIsMeasuredAndRecorded) {
  std::u16string text;
  EXPECT_TRUE(HostText(kNetConnTextGroup, "STst"_fc, &text));  // the reservation's
  StartClient();
  int32_t speed = -5;
  ASSERT_EQ(conn->send("nSpd"_fc, &speed, 7), 0);
  EXPECT_GT(speed, 0);
  EXPECT_EQ(NetConnOf(conn)->speed, speed);
  EXPECT_EQ(NetReservationDepth(conn), 0);
  EXPECT_EQ(NetConnWinOf(conn)->currentCommand, 0u);
  std::printf("loopback link speed: %d KB/s\n", speed);
  uint32_t deferral = 9;
  EXPECT_EQ(conn->send("nDfG"_fc, &deferral), 0);
  int32_t again = 0;
  EXPECT_EQ(conn->send("nSpd"_fc, &again, 7), 0);
  EXPECT_GT(again, 0);
  // The holder's own reservation nests.
  const TString why(u"held");
  ASSERT_EQ(conn->send("nRsv"_fc, 7, &why, 0), 0);
  EXPECT_EQ(conn->send("nSpd"_fc, &again, 7), 0);
  EXPECT_EQ(NetReservationDepth(conn), 1);
  EXPECT_EQ(conn->send("nRel"_fc, 7), 0);
}

}  // namespace

const char* ClientdProgram() { return ClientdPath().c_str(); }
