// macclientd: the simulated Mac client. Prints its fingerprint (--id), pins a
// server (--pair FP), or serves on --listen: each accepted link runs in a
// process of its own (PROTOCOL.md).
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "clientd/link.h"
#include "clientd/linkserve.h"
#include "macclient/macfolder.h"
#include "macclient/macsession.h"
#include "macclient/macdump.h"
#include "macclient/macvolume.h"

namespace {

// Passed to ClServeLinks as the limit on links, together with the busy text "too many links".
constexpr int kMaxLinks = 16;
// Ten seconds for ClAccept to admit a link. Once it is admitted, reads and writes go by
// kMacStallMs instead.
constexpr int kHandshakeMs = 10000;
constexpr char kUsage[] =
    "usage: macclientd --state DIR (--id | --pair FINGERPRINT | --listen HOST:PORT\n"
    "                  [--volume NAME=FOLDER[,startup][,locked][,shared]]... [--name NAME]\n"
    "                  [--absent SERVICE]... [--delay CALL=MS]... [--damage CALL]...\n"
    "                  [--fail CALL=CODE]... [--info NAME:FIELD=VALUE[,FIELD=VALUE]...]...\n"
    "                  [--shrink NAME:PATH]... [--crash CALL=N]...\n"
    "                  [--twin-id NAME:PATH]... [--no-name NAME:PATH]... [--cycle NAME:PATH]...\n"
    "                  [--root-name NAME:ROOT]...)\n";

// Builds the line whole before writing, so that lines of several link processes on one stderr are
// less likely to mix. The pid tells the processes apart.
void LogLine(const std::string& text) {
  std::string line = "macclientd[" + std::to_string(getpid()) + "]: " + text + "\n";
  for (size_t at = 0; at < line.size();) {
    const ssize_t n = write(STDERR_FILENO, line.data() + at, line.size() - at);
    // An error or a write of nothing drops the rest of the line: there is nowhere to report it,
    // and trying again could loop forever.
    if (n <= 0) break;
    at += size_t(n);
  }
}

// What ParseArgs fills in. One of id, pair and listen picks the mode, and an empty string means
// not given.
struct Args {
  std::string state, pair, listen, name = "macclient";
  bool id = false;
  MacConfig conf;
};

// Packs four bytes with the first one highest: "DFCl" gives 0x4446436C. The casts through uint8_t
// keep a byte above 0x7F from spreading its sign over the others. On any other length *out is left
// alone.
bool FourCharArg(const std::string& s, uint32_t* out) {
  if (s.size() != 4) return false;
  *out = uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint8_t(s[3]);
  return true;
}

// Takes the arguments from left to right. A repeated --state, --pair, --listen or --name keeps the
// last value, while the volume and test options add to conf. On false, main prints the usage and
// exits with 2.
bool ParseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view s = argv[i];
    if (s == "--id") {
      a->id = true;
      continue;
    }
    // Options other than --id take the next argument as their value. Refusing an empty one matters
    // for the count of modes at the end, where an empty pair or listen reads as not given.
    if (i + 1 >= argc || argv[i + 1][0] == '\0') return false;
    const std::string v = argv[++i];
    if (s == "--state") a->state = v;
    else if (s == "--pair") a->pair = v;
    else if (s == "--listen") a->listen = v;
    else if (s == "--name") a->name = v;
    else if (s == "--volume") {
      MacVolume vol;
      if (!MacParseVolume(v, &vol)) return false;
      a->conf.volumes.push_back(vol);
    } else if (s == "--info") {
      if (!MacParseInfo(v, &a->conf.test)) return false;
    } else if (s == "--twin-id" || s == "--no-name" || s == "--cycle") {
      const size_t colon = v.find(':');
      // Splits at the first colon, so the path may hold more of them: "Disk:a:b" is the path "a:b"
      // on "Disk". Neither side may be empty.
      if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) return false;
      auto& table = s == "--twin-id"   ? a->conf.test.twinId
                    : s == "--no-name" ? a->conf.test.noName
                                       : a->conf.test.cycle;
      table[v.substr(0, colon)].insert(v.substr(colon + 1));
    } else if (s == "--shrink") {
      const size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) return false;
      a->conf.test.shrink[v.substr(0, colon)].insert(v.substr(colon + 1));
    } else if (s == "--crash") {
      const size_t eq = v.find('=');
      uint32_t call = 0;
      if (eq == std::string::npos || !FourCharArg(v.substr(0, eq), &call)) return false;
      char* end = nullptr;
      const long n = std::strtol(v.c_str() + eq + 1, &end, 10);
      // A missing number parses as 0 and is refused by the lower bound. The upper bound keeps the
      // value within an int, and also catches the largest long that strtol gives on overflow.
      if (*end != '\0' || n < 1 || n > 1000000000) return false;
      a->conf.test.crashAt[call] = int(n);
    } else if (s == "--root-name") {
      const size_t colon = v.find(':');
      std::string mac;
      // The length is checked after the conversion, so it counts Mac Roman bytes: an accented
      // letter of two bytes in UTF-8 counts once. HFS allows a volume name 27 bytes, and the colon
      // is its path separator.
      if (colon == std::string::npos || colon == 0 || !MacRomanOfUtf8(v.substr(colon + 1), &mac) || mac.empty() ||
          mac.size() > 27 || mac.find(':') != std::string::npos)
        return false;
      a->conf.test.rootName[v.substr(0, colon)] = mac;
    } else if (s == "--absent") {
      a->conf.test.absent.insert(v);
    } else if (s == "--damage") {
      uint32_t call = 0;
      if (!FourCharArg(v, &call)) return false;
      a->conf.test.damaged.insert(call);
    } else if (s == "--fail") {
      const size_t eq = v.find('=');
      uint32_t call = 0;
      if (eq == std::string::npos || !FourCharArg(v.substr(0, eq), &call)) return false;
      char* end = nullptr;
      const long code = std::strtol(v.c_str() + eq + 1, &end, 10);
      // Zero is a valid code here, so a missing number needs a check of its own: without it
      // "FWrt=" would pass as code 0. The range is that of a signed 16-bit result.
      if (*end != '\0' || end == v.c_str() + eq + 1 || code < -32768 || code > 32767) return false;
      a->conf.test.failed[call] = int32_t(code);
    } else if (s == "--delay") {
      const size_t eq = v.find('=');
      uint32_t call = 0;
      if (eq == std::string::npos || !FourCharArg(v.substr(0, eq), &call)) return false;
      char* end = nullptr;
      const long ms = std::strtol(v.c_str() + eq + 1, &end, 10);
      if (*end != '\0' || ms < 0 || ms > 600000) return false;
      a->conf.test.delayMs[call] = int(ms);
    } else {
      return false;
    }
  }
  // Counts the modes asked for: --id with --listen gives 2 and is refused, as is none at all.
  const int modes = int(a->id) + int(!a->pair.empty()) + int(!a->listen.empty());
  return !a->state.empty() && modes == 1;
}

// The client's identity, made at the first start: true with 16 bytes.
bool LoadIdentity(const std::string& state, uint8_t* id, std::string* why) {
  std::string bytes;
  const std::string path = state + "/client-id";
  if (MacReadFile(path, &bytes)) {
    // A file of the wrong size is an error and is not replaced, so the client never changes its
    // identity unasked.
    if (bytes.size() != 16) return *why = path + " is not 16 bytes", false;
    std::memcpy(id, bytes.data(), 16);
    return true;
  }
  uint8_t fresh[16];
  if (getrandom(fresh, sizeof fresh, 0) != ssize_t(sizeof fresh)) return *why = "no random bytes", false;
  if (const int e = MacSaveFile(path, std::string(reinterpret_cast<char*>(fresh), 16)))
    return *why = path + ": " + std::strerror(e), false;
  // The caller gets the new identity only after it is saved, so the one told to servers is the one
  // the next start reads.
  std::memcpy(id, fresh, 16);
  return true;
}

// The listening socket on HOST:PORT ("[v6]:port" for IPv6), or -1 with why.
int ListenOn(const std::string& at, std::string* why) {
  // The last colon splits off the port, as an IPv6 host has colons too: "[::1]:80" gives the host
  // "::1", its brackets taken off below, and the port "80".
  const size_t colon = at.rfind(':');
  if (colon == std::string::npos) return *why = "--listen takes HOST:PORT", -1;
  std::string host = at.substr(0, colon);
  const std::string port = at.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return ClListen(host, port, why);
}

// The TLS link as the session's channel.
class TlsChannel : public MacChannel {
 public:
  // Borrows the link: ServeLink closes it once MacServe has returned.
  explicit TlsChannel(ClLink* link) : link_(link) {}
  // A read of no bytes succeeds at once, without waiting on the link.
  int Read(void* bytes, size_t size) override { return size ? ClRecvAll(link_, bytes, size, kMacStallMs) : 0; }
  int Write(const void* bytes, size_t size) override { return ClSend(link_, bytes, size, kMacStallMs); }
  int WaitReadable(int ms) override {
    // A negative time means no limit. That wait is made of one-minute waits, repeated while they
    // return 0; any other result, an error included, goes to the caller.
    if (ms >= 0) return ClWaitReadable(link_, ms);
    for (;;)
      if (const int r = ClWaitReadable(link_, 60000)) return r;
  }
  void Pause(int ms) override {
    // 1500 ms becomes 1 s and 500000000 ns. After a signal nanosleep leaves the time remaining in
    // t, so the loop sleeps just the rest.
    timespec t{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
  }
  int64_t NowMicros() override {
    timespec t;
    // The monotonic clock, so that setting the system's time does not disturb measured intervals.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
  }

 private:
  ClLink* link_;
};

// Runs one link from the pin check to its close, logging how it ended. It closes fd itself only
// when the pins cannot be read, before ClAccept is given it.
void ServeLink(int fd, const ClKeys* keys, const MacConfig& conf, const std::string& peer) {
  std::vector<std::string> pins;
  std::string why, peerFp;
  // Read again for each link, so a server paired while the daemon runs is admitted without a
  // restart.
  if (ClPinsRead(conf.state, &pins, &why) != 0) {
    LogLine("refused the link from " + peer + ": " + why);
    close(fd);
    return;
  }
  ClLink* link = nullptr;
  if (ClAccept(keys, fd, pins, kHandshakeMs, &link, &peerFp, &why) != 0) {
    LogLine("refused the link from " + peer + " before any record: " + why);
    return;
  }
  LogLine("admitted the link from " + peer + ", server certificate " + peerFp);
  TlsChannel ch(link);
  const std::string ended = MacServe(ch, conf, LogLine);
  ClClose(link);
  LogLine("the link from " + peer + " ended: " + ended);
}

}  // namespace

// Exits with 2 for wrong arguments and 1 when setting up or pairing fails; otherwise serving ends
// with the code of ClServeLinks.
int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, &args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Without this, writing to a peer that has gone would kill the process; now the write fails with
  // an error instead.
  signal(SIGPIPE, SIG_IGN);
  const std::string& dir = args.state;
  ClKeys* keys = ClDaemonOpen("macclientd", "cannot make the state folder", dir);
  if (!keys) return 1;
  std::string why;
  int code = 0;
  if (args.id) {
    std::printf("%s\n", ClKeysFingerprint(keys).c_str());
  } else if (!args.pair.empty()) {
    if (ClPinsAdd(dir, args.pair, &why) != 0) {
      std::fprintf(stderr, "macclientd: %s\n", why.c_str());
      code = 1;
    } else {
      std::printf("paired with the server %s\n", args.pair.c_str());
    }
  } else {
    MacConfig& conf = args.conf;
    conf.state = dir;
    conf.status.platform = kMacPlatform;
    conf.status.name = std::u16string(args.name.begin(), args.name.end()).substr(0, kClNameUnits);
    int listener = -1;
    // The order matters: the first failure stops the chain and leaves its reason in why. The
    // socket comes last, so a failure leaves no listener to close.
    if (!LoadIdentity(dir, conf.status.identity, &why) || MacPrepareVolumes(&conf, LogLine, &why) != 0 ||
        (listener = ListenOn(args.listen, &why)) < 0) {
      std::fprintf(stderr, "macclientd: %s\n", why.c_str());
      code = 1;
    } else {
      // Done before any link is accepted, so no restore of this daemon can be under way whose
      // partial copy would be swept.
      for (const MacVolume& v : conf.volumes)
        if (v.ready) MacSweepStrays(v, LogLine);
      for (const MacVolume& v : conf.volumes)
        LogLine("volume \"" + v.name + "\" is the folder " + v.folder + (v.startup ? ", startup" : "") +
                (v.locked ? ", locked" : "") + (v.shared ? ", shared" : "") +
                (v.ready ? ", number " + std::to_string(v.number) + ", created " + std::to_string(v.created)
                         : ", offline"));
      // Asks the socket for its address rather than repeating the argument: with port 0 the kernel
      // picks the port, and only this tells which.
      sockaddr_storage at{};
      socklen_t len = sizeof at;
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
      std::printf("macclientd: listening on %s, certificate %s\n", ClPeerName(at).c_str(),
                  ClKeysFingerprint(keys).c_str());
      // On a pipe stdout is buffered, so a program waiting for this line would not see it.
      // Flushing also keeps link processes from inheriting the text and printing it again.
      std::fflush(stdout);
      ClServeSpec spec;
      spec.maxLinks = kMaxLinks;
      spec.busy = "too many links";
      spec.log = LogLine;
      // Keys and conf are captured without a copy; both outlive ClServeLinks, as the keys are
      // freed only after it returns.
      spec.serveLink = [keys, &conf](int fd, const std::string& peer) { ServeLink(fd, keys, conf, peer); };
      code = ClServeLinks(listener, spec);
      close(listener);
    }
  }
  std::fflush(stdout);
  ClKeysFree(keys);
  return code;
}
