/*
 * Checks whether a codec's length, rate and mode may be combined and turns a requested volume into
 * a factor from 0 to 1; neither function keeps state.
 */
#include "api/support.h"

#include <cmath>

namespace tonebeacon {

bool isCodecSupported(const BeaconCodec& codec) {
  if (!isSupportedPayloadLength(codec.payloadBits)) return false;
  const int32_t rate = codec.sampleRate;
  if (rate != 44100 && rate != 48000 && rate != 96000) return false;
  if (codec.mode < 0 || codec.mode > 3) return false;
  return codec.mode != kModeHighBand || rate == 96000;
}

bool beaconVolume(float requested, float& volume) {
  float v = requested;
  if (std::isnan(v) || v > 100.0f || v < -100.0f) return false;
  if (!(v >= 0.0f)) v = -v;
  // 50 becomes 0.5, exactly 1 stays 1, and 1.5 becomes 0.015.
  if (v > 1.0f) v = v * 0.01f;  // 0x3C23D70A
  volume = v;
  return true;
}

}  // namespace tonebeacon
