// One seeded trial of the robustness runs: a recording of the chosen input
// through the simulated channel, decoded by DecodeBeaconBuffer, the result
// compared with what was sent. Shared by channel_sim and the test suite.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testsupport/acoustic_channel.h"
#include "testsupport/impairments.h"
#include "tonebeacon.h"

namespace tonebeacon::sim {

// What a trial records. kBeacon: the looped beacon through the channel;
// the others hold no beacon, or a damaged one, and count wrong codes.
enum class Input {
  kBeacon,
  kWhiteNoise,     // 1.5 beacon lengths of white noise
  kPinkNoise,      // of pink noise
  kSpeech,         // of speech (espeak-ng, resampled by sox)
  kClippedSpeech,  // of speech x16, clipped
  kChords,         // of music-like chords
  kShort,          // 1 .. 20000 frames of white noise
  kSilenceNoise,   // 1.5 beacon lengths of silence, the last 2000 frames noise
  kCutShort,       // the beacon recording silent from a random frame on
  kTwoBeacons,     // two beacons at once (ChannelSettings::secondDb apart)
  kOneChannel,     // the beacon's left or right loudspeaker alone (the other dead)
  kSteadyTones,    // 2..5 tones of the beacon's grid (pilots included), steady, in noise
};

struct InputName {
  Input input;
  const char* name;
};
constexpr InputName kInputNames[] = {
    {Input::kBeacon, "beacon"},
    {Input::kWhiteNoise, "white"},
    {Input::kPinkNoise, "pink"},
    {Input::kSpeech, "speech"},
    {Input::kClippedSpeech, "clipped"},
    {Input::kChords, "chords"},
    {Input::kShort, "short"},
    {Input::kSilenceNoise, "silence-noise"},
    {Input::kCutShort, "cut-short"},
    {Input::kTwoBeacons, "two-beacons"},
    {Input::kOneChannel, "one-channel"},
    {Input::kSteadyTones, "steady"},
};

struct Setup {
  int rate = 48000;
  int mode = 0;
  unsigned bits = 20;
  int trials = 100;
  int threads = 6;
  unsigned seed = 1;
  bool dopplerSearch = false;
  Input input = Input::kBeacon;
  std::string code;  // the code of every trial's beacon; empty: a random one per trial
  ChannelSettings channel;
};

struct Outcome {
  int decoded = 0;  // a code that was sent, decodeFailed 0
  int wrong = 0;    // decodeFailed 0 with any other payload
  int trials = 0;
};

// Interleaved 16-bit frames of mics channels of the signal x (the same sound
// at every microphone, each with its own gain), the recorder's gain putting
// the loudest sample at half of full scale.
inline std::vector<int16_t> recordSound(const std::vector<double>& x, int mics,
                                        std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> gains(mics);
  for (double& g : gains) g = 0.3 + 0.7 * unit(rng);
  double peak = 0.0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  const double scale = peak > 0.0 ? 0.5 * 32768.0 / peak : 0.0;
  std::vector<int16_t> frames(x.size() * mics);
  for (size_t j = 0; j < x.size(); ++j) {
    for (int m = 0; m < mics; ++m) {
      const double v = std::nearbyint(x[j] * gains[m] * scale);
      frames[j * mics + m] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
  }
  return frames;
}

// n samples of 2..5 distinct tones of the beacon's grid of the mode (the
// pilots and the sixteen data tones), each steady at its own level (0.3..1)
// and phase, in white noise snrDb below the tones' power (none when
// infinite): a monitor's or a charger's whine, a pest repeller, another
// beacon's pilots held.
inline std::vector<double> steadyGridTones(int rate, int mode, int64_t n, double snrDb,
                                           std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<int> grid(18);
  for (int k = 0; k < 9; ++k) {
    grid[k] = 18000 + 97 * k;
    grid[9 + k] = 18874 + 97 * k;
  }
  if (mode == 3) {
    for (int& hz : grid) hz += 21000;
  }
  // A third of the sets are any tones of the grid; a third hold both
  // pilots first; a third the pilots and the all-zero symbol's pair (row 0
  // and column 7: what a silent beacon would sound), the hardest for the
  // receiver.
  const int kind = static_cast<int>(rng() % 3);
  const int fixed = kind == 0 ? 0 : (kind == 1 ? 2 : 4);
  if (kind == 2) {
    std::swap(grid[3], grid[17]);
  }
  std::shuffle(grid.begin() + fixed, grid.end(), rng);
  const int count = std::max(fixed, 2) + static_cast<int>(rng() % (kind == 2 ? 2 : 4));
  std::vector<double> x(static_cast<size_t>(n), 0.0);
  double power = 0.0;
  for (int j = 0; j < count; ++j) {
    const double a = 0.3 + 0.7 * unit(rng);
    const double phase = 2.0 * M_PI * unit(rng);
    const double w = 2.0 * M_PI * grid[j] / rate;
    for (int64_t i = 0; i < n; ++i) x[i] += a * std::sin(w * static_cast<double>(i) + phase);
    power += 0.5 * a * a;
  }
  if (std::isfinite(snrDb)) {
    std::normal_distribution<double> gauss(0.0, std::sqrt(power * std::pow(10.0, -snrDb / 10.0)));
    for (double& v : x) v += gauss(rng);
  }
  return x;
}

// One trial: 1 decoded (kOneChannel: the side diagnosed), 0 not, -1 a wrong code. speedOut (when
// not null) receives the speed of a decode.
// recordingOut (when not null): the trial's recording (interleaved,
// setup.channel.microphones channels) and, in sentOut, the payloads sent in
// it, instead of a decode (0 returned; an empty recording when the setup
// cannot make a beacon).
inline int runTrial(const Setup& setup, int trial, float* speedOut = nullptr,
                    std::vector<int16_t>* recordingOut = nullptr,
                    std::vector<std::string>* sentOut = nullptr) {
  std::mt19937_64 rng(static_cast<uint64_t>(setup.seed) + static_cast<uint64_t>(trial));
  const std::string random = randomCode(setup.bits, rng);
  const std::string& code = setup.code.empty() ? random : setup.code;
  const Beacon beacon = makeBeacon(setup.rate, setup.bits, setup.mode, code);
  if (beacon.left.empty()) return 0;
  std::vector<std::string> sent = {expectedPayload(setup.bits, code)};
  const int mics = setup.channel.microphones;
  // What holds no beacon lasts as long as a beacon's recording would.
  const int64_t recordFrames =
      setup.channel.seconds > 0.0
          ? static_cast<int64_t>(std::ceil(setup.channel.seconds * setup.rate))
          : static_cast<int64_t>(std::ceil(1.5 * beacon.left.size()));
  std::normal_distribution<double> gauss(0.0, 1.0);
  auto white = [&](int64_t n) {
    std::vector<double> x(static_cast<size_t>(n));
    for (double& v : x) v = gauss(rng);
    return x;
  };
  int32_t frameCount = 0;
  std::vector<int16_t> frames;
  ChannelSettings channel = setup.channel;
  Beacon second;
  bool leftLive = false;  // kOneChannel: the loudspeaker that sounds
  switch (setup.input) {
    case Input::kBeacon: frames = recordBeacon(beacon, channel, rng, frameCount); break;
    case Input::kTwoBeacons: {
      const std::string other = randomCode(setup.bits, rng);
      second = makeBeacon(setup.rate, setup.bits, setup.mode, other);
      sent.push_back(expectedPayload(setup.bits, other));
      channel.second = &second;
      frames = recordBeacon(beacon, channel, rng, frameCount);
      break;
    }
    case Input::kCutShort: {
      frames = recordBeacon(beacon, channel, rng, frameCount);
      const int64_t cut = static_cast<int64_t>(rng() % static_cast<uint64_t>(frameCount));
      std::fill(frames.begin() + cut * mics, frames.end(), int16_t{0});
      break;
    }
    case Input::kOneChannel: {
      Beacon half = beacon;
      leftLive = rng() % 2 != 0;
      std::vector<float>& dead = leftLive ? half.right : half.left;
      std::fill(dead.begin(), dead.end(), 0.0f);
      frames = recordBeacon(half, channel, rng, frameCount);
      break;
    }
    case Input::kSteadyTones:
      frames = recordSound(
          steadyGridTones(setup.rate, setup.mode, recordFrames, channel.snrDb, rng), mics, rng);
      break;
    case Input::kWhiteNoise: frames = recordSound(white(recordFrames), mics, rng); break;
    case Input::kPinkNoise: frames = recordSound(pinkNoise(recordFrames, rng), mics, rng); break;
    case Input::kSpeech:
    case Input::kClippedSpeech:
      frames = recordSound(speechStretch(setup.rate, recordFrames,
                                         setup.input == Input::kClippedSpeech ? 16.0 : 0.0, rng),
                           mics, rng);
      break;
    case Input::kChords:
      frames = recordSound(chords(setup.rate, recordFrames, rng), mics, rng);
      break;
    case Input::kShort:
      frames = recordSound(white(1 + static_cast<int64_t>(rng() % 20000)), mics, rng);
      break;
    case Input::kSilenceNoise: {
      std::vector<double> x(static_cast<size_t>(recordFrames), 0.0);
      for (int64_t i = recordFrames - 2000; i < recordFrames; ++i) x[i] = gauss(rng);
      frames = recordSound(x, mics, rng);
      break;
    }
  }
  // Half a beacon cannot be decoded: any code from it is wrong.
  if (setup.input != Input::kBeacon && setup.input != Input::kTwoBeacons &&
      setup.input != Input::kCutShort) {
    sent.clear();  // nothing was sent: any code is wrong
  }
  frameCount = static_cast<int32_t>(frames.size() / mics);
  if (recordingOut != nullptr) {
    *recordingOut = frames;
    if (sentOut != nullptr) *sentOut = sent;
    return 0;
  }
  unsigned char payload[64] = {};
  unsigned char decodeFailed = 1;
  float speed = 0.0f;
  double levelDb = 0.0;
  const int result = DecodeBeaconBuffer(
      frames.data(), frameCount, mics, setup.rate, static_cast<int>(setup.bits), setup.mode,
      setup.dopplerSearch ? 1 : 0, payload, &decodeFailed, &speed, &levelDb);
  if (result == kResultOk && decodeFailed != 0 && setup.input == Input::kOneChannel) {
    // Nothing can be decoded from half a beacon: a trial "decodes" when the
    // diagnosis names the loudspeaker that sounds.
    int heard = kDiagnosisNone;
    DiagnoseBeaconBuffer(frames.data(), frameCount, mics, setup.rate, static_cast<int>(setup.bits),
                         setup.mode, &heard);
    return heard == (leftLive ? kDiagnosisLeftOnly : kDiagnosisRightOnly) ? 1 : 0;
  }
  if (result != kResultOk || decodeFailed != 0) return 0;
  if (speedOut != nullptr) *speedOut = speed;
  for (const std::string& expected : sent) {
    if (std::memcmp(payload, expected.data(), expected.size()) == 0) return 1;
  }
  return -1;
}

}  // namespace tonebeacon::sim
