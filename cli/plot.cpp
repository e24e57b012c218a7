// Pictures of the sound: a spectrogram of the beacon band with the tone grid
// and the slots of the beacons found, drawn with cairo into a PNG file.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/band_meter.h"
#include "cli/commands.h"
#include "cli/plot_frame.h"
#include "codec/codec.h"

namespace tonebeacon::cli {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Power spectra of Hann-windowed stretches, summed over the channels (a
// loudspeaker's channel each: summing the powers shows every tone without
// the two cancelling), in dB relative to a full-scale sine.
struct Spectra {
  int windowFrames = 0;
  int fftSize = 0;
  int firstBin = 0;  // bins firstBin .. firstBin + binCount - 1 are kept
  int binCount = 0;
  double binHz = 0.0;
  std::vector<double> window;
  double fullScale = 1.0;  // power of a full-scale sine at its bin

  // burstFrames: the tone length of the mode. The window is the longest
  // power of two within it (43 ms at 48000 Hz in mode 0): long enough to
  // part tones 97 Hz apart, short enough to part the slots.
  Spectra(int sampleRate, int burstFrames, double lowHz, double highHz) {
    windowFrames = 256;
    while (windowFrames * 2 <= burstFrames) windowFrames *= 2;
    fftSize = windowFrames * 4;  // zero-padded: smooth rows
    binHz = static_cast<double>(sampleRate) / fftSize;
    firstBin = std::max(0, static_cast<int>(std::floor(lowHz / binHz)) - 1);
    const int lastBin = std::min(fftSize / 2, static_cast<int>(std::ceil(highHz / binHz)) + 1);
    binCount = lastBin - firstBin + 1;
    window.resize(windowFrames);
    double sum = 0.0;
    for (int i = 0; i < windowFrames; ++i) {
      window[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * (i + 0.5) / windowFrames);
      sum += window[i];
    }
    fullScale = (sum / 2.0) * (sum / 2.0);
  }

  // Adds the power of the stretch that starts at frame start to power[binCount].
  void add(const Recording& r, long start, std::vector<double>& power) const {
    std::vector<std::complex<double>> data(fftSize);
    const long frames = r.frames();
    for (int c = 0; c < r.channels; ++c) {
      std::fill(data.begin(), data.end(), 0.0);
      for (int i = 0; i < windowFrames; ++i) {
        const long f = start + i;
        if (f < 0 || f >= frames) continue;
        data[i] = window[i] * r.samples[static_cast<size_t>(f) * r.channels + c] / 32768.0;
      }
      fft(data);
      for (int b = 0; b < binCount; ++b) power[b] += std::norm(data[firstBin + b]);
    }
  }
};

struct Rgb {
  double r, g, b;
};

// A dark-to-bright scale (black, violet, red, orange, pale yellow) that
// reads on screen and in print; t in 0..1.
Rgb colourAt(double t) {
  static const Rgb kStops[] = {{0.00, 0.00, 0.02}, {0.20, 0.05, 0.38}, {0.55, 0.10, 0.50},
                               {0.85, 0.25, 0.30}, {0.98, 0.55, 0.10}, {0.99, 0.85, 0.35},
                               {0.99, 1.00, 0.80}};
  constexpr int kLast = static_cast<int>(sizeof kStops / sizeof kStops[0]) - 1;
  t = std::clamp(t, 0.0, 1.0) * kLast;
  const int i = std::min(kLast - 1, static_cast<int>(t));
  const double u = t - i;
  return {kStops[i].r + u * (kStops[i + 1].r - kStops[i].r),
          kStops[i].g + u * (kStops[i + 1].g - kStops[i].g),
          kStops[i].b + u * (kStops[i + 1].b - kStops[i].b)};
}

// A round step for about count ticks over span.
double tickStep(double span, int count) {
  const double raw = span / std::max(1, count);
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (raw <= m * magnitude) return m * magnitude;
  }
  return 10.0 * magnitude;
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

void text(cairo_t* cr, double x, double y, const std::string& s, double alignX, double alignY) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  cairo_move_to(cr, x - alignX * e.width - e.x_bearing, y - alignY * e.height - e.y_bearing);
  cairo_show_text(cr, s.c_str());
}

// The bars of the beacons heard, above the spectrogram.
constexpr Rgb kHitBar = {0.10, 0.35, 0.90};
constexpr double kHitBarHeight = 13.0;

}  // namespace

void checkPngPath(const char* option, const std::string& path) {
  std::string tail = path.size() >= 4 ? path.substr(path.size() - 4) : "";
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (tail != ".png") {
    throw UsageError{std::string(option) + " " + path +
                     " is not a .png name; the picture is a PNG file: use a name ending in .png"};
  }
}

void plotRecording(const Recording& r, int mode, const std::vector<PlotBeacon>& beacons,
                   const std::string& title, const std::string& pngPath, int width, int height,
                   const std::vector<PlotHit>& hits) {
  // The band around the mode's tones: 16 to 21 kHz, 37 to 42 kHz for the
  // high band, 0 to 4 kHz for the audible modes.
  const bool high = mode == kModeHighBand;
  const bool audible = isAudibleMode(mode);
  const double lowHz = high ? 37000.0 : audible ? 0.0 : 16000.0;
  const double highHz = std::min(high ? 42000.0 : audible ? 4000.0 : 21000.0, r.sampleRate / 2.0);
  const double seconds = std::max(1e-3, static_cast<double>(r.frames()) / r.sampleRate);

  // The frame: axes left and below, the tone names and the scale on the right.
  const PlotFrame frame = plotFrame(width, height, lowHz, highHz);
  const double left = frame.left, top = frame.top;
  const int plotW = frame.plotWidth();
  const int plotH = frame.plotHeight();

  // One column of spectra per pixel; a column wider than a window averages
  // several windows so that no tone between them is lost.
  const BeaconPlan timing = beaconPlan(r.sampleRate, mode, 20, "000000");
  const Spectra spectra(r.sampleRate, timing.burstFrames, lowHz, highHz);
  std::vector<std::vector<double>> columns(plotW, std::vector<double>(spectra.binCount, 0.0));
  const double framesPerColumn = static_cast<double>(r.frames()) / plotW;
  const int perColumn =
      std::clamp(static_cast<int>(std::ceil(framesPerColumn / spectra.windowFrames)), 1, 16);
  double peak = -200.0;
  for (int x = 0; x < plotW; ++x) {
    std::vector<double>& power = columns[x];
    for (int k = 0; k < perColumn; ++k) {
      const double centre = (x + (k + 0.5) / perColumn) * framesPerColumn;
      // Windows stay inside the recording: its edges are not a click.
      const long start = std::clamp(static_cast<long>(centre) - spectra.windowFrames / 2, 0L,
                                    std::max(0L, r.frames() - spectra.windowFrames));
      spectra.add(r, start, power);
    }
    for (double& p : power) {
      p = 10.0 * std::log10(p / perColumn / spectra.fullScale + 1e-20);
      peak = std::max(peak, p);
    }
  }
  // Full scale at the top: 0 dB, or the loudest tone when it is louder.
  const double topDb = std::max(0.0, std::ceil(peak / 10.0) * 10.0);
  const double rangeDb = 80.0;

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  // The spectrogram, one pixel per column and row, rows interpolated between bins.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, plotW, plotH);
  cairo_surface_flush(image);
  unsigned char* pixels = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < plotH; ++y) {
    const double hz = highHz - (y + 0.5) * (highHz - lowHz) / plotH;
    const double bin = hz / spectra.binHz - spectra.firstBin;
    const int b0 = std::clamp(static_cast<int>(std::floor(bin)), 0, spectra.binCount - 1);
    const int b1 = std::min(b0 + 1, spectra.binCount - 1);
    const double u = std::clamp(bin - b0, 0.0, 1.0);
    uint32_t* row = reinterpret_cast<uint32_t*>(pixels + static_cast<size_t>(y) * stride);
    for (int x = 0; x < plotW; ++x) {
      const double db = columns[x][b0] * (1.0 - u) + columns[x][b1] * u;
      const Rgb c = colourAt((db - (topDb - rangeDb)) / rangeDb);
      row[x] = (static_cast<uint32_t>(c.r * 255.0 + 0.5) << 16) |
               (static_cast<uint32_t>(c.g * 255.0 + 0.5) << 8) |
               static_cast<uint32_t>(c.b * 255.0 + 0.5);
    }
  }
  cairo_surface_mark_dirty(image);
  cairo_set_source_surface(cr, image, left, top);
  cairo_paint(cr);
  cairo_surface_destroy(image);

  auto xOf = [&](double s) { return frame.xOf(s, seconds); };
  auto yOf = [&](double hz) { return frame.yOf(hz); };

  // The tone grid: faint lines, pilots a little brighter.
  BeaconCodec codec;
  constructCodec(codec, high || audible ? mode : kModeStandard);
  const std::vector<int> tones(codec.toneHz.begin(), codec.toneHz.end());
  releaseCodec(codec);
  cairo_set_line_width(cr, 1.0);
  for (size_t i = 0; i < tones.size(); ++i) {
    const double y = std::floor(yOf(tones[i])) + 0.5;
    cairo_set_source_rgba(cr, 1, 1, 1, i < 2 ? 0.30 : 0.16);
    cairo_move_to(cr, left, y);
    cairo_line_to(cr, left + plotW, y);
    cairo_stroke(cr);
  }

  // The beacons' slots: a box around each tone, left channel (pilot and
  // row tones) in green, right channel (pilot and column tones) in cyan.
  for (const PlotBeacon& b : beacons) {
    const BeaconPlan& p = b.plan;
    const double halfHz = 75.0;
    for (size_t s = 0; s < p.left.size(); ++s) {
      const double start = (b.firstFrame + p.leadFrames + static_cast<long>(s) * p.slotFrames) /
                           static_cast<double>(r.sampleRate);
      const double end = start + p.burstFrames / static_cast<double>(r.sampleRate);
      if (end < 0 || start > seconds) continue;
      for (int channel = 0; channel < 2; ++channel) {
        const int hz = channel == 0 ? p.left[s] : p.right[s];
        if (channel == 0) {
          cairo_set_source_rgba(cr, 0.35, 1.0, 0.35, 0.95);
        } else {
          cairo_set_source_rgba(cr, 0.30, 0.85, 1.0, 0.95);
        }
        cairo_set_line_width(cr, 1.6);
        const double x0 = std::max(left, xOf(start)), x1 = std::min(left + plotW, xOf(end));
        cairo_rectangle(cr, x0, yOf(hz + halfHz), std::max(1.0, x1 - x0),
                        yOf(hz - halfHz) - yOf(hz + halfHz));
        cairo_stroke(cr);
      }
    }
  }

  // Each beacon heard: a bar over the time it was heard, just above the
  // spectrogram, with its code.
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 10);
  for (const PlotHit& h : hits) {
    const double x0 = std::max(left, xOf(h.firstFrame / static_cast<double>(r.sampleRate)));
    const double x1 =
        std::min(left + plotW, xOf((h.lastFrame + 1) / static_cast<double>(r.sampleRate)));
    if (x1 <= x0) continue;
    cairo_set_source_rgb(cr, kHitBar.r, kHitBar.g, kHitBar.b);
    cairo_rectangle(cr, x0 + 1, top - kHitBarHeight - 2, std::max(1.0, x1 - x0 - 2), kHitBarHeight);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    text(cr, (x0 + x1) / 2, top - 2 - kHitBarHeight / 2, h.code, 0.5, 0.5);
  }

  // Frame and axes.
  cairo_set_source_rgb(cr, 0.15, 0.15, 0.15);
  cairo_set_line_width(cr, 1.0);
  cairo_rectangle(cr, left - 0.5, top - 0.5, plotW + 1, plotH + 1);
  cairo_stroke(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  const double timeStep = tickStep(seconds, 10);
  for (double t = 0; t <= seconds + 1e-9; t += timeStep) {
    const double x = std::floor(xOf(t)) + 0.5;
    cairo_move_to(cr, x, top + plotH);
    cairo_line_to(cr, x, top + plotH + 5);
    cairo_stroke(cr);
    text(cr, x, top + plotH + 8, format(timeStep < 0.1 ? "%.2f" : "%.1f", t), 0.5, 0.0);
  }
  text(cr, left + plotW / 2.0, height - 8, "time (s)", 0.5, 1.0);
  for (double hz = std::ceil(lowHz / 500.0) * 500.0; hz <= highHz + 1e-9; hz += 500.0) {
    const double y = std::floor(yOf(hz)) + 0.5;
    cairo_move_to(cr, left - 5, y);
    cairo_line_to(cr, left, y);
    cairo_stroke(cr);
    text(cr, left - 8, y, format("%.1f", hz / 1000.0), 1.0, 0.5);
  }
  cairo_save(cr);
  cairo_translate(cr, 16, top + plotH / 2.0);
  cairo_rotate(cr, -kPi / 2);
  text(cr, 0, 0, "frequency (kHz)", 0.5, 0.5);
  cairo_restore(cr);

  // The tone names beside the grid: brackets for the pilots, the row tones
  // (left channel) and the column tones (right channel).
  auto bracket = [&](int fromHz, int toHz, const std::string& name, double red, double green,
                     double blue) {
    const double x = left + plotW + 6;
    const double y0 = yOf(toHz), y1 = yOf(fromHz);
    cairo_set_source_rgb(cr, red, green, blue);
    cairo_set_line_width(cr, 2.0);
    cairo_move_to(cr, x + 4, y0);
    cairo_line_to(cr, x, y0);
    cairo_line_to(cr, x, y1);
    cairo_line_to(cr, x + 4, y1);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 11);
    text(cr, x + 9, (y0 + y1) / 2, name, 0.0, 0.5);
  };
  bracket(tones[0], tones[1], "pilots", 0.5, 0.5, 0.5);
  bracket(tones[2], tones[9], "rows (left)", 0.1, 0.6, 0.1);
  bracket(tones[10], tones[17], "columns (right)", 0.05, 0.55, 0.75);

  // The scale of the colours.
  const double barX = width - 36, barW = 12;
  const double barTop = top, barH = plotH * 0.45;
  for (int i = 0; i < static_cast<int>(barH); ++i) {
    const Rgb c = colourAt(1.0 - i / barH);
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    cairo_rectangle(cr, barX, barTop + i, barW, 1);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_set_font_size(cr, 10);
  for (int k = 0; k <= 4; ++k) {
    const double db = topDb - k * rangeDb / 4;
    text(cr, barX - 3, barTop + k * barH / 4, format("%.0f", db), 1.0, 0.5);
  }
  if (!beacons.empty()) {
    // What the boxes mean.
    const double lx = left + plotW + 8;
    double ly = top + plotH - 40;
    cairo_set_font_size(cr, 11);
    for (int channel = 0; channel < 2; ++channel, ly += 18) {
      cairo_set_line_width(cr, 1.6);
      if (channel == 0) {
        cairo_set_source_rgb(cr, 0.2, 0.75, 0.2);
      } else {
        cairo_set_source_rgb(cr, 0.1, 0.6, 0.85);
      }
      cairo_rectangle(cr, lx, ly - 5, 18, 10);
      cairo_stroke(cr);
      cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
      text(cr, lx + 24, ly, channel == 0 ? "slot, left tone" : "slot, right tone", 0.0, 0.5);
    }
  }
  text(cr, barX + barW / 2, barTop + barH + 6, "dBFS", 0.5, 0.0);

  // The title: what the picture shows.
  cairo_set_source_rgb(cr, 0.05, 0.05, 0.05);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 15);
  text(cr, left, 14, title, 0.0, 0.0);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 11);
  char sub[160];
  std::snprintf(sub, sizeof sub, "%d Hz, %d channel%s, %.2f s", r.sampleRate, r.channels,
                r.channels == 1 ? "" : "s", seconds);
  text(cr, left + plotW, 16, sub, 1.0, 0.0);

  cairo_destroy(cr);
  // Under a name of its own in the same folder, then renamed into place: a
  // picture that could not be written whole leaves nothing behind.
  std::string part = pngPath + ".XXXXXX";
  const int fd = ::mkstemp(part.data());
  cairo_status_t status = CAIRO_STATUS_WRITE_ERROR;
  int error = errno;
  if (fd >= 0) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);  // as a file the user made
    ::close(fd);
    status = cairo_surface_write_to_png(surface, part.c_str());
    error = errno;
    if (status == CAIRO_STATUS_SUCCESS && std::rename(part.c_str(), pngPath.c_str()) != 0) {
      status = CAIRO_STATUS_WRITE_ERROR;
      error = errno;
    }
    if (status != CAIRO_STATUS_SUCCESS) std::remove(part.c_str());
  }
  cairo_surface_destroy(surface);
  // The font caches are the process's; a command draws once.
  cairo_debug_reset_static_data();
  FcFini();
  if (status != CAIRO_STATUS_SUCCESS) {
    throw UsageError{pngPath + " cannot be written: " +
                     (status == CAIRO_STATUS_WRITE_ERROR ? std::strerror(error)
                                                         : cairo_status_to_string(status))};
  }
}

}  // namespace tonebeacon::cli
