#include "core/base/worker_pool.h"

#include <algorithm>

namespace sv {

unsigned workerThreadsFor(unsigned cores) {
  if (cores <= 2) return 1;
  return std::min(4u, cores / 2);
}

unsigned defaultWorkerThreads() {
  return workerThreadsFor(std::thread::hardware_concurrency());
}

unsigned computeThreadsFor(unsigned cores) {
  if (cores <= 2) return 1;
  return std::min(8u, cores / 2);
}

unsigned computeWorkerThreads() {
  return computeThreadsFor(std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned i = 1; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer threads than asked: the job still runs, on fewer cores
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

// Takes indices one at a time until none is left; the lock is held only to hand them out.
void WorkerPool::runShare() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (job_ && next_ < count_) {
    const uint64_t i = next_++;
    const std::function<void(uint64_t)>& fn = *job_;
    lock.unlock();
    fn(i);
    lock.lock();
    if (++finished_ == count_) done_.notify_all();
  }
}

void WorkerPool::work() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    runShare();
  }
}

void WorkerPool::parallelFor(uint64_t count, const std::function<void(uint64_t)>& fn) {
  if (count == 0) return;
  if (workers_.empty() || count == 1) {
    for (uint64_t i = 0; i < count; ++i) fn(i);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &fn;
    count_ = count;
    next_ = 0;
    finished_ = 0;
    ++generation_;
  }
  wake_.notify_all();
  runShare();
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return finished_ == count_; });
  job_ = nullptr;  // a worker that wakes late finds no job and sleeps again
}

}  // namespace sv
