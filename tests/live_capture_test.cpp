// The capture stream held open (CaptureOpen, CaptureRead, CaptureClose) on
// the simulated platform: the input and stream it opens, every frame handed
// out once whatever the capacity, the end told once with its cause, and a
// table of bad arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "capture/live.h"
#include "capture/platform/simulated.h"
#include "capture_fixture.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

using namespace platform;

// The tests script a SimulatedBackend, open it through open() into an Opened, pull samples with
// readFrames() and compare them with what the simulator is known to produce. Opened starts with
// odd values, so an output that was written can be told from one left alone. Its destructor closes
// the stream, so the backend must be declared before it and outlive it. A test that checks for
// released resources while a stream is open closes it by hand first and clears the pointer, or the
// destructor would close it again.
struct Opened {
  int result = -99;
  TonebeaconCapture* capture = nullptr;
  int rate = 12345;
  int channels = 777;
  TonebeaconCaptureReport report{};
  ~Opened() { captureClose(capture); }
};

void open(SimulatedBackend& sim, Opened& o, const char* input = nullptr, unsigned char unmute = 0) {
  o.result = captureOpen(sim, input, unmute, &o.capture, &o.rate, &o.channels, &o.report);
}

// Reads until count frames came (capacity at a time) or a result other than kResultOk.
int readFrames(TonebeaconCapture* capture, int channels, int capacity, size_t count,
               std::vector<int16_t>& frames, TonebeaconCaptureReport* report = nullptr) {
  // One frame more than the capacity, as a guard: capacity 1 with 2 channels gives 4 samples, of
  // which the last two must keep 0x7E7E.
  std::vector<int16_t> room(static_cast<size_t>(capacity + 1) * channels, 0x7E7E);
  // The last read is added whole, so frames can end up longer than asked for. A kResultOk with no
  // frames just reads again.
  while (frames.size() < count * channels) {
    int got = -1;
    const int result = captureRead(capture, room.data(), capacity, 100, &got, report);
    // What came before the end stays in frames, which lets a caller count it.
    if (result != kResultOk) return result;
    EXPECT_LE(got, capacity);
    // Nothing written beyond the capacity.
    for (size_t i = static_cast<size_t>(capacity) * channels; i < room.size(); ++i)
      EXPECT_EQ(room[i], 0x7E7E) << "sample " << i << " beyond a capacity of " << capacity;
    frames.insert(frames.end(), room.begin(), room.begin() + got * channels);
  }
  return kResultOk;
}

TEST(LiveCapture, OpensTheChosenInputAsTheUnprocessed16BitStreamAtItsOwnRate) {
  SimEndpoint analog = endpointWithJack(kConnTypeOtherAnalog, "sim:analog");
  analog.isDefault = true;
  SimEndpoint digital = endpointWithJack(kConnTypeOtherDigital, "sim:digital");
  // Rate and channel count differ from the analog input's, so the outputs show which one was
  // opened. The digital input is expected although the analog one is the default.
  digital.mixFormat = simFloatFormat(44100, 1);
  SimScript script;
  script.endpoints = {analog, digital};
  SimulatedBackend sim(script);
  Opened o;
  open(sim, o);
  ASSERT_EQ(o.result, kResultOk);
  EXPECT_EQ(o.rate, 44100);
  EXPECT_EQ(o.channels, 1);
  EXPECT_EQ(o.report.cause, kCaptureOk);
  EXPECT_EQ(o.report.stallLimitMs, 2500);  // the source reported no latency
  EXPECT_GE(sim.indexOf("OpenCapture shared PCM16 44100x1 period=100000 raw endpoint sim:digital"),
            0);
  // Named, the other one.
  Opened named;
  // Opened while the first stream is still held, so two streams share one backend here.
  open(sim, named, "sim:analog");
  ASSERT_EQ(named.result, kResultOk);
  EXPECT_EQ(named.rate, 48000);
  EXPECT_EQ(named.channels, 2);
  captureClose(o.capture);
  captureClose(named.capture);
  o.capture = named.capture = nullptr;
  expectAllReleased(sim);
}

TEST(LiveCapture, EveryFrameIsHandedOutOnceWhateverTheCapacity) {
  // Capacity 7 leaves 4 frames of the 480 packet over (68 * 7 = 476), 480 fits that packet exactly
  // but splits the 2000 one, and 5000 exceeds each scripted packet.
  for (const int capacity : {1, 7, 480, 5000}) {
    SCOPED_TRACE(capacity);
    SimScript script = oneEndpoint();
    // These add up to 2814 frames, so reading 4000 also crosses into the packets that follow.
    script.packets = {{480}, {1}, {2000}, {333}};  // then 10 ms packets
    SimulatedBackend sim(script);
    Opened o;
    open(sim, o);
    ASSERT_EQ(o.result, kResultOk);
    std::vector<int16_t> frames;
    const size_t count = 4000;
    ASSERT_EQ(readFrames(o.capture, o.channels, capacity, count, frames, &o.report), kResultOk);
    for (size_t t = 0; t < count; ++t) {
      for (int ch = 0; ch < 2; ++ch) {
        // The sample is a function of its frame index, so a frame lost or repeated shifts all
        // later ones and fails here.
        ASSERT_EQ(frames[t * 2 + ch], simSample(t, ch)) << "frame " << t << " channel " << ch;
      }
    }
    // At least, not equal: a packet may have been received beyond the last frame asked for.
    EXPECT_GE(o.report.framesReceived, static_cast<int>(count));
  }
}

TEST(LiveCapture, AMutedInputIsReportedOrUnmuted) {
  for (const unsigned char unmute : {0, 1}) {
    SimEndpoint endpoint;
    endpoint.muted = true;
    SimulatedBackend sim(oneEndpoint(endpoint));
    Opened o;
    open(sim, o, nullptr, unmute);
    ASSERT_EQ(o.result, kResultOk);
    EXPECT_EQ(o.report.muted, unmute ? 0 : 1);
    // Looks at the endpoint itself: without the unmute flag the input must stay muted, not only be
    // reported so.
    EXPECT_EQ(sim.muted(0), unmute == 0);
  }
}

struct EndCase {
  const char* name;
  SimPacket last;      // the packet after 960 frames
  bool continuous;     // packets after it
  int cause;           // TonebeaconCaptureReport.cause
  unsigned errorCode;  // TonebeaconCaptureReport.errorCode
};

TEST(LiveCapture, TheEndIsToldOnceWithItsCauseAfterEveryFrameBeforeIt) {
  const EndCase cases[] = {
      {"stalled", {0}, false, kCaptureStalled, 0u},
      {"went away", {480, false, kAudclntEDeviceInvalidated}, true, kCaptureWentAway, 0x88890004u},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimScript script = oneEndpoint();
    script.packets = {{480}, {480}};
    // Zero frames stands for no last packet: the packets simply stop, which is the stall.
    if (c.last.frames != 0) script.packets.push_back(c.last);
    // After the failing packet more would follow, so that end can only come from the error and not
    // from a lack of packets.
    script.continuous = c.continuous;
    script.sourceLatencyMs = 50;  // a stall limit of 550 ms
    SimulatedBackend sim(script);
    Opened o;
    open(sim, o);
    ASSERT_EQ(o.result, kResultOk);
    EXPECT_EQ(o.report.stallLimitMs, 550);
    std::vector<int16_t> frames;
    TonebeaconCaptureReport report{};
    // 100000 frames are never reached, so the loop must leave through the end result. Capacity 100
    // splits each 480 packet into four full reads and 80 frames.
    EXPECT_EQ(readFrames(o.capture, o.channels, 100, 100000, frames, &report), kResultCaptureEnded);
    // The failing packet's own 480 frames are not handed out.
    EXPECT_EQ(frames.size(), 960u * 2);
    EXPECT_EQ(report.cause, c.cause);
    EXPECT_EQ(report.errorCode, c.errorCode);
    EXPECT_EQ(report.framesReceived, 960);
    // Told once: a stream that ended is refused from then on.
    short room[8];
    int got = -1;
    EXPECT_EQ(captureRead(o.capture, room, 4, 0, &got, nullptr), kResultInvalidArgument);
    EXPECT_EQ(got, 0);
  }
}

struct OpenFailure {
  const char* name;
  SimStep step;  // the step that fails (kStartThread: none)
  HResult result;
  const char* input;
  bool noEndpoints;
  int cause;
  // 0 when an open failed, -1 when there is no input at all; the result is kResultNoAudio in both.
  int rate;  // *sampleRate afterwards
};

TEST(LiveCapture, AStreamThatCannotOpenSaysWhy) {
  const OpenFailure cases[] = {
      {"no server", SimStep::kConnect, kAudclntEServiceNotRunning, nullptr, false, kCaptureNoServer,
       0},
      {"no such input", SimStep::kStartThread, kSOk, "sim:nope", false, kCaptureNoInput, 0},
      {"in use", SimStep::kOpenCapture, kAudclntEDeviceInUse, nullptr, false, kCaptureSetupFailed,
       0},
      {"start refused", SimStep::kStartCapture, kEFail, nullptr, false, kCaptureSetupFailed, 0},
      {"no input at all", SimStep::kStartThread, kSOk, nullptr, true, kCaptureOk, -1},
  };
  for (const OpenFailure& c : cases) {
    SCOPED_TRACE(c.name);
    SimScript script = oneEndpoint();
    if (c.noEndpoints) script.endpoints.clear();
    SimulatedBackend sim(script);
    // kStartThread serves as a marker here and is never made to fail.
    if (c.step != SimStep::kStartThread) sim.failAt(c.step, c.result);
    Opened o;
    open(sim, o, c.input);
    EXPECT_EQ(o.result, kResultNoAudio);
    EXPECT_EQ(o.capture, nullptr);
    EXPECT_EQ(o.report.cause, c.cause);
    EXPECT_EQ(o.report.errorCode, failed(c.result) ? static_cast<unsigned>(c.result) : 0u);
    EXPECT_EQ(o.rate, c.rate);
    EXPECT_EQ(o.channels, 0);
    // A late failure such as the refused start must also give back what the earlier steps took.
    expectAllReleased(sim);
  }
}

TEST(LiveCapture, ABadArgumentGetsInvalidArgumentAndNothingIsWritten) {
  SimulatedBackend sim(oneEndpoint());
  int rate = 1;
  int channels = 1;
  // A non-null value that is never followed, there to show that a refused open clears the handle.
  TonebeaconCapture* handle = reinterpret_cast<TonebeaconCapture*>(&rate);
  EXPECT_EQ(captureOpen(sim, nullptr, 0, nullptr, &rate, &channels, nullptr),
            kResultInvalidArgument);
  EXPECT_EQ(captureOpen(sim, nullptr, 0, &handle, nullptr, &channels, nullptr),
            kResultInvalidArgument);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(captureOpen(sim, nullptr, 0, &handle, &rate, nullptr, nullptr), kResultInvalidArgument);
  // Has to be checked before the valid open below, which does connect.
  EXPECT_EQ(sim.count("Connect"), 0);  // nothing was opened

  Opened o;
  open(sim, o);
  ASSERT_EQ(o.result, kResultOk);
  short room[16];
  struct ReadCase {
    const char* name;
    TonebeaconCapture* capture;
    short* frames;
    int capacity;
    int waitMs;
    bool countGiven;
  };
  // Each row spoils one argument of an otherwise valid call; 10001 is the first wait over the
  // limit.
  const ReadCase cases[] = {
      {"no stream", nullptr, room, 4, 0, true},
      {"no frames", o.capture, nullptr, 4, 0, true},
      {"no count", o.capture, room, 4, 0, false},
      {"capacity 0", o.capture, room, 0, 0, true},
      {"capacity below 0", o.capture, room, -1, 0, true},
      {"capacity INT_MIN", o.capture, room, INT_MIN, 0, true},
      {"wait below 0", o.capture, room, 4, -1, true},
      {"wait above 10 s", o.capture, room, 4, 10001, true},
      {"wait INT_MAX", o.capture, room, 4, INT_MAX, true},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled anew for each case, so a write is blamed on the case that made it.
    for (short& s : room) s = 0x7E7E;
    int got = -1;
    EXPECT_EQ(captureRead(c.capture, c.frames, c.capacity, c.waitMs, c.countGiven ? &got : nullptr,
                          nullptr),
              kResultInvalidArgument);
    if (c.countGiven) {
      EXPECT_EQ(got, 0);
    }
    for (short s : room) EXPECT_EQ(s, 0x7E7E);
  }
  // Must precede the readFrames below, which does read packets.
  EXPECT_EQ(sim.count("ReadPacket"), 0);  // nothing was read
  // The stream still runs after the refusals: the first frames are its first.
  std::vector<int16_t> frames;
  ASSERT_EQ(readFrames(o.capture, o.channels, 4, 4, frames), kResultOk);
  EXPECT_EQ(frames[0], simSample(0, 0));

  // The exports check the same before any backend is asked.
  int got = -1;
  EXPECT_EQ(CaptureOpen(nullptr, 0, nullptr, &rate, &channels, nullptr), kResultInvalidArgument);
  EXPECT_EQ(CaptureRead(nullptr, room, 4, 0, &got, nullptr), kResultInvalidArgument);
  EXPECT_EQ(got, 0);
  CaptureClose(nullptr);
}

}  // namespace
}  // namespace tonebeacon
