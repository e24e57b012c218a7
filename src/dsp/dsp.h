// Band conditioning of recorded channels: zero-phase FIR filtering with the
// stored filter tables.
#pragma once

#include "codec/codec.h"

namespace tonebeacon {

// Causal direct-form FIR with zero initial state, cut to the input length:
// y[i] = sum_{j=0}^{min(i, N-1)} h[j] x[i-j], accumulated in single
// precision in the order j = 0, 1, ..., min(i, N-1), each product rounded to
// float before it is added. x: n samples, h: N taps; y: n samples (the last
// N-1 of the full convolution are dropped). An empty x gives an empty y.
// This is the reference form: a faster filter must give the same bits, so it
// has to keep this order of summation.
SampleVector firFilter(const SampleVector& x, const SampleVector& h);

// Forward pass, time reversal, second pass, reversal, for channels
// 0..channelCount-1 with the low-band table of codec.sampleRate in
// kSampleRates (other rates untouched).
void conditionChannels(BeaconCodec& codec);

// The same with the high-band table of the rate; at a rate without one
// nothing changes.
void conditionChannelsHighBand(BeaconCodec& codec);

}  // namespace tonebeacon
