// Tone measurement: sliding pilot energy, Goertzel magnitudes, floor level,
// and the fast kernels against their straightforward references.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "dsp/tone_kernels.h"
#include "isa_variants.h"
#include "rx/acquisition.h"
#include "rx_test_support.h"

namespace tonebeacon {
namespace {

using testing_rx::testSeed;
using testing_support::availableIsas;

// Uniform noise between -scale and scale. The generator is local, so the same seed and length give
// the same samples again.
SampleVector noise(Eigen::Index n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  SampleVector v(n);
  for (Eigen::Index i = 0; i < n; ++i) v[i] = u(rng);
  return v;
}

// A window is 0.04 s x 48000 Hz = 1920 samples, in which 18000 Hz makes 720 whole cycles. The sum
// over the window then has magnitude a x 1920 / 2 = 672, and the energy is its square, 451584,
// wherever the window starts.
TEST(SlidingPilotEnergy, CosineOnABinGivesAWindowSquared) {
  const int32_t fs = 48000;
  const float a = 0.7f;
  SampleVector x(10000);
  for (Eigen::Index t = 0; t < x.size(); ++t) {
    x[t] = a * static_cast<float>(std::cos(2 * M_PI * 18000.0 * t / fs));  // 720 cycles per 1920
  }
  const SampleVector e = slidingPilotEnergy(x, fs, 0.04f, 18000, 18097);
  // One entry per window start, but one fewer than the number of windows that fit: 10000 - 1920 =
  // 8080, not 8081.
  ASSERT_EQ(e.size(), 10000 - 1920);
  // Counts the 18000 Hz tone alone. The other pilot lies 97 x 0.04 = 3.88 bins away, where an
  // unweighted window lets through about 0.03 of the amplitude, or 0.0009 of the energy, which the
  // tolerance of 3e-3 covers.
  const float expected = (a * 1920.0f / 2.0f) * (a * 1920.0f / 2.0f);
  for (Eigen::Index i = 0; i < e.size(); i += 97) EXPECT_NEAR(e[i] / expected, 1.0f, 3e-3) << i;
  // The stride of 97 stops at entry 8051, so the last entry, 8079, needs its own check.
  EXPECT_NEAR(e[e.size() - 1] / expected, 1.0f, 3e-3);
}

// A recording exactly one window long gives no entry; one more sample gives the first. A rate of 0
// must also give an empty result.
TEST(SlidingPilotEnergy, NoFullWindowGivesNothing) {
  EXPECT_EQ(slidingPilotEnergy(SampleVector::Ones(1920), 48000, 0.04f, 18000, 18097).size(), 0);
  EXPECT_EQ(slidingPilotEnergy(SampleVector::Ones(1921), 48000, 0.04f, 18000, 18097).size(), 1);
  EXPECT_EQ(slidingPilotEnergy(SampleVector::Ones(100), 0, 0.04f, 18000, 18097).size(), 0);
}

// The fast kernel shares the tone phases between channels, keeps its
// products in a ring and evaluates cos and sin by its own reduction: it must
// give the same bits as the one-sample-at-a-time reference.
TEST(SlidingPilotEnergy, FastKernelMatchesTheReferenceBitForBit) {
  // The lengths range from a single entry (1921 samples for a window of 1920) to 377280 entries.
  // 0.026 s at 44100 Hz is 1146.6 samples, so the fast kernel and the reference must also agree on
  // how a fractional window length is made whole.
  struct Case {
    int32_t rate;
    float seconds;
    int32_t f1, f2;
    Eigen::Index length;
  } cases[] = {
      {48000, 0.04f, 18000, 18097, 46080},  {44100, 0.04f, 18000, 18097, 50000},
      {44100, 0.026f, 18000, 18097, 20000}, {96000, 0.04f, 39000, 39097, 178560},
      {96000, 0.08f, 18000, 18097, 384960}, {48000, 0.04f, 18064, 18162, 30000},
      {48000, 0.04f, 17935, 18031, 3000},   {48000, 0.04f, 18000, 18097, 1921},
  };
  uint32_t seed = testSeed();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.rate << " Hz, " << c.seconds << " s, " << c.f1 << " Hz, seed " << seed);
    // The seed advances only after the trace message has recorded it, so a failure reports the
    // seed that made its noise.
    const SampleVector x = noise(c.length, seed++);
    const SampleVector reference = slidingPilotEnergyReference(x, c.rate, c.seconds, c.f1, c.f2);
    EXPECT_EQ(slidingPilotEnergy(x, c.rate, c.seconds, c.f1, c.f2), reference);
    for (const Isa isa : availableIsas()) {
      SCOPED_TRACE(isaName(isa));
      const float* data = x.data();
      SampleVector fast;
      slidingPilotEnergies(&data, 1, x.size(), c.rate, c.seconds, c.f1, c.f2, &fast, isa);
      ASSERT_EQ(fast.size(), reference.size());
      // Differences are counted and checked once, so a broken kernel reports one number instead of
      // a failure for each entry.
      Eigen::Index differing = 0;
      for (Eigen::Index i = 0; i < fast.size(); ++i) differing += fast[i] != reference[i];
      EXPECT_EQ(differing, 0);
    }
  }
}

TEST(SlidingPilotEnergy, SeveralStretchesAtOnceEqualOneByOne) {
  const Eigen::Index m = 9000;
  std::vector<SampleVector> x;
  // The amplitudes differ widely, from 0.001 for the first stretch to about 3 for the last, so a
  // mix-up between stretches processed together would change the results.
  for (uint32_t k = 0; k < 4; ++k) x.push_back(noise(m, testSeed() + 10 + k, 1e-3f + k));
  const float* data[4] = {x[0].data(), x[1].data(), x[2].data(), x[3].data()};
  SampleVector together[4];
  slidingPilotEnergies(data, 4, m, 44100, 0.04f, 18000, 18097, together);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(together[k], slidingPilotEnergy(x[k], 44100, 0.04f, 18000, 18097)) << k;
  }
}

// The search keeps only running-sum checkpoints and the peak; any entry it
// recomputes must be the energy the scan saw, bit for bit.
TEST(SlidingPilotEnergy, ScanRecomputesEveryEntryAndFindsTheFirstPeak) {
  const Eigen::Index m = 7000;
  // Runs one stretch alone, a partly filled group, four, and one more than four.
  for (int stretches : {1, 3, 4, 5}) {
    SCOPED_TRACE(stretches);
    std::vector<SampleVector> x;
    std::vector<const float*> data;
    for (int k = 0; k < stretches; ++k) {
      x.push_back(noise(m, testSeed() + 30 + k));
      if (k == 2) x.back().setZero();  // all energies equal: the first is the peak
      // The pointers are taken while x is still growing. They stay valid because a dynamic Eigen
      // vector keeps its heap buffer when the std::vector moves it to new storage.
      data.push_back(x.back().data());
    }
    for (const Isa isa : availableIsas()) {
      SCOPED_TRACE(isaName(isa));
      std::vector<SearchEnergy> scans(stretches);
      std::vector<SampleVector> energies(stretches);
      scanPilotEnergy(data.data(), stretches, m, 48000, 0.04f, 18000, 18097, scans.data(),
                      energies.data(), isa);
      for (int k = 0; k < stretches; ++k) {
        const SampleVector& e = energies[k];
        ASSERT_EQ(scans[k].size, m - 1920);
        EXPECT_EQ(e, slidingPilotEnergy(x[k], 48000, 0.04f, 18000, 18097));
        EXPECT_EQ(scans[k].peak, firstMaxIndex(e.data(), static_cast<int>(e.size())));
        for (Eigen::Index i = 0; i < e.size(); ++i) {
          // Checks a sample of the entries: multiples of 61, the entries at, just before and just
          // after each multiple of 64, and the last one. Of the 5080 entries, the last (5079) is
          // reached only through its own condition.
          if (i % 61 != 0 && i % 64 > 1 && i % 64 != 63 && i != e.size() - 1) continue;
          ASSERT_EQ(scans[k].at(i), e[i]) << "stretch " << k << ", entry " << i;
        }
      }
    }
  }
}

// Every argument the beacon search forms, t x w for t below 420000 (longer
// than the longest search segment) at every rate and pilot tone.
TEST(SinCos, MatchesCorrectlyRoundedValuesOverTheSearchArguments) {
  const int count = 420000;
  std::vector<float> arguments(count), c(count), s(count), fastC(count), fastS(count);
  for (int32_t rate : {44100, 48000, 96000}) {
    for (int32_t tone : {17935, 18000, 18097, 18162, 39000, 39097}) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, tone " << tone);
      // The step is computed in double and rounded once to single; the product with t below is
      // then taken in single precision. The largest argument, for 39097 Hz at 44100 Hz, is about
      // 2.3 million radians.
      const float w = static_cast<float>((tone * 6.283185307179586) / rate);
      for (int t = 0; t < count; ++t) {
        arguments[t] = static_cast<float>(t) * w;
        c[t] = cosSingle(arguments[t]);
        s[t] = sinSingle(arguments[t]);
      }
      for (const Isa isa : availableIsas()) {
        SCOPED_TRACE(isaName(isa));
        sinCosArguments(arguments.data(), count, fastC.data(), fastS.data(), isa);
        int differing = 0;
        // Cosine and sine count separately, so one argument can add two differences.
        for (int t = 0; t < count; ++t) differing += (fastC[t] != c[t]) + (fastS[t] != s[t]);
        EXPECT_EQ(differing, 0);
      }
    }
  }
}

TEST(SinCos, HugeAndNonFiniteArgumentsTakeTheLibrary) {
  // The ordinary 0.5 shares the call with the exceptional values and must still come out exact
  // beside them.
  const float a[5] = {3.0e7f, -1.0e9f, INFINITY, NAN, 0.5f};
  for (const Isa isa : availableIsas()) {
    SCOPED_TRACE(isaName(isa));
    float c[5], s[5];
    sinCosArguments(a, 5, c, s, isa);
    for (int i = 0; i < 5; ++i) {
      // NaN never compares equal, even to itself, so an argument whose reference cosine is NaN is
      // checked with isnan instead.
      if (std::isnan(cosSingle(a[i]))) {
        EXPECT_TRUE(std::isnan(c[i])) << i;
        continue;
      }
      EXPECT_EQ(c[i], cosSingle(a[i])) << i;
      EXPECT_EQ(s[i], sinSingle(a[i])) << i;
    }
  }
}

// |sum x[t] e^(-i 2 pi k t / N)| in double.
double dftMagnitude(const SampleVector& x, double bin) {
  std::complex<double> sum = 0.0;
  const double n = static_cast<double>(x.size());
  for (Eigen::Index t = 0; t < x.size(); ++t) {
    // Sums the definition term by term, with no recurrence whose rounding could build up, and
    // accepts fractional bins.
    sum += static_cast<double>(x[t]) * std::polar(1.0, -2.0 * M_PI * bin * t / n);
  }
  return std::abs(sum);
}

TEST(ToneMagnitudes, CosineOnItsBinAndHalfABinAway) {
  const int n = 1920;
  SampleVector x(n);
  for (int t = 0; t < n; ++t) x[t] = static_cast<float>(std::cos(2 * M_PI * 5.0 * t / n));
  SampleVector bins(2);
  bins << 5.0f, 5.5f;
  const SampleVector m = toneMagnitudes(x, bins);
  EXPECT_NEAR(m[0], n / 2.0f, n / 2.0f * 1e-4f);
  // On its bin the cosine gives n / 2 = 960. Half a bin away about 611 remains, between the limits
  // of 768 and 480.
  EXPECT_LT(m[1], 0.8f * n / 2.0f);
  EXPECT_GT(m[1], 0.5f * n / 2.0f);  // about 2 / pi of it
  EXPECT_NEAR(m[1], dftMagnitude(x, 5.5), 1e-3 * n);
}

TEST(ToneMagnitudes, ZerosGiveZeros) {
  SampleVector bins(3);
  bins << 720.0f, 723.88f, 0.0f;
  EXPECT_EQ(toneMagnitudes(SampleVector::Zero(1920), bins), SampleVector::Zero(3));
  // An empty window still gives one value per bin, each of them zero.
  EXPECT_EQ(toneMagnitudes(SampleVector(), bins), SampleVector::Zero(3));
}

TEST(ToneMagnitudes, AgreesWithTheTransformAtFractionalBins) {
  const SampleVector x = noise(1764, testSeed() + 3);
  SampleVector bins(4);
  bins << 720.0f, 727.76f, 786.1234f, 3.3f;
  const SampleVector m = toneMagnitudes(x, bins);
  // The tolerance is absolute. Noise of this length typically has a magnitude of about 24 (the
  // square root of 1764 / 3), so 0.02 is roughly a thousandth of it.
  for (int b = 0; b < 4; ++b) EXPECT_NEAR(m[b], dftMagnitude(x, bins[b]), 0.02) << b;
}

// Every variant, for one window and for several at once (up to four per
// pass, and beyond).
TEST(ToneMagnitudes, VectorKernelMatchesTheOneBinRecurrenceBitForBit) {
  uint32_t seed = testSeed() + 20;
  for (int n : {1, 2, 3, 1146, 1920, 3840}) {
    for (int binCount : {1, 2, 16, 18, 30}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << ", bins " << binCount << ", seed " << seed);
      constexpr int kWindows = 6;
      std::vector<SampleVector> x;
      std::vector<const float*> data;
      for (int w = 0; w < kWindows; ++w) {
        x.push_back(noise(n, seed++));
        data.push_back(x.back().data());
      }
      // Moves noise from -1..1 to 0..2 and scales it, giving fractional bins between 0 and 800.
      // For the shortest windows many of these lie beyond n, which the recurrence must handle in
      // the same way.
      const SampleVector bins = (noise(binCount, seed++) + SampleVector::Ones(binCount)) * 400.0f;
      std::vector<SampleVector> reference;
      for (const SampleVector& window : x)
        reference.push_back(toneMagnitudesReference(window, bins));
      EXPECT_EQ(toneMagnitudes(x[0], bins), reference[0]);
      for (const Isa isa : availableIsas()) {
        for (int windows : {1, 3, 4, 6}) {
          SCOPED_TRACE(::testing::Message() << isaName(isa) << ", " << windows << " windows");
          std::vector<float> out(static_cast<size_t>(windows) * binCount);
          toneMagnitudesOfWindows(data.data(), windows, n, bins.data(), binCount, out.data(), isa);
          for (int w = 0; w < windows; ++w) {
            // The output holds all bins of window 0, then all bins of window 1, and so on, so
            // window w starts at w x binCount.
            const Eigen::Map<const SampleVector> fast(out.data() + w * binCount, binCount);
            EXPECT_EQ(fast, reference[w]) << "window " << w;
          }
        }
      }
    }
  }
}

// Every variant, each window at its own bin, plain and weighted, for fewer
// windows than a pass holds and for more than one pass.
TEST(ToneMagnitudes, EachWindowAtItsOwnBinMatchesTheOneBinRecurrenceBitForBit) {
  uint32_t seed = testSeed() + 40;
  for (int n : {1, 2, 1146, 1920}) {
    for (int count : {1, 7, 9, 24, 53}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << ", windows " << count << ", seed " << seed);
      std::vector<SampleVector> x;
      std::vector<const float*> data;
      std::vector<float> bins;
      for (int w = 0; w < count; ++w) {
        x.push_back(noise(n, seed++));
        data.push_back(x.back().data());
        bins.push_back(400.0f * (1.0f + noise(1, seed++)[0]));
      }
      const SampleVector weights = noise(n, seed++);
      for (const bool weighted : {false, true}) {
        std::vector<float> reference;
        for (int w = 0; w < count; ++w) {
          // The reference multiplies the samples by the weights first and measures the product, so
          // the kernel's own weighting must round in the same way. The explicit SampleVector gives
          // both branches of the conditional the same type, as cwiseProduct alone yields an
          // unevaluated expression.
          const SampleVector window =
              weighted ? SampleVector(x[static_cast<size_t>(w)].cwiseProduct(weights))
                       : x[static_cast<size_t>(w)];
          reference.push_back(
              toneMagnitudesReference(window, SampleVector::Constant(1, bins[w]))[0]);
        }
        for (const Isa isa : availableIsas()) {
          SCOPED_TRACE(::testing::Message() << isaName(isa) << (weighted ? ", weighted" : ""));
          // Filled with -1, which no magnitude can equal, so an entry the kernel skipped shows up
          // in the comparison.
          std::vector<float> out(static_cast<size_t>(count), -1.0f);
          // A null weight pointer selects the plain measurement.
          toneMagnitudesEach(data.data(), bins.data(), count, n,
                             weighted ? weights.data() : nullptr, out.data(), isa);
          EXPECT_EQ(out, reference);
        }
      }
    }
  }
}

TEST(FloorLevel, MeanOfTheThreeSmallest) {
  SampleVector v(8);
  v << 5, 1, 3, 1, 7, 2, 9, 4;
  const SampleVector copy = v;
  // The value 1 occurs twice and both count: the three smallest are 1, 1 and 2, not 1, 2 and 3.
  EXPECT_EQ(floorLevel(v), 1.3333334f);  // (1 + 1 + 2) x 0.33333334
  EXPECT_EQ(v, copy) << "taken by value";

  for (float value : {0.0f, 1.0f, 3.7f, 1e-20f, 12345.678f}) {
    // For equal entries the level must return the value itself to within about one
    // single-precision rounding step. At 0 the tolerance is 0 too, so the result must be exactly
    // zero.
    const float f = floorLevel(SampleVector::Constant(8, value));
    EXPECT_NEAR(f, value, std::fabs(value) * 1.2e-7f) << value;
  }
  // Three entries are just enough: all of them enter the mean, (9 + 6 + 3) / 3 = 6, whatever their
  // order.
  SampleVector three(3);
  three << 9, 6, 3;
  EXPECT_EQ(floorLevel(three), 18.0f * 0.33333334f);
}

}  // namespace
}  // namespace tonebeacon
