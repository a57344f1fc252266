#include "core/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace sv {
namespace {

TEST(WorkerPool, ThreadsFollowTheCores) {
  struct Case {
    unsigned cores, threads, compute;
  } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 1},  {3, 1, 1},  {4, 2, 2},
               {6, 3, 3}, {8, 4, 4}, {15, 4, 7}, {16, 4, 8}, {64, 4, 8}};
  for (const Case& c : cases) {
    EXPECT_EQ(workerThreadsFor(c.cores), c.threads) << c.cores << " cores";
    EXPECT_EQ(computeThreadsFor(c.cores), c.compute) << c.cores << " cores";
  }
}

// Every index runs exactly once, for job sizes around the thread count, on pools of one
// thread (everything on the caller) and of several; the pool serves job after job.
TEST(WorkerPool, EveryIndexRunsOnceJobAfterJob) {
  for (unsigned threads : {0u, 1u, 2u, 4u}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.threads(), std::max(threads, 1u));
    for (uint64_t count : {0u, 1u, 3u, 4u, 5u, 1000u}) {
      std::vector<std::atomic<int>> hits(count);
      pool.parallelFor(count, [&](uint64_t i) { hits[i].fetch_add(1); });
      for (uint64_t i = 0; i < count; ++i)
        ASSERT_EQ(hits[i].load(), 1)
            << "index " << i << " of " << count << ", " << threads << " threads";
    }
  }
}

TEST(WorkerPool, OneThreadRunsOnTheCallerInOrder) {
  WorkerPool pool(1);
  std::vector<uint64_t> order;
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  pool.parallelFor(6, [&](uint64_t i) {
    order.push_back(i);
    if (std::this_thread::get_id() != caller) elsewhere = true;
  });
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(elsewhere);
}

// Parts really run at once: each waits until all have started, which a pool that ran them
// one after another would never reach (the wait gives up after a minute so the test ends;
// a loaded machine may take seconds to schedule the last thread).
TEST(WorkerPool, PartsRunAtOnce) {
  WorkerPool pool(4);
  std::atomic<unsigned> started{0};
  std::atomic<bool> allMet{true};
  std::set<std::thread::id> ids;
  std::mutex idsMutex;
  pool.parallelFor(4, [&](uint64_t) {
    started.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(idsMutex);
      ids.insert(std::this_thread::get_id());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (started.load() < 4) {
      if (std::chrono::steady_clock::now() > until) {
        allMet = false;
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  EXPECT_TRUE(allMet.load());
  EXPECT_EQ(ids.size(), 4u);
}

}  // namespace
}  // namespace sv
