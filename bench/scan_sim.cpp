// scan_sim: where ScanBeaconBuffer says the beacons of a long recording were
// heard, against where they were placed. Each trial (seed + t) places one
// to three beacons of random codes at random frames in white noise, each
// heard from a random point of its loop for one to four whole periods (a
// third of them one period only), both loudspeakers into every microphone
// at random gains; the SNR is that of each beacon at each microphone
// (full band). Per row of mode, rate and microphones it reports:
//   placed     beacons placed, and how many were heard for one period only
//   found      placed beacons a hit of their code overlaps (one-period ones apart)
//   in a slot  hits of a sent code whose first and last frames both lie
//              within one slot of the placement's (the share, and the worst
//              offset seen, in slots)
//   split      placed beacons heard as more than one hit
//   wrong      hits of a code that was not sent
//
//   scan_sim                        (the table: 0 dB, 100 trials a row)
//   scan_sim --snr -6 --trials 300 --seed 7 --mode 2 --mics 2 --show
//   scan_sim --reference   (the scan as it was: every stretch through the whole flow)
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsp/pool.h"
#include "rx/scan.h"
#include "testsupport/acoustic_channel.h"
#include "testsupport/codes.h"
#include "tonebeacon.h"

namespace {

using namespace tonebeacon;
using namespace tonebeacon::sim;

// The scan as it was before the shared conditioning (--reference).
bool gReference = false;
bool gShow = false;  // every hit more than a slot off, on standard error

struct Row {
  int mode = 0;
  int rate = 48000;
  int mics = 2;
  unsigned bits = 20;
};

struct Cell {
  int placed = 0, placedOnce = 0, found = 0, foundOnce = 0, split = 0, wrong = 0;
  int hits = 0, inSlot = 0;
  double worstSlots = 0.0;
  int trials = 0;
};

struct Placement {
  std::string payload;  // as the scan writes it
  int64_t first = 0, last = 0;
  int periods = 0;
};

void runTrial(const Row& row, double snrDb, unsigned seed, int trial, Cell& cell,
              std::mutex& mutex) {
  std::mt19937_64 rng(seed + static_cast<unsigned>(trial));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int count = 1 + static_cast<int>(rng() % 3);
  std::vector<Beacon> beacons;
  std::vector<Placement> placed;
  int64_t at = static_cast<int64_t>((0.5 + 1.5 * unit(rng)) * row.rate);
  std::vector<std::string> codes;
  for (int b = 0; b < count; ++b) {
    std::string code;
    do {
      code = randomCode(row.bits, rng);
    } while (std::find(codes.begin(), codes.end(), code) != codes.end());
    codes.push_back(code);
    beacons.push_back(makeBeacon(row.rate, row.bits, row.mode, code));
    if (beacons.back().left.empty()) return;
    const int64_t period = static_cast<int64_t>(beacons.back().left.size());
    Placement p;
    p.payload = expectedPayload(row.bits, code);
    p.periods = rng() % 3 == 0 ? 1 : 2 + static_cast<int>(rng() % 3);
    p.first = at;
    p.last = at + p.periods * period - 1;
    placed.push_back(p);
    at = p.last + 1 + static_cast<int64_t>((0.5 + 2.5 * unit(rng)) * row.rate);
  }
  const int64_t frames = at;
  const int mics = row.mics;
  std::vector<double> mix(static_cast<size_t>(frames) * mics, 0.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  // Per microphone, the noise the loudest beacon's SNR asks for.
  std::vector<double> sigma(mics, 0.0);
  for (int b = 0; b < count; ++b) {
    const Beacon& beacon = beacons[b];
    const Placement& p = placed[b];
    const int64_t period = static_cast<int64_t>(beacon.left.size());
    const int64_t phase = static_cast<int64_t>(unit(rng) * period);
    for (int m = 0; m < mics; ++m) {
      const double gl = 0.3 + 0.7 * unit(rng);
      const double gr = 0.3 + 0.7 * unit(rng);
      double power = 0.0;
      for (int64_t i = 0; i < period; ++i) {
        const double v = gl * beacon.left[i] + gr * beacon.right[i];
        power += v * v;
      }
      power /= static_cast<double>(period);
      sigma[m] = std::max(sigma[m], std::sqrt(power / std::pow(10.0, snrDb / 10.0)));
      for (int64_t t = p.first; t <= p.last; ++t) {
        const int64_t j = (t - p.first + phase) % period;
        mix[t * mics + m] += gl * beacon.left[j] + gr * beacon.right[j];
      }
    }
  }
  for (int64_t t = 0; t < frames; ++t) {
    for (int m = 0; m < mics; ++m) mix[t * mics + m] += sigma[m] * gauss(rng);
  }
  double peak = 0.0;
  for (double v : mix) peak = std::max(peak, std::fabs(v));
  std::vector<short> recording(mix.size());
  for (size_t i = 0; i < mix.size(); ++i) {
    const double v = std::nearbyint(mix[i] / peak * 0.5 * 32768.0);
    recording[i] = static_cast<short>(std::clamp(v, -32768.0, 32767.0));
  }
  std::vector<TonebeaconHit> hits(16);
  int hitCount = 0;
  ReceiveParams params;
  params.payloadBits = row.bits;
  params.mode = row.mode;
  ScanState scan;
  beginScan(scan, mics, row.rate, params);
  const double slot = scan.slotFrames;
  if (gReference) {
    // Every stretch through the whole receive flow on its own frames.
    scan.shared = false;
    scan.gated = false;
    feedScan(scan, recording.data(), frames);
    std::vector<ScanHit> found;
    finishScan(scan, found);
    hitCount = static_cast<int>(found.size());
    for (int i = 0; i < std::min<int>(hitCount, 16); ++i) {
      std::memcpy(hits[i].payload, found[i].payload, sizeof hits[i].payload);
      hits[i].firstFrame = static_cast<int>(found[i].firstFrame);
      hits[i].lastFrame = static_cast<int>(found[i].lastFrame);
    }
  } else {
    ScanBeaconBuffer(recording.data(), static_cast<int>(frames), mics, row.rate, row.bits, row.mode,
                     0, hits.data(), static_cast<int>(hits.size()), &hitCount);
  }
  hits.resize(static_cast<size_t>(std::min<int>(hitCount, 16)));

  Cell local;
  local.trials = 1;
  for (const Placement& p : placed) {
    ++local.placed;
    if (p.periods == 1) ++local.placedOnce;
    int heard = 0;
    for (const TonebeaconHit& h : hits) {
      if (std::memcmp(h.payload, p.payload.data(), p.payload.size()) != 0) continue;
      if (h.lastFrame < p.first || h.firstFrame > p.last) continue;
      ++heard;
    }
    if (heard > 0) {
      ++local.found;
      if (p.periods == 1) ++local.foundOnce;
    }
    if (heard > 1) ++local.split;
  }
  for (const TonebeaconHit& h : hits) {
    const Placement* match = nullptr;
    for (const Placement& p : placed) {
      if (std::memcmp(h.payload, p.payload.data(), p.payload.size()) == 0) match = &p;
    }
    if (match == nullptr) {
      if (gShow) {
        std::fprintf(stderr, "mode %d mics %d trial %d: wrong code heard %d..%d;", row.mode,
                     row.mics, trial, h.firstFrame, h.lastFrame);
        for (const Placement& p : placed)
          std::fprintf(stderr, " placed %lld..%lld", static_cast<long long>(p.first),
                       static_cast<long long>(p.last));
        std::fprintf(stderr, "\n");
      }
      ++local.wrong;
      continue;
    }
    ++local.hits;
    const double off = std::max(std::fabs(static_cast<double>(h.firstFrame - match->first)),
                                std::fabs(static_cast<double>(h.lastFrame - match->last)));
    if (off <= slot) ++local.inSlot;
    if (off > slot && gShow)
      std::fprintf(
          stderr,
          "mode %d mics %d trial %d: placed %lld..%lld (%d periods), heard %d..%d (slot %.0f)\n",
          row.mode, row.mics, trial, static_cast<long long>(match->first),
          static_cast<long long>(match->last), match->periods, h.firstFrame, h.lastFrame, slot);
    local.worstSlots = std::max(local.worstSlots, off / slot);
  }
  std::lock_guard<std::mutex> lock(mutex);
  cell.placed += local.placed;
  cell.placedOnce += local.placedOnce;
  cell.found += local.found;
  cell.foundOnce += local.foundOnce;
  cell.split += local.split;
  cell.wrong += local.wrong;
  cell.hits += local.hits;
  cell.inSlot += local.inSlot;
  cell.worstSlots = std::max(cell.worstSlots, local.worstSlots);
  cell.trials += local.trials;
}

Cell runRow(const Row& row, double snrDb, unsigned seed, int trials, int threads) {
  Cell cell;
  std::mutex mutex;
  std::atomic<int> next{0};
  auto worker = [&] {
    for (int t = next++; t < trials; t = next++) runTrial(row, snrDb, seed, t, cell, mutex);
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < std::max(1, threads); ++i) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  return cell;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Where the scan says the beacons of a long recording were heard"};
  int trials = 100;
  unsigned seed = 1;
  int threads = 6;
  double snrDb = 0.0;
  app.add_option("--trials", trials, "Trials per row")->check(CLI::Range(1, 100000));
  app.add_option("--seed", seed, "Seed of trial 0");
  app.add_option("--threads", threads, "Trials side by side")->check(CLI::Range(1, 64));
  app.add_option("--snr", snrDb, "Each beacon's SNR at each microphone, dB (full band)");
  app.add_flag("--reference", gReference,
               "Scan as before the shared conditioning: every stretch decoded, each through the "
               "whole receive flow on its own frames");
  app.add_flag("--show", gShow, "Print every hit more than a slot off");
  int onlyMode = -1, onlyMics = 0;
  app.add_option("--mode", onlyMode, "Only the rows of this mode");
  app.add_option("--mics", onlyMics, "Only the rows of this many microphones");
  CLI11_PARSE(app, argc, argv);
  // Each scan on its trial's thread.
  setThreadLimit(1);
  std::printf(
      "| mode | rate | mics | placed (one period) | found | found, one period | in a slot | "
      "worst | split | wrong |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  const Row rows[] = {{0, 48000, 1}, {0, 48000, 2}, {1, 48000, 1}, {1, 48000, 2},
                      {2, 48000, 1}, {2, 48000, 2}, {3, 96000, 2}, {4, 48000, 2}};
  for (const Row& row : rows) {
    if (onlyMode >= 0 && row.mode != onlyMode) continue;
    if (onlyMics > 0 && row.mics != onlyMics) continue;
    const Cell c = runRow(row, snrDb, seed, trials, threads);
    std::printf(
        "| %d | %d | %d | %d (%d) | %.1f %% | %d / %d | %.1f %% (%d / %d) | %.2f slot | %d | %d "
        "|\n",
        row.mode, row.rate, row.mics, c.placed, c.placedOnce,
        c.placed > 0 ? 100.0 * c.found / c.placed : 0.0, c.foundOnce, c.placedOnce,
        c.hits > 0 ? 100.0 * c.inSlot / c.hits : 0.0, c.inSlot, c.hits, c.worstSlots, c.split,
        c.wrong);
    std::fflush(stdout);
  }
  return 0;
}
