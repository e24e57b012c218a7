// Scalar helpers of the kernels: first-on-ties arg-max / arg-min, safe
// truncation and the single-precision cosine and sine.
#include "dsp/scalar.h"

#include <cmath>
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

float cosSingle(float x) {
  return static_cast<float>(std::cos(static_cast<double>(x)));
}

float sinSingle(float x) {
  return static_cast<float>(std::sin(static_cast<double>(x)));
}

}  // namespace tonebeacon
