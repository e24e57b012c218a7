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
    const int32_t last = std::min(i, taps - 1);
    float acc = 0.0f;
    for (int32_t j = 0; j <= last; ++j) acc += h[j] * x[i - j];
    y[i] = acc;
  }
  return y;
}

void loadLowBandFilters(BeaconCodec& codec) {
  codec.lowBandFilter96k = tableVector(kLowBandFilter96k, 206);
  codec.lowBandFilter48k = tableVector(kLowBandFilter48k, 136);
  codec.lowBandFilter44k = tableVector(kLowBandFilter44k, 136);
}

void releaseLowBandFilters(BeaconCodec& codec) {
  codec.lowBandFilter96k = SampleVector();
  codec.lowBandFilter48k = SampleVector();
  codec.lowBandFilter44k = SampleVector();
}

void loadHighBandFilter(BeaconCodec& codec) {
  codec.highBandFilter96k = tableVector(kHighBandFilter96k, 206);
}

void conditionChannels(BeaconCodec& codec) {
  loadLowBandFilters(codec);
  const SampleVector* h = nullptr;
  switch (codec.sampleRate) {
    case 96000: h = &codec.lowBandFilter96k; break;
    case 48000: h = &codec.lowBandFilter48k; break;
    case 44100: h = &codec.lowBandFilter44k; break;
    default: break;
  }
  if (h != nullptr) filterChannels(codec, *h);
  releaseLowBandFilters(codec);
}

void conditionChannelsHighBand(BeaconCodec& codec) {
  if (codec.sampleRate != 96000) return;
  loadHighBandFilter(codec);
  filterChannels(codec, codec.highBandFilter96k);
  codec.highBandFilter96k = SampleVector();
}

}  // namespace tonebeacon
