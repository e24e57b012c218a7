// The listener's gate: the same scores whatever the blocks it is fed and
// whichever kernel variant runs the recurrence (a long feed's blocks are
// shared out over the workers, two at a time where the processor has
// 16-lane vectors).
#include "rx/pilot_gate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "isa_variants.h"
#include "scan_recording.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

using testing_support::availableIsas;

// Both floors of the coherent contrast: the slot's data tones (the
// periods-combined attempt's check) and the wider one (the scan's).
class PilotGateFloor : public testing::TestWithParam<bool> {};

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
  reference.wideFloor = GetParam();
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
      gate.wideFloor = GetParam();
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

INSTANTIATE_TEST_SUITE_P(BothFloors, PilotGateFloor, testing::Bool());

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
