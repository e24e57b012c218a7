// Check-bit test and the payload layouts of the receiving side.
#include <cstdio>
#include <cstring>

#include "rx/viterbi.h"

namespace tonebeacon {

namespace {

// The bits read as a number, the first as the most significant.
int64_t bitsValue(const int32_t* bits, int count) {
  int64_t value = 0;
  // Horner's scheme: 1, 0, 1 goes 1, 2, 5. Any nonzero entry counts as a one bit.
  for (int i = 0; i < count; ++i) value = value * 2 + (bits[i] != 0 ? 1 : 0);
  return value;
}

}  // namespace

// The payload is copied out even when the check fails, so callers must read decodeFailed before
// using it. payloadBits must not be the same vector as frame, since assign cannot read from its
// own elements.
void verifyCheckBits(const CodeProfile& profile, BitVector& payloadBits, const BitVector& frame,
                     unsigned char& decodeFailed) {
  const int a = profile.payloadBits;
  const int c = profile.frameBits;
  const int frameLength = static_cast<int>(frame.size());
  payloadBits.assign(frame.begin(), frame.begin() + (a < frameLength ? a : frameLength));
  // A frame shorter than the payload is filled up with zero bits.
  payloadBits.resize(a > 0 ? a : 0, 0);
  // The division works in place, so it gets its own copy, zero-padded to frameBits; any nonzero
  // entry left afterwards marks the frame as failed.
  BitVector w(c > 0 ? c : 0, 0);
  for (int i = 0; i < c && i < frameLength; ++i) w[i] = frame[i];
  divideByCheckPolynomial(profile, w);
  decodeFailed = 0;
  for (int v : w) {
    if (v != 0) decodeFailed = 1;
  }
}

// count is in bytes, so 8 * count bits are read; 0 1 0 0 0 0 0 1 becomes 65, 'A'.
void bitsToBytes(const int32_t* bits, int count, unsigned char* text) {
  for (int j = 0; j < count; ++j) {
    text[j] = static_cast<unsigned char>(bitsValue(bits + 8 * j, 8));
  }
}

// Unlike bitsValue, only an entry of exactly 1 gives '1'.
void bitsToDigits(const int32_t* bits, int count, unsigned char* text) {
  for (int j = 0; j < count; ++j) text[j] = bits[j] == 1 ? '1' : '0';
}

namespace rx {

int payloadByteCount(int32_t payloadBits) {
  const PayloadLayout* layout = findPayloadLayout(static_cast<uint32_t>(payloadBits));
  return layout != nullptr ? layout->payloadBytes : 0;
}

void writePayload(const BitVector& bits, int32_t payloadBits, unsigned char* payload) {
  const PayloadLayout* layout = findPayloadLayout(static_cast<uint32_t>(payloadBits));
  // On this return the payload buffer keeps its old contents.
  if (layout == nullptr || static_cast<int32_t>(bits.size()) < payloadBits) return;
  switch (layout->kind) {
    case LayoutKind::kBytes: bitsToBytes(bits.data(), payloadBits / 8, payload); return;
    case LayoutKind::kDigitPairs: {
      int64_t first = bitsValue(bits.data(), 10);
      int64_t second = bitsValue(bits.data() + 10, 10);
      // Ten bits reach 1023; the cap keeps each half to three digits, so 1023 and 7 give "999007".
      if (first > 999) first = 999;
      if (second > 999) second = 999;
      char text[8];
      std::snprintf(text, sizeof text, "%03i%03i", static_cast<int>(first),
                    static_cast<int>(second));
      std::memcpy(payload, text, 6);  // no terminating zero
      return;
    }
    case LayoutKind::kNumber: {
      // At most 134217727: up to nine digits. The layout has eight bytes;
      // a nine-digit value keeps its first eight digits.
      char text[12];
      const int length = std::snprintf(text, sizeof text, "%i",
                                       static_cast<int>(bitsValue(bits.data(), payloadBits)));
      const int kept = length < layout->payloadBytes ? length : layout->payloadBytes;
      // Clearing first leaves zeros after a short number: 42 fills two bytes and six stay zero.
      std::memset(payload, 0, layout->payloadBytes);
      std::memcpy(payload, text, kept);
      return;
    }
    case LayoutKind::kBinaryDigits: bitsToDigits(bits.data(), payloadBits, payload); return;
  }
}

// An unknown payload size has a byte count of 0, so nothing is written.
void clearPayload(int32_t payloadBits, unsigned char* payload) {
  std::memset(payload, 0, payloadByteCount(payloadBits));
}

}  // namespace rx
}  // namespace tonebeacon
