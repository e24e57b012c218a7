#include "tx/tx.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tonebeacon.h"
#include "wav/wav.h"

namespace tonebeacon {

namespace {

// The standard string-to-integer rules: leading blanks, one sign, digits up
// to the first non-digit; at least one digit.
bool readDecimal(const std::string& group, long& value) {
  const char* start = group.c_str();
  char* end = nullptr;
  errno = 0;
  value = std::strtol(start, &end, 10);
  return end != start && errno == 0;
}

void appendDigitBits(const std::string& digits, BitVector& bits) {
  for (char ch : digits) bits.push_back(ch == '0' ? 0 : 1);
}

}  // namespace

BitVector bytesToBits(const unsigned char* bytes, int count) {
  BitVector bits;
  bits.reserve(8 * count);
  for (int j = 0; j < count; ++j) {
    for (int bit = 7; bit >= 0; --bit) bits.push_back((bytes[j] >> bit) & 1);
  }
  return bits;
}

std::string binaryDigits(int64_t value, int width) {
  std::string text(width, '0');
  for (int pos = width - 1; pos >= 0; --pos) {
    if (value % 2 != 0) text[pos] = '1';
    value /= 2;
  }
  return text;
}

bool payloadBitsFromText(const char* codeText, uint32_t payloadBits, BitVector& bits) {
  bits.clear();
  const PayloadLayout* layout = findPayloadLayout(payloadBits);
  if (layout == nullptr || codeText == nullptr) return false;
  const std::string text = codeTextAsRead(codeText, payloadBits);
  switch (layout->kind) {
    case LayoutKind::kBytes: {
      std::vector<unsigned char> bytes(payloadBits / 8, 0);
      std::memcpy(bytes.data(), text.data(), text.size());
      bits = bytesToBits(bytes.data(), static_cast<int>(bytes.size()));
      return true;
    }
    case LayoutKind::kDigitPairs: {
      long first = 0;
      long second = 0;
      if (!readDecimal(text.substr(0, 3), first) || !readDecimal(text.substr(3, 3), second)) {
        return false;
      }
      appendDigitBits(binaryDigits(first, 10), bits);
      appendDigitBits(binaryDigits(second, 10), bits);
      return true;
    }
    case LayoutKind::kNumber: {
      long value = 0;
      if (!readDecimal(text, value)) return false;
      appendDigitBits(binaryDigits(value, static_cast<int>(payloadBits)), bits);
      return true;
    }
    case LayoutKind::kBinaryDigits: appendDigitBits(text, bits); return true;
  }
  return false;
}

BitVector appendCheckBits(const CodeProfile& profile, const BitVector& payload) {
  BitVector d(profile.frameBits, 0);
  for (int i = 0; i < profile.payloadBits; ++i) d[i] = payload[i];
  divideByCheckPolynomial(profile, d);
  for (int i = 0; i < profile.payloadBits; ++i) d[i] = payload[i];
  return d;
}

BitVector appendTail(const CodeProfile& profile, const BitVector& frame) {
  BitVector input(profile.tailedFrameBits, 0);
  for (size_t i = 0; i < frame.size() && i < input.size(); ++i) input[i] = frame[i];
  return input;
}

BitVector convolutionalEncode(const CodeProfile& profile, const BitVector& input) {
  const int K = profile.constraintLength;
  const int L = profile.tailedFrameBits;
  BitVector coded(2 * L, 0);
  for (int t = 0; t < L; ++t) {
    int out0 = input[t];
    int out1 = input[t];
    for (int k = 1; k < K && k <= t; ++k) {
      if (profile.generatorTaps[0][k] == 1) out0 ^= input[t - k];
      if (profile.generatorTaps[1][k] == 1) out1 ^= input[t - k];
    }
    coded[2 * t] = out0;
    coded[2 * t + 1] = out1;
  }
  return coded;
}

std::vector<std::array<int32_t, 6>> interleaveSymbols(const CodeProfile& profile,
                                                      const BitVector& coded) {
  const int S = profile.symbolCount;
  std::vector<std::array<int32_t, 6>> symbols(S);
  for (int s = 0; s < S; ++s) {
    for (int k = 0; k < 6; ++k) symbols[s][k] = coded[s + k * S];
  }
  return symbols;
}

TonePair lookupSymbol(const BeaconCodec&, const std::array<int32_t, 6>& bits) {
  int pattern = 0;
  for (int k = 0; k < 6; ++k) pattern = pattern * 2 + (bits[k] != 0 ? 1 : 0);
  TonePair pair{};
  symbolTones(pattern, pair.row, pair.column);
  return pair;
}

bool beaconTonePairs(const BeaconCodec& codec, const char* codeText, uint32_t payloadBits,
                     std::vector<TonePair>& pairs) {
  pairs.clear();
  BitVector payload;
  if (codeText == nullptr || !payloadBitsFromText(codeText, payloadBits, payload)) return false;
  const CodeProfile& profile = codec.profile;
  const BitVector coded =
      convolutionalEncode(profile, appendTail(profile, appendCheckBits(profile, payload)));
  for (const auto& bits : interleaveSymbols(profile, coded))
    pairs.push_back(lookupSymbol(codec, bits));
  return true;
}

BurstLayout burstLayout(const BeaconCodec& codec) {
  // Single precision, truncated; the two subtractions of the flat part one
  // after the other. Every beacon byte depends on this order.
  const float fs = static_cast<float>(codec.sampleRate);
  BurstLayout l{};
  l.rampSamples = static_cast<int32_t>(fs * codec.rampSeconds);
  l.burstSamples = static_cast<int32_t>(fs * codec.symbolSeconds);
  const float flat = fs * codec.symbolSeconds - static_cast<float>(l.rampSamples);
  l.flatSamples = static_cast<int32_t>(flat - static_cast<float>(l.rampSamples));
  l.gapSamples = static_cast<int32_t>(fs * codec.guardSeconds);
  l.leadSamples = static_cast<int32_t>((fs * codec.guardSeconds) * 0.5f);
  return l;
}

SampleVector symbolWindow(const BeaconCodec& codec, const BurstLayout& layout) {
  const int32_t ns = layout.burstSamples > 0 ? layout.burstSamples : 0;
  const int32_t nr = layout.rampSamples;
  SampleVector w = SampleVector::Ones(ns);
  // Divided by rate x ramp seconds - 1, not rampSamples - 1: at 44100 Hz the
  // fade ends at 263 / 263.6. Audible modes fade with a raised cosine
  // instead, which keeps the clicks of a linear fade's corners out of the
  // band a listener hears.
  const float divisor = static_cast<float>(codec.sampleRate) * codec.rampSeconds - 1.0f;
  const bool raisedCosine = isAudibleMode(codec.mode);
  for (int32_t n = 0; n < nr && n < ns; ++n) {
    const float v = raisedCosine
                        ? static_cast<float>(0.5 - 0.5 * std::cos(3.141592653589793 * n / nr))
                        : static_cast<float>(n) / divisor;
    w[n] = v;
    const int32_t mirror = nr + layout.flatSamples + (nr - 1 - n);
    if (mirror >= 0 && mirror < ns) w[mirror] = v;
  }
  return w;
}

SampleVector toneBurst(const SampleVector& window, int32_t frequencyHz, int32_t sampleRate) {
  constexpr float kPi = 3.14159274f;  // 0x40490FDB
  const float f = static_cast<float>(frequencyHz);
  const float fs = static_cast<float>(sampleRate);
  SampleVector b(window.size());
  for (Eigen::Index n = 0; n < window.size(); ++n) {
    const float phase = (f * (kPi * (2.0f * static_cast<float>(n)))) / fs;
    // The correctly rounded single-precision sine (the double sine rounded):
    // C libraries' sinf differ in the last bit, and the beacon must be the
    // same on every platform, WebAssembly included.
    b[n] = window[n] * static_cast<float>(std::sin(static_cast<double>(phase)));
  }
  return b;
}

int synthesizeChannels(BeaconCodec& codec, const char* codeText, uint32_t payloadBits,
                       SampleVector& left, SampleVector& right) {
  // The channels keep their storage until the size is known: a caller that
  // keeps them from call to call is handed the same pages again.
  auto refuse = [&]() {
    left.resize(0);
    right.resize(0);
    return kResultInvalidArgument;
  };
  if (codeText == nullptr || !isSupportedPayloadLength(payloadBits)) return refuse();
  codec.payloadBits = payloadBits;
  applyModeTiming(codec, true);
  selectCodeProfile(codec);

  std::vector<TonePair> pairs;
  if (!beaconTonePairs(codec, codeText, payloadBits, pairs)) return refuse();

  const BurstLayout l = burstLayout(codec);
  const SampleVector window = symbolWindow(codec, l);
  const int32_t ns = static_cast<int32_t>(window.size());
  const int32_t ng = l.gapSamples > 0 ? l.gapSamples : 0;
  const int32_t nh = l.leadSamples > 0 ? l.leadSamples : 0;
  const int32_t slot = ns + ng;
  const int32_t count = static_cast<int32_t>(pairs.size());
  const int32_t total = (count + 2) * slot;  // the lead in front, as much cut at the end

  left.setZero(total);
  right.setZero(total);
  // Writes a burst at offset, dropping whatever falls past the cut end.
  auto place = [total](SampleVector& channel, const SampleVector& burst, int32_t offset) {
    const int32_t n = std::min<int32_t>(static_cast<int32_t>(burst.size()), total - offset);
    if (n > 0) channel.segment(offset, n) = burst.head(n);
  };

  // A burst depends on its tone, the window and the rate alone, and a
  // beacon repeats its few tones over many slots: each tone's burst is
  // formed once, on first use, and kept on the thread for the beacons it
  // makes next with the same window and rate (a host that makes beacons
  // again and again forms them once).
  struct Bursts {
    int32_t sampleRate = 0;
    SampleVector window;
    std::array<int32_t, kToneCount> hz{};
    std::array<SampleVector, kToneCount> burst;
    std::array<bool, kToneCount> formed{};
  };
  thread_local Bursts kept;
  const bool sameWindow =
      kept.sampleRate == codec.sampleRate && kept.window.size() == window.size() &&
      std::memcmp(kept.window.data(), window.data(), sizeof(float) * window.size()) == 0;
  if (!sameWindow) {
    kept.formed.fill(false);
    kept.sampleRate = codec.sampleRate;
    kept.window = window;
  }
  auto burst = [&](int tone) -> const SampleVector& {
    const int32_t hz = static_cast<int32_t>(codec.toneHz[tone]);
    if (!kept.formed[tone] || kept.hz[tone] != hz) {
      kept.burst[tone] = toneBurst(window, hz, codec.sampleRate);
      kept.hz[tone] = hz;
      kept.formed[tone] = true;
    }
    return kept.burst[tone];
  };
  int32_t offset = nh;
  for (int p = 0; p < 2; ++p, offset += slot) {
    place(left, burst(0), offset);
    place(right, burst(1), offset);
  }
  for (const TonePair& pair : pairs) {
    place(left, burst(2 + pair.row), offset);
    place(right, burst(10 + pair.column), offset);
    offset += slot;
  }
  left *= codec.volume;
  right *= codec.volume;
  return kResultOk;
}

int synthesizeBeacon(BeaconCodec& codec, const char* codeText, uint32_t payloadBits,
                     const char* wavPath) {
  SampleVector left;
  SampleVector right;
  const int result = synthesizeChannels(codec, codeText, payloadBits, left, right);
  if (result != kResultOk) return result;
  const int32_t byteCount = static_cast<int32_t>(4 * left.size());
  return writeWavFile(wavPath, codec.sampleRate, left.data(), right.data(), byteCount);
}

}  // namespace tonebeacon
