// Test helper for the decode command: rewrites a recording in another sample
// format or container through libsndfile, or makes a recording of noise,
// silence or a looped beacon.
//
//   sndfile_convert convert IN OUT float|pcm24|pcm16|flac
//   sndfile_convert noise OUT RATE SECONDS
//   sndfile_convert silence OUT RATE SECONDS
//   sndfile_convert loop IN OUT SECONDS PHASE
//     IN repeated from frame PHASE as two microphones hear two loudspeakers:
//     each channel 0.8 of its own and 0.3 of the other.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "sndfile_convert: %s\n", what.c_str());
  return 2;
}

bool readAll(const char* path, SF_INFO& info, std::vector<short>& samples) {
  info = SF_INFO{};
  SNDFILE* in = sf_open(path, SFM_READ, &info);
  if (in == nullptr) return false;
  samples.resize(static_cast<size_t>(info.frames) * info.channels);
  const sf_count_t read = sf_readf_short(in, samples.data(), info.frames);
  sf_close(in);
  return read == info.frames;
}

bool writeAll(const char* path, int format, int rate, int channels,
              const std::vector<short>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* out = sf_open(path, SFM_WRITE, &info);
  if (out == nullptr) return false;
  // Float files hold full scale as +-1 (with a PEAK chunk), as programs write them.
  sf_command(out, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_TRUE);
  const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
  const bool ok = sf_writef_short(out, samples.data(), frames) == frames;
  sf_close(out);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: convert | noise | silence | loop ...");
  const std::string command = argv[1];
  if (command == "convert" && argc == 5) {
    SF_INFO info;
    std::vector<short> samples;
    if (!readAll(argv[2], info, samples)) return fail(std::string("cannot read ") + argv[2]);
    const std::string kind = argv[4];
    int format = 0;
    if (kind == "float") format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    if (kind == "pcm24") format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    if (kind == "pcm16") format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (kind == "flac") format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    if (format == 0) return fail("unknown format " + kind);
    if (!writeAll(argv[3], format, info.samplerate, info.channels, samples))
      return fail(std::string("cannot write ") + argv[3]);
    return 0;
  }
  if ((command == "noise" || command == "silence") && argc == 5) {
    const int rate = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    std::vector<short> samples(static_cast<size_t>(std::lround(rate * seconds)) * 2, 0);
    if (command == "noise") {
      std::mt19937 rng(77);
      std::normal_distribution<double> gauss(0.0, 2000.0);
      for (short& v : samples)
        v = static_cast<short>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, gauss(rng)))));
    }
    if (!writeAll(argv[2], SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 2, samples))
      return fail(std::string("cannot write ") + argv[2]);
    return 0;
  }
  if (command == "loop" && argc == 6) {
    SF_INFO info;
    std::vector<short> beacon;
    if (!readAll(argv[2], info, beacon)) return fail(std::string("cannot read ") + argv[2]);
    const long period = static_cast<long>(info.frames);
    const long frames = std::lround(std::atof(argv[4]) * info.samplerate);
    const long phase = std::atol(argv[5]) % period;
    std::vector<short> samples(static_cast<size_t>(frames) * info.channels);
    const int channels = info.channels;
    for (long j = 0; j < frames; ++j) {
      const short* frame = &beacon[((phase + j) % period) * channels];
      for (int c = 0; c < channels; ++c) {
        const double other = channels > 1 ? frame[(c + 1) % channels] : 0.0;
        samples[j * channels + c] = static_cast<short>(std::lround(0.8 * frame[c] + 0.3 * other));
      }
    }
    if (!writeAll(argv[3], SF_FORMAT_WAV | SF_FORMAT_PCM_16, info.samplerate, info.channels,
                  samples))
      return fail(std::string("cannot write ") + argv[3]);
    return 0;
  }
  return fail(
      "usage: convert IN OUT FORMAT | noise OUT RATE SECONDS | silence OUT RATE "
      "SECONDS | loop IN OUT SECONDS PHASE");
}
