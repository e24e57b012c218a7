// tonebeacon play: a beacon in a loop through the sound server's output.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "capture/platform/pulse.h"
#include "cli/commands.h"
#include "codec/codec.h"
#include "tonebeacon.h"

namespace tonebeacon::cli {

namespace {

using platform::Clock;

// Written by the signal handler and polled by the playing loop and by Outage::pause. volatile
// sig_atomic_t is the type C++ lets a handler write to safely in this way.
volatile std::sig_atomic_t gStop = 0;

// Sets the flag and nothing more, because printing, allocating or closing the stream is not
// allowed inside a signal handler. The loop in runPlay does the rest.
void onInterrupt(int) {
  gStop = 1;
}

struct Options : BeaconOptions {
  std::string file;
  std::string seconds;
  std::string device;
  std::string stream = "0";
  // Both pointers are set by addPlayCommand, and runPlay calls count() on them to see what was
  // given, so it must not run on an Options that was not registered there.
  CLI::Option* fileOption = nullptr;
  CLI::Option* secondsOption = nullptr;
};

// What is played: stereo frames at a rate, looped.
struct Loop {
  std::vector<int16_t> frames;  // interleaved stereo
  int rate = 0;
  std::string what;  // for the description line
  int mode = -1;     // the beacon's mode, -1 for a file
  int topHz = 0;     // the beacon's highest tone
};

Loop beaconLoop(const Options& o) {
  const auto& [bits, rate, mode, volume, code] = beaconArguments(o);
  int count = 0;
  // The first call passes no buffer and asks just for the number of frames; the second fills a
  // buffer of that size. Both must get the same arguments, or the count would not fit the samples.
  int result = CreateBeaconSamples(rate, volume, bits, code.text.c_str(), mode, nullptr, 0, &count);
  Loop loop;
  if (result == kResultOk) {
    // count is in stereo frames, so the vector needs two samples for each.
    loop.frames.resize(static_cast<size_t>(count) * 2);
    result = CreateBeaconSamples(rate, volume, bits, code.text.c_str(), mode,
                                 reinterpret_cast<short*>(loop.frames.data()), count, &count);
  }
  if (result == kResultOutOfMemory) throw UsageError{"memory ran out"};
  if (result != kResultOk) {
    throw UsageError{"the library refused the arguments (result " + std::to_string(result) + ")"};
  }
  loop.rate = rate;
  loop.mode = mode;
  const BeaconPlan plan = beaconPlan(rate, mode, bits, code.text);
  // The highest tone decides whether the output's rate is enough; runPlay compares the two before
  // it plays.
  loop.topHz = *std::max_element(plan.toneHz.begin(), plan.toneHz.end());
  float used = 0.0f;
  // Gets the volume that is really applied, so that the description shows this rather than the
  // number typed.
  beaconVolume(volume, used);
  char what[240];
  std::snprintf(what, sizeof what, "beacon %s (%u bits, mode %d, %d Hz, volume %g, %s, %.2f s)",
                code.shown.c_str(), bits, mode, rate, static_cast<double>(used),
                peakText(loop.frames.data(), loop.frames.size()).c_str(),
                static_cast<double>(count) / rate);
  loop.what = what;
  return loop;
}

// Reads the whole recording into memory and brings it to interleaved stereo, the form the playing
// loop expects. The mode stays -1, which makes runPlay skip the check of the output's rate against
// the tones.
Loop fileLoop(const Options& o) {
  const Recording r = readRecording(o.file, -1, streamOption(o.stream));
  if (r.channels > 2) {
    throw UsageError{o.file + " has " + std::to_string(r.channels) +
                     " channels; play takes a mono or stereo file"};
  }
  // An empty loop must not get through: runPlay divides by the number of loop frames, and its
  // position would run past the end without ever meeting the point where it wraps.
  if (r.frames() == 0) throw UsageError{o.file + " holds no sound"};
  if (r.sampleRate < 8000 || r.sampleRate > 192000) {
    throw UsageError{o.file + ": a rate of " + std::to_string(r.sampleRate) +
                     " Hz cannot be played; use a file at 8000 to 192000 Hz"};
  }
  Loop loop;
  loop.rate = r.sampleRate;
  if (r.channels == 2) {
    loop.frames.assign(r.samples.begin(), r.samples.end());
  } else {
    loop.frames.reserve(r.samples.size() * 2);
    // A mono sample goes to both channels, so the frame count and the playing time stay the same.
    for (short s : r.samples) loop.frames.insert(loop.frames.end(), {s, s});
  }
  char what[440];
  std::snprintf(what, sizeof what, "%s (%d Hz, %d channel%s, %s, %.2f s)", o.file.c_str(),
                r.sampleRate, r.channels, r.channels == 1 ? "" : "s",
                peakText(r.samples.data(), r.samples.size()).c_str(),
                static_cast<double>(r.frames()) / r.sampleRate);
  loop.what = what;
  return loop;
}

// A session and a stream on the output (empty: the default one).
platform::HResult openOutput(const std::string& device, int rate,
                             std::unique_ptr<platform::AudioSession>& session,
                             std::unique_ptr<platform::PlaybackStream>& stream) {
  // Closes what is open before connecting anew, the stream ahead of the session it was opened
  // from. On failure both pointers end up null, which the playing loop relies on: a null stream
  // means the output is gone. Connecting and opening have 2 seconds each, so a call can take about
  // 4.
  stream.reset();
  session.reset();
  platform::HResult hr =
      platform::pulseBackend().connect(Clock::now() + std::chrono::seconds(2), session);
  if (!platform::failed(hr)) {
    hr = session->openPlayback(device, static_cast<uint32_t>(rate),
                               Clock::now() + std::chrono::seconds(2), stream);
  }
  if (platform::failed(hr)) {
    stream.reset();
    session.reset();
  }
  return hr;
}

// A failure that a server coming back cures: it went away, is not there
// yet, does not answer, or has not yet made the output again.
bool outlasts(platform::HResult hr) {
  return hr == platform::kAudclntEDeviceInvalidated || hr == platform::kAudclntEServiceNotRunning ||
         hr == platform::kETimeout || hr == platform::kENotFound;
}

int runPlay(const Options& o) {
  // count() separates an option given with an empty text from one not given, so the checks below
  // follow what the user typed.
  const bool fromFile = o.fileOption->count() > 0;
  const bool fromCode = o.codeOption->count() > 0 || o.hexOption->count() > 0;
  if (fromFile && fromCode) {
    throw UsageError{"give a FILE or --code, not both: play plays a WAV file or a beacon it makes"};
  }
  if (!fromFile && !fromCode) {
    throw UsageError{"play needs a FILE to play, or --code TEXT --bits N for a beacon to make"};
  }
  if (fromCode && o.bitsOption->count() == 0) {
    throw UsageError{"--bits is required with --code (" + std::string(kBitsHelp) + ")"};
  }
  double seconds = 0.0;  // 0: until interrupted
  if (o.secondsOption->count() > 0) {
    char* end = nullptr;
    seconds = std::strtod(o.seconds.c_str(), &end);
    // The range is written as a negated condition so that NaN, which strtod accepts as text, is
    // refused as well: both comparisons are false for it.
    if (o.seconds.empty() || *end != '\0' || !(seconds > 0.0 && seconds <= 86400.0)) {
      throw UsageError{"--seconds " + o.seconds +
                       " is not usable; use a playing time above 0, up to 86400 seconds"};
    }
  }
  const Loop loop = fromFile ? fileLoop(o) : beaconLoop(o);

  std::unique_ptr<platform::AudioSession> session;
  std::unique_ptr<platform::PlaybackStream> stream;
  // A failure of this first opening ends the command, even one that outlasts would accept. Waiting
  // for the server begins once playing has started, so a wrong device name is reported at once.
  platform::HResult hr = openOutput(o.device, loop.rate, session, stream);
  if (hr == platform::kENotFound) {
    throw UsageError{o.device.empty()
                         ? std::string("cannot play: the sound server has no output")
                         : "--device " + o.device + " is not an output of the sound server"};
  }
  if (platform::failed(hr)) throw UsageError{"cannot play: " + soundFailure(hr)};
  // A sink slower than the beacon gets it converted down: its tones above
  // half the sink's rate are gone, and nothing a receiver can hear arrives.
  uint32_t outputRate = 0;
  // Asked for beacons alone, as a file has no known tones. If the rate cannot be read, the check
  // is skipped and playing goes on.
  if (loop.mode >= 0 &&
      !platform::failed(
          session->getPlaybackRate(*stream, Clock::now() + std::chrono::seconds(5), outputRate)) &&
      !rateCarries(outputRate, loop.topHz)) {
    throw UsageError{"the output runs at " + std::to_string(outputRate) +
                     " Hz, which cannot carry --mode " + std::to_string(loop.mode) + " at --rate " +
                     std::to_string(loop.rate) + " (tones up to " + std::to_string(loop.topHz) +
                     " Hz); choose an output at " + std::to_string(loop.rate) +
                     " Hz with --device, or a mode of the low band"};
  }

  const std::string where = o.device.empty() ? "the default output" : "the output " + o.device;
  char until[64] = "; Ctrl-C stops";
  if (seconds > 0.0) std::snprintf(until, sizeof until, " for %g s", seconds);
  std::printf("playing %s in a loop on %s%s\n", loop.what.c_str(), where.c_str(), until);
  // Standard output is buffered when it is a pipe or a file; without the flush the line could stay
  // unseen for as long as the loop plays.
  std::fflush(stdout);

  // Cleared before the handlers are installed. The other way round, a signal arriving in between
  // would be wiped out and the loop would run on.
  gStop = 0;
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  const bool showTime = ::isatty(STDERR_FILENO) == 1;
  const long loopFrames = static_cast<long>(loop.frames.size() / 2);
  // Counts the time in frames, so that 1.5 seconds at 48000 Hz make 72000; -1 means no limit.
  const long total = seconds > 0.0 ? std::lround(seconds * loop.rate) : -1;
  // Chunks of 50 ms taken cyclically from the loop: each join is the
  // beacon's own period, without a gap.
  const long chunk = std::max(1, loop.rate / 20);
  // Holds one chunk of stereo frames and is used again for each write; at 48000 Hz a chunk is 2400
  // frames, 4800 samples.
  std::vector<int16_t> buffer(static_cast<size_t>(chunk) * 2);
  long played = 0;  // frames played, and the time of outages counted in frames
  // The place in the loop is kept apart from played, which also grows during an outage. It is not
  // reset when the server returns, so the beacon goes on from about where it broke off.
  long position = 0;
  auto lastShown = Clock::now();
  Outage outage;
  while (gStop == 0 && (total < 0 || played < total)) {
    if (!stream) {
      // The server went away: try again after the backoff; the time it was
      // gone counts towards --seconds.
      const auto before = Clock::now();
      // Waits first and then tries once; the wait doubles with each failed try up to one second. A
      // signal cuts it short, and the test that follows then skips the connection, which could
      // take seconds.
      outage.pause(gStop);
      if (gStop == 0) hr = openOutput(o.device, loop.rate, session, stream);
      // Covers the wait and the attempt to connect, measured by the clock: half a second at 48000
      // Hz adds 24000 frames.
      played +=
          std::lround(std::chrono::duration<double>(Clock::now() - before).count() * loop.rate);
      // Reports the return and sets the backoff to its first value again, ready for the next
      // outage.
      if (stream) outage.end("playing again");
      continue;
    }
    // The last chunk is cut to what is left: with 100000 frames in total and chunks of 2400, the
    // 42nd write has 1600.
    const long n = total < 0 ? chunk : std::min(chunk, total - played);
    for (long i = 0; i < n; ++i) {
      buffer[2 * i] = loop.frames[2 * position];
      buffer[2 * i + 1] = loop.frames[2 * position + 1];
      // Wraps within a chunk, so a chunk may span the join, and a loop shorter than a chunk is
      // repeated inside it.
      if (++position == loopFrames) position = 0;
    }
    hr = session->writePlayback(*stream, buffer.data(), static_cast<uint32_t>(n),
                                Clock::now() + std::chrono::seconds(2));
    if (platform::failed(hr)) {
      // Any other failure leaves the loop with hr still set, and it is thrown below once the
      // signal handlers are restored.
      if (!outlasts(hr)) break;
      // A kiosk plays for months; servers restart on updates, on suspend,
      // on a headset plugged in. Said once per outage.
      outage.begin(soundFailure(hr), "playing again when it is back");
      // The empty stream sends the next pass into the reconnecting branch. hr is set back to
      // success because the failure has been dealt with and must not be reported after the loop.
      stream.reset();
      session.reset();
      hr = platform::kSOk;
      continue;
    }
    played += n;
    // The clock is looked at after each chunk, but the line is written at most every 200 ms. The
    // carriage return puts each text over the one before.
    if (showTime && Clock::now() - lastShown >= std::chrono::milliseconds(200)) {
      lastShown = Clock::now();
      const long loops = played / loopFrames;
      std::fprintf(stderr, "\rplaying %.1f s, %ld loop%s", static_cast<double>(played) / loop.rate,
                   loops, loops == 1 ? "" : "s");
      std::fflush(stderr);
    }
  }
  // Lets the frames already handed over play out when the time is up. After a signal this is
  // skipped, so that Ctrl-C does not wait up to 5 seconds more.
  if (stream && !platform::failed(hr) && gStop == 0) {
    hr = session->drainPlayback(*stream, Clock::now() + std::chrono::seconds(5));
    if (outlasts(hr))
      hr = platform::kSOk;  // gone while the last frames played: nothing to wait for
  }
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  // Returns to the start of the line and erases it, so that the running time does not stay in
  // front of what is printed next.
  if (showTime) std::fprintf(stderr, "\r\033[K");
  if (platform::failed(hr)) throw UsageError{"playing stopped: " + soundFailure(hr)};
  return 0;
}

}  // namespace

std::string soundFailure(int32_t hr) {
  char code[16];
  // The cast to unsigned prints the bit pattern of a negative code: -1 gives 0xffffffff.
  std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(hr));
  if (hr == platform::kAudclntEServiceNotRunning) {
    return std::string("no sound server is reachable (error ") + code + ")";
  }
  if (hr == platform::kAudclntEDeviceInvalidated) {
    return std::string("the sound server or the device went away (error ") + code + ")";
  }
  if (hr == platform::kETimeout) {
    return std::string("the sound server did not answer in time (error ") + code + ")";
  }
  return std::string("the sound server refused (error ") + code + ")";
}

Command addPlayCommand(CLI::App& app) {
  // The parser keeps references to the fields of this object, so it has to outlive this function.
  // The callback returned below holds a shared pointer to it, and the Command must therefore be
  // kept until parsing and running are done.
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("play", "Play a beacon in a loop through the sound output");
  o->fileOption =
      cmd->add_option("file", o->file, "A WAV file (or any sound file) to loop")->type_name("FILE");
  addBeaconOptions(cmd, *o, "Make and play a beacon for this code (as encode takes it)",
                   kHexPlayHelp);
  o->secondsOption = cmd->add_option("--seconds", o->seconds,
                                     "Stop after this many seconds (default: until Ctrl-C)");
  o->secondsOption->type_name("S");
  cmd->add_option("--device", o->device,
                  "The output (a sink of the sound server; default: the default output)")
      ->type_name("NAME");
  // The stream text already holds "0" from its initialiser, which is what the help shows as the
  // default.
  addStreamOption(cmd, o->stream);
  cmd->footer(
      "Examples:\n"
      "  tonebeacon play --code 123456 --bits 20\n"
      "  tonebeacon play beacon.wav --seconds 60\n"
      "  tonebeacon play --hex 4142 --bits 16 --rate 96000 --mode 3 --device NAME\n"
      "The beacon repeats without a gap, as a host plays it. Prints what it plays on one\n"
      "line, and the running time when standard error is a terminal. When the sound server\n"
      "goes away it says so once and plays again as soon as the server is back; it ends\n"
      "only after --seconds or on SIGINT/SIGTERM.");
  // The callback reads the options when it is called, which has to be after parsing has filled
  // them in.
  return {cmd, [o] { return runPlay(*o); }};
}

}  // namespace tonebeacon::cli
