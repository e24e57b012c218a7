#include <cstdio>

#include "cli/commands.h"
#include "tonebeacon.h"

namespace tonebeacon::cli {

void addEncodeCommand(CLI::App& app) {
  struct Options {
    std::string code;
    unsigned bits = 0;
    int rate = 48000;
    int mode = 0;
    float volume = 50.0f;
    std::string output;
  };
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("encode", "Write a beacon WAV file for a code");
  cmd->add_option("--code", options->code, "The code text")->required();
  cmd->add_option("--bits", options->bits, "Payload length in bits")->required();
  cmd->add_option("--rate", options->rate, "Sample rate in Hz");
  cmd->add_option("--mode", options->mode, "Mode 0..3");
  cmd->add_option("--volume", options->volume, "Volume, 0..1 or a percentage up to 100");
  cmd->add_option("-o,--output", options->output, "WAV file to write")->required();
  cmd->callback([options] {
    const int result = CreateBeacon(options->rate, options->volume, options->bits,
                                    options->code.c_str(), options->output.c_str(), options->mode);
    exitStatus() = result == kResultOk ? 0 : 2;
  });
}

void addDurationCommand(CLI::App& app) {
  auto bits = std::make_shared<int>(0);
  auto mode = std::make_shared<int>(0);
  CLI::App* cmd = app.add_subcommand("duration", "Print the length of one beacon in seconds");
  cmd->add_option("--bits", *bits, "Payload length in bits")->required();
  cmd->add_option("--mode", *mode, "Mode 0..3");
  cmd->callback([bits, mode] { std::printf("%g\n", getRecordTime(*bits, *mode)); });
}

}  // namespace tonebeacon::cli
