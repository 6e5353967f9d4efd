// The tests' side of courier's pipe: starts courier (a child process, or its
// frame layer on a thread of the test) on a socketpair with an eventfd as the
// abort event, writes the start record, sends frames and reads frames with a
// bound. Also makes a client state folder: a drive table and a Windows folder.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "courier/pt.h"
#include "windows/winfiles.h"
#include "windows/winreg.h"

extern char** environ;

namespace courier_test {

using Ms = std::chrono::milliseconds;
constexpr Ms kBound{60000};  // generous, for a busy machine

// One frame as it travels.
struct Frame {
  uint32_t kind = 0;
  int32_t result = 0;
  uint32_t selector = 0;
  std::string body;
  // A '_lg_' frame's text (after the level word, without the zero).
  std::string LogText() const { return body.size() > 5 ? body.substr(4, body.size() - 5) : ""; }
  int LogLevel() const { return body.size() >= 2 ? uint8_t(body[0]) | uint8_t(body[1]) << 8 : -1; }
};

inline void PutLE(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(char(v >> (8 * i)));
}
inline uint32_t GetLE(const char* p) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A frame's bytes; count -1: the body's size (another count tells a lie).
inline std::string FrameBytes(uint32_t kind, uint32_t selector, const std::string& body = "",
                              int64_t count = -1, int32_t result = 0) {
  std::string s;
  PutLE(&s, kind);
  PutLE(&s, uint32_t(result));
  PutLE(&s, selector);
  PutLE(&s, uint32_t(count < 0 ? body.size() : uint64_t(count)));
  return s + body;
}

inline std::string Cmd(uint32_t selector, const std::string& body = "") {
  return FrameBytes(kPtCommand, selector, body);
}
inline std::string Msg(uint32_t selector, const std::string& body = "") {
  return FrameBytes(kPtMessage, selector, body);
}

// The 36-byte start record with the eventfd's number as the abort handle.
inline std::string StartRecord(int abortFd, int32_t wordA = kPtLibVersion,
                               int32_t wordB = kPtLibVersion, uint32_t magic = kPtStartMagic) {
  std::string s;
  PutLE(&s, magic);
  PutLE(&s, uint32_t(wordA));
  PutLE(&s, uint32_t(wordB));
  PutLE(&s, 0);
  PutLE(&s, uint32_t(abortFd));
  s.append(16, '\0');
  return s;
}

inline std::string Words(std::initializer_list<uint32_t> words) {
  std::string s;
  for (uint32_t w : words) PutLE(&s, w);
  return s;
}

inline std::string Sel(uint32_t s) {
  return std::string{char(s >> 24), char(s >> 16), char(s >> 8), char(s)};
}

class PipeDriver {
 public:
  PipeDriver() = default;
  PipeDriver(const PipeDriver&) = delete;
  PipeDriver& operator=(const PipeDriver&) = delete;
  ~PipeDriver() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (thread_.joinable()) {
      shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    CloseFds();
  }

  // Starts the courier program with its command line (state folder, settings).
  bool StartChild(const std::vector<std::string>& args) {
    if (!MakePipe()) return false;
    std::vector<std::string> all{COURIER_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child_, 0);
    posix_spawn_file_actions_adddup2(&fa, child_, 1);
    const int rc = posix_spawn(&pid_, COURIER_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(child_);
    child_ = -1;
    return rc == 0;
  }

  // Runs the frame layer (PtMain) on a thread of this process instead.
  bool StartInProcess() {
    if (!MakePipe()) return false;
    const int in = child_, out = dup(child_);
    child_ = -1;
    std::promise<int> ended;
    code_ = ended.get_future();
    thread_ = std::thread([in, out](std::promise<int> answer) {
      const int code = PtMain(in, out);
      close(in);
      if (code != kPtExitFault) close(out);
      answer.set_value(code);
    }, std::move(ended));
    return true;
  }

  int AbortFd() const { return abort_; }

  // Writes bytes whole; false when the pipe broke.
  bool Write(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t w = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      at += size_t(w);
    }
    return true;
  }
  bool Start(int32_t a = kPtLibVersion, int32_t b = kPtLibVersion) { return Write(StartRecord(abort_, a, b)); }
  bool Send(uint32_t kind, uint32_t selector, const std::string& body = "", int64_t count = -1) {
    return Write(FrameBytes(kind, selector, body, count));
  }
  bool Command(uint32_t selector, const std::string& body = "") { return Send(kPtCommand, selector, body); }
  bool Message(uint32_t selector, const std::string& body = "") { return Send(kPtMessage, selector, body); }
  // Sets the abort event.
  void Abort() {
    const uint64_t one = 1;
    EXPECT_EQ(write(abort_, &one, sizeof one), ssize_t(sizeof one));
  }
  // Closes the direction to courier (courier reads the end of the pipe).
  void CloseWrite() { shutdown(fd_, SHUT_WR); }
  // Closes both directions: courier's next write breaks.
  void Close() { shutdown(fd_, SHUT_RDWR); }

  // The next frame, or none when the pipe ended or nothing came within the bound.
  std::optional<Frame> Read(Ms bound = kBound) {
    char head[16];
    if (!ReadBytes(head, 16, bound)) return std::nullopt;
    Frame f{GetLE(head), int32_t(GetLE(head + 4)), GetLE(head + 8), {}};
    f.body.resize(GetLE(head + 12));
    if (!f.body.empty() && !ReadBytes(f.body.data(), f.body.size(), bound)) return std::nullopt;
    return f;
  }
  // The next frame that is not a log line; the log texts read on the way are kept.
  std::optional<Frame> ReadReply(Ms bound = kBound) {
    for (;;) {
      std::optional<Frame> f = Read(bound);
      if (!f || !(f->kind == kPtMessage && f->selector == "_lg_"_fc)) return f;
      logs.push_back(f->LogText());
    }
  }
  // True when nothing but the end of the pipe follows within the bound.
  bool ReadsEnd(Ms bound = kBound) { return !Read(bound) && ended_; }

  // The exit status of the child (or the low byte of PtMain's answer); -1 when
  // it did not end within the bound.
  int Wait(Ms bound = kBound) {
    if (thread_.joinable()) {
      if (code_.wait_for(bound) != std::future_status::ready) return -1;
      thread_.join();
      return code_.get() & 0xFF;
    }
    if (pid_ <= 0) return -1;
    const int pidfd = int(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const int ready = poll(&p, 1, int(bound.count()));
      close(pidfd);
      if (ready != 1) return -1;
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return WEXITSTATUS(status);
  }

  std::vector<std::string> logs;  // log texts ReadReply passed over

 private:
  bool MakePipe() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    fd_ = sv[0];
    child_ = sv[1];
    abort_ = eventfd(0, 0);  // inherited by the child: no close-on-exec
    return abort_ >= 0;
  }
  bool ReadBytes(char* p, size_t n, Ms bound) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, int(bound.count())) != 1) return false;
      const ssize_t r = recv(fd_, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ended_ = r == 0;
        return false;
      }
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  void CloseFds() {
    for (int* fd : {&fd_, &child_, &abort_})
      if (*fd >= 0) close(*fd), *fd = -1;
  }

  int fd_ = -1, child_ = -1, abort_ = -1;
  pid_t pid_ = -1;
  std::thread thread_;
  std::future<int> code_;
  bool ended_ = false;
};

// A client state folder under base: "state" with a drive table of S: (the
// state folder itself, so the Windows folder is S:\windows) and the drives
// given, written through the drive layer of this process.
inline std::string MakeClientState(const std::string& base,
                                   const std::vector<std::pair<std::u16string, std::string>>& drives) {
  const std::string state = base + "/state";
  mkdir(state.c_str(), 0755);
  mkdir((state + "/windows").c_str(), 0755);
  WinSetStateFolder(state);
  WinDrivesClear();
  WinDrive s;
  s.root = u"S:";
  s.folder = state;
  EXPECT_TRUE(WinMapDrive(s));
  for (const auto& [root, folder] : drives) {
    WinDrive d;
    d.root = root;
    d.folder = folder;
    EXPECT_TRUE(WinMapDrive(d));
  }
  WinSetStateFolder("");
  return state;
}

// The client software's folder S:\prog (folder "prog" of the state folder state)
// named in the registry there: true when the value is written.
inline bool SetSoftwareFolder(const std::string& state) {
  WinSetStateFolder(state);
  WinRegistryReload();
  const std::u16string folder = u"S:\\prog";
  const LONG r = WinRegSetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\VAVEDU.EXE",
                                u"Path", REG_SZ, folder.c_str(), DWORD(folder.size() + 1) * 2);
  WinSetStateFolder("");
  return r == 0;
}
// Writes the event handler script text into prog with mode, each "@PROG@" in it
// replaced by prog quoted for the shell.
inline void WriteEventHandler(const std::string& prog, std::string text, mode_t mode) {
  for (size_t at; (at = text.find("@PROG@")) != std::string::npos;) text.replace(at, 6, "'" + prog + "'");
  const std::string file = prog + "/KestEventHandler.exe";
  std::ofstream(file, std::ios::binary) << text;
  chmod(file.c_str(), mode);
}
// A file's bytes; "" when it cannot be read.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Whether path names anything (a link is not followed).
inline bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A fresh temporary folder, removed with its contents at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string t = ::testing::TempDir() + "courier-XXXXXX";
    if (mkdtemp(t.data())) path_ = t;
  }
  ~TempFolder() {
    if (!path_.empty()) std::system(("chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace courier_test
