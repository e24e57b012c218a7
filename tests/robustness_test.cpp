// A seeded round trip through the simulated acoustic channel of the
// robustness runs (bench/channel_sim): a few trials of every impairment at
// every mode, and inputs that hold no beacon. The full tables, with many
// more trials, come from channel_sim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// DiagnoseBeaconBuffer names a loudspeaker in every recording of one
// loudspeaker's half of a beacon (the short 8-bit frame, whose few symbols
// the first pass's alignment on one pilot read a slot off in one trial of
// five in mode 1), and never where both loudspeakers or neither sound.
struct DiagnosisCase {
  const char* what;
  Input input;
  unsigned bits;
  int mics;
  double snrDb;
  bool loopback;
  bool named;  // one loudspeaker named, the one that sounds
};

const DiagnosisCase kDiagnosisCases[] = {
    {"one channel, loopback, 8 bits", Input::kOneChannel, 8, 1, INFINITY, true, true},
    {"one channel, stereo loopback, 20 bits", Input::kOneChannel, 20, 2, INFINITY, true, true},
    {"one loudspeaker at 20 dB, 8 bits", Input::kOneChannel, 8, 1, 20, false, true},
    {"white noise", Input::kWhiteNoise, 20, 2, 20, false, false},
    {"chords", Input::kChords, 8, 1, 20, false, false},
    {"silence ending in noise", Input::kSilenceNoise, 20, 1, 20, false, false},
    {"steady grid tones", Input::kSteadyTones, 8, 1, 20, false, false},
    {"two beacons", Input::kTwoBeacons, 20, 2, 20, false, false},
    {"stereo beacon, clean", Input::kBeacon, 8, 2, INFINITY, false, false},
    {"stereo beacon at -10 dB", Input::kBeacon, 20, 1, -10, false, false},
    {"stereo loopback", Input::kBeacon, 64, 2, INFINITY, true, false},
};

TEST_P(RoundTripTable, TheDiagnosisNamesOneLoudspeakerOnlyWhereOneSoundsAlone) {
  for (const DiagnosisCase& c : kDiagnosisCases) {
    sim::Setup s;
    s.mode = GetParam().mode;
    s.rate = GetParam().rate;
    s.bits = c.bits;
    s.seed = 9100;
    s.input = c.input;
    s.channel.microphones = c.mics;
    s.channel.snrDb = c.snrDb;
    s.channel.loopback = c.loopback;
    s.channel.highBand = s.mode == kModeHighBand;
    for (int t = 0; t < 8; ++t) {
      if (c.named) {
        // runTrial's one-channel trial counts 1 where the side is named.
        EXPECT_EQ(sim::runTrial(s, t), 1) << c.what << ": not named, seed " << s.seed + t;
        continue;
      }
      std::vector<int16_t> frames;
      sim::runTrial(s, t, nullptr, &frames);
      const int count = static_cast<int>(frames.size()) / c.mics;
      int heard = -1;
      EXPECT_EQ(DiagnoseBeaconBuffer(frames.data(), count, c.mics, s.rate, static_cast<int>(c.bits),
                                     s.mode, &heard),
                count > 0 ? kResultOk : kResultNoAudio);
      EXPECT_EQ(heard, kDiagnosisNone) << c.what << ": a loudspeaker named, seed " << s.seed + t;
    }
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
