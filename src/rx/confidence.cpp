// The confidence test: a frame whose check bits pass counts as a beacon only
// when the attempt's measurements show one. Check bits alone pass one frame
// in 128 or 256 drawn from noise, and every frame of a stretch of silence
// (the all-zero frame has zero check bits).
#include "rx/confidence.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tonebeacon {
namespace rx {

std::vector<int32_t> reencodeFrame(const BeaconCodec& codec, const SampleVector& decoded) {
  const int32_t steps = codec.profile.tailedFrameBits;
  const int32_t states = static_cast<int32_t>(codec.trellisOutput.rows());
  std::vector<int32_t> coded(2 * static_cast<size_t>(std::max(steps, 0)), 0);
  int32_t state = 0;
  for (int32_t t = 0; t < steps && t < decoded.size(); ++t) {
    const int b = decoded[t] != 0.0f ? 1 : 0;
    if (state < 0 || state >= states) break;
    const int symbol = static_cast<int>(codec.trellisOutput(state, b));
    coded[2 * t] = (symbol >> 1) & 1;
    coded[2 * t + 1] = symbol & 1;
    state = static_cast<int32_t>(codec.trellisNext(state, b));
  }
  return coded;
}

DecodeEvidence measureEvidence(const BeaconCodec& codec, const AttemptTables& t,
                               const Acquisition& acq, const SampleVector& softBits,
                               const SymbolMeasures& measures, const SampleVector& decoded,
                               float finalMetric) {
  DecodeEvidence ev;
  const int32_t symbols = codec.profile.symbolCount > 0 ? codec.profile.symbolCount : 0;
  ev.symbols = symbols;
  ev.distance = finalMetric;
  ev.codedBits = 6 * symbols;

  // The pilots' level: the data tones of a beacon are sent as loud.
  float pilot = 0.0f;
  for (int k = 0; k < t.channelCount; ++k) {
    const SampleVector& channel = t.channel(k);
    const Eigen::Index start = windowStart(acq.pilotStart[k], channel.size(), t.windowLength);
    float m[2];
    toneMagnitudesInto(channel.data() + start, t.windowLength, t.pilotBins.data(), 2, m);
    pilot = std::max(pilot, std::max(m[0], m[1]));
  }
  ev.pilotMagnitude = pilot;

  // Both pilot slots, the aligned one and the one before it, must sound the
  // pilots above the data tones (summed over the channels: a loopback holds
  // one pilot per channel). A decode read a slot or two off the beacon's
  // start passes its check bits far more often than chance: a frame read
  // two slots late is the frame shifted by one bit.
  ev.pilotContrast = std::numeric_limits<float>::infinity();
  const float slot = t.window + t.gap;
  const float half = static_cast<float>(t.length / 2);
  for (const float back : {0.0f, slot}) {
    float sum[kToneCount] = {};
    for (int k = 0; k < t.channelCount; ++k) {
      const SampleVector& channel = t.channel(k);
      float position = acq.pilotStart[k] - back;
      if (position < 0.0f) position += half;
      const Eigen::Index start = windowStart(position, channel.size(), t.windowLength);
      float m[kToneCount];
      toneMagnitudesInto(channel.data() + start, t.windowLength, t.allBins.data(), kToneCount, m);
      for (int j = 0; j < kToneCount; ++j) sum[j] += m[j];
    }
    float data = 0.0f;
    for (int j = 2; j < kToneCount; ++j) data += sum[j];
    data /= static_cast<float>(kDataTones);
    const float weaker = std::min(sum[0], sum[1]);
    const float contrast = data > 0.0f ? weaker / data : (weaker > 0.0f ? 1e6f : 0.0f);
    ev.pilotContrast = std::min(ev.pilotContrast, contrast);
  }

  const std::vector<int32_t> coded = reencodeFrame(codec, decoded);
  double logContrast = 0.0;
  for (int32_t i = 0; i < symbols; ++i) {
    if (!(measures.peaks[i] > kSilentSymbolLevel * pilot)) ++ev.silentSymbols;
    int value = 0;
    for (int b = 0; b < 6; ++b) {
      const float soft = softBits[6 * i + b];
      if (soft != 0.0f && soft != 1.0f) ++ev.erasedBits;
      value = 2 * value + coded[static_cast<size_t>(b) * symbols + i];
    }
    int row = 0;
    int column = 0;
    symbolTones(value, row, column);
    const float* s = measures.scores.data() + static_cast<size_t>(i) * kDataTones;
    const int expected[2] = {row, 8 + column};
    for (int g = 0; g < 2; ++g) {
      const float* group = s + 8 * g;
      const int strongest = firstMaxIndex(group, 8);
      if (strongest == expected[g] - 8 * g) ++ev.matchedGroups;
      if (group[strongest] > kContradiction * group[expected[g] - 8 * g]) ++ev.contradictedGroups;
      float others = 0.0f;
      for (int j = 0; j < 8; ++j) {
        if (j != expected[g] - 8 * g) others += group[j];
      }
      others /= 7.0f;
      const float mine = group[expected[g] - 8 * g];
      const double ratio = others > 0.0f ? mine / others : (mine > 0.0f ? 1e6 : 1.0);
      logContrast += std::log2(std::clamp(ratio, 1.0 / 64.0, 64.0));
    }
  }
  ev.meanLogContrast = symbols > 0 ? static_cast<float>(logContrast / (2.0 * symbols)) : 0.0f;

  // The pilots in the first two or the last two data windows, as loud as the
  // data tones decoded there: the frame was read two slots early or late
  // (another beacon's pilots at the aligned place), and is the beacon's
  // frame shifted by one bit.
  if (symbols >= 4) {
    const float n = static_cast<float>(t.length);
    auto pilotsInData = [&](int32_t i) {
      float pilotsSum[2] = {}, decodedSum = 0.0f;
      int value = 0;
      for (int b = 0; b < 6; ++b) value = 2 * value + coded[static_cast<size_t>(b) * symbols + i];
      int row = 0;
      int column = 0;
      symbolTones(value, row, column);
      const float bins[4] = {t.pilotBins[0], t.pilotBins[1], t.dataBins[row],
                             t.dataBins[8 + column]};
      for (int k = 0; k < t.channelCount; ++k) {
        const SampleVector& channel = t.channel(k);
        float position = acq.pilotStart[k] + static_cast<float>(i + 1) * slot;
        if (t.window + position > n) position -= half;
        const Eigen::Index start = windowStart(position, channel.size(), t.windowLength);
        float m[4];
        toneMagnitudesInto(channel.data() + start, t.windowLength, bins, 4, m);
        pilotsSum[0] += m[0];
        pilotsSum[1] += m[1];
        decodedSum += 0.5f * (m[2] + m[3]);
      }
      return std::min(pilotsSum[0], pilotsSum[1]) >= kPilotsInDataLevel * decodedSum;
    };
    ev.pilotsInData = (pilotsInData(0) && pilotsInData(1)) ||
                      (pilotsInData(symbols - 2) && pilotsInData(symbols - 1));
  }
  return ev;
}

bool isPayloadSendable(const CodeProfile& profile, const BitVector& payloadBits) {
  auto value = [&](int first, int count) {
    int64_t v = 0;
    for (int i = first; i < first + count; ++i) v = 2 * v + (payloadBits[i] != 0 ? 1 : 0);
    return v;
  };
  const int32_t bits = static_cast<int32_t>(payloadBits.size());
  const PayloadLayout* layout = findPayloadLayout(static_cast<uint32_t>(profile.payloadBits));
  if (layout == nullptr || bits < profile.payloadBits) return true;
  if (layout->kind == LayoutKind::kDigitPairs) return value(0, 10) <= 999 && value(10, 10) <= 999;
  if (layout->kind == LayoutKind::kNumber) return value(0, profile.payloadBits) <= 99999999;
  return true;
}

bool isConfident(const DecodeEvidence& ev) {
  if (ev.symbols <= 0) return false;
  if (ev.silentSymbols > 0) return false;
  if (!(ev.meanLogContrast >= kLeastMeanLogContrast)) return false;
  if (!(ev.pilotContrast >= kLeastPilotContrast)) return false;
  if (ev.pilotsInData) return false;
  const int32_t groups = 2 * ev.symbols;
  return 3 * ev.matchedGroups >= 2 * groups && 16 * ev.contradictedGroups <= groups;
}

}  // namespace rx
}  // namespace tonebeacon
