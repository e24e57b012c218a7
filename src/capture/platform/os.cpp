/*
 * Defines one set of functions twice, and the preprocessor picks the Win32 and C runtime set or
 * the POSIX one. Callers learn the reason of a failed file operation from errno on both, so the
 * Windows side fills it in where the system call does not. openInPlace goes through openForWriting
 * for its flags. openTextBuffer and closeTextBuffer must be used as a pair, since the text is sure
 * to be in the buffer only after the close.
 */
#include "capture/platform/os.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tonebeacon::os {

#if defined(_WIN32)

bool raiseThreadPriority() {
  return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) != 0;
}

int openForWriting(const char* path, int flags, int permissions) {
  // Without O_BINARY the C runtime writes every 0x0A byte as 0D 0A.
  return ::_open(path, flags | _O_BINARY | _O_NOINHERIT, permissions);
}

int openInPlace(const char* path) {
  return openForWriting(path, _O_WRONLY, 0);
}

bool mayWrite(const char* path) {
  return ::_access(path, 2) == 0;
}

bool isSymbolicLink(const char*) {
  return false;
}

bool resolvePath(const char* path, std::string& resolved) {
  char* full = ::_fullpath(nullptr, path, 0);
  if (full == nullptr) return false;
  resolved = full;
  std::free(full);
  return true;
}

bool readSymbolicLink(const char*, std::string&) {
  errno = EINVAL;
  return false;
}

void setPermissions(int, unsigned) {}

bool replaceFile(const char* from, const char* to) {
  // rename() refuses an existing target on Windows.
  if (::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  // MoveFileExA reports through GetLastError and leaves errno alone, so the common causes are
  // translated and the rest become EIO.
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: errno = EACCES; break;
    case ERROR_DISK_FULL: errno = ENOSPC; break;
    default: errno = EIO; break;
  }
  return false;
}

long processId() {
  return static_cast<long>(::_getpid());
}

std::FILE* openTextBuffer(char* buffer, size_t size) {
  // The text goes to the temporary file first, so the buffer is made an empty string for the time
  // until closeTextBuffer copies it over.
  if (size > 0) buffer[0] = '\0';
  std::FILE* stream = std::tmpfile();
  if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

void closeTextBuffer(std::FILE* stream, char* buffer, size_t size) {
  if (size > 0) {
    std::rewind(stream);
    // Reads at most size - 1 bytes to leave room for the NUL: a buffer of 16 gets up to 15. With
    // size 0 the buffer is not touched.
    const size_t n = std::fread(buffer, 1, size - 1, stream);
    buffer[n] = '\0';
  }
  std::fclose(stream);
}

#else

bool raiseThreadPriority() {
  // Linux keeps a nice value per thread; -5 is "above normal" without
  // reaching into the real-time classes. Unprivileged processes are refused.
  const pid_t thread = static_cast<pid_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), -5) == 0;
}

int openForWriting(const char* path, int flags, int permissions) {
  return ::open(path, flags | O_CLOEXEC | O_NOCTTY, permissions);
}

int openInPlace(const char* path) {
  const int fd = openForWriting(path, O_WRONLY | O_NONBLOCK, 0);
  if (fd < 0) return -1;
  // O_NONBLOCK was wanted for the open alone. It is cleared here so that later writes wait instead
  // of failing with EAGAIN.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    // close may change errno, so the cause is saved across it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool mayWrite(const char* path) {
  return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

bool isSymbolicLink(const char* path) {
  struct stat link;
  return ::lstat(path, &link) == 0 && S_ISLNK(link.st_mode);
}

bool resolvePath(const char* path, std::string& resolved) {
  char* full = ::realpath(path, nullptr);
  if (full == nullptr) return false;
  resolved = full;
  std::free(full);
  return true;
}

bool readSymbolicLink(const char* path, std::string& text) {
  struct stat link;
  if (::lstat(path, &link) != 0) return false;
  // One byte more than the link's length shows whether the text was cut: 11 characters get 12
  // bytes, and a result of 12 means that the link grew after lstat. Some file systems report size
  // 0, which gets 256 bytes.
  std::vector<char> name(static_cast<size_t>(link.st_size > 0 ? link.st_size : 255) + 1);
  const ssize_t n = ::readlink(path, name.data(), name.size());
  if (n < 0) return false;
  if (static_cast<size_t>(n) >= name.size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  // readlink writes no NUL, so the length it returned marks the end.
  text.assign(name.data(), static_cast<size_t>(n));
  return true;
}

void setPermissions(int fd, unsigned permissions) {
  ::fchmod(fd, static_cast<mode_t>(permissions));
}

bool replaceFile(const char* from, const char* to) {
  return ::rename(from, to) == 0;
}

long processId() {
  return static_cast<long>(::getpid());
}

std::FILE* openTextBuffer(char* buffer, size_t size) {
  std::FILE* stream = ::fmemopen(buffer, size, "w");
  if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

void closeTextBuffer(std::FILE* stream, char* /*buffer*/, size_t /*size*/) {
  std::fclose(stream);
}

#endif

}  // namespace tonebeacon::os
