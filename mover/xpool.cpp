// Worker threads for the compression stages.
#include "mover/xpool.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

// Workers at most: each holds its coder's tables and what the allocator keeps
// for its thread, and four already code faster than the archive is written.
constexpr int kWorkersMax = 4;

int XPoolCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, kWorkersMax);
}

// Each worker gets its own copy of maker and calls it on its own thread. When the system refuses a
// thread, the pool goes on with those it has.
XPool::XPool(int threads, CoderMaker maker) {
  for (int i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this, maker] { run(maker); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

XPool::~XPool() {
  {
    // Set under mu_, so no worker can test the predicate, miss the change and then sleep through
    // notify_all, which would leave join waiting for good.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    todo_.clear();
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void XPool::Submit(const XJobPtr& job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared before the job is queued: a job submitted again would otherwise let Wait return at
    // once.
    job->coded = false;
    todo_.push_back(job);
  }
  work_.notify_one();
}

bool XPool::Coded(const XJobPtr& job) {
  std::lock_guard<std::mutex> lock(mu_);
  return job->coded;
}

void XPool::Wait(const XJobPtr& job) {
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait(lock, [&] { return job->coded; });
}

bool XPool::TakeBack(const XJobPtr& job) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(todo_.begin(), todo_.end(), job);
  if (it == todo_.end()) return false;
  // No worker will set coded on a job removed here or by Cancel, so a later Wait for it would not
  // return.
  todo_.erase(it);
  return true;
}

void XPool::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  todo_.clear();
}

void XPool::run(CoderMaker maker) {
  Coder code = maker();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !todo_.empty(); });
    if (stop_) return;
    XJobPtr job = todo_.front();
    todo_.pop_front();
    // Coding runs unlocked, so other threads can submit, query and code meanwhile.
    lock.unlock();
    code(*job);
    lock.lock();
    job->coded = true;
    // Waiters for different jobs share done_, so all wake and each tests its own job.
    done_.notify_all();
  }
}
