// The rate the command decodes a recording at, and the streaming libsoxr
// resampler that brings a file at another rate there.
#pragma once

#include <soxr.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tonebeacon::cli {

// The rate a recording at fileRate is decoded at for mode: the rate itself
// when the receiver takes it, else 48000 (96000 for mode 3). 0 when the rate
// cannot carry the beacon's tones; then message says why. Every command that
// reads a recording takes its rate from here.
int32_t decodeRate(int32_t fileRate, int32_t mode, std::string& message);

// The highest frequency a resampler for mode must pass whole, in Hz.
double resamplerTopHz(int32_t mode);

// A streaming libsoxr resampler (high quality) of interleaved float frames.
struct Resampler {
  soxr_t soxr = nullptr;
  int channels = 0;
  double ratio = 1.0;  // output rate / input rate
};
// Everything up to topHz passes (as far as the lower rate allows). Returns
// false (with message) when libsoxr cannot be set up.
bool openResampler(Resampler& r, double inputRate, double outputRate, int channels, double topHz,
                   std::string& message);
// Appends the output of count input frames to out; in null: the end (flush).
void resampleFrames(Resampler& r, const float* in, int64_t count, std::vector<float>& out);
void closeResampler(Resampler& r);

}  // namespace tonebeacon::cli
