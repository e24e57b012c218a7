// Code texts for the tests and the benchmarks, read off the table of
// payload layouts: a new length needs nothing here.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "codec/codec.h"

namespace tonebeacon {
namespace sim {

// A code text for a payload length, drawn from rng, as long as its layout
// reads: digits (a number's first digit not 0), binary digits, or raw bytes
// 1..255. Empty for an unsupported length.
template <class Rng>
std::string randomCode(uint32_t bits, Rng& rng) {
  std::string code;
  const PayloadLayout* layout = findPayloadLayout(bits);
  if (layout == nullptr) return code;
  auto digit = [&rng](int base) { return static_cast<char>('0' + rng() % base); };
  for (int32_t i = 0; i < layout->textLength; ++i) {
    switch (layout->kind) {
      case LayoutKind::kDigitPairs: code += digit(10); break;
      case LayoutKind::kNumber:
        code += i == 0 ? static_cast<char>('1' + rng() % 9) : digit(10);
        break;
      case LayoutKind::kBinaryDigits: code += digit(2); break;
      case LayoutKind::kBytes: code += static_cast<char>(1 + rng() % 255); break;
    }
  }
  return code;
}

// Every supported payload length, ascending.
inline constexpr auto kPayloadLengths = [] {
  std::array<uint32_t, kPayloadLayouts.size()> lengths{};
  for (size_t i = 0; i < lengths.size(); ++i) lengths[i] = kPayloadLayouts[i].payloadBits;
  return lengths;
}();

}  // namespace sim
}  // namespace tonebeacon
