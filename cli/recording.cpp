// Sound files as 16-bit frames, for plot and play: read as decode reads them
// (every container and codec, standard input, float data as stored), at the
// file's own rate or at a rate the receiver takes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/resampler.h"
#include "cli/sound_file.h"
#include "codec/codec.h"

namespace tonebeacon::cli {

namespace {

// An hour at 96000 Hz in stereo: far more than a beacon or a plot needs, and
// a bound on the memory a file can claim.
constexpr int64_t kMaxSamples = int64_t{96000} * 3600 * 2;
constexpr int64_t kBlockFrames = 65536;

}  // namespace

std::string nonFiniteSample(const float* samples, int64_t frames, int channels, int rate,
                            int64_t firstFrame) {
  const int64_t count = frames * channels;
  for (int64_t i = 0; i < count; ++i) {
    if (std::isfinite(samples[i])) continue;
    char text[160];
    std::snprintf(text, sizeof text,
                  "holds %s sample at %.3f s; the file is damaged (samples must be numbers, "
                  "full scale -1..1)",
                  std::isnan(samples[i]) ? "a NaN (not a number)" : "an infinite",
                  static_cast<double>(firstFrame + i / channels) / rate);
    return text;
  }
  return "";
}

Recording readRecording(const std::string& path, int decodeMode, int streamNumber) {
  const std::string name = path == "-" ? "standard input" : path;
  SoundFile audio;
  std::string message;
  if (!openSoundFile(path, streamNumber, audio, message)) throw UsageError{name + ": " + message};
  const int channels = audio.channels;
  const int32_t fileRate = audio.sampleRate;
  const int32_t rate = decodeMode < 0 ? fileRate : decodeRate(fileRate, decodeMode, message);
  Resampler resampler;
  if (rate == 0 || (rate != fileRate && !openResampler(resampler, fileRate, rate, channels,
                                                       resamplerTopHz(decodeMode), message))) {
    closeSoundFile(audio);
    throw UsageError{name + ": " + message};
  }
  std::vector<float> block(static_cast<size_t>(kBlockFrames) * channels);
  std::vector<float> samples;
  bool tooLong = false;
  int64_t framesRead = 0;
  int64_t n = 0;
  while ((n = readFloatFrames(audio, block.data(), kBlockFrames, message)) > 0) {
    const std::string damaged = nonFiniteSample(block.data(), n, channels, fileRate, framesRead);
    if (!damaged.empty()) {
      if (resampler.soxr != nullptr) closeResampler(resampler);
      closeSoundFile(audio);
      throw UsageError{name + ": " + damaged};
    }
    framesRead += n;
    if (resampler.soxr != nullptr) {
      resampleFrames(resampler, block.data(), n, samples);
    } else {
      samples.insert(samples.end(), block.begin(), block.begin() + n * channels);
    }
    if (static_cast<int64_t>(samples.size()) > kMaxSamples) {
      tooLong = true;
      break;
    }
  }
  if (resampler.soxr != nullptr) {
    if (!tooLong) resampleFrames(resampler, nullptr, 0, samples);
    closeResampler(resampler);
  }
  closeSoundFile(audio);
  if (n < 0) throw UsageError{name + ": " + message};
  if (tooLong) throw UsageError{name + ": cannot read: more than an hour of sound"};
  if (samples.empty()) throw UsageError{name + ": is empty: there is no audio in it"};
  Recording r;
  r.path = path;
  r.sampleRate = rate;
  r.channels = channels;
  r.samples.resize(samples.size());
  std::transform(samples.begin(), samples.end(), r.samples.begin(), sixteenBitSample);
  return r;
}

}  // namespace tonebeacon::cli
