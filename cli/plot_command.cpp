// tonebeacon plot FILE -o FILE.png: a picture of a recording's beacon band,
// with --bits the slots of every beacon found in it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "codec/codec.h"
#include "tonebeacon.h"

namespace tonebeacon::cli {

namespace {

// Holds the option texts as typed; runPlot turns them into numbers. CLI11 writes into these fields
// by reference, so the object must stay at one address until the command has run.
struct Options {
  std::string file;
  std::string output;
  std::string bits;
  std::string mode = "0";
  std::string size = "1200x700";
  std::string stream = "0";
  // Owned by the CLI11 app. Its count tells whether --bits was given at all.
  CLI::Option* bitsOption = nullptr;
};

// Energy of a tone over frames [start, start + length), all channels.
double toneEnergy(const Recording& r, double hz, long start, int length) {
  // Phase step of the tone per frame, in radians. The window must lie within the recording, as no
  // index is checked below.
  const double w = 2.0 * 3.14159265358979323846 * hz / r.sampleRate;
  // Goertzel recurrence: one cosine and two running values per channel give the energy at a single
  // frequency, without a whole Fourier transform.
  const double coeff = 2.0 * std::cos(w);
  double total = 0.0;
  for (int c = 0; c < r.channels; ++c) {
    double s1 = 0.0, s2 = 0.0;
    for (int i = 0; i < length; ++i) {
      const double x = r.samples[static_cast<size_t>(start + i) * r.channels + c];
      const double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    // The squared magnitude follows from the last two values alone. It holds no phase, so channels
    // in opposite phase add up instead of cancelling.
    total += s1 * s1 + s2 * s2 - coeff * s1 * s2;
  }
  return total;
}

// Where the beacon's periods begin within the frames [first, last] in which
// the scan heard it: the phase whose slots hold the most energy at the
// beacon's own tones. Returns the first frame of each whole period there.
std::vector<long> beaconStarts(const Recording& r, const BeaconPlan& p, long first, long last) {
  const long period = p.frames;
  // One period of margin on either side lets a period that is only partly inside the heard range
  // still be tried whole.
  const long from = std::max(0L, first - period);
  const long to = std::min(r.frames(), last + 1 + period);
  // The hop sets how finely phases are tried. A burst of 480 frames gives steps of 60 frames and
  // windows of 240.
  const int hop = std::max(1, p.burstFrames / 8);
  const int length = std::max(1, p.burstFrames / 2);
  if (period <= 0 || to - from < period) return {};
  // Energies of the slot tones in blocks of hop frames.
  std::vector<int> tones = p.left;
  // Slots share tones, so each distinct tone is measured once per block and looked up afterwards.
  tones.insert(tones.end(), p.right.begin(), p.right.end());
  std::sort(tones.begin(), tones.end());
  tones.erase(std::unique(tones.begin(), tones.end()), tones.end());
  // Counts only windows that fit completely: 10000 frames with length 240 and hop 60 give 9760 /
  // 60 + 1 = 163 blocks, the last ending at frame 9960.
  const long blocks = (to - from - length) / hop + 1;
  std::vector<std::vector<double>> energy(tones.size(), std::vector<double>(blocks, 0.0));
  for (size_t t = 0; t < tones.size(); ++t) {
    for (long b = 0; b < blocks; ++b)
      energy[t][b] = toneEnergy(r, tones[t], from + b * hop, length);
  }
  // Exact only because tones is sorted and holds every left and right tone; for another frequency
  // lower_bound would give a neighbour's index or one past the end.
  auto indexOf = [&tones](int hz) {
    return static_cast<size_t>(std::lower_bound(tones.begin(), tones.end(), hz) - tones.begin());
  };
  const long periodBlocks = std::max(1L, period / hop);
  long best = 0;
  // Below any real score, so even pure silence, which scores 0, selects a phase.
  double bestScore = -1.0;
  for (long o = 0; o < periodBlocks; ++o) {
    double score = 0.0;
    int periods = 0;
    for (long start = from + o * hop; start + period <= to; start += period, ++periods) {
      // Left and right are read with the same slot index, so right needs at least as many entries
      // as left.
      for (size_t s = 0; s < p.left.size(); ++s) {
        // The block at the burst's second quarter: its window lies inside the burst.
        const long b = (start - from + p.leadFrames + static_cast<long>(s) * p.slotFrames +
                        p.burstFrames / 4) /
                       hop;
        if (b < 0 || b >= blocks) continue;
        score += energy[indexOf(p.left[s])][b] + energy[indexOf(p.right[s])][b];
      }
    }
    // Compares the mean per period, since a later phase can fit fewer periods: in a range of
    // exactly three periods, phase 0 fits three and the others two. On a tie the earlier phase
    // stays.
    if (periods > 0 && score / periods > bestScore) {
      bestScore = score / periods;
      best = from + o * hop;
    }
  }
  // Every whole period whose middle lies where the beacon was heard.
  std::vector<long> starts;
  long start = best;
  while (start - period + period / 2 >= first) start -= period;
  // With period 1000, heard range 5000 to 7999 and best 4200, the middles are 4700, 5700, 6700 and
  // 7700. The first lies too early, so the starts are 5200, 6200 and 7200.
  for (; start + period / 2 <= last; start += period) {
    // A period cut off by either end of the recording is dropped, as its slots could not all be
    // drawn.
    if (start + period / 2 >= first && start >= 0 && start + period <= r.frames()) {
      starts.push_back(start);
    }
  }
  return starts;
}

int runPlot(const Options& o) {
  checkPngPath("-o", o.output);
  int width = 0, height = 0;
  char tail = 0;
  // The trailing %c catches leftover text: "1200x700" converts two items and passes, "1200x700px"
  // converts three and is refused.
  if (std::sscanf(o.size.c_str(), "%dx%d%c", &width, &height, &tail) != 2 || width < 400 ||
      height < 300 || width > 8000 || height > 8000) {
    throw UsageError{"--size " + o.size +
                     " is not usable; use WIDTHxHEIGHT in pixels, 400x300 to 8000x8000"};
  }
  const bool withBits = o.bitsOption->count() > 0;
  const int bits = withBits ? static_cast<int>(payloadBitsOption(o.bits)) : 0;
  const int mode = modeOption(o.mode);
  // Read only after the options are checked, so a mistyped one fails before a long file is loaded.
  // The samples may have been resampled for the mode, so frames and seconds below go by
  // r.sampleRate, not the file's rate.
  const Recording r = readRecording(o.file, mode, streamOption(o.stream));
  if (findSampleRate(r.sampleRate) == nullptr) {
    throw UsageError{o.file + ": sample rate " + std::to_string(r.sampleRate) +
                     " Hz cannot carry a beacon; use " + supportedRatesText()};
  }
  if (!isModeCarriedAt(r.sampleRate, mode)) {
    throw UsageError{"--mode " + std::to_string(mode) + " needs a recording at " +
                     ratesCarryingText(mode) + " Hz; " + o.file + " has " +
                     std::to_string(r.sampleRate) + " Hz"};
  }
  std::vector<PlotBeacon> beacons;
  std::vector<PlotHit> heard;
  std::string found;
  if (withBits) {
    std::vector<TonebeaconHit> hits(16);
    int count = 0;
    int result = kResultOk;
    for (;;) {
      result =
          ScanBeaconBuffer(r.samples.data(), static_cast<int>(r.frames()), r.channels, r.sampleRate,
                           bits, mode, 0, hits.data(), static_cast<int>(hits.size()), &count);
      // A count above the buffer's size means that not all hits fitted; the buffer grows to that
      // count and the scan runs again.
      if (result != kResultOk || count <= static_cast<int>(hits.size())) break;
      hits.resize(count);
    }
    if (result == kResultOutOfMemory) throw UsageError{"memory ran out"};
    // A recording without audio is no error here: the picture is still drawn, with no beacon
    // marked.
    if (result != kResultOk && result != kResultNoAudio) {
      throw UsageError{o.file + ": cannot be scanned (result " + std::to_string(result) + ")"};
    }
    for (int i = 0; result == kResultOk && i < count; ++i) {
      const std::string text = payloadText(hits[i].payload, bits);
      // outcomeText takes a decode outcome, so the payload is wrapped in a successful one.
      DecodeOutcome outcome;
      outcome.ok = outcome.decoded = true;
      outcome.payload = text;
      const std::string shown = outcomeText(outcome, bits, false);
      // Recorded before the periods are sought, so a hit keeps its entry even when beaconStarts
      // finds no whole period.
      heard.push_back(PlotHit{hits[i].firstFrame, hits[i].lastFrame, shown});
      // The plan is built from the payload text, so each hit needs its own.
      const BeaconPlan plan = beaconPlan(r.sampleRate, mode, static_cast<uint32_t>(bits), text);
      for (long start : beaconStarts(r, plan, hits[i].firstFrame, hits[i].lastFrame)) {
        beacons.push_back(PlotBeacon{start, plan, shown});
      }
      if (found.find(shown) == std::string::npos) found += (found.empty() ? "" : ", ") + shown;
    }
  }
  std::string name = o.file;
  const size_t slash = name.rfind('/');
  // Cuts the directories off: "a/b.wav" becomes "b.wav", and a name without a slash stays as it
  // is.
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::string title = name;
  if (withBits) {
    title += found.empty() ? " - no " + std::to_string(bits) + "-bit beacon found"
                           : " - beacon " + found + " (" + std::to_string(bits) + " bits, mode " +
                                 std::to_string(mode) + ")";
  }
  plotRecording(r, mode, beacons, title, o.output, width, height, heard);
  // The joined string is a temporary that lives until printf returns, so its c_str() must not be
  // kept beyond this call.
  std::printf("drew %s: %dx%d, %.2f s of %s%s\n", o.output.c_str(), width, height,
              static_cast<double>(r.frames()) / r.sampleRate, name.c_str(),
              withBits ? (found.empty() ? ", no beacon found" : ", beacon " + found).c_str() : "");
  return 0;
}

}  // namespace

Command addPlotCommand(CLI::App& app) {
  // Shared with the returned callback, which keeps the options alive after this function ends.
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("plot", "Draw a spectrogram of a recording's beacon band");
  cmd->add_option("file", o->file,
                  "The recording to draw (WAV, FLAC, WebM, M4A, MP4, MKV, ...; - reads standard "
                  "input)")
      ->required()
      ->type_name("FILE");
  cmd->add_option("-o,--output", o->output, "The PNG file to write (a name ending in .png)")
      ->required()
      ->type_name("FILE.png");
  o->bitsOption =
      cmd->add_option("--bits", o->bits,
                      "Mark the slots of every beacon of N bits found: " + supportedLengthsText());
  cmd->add_option("--mode", o->mode, kModeHelp)->capture_default_str();
  cmd->add_option("--size", o->size, "The picture's size in pixels")
      ->capture_default_str()
      ->type_name("WxH");
  addStreamOption(cmd, o->stream);
  cmd->footer(
      "Examples:\n"
      "  tonebeacon plot recording.wav -o recording.png\n"
      "  tonebeacon plot recording.wav --bits 20 -o recording.png\n"
      "  tonebeacon plot high.wav --bits 16 --mode 3 --size 1600x900 -o high.png\n"
      "The picture shows 16 to 21 kHz (37 to 42 kHz with --mode 3) over time, the beacon's\n"
      "tones as faint lines, and with --bits a box around each tone of each beacon found\n"
      "and, above the picture, a bar with its code over the time it was heard.");
  return {cmd, [o] { return runPlot(*o); }};
}

}  // namespace tonebeacon::cli
