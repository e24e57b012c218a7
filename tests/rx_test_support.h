// Test input for the demodulator: beacons from the sending pipeline, looped
// and cut as a recording would hold them, mixed into microphones.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "testsupport/codes.h"
#include "tonebeacon.h"
#include "tx/tx.h"

namespace tonebeacon {
namespace testing_rx {

using sim::kPayloadLengths;
using sim::randomCode;

struct StereoBeacon {
  SampleVector left;
  SampleVector right;
};

// The beacon of codeText as the sending pipeline makes it, at volume.
inline StereoBeacon synthesize(int32_t rate, int32_t mode, uint32_t bits, const std::string& code,
                               float volume = 0.5f) {
  BeaconCodec codec;
  constructCodec(codec, mode);
  codec.sampleRate = rate;
  codec.channelCount = 1;
  codec.volume = volume;
  StereoBeacon b;
  const int result = synthesizeChannels(codec, code.c_str(), bits, b.left, b.right);
  EXPECT_EQ(result, kResultOk) << "code " << code;
  return b;
}

// The beacon with every tone frequency multiplied by scale (the timing
// unchanged), as a receiver hears a moving sender; phases in double.
inline StereoBeacon synthesizeScaled(int32_t rate, int32_t mode, uint32_t bits,
                                     const std::string& code, double scale, float volume = 0.5f) {
  BeaconCodec codec;
  constructCodec(codec, mode);
  codec.sampleRate = rate;
  codec.channelCount = 1;
  codec.payloadBits = bits;
  applyModeTiming(codec, true);
  selectCodeProfile(codec);
  BitVector payload;
  EXPECT_TRUE(payloadBitsFromText(code.c_str(), bits, payload));
  const CodeProfile& profile = codec.profile;
  const auto symbols = interleaveSymbols(
      profile,
      convolutionalEncode(profile, appendTail(profile, appendCheckBits(profile, payload))));
  const BurstLayout l = burstLayout(codec);
  const SampleVector window = symbolWindow(codec, l);
  const int32_t slot = l.burstSamples + l.gapSamples;
  const int32_t total = (static_cast<int32_t>(symbols.size()) + 2) * slot;
  StereoBeacon b;
  b.left = SampleVector::Zero(total);
  b.right = SampleVector::Zero(total);
  auto place = [&](SampleVector& channel, int32_t hz, int32_t offset) {
    const double f = hz * scale;
    for (int32_t i = 0; i < l.burstSamples && offset + i < total; ++i) {
      channel[offset + i] =
          static_cast<float>(volume * window[i] * std::sin(2.0 * M_PI * f * i / rate));
    }
  };
  int32_t offset = l.leadSamples;
  for (int p = 0; p < 2; ++p, offset += slot) {
    place(b.left, codec.toneHz[0], offset);
    place(b.right, codec.toneHz[1], offset);
  }
  for (const auto& s : symbols) {
    const TonePair pair = lookupSymbol(codec, s);
    place(b.left, codec.toneHz[2 + pair.row], offset);
    place(b.right, codec.toneHz[10 + pair.column], offset);
    offset += slot;
  }
  return b;
}

// Samples a recording of the looped beacon keeps: n samples starting phase
// samples into the loop.
inline SampleVector loopRecording(const SampleVector& beacon, int64_t n, int64_t phase) {
  SampleVector out(n);
  const int64_t period = beacon.size();
  for (int64_t i = 0; i < n; ++i) out[i] = beacon[(i + phase) % period];
  return out;
}

// One beacon length as the receive flow cuts it: getRecordTime x rate in
// single precision, rounded up.
inline int64_t recordLength(uint32_t bits, int32_t mode, int32_t rate) {
  return static_cast<int64_t>(
      std::ceil(getRecordTime(static_cast<int>(bits), mode) * static_cast<float>(rate)));
}

// The payload bytes a receiver writes for code.
inline std::vector<unsigned char> expectedPayload(uint32_t bits, const std::string& code) {
  if (bits == 27) {
    std::vector<unsigned char> out(8, 0);
    const std::string digits = std::to_string(std::stol(code));
    std::copy(digits.begin(), digits.end(), out.begin());
    return out;
  }
  return std::vector<unsigned char>(code.begin(), code.end());
}

// A codec as the receive flow hands it to decodeBeacon.
inline BeaconCodec receiverCodec(int32_t rate, int32_t mode,
                                 const std::vector<SampleVector>& mics) {
  BeaconCodec codec;
  constructCodec(codec, mode);
  codec.sampleRate = rate;
  codec.channelCount = static_cast<int32_t>(mics.size());
  for (size_t k = 0; k < mics.size(); ++k) codec.channels[k] = mics[k];
  return codec;
}

inline SampleVector whiteNoise(int64_t n, float sigma, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, sigma);
  SampleVector v(n);
  for (int64_t i = 0; i < n; ++i) v[i] = normal(rng);
  return v;
}

inline uint32_t testSeed() {
  return 20260417u;
}

}  // namespace testing_rx
}  // namespace tonebeacon
