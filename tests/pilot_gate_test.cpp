// The listener's gate: the same scores whatever the blocks it is fed and
// whichever kernel variant runs the recurrence (a long feed's blocks are
// shared out over the workers, two at a time where the processor has
// 16-lane vectors).
#include "rx/pilot_gate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "isa_variants.h"
#include "scan_recording.h"
#include "testsupport/trials.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

using testing_support::availableIsas;

// Both floors of the coherent contrast: the slot's data tones (the
// periods-combined attempt's check) and the wider one (the scan's); the
// gate in one stage and in two.
class PilotGateFloor : public testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(PilotGateFloor, ScoresAreTheSameWhateverTheBlocksAndTheVariant) {
  Recording r = noiseRecording(9.0, 1200.0f, 606);
  r.add(beaconFrames(48000, 20, "505050", 0), 90000, 4);
  const int64_t frames = static_cast<int64_t>(r.frames.size() / 2);
  ReceiveParams params;
  params.payloadBits = 20;
  // The reference: the portable recurrence, fed in small blocks (never
  // shared out).
  PilotGate reference;
  ASSERT_EQ(beginPilotGate(reference, 2, 48000, params), kResultOk);
  reference.isa = Isa::kPortable;
  reference.wideFloor = std::get<0>(GetParam());
  reference.twoStage = std::get<1>(GetParam());
  for (int64_t at = 0; at < frames; at += 997)
    feedPilotGate(reference, r.frames.data() + 2 * at, std::min<int64_t>(997, frames - at));
  ASSERT_GT(reference.scores.size(), 500u);
  // The fixture holds a beacon the gate lets through, and noise it does not.
  EXPECT_TRUE(gateOpen(reference, 90000, 90000 + 2 * 40320));
  EXPECT_FALSE(gateOpen(reference, 300000, 400000));
  for (const Isa isa : availableIsas()) {
    for (const int64_t block : {frames, int64_t{100000}, int64_t{4801}}) {
      SCOPED_TRACE(std::string(isaName(isa)) + ", block " + std::to_string(block));
      PilotGate gate;
      ASSERT_EQ(beginPilotGate(gate, 2, 48000, params), kResultOk);
      gate.isa = isa;
      gate.wideFloor = std::get<0>(GetParam());
      gate.twoStage = std::get<1>(GetParam());
      for (int64_t at = 0; at < frames; at += block)
        feedPilotGate(gate, r.frames.data() + 2 * at, std::min(block, frames - at));
      ASSERT_EQ(gate.scores.size(), reference.scores.size());
      size_t differ = 0;
      for (size_t i = 0; i < gate.scores.size(); ++i)
        differ += std::memcmp(&gate.scores[i], &reference.scores[i], sizeof(float)) != 0;
      EXPECT_EQ(differ, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothFloors, PilotGateFloor,
                         testing::Combine(testing::Bool(), testing::Bool()));

// The two stages against the single one on the same recordings, as the
// listener hears them: every window start the single stage passes, the
// first stage passes too, and wherever the second stage ran the score is
// the single stage's bit for bit; everywhere else it stays below 1.
struct StageCase {
  const char* name;
  int mode;
  int rate;
  int mics;
  double snrDb;
  double scale;
  bool deadChannel;  // the second microphone's channel all zeros
};

class PilotGateStages : public testing::TestWithParam<StageCase> {};

TEST_P(PilotGateStages, TheFirstStagePassesWhatTheExactGatePassesAndTheSecondScoresItExactly) {
  const StageCase& c = GetParam();
  sim::Setup setup;
  setup.mode = c.mode;
  setup.rate = c.rate;
  setup.seed = 11;
  setup.channel.microphones = c.mics;
  setup.channel.snrDb = c.snrDb;
  setup.channel.dopplerScale = c.scale;
  setup.channel.highBand = c.mode == 3;
  ReceiveParams params;
  params.payloadBits = setup.bits;
  params.mode = setup.mode;
  int64_t passed = 0, exact = 0;
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::vector<int16_t> frames;
    sim::runTrial(setup, trial, nullptr, &frames);
    ASSERT_FALSE(frames.empty());
    if (c.deadChannel)
      for (size_t i = 1; i < frames.size(); i += 2) frames[i] = 0;
    const int64_t count = static_cast<int64_t>(frames.size()) / c.mics;
    PilotGate single, two;
    ASSERT_EQ(beginPilotGate(single, c.mics, c.rate, params), kResultOk);
    ASSERT_EQ(beginPilotGate(two, c.mics, c.rate, params), kResultOk);
    single.twoStage = false;
    single.wideFloor = two.wideFloor = true;  // the scan's
    feedPilotGate(single, frames.data(), count);
    // The two stages fed as a listener feeds them, in blocks of any size.
    for (int64_t at = 0, block = 1 + trial * 1777; at < count; at += block)
      feedPilotGate(two, frames.data() + at * c.mics, std::min(block, count - at));
    ASSERT_GE(two.scores.size() + 1, single.scores.size());
    ASSERT_LE(two.scores.size(), single.scores.size());
    size_t missed = 0, inexact = 0, high = 0;
    for (size_t i = 0; i < two.scores.size(); ++i) {
      const bool same = std::memcmp(&two.scores[i], &single.scores[i], sizeof(float)) == 0;
      passed += single.scores[i] >= 1.0f;
      exact += two.exactAt[i] != 0;
      if (single.scores[i] >= 1.0f && (two.exactAt[i] == 0 || !same)) ++missed;
      if (two.exactAt[i] != 0 && !same) ++inexact;
      if (two.exactAt[i] == 0 && two.scores[i] >= 1.0f) ++high;
    }
    EXPECT_EQ(missed, 0u);
    EXPECT_EQ(inexact, 0u);
    EXPECT_EQ(high, 0u);
  }
  // The recordings hold pilots the exact gate passes (else nothing above
  // was tested), and the second stage ran on few positions besides.
  EXPECT_GT(passed, 8);
  EXPECT_GE(exact, passed);
}

// The lowest SNR of the robustness table per mode, a sender moving at the
// edge of the scale range the gate covers, one microphone dead of two.
const StageCase kStageCases[] = {
    {"Mode0LowestSnrOneMic", 0, 48000, 1, -17.0, 1.0, false},
    {"Mode1LowestSnr", 1, 48000, 2, -12.0, 1.0, false},
    {"Mode2LowestSnr", 2, 48000, 2, -20.0, 1.0, false},
    {"Mode3LowestSnr96k", 3, 96000, 2, -20.0, 1.0, false},
    {"MovingAwayAtTheScaleEdge", 0, 48000, 2, 0.0, 1.0 - kGateScaleRange, false},
    {"MovingCloserAtTheScaleEdge", 0, 48000, 2, 0.0, 1.0 + kGateScaleRange, false},
    {"OneChannelDeadOfTwo", 0, 48000, 2, -14.0, 1.0, true},
};

INSTANTIATE_TEST_SUITE_P(Beacons, PilotGateStages, testing::ValuesIn(kStageCases),
                         [](const testing::TestParamInfo<StageCase>& info) {
                           return std::string(info.param.name);
                         });

// The wider floor: the beacon still passes, and one channel of white noise
// (whose passes are all of the coherent contrast) passes at fewer window
// starts than with the data tones' floor at the same threshold (five
// minutes of it, so that the noise passes often enough to count).
TEST(PilotGate, TheWiderFloorLetsTheBeaconThroughAndLessNoise) {
  Recording r = noiseRecording(300.0, 1200.0f, 707);
  r.add(beaconFrames(48000, 20, "606060", 0), 240000, 3);
  std::vector<int16_t> mono(r.frames.size() / 2);
  for (size_t t = 0; t < mono.size(); ++t) mono[t] = r.frames[2 * t];
  const int64_t frames = static_cast<int64_t>(mono.size());
  ReceiveParams params;
  params.payloadBits = 20;
  int64_t passes[2] = {0, 0};
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wider floor" : "data tones' floor");
    PilotGate gate;
    ASSERT_EQ(beginPilotGate(gate, 1, 48000, params), kResultOk);
    gate.wideFloor = wide;
    feedPilotGate(gate, mono.data(), frames);
    EXPECT_TRUE(gateOpen(gate, 240000, 240000 + 40320));
    for (size_t i = 0; i < gate.scores.size(); ++i) {
      const int64_t at = (gate.scoreStart + static_cast<int64_t>(i)) * gate.blockFrames;
      if (at >= 200000 && at < 240000 + 4 * 40320) continue;  // around the beacon
      passes[wide ? 1 : 0] += gate.scores[i] >= 1.0f;
    }
  }
  std::printf("window starts passed in noise: %lld with the data tones' floor, %lld wider\n",
              static_cast<long long>(passes[0]), static_cast<long long>(passes[1]));
  EXPECT_GT(passes[0], 50);
  EXPECT_LT(passes[1], passes[0]);
}

}  // namespace
}  // namespace tonebeacon
