// The sending exports: getRecordTime, CreateBeacon and CreateBeaconSamples.
#include <cstdint>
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

// frames[2 i], frames[2 i + 1] = wavSampleValue(left[i]), wavSampleValue(right[i])
// for i < count: the same values, four at a time (wavSampleValue's tests
// in a form the compiler turns into vector selects).
void interleaveWavSamples(const float* left, const float* right, int count, short* frames) {
  using Lanes = float __attribute__((vector_size(16)));
  using Ints = int32_t __attribute__((vector_size(16)));
  auto convert = [](Lanes x) {
    const Lanes scaled = x * 32767.0f;
    Lanes v = scaled >= 32767.0f ? Lanes{} + 32767.0f : scaled;
    v = scaled <= -32767.0f ? Lanes{} - 32767.0f : v;
    v = scaled == scaled ? v : Lanes{};  // NaN: 0
    return __builtin_convertvector(v, Ints);
  };
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    Lanes l, r;
    __builtin_memcpy(&l, left + i, sizeof l);
    __builtin_memcpy(&r, right + i, sizeof r);
    const Ints a = convert(l);
    const Ints b = convert(r);
    for (int j = 0; j < 4; ++j) {
      frames[2 * (i + j)] = static_cast<short>(a[j]);
      frames[2 * (i + j) + 1] = static_cast<short>(b[j]);
    }
  }
  for (; i < count; ++i) {
    frames[2 * i] = wavSampleValue(left[i]);
    frames[2 * i + 1] = wavSampleValue(right[i]);
  }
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
    interleaveWavSamples(left.data(), right.data(), count, frames);
    return kResultOk;
  } catch (const std::bad_alloc&) {
    return kResultOutOfMemory;
  } catch (...) {
    return kResultInvalidArgument;
  }
}
