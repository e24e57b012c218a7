#include "rx/pilot_gate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/platform/os.h"
#include "dsp/pool.h"
#include "rx/attempts.h"
#include "tonebeacon.h"

namespace tonebeacon {

namespace {

constexpr int kBlocksPerWindow = 4;

using GateVector = float __attribute__((vector_size(32)));

// One value in every lane of a vector L (written through a reference: a
// vector returned by value would change the ABI between the variants).
template <class L>
inline __attribute__((always_inline)) void splat(float value, L& lanes) {
  for (size_t j = 0; j < sizeof(L) / sizeof(float); ++j) lanes[j] = value;
}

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
inline float magnitude(float re, float im) {
  return std::sqrt(re * re + im * im);
}

using Ratios = std::array<float, kGateMaxKinds>;

// The contrasts over their thresholds (coherent, then incoherent at each
// move) of the window of four blocks, oldest first: block[q] and size[q]
// their spectra (channelCount x lanes real parts, then as many imaginary
// parts) and magnitudes, [channel x lane] each.
inline __attribute__((always_inline)) void windowRatiosBody(
    const PilotGate& gate, const float* const* block, const float* const* size,
    float coherentThreshold, float incoherentThreshold, Ratios& ratios) {
  std::array<float, kGateMaxLanes> coherent{}, incoherent{};
  const int lanes = gate.lanes;
  const int imaginary = gate.channelCount * lanes;
  // Whole vectors of eight lanes (the spectra hold room for the last one's
  // lanes past the channel's, which nothing reads after).
  const int vectors = (lanes + 7) / 8;
  for (int k = 0; k < gate.channelCount; ++k) {
    // Each lane's window sums the blocks oldest first, as complex products
    // written out (the same bits as std::complex's for finite values), eight
    // lanes a vector: every lane does the same operations in its order.
    GateVector re[kGateMaxLanes / 8], im[kGateMaxLanes / 8], added[kGateMaxLanes / 8];
    for (int v = 0; v < vectors; ++v) {
      splat(0.0f, re[v]);
      splat(0.0f, im[v]);
      splat(0.0f, added[v]);
    }
    for (int q = 0; q < kBlocksPerWindow; ++q) {
      const float* spectrumRe = block[q] + k * lanes;
      const float* spectrumIm = spectrumRe + imaginary;
      const float* magnitudes = size[q] + k * lanes;
      const float* turnRe = gate.blockTurnRe[static_cast<size_t>(q)].data();
      const float* turnIm = gate.blockTurnIm[static_cast<size_t>(q)].data();
      for (int v = 0; v < vectors; ++v) {
        GateVector tr, ti, br, bi, m;
        __builtin_memcpy(&tr, turnRe + 8 * v, sizeof tr);
        __builtin_memcpy(&ti, turnIm + 8 * v, sizeof ti);
        __builtin_memcpy(&br, spectrumRe + 8 * v, sizeof br);
        __builtin_memcpy(&bi, spectrumIm + 8 * v, sizeof bi);
        __builtin_memcpy(&m, magnitudes + 8 * v, sizeof m);
        re[v] += tr * br - ti * bi;
        im[v] += tr * bi + ti * br;
        added[v] += m;
      }
    }
    for (int v = 0; v < vectors; ++v) {
      const GateVector power = re[v] * re[v] + im[v] * im[v];
      for (int e = 0; e < 8 && 8 * v + e < lanes; ++e) {
        coherent[static_cast<size_t>(8 * v + e)] += std::sqrt(power[e]);
        incoherent[static_cast<size_t>(8 * v + e)] += added[v][e];
      }
    }
  }
  ratios = Ratios{};
  const float* nominal = coherent.data() + gate.reach;
  const float coherentContrast =
      gate.wideFloor ? wideContrast(nominal) : slotContrast(coherent.data(), gate.reach);
  ratios[0] = coherentContrast / coherentThreshold;
  for (int p = 0; p <= 2 * gate.reach; ++p)
    ratios[static_cast<size_t>(p + 1)] = slotContrast(incoherent.data(), p) / incoherentThreshold;
}

void windowRatiosPlain(const PilotGate& gate, const float* const* block, const float* const* size,
                       float coherentThreshold, float incoherentThreshold, Ratios& ratios) {
  windowRatiosBody(gate, block, size, coherentThreshold, incoherentThreshold, ratios);
}

#if defined(__x86_64__) || defined(__i386__)
// The same operations on every lane in wider vectors (the same bits).
__attribute__((target("avx2"))) void windowRatiosAvx2(const PilotGate& gate,
                                                      const float* const* block,
                                                      const float* const* size,
                                                      float coherentThreshold,
                                                      float incoherentThreshold, Ratios& ratios) {
  windowRatiosBody(gate, block, size, coherentThreshold, incoherentThreshold, ratios);
}
#endif

void windowRatios(const PilotGate& gate, const float* const* block, const float* const* size,
                  float coherentThreshold, float incoherentThreshold, Ratios& ratios) {
#if defined(__x86_64__) || defined(__i386__)
  if (gate.isa == Isa::kAvx2 || gate.isa == Isa::kAvx512) {
    windowRatiosAvx2(gate, block, size, coherentThreshold, incoherentThreshold, ratios);
    return;
  }
#endif
  windowRatiosPlain(gate, block, size, coherentThreshold, incoherentThreshold, ratios);
}

// The score of a position from its contrasts and those of the slot before
// it, earlier(back) for the position back blocks earlier (the other pilot
// slot lies slotBlocks or slotBlocks + 1 blocks earlier: a slot is not a
// whole number of blocks in every mode), at the same move; position is the
// position's index (earlier ones only where they exist).
template <class Earlier>
float slotPairScore(const PilotGate& gate, const Ratios& ratios, int64_t position,
                    const Earlier& earlier) {
  const int kinds = 2 * gate.reach + 2;
  float score = 0.0f;
  for (int back = gate.slotBlocks; back <= gate.slotBlocks + 1; ++back) {
    if (back > position) break;
    const Ratios& before = earlier(back);
    for (int kind = 0; kind < kinds; ++kind)
      score = std::max(
          score, std::min(ratios[static_cast<size_t>(kind)], before[static_cast<size_t>(kind)]));
  }
  return score;
}

// Scores the window that starts at the oldest of the four blocks a stage
// keeps, against the thresholds given.
float scoreOldestWindow(const PilotGate& gate, GateStage& stage, float coherentThreshold,
                        float incoherentThreshold) {
  const int64_t oldest = stage.blocksDone - kBlocksPerWindow;
  const float* block[kBlocksPerWindow];
  const float* size[kBlocksPerWindow];
  for (int q = 0; q < kBlocksPerWindow; ++q) {
    const size_t slot = static_cast<size_t>((oldest + q) % kBlocksPerWindow);
    block[q] = stage.recent[slot].data();
    size[q] = stage.recentMagnitude[slot].data();
  }
  Ratios ratios;
  windowRatios(gate, block, size, coherentThreshold, incoherentThreshold, ratios);
  const int64_t ring = static_cast<int64_t>(stage.slotRatios.size());
  const float score =
      slotPairScore(gate, ratios, stage.positionsScored, [&](int back) -> const Ratios& {
        return stage.slotRatios[static_cast<size_t>((stage.positionsScored - back) % ring)];
      });
  stage.slotRatios[static_cast<size_t>(stage.positionsScored % ring)] = ratios;
  ++stage.positionsScored;
  return score;
}

// The spectrum of a block per channel and lane, phase 0 at the block's
// first frame, from the recurrence's last two values s1, s2 of each
// channel: into spectrum[k x lanes + j] (real parts) and
// spectrum[(channelCount + k) x lanes + j] (imaginary parts).
void blockSpectrum(const PilotGate& gate, const std::array<float, kGateMaxLanes>* s1,
                   const std::array<float, kGateMaxLanes>* s2, float* spectrum) {
  const size_t imaginary = static_cast<size_t>(gate.channelCount) * gate.lanes;
  for (int k = 0; k < gate.channelCount; ++k) {
    for (int j = 0; j < gate.lanes; ++j) {
      // sum x[n] e^{-i w n} = e^{-i w (N-1)} (s[N-1] - e^{-i w} s[N-2]).
      const std::complex<float> y = s1[k][j] - gate.lastStep[j] * s2[k][j];
      const std::complex<float> z = gate.endTurn[j] * y;
      const size_t at = static_cast<size_t>(k) * gate.lanes + j;
      spectrum[at] = z.real();
      spectrum[imaginary + at] = z.imag();
    }
  }
}

// A block's spectrum (channelCount x lanes values) joins a stage's last
// ones: true when they hold a window's worth.
bool addStageBlock(const PilotGate& gate, GateStage& stage, const float* spectrum) {
  const size_t slot = static_cast<size_t>(stage.blocksDone % kBlocksPerWindow);
  const size_t size = static_cast<size_t>(gate.channelCount) * gate.lanes;
  // Each block's magnitudes once, for the four windows it is part of.
  std::copy(spectrum, spectrum + 2 * size, stage.recent[slot].begin());
  for (size_t i = 0; i < size; ++i)
    stage.recentMagnitude[slot][i] = magnitude(spectrum[i], spectrum[size + i]);
  ++stage.blocksDone;
  return stage.blocksDone >= kBlocksPerWindow;
}

void pushScore(PilotGate& gate, float score, float coarse, bool exact) {
  gate.scores.push_back(score);
  gate.coarseScores.push_back(coarse);
  gate.exactAt.push_back(exact ? 1 : 0);
}

// The single stage: a block's spectrum joins the last ones; a window's
// worth is scored.
void addBlock(PilotGate& gate, const float* spectrum) {
  if (!addStageBlock(gate, gate.exact, spectrum)) return;
  const float score =
      scoreOldestWindow(gate, gate.exact, gate.coherentContrast, gate.incoherentContrast);
  pushScore(gate, score, score, true);
}

// The block just filled.
void closeBlock(PilotGate& gate) {
  std::array<float, kGateSpectrumFloats> spectrum;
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
  const size_t size = 2 * static_cast<size_t>(gate.channelCount) * gate.lanes;
  std::vector<float> spectra(static_cast<size_t>(blocks) * size + 8);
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

// The first stage.

// The kernel's dot product with x[0 .. taps) (taps a multiple of 16), in
// four chains of 16 lanes each for the real and imaginary parts (vectors L
// of the target's width), summed in a fixed order: the same bits in every
// build.
#if defined(__wasm_simd128__)
using CoarseVector = float __attribute__((vector_size(16)));
#else
using CoarseVector = Lanes8;
#endif

template <class L>
inline __attribute__((always_inline)) void kernelDot(const float* x, const float* re,
                                                     const float* im, int taps, float& outRe,
                                                     float& outIm) {
  constexpr int kWidth = static_cast<int>(sizeof(L) / sizeof(float));
  constexpr int kChains = 16 / kWidth;
  L r[kChains], i[kChains];
  for (int c = 0; c < kChains; ++c) {
    splat(0.0f, r[c]);
    splat(0.0f, i[c]);
  }
  for (int t = 0; t < taps; t += 16) {
#pragma GCC unroll 4
    for (int c = 0; c < kChains; ++c) {
      L v, a, b;
      __builtin_memcpy(&v, x + t + kWidth * c, sizeof(L));
      __builtin_memcpy(&a, re + t + kWidth * c, sizeof(L));
      __builtin_memcpy(&b, im + t + kWidth * c, sizeof(L));
      r[c] += v * a;
      i[c] += v * b;
    }
  }
  // The 16 partial sums P[l] of each part (lane l of chain c being
  // l + width c) added in the same order whatever the width: s[l] = P[l] +
  // P[l + 8], q[l] = s[l] + s[l + 4], then (q0 + q1) + (q2 + q3).
  float q[2][4];
  if constexpr (kWidth == 8) {
    const L sr = r[0] + r[1], si = i[0] + i[1];
    for (int l = 0; l < 4; ++l) {
      q[0][l] = sr[l] + sr[l + 4];
      q[1][l] = si[l] + si[l + 4];
    }
  } else {
    static_assert(kWidth == 4, "vectors of four or eight lanes");
    const L qr = (r[0] + r[2]) + (r[1] + r[3]), qi = (i[0] + i[2]) + (i[1] + i[3]);
    for (int l = 0; l < 4; ++l) {
      q[0][l] = qr[l];
      q[1][l] = qi[l];
    }
  }
  outRe = (q[0][0] + q[0][1]) + (q[0][2] + q[0][3]);
  outIm = (q[1][0] + q[1][1]) + (q[1][2] + q[1][3]);
}

// The recurrence of complex samples (re[r], im[r], r < count) in V vectors
// of 8 lanes from zero: the last two states of every lane. The vectors
// advance together, G at a time, so that their chains overlap.
template <int G, class L>
inline __attribute__((always_inline)) void coarseGroup(const float* re, const float* im, int count,
                                                       const float* c, float* s1r, float* s1i,
                                                       float* s2r, float* s2i) {
  constexpr int kWidth = static_cast<int>(sizeof(L) / sizeof(float));
  L k[G], ar[G], ai[G], br[G], bi[G];
  for (int v = 0; v < G; ++v) {
    __builtin_memcpy(&k[v], c + kWidth * v, sizeof(L));
    splat(0.0f, ar[v]);
    splat(0.0f, ai[v]);
    splat(0.0f, br[v]);
    splat(0.0f, bi[v]);
  }
  for (int r = 0; r < count; ++r) {
    L xr, xi;
    splat(re[r], xr);
    splat(im[r], xi);
#pragma GCC unroll 8
    for (int v = 0; v < G; ++v) {
      const L nr = (xr - br[v]) + k[v] * ar[v];
      const L ni = (xi - bi[v]) + k[v] * ai[v];
      br[v] = ar[v];
      bi[v] = ai[v];
      ar[v] = nr;
      ai[v] = ni;
    }
  }
  for (int v = 0; v < G; ++v) {
    __builtin_memcpy(s1r + kWidth * v, &ar[v], sizeof(L));
    __builtin_memcpy(s1i + kWidth * v, &ai[v], sizeof(L));
    __builtin_memcpy(s2r + kWidth * v, &br[v], sizeof(L));
    __builtin_memcpy(s2i + kWidth * v, &bi[v], sizeof(L));
  }
}

// V vectors of 8 lanes, as vectors of the target's width (WebAssembly
// engines have sixteen registers of four lanes), as many advancing together
// as the registers hold with their states.
template <int V>
inline __attribute__((always_inline)) void coarseLanes(const float* re, const float* im, int count,
                                                       const float* c, float* s1r, float* s1i,
                                                       float* s2r, float* s2i) {
#if defined(__wasm_simd128__)
  using L = float __attribute__((vector_size(16)));
  constexpr int kVectors = 2 * V;
  constexpr int kGroup = 2;
#else
  using L = Lanes8;
  constexpr int kVectors = V;
  constexpr int kGroup = 2;
#endif
  constexpr int kWidth = static_cast<int>(sizeof(L) / sizeof(float));
  int v = 0;
  for (; v + kGroup <= kVectors; v += kGroup) {
    const int at = kWidth * v;
    coarseGroup<kGroup, L>(re, im, count, c + at, s1r + at, s1i + at, s2r + at, s2i + at);
  }
  for (; v < kVectors; ++v) {
    const int at = kWidth * v;
    coarseGroup<1, L>(re, im, count, c + at, s1r + at, s1i + at, s2r + at, s2i + at);
  }
}

// One channel's decimated samples of a first-stage block: count of them
// from x (the first sample's kernel starts at x, the next decimation
// later) into re and im.
template <class L>
inline __attribute__((always_inline)) void coarseSamples(const PilotGate& gate, const float* x,
                                                         int count, float* re, float* im) {
  for (int r = 0; r < count; ++r)
    kernelDot<L>(x + static_cast<int64_t>(r) * gate.decimation, gate.kernelRe.data(),
                 gate.kernelIm.data(), gate.taps, re[r], im[r]);
}

// One channel's part of a first-stage block: its decimated samples, then
// the lanes' last states.
template <int V>
inline __attribute__((always_inline)) void coarseChannelBody(const PilotGate& gate, const float* x,
                                                             int count, float* re, float* im,
                                                             float* s1r, float* s1i, float* s2r,
                                                             float* s2i) {
  coarseSamples<CoarseVector>(gate, x, count, re, im);
  coarseLanes<V>(re, im, count, gate.coarseCoefficient.data(), s1r, s1i, s2r, s2i);
}

template <int V>
void coarseChannel(const PilotGate& gate, const float* x, int count, float* re, float* im,
                   float* s1r, float* s1i, float* s2r, float* s2i) {
  coarseChannelBody<V>(gate, x, count, re, im, s1r, s1i, s2r, s2i);
}

#if defined(__x86_64__) || defined(__i386__)
template <int V>
__attribute__((target("avx"))) void coarseChannelAvx(const PilotGate& gate, const float* x,
                                                     int count, float* re, float* im, float* s1r,
                                                     float* s1i, float* s2r, float* s2i) {
  coarseChannelBody<V>(gate, x, count, re, im, s1r, s1i, s2r, s2i);
}
#else
template <int V>
void coarseChannelAvx(const PilotGate& gate, const float* x, int count, float* re, float* im,
                      float* s1r, float* s1i, float* s2r, float* s2i) {
  coarseChannelBody<V>(gate, x, count, re, im, s1r, s1i, s2r, s2i);
}
#endif

void runCoarseChannel(const PilotGate& gate, const float* x, int count, float* re, float* im,
                      float* s1r, float* s1i, float* s2r, float* s2i) {
  const bool avx = gate.isa != Isa::kPortable && gate.isa != Isa::kSse2;
  switch ((gate.lanes + 7) / 8) {
#define TONEBEACON_COARSE_CASE(V)                                      \
  case V:                                                              \
    if (avx)                                                           \
      coarseChannelAvx<V>(gate, x, count, re, im, s1r, s1i, s2r, s2i); \
    else                                                               \
      coarseChannel<V>(gate, x, count, re, im, s1r, s1i, s2r, s2i);    \
    break;
    TONEBEACON_COARSE_CASE(5)
    TONEBEACON_COARSE_CASE(6)
    TONEBEACON_COARSE_CASE(7)
#undef TONEBEACON_COARSE_CASE
    default: coarseChannel<kGateMaxLanes / 8>(gate, x, count, re, im, s1r, s1i, s2r, s2i); break;
  }
}

// The second stage: block b's exact spectrum and magnitudes, from the raw
// samples kept (computed once while it stays in the ring).
size_t exactBlockOf(PilotGate& gate, int64_t b) {
  const size_t slot = static_cast<size_t>(b % static_cast<int64_t>(gate.exactBlock.size()));
  if (gate.exactBlock[slot] == b) return slot;
  std::array<std::array<float, kGateMaxLanes>, kMaxChannels> s1{}, s2{};
  for (int k = 0; k < gate.channelCount; ++k) {
    const float* x =
        gate.raw[static_cast<size_t>(k)].data() + (b * gate.blockFrames - gate.rawStart);
    runChannel(gate, x, 1, gate.blockFrames, s1[k].data(), s2[k].data());
  }
  std::vector<float>& spectrum = gate.exactSpectrum[slot];
  blockSpectrum(gate, s1.data(), s2.data(), spectrum.data());
  const size_t size = static_cast<size_t>(gate.channelCount) * gate.lanes;
  for (size_t i = 0; i < size; ++i)
    gate.exactMagnitude[slot][i] = magnitude(spectrum[i], spectrum[size + i]);
  gate.exactBlock[slot] = b;
  ++gate.blocksExact;
  return slot;
}

// The exact contrasts of the window at position q (blocks q .. q + 3).
const Ratios& exactRatiosOf(PilotGate& gate, int64_t q) {
  const size_t slot = static_cast<size_t>(q % static_cast<int64_t>(gate.exactRatios.size()));
  if (gate.exactRatiosAt[slot] == q) return gate.exactRatios[slot];
  const float* block[kBlocksPerWindow];
  const float* size[kBlocksPerWindow];
  for (int i = 0; i < kBlocksPerWindow; ++i) {
    const size_t at = exactBlockOf(gate, q + i);
    block[i] = gate.exactSpectrum[at].data();
    size[i] = gate.exactMagnitude[at].data();
  }
  windowRatios(gate, block, size, gate.coherentContrast, gate.incoherentContrast,
               gate.exactRatios[slot]);
  gate.exactRatiosAt[slot] = q;
  return gate.exactRatios[slot];
}

// The exact score of position p, as the single stage computes it.
float exactScore(PilotGate& gate, int64_t p) {
  const Ratios ratios = exactRatiosOf(gate, p);
  return slotPairScore(gate, ratios, p,
                       [&](int back) -> const Ratios& { return exactRatiosOf(gate, p - back); });
}

// The first stage's next block (all its frames fed): its spectrum joins
// the last ones, and a window's worth is scored, exactly where it passes.
void coarseBlock(PilotGate& gate) {
  const int64_t n = gate.blockFrames, d = gate.decimation;
  const int64_t b = gate.coarse.blocksDone;
  const int64_t g0 = (b * n + gate.kernelDelay + d - 1) / d;
  const int offset = static_cast<int>(g0 * d - gate.kernelDelay - b * n);
  const int count = static_cast<int>((n - offset - 1) / d + 1);
  std::array<float, kGateSpectrumFloats> spectrum;
  const size_t imaginary = static_cast<size_t>(gate.channelCount) * gate.lanes;
  float* re = gate.coarseSamples.data();
  float* im = re + count;
  const std::complex<float>* turn =
      gate.coarseTurn.data() + static_cast<size_t>(offset) * gate.lanes;
  for (int k = 0; k < gate.channelCount; ++k) {
    alignas(64) std::array<float, kGateMaxLanes> s1r, s1i, s2r, s2i;
    const float* x =
        gate.raw[static_cast<size_t>(k)].data() + (g0 * d - gate.taps + 1 - gate.rawStart);
    runCoarseChannel(gate, x, count, re, im, s1r.data(), s1i.data(), s2r.data(), s2i.data());
    // y = s1 - step s2, then turn y, as products written out.
    for (int j = 0; j < gate.lanes; ++j) {
      const float sr = gate.coarseStep[j].real(), si = gate.coarseStep[j].imag();
      const float yr = s1r[j] - (sr * s2r[j] - si * s2i[j]);
      const float yi = s1i[j] - (sr * s2i[j] + si * s2r[j]);
      const float tr = turn[j].real(), ti = turn[j].imag();
      const size_t at = static_cast<size_t>(k) * gate.lanes + j;
      spectrum[at] = tr * yr - ti * yi;
      spectrum[imaginary + at] = tr * yi + ti * yr;
    }
  }
  if (!addStageBlock(gate, gate.coarse, spectrum.data())) return;
  const float coarse =
      scoreOldestWindow(gate, gate.coarse, gate.coherentContrast * gate.coarseMargin,
                        gate.incoherentContrast * gate.coarseMargin);
  const int64_t p = gate.coarse.positionsScored - 1;
  if (coarse >= 1.0f) {
    pushScore(gate, exactScore(gate, p), coarse, true);
  } else {
    pushScore(gate, std::min(coarse * gate.coarseMargin, 0.99f), coarse, false);
  }
}

// Forgets the raw samples no later block of either stage needs.
void trimRaw(PilotGate& gate) {
  const int64_t n = gate.blockFrames;
  const int64_t next = gate.coarse.blocksDone;
  // Later positions (next - 3 on) read the slot before them, from block
  // next - slotBlocks - 4 on; the next block's kernels reach taps back.
  const int64_t keep =
      std::min((next - gate.slotBlocks - kBlocksPerWindow) * n, next * n - gate.taps);
  const int64_t excess = keep - gate.rawStart;
  const int64_t held = gate.framesFed - gate.rawStart;
  if (excess <= 0 || excess < std::max<int64_t>(held - excess, 8192)) return;
  for (int k = 0; k < gate.channelCount; ++k) {
    std::vector<float>& raw = gate.raw[static_cast<size_t>(k)];
    raw.erase(raw.begin(), raw.begin() + excess);
  }
  gate.rawStart += excess;
}

// count samples of one channel, x[i stride], in -1..1 (a 16-bit value v
// is v / 32768, as sampleOf gives it).
void convertSamples(const float* x, int stride, int /*channel*/, int64_t count, float* out) {
  for (int64_t i = 0; i < count; ++i) out[i] = x[i * stride];
}

void convertSamples(const int16_t* x, int stride, int channel, int64_t count, float* out) {
  using Shorts = int16_t __attribute__((vector_size(16)));
  using Ints = int32_t __attribute__((vector_size(32)));
  using Words = uint32_t __attribute__((vector_size(32)));
  int64_t i = 0;
  if (stride == 1) {
    for (; i + 8 <= count; i += 8) {
      Shorts v;
      __builtin_memcpy(&v, x + i, sizeof v);
      GateVector f = __builtin_convertvector(v, GateVector) * (1.0f / 32768.0f);
      __builtin_memcpy(out + i, &f, sizeof f);
    }
  } else if (stride == 2) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight frames of two channels as eight 32-bit words: the first channel
    // in the low half of each, the second in the high half.
    const int16_t* frame = x - channel;
    for (; i + 8 <= count; i += 8) {
      Words w;
      __builtin_memcpy(&w, frame + 2 * i, sizeof w);
      const Ints half =
          channel == 0 ? reinterpret_cast<Ints>(w << 16) >> 16 : reinterpret_cast<Ints>(w) >> 16;
      GateVector f = __builtin_convertvector(half, GateVector) * (1.0f / 32768.0f);
      __builtin_memcpy(out + i, &f, sizeof f);
    }
#endif
  }
  for (; i < count; ++i) out[i] = sampleOf(x[i * stride]);
}

// Both stages: the frames join the raw samples, a few blocks at a time,
// and the first stage measures every block they complete.
template <class T>
void feedTwoStages(PilotGate& gate, const T* frames, int stride, int64_t count) {
  const int64_t chunk = 64 * static_cast<int64_t>(gate.blockFrames);
  for (int64_t f = 0; f < count;) {
    const int64_t run = std::min(chunk, count - f);
    for (int k = 0; k < gate.channelCount; ++k) {
      std::vector<float>& raw = gate.raw[static_cast<size_t>(k)];
      const size_t old = raw.size();
      raw.resize(old + static_cast<size_t>(run));
      const T* x = frames + f * stride + k;
      convertSamples(x, stride, k, run, raw.data() + old);
    }
    gate.framesFed += run;
    f += run;
    while ((gate.coarse.blocksDone + 1) * gate.blockFrames + gate.kernelDelay <= gate.framesFed)
      coarseBlock(gate);
    trimRaw(gate);
  }
}

// The first stage's decimation, kernel and turns (the lanes' frequencies
// hz[j] set).
void beginCoarseStage(PilotGate& gate, int32_t sampleRate, const double* hz) {
  const double rate = sampleRate;
  const double n = gate.blockFrames;
  // The band the lanes cover with their blocks' main lobes, and a rate that
  // holds it with room for the kernel's roll-off.
  const double lobe = rate / n;
  const double low = hz[0] - lobe, high = hz[gate.lanes - 1] + lobe;
  const double centre = 0.5 * (low + high);
  int d = static_cast<int>(rate / (kGateCoarseRoom * (high - low)));
  d = std::max(1, std::min({d, gate.blockFrames, kGateMaxTaps / kGateCoarseOrder}));
  gate.decimation = d;
  // kGateCoarseOrder boxcars of length d in a row: length order (d - 1) + 1.
  std::vector<double> box(1, 1.0);
  for (int o = 0; o < kGateCoarseOrder; ++o) {
    std::vector<double> next(box.size() + static_cast<size_t>(d) - 1, 0.0);
    for (size_t i = 0; i < box.size(); ++i)
      for (int t = 0; t < d; ++t) next[i + static_cast<size_t>(t)] += box[i];
    box = next;
  }
  double total = 0.0;
  for (double v : box) total += v;
  const int length = static_cast<int>(box.size());
  gate.taps = (length + 15) / 16 * 16;
  gate.kernelDelay = (length - 1) / 2;
  const int pad = gate.taps - length;
  gate.kernelRe.assign(static_cast<size_t>(gate.taps), 0.0f);
  gate.kernelIm.assign(static_cast<size_t>(gate.taps), 0.0f);
  const double wc = 2.0 * os::kPi * centre / rate;
  for (int i = 0; i < length; ++i) {
    const double u = i - gate.kernelDelay;  // frames after the kernel's centre
    const double v = box[static_cast<size_t>(i)] / total;
    gate.kernelRe[static_cast<size_t>(pad + i)] = static_cast<float>(v * std::cos(wc * u));
    gate.kernelIm[static_cast<size_t>(pad + i)] = static_cast<float>(-v * std::sin(wc * u));
  }
  gate.coarseTurn.assign(static_cast<size_t>(d) * gate.lanes, {});
  for (int j = 0; j < gate.lanes; ++j) {
    const double w = 2.0 * os::kPi * hz[j] / rate;
    // The kernel's response at the lane (real: it is symmetric), undone.
    double response = 0.0;
    for (int i = 0; i < length; ++i)
      response += box[static_cast<size_t>(i)] / total * std::cos((w - wc) * (i - gate.kernelDelay));
    const double gain = d / response;
    gate.coarseCoefficient[j] = static_cast<float>(2.0 * std::cos(w * d));
    gate.coarseStep[j] = std::complex<float>(std::polar(1.0, -w * d));
    for (int o = 0; o < d; ++o) {
      const int count = (gate.blockFrames - o - 1) / d + 1;
      // The first sample's kernel centre lies o - delay frames after the
      // block's start; the recurrence ends count - 1 samples later.
      const std::complex<double> turn =
          std::polar(gain, -w * o) * std::polar(1.0, -w * d * (count - 1));
      gate.coarseTurn[static_cast<size_t>(o) * gate.lanes + j] = std::complex<float>(turn);
    }
  }
  gate.coarseSamples.assign(2 * (static_cast<size_t>(gate.blockFrames) / d + 2), 0.0f);
  gate.coarse.slotRatios.assign(static_cast<size_t>(gate.slotBlocks) + 2, {});
  for (int k = 0; k < gate.channelCount; ++k)
    gate.raw[static_cast<size_t>(k)].assign(static_cast<size_t>(gate.taps), 0.0f);
  gate.rawStart = -gate.taps;
  const size_t blocks = static_cast<size_t>(gate.slotBlocks) + 8;
  const size_t size = static_cast<size_t>(gate.channelCount) * gate.lanes;
  gate.exactSpectrum.assign(blocks, std::vector<float>(2 * size + 8));
  gate.exactMagnitude.assign(blocks, std::vector<float>(size + 8));
  gate.exactBlock.assign(blocks, -1);
  gate.exactRatios.assign(static_cast<size_t>(gate.slotBlocks) + 4, {});
  gate.exactRatiosAt.assign(static_cast<size_t>(gate.slotBlocks) + 4, -1);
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
  // Two stages where they measured cheaper: natively without the 16-lane
  // paired recurrence. In WebAssembly the first stage costs about what the
  // exact recurrence does (bench/wasm_gate.cpp), so the gate keeps one.
#if defined(__wasm_simd128__)
  gate.twoStage = false;
#else
  gate.twoStage = gate.isa != Isa::kAvx512;
#endif
  gate.blockFrames = std::max(window / kBlocksPerWindow, 1);
  gate.windowFrames = gate.blockFrames * kBlocksPerWindow;
  const double slot = static_cast<double>(codec.symbolSeconds + codec.guardSeconds) * sampleRate;
  gate.slotBlocks = std::max(static_cast<int32_t>(slot / gate.blockFrames), 1);
  gate.exact.slotRatios.assign(static_cast<size_t>(gate.slotBlocks) + 2, {});
  const double n = gate.blockFrames;
  const double spacing = (codec.toneHz[kToneCount - 1] - codec.toneHz[0]) / (kToneCount - 1.0);
  gate.reach = static_cast<int32_t>(
      std::ceil(2.0 * kGateScaleRange * codec.toneHz[kToneCount - 1] / spacing));
  gate.lanes = 2 * (kToneCount - 1) + 1 + 2 * gate.reach;
  if (gate.lanes > kGateMaxLanes) {
    releaseCodec(codec);
    return kResultInvalidArgument;
  }
  std::array<double, kGateMaxLanes> laneHz{};
  for (int j = 0; j < gate.lanes; ++j) {
    const int half = j - gate.reach;  // half spacings from tone 0
    const double hz = half >= 0 && half % 2 == 0 && half / 2 < kToneCount
                          ? codec.toneHz[half / 2]
                          : codec.toneHz[0] + 0.5 * spacing * half;
    laneHz[j] = hz;
    const double w = 2.0 * os::kPi * hz / sampleRate;
    gate.coefficient[j] = static_cast<float>(2.0 * std::cos(w));
    gate.lastStep[j] = std::complex<float>(std::polar(1.0, -w));
    gate.endTurn[j] = std::complex<float>(std::polar(1.0, -w * (n - 1.0)));
    for (int q = 0; q < kBlocksPerWindow; ++q) {
      const std::complex<float> turn(std::polar(1.0, -w * q * n));
      gate.blockTurnRe[q][j] = turn.real();
      gate.blockTurnIm[q][j] = turn.imag();
    }
  }
  beginCoarseStage(gate, sampleRate, laneHz.data());
  releaseCodec(codec);
  return kResultOk;
}

void feedPilotGate(PilotGate& gate, const int16_t* frames, int64_t count) {
  if (gate.twoStage)
    feedTwoStages(gate, frames, gate.frameChannels, count);
  else
    feedFrames(gate, frames, gate.frameChannels, count);
}

void feedPilotGateSamples(PilotGate& gate, const float* samples, int64_t count) {
  if (gate.twoStage)
    feedTwoStages(gate, samples, 1, count);
  else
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
    gate.coarseScores.pop_front();
    gate.exactAt.pop_front();
    ++gate.scoreStart;
  }
}

}  // namespace tonebeacon
