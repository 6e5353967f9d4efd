// The volume tracker: the polling half on the tracking thread (hidden window,
// timer, device changes, ejects) and the comparing half of the caller.
#include "hostio/voltrack.h"

#include <atomic>
#include <cstdarg>

#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/runtime.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace hostio {

namespace {

constexpr int kDrives = 26;
constexpr UINT_PTR kTimerId = 1;
constexpr UINT kTickMs = 1000;
constexpr UINT kStopMsg = WM_USER + 1;  // a stop was asked: end now, not at the next tick
constexpr uint32_t kStartInterval = 5000;
constexpr DWORD kPopupWindow = 0x80880000u;  // WS_POPUPWINDOW
constexpr int kDefault = int(0x80000000u);   // CW_USEDEFAULT
// Drive flags.
constexpr uint32_t kDiskette = 0x1, kTested = 0x2, kEjectAsked = 0x4;
// Entry flags.
constexpr uint32_t kPresent = 0x1, kKnown = 0x2;
// Record flag and kinds that matter here.
constexpr uint32_t kRemovableBit = 0x1, kRemoteBit = 0x4;
constexpr uint32_t kKindNetwork = 6, kKindSubst = 7;

constexpr uint32_t Code(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
         uint32_t(uint8_t(c[3]));
}

// X:\ for drive index i.
TWinDisk DriveRoot(int i) {
  const char16_t path[4] = {char16_t(u'A' + i), u':', u'\\', 0};
  TPCString p(path);
  TWinDisk vol;
  vol.Set(&p);
  return vol;
}

// Holds a monitor for a scope.
class Hold {
 public:
  explicit Hold(TPCMonitor& m) : m_(m) { m_.Enter(); }
  ~Hold() { m_.Exit(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  TPCMonitor& m_;
};

}  // namespace

// The polling half: one per process.
class TThreadVolTrak {
 public:
  TThreadVolTrak() : m_ready(CreateEvent(1, 0)) { Reset(); }
  ~TThreadVolTrak() {
    if (m_ready) CloseHandle(m_ready);
  }
  TThreadVolTrak(const TThreadVolTrak&) = delete;
  TThreadVolTrak& operator=(const TThreadVolTrak&) = delete;

  void Reset() {
    Hold h(m_lock);
    m_interval = kStartInterval;
    for (int i = 0; i < kDrives; ++i) m_results[i] = -1;
    m_stop = false;
    m_polled = false;
  }

  void StartPollThread() {
    Reset();
    ResetEvent(m_ready);
    Hold h(m_lock);
    if (m_thread) CloseHandle(m_thread);
    m_thread = OpenCurrentThread();
  }

  void StopPollThread() {
    HANDLE thread;
    HWND window;
    {
      Hold h(m_lock);
      m_stop = true;
      thread = m_thread;
      m_thread = nullptr;
      window = m_window;
      m_window = nullptr;
    }
    if (!thread) return;
    if (window) PostMessage(window, kStopMsg, 0, 0);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    // The first poll stays done: comparisons go on over the last records.
  }

  void SetPollInterval(uint32_t ms) { m_interval = ms; }

  // A full poll when the interval has passed; at a stop request, WM_QUIT.
  void Poll() {
    const uint32_t now = GetTickCount();
    uint32_t mask;
    {
      Hold h(m_lock);
      if (m_stop) {
        PostQuitMessage(0);
        return;
      }
      // Elapsed time, so a wrapping tick count never stops the polls.
      if (m_polled && now - m_lastPoll < m_interval) return;
      m_polled = true;
      m_lastPoll = now;
      m_mask = mask = GetLogicalDrives();
    }
    int i = 0;
    for (; mask != 0 && i < kDrives; ++i, mask >>= 1) {
      if (!(mask & 1)) {
        setError(i, -1, 1);
        continue;
      }
      TWinDisk vol = DriveRoot(i);
      const uint32_t flags = DriveFlags(i);
      if (flags & kTested) {
        if (flags & kDiskette) continue;
      } else {
        if (!IsNT()) ChangeFlags(i, kTested, 0);  // tested once only
        int floppy = 0, superFloppy = 0;
        if (vol.IsFloppy(&floppy, &superFloppy) == 0) {
          if (floppy) {
            ChangeFlags(i, kDiskette, 0);
            setError(i, -1, 0);
            continue;
          }
          if (superFloppy) ChangeFlags(i, kTested, kDiskette);
        }
      }
      PcFsVolInfo record;
      int result;
      uint32_t kind = 0;
      if (vol.GetFlags(&kind, 0) == 0 && (kind & kRemoteBit)) {
        record.Reset();
        record.m_vol = vol;
        result = -1;  // network drives are never examined
      } else {
        result = vol.GetInfo(&record);
      }
      Hold h(m_lock);
      m_results[i] = result;
      m_records[i] = record;
    }
    for (; i < kDrives; ++i) setError(i, -1, 1);
  }

  void GetDrives(uint32_t* mask) {
    Hold h(m_lock);
    *mask = m_mask;
  }

  void GetInfo(int index, PcFsVolInfo* out, int* result) {
    if (index < 0 || index >= kDrives) {
      *result = -1;
      return;
    }
    Hold h(m_lock);
    *out = m_records[index];
    *result = m_results[index];
  }

  static int getVolIndex(const TWinDisk* volume) {
    const TPCString& root = volume->Root();
    if (root.Length() < 2 || root[1] != u':') return -1;
    const char16_t c = root[0];
    if (c >= u'A' && c <= u'Z') return c - u'A';
    if (c >= u'a' && c <= u'z') return c - u'a';
    return -1;
  }

  void SetEject(const TWinDisk* volume) {
    const int i = getVolIndex(volume);
    if (i < 1) return;  // no letter, or A:
    Hold h(m_lock);
    m_driveFlags[i] |= kEjectAsked;
    m_ejectResults[i] = 0;
  }

  int CheckEject(const TWinDisk* volume) {
    const int i = getVolIndex(volume);
    if (i < 1) return 1;
    Hold h(m_lock);
    if (m_driveFlags[i] & kEjectAsked) return 0;
    return m_ejectResults[i] < 0 ? m_ejectResults[i] : 1;
  }

  // Ejects what was asked for and examines those drives again; true when any was.
  bool DoEject() {
    bool any = false;
    Hold h(m_lock);
    for (int i = 0; i < kDrives; ++i) {
      if (!(m_driveFlags[i] & kEjectAsked)) continue;
      TWinDisk vol = DriveRoot(i);
      m_ejectResults[i] = vol.Eject();
      m_driveFlags[i] &= ~kEjectAsked;
      m_mask = GetLogicalDrives();
      m_results[i] = vol.GetInfo(&m_records[i]);
      m_lastPoll = GetTickCount();
      any = true;
    }
    return any;
  }

  void Update(const TWinDisk* volume) {
    const int i = getVolIndex(volume);
    if (i < 0) return;  // only letters have a slot
    PcFsVolInfo record;
    const int result = volume->GetInfo(&record);
    Hold h(m_lock);
    m_results[i] = result;
    m_records[i] = record;
    m_lastPoll = GetTickCount() - m_interval;
  }

  void setError(int i, int result, int clearFlags) {
    TWinDisk vol = DriveRoot(i);
    Hold h(m_lock);
    if (clearFlags) m_driveFlags[i] = 0;
    m_results[i] = result;
    m_records[i].Reset();
    m_records[i].m_vol = vol;
  }

  // The tracking window, told of a stop so that the thread need not wait for its tick.
  void SetWindow(HWND window) {
    Hold h(m_lock);
    m_window = window;
  }
  void InitComplete() { SetEvent(m_ready); }
  bool IsInitComplete() { return WaitForSingleObject(m_ready, 0) == WAIT_OBJECT_0; }
  void WaitInitComplete() { WaitForSingleObject(m_ready, INFINITE); }

  // Tracking thread only: a timer tick is being handled.
  bool m_ticking = false;

 private:
  uint32_t DriveFlags(int i) {
    Hold h(m_lock);
    return m_driveFlags[i];
  }
  void ChangeFlags(int i, uint32_t set, uint32_t clear) {
    Hold h(m_lock);
    m_driveFlags[i] = (m_driveFlags[i] | set) & ~clear;
  }

  TPCMonitor m_lock;  // guards the fields below up to m_window
  PcFsVolInfo m_records[kDrives];
  int m_results[kDrives];
  uint32_t m_driveFlags[kDrives] = {};
  int m_ejectResults[kDrives] = {};  // of each drive's last eject
  uint32_t m_mask = 0;
  uint32_t m_lastPoll = 0;
  bool m_polled = false;  // a full poll since Reset: the next waits for the interval
  bool m_stop = false;
  HANDLE m_thread = nullptr;  // the tracking thread, signalled when it ends
  HWND m_window = nullptr;    // the tracking thread's window
  std::atomic<uint32_t> m_interval{kStartInterval};  // set from any thread
  HANDLE m_ready;  // manual reset: the window made and its first poll done; cleared only by a start
};

namespace {

TThreadVolTrak gTracker;
const TPCString gClassName(u"Kestrum Volume Tracker Class");
const TPCString gWindowName(u"Kestrum Volume Tracker Window");

LRESULT volTrakWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* tracker = reinterpret_cast<TThreadVolTrak*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_CREATE:
      tracker = static_cast<TThreadVolTrak*>(reinterpret_cast<void*>(lParam));
      SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tracker));
      tracker->Poll();
      SetTimer(hwnd, kTimerId, kTickMs, nullptr);
      return 0;
    case WM_TIMER:
      if (!tracker || tracker->m_ticking) return 0;
      tracker->m_ticking = true;
      if (!tracker->DoEject()) tracker->Poll();
      tracker->m_ticking = false;
      return 0;
    case kStopMsg:
      if (tracker) tracker->Poll();  // sees the stop and ends the thread's loop
      return 0;
    case WM_DEVICECHANGE:
      if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) && lParam && tracker &&
          reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam)->dbch_devicetype == DBT_DEVTYP_VOLUME)
        tracker->Poll();
      return 1;
    default:
      return UDefWindowProc(hwnd, msg, wParam, lParam);
  }
}

// Calls the callback with four pointer-sized words.
void Send(WinDiskTrakProc callback, void* user, const char (&code)[5], intptr_t a, intptr_t b, intptr_t c,
          intptr_t d) {
  callback(user, Code(code), a, b, c, d);
}

intptr_t Word(const void* p) { return reinterpret_cast<intptr_t>(p); }

}  // namespace

void WinDiskStartTracking() {
  gTracker.StartPollThread();
  UWndClass wc;
  wc.wndProc = volTrakWndProc;
  wc.className = &gClassName;
  URegisterClass(&wc);  // already there after an earlier start
  gTracker.SetWindow(UCreateWindow(&gClassName, &gWindowName, kPopupWindow, kDefault, kDefault, kDefault,
                                   kDefault, nullptr, nullptr, GetModuleHandleW(nullptr), &gTracker));
  gTracker.InitComplete();
}

void WinDiskStopTracking() { gTracker.StopPollThread(); }
void WinDiskSetPollInterval(uint32_t ms) { gTracker.SetPollInterval(ms); }
void WinDiskSetEject(const TWinDisk* volume) { gTracker.SetEject(volume); }
int WinDiskCheckEject(const TWinDisk* volume) { return gTracker.CheckEject(volume); }
void WinDiskUpdate(const TWinDisk* volume) { gTracker.Update(volume); }

// ---- TWinDiskTrak ----

TWinDiskTrak::TWinDiskTrak() {
  for (int i = 0; i < kDrives; ++i) m_entries[i].m_vol = DriveRoot(i);
}

int TWinDiskTrak::Poll(WinDiskTrakProc callback, void* user) {
  gTracker.WaitInitComplete();
  if (doPoll(callback, user, 0)) doPoll(callback, user, 1);
  return 0;
}

int TWinDiskTrak::doPoll(WinDiskTrakProc callback, void* user, int second) {
  for (WinDiskTrak& e : m_entries) e.m_flags &= ~kPresent;
  uint32_t hash = 0;
  bool fresh = false;
  int result = -1;
  uint32_t mask;
  gTracker.GetDrives(&mask);
  for (int j = 0; mask != 0 && j < kDrives; ++j, mask >>= 1) {
    PcFsVolInfo record;
    gTracker.GetInfo(j, &record, &result);
    record.m_modified = 0;  // no part of the identity
    // An empty removable drive takes part; network and substituted drives never.
    if (result != 0 && !(record.m_volFlags & kRemovableBit)) continue;
    if (record.m_volKind == kKindSubst || record.m_volKind == kKindNetwork) continue;
    if (callback) Send(callback, user, "VXHa", Word(&record), Word(&hash), 0, result);
    WinDiskTrak& e = m_entries[j];
    if (e.m_flags & kKnown) {
      e.m_flags |= kPresent;
      if (e.m_hash != hash) {
        e.m_hash = hash;
        if (callback) {
          Send(callback, user, "VXMd", Word(&e.m_cookie), Word(&record), Word(&e.m_vol), result);
          if (!second && !e.m_cookie) e.m_flags &= ~kKnown;
        }
      }
    } else if (second) {
      e.m_cookie = nullptr;
      e.m_flags = kPresent | kKnown;
      e.m_hash = hash;
      e.m_serial = record.m_serial;
      void* cookie = nullptr;
      if (callback) Send(callback, user, "VXAd", Word(&cookie), Word(&record), Word(&e.m_vol), result);
      if (cookie) e.m_cookie = cookie;
      else e.m_flags = 0;
    } else {
      fresh = true;
    }
  }
  if (!second) {
    for (WinDiskTrak& e : m_entries) {
      if ((e.m_flags & kKnown) && !(e.m_flags & kPresent)) {
        e.m_flags &= ~kKnown;
        if (callback) Send(callback, user, "VXDe", Word(e.m_cookie), 0, 0, result);
      }
    }
  }
  return fresh;
}

void TWinDiskTrak::ResetEnum() {
  m_enumIndex = 0;
  m_enumStarted = 0;
}

int TWinDiskTrak::EnumVol(TWinDisk* out) {
  if (!m_enumStarted) {
    m_enumStarted = 1;
    Poll(nullptr, nullptr);
  }
  for (; m_enumIndex < kDrives; ++m_enumIndex) {
    if (!(m_entries[m_enumIndex].m_flags & kKnown)) continue;
    *out = m_entries[m_enumIndex++].m_vol;
    return 0;
  }
  return -1024;
}

}  // namespace hostio
