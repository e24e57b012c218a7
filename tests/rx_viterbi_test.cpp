// The Viterbi decoder against the encoder of the sending side, and against
// a literal reference with the full path-metric matrix and the M x M table
// of input bits.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "rx/viterbi.h"
#include "rx_test_support.h"

namespace tonebeacon {
namespace {

using testing_rx::kPayloadLengths;
using testing_rx::testSeed;

// Checks runViterbi and decodeViterbi against two things: bits sent through the convolutional
// encoder, and a plain reference decoder that keeps full matrices. SetUp picks the code profile
// for the payload length under test, frame and encoded turn random bits into ideal soft values of
// 0.0 and 1.0, and expectDecodes compares a result with those bits plus a tail of zeros. The tests
// damage, lengthen, shorten or replace these values. buildTrellis fills the codec's tables, so it
// runs before the trellis test or the reference reads them.
class ViterbiProfile : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    // payloadBits has to be set first, since selectCodeProfile gets nothing but the codec to
    // choose by. steps counts the frame with its tail, one trellis step per bit, and so half the
    // coded values.
    codec.payloadBits = GetParam();
    selectCodeProfile(codec);
    steps = codec.profile.tailedFrameBits;
  }
  // A random frame of frameBits bits.
  BitVector frame(std::mt19937& rng) const {
    BitVector f(codec.profile.frameBits);
    for (int32_t& b : f) b = static_cast<int32_t>(rng() & 1);
    return f;
  }
  SampleVector encoded(const BitVector& f) const {
    const BitVector coded = convolutionalEncode(codec.profile, appendTail(codec.profile, f));
    SampleVector soft(coded.size());
    for (size_t i = 0; i < coded.size(); ++i) soft[i] = static_cast<float>(coded[i]);
    return soft;
  }
  // Compares the first steps entries and ignores later ones, so a longer result passes too. A
  // failing ASSERT leaves this helper, not the test that called it.
  void expectDecodes(const SampleVector& bits, const BitVector& f) const {
    ASSERT_GE(bits.size(), steps);
    for (int32_t t = 0; t < steps; ++t) {
      const float expected = t < static_cast<int32_t>(f.size()) ? static_cast<float>(f[t]) : 0.0f;
      ASSERT_EQ(bits[t], expected) << "step " << t;
    }
  }
  BeaconCodec codec;
  int32_t steps = 0;
};

TEST_P(ViterbiProfile, CleanEncoderOutputDecodesWithMetricZero) {
  const uint32_t seed = testSeed() + GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 5; ++trial) {
    const BitVector f = frame(rng);
    const rx::ViterbiOutcome out = rx::runViterbi(codec, encoded(f));
    EXPECT_EQ(out.bits.size(), steps);
    EXPECT_EQ(out.finalMetric, 0.0f);
    expectDecodes(out.bits, f);
  }
}

TEST_P(ViterbiProfile, UninformativeInputDecodesToZeros) {
  const int32_t n = 2 * steps;
  // 0.5 lies equally far from 0 and 1, and NaN is an erasure that costs nothing, so the tie rule
  // alone decides. In the reference a tie goes to the lower predecessor, which leads from the
  // final state 0 back to state 0 at each step, hence zeros.
  for (float value : {0.5f, std::nanf("")}) {
    SCOPED_TRACE(value);
    const SampleVector bits = decodeViterbi(codec, SampleVector::Constant(n, value));
    EXPECT_EQ(bits, SampleVector::Zero(steps));
  }
}

TEST_P(ViterbiProfile, OneValueMovedToTheWrongBitIsCorrected) {
  const uint32_t seed = testSeed() + 50 + GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const BitVector f = frame(rng);
  const SampleVector clean = encoded(f);
  for (int32_t position : {0, 1, steps, 2 * steps - 2, 2 * steps - 1}) {
    SCOPED_TRACE("flipped " + std::to_string(position));
    SampleVector soft = clean;
    soft[position] = 1.0f - soft[position];
    const rx::ViterbiOutcome out = rx::runViterbi(codec, soft);
    // The flipped value costs the sent path exactly 1 and the others cost it 0, so a final metric
    // of 1.0 together with the right bits shows that the sent path still won.
    EXPECT_EQ(out.finalMetric, 1.0f);
    expectDecodes(out.bits, f);
  }
}

TEST_P(ViterbiProfile, OutputSizeFollowsTheInput) {
  std::mt19937 rng(testSeed() + 70 + GetParam());
  const BitVector f = frame(rng);
  SampleVector soft = encoded(f);
  SampleVector odd(soft.size() + 1);
  odd << soft, 0.25f;  // the last value belongs to no pair
  SampleVector bits = decodeViterbi(codec, odd);
  EXPECT_EQ(bits.size(), steps);
  expectDecodes(bits, f);

  // Two extra pairs add two output entries, but the frame still ends after steps, so the appended
  // ones must not disturb it. What the extra entries hold is not compared.
  SampleVector longer = SampleVector::Constant(soft.size() + 4, 1.0f);
  longer.head(soft.size()) = soft;
  bits = decodeViterbi(codec, longer);
  EXPECT_EQ(bits.size(), steps + 2);
  expectDecodes(bits, f);

  // Fewer than 2 L values: the missing ones count as erasures.
  bits = decodeViterbi(codec, soft.head(soft.size() - 4));
  EXPECT_EQ(bits.size(), steps);
  expectDecodes(bits, f);
}

TEST_P(ViterbiProfile, TrellisFollowsTheEncoder) {
  buildTrellis(codec);
  const int32_t m = codec.profile.stateCount;
  const int32_t k = codec.profile.constraintLength;
  ASSERT_EQ(codec.trellisNext.rows(), m);
  ASSERT_EQ(codec.trellisNext.cols(), 2);
  EXPECT_EQ(codec.trellisOutput(0, 0), 0.0f);
  EXPECT_EQ(codec.trellisOutput(0, 1), 3.0f);  // both generators take the current bit
  EXPECT_EQ(codec.trellisNext(0, 1), static_cast<float>(m / 2));
  // Walking the trellis with a random input gives the encoder's output.
  std::mt19937 rng(testSeed() + 90 + GetParam());
  BitVector input(codec.profile.tailedFrameBits);
  for (int32_t& b : input) b = static_cast<int32_t>(rng() & 1);
  const BitVector coded = convolutionalEncode(codec.profile, input);
  int state = 0;
  for (size_t t = 0; t < input.size(); ++t) {
    // A symbol packs a pair as 2 * first + second. The next state takes the input as its top bit
    // and drops its lowest: with k = 4, state 5 and input 1 give 4 | 2 = 6.
    const int symbol = static_cast<int>(codec.trellisOutput(state, input[t]));
    ASSERT_EQ(symbol, 2 * coded[2 * t] + coded[2 * t + 1]) << t;
    const int next = static_cast<int>(codec.trellisNext(state, input[t]));
    ASSERT_EQ(next, (input[t] << (k - 2)) | (state >> 1));
    state = next;
  }
}

// The decoder written out literally: path metrics M x L, survivors M x L,
// the M x M table of input bits with its marker.
SampleVector literalViterbi(BeaconCodec& codec, const SampleVector& soft) {
  buildTrellis(codec);
  const int k = codec.profile.constraintLength;
  const int l = codec.profile.tailedFrameBits;
  const int m = codec.profile.stateCount;
  SampleVector decoded = SampleVector::Zero(soft.size() / 2);
  // Entry p * m + q is the input bit that leads from state p to q; pairs without a transition keep
  // the marker. As a float the marker rounds to 2^30.
  std::vector<int32_t> lookup(static_cast<size_t>(m) * m, 1073741823);
  for (int p = 0; p < m; ++p) {
    lookup[p * m + static_cast<int>(codec.trellisNext(p, 0))] = 0;
    lookup[p * m + static_cast<int>(codec.trellisNext(p, 1))] = 1;
  }
  auto d = [](float y, float e) { return (y == e || std::isnan(y)) ? 0.0f : std::fabs(y - e); };
  Eigen::MatrixXf bm(4, l);
  for (int t = 0; t < l; ++t) {
    for (int s = 0; s < 4; ++s) {
      bm(s, t) = d(soft[2 * t], static_cast<float>((s / 2) % 2)) +
                 d(soft[2 * t + 1], static_cast<float>(s % 2));
    }
  }
  Eigen::MatrixXf pm = Eigen::MatrixXf::Constant(m, l, 1073741824.0f);
  Eigen::MatrixXi survivor = Eigen::MatrixXi::Zero(m, l);
  // The encoder starts in state 0, so step 0 reaches state 0 with symbol 0 or state m / 2 with
  // symbol 3. Other states keep 2^30, a finite cost that a huge input can exceed.
  pm(0, 0) = bm(0, 0);
  pm(m / 2, 0) = bm(3, 0);
  for (int t = 1; t < l; ++t) {
    for (int s = 0; s < m; ++s) {
      // Undoes the shift to find the two states that lead to s. With k = 4 and m = 8, s = 5 gives
      // p0 = 10 % 8 = 2, p1 = 3 and top = 5 / 4 = 1; (1 << 2) | (2 >> 1) is 5 again.
      const int p0 = (2 * s) % m;
      const int p1 = p0 + 1;
      const int top = s / (1 << (k - 2));
      const float c0 = pm(p0, t - 1) + bm(static_cast<int>(codec.trellisOutput(p0, top)), t);
      const float c1 = pm(p1, t - 1) + bm(static_cast<int>(codec.trellisOutput(p1, top)), t);
      // Strictly less, so a tie keeps p0. The outputs are compared exactly, which needs the same
      // choice in both decoders.
      if (c1 < c0) {
        pm(s, t) = c1;
        survivor(s, t) = p1;
      } else {
        pm(s, t) = c0;
        survivor(s, t) = p0;
      }
    }
  }
  std::vector<int> state(l);
  state[l - 1] = 0;
  for (int t = l - 1; t >= 1; --t) state[t - 1] = survivor(state[t], t);
  for (int t = 0; t < l; ++t) {
    const int from = t == 0 ? 0 : state[t - 1];
    decoded[t] = static_cast<float>(lookup[from * m + state[t]]);
  }
  return decoded;
}

TEST_P(ViterbiProfile, SameBitsAsTheLiteralDecoder) {
  const uint32_t seed = testSeed() + 110 + GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const int32_t n = 2 * steps;
  std::uniform_real_distribution<float> soft01(-0.2f, 1.2f);
  std::uniform_real_distribution<float> huge(-1e12f, 1e12f);
  for (int trial = 0; trial < 12; ++trial) {
    SampleVector soft(n);
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t kind = rng() % 10;
      soft[i] = kind == 0 ? std::nanf("") : trial >= 8 ? huge(rng) : soft01(rng);
    }
    EXPECT_EQ(decodeViterbi(codec, soft), literalViterbi(codec, soft)) << "trial " << trial;
  }
}

// Branch metrics beyond 2^30 at the first step make the path start from a
// state that state 0 does not reach: the table's marker, in both decoders.
TEST_P(ViterbiProfile, PathFromAnUnreachableStartGivesTheMarker) {
  SampleVector soft = SampleVector::Zero(2 * steps);
  // Both starts from state 0 now cost about 2e12, while unreached states stand at 2^30, about
  // 1.07e9. The reference therefore enters state 0 from state 1 at step 1, and as no input leads
  // from state 0 to state 1, bit 0 comes from an unfilled table entry.
  soft[0] = 1e12f;
  soft[1] = 1e12f;
  const SampleVector bits = decodeViterbi(codec, soft);
  EXPECT_EQ(bits[0], 1073741823.0f);
  EXPECT_EQ(bits, literalViterbi(codec, soft));
}

INSTANTIATE_TEST_SUITE_P(EveryPayloadLength, ViterbiProfile, ::testing::ValuesIn(kPayloadLengths),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::to_string(info.param) + "bits";
                         });

}  // namespace
}  // namespace tonebeacon
