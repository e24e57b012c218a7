// Checks of the options the commands share, with messages that say what is allowed.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cli/commands.h"
#include "codec/codec.h"

namespace tonebeacon::cli {

namespace {

// "a, b, c or d" of the values of a table's rows that keep (all by default).
template <class Table, class Value, class Keep>
std::string listOf(const Table& table, Value value, Keep keep) {
  std::vector<std::string> items;
  for (const auto& row : table) {
    if (keep(row)) items.push_back(std::to_string(value(row)));
  }
  // The separator goes before each item but the first, and the last one gets " or ": three items
  // give "a, b or c", two give "a or b", one stands alone. If no row is kept, the result is an
  // empty string, which would leave a hole in a caller's message.
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " or " : ", ";
    text += items[i];
  }
  return text;
}

template <class Table, class Value>
std::string listOf(const Table& table, Value value) {
  return listOf(table, value, [](const auto&) { return true; });
}

// The whole text as a decimal integer.
bool readInteger(const std::string& text, long& value) {
  // strtol reports no error for an empty text and leaves end at its terminator, so the check at
  // the end would accept it as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for this call's.
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  // end stops at the first character that is no part of the number. "48k" leaves it on the k and
  // fails, and so does a text without digits, where end stays at the start. Leading blanks and a
  // sign pass, as strtol takes them, so callers check the range themselves.
  return errno == 0 && *end == '\0';
}

}  // namespace

std::string supportedLengthsText() {
  return listOf(kPayloadLayouts, [](const PayloadLayout& l) { return l.payloadBits; });
}

std::string supportedRatesText() {
  return listOf(kSampleRates, [](const SampleRateEntry& r) { return r.sampleRate; });
}

std::string supportedModesText() {
  return listOf(kModes, [](const ModeEntry& m) { return m.mode; });
}

// Keeps the rows of kSampleRates at which this mode is carried, for the message of a mode that
// does not fit its rate. modesCarriedText asks the same question the other way round.
std::string ratesCarryingText(int32_t mode) {
  return listOf(
      kSampleRates, [](const SampleRateEntry& r) { return r.sampleRate; },
      [mode](const SampleRateEntry& r) { return isModeCarriedAt(r.sampleRate, mode); });
}

std::string modesCarriedText(int32_t rate) {
  return listOf(
      kModes, [](const ModeEntry& m) { return m.mode; },
      [rate](const ModeEntry& m) { return isModeCarriedAt(rate, m.mode); });
}

float defaultVolume(int32_t mode) {
  const ModeEntry* entry = findMode(mode);
  // The 0.5 covers a mode without a row in kModes. beaconArguments does not reach it, because its
  // mode has already passed findMode.
  return entry != nullptr ? entry->defaultVolume : 0.5f;
}

const std::string kBitsHelp = "Payload length in bits: " + supportedLengthsText();
const std::string kRateHelp = "Sample rate in Hz: " + supportedRatesText();
// Written by hand, unlike the two texts above, which follow their tables. A row added to or
// changed in kModes needs its words changed here too.
const std::string kModeHelp =
    "0 standard (60 ms slots), 1 short (26 ms), 2 long (130 ms), 3 high band (96000 Hz only), "
    "4 audible (0.6-3.3 kHz, 60 ms, any rate), 5 audible long (100 ms)";

namespace {

// "The code: 8 bits up to 1 character; ...; 64 bits 64 binary digits".
std::string codeHelp() {
  std::string text = "The code:";
  for (const PayloadLayout& l : kPayloadLayouts) {
    // The first row is known by its payloadBits rather than by an index, which relies on no later
    // row repeating that length; a repeat would lose its semicolon.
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
    // An empty text marks the first length written. The position in the table would not do, since
    // rows of other kinds are skipped.
    text += (text.empty() ? "" : "/") + std::to_string(bytes ? l.payloadBytes : l.payloadBits);
  }
  return text;
}

}  // namespace

const std::string kCodeHelp = codeHelp();
const std::string kHexHelp = "For " + rawByteLengths(false) + " bits: the code as up to " +
                             rawByteLengths(true) + " bytes in hex, e.g. 4142";
const std::string kHexPlayHelp = "The code as hex bytes, for " + rawByteLengths(false) + " bits";
const char* const kStreamHelp =
    "Which audio stream of the file to read, counting from 0 (video and other streams are "
    "ignored)";
// The two defaults are typed out here, while defaultVolume reads them from kModes; keep them in
// step.
const char* const kVolumeHelp =
    "A fraction 0..1, or a percentage above 1 up to 100 (default 50; 15 in the audible modes)";

// Makes a folder with a unique name under TMPDIR, or under /tmp when that is unset or empty. If it
// throws, the destructor does not run, so nothing is removed that was not made.
TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tonebeacon-XXXXXX";
  // mkdtemp replaces the six X in place, so it needs the string's own writable buffer, and pattern
  // holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw UsageError{"cannot make a temporary folder under " +
                     pattern.substr(0, pattern.rfind('/')) + ": " + std::strerror(errno)};
  }
  path = pattern;
}

TempFolder::~TempFolder() {
  // The error_code overload keeps remove_all from throwing on a file system error; an exception
  // leaving a destructor would end the program.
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
  // The upper bound comes before the cast: a long above INT32_MAX would not keep its value as
  // int32_t and might match a rate the user never typed.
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
  throw UsageError{"--mode " + text + " is not supported; use " + supportedModesText() +
                   " (3 needs --rate 96000)"};
}

int streamOption(const std::string& text) {
  long stream = 0;
  // Below 1000 the cast to int cannot change the value. Whether the file has such a stream is not
  // checked here.
  if (readInteger(text, stream) && stream >= 0 && stream < 1000) return static_cast<int>(stream);
  throw UsageError{"--stream " + text +
                   " is not a stream number; use 0 for the file's first audio stream, 1 for the "
                   "second, ..."};
}

void addStreamOption(CLI::App* cmd, std::string& text) {
  // The option keeps a reference to text, which must therefore outlive the parsing.
  // capture_default_str copies the value text has now into the help, so the default must be set
  // before this call.
  cmd->add_option("--stream", text, kStreamHelp)->type_name("N")->capture_default_str();
}

// Checks the mode by itself first, then against the rate, so an unknown mode and a mode at the
// wrong rate get different messages. The rate must already have passed sampleRateOption.
int32_t modeOption(const std::string& text, int32_t rate) {
  const int32_t mode = modeOption(text);
  if (!isModeCarriedAt(rate, mode)) {
    throw UsageError{"--mode " + std::to_string(mode) + " needs --rate " + ratesCarryingText(mode) +
                     " (the rate is " + std::to_string(rate) + "); use --mode " +
                     modesCarriedText(rate) + " at this rate"};
  }
  return mode;
}

// Returns the number as typed, fraction or percentage; the conversion to percent below serves just
// the check for quiet volumes. "0.5" and "50" both count as 50 %, "1" is full volume, and "1.5" is
// 1.5 %.
float volumeOption(const std::string& text, bool allowQuiet) {
  char* end = nullptr;
  const float volume = std::strtof(text.c_str(), &end);
  // strtof also reads "nan" and "inf". NaN would slip through both range comparisons, since each
  // is false for it, so isfinite has to refuse it.
  if (text.empty() || *end != '\0' || !std::isfinite(volume) || volume < 0.0f || volume > 100.0f) {
    throw UsageError{"--volume " + text +
                     " is not usable; use a fraction 0..1 or a percentage above 1 up to 100"};
  }
  // The library's reading: up to 1 a fraction, above 1 a percentage.
  const double percent = volume > 1.0f ? volume : 100.0 * volume;
  // The message below spells the limit out as 5 %, so it has to change together with
  // kQuietPercent.
  if (!allowQuiet && percent < kQuietPercent) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.3g", percent);
    const std::string reading = volume == 0.0f ? " is silence, a beacon nobody hears"
                                               : " is read as " + std::string(shown) +
                                                     " %, under 5 % and too quiet to be heard";
    throw UsageError{"--volume " + text + reading +
                     "; 100 is full volume, 50 or 0.5 half (--allow-quiet sends it anyway)"};
  }
  return volume;
}

void addBeaconOptions(CLI::App* cmd, BeaconOptions& o, const std::string& codeHelp,
                      const std::string& hexHelp) {
  // The option pointers are kept because count() tells an option that was given from one left out,
  // which the bound string alone cannot. The struct must stay at its address until parsing is
  // over.
  o.codeOption = cmd->add_option("--code", o.code, codeHelp);
  o.hexOption = cmd->add_option("--hex", o.hex, hexHelp);
  o.hexOption->type_name("HEX");
  o.bitsOption = cmd->add_option("--bits", o.bits, kBitsHelp);
  cmd->add_option("--rate", o.rate, kRateHelp)->capture_default_str();
  cmd->add_option("--mode", o.mode, kModeHelp)->capture_default_str();
  // Has no captured default, because the default depends on the mode, which is known once
  // everything is parsed.
  o.volumeOption = cmd->add_option("--volume", o.volume, kVolumeHelp);
  addAllowQuietFlag(cmd, o.allowQuiet);
}

void addAllowQuietFlag(CLI::App* cmd, bool& allowQuiet) {
  cmd->add_flag("--allow-quiet", allowQuiet,
                "Accept a --volume under 5 % (0 included), which few rooms carry");
}

// Turns the parsed texts into checked values. The order matters: the mode is checked against the
// rate, the default volume depends on the mode, and the code is read for the given number of bits.
// The first bad option throws and ends the rest.
BeaconArguments beaconArguments(const BeaconOptions& o) {
  BeaconArguments a;
  a.bits = payloadBitsOption(o.bits);
  a.rate = sampleRateOption(o.rate);
  a.mode = modeOption(o.mode, a.rate);
  // volumeOption may be null, in which case the mode's default applies. codeOption and hexOption
  // are used without such a test, so the command must have registered both.
  const bool volumeGiven = o.volumeOption != nullptr && o.volumeOption->count() > 0;
  a.volume = volumeGiven ? volumeOption(o.volume, o.allowQuiet) : defaultVolume(a.mode);
  a.code = codeTextOption(o.codeOption->count() > 0 ? &o.code : nullptr,
                          o.hexOption->count() > 0 ? &o.hex : nullptr, a.bits);
  return a;
}

}  // namespace tonebeacon::cli
