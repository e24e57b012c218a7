// tonebeacon plot FILE -o FILE.png: a picture of a recording's beacon band.
#include <cstdio>
#include <memory>
#include <string>

#include "cli/commands.h"

namespace tonebeacon::cli {

void addPlotCommand(CLI::App& app) {
  struct Options {
    std::string file;
    std::string output;
    std::string bits;
    std::string mode = "0";
  };
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("plot", "Draw a spectrogram of a recording's beacon band");
  cmd->add_option("file", o->file, "The recording to draw (WAV, FLAC, ...)")
      ->required()
      ->type_name("FILE");
  cmd->add_option("-o,--output", o->output, "The PNG file to write")
      ->required()
      ->type_name("FILE.png");
  cmd->add_option("--bits", o->bits, kBitsHelp);
  cmd->add_option("--mode", o->mode, kModeHelp)->capture_default_str();
  cmd->callback([o] {
    checkPngPath("-o", o->output);
    const int mode = modeOption(o->mode);
    const Recording r = readRecording(o->file);
    plotRecording(r, mode, {}, o->file, o->output);
    exitStatus() = 0;
  });
}

void addPlayCommand(CLI::App&) {}
void addCheckCommand(CLI::App&) {}

}  // namespace tonebeacon::cli
