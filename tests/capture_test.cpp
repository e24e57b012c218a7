// The capture engine and the record-and-decode flow on the simulated audio
// platform: endpoint choice, mute, share mode and level, format negotiation,
// the packet loop, the messages, and every way out of RecordDecodeBeacon.
#include "capture/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "capture/platform/simulated.h"
#include "rx/receive.h"
#include "test_files.h"
#include "tonebeacon.h"
#include "messages/messages.h"

namespace tonebeacon {
namespace {

using namespace platform;
using ::testing::HasSubstr;
using ::testing::Not;

// Collects the library's messages for one test.
class Messages {
 public:
  // From here on the library's messages go to a temporary file, so a test must create this object
  // before the call whose output it checks.
  Messages() : file_(std::tmpfile()) { setMessageStream(file_); }
  ~Messages() {
    // The stream is detached before the file is closed. The other order would leave the library
    // holding a closed FILE pointer that a later message would write to.
    setMessageStream(nullptr);
    std::fclose(file_);
  }
  std::string text() {
    // The flush pushes buffered messages into the file before the read starts again at its
    // beginning. The text is therefore everything collected so far, not just what was added since
    // the last call.
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) all.append(chunk, n);
    // Going back to the end lets later messages append instead of overwriting. C also requires a
    // positioning call when a stream switches from reading to writing.
    std::fseek(file_, 0, SEEK_END);
    return all;
  }

 private:
  std::FILE* file_;
};

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One RecordDecodeBeacon call with recognisable values in every output, so
// a test sees which ones were written.
struct Call {
  // The two spans add up to 100 ms, which is 4800 frames at 48000 Hz. That is where the
  // "sampleCount: 4800" in many expected messages comes from.
  float duration1 = 0.05f;
  float duration2 = 0.05f;
  unsigned char micMuted = 0;
  int mode = 0;
  int clientVersion = 3;
  int sampleRate = 12345;
  int payloadBits = 20;
  int channelCount = 777;
  unsigned char payload[64];
  // 0xAA is neither 0 nor 1, the two values the tests expect the call to write, so an untouched
  // flag can be told from either answer.
  unsigned char decodeFailed = 0xAA;
  unsigned char dopplerSearch = 0;
  float speed = 9.5f;
  double levelDb = 42.0;
  int result = -99;

  Call() { std::memset(payload, 0x5A, sizeof payload); }

  // Runs the call with the fields as its inputs and outputs, so a test changes fields first and
  // inspects them afterwards. The optional observer is handed through and shows the capture record
  // itself.
  int run(AudioPlatform& platform, const CaptureObserver* observer = nullptr) {
    result = recordDecodeBeacon(platform, duration1, duration2, &micMuted, mode, clientVersion,
                                &sampleRate, &payloadBits, &channelCount, payload, &decodeFailed,
                                dopplerSearch, &speed, &levelDb, observer);
    return result;
  }

  // A single byte that differs from the 0x5A fill counts as a write, so this also catches a
  // payload that was merely cleared.
  bool payloadUntouched() const {
    for (unsigned char b : payload) {
      if (b != 0x5A) return false;
    }
    return true;
  }
};

// What the capture record held when the capture thread had ended.
struct Snapshot {
  // The starting values of -1 cannot be confused with a recording of zero bytes, which several
  // tests expect.
  int32_t byteCount = -1;
  int32_t bytesWritten = -1;
  int32_t blockAlign = -1;
  int32_t captureDone = -1;
  int32_t sampleRate = 0;
  int32_t channelCount = 0;
  bool hasBuffer = false;
  std::vector<uint8_t> buffer;
  // The returned function keeps a pointer to this snapshot, so the snapshot must stay alive and in
  // place until the recording call has returned. The values are copied so that tests can read them
  // after the record is gone.
  CaptureObserver observer() {
    return [this](const AudioCapture& c) {
      byteCount = c.byteCount;
      bytesWritten = c.bytesWritten;
      blockAlign = c.blockAlign;
      captureDone = c.captureDone.load();
      sampleRate = c.sampleRate;
      channelCount = c.channelCount;
      hasBuffer = c.buffer != nullptr;
      // Copies the full byteCount and not only bytesWritten, so tests can also check that the part
      // no packet reached holds zeros.
      if (hasBuffer) buffer.assign(c.buffer.get(), c.buffer.get() + c.byteCount);
    };
  }
  // Puts together one interleaved 16-bit sample, low byte first. In stereo, frame 1 of channel 1
  // starts at byte (1 * 2 + 1) * 2 = 6. Nothing checks the range, so frame and channel must lie
  // inside the copied buffer.
  int16_t sample(size_t frame, size_t channel) const {
    const size_t at = (frame * static_cast<size_t>(channelCount) + channel) * 2;
    return static_cast<int16_t>(buffer[at] | (buffer[at + 1] << 8));
  }
};

SimEndpoint endpointWithJacks(std::vector<uint32_t> jacks, std::string id = "sim") {
  SimEndpoint e;
  e.id = std::move(id);
  e.jacks = std::move(jacks);
  return e;
}

// Builds the script most tests start from. With a single endpoint, index 0 in calls such as
// sim.level(0) and sim.muted(0) refers to the endpoint passed in here.
SimScript oneEndpoint(SimEndpoint endpoint = SimEndpoint{}) {
  SimScript script;
  script.endpoints = {std::move(endpoint)};
  return script;
}

// Every test ends with no capture thread alive.
class CaptureTest : public ::testing::Test {
 protected:
  // A thread that outlived the call would go on using the simulation and the message stream, both
  // of which the test destroys when it ends.
  void expectNoThreadLeft(const SimulatedPlatform& sim) { EXPECT_EQ(sim.threadsRunning(), 0); }
};

// ---------------------------------------------------------------------------
// Durations, sizes and waits.

TEST(CaptureSizes, DurationsBecomeWholeMilliseconds) {
  struct Case {
    float seconds;
    int32_t ms;
  };
  // The fraction is dropped (0.0019 s gives 1 ms), more than five seconds is cut to 5000, and
  // negative values pass through down to a floor. 1.234f is stored slightly below 1.234, so
  // dropping the fraction of the exact product would give 1233; the expected 1234 relies on the
  // product being rounded first. The floor of -1000000000 lets two spans add up to -2000000000,
  // which still fits int32_t.
  const Case cases[] = {{1.5f, 1500},
                        {0.8f, 800},
                        {0.0019f, 1},
                        {7.0f, 5000},
                        {5.0f, 5000},
                        {-0.5f, -500},
                        {0.0f, 0},
                        {1.234f, 1234},
                        {NAN, 0},
                        {INFINITY, 5000},
                        {-INFINITY, -1000000000},
                        {-1e20f, -1000000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(durationMilliseconds(c.seconds), c.ms);
  }
}

TEST(CaptureSizes, ByteCountIsTheFlooredSixtyFourBitProduct) {
  struct Case {
    int32_t channels, totalMs, rate, bytes;
  };
  // With two bytes per sample, 2 channels * 1234 ms * 44100 Hz * 2 / 1000 is 217677.6, floored to
  // 217677. The result need not be a whole number of frames. The four-channel row reaches
  // 7680000000 before the division, beyond 32 bits. Zero and negative spans give 0, and so does
  // the pair of 0 channels and rate -1 that stands for no endpoint.
  const Case cases[] = {{2, 1234, 44100, 217677}, {1, 5000, 48000, 480000},
                        {2, 2300, 48000, 441600}, {4, 10000, 96000, 7680000},
                        {2, 0, 48000, 0},         {2, -500, 48000, 0},
                        {0, 1500, -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " x " << c.totalMs << " x " << c.rate);
    EXPECT_EQ(captureByteCount(c.channels, c.totalMs, c.rate), c.bytes);
  }
}

TEST(CaptureSizes, WaitsAreTwiceTheSpanAndBoundedWithoutOne) {
  EXPECT_EQ(captureWaitMs(1500), 3000);
  EXPECT_EQ(captureWaitMs(10000), 20000);
  // Doubling a span of zero or less would give a wait of zero or a negative one. The test only
  // asks for a wait that is positive and under a second, so the exact value may change.
  for (int32_t total : {0, -1, -500, -1000000000}) {
    SCOPED_TRACE(total);
    EXPECT_GT(captureWaitMs(total), 0);
    EXPECT_LT(captureWaitMs(total), 1000);
  }
}

// ---------------------------------------------------------------------------
// appendFrames on a record of its own.

TEST(AppendFrames, StoresWhatFitsAndEndsWhenLessThanAFrameIsLeft) {
  struct Case {
    int32_t byteCount, bytesWritten, blockAlign;
    uint32_t frames;
    bool silent;
    int32_t written;
    int32_t done;
  };
  // In the first row 400 bytes of room take 100 frames of 4 bytes. In the second, 5 bytes of room
  // take one frame and leave 1 byte, which no frame can use, so the capture counts as done. The
  // last row does the same from an empty buffer: of 6 bytes, 4 are filled. A packet of zero frames
  // changes nothing and does not end the capture.
  const Case cases[] = {
      {4000, 3600, 4, 480, false, 4000, 1},        // room for 100 of 480 frames
      {217677, 217672, 4, 480, false, 217676, 1},  // less than one frame of room stays
      {4000, 0, 4, 100, false, 400, 0},
      {4000, 3000, 4, 250, true, 4000, 1},  // exactly full, silent
      {4000, 2000, 4, 0, false, 2000, 0},
      {6, 0, 4, 10, false, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.byteCount << " " << c.bytesWritten << " " << c.frames);
    AudioCapture capture;
    capture.byteCount = c.byteCount;
    capture.bytesWritten = c.bytesWritten;
    capture.blockAlign = c.blockAlign;
    capture.buffer.reset(new uint8_t[static_cast<size_t>(c.byteCount)]);
    // The 0xEE fill makes zeros written for silence visible and shows whether anything past the
    // stored bytes was touched.
    std::memset(capture.buffer.get(), 0xEE, static_cast<size_t>(c.byteCount));
    std::vector<uint8_t> data(static_cast<size_t>(c.frames) * 4);
    // Multiplying by 7 steps through all 256 byte values before repeating, so data copied from a
    // shifted position would not match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    bool raised = false;
    // The silent case passes a null pointer, so appendFrames must write zeros itself without
    // reading the source.
    appendFrames(capture, c.silent ? nullptr : data.data(), c.frames, raised, 0.2f);
    EXPECT_EQ(capture.bytesWritten, c.written);
    EXPECT_EQ(capture.captureDone.load(), c.done);
    const size_t stored = static_cast<size_t>(c.written - c.bytesWritten);
    for (size_t i = 0; i < stored; ++i) {
      ASSERT_EQ(capture.buffer[static_cast<size_t>(c.bytesWritten) + i], c.silent ? 0 : data[i]);
    }
    if (c.written < c.byteCount) {  // nothing beyond what was stored is touched
      EXPECT_EQ(capture.buffer[static_cast<size_t>(c.written)], 0xEE);
    }
  }
}

// ---------------------------------------------------------------------------
// Endpoint choice.

TEST_F(CaptureTest, NoEndpointReportsMinusOneWithoutStartingOrPrinting) {
  // Without an endpoint the call still succeeds and tells the caller through sampleRate -1 and
  // channelCount 0. The one started thread is the capture thread that did the looking. micMuted,
  // level, speed and payload keep what the caller put there, and micMuted is tried with both
  // values to prove it.
  for (unsigned char mic : {0, 1}) {
    SCOPED_TRACE(int{mic});
    SimScript script;
    script.endpoints.clear();
    SimulatedPlatform sim(script);
    Messages messages;
    Call call;
    call.micMuted = mic;
    EXPECT_EQ(call.run(sim), kResultOk);
    EXPECT_EQ(call.sampleRate, -1);
    EXPECT_EQ(call.channelCount, 0);
    EXPECT_EQ(call.micMuted, mic);
    EXPECT_EQ(call.decodeFailed, 0xAA);
    EXPECT_EQ(call.speed, 9.5f);
    EXPECT_EQ(call.levelDb, 42.0);
    EXPECT_TRUE(call.payloadUntouched());
    EXPECT_EQ(messages.text(), "");
    EXPECT_EQ(sim.count("Start"), 0);
    EXPECT_EQ(sim.count("GetService"), 0);
    EXPECT_EQ(sim.threadsStarted(), 1);
    expectNoThreadLeft(sim);
  }
}

TEST_F(CaptureTest, TheLastDigitalJackWinsElseTheDefaultEndpoint) {
  struct Case {
    const char* name;
    std::vector<SimEndpoint> endpoints;
    int32_t defaultEndpoint;
    int chosen;
    bool usesDefault;
  };
  // This endpoint does have a digital jack but reports no jack information, so it must be passed
  // over without failing the search.
  SimEndpoint noJackInfo = endpointWithJacks({kConnTypeOtherDigital});
  noJackInfo.hasJackInfo = false;
  // In the first row endpoints 1 and 3 are digital; 3 wins because it comes later, even though its
  // digital jack is only its second and endpoint 0 is the default. The other rows separate
  // "digital anywhere" from the default by giving the two different indexes where that matters.
  const std::vector<Case> cases = {
      {"two digital, the later wins",
       {endpointWithJacks({kConnType3Point5mm}), endpointWithJacks({kConnTypeOtherDigital}),
        endpointWithJacks({kConnTypeOtherAnalog}),
        endpointWithJacks({kConnTypeRca, kConnTypeOtherDigital})},
       0,
       3,
       false},
      {"one digital before an analog one",
       {endpointWithJacks({kConnTypeOtherDigital}), endpointWithJacks({kConnType3Point5mm})},
       1,
       0,
       false},
      {"jack information missing is skipped", {endpointWithJacks({}), noJackInfo}, 0, 0, true},
      {"optical is not type 6",
       {endpointWithJacks({kConnTypeOptical}), endpointWithJacks({})},
       1,
       1,
       true},
      {"no digital jack: the default",
       {endpointWithJacks({}), endpointWithJacks({1, 7})},
       1,
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimScript script;
    script.endpoints = c.endpoints;
    script.defaultEndpoint = c.defaultEndpoint;
    SimulatedPlatform sim(script);
    Messages messages;
    Call call;
    call.run(sim);
    // This count and the next work together: the expected endpoint was activated once, and no
    // other endpoint was activated at all.
    EXPECT_EQ(sim.count("Activate audioClient3 endpoint " + std::to_string(c.chosen)), 1);
    EXPECT_EQ(sim.count("Activate audioClient3"), 1);
    // The default endpoint is asked for only when no digital jack was found, so the log also tells
    // which path led to the choice.
    EXPECT_EQ(sim.count("GetDefaultAudioEndpoint") > 0, c.usesDefault);
    EXPECT_THAT(messages.text(), Not(HasSubstr("failed")));
    expectNoThreadLeft(sim);
  }
}

TEST_F(CaptureTest, ATopologyFailureFailsTheInitialisation) {
  struct Case {
    SimStep step;
    HResult result;
    const char* message;
  };
  // Failures while walking the topology are fatal, unlike missing jack information, which only
  // skips the endpoint. Each row uses a different step and code, and the message must carry that
  // very code.
  const Case cases[] = {
      {SimStep::kActivateTopology, kEFail, "Init failed, error code is 0x80004005\n"},
      {SimStep::kGetConnectedTo, kENotFound, "Init failed, error code is 0x80070490\n"},
      {SimStep::kQueryPart, kENoInterface, "Init failed, error code is 0x80004002\n"},
      {SimStep::kItem, kEInvalidArg, "Init failed, error code is 0x80070057\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SimulatedPlatform sim(oneEndpoint(endpointWithJacks({kConnTypeOtherDigital})));
    sim.failAt(c.step, c.result);
    Messages messages;
    Call call;
    EXPECT_EQ(call.run(sim), kResultNoAudio);
    EXPECT_EQ(messages.text(), c.message);
    EXPECT_EQ(sim.count("Start"), 0);
    expectNoThreadLeft(sim);
  }
}

TEST_F(CaptureTest, EndpointListMarksDefaultDigitalAndChosen) {
  SimScript script;
  // The digital endpoint sits in the middle and the default at the end, so chosen, default and
  // last position cannot be mixed up.
  script.endpoints = {endpointWithJacks({}, "a"), endpointWithJacks({6}, "b"),
                      endpointWithJacks({1}, "c")};
  script.endpoints[1].name = "S/PDIF in";
  script.defaultEndpoint = 2;
  SimulatedPlatform sim(script);
  std::vector<EndpointInfo> list;
  ASSERT_EQ(listCaptureEndpoints(sim, list), kSOk);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].id, "b");
  EXPECT_EQ(list[1].name, "S/PDIF in");
  EXPECT_TRUE(list[1].isDigital && list[1].isChosen && !list[1].isDefault);
  EXPECT_TRUE(list[2].isDefault && !list[2].isChosen && !list[2].isDigital);
  EXPECT_FALSE(list[0].isDigital || list[0].isChosen || list[0].isDefault);
  // Listing joins an apartment for its own use and must leave it again; a remaining count here
  // would change the apartment state of the calling thread.
  EXPECT_EQ(apartmentJoinCount(), 0);
}

// ---------------------------------------------------------------------------
// Mute, share mode and level.

TEST_F(CaptureTest, MuteIsReportedOrUndoneOnRequest) {
  struct Case {
    bool mutedBefore;
    unsigned char request;
    unsigned char reported;
    bool mutedAfter;
    int setMuteCalls;
  };
  // A request of 1 means "unmute": the microphone is switched on and 0 is reported, and SetMute is
  // called even if it was not muted. A request of 0 only reports the state. The value is thus both
  // input and output, and a caller that reuses it after a report of 1 asks for unmuting.
  const Case cases[] = {{true, 1, 0, false, 1},
                        {true, 0, 1, true, 0},
                        {false, 0, 0, false, 0},
                        {false, 1, 0, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mutedBefore << " request " << int{c.request});
    SimEndpoint endpoint;
    endpoint.muted = c.mutedBefore;
    SimulatedPlatform sim(oneEndpoint(endpoint));
    Messages messages;
    Snapshot snapshot;
    const CaptureObserver observer = snapshot.observer();
    Call call;
    call.micMuted = c.request;
    call.run(sim, &observer);
    EXPECT_EQ(call.micMuted, c.reported);
    EXPECT_EQ(sim.muted(0), c.mutedAfter);
    EXPECT_EQ(sim.count("SetMute 0"), c.setMuteCalls);
    // The capture never mutes an endpoint, not even to return it to the state it was in before the
    // request.
    EXPECT_EQ(sim.count("SetMute 1"), 0);
    // The capture runs either way.
    EXPECT_EQ(snapshot.bytesWritten, snapshot.byteCount);
    expectNoThreadLeft(sim);
  }
}

TEST_F(CaptureTest, AnotherActiveSessionMeansSharedModeAndAnUntouchedLevel) {
  struct Case {
    std::vector<SessionState> sessions;
    bool exclusive;
  };
  // Only an active session forces shared mode; inactive and expired ones do not count. The fourth
  // row puts the active session last, so the search must not stop at the first session.
  const Case cases[] = {{{}, true},
                        {{SessionState::kInactive}, true},
                        {{SessionState::kExpired, SessionState::kInactive}, true},
                        {{SessionState::kInactive, SessionState::kActive}, false},
                        {{SessionState::kActive}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sessions.size() << " sessions");
    SimEndpoint endpoint;
    endpoint.level = 0.2f;
    endpoint.otherSessions = c.sessions;
    SimulatedPlatform sim(oneEndpoint(endpoint));
    Messages messages;
    Call call;
    call.run(sim);
    EXPECT_EQ(sim.count("Initialize exclusive"), c.exclusive ? 1 : 0);
    EXPECT_EQ(sim.count("Initialize shared"), c.exclusive ? 0 : 1);
    // In exclusive mode the level of 0.2 is raised and put back, which makes two calls. In shared
    // mode the level stays as it is, since the other session uses the same endpoint.
    EXPECT_EQ(sim.count("SetMasterVolumeLevelScalar"), c.exclusive ? 2 : 0);
    EXPECT_FLOAT_EQ(sim.level(0), 0.2f);
    expectNoThreadLeft(sim);
  }
}

// The ways a capture with a raised level can end; each must put the level back.
enum class Ending { kFull, kCaptureFails, kTimesOut, kStartFails, kCallerApartmentFails };

TEST_F(CaptureTest, ALowLevelIsRaisedForTheCaptureAndRestoredOnEveryWayOut) {
  struct Case {
    const char* name;
    Ending ending;
    bool packets;
  };
  const Case cases[] = {{"buffer full", Ending::kFull, true},
                        {"GetBuffer fails", Ending::kCaptureFails, true},
                        {"the wait runs out", Ending::kTimesOut, true},
                        {"Start fails", Ending::kStartFails, false},
                        {"the caller cannot join", Ending::kCallerApartmentFails, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimEndpoint endpoint;
    endpoint.level = 0.2f;
    SimScript script = oneEndpoint(endpoint);
    if (c.ending == Ending::kCaptureFails) {
      // Two good packets come first, so the level has demonstrably been raised and used before the
      // third one fails.
      script.packets = {{480}, {480}, {0, false, kAudclntEDeviceInvalidated}};
    }
    if (c.ending == Ending::kTimesOut) {
      // Only 960 of the 4800 frames arrive and then the stream falls quiet, so the caller's wait
      // of twice 100 ms has to end the capture.
      script.packets = {{480}, {480}};
      script.continuous = false;  // the buffer never fills
    }
    SimulatedPlatform sim(script);
    if (c.ending == Ending::kStartFails) sim.failAt(SimStep::kStart, kEFail);
    if (c.ending == Ending::kCallerApartmentFails) {
      // The failure is limited to the caller's thread. The capture thread must still join its own
      // apartment, otherwise it would never get as far as raising the level.
      sim.failAt(SimStep::kJoinApartment, kRpcEChangedMode, 0, SimThread::kCaller);
    }
    Messages messages;
    Call call;
    call.run(sim);
    // Exactly one raise and one restore are allowed. A second restore, for instance one from each
    // thread, would fail the test even though the final level were right.
    EXPECT_EQ(sim.count("SetMasterVolumeLevelScalar 0.75"), 1);
    EXPECT_EQ(sim.count("SetMasterVolumeLevelScalar 0.20"), 1);
    EXPECT_LT(sim.indexOf("SetMasterVolumeLevelScalar 0.75"),
              sim.indexOf("SetMasterVolumeLevelScalar 0.20"));
    EXPECT_FLOAT_EQ(sim.level(0), 0.2f);
    const std::vector<float> during = sim.levelsAtPackets();
    // Checks first that packets did or did not flow as the row says; without this the loop over an
    // empty list would pass for the wrong reason.
    EXPECT_EQ(!during.empty(), c.packets);
    for (float level : during) EXPECT_FLOAT_EQ(level, 0.75f);
    expectNoThreadLeft(sim);
  }
}

TEST_F(CaptureTest, ALevelThatCannotBeReadIsLeftAlone) {
  SimEndpoint endpoint;
  endpoint.level = 0.2f;
  SimulatedPlatform sim(oneEndpoint(endpoint));
  // Without a known old level there is nothing to restore later, so the level must not be raised
  // at all. The failure is not reported either, because the recording can do without it.
  sim.failAt(SimStep::kGetMasterVolume, kAudclntEDeviceInvalidated);
  Messages messages;
  Snapshot snapshot;
  const CaptureObserver observer = snapshot.observer();
  Call call;
  call.run(sim, &observer);
  EXPECT_EQ(sim.count("SetMasterVolumeLevelScalar"), 0);
  EXPECT_FLOAT_EQ(sim.level(0), 0.2f);
  EXPECT_EQ(snapshot.bytesWritten, snapshot.byteCount);  // the capture itself goes on
  EXPECT_THAT(messages.text(), Not(HasSubstr("failed")));
}

TEST_F(CaptureTest, ALevelOfPointThreeOrMoreIsLeftAlone) {
  // The limit itself belongs to the untouched side: 0.3f is left alone. The level is read once to
  // decide this and not written.
  for (float level : {0.3f, 0.5f, 1.0f}) {
    SCOPED_TRACE(level);
    SimEndpoint endpoint;
    endpoint.level = level;
    SimulatedPlatform sim(oneEndpoint(endpoint));
    Messages messages;
    Call call;
    call.run(sim);
    EXPECT_EQ(sim.count("SetMasterVolumeLevelScalar"), 0);
    EXPECT_EQ(sim.count("GetMasterVolumeLevelScalar"), 1);
  }
}

// ---------------------------------------------------------------------------
// Initialisation.

TEST_F(CaptureTest, BothExclusiveInitialisationsFailingFallBackToShared) {
  SimulatedPlatform sim(oneEndpoint());
  // The last argument picks the call to fail, counted from 1, so the two exclusive attempts fail
  // and the third, shared one goes through.
  sim.failAt(SimStep::kInitialize, kAudclntEDeviceInUse, 1);
  sim.failAt(SimStep::kInitialize, kAudclntEDeviceInUse, 2);
  Messages messages;
  Snapshot snapshot;
  const CaptureObserver observer = snapshot.observer();
  Call call;
  call.run(sim, &observer);
  const std::vector<std::string> log = sim.calls();
  std::vector<std::string> initializations;
  for (const std::string& entry : log) {
    // Entries are picked by prefix and cut to 30 characters, which drops the flags and sizes
    // behind the format. The cut falls after "480" in the exclusive entries and after "48000x" in
    // the shared one, hence the uneven strings expected below.
    if (entry.rfind("Initialize", 0) == 0) initializations.push_back(entry.substr(0, 30));
  }
  EXPECT_THAT(initializations, ::testing::ElementsAre("Initialize exclusive PCM16 480",
                                                      "Initialize exclusive PCM16 480",
                                                      "Initialize shared PCM16 48000x"));
  // The format accepted for exclusive mode is not carried over: the fallback asks again, for
  // shared mode, and only after both exclusive attempts have failed.
  EXPECT_EQ(sim.count("IsFormatSupported shared"), 1);
  EXPECT_LT(sim.lastIndexOf("Initialize exclusive"), sim.indexOf("IsFormatSupported shared"));
  EXPECT_THAT(messages.text(), Not(HasSubstr("Init failed")));
  EXPECT_EQ(snapshot.bytesWritten, snapshot.byteCount);
  EXPECT_EQ(sim.count("Start"), 1);
}

TEST_F(CaptureTest, AFailingSharedRetryPrintsOneMessage) {
  struct Case {
    HResult result;
    const char* message;
  };
  const Case cases[] = {{kAudclntEDeviceInUse, "Init failed, error code is 0x8889000a\n"},
                        {kAudclntEUnsupportedFormat, "Init failed, error code is 0x88890008\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SimEndpoint endpoint;
    endpoint.muted = true;
    SimulatedPlatform sim(oneEndpoint(endpoint));
    // No call number is given, so every attempt fails: two exclusive and one shared, three in all.
    // Only the last failure may be printed.
    sim.failAt(SimStep::kInitialize, c.result);
    Messages messages;
    Call call;
    EXPECT_EQ(call.run(sim), kResultNoAudio);
    EXPECT_EQ(messages.text(), c.message);
    EXPECT_EQ(sim.count("Initialize"), 3);
    EXPECT_EQ(sim.count("Start"), 0);
    // The nothing-recorded outputs; the mute state was read before.
    EXPECT_EQ(call.sampleRate, 0);
    EXPECT_EQ(call.channelCount, 0);
    EXPECT_EQ(call.decodeFailed, 1);
    // The mute state is read before the stream is initialised, so it is reported even though
    // nothing could be recorded. The level keeps its old value.
    EXPECT_EQ(call.micMuted, 1);
    EXPECT_EQ(call.levelDb, 42.0);
    EXPECT_TRUE(call.payloadUntouched());
    expectNoThreadLeft(sim);
  }
}

TEST_F(CaptureTest, SharedFromTheStartRetriesOnlyOnce) {
  SimEndpoint endpoint;
  endpoint.otherSessions = {SessionState::kActive};
  SimulatedPlatform sim(oneEndpoint(endpoint));
  sim.failAt(SimStep::kInitialize, kAudclntEDeviceInUse);
  Messages messages;
  Call call;
  call.run(sim);
  // There is no exclusive attempt to fall back from here, so two shared attempts are the limit,
  // against three calls when the capture begins in exclusive mode.
  EXPECT_EQ(sim.count("Initialize shared"), 2);
  EXPECT_EQ(occurrences(messages.text(), "Init failed"), 1);
}

TEST_F(CaptureTest, TheStreamIsEventDrivenWithTheDefaultPeriod) {
  SimScript script = oneEndpoint();
  // A period set by the test, in units of 100 ns and so 20 ms long, shows that both buffer and
  // period come from the device's default and are not fixed in the code.
  script.defaultPeriod = 200000;
  SimulatedPlatform sim(script);
  Messages messages;
  Call call;
  call.run(sim);
  EXPECT_EQ(
      sim.count("Initialize exclusive PCM16 48000x2 flags=0x40000 buffer=200000 period=200000"), 1);
  EXPECT_EQ(sim.count("SetEventHandle"), 1);
  EXPECT_EQ(sim.count("RegisterTask Pro Audio"), 1);
  EXPECT_EQ(sim.count("ThreadPriority above normal"), 1);
}

TEST_F(CaptureTest, TheClientVersionSelectsTheClientAndTheRawStream) {
  struct Case {
    int version;
    const char* activation;
    bool properties;
  };
  // Only versions 2 and 3 have a newer client and can carry the stream properties. Any other
  // number, whether too small or too large, selects the first client, which is initialised without
  // them, and the recording still runs in full.
  const Case cases[] = {{3, "Activate audioClient3", true},
                        {2, "Activate audioClient2", true},
                        {1, "Activate audioClient1", false},
                        {0, "Activate audioClient1", false},
                        {7, "Activate audioClient1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    SimulatedPlatform sim(oneEndpoint());
    Messages messages;
    Snapshot snapshot;
    const CaptureObserver observer = snapshot.observer();
    Call call;
    call.clientVersion = c.version;
    call.run(sim, &observer);
    EXPECT_EQ(sim.count(c.activation), 1);
    EXPECT_EQ(sim.count("SetClientProperties options=1 category=0"), c.properties ? 1 : 0);
    EXPECT_EQ(sim.count("Start"), 1);
    EXPECT_EQ(snapshot.bytesWritten, snapshot.byteCount);
  }
}

TEST_F(CaptureTest, AClientVersionTheEndpointDoesNotOfferFailsTheInitialisation) {
  SimEndpoint endpoint;
  // Call asks for version 3 while the endpoint stops at 1. There is no fallback to an older
  // client: the missing interface ends the initialisation.
  endpoint.maxClientVersion = 1;
  SimulatedPlatform sim(oneEndpoint(endpoint));
  Messages messages;
  Call call;
  EXPECT_EQ(call.run(sim), kResultNoAudio);
  EXPECT_EQ(messages.text(), "Init failed, error code is 0x80004002\n");
}

// ---------------------------------------------------------------------------
// Format negotiation.

// Records the formats asked about and answers from a table.
struct FormatQuestions {
  // Holds the questions in the order they were asked, so asked[0] is the first format tried and
  // asked[1] its replacement.
  std::vector<WaveFormat> asked;
  FormatAnswer answerWith(
      std::function<HResult(const WaveFormat&, std::unique_ptr<WaveFormat>*)> answer) {
    // The function stores a pointer to this object, so the object must outlive the platform that
    // calls it. The tests declare it before the endpoint and the platform for that reason.
    return [this, answer](ShareMode, const WaveFormat& f, std::unique_ptr<WaveFormat>* closest) {
      asked.push_back(f);
      return answer(f, closest);
    };
  }
};

TEST_F(CaptureTest, AClosestMatchThatIsNotSixteenBitPcmCountsAsUnsupported) {
  FormatQuestions questions;
  SimEndpoint endpoint;
  endpoint.formatSupport = questions.answerWith(
      [](const WaveFormat& f, std::unique_ptr<WaveFormat>* closest) -> HResult {
        // The plain format is answered with "not quite, but this float format would do". Taking
        // that offer would put 32-bit samples into a buffer sized and read as 16-bit ones, so it
        // must be refused and the extensible variant asked about next.
        if (f.formatTag == kFormatTagPcm) {
          *closest = std::make_unique<WaveFormat>(simFloatFormat(48000, 2));
          return kSFalse;
        }
        return kSOk;
      });
  SimulatedPlatform sim(oneEndpoint(endpoint));
  Messages messages;
  Snapshot snapshot;
  const CaptureObserver observer = snapshot.observer();
  Call call;
  call.run(sim, &observer);
  ASSERT_EQ(questions.asked.size(), 2u);
  EXPECT_EQ(sim.count("Initialize exclusive PCM16 48000x2 ext"), 1);
  EXPECT_EQ(sim.count("Initialize exclusive FLOAT"), 0);
  // Two channels of 2 bytes make 4; a float stream would have given 8.
  EXPECT_EQ(snapshot.blockAlign, 4);
  EXPECT_EQ(snapshot.bytesWritten, snapshot.byteCount);
}

TEST_F(CaptureTest, ASixteenBitClosestMatchIsTakenAndInitialisedWith) {
  SimEndpoint endpoint;
  endpoint.formatSupport = [](ShareMode, const WaveFormat&, std::unique_ptr<WaveFormat>* closest) {
    *closest = std::make_unique<WaveFormat>(simPcm16Format(44100, 1));
    return kSFalse;
  };
  SimulatedPlatform sim(oneEndpoint(endpoint));
  Messages messages;
  Snapshot snapshot;
  const CaptureObserver observer = snapshot.observer();
  Call call;
  // One span of 100 ms at 44100 Hz is 4410 frames, and with one channel of 2 bytes each that makes
  // 8820 bytes. Both numbers appear below and would differ if the mix format were still used
  // anywhere for sizes.
  call.duration1 = 0.1f;
  call.duration2 = 0.0f;
  call.run(sim, &observer);
  EXPECT_EQ(sim.count("IsFormatSupported"), 1);
  // "flags" directly after the format proves that the plain format was used; an extensible one is
  // logged with "ext" in between.
  EXPECT_EQ(sim.count("Initialize exclusive PCM16 44100x1 flags"), 1);
  EXPECT_EQ(snapshot.sampleRate, 44100);
  EXPECT_EQ(snapshot.channelCount, 1);
  EXPECT_EQ(snapshot.blockAlign, 2);
  EXPECT_EQ(snapshot.byteCount, 8820);
  EXPECT_EQ(messages.text(), "sampleRates: 44100\nchannels: 1\nsampleCount: 4410\n");
}

TEST_F(CaptureTest, TheExtensibleVariantNamesTheUsualLayoutWhenTheMixHasNoMask) {
  struct Case {
    WaveFormat mix;
    uint32_t mask;
  };
  // Turned by hand into a 32-bit float format without the extensible part, so it has no channel
  // mask to offer. The block size of 8 is 2 channels of 4 bytes and must be changed along with the
  // sample size.
  WaveFormat plainStereo = simPcm16Format(48000, 2);
  plainStereo.formatTag = kFormatTagIeeeFloat;
  plainStereo.bitsPerSample = 32;
  plainStereo.blockAlign = 8;
  WaveFormat maskless = simFloatFormat(48000, 6);
  maskless.channelMask = 0;
  WaveFormat quad = simFloatFormat(48000, 4);
  quad.channelMask = 0x33;
  WaveFormat mono = simFloatFormat(44100, 1);
  mono.channelMask = 0;
  // A missing mask is filled in from the channel count: 2 gives 0x3, 6 gives 0x3F and 1 gives 0x4.
  // A mask the mix does name is kept, which is why four channels stay at 0x33.
  const Case cases[] = {{plainStereo, 0x3}, {maskless, 0x3F}, {quad, 0x33}, {mono, 0x4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(describeFormat(c.mix));
    FormatQuestions questions;
    SimEndpoint endpoint;
    endpoint.mixFormat = c.mix;
    // Refusing the plain format each time forces the second question, the one whose fields are
    // checked here.
    endpoint.formatSupport =
        questions.answerWith([](const WaveFormat& f, std::unique_ptr<WaveFormat>*) -> HResult {
          return f.formatTag == kFormatTagExtensible ? kSOk : kAudclntEUnsupportedFormat;
        });
    SimulatedPlatform sim(oneEndpoint(endpoint));
    Messages messages;
    Call call;
    call.run(sim);
    ASSERT_EQ(questions.asked.size(), 2u);
    const WaveFormat& variant = questions.asked[1];
    EXPECT_EQ(variant.channelMask, c.mask);
    EXPECT_EQ(variant.cbSize, 22);
    EXPECT_EQ(variant.validBitsPerSample, 16);
    EXPECT_EQ(variant.subFormat, kSubFormatPcm);
    EXPECT_EQ(variant.channels, c.mix.channels);
    // Block size and byte rate must be worked out again for 2-byte samples; values copied from the
    // float mix would be twice as large.
    EXPECT_EQ(variant.blockAlign, 2 * c.mix.channels);
    EXPECT_EQ(variant.avgBytesPerSec, 2u * c.mix.channels * c.mix.samplesPerSec);
    const WaveFormat& plain = questions.asked[0];
    EXPECT_EQ(plain.formatTag, kFormatTagPcm);
    EXPECT_EQ(plain.cbSize, 0);
    EXPECT_EQ(plain.bitsPerSample, 16);
  }
}

// ---------------------------------------------------------------------------
// The packet loop and its messages.

TEST_F(CaptureTest, ACaptureOf1234MsAt44100StereoEndsAt217676Bytes) {
  SimEndpoint endpoint;
  endpoint.mixFormat = simFloatFormat(44100, 2);
  SimulatedPlatform sim(oneEndpoint(endpoint));
  Messages messages;
  Snapshot snapshot;
  const CaptureObserver observer = snapshot.observer();
  Call call;
  call.duration1 = 1.234f;
  call.duration2 = 0.0f;
  call.run(sim, &observer);
  EXPECT_EQ(snapshot.byteCount, 217677);
  EXPECT_EQ(snapshot.bytesWritten, 217676);  // 54419 frames; less than one frame of room left
  EXPECT_EQ(snapshot.captureDone, 1);
  EXPECT_EQ(messages.text(), "sampleRates: 44100\nchannels: 2\nsampleCount: 54419\n");
  // Byte for byte what the stream delivered.
  for (size_t frame : {size_t{0}, size_t{1}, size_t{441}, size_t{54418}}) {
    EXPECT_EQ(snapshot.sample(frame, 0), simSample(frame, 0));
    EXPECT_EQ(snapshot.sample(frame, 1), simSample(frame, 1));
  }
}

TEST_F(CaptureTest, TheInformationLinesDescribeTheRecording) {
  struct Case {
    float d1, d2;
    uint32_t rate;
    uint16_t channels;
    const char* lines;
  };
  // Each span is cut to 5000 ms before the two are added: 7.0 and 0.5 seconds become 5500 ms, and
  // 96000 Hz makes 528000 frames of that. The first row is 2300 ms at 48 frames per millisecond,
  // or 110400.
  const Case cases[] = {
      {1.5f, 0.8f, 48000, 2, "sampleRates: 48000\nchannels: 2\nsampleCount: 110400\n"},
      {2.0f, 0.0f, 44100, 1, "sampleRates: 44100\nchannels: 1\nsampleCount: 88200\n"},
      {7.0f, 0.5f, 96000, 4, "sampleRates: 96000\nchannels: 4\nsampleCount: 528000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    SimEndpoint endpoint;
    endpoint.mixFormat = simFloatFormat(c.rate, c.channels);
    SimulatedPlatform sim(oneEndpoint(endpoint));
    Messages messages;
    Call call;
    call.duration1 = c.d1;
    call.duration2 = c.d2;
    call.run(sim);
    EXPECT_EQ(messages.text(), c.lines);
  }
}

TEST_F(CaptureTest, SilentPacketsPrintTheNoteOncePerPacketOnOneLine) {
  SimScript script = oneEndpoint();
  // Three silent packets of 480 frames cover frames 0 to 1439. Afterwards the simulation carries
  // on with its normal samples until the 4800 frames are full.
  script.packets = {{480, true}, {480, true}, {480, true}};
  SimulatedPlatform sim(script);
  Messages messages;
  Snapshot snapshot;
  const CaptureObserver observer = snapshot.observer();
  Call call;
  call.run(sim, &observer);
  // The note has no line end, so the three run together and the first information line follows on
  // the same line. Adding a line break would change the output this test fixes.
  EXPECT_EQ(messages.text(),
            "silence audio datasilence audio datasilence audio data"
            "sampleRates: 48000\nchannels: 2\nsampleCount: 4800\n");
  for (size_t frame : {size_t{0}, size_t{700}, size_t{1439}}) {
    EXPECT_EQ(snapshot.sample(frame, 0), 0);
    EXPECT_EQ(snapshot.sample(frame, 1), 0);
  }
  // After the silent packets the stream's samples follow.
  EXPECT_EQ(snapshot.sample(1440, 1), simSample(1440, 1));
  EXPECT_EQ(snapshot.bytesWritten, snapshot.byteCount);
}

TEST_F(CaptureTest, ALostDeviceMidCaptureKeepsWhatWasCaptured) {
  SimScript script = oneEndpoint();
  script.packets = {{480}, {480}, {0, false, kAudclntEDeviceInvalidated}};
  SimulatedPlatform sim(script);
  Messages messages;
  Snapshot snapshot;
  const CaptureObserver observer = snapshot.observer();
  Call call;
  call.run(sim, &observer);
  // A failure in the packet loop prints a bare hexadecimal code followed by a space, while an
  // initialisation failure has a 0x prefix. sampleCount still says 4800 because it describes the
  // whole buffer, not the 960 frames that arrived.
  EXPECT_EQ(messages.text(),
            "record failed, error code is 88890004 \n"
            "sampleRates: 48000\nchannels: 2\nsampleCount: 4800\n");
  EXPECT_EQ(snapshot.bytesWritten, 960 * 4);
  EXPECT_EQ(snapshot.sample(0, 0), simSample(0, 0));
  EXPECT_EQ(snapshot.sample(959, 1), simSample(959, 1));
  // The frames that never arrived are zero, so the decoder reads silence there and not leftover
  // memory.
  for (size_t frame : {size_t{960}, size_t{2000}, size_t{4799}}) {
    EXPECT_EQ(snapshot.sample(frame, 0), 0);
  }
  EXPECT_EQ(sim.count("GetBuffer failed"), 1);
  expectNoThreadLeft(sim);
}

TEST_F(CaptureTest, ReleaseAndServiceFailuresEndTheCaptureWithTheirCode) {
  struct Case {
    SimStep step;
    HResult result;
    const char* message;
  };
  const Case cases[] = {
      {SimStep::kReleaseBuffer, kAudclntEInvalidSize, "record failed, error code is 88890009 \n"},
      {SimStep::kGetCaptureClient, kEOutOfMemory, "record failed, error code is 8007000e \n"},
      {SimStep::kGetBuffer, kAudclntEDeviceInvalidated, "record failed, error code is 88890004 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SimulatedPlatform sim(oneEndpoint());
    sim.failAt(c.step, c.result);
    Messages messages;
    Call call;
    call.run(sim);
    // Only the start is compared, since the information lines follow the error as they do after a
    // complete recording.
    EXPECT_THAT(messages.text(), ::testing::StartsWith(c.message));
    EXPECT_EQ(occurrences(messages.text(), "record failed"), 1);
    expectNoThreadLeft(sim);
  }
}

TEST_F(CaptureTest, PacketsPacedByTheTestFillTheBuffer) {
  SimScript script = oneEndpoint();
  // Packets come only when the test delivers them, so the recording has to run on a thread of its
  // own while this one feeds it.
  script.pacing = SimPacing::kManual;
  SimulatedPlatform sim(script);
  Messages messages;
  Snapshot snapshot;
  const CaptureObserver observer = snapshot.observer();
  Call call;
  call.duration1 = 1.0f;  // long enough waits for the test to pace every packet
  call.duration2 = 0.0f;
  std::thread recorder([&] { call.run(sim, &observer); });
  // Packets must not be delivered before the stream runs. Once it does, the capture has to sit
  // idle until one arrives, which the next check confirms.
  ASSERT_TRUE(sim.waitForStart(5000));
  EXPECT_EQ(sim.count("GetBuffer "), 0);
  for (int i = 0; i < 100; ++i) sim.deliverPackets(1);  // 100 packets of 10 ms
  // The join has to come before any look at the snapshot, because the recorder's thread fills it.
  recorder.join();
  // 100 packets of 480 frames are 48000 frames, and at 4 bytes each that is 192000 bytes.
  EXPECT_EQ(snapshot.bytesWritten, 192000);
  EXPECT_EQ(sim.count("GetBuffer "), 100);
  EXPECT_EQ(snapshot.sample(47999, 1), simSample(47999, 1));
}

TEST_F(CaptureTest, PacketsPacedInRealTimeFillTheBuffer) {
  SimScript script = oneEndpoint();
  script.pacing = SimPacing::kRealTime;
  SimulatedPlatform sim(script);
  Messages messages;
  Snapshot snapshot;
  const CaptureObserver observer = snapshot.observer();
  Call call;
  call.duration1 = 0.2f;
  call.duration2 = 0.1f;
  call.run(sim, &observer);
  // 300 ms at 48000 Hz are 14400 frames of 4 bytes. Frame 14399, checked below, is therefore the
  // last one.
  EXPECT_EQ(snapshot.byteCount, 57600);
  EXPECT_EQ(snapshot.bytesWritten, 57600);
  EXPECT_EQ(snapshot.sample(14399, 0), simSample(14399, 0));
  expectNoThreadLeft(sim);
}

// ---------------------------------------------------------------------------
// The caller's thread.

TEST_F(CaptureTest, ACallerInASingleThreadedApartmentStaysThere) {
  // The test takes the other apartment type first, so the recording's own join on this thread is
  // refused. The capture thread has its own apartment and still prepares the buffer, which is why
  // the information lines appear.
  ASSERT_EQ(joinApartment(Apartment::kSingleThreaded), kSOk);
  SimulatedPlatform sim(oneEndpoint());
  Messages messages;
  Snapshot snapshot;
  const CaptureObserver observer = snapshot.observer();
  Call call;
  call.run(sim, &observer);
  EXPECT_EQ(messages.text(),
            "record failed, error code is 80010106 \n"
            "sampleRates: 48000\nchannels: 2\nsampleCount: 4800\n");
  EXPECT_EQ(sim.count("Start"), 0);
  EXPECT_EQ(sim.count("CreateEnumerator caller"), 0);
  // Leaving must match only a join that succeeded. An extra leave here would undo the caller's own
  // membership; the join count of 1 below is that membership.
  EXPECT_EQ(sim.count("LeaveApartment caller"), 0);
  EXPECT_EQ(currentApartment(), Apartment::kSingleThreaded);
  EXPECT_EQ(apartmentJoinCount(), 1);
  // The stream never ran: the buffer is the zero-filled one.
  EXPECT_EQ(snapshot.bytesWritten, 0);
  EXPECT_TRUE(snapshot.hasBuffer);
  leaveApartment();
  expectNoThreadLeft(sim);
}

TEST_F(CaptureTest, TheCallerLeavesTheApartmentItJoined) {
  for (bool preJoined : {false, true}) {
    SCOPED_TRACE(preJoined);
    if (preJoined) {
      ASSERT_EQ(joinApartment(Apartment::kMultiThreaded), kSOk);
    }
    SimulatedPlatform sim(oneEndpoint());
    Messages messages;
    Call call;
    call.run(sim);
    // The join reports 0 on a fresh thread and 1 when the thread was already in the same kind of
    // apartment. Both count as joined, so both need exactly one leave, and the caller's earlier
    // join must survive it.
    EXPECT_EQ(sim.count("JoinApartment caller 0x" + std::string(preJoined ? "1" : "0")), 1);
    EXPECT_EQ(sim.count("LeaveApartment caller"), 1);
    EXPECT_EQ(apartmentJoinCount(), preJoined ? 1 : 0);
    if (preJoined) leaveApartment();
  }
}

TEST_F(CaptureTest, CallerSideFailuresBeforeStartArePrintedAndTheStreamStaysStopped) {
  struct Case {
    SimStep step;
    HResult result;
    const char* message;
    bool started;
  };
  // The failures are limited to the caller's thread; on the capture thread the same steps would
  // already fail the initialisation and change the outcome. For kStart the flag says the call was
  // made, not that the stream ran, so the log holds one entry there and none in the other rows.
  const Case cases[] = {
      {SimStep::kCreateEnumerator, kAudclntEServiceNotRunning,
       "record failed, error code is 88890010 \n", false},
      {SimStep::kEnumAudioEndpoints, kEFail, "record failed, error code is 80004005 \n", false},
      {SimStep::kStart, kAudclntENotInitialized, "record failed, error code is 88890001 \n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SimulatedPlatform sim(oneEndpoint());
    sim.failAt(c.step, c.result, 0, SimThread::kCaller);
    Messages messages;
    Snapshot snapshot;
    const CaptureObserver observer = snapshot.observer();
    Call call;
    call.run(sim, &observer);
    EXPECT_EQ(messages.text(),
              std::string(c.message) + "sampleRates: 48000\nchannels: 2\nsampleCount: 4800\n");
    EXPECT_EQ(sim.count("Start"), c.started ? 1 : 0);
    // The capture thread asks for its capture service only once the stream delivers, so none of
    // these endings may reach that point.
    EXPECT_EQ(sim.count("GetService"), 0);
    EXPECT_EQ(snapshot.bytesWritten, 0);
    expectNoThreadLeft(sim);
  }
}

TEST_F(CaptureTest, ACountFailureOnTheCallersSideMeansNoStart) {
  SimulatedPlatform sim(oneEndpoint());
  sim.failAt(SimStep::kGetCount, kEFail, 0, SimThread::kCaller);
  Messages messages;
  Call call;
  call.run(sim);
  EXPECT_EQ(sim.count("Start"), 0);
  // Unlike a failed enumerator or endpoint list, a failed count stops the start without a message.
  EXPECT_THAT(messages.text(), Not(HasSubstr("failed")));
}

// ---------------------------------------------------------------------------
// Release: the thread first, then everything in a fixed order.

TEST_F(CaptureTest, TheRecordIsReleasedAfterTheThreadInAFixedOrder) {
  SimulatedPlatform sim(oneEndpoint());
  Messages messages;
  Call call;
  call.run(sim);
  // The search takes the last entry because the same kinds of objects are also released earlier,
  // for example by the endpoint search or by the caller. Only the final releases belong to the
  // record.
  const int threadEnd = sim.lastIndexOf("LeaveApartment capture");
  const std::vector<const char*> order = {"release enumerator",   "release endpoints",
                                          "release device",       "release endpointVolume",
                                          "release audioClient3", "release captureClient",
                                          "LeaveApartment caller"};
  int previous = threadEnd;
  ASSERT_GE(threadEnd, 0);
  for (const char* entry : order) {
    SCOPED_TRACE(entry);
    const int at = sim.lastIndexOf(entry);
    // Each release must come later in the log than the one before, beginning after the capture
    // thread has left its apartment. The caller leaves its own apartment last, since the
    // interfaces must be released while it is still a member.
    EXPECT_GT(at, previous);
    previous = at;
  }
  // The caller's own enumerator went before it started the stream.
  EXPECT_LT(sim.indexOf("release enumerator"), sim.indexOf("Start"));
}

TEST_F(CaptureTest, AThreadStillInitialisingIsWaitedForAndLeavesWithoutCapturing) {
  // The span is shorter than the initialisation: both waits run out while
  // the thread is still at work, and it raises the level after the caller
  // gave up on it. The call still ends with the thread, the level restored.
  SimEndpoint endpoint;
  endpoint.level = 0.2f;
  SimulatedPlatform sim(oneEndpoint(endpoint));
  // A span of 10 ms gives waits of 20 ms, so two of them take about 40 ms, far less than the 150
  // ms the capture thread is held up.
  sim.delayAt(SimStep::kGetDevicePeriod, 150, 0, SimThread::kCapture);
  Messages messages;
  Snapshot snapshot;
  const CaptureObserver observer = snapshot.observer();
  Call call;
  call.duration1 = 0.01f;
  call.duration2 = 0.0f;
  call.run(sim, &observer);
  expectNoThreadLeft(sim);
  EXPECT_EQ(sim.count("Start"), 0);
  EXPECT_EQ(sim.count("GetService"), 0);
  EXPECT_EQ(sim.count("SetMasterVolumeLevelScalar 0.75"), 1);
  EXPECT_FLOAT_EQ(sim.level(0), 0.2f);
  // The level is restored before the last release of the audio client, so the restoring happens
  // while the record is still complete.
  EXPECT_LT(sim.indexOf("SetMasterVolumeLevelScalar 0.20"),
            sim.lastIndexOf("release audioClient3"));
  EXPECT_EQ(snapshot.bytesWritten, 0);
  // The information lines are printed although nothing was captured, because the thread did finish
  // the initialisation: 10 ms at 48000 Hz are 480 frames.
  EXPECT_EQ(messages.text(), "sampleRates: 48000\nchannels: 2\nsampleCount: 480\n");
}

// ---------------------------------------------------------------------------
// Spans of nothing.

TEST_F(CaptureTest, NonPositiveOrUndefinedSpansRecordNothingAndEndQuickly) {
  struct Case {
    float d1, d2;
    int payloadBits;
    int result;
  };
  // Only the sum of the spans counts: -1.0 and 0.5 make -500 ms, and minus infinity with 5 seconds
  // stays far below zero. NaN counts as 0. With a payload length of 0 no decoding was asked for,
  // so an empty recording is a success in the last two rows.
  const Case cases[] = {{0.0f, 0.0f, 20, kResultNoAudio},   {-1.0f, 0.5f, 20, kResultNoAudio},
                        {-0.5f, -0.5f, 20, kResultNoAudio}, {NAN, NAN, 20, kResultNoAudio},
                        {NAN, 0.0f, 20, kResultNoAudio},    {-INFINITY, 5.0f, 20, kResultNoAudio},
                        {0.0f, 0.0f, 0, kResultOk},         {-3.0f, 1.0f, 0, kResultOk}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.d1 << " " << c.d2 << " bits " << c.payloadBits);
    SimEndpoint endpoint;
    endpoint.level = 0.1f;
    SimulatedPlatform sim(oneEndpoint(endpoint));
    Messages messages;
    Snapshot snapshot;
    const CaptureObserver observer = snapshot.observer();
    Call call;
    call.duration1 = c.d1;
    call.duration2 = c.d2;
    call.payloadBits = c.payloadBits;
    EXPECT_EQ(call.run(sim, &observer), c.result);
    EXPECT_EQ(sim.count("Start"), 0);
    EXPECT_EQ(sim.count("GetBuffer"), 0);
    EXPECT_EQ(snapshot.bytesWritten, 0);
    EXPECT_EQ(snapshot.byteCount, 0);
    // decodeFailed is written only when decoding was asked for; with payload length 0 it belongs
    // to the caller.
    if (c.result == kResultNoAudio) {
      EXPECT_EQ(call.decodeFailed, 1);
    }
    EXPECT_FLOAT_EQ(sim.level(0), 0.1f);
    expectNoThreadLeft(sim);
  }
}

// ---------------------------------------------------------------------------
// Ways out.

TEST_F(CaptureTest, ANullCheckedPointerChangesNothing) {
  // Seven pointers are required, and each is left out in turn. The level pointer is not among
  // them: it may be null, as two later tests show.
  for (int which = 0; which < 7; ++which) {
    SCOPED_TRACE(which);
    SimulatedPlatform sim(oneEndpoint());
    Messages messages;
    Call c;
    const int result = recordDecodeBeacon(
        sim, 0.05f, 0.05f, which == 0 ? nullptr : &c.micMuted, 0, 3,
        which == 1 ? nullptr : &c.sampleRate, which == 2 ? nullptr : &c.payloadBits,
        which == 3 ? nullptr : &c.channelCount, which == 4 ? nullptr : c.payload,
        which == 5 ? nullptr : &c.decodeFailed, 0, which == 6 ? nullptr : &c.speed, &c.levelDb);
    EXPECT_EQ(result, kResultInvalidArgument);
    // The check comes before anything else happens, so no thread is started and the outputs behind
    // the other, valid pointers are not written either.
    EXPECT_EQ(sim.threadsStarted(), 0);
    EXPECT_EQ(c.sampleRate, 12345);
    EXPECT_EQ(c.channelCount, 777);
    EXPECT_EQ(c.micMuted, 0);
    EXPECT_EQ(c.decodeFailed, 0xAA);
    EXPECT_TRUE(c.payloadUntouched());
    EXPECT_EQ(messages.text(), "");
  }
}

TEST_F(CaptureTest, PayloadLengthZeroRecordsWithoutDecoding) {
  struct Case {
    unsigned char decodeFailed;
    bool levelIsNan;
  };
  // In this mode decodeFailed is an input: any value other than 0, here 1 and 7, makes the call
  // set the level to NaN, and 0 leaves it alone. The flag itself is never changed.
  const Case cases[] = {{0, false}, {1, true}, {7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.decodeFailed});
    SimEndpoint endpoint;
    endpoint.muted = true;
    SimulatedPlatform sim(oneEndpoint(endpoint));
    Messages messages;
    Snapshot snapshot;
    const CaptureObserver observer = snapshot.observer();
    Call call;
    call.payloadBits = 0;
    call.decodeFailed = c.decodeFailed;
    EXPECT_EQ(call.run(sim, &observer), kResultOk);
    EXPECT_EQ(snapshot.bytesWritten, snapshot.byteCount);  // the full span ran
    // The rate is left as the caller set it, while the channel count and the mute state are filled
    // in. No information lines are printed in this mode.
    EXPECT_EQ(call.sampleRate, 12345);
    EXPECT_EQ(call.channelCount, 2);
    EXPECT_EQ(call.micMuted, 1);
    EXPECT_EQ(call.decodeFailed, c.decodeFailed);
    EXPECT_EQ(std::isnan(call.levelDb), c.levelIsNan);
    if (!c.levelIsNan) {
      EXPECT_EQ(call.levelDb, 42.0);
    }
    EXPECT_EQ(call.speed, 9.5f);
    EXPECT_TRUE(call.payloadUntouched());
    EXPECT_EQ(messages.text(), "");
  }
}

TEST_F(CaptureTest, PayloadLengthZeroWithoutALevelPointer) {
  SimulatedPlatform sim(oneEndpoint());
  Messages messages;
  Call c;
  c.payloadBits = 0;
  // With this flag set the call would write NaN to the level, so a null level pointer must be
  // checked on this path too.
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
  // The process number in the name keeps test programs running side by side from overwriting each
  // other's file.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("capture-beacon-" + std::to_string(::getpid()) + ".wav"))
                               .string();
  EXPECT_EQ(CreateBeacon(rate, 50.0f, bits, code, path.c_str(), mode), kResultOk);
  const std::vector<unsigned char> bytes = readFile(path);
  std::remove(path.c_str());
  std::vector<int16_t> samples;
  // Reading starts behind the 44-byte WAV header and goes in steps of 4 bytes, one stereo frame.
  // The condition on at + 3 drops an incomplete frame at the end.
  for (size_t at = 44; at + 3 < bytes.size(); at += 4) {
    const double left = static_cast<int16_t>(bytes[at] | (bytes[at + 1] << 8));
    const double right = static_cast<int16_t>(bytes[at + 2] | (bytes[at + 3] << 8));
    // The weights add up to 1.1, so samples with a magnitude above 29788 in both channels could
    // leave the int16_t range. The beacon has to be created quietly enough to stay below that.
    samples.push_back(static_cast<int16_t>(std::lround(0.8 * left + 0.3 * right)));
    samples.push_back(static_cast<int16_t>(std::lround(0.3 * left + 0.8 * right)));
  }
  return samples;
}

TEST_F(CaptureTest, TheOutputsOnEveryWayOutAfterTheRecording) {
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
  // Unsupported lengths, rates and modes are found only after the recording, so rate, channel
  // count and mute state are already filled in while decodeFailed, level and payload stay
  // untouched. The level is written only when decoding ran and found nothing; a recording of zeros
  // gives minus infinity.
  const std::vector<Case> cases = {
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
    endpoint.mixFormat = simFloatFormat(c.rate, 2);
    endpoint.muted = true;
    SimScript script = oneEndpoint(endpoint);
    script.samples = c.samples;
    SimulatedPlatform sim(script);
    Messages messages;
    Call call;
    call.duration1 = 1.0f;
    call.duration2 = 0.5f;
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
    if (c.payload == nullptr) {
      EXPECT_TRUE(call.payloadUntouched());
    } else if (*c.payload != 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(call.payload), 6), c.payload);
    }
    EXPECT_EQ(call.speed, 9.5f);  // no Doppler search asked for
    // The spans total 1.5 seconds, so the frame count is rate * 3 / 2: 72000 at 48000 Hz and
    // 288000 at 192000 Hz. The lines are printed even when the call ends with an invalid argument.
    const std::string lines = "sampleRates: " + std::to_string(c.rate) +
                              "\nchannels: 2\nsampleCount: " + std::to_string(c.rate * 3 / 2) +
                              "\n";
    EXPECT_EQ(messages.text(), lines);
    expectNoThreadLeft(sim);
  }
}

TEST_F(CaptureTest, ANotDecodedRecordingWithoutALevelPointer) {
  SimulatedPlatform sim(oneEndpoint());
  Messages messages;
  Call c;
  // The default pattern holds no beacon, so the call takes the path that would write a level and
  // must skip that write.
  EXPECT_EQ(recordDecodeBeacon(sim, 1.0f, 0.5f, &c.micMuted, 0, 3, &c.sampleRate, &c.payloadBits,
                               &c.channelCount, c.payload, &c.decodeFailed, 0, &c.speed, nullptr),
            kResultOk);
  EXPECT_EQ(c.decodeFailed, 1);
  EXPECT_EQ(c.sampleRate, 48000);
}

// ---------------------------------------------------------------------------
// Exhausted memory.

TEST_F(CaptureTest, ExhaustedMemoryReturnsFiveAndWritesNothing) {
  struct Case {
    const char* name;
    SimStep step;
    SimThread thread;
    const char* message;
  };
  // Memory runs out on either thread, and the result is the same. On the capture thread the
  // failure has to be carried over to the caller, and during the initialisation it also prints the
  // usual message, so that row must not come back as kResultNoAudio.
  const Case cases[] = {
      {"capture thread, initialisation", SimStep::kGetDevicePeriod, SimThread::kCapture,
       "Init failed, error code is 0x8007000e\n"},
      {"capture thread, packet loop", SimStep::kGetBuffer, SimThread::kCapture, ""},
      {"caller's thread", SimStep::kCreateEnumerator, SimThread::kCaller, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimEndpoint endpoint;
    endpoint.level = 0.2f;
    endpoint.muted = true;
    SimulatedPlatform sim(oneEndpoint(endpoint));
    sim.throwAt(c.step, 0, c.thread);
    Messages messages;
    Call call;
    EXPECT_EQ(call.run(sim), kResultOutOfMemory);
    EXPECT_EQ(call.sampleRate, 12345);
    EXPECT_EQ(call.channelCount, 777);
    // The endpoint is muted and its state was readable, yet the output stays at 0: after exhausted
    // memory not even values already known are handed out. Level and apartment are still put back.
    EXPECT_EQ(call.micMuted, 0);
    EXPECT_EQ(call.decodeFailed, 0xAA);
    EXPECT_EQ(call.levelDb, 42.0);
    EXPECT_TRUE(call.payloadUntouched());
    EXPECT_EQ(messages.text(), c.message);
    EXPECT_FLOAT_EQ(sim.level(0), 0.2f);
    EXPECT_EQ(apartmentJoinCount(), 0);
    expectNoThreadLeft(sim);
  }
}

TEST_F(CaptureTest, EveryAllocationOnTheCallersThreadCanFail) {
  // Walks the call through a failure at each allocation of the caller's
  // thread in turn (payload length 12: the flow stops at the support check,
  // after the conversion), until the call runs through untouched.
  SimEndpoint endpoint;
  endpoint.level = 0.2f;
  int normal = 0;
  {
    SimulatedPlatform sim(oneEndpoint(endpoint));
    Messages messages;
    Call call;
    call.payloadBits = 12;
    // A run without failures gives the result to compare with, so the walk does not depend on
    // which code the support check returns.
    normal = call.run(sim);
  }
  int untouchedInARow = 0;
  long n = 0;
  // A normal result can also mean that one failed allocation was absorbed, so a single one does
  // not prove that the walk is past the last allocation. Twenty in a row end it, and 20000 keeps
  // it from running without end.
  for (; n < 20000 && untouchedInARow < 20; ++n) {
    SCOPED_TRACE(n);
    SimulatedPlatform sim(oneEndpoint(endpoint));
    Messages messages;
    Call call;
    call.payloadBits = 12;
    // Armed only after the simulation and the message file exist, so n counts allocations of the
    // call and not those of the setup.
    failAllocation(n);
    const int result = call.run(sim);
    // Disarmed before the checks, because the test framework allocates on this thread as well and
    // would otherwise be hit by a failure still pending.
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
    expectNoThreadLeft(sim);
  }
  // Tells a finished walk from one that ran into the limit of 20000.
  EXPECT_EQ(untouchedInARow, 20);
  // If no allocation ever failed, the walk would stop at n = 20. More than 40 means that over 20
  // runs came before the closing streak.
  EXPECT_GT(n, 40);  // the walk met allocations to fail
}

TEST_F(CaptureTest, NoThreadMeansNothingRecorded) {
  SimulatedPlatform sim(oneEndpoint());
  // If the capture thread cannot be created, the outputs are those of an empty recording, with
  // rate and channel count 0. This differs from the missing endpoint, where the thread ran and
  // reported a rate of -1 with a successful result.
  sim.failAt(SimStep::kStartThread, kEFail);
  Messages messages;
  Call call;
  EXPECT_EQ(call.run(sim), kResultNoAudio);
  EXPECT_EQ(call.decodeFailed, 1);
  EXPECT_EQ(call.sampleRate, 0);
  EXPECT_EQ(call.channelCount, 0);
  EXPECT_EQ(sim.threadsStarted(), 0);
}

}  // namespace
}  // namespace tonebeacon
