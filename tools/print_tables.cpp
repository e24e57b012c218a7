// Prints the library's tables of payload layouts, sample rates and modes as
// JSON, for tools/sync_tables.py: the one source of the lists every other
// language keeps.
#include <cmath>
#include <cstdio>

#include "codec/codec.h"

using namespace tonebeacon;

namespace {

const char* kindName(LayoutKind kind) {
  switch (kind) {
    case LayoutKind::kBytes: return "bytes";
    case LayoutKind::kDigitPairs: return "digits";
    case LayoutKind::kNumber: return "number";
    case LayoutKind::kBinaryDigits: return "binary";
  }
  return "unknown";
}

}  // namespace

int main() {
  std::printf("{\n  \"lengths\": [\n");
  for (size_t i = 0; i < kPayloadLayouts.size(); ++i) {
    const PayloadLayout& l = kPayloadLayouts[i];
    std::printf(
        "    {\"bits\": %u, \"kind\": \"%s\", \"textLength\": %d, \"payloadBytes\": %d, "
        "\"takes\": \"%s\"}%s\n",
        l.payloadBits, kindName(l.kind), l.textLength, l.payloadBytes, l.takes,
        i + 1 < kPayloadLayouts.size() ? "," : "");
  }
  std::printf("  ],\n  \"rates\": [\n");
  for (size_t i = 0; i < kSampleRates.size(); ++i) {
    const SampleRateEntry& r = kSampleRates[i];
    std::printf("    {\"rate\": %d, \"highBand\": %s}%s\n", r.sampleRate,
                r.highBandTaps != nullptr ? "true" : "false",
                i + 1 < kSampleRates.size() ? "," : "");
  }
  std::printf("  ],\n  \"modes\": [\n");
  for (size_t i = 0; i < kModes.size(); ++i) {
    const ModeEntry& m = kModes[i];
    // The slot as sent: the tone lengthened by the ramp, the gap shortened by it.
    const double tone = static_cast<double>(m.symbolSeconds) + m.rampSeconds;
    const double gap = std::fmax(static_cast<double>(m.guardSeconds) - m.rampSeconds, 0.0);
    const double slot = tone + gap;
    std::printf("    {\"mode\": %d, \"name\": \"%s\", \"slotMs\": %ld, \"highBand\": %s}%s\n",
                m.mode, m.name, std::lround(slot * 1000.0), m.highBand ? "true" : "false",
                i + 1 < kModes.size() ? "," : "");
  }
  std::printf("  ]\n}\n");
  return 0;
}
