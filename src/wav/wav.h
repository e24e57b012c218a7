// The beacon WAV writer.
#pragma once

#include <cstdint>

namespace tonebeacon {

// Writes a two-channel 16-bit PCM WAV file (44-byte header) of
// byteCount / 4 frames, left[i] then right[i] in each frame. Samples are
// scaled by 32767 in single precision and truncated; values beyond -1..1
// saturate at -32767/32767, NaN gives 0. The file is written beside the
// target under a temporary name and renamed into place, so a failed write
// leaves the previous file (or none) and no temporary file. A replaced file
// keeps its permission bits; a symbolic link at path keeps its place and the
// file it names is replaced. Returns kResultOk, or kResultFileError with
// errno saying why.
int writeWavFile(const char* path, int32_t sampleRate, const float* left, const float* right,
                 int32_t byteCount);

// The 16-bit value a sample becomes in the file.
int16_t wavSampleValue(float x);

// The 44 header bytes for a two-channel 16-bit file of dataBytes bytes.
void wavHeader(unsigned char header[44], int32_t sampleRate, uint32_t dataBytes);

}  // namespace tonebeacon
