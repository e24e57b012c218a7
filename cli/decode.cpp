// tonebeacon decode FILE... --bits N [--mode M] [--doppler] [--json]
#include <sndfile.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "codec/codec.h"
#include "tonebeacon.h"

namespace tonebeacon::cli {

namespace {

struct Options {
  std::vector<std::string> files;
  std::string bitsText;
  std::string modeText = "0";
  int bits = 0;
  int mode = 0;
  bool doppler = false;
  bool json = false;
};

// Far more than any beacon needs: the decoder keeps only the last beacon
// length of a recording (and the filter's history before it), so a longer
// file is read from its tail with the same result.
constexpr sf_count_t kMaxSamples = sf_count_t{1} << 26;

// Reads path and decodes it. Returns 0 decoded, 1 not decoded, 2 error;
// an error is printed on standard error.
int decodeFile(const Options& o, const std::string& path, DecodeOutcome& r) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "tonebeacon: %s: cannot read: %s\n", path.c_str(), sf_strerror(nullptr));
    r.result = kResultFileError;
    return 2;
  }
  r.sampleRate = info.samplerate;
  r.channels = info.channels;
  if (findSampleRate(info.samplerate) == nullptr) {
    sf_close(file);
    std::fprintf(stderr, "tonebeacon: %s: sample rate %d Hz cannot carry a beacon; use %s\n",
                 path.c_str(), info.samplerate, supportedRatesText().c_str());
    r.result = kResultInvalidArgument;
    return 2;
  }
  if (!isModeCarriedAt(info.samplerate, o.mode)) {
    sf_close(file);
    std::fprintf(stderr, "tonebeacon: %s: mode 3 needs 96000 Hz; the file has %d Hz\n",
                 path.c_str(), info.samplerate);
    r.result = kResultInvalidArgument;
    return 2;
  }
  const sf_count_t maxFrames = std::max<sf_count_t>(1, kMaxSamples / std::max(1, info.channels));
  sf_count_t frames = info.frames;
  if (frames > maxFrames && info.seekable && sf_seek(file, frames - maxFrames, SEEK_SET) >= 0)
    frames = maxFrames;
  frames = std::min(frames, maxFrames);
  std::vector<short> samples(static_cast<size_t>(std::max<sf_count_t>(frames, 0)) *
                             std::max(1, info.channels));
  const sf_count_t read = frames > 0 ? sf_readf_short(file, samples.data(), frames) : 0;
  sf_close(file);

  unsigned char payload[64] = {};
  unsigned char decodeFailed = 1;
  r.levelDb = NAN;
  r.result = DecodeBeaconBuffer(samples.data(), static_cast<int>(read), info.channels,
                                info.samplerate, o.bits, o.mode, o.doppler ? 1 : 0, payload,
                                &decodeFailed, &r.speed, &r.levelDb);
  if (r.result == kResultNoAudio) {
    std::fprintf(stderr, "tonebeacon: %s: no audio\n", path.c_str());
    return 2;
  }
  if (r.result != kResultOk) {
    std::fprintf(stderr, "tonebeacon: %s: cannot decode (result %d)\n", path.c_str(), r.result);
    return 2;
  }
  r.ok = true;
  r.decoded = decodeFailed == 0;
  if (r.decoded) r.payload = payloadText(payload, o.bits);
  return r.decoded ? 0 : 1;
}

void printResult(const Options& o, const std::string& path, const DecodeOutcome& r) {
  if (o.json) {
    std::printf("%s\n", outcomeJson(r, o.doppler, &path).c_str());
  } else if (r.ok) {  // else the error line says it
    std::printf("%s: %s\n", path.c_str(), outcomeText(r, o.bits, o.doppler).c_str());
  }
}

}  // namespace

void addDecodeCommand(CLI::App& app) {
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("decode", "Decode beacon recordings (WAV, FLAC, ...)");
  cmd->add_option("files", options->files, "Recordings to decode")->required();
  cmd->add_option("--bits", options->bitsText, kBitsHelp)->required();
  cmd->add_option("--mode", options->modeText, kModeHelp);
  cmd->add_flag("--doppler", options->doppler, "Search for a Doppler shift and report the speed");
  cmd->add_flag("--json", options->json, "One JSON object per file");
  cmd->callback([options] {
    options->bits = static_cast<int>(payloadBitsOption(options->bitsText));
    try {
      options->mode = modeOption(options->modeText);
    } catch (const UsageError&) {
      throw UsageError{"--mode " + options->modeText +
                       " is not supported; use 0, 1, 2 or 3 (3 for 96000 Hz recordings)"};
    }
    const Options& o = *options;
    int status = 0;
    for (const std::string& path : o.files) {
      DecodeOutcome r;
      const int fileStatus = decodeFile(o, path, r);
      if (fileStatus != 2 || o.json) printResult(o, path, r);
      std::fflush(stdout);
      status = std::max(status, fileStatus);
    }
    exitStatus() = status;
  });
}

}  // namespace tonebeacon::cli
