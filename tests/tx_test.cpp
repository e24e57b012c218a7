// Beacon synthesis: text layouts, check bits, convolutional code, interleaver,
// tone pairs, sample counts, window, bursts and the layout of both channels.
#include "tx/tx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

// Each value is added to '0' unmasked, so a bit of 2 prints as "2" and fails the comparison
// instead of passing as a 0 or 1.
std::string text(const BitVector& bits) {
  std::string s;
  for (int32_t b : bits) s += static_cast<char>('0' + b);
  return s;
}

// The reverse of text(). Digits are not checked, so a character other than '0' or '1' becomes its
// distance from '0'; pass binary strings.
BitVector bits(const std::string& digits) {
  BitVector v;
  for (char c : digits) v.push_back(c - '0');
  return v;
}

// The order matters: constructCodec sets up the codec, then the payload length goes in, and
// selectCodeProfile picks the profile that belongs to that length. The profile is returned by
// value, so it outlives the local codec.
CodeProfile select(uint32_t payloadBits) {
  BeaconCodec codec;
  constructCodec(codec, kModeStandard);
  codec.payloadBits = payloadBits;
  selectCodeProfile(codec);
  return codec.profile;
}

TEST(PayloadText, Layouts) {
  struct Case {
    uint32_t a;
    std::string code;
    std::string payload;
  };
  // In the 64-bit layout an 'x' reads as 1 and a '0' as 0. The string has exactly 64 characters,
  // so nothing is padded or cut.
  const std::string x0 =
      std::string("x0x00x000x0000x00000x000000x0000000x00000000xxxxxxxx00000000x0x0");
  // The length selects how the text is read. At 8, 16, 24 and 32 bits the bytes go out raw,
  // highest bit first. At 20 bits two three-digit groups take 10 bits each: 123 gives 0001111011
  // and 456 gives 0111001000. At 27 bits the first eight digits form one number. At 37 and 64 bits
  // each character is one bit; short text is filled with zeros on the left, and long text loses
  // its end.
  const Case cases[] = {
      {8, "A", "01000001"},
      {8, "AB", "01000001"},  // only the first byte counts
      {8, "", "00000000"},
      {16, "AB", "0100000101000010"},
      {16, "A", "0100000100000000"},  // the second byte is the terminating zero
      {24, "\xff\x80\x01", "111111111000000000000001"},
      {32, "AB", "01000001010000100000000000000000"},
      {20, "123456", "00011110110111001000"},
      {20, "12", "00000000000000001100"},       // 000012: groups 0 and 12
      {20, "-12345", "00000011000101011001"},   // groups -12 and 345: the digits of 12
      {20, "1234567", "00011110110111001000"},  // cut to 123456
      {20, " 12 34", "00000011000000100010"},   // leading blanks are skipped
      {20, "12a456", "00000011000111001000"},   // reading stops at the first non-digit
      {27, "12345678", "000101111000110000101001110"},
      {27, "1234567890", "000101111000110000101001110"},
      {27, "99999999", "101111101011110000011111111"},
      {37, "1111100000111110000011111000001111100xyz", "1111100000111110000011111000001111100"},
      {37, "11111000001111100000111110000011111", "0011111000001111100000111110000011111"},
      {64, x0, "1010010001000010000010000001000000010000000011111111000000001010"},
      {64, "1", std::string(63, '0') + "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " \"" + c.code + "\"");
    BitVector payload;
    ASSERT_TRUE(payloadBitsFromText(c.code.c_str(), c.a, payload));
    EXPECT_EQ(text(payload), c.payload);
  }
}

// Raw bytes stop at the terminating zero: what follows it is never read.
TEST(PayloadText, RawBytesStopAtTheTerminatingZero) {
  // 32 bits ask for four bytes, but the text ends after two. Reading on would put 'X', 01011000,
  // into the last eight bits, where zeros are expected.
  const char buffer[] = {'A', 'B', '\0', 'X', 'Y'};
  BitVector payload;
  ASSERT_TRUE(payloadBitsFromText(buffer, 32, payload));
  EXPECT_EQ(text(payload), "01000001010000100000000000000000");
  // A heap block just as long as the text: a read past it is an ASan failure.
  std::unique_ptr<char[]> one(new char[2]{'A', '\0'});
  // The vector still holds the 32 bits of the call before. Exactly 32 digits in the result show
  // that the old content is replaced, not extended.
  ASSERT_TRUE(payloadBitsFromText(one.get(), 32, payload));
  EXPECT_EQ(text(payload), "01000001000000000000000000000000");
}

TEST(PayloadText, UnreadableDigitGroupsAreRefused) {
  struct Case {
    uint32_t a;
    const char* code;
  };
  // A group is refused when no digit can be read at its start, after blanks and one sign. Thus
  // "123abc" fails on its second group, and "+-1234" on the second sign in "+-1". A group such as
  // "12a" has leading digits and still counts as 12.
  const Case cases[] = {{20, "abc123"}, {20, "123abc"},   {20, "   456"},   {20, "12 ab"},
                        {20, "+-1234"}, {27, "abcdefgh"}, {27, "        "}, {27, "x1234567"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " \"" + c.code + "\"");
    // The vector starts with one bit in it, so the check for emptiness proves that a refused text
    // clears the output.
    BitVector payload{1};
    EXPECT_FALSE(payloadBitsFromText(c.code, c.a, payload));
    EXPECT_TRUE(payload.empty());
  }
}

TEST(PayloadText, BinaryDigits) {
  // The sign is dropped and the result filled with zeros to the width asked for. Ten bits are
  // enough for a three-digit group, as 999 is below 1024, and 27 bits for eight digits, as
  // 99999999 is below 134217728.
  EXPECT_EQ(binaryDigits(12, 10), "0000001100");
  EXPECT_EQ(binaryDigits(-12, 10), "0000001100");
  EXPECT_EQ(binaryDigits(0, 4), "0000");
  EXPECT_EQ(binaryDigits(999, 10), "1111100111");
  EXPECT_EQ(binaryDigits(1025, 10), "0000000001");  // lowest width bits only
  EXPECT_EQ(binaryDigits(99999999, 27), "101111101011110000011111111");
}

TEST(PayloadText, BytesToBits) {
  // 0x80 and 0x01 are mirror images, so a wrong bit order within a byte would swap 10000000 and
  // 00000001 in the result.
  const unsigned char bytes[] = {0x41, 0x80, 0x01, 0xFF};
  EXPECT_EQ(text(bytesToBits(bytes, 4)), "01000001100000000000000111111111");
  EXPECT_TRUE(bytesToBits(bytes, 0).empty());
}

TEST(CheckBits, Examples) {
  struct Case {
    uint32_t a;
    std::string payload;
    std::string check;
  };
  // The number of check bits does not grow steadily with the length: 8, 27, 37 and 64 payload bits
  // get eight, while 16, 20 and 32 get seven.
  const Case cases[] = {
      {8, "01000001", "11001001"},                          // A: 0xC9
      {16, "0100000101000010", "0101101"},                  // AB
      {16, "0100000100000000", "1001110"},                  // A and the terminating zero
      {20, "00011110110111001000", "1101001"},              // 123456
      {27, "000101111000110000101001110", "11101110"},      // 12345678
      {32, "00110001001100100011001100110100", "1000101"},  // 1234
      {37, std::string(37, '1'), "01101110"},
      {64, "1010010001000010000010000001000000010000000011111111000000001010", "01110111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const CodeProfile profile = select(c.a);
    // The payload stays unchanged at the front of the frame and the check bits follow it, so the
    // expected frame is a plain concatenation.
    const BitVector frame = appendCheckBits(profile, bits(c.payload));
    EXPECT_EQ(text(frame), c.payload + c.check);
  }
}

TEST(CheckBits, AllZeroPayloadForEveryLength) {
  // A register that starts at zero and is not inverted at the end leaves an all-zero payload with
  // all-zero check bits. A non-zero start or a final inversion would show up here for each length.
  for (uint32_t a : {8u, 16u, 20u, 24u, 27u, 32u, 37u, 64u}) {
    SCOPED_TRACE(a);
    const CodeProfile profile = select(a);
    const BitVector frame = appendCheckBits(profile, BitVector(a, 0));
    EXPECT_EQ(static_cast<int32_t>(frame.size()), profile.frameBits);
    EXPECT_EQ(text(frame), std::string(frame.size(), '0'));
  }
}

// Bytewise CRC-8 with polynomial 0x2F, zero start, no reflection, no final
// inversion: the reference for the raw-byte layouts with 8 check bits (8 and 24).
unsigned referenceCrc8(const std::string& bytes) {
  unsigned crc = 0;
  for (unsigned char byte : bytes) {
    // The byte enters at the top of the register all at once, and the eight steps below then shift
    // it out.
    crc ^= byte;
    // When the top bit is set, it is shifted out and the polynomial is XORed in; the mask keeps
    // the register at eight bits. For 'A' the register goes 41, 82, 2B, 56, AC, 77, EE, F3, C9 in
    // hex, which matches the 0xC9 in the examples above.
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80) ? ((crc << 1) ^ 0x2F) & 0xFF : (crc << 1) & 0xFF;
  }
  return crc;
}

TEST(CheckBits, RawByteLayoutsAgreeWithABytewiseCrc8) {
  // The reference is tested first, and the assertion ends the test if it is wrong, so the
  // comparisons below never run against a broken reference.
  ASSERT_EQ(referenceCrc8("123456789"), 0x3Eu);  // the published check value
  struct Case {
    uint32_t a;
    std::string code;
  };
  // Each text must have exactly as many bytes as the layout holds, none of them zero. The payload
  // of a shorter text would be filled with zero bytes that the reference, which sees just the
  // string, does not include.
  const Case cases[] = {{8, "A"},    {8, "\xff"},          {8, "\x01"},
                        {24, "ABC"}, {24, "\x01\x02\x03"}, {24, "\xde\xad\xbe"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const CodeProfile profile = select(c.a);
    BitVector payload;
    ASSERT_TRUE(payloadBitsFromText(c.code.c_str(), c.a, payload));
    const BitVector frame = appendCheckBits(profile, payload);
    ASSERT_EQ(frame.size(), c.a + 8);
    unsigned check = 0;
    // The check bits are read highest first, so 11001001 becomes 201, or 0xC9. The size assertion
    // above makes sure that exactly eight are folded in.
    for (uint32_t i = c.a; i < frame.size(); ++i) check = check * 2 + frame[i];
    EXPECT_EQ(check, referenceCrc8(c.code));
  }
}

TEST(ConvolutionalCode, CodedBitsSymbolsAndTonePairs) {
  struct Case {
    uint32_t a;
    std::string code;
    std::string coded;
    std::vector<std::string> symbols;
    std::vector<std::pair<int, int>> pairs;
  };
  // The first symbol of "A" can be followed by hand. Its 48 coded bits make 8 symbols, so symbol 0
  // takes coded bits 0, 8, 16, 24, 32 and 40, which are 011101. The first half, 011, is Gray code
  // for row 2. The second half, 101, has its first bit flipped to 001, which is column 1, hence
  // the pair {2, 1}.
  const Case cases[] = {
      {8,
       "A",
       "001101111110011111100110111011100101111110000111",
       {"011101", "011110", "111100", "100010", "000110", "111111", "111111", "110011"},
       {{2, 1}, {2, 3}, {5, 0}, {7, 4}, {0, 3}, {5, 2}, {5, 2}, {4, 5}}},
      {20,
       "123456",
       "000000110101101010001111001010000010010101100111110101101101110011110111",
       {"010011", "000111", "011000", "000110", "011001", "000111", "100111", "100001", "010010",
        "110111", "011101", "110111"},
       {{3, 5},
        {0, 2},
        {2, 7},
        {0, 3},
        {2, 6},
        {0, 2},
        {7, 2},
        {7, 6},
        {3, 4},
        {4, 2},
        {2, 1},
        {4, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    BeaconCodec codec;
    constructCodec(codec, kModeStandard);
    codec.payloadBits = c.a;
    selectCodeProfile(codec);
    const CodeProfile& profile = codec.profile;
    BitVector payload;
    ASSERT_TRUE(payloadBitsFromText(c.code.c_str(), c.a, payload));
    // The tail goes on after the check bits, so the check bits cover the payload alone and the
    // encoder's input ends with the tail.
    const BitVector input = appendTail(profile, appendCheckBits(profile, payload));
    ASSERT_EQ(static_cast<int32_t>(input.size()), profile.tailedFrameBits);
    const BitVector coded = convolutionalEncode(profile, input);
    ASSERT_EQ(static_cast<int32_t>(coded.size()), profile.codedBits);
    EXPECT_EQ(text(coded), c.coded);
    // Both generators take the current bit, and the register starts at zero.
    EXPECT_EQ(coded[0], input[0]);
    EXPECT_EQ(coded[1], input[0]);
    const auto symbols = interleaveSymbols(profile, coded);
    ASSERT_EQ(static_cast<int32_t>(symbols.size()), profile.symbolCount);
    // The sizes must agree before the loop below uses one index for both lists.
    ASSERT_EQ(symbols.size(), c.symbols.size());
    for (size_t s = 0; s < c.symbols.size(); ++s) {
      std::string six;
      for (int32_t b : symbols[s]) six += static_cast<char>('0' + b);
      EXPECT_EQ(six, c.symbols[s]) << s;
    }
    std::vector<TonePair> pairs;
    // The same text now goes through the whole chain in one call, so the stages checked singly
    // above are also checked in combination.
    ASSERT_TRUE(beaconTonePairs(codec, c.code.c_str(), c.a, pairs));
    ASSERT_EQ(pairs.size(), c.pairs.size());
    for (size_t s = 0; s < pairs.size(); ++s) {
      EXPECT_EQ(pairs[s].row, c.pairs[s].first) << s;
      EXPECT_EQ(pairs[s].column, c.pairs[s].second) << s;
    }
  }
}

TEST(ConvolutionalCode, AllZeroFrameGivesAllZeroSymbolsAtRow0Column7) {
  for (uint32_t a : {8u, 16u, 20u, 24u, 27u, 32u, 37u, 64u}) {
    SCOPED_TRACE(a);
    BeaconCodec codec;
    constructCodec(codec, kModeStandard);
    codec.payloadBits = a;
    selectCodeProfile(codec);
    // Each layout needs its own text for a zero payload. The digit layouts take zeros as digits,
    // and at 37 and 64 bits one "0" is filled up on the left. In the raw-byte layouts the
    // character '0' is 0x30 and would set bits, so no digit is used there.
    const std::string zeros = a == 20 ? "000000" : a == 27 ? "00000000" : a >= 37 ? "0" : "";
    std::vector<TonePair> pairs;
    ASSERT_TRUE(beaconTonePairs(codec, zeros.c_str(), a, pairs));
    ASSERT_EQ(static_cast<int32_t>(pairs.size()), codec.profile.symbolCount);
    // A symbol of six zeros has row bits 000, which is row 0. The first column bit is flipped, and
    // 100 is Gray code for 7, hence column 7.
    for (const TonePair& p : pairs) {
      EXPECT_EQ(p.row, 0);
      EXPECT_EQ(p.column, 7);
    }
  }
}

TEST(ConvolutionalCode, InterleaverReadsColumnByColumn) {
  const CodeProfile profile = select(20);  // 12 symbols, 72 coded bits
  BitVector coded(72);
  // The bits of one symbol lie 12 apart, so plain alternation would make all six equal and hide a
  // wrong order among them. The i / 5 term breaks that regularity.
  for (int i = 0; i < 72; ++i) coded[i] = (i * 7 + i / 5) % 2;
  const auto symbols = interleaveSymbols(profile, coded);
  for (int s = 0; s < 12; ++s) {
    // Symbol 1, for example, takes coded bits 1, 13, 25, 37, 49 and 61. Neighbouring coded bits
    // thus land in different symbols.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(symbols[s][k], coded[s + 12 * k]) << s << "," << k;
  }
}

// The lookup in the matrix agrees with the direct inverse Gray code for all 64 patterns.
TEST(SymbolLookup, AgreesWithTheInverseGrayCode) {
  BeaconCodec codec;
  constructCodec(codec, kModeStandard);
  // Each output bit is the XOR of the input bits up to and including its own position. For 110
  // this gives 1, then 1 ^ 1 = 0, then 0 ^ 0 = 0, so the result is 4.
  auto inverseGray = [](int b0, int b1, int b2) {
    const int x2 = b0;
    const int x1 = x2 ^ b1;
    const int x0 = x1 ^ b2;
    return (x2 << 2) | (x1 << 1) | x0;
  };
  for (int pattern = 0; pattern < 64; ++pattern) {
    std::array<int32_t, 6> six;
    // The highest bit of the pattern becomes the first bit of the symbol, so the 64 patterns run
    // through every possible symbol once.
    for (int k = 0; k < 6; ++k) six[k] = (pattern >> (5 - k)) & 1;
    const TonePair p = lookupSymbol(codec, six);
    EXPECT_EQ(p.row, inverseGray(six[0], six[1], six[2])) << pattern;
    EXPECT_EQ(p.column, inverseGray(six[3] ^ 1, six[4], six[5])) << pattern;
  }
}

// Builds a codec ready for synthesis. The payload length is not set here: synthesizeChannels
// receives it with the text and fills in the profile, so a test must read codec.profile after that
// call.
BeaconCodec sendingCodec(int32_t rate, int mode, float volume = 1.0f) {
  BeaconCodec codec;
  constructCodec(codec, mode);
  codec.sampleRate = rate;
  codec.channelCount = 1;
  codec.volume = volume;
  return codec;
}

TEST(Synthesis, SampleCountsForEveryRateAndMode) {
  struct Case {
    std::vector<int> modes;
    int32_t rate;
    int32_t nr;
    float divisor;
    int32_t ns, nflat, ng, nh, slot;
  };
  // Burst and gap are cut to whole samples separately and then added: at 44100 Hz in mode 0, 2028
  // + 617 = 2645. The lead is half the gap, again cut, so 617 gives 308. The divisor keeps its
  // fraction: the ramp of 44100 * 0.006 = 264.6 is cut to 264 samples, but the divisor is 263.6.
  const Case cases[] = {
      {{0, 3}, 44100, 264, 263.6f, 2028, 1500, 617, 308, 2645},
      {{0, 3}, 48000, 288, 287.0f, 2208, 1632, 672, 336, 2880},
      {{0, 3}, 96000, 576, 575.0f, 4416, 3264, 1344, 672, 5760},
      {{1}, 44100, 264, 263.6f, 1146, 618, 0, 0, 1146},
      {{1}, 48000, 288, 287.0f, 1248, 672, 0, 0, 1248},
      {{1}, 96000, 576, 575.0f, 2496, 1344, 0, 0, 2496},
      {{2}, 44100, 264, 263.6f, 3792, 3264, 1940, 970, 5732},
      {{2}, 48000, 288, 287.0f, 4128, 3552, 2112, 1056, 6240},
      {{2}, 96000, 576, 575.0f, 8256, 7104, 4224, 2112, 12480},
      // Audible: 10 ms fades; 0.01f + 0.04f is a little under 0.05 s.
      {{4}, 8000, 80, 79.0f, 399, 239, 80, 40, 479},
      {{4}, 16000, 160, 159.0f, 799, 479, 160, 80, 959},
      {{4}, 22050, 220, 219.5f, 1102, 662, 220, 110, 1322},
      {{4}, 44100, 441, 440.0f, 2204, 1322, 441, 220, 2645},
      {{4}, 96000, 960, 959.0f, 4799, 2879, 960, 480, 5759},
      {{5}, 8000, 80, 79.0f, 719, 559, 80, 40, 799},
      {{5}, 22050, 220, 219.5f, 1984, 1544, 220, 110, 2204},
      {{5}, 96000, 960, 959.0f, 8640, 6720, 960, 480, 9600},
  };
  for (const Case& c : cases) {
    for (int mode : c.modes) {
      SCOPED_TRACE("rate " + std::to_string(c.rate) + " mode " + std::to_string(mode));
      const BeaconCodec codec = sendingCodec(c.rate, mode);
      const BurstLayout l = burstLayout(codec);
      EXPECT_EQ(l.rampSamples, c.nr);
      EXPECT_EQ(l.burstSamples, c.ns);
      EXPECT_EQ(l.flatSamples, c.nflat);
      EXPECT_EQ(l.flatSamples, l.burstSamples - 2 * l.rampSamples);
      EXPECT_EQ(l.gapSamples, c.ng);
      EXPECT_EQ(l.leadSamples, c.nh);
      EXPECT_EQ(l.burstSamples + l.gapSamples, c.slot);
      EXPECT_NEAR(static_cast<float>(c.rate) * codec.rampSeconds - 1.0f, c.divisor, 1e-3f);
      // Every length: (S + 2) slots, lasting what getRecordTime says up to the truncation.
      for (uint32_t a : {8u, 20u, 64u}) {
        SCOPED_TRACE(a);
        BeaconCodec synth = sendingCodec(c.rate, mode, 0.5f);
        SampleVector left, right;
        // Each length needs text its layout can read: six digits for 20 bits, a binary digit for
        // 64 and a raw byte for 8.
        const std::string code = a == 20 ? "123456" : a == 64 ? "1" : "A";
        ASSERT_EQ(synthesizeChannels(synth, code.c_str(), a, left, right), kResultOk);
        // The two extra slots are the tones sent ahead of the symbols. For 8 payload bits there
        // are 8 symbols and so 10 slots.
        EXPECT_EQ(left.size(), (synth.profile.symbolCount + 2) * c.slot);
        EXPECT_EQ(right.size(), left.size());
        // Burst and gap each lose less than one sample when cut, so a slot runs short by less than
        // two. The tolerance below allows two samples for each slot.
        const float seconds = static_cast<float>(left.size()) / static_cast<float>(c.rate);
        EXPECT_NEAR(seconds, getRecordTime(static_cast<int>(a), mode),
                    2.0f * (synth.profile.symbolCount + 2) / static_cast<float>(c.rate));
      }
    }
  }
}

TEST(Synthesis, WindowValues) {
  struct Case {
    int32_t rate;
    float peak;  // the window's last fade-in value
  };
  // The fade-in value is n divided by the uncut ramp length less one. At 48000 Hz the ramp is
  // exactly 288 samples, so the last one is 287 / 287 = 1. At 44100 Hz the last index is 263 while
  // the divisor is 263.6, so the ramp stops just short of 1.
  const Case cases[] = {{44100, 263.0f / 263.6f}, {48000, 1.0f}, {96000, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const BeaconCodec codec = sendingCodec(c.rate, kModeStandard);
    const BurstLayout l = burstLayout(codec);
    const SampleVector w = symbolWindow(codec, l);
    ASSERT_EQ(w.size(), l.burstSamples);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_NEAR(w[l.rampSamples - 1], c.peak, 1e-6f);
    EXPECT_NEAR(w[1], 1.0f / (static_cast<float>(c.rate) * 0.006f - 1.0f), 1e-7f);
    for (int32_t n = l.rampSamples; n < l.rampSamples + l.flatSamples; ++n) {
      ASSERT_EQ(w[n], 1.0f) << n;
    }
    for (int32_t i = 0; i < l.rampSamples; ++i) {
      // The fade-out is the fade-in backwards, without a new calculation: its first sample repeats
      // the last fade-in value, and its last is w[0], which is zero.
      ASSERT_EQ(w[l.rampSamples + l.flatSamples + i], w[l.rampSamples - 1 - i]) << i;
    }
    EXPECT_EQ(w[l.burstSamples - 1], 0.0f);
  }
  // 44100 Hz: the fade-in ends at 263 / 263.6, not at 1.
  const BeaconCodec codec = sendingCodec(44100, kModeStandard);
  const SampleVector w = symbolWindow(codec, burstLayout(codec));
  EXPECT_NEAR(w[263], 0.99772f, 1e-5f);
  EXPECT_LT(w[263], 1.0f);
}

// The audible modes fade with a raised cosine: no corner where the fade
// meets the flat part or the silence, so no click a listener hears. A linear
// fade's corner shows as a second difference of 1 / rampSamples.
TEST(Synthesis, AudibleWindowIsARaisedCosineWithoutCorners) {
  for (int32_t rate : {8000, 16000, 48000, 96000}) {
    for (int mode : {kModeAudible, kModeAudibleLong}) {
      SCOPED_TRACE("rate " + std::to_string(rate) + " mode " + std::to_string(mode));
      const BeaconCodec codec = sendingCodec(rate, mode);
      const BurstLayout l = burstLayout(codec);
      const SampleVector w = symbolWindow(codec, l);
      const int32_t nr = l.rampSamples;
      // These rates all divide by 100, so a 10 ms ramp is a whole and even number of samples. The
      // middle index nr / 2 therefore falls exactly on cos(pi / 2) = 0, where the window is one
      // half.
      ASSERT_EQ(nr, rate / 100);
      EXPECT_EQ(w[0], 0.0f);
      EXPECT_NEAR(w[nr / 2], 0.5f, 1e-6f);
      for (int32_t n = 0; n < nr; ++n) {
        ASSERT_NEAR(w[n], 0.5 - 0.5 * std::cos(M_PI * n / nr), 1e-6) << n;
        ASSERT_EQ(w[l.burstSamples - 1 - n], w[n]) << n;
      }
      // Silence, then the burst, then silence: the largest bend anywhere.
      SampleVector padded = SampleVector::Zero(w.size() + 4);
      // Two zeros on each side bring the joins with silence into the second difference, so a
      // corner at the very start or end of the burst counts too.
      padded.segment(2, w.size()) = w;
      double bend = 0.0;
      for (Eigen::Index n = 1; n + 1 < padded.size(); ++n)
        bend = std::max(bend, std::fabs(double{padded[n + 1]} - 2.0 * padded[n] + padded[n - 1]));
      // This is the largest second derivative of the raised cosine per sample. With 80 ramp
      // samples it is about 0.00077, so the first limit is about 0.0012 and the second 0.2 / 80 =
      // 0.0025, while a linear fade would reach 0.0125.
      const double raisedCosinePeak = 0.5 * (M_PI / nr) * (M_PI / nr);
      EXPECT_LT(bend, 1.5 * raisedCosinePeak);
      EXPECT_LT(bend, 0.2 / nr);  // a linear fade bends by 1 / nr
    }
  }
}

TEST(Synthesis, BurstStartsAtPhaseZeroAndPeaksAtTheVolume) {
  const BeaconCodec codec = sendingCodec(48000, kModeStandard);
  const BurstLayout l = burstLayout(codec);
  const SampleVector w = symbolWindow(codec, l);
  const SampleVector b = toneBurst(w, 18000, 48000);
  ASSERT_EQ(b.size(), w.size());
  EXPECT_EQ(b[0], 0.0f);
  // 18000 Hz at 48000 Hz advances 3/8 of a turn per sample: sin(3 pi n / 4).
  for (int n : {300, 301, 302, 303, 306}) {
    // All these samples lie beyond the 288 of the fade-in, where the window is 1, so the bare sine
    // is the expected value.
    EXPECT_NEAR(b[n], std::sin(3.0 * M_PI * n / 4.0), 1e-3) << n;
  }
  // The flat part reaches full height because the tone meets its crest on a sample: after 302
  // samples it has made 113.25 turns, and the sine of a quarter turn is 1.
  const float flatPeak = b.segment(l.rampSamples, l.flatSamples).cwiseAbs().maxCoeff();
  EXPECT_NEAR(flatPeak, 1.0f, 1e-5f);
}

TEST(Synthesis, ChannelLayout) {
  struct Case {
    int32_t rate;
    int mode;
    uint32_t a;
    const char* code;
    float volume;
  };
  const Case cases[] = {{48000, 0, 20, "123456", 0.5f},
                        {44100, 0, 8, "A", 1.0f},
                        {44100, 1, 8, "A", 0.25f},
                        {96000, 2, 64, "1", 0.75f},
                        {96000, 3, 20, "123456", 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " mode " + std::to_string(c.mode));
    BeaconCodec codec = sendingCodec(c.rate, c.mode, c.volume);
    SampleVector left, right;
    ASSERT_EQ(synthesizeChannels(codec, c.code, c.a, left, right), kResultOk);
    const BurstLayout l = burstLayout(codec);
    const int32_t slot = l.burstSamples + l.gapSamples;
    // The symbol count is valid here because synthesizeChannels has just selected the profile for
    // this length.
    const int32_t s = codec.profile.symbolCount;
    ASSERT_EQ(left.size(), (s + 2) * slot);
    std::vector<TonePair> pairs;
    ASSERT_TRUE(beaconTonePairs(codec, c.code, c.a, pairs));
    const SampleVector w = symbolWindow(codec, l);
    for (const SampleVector* channel : {&left, &right}) {
      const bool isLeft = channel == &left;
      const SampleVector& ch = *channel;
      // Silence up to and including the first burst sample, sound right after.
      for (int32_t n = 0; n <= l.leadSamples; ++n) ASSERT_EQ(ch[n], 0.0f) << n;
      EXPECT_NE(ch[l.leadSamples + 1], 0.0f);
      for (int32_t slotIndex = 0; slotIndex < s + 2; ++slotIndex) {
        const int32_t start = l.leadSamples + slotIndex * slot;
        // In the first two slots the left channel sends tone 0 and the right tone 1. After that,
        // rows use tones 2 to 9 on the left and columns 10 to 17 on the right. The first pair of
        // "123456" is {3, 5}, so slot 2 carries tone 5 on the left and 15 on the right.
        const int32_t tone = slotIndex < 2 ? (isLeft ? 0 : 1)
                                           : (isLeft ? 2 + pairs[slotIndex - 2].row
                                                     : 10 + pairs[slotIndex - 2].column);
        // Every slot is compared with a newly made burst that starts at phase zero, so a phase
        // carried over from the slot before would fail. The comparison below is exact, with no
        // tolerance.
        const SampleVector burst = toneBurst(w, codec.toneHz[tone], c.rate) * c.volume;
        const int32_t n =
            std::min<int32_t>(l.burstSamples, static_cast<int32_t>(ch.size()) - start);
        ASSERT_TRUE(ch.segment(start, n) == burst.head(n)) << "slot " << slotIndex;
        // The lead shifts all slots to the right while the total length stays a whole number of
        // slots, so the last gap would run past the end by leadSamples and must be cut.
        const int32_t gapEnd = std::min<int32_t>(start + slot, static_cast<int32_t>(ch.size()));
        for (int32_t g = start + l.burstSamples; g < gapEnd; ++g) ASSERT_EQ(ch[g], 0.0f) << g;
      }
      // Flat part at the volume.
      const float peak =
          ch.segment(l.leadSamples + l.rampSamples, l.flatSamples).cwiseAbs().maxCoeff();
      EXPECT_LE(peak, c.volume);
      // Samples need not fall on the crest of the tone, so the peak may stay a little below the
      // volume.
      EXPECT_GT(peak, 0.99f * c.volume);
    }
    // After the last burst: a gap less the lead of silence.
    const int32_t lastEnd = l.leadSamples + (s + 1) * slot + l.burstSamples;
    // At 44100 Hz in mode 0 this leaves 617 - 308 = 309 samples, one more than the lead, since
    // half of an odd gap is cut.
    EXPECT_EQ(static_cast<int32_t>(left.size()) - lastEnd, l.gapSamples - l.leadSamples);
  }
}

TEST(Synthesis, Mode1HasNoGapsAndNoLeadIn) {
  BeaconCodec codec = sendingCodec(48000, kModeShort);
  SampleVector left, right;
  ASSERT_EQ(synthesizeChannels(codec, "A", 8, left, right), kResultOk);
  // 8 symbols and the two slots ahead of them, each just a burst of 1248 samples.
  EXPECT_EQ(left.size(), 10 * 1248);
  EXPECT_EQ(left[0], 0.0f);
  EXPECT_NE(left[1], 0.0f);
  EXPECT_EQ(left[1248], 0.0f);  // the second burst starts at once, at phase 0
  EXPECT_NE(left[1249], 0.0f);
}

TEST(Synthesis, VolumeZeroGivesFullLengthSilence) {
  BeaconCodec codec = sendingCodec(44100, kModeStandard, 0.0f);
  SampleVector left, right;
  ASSERT_EQ(synthesizeChannels(codec, "A", 8, left, right), kResultOk);
  // Silence keeps the normal length: 10 slots of 2645 samples. Volume zero is a valid setting, not
  // an error.
  EXPECT_EQ(left.size(), 26450);
  EXPECT_EQ(left.cwiseAbs().maxCoeff(), 0.0f);
  EXPECT_EQ(right.cwiseAbs().maxCoeff(), 0.0f);
}

TEST(Synthesis, UnreadableTextOrLengthGivesNoSamples) {
  struct Case {
    uint32_t a;
    const char* code;
  };
  // The first two texts have no readable digits in a group; the other three use lengths outside
  // the eight that have a layout: 12, 0 and 65.
  const Case cases[] = {{20, "abc123"}, {27, "zzzzzzzz"}, {12, "123"}, {0, ""}, {65, "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    BeaconCodec codec = sendingCodec(48000, kModeStandard, 0.5f);
    // Both channels start with three samples, so the size checks prove that a failed call empties
    // them.
    SampleVector left = SampleVector::Ones(3), right = SampleVector::Ones(3);
    EXPECT_EQ(synthesizeChannels(codec, c.code, c.a, left, right), kResultInvalidArgument);
    EXPECT_EQ(left.size(), 0);
    EXPECT_EQ(right.size(), 0);
  }
  BeaconCodec codec = sendingCodec(48000, kModeStandard, 0.5f);
  SampleVector left, right;
  // A null text is reported as an invalid argument even though its length, 20, has a layout.
  EXPECT_EQ(synthesizeChannels(codec, nullptr, 20, left, right), kResultInvalidArgument);
}

}  // namespace
}  // namespace tonebeacon
