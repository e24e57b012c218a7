// The receive flow after capture: from interleaved 16-bit frames to the
// decoded payload or the level. Shared by RecordDecodeBeacon and
// DecodeBeaconBuffer.
#pragma once

#include <cstdint>

namespace tonebeacon {

struct ReceiveParams {
  uint32_t payloadBits = 0;  // validated inside: unsupported -> kResultInvalidArgument
  int32_t mode = 0;
  bool dopplerSearch = false;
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
// 16-bit samples (channels beyond the fourth are skipped). Null or
// frameCount <= 0 loads nothing: decodeFailed 1, kResultNoAudio. Otherwise
// the support check on sampleRate (kResultInvalidArgument), cyclic doubling,
// conditioning, the length fit, decodeBeacon and the level when not decoded;
// kResultOk. Prints nothing. Throws std::bad_alloc when memory runs out.
int runReceiveFlow(const unsigned char* frames, int32_t frameCount, int32_t channelCount,
                   int32_t sampleRate, const ReceiveParams& params, ReceiveOutputs& out);

}  // namespace tonebeacon
