// Small helpers of the demodulator: first-on-ties arg-max / arg-min, safe
// truncation, window placement and the single-precision cosine and sine.
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rx/internal.h"

namespace tonebeacon {
namespace rx {

// Two passes instead of the running comparison (whose next compare waits
// for the index it has just chosen): the largest value, then the first
// element equal to it. That is the same index: a value replaces the running
// maximum only when it is larger, so a NaN never does, and a NaN in v[0]
// stays the maximum and gives 0; == treats -0 and +0 alike, as > does.
int firstMaxIndex(const float* v, int count) {
  if (count <= 1) return 0;
  float largest = v[0];
  int i = 1;
#if defined(__SSE2__)
  // _mm_max_ps(x, m) is x > m ? x : m, lane by lane.
  __m128 lanes[4];
  for (__m128& lane : lanes) lane = _mm_set1_ps(largest);
  for (; i + 16 <= count; i += 16) {
    for (int k = 0; k < 4; ++k) lanes[k] = _mm_max_ps(_mm_loadu_ps(v + i + 4 * k), lanes[k]);
  }
  float partial[16];
  for (int k = 0; k < 4; ++k) _mm_storeu_ps(partial + 4 * k, lanes[k]);
  for (float p : partial) largest = p > largest ? p : largest;
#endif
  for (; i < count; ++i) largest = v[i] > largest ? v[i] : largest;
  if (std::isnan(largest)) return 0;
  for (int j = 0; j < count; ++j) {
    if (v[j] == largest) return j;
  }
  return 0;
}

int firstMinIndex(const float* v, int count) {
  int best = 0;
  for (int i = 1; i < count; ++i) {
    if (v[i] < v[best]) best = i;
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
