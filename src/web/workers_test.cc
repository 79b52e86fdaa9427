#include "web/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// A task that waits for `release` and records the thread it ran on.
Task blocking(std::shared_future<void> release, std::atomic<int>& ran,
              std::vector<std::thread::id>& threads, std::mutex& lock) {
  return [release, &ran, &threads, &lock] {
    release.wait();
    {
      std::lock_guard held(lock);
      threads.push_back(std::this_thread::get_id());
    }
    ++ran;
    return std::function<void()>();
  };
}

template <class Condition>
bool eventually(Condition done) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms)) {
    if (done()) return true;
  }
  return done();
}

TEST(ConcurrentWorkers, RunAtMostTheirLimitAndReuseTheirThreads) {
  Workers workers(2);
  std::promise<void> go;
  std::shared_future<void> release = go.get_future().share();
  std::atomic<int> ran = 0;
  std::vector<std::thread::id> threads;
  std::mutex lock;
  EXPECT_EQ(workers.run(blocking(release, ran, threads, lock)), true);
  EXPECT_EQ(workers.run(blocking(release, ran, threads, lock)), true);
  EXPECT_EQ(workers.run(blocking(release, ran, threads, lock)), false) << "a third at once";
  go.set_value();
  ASSERT_TRUE(eventually([&] { return ran == 2; }));

  // Once their tasks are done the two threads wait for the next ones: a slot is free again, and
  // the next tasks run on those same threads rather than on new ones.
  ASSERT_TRUE(
      eventually([&] { return workers.run(blocking(release, ran, threads, lock)) == true; }));
  EXPECT_EQ(workers.run(blocking(release, ran, threads, lock)), true);
  ASSERT_TRUE(eventually([&] { return ran == 4; }));
  workers.stop();
  std::set<std::thread::id> distinct(threads.begin(), threads.end());
  EXPECT_EQ(distinct.size(), 2u);
}

TEST(ConcurrentWorkers, StopWaitsForATaskUnderWayAndDropsLaterOnes) {
  Workers workers(4);
  std::atomic<bool> finished = false, delivered = false, late = false;
  ASSERT_EQ(workers.run([&] {
    std::this_thread::sleep_for(100ms);
    finished = true;
    return std::function<void()>([&] { delivered = true; });
  }),
            true);
  workers.stop();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(delivered) << "what is left once the slot is free runs before the thread ends";
  EXPECT_EQ(workers.run([&] {
    late = true;
    return std::function<void()>();
  }),
            true)
      << "a task given after the stop is dropped, not refused as busy";
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(late);
  workers.stop();  // the second time does nothing
}

}  // namespace
}  // namespace korvane
