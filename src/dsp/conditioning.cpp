/*
 * Filters a codec's channels in place with the low-band or high-band taps stored for its sample
 * rate. Both entry points copy the table into a vector, then run firFilter over each channel
 * forwards and backwards, so the second pass cancels the first one's delay.
 */
#include <algorithm>

#include "dsp/dsp.h"

namespace tonebeacon {

namespace {

SampleVector tableVector(const float* table, int taps) {
  return Eigen::Map<const SampleVector>(table, taps);
}

// Forward pass, reversal, second pass, reversal of one channel, in place.
void zeroPhaseFilter(SampleVector& channel, const SampleVector& h) {
  channel = firFilter(channel, h);
  // A separate vector, because assigning an Eigen reversal to its own source would overwrite
  // coefficients still to be read.
  SampleVector reversed = channel.reverse();
  reversed = firFilter(reversed, h);
  channel = reversed.reverse();
}

void filterChannels(BeaconCodec& codec, const SampleVector& h) {
  const int count = std::min(codec.channelCount, kMaxChannels);
  for (int k = 0; k < count; ++k) zeroPhaseFilter(codec.channels[k], h);
}

}  // namespace

SampleVector firFilter(const SampleVector& x, const SampleVector& h) {
  const int32_t n = static_cast<int32_t>(x.size());
  const int32_t taps = static_cast<int32_t>(h.size());
  SampleVector y(n);
  for (int32_t i = 0; i < n; ++i) {
    // Stops at x[0], as earlier samples count as zero: with 3 taps, y[1] = h[0] x[1] + h[1] x[0].
    // Without taps last is -1 and y[i] stays 0.
    const int32_t last = std::min(i, taps - 1);
    float acc = 0.0f;
    for (int32_t j = 0; j <= last; ++j) acc += h[j] * x[i - j];
    y[i] = acc;
  }
  return y;
}

void conditionChannels(BeaconCodec& codec) {
  const SampleRateEntry* rate = findSampleRate(codec.sampleRate);
  if (rate != nullptr && rate->lowBandTaps != nullptr)
    filterChannels(codec, tableVector(rate->lowBandTaps, rate->lowBandTapCount));
}

void conditionChannelsHighBand(BeaconCodec& codec) {
  const SampleRateEntry* rate = findSampleRate(codec.sampleRate);
  if (rate == nullptr || rate->highBandTaps == nullptr) return;
  filterChannels(codec, tableVector(rate->highBandTaps, rate->highBandTapCount));
}

}  // namespace tonebeacon
