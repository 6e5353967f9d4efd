// WinSock's window notices: one epoll thread watches every socket given to
// WSAAsyncSelect and posts the registered message to its window.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "windows/sockinternal.h"
#include "windows/windows.h"

namespace winimpl::poll {
namespace {

constexpr long kRead = 0x01, kWrite = 0x02, kAccept = 0x08, kClose = 0x20;

struct Reg {
  int fd = -1;
  HWND window = nullptr;
  UINT message = 0;
  long events = 0;
  bool listening = false;
  long armed = 0;  // the events that may be posted now; each goes once until re-armed
};

// gMu guards every global below.
std::mutex gMu;
std::map<uintptr_t, Reg> gRegs;
int gEpoll = -1;
int gWake = -1;  // eventfd that ends the thread
std::thread gThread;

struct Notice {
  HWND window;
  UINT message;
  uintptr_t socket;
  long event;
  int error;
};

// The notices one readiness report gives: gMu held.
void Collect(uintptr_t socket, uint32_t ready, std::vector<Notice>* out) {
  auto it = gRegs.find(socket);
  if (it == gRegs.end()) return;
  Reg& r = it->second;
  auto add = [&](long event, int error) {
    if (!(r.armed & event)) return;
    r.armed &= ~event;
    out->push_back({r.window, r.message, socket, event, error});
  };
  bool hangup = ready & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
  // The socket's error stays for the next call to report (reading SO_ERROR
  // would clear it), so a hard error is reported as a reset.
  int error = (ready & EPOLLERR) ? 10054 : 0;
  if (r.listening) {
    if (ready & EPOLLIN) add(kAccept, 0);
    return;
  }
  if (ready & EPOLLIN) add(kRead, 0);
  if ((ready & EPOLLOUT) && !hangup) add(kWrite, 0);
  if (hangup) add(kClose, error);
}

// Posts the notices; one that cannot be queued is armed again.
void Post(const std::vector<Notice>& notices) {
  for (const Notice& m : notices) {
    if (PostMessage(m.window, m.message, WPARAM(m.socket),
                    LPARAM((m.event & 0xFFFF) | (long(m.error) << 16))))
      continue;
    std::lock_guard<std::mutex> g(gMu);
    auto it = gRegs.find(m.socket);
    if (it != gRegs.end()) it->second.armed |= m.event;
  }
}

void Run() {
  epoll_event ev[64];
  for (;;) {
    int n = epoll_wait(gEpoll, ev, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    std::vector<Notice> notices;
    {
      std::lock_guard<std::mutex> g(gMu);
      for (int i = 0; i < n; ++i) {
        if (ev[i].data.u64 == ~uint64_t(0)) return;
        Collect(uintptr_t(ev[i].data.u64), ev[i].events, &notices);
      }
    }
    Post(notices);
  }
}

// Makes the epoll set and starts the thread: gMu held. 0 or a WSAE* code.
int StartLocked() {
  if (gEpoll >= 0) return 0;
  gEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (gEpoll < 0) return bsd::WsaCode(errno);
  gWake = eventfd(0, EFD_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = ~uint64_t(0);
  if (gWake < 0 || epoll_ctl(gEpoll, EPOLL_CTL_ADD, gWake, &e) != 0) {
    int code = bsd::WsaCode(errno);
    if (gWake >= 0) close(gWake);
    close(gEpoll);
    gEpoll = gWake = -1;
    return code;
  }
  gThread = std::thread(Run);
  return 0;
}

}  // namespace

int Watch(uintptr_t socket, int fd, void* window, unsigned message, long events, bool listening) {
  std::lock_guard<std::mutex> g(gMu);
  if (int code = StartLocked()) return code;
  bool known = gRegs.count(socket) != 0;
  Reg& r = gRegs[socket];
  r = Reg{fd, static_cast<HWND>(window), message, events, listening, events & ~kClose};
  r.armed |= events & kClose;
  // Edge-triggered: each new arrival, each return of room and the hang-up
  // report once, as WinSock's notices do.
  epoll_event e{};
  e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  e.data.u64 = socket;
  if (epoll_ctl(gEpoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) != 0) {
    int code = bsd::WsaCode(errno);
    gRegs.erase(socket);
    return code;
  }
  return 0;
}

void Rearm(uintptr_t socket, long event) {
  std::vector<Notice> notices;
  {
    std::lock_guard<std::mutex> g(gMu);
    auto it = gRegs.find(socket);
    if (it == gRegs.end() || !(it->second.events & event)) return;
    Reg& r = it->second;
    r.armed |= event;
    // What is ready already has had its edge: report it now.
    pollfd p{r.fd, short(event == kWrite ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & p.events)) {
      r.armed &= ~event;
      notices.push_back({r.window, r.message, socket, event, 0});
    }
  }
  Post(notices);
}

void Unwatch(uintptr_t socket, int fd) {
  std::lock_guard<std::mutex> g(gMu);
  if (!gRegs.erase(socket)) return;
  if (gEpoll >= 0 && fd >= 0) epoll_ctl(gEpoll, EPOLL_CTL_DEL, fd, nullptr);
}

bool Registration(uintptr_t socket, void** window, unsigned* message, long* events) {
  std::lock_guard<std::mutex> g(gMu);
  auto it = gRegs.find(socket);
  if (it == gRegs.end()) return false;
  *window = it->second.window;
  *message = it->second.message;
  *events = it->second.events;
  return true;
}

void Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(gMu);
    if (gEpoll < 0) return;
    uint64_t one = 1;
    if (write(gWake, &one, sizeof one) != sizeof one) return;
    t = std::move(gThread);
  }
  t.join();
  std::lock_guard<std::mutex> g(gMu);
  for (const auto& [id, r] : gRegs) epoll_ctl(gEpoll, EPOLL_CTL_DEL, r.fd, nullptr);
  gRegs.clear();
  close(gWake);
  close(gEpoll);
  gEpoll = gWake = -1;
}

}  // namespace winimpl::poll
