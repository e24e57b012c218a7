#include "wav/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/platform/os.h"
#include "tonebeacon.h"

namespace tonebeacon {

namespace {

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

// The folder part of path with its trailing slash ("" for the current folder).
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Creates a new, empty file under a fresh hidden name in folder (the same
// file system as the target, so that the rename is atomic). The kernel
// applies the umask to 0666. Returns the descriptor, or -1 with errno set.
int createTemporary(const std::string& folder, std::string& name) {
  static std::atomic<uint32_t> counter{0};
  const uint64_t seed =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tonebeacon-%ld-%u-%llx.tmp", os::processId(),
                  counter.fetch_add(1),
                  static_cast<unsigned long long>(seed ^ (0x9E3779B97F4A7C15ull * attempt)));
    name = folder + suffix;
    const int fd = os::openForWriting(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

enum class TargetKind {
  kCreate,        // nothing there yet: a new file at target
  kReplace,       // a regular file at target: replaced (st describes it)
  kWriteInPlace,  // a character device or a FIFO: written into as it is
  kRefused,       // a folder, socket or block device: errno says so
};

// What writing to path means, and where. Symbolic links are followed to the
// file they name (target), which is created when it does not exist yet; the
// links stay as they are.
TargetKind resolveTarget(const char* path, std::string& target, struct stat& st) {
  target = path;
  st = {};
  if (::stat(path, &st) == 0) {
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return TargetKind::kWriteInPlace;
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
      return TargetKind::kRefused;
    }
    if (os::isSymbolicLink(path) && !os::resolvePath(path, target)) return TargetKind::kRefused;
    // A file the caller may not write stays as it is (EACCES), as opening it
    // for writing would refuse: replacing it through the folder would hand
    // someone else's read-only file to the caller.
    if (!os::mayWrite(target.c_str())) return TargetKind::kRefused;
    return TargetKind::kReplace;
  }
  if (errno != ENOENT) return TargetKind::kRefused;
  st = {};
  // Nothing at the end of the path: follow a chain of dangling links to the
  // name the last one gives, relative to the folder of the link.
  for (int hops = 0; hops < 40; ++hops) {
    std::string next;
    if (!os::readSymbolicLink(target.c_str(), next)) {
      // Nothing there, or no link (a file appeared meanwhile): create it.
      if (errno == ENOENT || errno == EINVAL) return TargetKind::kCreate;
      return TargetKind::kRefused;
    }
    target = next.front() == '/' ? next : folderOf(target) + next;
  }
  errno = ELOOP;
  return TargetKind::kRefused;
}

// Writes the whole file into a character device or FIFO (which has no
// folder to put a temporary file in, and must stay what it is). The open
// never waits: a FIFO that nobody reads fails at once with ENXIO, rather than
// blocking until a reader comes. The writes then wait for the reader as usual.
int writeInPlace(const std::string& target, const std::vector<unsigned char>& bytes) {
  const int fd = os::openInPlace(target.c_str());
  if (fd < 0) return kResultFileError;
  bool ok = writeAll(fd, bytes.data(), bytes.size());
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    errno = error;
    return kResultFileError;
  }
  return kResultOk;
}

}  // namespace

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
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return kResultFileError;
  }
  const int32_t frames = byteCount > 0 ? byteCount / 4 : 0;
  const uint32_t dataBytes = 4u * static_cast<uint32_t>(frames);

  std::vector<unsigned char> bytes(44 + static_cast<size_t>(dataBytes));
  wavHeader(bytes.data(), sampleRate, dataBytes);
  unsigned char* p = bytes.data() + 44;
  for (int32_t i = 0; i < frames; ++i, p += 4) {
    putLe16(p, static_cast<uint16_t>(wavSampleValue(left[i])));
    putLe16(p + 2, static_cast<uint16_t>(wavSampleValue(right[i])));
  }

  std::string target;
  struct stat st;
  switch (resolveTarget(path, target, st)) {
    case TargetKind::kWriteInPlace: return writeInPlace(target, bytes);
    case TargetKind::kRefused: return kResultFileError;  // errno set
    case TargetKind::kReplace:
    case TargetKind::kCreate: break;
  }
  const bool replacing = S_ISREG(st.st_mode);

  std::string temp;
  const int fd = createTemporary(folderOf(target), temp);
  if (fd < 0) return kResultFileError;
  // A replaced file keeps its permission bits; a new one gets 0666 less the umask.
  if (replacing) os::setPermissions(fd, st.st_mode & 07777);
  bool ok = writeAll(fd, bytes.data(), bytes.size());
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && !os::replaceFile(temp.c_str(), target.c_str())) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = error;
    return kResultFileError;
  }
  return kResultOk;
}

}  // namespace tonebeacon
