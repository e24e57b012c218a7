// What the web page shows beyond the C interface: the tone plan of a mode and
// the tones of one beacon, slot by slot.
// Built into the WebAssembly module only; the C interface is unchanged.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#include "codec/codec.h"
#include "tonebeacon.h"
#include "tx/tx.h"

using namespace tonebeacon;

namespace {

// The exponent of an infinity or a NaN.
constexpr uint32_t kExponentBits = 0x7f800000u;

bool finiteSample(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & kExponentBits) != kExponentBits;
}

// A float sample v (-1..1) as the recorder's 16-bit value: v x 32768 (exact)
// rounded to the nearest integer, halves to even, then saturated.
int16_t sampleValue(float v) {
  const float scaled = std::nearbyint(v * 32768.0f);
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);
}

}  // namespace

// The page's float samples as the 16-bit values the C interface takes, the
// rule of the module's toInt16 (scaled by 32768, rounded halves to even,
// saturated): count samples into out (which may not overlap samples).
// Returns -1, or the index of the first sample that is not finite (out then
// holds nothing to use).
extern "C" TONEBEACON_EXPORT int32_t tonebeaconSamplesToInt16(const float* samples, int32_t count,
                                                              int16_t* out) {
  int32_t i = 0;
  bool allFinite = true;
#if defined(__wasm_simd128__)
  // Eight at a time: rounded (halves to even), truncated to 32 bits with
  // saturation, then narrowed to 16 bits with saturation, which together
  // saturate as sampleValue does.
  const v128_t scale = wasm_f32x4_splat(32768.0f);
  const v128_t exponent = wasm_i32x4_splat(static_cast<int32_t>(kExponentBits));
  v128_t nonFinite = wasm_i32x4_splat(0);
  for (; i + 8 <= count; i += 8) {
    const v128_t a = wasm_v128_load(samples + i);
    const v128_t b = wasm_v128_load(samples + i + 4);
    nonFinite = wasm_v128_or(nonFinite, wasm_i32x4_eq(wasm_v128_and(a, exponent), exponent));
    nonFinite = wasm_v128_or(nonFinite, wasm_i32x4_eq(wasm_v128_and(b, exponent), exponent));
    const v128_t ia = wasm_i32x4_trunc_sat_f32x4(wasm_f32x4_nearest(wasm_f32x4_mul(a, scale)));
    const v128_t ib = wasm_i32x4_trunc_sat_f32x4(wasm_f32x4_nearest(wasm_f32x4_mul(b, scale)));
    wasm_v128_store(out + i, wasm_i16x8_narrow_i32x4(ia, ib));
  }
  allFinite = !wasm_v128_any_true(nonFinite);
#endif
  for (; i < count; ++i) {
    allFinite = allFinite && finiteSample(samples[i]);
    if (allFinite) out[i] = sampleValue(samples[i]);
  }
  if (allFinite) return -1;
  for (int32_t k = 0; k < count; ++k) {
    if (!finiteSample(samples[k])) return k;
  }
  return -1;
}

// toneHz: 18 values, the pilots (left, right), the eight row tones of the
// left channel, then the eight column tones of the right channel, in Hz.
extern "C" TONEBEACON_EXPORT int tonebeaconToneGrid(int mode, int* toneHz) {
  if (toneHz == nullptr || findMode(mode) == nullptr) return kResultInvalidArgument;
  try {
    BeaconCodec codec;
    constructCodec(codec, mode);
    for (int k = 0; k < kToneCount; ++k) toneHz[k] = codec.toneHz[k];
    return kResultOk;
  } catch (const std::bad_alloc&) {
    return kResultOutOfMemory;
  }
}

// The tone of each channel in every slot of the beacon of codeText, pilots
// first: left[s] and right[s] in Hz for s = 0 .. *slotCount - 1, at most
// capacity slots written. *slotSeconds receives the length of one slot.
extern "C" TONEBEACON_EXPORT int tonebeaconBeaconTones(int payloadBits, const char* codeText,
                                                       int mode, int* left, int* right,
                                                       int capacity, int* slotCount,
                                                       float* slotSeconds) {
  if (codeText == nullptr || left == nullptr || right == nullptr || slotCount == nullptr ||
      slotSeconds == nullptr || findMode(mode) == nullptr ||
      !isSupportedPayloadLength(static_cast<uint32_t>(payloadBits)))
    return kResultInvalidArgument;
  try {
    BeaconCodec codec;
    constructCodec(codec, mode);
    codec.payloadBits = static_cast<uint32_t>(payloadBits);
    selectCodeProfile(codec);
    std::vector<TonePair> pairs;
    if (!beaconTonePairs(codec, codeText, codec.payloadBits, pairs)) return kResultInvalidArgument;
    const int count = 2 + static_cast<int>(pairs.size());
    *slotCount = count;
    *slotSeconds = codec.guardSeconds + codec.symbolSeconds;
    for (int s = 0; s < count && s < capacity; ++s) {
      left[s] = s < 2 ? codec.toneHz[0] : codec.toneHz[2 + pairs[s - 2].row];
      right[s] = s < 2 ? codec.toneHz[1] : codec.toneHz[10 + pairs[s - 2].column];
    }
    return kResultOk;
  } catch (const std::bad_alloc&) {
    return kResultOutOfMemory;
  }
}
