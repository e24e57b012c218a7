// The listener's cheap detector: whether a stretch of a recording holds a
// beacon's pilots at all, measured on the raw samples before any
// conditioning. The scan decodes only the stretches the gate lets through.
//
// A decode passes the confidence test only where both pilot slots sound
// the weaker pilot at least kLeastPilotContrast times the mean data tone
// (magnitudes summed over the channels, one symbol window each). The gate
// measures the same contrast on a grid of positions a quarter of a window
// apart: each sample goes once through a Goertzel recurrence for the 18
// tones over a block of a quarter window, and the blocks are combined into
// windows. Two contrasts are kept per position: the coherent one (the
// window's own spectrum, as the confidence test reads it) and an
// incoherent one (the four blocks' magnitudes added), whose four times
// wider bins still hold a beacon whose tones a moving sender or a
// recorder's clock moved off their nominal frequencies.
//
// The gate runs in two stages. The first, cheap one measures the same
// contrasts on each channel's band filtered to a few kilohertz around the
// tones and taken every decimation-th frame (a short band-pass kernel and a
// Goertzel recurrence at the lower rate), against thresholds lowered by
// kGateCoarseMargin. Only where a position passes it does the second stage
// run the exact recurrence above, on the raw samples the gate keeps, for
// the blocks that position and the slot before it need: there the score is
// the exact one, bit for bit the single-stage gate's; elsewhere it is the
// first stage's estimate, below 1.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <deque>
#include <vector>

#include "codec/codec.h"
#include "dsp/isa.h"
#include "rx/receive.h"

namespace tonebeacon {

// A position passes when both its pilot slots reach these contrasts, either
// coherent or incoherent (the thresholds sit below the confidence test's 2
// by the margin bench/gate_sim measures on the robustness trials).
constexpr float kGateCoherentContrast = 1.45f;
constexpr float kGateIncoherentContrast = 2.5f;
// The incoherent contrast is also taken with every tone moved by whole and
// half tone spacings, as far as a time scale of 1 +- kGateScaleRange moves
// the highest tone (the time-scale fit's range and a little more).
constexpr float kGateScaleRange = 0.0095f;
constexpr int kGateMaxLanes = 64;
// The first stage's thresholds: the exact ones times this (bench/gate_sim
// measures that it passes every position the exact gate passes).
constexpr float kGateCoarseMargin = 0.8f;
// The first stage's kernel: kGateCoarseOrder boxcars of the decimation's
// length in a row (each alias of the band near one of their nulls).
constexpr int kGateCoarseOrder = 4;
// The first stage's rate over the band its lanes cover: room for the
// kernel's roll-off between the band and its aliases.
constexpr double kGateCoarseRoom = 1.8;
constexpr int kGateMaxTaps = 4 * 64 + 16;
// Contrasts per position: the coherent one and one per move (2 reach + 1).
constexpr int kGateMaxKinds = kGateMaxLanes - 2 * (kToneCount - 1) + 1;

// A block's spectrum: real parts then imaginary parts of every channel's
// lanes, and room for a vector past them.
constexpr int kGateSpectrumFloats = 2 * kMaxChannels * kGateMaxLanes + 8;

// One stage's block spectra and the contrasts of the positions it scored.
struct GateStage {
  int64_t blocksDone = 0;
  // Spectra of the last few blocks and their magnitudes, [channel x lane]
  // each (a spectrum's real parts, then its imaginary parts): block b of
  // blocksDone lives at b % 4 (the last four kept).
  std::array<std::array<float, kGateSpectrumFloats>, 4> recent{};
  std::array<std::array<float, kMaxChannels * kGateMaxLanes + 8>, 4> recentMagnitude{};
  // One slot's contrasts over their thresholds at the latest positions
  // (coherent, then incoherent per move), for the slot before a later one:
  // position p's at p % slotRatios.size() (slotBlocks + 2 of them), the
  // last min(positionsScored, slotBlocks + 1) meaningful.
  std::vector<std::array<float, kGateMaxKinds>> slotRatios;
  int64_t positionsScored = 0;
};

struct PilotGate {
  float coherentContrast = kGateCoherentContrast;  // may be changed after beginPilotGate
  float incoherentContrast = kGateIncoherentContrast;
  Isa isa = Isa::kPortable;  // the Goertzel lanes' variant (the same bits in every one)
  // The coherent contrast's floor. false: the slot's mean data tone, as the
  // confidence test reads it; true (the scan's): the mean of the data tones
  // and the lanes half a spacing between them, which in a pilot slot hold
  // noise alone, so that the floor is steadier and noise passes less often
  // at the same threshold (bench/gate_sim). Set before the first feed.
  bool wideFloor = false;
  int32_t channelCount = 0;  // channels measured (at most kMaxChannels)
  int32_t frameChannels = 0;
  int32_t blockFrames = 0;   // a quarter of the symbol window, at least 1
  int32_t windowFrames = 0;  // four blocks
  int32_t slotBlocks = 0;    // one slot, rounded down to blocks (the other pilot is 1 more at most)
  // Lanes: frequencies half a tone spacing apart, lane reach + 2 j holding
  // tone j exactly (j = 0..17); reach half spacings below and above.
  int32_t reach = 0;
  int32_t lanes = 0;                                          // 35 + 2 reach, at most kGateMaxLanes
  std::array<float, kGateMaxLanes> coefficient{};             // Goertzel 2 cos w per lane
  std::array<std::complex<float>, kGateMaxLanes> endTurn{};   // e^{-i w (N-1)}
  std::array<std::complex<float>, kGateMaxLanes> lastStep{};  // e^{-i w}
  std::array<std::array<float, kGateMaxLanes>, 4> blockTurnRe{}, blockTurnIm{};  // e^{-i w q N}
  // false: the exact recurrence on every block, the gate as one stage (the
  // reference the two stages are measured by). beginPilotGate sets it where
  // the two stages measured cheaper (bench/listener_bench,
  // bench/wasm_gate.cpp): natively without the 16-lane paired recurrence,
  // not in WebAssembly. May be changed before the first feed.
  bool twoStage = true;
  float coarseMargin = kGateCoarseMargin;  // may be changed after beginPilotGate (below 1)
  // The running recurrence of the block being filled, per channel and lane
  // (the single stage).
  std::array<std::array<float, kGateMaxLanes>, kMaxChannels> s1{}, s2{};
  int32_t inBlock = 0;  // frames of the current block seen
  GateStage exact;      // the single stage's blocks and contrasts
  // Per position (window start = block x blockFrames): the best over the
  // contrasts (coherent; incoherent at each move) of the smaller of both
  // pilot slots' contrast over its threshold. scoreStart is the block of
  // scores[0]. With two stages, coarseScores holds the first stage's (over
  // its lowered thresholds) and exactAt whether the second ran there.
  std::deque<float> scores;
  std::deque<float> coarseScores;
  std::deque<char> exactAt;
  int64_t scoreStart = 0;

  // The first stage: decimated sample g (g x decimation <= the frames fed)
  // is sum_t x[g decimation - taps + 1 + t] kernel[t] (x before frame 0
  // being 0), its kernel's centre kernelDelay frames before its last frame;
  // a block holds the samples whose last frame lies in it.
  int32_t decimation = 0;
  int32_t taps = 0;  // a multiple of 16
  int32_t kernelDelay = 0;
  std::vector<float> kernelRe, kernelIm;
  std::array<float, kGateMaxLanes> coarseCoefficient{};         // 2 cos (w decimation)
  std::array<std::complex<float>, kGateMaxLanes> coarseStep{};  // e^{-i w decimation}
  // Per offset o of a block's first sample (frames after the block's
  // start): the gain and turns that make its spectrum the block's, phase 0
  // at the block's first frame, [o x lanes + j].
  std::vector<std::complex<float>> coarseTurn;
  std::vector<float> coarseSamples;  // one block's decimated samples, real then imaginary parts
  GateStage coarse;
  // The raw samples per channel (in -1..1) from frame rawStart on: the
  // kernel's history and the blocks the second stage may need.
  std::array<std::vector<float>, kMaxChannels> raw;
  int64_t rawStart = 0;
  int64_t framesFed = 0;
  // The second stage's blocks (block b at b % size, exactBlock the block
  // held, -1 none) and contrasts (position p at p % size).
  std::vector<std::vector<float>> exactSpectrum;
  std::vector<std::vector<float>> exactMagnitude;
  std::vector<int64_t> exactBlock;
  std::vector<std::array<float, kGateMaxKinds>> exactRatios;
  std::vector<int64_t> exactRatiosAt;
  int64_t blocksExact = 0;  // blocks the second stage computed (for benchmarks)
};

// Prepares the gate for frameChannels >= 1 interleaved channels at the rate
// and mode of codec-compatible params. kResultOk or kResultInvalidArgument.
int beginPilotGate(PilotGate& gate, int32_t frameChannels, int32_t sampleRate,
                   const ReceiveParams& params);

// The next count frames.
void feedPilotGate(PilotGate& gate, const int16_t* frames, int64_t count);

// feedPilotGate for a gate of one channel, on samples in -1..1 (a 16-bit
// value v is v / 32768).
void feedPilotGateSamples(PilotGate& gate, const float* samples, int64_t count);

// The frames through which every window start has its score (exclusive):
// a window starting before it is measured.
inline int64_t gateMeasuredBefore(const PilotGate& gate) {
  return (gate.scoreStart + static_cast<int64_t>(gate.scores.size())) * gate.blockFrames;
}

// Whether a window starting in [from, to) (frames) passed: its second pilot
// slot and the one before it both above the thresholds. Windows not yet
// measured or already dropped do not count.
bool gateOpen(const PilotGate& gate, int64_t from, int64_t to);

// The largest score of the windows starting in [from, to): 1 or more passes.
float gateScore(const PilotGate& gate, int64_t from, int64_t to);

// Forgets the scores of windows starting before frame.
void dropGateBefore(PilotGate& gate, int64_t frame);

}  // namespace tonebeacon
