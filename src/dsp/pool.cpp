#include "dsp/pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tonebeacon {

namespace {

constexpr int kMaxThreads = 64;
constexpr int kDefaultMaxThreads = 16;

// One runTasks call: its tasks are claimed one index at a time by the caller
// and by any idle worker.
struct Job {
  const std::function<void(int)>* task = nullptr;
  int count = 0;
  int next = 0;        // the next index to claim
  int finished = 0;    // tasks done
  int helpers = 0;     // workers that joined it
  int maxHelpers = 0;  // the limit, less the caller
  std::exception_ptr error;
};

// True on a worker thread and while the caller runs one of its own tasks.
thread_local bool tInsideTask = false;

// Runs first when given; what it threw, for after the tasks.
std::exception_ptr runFirst(const std::function<void()>* first) {
  if (first == nullptr) return nullptr;
  try {
    (*first)();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

class Pool {
 public:
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void run(int count, const std::function<void(int)>& task, int limit,
           const std::function<void()>* first) {
    Job job;
    job.task = &task;
    job.count = count;
    job.maxHelpers = limit - 1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(&job);
      // The caller takes tasks too, once first (when given) is done.
      startWorkers(first != nullptr ? std::min(count, limit - 1) : std::min(count, limit) - 1);
    }
    wake_.notify_all();
    const std::exception_ptr firstError = runFirst(first);
    std::unique_lock<std::mutex> lock(mutex_);
    for (int index = claim(job); index >= 0; index = claim(job)) {
      lock.unlock();
      tInsideTask = true;
      std::exception_ptr error = attempt(job, index);
      tInsideTask = false;
      lock.lock();
      recordEnd(job, error);
    }
    finished_.wait(lock, [&] { return job.finished == job.count; });
    lock.unlock();
    if (firstError) std::rethrow_exception(firstError);
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  // Under the lock: the next index of the job, or -1 when all are claimed
  // (the job then leaves the queue).
  int claim(Job& job) {
    if (job.next >= job.count) return -1;
    const int index = job.next++;
    if (job.next == job.count) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    return index;
  }

  // Under the lock: the first queued job that may take one more worker.
  Job* open() {
    for (Job* job : jobs_) {
      if (job->helpers < job->maxHelpers) return job;
    }
    return nullptr;
  }

  // Runs one task, outside the lock.
  static std::exception_ptr attempt(Job& job, int index) {
    try {
      (*job.task)(index);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Under the lock: one task of the job ended. Once the last has, the job's
  // caller may return and the job is gone.
  void recordEnd(Job& job, const std::exception_ptr& error) {
    if (error && !job.error) job.error = error;
    if (++job.finished == job.count) finished_.notify_all();
  }

  // Under the lock: at least `wanted` workers, as far as threads can be had.
  void startWorkers(int wanted) {
    while (static_cast<int>(threads_.size()) < wanted) {
      try {
        threads_.emplace_back([this] { workerLoop(); });
      } catch (const std::system_error&) {
        return;  // the caller and the workers there are do the work
      }
    }
  }

  void workerLoop() {
    tInsideTask = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // A job takes as many workers as its limit allows, whatever number
      // of them earlier jobs with a higher limit started.
      Job* job = nullptr;
      wake_.wait(lock, [&] {
        job = open();
        return stopping_ || job != nullptr;
      });
      if (stopping_) return;
      ++job->helpers;
      for (int index = claim(*job); index >= 0;) {
        lock.unlock();
        std::exception_ptr error = attempt(*job, index);
        lock.lock();
        recordEnd(*job, error);
        // Still under the lock: a job with a task unfinished is alive.
        index = job->finished == job->count ? -1 : claim(*job);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Job*> jobs_;  // jobs with indices left to claim
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

std::atomic<int> gThreadLimit{0};  // 0 until first read

std::mutex gPoolMutex;  // guards gPool's creation
Pool* gPool = nullptr;

// Joins the workers when the library is unloaded or the process exits. Not
// on Windows: there static objects of a DLL are destroyed while it unloads,
// under the loader lock and (at exit) after every other thread has been
// ended, so a join never returns. The workers there sleep until the process
// ends them.
#if !defined(_WIN32)
struct PoolOwner {
  ~PoolOwner() {
    delete gPool;
    gPool = nullptr;
  }
} gPoolOwner;
#endif

Pool& pool() {
  std::lock_guard<std::mutex> lock(gPoolMutex);
  if (gPool == nullptr) {
    static const bool registered = [] {
      // The child of a fork has none of the parent's workers, and the
      // parent's pool may be mid-change: the child forgets it (its memory is
      // left alone) and starts a pool of its own on first use.
      pthread_atfork([] { gPoolMutex.lock(); }, [] { gPoolMutex.unlock(); },
                     [] {
                       gPool = nullptr;
                       gPoolMutex.unlock();
                     });
      return true;
    }();
    (void)registered;
    gPool = new Pool;
  }
  return *gPool;
}

}  // namespace

int threadLimitFor(const char* setting, unsigned cores) {
  if (setting != nullptr) {
    char* end = nullptr;
    const long n = std::strtol(setting, &end, 10);
    if (end != setting && *end == '\0' && n >= 1)
      return static_cast<int>(std::min<long>(n, kMaxThreads));
  }
  return std::clamp(static_cast<int>(cores), 1, kDefaultMaxThreads);
}

int threadLimit() {
  int limit = gThreadLimit.load(std::memory_order_relaxed);
  if (limit == 0) {
    int expected = 0;
    gThreadLimit.compare_exchange_strong(
        expected,
        threadLimitFor(std::getenv("TONEBEACON_THREADS"), std::thread::hardware_concurrency()));
    limit = gThreadLimit.load(std::memory_order_relaxed);
  }
  return limit;
}

void setThreadLimit(int threads) {
  gThreadLimit.store(std::clamp(threads, 1, kMaxThreads));
}

namespace {

void runTasksAfter(int count, const std::function<void(int)>& task,
                   const std::function<void()>* first) {
  const int limit = threadLimit();
  if (count <= 0 || (count == 1 && first == nullptr) || limit <= 1 || tInsideTask) {
    const std::exception_ptr firstError = runFirst(first);
    std::exception_ptr error;
    for (int i = 0; i < count; ++i) {
      try {
        task(i);
      } catch (...) {
        if (!error) error = std::current_exception();
      }
    }
    if (firstError) std::rethrow_exception(firstError);
    if (error) std::rethrow_exception(error);
    return;
  }
  pool().run(count, task, limit, first);
}

}  // namespace

void runTasks(int count, const std::function<void(int)>& task) {
  if (count <= 0) return;
  runTasksAfter(count, task, nullptr);
}

void runTasks(int count, const std::function<void(int)>& task, const std::function<void()>& first) {
  runTasksAfter(count, task, &first);
}

}  // namespace tonebeacon
