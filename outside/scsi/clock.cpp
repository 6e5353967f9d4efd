// The layer's clock and completion events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "scsi/scsiapi.h"

// Supplies the events that requests complete through and a millisecond clock that can be switched
// from real to virtual time. An event carries a set flag, which stays up until it is reset, and a
// broken flag, which fails one wait and is then cleared. In virtual time, waits and sleeps do not
// block but move the shared counter forward.
struct ScsiEvent {
  std::mutex mu;  // guards set and broken
  std::condition_variable cv;
  bool set = false;
  bool broken = false;
};

namespace {

std::atomic<bool> gVirtual{false};
std::atomic<uint64_t> gVirtualNow{0};

uint64_t steadyMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

ScsiEvent* ScsiEventCreate() { return new ScsiEvent; }

// No thread may still be waiting on the event or about to set it.
void ScsiEventClose(ScsiEvent* ev) { delete ev; }

void ScsiEventSet(ScsiEvent* ev) {
  if (!ev) return;
  std::lock_guard<std::mutex> lock(ev->mu);
  ev->set = true;
  ev->cv.notify_all();
}

void ScsiEventReset(ScsiEvent* ev) {
  if (!ev) return;
  std::lock_guard<std::mutex> lock(ev->mu);
  ev->set = false;
}

void ScsiEventBreak(ScsiEvent* ev) {
  if (!ev) return;
  std::lock_guard<std::mutex> lock(ev->mu);
  ev->broken = true;
  ev->cv.notify_all();
}

int ScsiEventWait(ScsiEvent* ev, uint32_t ms) {
  if (!ev) return kScsiWaitFailed;
  std::unique_lock<std::mutex> lock(ev->mu);
  // Broken is looked at before set, so a broken event fails one wait even if it was also
  // signalled.
  if (ev->broken) {
    ev->broken = false;
    return kScsiWaitFailed;
  }
  if (ev->set) return kScsiWaitSignalled;
  // An unset event times out at once here: a wait of 500 adds 500 to the clock and returns.
  if (gVirtual.load()) {
    gVirtualNow.fetch_add(ms);
    return kScsiWaitTimeout;
  }
  bool done = ev->cv.wait_for(lock, std::chrono::milliseconds(ms), [ev] { return ev->set || ev->broken; });
  if (!done) return kScsiWaitTimeout;
  if (ev->broken) {
    ev->broken = false;
    return kScsiWaitFailed;
  }
  return kScsiWaitSignalled;
}

uint64_t ScsiClockNow() { return gVirtual.load() ? gVirtualNow.load() : steadyMs(); }

void ScsiClockSleep(uint32_t ms) {
  if (gVirtual.load()) {
    gVirtualNow.fetch_add(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The virtual counter is neither reset nor matched to the steady clock, so times taken before and
// after a switch cannot be compared.
void ScsiClockSetVirtual(bool on) { gVirtual.store(on); }
