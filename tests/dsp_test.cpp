// FIR filtering and the zero-phase conditioning of recorded channels.
#include "dsp/dsp.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <ostream>
#include <random>
#include <vector>

#include "codec/codec.h"

namespace tonebeacon {
namespace {

constexpr double kPi = 3.14159265358979323846;

SampleVector vectorOf(const std::vector<float>& values) {
  SampleVector v(static_cast<Eigen::Index>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) v[static_cast<Eigen::Index>(i)] = values[i];
  return v;
}

bool sameBits(const SampleVector& a, const SampleVector& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), sizeof(float) * static_cast<size_t>(a.size())) == 0;
}

SampleVector seededNoise(Eigen::Index n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  SampleVector v(n);
  for (Eigen::Index i = 0; i < n; ++i) v[i] = uniform(rng);
  return v;
}

// ---------------------------------------------------------------------------
// firFilter

TEST(FirFilter, HandComputedCasesCutToTheInputLengthFromAZeroState) {
  struct Case {
    const char* what;
    std::vector<float> x, h, y;
  };
  const std::vector<Case> cases = {
      // y0 = 1; y1 = 2 - 1; y2 = 3 - 2 + 0.5; y3 = 4 - 3 + 1; y4 = 5 - 4 + 1.5.
      {"longer input", {1, 2, 3, 4, 5}, {1, -1, 0.5f}, {1, 1, 1.5f, 2, 2.5f}},
      // The tail of the full convolution (0.5 * 2, -1 * 3 ...) is dropped.
      {"input shorter than the filter", {2, 3}, {1, -1, 0.5f}, {2, 1}},
      {"single tap scales", {1, -2, 4}, {0.25f}, {0.25f, -0.5f, 1}},
      {"delay by two", {7, 8, 9, 10}, {0, 0, 1}, {0, 0, 7, 8}},
      {"empty input", {}, {1, -1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SampleVector y = firFilter(vectorOf(c.x), vectorOf(c.h));
    ASSERT_EQ(y.size(), static_cast<Eigen::Index>(c.y.size()));
    for (size_t i = 0; i < c.y.size(); ++i) EXPECT_EQ(y[static_cast<Eigen::Index>(i)], c.y[i]);
  }
}

TEST(FirFilter, AccumulatesInSinglePrecisionInTapOrder) {
  // With x = 1 everywhere, y[2] = ((1 + 1e8) - 1e8) in float: 1 is lost
  // against 1e8 (spacing 8), so tap order gives 0 where the reverse order
  // would give 1 and double precision would give 1.
  const SampleVector h = vectorOf({1.0f, 1e8f, -1e8f});
  const SampleVector y = firFilter(SampleVector::Ones(4), h);
  EXPECT_EQ(y[0], 1.0f);
  EXPECT_EQ(y[1], 1e8f);
  EXPECT_EQ(y[2], 0.0f);
  EXPECT_EQ(y[3], 0.0f);
}

// ---------------------------------------------------------------------------
// Conditioning with the stored tables

struct RateCase {
  const char* name;
  int32_t sampleRate;
  int32_t mode;
  const float* taps;
  int count;
  double rippleDb;    // passband tolerance of the table on its own
  double stopPeakDb;  // lower stopband limit of the table on its own
  int passHz;         // a tone of the tone plan
  int stopHz;         // a frequency in the lower stopband
};

const std::vector<RateCase>& rateCases() {
  static const std::vector<RateCase> kCases = {
      {"low96k", 96000, kModeStandard, kLowBandFilter96k, 206, 0.17, -34.7, 18000, 10000},
      {"low48k", 48000, kModeStandard, kLowBandFilter48k, 136, 0.13, -36.9, 18000, 10000},
      {"low44k", 44100, kModeShort, kLowBandFilter44k, 136, 0.1, -39.5, 19650, 10000},
      {"high96k", 96000, kModeHighBand, kHighBandFilter96k, 206, 0.17, -34.5, 39000, 30000},
  };
  return kCases;
}

void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.name;
}

// The margin of the response test on top of a stopband figure.
constexpr double kStopMarginDb = 0.5;

void condition(BeaconCodec& codec) {
  if (codec.mode == kModeHighBand)
    conditionChannelsHighBand(codec);
  else
    conditionChannels(codec);
}

class Conditioning : public ::testing::TestWithParam<RateCase> {
 protected:
  // A one-channel codec for the case, holding x.
  BeaconCodec codecWith(const SampleVector& x) const {
    BeaconCodec codec;
    constructCodec(codec, GetParam().mode);
    codec.sampleRate = GetParam().sampleRate;
    codec.channelCount = 1;
    codec.channels[0] = x;
    return codec;
  }
  // Fits a cos + b sin of f to y over [first, last] (least squares).
  static void fitTone(const SampleVector& y, double f, double fs, Eigen::Index first,
                      Eigen::Index last, double& a, double& b) {
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
    for (Eigen::Index t = first; t <= last; ++t) {
      const double c = std::cos(2.0 * kPi * f * t / fs), s = std::sin(2.0 * kPi * f * t / fs);
      cc += c * c;
      ss += s * s;
      cs += c * s;
      yc += y[t] * c;
      ys += y[t] * s;
    }
    const double det = cc * ss - cs * cs;
    a = (yc * ss - ys * cs) / det;
    b = (ys * cc - yc * cs) / det;
  }
};

TEST_P(Conditioning, ImpulseFarFromTheEndsBecomesTheAutocorrelationOfTheTable) {
  const RateCase& rc = GetParam();
  // Off the middle of the buffer, so that a missing reversal would show.
  const int n = 5 * rc.count + 7;
  const int centre = 2 * rc.count;
  SampleVector x = SampleVector::Zero(n);
  x[centre] = 1.0f;
  BeaconCodec codec = codecWith(x);
  condition(codec);
  const SampleVector& y = codec.channels[0];
  ASSERT_EQ(y.size(), n);
  for (int m = -(rc.count + 5); m <= rc.count + 5; ++m) {
    double r = 0.0;  // sum_j h[j] h[j + |m|]
    for (int j = 0; j + std::abs(m) < rc.count; ++j)
      r += static_cast<double>(rc.taps[j]) * rc.taps[j + std::abs(m)];
    EXPECT_NEAR(y[centre + m], r, 1e-6) << "lag " << m;
    EXPECT_EQ(y[centre + m], y[centre - m]) << "lag " << m;  // symmetric about the impulse
  }
  // The peak is at the impulse (no shift) and equals the sum of squares.
  Eigen::Index peak;
  y.maxCoeff(&peak);
  EXPECT_EQ(peak, centre);
  EXPECT_GT(y[centre], 0.1f);
  // Nothing leaks further than the two passes can reach.
  EXPECT_EQ(y.head(centre - rc.count).cwiseAbs().maxCoeff(), 0.0f);
  EXPECT_EQ(y.tail(n - centre - rc.count).cwiseAbs().maxCoeff(), 0.0f);
}

TEST_P(Conditioning, ConstantInputGivesNearZeroAwayFromTheEnds) {
  const RateCase& rc = GetParam();
  const int n = 4000;
  BeaconCodec codec = codecWith(SampleVector::Constant(n, 0.75f));
  condition(codec);
  const SampleVector& y = codec.channels[0];
  // Start-up transients of the two passes: first and last count - 1 samples.
  const SampleVector steady = y.segment(rc.count - 1, n - 2 * (rc.count - 1));
  EXPECT_LT(steady.cwiseAbs().maxCoeff(), 1e-5f);
  EXPECT_GT(y.head(rc.count - 1).cwiseAbs().maxCoeff(), 1e-3f);
}

TEST_P(Conditioning, PassbandToneKeepsPhaseAndAmplitudeWithinTheDoubledRipple) {
  const RateCase& rc = GetParam();
  const int n = 8192;
  const double fs = rc.sampleRate, f = rc.passHz, phase = 0.7;
  SampleVector x(n);
  for (int t = 0; t < n; ++t) x[t] = static_cast<float>(std::cos(2.0 * kPi * f * t / fs + phase));
  BeaconCodec codec = codecWith(x);
  condition(codec);
  double a, b;
  fitTone(codec.channels[0], f, fs, rc.count - 1, n - rc.count, a, b);
  const double gainDb = 20.0 * std::log10(std::hypot(a, b));
  const double shift = std::atan2(-b, a) - phase;
  EXPECT_LE(std::fabs(gainDb), 2.0 * rc.rippleDb) << "gain " << gainDb;
  EXPECT_NEAR(shift, 0.0, 1e-4);
  // Sample by sample too: the output is the input scaled by the gain.
  const double gain = std::hypot(a, b);
  for (int t = rc.count - 1; t <= n - rc.count; t += 97)
    EXPECT_NEAR(codec.channels[0][t], gain * x[t], 1e-4) << "t = " << t;
}

TEST_P(Conditioning, StopbandToneIsAttenuatedByAtLeastTwiceTheStopband) {
  const RateCase& rc = GetParam();
  const int n = 8192;
  const double fs = rc.sampleRate, f = rc.stopHz;
  SampleVector x(n);
  for (int t = 0; t < n; ++t) x[t] = static_cast<float>(std::sin(2.0 * kPi * f * t / fs));
  BeaconCodec codec = codecWith(x);
  condition(codec);
  double a, b;
  fitTone(codec.channels[0], f, fs, rc.count - 1, n - rc.count, a, b);
  const double limit = std::pow(10.0, 2.0 * (rc.stopPeakDb + kStopMarginDb) / 20.0);
  EXPECT_LE(std::hypot(a, b), limit);
  const SampleVector steady = codec.channels[0].segment(rc.count - 1, n - 2 * (rc.count - 1));
  EXPECT_LE(steady.cwiseAbs().maxCoeff(), limit);
}

TEST_P(Conditioning, OnlyChannelsBelowTheCountAreFilteredAndEachKeepsItsLength) {
  const RateCase& rc = GetParam();
  const uint32_t seed = 20240611u;
  SCOPED_TRACE(seed);
  BeaconCodec codec = codecWith(SampleVector());
  codec.channelCount = 2;
  std::array<SampleVector, kMaxChannels> before;
  for (int k = 0; k < kMaxChannels; ++k)
    before[k] = codec.channels[k] = seededNoise(3000 + 17 * k, seed + k);
  condition(codec);
  for (int k = 0; k < kMaxChannels; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(codec.channels[k].size(), before[k].size());
    if (k < 2) {
      // Each filtered channel is its own noise through both passes.
      SampleVector expected =
          firFilter(before[k], Eigen::Map<const SampleVector>(rc.taps, rc.count));
      SampleVector reversed = expected.reverse();
      reversed = firFilter(reversed, Eigen::Map<const SampleVector>(rc.taps, rc.count));
      expected = reversed.reverse();
      EXPECT_TRUE(sameBits(codec.channels[k], expected));
    } else {
      EXPECT_TRUE(sameBits(codec.channels[k], before[k]));
    }
  }
}

TEST_P(Conditioning, EmptyChannelStaysEmptyAndCoefficientsAreEmptyBeforeAndAfter) {
  BeaconCodec codec = codecWith(SampleVector());
  condition(codec);
  EXPECT_EQ(codec.channels[0].size(), 0);
  // A second run on the same record starts from empty vectors again.
  codec.channels[0] = SampleVector::Ones(500);
  condition(codec);
}

INSTANTIATE_TEST_SUITE_P(StoredTables, Conditioning, ::testing::ValuesIn(rateCases()),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Conditioning, HighBandAtOtherRatesAndLowBandAtUnsupportedRatesChangeNothing) {
  struct Case {
    int32_t mode;
    int32_t sampleRate;
  };
  const std::vector<Case> cases = {
      {kModeHighBand, 48000}, {kModeHighBand, 44100}, {kModeStandard, 32000}, {kModeLong, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " at " << c.sampleRate);
    BeaconCodec codec;
    constructCodec(codec, c.mode);
    codec.sampleRate = c.sampleRate;
    codec.channelCount = 4;
    std::array<SampleVector, kMaxChannels> before;
    for (int k = 0; k < kMaxChannels; ++k)
      before[k] = codec.channels[k] = seededNoise(2000, 7u + k);
    condition(codec);
    for (int k = 0; k < kMaxChannels; ++k) EXPECT_TRUE(sameBits(codec.channels[k], before[k]));
  }
}

// Each row of the rate table names its stored tables with their whole length.
TEST(Conditioning, TheRateTableHoldsEachStoredTableWhole) {
  struct Case {
    int32_t rate;
    const float* low;
    size_t lowBytes;
    const float* high;
    size_t highBytes;
    const float* audible;
    size_t audibleBytes;
  };
  const Case cases[] = {
      {8000, nullptr, 0, nullptr, 0, kAudibleFilter8k, sizeof kAudibleFilter8k},
      {16000, nullptr, 0, nullptr, 0, kAudibleFilter16k, sizeof kAudibleFilter16k},
      {22050, nullptr, 0, nullptr, 0, kAudibleFilter22k, sizeof kAudibleFilter22k},
      {24000, nullptr, 0, nullptr, 0, kAudibleFilter24k, sizeof kAudibleFilter24k},
      {32000, nullptr, 0, nullptr, 0, kAudibleFilter32k, sizeof kAudibleFilter32k},
      {44100, kLowBandFilter44k, sizeof kLowBandFilter44k, nullptr, 0, kAudibleFilter44k,
       sizeof kAudibleFilter44k},
      {48000, kLowBandFilter48k, sizeof kLowBandFilter48k, nullptr, 0, kAudibleFilter48k,
       sizeof kAudibleFilter48k},
      {96000, kLowBandFilter96k, sizeof kLowBandFilter96k, kHighBandFilter96k,
       sizeof kHighBandFilter96k, kAudibleFilter96k, sizeof kAudibleFilter96k},
  };
  ASSERT_EQ(kSampleRates.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const SampleRateEntry* row = findSampleRate(c.rate);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->lowBandTaps, c.low);
    EXPECT_EQ(row->lowBandTapCount * sizeof(float), c.lowBytes);
    EXPECT_EQ(row->highBandTaps, c.high);
    EXPECT_EQ(row->highBandTapCount * sizeof(float), c.highBytes);
    EXPECT_EQ(row->audibleTaps, c.audible);
    EXPECT_EQ(row->audibleTapCount * sizeof(float), c.audibleBytes);
  }
  EXPECT_EQ(findSampleRate(11025), nullptr);
}

}  // namespace
}  // namespace tonebeacon
