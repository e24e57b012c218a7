// The decode driver keeps the search energies of the joint attempt for the
// channel-by-channel fallback. Its results must be those of the driver that
// runs every attempt from scratch.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "rx/driver.h"
#include "rx/receive.h"
#include "rx_test_support.h"

namespace tonebeacon {
namespace {

using namespace testing_rx;

// The driver as written down: every attempt a fresh demodulateBeacon.
int decodeFromScratch(BeaconCodec& codec, unsigned char* payload, unsigned char* decodeFailed,
                      int32_t payloadBits, bool dopplerSearch, float* speed) {
  rx::prepareForDecoding(codec, payloadBits);
  int attempts = 1;
  demodulateBeacon(codec, payload, decodeFailed, dopplerSearch, speed);
  const int channelCount = codec.channelCount;
  if (channelCount <= 1 || *decodeFailed == 0) return attempts;
  codec.channelCount = 1;
  ++attempts;
  demodulateBeacon(codec, payload, decodeFailed, dopplerSearch, speed);
  for (int k = 1; k < channelCount; ++k) {
    if (*decodeFailed == 0) return attempts;
    codec.channelCount = 1;
    codec.channels[0] = codec.channels[k];
    ++attempts;
    demodulateBeacon(codec, payload, decodeFailed, dopplerSearch, speed);
  }
  return attempts;
}

struct Outcome {
  int attempts = 0;
  unsigned char payload[64];
  unsigned char decodeFailed = 7;
  float speed = -5.0f;
  BeaconCodec codec;
};

// Microphones: 'n' noise, 'b' the beacon (quiet noise added), 's' the
// beacon shifted by 0.09 % (a moving sender), 'z' silence.
std::vector<SampleVector> microphones(const char* layout, uint32_t seed, int64_t n) {
  const StereoBeacon plain = synthesize(48000, kModeStandard, 20, "123456");
  const StereoBeacon shifted = synthesizeScaled(48000, kModeStandard, 20, "123456", 1.0009);
  std::mt19937 rng(seed);
  std::vector<SampleVector> mics;
  for (const char* c = layout; *c != '\0'; ++c) {
    switch (*c) {
      case 'n': mics.push_back(whiteNoise(n, 0.3f, rng)); break;
      case 'b':
        mics.push_back(loopRecording(0.6f * plain.left + 0.5f * plain.right, n, 4000) +
                       whiteNoise(n, 0.01f, rng));
        break;
      case 's':
        mics.push_back(loopRecording(0.5f * shifted.left + 0.6f * shifted.right, n, 20000));
        break;
      default: mics.push_back(SampleVector::Zero(n));
    }
  }
  return mics;
}

TEST(DecodeFallback, KeptSearchEnergiesGiveTheResultsOfFreshAttempts) {
  struct Case {
    const char* layout;
    bool doppler;
  };
  const Case cases[] = {{"nnnn", false}, {"nnnb", false}, {"nb", false},  {"bn", false},
                        {"znbn", false}, {"nnsn", true},  {"nsns", true}, {"nnnn", true},
                        {"zzz", false},  {"b", true}};
  const int64_t n = recordLength(20, kModeStandard, 48000);
  uint32_t seed = testSeed() + 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.layout << (c.doppler ? " with" : " without")
                                      << " Doppler search, seed " << seed);
    const std::vector<SampleVector> mics = microphones(c.layout, seed++, n);
    Outcome kept, fresh;
    kept.codec = receiverCodec(48000, kModeStandard, mics);
    fresh.codec = receiverCodec(48000, kModeStandard, mics);
    std::memset(kept.payload, 0xEE, 64);
    std::memset(fresh.payload, 0xEE, 64);
    kept.attempts = rx::decodeBeaconCounted(kept.codec, kept.payload, &kept.decodeFailed, 20,
                                            c.doppler, &kept.speed);
    fresh.attempts = decodeFromScratch(fresh.codec, fresh.payload, &fresh.decodeFailed, 20,
                                       c.doppler, &fresh.speed);
    EXPECT_EQ(kept.attempts, fresh.attempts);
    EXPECT_EQ(kept.decodeFailed, fresh.decodeFailed);
    EXPECT_EQ(std::memcmp(kept.payload, fresh.payload, 64), 0);
    EXPECT_EQ(std::memcmp(&kept.speed, &fresh.speed, sizeof(float)), 0);
    EXPECT_EQ(kept.codec.toneHz, fresh.codec.toneHz);
    EXPECT_EQ(kept.codec.channelQuality.size(), fresh.codec.channelQuality.size());
    if (kept.codec.channelQuality.size() == fresh.codec.channelQuality.size()) {
      EXPECT_EQ(std::memcmp(kept.codec.channelQuality.data(), fresh.codec.channelQuality.data(),
                            sizeof(float) * kept.codec.channelQuality.size()),
                0);
    }
    // The driver reads its channels through views: they stay as doubled,
    // the channel count as given, and the level measures what the written
    // down driver's overwritten channels measure.
    BeaconCodec doubled = receiverCodec(48000, kModeStandard, mics);
    rx::prepareForDecoding(doubled, 20);
    EXPECT_EQ(kept.codec.channelCount, static_cast<int32_t>(mics.size()));
    for (int k = 0; k < kMaxChannels; ++k) EXPECT_EQ(kept.codec.channels[k], doubled.channels[k]);
    const int lastAlone = kept.attempts >= 2 ? kept.attempts - 2 : -1;
    EXPECT_EQ(recordingLevel(kept.codec, lastAlone), recordingLevel(fresh.codec));
  }
}

}  // namespace
}  // namespace tonebeacon
