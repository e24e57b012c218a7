// The FIR kernels alone: one forward pass of the 206-tap table over a stretch
// of one beacon length at 96000 Hz (64 bits, mode 0), each variant against
// firFilter over the same samples, in one run. macsPerNs counts the
// multiply-adds (taps x outputs) per nanosecond; divided by the core's clock
// it gives the multiply-adds per cycle (16 at most with 8-lane vectors, two
// multiplies and two adds a cycle).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/dsp.h"
#include "dsp/fast_conditioning.h"

namespace {

using namespace tonebeacon;

constexpr int64_t kCount = 167040;  // 1.74 s at 96000 Hz
constexpr int32_t kTaps = 206;

const std::vector<float>& stretch() {
  static const std::vector<float> x = [] {
    std::mt19937 rng(20261224u);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(kCount + kTaps - 1);
    for (float& s : v) s = std::round(u(rng) * 3000.0f) / 32768.0f;
    return v;
  }();
  return x;
}

void reportMacs(benchmark::State& state) {
  const double macs = static_cast<double>(kCount) * kTaps;
  state.counters["macsPerNs"] =
      benchmark::Counter(macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// One of the stretch kernels on one instruction set (the benchmark's isa
// argument), skipped where the processor lacks it.
void runStretch(benchmark::State& state,
                void (*kernel)(const float*, int64_t, const float*, int32_t, float*, Isa)) {
  const Isa isa = static_cast<Isa>(state.range(0));
  if (!isaAvailable(isa)) {
    state.SkipWithError("kernel not available on this processor");
    return;
  }
  state.SetLabel(isaName(isa));
  const std::vector<float>& x = stretch();
  std::vector<float> y(kCount);
  for (auto _ : state) {
    kernel(x.data(), kCount, kLowBandFilter96k, kTaps, y.data(), isa);
    benchmark::DoNotOptimize(y.data());
  }
  reportMacs(state);
}

// Every instruction set a kernel has, by index.
void everyIsa(benchmark::internal::Benchmark* b) {
  b->ArgName("isa")
      ->DenseRange(0, static_cast<int>(kAllIsas.size()) - 1)
      ->Unit(benchmark::kMillisecond);
}

void BM_FirForwardStretch(benchmark::State& state) {
  runStretch(state, firForwardStretch);
}
BENCHMARK(BM_FirForwardStretch)->Apply(everyIsa);

void BM_FirBackwardStretch(benchmark::State& state) {
  runStretch(state, firBackwardStretch);
}
BENCHMARK(BM_FirBackwardStretch)->Apply(everyIsa);

void BM_FirFilterDirect(benchmark::State& state) {
  const std::vector<float>& v = stretch();
  const SampleVector x =
      Eigen::Map<const SampleVector>(v.data(), static_cast<Eigen::Index>(v.size()));
  const SampleVector h = Eigen::Map<const SampleVector>(kLowBandFilter96k, kTaps);
  for (auto _ : state) benchmark::DoNotOptimize(firFilter(x, h).data());
  reportMacs(state);
}
BENCHMARK(BM_FirFilterDirect)->Unit(benchmark::kMillisecond);

}  // namespace
