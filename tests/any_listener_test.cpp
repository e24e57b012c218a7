// The streaming listener without settings: fed in blocks of any size, it
// hands out each beacon of any length and mode once, the hits the
// whole-buffer search without settings finds on the same frames, and it
// searches nothing where no gate passes.
#include "rx/any_listener.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "scan_recording.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

struct Sent {
  uint32_t bits;
  const char* code;
  int mode;
  int loops;
  double pauseSeconds;  // after it: noise, or silence where `silent`
  bool silent;
};

// A stream of beacons with pauses between them at rate, channels 1 or 2,
// in white noise of sigma (silences are digital zeros).
std::vector<short> sequence(int rate, int channels, const std::vector<Sent>& sent, float sigma,
                            uint32_t seed) {
  std::vector<std::vector<short>> beacons;
  int64_t total = rate / 2;
  for (const Sent& s : sent) {
    beacons.push_back(beaconFrames(rate, s.bits, s.code, s.mode));
    total += static_cast<int64_t>(beacons.back().size() / 2) * s.loops +
             static_cast<int64_t>(s.pauseSeconds * rate);
  }
  std::vector<short> frames(static_cast<size_t>(total * channels), 0);
  std::vector<bool> quiet(static_cast<size_t>(total), false);
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, sigma);
  int64_t at = rate / 2;
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::vector<short>& b = beacons[i];
    const int64_t length = static_cast<int64_t>(b.size() / 2);
    for (int64_t t = 0; t < length * sent[i].loops; ++t) {
      const int64_t j = t % length;
      const float left = b[2 * j], right = b[2 * j + 1];
      if (channels == 1) {
        frames[at + t] = static_cast<short>(std::lround(0.5f * left + 0.45f * right));
      } else {
        frames[2 * (at + t)] = static_cast<short>(std::lround(0.5f * left + 0.5f * right));
        frames[2 * (at + t) + 1] = static_cast<short>(std::lround(0.6f * left + 0.35f * right));
      }
    }
    at += length * sent[i].loops;
    const int64_t pause = static_cast<int64_t>(sent[i].pauseSeconds * rate);
    if (sent[i].silent) {
      for (int64_t t = at; t < at + pause; ++t) quiet[t] = true;
    }
    at += pause;
  }
  for (int64_t t = 0; t < total; ++t) {
    if (quiet[t]) continue;
    for (int c = 0; c < channels; ++c) {
      const long v = frames[t * channels + c] + std::lround(normal(rng));
      frames[t * channels + c] = static_cast<short>(std::clamp<long>(v, -32768, 32767));
    }
  }
  return frames;
}

// Everything the C interface hands out, the stream fed in blocks of chunk
// frames (0: all at once), then ended.
std::vector<TonebeaconListenerHit> listenAll(const std::vector<short>& frames, int channels,
                                             int rate, int64_t chunk, int bits = 0, int mode = -1) {
  TonebeaconListener* listener = nullptr;
  EXPECT_EQ(ListenerOpen(channels, rate, bits, mode, 0, &listener), kResultOk);
  std::vector<TonebeaconListenerHit> all;
  if (listener == nullptr) return all;
  const int64_t count = static_cast<int64_t>(frames.size()) / channels;
  if (chunk <= 0) chunk = count;
  TonebeaconListenerHit room[4];
  int got = 0;
  for (int64_t at = 0; at < count; at += chunk) {
    const int n = static_cast<int>(std::min(chunk, count - at));
    EXPECT_EQ(ListenerFeedAny(listener, frames.data() + at * channels, n, room, 4, &got),
              kResultOk);
    all.insert(all.end(), room, room + got);
  }
  do {
    EXPECT_EQ(ListenerFeedAny(listener, nullptr, 0, room, 4, &got), kResultOk);
    all.insert(all.end(), room, room + got);
  } while (got > 0);
  ListenerClose(listener);
  return all;
}

std::string text(const unsigned char* payload) {
  return std::string(reinterpret_cast<const char*>(payload),
                     strnlen(reinterpret_cast<const char*>(payload), 64));
}

std::string describe(const std::vector<AnyHit>& hits) {
  std::string s;
  for (const AnyHit& h : hits)
    s += std::to_string(h.payloadBits) + "b m" + std::to_string(h.mode) + " " +
         std::to_string(h.hit.firstFrame) + ".." + std::to_string(h.hit.lastFrame) + "; ";
  return s;
}

std::string describe(const std::vector<TonebeaconListenerHit>& hits) {
  std::string s;
  for (const TonebeaconListenerHit& h : hits)
    s += std::to_string(h.payloadBits) + "b m" + std::to_string(h.mode) + " " +
         std::to_string(h.firstFrame) + ".." + std::to_string(h.lastFrame) + "; ";
  return s;
}

int64_t beaconLength(int rate, uint32_t bits, int mode) {
  int count = 0;
  EXPECT_EQ(CreateBeaconSamples(rate, 0.5f, bits, bits == 8 ? "A" : "AB", mode, nullptr, 0, &count),
            kResultOk);
  return count;
}

struct Stream {
  const char* what;
  int rate;
  std::vector<Sent> sent;
  bool mono = true;  // also heard by one microphone
};

std::vector<Stream> streams() {
  return {
      {"48 kHz: four lengths in three modes, noise and silence between",
       48000,
       {{20, "123456", 0, 2, 1.2, false},
        {8, "Z", 1, 3, 0.8, true},
        {32, "ABCD", 2, 1, 1.5, false},
        {16, "OK", 0, 2, 0.6, false}}},
      {"48 kHz: two codes of different lengths, one after the other three times",
       48000,
       {{16, "OK", 0, 1, 0.7, false},
        {32, "ABCD", 0, 1, 0.7, false},
        {16, "OK", 0, 1, 0.7, false},
        {32, "ABCD", 0, 1, 0.7, false},
        {16, "OK", 0, 1, 0.7, false},
        {32, "ABCD", 0, 1, 1.0, false}},
       false},
      {"96 kHz: the high band between two low-band beacons",
       96000,
       {{24, "ABC", 0, 1, 1.0, false}, {32, "WXYZ", 3, 2, 0.9, true}, {8, "q", 1, 2, 1.0, false}}},
  };
}

// The hits of the C interface, fed in blocks of 1, 7, 4800 frames and all at
// once, are those of the whole-buffer search on the same frames: the same
// codes, lengths and modes in the same order, each sent beacon once, the
// frames within a quarter beacon of the search's.
TEST(AnyListener, HandsOutTheHitsOfTheWholeBufferSearchWhateverTheBlocks) {
  for (const Stream& s : streams()) {
    for (const int channels : {1, 2}) {
      if (channels == 1 && !s.mono) continue;
      SCOPED_TRACE(std::string(s.what) + ", " + std::to_string(channels) + " channel(s)");
      const std::vector<short> frames = sequence(s.rate, channels, s.sent, 200.0f, 7);
      const int64_t count = static_cast<int64_t>(frames.size()) / channels;
      std::vector<AnyHit> whole;
      ASSERT_EQ(anySearch(frames.data(), count, channels, s.rate, AnySearchParams{}, whole),
                kResultOk);
      // The search itself finds every beacon sent, once.
      ASSERT_EQ(whole.size(), s.sent.size()) << describe(whole);
      for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(whole[i].payloadBits, s.sent[i].bits);
        EXPECT_EQ(whole[i].mode, s.sent[i].mode);
      }
      for (const int64_t chunk : {int64_t{1}, int64_t{7}, int64_t{4800}, int64_t{0}}) {
        if (chunk == 1 && (s.rate != 48000 || channels != 2)) continue;  // the slowest, once
        SCOPED_TRACE("blocks of " + std::to_string(chunk));
        const std::vector<TonebeaconListenerHit> heard = listenAll(frames, channels, s.rate, chunk);
        ASSERT_EQ(heard.size(), whole.size()) << describe(heard) << " vs " << describe(whole);
        for (size_t i = 0; i < heard.size(); ++i) {
          const AnyHit& w = whole[i];
          EXPECT_EQ(std::memcmp(heard[i].payload, w.hit.payload, 64), 0);
          EXPECT_EQ(heard[i].payloadBits, static_cast<int>(w.payloadBits));
          EXPECT_EQ(heard[i].mode, w.mode);
          const int64_t quarter = beaconLength(s.rate, w.payloadBits, w.mode) / 4;
          EXPECT_NEAR(heard[i].firstFrame, w.hit.firstFrame, quarter);
          EXPECT_NEAR(heard[i].lastFrame, w.hit.lastFrame, quarter);
          EXPECT_GT(heard[i].evidenceMargin, 0.0f);
          EXPECT_TRUE(std::isfinite(heard[i].levelDb));
        }
      }
    }
  }
}

// A beacon looping for longer than the search window (three longest beacons)
// is heard while it plays, about two periods after it starts, and handed
// out once, when it stops, with the
// frames of the whole loop; the whole-buffer search gives the same one hit.
// Each frame of the loop is searched less than twice.
TEST(AnyListener, ALoopingBeaconIsHandedOutOnceWhenItStops) {
  const std::vector<short> frames =
      sequence(48000, 2, {{20, "424242", 0, 16, 1.0, false}}, 200.0f, 3);
  const int64_t count = static_cast<int64_t>(frames.size()) / 2;
  const int64_t length = beaconLength(48000, 20, 0);
  std::vector<AnyHit> whole;
  ASSERT_EQ(anySearch(frames.data(), count, 2, 48000, AnySearchParams{}, whole), kResultOk);
  ASSERT_EQ(whole.size(), 1u) << describe(whole);

  AnyListener l;
  AnySearchParams every;
  ASSERT_EQ(openAnyListener(l, 2, 48000, every), kResultOk);
  // Windows start on every gate's block grid.
  for (const AnyListener::Gate& g : l.gates) EXPECT_EQ(l.grid % g.gate.blockFrames, 0) << g.mode;
  std::vector<AnyHit> completed, heard;
  bool heardWhilePlaying = false;
  int64_t firstHeard = -1;  // frames fed when first heard
  for (int64_t at = 0; at < count; at += 4800) {
    feedAnyListener(l, frames.data() + at * 2, std::min<int64_t>(4800, count - at), completed);
    heard.clear();
    heardAnyListener(l, heard);
    if (!heard.empty() && firstHeard < 0) firstHeard = at + 4800;
    if (!heard.empty() && at < 24000 + 15 * length) {
      heardWhilePlaying = true;
      EXPECT_EQ(text(heard[0].hit.payload), text(whole[0].hit.payload));
    }
    EXPECT_TRUE(completed.empty() || at >= 24000 + 16 * length) << "handed out at " << at;
  }
  closeAnyListener(l, completed);
  EXPECT_TRUE(heardWhilePlaying);
  // Heard early, about two periods after its first pilots, long before its
  // window of three longest beacons closes.
  EXPECT_GT(firstHeard, 24000 + length);
  EXPECT_LT(firstHeard, 24000 + 3 * length + 9600) << "first heard after " << firstHeard;
  ASSERT_EQ(completed.size(), 1u) << describe(completed);
  EXPECT_EQ(std::memcmp(completed[0].hit.payload, whole[0].hit.payload, 64), 0);
  EXPECT_EQ(completed[0].payloadBits, 20u);
  EXPECT_EQ(completed[0].mode, 0);
  EXPECT_NEAR(completed[0].hit.firstFrame, 24000, length / 4);
  EXPECT_NEAR(completed[0].hit.lastFrame, 24000 + 16 * length - 1, length / 4);
  EXPECT_GT(l.stats.searches, 1);
  EXPECT_LT(l.stats.framesSearched, 2 * count);
}

// Nothing is searched where no gate passes: speech-like, music-like input
// and plain noise are searched only around the gates' passes, silence not at
// all; a beacon in the same noise is, over its own frames only.
TEST(AnyListener, SearchesNothingWhereNoGatePasses) {
  const int rate = 48000;
  const int64_t count = 12 * rate;
  std::mt19937 rng(21);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto noise = [&](float sigma) {
    std::vector<short> f(static_cast<size_t>(2 * count));
    for (short& v : f) v = static_cast<short>(std::lround(sigma * normal(rng)));
    return f;
  };
  // A voice: harmonics of a gliding 90..240 Hz fundamental up to 4 kHz, in
  // syllables of 4 Hz.
  auto speech = [&] {
    std::vector<short> f(static_cast<size_t>(2 * count));
    double phase = 0.0;
    for (int64_t t = 0; t < count; ++t) {
      const double s = static_cast<double>(t) / rate;
      const double f0 = 165.0 + 75.0 * std::sin(2.0 * M_PI * 0.3 * s);
      phase += 2.0 * M_PI * f0 / rate;
      const double envelope = std::max(0.0, std::sin(2.0 * M_PI * 4.0 * s));
      double v = 0.0;
      for (int h = 1; h * f0 < 4000.0; ++h) v += std::sin(h * phase) / h;
      const short x = static_cast<short>(std::lround(3000.0 * envelope * v + 50.0 * normal(rng)));
      f[2 * t] = x;
      f[2 * t + 1] = x;
    }
    return f;
  };
  // Music: three-note chords of the tempered scale, one every half second.
  auto music = [&] {
    std::vector<short> f(static_cast<size_t>(2 * count));
    std::uniform_int_distribution<int> note(-24, 24);
    int chord[3] = {0, 4, 7};
    for (int64_t t = 0; t < count; ++t) {
      if (t % (rate / 2) == 0) {
        const int root = note(rng);
        chord[0] = root;
        chord[1] = root + 4;
        chord[2] = root + 7;
      }
      const double s = static_cast<double>(t) / rate;
      double v = 0.0;
      for (const int n : chord) v += std::sin(2.0 * M_PI * 440.0 * std::pow(2.0, n / 12.0) * s);
      const short x = static_cast<short>(std::lround(4000.0 * v + 30.0 * normal(rng)));
      f[2 * t] = x;
      f[2 * t + 1] = static_cast<short>(x / 2);
    }
    return f;
  };
  // Noise passes a gate now and then (its thresholds sit below the
  // confidence test's), speech and music the audible modes' gates often:
  // each search lies around passes (at most the longest window per pass,
  // none without one).
  struct Kind {
    const char* what;
    std::vector<short> frames;
  };
  Kind kinds[] = {{"quiet noise", noise(30.0f)},
                  {"loud noise", noise(6000.0f)},
                  {"speech-like", speech()},
                  {"music-like", music()}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    AnyListener l;
    ASSERT_EQ(openAnyListener(l, 2, rate, AnySearchParams{}), kResultOk);
    std::vector<AnyHit> completed;
    feedAnyListener(l, k.frames.data(), count, completed);
    closeAnyListener(l, completed);
    EXPECT_TRUE(completed.empty()) << describe(completed);
    EXPECT_LE(l.stats.searches, l.stats.gatePasses);
    EXPECT_LE(l.stats.framesSearched, l.stats.gatePasses * l.windowFrames);
  }
  // Digital silence passes nothing and is searched nowhere.
  {
    const std::vector<short> silence(static_cast<size_t>(2 * count), 0);
    AnyListener l;
    ASSERT_EQ(openAnyListener(l, 2, rate, AnySearchParams{}), kResultOk);
    std::vector<AnyHit> completed;
    feedAnyListener(l, silence.data(), count, completed);
    closeAnyListener(l, completed);
    EXPECT_EQ(l.stats.gatePasses, 0);
    EXPECT_EQ(l.stats.searches, 0);
  }
  // The same quiet noise with one beacon: searched, not all of it.
  std::vector<short> frames = noise(30.0f);
  const std::vector<short> beacon = beaconFrames(rate, 16, "OK", 0);
  for (size_t i = 0; i < beacon.size(); ++i) frames[5 * rate * 2 + i] += beacon[i] / 2;
  AnyListener l;
  ASSERT_EQ(openAnyListener(l, 2, rate, AnySearchParams{}), kResultOk);
  std::vector<AnyHit> completed;
  feedAnyListener(l, frames.data(), count, completed);
  closeAnyListener(l, completed);
  ASSERT_EQ(completed.size(), 1u) << describe(completed);
  EXPECT_EQ(text(completed[0].hit.payload), "OK");
  EXPECT_GE(l.stats.searches, 1);
  EXPECT_LT(l.stats.framesSearched, count)
      << l.stats.searches << " searches, " << l.stats.gatePasses << " passes";
}

// The settings narrow a listener without settings as they narrow the search:
// a mode alone, a length alone; a listener of both tells its own settings.
TEST(AnyListener, NarrowedSettingsAndTheSettingsOfOneLength) {
  const std::vector<short> frames =
      sequence(48000, 2, {{16, "OK", 0, 2, 1.0, false}, {8, "Z", 1, 2, 1.0, false}}, 200.0f, 9);
  struct Case {
    int bits, mode;
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {0, -1, {"OK", "Z"}}, {0, 1, {"Z"}}, {16, -1, {"OK"}}, {16, 0, {"OK"}}, {8, 0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, mode " + std::to_string(c.mode));
    const std::vector<TonebeaconListenerHit> hits =
        listenAll(frames, 2, 48000, 4800, c.bits, c.mode);
    ASSERT_EQ(hits.size(), c.codes.size()) << describe(hits);
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(text(hits[i].payload), c.codes[i]);
      EXPECT_EQ(hits[i].payloadBits, c.codes[i] == "OK" ? 16 : 8);
      EXPECT_EQ(hits[i].mode, c.codes[i] == "OK" ? 0 : 1);
      // One length and mode: the gated scan, which measures no level or margin.
      EXPECT_EQ(std::isnan(hits[i].levelDb), c.bits != 0 && c.mode != -1);
    }
  }
}

// ListenerFeed and ListenerHeard on a listener without settings hand out the
// same hits, without their settings.
TEST(AnyListener, TheStreamHitExportsServeAListenerWithoutSettings) {
  const std::vector<short> frames = sequence(48000, 2, {{16, "OK", 0, 2, 1.0, false}}, 200.0f, 2);
  TonebeaconListener* l = nullptr;
  ASSERT_EQ(ListenerOpen(2, 48000, 0, -1, 0, &l), kResultOk);
  TonebeaconStreamHit room[2];
  int got = -1;
  ASSERT_EQ(ListenerFeed(l, frames.data(), static_cast<int>(frames.size() / 2), room, 2, &got),
            kResultOk);
  int total = got;
  ASSERT_EQ(ListenerFeed(l, nullptr, 0, room + total, 2 - total, &got), kResultOk);
  total += got;
  ASSERT_EQ(total, 1);
  EXPECT_EQ(text(room[0].payload), "OK");
  ASSERT_EQ(ListenerHeard(l, room, 2, &got), kResultOk);
  EXPECT_EQ(got, 0);
  ListenerClose(l);
}

// More channels than the search reads: the first four are kept and
// searched, the others ignored (nothing read beyond a frame).
TEST(AnyListener, ManyChannelsAreReadAsTheirFirstFour) {
  const std::vector<short> two = sequence(48000, 2, {{16, "OK", 0, 2, 1.0, false}}, 200.0f, 12);
  const int64_t count = static_cast<int64_t>(two.size() / 2);
  for (const int channels : {4, 7, 64}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    std::vector<short> many(static_cast<size_t>(count * channels), 0);
    for (int64_t t = 0; t < count; ++t) {
      many[t * channels] = two[2 * t];
      many[t * channels + 1] = two[2 * t + 1];
      // Beyond the fourth channel: loud noise that a search reading it would hear.
      for (int c = 4; c < channels; ++c)
        many[t * channels + c] = static_cast<short>((t * 7919 + c) % 20000 - 10000);
    }
    const std::vector<TonebeaconListenerHit> hits = listenAll(many, channels, 48000, 4800);
    ASSERT_EQ(hits.size(), 1u) << describe(hits);
    EXPECT_EQ(text(hits[0].payload), "OK");
    EXPECT_EQ(hits[0].payloadBits, 16);
  }
}

TEST(AnyListener, BadArguments) {
  TonebeaconListener* l = reinterpret_cast<TonebeaconListener*>(1);
  struct Open {
    int channels, rate, bits, mode;
  };
  for (const Open o :
       {Open{0, 48000, 0, -1}, Open{2, 12345, 0, -1}, Open{2, 48000, 13, -1}, Open{2, 48000, 0, 9},
        Open{2, 48000, 0, 3}, Open{2, 48000, -5, -1}, Open{2, 48000, 20, -2}}) {
    SCOPED_TRACE(std::to_string(o.channels) + " " + std::to_string(o.rate) + " " +
                 std::to_string(o.bits) + " " + std::to_string(o.mode));
    l = reinterpret_cast<TonebeaconListener*>(1);
    EXPECT_EQ(ListenerOpen(o.channels, o.rate, o.bits, o.mode, 0, &l), kResultInvalidArgument);
    EXPECT_EQ(l, nullptr);
  }
  EXPECT_EQ(ListenerOpen(2, 48000, 0, -1, 0, nullptr), kResultInvalidArgument);

  const std::vector<short> frames =
      sequence(48000, 2, {{8, "A", 1, 2, 0.5, false}, {8, "B", 1, 2, 0.5, false}}, 200.0f, 4);
  ASSERT_EQ(ListenerOpen(2, 48000, 0, -1, 0, &l), kResultOk);
  TonebeaconListenerHit room[2];
  int got = -7;
  EXPECT_EQ(ListenerFeedAny(nullptr, frames.data(), 10, room, 2, &got), kResultInvalidArgument);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(ListenerFeedAny(l, frames.data(), -1, room, 2, &got), kResultInvalidArgument);
  EXPECT_EQ(ListenerFeedAny(l, nullptr, 5, room, 2, &got), kResultInvalidArgument);
  EXPECT_EQ(ListenerFeedAny(l, frames.data(), 10, nullptr, 2, &got), kResultInvalidArgument);
  EXPECT_EQ(ListenerFeedAny(l, frames.data(), 10, room, -1, &got), kResultInvalidArgument);
  EXPECT_EQ(ListenerFeedAny(l, frames.data(), 10, room, 2, nullptr), kResultInvalidArgument);
  EXPECT_EQ(ListenerHeardAny(l, nullptr, 1, &got), kResultInvalidArgument);
  EXPECT_EQ(ListenerHeardAny(l, room, 1, nullptr), kResultInvalidArgument);
  EXPECT_EQ(ListenerHeardAny(nullptr, room, 1, &got), kResultInvalidArgument);
  // Room for none: the hits wait, nothing is written, the next calls hand
  // them out one at a time.
  TonebeaconListenerHit guard[2];
  std::memset(guard, 0x5a, sizeof guard);
  ASSERT_EQ(ListenerFeedAny(l, frames.data(), static_cast<int>(frames.size() / 2), guard, 0, &got),
            kResultOk);
  EXPECT_EQ(got, 0);
  ASSERT_EQ(ListenerFeedAny(l, nullptr, 0, guard, 0, &got), kResultOk);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(guard[0].payload[0], 0x5a);
  std::vector<std::string> codes;
  do {
    ASSERT_EQ(ListenerFeedAny(l, nullptr, 0, room, 1, &got), kResultOk);
    if (got == 1) codes.push_back(text(room[0].payload));
  } while (got > 0);
  EXPECT_EQ(codes, (std::vector<std::string>{"A", "B"}));
  // Frames after the end are refused.
  EXPECT_EQ(ListenerFeedAny(l, frames.data(), 10, room, 2, &got), kResultInvalidArgument);
  EXPECT_EQ(got, 0);
  ListenerClose(l);
  ListenerClose(nullptr);
}

}  // namespace
}  // namespace tonebeacon
