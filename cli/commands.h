// The subcommands of the tonebeacon command. Each adds itself to the app and
// hands back how it runs; running it returns the exit code.
#pragma once

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tonebeacon::cli {

// Thrown by a subcommand for an unusable argument: one line on standard
// error, exit code 2.
struct UsageError {
  std::string message;
};

// A subcommand: its part of the app, and what runs once the arguments are
// parsed, returning the exit code (0 all decoded/done, 1 not decoded, 2
// error). An unusable argument throws UsageError.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

// The checked values of the options the commands share. Each throws
// UsageError with one line naming the option and what it allows.
uint32_t payloadBitsOption(const std::string& text);        // --bits
int32_t sampleRateOption(const std::string& text);          // --rate
int32_t modeOption(const std::string& text);                // --mode, any rate
int32_t modeOption(const std::string& text, int32_t rate);  // --mode at --rate
// --volume: refused under kQuietPercent of full scale unless allowQuiet.
float volumeOption(const std::string& text, bool allowQuiet);
constexpr double kQuietPercent = 5.0;
int streamOption(const std::string& text);  // --stream, 0 to 999
// Adds --stream N (text holds it as typed, "0" unless given).
void addStreamOption(CLI::App* cmd, std::string& text);
// A code text checked against the command's rule for the length (stricter
// than the library's: what is typed is what a receiver hands back).
struct CodeText {
  std::string text;      // handed to the library
  std::string received;  // the payload bytes a receiver writes for it
  std::string shown;     // the code as decode prints it when received
};
// code and hex: the --code and --hex values, null when not given. Throws
// UsageError with one line saying what the length takes.
CodeText codeTextOption(const std::string* code, const std::string* hex, uint32_t bits);
// text in double quotes, bytes outside printable ASCII as \xNN.
std::string quotedText(const std::string& text);

// A beacon slot by slot, as the library lays it out.
struct BeaconPlan {
  bool valid = false;    // the text could be coded
  float seconds = 0.0f;  // one beacon, as getRecordTime gives it
  long frames = 0;       // frames of one beacon
  int slotFrames = 0;    // tone burst + gap
  int burstFrames = 0;
  int gapFrames = 0;
  int leadFrames = 0;  // silence before the first burst
  float toneSeconds = 0.0f;
  float gapSeconds = 0.0f;
  int checkBits = 0;
  int codedBits = 0;
  std::string payloadBits;  // the payload bits as 0/1 characters
  std::vector<int> toneHz;  // the tone plan: 2 pilots, 8 row tones, 8 column tones
  std::vector<int> left;    // the tone of each slot, pilots first
  std::vector<int> right;
};
BeaconPlan beaconPlan(int rate, int mode, uint32_t bits, const std::string& codeText);

// The options that name a beacon to make (encode, play): the code as text or
// hex, its length, the rate, mode and volume, as typed.
struct BeaconOptions {
  std::string code;
  std::string hex;
  std::string bits;
  std::string rate = "48000";
  std::string mode = "0";
  std::string volume = "50";
  bool allowQuiet = false;
  CLI::Option* codeOption = nullptr;
  CLI::Option* hexOption = nullptr;
  CLI::Option* bitsOption = nullptr;
  CLI::Option* volumeOption = nullptr;
};
// Adds --code, --hex, --bits, --rate, --mode, --volume and --allow-quiet, in that order.
void addBeaconOptions(CLI::App* cmd, BeaconOptions& o, const std::string& codeHelp,
                      const std::string& hexHelp);
void addAllowQuietFlag(CLI::App* cmd, bool& allowQuiet);
// Their checked values; throws UsageError for the first that is off, in the
// order bits, rate, mode, volume, code.
struct BeaconArguments {
  uint32_t bits = 0;
  int32_t rate = 0;
  int32_t mode = 0;
  float volume = 0.0f;
  CodeText code;
};
BeaconArguments beaconArguments(const BeaconOptions& o);

// The help line of --bits, --rate, --mode: what they allow.
extern const std::string kBitsHelp;
extern const std::string kRateHelp;
extern const std::string kModeHelp;
// The code texts of every length, and the hex form of the raw-byte lengths.
extern const std::string kCodeHelp;
extern const std::string kHexHelp;
extern const std::string kHexPlayHelp;
extern const char* const kVolumeHelp;
extern const char* const kStreamHelp;
// The supported payload lengths and rates as "8, 16, ... or 64".
std::string supportedLengthsText();
std::string supportedRatesText();
// The modes of the table ("0, 1, 2, 3, 4 or 5"), the rates that carry a mode,
// the modes a rate carries.
std::string supportedModesText();
std::string ratesCarryingText(int32_t mode);
std::string modesCarriedText(int32_t rate);
// What the commands send at when no --volume is given: the mode's default.
float defaultVolume(int32_t mode);

// A folder of its own under the temporary directory, removed with all it
// holds when the record goes. Throws UsageError when none can be made.
struct TempFolder {
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string path;
};

// A sound file's 16-bit frames, interleaved, at the file's own rate.
struct Recording {
  std::string path;
  int sampleRate = 0;
  int channels = 0;
  std::vector<short> samples;  // frames x channels
  long frames() const { return channels > 0 ? static_cast<long>(samples.size()) / channels : 0; }
};
// Throws UsageError naming the file when it cannot be read whole. With a
// decodeMode of 0 or more, a file at a rate the receiver does not take is
// resampled to one it takes for that mode (or refused when too low).
// streamNumber picks the file's audio stream, counting from 0.
Recording readRecording(const std::string& path, int decodeMode = -1, int streamNumber = 0);
// The reason a block of frames read from a file cannot be used: a sample that
// is NaN or infinite, with its time (firstFrame is the block's first frame
// in the file); "" when every sample is a number.
std::string nonFiniteSample(const float* samples, int64_t frames, int channels, int rate,
                            int64_t firstFrame);

// One beacon drawn on a plot: its slots from firstFrame on.
struct PlotBeacon {
  long firstFrame = 0;
  BeaconPlan plan;
  std::string code;  // as decode prints it
};
// Refuses (UsageError) a name that does not end in .png; option names the option.
void checkPngPath(const char* option, const std::string& path);
// Draws the spectrogram of the recording's band with the tone grid and the
// given beacons' slots into a PNG file. Throws UsageError when it cannot be written.
// hits: each beacon heard, marked on the time axis with its code.
struct PlotHit {
  long firstFrame = 0;
  long lastFrame = 0;  // inclusive
  std::string code;    // as decode prints it
};
void plotRecording(const Recording& recording, int mode, const std::vector<PlotBeacon>& beacons,
                   const std::string& title, const std::string& pngPath, int width = 1200,
                   int height = 700, const std::vector<PlotHit>& hits = {});

// One decode as the decode and listen commands print it.
struct DecodeOutcome {
  bool ok = false;  // the call did its work (else an error line says why)
  bool decoded = false;
  std::string payload;   // payloadText of the decoded payload
  float speed = 0.0f;    // m/s, shown with --doppler
  double levelDb = 0.0;  // shown when not decoded
  int sampleRate = 0;
  int channels = 0;
  int result = 0;     // the library's result code
  std::string error;  // why the exit status is 2; empty when it is not
};

// The payload bytes a decode wrote for a payload length (27 bits: up to the
// first zero byte).
std::string payloadText(const unsigned char* payload, int bits);
// JSON pieces: a string literal, a number (null when not finite), and bytes as hex.
// jsonString escapes every byte outside printable ASCII; with asciiOnly false,
// only quotes, backslashes and control characters are escaped (UTF-8 text).
std::string jsonString(const std::string& s, bool asciiOnly = true);
std::string jsonNumber(double v);
std::string hexOf(const std::string& bytes);
// One JSON object, without a line end; file, when given, is its first field.
std::string outcomeJson(const DecodeOutcome& outcome, bool doppler, const std::string* file);
// The code (raw layouts as 0x... hex, with the text when printable) or
// "not decoded, level ... dB"; with doppler ", speed ... m/s" after it.
std::string outcomeText(const DecodeOutcome& outcome, int bits, bool doppler);

// "peak -6.0 dBFS": the largest magnitude of count 16-bit samples, relative
// to full scale; "peak silence (every sample 0)" when there is none.
std::string peakText(const short* samples, size_t count);

// Whether a device running at deviceRate Hz can carry tones up to topHz
// (below half its rate). An unknown rate (0) is taken as carrying.
bool rateCarries(uint32_t deviceRate, int topHz);

// A failure of the sound server (an HRESULT-style code) in words, with the
// code: what play and check print.
std::string soundFailure(int32_t hr);
// "cannot list the capture devices (error 0x...)", with ": no sound server
// is reachable" when that is the cause: what devices and listen print.
std::string soundServerError(int32_t code);

// A sound server outage as a command that runs for months meets it (play,
// listen --watch): told once on standard error when it begins and once when
// it ends; pause() waits out the backoff between two attempts to go on:
// 100 ms, doubling up to 1 s, so that work resumes within about a second of
// the server's return. Ends early when stop becomes nonzero (a signal).
class Outage {
 public:
  // "tonebeacon: CAUSE; THEN", only for the first failure of an outage.
  void begin(const std::string& cause, const char* then);
  // "tonebeacon: the sound server is back; WHAT", when an outage was on.
  void end(const char* what);
  void pause(const volatile std::sig_atomic_t& stop);
  bool active() const { return active_; }

 private:
  bool active_ = false;
  int backoffMs_ = 100;
};

Command addEncodeCommand(CLI::App& app);
Command addDurationCommand(CLI::App& app);
Command addDecodeCommand(CLI::App& app);
Command addListenCommand(CLI::App& app);
Command addDevicesCommand(CLI::App& app);
Command addPlotCommand(CLI::App& app);
Command addPlayCommand(CLI::App& app);
Command addCheckCommand(CLI::App& app);

}  // namespace tonebeacon::cli
