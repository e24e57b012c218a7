// The decode driver end to end: beacons from the sending pipeline, looped,
// cut to one beacon length and mixed into microphones, decode to their code.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "rx/driver.h"
#include "rx_test_support.h"

namespace tonebeacon {
namespace {

using namespace testing_rx;

struct RoundTripCase {
  int32_t rate;
  int32_t mode;
  uint32_t bits;
};

std::vector<RoundTripCase> roundTripCases() {
  std::vector<RoundTripCase> cases;
  for (int32_t rate : {44100, 48000, 96000}) {
    for (int32_t mode : {0, 1, 2, 3}) {
      if (mode == 3 && rate != 96000) continue;
      for (uint32_t bits : kPayloadLengths) cases.push_back({rate, mode, bits});
    }
  }
  return cases;
}

std::string caseName(const ::testing::TestParamInfo<RoundTripCase>& info) {
  return std::to_string(info.param.rate) + "Hz_mode" + std::to_string(info.param.mode) + "_" +
         std::to_string(info.param.bits) + "bits";
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// One and two microphones, each hearing both loudspeakers with its own gains,
// and the two loudspeakers recorded apart.
TEST_P(RoundTrip, DecodesTheCodeFromOneAndTwoChannels) {
  const RoundTripCase c = GetParam();
  const uint32_t seed = testSeed() + c.rate + 7 * c.mode + 131 * c.bits;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string code = randomCode(c.bits, rng);
  const StereoBeacon b = synthesize(c.rate, c.mode, c.bits, code);
  const int64_t n = recordLength(c.bits, c.mode, c.rate);
  const int64_t phase = rng() % b.left.size();
  const SampleVector left = loopRecording(b.left, n, phase);
  const SampleVector right = loopRecording(b.right, n, phase);
  const std::vector<unsigned char> expected = expectedPayload(c.bits, code);

  std::vector<std::vector<SampleVector>> setups = {
      {0.6f * left + 0.5f * right},
      {0.8f * left + 0.3f * right, 0.25f * left + 0.7f * right},
  };
  // Recorded apart (a digital loopback, the beacon file itself). Not in the
  // short mode at 48000 and 96000 Hz: there the window is the whole tone and
  // a channel holding one pilot tone alone does not pass for a pilot slot.
  if (c.mode != kModeShort || c.rate == 44100) setups.push_back({left, right});
  for (const auto& mics : setups) {
    SCOPED_TRACE(std::to_string(mics.size()) + " microphone(s), phase " + std::to_string(phase));
    BeaconCodec codec = receiverCodec(c.rate, c.mode, mics);
    unsigned char payload[80];  // the layout may use 64; the rest shows overruns
    std::memset(payload, 0xEE, sizeof payload);
    unsigned char failed = 7;
    float speed = -5.0f;
    const int attempts = rx::decodeBeaconCounted(codec, payload, &failed, c.bits, false, &speed);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(std::vector<unsigned char>(payload, payload + expected.size()), expected);
    EXPECT_EQ(payload[expected.size()], 0xEE) << "wrote past the layout";
    EXPECT_EQ(speed, -5.0f);
    for (size_t k = 0; k < mics.size(); ++k) {
      ASSERT_EQ(codec.channels[k].size(), 2 * n);
      EXPECT_EQ(codec.channels[k].head(n), codec.channels[k].tail(n));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryRateModeAndLength, RoundTrip, ::testing::ValuesIn(roundTripCases()),
                         caseName);

class DecodeFixture : public ::testing::Test {
 protected:
  static constexpr int32_t kRate = 48000;
  static constexpr uint32_t kBits = 20;
  void SetUp() override {
    beacon = synthesize(kRate, kModeStandard, kBits, "123456");
    n = recordLength(kBits, kModeStandard, kRate);
    mic = loopRecording(0.6f * beacon.left + 0.5f * beacon.right, n, 12345);
  }
  StereoBeacon beacon;
  int64_t n = 0;
  SampleVector mic;
};

float meanSquare(const SampleVector& v) {
  return v.squaredNorm() / static_cast<float>(v.size());
}

// SNR: mean square of the microphone's beacon signal over the noise
// variance, full band (see the SNR sweep): 20 of 20 seeded trials decode
// down to -12.5 dB. Here 4.5 dB above that.
TEST_F(DecodeFixture, WhiteNoiseAtMinusEightDecibelsStillDecodes) {
  const float sigma = std::sqrt(meanSquare(mic) / std::pow(10.0f, -8.0f / 10.0f));
  for (uint32_t trial = 0; trial < 5; ++trial) {
    const uint32_t seed = testSeed() + trial;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    BeaconCodec codec = receiverCodec(kRate, kModeStandard, {mic + whiteNoise(n, sigma, rng)});
    unsigned char payload[64] = {};
    unsigned char failed = 7;
    decodeBeacon(codec, payload, &failed, kBits, false, nullptr);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), 6), "123456");
  }
}

TEST_F(DecodeFixture, DrowningNoiseFailsCleanly) {
  // 30 dB below the beacon: nothing decodes. An attempt that fails its
  // detection check leaves the six bytes of the layout zero; one that passes
  // it on noise writes the six digits it decoded, and its check bits fail.
  const float sigma = std::sqrt(meanSquare(mic) / std::pow(10.0f, -30.0f / 10.0f));
  int cleared = 0;
  for (uint32_t trial = 0; trial < 6; ++trial) {
    const uint32_t seed = testSeed() + 100 + trial;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    BeaconCodec codec = receiverCodec(kRate, kModeStandard, {mic + whiteNoise(n, sigma, rng)});
    unsigned char payload[64];
    std::memset(payload, 0xEE, sizeof payload);
    unsigned char failed = 7;
    decodeBeacon(codec, payload, &failed, kBits, false, nullptr);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(payload[6], 0xEE) << "nothing past the layout";
    if (std::string(reinterpret_cast<char*>(payload), 6) == std::string(6, '\0')) {
      ++cleared;
    } else {
      for (int i = 0; i < 6; ++i) EXPECT_TRUE(payload[i] >= '0' && payload[i] <= '9') << i;
    }
  }
  EXPECT_GT(cleared, 0) << "no trial took the detection failure path";
}

// Acquisition runs at the nominal pilot tones, before the Doppler search,
// so the driver acquires a shifted beacon only while the shift stays within
// about half a bin of the 40 ms window (0.12 % at 18 kHz); here 0.09 %.
TEST(DecodeDoppler, ShiftedBeaconDecodesWithItsSpeed) {
  const int32_t rate = 48000;
  const StereoBeacon b = synthesizeScaled(rate, kModeStandard, 20, "654321", 1.0009);
  const int64_t n = recordLength(20, kModeStandard, rate);
  for (int64_t phase : {0, 777, 15000, 31111}) {
    SCOPED_TRACE("phase " + std::to_string(phase));
    const SampleVector mic = loopRecording(0.6f * b.left + 0.5f * b.right, n, phase);
    BeaconCodec codec = receiverCodec(rate, kModeStandard, {mic});
    unsigned char payload[64] = {};
    unsigned char failed = 7;
    float speed = -5.0f;
    decodeBeacon(codec, payload, &failed, 20, true, &speed);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), 6), "654321");
    EXPECT_EQ(speed, rx::speedFromShift(rx::dopplerShifts()[18]));  // s = 0.0009
    EXPECT_NEAR(speed, 0.30952, 1e-5);
    EXPECT_EQ(codec.toneHz[0], 18016);
    EXPECT_EQ(codec.toneHz[1], 18113);
    EXPECT_EQ(codec.toneHz[2], 18194) << "row and column entries stay nominal";

    BeaconCodec plain = receiverCodec(rate, kModeStandard, {mic});
    speed = -5.0f;
    decodeBeacon(plain, payload, &failed, 20, false, &speed);
    EXPECT_EQ(speed, -5.0f) << "no search, no speed";
    EXPECT_EQ(plain.toneHz[0], 18000);
    EXPECT_EQ(plain.toneHz[1], 18097);
  }
}

TEST(DecodeDoppler, UnshiftedBeaconReportsSpeedZero) {
  const StereoBeacon b = synthesize(48000, kModeStandard, 20, "111222");
  const int64_t n = recordLength(20, kModeStandard, 48000);
  BeaconCodec codec =
      receiverCodec(48000, kModeStandard, {loopRecording(b.left + b.right, n, 4321)});
  unsigned char payload[64] = {};
  unsigned char failed = 7;
  float speed = -5.0f;
  decodeBeacon(codec, payload, &failed, 20, true, &speed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(speed, 0.0f);
  EXPECT_EQ(codec.toneHz[0], 18000);
}

TEST_F(DecodeFixture, NoiseOnChannelZeroFallsBackToChannelOne) {
  std::mt19937 rng(testSeed());
  SCOPED_TRACE("seed " + std::to_string(testSeed()));
  BeaconCodec codec = receiverCodec(kRate, kModeStandard, {whiteNoise(n, 0.3f, rng), mic});
  unsigned char payload[64] = {};
  unsigned char failed = 7;
  EXPECT_EQ(rx::decodeBeaconCounted(codec, payload, &failed, kBits, false, nullptr), 3);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), 6), "123456");
  // The attempts read the channels; they never replace them.
  EXPECT_EQ(codec.channelCount, 2);
  EXPECT_NE(codec.channels[0], codec.channels[1]);
}

TEST_F(DecodeFixture, FourFailingChannelsTakeFiveAttempts) {
  std::mt19937 rng(testSeed() + 1);
  SCOPED_TRACE("seed " + std::to_string(testSeed() + 1));
  std::vector<SampleVector> noise;
  for (int k = 0; k < 4; ++k) noise.push_back(whiteNoise(n, 0.3f, rng));
  BeaconCodec codec = receiverCodec(kRate, kModeStandard, noise);
  unsigned char payload[64] = {};
  unsigned char failed = 7;
  EXPECT_EQ(rx::decodeBeaconCounted(codec, payload, &failed, kBits, false, nullptr), 5);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(codec.channelCount, 4);
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(codec.channels[k].size(), 2 * n);
    EXPECT_EQ(codec.channels[k].head(n), noise[k]) << k;
  }
}

TEST_F(DecodeFixture, AttemptCountsByChannelCount) {
  std::mt19937 rng(testSeed() + 2);
  for (int channels = 1; channels <= 4; ++channels) {
    SCOPED_TRACE(channels);
    std::vector<SampleVector> silent(channels, SampleVector::Zero(n));
    BeaconCodec failing = receiverCodec(kRate, kModeStandard, silent);
    unsigned char payload[64] = {};
    unsigned char failed = 7;
    EXPECT_EQ(rx::decodeBeaconCounted(failing, payload, &failed, kBits, false, nullptr),
              channels == 1 ? 1 : channels + 1);
    EXPECT_EQ(failed, 1);

    std::vector<SampleVector> good(channels, mic);
    BeaconCodec joint = receiverCodec(kRate, kModeStandard, good);
    EXPECT_EQ(rx::decodeBeaconCounted(joint, payload, &failed, kBits, false, nullptr), 1);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(joint.channelCount, channels);
    EXPECT_EQ(joint.channelQuality.size(), channels);
  }
}

TEST_F(DecodeFixture, AbsentPayloadChangesNothing) {
  BeaconCodec codec = receiverCodec(kRate, kModeStandard, {mic});
  const float symbolSeconds = codec.symbolSeconds;
  unsigned char failed = 7;
  decodeBeacon(codec, nullptr, &failed, kBits, true, nullptr);
  EXPECT_EQ(failed, 7);
  EXPECT_EQ(codec.channels[0].size(), n);
  EXPECT_EQ(codec.payloadBits, 0u);
  EXPECT_EQ(codec.symbolSeconds, symbolSeconds);
}

TEST(DecodeTiming, DecodeWindowsByMode) {
  struct Case {
    int32_t mode;
    int32_t rate;
    float window;  // samples per window: rate x symbolSeconds
    float slot;
  } cases[] = {
      {0, 48000, 1920.0f, 2880.0f},
      {2, 48000, 3840.0f, 6240.0f},
      {1, 44100, 44100.0f * (0.006f + 0.02f), 44100.0f * (0.006f + 0.02f)},
      {3, 96000, 3840.0f, 5760.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    BeaconCodec codec = receiverCodec(c.rate, c.mode, {SampleVector::Zero(40000)});
    unsigned char payload[64] = {};
    decodeBeacon(codec, payload, nullptr, 20, false, nullptr);
    rx::AttemptTables t;
    rx::buildAttemptTables(codec, t);
    EXPECT_EQ(t.window, c.window);
    EXPECT_EQ(t.window + t.gap, c.slot);
  }
}

}  // namespace
}  // namespace tonebeacon
