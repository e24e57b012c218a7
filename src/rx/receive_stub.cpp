// PLACEHOLDER until the receive flow lands: nothing is loaded.
#include "rx/receive.h"
#include "tonebeacon.h"

namespace tonebeacon {

int runReceiveFlow(const unsigned char*, int32_t, int32_t, int32_t, const ReceiveParams&,
                   ReceiveOutputs& out) {
  if (out.decodeFailed != nullptr) *out.decodeFailed = 1;
  out.sampleRate = 0;
  out.channelCount = 0;
  return kResultNoAudio;
}

}  // namespace tonebeacon
