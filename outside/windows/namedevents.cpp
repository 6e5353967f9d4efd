// Named events shared between processes through files of the state folder
// (NAMEDEVENTS.md): the signalled word lives in a shared mapping of the file,
// waiters sleep on it with a futex, and each open handle holds a shared lock
// on the file so that an event exists while some process holds a handle.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <string>

#include "windows/fsinternal.h"
#include "windows/internal.h"
#include "windows/winfiles.h"

namespace winimpl {

namespace {

// The file's two words: signalled (0 or 1) and manual reset (0 or 1).
struct Shared {
  std::atomic<uint32_t> signalled;
  std::atomic<uint32_t> manual;
};

struct NamedEvent : Object {
  int fd = -1;
  Shared* shared = nullptr;
  NamedEvent() : Object(kNamedEvent) {}
  ~NamedEvent() override {
    if (shared) munmap(shared, sizeof(Shared));
    if (fd >= 0) close(fd);  // drops this handle's shared lock
  }
};

// The folder of the event files, made when missing; empty without a state folder.
std::string EventsFolder() {
  std::string state = CurrentStateFolder();
  if (state.empty()) return {};
  std::string folder = state + "/events";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return folder;
}

// Holds the folder's lock file exclusively while events are made, opened and
// judged alive, so that no two processes decide at once.
struct FolderLock {
  int fd = -1;
  explicit FolderLock(const std::string& folder) {
    fd = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
      while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FolderLock() {
    if (fd >= 0) close(fd);
  }
};

// True when no handle in any process holds the event open at fd.
bool Unheld(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  flock(fd, LOCK_UN);
  return true;
}

// A handle over the open event file; null with the error set.
HANDLE Adopt(int fd) {
  void* map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED || flock(fd, LOCK_SH) != 0) {
    DWORD e = MapErrno(errno);
    if (map != MAP_FAILED) munmap(map, sizeof(Shared));
    close(fd);
    return Fail<HANDLE>(e, nullptr);
  }
  auto ev = std::make_shared<NamedEvent>();
  ev->fd = fd;
  ev->shared = static_cast<Shared*>(map);
  Guard g(St().mu);
  return AddHandle(std::move(ev));
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

DWORD WaitNamedEvent(Object* obj, uint64_t deadline) {
  Shared* s = static_cast<NamedEvent*>(obj)->shared;
  for (;;) {
    uint32_t v = s->signalled.load();
    if (v) {
      if (s->manual.load() || s->signalled.compare_exchange_strong(v, 0)) return WAIT_OBJECT_0;
      continue;
    }
    uint64_t now = NowMs();
    if (deadline != kNever && now >= deadline) return WAIT_TIMEOUT;
    // Slices of at most a second let an injected clock's jump be seen.
    uint64_t ms = deadline == kNever || deadline - now > 1000 ? 1000 : deadline - now;
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    Futex(&s->signalled, FUTEX_WAIT, 0, &ts);
  }
}

void SetNamedEvent(Object* obj, bool signalled) {
  Shared* s = static_cast<NamedEvent*>(obj)->shared;
  s->signalled.store(signalled ? 1 : 0);
  if (signalled) Futex(&s->signalled, FUTEX_WAKE, INT_MAX, nullptr);
}

}  // namespace winimpl

using namespace winimpl;

HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, const char16_t* name) {
  if (!name) return CreateEvent(manualReset, initialState);
  if (!*name) return Fail<HANDLE>(kErrInvalidParameter, nullptr);
  std::string folder = EventsFolder();
  if (folder.empty()) return Fail<HANDLE>(3, nullptr);
  FolderLock lock(folder);
  int fd = open((folder + "/" + Hex16(name)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail<HANDLE>(MapErrno(errno), nullptr);
  bool fresh = Unheld(fd);
  if (fresh) {
    // A new event, or the file of one whose holders have all gone.
    Shared init{};
    init.signalled.store(initialState ? 1 : 0);
    init.manual.store(manualReset ? 1 : 0);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, &init, sizeof init, 0) != ssize_t(sizeof init)) {
      DWORD e = MapErrno(errno);
      close(fd);
      return Fail<HANDLE>(e, nullptr);
    }
  }
  HANDLE h = Adopt(fd);
  SetLastError(h && !fresh ? ERROR_ALREADY_EXISTS : 0);
  return h;
}

HANDLE OpenEventW(DWORD, BOOL, const char16_t* name) {
  if (!name || !*name) return Fail<HANDLE>(kErrInvalidParameter, nullptr);
  std::string folder = EventsFolder();
  if (folder.empty()) return Fail<HANDLE>(2, nullptr);
  FolderLock lock(folder);
  int fd = open((folder + "/" + Hex16(name)).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail<HANDLE>(2, nullptr);
  struct stat st;
  if (Unheld(fd) || fstat(fd, &st) != 0 || st.st_size < off_t(sizeof(Shared))) {
    close(fd);
    return Fail<HANDLE>(2, nullptr);
  }
  return Adopt(fd);
}
