// What a recording that does not decode shows of a beacon: one
// loudspeaker's tones without the other's (a dead loudspeaker, a host that
// recorded one channel of the file).
#include <algorithm>
#include <cmath>
#include <vector>

#include "rx/attempts.h"

namespace tonebeacon {
namespace rx {

namespace {

// The live group's strongest tone stands, on average, three times or more
// above the rest of its group (mean log2 contrast 1.5; 2 to 3 in the short
// mode, whose narrow windows let neighbouring tones leak, 5 and more in
// the others): a tone in every slot.
constexpr float kHeardGroupContrast = 1.5f;
// The live side's pilot sounds about as loud as its data tones; the silent
// side's pilot bin holds the other pilot's leakage, up to a quarter of it in
// the short mode.
constexpr float kHeardPilotLevel = 0.25f;
constexpr float kSilentPilotLevel = 0.5f;
// A beacon's tones sound in their slots alone: the live group's tones in
// the pilot slots, and its pilot in the data slots, stay well below their
// level where they sound; steady tones are as loud everywhere (about 1).
constexpr float kSteadyLevel = 0.5f;

}  // namespace

HeardSide heardSide(const BeaconCodec& like, const SampleVector* channels, int count,
                    Eigen::Index n, int32_t payloadBits) {
  if (count < 1) return HeardSide::kUnknown;
  BeaconCodec trial;
  constructCodec(trial, like.mode);
  trial.sampleRate = like.sampleRate;
  trial.channelCount = std::min(count, kMaxChannels);
  for (int k = 0; k < trial.channelCount; ++k) {
    if (channels[k].size() < n) return HeardSide::kUnknown;
    trial.channels[k] = channels[k].head(n);
  }
  prepareForDecoding(trial, payloadBits);
  AttemptTables t;
  Acquisition acq;
  if (!buildAttemptTables(trial, t) || !coarseSearch(trial, t, acq)) return HeardSide::kUnknown;
  alignPilots(trial, t, acq);
  reconcileChannels(trial, t, acq);
  const int32_t symbols = trial.profile.symbolCount;
  if (symbols < 4) return HeardSide::kUnknown;

  const float slot = t.window + t.gap;
  const float length = static_cast<float>(t.length);
  const float half = static_cast<float>(t.length / 2);
  // A position of the doubled buffer whose window lies inside it.
  auto inside = [&](float p) {
    while (p < 0.0f) p += half;
    while (p + t.window > length) p -= half;
    return p;
  };
  // Magnitudes of the bins (count of them), summed over the channels, in the
  // window at start(k) + offset of each channel k.
  auto measure = [&](float offset, const float* bins, int count, float* sum) {
    std::fill(sum, sum + count, 0.0f);
    for (int k = 0; k < t.channelCount; ++k) {
      const SampleVector& channel = t.channel(k);
      float m[kToneCount];
      const float at = inside(acq.pilotStart[k] + offset);
      toneMagnitudesInto(channel.data() + windowStart(at, channel.size(), t.windowLength),
                         t.windowLength, bins, count, m);
      for (int j = 0; j < count; ++j) sum[j] += m[j];
    }
  };
  for (int live = 0; live < 2; ++live) {
    const int dead = 1 - live;
    // The live pilot's two slots near the acquisition's position: with one
    // pilot alone the first pass's alignment, which looks for both, can
    // stop a slot or more off, or (in the short mode, whose slots have no
    // gap) anywhere on the two slots' plateau.
    float best = -1.0f, offset = 0.0f;
    const float step = t.window / 8.0f;
    for (float d = -2.5f * slot; d <= 2.5f * slot; d += step) {
      float now[2], before[2];
      measure(d, t.pilotBins.data(), 2, now);
      measure(d - slot, t.pilotBins.data(), 2, before);
      const float score = std::min(now[live], before[live]);
      if (score > best) {
        best = score;
        offset = d;
      }
    }
    if (!(best > 0.0f)) continue;
    float pilots[2][kToneCount];
    measure(offset, t.allBins.data(), kToneCount, pilots[0]);
    measure(offset - slot, t.allBins.data(), kToneCount, pilots[1]);
    double level[2] = {}, contrast[2] = {}, quiet = 0.0, pilotInData = 0.0;
    std::vector<int> tones;
    float sum[kToneCount];
    for (int32_t i = 0; i < symbols; ++i) {
      measure(offset + static_cast<float>(i + 1) * slot, t.allBins.data(), kToneCount, sum);
      pilotInData += sum[live];
      for (int g = 0; g < 2; ++g) {
        const float* group = sum + 2 + 8 * g;
        const int strongest = firstMaxIndex(group, 8);
        float others = 0.0f;
        for (int j = 0; j < 8; ++j) others += j != strongest ? group[j] : 0.0f;
        others /= 7.0f;
        const double ratio = others > 0.0f ? group[strongest] / others : 64.0;
        level[g] += group[strongest];
        contrast[g] += std::log2(std::clamp(ratio, 1.0 / 64.0, 64.0));
        if (g == live) {
          tones.push_back(strongest);
          const int tone = 2 + 8 * g + strongest;
          quiet += 0.5 * (pilots[0][tone] + pilots[1][tone]);
        }
      }
    }
    const double liveLevel = level[live] / symbols;
    const double deadLevel = level[dead] / symbols;
    const float livePilot = std::min(pilots[0][live], pilots[1][live]);
    const float deadPilot = std::max(pilots[0][dead], pilots[1][dead]);
    if (deadLevel < kLeastGroupLevel * liveLevel &&
        contrast[live] / symbols >= kHeardGroupContrast &&
        livePilot >= kHeardPilotLevel * liveLevel && deadPilot < kSilentPilotLevel * livePilot &&
        quiet < kSteadyLevel * level[live] && pilotInData / symbols < kSteadyLevel * livePilot) {
      return live == 0 ? HeardSide::kLeftOnly : HeardSide::kRightOnly;
    }
  }
  return HeardSide::kUnknown;
}

}  // namespace rx
}  // namespace tonebeacon
