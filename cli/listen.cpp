// tonebeacon listen: records from the capture device and decodes a beacon.
// Without --bits it searches every length (and without --mode every mode)
// in the recording and reports the latest beacon heard with its settings.
// --watch holds one capture stream open and feeds every frame once: to the
// streaming listener for the length and mode given, else to the listener
// without settings (each mode's pilot gate on every frame, the search of
// every setting only around where one passed).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/live.h"
#include "capture/platform/pulse.h"
#include "cli/commands.h"
#include "codec/codec.h"
#include "messages/messages.h"
#include "rx/any_listener.h"
#include "rx/any_search.h"
#include "rx/listener.h"
#include "tonebeacon.h"

namespace tonebeacon::cli {

namespace {

volatile std::sig_atomic_t gInterrupted = 0;

void onInterrupt(int signal) {
  gInterrupted = 1;
  std::signal(signal, SIG_DFL);  // a second one ends the process at once
}

// A bar on standard error that fills over the listening time, cleared when
// the time is up or the recording ends.
class ProgressBar {
 public:
  explicit ProgressBar(double seconds) : seconds_(seconds) {
    if (::isatty(STDERR_FILENO) == 0 || !(seconds > 0.0)) return;
    thread_ = std::thread([this] { run(); });
  }
  ~ProgressBar() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    constexpr int kWidth = 30;
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (elapsed >= seconds_) break;
      const int filled = static_cast<int>(kWidth * elapsed / seconds_);
      std::fprintf(stderr, "\rlistening [%s%s] %.1f/%.1f s", std::string(filled, '#').c_str(),
                   std::string(kWidth - filled, '.').c_str(), elapsed, seconds_);
      std::fflush(stderr);
      changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
    }
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }

  double seconds_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
};

struct ListenOptions {
  std::string bitsText;                  // empty: every length
  std::string modeText;                  // empty: mode 0 with --bits, else every mode
  int bits = 0;                          // 0: every length
  int mode = 0;                          // -1: every mode the capture rate carries
  bool any = false;                      // the search without settings
  std::vector<std::string> secondsText;  // empty: 1.5 beacon lengths
  float seconds[2] = {0.0f, 0.0f};
  bool doppler = false;
  bool unmute = false;
  bool watch = false;
  bool json = false;
  bool quiet = false;
  std::string input;  // empty: PULSE_SOURCE, else the library's choice
};

// A listening time from the text, or NAN.
float secondsValue(const std::string& text) {
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  return !text.empty() && *end == '\0' ? v : NAN;
}

// The longest beacon the options search: the one length and mode asked, or
// the longest of every length (and mode) searched.
float longestBeacon(const ListenOptions& o) {
  if (!o.any) return getRecordTime(o.bits, o.mode);
  float longest = 0.0f;
  for (const PayloadLayout& layout : kPayloadLayouts) {
    if (o.bits != 0 && layout.payloadBits != static_cast<uint32_t>(o.bits)) continue;
    for (const ModeEntry& m : kModes) {
      if (o.mode >= 0 && m.mode != o.mode) continue;
      longest = std::max(longest, getRecordTime(static_cast<int>(layout.payloadBits), m.mode));
    }
  }
  return longest;
}

void validate(ListenOptions& o) {
  o.bits = o.bitsText.empty() ? 0 : static_cast<int>(payloadBitsOption(o.bitsText));
  try {
    // The recording's rate decides about mode 3.
    o.mode = !o.modeText.empty() ? modeOption(o.modeText) : o.bits != 0 ? 0 : -1;
  } catch (const UsageError&) {
    throw UsageError{"--mode " + o.modeText + " is not supported; use " + supportedModesText() +
                     " (3 needs a capture device at 96000 Hz)"};
  }
  o.any = o.bits == 0 || o.mode < 0;
  if (o.secondsText.empty()) {
    // 1.5 beacon lengths, two thirds then one third (1.0 + 0.5 s for a beacon of 1 s).
    const float total = std::min(10.0f, 1.5f * longestBeacon(o));
    o.seconds[0] = std::min(5.0f, std::ceil(total * 2000.0f / 3.0f) / 1000.0f);
    o.seconds[1] = std::min(5.0f, std::ceil((total - o.seconds[0]) * 1000.0f) / 1000.0f);
    if (o.seconds[1] < 0.0f) o.seconds[1] = 0.0f;
    return;
  }
  const float a = secondsValue(o.secondsText.at(0));
  const float b = secondsValue(o.secondsText.at(1));
  if (!(a >= 0.0f && a <= 5.0f && b >= 0.0f && b <= 5.0f && a + b > 0.0f)) {
    throw UsageError{"--seconds " + o.secondsText[0] + " " + o.secondsText[1] +
                     " is not supported; use two durations from 0 to 5 s with a sum above 0"};
  }
  // The receiver keeps the last beacon length of the recording: a shorter
  // one cannot hold a whole beacon.
  const float beacon = longestBeacon(o);
  if (a + b < beacon && !o.any) {
    char text[240];
    std::snprintf(text, sizeof text,
                  "--seconds %s %s records %g s, shorter than one beacon (%g s for --bits %d "
                  "--mode %d); use a sum of at least %g s, better %g",
                  o.secondsText[0].c_str(), o.secondsText[1].c_str(), static_cast<double>(a + b),
                  static_cast<double>(beacon), o.bits, o.mode, static_cast<double>(beacon),
                  std::ceil(1.5 * beacon * 100.0) / 100.0);
    throw UsageError{text};
  }
  o.seconds[0] = a;
  o.seconds[1] = b;
}

// The time now in ISO 8601, UTC, to the millisecond: 2026-05-04T12:30:05.250Z.
std::string isoTimeNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03ldZ", text, ms);
  return full;
}

struct Round {
  int result = 0;
  int sampleRate = 0;
  int channels = 0;
  unsigned char payload[64] = {};
  unsigned char decodeFailed = 1;
  unsigned char micMuted = 0;
  float speed = 0.0f;
  double levelDb = std::nan("");
  // What the capture side saw, to name a cause.
  CaptureCause cause = CaptureCause::kNone;
  platform::HResult initResult = platform::kSOk;
  platform::HResult captureResult = platform::kSOk;
  int64_t framesReceived = 0;
  int64_t framesAsked = 0;
  int captureRate = 0;
  int64_t stallLimitMs = 0;
  std::string input;  // the endpoint recorded from, or the one named
  int heardBits = 0;  // the settings of the beacon decoded (the ones asked, or the search's)
  int heardMode = 0;
  std::string diagnosis;  // a beacon of other settings the narrowed listen did not hear
};

// The frames a recording delivered, copied by the capture observer.
struct Heard {
  std::vector<int16_t> frames;
  int rate = 0;
  int channels = 0;
};

void keepFrames(const AudioCapture& c, int totalMs, Heard& heard) {
  heard.rate = c.sampleRate;
  heard.channels = c.channelCount;
  heard.frames.clear();
  if (!c.buffer || c.channelCount < 1 || c.sampleRate <= 0) return;
  const int64_t asked = static_cast<int64_t>(totalMs * 0.001 * c.sampleRate);
  const int64_t held = c.byteCount / (2 * int64_t{c.channelCount});
  const int64_t count = std::min(asked, held);
  heard.frames.resize(static_cast<size_t>(count * c.channelCount));
  std::memcpy(heard.frames.data(), c.buffer.get(), heard.frames.size() * sizeof(int16_t));
}

// The search without settings on a recording: the latest beacon heard.
// False when none.
bool searchHeard(const Heard& heard, int bits, int mode, bool doppler, AnyHit& latest,
                 int& result) {
  result = kResultOk;
  if (heard.frames.empty() || heard.channels < 1) return false;
  AnySearchParams params;
  params.payloadBits = static_cast<uint32_t>(bits);
  params.mode = mode;
  params.dopplerSearch = doppler;
  const int used = std::min(heard.channels, kMaxChannels);
  std::vector<int16_t> first;
  const int16_t* frames = heard.frames.data();
  const int64_t count = static_cast<int64_t>(heard.frames.size()) / heard.channels;
  if (used != heard.channels) {
    first.resize(static_cast<size_t>(count * used));
    for (int64_t t = 0; t < count; ++t)
      std::copy_n(frames + t * heard.channels, used, first.data() + t * used);
    frames = first.data();
  }
  std::vector<AnyHit> hits;
  result = anySearch(frames, count, used, heard.rate, params, hits);
  if (result != kResultOk || hits.empty()) return false;
  latest = hits.front();
  for (const AnyHit& h : hits) {
    if (h.hit.lastFrame >= latest.hit.lastFrame) latest = h;
  }
  return true;
}

// One line naming why a round recorded less than it asked for, or empty
// when it did not.
std::string causeOf(const Round& r) {
  using namespace platform;
  char text[300];
  const double rate = r.captureRate > 0 ? r.captureRate : 1;
  const double got = static_cast<double>(r.framesReceived) / rate;
  const double asked = static_cast<double>(r.framesAsked) / rate;
  switch (r.cause) {
    case CaptureCause::kNone: return "";
    case CaptureCause::kNoServer: return soundServerError(r.initResult);
    case CaptureCause::kNotAnswering:
      return "the sound server did not answer while the recording was set up; it may be stalled";
    case CaptureCause::kNoInput:
      return "--input " + r.input +
             " is not an input of the sound server (tonebeacon devices lists them)";
    case CaptureCause::kSetupFailed:
      std::snprintf(text, sizeof text, "nothing was recorded from the capture device (error 0x%x)",
                    static_cast<unsigned>(failed(r.initResult) ? r.initResult : r.captureResult));
      return text;
    case CaptureCause::kWentAway:
      std::snprintf(text, sizeof text,
                    "the capture device or the sound server went away after %.1f s of %.1f s "
                    "(error 0x%x)",
                    got, asked, static_cast<unsigned>(r.captureResult));
      return text;
    case CaptureCause::kStalled:
      std::snprintf(text, sizeof text,
                    "the capture device delivered %.1f s of %.1f s, then nothing for %.1f s; it "
                    "may be suspended or stalled",
                    got, asked, static_cast<double>(r.stallLimitMs) / 1000.0);
      return text;
    case CaptureCause::kShort:
      std::snprintf(text, sizeof text,
                    "the capture device delivered %.1f s of %.1f s in %.1f s; it runs slower than "
                    "real time",
                    got, asked, asked + kAbsoluteAllowanceMs / 1000.0);
      return text;
  }
  return "";
}

// One line naming a capture rate that cannot carry the beacon, or empty.
// It comes before the other causes: a capture refused for its rate
// delivers nothing, which is not a stalled device.
std::string rateCause(const ListenOptions& o, const Round& r) {
  if (r.result != kResultInvalidArgument) return "";
  char text[160];
  const ModeEntry* mode = findMode(o.mode);
  if (mode != nullptr && mode->highBand && !isModeCarriedAt(r.sampleRate, o.mode)) {
    std::snprintf(text, sizeof text,
                  "mode 3 needs a recording at 96000 Hz; the capture device gave %d Hz",
                  r.sampleRate);
  } else {
    std::snprintf(text, sizeof text,
                  "a recording at %d Hz cannot be decoded; the capture device must run at "
                  "%s Hz",
                  r.sampleRate, supportedRatesText().c_str());
  }
  return text;
}

// A cause that a sound server coming back may cure: --watch waits it out.
bool passes(CaptureCause cause) {
  return cause == CaptureCause::kNoServer || cause == CaptureCause::kNotAnswering ||
         cause == CaptureCause::kWentAway || cause == CaptureCause::kStalled ||
         cause == CaptureCause::kShort || cause == CaptureCause::kSetupFailed;
}

// Prints one result; returns its exit status (0 decoded, 1 not, 2 error).
int report(const ListenOptions& o, const Round& r) {
  std::string error = rateCause(o, r);
  if (error.empty()) error = causeOf(r);
  const bool decoded =
      error.empty() && r.result == kResultOk && r.sampleRate > 0 && r.decodeFailed == 0;
  if (!error.empty()) {
  } else if (r.result == kResultOk && r.sampleRate == -1) {
    error = "no capture device found";
  } else if (r.result == kResultNoAudio) {
    error = "nothing was recorded from the capture device";
  } else if (r.result == kResultOutOfMemory) {
    error = "memory ran out";
  } else if (r.result != kResultOk) {
    error = "recording failed with result " + std::to_string(r.result);
  }
  if (r.micMuted != 0) {
    std::fprintf(stderr, "tonebeacon: the capture device is muted (--unmute unmutes it)\n");
  }

  DecodeOutcome outcome;
  outcome.ok = error.empty();
  outcome.decoded = decoded;
  outcome.payload = payloadText(r.payload, r.heardBits);
  outcome.speed = r.speed;
  outcome.levelDb = r.levelDb;
  outcome.sampleRate = r.sampleRate;
  outcome.channels = r.channels;
  outcome.result = r.result;
  outcome.error = error;
  // A recording that failed has nothing usable in it, whatever the flow did with it.
  if (!error.empty() && outcome.result == kResultOk) outcome.result = kResultNoAudio;
  if (o.json) {
    std::string json = outcomeJson(outcome, o.doppler, nullptr);
    // Watching: when each result came, first in its object.
    if (o.watch) json.insert(1, "\"time\": \"" + isoTimeNow() + "\", ");
    // The settings of the beacon decoded, and what a narrowed listen missed.
    // They go before the recording's fields, which end the object as they always have.
    std::string settings =
        ", \"bits\": " + (decoded ? std::to_string(r.heardBits) : std::string("null"));
    settings += ", \"mode\": " + (decoded ? std::to_string(r.heardMode) : std::string("null"));
    settings += ", \"diagnosis\": " +
                (r.diagnosis.empty() ? std::string("null") : jsonString(r.diagnosis, false));
    // A listen with --bits that failed without a word to say prints the
    // object it always printed.
    const size_t at = json.find(", \"sampleRate\": ");
    if (decoded || o.any || !r.diagnosis.empty())
      json.insert(at != std::string::npos ? at : json.size() - 1, settings);
    std::printf("%s\n", json.c_str());
  } else if (outcome.ok) {
    std::string line = outcomeText(outcome, r.heardBits, o.doppler);
    if (decoded && o.any)
      line +=
          " (" + std::to_string(r.heardBits) + " bits, mode " + std::to_string(r.heardMode) + ")";
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  if (!r.diagnosis.empty()) std::fprintf(stderr, "tonebeacon: %s\n", r.diagnosis.c_str());
  if (!error.empty()) {
    std::fprintf(stderr, "tonebeacon: %s\n", error.c_str());
    return 2;
  }
  return decoded ? 0 : 1;
}

// ---- --watch: one capture stream held open, every frame fed once ----------

// A beacon already told: the same code and settings heard again over frames
// that meet its own (give or take slack frames) is the same beacon.
struct Told {
  unsigned char payload[64];
  int bits = 0;
  int mode = 0;
  int64_t first = 0;
  int64_t last = 0;
};

// True, and the beacon told widened, when the hit is one already told;
// else it is added.
bool toldBefore(std::vector<Told>& told, const unsigned char* payload, int bits, int mode,
                int64_t first, int64_t last, int64_t slack) {
  for (Told& t : told) {
    if (t.bits != bits || t.mode != mode || std::memcmp(t.payload, payload, 64) != 0) continue;
    if (first > t.last + slack || last + slack < t.first) continue;
    t.first = std::min(t.first, first);
    t.last = std::max(t.last, last);
    return true;
  }
  Told t;
  std::memcpy(t.payload, payload, 64);
  t.bits = bits;
  t.mode = mode;
  t.first = first;
  t.last = last;
  told.push_back(t);
  return false;
}

// Chooses the input as a single listen does, applies --unmute and opens and
// starts a 16-bit stream at the input's own rate and channel count (the
// unprocessed one). False with r's cause, result and rate set when it cannot.
bool openLiveInput(const ListenOptions& o, LiveCapture& in, Round& r, bool& muted) {
  LiveStatus status;
  const bool opened = openLiveCapture(platform::pulseBackend(), o.input, o.unmute, in, status);
  muted = in.muted;
  r.input = in.id.empty() ? o.input : in.id;
  r.cause = status.cause;
  r.initResult = status.result;
  if (status.noEndpoint) r.sampleRate = -1;  // told by report: no capture device
  if (in.rate > 0) {
    r.sampleRate = in.rate;
    r.channels = in.channels;
    r.captureRate = in.rate;
  }
  if (!opened) return false;
  r.stallLimitMs = in.stallLimitMs;
  return true;
}

// What --watch feeds: a listener for the length and mode given, or, for
// the search of every setting, the listener without settings (each frame
// through the modes' pilot gates once, searched only where one passed).
// The frames of the last round and two longest beacons are kept for the
// level of a round where nothing was heard.
struct WatchFeed {
  bool any = false;
  Listener listener;
  AnyListener anyListener;
  std::vector<int16_t> kept;  // the frames [keptStart, framesSeen)
  int64_t keptStart = 0;
  int64_t framesSeen = 0;
  int64_t beaconFrames = 0;  // the longest beacon searched
};

// The level of the last beacon length of what was recorded, as a decode of
// the length asked (20 bits without one) in the mode asked (else the first
// the rate carries) sees it.
double recentLevel(const ListenOptions& o, const WatchFeed& feed, int rate, int channels) {
  const int64_t held = static_cast<int64_t>(feed.kept.size()) / channels;
  const int64_t count = std::min(held, feed.beaconFrames);
  if (count <= 0) return std::nan("");
  int levelMode = o.mode;
  for (const ModeEntry& m : kModes) {
    if (levelMode < 0 && isModeCarriedAt(rate, m.mode)) levelMode = m.mode;
  }
  unsigned char payload[64] = {};
  unsigned char failed = 1;
  float speed = 0.0f;
  double level = std::nan("");
  DecodeBeaconBuffer(feed.kept.data() + (held - count) * channels, static_cast<int>(count),
                     channels, rate, o.bits != 0 ? o.bits : 20, std::max(levelMode, 0), 0, payload,
                     &failed, &speed, &level);
  return level;
}

// --watch: frames fed as they come, each beacon told once, when it is first
// heard for sure or when it completes; a round (the listening time) in which
// nothing was heard tells "not decoded" and the level. Returns the exit status.
int watch(const ListenOptions& o) {
  bool anyTold = false;
  bool mutedTold = false;
  Outage outage;
  const int64_t roundMs = durationMilliseconds(o.seconds[0]) + durationMilliseconds(o.seconds[1]);
  while (gInterrupted == 0) {
    Round r;
    r.heardBits = o.bits;
    r.heardMode = o.mode;
    LiveCapture in;
    bool muted = false;
    const bool opened = openLiveInput(o, in, r, muted);
    if (!opened && r.sampleRate != -1 && passes(r.cause)) {
      outage.begin(causeOf(r), "listening again when it is back");
      outage.pause(gInterrupted);
      continue;
    }
    if (opened) {
      WatchFeed feed;
      feed.any = o.any;
      ListenOptions chosen = o;
      chosen.mode = o.mode;
      feed.beaconFrames =
          static_cast<int64_t>(std::ceil(longestBeacon(chosen) * static_cast<float>(in.rate)));
      if (o.any) {
        AnySearchParams params;
        params.payloadBits = static_cast<uint32_t>(o.bits);
        params.mode = o.mode;
        params.dopplerSearch = o.doppler;
        r.result =
            openAnyListener(feed.anyListener, std::min(in.channels, kMaxChannels), in.rate, params);
      } else {
        ReceiveParams params;
        params.payloadBits = static_cast<uint32_t>(o.bits);
        params.mode = o.mode;
        params.dopplerSearch = o.doppler;
        r.result =
            openListener(feed.listener, std::min(in.channels, kMaxChannels), in.rate, params);
      }
      if (r.result != kResultOk) {
        outage.end("listening again");
        return report(o, r);  // a rate that cannot carry the mode: no outage
      }
      if (muted && !mutedTold) {
        std::fprintf(stderr, "tonebeacon: the capture device is muted (--unmute unmutes it)\n");
        mutedTold = true;
      }
      const int used = std::min(in.channels, kMaxChannels);
      const int64_t roundFrames = std::max<int64_t>(1, roundMs * in.rate / 1000);
      std::vector<Told> told;
      int64_t roundStart = 0;
      int toldInRound = 0;
      bool sounding = false;  // a beacon told is still heard
      // Tells each beacon not told before.
      auto tell = [&](const unsigned char* payload, int bits, int mode, int64_t first, int64_t last,
                      float speed) {
        if (toldBefore(told, payload, bits, mode, first, last, feed.beaconFrames)) return;
        Round hit;
        hit.result = kResultOk;
        hit.sampleRate = in.rate;
        hit.channels = in.channels;
        std::memcpy(hit.payload, payload, sizeof hit.payload);
        hit.decodeFailed = 0;
        hit.speed = speed;
        hit.heardBits = bits;
        hit.heardMode = mode;
        report(o, hit);
        anyTold = true;
        ++toldInRound;
      };
      auto tellListened = [&](const std::vector<ScanHit>& hits) {
        for (const ScanHit& h : hits)
          tell(h.payload, o.bits, o.mode, h.firstFrame, h.lastFrame, h.speed());
      };
      auto tellAny = [&](const std::vector<AnyHit>& hits) {
        for (const AnyHit& h : hits)
          tell(h.hit.payload, static_cast<int>(h.payloadBits), h.mode, h.hit.firstFrame,
               h.hit.lastFrame, h.hit.speed());
      };
      std::vector<AnyHit> anyCompleted;
      std::vector<int16_t> packet;
      std::vector<int16_t> block;
      std::vector<ScanHit> completed;
      while (gInterrupted == 0) {
        packet.clear();
        LiveStatus status;
        if (!readLiveCapture(in, platform::Clock::now() + std::chrono::milliseconds(100), packet,
                             status)) {
          r.cause = status.cause;
          r.captureResult = status.result;
          break;
        }
        if (packet.empty()) continue;
        // The outage, if one was on, ends with the first frames (a stream
        // that opens and stalls is part of it).
        outage.end("listening again");
        const int64_t n = static_cast<int64_t>(packet.size()) / in.channels;
        block.resize(static_cast<size_t>(n * used));
        for (int64_t t = 0; t < n; ++t) {
          for (int c = 0; c < used; ++c) block[t * used + c] = packet[t * in.channels + c];
        }
        // The frames of the last round and the longest beacon before it.
        feed.kept.insert(feed.kept.end(), block.begin(), block.end());
        feed.framesSeen += n;
        const int64_t keep = roundFrames + 2 * feed.beaconFrames;
        if (static_cast<int64_t>(feed.kept.size()) / used > 2 * keep) {
          feed.kept.erase(feed.kept.begin(), feed.kept.end() - keep * used);
        }
        if (feed.any) {
          anyCompleted.clear();
          feedAnyListener(feed.anyListener, block.data(), n, anyCompleted);
          tellAny(anyCompleted);
          std::vector<AnyHit> heard;
          heardAnyListener(feed.anyListener, heard);
          tellAny(heard);
          // A beacon told in this round may still sound; a window whose
          // pilots passed is still to be searched.
          sounding = !heard.empty() || !anyCompleted.empty() || feed.anyListener.windowStart >= 0;
        } else {
          completed.clear();
          feedListener(feed.listener, block.data(), n, completed);
          tellListened(completed);
          std::vector<ScanHit> heard;
          heardListener(feed.listener, heard);
          tellListened(heard);
          sounding = !heard.empty();
        }
        if (feed.framesSeen - roundStart < roundFrames) continue;
        roundStart = feed.framesSeen;
        if (toldInRound == 0 && !sounding) {
          Round none;
          none.result = kResultOk;
          none.sampleRate = in.rate;
          none.channels = in.channels;
          none.decodeFailed = 1;
          none.levelDb = recentLevel(o, feed, in.rate, used);
          report(o, none);
        }
        toldInRound = 0;
      }
      // The end of the stream (an outage or an interruption): the beacons
      // heard in its last frames.
      if (feed.any) {
        anyCompleted.clear();
        closeAnyListener(feed.anyListener, anyCompleted);
        tellAny(anyCompleted);
      } else {
        completed.clear();
        closeListener(feed.listener, completed);
        tellListened(completed);
      }
      in.stream.reset();
      if (gInterrupted != 0) break;
      r.framesReceived = feed.framesSeen - roundStart;
      r.framesAsked = roundFrames;
      outage.begin(causeOf(r), "listening again when it is back");
      outage.pause(gInterrupted);
      continue;
    }
    // No capture device, no such input: an error, as for a single listen.
    outage.end("listening again");
    return report(o, r);
  }
  return anyTold ? 0 : 1;
}

}  // namespace

Command addListenCommand(CLI::App& app) {
  auto options = std::make_shared<ListenOptions>();
  CLI::App* cmd = app.add_subcommand("listen", "Record from the capture device and decode");
  cmd->add_option("--bits", options->bitsText,
                  kBitsHelp + " (default: every length; --bits alone means mode 0)");
  cmd->add_option("--mode", options->modeText,
                  kModeHelp +
                      " (default: 0 with --bits, else every mode the device's rate "
                      "carries)");
  cmd->add_option("--seconds", options->secondsText,
                  "The two listening times in seconds, each 0..5; a recording lasts their sum "
                  "(default: 1.5 beacon lengths)")
      ->expected(2)
      ->option_text("A B");
  cmd->add_option("--input,--device", options->input,
                  "The input (a source, as tonebeacon devices lists it; default: PULSE_SOURCE, "
                  "else the last digital input, else the default one)")
      ->type_name("NAME");
  cmd->add_flag("--doppler", options->doppler, "Search for a Doppler shift");
  cmd->add_flag("--unmute", options->unmute, "Unmute the capture device first");
  cmd->add_flag("--watch", options->watch,
                "Listen continuously until interrupted (SIGINT or SIGTERM), telling each beacon "
                "once; waits out a sound server that went away");
  cmd->add_flag("--json", options->json,
                "One JSON object per result (with --watch, its time first)");
  cmd->add_flag("-q,--quiet", options->quiet, "Without the library's lines about each recording");
  cmd->footer(
      "Examples:\n"
      "  tonebeacon listen\n"
      "  tonebeacon listen --bits 20\n"
      "  tonebeacon listen --bits 64 --mode 2 --doppler\n"
      "  tonebeacon listen --bits 20 --watch --json -q\n"
      "  tonebeacon listen --bits 20 --input beacon.monitor\n"
      "  tonebeacon listen --bits N --mode M --seconds 2 1 --unmute\n"
      "Without --seconds a recording lasts 1.5 beacon lengths (1.26 s for --bits 20; without\n"
      "--bits and --mode 1.5 of the longest beacon, 64 bits in mode 2: 5.66 s).\n"
      "Prints the code, or \"not decoded\" and the level; exit code 0 decoded, 1 not, 2 error.");
  return {cmd, [options] {
            ListenOptions& o = *options;
            validate(o);
            gInterrupted = 0;
            std::signal(SIGINT, onInterrupt);
            std::signal(SIGTERM, onInterrupt);
            if (o.watch) {
              const int watched = watch(o);
              std::signal(SIGINT, SIG_DFL);
              std::signal(SIGTERM, SIG_DFL);
              return watched;
            }
            {
              Round r;
              r.micMuted = o.unmute ? 1 : 0;
              r.heardBits = o.bits;
              r.heardMode = o.mode;
              // The search without settings records only (no length: nothing
              // decoded) and searches the frames; a narrowed listen keeps them
              // to name the settings of a beacon it does not hear.
              int bits = o.any ? 0 : o.bits;
              Heard heard;
              const int totalMs =
                  durationMilliseconds(o.seconds[0]) + durationMilliseconds(o.seconds[1]);
              // The library's lines are held until the round is over: a round that
              // failed is told in one line of ours instead.
              std::FILE* held = std::tmpfile();
              setMessageStream(held != nullptr ? held : stderr);
              const CaptureObserver observer = [&r, &heard, totalMs](const AudioCapture& c) {
                keepFrames(c, totalMs, heard);
                r.cause = captureCause(c);
                r.initResult = c.initResult;
                r.captureResult = c.captureResult;
                r.framesReceived = framesReceived(c);
                r.framesAsked = framesAsked(c);
                r.captureRate = c.sampleRate;
                r.stallLimitMs = c.stallLimitMs > 0 ? c.stallLimitMs : kStallLimitMaxMs;
                r.input = c.deviceId.empty() ? c.input : c.deviceId;
              };
              {
                ProgressBar bar(static_cast<double>(o.seconds[0]) + o.seconds[1]);
                r.result = recordDecodeBeacon(
                    platform::pulseBackend(), o.seconds[0], o.seconds[1], &r.micMuted,
                    std::max(o.mode, 0), 3, &r.sampleRate, &bits, &r.channels, r.payload,
                    &r.decodeFailed, o.doppler ? 1 : 0, &r.speed, &r.levelDb, &observer, o.input);
              }
              if (o.any && r.result == kResultOk && r.sampleRate != -1 && causeOf(r).empty()) {
                r.sampleRate = heard.rate;
                AnyHit latest;
                int searched = kResultOk;
                r.decodeFailed = 1;
                if (searchHeard(heard, o.bits, o.mode, o.doppler, latest, searched)) {
                  std::memcpy(r.payload, latest.hit.payload, sizeof r.payload);
                  r.decodeFailed = 0;
                  r.speed = latest.hit.speed();
                  r.heardBits = static_cast<int>(latest.payloadBits);
                  r.heardMode = latest.mode;
                } else if (searched == kResultOk && !heard.frames.empty()) {
                  // The level, as a decode of 20 bits (or the length asked) sees it.
                  unsigned char payload[64] = {};
                  unsigned char failed = 1;
                  float speed = 0.0f;
                  int levelMode = o.mode;
                  for (const ModeEntry& m : kModes) {
                    if (levelMode < 0 && isModeCarriedAt(heard.rate, m.mode)) levelMode = m.mode;
                  }
                  DecodeBeaconBuffer(
                      heard.frames.data(), static_cast<int>(heard.frames.size() / heard.channels),
                      heard.channels, heard.rate, o.bits != 0 ? o.bits : 20, std::max(levelMode, 0),
                      0, payload, &failed, &speed, &r.levelDb);
                }
                if (searched != kResultOk) r.result = searched;
              } else if (!o.any && r.result == kResultOk && r.decodeFailed != 0) {
                AnyHit latest;
                int searched = kResultOk;
                if (searchHeard(heard, 0, -1, o.doppler, latest, searched)) {
                  r.diagnosis = "heard a " + std::to_string(latest.payloadBits) +
                                "-bit beacon in mode " + std::to_string(latest.mode) +
                                "; you asked for ";
                  if (latest.payloadBits != static_cast<uint32_t>(o.bits))
                    r.diagnosis +=
                        std::to_string(o.bits) + " bits" + (latest.mode != o.mode ? " in " : "");
                  if (latest.mode != o.mode) r.diagnosis += "mode " + std::to_string(o.mode);
                  if (latest.payloadBits == static_cast<uint32_t>(o.bits) && latest.mode == o.mode)
                    r.diagnosis.clear();
                }
              }
              if (r.cause == CaptureCause::kNoInput) r.input = o.input;
              setMessageStream(stderr);
              const bool failedRound = !rateCause(o, r).empty() || !causeOf(r).empty();
              if (held != nullptr) {
                // -q: never shown.
                if (!failedRound && !o.quiet) {
                  std::rewind(held);
                  char chunk[4096];
                  size_t n;
                  while ((n = std::fread(chunk, 1, sizeof chunk, held)) > 0)
                    std::fwrite(chunk, 1, n, stderr);
                }
                std::fclose(held);
              }
              std::signal(SIGINT, SIG_DFL);
              std::signal(SIGTERM, SIG_DFL);
              return report(o, r);
            }
          }};
}

}  // namespace tonebeacon::cli
