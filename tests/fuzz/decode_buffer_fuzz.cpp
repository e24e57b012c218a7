// Fuzz target for DecodeBeaconBuffer: arbitrary frames and parameters.
// Input: five bytes choosing channel count, rate, payload length, mode and
// flags, then the frames. The frames are copied into a buffer of exactly
// frameCount x channelCount samples and the payload into exactly 64 bytes,
// so that a read or write outside either is caught by AddressSanitizer.
// Parameters lean to short beacons (mode 1, short lengths): the work of a
// call grows with the beacon length, not with the number of frames.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "tonebeacon.h"

namespace {

int pick(uint8_t byte, const int* common, int commonCount, const int* all, int allCount) {
  if ((byte & 0x0F) != 0) return common[(byte >> 4) % commonCount];
  return all[(byte >> 4) % allCount];
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static const int kCommonRates[] = {44100, 48000};
  // Every supported rate, then rates no row has.
  static const std::vector<int> kAllRates = [] {
    std::vector<int> rates;
    for (const auto& row : tonebeacon::kSampleRates) rates.push_back(row.sampleRate);
    for (int other : {32000, 192000, 0, -48000, 8000}) rates.push_back(other);
    return rates;
  }();
  static const int kCommonBits[] = {8, 16, 20, 8};
  // Every supported length, then lengths no layout has.
  static const std::vector<int> kAllBits = [] {
    std::vector<int> bits;
    for (const auto& layout : tonebeacon::kPayloadLayouts) bits.push_back(layout.payloadBits);
    for (int other : {0, 12, -8, 65}) bits.push_back(other);
    return bits;
  }();
  static const int kCommonModes[] = {1, 1, 0};
  static const int kAllModes[] = {0, 1, 2, 3, -1, 4};

  const int channelCount = static_cast<int>(data[0] % 8) - 1;  // -1 .. 6
  const int sampleRate =
      pick(data[1], kCommonRates, 2, kAllRates.data(), static_cast<int>(kAllRates.size()));
  const int payloadBits =
      pick(data[2], kCommonBits, 4, kAllBits.data(), static_cast<int>(kAllBits.size()));
  int mode = pick(data[3], kCommonModes, 3, kAllModes, 6);
  if (sampleRate == 96000 && (data[3] & 0x30) == 0x30) mode = 3;
  const uint8_t flags = data[4];
  const unsigned char dopplerSearch = flags & 1;
  const bool withLevel = (flags & 2) == 0;
  data += 5;
  size = size - 5;

  const int width = channelCount > 0 ? channelCount : 1;
  int frameCount = static_cast<int>(size / (2 * static_cast<size_t>(width)));
  if ((flags & 0x0C) == 0x0C) frameCount = -frameCount;  // now and then a bad count
  const size_t sampleCount = frameCount > 0 ? static_cast<size_t>(frameCount) * width : 0;
  std::unique_ptr<short[]> frames(new short[sampleCount > 0 ? sampleCount : 1]);
  if (sampleCount > 0) std::memcpy(frames.get(), data, sampleCount * sizeof(short));

  std::unique_ptr<unsigned char[]> payload(new unsigned char[64]);
  std::memset(payload.get(), 0xAB, 64);
  unsigned char decodeFailed = 7;
  float speed = 123.5f;
  double levelDb = 42.0;
  const int result = DecodeBeaconBuffer(frames.get(), frameCount, channelCount, sampleRate,
                                        payloadBits, mode, dopplerSearch, payload.get(),
                                        &decodeFailed, &speed, withLevel ? &levelDb : nullptr);
  switch (result) {
    case kResultOk:
      check(decodeFailed == 0 || decodeFailed == 1);
      if (decodeFailed == 1 && withLevel) check(levelDb != 42.0 && !std::isnan(levelDb));
      if (decodeFailed == 0) check(levelDb == 42.0);
      if (!dopplerSearch) check(speed == 123.5f);
      break;
    case kResultNoAudio: check(frameCount <= 0 && decodeFailed == 1 && levelDb == 42.0); break;
    case kResultInvalidArgument:
      check(decodeFailed == 7 && levelDb == 42.0 && speed == 123.5f);
      for (int i = 0; i < 64; ++i) check(payload[i] == 0xAB);
      break;
    default: check(false);
  }
  return 0;
}
