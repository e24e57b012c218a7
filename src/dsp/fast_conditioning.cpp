// Every kernel below forms each output as acc = 0, then acc += h[j] * x[...]
// for j = 0, 1, ..., taps-1, in single precision: the order of firFilter.
// They differ only in how many outputs advance together (one per lane), so
// they agree bit for bit. The build forbids contracting a multiply and an add
// into one fused operation, and the AVX code is compiled without FMA.
#include "dsp/fast_conditioning.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define TONEBEACON_FIR_X86 1
#else
#define TONEBEACON_FIR_X86 0
#endif
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#define TONEBEACON_FIR_WASM 1
#else
#define TONEBEACON_FIR_WASM 0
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

#if TONEBEACON_FIR_WASM

// WebAssembly SIMD: six accumulators of four outputs (the lanes have no
// fused multiply-add, so the two roundings stay). Six, not eight as in
// firSse2: the engines keep six in registers beside the tap and a product;
// eight ran a quarter slower under node.
template <int kStep>
void firWasm(const float* base, int64_t count, const float* h, int32_t taps, float* y) {
  constexpr int kAcc = 6;
  constexpr int kBlock = 4 * kAcc;
  int64_t t = 0;
  for (; t + kBlock <= count; t += kBlock) {
    v128_t acc[kAcc];
#pragma GCC unroll 8
    for (int k = 0; k < kAcc; ++k) acc[k] = wasm_f32x4_splat(0.0f);
    for (int32_t j = 0; j < taps; ++j) {
      const float* p = base + t + int64_t{kStep} * j;
      const v128_t c = wasm_f32x4_splat(h[j]);
#pragma GCC unroll 8
      for (int k = 0; k < kAcc; ++k)
        acc[k] = wasm_f32x4_add(acc[k], wasm_f32x4_mul(c, wasm_v128_load(p + 4 * k)));
    }
#pragma GCC unroll 8
    for (int k = 0; k < kAcc; ++k) wasm_v128_store(y + t + 4 * k, acc[k]);
  }
  for (; t + 4 <= count; t += 4) {
    v128_t acc = wasm_f32x4_splat(0.0f);
    for (int32_t j = 0; j < taps; ++j) {
      const float* p = base + t + int64_t{kStep} * j;
      acc = wasm_f32x4_add(acc, wasm_f32x4_mul(wasm_f32x4_splat(h[j]), wasm_v128_load(p)));
    }
    wasm_v128_store(y + t, acc);
  }
  for (; t < count; ++t) y[t] = firOutput<kStep>(base, t, h, taps);
}

#endif  // TONEBEACON_FIR_WASM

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

// Eight accumulators of sixteen outputs (AVX-512F, no FMA: the multiply
// and the add stay two roundings, as in every variant). The outputs short of
// a whole block go through the eight-lane kernel, which sums them in the
// same order.
template <int kStep>
__attribute__((target("avx512f"))) void firAvx512(const float* base, int64_t count, const float* h,
                                                  int32_t taps, float* y) {
  constexpr int kAcc = 8;
  constexpr int kBlock = 16 * kAcc;
  int64_t t = 0;
  for (; t + kBlock <= count; t += kBlock) {
    __m512 acc[kAcc];
#pragma GCC unroll 8
    for (int k = 0; k < kAcc; ++k) acc[k] = _mm512_setzero_ps();
    for (int32_t j = 0; j < taps; ++j) {
      const float* p = base + t + int64_t{kStep} * j;
      const __m512 c = _mm512_set1_ps(h[j]);
#pragma GCC unroll 8
      for (int k = 0; k < kAcc; ++k)
        acc[k] = _mm512_add_ps(acc[k], _mm512_mul_ps(c, _mm512_loadu_ps(p + 16 * k)));
    }
#pragma GCC unroll 8
    for (int k = 0; k < kAcc; ++k) _mm512_storeu_ps(y + t + 16 * k, acc[k]);
  }
  for (; t + 16 <= count; t += 16) {
    __m512 acc = _mm512_setzero_ps();
    for (int32_t j = 0; j < taps; ++j) {
      const float* p = base + t + int64_t{kStep} * j;
      acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_set1_ps(h[j]), _mm512_loadu_ps(p)));
    }
    _mm512_storeu_ps(y + t, acc);
  }
  if (t < count) firAvx<kStep>(base + t, count - t, h, taps, y + t);
}

// The strided kernels. The stretch is cut into as many segments of `rows`
// outputs as a vector has lanes, segment l in lane l: row r of the strided
// input holds x[l rows + r] in lane l, and an output row needs one aligned
// input row per tap. The rows that consecutive taps need overlap, so kRows
// accumulator rows share a window of as many input rows held in registers:
// each tap loads one new row and one tap for kRows vector multiply-adds.
// Every accumulator still adds its products in the order j = 0, 1, ...,
// taps-1.
//
// The row kernels are written once on GCC's vector types and inlined into
// one function per instruction set, which gives them their instructions:
// eight lanes in an AVX function, sixteen in an AVX-512 one. Vectors pass
// by reference only, so no function boundary depends on the vector ABI.
struct Strided8 {
  typedef float Row __attribute__((vector_size(32)));
  static constexpr int kLanes = 8;
  static constexpr int kRows = 6;  // 6 accumulators, 6 window rows, the tap, a product
};
struct Strided16 {
  typedef float Row __attribute__((vector_size(64)));
  static constexpr int kLanes = 16;
  static constexpr int kRows = 14;  // of the 32 registers: 14 + 14, the tap, a product
};
// Below this many outputs the plain kernels win: the strided layout pays for
// its two transpositions once the segments hold a few blocks each.
constexpr int64_t kStridedMinimum = 4 * Strided8::kLanes * Strided8::kRows;

constexpr int positiveMod(int a, int m) {
  return ((a % m) + m) % m;
}

template <class V>
inline __attribute__((always_inline)) void loadRow(typename V::Row& r, const float* p) {
  std::memcpy(&r, p, sizeof r);
}

template <class V>
inline __attribute__((always_inline)) void splat(typename V::Row& r, float v) {
  for (int l = 0; l < V::kLanes; ++l) r[l] = v;
}

// Input row of accumulator k at tap j, relative to the block's base row:
// k - j for the forward pass (kStep = -1), k + j for the backward pass.
// Window slot s holds the row whose offset is congruent to s mod kRows.
template <class V, int kStep, int kU, int... kK>
inline __attribute__((always_inline)) void stridedTap(const float* base, int32_t j0, bool loadNew,
                                                      const float* h, typename V::Row* window,
                                                      typename V::Row* acc,
                                                      std::integer_sequence<int, kK...>) {
  constexpr int kRows = V::kRows;
  if (loadNew) {
    // The one row tap j0 + kU needs that tap j0 + kU - 1 did not.
    constexpr int kNew = kStep < 0 ? -kU : kRows - 1 + kU;
    const int64_t row = kStep < 0 ? int64_t{kNew} - j0 : int64_t{kNew} + j0;
    loadRow<V>(window[positiveMod(kNew, kRows)], base + V::kLanes * row);
  }
  typename V::Row c;
  splat<V>(c, h[j0 + kU]);
  ((acc[kK] = acc[kK] + c * window[positiveMod(kK + kStep * kU, kRows)]), ...);
}

// The window of tap 0 and zero accumulators, with constant indices only, so
// that both arrays live in registers.
template <class V, int... kK>
inline __attribute__((always_inline)) void stridedStart(const float* base, typename V::Row* window,
                                                        typename V::Row* acc,
                                                        std::integer_sequence<int, kK...>) {
  (loadRow<V>(window[kK], base + V::kLanes * kK), ...);
  ((acc[kK] = typename V::Row{}), ...);
}

template <class V, int... kK>
inline __attribute__((always_inline)) void stridedStore(float* y, const typename V::Row* acc,
                                                        std::integer_sequence<int, kK...>) {
  (std::memcpy(y + V::kLanes * kK, &acc[kK], sizeof acc[kK]), ...);
}

// Taps j0 .. j0 + count - 1 (count <= kRows, j0 a multiple of kRows). The
// first tap of the whole sum finds the window loaded.
template <class V, int kStep, int... kU>
inline __attribute__((always_inline)) void stridedTaps(const float* base, int32_t j0,
                                                       const float* h, typename V::Row* window,
                                                       typename V::Row* acc,
                                                       std::integer_sequence<int, kU...>) {
  (stridedTap<V, kStep, kU>(base, j0, kU > 0 || j0 > 0, h, window, acc,
                            std::make_integer_sequence<int, V::kRows>{}),
   ...);
}

// The last taps% kRows taps of a block, as one unrolled run.
template <class V, int kStep, int kCount = 1>
inline __attribute__((always_inline)) void stridedRest(int rest, const float* base, int32_t j0,
                                                       const float* h, typename V::Row* window,
                                                       typename V::Row* acc) {
  if constexpr (kCount < V::kRows) {
    if (rest == kCount) {
      stridedTaps<V, kStep>(base, j0, h, window, acc, std::make_integer_sequence<int, kCount>{});
    } else {
      stridedRest<V, kStep, kCount + 1>(rest, base, j0, h, window, acc);
    }
  }
}

// y rows [0, outRows) from x rows; outRows a multiple of kRows, x holding
// outRows + taps - 1 rows.
template <class V, int kStep>
inline __attribute__((always_inline)) void stridedRows(const float* x, int64_t outRows,
                                                       const float* h, int32_t taps, float* y) {
  constexpr int kRows = V::kRows;
  const int32_t fullBlocks = taps / kRows;
  const int32_t rest = taps % kRows;
  for (int64_t i = 0; i < outRows; i += kRows) {
    // Base row of accumulator 0 at tap 0.
    const float* base = x + V::kLanes * (i + (kStep < 0 ? taps - 1 : 0));
    typename V::Row window[kRows];
    typename V::Row acc[kRows];
    stridedStart<V>(base, window, acc, std::make_integer_sequence<int, kRows>{});
    int32_t j0 = 0;
    for (int32_t b = 0; b < fullBlocks; ++b, j0 += kRows)
      stridedTaps<V, kStep>(base, j0, h, window, acc, std::make_integer_sequence<int, kRows>{});
    stridedRest<V, kStep>(rest, base, j0, h, window, acc);
    stridedStore<V>(y + V::kLanes * i, acc, std::make_integer_sequence<int, kRows>{});
  }
}

using StridedRowsKernel = void (*)(const float* x, int64_t outRows, const float* h, int32_t taps,
                                   float* y);

template <int kStep>
__attribute__((target("avx"))) void stridedRowsAvx(const float* x, int64_t outRows, const float* h,
                                                   int32_t taps, float* y) {
  stridedRows<Strided8, kStep>(x, outRows, h, taps, y);
}

template <int kStep>
__attribute__((target("avx512f"))) void stridedRowsAvx512(const float* x, int64_t outRows,
                                                          const float* h, int32_t taps, float* y) {
  stridedRows<Strided16, kStep>(x, outRows, h, taps, y);
}

// 8 x 8 transpose: rows[r] (8 floats at in + r * inStride) become columns.
__attribute__((target("avx"))) inline void transpose8(const float* const* in, float* const* out) {
  __m256 r[8];
  for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(in[k]);
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(out[0], _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(out[1], _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(out[2], _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(out[3], _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(out[4], _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(out[5], _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(out[6], _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(out[7], _mm256_permute2f128_ps(u3, u7, 0x31));
}

// The strided rows of a thread's kernel calls, kept from call to call: a
// host that decodes again and again would otherwise have every call fault in
// fresh pages for them (several megabytes at 96000 Hz). They grow to the
// longest stretch the thread has filtered and no further.
struct StridedWorkspace {
  std::vector<float> storage;
  // count floats, 64-byte aligned; contents undefined.
  float* floats(size_t count) {
    if (storage.size() < count + 16) storage.resize(count + 16);
    const uintptr_t p = reinterpret_cast<uintptr_t>(storage.data());
    return storage.data() + ((64 - (p & 63)) & 63) / sizeof(float);
  }
};

// x[l rows + q] (0 at and past n) into row q, lane l of data, for the rows
// q < dataRows (a multiple of 8), in 8 x 8 blocks.
__attribute__((target("avx"))) void toRows(const float* x, int64_t n, int64_t rows,
                                           int64_t dataRows, int64_t L, float* data) {
  for (int64_t r = 0; r < dataRows; r += 8) {
    if ((L - 1) * rows + r + 8 <= n) {
      for (int64_t half = 0; half < L; half += 8) {
        const float* src[8];
        float* dst[8];
        for (int k = 0; k < 8; ++k) {
          src[k] = x + (half + k) * rows + r;
          dst[k] = data + (r + k) * L + half;
        }
        transpose8(src, dst);
      }
      continue;
    }
    for (int64_t q = r; q < r + 8; ++q) {
      for (int64_t l = 0; l < L; ++l) {
        const int64_t at = l * rows + q;
        data[q * L + l] = at < n ? x[at] : 0.0f;
      }
    }
  }
}

// Row q, lane l of data back to y[l rows + q], for the positions below count.
__attribute__((target("avx"))) void fromRows(const float* data, int64_t rows, int64_t count,
                                             int64_t L, float* y) {
  for (int64_t r = 0; r < rows; r += 8) {
    if ((L - 1) * rows + r + 8 <= count && r + 8 <= rows) {
      for (int64_t half = 0; half < L; half += 8) {
        const float* src[8];
        float* dst[8];
        for (int k = 0; k < 8; ++k) {
          src[k] = data + (r + k) * L + half;
          dst[k] = y + (half + k) * rows + r;
        }
        transpose8(src, dst);
      }
      continue;
    }
    for (int64_t q = r; q < std::min(r + 8, rows); ++q) {
      for (int64_t l = 0; l < L; ++l) {
        const int64_t at = l * rows + q;
        if (at < count) y[at] = data[q * L + l];
      }
    }
  }
}

// The rows of a stretch of count outputs in lanes segments: rows a multiple
// of blockRows.
int64_t stridedRowCount(int64_t count, int lanes, int blockRows) {
  const int64_t rows = (count + lanes - 1) / lanes;
  return (rows + blockRows - 1) / blockRows * blockRows;
}

// x: n = count + taps - 1 samples; y: count outputs, through the strided
// layout of lanes segments (8 or 16) and its row kernel. The sums of the
// plain kernels, bit for bit. The transpositions go in 8 x 8 blocks.
void firStrided(const float* x, int64_t count, const float* h, int32_t taps, float* y, int lanes,
                int blockRows, StridedRowsKernel rowsKernel) {
  const int64_t L = lanes;
  const int64_t rows = stridedRowCount(count, lanes, blockRows);
  // Rows rounded up to whole 8 x 8 blocks; the rows past rows + taps - 1 are
  // never read.
  const int64_t inRowsPadded = (rows + taps - 1 + 7) / 8 * 8;
  thread_local StridedWorkspace inRowsSpace, outRowsSpace;
  float* const inData = inRowsSpace.floats(static_cast<size_t>(inRowsPadded * L));
  float* const outData = outRowsSpace.floats(static_cast<size_t>((rows + 7) / 8 * 8 * L));
  toRows(x, count + taps - 1, rows, inRowsPadded, L, inData);
  rowsKernel(inData, rows, h, taps, outData);
  fromRows(outData, rows, count, L, y);
}

// zeroPhaseTail in the strided layout: the forward pass's rows are the
// backward pass's input rows as they stand. Position l rows + q of the
// backward input is the forward output there below count and 0 from count
// on (the backward pass starts from a zero state at the end); the rows past
// the forward pass's own are the positions that the next lanes hold. The
// sums of firStrided's two passes, bit for bit, without turning the
// forward pass's rows back into a stretch and again into rows.
void zeroPhaseStrided(const float* input, int64_t count, const float* h, int32_t taps, float* out,
                      int lanes, int blockRows, StridedRowsKernel forward,
                      StridedRowsKernel backward) {
  const int64_t L = lanes;
  const int64_t rows = stridedRowCount(count, lanes, blockRows);
  const int64_t inRowsPadded = (rows + taps - 1 + 7) / 8 * 8;
  thread_local StridedWorkspace inRowsSpace, midRowsSpace;
  float* const inData = inRowsSpace.floats(static_cast<size_t>(inRowsPadded * L));
  float* const mid = midRowsSpace.floats(static_cast<size_t>(inRowsPadded * L));
  toRows(input, count + taps - 1, rows, inRowsPadded, L, inData);
  forward(inData, rows, h, taps, mid);
  for (int64_t q = rows; q < rows + taps - 1; ++q) {
    for (int64_t l = 0; l < L; ++l) {
      const int64_t at = l * rows + q;
      mid[q * L + l] = at < count ? mid[(at % rows) * L + at / rows] : 0.0f;
    }
  }
  for (int64_t l = 0; l < L; ++l) {
    for (int64_t q = std::max<int64_t>(0, count - l * rows); q < rows; ++q) mid[q * L + l] = 0.0f;
  }
  // The forward pass's input rows are free again: they take the output.
  backward(mid, rows, h, taps, inData);
  fromRows(inData, rows, count, L, out);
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
    case Isa::kAvx512:
      if (count >= kStridedMinimum) {
        firStrided(kStep < 0 ? base - (taps - 1) : base, count, h, taps, y, Strided16::kLanes,
                   Strided16::kRows, stridedRowsAvx512<kStep>);
      } else {
        firAvx512<kStep>(base, count, h, taps, y);
      }
      return;
    case Isa::kAvx2:
    case Isa::kAvx:
      if (count >= kStridedMinimum) {
        firStrided(kStep < 0 ? base - (taps - 1) : base, count, h, taps, y, Strided8::kLanes,
                   Strided8::kRows, stridedRowsAvx<kStep>);
      } else {
        firAvx<kStep>(base, count, h, taps, y);
      }
      return;
    case Isa::kSse2: firSse2<kStep>(base, count, h, taps, y); return;
    case Isa::kPortable: break;
  }
#elif TONEBEACON_FIR_WASM
  (void)isa;
  firWasm<kStep>(base, count, h, taps, y);
  return;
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
#if TONEBEACON_FIR_X86
  if (count >= kStridedMinimum && (isa == Isa::kAvx512 || isa == Isa::kAvx2 || isa == Isa::kAvx)) {
    if (isa == Isa::kAvx512) {
      zeroPhaseStrided(input, count, h.data(), taps, out, Strided16::kLanes, Strided16::kRows,
                       stridedRowsAvx512<-1>, stridedRowsAvx512<+1>);
    } else {
      zeroPhaseStrided(input, count, h.data(), taps, out, Strided8::kLanes, Strided8::kRows,
                       stridedRowsAvx<-1>, stridedRowsAvx<+1>);
    }
    return;
  }
#endif
  firForwardStretch(input, count, h.data(), taps, scratch, isa);
  // The backward pass starts from a zero state at the end of the signal.
  std::fill(scratch + count, scratch + count + taps - 1, 0.0f);
  firBackwardStretch(scratch, count, h.data(), taps, out, isa);
}

}  // namespace tonebeacon
