// Every way out of the record-and-decode flow: a failing step of the
// engine, null pointers, payload length 0, the decoder's outcomes,
// exhausted memory and a thread the system refuses.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "capture_fixture.h"
#include "rx/receive.h"
#include "test_files.h"

namespace tonebeacon {
namespace {

using namespace platform;

// Each step of the set-up failing with a code: the lines printed, the
// result and outputs, and the level afterwards.
TEST(CaptureWaysOut, AFailingStepOfTheSetUpEndsTheCallAsTheTableSays) {
  struct Case {
    SimStep step;
    HResult result;
    const char* message;
    unsigned char micMuted;  // as the call reports it (the endpoint is muted)
  };
  // The last column changes from 0 to 1 after the kGetMute row: a mute state that was read is
  // still reported when a later step fails. The two rows before kGetMute also expect a second
  // printed line. In the kGetMixFormat row the printed code, 0x80004003, differs from the injected
  // kEFail, so the message does not simply repeat the code of the failing step.
  const Case cases[] = {
      {SimStep::kConnect, kAudclntEServiceNotRunning,
       "Init failed, error code is 0x88890010\nrecord failed, error code is 88890010 \n", 0},
      {SimStep::kListEndpoints, kEFail,
       "Init failed, error code is 0x80004005\nrecord failed, error code is 80004005 \n", 0},
      {SimStep::kGetMute, kAudclntEDeviceInvalidated, "Init failed, error code is 0x88890004\n", 0},
      {SimStep::kOtherClientActive, kEFail, "Init failed, error code is 0x80004005\n", 1},
      {SimStep::kGetDeviceFormat, kAudclntEDeviceInvalidated,
       "Init failed, error code is 0x88890004\n", 1},
      // Without a mix format there is nothing to open the stream with.
      {SimStep::kGetMixFormat, kEFail, "Init failed, error code is 0x80004003\n", 1},
      {SimStep::kOpenCapture, kAudclntEUnsupportedFormat, "Init failed, error code is 0x88890008\n",
       1},
      {SimStep::kSetLevel, kAudclntEDeviceInvalidated, "Init failed, error code is 0x88890004\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SimEndpoint endpoint;
    // The endpoint is muted and its level is 0.2, so a reported 1 must come from the endpoint, and
    // the level check below can tell whether the starting level is still in place.
    endpoint.muted = true;
    endpoint.level = 0.2f;
    SimulatedBackend sim(oneEndpoint(endpoint));
    sim.failAt(c.step, c.result);
    Messages messages;
    Call call;
    EXPECT_EQ(call.run(sim), kResultNoAudio);
    EXPECT_EQ(messages.text(), c.message);
    // Three outputs are written even on failure: rate 0, channel count 0 and decodeFailed 1. The
    // values 42.0 and 9.5 expected below are the ones a Call starts with, so they mean the output
    // was not touched.
    EXPECT_EQ(call.sampleRate, 0);
    EXPECT_EQ(call.channelCount, 0);
    EXPECT_EQ(call.decodeFailed, 1);
    EXPECT_EQ(call.micMuted, c.micMuted);
    EXPECT_EQ(call.levelDb, 42.0);
    EXPECT_EQ(call.speed, 9.5f);
    EXPECT_TRUE(call.payloadUntouched());
    // Each step of the table fails before the stream starts, so StartCapture must not be reached.
    EXPECT_EQ(sim.count("StartCapture"), 0);
    EXPECT_FLOAT_EQ(sim.level(0), 0.2f);
    EXPECT_EQ(apartmentJoinCount(), 0);
    expectAllReleased(sim);
  }
}

TEST(CaptureWaysOut, ANullCheckedPointerChangesNothing) {
  // Each round passes null for exactly one of seven pointers, numbered in the order of the
  // arguments. The level pointer is not among them because it may be null, as
  // PayloadLengthZeroWithoutALevelPointer shows.
  for (int which = 0; which < 7; ++which) {
    SCOPED_TRACE(which);
    SimulatedBackend sim(oneEndpoint());
    Messages messages;
    Call c;
    const int result = recordDecodeBeacon(
        sim, 0.05f, 0.05f, which == 0 ? nullptr : &c.micMuted, 0, 3,
        which == 1 ? nullptr : &c.sampleRate, which == 2 ? nullptr : &c.payloadBits,
        which == 3 ? nullptr : &c.channelCount, which == 4 ? nullptr : c.payload,
        which == 5 ? nullptr : &c.decodeFailed, 0, which == 6 ? nullptr : &c.speed, &c.levelDb);
    EXPECT_EQ(result, kResultInvalidArgument);
    // The pointers have to be checked before the capture thread starts; otherwise a bad call would
    // already have used the device.
    EXPECT_EQ(sim.threadsStarted(), 0);
    // 12345, 777, 0 and 0xAA are the starting values of a Call. Unlike a failing set-up step,
    // which writes zeros and a 1, a refused argument leaves them as they were.
    EXPECT_EQ(c.sampleRate, 12345);
    EXPECT_EQ(c.channelCount, 777);
    EXPECT_EQ(c.micMuted, 0);
    EXPECT_EQ(c.decodeFailed, 0xAA);
    EXPECT_TRUE(c.payloadUntouched());
    EXPECT_EQ(messages.text(), "");
  }
}

TEST(CaptureWaysOut, PayloadLengthZeroRecordsWithoutDecoding) {
  struct Case {
    unsigned char decodeFailed;
    bool levelIsNan;
  };
  // With length 0, decodeFailed is also an input. Passing 0 leaves the level alone, while a
  // nonzero value asks for NaN there; the row with 7 shows that the test is for nonzero and not
  // for exactly 1.
  const Case cases[] = {{0, false}, {1, true}, {7, true}};
  for (const Case& c : cases) {
    // Converted to int so that the trace prints a number and not an unprintable character.
    SCOPED_TRACE(int{c.decodeFailed});
    SimEndpoint endpoint;
    endpoint.muted = true;
    SimulatedBackend sim(oneEndpoint(endpoint));
    Messages messages;
    Snapshot snapshot;
    Call call;
    call.payloadBits = 0;
    call.decodeFailed = c.decodeFailed;
    EXPECT_EQ(call.run(sim, snapshot), kResultOk);
    EXPECT_EQ(snapshot.bytesWritten, snapshot.byteCount);  // the full span ran
    // On this way out the channel count and the mute flag are written but the sample rate is not,
    // so 12345 stays. A caller cannot read the device's rate from a call with length 0.
    EXPECT_EQ(call.sampleRate, 12345);
    EXPECT_EQ(call.channelCount, 2);
    EXPECT_EQ(call.micMuted, 1);
    EXPECT_EQ(call.decodeFailed, c.decodeFailed);
    // NaN compares unequal even to itself, so it needs isnan; the exact comparison with 42.0 is
    // made just for the row that leaves the level alone.
    EXPECT_EQ(std::isnan(call.levelDb), c.levelIsNan);
    if (!c.levelIsNan) {
      EXPECT_EQ(call.levelDb, 42.0);
    }
    EXPECT_EQ(call.speed, 9.5f);
    EXPECT_TRUE(call.payloadUntouched());
    EXPECT_EQ(messages.text(), "");
  }
}

TEST(CaptureWaysOut, PayloadLengthZeroWithoutALevelPointer) {
  SimulatedBackend sim(oneEndpoint());
  Messages messages;
  Call c;
  c.payloadBits = 0;
  // A nonzero value picks the branch that would write NaN to the level, which is the one where a
  // null level pointer matters.
  c.decodeFailed = 1;
  EXPECT_EQ(recordDecodeBeacon(sim, 0.05f, 0.05f, &c.micMuted, 0, 3, &c.sampleRate, &c.payloadBits,
                               &c.channelCount, c.payload, &c.decodeFailed, 0, &c.speed, nullptr),
            kResultOk);
  EXPECT_EQ(c.channelCount, 2);
}

// The interleaved samples of a beacon file CreateBeacon writes, as two
// microphones in a room hear its two loudspeakers: each channel its own at
// 0.8 and the other at 0.3 (the receiver needs both in every channel).
std::vector<int16_t> roomBeaconSamples(const char* code, unsigned bits, int rate, int mode) {
  // The process id keeps test processes running side by side from sharing the file. Calls within
  // one process do share the name, so each call reads and removes its file before the next one
  // writes it.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("capture-beacon-" + std::to_string(::getpid()) + ".wav"))
                               .string();
  EXPECT_EQ(CreateBeacon(rate, 50.0f, bits, code, path.c_str(), mode), kResultOk);
  const std::vector<unsigned char> bytes = readFile(path);
  std::remove(path.c_str());
  std::vector<int16_t> samples;
  // Skips the 44 bytes of header, then takes four bytes a frame: two 16-bit samples, low byte
  // first. Writing the bound as at + 3 < size drops an incomplete last frame and gives no samples
  // for a file shorter than the header, without an unsigned subtraction that could wrap.
  for (size_t at = 44; at + 3 < bytes.size(); at += 4) {
    // The cast to int16_t restores the sign: bytes 0x00 0x80 combine to 32768, which becomes
    // -32768.
    const double left = static_cast<int16_t>(bytes[at] | (bytes[at + 1] << 8));
    const double right = static_cast<int16_t>(bytes[at + 2] | (bytes[at + 3] << 8));
    // For left 1000 and right -2000 the first microphone gets 800 - 600 = 200 and the second 300 -
    // 1600 = -1300.
    samples.push_back(static_cast<int16_t>(std::lround(0.8 * left + 0.3 * right)));
    samples.push_back(static_cast<int16_t>(std::lround(0.3 * left + 0.8 * right)));
  }
  return samples;
}

TEST(CaptureWaysOut, TheOutputsOnEveryWayOutAfterTheRecording) {
  // The level is written only when the decoder ran and found nothing: a finite value for ordinary
  // samples, minus infinity when all of them are zero.
  enum class Level { kUntouched, kFinite, kMinusInfinity };
  struct Case {
    const char* name;
    uint32_t rate;
    std::vector<int16_t> samples;  // empty: the simulation's pattern
    int payloadBits;
    int mode;
    int result;
    int sampleRate;
    unsigned char decodeFailed;
    Level level;
    const char* payload;  // null: untouched
  };
  const std::vector<int16_t> beacon = roomBeaconSamples("123456", 20, 48000, 0);
  // A headset's or a phone's microphone: the audible mode at the device's rate.
  const std::vector<int16_t> audible16k = roomBeaconSamples("654321", 20, 16000, kModeAudible);
  const std::vector<int16_t> audible8k = roomBeaconSamples("654321", 20, 8000, kModeAudibleLong);
  // The rows with kResultInvalidArgument are refused only after the recording, so they still
  // report rate, channel count and mute state but leave decodeFailed at 0xAA. Not finding a beacon
  // is no error: the result is kResultOk with decodeFailed 1.
  const std::vector<Case> cases = {
      {"audible at 16000 Hz", 16000, audible16k, 20, kModeAudible, kResultOk, 16000, 0,
       Level::kUntouched, "654321"},
      {"audible long at 8000 Hz", 8000, audible8k, 20, kModeAudibleLong, kResultOk, 8000, 0,
       Level::kUntouched, "654321"},
      {"mode 0 at 16000 Hz", 16000, audible16k, 20, 0, kResultInvalidArgument, 16000, 0xAA,
       Level::kUntouched, nullptr},
      {"decoded", 48000, beacon, 20, 0, kResultOk, 48000, 0, Level::kUntouched, "123456"},
      {"not decoded", 48000, {}, 20, 0, kResultOk, 48000, 1, Level::kFinite, ""},
      {"not decoded, all zero",
       48000,
       {0, 0},
       20,
       0,
       kResultOk,
       48000,
       1,
       Level::kMinusInfinity,
       ""},
      {"unsupported length", 48000, beacon, 12, 0, kResultInvalidArgument, 48000, 0xAA,
       Level::kUntouched, nullptr},
      {"unsupported rate",
       192000,
       {},
       20,
       0,
       kResultInvalidArgument,
       192000,
       0xAA,
       Level::kUntouched,
       nullptr},
      {"mode 3 below 96000 Hz", 48000, beacon, 20, 3, kResultInvalidArgument, 48000, 0xAA,
       Level::kUntouched, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimEndpoint endpoint;
    // The device runs at the rate the row's samples were made for; at another rate the tones of
    // the beacon would be shifted.
    endpoint.mixFormat = simFloatFormat(c.rate, 2);
    endpoint.muted = true;
    SimScript script = oneEndpoint(endpoint);
    script.samples = c.samples;
    SimulatedBackend sim(script);
    Messages messages;
    Call call(1.0f, 0.5f);
    call.payloadBits = c.payloadBits;
    call.mode = c.mode;
    EXPECT_EQ(call.run(sim), c.result);
    EXPECT_EQ(call.sampleRate, c.sampleRate);
    EXPECT_EQ(call.channelCount, 2);
    EXPECT_EQ(call.micMuted, 1);
    EXPECT_EQ(call.decodeFailed, c.decodeFailed);
    switch (c.level) {
      case Level::kUntouched: EXPECT_EQ(call.levelDb, 42.0); break;
      case Level::kFinite: EXPECT_TRUE(std::isfinite(call.levelDb)); break;
      case Level::kMinusInfinity: EXPECT_EQ(call.levelDb, -INFINITY); break;
    }
    // Null expects the buffer untouched and a text expects its six characters. An empty string
    // makes neither check, so the rows without a decoded beacon leave the buffer's content open.
    if (c.payload == nullptr) {
      EXPECT_TRUE(call.payloadUntouched());
    } else if (*c.payload != 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(call.payload), 6), c.payload);
    }
    EXPECT_EQ(call.speed, 9.5f);  // no Doppler search asked for
    // The spans 1.0 and 0.5 add up to 1.5, hence rate * 3 / 2: 72000 at 48000 Hz. Multiplying
    // first matters, since 3 / 2 in integers is 1.
    EXPECT_EQ(messages.text(), shapeLines(static_cast<int>(c.rate), 2, c.rate * 3 / 2));
    expectAllReleased(sim);
  }
}

// The default samples hold no beacon, so this takes the way out that would otherwise write a
// level, here with nowhere to write it.
TEST(CaptureWaysOut, ANotDecodedRecordingWithoutALevelPointer) {
  SimulatedBackend sim(oneEndpoint());
  Messages messages;
  Call c;
  EXPECT_EQ(recordDecodeBeacon(sim, 1.0f, 0.5f, &c.micMuted, 0, 3, &c.sampleRate, &c.payloadBits,
                               &c.channelCount, c.payload, &c.decodeFailed, 0, &c.speed, nullptr),
            kResultOk);
  EXPECT_EQ(c.decodeFailed, 1);
  EXPECT_EQ(c.sampleRate, 48000);
}

TEST(CaptureWaysOut, ExhaustedMemoryReturnsFiveAndWritesNothing) {
  struct Case {
    const char* name;
    SimStep step;
    SimThread thread;
    const char* message;
  };
  // The first two rows throw on the capture thread, so the failure has to cross to the caller as a
  // result. Only the set-up row prints a line; 0x8007000e is the system's out-of-memory code.
  const Case cases[] = {
      {"capture thread, set-up", SimStep::kGetDeviceFormat, SimThread::kCapture,
       "Init failed, error code is 0x8007000e\n"},
      {"capture thread, packet loop", SimStep::kReadPacket, SimThread::kCapture, ""},
      {"caller's thread", SimStep::kConnect, SimThread::kCaller, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimEndpoint endpoint;
    endpoint.level = 0.2f;
    endpoint.muted = true;
    SimulatedBackend sim(oneEndpoint(endpoint));
    sim.throwAt(c.step, 0, c.thread);
    Messages messages;
    Call call;
    EXPECT_EQ(call.run(sim), kResultOutOfMemory);
    EXPECT_EQ(call.sampleRate, 12345);
    EXPECT_EQ(call.channelCount, 777);
    // The endpoint is muted, yet the flag stays 0. Running out of memory writes no output at all,
    // whereas the same kGetDeviceFormat step failing with a code reports 1.
    EXPECT_EQ(call.micMuted, 0);
    EXPECT_EQ(call.decodeFailed, 0xAA);
    EXPECT_EQ(call.levelDb, 42.0);
    EXPECT_TRUE(call.payloadUntouched());
    EXPECT_EQ(messages.text(), c.message);
    EXPECT_FLOAT_EQ(sim.level(0), 0.2f);
    EXPECT_EQ(apartmentJoinCount(), 0);
    expectAllReleased(sim);
  }
}

TEST(CaptureWaysOut, EveryAllocationOnTheCallersThreadCanFail) {
  // Walks the call through a failure at each allocation of the caller's
  // thread in turn (payload length 12: the flow stops at the support check,
  // after the conversion), until the call runs through untouched.
  SimEndpoint endpoint;
  endpoint.level = 0.2f;
  int normal = 0;
  {
    SimulatedBackend sim(oneEndpoint(endpoint));
    Messages messages;
    Call call;
    call.payloadBits = 12;
    // The result of a run without injected failure, used below to recognise a call that got
    // through.
    normal = call.run(sim);
  }
  // One normal result does not prove that the walk is past the last allocation, because a call may
  // absorb a failure. Twenty in a row count as the end, and the limit on n keeps the loop finite
  // if that never happens.
  int untouchedInARow = 0;
  long n = 0;
  for (; n < 20000 && untouchedInARow < 20; ++n) {
    SCOPED_TRACE(n);
    SimulatedBackend sim(oneEndpoint(endpoint));
    Messages messages;
    Call call;
    call.payloadBits = 12;
    // Armed only after the simulation and the Call are built and disarmed before the first check,
    // so that neither the set-up nor the test framework's own allocations meet the failure.
    failAllocation(n);
    const int result = call.run(sim);
    failAllocation(-1);
    ASSERT_TRUE(result == kResultOutOfMemory || result == normal) << result;
    if (result == kResultOutOfMemory) {
      untouchedInARow = 0;
      EXPECT_EQ(call.sampleRate, 12345);
      EXPECT_EQ(call.channelCount, 777);
      EXPECT_EQ(call.decodeFailed, 0xAA);
      EXPECT_TRUE(call.payloadUntouched());
    } else {
      ++untouchedInARow;
    }
    EXPECT_FLOAT_EQ(sim.level(0), 0.2f);
    EXPECT_EQ(apartmentJoinCount(), 0);
    expectAllReleased(sim);
  }
  EXPECT_EQ(untouchedInARow, 20);
  // If no allocation had failed, the loop would have stopped at n = 20.
  EXPECT_GT(n, 25);  // the walk met allocations to fail
}

TEST(CaptureWaysOut, NoThreadMeansNothingRecorded) {
  SimulatedBackend sim(oneEndpoint());
  sim.failAt(SimStep::kStartThread, kEFail);
  Messages messages;
  Call call;
  EXPECT_EQ(call.run(sim), kResultNoAudio);
  EXPECT_EQ(call.decodeFailed, 1);
  EXPECT_EQ(call.sampleRate, 0);
  EXPECT_EQ(call.channelCount, 0);
  // The refused attempt does not count as a started thread, and the outputs match those of a
  // failing set-up step.
  EXPECT_EQ(sim.threadsStarted(), 0);
}

}  // namespace
}  // namespace tonebeacon
