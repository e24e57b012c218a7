// Soft-input Viterbi decoder of the rate-1/2 code in the codec's profile: L1
// branch metric (NaN an erasure), start and end in state 0, survivors for
// the whole block, one traceback.
//
// A state is the constraintLength - 1 most recent input bits, the newest as
// the most significant bit; input b moves state s to
// b 2^(constraintLength - 2) + s div 2, so the input bit of every branch into
// a state is that state's top bit. The decoder reads the decoded bits off the
// states of the traced path instead of a table of input bits for every pair
// of states; the two agree for every input (see below).
#include "rx/viterbi.h"

#include <cmath>
#include <vector>

namespace tonebeacon {

namespace {

// Marker of the table of input bits for state pairs no branch connects; the
// traced path can only meet it at its first step, from state 0.
constexpr float kUnconnected = 1073741823.0f;  // 0x3FFFFFFF

// L1 distance of a soft value from an expected bit; 0 on equality and for
// NaN (an unordered comparison counts as equal): an erasure.
inline float bitDistance(float y, float expected) {
  if (!(y < expected || y > expected)) return 0.0f;
  return std::fabs(y - expected);
}

}  // namespace

void buildTrellis(BeaconCodec& codec) {
  const int k = codec.profile.constraintLength;
  const int m = codec.profile.stateCount;
  if (k < 2 || k > 12 || m != (1 << (k - 1))) {  // no code of the profile table
    codec.trellisOutput.resize(0, 2);
    codec.trellisNext.resize(0, 2);
    return;
  }
  codec.trellisOutput.resize(m, 2);
  codec.trellisNext.resize(m, 2);
  for (int s = 0; s < m; ++s) {
    for (int b = 0; b < 2; ++b) {
      // Register: the input bit, then the constraintLength - 1 state bits from the newest.
      int reg[12] = {b};
      for (int l = 1; l < k; ++l) reg[l] = (s >> (k - 1 - l)) & 1;
      int x0 = 0;
      int x1 = 0;
      for (int l = 0; l < k; ++l) {
        x0 ^= codec.profile.generatorTaps[0][l] & reg[l];
        x1 ^= codec.profile.generatorTaps[1][l] & reg[l];
      }
      codec.trellisNext(s, b) = static_cast<float>((b << (k - 2)) | (s >> 1));
      codec.trellisOutput(s, b) = static_cast<float>(2 * (x0 & 1) + (x1 & 1));
    }
  }
}

namespace rx {

ViterbiOutcome runViterbi(BeaconCodec& codec, const SampleVector& soft) {
  buildTrellis(codec);
  ViterbiOutcome outcome;
  const int32_t k = codec.profile.constraintLength;
  const int32_t steps = codec.profile.tailedFrameBits;
  const int32_t m = codec.profile.stateCount;
  const int32_t n = static_cast<int32_t>(soft.size());
  // Half as many outputs as soft values; a soft vector shorter than codedBits
  // still yields tailedFrameBits bits, its missing values counting as erasures.
  outcome.bits = SampleVector::Zero(std::max(n / 2, std::max(steps, 0)));
  if (k < 2 || k > 16 || m != (1 << (k - 1)) || steps < 1 || codec.trellisOutput.rows() != m) {
    return outcome;
  }
  const int topShift = k - 2;

  // Branch metrics BM(symbol, t), symbol = 2 e0 + e1.
  const float nan = std::nanf("");
  std::vector<float> branch(4 * static_cast<size_t>(steps));
  for (int32_t t = 0; t < steps; ++t) {
    const float y0 = 2 * t < n ? soft[2 * t] : nan;
    const float y1 = 2 * t + 1 < n ? soft[2 * t + 1] : nan;
    for (int sym = 0; sym < 4; ++sym) {
      branch[4 * t + sym] = bitDistance(y0, static_cast<float>((sym >> 1) & 1)) +
                            bitDistance(y1, static_cast<float>(sym & 1));
    }
  }
  // Predecessors p0 = 2 s mod stateCount (oldest bit 0) and p0 + 1, with the symbols
  // of their branches into s.
  std::vector<int32_t> symbol0(m), symbol1(m);
  for (int32_t s = 0; s < m; ++s) {
    const int32_t p0 = (2 * s) % m;
    const int top = s >> topShift;
    symbol0[s] = static_cast<int32_t>(codec.trellisOutput(p0, top));
    symbol1[s] = static_cast<int32_t>(codec.trellisOutput(p0 + 1, top));
  }

  std::vector<float> previous(m, 1073741824.0f);  // 2^30: not reachable at step 0
  std::vector<float> current(m);
  previous[0] = branch[0];      // input 0 from state 0: symbol 0
  previous[m / 2] = branch[3];  // input 1 from state 0: symbol 3
  std::vector<int32_t> survivors(static_cast<size_t>(m) * steps, 0);  // [t][s]
  for (int32_t t = 1; t < steps; ++t) {
    const float* bm = branch.data() + 4 * t;
    int32_t* survivor = survivors.data() + static_cast<size_t>(t) * m;
    for (int32_t s = 0; s < m; ++s) {
      const int32_t p0 = (2 * s) & (m - 1);  // stateCount is a power of two
      const float c0 = previous[p0] + bm[symbol0[s]];
      const float c1 = previous[p0 + 1] + bm[symbol1[s]];
      const bool odd = c1 < c0;  // strictly: the even predecessor wins ties
      current[s] = odd ? c1 : c0;
      survivor[s] = p0 + (odd ? 1 : 0);
    }
    previous.swap(current);
  }
  outcome.finalMetric = previous[0];

  // Traceback from state 0 at the last step.
  int32_t state = 0;
  for (int32_t t = steps - 1; t >= 1; --t) {
    outcome.bits[t] = static_cast<float>(state >> topShift);
    state = survivors[static_cast<size_t>(t) * m + state];
  }
  // Every later pair of the path is a branch (a survivor is a predecessor);
  // the first pair is one only when the path leaves state 0 to 0 or stateCount / 2.
  outcome.bits[0] = state == 0 ? 0.0f : state == m / 2 ? 1.0f : kUnconnected;
  return outcome;
}

}  // namespace rx

SampleVector decodeViterbi(BeaconCodec& codec, const SampleVector& soft) {
  return rx::runViterbi(codec, soft).bits;
}

}  // namespace tonebeacon
