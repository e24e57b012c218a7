#include "codec/codec.h"

#include <cmath>

namespace tonebeacon {

namespace {

struct ModeTiming {
  float symbolSeconds;
  float guardSeconds;
  float rampSeconds;
};

// Base values before the ramp shift. The file format depends on these exact
// single-precision values (0x3D23D70A, 0x3CA3D70A, 0x3BC49BA6, 0x3DA3D70A,
// 0x3D4CCCCD).
constexpr ModeTiming kModeTiming[4] = {
    {0.04f, 0.02f, 0.006f},
    {0.02f, 0.0f, 0.006f},
    {0.08f, 0.05f, 0.006f},
    {0.04f, 0.02f, 0.006f},
};

void rampShift(BeaconCodec& codec) {
  codec.symbolSeconds = codec.rampSeconds + codec.symbolSeconds;
  const float guard = codec.guardSeconds - codec.rampSeconds;
  codec.guardSeconds = guard > 0.0f ? guard : 0.0f;  // NaN also becomes 0
}

struct ProfileEntry {
  int32_t payloadBits;
  int32_t frameBits;
  int32_t constraintLength;
  bool p8;            // 8 check bits with P8, else 7 with P7
  const char* row0;   // tap flags, entry 0 first
  const char* row1;
};

constexpr ProfileEntry kProfiles[] = {
    {8, 16, 9, true, "101110001", "111101011"},
    {16, 23, 8, false, "11111001", "10100111"},
    {20, 27, 10, false, "1101100101", "1001110111"},
    {24, 32, 11, true, "11110110001", "10011011101"},
    {27, 35, 11, true, "11110110001", "10011011101"},
    {32, 39, 10, false, "1101100101", "1001110111"},
    {37, 45, 10, true, "1101100101", "1001110111"},
    {64, 72, 10, true, "1101100101", "1001110111"},
};

constexpr int32_t kP7[8] = {1, 0, 1, 1, 0, 1, 1, 1};
constexpr int32_t kP8[9] = {1, 0, 0, 1, 0, 1, 1, 1, 1};

}  // namespace

thread_local CodeProfile gCodeProfile{};

int symbolPattern(int row, int column) {
  const int grayRow = row ^ (row >> 1);
  const int grayColumn = column ^ (column >> 1);
  return (grayRow << 3) | (grayColumn ^ 4);
}

void applyModeTiming(BeaconCodec& codec, bool adjust) {
  if (codec.mode >= 0 && codec.mode <= 3) {
    const ModeTiming& t = kModeTiming[codec.mode];
    codec.symbolSeconds = t.symbolSeconds;
    codec.guardSeconds = t.guardSeconds;
    codec.rampSeconds = t.rampSeconds;
  }
  if (adjust) rampShift(codec);
}

void constructCodec(BeaconCodec& codec, int32_t mode) {
  releaseCodec(codec);
  codec.mode = mode;
  codec.symbolSeconds = 0.0f;
  codec.guardSeconds = 0.0f;
  codec.rampSeconds = 0.0f;
  applyModeTiming(codec, true);
  const int32_t shift = mode == kModeHighBand ? 21000 : 0;
  for (int k = 0; k < 9; ++k) {
    codec.toneHz[k] = 18000 + 97 * k + shift;
    codec.toneHz[9 + k] = 18874 + 97 * k + shift;
  }
  codec.symbolMatrix.resize(8, 8);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      // The pattern's six bits written as decimal digits: 001101 -> 1101.
      const int pattern = symbolPattern(r, c);
      int digits = 0;
      for (int bit = 5; bit >= 0; --bit) digits = digits * 10 + ((pattern >> bit) & 1);
      codec.symbolMatrix(r, c) = static_cast<float>(digits);
    }
  }
}

void releaseCodec(BeaconCodec& codec) {
  codec.highBandFilter96k = SampleVector();
  codec.lowBandFilter44k = SampleVector();
  codec.lowBandFilter48k = SampleVector();
  codec.lowBandFilter96k = SampleVector();
  codec.trellisNext = SampleMatrix();
  codec.trellisOutput = SampleMatrix();
  codec.symbolMatrix = SampleMatrix();
  codec.channelQuality = SampleVector();
  for (SampleVector& channel : codec.channels) channel = SampleVector();
}

bool isSupportedPayloadLength(uint32_t payloadBits) {
  // Bit k of the mask stands for the length 8 + k.
  const uint32_t offset = payloadBits - 8u;
  return offset <= 56u && ((0x100000021091101ull >> offset) & 1u) != 0;
}

float selectCodeProfile(const BeaconCodec& codec) {
  CodeProfile& p = gCodeProfile;
  const int32_t a = static_cast<int32_t>(codec.payloadBits);
  for (const ProfileEntry& e : kProfiles) {
    if (e.payloadBits != a) continue;
    p.payloadBits = a;
    p.frameBits = e.frameBits;
    p.constraintLength = e.constraintLength;
    if (e.p8) {
      for (int k = 0; k < 9; ++k) p.checkPolynomial[k] = kP8[k];
    } else {
      for (int k = 0; k < 8; ++k) p.checkPolynomial[k] = kP7[k];
    }
    for (int k = 0; k < e.constraintLength; ++k) {
      p.generatorTaps[0][k] = e.row0[k] - '0';
      p.generatorTaps[1][k] = e.row1[k] - '0';
    }
    break;
  }
  p.tailedFrameBits = p.frameBits + p.constraintLength - 1;
  p.codedBits = 2 * p.tailedFrameBits;
  p.symbolCount = p.codedBits / 6;
  p.stateCount = static_cast<int32_t>(std::pow(2.0f, static_cast<float>(p.constraintLength - 1)));
  return (codec.guardSeconds + codec.symbolSeconds) * static_cast<float>(p.symbolCount + 2);
}

}  // namespace tonebeacon
