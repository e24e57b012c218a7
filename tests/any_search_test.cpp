// ScanAnyBeacon and DecodeAnyBeacon: beacons of any length and mode found
// without settings, each reported once with its length and mode.
#include "rx/any_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scan_recording.h"
#include "testsupport/trials.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

std::vector<TonebeaconAnyHit> scanAny(const std::vector<short>& frames, int rate, int bits = 0,
                                      int mode = -1, int capacity = 16) {
  std::vector<TonebeaconAnyHit> hits(static_cast<size_t>(capacity));
  int count = -1;
  EXPECT_EQ(ScanAnyBeacon(frames.data(), static_cast<int>(frames.size() / 2), 2, rate, bits, mode,
                          0, hits.data(), capacity, &count),
            kResultOk);
  hits.resize(static_cast<size_t>(std::min(std::max(count, 0), capacity)));
  return hits;
}

std::string text(const TonebeaconAnyHit& h) {
  return std::string(reinterpret_cast<const char*>(h.payload),
                     strnlen(reinterpret_cast<const char*>(h.payload), sizeof h.payload));
}

std::string describe(const std::vector<TonebeaconAnyHit>& hits) {
  std::string s;
  for (const TonebeaconAnyHit& h : hits) {
    s += std::to_string(h.payloadBits) + " bits mode " + std::to_string(h.mode) + " " +
         std::to_string(h.firstFrame) + ".." + std::to_string(h.lastFrame) + " margin " +
         std::to_string(h.evidenceMargin) + "; ";
  }
  return s;
}

std::string describeAny(const std::vector<AnyHit>& hits) {
  std::string s;
  for (const AnyHit& h : hits)
    s += std::to_string(h.payloadBits) + " bits mode " + std::to_string(h.mode) + " margin " +
         std::to_string(h.margin) + "; ";
  return s;
}

struct Setting {
  uint32_t bits;
  const char* code;
  int mode;
};

// Every length in every mode of 48000 Hz, and the high band at 96000 Hz:
// found with its own length and mode, once.
TEST(ScanAnyBeacon, FindsEachLengthAndModeWithItsSettings) {
  const Setting settings[] = {{8, "A", 0},       {16, "AB", 1},       {20, "123456", 0},
                              {24, "ABC", 2},    {27, "12345678", 1}, {32, "ABCD", 0},
                              {20, "654321", 4}, {16, "xy", 5}};
  uint32_t seed = 99;
  for (const Setting& s : settings) {
    SCOPED_TRACE(std::to_string(s.bits) + " bits, mode " + std::to_string(s.mode));
    const std::vector<short> beacon = beaconFrames(48000, s.bits, s.code, s.mode);
    const int64_t length = static_cast<int64_t>(beacon.size() / 2);
    Recording r = noiseRecording(2.0 * length / 48000.0 + 1.0, 300.0f, seed++);
    r.add(beacon, 24000, 2);
    const std::vector<TonebeaconAnyHit> hits = scanAny(r.frames, 48000);
    ASSERT_EQ(hits.size(), 1u) << describe(hits);
    EXPECT_EQ(hits[0].payloadBits, static_cast<int>(s.bits));
    EXPECT_EQ(hits[0].mode, s.mode);
    if (s.bits != 20 && s.bits != 27) {
      EXPECT_EQ(text(hits[0]), s.code);
    }
    EXPECT_NEAR(hits[0].firstFrame, 24000, length / 4);
    EXPECT_NEAR(hits[0].lastFrame, 24000 + 2 * length - 1, length / 4);
    EXPECT_GT(hits[0].evidenceMargin, 0.0f);
    EXPECT_TRUE(std::isfinite(hits[0].levelDb));
    // Narrowed to its own settings: the same hit.
    const std::vector<TonebeaconAnyHit> own =
        scanAny(r.frames, 48000, static_cast<int>(s.bits), s.mode);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(std::memcmp(own[0].payload, hits[0].payload, 64), 0);
    // Narrowed to another length: nothing.
    EXPECT_TRUE(scanAny(r.frames, 48000, s.bits == 64 ? 37 : 64, s.mode).empty());
  }
}

TEST(ScanAnyBeacon, FindsTheHighBandAt96000Hz) {
  const std::vector<short> beacon = beaconFrames(96000, 32, "WXYZ", 3);
  Recording r;
  r.frames.assign(2 * 96000 * 3, 0);
  r.add(beacon, 30000, 2);
  const std::vector<TonebeaconAnyHit> hits = scanAny(r.frames, 96000);
  ASSERT_EQ(hits.size(), 1u) << describe(hits);
  EXPECT_EQ(hits[0].payloadBits, 32);
  EXPECT_EQ(hits[0].mode, 3);
  EXPECT_EQ(text(hits[0]), "WXYZ");
}

// Two beacons of different lengths one after the other: both, in order, each
// with its length; DecodeAnyBeacon gives the later one.
TEST(ScanAnyBeacon, TwoLengthsInOneRecordingAndTheLatestDecoded) {
  const std::vector<short> first = beaconFrames(48000, 20, "123456", 0);
  const std::vector<short> second = beaconFrames(48000, 16, "OK", 0);
  Recording r = noiseRecording(6.0, 300.0f, 5);
  r.add(first, 10000, 2);
  r.add(second, 150000, 3);
  const std::vector<TonebeaconAnyHit> hits = scanAny(r.frames, 48000);
  ASSERT_EQ(hits.size(), 2u) << describe(hits);
  EXPECT_EQ(hits[0].payloadBits, 20);
  EXPECT_EQ(hits[1].payloadBits, 16);
  EXPECT_EQ(text(hits[1]), "OK");
  TonebeaconAnyHit latest{};
  unsigned char failed = 9;
  ASSERT_EQ(DecodeAnyBeacon(r.frames.data(), static_cast<int>(r.frames.size() / 2), 2, 48000, 0, -1,
                            0, &latest, &failed),
            kResultOk);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(latest.payloadBits, 16);
  EXPECT_EQ(text(latest), "OK");
  // A beacon followed by silence: DecodeBeaconBuffer (the last beacon
  // length) misses it, DecodeAnyBeacon does not.
  Recording tail;
  tail.frames.assign(2 * 48000 * 2, 0);
  tail.add(first, 0, 1);
  ASSERT_EQ(DecodeAnyBeacon(tail.frames.data(), static_cast<int>(tail.frames.size() / 2), 2, 48000,
                            20, 0, 0, &latest, &failed),
            kResultOk);
  EXPECT_EQ(failed, 0);
}

// Single beacons with short pauses between them, as a host that sends one
// code after another plays them: each is heard once, whole, with its own
// length and mode. A pause a little shorter than a longer beacon's extra
// length once read as that longer beacon looping (the next beacon's pilots
// where its loop would be), which ruled out the true length: nothing was
// found. And a beacon heard for one period lies whole in none of the
// stretches a quarter beacon apart.
TEST(ScanAnyBeacon, SingleBeaconsWithPausesAreEachHeardOnce) {
  struct Case {
    uint32_t bits;
    int mode;
    double pauseSeconds;
  };
  for (const Case c : {Case{20, 0, 0.37}, Case{16, 0, 0.25}, Case{20, 2, 0.5}, Case{8, 1, 0.3}}) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, mode " + std::to_string(c.mode));
    const std::vector<std::string> codes =
        c.bits == 8    ? std::vector<std::string>{"A", "B", "C"}
        : c.bits == 16 ? std::vector<std::string>{"AB", "CD", "EF"}
                       : std::vector<std::string>{"111111", "222222", "333333"};
    std::vector<std::vector<short>> beacons;
    for (const std::string& code : codes)
      beacons.push_back(beaconFrames(48000, c.bits, code.c_str(), c.mode));
    const int64_t length = static_cast<int64_t>(beacons[0].size() / 2);
    const int64_t pause = static_cast<int64_t>(c.pauseSeconds * 48000);
    Recording r = noiseRecording((0.6 * 48000 + 3 * (length + pause)) / 48000.0, 30.0f, 17);
    for (size_t i = 0; i < beacons.size(); ++i)
      r.add(beacons[i], 28800 + static_cast<int64_t>(i) * (length + pause), 1);
    const std::vector<TonebeaconAnyHit> hits = scanAny(r.frames, 48000);
    ASSERT_EQ(hits.size(), codes.size()) << describe(hits);
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(text(hits[i]), codes[i]);
      EXPECT_EQ(hits[i].payloadBits, static_cast<int>(c.bits));
      EXPECT_EQ(hits[i].mode, c.mode);
    }
  }
}

// Two codes of different lengths taking turns with short pauses, as a host
// that alternates two codes plays them: each beacon is heard with its own
// length. The pilots of the beacon before, a shorter beacon and a pause
// back, once confirmed a length as if the beacon looped, and that length
// alone was decoded: nothing was found.
TEST(ScanAnyBeacon, TwoCodesTakingTurnsAreEachHeardInTheirOwnLength) {
  struct Case {
    uint32_t bits[2];
    const char* codes[2];
    int modes[2];
    double pauseSeconds;
  };
  for (const Case c :
       {Case{{16, 32}, {"OK", "ABCD"}, {0, 0}, 0.3}, Case{{16, 32}, {"OK", "ABCD"}, {0, 0}, 0.5},
        Case{{8, 20}, {"A", "123456"}, {0, 0}, 0.3}, Case{{16, 32}, {"OK", "ABCD"}, {2, 0}, 0.3}}) {
    SCOPED_TRACE(std::string(c.codes[0]) + " and " + c.codes[1] + ", pauses of " +
                 std::to_string(c.pauseSeconds) + " s");
    const std::vector<short> beacons[2] = {beaconFrames(48000, c.bits[0], c.codes[0], c.modes[0]),
                                           beaconFrames(48000, c.bits[1], c.codes[1], c.modes[1])};
    const int64_t pause = static_cast<int64_t>(c.pauseSeconds * 48000);
    const int64_t turn =
        static_cast<int64_t>(beacons[0].size() / 2 + beacons[1].size() / 2) + 2 * pause;
    Recording r = noiseRecording((0.6 * 48000 + 3 * turn) / 48000.0, 30.0f, 23);
    int64_t at = 28800;
    for (int i = 0; i < 6; ++i) {
      r.add(beacons[i % 2], at, 1);
      at += static_cast<int64_t>(beacons[i % 2].size() / 2) + pause;
    }
    const std::vector<TonebeaconAnyHit> hits = scanAny(r.frames, 48000);
    ASSERT_EQ(hits.size(), 6u) << describe(hits);
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(text(hits[i]), c.codes[i % 2]);
      EXPECT_EQ(hits[i].payloadBits, static_cast<int>(c.bits[i % 2]));
      EXPECT_EQ(hits[i].mode, c.modes[i % 2]);
    }
  }
}

// 1.5 s of a looping 20-bit mode-0 beacon: modes 1 and 2 pass their gates on
// its tones (mode 1 at its last pilots), and the pilots near the end allow
// every length longer than the beacon. The slot timing leaves mode 0 alone,
// the loop confirms 20 bits, and the stretches between two anchors of the
// same code are not decoded; the band is conditioned once however many
// stretches read it. The hit is the one every hypothesis gives.
TEST(ScanAnyBeacon, ALoopedBeaconIsDecodedInItsOwnLengthAndModeOnly) {
  const std::vector<short> beacon = beaconFrames(48000, 20, "123456", 0);
  Recording r = noiseRecording(1.5, 300.0f, 11);
  const int64_t length = static_cast<int64_t>(beacon.size() / 2);
  // Heard from the middle of a loop on.
  std::vector<short> rotated(beacon.size());
  for (int64_t j = 0; j < length; ++j) {
    const int64_t from = (j + 12345) % length;
    rotated[2 * j] = beacon[2 * from];
    rotated[2 * j + 1] = beacon[2 * from + 1];
  }
  r.add(rotated, 0, 2);
  const int64_t count = static_cast<int64_t>(r.frames.size() / 2);
  std::vector<AnyHit> hits, every;
  AnySearchStats stats, reference;
  ASSERT_EQ(anySearch(r.frames.data(), count, 2, 48000, AnySearchParams{}, hits, &stats),
            kResultOk);
  AnySearchParams all;
  all.pruneLengths = false;
  all.readTimings = false;
  ASSERT_EQ(anySearch(r.frames.data(), count, 2, 48000, all, every, &reference), kResultOk);
  ASSERT_EQ(hits.size(), 1u) << describeAny(hits);
  ASSERT_EQ(every.size(), 1u) << describeAny(every);
  EXPECT_EQ(hits[0].payloadBits, 20u);
  EXPECT_EQ(hits[0].mode, 0);
  EXPECT_EQ(every[0].payloadBits, 20u);
  EXPECT_EQ(every[0].mode, 0);
  EXPECT_EQ(std::memcmp(hits[0].hit.payload, every[0].hit.payload, 64), 0);
  // What the fixture is for: other modes fire, and every length is tried.
  EXPECT_GE(reference.modesFired, 2);
  EXPECT_GE(reference.stretchesDecoded, 20);
  EXPECT_EQ(stats.modesFired, 1);
  EXPECT_LE(stats.stretchesDecoded, 2);
  EXPECT_GE(stats.stretchesImplied, 1);
  // Narrowed to its settings: five stretches of one beacon length read from
  // the recording conditioned once.
  AnySearchParams own;
  own.payloadBits = 20;
  own.mode = 0;
  ASSERT_EQ(anySearch(r.frames.data(), count, 2, 48000, own, hits, &stats), kResultOk);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(stats.stretchesDecoded + stats.stretchesImplied, 5);
  EXPECT_LE(stats.framesConditioned, count);
  EXPECT_GT(5 * length, 2 * count);
}

// Every field of a search's hits and what it did, for comparing searches.
std::string everything(const std::vector<AnyHit>& hits, const AnySearchStats& st) {
  std::string s = std::to_string(st.modesFired) + " fired, " + std::to_string(st.stretchesDecoded) +
                  " decoded, " + std::to_string(st.stretchesImplied) + " implied, " +
                  std::to_string(st.framesConditioned) + " conditioned; ";
  char number[32];
  for (const AnyHit& h : hits) {
    s += std::to_string(h.payloadBits) + " bits mode " + std::to_string(h.mode) + " " +
         std::to_string(h.hit.firstFrame) + ".." + std::to_string(h.hit.lastFrame) + " in " +
         std::to_string(h.hit.stretches) + " stretches, ";
    std::snprintf(number, sizeof number, "%a", static_cast<double>(h.margin));
    s += std::string("margin ") + number;
    std::snprintf(number, sizeof number, "%a", static_cast<double>(h.levelDb));
    s += std::string(" level ") + number + " code ";
    for (const unsigned char c : h.hit.payload) s += std::to_string(c) + ",";
    s += "; ";
  }
  return s;
}

// A search keeps its bands' buffers for the thread's next one: whatever the
// thread searched before (another rate, channel count and length, a
// recording shorter than a beacon, one long enough that its buffers are let
// go), a search hears bit for bit what it hears on a fresh thread.
TEST(ScanAnyBeacon, ASearchHearsTheSameWhateverTheThreadSearchedBefore) {
  struct Input {
    std::vector<short> frames;
    int channels;
    int rate;
  };
  // Two loops and a half of a beacon in noise.
  auto looped = [](int rate, uint32_t bits, const char* code, int mode, uint32_t seed) {
    const std::vector<short> beacon = beaconFrames(rate, bits, code, mode);
    const double frames = 7000.0 + 2.5 * static_cast<double>(beacon.size() / 2);
    Recording r = noiseRecording(frames / 48000.0, 300.0f, seed);
    r.add(beacon, 7000, 3);
    return Input{r.frames, 2, rate};
  };
  std::vector<Input> inputs;
  inputs.push_back(looped(48000, 20, "123456", 0, 11));
  inputs.push_back(looped(96000, 32, "ABCD", 3, 12));
  inputs.push_back(looped(48000, 16, "xy", 5, 13));
  inputs.push_back(Input{noiseRecording(0.1, 300.0f, 14).frames, 2, 48000});
  // Mono, longer than the buffers a thread keeps (released after it):
  // silence, then a beacon in a second of noise each side.
  const std::vector<short> beacon = beaconFrames(48000, 24, "ABC", 2);
  const std::vector<short> noise = noiseRecording(6.0, 300.0f, 15).frames;
  Recording mono;
  mono.frames.assign(45 * 48000, 0);
  for (size_t t = 0; t < noise.size() / 2 && t < mono.frames.size(); ++t) {
    const size_t j = t - 48000;
    // Both loudspeakers into the one microphone.
    const int beaconValue = j < beacon.size() / 2 ? (beacon[2 * j] + beacon[2 * j + 1]) / 2 : 0;
    mono.frames[1000000 + t] = static_cast<short>(noise[2 * t] + beaconValue);
  }
  inputs.push_back(Input{mono.frames, 1, 48000});
  auto search = [](const Input& in) {
    std::vector<AnyHit> hits;
    AnySearchStats st;
    EXPECT_EQ(anySearch(in.frames.data(), static_cast<int64_t>(in.frames.size()) / in.channels,
                        in.channels, in.rate, AnySearchParams{}, hits, &st),
              kResultOk);
    return everything(hits, st);
  };
  std::vector<std::string> fresh(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i)
    std::thread([&, i] { fresh[i] = search(inputs[i]); }).join();
  // What the inputs are for: each beacon is heard.
  EXPECT_NE(fresh[0].find("20 bits mode 0"), std::string::npos) << fresh[0];
  EXPECT_NE(fresh[1].find("32 bits mode 3"), std::string::npos) << fresh[1];
  EXPECT_NE(fresh[2].find("16 bits mode 5"), std::string::npos) << fresh[2];
  EXPECT_NE(fresh[4].find("24 bits mode 2"), std::string::npos) << fresh[4];
  std::thread([&] {
    for (const size_t i : {0, 1, 0, 3, 2, 4, 0, 1, 2}) {
      SCOPED_TRACE("input " + std::to_string(i));
      EXPECT_EQ(search(inputs[i]), fresh[i]);
    }
  }).join();
}

// The cross-hypothesis rule: overlapping readings of one band keep the
// larger margin; other bands and distant hits stay.
TEST(ResolveHypotheses, KeepsTheStrongestReadingOfTheSameFrames) {
  auto hit = [](uint32_t bits, int mode, int64_t first, int64_t last, float margin) {
    AnyHit h;
    h.payloadBits = bits;
    h.mode = mode;
    h.hit.firstFrame = first;
    h.hit.lastFrame = last;
    h.hit.stretches = 1;
    h.margin = margin;
    return h;
  };
  std::vector<AnyHit> hits = {hit(16, 0, 1000, 40000, 0.5f), hit(20, 0, 0, 41000, 2.0f),
                              hit(20, 3, 0, 41000, 0.2f), hit(8, 1, 90000, 120000, 0.1f)};
  EXPECT_EQ(resolveHypotheses(hits), 1);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].payloadBits, 20u);
  EXPECT_EQ(hits[0].mode, 0);
  EXPECT_EQ(hits[1].mode, 3);  // the high band is another band
  EXPECT_EQ(hits[2].payloadBits, 8u);
  // Equal margins: more stretches, then the longer length.
  std::vector<AnyHit> tie = {hit(16, 0, 0, 40000, 1.0f), hit(24, 0, 0, 40000, 1.0f)};
  resolveHypotheses(tie);
  ASSERT_EQ(tie.size(), 1u);
  EXPECT_EQ(tie[0].payloadBits, 24u);
  // A small overlap of two beacons one after the other: both, cut apart.
  std::vector<AnyHit> apart = {hit(16, 0, 0, 40000, 1.0f), hit(20, 0, 38000, 80000, 1.0f)};
  resolveHypotheses(apart);
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_LT(apart[0].hit.lastFrame, apart[1].hit.firstFrame);
}

TEST(AnyEvidenceMargin, IsPositiveExactlyAboveEveryThreshold) {
  rx::DecodeEvidence e;
  e.meanLogContrast = 2.3f;
  e.groupLogContrast[0] = 1.8f;
  e.groupLogContrast[1] = 2.0f;
  e.pilotContrast = 8.0f;
  EXPECT_NEAR(anyEvidenceMargin(e), 1.0f, 1e-6f);
  e.pilotContrast = 2.0f;
  EXPECT_NEAR(anyEvidenceMargin(e), 0.0f, 1e-6f);
}

// Music-like chords fill the audible band, and some pass the confidence
// test of a short audible beacon by a small margin: a search of every length
// and mode keeps no audible hit below kAnyLeastAudibleMargin. The trials of
// channel_sim's wrong-code table (one microphone) whose chords the search
// read as codes: seed 1 with a least audible margin of 0.5 and before, and
// the fresh seed 7100000 (margins 0.75 and 0.51) with 0.5.
TEST(ScanAnyBeacon, ChordsAreNoAudibleBeaconOfAnySettings) {
  struct Case {
    unsigned seed;
    int trial;
    int rate;
    unsigned bits;  // the settings the trial's chords are as long as
    int mode;
    uint32_t readAs;  // the length, in mode 4, whose confidence test the chords pass
  };
  const Case cases[] = {{1, 13, 48000, 16, 2, 20},
                        {1, 0, 48000, 20, 2, 8},
                        {7100000, 21, 48000, 32, 5, 27},
                        {7100000, 53, 96000, 8, 2, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE("chords of trial " + std::to_string(c.trial) + ", seed " + std::to_string(c.seed));
    sim::Setup setup;
    setup.seed = c.seed;
    setup.rate = c.rate;
    setup.mode = c.mode;
    setup.bits = c.bits;
    setup.input = sim::Input::kChords;
    setup.channel.microphones = 1;
    std::vector<int16_t> frames;
    sim::runTrial(setup, c.trial, nullptr, &frames);
    const int64_t count = static_cast<int64_t>(frames.size());
    // Told the one setting, the confidence test passes them, by a margin a
    // search of many settings would keep outside the audible modes.
    AnySearchParams narrow;
    narrow.payloadBits = c.readAs;
    narrow.mode = 4;
    std::vector<AnyHit> hits;
    ASSERT_EQ(anySearch(frames.data(), count, 1, setup.rate, narrow, hits), kResultOk);
    ASSERT_EQ(hits.size(), 1u) << describeAny(hits);
    EXPECT_GE(hits[0].margin, kAnyLeastMargin);
    EXPECT_LT(hits[0].margin, kAnyLeastAudibleMargin);
    ASSERT_EQ(anySearch(frames.data(), count, 1, setup.rate, AnySearchParams{}, hits), kResultOk);
    EXPECT_TRUE(hits.empty()) << describeAny(hits);
  }
}

// A 37-bit mode-2 beacon cut short after half of it (trial 122 of the
// wrong-code table's cut-short input at 48000 Hz): its pilots and first
// slots, four 20 ms slots of tone then 50 ms of silence in mode 1's
// timing, pass as an 8-bit mode-1 beacon. Mode 2's silent guards show
// plainly over those frames, and mode 1 has none: no hit of mode 1.
TEST(ScanAnyBeacon, ACutShortBeaconIsNoShorterBeaconOfAnotherTiming) {
  for (const int mics : {1, 2}) {
    SCOPED_TRACE(std::to_string(mics) + " mics");
    sim::Setup setup;
    setup.rate = 48000;
    setup.mode = 2;
    setup.bits = 37;
    setup.input = sim::Input::kCutShort;
    setup.channel.snrDb = 20.0;
    setup.channel.microphones = mics;
    std::vector<int16_t> frames;
    std::vector<std::string> sent;
    sim::runTrial(setup, 122, nullptr, &frames, &sent);
    const int64_t count = static_cast<int64_t>(frames.size()) / mics;
    // The fault the fixture is for: told mode 1 and 8 bits, the confidence
    // test passes these frames by far more than a search of many settings
    // asks for.
    AnySearchParams narrow;
    narrow.payloadBits = 8;
    narrow.mode = 1;
    std::vector<AnyHit> hits;
    ASSERT_EQ(anySearch(frames.data(), count, mics, setup.rate, narrow, hits), kResultOk);
    ASSERT_EQ(hits.size(), 1u) << describeAny(hits);
    EXPECT_GT(hits[0].margin, 1.0f);
    // Without the slot timing read, the search of every setting reports it.
    AnySearchParams blind;
    blind.readTimings = false;
    ASSERT_EQ(anySearch(frames.data(), count, mics, setup.rate, blind, hits), kResultOk);
    bool misread = false;
    for (const AnyHit& h : hits) misread = misread || (h.mode == 1 && h.payloadBits == 8);
    EXPECT_TRUE(misread) << describeAny(hits);
    // The search: nothing but the code sent, in its own length and mode.
    ASSERT_EQ(anySearch(frames.data(), count, mics, setup.rate, AnySearchParams{}, hits),
              kResultOk);
    for (const AnyHit& h : hits) {
      EXPECT_EQ(h.mode, 2) << describeAny(hits);
      EXPECT_EQ(h.payloadBits, 37u) << describeAny(hits);
      EXPECT_EQ(std::memcmp(h.hit.payload, sent[0].data(), sent[0].size()), 0);
    }
  }
}

TEST(ScanAnyBeacon, SilenceAndNoiseHoldNothing) {
  const std::vector<short> silence(2 * 48000 * 2, 0);
  EXPECT_TRUE(scanAny(silence, 48000).empty());
  const Recording noise = noiseRecording(3.0, 3000.0f, 17);
  EXPECT_TRUE(scanAny(noise.frames, 48000).empty());
  EXPECT_TRUE(scanAny(noise.frames, 96000).empty());
}

TEST(ScanAnyBeacon, BadInputGetsTheDocumentedCodesAndNothingBeyondCapacity) {
  const std::vector<short> beacon = beaconFrames(48000, 20, "123456", 0);
  Recording r = noiseRecording(4.0, 300.0f, 3);
  r.add(beacon, 0, 1);
  r.add(beaconFrames(48000, 16, "ab", 0), 100000, 2);
  const int frames = static_cast<int>(r.frames.size() / 2);
  TonebeaconAnyHit hits[3];
  std::memset(hits, 0x5A, sizeof hits);
  int count = -1;
  // Capacity 1 of 2: one written, the true count, the rest untouched.
  ASSERT_EQ(ScanAnyBeacon(r.frames.data(), frames, 2, 48000, 0, -1, 0, hits, 1, &count), kResultOk);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(hits[0].payloadBits, 20);
  unsigned char untouched[sizeof hits[1]];
  std::memset(untouched, 0x5A, sizeof untouched);
  EXPECT_EQ(std::memcmp(&hits[1], untouched, sizeof untouched), 0);
  ASSERT_EQ(ScanAnyBeacon(r.frames.data(), frames, 2, 48000, 0, -1, 0, nullptr, 0, &count),
            kResultOk);
  EXPECT_EQ(count, 2);
  // Refusals.
  EXPECT_EQ(ScanAnyBeacon(r.frames.data(), frames, 2, 48000, 0, -1, 0, hits, 3, nullptr),
            kResultInvalidArgument);
  EXPECT_EQ(ScanAnyBeacon(r.frames.data(), frames, 2, 48000, 0, -1, 0, nullptr, 1, &count),
            kResultInvalidArgument);
  EXPECT_EQ(ScanAnyBeacon(r.frames.data(), frames, 2, 48000, 0, -1, 0, hits, -1, &count),
            kResultInvalidArgument);
  EXPECT_EQ(ScanAnyBeacon(nullptr, frames, 2, 48000, 0, -1, 0, hits, 3, &count),
            kResultInvalidArgument);
  EXPECT_EQ(ScanAnyBeacon(r.frames.data(), frames, 0, 48000, 0, -1, 0, hits, 3, &count),
            kResultInvalidArgument);
  for (const int rate : {0, -1, 12345, 47999, 192000}) {
    EXPECT_EQ(ScanAnyBeacon(r.frames.data(), frames, 2, rate, 0, -1, 0, hits, 3, &count),
              kResultInvalidArgument)
        << rate;
    EXPECT_EQ(count, 0);
  }
  EXPECT_EQ(ScanAnyBeacon(r.frames.data(), frames, 2, 48000, 21, -1, 0, hits, 3, &count),
            kResultInvalidArgument);
  EXPECT_EQ(ScanAnyBeacon(r.frames.data(), frames, 2, 48000, -5, -1, 0, hits, 3, &count),
            kResultInvalidArgument);
  EXPECT_EQ(ScanAnyBeacon(r.frames.data(), frames, 2, 48000, 0, 3, 0, hits, 3, &count),
            kResultInvalidArgument);  // the high band needs 96000 Hz
  EXPECT_EQ(ScanAnyBeacon(r.frames.data(), frames, 2, 48000, 0, 6, 0, hits, 3, &count),
            kResultInvalidArgument);
  EXPECT_EQ(ScanAnyBeacon(r.frames.data(), frames, 2, 16000, 0, 0, 0, hits, 3, &count),
            kResultInvalidArgument);  // 16000 Hz carries the audible modes only
  // Empty buffers: no audio, no hit.
  count = 7;
  EXPECT_EQ(ScanAnyBeacon(r.frames.data(), 0, 2, 48000, 0, -1, 0, hits, 3, &count), kResultNoAudio);
  EXPECT_EQ(count, 0);
  // A huge channel count: the first four channels are read.
  const int channels = 1000;
  std::vector<short> wide(static_cast<size_t>(channels) * 48000, 0);
  EXPECT_EQ(ScanAnyBeacon(wide.data(), 48000, channels, 48000, 0, -1, 0, hits, 3, &count),
            kResultOk);
  EXPECT_EQ(count, 0);
  // DecodeAnyBeacon: the same codes, its outputs required.
  TonebeaconAnyHit one{};
  unsigned char failed = 0;
  EXPECT_EQ(DecodeAnyBeacon(r.frames.data(), frames, 2, 48000, 0, -1, 0, nullptr, &failed),
            kResultInvalidArgument);
  EXPECT_EQ(DecodeAnyBeacon(r.frames.data(), frames, 2, 48000, 0, -1, 0, &one, nullptr),
            kResultInvalidArgument);
  EXPECT_EQ(DecodeAnyBeacon(r.frames.data(), frames, 2, 44000, 0, -1, 0, &one, &failed),
            kResultInvalidArgument);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(DecodeAnyBeacon(r.frames.data(), 0, 2, 48000, 0, -1, 0, &one, &failed), kResultNoAudio);
  EXPECT_EQ(failed, 1);
}

}  // namespace
}  // namespace tonebeacon
