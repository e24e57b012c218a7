// A capture stream held open, and the capture exports on it.
#include "capture/live.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>

namespace tonebeacon {

using namespace platform;

namespace {

// How long one read of a packet waits before the stall limit is looked at again.
constexpr int64_t kPacketWaitMs = 100;
// The longest wait a CaptureRead call takes.
constexpr int kMaxReadWaitMs = 10000;

// Saturates the 64-bit frame count at the int maximum: 2147483647 frames are about 12.4 hours at
// 48000 Hz, and the report stays at that value from then on.
int clampedCount(int64_t count) {
  return static_cast<int>(std::min<int64_t>(count, std::numeric_limits<int>::max()));
}

}  // namespace

int reportedCause(CaptureCause cause) {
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
  // Reached only by a value that matches none of the enumerators above; it is reported as a setup
  // failure rather than as success.
  return kCaptureSetupFailed;
}

// On false, status holds the cause, or noEndpoint when nothing could be chosen. On true, the
// stream is already running, and readLiveCapture must be called often enough to keep the stall
// clock meaningful.
bool openLiveCapture(AudioBackend& backend, const std::string& input, bool unmute, LiveCapture& in,
                     LiveStatus& status) {
  status = LiveStatus{};
  in.muted = false;
  std::vector<EndpointInfo> endpoints;
  HResult hr = listCaptureEndpoints(backend, endpoints, input);
  if (hr == kENotFound) {
    status.cause = CaptureCause::kNoInput;
    return false;
  }
  if (failed(hr)) {
    status.result = hr;
    status.cause = hr == kETimeout ? CaptureCause::kNotAnswering : CaptureCause::kNoServer;
    return false;
  }
  for (const EndpointInfo& e : endpoints) {
    if (e.isChosen) in.id = e.id;
  }
  // The listing succeeded but marked no endpoint as chosen. captureOpen turns this into a sample
  // rate of -1, while other failures give 0.
  if (in.id.empty()) {
    status.noEndpoint = true;
    return false;
  }
  // One deadline covers all the steps below: if connecting takes 2000 ms, 500 ms remain for the
  // rest. The listing above ran before this clock started.
  const Deadline deadline = Clock::now() + std::chrono::milliseconds(kSetupLimitMs);
  hr = backend.connect(deadline, in.session);
  WaveFormat mix;
  if (!failed(hr)) hr = in.session->getMixFormat(in.id, deadline, mix);
  if (failed(hr)) {
    status.result = hr;
    status.cause = hr == kETimeout                    ? CaptureCause::kNotAnswering
                   : hr == kAudclntEServiceNotRunning ? CaptureCause::kNoServer
                                                      : CaptureCause::kSetupFailed;
    return false;
  }
  bool isMuted = false;
  // A mute state that cannot be read does not stop the opening; the endpoint then counts as not
  // muted.
  if (!failed(in.session->getMute(in.id, deadline, isMuted)) && isMuted) {
    if (unmute) {
      in.session->setMute(in.id, false, deadline);
    } else {
      in.muted = true;
    }
  }
  CaptureSettings settings;
  settings.format = pcm16Format(mix.samplesPerSec, mix.channels);
  settings.raw = true;
  // A closest match is taken only when it is the 16-bit PCM the frames are read as.
  WaveFormat closest;
  // kSFalse means the endpoint offered a closest match instead. On every other result the
  // requested format stays, and openCapture decides whether it works.
  if (in.session->isFormatSupported(in.id, ShareMode::kShared, settings.format, &closest) ==
          kSFalse &&
      isPcm16(closest)) {
    settings.format = closest;
  }
  // Taken after the possible switch to the closest match, because readLiveCapture sizes its copies
  // by the channel count of the stream's real format.
  in.rate = static_cast<int32_t>(settings.format.samplesPerSec);
  in.channels = settings.format.channels;
  if (in.rate < 1 || in.channels < 1) {
    // A format of no frames: nothing could be read from it.
    status.result = kAudclntEUnsupportedFormat;
    status.cause = CaptureCause::kSetupFailed;
    return false;
  }
  hr = in.session->openCapture(in.id, settings, deadline, in.stream);
  if (!failed(hr)) hr = in.session->startCapture(*in.stream, deadline);
  if (failed(hr)) {
    status.result = hr;
    status.cause = hr == kETimeout ? CaptureCause::kNotAnswering : CaptureCause::kSetupFailed;
    // The stream may have opened and only failed to start, so it is dropped here.
    in.stream.reset();
    return false;
  }
  in.stallLimitMs = stallLimitMs(in.stream->sourceLatency);
  in.framesReceived = 0;
  // The stall clock starts now, so a source that never delivers a single frame also ends as
  // stalled.
  in.lastFrameAt = Clock::now();
  return true;
}

// Appends at most one packet to frames. True with nothing appended means no frames came yet; false
// means the stream is over and status says why.
bool readLiveCapture(LiveCapture& in, Deadline wait, std::vector<int16_t>& frames,
                     LiveStatus& status) {
  Packet packet;
  const HResult hr = in.session->readPacket(*in.stream, wait, packet);
  if (failed(hr)) {
    status.cause = CaptureCause::kWentAway;
    status.result = hr;
    return false;
  }
  const Deadline now = Clock::now();
  if (hr == kAudclntSBufferEmpty || packet.frames == 0) {
    // The comparison is strict: with a limit of 1500 ms, an empty read at exactly 1500 ms still
    // returns true.
    if (now - in.lastFrameAt > std::chrono::milliseconds(in.stallLimitMs)) {
      status.cause = CaptureCause::kStalled;
      return false;
    }
    return true;
  }
  in.lastFrameAt = now;
  const size_t samples = static_cast<size_t>(packet.frames) * static_cast<size_t>(in.channels);
  const size_t at = frames.size();
  try {
    // The zero fill already is the silence of a silent packet, so only real data is copied below.
    frames.resize(at + samples, 0);
  } catch (...) {
    // The packet is handed back before the exception leaves, since the normal release further down
    // is skipped.
    in.session->releasePacket(*in.stream, packet.frames);
    throw;
  }
  if (!packet.silent && packet.data != nullptr) {
    std::memcpy(frames.data() + at, packet.data, samples * sizeof(int16_t));
  }
  // Released only after the copy, because packet.data belongs to the stream until then.
  in.session->releasePacket(*in.stream, packet.frames);
  in.framesReceived += packet.frames;
  return true;
}

}  // namespace tonebeacon

using namespace tonebeacon;

// held is refilled only once heldFrom has reached its end. heldFrom counts samples, not frames,
// and moves by whole frames.
struct TonebeaconCapture {
  LiveCapture in;
  std::vector<int16_t> held;  // frames read from the stream, not yet handed out
  size_t heldFrom = 0;        // the first sample of held not yet handed out
  LiveStatus end;             // why the stream ended, once it did
  bool ended = false;         // the stream ended; told once held is empty
  bool endTold = false;       // CaptureRead returned kResultCaptureEnded
};

namespace tonebeacon {

namespace {

// Takes the status separately from c.end, so a read that succeeds can report a blank status.
void fillReport(const TonebeaconCapture& c, const LiveStatus& status,
                TonebeaconCaptureReport* report) {
  if (report == nullptr) return;
  *report = TonebeaconCaptureReport{};
  report->cause = reportedCause(status.cause);
  report->framesReceived = clampedCount(c.in.framesReceived);
  report->stallLimitMs = static_cast<int>(c.in.stallLimitMs);
  report->muted = c.in.muted ? 1 : 0;
  // Success codes such as kSFalse are reported as 0.
  report->errorCode = failed(status.result) ? static_cast<unsigned>(status.result) : 0u;
}

}  // namespace

int captureOpen(AudioBackend& backend, const char* input, unsigned char unmute,
                TonebeaconCapture** capture, int* sampleRate, int* channelCount,
                TonebeaconCaptureReport* report) {
  if (capture != nullptr) *capture = nullptr;
  if (report != nullptr) *report = TonebeaconCaptureReport{};
  if (capture == nullptr || sampleRate == nullptr || channelCount == nullptr)
    return kResultInvalidArgument;
  try {
    // Owned here until release() at the very end, so each failure path and exception destroys the
    // half-opened capture.
    std::unique_ptr<TonebeaconCapture> c(new TonebeaconCapture);
    LiveStatus status;
    const bool opened =
        openLiveCapture(backend, input != nullptr ? input : "", unmute != 0, c->in, status);
    // Filled before the outcome is checked, so a failed opening also carries its cause and error
    // code.
    fillReport(*c, status, report);
    if (!opened) {
      *sampleRate = status.noEndpoint ? -1 : 0;
      *channelCount = 0;
      return kResultNoAudio;
    }
    *sampleRate = c->in.rate;
    *channelCount = c->in.channels;
    *capture = c.release();
    return kResultOk;
  } catch (const std::bad_alloc&) {
    // sampleRate and channelCount keep the caller's values on this path.
    return kResultOutOfMemory;
  } catch (...) {
    // A lock or thread the system refused: nothing was opened.
    if (report != nullptr) report->cause = kCaptureSetupFailed;
    return kResultNoAudio;
  }
}

// frameCapacity counts frames, so the caller's array needs frameCapacity times the channel count
// in shorts. kResultOk with a frameCount of 0 means the wait passed without audio.
int captureRead(TonebeaconCapture* capture, short* frames, int frameCapacity, int waitMs,
                int* frameCount, TonebeaconCaptureReport* report) {
  if (frameCount != nullptr) *frameCount = 0;
  if (capture == nullptr || frames == nullptr || frameCount == nullptr || frameCapacity < 1 ||
      waitMs < 0 || waitMs > kMaxReadWaitMs)
    return kResultInvalidArgument;
  TonebeaconCapture& c = *capture;
  if (c.endTold) return kResultInvalidArgument;
  const int channels = c.in.channels;
  try {
    const Deadline deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    // Skipped while samples are left over from an earlier packet. With waitMs 250 and no audio,
    // the steps last about 100, 100 and 50 ms, and the stall limit is checked after each.
    while (!c.ended && c.heldFrom == c.held.size()) {
      c.held.clear();
      c.heldFrom = 0;
      const Deadline step =
          std::min(deadline, Clock::now() + std::chrono::milliseconds(kPacketWaitMs));
      if (!readLiveCapture(c.in, step, c.held, c.end)) {
        c.ended = true;
        c.in.stream.reset();
      }
      // Tested after the read, so waitMs 0 still makes one attempt.
      if (Clock::now() >= deadline) break;
    }
  } catch (const std::bad_alloc&) {
    // The end counts as told at once, so the next read returns kResultInvalidArgument.
    c.ended = true;
    c.endTold = true;
    c.in.stream.reset();
    c.end.cause = CaptureCause::kWentAway;
    fillReport(c, c.end, report);
    return kResultOutOfMemory;
  } catch (...) {
    // A lock the system refused: the stream cannot go on.
    c.ended = true;
    // Control continues below: frames already held go out first, then the end is told.
    c.in.stream.reset();
    c.end.cause = CaptureCause::kWentAway;
  }
  // With 960 stereo samples held and a capacity of 300, waiting is 480, 300 frames go out and
  // heldFrom becomes 600; the next call hands out up to 180 without touching the stream.
  const size_t waiting = (c.held.size() - c.heldFrom) / static_cast<size_t>(channels);
  if (waiting > 0) {
    const size_t n = std::min(waiting, static_cast<size_t>(frameCapacity));
    const size_t samples = n * static_cast<size_t>(channels);
    std::memcpy(frames, c.held.data() + c.heldFrom, samples * sizeof(int16_t));
    c.heldFrom += samples;
    *frameCount = static_cast<int>(n);
    fillReport(c, LiveStatus{}, report);
    return kResultOk;
  }
  if (c.ended) {
    // The end is reported once; later reads are refused as invalid arguments.
    c.endTold = true;
    fillReport(c, c.end, report);
    return kResultCaptureEnded;
  }
  fillReport(c, LiveStatus{}, report);
  return kResultOk;
}

// Must be the last use of the handle, which captureOpen allocated. A null handle does nothing.
void captureClose(TonebeaconCapture* capture) {
  delete capture;
}

}  // namespace tonebeacon
