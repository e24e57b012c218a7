// The confidence test: a frame whose check bits pass counts as a beacon only
// when the attempt's measurements show one. Check bits alone pass one frame
// in 128 or 256 drawn from noise, and every frame of a stretch of silence
// (the all-zero frame has zero check bits).
#include "rx/confidence.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture/platform/os.h"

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

bool tonesRepeat(const std::vector<int>& tones) {
  int counts[8] = {};
  for (const int tone : tones) ++counts[tone & 7];
  std::sort(counts, counts + 8);
  return 4 * (counts[7] + counts[6]) > 3 * static_cast<int>(tones.size());
}

GroupLevels measureGroupLevels(const BeaconCodec& /*codec*/, const AttemptTables& t,
                               const Acquisition& acq, int group, const std::vector<int>& tones,
                               bool quiet) {
  GroupLevels levels;
  const float slot = t.window + t.gap;
  const float n = static_cast<float>(t.length);
  const float half = static_cast<float>(t.length / 2);
  const int32_t w = t.windowLength;
  // The steady comparison through a Hann window: other steady tones of the
  // grid, 97 Hz away, leak into a plain window's bin by an amount that
  // changes with the window's position.
  std::vector<float> hann;
  if (quiet) {
    hann.resize(static_cast<size_t>(w));
    for (int32_t i = 0; i < w; ++i) {
      hann[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * os::kPi * (i + 0.5) / w));
    }
  }
  // A window across the junction of the doubled buffer holds two ends of
  // the recording: a steady tone's phase jumps there (a beacon's period
  // joins seamlessly), so the steady comparison leaves such windows out.
  auto acrossJunction = [&](float position) {
    const float start = std::floor(position);
    return start < half && start + static_cast<float>(w) > half;
  };
  // The windows and their bins first, then their magnitudes all at once
  // (each its own recurrence), summed in the order of the windows.
  std::vector<const float*> plain, steady, pilot;
  std::vector<float> plainBins, steadyBins;
  for (size_t i = 0; i < tones.size(); ++i) {
    const float bin = t.dataBins[8 * group + tones[i]];
    for (int k = 0; k < t.channelCount; ++k) {
      const SampleVector& channel = t.channel(k);
      float at = acq.pilotStart[k] + static_cast<float>(i + 1) * slot;
      if (at + slot > n) at -= half;
      const float* x = channel.data() + windowStart(at, channel.size(), w);
      plain.push_back(x);
      plainBins.push_back(bin);
      if (!quiet || acrossJunction(at)) continue;
      // The second pilot slot: two slots after the last data tone, where a
      // room's echo of it has faded most; the first when the second lies
      // across the junction.
      float pilotSlot = acq.pilotStart[k];
      if (acrossJunction(pilotSlot))
        pilotSlot = pilotSlot >= slot ? pilotSlot - slot : pilotSlot - slot + half;
      steady.push_back(x);
      pilot.push_back(channel.data() + windowStart(pilotSlot, channel.size(), w));
      steadyBins.push_back(bin);
    }
  }
  std::vector<float> plainLevels(plain.size()), steadyLevels(steady.size()),
      pilotLevels(pilot.size());
  toneMagnitudesEach(plain.data(), plainBins.data(), static_cast<int>(plain.size()), w, nullptr,
                     plainLevels.data());
  toneMagnitudesEach(steady.data(), steadyBins.data(), static_cast<int>(steady.size()), w,
                     hann.data(), steadyLevels.data());
  toneMagnitudesEach(pilot.data(), steadyBins.data(), static_cast<int>(pilot.size()), w,
                     hann.data(), pilotLevels.data());
  double inWindows = 0.0, steadyWindows = 0.0, steadyPilotSlot = 0.0;
  for (const float m : plainLevels) inWindows += m;
  for (size_t i = 0; i < steady.size(); ++i) {
    steadyWindows += steadyLevels[i];
    steadyPilotSlot += pilotLevels[i];
  }
  levels.window = tones.empty() ? 0.0f : static_cast<float>(inWindows / tones.size());
  if (quiet) {
    levels.quiet = steadyWindows > 0.0 ? static_cast<float>(steadyPilotSlot / steadyWindows) : 1.0f;
  }
  return levels;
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
  const int32_t payloadBits = std::max(codec.profile.payloadBits, 0);
  for (int32_t b = 0; b < payloadBits && b < decoded.size(); ++b)
    ev.payloadBits.push_back(decoded[b] != 0.0f ? 1 : 0);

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
  double groupContrast[2] = {};
  // The decoded tone of each group (0..7) at every symbol.
  std::vector<int> tones[2] = {std::vector<int>(static_cast<size_t>(symbols)),
                               std::vector<int>(static_cast<size_t>(symbols))};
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
    tones[0][static_cast<size_t>(i)] = row;
    tones[1][static_cast<size_t>(i)] = column;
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
      const double log = std::log2(std::clamp(ratio, 1.0 / 64.0, 64.0));
      logContrast += log;
      groupContrast[g] += log;
    }
  }
  ev.meanLogContrast = symbols > 0 ? static_cast<float>(logContrast / (2.0 * symbols)) : 0.0f;
  // Per symbol and group whose frame tone is not the strongest of the
  // channel that carries the group loudest: the channel whose score of the
  // frame's tone is over half of the sum, and its strongest tone of the
  // group over the loudest channel's.
  const int channels = measures.channelCount;
  if (channels > 1 &&
      measures.channelScores.size() == static_cast<size_t>(symbols) * channels * kDataTones) {
    for (int g = 0; g < 2; ++g) {
      float lowest = 1.0f;
      for (int32_t i = 0; i < symbols; ++i) {
        const int tone = 8 * g + tones[g][static_cast<size_t>(i)];
        const size_t first = static_cast<size_t>(i) * channels * kDataTones;
        double total = 0.0;
        float loudest = 0.0f;
        int loudestTone = -1;
        for (int k = 0; k < channels; ++k) {
          const size_t at = first + static_cast<size_t>(k) * kDataTones;
          total += measures.channelScores[at + tone];
          const float* m = measures.channelMagnitudes.data() + at + 8 * g;
          const int strongest = firstMaxIndex(m, 8);
          if (m[strongest] > loudest) {
            loudest = m[strongest];
            loudestTone = 8 * g + strongest;
          }
        }
        // The loudest channel's own strongest tone is the frame's: borne out.
        if (loudestTone == tone) continue;
        for (int k = 0; k < channels; ++k) {
          const size_t at = first + static_cast<size_t>(k) * kDataTones;
          if (!(2.0 * measures.channelScores[at + tone] > total) || !(loudest > 0.0f)) continue;
          const float* m = measures.channelMagnitudes.data() + at + 8 * g;
          lowest = std::min(lowest, m[firstMaxIndex(m, 8)] / loudest);
        }
      }
      ev.deciderLevel[g] = lowest;
    }
  }
  for (int g = 0; g < 2; ++g) {
    ev.groupLogContrast[g] = symbols > 0 ? static_cast<float>(groupContrast[g] / symbols) : 0.0f;
    ev.toneRepeats[g] = tonesRepeat(tones[g]);
    const GroupLevels levels = measureGroupLevels(codec, t, acq, g, tones[g], ev.toneRepeats[g]);
    ev.groupLevel[g] = levels.window;
    ev.quietLevel[g] = levels.quiet;
  }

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
  const float weaker = std::min(ev.groupLevel[0], ev.groupLevel[1]);
  const float louder = std::max(ev.groupLevel[0], ev.groupLevel[1]);
  if (!(weaker >= kLeastGroupLevel * louder)) return false;
  for (int g = 0; g < 2; ++g) {
    if (!(ev.groupLogContrast[g] >= kLeastGroupLogContrast)) return false;
    // Noise spreads a steady tone's ratio by about the floor over the tone.
    const float spread = kSteadySpread * std::exp2(-std::max(ev.groupLogContrast[g], 0.0f));
    const float q = ev.quietLevel[g];
    if (ev.toneRepeats[g] && q >= kSteadyLevels[0] - spread && q <= kSteadyLevels[1] + spread)
      return false;
  }
  if (!(ev.deciderLevel[0] >= kLeastDeciderLevel && ev.deciderLevel[1] >= kLeastDeciderLevel))
    return false;
  if (!(ev.pilotContrast >= kLeastPilotContrast)) return false;
  if (ev.pilotsInData) return false;
  const int32_t groups = 2 * ev.symbols;
  return 3 * ev.matchedGroups >= 2 * groups && 16 * ev.contradictedGroups <= groups;
}

}  // namespace rx
}  // namespace tonebeacon
