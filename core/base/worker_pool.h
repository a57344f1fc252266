// A few threads that share the parts of one job, for the big frames and tiled images where
// one core is the limit. Owned by the caller: nothing is global, and a pool of one thread
// runs everything on the caller, so small jobs pay nothing for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sv {

// Threads worth using for one decode: min(4, cores / 2), and one on a machine of one or two
// cores, where a second thread would only take the core that the desktop needs.
unsigned defaultWorkerThreads();
// The same rule for a given number of cores (0: unknown, taken as one).
unsigned workerThreadsFor(unsigned cores);
// Threads for work that is all computation, as decompressing the tiles of a compressed frame:
// it scales with the cores where copying and converting rows stop at memory's speed, so up to
// min(8, cores / 2), and one on a machine of one or two cores.
unsigned computeWorkerThreads();
unsigned computeThreadsFor(unsigned cores);

class WorkerPool {
 public:
  // threads counts the caller: threads - 1 are started here; 0 and 1 start none.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Calls fn(i) once for each i in [0, count), spread over the pool's threads and the caller,
  // and returns when every call has returned. fn must not throw; calls may run in any order
  // and at once, so each must touch only what is its own. Not reentrant: one job at a time.
  void parallelFor(uint64_t count, const std::function<void(uint64_t)>& fn);

 private:
  void work();
  void runShare();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(uint64_t)>* job_ = nullptr;
  uint64_t count_ = 0;
  uint64_t next_ = 0;        // next index to hand out
  uint64_t finished_ = 0;    // indices whose call has returned
  uint64_t generation_ = 0;  // a new job wakes the workers
  bool stopping_ = false;
};

}  // namespace sv
