// Scalar helpers of the kernels: first-on-ties arg-max / arg-min, safe
// truncation and the single-precision cosine and sine.
#include "dsp/scalar.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tonebeacon {

int firstMaxIndex(const float* v, int count) {
  int best = 0;
  float largest = v[0];
  for (int i = 1; i < count; ++i) {
    if (v[i] > largest) {
      best = i;
      largest = v[i];
    }
  }
  return best;
}

int firstMinIndex(const float* v, int count) {
  int best = 0;
  float smallest = v[0];
  for (int i = 1; i < count; ++i) {
    if (v[i] < smallest) {
      best = i;
      smallest = v[i];
    }
  }
  return best;
}

int32_t truncToInt(float x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

namespace {

// Not every C runtime reduces a large argument of the double cosine and
// sine exactly (mingw-w64's drifts from the correctly rounded value beyond
// about 10^6 radians). A float argument is reduced here instead: its
// quadrant k and r = x - k pi/2, with pi/2 in parts of 30 bits so that
// every product with k < 2^23 is exact; the runtime then only evaluates
// |r| <= pi/4, where every one is accurate. Larger or non-finite
// arguments go to the runtime as they are.
constexpr double kHalfPi1 = 0x1.921fb54p+0;
constexpr double kHalfPi2 = 0x1.10b46118p-30;
constexpr double kHalfPi3 = 0x1.313198ap-61;
constexpr double kHalfPi4 = 0x1.701b839a25204p-92;
constexpr double kTwoOverPi = 0.63661977236758134308;

bool reduce(float x, double& r, int& quadrant) {
  const double k = std::nearbyint(static_cast<double>(x) * kTwoOverPi);
  if (!(std::fabs(k) < 8388608.0)) return false;
  r = ((static_cast<double>(x) - k * kHalfPi1) - k * kHalfPi2) - k * kHalfPi3 - k * kHalfPi4;
  quadrant = static_cast<int>(static_cast<int64_t>(k) & 3);
  return true;
}

}  // namespace

float cosSingle(float x) {
  double r = 0.0;
  int quadrant = 0;
  if (!reduce(x, r, quadrant)) return static_cast<float>(std::cos(static_cast<double>(x)));
  switch (quadrant) {
    case 0: return static_cast<float>(std::cos(r));
    case 1: return static_cast<float>(-std::sin(r));
    case 2: return static_cast<float>(-std::cos(r));
    default: return static_cast<float>(std::sin(r));
  }
}

float sinSingle(float x) {
  double r = 0.0;
  int quadrant = 0;
  if (!reduce(x, r, quadrant)) return static_cast<float>(std::sin(static_cast<double>(x)));
  switch (quadrant) {
    case 0: return static_cast<float>(std::sin(r));
    case 1: return static_cast<float>(std::cos(r));
    case 2: return static_cast<float>(-std::sin(r));
    default: return static_cast<float>(-std::cos(r));
  }
}

}  // namespace tonebeacon
