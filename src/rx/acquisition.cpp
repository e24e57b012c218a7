// Beacon acquisition: the tables of an attempt, the coarse search, the pilot
// alignment, the channel consensus and the detection check.
#include "rx/acquisition.h"

#include <algorithm>
#include <cmath>

namespace tonebeacon {
namespace rx {

namespace {

// Magnitudes of the window of `length` samples at position (truncated,
// kept inside the channel).
void windowMagnitudes(const SampleVector& channel, float position, int32_t length,
                      const float* bins, int binCount, float* out) {
  const Eigen::Index start = windowStart(position, channel.size(), length);
  toneMagnitudesInto(channel.data() + start, length, bins, binCount, out);
}

}  // namespace

void rebuildBins(AttemptTables& t) {
  // (tone / rate) x window: cycles per window.
  for (int j = 0; j < 2; ++j) t.pilotBins[j] = (t.allTones[j] / t.fs) * t.window;
  for (int j = 0; j < kDataTones; ++j) t.dataBins[j] = (t.allTones[2 + j] / t.fs) * t.window;
  t.allBins[0] = t.pilotBins[0];
  t.allBins[1] = t.pilotBins[1];
  for (int j = 0; j < kDataTones; ++j) t.allBins[2 + j] = t.dataBins[j];
}

bool buildAttemptTables(const BeaconCodec& codec, AttemptTables& t) {
  const int count = std::clamp(codec.channelCount, 0, kMaxChannels);
  ChannelView all;
  all.count = codec.channelCount;
  for (int k = 0; k < count; ++k) {
    all.channel[k] = &codec.channels[k];
    all.recorded[k] = k;
  }
  return buildAttemptTables(codec, all, t);
}

bool buildAttemptTables(const BeaconCodec& codec, const ChannelView& view, AttemptTables& t) {
  t = AttemptTables{};
  t.view = view;
  t.fs = static_cast<float>(codec.sampleRate);
  t.window = t.fs * codec.symbolSeconds;
  t.gap = t.fs * codec.guardSeconds;
  t.rounded = std::round(t.window);  // halves away from zero
  t.windowLength = truncToInt(t.window);
  t.channelCount = view.count;
  const bool inUse = t.channelCount >= 1 && t.channelCount <= kMaxChannels;
  t.length = inUse ? static_cast<int32_t>(t.channel(0).size()) : 0;
  for (int j = 0; j < kToneCount; ++j) t.allTones[j] = static_cast<float>(codec.toneHz[j]);
  rebuildBins(t);
  if (!inUse) return false;
  if (t.windowLength < 1 || !(t.gap >= 0.0f)) return false;
  // Every channel in use must hold more than one window beyond the rounded
  // window, or the
  // search segment would hold no full window.
  const Eigen::Index searchOffset = static_cast<Eigen::Index>(t.rounded);
  for (int k = 0; k < t.channelCount; ++k) {
    if (t.channel(k).size() - searchOffset <= t.windowLength) return false;
  }
  return true;
}

namespace {

bool searchWithCache(const BeaconCodec& codec, const AttemptTables& t, Acquisition& acq,
                     SearchEnergyCache* cache, const int* recorded) {
  const int channelCount = t.channelCount;
  const float n = static_cast<float>(t.length);
  const float factor = (t.window * 4.0f) * (1.0f / n) + 0.5f;
  // About half the buffer plus three windows: one recording length plus three windows.
  const float searchLength = std::round(n * factor - t.rounded);
  const Eigen::Index offset = static_cast<Eigen::Index>(t.rounded);
  const float* segments[kMaxChannels] = {};
  Eigen::Index segmentLength = std::max<Eigen::Index>(0, truncToInt(searchLength));
  for (int k = 0; k < channelCount; ++k) {
    segments[k] = t.channel(k).data() + offset;
    // The segment never runs past the buffer, whatever the lengths.
    segmentLength = std::min<Eigen::Index>(segmentLength, t.channel(k).size() - offset);
  }
  bool cached = cache != nullptr && cache->pilot0 == codec.toneHz[0] &&
                cache->pilot1 == codec.toneHz[1] && cache->offset == offset &&
                cache->segmentLength == segmentLength;
  for (int k = 0; k < channelCount && cached; ++k) cached = cache->valid[recorded[k]];
  if (cached) {
    for (int k = 0; k < channelCount; ++k) {
      SearchEnergy& scan = acq.searchEnergy[k];
      std::swap(scan, cache->scans[recorded[k]]);
      cache->valid[recorded[k]] = false;  // until the attempt gives it back
      scan.samples = segments[k];         // the same samples, in this attempt's buffer
    }
  } else {
    if (cache != nullptr) {
      *cache = SearchEnergyCache{};
      cache->pilot0 = codec.toneHz[0];
      cache->pilot1 = codec.toneHz[1];
      cache->offset = offset;
      cache->segmentLength = segmentLength;
    }
    scanPilotEnergy(segments, channelCount, segmentLength, codec.sampleRate, codec.symbolSeconds,
                    codec.toneHz[0], codec.toneHz[1], acq.searchEnergy.data(), nullptr);
  }
  for (int k = 0; k < channelCount; ++k) {
    const SearchEnergy& e = acq.searchEnergy[k];
    if (e.size == 0) return false;
    const int32_t start = truncToInt(static_cast<float>(e.peak) + t.rounded);
    acq.pilotStart[k] = static_cast<float>(std::max<int32_t>(start, 0));
  }
  for (int k = channelCount; k < kMaxChannels; ++k) acq.pilotStart[k] = acq.pilotStart[0];
  return true;
}

}  // namespace

bool coarseSearch(const BeaconCodec& codec, const AttemptTables& t, Acquisition& acq) {
  return searchWithCache(codec, t, acq, nullptr, nullptr);
}

bool coarseSearch(const BeaconCodec& codec, const AttemptTables& t, Acquisition& acq,
                  SearchEnergyCache& cache, const int* recorded) {
  return searchWithCache(codec, t, acq, &cache, recorded);
}

void releaseSearchEnergies(const AttemptTables& t, Acquisition& acq, SearchEnergyCache& cache,
                           const int* recorded) {
  for (int k = 0; k < t.channelCount; ++k) {
    if (acq.searchEnergy[k].size == 0) continue;
    std::swap(cache.scans[recorded[k]], acq.searchEnergy[k]);
    cache.valid[recorded[k]] = true;
  }
}

bool isNonPilotWindow(const BeaconCodec& codec, const AttemptTables& t, const SampleVector& channel,
                      float position) {
  float m[kToneCount];
  windowMagnitudes(channel, position, t.windowLength, t.allBins.data(), kToneCount, m);
  const int a = firstMaxIndex(m, kToneCount);
  m[a] = m[firstMinIndex(m, kToneCount)];
  const int b = firstMaxIndex(m, kToneCount);
  auto isPilot = [&](int index) {
    const int32_t hz = truncToInt(t.allTones[index]);
    return hz == codec.toneHz[0] || hz == codec.toneHz[1];
  };
  return !(isPilot(a) && isPilot(b));
}

void alignPilots(const BeaconCodec& codec, const AttemptTables& t, Acquisition& acq) {
  const float sw = t.window;
  const float gw = t.gap;
  const float half = static_cast<float>(t.length / 2);
  for (int k = 0; k < t.channelCount; ++k) {
    const SampleVector& channel = t.channel(k);
    float s = acq.pilotStart[k];
    // The previous slot, taken in the second copy when it would start before 0.
    const float base = s - sw - gw >= 0.0f ? s : s + half;
    const bool prevBad = isNonPilotWindow(codec, t, channel, base - sw - gw);
    const bool nextBad = isNonPilotWindow(codec, t, channel, sw + s + gw);
    if (!prevBad && !nextBad) {
      acq.pilotSuspect[k] = 1;  // three pilot-like slots in a row
    } else if (prevBad && !nextBad) {
      s = gw + sw + s;  // s was the first pilot: move to the second
    } else if (prevBad && nextBad) {
      acq.pilotSuspect[k] = 1;
      if (sw * 2.0f + s + gw * 2.0f > half) {
        acq.pilotSuspect[k] = 0;
        s = gw + sw + s;
      }
      if (s - sw * 2.0f - gw * 2.0f < 0.0f) acq.pilotSuspect[k] = 0;
    }
    acq.pilotStart[k] = s;
  }
}

void reconcileChannels(const BeaconCodec& /*codec*/, const AttemptTables& t, Acquisition& acq) {
  const auto& p = acq.pilotStart;
  const float largest = std::max(std::max(p[0], p[1]), std::max(p[2], p[3]));
  const float smallest = std::min(std::min(p[0], p[1]), std::min(p[2], p[3]));
  if (largest - smallest > t.rounded) {
    float mean[kMaxChannels];
    for (int k = 0; k < kMaxChannels; ++k) {
      if (k < t.channelCount) {
        float m[2];
        windowMagnitudes(t.channel(k), p[k], t.windowLength, t.pilotBins.data(), 2, m);
        mean[k] = (m[0] + m[1]) / 2.0f;
      } else {
        mean[k] = mean[0];
      }
    }
    const int q = firstMaxIndex(mean, kMaxChannels);
    const float chosen = static_cast<float>(truncToInt(p[q]));
    acq.pilotStart.fill(chosen);
  }
  for (int k = t.channelCount; k < kMaxChannels; ++k) acq.pilotStart[k] = 0.0f;
}

bool checkDetection(BeaconCodec& codec, const AttemptTables& t, const Acquisition& acq) {
  const int channelCount = t.channelCount;
  codec.channelQuality.resize(channelCount);
  bool pass = true;
  const int64_t period = t.length / 2;  // one recording: the buffer repeats after it
  for (int k = 0; k < channelCount; ++k) {
    const SearchEnergy& e = acq.searchEnergy[k];
    const int64_t size = e.size;
    // An index past the energy vector is taken one recording length earlier,
    // where the same window lies (the buffer holds the recording twice); one
    // before its start (a position before the rounded window) one recording
    // length later.
    // Wrapping by the vector's own length instead would land on another part
    // of the beacon: the aligned position of a beacon whose pilots open the
    // recording can lie up to a slot past the vector's end.
    auto wrap = [size, period](int32_t j) {
      int64_t index = j;
      if (index < 0 && period > 0) index += ((-index - 1) / period + 1) * period;
      if (index >= size && period > 0) {
        const int64_t lowered = index - ((index - size) / period + 1) * period;
        if (lowered >= 0) index = lowered;
      }
      return ((index % size) + size) % size;  // never outside, whatever the lengths
    };
    const float offset = acq.pilotStart[k] - t.rounded;
    const float pilot = e.at(wrap(truncToInt(offset)));
    const float reference = e.at(wrap(truncToInt(offset + t.window * 3.0f)));
    codec.channelQuality[k] = pilot / reference;
    if (codec.channelQuality[k] < 8.5f || acq.pilotSuspect[k] != 0) pass = false;
  }
  return pass;
}

}  // namespace rx
}  // namespace tonebeacon
