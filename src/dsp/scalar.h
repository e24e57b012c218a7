// Scalar helpers of the kernels: first-on-ties arg-max and arg-min, the
// truncation of a float, correctly rounded single-precision cosine and sine.
#pragma once

#include <cstdint>

namespace tonebeacon {

// Index of the largest of v[0..count-1], the first on ties (count >= 1).
// A NaN is never larger than anything, so v[0] wins when it is NaN.
int firstMaxIndex(const float* v, int count);
// Index of the smallest, the first on ties (count >= 1).
int firstMinIndex(const float* v, int count);

// x truncated toward zero as an integer; NaN gives 0, values beyond the
// 32-bit range saturate.
int32_t truncToInt(float x);

// Single-precision cosine and sine of a single-precision argument: the
// correctly rounded values (evaluated in double, then rounded).
float cosSingle(float x);
float sinSingle(float x);

}  // namespace tonebeacon
