// The steps between loading a recording and decoding it, done the slow,
// obvious way on whole buffers: convert every frame, double every channel,
// filter the doubled channel forwards and backwards with firFilter (or
// conditionChannels), then keep the last beacon length. The fast flow must
// agree with it bit for bit. Shared by the tests and the benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/codec.h"
#include "dsp/dsp.h"

namespace tonebeacon::reference {

// channels[0 .. codec.channelCount-1] <- the recording converted: v / 32768
// in double precision, stored as float. frames: frameCount frames of
// frameChannels native 16-bit samples.
inline void loadRecording(BeaconCodec& codec, const int16_t* frames, int32_t frameCount,
                          int32_t frameChannels) {
  for (int k = 0; k < codec.channelCount; ++k) {
    SampleVector& channel = codec.channels[k];
    channel.resize(frameCount);
    for (int64_t j = 0; j < frameCount; ++j)
      channel[j] = static_cast<float>(static_cast<double>(frames[j * frameChannels + k]) / 32768.0);
  }
}

// Every loaded channel twice in a row.
inline void doubleCyclically(BeaconCodec& codec) {
  const int32_t m = static_cast<int32_t>(codec.channels[0].size());
  for (int k = 0; k < codec.channelCount; ++k) {
    SampleVector& channel = codec.channels[k];
    channel.conservativeResize(2 * int64_t{m});
    for (int64_t i = m; i < 2 * int64_t{m}; ++i) channel[i] = channel[i - m];
  }
}

// firFilter, reversal, firFilter, reversal of every loaded channel with h.
inline void zeroPhaseFilter(BeaconCodec& codec, const SampleVector& h) {
  for (int k = 0; k < codec.channelCount; ++k) {
    SampleVector forward = firFilter(codec.channels[k], h);
    SampleVector reversed = forward.reverse();
    reversed = firFilter(reversed, h);
    codec.channels[k] = reversed.reverse();
  }
}

// Keep the last n samples of every loaded channel; a shorter channel gains
// zeros at its front.
inline void fitLength(BeaconCodec& codec, int32_t n) {
  for (int k = 0; k < codec.channelCount; ++k) {
    SampleVector& channel = codec.channels[k];
    if (channel.size() == n) continue;
    SampleVector reversed = channel.reverse();
    const Eigen::Index old = reversed.size();
    reversed.conservativeResize(n);
    if (n > old) reversed.tail(n - old).setZero();
    channel = reversed.reverse();
  }
}

// The whole preparation with taps h (empty h: the codec's stored tables
// through conditionChannels / conditionChannelsHighBand).
inline void conditionedChannels(BeaconCodec& codec, const int16_t* frames, int32_t frameCount,
                                int32_t frameChannels, const SampleVector* h, int32_t n) {
  loadRecording(codec, frames, frameCount, frameChannels);
  doubleCyclically(codec);
  if (h != nullptr) {
    zeroPhaseFilter(codec, *h);
  } else if (codec.mode == kModeHighBand) {
    conditionChannelsHighBand(codec);
  } else {
    conditionChannels(codec);
  }
  fitLength(codec, n);
}

// Seeded random 16-bit frames: a sine per channel under noise, with some
// full-scale samples, so that both sign bits and large values occur.
inline std::vector<int16_t> randomFrames(uint32_t seed, int32_t frameCount, int32_t channels) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-3000, 3000);
  std::vector<int16_t> frames(static_cast<size_t>(frameCount) * channels);
  for (int64_t j = 0; j < frameCount; ++j) {
    for (int c = 0; c < channels; ++c) {
      int v = noise(rng) + static_cast<int>(12000.0 * std::sin(0.37 * j * (c + 1)));
      if (rng() % 997 == 0) v = (rng() & 1) ? 32767 : -32768;
      frames[j * channels + c] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
  }
  return frames;
}

// Seeded random taps, none zero, with no symmetry that could hide a tap
// taken from the wrong end.
inline SampleVector randomTaps(uint32_t seed, int taps) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-0.25f, 0.25f);
  SampleVector h(taps);
  for (int j = 0; j < taps; ++j) {
    float v = value(rng);
    h[j] = v == 0.0f ? 1e-3f : v;
  }
  return h;
}

}  // namespace tonebeacon::reference
