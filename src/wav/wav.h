// The beacon WAV writer.
#pragma once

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
// reached it stays). A folder, socket or block device is refused. A symbolic
// link keeps its place: the file it names, at the end of any chain of links,
// is created or replaced by these rules. Returns kResultOk, or
// kResultFileError with errno saying why (EISDIR for a folder, EEXIST for
// another file that is not regular).
int writeWavFile(const char* path, int32_t sampleRate, const float* left, const float* right,
                 int32_t byteCount);

// The 16-bit value a sample becomes in the file.
int16_t wavSampleValue(float x);

// The 44 header bytes for a two-channel 16-bit file of dataBytes bytes.
void wavHeader(unsigned char header[44], int32_t sampleRate, uint32_t dataBytes);

}  // namespace tonebeacon
