// The beacon WAV writer.
#pragma once

#include <cmath>
#include <cstdint>

namespace tonebeacon {

// Writes a two-channel 16-bit PCM WAV file (44-byte header) of
// byteCount / 4 frames, left[i] then right[i] in each frame. Samples are
// scaled by 32767 in single precision and truncated; values beyond -1..1
// saturate at -32767/32767, NaN gives 0. A regular file (or none) at the
// target is written beside it under a temporary name and renamed into place,
// so a failed write leaves the previous file (or none) and no temporary
// file; a replaced file keeps its permission bits. A character device or a
// FIFO is written into in place (a failed write there is reported, whatever
// reached it stays); a FIFO with no reader is refused at once (ENXIO), never
// waited on. A regular file the caller may not write is refused (EACCES). A
// folder, socket or block device is refused. A symbolic link keeps its place:
// the file it names, at the end of any chain of links, is created or
// replaced by these rules. Returns kResultOk, or kResultFileError with errno
// saying why (EISDIR for a folder, EEXIST for another file that is not
// regular).
int writeWavFile(const char* path, int32_t sampleRate, const float* left, const float* right,
                 int32_t byteCount);

// The 16-bit value a sample becomes in the file. Inline, so that the loops
// converting whole channels vectorise.
inline int16_t wavSampleValue(float x) {
  const float scaled = x * 32767.0f;  // single precision: every beacon byte depends on it
  if (std::isnan(scaled)) return 0;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32767.0f) return -32767;
  return static_cast<int16_t>(static_cast<int32_t>(scaled));
}

// The 44 header bytes for a two-channel 16-bit file of dataBytes bytes.
void wavHeader(unsigned char header[44], int32_t sampleRate, uint32_t dataBytes);

}  // namespace tonebeacon
