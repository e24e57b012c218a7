// The stream format: 16-bit PCM at the mix format's rate and channel count,
// the closest match, the extensible variant, and the fall-back to shared
// mode when an exclusive stream cannot be opened.
#include <functional>
#include <string>
#include <vector>

#include "capture_fixture.h"

namespace tonebeacon {
namespace {

using namespace platform;
using ::testing::HasSubstr;
using ::testing::Not;

// Only the first two openings fail, so the third one, in shared mode, carries the whole recording.
// The order of the simulator's call log shows how the capture got there.
TEST(CaptureFormat, BothExclusiveOpeningsFailingFallBackToShared) {
  SimulatedBackend sim(oneEndpoint());
  // The last argument picks which opening fails, counted from 1. Without it every opening would
  // fail and the shared one could not succeed.
  sim.failAt(SimStep::kOpenCapture, kAudclntEDeviceInUse, 1);
  sim.failAt(SimStep::kOpenCapture, kAudclntEDeviceInUse, 2);
  Messages messages;
  Snapshot snapshot;
  Call call;
  call.run(sim, snapshot);
  std::vector<std::string> openings;
  for (const std::string& entry : sim.calls()) {
    // Cutting at 31 characters keeps the mode, the sample type and the start of the rate. It drops
    // the channel count, the period and whatever else differs between two openings in the same
    // mode.
    if (entry.rfind("OpenCapture", 0) == 0) openings.push_back(entry.substr(0, 31));
  }
  EXPECT_THAT(openings, ::testing::ElementsAre("OpenCapture exclusive PCM16 480",
                                               "OpenCapture exclusive PCM16 480",
                                               "OpenCapture shared PCM16 48000x"));
  EXPECT_EQ(sim.count("IsFormatSupported shared"), 1);
  // The shared format question has to come after the last exclusive opening, because shared mode
  // is a fall-back and not something probed beforehand.
  EXPECT_LT(sim.lastIndexOf("OpenCapture exclusive"), sim.indexOf("IsFormatSupported shared"));
  // A failure that the fall-back makes good stays silent.
  EXPECT_THAT(messages.text(), Not(HasSubstr("Init failed")));
  EXPECT_EQ(snapshot.bytesWritten, snapshot.byteCount);
  EXPECT_EQ(sim.count("StartCapture"), 1);
}

// Here every opening fails, the two exclusive ones and the shared one. The user still sees a
// single line with the code, and the stream is never started.
TEST(CaptureFormat, AFailingSharedRetryPrintsOneMessage) {
  struct Case {
    HResult result;
    const char* message;
  };
  const Case cases[] = {{kAudclntEDeviceInUse, "Init failed, error code is 0x8889000a\n"},
                        {kAudclntEUnsupportedFormat, "Init failed, error code is 0x88890008\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SimEndpoint endpoint;
    // Muting the endpoint makes micMuted 1, which differs from the 0 that Call starts with, so the
    // later check proves the state was really read.
    endpoint.muted = true;
    SimulatedBackend sim(oneEndpoint(endpoint));
    sim.failAt(SimStep::kOpenCapture, c.result);
    Messages messages;
    Call call;
    EXPECT_EQ(call.run(sim), kResultNoAudio);
    EXPECT_EQ(messages.text(), c.message);
    EXPECT_EQ(sim.count("OpenCapture"), 3);
    EXPECT_EQ(sim.count("StartCapture"), 0);
    // The nothing-recorded outputs; the mute state was read before.
    EXPECT_EQ(call.sampleRate, 0);
    // Call starts with 777 channels and 0xAA in decodeFailed, so 0 and 1 here were written by the
    // call. The level keeps its initial 42.0 and the payload its 0x5A bytes, because those outputs
    // are left alone.
    EXPECT_EQ(call.channelCount, 0);
    EXPECT_EQ(call.decodeFailed, 1);
    EXPECT_EQ(call.micMuted, 1);
    EXPECT_EQ(call.levelDb, 42.0);
    EXPECT_TRUE(call.payloadUntouched());
    expectAllReleased(sim);
  }
}

// With another client active the exclusive openings are skipped. The capture opens shared, retries
// shared once and gives up, which makes two openings and one message.
TEST(CaptureFormat, SharedFromTheStartRetriesOnlyOnce) {
  SimEndpoint endpoint;
  endpoint.otherClientActive = true;
  SimulatedBackend sim(oneEndpoint(endpoint));
  sim.failAt(SimStep::kOpenCapture, kAudclntEDeviceInUse);
  Messages messages;
  Call call;
  call.run(sim);
  EXPECT_EQ(sim.count("OpenCapture shared"), 2);
  EXPECT_EQ(occurrences(messages.text(), "Init failed"), 1);
}

// The period is in units of 100 ns, so 100000 is 10 ms, or 480 frames at 48000 Hz. Versions 2 and
// 3 ask for a raw stream; lower ones and the unknown 7 do not.
TEST(CaptureFormat, TheStreamHasTenMillisecondPacketsAndTheClientVersionAsksForARawOne) {
  struct Case {
    int version;
    bool raw;
  };
  const Case cases[] = {{3, true}, {2, true}, {1, false}, {0, false}, {7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    SimulatedBackend sim(oneEndpoint());
    Messages messages;
    Snapshot snapshot;
    Call call;
    call.clientVersion = c.version;
    call.run(sim, snapshot);
    // The text runs on to the word endpoint so that it tells both cases apart: a raw entry has
    // "raw" between the period and that word and does not match the plain text.
    EXPECT_EQ(sim.count(std::string("OpenCapture exclusive PCM16 48000x2 period=100000") +
                        (c.raw ? " raw endpoint" : " endpoint")),
              1);
    EXPECT_EQ(sim.count("StartCapture"), 1);
    EXPECT_EQ(snapshot.bytesWritten, snapshot.byteCount);
  }
}

// Records the formats asked about and answers from a table.
struct FormatQuestions {
  std::vector<WaveFormat> asked;
  FormatAnswer answerWith(std::function<HResult(const WaveFormat&, WaveFormat*)> answer) {
    return [this, answer](ShareMode, const WaveFormat& f, WaveFormat* closest) {
      asked.push_back(f);
      return answer(f, closest);
    };
  }
};

// The plain PCM question is answered with a float format as the closest match. Taking it would
// store 32-bit samples where the recording holds 16-bit ones, so the capture asks a second time
// with the extensible variant and opens that.
TEST(CaptureFormat, AClosestMatchThatIsNotSixteenBitPcmCountsAsUnsupported) {
  FormatQuestions questions;
  SimEndpoint endpoint;
  endpoint.formatSupport =
      questions.answerWith([](const WaveFormat& f, WaveFormat* closest) -> HResult {
        if (f.formatTag == kFormatTagPcm) {
          *closest = simFloatFormat(48000, 2);
          // S_FALSE is a success code in COM, so a test for failure alone would take this answer
          // for a yes.
          return kSFalse;
        }
        return kSOk;
      });
  SimulatedBackend sim(oneEndpoint(endpoint));
  Messages messages;
  Snapshot snapshot;
  Call call;
  call.run(sim, snapshot);
  ASSERT_EQ(questions.asked.size(), 2u);
  EXPECT_EQ(sim.count("OpenCapture exclusive PCM16 48000x2 ext"), 1);
  EXPECT_EQ(sim.count("OpenCapture exclusive FLOAT"), 0);
  // Two channels of 2 bytes make 4; the float format offered would have given 8.
  EXPECT_EQ(snapshot.blockAlign, 4);
  EXPECT_EQ(snapshot.bytesWritten, snapshot.byteCount);
}

// A usable closest match replaces the format asked for, so one question is enough. Rate, channel
// count and sizes then follow the match and not the endpoint's mix format.
TEST(CaptureFormat, ASixteenBitClosestMatchIsTakenAndOpenedWith) {
  SimEndpoint endpoint;
  endpoint.formatSupport = [](ShareMode, const WaveFormat&, WaveFormat* closest) {
    *closest = pcm16Format(44100, 1);
    return kSFalse;
  };
  SimulatedBackend sim(oneEndpoint(endpoint));
  Messages messages;
  Snapshot snapshot;
  Call call(0.1f, 0.0f);
  call.run(sim, snapshot);
  EXPECT_EQ(sim.count("IsFormatSupported"), 1);
  EXPECT_EQ(sim.count("OpenCapture exclusive PCM16 44100x1 period"), 1);
  EXPECT_EQ(snapshot.sampleRate, 44100);
  EXPECT_EQ(snapshot.channelCount, 1);
  EXPECT_EQ(snapshot.blockAlign, 2);
  // 0.1 s at 44100 Hz is 4410 frames, and one 16-bit channel takes 2 bytes a frame.
  EXPECT_EQ(snapshot.byteCount, 8820);
  EXPECT_EQ(messages.text(), shapeLines(44100, 1, 4410));
}

// A mix format without a channel mask gets the usual one for its channel count: 0x4 for mono, 0x3
// for stereo, 0x3F for six channels. A mask that is present, such as the 0x33 of the quad case, is
// kept.
TEST(CaptureFormat, TheExtensibleVariantNamesTheUsualLayoutWhenTheMixHasNoMask) {
  struct Case {
    WaveFormat mix;
    uint32_t mask;
  };
  WaveFormat plainStereo = pcm16Format(48000, 2);
  plainStereo.formatTag = kFormatTagIeeeFloat;
  plainStereo.bitsPerSample = 32;
  plainStereo.blockAlign = 8;
  WaveFormat maskless = simFloatFormat(48000, 6);
  maskless.channelMask = 0;
  WaveFormat quad = simFloatFormat(48000, 4);
  quad.channelMask = 0x33;
  WaveFormat mono = simFloatFormat(44100, 1);
  mono.channelMask = 0;
  const Case cases[] = {{plainStereo, 0x3}, {maskless, 0x3F}, {quad, 0x33}, {mono, 0x4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(describeFormat(c.mix));
    FormatQuestions questions;
    SimEndpoint endpoint;
    endpoint.mixFormat = c.mix;
    // Refusing everything but the extensible tag forces the second question, so both formats end
    // up in asked, the plain one first.
    endpoint.formatSupport = questions.answerWith([](const WaveFormat& f, WaveFormat*) -> HResult {
      return f.formatTag == kFormatTagExtensible ? kSOk : kAudclntEUnsupportedFormat;
    });
    SimulatedBackend sim(oneEndpoint(endpoint));
    Messages messages;
    Call call;
    call.run(sim);
    // This must stop the test on a mismatch, since both entries are indexed below.
    ASSERT_EQ(questions.asked.size(), 2u);
    const WaveFormat& variant = questions.asked[1];
    EXPECT_EQ(variant.channelMask, c.mask);
    // The extension holds 2 bytes of valid bits, 4 of channel mask and 16 of sub-format.
    EXPECT_EQ(variant.cbSize, 22);
    EXPECT_EQ(variant.validBitsPerSample, 16);
    EXPECT_EQ(variant.subFormat, kSubFormatPcm);
    EXPECT_EQ(variant.channels, c.mix.channels);
    EXPECT_EQ(variant.blockAlign, 2 * c.mix.channels);
    // Six channels at 48000 Hz, for example, give 12 bytes a frame and 576000 bytes a second.
    EXPECT_EQ(variant.avgBytesPerSec, 2u * c.mix.channels * c.mix.samplesPerSec);
    const WaveFormat& plain = questions.asked[0];
    EXPECT_EQ(plain.formatTag, kFormatTagPcm);
    EXPECT_EQ(plain.cbSize, 0);
    EXPECT_EQ(plain.bitsPerSample, 16);
  }
}

}  // namespace
}  // namespace tonebeacon
