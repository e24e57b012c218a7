#include "rx/any_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "capture/platform/os.h"
#include "dsp/conditioned_stream.h"
#include "dsp/fast_conditioning.h"
#include "dsp/pool.h"
#include "rx/attempts.h"
#include "rx/pilot_gate.h"
#include "tonebeacon.h"

namespace tonebeacon {

namespace {

// One length and mode at the recording's rate.
struct Hypothesis {
  uint32_t bits = 0;
  int32_t mode = 0;
  int32_t modeIndex = 0;     // into the search's modes
  int64_t beaconFrames = 0;  // the receive flow's fitted length
  int64_t hopFrames = 0;
  std::vector<int64_t> starts;  // the stretches to decode
};

struct BandStream;

// What a mode's gate found.
struct ModeScan {
  int32_t mode = 0;
  int64_t slotFrames = 0;
  int64_t windowFrames = 0;
  int64_t blockFrames = 1;
  int64_t symbolFrames = 0;
  int64_t toneFrames = 0;      // one symbol's tone
  int64_t guardFrames = 0;     // the silence after it
  int64_t shortestFrames = 0;  // the shortest beacon of the mode
  SampleVector taps;
  BandStream* stream = nullptr;  // the band's
  std::array<int32_t, kToneCount> toneHz{};
  PilotGate gate;
  std::vector<int64_t> events;  // window starts of the strongest pass of each run of passes
  // Per event: whether it may confirm a length as the next or the last
  // beacon's pilots (read as the mode's pilot pair, or nothing in the band
  // read so), and whether it was read so with both neighbouring slots.
  std::vector<bool> confirms;
  std::vector<bool> verified;
  // pilotRatio's values by window start: the same windows are read for
  // several events and lengths.
  mutable std::unordered_map<int64_t, double> ratios;
};

// Keeps the evidence margin of the passing decodes of one stretch.
class MarginObserver : public rx::EvidenceObserver {
 public:
  void observe(const rx::DecodeEvidence& evidence, bool checkPassed) override {
    if (checkPassed && rx::isConfident(evidence))
      best = std::max(best, anyEvidenceMargin(evidence));
  }
  float best = -std::numeric_limits<float>::infinity();
};

// A band's conditioned stream and, per frame, the sum over its conditioned
// channels of the squared conditioned sample, each frame's sum taken once
// and read by every helper below (frames outside the recording count as
// silence). Kept from call to call on the calling thread, so that a search
// does not fault in fresh pages for them.
struct BandStream {
  ConditionedStream stream;
  int64_t pad = 0;        // frames of silence held before frame 0 and after the last
  std::vector<double> e;  // frame f at e[pad + f]
  std::vector<std::pair<int64_t, int64_t>> done;  // the frames whose energy is in e, disjoint
  std::vector<double> spill;                      // a range reaching past the pads
  // silentInside's running sums of e from frame sumsFrom on.
  int64_t sumsFrom = -1;
  std::vector<double> sums;
};

// Prepares band for frameCount frames of frameChannels channels with taps
// h, its buffers' capacity kept; pad: the farthest any helper reads beyond
// the recording's ends.
void beginBand(BandStream& band, int32_t frameChannels, const SampleVector& h, int64_t frameCount,
               int64_t pad) {
  std::array<std::vector<float>, kMaxChannels> out = std::move(band.stream.out);
  beginConditionedStream(band.stream, frameChannels, h);
  for (std::vector<float>& o : out) o.clear();
  band.stream.out = std::move(out);
  band.pad = pad;
  band.e.resize(static_cast<size_t>(frameCount + 2 * pad));
  std::fill(band.e.begin(), band.e.begin() + pad, 0.0);
  std::fill(band.e.end() - pad, band.e.end(), 0.0);
  band.done.clear();
  band.sumsFrom = -1;
}

// Conditions the frames of [from, to) of the recording (as conditionFrames)
// and takes their energy where it is not yet taken.
void ensureEnergy(const RecordedFrames& raw, BandStream& band, int64_t from, int64_t to) {
  const int64_t first = std::max<int64_t>(from, 0);
  const int64_t last = std::min(to, raw.end);
  if (last <= first) return;
  const ConditionedStream& stream = band.stream;
  if (stream.h.size() != 0) conditionFrames(band.stream, raw, first, last);
  std::vector<std::pair<int64_t, int64_t>> gaps;
  int64_t at = first;
  for (const auto& d : band.done) {
    if (d.second <= at) continue;
    if (d.first >= last) break;
    if (d.first > at) gaps.emplace_back(at, d.first);
    at = std::max(at, d.second);
  }
  if (at < last) gaps.emplace_back(at, last);
  if (gaps.empty()) return;
  for (const auto& g : gaps) {
    double* e = band.e.data() + band.pad;
    std::fill(e + g.first, e + g.second, 0.0);
    if (stream.h.size() == 0) continue;
    for (int k = 0; k < stream.channels; ++k) {
      const float* x = stream.out[static_cast<size_t>(k)].data() + (g.first - stream.start);
      for (int64_t t = 0; t < g.second - g.first; ++t) e[g.first + t] += double{x[t]} * x[t];
    }
    band.done.push_back(g);
  }
  std::sort(band.done.begin(), band.done.end());
  std::vector<std::pair<int64_t, int64_t>> merged;
  for (const auto& d : band.done) {
    if (!merged.empty() && d.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, d.second);
    } else {
      merged.push_back(d);
    }
  }
  band.done = std::move(merged);
}

// Frees a band's buffers when they hold more than a long recording's
// frames, so that a thread keeps no more than that after a search.
constexpr size_t kKeptFrames = size_t{1} << 21;

void releaseIfLarge(BandStream& band) {
  bool large = band.e.capacity() > kKeptFrames || band.sums.capacity() > kKeptFrames;
  for (const std::vector<float>& o : band.stream.out) large = large || o.capacity() > kKeptFrames;
  if (large) band = BandStream{};
}

// The band's energy of frames [from, to): e[0] is frame from's, to - from
// values (none when to <= from); valid until the next call on band.
const double* bandEnergy(const RecordedFrames& raw, BandStream& band, int64_t from, int64_t to) {
  ensureEnergy(raw, band, from, to);
  if (from >= -band.pad && to <= raw.end + band.pad) return band.e.data() + band.pad + from;
  const int64_t count = std::max<int64_t>(to - from, 0);
  band.spill.assign(static_cast<size_t>(count), 0.0);
  const int64_t first = std::max<int64_t>(from, 0);
  const int64_t last = std::min(to, raw.end);
  for (int64_t f = first; f < last; ++f)
    band.spill[static_cast<size_t>(f - from)] = band.e[static_cast<size_t>(band.pad + f)];
  return band.spill.data();
}

// The mean of v[from, to) of the n values of v, clipped to them.
double meanOf(const double* v, int64_t n, int64_t from, int64_t to) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, n);
  if (to <= from) return 0.0;
  double sum = 0.0;
  for (int64_t i = from; i < to; ++i) sum += v[i];
  return sum / static_cast<double>(to - from);
}

// The value at fraction of values in order; values are reordered.
double quantile(std::vector<double>& values, double fraction) {
  const size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

// The scan's edge refinement (rx/scan.cpp), on the whole recording: where
// the slot energy around an edge crosses halfway between the rest and the
// beacon, walking outwards from anchor; fallback without a clear step.
int64_t bandEdge(const RecordedFrames& raw, BandStream& band, int64_t slot, int64_t from,
                 int64_t to, int64_t anchor, int step, int64_t fallback) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, raw.end);
  if (band.stream.h.size() == 0 || slot < 2 || to - from <= slot || anchor < from || anchor >= to)
    return fallback;
  const int64_t half = slot / 2;
  const double* e = bandEnergy(raw, band, from - half, to - half + slot);
  // Each thread's rows, kept from edge to edge.
  thread_local std::vector<double> slotEnergy, sampled, ordered;
  slotEnergy.resize(static_cast<size_t>(to - from));
  double sum = 0.0;
  for (int64_t i = 0; i < slot; ++i) sum += e[i];
  for (int64_t i = 0; i < to - from; ++i) {
    slotEnergy[i] = sum;
    sum += e[i + slot] - e[i];
  }
  // The quantiles from every stride-th value: a slot's sum changes little
  // from one frame to the next.
  const size_t stride = std::max<size_t>(1, slotEnergy.size() / 4096);
  sampled.clear();
  for (size_t i = 0; i < slotEnergy.size(); i += stride) sampled.push_back(slotEnergy[i]);
  ordered = sampled;
  const double beacon = quantile(ordered, 0.9);
  const double rest = quantile(sampled, 0.1);
  if (!(beacon >= 4.0 * rest) || !(beacon > 0.0)) return fallback;
  const double halfway = 0.5 * (beacon + rest);
  int64_t i = anchor - from;
  if (slotEnergy[i] < halfway) return fallback;
  while (i + step >= 0 && i + step < to - from && slotEnergy[i + step] >= halfway) i += step;
  return from + i;
}

void refineEdges(const RecordedFrames& raw, const ModeScan& m, int64_t length, ScanHit& hit) {
  const int64_t first = hit.stretchFirst;
  const int64_t last = hit.stretchLast;
  const int64_t middle = first + (last - first) / 2;
  const int64_t startAnchor = std::min(first + length - 1, middle);
  const int64_t endAnchor = std::max(last - length + 1, middle);
  hit.firstFrame = bandEdge(raw, *m.stream, m.slotFrames, first - length + 1,
                            std::min(startAnchor + length / 2, last) + 1, startAnchor, -1, first);
  hit.lastFrame = bandEdge(raw, *m.stream, m.slotFrames, std::max(endAnchor - length / 2, first),
                           last + length, endAnchor, +1, last);
  if (hit.firstFrame > hit.lastFrame) {
    hit.firstFrame = first;
    hit.lastFrame = last;
  }
}

// The runs of passing window starts of a gate, each by its strongest start.
std::vector<int64_t> gateEvents(const PilotGate& gate) {
  std::vector<int64_t> events;
  float best = 0.0f;
  int64_t at = -1;
  for (size_t i = 0; i <= gate.scores.size(); ++i) {
    const float score = i < gate.scores.size() ? gate.scores[i] : 0.0f;
    if (score >= 1.0f) {
      if (score > best) {
        best = score;
        at = (gate.scoreStart + static_cast<int64_t>(i)) * gate.blockFrames;
      }
    } else if (at >= 0) {
      events.push_back(at);
      best = 0.0f;
      at = -1;
    }
  }
  return events;
}

// The magnitudes of the mode's 18 tones over frames [from, from + count),
// summed over the first four channels (Goertzel, double precision).
std::array<double, kToneCount> toneMagnitudes(const int16_t* frames, int32_t channels, int32_t rate,
                                              const ModeScan& m, int64_t from, int64_t count) {
  std::array<double, kToneCount> mags{};
  std::array<double, kToneCount> c{};
  for (int j = 0; j < kToneCount; ++j) c[j] = 2.0 * std::cos(2.0 * os::kPi * m.toneHz[j] / rate);
  const int used = std::min<int32_t>(channels, kMaxChannels);
  for (int k = 0; k < used; ++k) {
    // The tones' recurrences side by side: independent chains, one step
    // each per frame.
    std::array<double, kToneCount> s1{}, s2{};
    for (int64_t i = 0; i < count; ++i) {
      const double x = frames[(from + i) * channels + k];
      for (int j = 0; j < kToneCount; ++j) {
        const double s0 = x + c[j] * s1[j] - s2[j];
        s2[j] = s1[j];
        s1[j] = s0;
      }
    }
    for (int j = 0; j < kToneCount; ++j)
      mags[j] += std::sqrt(std::max(0.0, s1[j] * s1[j] + s2[j] * s2[j] - c[j] * s1[j] * s2[j]));
  }
  return mags;
}

// How far both pilots stand above every data tone in the middle half of
// the symbol window starting at frame from: the weaker pilot's magnitude
// over the strongest data tone's (above 1: the pilots sound).
double pilotRatio(const int16_t* frames, int32_t channels, int32_t rate, const ModeScan& m,
                  int64_t from) {
  const auto known = m.ratios.find(from);
  if (known != m.ratios.end()) return known->second;
  const std::array<double, kToneCount> mags =
      toneMagnitudes(frames, channels, rate, m, from + m.windowFrames / 4, m.windowFrames / 2);
  double data = 0.0;
  for (int j = 2; j < kToneCount; ++j) data = std::max(data, mags[j]);
  const double ratio = data > 0.0 ? std::min(mags[0], mags[1]) / data : 0.0;
  m.ratios.emplace(from, ratio);
  return ratio;
}

bool pilotsSound(const int16_t* frames, int32_t channels, int32_t rate, const ModeScan& m,
                 int64_t from) {
  return pilotRatio(frames, channels, rate, m, from) > 1.0;
}

// The pilot ratio both pilot windows of an event must reach for it to count
// as read beyond doubt: far above what noise gives, so that an event of
// another mode is dropped for it only where the beacon is plain.
constexpr double kPlainPilotRatio = 4.0;

// Whether an event of a mode reads as that mode's pilot pair: both pilots
// sound in its two pilot windows and in neither the slot before them nor
// the slot after (a beacon of another mode of the same tones sounds its
// pilots for longer or shorter than two of this mode's slots); the slot
// before or after is not asked for where the recording does not hold it.
// 1: it reads so plainly (both pilot windows at kPlainPilotRatio, both
// neighbouring slots held); 2: it reads so, not plainly or where the
// recording holds it; 0: it does not; -1: the recording does not hold the
// two pilot windows.
int pilotPairFits(const int16_t* frames, int64_t frameCount, int32_t channels, int32_t rate,
                  const ModeScan& m, int64_t event) {
  const int64_t slot = m.slotFrames;
  if (event - slot < 0 || event + m.windowFrames > frameCount) return -1;
  const double first = pilotRatio(frames, channels, rate, m, event - slot);
  if (!(first > 1.0)) return 0;
  const double second = pilotRatio(frames, channels, rate, m, event);
  bool fits = second > 1.0;
  bool whole = std::min(first, second) >= kPlainPilotRatio;
  if (fits && event - 2 * slot >= 0) {
    fits = !pilotsSound(frames, channels, rate, m, event - 2 * slot);
  } else {
    whole = false;
  }
  if (fits && event + slot + m.windowFrames <= frameCount) {
    fits = !pilotsSound(frames, channels, rate, m, event + slot);
  } else {
    whole = false;
  }
  return fits ? (whole ? 1 : 2) : 0;
}

// How plainly the band energy e (n values, per frame, e[0] at the first
// frame of a region) follows a slot timing of symbol frames of tone then guard frames
// of silence: the least, over the phases of the slot, of the mean energy in
// the middle half of the guards over the mean in the middle half of the
// symbols (0: silent guards; about 1: nothing of that timing). Infinity
// when the timing has no guard or e holds less than two slots.
double guardContrast(const double* e, int64_t n, int64_t symbol, int64_t guard) {
  const int64_t slot = symbol + guard;
  if (guard <= 0 || slot < 8 || n < 2 * slot) return std::numeric_limits<double>::infinity();
  constexpr int kBins = 64;
  std::array<double, 2 * kBins + 1> sum{}, count{};  // prefix sums over the folded slot, twice
  std::array<double, kBins> binSum{}, binCount{};
  // Frame t of the slot in bin t kBins / slot: the bins' edges, walked.
  std::array<int64_t, kBins + 1> edge{};
  for (int b = 0; b <= kBins; ++b) edge[b] = (int64_t{b} * slot + kBins - 1) / kBins;
  int64_t shortest = slot, longest = 0;  // the bins' frames
  for (int b = 0; b < kBins; ++b) {
    shortest = std::min(shortest, edge[b + 1] - edge[b]);
    longest = std::max(longest, edge[b + 1] - edge[b]);
  }
  constexpr int kChains = 8;
  static_assert(kBins % kChains == 0, "the bins in whole groups");
  int64_t first = 0;
  // The whole slots: each bin's frames summed in order as below, eight bins'
  // sums side by side (independent chains, the same sums).
  for (; first + slot <= n; first += slot) {
    const double* at = e + first;
    for (int b0 = 0; b0 < kBins; b0 += kChains) {
      const int64_t* from = &edge[b0];
      const double *x0 = at + from[0], *x1 = at + from[1], *x2 = at + from[2], *x3 = at + from[3],
                   *x4 = at + from[4], *x5 = at + from[5], *x6 = at + from[6], *x7 = at + from[7];
      double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0, p4 = 0.0, p5 = 0.0, p6 = 0.0, p7 = 0.0;
      for (int64_t j = 0; j < shortest; ++j) {
        p0 += x0[j];
        p1 += x1[j];
        p2 += x2[j];
        p3 += x3[j];
        p4 += x4[j];
        p5 += x5[j];
        p6 += x6[j];
        p7 += x7[j];
      }
      double part[kChains] = {p0, p1, p2, p3, p4, p5, p6, p7};
      for (int64_t j = shortest; j < longest; ++j) {
        for (int c = 0; c < kChains; ++c) {
          if (from[c] + j < from[c + 1]) part[c] += at[from[c] + j];
        }
      }
      for (int c = 0; c < kChains; ++c) {
        binSum[b0 + c] += part[c];
        binCount[b0 + c] += static_cast<double>(from[c + 1] - from[c]);
      }
    }
  }
  // The last slot, cut short by the region's end.
  for (; first < n; first += slot) {
    for (int b = 0; b < kBins; ++b) {
      const int64_t to = std::min(first + edge[b + 1], n);
      double sumOf = 0.0;
      for (int64_t t = first + edge[b]; t < to; ++t) sumOf += e[t];
      binSum[b] += sumOf;
      binCount[b] += static_cast<double>(std::max<int64_t>(to - first - edge[b], 0));
    }
  }
  for (int i = 0; i < 2 * kBins; ++i) {
    sum[i + 1] = sum[i] + binSum[i % kBins];
    count[i + 1] = count[i] + binCount[i % kBins];
  }
  auto binOf = [&](int64_t frames) { return static_cast<int>(frames * kBins / slot); };
  const int onFrom = binOf(symbol / 4), onTo = std::max(binOf(3 * symbol / 4), onFrom + 1);
  const int offFrom = binOf(symbol + guard / 4);
  const int offTo = std::max(binOf(symbol + 3 * guard / 4), offFrom + 1);
  double least = std::numeric_limits<double>::infinity();
  for (int phase = 0; phase < kBins; ++phase) {
    const double onCount = count[phase + onTo] - count[phase + onFrom];
    const double offCount = count[phase + offTo] - count[phase + offFrom];
    if (onCount <= 0.0 || offCount <= 0.0) continue;
    const double on = (sum[phase + onTo] - sum[phase + onFrom]) / onCount;
    const double off = (sum[phase + offTo] - sum[phase + offFrom]) / offCount;
    if (on > 0.0) least = std::min(least, off / on);
  }
  return least;
}

// Guards at most this share of the symbols' energy: a slot timing heard
// beyond doubt (noise and a beacon of another timing give about 1).
constexpr double kPlainGuardContrast = 0.1;

// Whether frames [from, to) read as mode a's band holding another mode's
// beacon: the guards of another mode of the band (scans of the same band)
// plainly silent in its timing while mode a's own timing is not heard so
// plainly (mode 1 has no guard: another mode's silent guards are never its
// own). Modes 0 (60 ms slots) and 2 (130 ms) and the audible 4 (60 ms) and 5
// (100 ms) are no multiples of each other: a beacon of one folds to about 1
// in the other's timing.
bool otherTimingHeard(const double* energy, int64_t n, const ModeScan& a,
                      const std::vector<const ModeScan*>& band) {
  const double own = guardContrast(energy, n, a.toneFrames, a.guardFrames);
  if (own < kPlainGuardContrast) return false;
  for (const ModeScan* b : band) {
    if (b == &a) continue;
    if (guardContrast(energy, n, b->toneFrames, b->guardFrames) < kPlainGuardContrast) return true;
  }
  return false;
}

// The frames an event's slot timing is read over: its mode's shortest
// beacon from its first pilot window on, or, where the recording ends
// before, the shortest beacon's length up to the end.
std::pair<int64_t, int64_t> timingRegion(const ModeScan& m, int64_t event, int64_t frameCount) {
  const int64_t to = std::min(event - m.slotFrames + m.shortestFrames, frameCount);
  const int64_t from = std::max<int64_t>(to - m.shortestFrames, 0);
  return {from, std::min(from + m.shortestFrames, frameCount)};
}

bool silentInside(const RecordedFrames& raw, const ModeScan& m, int64_t event,
                  int64_t beaconFrames);

// Whether another event lies a beacon length from event (a looping beacon).
// verifiedOnly: only events read as the mode's pilot pair with both
// neighbouring slots. An event a beacon length back counts only where the
// band sounds through that length from it: a shorter beacon and a pause
// before this one's pilots (two codes taking turns) tell nothing of this
// beacon's length.
bool partnered(const RecordedFrames& raw, const ModeScan& m, int64_t event, int64_t beaconFrames,
               bool verifiedOnly = false) {
  const int64_t slack = m.slotFrames / 2 + m.blockFrames;
  for (size_t i = 0; i < m.events.size(); ++i) {
    const int64_t other = m.events[i];
    const bool usable = verifiedOnly ? m.verified[i] : m.confirms[i];
    if (!usable || std::llabs(std::llabs(other - event) - beaconFrames) > slack) continue;
    if (other > event || !silentInside(raw, m, other, beaconFrames)) return true;
  }
  return false;
}

// Whether the pilots of the next or the previous beacon of a loop sound a
// beacon length from event: read as the mode's pilot pair there, or, where
// the recording ends within the next beacon's second pilot window, its
// first pilot window sounding after a slot without them.
bool loopAt(const RecordedFrames& raw, const int16_t* frames, int64_t frameCount, int32_t channels,
            int32_t rate, const ModeScan& m, int64_t event, int64_t beaconFrames) {
  if (pilotPairFits(frames, frameCount, channels, rate, m, event + beaconFrames) >= 1) return true;
  // The previous beacon, as partnered reads one a length back.
  const int64_t before = event - beaconFrames;
  if (pilotPairFits(frames, frameCount, channels, rate, m, before) >= 1 &&
      !silentInside(raw, m, before, beaconFrames))
    return true;
  const int64_t next = event + beaconFrames;
  if (next + m.windowFrames <= frameCount || next - 2 * m.slotFrames < 0 ||
      next - m.slotFrames + m.windowFrames > frameCount)
    return false;
  return pilotsSound(frames, channels, rate, m, next - m.slotFrames) &&
         !pilotsSound(frames, channels, rate, m, next - 2 * m.slotFrames);
}

// Whether the band falls silent for a whole slot inside a beacon of
// beaconFrames whose second pilot window starts at event. Every slot of a
// beacon sounds a tone, so a slot-long window of the band under
// kSilentSlotLevel of the beacon's pilot slots (both recorded) rules that
// length out, however the pilots of a later beacon line up with its end:
// single beacons a little more than a short beacon apart are not one
// longer beacon looping. Noise or an echo that fills the pause keeps every
// length, as before.
constexpr double kSilentSlotLevel = 0.1;

bool silentInside(const RecordedFrames& raw, const ModeScan& m, int64_t event,
                  int64_t beaconFrames) {
  const int64_t begin = event - m.slotFrames;
  const int64_t end = std::min(begin + beaconFrames, raw.end);
  if (begin < 0 || end - begin < 4 * m.slotFrames) return false;
  BandStream& band = *m.stream;
  const double* e = bandEnergy(raw, band, begin, end);
  // The running sums from begin, kept for the next length at the same
  // pilots (each sum as long as asked for: the same at every length).
  std::vector<double>& sum = band.sums;
  if (band.sumsFrom != begin) {
    band.sumsFrom = begin;
    sum.assign(1, 0.0);
  }
  for (size_t i = sum.size() - 1; i < static_cast<size_t>(end - begin); ++i)
    sum.push_back(sum[i] + e[i]);
  const double pilots = sum[static_cast<size_t>(2 * m.slotFrames)];
  if (!(pilots > 0.0)) return false;
  const int64_t step = std::max<int64_t>(m.slotFrames / 4, 1);
  for (int64_t at = 2 * m.slotFrames; at + m.slotFrames <= end - begin; at += step) {
    const double slot = sum[static_cast<size_t>(at + m.slotFrames)] - sum[static_cast<size_t>(at)];
    if (2.0 * slot < kSilentSlotLevel * pilots) return true;
  }
  return false;
}

// Whether a beacon of beaconFrames whose second pilot window starts at
// event ends visibly: another event a beacon length on (or back), the band
// silent after it, or its end past the recording; and the band never
// silent for a slot inside it.
bool lengthFits(const RecordedFrames& raw, const ModeScan& m, int64_t event, int64_t beaconFrames) {
  const int64_t frameCount = raw.end;
  const int64_t slack = m.slotFrames / 2 + m.blockFrames;
  // No beacon's pilots pass inside another beacon's data slots.
  for (size_t i = 0; i < m.events.size(); ++i) {
    const int64_t other = m.events[i];
    if (m.verified[i] && other > event + m.slotFrames + slack &&
        other < event + beaconFrames - slack)
      return false;
  }
  const int64_t end = event - m.slotFrames + beaconFrames;  // one past the last data slot
  bool ends = partnered(raw, m, event, beaconFrames);
  // The recording ends before the next beacon's pilots could pass the gate.
  ends = ends || end + 2 * m.slotFrames + m.windowFrames + slack > frameCount;
  if (!ends) {
    const int64_t from = end - m.slotFrames;
    const int64_t n = std::max<int64_t>(end + m.slotFrames - from, 0);
    const double* e = bandEnergy(raw, *m.stream, from, end + m.slotFrames);
    const int64_t b = m.blockFrames;
    const double last = meanOf(e, n, b, m.symbolFrames - b);
    const double after = meanOf(e, n, m.slotFrames + b, 2 * m.slotFrames - b);
    ends = last > 0.0 && after < 0.25 * last;
  }
  return ends && !silentInside(raw, m, event, beaconFrames);
}

int64_t overlapOf(const ScanHit& a, const ScanHit& b) {
  return std::min(a.lastFrame, b.lastFrame) - std::max(a.firstFrame, b.firstFrame) + 1;
}

bool stronger(const AnyHit& a, const AnyHit& b) {
  if (a.margin != b.margin) return a.margin > b.margin;
  if (a.hit.stretches != b.hit.stretches) return a.hit.stretches > b.hit.stretches;
  return a.payloadBits > b.payloadBits;
}

}  // namespace

float anyEvidenceMargin(const rx::DecodeEvidence& e) {
  float margin = e.meanLogContrast - rx::kLeastMeanLogContrast;
  for (int g = 0; g < 2; ++g)
    margin = std::min(margin, e.groupLogContrast[g] - rx::kLeastGroupLogContrast);
  if (e.pilotContrast > 0.0f)
    margin = std::min(margin, std::log2(e.pilotContrast / rx::kLeastPilotContrast));
  return margin;
}

int modeBand(int32_t mode) {
  if (isAudibleMode(mode)) return 2;
  const ModeEntry* entry = findMode(mode);
  return entry != nullptr && entry->highBand ? 1 : 0;
}

int anySearchHypotheses(int32_t sampleRate, const AnySearchParams& params,
                        std::vector<uint32_t>& lengths, std::vector<int32_t>& modes) {
  lengths.clear();
  modes.clear();
  if (findSampleRate(sampleRate) == nullptr) return kResultInvalidArgument;
  if (params.payloadBits != 0 && !isSupportedPayloadLength(params.payloadBits))
    return kResultInvalidArgument;
  if (params.mode != -1 && !isModeCarriedAt(sampleRate, params.mode)) return kResultInvalidArgument;
  for (const PayloadLayout& layout : kPayloadLayouts) {
    if (params.payloadBits == 0 || params.payloadBits == layout.payloadBits)
      lengths.push_back(layout.payloadBits);
  }
  for (const ModeEntry& entry : kModes) {
    if ((params.mode == -1 || params.mode == entry.mode) && isModeCarriedAt(sampleRate, entry.mode))
      modes.push_back(entry.mode);
  }
  return modes.empty() || lengths.empty() ? kResultInvalidArgument : kResultOk;
}

int resolveHypotheses(std::vector<AnyHit>& hits) {
  std::vector<size_t> order(hits.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return stronger(hits[a], hits[b]); });
  std::vector<AnyHit> kept;
  int dropped = 0;
  for (const size_t i : order) {
    const AnyHit& h = hits[i];
    bool conflict = false;
    for (const AnyHit& k : kept) {
      if (k.payloadBits == h.payloadBits && k.mode == h.mode) continue;  // the scan's own rules
      if (modeBand(k.mode) != modeBand(h.mode)) continue;
      const int64_t shorter =
          std::min(h.hit.lastFrame - h.hit.firstFrame + 1, k.hit.lastFrame - k.hit.firstFrame + 1);
      if (2 * overlapOf(h.hit, k.hit) >= shorter) {
        conflict = true;
        break;
      }
    }
    if (conflict) {
      ++dropped;
    } else {
      kept.push_back(h);
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const AnyHit& a, const AnyHit& b) {
    return a.hit.firstFrame < b.hit.firstFrame;
  });
  // Two beacons of different hypotheses one right after the other: their
  // ends overlap a little; cut apart in the middle, as the scan does.
  for (size_t i = 1; i < kept.size(); ++i) {
    ScanHit& before = kept[i - 1].hit;
    ScanHit& after = kept[i].hit;
    if (kept[i - 1].payloadBits == kept[i].payloadBits && kept[i - 1].mode == kept[i].mode)
      continue;
    if (modeBand(kept[i - 1].mode) != modeBand(kept[i].mode)) continue;
    const int64_t overlap = before.lastFrame - after.firstFrame + 1;
    if (overlap <= 0 || after.lastFrame <= before.lastFrame) continue;
    const int64_t middle = after.firstFrame + overlap / 2;
    if (middle <= before.firstFrame) continue;
    before.lastFrame = middle - 1;
    after.firstFrame = middle;
  }
  hits = std::move(kept);
  return dropped;
}

int anySearch(const int16_t* frames, int64_t frameCount, int32_t channelCount, int32_t sampleRate,
              const AnySearchParams& params, std::vector<AnyHit>& hits, AnySearchStats* stats) {
  hits.clear();
  AnySearchStats local;
  AnySearchStats& st = stats != nullptr ? *stats : local;
  st = AnySearchStats{};
  if (frames == nullptr || frameCount <= 0 || channelCount < 1) return kResultNoAudio;
  std::vector<uint32_t> lengths;
  std::vector<int32_t> modes;
  const int valid = anySearchHypotheses(sampleRate, params, lengths, modes);
  if (valid != kResultOk) return valid;

  // The pilot search, once per mode (slot timing and band); the band
  // conditioning, once per band, as a stream of which only the frames read
  // are conditioned.
  std::vector<std::unique_ptr<ModeScan>> scans;
  // Each thread's bands, their buffers kept for its next search.
  thread_local std::array<BandStream, 3> kept;
  std::array<BandStream*, 3> streams{};
  struct Release {
    std::array<BandStream, 3>& bands;
    ~Release() {
      for (BandStream& b : bands) releaseIfLarge(b);
    }
  } release{kept};
  std::array<std::vector<const ModeScan*>, 3> bands;
  const RecordedFrames raw{frames, 0, frameCount, channelCount, true};
  for (const int32_t mode : modes) {
    auto m = std::make_unique<ModeScan>();
    m->mode = mode;
    BeaconCodec codec;
    constructCodec(codec, mode);
    codec.sampleRate = sampleRate;
    codec.payloadBits = lengths.front();
    m->slotFrames = static_cast<int64_t>(
        (codec.symbolSeconds + codec.guardSeconds) * static_cast<float>(sampleRate) + 0.5f);
    m->toneFrames =
        static_cast<int64_t>(codec.symbolSeconds * static_cast<float>(sampleRate) + 0.5f);
    m->guardFrames = m->slotFrames - m->toneFrames;
    m->shortestFrames = std::numeric_limits<int64_t>::max();
    for (const uint32_t bits : lengths) {
      codec.payloadBits = bits;
      m->shortestFrames = std::min<int64_t>(m->shortestFrames, std::max(fittedLength(codec), 1));
    }
    codec.payloadBits = lengths.front();
    m->taps = conditioningTaps(codec);
    m->toneHz = codec.toneHz;
    releaseCodec(codec);
    ReceiveParams gp;
    gp.payloadBits = lengths.front();
    gp.mode = mode;
    if (beginPilotGate(m->gate, channelCount, sampleRate, gp) != kResultOk)
      return kResultInvalidArgument;
    m->windowFrames = m->gate.windowFrames;
    m->blockFrames = m->gate.blockFrames;
    m->symbolFrames = m->windowFrames;
    const size_t band = static_cast<size_t>(modeBand(mode));
    streams[band] = &kept[band];
    m->stream = streams[band];
    bands[band].push_back(m.get());
    scans.push_back(std::move(m));
  }
  int64_t pad = 0;
  for (const auto& m : scans) pad = std::max(pad, m->slotFrames);
  for (size_t band = 0; band < bands.size(); ++band) {
    if (!bands[band].empty())
      beginBand(*streams[band], channelCount, bands[band].front()->taps, frameCount, pad);
  }
  st.modesSearched = static_cast<int32_t>(scans.size());
  runTasks(static_cast<int>(scans.size()), [&](int i) {
    if (params.gateEvents != nullptr) {
      const size_t mode = static_cast<size_t>(scans[i]->mode);
      if (mode < params.gateEvents->size()) scans[i]->events = (*params.gateEvents)[mode];
    } else if (((params.gatedModes >> scans[i]->mode) & 1u) != 0) {
      feedPilotGate(scans[i]->gate, frames, frameCount);
      scans[i]->events = gateEvents(scans[i]->gate);
    }
    scans[i]->confirms.assign(scans[i]->events.size(), true);
    scans[i]->verified.assign(scans[i]->events.size(), false);
  });

  // The timing of the pilots (modes 0..2 share their tones, 4 and 5 theirs:
  // one beacon passes several modes' gates, and the gates' moved tones pass
  // on data now and then). First, an event whose shortest beacon, read from
  // its pilots, shows another mode's slot timing plainly and not its own
  // (otherTimingHeard) is no event of its mode. Then an event that does not
  // read as its mode's pilot pair is dropped where an event of another mode
  // of the band reads so near it, and so are all of a mode none of whose
  // events reads so while another mode of the band has one that does. Where
  // nothing in a band reads so (low SNR, a moving sender), every event stays
  // and each may confirm a length.
  if (params.pruneModes) {
    for (size_t band = 0; band < bands.size(); ++band) {
      if (bands[band].size() < 2 || !params.readTimings) continue;
      std::vector<std::pair<int64_t, int64_t>> ranges;
      for (const ModeScan* m : bands[band]) {
        for (const int64_t e : m->events) ranges.push_back(timingRegion(*m, e, frameCount));
      }
      std::sort(ranges.begin(), ranges.end());
      conditionFrames(streams[band]->stream, raw, ranges);
    }
    for (auto& scan : scans) {
      ModeScan& m = *scan;
      const std::vector<const ModeScan*>& band = bands[static_cast<size_t>(modeBand(m.mode))];
      if (band.size() < 2 || !params.readTimings) continue;
      std::vector<int64_t> kept;
      for (const int64_t e : m.events) {
        const std::pair<int64_t, int64_t> region = timingRegion(m, e, frameCount);
        const double* energy = bandEnergy(raw, *m.stream, region.first, region.second);
        if (!otherTimingHeard(energy, std::max<int64_t>(region.second - region.first, 0), m, band))
          kept.push_back(e);
      }
      m.events = std::move(kept);
      m.confirms.assign(m.events.size(), true);
      m.verified.assign(m.events.size(), false);
    }
    std::vector<std::vector<int>> fit(scans.size());
    std::array<bool, 3> bandFits{};
    std::vector<bool> modeFits(scans.size(), false);
    for (size_t a = 0; a < scans.size(); ++a) {
      for (const int64_t e : scans[a]->events) {
        fit[a].push_back(pilotPairFits(frames, frameCount, channelCount, sampleRate, *scans[a], e));
        if (fit[a].back() == 1) {
          bandFits[static_cast<size_t>(modeBand(scans[a]->mode))] = true;
          modeFits[a] = true;
        }
      }
    }
    for (size_t a = 0; a < scans.size(); ++a) {
      const int band = modeBand(scans[a]->mode);
      if (!bandFits[static_cast<size_t>(band)]) continue;
      std::vector<int64_t> kept;
      std::vector<bool> confirms, verified;
      for (size_t i = 0; i < scans[a]->events.size(); ++i) {
        const int64_t e = scans[a]->events[i];
        bool drop = false;
        if (fit[a][i] == 0) {
          drop = !modeFits[a];
          for (size_t b = 0; b < scans.size() && !drop; ++b) {
            if (b == a || modeBand(scans[b]->mode) != band) continue;
            const int64_t reach = 2 * std::max(scans[a]->slotFrames, scans[b]->slotFrames);
            for (size_t j = 0; j < scans[b]->events.size() && !drop; ++j)
              drop = fit[b][j] == 1 && std::llabs(scans[b]->events[j] - e) <= reach;
          }
        }
        if (drop) continue;
        kept.push_back(e);
        confirms.push_back(fit[a][i] >= 1);
        verified.push_back(fit[a][i] == 1);
      }
      scans[a]->events = std::move(kept);
      scans[a]->confirms = std::move(confirms);
      scans[a]->verified = std::move(verified);
    }
  }

  // The lengths each mode's pilots allow, and the stretches of each.
  std::vector<Hypothesis> hypotheses;
  for (size_t mi = 0; mi < scans.size(); ++mi) {
    ModeScan& m = *scans[mi];
    if (m.events.empty()) continue;
    ++st.modesFired;
    std::vector<Hypothesis> ofMode;
    for (const uint32_t bits : lengths) {
      BeaconCodec codec;
      constructCodec(codec, m.mode);
      codec.sampleRate = sampleRate;
      codec.payloadBits = bits;
      Hypothesis h;
      h.bits = bits;
      h.mode = m.mode;
      h.modeIndex = static_cast<int32_t>(mi);
      h.beaconFrames = std::max<int32_t>(fittedLength(codec), 1);
      h.hopFrames = std::max<int64_t>(h.beaconFrames / 4, 1);
      releaseCodec(codec);
      ofMode.push_back(h);
    }
    // At an event read as its mode's pilot pair, the lengths a loop
    // confirms: another such event, or the pilots themselves, a beacon
    // length on or back.
    std::vector<std::vector<bool>> looped(m.events.size());
    for (size_t ei = 0; ei < m.events.size() && params.pruneLengths; ++ei) {
      if (!m.verified[ei]) continue;
      looped[ei].assign(ofMode.size(), false);
      for (size_t l = 0; l < ofMode.size(); ++l) {
        const int64_t length = ofMode[l].beaconFrames;
        looped[ei][l] =
            (partnered(raw, m, m.events[ei], length, true) ||
             loopAt(raw, frames, frameCount, channelCount, sampleRate, m, m.events[ei], length)) &&
            lengthFits(raw, m, m.events[ei], length);
      }
    }
    // Per event, the lengths that fit it (all when none does).
    std::vector<std::vector<int64_t>> eventsOf(ofMode.size());
    // Per length, the events of a beacon on its own (its end seen, no loop):
    // a beacon heard for one period lies whole in none of the stretches a
    // quarter beacon apart, so one more stretch starts with its first pilot.
    std::vector<std::vector<int64_t>> aloneOf(ofMode.size());
    for (size_t ei = 0; ei < m.events.size(); ++ei) {
      const int64_t event = m.events[ei];
      std::vector<bool> fits(ofMode.size(), !params.pruneLengths);
      bool any = false;
      if (params.pruneLengths) {
        // A length a loop confirms rules out the lengths only the
        // recording's end or a silence allows, at the event itself and at
        // the events that loop's beacons explain (whole beacon lengths
        // away; where the recording ends in the gate's window, the gate
        // passes early).
        const int64_t slack = m.slotFrames / 2 + m.blockFrames;
        const bool atEnd = event + m.slotFrames + m.windowFrames + slack > frameCount;
        for (size_t vi = 0; vi < m.events.size(); ++vi) {
          if (looped[vi].empty()) continue;
          for (size_t l = 0; l < ofMode.size(); ++l) {
            if (!looped[vi][l]) continue;
            const int64_t length = ofMode[l].beaconFrames;
            const int64_t d = event - m.events[vi];
            const int64_t k = (d >= 0 ? d + length / 2 : d - length / 2) / length;
            const int64_t off = d - k * length;
            const bool explained =
                off <= slack && off >= -slack - (atEnd ? m.slotFrames + m.windowFrames : 0);
            if (explained) {
              fits[l] = true;
              any = true;
            }
          }
        }
        // An event that does not read as the mode's pilot pair, within a
        // beacon length of pilots whose loop is confirmed, is that loop's
        // data passing the gate: only the loop's lengths.
        for (size_t vi = 0; vi < m.events.size() && !any && !m.confirms[ei]; ++vi) {
          if (looped[vi].empty()) continue;
          for (size_t l = 0; l < ofMode.size(); ++l) {
            if (looped[vi][l] && std::llabs(event - m.events[vi]) <= ofMode[l].beaconFrames) {
              fits[l] = true;
              any = true;
            }
          }
        }
        const bool confirmed = any;
        for (size_t l = 0; l < ofMode.size() && !confirmed; ++l) {
          fits[l] = lengthFits(raw, m, event, ofMode[l].beaconFrames);
          any = any || fits[l];
          if (fits[l] && m.verified[ei]) aloneOf[l].push_back(event);
        }
        if (!any) std::fill(fits.begin(), fits.end(), true);
      }
      for (size_t l = 0; l < ofMode.size(); ++l) {
        if (fits[l]) eventsOf[l].push_back(event);
      }
    }
    for (size_t l = 0; l < ofMode.size(); ++l) {
      Hypothesis& h = ofMode[l];
      if (eventsOf[l].empty()) continue;
      // The scan's gate rule: a stretch at start needs a pass from a window
      // and a slot before it to a slot past its end.
      auto open = [&](int64_t start) {
        const int64_t from = start - m.windowFrames - m.slotFrames;
        const int64_t to = start + h.beaconFrames + m.slotFrames;
        for (const int64_t e : eventsOf[l]) {
          if (e >= from && e < to) return true;
        }
        return false;
      };
      int64_t lastStart = -1;
      for (int64_t k = 0; k * h.hopFrames + h.beaconFrames <= frameCount; ++k) {
        lastStart = k * h.hopFrames;
        if (open(lastStart)) h.starts.push_back(lastStart);
      }
      if (lastStart < 0 || lastStart + h.beaconFrames < frameCount) {
        const int64_t start = std::max<int64_t>(frameCount - h.beaconFrames, 0);
        if (open(start)) h.starts.push_back(start);
      }
      for (const int64_t e : aloneOf[l]) {
        if (frameCount < h.beaconFrames) break;
        h.starts.push_back(std::clamp<int64_t>(e - m.slotFrames, 0, frameCount - h.beaconFrames));
      }
      std::sort(h.starts.begin(), h.starts.end());
      h.starts.erase(std::unique(h.starts.begin(), h.starts.end()), h.starts.end());
      if (!h.starts.empty()) hypotheses.push_back(std::move(h));
    }
  }

  // Every stretch of every hypothesis, on the process's workers, from its
  // band's conditioned stream (a recording shorter than one beacon through
  // the whole receive flow on its frames, as the scan does). The anchors
  // first: the first and last stretch of each hypothesis and every fourth
  // (a beacon length apart). Two anchors at most a beacon length apart that
  // decode the same code hold nothing but that beacon over their frames:
  // the stretches between them are taken to decode it, as the scan takes
  // them, without being decoded.
  struct Task {
    size_t hypothesis;
    int64_t start;
    bool anchor;
  };
  std::vector<Task> tasks;
  for (size_t i = 0; i < hypotheses.size(); ++i) {
    const Hypothesis& h = hypotheses[i];
    for (size_t j = 0; j < h.starts.size(); ++j) {
      const int64_t s = h.starts[j];
      const bool anchor =
          j == 0 || j + 1 == h.starts.size() || s % h.hopFrames != 0 || (s / h.hopFrames) % 4 == 0;
      tasks.push_back({i, s, anchor});
    }
  }
  std::vector<StretchResult> results(tasks.size());
  std::vector<float> margins(tasks.size(), 0.0f);
  auto decodeTask = [&](size_t t) {
    const Hypothesis& h = hypotheses[tasks[t].hypothesis];
    MarginObserver observer;
    ReceiveParams p;
    p.payloadBits = h.bits;
    p.mode = h.mode;
    p.dopplerSearch = params.dopplerSearch;
    p.observer = &observer;
    const int64_t start = tasks[t].start;
    StretchResult& r = results[t];
    if (frameCount < h.beaconFrames) {
      r = decodeStretch(frames + start * channelCount, static_cast<int32_t>(frameCount - start),
                        start, channelCount, sampleRate, p);
    } else {
      // Each worker's rows, kept from stretch to stretch.
      thread_local std::vector<float> rows;
      r = decodeConditionedStretch(streams[static_cast<size_t>(modeBand(h.mode))]->stream, start,
                                   static_cast<int32_t>(h.beaconFrames), channelCount, sampleRate,
                                   p, rows);
    }
    margins[t] = r.decoded ? observer.best : 0.0f;
  };
  std::vector<bool> done(tasks.size(), false);
  for (const bool anchors : {true, false}) {
    std::vector<size_t> now;
    for (size_t t = 0; t < tasks.size(); ++t) {
      if (done[t] || tasks[t].anchor != anchors) continue;
      if (!anchors) {
        // The anchors around it, in its hypothesis (its first and last
        // stretches are anchors).
        size_t a = t - 1, b = t + 1;
        while (!tasks[a].anchor) --a;
        while (!tasks[b].anchor) ++b;
        const Hypothesis& h = hypotheses[tasks[t].hypothesis];
        if (results[a].decoded && results[b].decoded &&
            tasks[b].start - tasks[a].start <= h.beaconFrames &&
            std::memcmp(results[a].payload, results[b].payload, sizeof results[a].payload) == 0) {
          StretchResult& r = results[t];
          r = results[a];
          r.firstFrame = tasks[t].start;
          r.lastFrame = tasks[t].start + h.beaconFrames - 1;
          margins[t] = std::min(margins[a], margins[b]);
          done[t] = true;
          ++st.stretchesImplied;
          continue;
        }
      }
      now.push_back(t);
    }
    // The frames these stretches read, conditioned before they run.
    std::array<std::vector<std::pair<int64_t, int64_t>>, 3> ranges;
    for (const size_t t : now) {
      const Hypothesis& h = hypotheses[tasks[t].hypothesis];
      if (frameCount < h.beaconFrames) continue;
      const int64_t extra = rx::longerStretchExtra(static_cast<int32_t>(h.beaconFrames));
      ranges[static_cast<size_t>(modeBand(h.mode))].emplace_back(tasks[t].start - extra,
                                                                 tasks[t].start + h.beaconFrames);
    }
    for (size_t band = 0; band < ranges.size(); ++band) {
      if (ranges[band].empty()) continue;
      std::sort(ranges[band].begin(), ranges[band].end());
      conditionFrames(streams[band]->stream, raw, ranges[band]);
    }
    runTasks(static_cast<int>(now.size()), [&](int i) { decodeTask(now[static_cast<size_t>(i)]); });
    for (const size_t t : now) done[t] = true;
    st.stretchesDecoded += static_cast<int64_t>(now.size());
  }
  for (const auto& stream : streams) {
    if (stream != nullptr) st.framesConditioned += stream->stream.framesFiltered;
  }

  // Merged per hypothesis as the scan merges, then across hypotheses.
  std::vector<AnyHit> all;
  size_t t = 0;
  for (size_t i = 0; i < hypotheses.size(); ++i) {
    const Hypothesis& h = hypotheses[i];
    const size_t first = t;
    std::vector<ScanHit> found;
    for (; t < tasks.size() && tasks[t].hypothesis == i; ++t) mergeStretch(found, results[t]);
    if (found.empty()) continue;
    const ModeScan& m = *scans[static_cast<size_t>(h.modeIndex)];
    for (ScanHit& hit : found) refineEdges(raw, m, h.beaconFrames, hit);
    std::stable_sort(found.begin(), found.end(), [](const ScanHit& a, const ScanHit& b) {
      return a.firstFrame < b.firstFrame;
    });
    dropMisreadings(found, h.hopFrames);
    splitHandOvers(found, h.beaconFrames);
    for (const ScanHit& hit : found) {
      AnyHit any;
      any.hit = hit;
      any.payloadBits = h.bits;
      any.mode = h.mode;
      float best = -std::numeric_limits<float>::infinity();
      for (size_t j = first; j < t; ++j) {
        const StretchResult& r = results[j];
        if (!r.decoded || std::memcmp(r.payload, hit.payload, sizeof r.payload) != 0) continue;
        if (r.firstFrame < hit.stretchFirst || r.lastFrame > hit.stretchLast) continue;
        best = std::max(best, margins[j]);
      }
      any.margin = std::isfinite(best) ? best : 0.0f;
      const int64_t from = std::max<int64_t>(hit.firstFrame, 0);
      const int64_t to = std::min<int64_t>(hit.lastFrame + 1, frameCount);
      const int64_t n = std::max<int64_t>(to - from, 0);
      const double mean = meanOf(bandEnergy(raw, *m.stream, from, to), n, 0, n) /
                          std::min<int32_t>(channelCount, kMaxChannels);
      any.levelDb = static_cast<float>(10.0 * std::log10(mean));
      all.push_back(any);
    }
  }
  // More hypotheses, more chances for noise to pass one: a search of more
  // than one length and mode keeps only hits that pass the confidence test
  // by kAnyLeastMargin (a chord passed as an 8-bit audible beacon by 0.04),
  // kAnyLeastAudibleMargin in the audible modes; and none whose frames show
  // another mode's slot timing plainly and not its own (a beacon cut short
  // after a few of its slots read in a mode of shorter slots).
  auto otherTimingOf = [&](const AnyHit& h) {
    const size_t band = static_cast<size_t>(modeBand(h.mode));
    if (bands[band].size() < 2) return false;
    const ModeScan* own = nullptr;
    for (const ModeScan* m : bands[band]) {
      if (m->mode == h.mode) own = m;
    }
    const int64_t n = std::max<int64_t>(h.hit.lastFrame + 1 - h.hit.firstFrame, 0);
    return otherTimingHeard(bandEnergy(raw, *streams[band], h.hit.firstFrame, h.hit.lastFrame + 1),
                            n, *own, bands[band]);
  };
  if (lengths.size() * modes.size() > 1) {
    const size_t before = all.size();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const AnyHit& h) {
                               if (h.margin < (isAudibleMode(h.mode) ? kAnyLeastAudibleMargin
                                                                     : kAnyLeastMargin))
                                 return true;
                               return params.pruneModes && params.readTimings && otherTimingOf(h);
                             }),
              all.end());
    st.hypothesesDropped += static_cast<int32_t>(before - all.size());
  }
  st.hypothesesDropped += resolveHypotheses(all);
  hits = std::move(all);
  return kResultOk;
}

}  // namespace tonebeacon
