// Worker threads that code independent units for the compression stages, and
// the jobs they share with the stage's own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One unit, or bytes that pass unchanged, in stream order.
struct XJob {
  std::vector<uint8_t> in;   // the unit's bytes, or those that pass
  std::vector<uint8_t> out;  // what the destination receives
  int32_t flag = 0;          // the destination's flush after it, 0 none
  int32_t outcome = 0;       // the coder's: 0, or non-zero for a damaged unit
  uint64_t at = 0;           // the order pipe's bytes taken up to it, its own included
  bool coded = false;        // guarded by XPool::mu_ once submitted
};
using XJobPtr = std::shared_ptr<XJob>;

// The cores this process may run on (its affinity, so taskset limits it), 1 to 4.
int XPoolCores();

// Threads that code submitted jobs, each with a coder of its own.
class XPool {
 public:
  // Codes job.in into job.out on a worker thread; made once per thread.
  using Coder = std::function<void(XJob&)>;
  using CoderMaker = std::function<Coder()>;

  // Starts up to threads workers; Threads() tells how many started (0 when none could).
  XPool(int threads, CoderMaker maker);
  // Drops the jobs not yet started and joins the workers.
  ~XPool();
  XPool(const XPool&) = delete;
  XPool& operator=(const XPool&) = delete;

  int Threads() const { return int(threads_.size()); }
  // Queues a job for the next free worker.
  void Submit(const XJobPtr& job);
  // Whether the job is coded; Wait blocks until it is.
  bool Coded(const XJobPtr& job);
  void Wait(const XJobPtr& job);
  // Takes back a job no worker has started: true when it was (the caller codes it).
  bool TakeBack(const XJobPtr& job);
  // Drops the jobs no worker has started; those started finish unseen.
  void Cancel();

 private:
  void run(CoderMaker maker);

  std::mutex mu_;  // guards todo_, stop_ and the coded flag of every submitted job
  std::condition_variable work_;  // a job queued, or stop_
  std::condition_variable done_;  // a job coded
  std::deque<XJobPtr> todo_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};
