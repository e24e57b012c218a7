// The receiving exports: record from a capture endpoint and decode.
// RecordDecodeBeacon through the host's backend (platform.h: systemBackend,
// ALSA where no server answers); RecordDecodeBeaconFrom, whose input names
// and report are the server's, through chosenBackend (no fallback).
#include <cstdio>
#include <string>

#include "capture/capture.h"
#include "capture/live.h"
#include "capture/platform/os.h"
#include "capture/platform/platform.h"
#include "messages/messages.h"
#include "tonebeacon.h"

// Leaves out the two last arguments that RecordDecodeBeaconFrom passes, the observer and the input
// name, so their defaults apply.
extern "C" TONEBEACON_EXPORT int RecordDecodeBeacon(
    float duration1, float duration2, unsigned char* micMuted, int mode, int clientVersion,
    int* sampleRate, int* payloadBits, int* channelCount, unsigned char* payload,
    unsigned char* decodeFailed, unsigned char dopplerSearch, float* speed, double* levelDb) {
  return tonebeacon::recordDecodeBeacon(
      tonebeacon::platform::systemBackend(), duration1, duration2, micMuted, mode, clientVersion,
      sampleRate, payloadBits, channelCount, payload, decodeFailed, dopplerSearch, speed, levelDb);
}

extern "C" TONEBEACON_EXPORT int RecordDecodeBeaconFrom(
    const char* input, float duration1, float duration2, unsigned char* micMuted, int mode,
    int clientVersion, int* sampleRate, int* payloadBits, int* channelCount, unsigned char* payload,
    unsigned char* decodeFailed, unsigned char dopplerSearch, float* speed, double* levelDb,
    TonebeaconCaptureReport* report) {
  using namespace tonebeacon;
  // A std::string cannot be built from a null pointer, so a missing input becomes the empty name.
  const std::string name = input != nullptr ? input : "";
  // With no report there is nothing to observe or collect, so the message stream is not switched.
  if (report == nullptr) {
    return recordDecodeBeacon(platform::chosenBackend(), duration1, duration2, micMuted, mode,
                              clientVersion, sampleRate, payloadBits, channelCount, payload,
                              decodeFailed, dopplerSearch, speed, levelDb, nullptr, name);
  }
  *report = TonebeaconCaptureReport{};
  // Tells at the end whether the observer ran at all; if it did not, the zeroed report has no
  // cause of its own.
  bool seen = false;
  // Refers to seen and report on this call's stack, so it must not be used once the call returns.
  const CaptureObserver observer = [report, &seen](const AudioCapture& c) {
    seen = true;
    report->cause = tonebeacon::reportedCause(captureCause(c));
    report->framesReceived = static_cast<int>(framesReceived(c));
    report->framesAsked = static_cast<int>(framesAsked(c));
    report->stallLimitMs = static_cast<int>(c.stallLimitMs);
    report->muted = c.micMuted != 0 ? 1 : 0;
    // The first failed stage wins, in the order set-up, capture, start: with a good initResult and
    // a failed read, the read's code is reported. If none failed, startResult is picked and
    // errorCode becomes 0.
    const platform::HResult code = platform::failed(c.initResult)      ? c.initResult
                                   : platform::failed(c.captureResult) ? c.captureResult
                                                                       : c.startResult;
    report->errorCode = platform::failed(code) ? static_cast<unsigned>(code) : 0u;
  };
  // The lines go into the report, the last byte kept for the NUL.
  std::FILE* lines = os::openTextBuffer(report->messages, sizeof report->messages);
  std::FILE* before = messageStream();
  // If the text buffer could not be opened, messages keep going where they went before.
  setMessageStream(lines != nullptr ? lines : before);
  const int result =
      recordDecodeBeacon(platform::chosenBackend(), duration1, duration2, micMuted, mode,
                         clientVersion, sampleRate, payloadBits, channelCount, payload,
                         decodeFailed, dopplerSearch, speed, levelDb, &observer, name);
  // Switched back before the buffer is closed, so that no message can reach a closed stream. A
  // stream that was stdout is put back as null, not as a pointer.
  setMessageStream(before == stdout ? nullptr : before);
  if (lines != nullptr) os::closeTextBuffer(lines, report->messages, sizeof report->messages);
  report->messages[sizeof report->messages - 1] = '\0';
  // No capture thread could be made: nothing was set up.
  if (!seen && result == kResultNoAudio) report->cause = kCaptureSetupFailed;
  return result;
}
