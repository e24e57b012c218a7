#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "capture/capture.h"
#include "capture/platform/simulated.h"
#include "messages/messages.h"

namespace {

using namespace tonebeacon;
using namespace tonebeacon::platform;

// What the capture side costs around the audio itself: a whole record call on
// the simulated platform with every packet ready at once (no waiting for
// real time) and payload length 0 (no decoding): thread, initialisation,
// packet loop, release. args: total milliseconds, sample rate, channels.
void BM_RecordWithoutDecoding(benchmark::State& state) {
  const float seconds = static_cast<float>(state.range(0)) / 1000.0f;
  SimEndpoint endpoint;
  endpoint.mixFormat =
      simFloatFormat(static_cast<uint32_t>(state.range(1)), static_cast<uint16_t>(state.range(2)));
  SimScript script;
  script.endpoints = {endpoint};
  std::FILE* sink = std::fopen("/dev/null", "w");
  setMessageStream(sink);
  for (auto _ : state) {
    SimulatedBackend sim(script);
    unsigned char micMuted = 0, payload[64] = {}, decodeFailed = 0;
    int rate = 0, bits = 0, channels = 0;
    float speed = 0.0f;
    double level = 0.0;
    benchmark::DoNotOptimize(recordDecodeBeacon(sim, seconds, 0.0f, &micMuted, 0, 3, &rate, &bits,
                                                &channels, payload, &decodeFailed, 0, &speed,
                                                &level));
  }
  setMessageStream(nullptr);
  std::fclose(sink);
}
BENCHMARK(BM_RecordWithoutDecoding)
    ->ArgNames({"ms", "rate", "channels"})
    ->Args({1500, 48000, 2})
    ->Args({10000, 96000, 4})
    ->Unit(benchmark::kMillisecond);

// One 10 ms packet stored by the packet loop. args: frames per packet.
void BM_AppendFrames(benchmark::State& state) {
  const uint32_t frames = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> packet(frames * 4u, 0x11);
  AudioCapture capture;
  capture.blockAlign = 4;
  capture.byteCount = static_cast<int32_t>(frames * 4u * 1000u);
  capture.buffer.reset(new uint8_t[static_cast<size_t>(capture.byteCount)]());
  bool raised = false;
  for (auto _ : state) {
    if (capture.bytesWritten >= capture.byteCount) capture.bytesWritten = 0;
    appendFrames(capture, packet.data(), frames, raised, 1.0f);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frames * 4);
}
BENCHMARK(BM_AppendFrames)->Arg(480)->Arg(960);

}  // namespace
