#include "rx/scan.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "api/support.h"
#include "dsp/fast_conditioning.h"
#include "tonebeacon.h"

namespace tonebeacon {

namespace {

// The band energy of frames [from, to) of the recording: per frame, the sum
// over its first four channels of the squared conditioning-filter output,
// shifted back by the filter's delay so that index 0 is frame `from`.
// Frames outside the recording count as silence.
std::vector<double> bandEnergy(const int16_t* frames, int32_t frameCount, int32_t channelCount,
                               const SampleVector& h, int64_t from, int64_t to) {
  const int32_t taps = static_cast<int32_t>(h.size());
  const int64_t delay = (taps - 1) / 2;  // the tables are symmetric: linear phase
  const int64_t count = to - from;
  std::vector<double> energy(static_cast<size_t>(count), 0.0);
  std::vector<float> input(static_cast<size_t>(count + taps - 1));
  std::vector<float> output(static_cast<size_t>(count));
  const int used = std::min<int32_t>(channelCount, kMaxChannels);
  for (int k = 0; k < used; ++k) {
    // Output t is the filter at frame from + delay + t: its inputs start
    // taps - 1 frames before that.
    const int64_t first = from + delay - (taps - 1);
    for (int64_t i = 0; i < static_cast<int64_t>(input.size()); ++i) {
      const int64_t frame = first + i;
      input[i] = frame >= 0 && frame < frameCount
                     ? static_cast<float>(frames[frame * channelCount + k]) * (1.0f / 32768.0f)
                     : 0.0f;
    }
    firForwardStretch(input.data(), count, h.data(), taps, output.data());
    for (int64_t t = 0; t < count; ++t) energy[t] += double{output[t]} * output[t];
  }
  return energy;
}

// The value below which a fraction of the values lie.
double quantile(std::vector<double> values, double fraction) {
  const size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

// Where the beacon's band energy around an edge of a hit crosses halfway
// between the noise and the beacon. The region [from, to) of the recording
// holds the edge; anchor (inside it) is a frame the hit surely covers. The
// energy is summed over one slot centred on each frame, which a looping
// beacon keeps constant. Walks from the anchor outwards (step -1 for the
// first frame, +1 for the last) while the slot energy stays above halfway and
// returns the last frame reached; returns `fallback` when the region shows no
// clear step (beacon less than 6 dB above the rest) or the anchor is not
// above halfway.
int32_t bandEdge(const int16_t* frames, int32_t frameCount, int32_t channelCount,
                 const SampleVector& h, int32_t slot, int64_t from, int64_t to, int64_t anchor,
                 int step, int32_t fallback) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, frameCount);
  if (to - from <= slot || anchor < from || anchor >= to) return fallback;
  const int64_t half = slot / 2;
  const std::vector<double> e =
      bandEnergy(frames, frameCount, channelCount, h, from - half, to - half + slot);
  // slotEnergy[i]: frames from + i - half .. from + i - half + slot - 1.
  std::vector<double> slotEnergy(static_cast<size_t>(to - from));
  double sum = 0.0;
  for (int64_t i = 0; i < slot; ++i) sum += e[i];
  for (int64_t i = 0; i < to - from; ++i) {
    slotEnergy[i] = sum;
    sum += e[i + slot] - e[i];
  }
  const double beacon = quantile(slotEnergy, 0.9);
  const double rest = quantile(slotEnergy, 0.1);
  if (!(beacon >= 4.0 * rest) || !(beacon > 0.0)) return fallback;
  const double halfway = 0.5 * (beacon + rest);
  int64_t i = anchor - from;
  if (slotEnergy[i] < halfway) return fallback;
  while (i + step >= 0 && i + step < to - from && slotEnergy[i + step] >= halfway) i += step;
  return static_cast<int32_t>(from + i);
}

}  // namespace

ScanLayout scanLayout(int32_t frameCount, int32_t sampleRate, uint32_t payloadBits, int32_t mode) {
  ScanLayout layout;
  layout.frameCount = std::max<int32_t>(frameCount, 0);
  BeaconCodec codec;
  constructCodec(codec, mode);
  codec.payloadBits = payloadBits;
  codec.sampleRate = sampleRate;
  layout.stretchFrames = std::max<int32_t>(fittedLength(codec), 1);
  releaseCodec(codec);
  layout.hopFrames = std::max<int32_t>(layout.stretchFrames / 4, 1);
  if (layout.frameCount == 0) return layout;
  if (layout.frameCount <= layout.stretchFrames) {
    layout.stretchCount = 1;
    return layout;
  }
  const int64_t span = int64_t{layout.frameCount} - layout.stretchFrames;
  int64_t count = span / layout.hopFrames + 1;
  if (span % layout.hopFrames != 0) ++count;  // one more, ending at the last frame
  layout.stretchCount = static_cast<int32_t>(count);
  return layout;
}

int32_t stretchStart(const ScanLayout& layout, int32_t index) {
  const int64_t start = int64_t{index} * layout.hopFrames;
  const int64_t lastStart = std::max<int64_t>(int64_t{layout.frameCount} - layout.stretchFrames, 0);
  return static_cast<int32_t>(std::min(start, lastStart));
}

StretchResult scanStretch(const int16_t* frames, int32_t channelCount, int32_t sampleRate,
                          const ReceiveParams& params, const ScanLayout& layout, int32_t index) {
  StretchResult r;
  std::memset(r.payload, 0, sizeof r.payload);
  const int32_t start = stretchStart(layout, index);
  const int32_t length = std::min(layout.stretchFrames, layout.frameCount - start);
  r.firstFrame = start;
  r.lastFrame = start + length - 1;
  unsigned char decodeFailed = 1;
  ReceiveOutputs out;
  out.payload = r.payload;
  out.decodeFailed = &decodeFailed;
  out.speed = &r.speed;
  r.result = runReceiveFlowOnSamples(frames + int64_t{start} * channelCount, length, channelCount,
                                     sampleRate, params, out);
  r.decoded = r.result == kResultOk && decodeFailed == 0;
  return r;
}

void mergeStretch(std::vector<ScanHit>& hits, const StretchResult& stretch) {
  if (!stretch.decoded) return;
  for (auto hit = hits.rbegin(); hit != hits.rend(); ++hit) {
    if (std::memcmp(hit->payload, stretch.payload, sizeof hit->payload) != 0) continue;
    if (int64_t{stretch.firstFrame} > int64_t{hit->lastFrame} + 1) break;
    hit->lastFrame = std::max(hit->lastFrame, stretch.lastFrame);
    hit->speedSum += stretch.speed;
    ++hit->stretches;
    return;
  }
  ScanHit hit;
  std::memcpy(hit.payload, stretch.payload, sizeof hit.payload);
  hit.firstFrame = stretch.firstFrame;
  hit.lastFrame = stretch.lastFrame;
  hit.speedSum = stretch.speed;
  hit.stretches = 1;
  hits.push_back(hit);
}

void refineHitEdges(const int16_t* frames, int32_t frameCount, int32_t channelCount,
                    int32_t sampleRate, const ReceiveParams& params, const ScanLayout& layout,
                    ScanHit& hit) {
  BeaconCodec codec;
  constructCodec(codec, params.mode);
  codec.sampleRate = sampleRate;
  const SampleVector h = conditioningTaps(codec);
  const int32_t slot = static_cast<int32_t>(
      (codec.symbolSeconds + codec.guardSeconds) * static_cast<float>(sampleRate) + 0.5f);
  releaseCodec(codec);
  if (h.size() == 0 || slot < 2) return;
  const int64_t length = layout.stretchFrames;
  const int64_t first = hit.firstFrame;
  const int64_t last = hit.lastFrame;
  const int64_t middle = first + (last - first) / 2;
  // A frame the hit surely covers near each edge: the far end of its first
  // (last) stretch, or its middle when it is short. The search regions reach
  // a beacon length outwards and half of one past the anchor inwards.
  const int64_t startAnchor = std::min(first + length - 1, middle);
  const int64_t endAnchor = std::max(last - length + 1, middle);
  const int32_t start =
      bandEdge(frames, frameCount, channelCount, h, slot, first - length + 1,
               std::min(startAnchor + length / 2, last) + 1, startAnchor, -1, hit.firstFrame);
  const int32_t end =
      bandEdge(frames, frameCount, channelCount, h, slot, std::max(endAnchor - length / 2, first),
               last + length, endAnchor, +1, hit.lastFrame);
  if (start <= end) {
    hit.firstFrame = start;
    hit.lastFrame = end;
  }
}

void splitHandOvers(std::vector<ScanHit>& hits, int32_t beaconFrames) {
  for (size_t i = 1; i < hits.size(); ++i) {
    ScanHit& before = hits[i - 1];
    ScanHit& after = hits[i];
    if (std::memcmp(before.payload, after.payload, sizeof before.payload) == 0) continue;
    const int64_t overlap = int64_t{before.lastFrame} - after.firstFrame + 1;
    if (overlap <= 0 || overlap >= beaconFrames || after.lastFrame <= before.lastFrame) continue;
    const int32_t middle = static_cast<int32_t>(after.firstFrame + overlap / 2);
    if (middle <= before.firstFrame) continue;
    before.lastFrame = middle - 1;
    after.firstFrame = middle;
  }
}

int scanRecording(const int16_t* frames, int32_t frameCount, int32_t channelCount,
                  int32_t sampleRate, const ReceiveParams& params, std::vector<ScanHit>& hits) {
  hits.clear();
  if (frames == nullptr || frameCount <= 0 || channelCount < 1) return kResultNoAudio;
  BeaconCodec codec;
  constructCodec(codec, params.mode);
  codec.payloadBits = params.payloadBits;
  codec.sampleRate = sampleRate;
  const bool supported = isCodecSupported(codec);
  releaseCodec(codec);
  if (!supported) return kResultInvalidArgument;
  const ScanLayout layout = scanLayout(frameCount, sampleRate, params.payloadBits, params.mode);
  for (int32_t i = 0; i < layout.stretchCount; ++i) {
    const StretchResult r = scanStretch(frames, channelCount, sampleRate, params, layout, i);
    if (r.result != kResultOk) return r.result;
    mergeStretch(hits, r);
  }
  for (ScanHit& hit : hits) {
    refineHitEdges(frames, frameCount, channelCount, sampleRate, params, layout, hit);
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ScanHit& a, const ScanHit& b) { return a.firstFrame < b.firstFrame; });
  splitHandOvers(hits, layout.stretchFrames);
  return kResultOk;
}

}  // namespace tonebeacon
