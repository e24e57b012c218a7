#include "wav/wav.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tonebeacon.h"

namespace tonebeacon {

namespace {

std::FILE* gMessageStream = nullptr;  // null: standard output

void putLe16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void putLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

bool writeAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int16_t wavSampleValue(float x) {
  const float scaled = x * 32767.0f;  // single precision, as the format defines
  if (std::isnan(scaled)) return 0;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32767.0f) return -32767;
  return static_cast<int16_t>(static_cast<int32_t>(scaled));
}

void wavHeader(unsigned char h[44], int32_t sampleRate, uint32_t dataBytes) {
  std::memcpy(h + 0, "RIFF", 4);
  putLe32(h + 4, 36u + dataBytes);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  putLe32(h + 16, 16);
  putLe16(h + 20, 1);
  putLe16(h + 22, 2);
  putLe32(h + 24, static_cast<uint32_t>(sampleRate));
  putLe32(h + 28, static_cast<uint32_t>(sampleRate) * 4u);
  putLe16(h + 32, 4);
  putLe16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  putLe32(h + 40, dataBytes);
}

int writeWavFile(const char* path, int32_t sampleRate, const float* left, const float* right,
                 int32_t byteCount) {
  if (path == nullptr || *path == '\0') return kResultFileError;
  const int32_t frames = byteCount > 0 ? byteCount / 4 : 0;
  const uint32_t dataBytes = 4u * static_cast<uint32_t>(frames);

  std::vector<unsigned char> bytes(44 + static_cast<size_t>(dataBytes));
  wavHeader(bytes.data(), sampleRate, dataBytes);
  unsigned char* p = bytes.data() + 44;
  for (int32_t i = 0; i < frames; ++i, p += 4) {
    putLe16(p, static_cast<uint16_t>(wavSampleValue(left[i])));
    putLe16(p + 2, static_cast<uint16_t>(wavSampleValue(right[i])));
  }

  // Temporary file in the target's folder, so that the rename is atomic.
  std::string temp = std::string(path) + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return kResultFileError;
  // mkstemp creates 0600; a beacon is an ordinary file, readable as the umask allows.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  bool ok = writeAll(fd, bytes.data(), bytes.size());
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(name.data(), path) == 0;
  if (!ok) {
    ::unlink(name.data());
    return kResultFileError;
  }
  return kResultOk;
}

void setMessageStream(std::FILE* stream) { gMessageStream = stream; }

std::FILE* messageStream() { return gMessageStream != nullptr ? gMessageStream : stdout; }

void printMessage(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(messageStream(), format, args);
  va_end(args);
}

void printInfoLine(const char* label, long long value) {
  std::FILE* out = messageStream();
  std::fprintf(out, "%s%lld\n", label, value);
  std::fflush(out);
}

}  // namespace tonebeacon
