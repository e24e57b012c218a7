// The receive driver: a conditioned recording in, the attempts in their
// order, the result out. First pass: the joint attempt on every channel,
// then each channel alone. Then, only when all of them fail, the further
// attempts: the channels mixed, the time-scale fit, shifted positions (the
// receive flow then combines the periods of a longer recording).
#pragma once

#include <array>
#include <cstdint>

#include "codec/codec.h"
#include "rx/attempts.h"

namespace tonebeacon {
namespace rx {

// What the caller asks of one decode.
struct DecodeRequest {
  int32_t payloadBits = 0;
  bool dopplerSearch = false;
  EvidenceObserver* observer = nullptr;  // watches every confidence test; may be null
  bool furtherAttempts = true;           // false: the first pass alone
};

// What the driver tells besides the payload.
struct DriverOutcome {
  int firstPassAttempts = 0;  // 0 when there was no payload buffer
  // The recorded channel the last first-pass attempt heard alone, -1 when
  // only the joint attempt ran.
  int lastAlone = -1;
  // What the gate said of the kept stretch (mixShowsPilots on every
  // channel's first n samples) before the further attempts: 1 a pilot pair,
  // 0 none, -1 not asked (a first-pass decode, no further attempts).
  int gateOpen = -1;
};

// The conditioned channels of a recording as the receive flow keeps them.
// before[k] (may be empty): the conditioned samples just before channel k's
// kept stretch, which the time-scale fit reads when a slowed beacon lasts
// longer than the stretch.
struct ConditionedRecording {
  std::array<SampleVector, kMaxChannels> before;
};

// The decode. codec: sampleRate, mode, channelCount (1..4) set, channels[k]
// holding the conditioned samples of recorded channel k, all n long; the
// driver doubles them cyclically and never writes them otherwise; the
// channel count stays. payload: at least 64 bytes, or null (then nothing
// happens). decodeFailed: 0 decoded, 1 not (null: not reported). speed:
// written by attempts with the Doppler search (null: not written); a decode
// of a further attempt reports the time-scale fit's speed, and so does a
// first-pass decode whose trial speed lies over 0.03 m/s from the fit's.
// recording may be null (no samples before the stretch).
DriverOutcome decodeRecording(BeaconCodec& codec, const DecodeRequest& request,
                              const ConditionedRecording* recording, unsigned char* payload,
                              unsigned char* decodeFailed, float* speed);

// The first pass alone (no further attempts), returning how many attempts ran.
int decodeBeaconCounted(BeaconCodec& codec, unsigned char* payload, unsigned char* decodeFailed,
                        int32_t payloadBits, bool dopplerSearch, float* speed,
                        EvidenceObserver* observer = nullptr);

}  // namespace rx
}  // namespace tonebeacon
