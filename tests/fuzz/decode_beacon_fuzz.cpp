// Fuzz target of the decode driver: arbitrary channel contents of the real
// beacon length, 1 to 4 channels, every payload length, modes 0 to 3 at
// their sample rates, with and without the Doppler search. The bytes choose
// the configuration and per channel a content (silence, full-scale noise, a
// burst at the very end, extreme finite values, the bytes themselves as
// samples, a steady pilot pair, a real beacon at any phase), then overwrite
// a stretch with the remaining bytes as 16-bit samples. Checks: nothing
// reads or writes outside a buffer (under ASan), decodeFailed is 0 or 1,
// nothing past the payload layout is written, the channels are doubled.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "codec/codec.h"
#include "rx/driver.h"
#include "rx/rx.h"
#include "tonebeacon.h"
#include "tx/tx.h"

namespace {

using namespace tonebeacon;

// Reads bytes in order; past the end it yields zeros.
struct ByteReader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint32_t word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
    return w;
  }
  size_t left() const { return size - at; }
};

void require(bool condition) {
  if (!condition) std::abort();
}

// A beacon of a code drawn from rng, one loudspeaker mix, at a random phase.
SampleVector beaconContent(int32_t rate, int32_t mode, uint32_t bits, int64_t n,
                           std::mt19937& rng) {
  const PayloadLayout& layout = *findPayloadLayout(bits);
  std::string code;
  for (int32_t i = 0; i < layout.textLength; ++i) {
    switch (layout.kind) {
      case LayoutKind::kBytes: code.push_back(static_cast<char>(1 + rng() % 255)); break;
      case LayoutKind::kBinaryDigits: code.push_back(static_cast<char>('0' + rng() % 2)); break;
      default: code.push_back(static_cast<char>('0' + rng() % 10)); break;
    }
  }
  BeaconCodec codec;
  constructCodec(codec, mode);
  codec.sampleRate = rate;
  codec.channelCount = 1;
  codec.volume = static_cast<float>(rng() % 1000) / 1000.0f;
  SampleVector left, right;
  SampleVector out = SampleVector::Zero(n);
  if (synthesizeChannels(codec, code.c_str(), bits, left, right) != kResultOk || left.size() == 0) {
    return out;
  }
  const float gl = static_cast<float>(rng() % 100) / 100.0f;
  const float gr = static_cast<float>(rng() % 100) / 100.0f;
  const int64_t period = left.size();
  const int64_t phase = rng() % period;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t j = (i + phase) % period;
    out[i] = gl * left[j] + gr * right[j];
  }
  return out;
}

SampleVector channelContent(uint8_t kind, int32_t rate, int32_t mode, uint32_t bits, int64_t n,
                            ByteReader& in, std::mt19937& rng) {
  SampleVector x = SampleVector::Zero(n);
  switch (kind % 8) {
    case 0:  // digital silence
      break;
    case 1: {  // full-scale noise
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      for (int64_t i = 0; i < n; ++i) x[i] = u(rng);
      break;
    }
    case 2: {  // silence, then a burst in the last samples
      const int64_t length = 1 + rng() % 64;
      for (int64_t i = n - length; i < n; ++i) x[i] = (i % 2 == 0 ? 1.0f : -1.0f) * 0.99f;
      x[n - 1] = 1.0f;
      break;
    }
    case 3: {  // extreme finite values
      const float values[] = {FLT_MAX, -FLT_MAX, FLT_MIN, -FLT_MIN, 1e-42f, 1e30f, -1e30f, 0.0f};
      const bool sparse = rng() % 2 == 0;
      for (int64_t i = 0; i < n; ++i) {
        if (!sparse || rng() % 997 == 0) x[i] = values[rng() % 8];
      }
      break;
    }
    case 4:  // the raw bytes as samples, repeated
    case 5: {
      const size_t count = in.left();
      if (count < 2) break;
      for (int64_t i = 0; i < n; ++i) {
        const size_t k = (2 * static_cast<size_t>(i)) % (count - 1);
        const int16_t s = static_cast<int16_t>(in.data[in.at + k] | (in.data[in.at + k + 1] << 8));
        x[i] = static_cast<float>(s) / 32768.0f;
      }
      break;
    }
    case 6: {  // a steady pilot pair, no gaps
      BeaconCodec codec;
      constructCodec(codec, mode);
      for (int64_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * codec.toneHz[0] * i / rate) +
                                  0.4 * std::sin(2 * M_PI * codec.toneHz[1] * i / rate));
      }
      break;
    }
    default:  // a real beacon
      x = beaconContent(rate, mode, bits, n, rng);
      break;
  }
  return x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteReader in{data, size};
  const uint8_t config = in.byte();
  const uint8_t lengthChoice = in.byte();
  const uint8_t modeChoice = in.byte();
  const int channelCount = 1 + config % 4;
  const bool doppler = (config & 0x10) != 0;
  // Most runs take the short payload lengths, one in eight any of them.
  const uint32_t bits =
      kPayloadLayouts[(lengthChoice & 0xE0) == 0 ? lengthChoice % kPayloadLayouts.size()
                                                 : lengthChoice % 3]
          .payloadBits;
  int32_t mode = modeChoice % 4;
  int32_t rate = kSampleRates[(modeChoice >> 2) % kSampleRates.size()].sampleRate;
  if (mode == 3) rate = 96000;
  // Long beacons (mode 2, or 96 kHz) only now and then, to keep runs short.
  if ((modeChoice & 0xC0) != 0 && (mode == 2 || rate == 96000)) {
    mode = (mode == 2 || mode == 3) ? 1 : mode;
    rate = 48000;
  }
  const int64_t n = static_cast<int64_t>(
      std::ceil(getRecordTime(static_cast<int>(bits), mode) * static_cast<float>(rate)));
  if (n <= 0) return 0;

  std::mt19937 rng(in.word());
  BeaconCodec codec;
  constructCodec(codec, mode);
  codec.sampleRate = rate;
  codec.channelCount = channelCount;
  for (int k = 0; k < channelCount; ++k) {
    codec.channels[k] = channelContent(in.byte(), rate, mode, bits, n, in, rng);
  }
  // The remaining bytes as 16-bit samples over a stretch of one channel.
  if (in.left() >= 4) {
    const int k = in.byte() % channelCount;
    const int64_t start = static_cast<int64_t>(in.word() % static_cast<uint32_t>(n));
    for (int64_t i = start; i < n && in.left() >= 2; ++i) {
      const int16_t s = static_cast<int16_t>(in.byte() | (in.byte() << 8));
      codec.channels[k][i] = static_cast<float>(s) / 32768.0f;
    }
  }

  // Exactly 64 bytes on the heap: any write past them is caught.
  std::unique_ptr<unsigned char[]> payload(new unsigned char[64]);
  std::memset(payload.get(), 0xA5, 64);
  unsigned char failed = 0xA5;
  float speed = -1234.0f;
  const int attempts = rx::decodeBeaconCounted(codec, payload.get(), &failed,
                                               static_cast<int32_t>(bits), doppler, &speed);

  require(failed == 0 || failed == 1);
  require(attempts >= 1 && attempts <= (channelCount == 1 ? 1 : channelCount + 1));
  const int written = rx::payloadByteCount(static_cast<int32_t>(bits));
  for (int i = written; i < 64; ++i) require(payload[i] == 0xA5);
  require(codec.channels[0].size() == 2 * n);
  require(codec.channelCount == 1 || codec.channelCount == channelCount);
  if (!doppler) require(speed == -1234.0f);
  return 0;
}
