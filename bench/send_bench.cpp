#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "tonebeacon.h"
#include "tx/tx.h"

namespace {

// CreateBeacon end to end, file included. args: sample rate, payload bits, mode.
void BM_CreateBeacon(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const unsigned bits = static_cast<unsigned>(state.range(1));
  const int mode = static_cast<int>(state.range(2));
  const std::string code = bits == 64 ? std::string(64, '1') : std::string("123456");
  const std::string path = "/tmp/tonebeacon_bench_" + std::to_string(getpid()) + ".wav";
  for (auto _ : state) {
    benchmark::DoNotOptimize(CreateBeacon(rate, 50.0f, bits, code.c_str(), path.c_str(), mode));
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_CreateBeacon)
    ->ArgNames({"rate", "bits", "mode"})
    ->Args({48000, 20, 0})
    ->Args({96000, 64, 2})
    ->Unit(benchmark::kMillisecond);

// The beacon's frames into the caller's buffer (the same samples CreateBeacon
// writes, without the file).
void BM_CreateBeaconSamples(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const unsigned bits = static_cast<unsigned>(state.range(1));
  const int mode = static_cast<int>(state.range(2));
  const std::string code = bits == 64 ? std::string(64, '1') : std::string("123456");
  int count = 0;
  CreateBeaconSamples(rate, 50.0f, bits, code.c_str(), mode, nullptr, 0, &count);
  std::vector<short> frames(2 * static_cast<size_t>(count));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        CreateBeaconSamples(rate, 50.0f, bits, code.c_str(), mode, frames.data(), count, &count));
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_CreateBeaconSamples)
    ->ArgNames({"rate", "bits", "mode"})
    ->Args({48000, 20, 0})
    ->Args({96000, 64, 2})
    ->Unit(benchmark::kMillisecond);

// The samples alone, without the WAV conversion and the file.
void BM_SynthesizeChannels(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const unsigned bits = static_cast<unsigned>(state.range(1));
  const int mode = static_cast<int>(state.range(2));
  const std::string code = bits == 64 ? std::string(64, '1') : std::string("123456");
  tonebeacon::SampleVector left, right;
  for (auto _ : state) {
    tonebeacon::BeaconCodec codec;
    tonebeacon::constructCodec(codec, mode);
    codec.sampleRate = rate;
    codec.volume = 0.5f;
    benchmark::DoNotOptimize(
        tonebeacon::synthesizeChannels(codec, code.c_str(), bits, left, right));
  }
  state.SetItemsProcessed(state.iterations() * left.size());
}
BENCHMARK(BM_SynthesizeChannels)
    ->ArgNames({"rate", "bits", "mode"})
    ->Args({48000, 20, 0})
    ->Args({96000, 64, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
