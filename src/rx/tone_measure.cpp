// Tone measurement: the sliding two-tone energy of the beacon search, the
// Goertzel magnitudes at fractional bins, and the floor level of a group.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "rx/internal.h"

namespace tonebeacon {
namespace rx {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Arguments per call of the vector kernel. A fixed count lets the compiler
// vectorise the loop without a scalar remainder.
constexpr int kBlock = 64;

// Beyond this magnitude the three-part reduction below loses its exactness
// (q x P1 needs q < 2^23); such arguments take the library functions.
constexpr float kFastArgumentLimit = 1.0e7f;

// cos and sin of kBlock float arguments in double precision, rounded to
// float: reduction by the nearest multiple q of pi/2 in three parts (P1 and
// P2 carry 30 bits each, so q P1 and q P2 are exact), then Taylor series on
// |r| <= pi/4 whose truncation error (below 5e-17) and rounding leave the
// double result within a few units of its last place; rounding to float then
// gives the correctly rounded value except when the exact value lies within
// about 1e-16 (relative) of a rounding boundary. Only +, -, x, conversions
// and selections: every instruction set gives the same bits.
__attribute__((target_clones("avx2", "default"))) void sinCosKernel(
    const float* __restrict arguments, float* __restrict cosOut, float* __restrict sinOut) {
  constexpr double kTwoOverPi = 0.63661977236758134308;
  constexpr double kRoundMagic = 6755399441055744.0;  // 1.5 x 2^52: adds round to integer
  constexpr double kP1 = 0x1.921fb548p+0;
  constexpr double kP2 = -0x1.de973dc8p-31;
  constexpr double kP3 = -0x1.9d9cceba3f91fp-62;
  for (int i = 0; i < kBlock; ++i) {
    const double x = static_cast<double>(arguments[i]);
    const double qd = (x * kTwoOverPi + kRoundMagic) - kRoundMagic;
    const int q = static_cast<int>(qd);
    const double r = ((x - qd * kP1) - qd * kP2) - qd * kP3;
    const double r2 = r * r;
    const double sinR =
        r + r * r2 *
                (-1.0 / 6.0 +
                 r2 * (1.0 / 120.0 +
                       r2 * (-1.0 / 5040.0 +
                             r2 * (1.0 / 362880.0 + r2 * (-1.0 / 39916800.0 +
                                                          r2 * (1.0 / 6227020800.0 +
                                                                r2 * (-1.0 / 1307674368000.0)))))));
    const double cosR =
        1.0 + r2 * (-0.5 + r2 * (1.0 / 24.0 +
                                 r2 * (-1.0 / 720.0 +
                                       r2 * (1.0 / 40320.0 +
                                             r2 * (-1.0 / 3628800.0 +
                                                   r2 * (1.0 / 479001600.0 +
                                                         r2 * (-1.0 / 87178291200.0 +
                                                               r2 * (1.0 / 20922789888000.0))))))));
    // Quadrant q mod 4: sin x = sin r, cos r, -sin r, -cos r; cos x = cos r, -sin r, -cos r, sin r.
    const bool swap = (q & 1) != 0;
    const double s = swap ? cosR : sinR;
    const double c = swap ? sinR : cosR;
    const double sinSign = (q & 2) != 0 ? -1.0 : 1.0;
    const double cosSign = ((q + 1) & 2) != 0 ? -1.0 : 1.0;
    sinOut[i] = static_cast<float>(s * sinSign);
    cosOut[i] = static_cast<float>(c * cosSign);
  }
}

void sinCosBlock(const float* arguments, float* cosOut, float* sinOut) {
  bool small = true;
  for (int i = 0; i < kBlock; ++i) small &= std::fabs(arguments[i]) < kFastArgumentLimit;
  if (small) {
    sinCosKernel(arguments, cosOut, sinOut);
    return;
  }
  for (int i = 0; i < kBlock; ++i) {  // also NaN and infinities
    cosOut[i] = cosSingle(arguments[i]);
    sinOut[i] = sinSingle(arguments[i]);
  }
}

using Lane4 = float __attribute__((vector_size(16)));

inline float energyOf(Lane4 r) {
  return ((r[0] * r[0] + r[1] * r[1]) + r[2] * r[2]) + r[3] * r[3];
}

// Goertzel recurrence for kLanes bins at once (one bin per lane; padding
// lanes carry coefficient 0 and are discarded). Each lane performs exactly
// the operations of the one-bin recurrence, in the same order.
template <int kLanes>
void goertzelLanes(const float* x, int32_t n, const float* twoCos, const float* cosine,
                   const float* sine, float* magnitude) {
  float u1[kLanes] = {};  // u[t - 1]
  float u2[kLanes] = {};  // u[t - 2]
  for (int32_t t = 0; t + 1 < n; ++t) {
    const float xt = x[t];
    for (int l = 0; l < kLanes; ++l) {
      const float u0 = (xt + twoCos[l] * u1[l]) - u2[l];
      u2[l] = u1[l];
      u1[l] = u0;
    }
  }
  const float last = x[n - 1];
  for (int l = 0; l < kLanes; ++l) {
    const float re = (last + cosine[l] * u1[l]) - u2[l];
    const float im = sine[l] * u1[l];
    magnitude[l] = std::sqrt(re * re + im * im);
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

void sinCosArguments(const float* arguments, int count, float* cosOut, float* sinOut) {
  int i = 0;
  for (; i + kBlock <= count; i += kBlock) sinCosBlock(arguments + i, cosOut + i, sinOut + i);
  if (i < count) {
    float a[kBlock] = {};
    float c[kBlock];
    float s[kBlock];
    std::copy(arguments + i, arguments + count, a);
    sinCosBlock(a, c, s);
    std::copy(c, c + (count - i), cosOut + i);
    std::copy(s, s + (count - i), sinOut + i);
  }
}

void slidingPilotEnergies(const float* const* x, int stretches, Eigen::Index count,
                          int32_t sampleRate, float symbolSeconds, int32_t f1, int32_t f2,
                          SampleVector* out) {
  const float fs = static_cast<float>(sampleRate);
  const int32_t w = truncToInt(fs * symbolSeconds);
  for (int k = 0; k < stretches; ++k) out[k].resize(0);
  if (w <= 0 || count <= w || stretches <= 0) return;
  const Eigen::Index energyCount = count - w;
  // Angular steps in double, rounded to float.
  const float omega1 = static_cast<float>((static_cast<double>(f1) * kTwoPi) / sampleRate);
  const float omega2 = static_cast<float>((static_cast<double>(f2) * kTwoPi) / sampleRate);

  // The products cos(t w1) x[t], sin(t w1) x[t], cos(t w2) x[t], sin(t w2) x[t]
  // live in a ring of the last `capacity` samples (at least a window plus a
  // block), so the running sums find P[i - 1] and P[i + W - 1] there.
  Eigen::Index capacity = kBlock;
  while (capacity < static_cast<Eigen::Index>(w) + kBlock) capacity *= 2;
  const Eigen::Index mask = capacity - 1;
  std::vector<Lane4> ring(static_cast<size_t>(capacity) * stretches);
  for (int k = 0; k < stretches; ++k) out[k].resize(energyCount);

  Eigen::Index produced = 0;
  float arg1[kBlock], arg2[kBlock], c1[kBlock], s1[kBlock], c2[kBlock], s2[kBlock];
  auto produceBlock = [&]() {
    const Eigen::Index t0 = produced;
    const int n = static_cast<int>(std::min<Eigen::Index>(kBlock, count - t0));
    for (int i = 0; i < kBlock; ++i) {
      // t converted to float, then the single-precision product t w.
      const float t = static_cast<float>(t0 + i);
      arg1[i] = t * omega1;
      arg2[i] = t * omega2;
    }
    sinCosBlock(arg1, c1, s1);
    sinCosBlock(arg2, c2, s2);
    for (int k = 0; k < stretches; ++k) {
      Lane4* slot = ring.data() + k * capacity + (t0 & mask);
      const float* xs = x[k] + t0;
      for (int i = 0; i < n; ++i) {
        const float v = xs[i];
        slot[i] = Lane4{c1[i] * v, s1[i] * v, c2[i] * v, s2[i] * v};
      }
    }
    produced += n;
  };
  auto product = [&](int k, Eigen::Index t) { return ring[k * capacity + (t & mask)]; };

  Lane4 sums[kMaxChannels];
  std::vector<Lane4> moreSums;  // only when more stretches than channels are asked for
  Lane4* acc = sums;
  if (stretches > kMaxChannels) {
    moreSums.resize(stretches);
    acc = moreSums.data();
  }
  // R[0] = P[0] + P[1] + ... + P[W - 1], in index order.
  produceBlock();
  for (int k = 0; k < stretches; ++k) acc[k] = product(k, 0);
  for (Eigen::Index t = 1; t < w; ++t) {
    if (t == produced) produceBlock();
    for (int k = 0; k < stretches; ++k) acc[k] = acc[k] + product(k, t);
  }
  for (int k = 0; k < stretches; ++k) out[k][0] = energyOf(acc[k]);
  // R[i] = R[i - 1] - P[i - 1] + P[i + W - 1], left to right.
  for (Eigen::Index i = 1; i < energyCount; ++i) {
    const Eigen::Index t = i + w - 1;
    if (t == produced) produceBlock();
    for (int k = 0; k < stretches; ++k) {
      acc[k] = (acc[k] - product(k, i - 1)) + product(k, t);
      out[k][i] = energyOf(acc[k]);
    }
  }
}

SampleVector slidingPilotEnergyReference(const SampleVector& x, int32_t sampleRate,
                                         float symbolSeconds, int32_t f1, int32_t f2) {
  const float fs = static_cast<float>(sampleRate);
  const int32_t w = truncToInt(fs * symbolSeconds);
  const Eigen::Index m = x.size();
  if (w <= 0 || m <= w) return SampleVector();
  const float omega1 = static_cast<float>((static_cast<double>(f1) * kTwoPi) / sampleRate);
  const float omega2 = static_cast<float>((static_cast<double>(f2) * kTwoPi) / sampleRate);
  SampleVector i1(m), q1(m), i2(m), q2(m);
  for (Eigen::Index t = 0; t < m; ++t) {
    const float tf = static_cast<float>(t);
    i1[t] = cosSingle(tf * omega1) * x[t];
    q1[t] = sinSingle(tf * omega1) * x[t];
    i2[t] = cosSingle(tf * omega2) * x[t];
    q2[t] = sinSingle(tf * omega2) * x[t];
  }
  SampleVector e(m - w);
  float r[4] = {i1[0], q1[0], i2[0], q2[0]};
  for (Eigen::Index t = 1; t < w; ++t) {
    r[0] = r[0] + i1[t];
    r[1] = r[1] + q1[t];
    r[2] = r[2] + i2[t];
    r[3] = r[3] + q2[t];
  }
  e[0] = ((r[0] * r[0] + r[1] * r[1]) + r[2] * r[2]) + r[3] * r[3];
  for (Eigen::Index i = 1; i < m - w; ++i) {
    r[0] = (r[0] - i1[i - 1]) + i1[i + w - 1];
    r[1] = (r[1] - q1[i - 1]) + q1[i + w - 1];
    r[2] = (r[2] - i2[i - 1]) + i2[i + w - 1];
    r[3] = (r[3] - q2[i - 1]) + q2[i + w - 1];
    e[i] = ((r[0] * r[0] + r[1] * r[1]) + r[2] * r[2]) + r[3] * r[3];
  }
  return e;
}

void toneMagnitudesInto(const float* x, int32_t n, const float* bins, int binCount, float* out) {
  if (n <= 0) {
    std::fill(out, out + binCount, 0.0f);
    return;
  }
  constexpr int kMaxLanes = 24;
  for (int first = 0; first < binCount; first += kMaxLanes) {
    const int count = std::min(kMaxLanes, binCount - first);
    float twoCos[kMaxLanes] = {};
    float cosine[kMaxLanes] = {};
    float sine[kMaxLanes] = {};
    float magnitude[kMaxLanes];
    for (int b = 0; b < count; ++b) {
      binCoefficients(bins[first + b], n, cosine[b], sine[b]);
      twoCos[b] = 2.0f * cosine[b];
    }
    if (count <= 8) {
      goertzelLanes<8>(x, n, twoCos, cosine, sine, magnitude);
    } else if (count <= 16) {
      goertzelLanes<16>(x, n, twoCos, cosine, sine, magnitude);
    } else {
      goertzelLanes<24>(x, n, twoCos, cosine, sine, magnitude);
    }
    std::copy(magnitude, magnitude + count, out + first);
  }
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

}  // namespace rx

SampleVector slidingPilotEnergy(Eigen::Ref<const SampleVector> x, int32_t sampleRate,
                                float symbolSeconds, int32_t f1, int32_t f2) {
  SampleVector energy;
  const float* data = x.data();
  rx::slidingPilotEnergies(&data, 1, x.size(), sampleRate, symbolSeconds, f1, f2, &energy);
  return energy;
}

SampleVector toneMagnitudes(Eigen::Ref<const SampleVector> window, const SampleVector& bins) {
  SampleVector magnitudes(bins.size());
  rx::toneMagnitudesInto(window.data(), static_cast<int32_t>(window.size()), bins.data(),
                         static_cast<int>(bins.size()), magnitudes.data());
  return magnitudes;
}

float floorLevel(SampleVector v) {
  const int count = static_cast<int>(v.size());
  float sum = 0.0f;
  for (int pick = 0; pick < 3 && count > 0; ++pick) {
    const int i = rx::firstMinIndex(v.data(), count);
    sum = pick == 0 ? v[i] : sum + v[i];
    v[i] = 2147483648.0f;  // 2^31: the next search finds another element
  }
  return sum * 0.33333334f;
}

}  // namespace tonebeacon
