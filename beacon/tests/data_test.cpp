// Data both ways, a peer that stops reading, resets and closes, and the
// five overflow slots.
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "beacon/server.h"
#include "beaconcm/common.h"
#include "beaconcm/overflow.h"
#include "beacontest.h"
#include "peer.h"

namespace {

using DataTest = BeaconNetTest;

// The same seed gives the same bytes, so a failure can be repeated. Whole 8-byte words are filled,
// and a size that is no multiple of 8 keeps up to seven zero bytes at its end.
std::string Payload(size_t size, uint32_t seed) {
  std::mt19937_64 r(seed);
  std::string s(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = r();
    memcpy(&s[i], &v, 8);
  }
  return s;
}

// The slot leased to id, or -1.
int SlotOf(int32_t id) {
  for (int i = 0; i < kOverflowSlots; ++i)
    if (OverflowLessee(i) == id) return i;
  return -1;
}

TEST_F(DataTest, HundredMegabytesEachWay) {
  constexpr size_t kSize = 100u << 20;
  // Two seeds make the directions differ, so data sent back to its own side would not pass the
  // hash checks.
  const std::string out = Payload(kSize, 1), in = Payload(kSize, 2);
  OpenAndListen();
  int fd = PeerConnect(kAddrA, kPort);
  ASSERT_GE(fd, 0);
  int32_t id = AcceptOne();
  ASSERT_LT(id, 0);
  std::string peerGot;
  // The peer reads and writes on threads of its own because both directions are busy at once. On
  // one thread, a send blocked by full socket buffers could keep it from the reading that would
  // free the other side.
  std::thread reader([&] {
    std::string buf(1 << 16, '\0');
    while (peerGot.size() < kSize) {
      long n = PeerRecv(fd, buf.data(), buf.size(), 60000);
      if (n <= 0) break;
      peerGot.append(buf.data(), size_t(n));
    }
  });
  std::thread writer([&] { PeerSend(fd, in.data(), in.size()); });
  std::string got;
  size_t sent = 0;
  std::string buf(1 << 16, '\0');
  // Each pass reads at most one buffer and writes at most the room offered, so neither direction
  // starves the other. The calls take n as the size asked for and give back the size moved, which
  // is why got and sent advance by n afterwards.
  bool ok = WaitFor([&] {
    uint32_t count = 0, room = 0;
    if (got.size() < kSize && ChkData(id, &count) && count) {
      uint32_t n = std::min<uint32_t>(count, uint32_t(buf.size()));
      if (DataRead(id, buf.data(), &n)) got.append(buf.data(), n);
    }
    if (sent < kSize && ChkSpace(id, &room) && room) {
      uint32_t n = uint32_t(std::min<size_t>(room, kSize - sent));
      if (DataWrite(id, out.data() + sent, &n)) sent += n;
    }
    // Once everything is handed over, ChkSpace sends what is kept.
    uint32_t last = 0;
    // The comma runs ChkSpace for its effect before the slot is looked at. Without that call,
    // bytes kept from the last DataWrite could stay in the slot and the peer would wait for the
    // end of its data.
    return got.size() == kSize && sent == kSize &&
           (ChkSpace(id, &last), OverflowBytesLeft(SlotOf(id)) == 0);
  });
  EXPECT_TRUE(ok);
  // peerGot belongs to the reader until this join, so it is compared only afterwards.
  reader.join();
  writer.join();
  EXPECT_EQ(Sha256(in), Sha256(got));
  EXPECT_EQ(Sha256(out), Sha256(peerGot));
  PeerClose(fd);
}

TEST_F(DataTest, APeerThatStopsReadingLosesNothing) {
  OpenAndListen();
  int fd = PeerConnect(kAddrA, kPort);
  ASSERT_GE(fd, 0);
  // A small receive buffer here and a small send buffer on the connection below make 8 MiB far
  // more than the sockets hold, so a send blocks soon.
  PeerSmallReceive(fd, 4096);
  int32_t id = AcceptOne();
  ASSERT_LT(id, 0);
  ASSERT_EQ(1u, SetConnectionBufferSize(id, 1, 4096));
  int slot = SlotOf(id);
  ASSERT_GE(slot, 0);
  const std::string data = Payload(8 << 20, 3);
  size_t taken = 0;
  uint32_t room = 0;
  // Write while there is room, until a send would block and data is kept.
  ASSERT_TRUE(WaitFor([&] {
    // No room yet means another try, not a failure. taken grows by what DataWrite accepted, which
    // includes the bytes it kept in the slot.
    if (!ChkSpace(id, &room) || !room) return false;
    uint32_t n = room;
    EXPECT_EQ(1, DataWrite(id, data.data() + taken, &n));
    taken += n;
    return OverflowBytesLeft(slot) != 0;
  }));
  uint32_t kept = OverflowBytesLeft(slot);
  EXPECT_LE(kept, kOverflowSize);
  // While data is kept, both calls still answer 1 and the refusal shows only in the count: room is
  // 0 and n drops from 100 to 0. A caller that looked at the return value alone would lose those
  // 100 bytes.
  EXPECT_EQ(1, ChkSpace(id, &room));
  EXPECT_EQ(0u, room);
  uint32_t n = 100;
  EXPECT_EQ(1, DataWrite(id, data.data() + taken, &n));  // refused while data is kept
  EXPECT_EQ(0u, n);
  // The peer reads again: everything taken arrives, in order.
  std::string got;
  std::thread reader([&] {
    std::string buf(1 << 16, '\0');
    while (got.size() < taken) {
      long r = PeerRecv(fd, buf.data(), buf.size(), 60000);
      if (r <= 0) break;
      got.append(buf.data(), size_t(r));
    }
  });
  // The wait also drives the sending, since each ChkSpace tries the kept bytes again. Room equal
  // to kOverflowSize means the slot is empty.
  EXPECT_TRUE(WaitFor([&] { return ChkSpace(id, &room) && room == kOverflowSize; }));
  reader.join();
  EXPECT_EQ(0u, OverflowBytesLeft(slot));
  EXPECT_EQ(taken, got.size());
  EXPECT_TRUE(got == data.substr(0, taken));
  PeerClose(fd);
}

TEST_F(DataTest, ResetAndGracefulClose) {
  OpenAndListen();
  // In the reset case the five bytes are read first, so the read after the close answers 0 with a
  // count of -1. In the graceful case they are left unread, and that read still delivers them:
  // result 1, count 5.
  struct Case {
    const char* what;
    bool reset;
    uint32_t readResult;
    uint32_t readCount;
  } cases[] = {
      {"a reset", true, 0, uint32_t(-1)},
      {"a graceful close after five bytes", false, 1, 5},
  };
  for (const Case& c : cases) {
    int fd = PeerConnect(kAddrA, kPort);
    ASSERT_GE(fd, 0) << c.what;
    int32_t id = AcceptOne();
    ASSERT_LT(id, 0) << c.what;
    ASSERT_TRUE(PeerSend(fd, "hello", 5));
    uint32_t count = 0;
    ASSERT_TRUE(WaitFor([&] { return ChkData(id, &count) && count == 5; })) << c.what;
    if (c.reset) {
      char b[5];
      uint32_t n = 5;
      ASSERT_EQ(1, DataRead(id, b, &n));
      PeerReset(fd);
    } else {
      PeerClose(fd);
    }
    int32_t closed = 0;
    EXPECT_EQ(1u, WaitConnectionClosed(uint32_t(id), 60000, &closed)) << c.what;
    EXPECT_EQ(1, closed) << c.what;
    // The state is still 0 although the close has arrived. It is 1 once the reads below have met
    // the close, and -1 when CloseConnection has removed the id.
    EXPECT_EQ(0, GetConnectionState(id)) << c.what;
    char b[16];
    uint32_t n = sizeof b;
    EXPECT_EQ(c.readResult, uint32_t(DataRead(id, b, &n))) << c.what;
    EXPECT_EQ(c.readCount, n) << c.what;
    if (!c.reset) {
      EXPECT_EQ(0, ChkData(id, &count)) << c.what;  // all read and the close seen
      n = sizeof b;
      EXPECT_EQ(0, DataRead(id, b, &n)) << c.what;
      EXPECT_EQ(0u, n) << c.what;
    }
    EXPECT_EQ(1, GetConnectionState(id)) << c.what;
    uint32_t room = 0;
    EXPECT_EQ(0, ChkSpace(id, &room)) << c.what;
    EXPECT_EQ(1u, CloseConnection(id)) << c.what;
    EXPECT_EQ(-1, GetConnectionState(id)) << c.what;
  }
}

TEST_F(DataTest, WaitEndsAtTheLimitWithoutAClose) {
  OpenAndListen();
  int fd = PeerConnect(kAddrA, kPort);
  int32_t id = AcceptOne();
  ASSERT_LT(id, 0);
  // Starts at 7 so that the 0 expected next must have been written by the call.
  int32_t closed = 7;
  EXPECT_EQ(1u, WaitConnectionClosed(uint32_t(id), 0, &closed));
  EXPECT_EQ(0, closed);
  EXPECT_EQ(1u, WaitConnectionClosed(uint32_t(id), 20, &closed));
  EXPECT_EQ(0, closed);
  // Ids count down, so id - 100 has not been handed out. The result tells whether the id is known,
  // and closed tells whether the peer has gone.
  EXPECT_EQ(0u, WaitConnectionClosed(uint32_t(id - 100), 20, &closed));
  EXPECT_EQ(0u, GetConnectionTimeout(id - 100, 1));
  EXPECT_EQ(6000u, GetConnectionTimeout(id, 1));
  EXPECT_EQ(6000u, GetConnectionTimeout(id, 2));
  uintptr_t context = 0;
  EXPECT_EQ(1, SetConnectContext(id, uintptr_t(&closed)));
  EXPECT_EQ(1, GetConnectContext(id, &context));
  EXPECT_EQ(uintptr_t(&closed), context);
  PeerClose(fd);
}

TEST_F(DataTest, MissingTimeoutStringsGiveTenSeconds) {
  // One entry has no value and the other is not a number. Each takes its own path to the 10000
  // default, as the two log texts show. The lines must be in place before the open, because the
  // listener's record is what gets checked.
  Strings({"3015", "3016=x"});
  OpenAndListen();
  int32_t id = ListenerId();
  EXPECT_EQ(10000u, GetConnectionTimeout(id, 1));
  EXPECT_EQ(10000u, GetConnectionTimeout(id, 2));
  EXPECT_NE(std::string::npos, LogText().find("ConnCreate(): error loading default sto"));
  EXPECT_NE(std::string::npos, LogText().find("ConnCreate(): error converting string to rto"));
}

TEST_F(DataTest, FiveSlotsThenRefusedThenTheFreedOne) {
  OpenAndListen();
  int fds[6];
  int32_t ids[5];
  for (int i = 0; i < 5; ++i) {
    fds[i] = PeerConnect(kAddrA, kPort);
    ASSERT_GE(fds[i], 0);
    ids[i] = AcceptOne();
    ASSERT_LT(ids[i], 0);
    // Slots are leased from the lowest free one up, so the accepts take 0 to 4 in order.
    EXPECT_EQ(i, SlotOf(ids[i]));
  }
  fds[5] = PeerConnect(kAddrA, kPort);
  ASSERT_GE(fds[5], 0);
  int32_t id = 0;
  // The sixth is accepted, refused and closed.
  ASSERT_TRUE(WaitFor([&] {
    // The log is looked at first, and only without the refusal does the comma run
    // AcceptConnection. A connection handed out by mistake ends the wait too, and the check of id
    // then fails.
    return LogText().find("Error- accept failed because GetOverflowIndex() failed!") !=
           std::string::npos || (AcceptConnection(&id), id != 0);
  }));
  EXPECT_EQ(0, id);
  EXPECT_TRUE(PeerSeesClose(fds[5], 60000));
  PeerClose(fds[5]);
  EXPECT_EQ(1u, CloseConnection(ids[2]));
  EXPECT_EQ(-1, SlotOf(ids[2]));
  fds[5] = PeerConnect(kAddrA, kPort);
  int32_t next = AcceptOne();
  // The other four slots are still leased, so the newcomer can only get slot 2.
  EXPECT_EQ(2, SlotOf(next));
  // A reopen finds all five slots free again.
  NetClose();
  // A lessee of 0 marks a free slot, which works because connection ids are negative.
  for (int i = 0; i < kOverflowSlots; ++i) EXPECT_EQ(0, OverflowLessee(i)) << i;
  for (int fd : fds) PeerClose(fd);
  OpenAndListen();
  for (int i = 0; i < 5; ++i) {
    fds[i] = PeerConnect(kAddrA, kPort);
    EXPECT_EQ(i, SlotOf(AcceptOne()));
  }
  int32_t listener = ListenerId();
  // The listener holds no slot, so closing it succeeds but logs that no slot matched its id.
  EXPECT_EQ(1u, CloseConnection(listener));
  EXPECT_NE(std::string::npos, LogText().find("ReleaseOverFlowIndex(), Error! no match on conn id: " +
                                              std::to_string(listener)));
  for (int i = 0; i < 5; ++i) PeerClose(fds[i]);
}

}  // namespace
