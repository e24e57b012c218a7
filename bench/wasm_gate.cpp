// wasm_gate: the listener's gate alone in WebAssembly, one stage or two, on
// 60 s of seeded noise at 48000 Hz fed in blocks of 1024 frames (wall time
// per second of audio; the web module has no export for the gate alone).
// Built beside the web module's objects (scripts/build-web first):
//   em++ -std=c++17 -O3 -msimd128 -ffp-contract=off -Isrc -Iinclude -I/usr/include/eigen3 \
//     bench/wasm_gate.cpp $(find build/web-wasm -name '*.o' | grep -v web_glue) \
//     -sALLOW_MEMORY_GROWTH=1 -sENVIRONMENT=node -fexceptions -o build/wasm_gate.js
//   node --no-experimental-fetch --no-liftoff --no-wasm-lazy-compilation build/wasm_gate.js \
//     CHANNELS [STAGES]
// STAGES: 1 or 2 (default: as beginPilotGate chooses).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rx/pilot_gate.h"

int main(int argc, char** argv) {
  using namespace tonebeacon;
  const int channels = argc > 1 ? std::atoi(argv[1]) : 1;
  if (channels < 1 || channels > 8) {
    std::fprintf(stderr, "CHANNELS: 1 to 8\n");
    return 2;
  }
  ReceiveParams params;
  params.payloadBits = 20;
  const int64_t frames = int64_t{48000} * 60;
  std::vector<int16_t> x(static_cast<size_t>(frames * channels));
  uint32_t s = 1;
  for (int16_t& v : x) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<int16_t>(static_cast<int>(s >> 16) % 1600 - 800);
  }
  PilotGate gate;
  beginPilotGate(gate, channels, 48000, params);
  if (argc > 2) gate.twoStage = std::atoi(argv[2]) == 2;
  const auto start = std::chrono::steady_clock::now();
  for (int64_t at = 0; at < frames; at += 1024) {
    feedPilotGate(gate, x.data() + at * channels, std::min<int64_t>(1024, frames - at));
    dropGateBefore(gate, at - 48000);
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const double exact = gate.twoStage ? static_cast<double>(gate.blocksExact) /
                                           std::max<int64_t>(1, gate.coarse.blocksDone)
                                     : 1.0;
  std::printf(
      "%d channels, %s: %.3f ms per second of audio, exact recurrence on %.1f %% of blocks\n",
      channels, gate.twoStage ? "two stages" : "one stage", ms / 60.0, 100.0 * exact);
  return 0;
}
