#include "rx/scan.h"

#include <algorithm>
#include <cstring>

#include "api/support.h"
#include "tonebeacon.h"

namespace tonebeacon {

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
  return kResultOk;
}

}  // namespace tonebeacon
