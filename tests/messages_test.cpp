// The library's lines: their exact text and where they go.
#include "messages/messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tonebeacon {
namespace {

// Points the message stream at a temporary file for one test.
class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    setMessageStream(file_);
  }
  void TearDown() override {
    // The stream is redirected for the whole process, so it is reset before the file closes;
    // otherwise later lines would go to a closed file.
    setMessageStream(nullptr);
    std::fclose(file_);
  }
  // Returns everything written since the test began, not since the last call.
  std::string printed() {
    std::fflush(file_);
    std::string text;
    std::rewind(file_);
    // An int, so that EOF stays distinct from a byte of 0xFF.
    for (int c; (c = std::fgetc(file_)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }
  std::FILE* file_ = nullptr;
};

TEST_F(MessagesTest, EachLineReadsAsTheCallersExpect) {
  printInitFailure(0x88890008u);
  printRecordFailure(0x8007000Eu);
  printShortRecording(1200, 72000);
  printSilentPacket();
  // The silent packet's text has no line end, so this output continues on its line.
  printRecordingShape(48000, 2, 244800);
  EXPECT_EQ(printed(),
            "Init failed, error code is 0x88890008\n"
            "record failed, error code is 8007000e \n"
            "record incomplete, 1200 of 72000 frames received\n"
            "silence audio data"
            "sampleRates: 48000\n"
            "channels: 2\n"
            "sampleCount: 244800\n");
}

TEST_F(MessagesTest, TheStreamIsStandardOutputUnlessRedirected) {
  EXPECT_EQ(messageStream(), file_);
  setMessageStream(nullptr);
  EXPECT_EQ(messageStream(), stdout);
  setMessageStream(stderr);
  EXPECT_EQ(messageStream(), stderr);
  // Back to the file before printing, or printed() would find nothing. The line for -1 shows that
  // the rate is printed signed.
  setMessageStream(file_);
  printRecordingShape(-1, 0, 0);
  EXPECT_EQ(printed(), "sampleRates: -1\nchannels: 0\nsampleCount: 0\n");
}

}  // namespace
}  // namespace tonebeacon
