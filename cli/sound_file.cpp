#include "cli/sound_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

namespace tonebeacon::cli {

namespace {

// Bounds on what a file may make us do before its first sample: the bytes
// and the stretch of time FFmpeg reads to find its streams, and how many
// streams it may declare. A real recording needs a fraction of each.
constexpr int64_t kProbeBytes = 2 << 20;
constexpr int64_t kAnalyzeMicroseconds = 3 * 1000000;
constexpr int kMaxStreams = 64;
constexpr int kMaxDeclaredStreams = 1000;  // FFmpeg's own bound, stated: past it the open fails
// What a recording can hold: rates and channel counts beyond these are a
// damaged or hostile header, not a microphone.
constexpr int kMaxRate = 1536000;
constexpr int kMaxChannels = 64;
constexpr int kIoBufferBytes = 1 << 16;

const char* const kNotReadable =
    "is not a recording tonebeacon reads (no audio container or codec recognised in it)";

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Standard input that cannot seek, copied into an unnamed temporary file.
// Returns the descriptor (at offset 0) or -1 with errno set.
int spoolStandardInput() {
  const char* folder = std::getenv("TMPDIR");
  std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                        "/tonebeacon-stdin-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return -1;
  ::unlink(pattern.c_str());
  std::vector<char> buffer(1 << 16);
  auto fail = [fd] {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  };
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail();
      }
      done += w;
    }
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail();
  return fd;
}

int readSource(void* opaque, uint8_t* buffer, int size) {
  SoundSource& s = *static_cast<SoundSource*>(opaque);
  int64_t n = 0;
  if (s.fd >= 0) {
    do {  // a source that cannot seek (size < 0) is read as it comes
      n = s.size >= 0 ? ::pread(s.fd, buffer, static_cast<size_t>(size), s.position)
                      : ::read(s.fd, buffer, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return AVERROR(errno);
  } else {
    n = std::clamp<int64_t>(s.size - s.position, 0, size);
    if (n > 0) std::memcpy(buffer, s.data + s.position, static_cast<size_t>(n));
  }
  if (n == 0) return AVERROR_EOF;
  s.position += n;
  return static_cast<int>(n);
}

int64_t seekSource(void* opaque, int64_t offset, int whence) {
  SoundSource& s = *static_cast<SoundSource*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return s.size;
  int64_t to = offset;
  if (whence == SEEK_CUR) to = s.position + offset;
  if (whence == SEEK_END) to = s.size + offset;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
  if (to < 0) return AVERROR(EINVAL);
  if (s.fd >= 0 && s.size < 0 && to != s.position) return AVERROR(ESPIPE);
  s.position = to;
  return to;
}

// Demuxers that would open a second file or a URL (playlists, references)
// get nothing: a recording is the bytes it holds.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

void quietFfmpeg() {
  static const bool done = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)done;
}

std::string codecNameOf(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_AAC: return "AAC";
    case AV_CODEC_ID_MP3: return "MP3";
    case AV_CODEC_ID_OPUS: return "Opus";
    case AV_CODEC_ID_VORBIS: return "Vorbis";
    case AV_CODEC_ID_FLAC: return "FLAC";
    case AV_CODEC_ID_ALAC: return "ALAC";
    default: break;
  }
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  if (d == nullptr) return "audio";
  return d->long_name != nullptr ? d->long_name : d->name;
}

// Appends a decoded frame to pending as interleaved float of full scale +-1.
// Returns false for a sample type no audio decoder hands out.
bool appendFrame(const AVFrame& f, int channels, std::vector<float>& pending) {
  const auto type = static_cast<AVSampleFormat>(f.format);
  const bool planar = av_sample_fmt_is_planar(type) != 0;
  const int n = f.nb_samples;
  const size_t start = pending.size();
  pending.resize(start + static_cast<size_t>(n) * channels);
  float* out = pending.data() + start;
  auto walk = [&](auto sample) {
    for (int t = 0; t < n; ++t) {
      for (int k = 0; k < channels; ++k) {
        out[static_cast<size_t>(t) * channels + k] =
            planar ? sample(f.extended_data[k], t) : sample(f.extended_data[0], t * channels + k);
      }
    }
  };
  switch (av_get_packed_sample_fmt(type)) {
    case AV_SAMPLE_FMT_U8:
      walk([](const uint8_t* p, int i) { return (static_cast<float>(p[i]) - 128.0f) / 128.0f; });
      return true;
    case AV_SAMPLE_FMT_S16:
      walk([](const uint8_t* p, int i) {
        return static_cast<float>(reinterpret_cast<const int16_t*>(p)[i]) / 32768.0f;
      });
      return true;
    case AV_SAMPLE_FMT_S32:
      walk([](const uint8_t* p, int i) {
        return static_cast<float>(reinterpret_cast<const int32_t*>(p)[i] / 2147483648.0);
      });
      return true;
    case AV_SAMPLE_FMT_S64:
      walk([](const uint8_t* p, int i) {
        return static_cast<float>(static_cast<double>(reinterpret_cast<const int64_t*>(p)[i]) /
                                  9223372036854775808.0);
      });
      return true;
    case AV_SAMPLE_FMT_FLT:
      walk([](const uint8_t* p, int i) { return reinterpret_cast<const float*>(p)[i]; });
      return true;
    case AV_SAMPLE_FMT_DBL:
      walk([](const uint8_t* p, int i) {
        return static_cast<float>(reinterpret_cast<const double*>(p)[i]);
      });
      return true;
    default: pending.resize(start); return false;
  }
}

// Appends a decoded frame to pending as interleaved 16-bit samples: a
// decoder's 16-bit integers as they are, any other type as
// sixteenBitSample of its float value (scratch holds those). Returns false
// for a sample type no audio decoder hands out.
bool appendSixteenBitFrame(const AVFrame& f, int channels, std::vector<int16_t>& pending,
                           std::vector<float>& scratch) {
  const auto type = static_cast<AVSampleFormat>(f.format);
  const size_t start = pending.size();
  const size_t n = static_cast<size_t>(f.nb_samples);
  if (av_get_packed_sample_fmt(type) != AV_SAMPLE_FMT_S16) {
    scratch.clear();
    if (!appendFrame(f, channels, scratch)) return false;
    pending.resize(start + scratch.size());
    std::transform(scratch.begin(), scratch.end(),
                   pending.begin() + static_cast<std::ptrdiff_t>(start), sixteenBitSample);
    return true;
  }
  pending.resize(start + n * channels);
  int16_t* out = pending.data() + start;
  if (av_sample_fmt_is_planar(type) == 0) {
    std::memcpy(out, f.extended_data[0], n * channels * sizeof(int16_t));
    return true;
  }
  for (int k = 0; k < channels; ++k) {
    const auto* in = reinterpret_cast<const int16_t*>(f.extended_data[k]);
    for (size_t t = 0; t < n; ++t) out[t * channels + k] = in[t];
  }
  return true;
}

// The next decoded frame of the chosen stream into s.frame: 1 with a frame,
// 0 at the end, -1 on an error that ends the reading (message set). Packets
// and frames the decoder refuses are skipped and counted.
int nextFrame(SoundFile& s, std::string& message) {
  while (!s.ended) {
    const int got = avcodec_receive_frame(s.codec, s.frame);
    if (got == 0) return 1;
    if (got == AVERROR_EOF || s.draining) {  // drained, or nothing more to drain
      if (got != AVERROR_EOF && got != AVERROR(EAGAIN)) ++s.damagedPackets;
      s.ended = true;
      break;
    }
    if (got != AVERROR(EAGAIN)) {
      ++s.damagedPackets;
      continue;
    }
    const int read = av_read_frame(s.format, s.packet);
    if (read == AVERROR_EOF) {
      avcodec_send_packet(s.codec, nullptr);
      s.draining = true;
      continue;
    }
    if (read < 0) {
      char at[32];
      std::snprintf(at, sizeof at, "%.1f",
                    static_cast<double>(s.framesOut) / std::max(1, s.sampleRate));
      message = "is damaged or truncated after " + std::string(at) + " s of audio (" +
                errorText(read) + ")";
      return -1;
    }
    if (s.packet->stream_index == s.stream && avcodec_send_packet(s.codec, s.packet) < 0) {
      ++s.damagedPackets;
    }
    av_packet_unref(s.packet);
  }
  if (s.framesOut == 0 && s.pending.empty() && s.pending16.empty() && s.damagedPackets > 0) {
    message = "is damaged: none of its " + s.codecName + " audio decodes";
    return -1;
  }
  return 0;
}

// Decodes until pending holds samples or the stream ends. Returns false on
// an error (message set).
bool decodeMore(SoundFile& s, std::string& message) {
  for (;;) {
    const int got = nextFrame(s, message);
    if (got <= 0) return got == 0;
    const int channels = s.frame->ch_layout.nb_channels;
    const bool same = s.frame->sample_rate == s.sampleRate && channels == s.channels;
    const bool known = same && (s.readingSixteenBit ? appendSixteenBitFrame(*s.frame, channels,
                                                                            s.pending16, s.pending)
                                                    : appendFrame(*s.frame, channels, s.pending));
    if (s.readingSixteenBit) s.pending.clear();
    av_frame_unref(s.frame);
    if (!same) {
      message = "changes its sample rate or channel count partway (from " +
                std::to_string(s.sampleRate) + " Hz, " + std::to_string(s.channels) +
                " channels), which tonebeacon does not follow";
      return false;
    }
    if (!known) {
      message = "its " + s.codecName + " decoder hands out samples of an unknown type";
      return false;
    }
    if (!(s.readingSixteenBit ? s.pending16.empty() : s.pending.empty())) return true;
  }
}

bool openSource(SoundFile& s, int streamNumber, std::string& message) {
  quietFfmpeg();
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (buffer != nullptr) {
    // A source that cannot seek is said to be one: the demuxers read it as
    // it comes rather than looking ahead and back.
    const bool seeks = s.source.fd < 0 || s.source.size >= 0;
    s.io = avio_alloc_context(buffer, kIoBufferBytes, 0, &s.source, readSource, nullptr,
                              seeks ? seekSource : nullptr);
  }
  s.format = s.io != nullptr ? avformat_alloc_context() : nullptr;
  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (s.io == nullptr) av_free(buffer);
  if (s.format == nullptr || s.packet == nullptr || s.frame == nullptr) {
    message = "cannot be read: memory ran out";
    return false;
  }
  s.format->pb = s.io;
  s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  s.format->io_open = refuseOpen;
  s.format->probesize = kProbeBytes;
  s.format->format_probesize = static_cast<int>(kProbeBytes);
  s.format->max_analyze_duration = kAnalyzeMicroseconds;
  s.format->max_streams = kMaxDeclaredStreams;

  const AVInputFormat* container = nullptr;
  if (av_probe_input_buffer2(s.io, &container, "", nullptr, 0, static_cast<unsigned>(kProbeBytes)) <
          0 ||
      container == nullptr) {
    message = kNotReadable;
    return false;
  }
  s.containerName = container->long_name != nullptr ? container->long_name : container->name;
  int error = avformat_open_input(&s.format, nullptr, container, nullptr);
  if (error == AVERROR(ENOMEM)) {  // the context is freed on failure
    message = "is damaged: its " + s.containerName +
              " container declares more streams or data than a recording holds";
    return false;
  }
  if (error < 0) {
    message = "is damaged or truncated: its " + s.containerName + " container cannot be read (" +
              errorText(error) + ")";
    return false;
  }
  if (s.format->nb_streams > kMaxStreams) {
    message = "declares " + std::to_string(s.format->nb_streams) +
              " streams; a recording tonebeacon reads holds at most " + std::to_string(kMaxStreams);
    return false;
  }
  error = avformat_find_stream_info(s.format, nullptr);
  if (error < 0) {
    message = "is damaged or truncated: its " + s.containerName +
              " container declares no usable streams (" + errorText(error) + ")";
    return false;
  }
  std::vector<int> audio;
  bool video = false;
  for (unsigned i = 0; i < s.format->nb_streams; ++i) {
    AVStream* st = s.format->streams[i];
    st->discard = AVDISCARD_ALL;  // only the chosen stream is read on
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio.push_back(static_cast<int>(i));
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = true;
  }
  if (audio.empty()) {
    message = video ? "holds video but no audio stream" : "holds no audio stream";
    return false;
  }
  if (streamNumber < 0 || streamNumber >= static_cast<int>(audio.size())) {
    const int n = static_cast<int>(audio.size());
    message = "holds " + std::to_string(n) + (n == 1 ? " audio stream" : " audio streams") +
              "; --stream takes " + (n == 1 ? std::string("0") : "0 to " + std::to_string(n - 1));
    return false;
  }
  s.stream = audio[static_cast<size_t>(streamNumber)];
  s.streamNumber = streamNumber;
  AVStream* st = s.format->streams[s.stream];
  st->discard = AVDISCARD_DEFAULT;
  s.codecName = codecNameOf(st->codecpar->codec_id);
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(st->codecpar->codec_id);
  s.lossy = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSY) != 0 &&
            (descriptor->props & AV_CODEC_PROP_LOSSLESS) == 0;
  const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
  if (decoder == nullptr) {
    message = "holds " + s.codecName + " audio, which FFmpeg here cannot decode";
    return false;
  }
  s.codec = avcodec_alloc_context3(decoder);
  if (s.codec == nullptr) {
    message = "cannot be read: memory ran out";
    return false;
  }
  error = avcodec_parameters_to_context(s.codec, st->codecpar);
  if (error >= 0) {
    s.codec->pkt_timebase = st->time_base;
    error = avcodec_open2(s.codec, decoder, nullptr);
  }
  if (error < 0) {
    message = "its " + s.codecName + " audio cannot be decoded (" + errorText(error) + ")";
    return false;
  }
  // The first frame says the format the decoder really hands out (an AAC
  // stream with spectral band replication doubles its declared rate).
  const int got = nextFrame(s, message);
  if (got < 0) return false;
  if (got == 0) {  // no audio at all: the declared format
    s.sampleRate = s.codec->sample_rate;
    s.channels = s.codec->ch_layout.nb_channels;
  } else {
    s.sampleRate = s.frame->sample_rate;
    s.channels = s.frame->ch_layout.nb_channels;
    s.firstPts = s.frame->pts != AV_NOPTS_VALUE ? s.frame->pts : -1;
  }
  const bool possible = s.channels >= 1 && s.channels <= kMaxChannels && s.sampleRate >= 1 &&
                        s.sampleRate <= kMaxRate;
  if (got == 0 && !possible) {
    message = "is empty: there is no audio in it";
    return false;
  }
  s.sixteenBit = got == 1 && av_get_packed_sample_fmt(
                                 static_cast<AVSampleFormat>(s.frame->format)) == AV_SAMPLE_FMT_S16;
  const bool known = got == 1 && possible && appendFrame(*s.frame, s.channels, s.pending);
  av_frame_unref(s.frame);
  if (!possible) {
    message = "declares an impossible format (" + std::to_string(s.sampleRate) + " Hz, " +
              std::to_string(s.channels) + " channels)";
    return false;
  }
  if (got == 1 && !known) {
    message = "its " + s.codecName + " decoder hands out samples of an unknown type";
    return false;
  }
  return true;
}

}  // namespace

bool openSoundFile(const std::string& path, int streamNumber, SoundFile& sound,
                   std::string& message) {
  closeSoundFile(sound);
  int fd = -1;
  struct stat st;
  if (path == "-") {
    if (::fstat(STDIN_FILENO, &st) != 0) {
      message = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      message = "is a folder, not a recording";
      return false;
    }
    fd = S_ISREG(st.st_mode) ? ::dup(STDIN_FILENO) : spoolStandardInput();
  } else {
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
  }
  if (fd < 0) {
    message = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  sound.source.fd = fd;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    sound.source.size = st.st_size;
    // A redirected file is read from where standard input stands.
    sound.source.position = path == "-" ? std::max<int64_t>(0, ::lseek(fd, 0, SEEK_CUR)) : 0;
    sound.source.start = sound.source.position;
    if (st.st_size == 0) {
      closeSoundFile(sound);
      message = "is empty: there is no audio in it";
      return false;
    }
  } else {
    sound.source.size = -1;  // a device or FIFO that cannot seek: read as it comes
  }
  if (!openSource(sound, streamNumber, message)) {
    closeSoundFile(sound);
    return false;
  }
  return true;
}

bool openSoundMemory(const uint8_t* data, int64_t size, int streamNumber, SoundFile& sound,
                     std::string& message) {
  closeSoundFile(sound);
  if (size <= 0) {
    message = "is empty: there is no audio in it";
    return false;
  }
  sound.source.data = data;
  sound.source.size = size;
  if (!openSource(sound, streamNumber, message)) {
    closeSoundFile(sound);
    return false;
  }
  return true;
}

void closeSoundFile(SoundFile& sound) {
  avcodec_free_context(&sound.codec);
  if (sound.format != nullptr) avformat_close_input(&sound.format);
  if (sound.io != nullptr) {
    av_freep(&sound.io->buffer);
    avio_context_free(&sound.io);
  }
  av_packet_free(&sound.packet);
  av_frame_free(&sound.frame);
  if (sound.source.fd >= 0) ::close(sound.source.fd);
  sound = SoundFile{};
}

namespace {

// Up to frames frames of what decodeMore leaves in pending (from at on),
// decoding more as it runs out, into out.
template <class T>
int64_t handOutFrames(SoundFile& sound, std::vector<T>& pending, size_t& at, T* out, int64_t frames,
                      std::string& message) {
  const size_t channels = static_cast<size_t>(sound.channels);
  int64_t done = 0;
  while (done < frames) {
    if (at == pending.size()) {
      pending.clear();
      at = 0;
      if (sound.ended) break;
      if (!decodeMore(sound, message)) return -1;
      if (pending.empty()) break;
    }
    const int64_t available = static_cast<int64_t>((pending.size() - at) / channels);
    const int64_t n = std::min(available, frames - done);
    std::copy_n(pending.data() + at, static_cast<size_t>(n) * channels,
                out + static_cast<size_t>(done) * channels);
    at += static_cast<size_t>(n) * channels;
    done += n;
  }
  sound.framesOut += done;
  return done;
}

}  // namespace

int64_t readFloatFrames(SoundFile& sound, float* out, int64_t frames, std::string& message) {
  if (sound.format == nullptr || sound.channels < 1 || frames <= 0) return 0;
  return handOutFrames(sound, sound.pending, sound.pendingAt, out, frames, message);
}

int64_t readSixteenBitFrames(SoundFile& sound, int16_t* out, int64_t frames, std::string& message) {
  if (sound.format == nullptr || sound.channels < 1 || frames <= 0) return 0;
  if (!sound.readingSixteenBit) {
    // What the opening decoded, as readFloatFrames would hand it out.
    sound.readingSixteenBit = true;
    sound.pending16.resize(sound.pending.size() - sound.pendingAt);
    std::transform(sound.pending.begin() + static_cast<std::ptrdiff_t>(sound.pendingAt),
                   sound.pending.end(), sound.pending16.begin(), sixteenBitSample);
    sound.pending.clear();
    sound.pendingAt = 0;
  }
  return handOutFrames(sound, sound.pending16, sound.pending16At, out, frames, message);
}

namespace {

// Another reader of the recording sound reads: its own FFmpeg context on a
// duplicate of the descriptor, from the recording's beginning. Returns
// false when it cannot be opened or does not decode as sound does.
bool openDuplicate(const SoundFile& sound, SoundFile& copy) {
  std::string message;
  closeSoundFile(copy);
  const int fd = ::fcntl(sound.source.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  copy.source.fd = fd;
  copy.source.size = sound.source.size;
  copy.source.position = sound.source.start;
  copy.source.start = sound.source.start;
  const bool same = openSource(copy, sound.streamNumber, message) && copy.stream == sound.stream &&
                    copy.sampleRate == sound.sampleRate && copy.channels == sound.channels &&
                    copy.sixteenBit == sound.sixteenBit && copy.firstPts == sound.firstPts;
  if (!same) closeSoundFile(copy);
  return same;
}

enum class SegmentState { waiting, full, ended, irregular };

// Frames [from, to) of the recording, as the serial reading gives them,
// decoded by c after a seek to from: every frame's timestamp must follow on
// from the one before (the first at or before from), no packet may be
// refused and every frame must have the recording's format, else the
// segment is irregular. ended: the recording ended before to. At most
// limit frames are kept (more: irregular).
template <class T>
SegmentState decodeSegment(SoundFile& c, int64_t from, int64_t to, int64_t limit,
                           std::vector<T>& out, std::vector<float>& scratch,
                           std::vector<T>& decoded) {
  out.clear();
  // Reserved whole once: the segments' memory, held for the whole reading,
  // is not left in pieces about the heap by vectors growing.
  out.reserve(static_cast<size_t>(std::min(to - from, limit / 2)) * c.channels);
  if (av_seek_frame(c.format, c.stream, from, AVSEEK_FLAG_BACKWARD) < 0) {
    return SegmentState::irregular;
  }
  avcodec_flush_buffers(c.codec);
  c.ended = false;
  c.draining = false;
  const int64_t damaged = c.damagedPackets;
  const size_t channels = static_cast<size_t>(c.channels);
  int64_t next = -1;  // the timestamp the next frame must have
  std::string message;
  for (;;) {
    const int got = nextFrame(c, message);
    if (got < 0 || c.damagedPackets != damaged) return SegmentState::irregular;
    if (got == 0) return SegmentState::ended;
    const AVFrame& f = *c.frame;
    const int64_t pts = f.pts;
    const bool follows = pts != AV_NOPTS_VALUE && pts >= 0 &&
                         (next < 0 ? pts <= from : pts == next) && f.sample_rate == c.sampleRate &&
                         f.ch_layout.nb_channels == c.channels;
    decoded.clear();
    bool known = false;
    if (follows) {
      if constexpr (std::is_same_v<T, int16_t>) {
        known = appendSixteenBitFrame(f, c.channels, decoded, scratch);
      } else {
        known = appendFrame(f, c.channels, decoded);
      }
    }
    const int64_t n = f.nb_samples;
    av_frame_unref(c.frame);
    if (!known) return SegmentState::irregular;
    next = pts + n;
    const int64_t first = std::max(pts, from);
    const int64_t last = std::min(next, to);
    if (last > first) {
      if (static_cast<int64_t>(out.size() / channels) + (last - first) > limit) {
        return SegmentState::irregular;
      }
      out.insert(out.end(), decoded.begin() + static_cast<std::ptrdiff_t>((first - pts) * channels),
                 decoded.begin() + static_cast<std::ptrdiff_t>((last - pts) * channels));
    }
    if (next >= to) return SegmentState::full;
  }
}

}  // namespace

struct SegmentWork {
  struct Slot {
    int64_t index = -1;  // the segment it holds or is being read into
    SegmentState state = SegmentState::waiting;
    std::vector<int16_t> sixteenBit;
    std::vector<float> floats;
  };
  int64_t segmentFrames = 0;
  int64_t lastSegment = 0;  // read from its start to the recording's end
  bool sixteenBit = false;
  std::vector<SoundFile> readers;
  std::vector<std::thread> threads;
  std::vector<Slot> slots;  // segment i in slots[i % size]
  std::mutex mutex;
  std::condition_variable changed;
  int64_t nextSegment = 0;  // the next one a reader takes
  int64_t current = 0;      // the one being handed out
  size_t at = 0;            // its samples handed out
  int64_t handedOut = 0;    // frames
  bool stopping = false;
  bool finished = false;
  bool serial = false;  // fallen back: the rest from the opening reader

  void run(SoundFile& c) {
    std::vector<float> scratch;
    std::vector<int16_t> decoded16;
    std::vector<float> decodedFloat;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] {
        return stopping || (nextSegment <= lastSegment &&
                            nextSegment < current + static_cast<int64_t>(slots.size()));
      });
      if (stopping) return;
      const int64_t i = nextSegment++;
      Slot& slot = slots[static_cast<size_t>(i % static_cast<int64_t>(slots.size()))];
      slot.index = i;
      slot.state = SegmentState::waiting;
      lock.unlock();
      const int64_t from = i * segmentFrames;
      // The last segment runs to the end; the declared length may be short
      // by a little, not by another segment.
      const int64_t to = i == lastSegment ? INT64_MAX : from + segmentFrames;
      const int64_t limit = 2 * segmentFrames;
      SegmentState state = SegmentState::irregular;
      try {
        state = sixteenBit ? decodeSegment(c, from, to, limit, slot.sixteenBit, scratch, decoded16)
                           : decodeSegment(c, from, to, limit, slot.floats, scratch, decodedFloat);
      } catch (const std::bad_alloc&) {
        state = SegmentState::irregular;  // read serially, in the memory that leaves
      }
      lock.lock();
      slot.state = state;
      changed.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
    for (SoundFile& r : readers) closeSoundFile(r);
    readers.clear();
    slots.clear();
    slots.shrink_to_fit();
  }
};

SegmentedRead::SegmentedRead() = default;
SegmentedRead::~SegmentedRead() {
  if (work != nullptr) work->stop();
}

bool readsInSegments(const SoundFile& sound) {
  if (sound.format == nullptr || sound.source.fd < 0 || sound.source.size <= 0 || sound.lossy ||
      sound.readingSixteenBit || sound.framesOut != 0 || sound.firstPts != 0) {
    return false;
  }
  const std::string container = sound.format->iformat->name;
  const AVStream* st = sound.format->streams[sound.stream];
  const AVCodecID codec = st->codecpar->codec_id;
  const bool pcm = codec >= AV_CODEC_ID_FIRST_AUDIO && codec < AV_CODEC_ID_ADPCM_IMA_QT;
  const bool exact =
      (container == "wav" && pcm) || (container == "flac" && codec == AV_CODEC_ID_FLAC);
  return exact && st->time_base.num == 1 && st->time_base.den == sound.sampleRate &&
         st->duration != AV_NOPTS_VALUE && st->duration > 0;
}

void startSegmentedRead(SoundFile& sound, int readers, int64_t segmentFrames, bool sixteenBit,
                        SegmentedRead& read) {
  if (read.work != nullptr) read.work->stop();
  read.work.reset();
  read.sound = &sound;
  segmentFrames = std::max<int64_t>(1, segmentFrames);
  if (readers < 2 || !readsInSegments(sound)) return;
  const int64_t declared = sound.format->streams[sound.stream]->duration;
  const int64_t segments = (declared + segmentFrames - 1) / segmentFrames;
  if (segments < 2) return;
  auto work = std::make_unique<SegmentWork>();
  work->segmentFrames = segmentFrames;
  work->lastSegment = segments - 1;
  work->sixteenBit = sixteenBit;
  readers = static_cast<int>(std::min<int64_t>(readers, segments));
  // sound is one of the readers; the others are opened beside it.
  work->readers.resize(static_cast<size_t>(readers - 1));
  for (SoundFile& r : work->readers) {
    if (!openDuplicate(sound, r)) {
      work->stop();
      return;
    }
  }
  work->slots.resize(static_cast<size_t>(readers) + 1);
  sound.pending.clear();  // what the opening decoded: the first segment decodes it again
  sound.pending.shrink_to_fit();
  SegmentWork* w = work.get();
  try {
    for (SoundFile& r : work->readers) work->threads.emplace_back([w, &r] { w->run(r); });
    // Last: until its reader starts, sound is as opened, to be read serially.
    work->threads.emplace_back([w, &sound] { w->run(sound); });
  } catch (const std::system_error&) {  // no more threads here: read serially
    work->stop();
    return;
  }
  read.work = std::move(work);
}

void endSegmentedRead(SegmentedRead& read) {
  if (read.work != nullptr) read.work->stop();
  read.work.reset();
}

bool readingInParallel(const SegmentedRead& read) {
  return read.work != nullptr && !read.work->serial;
}

namespace {

// sound as openSoundFile left it, to be read from the beginning again: the
// segments' reading moved it. Returns false when it cannot be opened again.
bool reopen(SoundFile& sound) {
  SoundFile fresh;
  if (!openDuplicate(sound, fresh)) return false;
  closeSoundFile(sound);
  sound = fresh;
  sound.io->opaque = &sound.source;  // the bytes' reader reads the record's own source
  return true;
}

int64_t readSerially(SoundFile& sound, int16_t* out, int64_t frames, std::string& message) {
  return readSixteenBitFrames(sound, out, frames, message);
}
int64_t readSerially(SoundFile& sound, float* out, int64_t frames, std::string& message) {
  return readFloatFrames(sound, out, frames, message);
}

template <class T>
int64_t readSegments(SegmentedRead& read, T* out, int64_t frames, std::string& message) {
  SoundFile& sound = *read.sound;
  SegmentWork* w = read.work.get();
  if (w == nullptr || w->serial) return readSerially(sound, out, frames, message);
  const size_t channels = static_cast<size_t>(sound.channels);
  int64_t done = 0;
  std::unique_lock<std::mutex> lock(w->mutex);
  while (done < frames && !w->finished) {
    SegmentWork::Slot& slot =
        w->slots[static_cast<size_t>(w->current % static_cast<int64_t>(w->slots.size()))];
    w->changed.wait(
        lock, [&] { return slot.index == w->current && slot.state != SegmentState::waiting; });
    if (slot.state == SegmentState::irregular) {
      // The serial reading from the beginning, past what was handed out.
      lock.unlock();
      w->stop();
      w->serial = true;
      if (!reopen(sound)) {
        message = "cannot be opened again to be read on serially";
        return -1;
      }
      std::vector<T> skipped(static_cast<size_t>(16384) * channels);
      for (int64_t left = w->handedOut + done; left > 0;) {
        const int64_t n =
            readSerially(sound, skipped.data(), std::min<int64_t>(left, 16384), message);
        if (n < 0) return -1;
        if (n == 0) break;  // cannot happen: those frames were read once already
        left -= n;
      }
      sound.framesOut = w->handedOut + done;
      const int64_t n = readSerially(sound, out + done * channels, frames - done, message);
      if (n < 0) return -1;
      return done + n;
    }
    const std::vector<T>& samples = [&]() -> const std::vector<T>& {
      if constexpr (std::is_same_v<T, int16_t>) {
        return slot.sixteenBit;
      } else {
        return slot.floats;
      }
    }();
    const int64_t available = static_cast<int64_t>((samples.size() - w->at) / channels);
    const int64_t n = std::min(available, frames - done);
    std::copy_n(samples.data() + w->at, static_cast<size_t>(n) * channels, out + done * channels);
    w->at += static_cast<size_t>(n) * channels;
    done += n;
    if (w->at == samples.size()) {
      if (slot.state == SegmentState::ended) {
        w->finished = true;
      } else {
        ++w->current;
        w->at = 0;
        w->changed.notify_all();
      }
    }
  }
  w->handedOut += done;
  const bool end = w->finished;
  lock.unlock();
  if (end && !w->threads.empty()) {
    w->stop();
    sound.framesOut = w->handedOut;
  }
  return done;
}

}  // namespace

int64_t readSegmentedFrames(SegmentedRead& read, int16_t* out, int64_t frames,
                            std::string& message) {
  if (read.sound == nullptr || frames <= 0) return 0;
  return readSegments(read, out, frames, message);
}

int64_t readSegmentedFrames(SegmentedRead& read, float* out, int64_t frames, std::string& message) {
  if (read.sound == nullptr || frames <= 0) return 0;
  return readSegments(read, out, frames, message);
}

int16_t sixteenBitSample(float x) {
  if (std::isnan(x)) return 0;
  const float scaled = std::nearbyint(x * 32768.0f);
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);
}

}  // namespace tonebeacon::cli
