// Where plot draws the spectrogram in its picture (shared with the tests
// that read the pictures back).
#pragma once

namespace tonebeacon::cli {

struct PlotFrame {
  double left = 72, right = 200, top = 46, bottom = 52;  // margins in pixels
  double lowHz = 0, highHz = 0;                          // the band shown
  int width = 0, height = 0;                             // the whole picture
  int plotWidth() const { return width - static_cast<int>(left + right); }
  int plotHeight() const { return height - static_cast<int>(top + bottom); }
  // The row of a frequency and the column of a time (of seconds in all).
  double yOf(double hz) const { return top + (highHz - hz) / (highHz - lowHz) * plotHeight(); }
  double xOf(double s, double seconds) const { return left + s / seconds * plotWidth(); }
};

// The frame of a picture of width x height pixels showing lowHz..highHz.
inline PlotFrame plotFrame(int width, int height, double lowHz, double highHz) {
  PlotFrame f;
  f.width = width;
  f.height = height;
  f.lowHz = lowHz;
  f.highHz = highHz;
  return f;
}

}  // namespace tonebeacon::cli
