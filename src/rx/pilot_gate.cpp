#include "rx/pilot_gate.h"

#include <algorithm>
#include <cmath>

#include "capture/platform/os.h"
#include "dsp/pool.h"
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

// The coherent contrast over a wider floor: the weaker pilot over the mean
// of the sixteen data tones and the fifteen lanes half a spacing between
// them (lanes 4 .. 34 from the first pilot's), all of which hold noise alone
// in a pilot slot.
float wideContrast(const float* sum) {
  constexpr int kFloorLanes = 2 * (kToneCount - 2) - 1;
  float floor = 0.0f;
  for (int j = 4; j <= 2 * (kToneCount - 1); ++j) floor += sum[j];
  floor /= static_cast<float>(kFloorLanes);
  const float weaker = std::min(sum[0], sum[2]);
  if (floor > 0.0f) return weaker / floor;
  return weaker > 0.0f ? 1e6f : 0.0f;
}

// |z| without hypot's care for overflow: the block sums stay far below it.
inline float magnitude(std::complex<float> z) {
  return std::sqrt(z.real() * z.real() + z.imag() * z.imag());
}

// Scores the window that starts at the oldest of the four blocks kept.
void scoreOldestWindow(PilotGate& gate) {
  std::array<float, kGateMaxLanes> coherent{}, incoherent{};
  const int lanes = gate.lanes;
  const int64_t oldest = gate.blocksDone - kBlocksPerWindow;
  for (int k = 0; k < gate.channelCount; ++k) {
    // Each lane's window sums the blocks oldest first, as complex products
    // written out (the same bits as std::complex's for finite values, and
    // loops the compiler may run several lanes at a time).
    std::array<float, kGateMaxLanes> re{}, im{}, added{};
    for (int q = 0; q < kBlocksPerWindow; ++q) {
      const size_t slot = static_cast<size_t>((oldest + q) % kBlocksPerWindow);
      const std::complex<float>* block = gate.recent[slot].data() + k * lanes;
      const float* size = gate.recentMagnitude[slot].data() + k * lanes;
      const std::complex<float>* turn = gate.blockTurn[static_cast<size_t>(q)].data();
      for (int j = 0; j < lanes; ++j) {
        const float tr = turn[j].real(), ti = turn[j].imag();
        const float br = block[j].real(), bi = block[j].imag();
        re[j] += tr * br - ti * bi;
        im[j] += tr * bi + ti * br;
        added[j] += size[j];
      }
    }
    for (int j = 0; j < lanes; ++j) {
      coherent[j] += std::sqrt(re[j] * re[j] + im[j] * im[j]);
      incoherent[j] += added[j];
    }
  }
  std::array<float, kGateMaxKinds> ratios{};
  const int kinds = 2 * gate.reach + 2;
  const float* nominal = coherent.data() + gate.reach;
  const float coherentContrast =
      gate.wideFloor ? wideContrast(nominal) : slotContrast(coherent.data(), gate.reach);
  ratios[0] = coherentContrast / gate.coherentContrast;
  for (int p = 0; p <= 2 * gate.reach; ++p)
    ratios[static_cast<size_t>(p + 1)] =
        slotContrast(incoherent.data(), p) / gate.incoherentContrast;
  // The other pilot slot lies slotBlocks or slotBlocks + 1 blocks earlier
  // (a slot is not a whole number of blocks in every mode), at the same move.
  float score = 0.0f;
  const int64_t ring = static_cast<int64_t>(gate.slotRatios.size());
  for (int back = gate.slotBlocks; back <= gate.slotBlocks + 1; ++back) {
    if (back > gate.positionsScored) break;
    const std::array<float, kGateMaxKinds>& earlier =
        gate.slotRatios[static_cast<size_t>((gate.positionsScored - back) % ring)];
    for (int kind = 0; kind < kinds; ++kind)
      score = std::max(
          score, std::min(ratios[static_cast<size_t>(kind)], earlier[static_cast<size_t>(kind)]));
  }
  gate.slotRatios[static_cast<size_t>(gate.positionsScored % ring)] = ratios;
  ++gate.positionsScored;
  gate.scores.push_back(score);
}

// The spectrum of a block per channel and lane, phase 0 at the block's
// first frame, from the recurrence's last two values s1, s2 of each
// channel: into spectrum[k x lanes + j].
void blockSpectrum(const PilotGate& gate, const std::array<float, kGateMaxLanes>* s1,
                   const std::array<float, kGateMaxLanes>* s2, std::complex<float>* spectrum) {
  for (int k = 0; k < gate.channelCount; ++k) {
    for (int j = 0; j < gate.lanes; ++j) {
      // sum x[n] e^{-i w n} = e^{-i w (N-1)} (s[N-1] - e^{-i w} s[N-2]).
      const std::complex<float> y = s1[k][j] - gate.lastStep[j] * s2[k][j];
      spectrum[static_cast<size_t>(k) * gate.lanes + j] = gate.endTurn[j] * y;
    }
  }
}

// A block's spectrum (channelCount x lanes values) joins the last ones; a
// window's worth is scored.
void addBlock(PilotGate& gate, const std::complex<float>* spectrum) {
  const size_t slot = static_cast<size_t>(gate.blocksDone % kBlocksPerWindow);
  const size_t size = static_cast<size_t>(gate.channelCount) * gate.lanes;
  // Each block's magnitudes once, for the four windows it is part of.
  std::copy(spectrum, spectrum + size, gate.recent[slot].begin());
  for (size_t i = 0; i < size; ++i) gate.recentMagnitude[slot][i] = magnitude(spectrum[i]);
  ++gate.blocksDone;
  if (gate.blocksDone >= kBlocksPerWindow) scoreOldestWindow(gate);
}

// The block just filled.
void closeBlock(PilotGate& gate) {
  std::array<std::complex<float>, kMaxChannels * kGateMaxLanes> spectrum;
  blockSpectrum(gate, gate.s1.data(), gate.s2.data(), spectrum.data());
  for (int k = 0; k < gate.channelCount; ++k) {
    gate.s1[k].fill(0.0f);
    gate.s2[k].fill(0.0f);
  }
  gate.inBlock = 0;
  addBlock(gate, spectrum.data());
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

// One value in every lane of a vector L (written through a reference: a
// vector returned by value would change the ABI between the variants).
template <class L>
inline __attribute__((always_inline)) void splat(float value, L& lanes) {
  for (size_t j = 0; j < sizeof(L) / sizeof(float); ++j) lanes[j] = value;
}

// The recurrence in V vectors L of lanes, from the states s1, s2.
template <int V, class L, class T>
inline __attribute__((always_inline)) void goertzelLanes(const T* x, int stride, int64_t count,
                                                         const float* c, float* s1, float* s2) {
  constexpr int kWidth = static_cast<int>(sizeof(L) / sizeof(float));
  L a[V], b[V], k[V];
  for (int v = 0; v < V; ++v) {
    __builtin_memcpy(&a[v], s1 + kWidth * v, sizeof(L));
    __builtin_memcpy(&b[v], s2 + kWidth * v, sizeof(L));
    __builtin_memcpy(&k[v], c + kWidth * v, sizeof(L));
  }
  for (int64_t i = 0; i < count; ++i) {
    L in;
    splat(sampleOf(x[i * stride]), in);
    // Unrolled, so that the states stay in registers.
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
      const L next = (in - b[v]) + k[v] * a[v];
      b[v] = a[v];
      a[v] = next;
    }
  }
  for (int v = 0; v < V; ++v) {
    __builtin_memcpy(s1 + kWidth * v, &a[v], sizeof(L));
    __builtin_memcpy(s2 + kWidth * v, &b[v], sizeof(L));
  }
}

// Two runs of the recurrence at once, x0 and x1 (two blocks of a channel,
// or two channels), each from its own states, in V vectors L: the chains
// of both keep the vector units busy where those of one run wait on each
// other. Every lane does what goertzelLanes does, in its order.
template <int V, class L, class T>
inline __attribute__((always_inline)) void goertzelPairLanes(const T* x0, const T* x1, int stride,
                                                             int64_t count, const float* c,
                                                             float* s1a, float* s2a, float* s1b,
                                                             float* s2b) {
  constexpr int kWidth = static_cast<int>(sizeof(L) / sizeof(float));
  L a[V], b[V], p[V], q[V], k[V];
  for (int v = 0; v < V; ++v) {
    __builtin_memcpy(&a[v], s1a + kWidth * v, sizeof(L));
    __builtin_memcpy(&b[v], s2a + kWidth * v, sizeof(L));
    __builtin_memcpy(&p[v], s1b + kWidth * v, sizeof(L));
    __builtin_memcpy(&q[v], s2b + kWidth * v, sizeof(L));
    __builtin_memcpy(&k[v], c + kWidth * v, sizeof(L));
  }
  for (int64_t i = 0; i < count; ++i) {
    L in0, in1;
    splat(sampleOf(x0[i * stride]), in0);
    splat(sampleOf(x1[i * stride]), in1);
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
      const L next0 = (in0 - b[v]) + k[v] * a[v];
      b[v] = a[v];
      a[v] = next0;
      const L next1 = (in1 - q[v]) + k[v] * p[v];
      q[v] = p[v];
      p[v] = next1;
    }
  }
  for (int v = 0; v < V; ++v) {
    __builtin_memcpy(s1a + kWidth * v, &a[v], sizeof(L));
    __builtin_memcpy(s2a + kWidth * v, &b[v], sizeof(L));
    __builtin_memcpy(s1b + kWidth * v, &p[v], sizeof(L));
    __builtin_memcpy(s2b + kWidth * v, &q[v], sizeof(L));
  }
}

template <int V, class T>
inline __attribute__((always_inline)) void goertzelBody(const T* x, int stride, int64_t count,
                                                        const float* c, float* s1, float* s2) {
  goertzelLanes<V, Lanes8>(x, stride, count, c, s1, s2);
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

#if defined(__x86_64__) || defined(__i386__)
// Two blocks of a channel at once (their states from zero), 16 lanes a
// vector.
using Lanes16 = float __attribute__((vector_size(64)));

template <int V, class T>
__attribute__((target("avx512f"))) void goertzelPairAvx512(const T* x0, const T* x1, int stride,
                                                           int64_t count, const float* c,
                                                           float* s1a, float* s2a, float* s1b,
                                                           float* s2b) {
  goertzelPairLanes<V, Lanes16>(x0, x1, stride, count, c, s1a, s2a, s1b, s2b);
}
#endif

// Two whole blocks of one channel, x0 and x1, from the states given (the
// caller's zeros): the states they end in, as runChannel leaves them;
// false when the variant has no paired kernel (then nothing is written).
template <class T>
bool runPair(const PilotGate& gate, const T* x0, const T* x1, int stride, int64_t count, float* s1a,
             float* s2a, float* s1b, float* s2b) {
#if defined(__x86_64__) || defined(__i386__)
  if (gate.isa != Isa::kAvx512) return false;
  const float* c = gate.coefficient.data();
  switch ((gate.lanes + 15) / 16) {
    case 3: goertzelPairAvx512<3>(x0, x1, stride, count, c, s1a, s2a, s1b, s2b); return true;
    case 4: goertzelPairAvx512<4>(x0, x1, stride, count, c, s1a, s2a, s1b, s2b); return true;
    default: return false;
  }
#else
  (void)gate, (void)x0, (void)x1, (void)stride, (void)count;
  (void)s1a, (void)s2a, (void)s1b, (void)s2b;
  return false;
#endif
}

// The recurrence over count frames of one channel from the state s1, s2.
template <class T>
void runChannel(const PilotGate& gate, const T* x, int stride, int64_t count, float* s1,
                float* s2) {
  const int vectors = (gate.lanes + 7) / 8;
  const bool avx = gate.isa != Isa::kPortable && gate.isa != Isa::kSse2;
  const float* c = gate.coefficient.data();
  switch (vectors) {
#define TONEBEACON_GATE_CASE(V)                       \
  case V:                                             \
    if (avx)                                          \
      goertzelRunAvx<V>(x, stride, count, c, s1, s2); \
    else                                              \
      goertzelRun<V>(x, stride, count, c, s1, s2);    \
    break;
    TONEBEACON_GATE_CASE(5)
    TONEBEACON_GATE_CASE(6)
    TONEBEACON_GATE_CASE(7)
#undef TONEBEACON_GATE_CASE
    default: goertzelRun<kGateMaxLanes / 8>(x, stride, count, c, s1, s2); break;
  }
}

#if defined(__wasm_simd128__)
// WebAssembly: vectors of the engine's own four lanes, and two channels'
// recurrences in one loop over the frames, 24 lanes at a time (with one
// channel 48): the engine runs these about four times as fast as one
// channel in vectors of eight. Every lane does what goertzelBody does.
using Lanes4 = float __attribute__((vector_size(16)));

template <int V, class T>
void goertzelTwo(const T* x, int stride, int64_t count, const float* c, float* s1a, float* s2a,
                 float* s1b, float* s2b) {
  goertzelPairLanes<V, Lanes4>(x, x + 1, stride, count, c, s1a, s2a, s1b, s2b);
}

template <int V, class T>
void goertzelOne(const T* x, int stride, int64_t count, const float* c, float* s1, float* s2) {
  goertzelLanes<V, Lanes4>(x, stride, count, c, s1, s2);
}

// The vectors [v, v + m) of two channels (m 1 to 6) or of one (m 1 to 12).
template <class T>
void goertzelTwoPart(int m, const T* x, int stride, int64_t count, const float* c, float* s1a,
                     float* s2a, float* s1b, float* s2b) {
  switch (m) {
#define TONEBEACON_GATE_TWO(V) \
  case V: goertzelTwo<V>(x, stride, count, c, s1a, s2a, s1b, s2b); break;
    TONEBEACON_GATE_TWO(1)
    TONEBEACON_GATE_TWO(2)
    TONEBEACON_GATE_TWO(3)
    TONEBEACON_GATE_TWO(4)
    TONEBEACON_GATE_TWO(5)
    default: goertzelTwo<6>(x, stride, count, c, s1a, s2a, s1b, s2b); break;
#undef TONEBEACON_GATE_TWO
  }
}

template <class T>
void goertzelOnePart(int m, const T* x, int stride, int64_t count, const float* c, float* s1,
                     float* s2) {
  switch (m) {
#define TONEBEACON_GATE_ONE(V) \
  case V: goertzelOne<V>(x, stride, count, c, s1, s2); break;
    TONEBEACON_GATE_ONE(1)
    TONEBEACON_GATE_ONE(2)
    TONEBEACON_GATE_ONE(3)
    TONEBEACON_GATE_ONE(4)
    TONEBEACON_GATE_ONE(5)
    TONEBEACON_GATE_ONE(6)
    TONEBEACON_GATE_ONE(7)
    TONEBEACON_GATE_ONE(8)
    TONEBEACON_GATE_ONE(9)
    TONEBEACON_GATE_ONE(10)
    TONEBEACON_GATE_ONE(11)
    default: goertzelOne<12>(x, stride, count, c, s1, s2); break;
#undef TONEBEACON_GATE_ONE
  }
}
#endif

// The recurrence over count frames of every channel from the states s1[k],
// s2[k]: x[f stride + k] is frame f's channel k.
template <class T>
void runChannels(const PilotGate& gate, const T* x, int stride, int64_t count,
                 std::array<float, kGateMaxLanes>* s1, std::array<float, kGateMaxLanes>* s2) {
  int k = 0;
#if defined(__wasm_simd128__)
  const int vectors = (gate.lanes + 3) / 4;
  const float* c = gate.coefficient.data();
  for (; k + 1 < gate.channelCount; k += 2) {
    for (int v = 0; v < vectors; v += 6) {
      goertzelTwoPart(std::min(6, vectors - v), x + k, stride, count, c + 4 * v,
                      s1[k].data() + 4 * v, s2[k].data() + 4 * v, s1[k + 1].data() + 4 * v,
                      s2[k + 1].data() + 4 * v);
    }
  }
  for (; k < gate.channelCount; ++k) {
    for (int v = 0; v < vectors; v += 12) {
      goertzelOnePart(std::min(12, vectors - v), x + k, stride, count, c + 4 * v,
                      s1[k].data() + 4 * v, s2[k].data() + 4 * v);
    }
  }
#else
  for (; k < gate.channelCount; ++k)
    runChannel(gate, x + k, stride, count, s1[k].data(), s2[k].data());
#endif
}

// Whole blocks, below which a feed's blocks are not shared out.
constexpr int64_t kSharedBlocks = 64;

// blocks >= 2 whole blocks from frames on (the gate between blocks): their
// spectra (on the process's workers when there are many), each computed as
// one block at a time would, then scored in order.
template <class T>
void feedWholeBlocks(PilotGate& gate, const T* frames, int stride, int64_t blocks) {
  const size_t size = static_cast<size_t>(gate.channelCount) * gate.lanes;
  std::vector<std::complex<float>> spectra(static_cast<size_t>(blocks) * size);
  const int64_t perTask = 32;
  const int tasks = static_cast<int>((blocks + perTask - 1) / perTask);
  const auto task = [&](int task) {
    const int64_t first = task * perTask;
    const int64_t last = std::min(blocks, first + perTask);
    std::array<std::array<float, kGateMaxLanes>, kMaxChannels> s1, s2, t1, t2;
    for (int64_t b = first; b < last;) {
#if defined(__wasm_simd128__)
      for (int k = 0; k < gate.channelCount; ++k) {
        s1[k].fill(0.0f);
        s2[k].fill(0.0f);
      }
      runChannels(gate, frames + b * gate.blockFrames * stride, stride, gate.blockFrames, s1.data(),
                  s2.data());
      blockSpectrum(gate, s1.data(), s2.data(), spectra.data() + static_cast<size_t>(b) * size);
      ++b;
      continue;
#endif
      const bool pair = b + 1 < last;
      bool paired = pair;
      for (int k = 0; k < gate.channelCount; ++k) {
        s1[k].fill(0.0f);
        s2[k].fill(0.0f);
        t1[k].fill(0.0f);
        t2[k].fill(0.0f);
        const T* x = frames + b * gate.blockFrames * stride + k;
        const T* y = x + gate.blockFrames * stride;
        if (pair && runPair(gate, x, y, stride, gate.blockFrames, s1[k].data(), s2[k].data(),
                            t1[k].data(), t2[k].data()))
          continue;
        paired = false;
        runChannel(gate, x, stride, gate.blockFrames, s1[k].data(), s2[k].data());
      }
      blockSpectrum(gate, s1.data(), s2.data(), spectra.data() + static_cast<size_t>(b) * size);
      ++b;
      if (!paired) continue;
      blockSpectrum(gate, t1.data(), t2.data(), spectra.data() + static_cast<size_t>(b) * size);
      ++b;
    }
  };
  // A few blocks (a listener's feed) stay on the caller's thread.
  if (blocks >= kSharedBlocks) {
    runTasks(tasks, task);
  } else {
    for (int t = 0; t < tasks; ++t) task(t);
  }
  for (int64_t b = 0; b < blocks; ++b)
    addBlock(gate, spectra.data() + static_cast<size_t>(b) * size);
}

// The frames through the recurrence, block by block: x[f stride + k] is
// frame f's channel k.
template <class T>
void feedFrames(PilotGate& gate, const T* frames, int stride, int64_t count) {
  for (int64_t f = 0; f < count;) {
    if (gate.inBlock == 0 && (count - f) / gate.blockFrames >= 2) {
      // At most a few thousand blocks' spectra held at once.
      const int64_t blocks = std::min<int64_t>((count - f) / gate.blockFrames, 4096);
      feedWholeBlocks(gate, frames + f * stride, stride, blocks);
      f += blocks * gate.blockFrames;
      continue;
    }
    // One run of frames inside the current block.
    const int64_t run = std::min<int64_t>(count - f, gate.blockFrames - gate.inBlock);
    runChannels(gate, frames + f * stride, stride, run, gate.s1.data(), gate.s2.data());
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
  gate.slotRatios.assign(static_cast<size_t>(gate.slotBlocks) + 2, {});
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
