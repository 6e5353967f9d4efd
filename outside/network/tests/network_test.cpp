// The connection base with no link: its state, its reservations across threads,
// and the calls that need a client answering that none is reachable.
#include <gtest/gtest.h>

#include <atomic>

#include "network/network.h"
#include "spine/tests/kernel_fixture.h"
#include "spine/threads.h"

namespace {

// Exercises a connection that has been set up but has no client behind it. Conn() makes the
// connection by sending 'NwMU' to the class and then 'Setu', and the tests dispose of it with
// 'Dspo'. Calls that need a client must fail with kNetNoClient and clear their outputs, while
// flags, cipher state and reservations work locally. The reservation tests identify owners by
// number, 1 and 2, and the threaded one passes results back through the atomics in Second.
class NetworkTest : public KernelTest {
 protected:
  // A set-up connection with a monitor of its own, so other threads call it directly.
  ModuleData* Conn(const TCipher* cipher = nullptr) {
    auto* c = FromWord<ModuleData*>(gNetConnClass->send("NwMU"_fc));
    EXPECT_EQ(c->send("Setu"_fc, 0, 0, 0, cipher), 0);
    return c;
  }
};

TEST_F(NetworkTest, CallsThatNeedAClientAnswerThatNoneIsReachable) {
  ModuleData* conn = Conn();
  TString text(u"why");
  ModuleData* tran = conn;  // must be emptied
  NetTranSpec spec;
  NetRPC call;
  // The outputs start with non-zero values so that the checks after the table can tell a cleared
  // result from an untouched one.
  call.replyLength = 77;
  int32_t speed = 9;
  uint32_t deferral = 7;
  TDate now;
  now.SetToCurrent();
  // The sends run while this table is being initialised, in the order listed; the loop below
  // merely compares the stored answers.
  struct Case {
    const char* what;
    intptr_t got, want;
  } cases[] = {
      {"nCSy", conn->send("nCSy"_fc, &now), kNetNoClient},
      {"nSta", conn->send("nSta"_fc), kNetNoClient},
      {"nCmd", conn->send("nCmd"_fc, &spec, &tran), kNetNoClient},
      {"nRPC", conn->send("nRPC"_fc, &call), kNetNoClient},
      {"nSSv", conn->send("nSSv"_fc, 0, 0), kNetNoClient},
      {"nSpd", conn->send("nSpd"_fc, &speed, 0), kNetNoClient},
      {"nDfG", conn->send("nDfG"_fc, &deferral), kNetNoClient},
      {"nCdw", conn->send("nCdw"_fc, 30, &text, 0), kNetNoClient},
      {"nDfS", conn->send("nDfS"_fc, 0), kNetNoClient},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(tran, nullptr);
  EXPECT_EQ(call.replyLength, 0);
  EXPECT_EQ(speed, 0);
  EXPECT_EQ(deferral, 0u);
  conn->send("Dspo"_fc);
}

TEST_F(NetworkTest, TheConnectionKeepsItsFlagsAndLinkCipherState) {
  ModuleData* plain = Conn();
  // A connection set up with a null cipher answers 0 here, where one given a cipher answers a
  // pointer to its state.
  EXPECT_EQ(plain->send("nGCy"_fc), 0);
  EXPECT_EQ(plain->send("nSFt"_fc, 224, 0), 0);
  EXPECT_EQ(plain->send("nGFl"_fc), 224);
  TCipher cipher(kNetCipherNative);
  ModuleData* conn = Conn(&cipher);
  auto* state = FromWord<const TCipher*>(conn->send("nGCy"_fc));
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->Type(), kNetCipherNative);
  EXPECT_EQ(conn->send("nCry"_fc, 1), 0);
  // Reads the field directly to show that 'nCry' with 1 took effect on the connection itself.
  EXPECT_EQ(NetConnOf(conn)->cipherOn, 1);
  for (uint32_t sel : {"nLdC"_fc, "nSvC"_fc, "nDsp"_fc}) EXPECT_EQ(conn->send(sel), 0);
  plain->send("Dspo"_fc);
  conn->send("Dspo"_fc);
}

TEST_F(NetworkTest, TheSameOwnerNestsAndOnlyTheHolderReleases) {
  ModuleData* conn = Conn();
  TString text;
  EXPECT_EQ(conn->send("nRsv"_fc, 1, &text, 0), 0);
  // A second reservation by owner 1 succeeds at once but must be paid back: two reserves need two
  // releases, and the third release below is refused.
  EXPECT_EQ(conn->send("nRsv"_fc, 1, &text, 4), 0);
  // The refused release by owner 2 must not lower owner 1's count, which the next two releases
  // confirm.
  EXPECT_EQ(conn->send("nRel"_fc, 2), kErrBadArgument);
  EXPECT_EQ(conn->send("nRel"_fc, 1), 0);
  EXPECT_EQ(conn->send("nRel"_fc, 1), 0);
  EXPECT_EQ(conn->send("nRel"_fc, 1), kErrBadArgument);
  // Free again: another owner takes it at once.
  EXPECT_EQ(conn->send("nRsv"_fc, 2, &text, 0), 0);
  EXPECT_EQ(conn->send("nRel"_fc, 2), 0);
  conn->send("Dspo"_fc);
}

// A second owner on its own thread: it reserves, notes what it got, and releases.
struct Second {
  ModuleData* conn = nullptr;
  std::atomic<int> state{0};  // 1 asking, 2 answered
  // Starts at 1, which differs from the 0 of a granted reservation.
  std::atomic<intptr_t> result{1};
};
intptr_t secondOwner(const intptr_t* w) {
  auto* s = FromWord<Second*>(w[0]);
  ReleaseFork(1);
  s->state = 1;
  TString text;
  s->result = s->conn->send("nRsv"_fc, 2, &text, 0);
  // Releases just when the reservation was granted; after an abort there is nothing to give back.
  // State 2 is set last, so whoever sees it finds the result final and the release done.
  if (s->result == 0) s->conn->send("nRel"_fc, 2);
  s->state = 2;
  return 0;
}

TEST_F(NetworkTest, ASecondOwnerWaitsUntilTheFirstReleasesOrTheConnectionAborts) {
  struct Case {
    const char* what;
    uint32_t end;  // how the first owner lets the second go
    intptr_t want;
  } cases[] = {{"release", "nRel"_fc, 0}, {"abort", "nAbt"_fc, kNetCancelled}};
  for (const Case& c : cases) {
    ModuleData* conn = Conn();
    TString text;
    ASSERT_EQ(conn->send("nRsv"_fc, 1, &text, 0), 0);
    // Counted before the fork, so that a return to this number later shows that the second thread
    // has ended.
    const int threads = thdCountThreads();
    Second s;
    s.conn = conn;
    ASSERT_EQ(Fork(kThUtility, nullptr, secondOwner, &s), 1);
    // State 1 says merely that the thread is about to ask; the waiter count shows that it is
    // really blocked in 'nRsv'.
    EXPECT_TRUE(ServeUntil([&] { return NetReservationWaiters(conn) == 1; }, 60000)) << c.what;
    EXPECT_NE(s.state.load(), 2) << c.what;
    // The holder still nests while the other waits.
    EXPECT_EQ(conn->send("nRsv"_fc, 1, &text, 0), 0);
    // Undoes the nested reservation alone. The first one still holds, so the second owner must not
    // have been answered yet.
    EXPECT_EQ(conn->send("nRel"_fc, 1), 0);
    EXPECT_NE(s.state.load(), 2) << c.what;
    if (c.end == "nRel"_fc) conn->send("nRel"_fc, 1);
    else conn->send("nAbt"_fc, -1201);
    // Waits for the thread to end as well as for its answer, because it uses s, which lives on
    // this stack frame, and conn, which is disposed of below.
    EXPECT_TRUE(ServeUntil([&] { return s.state == 2 && thdCountThreads() == threads; }, 60000)) << c.what;
    // A release grants the waiter its reservation, 0; an abort wakes it with kNetCancelled, not
    // with the -1201 passed to 'nAbt'.
    EXPECT_EQ(s.result.load(), c.want) << c.what;
    EXPECT_EQ(NetReservationWaiters(conn), 0);
    conn->send("Dspo"_fc);
  }
}

TEST_F(NetworkTest, NoPlatformHasAConnectionClassHere) {
  ClassData* chosen = nullptr;
  // Asks the base class for the Windows platform's connection class; chosen stays null because
  // none is offered in this test program.
  gNetConnClass->send("nFCc"_fc, &chosen, kNetPlatformWin);
  EXPECT_EQ(chosen, nullptr);
  EXPECT_EQ(SpineLookup("@nCT"_fc), gNetConnClass);
  EXPECT_EQ(SpineLookup("@nRT"_fc), gNetResponderClass);
  EXPECT_EQ(gNetResponderClass->superclass, SpineLookup("@DB "_fc));
}

}  // namespace
