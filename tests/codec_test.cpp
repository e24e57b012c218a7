#include <gtest/gtest.h>

#include <cstring>

#include "codec/codec.h"

namespace tonebeacon {
namespace {

uint32_t bitsOf(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return u;
}

TEST(Codec, BaseTimingHasTheFormatsBitPatterns) {
  BeaconCodec codec;
  constructCodec(codec, kModeStandard);
  applyModeTiming(codec, false);
  EXPECT_EQ(bitsOf(codec.symbolSeconds), 0x3D23D70Au);
  EXPECT_EQ(bitsOf(codec.guardSeconds), 0x3CA3D70Au);
  EXPECT_EQ(bitsOf(codec.rampSeconds), 0x3BC49BA6u);
}

}  // namespace
}  // namespace tonebeacon
