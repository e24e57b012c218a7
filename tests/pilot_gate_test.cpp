// The listener's gate: the same scores whatever the blocks it is fed and
// whichever kernel variant runs the recurrence (a long feed's blocks are
// shared out over the workers, two at a time where the processor has
// 16-lane vectors).
#include "rx/pilot_gate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "isa_variants.h"
#include "scan_recording.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

using testing_support::availableIsas;

TEST(PilotGate, ScoresAreTheSameWhateverTheBlocksAndTheVariant) {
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

}  // namespace
}  // namespace tonebeacon
