// ScanBeaconBuffer: every beacon heard anywhere in frames the host recorded.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "api/buffer_args.h"
#include "rx/scan.h"
#include "tonebeacon.h"

using namespace tonebeacon;

extern "C" TONEBEACON_EXPORT int ScanBeaconBuffer(const short* frames, int frameCount,
                                                  int channelCount, int sampleRate, int payloadBits,
                                                  int mode, unsigned char dopplerSearch,
                                                  TonebeaconHit* hits, int hitCapacity,
                                                  int* hitCount) {
  // As DecodeBeaconBuffer: missing outputs are refused before anything is
  // read. hits may be null only when it is asked to hold nothing.
  if (hitCount == nullptr || hitCapacity < 0) return kResultInvalidArgument;
  if (hits == nullptr && hitCapacity > 0) return kResultInvalidArgument;
  const int shape = checkBufferFrames(frames, frameCount, channelCount);
  if (shape == kResultNoAudio) *hitCount = 0;
  if (shape != kResultOk) return shape;
  try {
    const ReceiveParams params = bufferReceiveParams(payloadBits, mode, dopplerSearch);
    std::vector<ScanHit> found;
    // The listener's scan: stretches decoded where the gate sees a pilot
    // pair (it keeps every hit of the scan that decodes them all down to
    // the lowest SNR of the robustness runs; bench/gate_sim).
    const int result = scanRecording(frames, frameCount, channelCount, sampleRate, params, found);
    if (result != kResultOk) return result;
    const int count = static_cast<int>(found.size());
    for (int i = 0; i < std::min(count, hitCapacity); ++i) {
      std::memcpy(hits[i].payload, found[i].payload, sizeof hits[i].payload);
      hits[i].firstFrame = static_cast<int>(found[i].firstFrame);
      hits[i].lastFrame = static_cast<int>(found[i].lastFrame);
      hits[i].speed = found[i].speed();
    }
    *hitCount = count;
    return kResultOk;
  } catch (const std::bad_alloc&) {
    return kResultOutOfMemory;
  } catch (...) {
    return kResultInvalidArgument;
  }
}
