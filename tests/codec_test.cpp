// Codec context, mode timing, tone plan, symbol mapping, code profiles and
// the tables of payload layouts, rates and modes.
#include "codec/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tonebeacon.h"

namespace tonebeacon {
namespace {

// Pins the codec's timing, tones, symbol matrix, code profiles, payload layouts and band filters
// to literal values, and checks the arithmetic that ties them together. Codec tests build a
// BeaconCodec with constructCodec and read its fields; profile tests set payloadBits first,
// because selectCodeProfile derives the profile from it. Floats are compared through bitsOf where
// one unit of rounding must count as a failure, and with EXPECT_FLOAT_EQ where a few units may
// differ. Duration and profile lookups remember the last supported length of their thread, so
// tests that depend on it make a supported call first or start a fresh thread.
uint32_t bitsOf(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return u;
}

// Kept in ascending order: OneRowPerLengthInAscendingOrder compares it with kPayloadLayouts index
// by index, so a new length has to go in at its sorted place.
constexpr uint32_t kLengths[] = {8, 16, 20, 24, 27, 32, 37, 64};

TEST(Codec, BaseTimingHasTheFormatsBitPatterns) {
  struct Case {
    int mode;
    uint32_t symbol, guard, ramp;
  };
  const Case cases[] = {
      {0, 0x3D23D70A, 0x3CA3D70A, 0x3BC49BA6},
      {1, 0x3CA3D70A, 0x00000000, 0x3BC49BA6},
      {2, 0x3DA3D70A, 0x3D4CCCCD, 0x3BC49BA6},
      {3, 0x3D23D70A, 0x3CA3D70A, 0x3BC49BA6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    BeaconCodec codec;
    constructCodec(codec, c.mode);
    // With false the timing goes back to the unshifted base values, replacing the shifted ones
    // that constructCodec left in the fields.
    applyModeTiming(codec, false);
    EXPECT_EQ(bitsOf(codec.symbolSeconds), c.symbol);
    EXPECT_EQ(bitsOf(codec.guardSeconds), c.guard);
    EXPECT_EQ(bitsOf(codec.rampSeconds), c.ramp);
  }
}

TEST(Codec, ConstructionAppliesTheRampShiftOnce) {
  struct Case {
    int mode;
    float symbol, guard;
  };
  // The shift lengthens the symbol by the ramp and shortens the guard by it, down to zero at most.
  // With a ramp of 0.006, mode 0 goes from 0.04 and 0.02 to 0.046 and 0.014, while mode 1 has no
  // guard to give and stays at 0.
  const Case cases[] = {
      {0, 0.046f, 0.014f}, {1, 0.026f, 0.0f}, {2, 0.086f, 0.044f}, {3, 0.046f, 0.014f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    BeaconCodec codec;
    constructCodec(codec, c.mode);
    EXPECT_FLOAT_EQ(codec.symbolSeconds, c.symbol);
    EXPECT_FLOAT_EQ(codec.guardSeconds, c.guard);
    EXPECT_EQ(bitsOf(codec.rampSeconds), 0x3BC49BA6u);
    // The shift done in single precision, in its order.
    applyModeTiming(codec, false);
    // Rebuilt from the base timing with the same float operations, so the result can be compared
    // bit for bit; a sum taken in double and rounded once could differ in the last place.
    const float symbol = codec.rampSeconds + codec.symbolSeconds;
    const float guard = std::max(codec.guardSeconds - codec.rampSeconds, 0.0f);
    constructCodec(codec, c.mode);
    EXPECT_EQ(bitsOf(codec.symbolSeconds), bitsOf(symbol));
    EXPECT_EQ(bitsOf(codec.guardSeconds), bitsOf(guard));
  }
  BeaconCodec shortMode;
  constructCodec(shortMode, kModeShort);
  EXPECT_EQ(bitsOf(shortMode.guardSeconds), 0u);  // exactly +0, not a negative gap
}

TEST(Codec, ApplyModeTimingTwiceEqualsOnce) {
  for (int mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(mode);
    BeaconCodec once;
    constructCodec(once, mode);
    BeaconCodec twice;
    constructCodec(twice, mode);
    applyModeTiming(twice, true);
    // The second call has to start again from the base values. If it added the ramp to what is
    // already there, mode 0 would reach 0.052 instead of staying at 0.046.
    applyModeTiming(twice, true);
    EXPECT_EQ(bitsOf(twice.symbolSeconds), bitsOf(once.symbolSeconds));
    EXPECT_EQ(bitsOf(twice.guardSeconds), bitsOf(once.guardSeconds));
    EXPECT_EQ(bitsOf(twice.rampSeconds), bitsOf(once.rampSeconds));
  }
}

TEST(Codec, ModeOutsideTheTableHasNoTimingAndTheLowBand) {
  for (int mode : {7, 6, -1, 1000}) {
    SCOPED_TRACE(mode);
    BeaconCodec codec;
    constructCodec(codec, mode);
    EXPECT_EQ(codec.mode, mode);
    EXPECT_EQ(codec.symbolSeconds, 0.0f);
    EXPECT_EQ(codec.guardSeconds, 0.0f);
    EXPECT_EQ(codec.rampSeconds, 0.0f);
    // Other modes keep their fields: a timing set by hand survives, shift included (ramp 0).
    codec.symbolSeconds = 0.5f;
    codec.guardSeconds = 0.25f;
    applyModeTiming(codec, true);
    EXPECT_EQ(codec.symbolSeconds, 0.5f);
    EXPECT_EQ(codec.guardSeconds, 0.25f);
    EXPECT_EQ(codec.toneHz[0], 18000);
    EXPECT_EQ(codec.toneHz[17], 19650);
  }
}

TEST(Codec, TonePlan) {
  // Eighteen tones spread evenly over 1650 Hz, rounded to whole hertz: tone k is 18000 + 1650 k /
  // 17. For k = 9 the offset is 873.53, hence 18874, and that step is 98 Hz where the one before
  // it is 97.
  const int32_t low[kToneCount] = {18000, 18097, 18194, 18291, 18388, 18485, 18582, 18679, 18776,
                                   18874, 18971, 19068, 19165, 19262, 19359, 19456, 19553, 19650};
  for (int mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(mode);
    BeaconCodec codec;
    constructCodec(codec, mode);
    // The high band is the low one moved up as a whole, after rounding, so tone 9 becomes 18874 +
    // 21000 = 39874.
    const int32_t shift = mode == 3 ? 21000 : 0;
    for (int k = 0; k < kToneCount; ++k) EXPECT_EQ(codec.toneHz[k], low[k] + shift) << k;
  }
  BeaconCodec high;
  constructCodec(high, kModeHighBand);
  EXPECT_EQ(high.toneHz[0], 39000);
  EXPECT_EQ(high.toneHz[9], 39874);
  EXPECT_EQ(high.toneHz[17], 40650);
}

// The inverse of three-bit Gray code, as a table: 000 001 011 010 110 111 101 100.
int inverseGray(int g) {
  // Entry g is the position of g in that sequence: 110 is 6 and stands at position 4, so table[6]
  // is 4.
  const int table[8] = {0, 1, 3, 2, 7, 6, 4, 5};
  return table[g];
}

TEST(Codec, SymbolMatrix) {
  BeaconCodec codec;
  constructCodec(codec, kModeStandard);
  ASSERT_EQ(codec.symbolMatrix.rows(), 8);
  ASSERT_EQ(codec.symbolMatrix.cols(), 8);
  struct Spot {
    int r, c;
    float value;
  };
  // A cell spells its six-bit pattern in decimal digits, with leading zeros lost. Cell (2, 1)
  // holds 11101, the pattern 011101: the upper half 011 is the Gray code of row 2, and the lower
  // half 101 with its top bit flipped is 001, column 1.
  const Spot spots[] = {{0, 7, 0.0f},      {7, 7, 100000.0f}, {2, 1, 11101.0f},  {0, 0, 100.0f},
                        {1, 1, 1101.0f},   {4, 2, 110111.0f}, {6, 5, 101011.0f}, {3, 6, 10001.0f},
                        {5, 2, 111111.0f}, {7, 0, 100100.0f}};
  for (const Spot& s : spots) {
    EXPECT_EQ(codec.symbolMatrix(s.r, s.c), s.value) << s.r << "," << s.c;
  }
  // Every pattern once; reading the decimal digits back gives the Gray-coded row and column.
  std::vector<int> seen(64, 0);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      // The largest value, 111111, is far below 2^24, so the float holds each cell exactly and the
      // cast loses nothing.
      int digits = static_cast<int>(codec.symbolMatrix(r, c));
      int pattern = 0;
      // Takes the lowest decimal digit first and puts it at bit 0. Six rounds are needed whatever
      // the value, since the missing leading digits count as zero bits.
      for (int bit = 0; bit < 6; ++bit, digits /= 10) {
        ASSERT_LE(digits % 10, 1);
        pattern |= (digits % 10) << bit;
      }
      ++seen[pattern];
      EXPECT_EQ(inverseGray(pattern >> 3), r);
      // The column half is Gray code with its top bit inverted, undone here by the XOR with 4.
      // Cell (0, 0) holds 100, which gives 0 and column 0; cell (0, 7) holds 000, which gives 4
      // and column 7.
      EXPECT_EQ(inverseGray((pattern & 7) ^ 4), c);
    }
  }
  // With 64 cells for 64 patterns, a count of one everywhere means that a pattern leads back to
  // exactly one row and column.
  for (int p = 0; p < 64; ++p) EXPECT_EQ(seen[p], 1) << p;
}

TEST(Codec, ReleaseEmptiesEveryContainer) {
  BeaconCodec codec;
  constructCodec(codec, kModeStandard);
  // Filled by hand so that the zero sizes checked below can only come from releaseCodec.
  codec.channels[2] = SampleVector::Ones(10);
  codec.trellisNext = SampleMatrix::Ones(4, 2);
  releaseCodec(codec);
  EXPECT_EQ(codec.symbolMatrix.size(), 0);
  EXPECT_EQ(codec.channels[2].size(), 0);
  EXPECT_EQ(codec.trellisNext.size(), 0);
  releaseCodec(codec);  // safe on empty containers
}

// Tap flags, entry 0 as the most significant bit, read as an octal number.
int octalOf(const int32_t* taps, int k) {
  // Reads the taps as a binary number, then writes its octal digits as a decimal int, so that the
  // expected values can be plain literals. The taps 101110001 give 369, whose octal digits 5, 6
  // and 1 come out as the int 561.
  int value = 0;
  for (int i = 0; i < k; ++i) value = value * 2 + taps[i];
  int octal = 0;
  for (int place = 1; value > 0; value /= 8, place *= 10) octal += (value % 8) * place;
  return octal;
}

TEST(CodeProfile, TableByPayloadLength) {
  struct Case {
    uint32_t a;
    int checkBits, c, k, row0, row1, l, coded, s, states;
  };
  // The columns after k follow from c and k: l = c + k - 1, coded = 2 l, s = coded / 6 and states
  // = 2^(k - 1). For length 20 that is 27 + 9 = 36, then 72 coded bits, 12 symbols and 512 states.
  const Case cases[] = {
      {8, 8, 16, 9, 561, 753, 24, 48, 8, 256},       {16, 7, 23, 8, 371, 247, 30, 60, 10, 128},
      {20, 7, 27, 10, 1545, 1167, 36, 72, 12, 512},  {24, 8, 32, 11, 3661, 2335, 42, 84, 14, 1024},
      {27, 8, 35, 11, 3661, 2335, 45, 90, 15, 1024}, {32, 7, 39, 10, 1545, 1167, 48, 96, 16, 512},
      {37, 8, 45, 10, 1545, 1167, 54, 108, 18, 512}, {64, 8, 72, 10, 1545, 1167, 81, 162, 27, 512},
  };
  const int32_t p7[8] = {1, 0, 1, 1, 0, 1, 1, 1};
  const int32_t p8[9] = {1, 0, 0, 1, 0, 1, 1, 1, 1};
  for (const Case& e : cases) {
    SCOPED_TRACE(e.a);
    BeaconCodec codec;
    constructCodec(codec, kModeStandard);
    codec.payloadBits = e.a;
    selectCodeProfile(codec);
    const CodeProfile& p = codec.profile;
    EXPECT_EQ(p.payloadBits, static_cast<int32_t>(e.a));
    EXPECT_EQ(p.frameBits - p.payloadBits, e.checkBits);
    EXPECT_EQ(p.frameBits, e.c);
    EXPECT_EQ(p.constraintLength, e.k);
    EXPECT_EQ(octalOf(p.generatorTaps[0], e.k), e.row0);
    EXPECT_EQ(octalOf(p.generatorTaps[1], e.k), e.row1);
    EXPECT_EQ(p.tailedFrameBits, e.l);
    EXPECT_EQ(p.codedBits, e.coded);
    // A symbol carries six coded bits, one cell of the symbol matrix, so a remainder here would
    // leave the last symbol partly filled.
    EXPECT_EQ(p.codedBits % 6, 0);
    EXPECT_EQ(p.symbolCount, e.s);
    EXPECT_EQ(p.stateCount, e.states);
    const int32_t* poly = e.checkBits == 8 ? p8 : p7;
    // The bound is inclusive because a polynomial that leaves n check bits has n + 1 coefficients.
    for (int i = 0; i <= e.checkBits; ++i) EXPECT_EQ(p.checkPolynomial[i], poly[i]) << i;
  }
}

// A profile is a function of its length alone: what was selected before
// leaves nothing behind in the entries a shorter code does not use.
TEST(CodeProfile, EntriesBeyondTheLengthAreZero) {
  // One codec goes through all the selections, since a leftover entry can only show in a profile
  // that was filled before.
  BeaconCodec codec;
  constructCodec(codec, kModeStandard);
  codec.payloadBits = 8;  // constraint length 9: entry 8 of both rows is 1
  selectCodeProfile(codec);
  codec.payloadBits = 16;  // constraint length 8
  selectCodeProfile(codec);
  EXPECT_EQ(codec.profile.generatorTaps[0][8], 0);
  EXPECT_EQ(codec.profile.generatorTaps[1][8], 0);
  codec.payloadBits = 8;  // P8: entry 8 is 1
  selectCodeProfile(codec);
  codec.payloadBits = 20;  // P7 stores 8 entries
  selectCodeProfile(codec);
  EXPECT_EQ(codec.profile.checkPolynomial[8], 0);
  EXPECT_EQ(codec.profile.frameBits, 27);
}

TEST(Duration, TableForEveryLengthAndMode) {
  struct Case {
    int a;
    float slots06, slots026, slots13, slots1;  // modes 0, 3, 4; mode 1; mode 2; mode 5
  };
  // A duration is the symbol count plus two, times symbol and guard together after the ramp shift.
  // Length 20 has 12 symbols, so 14 slots: 14 x 0.06 = 0.84 in mode 0 and 14 x 0.026 = 0.364 in
  // mode 1. The shift cancels out in modes 0, 2 and 3 but not in mode 1, which has no guard to
  // shorten.
  const Case cases[] = {
      {8, 0.6f, 0.26f, 1.3f, 1.0f},     {16, 0.72f, 0.312f, 1.56f, 1.2f},
      {20, 0.84f, 0.364f, 1.82f, 1.4f}, {24, 0.96f, 0.416f, 2.08f, 1.6f},
      {27, 1.02f, 0.442f, 2.21f, 1.7f}, {32, 1.08f, 0.468f, 2.34f, 1.8f},
      {37, 1.2f, 0.52f, 2.6f, 2.0f},    {64, 1.74f, 0.754f, 3.77f, 2.9f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_FLOAT_EQ(getRecordTime(c.a, 0), c.slots06);
    EXPECT_FLOAT_EQ(getRecordTime(c.a, 3), c.slots06);
    EXPECT_FLOAT_EQ(getRecordTime(c.a, 1), c.slots026);
    EXPECT_FLOAT_EQ(getRecordTime(c.a, 2), c.slots13);
    EXPECT_FLOAT_EQ(getRecordTime(c.a, 4), c.slots06);
    EXPECT_FLOAT_EQ(getRecordTime(c.a, 5), c.slots1);
    // Compared exactly, since an unknown mode has to give a plain zero whatever the length.
    for (int mode : {6, 7, 9, -1}) EXPECT_EQ(getRecordTime(c.a, mode), 0.0f) << mode;
  }
  EXPECT_EQ(getRecordTime(20, 0), 0.84f);  // 0.839999974, the single-precision 0.84
}

// The first selection of an unsupported length on a thread finds a frame and
// constraint length of 0.
TEST(Duration, UnsupportedLengthOnAFreshThread) {
  float seconds = -2.0f;
  CodeProfile profile{};
  // A new thread is needed because earlier calls on this one may already have set its remembered
  // length.
  std::thread fresh([&] {
    seconds = getRecordTime(12, 0);
    profile = codeProfileFor(12);
  });
  // After the join the values written by the thread can be read here without a lock.
  fresh.join();
  EXPECT_FLOAT_EQ(seconds, 0.12f);
  EXPECT_EQ(profile.frameBits, 0);
  EXPECT_EQ(profile.constraintLength, 0);
  // These agree with the usual relations applied to zeros: 0 + 0 - 1 is -1, twice that is -2, and
  // -2 / 6 truncates to 0 symbols. What remains of the duration is the two extra slots, 2 x 0.06 =
  // 0.12.
  EXPECT_EQ(profile.tailedFrameBits, -1);
  EXPECT_EQ(profile.codedBits, -2);
  EXPECT_EQ(profile.symbolCount, 0);
  EXPECT_EQ(profile.stateCount, 0);
}

TEST(Duration, UnsupportedLengthKeepsTheLastSupportedOne) {
  struct Case {
    int before;
    int unsupported;
    int mode;
    float seconds;
  };
  const Case cases[] = {
      {64, 12, 0, 1.74f}, {8, 0, 0, 0.6f}, {64, 65, 2, 3.77f}, {20, 12, 1, 0.364f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unsupported);
    // Called only to set the thread's remembered length, so the result is dropped. The next call
    // must then give the time of that length, for example 1.74 for 12 bits after 64.
    getRecordTime(c.before, c.mode);
    EXPECT_FLOAT_EQ(getRecordTime(c.unsupported, c.mode), c.seconds);
  }
}

// The last supported length is remembered per thread: another thread's
// lengths leave this thread's alone.
TEST(CodeProfile, LastSupportedLengthPerThread) {
  EXPECT_FLOAT_EQ(getRecordTime(64, 0), 1.74f);
  // Length 12 is unsupported, so this is the profile of 64 bits, remembered from the line above.
  const CodeProfile mine = codeProfileFor(12);
  int otherPayload = 0;
  float otherUnsupported = 0.0f;
  std::thread other([&] {
    getRecordTime(8, 1);
    otherPayload = codeProfileFor(12).payloadBits;
    otherUnsupported = getRecordTime(12, 0);  // its own last length: 8
  });
  other.join();
  EXPECT_EQ(otherPayload, 8);
  EXPECT_FLOAT_EQ(otherUnsupported, 0.6f);
  const CodeProfile after = codeProfileFor(12);
  // Compares the whole struct, so a change in a field that no expectation names would show as
  // well.
  EXPECT_EQ(std::memcmp(&after, &mine, sizeof mine), 0);
  EXPECT_EQ(after.symbolCount, 27);
  EXPECT_FLOAT_EQ(getRecordTime(12, 0), 1.74f);
}

// A profile lives in its codec: two codecs of different lengths decode and
// encode side by side on one thread, each with its own code.
TEST(CodeProfile, CarriedByTheCodec) {
  BeaconCodec a, b;
  a.payloadBits = 8;
  b.payloadBits = 64;
  // Both selections are made before either profile is read. If the profile were shared, a would
  // show the values of 64 bits here.
  selectCodeProfile(a);
  selectCodeProfile(b);
  EXPECT_EQ(a.profile.constraintLength, 9);
  EXPECT_EQ(a.profile.symbolCount, 8);
  EXPECT_EQ(b.profile.constraintLength, 10);
  EXPECT_EQ(b.profile.symbolCount, 27);
}

TEST(CodeProfile, SupportedLengths) {
  for (uint32_t a = 0; a < 200; ++a) {
    const bool expected =
        std::find(std::begin(kLengths), std::end(kLengths), a) != std::end(kLengths);
    EXPECT_EQ(isSupportedPayloadLength(a), expected) << a;
  }
  EXPECT_FALSE(isSupportedPayloadLength(0xFFFFFFFFu));
  EXPECT_FALSE(isSupportedPayloadLength(8u + 64u));
}

TEST(Codec, SymbolTonesInvertTheMapping) {
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      // Starts outside the range 0 to 7, so an output that symbolTones left unwritten cannot pass
      // for a row or column.
      int row = -1;
      int column = -1;
      symbolTones(symbolPattern(r, c), row, column);
      EXPECT_EQ(row, r) << r << "," << c;
      EXPECT_EQ(column, c) << r << "," << c;
    }
  }
}

// What each layout reads of a code text and what a decode of it writes.
TEST(PayloadLayouts, TextAsReadAndBytesWritten) {
  struct Case {
    uint32_t bits;
    const char* text;
    std::string read;
    int payloadBytes;
  };
  // A named string, because the case below keeps only its c_str pointer, which has to stay valid
  // through the loop.
  const std::string seventyOnes(70, '1');
  // The lengths 8, 16, 24 and 32 read one character per eight bits and leave a shorter text as it
  // is. The others read a fixed number of digits, 6, 8, 37 or 64: a shorter text gets zeros in
  // front and a longer one loses its end, so 1234 becomes 001234 and 12345678 becomes 123456.
  const Case cases[] = {
      {8, "AB", "A", 1},
      {16, "", "", 2},
      {24, "xyz!", "xyz", 3},
      {32, "ab", "ab", 4},
      {20, "1234", "001234", 6},
      {20, "12345678", "123456", 6},
      {27, "99", "00000099", 8},
      {27, "123456789", "12345678", 8},
      {37, "101", std::string(34, '0') + "101", 37},
      {64, seventyOnes.c_str(), std::string(64, '1'), 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits, \"" << c.text << "\"");
    EXPECT_EQ(codeTextAsRead(c.text, c.bits), c.read);
    const PayloadLayout* layout = findPayloadLayout(c.bits);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->payloadBytes, c.payloadBytes);
    EXPECT_NE(payloadTextRule(c.bits), nullptr);
  }
  EXPECT_EQ(codeTextAsRead("12", 12), "");
  EXPECT_EQ(findPayloadLayout(12), nullptr);
  EXPECT_EQ(payloadTextRule(0), nullptr);
}

TEST(PayloadLayouts, OneRowPerLengthInAscendingOrder) {
  // Has to stop the test on a mismatch, since the loop indexes kLengths with the size of the other
  // table.
  ASSERT_EQ(kPayloadLayouts.size(), std::size(kLengths));
  for (size_t i = 0; i < kPayloadLayouts.size(); ++i) {
    const PayloadLayout& l = kPayloadLayouts[i];
    EXPECT_EQ(l.payloadBits, kLengths[i]);
    // Compares addresses: the lookup returns the table's own row, not a copy.
    EXPECT_EQ(findPayloadLayout(l.payloadBits), &l);
    EXPECT_EQ(static_cast<int32_t>(std::strlen(l.generator0)), l.constraintLength);
    EXPECT_EQ(static_cast<int32_t>(std::strlen(l.generator1)), l.constraintLength);
    EXPECT_EQ(l.frameBits - static_cast<int32_t>(l.payloadBits), l.eightCheckBits ? 8 : 7);
  }
}

// Rates, modes and the band each mode needs.
TEST(RatesAndModes, WhichCombinationsAreCarried) {
  for (int32_t rate : {8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000, 11025, 0}) {
    for (int32_t mode : {0, 1, 2, 3, 4, 5, 6, -1}) {
      const bool audibleRate = rate != 11025 && rate != 0;
      const bool lowRate = rate == 44100 || rate == 48000 || rate == 96000;
      // A rate has to exceed twice the highest tone. The low band ends at 19650 Hz, so modes 0 to
      // 2 start at 44100, and the high band ends at 40650 Hz, which leaves only 96000 for mode 3.
      // Modes 6 and -1 fall through to the last branch and fail its range check.
      const bool expected = mode == 4 || mode == 5 ? audibleRate
                            : mode == 3            ? rate == 96000
                                                   : lowRate && mode >= 0 && mode <= 2;
      EXPECT_EQ(isModeCarriedAt(rate, mode), expected) << rate << " Hz mode " << mode;
      // Starts at -1 to show that the count is set to 0 even when no filter is returned.
      int32_t taps = -1;
      const float* h = bandFilterTaps(rate, mode, taps);
      EXPECT_EQ(h != nullptr, expected);
      if (!expected) {
        EXPECT_EQ(taps, 0);
      } else if (mode >= 4) {
        EXPECT_EQ(h, findSampleRate(rate)->audibleTaps);
        // Integer arithmetic from left to right: 22050 gives 132300 / 1000 = 132, and dividing and
        // multiplying by 2 would drop an odd tap.
        EXPECT_EQ(taps, 6 * rate / 1000 / 2 * 2);  // six taps per kHz, an even count
      } else {
        EXPECT_EQ(h, mode == 3       ? kHighBandFilter96k
                     : rate == 96000 ? kLowBandFilter96k
                     : rate == 48000 ? kLowBandFilter48k
                                     : kLowBandFilter44k);
        EXPECT_EQ(taps, rate == 96000 ? 206 : 136);
      }
    }
  }
  for (int32_t mode = 0; mode < 6; ++mode) ASSERT_EQ(findMode(mode)->highBand, mode == 3);
  for (int32_t mode = 0; mode < 7; ++mode)
    EXPECT_EQ(isAudibleMode(mode), mode == 4 || mode == 5) << mode;
}

// Frames that carry their check bits divide to a zero remainder, the payload untouched.
TEST(CheckBits, DivisionLeavesTheRemainderBehindThePayload) {
  std::mt19937 rng(17);
  for (const PayloadLayout& l : kPayloadLayouts) {
    BeaconCodec codec;
    codec.payloadBits = l.payloadBits;
    selectCodeProfile(codec);
    // The check positions behind the payload start as zeros, which leaves room for the remainder.
    BitVector frame(l.frameBits, 0);
    for (uint32_t i = 0; i < l.payloadBits; ++i) frame[i] = static_cast<int32_t>(rng() & 1);
    BitVector divided = frame;
    divideByCheckPolynomial(codec.profile, divided);
    for (uint32_t i = 0; i < l.payloadBits; ++i) ASSERT_EQ(divided[i], 0) << l.payloadBits;
    // The remainder appended, the whole frame divides evenly.
    for (int32_t i = static_cast<int32_t>(l.payloadBits); i < l.frameBits; ++i)
      frame[i] = divided[i];
    // Divided as a copy, because the division overwrites its input and the intact frame is still
    // needed below.
    BitVector again = frame;
    divideByCheckPolynomial(codec.profile, again);
    for (int32_t v : again) ASSERT_EQ(v, 0) << l.payloadBits;
    // One flipped payload bit leaves a remainder.
    frame[0] ^= 1;
    divideByCheckPolynomial(codec.profile, frame);
    bool anyLeft = false;
    for (int32_t v : frame) anyLeft = anyLeft || v != 0;
    EXPECT_TRUE(anyLeft) << l.payloadBits;
  }
}

}  // namespace
}  // namespace tonebeacon
