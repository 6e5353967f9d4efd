// One link of clientd: admission, open records and the relay between the server
// and the link's courier (WIRE.md). Both directions pass through fixed buffers;
// nothing read from the server sizes an allocation.
#include "clientd/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "clientd/cdlog.h"
#include "clientd/framecut.h"
#include "clientd/linkpriv.h"
#include "clientd/openrec.h"
#include "clientd/upload.h"
#include "courier/pt.h"
#include "hostio/endian.h"

extern char** environ;

namespace {

constexpr int kHandshakeMs = 10000;   // for the TLS handshake and admission
constexpr int kStallMs = 30000;       // a record or frame begun and not finished
constexpr int kCourierEndMs = 5000;   // for courier to leave once its pipe ends
constexpr size_t kBufferSize = 16384;
constexpr size_t kFrameHeader = 16;

// The services and their programs in the program folder.
constexpr std::pair<const char*, const char*> kCdServices[] = {
    {kClServiceCourier, "courier"},
    {"DUVerCountdown41", "tallyprog"},
    {"DUVerUpdate50", "renewprog"},
};
// A load of a service's files ('_gl_') and the service that installs programs
// are clientd's own.
constexpr uint32_t kCdLoadCommand = "_gl_"_fc;
constexpr char kCdInstallService[] = "Porlo";
constexpr char kCdUploadChild[] = "<upload>";

int64_t nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Sets the client's clock, or the test seam's file when CLIENTD_CLOCK_FILE names one.
int setClock(const CdLinkEnv& env, int64_t seconds) {
  if (!env.conf.setClock) {
    CdLog("the server at %s asked to set the clock: refused, set-clock is off in %s", env.peer.c_str(), kCdConfFile);
    return kClRefused;
  }
  if (seconds < 0) return kClBadParam;
  bool ok = false;
  if (const char* file = std::getenv("CLIENTD_CLOCK_FILE"); file && *file) {
    const std::string text = std::to_string(seconds) + "\n";
    const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0) close(fd);
  } else {
    const timespec t{time_t(seconds), 0};
    ok = clock_settime(CLOCK_REALTIME, &t) == 0;
  }
  if (!ok) {
    CdLog("the server at %s asked to set the clock: cannot set it (%s)", env.peer.c_str(), std::strerror(errno));
    return kClRefused;
  }
  CdLog("the clock was set to %lld by the server at %s", static_cast<long long>(seconds), env.peer.c_str());
  return 0;
}

class Relay {
 public:
  Relay(ClLink* link, const CdLinkEnv& env) : link_(link), env_(env) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    endCourier();
    ClClose(link_);
  }

  // Relays until the link or courier ends: why it ended.
  std::string Run() {
    int64_t lastProgress = nowMs();
    for (;;) {
      int progress = 0;
      for (int (Relay::*step)() : {&Relay::readServer, &Relay::writeCourier, &Relay::readCourier,
                                   &Relay::writeServer}) {
        const int r = (this->*step)();
        if (r < 0) return end_;
        progress |= r;
      }
      const int64_t now = nowMs();
      if (progress) {
        lastProgress = now;
        continue;
      }
      const bool midRecord = in_ != In::Header || have_ > 0;
      int timeout = -1;
      if (midRecord && canReadServer()) {
        const int64_t left = kStallMs - (now - lastProgress);
        if (left <= 0) return "the server stopped in the middle of a record";
        timeout = int(left);
      }
      pollfd fds[2];
      const short linkEvents = short((canReadServer() ? POLLIN : 0) |
                                     (tsOff_ < tsLen_ || ClLinkWantsWrite(link_) ? POLLOUT : 0));
      const short courierEvents = short((canReadCourier() ? POLLIN : 0) | (tcOff_ < tcLen_ ? POLLOUT : 0));
      fds[0] = {linkEvents ? ClLinkFd(link_) : -1, linkEvents, 0};
      fds[1] = {courierEvents && courierFd_ >= 0 ? courierFd_ : -1, courierEvents, 0};
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) return std::string("poll: ") + std::strerror(errno);
    }
  }

 private:
  enum class In { Header, Open, Body };

  bool canReadServer() const { return tcOff_ == tcLen_ && !answerPending_; }
  bool courierAtBoundary() const { return fromCourier_.AtBoundary(); }
  bool canReadCourier() const {
    return courierFd_ >= 0 && tsOff_ == tsLen_ && !(answerPending_ && courierAtBoundary());
  }

  // Each step: 1 when it moved bytes, 0 when it could not, -1 when the link ends (end_).
  int readServer() {
    if (!canReadServer()) return 0;
    tcOff_ = tcLen_ = 0;
    uint8_t* into = in_ == In::Body ? toCourier_ : record_ + have_;
    const size_t want = in_ == In::Header ? kFrameHeader - have_
                        : in_ == In::Open ? size_t(kClOpenSize) - have_
                                          : size_t(std::min<uint64_t>(bodyLeft_, kBufferSize));
    const int n = ClRecvSome(link_, into, want);
    if (n == 0) return 0;
    if (n < 0) {
      end_ = in_ != In::Header || have_ > 0 ? "the server ended the link in the middle of a record"
                                             : "the server ended the link";
      return -1;
    }
    if (in_ == In::Body) {
      tcLen_ = size_t(n);
      bodyLeft_ -= uint64_t(n);
      if (bodyLeft_ == 0) in_ = In::Header;
      return 1;
    }
    have_ += size_t(n);
    if (in_ == In::Header && have_ == kFrameHeader) {
      const int r = frameHeader();
      return r > 0 && in_ == In::Body ? bodyAfterHeader() : r;
    }
    if (in_ == In::Open && have_ == size_t(kClOpenSize)) {
      have_ = 0;
      in_ = In::Header;
      return openRecord();
    }
    return 1;
  }

  // What of a body has come with its header goes to courier with it, in one
  // write: 1, or -1 when the link ends.
  int bodyAfterHeader() {
    const size_t want = size_t(std::min<uint64_t>(bodyLeft_, kBufferSize - tcLen_));
    const int n = want ? ClRecvSome(link_, toCourier_ + tcLen_, want) : 0;
    if (n < 0) {
      end_ = "the server ended the link in the middle of a record";
      return -1;
    }
    tcLen_ += size_t(n);
    bodyLeft_ -= uint64_t(n);
    if (bodyLeft_ == 0) in_ = In::Header;
    return 1;
  }

  // A whole frame header or the start of an open record from the server.
  int frameHeader() {
    if (hostio::GetLE32(record_) == kClOpenMagic) {
      in_ = In::Open;
      return 1;
    }
    if (!open_) {
      end_ = "a frame or bytes of no record before any open record";
      return -1;
    }
    std::memcpy(toCourier_, record_, kFrameHeader);
    tcLen_ = kFrameHeader;
    have_ = 0;
    bodyLeft_ = hostio::GetLE32(record_ + 12);
    in_ = bodyLeft_ > 0 ? In::Body : In::Header;
    if (hostio::GetLE32(record_) == kPtAbort && abortFd_ >= 0) {
      const uint64_t one = 1;
      if (write(abortFd_, &one, sizeof one) != ssize_t(sizeof one)) CdLog("cannot signal courier's abort event");
    }
    return 1;
  }

  int openRecord() {
    ClOpenRecord rec;
    if (ClGetOpen(record_, &rec) != 0) {
      end_ = "an open record of another form";
      return -1;
    }
    int32_t result = kClNoService;
    if (rec.kind == kClOpenCall) {
      result = rec.command == kClCallStatus ? 0 : rec.command == kClCallClock ? setClock(env_, rec.argument) : kClNoService;
    } else {
      // The child that serves the transaction: the upload service for a load
      // and for "Porlo", else the service's program in the program folder.
      const bool upload = rec.command == kCdLoadCommand || rec.service == kCdInstallService;
      const std::string program = upload ? std::string(kCdUploadChild) : serviceProgram(rec.service);
      if (program.empty()) {
        CdLog("the server at %s asked for the service \"%s\", which this client lacks", env_.peer.c_str(),
              rec.service.c_str());
      } else if (!upload && access(program.c_str(), X_OK) != 0) {
        CdLog("the server at %s asked for the service \"%s\": its program %s is absent", env_.peer.c_str(),
              rec.service.c_str(), program.c_str());
      } else {
        if (courierFd_ >= 0 && child_ != program) endCourier();
        if (courierFd_ >= 0 || startCourier(program)) {
          open_ = true;
          result = 0;
        }
      }
    }
    ClPutAnswer(result, env_.status, answer_);
    answerPending_ = true;
    return 1;
  }

  int writeCourier() {
    if (tcOff_ == tcLen_) return 0;
    const ssize_t n = send(courierFd_, toCourier_ + tcOff_, tcLen_ - tcOff_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    // A courier that cannot read any more is ended when its output ends.
    tcOff_ = n > 0 ? tcOff_ + size_t(n) : tcLen_;
    return 1;
  }

  int readCourier() {
    if (tsOff_ < tsLen_) return 0;
    if (answerPending_ && courierAtBoundary()) {
      std::memcpy(toServer_, answer_, kClAnswerSize);
      tsOff_ = 0;
      tsLen_ = kClAnswerSize;
      answerPending_ = false;
      return 1;
    }
    if (!canReadCourier()) return 0;
    tsOff_ = tsLen_ = 0;
    // As many frames as are there go out together; with an answer waiting, only
    // up to the end of the frame begun, so that the answer goes between two.
    size_t want = kBufferSize;
    if (answerPending_) want = size_t(std::min<uint64_t>(fromCourier_.ToPartEnd(), kBufferSize));
    const ssize_t n = recv(courierFd_, toServer_, want, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n <= 0) {
      end_ = "courier ended";
      return -1;
    }
    tsLen_ = size_t(n);
    fromCourier_.Pass(toServer_, size_t(n));
    return 1;
  }

  int writeServer() {
    if (tsOff_ == tsLen_) return 0;
    const int n = ClSendSome(link_, toServer_ + tsOff_, tsLen_ - tsOff_);
    if (n < 0) {
      end_ = "the server ended the link";
      return -1;
    }
    tsOff_ += size_t(n);
    return n > 0;
  }

  // The program of a service in the program folder, "" for a service of none.
  std::string serviceProgram(const std::string& service) const {
    for (const auto& [name, program] : kCdServices)
      if (service == name) return env_.programs + "/" + program;
    return "";
  }

  // Starts the child (a program, or the upload service in a process of its own)
  // on a socketpair with an eventfd as its abort event and writes its start
  // record: true, or false with a log line.
  bool startCourier(const std::string& program) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      CdLog("cannot start courier: %s", std::strerror(errno));
      return false;
    }
    abortFd_ = eventfd(0, 0);  // inherited by courier
    const std::string conf = env_.folder + "/" + kCdConfFile;
    // courier is told the program folder: the client software's folder it answers.
    std::string a0 = program, a1 = env_.folder, a2 = conf, a3 = env_.programs;
    const bool isCourier = program == serviceProgram(kClServiceCourier);
    char* argv[] = {a0.data(), a1.data(), a2.data(), isCourier ? a3.data() : nullptr, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = abortFd_ < 0 ? errno : 0;
    if (rc == 0 && program == kCdUploadChild) {
      pid_ = fork();
      if (pid_ == 0) {
        close(sv[0]);
        CdUploadEnv up;
        up.programs = env_.programs;
        up.accept = env_.conf.acceptUploads;
        _exit(CdServeUploads(sv[1], up, false));
      }
      rc = pid_ < 0 ? errno : 0;
    } else if (rc == 0) {
      rc = posix_spawn(&pid_, a0.c_str(), &fa, &attr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(sv[1]);
    if (rc != 0) {
      close(sv[0]);
      pid_ = -1;
      CdLog("cannot start courier %s: %s", a0.c_str(), std::strerror(rc));
      return false;
    }
    courierFd_ = sv[0];
    child_ = program;
    uint8_t start[kPtStartSize] = {};
    hostio::PutLE32(start, kPtStartMagic);
    hostio::PutLE32(start + 4, uint32_t(kPtLibVersion));
    hostio::PutLE32(start + 8, uint32_t(kPtLibVersion));
    hostio::PutLE32(start + 16, uint32_t(abortFd_));
    if (send(courierFd_, start, sizeof start, MSG_NOSIGNAL) != ssize_t(sizeof start)) {
      CdLog("cannot write courier's start record");
      endCourier();
      return false;
    }
    CdLog("%s %d started for the server at %s", program.c_str(), int(pid_), env_.peer.c_str());
    return true;
  }

  // Ends courier's pipe, waits a while for it to leave, then kills it.
  void endCourier() {
    if (courierFd_ >= 0) close(courierFd_), courierFd_ = -1;
    if (abortFd_ >= 0) {
      const uint64_t one = 1;
      (void)!write(abortFd_, &one, sizeof one);
    }
    if (pid_ > 0) {
      const int pidfd = int(syscall(SYS_pidfd_open, pid_, 0));
      pollfd p{pidfd, POLLIN, 0};
      if (pidfd < 0 || poll(&p, 1, kCourierEndMs) != 1) kill(pid_, SIGKILL);
      if (pidfd >= 0) close(pidfd);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFSIGNALED(status)) CdLog("courier %d ended by signal %d", int(pid_), WTERMSIG(status));
      pid_ = -1;
    }
    if (abortFd_ >= 0) close(abortFd_), abortFd_ = -1;
    child_.clear();
    fromCourier_.Reset();
  }

  ClLink* link_;
  const CdLinkEnv& env_;
  std::string end_;

  // From the server: a frame header or an open record being read, a frame body's
  // bytes left, and what waits to go to courier.
  In in_ = In::Header;
  uint8_t record_[kClOpenSize] = {};
  size_t have_ = 0;
  uint64_t bodyLeft_ = 0;
  uint8_t toCourier_[kBufferSize];
  size_t tcOff_ = 0, tcLen_ = 0;
  bool open_ = false;  // a transaction was opened: frames go to courier

  // From courier: where its frames end, and what waits to go to the server; an
  // answer goes between two frames.
  ClFrameCut fromCourier_;
  uint8_t toServer_[kBufferSize];
  size_t tsOff_ = 0, tsLen_ = 0;
  uint8_t answer_[kClAnswerSize] = {};
  bool answerPending_ = false;

  int courierFd_ = -1, abortFd_ = -1;
  std::string child_;  // the running child's program
  pid_t pid_ = -1;
};

}  // namespace


void CdServeLink(int fd, const CdLinkEnv& env) {
  ClLink* link = nullptr;
  std::string peerFp, why;
  std::vector<std::string> pins;
  if (ClPinsRead(env.folder, &pins, &why) != 0) {
    CdLog("refused the link from %s: %s", env.peer.c_str(), why.c_str());
    close(fd);
    return;
  }
  if (const int r = ClAccept(env.keys, fd, pins, kHandshakeMs, &link, &peerFp, &why); r != 0) {
    CdLog("refused the link from %s before any frame: %s", env.peer.c_str(), why.c_str());
    return;
  }
  CdLog("admitted the link from %s, server certificate %s", env.peer.c_str(), peerFp.c_str());
  std::string ended;
  {
    Relay relay(link, env);
    ended = relay.Run();
  }
  CdLog("the link from %s ended: %s", env.peer.c_str(), ended.c_str());
}
