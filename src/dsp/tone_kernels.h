// The measuring kernels of the receiver: the sliding two-tone energy of the
// beacon search and the Goertzel tone magnitudes, each on the Isa dispatch
// (every variant gives the same bits), with the reference forms the tests
// hold them to.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "dsp/isa.h"

namespace tonebeacon {

using Lane4 = float __attribute__((vector_size(16)));

// The phases of the two pilot tones at every sample t < count: cos t w1,
// sin t w1, cos t w2, sin t w2, with t converted to float and t x w formed in
// single precision, each correctly rounded. Shared, never changed.
struct PilotPhases {
  float omega1 = 0.0f;
  float omega2 = 0.0f;
  Isa isa = Isa::kPortable;  // of the sine-cosine kernel that filled it
  Eigen::Index count = 0;
  std::vector<float> cos1, sin1, cos2, sin2;
};

// The table of the angular steps omega1, omega2 (radians per sample) for at
// least count samples, computed once and kept for the process: the beacon
// search of every call at one rate and payload length reads the same one.
// Thread safe; the tables kept stay within a few megabytes.
std::shared_ptr<const PilotPhases> pilotPhases(float omega1, float omega2, Eigen::Index count,
                                               Isa isa = bestIsa());

// What the beacon search keeps of slidingPilotEnergy over one segment: the
// number of energies, the index of the largest (the first on ties), and the
// running sums at every 64th start, from which any entry is recomputed bit
// for bit (only two entries are read later, so the energies themselves are
// not stored). Or, when values is filled, the energies themselves.
struct SearchEnergy {
  Eigen::Index size = 0;
  Eigen::Index peak = 0;
  SampleVector values;
  const float* samples = nullptr;  // the segment scanned; must outlive the reads
  Eigen::Index count = 0;
  int32_t window = 0;  // samples per window
  float omega1 = 0.0f;
  float omega2 = 0.0f;
  std::shared_ptr<const PilotPhases> phases;  // at least count samples
  std::vector<Lane4> checkpoints;
  // Entry i, 0 <= i < size.
  float at(Eigen::Index i) const;
  static SearchEnergy fromValues(SampleVector v);
};

// The beacon search's scan of several stretches of count samples at once
// (they share the tone phases): scans[c] for stretch x[c], and when energies
// is not null every energy into energies[c] (slidingPilotEnergy).
void scanPilotEnergy(const float* const* x, int stretches, Eigen::Index count, int32_t sampleRate,
                     float symbolSeconds, int32_t f1, int32_t f2, SearchEnergy* scans,
                     SampleVector* energies, Isa isa = bestIsa());

// slidingPilotEnergy for several stretches of the same length at once (they
// share the tone phases): out[c] = slidingPilotEnergy(x[c] .. x[c] + count).
void slidingPilotEnergies(const float* const* x, int stretches, Eigen::Index count,
                          int32_t sampleRate, float symbolSeconds, int32_t f1, int32_t f2,
                          SampleVector* out, Isa isa = bestIsa());

// Straightforward evaluation of slidingPilotEnergy: one std::cos / std::sin
// per sample and tone (in double, rounded), one sample at a time. The fast
// kernel must agree with it bit for bit.
SampleVector slidingPilotEnergyReference(const SampleVector& x, int32_t sampleRate,
                                         float symbolSeconds, int32_t f1, int32_t f2);

// cos and sin of count single-precision arguments, correctly rounded.
void sinCosArguments(const float* arguments, int count, float* cosOut, float* sinOut,
                     Isa isa = bestIsa());

// toneMagnitudes on raw storage: window x of n samples, bins[0..binCount-1],
// magnitudes into out[0..binCount-1]. out must not alias x or bins.
void toneMagnitudesInto(const float* x, int32_t n, const float* bins, int binCount, float* out,
                        Isa isa = bestIsa());

// toneMagnitudesInto for several windows of n samples at once (they share
// the bins): out[w x binCount + b] for window x[w].
void toneMagnitudesOfWindows(const float* const* x, int windows, int32_t n, const float* bins,
                             int binCount, float* out, Isa isa = bestIsa());

// One magnitude per window, each window its own bin: out[i] is
// toneMagnitudesInto of window x[i] (n samples, multiplied sample by sample
// by weights[0..n-1] first when weights is given) at bins[i], bit for bit.
// The windows advance together, so that the recurrences do not wait on one
// another.
void toneMagnitudesEach(const float* const* x, const float* bins, int count, int32_t n,
                        const float* weights, float* out, Isa isa = bestIsa());

// One bin at a time, the recurrence written out; the fast kernel must agree
// bit for bit.
SampleVector toneMagnitudesReference(const SampleVector& window, const SampleVector& bins);

// Energy of the tones f1 and f2 (Hz) in every window of W = trunc(fs T)
// samples starting at 0..M-W-1 of x (M samples): the sum of the squared
// cosine and sine correlations of both tones, phase 0 at x[0], computed with
// running sums. Result: M - W values (empty when M <= W or W <= 0).
// Single-precision cosines and sines here and in toneMagnitudes are the
// correctly rounded values of the single-precision arguments (C libraries
// differ in the last bit of about 1 % of them).
SampleVector slidingPilotEnergy(Eigen::Ref<const SampleVector> x, int32_t sampleRate,
                                float symbolSeconds, int32_t f1, int32_t f2);

// |sum x[t] e^(-i 2 pi k t / N)| of the N-sample window at every fractional
// bin k of bins (cycles per window), by the Goertzel recurrence. Result: one
// magnitude per bin, in the order of bins.
SampleVector toneMagnitudes(Eigen::Ref<const SampleVector> window, const SampleVector& bins);

// Mean of the three smallest values of v (at least 3 elements): the noise
// floor of a group of tone magnitudes.
float floorLevel(SampleVector v);

}  // namespace tonebeacon
