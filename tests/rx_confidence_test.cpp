// The confidence test: frames whose check bits pass but whose measurements
// show no beacon (silence, noise, a beacon cut short) are not decoded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rx/confidence.h"
#include "rx/driver.h"
#include "rx/receive.h"
#include "rx_test_support.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

using namespace testing_rx;

constexpr int32_t kRate = 48000;

// One first-pass attempt on channel 0, without the confidence
// test: what the stages alone decide.
unsigned char firstPassAttempt(BeaconCodec& codec, unsigned char* payload) {
  unsigned char failed = 7;
  rx::AttemptTables tables;
  rx::Acquisition acq;
  if (!rx::buildAttemptTables(codec, tables) || !rx::coarseSearch(codec, tables, acq)) return 1;
  rx::alignPilots(codec, tables, acq);
  rx::reconcileChannels(codec, tables, acq);
  rx::completeAttempt(codec, tables, acq, payload, failed);
  return failed;
}

// Interleaved 16-bit frames of one channel.
std::vector<int16_t> toFrames(const SampleVector& x) {
  std::vector<int16_t> frames(x.size());
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    frames[i] = static_cast<int16_t>(std::lround(std::clamp(x[i], -1.0f, 1.0f) * 32767.0f));
  }
  return frames;
}

struct Decoded {
  unsigned char failed = 7;
  unsigned char payload[64] = {};
  double levelDb = 42.0;
};

Decoded decodeBuffer(const std::vector<int16_t>& frames, int channels, int rate, int bits,
                     int mode) {
  Decoded d;
  float speed = 0.0f;
  const int frameCount = static_cast<int>(frames.size()) / channels;
  EXPECT_EQ(DecodeBeaconBuffer(frames.data(), frameCount, channels, rate, bits, mode, 0, d.payload,
                               &d.failed, &speed, &d.levelDb),
            kResultOk);
  return d;
}

// Inputs that hold no beacon: none of them may give a code. Seeded.
// The stages alone decode the all-zero frame from most of these: the zeros
// the length fit puts in front of a short recording, or the silence of a
// long one, make symbols that are all erased, and the all-zero frame has
// zero check bits.
struct NoBeacon {
  const char* what;
  int mode, bits, channels, frames;
  int noiseFrames;  // white noise at the end; the rest digital silence
  int seeds;
  bool stagesDecode;  // the stages alone decode some of them (one channel)
};

const NoBeacon kNoBeacons[] = {
    {"100 frames of noise, mode 1, 8 bits", kModeShort, 8, 1, 100, 100, 30, true},
    {"100 frames of noise, two channels", kModeShort, 8, 2, 100, 100, 30, false},
    {"silence ending in 2000 frames of noise, mode 1", kModeShort, 8, 1, 21000, 2000, 30, true},
    {"silence ending in 2000 frames of noise, mode 0", kModeStandard, 20, 1, 60480, 2000, 30, true},
    {"the same, two channels", kModeStandard, 20, 2, 60480, 2000, 30, false},
    {"silence", kModeStandard, 20, 1, 60480, 0, 1, false},
};

// The channels of frames as the receive flow hands them to the driver, the
// driver's preparation done.
BeaconCodec preparedCodec(const std::vector<int16_t>& frames, int channels, int rate, int bits,
                          int mode) {
  BeaconCodec codec;
  constructCodec(codec, mode);
  codec.sampleRate = rate;
  codec.channelCount = channels;
  codec.payloadBits = static_cast<uint32_t>(bits);
  const int32_t length = fittedLength(codec);
  const SampleVector h = conditioningTaps(codec);
  loadConditionedChannels(codec, frames.data(), static_cast<int32_t>(frames.size()) / channels,
                          channels, h, length);
  rx::prepareForDecoding(codec, bits);
  return codec;
}

TEST(Confidence, InputsWithoutABeaconGiveNoCode) {
  for (const NoBeacon& c : kNoBeacons) {
    int stagesDecoded = 0;
    for (int seed = 0; seed < c.seeds; ++seed) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(testSeed() + seed));
      std::mt19937 rng(testSeed() + seed);
      std::vector<int16_t> frames(static_cast<size_t>(c.frames) * c.channels, 0);
      std::normal_distribution<float> normal(0.0f, 3000.0f);
      for (size_t i = frames.size() - static_cast<size_t>(c.noiseFrames) * c.channels;
           i < frames.size(); ++i) {
        frames[i] = static_cast<int16_t>(std::clamp(normal(rng), -32768.0f, 32767.0f));
      }
      const Decoded d = decodeBuffer(frames, c.channels, kRate, c.bits, c.mode);
      EXPECT_EQ(d.failed, 1);
      EXPECT_TRUE(std::isfinite(d.levelDb) || c.noiseFrames == 0) << "the level is reported";
      if (c.stagesDecode) {
        BeaconCodec codec = preparedCodec(frames, c.channels, kRate, c.bits, c.mode);
        unsigned char payload[64] = {};
        if (firstPassAttempt(codec, payload) == 0) ++stagesDecoded;
      }
    }
    if (c.stagesDecode) {
      EXPECT_GT(stagesDecoded, 0) << c.what << ": the fixture shows no fault";
    }
  }
}

// A capture that stalled: the recording of 123456 goes silent at a point.
// At every cut the result is the code or nothing; the stages alone return
// other codes at some cuts.
TEST(Confidence, BeaconCutShortGivesTheCodeOrNothing) {
  const StereoBeacon b = synthesize(kRate, kModeStandard, 20, "123456");
  const SampleVector mono = 0.6f * b.left + 0.5f * b.right;
  const int64_t n = recordLength(20, kModeStandard, kRate);
  const int64_t length = n + n / 2;
  int wrongWithoutTest = 0;
  int decoded = 0;
  for (int cut = 0; cut < 84; ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    SampleVector recording = loopRecording(mono, length, 7919 * cut % mono.size());
    const int64_t at = length / 4 + cut * (3 * length / 4) / 84;
    recording.tail(length - at).setZero();

    BeaconCodec codec = receiverCodec(kRate, kModeStandard, {recording.tail(n)});
    rx::prepareForDecoding(codec, 20);
    unsigned char payload[64] = {};
    if (firstPassAttempt(codec, payload) == 0 &&
        std::string(reinterpret_cast<char*>(payload), 6) != "123456") {
      ++wrongWithoutTest;
    }

    const Decoded d = decodeBuffer(toFrames(recording), 1, kRate, 20, kModeStandard);
    if (d.failed == 0) {
      ++decoded;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.payload), 6), "123456");
    }
  }
  EXPECT_GT(wrongWithoutTest, 0) << "the fixture no longer shows the fault";
  EXPECT_GT(decoded, 0) << "cuts late enough leave a whole beacon";
}

// The measurements separate: a beacon in noise shows its re-encoded tones
// clearly; the frames the decoder draws from white noise (the first-pass
// attempts and those beyond them) never pass, whether their check bits
// pass or not.
struct Collector : rx::EvidenceObserver {
  std::vector<rx::DecodeEvidence> seen;
  void observe(const rx::DecodeEvidence& e, bool) override { seen.push_back(e); }
};

// decodeBeacon with the collector watching.
void decodeWatched(BeaconCodec& codec, unsigned char* payload, unsigned char* failed,
                   Collector& collector) {
  const rx::DecodeRequest request{20, false, &collector};
  rx::decodeRecording(codec, request, nullptr, payload, failed, nullptr);
}

TEST(Confidence, EvidenceSeparatesBeaconsFromNoise) {
  Collector collector;
  std::vector<rx::DecodeEvidence>& seen = collector.seen;
  const int64_t n = recordLength(20, kModeStandard, kRate);
  std::mt19937 rng(testSeed());
  const StereoBeacon b = synthesize(kRate, kModeStandard, 20, "123456");
  for (int trial = 0; trial < 5; ++trial) {
    SampleVector mic = loopRecording(0.6f * b.left + 0.5f * b.right, n, 3001 * trial);
    mic += whiteNoise(n, 0.3f, rng);
    BeaconCodec codec = receiverCodec(kRate, kModeStandard, {mic});
    unsigned char payload[64] = {};
    unsigned char failed = 7;
    decodeWatched(codec, payload, &failed, collector);
    EXPECT_EQ(failed, 0) << "trial " << trial;
  }
  ASSERT_EQ(seen.size(), 5u);
  for (const rx::DecodeEvidence& e : seen) {
    EXPECT_TRUE(rx::isConfident(e));
    EXPECT_EQ(e.silentSymbols, 0);
    EXPECT_GT(e.meanLogContrast, 1.5f);
  }

  seen.clear();
  for (int trial = 0; trial < 100; ++trial) {
    BeaconCodec codec = receiverCodec(kRate, kModeStandard, {whiteNoise(n, 0.1f, rng)});
    unsigned char payload[64] = {};
    unsigned char failed = 7;
    decodeWatched(codec, payload, &failed, collector);
    EXPECT_EQ(failed, 1) << "trial " << trial;
  }
  EXPECT_GE(seen.size(), 50u) << "too few noise frames reached the decoder to tell";
  for (const rx::DecodeEvidence& e : seen) {
    EXPECT_FALSE(rx::isConfident(e)) << "contrast " << e.meanLogContrast;
  }
}

// Payloads no sender produces: the digit layouts hold at most 999 per group
// and eight digits.
TEST(Confidence, PayloadsNoSenderProduces) {
  struct Case {
    uint32_t bits;
    const char* value;  // payload bits, first bit first
    bool sendable;
  };
  const Case cases[] = {
      {20, "11111001110000000000", true},          // 999, 0
      {20, "11111010000000000000", false},         // 1000, 0
      {20, "00000000001111101000", false},         // 0, 1000
      {27, "101111101011110000011111111", true},   // 99999999
      {27, "101111101011110000100000000", false},  // 100000000
      {8, "11111111", true},
  };
  for (const Case& c : cases) {
    BeaconCodec codec;
    constructCodec(codec, kModeStandard);
    codec.payloadBits = c.bits;
    selectCodeProfile(codec);
    BitVector bits;
    for (const char* p = c.value; *p != '\0'; ++p) bits.push_back(*p - '0');
    EXPECT_EQ(rx::isPayloadSendable(codec.profile, bits), c.sendable) << c.value;
  }
}

}  // namespace
}  // namespace tonebeacon
