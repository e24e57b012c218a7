// Check-bit test and the payload layouts of the receiving side.
#include <cstdio>
#include <cstring>

#include "rx/internal.h"

namespace tonebeacon {

namespace {

// The bits read as a number, the first as the most significant.
int64_t bitsValue(const int32_t* bits, int count) {
  int64_t value = 0;
  for (int i = 0; i < count; ++i) value = value * 2 + (bits[i] != 0 ? 1 : 0);
  return value;
}

}  // namespace

void verifyCheckBits(FrameBits& payloadBits, const FrameBits& frame, unsigned char& decodeFailed) {
  const int a = gCodeProfile.payloadBits;
  const int c = gCodeProfile.frameBits;
  const int frameLength = static_cast<int>(frame.size());
  payloadBits.assign(frame.begin(), frame.begin() + (a < frameLength ? a : frameLength));
  payloadBits.resize(a > 0 ? a : 0, 0);
  FrameBits w(c > 0 ? c : 0, 0);
  for (int i = 0; i < c && i < frameLength; ++i) w[i] = frame[i];
  // Long division by the check polynomial, the first bit the highest power.
  // One pass from the front: each step clears w[i] and touches only later
  // entries, so for frames of 0s and 1s this is the loop "while a payload
  // entry is 1, divide at the first 1". Entries other than 0 and 1 are left
  // standing (they fail the test) instead of looping for ever.
  for (int i = 0; i < a && i < c; ++i) {
    if (w[i] != 1) continue;
    for (int k = 0; k <= c - a && i + k < c; ++k) w[i + k] ^= gCodeProfile.checkPolynomial[k];
  }
  decodeFailed = 0;
  for (int v : w) {
    if (v != 0) decodeFailed = 1;
  }
}

void bitsToBytes(const int32_t* bits, int count, unsigned char* text) {
  for (int j = 0; j < count; ++j) {
    text[j] = static_cast<unsigned char>(bitsValue(bits + 8 * j, 8));
  }
}

void bitsToDigits(const int32_t* bits, int count, unsigned char* text) {
  for (int j = 0; j < count; ++j) text[j] = bits[j] == 1 ? '1' : '0';
}

namespace rx {

int payloadByteCount(int32_t payloadBits) {
  switch (payloadBits) {
    case 8: return 1;
    case 16: return 2;
    case 20: return 6;
    case 24: return 3;
    case 27: return 8;
    case 32: return 4;
    case 37: return 37;
    case 64: return 64;
    default: return 0;
  }
}

void writePayload(const FrameBits& bits, int32_t payloadBits, unsigned char* payload) {
  if (static_cast<int32_t>(bits.size()) < payloadBits) return;
  switch (payloadBits) {
    case 8:
    case 16:
    case 24:
    case 32: bitsToBytes(bits.data(), payloadBits / 8, payload); return;
    case 20: {
      int64_t first = bitsValue(bits.data(), 10);
      int64_t second = bitsValue(bits.data() + 10, 10);
      if (first > 999) first = 999;
      if (second > 999) second = 999;
      char text[8];
      std::snprintf(text, sizeof text, "%03i%03i", static_cast<int>(first),
                    static_cast<int>(second));
      std::memcpy(payload, text, 6);  // no terminating zero
      return;
    }
    case 27: {
      // At most 134217727: up to nine digits. The layout has eight bytes;
      // a nine-digit value keeps its first eight digits.
      char text[12];
      const int length =
          std::snprintf(text, sizeof text, "%i", static_cast<int>(bitsValue(bits.data(), 27)));
      const int kept = length < 8 ? length : 8;
      std::memset(payload, 0, 8);
      std::memcpy(payload, text, kept);
      return;
    }
    case 37:
    case 64: bitsToDigits(bits.data(), payloadBits, payload); return;
    default: return;
  }
}

void clearPayload(int32_t payloadBits, unsigned char* payload) {
  std::memset(payload, 0, payloadByteCount(payloadBits));
}

}  // namespace rx
}  // namespace tonebeacon
