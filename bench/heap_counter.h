// The benchmarks' counting allocator (bench/flow_bench.cpp): the heap bytes
// the process holds, and the most it held since the last reset.
#pragma once

#include <cstdint>

int64_t heapLiveBytes();
void heapResetPeak();
int64_t heapPeakBytes();
