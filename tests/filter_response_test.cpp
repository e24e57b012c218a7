// The stored filter tables against the response each must have on its own
// (the conditioning applies each table twice, doubling every dB figure).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <ostream>
#include <vector>

#include "codec/codec.h"
#include "dsp/dsp.h"

namespace tonebeacon {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kStopMarginDb = 0.5;       // a stopband peak may be this much above its figure
constexpr double kRippleMarginDb = 0.02;    // passband tolerance beyond its figure
constexpr double kValueToleranceDb = 1.0;   // prescribed values above the passband
constexpr double kLooseBelowDb = -30.0;     // prescribed values below this only stay below it
constexpr double kDeepStopLimitDb = -60.0;  // "about -80 dB" at the Nyquist frequency

struct ValueAt {
  int hz;
  double db;
};

struct ResponseTarget {
  const char* name;
  const float* taps;
  int count;
  int sampleRate;
  int stopHz;  // lower stopband 0..stopHz
  double stopPeakDb;
  int passLoHz, passHiHz;
  double rippleDb;  // passband within +-rippleDb
  std::vector<ValueAt> above;
  int flatToHz;  // 0 or: between flatLoDb and flatHiDb from passHiHz up to flatToHz
  double flatLoDb, flatHiDb;
  int secondStopHz;  // 0 or: second stopband from here to the Nyquist frequency
  double secondStopPeakDb;
  bool deepAtNyquist;  // falls to about -80 dB at the Nyquist frequency
  int32_t mode;        // whose tone plan passes through this table
};

const std::vector<ResponseTarget>& targets() {
  static const std::vector<ResponseTarget> kTargets = {
      {"lowBandFilter96k",
       kLowBandFilter96k,
       206,
       96000,
       16000,
       -34.7,
       17000,
       21000,
       0.17,
       {{22000, -0.14},
        {23000, -1.2},
        {24000, -3.8},
        {25000, -8.5},
        {26000, -15.7},
        {27000, -26.8},
        {28000, -45.6}},
       0,
       0.0,
       0.0,
       28800,
       -79.8,
       false,
       kModeStandard},
      {"lowBandFilter48k",
       kLowBandFilter48k,
       136,
       48000,
       16000,
       -36.9,
       17000,
       21000,
       0.13,
       {{22000, -1.4}, {22500, -3.9}, {23000, -9.3}, {23500, -20.4}},
       0,
       0.0,
       0.0,
       0,
       0.0,
       true,
       kModeStandard},
      {"lowBandFilter44k",
       kLowBandFilter44k,
       136,
       44100,
       16000,
       -39.5,
       17000,
       21000,
       0.1,
       {},
       22050,
       -0.16,
       0.09,
       0,
       0.0,
       false,
       kModeStandard},
      {"highBandFilter96k",
       kHighBandFilter96k,
       206,
       96000,
       37000,
       -34.5,
       38000,
       42000,
       0.17,
       {{43500, -0.8}, {45000, -4.1}, {46000, -9.4}, {47000, -20.3}},
       0,
       0.0,
       0.0,
       0,
       0.0,
       true,
       kModeHighBand},
  };
  static const std::vector<ResponseTarget> kAll = [] {
    std::vector<ResponseTarget> all = kTargets;
    // The audible band at every rate: hum and rumble stopped below 100 Hz,
    // 450-3450 Hz passed, a stopband from 3800 Hz (at 8000 Hz the passband
    // runs on to the Nyquist frequency instead).
    const struct {
      const char* name;
      const float* taps;
      int count;
      int sampleRate;
    } audible[] = {
        {"audibleFilter8k", kAudibleFilter8k, 48, 8000},
        {"audibleFilter16k", kAudibleFilter16k, 96, 16000},
        {"audibleFilter22k", kAudibleFilter22k, 132, 22050},
        {"audibleFilter24k", kAudibleFilter24k, 144, 24000},
        {"audibleFilter32k", kAudibleFilter32k, 192, 32000},
        {"audibleFilter44k", kAudibleFilter44k, 264, 44100},
        {"audibleFilter48k", kAudibleFilter48k, 288, 48000},
        {"audibleFilter96k", kAudibleFilter96k, 576, 96000},
    };
    for (const auto& a : audible) {
      const bool toNyquist = a.sampleRate == 8000;
      all.push_back({a.name,
                     a.taps,
                     a.count,
                     a.sampleRate,
                     100,
                     -36.0,
                     450,
                     3450,
                     0.15,
                     {},
                     toNyquist ? 4000 : 0,
                     -0.15,
                     0.15,
                     toNyquist ? 0 : 3800,
                     -36.0,
                     false,
                     kModeAudible});
    }
    return all;
  }();
  return kAll;
}

void PrintTo(const ResponseTarget& t, std::ostream* os) {
  *os << t.name;
}

double toDb(double magnitude) {
  return 20.0 * std::log10(magnitude);
}

// |H(f)| in dB for every whole hertz 0..fs/2 (all our rates are even), each a direct sum in double
// precision: H(f) = sum_j h[j] e^{-2 pi i f j / fs}. The phase f j / fs is
// reduced exactly in integers, so every term uses an exact table angle.
std::vector<double> magnitudeDb(const ResponseTarget& t) {
  const int fs = t.sampleRate;
  std::vector<std::complex<double>> unit(fs);
  for (int r = 0; r < fs; ++r) unit[r] = std::polar(1.0, -2.0 * kPi * r / fs);
  std::vector<double> db(fs / 2 + 1);
  for (int f = 0; f <= fs / 2; ++f) {
    std::complex<double> sum = 0.0;
    for (int j = 0; j < t.count; ++j) {
      const long long phase = (static_cast<long long>(f) * j) % fs;
      sum += static_cast<double>(t.taps[j]) * unit[static_cast<size_t>(phase)];
    }
    db[f] = toDb(std::abs(sum));
  }
  return db;
}

double maxOver(const std::vector<double>& db, int lo, int hi) {
  return *std::max_element(db.begin() + lo, db.begin() + hi + 1);
}
double minOver(const std::vector<double>& db, int lo, int hi) {
  return *std::min_element(db.begin() + lo, db.begin() + hi + 1);
}

class FilterResponse : public ::testing::TestWithParam<ResponseTarget> {};

TEST_P(FilterResponse, IsEvenAntisymmetricAndSumsToZero) {
  const ResponseTarget& t = GetParam();
  ASSERT_EQ(t.count % 2, 0);
  double sum = 0.0;
  for (int j = 0; j < t.count; ++j) {
    EXPECT_EQ(t.taps[t.count - 1 - j], -t.taps[j]) << "j = " << j;
    sum += t.taps[j];
  }
  EXPECT_NEAR(sum, 0.0, 1e-6);
  // Largest taps in the middle: within a quarter period of the passband's
  // centre (the taps oscillate at it), and two taps.
  int largest = 0;
  for (int j = 1; j < t.count; ++j)
    if (std::fabs(t.taps[j]) > std::fabs(t.taps[largest])) largest = j;
  const int quarter = t.sampleRate / (2 * (t.passLoHz + t.passHiHz));
  EXPECT_GE(largest, t.count / 2 - 2 - quarter);
  EXPECT_LE(largest, t.count / 2 + 1 + quarter);
}

TEST_P(FilterResponse, LowerStopbandPeakAndPassbandRipple) {
  const ResponseTarget& t = GetParam();
  const std::vector<double> db = magnitudeDb(t);
  EXPECT_LE(maxOver(db, 0, t.stopHz), t.stopPeakDb + kStopMarginDb);
  EXPECT_LE(db[t.stopHz], t.stopPeakDb + kStopMarginDb);
  const double limit = t.rippleDb + kRippleMarginDb;
  EXPECT_LE(maxOver(db, t.passLoHz, t.passHiHz), limit);
  EXPECT_GE(minOver(db, t.passLoHz, t.passHiHz), -limit);
  EXPECT_GE(db[t.passLoHz], -limit);
}

TEST_P(FilterResponse, EquiripplePeaksOfStopbandAndPassbandAgree) {
  // Equal weights on both bands: the two largest deviations within 5 percent.
  const ResponseTarget& t = GetParam();
  const std::vector<double> db = magnitudeDb(t);
  const double stop = std::pow(10.0, maxOver(db, 0, t.stopHz) / 20.0);
  const double pass = std::max(std::pow(10.0, maxOver(db, t.passLoHz, t.passHiHz) / 20.0) - 1.0,
                               1.0 - std::pow(10.0, minOver(db, t.passLoHz, t.passHiHz) / 20.0));
  EXPECT_NEAR(stop / pass, 1.0, 0.05) << "stopband " << stop << ", passband " << pass;
}

TEST_P(FilterResponse, ValuesAboveThePassband) {
  const ResponseTarget& t = GetParam();
  const std::vector<double> db = magnitudeDb(t);
  for (const ValueAt& v : t.above) {
    SCOPED_TRACE(v.hz);
    if (v.db > kLooseBelowDb) {
      EXPECT_NEAR(db[v.hz], v.db, kValueToleranceDb);
    } else {
      EXPECT_LT(db[v.hz], kLooseBelowDb);
    }
  }
  if (t.flatToHz != 0) {
    EXPECT_LE(maxOver(db, t.passHiHz, t.flatToHz), t.flatHiDb + kRippleMarginDb);
    EXPECT_GE(minOver(db, t.passHiHz, t.flatToHz), t.flatLoDb - kRippleMarginDb);
  }
  if (t.secondStopHz != 0) {
    EXPECT_LE(maxOver(db, t.secondStopHz, t.sampleRate / 2), t.secondStopPeakDb + kStopMarginDb);
  }
  if (t.deepAtNyquist) {
    EXPECT_LE(db[t.sampleRate / 2], kDeepStopLimitDb);
  }
}

// Between the passband and the Nyquist frequency the response never rises
// above the passband: a transition band left free can swell by tens of dB
// and amplify what lies there.
TEST_P(FilterResponse, NothingAboveThePassbandRisesOverIt) {
  const ResponseTarget& t = GetParam();
  const std::vector<double> db = magnitudeDb(t);
  EXPECT_LE(maxOver(db, t.passHiHz, t.sampleRate / 2), t.rippleDb + kRippleMarginDb);
}

TEST_P(FilterResponse, EveryToneOfTheTonePlanIsInsideThePassbandRipple) {
  const ResponseTarget& t = GetParam();
  const std::vector<double> db = magnitudeDb(t);
  BeaconCodec codec;
  constructCodec(codec, t.mode);
  for (int k = 0; k < kToneCount; ++k) {
    SCOPED_TRACE(codec.toneHz[k]);
    ASSERT_GE(codec.toneHz[k], t.passLoHz);
    ASSERT_LE(codec.toneHz[k], t.passHiHz);
    EXPECT_LE(std::fabs(db[codec.toneHz[k]]), t.rippleDb);
  }
}

INSTANTIATE_TEST_SUITE_P(StoredTables, FilterResponse, ::testing::ValuesIn(targets()),
                         [](const ::testing::TestParamInfo<ResponseTarget>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tonebeacon
