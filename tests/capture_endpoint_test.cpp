// Which endpoint a recording uses, and what it does to the endpoint's mute
// state and level.
#include <string>
#include <vector>

#include "capture_fixture.h"

namespace tonebeacon {
namespace {

using namespace platform;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs recordings against a simulated sound system and checks which endpoint gets opened and what
// state its mute flag and level are left in. A test describes the endpoints in a SimScript, builds
// a SimulatedBackend from it, then lets a Call run on that backend or asks listCaptureEndpoints
// for the same choice. Results come back through the Call's own fields and the Snapshot, while the
// backend's counted operations show what was done on the way. The script is settled before the
// backend is built, and failAt is applied before the run it should affect.
TEST(CaptureEndpoint, NoEndpointReportsMinusOneAtOnceWithoutStartingOrPrinting) {
  for (unsigned char mic : {0, 1}) {
    SCOPED_TRACE(int{mic});
    SimScript script;
    script.endpoints.clear();
    SimulatedBackend sim(script);
    Messages messages;
    Call call;
    // The mute field is both request and answer. With an endpoint present a request of 1 comes
    // back as 0, so getting 1 back here shows that the field was not written at all.
    call.micMuted = mic;
    call.duration1 = 1.0f;
    call.duration2 = 0.5f;
    EXPECT_EQ(call.run(sim), kResultOk);
    EXPECT_EQ(call.sampleRate, -1);
    EXPECT_EQ(call.channelCount, 0);
    EXPECT_EQ(call.micMuted, mic);
    EXPECT_EQ(call.decodeFailed, 0xAA);
    EXPECT_EQ(call.speed, 9.5f);
    EXPECT_EQ(call.levelDb, 42.0);
    EXPECT_TRUE(call.payloadUntouched());
    EXPECT_EQ(messages.text(), "");
    EXPECT_EQ(sim.count("StartCapture"), 0);
    EXPECT_EQ(sim.count("OpenCapture"), 0);
    EXPECT_EQ(sim.threadsStarted(), 1);
    // Nothing to wait for: well before the 1.5 s span (a loaded machine may be slow).
    EXPECT_LT(call.seconds, 1.0);
    expectAllReleased(sim);
  }
}

// Choice without a name: the last endpoint in list order whose jack is of the other-digital type,
// and the default only when there is none. Where a digital jack should win, the default index
// points at a different endpoint, so falling back to it would be noticed. In the first case the
// default is 0, which is "a", "b" and "d" both qualify, and "d" is expected.
TEST(CaptureEndpoint, TheLastDigitalJackWinsElseTheDefaultEndpoint) {
  struct Case {
    const char* name;
    std::vector<SimEndpoint> endpoints;
    int32_t defaultEndpoint;
    const char* chosen;
  };
  // Keeps the digital connection type and clears only hasJack, so the type alone must not be
  // enough to get this endpoint chosen.
  SimEndpoint noJack = endpointWithJack(kConnTypeOtherDigital, "b");
  noJack.hasJack = false;
  const std::vector<Case> cases = {
      {"two digital, the later wins",
       {endpointWithJack(kConnType3Point5mm, "a"), endpointWithJack(kConnTypeOtherDigital, "b"),
        endpointWithJack(kConnTypeOtherAnalog, "c"), endpointWithJack(kConnTypeOtherDigital, "d")},
       0,
       "d"},
      {"one digital before an analog one",
       {endpointWithJack(kConnTypeOtherDigital, "a"), endpointWithJack(kConnType3Point5mm, "b")},
       1,
       "a"},
      {"an endpoint without a jack is skipped",
       {endpointWithJack(kConnTypeUnknown, "a"), noJack},
       0,
       "a"},
      {"optical is not type 6",
       {endpointWithJack(kConnTypeOptical, "a"), endpointWithJack(kConnTypeUnknown, "b")},
       1,
       "b"},
      {"no digital jack: the default",
       {endpointWithJack(kConnTypeUnknown, "a"), endpointWithJack(kConnTypeRca, "b")},
       1,
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimScript script;
    script.endpoints = c.endpoints;
    script.defaultEndpoint = c.defaultEndpoint;
    SimulatedBackend sim(script);
    Messages messages;
    Call call;
    call.run(sim);
    // One open in total, and one with this exact format and endpoint, together rule out a trial
    // open of some other endpoint first.
    EXPECT_EQ(sim.count("OpenCapture"), 1);
    EXPECT_EQ(sim.count(std::string("OpenCapture exclusive PCM16 48000x2 period=100000 raw "
                                    "endpoint ") +
                        c.chosen),
              1);
    EXPECT_EQ(sim.count(std::string("GetMute ") + c.chosen), 1);
    EXPECT_THAT(messages.text(), Not(HasSubstr("failed")));
    expectAllReleased(sim);
  }
}

// A name (the caller's, else the sound system's own setting) wins over the
// digital jack; a name that matches nothing records nothing and says so.
TEST(CaptureEndpoint, ANamedEndpointWinsAndAMissingOneIsNamed) {
  struct Case {
    const char* name;
    std::string input, named;
    const char* chosen;  // null: none
  };
  // Endpoint "b" has the digital jack in every case, so it wins only when both names are empty. An
  // unmatched name must not fall back to "b" or to the default.
  const Case cases[] = {
      {"the caller's name", "a", "", "a"},
      {"the system's setting", "", "c", "c"},
      {"the caller's name before the setting", "a", "c", "a"},
      {"neither: the digital jack", "", "", "b"},
      {"a name of nothing", "nothing", "", nullptr},
      {"a setting of nothing", "", "nothing", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimScript script;
    script.endpoints = {endpointWithJack(kConnTypeUnknown, "a"),
                        endpointWithJack(kConnTypeOtherDigital, "b"),
                        endpointWithJack(kConnTypeOtherAnalog, "c")};
    script.namedEndpoint = c.named;
    SimulatedBackend sim(script);
    Messages messages;
    Snapshot snapshot;
    Call call;
    call.input = c.input;
    call.run(sim, snapshot);
    if (c.chosen != nullptr) {
      EXPECT_EQ(snapshot.deviceId, c.chosen);
      EXPECT_EQ(snapshot.cause, CaptureCause::kNone);
      EXPECT_EQ(call.result, kResultOk);
    } else {
      EXPECT_EQ(sim.count("OpenCapture"), 0);
      EXPECT_EQ(snapshot.cause, CaptureCause::kNoInput);
      EXPECT_EQ(call.result, kResultNoAudio);
    }
    // The listing has to agree with the recording about the choice. It gets the caller's name as
    // an argument and the system's setting through the same backend. For an unmatched name it
    // returns kENotFound, and any entries it still delivers must be unmarked.
    std::vector<EndpointInfo> list;
    const HResult listed = listCaptureEndpoints(sim, list, c.input);
    EXPECT_EQ(listed, c.chosen != nullptr ? kSOk : kENotFound);
    for (const EndpointInfo& e : list) {
      EXPECT_EQ(e.isChosen, c.chosen != nullptr && e.id == c.chosen) << e.id;
    }
    expectAllReleased(sim);
  }
}

// Differs from having no endpoints at all, which gives kResultOk, a sample rate of -1 and no
// message. Here one endpoint exists, but it is not taken merely for being the only one: the run
// ends with kResultNoAudio and prints the error code.
TEST(CaptureEndpoint, NoDigitalJackAndNoDefaultFailsTheInitialisation) {
  SimScript script = oneEndpoint();
  script.defaultEndpoint = -1;
  SimulatedBackend sim(script);
  Messages messages;
  Call call;
  EXPECT_EQ(call.run(sim), kResultNoAudio);
  EXPECT_EQ(messages.text(), "Init failed, error code is 0x80070490\n");
  EXPECT_EQ(sim.count("StartCapture"), 0);
  expectAllReleased(sim);
}

TEST(CaptureEndpoint, TheListMarksDefaultDigitalAndChosen) {
  SimScript script;
  script.endpoints = {endpointWithJack(kConnTypeUnknown, "a"),
                      endpointWithJack(kConnTypeOtherDigital, "b"),
                      endpointWithJack(kConnType3Point5mm, "c")};
  script.endpoints[1].name = "S/PDIF in";
  // Index 2 is "c", while the digital jack is on "b", so the default and chosen marks must land on
  // different entries and "a" must get neither.
  script.defaultEndpoint = 2;
  SimulatedBackend sim(script);
  std::vector<EndpointInfo> list;
  ASSERT_EQ(listCaptureEndpoints(sim, list), kSOk);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].id, "b");
  EXPECT_EQ(list[1].name, "S/PDIF in");
  EXPECT_TRUE(list[1].isDigital && list[1].isChosen && !list[1].isDefault);
  EXPECT_TRUE(list[2].isDefault && !list[2].isChosen && !list[2].isDigital);
  EXPECT_FALSE(list[0].isDigital || list[0].isChosen || list[0].isDefault);
  EXPECT_EQ(apartmentJoinCount(), 0);
  expectAllReleased(sim);

  SimulatedBackend unreachable(script);
  unreachable.failAt(SimStep::kConnect, kAudclntEServiceNotRunning);
  // The list still holds the three entries from the call above, so finding it empty shows that a
  // failed listing clears its output.
  EXPECT_EQ(listCaptureEndpoints(unreachable, list), kAudclntEServiceNotRunning);
  EXPECT_TRUE(list.empty());
}

// A request of 0 only reports: a muted endpoint gives 1 and stays muted. A request of 1 unmutes
// and reports 0, and the unmute is issued even when the endpoint was not muted, as the last case
// shows.
TEST(CaptureEndpoint, MuteIsReportedOrUndoneOnRequest) {
  struct Case {
    bool mutedBefore;
    unsigned char request;
    unsigned char reported;
    bool mutedAfter;
    int setMuteCalls;
  };
  const Case cases[] = {{true, 1, 0, false, 1},
                        {true, 0, 1, true, 0},
                        {false, 0, 0, false, 0},
                        {false, 1, 0, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mutedBefore << " request " << int{c.request});
    SimEndpoint endpoint;
    endpoint.muted = c.mutedBefore;
    SimulatedBackend sim(oneEndpoint(endpoint));
    Messages messages;
    Snapshot snapshot;
    Call call;
    call.micMuted = c.request;
    call.run(sim, snapshot);
    EXPECT_EQ(call.micMuted, c.reported);
    EXPECT_EQ(sim.muted(0), c.mutedAfter);
    EXPECT_EQ(sim.count("SetMute sim:0 0"), c.setMuteCalls);
    // Nothing mutes the endpoint again after the capture, so an unmute on request outlasts the
    // recording.
    EXPECT_EQ(sim.count("SetMute sim:0 1"), 0);
    // The capture runs either way.
    EXPECT_EQ(snapshot.bytesWritten, snapshot.byteCount);
    expectAllReleased(sim);
  }
}

TEST(CaptureEndpoint, AnotherActiveClientMeansSharedModeAndAnUntouchedLevel) {
  for (bool other : {false, true}) {
    SCOPED_TRACE(other);
    SimEndpoint endpoint;
    // Low enough to be raised in exclusive mode, so the absence of level changes in the shared run
    // is due to the other client.
    endpoint.level = 0.2f;
    endpoint.otherClientActive = other;
    SimulatedBackend sim(oneEndpoint(endpoint));
    Messages messages;
    Call call;
    call.run(sim);
    EXPECT_EQ(sim.count("OpenCapture exclusive"), other ? 0 : 1);
    EXPECT_EQ(sim.count("OpenCapture shared"), other ? 1 : 0);
    // Two calls are the raise and the restore. The final level is 0.2 in both runs, so only this
    // count tells an untouched level from a restored one.
    EXPECT_EQ(sim.count("SetLevel"), other ? 0 : 2);
    EXPECT_FLOAT_EQ(sim.level(0), 0.2f);
    expectAllReleased(sim);
  }
}

// The ways a capture with a raised level can end; each must put the level back.
enum class Ending { kFull, kCaptureFails, kStalls, kStartFails, kCallerApartmentFails };

TEST(CaptureEndpoint, ALowLevelIsRaisedForTheCaptureAndRestoredOnEveryWayOut) {
  struct Case {
    const char* name;
    Ending ending;
    // True when packets are read before the end, which means level samples must exist. The two
    // false cases still expect a raise, so it has to happen before the start is known to have
    // succeeded.
    bool packets;
  };
  const Case cases[] = {{"buffer full", Ending::kFull, true},
                        {"reading a packet fails", Ending::kCaptureFails, true},
                        {"the stream stalls until the deadline", Ending::kStalls, true},
                        {"the start fails", Ending::kStartFails, false},
                        {"the caller cannot join", Ending::kCallerApartmentFails, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimEndpoint endpoint;
    endpoint.level = 0.2f;
    SimScript script = oneEndpoint(endpoint);
    if (c.ending == Ending::kCaptureFails) {
      // Two good packets come first, so the failure arrives while the level is already raised and
      // being sampled.
      script.packets = {{480}, {480}, {0, false, kAudclntEDeviceInvalidated}};
    }
    if (c.ending == Ending::kStalls) {
      script.packets = {{480}, {480}};
      script.continuous = false;  // the buffer never fills
    }
    SimulatedBackend sim(script);
    if (c.ending == Ending::kStartFails) sim.failAt(SimStep::kStartCapture, kEFail);
    if (c.ending == Ending::kCallerApartmentFails) {
      // The test thread enters a single-threaded apartment beforehand, which makes the run's own
      // join on this thread fail. It is left again right after the run, so that later tests on the
      // thread do not inherit it.
      ASSERT_EQ(joinApartment(Apartment::kSingleThreaded), kSOk);
    }
    Messages messages;
    Call call;
    call.run(sim);
    if (c.ending == Ending::kCallerApartmentFails) leaveApartment();
    EXPECT_EQ(sim.count("SetLevel sim:0 0.75"), 1);
    EXPECT_EQ(sim.count("SetLevel sim:0 0.20"), 1);
    // The counts alone would also accept a restore logged before the raise, so the order is
    // checked separately.
    EXPECT_LT(sim.indexOf("SetLevel sim:0 0.75"), sim.indexOf("SetLevel sim:0 0.20"));
    EXPECT_FLOAT_EQ(sim.level(0), 0.2f);
    const std::vector<float> during = sim.levelsAtPackets();
    // Guards the loop below, which would pass without checking anything if no level had been
    // sampled.
    EXPECT_EQ(!during.empty(), c.packets);
    for (float level : during) EXPECT_FLOAT_EQ(level, 0.75f);
    expectAllReleased(sim);
  }
}

TEST(CaptureEndpoint, ALevelThatCannotBeReadIsLeftAlone) {
  SimEndpoint endpoint;
  // A level of 0.2 would normally be raised, so the missing SetLevel comes from the failed read.
  // Without a known old value there would be nothing to restore afterwards.
  endpoint.level = 0.2f;
  SimulatedBackend sim(oneEndpoint(endpoint));
  sim.failAt(SimStep::kGetLevel, kAudclntEDeviceInvalidated);
  Messages messages;
  Snapshot snapshot;
  Call call;
  call.run(sim, snapshot);
  EXPECT_EQ(sim.count("SetLevel"), 0);
  EXPECT_FLOAT_EQ(sim.level(0), 0.2f);
  EXPECT_EQ(snapshot.bytesWritten, snapshot.byteCount);  // the capture itself goes on
  EXPECT_THAT(messages.text(), Not(HasSubstr("failed")));
}

TEST(CaptureEndpoint, ALevelOfPointThreeOrMoreIsLeftAlone) {
  // 0.3f itself is the boundary and already counts as high enough, whereas the 0.2f used in the
  // other tests is raised to 0.75.
  for (float level : {0.3f, 0.5f, 1.0f}) {
    SCOPED_TRACE(level);
    SimEndpoint endpoint;
    endpoint.level = level;
    SimulatedBackend sim(oneEndpoint(endpoint));
    Messages messages;
    Call call;
    call.run(sim);
    EXPECT_EQ(sim.count("SetLevel"), 0);
    // The level was read once, so leaving it alone was a decision on its value and not a skipped
    // check.
    EXPECT_EQ(sim.count("GetLevel"), 1);
  }
}

}  // namespace
}  // namespace tonebeacon
