// The Goertzel tone magnitudes of the receiver: 18 tones over four windows
// of one symbol (46 ms at 48000 Hz), as the symbol decisions measure them,
// in each kernel variant the processor runs (the same bits in all).
//   tonebeacon_bench --benchmark_filter='ToneMagnitudes'
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "dsp/tone_kernels.h"

namespace {

// isa: 0 the 8-lane (AVX2) variant, 1 the 16-lane one (AVX-512).
void BM_ToneMagnitudesOfWindows(benchmark::State& state) {
  const tonebeacon::Isa isa =
      state.range(0) == 0 ? tonebeacon::Isa::kAvx2 : tonebeacon::Isa::kAvx512;
  if (!tonebeacon::isaAvailable(isa)) {
    state.SkipWithError("this processor does not have the variant");
    return;
  }
  const int32_t n = 2208;
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> samples(4 * static_cast<size_t>(n));
  for (float& v : samples) v = noise(rng);
  const float* windows[4] = {samples.data(), samples.data() + n, samples.data() + 2 * n,
                             samples.data() + 3 * n};
  std::vector<float> bins(18);
  for (int j = 0; j < 18; ++j) bins[j] = (18000.0f + 97.0f * j) / 48000.0f * n;
  std::vector<float> out(4 * 18);
  for (auto _ : state) {
    tonebeacon::toneMagnitudesOfWindows(windows, 4, n, bins.data(), 18, out.data(), isa);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ToneMagnitudesOfWindows)
    ->ArgName("isa")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
