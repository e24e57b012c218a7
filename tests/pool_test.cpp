#include "dsp/pool.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "sanitizer.h"

namespace tonebeacon {
namespace {

// Restores the process's limit after a test that changes it.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = threadLimit(); }
  void TearDown() override { setThreadLimit(saved_); }

 private:
  int saved_ = 1;
};

TEST_F(PoolTest, EveryTaskRunsExactlyOnce) {
  setThreadLimit(4);
  for (const int count : {0, 1, 2, 3, 4, 5, 17, 1000}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
    runTasks(count, [&](int i) { runs[static_cast<size_t>(i)]++; });
    for (int i = 0; i < count; ++i) EXPECT_EQ(runs[static_cast<size_t>(i)].load(), 1) << i;
  }
}

TEST_F(PoolTest, TasksRunOnWorkersAndALimitOfOneKeepsThemOnTheCaller) {
  auto threadsOf = [](int count) {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    runTasks(count, [&](int) {
      // Long enough that the workers take their share.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard<std::mutex> lock(mutex);
      ids.insert(std::this_thread::get_id());
    });
    return ids;
  };
  setThreadLimit(4);
  EXPECT_GT(threadsOf(8).size(), 1u);
  EXPECT_LE(threadsOf(8).size(), 4u);
  setThreadLimit(1);
  EXPECT_EQ(threadsOf(8), std::set<std::thread::id>{std::this_thread::get_id()});
}

// Workers that a higher limit started stay; a lower limit still holds.
TEST_F(PoolTest, ALowerLimitHoldsWhenMoreWorkersExist) {
  auto busiest = [](int count) {
    std::mutex mutex;
    int running = 0, most = 0;
    runTasks(count, [&](int) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        most = std::max(most, ++running);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard<std::mutex> lock(mutex);
      --running;
    });
    return most;
  };
  setThreadLimit(8);
  ASSERT_GT(busiest(16), 2);  // more than two workers exist now
  setThreadLimit(2);
  EXPECT_LE(busiest(16), 2);
}

TEST_F(PoolTest, TheFirstExceptionArrivesAfterEveryTaskRan) {
  for (const int limit : {1, 4}) {
    SCOPED_TRACE(limit);
    setThreadLimit(limit);
    std::atomic<int> ran{0};
    EXPECT_THROW(runTasks(10,
                          [&](int i) {
                            ran++;
                            if (i % 3 == 1) throw std::bad_alloc();
                          }),
                 std::bad_alloc);
    EXPECT_EQ(ran.load(), 10);
  }
}

// The caller's own work runs on its thread while the workers take the
// tasks (which finish without the caller when they can), may ask for tasks
// of its own, and its exception arrives once every task has run.
TEST_F(PoolTest, TheCallersOwnWorkRunsBesideTheTasks) {
  setThreadLimit(4);
  std::atomic<int> ran{0}, inner{0};
  bool tasksRanMeanwhile = false;
  std::thread::id firstThread;
  runTasks(
      6, [&](int) { ran++; },
      [&] {
        firstThread = std::this_thread::get_id();
        runTasks(5, [&](int) { inner++; });
        // The workers take the tasks without the caller (waited for
        // generously: a loaded machine may schedule them late).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ran.load() == 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tasksRanMeanwhile = ran.load() > 0;
      });
  EXPECT_EQ(firstThread, std::this_thread::get_id());
  EXPECT_EQ(ran.load(), 6);
  EXPECT_EQ(inner.load(), 5);
  EXPECT_TRUE(tasksRanMeanwhile) << "the workers waited for the caller's work";

  for (const int limit : {1, 4}) {
    SCOPED_TRACE(limit);
    setThreadLimit(limit);
    for (const int count : {0, 1, 7}) {
      ran = 0;
      bool firstRan = false;
      EXPECT_THROW(runTasks(
                       count, [&](int) { ran++; },
                       [&] {
                         firstRan = true;
                         throw std::bad_alloc();
                       }),
                   std::bad_alloc);
      EXPECT_TRUE(firstRan);
      EXPECT_EQ(ran.load(), count);
    }
  }
}

TEST_F(PoolTest, ATaskMayAskForTasksOfItsOwn) {
  setThreadLimit(3);
  std::atomic<int> inner{0};
  runTasks(6, [&](int) { runTasks(5, [&](int) { inner++; }); });
  EXPECT_EQ(inner.load(), 30);
}

#if !defined(_WIN32)  // Windows has no fork
// The child of a fork has no workers of its parent; it starts its own.
TEST_F(PoolTest, AForkedChildStartsItsOwnWorkers) {
  setThreadLimit(4);
  std::atomic<int> before{0};
  runTasks(8, [&](int) { before++; });  // the parent's workers are running
  ASSERT_EQ(before.load(), 8);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> ran{0};
    std::mutex mutex;
    std::set<std::thread::id> ids;
    runTasks(8, [&](int) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ran++;
      std::lock_guard<std::mutex> lock(mutex);
      ids.insert(std::this_thread::get_id());
    });
#if defined(TONEBEACON_TEST_UNDER_ASAN)
    // AddressSanitizer's runtime here cannot start a thread in the child of
    // a process that has threads (the new thread waits forever inside the
    // runtime): the child's work must still be done, by the caller.
    const bool workersSeen = true;
#else
    const bool workersSeen = ids.size() > 1;
#endif
    _exit(ran.load() == 8 && workersSeen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(PoolLimit, TheSettingIsAWholeNumberFromOne) {
  const struct {
    const char* setting;
    unsigned cores;
    int limit;
  } cases[] = {
      {nullptr, 8, 8}, {nullptr, 0, 1}, {nullptr, 96, 16}, {"1", 8, 1},  {"3", 8, 3},
      {"200", 8, 64},  {"0", 8, 8},     {"-2", 8, 8},      {"4x", 8, 8}, {"", 8, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(threadLimitFor(c.setting, c.cores), c.limit)
        << (c.setting != nullptr ? c.setting : "(unset)") << ", " << c.cores << " cores";
  }
}

}  // namespace
}  // namespace tonebeacon
