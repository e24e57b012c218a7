// What the capture tests share: the library's messages collected per test,
// one RecordDecodeBeacon call with recognisable outputs, a look at the
// capture record once its thread has ended, and scripts of one endpoint.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/platform/simulated.h"
#include "messages/messages.h"
#include "tonebeacon.h"

namespace tonebeacon {

// Collects the library's messages for one test.
class Messages {
 public:
  Messages() : file_(std::tmpfile()) { setMessageStream(file_); }
  ~Messages() {
    setMessageStream(nullptr);
    std::fclose(file_);
  }
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) all.append(chunk, n);
    std::fseek(file_, 0, SEEK_END);
    return all;
  }

 private:
  std::FILE* file_;
};

inline int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The three lines before a recording of frames frames goes to the decoder.
inline std::string shapeLines(int rate, int channels, long long frames) {
  return "sampleRates: " + std::to_string(rate) + "\nchannels: " + std::to_string(channels) +
         "\nsampleCount: " + std::to_string(frames) + "\n";
}

// What the capture record held when the capture thread had ended.
struct Snapshot {
  int32_t byteCount = -1;
  int32_t bytesWritten = -1;
  int32_t blockAlign = -1;
  int32_t captureDone = -1;
  int32_t sampleRate = 0;
  int32_t channelCount = 0;
  bool started = false;
  bool hasBuffer = false;
  CaptureCause cause = CaptureCause::kNone;
  int64_t stallLimitMs = 0;
  std::string deviceId;
  std::vector<uint8_t> buffer;
  CaptureObserver observer() {
    return [this](const AudioCapture& c) {
      byteCount = c.byteCount;
      bytesWritten = c.bytesWritten;
      blockAlign = c.blockAlign;
      captureDone = c.captureDone.load();
      sampleRate = c.sampleRate;
      channelCount = c.channelCount;
      started = c.started;
      hasBuffer = c.buffer != nullptr;
      cause = captureCause(c);
      stallLimitMs = c.stallLimitMs;
      deviceId = c.deviceId;
      if (hasBuffer) buffer.assign(c.buffer.get(), c.buffer.get() + c.byteCount);
    };
  }
  int16_t sample(size_t frame, size_t channel) const {
    const size_t at = (frame * static_cast<size_t>(channelCount) + channel) * 2;
    return static_cast<int16_t>(buffer[at] | (buffer[at + 1] << 8));
  }
};

// One RecordDecodeBeacon call with recognisable values in every output, so
// a test sees which ones were written.
struct Call {
  float duration1 = 0.05f;
  float duration2 = 0.05f;
  unsigned char micMuted = 0;
  int mode = 0;
  int clientVersion = 3;
  int sampleRate = 12345;
  int payloadBits = 20;
  int channelCount = 777;
  unsigned char payload[64];
  unsigned char decodeFailed = 0xAA;
  unsigned char dopplerSearch = 0;
  float speed = 9.5f;
  double levelDb = 42.0;
  int result = -99;
  double seconds = 0.0;  // how long the call took
  std::string input;     // the endpoint named; empty: the engine's choice

  Call() { std::memset(payload, 0x5A, sizeof payload); }
  // A call recording duration1 + duration2 s.
  Call(float first, float second) : Call() {
    duration1 = first;
    duration2 = second;
  }

  int run(platform::AudioBackend& backend, const CaptureObserver* observer = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    result = recordDecodeBeacon(backend, duration1, duration2, &micMuted, mode, clientVersion,
                                &sampleRate, &payloadBits, &channelCount, payload, &decodeFailed,
                                dopplerSearch, &speed, &levelDb, observer, input);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
  }
  // The same, with the capture record looked at into snapshot.
  int run(platform::AudioBackend& backend, Snapshot& snapshot) {
    const CaptureObserver observer = snapshot.observer();
    return run(backend, &observer);
  }

  bool payloadUntouched() const {
    for (unsigned char b : payload) {
      if (b != 0x5A) return false;
    }
    return true;
  }
};

inline platform::SimEndpoint endpointWithJack(uint32_t jackType, std::string id) {
  platform::SimEndpoint e;
  e.id = std::move(id);
  e.jackType = jackType;
  return e;
}

inline platform::SimScript oneEndpoint(platform::SimEndpoint endpoint = platform::SimEndpoint{}) {
  platform::SimScript script;
  script.endpoints = {std::move(endpoint)};
  return script;
}

// Every call ends with no capture thread alive and every session and
// stream given back.
inline void expectAllReleased(const platform::SimulatedBackend& sim) {
  EXPECT_EQ(sim.threadsRunning(), 0);
  EXPECT_EQ(sim.openHandles(), 0);
}

}  // namespace tonebeacon
