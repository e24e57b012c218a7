// PLACEHOLDER until the demodulator lands: nothing decodes.
#include "rx/rx.h"

namespace tonebeacon {

void decodeBeacon(BeaconCodec&, unsigned char* payload, unsigned char* decodeFailed, int32_t,
                  bool, float*) {
  if (payload != nullptr && decodeFailed != nullptr) *decodeFailed = 1;
}

}  // namespace tonebeacon
