// Codec context, mode timing, tone plan, symbol matrix and code profiles.
// Everything the sending and the receiving side share about the format.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>

namespace tonebeacon {

using SampleVector = Eigen::VectorXf;
using SampleMatrix = Eigen::MatrixXf;

enum Mode : int32_t {
  kModeStandard = 0,  // 0.06 s slots, low band
  kModeShort = 1,     // 0.026 s slots, no gaps, low band
  kModeLong = 2,      // 0.13 s slots, low band
  kModeHighBand = 3,  // as kModeStandard, every tone 21000 Hz higher; 96000 Hz only
};

constexpr int kToneCount = 18;  // 0, 1 pilots; 2 + r row tones; 10 + c column tones
constexpr int kMaxChannels = 4;

// The per-call codec context. A value-initialised record is the zero-filled
// record the format expects before construction.
struct BeaconCodec {
  int32_t sampleRate = 0;    // Hz
  int32_t channelCount = 0;  // 1 when sending, 1..4 when receiving
  float volume = 0.0f;       // linear amplitude 0..1, sending only
  uint32_t payloadBits = 0;  // 8, 16, 20, 24, 27, 32, 37 or 64 for a valid call
  int32_t mode = 0;
  std::array<SampleVector, kMaxChannels> channels;  // receive side samples
  SampleVector channelQuality;                      // pilot-to-reference ratio per channel
  std::array<int32_t, kToneCount> toneHz{};         // Hz
  SampleMatrix symbolMatrix;                        // 8 x 8, six-bit patterns as decimal digits
  float symbolSeconds = 0.0f;
  float guardSeconds = 0.0f;
  float rampSeconds = 0.0f;
  SampleMatrix trellisOutput;  // M x 2, branch output symbol 0..3
  SampleMatrix trellisNext;    // M x 2, next state
  SampleVector lowBandFilter96k;
  SampleVector lowBandFilter48k;
  SampleVector lowBandFilter44k;
  SampleVector highBandFilter96k;
};

// Empties every container, stores mode, sets the timing (base values, then
// the ramp shift), fills the tone plan and builds the symbol matrix. Leaves
// sampleRate, channelCount, volume and payloadBits alone. Throws
// std::bad_alloc when the matrix cannot be allocated.
void constructCodec(BeaconCodec& codec, int32_t mode);

// Modes 0..3: stores the base timing of the mode; other modes keep their
// fields. Then, when adjust is set, lengthens the tone by the ramp and
// shortens the gap by it (never below 0): the slot stays the same.
void applyModeTiming(BeaconCodec& codec, bool adjust);

// Frees every container of the record (safe on empty ones).
void releaseCodec(BeaconCodec& codec);

// Gray code of the row in the top three bits, Gray code of the column with
// its highest bit inverted in the low three: the six-bit pattern of (r, c).
int symbolPattern(int row, int column);

// The coding parameters of one payload length.
struct CodeProfile {
  int32_t generatorTaps[2][12];  // entry k: input bit k steps back enters output g
  int32_t payloadBits;           // a
  int32_t tailedFrameBits;       // L = c + K - 1
  int32_t constraintLength;      // K
  int32_t symbolCount;           // S = codedBits / 6
  int32_t codedBits;             // 2 L
  int32_t stateCount;            // 2^(K-1)
  int32_t frameBits;             // c = a + check bits
  int32_t checkPolynomial[9];    // highest power first
};

// One record per thread, all zero at thread start. Every exported call
// selects it afresh for its own payload length before it reads it.
extern thread_local CodeProfile gCodeProfile;

// Fills gCodeProfile for codec.payloadBits and returns the beacon duration,
// (guardSeconds + symbolSeconds) x (symbolCount + 2), in single precision.
// An unsupported length keeps the frame and constraint length of the last
// supported one selected on this thread (0 and 0 if none).
float selectCodeProfile(const BeaconCodec& codec);

// True for 8, 16, 20, 24, 27, 32, 37 and 64.
bool isSupportedPayloadLength(uint32_t payloadBits);

}  // namespace tonebeacon
