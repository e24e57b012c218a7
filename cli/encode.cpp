// tonebeacon encode: writes the beacon file CreateBeacon writes, then says
// what it holds. tonebeacon duration: the length of one beacon.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "codec/codec.h"
#include "tonebeacon.h"
#include "tx/tx.h"

namespace tonebeacon::cli {

namespace {

// Writes a beacon WAV file through CreateBeacon and describes it, or prints the length of one
// beacon. For encode, the options parsed by CLI11 reach runEncode, which refuses bad arguments
// first, writes the file, and then works out the plan and the samples again from the same
// arguments for the description. Standard output is served by way of a temporary file, which moves
// the description to standard error. Failures leave as UsageError, so a normal return means the
// beacon was written.
struct EncodeOptions : BeaconOptions {
  std::string output;
  std::string plot;
  bool force = false;
  CLI::Option* plotOption = nullptr;
};

// The line for a target CreateBeacon could not write (errno error).
std::string unwritable(const std::string& output, int error) {
  // POSIX gives ENXIO when a FIFO is opened for writing without waiting and has no reader.
  if (error == ENXIO) {
    return "-o " + output +
           " is a FIFO that nobody reads; start its reader first (encode does not wait for one)";
  }
  if (error == EACCES) {
    return "-o " + output + " cannot be written: Permission denied (--force replaces a file " +
           "you may not write, as cp -f does, when its folder lets you)";
  }
  // An error of 0 means the call failed without setting errno; runEncode clears errno beforehand
  // so that this can be told apart.
  return "-o " + output +
         " cannot be written: " + (error != 0 ? std::strerror(error) : "unknown error");
}

void describeBeacon(FILE* out, const std::string& shownPath, const BeaconPlan& p,
                    const CodeText& code, uint32_t bits, int32_t rate, float volume,
                    const std::string& peak) {
  // Adding 0.5 before the cast rounds to the nearest millisecond: 0.0126 s gives 13 ms, where the
  // cast alone would give 12.
  const std::string gap =
      p.gapFrames > 0 ? std::to_string(static_cast<int>(p.gapSeconds * 1000.0f + 0.5f)) + " ms gap"
                      : "no gap";
  std::fprintf(out, "wrote %s: %ld frames at %d Hz, %.4g s, 2 channels of 16 bits, volume %g, %s\n",
               shownPath.c_str(), p.frames, rate, static_cast<double>(p.frames) / rate,
               static_cast<double>(volume), peak.c_str());
  std::fprintf(out, "payload %u bits %s, received as %s, %d check bits, %d coded bits\n", bits,
               p.payloadBits.c_str(), code.shown.c_str(), p.checkBits, p.codedBits);
  const float toneMs = p.toneSeconds * 1000.0f;
  const float gapMs = p.gapSeconds * 1000.0f;
  const int slots = static_cast<int>(p.left.size());
  // The slot length is rounded from the exact sum, not from the two rounded parts, so the figures
  // may seem not to add up: a 10.4 ms tone and a 5.4 ms gap print as 10 and 5 in a slot of 16.
  std::fprintf(
      out,
      "%d slots of %d ms (%d ms tone, %s): 2 pilots + %d data symbols, one tone per channel per "
      "slot\n",
      slots, static_cast<int>(toneMs + gapMs + 0.5f), static_cast<int>(toneMs + 0.5f), gap.c_str(),
      slots - 2);
  for (int channel = 0; channel < 2; ++channel) {
    const std::vector<int>& tones = channel == 0 ? p.left : p.right;
    std::fprintf(out, "%s Hz:", channel == 0 ? "left " : "right");
    // The bar before index 2 sets the two pilots apart from the data symbols.
    for (size_t i = 0; i < tones.size(); ++i)
      std::fprintf(out, "%s %d", i == 2 ? " |" : "", tones[i]);
    std::fprintf(out, "\n");
  }
}

bool endsWithWav(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  // tolower is undefined for negative values, which a plain char may hold for bytes above 127,
  // hence the cast to unsigned char.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".wav";
}

// Copies the file to standard output; false when it could not be done whole.
bool copyToStdout(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  char buffer[1 << 16];
  bool ok = true;
  size_t n = 0;
  // A short write ends the loop at once. fread returns 0 both at the end of the file and on a read
  // error, so ferror has to tell them apart afterwards.
  while (ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    ok = std::fwrite(buffer, 1, n, stdout) == n;
  }
  // The flush is part of the check because a full disk or a closed pipe may show only when the
  // buffered bytes go out.
  ok = ok && std::ferror(in) == 0 && std::fflush(stdout) == 0;
  std::fclose(in);
  return ok;
}

int runEncode(const EncodeOptions& o) {
  // Every argument checked here first, so that the message names the one at fault.
  const auto& [bits, rate, mode, volume, code] = beaconArguments(o);
  if (o.output.empty()) {
    throw UsageError{"-o needs the path of the WAV file to write, or - for standard output"};
  }
  // "-o=y.wav" reaches us as the value "=y.wav": a short option takes its
  // value after a space.
  if (o.output[0] == '=') {
    // For "=y.wav" the message suggests "-o y.wav" or "--output=y.wav"; substr(1) drops the equals
    // sign.
    throw UsageError{"-o" + o.output + " would write a file named " + o.output + "; write -o " +
                     o.output.substr(1) + " or --output=" + o.output.substr(1)};
  }
  const bool toStdout = o.output == "-";
  if (!toStdout && !endsWithWav(o.output)) {
    throw UsageError{"-o " + o.output +
                     " is not a .wav name; the beacon is a WAV file: use a name ending in .wav, "
                     "or - for standard output"};
  }
  if (toStdout && ::isatty(STDOUT_FILENO) == 1) {
    throw UsageError{
        "-o - writes the WAV data to standard output, which is a terminal; "
        "redirect it to a file or a pipe"};
  }
  // Comes before CreateBeacon, so a plot path refused here leaves no beacon file behind.
  if (o.plotOption->count() > 0) checkPngPath("--plot", o.plot);

  // Standard output gets the very bytes of the file CreateBeacon writes.
  std::unique_ptr<TempFolder> temp;
  std::string path = o.output;
  if (toStdout) {
    // Held until the function returns, because both the copy to standard output and the plot read
    // the file after this block.
    temp = std::make_unique<TempFolder>();
    path = temp->path + "/beacon.wav";
  }
  // Library calls need not reset errno on success, so an older value could otherwise pass for the
  // cause of this failure.
  errno = 0;
  int result = CreateBeacon(rate, volume, bits, code.text.c_str(), path.c_str(), mode);
  int error = errno;
  if (result == kResultFileError && error == EACCES && o.force && !toStdout) {
    // As cp -f: a file that cannot be written is removed and made anew.
    struct stat st;
    // lstat does not follow links, so a symbolic link, like a FIFO or a device, fails the regular
    // file test and is left in place. Removing the file takes write permission on its folder, not
    // on the file itself.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) {
      errno = 0;
      result = CreateBeacon(rate, volume, bits, code.text.c_str(), path.c_str(), mode);
    }
    // Taken whether or not the retry ran: if unlink failed, the message names its error instead of
    // the first one.
    error = errno;
  }
  switch (result) {
    case kResultOk: break;
    case kResultFileError: throw UsageError{unwritable(o.output, error)};
    case kResultOutOfMemory: throw UsageError{"out of memory; nothing was written"};
    default:
      throw UsageError{"the library refused the arguments (result " + std::to_string(result) +
                       "); nothing was written"};
  }
  if (toStdout && !copyToStdout(path)) {
    throw UsageError{std::string("-o - cannot be written: ") + std::strerror(errno)};
  }
  float used = 0.0f;
  // Fills used with the volume the description shows; CreateBeacon is given the one asked for.
  beaconVolume(volume, used);
  const BeaconPlan plan = beaconPlan(rate, mode, bits, code.text);
  // The level of what was written: the very samples of the file.
  std::vector<short> samples(static_cast<size_t>(plan.frames) * 2);
  int count = 0;
  std::string peak = "peak unknown";
  // The file is already written, so a failure here costs only the peak, which stays "peak
  // unknown". The count that comes back is in frames, hence the doubling for two channels.
  if (CreateBeaconSamples(rate, volume, bits, code.text.c_str(), mode, samples.data(),
                          static_cast<int>(plan.frames), &count) == kResultOk) {
    peak = peakText(samples.data(), static_cast<size_t>(count) * 2);
  }
  // With the WAV on standard output, the description goes to standard error.
  describeBeacon(toStdout ? stderr : stdout, toStdout ? "standard output" : o.output, plan, code,
                 bits, rate, used, peak);
  if (o.plotOption->count() > 0) {
    // Reads path, not o.output, so with -o - the plot comes from the temporary file.
    const Recording beacon = readRecording(path);
    PlotBeacon mark;
    // The file holds the beacon alone, so its mark starts at frame 0.
    mark.firstFrame = 0;
    mark.plan = plan;
    mark.code = code.shown;
    plotRecording(beacon, mode, {mark},
                  "beacon " + code.shown + " (" + std::to_string(bits) + " bits, mode " +
                      std::to_string(mode) + ")",
                  o.plot);
    std::fprintf(toStdout ? stderr : stdout, "drew %s\n", o.plot.c_str());
  }
  return 0;
}

}  // namespace

Command addEncodeCommand(CLI::App& app) {
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned. The callback's copy of the pointer keeps them alive until then; a local object would
  // dangle.
  auto o = std::make_shared<EncodeOptions>();
  CLI::App* cmd = app.add_subcommand("encode", "Write a beacon WAV file for a code");
  addBeaconOptions(cmd, *o, kCodeHelp, kHexHelp);
  // bitsOption is set by addBeaconOptions, so this has to follow that call.
  o->bitsOption->required();
  cmd->add_option("-o,--output", o->output,
                  "The WAV file to write (a name ending in .wav, replaced if it exists and you "
                  "may write it), or - for standard output")
      ->required()
      ->type_name("FILE.wav");
  cmd->add_flag("--force", o->force,
                "Replace a file of -o that you may not write (as cp -f does), when its folder "
                "lets you");
  // Kept so that runEncode can ask by count() whether --plot was given.
  o->plotOption =
      cmd->add_option("--plot", o->plot, "Also draw the beacon's spectrogram into this PNG file");
  o->plotOption->type_name("FILE.png");
  cmd->footer(
      "Examples:\n"
      "  tonebeacon encode --code 123456 --bits 20 -o beacon.wav\n"
      "  tonebeacon encode --code 123456 --bits 20 -o beacon.wav --plot beacon.png\n"
      "  tonebeacon encode --hex 4142 --bits 16 --rate 96000 --mode 3 --volume 0.8 -o high.wav\n"
      "  tonebeacon encode --code 12345678 --bits 27 -o - | tonebeacon decode - --bits 27\n"
      "Prints what the beacon holds: its length, the payload bits and the code a receiver\n"
      "hands back, the slots and the tone of each channel in each.");
  return {cmd, [o] { return runEncode(*o); }};
}

Command addDurationCommand(CLI::App& app) {
  struct Options {
    std::string bits;
    std::string mode = "0";
  };
  // Both values stay text until the callback runs, where payloadBitsOption and modeOption turn
  // them into numbers.
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("duration", "Print the length of one beacon in seconds");
  cmd->add_option("--bits", o->bits, kBitsHelp)->required();
  cmd->add_option("--mode", o->mode, kModeHelp)->capture_default_str();
  cmd->footer(
      "Examples:\n"
      "  tonebeacon duration --bits 20             prints 0.84\n"
      "  tonebeacon duration --bits 64 --mode 2    prints 3.77");
  return {cmd, [o] {
            const uint32_t bits = payloadBitsOption(o->bits);
            const int32_t mode = modeOption(o->mode);
            const float seconds = getRecordTime(static_cast<int>(bits), mode);
            // A negative length is getRecordTime's sign of failure, not a duration.
            if (seconds < 0.0f) throw UsageError{"out of memory"};
            // %g drops trailing zeros, so 20 bits print as 0.84 rather than 0.840000.
            std::printf("%g\n", static_cast<double>(seconds));
            return 0;
          }};
}

}  // namespace tonebeacon::cli
