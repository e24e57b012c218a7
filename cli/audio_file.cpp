#include "cli/audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"

namespace tonebeacon::cli {

namespace {

constexpr int kBandBlock = 4096;  // samples per spectrum (about 12 Hz a bin at 48000 Hz)

const char* const kNotReadable =
    "is not a recording tonebeacon reads (WAV, FLAC, Ogg Vorbis or Opus, MP3, AIFF, CAF, ...)";

// Standard input that cannot seek, copied into an unnamed temporary file.
// Returns the descriptor (at offset 0) or -1 with errno set.
int spoolStandardInput(int64_t& size) {
  const char* folder = std::getenv("TMPDIR");
  std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                        "/tonebeacon-stdin-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return -1;
  ::unlink(pattern.c_str());
  std::vector<char> buffer(1 << 16);
  size = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
      }
      done += w;
    }
    size += n;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// An MP4 container (m4a) or an ADTS AAC stream, which libsndfile does not read.
bool looksLikeAac(const unsigned char* head, ssize_t n) {
  if (n >= 8 && std::memcmp(head + 4, "ftyp", 4) == 0) return true;
  // ADTS: 12 sync bits, then MPEG version, layer 00 (MP3 frames have layer 01).
  return n >= 2 && head[0] == 0xFF && (head[1] & 0xF6) == 0xF0;
}

bool endsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[text.size() - n + i];
    if (std::tolower(static_cast<unsigned char>(c)) != suffix[i]) return false;
  }
  return true;
}

std::string formatNameOf(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const int sub = format & SF_FORMAT_SUBMASK;
  switch (major) {
    case SF_FORMAT_WAV: return "WAV";
    case SF_FORMAT_WAVEX: return "WAV";
    case SF_FORMAT_RF64: return "RF64";
    case SF_FORMAT_W64: return "W64";
    case SF_FORMAT_AIFF: return "AIFF";
    case SF_FORMAT_AU: return "AU";
    case SF_FORMAT_CAF: return "CAF";
    case SF_FORMAT_FLAC: return "FLAC";
    case SF_FORMAT_MPEG: return "MP3";
    case SF_FORMAT_OGG:
      if (sub == SF_FORMAT_VORBIS) return "Vorbis";
      if (sub == SF_FORMAT_OPUS) return "Opus";
      if (sub == SF_FORMAT_FLAC) return "FLAC";
      return "Ogg";
    default: return "audio";
  }
}

void measureBlock(BandMeter& meter) {
  std::vector<std::complex<double>> x(kBandBlock);
  for (int i = 0; i < kBandBlock; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / kBandBlock);
    x[i] = meter.block[i] * hann;
  }
  fft(x);
  for (int k = 0; k <= kBandBlock / 2; ++k) meter.power[k] += std::norm(x[k]);
  ++meter.blocks;
}

}  // namespace

void fft(std::vector<std::complex<double>>& x) {
  const size_t n = x.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * M_PI / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0, 0.0);
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = x[i + k];
        const std::complex<double> v = x[i + k + len / 2] * w;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

bool openAudioFile(const std::string& path, AudioFile& audio, std::string& message) {
  audio = AudioFile{};
  int fd = -1;
  if (path == "-") {
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) != 0) {
      message = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      message = "is a folder, not a recording";
      return false;
    }
    int64_t size = 0;
    fd = S_ISREG(st.st_mode) ? ::dup(STDIN_FILENO) : spoolStandardInput(size);
    if (fd < 0) {
      message = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
  } else {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      message =
          errno == ENOENT ? "no such file" : std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      message = "is a folder, not a recording";
      return false;
    }
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      message = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
  }
  struct stat st;
  unsigned char head[12] = {};
  const ssize_t headBytes = ::pread(fd, head, sizeof head, 0);
  if (headBytes == 0 || (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)) {
    ::close(fd);
    message = "is empty: there is no audio in it";
    return false;
  }
  if (looksLikeAac(head, headBytes) || endsWith(path, ".m4a") || endsWith(path, ".aac")) {
    ::close(fd);
    message =
        "is AAC (m4a), which tonebeacon does not read; AAC encoders remove the 18–19.7 kHz band "
        "anyway: record to WAV, FLAC or Opus";
    return false;
  }
  audio.file = sf_open_fd(fd, SFM_READ, &audio.info, SF_TRUE);
  if (audio.file == nullptr) {
    ::close(fd);  // not taken over when the open fails
    message = kNotReadable;
    return false;
  }
  if (audio.info.channels < 1 || audio.info.samplerate < 1) {
    closeAudioFile(audio);
    message = kNotReadable;
    return false;
  }
  audio.formatName = formatNameOf(audio.info.format);
  const int major = audio.info.format & SF_FORMAT_TYPEMASK;
  const int sub = audio.info.format & SF_FORMAT_SUBMASK;
  audio.lossy = major == SF_FORMAT_MPEG || sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS;
  // Float data as stored, integer data over its full scale.
  sf_command(audio.file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  return true;
}

void closeAudioFile(AudioFile& audio) {
  if (audio.file != nullptr) sf_close(audio.file);
  audio.file = nullptr;
}

int64_t readFloatFrames(AudioFile& audio, float* out, int64_t frames) {
  if (audio.file == nullptr || frames <= 0) return 0;
  const sf_count_t n = sf_readf_float(audio.file, out, frames);
  return n > 0 ? n : 0;
}

int16_t sixteenBitSample(float x) {
  if (std::isnan(x)) return 0;
  const float scaled = std::nearbyint(x * 32768.0f);
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);
}

int32_t decodeRate(int32_t fileRate, int32_t mode, std::string& message) {
  if (mode == kModeHighBand) {
    if (isModeCarriedAt(fileRate, mode)) return fileRate;
    if (fileRate >= 84000) return 96000;
    message = std::to_string(fileRate) +
              " Hz is too low for mode 3's tones, 39 to 40.7 kHz need at least 84000 Hz";
    return 0;
  }
  if (isAudibleMode(mode)) {
    // Every rate of the table carries the audible band as it is; another
    // rate goes to the highest table rate below it (all tones stay under 3.4 kHz).
    if (isModeCarriedAt(fileRate, mode)) return fileRate;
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

bool openResampler(Resampler& r, double inputRate, double outputRate, int channels, double topHz,
                   std::string& message) {
  r = Resampler{};
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // The band must pass whole: at 40000 Hz the top tone lies at 98.5 % of
  // the input's Nyquist frequency, beyond the default passband of 91.3 %.
  const double nyquist = 0.5 * std::min(inputRate, outputRate);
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
    if (in != nullptr ? consumed >= count && made < room : made == 0) break;
  }
}

void closeResampler(Resampler& r) {
  if (r.soxr != nullptr) soxr_delete(r.soxr);
  r.soxr = nullptr;
}

void startBandMeter(BandMeter& meter, int32_t sampleRate) {
  meter = BandMeter{};
  meter.sampleRate = sampleRate;
  meter.power.assign(kBandBlock / 2 + 1, 0.0);
}

void addBandFrames(BandMeter& meter, const float* frames, int64_t count, int channels) {
  // One block of each second is enough to see a removed band, and keeps a
  // long file cheap.
  const int64_t period = std::max<int64_t>(meter.sampleRate, kBandBlock);
  for (int64_t t = 0; t < count; ++t) {
    const int64_t phase = meter.position++ % period;
    if (phase >= kBandBlock) continue;
    float sum = 0.0f;
    for (int k = 0; k < channels; ++k) sum += frames[t * channels + k];
    meter.block.push_back(sum / static_cast<float>(channels));
    if (static_cast<int>(meter.block.size()) == kBandBlock) {
      measureBlock(meter);
      meter.block.clear();
    }
  }
}

double bandContrastDb(const BandMeter& meter, double lowHz, double highHz, double refLowHz,
                      double refHighHz) {
  if (meter.blocks == 0) return NAN;
  const double binHz = static_cast<double>(meter.sampleRate) / kBandBlock;
  auto mean = [&](double from, double to) {
    double sum = 0.0;
    int bins = 0;
    for (size_t k = 0; k < meter.power.size(); ++k) {
      const double f = static_cast<double>(k) * binHz;
      if (f >= from && f < to) {
        sum += meter.power[k];
        ++bins;
      }
    }
    return bins > 0 ? sum / bins : NAN;
  };
  const double band = mean(lowHz, highHz);
  const double reference = mean(refLowHz, refHighHz);
  if (!(reference > 0.0) || std::isnan(band)) return NAN;
  return 10.0 * std::log10(std::max(band, 1e-300) / reference);
}

}  // namespace tonebeacon::cli
