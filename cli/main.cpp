#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "dsp/pool.h"
#include "tonebeacon.h"

namespace tonebeacon::cli {

int& exitStatus() {
  static int status = 0;
  return status;
}

}  // namespace tonebeacon::cli

int main(int argc, char** argv) {
  using namespace tonebeacon::cli;
  CLI::App app{"tonebeacon: short codes (8 to 64 bits) over near-ultrasonic sound", "tonebeacon"};
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", std::string("tonebeacon ") + TonebeaconVersion(),
                       "Print the version and exit");
  app.footer(
      "Examples:\n"
      "  tonebeacon encode --code 123456 --bits 20 -o beacon.wav\n"
      "  tonebeacon duration --bits 20\n"
      "  tonebeacon decode recording.wav --bits 20\n"
      "Run tonebeacon COMMAND --help for the options of one command.");
  // Parsed before the command runs; may come after the command's name too.
  app.add_option_function<int>(
         "--threads", [](int threads) { tonebeacon::setThreadLimit(threads); },
         "Threads the decoding may use, this one included (default: one per core, at most 16; "
         "1 keeps it on one thread)")
      ->type_name("N")
      ->check(CLI::Range(1, 64));
  app.fallthrough();
  addEncodeCommand(app);
  addDurationCommand(app);
  addDecodeCommand(app);
  addListenCommand(app);
  addDevicesCommand(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::RequiredError& e) {
    if (app.get_subcommands().empty()) {
      std::string names;
      for (const CLI::App* sub : app.get_subcommands({})) {
        names += (names.empty() ? "" : ", ") + sub->get_name();
      }
      std::fprintf(stderr, "tonebeacon: a command is required: %s (see tonebeacon --help)\n",
                   names.c_str());
    } else {
      std::fprintf(stderr, "tonebeacon: %s\n", e.what());
    }
    return 2;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "tonebeacon: %s\n", e.what());
    return 2;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tonebeacon: %s\n", e.message.c_str());
    return 2;
  }
  return exitStatus();
}
