// Reading recordings for the decode command: any file libsndfile reads (and
// standard input), read in blocks as float, brought to a rate the receiver
// takes with libsoxr, and the 16-bit frames the receiver decodes.
#pragma once

#include <sndfile.h>
#include <soxr.h>

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace tonebeacon::cli {

// An opened recording.
struct AudioFile {
  SNDFILE* file = nullptr;
  SF_INFO info{};
  std::string formatName;  // "WAV", "FLAC", "MP3", "Ogg Vorbis", ...
  bool lossy = false;      // MP3, Vorbis, Opus
};

// Opens path for reading ("-": standard input, copied to a temporary file
// first when it is a pipe, since FLAC and Ogg need to seek). On failure
// returns false and message holds what is wrong, in one line without the
// path (e.g. "no such file", "is a folder, not a recording").
bool openAudioFile(const std::string& path, AudioFile& audio, std::string& message);
void closeAudioFile(AudioFile& audio);

// Up to frames interleaved frames as float, full scale +-1 whatever the
// sample type (integer data divided by its full scale, float data as
// stored). Returns the frames read; 0 at the end.
int64_t readFloatFrames(AudioFile& audio, float* out, int64_t frames);

// The 16-bit value the receiver takes for a sample of full scale +-1:
// x 32768 rounded to nearest, saturating at -32768 and 32767; NaN gives 0.
int16_t sixteenBitSample(float x);

// The rate a recording at fileRate is decoded at for mode: the rate itself
// when the receiver takes it, else 48000 (96000 for mode 3). 0 when the rate
// cannot carry the beacon's tones; then message says why.
int32_t decodeRate(int32_t fileRate, int32_t mode, std::string& message);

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

// The power spectrum of a recording, summed over blocks of its first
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
