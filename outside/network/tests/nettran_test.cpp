// A transaction against the smallest fake client: a thread that accepts one TLS
// link on loopback, answers the open record and writes the frames a case gives.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "clientd/link.h"
#include "clientd/openrec.h"
#include "hostio/endian.h"
#include "network/netlinks.h"
#include "spine/progstate.h"
#include "spine/tests/kernel_fixture.h"

namespace {

constexpr int kBoundMs = 60000;

// One frame header as the client writes it: kind, result word, tag, count.
std::string Header(uint32_t kind, int32_t result = 0, uint32_t tag = 0, uint32_t count = 0) {
  uint8_t h[kNetFrameHeader];
  hostio::PutLE32(h, kind);
  hostio::PutLE32(h + 4, uint32_t(result));
  hostio::PutLE32(h + 8, tag);
  hostio::PutLE32(h + 12, count);
  return std::string(reinterpret_cast<char*>(h), sizeof h);
}

class NetTranTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    char t[] = "/tmp/nettran-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    base = t;
    ASSERT_EQ(NetKeysLoad(base), 0);
    std::string why;
    ASSERT_EQ(ClKeysLoad(base + "/peer", &keys, &why), 0) << why;
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    links.endpoint = {"127.0.0.1", ntohs(at.sin_port), ClKeysFingerprint(keys)};
  }
  void TearDown() override {
    NetLinksCloseAll(&links);
    if (peer.joinable()) peer.join();
    if (listener >= 0) close(listener);
    ClKeysFree(keys);
    std::system(("rm -rf '" + base + "'").c_str());
  }
  // The peer: takes the link, answers the open record, reads the command frame and
  // writes frames; keeps the link open until the server ends it.
  void Serve(std::string frames) {
    const std::string serverFp = NetServerFingerprint();
    peer = std::thread([this, frames, serverFp] {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ClLink* link = nullptr;
      std::string fp, why;
      ASSERT_EQ(ClAccept(keys, fd, {serverFp}, kBoundMs, &link, &fp, &why), 0) << why;
      uint8_t open[kClOpenSize], answer[kClAnswerSize], command[kNetFrameHeader + 4];
      EXPECT_EQ(ClRecvAll(link, open, sizeof open, kBoundMs), 0);
      ClPutAnswer(0, ClStatus(), answer);
      EXPECT_EQ(ClSend(link, answer, sizeof answer, kBoundMs), 0);
      EXPECT_EQ(ClRecvAll(link, command, sizeof command, kBoundMs), 0);
      EXPECT_EQ(ClSend(link, frames.data(), frames.size(), kBoundMs), 0);
      uint8_t rest;
      while (ClRecv(link, &rest, 1, kBoundMs) > 0) {
      }
      ClClose(link);
    });
  }
  // The same, but the peer first reads expect bytes after the command frame and
  // hands them to got.
  void ServeReading(size_t expect, std::string frames, std::promise<std::string>* got) {
    const std::string serverFp = NetServerFingerprint();
    peer = std::thread([this, expect, frames, serverFp, got] {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ClLink* link = nullptr;
      std::string fp, why;
      ASSERT_EQ(ClAccept(keys, fd, {serverFp}, kBoundMs, &link, &fp, &why), 0) << why;
      uint8_t open[kClOpenSize], answer[kClAnswerSize], command[kNetFrameHeader + 4];
      EXPECT_EQ(ClRecvAll(link, open, sizeof open, kBoundMs), 0);
      ClPutAnswer(0, ClStatus(), answer);
      EXPECT_EQ(ClSend(link, answer, sizeof answer, kBoundMs), 0);
      EXPECT_EQ(ClRecvAll(link, command, sizeof command, kBoundMs), 0);
      std::string bytes(expect, '\0');
      EXPECT_EQ(ClRecvAll(link, bytes.data(), bytes.size(), kBoundMs), 0);
      got->set_value(bytes);
      EXPECT_EQ(ClSend(link, frames.data(), frames.size(), kBoundMs), 0);
      uint8_t rest;
      while (ClRecv(link, &rest, 1, kBoundMs) > 0) {
      }
      ClClose(link);
    });
  }
  ModuleData* Open() {
    NetTranSpec spec;
    spec.command = "Test"_fc;
    spec.service = TString(u"clientd");
    const uint8_t args[4] = {1, 2, 3, 4};
    ModuleData* tran = nullptr;
    EXPECT_EQ(NetTranOpen(nullptr, &links, &spec, args, sizeof args, &tran), 0);
    return tran;
  }

  std::string base;
  ClKeys* keys = nullptr;
  int listener = -1;
  NetLinks links;
  std::thread peer;
};

// A connect the client never answers takes no lock another thread needs: the
// server's fingerprint reads while it waits. Closing the listener then resets
// the connection, and the connect fails.
TEST_F(NetTranTest, TheFingerprintReadsWhileAConnectWaits) {
  const std::string fingerprint = NetServerFingerprint();
  ASSERT_EQ(fingerprint.size(), 64u);
  std::atomic<bool> ended{false};
  int taken = 0;
  std::thread connecting([&] {
    NetLink* link = nullptr;
    taken = NetLinkTake(&links, &link);
    ended = true;
  });
  // Queued at the listener, never accepted: the connect waits for the TLS answer.
  pollfd queued{listener, POLLIN, 0};
  EXPECT_EQ(poll(&queued, 1, kBoundMs), 1);
  EXPECT_EQ(NetServerFingerprint(), fingerprint);
  EXPECT_FALSE(ended.load());
  close(listener);
  listener = -1;
  connecting.join();
  // Ended by the reset, not by its time-out: the read did not wait for it.
  EXPECT_NE(taken, 0);
  EXPECT_NE(taken, kClTimedOut);
  EXPECT_TRUE(links.all.empty());
}

// An abort acknowledgement that answers no abort of this transaction (one left
// from an earlier command) neither ends it nor stands for its result.
TEST_F(NetTranTest, AnAcknowledgementOfNoAbortOfOursIsPassedOver) {
  struct Case {
    const char* what;
    bool collect;  // NetTranCollect, else 'nTWD'
  } cases[] = {{"wait done", false}, {"collect", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(Header(kNetFrameAbortAck) + Header(kNetFrameMessage, 0, "_rp_"_fc, 2) + "ok" +
          Header(kNetFrameExit, -36));
    ModuleData* tran = Open();
    ASSERT_NE(tran, nullptr);
    if (c.collect) {
      char reply[8] = {};
      NetRPC call;
      call.replyBuffer = reply;
      call.replyCapacity = sizeof reply;
      EXPECT_EQ(NetTranCollect(tran, &call), -36);
      EXPECT_EQ(std::string(reply, size_t(call.replyLength)), "ok");
    } else {
      EXPECT_EQ(tran->send("nTWD"_fc), -36);
    }
    tran->send("Dspo"_fc);
    NetLinksCloseAll(&links);
    peer.join();
  }
}

// The debug log's lines of this test.
std::vector<std::string>& DebugLines() {
  static std::vector<std::string> lines;
  return lines;
}
void keepDebugLine(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  DebugLines().push_back(line.ToUtf8());
}

// The client's log lines reach the debug log at the network area's level 7 and
// not below it, its refusals (level 2) as much as its debug lines.
TEST_F(NetTranTest, ClientLinesFollowTheNetworkAreasLevel) {
  auto line = [](int level, const std::string& text) {
    std::string body(4, '\0');
    body[0] = char(level);
    body += text + '\0';
    return Header(kNetFrameMessage, 0, "_lg_"_fc, uint32_t(body.size())) + body;
  };
  struct Case {
    unsigned threshold;
    std::vector<std::string> logged;
  } cases[] = {
      {0x800, {}},
      {0x806, {}},
      {0x807, {"client: a debug line", "client: a refusal"}},
  };
  DebugLogSetWriter(keepDebugLine);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.threshold);
    DebugLogSet(c.threshold, "TRot"_fc);
    DebugLines().clear();
    Serve(line(7, "a debug line") + line(2, "a refusal") + Header(kNetFrameExit));
    ModuleData* tran = Open();
    ASSERT_NE(tran, nullptr);
    EXPECT_EQ(tran->send("nTWD"_fc), 0);
    tran->send("Dspo"_fc);
    NetLinksCloseAll(&links);
    peer.join();
    EXPECT_EQ(DebugLines(), c.logged);
  }
  DebugLogSetWriter(nullptr);
  DebugLogSet(0x800, "TRot"_fc);
}

// After an abort of ours, its acknowledgement ends the transaction with the stop's code.
TEST_F(NetTranTest, TheAcknowledgementOfOurAbortEndsTheTransaction) {
  Serve(Header(kNetFrameAbortAck));
  ModuleData* tran = Open();
  ASSERT_NE(tran, nullptr);
  EXPECT_EQ(tran->send("nTSp"_fc, -128), 0);
  EXPECT_EQ(tran->send("nTWD"_fc), -128);
  tran->send("Dspo"_fc);
}

// A platform's connection that reads its client's codes as code - 1000, and a
// reply target that keeps the end's result.
std::vector<intptr_t>& Mapped() {
  static std::vector<intptr_t> m;
  return m;
}
intptr_t mapShifted(ModuleData*, intptr_t code) {
  Mapped().push_back(code);
  return code - 1000;
}
intptr_t& EndHeard() {
  static intptr_t r = 1;
  return r;
}
intptr_t keepEnd(ModuleData*, intptr_t result) {
  EndHeard() = result;
  return 0;
}

// The client's code in an exit record reaches the caller as the connection's
// 'nMDE' reads it; a link error and a stop's code are the library's own.
TEST_F(NetTranTest, TheClientsCodeGoesThroughTheConnectionsMappingAndTheLibrarysOwnDoNot) {
  ClassData* platform = Subclass(gNetConnClass);
  ModDefine(platform, "nMDE"_fc, Hnd<mapShifted>);
  ClassData* targetClass = Subclass(Root());
  ModDefine(targetClass, "nTRt"_fc, Hnd<keepEnd>);
  auto* conn = FromWord<ModuleData*>(platform->send("NwMU"_fc));
  ASSERT_EQ(conn->send("Setu"_fc, 0, 0, 0, nullptr), 0);
  ModuleData* target = NewOf(targetClass);
  enum How { kWaitDone, kCollect, kStop };
  const struct {
    const char* what;
    std::string frames;
    How how;
    intptr_t want;
    std::vector<intptr_t> mapped;
  } cases[] = {
      {"exit, wait done", Header(kNetFrameExit, -43), kWaitDone, -1043, {-43}},
      {"exit, collect", Header(kNetFrameExit, -43), kCollect, -1043, {-43}},
      {"exit 0", Header(kNetFrameExit, 0), kWaitDone, 0, {}},
      {"stop", Header(kNetFrameAbortAck), kStop, -128, {}},
      {"damaged frame", Header(99), kWaitDone, kClProtocol, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mapped().clear();
    EndHeard() = 1;
    Serve(c.frames);
    NetTranSpec spec;
    spec.command = "Test"_fc;
    spec.service = TString(u"clientd");
    spec.target = target;
    const uint8_t args[4] = {1, 2, 3, 4};
    ModuleData* tran = nullptr;
    ASSERT_EQ(NetTranOpen(conn, &links, &spec, args, sizeof args, &tran), 0);
    if (c.how == kCollect) {
      NetRPC call;
      EXPECT_EQ(NetTranCollect(tran, &call), c.want);
    } else {
      if (c.how == kStop) {
        EXPECT_EQ(tran->send("nTSp"_fc, -128), 0);
      }
      EXPECT_EQ(tran->send("nTWD"_fc), c.want);
      // The end's notice carries the same result; a broken link sends none.
      EXPECT_EQ(EndHeard(), c.want == kClProtocol ? 1 : c.want);
    }
    EXPECT_EQ(Mapped(), c.mapped);
    tran->send("Dspo"_fc);
    NetLinksCloseAll(&links);
    peer.join();
  }
  target->send("Dspo"_fc);
  conn->send("Dspo"_fc);
}

std::atomic<int> gOptionReads{0};
int CountedOption(unsigned) {
  ++gOptionReads;
  return 0;
}

// Frames sent reach the client whole and in order by the push ('nFsh'), small
// ones and one larger than a TLS record alike; the wait limit is read when the
// transaction opens, not per frame.
TEST_F(NetTranTest, SentFramesReachTheClientWholeAndInOrderAndReadNoOption) {
  const std::string big(40000, 'b');
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += Header(kNetFrameMessage, 0, "Msg1"_fc, 4) + "abcd";
  expected += Header(kNetFrameStream, 0, 0, uint32_t(big.size())) + big;
  expected += Header(kNetFrameMessage, 0, "Last"_fc, 0);
  std::promise<std::string> got;
  ServeReading(expected.size(), Header(kNetFrameExit, -7), &got);
  HookProgGetOption(CountedOption);
  ModuleData* tran = Open();
  ASSERT_NE(tran, nullptr);
  gOptionReads = 0;
  for (int i = 0; i < 300; ++i) ASSERT_EQ(tran->send("nTSd"_fc, "Msg1"_fc, "abcd", 4), 0);
  ASSERT_EQ(tran->send("nTSm"_fc, big.data(), int32_t(big.size())), 0);
  ASSERT_EQ(tran->send("nTSd"_fc, "Last"_fc, nullptr, 0), 0);
  ASSERT_EQ(tran->send("nFsh"_fc), 0);
  std::future<std::string> arrived = got.get_future();
  ASSERT_EQ(arrived.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
  EXPECT_TRUE(arrived.get() == expected);
  EXPECT_EQ(tran->send("nTWD"_fc), -7);
  EXPECT_EQ(gOptionReads.load(), 0);
  HookProgGetOption(nullptr);
  tran->send("Dspo"_fc);
}

}  // namespace
