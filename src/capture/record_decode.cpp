// The record-and-decode flow: the caller's side of a recording (threads,
// events, stream start) and the hand-over of the frames to the receive flow.
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "capture/capture.h"
#include "messages/messages.h"
#include "rx/receive.h"
#include "tonebeacon.h"

namespace tonebeacon {

using namespace platform;

namespace {

// Frames per channel the loader reads: totalMs × 0.001 × rate in double
// precision, left to right, truncated toward zero.
int32_t loaderSampleCount(int32_t totalMs, int32_t rate) {
  const double count = totalMs * 0.001 * rate;
  if (!(count < 2147483647.0)) return std::numeric_limits<int32_t>::max();
  if (count <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(count);
}

// Stops the capture thread and releases the record on every way out.
struct CaptureGuard {
  std::unique_ptr<AudioCapture>& capture;
  ~CaptureGuard() { releaseCapture(capture); }
};

// What the call reports, staged so that a call abandoned for lack of memory
// leaves the caller's values alone.
struct Staged {
  unsigned char micMuted = 0;
  int sampleRate = 0;
  int channelCount = 0;
  unsigned char payload[64] = {};
  unsigned char decodeFailed = 0;
  float speed = 0.0f;
  double levelDb = 0.0;
};

int runFlow(AudioBackend& backend, float duration1, float duration2, int mode, int clientVersion,
            int payloadBits, unsigned char dopplerSearch, bool wantLevel,
            const CaptureObserver* observer, const std::string& input, Staged& out) {
  const Deadline start = Clock::now();
  std::unique_ptr<AudioCapture> capture = std::make_unique<AudioCapture>();
  CaptureGuard guard{capture};
  AudioCapture& c = *capture;
  c.backend = &backend;
  c.formatAttempts = 2;
  c.durationMs1 = durationMilliseconds(duration1);
  c.durationMs2 = durationMilliseconds(duration2);
  c.clientVersion = clientVersion;
  c.micMuted = out.micMuted;
  c.totalMs = c.durationMs1 + c.durationMs2;
  c.deviceIndex = -1;
  c.captureDone.store(0);
  c.input = input;
  c.deadline = captureDeadline(start, c.totalMs);
  c.setupDeadline = setupDeadline(start, c.totalMs);
  c.startEvent = std::make_shared<AutoResetEvent>();
  c.finishedEvent = std::make_shared<AutoResetEvent>();
  c.initDoneEvent = std::make_shared<AutoResetEvent>();

  AudioCapture* record = &c;
  c.captureThread = backend.startThread([record] { captureThreadMain(*record); });
  const bool initSignalled = c.initDoneEvent->waitUntil(c.setupDeadline);
  c.bytesWritten = 0;
  c.captureDone.store(0);

  // The caller's own look at the endpoints, released right after counting.
  size_t count = 0;
  HResult hr = joinApartment(Apartment::kMultiThreaded);
  if (!failed(hr)) {
    c.apartmentJoined = true;
    std::unique_ptr<AudioSession> session;
    std::vector<Endpoint> endpoints;
    hr = backend.connect(c.setupDeadline, session);
    if (!failed(hr)) hr = session->listEndpoints(c.setupDeadline, endpoints);
    count = endpoints.size();
  }
  if (failed(hr)) {
    printRecordFailure(static_cast<uint32_t>(hr));
  } else if (count != 0 && initSignalled && !failed(c.initResult) && c.totalMs > 0 && c.stream) {
    hr = c.session->startCapture(*c.stream, c.setupDeadline);
    c.startResult = hr;
    if (failed(hr)) {
      printRecordFailure(static_cast<uint32_t>(hr));
    } else {
      c.started = true;
      c.startEvent->signal();
    }
  }
  // Only a started stream has anything to wait for.
  if (c.started) c.finishedEvent->waitUntil(c.deadline);
  // From here on the record is the caller's alone.
  stopCaptureThread(c);
  if (observer != nullptr && *observer) (*observer)(c);
  if (c.outOfMemory) throw std::bad_alloc();
  if (c.started && framesReceived(c) < framesAsked(c)) {
    printShortRecording(framesReceived(c), framesAsked(c));
  }

  out.channelCount = c.channelCount;
  out.micMuted = c.micMuted;
  const int32_t rate = c.sampleRate;
  const int32_t totalMs = c.totalMs;
  if (rate == -1) {
    out.sampleRate = -1;
    return kResultOk;
  }
  if (payloadBits == 0 && !c.buffer) {
    // Nothing was recorded (no server, a stream that could not be set up):
    // a failure, as for any other length, not "the call did its work".
    out.sampleRate = 0;
    out.channelCount = 0;
    out.decodeFailed = 1;
    return kResultNoAudio;
  }
  if (payloadBits == 0) {
    // Nothing is decoded; an empty codec has no level.
    if (out.decodeFailed != 0 && wantLevel) out.levelDb = std::numeric_limits<double>::quiet_NaN();
    return kResultOk;
  }

  // The buffer outlives the record (released now, so the endpoint is free
  // while the flow decodes) until the receive flow has converted it.
  const int32_t channels = out.channelCount;
  std::unique_ptr<uint8_t[]> frames = std::move(c.buffer);
  const int64_t bufferBytes = c.byteCount;
  releaseCapture(capture);
  int32_t frameCount = 0;
  if (frames) {
    const int32_t sampleCount = loaderSampleCount(totalMs, rate);
    printRecordingShape(rate, channels, sampleCount);
    // The capture size comes from the same span and rate, so the buffer
    // holds sampleCount frames; never read past it whatever the record says.
    const int64_t held = channels > 0 ? bufferBytes / (2 * int64_t{channels}) : 0;
    frameCount = static_cast<int32_t>(sampleCount < held ? sampleCount : held);
  }

  ReceiveParams params;
  params.payloadBits = static_cast<uint32_t>(payloadBits);
  params.mode = mode;
  params.dopplerSearch = dopplerSearch != 0;
  ReceiveOutputs results;
  results.payload = out.payload;
  results.decodeFailed = &out.decodeFailed;
  results.speed = &out.speed;
  results.levelDb = wantLevel ? &out.levelDb : nullptr;
  const int result = runReceiveFlow(frames.get(), frameCount, channels, rate, params, results);
  out.sampleRate = results.sampleRate;
  out.channelCount = results.channelCount;
  return result;
}

}  // namespace

int recordDecodeBeacon(AudioBackend& backend, float duration1, float duration2,
                       unsigned char* micMuted, int mode, int clientVersion, int* sampleRate,
                       int* payloadBits, int* channelCount, unsigned char* payload,
                       unsigned char* decodeFailed, unsigned char dopplerSearch, float* speed,
                       double* levelDb, const CaptureObserver* observer, const std::string& input) {
  if (micMuted == nullptr || sampleRate == nullptr || payloadBits == nullptr ||
      channelCount == nullptr || payload == nullptr || decodeFailed == nullptr ||
      speed == nullptr) {
    return kResultInvalidArgument;
  }
  try {
    Staged out;
    out.micMuted = *micMuted;
    out.sampleRate = *sampleRate;
    out.channelCount = *channelCount;
    std::memcpy(out.payload, payload, sizeof out.payload);
    out.decodeFailed = *decodeFailed;
    out.speed = *speed;
    if (levelDb != nullptr) out.levelDb = *levelDb;
    const int result = runFlow(backend, duration1, duration2, mode, clientVersion, *payloadBits,
                               dopplerSearch, levelDb != nullptr, observer, input, out);
    *micMuted = out.micMuted;
    *sampleRate = out.sampleRate;
    *channelCount = out.channelCount;
    std::memcpy(payload, out.payload, sizeof out.payload);
    *decodeFailed = out.decodeFailed;
    *speed = out.speed;
    if (levelDb != nullptr) *levelDb = out.levelDb;
    return result;
  } catch (const std::bad_alloc&) {
    return kResultOutOfMemory;
  } catch (...) {
    // A thread or lock the system refused: nothing was recorded.
    *channelCount = 0;
    *sampleRate = 0;
    *decodeFailed = 1;
    return kResultNoAudio;
  }
}

}  // namespace tonebeacon
