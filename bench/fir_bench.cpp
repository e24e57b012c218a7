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

// The multiply-adds per nanosecond this core gives at most, for the figures
// above to be read against: eight independent sums of products (a multiply,
// then an add, as in the kernels; eight, so that the 8-lane variant keeps
// them in its sixteen registers), in 8-lane vectors (AVX) and in 16-lane
// ones (AVX-512F), with nothing loaded or stored in the loop.
template <class Row>
inline __attribute__((always_inline)) double multiplyAddPeak(int64_t rounds) {
  Row a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
  Row b0, b1, b2, b3, x;
  for (size_t l = 0; l < sizeof(Row) / sizeof(float); ++l) {
    b0[l] = 0.5f;
    b1[l] = 0.25f;
    b2[l] = 0.125f;
    b3[l] = 0.0625f;
    x[l] = 1e-7f;
  }
  Row y = x;
  for (int64_t r = 0; r < rounds; ++r) {
    a0 = a0 + b0 * x;
    a1 = a1 + b1 * x;
    a2 = a2 + b2 * x;
    a3 = a3 + b3 * x;
    a4 = a4 + b0 * y;
    a5 = a5 + b1 * y;
    a6 = a6 + b2 * y;
    a7 = a7 + b3 * y;
    // The multiplicands change as far as the compiler knows: the products
    // are formed every round.
    asm volatile("" : "+x"(x), "+x"(y));
  }
  const Row sum = ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7));
  return static_cast<double>(sum[0]);
}

__attribute__((target("avx"))) double multiplyAddPeak8(int64_t rounds) {
  typedef float Row __attribute__((vector_size(32)));
  return multiplyAddPeak<Row>(rounds);
}

__attribute__((target("avx512f"))) double multiplyAddPeak16(int64_t rounds) {
  typedef float Row __attribute__((vector_size(64)));
  return multiplyAddPeak<Row>(rounds);
}

// arg: lanes, 8 or 16.
void BM_MultiplyAddPeak(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  if (!isaAvailable(lanes == 16 ? Isa::kAvx512 : Isa::kAvx)) {
    state.SkipWithError("kernel not available on this processor");
    return;
  }
  constexpr int64_t kRounds = 1 << 20;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lanes == 16 ? multiplyAddPeak16(kRounds) : multiplyAddPeak8(kRounds));
  }
  state.counters["macsPerNs"] = benchmark::Counter(8.0 * lanes * kRounds * 1e-9,
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MultiplyAddPeak)->ArgName("lanes")->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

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
