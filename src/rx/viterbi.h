// The Viterbi decoder's outcome with its final metric, and the payload
// output of a decoded frame.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "rx/rx.h"

namespace tonebeacon {
namespace rx {

struct ViterbiOutcome {
  SampleVector bits;         // as decodeViterbi returns them
  float finalMetric = 0.0f;  // path metric of state 0 at the last step
};
ViterbiOutcome runViterbi(BeaconCodec& codec, const SampleVector& soft);

// Writes the payload layout of payloadBits from the payload bits.
void writePayload(const BitVector& bits, int32_t payloadBits, unsigned char* payload);

// Zeroes the payloadByteCount bytes of the layout.
void clearPayload(int32_t payloadBits, unsigned char* payload);

}  // namespace rx
}  // namespace tonebeacon
