// Reading recordings for the command: any container and audio codec FFmpeg's
// libraries decode (WAV, FLAC, Ogg, MP3, WebM, MKV, MP4/M4A/MOV, 3GP, ...),
// from a file, standard input or memory, one audio stream, read in blocks as
// interleaved float.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVIOContext;
struct AVPacket;
struct AVFrame;

namespace tonebeacon::cli {

// Where the bytes come from: a descriptor we opened (never a name handed to
// FFmpeg, so no protocol, network or second file is ever opened) or memory.
struct SoundSource {
  int fd = -1;
  const uint8_t* data = nullptr;  // when fd < 0: size bytes
  int64_t size = 0;
  int64_t position = 0;
  int64_t start = 0;  // where the recording begins (standard input: where it stood)
};

// An opened recording.
struct SoundFile {
  SoundSource source;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;        // index among all streams
  int streamNumber = 0;   // among the audio streams, as opened
  int64_t firstPts = -1;  // the first frame's timestamp, or -1 when it has none
  int sampleRate = 0;
  int channels = 0;
  std::string containerName;  // "WAV", "Matroska / WebM", "QuickTime / MOV", ...
  std::string codecName;      // "AAC", "Opus", "ALAC", "PCM signed 16-bit little-endian", ...
  bool lossy = false;         // the codec discards detail (FFmpeg's codec properties)
  // The decoder hands out 16-bit integers (its first frame said so), which
  // readSixteenBitFrames passes on as they are.
  bool sixteenBit = false;
  std::vector<float> pending;      // decoded, interleaved, not yet handed out
  size_t pendingAt = 0;            // samples of pending already handed out
  bool readingSixteenBit = false;  // read with readSixteenBitFrames: pending16 holds what waits
  std::vector<int16_t> pending16;
  size_t pending16At = 0;
  bool draining = false;  // the demuxer ended; the decoder is being emptied
  bool ended = false;
  int64_t framesOut = 0;
  int64_t damagedPackets = 0;  // packets the decoder refused (skipped)
};

// Opens path for reading ("-": standard input, copied to a temporary file
// first when it is a pipe, since MP4 and others need to seek). streamNumber
// counts audio streams from 0 (the first audio stream, as ffmpeg's 0:a:0).
// On failure returns false and message holds what is wrong, in one line
// without the path (e.g. "no such file", "holds no audio stream").
bool openSoundFile(const std::string& path, int streamNumber, SoundFile& sound,
                   std::string& message);
// The same over size bytes in memory, which must outlive the record.
bool openSoundMemory(const uint8_t* data, int64_t size, int streamNumber, SoundFile& sound,
                     std::string& message);
void closeSoundFile(SoundFile& sound);

// Up to frames interleaved frames (sound.channels samples each) as float,
// full scale +-1 whatever the sample type (integer data divided by its full
// scale, float data as stored). Returns the frames read, 0 at the end, -1 on
// an error that ends the reading (message says it). Packets the decoder
// refuses are skipped and counted; when none of the audio decodes, the end
// is such an error.
int64_t readFloatFrames(SoundFile& sound, float* out, int64_t frames, std::string& message);

// Up to frames interleaved frames as the 16-bit samples the receiver takes:
// sixteenBitSample of what readFloatFrames gives, the same values, but a
// decoder's 16-bit integers copied as they are, without the round trip
// through float. Returns as readFloatFrames. A file is read with one of the
// two from its first read on.
int64_t readSixteenBitFrames(SoundFile& sound, int16_t* out, int64_t frames, std::string& message);

// A recording read by several readers at once: each decodes a segment of
// its own (its own FFmpeg context on a duplicate of the descriptor, seeking
// to the segment's first frame), and the segments are handed out in order,
// so that what comes out is sample for sample what the serial reading gives.
// Only where the container seeks to the sample (WAV and native FLAC of known
// length, every timestamp in the stream's own 1/rate) and the codec keeps
// every sample; anything else (standard input from a pipe, lossy codecs,
// other containers, a short file) is read serially. A segment whose frames
// do not follow on from its timestamps (a damaged or truncated file, a seek
// that landed elsewhere) ends the parallel reading there: the rest is read
// serially by a reader of its own, opened afresh and read past what was
// handed out, as the serial reading would have given it.
struct SegmentWork;
struct SegmentedRead {
  SoundFile* sound = nullptr;
  std::unique_ptr<SegmentWork> work;  // empty: read serially from sound
  SegmentedRead();
  ~SegmentedRead();
  SegmentedRead(const SegmentedRead&) = delete;
  SegmentedRead& operator=(const SegmentedRead&) = delete;
};

// Whether sound (opened, nothing read yet) can be read in segments.
bool readsInSegments(const SoundFile& sound);

// Starts reading sound with up to readers readers (1 or less: serially) in
// segments of segmentFrames frames (at least 1), as 16-bit samples
// (sixteenBit, readSixteenBitFrames) or as float (readFloatFrames). The
// readers begin at once. sound must outlive read and is read through it
// only from here on.
void startSegmentedRead(SoundFile& sound, int readers, int64_t segmentFrames, bool sixteenBit,
                        SegmentedRead& read);
// Stops the readers and frees what they hold; the sound is left as it is.
void endSegmentedRead(SegmentedRead& read);
// Whether the segments are read in parallel (false: serially, or fallen
// back to the serial reading).
bool readingInParallel(const SegmentedRead& read);
// As readSixteenBitFrames and readFloatFrames on the sound, in the sample
// type the reading was started with.
int64_t readSegmentedFrames(SegmentedRead& read, int16_t* out, int64_t frames,
                            std::string& message);
int64_t readSegmentedFrames(SegmentedRead& read, float* out, int64_t frames, std::string& message);

// The 16-bit value the receiver takes for a sample of full scale +-1:
// x 32768 rounded to nearest, saturating at -32768 and 32767; NaN gives 0.
int16_t sixteenBitSample(float x);

}  // namespace tonebeacon::cli
