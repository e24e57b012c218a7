// Calls RecordDecodeBeacon of the shared library against whatever sound
// server PULSE_SERVER names, checks the result and reports how long each
// call took end to end.
//   e2e_record_decode BITS EXPECTED RATE CHANNELS DURATION1 DURATION2 [CALLS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tonebeacon.h"

// Makes the calls one after another with the same arguments and judges each on its own, so a bad
// call is counted and the rest still run. The exit status sums them up: 0 when no call failed, 1
// when at least one did, 2 when arguments are missing.
int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s BITS EXPECTED RATE CHANNELS DURATION1 DURATION2 [CALLS]\n",
                 argv[0]);
    return 2;
  }
  const int bits = std::atoi(argv[1]);
  const std::string expected = argv[2];
  const int rate = std::atoi(argv[3]);
  const int channels = std::atoi(argv[4]);
  const float duration1 = std::strtof(argv[5], nullptr);
  const float duration2 = std::strtof(argv[6], nullptr);
  const int calls = argc > 7 ? std::atoi(argv[7]) : 1;
  int failures = 0;
  for (int i = 0; i < calls; ++i) {
    unsigned char micMuted = 0;
    int sampleRate = 0;
    // Passed by address like the other results, so each call starts again from BITS.
    int payloadBits = bits;
    int channelCount = 0;
    unsigned char payload[65] = {};
    // Starts as failed, so a call that returns without writing it cannot pass.
    unsigned char decodeFailed = 1;
    float speed = 0.0f;
    double levelDb = 0.0;
    const auto start = std::chrono::steady_clock::now();
    const int result =
        RecordDecodeBeacon(duration1, duration2, &micMuted, 0, 3, &sampleRate, &payloadBits,
                           &channelCount, payload, &decodeFailed, 0, &speed, &levelDb);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Takes as many bytes as EXPECTED has, which must not exceed the 65 of payload: for a
    // 5-character EXPECTED the first 5 are compared and later ones ignored.
    const std::string text(reinterpret_cast<const char*>(payload), expected.size());
    const bool ok = result == kResultOk && decodeFailed == 0 && text == expected &&
                    sampleRate == rate && channelCount == channels;
    // The level is printed only when decoding failed; otherwise "(not written) 0.0" stands in its
    // place.
    std::fprintf(stderr,
                 "RecordDecodeBeacon(%g, %g): result %d, decodeFailed %d, payload \"%s\", %d Hz, "
                 "%d channels, level %s%.1f dB; %.3f s end to end%s\n",
                 static_cast<double>(duration1), static_cast<double>(duration2), result,
                 decodeFailed, text.c_str(), sampleRate, channelCount,
                 decodeFailed != 0 ? "" : "(not written) ", decodeFailed != 0 ? levelDb : 0.0,
                 seconds, ok ? "" : "  <-- unexpected");
    if (!ok) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
