/*
 * Asks the processor at run time which kernel variants it can run, then caches the fastest.
 */
#include "dsp/isa.h"

namespace tonebeacon {

namespace {

Isa detectBestIsa() {
  // The list runs slowest first, so walking it backwards makes the first hit the fastest; a new
  // entry must keep that order.
  for (auto it = kAllIsas.rbegin(); it != kAllIsas.rend(); ++it)
    if (isaAvailable(*it)) return *it;
  return Isa::kPortable;
}

}  // namespace

bool isaAvailable(Isa isa) {
  switch (isa) {
    case Isa::kPortable: return true;
#if defined(__x86_64__)
    // SSE2 belongs to the x86-64 baseline, so no query is needed.
    case Isa::kSse2: return true;
    case Isa::kAvx: return __builtin_cpu_supports("avx");
    case Isa::kAvx2: return __builtin_cpu_supports("avx2");
    case Isa::kAvx512: return __builtin_cpu_supports("avx512f");
#else
    case Isa::kSse2:
    case Isa::kAvx:
    case Isa::kAvx2:
    case Isa::kAvx512: return false;
#endif
  }
  return false;
}

Isa bestIsa() {
  static const Isa best = detectBestIsa();
  return best;
}

const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::kPortable: return "portable";
    case Isa::kSse2: return "sse2";
    case Isa::kAvx: return "avx";
    case Isa::kAvx2: return "avx2";
    case Isa::kAvx512: return "avx512";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

}  // namespace tonebeacon
