// The sending exports: getRecordTime and CreateBeacon.
#include <new>

#include "codec/codec.h"
#include "tonebeacon.h"
#include "tx/tx.h"

using namespace tonebeacon;

extern "C" TONEBEACON_EXPORT float getRecordTime(int payloadBits, int mode) {
  try {
    BeaconCodec codec;
    constructCodec(codec, mode);
    codec.payloadBits = static_cast<uint32_t>(payloadBits);
    const float seconds = selectCodeProfile(codec);
    releaseCodec(codec);
    return seconds;
  } catch (...) {
    return -1.0f;
  }
}

extern "C" TONEBEACON_EXPORT int CreateBeacon(int sampleRate, float volume,
                                              unsigned int payloadBits, const char* codeText,
                                              const char* wavPath, int mode) {
  if (wavPath == nullptr || codeText == nullptr) return kResultInvalidArgument;
  try {
    BeaconCodec codec;
    constructCodec(codec, mode);
    codec.sampleRate = sampleRate;
    codec.channelCount = 1;
    if (!beaconVolume(volume, codec.volume)) return kResultInvalidArgument;
    codec.payloadBits = payloadBits;
    if (!isCodecSupported(codec)) return kResultInvalidArgument;
    return synthesizeBeacon(codec, codeText, payloadBits, wavPath);
  } catch (const std::bad_alloc&) {
    return kResultOutOfMemory;
  } catch (...) {
    return kResultInvalidArgument;
  }
}
