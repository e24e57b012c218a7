// The attempts beyond the first pass, run only when its attempts have
// all failed: the channels mixed as one microphone hears both loudspeakers,
// and a time-scale fit (a moving sender, a recorder's clock offset) that
// resamples the recording to the beacon's nominal period.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "capture/platform/os.h"
#include "rx/attempts.h"
#include "rx/pilot_gate.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace rx {

namespace {

constexpr int kResampleTaps = 32;
constexpr int kResamplePhases = 1024;

// Windowed-sinc interpolation weights: kResamplePhases + 1 rows of
// kResampleTaps, row p for a fractional position p / kResamplePhases; tap j
// weighs the sample at offset j - kResampleTaps / 2 + 1 from the integer
// part. Kaiser window (beta 5): flat to 0.45 of the rate, where the
// conditioned band ends at every rate.
struct ResampleTable {
  std::vector<float> weights;
  ResampleTable() : weights(static_cast<size_t>(kResamplePhases + 1) * kResampleTaps) {
    const double beta = 5.0;
    auto besselI0 = [](double v) {
      double sum = 1.0, term = 1.0;
      for (int k = 1; k < 30; ++k) {
        term *= (v / (2.0 * k)) * (v / (2.0 * k));
        sum += term;
      }
      return sum;
    };
    const double norm = besselI0(beta);
    const double half = kResampleTaps / 2.0;
    for (int p = 0; p <= kResamplePhases; ++p) {
      const double frac = static_cast<double>(p) / kResamplePhases;
      for (int j = 0; j < kResampleTaps; ++j) {
        const double t = (j - kResampleTaps / 2 + 1) - frac;
        const double sinc = t == 0.0 ? 1.0 : std::sin(os::kPi * t) / (os::kPi * t);
        const double r = t / half;
        const double window =
            std::fabs(r) >= 1.0 ? 0.0 : besselI0(beta * std::sqrt(1.0 - r * r)) / norm;
        weights[static_cast<size_t>(p) * kResampleTaps + j] = static_cast<float>(sinc * window);
      }
    }
  }
};

const ResampleTable& resampleTable() {
  static const ResampleTable table;
  return table;
}

}  // namespace

SampleVector mixChannels(const SampleVector* channels, int count, Eigen::Index length) {
  SampleVector mix = channels[0].head(length);
  for (int k = 1; k < count; ++k) mix += channels[k].head(length);
  return mix;
}

SampleVector resampleStretch(const SampleVector& x, double start, double step, int32_t n) {
  SampleVector out = SampleVector::Zero(std::max(n, 0));
  const ResampleTable& table = resampleTable();
  const Eigen::Index size = x.size();
  // Positions in fixed point, 32 fraction bits: exact enough over any
  // recording (an error below 2^-32 of a sample per step).
  constexpr double kOne = 4294967296.0;
  int64_t position = static_cast<int64_t>(std::floor(start * kOne));
  const int64_t increment = static_cast<int64_t>(std::llround(step * kOne));
  for (int32_t i = 0; i < n; ++i, position += increment) {
    const int64_t base = position >> 32;
    const uint64_t fraction = static_cast<uint64_t>(position) & 0xFFFFFFFFu;
    const int phase = static_cast<int>((fraction * kResamplePhases + (uint64_t{1} << 31)) >> 32);
    const Eigen::Index first = static_cast<Eigen::Index>(base) - kResampleTaps / 2 + 1;
    const float* w = table.weights.data() + static_cast<size_t>(phase) * kResampleTaps;
    if (first >= 0 && first + kResampleTaps <= size) {
      const float* s = x.data() + first;
      float part[8] = {};
      for (int j = 0; j < kResampleTaps; j += 8) {
        for (int l = 0; l < 8; ++l) part[l] += w[j + l] * s[j + l];
      }
      out[i] =
          ((part[0] + part[4]) + (part[1] + part[5])) + ((part[2] + part[6]) + (part[3] + part[7]));
    } else {
      float acc = 0.0f;
      for (int j = 0; j < kResampleTaps; ++j) {
        const Eigen::Index at = first + j;
        if (at >= 0 && at < size) acc += w[j] * x[at];
      }
      out[i] = acc;
    }
  }
  return out;
}

SampleVector resampleToNominal(const SampleVector& x, float scale, int32_t n) {
  const double step = 1.0 / static_cast<double>(scale);
  const double margin = kResampleTaps / 2;
  // The last n nominal samples the stretch holds, ending where the stretch does.
  double start = (static_cast<double>(x.size()) - 1.0 - margin) - (n - 1) * step;
  start = std::max(start, margin);
  return resampleStretch(x, start, step, n);
}

TimeScaleFit fitTimeScale(const SampleVector& x, int32_t sampleRate, float symbolSeconds,
                          float slotSeconds, int32_t pilot0, int32_t pilot1, float maxDeviation) {
  TimeScaleFit fit;
  const float fs = static_cast<float>(sampleRate);
  const int32_t w = truncToInt(fs * symbolSeconds);
  if (w < 16 || x.size() < w || !(maxDeviation > 0.0f)) return fit;
  const double binHz = static_cast<double>(fs) / w;
  const double pilots[2] = {static_cast<double>(pilot0), static_cast<double>(pilot1)};
  // Trial scales 0.4 of a bin apart at the higher pilot.
  const double step = 0.4 * binHz / std::max(pilots[0], pilots[1]);
  const int half = static_cast<int>(std::ceil(maxDeviation / step));
  const int trials = 2 * half + 1;
  std::vector<float> bins(2 * static_cast<size_t>(trials));
  for (int j = 0; j < trials; ++j) {
    const double scale = 1.0 + (j - half) * step;
    for (int p = 0; p < 2; ++p) bins[2 * j + p] = static_cast<float>(pilots[p] * scale * w / fs);
  }
  // Windows half a window apart over the whole stretch.
  const int32_t hop = std::max(1, w / 2);
  std::vector<const float*> windows;
  for (Eigen::Index at = 0; at + w <= x.size(); at += hop) windows.push_back(x.data() + at);
  const int count = static_cast<int>(windows.size());
  std::vector<float> m(static_cast<size_t>(count) * bins.size());
  toneMagnitudesOfWindows(windows.data(), count, w, bins.data(), static_cast<int>(bins.size()),
                          m.data());
  // A pilot slot sounds both pilots: the weaker of the two must stand out.
  int bestWindow = 0, bestTrial = half;
  float best = -1.0f;
  for (int k = 0; k < count; ++k) {
    const float* row = m.data() + static_cast<size_t>(k) * bins.size();
    for (int j = 0; j < trials; ++j) {
      const float score = std::min(row[2 * j], row[2 * j + 1]);
      if (score > best) {
        best = score;
        bestWindow = k;
        bestTrial = j;
      }
    }
  }
  if (!(best > 0.0f)) return fit;

  // Finer: positions an eighth of a window apart around the best window,
  // then scales an eighth of a step apart around the best trial.
  const double coarseScale = 1.0 + (bestTrial - half) * step;
  auto pilotSum = [&](Eigen::Index at, double scale) {
    float b[2];
    for (int p = 0; p < 2; ++p) b[p] = static_cast<float>(pilots[p] * scale * w / fs);
    float mags[2];
    toneMagnitudesInto(x.data() + at, w, b, 2, mags);
    return std::min(mags[0], mags[1]);
  };
  Eigen::Index position = static_cast<Eigen::Index>(bestWindow) * hop;
  float bestAt = -1.0f;
  const Eigen::Index from = position;
  for (int k = -4; k <= 4; ++k) {
    const Eigen::Index at = from + static_cast<Eigen::Index>(k) * std::max(1, w / 8);
    if (at < 0 || at + w > x.size()) continue;
    const float v = pilotSum(at, coarseScale);
    if (v > bestAt) {
      bestAt = v;
      position = at;
    }
  }
  // The other pilot slot, one slot before or after, sharpens the scale when
  // it is there.
  const Eigen::Index slot = static_cast<Eigen::Index>(std::lround(fs * slotSeconds));
  Eigen::Index other = -1;
  float otherAt = 0.5f * bestAt;
  for (const Eigen::Index at : {position - slot, position + slot}) {
    if (slot <= 0 || at < 0 || at + w > x.size()) continue;
    const float v = pilotSum(at, coarseScale);
    if (v > otherAt) {
      otherAt = v;
      other = at;
    }
  }
  // The fine scale from Hann-windowed slots: the two pilots lie four bins
  // apart, and a plain window's leakage of one pulls the other's peak.
  std::vector<float> hann(static_cast<size_t>(w));
  for (int32_t i = 0; i < w; ++i) {
    hann[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * os::kPi * (i + 0.5) / w));
  }
  std::vector<float> windowed(static_cast<size_t>(w));
  auto windowedSum = [&](Eigen::Index at, double scale) {
    for (int32_t i = 0; i < w; ++i) windowed[i] = x[at + i] * hann[i];
    float b[2];
    for (int p = 0; p < 2; ++p) b[p] = static_cast<float>(pilots[p] * scale * w / fs);
    float mags[2];
    toneMagnitudesInto(windowed.data(), w, b, 2, mags);
    return mags[0] + mags[1];
  };
  constexpr int kFine = 8;
  float values[2 * kFine + 1];
  int top = 0;  // the first of equal maxima; compared only with values written
  for (int k = -kFine; k <= kFine; ++k) {
    const double scale = coarseScale + k * step / kFine;
    values[k + kFine] =
        windowedSum(position, scale) + (other >= 0 ? windowedSum(other, scale) : 0.0f);
    if (values[k + kFine] > values[top]) top = k + kFine;
  }
  double offset = 0.0;
  if (top > 0 && top < 2 * kFine) {
    const double a = values[top - 1], b = values[top], c = values[top + 1];
    const double denominator = a - 2.0 * b + c;
    if (denominator < 0.0) offset = 0.5 * (a - c) / denominator;
  }
  fit.scale = static_cast<float>(coarseScale + ((top - kFine) + offset) * step / kFine);
  fit.position = static_cast<float>(position);
  fit.strength = bestAt;
  fit.found = true;
  return fit;
}

namespace {

// One joint first-pass attempt on channels (each n samples),
// in a codec of its own. The payload is written only when it decodes.
bool attemptOn(const BeaconCodec& like, std::vector<SampleVector> channels, int32_t payloadBits,
               bool dopplerSearch, unsigned char* payload, float* speed,
               EvidenceObserver* observer) {
  BeaconCodec trial;
  constructCodec(trial, like.mode);
  trial.sampleRate = like.sampleRate;
  trial.channelCount = static_cast<int32_t>(std::min<size_t>(channels.size(), kMaxChannels));
  for (int k = 0; k < trial.channelCount; ++k) trial.channels[k] = std::move(channels[k]);
  prepareForDecoding(trial, payloadBits);
  SearchEnergyCache cache;
  ChannelView joint;
  joint.count = trial.channelCount;
  for (int k = 0; k < trial.channelCount; ++k) {
    joint.channel[k] = &trial.channels[k];
    joint.recorded[k] = k;
  }
  unsigned char bytes[64] = {};
  unsigned char failed = 1;
  float attemptSpeed = 0.0f;
  demodulateAttempt(trial, joint, observer, bytes, &failed, dopplerSearch, &attemptSpeed, cache);
  if (failed != 0) return false;
  std::memcpy(payload, bytes, static_cast<size_t>(payloadByteCount(payloadBits)));
  if (dopplerSearch && speed != nullptr) *speed = attemptSpeed;
  return true;
}

}  // namespace

bool attemptMixedChannels(const BeaconCodec& like, const SampleVector* channels, int count,
                          Eigen::Index length, int32_t payloadBits, bool dopplerSearch,
                          unsigned char* payload, float* speed, EvidenceObserver* observer) {
  if (count < 2) return false;
  std::vector<SampleVector> mixed;
  mixed.push_back(mixChannels(channels, count, length));
  return attemptOn(like, std::move(mixed), payloadBits, dopplerSearch, payload, speed, observer);
}

bool attemptTimeScaleFit(const BeaconCodec& like, const SampleVector* stretches, int count,
                         int32_t n, const std::array<int32_t, 2>& pilots, int32_t payloadBits,
                         bool dopplerSearch, unsigned char* payload, float* speed,
                         float* fittedScale, EvidenceObserver* observer) {
  if (count < 1 || stretches[0].size() < n) return false;
  const SampleVector mix = mixChannels(stretches, count, stretches[0].size());
  const TimeScaleFit fit =
      fitTimeScale(mix, like.sampleRate, like.symbolSeconds, like.symbolSeconds + like.guardSeconds,
                   pilots[0], pilots[1], kTimeScaleRange);
  if (fittedScale != nullptr) *fittedScale = fit.scale;
  // Within a few hundredths of a percent the first-pass attempts measured
  // the beacon as well as a resampled copy would.
  if (!fit.found || std::fabs(fit.scale - 1.0f) < kLeastFittedDeviation) return false;
  std::vector<SampleVector> resampled;
  for (int k = 0; k < count; ++k)
    resampled.push_back(resampleToNominal(stretches[k], fit.scale, n));
  bool decoded = false;
  if (count >= 2) {
    decoded = attemptOn(like, resampled, payloadBits, false, payload, nullptr, observer) ||
              attemptMixedChannels(like, resampled.data(), count, n, payloadBits, false, payload,
                                   nullptr, observer);
  } else {
    decoded = attemptOn(like, std::move(resampled), payloadBits, false, payload, nullptr, observer);
  }
  if (decoded && dopplerSearch && speed != nullptr) *speed = speedFromShift(fit.scale - 1.0f);
  return decoded;
}

bool attemptShiftedPositions(const BeaconCodec& like, const SampleVector* channels, int count,
                             Eigen::Index n, int32_t payloadBits, unsigned char* payload,
                             EvidenceObserver* observer) {
  if (count < 1) return false;
  BeaconCodec trial;
  constructCodec(trial, like.mode);
  trial.sampleRate = like.sampleRate;
  trial.channelCount = std::min(count, kMaxChannels);
  for (int k = 0; k < trial.channelCount; ++k) trial.channels[k] = channels[k].tail(n);
  prepareForDecoding(trial, payloadBits);
  AttemptTables tables;
  Acquisition acq;
  if (!buildAttemptTables(trial, tables) || !coarseSearch(trial, tables, acq)) return false;
  tables.observer = observer;
  alignPilots(trial, tables, acq);
  reconcileChannels(trial, tables, acq);
  checkDetection(trial, tables, acq);
  for (Eigen::Index k = 0; k < trial.channelQuality.size(); ++k) {
    float& q = trial.channelQuality[k];
    q = std::isnan(q) ? 1.0f : std::clamp(q, 1.0f, 1000.0f);
  }
  const float slot = tables.window + tables.gap;
  const float w = tables.window;
  const float offsets[] = {-slot, slot, -0.25f * w, 0.25f * w, -0.5f * w, 0.5f * w};
  const std::array<float, kMaxChannels> aligned = acq.pilotStart;
  const float half = static_cast<float>(tables.length / 2);
  unsigned char bytes[64] = {};
  for (const float offset : offsets) {
    for (int k = 0; k < trial.channelCount; ++k) {
      float p = aligned[k] + offset;
      if (p < 0.0f) p += half;  // the same place in the second copy
      acq.pilotStart[k] = p;
    }
    unsigned char failed = 1;
    decodeSymbolsAt(trial, tables, acq, bytes, failed);
    if (failed == 0) {
      std::memcpy(payload, bytes, static_cast<size_t>(payloadByteCount(payloadBits)));
      return true;
    }
  }
  return false;
}

namespace {

// The lag within n +- reach where x correlates best with itself one lag
// later, over length samples from first; refined by a parabola through the
// best three. 0 when x is too short.
double periodLag(const SampleVector& x, Eigen::Index first, Eigen::Index length, Eigen::Index n,
                 int reach) {
  if (first < 0 || first + length + n + reach + 1 > x.size() || length <= 0) return 0.0;
  std::vector<double> r(static_cast<size_t>(2 * reach + 1));
  for (int d = -reach; d <= reach; ++d) {
    const float* a = x.data() + first;
    const float* b = a + n + d;
    // Eight partial sums, so that the loop runs on vector lanes; each block
    // of 1024 products is added in double.
    double sum = 0.0;
    Eigen::Index i = 0;
    for (; i + 1024 <= length; i += 1024) {
      float part[8] = {};
      for (Eigen::Index j = 0; j < 1024; j += 8) {
        for (int l = 0; l < 8; ++l) part[l] += a[i + j + l] * b[i + j + l];
      }
      for (const float v : part) sum += v;
    }
    for (; i < length; ++i) sum += static_cast<double>(a[i]) * b[i];
    r[static_cast<size_t>(d + reach)] = sum;
  }
  const int best = static_cast<int>(std::max_element(r.begin(), r.end()) - r.begin());
  double offset = 0.0;
  if (best > 0 && best < 2 * reach) {
    const double a = r[best - 1], b = r[best], c = r[best + 1];
    const double denominator = a - 2.0 * b + c;
    if (denominator < 0.0) offset = 0.5 * (a - c) / denominator;
  }
  return static_cast<double>(n) + (best - reach) + offset;
}

}  // namespace

bool attemptPeriodsCombined(const BeaconCodec& like, const SampleVector* stretches, int count,
                            int periods, Eigen::Index n, int32_t payloadBits,
                            unsigned char* payload, EvidenceObserver* observer) {
  periods = std::min(periods, kMostCombinedPeriods);
  if (count < 1 || periods < 2 || n < 1) return false;
  for (int k = 0; k < count; ++k) {
    if (stretches[k].size() < periods * n) return false;
  }
  // Each period read at the recording's own period (a lag within 2e-4 of a
  // beacon length and four samples: the length fit rounds the period up,
  // and recorders' clocks lie within about 100 ppm), brought to n samples.
  // The attempts read their stretch cyclically, and a period cut to n
  // samples from a recording whose period is shorter jumps in phase where
  // it wraps: a pilot slot across the jump loses a pilot (four samples turn
  // the 18 kHz pilot by half a cycle at 48000 Hz), and a frame read there
  // fails the pilot contrast. Read by the lag, a period wraps without a
  // jump; its tones move by under 2e-4. Period 0 is the newest, ending
  // where the recording ends.
  const Eigen::Index total = periods * n;
  const SampleVector mix = mixChannels(stretches, count, stretches[0].size()).tail(total);
  const int reach = 4 + static_cast<int>(std::ceil(2e-4 * static_cast<double>(n)));
  const double lag = periodLag(mix, 0, total - n - reach - 1, n, reach);
  std::vector<SampleVector> each;
  for (int j = 0; j < periods; ++j) {
    if (lag > 0.0) {
      const double start = static_cast<double>(total) - (j + 1) * lag;
      if (start < 0.0) break;
      each.push_back(
          resampleStretch(mix, start, lag / static_cast<double>(n), static_cast<int32_t>(n)));
    } else {
      each.push_back(mix.segment(total - (j + 1) * n, n));
    }
  }
  if (each.size() < 2) return false;
  // Coherently first: the periods added sample by sample. A beacon's tones
  // add in phase, the noise does not: 10 log10(periods) dB. A lag one tone
  // cycle off at 18 kHz keeps the tones of the band within a tenth of a
  // cycle.
  if (lag > 0.0) {
    SampleVector sum = SampleVector::Zero(n);
    for (const SampleVector& period : each) sum += period;
    std::vector<SampleVector> coherent;
    coherent.push_back(std::move(sum));
    if (attemptOn(like, std::move(coherent), payloadBits, false, payload, nullptr, observer))
      return true;
  }
  // Then with the tone magnitudes of every period at once: one channel of
  // the trial per period (the channels summed).
  periods = static_cast<int>(each.size());
  BeaconCodec trial;
  constructCodec(trial, like.mode);
  trial.sampleRate = like.sampleRate;
  trial.channelCount = periods;
  for (int j = 0; j < periods; ++j) trial.channels[j] = std::move(each[static_cast<size_t>(j)]);
  prepareForDecoding(trial, payloadBits);
  AttemptTables tables;
  if (!buildAttemptTables(trial, tables)) return false;
  tables.observer = observer;
  const int32_t w = tables.windowLength;
  const float slot = tables.window + tables.gap;
  const float half = static_cast<float>(tables.length / 2);
  const Eigen::Index length = trial.channels[0].size();
  if (length < n + w) return false;

  // The pilots' energy at every start, summed over the periods: the
  // periods of a looped beacon lie at the same place in their stretches.
  const float* x[kMaxChannels];
  for (int j = 0; j < periods; ++j) x[j] = trial.channels[j].data();
  SampleVector energies[kMaxChannels];
  slidingPilotEnergies(x, periods, length, trial.sampleRate, trial.symbolSeconds, trial.toneHz[0],
                       trial.toneHz[1], energies);
  SampleVector sum = energies[0].head(n);
  for (int j = 1; j < periods; ++j) sum += energies[j].head(n);
  Eigen::Index peak = 0;
  sum.maxCoeff(&peak);

  // The weaker pilot summed over the periods at position p (cyclic).
  auto pilots = [&](float p) {
    if (p < 0.0f) p += half;
    if (p + tables.window > static_cast<float>(length)) p -= half;
    float total[2] = {};
    for (int j = 0; j < periods; ++j) {
      const Eigen::Index at = windowStart(p, length, w);
      float m[2];
      toneMagnitudesInto(trial.channels[j].data() + at, w, tables.pilotBins.data(), 2, m);
      total[0] += m[0];
      total[1] += m[1];
    }
    return std::min(total[0], total[1]);
  };
  // The peak lies on one of the two pilot slots: on the first when the slot
  // after it sounds the pilots more than the slot before it.
  float start = static_cast<float>(peak);
  if (pilots(start + slot) > pilots(start - slot)) start += slot;
  if (start >= half) start -= half;

  Acquisition acq;
  for (int j = 0; j < periods; ++j) acq.pilotStart[j] = start;
  // The periods weigh alike.
  trial.channelQuality = SampleVector::Ones(periods);
  unsigned char bytes[64] = {};
  for (const float offset : {0.0f, -0.25f * tables.window, 0.25f * tables.window,
                             -0.5f * tables.window, 0.5f * tables.window}) {
    for (int j = 0; j < periods; ++j) {
      float p = start + offset;
      if (p < 0.0f) p += half;
      acq.pilotStart[j] = p;
    }
    unsigned char failed = 1;
    decodeSymbolsAt(trial, tables, acq, bytes, failed);
    if (failed == 0) {
      std::memcpy(payload, bytes, static_cast<size_t>(payloadByteCount(payloadBits)));
      return true;
    }
  }
  return false;
}

bool mixShowsPilots(const BeaconCodec& like, const SampleVector* channels, int count,
                    Eigen::Index n) {
  ReceiveParams params;
  params.payloadBits = like.payloadBits;
  params.mode = like.mode;
  PilotGate gate;
  if (n <= 0 || beginPilotGate(gate, 1, like.sampleRate, params) != kResultOk) return true;
  // The stretch, then its start again: pilots across its end measured whole.
  const Eigen::Index extra = std::min<Eigen::Index>(
      n, gate.windowFrames + 2 * Eigen::Index{gate.slotBlocks + 2} * gate.blockFrames);
  SampleVector mix = mixChannels(channels, count, n);
  mix.conservativeResize(n + extra);
  mix.tail(extra) = mix.head(extra);
  feedPilotGateSamples(gate, mix.data(), mix.size());
  return gateOpen(gate, 0, mix.size());
}

}  // namespace rx
}  // namespace tonebeacon
