// Outages of the sound server for the commands that run for months.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cli/commands.h"

namespace tonebeacon::cli {

namespace {

constexpr int kFirstBackoffMs = 100;
constexpr int kLongestBackoffMs = 1000;
constexpr int kSignalCheckMs = 20;  // how late a pause notices a signal

}  // namespace

void Outage::begin(const std::string& cause, const char* then) {
  if (!active_) {
    std::fprintf(stderr, "tonebeacon: %s; %s\n", cause.c_str(), then);
    std::fflush(stderr);
  }
  active_ = true;
}

void Outage::end(const char* what) {
  if (active_) {
    std::fprintf(stderr, "tonebeacon: the sound server is back; %s\n", what);
    std::fflush(stderr);
  }
  active_ = false;
  backoffMs_ = kFirstBackoffMs;
}

void Outage::pause(const volatile std::sig_atomic_t& stop) {
  for (int waited = 0; waited < backoffMs_ && stop == 0; waited += kSignalCheckMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSignalCheckMs));
  }
  backoffMs_ = std::min(kLongestBackoffMs, backoffMs_ * 2);
}

}  // namespace tonebeacon::cli
