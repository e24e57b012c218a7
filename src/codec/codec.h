// Codec context, mode timing, tone plan, symbol mapping, code profiles and
// the tables of payload layouts, sample rates and modes: everything the
// sending and the receiving side share about the beacon format.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tonebeacon {

using SampleVector = Eigen::VectorXf;
using SampleMatrix = Eigen::MatrixXf;
using BitVector = std::vector<int32_t>;  // one bit (0 or 1) per element, transmission order

enum Mode : int32_t {
  kModeStandard = 0,     // 0.06 s slots, low band
  kModeShort = 1,        // 0.026 s slots, no gaps, low band
  kModeLong = 2,         // 0.13 s slots, low band
  kModeHighBand = 3,     // as kModeStandard, every tone 21000 Hz higher; 96000 Hz only
  kModeAudible = 4,      // audible tones inside 500-3400 Hz, 60 ms slots, raised-cosine bursts
  kModeAudibleLong = 5,  // as kModeAudible with 100 ms slots, for speech codecs
};

constexpr int kToneCount = 18;  // 0, 1 pilots; 2 + row: row tones; 10 + column: column tones
constexpr int kMaxChannels = 4;

// The coding parameters of one payload length.
struct CodeProfile {
  int32_t generatorTaps[2][12];  // entry k: input bit k steps back enters output g
  int32_t payloadBits;
  int32_t tailedFrameBits;     // frameBits + constraintLength - 1: the encoder input
  int32_t constraintLength;    // input bits an output bit depends on
  int32_t symbolCount;         // codedBits / 6
  int32_t codedBits;           // twice tailedFrameBits
  int32_t stateCount;          // 2 to the power constraintLength - 1
  int32_t frameBits;           // payloadBits followed by the check bits
  int32_t checkPolynomial[9];  // highest power first
};

// The per-call codec context. A value-initialised record is the zero-filled
// record construction starts from.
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
  SampleMatrix trellisOutput;  // stateCount x 2, branch output symbol 0..3
  SampleMatrix trellisNext;    // stateCount x 2, next state
  CodeProfile profile{};       // the code of payloadBits, once selectCodeProfile ran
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

// The symbol mapping. Gray code of the row in the top three bits, Gray code
// of the column with its highest bit inverted in the low three: the six-bit
// pattern of the tone pair (row, column), both 0..7. Bit 0 of a symbol, the
// first the interleaver writes, is the pattern's highest bit.
int symbolPattern(int row, int column);

// The tone pair of a six-bit pattern 0..63: the inverse of symbolPattern.
void symbolTones(int pattern, int& row, int& column);

// The code profile of a payload length. An unsupported length keeps the
// frame and constraint length (and the rest of the code) of the last
// supported length this thread asked for (0 and 0 if none): the one rule by
// which a call may depend on an earlier one, kept for getRecordTime's
// durations of unsupported lengths. Nothing else is remembered.
CodeProfile codeProfileFor(uint32_t payloadBits);

// The beacon duration of a profile at the codec's timing:
// (guardSeconds + symbolSeconds) x (symbolCount + 2), in single precision.
float beaconSeconds(const BeaconCodec& codec, const CodeProfile& profile);

// codec.profile = codeProfileFor(codec.payloadBits); returns its beacon
// duration.
float selectCodeProfile(BeaconCodec& codec);

// Long division of bits[0..frameBits) by profile.checkPolynomial, in place,
// the first bit the highest power: each of the first payloadBits entries
// that is 1 is cleared with the polynomial laid under it. The last
// frameBits - payloadBits entries then hold the remainder. Entries other
// than 0 and 1 are left standing.
void divideByCheckPolynomial(const CodeProfile& profile, BitVector& bits);

// ---- The table of payload layouts: one row per supported length. ----

// How a layout reads the code text and writes the decoded payload bytes.
enum class LayoutKind : int32_t {
  kBytes,         // the text's first payloadBits / 8 characters as raw bytes
  kDigitPairs,    // six decimal digits, two numbers 0..999 of 10 bits each
  kNumber,        // a decimal number of up to eight digits in 27 bits
  kBinaryDigits,  // payloadBits characters '0' / '1', one per bit
};

struct PayloadLayout {
  uint32_t payloadBits;
  LayoutKind kind;
  // Characters of code text the layout reads: raw bytes stop at the text's
  // end (missing ones are zero); digit layouts cut the text to this length
  // or put '0's in front up to it.
  int32_t textLength;
  int32_t payloadBytes;  // bytes of the payload buffer a decode writes
  // The code: frame length, constraint length, 8 check bits (else 7), and
  // the generator tap flags of the two outputs, entry 0 first.
  int32_t frameBits;
  int32_t constraintLength;
  bool eightCheckBits;
  const char* generator0;
  const char* generator1;
  const char* takes;  // what text the layout takes, for messages and help
};

// Ascending payloadBits.
inline constexpr std::array kPayloadLayouts = {
    PayloadLayout{8, LayoutKind::kBytes, 1, 1, 16, 9, true, "101110001", "111101011",
                  "up to 1 character"},
    PayloadLayout{16, LayoutKind::kBytes, 2, 2, 23, 8, false, "11111001", "10100111",
                  "up to 2 characters"},
    PayloadLayout{20, LayoutKind::kDigitPairs, 6, 6, 27, 10, false, "1101100101", "1001110111",
                  "six digits, read as two numbers of three"},
    PayloadLayout{24, LayoutKind::kBytes, 3, 3, 32, 11, true, "11110110001", "10011011101",
                  "up to 3 characters"},
    PayloadLayout{27, LayoutKind::kNumber, 8, 8, 35, 11, true, "11110110001", "10011011101",
                  "a number of up to eight digits"},
    PayloadLayout{32, LayoutKind::kBytes, 4, 4, 39, 10, false, "1101100101", "1001110111",
                  "up to 4 characters"},
    PayloadLayout{37, LayoutKind::kBinaryDigits, 37, 37, 45, 10, true, "1101100101", "1001110111",
                  "37 binary digits"},
    PayloadLayout{64, LayoutKind::kBinaryDigits, 64, 64, 72, 10, true, "1101100101", "1001110111",
                  "64 binary digits"},
};

// The row of a payload length, or null when the length is not supported.
const PayloadLayout* findPayloadLayout(uint32_t payloadBits);

// True for the lengths of kPayloadLayouts: 8, 16, 20, 24, 27, 32, 37 and 64.
bool isSupportedPayloadLength(uint32_t payloadBits);

// The text the layout reads from codeText: raw bytes up to the text's end
// and at most textLength of them; digit layouts cut or filled with '0's in
// front to textLength. Empty for an unsupported length.
std::string codeTextAsRead(const char* codeText, uint32_t payloadBits);

// What text a length takes ("six digits, read as two numbers of three"),
// null for an unsupported length.
const char* payloadTextRule(uint32_t payloadBits);

// ---- The tables of sample rates and modes. ----

// The stored band filters (dsp/filter_tables.cpp), entry 0 first: h[j]
// multiplies the sample j steps back.
extern const float kLowBandFilter96k[206];
extern const float kLowBandFilter48k[136];
extern const float kLowBandFilter44k[136];
extern const float kHighBandFilter96k[206];
extern const float kAudibleFilter8k[48];
extern const float kAudibleFilter16k[96];
extern const float kAudibleFilter22k[132];
extern const float kAudibleFilter24k[144];
extern const float kAudibleFilter32k[192];
extern const float kAudibleFilter44k[264];
extern const float kAudibleFilter48k[288];
extern const float kAudibleFilter96k[576];

template <size_t N>
constexpr int32_t tapCountOf(const float (&)[N]) {
  return static_cast<int32_t>(N);
}

struct SampleRateEntry {
  int32_t sampleRate;        // Hz
  const float* lowBandTaps;  // null: the near-ultrasonic band is not carried at this rate
  int32_t lowBandTapCount;
  const float* highBandTaps;  // null: the high band is not carried at this rate
  int32_t highBandTapCount;
  const float* audibleTaps;  // the audible band, carried at every rate of the table
  int32_t audibleTapCount;
};

// Ascending rate. The rates below 44100 Hz carry the audible modes only.
inline constexpr std::array kSampleRates = {
    SampleRateEntry{8000, nullptr, 0, nullptr, 0, kAudibleFilter8k, tapCountOf(kAudibleFilter8k)},
    SampleRateEntry{16000, nullptr, 0, nullptr, 0, kAudibleFilter16k,
                    tapCountOf(kAudibleFilter16k)},
    SampleRateEntry{22050, nullptr, 0, nullptr, 0, kAudibleFilter22k,
                    tapCountOf(kAudibleFilter22k)},
    SampleRateEntry{24000, nullptr, 0, nullptr, 0, kAudibleFilter24k,
                    tapCountOf(kAudibleFilter24k)},
    SampleRateEntry{32000, nullptr, 0, nullptr, 0, kAudibleFilter32k,
                    tapCountOf(kAudibleFilter32k)},
    SampleRateEntry{44100, kLowBandFilter44k, tapCountOf(kLowBandFilter44k), nullptr, 0,
                    kAudibleFilter44k, tapCountOf(kAudibleFilter44k)},
    SampleRateEntry{48000, kLowBandFilter48k, tapCountOf(kLowBandFilter48k), nullptr, 0,
                    kAudibleFilter48k, tapCountOf(kAudibleFilter48k)},
    SampleRateEntry{96000, kLowBandFilter96k, tapCountOf(kLowBandFilter96k), kHighBandFilter96k,
                    tapCountOf(kHighBandFilter96k), kAudibleFilter96k,
                    tapCountOf(kAudibleFilter96k)},
};

// The row of a rate, or null when the rate is not supported.
const SampleRateEntry* findSampleRate(int32_t sampleRate);

struct ModeEntry {
  int32_t mode;
  // Base timing before the ramp shift, in seconds.
  float symbolSeconds;
  float guardSeconds;
  float rampSeconds;
  bool highBand;  // every tone 21000 Hz higher; needs a rate with a high-band filter
  const char* name;
  // The receive window is the tone after the ramp shift (else the base
  // symbolSeconds, a ramp shorter than the tone).
  bool decodeShifted = false;
  // Audible modes: toneHz[k] = audibleFirstHz + k x audibleStepHz, bursts
  // faded with a raised cosine, conditioned with the rate's audible filter.
  // Otherwise the near-ultrasonic plan and linear fades.
  int32_t audibleFirstHz = 0;
  int32_t audibleStepHz = 0;
  // What the command sends at when no volume is asked for, 0..1.
  float defaultVolume = 0.5f;
};

// The beacon format depends on these exact single-precision values
// (0x3D23D70A, 0x3CA3D70A, 0x3BC49BA6, 0x3DA3D70A, 0x3D4CCCCD).
inline constexpr std::array kModes = {
    ModeEntry{0, 0.04f, 0.02f, 0.006f, false, "standard"},
    ModeEntry{1, 0.02f, 0.0f, 0.006f, false, "short", true},
    ModeEntry{2, 0.08f, 0.05f, 0.006f, false, "long"},
    ModeEntry{3, 0.04f, 0.02f, 0.006f, true, "high band"},
    // Tones 600..3320 Hz every 160 Hz: inside a phone path's 300-3400 Hz
    // with room for its roll-off, 6.4 receive bins apart at 40 ms.
    ModeEntry{4, 0.04f, 0.02f, 0.01f, false, "audible", false, 600, 160, 0.15f},
    ModeEntry{5, 0.08f, 0.02f, 0.01f, false, "audible long", false, 600, 160, 0.15f},
};

// True for the modes whose tones lie in the audible band.
bool isAudibleMode(int32_t mode);

// The row of a mode, or null when the mode is not supported.
const ModeEntry* findMode(int32_t mode);

// The taps of the band filter the receiver conditions a recording with at
// this rate and mode, or null (count 0) when the rate does not carry the band.
const float* bandFilterTaps(int32_t sampleRate, int32_t mode, int32_t& tapCount);

// A supported rate and mode, the mode's band carried at the rate.
bool isModeCarriedAt(int32_t sampleRate, int32_t mode);

// A supported length at a supported rate and mode (isModeCarriedAt).
bool isCodecSupported(const BeaconCodec& codec);

// The volume rule of the sending side: the sign is dropped, above 1 is a
// percentage. Returns false for NaN and for values beyond -100..100.
bool beaconVolume(float requested, float& volume);

}  // namespace tonebeacon
