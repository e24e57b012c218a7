/*
 * Checks what the buffer decoder, the receive flow and the loudspeaker diagnosis return and which
 * outputs they write. The tests build interleaved 16-bit frames (random, silent, noisy or from a
 * synthesized beacon), pass them to a call and compare the outcome with presets, with a second
 * route to the same result or with a level worked out from reference conditioning. Result code and
 * decode outcome are separate: audio without a beacon still gives kResultOk, with decodeFailed at
 * 1. The flow takes its samples as raw bytes, so its tests copy the frames into a byte buffer
 * first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "rx/receive.h"
#include "rx_test_support.h"
#include "testsupport/receive_reference.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

// Outputs preset to values no call writes, to see which ones a call touched.
struct Outputs {
  // Much longer than the six characters checked below, so a write just past the layout lands in
  // the fill and shows up.
  std::array<unsigned char, 64> payload;
  // 7 is neither 0 (decoded) nor 1 (not decoded), so a call that writes either one is noticed.
  unsigned char decodeFailed = 7;
  // This preset and the one for the level are exact in binary, so the tests can compare them with
  // plain equality.
  float speed = 123.5f;
  double levelDb = 42.0;
  Outputs() { payload.fill(0xAB); }
  // Checks all 64 bytes; a call that happened to write 0xAB itself would go unnoticed.
  bool payloadUntouched() const {
    return std::all_of(payload.begin(), payload.end(), [](unsigned char b) { return b == 0xAB; });
  }
};

// One call and its expected outcome. The four flags replace single pointers by null; levelDb has
// no flag because null is a legal value for it, as the silence test shows.
struct Refusal {
  const char* what;
  bool framesNull, payloadNull, decodeFailedNull, speedNull;
  int frameCount, channelCount, sampleRate, payloadBits, mode;
  int result;
  unsigned char decodeFailed;  // afterwards (7: untouched)
};

// Most rows spoil one argument of an otherwise valid call. Invalid arguments leave decodeFailed at
// 7, while a frame count of zero or less gives kResultNoAudio and sets it to 1. The row with both
// no frames and 32000 Hz fixes the order of the checks: the frame count is judged before the rate.
const Refusal kRefusals[] = {
    {"frames null", true, false, false, false, 4800, 2, 48000, 20, 0, kResultInvalidArgument, 7},
    {"payload null", false, true, false, false, 4800, 2, 48000, 20, 0, kResultInvalidArgument, 7},
    {"decodeFailed null", false, false, true, false, 4800, 2, 48000, 20, 0, kResultInvalidArgument,
     7},
    {"speed null", false, false, false, true, 4800, 2, 48000, 20, 0, kResultInvalidArgument, 7},
    {"no channels", false, false, false, false, 4800, 0, 48000, 20, 0, kResultInvalidArgument, 7},
    {"negative channels", false, false, false, false, 4800, -2, 48000, 20, 0,
     kResultInvalidArgument, 7},
    {"no frames", false, false, false, false, 0, 2, 48000, 20, 0, kResultNoAudio, 1},
    {"negative frames", false, false, false, false, -5, 2, 48000, 20, 0, kResultNoAudio, 1},
    {"no frames beats a bad rate", false, false, false, false, 0, 2, 32000, 20, 0, kResultNoAudio,
     1},
    {"rate 11025", false, false, false, false, 4800, 2, 11025, 20, 0, kResultInvalidArgument, 7},
    {"mode 0 at 16000", false, false, false, false, 4800, 2, 16000, 20, 0, kResultInvalidArgument,
     7},
    {"rate 192000", false, false, false, false, 4800, 2, 192000, 20, 0, kResultInvalidArgument, 7},
    {"rate 0", false, false, false, false, 4800, 2, 0, 20, 0, kResultInvalidArgument, 7},
    {"rate negative", false, false, false, false, 4800, 2, -48000, 20, 0, kResultInvalidArgument,
     7},
    {"mode 3 at 48000", false, false, false, false, 4800, 2, 48000, 20, 3, kResultInvalidArgument,
     7},
    {"mode 6", false, false, false, false, 4800, 2, 48000, 20, 6, kResultInvalidArgument, 7},
    {"mode -1", false, false, false, false, 4800, 2, 48000, 20, -1, kResultInvalidArgument, 7},
    {"12 bits", false, false, false, false, 4800, 2, 48000, 12, 0, kResultInvalidArgument, 7},
    {"0 bits", false, false, false, false, 4800, 2, 48000, 0, 0, kResultInvalidArgument, 7},
    {"-8 bits", false, false, false, false, 4800, 2, 48000, -8, 0, kResultInvalidArgument, 7},
};

// Runs each row with fresh presets, so that a write in one call cannot hide in the next.
TEST(DecodeBeaconBuffer, RefusesWhatItCannotDecodeAndWritesNothingElse) {
  // One buffer serves all rows: none asks for more than 4800 frames of two channels.
  const std::vector<int16_t> frames = reference::randomFrames(3, 4800, 2);
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.what);
    Outputs o;
    // A nulled output is left out of the call, so its member keeps the preset and the checks below
    // hold for it without a special case.
    const int result = DecodeBeaconBuffer(r.framesNull ? nullptr : frames.data(), r.frameCount,
                                          r.channelCount, r.sampleRate, r.payloadBits, r.mode, 1,
                                          r.payloadNull ? nullptr : o.payload.data(),
                                          r.decodeFailedNull ? nullptr : &o.decodeFailed,
                                          r.speedNull ? nullptr : &o.speed, &o.levelDb);
    EXPECT_EQ(result, r.result);
    // In the rows without audio this is the one output that changes; the payload, speed and level
    // stay preset in every row.
    EXPECT_EQ(o.decodeFailed, r.decodeFailed);
    EXPECT_TRUE(o.payloadUntouched());
    EXPECT_EQ(o.speed, 123.5f);
    EXPECT_EQ(o.levelDb, 42.0);
  }
}

// The flow as RecordDecodeBeacon runs it reports the recording's rate and
// channel count when it refuses the combination, and zeros when nothing
// was recorded.
TEST(ReceiveFlow, WaysOutReportRateAndChannels) {
  // Bits are unsigned here, unlike in the table above, and the two reported values are what the
  // flow must leave in ReceiveOutputs.
  struct Case {
    const char* what;
    int32_t frameCount, channelCount, sampleRate;
    uint32_t bits;
    int32_t mode;
    int result;
    int32_t reportedRate, reportedChannels;
    unsigned char decodeFailed;
  };
  // Zero channels counts as nothing recorded here and gives kResultNoAudio, whereas
  // DecodeBeaconBuffer calls the same count an invalid argument. Keep the two apart when changing
  // either check.
  const Case cases[] = {
      {"192000 Hz", 4800, 2, 192000, 20, 0, kResultInvalidArgument, 192000, 2, 7},
      {"32000 Hz, six channels", 4800, 6, 32000, 20, 0, kResultInvalidArgument, 32000, 6, 7},
      {"mode 3 at 48000 Hz", 4800, 1, 48000, 20, 3, kResultInvalidArgument, 48000, 1, 7},
      {"12 bits", 4800, 4, 44100, 12, 0, kResultInvalidArgument, 44100, 4, 7},
      {"nothing recorded", 0, 2, 48000, 20, 0, kResultNoAudio, 0, 0, 1},
      {"no channels", 4800, 0, 48000, 20, 0, kResultNoAudio, 0, 0, 1},
  };
  // Six channels is the widest case, so the buffer covers every row: 4800 * 6 samples, or 57600
  // bytes.
  const std::vector<int16_t> frames = reference::randomFrames(5, 4800, 6);
  std::vector<unsigned char> bytes(frames.size() * 2);
  std::memcpy(bytes.data(), frames.data(), bytes.size());  // the test host is little-endian
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outputs o;
    ReceiveParams params;
    params.payloadBits = c.bits;
    params.mode = c.mode;
    ReceiveOutputs out;
    out.payload = o.payload.data();
    out.decodeFailed = &o.decodeFailed;
    out.speed = &o.speed;
    out.levelDb = &o.levelDb;
    // The preset must differ from zero, because zero is a value the flow is expected to report; -9
    // tells a written zero from no write.
    out.sampleRate = -9;
    out.channelCount = -9;
    EXPECT_EQ(runReceiveFlow(bytes.data(), c.frameCount, c.channelCount, c.sampleRate, params, out),
              c.result);
    EXPECT_EQ(out.sampleRate, c.reportedRate);
    EXPECT_EQ(out.channelCount, c.reportedChannels);
    EXPECT_EQ(o.decodeFailed, c.decodeFailed);
    EXPECT_TRUE(o.payloadUntouched());
    EXPECT_EQ(o.levelDb, 42.0);
  }
}

// One second of stereo zeros has a mean square of 0, whose logarithm is minus infinity. The call
// still succeeds, since finding no beacon is an outcome and not an error.
TEST(DecodeBeaconBuffer, SilenceIsNotDecodedAndItsLevelIsMinusInfinity) {
  const std::vector<int16_t> silence(48000 * 2, 0);
  Outputs o;
  EXPECT_EQ(DecodeBeaconBuffer(silence.data(), 48000, 2, 48000, 8, 0, 0, o.payload.data(),
                               &o.decodeFailed, &o.speed, &o.levelDb),
            kResultOk);
  EXPECT_EQ(o.decodeFailed, 1);
  EXPECT_EQ(o.levelDb, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(o.speed, 123.5f);  // no Doppler search asked for

  // The level output is optional: passing null for it neither causes a refusal nor changes the
  // decode outcome.
  Outputs withoutLevel;
  EXPECT_EQ(
      DecodeBeaconBuffer(silence.data(), 48000, 2, 48000, 8, 0, 0, withoutLevel.payload.data(),
                         &withoutLevel.decodeFailed, &withoutLevel.speed, nullptr),
      kResultOk);
  EXPECT_EQ(withoutLevel.decodeFailed, 1);
}

// The export and the flow RecordDecodeBeacon runs give the same results for
// the same audio, frames beyond the fourth channel included.
TEST(DecodeBeaconBuffer, GivesTheFlowsResults) {
  // The seed moves with the channel count, so each pass has its own noise. With six channels a
  // frame is twelve bytes long, and a wrong stride in either route would mix up samples.
  for (const int channels : {1, 2, 4, 6}) {
    SCOPED_TRACE(::testing::Message() << channels << " channels");
    const std::vector<int16_t> frames = reference::randomFrames(11 + channels, 30000, channels);
    std::vector<unsigned char> bytes(frames.size() * 2);
    std::memcpy(bytes.data(), frames.data(), bytes.size());
    Outputs viaExport, viaFlow;
    // Asserted rather than expected, because comparing the outputs means nothing if one route
    // refused the audio.
    ASSERT_EQ(DecodeBeaconBuffer(frames.data(), 30000, channels, 44100, 16, 1, 1,
                                 viaExport.payload.data(), &viaExport.decodeFailed,
                                 &viaExport.speed, &viaExport.levelDb),
              kResultOk);
    ReceiveParams params;
    params.payloadBits = 16;
    params.mode = 1;
    // Matches the 1 passed to the export just before the payload pointer; the speeds could differ
    // if only one route searched.
    params.dopplerSearch = true;
    ReceiveOutputs out;
    out.payload = viaFlow.payload.data();
    out.decodeFailed = &viaFlow.decodeFailed;
    out.speed = &viaFlow.speed;
    out.levelDb = &viaFlow.levelDb;
    ASSERT_EQ(runReceiveFlow(bytes.data(), 30000, channels, 44100, params, out), kResultOk);
    // The flow reports the full channel count of the recording, so 6 comes back as 6.
    EXPECT_EQ(out.channelCount, channels);
    EXPECT_EQ(out.sampleRate, 44100);
    EXPECT_EQ(viaExport.decodeFailed, viaFlow.decodeFailed);
    // Both sides start from the same fill, so this also requires the two routes to write the same
    // number of bytes.
    EXPECT_EQ(viaExport.payload, viaFlow.payload);
    // Compares bits, which is stricter than a tolerance and also works for infinities and for
    // values neither route wrote.
    EXPECT_EQ(std::memcmp(&viaExport.speed, &viaFlow.speed, sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(&viaExport.levelDb, &viaFlow.levelDb, sizeof(double)), 0);
  }
}

// A recording of a looping beacon, as two microphones hear both
// loudspeakers, in 16-bit frames.
std::vector<int16_t> beaconRecording(const std::string& code, int32_t frames, int64_t phase) {
  const testing_rx::StereoBeacon b = testing_rx::synthesize(48000, kModeStandard, 20, code);
  // The weights of each microphone add up to 0.9. Loudspeaker signals within 1 therefore peak at
  // about 29490 after scaling by 32767, which fits 16 bits without clamping.
  const SampleVector mic0 =
      testing_rx::loopRecording(0.6f * b.left + 0.3f * b.right, frames, phase);
  const SampleVector mic1 =
      testing_rx::loopRecording(0.2f * b.left + 0.7f * b.right, frames, phase);
  std::vector<int16_t> out(2 * static_cast<size_t>(frames));
  for (int32_t j = 0; j < frames; ++j) {
    out[2 * j] = static_cast<int16_t>(std::lround(mic0[j] * 32767.0f));
    out[2 * j + 1] = static_cast<int16_t>(std::lround(mic1[j] * 32767.0f));
  }
  return out;
}

// A successful decode writes the payload, decodeFailed and speed but not the level. The start
// phases vary so that success does not depend on where in the loop the recording begins.
TEST(DecodeBeaconBuffer, DecodedLeavesTheLevelAlone) {
  for (const int64_t phase : {0, 9999, 33333}) {
    SCOPED_TRACE(::testing::Message() << "phase " << phase);
    const std::vector<int16_t> frames = beaconRecording("123456", 72000, phase);
    Outputs o;
    ASSERT_EQ(DecodeBeaconBuffer(frames.data(), 72000, 2, 48000, 20, 0, 1, o.payload.data(),
                                 &o.decodeFailed, &o.speed, &o.levelDb),
              kResultOk);
    EXPECT_EQ(o.decodeFailed, 0);
    // The length is given because no terminating zero is written; the byte after the sixth
    // character keeps its fill.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.payload.data()), 6), "123456");
    EXPECT_EQ(o.payload[6], 0xAB) << "nothing past the layout";
    EXPECT_EQ(o.levelDb, 42.0);
    // A written 0, as opposed to the 123.5 that stays when no search is requested.
    EXPECT_EQ(o.speed, 0.0f) << "the Doppler search found no shift";
  }
}

// Not decoded: the level of the conditioned stretch as the decoder leaves
// it. After a failed stereo decode the channel count is 1 and channels 0
// and 1 both hold the second microphone, so the level is that of the second
// microphone plus 3 dB, whatever the first one holds.
TEST(DecodeBeaconBuffer, NotDecodedWritesTheLevelOfWhatWasKept) {
  const uint32_t seed = 555;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // The first microphone is eight times louder, about 18 dB, so a level taken from the wrong one
  // misses the 0.01 dB tolerance by far.
  std::normal_distribution<double> loud(0.0, 8000.0), quiet(0.0, 1000.0);
  const int32_t frameCount = 48000;
  std::vector<int16_t> frames(2 * frameCount);
  for (int32_t j = 0; j < frameCount; ++j) {
    // Converting a double outside the 16-bit range is undefined, and at a deviation of 8000 the
    // limit is only about four deviations away.
    frames[2 * j] = static_cast<int16_t>(std::clamp(loud(rng), -32768.0, 32767.0));
    frames[2 * j + 1] = static_cast<int16_t>(std::clamp(quiet(rng), -32768.0, 32767.0));
  }
  Outputs o;
  ASSERT_EQ(DecodeBeaconBuffer(frames.data(), frameCount, 2, 48000, 8, 0, 0, o.payload.data(),
                               &o.decodeFailed, &o.speed, &o.levelDb),
            kResultOk);
  ASSERT_EQ(o.decodeFailed, 1);

  // Conditions the same frames outside the decoder, giving a second microphone to measure against.
  // Rate, payload bits and channel count must match the call above.
  BeaconCodec direct;
  constructCodec(direct, kModeStandard);
  direct.sampleRate = 48000;
  direct.payloadBits = 8;
  direct.channelCount = 2;
  reference::conditionedChannels(direct, frames.data(), frameCount, 2, nullptr, 28800);
  const SampleVector& second = direct.channels[1];
  // Widened to double before squaring, so that rounding in a long float sum does not eat into the
  // tolerance.
  const double meanSquare =
      second.cast<double>().squaredNorm() / static_cast<double>(second.size());
  // The factor 2 adds the power of two equal channels: 10 * log10(2) is about 3.01 dB.
  EXPECT_NEAR(o.levelDb, 10.0 * std::log10(2.0 * meanSquare), 0.01);

  // One microphone: its own level.
  std::vector<int16_t> mono(frameCount);
  // Takes the second microphone out of the interleaved frames, so the mean square computed above
  // applies to this call too.
  for (int32_t j = 0; j < frameCount; ++j) mono[j] = frames[2 * j + 1];
  Outputs one;
  ASSERT_EQ(DecodeBeaconBuffer(mono.data(), frameCount, 1, 48000, 8, 0, 0, one.payload.data(),
                               &one.decodeFailed, &one.speed, &one.levelDb),
            kResultOk);
  ASSERT_EQ(one.decodeFailed, 1);
  EXPECT_NEAR(one.levelDb, 10.0 * std::log10(meanSquare), 0.01);
}

}  // namespace
}  // namespace tonebeacon

namespace tonebeacon {
namespace {

// Interleaves float channels into 16-bit frames. It needs at least one channel, and all must be as
// long as the first.
std::vector<int16_t> sixteenBit(const std::vector<SampleVector>& channels) {
  const Eigen::Index n = channels[0].size();
  std::vector<int16_t> frames(static_cast<size_t>(n) * channels.size());
  for (Eigen::Index i = 0; i < n; ++i) {
    for (size_t k = 0; k < channels.size(); ++k) {
      // Clamped before scaling because mixed loudspeakers plus noise may exceed 1: an input of 1.3
      // becomes 32767 instead of overflowing.
      const float v = std::clamp(channels[k][i], -1.0f, 1.0f) * 32767.0f;
      // With two channels, sample 2 of channel 1 goes to index 2 * 2 + 1 = 5.
      frames[i * channels.size() + k] = static_cast<int16_t>(std::lround(v));
    }
  }
  return frames;
}

// A recording of one loudspeaker's half of a beacon is named for the side
// that sounds, whether mixed to one channel or recorded as a loopback whose
// other channel is silent; a whole beacon, noise and steady tones are not.
TEST(DiagnoseBeaconBuffer, NamesTheLoudspeakerThatSoundsAlone) {
  struct Case {
    const char* what;
    int rate, mode;
    bool left, right;  // the loudspeakers that sound
    bool stereo;       // a loopback: each loudspeaker in its own channel
    float noise;       // white noise, standard deviation
    int diagnosis;
  };
  const Case cases[] = {
      {"left alone, one channel", 44100, kModeStandard, true, false, false, 0.0f,
       kDiagnosisLeftOnly},
      {"right alone, one channel, in noise", 48000, kModeLong, false, true, false, 0.02f,
       kDiagnosisRightOnly},
      {"left alone, loopback", 48000, kModeShort, true, false, true, 0.0f, kDiagnosisLeftOnly},
      {"right alone, loopback", 96000, kModeHighBand, false, true, true, 0.0f, kDiagnosisRightOnly},
      {"both, one channel", 48000, kModeStandard, true, true, false, 0.0f, kDiagnosisNone},
      {"neither: white noise", 48000, kModeStandard, false, false, false, 0.2f, kDiagnosisNone},
  };
  // Shared by all cases, so the noise a case gets depends on the ones before it.
  std::mt19937 rng(testing_rx::testSeed());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing_rx::StereoBeacon b = testing_rx::synthesize(c.rate, c.mode, 20, "811559");
    // One and a half record lengths; multiplying before dividing keeps the half in integer
    // arithmetic.
    const int64_t n = 3 * testing_rx::recordLength(20, c.mode, c.rate) / 2;
    // The remainder keeps the starting offset inside the loop, whatever length the rate and mode
    // give.
    SampleVector left = testing_rx::loopRecording(b.left, n, 31939 % b.left.size());
    SampleVector right = testing_rx::loopRecording(b.right, n, 31939 % b.right.size());
    // Silenced after looping, so the muted side keeps its length and can still be summed or
    // interleaved.
    if (!c.left) left.setZero();
    if (!c.right) right.setZero();
    std::vector<SampleVector> channels =
        c.stereo ? std::vector<SampleVector>{left, right} : std::vector<SampleVector>{left + right};
    // Added after mixing, so each recorded channel gets its own noise.
    for (SampleVector& x : channels) x += testing_rx::whiteNoise(n, c.noise, rng);
    const std::vector<int16_t> frames = sixteenBit(channels);
    const int count = static_cast<int>(channels.size());
    int diagnosis = 7;
    EXPECT_EQ(DiagnoseBeaconBuffer(frames.data(), static_cast<int>(n), count, c.rate, 20, c.mode,
                                   &diagnosis),
              kResultOk);
    EXPECT_EQ(diagnosis, c.diagnosis);
  }
}

// A refused diagnosis still writes its output, unlike a refused decode, which leaves its outputs
// alone apart from decodeFailed when there is no audio.
TEST(DiagnoseBeaconBuffer, RefusesWhatDecodeBeaconBufferRefuses) {
  const std::vector<int16_t> frames(48000, 0);
  struct Case {
    const char* what;
    bool framesNull, diagnosisNull;
    int frameCount, channels, rate, bits, mode;
    int result;
  };
  // The silent row is no refusal: valid arguments give kResultOk, and there is no loudspeaker to
  // name.
  const Case cases[] = {
      {"no diagnosis output", false, true, 48000, 1, 48000, 20, 0, kResultInvalidArgument},
      {"no frames", true, false, 48000, 1, 48000, 20, 0, kResultInvalidArgument},
      {"no channel", false, false, 48000, 0, 48000, 20, 0, kResultInvalidArgument},
      {"no frame", false, false, 0, 1, 48000, 20, 0, kResultNoAudio},
      {"a length no layout has", false, false, 48000, 1, 48000, 21, 0, kResultInvalidArgument},
      {"mode 3 at 48000 Hz", false, false, 48000, 1, 48000, 20, 3, kResultInvalidArgument},
      {"silence", false, false, 48000, 1, 48000, 20, 0, kResultOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int diagnosis = 7;
    EXPECT_EQ(DiagnoseBeaconBuffer(c.framesNull ? nullptr : frames.data(), c.frameCount, c.channels,
                                   c.rate, c.bits, c.mode, c.diagnosisNull ? nullptr : &diagnosis),
              c.result);
    // When the pointer is passed, kDiagnosisNone must replace the 7 even on an error, so a caller
    // never reads a stale diagnosis.
    EXPECT_EQ(diagnosis, c.diagnosisNull ? 7 : kDiagnosisNone);
  }
}

}  // namespace
}  // namespace tonebeacon
