// The command's reading of a recording by several readers at once, each a
// segment of its own: sample for sample what the serial reading gives, on
// files sox, ffmpeg and flac make, with segment seams at odd frames, and the
// serial reading itself where the file does not seek exactly (a pipe, a file
// shorter than a segment) or turns out damaged partway.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/sound_file.h"
#include "test_files.h"

namespace tonebeacon {
namespace {

using cli::SegmentedRead;
using cli::SoundFile;

// Everything a reading hands out, and how it ended.
template <class T>
struct Reading {
  std::vector<T> samples;
  int64_t frames = 0;
  bool failed = false;
  std::string message;
  bool parallel = false;  // read in segments at the start
  bool fellBack = false;  // and serially from some point on
  int64_t damagedPackets = 0;
};

template <class T>
int64_t readSome(SoundFile& sound, T* out, int64_t frames, std::string& message) {
  if constexpr (sizeof(T) == 2) {
    return cli::readSixteenBitFrames(sound, out, frames, message);
  } else {
    return cli::readFloatFrames(sound, out, frames, message);
  }
}

// The serial reading, 1000 frames at a time.
template <class T>
Reading<T> readSerially(const std::string& path) {
  Reading<T> r;
  SoundFile sound;
  if (!cli::openSoundFile(path, 0, sound, r.message)) {
    ADD_FAILURE() << path << ": " << r.message;
    return r;
  }
  std::vector<T> block(static_cast<size_t>(1000) * sound.channels);
  int64_t n = 0;
  while ((n = readSome(sound, block.data(), 1000, r.message)) > 0) {
    r.samples.insert(r.samples.end(), block.begin(), block.begin() + n * sound.channels);
    r.frames += n;
  }
  r.failed = n < 0;
  r.damagedPackets = sound.damagedPackets;
  cli::closeSoundFile(sound);
  return r;
}

// The reading in segments, 1234 frames at a time (another piece length than
// the serial one's, and than any segment's).
template <class T>
Reading<T> readInSegments(const std::string& path, int readers, int64_t segmentFrames) {
  Reading<T> r;
  SoundFile sound;
  if (!cli::openSoundFile(path, 0, sound, r.message)) {
    ADD_FAILURE() << path << ": " << r.message;
    return r;
  }
  SegmentedRead read;
  cli::startSegmentedRead(sound, readers, segmentFrames, sizeof(T) == 2, read);
  r.parallel = cli::readingInParallel(read);
  std::vector<T> block(static_cast<size_t>(1234) * sound.channels);
  int64_t n = 0;
  while ((n = cli::readSegmentedFrames(read, block.data(), 1234, r.message)) > 0) {
    r.samples.insert(r.samples.end(), block.begin(), block.begin() + n * sound.channels);
    r.frames += n;
  }
  r.failed = n < 0;
  r.fellBack = r.parallel && !cli::readingInParallel(read);
  cli::endSegmentedRead(read);
  cli::closeSoundFile(sound);
  return r;
}

// The first sample where two readings differ, or -1.
template <class T>
int64_t firstDifference(const std::vector<T>& a, const std::vector<T>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return static_cast<int64_t>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<int64_t>(std::min(a.size(), b.size()));
}

class SegmentedReading : public TempFolder {
 protected:
  void make(const std::string& command) {
    const std::string line = "cd '" + folder_ + "' && " + command + " >make.log 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << "cannot make an input: " << command;
  }

  template <class T>
  void expectSameReading(const std::string& name, int readers, int64_t segmentFrames, bool parallel,
                         int64_t frames) {
    const Reading<T> serial = readSerially<T>(file(name));
    const Reading<T> segmented = readInSegments<T>(file(name), readers, segmentFrames);
    EXPECT_EQ(segmented.parallel, parallel) << name;
    EXPECT_FALSE(segmented.fellBack) << name;
    EXPECT_FALSE(serial.failed) << name << ": " << serial.message;
    EXPECT_EQ(serial.frames, frames) << name;  // the fixture is the file it is meant to be
    EXPECT_EQ(segmented.frames, serial.frames) << name;
    EXPECT_EQ(segmented.failed, serial.failed) << name;
    EXPECT_EQ(firstDifference(segmented.samples, serial.samples), -1) << name;
  }
};

struct SegmentCase {
  const char* name;
  const char* make;  // in the test's folder
  bool asFloat;      // read as float (else 16-bit)
  int readers;
  int64_t segmentFrames;
  bool parallel;  // read in segments (else serially, the file does not allow it)
  int64_t frames;
};

// Noise with a tone in it, so that neighbouring samples differ and every
// frame is told apart; lengths in frames, seams at odd frames.
const SegmentCase kCases[] = {
    {"wav16_stereo.wav",
     "sox -R -n -r 48000 -c 2 -b 16 wav16_stereo.wav synth 150001s whitenoise synth sine mix 997 "
     "vol 0.4",
     false, 3, 7919, true, 150001},
    {"float_stereo.wav",
     "sox -R -n -r 48000 -c 2 -e floating-point -b 32 float_stereo.wav synth 100003s whitenoise "
     "vol 0.4",
     true, 3, 6007, true, 100003},
    {"flac_stereo.flac",
     "sox -R -n -r 48000 -c 2 -b 16 flac_stereo.flac synth 150001s whitenoise synth sine mix 997 "
     "vol 0.4",
     false, 3, 7919, true, 150001},
    {"flac_tool.flac",
     "sox -R -r 44100 -n -c 2 -b 16 tool.wav synth 123457s whitenoise vol 0.3 && flac -s -o "
     "flac_tool.flac tool.wav",
     false, 4, 9001, true, 123457},
    {"ffmpeg_24bit.flac",
     "ffmpeg -loglevel error -f lavfi -i anoisesrc=r=96000:a=0.3:seed=7 -ac 2 -t 1.5 -c:a flac "
     "-sample_fmt s32 ffmpeg_24bit.flac",
     true, 3, 10007, true, 144000},
    {"mono.wav", "sox -R -n -r 48000 -c 1 -b 16 mono.wav synth 60013s whitenoise vol 0.5", false, 2,
     4099, true, 60013},
    {"six.flac", "sox -R -n -r 48000 -c 6 -b 16 six.flac synth 70001s whitenoise vol 0.3", false, 3,
     5003, true, 70001},
    {"six_float.wav",
     "sox -R -n -r 48000 -c 6 -e floating-point -b 32 six_float.wav synth 40009s whitenoise vol "
     "0.3",
     true, 3, 3001, true, 40009},
    // Segments ending exactly where the recording does.
    {"whole_segments.wav",
     "sox -R -n -r 48000 -c 2 -b 16 whole_segments.wav synth 98304s whitenoise vol 0.3", false, 3,
     8192, true, 98304},
    {"whole_segments.flac",
     "sox -R -n -r 48000 -c 2 -b 16 whole_segments.flac synth 98304s whitenoise vol 0.3", false, 3,
     8192, true, 98304},
    // Shorter than a segment, or a single reader: the serial reading.
    {"short.flac", "sox -R -n -r 48000 -c 2 -b 16 short.flac synth 3001s whitenoise vol 0.3", false,
     3, 7919, false, 3001},
    {"one_reader.wav", "sox -R -n -r 48000 -c 2 -b 16 one_reader.wav synth 50001s whitenoise",
     false, 1, 4001, false, 50001},
    // A lossy codec: its seeks are not sample-exact.
    {"lossy.ogg",
     "sox -R -n -r 48000 -c 2 -b 16 lossy.wav synth 96000s whitenoise vol 0.3 && sox lossy.wav "
     "lossy.ogg",
     false, 3, 4001, false, 96000},
};

TEST_F(SegmentedReading, GivesTheSerialReadingSampleForSample) {
  for (const SegmentCase& c : kCases) {
    SCOPED_TRACE(c.name);
    make(c.make);
    if (c.asFloat) {
      expectSameReading<float>(c.name, c.readers, c.segmentFrames, c.parallel, c.frames);
    } else {
      expectSameReading<int16_t>(c.name, c.readers, c.segmentFrames, c.parallel, c.frames);
    }
  }
}

// A named pipe cannot seek: read serially, as it comes.
TEST_F(SegmentedReading, APipeIsReadSerially) {
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
  for (const char* name : {"piped.wav", "piped.flac"}) {
    SCOPED_TRACE(name);
    make(std::string("sox -R -n -r 48000 -c 2 -b 16 ") + name + " synth 80001s whitenoise vol 0.3");
    const Reading<int16_t> serial = readSerially<int16_t>(file(name));
    const std::vector<unsigned char> bytes = readFile(file(name));
    std::thread writer([&] {
      std::ofstream out(file("pipe"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    });
    const Reading<int16_t> piped = readInSegments<int16_t>(file("pipe"), 3, 4001);
    writer.join();
    EXPECT_FALSE(piped.parallel);
    EXPECT_FALSE(piped.failed) << piped.message;
    EXPECT_EQ(piped.frames, 80001);
    EXPECT_EQ(firstDifference(piped.samples, serial.samples), -1);
  }
}

// Damage partway: the segments up to it are handed out, and the rest is
// what the serial reading gives from there, the damaged packets skipped as
// it skips them; a file cut short ends (or fails) where the serial reading
// does.
TEST_F(SegmentedReading, DamageMidwayGivesWhatTheSerialReadingGives) {
  make("sox -R -n -r 48000 -c 2 -b 16 intact.flac synth 200003s whitenoise vol 0.3");
  const std::vector<unsigned char> intact = readFile(file("intact.flac"));
  ASSERT_GT(intact.size(), 100000u);
  struct Damage {
    const char* name;
    size_t at;  // byte overwritten from, or the length kept
    bool cut;   // cut there rather than overwritten
  };
  const Damage damages[] = {
      {"garbled_middle.flac", intact.size() / 2, false},
      {"garbled_late.flac", intact.size() * 7 / 8, false},
      {"cut_middle.flac", intact.size() / 2 + 17, true},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<unsigned char> bytes = intact;
    if (d.cut) {
      bytes.resize(d.at);
    } else {
      for (size_t i = 0; i < 3000; ++i) bytes[d.at + i] = static_cast<unsigned char>(i * 37 + 11);
    }
    writeFile(file(d.name), std::string(bytes.begin(), bytes.end()));
    const Reading<int16_t> serial = readSerially<int16_t>(file(d.name));
    const Reading<int16_t> segmented = readInSegments<int16_t>(file(d.name), 3, 7919);
    // The fixture shows the fault: the serial reading loses frames or
    // packets there.
    EXPECT_TRUE(serial.frames < 200003 || serial.damagedPackets > 0 || serial.failed);
    EXPECT_TRUE(segmented.parallel);
    // Garbled frames fail their checks: the segment that holds them is not
    // handed out, the serial reading takes over. A cut may simply end.
    if (!d.cut) {
      EXPECT_TRUE(segmented.fellBack);
    }
    EXPECT_EQ(segmented.failed, serial.failed);
    EXPECT_EQ(segmented.message, serial.message);
    EXPECT_EQ(segmented.frames, serial.frames);
    EXPECT_EQ(firstDifference(segmented.samples, serial.samples), -1);
  }
}

}  // namespace
}  // namespace tonebeacon
