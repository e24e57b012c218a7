// Beacon synthesis: code text -> payload and check bits -> convolutional code
// -> interleaved six-bit symbols -> tone pairs -> two channels of bursts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"

namespace tonebeacon {

// Payload bits of codeText for a length of kPayloadLayouts, read as
// codeTextAsRead gives it. Returns false, leaving bits empty, for an
// unsupported length or when a digit group of the number layouts cannot be
// read as a number. Missing bytes of the raw-byte layouts are zero.
bool payloadBitsFromText(const char* codeText, uint32_t payloadBits, BitVector& bits);

// count bytes -> 8 count bits, each byte most significant bit first.
BitVector bytesToBits(const unsigned char* bytes, int count);

// width characters '0'/'1' of |value|, most significant first (lowest width bits).
std::string binaryDigits(int64_t value, int width);

// payload (profile.payloadBits bits) followed by its check bits:
// profile.frameBits bits.
BitVector appendCheckBits(const CodeProfile& profile, const BitVector& payload);

// Frame followed by constraintLength - 1 zeros: the encoder input.
BitVector appendTail(const CodeProfile& profile, const BitVector& frame);

// tailedFrameBits input bits -> codedBits output bits, generator row 0's bit
// first in each pair.
BitVector convolutionalEncode(const CodeProfile& profile, const BitVector& input);

// codedBits bits -> symbolCount groups of six bits; bit k of symbol s is
// coded[s + k symbolCount].
std::vector<std::array<int32_t, 6>> interleaveSymbols(const CodeProfile& profile,
                                                      const BitVector& coded);

struct TonePair {
  int row;     // left channel tone toneHz[2 + row]
  int column;  // right channel tone toneHz[10 + column]
};

// The tone pair of six bits (bit 0 first) by the symbol mapping.
TonePair lookupSymbol(const BeaconCodec& codec, const std::array<int32_t, 6>& bits);

// The tone pair of every data symbol of codeText, in sending order: payload
// bits, check bits, zero tail, convolutional code, interleaver, lookup.
// codec.profile must be selected for payloadBits first. Returns false,
// leaving pairs empty, when the text cannot be read.
bool beaconTonePairs(const BeaconCodec& codec, const char* codeText, uint32_t payloadBits,
                     std::vector<TonePair>& pairs);

// Sample counts of one slot at the codec's rate and timing.
struct BurstLayout {
  int32_t rampSamples;   // each fade, in and out
  int32_t burstSamples;  // the whole tone, fades included
  int32_t flatSamples;   // the tone between the fades
  int32_t gapSamples;    // the silence after the tone
  int32_t leadSamples;   // the silence before the first pilot: half a gap
};
BurstLayout burstLayout(const BeaconCodec& codec);

// burstSamples window values: a linear fade-in over rampSamples samples
// (divided by rate x ramp seconds - 1), flat, and the mirrored fade-out.
SampleVector symbolWindow(const BeaconCodec& codec, const BurstLayout& layout);

// window[n] sin(frequency (pi (2 n)) / rate) in single precision, for every
// n of the window; the sine is the correctly rounded value of the
// single-precision phase.
SampleVector toneBurst(const SampleVector& window, int32_t frequencyHz, int32_t sampleRate);

// The transmit pipeline up to the samples: applies the mode timing, selects
// the code profile, codes the text and lays out both channels scaled by
// codec.volume. Returns kResultOk, or kResultInvalidArgument when the text
// cannot be read or the length is unsupported (channels then empty).
int synthesizeChannels(BeaconCodec& codec, const char* codeText, uint32_t payloadBits,
                       SampleVector& left, SampleVector& right);

// synthesizeChannels, then the WAV file at wavPath. Returns kResultOk,
// kResultInvalidArgument or kResultFileError.
int synthesizeBeacon(BeaconCodec& codec, const char* codeText, uint32_t payloadBits,
                     const char* wavPath);

}  // namespace tonebeacon
