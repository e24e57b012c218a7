// The scan of long recordings: the receive flow on successive stretches of
// one beacon length, and the decoded stretches merged into hits.
//
// Each stretch is decoded on its own, from the recording's frames and the
// stretch's place alone (scanStretch), so the stretches may be decoded in
// any order or at once on several threads; merging them in stretch order
// (mergeStretch) gives the same hits whichever way they were decoded.
#pragma once

#include <cstdint>
#include <vector>

#include "rx/receive.h"

namespace tonebeacon {

// Where the stretches of a recording lie. Stretch i covers the frames
// [start(i), start(i) + frames) of the recording, clipped to its end.
struct ScanLayout {
  int32_t stretchFrames = 0;  // one beacon length (the receive flow's fitted length)
  int32_t hopFrames = 0;      // between stretch starts: a quarter of stretchFrames, at least 1
  int32_t stretchCount = 0;   // 0 only for a recording without frames
  int32_t frameCount = 0;     // the recording's
};

// The layout for frameCount frames decoded with payloadBits and mode at
// sampleRate (all supported). Starts are 0, hop, 2 hop, ... while the stretch
// fits the recording, then one stretch that ends at the recording's last
// frame when the others leave frames uncovered; a recording no longer than
// one beacon is one stretch of all its frames.
ScanLayout scanLayout(int32_t frameCount, int32_t sampleRate, uint32_t payloadBits, int32_t mode);

// First frame of stretch index (0 <= index < stretchCount).
int32_t stretchStart(const ScanLayout& layout, int32_t index);

// One stretch as the receive flow decoded it.
struct StretchResult {
  int32_t result = 0;         // the receive flow's result code
  bool decoded = false;       // decoded and passed the flow's checks
  unsigned char payload[64];  // zero beyond what the decoder wrote
  float speed = 0.0f;         // m/s; 0 unless the Doppler search ran
  int32_t firstFrame = 0;     // the stretch's frames in the recording, inclusive
  int32_t lastFrame = 0;
};

// Runs the receive flow on stretch index of the recording (frameCount
// interleaved frames of channelCount native 16-bit samples). Depends only on
// its arguments; prints nothing. Throws std::bad_alloc when memory runs out.
StretchResult scanStretch(const int16_t* frames, int32_t channelCount, int32_t sampleRate,
                          const ReceiveParams& params, const ScanLayout& layout, int32_t index);

// A beacon heard over a run of stretches.
struct ScanHit {
  unsigned char payload[64];
  int32_t firstFrame = 0;  // first frame of the first stretch that decoded it
  int32_t lastFrame = 0;   // last frame (inclusive) of the last one
  double speedSum = 0.0;   // of the merged stretches, for their mean
  int32_t stretches = 0;
  float speed() const { return stretches > 0 ? static_cast<float>(speedSum / stretches) : 0.0f; }
};

// Adds a decoded stretch to hits, which are in order of firstFrame: it
// extends the last hit of the same payload when their frames overlap or
// touch, else it starts a new hit. Stretches must come in stretch order.
// Undecoded stretches are ignored.
void mergeStretch(std::vector<ScanHit>& hits, const StretchResult& stretch);

// Every beacon heard in the recording. The arguments as runReceiveFlowOnSamples
// takes them: frames null, frameCount <= 0 or channelCount < 1 give
// kResultNoAudio; an unsupported length, rate or mode kResultInvalidArgument;
// else kResultOk and hits (possibly none). Throws std::bad_alloc.
int scanRecording(const int16_t* frames, int32_t frameCount, int32_t channelCount,
                  int32_t sampleRate, const ReceiveParams& params, std::vector<ScanHit>& hits);

}  // namespace tonebeacon
