// What the web page shows beyond the C interface: the tone plan of a mode and
// the tones of one beacon, slot by slot.
// Built into the WebAssembly module only; the C interface is unchanged.
#include <new>
#include <vector>

#include "codec/codec.h"
#include "tonebeacon.h"
#include "tx/tx.h"

using namespace tonebeacon;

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
