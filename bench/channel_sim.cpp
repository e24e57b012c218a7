// channel_sim: how robustly beacons decode through a simulated acoustic
// channel. Each trial synthesizes a beacon for a random code, loops it at a
// random phase through the channel of acoustic_channel.h (both loudspeakers
// into every microphone, white noise at a full-band SNR, a Doppler scale, a
// sample-clock offset, an out-of-band interferer, 16-bit recording) and
// decodes it with DecodeBeaconBuffer. Trial t of every setting uses seed
// seed + t, so settings differ only in the setting.
//
//   channel_sim --mode 0 --snr 0,-5,-10 --doppler 1,1.002 --ppm 0,500
//   channel_sim --table snr    (the README's robustness table; also wrong,
//                              trust, diagnosis, periods-wrong, phases, wide,
//                              room, loopback, clean)
//   channel_sim --mics 1 --trials 20 --sweep   (decodes per half dB of SNR)
//   channel_sim --table any-wrong --trials 2000   (the search without settings:
//               wrong codes on every non-beacon and damaged input; --input,
//               --rate and --mics narrow it to their cells, CHANNEL_SIM_MISSES=1
//               names each wrong trial and what it was heard as)
//   channel_sim --table any-found --trials 1000   (beacons of random length and
//               mode, 10 dB, 2 mics: found with the right length and mode)
//   channel_sim --table any-snr --trials 100   (lowest SNR at 99 %, search
//               without settings against DecodeBeaconBuffer with them)
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/acoustic_channel.h"
#include "testsupport/trials.h"
#include "tonebeacon.h"

namespace {

using namespace tonebeacon;
using namespace tonebeacon::sim;

// The exported calls share no state, so trials run
// side by side.
Outcome runSetting(const Setup& setup, double* speedError = nullptr, int* speedsClose = nullptr) {
  std::atomic<int> next{0}, decoded{0}, wrong{0};
  // The time scale the recorder sees, as a speed (the Doppler search's sign).
  const double shift = setup.channel.dopplerScale / (1.0 + setup.channel.clockPpm * 1e-6) - 1.0;
  const double trueSpeed = 343.6 / (1.0 - shift) * shift;
  std::mutex mutex;
  double largest = 0.0;
  int close = 0;
  auto worker = [&] {
    for (int t = next++; t < setup.trials; t = next++) {
      float speed = 0.0f;
      const int r = runTrial(setup, t, &speed);
      if (r > 0) {
        ++decoded;
        std::lock_guard<std::mutex> lock(mutex);
        largest = std::max(largest, std::fabs(speed - trueSpeed));
        if (std::fabs(speed - trueSpeed) <= 0.05) ++close;
      }
      if (r < 0) ++wrong;
    }
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < std::max(1, setup.threads); ++i) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  if (speedError != nullptr) *speedError = largest;
  if (speedsClose != nullptr) *speedsClose = close;
  return Outcome{decoded.load(), wrong.load(), setup.trials};
}

bool passes(const Setup& setup) {
  const Outcome o = runSetting(setup);
  return o.decoded * 100 >= 99 * o.trials;
}

// From a passing start, steps of `step` (up to `limit`) while every next
// value passes: the last value of the unbroken run that decodes.
double lastPassing(double start, double step, double limit,
                   const std::function<bool(double)>& passesAt) {
  double v = start;
  while (std::fabs(v + step - start) <= std::fabs(limit - start) + 1e-12 && passesAt(v + step))
    v += step;
  return v;
}

// The lowest whole-dB SNR from +20 down at which 99 of 100 trials decode;
// NaN when 20 dB already fails.
double lowestSnr(const Setup& base) {
  auto at = [&](double snr) {
    Setup t = base;
    t.channel.snrDb = snr;
    return passes(t);
  };
  if (!at(20.0)) return NAN;
  return lastPassing(20.0, -1.0, -60.0, at);
}

// The largest d for which every scale from 1 - d to 1 + d (in steps) decodes.
double scaleTolerance(const Setup& base, bool search, double step) {
  auto at = [&](double d) {
    Setup t = base;
    t.dopplerSearch = search;
    t.channel.dopplerScale = 1.0 + d;
    if (!passes(t)) return false;
    t.channel.dopplerScale = 1.0 - d;
    return passes(t);
  };
  return lastPassing(0.0, step, 0.05, at);
}

double clockTolerance(const Setup& base, double step) {
  auto at = [&](double ppm) {
    Setup t = base;
    t.channel.clockPpm = ppm;
    if (!passes(t)) return false;
    t.channel.clockPpm = -ppm;
    return passes(t);
  };
  return lastPassing(0.0, step, 50000.0, at);
}

void printTable(const Setup& base) {
  struct Row {
    int mode, rate;
  };
  const Row rows[] = {{0, 48000}, {1, 48000}, {2, 48000}, {3, 96000}};
  std::printf(
      "| mode | rate (Hz) | lowest SNR | lowest SNR, 1 kHz interferer +30 dB | Doppler scale | "
      "Doppler scale, with --doppler | clock offset |\n|---|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    Setup s = base;
    s.mode = row.mode;
    s.rate = row.rate;
    const double snr = lowestSnr(s);
    Setup interfered = s;
    interfered.channel.interfererHz = 1000.0;
    interfered.channel.interfererDb = 30.0;
    const double snrInterfered = lowestSnr(interfered);
    s.channel.snrDb = 20.0;
    const double scaleOff = scaleTolerance(s, false, 0.0005);
    const double scaleOn = scaleTolerance(s, true, 0.0005);
    const double ppm = clockTolerance(s, 250.0);
    std::printf("| %d | %d | %.0f dB | %.0f dB | 1 ± %.4f | 1 ± %.4f | ± %.0f ppm |\n", row.mode,
                row.rate, snr, snrInterfered, scaleOff, scaleOn, ppm);
    std::fflush(stdout);
  }
}

// The decodes at every SNR from 0 dB down in half-dB steps until none
// decodes, and the lowest SNR down to which every step decoded every trial.
void printSnrSweep(const Setup& base) {
  std::printf("snr_db decoded wrong trials\n");
  double lowestClean = NAN;
  bool clean = true;
  for (double snr = 0.0; snr >= -60.0; snr -= 0.5) {
    Setup s = base;
    s.channel.snrDb = snr;
    const Outcome o = runSetting(s);
    std::printf("%.1f %d %d %d\n", snr, o.decoded, o.wrong, o.trials);
    std::fflush(stdout);
    if (o.decoded == o.trials && clean) lowestClean = snr;
    if (o.decoded < o.trials) clean = false;
    if (o.decoded == 0) break;
  }
  std::printf("every trial decodes down to %.1f dB\n", lowestClean);
}

// A cell: decoded share, with the wrong codes when there are any.
std::string cell(const Outcome& o) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f %%", 100.0 * o.decoded / std::max(1, o.trials));
  std::string out = text;
  if (o.wrong > 0) out += " (" + std::to_string(o.wrong) + " wrong)";
  return out;
}

struct Row {
  int mode, rate;
};
constexpr Row kRows[] = {{0, 48000}, {1, 48000}, {2, 48000}, {3, 96000}};

Setup rowSetup(const Setup& base, const Row& row, int mics) {
  Setup s = base;
  s.mode = row.mode;
  s.rate = row.rate;
  s.channel.microphones = mics;
  s.channel.highBand = row.mode == 3;
  return s;
}

// A table of one row per mode, rate and microphone count and one column per
// title; cellText gives a cell from the row's setup and the column's index.
void printRowTable(const Setup& base, const std::vector<std::string>& titles,
                   const std::function<std::string(Setup, size_t)>& cellText) {
  std::printf("| mode | rate (Hz) | mics |");
  for (const std::string& t : titles) std::printf(" %s |", t.c_str());
  std::printf("\n|---|---|---|");
  for (size_t i = 0; i < titles.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (const Row& row : kRows) {
    for (const int mics : {1, 2}) {
      std::printf("| %d | %d | %d |", row.mode, row.rate, mics);
      for (size_t i = 0; i < titles.size(); ++i) {
        std::printf(" %s |", cellText(rowSetup(base, row, mics), i).c_str());
        std::fflush(stdout);
      }
      std::printf("\n");
    }
  }
}

// ---- The search without settings (DecodeAnyBeacon, ScanAnyBeacon). ----

// The length and mode of trial t of an any-search table: a random length
// and a random mode the rate carries, from the trial's own seed.
Setup randomSettings(const Setup& base, int t) {
  std::mt19937_64 rng(static_cast<uint64_t>(base.seed) * 7919u + static_cast<uint64_t>(t));
  std::vector<int> modes;
  for (const ModeEntry& m : kModes) {
    if (isModeCarriedAt(base.rate, m.mode)) modes.push_back(m.mode);
  }
  Setup s = base;
  s.bits = kPayloadLayouts[rng() % kPayloadLayouts.size()].payloadBits;
  s.mode = modes[rng() % modes.size()];
  s.channel.highBand = s.mode == 3;
  return s;
}

// One trial of the search without settings on the recording runTrial makes:
// 1 the latest hit is a code that was sent, with its length and mode; -1 a
// hit (any of ScanAnyBeacon's) of a code not sent, or of another length or
// mode; 0 nothing heard.
int anyTrial(const Setup& setup, int t) {
  std::vector<int16_t> frames;
  std::vector<std::string> sent;
  runTrial(setup, t, nullptr, &frames, &sent);
  const int mics = setup.channel.microphones;
  const int count = static_cast<int>(frames.size() / static_cast<size_t>(mics));
  if (count == 0) return 0;
  TonebeaconAnyHit hits[16];
  int found = 0;
  if (ScanAnyBeacon(frames.data(), count, mics, setup.rate, 0, -1, setup.dopplerSearch ? 1 : 0,
                    hits, 16, &found) != kResultOk ||
      found == 0)
    return 0;
  int best = 0;
  for (int i = 0; i < std::min(found, 16); ++i) {
    bool right = hits[i].payloadBits == static_cast<int>(setup.bits) && hits[i].mode == setup.mode;
    bool wasSent = false;
    for (const std::string& e : sent) {
      wasSent = wasSent || std::memcmp(hits[i].payload, e.data(), e.size()) == 0;
    }
    if (!right || !wasSent) {
      if (std::getenv("CHANNEL_SIM_MISSES") != nullptr)
        std::fprintf(
            stderr,
            "trial %d at %d Hz, %d mics: heard %d bits in mode %d, frames %d..%d, margin %.3f\n", t,
            setup.rate, mics, hits[i].payloadBits, hits[i].mode,
            static_cast<int>(hits[i].firstFrame), static_cast<int>(hits[i].lastFrame),
            hits[i].evidenceMargin);
      return -1;
    }
    best = 1;
  }
  return found > 16 ? -1 : best;
}

// Trials of anyTrial side by side; randomize: each trial its own length and mode.
Outcome runAnySetting(const Setup& setup, bool randomize) {
  std::atomic<int> next{0}, decoded{0}, wrong{0};
  auto worker = [&] {
    for (int t = next++; t < setup.trials; t = next++) {
      const Setup one = randomize ? randomSettings(setup, t) : setup;
      const int r = anyTrial(one, t);
      if (r <= 0 && std::getenv("CHANNEL_SIM_MISSES") != nullptr)
        std::fprintf(stderr, "trial %d: %u bits, mode %d at %d Hz: %s\n", t, one.bits, one.mode,
                     one.rate, r < 0 ? "wrong" : "missed");
      if (r > 0) ++decoded;
      if (r < 0) ++wrong;
    }
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < std::max(1, setup.threads); ++i) pool.emplace_back(worker);
  worker();
  for (std::thread& th : pool) th.join();
  return Outcome{decoded.load(), wrong.load(), setup.trials};
}

// The inputs of the wrong-code tables: none holds a beacon, or only a
// damaged one, or two at once (the second secondDb apart).
struct WrongCodeColumn {
  const char* title;
  Input input;
  double secondDb;
};
constexpr WrongCodeColumn kWrongCodeColumns[] = {
    {"white noise", Input::kWhiteNoise, 0},
    {"pink noise", Input::kPinkNoise, 0},
    {"speech", Input::kSpeech, 0},
    {"speech x16 clipped", Input::kClippedSpeech, 0},
    {"chords", Input::kChords, 0},
    {"1..20000 frames", Input::kShort, 0},
    {"silence ending in noise", Input::kSilenceNoise, 0},
    {"cut short", Input::kCutShort, 0},
    {"two beacons", Input::kTwoBeacons, 0},
    {"two beacons 6 dB apart", Input::kTwoBeacons, -6},
};

// Wrong codes of the search of every length and mode on every input of the
// wrong-code table, at 48000 and 96000 Hz, 1 and 2 mics; each trial's input
// made for a random length and mode (so its length varies): wrong / trials,
// and the 95 % upper bound 3 / n when none. With onlyInput the cells of
// base.input alone; onlyRate, onlyMics (0: all) those of that rate or
// microphone count alone (to find a wrong code again).
void printAnyWrongTable(const Setup& base, bool onlyInput, int onlyRate, int onlyMics) {
  std::printf("| rate (Hz) | mics |");
  for (const WrongCodeColumn& c : kWrongCodeColumns) std::printf(" %s |", c.title);
  std::printf("\n|---|---|");
  for (size_t i = 0; i < std::size(kWrongCodeColumns); ++i) std::printf("---|");
  std::printf("\n");
  int64_t all = 0, allWrong = 0;
  for (const int rate : {48000, 96000}) {
    if (onlyRate != 0 && rate != onlyRate) continue;
    for (const int mics : {1, 2}) {
      if (onlyMics != 0 && mics != onlyMics) continue;
      std::printf("| %d | %d |", rate, mics);
      for (const WrongCodeColumn& c : kWrongCodeColumns) {
        if (onlyInput && c.input != base.input) {
          std::printf(" |");
          continue;
        }
        Setup s = base;
        s.rate = rate;
        s.channel.microphones = mics;
        s.input = c.input;
        s.channel.secondDb = c.secondDb;
        if (c.input == Input::kCutShort || c.input == Input::kTwoBeacons) s.channel.snrDb = 20.0;
        const Outcome o = runAnySetting(s, true);
        all += o.trials;
        allWrong += o.wrong;
        std::printf(" %d / %d |", o.wrong, o.trials);
        std::fflush(stdout);
      }
      std::printf("\n");
    }
  }
  std::printf("\n%lld wrong in %lld trials", static_cast<long long>(allWrong),
              static_cast<long long>(all));
  if (allWrong == 0)
    std::printf(" (95 %% upper bound %.2g per trial over all, %.2g per cell)",
                3.0 / static_cast<double>(std::max<int64_t>(all, 1)), 3.0 / base.trials);
  std::printf("\n");
}

// Beacons of a random length and mode at 48000 and 96000 Hz through the
// channel (base SNR, 10 dB unless --snr; 2 mics unless --mics): the share
// found with the right length and mode, and the wrong ones.
void printAnyFoundTable(const Setup& base) {
  std::printf(
      "| rate (Hz) | mics | SNR (dB) | found, right length and mode | wrong |\n"
      "|---|---|---|---|---|\n");
  for (const int rate : {48000, 96000}) {
    Setup s = base;
    s.rate = rate;
    s.input = Input::kBeacon;
    const Outcome o = runAnySetting(s, true);
    std::printf("| %d | %d | %g | %.1f %% (%d / %d) | %d |\n", rate, s.channel.microphones,
                s.channel.snrDb, 100.0 * o.decoded / std::max(1, o.trials), o.decoded, o.trials,
                o.wrong);
    std::fflush(stdout);
  }
}

// Per mode (20 bits, 2 mics unless --mics): the lowest whole-dB SNR at which
// 99 % decode, DecodeBeaconBuffer told the length and mode against the
// search of every length and mode (the right ones found), same trials; the
// search's from 4 dB above the known settings' figure down (NaN: it fails
// there).
void printAnySnrTable(const Setup& base) {
  std::printf(
      "| mode | rate (Hz) | known settings (dB) | any length and mode (dB) |\n"
      "|---|---|---|---|\n");
  for (const Row& row : kRows) {
    Setup s = rowSetup(base, row, base.channel.microphones);
    s.input = Input::kBeacon;
    const double known = lowestSnr(s);
    auto at = [&](double snr) {
      Setup t = s;
      t.channel.snrDb = snr;
      const Outcome o = runAnySetting(t, false);
      return o.decoded * 100 >= 99 * o.trials;
    };
    // From 4 dB above the known settings' figure down (from 20 dB when that
    // is not found): the target is within 1 dB of it, and every search of
    // every setting costs many first passes.
    const double from = std::isfinite(known) ? std::min(20.0, known + 4.0) : 20.0;
    const double any = at(from) ? lastPassing(from, -1.0, -60.0, at) : NAN;
    std::printf("| %d | %d | %.0f | %.0f |\n", row.mode, row.rate, known, any);
    std::fflush(stdout);
  }
}

// Wrong codes on inputs that hold no beacon, or a damaged one: wrong / trials.
void printWrongTable(const Setup& base) {
  std::vector<std::string> titles;
  for (const WrongCodeColumn& c : kWrongCodeColumns) titles.push_back(c.title);
  printRowTable(base, titles, [&](Setup s, size_t i) {
    const WrongCodeColumn& c = kWrongCodeColumns[i];
    s.input = c.input;
    s.channel.secondDb = c.secondDb;
    s.channel.snrDb =
        c.input == Input::kBeacon || c.input == Input::kCutShort || c.input == Input::kTwoBeacons
            ? 20.0
            : s.channel.snrDb;
    const Outcome o = runSetting(s);
    return std::to_string(o.wrong) + " / " + std::to_string(o.trials);
  });
}

// A column of the trust and periods-combined wrong-code tables: an input
// without a whole beacon, as a loopback or through the acoustic channel.
struct InputColumn {
  const char* title;
  Input input;
  bool loopback;
};

// Wrong codes from what a beacon's tones alone do not make a beacon of:
// one loudspeaker only (heard at 20 dB, or a loopback whose other channel
// is silent) and steady sets of the grid's tones (20 dB), at every mode
// and at 8, 20 and 64 bits: wrong / trials, and for one channel the share
// of trials whose diagnosis names the loudspeaker that sounds. lengths: the
// payload lengths of the rows; only: the columns (0..2) printed, all when
// empty. Each column's total of trials and wrong codes follows the table.
void printTrustTable(const Setup& base, const std::vector<unsigned>& lengths,
                     const std::vector<int>& only) {
  const InputColumn columns[] = {{"one loudspeaker, 20 dB", Input::kOneChannel, false},
                                 {"one channel, loopback", Input::kOneChannel, true},
                                 {"steady grid tones, 20 dB", Input::kSteadyTones, false}};
  auto shown = [&](size_t i) {
    return only.empty() || std::find(only.begin(), only.end(), static_cast<int>(i)) != only.end();
  };
  std::printf("| mode | rate (Hz) | bits | mics |");
  for (size_t i = 0; i < std::size(columns); ++i)
    if (shown(i)) std::printf(" %s |", columns[i].title);
  std::printf("\n|---|---|---|---|");
  for (size_t i = 0; i < std::size(columns); ++i)
    if (shown(i)) std::printf("---|");
  std::printf("\n");
  int64_t totals[std::size(columns)] = {}, wrongs[std::size(columns)] = {};
  for (const Row& row : kRows) {
    for (const unsigned bits : lengths) {
      for (const int mics : {1, 2}) {
        std::printf("| %d | %d | %u | %d |", row.mode, row.rate, bits, mics);
        for (size_t i = 0; i < std::size(columns); ++i) {
          if (!shown(i)) continue;
          const InputColumn& c = columns[i];
          Setup s = rowSetup(base, row, mics);
          s.bits = bits;
          s.input = c.input;
          s.channel.loopback = c.loopback;
          s.channel.snrDb = c.loopback ? INFINITY : 20.0;
          const Outcome o = runSetting(s);
          totals[i] += o.trials;
          wrongs[i] += o.wrong;
          std::printf(" %d / %d", o.wrong, o.trials);
          if (c.input == Input::kOneChannel) {
            std::printf(", %.1f %% diagnosed", 100.0 * o.decoded / std::max(1, o.trials));
          }
          std::printf(" |");
          std::fflush(stdout);
        }
        std::printf("\n");
      }
    }
  }
  std::printf("\n");
  for (size_t i = 0; i < std::size(columns); ++i) {
    if (!shown(i)) continue;
    std::printf("%s: %lld wrong in %lld trials", columns[i].title,
                static_cast<long long>(wrongs[i]), static_cast<long long>(totals[i]));
    if (wrongs[i] == 0 && totals[i] > 0)
      std::printf(" (95 %% upper bound %.2g per trial)", 3.0 / static_cast<double>(totals[i]));
    std::printf("\n");
  }
}

// Wrong codes where the periods combined run: inputs that hold no beacon,
// or half of one, recorded for 3.05 beacon lengths (three whole periods, as
// the periods-combined table holds), 20-bit codes: wrong / trials, and each
// column's total after the table.
void printPeriodsWrongTable(const Setup& base) {
  const InputColumn columns[] = {{"white noise", Input::kWhiteNoise, false},
                                 {"pink noise", Input::kPinkNoise, false},
                                 {"speech x16 clipped", Input::kClippedSpeech, false},
                                 {"chords", Input::kChords, false},
                                 {"one loudspeaker, 20 dB", Input::kOneChannel, false},
                                 {"one channel, loopback", Input::kOneChannel, true},
                                 {"steady grid tones, 20 dB", Input::kSteadyTones, false}};
  std::vector<std::string> titles;
  for (const InputColumn& c : columns) titles.push_back(c.title);
  int64_t totals[std::size(columns)] = {}, wrongs[std::size(columns)] = {};
  printRowTable(base, titles, [&](Setup s, size_t i) {
    const InputColumn& c = columns[i];
    s.bits = 20;
    const Beacon beacon = makeBeacon(s.rate, s.bits, s.mode, "123456");
    s.channel.seconds = 3.05 * static_cast<double>(beacon.left.size()) / s.rate;
    s.input = c.input;
    s.channel.loopback = c.loopback;
    s.channel.snrDb = c.loopback ? INFINITY : 20.0;
    const Outcome o = runSetting(s);
    totals[i] += o.trials;
    wrongs[i] += o.wrong;
    return std::to_string(o.wrong) + " / " + std::to_string(o.trials);
  });
  std::printf("\n");
  for (size_t i = 0; i < std::size(columns); ++i) {
    std::printf("%s: %lld wrong in %lld trials\n", columns[i].title,
                static_cast<long long>(wrongs[i]), static_cast<long long>(totals[i]));
  }
}

// Recordings that hold both loudspeakers' tones or no beacon at all: every
// input of the wrong-code table, steady grid tones, and whole stereo beacons
// (clean, 20 dB, a loopback), at 8, 20 and 64 bits; DiagnoseBeaconBuffer on
// each whether it decodes or not: the trials it names one loudspeaker in,
// of the trials.
void printDiagnosisTable(const Setup& base) {
  struct Column {
    const char* title;
    Input input;
    double snrDb;
    double secondDb;
    bool loopback;
  };
  std::vector<Column> columns;
  for (const WrongCodeColumn& c : kWrongCodeColumns) {
    const bool beacon = c.input == Input::kCutShort || c.input == Input::kTwoBeacons;
    columns.push_back({c.title, c.input, beacon ? 20.0 : base.channel.snrDb, c.secondDb, false});
  }
  columns.push_back({"steady grid tones, 20 dB", Input::kSteadyTones, 20.0, 0, false});
  columns.push_back({"stereo beacon, clean", Input::kBeacon, INFINITY, 0, false});
  columns.push_back({"stereo beacon, 20 dB", Input::kBeacon, 20.0, 0, false});
  columns.push_back({"stereo beacon, -10 dB", Input::kBeacon, -10.0, 0, false});
  columns.push_back({"stereo loopback", Input::kBeacon, INFINITY, 0, true});
  std::printf("| mode | rate (Hz) | bits | mics |");
  for (const Column& c : columns) std::printf(" %s |", c.title);
  std::printf("\n|---|---|---|---|");
  for (size_t i = 0; i < columns.size(); ++i) std::printf("---|");
  std::printf("\n");
  int64_t all = 0, named = 0;
  for (const Row& row : kRows) {
    for (const unsigned bits : {8u, 20u, 64u}) {
      for (const int mics : {1, 2}) {
        std::printf("| %d | %d | %u | %d |", row.mode, row.rate, bits, mics);
        for (const Column& c : columns) {
          Setup s = rowSetup(base, row, mics);
          s.bits = bits;
          s.input = c.input;
          s.channel.snrDb = c.snrDb;
          s.channel.secondDb = c.secondDb;
          s.channel.loopback = c.loopback;
          std::atomic<int> next{0}, sides{0};
          auto worker = [&] {
            for (int t = next++; t < s.trials; t = next++) {
              std::vector<int16_t> frames;
              runTrial(s, t, nullptr, &frames);
              const int count = static_cast<int>(frames.size() / static_cast<size_t>(mics));
              int heard = kDiagnosisNone;
              if (count > 0)
                DiagnoseBeaconBuffer(frames.data(), count, mics, s.rate, static_cast<int>(bits),
                                     s.mode, &heard);
              if (heard != kDiagnosisNone) ++sides;
            }
          };
          std::vector<std::thread> pool;
          for (int i = 1; i < std::max(1, s.threads); ++i) pool.emplace_back(worker);
          worker();
          for (std::thread& th : pool) th.join();
          all += s.trials;
          named += sides.load();
          std::printf(" %d / %d |", sides.load(), s.trials);
          std::fflush(stdout);
        }
        std::printf("\n");
      }
    }
  }
  std::printf("\n%lld named one loudspeaker in %lld trials", static_cast<long long>(named),
              static_cast<long long>(all));
  if (named == 0)
    std::printf(" (95 %% upper bound %.2g per trial)", 3.0 / static_cast<double>(all));
  std::printf("\n");
}

// Decode rates under the impairments a user meets, 20 dB white noise
// unless the column says otherwise.
void printWideTable(const Setup& base) {
  struct Column {
    const char* title;
    std::function<void(Setup&)> apply;
  };
  using Sound = sim::ChannelSettings::Sound;
  const Column columns[] = {
      {"clean", [](Setup& s) { s.channel.snrDb = INFINITY; }},
      {"white 0 dB", [](Setup& s) { s.channel.snrDb = 0; }},
      {"pink 0 dB",
       [](Setup& s) {
         s.channel.snrDb = 0;
         s.channel.pink = true;
       }},
      {"speech 0 dB", [](Setup& s) { s.channel.sound = Sound::kSpeech; }},
      {"speech x16 clipped 0 dB", [](Setup& s) { s.channel.sound = Sound::kClippedSpeech; }},
      {"chords 0 dB", [](Setup& s) { s.channel.sound = Sound::kChords; }},
      {"loopback",
       [](Setup& s) {
         s.channel.snrDb = INFINITY;
         s.channel.loopback = true;
       }},
      {"scale 0.995", [](Setup& s) { s.channel.dopplerScale = 0.995; }},
      {"scale 1.005", [](Setup& s) { s.channel.dopplerScale = 1.005; }},
      {"clock -5000 ppm", [](Setup& s) { s.channel.clockPpm = -5000; }},
      {"clock +5000 ppm", [](Setup& s) { s.channel.clockPpm = 5000; }},
      {"two beacons", [](Setup& s) { s.input = Input::kTwoBeacons; }},
      {"two beacons 6 dB apart",
       [](Setup& s) {
         s.input = Input::kTwoBeacons;
         s.channel.secondDb = -6;
       }},
  };
  std::vector<std::string> titles;
  for (const Column& c : columns) titles.push_back(c.title);
  printRowTable(base, titles, [&](Setup s, size_t i) {
    s.channel.snrDb = 20.0;
    columns[i].apply(s);
    return cell(runSetting(s));
  });
}

// Decode rates in the shoebox room, 20 dB white noise.
void printRoomTable(const Setup& base) {
  struct Room {
    double rt60;
    double distance;
  };
  std::vector<Room> rooms;
  std::vector<std::string> titles;
  for (const double rt : {0.2, 0.4, 0.8}) {
    for (const double d : {1.0, 3.0, 6.0}) {
      rooms.push_back({rt, d});
      char title[40];
      std::snprintf(title, sizeof title, "RT60 %.1f s, %.0f m", rt, d);
      titles.push_back(title);
    }
  }
  printRowTable(base, titles, [&](Setup s, size_t i) {
    s.channel.snrDb = 20.0;
    s.channel.room.rt60 = rooms[i].rt60;
    s.channel.room.distance = rooms[i].distance;
    return cell(runSetting(s));
  });
}

// A digital loopback (each channel one loudspeaker, two channels) and the
// file's channels summed (one), at every rate and mode.
void printLoopbackTable(const Setup& base) {
  std::printf("| rate (Hz) | mode | two channels | one channel |\n|---|---|---|---|\n");
  for (const int rate : {44100, 48000, 96000}) {
    for (int mode = 0; mode <= (rate == 96000 ? 3 : 2); ++mode) {
      std::printf("| %d | %d |", rate, mode);
      for (const int mics : {2, 1}) {
        Setup s = base;
        s.rate = rate;
        s.mode = mode;
        s.channel.microphones = mics;
        s.channel.snrDb = INFINITY;
        s.channel.loopback = true;
        std::printf(" %s |", cell(runSetting(s)).c_str());
        std::fflush(stdout);
      }
      std::printf("\n");
    }
  }
}

// A perfect stereo loopback (channel m the file's channel m, no noise) from
// a seeded phase per trial, at every rate, mode and payload length: decoded
// / trials and the wrong codes. Each loopback channel holds one
// loudspeaker's half of the beacon, which the first pass's attempts on one
// channel alone read a frame from now and then.
void printPhasesTable(const Setup& base) {
  std::printf("| rate (Hz) | mode |");
  for (const PayloadLayout& l : kPayloadLayouts) std::printf(" %u bits |", l.payloadBits);
  std::printf("\n|---|---|");
  for (size_t i = 0; i < kPayloadLayouts.size(); ++i) std::printf("---|");
  std::printf("\n");
  Outcome all;
  for (const SampleRateEntry& r : kSampleRates) {
    for (const ModeEntry& m : kModes) {
      if (!isModeCarriedAt(r.sampleRate, m.mode)) continue;
      std::printf("| %d | %d |", r.sampleRate, m.mode);
      for (const PayloadLayout& l : kPayloadLayouts) {
        Setup s = base;
        s.rate = r.sampleRate;
        s.mode = m.mode;
        s.bits = l.payloadBits;
        s.channel.microphones = 2;
        s.channel.snrDb = INFINITY;
        s.channel.loopback = true;
        const Outcome o = runSetting(s);
        all.decoded += o.decoded;
        all.wrong += o.wrong;
        all.trials += o.trials;
        std::printf(" %d / %d, %d wrong |", o.decoded, o.trials, o.wrong);
        std::fflush(stdout);
      }
      std::printf("\n");
    }
  }
  std::printf("\nall: %d decoded, %d wrong, %d trials\n", all.decoded, all.wrong, all.trials);
}

// Clean beacons (no noise, 16-bit recording) at every rate, mode and payload
// length, one and two microphones.
void printCleanTable(const Setup& base) {
  std::printf("| rate (Hz) | mode | mics |");
  for (const PayloadLayout& l : kPayloadLayouts) std::printf(" %u bits |", l.payloadBits);
  std::printf("\n|---|---|---|");
  for (size_t i = 0; i < kPayloadLayouts.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (const SampleRateEntry& r : kSampleRates) {
    for (const ModeEntry& m : kModes) {
      if (!isModeCarriedAt(r.sampleRate, m.mode)) continue;
      for (const int mics : {1, 2}) {
        std::printf("| %d | %d | %d |", r.sampleRate, m.mode, mics);
        for (const PayloadLayout& l : kPayloadLayouts) {
          Setup s = base;
          s.rate = r.sampleRate;
          s.mode = m.mode;
          s.bits = l.payloadBits;
          s.channel.microphones = mics;
          s.channel.snrDb = INFINITY;
          std::printf(" %s |", cell(runSetting(s)).c_str());
          std::fflush(stdout);
        }
        std::printf("\n");
      }
    }
  }
}

std::vector<double> parseList(const std::string& text) {
  std::vector<double> values;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) values.push_back(std::stod(item));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  std::string snrs = "20", dopplers = "1", ppms = "0";
  std::string table, input = "beacon", sound = "none";
  bool sweep = false;
  std::string trustBits = "8,20,64", trustColumns;
  CLI::App app{"Decode rate of beacons through a simulated acoustic channel", "channel_sim"};
  app.add_option("--rate", setup.rate, "Sample rate in Hz");
  app.add_option("--mode", setup.mode, "Mode 0..3");
  app.add_option("--bits", setup.bits, "Payload length in bits");
  app.add_option("--trials", setup.trials, "Seeded trials per setting");
  app.add_option("--threads", setup.threads, "Trials run side by side");
  app.add_option("--seed", setup.seed, "Seed of trial 0");
  app.add_option("--code", setup.code,
                 "The code of every beacon (default: a random one per trial)");
  app.add_option("--mics", setup.channel.microphones, "Microphones (recorded channels)");
  app.add_option("--seconds", setup.channel.seconds, "Recording length (0: 1.5 beacons)");
  app.add_option("--snr", snrs, "Full-band SNRs in dB, comma-separated");
  app.add_option("--doppler", dopplers, "Doppler time scales, comma-separated");
  app.add_option("--ppm", ppms, "Recorder clock offsets in ppm, comma-separated");
  app.add_option("--interferer-hz", setup.channel.interfererHz, "Out-of-band sine (0: none)");
  app.add_option("--interferer-db", setup.channel.interfererDb, "Its power over the beacon's");
  app.add_flag("--loopback", setup.channel.loopback, "Channel m records loudspeaker m alone");
  app.add_flag("--search", setup.dopplerSearch, "Let the decoder search for a Doppler shift");
  app.add_option(
      "--table", table,
      "Print a table: snr (lowest SNR, scale and clock tolerances), wrong (wrong "
      "codes), trust (one channel, steady tones), diagnosis (one loudspeaker named where "
      "both or none sound), periods-wrong (wrong codes where the periods combined run), phases "
      "(stereo loopbacks at any phase), wide "
      "(impairments), room, loopback, clean");
  app.add_option("--input", input,
                 "What is recorded: beacon, white, pink, speech, clipped, chords, short, "
                 "silence-noise, cut-short, two-beacons, one-channel, steady");
  app.add_flag("--pink", setup.channel.pink, "Pink noise instead of white");
  app.add_option("--rt60", setup.channel.room.rt60, "Shoebox room reverberation time (0: none)");
  app.add_option("--distance", setup.channel.room.distance,
                 "Loudspeakers to microphones in the room, m");
  app.add_option("--sound", sound, "Another sound heard: none, speech, clipped, chords");
  app.add_option("--sound-db", setup.channel.soundDb, "Its power over the beacon's");
  app.add_option("--second-db", setup.channel.secondDb,
                 "Two beacons: the second's level over the first's");
  app.add_option("--trust-bits", trustBits,
                 "The trust table's payload lengths, comma-separated (8,20,64)");
  app.add_option("--trust-columns", trustColumns,
                 "The trust table's columns, comma-separated: 0 one loudspeaker, 1 one channel "
                 "loopback, 2 steady tones (all)");
  app.add_flag("--sweep", sweep, "Decodes per half dB of SNR from 0 dB down");
  CLI11_PARSE(app, argc, argv);

  bool known = false;
  for (const InputName& n : kInputNames) {
    if (input == n.name) {
      setup.input = n.input;
      known = true;
    }
  }
  if (!known) {
    std::fprintf(stderr, "channel_sim: --input: unknown input %s\n", input.c_str());
    return 2;
  }
  using Sound = sim::ChannelSettings::Sound;
  if (sound == "speech") setup.channel.sound = Sound::kSpeech;
  if (sound == "clipped") setup.channel.sound = Sound::kClippedSpeech;
  if (sound == "chords") setup.channel.sound = Sound::kChords;
  setup.channel.highBand = setup.mode == 3;
  if (!table.empty()) {
    if (table == "snr") {
      setup.bits = 20;
      printTable(setup);
    } else if (table == "wrong") {
      printWrongTable(setup);
    } else if (table == "trust") {
      std::vector<unsigned> lengths;
      for (const double b : parseList(trustBits)) lengths.push_back(static_cast<unsigned>(b));
      std::vector<int> only;
      for (const double c : parseList(trustColumns)) only.push_back(static_cast<int>(c));
      printTrustTable(setup, lengths, only);
    } else if (table == "periods-wrong") {
      printPeriodsWrongTable(setup);
    } else if (table == "diagnosis") {
      printDiagnosisTable(setup);
    } else if (table == "wide") {
      printWideTable(setup);
    } else if (table == "room") {
      printRoomTable(setup);
    } else if (table == "loopback") {
      printLoopbackTable(setup);
    } else if (table == "phases") {
      printPhasesTable(setup);
    } else if (table == "clean") {
      printCleanTable(setup);
    } else if (table == "any-wrong") {
      // --input, --rate and --mics, when given, narrow the table to their cells.
      printAnyWrongTable(setup, app.count("--input") != 0,
                         app.count("--rate") != 0 ? setup.rate : 0,
                         app.count("--mics") != 0 ? setup.channel.microphones : 0);
    } else if (table == "any-found") {
      // 10 dB unless --snr names one.
      setup.channel.snrDb = app.count("--snr") == 0 ? 10.0 : parseList(snrs).front();
      printAnyFoundTable(setup);
    } else if (table == "any-snr") {
      printAnySnrTable(setup);
    } else {
      std::fprintf(stderr, "channel_sim: --table: unknown table %s\n", table.c_str());
      return 2;
    }
    return 0;
  }
  if (sweep) {
    printSnrSweep(setup);
    return 0;
  }
  std::printf(
      "input rate mode bits mics snr_db doppler ppm interferer_hz interferer_db search "
      "decoded wrong trials largest_speed_error speeds_within_0.05\n");
  for (const double snr : parseList(snrs)) {
    for (const double doppler : parseList(dopplers)) {
      for (const double ppm : parseList(ppms)) {
        Setup s = setup;
        s.channel.snrDb = snr;
        s.channel.dopplerScale = doppler;
        s.channel.clockPpm = ppm;
        double speedError = 0.0;
        int speedsClose = 0;
        const Outcome o = runSetting(s, &speedError, &speedsClose);
        std::printf("%s %d %d %u %d %g %.6g %g %g %g %d %d %d %d %.4f %d\n", input.c_str(), s.rate,
                    s.mode, s.bits, s.channel.microphones, snr, doppler, ppm,
                    s.channel.interfererHz, s.channel.interfererDb, s.dopplerSearch ? 1 : 0,
                    o.decoded, o.wrong, o.trials, speedError, speedsClose);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
