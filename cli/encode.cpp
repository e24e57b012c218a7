// tonebeacon encode: writes the beacon file CreateBeacon writes, then says
// what it holds. tonebeacon duration: the length of one beacon.
#include <sys/stat.h>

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

struct EncodeOptions {
  std::string code;
  std::string bits;
  std::string rate = "48000";
  std::string mode = "0";
  std::string volume = "50";
  std::string output;
};

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch >= 0x7F || ch == '"' || ch == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", ch);
      out += escaped;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// The layouts with digit groups: the message for a text they cannot read.
void checkCodeText(const std::string& code, uint32_t bits) {
  BitVector payload;
  if (payloadBitsFromText(code.c_str(), bits, payload)) return;
  throw UsageError{"--code " + quoted(code) + " cannot be read; " + std::to_string(bits) +
                   " bits take " + payloadTextRule(bits)};
}

void describeBeacon(const EncodeOptions& o, uint32_t bits, int32_t rate, int32_t mode,
                    float volume) {
  BeaconCodec codec;
  constructCodec(codec, mode);
  codec.sampleRate = rate;
  codec.payloadBits = bits;
  applyModeTiming(codec, true);
  selectCodeProfile(codec);
  BitVector payload;
  std::vector<TonePair> pairs;
  payloadBitsFromText(o.code.c_str(), bits, payload);
  beaconTonePairs(codec, o.code.c_str(), bits, pairs);
  const BurstLayout l = burstLayout(codec);
  const int32_t slots = static_cast<int32_t>(pairs.size()) + 2;
  const long frames = static_cast<long>(slots) * (l.burstSamples + l.gapSamples);

  std::string payloadText;
  for (int32_t b : payload) payloadText += static_cast<char>('0' + b);
  const int checkBits = gCodeProfile.frameBits - gCodeProfile.payloadBits;
  const float toneMs = codec.symbolSeconds * 1000.0f;
  const float gapMs = codec.guardSeconds * 1000.0f;
  const std::string gap =
      l.gapSamples > 0 ? std::to_string(static_cast<int>(gapMs + 0.5f)) + " ms gap" : "no gap";

  std::printf("wrote %s: %ld frames at %d Hz, %.4g s, 2 channels of 16 bits, volume %g\n",
              o.output.c_str(), frames, rate, static_cast<double>(frames) / rate,
              static_cast<double>(volume));
  // The text as the layout read it, unless the bits already spell it out.
  const std::string read = codeTextAsRead(o.code.c_str(), bits);
  const bool spelled = findPayloadLayout(bits)->kind == LayoutKind::kBinaryDigits &&
                       read == o.code && read == payloadText;
  const std::string from = spelled ? "" : " from " + quoted(read);
  std::printf("payload %u bits %s%s, %d check bits, %d coded bits\n", bits, payloadText.c_str(),
              from.c_str(), checkBits, gCodeProfile.codedBits);
  std::printf(
      "%d slots of %d ms (%d ms tone, %s): 2 pilots + %d data symbols, one tone per channel per "
      "slot\n",
      slots, static_cast<int>(toneMs + gapMs + 0.5f), static_cast<int>(toneMs + 0.5f), gap.c_str(),
      slots - 2);
  for (int channel = 0; channel < 2; ++channel) {
    std::printf("%s Hz: %d %d |", channel == 0 ? "left " : "right", codec.toneHz[channel],
                codec.toneHz[channel]);
    for (const TonePair& p : pairs) {
      std::printf(" %d", channel == 0 ? codec.toneHz[2 + p.row] : codec.toneHz[10 + p.column]);
    }
    std::printf("\n");
  }
}

void runEncode(const EncodeOptions& o) {
  // Every argument checked here first, so that the message names the one at fault.
  const uint32_t bits = payloadBitsOption(o.bits);
  const int32_t rate = sampleRateOption(o.rate);
  const int32_t mode = modeOption(o.mode, rate);
  const float volume = volumeOption(o.volume);
  checkCodeText(o.code, bits);
  if (o.output.empty()) throw UsageError{"-o needs the path of the WAV file to write"};

  errno = 0;
  const int result = CreateBeacon(rate, volume, bits, o.code.c_str(), o.output.c_str(), mode);
  const int error = errno;
  switch (result) {
    case kResultOk: break;
    case kResultFileError:
      throw UsageError{"-o " + o.output + " cannot be written: " +
                       (error != 0 ? std::strerror(error) : "unknown error")};
    case kResultOutOfMemory: throw UsageError{"out of memory; nothing was written"};
    default:
      throw UsageError{"the library refused the arguments (result " + std::to_string(result) +
                       "); nothing was written"};
  }
  float used = 0.0f;
  beaconVolume(volume, used);
  describeBeacon(o, bits, rate, mode, used);
  exitStatus() = 0;
}

}  // namespace

void addEncodeCommand(CLI::App& app) {
  auto o = std::make_shared<EncodeOptions>();
  CLI::App* cmd = app.add_subcommand("encode", "Write a beacon WAV file for a code");
  cmd->add_option("--code", o->code,
                  "The code: 8/16/24/32 bits take 1/2/3/4 characters, 20 bits six digits, 27 bits "
                  "eight digits, 37/64 bits that many binary digits")
      ->required()
      ->type_name("TEXT");
  cmd->add_option("--bits", o->bits, kBitsHelp)->required()->type_name("N");
  cmd->add_option("--rate", o->rate, kRateHelp)->capture_default_str()->type_name("HZ");
  cmd->add_option("--mode", o->mode, kModeHelp)->capture_default_str()->type_name("M");
  cmd->add_option("--volume", o->volume, "A fraction 0..1, or a percentage above 1 up to 100")
      ->capture_default_str()
      ->type_name("V");
  cmd->add_option("-o,--output", o->output, "The WAV file to write (replaced if it exists)")
      ->required()
      ->type_name("FILE.wav");
  cmd->footer(
      "Examples:\n"
      "  tonebeacon encode --code 123456 --bits 20 -o beacon.wav\n"
      "  tonebeacon encode --code AB --bits 16 --rate 96000 --mode 3 --volume 0.8 -o high.wav\n"
      "Prints what the beacon holds: its length, its slots and the tone of each channel in each.");
  cmd->callback([o] { runEncode(*o); });
}

void addDurationCommand(CLI::App& app) {
  struct Options {
    std::string bits;
    std::string mode = "0";
  };
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("duration", "Print the length of one beacon in seconds");
  cmd->add_option("--bits", o->bits, kBitsHelp)->required()->type_name("N");
  cmd->add_option("--mode", o->mode, kModeHelp)->capture_default_str()->type_name("M");
  cmd->footer("Example: tonebeacon duration --bits 20 prints 0.84");
  cmd->callback([o] {
    const uint32_t bits = payloadBitsOption(o->bits);
    const int32_t mode = modeOption(o->mode);
    const float seconds = getRecordTime(static_cast<int>(bits), mode);
    if (seconds < 0.0f) throw UsageError{"out of memory"};
    std::printf("%g\n", static_cast<double>(seconds));
    exitStatus() = 0;
  });
}

}  // namespace tonebeacon::cli
