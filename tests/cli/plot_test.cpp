// tonebeacon plot and encode --plot, run as a user runs them; the pictures
// are read back and looked at where the tones must be.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/plot_frame.h"
#include "cli/run_command.h"
#include "test_files.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

// A 16-bit PCM WAV of interleaved frames.
void writeWav(const std::string& path, const std::vector<short>& samples, int channels, int rate) {
  auto put32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto put16 = [](std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  };
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string w = "RIFF";
  put32(w, 36 + bytes);
  w += "WAVEfmt ";
  put32(w, 16);
  put16(w, 1);
  put16(w, static_cast<uint16_t>(channels));
  put32(w, static_cast<uint32_t>(rate));
  put32(w, static_cast<uint32_t>(rate * channels * 2));
  put16(w, static_cast<uint16_t>(channels * 2));
  put16(w, 16);
  w += "data";
  put32(w, bytes);
  w.append(reinterpret_cast<const char*>(samples.data()), bytes);
  writeFile(path, w);
}

struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB
  // Brightness 0..765 at a pixel.
  int brightness(double x, double y) const {
    const uint32_t p = pixels[static_cast<size_t>(y) * width + static_cast<size_t>(x)];
    return static_cast<int>(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF));
  }
  // The pixels in the colour of the boxes around the left channel's tones.
  int markPixels() const {
    int count = 0;
    for (uint32_t p : pixels) {
      const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      if (g > 200 && r < 140 && b < 140) ++count;
    }
    return count;
  }
};

Picture readPng(const std::string& path) {
  Picture pic;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    pic.width = cairo_image_surface_get_width(s);
    pic.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < pic.height; ++y) {
      const uint32_t* row =
          reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
      for (int x = 0; x < pic.width; ++x) pic.pixels.push_back(row[x] & 0xFFFFFF);
    }
  }
  cairo_surface_destroy(s);
  return pic;
}

class Plot : public TempFolder {
 protected:
  Outcome run(const std::vector<std::string>& args) { return runCommand(args, folder_); }
};

// Slot s of a 20-bit beacon in mode 0 at 48000 Hz: the middle of its tone, in seconds.
double toneMiddle(int slot) {
  return (336 + slot * 2880 + 1104) / 48000.0;
}

TEST_F(Plot, TheBandIsBrightWhereTheTonesAre) {
  const Outcome encoded = run({"encode", "--code", "123456", "--bits", "20", "-o", file("b.wav"),
                               "--plot", file("encoded.png")});
  ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
  EXPECT_NE(encoded.out.find("drew " + file("encoded.png")), std::string::npos);
  const Outcome plotted = run({"plot", file("b.wav"), "-o", file("b.png"), "--size", "1000x600"});
  ASSERT_EQ(plotted.exitCode, 0) << plotted.err;
  EXPECT_EQ(plotted.out, "drew " + file("b.png") + ": 1000x600, 0.84 s of b.wav\n");

  const Picture fromEncode = readPng(file("encoded.png"));
  EXPECT_EQ(fromEncode.width, 1200);
  EXPECT_EQ(fromEncode.height, 700);
  const Picture pic = readPng(file("b.png"));
  ASSERT_EQ(pic.width, 1000);
  ASSERT_EQ(pic.height, 600);
  const cli::PlotFrame frame = cli::plotFrame(1000, 600, 16000, 21000);
  // Two rows below the tone's: off the faint line of the tone grid.
  auto at = [&](int slot, double hz) {
    return pic.brightness(frame.xOf(toneMiddle(slot), 0.84), frame.yOf(hz) + 2);
  };
  // Slot 0: the pilots; slot 2: 18485 Hz on the left, 19456 Hz on the right.
  for (int slot : {0, 1}) {
    EXPECT_GT(at(slot, 18000), 400);
    EXPECT_GT(at(slot, 18097), 400);
    EXPECT_LT(at(slot, 19456), 150);
  }
  EXPECT_GT(at(2, 18485), 400);
  EXPECT_GT(at(2, 19456), 400);
  EXPECT_LT(at(2, 18000), 150);
  for (int slot = 0; slot < 14; ++slot) {
    EXPECT_LT(at(slot, 16500), 100) << slot;
    EXPECT_LT(at(slot, 20700), 100) << slot;
  }
  // encode --plot marks the beacon it wrote; a plot without --bits marks nothing.
  EXPECT_GT(fromEncode.markPixels(), 1000);
  EXPECT_EQ(pic.markPixels(), 0);
}

TEST_F(Plot, MarksEveryBeaconFoundInARecording) {
  int count = 0;
  ASSERT_EQ(CreateBeaconSamples(48000, 0.5f, 20, "123456", 0, nullptr, 0, &count), kResultOk);
  std::vector<short> beacon(static_cast<size_t>(count) * 2);
  ASSERT_EQ(CreateBeaconSamples(48000, 0.5f, 20, "123456", 0, beacon.data(), count, &count),
            kResultOk);
  // 3 s of the beacon looping from a third of its length, both loudspeakers
  // in each microphone as in a room.
  const int frames = 3 * 48000;
  std::vector<short> room(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const int k = (i + count / 3) % count;
    room[2 * i] = static_cast<short>(0.8 * beacon[2 * k] + 0.5 * beacon[2 * k + 1]);
    room[2 * i + 1] = static_cast<short>(0.4 * beacon[2 * k] + 0.9 * beacon[2 * k + 1]);
  }
  writeWav(file("room.wav"), room, 2, 48000);

  const Outcome found = run({"plot", file("room.wav"), "--bits", "20", "-o", file("found.png")});
  ASSERT_EQ(found.exitCode, 0) << found.err;
  EXPECT_EQ(found.out,
            "drew " + file("found.png") + ": 1200x700, 3.00 s of room.wav, beacon 123456\n");
  const Outcome none = run({"plot", file("room.wav"), "--bits", "16", "-o", file("none.png")});
  ASSERT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out,
            "drew " + file("none.png") + ": 1200x700, 3.00 s of room.wav, no beacon found\n");

  const Picture pic = readPng(file("found.png"));
  ASSERT_EQ(pic.width, 1200);
  // Whole periods only: about two and a half periods are heard, the boxes
  // of two periods (28 slots) are drawn, each box at least 40 pixels around.
  EXPECT_GT(pic.markPixels(), 28 * 40);
  // A box sits on the pilot tone of the first whole period, which starts
  // two thirds of a beacon into the recording.
  const cli::PlotFrame frame = cli::plotFrame(1200, 700, 16000, 21000);
  const double start = (count - count / 3) / 48000.0;
  const double y = frame.yOf(18000 - 75);  // the lower edge of the box around 18000 Hz
  int marked = 0;
  for (double dy = -2; dy <= 2; ++dy) {
    const uint32_t p = pic.pixels[static_cast<size_t>(y + dy) * 1200 +
                                  static_cast<size_t>(frame.xOf(start + toneMiddle(0), 3.0))];
    if (((p >> 8) & 0xFF) > 200 && ((p >> 16) & 0xFF) < 140) ++marked;
  }
  EXPECT_GT(marked, 0);
  EXPECT_EQ(readPng(file("none.png")).markPixels(), 0);
}

// Each beacon heard is marked above the picture over the time it was heard,
// with its code: two codes one after the other give two bars, each where the
// scan heard its code, each with text in it.
TEST_F(Plot, MarksEachHitOnTheTimeAxisWithItsCode) {
  std::vector<short> recording;
  for (const char* code : {"123456", "654321"}) {
    int count = 0;
    ASSERT_EQ(CreateBeaconSamples(48000, 0.5f, 20, code, 0, nullptr, 0, &count), kResultOk);
    std::vector<short> beacon(static_cast<size_t>(count) * 2);
    ASSERT_EQ(CreateBeaconSamples(48000, 0.5f, 20, code, 0, beacon.data(), count, &count),
              kResultOk);
    for (int loop = 0; loop < 3; ++loop)
      recording.insert(recording.end(), beacon.begin(), beacon.end());
  }
  writeWav(file("two.wav"), recording, 2, 48000);
  const int frames = static_cast<int>(recording.size() / 2);
  std::vector<TonebeaconHit> hits(8);
  int count = 0;
  ASSERT_EQ(ScanBeaconBuffer(recording.data(), frames, 2, 48000, 20, 0, 0, hits.data(), 8, &count),
            kResultOk);
  ASSERT_EQ(count, 2);

  ASSERT_EQ(run({"plot", file("two.wav"), "--bits", "20", "-o", file("two.png")}).exitCode, 0);
  ASSERT_EQ(run({"plot", file("two.wav"), "-o", file("plain.png")}).exitCode, 0);
  const Picture pic = readPng(file("two.png"));
  const Picture plain = readPng(file("plain.png"));
  ASSERT_EQ(pic.width, 1200);
  const cli::PlotFrame frame = cli::plotFrame(1200, 700, 16000, 21000);
  const double seconds = frames / 48000.0;
  const double barY = frame.top - 2 - 13 / 2.0;
  auto isBar = [](uint32_t p) {
    return ((p >> 16) & 0xFF) < 60 && ((p >> 8) & 0xFF) > 60 && ((p >> 8) & 0xFF) < 120 &&
           (p & 0xFF) > 200;
  };
  auto at = [](const Picture& p, double x, double y) {
    return p.pixels[static_cast<size_t>(y) * p.width + static_cast<size_t>(x)];
  };
  for (int h = 0; h < count; ++h) {
    SCOPED_TRACE(h);
    const double x0 = frame.xOf(hits[h].firstFrame / 48000.0, seconds);
    const double x1 = frame.xOf((hits[h].lastFrame + 1) / 48000.0, seconds);
    // The bar covers the hit, from near its start to near its end, top to bottom.
    int bar = 0, letters = 0;
    for (double x = x0 + 3; x < x1 - 3; ++x) {
      if (isBar(at(pic, x, barY - 5)) && isBar(at(pic, x, barY + 5))) ++bar;
    }
    EXPECT_GT(bar, 0.9 * (x1 - x0 - 6));
    // The code written in it: light pixels in the middle of the bar.
    for (double x = (x0 + x1) / 2 - 25; x < (x0 + x1) / 2 + 25; ++x) {
      for (double y = barY - 4; y <= barY + 4; ++y) {
        const uint32_t p = at(pic, x, y);
        if ((p & 0xFF) > 200 && ((p >> 16) & 0xFF) > 150) ++letters;
      }
    }
    EXPECT_GT(letters, 20);
    // Nothing there without --bits.
    EXPECT_FALSE(isBar(at(plain, (x0 + x1) / 2, barY - 5)));
  }
}

TEST_F(Plot, ReadsRecordingsAtOtherRatesAsDecodeDoes) {
  int count = 0;
  ASSERT_EQ(CreateBeaconSamples(48000, 0.5f, 20, "123456", 0, nullptr, 0, &count), kResultOk);
  std::vector<short> beacon(static_cast<size_t>(count) * 2);
  ASSERT_EQ(CreateBeaconSamples(48000, 0.5f, 20, "123456", 0, beacon.data(), count, &count),
            kResultOk);
  // 2 s of the beacon looping in a room, taken to 88200 Hz by linear
  // interpolation (the band loses under 5 dB, enough to decode).
  const int frames = 2 * 88200;
  std::vector<short> room(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const double at = i * 48000.0 / 88200.0;
    const int k = static_cast<int>(at);
    const double w = at - k;
    for (int c = 0; c < 2; ++c) {
      auto mixed = [&](int j) {
        j %= count;
        return c == 0 ? 0.8 * beacon[2 * j] + 0.5 * beacon[2 * j + 1]
                      : 0.4 * beacon[2 * j] + 0.9 * beacon[2 * j + 1];
      };
      room[2 * i + c] = static_cast<short>((1 - w) * mixed(k) + w * mixed(k + 1));
    }
  }
  writeWav(file("room88.wav"), room, 2, 88200);
  const Outcome r = run({"plot", file("room88.wav"), "--bits", "20", "-o", file("room88.png")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "drew " + file("room88.png") + ": 1200x700, 2.00 s of room88.wav, beacon 123456\n");

  writeWav(file("none.wav"), {}, 2, 48000);  // a header and no frames
  const Outcome none = run({"plot", file("none.wav"), "-o", file("none.png")});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.err, "tonebeacon: " + file("none.wav") + ": is empty: there is no audio in it\n");

  writeWav(file("low.wav"), std::vector<short>(64000, 0), 2, 32000);
  const Outcome low = run({"plot", file("low.wav"), "-o", file("low.png")});
  EXPECT_EQ(low.exitCode, 2);
  EXPECT_EQ(low.err, "tonebeacon: " + file("low.wav") +
                         ": 32000 Hz is too low for the beacon's tones, 18 to 19.7 kHz need at "
                         "least 40000 Hz; send in an audible mode (--mode 4) for such "
                         "recordings\n");
}

TEST_F(Plot, APictureThatCannotBeWrittenLeavesNothing) {
  ASSERT_EQ(CreateBeacon(48000, 50.0f, 8, "A", file("a.wav").c_str(), 0), kResultOk);
  const Outcome r = run({"plot", file("a.wav"), "-o", file("missing/a.png")});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tonebeacon: " + file("missing/a.png") +
                       " cannot be written: No such file or directory\n");
  // Written under a name of its own, then renamed into place: a picture is
  // there whole, with the permissions of any new file, and nothing else is.
  ASSERT_EQ(run({"plot", file("a.wav"), "-o", file("a.png")}).exitCode, 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.png", "a.wav"}));
  struct stat st {};
  ASSERT_EQ(::stat(file("a.png").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(readPng(file("a.png")).width, 1200);
}

}  // namespace
}  // namespace tonebeacon
