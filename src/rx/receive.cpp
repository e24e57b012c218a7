// The receive flow after capture. The recording is converted, doubled,
// filtered forwards and backwards and cut to one beacon length; of all that,
// only the last beacon length of the doubled, filtered channels survives.
// The forward pass at a position depends on the taps-1 input samples before
// it, and the backward pass starts from a zero state at the buffer's end, so
// the flow forms just that stretch (plus taps-1 samples of history), reading
// the recording cyclically, and filters it with kernels that keep firFilter's
// order of summation. The result is bit for bit the whole computation's.
#include "rx/receive.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "dsp/dsp.h"
#include "dsp/pool.h"
#include "rx/attempts.h"
#include "rx/driver.h"
#include "rx/rx.h"
#include "tonebeacon.h"

namespace tonebeacon {

namespace {

// Interleaved 16-bit frames as a capture buffer holds them (little-endian).
struct LittleEndianFrames {
  const unsigned char* bytes;
  int16_t operator[](int64_t index) const {
    const unsigned char* p = bytes + 2 * index;
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
  }
};

// Interleaved 16-bit frames in the host's byte order.
struct NativeFrames {
  const int16_t* samples;
  int16_t operator[](int64_t index) const { return samples[index]; }
};

// v / 32768, which is exact in single precision as in double (a 16-bit
// value over a power of two), so a float product gives the same bits.
inline float sampleValue(int16_t v) {
  return static_cast<float>(v) * (1.0f / 32768.0f);
}

// dst[t] = x[first + t], t = 0 .. count-1, for channel `channel` of the
// recording doubled cyclically: x[i] = recording[i mod frameCount] for
// 0 <= i < 2 frameCount, and 0 before the start (i < 0).
template <class Frames>
void readDoubledStretch(const Frames& frames, int64_t frameCount, int64_t frameChannels,
                        int channel, int64_t first, int64_t count, float* dst) {
  int64_t i = first;
  const int64_t end = first + count;
  for (; i < std::min<int64_t>(end, 0); ++i) *dst++ = 0.0f;
  for (int copy = 0; copy < 2; ++copy) {
    const int64_t copyStart = copy * frameCount;
    const int64_t stop = std::min(end, copyStart + frameCount);
    for (; i < stop; ++i) *dst++ = sampleValue(frames[(i - copyStart) * frameChannels + channel]);
  }
}

// Working rows of one thread's conditioning, kept from call to call so that
// a host decoding again and again does not fault in fresh pages each time.
struct ConditioningSpace {
  std::vector<float> input;
  std::vector<float> scratch;
};

template <class Frames>
void loadConditionedChannelsFrom(BeaconCodec& codec, const Frames& frames, int32_t frameCount,
                                 int32_t frameChannels, const SampleVector& h,
                                 int32_t beaconSamples, Isa isa) {
  const int64_t doubled = 2 * int64_t{frameCount};
  const int64_t kept = std::min<int64_t>(beaconSamples, doubled);
  const int64_t history = h.size() > 0 ? h.size() - 1 : 0;
  const int count = std::min(codec.channelCount, kMaxChannels);
  for (int k = 0; k < count; ++k) codec.channels[k].resize(beaconSamples);
  // The channels are independent: one task each, on the process's workers.
  runTasks(count, [&](int k) {
    thread_local ConditioningSpace space;
    const size_t length = static_cast<size_t>(kept + history);
    if (space.input.size() < length) {
      space.input.resize(length);
      space.scratch.resize(length);
    }
    readDoubledStretch(frames, frameCount, frameChannels, k, doubled - kept - history,
                       kept + history, space.input.data());
    SampleVector& channel = codec.channels[k];
    // Our choice for the samples the fit adds in front of a short recording.
    channel.head(beaconSamples - kept).setZero();
    zeroPhaseTail(space.input.data(), kept, h, space.scratch.data(),
                  channel.data() + (beaconSamples - kept), isa);
  });
}

// The extra conditioned samples just before the stretch loadConditionedChannels
// keeps, for channel `channel`: what conditioning a stretch extra samples
// longer would give there (samples before the doubled recording's start
// are 0, as the kept stretch's front padding is).
template <class Frames>
SampleVector conditionedBefore(const Frames& frames, int32_t frameCount, int32_t frameChannels,
                               int channel, const SampleVector& h, int32_t beaconSamples,
                               int32_t extra, Isa isa) {
  const int64_t doubled = 2 * int64_t{frameCount};
  const int64_t keptStart = doubled - beaconSamples;
  const int64_t history = h.size() > 0 ? h.size() - 1 : 0;
  // The backward pass at a sample reads taps-1 forward outputs after it:
  // they are filtered too and then dropped.
  const int64_t count = extra + history;
  std::vector<float> input(static_cast<size_t>(count + history));
  std::vector<float> scratch(input.size());
  std::vector<float> filtered(static_cast<size_t>(count));
  readDoubledStretch(frames, frameCount, frameChannels, channel, keptStart - extra - history,
                     count + history, input.data());
  zeroPhaseTail(input.data(), count, h, scratch.data(), filtered.data(), isa);
  SampleVector out(extra);
  for (int32_t i = 0; i < extra; ++i) {
    out[i] = keptStart - extra + i >= 0 ? filtered[static_cast<size_t>(i)] : 0.0f;
  }
  return out;
}

// Whether the gate sees a pilot pair in every period but the last of a
// recording of periods periods of beaconSamples (at least three), read as
// recorded: the conditioning is zero-phase and the gate measures the pilot
// bins alone, so it opens on the recording much as on the conditioned
// stretch, at a fraction of the conditioning's cost. Stops at the first
// period that shows none.
template <class Frames>
bool everyEarlierPeriodShowsPilots(const BeaconCodec& codec, const Frames& frames,
                                   int32_t frameCount, int32_t frameChannels, int channels,
                                   int32_t beaconSamples, int periods) {
  if (periods < 3) return false;
  const int64_t doubled = 2 * int64_t{frameCount};
  const int64_t keptStart = doubled - beaconSamples;
  // The channels summed as read, as the gate sums them.
  SampleVector mix(beaconSamples), channel(beaconSamples);
  for (int j = 1; j < periods; ++j) {
    const int64_t first = keptStart - int64_t{j} * beaconSamples;
    mix.setZero();
    for (int k = 0; k < channels; ++k) {
      readDoubledStretch(frames, frameCount, frameChannels, k, first, beaconSamples,
                         channel.data());
      mix += channel;
    }
    if (!rx::mixShowsPilots(codec, &mix, 1, beaconSamples)) return false;
  }
  return true;
}

// The codec of params at sampleRate for channelCount channels (at most
// four are decoded). kResultInvalidArgument (the codec released) for
// settings the receiver does not support.
int prepareCodec(BeaconCodec& codec, int32_t channelCount, int32_t sampleRate,
                 const ReceiveParams& params) {
  constructCodec(codec, params.mode);
  codec.payloadBits = params.payloadBits;
  codec.sampleRate = sampleRate;
  // The channels beyond the fourth are never loaded: the decoder works on
  // at most four.
  codec.channelCount = std::min(channelCount, int32_t{kMaxChannels});
  if (!isCodecSupported(codec)) {
    releaseCodec(codec);
    return kResultInvalidArgument;
  }
  return kResultOk;
}

// The codec of params at sampleRate with the kept stretch of the recording
// conditioned into its channels (at most four). kResultInvalidArgument (the
// codec released) for settings the receiver does not support.
template <class Frames>
int loadRecording(BeaconCodec& codec, const Frames& frames, int32_t frameCount,
                  int32_t channelCount, int32_t sampleRate, const ReceiveParams& params,
                  SampleVector& h, int32_t& beaconSamples) {
  const int prepared = prepareCodec(codec, channelCount, sampleRate, params);
  if (prepared != kResultOk) return prepared;
  beaconSamples = fittedLength(codec);
  h = conditioningTaps(codec);
  loadConditionedChannelsFrom(codec, frames, frameCount, channelCount, h, beaconSamples, bestIsa());
  return kResultOk;
}

template <class Frames>
int receiveFlow(const Frames& frames, bool present, int32_t frameCount, int32_t channelCount,
                int32_t sampleRate, const ReceiveParams& params, ReceiveOutputs& out) {
  if (!present || frameCount <= 0 || channelCount < 1) {
    out.sampleRate = 0;
    out.channelCount = 0;
    if (out.decodeFailed != nullptr) *out.decodeFailed = 1;
    return kResultNoAudio;
  }
  // The recording's channel count is reported as it is.
  out.sampleRate = sampleRate;
  out.channelCount = channelCount;
  BeaconCodec codec;
  SampleVector h;
  int32_t beaconSamples = 0;
  const int loaded =
      loadRecording(codec, frames, frameCount, channelCount, sampleRate, params, h, beaconSamples);
  if (loaded != kResultOk) return loaded;
  // The time-scale fit reads a little further back than the kept stretch
  // (about 1 % of it): conditioned here with the rest, so that the driver
  // has the whole recording it may read.
  const int channels = std::min(codec.channelCount, int32_t{kMaxChannels});
  rx::ConditionedRecording recording;
  const int32_t extra = rx::longerStretchExtra(beaconSamples);
  for (int k = 0; k < channels; ++k) {
    recording.before[k] =
        conditionedBefore(frames, frameCount, channelCount, k, h, beaconSamples, extra, bestIsa());
  }
  const rx::DecodeRequest request{static_cast<int32_t>(params.payloadBits), params.dopplerSearch,
                                  params.observer};
  // The pilots as constructed: a Doppler search of the first pass may move
  // the codec's.
  const std::array<int32_t, 2> pilots = {codec.toneHz[0], codec.toneHz[1]};
  const rx::DriverOutcome decoded =
      rx::decodeRecording(codec, request, &recording, out.payload, out.decodeFailed, out.speed);
  // A recording of two whole periods or more that nothing decoded: the
  // periods combined, conditioned only now.
  // The last period is conditioned already: the earlier ones are conditioned
  // only once the gate sees a pilot pair in it, so that a miss on noise
  // costs what it cost before, or, where it sees none there, in every
  // earlier period as recorded (at least two: noise opens the gate in about
  // a third of its periods).
  const int periods = std::min(frameCount / std::max(beaconSamples, 1), rx::kMostCombinedPeriods);
  const bool combine = out.decodeFailed != nullptr && *out.decodeFailed != 0 &&
                       out.payload != nullptr && periods >= 2 &&
                       codec.channels[0].size() >= beaconSamples;
  // The driver's gate read the same samples (the kept stretches) when it ran.
  const bool lastShows =
      combine && (decoded.gateOpen >= 0
                      ? decoded.gateOpen == 1
                      : rx::mixShowsPilots(codec, codec.channels.data(), channels, beaconSamples));
  if (lastShows ||
      (combine && everyEarlierPeriodShowsPilots(codec, frames, frameCount, channelCount, channels,
                                                beaconSamples, periods))) {
    std::array<SampleVector, kMaxChannels> stretches;
    const int32_t earlier = (periods - 1) * beaconSamples;
    for (int k = 0; k < channels; ++k) {
      const SampleVector before = conditionedBefore(frames, frameCount, channelCount, k, h,
                                                    beaconSamples, earlier, bestIsa());
      stretches[k].resize(earlier + beaconSamples);
      stretches[k] << before, codec.channels[k].head(beaconSamples);
    }
    // As for the other further attempts: only where the gate sees a pilot
    // pair, here in the last period and one more at least, or in every
    // earlier one (a looped beacon sounds them in every period; noise opens
    // the gate now and then in one).
    int heard = lastShows ? 1 : 2;
    for (int j = 0; j + 1 < periods && heard < 2; ++j) {
      std::array<SampleVector, kMaxChannels> period;
      for (int k = 0; k < channels; ++k)
        period[k] =
            stretches[k].segment(static_cast<Eigen::Index>(j) * beaconSamples, beaconSamples);
      if (rx::mixShowsPilots(codec, period.data(), channels, beaconSamples)) ++heard;
    }
    if (heard >= 2 && rx::attemptPeriodsCombined(
                          codec, stretches.data(), channels, periods, beaconSamples,
                          static_cast<int32_t>(params.payloadBits), out.payload, params.observer)) {
      *out.decodeFailed = 0;
      if (params.dopplerSearch && out.speed != nullptr) {
        const SampleVector mix =
            rx::mixChannels(stretches.data(), channels, earlier + beaconSamples);
        const rx::TimeScaleFit fit = rx::fitTimeScale(
            mix.tail(beaconSamples), codec.sampleRate, codec.symbolSeconds,
            codec.symbolSeconds + codec.guardSeconds, pilots[0], pilots[1], rx::kTimeScaleRange);
        *out.speed = fit.found ? rx::speedFromShift(fit.scale - 1.0f) : 0.0f;
      }
    }
  }
  if (out.decodeFailed != nullptr && *out.decodeFailed != 0 && out.levelDb != nullptr)
    *out.levelDb = recordingLevel(codec, decoded.lastAlone);
  releaseCodec(codec);
  return kResultOk;
}

template <class Frames>
int diagnosisFlow(const Frames& frames, bool present, int32_t frameCount, int32_t channelCount,
                  int32_t sampleRate, const ReceiveParams& params, ReceiveDiagnosis& diagnosis) {
  diagnosis = ReceiveDiagnosis::kNone;
  if (!present || frameCount <= 0 || channelCount < 1) return kResultNoAudio;
  BeaconCodec codec;
  SampleVector h;
  int32_t beaconSamples = 0;
  const int loaded =
      loadRecording(codec, frames, frameCount, channelCount, sampleRate, params, h, beaconSamples);
  if (loaded != kResultOk) return loaded;
  const rx::HeardSide side = rx::heardSide(codec, codec.channels.data(), codec.channelCount,
                                           beaconSamples, static_cast<int32_t>(params.payloadBits));
  if (side == rx::HeardSide::kLeftOnly) diagnosis = ReceiveDiagnosis::kLeftOnly;
  if (side == rx::HeardSide::kRightOnly) diagnosis = ReceiveDiagnosis::kRightOnly;
  releaseCodec(codec);
  return kResultOk;
}

}  // namespace

int runDiagnosisOnSamples(const int16_t* frames, int32_t frameCount, int32_t channelCount,
                          int32_t sampleRate, const ReceiveParams& params,
                          ReceiveDiagnosis& diagnosis) {
  return diagnosisFlow(NativeFrames{frames}, frames != nullptr, frameCount, channelCount,
                       sampleRate, params, diagnosis);
}

int runReceiveFlowOnConditioned(const float* const* channels, const float* const* before,
                                int32_t channelCount, int32_t sampleRate,
                                const ReceiveParams& params, ReceiveOutputs& out) {
  if (channels == nullptr || channelCount < 1) {
    out.sampleRate = 0;
    out.channelCount = 0;
    if (out.decodeFailed != nullptr) *out.decodeFailed = 1;
    return kResultNoAudio;
  }
  out.sampleRate = sampleRate;
  out.channelCount = channelCount;
  BeaconCodec codec;
  const int prepared = prepareCodec(codec, channelCount, sampleRate, params);
  if (prepared != kResultOk) return prepared;
  const int32_t beaconSamples = fittedLength(codec);
  const int32_t extra = rx::longerStretchExtra(beaconSamples);
  rx::ConditionedRecording recording;
  for (int k = 0; k < codec.channelCount; ++k) {
    codec.channels[k] = Eigen::Map<const SampleVector>(channels[k], beaconSamples);
    if (before != nullptr) recording.before[k] = Eigen::Map<const SampleVector>(before[k], extra);
  }
  const rx::DecodeRequest request{static_cast<int32_t>(params.payloadBits), params.dopplerSearch,
                                  params.observer, params.furtherAttempts};
  const rx::DriverOutcome decoded =
      rx::decodeRecording(codec, request, &recording, out.payload, out.decodeFailed, out.speed);
  if (out.decodeFailed != nullptr && *out.decodeFailed != 0 && out.levelDb != nullptr)
    *out.levelDb = recordingLevel(codec, decoded.lastAlone);
  releaseCodec(codec);
  return kResultOk;
}

int32_t fittedLength(const BeaconCodec& codec) {
  const float seconds = beaconSeconds(codec, codeProfileFor(codec.payloadBits));
  const float samples = seconds * static_cast<float>(codec.sampleRate);
  return static_cast<int32_t>(std::ceil(samples));
}

SampleVector conditioningTaps(const BeaconCodec& codec) {
  int32_t taps = 0;
  const float* h = bandFilterTaps(codec.sampleRate, codec.mode, taps);
  return h != nullptr ? SampleVector(Eigen::Map<const SampleVector>(h, taps)) : SampleVector();
}

void loadConditionedChannels(BeaconCodec& codec, const unsigned char* frames, int32_t frameCount,
                             int32_t frameChannels, const SampleVector& h, int32_t beaconSamples,
                             Isa isa) {
  loadConditionedChannelsFrom(codec, LittleEndianFrames{frames}, frameCount, frameChannels, h,
                              beaconSamples, isa);
}

void loadConditionedChannels(BeaconCodec& codec, const int16_t* frames, int32_t frameCount,
                             int32_t frameChannels, const SampleVector& h, int32_t beaconSamples,
                             Isa isa) {
  loadConditionedChannelsFrom(codec, NativeFrames{frames}, frameCount, frameChannels, h,
                              beaconSamples, isa);
}

double recordingLevel(const BeaconCodec& codec, int lastAlone) {
  // Each channel's sum of squares is a serial single-precision sum, so one
  // channel alone waits on its adder at every sample; the channels advance
  // together instead, one per lane, each lane in its channel's order.
  using Lane4 = float __attribute__((vector_size(16)));
  const float* data[kMaxChannels] = {};
  Eigen::Index size[kMaxChannels] = {};
  Eigen::Index common = -1;
  for (int k = 0; k < kMaxChannels; ++k) {
    // Channel 0 read as the last channel tried alone: the first pass's measure.
    const SampleVector& channel = codec.channels[k == 0 && lastAlone > 0 ? lastAlone : k];
    data[k] = channel.data();
    size[k] = channel.size();
    if (size[k] > 0) common = common < 0 ? size[k] : std::min(common, size[k]);
  }
  Lane4 lanes = {0.0f, 0.0f, 0.0f, 0.0f};
  for (Eigen::Index i = 0; i < common; ++i) {
    const Lane4 v = {size[0] > 0 ? data[0][i] : 0.0f, size[1] > 0 ? data[1][i] : 0.0f,
                     size[2] > 0 ? data[2][i] : 0.0f, size[3] > 0 ? data[3][i] : 0.0f};
    lanes = lanes + v * v;
  }
  double acc = 0.0;
  for (int k = 0; k < kMaxChannels; ++k) {
    if (size[k] == 0) continue;
    float sum = lanes[k];
    for (Eigen::Index i = common; i < size[k]; ++i) sum += data[k][i] * data[k][i];
    acc = acc + static_cast<double>(sum / static_cast<float>(size[k]));
  }
  acc = acc / static_cast<double>(lastAlone >= 0 ? 1 : codec.channelCount);
  return 10.0 * std::log10(acc);
}

int runReceiveFlow(const unsigned char* frames, int32_t frameCount, int32_t channelCount,
                   int32_t sampleRate, const ReceiveParams& params, ReceiveOutputs& out) {
  return receiveFlow(LittleEndianFrames{frames}, frames != nullptr, frameCount, channelCount,
                     sampleRate, params, out);
}

int runReceiveFlowOnSamples(const int16_t* frames, int32_t frameCount, int32_t channelCount,
                            int32_t sampleRate, const ReceiveParams& params, ReceiveOutputs& out) {
  return receiveFlow(NativeFrames{frames}, frames != nullptr, frameCount, channelCount, sampleRate,
                     params, out);
}

}  // namespace tonebeacon
