/*
 * Chooses the rate a recording is processed at and converts its samples to that rate with libsoxr.
 * decodeRate comes first; when it returns a rate other than the file's, openResampler sets up the
 * stream. resampleFrames then takes the blocks in order, since the filter state carries over
 * between them, and one last call with null input drains the tail before closeResampler.
 */
#include "cli/resampler.h"

#include <algorithm>
#include <cmath>

#include "codec/codec.h"

namespace tonebeacon::cli {

int32_t decodeRate(int32_t fileRate, int32_t mode, std::string& message) {
  if (mode == kModeHighBand) {
    if (isModeCarriedAt(fileRate, mode)) return fileRate;
    // From 84000 Hz up, half the rate is at least 42000 Hz, above the top tone of 40.7 kHz.
    if (fileRate >= 84000) return 96000;
    message = std::to_string(fileRate) +
              " Hz is too low for mode 3's tones, 39 to 40.7 kHz need at least 84000 Hz";
    return 0;
  }
  if (isAudibleMode(mode)) {
    // Every rate of the table carries the audible band as it is; another
    // rate goes to the highest table rate below it (all tones stay under 3.4 kHz).
    if (isModeCarriedAt(fileRate, mode)) return fileRate;
    // The loop keeps the last lower rate it meets, so the table must be in ascending order for
    // this to be the highest. 0 means none is lower.
    int32_t below = 0;
    for (const SampleRateEntry& r : kSampleRates) {
      if (r.sampleRate < fileRate) below = r.sampleRate;
    }
    if (below > 0) return below;
    message = std::to_string(fileRate) +
              " Hz is too low for the audible tones, 0.6 to 3.3 kHz need at least 8000 Hz";
    return 0;
  }
  if (isModeCarriedAt(fileRate, mode)) return fileRate;
  if (fileRate >= 40000) return 48000;
  message = std::to_string(fileRate) +
            " Hz is too low for the beacon's tones, 18 to 19.7 kHz need at least 40000 Hz; "
            "send in an audible mode (--mode 4) for such recordings";
  return 0;
}

// Each limit lies a little above the highest tone of its band.
double resamplerTopHz(int32_t mode) {
  if (isAudibleMode(mode)) return 3600.0;
  return mode == kModeHighBand ? 41000.0 : 20000.0;
}

bool openResampler(Resampler& r, double inputRate, double outputRate, int channels, double topHz,
                   std::string& message) {
  // Drops any earlier handle without deleting it, so an open resampler must be closed first.
  r = Resampler{};
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // The band must pass whole: at 40000 Hz the top tone lies at 98.5 % of
  // the input's Nyquist frequency, beyond the default passband of 91.3 %.
  const double nyquist = 0.5 * std::min(inputRate, outputRate);
  // From 40000 to 48000 Hz, 20000 / 20000 = 1 is cut to 0.995, passing 19900 Hz. From 96000 to
  // 48000 Hz, 0.83 is raised to the default.
  quality.passband_end = std::clamp(topHz / nyquist, quality.passband_end, 0.995);
  soxr_error_t error = nullptr;
  r.soxr = soxr_create(inputRate, outputRate, static_cast<unsigned>(channels), &error, &io,
                       &quality, nullptr);
  if (error != nullptr || r.soxr == nullptr) {
    message = std::string("cannot be resampled: ") + (error != nullptr ? error : "libsoxr failed");
    r.soxr = nullptr;
    return false;
  }
  r.channels = channels;
  r.ratio = outputRate / inputRate;
  return true;
}

void resampleFrames(Resampler& r, const float* in, int64_t count, std::vector<float>& out) {
  // At ratio 1.2, 65536 frames need 78644 plus 256 spare. A flush has count 0 and drains in
  // portions of 256 frames.
  const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(count) * r.ratio)) + 256;
  std::vector<float> chunk(room * static_cast<size_t>(r.channels));
  int64_t consumed = 0;
  for (;;) {
    size_t used = 0;
    size_t made = 0;
    const float* from = in != nullptr ? in + consumed * r.channels : nullptr;
    const size_t available = in != nullptr ? static_cast<size_t>(count - consumed) : 0;
    soxr_process(r.soxr, from, available, &used, chunk.data(), room, &made);
    out.insert(out.end(), chunk.begin(), chunk.begin() + made * r.channels);
    consumed += static_cast<int64_t>(used);
    // A full chunk may mean more output is waiting, so input ends only when all is consumed and
    // the chunk has room left; a flush ends when nothing more comes.
    if (in != nullptr ? consumed >= count && made < room : made == 0) break;
  }
}

void closeResampler(Resampler& r) {
  if (r.soxr != nullptr) soxr_delete(r.soxr);
  // Cleared so that a second close does nothing.
  r.soxr = nullptr;
}

}  // namespace tonebeacon::cli
