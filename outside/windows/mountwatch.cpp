// Device changes: the WM_DEVICECHANGE broadcasts of drive letters, and the
// watcher that turns mounts and unmounts of the mount table into them.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "windows/fsinternal.h"
#include "windows/internal.h"
#include "windows/winfiles.h"

namespace winimpl {

namespace {

constexpr const char* kMachineTable = "/proc/self/mounts";
constexpr size_t kTableLimit = 4 << 20;

// One lasting record per letter, so a posted lParam stays valid.
const DEV_BROADCAST_VOLUME* VolumeRecord(char16_t letter) {
  static const auto* records = [] {
    auto* r = new DEV_BROADCAST_VOLUME[26];
    for (int i = 0; i < 26; ++i)
      r[i] = DEV_BROADCAST_VOLUME{sizeof(DEV_BROADCAST_VOLUME), DBT_DEVTYP_VOLUME, 0, 1u << i, 0};
    return r;
  }();
  return &records[letter - u'A'];
}

// A mount point's octal escapes (\040 for a space) undone.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The mount points of a mount-table text.
std::set<std::string> MountPoints(const std::string& text) {
  std::set<std::string> points;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, dir;
    if (fields >> source >> dir) points.insert(Unescape(dir));
  }
  return points;
}

// Reads fd from its start, at most kTableLimit bytes.
std::string ReadAll(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) != 0) return text;
  char buf[8192];
  while (text.size() < kTableLimit) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  return text;
}

// fd moved above the standard descriptors, so a closed one keeps its number free.
int High(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

std::string Folder(std::string f) {
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return f;
}

// Reports a file system mounted (or unmounted) at point to the letters whose
// folder it is: removable and CD-ROM letters get (or lose) their media.
void ReportMount(const std::string& point, bool mounted) {
  std::vector<char16_t> letters;
  {
    FsState& s = Fs();
    std::lock_guard<std::mutex> g(s.mu);
    for (const WinDrive& d : s.drives) {
      char16_t letter = LetterOf(d.root);
      if (!letter || Folder(d.folder) != point) continue;
      if (d.type == DRIVE_REMOVABLE || d.type == DRIVE_CDROM) {
        if (mounted) s.noMedia.erase(FoldRoot(d.root));
        else s.noMedia.insert(FoldRoot(d.root));
      }
      letters.push_back(letter);
    }
  }
  for (char16_t letter : letters) PostVolumeChange(letter, mounted);
}

// The watcher: one thread waiting on the table's change notice and on its
// wake-up, which ends it. Its fields belong to the thread while it runs.
class MountWatch {
 public:
  ~MountWatch() {
    std::lock_guard<std::mutex> g(mu_);
    StopLocked();
  }

  void Start() {
    std::lock_guard<std::mutex> g(mu_);
    if (!Running()) StartLocked();
  }

  // True when the table lists a file system mounted at folder.
  bool Lists(const std::string& folder) {
    std::string file;
    {
      std::lock_guard<std::mutex> g(mu_);
      file = file_;
    }
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool listed = MountPoints(ReadAll(fd)).count(Folder(folder)) != 0;
    close(fd);
    return listed;
  }

  std::string File() {
    std::lock_guard<std::mutex> g(mu_);
    return file_;
  }

  void SetFile(const std::string& file) {
    std::lock_guard<std::mutex> g(mu_);
    file_ = file.empty() ? kMachineTable : file;
    if (Running()) {
      StopLocked();
      StartLocked();
    }
  }

 private:
  // Opens the notices and takes the table as it is now, then starts the thread.
  void StartLocked() {
    wake_ = High(eventfd(0, EFD_CLOEXEC));
    table_ = High(open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    proc_ = file_.rfind("/proc/", 0) == 0;
    if (!proc_) {
      // A plain file is replaced or rewritten: watch its folder for its name.
      notify_ = High(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
      size_t slash = file_.rfind('/');
      std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file_.substr(0, slash);
      name_ = slash == std::string::npos ? file_ : file_.substr(slash + 1);
      if (notify_ >= 0)
        inotify_add_watch(notify_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE);
    }
    points_ = Table();
    owner_ = getpid();
    thread_ = std::make_unique<std::thread>([this] { Run(); });
  }

  // True while this process's watcher runs. A forked child inherits none:
  // it forgets the parent's thread and closes its copies of the descriptors.
  bool Running() {
    if (thread_ && owner_ != getpid()) {
      inherited_ = thread_.release();  // not this process's to join or free
      CloseAll();
    }
    return thread_ != nullptr;
  }

  void StopLocked() {
    if (!Running()) return;
    uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_->join();
    thread_.reset();
    CloseAll();
  }

  void CloseAll() {
    for (int* fd : {&wake_, &table_, &notify_})
      if (*fd >= 0) close(*fd), *fd = -1;
  }

  // The mount points the table lists now.
  std::set<std::string> Table() {
    if (proc_) return table_ >= 0 ? MountPoints(ReadAll(table_)) : std::set<std::string>();
    int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::set<std::string> points = MountPoints(ReadAll(fd));
    close(fd);
    return points;
  }

  // True when an inotify event names the table's file.
  bool TableEvent() {
    alignas(inotify_event) char buf[4096];
    bool mine = false;
    ssize_t n;
    while ((n = read(notify_, buf, sizeof buf)) > 0)
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len && name_ == e->name) mine = true;
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    return mine;
  }

  void Run() {
    for (;;) {
      pollfd fds[2] = {{wake_, POLLIN, 0}, {proc_ ? table_ : notify_, short(proc_ ? POLLPRI : POLLIN), 0}};
      int n = poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[0].revents) return;
      if (!proc_ && !TableEvent()) continue;
      std::set<std::string> now = Table();
      for (const std::string& p : now)
        if (!points_.count(p)) ReportMount(Folder(p), true);
      for (const std::string& p : points_)
        if (!now.count(p)) ReportMount(Folder(p), false);
      points_ = std::move(now);
    }
  }

  std::mutex mu_;  // guards starting, stopping and the file's name
  std::string file_ = kMachineTable;
  std::unique_ptr<std::thread> thread_;
  pid_t owner_ = 0;  // the process that started thread_
  std::thread* inherited_ = nullptr;  // a forked child's copy of its parent's thread
  // Owned by the running thread; set up and closed with it stopped.
  int wake_ = -1, table_ = -1, notify_ = -1;
  bool proc_ = false;
  std::string name_;
  std::set<std::string> points_;
};

MountWatch& Watch() {
  static MountWatch watch;
  return watch;
}

}  // namespace

void StartMountWatch() { Watch().Start(); }

bool IsMountPoint(const std::string& folder) { return Watch().Lists(folder); }

void PostVolumeChange(char16_t letter, bool arrival) {
  if (letter < u'A' || letter > u'Z') return;
  PostToTopWindows(WM_DEVICECHANGE, arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                   reinterpret_cast<LPARAM>(VolumeRecord(letter)));
}

}  // namespace winimpl

void WinSetMountTable(const std::string& file) { winimpl::Watch().SetFile(file); }

std::string WinMountedSource(const std::string& folder) {
  const auto trimmed = [](std::string f) {
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    return f;
  };
  const std::string want = trimmed(folder);
  std::ifstream in(winimpl::Watch().File());
  std::string line, node;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, dir;
    if (fields >> source >> dir && trimmed(winimpl::Unescape(dir)) == want) node = winimpl::Unescape(source);
  }
  return node;
}
