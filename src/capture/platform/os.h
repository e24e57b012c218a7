// The few operating-system calls the library makes that differ between
// Linux and Windows, in one place. On Linux each is the POSIX call it names;
// on Windows (mingw-w64) the nearest Win32 or C runtime equivalent. Paths
// are the C runtime's narrow strings on both.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace tonebeacon::os {

constexpr double kPi = 3.14159265358979323846;

// Best-effort raise of the calling thread one step above normal priority;
// true when the system allowed it.
bool raiseThreadPriority();

// open(2) for writing, always in binary mode, never inherited by child
// processes and never becoming a controlling terminal. flags are the
// O_WRONLY / O_CREAT / O_EXCL the caller needs; -1 with errno on failure.
int openForWriting(const char* path, int flags, int permissions);

// A device or FIFO opened for writing without waiting for a reader: a FIFO
// that nobody reads fails at once (ENXIO); writes then wait as usual. -1 with
// errno on failure. Windows: openForWriting.
int openInPlace(const char* path);

// True when the caller may write the file at path (its effective ids, as
// open(2) would decide). Windows: the file is not read-only.
bool mayWrite(const char* path);

// True when path itself (not what it names) is a symbolic link. Windows: never.
bool isSymbolicLink(const char* path);

// The absolute path with every link resolved; false with errno on failure.
bool resolvePath(const char* path, std::string& resolved);

// The text of the symbolic link at path (readlink(2)); false with errno on
// failure (EINVAL when path is no link, which on Windows is always).
bool readSymbolicLink(const char* path, std::string& text);

// Sets the permission bits of an open file; Windows keeps its own.
void setPermissions(int fd, unsigned permissions);

// Moves from onto to, replacing a file already there; false with errno on failure.
bool replaceFile(const char* from, const char* to);

// The process id, for unique temporary names.
long processId();

// An unbuffered stream whose text lands in buffer (size bytes, the last
// kept for the NUL, the rest cut off) once closeTextBuffer closes it;
// null when none can be had. Linux: fmemopen; Windows: a temporary file.
std::FILE* openTextBuffer(char* buffer, size_t size);
void closeTextBuffer(std::FILE* stream, char* buffer, size_t size);

}  // namespace tonebeacon::os
