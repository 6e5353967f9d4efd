// clientd as a real process: transactions and calls over the link, pairing
// refusals before any frame, a misbehaving paired peer, and kills.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "clientd/keyspriv.h"
#include "clientd/openrec.h"
#include "clientd/tests/daemon_fixture.h"
#include "hostio/endian.h"

namespace {

using namespace clientd_test;
using courier_test::Cmd;
using courier_test::Frame;
using courier_test::FrameBytes;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as "", so a comparison with expected text fails instead of
// the helper.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The steady clock keeps these spans right when the system's time is changed during a test.
int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A daemon on address with the server's keys pinned, serving.
struct Paired {
  // The client's fingerprint is read and the server's key pinned before the daemon starts, so the
  // first Connect can already be admitted. The checks are EXPECTs because a constructor cannot
  // return early as ASSERT does; a failed step marks the test and the later ones still run.
  Paired(const std::string& address, const std::string& conf = "", const std::vector<std::string>& env = {})
      : server(tmp.path() + "/server"), daemon(tmp.path(), address, conf) {
    std::signal(SIGPIPE, SIG_IGN);  // a link's last write to a killed daemon
    clientFp = daemon.Id();
    EXPECT_TRUE(daemon.Pair(server.fp));
    EXPECT_TRUE(daemon.Start(env));
  }
  // A link admitted by the daemon, or null (with a failure) when refused.
  ClLink* Connect() {
    ClLink* link = nullptr;
    std::string why;
    // The server side names the certificate it expects, clientFp, and the daemon checks the
    // server's own against its pins, so both directions are tested here.
    EXPECT_EQ(ClConnect(server.keys, daemon.address(), daemon.port(), clientFp, kBoundMs, &link, &why), 0) << why;
    return link;
  }
  // A fresh link answers a status call: the daemon serves on.
  void ExpectServes() {
    // A status call needs no courier, so this adds no transaction to the daemon's work; it does
    // use a new link and leaves the caller's own link alone.
    ClLink* link = Connect();
    ClStatus status;
    EXPECT_EQ(ClCall(link, kClCallStatus, 0, &status, kBoundMs), 0);
    EXPECT_EQ(status.platform, "nWin"_fc);
    ClClose(link);
  }
  // The order of these members matters: server and daemon are built in folders under tmp, and
  // being declared later they are destroyed first, before the folder goes.
  TempFolder tmp;
  ServerKeys server;
  Daemon daemon;
  std::string clientFp;
};

// Reads one frame: a head of four little-endian words (kind, result, selector, body size), then
// the body. An ended link and a time-out both give nullopt, so callers that must tell them apart
// use readToEnd. A size of 0 skips the second read.
std::optional<Frame> readFrame(ClLink* link) {
  uint8_t head[16];
  if (ClRecvAll(link, head, sizeof head, kBoundMs) != 0) return std::nullopt;
  Frame f{hostio::GetLE32(head), int32_t(hostio::GetLE32(head + 4)), hostio::GetLE32(head + 8), {}};
  f.body.resize(hostio::GetLE32(head + 12));
  if (!f.body.empty() && ClRecvAll(link, f.body.data(), f.body.size(), kBoundMs) != 0) return std::nullopt;
  return f;
}

// The next frame that is no log line.
std::optional<Frame> readReply(ClLink* link) {
  // Courier's log messages can come ahead of the frame a test waits for, so they are dropped here.
  // Each skipped frame starts a new wait of kBoundMs.
  for (;;) {
    std::optional<Frame> f = readFrame(link);
    if (!f || !(f->kind == kPtMessage && f->selector == "_lg_"_fc)) return f;
  }
}

bool send(ClLink* link, const std::string& bytes) { return ClSend(link, bytes.data(), bytes.size(), kBoundMs) == 0; }

// Reads until the link ends: its result (kClLinkLost), or kClTimedOut.
int readToEnd(ClLink* link, int boundMs = kBoundMs) {
  uint8_t buf[4096];
  const auto start = Clock::now();
  for (;;) {
    // The bound covers the whole loop, not each read: with 10000 ms allowed and 4000 gone, the
    // next read may wait 6000. Once the time is used up the wait is 0, not a negative number.
    const int n = ClRecv(link, buf, sizeof buf, std::max<int>(0, boundMs - int(msSince(start))));
    if (n < 0) return n;
  }
}

// Two ends of one link over loopback, the server's and the client's keys.
struct LinkPair {
  // The port is left 0 in the address, so the system picks a free one and getsockname reads it
  // back for the connecting side.
  LinkPair() : server(tmp.path() + "/server"), client(tmp.path() + "/client") {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    std::string nearWhy;
    // Each side of the handshake waits for the other's messages, so connecting runs on its own
    // thread while this one accepts. near and nearWhy are written there and may be read only after
    // the join.
    std::thread connect([&] {
      ClConnect(server.keys, "127.0.0.1", ntohs(at.sin_port), client.fp, kBoundMs, &near, &nearWhy);
    });
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string peer, why;
    EXPECT_EQ(ClAccept(client.keys, fd, {server.fp}, kBoundMs, &far, &peer, &why), 0) << why;
    connect.join();
    close(listener);
    EXPECT_NE(near, nullptr) << nearWhy;
  }
  ~LinkPair() {
    ClClose(near);
    ClClose(far);
  }
  TempFolder tmp;
  ServerKeys server, client;
  ClLink* near = nullptr;  // the connecting side
  ClLink* far = nullptr;   // the accepting side
};

// Both ends send each record as it is written (no waiting for the peer's delayed
// acknowledgement, which costs a small exchange tens of milliseconds).
TEST(Link, BothEndsSendWithoutDelay) {
  LinkPair pair;
  ASSERT_NE(pair.near, nullptr);
  ASSERT_NE(pair.far, nullptr);
  // TCP_NODELAY is off on a new socket, so a 1 here shows that the link's own set-up turned it on,
  // on the connecting and on the accepting side.
  for (ClLink* link : {pair.near, pair.far}) {
    int on = 0;
    socklen_t size = sizeof on;
    EXPECT_EQ(getsockopt(ClLinkFd(link), IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    EXPECT_EQ(on, 1);
  }
}

// Both ends writing more than the link holds, the far one reading only after its
// write: a send that takes in the peer's bytes while it waits lets both finish,
// every byte in order (a plain send would wait until the time-out).
TEST(Link, ASendTakingThePeersBytesEndsWhileThePeerWritesToo) {
  LinkPair pair;
  ASSERT_NE(pair.near, nullptr);
  ASSERT_NE(pair.far, nullptr);
  // 32 MiB each way is meant to exceed what the sockets' buffers take in, so neither send can
  // finish unless the other side reads.
  constexpr size_t kBytes = 32u << 20;
  // The bytes repeat on no power-of-two length, and i / 4093 shifts them further along, so a lost,
  // doubled or swapped block shows up. With salt 1, byte 0 is 1, byte 1 is 8 and byte 4093 is 39.
  // The salts keep the two directions apart.
  auto pattern = [](size_t n, int salt) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 4093 + salt) % 251);
    return s;
  };
  const std::string toFar = pattern(kBytes, 1), toNear = pattern(kBytes, 2);
  std::string atFar(kBytes, '\0');
  int farSent = -1, farRead = -1;
  // The far side reads nothing until its whole send is done. That send can finish only if the near
  // side takes bytes in while it is itself still sending.
  std::thread far([&] {
    farSent = ClSend(pair.far, toNear.data(), toNear.size(), kBoundMs);
    farRead = ClRecvAll(pair.far, atFar.data(), atFar.size(), kBoundMs);
  });
  std::string atNear;
  auto take = [](void* context, const uint8_t* bytes, size_t count) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
  };
  // take is called with the peer's bytes as they come in during the send and appends them to
  // atNear, so their order is kept.
  EXPECT_EQ(ClSendTaking(pair.near, toFar.data(), toFar.size(), kBoundMs, take, &atNear), 0);
  EXPECT_GT(atNear.size(), 0u);
  ASSERT_LE(atNear.size(), kBytes);
  // What arrived during the send is the start of the stream; the remainder is read in behind it.
  // If all of it came during the send, nothing is left to wait for.
  const size_t taken = atNear.size();
  atNear.resize(kBytes);
  if (taken < kBytes) {
    EXPECT_EQ(ClRecvAll(pair.near, atNear.data() + taken, kBytes - taken, kBoundMs), 0);
  }
  far.join();
  EXPECT_EQ(farSent, 0);
  EXPECT_EQ(farRead, 0);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 32 MiB.
  EXPECT_TRUE(atNear == toNear);
  EXPECT_TRUE(atFar == toFar);
}

TEST(Serve, TransactionsAndCallsOverTheLink) {
  Paired p("127.0.0.2", "name = pc one\n");
  ClLink* link = p.Connect();
  ASSERT_NE(link, nullptr);
  ClStatus status;
  ASSERT_EQ(ClCall(link, kClCallStatus, 0, &status, kBoundMs), 0);
  EXPECT_EQ(status.platform, "nWin"_fc);
  EXPECT_EQ(status.flags, 0u);
  EXPECT_EQ(status.name, u"pc one");
  // The comparison is of whole strings, so it also requires client-id to be exactly 16 bytes long.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(status.identity), 16),
            fileText(p.daemon.folder() + "/client-id"));

  // Two commands in turn on the link's one courier.
  for (int round = 0; round < 2; ++round) {
    // A fresh status each round, so the name checked below comes from this round's answer and not
    // from the one before.
    ClStatus s;
    ASSERT_EQ(ClOpen(link, kClServiceCourier, "_db_"_fc, &s, kBoundMs), 0);
    EXPECT_EQ(s.name, u"pc one");
    ASSERT_TRUE(send(link, Cmd("_db_"_fc)));
    std::optional<Frame> f = readReply(link);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, kPtExitRecord);
    EXPECT_EQ(f->result, 0);
  }
  EXPECT_NE(p.daemon.WaitLine("courier "), "");

  // Lines are looked for from this mark on, so the waits below cannot be met by output from the
  // two rounds above.
  const size_t mark = p.daemon.Mark();
  // Three refusals with two results: an unknown service and an unknown call both give
  // kClNoService, while the clock call is known but not allowed by this conf and gives kClRefused.
  // None of them ends the link.
  EXPECT_EQ(ClOpen(link, "elsewhere", "_db_"_fc, &status, kBoundMs), kClNoService);
  EXPECT_NE(p.daemon.WaitLine("\"elsewhere\", which this client lacks", mark), "");
  EXPECT_EQ(ClCall(link, "Zzzz"_fc, 0, &status, kBoundMs), kClNoService);
  EXPECT_EQ(ClCall(link, kClCallClock, 1700000000, &status, kBoundMs), kClRefused);
  EXPECT_NE(p.daemon.WaitLine("refused, set-clock is off", mark), "");
  // The link still serves.
  ASSERT_EQ(ClOpen(link, kClServiceCourier, "_db_"_fc, &status, kBoundMs), 0);
  ASSERT_TRUE(send(link, Cmd("_db_"_fc)));
  std::optional<Frame> f = readReply(link);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kPtExitRecord);
  ClClose(link);
  EXPECT_NE(p.daemon.WaitLine("ended: the server ended the link", mark), "");
}

// Frames, an open record and more frames written by the server in one piece:
// courier gets each frame whole, the answer comes between two of its frames,
// and both commands end.
TEST(Serve, FramesAndAnOpenRecordInOneWriteAreServedInOrder) {
  Paired p("127.0.0.2");
  ClLink* link = p.Connect();
  ASSERT_NE(link, nullptr);
  ClStatus status;
  // This first open is answered before the combined write below, so the one answer counted in the
  // loop belongs to the second open record.
  ASSERT_EQ(ClOpen(link, kClServiceCourier, "_ll_"_fc, &status, kBoundMs), 0);
  ClOpenRecord again;
  again.kind = kClOpenTransaction;
  again.command = "_db_"_fc;
  again.service = kClServiceCourier;
  uint8_t open[kClOpenSize];
  ASSERT_TRUE(ClPutOpen(again, open));
  // One send carries a command with a body of one byte, the open record for the next transaction
  // and that transaction's command. The daemon has to find the borders itself, as nothing in the
  // timing separates them.
  ASSERT_TRUE(send(link, Cmd("_ll_"_fc, std::string(1, '\7')) +
                             std::string(reinterpret_cast<const char*>(open), sizeof open) + Cmd("_db_"_fc)));
  int exits = 0, answers = 0, exitsBeforeAnswer = -1;
  while (exits < 2) {
    uint8_t head[16];
    ASSERT_EQ(ClRecvAll(link, head, sizeof head, kBoundMs), 0);
    // Answers and frames share the stream and are told apart by their first word. An answer is
    // longer than a frame's head, so the 16 bytes already read are kept as its start and only the
    // rest is fetched.
    if (hostio::GetLE32(head) == kClAnswerMagic) {
      uint8_t answer[kClAnswerSize];
      std::memcpy(answer, head, sizeof head);
      ASSERT_EQ(ClRecvAll(link, answer + sizeof head, sizeof answer - sizeof head, kBoundMs), 0);
      int32_t result = -1;
      ASSERT_EQ(ClGetAnswer(answer, &result, &status), 0);
      EXPECT_EQ(result, 0);
      ++answers;
      // Records how many commands had ended when the answer came: 0 if it overtook the first
      // command's exit, 1 if it followed it.
      exitsBeforeAnswer = exits;
      continue;
    }
    std::string body(hostio::GetLE32(head + 12), '\0');
    if (!body.empty()) {
      ASSERT_EQ(ClRecvAll(link, body.data(), body.size(), kBoundMs), 0);
    }
    const uint32_t kind = hostio::GetLE32(head), selector = hostio::GetLE32(head + 8);
    if (kind == kPtExitRecord) {
      EXPECT_EQ(int32_t(hostio::GetLE32(head + 4)), 0);
      ++exits;
    } else {
      EXPECT_TRUE(kind == kPtMessage && selector == "_lg_"_fc) << "kind " << kind;
    }
  }
  // The loop stops at the second exit, so an answer counted at all came before that exit. A
  // missing answer leaves the count 0 and fails here, since the -1 in exitsBeforeAnswer would pass
  // the check below.
  EXPECT_EQ(answers, 1);
  // The second command's frames follow its open record's answer.
  EXPECT_LE(exitsBeforeAnswer, 1);
  ClClose(link);
}

TEST(Serve, ClockSetOnlyWhenAllowed) {
  // A folder separate from the fixture's, because the file's path must be known before Paired is
  // built: it goes into the daemon's environment.
  TempFolder files;
  const std::string clock = files.path() + "/clock";
  Paired p("127.0.0.2", "set-clock = yes\nread-only = yes\n", {"CLIENTD_CLOCK_FILE=" + clock});
  ClLink* link = p.Connect();
  ASSERT_NE(link, nullptr);
  ClStatus status;
  // The conf sets read-only too, and the clock call still succeeds: the two settings are
  // independent, and both show in the status flags.
  EXPECT_EQ(ClCall(link, kClCallClock, 1700000000, &status, kBoundMs), 0);
  EXPECT_EQ(status.flags, uint32_t(kClFlagClock | kClFlagReadOnly));
  EXPECT_EQ(fileText(clock), "1700000000\n");
  EXPECT_NE(p.daemon.WaitLine("the clock was set to 1700000000"), "");
  // A negative time is a bad parameter even where setting the clock is allowed, a different result
  // from the refusal when it is off.
  EXPECT_EQ(ClCall(link, kClCallClock, -1, &status, kBoundMs), kClBadParam);
  ClClose(link);
}

TEST(Serve, RefusesASettingsFolderOthersCanWriteOrABadSetting) {
  TempFolder tmp;
  const std::string dir = tmp.path() + "/open";
  mkdir(dir.c_str(), 0700);
  // chmod sets the mode exactly, whereas mkdir's is cut by the umask: with 022, asking for 0770
  // would give 0750 and the group could not write.
  chmod(dir.c_str(), 0770);
  std::string out;
  EXPECT_EQ(RunCapture({CLIENTD_BIN, "--settings", dir, "--id"}, &out), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(RunCapture({CLIENTD_BIN, "--settings", dir}, &out), 1);
  // Status 2 is for a wrong command line, here no settings folder, and 1 for a folder or setting
  // that is refused.
  EXPECT_EQ(RunCapture({CLIENTD_BIN, "--id"}, &out), 2);
  // A setting of another form refuses the start.
  for (const char* conf : {"set-clock = maybe\n", "port = 70000\n", "read-only\n"}) {
    // The fixture writes these lines after its own address and port. Each breaks another rule: a
    // value that is neither yes nor no, a port above 65535, and a name without a value.
    Daemon d(tmp.path(), "127.0.0.2", conf);
    EXPECT_EQ(RunCapture({CLIENTD_BIN, "--settings", d.folder()}, &out), 1) << conf;
  }
}

// ---- Pairing ---------------------------------------------------------------

// A TLS 1.2 client with the server's pinned keys: false when the daemon admits it.
bool tls12Admitted(const ServerKeys& server, int port, const std::string& address) {
  // The result is true only when the handshake completes and a whole hello arrives from the
  // daemon. A failed connect also counts as not admitted, so the caller checks the daemon's own
  // line as well.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The server's right certificate and key are used with the version capped at 1.2, so the version
  // is what sets this client apart from an admitted one.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx, server.keys->cert);
  SSL_CTX_use_PrivateKey(ctx, server.keys->key);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s);
  // Bounds each read at 60 seconds, so a daemon that neither answers nor closes cannot hang the
  // test.
  timeval t{60, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  bool admitted = SSL_connect(ssl) == 1;
  uint8_t hello[kClHelloSize];
  admitted = admitted && SSL_read(ssl, hello, sizeof hello) == int(sizeof hello);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(s);
  // OpenSSL keeps errors in a queue per thread; the failed handshake's are dropped so that later
  // links on this thread do not find them.
  ERR_clear_error();
  return admitted;
}

// Plain bytes: false when anything came back before the end.
bool plainAnswered(int port, const std::string& address, const std::string& bytes) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  // A failed connect returns true, which fails the caller's EXPECT_FALSE: a daemon that is not
  // there must not pass for one that refused.
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return true;
  (void)!write(s, bytes.data(), bytes.size());
  timeval t{60, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  char buf[256];
  std::string got;
  // Collects until the daemon closes, the read fails or 60 seconds pass without a byte.
  for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(s);
  // A TLS alert record (type 21) may come back; no admission record can.
  return got.find("KsHi") != std::string::npos || (!got.empty() && got[0] != 21);
}

TEST(Pairing, RefusedBeforeAnyFrameAndTheDaemonServesOn) {
  Paired p("127.0.0.3");
  ServerKeys stranger(p.tmp.path() + "/stranger");
  // Each case is a client's attempt and a text that the daemon's refusal line must hold, so both
  // sides' views of a refusal are tested.
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string daemonLine;  // the daemon's line holds it
  } cases[] = {
      {"unpaired server",
       [&] {
         ClLink* link = nullptr;
         std::string why;
         EXPECT_EQ(ClConnect(stranger.keys, "127.0.0.3", p.daemon.port(), p.clientFp, kBoundMs, &link, &why),
                   kClNotPaired);
         EXPECT_EQ(link, nullptr);
         EXPECT_NE(why.find(stranger.fp), std::string::npos) << why;
       },
       "the peer's certificate " + stranger.fp + " is not pinned"},
      {"client key changed",
       [&] {
         ClLink* link = nullptr;
         std::string why;
         // 64 characters, the form of a fingerprint but not this daemon's: to the server the
         // client seems to have changed its key. The message must name both the certificate found
         // and the one expected.
         const std::string old(64, 'c');
         EXPECT_EQ(ClConnect(p.server.keys, "127.0.0.3", p.daemon.port(), old, kBoundMs, &link, &why), kClNotPaired);
         EXPECT_NE(why.find(p.clientFp), std::string::npos) << why;
         EXPECT_NE(why.find(old), std::string::npos) << why;
       },
       "this side's certificate is " + p.clientFp},
      {"TLS 1.2", [&] { EXPECT_FALSE(tls12Admitted(p.server, p.daemon.port(), "127.0.0.3")); },
       "this side's certificate is " + p.clientFp},
      {"plain TCP",
       [&] {
         EXPECT_FALSE(plainAnswered(p.daemon.port(), "127.0.0.3",
                                    FrameBytes(kPtCommand, "_db_"_fc) + std::string(kClOpenSize, 'x')));
       },
       "this side's certificate is " + p.clientFp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t mark = p.daemon.Mark();
    c.run();
    // When no such line comes in time the result is "", in which daemonLine is not found, so the
    // next check fails.
    const std::string line = p.daemon.WaitLine("before any frame", mark);
    EXPECT_NE(line.find(c.daemonLine), std::string::npos) << line;
    // The refusal is the refused link's last line.
    EXPECT_TRUE(p.daemon.NoLineSince(mark, "courier ")) << "no courier for a refused peer";
    // Run only after the check for courier lines, so that the output of this good link cannot mix
    // with the refused one's.
    p.ExpectServes();
  }
  // A server whose key changed is a stranger until the client pins it anew.
  EXPECT_TRUE(p.daemon.Pair(stranger.fp));
  // The daemon was not restarted after that pairing, so this link shows that a running daemon
  // honours a new pin.
  ClLink* link = nullptr;
  std::string why;
  EXPECT_EQ(ClConnect(stranger.keys, "127.0.0.3", p.daemon.port(), p.clientFp, kBoundMs, &link, &why), 0) << why;
  ClClose(link);
}

// ---- A paired peer that misbehaves -------------------------------------------

std::string openBytes(uint32_t kind, uint32_t command, const std::string& service) {
  ClOpenRecord rec;
  rec.kind = kind;
  rec.command = command;
  rec.service = service;
  uint8_t out[kClOpenSize];
  // Also fails the test when the record cannot be encoded, so a case is not run on bytes left
  // unset.
  EXPECT_TRUE(ClPutOpen(rec, out));
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

TEST(Fuzz, PairedPeerGetsAnErrorOrAnEndAndTheNextIsServed) {
  Paired p("127.0.0.4");
  const std::string open = openBytes(kClOpenTransaction, "_db_"_fc, kClServiceCourier);
  std::string unterminated = open;
  // Fills the 32 bytes from offset 24, the service name's field, with letters, leaving no zero to
  // end the name.
  unterminated.replace(24, 32, std::string(32, 'n'));
  std::string badVersion = open;
  badVersion[4] = 9;
  // The last argument sets the count in the frame's head apart from the body sent: it announces
  // 4294967295 bytes and brings none.
  const std::string huge = FrameBytes(kPtStreamData, 0, "", 0xFFFFFFFFu);
  struct Case {
    const char* what;
    std::string bytes;
    bool closeAfter;  // the peer ends the link itself after its bytes
    const char* line;
  };
  // Cases with closeAfter leave the daemon waiting for the rest of something, so the peer has to
  // end the link to bring out the error. In the others the daemon must end it by itself. The huge
  // counts are followed by far fewer bytes, for example 100000, so the link stops inside the
  // announced body.
  std::vector<Case> cases{
      {"cut open record", open.substr(0, 30), true, "in the middle of a record"},
      {"open record without its name's end", unterminated, false, "an open record of another form"},
      {"open record of another version", badVersion, false, "an open record of another form"},
      {"frame before any open record", Cmd("_db_"_fc), false, "before any open record"},
      {"frame count 2^32-1 to courier", open + huge + std::string(100000, 'd'), true, "in the middle of a record"},
      {"message of count 2^32-1", open + FrameBytes(kPtMessage, "ChkV"_fc, "", 0xFFFFFFFFu), true,
       "in the middle of a record"},
      {"command of count 2^32-1", open + FrameBytes(kPtCommand, "Scan"_fc, std::string(4096, 'c'), 0xFFFFFFFFu), true,
       "in the middle of a record"},
      {"open record then cut", open + open.substr(0, 20), true, "in the middle of a record"},
  };
  // A fixed seed, and mt19937's sequence is set by the C++ standard, so a failing case comes back
  // on the next run.
  std::mt19937 random(20261217);
  for (int i = 0; i < 6; ++i) {
    std::string bytes(size_t(1 + random() % 8192), '\0');
    for (char& c : bytes) c = char(random());
    // Random bytes may be refused for different reasons, so only the word common to the ends is
    // looked for.
    cases.push_back({"random bytes", bytes, false, "ended"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t mark = p.daemon.Mark();
    ClLink* link = p.Connect();
    ASSERT_NE(link, nullptr);
    send(link, c.bytes);  // the daemon may end the link before all is sent
    if (c.closeAfter) {
      ClClose(link);
    } else {
      // A time-out would give kClTimedOut, so this requires that the daemon really ended the link.
      EXPECT_EQ(readToEnd(link), kClLinkLost);
      ClClose(link);
    }
    EXPECT_NE(p.daemon.WaitLine(c.line, mark), "");
    // Waiting for the link's last line first gives the check below, which does not wait, the
    // link's output to look through.
    EXPECT_NE(p.daemon.WaitLine("ended: ", mark), "");
    EXPECT_TRUE(p.daemon.NoLineSince(mark, "ended by signal"));
    p.ExpectServes();
  }
  // Signal 0 is not delivered; the call only tells whether the process exists, so this is the
  // first daemon after all the cases.
  EXPECT_EQ(kill(p.daemon.pid(), 0), 0);
}

// ---- Kills -----------------------------------------------------------------

// Opens 'Delt' (which waits for messages until aborted): courier's pid, from
// the daemon's line, or -1.
pid_t startWaitingCommand(Paired& p, ClLink* link, size_t mark) {
  ClStatus status;
  if (ClOpen(link, kClServiceCourier, "Delt"_fc, &status, kBoundMs) != 0) return -1;
  if (!send(link, Cmd("Delt"_fc))) return -1;
  // The pid is the number after "courier ", whose 8 characters are skipped: "courier 4321" gives
  // 4321. Without a line the result is -1, and a line with no number there gives 0, so callers
  // require more than 0. The mark must lie before the link's first transaction.
  const std::string line = p.daemon.WaitLine("courier ", mark);
  const size_t at = line.find("courier ");
  return at == std::string::npos ? -1 : pid_t(std::atoi(line.c_str() + at + 8));
}

TEST(Kills, AnAbortFrameReachesCourier) {
  Paired p("127.0.0.5");
  ClLink* link = p.Connect();
  ASSERT_NE(link, nullptr);
  ASSERT_GT(startWaitingCommand(p, link, 0), 0);
  // The command is still waiting for messages, so an acknowledgement can come only if the daemon
  // passes the abort on while the transaction is open.
  ASSERT_TRUE(send(link, FrameBytes(kPtAbort, 0)));
  std::optional<Frame> f = readReply(link);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kPtAbortAck);
  ClClose(link);
}

TEST(Kills, CourierKilledMidCommandEndsTheLinkPromptly) {
  Paired p("127.0.0.5");
  ClLink* link = p.Connect();
  ASSERT_NE(link, nullptr);
  const pid_t courier = startWaitingCommand(p, link, 0);
  ASSERT_GT(courier, 0);
  const auto start = Clock::now();
  // Only the courier is killed. The daemon's process for this link has to notice it and close the
  // link to the server.
  ASSERT_EQ(kill(courier, SIGKILL), 0);
  EXPECT_EQ(readToEnd(link), kClLinkLost);
  EXPECT_LT(msSince(start), kBoundMs / 2);  // by the peer's end, not the wait bound
  ClClose(link);
  // 9 is SIGKILL: the daemon reports how its courier ended and not just that the link is gone.
  EXPECT_NE(p.daemon.WaitLine("ended by signal 9"), "");
  p.ExpectServes();
}

TEST(Kills, DaemonKilledMidCommandEndsTheLinkAndARestartServes) {
  Paired p("127.0.0.5");
  ClLink* link = p.Connect();
  ASSERT_NE(link, nullptr);
  ASSERT_GT(startWaitingCommand(p, link, 0), 0);
  const auto start = Clock::now();
  // The link is served by a process of its own (relay.h), which this signal does not hit. Stop
  // also joins the output's reader, which ends when the last holder of the pipe has closed it, so
  // on return the link's process and its courier have let go of the daemon's output too.
  p.daemon.Stop(SIGKILL);
  EXPECT_EQ(readToEnd(link), kClLinkLost);
  EXPECT_LT(msSince(start), kBoundMs / 2);  // by the peer's end, not the wait bound
  ClClose(link);
  // The same fingerprint after a kill shows that the key lies in the settings folder and is not
  // made anew at each start.
  EXPECT_EQ(p.daemon.Id(), p.clientFp);
  // Start runs without another Pair, so the pin must have outlived the kill too. The conf names
  // port 0, so the port may differ now; ExpectServes asks the fixture for the current one.
  ASSERT_TRUE(p.daemon.Start());
  p.ExpectServes();
}

}  // namespace
