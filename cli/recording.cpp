// Sound files as 16-bit frames at their own rate, for plot and play.
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"

namespace tonebeacon::cli {

namespace {

// An hour at 96000 Hz in stereo: far more than a beacon or a plot needs, and
// a bound on the memory a file can claim.
constexpr sf_count_t kMaxSamples = sf_count_t{96000} * 3600 * 2;

}  // namespace

Recording readRecording(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    errno = 0;
    FILE* plain = std::fopen(path.c_str(), "rb");
    const int error = errno;
    if (plain == nullptr) throw UsageError{path + ": cannot read: " + std::strerror(error)};
    std::fclose(plain);
    throw UsageError{path + ": cannot read: not a sound file (WAV, FLAC, Ogg, AIFF, ...): " +
                     sf_strerror(nullptr)};
  }
  Recording r;
  r.path = path;
  r.sampleRate = info.samplerate;
  r.channels = info.channels;
  if (info.channels < 1 || info.frames < 0 ||
      info.frames > kMaxSamples / std::max(1, info.channels)) {
    sf_close(file);
    throw UsageError{path + ": cannot read: more than an hour of sound, or no channels"};
  }
  r.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t read = info.frames > 0 ? sf_readf_short(file, r.samples.data(), info.frames) : 0;
  sf_close(file);
  if (read != info.frames) {
    throw UsageError{path + ": cannot read: the file ends before its stated length"};
  }
  return r;
}

}  // namespace tonebeacon::cli
