/*
 * Runs real threads through Executor to check where tasks run, how they are counted and how
 * destruction ends them. Promises and atomics carry results back from the tasks, and loops poll
 * Running where a worker's end can only be seen through the count.
 */
#include "util/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tf {
namespace {

TEST(ExecutorTest, RunsTasksOnThreadsOfItsOwn) {
  Executor executor;
  std::promise<std::thread::id> ran;
  ASSERT_TRUE(executor.Spawn(
      [&](std::stop_token) { ran.set_value(std::this_thread::get_id()); }));
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

TEST(ExecutorTest, EndingStopsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    Executor executor;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(executor.Spawn([&](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is never true, so only the stop requested by the executor's destructor
        // ends this wait, even if it comes before the wait begins.
        cv.wait(lock, stop, [] { return false; });
        ++ended;
      }));
    }
    while (executor.Running() < 3) std::this_thread::yield();
    EXPECT_EQ(ended.load(), 0);
  }
  // Every task saw the stop and had ended before the executor was gone.
  EXPECT_EQ(ended.load(), 3);
}

TEST(ExecutorTest, CountsOnlyTasksStillRunning) {
  Executor executor;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(executor.Spawn([released](std::stop_token) { released.wait(); }));
  // Set inside the task, so it turns true slightly before the worker is marked done: Running may
  // still give 2 then, which is why the count is polled as well.
  std::atomic<bool> quick_done{false};
  ASSERT_TRUE(executor.Spawn([&](std::stop_token) { quick_done = true; }));
  while (!quick_done) std::this_thread::yield();
  while (executor.Running() != 1) std::this_thread::yield();
  release.set_value();
  while (executor.Running() != 0) std::this_thread::yield();
  // The executor still takes tasks after its workers have ended.
  std::promise<void> third;
  ASSERT_TRUE(executor.Spawn([&](std::stop_token) { third.set_value(); }));
  third.get_future().wait();
}

TEST(ExecutorTest, TaskMaySpawnAnother) {
  Executor executor;
  std::promise<void> inner;
  ASSERT_TRUE(executor.Spawn([&](std::stop_token) {
    // Works because a worker runs its task without holding the executor's mutex, which Spawn
    // locks.
    EXPECT_TRUE(executor.Spawn([&](std::stop_token) { inner.set_value(); }));
  }));
  EXPECT_EQ(inner.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
}

TEST(ExecutorTest, DefaultIsOneForTheProcess) {
  EXPECT_EQ(&Executor::Default(), &Executor::Default());
}

}  // namespace
}  // namespace tf
