// read_file: how long the command's reading of a recording takes alone
// (decoding into the samples the scan is handed, nothing scanned), serially
// or by several readers at once, and a hash of every sample read, which is
// the same whatever the readers.
//
//   read_file FILE                    (serially)
//   read_file FILE --readers 4        (four readers, segments of 2^17 frames)
//   read_file FILE --readers 4 --float --segment 100003
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/sound_file.h"

namespace {

using namespace tonebeacon::cli;

// FNV-1a over the samples' bytes taken eight at a time (the last few one at
// a time), in order: cheap beside the decoding.
uint64_t hashBytes(uint64_t h, const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, p + i, 8);
    h = (h ^ word) * 1099511628211ull;
  }
  for (; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

template <class T>
int readAll(SoundFile& sound, int readers, int64_t segment, const char* type) {
  const auto start = std::chrono::steady_clock::now();
  SegmentedRead read;
  startSegmentedRead(sound, readers, segment, sizeof(T) == 2, read);
  const bool parallel = readingInParallel(read);
  std::vector<T> block(static_cast<size_t>(16384) * sound.channels);
  std::string message;
  int64_t frames = 0;
  int64_t n = 0;
  uint64_t hash = 1469598103934665603ull;
  while ((n = readSegmentedFrames(read, block.data(), 16384, message)) > 0) {
    hash = hashBytes(hash, block.data(), static_cast<size_t>(n) * sound.channels * sizeof(T));
    frames += n;
  }
  const bool fellBack = parallel && !readingInParallel(read);
  endSegmentedRead(read);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (n < 0) {
    std::fprintf(stderr, "read_file: %s\n", message.c_str());
    return 1;
  }
  std::printf("%s %s: %lld frames, %d Hz x %d, hash %016llx, %.3f s%s\n",
              parallel ? "parallel" : "serial", type, static_cast<long long>(frames),
              sound.sampleRate, sound.channels, static_cast<unsigned long long>(hash), seconds,
              fellBack ? " (fell back to the serial reading)" : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The command's reading of a recording, alone"};
  std::string path;
  int readers = 1;
  int64_t segment = int64_t{1} << 17;
  bool asFloat = false;
  app.add_option("file", path, "The recording")->required();
  app.add_option("--readers", readers, "Readers at once (1: serially)")->check(CLI::Range(1, 64));
  app.add_option("--segment", segment, "Frames in a segment")->check(CLI::Range(1, 1 << 30));
  app.add_flag("--float", asFloat, "Read as float rather than 16-bit samples");
  CLI11_PARSE(app, argc, argv);
  SoundFile sound;
  std::string message;
  if (!openSoundFile(path, 0, sound, message)) {
    std::fprintf(stderr, "read_file: %s: %s\n", path.c_str(), message.c_str());
    return 1;
  }
  const int status = asFloat ? readAll<float>(sound, readers, segment, "float")
                             : readAll<int16_t>(sound, readers, segment, "16-bit");
  closeSoundFile(sound);
  return status;
}
