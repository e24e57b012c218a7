// Continuous listening: the streaming listener fed 60 s of 48000 Hz stereo
// in blocks of 4800 frames on one thread, over noise alone and with a beacon
// looping, beside the gate alone on the same audio and the whole-buffer
// scan with every stretch decoded.
//   tonebeacon_bench --benchmark_filter=Listen
// CPU per second of audio: the process time of an iteration over 60.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "dsp/pool.h"
#include "rx/listener.h"
#include "tonebeacon.h"

namespace {

constexpr int kRate = 48000;
constexpr int kSeconds = 60;

// White noise (sigma 800), with a 20-bit beacon looping through both
// microphones when looping (each microphone hears both loudspeakers).
std::vector<short> listeningAudio(bool looping) {
  const int64_t frames = int64_t{kSeconds} * kRate;
  std::vector<short> r(2 * static_cast<size_t>(frames));
  std::mt19937 rng(61);
  std::normal_distribution<float> noise(0.0f, 800.0f);
  for (short& v : r) v = static_cast<short>(std::lround(noise(rng)));
  if (!looping) return r;
  int count = 0;
  CreateBeaconSamples(kRate, 0.5f, 20, "123456", 0, nullptr, 0, &count);
  std::vector<short> beacon(2 * static_cast<size_t>(count));
  CreateBeaconSamples(kRate, 0.5f, 20, "123456", 0, beacon.data(), count, &count);
  for (int64_t t = 0; t < frames; ++t) {
    const int64_t j = (t + 12345) % count;
    const long a = r[2 * t] + std::lround(0.5f * beacon[2 * j] + 0.5f * beacon[2 * j + 1]);
    const long b = r[2 * t + 1] + std::lround(0.6f * beacon[2 * j] + 0.35f * beacon[2 * j + 1]);
    r[2 * t] = static_cast<short>(std::clamp<long>(a, -32768, 32767));
    r[2 * t + 1] = static_cast<short>(std::clamp<long>(b, -32768, 32767));
  }
  return r;
}

tonebeacon::ReceiveParams params20() {
  tonebeacon::ReceiveParams p;
  p.payloadBits = 20;
  return p;
}

void BM_ListenStereo(benchmark::State& state) {
  tonebeacon::setThreadLimit(1);
  const std::vector<short> audio = listeningAudio(state.range(0) != 0);
  const int64_t frames = static_cast<int64_t>(audio.size() / 2);
  std::vector<tonebeacon::ScanHit> hits;
  int64_t opened = 0, stretches = 0;
  for (auto _ : state) {
    tonebeacon::Listener listener;
    tonebeacon::openListener(listener, 2, kRate, params20());
    hits.clear();
    for (int64_t at = 0; at < frames; at += 4800) {
      tonebeacon::feedListener(listener, audio.data() + 2 * at,
                               std::min<int64_t>(4800, frames - at), hits);
    }
    tonebeacon::closeListener(listener, hits);
    stretches = listener.scan.stretchCount;
    opened = stretches - listener.scan.stretchesGated;
  }
  state.counters["hits"] = static_cast<double>(hits.size());
  state.counters["opened"] = static_cast<double>(opened) / std::max<int64_t>(stretches, 1);
}
BENCHMARK(BM_ListenStereo)
    ->ArgName("looping")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// isa: the recurrence's variant (0: the best this processor has, 1: the
// 8-lane one, for the 16-lane pairs' share); stages: -1 as beginPilotGate
// chooses, 1 two stages (exact: the share of blocks the exact recurrence
// ran on; 1 in one stage).
void BM_ListenGateAlone(benchmark::State& state) {
  const std::vector<short> audio = listeningAudio(state.range(0) != 0);
  const int64_t frames = static_cast<int64_t>(audio.size() / 2);
  double exact = 1.0;
  for (auto _ : state) {
    tonebeacon::PilotGate gate;
    tonebeacon::beginPilotGate(gate, 2, kRate, params20());
    if (state.range(1) != 0 && tonebeacon::isaAvailable(tonebeacon::Isa::kAvx2))
      gate.isa = tonebeacon::Isa::kAvx2;
    if (state.range(2) >= 0) gate.twoStage = state.range(2) != 0;
    for (int64_t at = 0; at < frames; at += 4800) {
      tonebeacon::feedPilotGate(gate, audio.data() + 2 * at, std::min<int64_t>(4800, frames - at));
      tonebeacon::dropGateBefore(gate, at - kRate);
    }
    benchmark::DoNotOptimize(gate.scores.size());
    exact = gate.twoStage ? static_cast<double>(gate.blocksExact) /
                                static_cast<double>(std::max<int64_t>(gate.coarse.blocksDone, 1))
                          : 1.0;
  }
  // The share of blocks the exact recurrence ran on (1 with one stage).
  state.counters["exact"] = exact;
}
BENCHMARK(BM_ListenGateAlone)
    ->ArgNames({"looping", "isa", "stages"})
    ->Args({0, 0, -1})
    ->Args({1, 0, -1})
    ->Args({0, 1, -1})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({0, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// The reference: the scan of the same audio with every stretch decoded.
void BM_ListenUngatedScan(benchmark::State& state) {
  tonebeacon::setThreadLimit(1);
  const std::vector<short> audio = listeningAudio(state.range(0) != 0);
  std::vector<tonebeacon::ScanHit> hits;
  for (auto _ : state) {
    tonebeacon::scanRecording(audio.data(), static_cast<int64_t>(audio.size() / 2), 2, kRate,
                              params20(), hits, nullptr, false);
  }
  state.counters["hits"] = static_cast<double>(hits.size());
}
BENCHMARK(BM_ListenUngatedScan)
    ->ArgName("looping")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(1);

}  // namespace
