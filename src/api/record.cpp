// The receiving export: records from the system's capture endpoint through
// PulseAudio (or PipeWire) and decodes.
#include <cstdio>
#include <string>

#include "capture/capture.h"
#include "capture/platform/pulse.h"
#include "messages/messages.h"
#include "tonebeacon.h"

extern "C" TONEBEACON_EXPORT int RecordDecodeBeacon(
    float duration1, float duration2, unsigned char* micMuted, int mode, int clientVersion,
    int* sampleRate, int* payloadBits, int* channelCount, unsigned char* payload,
    unsigned char* decodeFailed, unsigned char dopplerSearch, float* speed, double* levelDb) {
  return tonebeacon::recordDecodeBeacon(
      tonebeacon::platform::pulseBackend(), duration1, duration2, micMuted, mode, clientVersion,
      sampleRate, payloadBits, channelCount, payload, decodeFailed, dopplerSearch, speed, levelDb);
}

namespace {

int reportedCause(tonebeacon::CaptureCause cause) {
  using tonebeacon::CaptureCause;
  switch (cause) {
    case CaptureCause::kNone: return kCaptureOk;
    case CaptureCause::kNoServer: return kCaptureNoServer;
    case CaptureCause::kNotAnswering: return kCaptureNotAnswering;
    case CaptureCause::kNoInput: return kCaptureNoInput;
    case CaptureCause::kSetupFailed: return kCaptureSetupFailed;
    case CaptureCause::kWentAway: return kCaptureWentAway;
    case CaptureCause::kStalled: return kCaptureStalled;
    case CaptureCause::kShort: return kCaptureShort;
  }
  return kCaptureSetupFailed;
}

}  // namespace

extern "C" TONEBEACON_EXPORT int RecordDecodeBeaconFrom(
    const char* input, float duration1, float duration2, unsigned char* micMuted, int mode,
    int clientVersion, int* sampleRate, int* payloadBits, int* channelCount, unsigned char* payload,
    unsigned char* decodeFailed, unsigned char dopplerSearch, float* speed, double* levelDb,
    TonebeaconCaptureReport* report) {
  using namespace tonebeacon;
  const std::string name = input != nullptr ? input : "";
  if (report == nullptr) {
    return recordDecodeBeacon(platform::pulseBackend(), duration1, duration2, micMuted, mode,
                              clientVersion, sampleRate, payloadBits, channelCount, payload,
                              decodeFailed, dopplerSearch, speed, levelDb, nullptr, name);
  }
  *report = TonebeaconCaptureReport{};
  bool seen = false;
  const CaptureObserver observer = [report, &seen](const AudioCapture& c) {
    seen = true;
    report->cause = reportedCause(captureCause(c));
    report->framesReceived = static_cast<int>(framesReceived(c));
    report->framesAsked = static_cast<int>(framesAsked(c));
    report->stallLimitMs = static_cast<int>(c.stallLimitMs);
    report->muted = c.micMuted != 0 ? 1 : 0;
    const platform::HResult code = platform::failed(c.initResult)      ? c.initResult
                                   : platform::failed(c.captureResult) ? c.captureResult
                                                                       : c.startResult;
    report->errorCode = platform::failed(code) ? static_cast<unsigned>(code) : 0u;
  };
  // The lines go into the report: fmemopen keeps the last byte for the NUL.
  std::FILE* lines = fmemopen(report->messages, sizeof report->messages, "w");
  if (lines != nullptr) std::setvbuf(lines, nullptr, _IONBF, 0);
  std::FILE* before = messageStream();
  setMessageStream(lines != nullptr ? lines : before);
  const int result =
      recordDecodeBeacon(platform::pulseBackend(), duration1, duration2, micMuted, mode,
                         clientVersion, sampleRate, payloadBits, channelCount, payload,
                         decodeFailed, dopplerSearch, speed, levelDb, &observer, name);
  setMessageStream(before == stdout ? nullptr : before);
  if (lines != nullptr) std::fclose(lines);
  report->messages[sizeof report->messages - 1] = '\0';
  // No capture thread could be made: nothing was set up.
  if (!seen && result == kResultNoAudio) report->cause = kCaptureSetupFailed;
  return result;
}
