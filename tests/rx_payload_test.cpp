// Check-bit test and the payload layouts of the receiving side.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "rx/viterbi.h"
#include "rx_test_support.h"

namespace tonebeacon {
namespace {

using testing_rx::kPayloadLengths;
using testing_rx::testSeed;

// Turns each '0' or '1' into one integer entry and skips every other character, so the digits can
// be grouped with spaces: "0100 0001" gives eight entries.
BitVector bitsOf(const std::string& digits) {
  BitVector bits;
  for (char c : digits) {
    if (c == '0' || c == '1') bits.push_back(c - '0');
  }
  return bits;
}

// payloadBits has to be set before selectCodeProfile, whose only argument is the codec. The
// profile is returned by value, so it outlives the local codec.
CodeProfile selectProfile(uint32_t payloadBits) {
  BeaconCodec codec;
  codec.payloadBits = payloadBits;
  selectCodeProfile(codec);
  return codec.profile;
}

TEST(CheckBits, FrameOfTheLetterA) {
  const CodeProfile profile = selectProfile(8);
  BitVector payload;
  // Starts at 7, neither 0 nor 1, so a call that left the flag unwritten could not satisfy the
  // check below.
  unsigned char failed = 7;
  verifyCheckBits(profile, payload, bitsOf("01000001 11001001"), failed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(payload, bitsOf("01000001"));

  // The third bit has weight 0x20, so 'A' (0x41) comes out as 0x61. The payload is delivered even
  // with failed = 1, and it replaces the eight bits of the first call rather than adding to them.
  verifyCheckBits(profile, payload, bitsOf("01100001 11001001"), failed);  // third bit inverted
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(payload, bitsOf("01100001"));
  unsigned char byte = 0;
  bitsToBytes(payload.data(), 1, &byte);
  EXPECT_EQ(byte, 0x61);
}

TEST(CheckBits, SendersFramesPassAndEveryOneBitErrorFails) {
  const uint32_t seed = testSeed() + 5;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (uint32_t a : kPayloadLengths) {
    SCOPED_TRACE(a);
    const CodeProfile profile = selectProfile(a);
    BitVector payload(a);
    for (int32_t& b : payload) b = static_cast<int32_t>(rng() & 1);
    const BitVector frame = appendCheckBits(profile, payload);
    BitVector out;
    unsigned char failed = 7;
    verifyCheckBits(profile, out, frame, failed);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(out, BitVector(payload.begin(), payload.end()));
    // Runs over the whole frame, so inverted check bits must be caught as well as inverted payload
    // bits.
    for (size_t i = 0; i < frame.size(); ++i) {
      BitVector damaged = frame;
      damaged[i] ^= 1;
      verifyCheckBits(profile, out, damaged, failed);
      EXPECT_EQ(failed, 1) << "bit " << i;
    }
    // failed still holds 1 from the loop, so the 0 expected here has to be written by this call.
    verifyCheckBits(profile, out, BitVector(profile.frameBits, 0), failed);
    EXPECT_EQ(failed, 0) << "an all-zero frame passes";
  }
}

TEST(CheckBits, ValuesOtherThanZeroAndOneFailWithoutLooping) {
  const CodeProfile profile = selectProfile(20);
  BitVector frame(profile.frameBits, 0);
  frame[0] = 1073741823;  // what the decoder's marker truncates to
  frame[3] = 1;
  BitVector out;
  unsigned char failed = 7;
  verifyCheckBits(profile, out, frame, failed);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(out.size(), 20u);
}

struct LayoutCase {
  const char* name;
  uint32_t payloadBits;
  const char* bits;      // payload bits, spaces ignored
  // Kept as a std::string with its own length, because the expected bytes can include zeros, which
  // would end a C string.
  std::string expected;  // bytes written
};

class PayloadLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PayloadLayout, WritesItsBytesAndNothingMore) {
  const LayoutCase c = GetParam();
  const BitVector bits = bitsOf(c.bits);
  ASSERT_EQ(bits.size(), c.payloadBits);
  unsigned char payload[80];
  // The fill value shows which bytes were left alone. The longest case writes 64 of the 80 bytes,
  // so the byte just past the payload is still inside the buffer.
  std::memset(payload, 0xEE, sizeof payload);
  rx::writePayload(bits, static_cast<int32_t>(c.payloadBits), payload);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), c.expected.size()), c.expected);
  EXPECT_EQ(payload[c.expected.size()], 0xEE);
  EXPECT_EQ(static_cast<size_t>(rx::payloadByteCount(static_cast<int32_t>(c.payloadBits))),
            c.expected.size());

  // Clearing must cover exactly the bytes that writing covers for the same length, again leaving
  // the next byte alone.
  rx::clearPayload(static_cast<int32_t>(c.payloadBits), payload);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), c.expected.size()),
            std::string(c.expected.size(), '\0'));
  EXPECT_EQ(payload[c.expected.size()], 0xEE);
}

// Built from a count, since a "\0" literal would convert to an empty string.
const std::string kZero1(1, '\0');
std::string zeros(size_t n) {
  return std::string(n, '\0');
}

// With 20 bits, each half is a ten-bit number printed as three digits and capped at 999:
// 0001111011 is 123, while 1111111111 (1023) becomes 999. With 27 bits, one number is printed
// without leading zeros and filled up to eight bytes with zero bytes; 27 ones are 134217727, cut
// to 13421772. Lengths 37 and 64 give one character per bit, and the others pack eight bits per
// byte, highest first. The last argument names each test after its case, so names must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    EveryLength, PayloadLayout,
    ::testing::Values(
        LayoutCase{"Byte", 8, "01000001", "A"},
        LayoutCase{"TwoBytes", 16, "01001000 01101001", "Hi"},
        LayoutCase{"ThreeBytes", 24, "01100001 01100010 11111111", "ab\xff"},
        LayoutCase{"FourBytes", 32, "01010111 01011000 01011001 00000000", std::string("WXY\0", 4)},
        LayoutCase{"TwoNumbers", 20, "0001111011 0111001000", "123456"},
        LayoutCase{"NumbersAbove999", 20, "1111111111 0000000101", "999005"},
        LayoutCase{"EightDigits", 27, "000101111000110000101001110", "12345678"},
        LayoutCase{"SmallNumber", 27, "000000000000000000000000101", "5" + zeros(7)},
        // A damaged frame can hold nine digits: the first eight are kept.
        LayoutCase{"NineDigits", 27, "111111111111111111111111111", "13421772"},
        LayoutCase{"OneHundredMillion", 27, "101111101011110000100000000", "10000000"},
        LayoutCase{"Digits37", 37, "1011001110001111000011111000001111110",
                   "1011001110001111000011111000001111110"},
        LayoutCase{"Digits64", 64,
                   "1000000000000000000000000000000000000000000000000000000000000001",
                   "1000000000000000000000000000000000000000000000000000000000000001"},
        LayoutCase{"ZeroByte", 8, "00000000", kZero1},
        LayoutCase{"ZeroNumbers", 20, "0000000000 0000000000", "000000"},
        LayoutCase{"ZeroNumber", 27, "000000000000000000000000000", "0" + zeros(7)},
        LayoutCase{"ZeroDigits37", 37, "0000000000000000000000000000000000000",
                   std::string(37, '0')},
        LayoutCase{"ZeroBytes32", 32, "00000000000000000000000000000000", zeros(4)},
        LayoutCase{"ZeroDigits64", 64,
                   "0000000000000000000000000000000000000000000000000000000000000000",
                   std::string(64, '0')}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// Neither writing nor clearing may touch the buffer for a length of 12, so all eight bytes keep
// the fill value.
TEST(PayloadLayout, UnsupportedLengthWritesNothing) {
  unsigned char payload[8];
  std::memset(payload, 0xEE, sizeof payload);
  rx::writePayload(BitVector(12, 1), 12, payload);
  rx::clearPayload(12, payload);
  for (unsigned char b : payload) EXPECT_EQ(b, 0xEE);
}

}  // namespace
}  // namespace tonebeacon
