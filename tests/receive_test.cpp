#include "rx/receive.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include "bit_equality.h"
#include "testsupport/receive_reference.h"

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
  int32_t beaconSamples;  // kept samples; 0: the fit's length for rate, mode and bits
};

std::ostream& operator<<(std::ostream& os, const FlowCase& c) {
  return os << c.rate << " Hz mode " << c.mode << " " << c.bits << " bits, " << c.channels << " of "
            << c.frameChannels << " channels, " << spanName(c.span) << ", beacon "
            << c.beaconSamples;
}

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

std::vector<unsigned char> littleEndianBytes(const std::vector<int16_t>& frames) {
  std::vector<unsigned char> bytes(frames.size() * 2);
  for (size_t i = 0; i < frames.size(); ++i) {
    const uint16_t v = static_cast<uint16_t>(frames[i]);
    bytes[2 * i] = static_cast<unsigned char>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
  }
  return bytes;
}

// The fast preparation against the whole computation, with seeded random
// taps of the rate's length (never zero, so a wrong sample cannot hide).
// Beacon lengths are kept short here (the direct computation is slow), odd
// and even, one shorter than the filter; every rate, every mode, 1 to 4 of
// up to 6 recorded channels, and every relation of recording to beacon.
class RandomTapsFlow : public ::testing::TestWithParam<FlowCase> {};

TEST_P(RandomTapsFlow, KeptStretchIsTheWholeComputationsBitForBit) {
  const FlowCase& c = GetParam();
  const uint32_t seed = 4242u + static_cast<uint32_t>(c.beaconSamples) * 31u +
                        static_cast<uint32_t>(c.span) * 7u + static_cast<uint32_t>(c.channels);
  const int32_t n = c.beaconSamples;
  const int32_t frameCount = recordingFrames(c.span, n);
  SCOPED_TRACE(::testing::Message() << frameCount << " frames, seed " << seed);
  const SampleVector h = reference::randomTaps(seed, c.rate == 96000 ? 206 : 136);
  const std::vector<int16_t> frames =
      reference::randomFrames(seed + 1, frameCount, c.frameChannels);
  BeaconCodec direct = flowCodec(c);
  reference::conditionedChannels(direct, frames.data(), frameCount, c.frameChannels, &h, n);

  BeaconCodec fast = flowCodec(c);
  loadConditionedChannels(fast, frames.data(), frameCount, c.frameChannels, h, n);
  expectSameChannels(fast, direct, n);

  // The capture buffer's byte form gives the same.
  BeaconCodec fromBytes = flowCodec(c);
  loadConditionedChannels(fromBytes, littleEndianBytes(frames).data(), frameCount, c.frameChannels,
                          h, n);
  expectSameChannels(fromBytes, direct, n);
}

INSTANTIATE_TEST_SUITE_P(Spans, RandomTapsFlow,
                         ::testing::Values(FlowCase{44100, 1, 8, 1, 1, Span::kLonger, 997},
                                           FlowCase{44100, 0, 8, 2, 2, Span::kEqual, 1000},
                                           FlowCase{44100, 2, 8, 2, 2, Span::kHalf, 1000},
                                           FlowCase{48000, 1, 8, 3, 3, Span::kHalfToOne, 997},
                                           FlowCase{48000, 0, 8, 2, 2, Span::kThreeBeacons, 1000},
                                           FlowCase{48000, 2, 8, 1, 1, Span::kShorter, 1001},
                                           FlowCase{48000, 1, 20, 4, 6, Span::kHalf, 997},
                                           FlowCase{48000, 0, 16, 4, 4, Span::kOneFrame, 997},
                                           FlowCase{96000, 1, 8, 4, 4, Span::kLonger, 997},
                                           FlowCase{96000, 0, 8, 2, 5, Span::kEqual, 1000},
                                           FlowCase{96000, 3, 8, 4, 4, Span::kHalfToOne, 1000},
                                           FlowCase{96000, 3, 8, 1, 2, Span::kShorter, 997},
                                           FlowCase{96000, 2, 8, 3, 3, Span::kThreeBeacons, 150},
                                           FlowCase{96000, 3, 16, 2, 2, Span::kHalf, 150}));

// The same with the stored tables through conditionChannels and
// conditionChannelsHighBand, at the fit's own beacon lengths.
class StoredTablesFlow : public ::testing::TestWithParam<FlowCase> {};

TEST_P(StoredTablesFlow, KeptStretchMatchesConditionChannels) {
  const FlowCase& c = GetParam();
  const uint32_t seed = 9191u + static_cast<uint32_t>(c.rate) + static_cast<uint32_t>(c.span);
  BeaconCodec fast = flowCodec(c);
  const SampleVector h = conditioningTaps(fast);
  ASSERT_EQ(h.size(), c.rate == 96000 ? 206 : 136);
  ASSERT_FALSE(h.isZero(0.0f));
  BeaconCodec direct = flowCodec(c);
  const int32_t n = fittedLength(direct);
  const int32_t frameCount = recordingFrames(c.span, n);
  SCOPED_TRACE(::testing::Message() << frameCount << " frames, beacon " << n << ", seed " << seed);
  const std::vector<int16_t> frames = reference::randomFrames(seed, frameCount, c.frameChannels);
  reference::conditionedChannels(direct, frames.data(), frameCount, c.frameChannels, nullptr, n);
  loadConditionedChannels(fast, frames.data(), frameCount, c.frameChannels, h, n);
  expectSameChannels(fast, direct, n);
}

INSTANTIATE_TEST_SUITE_P(EveryTable, StoredTablesFlow,
                         ::testing::Values(FlowCase{44100, 1, 8, 2, 2, Span::kLonger, 0},
                                           FlowCase{48000, 0, 8, 1, 2, Span::kEqual, 0},
                                           FlowCase{96000, 1, 8, 1, 1, Span::kHalfToOne, 0},
                                           FlowCase{96000, 3, 8, 1, 4, Span::kShorter, 0}));

TEST(ReceiveFlow, FitKeepsOneBeaconRoundedUpFromTheSinglePrecisionProduct) {
  struct Case {
    uint32_t bits;
    int32_t mode;
    int32_t rate;
    int32_t samples;
  };
  const Case cases[] = {
      {8, 0, 48000, 28800},   // 0.59999996 s x 48000 = 28799.998: up, not 28799
      {20, 0, 48000, 40320},  // whole: kept as it is
      {20, 1, 48000, 17473},  // 0.36400002 s x 48000 = 17472.002: up
      {37, 0, 48000, 57600},  {32, 0, 96000, 103680}, {64, 0, 96000, 167040},
      {64, 2, 96000, 361920}, {8, 1, 44100, 11466},   {64, 3, 96000, 167040},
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
      {44100, 0, kLowBandFilter44k, 136},
      {48000, 2, kLowBandFilter48k, 136},
      {96000, 1, kLowBandFilter96k, 206},
      {96000, 3, kHighBandFilter96k, 206},
      {48000, 3, nullptr, 0},
      {32000, 0, nullptr, 0},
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

// The channels' sums advance together; each must still be its channel's
// serial sum, whatever the lengths and which vectors are empty.
TEST(ReceiveFlow, LevelIsTheSerialSumOfEachChannel) {
  const std::vector<std::array<int, kMaxChannels>> lengths = {
      {5000, 5000, 5000, 5000}, {5000, 0, 4999, 17}, {0, 0, 0, 3001}, {1, 2, 3, 4}};
  uint32_t seed = 4242;
  for (const auto& sizes : lengths) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    BeaconCodec codec;
    codec.channelCount = 3;
    double expected = 0.0;
    for (int k = 0; k < kMaxChannels; ++k) {
      const std::vector<int16_t> frames = reference::randomFrames(seed++, sizes[k], 1);
      SampleVector& channel = codec.channels[k];
      channel.resize(sizes[k]);
      for (int i = 0; i < sizes[k]; ++i) channel[i] = frames[i] * (1.0f / 32768.0f);
      if (sizes[k] == 0) continue;
      float sum = 0.0f;
      for (int i = 0; i < sizes[k]; ++i) sum += channel[i] * channel[i];
      expected = expected + static_cast<double>(sum / static_cast<float>(sizes[k]));
    }
    expected = 10.0 * std::log10(expected / 3.0);
    EXPECT_EQ(recordingLevel(codec), expected);
  }
}

}  // namespace
}  // namespace tonebeacon
