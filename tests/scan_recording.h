// Recordings for the scan and listener tests: the beacon's frames, and two
// microphones hearing white noise with beacons looping in it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tonebeacon.h"

namespace tonebeacon {

inline std::vector<short> beaconFrames(int rate, uint32_t bits, const char* code, int mode,
                                       float volume = 0.5f) {
  int count = 0;
  EXPECT_EQ(CreateBeaconSamples(rate, volume, bits, code, mode, nullptr, 0, &count), kResultOk);
  std::vector<short> frames(2 * static_cast<size_t>(count));
  EXPECT_EQ(CreateBeaconSamples(rate, volume, bits, code, mode, frames.data(), count, &count),
            kResultOk);
  return frames;
}

// A two-microphone recording at 48000 Hz: white noise, with beacons looping
// from given frames. Each microphone hears both loudspeakers, one of them
// nearer.
struct Recording {
  std::vector<short> frames;
  void add(const std::vector<short>& beacon, int64_t firstFrame, int loops) {
    const int64_t length = static_cast<int64_t>(beacon.size() / 2);
    const int64_t end =
        std::min<int64_t>(firstFrame + length * loops, static_cast<int64_t>(frames.size() / 2));
    for (int64_t t = firstFrame; t < end; ++t) {
      const int64_t j = (t - firstFrame) % length;
      const float left = beacon[2 * j];
      const float right = beacon[2 * j + 1];
      mix(2 * t, 0.5f * left + 0.5f * right);
      mix(2 * t + 1, 0.6f * left + 0.35f * right);
    }
  }
  void mix(int64_t at, float value) {
    const long v = frames[at] + std::lround(value);
    frames[at] = static_cast<short>(std::clamp<long>(v, -32768, 32767));
  }
};

inline Recording noiseRecording(double seconds, float sigma, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, sigma);
  Recording r;
  r.frames.resize(2 * static_cast<size_t>(seconds * 48000));
  for (short& v : r.frames) v = static_cast<short>(std::lround(normal(rng)));
  return r;
}

}  // namespace tonebeacon
