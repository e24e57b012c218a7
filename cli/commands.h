// The subcommands of the tonebeacon command. Each adds itself to the app;
// its callback sets the process's exit code through the shared status.
#pragma once

#include <CLI/CLI.hpp>

namespace tonebeacon::cli {

// Thrown by a subcommand for an unusable argument: one line on standard
// error, exit code 2.
struct UsageError {
  std::string message;
};

// Exit code of the subcommand that ran: 0 all decoded/done, 1 not decoded, 2 error.
int& exitStatus();

void addEncodeCommand(CLI::App& app);
void addDurationCommand(CLI::App& app);
void addListenCommand(CLI::App& app);
void addDevicesCommand(CLI::App& app);

}  // namespace tonebeacon::cli
