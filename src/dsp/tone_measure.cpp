// Tone measurement: the Goertzel magnitudes at fractional bins and the
// floor level of a group of them.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/scalar.h"
#include "dsp/tone_kernels.h"

namespace tonebeacon {

namespace {

constexpr double kTwoPi = 6.283185307179586;

using Lane8 = float __attribute__((vector_size(32)));

constexpr int kMaxWindows = 4;
constexpr int kMaxVectors = 3;  // 24 bins per pass

// Goertzel recurrence for kWindows windows of n samples and kVectors x 8
// bins at once, one bin per lane (padding lanes carry coefficient 0 and are
// discarded). Each lane performs exactly the operations of the one-bin
// recurrence in the same order, so every instruction set gives the same
// bits; the independent windows and vectors keep the pipelines busy while
// each recurrence waits for its previous step.
// Lane: a vector of 8 or 16 floats; magnitude receives kWindows x kVectors
// x its lanes values, window by window.
template <int kWindows, int kVectors, class Lane = Lane8>
inline __attribute__((always_inline)) void goertzelKernel(const float* const* x, int32_t n,
                                                          const Lane* twoCos, const Lane* cosine,
                                                          const Lane* sine, float* magnitude) {
  constexpr int kLanes = static_cast<int>(sizeof(Lane) / sizeof(float));
  Lane u1[kWindows][kVectors] = {};  // u[t - 1]
  Lane u2[kWindows][kVectors] = {};  // u[t - 2]
  for (int32_t t = 0; t + 1 < n; ++t) {
    // Unrolled, so that the states stay in registers.
#pragma GCC unroll 4
    for (int w = 0; w < kWindows; ++w) {
      const float xt = x[w][t];
#pragma GCC unroll 4
      for (int v = 0; v < kVectors; ++v) {
        const Lane u0 = (xt + twoCos[v] * u1[w][v]) - u2[w][v];
        u2[w][v] = u1[w][v];
        u1[w][v] = u0;
      }
    }
  }
  for (int w = 0; w < kWindows; ++w) {
    const float last = x[w][n - 1];
    for (int v = 0; v < kVectors; ++v) {
      const Lane re = (last + cosine[v] * u1[w][v]) - u2[w][v];
      const Lane im = sine[v] * u1[w][v];
      const Lane power = re * re + im * im;
      for (int l = 0; l < kLanes; ++l)
        magnitude[(w * kVectors + v) * kLanes + l] = std::sqrt(power[l]);
    }
  }
}

template <int kWindows>
inline __attribute__((always_inline)) void goertzelVectors(int vectors, const float* const* x,
                                                           int32_t n, const Lane8* twoCos,
                                                           const Lane8* cosine, const Lane8* sine,
                                                           float* magnitude) {
  switch (vectors) {
    case 1: goertzelKernel<kWindows, 1>(x, n, twoCos, cosine, sine, magnitude); break;
    case 2: goertzelKernel<kWindows, 2>(x, n, twoCos, cosine, sine, magnitude); break;
    default: goertzelKernel<kWindows, 3>(x, n, twoCos, cosine, sine, magnitude); break;
  }
}

inline __attribute__((always_inline)) void goertzelWindows(int windows, int vectors,
                                                           const float* const* x, int32_t n,
                                                           const Lane8* twoCos, const Lane8* cosine,
                                                           const Lane8* sine, float* magnitude) {
  switch (windows) {
    case 1: goertzelVectors<1>(vectors, x, n, twoCos, cosine, sine, magnitude); break;
    case 2: goertzelVectors<2>(vectors, x, n, twoCos, cosine, sine, magnitude); break;
    case 3: goertzelVectors<3>(vectors, x, n, twoCos, cosine, sine, magnitude); break;
    default: goertzelVectors<4>(vectors, x, n, twoCos, cosine, sine, magnitude); break;
  }
}

// One variant per instruction set, all from the same source.
void goertzelPortable(int windows, int vectors, const float* const* x, int32_t n,
                      const Lane8* twoCos, const Lane8* cosine, const Lane8* sine,
                      float* magnitude) {
  goertzelWindows(windows, vectors, x, n, twoCos, cosine, sine, magnitude);
}

#if defined(__x86_64__)
__attribute__((target("avx"))) void goertzelAvx(int windows, int vectors, const float* const* x,
                                                int32_t n, const Lane8* twoCos, const Lane8* cosine,
                                                const Lane8* sine, float* magnitude) {
  goertzelWindows(windows, vectors, x, n, twoCos, cosine, sine, magnitude);
}

__attribute__((target("avx2"))) void goertzelAvx2(int windows, int vectors, const float* const* x,
                                                  int32_t n, const Lane8* twoCos,
                                                  const Lane8* cosine, const Lane8* sine,
                                                  float* magnitude) {
  goertzelWindows(windows, vectors, x, n, twoCos, cosine, sine, magnitude);
}
#endif

#if defined(__x86_64__)
// The same recurrence with 16 bins a vector: for a pass of up to 24 bins,
// two vectors instead of three (the 18 tones in 32 lanes rather than 24),
// every lane in the one-bin order.
using Lane16 = float __attribute__((vector_size(64)));

template <int kWindows, int kVectors>
__attribute__((target("avx512f"))) void goertzelKernel16(const float* const* x, int32_t n,
                                                         const Lane16* twoCos, const Lane16* cosine,
                                                         const Lane16* sine, float* magnitude) {
  goertzelKernel<kWindows, kVectors, Lane16>(x, n, twoCos, cosine, sine, magnitude);
}

// windows: 1..kMaxWindows; vectors: 1..2 of 16 bins. magnitude receives
// windows x vectors x 16 values, window by window.
__attribute__((target("avx512f"))) void goertzelAvx512(int windows, int vectors,
                                                       const float* const* x, int32_t n,
                                                       const Lane16* twoCos, const Lane16* cosine,
                                                       const Lane16* sine, float* magnitude) {
#define TONEBEACON_GOERTZEL16(W)                                     \
  case W:                                                            \
    if (vectors == 1)                                                \
      goertzelKernel16<W, 1>(x, n, twoCos, cosine, sine, magnitude); \
    else                                                             \
      goertzelKernel16<W, 2>(x, n, twoCos, cosine, sine, magnitude); \
    break;
  switch (windows) {
    TONEBEACON_GOERTZEL16(1)
    TONEBEACON_GOERTZEL16(2)
    TONEBEACON_GOERTZEL16(3)
    default:
      if (vectors == 1)
        goertzelKernel16<4, 1>(x, n, twoCos, cosine, sine, magnitude);
      else
        goertzelKernel16<4, 2>(x, n, twoCos, cosine, sine, magnitude);
      break;
  }
#undef TONEBEACON_GOERTZEL16
}

// One pass of up to 24 bins in 16-lane vectors: what goertzelBatch gives,
// from the 8-lane coefficient rows.
void goertzelBatch16(int windows, int vectors8, const float* const* x, int32_t n,
                     const Lane8* twoCos, const Lane8* cosine, const Lane8* sine,
                     float* magnitude) {
  const int count = 8 * vectors8;
  const int vectors = (count + 15) / 16;
  Lane16 twoCos16[2] = {}, cosine16[2] = {}, sine16[2] = {};
  for (int b = 0; b < count; ++b) {
    twoCos16[b / 16][b % 16] = twoCos[b / 8][b % 8];
    cosine16[b / 16][b % 16] = cosine[b / 8][b % 8];
    sine16[b / 16][b % 16] = sine[b / 8][b % 8];
  }
  float wide[kMaxWindows * 32];
  goertzelAvx512(windows, vectors, x, n, twoCos16, cosine16, sine16, wide);
  for (int w = 0; w < windows; ++w)
    std::copy(wide + w * vectors * 16, wide + w * vectors * 16 + count, magnitude + w * count);
}
#endif

// windows: 1..kMaxWindows; vectors: 1..kMaxVectors; n >= 1. magnitude
// receives windows x vectors x 8 values, window by window.
void goertzelBatch(int windows, int vectors, const float* const* x, int32_t n, const Lane8* twoCos,
                   const Lane8* cosine, const Lane8* sine, float* magnitude, Isa isa) {
  switch (isa) {
#if defined(__x86_64__)
    case Isa::kAvx512:
      // One vector of 8 bins gains nothing from 16 lanes.
      if (vectors > 1) {
        goertzelBatch16(windows, vectors, x, n, twoCos, cosine, sine, magnitude);
        break;
      }
      goertzelAvx2(windows, vectors, x, n, twoCos, cosine, sine, magnitude);
      break;
    case Isa::kAvx2: goertzelAvx2(windows, vectors, x, n, twoCos, cosine, sine, magnitude); break;
    case Isa::kAvx: goertzelAvx(windows, vectors, x, n, twoCos, cosine, sine, magnitude); break;
#endif
    default: goertzelPortable(windows, vectors, x, n, twoCos, cosine, sine, magnitude); break;
  }
}

// Coefficients of one bin for a window of n samples.
void binCoefficients(float bin, int32_t n, float& cosine, float& sine) {
  const float omega =
      static_cast<float>((static_cast<double>(bin) * kTwoPi) * (1.0 / static_cast<double>(n)));
  cosine = cosSingle(omega);
  sine = sinSingle(omega);
}

}  // namespace

void toneMagnitudesOfWindows(const float* const* x, int windows, int32_t n, const float* bins,
                             int binCount, float* out, Isa isa) {
  if (n <= 0) {
    std::fill(out, out + static_cast<size_t>(windows) * binCount, 0.0f);
    return;
  }
  constexpr int kPassBins = 8 * kMaxVectors;
  for (int first = 0; first < binCount; first += kPassBins) {
    const int count = std::min(kPassBins, binCount - first);
    const int vectors = (count + 7) / 8;
    Lane8 twoCos[kMaxVectors] = {};
    Lane8 cosine[kMaxVectors] = {};
    Lane8 sine[kMaxVectors] = {};
    for (int b = 0; b < count; ++b) {
      float c = 0.0f;
      float s = 0.0f;
      binCoefficients(bins[first + b], n, c, s);
      cosine[b / 8][b % 8] = c;
      sine[b / 8][b % 8] = s;
      twoCos[b / 8][b % 8] = 2.0f * c;
    }
    for (int w0 = 0; w0 < windows; w0 += kMaxWindows) {
      const int batch = std::min(kMaxWindows, windows - w0);
      float magnitude[kMaxWindows * kPassBins];
      goertzelBatch(batch, vectors, x + w0, n, twoCos, cosine, sine, magnitude, isa);
      for (int w = 0; w < batch; ++w) {
        std::copy(magnitude + w * vectors * 8, magnitude + w * vectors * 8 + count,
                  out + static_cast<size_t>(w0 + w) * binCount + first);
      }
    }
  }
}

namespace {

// kVectors x 8 one-bin recurrences side by side, pair p (lane p % 8 of
// vector p / 8) on window x[p] (weighted sample by sample when weights is
// given) at its own bin: independent chains, so that none waits on another's
// adder. Every lane performs the operations of the one-bin recurrence in its
// order.
// rows[l] lane j becomes rows[j] lane l (an 8 x 8 transpose, in place),
// in the three rounds of two-vector shuffles the AVX unpack, shuffle and
// lane-permute instructions do.
inline __attribute__((always_inline)) void transposeRows8(Lane8* rows) {
  Lane8 t[8], u[8];
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = __builtin_shufflevector(rows[2 * k], rows[2 * k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[2 * k + 1] =
        __builtin_shufflevector(rows[2 * k], rows[2 * k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int k = 0; k < 2; ++k) {
    for (int h = 0; h < 2; ++h) {
      const Lane8& a = t[4 * k + h];
      const Lane8& b = t[4 * k + h + 2];
      u[4 * k + 2 * h] = __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13);
      u[4 * k + 2 * h + 1] = __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
    }
  }
  for (int k = 0; k < 4; ++k) {
    rows[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    rows[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

template <int kVectors>
inline __attribute__((always_inline)) void goertzelEachKernel(const float* const* x,
                                                              const Lane8* twoCos,
                                                              const Lane8* cosine,
                                                              const Lane8* sine, int32_t n,
                                                              const float* weights, float* out) {
  Lane8 u1[kVectors] = {}, u2[kVectors] = {};
  // Vectors pass by reference only: no function boundary depends on the
  // vector ABI.
  auto samples = [&](int v, int32_t t, Lane8& s) {
    for (int l = 0; l < 8; ++l) s[l] = x[8 * v + l][t];
    if (weights != nullptr) s = s * weights[t];
  };
  int32_t t = 0;
  {
    // Eight steps at a time: each window's next eight samples loaded as a
    // row, the rows transposed so that step j's vector holds every window's
    // sample t + j.
    for (; t + 8 < n; t += 8) {
      Lane8 rows[kVectors][8];
      Lane8 w8;
      if (weights != nullptr) std::memcpy(&w8, weights + t, sizeof w8);
      for (int v = 0; v < kVectors; ++v) {
        for (int l = 0; l < 8; ++l) {
          std::memcpy(&rows[v][l], x[8 * v + l] + t, sizeof rows[v][l]);
          if (weights != nullptr) rows[v][l] = rows[v][l] * w8;
        }
        transposeRows8(rows[v]);
      }
      for (int j = 0; j < 8; ++j) {
#pragma GCC unroll 4
        for (int v = 0; v < kVectors; ++v) {
          const Lane8 u0 = (rows[v][j] + twoCos[v] * u1[v]) - u2[v];
          u2[v] = u1[v];
          u1[v] = u0;
        }
      }
    }
  }
  for (; t + 1 < n; ++t) {
#pragma GCC unroll 4
    for (int v = 0; v < kVectors; ++v) {
      Lane8 xt;
      samples(v, t, xt);
      const Lane8 u0 = (xt + twoCos[v] * u1[v]) - u2[v];
      u2[v] = u1[v];
      u1[v] = u0;
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    Lane8 last;
    samples(v, n - 1, last);
    const Lane8 re = (last + cosine[v] * u1[v]) - u2[v];
    const Lane8 im = sine[v] * u1[v];
    const Lane8 power = re * re + im * im;
    for (int l = 0; l < 8; ++l) out[8 * v + l] = std::sqrt(power[l]);
  }
}

// Up to 8 x kEachVectors pairs (count of them; the lanes past count read
// window 0 at bin 0 and are dropped).
constexpr int kEachVectors = 3;

inline __attribute__((always_inline)) void goertzelEachPass(const float* const* x,
                                                            const float* bins, int count, int32_t n,
                                                            const float* weights, float* out) {
  Lane8 twoCos[kEachVectors] = {}, cosine[kEachVectors] = {}, sine[kEachVectors] = {};
  const float* windows[8 * kEachVectors];
  for (int p = 0; p < 8 * kEachVectors; ++p) {
    windows[p] = x[p < count ? p : 0];
    if (p >= count) continue;
    float c = 0.0f, s = 0.0f;
    binCoefficients(bins[p], n, c, s);
    cosine[p / 8][p % 8] = c;
    sine[p / 8][p % 8] = s;
    twoCos[p / 8][p % 8] = 2.0f * c;
  }
  float magnitude[8 * kEachVectors];
  const int vectors = (count + 7) / 8;
  switch (vectors) {
    case 1: goertzelEachKernel<1>(windows, twoCos, cosine, sine, n, weights, magnitude); break;
    case 2: goertzelEachKernel<2>(windows, twoCos, cosine, sine, n, weights, magnitude); break;
    default: goertzelEachKernel<3>(windows, twoCos, cosine, sine, n, weights, magnitude); break;
  }
  std::copy(magnitude, magnitude + count, out);
}

void goertzelEachPortable(const float* const* x, const float* bins, int count, int32_t n,
                          const float* weights, float* out) {
  goertzelEachPass(x, bins, count, n, weights, out);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void goertzelEachAvx2(const float* const* x, const float* bins,
                                                      int count, int32_t n, const float* weights,
                                                      float* out) {
  goertzelEachPass(x, bins, count, n, weights, out);
}
#endif

}  // namespace

void toneMagnitudesEach(const float* const* x, const float* bins, int count, int32_t n,
                        const float* weights, float* out, Isa isa) {
  if (n <= 0) {
    std::fill(out, out + count, 0.0f);
    return;
  }
  constexpr int kPass = 8 * kEachVectors;
  for (int first = 0; first < count; first += kPass) {
    const int pass = std::min(kPass, count - first);
    switch (isa) {
#if defined(__x86_64__)
      case Isa::kAvx512:
      case Isa::kAvx2:
        goertzelEachAvx2(x + first, bins + first, pass, n, weights, out + first);
        break;
#endif
      default: goertzelEachPortable(x + first, bins + first, pass, n, weights, out + first); break;
    }
  }
}

void toneMagnitudesInto(const float* x, int32_t n, const float* bins, int binCount, float* out,
                        Isa isa) {
  toneMagnitudesOfWindows(&x, 1, n, bins, binCount, out, isa);
}

SampleVector toneMagnitudesReference(const SampleVector& window, const SampleVector& bins) {
  const int32_t n = static_cast<int32_t>(window.size());
  SampleVector magnitudes = SampleVector::Zero(bins.size());
  if (n <= 0) return magnitudes;
  for (Eigen::Index b = 0; b < bins.size(); ++b) {
    float c = 0.0f;
    float s = 0.0f;
    binCoefficients(bins[b], n, c, s);
    float previous = 0.0f;  // u[t - 1]
    float older = 0.0f;     // u[t - 2]
    for (int32_t t = 0; t <= n - 2; ++t) {
      const float u = (window[t] + (2.0f * c) * previous) - older;
      older = previous;
      previous = u;
    }
    const float re = (window[n - 1] + c * previous) - older;
    const float im = s * previous;
    magnitudes[b] = std::sqrt(re * re + im * im);
  }
  return magnitudes;
}

SampleVector toneMagnitudes(Eigen::Ref<const SampleVector> window, const SampleVector& bins) {
  SampleVector magnitudes(bins.size());
  toneMagnitudesInto(window.data(), static_cast<int32_t>(window.size()), bins.data(),
                     static_cast<int>(bins.size()), magnitudes.data());
  return magnitudes;
}

float floorLevel(SampleVector v) {
  const int count = static_cast<int>(v.size());
  float sum = 0.0f;
  for (int pick = 0; pick < 3 && count > 0; ++pick) {
    const int i = firstMinIndex(v.data(), count);
    sum = pick == 0 ? v[i] : sum + v[i];
    v[i] = 2147483648.0f;  // 2^31: the next search finds another element
  }
  return sum * 0.33333334f;
}

}  // namespace tonebeacon
