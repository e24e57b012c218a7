// The receive flow after capture: from interleaved 16-bit frames to the
// decoded payload or the level. Shared by RecordDecodeBeacon and
// DecodeBeaconBuffer.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "dsp/fast_conditioning.h"

namespace tonebeacon {

namespace rx {
class EvidenceObserver;  // rx/confidence.h
}

struct ReceiveParams {
  uint32_t payloadBits = 0;  // validated inside: unsupported -> kResultInvalidArgument
  int32_t mode = 0;
  bool dopplerSearch = false;
  rx::EvidenceObserver* observer = nullptr;  // watches every confidence test; may be null
  // false: the first pass alone, none of the attempts after it (the scan's
  // stretches whose pilots the gate sees only faintly).
  bool furtherAttempts = true;
};

struct ReceiveOutputs {
  unsigned char* payload = nullptr;       // at least 64 bytes
  unsigned char* decodeFailed = nullptr;  // 0 decoded, 1 not (or nothing recorded)
  float* speed = nullptr;                 // written only by the Doppler search
  double* levelDb = nullptr;              // written when not decoded; may be null
  int32_t sampleRate = 0;                 // out: the loaded rate (0 when nothing loaded)
  int32_t channelCount = 0;               // out: the loaded channel count (0 likewise)
};

// frames: frameCount interleaved frames of channelCount little-endian signed
// 16-bit samples (channels beyond the fourth are skipped). Null,
// frameCount <= 0 or channelCount < 1 loads nothing: decodeFailed 1 (when
// given), out.sampleRate and out.channelCount 0, kResultNoAudio. Otherwise
// out.sampleRate and out.channelCount report the recording (channelCount as
// recorded, even above four; at most four are decoded), then the support
// check of payload length, rate and mode (kResultInvalidArgument), cyclic
// doubling, conditioning, the length fit, decodeBeacon and, when
// *decodeFailed is then nonzero and levelDb is given, the level; kResultOk.
// Prints nothing. Throws std::bad_alloc when memory runs out.
int runReceiveFlow(const unsigned char* frames, int32_t frameCount, int32_t channelCount,
                   int32_t sampleRate, const ReceiveParams& params, ReceiveOutputs& out);

// What a recording that does not decode shows.
enum class ReceiveDiagnosis {
  kNone,       // nothing to say
  kLeftOnly,   // one loudspeaker's half of a beacon: the left's tones alone
  kRightOnly,  // the right's alone
};

// The receive flow's conditioning of the recording (as runReceiveFlowOnSamples
// takes it), then rx::heardSide on the kept stretch: which loudspeaker's
// tones alone it holds. kResultNoAudio, kResultInvalidArgument as the flow;
// kResultOk otherwise. Throws std::bad_alloc when memory runs out.
int runDiagnosisOnSamples(const int16_t* frames, int32_t frameCount, int32_t channelCount,
                          int32_t sampleRate, const ReceiveParams& params,
                          ReceiveDiagnosis& diagnosis);

// runReceiveFlow on frames of native-endian 16-bit samples (a host's buffer).
int runReceiveFlowOnSamples(const int16_t* frames, int32_t frameCount, int32_t channelCount,
                            int32_t sampleRate, const ReceiveParams& params, ReceiveOutputs& out);

// The receive flow on a stretch already conditioned: what runReceiveFlow
// does after the length fit. channels[k] (k < min(channelCount, 4)): the
// fittedLength conditioned samples of channel k's stretch; before[k]: the
// rx::longerStretchExtra of them just before it (zeros before the
// recording), or before null (the time-scale fit reads none). The rest as
// runReceiveFlow (kResultInvalidArgument for an unsupported length, rate or
// mode; channelCount < 1 loads nothing). Throws std::bad_alloc.
int runReceiveFlowOnConditioned(const float* const* channels, const float* const* before,
                                int32_t channelCount, int32_t sampleRate,
                                const ReceiveParams& params, ReceiveOutputs& out);

// The steps between loading and decoding, computed only where they matter.
// codec.channelCount (1..4) channels of the recording (frameCount >= 1
// frames of frameChannels >= codec.channelCount samples, little-endian or
// native) are converted (v / 32768), doubled cyclically, filtered forwards
// and backwards with h (firFilter) and cut to their last beaconSamples
// samples; a doubled recording shorter than that gains zeros at its front.
// Only the kept stretch and the taps-1 samples before it are ever formed,
// reading the recording cyclically: memory grows with beaconSamples, not
// frameCount. Bit for bit the result of the whole computation.
void loadConditionedChannels(BeaconCodec& codec, const unsigned char* frames, int32_t frameCount,
                             int32_t frameChannels, const SampleVector& h, int32_t beaconSamples,
                             Isa isa = bestIsa());
void loadConditionedChannels(BeaconCodec& codec, const int16_t* frames, int32_t frameCount,
                             int32_t frameChannels, const SampleVector& h, int32_t beaconSamples,
                             Isa isa = bestIsa());

// The conditioning taps of codec.sampleRate and codec.mode (bandFilterTaps):
// the high-band table for the high-band mode, else the low-band table of the
// rate; empty for a rate that does not carry the band.
SampleVector conditioningTaps(const BeaconCodec& codec);

// Samples kept by the length fit: ceil(beacon seconds x sampleRate), the
// product in single precision, for codec.payloadBits and the timing of the
// mode the codec was constructed with (getRecordTime's duration).
int32_t fittedLength(const BeaconCodec& codec);

// The level in dB of a recording the first pass failed on: the mean square
// of every non-empty channel vector (0..3, whatever channelCount says, each
// summed in single precision in order), added in double precision, divided
// by channelCount, 10 log10. All zero: minus infinity. When the first pass
// tried channels alone (lastAlone >= 0, the last one tried), it measures as
// it always has: channel 0's vector read as channel lastAlone's, divided by
// one. The driver never changes the channels it measures.
double recordingLevel(const BeaconCodec& codec, int lastAlone = -1);

}  // namespace tonebeacon
