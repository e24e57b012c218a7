// A seeded round trip through the simulated acoustic channel of the
// robustness runs (bench/channel_sim): a few trials of every impairment at
// every mode, and inputs that hold no beacon. The full tables, with many
// more trials, come from channel_sim.
#include <gtest/gtest.h>

#include <string>

#include "testsupport/trials.h"

namespace tonebeacon {
namespace {

using sim::Input;
using Sound = sim::ChannelSettings::Sound;

struct Impairment {
  const char* what;
  Input input;
  int mics;
  double snrDb;
  int trials;
  int leastDecoded;  // of trials; no wrong code in any case
  void (*apply)(sim::ChannelSettings&);
};

constexpr int kTrials = 3;

const Impairment kImpairments[] = {
    {"clean", Input::kBeacon, 1, INFINITY, kTrials, kTrials, [](sim::ChannelSettings&) {}},
    {"loopback", Input::kBeacon, 2, INFINITY, kTrials, kTrials,
     [](sim::ChannelSettings& c) { c.loopback = true; }},
    {"scale 1.004", Input::kBeacon, 2, 20, kTrials, kTrials,
     [](sim::ChannelSettings& c) { c.dopplerScale = 1.004; }},
    {"clock -4000 ppm", Input::kBeacon, 1, 20, kTrials, kTrials - 1,
     [](sim::ChannelSettings& c) { c.clockPpm = -4000; }},
    {"room RT60 0.4 s, 3 m", Input::kBeacon, 1, 20, 2, 1,
     [](sim::ChannelSettings& c) {
       c.room = sim::Room{0.4, 3.0};
     }},
    {"speech x16 clipped at 0 dB", Input::kBeacon, 2, 20, kTrials, kTrials,
     [](sim::ChannelSettings& c) { c.sound = Sound::kClippedSpeech; }},
    {"pink noise 0 dB", Input::kBeacon, 1, 0, kTrials, kTrials,
     [](sim::ChannelSettings& c) { c.pink = true; }},
    {"two beacons 6 dB apart", Input::kTwoBeacons, 2, 20, kTrials, kTrials - 1,
     [](sim::ChannelSettings& c) { c.secondDb = -6; }},
    {"white noise", Input::kWhiteNoise, 2, 20, kTrials, 0, [](sim::ChannelSettings&) {}},
    {"speech x16 clipped", Input::kClippedSpeech, 1, 20, kTrials, 0, [](sim::ChannelSettings&) {}},
    {"chords", Input::kChords, 2, 20, 2, 0, [](sim::ChannelSettings&) {}},
    {"1..20000 frames", Input::kShort, 1, 20, kTrials, 0, [](sim::ChannelSettings&) {}},
    {"silence ending in noise", Input::kSilenceNoise, 1, 20, kTrials, 0,
     [](sim::ChannelSettings&) {}},
    {"cut short", Input::kCutShort, 1, 20, kTrials, 0, [](sim::ChannelSettings&) {}},
};

struct ModeRate {
  int mode, rate;
};

class RoundTripTable : public ::testing::TestWithParam<ModeRate> {};

TEST_P(RoundTripTable, EveryImpairmentDecodesOrFailsButNeverGivesAnotherCode) {
  ASSERT_FALSE(sim::speechAt(GetParam().rate).empty()) << "espeak-ng and sox make the speech";
  for (const Impairment& c : kImpairments) {
    sim::Setup s;
    s.mode = GetParam().mode;
    s.rate = GetParam().rate;
    s.bits = 20;
    s.seed = 7000;
    s.input = c.input;
    s.channel.microphones = c.mics;
    s.channel.snrDb = c.snrDb;
    s.channel.highBand = s.mode == kModeHighBand;
    c.apply(s.channel);
    int decoded = 0;
    for (int t = 0; t < c.trials; ++t) {
      const int r = sim::runTrial(s, t);
      EXPECT_GE(r, 0) << c.what << ": a wrong code, seed " << s.seed + t;
      if (r > 0) ++decoded;
    }
    EXPECT_GE(decoded, c.leastDecoded) << c.what << ", seeds " << s.seed << " on";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMode, RoundTripTable,
                         ::testing::Values(ModeRate{0, 48000}, ModeRate{1, 48000},
                                           ModeRate{2, 48000}, ModeRate{3, 96000}),
                         [](const ::testing::TestParamInfo<ModeRate>& info) {
                           return "mode" + std::to_string(info.param.mode);
                         });

}  // namespace
}  // namespace tonebeacon
