// What the tests against a private sound server share: a shell command's
// standard output.
#pragma once

#include <cstdio>
#include <string>

namespace tonebeacon::e2e {

// Everything command writes to standard output; empty when it cannot start.
inline std::string run(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace tonebeacon::e2e
