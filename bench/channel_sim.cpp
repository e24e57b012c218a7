// channel_sim: how robustly beacons decode through a simulated acoustic
// channel. Each trial synthesizes a beacon for a random code, loops it at a
// random phase through the channel of acoustic_channel.h (both loudspeakers
// into every microphone, white noise at a full-band SNR, a Doppler scale, a
// sample-clock offset, an out-of-band interferer, 16-bit recording) and
// decodes it with DecodeBeaconBuffer. Trial t of every setting uses seed
// seed + t, so settings differ only in the setting.
//
//   channel_sim --mode 0 --snr 0,-5,-10 --doppler 1,1.002 --ppm 0,500
//   channel_sim --table        (the README's robustness table)
//   channel_sim --mics 1 --trials 20 --sweep   (decodes per half dB of SNR)
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acoustic_channel.h"
#include "tonebeacon.h"

namespace {

using namespace tonebeacon;

struct Setup {
  int rate = 48000;
  int mode = 0;
  unsigned bits = 20;
  int trials = 100;
  int threads = 4;
  unsigned seed = 1;
  bool dopplerSearch = false;
  sim::ChannelSettings channel;
};

struct Outcome {
  int decoded = 0;  // right code, decodeFailed 0
  int wrong = 0;    // decodeFailed 0 with another payload
  int trials = 0;
};

bool runTrial(const Setup& setup, int trial, bool& wrong) {
  std::mt19937_64 rng(static_cast<uint64_t>(setup.seed) + static_cast<uint64_t>(trial));
  const std::string code = sim::randomCode(setup.bits, rng);
  const sim::Beacon beacon = sim::makeBeacon(setup.rate, setup.bits, setup.mode, code);
  if (beacon.left.empty()) return false;
  int32_t frameCount = 0;
  const std::vector<int16_t> frames = sim::recordBeacon(beacon, setup.channel, rng, frameCount);
  unsigned char payload[64] = {};
  unsigned char decodeFailed = 1;
  float speed = 0.0f;
  double levelDb = 0.0;
  const int result =
      DecodeBeaconBuffer(frames.data(), frameCount, setup.channel.microphones, setup.rate,
                         static_cast<int>(setup.bits), setup.mode, setup.dopplerSearch ? 1 : 0,
                         payload, &decodeFailed, &speed, &levelDb);
  if (result != kResultOk || decodeFailed != 0) return false;
  const std::string expected = sim::expectedPayload(setup.bits, code);
  const bool right = std::memcmp(payload, expected.data(), expected.size()) == 0;
  wrong = !right;
  return right;
}

// Every exported call keeps its coding parameters per thread, so trials run
// side by side.
Outcome runSetting(const Setup& setup) {
  std::atomic<int> next{0}, decoded{0}, wrong{0};
  auto worker = [&] {
    for (int t = next++; t < setup.trials; t = next++) {
      bool isWrong = false;
      if (runTrial(setup, t, isWrong)) ++decoded;
      if (isWrong) ++wrong;
    }
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < std::max(1, setup.threads); ++i) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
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
    const double scaleOff = scaleTolerance(s, false, 0.0002);
    const double scaleOn = scaleTolerance(s, true, 0.0002);
    const double ppm = clockTolerance(s, 50.0);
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
  bool table = false;
  bool sweep = false;
  CLI::App app{"Decode rate of beacons through a simulated acoustic channel", "channel_sim"};
  app.add_option("--rate", setup.rate, "Sample rate in Hz");
  app.add_option("--mode", setup.mode, "Mode 0..3");
  app.add_option("--bits", setup.bits, "Payload length in bits");
  app.add_option("--trials", setup.trials, "Seeded trials per setting");
  app.add_option("--threads", setup.threads, "Trials run side by side");
  app.add_option("--seed", setup.seed, "Seed of trial 0");
  app.add_option("--mics", setup.channel.microphones, "Microphones (recorded channels)");
  app.add_option("--seconds", setup.channel.seconds, "Recording length (0: 1.5 beacons)");
  app.add_option("--snr", snrs, "Full-band SNRs in dB, comma-separated");
  app.add_option("--doppler", dopplers, "Doppler time scales, comma-separated");
  app.add_option("--ppm", ppms, "Recorder clock offsets in ppm, comma-separated");
  app.add_option("--interferer-hz", setup.channel.interfererHz, "Out-of-band sine (0: none)");
  app.add_option("--interferer-db", setup.channel.interfererDb, "Its power over the beacon's");
  app.add_flag("--loopback", setup.channel.loopback, "Channel m records loudspeaker m alone");
  app.add_flag("--search", setup.dopplerSearch, "Let the decoder search for a Doppler shift");
  app.add_flag("--table", table, "Print the robustness table (20-bit codes)");
  app.add_flag("--sweep", sweep, "Decodes per half dB of SNR from 0 dB down");
  CLI11_PARSE(app, argc, argv);

  if (table) {
    setup.bits = 20;
    printTable(setup);
    return 0;
  }
  if (sweep) {
    printSnrSweep(setup);
    return 0;
  }
  std::printf(
      "rate mode bits mics snr_db doppler ppm interferer_hz interferer_db search "
      "decoded wrong trials\n");
  for (const double snr : parseList(snrs)) {
    for (const double doppler : parseList(dopplers)) {
      for (const double ppm : parseList(ppms)) {
        Setup s = setup;
        s.channel.snrDb = snr;
        s.channel.dopplerScale = doppler;
        s.channel.clockPpm = ppm;
        const Outcome o = runSetting(s);
        std::printf("%d %d %u %d %g %.6g %g %g %g %d %d %d %d\n", s.rate, s.mode, s.bits,
                    s.channel.microphones, snr, doppler, ppm, s.channel.interfererHz,
                    s.channel.interfererDb, s.dopplerSearch ? 1 : 0, o.decoded, o.wrong, o.trials);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
