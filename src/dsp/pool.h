// The process's worker threads, for work that splits into independent tasks
// (the channels of a recording, the stretches of a long one).
//
// The workers start on the first call that has tasks for them and live
// until the library is unloaded (or the process exits), when they are
// joined. A child process made by fork() starts its own when it first needs
// them. TONEBEACON_THREADS=N in the environment (read on first use) or
// setThreadLimit(N) caps the threads a call uses, the caller's own
// included: 1 keeps everything on the caller's thread. By default the limit
// is the number of cores (at most 16).
#pragma once

#include <functional>

namespace tonebeacon {

// Runs task(0) .. task(count - 1), each exactly once, on the caller's thread
// and up to threadLimit() - 1 workers; returns when every task has finished.
// Tasks must be independent of each other's order. A task that itself calls
// runTasks runs that work on its own thread, in order. The first exception a
// task throws is thrown here once all tasks have finished (the others still
// ran). count <= 0 does nothing.
void runTasks(int count, const std::function<void(int)>& task);

// runTasks, with first run on the caller's thread before it takes any of
// the tasks, while the workers take them: work of the caller's own that the
// tasks do not touch (it may itself call runTasks). An exception of first is
// thrown once every task has finished, before those of the tasks.
void runTasks(int count, const std::function<void(int)>& task, const std::function<void()>& first);

// The threads runTasks may use, the caller's included (1 .. 64).
int threadLimit();

// Sets the limit (values below 1 count as 1, above 64 as 64); takes effect
// from the next runTasks call. Workers already started beyond it stay idle.
void setThreadLimit(int threads);

// The limit a TONEBEACON_THREADS setting gives (null: not set) on a machine
// of `cores` cores: a whole number from 1 up, at most 64; anything else is
// ignored and the cores count (1 .. 16).
int threadLimitFor(const char* setting, unsigned cores);

}  // namespace tonebeacon
