// Demodulation and error correction: tone measurement, acquisition, Doppler
// search, symbol decisions, Viterbi decoding, check-bit test, decode driver.
#pragma once

#include <cstdint>

#include "codec/codec.h"

namespace tonebeacon {

// The decode driver. codec: sampleRate, mode, channelCount (1..4) set and
// channels[0..channelCount-1] holding the conditioned samples, all n long.
// payload: at least 64 bytes, or null (then nothing happens). Sets the decode
// timing, selects the code profile, doubles the channels and runs the joint
// attempt, then channel by channel while decoding fails.
void decodeBeacon(BeaconCodec& codec, unsigned char* payload, unsigned char* decodeFailed,
                  int32_t payloadBits, bool dopplerSearch, float* speed);

}  // namespace tonebeacon
