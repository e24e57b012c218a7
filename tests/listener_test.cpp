// The streaming listener: fed in blocks of any size, it hands out the hits
// the whole-buffer scan finds with every stretch decoded, each as soon as
// nothing still to come can change it.
#include "rx/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rx/confidence.h"
#include "scan_recording.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

// The beacon looped from firstFrame for loops periods as a sender whose
// clock runs scale times fast is heard (linear interpolation).
void addScaled(Recording& r, const std::vector<short>& beacon, int64_t firstFrame, int loops,
               double scale) {
  const int64_t length = static_cast<int64_t>(beacon.size() / 2);
  const int64_t end = std::min<int64_t>(firstFrame + static_cast<int64_t>(length * loops / scale),
                                        static_cast<int64_t>(r.frames.size() / 2));
  for (int64_t t = firstFrame; t < end; ++t) {
    const double at = (t - firstFrame) * scale;
    const int64_t j = static_cast<int64_t>(at);
    const double frac = at - j;
    for (int c = 0; c < 2; ++c) {
      const double a = beacon[2 * (j % length) + c];
      const double b = beacon[2 * ((j + 1) % length) + c];
      const double v = a + frac * (b - a);
      r.mix(2 * t + c, static_cast<float>(c == 0 ? 0.5 * v : 0.35 * v));
    }
  }
}

struct Stream {
  const char* what;
  int bits, mode;
  Recording recording;
};

std::vector<Stream> streams() {
  std::vector<Stream> s;
  {
    Stream a{"two codes apart", 20, 0, noiseRecording(11.0, 1000.0f, 4242)};
    a.recording.add(beaconFrames(48000, 20, "123456", 0), 62400, 4);
    a.recording.add(beaconFrames(48000, 20, "654321", 0), 379200, 3);
    s.push_back(std::move(a));
  }
  {
    Stream b{"one code after the other, strong noise", 20, 0, noiseRecording(9.0, 3000.0f, 31)};
    b.recording.add(beaconFrames(48000, 20, "111222", 0), 20000, 3);
    b.recording.add(beaconFrames(48000, 20, "333444", 0), 20000 + 3 * 40320, 4);
    s.push_back(std::move(b));
  }
  {
    Stream c{"short beacons, mode 1", 8, 1, noiseRecording(6.0, 2000.0f, 99)};
    c.recording.add(beaconFrames(48000, 8, "Z", 1), 30000, 3);
    c.recording.add(beaconFrames(48000, 8, "q", 1), 200000, 2);
    s.push_back(std::move(c));
  }
  {
    Stream e{"an audible beacon, mode 4", 20, 4, noiseRecording(8.0, 1500.0f, 44)};
    e.recording.add(beaconFrames(48000, 20, "246810", 4), 50000, 4);
    s.push_back(std::move(e));
  }
  {
    Stream d{"a sender's clock 0.5 % fast", 20, 0, noiseRecording(8.0, 800.0f, 5)};
    addScaled(d.recording, beaconFrames(48000, 20, "777000", 0), 70000, 5, 1.005);
    s.push_back(std::move(d));
  }
  return s;
}

std::string describe(const std::vector<ScanHit>& hits) {
  std::string text;
  for (const ScanHit& h : hits) {
    text += std::string(reinterpret_cast<const char*>(h.payload)) + " " +
            std::to_string(h.firstFrame) + ".." + std::to_string(h.lastFrame) + "; ";
  }
  return text;
}

void expectSameHits(const std::vector<ScanHit>& got, const std::vector<ScanHit>& expected) {
  ASSERT_EQ(got.size(), expected.size()) << describe(got) << " against " << describe(expected);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(got[i].payload, expected[i].payload, 64), 0);
    EXPECT_EQ(got[i].firstFrame, expected[i].firstFrame);
    EXPECT_EQ(got[i].lastFrame, expected[i].lastFrame);
    EXPECT_EQ(got[i].speed(), expected[i].speed());
  }
}

TEST(Listener, HandsOutTheHitsOfTheUngatedScanWhateverTheBlocks) {
  for (const Stream& s : streams()) {
    SCOPED_TRACE(s.what);
    ReceiveParams params;
    params.payloadBits = static_cast<uint32_t>(s.bits);
    params.mode = s.mode;
    const std::vector<short>& frames = s.recording.frames;
    const int64_t count = static_cast<int64_t>(frames.size() / 2);
    std::vector<ScanHit> expected;
    ASSERT_EQ(scanRecording(frames.data(), count, 2, 48000, params, expected, nullptr, false),
              kResultOk);
    ASSERT_FALSE(expected.empty());  // the fixture holds beacons the scan hears
    // The whole buffer, gated.
    std::vector<ScanHit> gated;
    ScanState state;
    ASSERT_EQ(scanRecording(frames.data(), count, 2, 48000, params, gated, &state), kResultOk);
    expectSameHits(gated, expected);
    EXPECT_GT(state.stretchesGated, 0);  // the noise around the beacons is not decoded
    // Blocks of fixed sizes, and of random ones (seeded, printed); the gate
    // in one stage and in two, whichever this processor's default is.
    for (const int64_t block : {int64_t{7}, int64_t{4800}, int64_t{100003}, int64_t{-1}})
      for (const bool twoStages : {false, true}) {
        const uint32_t seed = 17;
        SCOPED_TRACE((block > 0 ? "block " + std::to_string(block)
                                : "random blocks, seed " + std::to_string(seed)) +
                     (twoStages ? ", two stages" : ", one stage"));
        std::mt19937 rng(seed);
        Listener listener;
        ASSERT_EQ(openListener(listener, 2, 48000, params), kResultOk);
        listener.scan.gate.twoStage = twoStages;
        std::vector<ScanHit> heard;
        std::vector<int64_t> fedWhenHeard;
        for (int64_t at = 0; at < count;) {
          const int64_t n =
              std::min(count - at, block > 0 ? block : 1 + static_cast<int64_t>(rng() % 20000));
          feedListener(listener, frames.data() + 2 * at, n, heard);
          at += n;
          fedWhenHeard.resize(heard.size(), at);
        }
        closeListener(listener, heard);
        fedWhenHeard.resize(heard.size(), count);
        expectSameHits(heard, expected);
        // A hit that ends well before the stream does (and before the next
        // hit starts) is handed out while the stream goes on: within four
        // beacon lengths, a second and the block that completes it.
        const int64_t latency =
            4 * listener.scan.stretchFrames + 48000 + (block > 0 ? block : 20000);
        for (size_t i = 0; i < heard.size(); ++i) {
          const int64_t next = i + 1 < heard.size() ? heard[i + 1].firstFrame : count;
          if (heard[i].lastFrame + latency < next) {
            EXPECT_LE(fedWhenHeard[i], heard[i].lastFrame + latency) << i;
          }
        }
      }
  }
}

// The attempts after the first pass run only where the gate's score is
// firm (furtherScore): a beacon from a sender whose clock runs fast, heard
// plainly, is heard as the ungated scan hears it, and on noise the
// stretches the gate lets through faintly run the first pass alone.
TEST(Listener, RunsTheAttemptsAfterTheFirstPassWhereThePilotsAreFirm) {
  Recording r = noiseRecording(8.0, 800.0f, 5);
  addScaled(r, beaconFrames(48000, 20, "777000", 0), 70000, 5, 1.008);
  ReceiveParams params;
  params.payloadBits = 20;
  const int64_t count = static_cast<int64_t>(r.frames.size() / 2);
  std::vector<ScanHit> expected;
  ASSERT_EQ(scanRecording(r.frames.data(), count, 2, 48000, params, expected, nullptr, false),
            kResultOk);
  ASSERT_EQ(expected.size(), 1u);
  Listener listener;
  ASSERT_EQ(openListener(listener, 2, 48000, params), kResultOk);
  std::vector<ScanHit> heard;
  feedListener(listener, r.frames.data(), count, heard);
  closeListener(listener, heard);
  expectSameHits(heard, expected);

  // Noise: some stretches pass the gate, fewer of them with a firm score;
  // only those run the attempts after the first pass.
  class Counter : public rx::EvidenceObserver {
   public:
    void observe(const rx::DecodeEvidence&, bool) override { ++tests; }
    std::atomic<int64_t> tests{0};  // stretches decode on several threads
  };
  const Recording noise = noiseRecording(30.0, 1500.0f, 8);
  int64_t tests[2] = {0, 0};
  for (int firm = 0; firm < 2; ++firm) {
    Counter counter;
    ReceiveParams watched = params;
    watched.observer = &counter;
    Listener l;
    ASSERT_EQ(openListener(l, 2, 48000, watched), kResultOk);
    if (firm == 0) l.scan.furtherScore = 1.0f;  // every stretch let through
    std::vector<ScanHit> none;
    feedListener(l, noise.frames.data(), static_cast<int64_t>(noise.frames.size() / 2), none);
    closeListener(l, none);
    EXPECT_TRUE(none.empty());
    tests[firm] = counter.tests;
  }
  EXPECT_GT(tests[0], 0);
  EXPECT_LT(tests[1], tests[0]);
}

TEST(Listener, DecodesNothingOnSilenceAndLittleOnNoise) {
  ReceiveParams params;
  params.payloadBits = 20;
  struct Case {
    const char* what;
    float sigma;
    double mostOpened;  // share of the regular stretches the gate may let through
  };
  const Case cases[] = {{"silence", 0.0f, 0.0}, {"white noise", 1500.0f, 0.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Recording r = noiseRecording(30.0, c.sigma, 8);
    Listener listener;
    ASSERT_EQ(openListener(listener, 2, 48000, params), kResultOk);
    std::vector<ScanHit> heard;
    feedListener(listener, r.frames.data(), static_cast<int64_t>(r.frames.size() / 2), heard);
    const int64_t regular = listener.scan.stretchCount;
    ASSERT_GT(regular, 100);
    EXPECT_LE(static_cast<double>(regular - listener.scan.stretchesGated) / regular, c.mostOpened);
    closeListener(listener, heard);
    EXPECT_TRUE(heard.empty());
  }
}

// A beacon that loops for a while completes only when it stops; while it
// sounds the listener tells it as heard, and hands it out once, when it
// stops: the scan's hit, never told before it was heard in three stretches,
// and no other code told on the way.
TEST(Listener, TellsALoopingBeaconWhileItSoundsAndHandsItOutWhenItStops) {
  ReceiveParams params;
  params.payloadBits = 20;
  Recording r = noiseRecording(14.0, 1000.0f, 2718);
  const int64_t start = 31111;
  const int loops = 9;
  r.add(beaconFrames(48000, 20, "123456", 0), start, loops);
  const int64_t count = static_cast<int64_t>(r.frames.size() / 2);
  std::vector<ScanHit> expected;
  ASSERT_EQ(scanRecording(r.frames.data(), count, 2, 48000, params, expected, nullptr, false),
            kResultOk);
  ASSERT_EQ(expected.size(), 1u) << describe(expected);
  const int64_t beacon = 40320;
  const int64_t stops = start + loops * beacon;
  ASSERT_NEAR(static_cast<double>(expected[0].lastFrame), static_cast<double>(stops), 4000.0);

  Listener listener;
  ASSERT_EQ(openListener(listener, 2, 48000, params), kResultOk);
  std::vector<ScanHit> completed;
  int64_t firstHeardAt = -1;  // frames fed when it was first told as heard
  int64_t completedAt = -1;
  for (int64_t at = 0; at < count;) {
    const int64_t n = std::min<int64_t>(count - at, 4800);
    feedListener(listener, r.frames.data() + 2 * at, n, completed);
    at += n;
    if (!completed.empty() && completedAt < 0) completedAt = at;
    std::vector<ScanHit> heard;
    heardListener(listener, heard);
    ASSERT_LE(heard.size(), 1u) << describe(heard);
    for (const ScanHit& h : heard) {
      EXPECT_EQ(std::memcmp(h.payload, expected[0].payload, 64), 0) << describe(heard);
      EXPECT_GE(h.stretches, kHeardStretches);
      if (firstHeardAt < 0) firstHeardAt = at;
    }
    if (completedAt >= 0) {
      EXPECT_TRUE(heard.empty()) << "told again after it was handed out";
    }
  }
  closeListener(listener, completed);
  expectSameHits(completed, expected);
  // Told while it sounds, within three beacon lengths and a second of its
  // start; handed out only after it stopped.
  ASSERT_GE(firstHeardAt, 0);
  EXPECT_LE(firstHeardAt, start + 3 * beacon + 48000);
  ASSERT_GE(completedAt, 0);  // it stops seven seconds before the stream ends
  EXPECT_GT(completedAt, stops);
  std::vector<ScanHit> after;
  heardListener(listener, after);
  EXPECT_TRUE(after.empty());
}

// The C interface: the hits of ScanBeaconBuffer, handed out through a
// buffer of one hit (the rest wait), 64-bit frame numbers.
TEST(ListenerExports, HandsOutTheHitsOfScanBeaconBuffer) {
  const Stream s = std::move(streams()[0]);
  const std::vector<short>& frames = s.recording.frames;
  const int count = static_cast<int>(frames.size() / 2);
  TonebeaconHit expected[8];
  int expectedCount = 0;
  ASSERT_EQ(ScanBeaconBuffer(frames.data(), count, 2, 48000, 20, 0, 0, expected, 8, &expectedCount),
            kResultOk);
  ASSERT_EQ(expectedCount, 2);
  TonebeaconListener* listener = nullptr;
  ASSERT_EQ(ListenerOpen(2, 48000, 20, 0, 0, &listener), kResultOk);
  ASSERT_NE(listener, nullptr);
  std::vector<TonebeaconStreamHit> heard;
  TonebeaconStreamHit hit;
  int got = -1;
  for (int at = 0; at < count; at += 4096) {
    ASSERT_EQ(
        ListenerFeed(listener, frames.data() + 2 * at, std::min(4096, count - at), &hit, 1, &got),
        kResultOk);
    if (got == 1) heard.push_back(hit);
  }
  do {
    ASSERT_EQ(ListenerFeed(listener, nullptr, 0, &hit, 1, &got), kResultOk);
    if (got == 1) heard.push_back(hit);
  } while (got > 0);
  // After the end: frames are refused, the end may be asked again.
  EXPECT_EQ(ListenerFeed(listener, frames.data(), 1, &hit, 1, &got), kResultInvalidArgument);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(ListenerFeed(listener, nullptr, 0, &hit, 1, &got), kResultOk);
  EXPECT_EQ(got, 0);
  ListenerClose(listener);
  ASSERT_EQ(heard.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(std::memcmp(heard[i].payload, expected[i].payload, 64), 0);
    EXPECT_EQ(heard[i].firstFrame, expected[i].firstFrame);
    EXPECT_EQ(heard[i].lastFrame, expected[i].lastFrame);
    EXPECT_EQ(heard[i].speed, expected[i].speed);
  }
}

TEST(ListenerExports, RefusesBadArguments) {
  TonebeaconListener* listener = reinterpret_cast<TonebeaconListener*>(0x1);
  struct Open {
    const char* what;
    int channels, rate, bits, mode;
    bool listenerNull;
  };
  const Open opens[] = {
      {"no channel", 0, 48000, 20, 0, false}, {"rate 32000", 2, 32000, 20, 0, false},
      {"12 bits", 2, 48000, 12, 0, false},    {"mode 3 at 48000", 2, 48000, 20, 3, false},
      {"mode 9", 2, 48000, 20, 9, false},     {"listener null", 2, 48000, 20, 0, true},
  };
  for (const Open& o : opens) {
    SCOPED_TRACE(o.what);
    listener = reinterpret_cast<TonebeaconListener*>(0x1);
    EXPECT_EQ(
        ListenerOpen(o.channels, o.rate, o.bits, o.mode, 0, o.listenerNull ? nullptr : &listener),
        kResultInvalidArgument);
    if (!o.listenerNull) {
      EXPECT_EQ(listener, nullptr);
    }
  }
  ASSERT_EQ(ListenerOpen(1, 44100, 8, 1, 1, &listener), kResultOk);
  const short frames[4] = {1, 2, 3, 4};
  TonebeaconStreamHit hits[2];
  struct Feed {
    const char* what;
    bool listenerNull, framesNull;
    int frameCount;
    bool hitsNull;
    int capacity;
    bool countNull;
  };
  const Feed feeds[] = {
      {"listener null", true, false, 4, false, 2, false},
      {"frames null with frames", false, true, 4, false, 2, false},
      {"negative frame count", false, false, -1, false, 2, false},
      {"hits null with a capacity", false, false, 4, true, 2, false},
      {"negative capacity", false, false, 4, false, -1, false},
      {"hit count null", false, false, 4, false, 2, true},
  };
  for (const Feed& f : feeds) {
    SCOPED_TRACE(f.what);
    int got = 7;
    EXPECT_EQ(ListenerFeed(f.listenerNull ? nullptr : listener, f.framesNull ? nullptr : frames,
                           f.frameCount, f.hitsNull ? nullptr : hits, f.capacity,
                           f.countNull ? nullptr : &got),
              kResultInvalidArgument);
    if (!f.countNull) {
      EXPECT_EQ(got, 0);
    }
  }
  struct Heard {
    const char* what;
    bool listenerNull, hitsNull;
    int capacity;
    bool countNull;
  };
  const Heard asks[] = {
      {"listener null", true, false, 2, false},
      {"hits null with a capacity", false, true, 2, false},
      {"negative capacity", false, false, -1, false},
      {"heard count null", false, false, 2, true},
  };
  for (const Heard& h : asks) {
    SCOPED_TRACE(std::string("ListenerHeard: ") + h.what);
    int heard = 7;
    EXPECT_EQ(ListenerHeard(h.listenerNull ? nullptr : listener, h.hitsNull ? nullptr : hits,
                            h.capacity, h.countNull ? nullptr : &heard),
              kResultInvalidArgument);
    if (!h.countNull) {
      EXPECT_EQ(heard, 0);
    }
  }
  // Nothing was fed by the refusals: the listener still takes frames.
  int got = 7;
  EXPECT_EQ(ListenerFeed(listener, frames, 4, nullptr, 0, &got), kResultOk);
  EXPECT_EQ(got, 0);
  got = 7;
  EXPECT_EQ(ListenerHeard(listener, nullptr, 0, &got), kResultOk);
  EXPECT_EQ(got, 0);
  ListenerClose(listener);
  ListenerClose(nullptr);
}

}  // namespace
}  // namespace tonebeacon
