#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "dsp/tone_kernels.h"
#include "rx/rx.h"
#include "rx/viterbi.h"
#include "tonebeacon.h"
#include "tx/tx.h"

namespace {

using namespace tonebeacon;

// Microphone channels of one beacon length as the receive flow hands them
// to decodeBeacon: a looped beacon at some phase, each microphone hearing
// both loudspeakers with its own gains, plus a little noise.
std::vector<SampleVector> microphones(int32_t rate, int channels, uint32_t bits, int32_t mode) {
  BeaconCodec tx;
  constructCodec(tx, mode);
  tx.sampleRate = rate;
  tx.channelCount = 1;
  tx.volume = 0.5f;
  const std::string code = bits == 20 ? "123456" : std::string(bits, '1');
  SampleVector left, right;
  synthesizeChannels(tx, code.c_str(), bits, left, right);
  const int64_t n = static_cast<int64_t>(
      std::ceil(getRecordTime(static_cast<int>(bits), mode) * static_cast<float>(rate)));
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<SampleVector> mics;
  for (int k = 0; k < channels; ++k) {
    const float gl = 0.9f - 0.2f * k;
    const float gr = 0.2f + 0.2f * k;
    SampleVector m(n);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t j = (i + 12345) % left.size();
      m[i] = gl * left[j] + gr * right[j] + noise(rng);
    }
    mics.push_back(m);
  }
  return mics;
}

// decodeBeacon on a fresh copy of the channels. args: rate, channels, bits, mode.
void BM_DecodeBeacon(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const uint32_t bits = static_cast<uint32_t>(state.range(2));
  const int32_t mode = static_cast<int32_t>(state.range(3));
  const std::vector<SampleVector> mics = microphones(rate, channels, bits, mode);
  unsigned char payload[64];
  unsigned char failed = 1;
  for (auto _ : state) {
    state.PauseTiming();
    BeaconCodec codec;
    constructCodec(codec, mode);
    codec.sampleRate = rate;
    codec.channelCount = channels;
    for (int k = 0; k < channels; ++k) codec.channels[k] = mics[k];
    state.ResumeTiming();
    decodeBeacon(codec, payload, &failed, static_cast<int32_t>(bits), false, nullptr);
    benchmark::DoNotOptimize(payload);
  }
  if (failed != 0) state.SkipWithError("the beacon did not decode");
}
BENCHMARK(BM_DecodeBeacon)
    ->ArgNames({"rate", "channels", "bits", "mode"})
    ->Args({48000, 2, 20, 0})
    ->Args({96000, 4, 64, 0})
    ->Unit(benchmark::kMillisecond);

// The beacon search of one attempt on 96 kHz x 4 channels, 64 bits, mode 0:
// segments of one beacon length plus three windows (178560 samples).
void BM_SlidingPilotEnergy(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const Eigen::Index m = 178560;
  std::vector<SampleVector> x;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int k = 0; k < channels; ++k) {
    SampleVector v(m);
    for (Eigen::Index i = 0; i < m; ++i) v[i] = u(rng);
    x.push_back(v);
  }
  std::vector<const float*> data;
  for (const SampleVector& v : x) data.push_back(v.data());
  std::vector<SampleVector> out(channels);
  for (auto _ : state) {
    slidingPilotEnergies(data.data(), channels, m, 96000, 0.04f, 18000, 18097, out.data());
    benchmark::DoNotOptimize(out[0].data());
  }
  state.SetItemsProcessed(state.iterations() * m * channels);
}
BENCHMARK(BM_SlidingPilotEnergy)
    ->ArgName("channels")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);

// The beacon search's scan as the first pass runs it: four channels of one
// 96000 Hz search segment at once, the peaks and checkpoints kept and no
// energies stored, on each instruction set (skipped where the processor
// lacks it), so that the variants compare in one run.
void BM_PilotSearchScan(benchmark::State& state) {
  const Isa isa = static_cast<Isa>(state.range(0));
  if (!isaAvailable(isa)) {
    state.SkipWithError("kernel not available on this processor");
    return;
  }
  state.SetLabel(isaName(isa));
  const int channels = 4;
  const Eigen::Index m = 178560;
  std::vector<SampleVector> x;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int k = 0; k < channels; ++k) {
    SampleVector v(m);
    for (Eigen::Index i = 0; i < m; ++i) v[i] = u(rng);
    x.push_back(v);
  }
  std::vector<const float*> data;
  for (const SampleVector& v : x) data.push_back(v.data());
  std::vector<SearchEnergy> scans(channels);
  for (auto _ : state) {
    scanPilotEnergy(data.data(), channels, m, 96000, 0.04f, 18000, 18097, scans.data(), nullptr,
                    isa);
    benchmark::DoNotOptimize(scans[0].peak);
  }
  state.SetItemsProcessed(state.iterations() * m * channels);
}
BENCHMARK(BM_PilotSearchScan)
    ->ArgName("isa")
    ->DenseRange(0, static_cast<int>(kAllIsas.size()) - 1)
    ->Unit(benchmark::kMillisecond);

// The one-sample-at-a-time reference, one channel of the same length.
void BM_SlidingPilotEnergyReference(benchmark::State& state) {
  const Eigen::Index m = 178560;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  SampleVector x(m);
  for (Eigen::Index i = 0; i < m; ++i) x[i] = u(rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(slidingPilotEnergyReference(x, 96000, 0.04f, 18000, 18097));
  }
  state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_SlidingPilotEnergyReference)->Unit(benchmark::kMillisecond);

// The Viterbi decoder alone. arg: payload bits (27: 1024 states x 45 steps;
// 64: 512 states x 81 steps).
void BM_DecodeViterbi(benchmark::State& state) {
  BeaconCodec codec;
  codec.payloadBits = static_cast<uint32_t>(state.range(0));
  selectCodeProfile(codec);
  SampleVector soft(codec.profile.codedBits);
  std::mt19937 rng(5);
  for (Eigen::Index i = 0; i < soft.size(); ++i) soft[i] = static_cast<float>(rng() % 2);
  for (auto _ : state) benchmark::DoNotOptimize(decodeViterbi(codec, soft));
}
BENCHMARK(BM_DecodeViterbi)->ArgName("bits")->Arg(27)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// A recording of 1.5 s at 48 kHz, two microphones: a 20-bit mode-0 beacon
// looping from a phase, each microphone hearing both loudspeakers, noise.
std::vector<short> looped20(int rate, int channels) {
  int count = 0;
  CreateBeaconSamples(rate, 0.5f, 20, "123456", 0, nullptr, 0, &count);
  std::vector<short> beacon(2 * static_cast<size_t>(count));
  CreateBeaconSamples(rate, 0.5f, 20, "123456", 0, beacon.data(), count, &count);
  const int frames = rate * 3 / 2;
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 300.0f);
  std::vector<short> out(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    const int j = (i + 12345) % count;
    for (int k = 0; k < channels; ++k) {
      const float v = (0.8f - 0.5f * k) * beacon[2 * j] + (0.3f + 0.5f * k) * beacon[2 * j + 1];
      out[static_cast<size_t>(i) * channels + k] =
          static_cast<short>(std::clamp(v + noise(rng), -32768.0f, 32767.0f));
    }
  }
  return out;
}

// The decodes of the same recording: told the length and mode (arg 0:
// DecodeBeaconBuffer, its last beacon length; arg 1: DecodeAnyBeacon
// narrowed to 20 bits in mode 0, the whole buffer as the bindings decode it)
// and without them (arg 2: DecodeAnyBeacon, every length and mode). Wall
// time: the searches run on the process's workers.
void BM_DecodeSettings(benchmark::State& state) {
  const std::vector<short> frames = looped20(48000, 2);
  const int count = static_cast<int>(frames.size() / 2);
  const int kind = static_cast<int>(state.range(0));
  unsigned char payload[64];
  unsigned char failed = 1;
  float speed = 0.0f;
  double level = 0.0;
  TonebeaconAnyHit hit{};
  for (auto _ : state) {
    if (kind == 0) {
      DecodeBeaconBuffer(frames.data(), count, 2, 48000, 20, 0, 0, payload, &failed, &speed,
                         &level);
    } else {
      DecodeAnyBeacon(frames.data(), count, 2, 48000, kind == 1 ? 20 : 0, kind == 1 ? 0 : -1, 0,
                      &hit, &failed);
    }
    benchmark::DoNotOptimize(failed);
  }
  if (failed != 0) state.SkipWithError("the beacon did not decode");
}
BENCHMARK(BM_DecodeSettings)
    ->ArgName("any")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
