// The tape benchmark's tgtd.
#include "bench/tgtdtape.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "bench/benchrun.h"

namespace bench {

namespace {

constexpr char kTarget[] = "iqn.2026-01.org.kestrum:bench";
constexpr int kPolls = 300;  // of 0.1 s: 30 s for a busy machine
constexpr int kTries = 20;   // tgtd started at other numbers when it cannot bind

volatile sig_atomic_t gSignalPid = 0;  // the tgtd a signal kills; written before the handlers are set

void Pause() {
  timespec ts{0, 100000000};
  nanosleep(&ts, nullptr);
}

// Runs args as a child, its output and errors appended to the file log; true when
// it exited with 0. With pid: the child in a process group of its own, not waited
// for, *pid set.
bool Logged(const std::vector<std::string>& args, const std::string& log, pid_t* pid = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (pid) setpgid(0, 0);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(fd, STDOUT_FILENO) < 0 ||
        dup2(fd, STDERR_FILENO) < 0)
      _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (child < 0) return false;
  if (pid) {
    *pid = child;
    return true;
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// tgtadm on t's daemon (iSCSI), its output into the folder's tgtadm.log.
bool Adm(const TapeTarget& t, std::vector<std::string> args) {
  args.insert(args.begin(), {"tgtadm", "-C", std::to_string(t.control), "--lld", "iscsi"});
  return Logged(args, t.folder + "/tgtadm.log");
}

bool Lun(const TapeTarget& t, std::vector<std::string> args) {
  args.insert(args.begin(), {"--mode", "logicalunit", "--tid", "1"});
  return Adm(t, args);
}

// A fresh blank tape of t.mib MiB as t.image.
bool MakeTape(const TapeTarget& t) {
  unlink(t.image.c_str());
  return Logged({"tgtimg", "--op", "new", "--device-type", "tape", "--barcode", "KSB001", "--size",
              std::to_string(t.mib), "--type", "data", "--file", t.image},
             t.folder + "/tgtadm.log");
}

bool AddDrive(const TapeTarget& t) {
  return Lun(t, {"--op", "new", "--lun", "1", "--device-type", "tape", "--bstype", "ssc", "--backing-store",
                 t.image});
}

// Whether tgtd still runs (reaped when it ended).
bool Alive(TapeTarget* t) {
  if (t->pid <= 0) return false;
  int status = 0;
  if (waitpid(t->pid, &status, WNOHANG) == 0) return true;
  t->pid = 0;
  return false;
}

// A TCP port of 127.0.0.1 nobody was bound to a moment ago; 0 when none is given.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool Listens(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Starts tgtd at a free port and control number and waits until it answers both:
// false when it ended or did not answer in time (then ended).
bool TryDaemon(TapeTarget* t) {
  t->port = FreePort();
  t->control = 1000 + std::rand() % 50000;
  struct stat st {};
  if (t->port == 0 || stat(("/var/run/tgtd/socket." + std::to_string(t->control)).c_str(), &st) == 0) return false;
  if (!Logged({"tgtd", "-f", "-C", std::to_string(t->control), "--iscsi",
            "portal=127.0.0.1:" + std::to_string(t->port)},
           t->folder + "/tgtd.log", &t->pid))
    return false;
  gSignalPid = t->pid;
  for (int i = 0; i < kPolls && Alive(t); ++i) {
    if (Adm(*t, {"--mode", "target", "--op", "show"}) && Listens(t->port)) return true;
    Pause();
  }
  TapeTargetStop(t);
  return false;
}

void KillOnSignal(int sig) {
  if (gSignalPid > 0) kill(gSignalPid, SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

bool TapeTargetStart(const std::string& folder, unsigned mib, TapeTarget* t, std::string* why) {
  *t = TapeTarget();
  t->folder = folder, t->image = folder + "/tape.img", t->mib = mib;
  for (const char* tool : {"tgtd", "tgtadm", "tgtimg"}) {
    if (FindProgram(tool).empty()) {
      *why = std::string(tool) + " is not on the PATH (tools/deps.sh installs tgt)";
      return false;
    }
  }
  if (mkdir(folder.c_str(), 0755) != 0 || mkdir((folder + "/settings").c_str(), 0755) != 0) {
    *why = "cannot make " + folder + ": " + std::strerror(errno);
    return false;
  }
  if (!MakeTape(*t)) {
    *why = "tgtimg cannot make a tape of " + std::to_string(mib) + " MiB (" + folder + "/tgtadm.log)";
    return false;
  }
  std::srand(unsigned(getpid()) ^ unsigned(time(nullptr)));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, KillOnSignal);
  bool up = false;
  for (int i = 0; i < kTries && !up; ++i) up = TryDaemon(t);
  if (!up) {
    *why = "tgtd did not start (" + folder + "/tgtd.log)";
    return false;
  }
  std::ofstream scsi(folder + "/settings/scsi.txt");
  scsi << kTarget << " 127.0.0.1:" << t->port << "\n";
  scsi.close();
  if (!Adm(*t, {"--mode", "target", "--op", "new", "--tid", "1", "--targetname", kTarget}) || !AddDrive(*t) ||
      !Adm(*t, {"--mode", "target", "--op", "bind", "--tid", "1", "--initiator-address", "ALL"}) || !scsi) {
    *why = "tgtd's target could not be set up (" + folder + "/tgtadm.log)";
    TapeTargetStop(t);
    return false;
  }
  return true;
}

bool TapeTargetNewTape(TapeTarget* t, std::string* why) {
  if (!Lun(*t, {"--op", "delete", "--lun", "1"}) || !MakeTape(*t) || !AddDrive(*t)) {
    *why = "the tape could not be made anew (" + t->folder + "/tgtadm.log)";
    return false;
  }
  return true;
}

void TapeTargetStop(TapeTarget* t) {
  if (!Alive(t)) return;
  // tgtd ends on SIGTERM only once its target is gone and its control channel has
  // shut it down.
  Adm(*t, {"--mode", "target", "--op", "delete", "--force", "--tid", "1"});
  Logged({"tgtadm", "-C", std::to_string(t->control), "--op", "delete", "--mode", "system"},
      t->folder + "/tgtadm.log");
  kill(t->pid, SIGTERM);
  for (int i = 0; i < kPolls && Alive(t); ++i) Pause();
  if (t->pid > 0) {
    kill(t->pid, SIGKILL);
    waitpid(t->pid, nullptr, 0);
    t->pid = 0;
  }
  gSignalPid = 0;
}

}  // namespace bench
