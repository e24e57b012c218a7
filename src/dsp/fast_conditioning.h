// Fast zero-phase conditioning of the end of a channel: the sums of
// firFilter, in firFilter's order for every output, vectorised across
// outputs. The receive flow keeps only the last beacon length of its doubled,
// filtered channels; these kernels compute exactly that stretch, bit for bit.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "dsp/isa.h"

namespace tonebeacon {

// Every variant of these kernels gives the same bits: each output is its own
// single-precision sum in the order j = 0, 1, ..., taps-1, multiplies and
// adds kept apart (never fused). isa must be available (isaAvailable).

// Forward pass over a stretch of a signal:
//   y[t] = sum_{j=0}^{taps-1} h[j] * x[t + taps-1 - j],  t = 0 .. count-1,
// which is firFilter's output at the stretch's position t when x holds the
// taps-1 samples before the stretch (zeros where the signal had not begun)
// followed by the stretch itself.
// x: count + taps - 1 samples; h: taps >= 1 taps; y: count samples, not
// overlapping x.
void firForwardStretch(const float* x, int64_t count, const float* h, int32_t taps, float* y,
                       Isa isa = bestIsa());

// Backward pass, the time-reversed firFilter read without reversing:
//   y[t] = sum_{j=0}^{taps-1} h[j] * x[t + j],  t = 0 .. count-1.
// x: count + taps - 1 samples (zeros past the end of the signal); the rest as
// firForwardStretch.
void firBackwardStretch(const float* x, int64_t count, const float* h, int32_t taps, float* y,
                        Isa isa = bestIsa());

// The last count samples of the zero-phase filtering of a signal (firFilter,
// reversal, firFilter, reversal, as conditionChannels does it), bit for bit.
// input: the taps-1 signal samples before those count (zeros where the
// signal had not begun), then the count samples; count + taps - 1 floats.
// scratch: count + taps - 1 floats. out: count floats. None may overlap.
// An empty h gives zeros, as firFilter does.
void zeroPhaseTail(const float* input, int64_t count, const SampleVector& h, float* scratch,
                   float* out, Isa isa = bestIsa());

}  // namespace tonebeacon
