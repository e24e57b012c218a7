// Checks of the options the commands share, with messages that say what is allowed.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cli/commands.h"
#include "codec/codec.h"

namespace tonebeacon::cli {

namespace {

// "a, b, c or d" of the values of a table.
template <class Table, class Value>
std::string listOf(const Table& table, Value value) {
  std::string text;
  for (size_t i = 0; i < table.size(); ++i) {
    if (i > 0) text += i + 1 == table.size() ? " or " : ", ";
    text += std::to_string(value(table[i]));
  }
  return text;
}

// The whole text as a decimal integer.
bool readInteger(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

std::string supportedLengthsText() {
  return listOf(kPayloadLayouts, [](const PayloadLayout& l) { return l.payloadBits; });
}

std::string supportedRatesText() {
  return listOf(kSampleRates, [](const SampleRateEntry& r) { return r.sampleRate; });
}

const std::string kBitsHelp = "Payload length in bits: " + supportedLengthsText();
const std::string kRateHelp = "Sample rate in Hz: " + supportedRatesText();
namespace {

// "0 standard (60 ms slots), 1 short (26 ms), ..., 3 high band (96000 Hz
// only)" from the table of modes: the slot as sent (the tone lengthened by
// the ramp, the gap shortened by it), or the rates a high-band mode needs.
std::string modeHelp() {
  std::string highRates;
  for (const SampleRateEntry& r : kSampleRates) {
    if (r.highBandTaps != nullptr)
      highRates += (highRates.empty() ? "" : ", ") + std::to_string(r.sampleRate);
  }
  std::string text;
  for (const ModeEntry& m : kModes) {
    if (!text.empty()) text += ", ";
    text += std::to_string(m.mode) + " " + m.name + " (";
    if (m.highBand) {
      text += highRates + " Hz only)";
      continue;
    }
    const double tone = static_cast<double>(m.symbolSeconds) + m.rampSeconds;
    const double gap = std::fmax(static_cast<double>(m.guardSeconds) - m.rampSeconds, 0.0);
    text +=
        std::to_string(std::lround((tone + gap) * 1000.0)) + (m.mode == 0 ? " ms slots)" : " ms)");
  }
  return text;
}

// "The code: 8 bits up to 1 character; ...; 64 bits 64 binary digits".
std::string codeHelp() {
  std::string text = "The code:";
  for (const PayloadLayout& l : kPayloadLayouts) {
    text += (l.payloadBits == kPayloadLayouts[0].payloadBits ? " " : "; ") +
            std::to_string(l.payloadBits) + " bits " + l.takes;
  }
  return text;
}

// "8/16/24/32" (and "1/2/3/4" bytes): the lengths that take raw bytes.
std::string rawByteLengths(bool bytes) {
  std::string text;
  for (const PayloadLayout& l : kPayloadLayouts) {
    if (l.kind != LayoutKind::kBytes) continue;
    text += (text.empty() ? "" : "/") + std::to_string(bytes ? l.payloadBytes : l.payloadBits);
  }
  return text;
}

}  // namespace

const std::string kModeHelp = modeHelp();
const std::string kCodeHelp = codeHelp();
const std::string kHexHelp = "For " + rawByteLengths(false) + " bits: the code as up to " +
                             rawByteLengths(true) + " bytes in hex, e.g. 4142";
const std::string kHexPlayHelp = "The code as hex bytes, for " + rawByteLengths(false) + " bits";
const char* const kStreamHelp =
    "Which audio stream of the file to read, counting from 0 (video and other streams are "
    "ignored)";
const char* const kVolumeHelp = "A fraction 0..1, or a percentage above 1 up to 100";

TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tonebeacon-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw UsageError{"cannot make a temporary folder under " +
                     pattern.substr(0, pattern.rfind('/')) + ": " + std::strerror(errno)};
  }
  path = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

uint32_t payloadBitsOption(const std::string& text) {
  long bits = 0;
  if (readInteger(text, bits) && bits > 0 &&
      isSupportedPayloadLength(static_cast<uint32_t>(bits))) {
    return static_cast<uint32_t>(bits);
  }
  throw UsageError{"--bits " + text + " is not supported; use " + supportedLengthsText()};
}

int32_t sampleRateOption(const std::string& text) {
  long rate = 0;
  if (readInteger(text, rate) && rate > 0 && rate <= INT32_MAX &&
      findSampleRate(static_cast<int32_t>(rate)) != nullptr) {
    return static_cast<int32_t>(rate);
  }
  throw UsageError{"--rate " + text + " is not supported; use " + supportedRatesText()};
}

int32_t modeOption(const std::string& text) {
  long mode = 0;
  if (readInteger(text, mode) && mode >= 0 && mode <= INT32_MAX &&
      findMode(static_cast<int32_t>(mode)) != nullptr) {
    return static_cast<int32_t>(mode);
  }
  throw UsageError{"--mode " + text + " is not supported; use 0, 1, 2 or 3 (3 needs --rate 96000)"};
}

int streamOption(const std::string& text) {
  long stream = 0;
  if (readInteger(text, stream) && stream >= 0 && stream < 1000) return static_cast<int>(stream);
  throw UsageError{"--stream " + text +
                   " is not a stream number; use 0 for the file's first audio stream, 1 for the "
                   "second, ..."};
}

void addStreamOption(CLI::App* cmd, std::string& text) {
  cmd->add_option("--stream", text, kStreamHelp)->type_name("N")->capture_default_str();
}

int32_t modeOption(const std::string& text, int32_t rate) {
  const int32_t mode = modeOption(text);
  if (!isModeCarriedAt(rate, mode)) {
    throw UsageError{"--mode 3 needs --rate 96000 (the rate is " + std::to_string(rate) +
                     "); use --mode 0, 1 or 2 at this rate"};
  }
  return mode;
}

float volumeOption(const std::string& text) {
  char* end = nullptr;
  const float volume = std::strtof(text.c_str(), &end);
  if (!text.empty() && *end == '\0' && std::isfinite(volume) && std::fabs(volume) <= 100.0f) {
    return volume;
  }
  throw UsageError{"--volume " + text +
                   " is not usable; use a fraction 0..1 or a percentage above 1 up to 100"};
}

void addBeaconOptions(CLI::App* cmd, BeaconOptions& o, const std::string& codeHelp,
                      const std::string& hexHelp) {
  o.codeOption = cmd->add_option("--code", o.code, codeHelp);
  o.hexOption = cmd->add_option("--hex", o.hex, hexHelp);
  o.hexOption->type_name("HEX");
  o.bitsOption = cmd->add_option("--bits", o.bits, kBitsHelp);
  cmd->add_option("--rate", o.rate, kRateHelp)->capture_default_str();
  cmd->add_option("--mode", o.mode, kModeHelp)->capture_default_str();
  cmd->add_option("--volume", o.volume, kVolumeHelp)->capture_default_str();
}

BeaconArguments beaconArguments(const BeaconOptions& o) {
  BeaconArguments a;
  a.bits = payloadBitsOption(o.bits);
  a.rate = sampleRateOption(o.rate);
  a.mode = modeOption(o.mode, a.rate);
  a.volume = volumeOption(o.volume);
  a.code = codeTextOption(o.codeOption->count() > 0 ? &o.code : nullptr,
                          o.hexOption->count() > 0 ? &o.hex : nullptr, a.bits);
  return a;
}

}  // namespace tonebeacon::cli
