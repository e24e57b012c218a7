// The frequency content of what the command read: the FFT its pictures draw
// with, and a meter of the power per band of a whole recording, for telling
// whether an encoder removed the beacon's band.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace tonebeacon::cli {

// The power per FFT bin of a recording, summed over blocks of its first
// channels mixed, for telling whether a band was removed.
struct BandMeter {
  int32_t sampleRate = 0;
  std::vector<float> block;   // samples waiting for a full block
  std::vector<double> power;  // per bin, summed over blocks
  int64_t blocks = 0;
  int64_t position = 0;  // frames seen
};
void startBandMeter(BandMeter& meter, int32_t sampleRate);
// count interleaved frames of channels float samples.
void addBandFrames(BandMeter& meter, const float* frames, int64_t count, int channels);
// Mean power per hertz of [lowHz, highHz) over that of [refLowHz, refHighHz),
// in dB; NaN when nothing was measured or the reference band is silent.
double bandContrastDb(const BandMeter& meter, double lowHz, double highHz, double refLowHz,
                      double refHighHz);

// In-place iterative radix-2 FFT of n = 2^k values.
void fft(std::vector<std::complex<double>>& x);

}  // namespace tonebeacon::cli
