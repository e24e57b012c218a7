// Symbol decisions: soft bits from the tone magnitudes at the aligned
// positions, and what they measured for the confidence test.
#pragma once

#include <cstdint>
#include <vector>

#include "rx/acquisition.h"

namespace tonebeacon {
namespace rx {

// Symbol decisions with channel weights and erasures: 6 symbolCount soft
// bits in symbol order (entries 6 i .. 6 i + 5 for symbol i).
SampleVector demodulateSymbols(const BeaconCodec& codec, const AttemptTables& tables,
                               const Acquisition& acq);

// What the symbol decisions measured, for the confidence test.
struct SymbolMeasures {
  std::vector<float> scores;  // symbolCount x 16: the weighted tone scores summed over channels
  std::vector<float> peaks;   // symbolCount: the largest raw data-tone magnitude of any channel
  // symbolCount x channelCount x 16, entry (i channelCount + k) 16 + b:
  // channel k's term of scores (its weighted score of tone b at symbol i),
  // and its raw magnitude.
  std::vector<float> channelScores;
  std::vector<float> channelMagnitudes;
  int32_t channelCount = 0;
};

// demodulateSymbols, filling measures (when not null) as it goes; the soft
// bits are the same.
SampleVector demodulateSymbols(const BeaconCodec& codec, const AttemptTables& tables,
                               const Acquisition& acq, SymbolMeasures* measures);

// Symbol order to encoder order: soft[b N + i] = softBits[6 i + b].
SampleVector toEncoderOrder(const SampleVector& softBits, int32_t symbolCount);

}  // namespace rx
}  // namespace tonebeacon
