// CreateBeaconSamples and ScanBeaconBuffer: the beacon's frames in memory, and
// every beacon heard anywhere in a long recording.
#include "rx/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dsp/pool.h"
#include "scan_recording.h"
#include "test_files.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

// Checks beacon samples made in memory against the file writer, then mixes such beacons into
// seeded noise and checks which payloads the scan reports and where they begin and end. The scan
// helper goes through ScanBeaconBuffer, while several ScanRecording tests call beginScan, feedScan
// and finishScan in that order, so that they can set options on a ScanState between the steps and
// read its counters. Beacon recordings are interleaved stereo, so a frame index becomes a sample
// index by doubling.
struct SampleCase {
  int rate;
  float volume;
  uint32_t bits;
  const char* code;
  int mode;
};

TEST_F(TempFolder, CreateBeaconSamplesAreTheFramesCreateBeaconWrites) {
  // The volumes include 75.0, a negative one and 0.0. Whatever is made of them, the file and the
  // memory buffer have to hold the same samples.
  const SampleCase cases[] = {{48000, 0.5f, 20, "123456", 0}, {44100, 1.0f, 8, "A", 1},
                              {48000, 75.0f, 64, "1011", 2},  {96000, -0.3f, 27, "12345678", 3},
                              {96000, 0.2f, 37, "1", 0},      {44100, 0.0f, 32, "abcd", 2}};
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.bits) + " bits, mode " +
                 std::to_string(c.mode));
    const std::string path = file("beacon.wav");
    ASSERT_EQ(CreateBeacon(c.rate, c.volume, c.bits, c.code, path.c_str(), c.mode), kResultOk);
    const std::vector<unsigned char> bytes = readFile(path);
    const std::vector<short> frames = beaconFrames(c.rate, c.bits, c.code, c.mode, c.volume);
    // The file is a 44-byte header followed by two bytes per sample. The expected bytes are built
    // by shifting, low byte first, so the comparison does not depend on the byte order of the
    // machine running the test.
    ASSERT_EQ(bytes.size(), 44 + 2 * frames.size());
    std::vector<unsigned char> data(2 * frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto v = static_cast<uint16_t>(frames[i]);
      data[2 * i] = static_cast<unsigned char>(v & 0xFF);
      data[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + 44));
  }
}

TEST(CreateBeaconSamples, RefusesBadArgumentsAndWritesNothing) {
  int typical = 0;
  // With a null buffer and capacity 0 the call succeeds and reports the frames needed. The row
  // that is one frame short is built from this number.
  ASSERT_EQ(CreateBeaconSamples(48000, 0.5f, 20, "123456", 0, nullptr, 0, &typical), kResultOk);
  EXPECT_EQ(typical, 40320);
  struct Refusal {
    const char* what;
    int rate;
    float volume;
    unsigned int bits;
    const char* code;
    int mode;
    int capacity;
    bool frameCountNull;
    int countAfter;  // -1: untouched
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A capacity of 1 << 20 frames is far above the 40320 of the typical beacon, so lack of room is
  // not what refuses those rows. The last two rows have good settings but too little room: they
  // are refused as well, yet still report the 40320 frames needed, so a caller can allocate and
  // try again.
  const Refusal refusals[] = {
      {"rate 11025", 11025, 0.5f, 20, "123456", 0, 1 << 20, false, -1},
      {"mode 0 at 32000", 32000, 0.5f, 20, "123456", 0, 1 << 20, false, -1},
      {"mode 3 at 48000", 48000, 0.5f, 20, "123456", 3, 1 << 20, false, -1},
      {"mode 6", 48000, 0.5f, 20, "123456", 6, 1 << 20, false, -1},
      {"12 bits", 48000, 0.5f, 12, "123456", 0, 1 << 20, false, -1},
      {"volume NaN", 48000, nan, 20, "123456", 0, 1 << 20, false, -1},
      {"volume 101", 48000, 101.0f, 20, "123456", 0, 1 << 20, false, -1},
      {"unreadable digits", 48000, 0.5f, 20, "abc456", 0, 1 << 20, false, -1},
      {"code null", 48000, 0.5f, 20, nullptr, 0, 1 << 20, false, -1},
      {"frameCount null", 48000, 0.5f, 20, "123456", 0, 1 << 20, true, -1},
      {"capacity one short", 48000, 0.5f, 20, "123456", 0, typical - 1, false, typical},
      {"capacity negative", 48000, 0.5f, 20, "123456", 0, -1, false, typical},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    // The buffer is one frame longer than the typical beacon and filled with a pattern, so even a
    // single sample written before a refusal shows up.
    std::vector<short> frames(2 * 40320 + 2, 0x5A5A);
    int count = -1;
    EXPECT_EQ(CreateBeaconSamples(r.rate, r.volume, r.bits, r.code, r.mode, frames.data(),
                                  r.capacity, r.frameCountNull ? nullptr : &count),
              kResultInvalidArgument);
    EXPECT_EQ(count, r.countAfter);
    EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](short v) { return v == 0x5A5A; }));
  }
}

std::vector<TonebeaconHit> scan(const Recording& r, int bits, int mode = 0, int capacity = 16) {
  std::vector<TonebeaconHit> hits(static_cast<size_t>(capacity));
  int count = -1;
  EXPECT_EQ(ScanBeaconBuffer(r.frames.data(), static_cast<int>(r.frames.size() / 2), 2, 48000, bits,
                             mode, 0, hits.data(), capacity, &count),
            kResultOk);
  // count is the number of hits found and can exceed capacity, so it is clamped before it sizes
  // the vector. If a refused call leaves it at -1, the result is empty.
  hits.resize(static_cast<size_t>(std::clamp(count, 0, capacity)));
  return hits;
}

std::string payloadOf(const TonebeaconHit& hit) {
  // A payload that fills its array has no closing zero, so the search for the length stops at the
  // array's size.
  return std::string(reinterpret_cast<const char*>(hit.payload),
                     strnlen(reinterpret_cast<const char*>(hit.payload), sizeof hit.payload));
}

// "code first..last" per hit, for failure messages.
std::string describe(const std::vector<TonebeaconHit>& hits) {
  std::string text;
  for (const TonebeaconHit& hit : hits) {
    text += payloadOf(hit) + " " + std::to_string(hit.firstFrame) + ".." +
            std::to_string(hit.lastFrame) + "; ";
  }
  return text;
}

TEST(ScanBeaconBuffer, FindsTwoCodesAtTheirTimes) {
  const std::vector<short> first = beaconFrames(48000, 20, "123456", 0);
  const std::vector<short> second = beaconFrames(48000, 20, "654321", 0);
  const int64_t beacon = static_cast<int64_t>(first.size() / 2);  // 40320 frames
  struct Case {
    const char* what;
    int64_t start[2];  // frames
    int loops[2];
    float sigma;
  };
  // The second row leaves no gap: the first code ends at frame 30000 + 4 * 40320 - 1 = 191279 and
  // the second begins at 191280, so the payload is what has to separate the two hits. The third
  // row keeps a gap but has four times the noise.
  const Case cases[] = {
      {"apart", {62400, 379200}, {4, 3}, 1000.0f},
      {"one after the other", {30000, 30000 + 4 * beacon}, {4, 5}, 1000.0f},
      {"apart, in strong noise", {100000, 330000}, {4, 4}, 4000.0f},
  };
  const char* codes[2] = {"123456", "654321"};
  uint32_t seed = 4242;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
    Recording r = noiseRecording(11.0, c.sigma, seed++);
    r.add(first, c.start[0], c.loops[0]);
    r.add(second, c.start[1], c.loops[1]);
    const std::vector<TonebeaconHit> hits = scan(r, 20);
    ASSERT_EQ(hits.size(), 2u) << describe(hits);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(codes[i]);
      EXPECT_EQ(payloadOf(hits[i]), codes[i]);
      // Either end may be off by a quarter beacon, 10080 frames. In the first row the last frame
      // expected is 62400 + 4 * 40320 - 1 = 223679.
      EXPECT_NEAR(hits[i].firstFrame, c.start[i], beacon / 4);
      EXPECT_NEAR(hits[i].lastFrame, c.start[i] + c.loops[i] * beacon - 1, beacon / 4);
      // The beacons are mixed in without resampling, so the speed has to be exactly 0.
      EXPECT_EQ(hits[i].speed, 0.0f);
    }
  }
}

// Where a hit starts and ends, to within one slot: next to a louder beacon
// (whose level once set the halfway mark, so that the softer one's edge
// was found slots inside it), and for a beacon heard for one period only,
// from a point of its loop nobody picked (whose edge search once fell back
// to the frames of the stretches that decoded it).
TEST(ScanBeaconBuffer, HitsStartAndEndWithinOneSlotOfTheBeacon) {
  struct Case {
    const char* what;
    float volume[2];
    int64_t start[2];
    int loops[2];
    int64_t rotate;  // frames into the loop the first beacon is heard from
  };
  const int64_t beacon = 40320;
  const int64_t slot = 2880;  // 20 bits, mode 0, 48000 Hz
  // In the first two rows the volumes differ by a factor of six and 24000 frames, a little over
  // eight slots, lie between the beacons. The last row turns the loop by 13131 frames, about 4.6
  // slots, so the beacon is first heard from inside a slot and not at its edge.
  const Case cases[] = {
      {"a soft beacon after a loud one",
       {0.9f, 0.15f},
       {30000, 30000 + 3 * beacon + 24000},
       {3, 3},
       0},
      {"a soft beacon before a loud one",
       {0.15f, 0.9f},
       {30000, 30000 + 3 * beacon + 24000},
       {3, 3},
       0},
      {"one period each, from inside the loop",
       {0.5f, 0.5f},
       {77777, 77777 + beacon + 30000},
       {1, 1},
       13131},
  };
  uint32_t seed = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
    Recording r = noiseRecording(7.0, 1500.0f, seed++);
    std::vector<short> first = beaconFrames(48000, 20, "135790", 0, c.volume[0]);
    // rotate counts frames, so it is doubled to move whole stereo pairs; an odd shift would swap
    // left and right.
    std::rotate(first.begin(), first.begin() + 2 * c.rotate, first.end());
    r.add(first, c.start[0], c.loops[0]);
    r.add(beaconFrames(48000, 20, "246802", 0, c.volume[1]), c.start[1], c.loops[1]);
    const std::vector<TonebeaconHit> hits = scan(r, 20);
    ASSERT_EQ(hits.size(), 2u) << describe(hits);
    const char* codes[2] = {"135790", "246802"};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(codes[i]);
      EXPECT_EQ(payloadOf(hits[i]), codes[i]);
      EXPECT_NEAR(hits[i].firstFrame, c.start[i], slot);
      EXPECT_NEAR(hits[i].lastFrame, c.start[i] + c.loops[i] * beacon - 1, slot);
    }
  }
}

// The stretches are decoded on the process's workers and merged in order:
// every hit, to the bit, is that of the caller's thread alone.
TEST(ScanBeaconBuffer, HitsOnSeveralThreadsAreTheHitsOnOne) {
  const std::vector<short> first = beaconFrames(48000, 20, "123456", 0);
  const std::vector<short> second = beaconFrames(48000, 20, "654321", 0);
  Recording r = noiseRecording(12.0, 2000.0f, 777);
  r.add(first, 50000, 4);
  r.add(second, 50000 + 4 * 40320, 5);
  const int saved = threadLimit();
  setThreadLimit(1);
  const std::vector<TonebeaconHit> alone = scan(r, 20);
  setThreadLimit(4);
  const std::vector<TonebeaconHit> together = scan(r, 20);
  // Restored ahead of the ASSERTs below, which return from the test at the first failure and would
  // leave the limit at 4 for later tests in this process.
  setThreadLimit(saved);
  ASSERT_EQ(alone.size(), 2u) << describe(alone);
  ASSERT_EQ(together.size(), alone.size()) << describe(together);
  for (size_t i = 0; i < alone.size(); ++i) {
    // memcmp takes in the whole struct, so a speed that differs in its last bit fails as well.
    EXPECT_EQ(std::memcmp(&together[i], &alone[i], sizeof(TonebeaconHit)), 0)
        << i << ": " << describe(together) << " against " << describe(alone);
  }
}

TEST(ScanBeaconBuffer, FindsABeaconInTheMiddleOfNoiseAndNothingInNoise) {
  const std::vector<short> beacon = beaconFrames(48000, 8, "Z", 1);  // 0.33 s
  Recording r = noiseRecording(6.0, 2000.0f, 99);
  // The noise has to be scanned before r.add, which mixes the beacon into the same samples.
  EXPECT_TRUE(scan(r, 8, 1).empty());
  r.add(beacon, 130000, 3);
  const std::vector<TonebeaconHit> hits = scan(r, 8, 1);
  ASSERT_EQ(hits.size(), 1u) << describe(hits);
  EXPECT_EQ(payloadOf(hits[0]), "Z");
  const int64_t length = static_cast<int64_t>(beacon.size() / 2);
  EXPECT_NEAR(hits[0].firstFrame, 130000, length / 4);
  EXPECT_NEAR(hits[0].lastFrame, 130000 + 3 * length - 1, length / 4);
}

TEST(ScanBeaconBuffer, ASmallHitBufferGetsTheFirstHitsAndTheTrueCount) {
  Recording r = noiseRecording(5.0, 500.0f, 7);
  r.add(beaconFrames(48000, 8, "a", 1), 10000, 3);
  r.add(beaconFrames(48000, 8, "b", 1), 80000, 3);
  r.add(beaconFrames(48000, 8, "c", 1), 160000, 3);
  const std::vector<TonebeaconHit> all = scan(r, 8, 1);
  ASSERT_EQ(all.size(), 3u) << describe(all);
  // The count has to be 3 whatever fits. Capacity 0 goes with a null pointer and asks for the
  // number alone, while capacity 2 gets the two earliest hits. In both runs the third entry must
  // keep its 0xEE fill.
  for (int capacity : {0, 2}) {
    SCOPED_TRACE(capacity);
    std::vector<TonebeaconHit> hits(3);
    std::memset(hits.data(), 0xEE, sizeof(TonebeaconHit) * hits.size());
    int count = -1;
    ASSERT_EQ(ScanBeaconBuffer(r.frames.data(), static_cast<int>(r.frames.size() / 2), 2, 48000, 8,
                               1, 0, capacity > 0 ? hits.data() : nullptr, capacity, &count),
              kResultOk);
    EXPECT_EQ(count, 3);
    for (int i = 0; i < capacity; ++i) {
      EXPECT_EQ(std::memcmp(&hits[i], &all[i], sizeof(TonebeaconHit)), 0) << i;
    }
    EXPECT_EQ(hits[2].firstFrame, static_cast<int>(0xEEEEEEEE));
  }
}

TEST(ScanBeaconBuffer, ARecordingOfOneBeaconLengthIsWhatDecodeBeaconBufferDecodes) {
  const std::vector<short> beacon = beaconFrames(48000, 20, "314159", 0);
  std::vector<short> recording(beacon.size());
  // The loop heard from a little way in, as a receiver records it.
  const size_t shift = 2 * (beacon.size() / 80);
  std::rotate_copy(beacon.begin(), beacon.begin() + shift, beacon.end(), recording.begin());
  const int frames = static_cast<int>(recording.size() / 2);
  unsigned char payload[64] = {};
  unsigned char failed = 9;
  float speed = 0.0f;
  ASSERT_EQ(DecodeBeaconBuffer(recording.data(), frames, 2, 48000, 20, 0, 0, payload, &failed,
                               &speed, nullptr),
            kResultOk);
  ASSERT_EQ(failed, 0);
  TonebeaconHit hit{};
  int count = 0;
  ASSERT_EQ(ScanBeaconBuffer(recording.data(), frames, 2, 48000, 20, 0, 0, &hit, 1, &count),
            kResultOk);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(std::memcmp(hit.payload, payload, 64), 0);
  // A recording of one beacon length makes a single stretch, and its hit has to span the recording
  // from the first frame to the last.
  EXPECT_EQ(hit.firstFrame, 0);
  EXPECT_EQ(hit.lastFrame, frames - 1);
}

TEST(ScanBeaconBuffer, RefusesWhatDecodeBeaconBufferRefuses) {
  const std::vector<short> frames(2 * 48000, 0);
  struct Refusal {
    const char* what;
    bool framesNull, hitsNull, hitCountNull;
    int frameCount, channelCount, sampleRate, payloadBits, mode, capacity;
    int result;
    int countAfter;  // -1: untouched
  };
  // Missing audio has a result of its own and sets the count to 0, while a bad argument leaves it
  // at -1. The row with -3 frames also has a rate that mode 0 refuses, which fixes the order: the
  // frame count is judged before the rate.
  const Refusal refusals[] = {
      {"frames null", true, false, false, 48000, 2, 48000, 20, 0, 4, kResultInvalidArgument, -1},
      {"hits null with room", false, true, false, 48000, 2, 48000, 20, 0, 4, kResultInvalidArgument,
       -1},
      {"hitCount null", false, false, true, 48000, 2, 48000, 20, 0, 4, kResultInvalidArgument, -1},
      {"negative capacity", false, false, false, 48000, 2, 48000, 20, 0, -1, kResultInvalidArgument,
       -1},
      {"no channels", false, false, false, 48000, 0, 48000, 20, 0, 4, kResultInvalidArgument, -1},
      {"no frames", false, false, false, 0, 2, 48000, 20, 0, 4, kResultNoAudio, 0},
      {"no frames beats a bad rate", false, false, false, -3, 2, 32000, 20, 0, 4, kResultNoAudio,
       0},
      {"rate 11025", false, false, false, 48000, 2, 11025, 20, 0, 4, kResultInvalidArgument, -1},
      {"mode 0 at 32000", false, false, false, 48000, 2, 32000, 20, 0, 4, kResultInvalidArgument,
       -1},
      {"rate 192000", false, false, false, 48000, 2, 192000, 20, 0, 4, kResultInvalidArgument, -1},
      {"mode 3 at 48000", false, false, false, 48000, 2, 48000, 20, 3, 4, kResultInvalidArgument,
       -1},
      {"mode 6", false, false, false, 48000, 2, 48000, 20, 6, 4, kResultInvalidArgument, -1},
      {"12 bits", false, false, false, 48000, 2, 48000, 12, 0, 4, kResultInvalidArgument, -1},
      {"-8 bits", false, false, false, 48000, 2, 48000, -8, 0, 4, kResultInvalidArgument, -1},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    TonebeaconHit hits[4];
    std::memset(hits, 0xEE, sizeof hits);
    int count = -1;
    EXPECT_EQ(ScanBeaconBuffer(r.framesNull ? nullptr : frames.data(), r.frameCount, r.channelCount,
                               r.sampleRate, r.payloadBits, r.mode, 1, r.hitsNull ? nullptr : hits,
                               r.capacity, r.hitCountNull ? nullptr : &count),
              r.result);
    EXPECT_EQ(count, r.countAfter);
    for (const TonebeaconHit& h : hits) EXPECT_EQ(h.firstFrame, static_cast<int>(0xEEEEEEEE));
  }
}

// The scan reads one conditioning of the recording, filtered once where
// its stretches and edge searches read it, decodes where the gate sees
// pilots and takes a steady hit's inner stretches from the anchors around
// it: it hears what the scan that runs every stretch through the whole
// receive flow on its own frames hears, with fewer decodes and no frame
// filtered twice.
TEST(ScanRecording, ConditionedOnceHearsWhatEveryStretchOnItsOwnHears) {
  struct Case {
    const char* what;
    int bits, mode;
    float sigma;
    const char* codes[2];
    int64_t start[2];
    int loops[2];
  };
  const Case cases[] = {
      {"two codes apart", 20, 0, 1000.0f, {"123456", "654321"}, {62400, 379200}, {4, 3}},
      {"one after the other, strong noise",
       20,
       0,
       3000.0f,
       {"111222", "333444"},
       {20000, 20000 + 3 * 40320},
       {3, 4}},
      {"short beacons, mode 1", 8, 1, 2000.0f, {"Z", "q"}, {30000, 200000}, {3, 2}},
      {"mode 2", 20, 2, 1500.0f, {"102030", "405060"}, {40000, 300000}, {2, 2}},
  };
  uint32_t seed = 700;
  int64_t decodedAll[2] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
    Recording r = noiseRecording(11.0, c.sigma, seed++);
    for (int i = 0; i < 2; ++i)
      r.add(beaconFrames(48000, static_cast<uint32_t>(c.bits), c.codes[i], c.mode), c.start[i],
            c.loops[i]);
    const int64_t frames = static_cast<int64_t>(r.frames.size() / 2);
    ReceiveParams params;
    params.payloadBits = static_cast<uint32_t>(c.bits);
    params.mode = c.mode;
    std::vector<ScanHit> hits[2];
    int64_t decoded[2] = {};
    // The pass with false fills index 0 and serves as the reference for the pass with true at
    // index 1. Both flags are set before the first block is fed, so the whole recording is scanned
    // one way.
    for (const bool shared : {false, true}) {
      ScanState scan;
      ASSERT_EQ(beginScan(scan, 2, 48000, params), kResultOk);
      scan.shared = shared;
      scan.gated = shared;  // the scan of ScanBeaconBuffer against every stretch on its own
      feedScan(scan, r.frames.data(), frames);
      finishScan(scan, hits[shared]);
      // The number of stretches decoded: those gated or implied are taken off, and those in
      // stretchesBetween come on top. For example, 45 stretches with 20 gated, 10 implied and 3
      // between make 18 decodes.
      decoded[shared] =
          scan.stretchCount - scan.stretchesGated - scan.stretchesImplied + scan.stretchesBetween;
      if (shared) {
        EXPECT_LE(scan.conditioned.framesFiltered, frames);
      }
    }
    ASSERT_EQ(hits[0].size(), 2u);
    ASSERT_EQ(hits[1].size(), hits[0].size());
    for (size_t i = 0; i < hits[0].size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(std::memcmp(hits[1][i].payload, hits[0][i].payload, 64), 0);
      // Payloads have to agree byte for byte, but an edge may move by up to 5760 frames, since the
      // two ways search it in differently conditioned samples.
      EXPECT_NEAR(hits[1][i].firstFrame, hits[0][i].firstFrame, 2 * 2880);
      EXPECT_NEAR(hits[1][i].lastFrame, hits[0][i].lastFrame, 2 * 2880);
    }
    decodedAll[0] += decoded[0];
    decodedAll[1] += decoded[1];
  }
  // Fewer decodes over the cases (a recording that is mostly beacon, with
  // few periods of each, may need as many as every stretch).
  EXPECT_LT(decodedAll[1], decodedAll[0]);
}

TEST(ScanRecording, StretchesCoverTheRecordingWithAQuarterBeaconHop) {
  // 20 bits in mode 0 at 48000 Hz: a beacon of 40320 frames, hop 10080.
  struct Case {
    int64_t frames;
    int64_t count;
    int64_t lastStart;
  };
  // Starts advance by the hop, and a last stretch lies flush with the end. 50400 frames fit
  // exactly with starts 0 and 10080; one frame more adds a third start at 50401 - 40320 = 10081.
  // At 480000 the regular starts run up to 43 * 10080 = 433440, which makes 44, and the one at
  // 439680 makes 45. A recording shorter than a beacon still gets one stretch, at 0.
  const Case cases[] = {{1, 1, 0},         {40320, 1, 0},     {40321, 2, 1},
                        {50400, 2, 10080}, {50401, 3, 10081}, {480000, 45, 439680}};
  ReceiveParams params;
  params.payloadBits = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    const std::vector<int16_t> silence(static_cast<size_t>(c.frames), 0);
    ScanState scan;
    std::vector<ScanHit> hits;
    ASSERT_EQ(scanRecording(silence.data(), c.frames, 1, 48000, params, hits, &scan), kResultOk);
    EXPECT_EQ(scan.stretchFrames, 40320);
    EXPECT_EQ(scan.hopFrames, 10080);
    EXPECT_EQ(scan.stretchCount, c.count);
    EXPECT_EQ(scan.lastStart, c.lastStart);
    EXPECT_TRUE(hits.empty());
  }
}

TEST(ScanRecording, BlockByBlockGivesTheHitsOfTheWholeBufferAndKeepsAFewBeaconLengths) {
  Recording r = noiseRecording(9.5, 1500.0f, 31);
  const std::vector<short> first = beaconFrames(48000, 20, "111222", 0);
  const std::vector<short> second = beaconFrames(48000, 20, "333444", 0);
  r.add(first, 20000, 3);
  r.add(second, 20000 + 3 * 40320, 2);  // right after the first
  // The first code returns 300000 - 221600 = 78400 frames after the second one ends. It has to
  // become a hit of its own and not extend the earlier one, which gives three hits from two codes.
  r.add(first, 300000, 2);
  ReceiveParams params;
  params.payloadBits = 20;
  const int64_t frames = static_cast<int64_t>(r.frames.size() / 2);
  std::vector<ScanHit> whole;
  ASSERT_EQ(scanRecording(r.frames.data(), frames, 2, 48000, params, whole), kResultOk);
  ASSERT_EQ(whole.size(), 3u);
  // 1000 frames is far below the hop of 10080, so a stretch builds up over many feeds. With 40320
  // a feed can complete several stretches, and the last block is short: 456000 - 11 * 40320 =
  // 12480 frames.
  for (int64_t block : {int64_t{1000}, int64_t{40320}}) {
    SCOPED_TRACE("block " + std::to_string(block));
    ScanState scan;
    ASSERT_EQ(beginScan(scan, 2, 48000, params), kResultOk);
    size_t keptMost = 0;
    for (int64_t at = 0; at < frames; at += block) {
      feedScan(scan, r.frames.data() + 2 * at, std::min(block, frames - at));
      keptMost = std::max(keptMost, scan.kept.size());
    }
    std::vector<ScanHit> hits;
    finishScan(scan, hits);
    ASSERT_EQ(hits.size(), whole.size());
    for (size_t i = 0; i < hits.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(std::memcmp(hits[i].payload, whole[i].payload, 64), 0);
      EXPECT_EQ(hits[i].firstFrame, whole[i].firstFrame);
      EXPECT_EQ(hits[i].lastFrame, whole[i].lastFrame);
      EXPECT_EQ(hits[i].stretches, whole[i].stretches);
    }
    // Six beacon lengths plus one block, doubled for the two channels. For blocks of 1000 frames
    // that is 2 * 242920 = 485840 samples out of 912000, so a scan that held on to the whole
    // recording would fail here.
    EXPECT_LE(keptMost, 2u * static_cast<size_t>(6 * 40320 + block));
  }
}

// With more than one thread a block's stretches are decoded in one batch
// where the last anchor heard nothing (some thrown away), and the decode
// command has the gate measure a block beside the decodes: neither changes
// a hit or a count of the scan on the caller's thread alone.
TEST(ScanRecording, DecodingAtOnceAndTheGateBesideTheDecodesChangeNoHitNorCount) {
  Recording r = noiseRecording(9.5, 1500.0f, 32);
  r.add(beaconFrames(48000, 20, "111222", 0), 20000, 3);
  r.add(beaconFrames(48000, 20, "333444", 0), 200000, 2);
  r.add(beaconFrames(48000, 20, "111222", 0), 330000, 2);
  ReceiveParams params;
  params.payloadBits = 20;
  const int64_t frames = static_cast<int64_t>(r.frames.size() / 2);
  struct Way {
    int threads;
    bool gateAlongside;
  };
  const int saved = threadLimit();
  std::vector<ScanState> scans;
  std::vector<std::vector<ScanHit>> hits;
  // The first way, one thread without the gate alongside, is the reference for the other three.
  // The last one turns the gate option on without extra threads, so the effects of the two
  // settings can be told apart.
  for (const Way way : {Way{1, false}, Way{4, false}, Way{4, true}, Way{1, true}}) {
    setThreadLimit(way.threads);
    // A later emplace_back may move the elements, so this reference holds for the current turn of
    // the loop. hits is a separate vector, and growing it at finishScan leaves scan valid.
    ScanState& scan = scans.emplace_back();
    ASSERT_EQ(beginScan(scan, 2, 48000, params), kResultOk);
    scan.gateAlongside = way.gateAlongside;
    // A block of three beacon lengths is 120960 frames or twelve hops, so one feed brings several
    // stretches that can be decoded as a batch.
    for (int64_t at = 0; at < frames; at += 3 * 40320)
      feedScan(scan, r.frames.data() + 2 * at, std::min<int64_t>(3 * 40320, frames - at));
    finishScan(scan, hits.emplace_back());
    // Speculation has to occur with four threads and be absent with one, even when gateAlongside
    // is set. As it depends on the thread count, this counter is left out of the comparison below.
    EXPECT_EQ(scan.stretchesSpeculated > 0, way.threads > 1) << way.threads;
  }
  setThreadLimit(saved);
  ASSERT_EQ(hits[0].size(), 3u);
  for (size_t w = 1; w < scans.size(); ++w) {
    SCOPED_TRACE("way " + std::to_string(w));
    EXPECT_EQ(scans[w].stretchCount, scans[0].stretchCount);
    EXPECT_EQ(scans[w].stretchesGated, scans[0].stretchesGated);
    EXPECT_EQ(scans[w].stretchesImplied, scans[0].stretchesImplied);
    EXPECT_EQ(scans[w].stretchesBetween, scans[0].stretchesBetween);
    ASSERT_EQ(hits[w].size(), hits[0].size());
    for (size_t i = 0; i < hits[0].size(); ++i) {
      SCOPED_TRACE(i);
      const ScanHit& a = hits[w][i];
      const ScanHit& b = hits[0][i];
      EXPECT_EQ(std::memcmp(a.payload, b.payload, 64), 0);
      EXPECT_EQ(a.firstFrame, b.firstFrame);
      EXPECT_EQ(a.lastFrame, b.lastFrame);
      EXPECT_EQ(a.stretchFirst, b.stretchFirst);
      EXPECT_EQ(a.stretchLast, b.stretchLast);
      EXPECT_EQ(a.stretches, b.stretches);
      // The sum of speeds is compared exactly, so results that finish in a different order on
      // several threads still have to be added in the same one.
      EXPECT_EQ(a.speedSum, b.speedSum);
    }
  }
}

}  // namespace
}  // namespace tonebeacon
