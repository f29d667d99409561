// The engine's thread fan-out: every task runs once, the calling thread takes
// part, failures come back to the caller in task order.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/parallel.h"

namespace velora {
namespace {

TEST(ParallelTest, RunsEveryTaskOnceWithTheCallerTakingTheFirst) {
  for (const size_t max_threads : {size_t{1}, size_t{2}, size_t{4}, size_t{64}}) {
    SCOPED_TRACE(max_threads);
    const std::thread::id caller = std::this_thread::get_id();
    // Plain ints and ids need no lock: a task writes just its own slot, and the test reads the
    // slots after run_in_parallel has returned.
    std::vector<int> runs(9, 0);
    std::vector<std::thread::id> ran_on(runs.size());
    std::vector<std::function<void()>> tasks;
    for (size_t i = 0; i < runs.size(); ++i) {
      // The index is copied because the loop variable has gone by the time a task runs, while the
      // two vectors outlive the call.
      tasks.push_back([&, i] {
        ++runs[i];
        ran_on[i] = std::this_thread::get_id();
      });
    }
    run_in_parallel(tasks, max_threads);
    EXPECT_EQ(runs, std::vector<int>(runs.size(), 1));
    EXPECT_EQ(ran_on[0], caller);
    // With a limit of 4, tasks 4 to 8 must run on the caller; with 64 only the check of task 0
    // above applies.
    for (size_t i = 0; i < runs.size(); ++i) {
      // Tasks past the thread limit stay on the calling thread.
      if (i >= max_threads) {
        EXPECT_EQ(ran_on[i], caller) << i;
      }
    }
  }
  std::vector<std::function<void()>> none;
  run_in_parallel(none, 4);
}

TEST(ParallelTest, TheFirstFailingTaskIsRethrownAfterAllFinished) {
  std::atomic<int> finished{0};
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back([&finished, i] {
      // Counting before the throw makes failing tasks count too, so 6 is reached only if no
      // failure keeps another task from running.
      ++finished;
      if (i == 2 || i == 4) throw std::runtime_error("task " + std::to_string(i));
    });
  }
  for (const size_t max_threads : {size_t{1}, size_t{6}}) {
    finished = 0;
    try {
      run_in_parallel(tasks, max_threads);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // With six threads task 4 may throw before task 2 does, yet the place in the list decides
      // which exception is reported.
      EXPECT_STREQ(e.what(), "task 2");
    }
    EXPECT_EQ(finished.load(), 6);
  }
}

TEST(ParallelTest, ThreadGroupJoinsAndKeepsAFailure) {
  std::atomic<int> ran{0};
  ThreadGroup group;
  EXPECT_TRUE(group.empty());
  ASSERT_TRUE(group.start([&ran] { ++ran; }));
  // An exception that leaves a std::thread's function ends the process, so the group has to catch
  // it on that thread and keep it for the caller.
  ASSERT_TRUE(group.start([] { throw std::logic_error("broken"); }));
  EXPECT_EQ(group.size(), 2u);
  group.join();
  EXPECT_TRUE(group.empty());
  EXPECT_EQ(ran.load(), 1);
  ASSERT_TRUE(group.failure());
  EXPECT_THROW(std::rethrow_exception(group.failure()), std::logic_error);
}

}  // namespace
}  // namespace velora
