// gate_sim: what the listener's gate lets through, on the seeded trials of
// the robustness runs. For every trial it scans the recording twice: every
// stretch decoded (the whole-buffer reference) and gated, fed in blocks of
// a random size as a listener is. It reports, per row of modes and
// microphones and per impairment:
//   weakest  the lowest gate score of a stretch the reference decoded
//            (1 or more passes; the thresholds' margin)
//   opened   the share of stretches the gate let through
//   differ   trials whose gated hits differ from the reference's
//   lost     trials where a code the reference heard was not heard gated
//   stage 1  the lowest first-stage score (over its lowered thresholds) of
//            a window start the single-stage gate passes (1 or more: the
//            two stages passed them all, the score the margin left)
//   missed   window starts the single-stage gate passes or the second stage
//            scored where the two stages' score differs from its
//   wrong    trials where either scan heard a code that was not sent
//
//   gate_sim                 (the table, 40 trials a cell)
//   gate_sim --trials 100 --seed 7 --only SNR
//   gate_sim --data-floor    (the gate's coherent floor as it was)
//   gate_sim --single-stage  (the exact recurrence on every block)
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rx/listener.h"
#include "rx/scan.h"
#include "testsupport/trials.h"

namespace {

using namespace tonebeacon;
using namespace tonebeacon::sim;

// The lowest SNR of the README's robustness table (channel_sim --table),
// per mode.
double lowestTableSnr(int mode) {
  const double lowest[] = {-17, -12, -20, -20};
  return mode >= 0 && mode < 4 ? lowest[mode] : 0;
}

float gCoherent = kGateCoherentContrast;
float gFurther = kScanFurtherScore;
float gIncoherent = kGateIncoherentContrast;
bool gDataFloor = false;  // the listener's gate on the data tones' floor, as before
bool gSingleStage = false;
float gMargin = kGateCoarseMargin;

struct Cell {
  float weakest = INFINITY;
  float coarsest = INFINITY;
  int64_t missed = 0;
  int64_t stretches = 0, opened = 0;
  int differ = 0, lost = 0, wrong = 0, decoded = 0, trials = 0;
};

bool sameHits(const std::vector<ScanHit>& a, const std::vector<ScanHit>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(a[i].payload, b[i].payload, sizeof a[i].payload) != 0 ||
        a[i].firstFrame != b[i].firstFrame || a[i].lastFrame != b[i].lastFrame)
      return false;
  }
  return true;
}

// A code of expected that no hit of heard carries.
bool anyLost(const std::vector<ScanHit>& expected, const std::vector<ScanHit>& heard) {
  for (const ScanHit& e : expected) {
    bool found = false;
    for (const ScanHit& h : heard)
      found = found || std::memcmp(h.payload, e.payload, sizeof e.payload) == 0;
    if (!found) return true;
  }
  return false;
}

bool anyWrong(const std::vector<ScanHit>& hits, const std::vector<std::string>& sent) {
  for (const ScanHit& h : hits) {
    bool known = false;
    for (const std::string& s : sent)
      known = known || std::memcmp(h.payload, s.data(), s.size()) == 0;
    if (!known) return true;
  }
  return false;
}

void runTrialPair(const Setup& setup, int trial, Cell& cell, std::mutex& mutex) {
  std::vector<std::string> sent;
  std::vector<int16_t> frames;
  runTrial(setup, trial, nullptr, &frames, &sent);
  if (frames.empty()) return;
  const int mics = setup.channel.microphones;
  const int64_t count = static_cast<int64_t>(frames.size()) / mics;
  ReceiveParams params;
  params.payloadBits = setup.bits;
  params.mode = setup.mode;
  params.dopplerSearch = setup.dopplerSearch;

  // The reference, and the gate's score of every stretch it decoded.
  ScanState reference;
  std::vector<ScanHit> expected;
  scanRecording(frames.data(), count, mics, setup.rate, params, expected, &reference, false);
  PilotGate gate;
  beginPilotGate(gate, mics, setup.rate, params);
  gate.wideFloor = reference.gate.wideFloor && !gDataFloor;
  gate.coherentContrast = gCoherent;
  gate.incoherentContrast = gIncoherent;
  gate.twoStage = !gSingleStage;
  gate.coarseMargin = gMargin;
  feedPilotGate(gate, frames.data(), count);
  // The single-stage gate on the same frames: every window start it passes
  // passes the two stages with the same score.
  PilotGate single;
  beginPilotGate(single, mics, setup.rate, params);
  single.wideFloor = gate.wideFloor;
  single.coherentContrast = gCoherent;
  single.incoherentContrast = gIncoherent;
  single.twoStage = false;
  feedPilotGate(single, frames.data(), count);
  float coarsest = INFINITY;
  int64_t missed = 0;
  for (size_t i = 0; i < single.scores.size() && i < gate.scores.size(); ++i) {
    const bool passes = single.scores[i] >= 1.0f;
    if (passes) coarsest = std::min(coarsest, gate.coarseScores[i]);
    if (passes || gate.exactAt[i] != 0)
      missed += std::memcmp(&single.scores[i], &gate.scores[i], sizeof(float)) != 0;
  }
  // The first stage's kernel reaches a few frames past a block: the last
  // window start may be scored once more frames come.
  missed +=
      single.scores.size() > gate.scores.size() + 1 || gate.scores.size() > single.scores.size();
  float weakest = INFINITY;
  for (int64_t start = 0; start + reference.stretchFrames <= count; start += reference.hopFrames) {
    const StretchResult r = decodeStretch(frames.data() + start * mics, reference.stretchFrames,
                                          start, mics, setup.rate, params);
    if (!r.decoded) continue;
    const int64_t slot = reference.slotFrames;
    weakest = std::min(weakest, gateScore(gate, start - gate.windowFrames - slot,
                                          start + reference.stretchFrames + slot));
  }

  // The listener, fed in blocks of a size drawn from the trial's seed.
  std::mt19937_64 rng(setup.seed * 7919u + static_cast<uint64_t>(trial));
  Listener listener;
  openListener(listener, mics, setup.rate, params);
  listener.scan.gate.coherentContrast = gCoherent;
  listener.scan.gate.incoherentContrast = gIncoherent;
  listener.scan.gate.twoStage = !gSingleStage;
  listener.scan.gate.coarseMargin = gMargin;
  listener.scan.furtherScore = gFurther;
  if (gDataFloor) listener.scan.gate.wideFloor = false;
  std::vector<ScanHit> heard;
  for (int64_t at = 0; at < count;) {
    const int64_t block = std::min<int64_t>(count - at, 1 + static_cast<int64_t>(rng() % 9000));
    feedListener(listener, frames.data() + at * mics, block, heard);
    at += block;
  }
  closeListener(listener, heard);

  std::lock_guard<std::mutex> lock(mutex);
  ++cell.trials;
  cell.weakest = std::min(cell.weakest, weakest);
  cell.coarsest = std::min(cell.coarsest, coarsest);
  cell.missed += missed;
  cell.stretches += listener.scan.stretchCount;
  cell.opened += listener.scan.stretchCount - listener.scan.stretchesGated;
  if (!sameHits(expected, heard)) ++cell.differ;
  if (anyLost(expected, heard)) ++cell.lost;
  if (anyWrong(expected, sent) || anyWrong(heard, sent)) ++cell.wrong;
  if (!expected.empty()) ++cell.decoded;
}

Cell runCell(const Setup& setup) {
  Cell cell;
  std::mutex mutex;
  std::atomic<int> next{0};
  auto worker = [&] {
    for (int t = next++; t < setup.trials; t = next++) runTrialPair(setup, t, cell, mutex);
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < std::max(1, setup.threads); ++i) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  return cell;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"What the listener's gate lets through, on the robustness trials"};
  Setup base;
  base.trials = 40;
  app.add_option("--trials", base.trials, "Trials per cell")->check(CLI::Range(1, 100000));
  app.add_option("--seed", base.seed, "Seed of trial 0");
  app.add_option("--threads", base.threads, "Trials side by side")->check(CLI::Range(1, 64));
  app.add_option("--coherent", gCoherent, "The gate's coherent contrast");
  app.add_option("--incoherent", gIncoherent, "The gate's incoherent contrast");
  app.add_option("--further", gFurther,
                 "The gate score from which a stretch runs the attempts after the first pass");
  app.add_flag("--data-floor", gDataFloor,
               "The listener's gate with the data tones' floor (the reference scan keeps the "
               "wider one for its half-hop stretches)");
  app.add_flag("--single-stage", gSingleStage,
               "The gate as one stage: the exact recurrence on every block");
  app.add_option("--margin", gMargin, "The first stage's thresholds over the exact ones")
      ->check(CLI::Range(0.1, 1.0));
  std::string only;
  app.add_option("--only", only, "Only the columns whose title holds this text");
  CLI11_PARSE(app, argc, argv);

  using Sound = ChannelSettings::Sound;
  struct Column {
    const char* title;
    std::function<void(Setup&)> apply;
  };
  // The impairments of the robustness tables, each at the edge the whole
  // buffer still decodes at (the lowest SNR of the table, the widest scale
  // and clock offset) and the inputs that hold no beacon.
  const Column columns[] = {
      {"white, the table's lowest SNR", [](Setup& s) { s.channel.snrDb = lowestTableSnr(s.mode); }},
      {"white, 2 dB below the table's lowest SNR",
       [](Setup& s) { s.channel.snrDb = lowestTableSnr(s.mode) - 2; }},
      {"interferer +30 dB, the table's lowest SNR",
       [](Setup& s) {
         s.channel.snrDb = lowestTableSnr(s.mode);
         s.channel.interfererHz = 1000.0;
         s.channel.interfererDb = 30.0;
       }},
      {"pink 0 dB",
       [](Setup& s) {
         s.channel.snrDb = 0;
         s.channel.pink = true;
       }},
      {"speech x16 clipped 0 dB", [](Setup& s) { s.channel.sound = Sound::kClippedSpeech; }},
      {"chords 0 dB", [](Setup& s) { s.channel.sound = Sound::kChords; }},
      {"scale 1.004", [](Setup& s) { s.channel.dopplerScale = 1.004; }},
      {"scale 0.992, --doppler",
       [](Setup& s) {
         s.channel.dopplerScale = 0.992;
         s.dopplerSearch = true;
       }},
      {"clock +5000 ppm", [](Setup& s) { s.channel.clockPpm = 5000; }},
      {"no beacon: white", [](Setup& s) { s.input = Input::kWhiteNoise; }},
      // As a listener hears it: the share of stretches opened is the noise's
      // pass rate (short recordings end in a stretch decoded whatever).
      {"no beacon: 20 s of white",
       [](Setup& s) {
         s.input = Input::kWhiteNoise;
         s.channel.seconds = 20.0;
       }},
      {"no beacon: speech", [](Setup& s) { s.input = Input::kSpeech; }},
      {"no beacon: chords", [](Setup& s) { s.input = Input::kChords; }},
  };
  std::printf(
      "| mode | rate | mics | column | decoded | weakest | opened | differ | lost | wrong | stage "
      "1 "
      "| missed |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  const std::pair<int, int> rows[] = {{0, 48000}, {1, 48000}, {2, 48000}, {3, 96000}};
  for (const auto& [mode, rate] : rows) {
    for (const int mics : {1, 2}) {
      for (const Column& c : columns) {
        if (std::string(c.title).find(only) == std::string::npos) continue;
        Setup s = base;
        s.mode = mode;
        s.rate = rate;
        s.channel.microphones = mics;
        s.channel.highBand = mode == 3;
        s.channel.snrDb = 20.0;
        c.apply(s);
        const Cell cell = runCell(s);
        std::printf(
            "| %d | %d | %d | %s | %d / %d | %.2f | %.1f %% | %d | %d | %d | %.2f | %lld |\n", mode,
            rate, mics, c.title, cell.decoded, cell.trials, cell.weakest,
            100.0 * cell.opened / std::max<int64_t>(1, cell.stretches), cell.differ, cell.lost,
            cell.wrong, cell.coarsest, static_cast<long long>(cell.missed));
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
