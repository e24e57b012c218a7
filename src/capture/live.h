// A capture stream held open: frames read on the caller's thread as they
// come, for as long as the caller listens. `tonebeacon listen --watch` and
// the capture exports (CaptureOpen, CaptureRead, CaptureClose) read through
// it. The input is chosen as a recording chooses it (listCaptureEndpoints);
// the stream is the unprocessed 16-bit one at the input's own rate and
// channel count, shared with other programs. It ends when the stream breaks
// (the server or the device went away) or when no frame came for the stall
// limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/platform/platform.h"
#include "tonebeacon.h"

namespace tonebeacon {

struct LiveCapture {
  std::unique_ptr<platform::AudioSession> session;
  std::unique_ptr<platform::CaptureStream> stream;
  std::string id;            // the input
  int32_t rate = 0;          // Hz
  int32_t channels = 0;      // interleaved samples per frame
  int64_t stallLimitMs = 0;  // stallLimitMs() of the source's latency
  bool muted = false;        // found muted and left so
  int64_t framesReceived = 0;
  platform::Deadline lastFrameAt;  // the start, then the last packet with frames
};

// Why a live stream could not open or ended, and the sound system's code.
struct LiveStatus {
  CaptureCause cause = CaptureCause::kNone;
  platform::HResult result = platform::kSOk;  // the failure's code; kSOk when none
  bool noEndpoint = false;                    // the server has no capture endpoint at all
};

// Chooses the input (input empty: the backend's own setting, else the last
// digital one, else the default one), unmutes it when unmute (else a muted
// one is left so and in.muted says it), opens and starts the stream. False
// with status set when it cannot: kNoInput for a name that matches nothing,
// kNoServer, kNotAnswering (no answer in time: listing the inputs waits 3 s,
// the stream's set-up kSetupLimitMs more), kSetupFailed;
// noEndpoint (cause kNone) when there is no input at all.
bool openLiveCapture(platform::AudioBackend& backend, const std::string& input, bool unmute,
                     LiveCapture& in, LiveStatus& status);

// Reads one packet, waiting for it at most until wait, and appends its
// frames (in.channels samples each; a silent packet as zeros) to frames.
// True while the stream runs (nothing appended when no packet came); false
// when it ended: status kWentAway with the read's code, or kStalled when no
// frame came for the stall limit.
bool readLiveCapture(LiveCapture& in, platform::Deadline wait, std::vector<int16_t>& frames,
                     LiveStatus& status);

// The capture exports on a backend (the exports run them on chosenBackend);
// same arguments and results as CaptureOpen and CaptureRead.
int captureOpen(platform::AudioBackend& backend, const char* input, unsigned char unmute,
                TonebeaconCapture** capture, int* sampleRate, int* channelCount,
                TonebeaconCaptureReport* report);
int captureRead(TonebeaconCapture* capture, short* frames, int frameCapacity, int waitMs,
                int* frameCount, TonebeaconCaptureReport* report);
void captureClose(TonebeaconCapture* capture);

// The report's cause code (kCapture*) of a capture's outcome.
int reportedCause(CaptureCause cause);

}  // namespace tonebeacon
