// The attempts beyond the first pass: the channels mixed, and the
// time-scale fit with its resampler, on the recordings the first pass
// attempts miss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rx/attempts.h"
#include "rx/driver.h"
#include "rx/receive.h"
#include "rx_test_support.h"
#include "testsupport/trials.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

using namespace testing_rx;

// x read at position u by a slow, obvious interpolator: a Hann-windowed sinc
// over 128 samples, in double precision; x taken cyclically.
double interpolateCyclic(const SampleVector& x, double u) {
  const int64_t p = x.size();
  const int64_t base = static_cast<int64_t>(std::floor(u));
  double acc = 0.0;
  for (int64_t j = base - 63; j <= base + 64; ++j) {
    const double t = u - j;
    const double sinc = t == 0.0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
    const double window = 0.5 + 0.5 * std::cos(M_PI * t / 65.0);
    acc += sinc * window * x[((j % p) + p) % p];
  }
  return acc;
}

// A recording of the looped beacon played `scale` times faster (a sender
// approaching, or a recorder's slow clock): n samples from phase on.
SampleVector scaledRecording(const SampleVector& beacon, int64_t n, double phase, double scale) {
  SampleVector out(n);
  for (int64_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(interpolateCyclic(beacon, phase + i * scale));
  return out;
}

std::vector<int16_t> interleave(const std::vector<SampleVector>& mics) {
  const int64_t n = mics[0].size();
  std::vector<int16_t> frames(static_cast<size_t>(n) * mics.size());
  for (int64_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < mics.size(); ++k) {
      frames[i * mics.size() + k] =
          static_cast<int16_t>(std::lround(std::clamp(mics[k][i], -1.0f, 1.0f) * 32767.0f));
    }
  }
  return frames;
}

TEST(Resampler, IntegerStepsGiveTheSamplesBack) {
  std::mt19937 rng(testSeed());
  const SampleVector x = whiteNoise(1000, 0.3f, rng);
  const SampleVector y = rx::resampleStretch(x, 100.0, 1.0, 700);
  for (int i = 0; i < 700; ++i) ASSERT_EQ(y[i], x[100 + i]) << i;
}

// A tone at the top of the band, read 0.4 % slower: the resampled samples
// are the tone at the new positions, within -40 dB.
TEST(Resampler, ToneAtTheTopOfTheBandAtAFractionalStep) {
  for (const double hz : {18000.0, 19700.0}) {
    const double fs = 44100.0;
    SampleVector x(4000);
    for (int i = 0; i < 4000; ++i) x[i] = static_cast<float>(std::sin(2.0 * M_PI * hz * i / fs));
    const double start = 40.25, step = 1.004;
    const SampleVector y = rx::resampleStretch(x, start, step, 3000);
    double error = 0.0;
    for (int i = 0; i < 3000; ++i) {
      const double want = std::sin(2.0 * M_PI * hz * (start + i * step) / fs);
      error += (y[i] - want) * (y[i] - want);
    }
    EXPECT_LT(10.0 * std::log10(error / 1500.0), -40.0) << hz << " Hz";
  }
}

// The fit reads the scale off the pilots of a beacon whose tones are
// 0.3 % high, wherever the beacon lies in the stretch.
TEST(TimeScaleFit, FindsTheScaleOfThePilots) {
  for (const double scale : {1.003, 0.9965, 1.0}) {
    for (const int64_t phase : {0, 17000, 31000}) {
      SCOPED_TRACE("scale " + std::to_string(scale) + ", phase " + std::to_string(phase));
      const StereoBeacon b = synthesizeScaled(48000, kModeStandard, 20, "123456", scale);
      const SampleVector mic = loopRecording(0.7f * b.left + 0.4f * b.right,
                                             recordLength(20, kModeStandard, 48000), phase);
      const rx::TimeScaleFit fit = rx::fitTimeScale(mic, 48000, 0.04f, 0.06f, 18000, 18097, 0.008f);
      ASSERT_TRUE(fit.found);
      EXPECT_NEAR(fit.scale, scale, 0.00005);
    }
  }
}

// Leaves value in the stack below the caller's frame, where the next call's
// locals will lie.
__attribute__((noinline)) float fillStack(float value) {
  volatile float junk[16384];
  for (int i = 0; i < 16384; ++i) junk[i] = value;
  return junk[16383];
}

// The fit reads nothing it has not written: the same fit whatever the stack
// held before (huge values there once kept the finer scales below the
// middle one from being chosen).
TEST(TimeScaleFit, TheSameWhateverTheStackHeld) {
  for (const double scale : {1.003, 0.9965, 0.9985}) {
    for (const int64_t phase : {0, 17000}) {
      SCOPED_TRACE("scale " + std::to_string(scale) + ", phase " + std::to_string(phase));
      const StereoBeacon b = synthesizeScaled(48000, kModeStandard, 20, "123456", scale);
      const SampleVector mic = loopRecording(0.7f * b.left + 0.4f * b.right,
                                             recordLength(20, kModeStandard, 48000), phase);
      rx::TimeScaleFit fits[2];
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(fillStack(i == 0 ? 0.0f : 1e30f), i == 0 ? 0.0f : 1e30f);
        fits[i] = rx::fitTimeScale(mic, 48000, 0.04f, 0.06f, 18000, 18097, 0.008f);
      }
      ASSERT_TRUE(fits[0].found);
      EXPECT_EQ(fits[0].scale, fits[1].scale);
      EXPECT_EQ(fits[0].position, fits[1].position);
    }
  }
}

// The channels of frames as the receive flow hands them to the driver.
BeaconCodec conditionedCodec(const std::vector<int16_t>& frames, int channels, int mode) {
  BeaconCodec codec;
  constructCodec(codec, mode);
  codec.sampleRate = 48000;
  codec.channelCount = channels;
  codec.payloadBits = 20;
  const int32_t length = fittedLength(codec);
  const SampleVector h = conditioningTaps(codec);
  loadConditionedChannels(codec, frames.data(), static_cast<int32_t>(frames.size()) / channels,
                          channels, h, length);
  return codec;
}

// A digital loopback (each channel one loudspeaker): the first-pass attempts
// miss some phases, because a channel's pilot slot holds one pilot tone;
// the channels mixed decode every phase.
TEST(MixedChannels, LoopbackDecodesAtEveryPhase) {
  const StereoBeacon b = synthesize(48000, kModeStandard, 20, "123456");
  const int64_t n = recordLength(20, kModeStandard, 48000);
  int missed = 0;
  for (int64_t phase = 0; phase < n; phase += 997) {
    SCOPED_TRACE("phase " + std::to_string(phase));
    const std::vector<int16_t> frames = interleave(
        {loopRecording(b.left, n + n / 2, phase), loopRecording(b.right, n + n / 2, phase)});
    BeaconCodec firstPass = conditionedCodec(frames, 2, kModeStandard);
    unsigned char payload[64] = {};
    unsigned char failed = 7;
    rx::decodeBeaconCounted(firstPass, payload, &failed, 20, false, nullptr);
    if (failed != 0) ++missed;

    float speed = 0.0f;
    double level = 0.0;
    std::memset(payload, 0, sizeof payload);
    ASSERT_EQ(DecodeBeaconBuffer(frames.data(), static_cast<int>(n + n / 2), 2, 48000, 20,
                                 kModeStandard, 0, payload, &failed, &speed, &level),
              kResultOk);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), 6), "123456");
  }
  EXPECT_GT(missed, 0) << "the fixture no longer shows the fault";
}

// A beacon time-scaled by 0.3 % (tones and timing): the first-pass attempts
// miss it; the fit decodes it, with the speed from the fitted scale.
TEST(TimeScaleFit, ScaledBeaconDecodesWithItsSpeed) {
  const StereoBeacon b = synthesize(48000, kModeStandard, 20, "654321");
  const int64_t n = recordLength(20, kModeStandard, 48000);
  struct Case {
    double scale;
    int mics;
  };
  for (const Case c : {Case{1.003, 2}, Case{0.996, 1}, Case{1.005, 1}}) {
    SCOPED_TRACE("scale " + std::to_string(c.scale) + ", microphones " + std::to_string(c.mics));
    std::vector<SampleVector> mics;
    for (int k = 0; k < c.mics; ++k) {
      mics.push_back(scaledRecording((0.7f - 0.3f * k) * b.left + (0.3f + 0.3f * k) * b.right,
                                     n + n / 2, 9000.0, c.scale));
    }
    BeaconCodec firstPass = receiverCodec(48000, kModeStandard, {});
    firstPass.channelCount = c.mics;
    for (int k = 0; k < c.mics; ++k) firstPass.channels[k] = mics[k].tail(n);
    unsigned char payload[64] = {};
    unsigned char failed = 7;
    rx::decodeBeaconCounted(firstPass, payload, &failed, 20, true, nullptr);
    EXPECT_EQ(failed, 1) << "the first-pass attempts decode it: the case shows nothing";
    const std::vector<int16_t> frames = interleave(mics);
    float speed = -9.0f;
    double level = 0.0;
    std::memset(payload, 0, sizeof payload);
    ASSERT_EQ(DecodeBeaconBuffer(frames.data(), static_cast<int>(n + n / 2), c.mics, 48000, 20,
                                 kModeStandard, 1, payload, &failed, &speed, &level),
              kResultOk);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), 6), "654321");
    const double s = c.scale - 1.0;
    EXPECT_NEAR(speed, 343.6 / (1.0 - s) * s, 0.05);
  }
}

}  // namespace
}  // namespace tonebeacon

namespace tonebeacon {
namespace {

using namespace testing_rx;

// x (looped) through a room-like response: the direct sound, then 3000
// echoes at random delays from 3 ms to 0.8 s, Gaussian amplitudes decaying
// 60 dB in 0.8 s, their energy 3 times the direct sound's.
SampleVector reverberant(const SampleVector& x, int32_t rate, std::mt19937& rng) {
  std::uniform_real_distribution<double> when(0.003, 0.8);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<std::pair<int64_t, float>> taps;
  double energy = 0.0;
  for (int k = 0; k < 3000; ++k) {
    const double t = when(rng);
    const double a = gauss(rng) * std::pow(10.0, -3.0 * t / 0.8);
    taps.emplace_back(static_cast<int64_t>(t * rate), static_cast<float>(a));
    energy += a * a;
  }
  const float scale = static_cast<float>(std::sqrt(3.0 / energy));
  const int64_t n = x.size();
  SampleVector y = x;
  for (const auto& [delay, a] : taps) {
    for (int64_t i = 0; i < n; ++i) y[i] += scale * a * x[((i - delay) % n + n) % n];
  }
  return y;
}

// One microphone in a reverberant room: the first-pass attempts miss some
// phases (the echo of the pilots moves the energy peak off the slot and
// makes the next slot look like a pilot); the decode at shifted positions
// finds them, and nothing decodes to another code.
TEST(ShiftedPositions, ReverberantBeaconDecodes) {
  const StereoBeacon b = synthesize(48000, kModeStandard, 20, "246810");
  const int64_t n = recordLength(20, kModeStandard, 48000);
  std::mt19937 rng(testSeed());
  const SampleVector room = reverberant(0.6f * b.left + 0.5f * b.right, 48000, rng);
  int missed = 0, found = 0;
  for (int64_t phase = 0; phase < n; phase += 1500) {
    SCOPED_TRACE("phase " + std::to_string(phase));
    SampleVector mic = loopRecording(room, n + n / 2, phase);
    mic = mic / mic.cwiseAbs().maxCoeff() * 0.5f + whiteNoise(n + n / 2, 0.002f, rng);
    const std::vector<int16_t> frames = interleave({mic});
    BeaconCodec firstPass = conditionedCodec(frames, 1, kModeStandard);
    unsigned char payload[64] = {};
    unsigned char failed = 7;
    rx::decodeBeaconCounted(firstPass, payload, &failed, 20, false, nullptr);
    if (failed == 0) continue;
    ++missed;
    float speed = 0.0f;
    double level = 0.0;
    std::memset(payload, 0, sizeof payload);
    ASSERT_EQ(DecodeBeaconBuffer(frames.data(), static_cast<int>(n + n / 2), 1, 48000, 20,
                                 kModeStandard, 0, payload, &failed, &speed, &level),
              kResultOk);
    if (failed == 0) {
      ++found;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), 6), "246810");
    }
  }
  EXPECT_GT(missed, 0) << "the fixture no longer shows the fault";
  EXPECT_GT(found * 2, missed) << "most missed phases are found";
}

// Seeded recordings of the simulated channel (the robustness runs' trials).
struct SimRecording {
  std::vector<int16_t> frames;
  std::string sent;
};

SimRecording simRecording(const sim::Setup& setup, int trial) {
  SimRecording r;
  std::vector<std::string> sent;
  sim::runTrial(setup, trial, nullptr, &r.frames, &sent);
  r.sent = sent.empty() ? std::string() : sent[0];
  return r;
}

// Three periods of a beacon in noise below what one period carries: the
// periods combined decode nearly all of them, the last 1.5 periods alone
// (what the other attempts read) fewer; no other code ever.
// The payload DecodeBeaconBuffer gives for the whole recording (all) or
// for its last 1.5 beacon lengths, what the other attempts read; empty when
// nothing decodes.
std::string decodedPayload(const sim::Setup& s, const SimRecording& r, bool all) {
  const int32_t frames = static_cast<int32_t>(r.frames.size() / 2);
  const int32_t tail = static_cast<int32_t>(std::ceil(1.5 * recordLength(s.bits, s.mode, s.rate)));
  unsigned char payload[64] = {};
  unsigned char failed = 1;
  float speed = 0.0f;
  double level = 0.0;
  const int16_t* from = r.frames.data() + (all ? 0 : 2 * static_cast<size_t>(frames - tail));
  EXPECT_EQ(DecodeBeaconBuffer(from, all ? frames : tail, 2, s.rate, 20, s.mode, 0, payload,
                               &failed, &speed, &level),
            kResultOk);
  if (failed != 0) return {};
  return std::string(reinterpret_cast<const char*>(payload), 6);
}

TEST(PeriodsCombined, ThreePeriodsInNoiseDecode) {
  sim::Setup s;
  s.mode = kModeStandard;
  s.channel.microphones = 2;
  s.channel.snrDb = -20.0;
  s.channel.seconds = 2.562;  // 3.05 beacon lengths of 20 bits
  s.seed = testSeed();
  int whole = 0, shortOnes = 0;
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE("seed " + std::to_string(s.seed) + ", trial " + std::to_string(trial));
    const SimRecording r = simRecording(s, trial);
    for (const bool all : {true, false}) {
      const std::string payload = decodedPayload(s, r, all);
      if (payload.empty()) continue;
      ASSERT_EQ(payload, r.sent);
      ++(all ? whole : shortOnes);
    }
  }
  EXPECT_GE(whole, 29);
  EXPECT_LT(shortOnes, whole) << "the fixture no longer shows what combining adds";
}

// Seeded misses of the periods combined as they first landed, three periods
// held, two microphones; each now decodes the code sent, and the last 1.5
// periods alone (what the other attempts read) decode none of them.
struct CombinedMiss {
  const char* why;
  int mode;
  double snrDb, seconds;
  int trial;  // of seed 1
};

const CombinedMiss kCombinedMisses[] = {
    // The periods are read cyclically, and a period cut to the fitted length
    // (a few samples over the beacon's) jumped in phase where it wrapped; a
    // pilot slot across the jump lost its pilot, and the frame read there
    // passed its check bits but not the pilot contrast.
    {"a pilot slot where the period wraps", kModeShort, -12.0, 1.11, 60},
    {"a pilot slot where the period wraps", kModeShort, -12.0, 1.11, 85},
    // The gate saw no pilot pair in the last period, so the earlier ones
    // were never read; it sees one in each earlier period.
    {"no pilots seen in the last period", kModeLong, -22.0, 5.551, 52},
};

TEST(PeriodsCombined, SeededMissesOfTheFirstLandingDecode) {
  for (const CombinedMiss& c : kCombinedMisses) {
    sim::Setup s;
    s.mode = c.mode;
    s.channel.microphones = 2;
    s.channel.snrDb = c.snrDb;
    s.channel.seconds = c.seconds;  // 3.05 beacon lengths of 20 bits
    s.seed = 1;
    SCOPED_TRACE(std::string(c.why) + ", seed 1, trial " + std::to_string(c.trial));
    const SimRecording r = simRecording(s, c.trial);
    EXPECT_EQ(decodedPayload(s, r, false), "")
        << "the fixture no longer needs the periods combined";
    EXPECT_EQ(decodedPayload(s, r, true), r.sent);
  }
}

// What the driver reports of the gate is the gate's answer on the kept
// stretches it decoded (the receive flow reuses it instead of asking again):
// 1 or 0 on every miss where the further attempts may run, -1 on a decode
// and where they may not. Noise of random seeds (the gate opens on about a
// third of them) and a looped beacon that the first pass decodes, 48000 Hz
// stereo, 20 bits.
TEST(Driver, ReportsTheGateOfTheKeptStretch) {
  constexpr int32_t kRate = 48000;
  constexpr int32_t kBits = 20;
  std::vector<short> beacon(200000);
  int beaconFrames = 0;
  ASSERT_EQ(CreateBeaconSamples(kRate, 50.0f, kBits, "123456", kModeStandard, beacon.data(),
                                static_cast<int>(beacon.size() / 2), &beaconFrames),
            kResultOk);
  struct Case {
    bool noise;
    bool furtherAttempts;
    int seeds;
  } cases[] = {{true, true, 16}, {true, false, 2}, {false, true, 1}};
  int opened = 0, closed = 0;
  for (const Case& c : cases) {
    for (int i = 0; i < c.seeds; ++i) {
      const uint32_t seed = testSeed() + static_cast<uint32_t>(i);
      SCOPED_TRACE(::testing::Message() << (c.noise ? "noise" : "beacon") << ", further attempts "
                                        << c.furtherAttempts << ", seed " << seed);
      const int32_t frames = 2 * kRate;
      std::vector<int16_t> recording(2 * static_cast<size_t>(frames));
      std::mt19937 rng(seed);
      std::normal_distribution<double> gauss(0.0, 3000.0);
      for (size_t j = 0; j < recording.size(); ++j) {
        // Both loudspeakers into each microphone: the first pass decodes it.
        const size_t frame = (j / 2) % static_cast<size_t>(beaconFrames);
        const double tone = c.noise ? 0.0 : 0.5 * (beacon[2 * frame] + beacon[2 * frame + 1]);
        recording[j] = static_cast<int16_t>(
            std::clamp(std::lround(tone + (c.noise ? gauss(rng) : 0.0)), -32768L, 32767L));
      }
      BeaconCodec codec;
      constructCodec(codec, kModeStandard);
      codec.payloadBits = kBits;
      codec.sampleRate = kRate;
      codec.channelCount = 2;
      const int32_t n = fittedLength(codec);
      loadConditionedChannels(codec, recording.data(), frames, 2, conditioningTaps(codec), n);
      const SampleVector kept[2] = {codec.channels[0], codec.channels[1]};
      unsigned char payload[64] = {};
      unsigned char failed = 1;
      rx::DecodeRequest request;
      request.payloadBits = kBits;
      request.furtherAttempts = c.furtherAttempts;
      const rx::DriverOutcome outcome =
          rx::decodeRecording(codec, request, nullptr, payload, &failed, nullptr);
      if (!c.noise) {
        ASSERT_EQ(failed, 0) << "the fixture no longer decodes";
        ASSERT_GE(outcome.firstPassAttempts, 1);
        EXPECT_EQ(outcome.gateOpen, -1);
      } else if (!c.furtherAttempts) {
        EXPECT_EQ(outcome.gateOpen, -1);
      } else {
        ASSERT_NE(failed, 0);
        const bool gate = rx::mixShowsPilots(codec, kept, 2, n);
        EXPECT_EQ(outcome.gateOpen, gate ? 1 : 0);
        ++(gate ? opened : closed);
      }
      releaseCodec(codec);
    }
  }
  EXPECT_GT(opened, 0) << "no seed opened the gate: the fixture tests one answer only";
  EXPECT_GT(closed, 0) << "no seed left the gate shut: the fixture tests one answer only";
}

// Two microphones, a sender approaching at 1.03 m/s (scale 1.003): the
// speed of every decode within 0.05 m/s, where the first pass alone reports
// 0 or 0.21 m/s for some of them (an attempt on one channel searching
// around the pilots an earlier attempt moved).
TEST(Speed, TwoMicrophonesReportTheFittedSpeed) {
  sim::Setup s;
  s.mode = kModeLong;
  s.channel.microphones = 2;
  s.channel.snrDb = 20.0;
  s.channel.dopplerScale = 1.003;
  s.dopplerSearch = true;
  s.seed = testSeed();
  const double shift = 0.003;
  const double truth = 343.6 / (1.0 - shift) * shift;
  int firstPassOff = 0;
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE("seed " + std::to_string(s.seed) + ", trial " + std::to_string(trial));
    const SimRecording r = simRecording(s, trial);
    const int32_t frames = static_cast<int32_t>(r.frames.size() / 2);
    unsigned char payload[64] = {};
    unsigned char failed = 1;
    float speed = 0.0f;
    double level = 0.0;
    ASSERT_EQ(DecodeBeaconBuffer(r.frames.data(), frames, 2, s.rate, 20, s.mode, 1, payload,
                                 &failed, &speed, &level),
              kResultOk);
    ASSERT_EQ(failed, 0);
    EXPECT_NEAR(speed, truth, 0.05);

    BeaconCodec codec;
    constructCodec(codec, s.mode);
    codec.sampleRate = s.rate;
    codec.channelCount = 2;
    codec.payloadBits = 20;
    loadConditionedChannels(codec, r.frames.data(), frames, 2, conditioningTaps(codec),
                            fittedLength(codec));
    unsigned char firstPayload[64] = {};
    unsigned char firstFailed = 1;
    float firstSpeed = 0.0f;
    rx::decodeBeaconCounted(codec, firstPayload, &firstFailed, 20, true, &firstSpeed);
    if (firstFailed == 0) {
      EXPECT_EQ(std::memcmp(firstPayload, payload, 6), 0) << "the first pass's payload stands";
      if (std::fabs(firstSpeed - truth) > 0.05) ++firstPassOff;
    }
  }
  EXPECT_GT(firstPassOff, 0) << "the fixture no longer shows the fault";
}

}  // namespace
}  // namespace tonebeacon
