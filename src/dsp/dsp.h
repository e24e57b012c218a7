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
// 0..channelCount-1 with the low-band table of codec.sampleRate (96000,
// 48000, 44100; other rates untouched). The coefficient vectors are filled
// for the run and empty afterwards.
void conditionChannels(BeaconCodec& codec);

// The same with highBandFilter96k; only at 96000 Hz, else nothing changes.
void conditionChannelsHighBand(BeaconCodec& codec);

// Fill / empty the coefficient vectors of the codec from the stored tables.
void loadLowBandFilters(BeaconCodec& codec);
void releaseLowBandFilters(BeaconCodec& codec);
void loadHighBandFilter(BeaconCodec& codec);

// The stored tables, entry 0 first (h[j] multiplies the sample j steps back).
extern const float kLowBandFilter96k[206];
extern const float kLowBandFilter48k[136];
extern const float kLowBandFilter44k[136];
extern const float kHighBandFilter96k[206];

}  // namespace tonebeacon
