// Checks of the options the commands share, with messages that say what is allowed.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli/commands.h"

namespace tonebeacon::cli {

const char* const kBitsHelp = "Payload length in bits: 8, 16, 20, 24, 27, 32, 37 or 64";
const char* const kRateHelp = "Sample rate in Hz: 44100, 48000 or 96000";
const char* const kModeHelp =
    "0 standard (60 ms slots), 1 short (26 ms), 2 long (130 ms), 3 high band (96000 Hz only)";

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

namespace {

// The whole text as a decimal integer.
bool readInteger(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

uint32_t payloadBitsOption(const std::string& text) {
  long bits = 0;
  if (readInteger(text, bits)) {
    for (long supported : {8, 16, 20, 24, 27, 32, 37, 64}) {
      if (bits == supported) return static_cast<uint32_t>(bits);
    }
  }
  throw UsageError{"--bits " + text + " is not supported; use 8, 16, 20, 24, 27, 32, 37 or 64"};
}

int32_t sampleRateOption(const std::string& text) {
  long rate = 0;
  if (readInteger(text, rate) && (rate == 44100 || rate == 48000 || rate == 96000)) {
    return static_cast<int32_t>(rate);
  }
  throw UsageError{"--rate " + text + " is not supported; use 44100, 48000 or 96000"};
}

int32_t modeOption(const std::string& text) {
  long mode = 0;
  if (readInteger(text, mode) && mode >= 0 && mode <= 3) return static_cast<int32_t>(mode);
  throw UsageError{"--mode " + text + " is not supported; use 0, 1, 2 or 3 (3 needs --rate 96000)"};
}

int32_t modeOption(const std::string& text, int32_t rate) {
  const int32_t mode = modeOption(text);
  if (mode == 3 && rate != 96000) {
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

}  // namespace tonebeacon::cli
