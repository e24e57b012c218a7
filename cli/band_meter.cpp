/*
 * Sums FFT power over spaced blocks of a recording, so that the mean power of two frequency bands
 * can be compared in dB. startBandMeter has to come first: it sizes the power sums and sets the
 * rate that gives both the block spacing and the bin width. addBandFrames can then take pieces of
 * any length, because the unfinished block and the position are kept in the meter, and
 * bandContrastDb only reads the sums.
 */
#include "cli/band_meter.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace tonebeacon::cli {

namespace {

constexpr int kBandBlock = 4096;  // samples per FFT block (about 12 Hz a bin at 48000 Hz)

void measureBlock(BandMeter& meter) {
  std::vector<std::complex<double>> x(kBandBlock);
  for (int i = 0; i < kBandBlock; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / kBandBlock);
    x[i] = meter.block[i] * hann;
  }
  fft(x);
  // The input is real, so the bins above kBandBlock / 2 mirror the lower ones and are left out.
  for (int k = 0; k <= kBandBlock / 2; ++k) meter.power[k] += std::norm(x[k]);
  ++meter.blocks;
}

}  // namespace

void fft(std::vector<std::complex<double>>& x) {
  const size_t n = x.size();
  // Bit-reversal order, which the butterflies below need: j counts with its bits reversed (for n =
  // 8, index 1 swaps with 4), and i < j swaps a pair once.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * M_PI / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0, 0.0);
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = x[i + k];
        const std::complex<double> v = x[i + k + len / 2] * w;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

void startBandMeter(BandMeter& meter, int32_t sampleRate) {
  meter = BandMeter{};
  meter.sampleRate = sampleRate;
  meter.power.assign(kBandBlock / 2 + 1, 0.0);
}

void addBandFrames(BandMeter& meter, const float* frames, int64_t count, int channels) {
  // One block of each second is enough to see a removed band, and keeps a
  // long file cheap.
  const int64_t period = std::max<int64_t>(meter.sampleRate, kBandBlock);
  for (int64_t t = 0; t < count; ++t) {
    // At 48000 Hz frames 0 to 4095 of every 48000 are measured; a block cut short by the end is
    // never added.
    const int64_t phase = meter.position++ % period;
    if (phase >= kBandBlock) continue;
    float sum = 0.0f;
    for (int k = 0; k < channels; ++k) sum += frames[t * channels + k];
    meter.block.push_back(sum / static_cast<float>(channels));
    if (static_cast<int>(meter.block.size()) == kBandBlock) {
      measureBlock(meter);
      meter.block.clear();
    }
  }
}

double bandContrastDb(const BandMeter& meter, double lowHz, double highHz, double refLowHz,
                      double refHighHz) {
  if (meter.blocks == 0) return NAN;
  const double binHz = static_cast<double>(meter.sampleRate) / kBandBlock;
  auto mean = [&](double from, double to) {
    double sum = 0.0;
    int bins = 0;
    for (size_t k = 0; k < meter.power.size(); ++k) {
      const double f = static_cast<double>(k) * binHz;
      if (f >= from && f < to) {
        sum += meter.power[k];
        ++bins;
      }
    }
    // A band that holds no bin frequency gives NaN, not zero power.
    return bins > 0 ? sum / bins : NAN;
  };
  const double band = mean(lowHz, highHz);
  const double reference = mean(refLowHz, refHighHz);
  if (!(reference > 0.0) || std::isnan(band)) return NAN;
  return 10.0 * std::log10(std::max(band, 1e-300) / reference);
}

}  // namespace tonebeacon::cli
