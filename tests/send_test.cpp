// The sending exports: the rule for supported combinations, the volume rule,
// CreateBeacon's results and files, and the file's bytes against the arithmetic.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "codec/codec.h"
#include "sanitizer.h"
#include "test_files.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

// NaN compares false with every number, so a volume check that only asked "is it above 100?" would
// let it through. The volume tables below pass NaN and infinity to pin down that both are refused.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The hand-picked rows cover the edges: lengths 0, 12, 65 and the largest uint32_t, zero and
// negative rates, and modes just outside 0 to 5. They also show that modes 4 and 5 are accepted at
// rates such as 8000 and 32000, where mode 0 or 1 is refused at 16000 and 22050.
TEST(Support, IsCodecSupported) {
  struct Case {
    int32_t rate;
    uint32_t bits;
    int mode;
    bool supported;
  };
  const Case cases[] = {
      {48000, 20, 0, true},  {48000, 20, 3, false},  {96000, 20, 3, true},
      {44100, 64, 3, false}, {48000, 12, 0, false},  {48000, 0, 0, false},
      {48000, 65, 0, false}, {192000, 20, 0, false}, {0, 20, 0, false},
      {22050, 8, 1, false},  {-48000, 8, 1, false},  {48000, 0xFFFFFFFFu, 0, false},
      {48000, 20, 5, true},  {48000, 20, 4, true},   {96000, 20, -1, false},
      {96000, 64, 7, false}, {48000, 20, 6, false},  {8000, 20, 4, true},
      {16000, 20, 0, false}, {32000, 64, 5, true},   {11025, 20, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.bits) + " bits, mode " +
                 std::to_string(c.mode));
    BeaconCodec codec;
    // The rate and length are assigned after constructCodec, so the values under test are the ones
    // judged, whatever the constructor put there for the mode.
    constructCodec(codec, c.mode);
    codec.sampleRate = c.rate;
    codec.payloadBits = c.bits;
    EXPECT_EQ(isCodecSupported(codec), c.supported);
  }
  // The full product of three rates, eight lengths and modes 0 to 3 is checked against one
  // formula. Mode 3 needs 96000 Hz because its tones, as computed in expectedChannel, start at
  // 39000 Hz, above half of 48000.
  for (int32_t rate : {44100, 48000, 96000}) {
    for (uint32_t bits : {8u, 16u, 20u, 24u, 27u, 32u, 37u, 64u}) {
      for (int mode : {0, 1, 2, 3}) {
        BeaconCodec codec;
        constructCodec(codec, mode);
        codec.sampleRate = rate;
        codec.payloadBits = bits;
        EXPECT_EQ(isCodecSupported(codec), mode != 3 || rate == 96000)
            << rate << " " << bits << " " << mode;
      }
    }
  }
}

TEST(Support, VolumeRule) {
  struct Case {
    float requested;
    bool usable;
    float volume;
  };
  const Case cases[] = {
      {0.0f, true, 0.0f},    {0.5f, true, 0.5f},    {-0.5f, true, 0.5f},    {1.0f, true, 1.0f},
      {1.5f, true, 0.015f},  {50.0f, true, 0.5f},   {-50.0f, true, 0.5f},   {100.0f, true, 1.0f},
      {-100.0f, true, 1.0f}, {100.5f, false, 0.0f}, {-100.5f, false, 0.0f}, {1e30f, false, 0.0f},
      {kNan, false, 0.0f},   {-kNan, false, 0.0f},  {kInf, false, 0.0f},    {-kInf, false, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // The start value lies outside the 0 to 1 range of real results, so a refused call that still
    // wrote to the output would be noticed.
    float volume = -7.0f;
    EXPECT_EQ(beaconVolume(c.requested, volume), c.usable);
    if (c.usable) {
      EXPECT_FLOAT_EQ(volume, c.volume);
    } else {
      EXPECT_EQ(volume, -7.0f);  // untouched
    }
  }
  // The percentage is scaled by the single-precision 0.01 (0x3C23D70A).
  float volume = 0.0f;
  // These checks are exact, unlike the tolerant comparison in the loop. The single-precision 0.01
  // is slightly too small, so 100 times it is about 0.99999998 before rounding. Single precision
  // rounds that to exactly 1, and 50 likewise lands exactly on 0.5. Dividing by 100 instead could
  // give other last bits for other percentages.
  ASSERT_TRUE(beaconVolume(100.0f, volume));
  EXPECT_EQ(volume, 1.0f);
  ASSERT_TRUE(beaconVolume(50.0f, volume));
  EXPECT_EQ(volume, 0.5f);
  ASSERT_TRUE(beaconVolume(1.5f, volume));
  EXPECT_EQ(volume, 1.5f * 0.01f);
}

// Frames in a written beacon, from its header; -1 when the file is not a beacon.
long framesOf(const std::vector<unsigned char>& bytes) {
  // The size is tested before the tag is compared, since an unreadable or missing file comes back
  // from readFile as an empty vector.
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return -1;
  // The data size is little-endian at offset 40. The top byte is widened to unsigned before its
  // shift, because a byte of 128 or more shifted by 24 would not fit in a signed int.
  const uint32_t data =
      bytes[40] | (bytes[41] << 8) | (bytes[42] << 16) | (static_cast<uint32_t>(bytes[43]) << 24);
  // The length must match exactly, so both a truncated file and one with leftover bytes after the
  // data count as no beacon.
  if (bytes.size() != 44u + data) return -1;
  // A frame is two channels of 16 bits, which is 4 bytes. The typical beacon has 161280 data bytes
  // and so 40320 frames.
  return data / 4;
}

using CreateBeaconTest = TempFolder;

// Expected frame counts are slots times samples per slot. The typical case has 12 data symbols and
// 2 leading slots, 14 in all. In mode 0 at 48000 Hz each slot has 2208 samples of tone and 672 of
// silence, so the total is 14 * 2880 = 40320. At 44100 Hz both parts are truncated separately,
// 2028 + 617 = 2645, which is why that row is 26450.
TEST_F(CreateBeaconTest, ResultsAndFiles) {
  struct Case {
    const char* name;
    int32_t rate;
    float volume;
    uint32_t bits;
    const char* code;
    int mode;
    int result;
    long frames;  // when written
  };
  const Case cases[] = {
      {"typical", 48000, 50.0f, 20, "123456", 0, kResultOk, 40320},
      {"44.1 kHz mode 0, 8 bits", 44100, 0.5f, 8, "A", 0, kResultOk, 26450},
      {"mode 1", 44100, 1.0f, 8, "A", 1, kResultOk, 10 * 1146},
      {"longest", 96000, 100.0f, 64, "1", 2, kResultOk, 29 * 12480},
      {"mode 3 at 96 kHz", 96000, 50.0f, 20, "123456", 3, kResultOk, 14 * 5760},
      {"27 bits", 48000, 50.0f, 27, "12345678", 0, kResultOk, 17 * 2880},
      {"volume 0", 48000, 0.0f, 16, "AB", 0, kResultOk, 12 * 2880},
      {"negative volume", 48000, -0.5f, 32, "ABCD", 2, kResultOk, 18 * 6240},
      {"mode 3 at 48 kHz", 48000, 50.0f, 20, "123456", 3, kResultInvalidArgument, 0},
      {"mode 3 at 44.1 kHz", 44100, 50.0f, 20, "123456", 3, kResultInvalidArgument, 0},
      {"length 12", 48000, 50.0f, 12, "123", 0, kResultInvalidArgument, 0},
      {"length 0", 48000, 50.0f, 0, "", 0, kResultInvalidArgument, 0},
      {"length 65", 48000, 50.0f, 65, "1", 0, kResultInvalidArgument, 0},
      {"rate 192000", 192000, 50.0f, 20, "123456", 0, kResultInvalidArgument, 0},
      {"rate 0", 0, 50.0f, 20, "123456", 0, kResultInvalidArgument, 0},
      {"mode 6", 48000, 50.0f, 20, "123456", 6, kResultInvalidArgument, 0},
      {"mode 0 at 16000", 16000, 50.0f, 20, "123456", 0, kResultInvalidArgument, 0},
      {"audible at 8000", 8000, 15.0f, 20, "123456", 4, kResultOk, 14 * (399 + 80)},
      {"audible long at 22050", 22050, 15.0f, 20, "123456", 5, kResultOk, 14 * (1984 + 220)},
      {"mode -1", 48000, 50.0f, 20, "123456", -1, kResultInvalidArgument, 0},
      {"volume NaN", 48000, kNan, 20, "123456", 0, kResultInvalidArgument, 0},
      {"volume 100.5", 48000, 100.5f, 20, "123456", 0, kResultInvalidArgument, 0},
      {"volume -150", 48000, -150.0f, 20, "123456", 0, kResultInvalidArgument, 0},
      {"volume infinite", 48000, kInf, 20, "123456", 0, kResultInvalidArgument, 0},
      {"unreadable 20-bit group", 48000, 50.0f, 20, "abc123", 0, kResultInvalidArgument, 0},
      {"blank 20-bit group", 48000, 50.0f, 20, "12    ", 0, kResultInvalidArgument, 0},
      {"unreadable 27-bit number", 48000, 50.0f, 27, "abcdefgh", 0, kResultInvalidArgument, 0},
      {"null code text", 48000, 50.0f, 20, nullptr, 0, kResultInvalidArgument, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file("beacon.wav");
    EXPECT_EQ(CreateBeacon(c.rate, c.volume, c.bits, c.code, path.c_str(), c.mode), c.result);
    if (c.result == kResultOk) {
      const std::vector<unsigned char> bytes = readFile(path);
      EXPECT_EQ(framesOf(bytes), c.frames);
      EXPECT_EQ(bytes.size(), 44u + 4u * c.frames);
      // Volume 0 is a valid request: it must give a file of full length whose samples are all
      // zero. Any other accepted volume must leave at least one nonzero byte after the header.
      bool silent = true;
      for (size_t i = 44; i < bytes.size(); ++i) silent = silent && bytes[i] == 0;
      EXPECT_EQ(silent, c.volume == 0.0f);
      // The exact listing also proves that no temporary file stays beside the finished beacon.
      EXPECT_EQ(entries(), std::vector<std::string>{"beacon.wav"});
      // Removing the beacon keeps the rows independent: a later refused row expects an empty
      // folder.
      std::remove(path.c_str());
    } else {
      EXPECT_TRUE(entries().empty());  // no beacon, no temporary file
    }
  }
  // The null path needs its own call, because the loop builds each path from a std::string, which
  // cannot give a null pointer.
  EXPECT_EQ(CreateBeacon(48000, 50.0f, 20, "123456", nullptr, 0), kResultInvalidArgument);
  EXPECT_TRUE(entries().empty());
}

TEST_F(CreateBeaconTest, RefusedCallKeepsTheExistingFile) {
  const std::string path = file("beacon.wav");
  ASSERT_EQ(CreateBeacon(48000, 50.0f, 20, "123456", path.c_str(), 0), kResultOk);
  const std::vector<unsigned char> before = readFile(path);
  struct Case {
    int32_t rate;
    float volume;
    uint32_t bits;
    const char* code;
    int mode;
  };
  const Case refusals[] = {{48000, 50.0f, 12, "123", 0},    {48000, kNan, 20, "123456", 0},
                           {48000, 50.0f, 20, "abc", 0},    {48000, 50.0f, 20, "123456", 3},
                           {48000, 50.0f, 20, "123456", 9}, {48000, 50.0f, 20, nullptr, 0}};
  // Each refusal aims at the path of a good beacon. Comparing all bytes shows that the target was
  // neither truncated nor rewritten before the arguments were rejected, and the listing shows that
  // nothing was left beside it.
  for (const Case& c : refusals) {
    EXPECT_EQ(CreateBeacon(c.rate, c.volume, c.bits, c.code, path.c_str(), c.mode),
              kResultInvalidArgument);
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(entries(), std::vector<std::string>{"beacon.wav"});
  }
  // A successful call replaces the file (a shorter beacon leaves no tail of the longer one).
  ASSERT_EQ(CreateBeacon(48000, 50.0f, 8, "A", path.c_str(), 1), kResultOk);
  // The new beacon has 12480 frames against 40320 before. If the old tail remained, the file size
  // would disagree with the header and framesOf would return -1.
  EXPECT_EQ(framesOf(readFile(path)), 10 * 1248);
}

// The arguments are otherwise valid, so these results come from the path alone and must be told
// apart from kResultInvalidArgument. A missing parent folder must not be created, and a folder
// standing at the target path must survive.
TEST_F(CreateBeaconTest, UnwritablePathIsAFileError) {
  std::filesystem::create_directory(file("sub"));
  const std::string missing = file("missing/beacon.wav");
  EXPECT_EQ(CreateBeacon(48000, 50.0f, 20, "123456", missing.c_str(), 0), kResultFileError);
  EXPECT_FALSE(std::filesystem::exists(file("missing")));
  EXPECT_EQ(CreateBeacon(48000, 50.0f, 20, "123456", file("sub").c_str(), 0), kResultFileError);
  EXPECT_TRUE(std::filesystem::is_directory(file("sub")));
  EXPECT_EQ(CreateBeacon(48000, 50.0f, 20, "123456", "", 0), kResultFileError);
  EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
}

// Every allocation of a call made to fail in turn: the call reports
// kResultOutOfMemory (or succeeds once the failing one lies beyond its last),
// leaks nothing (ASan) and writes no file.
TEST_F(CreateBeaconTest, ExhaustedMemoryAtEveryAllocation) {
  const std::string path = file("beacon.wav");
  int outOfMemory = 0;
  // The loop has no end condition of its own: it stops at the first n for which the call succeeds.
  // That last call leaves its beacon in the folder for the check after the loop.
  for (long n = 0;; ++n) {
    failAllocation(n);
    const int result = CreateBeacon(48000, 50.0f, 20, "123456", path.c_str(), 0);
    // The failure is switched off before anything else runs, because the trace, the folder listing
    // and the assertions allocate memory themselves.
    failAllocation(-1);
    if (result == kResultOk) break;
    SCOPED_TRACE(n);
    ASSERT_EQ(result, kResultOutOfMemory);
    ASSERT_TRUE(entries().empty());
    ++outOfMemory;
    // This bound ends the loop if the call never succeeds, which would otherwise run forever.
    ASSERT_LT(n, 10000);
  }
  // Without this check the test could pass while testing nothing: if no allocation were made to
  // fail, the first call would succeed and the loop would end with a count of 0.
  EXPECT_GT(outOfMemory, 5);
  EXPECT_EQ(framesOf(readFile(path)), 40320);
}

// AddressSanitizer maps its shadow memory as it goes, so a capped address
// space stops the sanitizer before the library. Windows has no address
// space cap for a process to set on itself.
#if !defined(TONEBEACON_TEST_UNDER_ASAN) && !defined(_WIN32)
// In a child process with the address space capped and the heap used up:
// the codec's own storage cannot be had either.
int exportsUnderExhaustedMemory(const std::string& path) {
  // The current limits are read first so that only the soft limit changes and the hard limit is
  // passed back as it was. The return values tell the failures apart: 10 when the cap could not be
  // set, 1 for getRecordTime, 2 for CreateBeacon and 0 for success.
  rlimit limit;
  ::getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = 64u << 20;  // far below what the process already maps
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 10;
  // Used up from large blocks down to every small size class (the allocator
  // keeps per-size caches), chained through themselves: a container would
  // need the heap.
  void* chain = nullptr;
  // Sizes halve from 1 MiB down to 2048 and then fall in steps of 16: 2032, 2016 and so on to 16.
  // The next value is 0, which ends the loop without the unsigned size wrapping round. The
  // smallest block, 16 bytes, still has room for the chain pointer.
  for (std::size_t size = 1u << 20; size >= 16; size = size > 2048 ? size / 2 : size - 16) {
    // Each size is requested until malloc fails, so later requests of that size have nothing left
    // to take. The blocks are never freed, since the process exits right after the two calls.
    while (void* block = std::malloc(size)) {
      *static_cast<void**>(block) = chain;
      chain = block;
    }
  }
  // Both exports are called before either result is judged, with nothing in between that needs the
  // heap. getRecordTime has no result code, so it reports the failure as -1.
  const float seconds = getRecordTime(20, 0);
  const int result = CreateBeacon(48000, 50.0f, 20, "123456", path.c_str(), 0);
  if (seconds != -1.0f) return 1;
  if (result != kResultOutOfMemory) return 2;
  return 0;
}

TEST_F(CreateBeaconTest, ExhaustedMemoryInTheCodec) {
  const std::string path = file("beacon.wav");
  // The cap and the used-up heap stay in the child process, so the test runner keeps its memory.
  // The path is built beforehand, while strings can still be allocated. std::_Exit skips exit
  // handlers and static destructors, which might want memory that is gone.
  EXPECT_EXIT(std::_Exit(exportsUnderExhaustedMemory(path)), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(entries().empty());
}
#endif

// ---- The file's bytes against the arithmetic, computed here independently. ----

struct GoldenCase {
  const char* name;
  int32_t rate;
  float volume;  // as passed to CreateBeacon
  uint32_t bits;
  const char* code;
  int mode;
  // The row selects the left channel's tone and the column the right channel's, both from 0 to 7.
  // The two leading slots are not listed, as expectedChannel adds them itself. The pairs are
  // written out by hand so that the expected samples do not depend on the library's encoder.
  std::vector<std::pair<int, int>> pairs;  // (row, column) of every data symbol
};

// Copying the bytes is the defined way to reinterpret them as a float. Giving constants as bit
// patterns fixes each one exactly, with no decimal rounding to question.
float fromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// The range is checked before the conversion, because converting a float that does not fit the
// integer is undefined. The limits are symmetric, so -32768 is never produced. The cast truncates
// towards zero: 0.5 becomes 16383.5 and then 16383, and -0.5 becomes -16383.
int16_t toPcm(float x) {
  const float scaled = x * 32767.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32767.0f) return -32767;
  return static_cast<int16_t>(static_cast<int32_t>(scaled));
}

// For each sample of one channel: the values the arithmetic allows, one per
// candidate sine (the correctly rounded single-precision sine and its two
// neighbours, since the library's sine may differ in the last bit).
struct ExpectedChannel {
  // The three vectors have one entry per frame and equal length. After truncation to 16 bits the
  // three values usually agree, so the tolerance matters only where the product lies close to a
  // whole number.
  std::vector<int16_t> nominal, low, high;
};

// Builds one channel from scratch: slot timing, a ramped window, the list of tones, then the
// samples in three variants. Float operations are kept in a fixed order throughout, because
// regrouping them can change the last bit and so the 16-bit result.
ExpectedChannel expectedChannel(const GoldenCase& c, bool left) {
  // Mode timing from its single-precision bit patterns, then the ramp shift.
  float symbol = 0, guard = 0, ramp = fromBits(0x3BC49BA6);
  // Only modes 0 to 3 are covered, so golden cases must stay within them; another mode would leave
  // symbol and guard at 0. Mode 3 shares the timing of mode 0 and differs only in its tones.
  switch (c.mode) {
    case 0:
    case 3: symbol = fromBits(0x3D23D70A), guard = fromBits(0x3CA3D70A); break;
    case 1: symbol = fromBits(0x3CA3D70A), guard = 0.0f; break;
    case 2: symbol = fromBits(0x3DA3D70A), guard = fromBits(0x3D4CCCCD); break;
  }
  // The ramp time is added to the tone and taken from the silence, so the slot keeps its length
  // where the silence is long enough. In mode 0, 0.04 + 0.02 s becomes 0.046 + 0.014 s. Mode 1 has
  // no silence to give, so its guard stops at 0 and its slot grows to 0.026 s.
  symbol = ramp + symbol;
  guard = guard - ramp > 0.0f ? guard - ramp : 0.0f;
  float volume = c.volume < 0 ? -c.volume : c.volume;
  if (volume > 1.0f) volume = volume * fromBits(0x3C23D70A);

  const float fs = static_cast<float>(c.rate);
  // Every count is truncated separately from an unrounded product. In mode 0 at 48000 Hz this
  // gives nr = 288, ns = 2208, nflat = 1632, ng = 672 and nh = 336.
  const int nr = static_cast<int>(fs * ramp);
  const int ns = static_cast<int>(fs * symbol);
  const int nflat = static_cast<int>(fs * symbol - static_cast<float>(nr) - static_cast<float>(nr));
  const int ng = static_cast<int>(fs * guard);
  const int nh = static_cast<int>((fs * guard) * 0.5f);
  std::vector<float> w(ns, 1.0f);
  for (int n = 0; n < nr; ++n) {
    // The ramp rises from 0 at n = 0 and is mirrored at the end, so the last sample is 0 as well.
    // The divisor uses the unrounded product: at 48000 Hz it is 287 and the ramp reaches exactly
    // 1, while at 44100 Hz it is about 263.6 and the last of 264 steps is only about 0.998.
    w[n] = static_cast<float>(n) / (fs * ramp - 1.0f);
    w[nr + nflat + (nr - 1 - n)] = w[n];
  }

  std::vector<int> tones;  // Hz of every slot
  const int shift = c.mode == 3 ? 21000 : 0;
  // Two identical slots come before the data, with 18000 Hz on the left and 18097 Hz on the right.
  // The data below starts at k = 2, so these two tones never carry a symbol.
  tones.push_back((left ? 18000 : 18097) + shift);
  tones.push_back((left ? 18000 : 18097) + shift);
  for (const auto& [row, column] : c.pairs) {
    const int k = left ? 2 + row : 10 + column;
    // Tones are 97 Hz apart except for one step: k = 8 is 18776 Hz and k = 9 is 18874 Hz, 98
    // higher, so a single formula would be 1 Hz off from there on. For the pair (3, 5), the left
    // channel has k = 5 and 18485 Hz, and the right has k = 15 and 19456 Hz.
    tones.push_back((k < 9 ? 18000 + 97 * k : 18874 + 97 * (k - 9)) + shift);
  }

  ExpectedChannel e;
  std::vector<float> candidates[3];
  // The channel opens with half a guard of silence, and the same amount is cut from the end after
  // the loop. The total length is therefore still slots times (ns + ng), with the last guard split
  // between both ends.
  for (auto& v : candidates) v.assign(nh, 0.0f);
  const float pi = fromBits(0x40490FDB);
  for (int f : tones) {
    for (int n = 0; n < ns; ++n) {
      // The phase restarts at 0 in every slot. It must be computed in single precision with this
      // grouping: near the end of an 18000 Hz slot at 48000 Hz it is about 5200 radians, where
      // neighbouring floats are about 0.0005 apart. A different rounding there can move a
      // half-volume sample by several steps.
      const float phase = (static_cast<float>(f) * (pi * (2.0f * static_cast<float>(n)))) / fs;
      const float s = static_cast<float>(std::sin(static_cast<double>(phase)));
      // The targets -2 and 2 lie outside the range of a sine, so each call moves one float down or
      // up even when s is -1 or 1.
      const float around[3] = {s, std::nextafter(s, -2.0f), std::nextafter(s, 2.0f)};
      for (int i = 0; i < 3; ++i) candidates[i].push_back((w[n] * around[i]) * volume);
    }
    for (auto& v : candidates) v.insert(v.end(), ng, 0.0f);
  }
  for (auto& v : candidates) v.resize(v.size() - nh);
  for (size_t i = 0; i < candidates[0].size(); ++i) {
    e.nominal.push_back(toPcm(candidates[0][i]));
    e.low.push_back(toPcm(candidates[1][i]));
    e.high.push_back(toPcm(candidates[2][i]));
  }
  return e;
}

// gtest finds this function through the namespace of GoldenCase and prints the name in failure
// messages instead of a raw byte dump.
void PrintTo(const GoldenCase& c, std::ostream* os) {
  *os << c.name;
}

class GoldenBeacon : public TempFolder, public ::testing::WithParamInterface<GoldenCase> {};

// Compares a beacon from CreateBeacon with samples from expectedChannel. The sizes are asserted
// first, because every later index into the file and the expected channels relies on them.
TEST_P(GoldenBeacon, BytesAreWhatTheArithmeticGives) {
  const GoldenCase& c = GetParam();
  const std::string path = file("golden.wav");
  ASSERT_EQ(CreateBeacon(c.rate, c.volume, c.bits, c.code, path.c_str(), c.mode), kResultOk);
  const std::vector<unsigned char> bytes = readFile(path);
  const ExpectedChannel left = expectedChannel(c, true);
  const ExpectedChannel right = expectedChannel(c, false);
  const uint32_t frames = static_cast<uint32_t>(left.nominal.size());
  ASSERT_EQ(right.nominal.size(), frames);
  ASSERT_EQ(bytes.size(), 44u + 4u * frames);

  // The header, byte for byte.
  std::vector<unsigned char> header = {
      'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16,  0,   0, 0, 1, 0,
      2,   0,   0,   0,   0, 0, 0, 0, 0,   0,   4,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0, 0, 0};
  // Header numbers are little-endian, so the lowest byte goes first on any machine.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  // The RIFF size leaves out the 8 bytes of its own tag and size field, so it is the file size
  // minus 8: 161316 for the typical beacon of 161324 bytes.
  put32(4, 36 + 4 * frames);
  put32(24, static_cast<uint32_t>(c.rate));
  put32(28, 4u * static_cast<uint32_t>(c.rate));
  put32(40, 4 * frames);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));

  long differences = 0;
  long lastBitDifferences = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    for (int ch = 0; ch < 2; ++ch) {
      const ExpectedChannel& e = ch == 0 ? left : right;
      // Channels are interleaved with the left one first, so frame 1 starts at byte 48 and its
      // right sample at byte 50.
      const size_t at = 44 + 4 * i + 2 * ch;
      const int16_t got = static_cast<int16_t>(bytes[at] | (bytes[at + 1] << 8));
      if (got == e.nominal[i]) continue;
      ++lastBitDifferences;
      // The counter is raised only when the sample matches neither neighbour, since the conditions
      // are evaluated in order. The first five such samples are reported one by one, and the rest
      // are only counted.
      if (got != e.low[i] && got != e.high[i] && ++differences <= 5) {
        ADD_FAILURE() << "frame " << i << " channel " << ch << ": " << got << ", expected "
                      << e.nominal[i];
      }
    }
  }
  EXPECT_EQ(differences, 0);
  // Where the sine's last bit changes the 16-bit value at all, it is rare.
  EXPECT_LT(lastBitDifferences, 2 * static_cast<long>(frames) / 1000 + 1);
}

// The symbols depend on the code text and the length, not on rate, mode or volume, so three golden
// cases share this table.
const std::vector<std::pair<int, int>> kPairs123456 = {
    {3, 5}, {0, 2}, {2, 7}, {0, 3}, {2, 6}, {0, 2}, {7, 2}, {7, 6}, {3, 4}, {4, 2}, {2, 1}, {4, 2}};
const std::vector<std::pair<int, int>> kPairsA = {{2, 1}, {2, 3}, {5, 0}, {7, 4},
                                                  {0, 3}, {5, 2}, {5, 2}, {4, 5}};

// The cases cover modes 0 to 3 and the volume rule from several sides: percentages, fractions, a
// negative value and exactly 1. The names become part of the test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Beacons, GoldenBeacon,
    ::testing::Values(GoldenCase{"typical", 48000, 50.0f, 20, "123456", 0, kPairs123456},
                      GoldenCase{"fraction", 44100, 0.8f, 8, "A", 0, kPairsA},
                      GoldenCase{"short", 44100, 100.0f, 8, "A", 1, kPairsA},
                      GoldenCase{"long", 96000, -0.3f, 20, "123456", 2, kPairs123456},
                      GoldenCase{"high_band", 96000, 1.0f, 20, "123456", 3, kPairs123456}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

// ---- Exact earlier results: a hash of every beacon file of the grid. ----

// 64-bit FNV-1a of the bytes.
uint64_t fnv1a(const std::vector<unsigned char>& bytes) {
  // The byte is mixed in before the multiplication, which is what makes this the 1a variant. The
  // product wraps modulo 2^64, as unsigned arithmetic does. An empty file hashes to the start
  // value.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// Rate, mode and length together are the key, and each combination appears once. Volume and code
// text are not stored because the grid test fixes them, at 50 and by gridCode.
struct HashCase {
  int32_t rate;
  int mode;
  uint32_t bits;
  uint64_t hash;  // of the whole file, header included
};

// Written by the library as it was when the table was made; a change of any
// beacon byte shows here. The sine is the correctly rounded one, so the
// bytes are the same on every C library (and in the WebAssembly module).
const HashCase kBeaconHashes[] = {
    {44100, 0, 8, 0x5d63a9ace7576b80ull},
    {44100, 0, 16, 0x2eb08491d14c1857ull},
    {44100, 0, 20, 0x825e75406668d5daull},
    {44100, 0, 24, 0x4c7b78b3dcc61b92ull},
    {44100, 0, 27, 0xc40cdfac0a444c47ull},
    {44100, 0, 32, 0xc3904ac199c54d10ull},
    {44100, 0, 37, 0xd3a1afdd2c5a83ddull},
    {44100, 0, 64, 0x3c7de9adfb984c5aull},
    {44100, 1, 8, 0x777823260c495445ull},
    {44100, 1, 16, 0xd3323f531eda23a2ull},
    {44100, 1, 20, 0xa6d6be01c314962eull},
    {44100, 1, 24, 0x0e1d2a182f3f30e2ull},
    {44100, 1, 27, 0x12af8aa225585946ull},
    {44100, 1, 32, 0xa088dd62a96a1f8dull},
    {44100, 1, 37, 0x2ba1030c744e0749ull},
    {44100, 1, 64, 0x6ef392091be72effull},
    {44100, 2, 8, 0xd7c67b28ba010f34ull},
    {44100, 2, 16, 0x8ffaf46df59faf19ull},
    {44100, 2, 20, 0x5a61f278f06df5acull},
    {44100, 2, 24, 0x5dae2e2b7ab18b67ull},
    {44100, 2, 27, 0xa77ac1cc3ddd8ef2ull},
    {44100, 2, 32, 0xd920b917f8698655ull},
    {44100, 2, 37, 0xa7dee58157f8a2f4ull},
    {44100, 2, 64, 0x5bb07b29232a767bull},
    {48000, 0, 8, 0xe9acdb51dd802ef2ull},
    {48000, 0, 16, 0x0db731ea7322659dull},
    {48000, 0, 20, 0x6af23e8dcdaca74full},
    {48000, 0, 24, 0xe707cd0be010cc2bull},
    {48000, 0, 27, 0xb4bea2b174447af5ull},
    {48000, 0, 32, 0x0061cf8ac2a00e86ull},
    {48000, 0, 37, 0x522459b376e73ea6ull},
    {48000, 0, 64, 0x89ec600e09ffd289ull},
    {48000, 1, 8, 0xcb1683366651b51dull},
    {48000, 1, 16, 0xcb214061c5b3a924ull},
    {48000, 1, 20, 0xb79141d15e6f3cf1ull},
    {48000, 1, 24, 0xd9722919109eec5aull},
    {48000, 1, 27, 0xab2595b29d11a07bull},
    {48000, 1, 32, 0x6e2b088d88ab4f05ull},
    {48000, 1, 37, 0x04ea3294e62d86a5ull},
    {48000, 1, 64, 0xfb00359701a0a0e1ull},
    {48000, 2, 8, 0xfbd20b174d940f38ull},
    {48000, 2, 16, 0xde8881955a262acbull},
    {48000, 2, 20, 0x36e2d90de77361adull},
    {48000, 2, 24, 0xc23d9e86af9d599eull},
    {48000, 2, 27, 0xdafda1e97a2a72c0ull},
    {48000, 2, 32, 0x2a5dbeb2a73788afull},
    {48000, 2, 37, 0xfe0e60399674e7bfull},
    {48000, 2, 64, 0x03bda8ac40ad1b79ull},
    {96000, 0, 8, 0xdde963cb80673065ull},
    {96000, 0, 16, 0x1321a3736a2f02d3ull},
    {96000, 0, 20, 0x8341c921599aa149ull},
    {96000, 0, 24, 0x524e8297cfbe8584ull},
    {96000, 0, 27, 0x05020d6cf200cd1dull},
    {96000, 0, 32, 0xd1d1262cfc77ef9dull},
    {96000, 0, 37, 0x63a25ef7df33b617ull},
    {96000, 0, 64, 0xcebb586ed7104a23ull},
    {96000, 1, 8, 0xf498816b2765a56dull},
    {96000, 1, 16, 0x966c14579b7112a7ull},
    {96000, 1, 20, 0x7d57e680a74f3066ull},
    {96000, 1, 24, 0xd2f93df69f4f90e6ull},
    {96000, 1, 27, 0x391ddda11a4826b7ull},
    {96000, 1, 32, 0x9a3e50e775a73cdfull},
    {96000, 1, 37, 0xe8c0542edb7ecea5ull},
    {96000, 1, 64, 0x6c6e56996213ec18ull},
    {96000, 2, 8, 0x0a737a6ca18dd1eaull},
    {96000, 2, 16, 0x81b64733f0edd051ull},
    {96000, 2, 20, 0x94a850205de5b2d2ull},
    {96000, 2, 24, 0xf7c14a19bd61fa36ull},
    {96000, 2, 27, 0xc54e859fc837ad01ull},
    {96000, 2, 32, 0x3bef81dd4c323f55ull},
    {96000, 2, 37, 0xdac1773937251cebull},
    {96000, 2, 64, 0x6b0f739b481d801eull},
    {96000, 3, 8, 0x835bc1df119ddb67ull},
    {96000, 3, 16, 0x40d9ae3e9b9c93c7ull},
    {96000, 3, 20, 0xace6d2e8541e79ddull},
    {96000, 3, 24, 0xb5ae8a7cbb12dd67ull},
    {96000, 3, 27, 0x6064146e0d405c8eull},
    {96000, 3, 32, 0x321bdaf548e565f1ull},
    {96000, 3, 37, 0x49320b937e6254e6ull},
    {96000, 3, 64, 0xb2cd15512ce600a7ull},
    // The audible modes, at every rate of the table.
    {8000, 4, 8, 0x5c127e5e5ebc7963ull},
    {8000, 4, 16, 0x658c7ac384e6dbc8ull},
    {8000, 4, 20, 0x40033e78c52a368eull},
    {8000, 4, 24, 0x70441545dc6a9f9aull},
    {8000, 4, 27, 0x9c1bc68befe16279ull},
    {8000, 4, 32, 0x4e89f5b5f8c4d82eull},
    {8000, 4, 37, 0x21eeb8af3a5f1e43ull},
    {8000, 4, 64, 0x7731678bc1504190ull},
    {8000, 5, 8, 0xe5bbfee14f4d0a22ull},
    {8000, 5, 16, 0x21960e731cbc5b71ull},
    {8000, 5, 20, 0xa3ff8f48a782b46bull},
    {8000, 5, 24, 0xc9f581649bc58bd1ull},
    {8000, 5, 27, 0x81beef0568017dfaull},
    {8000, 5, 32, 0xf3075b6493137768ull},
    {8000, 5, 37, 0xd10c6c1b31bbcbc3ull},
    {8000, 5, 64, 0x9f47e5cdf048d63cull},
    {16000, 4, 8, 0x92b1b8b84863ccf9ull},
    {16000, 4, 16, 0xcabd05321afbee2dull},
    {16000, 4, 20, 0x106de08640d6e3a4ull},
    {16000, 4, 24, 0x36af3d89a0e626e0ull},
    {16000, 4, 27, 0x6f944df6ba79b612ull},
    {16000, 4, 32, 0xce9e68fcf9163733ull},
    {16000, 4, 37, 0x0f6889b4d00d97f9ull},
    {16000, 4, 64, 0xe1ebcc6ae902e254ull},
    {16000, 5, 8, 0x0fc332682ed4d36dull},
    {16000, 5, 16, 0xc297f4fcb2468b1dull},
    {16000, 5, 20, 0xcd419c41f7d3a3bbull},
    {16000, 5, 24, 0xae2df8915bafafcbull},
    {16000, 5, 27, 0xe232eded83ec5347ull},
    {16000, 5, 32, 0x5360bf53a68c8c2eull},
    {16000, 5, 37, 0x94599dfa48319e34ull},
    {16000, 5, 64, 0xe4fb441372e1cdb9ull},
    {22050, 4, 8, 0xb0b965d6b181dbfbull},
    {22050, 4, 16, 0x68f6db6c8bb02a68ull},
    {22050, 4, 20, 0x91890ceba79fc892ull},
    {22050, 4, 24, 0x2ad739c2f5849806ull},
    {22050, 4, 27, 0xa3f9c473b688a84dull},
    {22050, 4, 32, 0x561eeb02ef790642ull},
    {22050, 4, 37, 0x9a8ffa66757ac4ebull},
    {22050, 4, 64, 0xa25017453ea1b177ull},
    {22050, 5, 8, 0x9b26d44c64c1ddd4ull},
    {22050, 5, 16, 0x7bfeab3db7f05b7eull},
    {22050, 5, 20, 0xddf7b0346bc8b3b2ull},
    {22050, 5, 24, 0xfc2b45a477b68063ull},
    {22050, 5, 27, 0x2b4971d688b1a5d5ull},
    {22050, 5, 32, 0x4fb717d51f1adc39ull},
    {22050, 5, 37, 0xad1c569fba4e7de1ull},
    {22050, 5, 64, 0x3fce6c0d4ea31520ull},
    {24000, 4, 8, 0xe669cf4cc3a46445ull},
    {24000, 4, 16, 0x843794b152152644ull},
    {24000, 4, 20, 0xeb81364a3fdb0185ull},
    {24000, 4, 24, 0x428ccd0351a9c168ull},
    {24000, 4, 27, 0xfa469524d803bbdbull},
    {24000, 4, 32, 0xf7bb87963fe28b7dull},
    {24000, 4, 37, 0xbd602b561dcf0677ull},
    {24000, 4, 64, 0xa5318c964c59434aull},
    {24000, 5, 8, 0x35b4befd63e5837aull},
    {24000, 5, 16, 0x85875627d333202dull},
    {24000, 5, 20, 0xc14fe294d4328baaull},
    {24000, 5, 24, 0xefd47992fcd30be7ull},
    {24000, 5, 27, 0xc36b6d178543776aull},
    {24000, 5, 32, 0x5cc8d41816c47706ull},
    {24000, 5, 37, 0x891b85fb51a1decdull},
    {24000, 5, 64, 0x4a9e632e9a6c4760ull},
    {32000, 4, 8, 0x6ecf95c794c78e8bull},
    {32000, 4, 16, 0xd357e2e70cca163full},
    {32000, 4, 20, 0xa226efe397728ba6ull},
    {32000, 4, 24, 0x699f90c4022b23f4ull},
    {32000, 4, 27, 0xbd7dfab98f93a518ull},
    {32000, 4, 32, 0xe7c17d77ca3847cbull},
    {32000, 4, 37, 0xbc86fd8da6849469ull},
    {32000, 4, 64, 0x635b3ce5acea7af1ull},
    {32000, 5, 8, 0x956f38974392e9afull},
    {32000, 5, 16, 0xf7b2bf4c985f953full},
    {32000, 5, 20, 0x744e937e23f1c20cull},
    {32000, 5, 24, 0xc9c6bc3f5247bc42ull},
    {32000, 5, 27, 0x78323bdf3be9222eull},
    {32000, 5, 32, 0xa5d1fbc1dc3c3162ull},
    {32000, 5, 37, 0xfcd9d9f0cddf22dcull},
    {32000, 5, 64, 0xb3aff87c7671e06bull},
    {44100, 4, 8, 0x0fe00a6a392afe24ull},
    {44100, 4, 16, 0xbac9bc24b91e3671ull},
    {44100, 4, 20, 0x1a2b11a8c7221ccaull},
    {44100, 4, 24, 0xe4de49a13241d78aull},
    {44100, 4, 27, 0xc700db2739b589a3ull},
    {44100, 4, 32, 0xdfb080903028321eull},
    {44100, 4, 37, 0x2e267283a27e39d9ull},
    {44100, 4, 64, 0x761265afda24ade2ull},
    {44100, 5, 8, 0x3ea760ab24c478f2ull},
    {44100, 5, 16, 0x72962b8d7370d6aeull},
    {44100, 5, 20, 0x71e9ee2c955f2768ull},
    {44100, 5, 24, 0xf1512690e925b13full},
    {44100, 5, 27, 0x2913364d08db99fbull},
    {44100, 5, 32, 0x68431db91906b3eeull},
    {44100, 5, 37, 0xca36b25a3772bd79ull},
    {44100, 5, 64, 0x2d930b53557091ceull},
    {48000, 4, 8, 0x72295400c52ae7faull},
    {48000, 4, 16, 0x97b2fdcf329517cdull},
    {48000, 4, 20, 0x5fec4531fdf1e157ull},
    {48000, 4, 24, 0x9aaee48c896c5f98ull},
    {48000, 4, 27, 0x622bf6a91286bb1eull},
    {48000, 4, 32, 0xaa39aac5498764a7ull},
    {48000, 4, 37, 0x4f3bec7528b070c2ull},
    {48000, 4, 64, 0x92dfe848abc35437ull},
    {48000, 5, 8, 0x96b238e99f34c759ull},
    {48000, 5, 16, 0x24e270b208e7c798ull},
    {48000, 5, 20, 0xe102630cb3a925b8ull},
    {48000, 5, 24, 0xbb81f0ef06545f46ull},
    {48000, 5, 27, 0x0108f3a1a72c48b2ull},
    {48000, 5, 32, 0x082c5ff2af3cc062ull},
    {48000, 5, 37, 0xeea490948e7cf403ull},
    {48000, 5, 64, 0x6db839be4d9c23a6ull},
    {96000, 4, 8, 0xdb7e0fdff2acd809ull},
    {96000, 4, 16, 0xcb64b37f82eebe03ull},
    {96000, 4, 20, 0x62cb0a5e752ff4b2ull},
    {96000, 4, 24, 0x924325a04087c3eeull},
    {96000, 4, 27, 0xa885b7230fcac6e5ull},
    {96000, 4, 32, 0x3cb1fd33c928daa0ull},
    {96000, 4, 37, 0xa38fd8d9ed27303aull},
    {96000, 4, 64, 0x9bc9ea180ac355f8ull},
    {96000, 5, 8, 0xcbd4ea6cca85423aull},
    {96000, 5, 16, 0x0df9e68e34717073ull},
    {96000, 5, 20, 0x75851cecb2018f4dull},
    {96000, 5, 24, 0xc8fbd5f933c4e79full},
    {96000, 5, 27, 0x7b5b3778600a244cull},
    {96000, 5, 32, 0x0dca6631a3299fadull},
    {96000, 5, 37, 0x47de27f653c63a75ull},
    {96000, 5, 64, 0xbd5a3c6b9d13b2a9ull},
};

// The code of each length in the grid.
const char* gridCode(uint32_t bits) {
  // The 37-bit and 64-bit texts hold one character per bit, while 8, 16, 24 and 32 bits take one
  // to four characters of the default text. Changing any of these texts changes every stored hash
  // of that length.
  switch (bits) {
    case 20: return "123456";
    case 27: return "87654321";
    case 37: return "1011001110001111000011111000001111110";
    case 64: return "1100101011111110101111101110111100000000000000010010001101000101";
    default: return "Tb!~";  // raw bytes: the first bits / 8 of them
  }
}

// The loops walk the library's own tables rather than the hash table, so a newly added rate, mode
// or length is noticed as a combination with no stored hash. Combinations that cannot be carried
// are skipped.
TEST_F(CreateBeaconTest, EveryBeaconOfTheGridHasItsEarlierBytes) {
  size_t checked = 0;
  for (const SampleRateEntry& rate : kSampleRates) {
    for (const ModeEntry& mode : kModes) {
      if (!isModeCarriedAt(rate.sampleRate, mode.mode)) continue;
      for (const PayloadLayout& layout : kPayloadLayouts) {
        const std::string path = file("grid.wav");
        ASSERT_EQ(CreateBeacon(rate.sampleRate, 50.0f, layout.payloadBits,
                               gridCode(layout.payloadBits), path.c_str(), mode.mode),
                  kResultOk);
        const uint64_t hash = fnv1a(readFile(path));
        const HashCase* expected = nullptr;
        for (const HashCase& c : kBeaconHashes) {
          if (c.rate == rate.sampleRate && c.mode == mode.mode && c.bits == layout.payloadBits)
            expected = &c;
        }
        char line[96];
        // The message is laid out as a ready row of kBeaconHashes, so a deliberate change of the
        // beacon bytes can be carried over from the test output.
        std::snprintf(line, sizeof line, "{%d, %d, %u, 0x%016llxull},", rate.sampleRate, mode.mode,
                      layout.payloadBits, static_cast<unsigned long long>(hash));
        if (expected == nullptr) {
          ADD_FAILURE() << "no earlier result for " << line;
          continue;
        }
        EXPECT_EQ(expected->hash, hash) << "now " << line;
        ++checked;
      }
    }
  }
  // This catches the opposite gap: a stored row that the loops never reach, for example after a
  // rate is dropped. The table has 208 rows: 72 for modes 0 to 2 at three rates, 8 for mode 3 and
  // 128 for modes 4 and 5 at eight rates.
  EXPECT_EQ(checked, std::size(kBeaconHashes));
}

}  // namespace
}  // namespace tonebeacon
