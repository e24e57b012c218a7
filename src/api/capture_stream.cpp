// CaptureOpen, CaptureRead, CaptureClose: a capture stream held open, on the
// backend RecordDecodeBeaconFrom records through (chosenBackend: no fallback).
#include "capture/live.h"
#include "capture/platform/platform.h"
#include "tonebeacon.h"

// Picks the backend at the open alone: CaptureRead and CaptureClose take the handle and name no
// backend. The arguments pass through as they come, and the result code is captureOpen's own.
extern "C" TONEBEACON_EXPORT int CaptureOpen(const char* input, unsigned char unmute,
                                             TonebeaconCapture** capture, int* sampleRate,
                                             int* channelCount, TonebeaconCaptureReport* report) {
  return tonebeacon::captureOpen(tonebeacon::platform::chosenBackend(), input, unmute, capture,
                                 sampleRate, channelCount, report);
}

// Adds no check and no lock: the result, and what is written to frames, frameCount and report,
// come from captureRead.
extern "C" TONEBEACON_EXPORT int CaptureRead(TonebeaconCapture* capture, short* frames,
                                             int frameCapacity, int waitMs, int* frameCount,
                                             TonebeaconCaptureReport* report) {
  return tonebeacon::captureRead(capture, frames, frameCapacity, waitMs, frameCount, report);
}

extern "C" TONEBEACON_EXPORT void CaptureClose(TonebeaconCapture* capture) {
  tonebeacon::captureClose(capture);
}
