// A seeded acoustic channel for robustness runs and benchmarks: a beacon
// played in a loop by two loudspeakers, heard by one or more microphones
// (each the sum of both loudspeakers with its own gains), with white noise at
// a full-band signal-to-noise ratio, a Doppler time scale, a sample-clock
// offset, an out-of-band interferer, and 16-bit quantisation.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "testsupport/codes.h"
#include "testsupport/impairments.h"
#include "tx/tx.h"
#include "wav/wav.h"

namespace tonebeacon::sim {

// One period of a beacon as its WAV file plays it: the 16-bit values over
// 32768, left and right loudspeaker.
struct Beacon {
  int32_t rate = 0;
  std::vector<float> left, right;
};

// synthesizeChannels at volume (0..1), quantised as the WAV writer does.
// Empty when the combination or the code text is refused.
inline Beacon makeBeacon(int32_t rate, uint32_t bits, int32_t mode, const std::string& code,
                         float volume = 0.5f) {
  Beacon beacon;
  beacon.rate = rate;
  BeaconCodec codec;
  constructCodec(codec, mode);
  codec.sampleRate = rate;
  codec.channelCount = 1;
  codec.volume = volume;
  SampleVector left, right;
  if (synthesizeChannels(codec, code.c_str(), bits, left, right) != 0) return beacon;
  beacon.left.resize(left.size());
  beacon.right.resize(right.size());
  for (Eigen::Index i = 0; i < left.size(); ++i) {
    beacon.left[i] = wavSampleValue(left[i]) / 32768.0f;
    beacon.right[i] = wavSampleValue(right[i]) / 32768.0f;
  }
  return beacon;
}

// The bytes a decoder writes for code (the layout of the payload length),
// to compare with the payload buffer.
inline std::string expectedPayload(uint32_t bits, const std::string& code) {
  const PayloadLayout* layout = findPayloadLayout(bits);
  if (layout != nullptr && layout->kind == LayoutKind::kNumber) {
    std::string out = std::to_string(std::stol(code));
    out.resize(8, '\0');
    return out;
  }
  return code;
}

struct ChannelSettings {
  int microphones = 2;
  double snrDb = std::numeric_limits<double>::infinity();  // full band, per microphone
  double dopplerScale = 1.0;  // received time scale: 1.002 means every tone 0.2 % higher
  double clockPpm = 0.0;      // the recorder's sample clock runs this much fast
  double interfererHz = 0.0;  // a sine, 0: none
  double interfererDb = 0.0;  // its power over the beacon's power
  double seconds = 0.0;       // recording length; 0: one and a half beacons
  bool loopback = false;      // channel m records loudspeaker m alone (a loopback, the file)
  bool pink = false;          // the noise pink instead of white
  bool highBand = false;      // mode 3: the room's air absorption at 40 kHz
  Room room;                  // rt60 > 0: the loudspeakers heard through a room
  enum class Sound { kNone, kSpeech, kClippedSpeech, kChords } sound = Sound::kNone;
  double soundDb = 0.0;            // its power over the beacon's at each microphone
  const Beacon* second = nullptr;  // a second beacon played at once, its own phase
  double secondDb = 0.0;           // its level over the first's
};

namespace detail {

// Windowed-sinc fractional-delay interpolation: 64 taps, 4096 phases, a
// Kaiser window (beta 8): flat to well above the beacon band at every rate.
class Interpolator {
 public:
  static constexpr int kTaps = 64;
  static constexpr int kPhases = 4096;

  static const Interpolator& instance() {
    static const Interpolator table;
    return table;
  }

  // x cyclic of period p; the value at position u (in samples).
  float at(const std::vector<float>& x, double u) const {
    const int64_t p = static_cast<int64_t>(x.size());
    // u to the nearest 1/kPhases of a sample.
    const int64_t ticks = static_cast<int64_t>(std::nearbyint(u * kPhases));
    const int64_t base = ticks / kPhases;  // u >= 0
    const int phase = static_cast<int>(ticks - base * kPhases);
    int64_t first = base - kTaps / 2 + 1;
    first %= p;
    if (first < 0) first += p;
    const float* w = &weights_[static_cast<size_t>(phase) * kTaps];
    float acc = 0.0f;
    int64_t i = first;
    for (int k = 0; k < kTaps; ++k) {
      acc += w[k] * x[i];
      if (++i == p) i = 0;
    }
    return acc;
  }

 private:
  Interpolator() : weights_(static_cast<size_t>(kPhases) * kTaps) {
    const double beta = 8.0;
    auto besselI0 = [](double v) {
      double sum = 1.0, term = 1.0;
      for (int k = 1; k < 30; ++k) {
        term *= (v / (2.0 * k)) * (v / (2.0 * k));
        sum += term;
      }
      return sum;
    };
    const double norm = besselI0(beta);
    for (int ph = 0; ph < kPhases; ++ph) {
      const double frac = static_cast<double>(ph) / kPhases;
      for (int k = 0; k < kTaps; ++k) {
        // Tap k sits at offset (k - kTaps/2 + 1) from the integer base.
        const double t = (k - kTaps / 2 + 1) - frac;
        const double sinc = t == 0.0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
        const double r = t / (kTaps / 2);
        const double window =
            std::fabs(r) >= 1.0 ? 0.0 : besselI0(beta * std::sqrt(1.0 - r * r)) / norm;
        weights_[static_cast<size_t>(ph) * kTaps + k] = static_cast<float>(sinc * window);
      }
    }
  }
  std::vector<float> weights_;
};

}  // namespace detail

// Records the looped beacon through the channel: interleaved 16-bit frames
// of s.microphones channels. The phase, the microphone gains, the noise and
// the interferer's phase come from rng.
inline std::vector<int16_t> recordBeacon(const Beacon& beacon, const ChannelSettings& s,
                                         std::mt19937_64& rng, int32_t& frameCount) {
  const int64_t period = static_cast<int64_t>(beacon.left.size());
  const double seconds = s.seconds > 0.0 ? s.seconds : 1.5 * period / beacon.rate;
  frameCount = static_cast<int32_t>(std::ceil(seconds * beacon.rate));
  const int mics = s.microphones;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double phase = std::floor(unit(rng) * period);
  // Sender samples per recorded sample.
  const double step = s.dopplerScale / (1.0 + s.clockPpm * 1e-6);
  const bool integral = step == 1.0;

  std::vector<double> gainLeft(mics), gainRight(mics);
  for (int m = 0; m < mics; ++m) {
    gainLeft[m] = 0.3 + 0.7 * unit(rng);
    gainRight[m] = 0.3 + 0.7 * unit(rng);
    if (s.loopback) {
      gainLeft[m] = m % 2 == 0 ? 1.0 : 0.0;
      gainRight[m] = m % 2 == 1 || mics == 1 ? 1.0 : 0.0;
    }
  }

  // What each loudspeaker sends, one period: the beacon, plus the second
  // beacon at its own phase when there is one.
  std::vector<float> sentLeft = beacon.left, sentRight = beacon.right;
  if (s.second != nullptr && s.second->left.size() == beacon.left.size()) {
    const double g = std::pow(10.0, s.secondDb / 20.0);
    const int64_t offset = static_cast<int64_t>(unit(rng) * period);
    for (int64_t i = 0; i < period; ++i) {
      sentLeft[i] += static_cast<float>(g * s.second->left[(i + offset) % period]);
      sentRight[i] += static_cast<float>(g * s.second->right[(i + offset) % period]);
    }
  }
  // Each microphone's signal, one period through the room, or the
  // loudspeakers with the microphone's gains.
  std::vector<std::vector<double>> heardPeriod(static_cast<size_t>(mics));
  if (s.room.rt60 > 0.0) {
    const double band = beacon.rate == 96000 && s.highBand ? 40000.0 : 19000.0;
    const auto ir =
        roomResponses(beacon.rate, s.room, mics, band,
                      std::min<int64_t>(period, static_cast<int64_t>(0.5 * beacon.rate) + 16), rng);
    for (int m = 0; m < mics; ++m) {
      const std::vector<double> l = circularConvolve(sentLeft, ir[m][0]);
      const std::vector<double> r = circularConvolve(sentRight, ir[m][1]);
      heardPeriod[m].resize(static_cast<size_t>(period));
      for (int64_t i = 0; i < period; ++i) heardPeriod[m][i] = l[i] + r[i];
    }
  } else {
    for (int m = 0; m < mics; ++m) {
      heardPeriod[m].resize(static_cast<size_t>(period));
      for (int64_t i = 0; i < period; ++i)
        heardPeriod[m][i] = gainLeft[m] * sentLeft[i] + gainRight[m] * sentRight[i];
    }
  }

  // Recorded: the period read at the recorder's steps, resampled when the
  // scale is not 1.
  const detail::Interpolator& interpolate = detail::Interpolator::instance();
  std::vector<double> mix(static_cast<size_t>(frameCount) * mics);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (int m = 0; m < mics; ++m) {
    std::vector<float> periodF(heardPeriod[m].begin(), heardPeriod[m].end());
    double power = 0.0;
    for (double v : heardPeriod[m]) power += v * v;
    power /= static_cast<double>(period);
    const double sigma =
        std::isinf(s.snrDb) ? 0.0 : std::sqrt(power / std::pow(10.0, s.snrDb / 10.0));
    const double amplitude =
        s.interfererHz > 0.0 ? std::sqrt(2.0 * power * std::pow(10.0, s.interfererDb / 10.0)) : 0.0;
    const double interfererPhase = 2.0 * M_PI * unit(rng);
    const double omega = 2.0 * M_PI * s.interfererHz / beacon.rate;
    std::vector<double> noise;
    if (sigma > 0.0 && s.pink) {
      noise = pinkNoise(frameCount, rng);
      double p = 0.0;
      for (double v : noise) p += v * v;
      const double scale = sigma / std::sqrt(std::max(p / frameCount, 1e-30));
      for (double& v : noise) v *= scale;
    }
    std::vector<double> sound;
    if (s.sound != ChannelSettings::Sound::kNone) {
      sound =
          s.sound == ChannelSettings::Sound::kChords
              ? chords(beacon.rate, frameCount, rng)
              : speechStretch(beacon.rate, frameCount,
                              s.sound == ChannelSettings::Sound::kClippedSpeech ? 16.0 : 0.0, rng);
      double p = 0.0;
      for (double v : sound) p += v * v;
      p /= frameCount;
      const double scale = p > 0.0 ? std::sqrt(power * std::pow(10.0, s.soundDb / 10.0) / p) : 0.0;
      for (double& v : sound) v *= scale;
    }
    for (int64_t j = 0; j < frameCount; ++j) {
      const double u = phase + j * step;
      double v =
          integral ? heardPeriod[m][static_cast<int64_t>(u) % period] : interpolate.at(periodF, u);
      if (sigma > 0.0) v += s.pink ? noise[j] : sigma * gauss(rng);
      if (amplitude > 0.0) v += amplitude * std::sin(omega * j + interfererPhase);
      if (!sound.empty()) v += sound[j];
      mix[j * mics + m] = v;
    }
  }

  // The recorder's gain puts the loudest sample at half of full scale.
  double peak = 0.0;
  for (double v : mix) peak = std::max(peak, std::fabs(v));
  const double scale = peak > 0.0 ? 0.5 / peak : 0.0;
  std::vector<int16_t> frames(mix.size());
  for (size_t i = 0; i < mix.size(); ++i) {
    const double v = std::nearbyint(mix[i] * scale * 32768.0);
    frames[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return frames;
}

}  // namespace tonebeacon::sim
