// tonebeacon decode FILE...|- [--bits N] [--mode M] [--doppler] [--json]: every beacon
// heard anywhere in each recording, with the times it was heard. Without
// --bits every length is searched, without --bits and --mode every mode too
// (--bits alone means mode 0, as it always has); a narrowed search that hears
// nothing names the settings of a beacon the full search hears.

#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/band_meter.h"
#include "cli/commands.h"
#include "cli/resampler.h"
#include "cli/sound_file.h"
#include "codec/codec.h"
#include "dsp/pool.h"
#include "rx/any_search.h"
#include "rx/scan.h"
#include "tonebeacon.h"

namespace tonebeacon::cli {

namespace {

struct Options {
  std::vector<std::string> files;
  std::string bitsText;  // empty: every length
  std::string modeText;  // empty: mode 0 with --bits, else every mode
  std::string streamText = "0";
  int bits = 0;      // 0: every length
  int mode = 0;      // -1: every mode the rate carries
  bool any = false;  // a search of more than one length or mode
  int stream = 0;
  bool doppler = false;
  bool json = false;
};

// Frames handed to the scan at a time: two beacon lengths for each stretch
// it decodes at once (as many as the threads, and its memory, allow), so
// that every runner has a few, but never more than half a million samples
// (1 MiB), and half that where a single decode takes the scan's whole
// decode budget (96000 Hz x 4: the frames held for a block, about five
// copies of it between the reading, the scan and its gate, would take the
// command past 64 MiB). Fewer frames at a time would cost the scan more
// than they save: each block moves the frames it keeps.
int64_t blockFrames(int64_t beaconFrames, int channels, int decodesAtOnce) {
  const int runners = std::min(threadLimit(), decodesAtOnce);
  const int64_t samples = decodesAtOnce > 1 ? int64_t{1} << 19 : int64_t{1} << 18;
  const int64_t most = std::max<int64_t>(16384, samples / channels);
  return std::clamp<int64_t>(2 * beaconFrames * runners, 16384, most);
}

// Readers of a file that seeks to the sample, each decoding a segment of its
// own: the FLAC of an hour of 48000 Hz stereo takes 2.5 s to read on one
// thread. Three at most: they share the cores, and the C library's heap,
// with the scan (four made the hour slower than three). None beside the
// first where one decode takes the scan's whole decode budget (96000 Hz x
// 4): the command is at the edge of its memory there, and its reading is a
// small part of its time.
int readerCount(int decodesAtOnce) {
  return decodesAtOnce > 1 ? std::min(threadLimit(), 3) : 1;
}

// Frames in a segment: the segments held at once (one more than the
// readers) take at most 1.25 MiB, 1.7 s of 48000 Hz stereo 16-bit samples
// each with three readers (shorter segments cost a seek more often: 0.2 ms
// of the FLAC's reading each).
int64_t segmentFrames(int channels, int readers, bool sixteenBit) {
  const int64_t bytes = (int64_t{5} << 18) / (readers + 1);
  return std::max<int64_t>(4096, bytes / (channels * (sixteenBit ? 2 : 4)));
}

struct Beacon {
  std::string payload;  // payloadText
  int bits = 0;         // the length and mode it was heard with
  int mode = 0;
  double from = 0.0;  // seconds
  double to = 0.0;
  float speed = 0.0f;
};

struct FileResult {
  DecodeOutcome outcome;
  std::vector<Beacon> beacons;
  std::string diagnosis;  // why the file holds no code (one channel, a lossy band), or empty
  std::string error;      // why the file could not be decoded, or empty
};

// The error line of a file, on standard error and kept for --json.
int fileError(FileResult& result, const std::string& name, const std::string& message, int code) {
  std::fprintf(stderr, "tonebeacon: %s: %s\n", name.c_str(), message.c_str());
  result.error = message;
  result.outcome.result = code;
  return 2;
}

// The line of a lossy file whose beacon band was measured empty in what was
// decoded (its mean power per hertz more than 30 dB below that of 10 to
// 17 kHz), or "" when the band holds something. Whatever the codec, a band
// that survived is never blamed on it.
std::string lossyDiagnosis(const std::string& codecName, const BandMeter& meter, int mode) {
  if (isAudibleMode(mode)) return "";  // lossy codecs keep the audible band
  const bool high = mode == kModeHighBand;
  const double contrast = high ? bandContrastDb(meter, 39000.0, 40800.0, 10000.0, 17000.0)
                               : bandContrastDb(meter, 18000.0, 19800.0, 10000.0, 17000.0);
  if (!(contrast < -30.0)) return "";
  const std::string band = high ? "39–40.7 kHz" : "18–19.7 kHz";
  return "the " + band + " band is empty (the " + codecName +
         " encoder removed it); record to WAV or FLAC, or " + codecName +
         " at a higher bit rate, or use an audible mode (--mode 4)";
}

// The line of a recording that holds one loudspeaker's half of a beacon.
const char* heardOnlyText(int diagnosis) {
  return diagnosis == kDiagnosisLeftOnly ? "heard only the left channel of a beacon"
                                         : "heard only the right channel of a beacon";
}

// Samples the search without settings holds in memory (the whole recording):
// about 11 minutes of 48000 Hz stereo.
constexpr int64_t kAnySearchSamples = int64_t{1} << 26;

// Samples a narrowed search keeps for the search of every setting when it
// hears nothing (1 MiB: about 5 seconds of 48000 Hz stereo); a longer
// recording is not searched again, so that the command's memory stays with
// the beacon length.
constexpr int64_t kNarrowedDiagnosisSamples = int64_t{1} << 19;

// The rate a search of every mode decodes a file at: its own when the table
// has it, else the nearest table rate that keeps the most bands.
int32_t anyDecodeRate(int32_t fileRate, int mode, std::string& message) {
  if (mode >= 0) return decodeRate(fileRate, mode, message);
  if (findSampleRate(fileRate) != nullptr) return fileRate;
  if (fileRate >= 84000) return 96000;
  if (fileRate >= 40000) return 48000;
  return decodeRate(fileRate, kModeAudible, message);
}

// "heard a 16-bit beacon in mode 0; you asked for 20 bits": what the full
// search heard in a file the narrowed one found nothing in.
std::string wrongSettingsText(const AnyHit& heard, int bits, int mode) {
  std::string asked;
  const bool otherBits = bits != 0 && heard.payloadBits != static_cast<uint32_t>(bits);
  const bool otherMode = mode >= 0 && heard.mode != mode;
  if (otherBits) asked = std::to_string(bits) + " bits";
  if (otherMode) asked += std::string(otherBits ? " in " : "") + "mode " + std::to_string(mode);
  if (asked.empty()) return "";
  return "heard a " + std::to_string(heard.payloadBits) + "-bit beacon in mode " +
         std::to_string(heard.mode) + "; you asked for " + asked;
}

// Feeds blocks of frames to a scan on a thread of its own, so that the scan
// of one block runs while the next is read and converted. One block waits
// at most: feed() returns once the block before has been taken up.
class ScanFeeder {
 public:
  ScanFeeder(ScanState& scan, int channels) : scan_(scan), channels_(channels) {}
  ~ScanFeeder() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Hands over frames (left empty or with a block already scanned); throws
  // what the scan of an earlier block threw.
  void feed(std::vector<int16_t>& frames) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.wait(lock, [&] { return !busy_; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    pending_.swap(frames);
    busy_ = true;
    changed_.notify_all();
  }
  // Waits until every block fed has been scanned; throws what the scan threw.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return busy_ || stopping_; });
      if (!busy_) return;
      scanning_.swap(pending_);
      lock.unlock();
      try {
        if (!error_)
          feedScan(scan_, scanning_.data(), static_cast<int64_t>(scanning_.size()) / channels_);
      } catch (...) {
        error_ = std::current_exception();
      }
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  ScanState& scan_;
  const int channels_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int16_t> pending_, scanning_;
  bool busy_ = false;  // a block handed over and not yet scanned
  bool stopping_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// Reads path block by block and scans it. Returns 0 decoded, 1 not decoded,
// 2 error; an error is printed on standard error as one line.
int decodeFile(const Options& o, const std::string& path, FileResult& result) {
  DecodeOutcome& r = result.outcome;
  const std::string name = path == "-" ? "standard input" : path;
  SoundFile audio;
  std::string message;
  if (!openSoundFile(path, o.stream, audio, message)) {
    return fileError(result, name, message, kResultFileError);
  }
  const int channels = audio.channels;
  const int32_t fileRate = audio.sampleRate;
  r.sampleRate = fileRate;
  r.channels = channels;
  const int32_t rate = anyDecodeRate(fileRate, o.mode, message);
  if (rate == 0) {
    closeSoundFile(audio);
    return fileError(result, name, message, kResultInvalidArgument);
  }
  // The receiver decodes the first four channels; the rest are not read on.
  const int used = std::min(channels, kMaxChannels);
  Resampler resampler;
  if (rate != fileRate && !openResampler(resampler, fileRate, rate, used,
                                         resamplerTopHz(o.mode >= 0     ? o.mode
                                                        : rate >= 84000 ? kModeHighBand
                                                                        : 0),
                                         message)) {
    closeSoundFile(audio);
    return fileError(result, name, message, kResultFileError);
  }
  ReceiveParams params;
  params.payloadBits = static_cast<uint32_t>(o.bits);
  params.mode = o.mode;
  params.dopplerSearch = o.doppler;
  AnySearchParams anyParams;
  anyParams.payloadBits = static_cast<uint32_t>(o.bits);
  anyParams.mode = o.mode;
  anyParams.dopplerSearch = o.doppler;
  ScanState scan;
  if (o.any) {
    std::vector<uint32_t> lengths;
    std::vector<int32_t> modes;
    r.result = anySearchHypotheses(rate, anyParams, lengths, modes);
    // The longest beacon searched, for the block length and the level.
    int32_t longest = 1;
    for (const int32_t m : modes) {
      ReceiveParams one;
      one.payloadBits = lengths.back();
      one.mode = m;
      ScanState probe;
      if (beginScan(probe, used, rate, one) == kResultOk)
        longest = std::max(longest, probe.stretchFrames);
    }
    scan.stretchFrames = longest;
  } else {
    r.result = beginScan(scan, used, rate, params);
    scan.gateAlongside = true;  // the gate measures a block while the blocks before decode
  }
  // The whole recording, for the search without settings or for naming the
  // settings of a beacon a narrowed search does not hear.
  std::vector<int16_t> all;
  bool allKept = true;
  const int64_t allLimit = o.any ? kAnySearchSamples : kNarrowedDiagnosisSamples;
  // Reserved, not touched: the pages are used as the recording fills them,
  // and the buffer never grows by copying.
  all.reserve(static_cast<size_t>(allLimit));
  BandMeter meter;
  startBandMeter(meter, fileRate);

  // The beacon length in the file's frames. The file is read in pieces of
  // at most 16384 frames, gathered into blocks for the scan.
  const int64_t blockLength = blockFrames(
      static_cast<int64_t>(std::ceil(static_cast<double>(scan.stretchFrames) * fileRate / rate)),
      channels, o.any ? 1 : scanDecodesAtOnce(scan));
  const int64_t pieceLength = std::min<int64_t>(blockLength, 16384);
  const size_t blockSamples = static_cast<size_t>(blockLength) * used;
  std::vector<float> block;
  std::vector<float> firstChannels;
  std::vector<float> resampled;
  std::vector<int16_t> frames;
  ScanFeeder feeder(scan, used);
  // Adds count samples to the block, and hands the block to the scan once
  // it is whole (or, last, whatever it holds).
  auto feedSixteenBit = [&](const int16_t* samples, size_t count, bool last) {
    const size_t had = frames.size();
    frames.insert(frames.end(), samples, samples + count);
    if (allKept && static_cast<int64_t>(all.size() + count) <= allLimit) {
      all.insert(all.end(), frames.begin() + static_cast<std::ptrdiff_t>(had), frames.end());
    } else if (allKept) {
      allKept = false;
      all.clear();
      all.shrink_to_fit();
    }
    if (o.any) {
      frames.clear();
    } else if (frames.size() >= blockSamples || (last && !frames.empty())) {
      feeder.feed(frames);
      frames.clear();
    }
  };
  std::vector<int16_t> converted;
  auto feed = [&](const float* samples, size_t count, bool last) {
    converted.resize(count);
    std::transform(samples, samples + count, converted.begin(), sixteenBitSample);
    feedSixteenBit(converted.data(), count, last);
  };
  // Hands the scan the block's rest and waits until every block is scanned.
  auto scanFed = [&] {
    feedSixteenBit(nullptr, 0, true);
    feeder.wait();
  };
  int64_t framesRead = 0;
  int64_t n = 0;
  // A decoder's 16-bit integers go to the scan as they are (the same values
  // the round trip through float gives): no float to check, measure or
  // resample.
  const bool sixteenBit = audio.sixteenBit && !audio.lossy && resampler.soxr == nullptr;
  std::vector<int16_t> block16(sixteenBit ? static_cast<size_t>(pieceLength) * channels : 0);
  if (!sixteenBit) block.resize(static_cast<size_t>(pieceLength) * channels);
  SegmentedRead reading;
  if (r.result == kResultOk) {
    // The search without settings keeps the whole recording: its reading is
    // all that runs until it ends.
    const int readers = readerCount(o.any ? 2 : scanDecodesAtOnce(scan));
    startSegmentedRead(audio, readers, segmentFrames(channels, readers, sixteenBit), sixteenBit,
                       reading);
  }
  while (sixteenBit && r.result == kResultOk &&
         (n = readSegmentedFrames(reading, block16.data(), pieceLength, message)) > 0) {
    framesRead += n;
    if (channels > used) {  // the first channels moved together, frame by frame
      for (int64_t t = 1; t < n; ++t)
        std::copy_n(block16.data() + t * channels, used, block16.data() + t * used);
    }
    feedSixteenBit(block16.data(), static_cast<size_t>(n) * used, false);
  }
  while (!sixteenBit && r.result == kResultOk &&
         (n = readSegmentedFrames(reading, block.data(), pieceLength, message)) > 0) {
    const std::string damaged = nonFiniteSample(block.data(), n, channels, fileRate, framesRead);
    if (!damaged.empty()) {
      endSegmentedRead(reading);
      if (resampler.soxr != nullptr) closeResampler(resampler);
      closeSoundFile(audio);
      return fileError(result, name, damaged, kResultFileError);
    }
    framesRead += n;
    if (audio.lossy) addBandFrames(meter, block.data(), n, channels);
    const size_t samples = static_cast<size_t>(n) * used;
    if (channels == used && resampler.soxr == nullptr) {
      feed(block.data(), samples, false);  // every channel is used: no copy
      continue;
    }
    firstChannels.resize(samples);
    for (int64_t t = 0; t < n; ++t) {
      std::copy_n(block.data() + t * channels, used, firstChannels.data() + t * used);
    }
    if (resampler.soxr != nullptr) {
      resampled.clear();
      resampleFrames(resampler, firstChannels.data(), n, resampled);
      feed(resampled.data(), resampled.size(), false);
    } else {
      feed(firstChannels.data(), samples, false);
    }
  }
  if (resampler.soxr != nullptr) {
    resampled.clear();
    if (n >= 0) {
      resampleFrames(resampler, nullptr, 0, resampled);
      feed(resampled.data(), resampled.size(), false);
    }
    closeResampler(resampler);
  }
  endSegmentedRead(reading);
  scanFed();
  const bool lossy = audio.lossy;
  const std::string codecName = audio.codecName;
  closeSoundFile(audio);
  if (n < 0) {  // nothing is reported of a file that could not be read to its end
    return fileError(result, name, message, kResultFileError);
  }
  if (r.result != kResultOk) {
    return fileError(result, name, "cannot decode (result " + std::to_string(r.result) + ")",
                     r.result);
  }
  if (framesRead == 0) {
    return fileError(result, name, "is empty: there is no audio in it", kResultNoAudio);
  }
  const int64_t allFrames = static_cast<int64_t>(all.size()) / used;
  if (o.any && !allKept) {
    return fileError(result, name,
                     "is too long for a search without settings (at most " +
                         std::to_string(kAnySearchSamples / used / rate / 60) +
                         " minutes here); give --bits and --mode",
                     kResultInvalidArgument);
  }
  std::vector<AnyHit> hits;
  if (o.any) {
    anySearch(all.data(), allFrames, used, rate, anyParams, hits);
  } else {
    std::vector<ScanHit> found;
    finishScan(scan, found);
    for (const ScanHit& hit : found) {
      AnyHit h;
      h.hit = hit;
      h.payloadBits = static_cast<uint32_t>(o.bits);
      h.mode = o.mode;
      hits.push_back(h);
    }
  }
  r.ok = true;
  r.decoded = !hits.empty();
  for (const AnyHit& any : hits) {
    const ScanHit& hit = any.hit;
    Beacon b;
    b.payload = payloadText(hit.payload, static_cast<int>(any.payloadBits));
    b.bits = static_cast<int>(any.payloadBits);
    b.mode = any.mode;
    b.from = static_cast<double>(hit.firstFrame) / rate;
    b.to = static_cast<double>(hit.lastFrame + 1) / rate;
    b.speed = hit.speed();
    result.beacons.push_back(b);
  }
  if (r.decoded) {
    r.payload = result.beacons.front().payload;
    r.speed = result.beacons.front().speed;
    return 0;
  }
  // The level of the last beacon length, as the receiver keeps it (the
  // search without settings: of its longest beacon, at 20 bits unless a
  // length was asked, in the mode asked or the first the rate carries).
  int32_t tailFrames = 0;
  const int16_t* tail = nullptr;
  int levelBits = o.bits;
  int levelMode = o.mode;
  if (o.any) {
    if (levelBits == 0) levelBits = 20;
    for (const ModeEntry& m : kModes) {
      if (levelMode < 0 && isModeCarriedAt(rate, m.mode)) levelMode = m.mode;
    }
    // One beacon length of those settings: a longer tail lets the
    // receiver's further attempts decode (and then it writes no level).
    ReceiveParams one;
    one.payloadBits = static_cast<uint32_t>(levelBits);
    one.mode = levelMode;
    ScanState probe;
    const int64_t length =
        beginScan(probe, used, rate, one) == kResultOk ? probe.stretchFrames : scan.stretchFrames;
    tailFrames = static_cast<int32_t>(std::min<int64_t>(length, allFrames));
    tail = all.data() + (allFrames - tailFrames) * used;
  } else {
    tail = scanTail(scan, tailFrames);
  }
  unsigned char payload[64] = {};
  unsigned char decodeFailed = 1;
  r.levelDb = NAN;
  DecodeBeaconBuffer(tail, tailFrames, used, rate, levelBits, levelMode, 0, payload, &decodeFailed,
                     &r.speed, &r.levelDb);
  r.speed = 0.0f;
  // A narrowed search heard nothing: the full one may hear a beacon of
  // other settings.
  if ((o.bits != 0 || o.mode >= 0) && allKept && allFrames > 0) {
    AnySearchParams full;
    full.dopplerSearch = o.doppler;
    std::vector<AnyHit> heard;
    const int32_t fullRate = anyDecodeRate(rate, -1, message);
    if (fullRate == rate &&
        anySearch(all.data(), allFrames, used, rate, full, heard) == kResultOk && !heard.empty()) {
      result.diagnosis = wrongSettingsText(heard.back(), o.bits, o.mode);
      if (!result.diagnosis.empty())
        std::fprintf(stderr, "tonebeacon: %s: %s\n", name.c_str(), result.diagnosis.c_str());
    }
  }
  if (!result.diagnosis.empty()) return 1;
  int heard = kDiagnosisNone;
  if (DiagnoseBeaconBuffer(tail, tailFrames, used, rate, levelBits, levelMode, &heard) ==
          kResultOk &&
      heard != kDiagnosisNone) {
    result.diagnosis = heardOnlyText(heard);
  } else if (lossy) {
    result.diagnosis = lossyDiagnosis(codecName, meter, levelMode);
  }
  return 1;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

std::string beaconsJson(const std::vector<Beacon>& beacons, bool doppler) {
  // Each beacon with the length and mode it was heard with.
  std::string json = "[";
  for (const Beacon& b : beacons) {
    if (json.size() > 1) json += ", ";
    char times[96];
    std::snprintf(times, sizeof times, "\"from\": %.3f, \"to\": %.3f", b.from, b.to);
    json += "{\"payload\": " + jsonString(b.payload) +
            ", \"payloadHex\": " + jsonString(hexOf(b.payload)) + ", " + times +
            ", \"speed\": " + (doppler ? jsonNumber(b.speed) : std::string("null")) +
            ", \"bits\": " + std::to_string(b.bits) + ", \"mode\": " + std::to_string(b.mode) + "}";
  }
  return json + "]";
}

void printResult(const Options& o, const std::string& path, const FileResult& result) {
  const DecodeOutcome& r = result.outcome;
  if (o.json) {
    std::string json = outcomeJson(r, o.doppler, &path);
    json.pop_back();  // the closing brace
    json += ", \"beacons\": " + beaconsJson(result.beacons, o.doppler);
    json += ", \"diagnosis\": " +
            (result.diagnosis.empty() ? std::string("null") : jsonString(result.diagnosis, false));
    json += ", \"error\": " +
            (result.error.empty() ? std::string("null") : jsonString(result.error, false)) + "}";
    std::printf("%s\n", json.c_str());
    return;
  }
  if (!r.ok) return;  // the error line says it
  if (result.beacons.empty()) {
    std::printf("%s: %s%s\n", path.c_str(),
                outcomeText(r, o.bits != 0 ? o.bits : 20, false).c_str(),
                result.diagnosis.empty() ? "" : ("; " + result.diagnosis).c_str());
    return;
  }
  for (const Beacon& b : result.beacons) {
    DecodeOutcome one = r;
    one.payload = b.payload;
    std::string line = outcomeText(one, b.bits, false) + " at " + secondsText(b.from) + "–" +
                       secondsText(b.to) + " s";
    // Settings the command was not given are said.
    if (o.any)
      line += " (" + std::to_string(b.bits) + " bits, mode " + std::to_string(b.mode) + ")";
    if (o.doppler) {
      char speed[48];
      std::snprintf(speed, sizeof speed, ", speed %.3f m/s", static_cast<double>(b.speed));
      line += speed;
    }
    std::printf("%s: %s\n", path.c_str(), line.c_str());
  }
}

}  // namespace

// The C library's heap shared by every thread: glibc gives each thread
// that allocates an arena of its own, which keeps the memory of the
// largest decode it ran, so that the command's memory would grow with the
// worker threads (about 3.5 MiB each at 48000 Hz stereo) rather than with
// the decodes running at once. One arena keeps it bounded by what is live:
// with two, a decode freed in one and the next run in the other held both
// (96000 Hz x 4 on 15 threads: 73 MiB at one time, 62 at another; one
// arena: 62 every time), for about a tenth more wall time on the hour of
// 48000 Hz stereo, where the threads allocate at once.
void limitArenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

Command addDecodeCommand(CLI::App& app) {
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "decode",
      "Find every beacon in recordings (WAV, FLAC, Ogg, MP3, WebM, M4A, MP4, MKV, MOV, 3GP, ...; "
      "- reads standard input)");
  cmd->add_option("files", options->files, "Recordings to decode")->required();
  cmd->add_option("--bits", options->bitsText,
                  kBitsHelp + " (default: every length; --bits alone means mode 0)");
  cmd->add_option("--mode", options->modeText,
                  kModeHelp + " (default: every mode the recording's rate carries)");
  cmd->add_flag("--doppler", options->doppler, "Search for a Doppler shift and report the speed");
  cmd->add_flag("--json", options->json, "One JSON object per file, with every beacon heard");
  addStreamOption(cmd, options->streamText);
  return {cmd, [options] {
            limitArenas();
            options->bits = options->bitsText.empty()
                                ? 0
                                : static_cast<int>(payloadBitsOption(options->bitsText));
            options->stream = streamOption(options->streamText);
            try {
              options->mode = !options->modeText.empty() ? modeOption(options->modeText)
                              : options->bits != 0       ? 0
                                                         : -1;
              options->any = options->bits == 0 || options->mode < 0;
            } catch (const UsageError&) {
              throw UsageError{"--mode " + options->modeText + " is not supported; use " +
                               supportedModesText() + " (3 for 96000 Hz recordings)"};
            }
            const Options& o = *options;
            if (std::count(o.files.begin(), o.files.end(), "-") > 1) {
              throw UsageError{"- is given more than once; standard input can be read once"};
            }
            int status = 0;
            for (const std::string& path : o.files) {
              FileResult r;
              const int fileStatus = decodeFile(o, path, r);
              if (fileStatus != 2 || o.json) printResult(o, path, r);
              std::fflush(stdout);
              status = std::max(status, fileStatus);
            }
            return status;
          }};
}

}  // namespace tonebeacon::cli
