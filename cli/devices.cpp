// tonebeacon devices: the capture endpoints, with the default, the digital
// ones and the one a recording would use marked.
#include <cstdio>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/platform/pulse.h"
#include "cli/commands.h"

namespace tonebeacon::cli {

// Lists the capture endpoints the Pulse backend reports, one numbered line each on standard
// output, with failures told on standard error. The callback's result is 2 when the listing fails,
// 1 when it finds no endpoint and 0 otherwise. The error text is a function of its own that listen
// also uses for an unreachable server.
std::string soundServerError(int32_t code) {
  char text[120];
  // The cast prints a negative code as plain hex digits; the longest text, 80 characters, fits the
  // buffer.
  std::snprintf(
      text, sizeof text, "cannot list the capture devices (error 0x%x)%s",
      static_cast<unsigned>(code),
      code == platform::kAudclntEServiceNotRunning ? ": no sound server is reachable" : "");
  return text;
}

Command addDevicesCommand(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand("devices", "List the capture devices");
  cmd->footer(
      "Example:\n"
      "  tonebeacon devices\n"
      "One line per capture device: its number, its name (for check --input) and its\n"
      "description, with the default one, the digital ones and the one listen uses marked.");
  return {cmd, [] {
            std::vector<EndpointInfo> endpoints;
            const platform::HResult hr = listCaptureEndpoints(platform::pulseBackend(), endpoints);
            if (platform::failed(hr)) {
              std::fprintf(stderr, "tonebeacon: %s\n", soundServerError(hr).c_str());
              return 2;
            }
            if (endpoints.empty()) {
              std::fprintf(stderr, "tonebeacon: no capture devices\n");
              return 1;
            }
            for (size_t i = 0; i < endpoints.size(); ++i) {
              const EndpointInfo& e = endpoints[i];
              std::string marks;
              // Puts a comma before every mark but the first: a default endpoint that listen uses
              // ends in "[default, used by listen]".
              auto mark = [&marks](const char* m) {
                marks += marks.empty() ? m : std::string(", ") + m;
              };
              if (e.isDefault) mark("default");
              if (e.isDigital) mark("digital");
              if (e.isChosen) mark("used by listen");
              // The bracketed temporary lives until printf returns, so its c_str() stays valid.
              std::printf("%zu  %s  %s%s\n", i, e.id.c_str(), e.name.c_str(),
                          marks.empty() ? "" : ("  [" + marks + "]").c_str());
            }
            return 0;
          }};
}

}  // namespace tonebeacon::cli
