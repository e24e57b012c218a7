// Fuzz target of the command's sound-file reader: any bytes as a recording,
// opened from memory and read to the end in blocks of varying size, the
// first or second audio stream. Checks: nothing reads or writes outside a
// buffer (under ASan), an opened file states a rate and channel count a
// recording can have, a read never hands out more frames than asked, and
// the reading ends (a bound on the frames keeps a run short).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/sound_file.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sound_file_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tonebeacon::cli;
  const int stream = size > 0 && (data[size - 1] & 0x80) != 0 ? 1 : 0;
  SoundFile sound;
  std::string message;
  if (!openSoundMemory(data, static_cast<int64_t>(size), stream, sound, message)) {
    require(!message.empty() && message.find('\n') == std::string::npos,
            "a refusal without its one line");
    return 0;
  }
  require(sound.sampleRate >= 1 && sound.sampleRate <= 1536000, "an impossible rate");
  require(sound.channels >= 1 && sound.channels <= 64, "an impossible channel count");
  const int64_t sizes[] = {1, 7, 1024, 4096};
  std::vector<float> block;
  int64_t total = 0;
  for (int i = 0; total < 4000000; ++i) {
    const int64_t want = sizes[i % 4];
    const size_t samples = static_cast<size_t>(want) * sound.channels;
    block.assign(samples + 1, 0.0f);
    block[samples] = 12345.0f;  // a guard just past the frames asked for
    const int64_t got = readFloatFrames(sound, block.data(), want, message);
    require(got <= want, "more frames than asked");
    require(block[samples] == 12345.0f, "a write past the frames asked for");
    if (got < 0) {
      require(!message.empty(), "an error without its line");
      break;
    }
    if (got == 0) break;
    total += got;
  }
  closeSoundFile(sound);
  return 0;
}
