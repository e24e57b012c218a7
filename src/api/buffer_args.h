// What DecodeBeaconBuffer and ScanBeaconBuffer share: the check of the frames
// the host hands over and the receive parameters built from their arguments.
#pragma once

#include <cstdint>

#include "rx/receive.h"
#include "tonebeacon.h"

namespace tonebeacon {

// kResultInvalidArgument for missing frames or no channel, kResultNoAudio for
// no frame, kResultOk otherwise.
inline int checkBufferFrames(const short* frames, int frameCount, int channelCount) {
  if (frames == nullptr || channelCount < 1) return kResultInvalidArgument;
  if (frameCount <= 0) return kResultNoAudio;
  return kResultOk;
}

inline ReceiveParams bufferReceiveParams(int payloadBits, int mode, unsigned char dopplerSearch) {
  ReceiveParams params;
  params.payloadBits = static_cast<uint32_t>(payloadBits);
  params.mode = mode;
  params.dopplerSearch = dopplerSearch != 0;
  return params;
}

}  // namespace tonebeacon
