// The subcommands of the tonebeacon command. Each adds itself to the app;
// its callback sets the process's exit code through the shared status.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace tonebeacon::cli {

// Thrown by a subcommand for an unusable argument: one line on standard
// error, exit code 2.
struct UsageError {
  std::string message;
};

// Exit code of the subcommand that ran: 0 all decoded/done, 1 not decoded, 2 error.
int& exitStatus();

// The checked values of the options the commands share. Each throws
// UsageError with one line naming the option and what it allows.
uint32_t payloadBitsOption(const std::string& text);        // --bits
int32_t sampleRateOption(const std::string& text);          // --rate
int32_t modeOption(const std::string& text);                // --mode, any rate
int32_t modeOption(const std::string& text, int32_t rate);  // --mode at --rate
float volumeOption(const std::string& text);                // --volume
// The help line of --bits, --rate, --mode: what they allow.
extern const std::string kBitsHelp;
extern const std::string kRateHelp;
extern const std::string kModeHelp;
// The supported payload lengths and rates as "8, 16, ... or 64".
std::string supportedLengthsText();
std::string supportedRatesText();

// One decode as the decode and listen commands print it.
struct DecodeOutcome {
  bool ok = false;  // the call did its work (else an error line says why)
  bool decoded = false;
  std::string payload;   // payloadText of the decoded payload
  float speed = 0.0f;    // m/s, shown with --doppler
  double levelDb = 0.0;  // shown when not decoded
  int sampleRate = 0;
  int channels = 0;
  int result = 0;  // the library's result code
};

// The payload bytes a decode wrote for a payload length (27 bits: up to the
// first zero byte).
std::string payloadText(const unsigned char* payload, int bits);
// JSON pieces: a string literal, a number (null when not finite), and bytes as hex.
std::string jsonString(const std::string& s);
std::string jsonNumber(double v);
std::string hexOf(const std::string& bytes);
// One JSON object, without a line end; file, when given, is its first field.
std::string outcomeJson(const DecodeOutcome& outcome, bool doppler, const std::string* file);
// The code (raw layouts as 0x... hex, with the text when printable) or
// "not decoded, level ... dB"; with doppler ", speed ... m/s" after it.
std::string outcomeText(const DecodeOutcome& outcome, int bits, bool doppler);

void addEncodeCommand(CLI::App& app);
void addDurationCommand(CLI::App& app);
void addDecodeCommand(CLI::App& app);
void addListenCommand(CLI::App& app);
void addDevicesCommand(CLI::App& app);

}  // namespace tonebeacon::cli
