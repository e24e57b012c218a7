// Every kernel below forms each output as acc = 0, then acc += h[j] * x[...]
// for j = 0, 1, ..., taps-1, in single precision: the order of firFilter.
// They differ only in how many outputs advance together (one per lane), so
// they agree bit for bit. The build forbids contracting a multiply and an add
// into one fused operation, and the AVX code is compiled without FMA.
#include "dsp/fast_conditioning.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#define TONEBEACON_FIR_X86 1
#else
#define TONEBEACON_FIR_X86 0
#endif

namespace tonebeacon {

namespace {

// The kernels read x as base[t + kStep * j]: kStep = +1 for the backward
// pass, -1 (with base = x + taps - 1) for the forward pass.
template <int kStep>
float firOutput(const float* base, int64_t t, const float* h, int32_t taps) {
  float acc = 0.0f;
  for (int32_t j = 0; j < taps; ++j) acc += h[j] * base[t + int64_t{kStep} * j];
  return acc;
}

template <int kStep>
void firPortable(const float* base, int64_t count, const float* h, int32_t taps, float* y) {
  constexpr int kLanes = 8;
  int64_t t = 0;
  for (; t + kLanes <= count; t += kLanes) {
    float acc[kLanes] = {};
    for (int32_t j = 0; j < taps; ++j) {
      const float* p = base + t + int64_t{kStep} * j;
      const float c = h[j];
#pragma GCC unroll 8
      for (int k = 0; k < kLanes; ++k) acc[k] += c * p[k];
    }
    for (int k = 0; k < kLanes; ++k) y[t + k] = acc[k];
  }
  for (; t < count; ++t) y[t] = firOutput<kStep>(base, t, h, taps);
}

#if TONEBEACON_FIR_X86

// Eight accumulators of four outputs: enough independent additions in
// flight to cover the adder's latency.
template <int kStep>
void firSse2(const float* base, int64_t count, const float* h, int32_t taps, float* y) {
  constexpr int kAcc = 8;
  constexpr int kBlock = 4 * kAcc;
  int64_t t = 0;
  for (; t + kBlock <= count; t += kBlock) {
    __m128 acc[kAcc];
#pragma GCC unroll 8
    for (int k = 0; k < kAcc; ++k) acc[k] = _mm_setzero_ps();
    for (int32_t j = 0; j < taps; ++j) {
      const float* p = base + t + int64_t{kStep} * j;
      const __m128 c = _mm_set1_ps(h[j]);
#pragma GCC unroll 8
      for (int k = 0; k < kAcc; ++k)
        acc[k] = _mm_add_ps(acc[k], _mm_mul_ps(c, _mm_loadu_ps(p + 4 * k)));
    }
#pragma GCC unroll 8
    for (int k = 0; k < kAcc; ++k) _mm_storeu_ps(y + t + 4 * k, acc[k]);
  }
  for (; t + 4 <= count; t += 4) {
    __m128 acc = _mm_setzero_ps();
    for (int32_t j = 0; j < taps; ++j) {
      const float* p = base + t + int64_t{kStep} * j;
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(h[j]), _mm_loadu_ps(p)));
    }
    _mm_storeu_ps(y + t, acc);
  }
  for (; t < count; ++t) y[t] = firOutput<kStep>(base, t, h, taps);
}

// Eight accumulators of eight outputs. AVX only (no FMA): the multiply and
// the add stay two roundings.
template <int kStep>
__attribute__((target("avx"))) void firAvx(const float* base, int64_t count, const float* h,
                                           int32_t taps, float* y) {
  constexpr int kAcc = 8;
  constexpr int kBlock = 8 * kAcc;
  int64_t t = 0;
  for (; t + kBlock <= count; t += kBlock) {
    __m256 acc[kAcc];
#pragma GCC unroll 8
    for (int k = 0; k < kAcc; ++k) acc[k] = _mm256_setzero_ps();
    for (int32_t j = 0; j < taps; ++j) {
      const float* p = base + t + int64_t{kStep} * j;
      const __m256 c = _mm256_broadcast_ss(h + j);
#pragma GCC unroll 8
      for (int k = 0; k < kAcc; ++k)
        acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(c, _mm256_loadu_ps(p + 8 * k)));
    }
#pragma GCC unroll 8
    for (int k = 0; k < kAcc; ++k) _mm256_storeu_ps(y + t + 8 * k, acc[k]);
  }
  for (; t + 8 <= count; t += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (int32_t j = 0; j < taps; ++j) {
      const float* p = base + t + int64_t{kStep} * j;
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_broadcast_ss(h + j), _mm256_loadu_ps(p)));
    }
    _mm256_storeu_ps(y + t, acc);
  }
  for (; t < count; ++t) y[t] = firOutput<kStep>(base, t, h, taps);
}

#endif  // TONEBEACON_FIR_X86

template <int kStep>
void firStretch(const float* base, int64_t count, const float* h, int32_t taps, float* y, Isa isa) {
  if (count <= 0) return;
  if (taps <= 0) {
    std::fill(y, y + count, 0.0f);
    return;
  }
#if TONEBEACON_FIR_X86
  switch (isa) {
    case Isa::kAvx2:
    case Isa::kAvx: firAvx<kStep>(base, count, h, taps, y); return;
    case Isa::kSse2: firSse2<kStep>(base, count, h, taps, y); return;
    case Isa::kPortable: break;
  }
#else
  (void)isa;
#endif
  firPortable<kStep>(base, count, h, taps, y);
}

}  // namespace

void firForwardStretch(const float* x, int64_t count, const float* h, int32_t taps, float* y,
                       Isa isa) {
  firStretch<-1>(x + (taps > 0 ? taps - 1 : 0), count, h, taps, y, isa);
}

void firBackwardStretch(const float* x, int64_t count, const float* h, int32_t taps, float* y,
                        Isa isa) {
  firStretch<+1>(x, count, h, taps, y, isa);
}

void zeroPhaseTail(const float* input, int64_t count, const SampleVector& h, float* scratch,
                   float* out, Isa isa) {
  if (count <= 0) return;
  const int32_t taps = static_cast<int32_t>(h.size());
  if (taps == 0) {
    std::fill(out, out + count, 0.0f);
    return;
  }
  firForwardStretch(input, count, h.data(), taps, scratch, isa);
  // The backward pass starts from a zero state at the end of the signal.
  std::fill(scratch + count, scratch + count + taps - 1, 0.0f);
  firBackwardStretch(scratch, count, h.data(), taps, out, isa);
}

}  // namespace tonebeacon
