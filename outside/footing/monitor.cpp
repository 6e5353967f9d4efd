// Re-entrant lock.
#include "footing.h"

#include <mutex>

// Wraps a recursive mutex, so one thread may nest Enter, matching each with Exit.
struct TMonitor::Impl {
  std::recursive_mutex mutex;
};

TMonitor::TMonitor() : impl_(new Impl) {}
TMonitor::~TMonitor() { delete impl_; }
void TMonitor::Enter() { impl_->mutex.lock(); }
void TMonitor::Exit() { impl_->mutex.unlock(); }
