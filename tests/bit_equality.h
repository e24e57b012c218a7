// Bit-for-bit comparison of float sequences, naming the first difference.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tonebeacon::testing_support {

// Compares two float arrays by their 32-bit patterns instead of with ==, so 0.0f and -0.0f count
// as different while two NaNs with identical bits count as equal. The whole range is scanned even
// after a mismatch, because the failure message gives the total as well as the first differing
// index.
inline uint32_t floatBits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

inline ::testing::AssertionResult sameBits(const float* actual, const float* expected,
                                           int64_t count) {
  int64_t differing = 0;
  int64_t first = -1;
  for (int64_t i = 0; i < count; ++i) {
    if (floatBits(actual[i]) != floatBits(expected[i])) {
      if (first < 0) first = i;
      ++differing;
    }
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  // Nine significant digits are enough to tell any two distinct finite floats apart.
  char detail[160];
  std::snprintf(detail, sizeof detail, "first at %lld: %.9g (0x%08x) instead of %.9g (0x%08x)",
                static_cast<long long>(first), actual[first], floatBits(actual[first]),
                expected[first], floatBits(expected[first]));
  return ::testing::AssertionFailure()
         << differing << " of " << count << " samples differ; " << detail;
}

}  // namespace tonebeacon::testing_support
