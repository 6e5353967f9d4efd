// The name lookup: its packet against hand-built bytes, answers taken and
// refused, and a lookup answered by a stand-in client on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "clientd/link.h"
#include "network/netfind.h"

namespace {

TEST(NetFindTest, LookupBytes) {
  // The number 0x00ABCDEF travels low byte first (EF CD AB 00 at offset 8), while the port 0x1234
  // travels high byte first. The name starts at offset 12, and whatever is not set below must be
  // zero, since all 196 bytes are compared.
  const std::vector<uint8_t> b = NetFindRequest("alpha", "10.1.2.3", 0x1234, 0x00ABCDEF);
  std::vector<uint8_t> want(196, 0);
  const uint8_t head[] = {0, 1, 0, 1, 0xF0, 0xF0, 0xF0, 0xF8, 0xEF, 0xCD, 0xAB, 0, 'a', 'l', 'p', 'h', 'a'};
  std::memcpy(want.data(), head, sizeof head);
  const uint8_t reply[] = {0, 2, 0x12, 0x34, 10, 1, 2, 3};
  std::memcpy(&want[76], reply, sizeof reply);
  // Same port and address as the reply at 76, but here the family is low byte first (2, 0); only
  // the family differs in byte order.
  const uint8_t requestor[] = {2, 0, 0x12, 0x34, 10, 1, 2, 3};
  std::memcpy(&want[96], requestor, sizeof requestor);
  EXPECT_EQ(want, b);
  // A name of more than 32 bytes travels as its first 32.
  const std::string longName(40, 'n');
  const std::vector<uint8_t> l = NetFindRequest(longName, "10.1.2.3", 1, 0);
  EXPECT_EQ(std::string(32, 'n'), std::string(l.begin() + 12, l.begin() + 44));
  // The byte after the 32 kept ones stays zero, so a cut name does not run on into what follows.
  EXPECT_EQ(0, l[44]);
}

// An answer as the client sends it: the lookup's bytes with the command and reply changed.
std::vector<uint8_t> Answer(const std::string& name, const char* ip, uint16_t port) {
  std::vector<uint8_t> b = NetFindRequest(name, ip, port, 1);
  // Byte 7 alone tells an answer (0xF7) from a lookup (0xF8). The ip and port given here are what
  // the asker reads back as the result.
  b[7] = 0xF7;
  return b;
}

TEST(NetFindTest, AnswersTakenAndRefused) {
  std::string ip;
  int port = 0;
  // 24580 is 0x6004, two different bytes, so a port read in the wrong order would come out as 1120
  // and fail.
  std::vector<uint8_t> good = Answer("alpha", "10.9.8.7", 24580);
  ASSERT_TRUE(NetFindAnswer(good.data(), good.size(), "alpha", &ip, &port));
  EXPECT_EQ("10.9.8.7", ip);
  EXPECT_EQ(24580, port);
  // Each case spoils a single property of a good answer, so a refusal points at that check. Index
  // 17 is the byte just after the five letters of "alpha" (12 + 5), which makes the name "alpha1".
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>*);
  } cases[] = {
      {"short", [](std::vector<uint8_t>* b) { b->resize(195); }},
      {"a lookup, not an answer", [](std::vector<uint8_t>* b) { (*b)[7] = 0xF8; }},
      {"another name", [](std::vector<uint8_t>* b) { (*b)[12] = 'A'; }},
      {"a longer name", [](std::vector<uint8_t>* b) { (*b)[17] = '1'; }},
      {"first version 2", [](std::vector<uint8_t>* b) { (*b)[1] = 2; }},
      {"current version 0", [](std::vector<uint8_t>* b) { (*b)[3] = 0; }},
      {"reply family little-endian", [](std::vector<uint8_t>* b) { (*b)[76] = 2, (*b)[77] = 0; }},
      {"reply port 0", [](std::vector<uint8_t>* b) { (*b)[78] = 0, (*b)[79] = 0; }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.spoil(&b);
    EXPECT_FALSE(NetFindAnswer(b.data(), b.size(), "alpha", &ip, &port)) << c.what;
  }
}

// A UDP socket on 127.0.0.1 that answers lookups of name (after ignoring the first `skip`).
class Answerer {
 public:
  explicit Answerer(std::string name, int skip) : name_(std::move(name)), skip_(skip) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reads back. The thread
    // starts last, when fd_ and port_ are set.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Answerer() {
    // Run blocks in recvfrom without a timeout, so the shutdown must wake it before the join;
    // closing waits until the thread no longer uses the descriptor.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int seen() const { return seen_; }

 private:
  void Run() {
    for (;;) {
      uint8_t b[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      if (n != 196 || b[7] != 0xF8) continue;
      // Counted before the skip test, so ignored lookups show in seen() too.
      ++seen_;
      if (seen_ <= skip_) continue;
      // Answered to the requestor, which is the datagram's source.
      sockaddr_in to{};
      to.sin_family = AF_INET;
      // Port and address sit 2 and 4 bytes into the requestor field at 96, already in network
      // order, so they are copied unconverted.
      std::memcpy(&to.sin_port, b + 98, 2);
      std::memcpy(&to.sin_addr, b + 100, 4);
      if (to.sin_addr.s_addr != from.sin_addr.s_addr || to.sin_port != from.sin_port) continue;
      // Another name's answer first: it is not taken.
      std::vector<uint8_t> other = Answer(name_ + "1", "127.0.0.9", 1111);
      sendto(fd_, other.data(), other.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::vector<uint8_t> a = Answer(name_, "127.0.0.7", 4321);
      sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  std::string name_;
  int skip_;
  int fd_ = -1, port_ = 0;
  std::atomic<int> seen_{0};
  std::thread thread_;
};

// With skip 1 the first lookup gets no answer, so success needs a second one and seen() is 2.
TEST(NetFindTest, FoundByTheNamesAnswerEvenAfterALostLookup) {
  for (int skip : {0, 1}) {
    Answerer answerer("beta", skip);
    std::string ip, why;
    int port = 0;
    ASSERT_EQ(0, NetFindStation("beta", "127.0.0.1", answerer.port(), 6000, &ip, &port, &why)) << why;
    EXPECT_EQ("127.0.0.7", ip);
    EXPECT_EQ(4321, port);
    EXPECT_EQ(skip + 1, answerer.seen());
  }
}

// The answerer does reply, but as "beta1" and "beta"; both must be refused for "gamma", and three
// lookups go out before the failure.
TEST(NetFindTest, ANameNobodyAnswersIsAClearError) {
  Answerer answerer("beta", 0);
  std::string ip, why;
  int port = 0;
  EXPECT_EQ(kClUnreachable, NetFindStation("gamma", "127.0.0.1", answerer.port(), 300, &ip, &port, &why));
  EXPECT_EQ("no computer on the local network answers to the name 'gamma'", why);
  EXPECT_EQ(3, answerer.seen());
  EXPECT_EQ(kClBadParam, NetFindStation("gamma", "nowhere", 497, 300, &ip, &port, &why));
}

}  // namespace
