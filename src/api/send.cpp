// The sending exports: getRecordTime, CreateBeacon and CreateBeaconSamples.
#include <new>

#include "codec/codec.h"
#include "tonebeacon.h"
#include "tx/tx.h"
#include "wav/wav.h"

using namespace tonebeacon;

namespace {

// The codec both sending exports synthesize with; false when the rate, volume,
// payload size or mode is one it cannot send.
bool sendingCodec(BeaconCodec& codec, int sampleRate, float volume, unsigned int payloadBits,
                  int mode) {
  constructCodec(codec, mode);
  codec.sampleRate = sampleRate;
  codec.channelCount = 1;
  if (!beaconVolume(volume, codec.volume)) return false;
  codec.payloadBits = payloadBits;
  return isCodecSupported(codec);
}

}  // namespace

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
    if (!sendingCodec(codec, sampleRate, volume, payloadBits, mode)) return kResultInvalidArgument;
    return synthesizeBeacon(codec, codeText, payloadBits, wavPath);
  } catch (const std::bad_alloc&) {
    return kResultOutOfMemory;
  } catch (...) {
    return kResultInvalidArgument;
  }
}

extern "C" TONEBEACON_EXPORT int CreateBeaconSamples(int sampleRate, float volume,
                                                     unsigned int payloadBits, const char* codeText,
                                                     int mode, short* frames, int frameCapacity,
                                                     int* frameCount) {
  if (codeText == nullptr || frameCount == nullptr) return kResultInvalidArgument;
  try {
    BeaconCodec codec;
    if (!sendingCodec(codec, sampleRate, volume, payloadBits, mode)) return kResultInvalidArgument;
    // Kept from call to call on each thread: a host that makes beacons again
    // and again does not fault in fresh pages for them each time.
    thread_local SampleVector left;
    thread_local SampleVector right;
    const int result = synthesizeChannels(codec, codeText, payloadBits, left, right);
    if (result != kResultOk) return result;
    const int count = static_cast<int>(left.size());
    *frameCount = count;
    if (frames == nullptr) return kResultOk;
    if (frameCapacity < count) return kResultInvalidArgument;
    for (int i = 0; i < count; ++i) {
      frames[2 * i] = wavSampleValue(left[i]);
      frames[2 * i + 1] = wavSampleValue(right[i]);
    }
    return kResultOk;
  } catch (const std::bad_alloc&) {
    return kResultOutOfMemory;
  } catch (...) {
    return kResultInvalidArgument;
  }
}
