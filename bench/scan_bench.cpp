// The scan of long recordings, and the resampling of the decode command.
//   tonebeacon_bench --benchmark_filter='Scan|Resample'
// peakExtraMiB: the largest heap growth during one scan, beyond the recording.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "cli/resampler.h"
#include "dsp/pool.h"
#include "heap_counter.h"
#include "rx/scan.h"
#include "tonebeacon.h"

namespace {

std::vector<short> beaconFrames(const char* code) {
  int count = 0;
  CreateBeaconSamples(48000, 0.5f, 20, code, 0, nullptr, 0, &count);
  std::vector<short> frames(2 * static_cast<size_t>(count));
  CreateBeaconSamples(48000, 0.5f, 20, code, 0, frames.data(), count, &count);
  return frames;
}

// 60 s at 48000 Hz, two microphones that each hear both loudspeakers, white
// noise 24 dB below the beacon: 123456 from 5 to 25 s, 654321 from 32 to 52 s.
std::vector<short> twoCodeRecording() {
  const int64_t frames = 60 * 48000;
  std::vector<short> r(2 * static_cast<size_t>(frames));
  std::mt19937 rng(60);
  std::normal_distribution<float> noise(0.0f, 800.0f);
  for (short& v : r) v = static_cast<short>(std::lround(noise(rng)));
  auto add = [&](const std::vector<short>& beacon, int64_t from, int64_t to) {
    const int64_t length = static_cast<int64_t>(beacon.size() / 2);
    for (int64_t t = from; t < to; ++t) {
      const int64_t j = (t - from) % length;
      const float left = beacon[2 * j];
      const float right = beacon[2 * j + 1];
      const long a = r[2 * t] + std::lround(0.5f * left + 0.5f * right);
      const long b = r[2 * t + 1] + std::lround(0.6f * left + 0.35f * right);
      r[2 * t] = static_cast<short>(std::clamp<long>(a, -32768, 32767));
      r[2 * t + 1] = static_cast<short>(std::clamp<long>(b, -32768, 32767));
    }
  };
  add(beaconFrames("123456"), 5 * 48000, 25 * 48000);
  add(beaconFrames("654321"), 32 * 48000, 52 * 48000);
  return r;
}

// threads: the limit of the library's worker threads (1: the caller's alone).
void BM_ScanSixtySeconds(benchmark::State& state) {
  tonebeacon::setThreadLimit(static_cast<int>(state.range(0)));
  const std::vector<short> recording = twoCodeRecording();
  TonebeaconHit hits[8];
  int count = 0;
  int64_t peakExtra = 0;
  for (auto _ : state) {
    const int64_t before = heapLiveBytes();
    heapResetPeak();
    ScanBeaconBuffer(recording.data(), static_cast<int>(recording.size() / 2), 2, 48000, 20, 0, 0,
                     hits, 8, &count);
    peakExtra = std::max(peakExtra, heapPeakBytes() - before);
    benchmark::DoNotOptimize(count);
  }
  state.counters["peakExtraMiB"] = static_cast<double>(peakExtra) / (1024.0 * 1024.0);
  state.counters["hits"] = count;
  state.counters["first_from_s"] = count > 0 ? hits[0].firstFrame / 48000.0 : -1.0;
  state.counters["second_from_s"] = count > 1 ? hits[1].firstFrame / 48000.0 : -1.0;
  state.counters["realtime_x"] =
      benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ScanSixtySeconds)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(3)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same recording through the listener's gate, as tonebeacon decode and
// the streaming listener scan it.
void BM_ScanSixtySecondsGated(benchmark::State& state) {
  tonebeacon::setThreadLimit(static_cast<int>(state.range(0)));
  const std::vector<short> recording = twoCodeRecording();
  tonebeacon::ReceiveParams params;
  params.payloadBits = 20;
  std::vector<tonebeacon::ScanHit> hits;
  for (auto _ : state) {
    tonebeacon::scanRecording(recording.data(), static_cast<int64_t>(recording.size() / 2), 2,
                              48000, params, hits);
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["hits"] = static_cast<double>(hits.size());
}
BENCHMARK(BM_ScanSixtySecondsGated)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same recording scanned as before the shared conditioning: every
// stretch through the whole receive flow on its own frames, every stretch
// decoded (shared false), gated or not (gated: 1), for before and after in
// one run. stretches_decoded: those the receive flow ran on.
void BM_ScanSixtySecondsPerStretch(benchmark::State& state) {
  tonebeacon::setThreadLimit(static_cast<int>(state.range(0)));
  const std::vector<short> recording = twoCodeRecording();
  tonebeacon::ReceiveParams params;
  params.payloadBits = 20;
  const bool shared = state.range(1) != 0;
  const bool gated = state.range(2) != 0;
  std::vector<tonebeacon::ScanHit> hits;
  int64_t decoded = 0;
  for (auto _ : state) {
    tonebeacon::ScanState scan;
    tonebeacon::beginScan(scan, 2, 48000, params);
    scan.shared = shared;
    scan.gated = gated;
    const int64_t frames = static_cast<int64_t>(recording.size() / 2);
    for (int64_t at = 0; at < frames; at += 4 * 48000)
      tonebeacon::feedScan(scan, recording.data() + 2 * at,
                           std::min<int64_t>(4 * 48000, frames - at));
    tonebeacon::finishScan(scan, hits);
    decoded = scan.stretchCount - scan.stretchesGated - scan.stretchesImplied;
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["hits"] = static_cast<double>(hits.size());
  state.counters["stretches_decoded"] = static_cast<double>(decoded);
}
BENCHMARK(BM_ScanSixtySecondsPerStretch)
    ->ArgNames({"threads", "shared", "gated"})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Args({4, 0, 0})
    ->Args({4, 1, 0})
    ->Args({4, 0, 1})
    ->Args({4, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 10 s of stereo float at 192000 Hz to 48000 Hz through the command's
// resampler (libsoxr, high quality), in blocks as the command reads them.
void BM_ResampleTenSecondsFrom192k(benchmark::State& state) {
  const int64_t frames = 10 * 192000;
  std::vector<float> input(2 * static_cast<size_t>(frames));
  for (int64_t t = 0; t < frames; ++t) {
    input[2 * t] = 0.25f * std::sin(2.0 * M_PI * 18500.0 * t / 192000.0);
    input[2 * t + 1] = 0.25f * std::sin(2.0 * M_PI * 19200.0 * t / 192000.0);
  }
  std::vector<float> output;
  output.reserve(2 * 48000 * 11);
  for (auto _ : state) {
    tonebeacon::cli::Resampler r;
    std::string message;
    tonebeacon::cli::openResampler(r, 192000, 48000, 2, 20000.0, message);
    output.clear();
    for (int64_t at = 0; at < frames; at += 16384) {
      tonebeacon::cli::resampleFrames(r, input.data() + 2 * at,
                                      std::min<int64_t>(16384, frames - at), output);
    }
    tonebeacon::cli::resampleFrames(r, nullptr, 0, output);
    tonebeacon::cli::closeResampler(r);
    benchmark::DoNotOptimize(output.data());
  }
  state.counters["frames_out"] = static_cast<double>(output.size() / 2);
}
BENCHMARK(BM_ResampleTenSecondsFrom192k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
