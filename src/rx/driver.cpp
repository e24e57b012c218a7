// The receive driver: decode timing, code profile, cyclic doubling, the
// first pass (the joint attempt, then each channel alone) and, when it
// fails, the further attempts in their order.
#include "rx/driver.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tonebeacon {

namespace {

// Receive window of the mode (its row of kModes): the base timing, with the
// ramp shift where the window is the whole tone; a mode without a row keeps
// what construction left.
void setDecodeTiming(BeaconCodec& codec) {
  if (const ModeEntry* m = findMode(codec.mode)) applyModeTiming(codec, m->decodeShifted);
}

// channel becomes two back-to-back copies of its first n samples. A channel
// shorter than n is completed with zeros first.
void doubleCyclically(SampleVector& channel, Eigen::Index n) {
  const Eigen::Index had = channel.size();
  channel.conservativeResize(2 * n);
  if (had < n) channel.segment(had, n - had).setZero();
  channel.tail(n) = channel.head(n);
}

}  // namespace

namespace rx {

void prepareForDecoding(BeaconCodec& codec, int32_t payloadBits) {
  codec.payloadBits = static_cast<uint32_t>(payloadBits);
  setDecodeTiming(codec);
  selectCodeProfile(codec);
  const Eigen::Index n = static_cast<int32_t>(codec.channels[0].size());
  for (int k = 0; k < kMaxChannels; ++k) {
    if (k == 0 || k < codec.channelCount) doubleCyclically(codec.channels[k], n);
  }
}

namespace {

// The first pass on the doubled channels: the joint attempt, then channel 0
// alone and each further channel alone while decoding fails. Every attempt
// reads the codec's channels through a view; the Doppler search of one
// attempt may replace the pilots the next one starts from.
DriverOutcome firstPass(BeaconCodec& codec, const DecodeRequest& request, unsigned char* payload,
                        unsigned char& outcome, float* speed) {
  DriverOutcome result;
  // The attempts alone search channels the joint attempt has searched:
  // their scans are kept, keyed by recorded channel.
  SearchEnergyCache cache;
  ChannelView joint;
  joint.count = codec.channelCount;
  for (int k = 0; k < kMaxChannels; ++k) {
    joint.channel[k] = &codec.channels[k];
    joint.recorded[k] = k;
  }
  auto attempt = [&](const ChannelView& view) {
    ++result.firstPassAttempts;
    demodulateAttempt(codec, view, request.observer, payload, &outcome, request.dopplerSearch,
                      speed, cache);
  };
  attempt(joint);
  const int channelCount = codec.channelCount;
  for (int k = 0; k < channelCount && k < kMaxChannels && channelCount > 1; ++k) {
    if (outcome == 0) break;
    ChannelView alone;
    alone.count = 1;
    alone.channel[0] = &codec.channels[k];
    alone.recorded[0] = k;
    result.lastAlone = k;
    attempt(alone);
  }
  return result;
}

// The speed of a first-pass decode against the time-scale fit on the sum of
// the channels. The Doppler search's 25 trials lie 0.0086 m/s apart near
// rest but 0.2 m/s apart near its ends, and an attempt on one channel alone
// searches around the pilots an earlier attempt of the same decode moved
// (with two microphones at a scale of 1.003 it then reports 0 or 0.21 m/s
// for 1.03). Where the fit and the trial speed agree within
// kSpeedAgreement, the trial speed stands; elsewhere the fit's speed is the
// one reported. The payload is the first pass's either way.
constexpr float kSpeedAgreement = 0.03f;  // m/s

void refineFirstPassSpeed(const BeaconCodec& codec, int channelCount,
                          const std::array<int32_t, 2>& pilots, float& speed) {
  const Eigen::Index n = codec.channels[0].size() / 2;
  if (n < 1) return;
  for (int k = 0; k < channelCount; ++k) {
    if (codec.channels[k].size() < n) return;
  }
  const SampleVector mix = mixChannels(codec.channels.data(), channelCount, n);
  const TimeScaleFit fit =
      fitTimeScale(mix, codec.sampleRate, codec.symbolSeconds,
                   codec.symbolSeconds + codec.guardSeconds, pilots[0], pilots[1], kTimeScaleRange);
  if (!fit.found) return;
  const float fitted = speedFromShift(fit.scale - 1.0f);
  if (std::fabs(fitted - speed) > kSpeedAgreement) speed = fitted;
}

}  // namespace

int decodeBeaconCounted(BeaconCodec& codec, unsigned char* payload, unsigned char* decodeFailed,
                        int32_t payloadBits, bool dopplerSearch, float* speed,
                        EvidenceObserver* observer) {
  if (payload == nullptr) return 0;
  unsigned char failed = 1;
  unsigned char& outcome = decodeFailed != nullptr ? *decodeFailed : failed;
  prepareForDecoding(codec, payloadBits);
  const DecodeRequest request{payloadBits, dopplerSearch, observer};
  return firstPass(codec, request, payload, outcome, speed).firstPassAttempts;
}

DriverOutcome decodeRecording(BeaconCodec& codec, const DecodeRequest& request,
                              const ConditionedRecording* recording, unsigned char* payload,
                              unsigned char* decodeFailed, float* speed) {
  if (payload == nullptr) return {};
  unsigned char failed = 1;
  unsigned char& outcome = decodeFailed != nullptr ? *decodeFailed : failed;
  const int32_t payloadBits = request.payloadBits;
  const bool dopplerSearch = request.dopplerSearch;
  EvidenceObserver* observer = request.observer;
  // The pilots as constructed: a Doppler search of the first pass may move
  // the codec's.
  const std::array<int32_t, 2> pilots = {codec.toneHz[0], codec.toneHz[1]};
  const int channelCount = std::clamp(codec.channelCount, 1, kMaxChannels);
  prepareForDecoding(codec, payloadBits);
  DriverOutcome result = firstPass(codec, request, payload, outcome, speed);
  if (outcome == 0) {
    if (dopplerSearch && speed != nullptr)
      refineFirstPassSpeed(codec, channelCount, pilots, *speed);
    return result;
  }
  if (codec.channels[0].size() < 2 || !request.furtherAttempts) return result;

  // The channels as the first pass received them: the first half of each
  // doubled buffer.
  const Eigen::Index n = codec.channels[0].size() / 2;
  for (int k = 0; k < channelCount; ++k) {
    if (codec.channels[k].size() < n) return result;
  }
  // Most misses are plain noise: the attempts beyond the first pass run only
  // where the gate sees a pilot pair (read from the doubled buffers' first
  // halves, so that a miss on noise copies nothing).
  result.gateOpen = mixShowsPilots(codec, codec.channels.data(), channelCount, n) ? 1 : 0;
  if (result.gateOpen == 0) return result;
  std::array<SampleVector, kMaxChannels> recorded;
  for (int k = 0; k < channelCount; ++k) recorded[k] = codec.channels[k].head(n);
  if (attemptMixedChannels(codec, recorded.data(), channelCount, n, payloadBits, dopplerSearch,
                           payload, speed, observer)) {
    outcome = 0;
    if (dopplerSearch && speed != nullptr) {
      const SampleVector mix = mixChannels(recorded.data(), channelCount, n);
      const TimeScaleFit fit = fitTimeScale(mix, codec.sampleRate, codec.symbolSeconds,
                                            codec.symbolSeconds + codec.guardSeconds, pilots[0],
                                            pilots[1], kTimeScaleRange);
      if (fit.found) *speed = speedFromShift(fit.scale - 1.0f);
    }
    return result;
  }
  // A beacon slowed down lasts longer than the kept stretch: the fit reads
  // further back when it can.
  if (recording != nullptr) {
    for (int k = 0; k < channelCount; ++k) {
      const SampleVector& before = recording->before[k];
      SampleVector longer(before.size() + n);
      longer << before, recorded[k];
      recorded[k].swap(longer);
    }
  }
  float fitted = 1.0f;
  if (attemptTimeScaleFit(codec, recorded.data(), channelCount, static_cast<int32_t>(n), pilots,
                          payloadBits, dopplerSearch, payload, speed, &fitted, observer)) {
    outcome = 0;
    return result;
  }
  if (attemptShiftedPositions(codec, recorded.data(), channelCount, n, payloadBits, payload,
                              observer)) {
    outcome = 0;
    // The fit measured the pilots more finely than the Doppler search.
    if (dopplerSearch && speed != nullptr) *speed = speedFromShift(fitted - 1.0f);
  }
  return result;
}

}  // namespace rx

void decodeBeacon(BeaconCodec& codec, unsigned char* payload, unsigned char* decodeFailed,
                  int32_t payloadBits, bool dopplerSearch, float* speed) {
  const rx::DecodeRequest request{payloadBits, dopplerSearch, nullptr};
  rx::decodeRecording(codec, request, nullptr, payload, decodeFailed, speed);
}

}  // namespace tonebeacon
