// The decode driver: decode timing, code profile, cyclic doubling, the joint
// attempt and the channel-by-channel fallback.
#include <utility>

#include "rx/internal.h"

namespace tonebeacon {

namespace {

// Receive window of the mode. Modes 0, 2 and 3 take the base values without
// the ramp shift (the window is one ramp shorter than the tone, the slot the
// same); mode 1 is shifted (the window is the whole tone); a mode outside the
// table keeps what construction left.
void setDecodeTiming(BeaconCodec& codec) {
  const ModeEntry* entry = findMode(codec.mode);
  if (entry == nullptr) return;
  applyModeTiming(codec, entry->decodeShifted);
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

int decodeBeaconCounted(BeaconCodec& codec, unsigned char* payload, unsigned char* decodeFailed,
                        int32_t payloadBits, bool dopplerSearch, float* speed) {
  return originalAttempts(codec, payload, decodeFailed, payloadBits, dopplerSearch, speed, nullptr);
}

int originalAttempts(BeaconCodec& codec, unsigned char* payload, unsigned char* decodeFailed,
                     int32_t payloadBits, bool dopplerSearch, float* speed,
                     SampleVector* firstChannel) {
  if (payload == nullptr) return 0;
  unsigned char failed = 1;
  unsigned char& outcome = decodeFailed != nullptr ? *decodeFailed : failed;
  prepareForDecoding(codec, payloadBits);

  // The fallback attempts search channels the joint attempt has searched:
  // their scans are kept (recorded[k]: the recorded channel in channels[k]).
  SearchEnergyCache cache;
  const int joint[kMaxChannels] = {0, 1, 2, 3};
  int attempts = 1;
  demodulateAttempt(codec, payload, &outcome, dopplerSearch, speed, cache, joint);
  const int channelCount = codec.channelCount;
  if (channelCount <= 1 || outcome == 0) return attempts;
  codec.channelCount = 1;
  ++attempts;
  demodulateAttempt(codec, payload, &outcome, dopplerSearch, speed, cache, joint);
  for (int k = 1; k < channelCount && k < kMaxChannels; ++k) {
    if (outcome == 0) return attempts;
    codec.channelCount = 1;
    if (k == 1 && firstChannel != nullptr) std::swap(*firstChannel, codec.channels[0]);
    codec.channels[0] = codec.channels[k];
    const int alone[1] = {k};
    ++attempts;
    demodulateAttempt(codec, payload, &outcome, dopplerSearch, speed, cache, alone);
  }
  return attempts;
}

}  // namespace rx

void decodeBeacon(BeaconCodec& codec, unsigned char* payload, unsigned char* decodeFailed,
                  int32_t payloadBits, bool dopplerSearch, float* speed) {
  rx::decodeRecording(codec, payload, decodeFailed, payloadBits, dopplerSearch, speed, {});
}

}  // namespace tonebeacon
