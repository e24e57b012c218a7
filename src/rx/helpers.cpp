// Small helpers of the demodulator: first-on-ties arg-max / arg-min, safe
// truncation, window placement and the single-precision cosine and sine.
#include <cmath>
#include <limits>

#include "rx/internal.h"

namespace tonebeacon {
namespace rx {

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

Eigen::Index windowStart(float position, Eigen::Index channelLength, int32_t length) {
  const Eigen::Index last = channelLength - length;
  if (last <= 0) return 0;
  // Compared in double so that no float-to-integer conversion can overflow.
  const double p = static_cast<double>(position);
  if (!(p < static_cast<double>(last))) return std::isnan(p) ? 0 : last;
  if (p < 0.0) return 0;
  return static_cast<Eigen::Index>(p);
}

float cosSingle(float x) {
  return static_cast<float>(std::cos(static_cast<double>(x)));
}

float sinSingle(float x) {
  return static_cast<float>(std::sin(static_cast<double>(x)));
}

}  // namespace rx
}  // namespace tonebeacon
