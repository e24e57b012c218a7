// Doppler search: 25 trial shifts of the pilot pair at the aligned pilot
// position; the best one gives the speed and rescales the tones.
#include <cmath>

#include "rx/acquisition.h"

namespace tonebeacon {
namespace rx {

std::array<float, kDopplerTrials> dopplerShifts() {
  // Linear steps from -0.006 to 0.006 (Eigen's spacing, so the values are
  // those of the reference arithmetic), squared, scaled by 100, sign kept:
  // the trials crowd towards 0.
  const SampleVector x = SampleVector::LinSpaced(kDopplerTrials, -0.006f, 0.006f);
  std::array<float, kDopplerTrials> shifts{};
  for (int i = 0; i < kDopplerTrials; ++i) {
    const float y = std::pow(x[i], 2.0f) * 100.0f;
    shifts[i] = i <= kUnshiftedTrial ? -y : y;
  }
  return shifts;
}

DopplerTrials buildDopplerTrials(const BeaconCodec& codec, const AttemptTables& t) {
  const auto shifts = dopplerShifts();
  DopplerTrials trials{};
  for (int j = 0; j < 2; ++j) {
    const float tone = static_cast<float>(codec.toneHz[j]);
    for (int i = 0; i < kDopplerTrials; ++i) {
      trials[j][i] = (((1.0f + shifts[i]) * tone) / t.fs) * t.window;
    }
  }
  return trials;
}

float speedFromShift(float shift) {
  // 1 - s in single precision; division and product in double.
  const float denominator = 1.0f - shift;
  return static_cast<float>(343.6 / static_cast<double>(denominator) * static_cast<double>(shift));
}

int searchDoppler(BeaconCodec& codec, AttemptTables& t, const Acquisition& acq,
                  const DopplerTrials& trials, float* speed) {
  int best = kUnshiftedTrial;
  float bestMean = 0.0f;
  for (int i = 0; i < kDopplerTrials; ++i) {
    const float bins[2] = {trials[0][i], trials[1][i]};
    float v[2] = {0.0f, 0.0f};
    for (int k = 0; k < t.channelCount; ++k) {
      const SampleVector& channel = t.channel(k);
      const Eigen::Index start = windowStart(acq.pilotStart[k], channel.size(), t.windowLength);
      float m[2];
      toneMagnitudesInto(channel.data() + start, t.windowLength, bins, 2, m);
      if (k == 0) {
        v[0] = m[0];
        v[1] = m[1];
      } else {
        v[0] = v[0] + m[0];
        v[1] = v[1] + m[1];
      }
    }
    const float mean = (v[0] + v[1]) / 2.0f;
    if (!(bestMean >= mean)) {  // the first strict maximum wins
      best = i;
      bestMean = mean;
    }
  }
  if (best == kUnshiftedTrial) {
    if (speed != nullptr) *speed = 0.0f;
    return best;
  }
  const float shift = dopplerShifts()[best];
  if (speed != nullptr) *speed = speedFromShift(shift);
  const float scale = shift + 1.0f;
  for (int j = 2; j < kToneCount; ++j) t.allTones[j] = t.allTones[j] * scale;
  for (int j = 0; j < 2; ++j) {
    codec.toneHz[j] = truncToInt(static_cast<float>(codec.toneHz[j]) * scale);
    t.allTones[j] = static_cast<float>(codec.toneHz[j]);
  }
  rebuildBins(t);
  return best;
}

}  // namespace rx
}  // namespace tonebeacon
