#include "rx/pilot_gate.h"

#include <algorithm>
#include <cmath>

#include "capture/platform/os.h"
#include "rx/attempts.h"
#include "tonebeacon.h"

namespace tonebeacon {

namespace {

constexpr int kBlocksPerWindow = 4;

// The contrast of one slot with the pilots in lanes p and p + 2 and the
// data tones every second lane after them: the weaker pilot over the mean
// data tone, the magnitudes summed over the channels.
float slotContrast(const float* sum, int p) {
  float data = 0.0f;
  for (int j = 2; j < kToneCount; ++j) data += sum[p + 2 * j];
  data /= static_cast<float>(kToneCount - 2);
  const float weaker = std::min(sum[p], sum[p + 2]);
  if (data > 0.0f) return weaker / data;
  return weaker > 0.0f ? 1e6f : 0.0f;
}

// |z| without hypot's care for overflow: the block sums stay far below it.
inline float magnitude(std::complex<float> z) {
  return std::sqrt(z.real() * z.real() + z.imag() * z.imag());
}

// Scores the window that starts at the oldest of the kept blocks.
void scoreOldestWindow(PilotGate& gate) {
  std::array<float, kGateMaxLanes> coherent{}, incoherent{};
  for (int k = 0; k < gate.channelCount; ++k) {
    for (int j = 0; j < gate.lanes; ++j) {
      std::complex<float> window = 0.0f;
      float added = 0.0f;
      for (int q = 0; q < kBlocksPerWindow; ++q) {
        const std::complex<float> block = gate.recent[q][k * gate.lanes + j];
        window += gate.blockTurn[q][j] * block;
        added += magnitude(block);
      }
      coherent[j] += magnitude(window);
      incoherent[j] += added;
    }
  }
  std::vector<float> ratios;
  ratios.reserve(static_cast<size_t>(2 * gate.reach + 2));
  ratios.push_back(slotContrast(coherent.data(), gate.reach) / gate.coherentContrast);
  for (int p = 0; p <= 2 * gate.reach; ++p)
    ratios.push_back(slotContrast(incoherent.data(), p) / gate.incoherentContrast);
  // The other pilot slot lies slotBlocks or slotBlocks + 1 blocks earlier
  // (a slot is not a whole number of blocks in every mode), at the same move.
  float score = 0.0f;
  const int64_t kept = static_cast<int64_t>(gate.slotRatios.size());
  for (int back = gate.slotBlocks; back <= gate.slotBlocks + 1; ++back) {
    if (back > kept) break;
    const std::vector<float>& earlier = gate.slotRatios[kept - back];
    for (size_t kind = 0; kind < ratios.size(); ++kind)
      score = std::max(score, std::min(ratios[kind], earlier[kind]));
  }
  gate.slotRatios.push_back(std::move(ratios));
  gate.scores.push_back(score);
  while (static_cast<int64_t>(gate.slotRatios.size()) > gate.slotBlocks + 1)
    gate.slotRatios.pop_front();
}

// The block just filled: its spectrum per channel and lane, phase 0 at the
// block's first frame.
void closeBlock(PilotGate& gate) {
  std::vector<std::complex<float>> spectrum(static_cast<size_t>(gate.channelCount) * gate.lanes);
  for (int k = 0; k < gate.channelCount; ++k) {
    for (int j = 0; j < gate.lanes; ++j) {
      // sum x[n] e^{-i w n} = e^{-i w (N-1)} (s[N-1] - e^{-i w} s[N-2]).
      const std::complex<float> y = gate.s1[k][j] - gate.lastStep[j] * gate.s2[k][j];
      spectrum[static_cast<size_t>(k) * gate.lanes + j] = gate.endTurn[j] * y;
    }
    gate.s1[k].fill(0.0f);
    gate.s2[k].fill(0.0f);
  }
  gate.recent.push_back(std::move(spectrum));
  ++gate.blocksDone;
  gate.inBlock = 0;
  if (static_cast<int>(gate.recent.size()) == kBlocksPerWindow) {
    scoreOldestWindow(gate);
    gate.recent.pop_front();
  }
}

// The Goertzel recurrence s0 = (x - s2) + c s1 over count samples of one
// channel (x[i stride]), V vectors of 8 lanes advancing together. Every
// lane keeps its own order of operations (no fused multiply-add), so the
// variants give the same bits.
using Lanes8 = float __attribute__((vector_size(32)));

inline float sampleOf(int16_t v) {
  return static_cast<float>(v) * (1.0f / 32768.0f);
}
inline float sampleOf(float v) {
  return v;
}

template <int V, class T>
inline __attribute__((always_inline)) void goertzelBody(const T* x, int stride, int64_t count,
                                                        const float* c, float* s1, float* s2) {
  Lanes8 a[V], b[V], k[V];
  for (int v = 0; v < V; ++v) {
    __builtin_memcpy(&a[v], s1 + 8 * v, sizeof(Lanes8));
    __builtin_memcpy(&b[v], s2 + 8 * v, sizeof(Lanes8));
    __builtin_memcpy(&k[v], c + 8 * v, sizeof(Lanes8));
  }
  for (int64_t i = 0; i < count; ++i) {
    const float value = sampleOf(x[i * stride]);
    const Lanes8 in = {value, value, value, value, value, value, value, value};
    for (int v = 0; v < V; ++v) {
      const Lanes8 next = (in - b[v]) + k[v] * a[v];
      b[v] = a[v];
      a[v] = next;
    }
  }
  for (int v = 0; v < V; ++v) {
    __builtin_memcpy(s1 + 8 * v, &a[v], sizeof(Lanes8));
    __builtin_memcpy(s2 + 8 * v, &b[v], sizeof(Lanes8));
  }
}

template <int V, class T>
void goertzelRun(const T* x, int stride, int64_t count, const float* c, float* s1, float* s2) {
  goertzelBody<V>(x, stride, count, c, s1, s2);
}

#if defined(__x86_64__) || defined(__i386__)
template <int V, class T>
__attribute__((target("avx"))) void goertzelRunAvx(const T* x, int stride, int64_t count,
                                                   const float* c, float* s1, float* s2) {
  goertzelBody<V>(x, stride, count, c, s1, s2);
}
#else
template <int V, class T>
void goertzelRunAvx(const T* x, int stride, int64_t count, const float* c, float* s1, float* s2) {
  goertzelBody<V>(x, stride, count, c, s1, s2);
}
#endif

// The frames through the recurrence, block by block: x[f stride + k] is
// frame f's channel k.
template <class T>
void feedFrames(PilotGate& gate, const T* frames, int stride, int64_t count) {
  const int vectors = (gate.lanes + 7) / 8;
  const bool avx = gate.isa != Isa::kPortable && gate.isa != Isa::kSse2;
  for (int64_t f = 0; f < count;) {
    // One run of frames inside the current block.
    const int64_t run = std::min<int64_t>(count - f, gate.blockFrames - gate.inBlock);
    for (int k = 0; k < gate.channelCount; ++k) {
      const T* x = frames + f * stride + k;
      float* s1 = gate.s1[k].data();
      float* s2 = gate.s2[k].data();
      const float* c = gate.coefficient.data();
      switch (vectors) {
#define TONEBEACON_GATE_CASE(V)                     \
  case V:                                           \
    if (avx)                                        \
      goertzelRunAvx<V>(x, stride, run, c, s1, s2); \
    else                                            \
      goertzelRun<V>(x, stride, run, c, s1, s2);    \
    break;
        TONEBEACON_GATE_CASE(5)
        TONEBEACON_GATE_CASE(6)
        TONEBEACON_GATE_CASE(7)
#undef TONEBEACON_GATE_CASE
        default: goertzelRun<kGateMaxLanes / 8>(x, stride, run, c, s1, s2); break;
      }
    }
    f += run;
    gate.inBlock += static_cast<int32_t>(run);
    if (gate.inBlock == gate.blockFrames) closeBlock(gate);
  }
}

}  // namespace

int beginPilotGate(PilotGate& gate, int32_t frameChannels, int32_t sampleRate,
                   const ReceiveParams& params) {
  gate = PilotGate{};
  BeaconCodec codec;
  constructCodec(codec, params.mode);
  codec.payloadBits = params.payloadBits;
  codec.sampleRate = sampleRate;
  if (frameChannels < 1 || !isCodecSupported(codec)) {
    releaseCodec(codec);
    return kResultInvalidArgument;
  }
  // The decode timing of the mode, as the first pass sets it.
  rx::prepareForDecoding(codec, static_cast<int32_t>(params.payloadBits));
  const float rate = static_cast<float>(sampleRate);
  const int32_t window = static_cast<int32_t>(codec.symbolSeconds * rate);
  gate.frameChannels = frameChannels;
  gate.isa = bestIsa();
  gate.channelCount = std::min(frameChannels, int32_t{kMaxChannels});
  gate.blockFrames = std::max(window / kBlocksPerWindow, 1);
  gate.windowFrames = gate.blockFrames * kBlocksPerWindow;
  const double slot = static_cast<double>(codec.symbolSeconds + codec.guardSeconds) * sampleRate;
  gate.slotBlocks = std::max(static_cast<int32_t>(slot / gate.blockFrames), 1);
  const double n = gate.blockFrames;
  const double spacing = (codec.toneHz[kToneCount - 1] - codec.toneHz[0]) / (kToneCount - 1.0);
  gate.reach = static_cast<int32_t>(
      std::ceil(2.0 * kGateScaleRange * codec.toneHz[kToneCount - 1] / spacing));
  gate.lanes = 2 * (kToneCount - 1) + 1 + 2 * gate.reach;
  if (gate.lanes > kGateMaxLanes) {
    releaseCodec(codec);
    return kResultInvalidArgument;
  }
  for (int j = 0; j < gate.lanes; ++j) {
    const int half = j - gate.reach;  // half spacings from tone 0
    const double hz = half >= 0 && half % 2 == 0 && half / 2 < kToneCount
                          ? codec.toneHz[half / 2]
                          : codec.toneHz[0] + 0.5 * spacing * half;
    const double w = 2.0 * os::kPi * hz / sampleRate;
    gate.coefficient[j] = static_cast<float>(2.0 * std::cos(w));
    gate.lastStep[j] = std::complex<float>(std::polar(1.0, -w));
    gate.endTurn[j] = std::complex<float>(std::polar(1.0, -w * (n - 1.0)));
    for (int q = 0; q < kBlocksPerWindow; ++q)
      gate.blockTurn[q][j] = std::complex<float>(std::polar(1.0, -w * q * n));
  }
  releaseCodec(codec);
  return kResultOk;
}

void feedPilotGate(PilotGate& gate, const int16_t* frames, int64_t count) {
  feedFrames(gate, frames, gate.frameChannels, count);
}

void feedPilotGateSamples(PilotGate& gate, const float* samples, int64_t count) {
  feedFrames(gate, samples, 1, count);
}

float gateScore(const PilotGate& gate, int64_t from, int64_t to) {
  const int64_t n = gate.blockFrames;
  // Window starts are multiples of the block: the first at or after from.
  int64_t first = (std::max<int64_t>(from, 0) + n - 1) / n;
  const int64_t end = to <= 0 ? 0 : (to + n - 1) / n;
  first = std::max(first, gate.scoreStart);
  const int64_t last = std::min(end, gate.scoreStart + static_cast<int64_t>(gate.scores.size()));
  float best = 0.0f;
  for (int64_t m = first; m < last; ++m)
    best = std::max(best, gate.scores[static_cast<size_t>(m - gate.scoreStart)]);
  return best;
}

bool gateOpen(const PilotGate& gate, int64_t from, int64_t to) {
  return gateScore(gate, from, to) >= 1.0f;
}

void dropGateBefore(PilotGate& gate, int64_t frame) {
  const int64_t block = frame / gate.blockFrames;
  while (gate.scoreStart < block && !gate.scores.empty()) {
    gate.scores.pop_front();
    ++gate.scoreStart;
  }
}

}  // namespace tonebeacon
