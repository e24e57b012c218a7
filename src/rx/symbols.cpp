// Symbol decisions: tone magnitudes per data symbol and channel, channel
// weights, the pair decision, erasures of weak tone groups, and the return
// to the encoder's bit order.
#include "rx/symbols.h"

#include <algorithm>
#include <vector>

namespace tonebeacon {
namespace rx {

namespace {

// A tone group whose strongest tone stands at least ten times above the
// group's floor is never erased. Without this a noise-free beacon loses good
// groups: its floors are set by leakage alone and vary by a factor of 30
// between tone pairs, so the best quality of the beacon can exceed 50 times
// that of a perfectly clear group. Whenever the best quality is below
// 50 x 100, every group the relative rule erases lies below 100 anyway, so
// noisy receptions decide exactly as without it.
constexpr float kClearGroupQuality = 100.0f;

// (largest / floor)^2 of one group of eight magnitudes.
float groupQuality(const float* g) {
  const float largest = g[firstMaxIndex(g, 8)];
  const float ratio = largest / floorLevel(Eigen::Map<const SampleVector>(g, 8));
  return ratio * ratio;
}

}  // namespace

SampleVector demodulateSymbols(const BeaconCodec& codec, const AttemptTables& t,
                               const Acquisition& acq) {
  return demodulateSymbols(codec, t, acq, nullptr);
}

SampleVector demodulateSymbols(const BeaconCodec& codec, const AttemptTables& t,
                               const Acquisition& acq, SymbolMeasures* measures) {
  const int32_t symbols = codec.profile.symbolCount > 0 ? codec.profile.symbolCount : 0;
  const int channelCount = t.channelCount;
  const float sw = t.window;
  const float gw = t.gap;
  const float n = static_cast<float>(t.length);
  const float half = static_cast<float>(t.length / 2);  // one recording length
  std::vector<float> rowQuality(static_cast<size_t>(symbols) * channelCount);
  std::vector<float> columnQuality(rowQuality.size());
  SampleVector softBits = SampleVector::Zero(6 * symbols);

  float e[kMaxChannels];
  for (int k = 0; k < channelCount; ++k) e[k] = (acq.pilotStart[k] + sw) + gw;
  if (measures != nullptr) {
    measures->scores.assign(static_cast<size_t>(symbols) * kDataTones, 0.0f);
    measures->peaks.assign(static_cast<size_t>(symbols), 0.0f);
    const size_t perChannel = static_cast<size_t>(symbols) * channelCount * kDataTones;
    measures->channelScores.assign(perChannel, 0.0f);
    measures->channelMagnitudes.assign(perChannel, 0.0f);
    measures->channelCount = channelCount;
  }

  for (int32_t i = 0; i < symbols; ++i) {
    // The windows of all channels are measured together.
    const float* windows[kMaxChannels];
    for (int k = 0; k < channelCount; ++k) {
      // A window that would run past the end of the doubled buffer is taken
      // one recording length earlier, where the same samples lie.
      const float position = sw + e[k] > n ? e[k] - half : e[k];
      const SampleVector& channel = t.channel(k);
      windows[k] = channel.data() + windowStart(position, channel.size(), t.windowLength);
    }
    float magnitudes[kMaxChannels][kDataTones];
    toneMagnitudesOfWindows(windows, channelCount, t.windowLength, t.dataBins.data(), kDataTones,
                            magnitudes[0]);
    float toneScores[kDataTones] = {};
    for (int k = 0; k < channelCount; ++k) {
      float* g = magnitudes[k];
      if (measures != nullptr) {
        float& peak = measures->peaks[i];
        for (int b = 0; b < kDataTones; ++b) peak = std::max(peak, g[b]);
        std::copy(g, g + kDataTones,
                  measures->channelMagnitudes.data() +
                      (static_cast<size_t>(i) * channelCount + k) * kDataTones);
      }
      for (int b = 0; b < kDataTones; ++b) g[b] = g[b] * codec.channelQuality[k];
      const float rq = groupQuality(g);
      const float cq = groupQuality(g + 8);
      rowQuality[i * channelCount + k] = rq;
      columnQuality[i * channelCount + k] = cq;
      for (int r = 0; r < 8; ++r) {
        const float rowScore = g[r] * rq;
        const float columnScore = g[8 + r] * cq;
        toneScores[r] = k == 0 ? rowScore : toneScores[r] + rowScore;
        toneScores[8 + r] = k == 0 ? columnScore : toneScores[8 + r] + columnScore;
        if (measures != nullptr) {
          float* mine = measures->channelScores.data() +
                        (static_cast<size_t>(i) * channelCount + k) * kDataTones;
          mine[r] = rowScore;
          mine[8 + r] = columnScore;
        }
      }
    }
    if (measures != nullptr) {
      std::copy(toneScores, toneScores + kDataTones, measures->scores.data() + i * kDataTones);
    }
    float pairScores[64];
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) pairScores[8 * r + c] = toneScores[r] + toneScores[8 + c];
    }
    const int best = firstMaxIndex(pairScores, 64);
    const int pattern = symbolPattern(best / 8, best % 8);
    for (int j = 0; j < 6; ++j) softBits[6 * i + j] = ((pattern >> (5 - j)) & 1) != 0 ? 1.0f : 0.0f;
    for (int k = 0; k < channelCount; ++k) e[k] = (e[k] + sw) + gw;
  }

  if (symbols == 0) return softBits;
  const float maxRow =
      rowQuality[firstMaxIndex(rowQuality.data(), static_cast<int>(rowQuality.size()))];
  const float maxColumn =
      columnQuality[firstMaxIndex(columnQuality.data(), static_cast<int>(columnQuality.size()))];
  // Compared in double; a NaN quality is weak too.
  auto weak = [](float quality, float best) {
    return !(best * 0.02 <= quality) && !(quality >= kClearGroupQuality);
  };
  // A group is erased only when no channel heard it clearly: with the
  // loudspeakers recorded apart (a digital loopback, a file), each channel
  // holds one group only, and the other channel's silence must not erase
  // what this one decided. An erased group takes the value of the last weak
  // channel, the last of them: with n channels n / (n + 1), formed as
  // (1 / (n + 1)) x n.
  const float erased =
      (1.0f / static_cast<float>(channelCount + 1)) * static_cast<float>(channelCount);
  for (int32_t i = 0; i < symbols; ++i) {
    bool rowsWeakEverywhere = true;
    bool columnsWeakEverywhere = true;
    for (int k = 0; k < channelCount; ++k) {
      rowsWeakEverywhere = rowsWeakEverywhere && weak(rowQuality[i * channelCount + k], maxRow);
      columnsWeakEverywhere =
          columnsWeakEverywhere && weak(columnQuality[i * channelCount + k], maxColumn);
    }
    if (rowsWeakEverywhere) {
      for (int b = 0; b < 3; ++b) softBits[6 * i + b] = erased;
    }
    if (columnsWeakEverywhere) {
      for (int b = 3; b < 6; ++b) softBits[6 * i + b] = erased;
    }
  }
  return softBits;
}

SampleVector toEncoderOrder(const SampleVector& softBits, int32_t symbolCount) {
  SampleVector soft(softBits.size());
  for (int32_t b = 0; b < 6; ++b) {
    for (int32_t i = 0; i < symbolCount; ++i) soft[b * symbolCount + i] = softBits[6 * i + b];
  }
  return soft;
}

}  // namespace rx
}  // namespace tonebeacon
