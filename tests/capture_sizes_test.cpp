// Sizes of a recording: whole milliseconds, the byte count, the deadline of
// a call, and what appendFrames stores of a packet.
#include <cmath>
#include <cstring>
#include <vector>

#include "capture_fixture.h"

namespace tonebeacon {
namespace {

using namespace platform;

// Fractions are cut off, so 1.9 ms becomes 1, and more than 5 s counts as 5 s. Negative values
// stay negative down to -1000000000, which lets two of them be added within 32 bits. NaN counts as
// zero.
TEST(CaptureSizes, DurationsBecomeWholeMilliseconds) {
  struct Case {
    float seconds;
    int32_t ms;
  };
  const Case cases[] = {{1.5f, 1500},
                        {0.8f, 800},
                        {0.0019f, 1},
                        {7.0f, 5000},
                        {5.0f, 5000},
                        {-0.5f, -500},
                        {0.0f, 0},
                        {1.234f, 1234},
                        {NAN, 0},
                        {INFINITY, 5000},
                        {-INFINITY, -1000000000},
                        {-1e20f, -1000000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(durationMilliseconds(c.seconds), c.ms);
  }
}

// The size is channels x 2 bytes x milliseconds x rate / 1000, rounded down. The first row gives
// 217677.6 and so 217677, which is not a whole number of 4-byte frames. The 96000 Hz row passes
// through 7680000000, too large for 32 bits. Spans of zero or less give no bytes.
TEST(CaptureSizes, ByteCountIsTheFlooredSixtyFourBitProduct) {
  struct Case {
    int32_t channels, totalMs, rate, bytes;
  };
  const Case cases[] = {{2, 1234, 44100, 217677}, {1, 5000, 48000, 480000},
                        {2, 2300, 48000, 441600}, {4, 10000, 96000, 7680000},
                        {2, 0, 48000, 0},         {2, -500, 48000, 0},
                        {0, 1500, -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " x " << c.totalMs << " x " << c.rate);
    EXPECT_EQ(captureByteCount(c.channels, c.totalMs, c.rate), c.bytes);
  }
}

// A negative span counts as zero. Otherwise -500 would shorten the absolute bound to 2500 ms, and
// -1000000000 would put it days before the start.
TEST(CaptureSizes, TheBoundsCountFromTheStartAndNeverComeBeforeIt) {
  const Deadline start = Clock::now();
  auto ms = [&](Deadline d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d - start).count();
  };
  struct Case {
    int32_t totalMs;
    int64_t absoluteMs, setupMs;
  };
  // The absolute bound is the span + 3 s; setting up ends 2.5 s in at the latest.
  const Case cases[] = {{1500, 4500, 2500}, {10000, 13000, 2500}, {0, 3000, 2500},
                        {-1, 3000, 2500},   {-500, 3000, 2500},   {-1000000000, 3000, 2500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.totalMs);
    EXPECT_EQ(ms(captureDeadline(start, c.totalMs)), c.absoluteMs);
    EXPECT_EQ(ms(setupDeadline(start, c.totalMs)), c.setupMs);
  }
}

// A latency of 100000 units is 10 ms and gives 510 ms. The cap is reached exactly at 2 s, and a
// latency of zero or less, which says nothing about the source, gets the full 2500 ms.
TEST(CaptureSizes, TheStallLimitIsTheSourcesLatencyAndAHalfSecondAtMostTwoAndAHalf) {
  struct Case {
    ReferenceTime latency;  // 100 ns units
    int64_t limitMs;
  };
  const Case cases[] = {{0, 2500},        {-1, 2500},       {100000, 510},    {10000000, 1500},
                        {20000000, 2500}, {19600000, 2460}, {600000000, 2500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latency);
    EXPECT_EQ(stallLimitMs(c.latency), c.limitMs);
  }
}

// Whole frames alone are stored. In the second row 5 bytes are free, so one frame goes in and the
// byte left over ends the capture. A packet of no frames changes nothing.
TEST(AppendFrames, StoresWhatFitsAndEndsWhenLessThanAFrameIsLeft) {
  struct Case {
    int32_t byteCount, bytesWritten, blockAlign;
    uint32_t frames;
    bool silent;
    int32_t written;
    int32_t done;
  };
  const Case cases[] = {
      {4000, 3600, 4, 480, false, 4000, 1},        // room for 100 of 480 frames
      {217677, 217672, 4, 480, false, 217676, 1},  // less than one frame of room stays
      {4000, 0, 4, 100, false, 400, 0},
      {4000, 3000, 4, 250, true, 4000, 1},  // exactly full, silent
      {4000, 2000, 4, 0, false, 2000, 0},
      {6, 0, 4, 10, false, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.byteCount << " " << c.bytesWritten << " " << c.frames);
    AudioCapture capture;
    capture.byteCount = c.byteCount;
    capture.bytesWritten = c.bytesWritten;
    capture.blockAlign = c.blockAlign;
    capture.buffer.reset(new uint8_t[static_cast<size_t>(c.byteCount)]);
    // The filler differs from zero, so the zeros written for a silent packet can be told from
    // bytes never written.
    std::memset(capture.buffer.get(), 0xEE, static_cast<size_t>(c.byteCount));
    // Each row has a blockAlign of 4, which this size relies on.
    std::vector<uint8_t> data(static_cast<size_t>(c.frames) * 4);
    // The pattern repeats only after 256 bytes, so data stored at a slightly wrong offset does not
    // match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    bool raised = false;
    // A null data pointer stands for a silent packet.
    appendFrames(capture, c.silent ? nullptr : data.data(), c.frames, raised, 0.2f);
    EXPECT_EQ(capture.bytesWritten, c.written);
    EXPECT_EQ(capture.captureDone.load(), c.done);
    const size_t stored = static_cast<size_t>(c.written - c.bytesWritten);
    for (size_t i = 0; i < stored; ++i) {
      ASSERT_EQ(capture.buffer[static_cast<size_t>(c.bytesWritten) + i], c.silent ? 0 : data[i]);
    }
    // A full buffer has no byte at this index to look at.
    if (c.written < c.byteCount) {  // nothing beyond what was stored is touched
      EXPECT_EQ(capture.buffer[static_cast<size_t>(c.written)], 0xEE);
    }
  }
}

}  // namespace
}  // namespace tonebeacon
