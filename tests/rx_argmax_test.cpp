// The demodulator's arg-max against the plain running comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dsp/scalar.h"

namespace tonebeacon::rx {
namespace {

int runningMaxIndex(const float* v, int count) {
  int best = 0;
  for (int i = 1; i < count; ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

TEST(FirstMaxIndex, IsTheRunningComparisonsIndex) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const uint32_t seed = 31337;
  std::mt19937 rng(seed);
  // Few distinct values, so that ties are common; NaNs, signed zeros and
  // infinities now and then, at the front too.
  const float pool[] = {0.0f, -0.0f, 1.0f, 2.0f, 2.0f, -3.0f, 5.5f, nan, inf, -inf, 1e-40f};
  for (int trial = 0; trial < 4000; ++trial) {
    const int count = 1 + static_cast<int>(rng() % (trial < 2000 ? 40 : 300));
    std::vector<float> v(count);
    for (float& x : v) x = pool[rng() % (trial % 3 == 0 ? 11 : 7)];
    SCOPED_TRACE(::testing::Message()
                 << "seed " << seed << " trial " << trial << " count " << count);
    ASSERT_EQ(firstMaxIndex(v.data(), count), runningMaxIndex(v.data(), count));
  }
  const std::vector<float> frontNan = {nan, 1.0f, 7.0f};
  EXPECT_EQ(firstMaxIndex(frontNan.data(), 3), 0);
  std::vector<float> late(1000, 0.25f);
  late[999] = 0.5f;
  late[998] = nan;
  EXPECT_EQ(firstMaxIndex(late.data(), 1000), 999);
  const std::vector<float> zeros = {-0.0f, 0.0f, -0.0f};
  EXPECT_EQ(firstMaxIndex(zeros.data(), 3), 0);
}

}  // namespace
}  // namespace tonebeacon::rx
