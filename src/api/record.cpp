// The receiving export: records from the system's capture endpoint through
// the host's backend (platform.h: systemBackend) and decodes.
#include "capture/capture.h"
#include "capture/platform/platform.h"
#include "tonebeacon.h"

extern "C" TONEBEACON_EXPORT int RecordDecodeBeacon(
    float duration1, float duration2, unsigned char* micMuted, int mode, int clientVersion,
    int* sampleRate, int* payloadBits, int* channelCount, unsigned char* payload,
    unsigned char* decodeFailed, unsigned char dopplerSearch, float* speed, double* levelDb) {
  return tonebeacon::recordDecodeBeacon(
      tonebeacon::platform::systemBackend(), duration1, duration2, micMuted, mode, clientVersion,
      sampleRate, payloadBits, channelCount, payload, decodeFailed, dopplerSearch, speed, levelDb);
}
