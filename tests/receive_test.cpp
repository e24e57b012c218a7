#include "rx/receive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "bit_equality.h"
#include "receive_reference.h"

namespace tonebeacon {
namespace {

using testing_support::sameBits;

// How long the recording is against one beacon of n samples.
enum class Span { kThreeBeacons, kLonger, kEqual, kHalfToOne, kHalf, kShorter, kOneFrame };

int32_t recordingFrames(Span span, int32_t n) {
  switch (span) {
    case Span::kThreeBeacons: return 3 * n + 11;
    case Span::kLonger: return n + 517;
    case Span::kEqual: return n;
    case Span::kHalfToOne: return n / 2 + 77;  // shorter than a beacon, doubled longer
    case Span::kHalf: return (n + 1) / 2;      // doubled: n, or n + 1 when n is odd
    case Span::kShorter: return n / 3;         // doubled still shorter: zeros in front
    case Span::kOneFrame: return 1;
  }
  return 0;
}

const char* spanName(Span span) {
  switch (span) {
    case Span::kThreeBeacons: return "three beacons";
    case Span::kLonger: return "longer than a beacon";
    case Span::kEqual: return "one beacon";
    case Span::kHalfToOne: return "between half and one beacon";
    case Span::kHalf: return "half a beacon";
    case Span::kShorter: return "under half a beacon";
    case Span::kOneFrame: return "one frame";
  }
  return "?";
}

struct FlowCase {
  int32_t rate;
  int32_t mode;
  uint32_t bits;
  int32_t channels;       // decoded channels (1..4)
  int32_t frameChannels;  // channels per frame in the recording
  Span span;
};

// Every rate, every mode (3 at 96000 Hz), 1 to 4 channels, frames wider
// than four channels, and every relation of recording to beacon length.
// Short beacons (mode 1, 8 bits) keep the direct computation quick.
const FlowCase kFlowCases[] = {
    {44100, 1, 8, 1, 1, Span::kLonger},        {44100, 0, 8, 2, 2, Span::kEqual},
    {44100, 1, 8, 2, 2, Span::kHalf},          {48000, 1, 8, 3, 3, Span::kHalfToOne},
    {48000, 0, 8, 2, 2, Span::kLonger},        {48000, 2, 8, 1, 1, Span::kShorter},
    {48000, 1, 20, 4, 6, Span::kHalf},         {48000, 1, 16, 4, 4, Span::kThreeBeacons},
    {96000, 1, 8, 4, 4, Span::kLonger},        {96000, 0, 8, 2, 5, Span::kEqual},
    {96000, 3, 8, 4, 4, Span::kHalfToOne},     {96000, 3, 8, 1, 2, Span::kOneFrame},
    {96000, 1, 8, 3, 3, Span::kShorter},       {96000, 3, 16, 2, 2, Span::kLonger},
};

BeaconCodec flowCodec(const FlowCase& c) {
  BeaconCodec codec;
  constructCodec(codec, c.mode);
  codec.sampleRate = c.rate;
  codec.payloadBits = c.bits;
  codec.channelCount = c.channels;
  return codec;
}

void expectSameChannels(const BeaconCodec& fast, const BeaconCodec& direct, int32_t n) {
  for (int k = 0; k < kMaxChannels; ++k) {
    SCOPED_TRACE(::testing::Message() << "channel " << k);
    if (k >= direct.channelCount) {
      EXPECT_EQ(fast.channels[k].size(), 0);
      continue;
    }
    ASSERT_EQ(fast.channels[k].size(), n);
    ASSERT_EQ(direct.channels[k].size(), n);
    EXPECT_TRUE(sameBits(fast.channels[k].data(), direct.channels[k].data(), n));
  }
}

// The fast preparation against the whole computation, with seeded random
// taps of the rate's length (never zero, so a wrong sample cannot hide).
TEST(ReceiveFlow, KeptStretchIsTheWholeComputationsBitForBit) {
  uint32_t index = 0;
  for (const FlowCase& c : kFlowCases) {
    const uint32_t seed = 4242u + 17u * index;
    BeaconCodec direct = flowCodec(c);
    const int32_t n = fittedLength(direct);
    const int32_t frameCount = recordingFrames(c.span, n);
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz mode " << c.mode << " " << c.bits
                                      << " bits, " << c.channels << " of " << c.frameChannels
                                      << " channels, " << spanName(c.span) << " (" << frameCount
                                      << " frames, beacon " << n << "), seed " << seed);
    const SampleVector h = reference::randomTaps(seed, c.rate == 96000 ? 206 : 136);
    const std::vector<int16_t> frames = reference::randomFrames(seed + 1, frameCount, c.frameChannels);
    reference::conditionedChannels(direct, frames.data(), frameCount, c.frameChannels, &h, n);

    BeaconCodec fast = flowCodec(c);
    if (index % 2 == 0) {
      loadConditionedChannels(fast, frames.data(), frameCount, c.frameChannels, h, n);
    } else {  // the capture buffer's byte form
      std::vector<unsigned char> bytes(frames.size() * 2);
      for (size_t i = 0; i < frames.size(); ++i) {
        const uint16_t v = static_cast<uint16_t>(frames[i]);
        bytes[2 * i] = static_cast<unsigned char>(v & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
      }
      loadConditionedChannels(fast, bytes.data(), frameCount, c.frameChannels, h, n);
    }
    expectSameChannels(fast, direct, n);
    ++index;
  }
}

// The same with the stored tables through conditionChannels and
// conditionChannelsHighBand, as the flow runs.
TEST(ReceiveFlow, KeptStretchMatchesConditionChannelsWithTheStoredTables) {
  uint32_t index = 0;
  for (const FlowCase& c : kFlowCases) {
    const uint32_t seed = 9191u + 31u * index++;
    BeaconCodec direct = flowCodec(c);
    const int32_t n = fittedLength(direct);
    const int32_t frameCount = recordingFrames(c.span, n);
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz mode " << c.mode << " " << c.bits
                                      << " bits, " << c.channels << " channels, "
                                      << spanName(c.span) << ", seed " << seed);
    BeaconCodec fast = flowCodec(c);
    const SampleVector h = conditioningTaps(fast);
    ASSERT_EQ(h.size(), c.rate == 96000 ? 206 : 136);
    if (h.isZero(0.0f)) {
      GTEST_SKIP() << "the stored filter tables are still all zero";
    }
    const std::vector<int16_t> frames = reference::randomFrames(seed, frameCount, c.frameChannels);
    reference::conditionedChannels(direct, frames.data(), frameCount, c.frameChannels, nullptr, n);
    loadConditionedChannels(fast, frames.data(), frameCount, c.frameChannels, h, n);
    expectSameChannels(fast, direct, n);
    EXPECT_EQ(fast.lowBandFilter48k.size(), 0);
    EXPECT_EQ(fast.highBandFilter96k.size(), 0);
  }
}

TEST(ReceiveFlow, FitKeepsOneBeaconRoundedUpFromTheSinglePrecisionProduct) {
  struct Case {
    uint32_t bits;
    int32_t mode;
    int32_t rate;
    int32_t samples;
  };
  const Case cases[] = {
      {8, 0, 48000, 28800},    // 0.59999996 s x 48000 = 28799.998: up, not 28799
      {20, 0, 48000, 40320},   // whole: kept as it is
      {20, 1, 48000, 17473},   // 0.36400002 s x 48000 = 17472.002: up
      {37, 0, 48000, 57600},   {32, 0, 96000, 103680}, {64, 0, 96000, 167040},
      {64, 2, 96000, 361920},  {8, 1, 44100, 11466},   {64, 3, 96000, 167040},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits mode " << c.mode << " at " << c.rate);
    BeaconCodec codec;
    constructCodec(codec, c.mode);
    codec.payloadBits = c.bits;
    codec.sampleRate = c.rate;
    EXPECT_EQ(fittedLength(codec), c.samples);
  }
}

TEST(ReceiveFlow, ConditioningTapsFollowRateAndBand) {
  struct Case {
    int32_t rate;
    int32_t mode;
    const float* table;
    int taps;
  };
  const Case cases[] = {
      {44100, 0, kLowBandFilter44k, 136}, {48000, 2, kLowBandFilter48k, 136},
      {96000, 1, kLowBandFilter96k, 206}, {96000, 3, kHighBandFilter96k, 206},
      {48000, 3, nullptr, 0},             {32000, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz mode " << c.mode);
    BeaconCodec codec;
    constructCodec(codec, c.mode);
    codec.sampleRate = c.rate;
    const SampleVector h = conditioningTaps(codec);
    ASSERT_EQ(h.size(), c.taps);
    if (c.table != nullptr) {
      EXPECT_TRUE(sameBits(h.data(), c.table, c.taps));
    }
    EXPECT_EQ(codec.lowBandFilter96k.size() + codec.lowBandFilter48k.size() +
                  codec.lowBandFilter44k.size() + codec.highBandFilter96k.size(),
              0);
  }
}

// The level reads every non-empty channel vector, whatever channelCount
// says, and divides by channelCount as the decoder leaves it.
TEST(ReceiveFlow, LevelCountsEveryLoadedVectorOverTheChannelCount) {
  BeaconCodec codec;
  codec.channelCount = 1;  // as after a failed two-channel decode
  codec.channels[0] = SampleVector::Constant(1000, 0.5f);
  codec.channels[1] = SampleVector::Constant(10, 0.25f);
  // (0.25 + 0.0625) / 1
  EXPECT_DOUBLE_EQ(recordingLevel(codec), 10.0 * std::log10(0.3125));
  codec.channelCount = 2;
  EXPECT_DOUBLE_EQ(recordingLevel(codec), 10.0 * std::log10(0.3125 / 2.0));

  // The sum of squares is a single-precision running sum: 2^24 + 1 terms
  // of 1 stop growing at 2^24.
  BeaconCodec large;
  large.channelCount = 1;
  large.channels[0] = SampleVector::Constant((1 << 24) + 4, 1.0f);
  const float mean = 16777216.0f / static_cast<float>((1 << 24) + 4);
  EXPECT_DOUBLE_EQ(recordingLevel(large), 10.0 * std::log10(static_cast<double>(mean)));

  BeaconCodec silent;
  silent.channelCount = 1;
  silent.channels[0] = SampleVector::Zero(100);
  EXPECT_EQ(recordingLevel(silent), -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace tonebeacon
