// Continuous listening: the streaming listener fed 60 s of 48000 Hz stereo
// in blocks of 4800 frames on one thread, over noise alone and with a beacon
// looping, beside the gate alone on the same audio and the whole-buffer
// scan with every stretch decoded.
//   tonebeacon_bench --benchmark_filter=Listen
// CPU per second of audio: the process time of an iteration over 60.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "dsp/pool.h"
#include "rx/any_listener.h"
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

// ---- Listening without settings --------------------------------------------
// The same 60 s, every length and mode the rate carries: the listener
// without settings (each frame through the modes' gates once, searched
// only around passes) beside the two round-based ways of before, each an
// anySearch of every setting over the frames held: `tonebeacon listen
// --watch` without settings (every round of 1.5 longest beacons, capped at
// 10 s, over that round and a longest beacon before it) and the page's
// worker (1.5 longest beacons, every half of the shortest beacon; the
// worker's decode also ran a DecodeBeaconBuffer of the last 1.5 s first,
// left out here).
//   tonebeacon_bench --benchmark_filter=ListenAny

namespace tb = tonebeacon;

// The longest and the shortest beacon of every length and mode at the rate.
std::pair<int64_t, int64_t> beaconExtremes(int rate) {
  std::vector<uint32_t> lengths;
  std::vector<int32_t> modes;
  tb::anySearchHypotheses(rate, tb::AnySearchParams{}, lengths, modes);
  int64_t longest = 0, shortest = INT64_MAX;
  for (const uint32_t bits : lengths) {
    for (const int32_t mode : modes) {
      const auto frames = static_cast<int64_t>(
          std::ceil(getRecordTime(static_cast<int>(bits), mode) * static_cast<float>(rate)));
      longest = std::max(longest, frames);
      shortest = std::min(shortest, frames);
    }
  }
  return {longest, shortest};
}

void BM_ListenAnyStereo(benchmark::State& state) {
  tb::setThreadLimit(1);
  const std::vector<short> audio = listeningAudio(state.range(0) != 0);
  const int64_t frames = static_cast<int64_t>(audio.size() / 2);
  std::vector<tb::AnyHit> hits;
  tb::AnyListenerStats stats;
  size_t ring = 0;
  for (auto _ : state) {
    tb::AnyListener listener;
    tb::openAnyListener(listener, 2, kRate, tb::AnySearchParams{});
    hits.clear();
    for (int64_t at = 0; at < frames; at += 4800) {
      tb::feedAnyListener(listener, audio.data() + 2 * at, std::min<int64_t>(4800, frames - at),
                          hits);
      ring = std::max(ring, listener.ring.capacity());
    }
    tb::closeAnyListener(listener, hits);
    stats = listener.stats;
  }
  state.counters["hits"] = static_cast<double>(hits.size());
  state.counters["searches"] = static_cast<double>(stats.searches);
  state.counters["searched"] = static_cast<double>(stats.framesSearched) / frames;
  state.counters["stretches"] = static_cast<double>(stats.stretchesDecoded);
  state.counters["ringMiB"] = static_cast<double>(ring * sizeof(short)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ListenAnyStereo)
    ->ArgName("looping")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// page 0: the command's rounds; 1: the page's decodes.
void BM_ListenAnyRounds(benchmark::State& state) {
  tb::setThreadLimit(1);
  const std::vector<short> audio = listeningAudio(state.range(0) != 0);
  const int64_t frames = static_cast<int64_t>(audio.size() / 2);
  const auto [longest, shortest] = beaconExtremes(kRate);
  const bool page = state.range(1) != 0;
  const int64_t every =
      page ? std::max<int64_t>(shortest / 2, 1) : std::min<int64_t>(10 * kRate, 3 * longest / 2);
  const int64_t window = page ? 3 * longest / 2 : every + longest;
  const int64_t first = page ? shortest : every;
  int64_t searches = 0, stretches = 0;
  std::vector<tb::AnyHit> hits;
  for (auto _ : state) {
    searches = stretches = 0;
    for (int64_t end = first; end <= frames; end += every) {
      const int64_t from = std::max<int64_t>(0, end - window);
      tb::AnySearchStats st;
      tb::anySearch(audio.data() + 2 * from, end - from, 2, kRate, tb::AnySearchParams{}, hits,
                    &st);
      ++searches;
      stretches += st.stretchesDecoded;
    }
  }
  state.counters["searches"] = static_cast<double>(searches);
  state.counters["stretches"] = static_cast<double>(stretches);
  state.counters["lastHits"] = static_cast<double>(hits.size());
}
BENCHMARK(BM_ListenAnyRounds)
    ->ArgNames({"looping", "page"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(1);

// From a beacon's end to its hit: single beacons of every length in modes
// 0..2 and 4, 1.5 s of noise after each, fed in blocks of 4800 frames; the
// frames fed when each hit came out less its last frame, in ms (median and
// largest; the last beacon's at the stream's end, 1.5 s after it). wrong:
// hits of another code or settings, or of no beacon sent.
void BM_ListenAnyLatency(benchmark::State& state) {
  tb::setThreadLimit(1);
  struct Sent {
    uint32_t bits;
    int mode;
    int64_t last;
  };
  std::vector<Sent> sent;
  std::vector<short> audio;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 300.0f);
  const char* codes[] = {"A", "AB", "123456", "ABC", "12345678", "ABCD", "1234567890", "ABCDEFGH"};
  const uint32_t lengths[] = {8, 16, 20, 24, 27, 32, 37, 64};
  auto pause = [&](double seconds) {
    for (int64_t t = 0; t < static_cast<int64_t>(seconds * kRate); ++t)
      for (int c = 0; c < 2; ++c) audio.push_back(static_cast<short>(std::lround(noise(rng))));
  };
  pause(1.0);
  for (const int mode : {0, 1, 2, 4}) {
    for (int i = 0; i < 8; ++i) {
      int count = 0;
      CreateBeaconSamples(kRate, 0.5f, lengths[i], codes[i], mode, nullptr, 0, &count);
      std::vector<short> beacon(2 * static_cast<size_t>(count));
      CreateBeaconSamples(kRate, 0.5f, lengths[i], codes[i], mode, beacon.data(), count, &count);
      for (short& v : beacon)
        v = static_cast<short>(std::clamp<long>(v + std::lround(noise(rng)), -32768, 32767));
      audio.insert(audio.end(), beacon.begin(), beacon.end());
      sent.push_back({lengths[i], mode, static_cast<int64_t>(audio.size() / 2) - 1});
      pause(1.5);
    }
  }
  const int64_t frames = static_cast<int64_t>(audio.size() / 2);
  std::vector<double> latency;
  int64_t wrong = 0, found = 0;
  for (auto _ : state) {
    latency.clear();
    wrong = found = 0;
    tb::AnyListener listener;
    tb::openAnyListener(listener, 2, kRate, tb::AnySearchParams{});
    std::vector<tb::AnyHit> hits;
    // The hits that came out with the frames fed up to `fed`.
    auto take = [&](int64_t fed) {
      for (const tb::AnyHit& h : hits) {
        const auto s = std::find_if(sent.begin(), sent.end(), [&](const Sent& x) {
          return std::llabs(x.last - h.hit.lastFrame) < kRate / 2;
        });
        if (s == sent.end() || s->bits != h.payloadBits || s->mode != h.mode) {
          ++wrong;
          continue;
        }
        ++found;
        latency.push_back(1000.0 * static_cast<double>(fed - 1 - s->last) / kRate);
      }
      hits.clear();
    };
    for (int64_t at = 0; at < frames; at += 4800) {
      const int64_t n = std::min<int64_t>(4800, frames - at);
      tb::feedAnyListener(listener, audio.data() + 2 * at, n, hits);
      take(at + n);
    }
    tb::closeAnyListener(listener, hits);
    take(frames);
  }
  std::sort(latency.begin(), latency.end());
  state.counters["sent"] = static_cast<double>(sent.size());
  state.counters["found"] = static_cast<double>(found);
  state.counters["wrong"] = static_cast<double>(wrong);
  state.counters["medianMs"] = latency.empty() ? 0.0 : latency[latency.size() / 2];
  state.counters["maxMs"] = latency.empty() ? 0.0 : latency.back();
}
BENCHMARK(BM_ListenAnyLatency)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
