// Every export of the shared library called from eight threads at once, each
// call's results against those of the same call made alone beforehand. Run
// as it is, under AddressSanitizer, and under ThreadSanitizer (make
// test-tsan), which reports any data race the calls have between them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tonebeacon.h"

namespace {

// Runs a list of library calls alone, then from several threads at once, and requires the same
// bytes both times. everyExport prepares the signals and returns Call objects, whose run packs the
// return code and outputs into an Outcome. The test keeps the outcomes of the lone runs, checks
// them with expected, and only then starts the threads, each of which stores its outcomes in its
// own element of together. They are compared after the joins, so the threads need no lock among
// themselves.
constexpr int kThreads = 8;

// A call's results as bytes: equal bytes, equal results.
using Outcome = std::vector<unsigned char>;

// Copies the object's bytes, so T has to be a plain value without padding: padding has no defined
// content and could make equal results differ. Floats are thereby compared by bit pattern, not by
// value.
template <class T>
void append(Outcome& out, const T& value) {
  const auto* p = reinterpret_cast<const unsigned char*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

void appendBytes(Outcome& out, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  out.insert(out.end(), p, p + size);
}

std::vector<short> beacon(int rate, unsigned bits, const char* code, int mode) {
  int count = 0;
  // The first call passes no buffer and only asks for the frame count. The second fills a buffer
  // of two shorts per frame, with the capacity again given in frames.
  EXPECT_EQ(CreateBeaconSamples(rate, 50.0f, bits, code, mode, nullptr, 0, &count), kResultOk);
  std::vector<short> frames(2 * static_cast<size_t>(count));
  EXPECT_EQ(CreateBeaconSamples(rate, 50.0f, bits, code, mode, frames.data(), count, &count),
            kResultOk);
  return frames;
}

// seconds of seeded noise on `channels` microphones, each hearing the
// beacons (stereo frames, looped from the given frame) with its own gains.
std::vector<short> recording(int rate, int channels, double seconds, uint32_t seed,
                             const std::vector<std::pair<const std::vector<short>*, int>>& parts) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 800.0f);
  const int64_t frames = static_cast<int64_t>(seconds * rate);
  std::vector<float> mix(static_cast<size_t>(frames * channels));
  for (float& v : mix) v = noise(rng);
  for (const auto& [b, first] : parts) {
    const int64_t length = static_cast<int64_t>(b->size() / 2);
    for (int c = 0; c < channels; ++c) {
      // Each microphone hears a different mixture of the two sides: channel 0 takes 0.3 of the
      // left and 0.9 of the right, channel 3 takes 0.75 and 0.45.
      const float left = 0.3f + 0.15f * static_cast<float>(c);
      const float right = 0.9f - 0.15f * static_cast<float>(c);
      for (int64_t t = first; t < frames; ++t) {
        // Loops the beacon to the end of the recording, so parts overlap once the later one has
        // begun. The beacon needs at least one frame, as length is the divisor.
        const int64_t j = (t - first) % length;
        mix[static_cast<size_t>(t * channels + c)] +=
            left * (*b)[static_cast<size_t>(2 * j)] + right * (*b)[static_cast<size_t>(2 * j + 1)];
      }
    }
  }
  std::vector<short> out(mix.size());
  for (size_t i = 0; i < mix.size(); ++i)
    out[i] = static_cast<short>(std::clamp(std::lround(mix[i]), -32768L, 32767L));
  return out;
}

std::string folder() {
  // Initialised once even if several threads arrive together, so they all get the same folder. An
  // empty path means that mkdtemp failed, which the test checks before it makes any call.
  static const std::string path = [] {
    // A writable string, because mkdtemp replaces the X characters in place.
    std::string pattern = (std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                          std::string("/tonebeacon_concurrency_XXXXXX");
    const char* made = mkdtemp(pattern.data());
    return made != nullptr ? std::string(made) : std::string();
  }();
  return path;
}

Outcome fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Outcome(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The threads share one list of these, so run may only read what it has captured and has to keep
// its outputs in locals or in the file of its slot.
struct Call {
  std::string name;
  // Makes the call; slot (0 .. kThreads) names what the call may own alone
  // (its file).
  std::function<Outcome(int slot)> run;
  // What the call alone must give, so that the comparison means something.
  std::function<bool(const Outcome&)> expected = [](const Outcome&) { return true; };
};

// The decodeFailed byte of a DecodeBeaconBuffer outcome, the hit count of a
// ScanBeaconBuffer one.
unsigned char decodeFailedOf(const Outcome& o) {
  // Skips the int return code and the 64 payload bytes, in the order in which decode appends them.
  // A change of that order has to be made here too.
  return o[sizeof(int) + 64];
}
int hitCountOf(const Outcome& o, int scan) {
  int count = 0;
  // One scan takes up its return code, its count and all eight hits, used or not, so the second
  // scan starts at a fixed offset. The count is copied out because the bytes there need not be
  // aligned for an int.
  const size_t at = static_cast<size_t>(scan) * (2 * sizeof(int) + 8 * sizeof(TonebeaconHit));
  std::memcpy(&count, o.data() + at + sizeof(int), sizeof count);
  return count;
}

std::vector<Call> everyExport() {
  // The signals are static because the calls refer to them after this function has returned. They
  // are built once, before the threads start, and only read from then on.
  static const std::vector<short> code20 = beacon(48000, 20, "123456", 0);
  static const std::vector<short> other20 = beacon(48000, 20, "654321", 0);
  static const std::vector<short> short8 = beacon(48000, 8, "Z", 1);
  static const std::vector<short> stereo = recording(48000, 2, 2.0, 11, {{&code20, 7000}});
  static const std::vector<short> four = recording(48000, 4, 2.0, 12, {{&code20, 3000}});
  static const std::vector<short> silence = recording(48000, 2, 1.2, 13, {});
  // The two beacons differ in length and mode, so each of the two scans below has one of its own
  // to find. The first keeps looping under the second from frame 64000 on.
  static const std::vector<short> twoCodes =
      recording(48000, 2, 2.6, 14, {{&short8, 0}, {&other20, 64000}});
  std::vector<Call> calls;
  calls.push_back({"getRecordTime", [](int) {
                     Outcome out;
                     // The unsupported 13 comes last on purpose for repeatability: it takes the
                     // last supported length of its thread, which is then 64 whatever the thread
                     // did before.
                     for (const int bits : {8, 16, 20, 24, 27, 32, 37, 64, 13})
                       for (const int mode : {0, 1, 2, 3, 4})
                         append(out, getRecordTime(bits, mode));
                     return out;
                   }});
  calls.push_back({"TonebeaconVersion", [](int) {
                     Outcome out;
                     const char* version = TonebeaconVersion();
                     appendBytes(out, version, std::strlen(version));
                     return out;
                   }});
  calls.push_back({"CreateBeacon", [](int slot) {
                     const std::string path = folder() + "/beacon" + std::to_string(slot) + ".wav";
                     Outcome out;
                     append(out, CreateBeacon(96000, 80.0f, 16, "4321", path.c_str(), 3));
                     const Outcome bytes = fileBytes(path);
                     out.insert(out.end(), bytes.begin(), bytes.end());
                     // Removed so that the next round cannot read an old file, and so that rmdir
                     // finds the folder empty at the end.
                     std::remove(path.c_str());
                     return out;
                   }});
  calls.push_back({"CreateBeaconSamples", [](int) {
                     Outcome out;
                     const std::vector<short> frames = beacon(44100, 27, "12345678", 1);
                     appendBytes(out, frames.data(), frames.size() * sizeof(short));
                     return out;
                   }});
  auto decode = [](const std::vector<short>& frames, int channels, unsigned char doppler) {
    // Captures the frames by reference to avoid copying a recording per call, so decode may only
    // be given signals that outlive the list, as the static ones do.
    return [&frames, channels, doppler](int) {
      unsigned char payload[64] = {};
      // Neither 0 nor 1, so a flag that was not written matches neither of the expected checks.
      unsigned char decodeFailed = 7;
      float speed = -1.0f;
      double levelDb = 1.0;
      Outcome out;
      append(out,
             DecodeBeaconBuffer(frames.data(), static_cast<int>(frames.size() / channels), channels,
                                48000, 20, 0, doppler, payload, &decodeFailed, &speed, &levelDb));
      appendBytes(out, payload, sizeof payload);
      append(out, decodeFailed);
      append(out, speed);
      append(out, levelDb);
      return out;
    };
  };
  auto decoded = [](const Outcome& o) { return decodeFailedOf(o) == 0; };
  calls.push_back({"DecodeBeaconBuffer, stereo", decode(stereo, 2, 0), decoded});
  calls.push_back(
      {"DecodeBeaconBuffer, four channels, Doppler search", decode(four, 4, 1), decoded});
  calls.push_back({"DecodeBeaconBuffer, nothing to hear", decode(silence, 2, 0),
                   [](const Outcome& o) { return decodeFailedOf(o) == 1; }});
  calls.push_back(
      {"ScanBeaconBuffer",
       [](int) {
         Outcome out;
         for (const auto& [bits, mode] : {std::pair{8, 1}, std::pair{20, 0}}) {
           TonebeaconHit hits[8];
           // Clears the unused entries and any padding too, since the whole array goes into the
           // outcome byte by byte.
           std::memset(hits, 0, sizeof hits);
           int count = -1;
           append(out, ScanBeaconBuffer(twoCodes.data(), static_cast<int>(twoCodes.size() / 2), 2,
                                        48000, bits, mode, 0, hits, 8, &count));
           append(out, count);
           appendBytes(out, hits, sizeof hits);
         }
         return out;
       },
       [](const Outcome& o) { return hitCountOf(o, 0) >= 1 && hitCountOf(o, 1) >= 1; }});
  calls.push_back({"RecordDecodeBeacon, no sound server", [](int) {
                     // The outputs start from odd but fixed values, so one that the call leaves
                     // alone gives the same bytes in each run.
                     unsigned char micMuted = 9, payload[64] = {}, decodeFailed = 9;
                     int rate = -2, bits = 20, channels = -2;
                     float speed = -1.0f;
                     double levelDb = 1.0;
                     Outcome out;
                     append(out,
                            RecordDecodeBeacon(0.2f, 0.0f, &micMuted, 0, 3, &rate, &bits, &channels,
                                               payload, &decodeFailed, 0, &speed, &levelDb));
                     append(out, micMuted);
                     append(out, rate);
                     append(out, bits);
                     append(out, channels);
                     appendBytes(out, payload, sizeof payload);
                     append(out, decodeFailed);
                     return out;
                   }});
  return calls;
}

// The environment is set before any thread exists, because setenv must not run while another
// thread reads it.
TEST(Concurrency, EveryExportFromEightThreadsGivesTheResultsOfOne) {
  // RecordDecodeBeacon must find no server, whatever the machine runs, and
  // keep to the server's backend (without a server it would try the
  // machine's ALSA devices, whatever they are).
  ::setenv("PULSE_SERVER", ("unix:" + folder() + "/no-server").c_str(), 1);
  ::setenv("TONEBEACON_BACKEND", "pulse", 1);
  ASSERT_FALSE(folder().empty());
  const std::vector<Call> calls = everyExport();
  std::vector<Outcome> alone;
  for (const Call& call : calls) {
    // Slot kThreads lies just past the threads' own 0 to 7, so the lone run has a file name of its
    // own.
    alone.push_back(call.run(kThreads));
    EXPECT_TRUE(call.expected(alone.back())) << call.name;
  }
  // Each thread makes every call twice, starting at a different one.
  constexpr int kRounds = 2;
  // Sized before the threads start, so the outer vector never moves and each thread changes only
  // its own element.
  std::vector<std::vector<Outcome>> together(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      std::vector<Outcome>& mine = together[static_cast<size_t>(t)];
      mine.resize(calls.size() * kRounds);
      for (size_t n = 0; n < calls.size() * kRounds; ++n) {
        // The offset makes different calls meet. With nine calls, thread 0 starts at call 0 and
        // thread 7 at call 7, wrapping round to call 0 at n = 2.
        const size_t c = (n + static_cast<size_t>(t)) % calls.size();
        mine[n] = calls[c].run(t);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (size_t n = 0; n < calls.size() * kRounds; ++n) {
      // Has to repeat the formula used in the threads, as it is what matches a stored outcome to
      // its call.
      const size_t c = (n + static_cast<size_t>(t)) % calls.size();
      // Compared inside EXPECT_TRUE so that a failure prints the name, thread and call number
      // rather than the contents of two byte vectors.
      EXPECT_TRUE(together[static_cast<size_t>(t)][n] == alone[c])
          << calls[c].name << ", thread " << t << ", call " << n;
    }
  }
  ::rmdir(folder().c_str());
}

}  // namespace
