/*
 * Holds the rules that turn a payload length, a mode and a sample rate into beacon parameters:
 * timing, tones, symbol patterns, error-correcting code and band filter. Lookups scan the constant
 * tables in the header and return null for no match, which the callers turn into a fallback or a
 * refusal. A codec record is built by constructCodec, which needs only the mode; selectCodeProfile
 * then reads the record's payload length and timing, so both must be set before it. The only state
 * kept between calls is one code profile per thread.
 */
#include "codec/codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tonebeacon {

namespace {

// Coefficients with the highest power first. The leading 1 is what clears the entry being divided,
// so it must stay 1.
constexpr int32_t kP7[8] = {1, 0, 1, 1, 0, 1, 1, 1};
constexpr int32_t kP8[9] = {1, 0, 0, 1, 0, 1, 1, 1, 1};

// The ramp is moved out of the gap into the tone. Mode 1 has no gap to give: its tone grows from
// 0.020 to 0.026 s and the gap stays 0, so there the slot does grow.
void rampShift(BeaconCodec& codec) {
  codec.symbolSeconds = codec.rampSeconds + codec.symbolSeconds;
  const float guard = codec.guardSeconds - codec.rampSeconds;
  codec.guardSeconds = guard > 0.0f ? guard : 0.0f;  // NaN also becomes 0
}

}  // namespace

// The profile of the last supported length this thread asked for: what an
// unsupported length computes with (see codeProfileFor).
thread_local CodeProfile tLastSupportedProfile{};

// Neighbouring rows or columns differ in one bit, so mistaking a tone for the next one costs a
// single bit. Row 2, column 3: the Gray codes are 3 and 2, the latter becomes 6 with its top bit
// inverted, and the pattern is 3 * 8 + 6 = 30 (011110).
int symbolPattern(int row, int column) {
  const int grayRow = row ^ (row >> 1);
  const int grayColumn = column ^ (column >> 1);
  return (grayRow << 3) | (grayColumn ^ 4);
}

void symbolTones(int pattern, int& row, int& column) {
  // Undoes g = n ^ (n >> 1) by folding the higher bits down; two shifts are enough for values 0..7
  // only.
  auto fromGray = [](int g) { return g ^ (g >> 1) ^ (g >> 2); };  // three bits
  row = fromGray((pattern >> 3) & 7);
  column = fromGray((pattern & 7) ^ 4);
}

void applyModeTiming(BeaconCodec& codec, bool adjust) {
  // A known mode reloads the base values first, so repeated calls do not add up the ramp. With an
  // unknown mode and adjust set, each call shifts the fields again.
  if (const ModeEntry* t = findMode(codec.mode)) {
    codec.symbolSeconds = t->symbolSeconds;
    codec.guardSeconds = t->guardSeconds;
    codec.rampSeconds = t->rampSeconds;
  }
  if (adjust) rampShift(codec);
}

void constructCodec(BeaconCodec& codec, int32_t mode) {
  releaseCodec(codec);
  codec.mode = mode;
  // Zeroed first because an unknown mode stores no timing; its slots then last 0 s.
  codec.symbolSeconds = 0.0f;
  codec.guardSeconds = 0.0f;
  codec.rampSeconds = 0.0f;
  applyModeTiming(codec, true);
  const ModeEntry* entry = findMode(mode);
  if (entry != nullptr && entry->audibleStepHz > 0) {
    for (int k = 0; k < kToneCount; ++k)
      codec.toneHz[k] = entry->audibleFirstHz + entry->audibleStepHz * k;
  } else {
    // An unknown mode falls back to the unshifted plan. The tones form two runs of nine,
    // 18000..18776 and 18874..19650 Hz; the step between the runs is 98 Hz, not 97, so one formula
    // over all 18 would be off by 1 Hz from tone 9 on.
    const int32_t shift = entry != nullptr && entry->highBand ? 21000 : 0;
    for (int k = 0; k < 9; ++k) {
      codec.toneHz[k] = 18000 + 97 * k + shift;
      codec.toneHz[9 + k] = 18874 + 97 * k + shift;
    }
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
  // Assigning fresh objects gives the storage back. Timing, tones and the code profile keep their
  // values.
  codec.trellisNext = SampleMatrix();
  codec.trellisOutput = SampleMatrix();
  codec.symbolMatrix = SampleMatrix();
  codec.channelQuality = SampleVector();
  for (SampleVector& channel : codec.channels) channel = SampleVector();
}

const PayloadLayout* findPayloadLayout(uint32_t payloadBits) {
  for (const PayloadLayout& layout : kPayloadLayouts) {
    if (layout.payloadBits == payloadBits) return &layout;
  }
  return nullptr;
}

bool isSupportedPayloadLength(uint32_t payloadBits) {
  return findPayloadLayout(payloadBits) != nullptr;
}

std::string codeTextAsRead(const char* codeText, uint32_t payloadBits) {
  const PayloadLayout* layout = findPayloadLayout(payloadBits);
  if (layout == nullptr || codeText == nullptr) return std::string();
  const size_t n = static_cast<size_t>(layout->textLength);
  // Raw bytes need no terminator within the first n characters, while the digit layouts below read
  // up to the terminator.
  if (layout->kind == LayoutKind::kBytes) return std::string(codeText, strnlen(codeText, n));
  const std::string text = codeText;
  if (text.size() >= n) return text.substr(0, n);
  // For 20 bits, "42" becomes "000042"; a longer "12345678" was cut to "123456" above.
  return std::string(n - text.size(), '0') + text;
}

const char* payloadTextRule(uint32_t payloadBits) {
  const PayloadLayout* layout = findPayloadLayout(payloadBits);
  return layout != nullptr ? layout->takes : nullptr;
}

const SampleRateEntry* findSampleRate(int32_t sampleRate) {
  for (const SampleRateEntry& entry : kSampleRates) {
    if (entry.sampleRate == sampleRate) return &entry;
  }
  return nullptr;
}

const ModeEntry* findMode(int32_t mode) {
  for (const ModeEntry& entry : kModes) {
    if (entry.mode == mode) return &entry;
  }
  return nullptr;
}

const float* bandFilterTaps(int32_t sampleRate, int32_t mode, int32_t& tapCount) {
  tapCount = 0;
  const SampleRateEntry* rate = findSampleRate(sampleRate);
  const ModeEntry* entry = findMode(mode);
  if (rate == nullptr || entry == nullptr) return nullptr;
  const float* taps = rate->lowBandTaps;
  tapCount = rate->lowBandTapCount;
  // The mode picks the band and the rate may still lack it: high band at 48000 Hz ends with null
  // taps.
  if (entry->highBand) {
    taps = rate->highBandTaps;
    tapCount = rate->highBandTapCount;
  } else if (entry->audibleStepHz > 0) {
    taps = rate->audibleTaps;
    tapCount = rate->audibleTapCount;
  }
  if (taps == nullptr) tapCount = 0;
  return taps;
}

bool isAudibleMode(int32_t mode) {
  const ModeEntry* entry = findMode(mode);
  return entry != nullptr && entry->audibleStepHz > 0;
}

bool isModeCarriedAt(int32_t sampleRate, int32_t mode) {
  int32_t taps = 0;
  return bandFilterTaps(sampleRate, mode, taps) != nullptr;
}

bool isCodecSupported(const BeaconCodec& codec) {
  return isSupportedPayloadLength(codec.payloadBits) &&
         isModeCarriedAt(codec.sampleRate, codec.mode);
}

bool beaconVolume(float requested, float& volume) {
  float v = requested;
  if (std::isnan(v) || v > 100.0f || v < -100.0f) return false;
  // 1 itself is full scale and not a percentage: 1 stays 1, 50 gives 0.5 and -2 gives 0.02. On
  // refusal the output is left untouched.
  if (!(v >= 0.0f)) v = -v;
  if (v > 1.0f) v = v * 0.01f;  // 0x3C23D70A
  volume = v;
  return true;
}

void divideByCheckPolynomial(const CodeProfile& profile, BitVector& bits) {
  const int a = profile.payloadBits;
  // A vector shorter than the frame is divided as far as it goes, never past its end.
  const int c = std::min(profile.frameBits, static_cast<int>(bits.size()));
  const int checkBits = profile.frameBits - profile.payloadBits;
  // One pass from the front: each step clears bits[i] and touches only later
  // entries, so for bits of 0s and 1s this is the loop "while a payload
  // entry is 1, divide at the first 1", and other values cannot loop for ever.
  for (int i = 0; i < a && i < c; ++i) {
    if (bits[i] != 1) continue;
    // With 8 payload bits 00000001 and zeroed check entries, the only step is at i = 7 and leaves
    // 00101111 in entries 8..15. Dividing a frame that already carries these check bits leaves
    // zeros there.
    for (int k = 0; k <= checkBits && i + k < c; ++k) bits[i + k] ^= profile.checkPolynomial[k];
  }
}

CodeProfile codeProfileFor(uint32_t payloadBits) {
  CodeProfile p = tLastSupportedProfile;
  if (const PayloadLayout* e = findPayloadLayout(payloadBits)) {
    // Clears what the remembered profile left, such as a ninth polynomial entry or taps beyond a
    // shorter constraint length.
    p = CodeProfile{};
    p.payloadBits = static_cast<int32_t>(e->payloadBits);
    p.frameBits = e->frameBits;
    p.constraintLength = e->constraintLength;
    if (e->eightCheckBits) {
      for (int k = 0; k < 9; ++k) p.checkPolynomial[k] = kP8[k];
    } else {
      for (int k = 0; k < 8; ++k) p.checkPolynomial[k] = kP7[k];
    }
    for (int k = 0; k < e->constraintLength; ++k) {
      p.generatorTaps[0][k] = e->generator0[k] - '0';
      p.generatorTaps[1][k] = e->generator1[k] - '0';
    }
  }
  // Derived for both cases. 8 bits: frame 16, constraint length 9, so 24 tailed bits, 48 coded
  // bits, 8 symbols and 256 states. With nothing remembered, the symbol and state counts both come
  // out 0.
  p.tailedFrameBits = p.frameBits + p.constraintLength - 1;
  p.codedBits = 2 * p.tailedFrameBits;
  p.symbolCount = p.codedBits / 6;
  p.stateCount = static_cast<int32_t>(std::pow(2.0f, static_cast<float>(p.constraintLength - 1)));
  // Stored only once the derived fields are filled in, and never for an unsupported length, so one
  // bad request cannot change what the next falls back to.
  if (findPayloadLayout(payloadBits) != nullptr) tLastSupportedProfile = p;
  return p;
}

float beaconSeconds(const BeaconCodec& codec, const CodeProfile& profile) {
  // Two slots are counted beyond the symbols: 8 bits in mode 0 take 0.06 * (8 + 2) = 0.6 s.
  return (codec.guardSeconds + codec.symbolSeconds) * static_cast<float>(profile.symbolCount + 2);
}

float selectCodeProfile(BeaconCodec& codec) {
  codec.profile = codeProfileFor(codec.payloadBits);
  return beaconSeconds(codec, codec.profile);
}

}  // namespace tonebeacon
