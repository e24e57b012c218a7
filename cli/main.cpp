#include <cstdio>

#include "cli/commands.h"

namespace tonebeacon::cli {

int& exitStatus() {
  static int status = 0;
  return status;
}

}  // namespace tonebeacon::cli

int main(int argc, char** argv) {
  using namespace tonebeacon::cli;
  CLI::App app{"tonebeacon: short codes over near-ultrasonic sound", "tonebeacon"};
  app.require_subcommand(1);
  addEncodeCommand(app);
  addDurationCommand(app);
  addListenCommand(app);
  addDevicesCommand(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "tonebeacon: %s\n", e.what());
    return 2;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tonebeacon: %s\n", e.message.c_str());
    return 2;
  }
  return exitStatus();
}
