// The receive flow after capture, fast against direct, in one run.
//
// Fast: DecodeBeaconBuffer, which conditions only the kept stretch.
// Direct: the same steps on whole buffers (convert, double, conditionChannels
// over the doubled recording, fit, decodeBeacon, level), as the tests'
// reference does them.
//
// Recordings: a 64-bit beacon (mode 0) looped at a seeded phase through the
// simulated channel at 20 dB SNR, 1 s and 10 s, 48 kHz stereo and 96 kHz x 4.
// The counter peakExtraMiB is the largest heap growth during one call,
// beyond the recording (the caller's buffer), from the counting allocator
// below.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "dsp/pool.h"
#include "heap_counter.h"
#include "rx/driver.h"
#include "rx/receive.h"
#include "rx/rx.h"
#include "testsupport/acoustic_channel.h"
#include "testsupport/receive_reference.h"
#include "tonebeacon.h"

// A counting allocator: every malloc-family call of the process goes through
// here, so Eigen's buffers are counted as well as the standard containers'.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gPeakBytes{0};

void noteAllocated(void* p) {
  if (p == nullptr) return;
  const int64_t live = gLiveBytes += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gPeakBytes.load(std::memory_order_relaxed);
  while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live)) {
  }
}

void noteFreed(void* p) {
  if (p != nullptr) gLiveBytes -= static_cast<int64_t>(malloc_usable_size(p));
}

}  // namespace

int64_t heapLiveBytes() {
  return gLiveBytes.load();
}

void heapResetPeak() {
  gPeakBytes.store(gLiveBytes.load());
}

int64_t heapPeakBytes() {
  return gPeakBytes.load();
}

extern "C" {
void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  noteAllocated(p);
  return p;
}
void* calloc(size_t count, size_t size) {
  void* p = __libc_calloc(count, size);
  noteAllocated(p);
  return p;
}
void* realloc(void* p, size_t size) {
  const int64_t old = p != nullptr ? static_cast<int64_t>(malloc_usable_size(p)) : 0;
  void* q = __libc_realloc(p, size);
  if (q != nullptr || size == 0) gLiveBytes -= old;
  noteAllocated(q);
  return q;
}
void* memalign(size_t alignment, size_t size) {
  void* p = __libc_memalign(alignment, size);
  noteAllocated(p);
  return p;
}
void* aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) {
  noteFreed(p);
  __libc_free(p);
}
}

namespace {

using namespace tonebeacon;

constexpr uint32_t kBits = 64;
constexpr int32_t kMode = 0;

struct Recording {
  std::vector<int16_t> frames;
  int32_t frameCount = 0;
  int32_t channels = 0;
  int32_t rate = 0;
};

// noise: no beacon at all (nothing decodes: every fallback attempt and the level).
const Recording& recording(int32_t rate, int32_t channels, int32_t seconds, bool noise) {
  static std::map<std::tuple<int32_t, int32_t, int32_t, bool>, Recording> cache;
  Recording& r = cache[{rate, channels, seconds, noise}];
  if (r.frameCount == 0) {
    std::mt19937_64 rng(20261222u + rate + channels + seconds);
    if (noise) {
      r.frameCount = seconds * rate;
      r.frames.resize(static_cast<size_t>(r.frameCount) * channels);
      std::normal_distribution<double> gauss(0.0, 3000.0);
      for (int16_t& v : r.frames)
        v = static_cast<int16_t>(std::clamp(gauss(rng), -32768.0, 32767.0));
    } else {
      const sim::Beacon beacon = sim::makeBeacon(rate, kBits, kMode, sim::randomCode(kBits, rng));
      sim::ChannelSettings settings;
      settings.microphones = channels;
      settings.snrDb = 20.0;
      settings.seconds = seconds;
      r.frames = sim::recordBeacon(beacon, settings, rng, r.frameCount);
    }
    r.channels = channels;
    r.rate = rate;
  }
  return r;
}

// The recording a benchmark's arguments name: rate, channels, seconds, noise.
const Recording& benchRecording(const benchmark::State& state) {
  return recording(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                   static_cast<int32_t>(state.range(2)), state.range(3) != 0);
}

// The codec of the benchmarks' beacon, set up for the recording.
void setUpCodec(BeaconCodec& codec, const Recording& r) {
  constructCodec(codec, kMode);
  codec.payloadBits = kBits;
  codec.sampleRate = r.rate;
  codec.channelCount = r.channels;
}

// Runs call() once per iteration and reports the peak heap growth of a call.
template <class Call>
void measure(benchmark::State& state, const Recording& r, Call call) {
  int64_t peakExtra = 0;
  unsigned char decodeFailed = 0;
  for (auto _ : state) {
    const int64_t before = gLiveBytes.load();
    gPeakBytes.store(before);
    decodeFailed = call();
    peakExtra = std::max(peakExtra, gPeakBytes.load() - before);
  }
  state.counters["peakExtraMiB"] = static_cast<double>(peakExtra) / (1024.0 * 1024.0);
  state.counters["decoded"] = decodeFailed == 0 ? 1 : 0;
  state.counters["frames"] = r.frameCount;
}

// threads: the limit of the process's workers (1: the caller's thread alone).
void BM_FlowFast(benchmark::State& state) {
  const Recording& r = benchRecording(state);
  setThreadLimit(static_cast<int>(state.range(4)));
  unsigned char payload[64];
  float speed = 0.0f;
  double levelDb = 0.0;
  measure(state, r, [&] {
    unsigned char decodeFailed = 1;
    DecodeBeaconBuffer(r.frames.data(), r.frameCount, r.channels, r.rate, kBits, kMode, 0, payload,
                       &decodeFailed, &speed, &levelDb);
    return decodeFailed;
  });
}

void BM_FlowDirect(benchmark::State& state) {
  const Recording& r = benchRecording(state);
  unsigned char payload[64];
  float speed = 0.0f;
  measure(state, r, [&] {
    unsigned char decodeFailed = 1;
    BeaconCodec codec;
    setUpCodec(codec, r);
    reference::conditionedChannels(codec, r.frames.data(), r.frameCount, r.channels, nullptr,
                                   fittedLength(codec));
    decodeBeacon(codec, payload, &decodeFailed, kBits, false, &speed);
    if (decodeFailed != 0) benchmark::DoNotOptimize(recordingLevel(codec));
    return decodeFailed;
  });
}

// The flow with the first-pass attempts alone (the confidence test
// included), none of the attempts beyond them: what those attempts cost
// on a recording that does not decode.
void BM_FlowFirstPassAttempts(benchmark::State& state) {
  const Recording& r = benchRecording(state);
  setThreadLimit(static_cast<int>(state.range(4)));
  unsigned char payload[64];
  float speed = 0.0f;
  measure(state, r, [&] {
    unsigned char decodeFailed = 1;
    BeaconCodec codec;
    setUpCodec(codec, r);
    const SampleVector h = conditioningTaps(codec);
    loadConditionedChannels(codec, r.frames.data(), r.frameCount, r.channels, h,
                            fittedLength(codec));
    rx::decodeBeaconCounted(codec, payload, &decodeFailed, kBits, false, &speed);
    if (decodeFailed != 0) benchmark::DoNotOptimize(recordingLevel(codec));
    return decodeFailed;
  });
}

// The conditioning alone (conversion, doubling, filtering, fit), without the decoder.
void BM_ConditioningFast(benchmark::State& state) {
  const Recording& r =
      recording(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                static_cast<int32_t>(state.range(2)), false);
  const Isa isa = static_cast<Isa>(state.range(3));
  if (!isaAvailable(isa)) {
    state.SkipWithError("kernel not available on this processor");
    return;
  }
  state.SetLabel(isaName(isa));
  setThreadLimit(1);  // the kernel's own speed, on the caller's thread
  measure(state, r, [&] {
    BeaconCodec codec;
    setUpCodec(codec, r);
    const SampleVector h = conditioningTaps(codec);
    loadConditionedChannels(codec, r.frames.data(), r.frameCount, r.channels, h,
                            fittedLength(codec), isa);
    benchmark::DoNotOptimize(codec.channels[0].data());
    return static_cast<unsigned char>(1);
  });
}

void BM_ConditioningDirect(benchmark::State& state) {
  const Recording& r =
      recording(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                static_cast<int32_t>(state.range(2)), false);
  measure(state, r, [&] {
    BeaconCodec codec;
    setUpCodec(codec, r);
    reference::conditionedChannels(codec, r.frames.data(), r.frameCount, r.channels, nullptr,
                                   fittedLength(codec));
    benchmark::DoNotOptimize(codec.channels[0].data());
    return static_cast<unsigned char>(1);
  });
}

void flowArgs(benchmark::internal::Benchmark* b, bool withThreads) {
  b->ArgNames({"rate", "channels", "seconds", "noise", "threads"});
  for (const int threads : withThreads ? std::vector<int>{1, 4} : std::vector<int>{1}) {
    for (const auto& [rate, channels] : {std::pair{48000, 2}, std::pair{96000, 4}})
      for (const int seconds : {1, 10}) b->Args({rate, channels, seconds, 0, threads});
    b->Args({96000, 4, 10, 1, threads});
  }
  b->Unit(benchmark::kMillisecond);
}

void conditioningArgs(benchmark::internal::Benchmark* b, bool withIsa) {
  b->ArgNames(withIsa ? std::vector<std::string>{"rate", "channels", "seconds", "isa"}
                      : std::vector<std::string>{"rate", "channels", "seconds"});
  for (const auto& [rate, channels] : {std::pair{48000, 2}, std::pair{96000, 4}}) {
    for (const int seconds : {1, 10}) {
      if (!withIsa) {
        b->Args({rate, channels, seconds});
        continue;
      }
      for (const Isa isa : {Isa::kAvx, Isa::kSse2, Isa::kPortable})
        b->Args({rate, channels, seconds, static_cast<int>(isa)});
    }
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FlowFast)->Apply([](benchmark::internal::Benchmark* b) { flowArgs(b, true); });
BENCHMARK(BM_FlowFirstPassAttempts)->Apply([](benchmark::internal::Benchmark* b) {
  flowArgs(b, true);
});
BENCHMARK(BM_FlowDirect)->Apply([](benchmark::internal::Benchmark* b) { flowArgs(b, false); });
BENCHMARK(BM_ConditioningFast)->Apply([](benchmark::internal::Benchmark* b) {
  conditioningArgs(b, true);
});
BENCHMARK(BM_ConditioningDirect)->Apply([](benchmark::internal::Benchmark* b) {
  conditioningArgs(b, false);
});

}  // namespace
