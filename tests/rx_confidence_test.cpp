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
#include "tx/tx.h"
#include "wav/wav.h"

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

Decoded decodeBuffer(const std::vector<int16_t>& frames, int channels, int rate, int bits, int mode,
                     rx::EvidenceObserver* observer = nullptr) {
  Decoded d;
  if (observer != nullptr) {
    // The flow of DecodeBeaconBuffer with the observer watching.
    ReceiveParams params;
    params.payloadBits = static_cast<uint32_t>(bits);
    params.mode = mode;
    params.observer = observer;
    ReceiveOutputs out;
    float speed = 0.0f;
    out.payload = d.payload;
    out.decodeFailed = &d.failed;
    out.speed = &speed;
    out.levelDb = &d.levelDb;
    EXPECT_EQ(runReceiveFlowOnSamples(frames.data(), static_cast<int>(frames.size()) / channels,
                                      channels, rate, params, out),
              kResultOk);
    return d;
  }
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

// One loudspeaker dead, or a host that recorded one channel of the file:
// half of the beacon's tones cannot carry its code. The first pass reads a
// frame from the live group alone now and then (811559 read as 811557 from
// the left channel at the first phase); no code may come of it, and the
// whole beacon at the same phase still decodes.
TEST(Confidence, OneChannelOfABeaconGivesNoCode) {
  struct Case {
    int rate, mode;
    uint32_t bits;
    const char* code;
    bool left;       // the channel that sounds
    bool stereo;     // recorded as a digital loopback (the dead channel silent)
    int64_t phase;   // samples into the loop
    int64_t length;  // samples recorded; 0: one and a half beacon lengths
  };
  const Case cases[] = {
      {44100, kModeStandard, 20, "811559", true, false, 31939, 61774},
      {44100, kModeStandard, 20, "811559", true, true, 31939, 61774},
      {48000, kModeLong, 20, "361164", false, false, 83268, 0},
      {48000, kModeShort, 64, "1011001110001011110000101101001110111000101101000011101100110101",
       true, true, 10007, 0},
      {96000, kModeHighBand, 20, "000000", false, true, 4111, 0},
  };
  int stagesDecoded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " at " + std::to_string(c.rate) + " Hz, mode " +
                 std::to_string(c.mode) + (c.left ? ", left" : ", right") +
                 (c.stereo ? ", stereo" : ", one channel"));
    const StereoBeacon b = synthesize(c.rate, c.mode, c.bits, c.code);
    const int64_t n = recordLength(c.bits, c.mode, c.rate);
    const int64_t length = c.length > 0 ? c.length : 3 * n / 2;
    const SampleVector left = loopRecording(b.left, length, c.phase % b.left.size());
    const SampleVector right = loopRecording(b.right, length, c.phase % b.right.size());
    const SampleVector& live = c.left ? left : right;
    std::vector<int16_t> frames;
    if (c.stereo) {
      const std::vector<int16_t> one = toFrames(live);
      frames.assign(2 * one.size(), 0);
      for (size_t i = 0; i < one.size(); ++i) frames[2 * i + (c.left ? 0 : 1)] = one[i];
    } else {
      frames = toFrames(live);
    }
    const int channels = c.stereo ? 2 : 1;
    const Decoded d = decodeBuffer(frames, channels, c.rate, static_cast<int>(c.bits), c.mode);
    EXPECT_EQ(d.failed, 1) << "decoded " << std::string(reinterpret_cast<const char*>(d.payload));

    BeaconCodec codec = receiverCodec(c.rate, c.mode, {live.tail(n)});
    rx::prepareForDecoding(codec, static_cast<int32_t>(c.bits));
    unsigned char payload[64] = {};
    if (firstPassAttempt(codec, payload) == 0) ++stagesDecoded;

    const SampleVector both = left + right;
    const Decoded whole = decodeBuffer(toFrames(both), 1, c.rate, static_cast<int>(c.bits), c.mode);
    EXPECT_EQ(whole.failed, 0) << "the whole beacon";
  }
  EXPECT_GT(stagesDecoded, 0) << "the fixture no longer shows the fault";
}

// Steady tones of the beacon's grid (a monitor's whine, a pest repeller,
// another beacon's pilots held) are no symbols: the pilots with the
// all-zero symbol's pair (row 0, column 7) held steady read as the
// all-zero frame, whose check bits pass. No code may come of them, in any
// mode or length, while a beacon of the all-zero code still decodes.
TEST(Confidence, SteadyGridTonesGiveNoCode) {
  struct Case {
    int rate, mode;
    uint32_t bits;
  };
  const Case cases[] = {{48000, kModeStandard, 20},
                        {48000, kModeShort, 8},
                        {48000, kModeLong, 64},
                        {44100, kModeStandard, 64},
                        {96000, kModeHighBand, 20}};
  Collector collector;
  std::vector<rx::DecodeEvidence>& seen = collector.seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, mode " + std::to_string(c.mode) + ", " +
                 std::to_string(c.bits) + " bits");
    const int shift = c.mode == kModeHighBand ? 21000 : 0;
    const double tones[4][2] = {{18000.0, 0.06}, {18097.0, 0.21}, {18194.0, 0.13}, {19650.0, 0.10}};
    const int64_t length = 3 * recordLength(c.bits, c.mode, c.rate) / 2;
    SampleVector x = SampleVector::Zero(length);
    for (int64_t i = 0; i < length; ++i) {
      double v = 0.0;
      for (const auto& t : tones) v += t[1] * std::sin(2.0 * M_PI * (t[0] + shift) * i / c.rate);
      x[i] = static_cast<float>(v);
    }
    seen.clear();
    const Decoded d =
        decodeBuffer(toFrames(x), 1, c.rate, static_cast<int>(c.bits), c.mode, &collector);
    EXPECT_EQ(d.failed, 1);
    // Frames of these tones pass their check bits and the contrast tests:
    // only the steady test refuses them.
    int repeated = 0;
    for (const rx::DecodeEvidence& e : seen) {
      if (e.toneRepeats[0] && e.toneRepeats[1] && e.meanLogContrast >= rx::kLeastMeanLogContrast)
        ++repeated;
    }
    EXPECT_GT(repeated, 0) << "the fixture no longer shows the fault";

    const std::string zero = c.bits == 8 ? "" : (c.bits == 64 ? std::string(64, '0') : "000000");
    const StereoBeacon b = synthesize(c.rate, c.mode, c.bits, zero);
    const SampleVector mono = loopRecording(0.6f * b.left + 0.5f * b.right, length, 1234);
    const Decoded genuine =
        decodeBuffer(toFrames(mono), 1, c.rate, static_cast<int>(c.bits), c.mode);
    EXPECT_EQ(genuine.failed, 0) << "the all-zero beacon";
  }
}

// A digital stereo loopback of the beacon file (channel m its channel m):
// each channel holds one loudspeaker, whose pilot-to-reference ratio is
// unbounded (no pilot energy in its reference window), so in the first
// pass's joint attempt the leakage of one channel's tones into the group it
// does not carry can outweigh the other channel's real tones, and the
// frame read from that leakage passes its check bits now and then. No
// code but the one sent may come of it; the frame was refused for the
// deciding channel's level alone.
TEST(Confidence, LoopbackChannelsDecideOnlyTheGroupTheyCarry) {
  struct Case {
    int rate, mode;
    uint32_t bits;
    const char* code;
    int64_t phase;  // samples into the loop
  };
  const Case cases[] = {
      {48000, kModeShort, 20, "485750", 7593},
      {96000, kModeShort, 32, "\363\023\f\276", 25340},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, mode " + std::to_string(c.mode) + ", " +
                 std::to_string(c.bits) + " bits");
    const StereoBeacon b = synthesize(c.rate, c.mode, c.bits, c.code);
    const int64_t length = 3 * recordLength(c.bits, c.mode, c.rate) / 2;
    std::vector<int16_t> frames(2 * static_cast<size_t>(length));
    for (int64_t i = 0; i < length; ++i) {
      const int64_t at = (i + c.phase) % b.left.size();
      frames[2 * i] = wavSampleValue(b.left[at]);
      frames[2 * i + 1] = wavSampleValue(b.right[at]);
    }
    BitVector sent;
    ASSERT_TRUE(payloadBitsFromText(c.code, c.bits, sent));
    Collector collector;
    const Decoded d = decodeBuffer(frames, 2, c.rate, static_cast<int>(c.bits), c.mode, &collector);
    ASSERT_EQ(d.failed, 0);
    const std::vector<unsigned char> expected = expectedPayload(c.bits, c.code);
    EXPECT_EQ(std::memcmp(d.payload, expected.data(), expected.size()), 0);
    // The fixture shows the fault: a wrong frame the other tests let
    // through, refused for its deciding channel alone.
    int refusedForDecider = 0;
    for (const rx::DecodeEvidence& e : collector.seen) {
      rx::DecodeEvidence without = e;
      without.deciderLevel[0] = without.deciderLevel[1] = 1.0f;
      if (e.payloadBits != sent && rx::isConfident(without) && !rx::isConfident(e))
        ++refusedForDecider;
    }
    EXPECT_GT(refusedForDecider, 0) << "the fixture no longer shows the fault";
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
