#include "dsp/fast_conditioning.h"

#include <gtest/gtest.h>

#include <vector>

#include "bit_equality.h"
#include "dsp/dsp.h"
#include "isa_variants.h"
#include "testsupport/receive_reference.h"

namespace tonebeacon {
namespace {

using testing_support::availableIsas;
using testing_support::sameBits;

SampleVector randomSignal(uint32_t seed, int64_t length) {
  const std::vector<int16_t> frames =
      reference::randomFrames(seed, static_cast<int32_t>(length), 1);
  SampleVector x(length);
  for (int64_t i = 0; i < length; ++i) x[i] = static_cast<float>(frames[i] / 32768.0);
  return x;
}

// input[t] = x[first + t], zero before the signal's start.
std::vector<float> stretchWithHistory(const SampleVector& x, int64_t first, int64_t count) {
  std::vector<float> input(count, 0.0f);
  for (int64_t t = 0; t < count; ++t)
    if (first + t >= 0) input[t] = x[first + t];
  return input;
}

struct TailCase {
  int taps;
  int64_t total;  // signal length
  int64_t kept;   // stretch at its end
};

// Lengths that exercise every block size of the kernels (128, 64, 32, 16,
// 8, 4 lanes and the single-output tail), stretches shorter than the filter, and a
// stretch reaching back to the signal's start.
const TailCase kTailCases[] = {
    {136, 4000, 4000},
    {136, 4000, 1},
    {136, 4000, 63},
    {136, 4000, 64 + 32 + 8 + 4 + 3},
    {136, 4000, 1777},
    {136, 100, 100},
    {136, 135, 50},
    {206, 5000, 5000},
    {206, 5000, 205},
    {206, 5000, 206},
    {206, 5000, 3001},
    {206, 300, 290},
    // The strided layout of the long stretches: at its threshold, segments
    // that end inside an 8 x 8 block, and many blocks.
    {136, 1000, 191},
    {136, 1000, 192},
    {206, 1000, 197},
    {206, 60000, 50001},
    {136, 9000, 8999},
    // Sixteen lanes: a 128-output block, one vector and the eight-lane rest
    // below the strided threshold; strided rows of 14, and tap counts whose
    // last run of taps is 1 and 13 long (6 and 14 rows a block).
    {136, 1000, 128 + 16 + 15},
    {141, 6000, 16 * 14 + 5},
    {97, 40000, 16 * 14 * 9 - 1},
    {97, 3000, 2999},
};

TEST(FastConditioning, ForwardStretchIsFirFilterAtTheSamePositions) {
  for (const Isa isa : availableIsas()) {
    for (const TailCase& c : kTailCases) {
      const uint32_t seed = 1000u * c.taps + static_cast<uint32_t>(c.kept);
      SCOPED_TRACE(::testing::Message() << isaName(isa) << " taps " << c.taps << " length "
                                        << c.total << " kept " << c.kept << " seed " << seed);
      const SampleVector h = reference::randomTaps(seed, c.taps);
      const SampleVector x = randomSignal(seed + 1, c.total);
      const SampleVector direct = firFilter(x, h);
      const int64_t start = c.total - c.kept;
      const std::vector<float> input =
          stretchWithHistory(x, start - (c.taps - 1), c.kept + c.taps - 1);
      std::vector<float> y(c.kept);
      firForwardStretch(input.data(), c.kept, h.data(), c.taps, y.data(), isa);
      EXPECT_TRUE(sameBits(y.data(), direct.data() + start, c.kept));
    }
  }
}

TEST(FastConditioning, ZeroPhaseTailIsTheWholeFilteringAtTheEnd) {
  for (const Isa isa : availableIsas()) {
    for (const TailCase& c : kTailCases) {
      const uint32_t seed = 7000u * c.taps + static_cast<uint32_t>(c.kept);
      SCOPED_TRACE(::testing::Message() << isaName(isa) << " taps " << c.taps << " length "
                                        << c.total << " kept " << c.kept << " seed " << seed);
      const SampleVector h = reference::randomTaps(seed, c.taps);
      const SampleVector x = randomSignal(seed + 1, c.total);
      // The whole computation, as conditionChannels does it.
      SampleVector reversed = firFilter(x, h).reverse();
      reversed = firFilter(reversed, h);
      const SampleVector direct = reversed.reverse();

      const int64_t start = c.total - c.kept;
      const std::vector<float> input =
          stretchWithHistory(x, start - (c.taps - 1), c.kept + c.taps - 1);
      std::vector<float> scratch(input.size()), out(c.kept);
      zeroPhaseTail(input.data(), c.kept, h, scratch.data(), out.data(), isa);
      EXPECT_TRUE(sameBits(out.data(), direct.data() + start, c.kept));
    }
  }
}

TEST(FastConditioning, EmptyTapsGiveZerosAsFirFilterDoes) {
  const SampleVector x = randomSignal(5, 50);
  const SampleVector direct = firFilter(x, SampleVector());
  std::vector<float> input(x.data(), x.data() + 50), scratch(50), out(50, 1.0f);
  zeroPhaseTail(input.data(), 50, SampleVector(), scratch.data(), out.data());
  EXPECT_TRUE(sameBits(out.data(), direct.data(), 50));
}

}  // namespace
}  // namespace tonebeacon
