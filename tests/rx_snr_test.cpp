// Measurement, not a check (disabled; run it with
//   build/tonebeacon_tests --gtest_also_run_disabled_tests --gtest_filter='*SnrSweep*'):
// white noise over the full band on one microphone, 48000 Hz, mode 0, 20
// bits, no conditioning filter. SNR = mean square of the microphone's beacon
// signal over one beacon length (gaps included) / noise variance. For each
// SNR, 20 seeded trials (own code, phase and noise each); the table gives how
// many decoded to their code, and the lowest SNR down to which every step
// decoded 20 of 20.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "rx/rx.h"
#include "rx_test_support.h"

namespace tonebeacon {
namespace {

using namespace testing_rx;

int decodedTrials(float snrDb, int trials) {
  constexpr int32_t kRate = 48000;
  constexpr uint32_t kBits = 20;
  const int64_t n = recordLength(kBits, kModeStandard, kRate);
  int decoded = 0;
  for (int trial = 0; trial < trials; ++trial) {
    std::mt19937 rng(testSeed() + 1000 + static_cast<uint32_t>(trial));
    const std::string code = randomCode(kBits, rng);
    const StereoBeacon b = synthesize(kRate, kModeStandard, kBits, code);
    const SampleVector mic = loopRecording(0.6f * b.left + 0.5f * b.right, n,
                                           static_cast<int64_t>(rng() % b.left.size()));
    const float power = mic.squaredNorm() / static_cast<float>(n);
    const float sigma = std::sqrt(power / std::pow(10.0f, snrDb / 10.0f));
    BeaconCodec codec = receiverCodec(kRate, kModeStandard, {mic + whiteNoise(n, sigma, rng)});
    unsigned char payload[64] = {};
    unsigned char failed = 1;
    decodeBeacon(codec, payload, &failed, kBits, false, nullptr);
    if (failed == 0 && std::memcmp(payload, code.data(), 6) == 0) ++decoded;
  }
  return decoded;
}

TEST(SnrMeasurement, DISABLED_SnrSweep) {
  constexpr int kTrials = 20;
  float lowestClean = NAN;
  bool clean = true;
  std::printf("SNR dB   decoded of %d (seeds %u..%u)\n", kTrials, testSeed() + 1000,
              testSeed() + 1000 + kTrials - 1);
  for (float snr = 0.0f; snr >= -30.0f; snr -= 0.5f) {
    const int decoded = decodedTrials(snr, kTrials);
    std::printf("%6.1f   %d\n", snr, decoded);
    if (decoded == kTrials && clean) lowestClean = snr;
    if (decoded < kTrials) clean = false;
    if (decoded == 0) break;
  }
  std::printf("20 of 20 decode down to %.1f dB\n", lowestClean);
  RecordProperty("snr_db_20_of_20", std::to_string(lowestClean));
}

}  // namespace
}  // namespace tonebeacon
