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
  // Magnitudes of every tone of the grid, summed over the channels, in the
  // window at position(k) of each channel k.
  auto measure = [&](auto position, float* sum) {
    std::fill(sum, sum + kToneCount, 0.0f);
    for (int k = 0; k < t.channelCount; ++k) {
      const SampleVector& channel = trial.channels[k];
      float m[kToneCount];
      toneMagnitudesInto(channel.data() + windowStart(position(k), channel.size(), t.windowLength),
                         t.windowLength, t.allBins.data(), kToneCount, m);
      for (int j = 0; j < kToneCount; ++j) sum[j] += m[j];
    }
  };
  double level[2] = {}, contrast[2] = {};
  std::vector<int> tones[2];
  float sum[kToneCount];
  for (int32_t i = 0; i < symbols; ++i) {
    measure(
        [&](int k) {
          float at = acq.pilotStart[k] + static_cast<float>(i + 1) * slot;
          return at + t.window > length ? at - half : at;
        },
        sum);
    for (int g = 0; g < 2; ++g) {
      const float* group = sum + 2 + 8 * g;
      const int strongest = firstMaxIndex(group, 8);
      float others = 0.0f;
      for (int j = 0; j < 8; ++j) others += j != strongest ? group[j] : 0.0f;
      others /= 7.0f;
      const double ratio = others > 0.0f ? group[strongest] / others : 64.0;
      level[g] += group[strongest];
      contrast[g] += std::log2(std::clamp(ratio, 1.0 / 64.0, 64.0));
      tones[g].push_back(strongest);
    }
  }
  measure([&](int k) { return acq.pilotStart[k]; }, sum);
  const float pilot[2] = {sum[0], sum[1]};
  for (int live = 0; live < 2; ++live) {
    const int dead = 1 - live;
    const double liveLevel = level[live] / symbols;
    const double deadLevel = level[dead] / symbols;
    if (deadLevel < kLeastGroupLevel * liveLevel &&
        contrast[live] / symbols >= kHeardGroupContrast && !tonesRepeat(tones[live]) &&
        pilot[live] >= kHeardPilotLevel * liveLevel &&
        pilot[dead] < kSilentPilotLevel * pilot[live]) {
      return live == 0 ? HeardSide::kLeftOnly : HeardSide::kRightOnly;
    }
  }
  return HeardSide::kUnknown;
}

}  // namespace rx
}  // namespace tonebeacon
