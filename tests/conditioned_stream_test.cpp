// The conditioning of a long recording done once, where it is asked for:
// every frame bit for bit what conditioning the whole recording at once
// gives it, whatever ranges were asked for in whatever order.
#include "dsp/conditioned_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bit_equality.h"
#include "dsp/fast_conditioning.h"
#include "isa_variants.h"
#include "testsupport/receive_reference.h"

namespace tonebeacon {
namespace {

using testing_support::availableIsas;
using testing_support::sameBits;

// Channel k of frames conditioned whole: the zero-phase filtering of the
// recording read with zeros before it.
std::vector<float> wholeConditioning(const std::vector<int16_t>& frames, int channels, int k,
                                     const SampleVector& h) {
  const int64_t count = static_cast<int64_t>(frames.size()) / channels;
  const int64_t reach = h.size() - 1;
  std::vector<float> input(static_cast<size_t>(count + reach), 0.0f);
  for (int64_t t = 0; t < count; ++t)
    input[static_cast<size_t>(reach + t)] = frames[t * channels + k] / 32768.0f;
  std::vector<float> scratch(input.size()), out(static_cast<size_t>(count));
  zeroPhaseTail(input.data(), count, h, scratch.data(), out.data());
  return out;
}

TEST(ConditionedStream, EveryFrameIsTheWholeConditioningsWhateverTheRangesAsked) {
  int32_t taps = 0;
  const float* table = bandFilterTaps(48000, 0, taps);
  ASSERT_NE(table, nullptr);
  const SampleVector h = Eigen::Map<const SampleVector>(table, taps);
  const int channels = 3;
  const int64_t count = 90001;
  const std::vector<int16_t> frames =
      reference::randomFrames(21, static_cast<int32_t>(count), channels);
  std::vector<std::vector<float>> expected;
  for (int k = 0; k < channels; ++k) expected.push_back(wholeConditioning(frames, channels, k, h));
  for (const Isa isa : availableIsas()) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(isaName(isa)) + ", seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      ConditionedStream stream;
      beginConditionedStream(stream, channels, h, isa);
      // Ranges of every size, overlapping and apart, the first frames and
      // the last among them, asked while the recording has not ended
      // (reaching at most reach frames short of what has arrived), then
      // the end once it has.
      const RecordedFrames open{frames.data(), 0, count, channels, false};
      const int64_t reach = conditioningReach(stream);
      for (int i = 0; i < 40; ++i) {
        const int64_t from = static_cast<int64_t>(rng() % count) - 2000;
        const int64_t length = 1 + static_cast<int64_t>(rng() % (i % 5 == 0 ? 70000 : 3000));
        conditionFrames(stream, open, from, std::min(from + length, count - reach));
      }
      conditionFrames(stream, {frames.data(), 0, count, channels, true}, 0, count + 50);
      EXPECT_EQ(stream.framesFiltered, count);  // each frame once
      std::vector<float> got(static_cast<size_t>(count));
      for (int k = 0; k < channels; ++k) {
        copyConditioned(stream, k, 0, count, got.data());
        EXPECT_TRUE(sameBits(got.data(), expected[static_cast<size_t>(k)].data(), count)) << k;
      }
      // Frames before the recording read as zeros; forgotten frames too.
      std::vector<float> front(20, 1.0f);
      copyConditioned(stream, 0, -5, 10, front.data());
      for (int i = 0; i < 5; ++i) EXPECT_EQ(front[static_cast<size_t>(i)], 0.0f);
      EXPECT_TRUE(sameBits(front.data() + 5, expected[0].data(), 5));
      dropConditionedBefore(stream, 50000);
      copyConditioned(stream, 1, 49990, 20, front.data());
      EXPECT_EQ(front[0], 0.0f);
      EXPECT_TRUE(sameBits(front.data() + 10, expected[1].data() + 50000, 10));
    }
  }
}

// The conditioning planned as pieces and run by several threads at once,
// each waiting for the ranges of its own stretches (running the free
// pieces there itself) and the rest taken as they come: each frame once,
// bit for bit the whole conditioning, what was done before left as it was.
TEST(ConditionedStream, PlannedPiecesRunByThreadsInAnyOrderGiveTheWholeConditioning) {
  int32_t taps = 0;
  const float* table = bandFilterTaps(48000, 0, taps);
  ASSERT_NE(table, nullptr);
  const SampleVector h = Eigen::Map<const SampleVector>(table, taps);
  const int channels = 2;
  const int64_t count = 120007;
  const std::vector<int16_t> frames =
      reference::randomFrames(5, static_cast<int32_t>(count), channels);
  std::vector<std::vector<float>> expected;
  for (int k = 0; k < channels; ++k) expected.push_back(wholeConditioning(frames, channels, k, h));
  for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ConditionedStream stream;
    beginConditionedStream(stream, channels, h);
    const RecordedFrames raw{frames.data(), 0, count, channels, true};
    conditionFrames(stream, raw, 30000, 41000);  // done before: no piece of the plan
    // Stretches of 20000 frames a quarter apart, as a scan's batch asks.
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (int64_t start = -3000; start < count; start += 5000)
      ranges.emplace_back(start, std::min(start + 20000, count));
    ConditioningPlan plan;
    planConditioning(stream, raw, ranges, plan);
    ASSERT_GT(plan.pieces.size(), 20u);  // the fixture splits the work
    EXPECT_EQ(plan.frames, count - 11000);
    std::vector<std::vector<size_t>> mine(4);  // the stretches each thread waits for
    for (size_t r = 0; r < ranges.size(); ++r) mine[rng() % 4].push_back(r);
    std::vector<std::vector<float>> seen(ranges.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (size_t r : mine[static_cast<size_t>(t)]) {
          conditionWithin(stream, raw, plan, ranges[r].first, ranges[r].second);
          const int64_t n = ranges[r].second - ranges[r].first;
          seen[r].resize(static_cast<size_t>(n));
          copyConditioned(stream, 1, ranges[r].first, n, seen[r].data());
          if (t % 2 == 0) runFreePiece(stream, raw, plan);
        }
        while (runFreePiece(stream, raw, plan)) {
        }
      });
    }
    for (std::thread& t : threads) t.join();
    commitConditioning(stream, plan);
    EXPECT_EQ(stream.framesFiltered, count);  // each frame once
    // What a stretch read once its own pieces were done.
    for (size_t r = 0; r < ranges.size(); ++r) {
      const int64_t from = std::max<int64_t>(ranges[r].first, 0);
      const int64_t zeros = from - ranges[r].first;
      EXPECT_TRUE(
          sameBits(seen[r].data() + zeros, expected[1].data() + from, ranges[r].second - from))
          << r;
    }
    std::vector<float> got(static_cast<size_t>(count));
    for (int k = 0; k < channels; ++k) {
      copyConditioned(stream, k, 0, count, got.data());
      EXPECT_TRUE(sameBits(got.data(), expected[static_cast<size_t>(k)].data(), count)) << k;
    }
    // Nothing left to do: a second plan of the same ranges is empty.
    ConditioningPlan again;
    planConditioning(stream, raw, ranges, again);
    EXPECT_TRUE(again.pieces.empty());
  }
}

}  // namespace
}  // namespace tonebeacon
