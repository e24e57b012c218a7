// The stream of a recording: the packet loop and its messages, pacing,
// recordings cut short, the deadline of a call, the caller's thread, and
// the release of the record.
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "capture_fixture.h"

namespace tonebeacon {
namespace {

using namespace platform;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(CaptureStream, ACaptureOf1234MsAt44100StereoEndsAt217676Bytes) {
  SimEndpoint endpoint;
  endpoint.mixFormat = simFloatFormat(44100, 2);
  SimulatedBackend sim(oneEndpoint(endpoint));
  Messages messages;
  Snapshot snapshot;
  Call call(1.234f, 0.0f);
  call.run(sim, snapshot);
  EXPECT_EQ(snapshot.byteCount, 217677);
  EXPECT_EQ(snapshot.bytesWritten, 217676);  // 54419 frames; less than one frame of room left
  EXPECT_EQ(snapshot.captureDone, 1);
  EXPECT_EQ(messages.text(), shapeLines(44100, 2, 54419));  // complete: no short-recording line
  // Byte for byte what the stream delivered.
  for (size_t frame : {size_t{0}, size_t{1}, size_t{441}, size_t{54418}}) {
    EXPECT_EQ(snapshot.sample(frame, 0), simSample(frame, 0));
    EXPECT_EQ(snapshot.sample(frame, 1), simSample(frame, 1));
  }
}

TEST(CaptureStream, TheInformationLinesDescribeTheRecording) {
  struct Case {
    float d1, d2;
    uint32_t rate;
    uint16_t channels;
    long long frames;
  };
  const Case cases[] = {{1.5f, 0.8f, 48000, 2, 110400},
                        {2.0f, 0.0f, 44100, 1, 88200},
                        {7.0f, 0.5f, 96000, 4, 528000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    SimEndpoint endpoint;
    endpoint.mixFormat = simFloatFormat(c.rate, c.channels);
    SimulatedBackend sim(oneEndpoint(endpoint));
    Messages messages;
    Call call;
    call.duration1 = c.d1;
    call.duration2 = c.d2;
    call.run(sim);
    EXPECT_EQ(messages.text(), shapeLines(static_cast<int>(c.rate), c.channels, c.frames));
  }
}

TEST(CaptureStream, SilentPacketsPrintTheNoteOncePerPacketOnOneLine) {
  SimScript script = oneEndpoint();
  script.packets = {{480, true}, {480, true}, {480, true}};
  SimulatedBackend sim(script);
  Messages messages;
  Snapshot snapshot;
  Call call;
  call.run(sim, snapshot);
  EXPECT_EQ(messages.text(),
            "silence audio datasilence audio datasilence audio data" + shapeLines(48000, 2, 4800));
  for (size_t frame : {size_t{0}, size_t{700}, size_t{1439}}) {
    EXPECT_EQ(snapshot.sample(frame, 0), 0);
    EXPECT_EQ(snapshot.sample(frame, 1), 0);
  }
  // After the silent packets the stream's samples follow.
  EXPECT_EQ(snapshot.sample(1440, 1), simSample(1440, 1));
  EXPECT_EQ(snapshot.bytesWritten, snapshot.byteCount);
}

TEST(CaptureStream, ALostDeviceMidCaptureKeepsWhatWasCapturedAndEndsTheWaitAtOnce) {
  SimScript script = oneEndpoint();
  script.packets = {{480}, {480}, {0, false, kAudclntEDeviceInvalidated}};
  SimulatedBackend sim(script);
  Messages messages;
  Snapshot snapshot;
  Call call(2.0f, 1.0f);
  call.payloadBits = 0;  // the recording alone
  call.run(sim, snapshot);
  EXPECT_EQ(messages.text(),
            "record failed, error code is 88890004 \n"
            "record incomplete, 960 of 144000 frames received\n");
  EXPECT_EQ(snapshot.bytesWritten, 960 * 4);
  EXPECT_EQ(snapshot.sample(0, 0), simSample(0, 0));
  EXPECT_EQ(snapshot.sample(959, 1), simSample(959, 1));
  for (size_t frame : {size_t{960}, size_t{2000}, size_t{143999}}) {
    EXPECT_EQ(snapshot.sample(frame, 0), 0);
  }
  EXPECT_EQ(sim.count("ReadPacket failed"), 1);
  // The caller did not wait out the 3 s span (a loaded machine may be slow).
  EXPECT_LT(call.seconds, 1.5);
  expectAllReleased(sim);
}

TEST(CaptureStream, AFailingReleaseEndsTheCaptureWithItsCode) {
  struct Case {
    SimStep step;
    HResult result;
    const char* message;
  };
  const Case cases[] = {
      {SimStep::kReleasePacket, kAudclntEOutOfOrder, "record failed, error code is 88890007 \n"},
      {SimStep::kReadPacket, kAudclntEDeviceInvalidated,
       "record failed, error code is 88890004 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SimulatedBackend sim(oneEndpoint());
    sim.failAt(c.step, c.result);
    Messages messages;
    Call call;
    call.run(sim);
    EXPECT_THAT(messages.text(), ::testing::StartsWith(c.message));
    EXPECT_EQ(occurrences(messages.text(), "record failed"), 1);
    EXPECT_THAT(messages.text(), HasSubstr("record incomplete, "));
    expectAllReleased(sim);
  }
}

TEST(CaptureStream, PacketsPacedByTheTestFillTheBuffer) {
  SimScript script = oneEndpoint();
  script.pacing = SimPacing::kManual;
  SimulatedBackend sim(script);
  Messages messages;
  Snapshot snapshot;
  Call call(2.0f, 0.0f);  // a deadline far enough away for the test to pace every packet
  std::thread recorder([&] { call.run(sim, snapshot); });
  ASSERT_TRUE(sim.waitForStart(5000));
  EXPECT_EQ(sim.count("ReadPacket "), 0);
  sim.deliverPackets(200);  // 200 packets of 10 ms
  recorder.join();
  EXPECT_EQ(snapshot.bytesWritten, 384000);
  EXPECT_EQ(sim.count("ReadPacket "), 200);
  EXPECT_EQ(snapshot.sample(95999, 1), simSample(95999, 1));
}

TEST(CaptureStream, PacketsPacedInRealTimeFillTheBuffer) {
  SimScript script = oneEndpoint();
  script.pacing = SimPacing::kRealTime;
  SimulatedBackend sim(script);
  Messages messages;
  Snapshot snapshot;
  Call call(0.2f, 0.1f);
  call.run(sim, snapshot);
  EXPECT_EQ(snapshot.byteCount, 57600);
  EXPECT_EQ(snapshot.bytesWritten, 57600);
  EXPECT_EQ(snapshot.sample(14399, 0), simSample(14399, 0));
  EXPECT_THAT(messages.text(), Not(HasSubstr("incomplete")));
  expectAllReleased(sim);
}

// A stream that stops delivering (a stall, a suspended source): the call
// ends once no frame came for the stall limit (2.5 s for a source that
// reports no latency) and says how much arrived.
TEST(CaptureStream, AStalledStreamEndsAtTheDeadlineAndSaysHowMuchArrived) {
  SimScript script = oneEndpoint();
  script.pacing = SimPacing::kRealTime;
  script.packets = std::vector<SimPacket>(40, SimPacket{480});  // 0.4 s, then nothing
  script.continuous = false;
  SimulatedBackend sim(script);
  Messages messages;
  Snapshot snapshot;
  Call call(1.0f, 0.5f);
  call.run(sim, snapshot);
  EXPECT_EQ(snapshot.bytesWritten, 40 * 480 * 4);
  EXPECT_EQ(messages.text(),
            "record incomplete, 19200 of 72000 frames received\n" + shapeLines(48000, 2, 72000));
  EXPECT_EQ(snapshot.cause, CaptureCause::kStalled);
  // 0.4 s of packets, then the 2.5 s limit; never past the absolute bound.
  EXPECT_GE(call.seconds, 0.4 + 2.5);
  EXPECT_LT(call.seconds, 1.5 + 3.0);
  expectAllReleased(sim);
}

// A server that stops answering at some step: that step ends at the
// set-up bound (2.5 s) with a time-out, and so does the call.
TEST(CaptureStream, AStepThatDoesNotAnswerEndsAtTheDeadline) {
  struct Case {
    const char* name;
    SimStep step;
    SimThread thread;
    bool initFails;    // "Init failed, error code is 0x800705b4"
    bool recordFails;  // "record failed, error code is 800705b4 "
    int result;
  };
  const Case cases[] = {
      {"connecting", SimStep::kConnect, SimThread::kAny, true, true, kResultNoAudio},
      {"listing", SimStep::kListEndpoints, SimThread::kCapture, true, false, kResultNoAudio},
      {"raising the level", SimStep::kSetLevel, SimThread::kCapture, true, false, kResultNoAudio},
      {"starting", SimStep::kStartCapture, SimThread::kAny, false, true, kResultOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimEndpoint endpoint;
    endpoint.level = 0.2f;
    SimulatedBackend sim(oneEndpoint(endpoint));
    sim.delayAt(c.step, 60000, 0, c.thread);
    Messages messages;
    Call call(0.3f, 0.2f);
    EXPECT_EQ(call.run(sim), c.result);
    // Both threads meet the deadline at once: the two lines come in either order.
    const std::string text = messages.text();
    EXPECT_EQ(occurrences(text, "Init failed, error code is 0x800705b4\n"), c.initFails ? 1 : 0);
    EXPECT_EQ(occurrences(text, "record failed, error code is 800705b4 \n"), c.recordFails ? 1 : 0);
    EXPECT_EQ(occurrences(text, "failed"), (c.initFails ? 1 : 0) + (c.recordFails ? 1 : 0));
    EXPECT_GE(call.seconds, 2.5);
    EXPECT_LT(call.seconds, 0.5 + 3.0);
    EXPECT_FLOAT_EQ(sim.level(0), 0.2f);
    expectAllReleased(sim);
  }
}

// A source whose first block comes late (a null sink's monitor while a
// player runs at the server's default latency): the call waits for the
// frames instead of ending at the clock, within the stall limit its
// reported latency gives, and holds the whole span.
TEST(CaptureStream, AFirstBlockThatComesLateStillFillsTheSpan) {
  struct Case {
    int delayMs;
    int64_t latencyMs;
    bool full;
  };
  // 1.9 s late on a source that says 2 s: waited for. 1.2 s late on one
  // that says 0.5 s: the 1.0 s limit passes first, and the stall is named.
  const Case cases[] = {{1900, 2000, true}, {1200, 500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delayMs);
    SimScript script = oneEndpoint();
    script.pacing = SimPacing::kRealTime;
    script.sourceLatencyMs = c.latencyMs;
    script.packets = {SimPacket{480}};
    script.packets[0].delayMs = c.delayMs;
    SimulatedBackend sim(script);
    Messages messages;
    Snapshot snapshot;
    Call call(1.0f, 0.5f);
    call.run(sim, snapshot);
    EXPECT_EQ(snapshot.bytesWritten == snapshot.byteCount, c.full);
    EXPECT_EQ(snapshot.cause, c.full ? CaptureCause::kNone : CaptureCause::kStalled);
    EXPECT_EQ(snapshot.stallLimitMs, c.latencyMs + 500);
    EXPECT_LT(call.seconds, 1.5 + 3.0);
    expectAllReleased(sim);
  }
}

TEST(CaptureStream, ACallerInASingleThreadedApartmentStaysThere) {
  ASSERT_EQ(joinApartment(Apartment::kSingleThreaded), kSOk);
  SimulatedBackend sim(oneEndpoint());
  Messages messages;
  Snapshot snapshot;
  Call call;
  call.run(sim, snapshot);
  EXPECT_EQ(messages.text(),
            "record failed, error code is 80010106 \n" + shapeLines(48000, 2, 4800));
  EXPECT_EQ(sim.count("StartCapture"), 0);
  EXPECT_EQ(sim.count("Connect caller"), 0);
  EXPECT_EQ(currentApartment(), Apartment::kSingleThreaded);
  EXPECT_EQ(apartmentJoinCount(), 1);
  // The stream never ran: the buffer is the zero-filled one.
  EXPECT_EQ(snapshot.bytesWritten, 0);
  EXPECT_TRUE(snapshot.hasBuffer);
  leaveApartment();
  expectAllReleased(sim);
}

TEST(CaptureStream, TheCallerLeavesTheApartmentItJoined) {
  for (bool preJoined : {false, true}) {
    SCOPED_TRACE(preJoined);
    if (preJoined) {
      ASSERT_EQ(joinApartment(Apartment::kMultiThreaded), kSOk);
    }
    SimulatedBackend sim(oneEndpoint());
    Messages messages;
    Call call;
    call.run(sim);
    EXPECT_EQ(sim.count("Connect caller"), 1);
    EXPECT_EQ(apartmentJoinCount(), preJoined ? 1 : 0);
    if (preJoined) leaveApartment();
  }
}

TEST(CaptureStream, CallerSideFailuresBeforeTheStartArePrintedAndTheStreamStaysStopped) {
  struct Case {
    SimStep step;
    HResult result;
    const char* message;
    bool started;
  };
  const Case cases[] = {
      {SimStep::kConnect, kAudclntEServiceNotRunning, "record failed, error code is 88890010 \n",
       false},
      {SimStep::kListEndpoints, kEFail, "record failed, error code is 80004005 \n", false},
      {SimStep::kStartCapture, kAudclntEDeviceInvalidated,
       "record failed, error code is 88890004 \n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SimulatedBackend sim(oneEndpoint());
    sim.failAt(c.step, c.result, 0, SimThread::kCaller);
    Messages messages;
    Snapshot snapshot;
    Call call;
    call.run(sim, snapshot);
    EXPECT_EQ(messages.text(), std::string(c.message) + shapeLines(48000, 2, 4800));
    EXPECT_EQ(sim.count("StartCapture"), c.started ? 1 : 0);
    EXPECT_EQ(sim.count("ReadPacket"), 0);
    EXPECT_EQ(snapshot.bytesWritten, 0);
    expectAllReleased(sim);
  }
}

TEST(CaptureStream, TheRecordIsReleasedAfterTheThreadInAFixedOrder) {
  SimulatedBackend sim(oneEndpoint());
  Messages messages;
  int runningAtTheEnd = -1;
  int handlesAtTheEnd = -1;
  const CaptureObserver observer = [&](const AudioCapture&) {
    runningAtTheEnd = sim.threadsRunning();
    handlesAtTheEnd = sim.openHandles();
  };
  Call call;
  call.run(sim, &observer);
  // The thread had ended; its session and stream were still there.
  EXPECT_EQ(runningAtTheEnd, 0);
  EXPECT_EQ(handlesAtTheEnd, 2);
  const int stream = sim.lastIndexOf("release stream");
  const int session = sim.lastIndexOf("release session");
  EXPECT_GT(stream, sim.lastIndexOf("ReadPacket"));
  EXPECT_GT(session, stream);
  // The caller's own session went before it started the stream.
  EXPECT_LT(sim.indexOf("release session"), sim.indexOf("StartCapture"));
  EXPECT_EQ(sim.count("release session"), 2);
  expectAllReleased(sim);
}

TEST(CaptureStream, NonPositiveOrUndefinedSpansRecordNothingAndEndQuickly) {
  struct Case {
    float d1, d2;
    int payloadBits;
    int result;
  };
  const Case cases[] = {{0.0f, 0.0f, 20, kResultNoAudio},   {-1.0f, 0.5f, 20, kResultNoAudio},
                        {-0.5f, -0.5f, 20, kResultNoAudio}, {NAN, NAN, 20, kResultNoAudio},
                        {NAN, 0.0f, 20, kResultNoAudio},    {-INFINITY, 5.0f, 20, kResultNoAudio},
                        {0.0f, 0.0f, 0, kResultOk},         {-3.0f, 1.0f, 0, kResultOk}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.d1 << " " << c.d2 << " bits " << c.payloadBits);
    SimEndpoint endpoint;
    endpoint.level = 0.1f;
    SimulatedBackend sim(oneEndpoint(endpoint));
    Messages messages;
    Snapshot snapshot;
    Call call;
    call.duration1 = c.d1;
    call.duration2 = c.d2;
    call.payloadBits = c.payloadBits;
    EXPECT_EQ(call.run(sim, snapshot), c.result);
    EXPECT_EQ(sim.count("StartCapture"), 0);
    EXPECT_EQ(sim.count("ReadPacket"), 0);
    EXPECT_EQ(snapshot.bytesWritten, 0);
    EXPECT_EQ(snapshot.byteCount, 0);
    if (c.result == kResultNoAudio) {
      EXPECT_EQ(call.decodeFailed, 1);
    }
    EXPECT_FLOAT_EQ(sim.level(0), 0.1f);
    EXPECT_LT(call.seconds, 1.0);
    expectAllReleased(sim);
  }
}

}  // namespace
}  // namespace tonebeacon
