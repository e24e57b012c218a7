// tonebeacon check: does this loudspeaker and microphone carry the band?
// Records the input's noise first, then plays stepped tones through the
// output while recording, and measures each tone received against the
// noise at its frequency.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/platform/pulse.h"
#include "cli/commands.h"
#include "codec/codec.h"

namespace tonebeacon::cli {

namespace {

using platform::Clock;
using platform::HResult;

constexpr double kPi = 3.14159265358979323846;
// A tone carries when it is received this far over the noise at its frequency.
constexpr double kCarryMarginDb = 10.0;
// The floor of a level: a 16-bit recording of silence.
constexpr double kFloorDb = -100.0;
// Twice the measuring window, so several windows fall wholly inside a tone whatever delay the
// sound takes to arrive.
constexpr double kToneSeconds = 0.2;
constexpr double kGapSeconds = 0.05;
constexpr double kRampSeconds = 0.01;
// Recorded before anything plays; it holds five measuring windows.
constexpr double kNoiseSeconds = 0.5;
// The window in which a level is measured, and its step.
constexpr double kWindowSeconds = 0.1;
constexpr double kHopSeconds = 0.01;

// The numbers stay text until runCheck parses them, so that an error can quote what was typed. The
// two option pointers tell a value given on the command line from a default.
struct Options {
  std::string rate = "48000";
  std::string band = "low";
  std::string volume = "50";
  std::string seconds = "2";
  std::string device;
  std::string input;
  bool listenOnly = false;
  bool json = false;
  bool allowQuiet = false;
  CLI::Option* secondsOption = nullptr;
  CLI::Option* volumeOption = nullptr;
};

// The steps of a band: around it, then its edges and tones of the plan inside.
struct Band {
  const char* name;   // "18–19.7 kHz"
  int lowHz, highHz;  // the beacon's tones
  std::vector<int> tones;
};

// Any name other than the two tested here gives the low band, so runCheck rejects unknown names
// first. The steps beyond lowHz and highHz are played and reported but do not decide the result.
Band bandOf(const std::string& name) {
  // Inside the band: pilots, every third tone of the plan, the top column tone.
  if (name == "audible") {
    return Band{"0.6–3.3 kHz",
                600,
                3320,
                {400, 500, 600, 760, 1240, 1720, 2200, 2680, 3160, 3320, 3500, 3700}};
  }
  if (name == "high") {
    return Band{
        "39–40.7 kHz",
        39000,
        40650,
        {37500, 38000, 38500, 39000, 39291, 39582, 39874, 40165, 40456, 40650, 41000, 41500}};
  }
  return Band{"18–19.7 kHz",
              18000,
              19650,
              {17000, 17500, 18000, 18291, 18582, 18874, 19165, 19456, 19650, 20000, 20500}};
}

// The stepped tones as interleaved stereo frames (both loudspeakers alike).
std::vector<int16_t> toneFrames(const std::vector<int>& tones, int rate, double amplitude) {
  // At 48000 Hz a tone is 9600 frames, a gap 2400 and a ramp 480, so the 11 tones of the low band
  // take 11 x 12000 + 2400 = 134400 frames, or 2.8 s.
  const long toneFrames = std::lround(kToneSeconds * rate);
  const long gapFrames = std::lround(kGapSeconds * rate);
  const long ramp = std::lround(kRampSeconds * rate);
  std::vector<int16_t> frames;
  frames.reserve(static_cast<size_t>((toneFrames + gapFrames) * tones.size() + gapFrames) * 2);
  frames.insert(frames.end(), static_cast<size_t>(gapFrames) * 2, 0);
  for (int hz : tones) {
    for (long n = 0; n < toneFrames; ++n) {
      double w = 1.0;
      // Frames to the nearer end of the tone: 0 at the first and last frame, where the raised
      // cosine is 0 as well. Without the ramps a tone could start and stop with a click that
      // spreads over other frequencies.
      const long edge = std::min(n, toneFrames - 1 - n);
      if (edge < ramp) w = 0.5 - 0.5 * std::cos(kPi * edge / ramp);
      const double v = amplitude * w * std::sin(2.0 * kPi * hz * n / rate);
      // The clamp keeps the product within 16 bits: 1.0 gives 32767 and -1.0 gives -32767.
      const int16_t s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
      frames.insert(frames.end(), {s, s});
    }
    frames.insert(frames.end(), static_cast<size_t>(gapFrames) * 2, 0);
  }
  return frames;
}

// A tone's Hann-windowed complex exponential over one measuring window.
struct Probe {
  // The window and the 1/32768 scale are already multiplied in, so levelDb works on raw 16-bit
  // samples.
  std::vector<double> cosine, sine;
  double fullScale = 1.0;  // the power of a full-scale sine
  Probe(int rate, int hz) {
    const long length = std::lround(kWindowSeconds * rate);
    double windowSum = 0.0;
    for (long i = 0; i < length; ++i) {
      const double win = 0.5 - 0.5 * std::cos(2.0 * kPi * (i + 0.5) / length);
      windowSum += win;
      cosine.push_back(win * std::cos(2.0 * kPi * hz * i / rate) / 32768.0);
      sine.push_back(win * std::sin(2.0 * kPi * hz * i / rate) / 32768.0);
    }
    // A full-scale sine at the probe's frequency sums to about half the window sum. At 48000 Hz
    // the window has 4800 samples and sums to 2400, so fullScale is 1200 squared, 1440000; a sine
    // of half that amplitude gives 600 squared, a quarter, which is -6 dB.
    fullScale = (windowSum / 2.0) * (windowSum / 2.0);
  }
  long length() const { return static_cast<long>(cosine.size()); }

  // The tone's power in the window from frame start, averaged over the
  // channels, in dB relative to a full-scale sine; never below kFloorDb.
  double levelDb(const std::vector<int16_t>& samples, int channels, long start) const {
    // The window from start has to lie inside samples, which the two callers see to in their loop
    // conditions. Squaring and adding both sums makes the result independent of the tone's phase.
    double total = 0.0;
    for (int c = 0; c < channels; ++c) {
      double re = 0.0, im = 0.0;
      const int16_t* x = samples.data() + static_cast<size_t>(start) * channels + c;
      for (size_t i = 0; i < cosine.size(); ++i) {
        re += x[i * channels] * cosine[i];
        im += x[i * channels] * sine[i];
      }
      total += re * re + im * im;
    }
    // Powers are averaged, so a tone that reaches one of two channels reads 3 dB lower than in
    // both. The tiny addend keeps the logarithm finite on digital silence.
    return std::max(kFloorDb, 10.0 * std::log10(total / channels / fullScale + 1e-30));
  }
};

// Mean level of a tone over the frames [from, to), in whole windows.
double meanLevelDb(const Probe& p, const std::vector<int16_t>& s, int channels, long from,
                   long to) {
  // Averages power, not decibels: windows at -60 and -80 dB give -63 dB, not -70. A remainder
  // shorter than a window is dropped, and a range without a whole window gives kFloorDb.
  double power = 0.0;
  int count = 0;
  for (long start = from; start + p.length() <= to; start += p.length(), ++count) {
    power += std::pow(10.0, p.levelDb(s, channels, start) / 10.0);
  }
  return count == 0 ? kFloorDb : std::max(kFloorDb, 10.0 * std::log10(power / count));
}

// Highest level of a tone in any window of [from, to).
double peakLevelDb(const Probe& p, const std::vector<int16_t>& s, int channels, long from, long to,
                   int rate) {
  // Overlapping windows, ten steps to a window length, find the tone without knowing when it
  // arrived, since the delay through output, air and input is not measured.
  const long hop = std::lround(kHopSeconds * rate);
  double best = kFloorDb;
  for (long start = from; start + p.length() <= to; start += hop) {
    best = std::max(best, p.levelDb(s, channels, start));
  }
  return best;
}

// In a --listen-only run levelDb stays at kFloorDb, so marginDb and carries mean nothing there and
// are not printed.
struct ToneResult {
  int hz = 0;
  bool inBand = false;
  double levelDb = kFloorDb;
  double noiseDb = kFloorDb;
  double marginDb() const { return levelDb - noiseDb; }
  // Compares the unrounded margin: 9.96 dB prints as 10.0 and still does not carry.
  bool carries() const { return marginDb() >= kCarryMarginDb; }
};

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// The capture endpoint: --input, else the default one.
std::string captureId(platform::AudioSession& session, const std::string& input) {
  std::vector<platform::Endpoint> endpoints;
  const HResult hr = session.listEndpoints(Clock::now() + std::chrono::seconds(5), endpoints);
  if (platform::failed(hr)) throw UsageError{"cannot record: " + soundFailure(hr)};
  for (const platform::Endpoint& e : endpoints) {
    // A given name has to match an id exactly. Without one the default endpoint is taken, and if
    // none is marked default, the first in the list.
    if (input.empty() ? e.isDefault : e.id == input) return e.id;
  }
  if (!input.empty()) {
    throw UsageError{"--input " + input +
                     " is not an input of the sound server (tonebeacon devices lists them)"};
  }
  if (!endpoints.empty()) return endpoints.front().id;
  throw UsageError{"cannot record: the sound server has no input"};
}

// Records from the input while body runs (and for tailSeconds after it),
// after leadSeconds of recording alone. Returns interleaved frames.
std::vector<int16_t> recordAround(platform::AudioSession& session, const std::string& id, int rate,
                                  int channels, double leadSeconds, double tailSeconds,
                                  const std::function<HResult()>& body, HResult& bodyResult) {
  // body runs on a thread of its own and must not throw, since an exception leaving a thread
  // function ends the program; it reports through its return value. Failures of the recording
  // itself are thrown as UsageError.
  platform::CaptureSettings settings;
  settings.format =
      platform::pcm16Format(static_cast<uint32_t>(rate), static_cast<uint16_t>(channels));
  std::unique_ptr<platform::CaptureStream> stream;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  HResult hr = session.openCapture(id, settings, deadline, stream);
  if (!platform::failed(hr)) hr = session.startCapture(*stream, deadline);
  if (platform::failed(hr)) throw UsageError{"cannot record from " + id + ": " + soundFailure(hr)};

  std::vector<int16_t> samples;
  // Appends whole packets while the condition holds, so it can read past the wanted count.
  auto readFor = [&](auto stillRunning) {
    while (stillRunning()) {
      platform::Packet packet;
      hr = session.readPacket(*stream, Clock::now() + std::chrono::milliseconds(100), packet);
      // No data yet: back to the condition, so that a finished body is noticed even when no packet
      // comes.
      if (hr == platform::kAudclntSBufferEmpty) continue;
      if (platform::failed(hr)) {
        throw UsageError{"recording from " + id + " stopped: " + soundFailure(hr)};
      }
      const size_t count = static_cast<size_t>(packet.frames) * channels;
      // Silence is stored as zeros rather than skipped, so that a sample's index still gives its
      // time.
      if (packet.silent || packet.data == nullptr) {
        samples.insert(samples.end(), count, 0);
      } else {
        const int16_t* data = reinterpret_cast<const int16_t*>(packet.data);
        samples.insert(samples.end(), data, data + count);
      }
      // Comes after the copy, which still reads packet.data.
      session.releasePacket(*stream, packet.frames);
    }
  };
  const size_t leadSamples = static_cast<size_t>(std::lround(leadSeconds * rate)) * channels;
  readFor([&] { return samples.size() < leadSamples; });
  // Cuts what the last packet brought beyond the lead, so the noise part ends exactly at the frame
  // that runCheck computes as noiseEnd. body has not started yet, so no tone is lost.
  samples.resize(leadSamples);
  // Without a body this starts true and the loop that waits for it does not run.
  std::atomic<bool> done{!body};
  bodyResult = platform::kSOk;
  std::thread player;
  if (body) {
    player = std::thread([&] {
      // Stored before done is set; the caller reads it only after the join.
      bodyResult = body();
      done = true;
    });
  }
  // Bounded: the body's own waits are bounded, and so is this one.
  const auto limit = Clock::now() + std::chrono::seconds(60);
  try {
    readFor([&] { return !done && Clock::now() < limit; });
    // Counted from what is recorded by now, so sound still on its way through the output and input
    // is caught.
    const size_t tail =
        samples.size() + static_cast<size_t>(std::lround(tailSeconds * rate)) * channels;
    readFor([&] { return samples.size() < tail; });
  } catch (...) {
    // Destroying a joinable thread would end the program, and body still refers to the caller's
    // tones and stream.
    if (player.joinable()) player.join();
    throw;
  }
  if (player.joinable()) player.join();
  return samples;
}

// Holds only numbers and fixed words, so no string needs escaping. With --listen-only the fields
// about received tones are left out.
std::string jsonOf(const Options& o, const Band& band, int rate, const std::vector<ToneResult>& r,
                   bool carries, const ToneResult* weakest) {
  std::string json = "{\"band\": \"" + std::to_string(band.lowHz) + "-" +
                     std::to_string(band.highHz) + "\", \"sampleRate\": " + std::to_string(rate) +
                     ", \"listenOnly\": " + (o.listenOnly ? "true" : "false") + ", \"tones\": [";
  for (size_t i = 0; i < r.size(); ++i) {
    if (i > 0) json += ", ";
    json += "{\"hz\": " + std::to_string(r[i].hz) +
            ", \"inBand\": " + (r[i].inBand ? "true" : "false") +
            ", \"noiseDb\": " + number(r[i].noiseDb);
    if (!o.listenOnly) {
      json += ", \"levelDb\": " + number(r[i].levelDb) +
              ", \"marginDb\": " + number(r[i].marginDb()) +
              ", \"carries\": " + (r[i].carries() ? "true" : "false");
    }
    json += "}";
  }
  json += "]";
  if (!o.listenOnly) {
    json += std::string(", \"carries\": ") + (carries ? "true" : "false");
    json += ", \"weakestHz\": " + (weakest ? std::to_string(weakest->hz) : std::string("null"));
    json += ", \"weakestMarginDb\": " + (weakest ? number(weakest->marginDb()) : "null");
  }
  return json + "}";
}

// The band and the numbers are checked before a sound session opens, and a bad one is thrown as
// UsageError. After that come the recording, one ToneResult per tone, the verdict over the tones
// inside the band, and the report.
int runCheck(const Options& o) {
  const int rate = sampleRateOption(o.rate);
  if (o.band != "low" && o.band != "high" && o.band != "audible") {
    throw UsageError{"--band " + o.band +
                     " is not supported; use low (18–19.7 kHz), high "
                     "(39–40.7 kHz, with --rate 96000) or audible (0.6–3.3 kHz)"};
  }
  const int32_t bandMode = o.band == "high"  ? kModeHighBand
                           : o.band == "low" ? kModeStandard
                                             : kModeAudible;
  if (!isModeCarriedAt(rate, bandMode)) {
    throw UsageError{"--band " + o.band + " needs --rate " + ratesCarryingText(bandMode) +
                     " (the rate is " + std::to_string(rate) + ")"};
  }
  const bool volumeGiven = o.volumeOption != nullptr && o.volumeOption->count() > 0;
  // The text in o.volume counts only when --volume was given; otherwise the default depends on the
  // band.
  const float volume = volumeGiven ? volumeOption(o.volume, o.allowQuiet) : defaultVolume(bandMode);
  char* end = nullptr;
  const double listenSeconds = std::strtod(o.seconds.c_str(), &end);
  // An empty text needs its own test because strtod stops at its end at once, as after a full
  // number. Text after the number, as in 2s, fails on *end, and the negated range test also turns
  // away NaN.
  if (o.seconds.empty() || *end != '\0' || !(listenSeconds >= 0.5 && listenSeconds <= 60.0)) {
    throw UsageError{"--seconds " + o.seconds +
                     " is not usable; use a listening time from 0.5 to 60 seconds"};
  }
  if (!o.listenOnly && o.secondsOption != nullptr && o.secondsOption->count() > 0) {
    throw UsageError{
        "--seconds is the listening time of --listen-only; without it each tone "
        "plays for 0.2 s"};
  }
  // A value over 1 is a percentage: 50 gives 0.5, while 0.5 stays as it is and 1 is full scale.
  const double amplitude = volume > 1.0f ? volume / 100.0 : volume;
  const Band band = bandOf(o.band);

  std::unique_ptr<platform::AudioSession> recorder;
  HResult hr = platform::pulseBackend().connect(Clock::now() + std::chrono::seconds(5), recorder);
  if (platform::failed(hr)) throw UsageError{"cannot record: " + soundFailure(hr)};
  const std::string id = captureId(*recorder, o.input);
  platform::WaveFormat mix;
  hr = recorder->getMixFormat(id, Clock::now() + std::chrono::seconds(5), mix);
  // Two channels when the format is unknown, and at most eight.
  const int channels =
      platform::failed(hr) || mix.channels == 0 ? 2 : std::min<int>(mix.channels, 8);
  const int topHz = *std::max_element(band.tones.begin(), band.tones.end());
  // The devices' own rates: a side slower than the band cannot carry it, and
  // that (not the volume) is then the cause of missing tones.
  std::string rateCause;
  // A failed query is ignored, as the rate only serves to explain missing tones in the printed
  // report.
  platform::WaveFormat device;
  if (!platform::failed(
          recorder->getDeviceFormat(id, Clock::now() + std::chrono::seconds(5), device)) &&
      !rateCarries(device.samplesPerSec, topHz)) {
    rateCause = "the input " + id + " runs at " + std::to_string(device.samplesPerSec) +
                " Hz, which cannot carry tones up to " + std::to_string(topHz) +
                " Hz; choose an input at " + std::to_string(rate) + " Hz with --input";
  }

  std::vector<int16_t> samples;
  long noiseEnd = 0;
  HResult played = platform::kSOk;
  if (o.listenOnly) {
    samples = recordAround(*recorder, id, rate, channels, listenSeconds, 0.0, nullptr, played);
    // The whole recording is noise here, so all its whole windows are averaged.
    noiseEnd = static_cast<long>(samples.size() / channels);
  } else {
    // A second session, because the playing thread uses it while this one reads from recorder.
    std::unique_ptr<platform::AudioSession> player;
    hr = platform::pulseBackend().connect(Clock::now() + std::chrono::seconds(5), player);
    if (platform::failed(hr)) throw UsageError{"cannot play: " + soundFailure(hr)};
    std::unique_ptr<platform::PlaybackStream> out;
    hr = player->openPlayback(o.device, static_cast<uint32_t>(rate),
                              Clock::now() + std::chrono::seconds(5), out);
    if (hr == platform::kENotFound) {
      throw UsageError{o.device.empty()
                           ? std::string("cannot play: the sound server has no output")
                           : "--device " + o.device + " is not an output of the sound server"};
    }
    if (platform::failed(hr)) throw UsageError{"cannot play: " + soundFailure(hr)};
    uint32_t outputRate = 0;
    if (!platform::failed(
            player->getPlaybackRate(*out, Clock::now() + std::chrono::seconds(5), outputRate)) &&
        !rateCarries(outputRate, topHz)) {
      // Replaces a cause found for the input, so with both sides too slow the output is named.
      rateCause = "the output runs at " + std::to_string(outputRate) +
                  " Hz, which cannot carry tones up to " + std::to_string(topHz) +
                  " Hz; choose an output at " + std::to_string(rate) + " Hz with --device";
    }
    const std::vector<int16_t> tones = toneFrames(band.tones, rate, amplitude);
    const double playSeconds = static_cast<double>(tones.size() / 2) / rate;
    auto body = [&]() -> HResult {
      // The deadline is the playing time plus 5 s: the low band's 2.8 s gives 7.8 s. The drain
      // then waits for what is still queued, so that body ends after the last tone has been played
      // rather than merely handed over.
      HResult r = player->writePlayback(
          *out, tones.data(), static_cast<uint32_t>(tones.size() / 2),
          Clock::now() + std::chrono::milliseconds(static_cast<long>(playSeconds * 1000) + 5000));
      if (!platform::failed(r))
        r = player->drainPlayback(*out, Clock::now() + std::chrono::seconds(5));
      return r;
    };
    // Half a second of noise comes first, then the tones, then 0.3 s for the last of them to
    // arrive.
    samples = recordAround(*recorder, id, rate, channels, kNoiseSeconds, 0.3, body, played);
    noiseEnd = std::lround(kNoiseSeconds * rate);
    if (platform::failed(played)) throw UsageError{"playing stopped: " + soundFailure(played)};
  }

  const long frames = static_cast<long>(samples.size() / channels);
  std::vector<ToneResult> results;
  for (int hz : band.tones) {
    ToneResult t;
    t.hz = hz;
    t.inBand = hz >= band.lowHz && hz <= band.highHz;
    const Probe probe(rate, hz);
    // Both figures come from the same recording and the same probe, so a fixed input gain cancels
    // in the margin.
    t.noiseDb = meanLevelDb(probe, samples, channels, 0, noiseEnd);
    if (!o.listenOnly) t.levelDb = peakLevelDb(probe, samples, channels, noiseEnd, frames, rate);
    results.push_back(t);
  }
  // These point into results, which does not grow from here on.
  std::vector<const ToneResult*> missing;
  const ToneResult* weakest = nullptr;
  const ToneResult* loudest = nullptr;
  for (const ToneResult& t : results) {
    if (!t.inBand) continue;
    if (!t.carries()) missing.push_back(&t);
    if (weakest == nullptr || t.marginDb() < weakest->marginDb()) weakest = &t;
    if (loudest == nullptr || t.noiseDb > loudest->noiseDb) loudest = &t;
  }
  // One tone inside the band under the margin is enough to fail it.
  const bool carries = missing.empty();

  if (o.json) {
    std::printf("%s\n", jsonOf(o, band, rate, results, carries, weakest).c_str());
  } else if (o.listenOnly) {
    std::printf("listened %.1f s to %s at %d Hz\n", listenSeconds, id.c_str(), rate);
    for (const ToneResult& t : results) {
      std::printf("  %5d Hz  noise %6.1f dBFS%s\n", t.hz, t.noiseDb,
                  t.inBand ? "" : "  (outside the band)");
    }
    std::printf("the room's noise in the %s band: at most %.1f dBFS (at %d Hz)\n", band.name,
                loudest->noiseDb, loudest->hz);
  } else {
    std::printf(
        "played %zu tones of %.1f s at volume %g on %s, recorded from %s at %d Hz\n",
        band.tones.size(), kToneSeconds, amplitude,
        (o.device.empty() ? std::string("the default output") : "the output " + o.device).c_str(),
        id.c_str(), rate);
    for (const ToneResult& t : results) {
      std::printf("  %5d Hz  received %6.1f dBFS  noise %6.1f dBFS  margin %5.1f dB  %s%s\n", t.hz,
                  t.levelDb, t.noiseDb, t.marginDb(), t.carries() ? "carries" : "missing",
                  t.inBand ? "" : "  (outside the band)");
    }
    // A rate that is too low comes before the advice on volume and placement, which could not
    // help. When the band carries in spite of it, the cause is not printed.
    if (!carries && !rateCause.empty()) {
      std::printf("the %s band does not carry: %s\n", band.name, rateCause.c_str());
    } else if (carries) {
      std::printf("the %s band carries: weakest tone %d Hz, %.0f dB over the noise\n", band.name,
                  weakest->hz, weakest->marginDb());
    } else if (missing.size() ==
               static_cast<size_t>(std::count_if(results.begin(), results.end(),
                                                 [](const ToneResult& t) { return t.inBand; }))) {
      std::printf(
          "the %s band does not carry: every tone is missing (under %.0f dB over the noise); check "
          "that the output plays and the input records (tonebeacon devices), unmute them and "
          "raise their volume\n",
          band.name, kCarryMarginDb);
    } else {
      std::string list;
      for (size_t i = 0; i < missing.size(); ++i) {
        list += (i == 0                    ? ""
                 : i + 1 == missing.size() ? " and "
                                           : ", ") +
                std::to_string(missing[i]->hz);
      }
      std::printf(
          "the %s band does not carry: %s Hz missing (under %.0f dB over the noise); try a higher "
          "--volume, a shorter distance, the loudspeaker facing the microphone, or another "
          "loudspeaker or microphone\n",
          band.name, list.c_str(), kCarryMarginDb);
    }
  }
  // Listening alone has nothing to fail and gives 0.
  return o.listenOnly || carries ? 0 : 1;
}

}  // namespace

Command addCheckCommand(CLI::App& app) {
  // Shared, because the parser keeps references to these fields and the returned function runs
  // after this one has returned.
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "check", "Check that the loudspeaker and microphone carry the beacon band");
  cmd->add_option("--rate", o->rate, kRateHelp)->capture_default_str();
  cmd->add_option("--band", o->band,
                  "low (18–19.7 kHz, tones from 17 to 20.5 kHz), high (39–40.7 kHz, tones "
                  "from 37.5 to 41.5 kHz; needs --rate 96000) or audible (0.6–3.3 kHz, tones "
                  "from 0.4 to 3.7 kHz; any rate, for the audible modes)")
      ->capture_default_str()
      ->type_name("low|high|audible");
  o->volumeOption = cmd->add_option("--volume", o->volume, kVolumeHelp);
  addAllowQuietFlag(cmd, o->allowQuiet);
  cmd->add_option("--device", o->device, "The output (a sink; default: the default output)")
      ->type_name("NAME");
  cmd->add_option("--input", o->input,
                  "The input (a source, as tonebeacon devices lists it; default: the default "
                  "input)")
      ->type_name("NAME");
  cmd->add_flag("--listen-only", o->listenOnly,
                "Play nothing; measure the room's noise in the band");
  // Kept so that runCheck can refuse --seconds without --listen-only.
  o->secondsOption =
      cmd->add_option("--seconds", o->seconds, "With --listen-only: how long to listen, 0.5 to 60")
          ->capture_default_str()
          ->type_name("S");
  cmd->add_flag("--json", o->json, "One JSON object with every tone");
  cmd->footer(
      "Examples:\n"
      "  tonebeacon check\n"
      "  tonebeacon check --rate 96000 --band high\n"
      "  tonebeacon check --rate 16000 --band audible\n"
      "  tonebeacon check --listen-only --seconds 5\n"
      "  tonebeacon check --json --device NAME --input NAME\n"
      "Records the input's noise for 0.5 s, then plays stepped tones of 0.2 s through the\n"
      "output while recording. A tone carries when it arrives 10 dB or more over the noise\n"
      "at its frequency; the band carries when every tone inside it does. Exit code 0 when\n"
      "the band carries, 1 when it does not, 2 on an error.");
  return {cmd, [o] { return runCheck(*o); }};
}

}  // namespace tonebeacon::cli
