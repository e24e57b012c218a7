// What else a microphone hears, for the robustness runs: pink noise,
// speech (espeak-ng through sox, at the recording's rate), speech clipped,
// music-like chords, and a shoebox room (image sources, air absorption).
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <unsupported/Eigen/FFT>
#include <vector>

namespace tonebeacon::sim {

// Pink noise (-3 dB per octave) of unit-ish power: white noise through
// Paul Kellet's sum of first-order filters.
inline std::vector<double> pinkNoise(int64_t n, std::mt19937_64& rng) {
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> out(static_cast<size_t>(n));
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double w = gauss(rng);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    out[i] = (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362) * 0.2;
    b6 = w * 0.115926;
  }
  return out;
}

// A few sentences spoken by espeak-ng, resampled by sox to rate: samples in
// -1..1. Made once per rate; empty when either tool is missing.
inline const std::vector<double>& speechAt(int32_t rate) {
  static std::mutex mutex;
  static std::map<int32_t, std::vector<double>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(rate);
  if (it != cache.end()) return it->second;
  std::vector<double>& speech = cache[rate];
  const char* sentences[] = {
      "The quick brown fox jumps over the lazy dog, and the cashier calls the next customer.",
      "Please keep your phone near the counter while the payment is confirmed.",
      "Seven hundred and forty two people checked in before nine o'clock this morning.",
      "Did you hear that? Somebody left the kitchen radio on again, turn it down!",
  };
  for (const char* text : sentences) {
    const std::string command = "espeak-ng --stdout -s 165 \"" + std::string(text) +
                                "\" 2>/dev/null | sox -q -t wav - -t raw -r " +
                                std::to_string(rate) +
                                " -e signed-integer -b 16 -c 1 - 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) continue;
    int16_t buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, sizeof(int16_t), 4096, pipe)) > 0) {
      for (size_t i = 0; i < got; ++i) speech.push_back(buffer[i] / 32768.0);
    }
    pclose(pipe);
    // A short pause between sentences.
    speech.insert(speech.end(), static_cast<size_t>(rate / 5), 0.0);
  }
  return speech;
}

// n samples of the speech from a random place (looped), optionally driven
// into clipping: multiplied by clipGain and limited to -1..1 (clipGain 0:
// not clipped).
inline std::vector<double> speechStretch(int32_t rate, int64_t n, double clipGain,
                                         std::mt19937_64& rng) {
  const std::vector<double>& speech = speechAt(rate);
  std::vector<double> out(static_cast<size_t>(n), 0.0);
  if (speech.empty()) return out;
  const int64_t start = static_cast<int64_t>(rng() % speech.size());
  for (int64_t i = 0; i < n; ++i) {
    double v = speech[static_cast<size_t>((start + i) % static_cast<int64_t>(speech.size()))];
    if (clipGain > 0.0) v = std::clamp(v * clipGain, -1.0, 1.0);
    out[i] = v;
  }
  return out;
}

// Music-like chords: three or four notes at a time (fundamentals 110..880 Hz),
// each with harmonics of amplitude 1/k up to 0.45 of the rate, a new chord
// every 0.25..1 s with a short attack and an exponential decay.
inline std::vector<double> chords(int32_t rate, int64_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> out(static_cast<size_t>(n), 0.0);
  int64_t at = 0;
  while (at < n) {
    const int64_t length = static_cast<int64_t>((0.25 + 0.75 * unit(rng)) * rate);
    const int notes = 3 + static_cast<int>(rng() % 2);
    const int root = 45 + static_cast<int>(rng() % 24);  // MIDI
    const int intervals[4] = {0, 4, 7, 11};
    const int64_t count = std::min(length, n - at);
    for (int k = 0; k < notes; ++k) {
      const double f0 = 440.0 * std::pow(2.0, (root + intervals[k] - 69) / 12.0);
      const double phase = 2.0 * M_PI * unit(rng);
      // Each partial by a rotating phasor (renormalised now and then).
      std::vector<double> sum(static_cast<size_t>(count), 0.0);
      for (int h = 1; h * f0 < 0.45 * rate; ++h) {
        const double w = 2.0 * M_PI * h * f0 / rate;
        const std::complex<double> step(std::cos(w), std::sin(w));
        std::complex<double> z = std::polar(1.0 / h, h * phase);
        for (int64_t i = 0; i < count; ++i) {
          sum[i] += z.imag();
          z *= step;
          if ((i & 1023) == 1023) z *= (1.0 / h) / std::abs(z);
        }
      }
      for (int64_t i = 0; i < count; ++i) {
        const double envelope = std::min(1.0, i / (0.01 * rate)) * std::exp(-3.0 * i / length);
        out[at + i] += envelope * sum[i];
      }
    }
    at += length;
  }
  return out;
}

// Air absorption in dB per metre at f Hz (20 degC, 50 % relative humidity,
// one atmosphere): the atmospheric absorption of ISO 9613-1. About 0.44 dB/m
// at 18 kHz, 0.52 at 20 kHz, 1.3 at 40 kHz.
inline double airAbsorptionDbPerMetre(double f) {
  const double t = 293.15, t0 = 293.15, t01 = 273.16, humidity = 50.0;
  const double saturation = std::pow(10.0, -6.8346 * std::pow(t01 / t, 1.261) + 4.6151);
  const double h = humidity * saturation;
  const double frO = 24.0 + 4.04e4 * h * (0.02 + h) / (0.391 + h);
  const double frN = std::pow(t / t0, -0.5) *
                     (9.0 + 280.0 * h * std::exp(-4.170 * (std::pow(t / t0, -1.0 / 3.0) - 1.0)));
  return 8.686 * f * f *
         (1.84e-11 * std::sqrt(t / t0) +
          std::pow(t / t0, -2.5) * (0.01275 * std::exp(-2239.1 / t) / (frO + f * f / frO) +
                                    0.1068 * std::exp(-3352.0 / t) / (frN + f * f / frN)));
}

struct Room {
  double rt60 = 0.0;      // of the walls (Sabine), seconds; 0: no room
  double distance = 0.0;  // loudspeakers to microphones, metres
};

// Impulse responses of a 7 x 5 x 3 m shoebox room from each of two
// loudspeakers (0.3 m apart) to each microphone (0.1 m apart), by image
// sources up to 0.5 s of delay: reflection coefficient sqrt(1 - a) per wall
// from Sabine's a = 0.161 V / (S RT60), 1/r spreading, air absorption at
// bandHz, fractional delays by an 8-tap windowed sinc. Positions are drawn
// from rng: the loudspeakers at least 0.5 m from the walls, the microphones
// `distance` away horizontally at 1.0..1.5 m height. Result [mic][speaker],
// each `length` samples (the rest of a response is dropped).
inline std::vector<std::vector<std::vector<double>>> roomResponses(int32_t rate, const Room& room,
                                                                   int mics, double bandHz,
                                                                   int64_t length,
                                                                   std::mt19937_64& rng) {
  const double size[3] = {7.0, 5.0, 3.0};
  const double volume = size[0] * size[1] * size[2];
  const double surface = 2.0 * (size[0] * size[1] + size[0] * size[2] + size[1] * size[2]);
  const double absorption = std::min(0.99, 0.161 * volume / (surface * room.rt60));
  const double beta = std::sqrt(1.0 - absorption);
  const double c = 343.0;
  const double airPerMetre = airAbsorptionDbPerMetre(bandHz);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  double speaker[2][3], mic[4][3];
  for (int attempt = 0;; ++attempt) {
    const double s[3] = {0.8 + (size[0] - 1.6) * unit(rng), 0.8 + (size[1] - 1.6) * unit(rng),
                         1.0 + 0.8 * unit(rng)};
    const double angle = 2.0 * M_PI * unit(rng);
    const double m[3] = {s[0] + room.distance * std::cos(angle),
                         s[1] + room.distance * std::sin(angle), 1.0 + 0.5 * unit(rng)};
    const bool inside = m[0] > 0.3 && m[0] < size[0] - 0.3 && m[1] > 0.3 && m[1] < size[1] - 0.3;
    if (!inside && attempt < 1000) continue;
    for (int k = 0; k < 3; ++k) {
      speaker[0][k] = s[k];
      speaker[1][k] = s[k];
    }
    // The loudspeakers side by side, across the line to the microphones.
    speaker[0][0] -= 0.15 * std::sin(angle);
    speaker[0][1] += 0.15 * std::cos(angle);
    speaker[1][0] += 0.15 * std::sin(angle);
    speaker[1][1] -= 0.15 * std::cos(angle);
    for (int j = 0; j < mics; ++j) {
      for (int k = 0; k < 3; ++k) mic[j][k] = m[k];
      mic[j][0] += (j - 0.5 * (mics - 1)) * 0.1 * std::sin(angle);
      mic[j][1] -= (j - 0.5 * (mics - 1)) * 0.1 * std::cos(angle);
    }
    break;
  }

  std::vector<std::vector<std::vector<double>>> ir(
      static_cast<size_t>(mics),
      std::vector<std::vector<double>>(2, std::vector<double>(static_cast<size_t>(length), 0.0)));
  const double maxDelay = std::min(0.5, static_cast<double>(length - 8) / rate);
  const double reach = c * maxDelay;
  int orders[3];
  for (int k = 0; k < 3; ++k) orders[k] = static_cast<int>(std::ceil(reach / (2.0 * size[k]))) + 1;
  for (int j = 0; j < mics; ++j) {
    for (int sp = 0; sp < 2; ++sp) {
      std::vector<double>& h = ir[j][sp];
      for (int nx = -orders[0]; nx <= orders[0]; ++nx) {
        for (int ny = -orders[1]; ny <= orders[1]; ++ny) {
          for (int nz = -orders[2]; nz <= orders[2]; ++nz) {
            for (int q = 0; q < 8; ++q) {
              const int mirror[3] = {q & 1, (q >> 1) & 1, (q >> 2) & 1};
              const int n[3] = {nx, ny, nz};
              double d2 = 0.0;
              int reflections = 0;
              for (int k = 0; k < 3; ++k) {
                // Image coordinate: 2 n L +- source coordinate.
                const double image =
                    2.0 * n[k] * size[k] + (mirror[k] ? -speaker[sp][k] : speaker[sp][k]);
                const double diff = image - mic[j][k];
                d2 += diff * diff;
                reflections += std::abs(n[k] - mirror[k]) + std::abs(n[k]);
              }
              const double d = std::sqrt(d2);
              if (d > reach) continue;
              const double gain = std::pow(beta, reflections) / std::max(d, 0.1) *
                                  std::pow(10.0, -airPerMetre * d / 20.0);
              const double delay = d / c * rate;
              const int64_t base = static_cast<int64_t>(std::floor(delay));
              const double frac = delay - base;
              for (int t = -3; t <= 4; ++t) {
                const int64_t at = base + t;
                if (at < 0 || at >= length) continue;
                const double x = t - frac;
                const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
                const double window = 0.5 + 0.5 * std::cos(M_PI * x / 4.5);
                h[static_cast<size_t>(at)] += gain * sinc * window;
              }
            }
          }
        }
      }
    }
  }
  return ir;
}

// Circular convolution of x (one period) with h (at most as long): the
// looped signal as heard through h.
inline std::vector<double> circularConvolve(const std::vector<float>& x,
                                            const std::vector<double>& h) {
  const size_t n = x.size();
  Eigen::FFT<double> fft;
  std::vector<double> xd(x.begin(), x.end()), hd(n, 0.0);
  for (size_t i = 0; i < std::min(n, h.size()); ++i) hd[i] = h[i];
  std::vector<std::complex<double>> xf, hf;
  fft.fwd(xf, xd);
  fft.fwd(hf, hd);
  for (size_t i = 0; i < xf.size(); ++i) xf[i] *= hf[i];
  std::vector<double> y;
  fft.inv(y, xf);
  return y;
}

}  // namespace tonebeacon::sim
