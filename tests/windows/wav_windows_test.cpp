// The WAV writer on Windows: the file holds exactly the bytes of the
// beacon (no text-mode translation of 0x0A), an existing file is replaced,
// and a target that cannot be written leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"
#include "tonebeacon.h"
#include "wav/wav.h"

namespace tonebeacon {
namespace {

// Samples whose 16-bit values hold 0x0A and 0x0D bytes, the ones a text
// mode file would change.
std::vector<unsigned char> expectedBytes(const std::vector<float>& left,
                                         const std::vector<float>& right) {
  std::vector<unsigned char> bytes(44 + 4 * left.size());
  wavHeader(bytes.data(), 48000, static_cast<uint32_t>(4 * left.size()));
  for (size_t i = 0; i < left.size(); ++i) {
    const auto l = static_cast<uint16_t>(wavSampleValue(left[i]));
    const auto r = static_cast<uint16_t>(wavSampleValue(right[i]));
    bytes[44 + 4 * i] = static_cast<unsigned char>(l & 0xFF);
    bytes[45 + 4 * i] = static_cast<unsigned char>(l >> 8);
    bytes[46 + 4 * i] = static_cast<unsigned char>(r & 0xFF);
    bytes[47 + 4 * i] = static_cast<unsigned char>(r >> 8);
  }
  return bytes;
}

const std::vector<float> kLeft = {10.0f / 32768, 2570.0f / 32768, 3341.0f / 32768, -1.0f};
const std::vector<float> kRight = {13.0f / 32768, 0.0f, 0.5f, 2560.0f / 32768};

struct TargetCase {
  const char* name;
  const char* before;  // content of the target before the write, null for none
};

class WavOnWindows : public TempFolder, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(WavOnWindows, FileHoldsExactlyTheBeaconsBytes) {
  const std::string path = file("beacon.wav");
  if (GetParam().before != nullptr) writeFile(path, GetParam().before);
  const std::vector<unsigned char> expected = expectedBytes(kLeft, kRight);
  ASSERT_NE(std::count(expected.begin(), expected.end(), 0x0A), 0);  // the fixture shows the fault
  ASSERT_EQ(writeWavFile(path.c_str(), 48000, kLeft.data(), kRight.data(),
                         static_cast<int32_t>(4 * kLeft.size())),
            kResultOk);
  EXPECT_EQ(readFile(path), expected);
  EXPECT_EQ(entries(), std::vector<std::string>{"beacon.wav"});  // no temporary file left
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WavOnWindows,
    ::testing::Values(TargetCase{"new", nullptr}, TargetCase{"empty", ""},
                      TargetCase{"longer",
                                 "an earlier file, longer than the beacon: 0123456789"
                                 "0123456789012345678901234567890123456789"}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

TEST_F(TempFolder, AFolderIsRefusedAndLeftAsItWas) {
  const std::string path = file("folder.wav");
  ASSERT_TRUE(std::filesystem::create_directory(path));
  EXPECT_EQ(writeWavFile(path.c_str(), 48000, kLeft.data(), kRight.data(), 16), kResultFileError);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(entries(), std::vector<std::string>{"folder.wav"});
}

TEST_F(TempFolder, AMissingFolderIsAFileError) {
  const std::string path = file("no/such/folder/beacon.wav");
  EXPECT_EQ(writeWavFile(path.c_str(), 48000, kLeft.data(), kRight.data(), 16), kResultFileError);
  EXPECT_TRUE(entries().empty());
}

// The exported call, twice onto the same name: the second replaces the first.
TEST_F(TempFolder, CreateBeaconReplacesAnEarlierBeacon) {
  const std::string path = file("beacon.wav");
  ASSERT_EQ(CreateBeacon(48000, 50.0f, 20, "123456", path.c_str(), 0), kResultOk);
  const std::vector<unsigned char> first = readFile(path);
  ASSERT_EQ(CreateBeacon(44100, 50.0f, 8, "A", path.c_str(), 0), kResultOk);
  const std::vector<unsigned char> second = readFile(path);
  EXPECT_NE(first, second);
  int count = 0;
  ASSERT_EQ(CreateBeaconSamples(44100, 50.0f, 8, "A", 0, nullptr, 0, &count), kResultOk);
  EXPECT_EQ(second.size(), 44u + 4u * static_cast<size_t>(count));
  EXPECT_EQ(entries(), std::vector<std::string>{"beacon.wav"});
}

}  // namespace
}  // namespace tonebeacon
