// The test program's global operator new can be told to fail, to walk a call
// through exhausted memory at each of its allocations in turn.
#pragma once

namespace tonebeacon {

// The n-th allocation by operator new from now on, on this thread, throws
// std::bad_alloc (n = 0: the next one); n < 0: none fails.
void failAllocation(long n);

}  // namespace tonebeacon
