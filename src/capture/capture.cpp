// The capture engine: endpoint choice, format negotiation, stream set-up
// and the packet loop of the capture thread.
#include "capture/capture.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "messages/messages.h"

namespace tonebeacon {

using namespace platform;

namespace {

constexpr float kLowLevel = 0.3f;  // below this an exclusive stream raises the level
constexpr float kRaisedLevel = 0.75f;
constexpr int64_t kPacketWaitMs = 40;             // bounds how late the loop notices captureDone
constexpr ReferenceTime kDefaultPeriod = 100000;  // 10 ms packets
// Putting a raised level back may take this long past the call's deadline:
// a server that stalled still receives the request.
constexpr int64_t kRestoreMs = 100;

// The flag is cleared before the attempt, so the level goes back once although a full buffer, the
// end of captureLoop and a failed set-up all call this. Nobody is told if the request fails.
void restoreLevel(AudioCapture& capture, bool& volumeRaised, float savedVolume) {
  if (!volumeRaised) return;
  volumeRaised = false;
  if (!capture.session) return;
  // The later of the two: with 20 ms left to the capture's deadline the request gets 100 ms, with
  // 500 ms left it gets 500.
  const Deadline deadline =
      std::max(capture.deadline, Clock::now() + std::chrono::milliseconds(kRestoreMs));
  capture.session->setLevel(capture.deviceId, savedVolume, deadline);
}

// The capture thread's registration as a "Pro Audio" task: Linux has no
// scheduler class to join, so the name shows the thread's role in process
// listings.
void registerProAudioTask() {
  pthread_setname_np(pthread_self(), "Pro Audio");
}

// Drops the stream held so far before asking for a new one, so initSteps can call it again after a
// failure. A null format gives kEPointer, which is how a mix format that could not be read shows
// up as a failed opening.
HResult openStream(AudioCapture& capture, ShareMode mode, const WaveFormat* format) {
  if (format == nullptr) return kEPointer;
  CaptureSettings settings;
  settings.mode = mode;
  settings.format = *format;
  settings.period = kDefaultPeriod;
  settings.raw = capture.clientVersion == 2 || capture.clientVersion == 3;
  capture.stream.reset();
  const HResult hr = capture.session->openCapture(capture.deviceId, settings, capture.setupDeadline,
                                                  capture.stream);
  // The stall limit follows the latency of the stream that was really opened, so it is set anew
  // after each success.
  if (!failed(hr)) capture.stallLimitMs = stallLimitMs(capture.stream->sourceLatency);
  return hr;
}

// The last endpoint whose jack is digital; -1 when none is.
int32_t lastDigitalEndpoint(const std::vector<Endpoint>& endpoints) {
  int32_t chosen = -1;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (endpoints[i].hasJack && endpoints[i].jackType == kConnTypeOtherDigital) {
      // No early exit: a later digital jack replaces an earlier one.
      chosen = static_cast<int32_t>(i);
    }
  }
  return chosen;
}

// The endpoint a recording uses: the one named (empty: the one the sound
// system's own setting names), else the last digital one, else the default
// one. -1 when none is; namedMissing tells a name that matched nothing.
int32_t chosenEndpoint(const std::vector<Endpoint>& endpoints, const std::string& input,
                       const AudioSession& session, bool& namedMissing) {
  // A name given by the caller wins over the session's own setting.
  const std::string wanted = input.empty() ? session.namedCaptureEndpoint() : input;
  namedMissing = false;
  if (!wanted.empty()) {
    for (size_t i = 0; i < endpoints.size(); ++i) {
      if (endpoints[i].id == wanted) return static_cast<int32_t>(i);
    }
    // A name that matches nothing ends the search here, so a misspelt one does not record from
    // some other device.
    namedMissing = true;
    return -1;
  }
  const int32_t digital = lastDigitalEndpoint(endpoints);
  if (digital >= 0) return digital;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (endpoints[i].isDefault) return static_cast<int32_t>(i);
  }
  return -1;
}

// The steps of initCapture up to the stored result; the caller prints,
// stores and signals.
HResult initSteps(AudioCapture& capture, bool& volumeRaised, float& savedVolume) {
  // The order matters: the endpoint must be chosen before its mute state, format and level can be
  // asked for, and the level is raised last, when no later step can fail. The session calls made
  // directly here share the set-up deadline.
  const Deadline deadline = capture.setupDeadline;
  HResult hr = joinApartment(Apartment::kMultiThreaded);
  if (failed(hr)) return hr;
  hr = capture.backend->connect(deadline, capture.session);
  if (failed(hr)) return hr;
  AudioSession& session = *capture.session;
  hr = session.listEndpoints(deadline, capture.endpoints);
  if (failed(hr)) return hr;
  if (capture.endpoints.empty()) {
    // No endpoint at all is not a failure: the rate of -1 marks the case, and captureCause answers
    // kNone for it.
    capture.sampleRate = -1;
    return kSOk;
  }

  // Holds the last digital endpoint even where chosenEndpoint picks another; the device recorded
  // from is deviceId.
  capture.deviceIndex = lastDigitalEndpoint(capture.endpoints);
  const int32_t chosen =
      chosenEndpoint(capture.endpoints, capture.input, session, capture.inputMissing);
  if (chosen < 0) return kENotFound;
  capture.deviceId = capture.endpoints[static_cast<size_t>(chosen)].id;
  const std::string& id = capture.deviceId;

  // micMuted is a request on entry and a report afterwards: non-zero asks for unmuting and drops
  // to 0 once that worked, while 0 turns to 1 if the endpoint is found muted.
  if (capture.micMuted != 0) {
    hr = session.setMute(id, false, deadline);
    if (failed(hr)) return hr;
    capture.micMuted = 0;
  } else {
    bool muted = false;
    hr = session.getMute(id, deadline, muted);
    if (failed(hr)) return hr;
    if (muted) capture.micMuted = 1;  // reported, and left muted
  }

  // Exclusive unless another program records from the endpoint.
  bool otherActive = false;
  hr = session.otherClientActive(id, deadline, otherActive);
  if (failed(hr)) return hr;
  ShareMode mode = otherActive ? ShareMode::kShared : ShareMode::kExclusive;

  WaveFormat deviceFormat;
  hr = session.getDeviceFormat(id, deadline, deviceFormat);
  if (failed(hr)) return hr;
  // Provisional values: negotiateFormat replaces them as soon as it has read the mix format.
  capture.channelCount = deviceFormat.channels;
  capture.sampleRate = static_cast<int32_t>(deviceFormat.samplesPerSec);
  capture.blockAlign = deviceFormat.blockAlign;

  bool useDeviceFormat = false;
  negotiateFormat(capture, mode, deviceFormat, useDeviceFormat);  // outcome shows in the opening
  // A ladder of openings: the negotiated format, then the mix format in the same mode, then shared
  // mode. negotiateFormat edits mixFormat in place, so what is opened from it is the candidate
  // tried last, not the description first read.
  hr = openStream(capture, mode, useDeviceFormat ? &deviceFormat : capture.mixFormat.get());
  if (failed(hr)) hr = openStream(capture, mode, capture.mixFormat.get());
  if (failed(hr) && mode == ShareMode::kExclusive) {
    // Support is asked per mode, so the answer for exclusive mode does not carry over and the
    // formats are offered again.
    negotiateFormat(capture, ShareMode::kShared, deviceFormat, useDeviceFormat);
    mode = ShareMode::kShared;
    hr = openStream(capture, mode, capture.mixFormat.get());
  }
  if (failed(hr)) return hr;

  // A level that cannot be read is left alone: raising it would "restore"
  // it to 0 afterwards.
  savedVolume = 0.0f;
  const bool levelKnown = !failed(session.getLevel(id, deadline, savedVolume));
  // A level of 0.2 on an exclusive stream becomes 0.75, with 0.2 kept in savedVolume. In shared
  // mode it is left alone, since another program may be recording at that level.
  if (levelKnown && savedVolume < kLowLevel && mode == ShareMode::kExclusive) {
    hr = session.setLevel(id, kRaisedLevel, deadline);
    if (failed(hr)) return hr;
    // Set after setLevel has succeeded, so restoreLevel does not undo a change that was not made.
    volumeRaised = true;
  }
  return kSOk;
}

}  // namespace

// The flag remembers the signal, so a wait that begins later returns at once; two signals before a
// wait count as one. Setting it under the lock keeps a waiter from missing it between its test and
// its sleep.
void AutoResetEvent::signal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  changed_.notify_one();
}

// The predicate absorbs spurious wake-ups. Clearing the flag under the same lock lets one waiter
// through per signal; on a timeout it returns false.
bool AutoResetEvent::waitUntil(Deadline deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_until(lock, deadline, [this] { return signalled_; })) return false;
  signalled_ = false;
  return true;
}

namespace {

struct ApartmentState {
  Apartment kind = Apartment::kNone;
  int joins = 0;
};

// One count per thread: a join must be undone by leaveApartment on the same thread.
thread_local ApartmentState tApartment;

}  // namespace

// Joins of the same kind nest. On the capture thread initSteps joins first and gets kSOk, then
// captureLoop joins again and gets kSFalse with the count at 2. A different kind is refused while
// any join is open.
HResult joinApartment(Apartment kind) {
  ApartmentState& state = tApartment;
  if (state.joins > 0) {
    if (state.kind != kind) return kRpcEChangedMode;
    ++state.joins;
    return kSFalse;
  }
  state.kind = kind;
  state.joins = 1;
  return kSOk;
}

// A leave without a join is ignored. The kind is cleared with the last leave, after which the
// thread may join as another kind.
void leaveApartment() {
  ApartmentState& state = tApartment;
  if (state.joins == 0) return;
  if (--state.joins == 0) state.kind = Apartment::kNone;
}

Apartment currentApartment() {
  return tApartment.kind;
}

int apartmentJoinCount() {
  return tApartment.joins;
}

HResult initCapture(AudioCapture& capture, bool& volumeRaised, float& savedVolume) {
  HResult hr = kSOk;
  try {
    hr = initSteps(capture, volumeRaised, savedVolume);
  } catch (const std::bad_alloc&) {
    capture.outOfMemory = true;
    hr = kEOutOfMemory;
  } catch (...) {
    hr = kEFail;
  }
  if (failed(hr)) {
    restoreLevel(capture, volumeRaised, savedVolume);
    printInitFailure(static_cast<uint32_t>(hr));
  }
  // Stored before the signal, so a thread woken by initDoneEvent reads the final result.
  capture.initResult = hr;
  capture.initDoneEvent->signal();
  return hr;
}

// Offers the mix format's channels and rate as 16-bit PCM, first with the plain tag, then as
// extensible. With kSOk the accepted format is in mixFormat; with kSFalse it is in deviceFormat
// and useDeviceFormat is true. Either way the capture's channel count, rate and block size
// describe that format.
HResult negotiateFormat(AudioCapture& capture, ShareMode mode, WaveFormat& deviceFormat,
                        bool& useDeviceFormat) {
  useDeviceFormat = false;
  AudioSession& session = *capture.session;
  capture.mixFormat.reset();
  // Handed to the capture once it has been read; on failure mixFormat stays null and openStream
  // refuses it.
  auto mix = std::make_unique<WaveFormat>();
  HResult hr = session.getMixFormat(capture.deviceId, capture.deadline, *mix);
  if (failed(hr)) return hr;
  capture.mixFormat = std::move(mix);
  WaveFormat& format = *capture.mixFormat;
  capture.channelCount = format.channels;
  capture.sampleRate = static_cast<int32_t>(format.samplesPerSec);
  capture.blockAlign = format.blockAlign;

  const uint16_t channels = format.channels;
  const uint32_t rate = format.samplesPerSec;
  // Worked out before the loop, which overwrites the tag, cbSize and mask in place.
  const bool hasMask = format.formatTag == kFormatTagExtensible &&
                       format.cbSize >= kExtensibleExtraBytes && format.channelMask != 0;
  // Without a mask of its own the extensible variant names the usual layout.
  const uint32_t channelMask = hasMask ? format.channelMask : standardChannelMask(channels);

  for (int32_t attempt = 0; attempt < capture.formatAttempts; ++attempt) {
    format.channels = channels;
    format.samplesPerSec = rate;
    format.bitsPerSample = 16;
    // Two bytes per sample: 2 channels at 48000 Hz give a blockAlign of 4 and 192000 bytes per
    // second.
    format.blockAlign = static_cast<uint16_t>(2u * channels);
    format.avgBytesPerSec = format.blockAlign * rate;
    if (attempt == 0) {
      format.formatTag = kFormatTagPcm;
      format.cbSize = 0;
    } else {
      format.formatTag = kFormatTagExtensible;
      format.cbSize = kExtensibleExtraBytes;
      format.validBitsPerSample = 16;
      format.channelMask = channelMask;
      format.subFormat = kSubFormatPcm;
    }
    WaveFormat closest;  // zero: no match offered
    hr = session.isFormatSupported(capture.deviceId, mode, format, &closest);
    if (hr == kSOk) {
      capture.channelCount = format.channels;
      capture.sampleRate = static_cast<int32_t>(format.samplesPerSec);
      capture.blockAlign = format.blockAlign;
      return kSOk;
    }
    // A closest match is taken only when the stream it describes is the
    // 16-bit PCM the buffer is read as; anything else counts as unsupported.
    if (hr == kSFalse && isPcm16(closest)) {
      capture.channelCount = closest.channels;
      capture.sampleRate = static_cast<int32_t>(closest.samplesPerSec);
      capture.blockAlign = closest.blockAlign;
      deviceFormat = closest;
      useDeviceFormat = true;
      return kSFalse;
    }
  }
  // Nothing accepted: the record keeps the mix format's description.
  return hr;
}

// Computed in 64 bits because the product outgrows 32 before the division: 4 channels, 5000 ms and
// 96000 Hz make 3840000000, then 3840000 bytes. The result is held between 0 and the int32_t
// maximum, so it can serve as an array size.
int32_t captureByteCount(int32_t channels, int32_t totalMs, int32_t rate) {
  const int64_t bytes = int64_t{channels} * totalMs * rate * 2 / 1000;
  if (bytes <= 0) return 0;
  if (bytes > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(bytes);
}

Deadline captureDeadline(Deadline start, int32_t totalMs) {
  // A negative total counts as 0, which still leaves the fixed allowance.
  return start + std::chrono::milliseconds(std::max<int32_t>(totalMs, 0) + kAbsoluteAllowanceMs);
}

Deadline setupDeadline(Deadline start, int32_t totalMs) {
  return std::min(captureDeadline(start, totalMs),
                  start + std::chrono::milliseconds(kSetupLimitMs));
}

// ReferenceTime counts 100 ns, so a latency of 200000 is 20 ms, to which the slack is added up to
// the cap. An unknown latency, zero or below, gets the cap itself.
int64_t stallLimitMs(ReferenceTime latency) {
  if (latency <= 0) return kStallLimitMaxMs;
  return std::min(kStallLimitMaxMs, latency / 10000 + kStallSlackMs);
}

// The order decides: the specific set-up failures come before the general one. A missing input
// also fails initResult, so it would read as kSetupFailed if tested later.
CaptureCause captureCause(const AudioCapture& capture) {
  const HResult init = capture.initResult;
  if (init == kAudclntEServiceNotRunning) return CaptureCause::kNoServer;
  if (init == kETimeout) return CaptureCause::kNotAnswering;
  if (capture.inputMissing) return CaptureCause::kNoInput;
  if (failed(init)) return CaptureCause::kSetupFailed;
  if (capture.sampleRate == -1) return CaptureCause::kNone;  // no endpoint: told by the result
  if (failed(capture.captureResult)) return CaptureCause::kWentAway;
  if (capture.totalMs > 0 && !capture.started) {
    return capture.startResult == kETimeout ? CaptureCause::kNotAnswering
                                            : CaptureCause::kSetupFailed;
  }
  // A recording that got all it asked for has no cause, even if stalled or a late end was noted.
  if (!capture.started || framesReceived(capture) >= framesAsked(capture)) {
    return CaptureCause::kNone;
  }
  return capture.stalled ? CaptureCause::kStalled : CaptureCause::kShort;
}

int32_t durationMilliseconds(float seconds) {
  const float ms = seconds * 1000.0f;  // single precision, then truncation toward zero
  if (std::isnan(ms)) return 0;
  if (ms > 5000.0f) return 5000;
  // Limits the value before the cast, since converting a float outside the int32_t range is
  // undefined. 0.5 gives 500, 7 gives 5000, and smaller negatives pass through.
  if (ms < -1.0e9f) return -1000000000;
  return static_cast<int32_t>(ms);
}

int64_t framesReceived(const AudioCapture& capture) {
  return capture.blockAlign > 0 ? capture.bytesWritten / capture.blockAlign : 0;
}

int64_t framesAsked(const AudioCapture& capture) {
  return capture.blockAlign > 0 ? capture.byteCount / capture.blockAlign : 0;
}

// Copies the whole frames that fit: with room for 100 and a packet of 480, 100 are kept. Null data
// stands for silence and is written as zeros.
void appendFrames(AudioCapture& capture, const uint8_t* data, uint32_t frames, bool& volumeRaised,
                  float savedVolume) {
  const int32_t blockAlign = capture.blockAlign;
  const int64_t roomBytes = int64_t{capture.byteCount} - capture.bytesWritten;
  if (blockAlign > 0 && roomBytes >= blockAlign) {
    const int64_t room = roomBytes / blockAlign;
    const int64_t n = frames < room ? int64_t{frames} : room;  // the rest of the packet is dropped
    const size_t bytes = static_cast<size_t>(n * blockAlign);
    uint8_t* target = capture.buffer.get() + capture.bytesWritten;
    if (data != nullptr) {
      std::memcpy(target, data, bytes);
    } else {
      std::memset(target, 0, bytes);
    }
    capture.bytesWritten += static_cast<int32_t>(bytes);
  }
  // byteCount need not be a whole number of frames: 3 ms of 2 channels at 44100 Hz is 529 bytes,
  // 132 frames and one byte over. A rest too small for a frame therefore ends the capture too.
  if (capture.bytesWritten >= capture.byteCount ||
      int64_t{capture.byteCount} - capture.bytesWritten < blockAlign || blockAlign <= 0) {
    capture.captureDone.store(1);
    restoreLevel(capture, volumeRaised, savedVolume);
  }
}

HResult captureLoop(AudioCapture& capture, bool& volumeRaised, float savedVolume) {
  HResult hr = joinApartment(Apartment::kMultiThreaded);
  if (failed(hr)) {
    restoreLevel(capture, volumeRaised, savedVolume);
    return hr;
  }
  registerProAudioTask();
  bool failedStep = false;
  try {
    capture.byteCount = captureByteCount(capture.channelCount, capture.totalMs, capture.sampleRate);
    // With nothrow a failed allocation gives null, tested below; the trailing () zeroes the
    // buffer, so the part a short capture does not reach is silence.
    capture.buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(capture.byteCount)]());
    if (!capture.buffer) {
      capture.outOfMemory = true;
      hr = kEOutOfMemory;
    } else {
      // The result is not needed: after a timeout the loop's own deadline test ends it at once.
      capture.startEvent->waitUntil(capture.deadline);
    }
    // captureDone already set here means the export wants the thread to
    // leave without capturing (it did not start the stream).
    if (capture.buffer && capture.captureDone.load() == 0 && capture.stream) {
      AudioSession& session = *capture.session;
      const auto stallLimit = std::chrono::milliseconds(
          capture.stallLimitMs > 0 ? capture.stallLimitMs : kStallLimitMaxMs);
      // The stall clock starts with the loop, so a stream that delivers nothing at all is caught
      // as well.
      Deadline lastFrame = Clock::now();
      while (capture.captureDone.load() == 0) {
        const Deadline now = Clock::now();
        if (now >= capture.deadline) break;  // the absolute bound: what came is what there is
        if (now - lastFrame >= stallLimit) {
          capture.stalled = true;
          break;
        }
        // The earliest of three limits, so the loop is back in time to test the deadline, the
        // stall and captureDone.
        const Deadline wait = std::min({capture.deadline, lastFrame + stallLimit,
                                        now + std::chrono::milliseconds(kPacketWaitMs)});
        Packet packet;
        hr = session.readPacket(*capture.stream, wait, packet);
        if (failed(hr)) {
          failedStep = true;
          break;
        }
        // An empty packet is not released and leaves lastFrame as it was, so the stall clock runs
        // on.
        if (packet.frames == 0) continue;
        lastFrame = Clock::now();
        const uint8_t* data = packet.data;
        if (packet.silent) {
          printSilentPacket();
          data = nullptr;
        }
        appendFrames(capture, data, packet.frames, volumeRaised, savedVolume);
        // The full count is given back even if appendFrames dropped part of the packet, and after
        // the copy, since data points into the packet.
        hr = session.releasePacket(*capture.stream, packet.frames);
        if (failed(hr)) {
          failedStep = true;
          break;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    capture.outOfMemory = true;
    hr = kEOutOfMemory;
  } catch (...) {
    hr = kEFail;
  }
  if (failedStep) printRecordFailure(static_cast<uint32_t>(hr));
  // A failed read or release is what gets stored; ending by deadline, stall or a full buffer is
  // kSOk. Lack of memory is told through outOfMemory.
  capture.captureResult = failedStep ? hr : kSOk;
  // The caller stops waiting as soon as the capture is over, whichever way.
  capture.finishedEvent->signal();
  // Does nothing if appendFrames has already put the level back. Coming after the signal, a slow
  // request does not hold up whoever waits for the end.
  restoreLevel(capture, volumeRaised, savedVolume);
  leaveApartment();
  return hr;
}

// The raised level and its old value live on this thread's stack, so the thread that raised it
// also restores it. If set-up fails captureLoop does not run, and finishedEvent has to be
// signalled here.
void captureThreadMain(AudioCapture& capture) {
  bool volumeRaised = false;
  float savedVolume = 0.0f;
  if (failed(initCapture(capture, volumeRaised, savedVolume))) {
    capture.finishedEvent->signal();
    return;
  }
  captureLoop(capture, volumeRaised, savedVolume);
}

void stopCaptureThread(AudioCapture& capture) {
  if (!capture.captureThread.joinable()) return;
  // Set before the signal, so a thread still waiting for the start finds it and leaves without
  // capturing. The join means this must not be called on the capture thread itself.
  capture.captureDone.store(1);
  if (capture.startEvent) capture.startEvent->signal();
  capture.captureThread.join();
}

void releaseCapture(std::unique_ptr<AudioCapture>& capture) {
  if (!capture) return;
  AudioCapture& c = *capture;
  stopCaptureThread(c);  // never release under a running thread
  c.mixFormat.reset();
  c.finishedEvent.reset();
  c.startEvent.reset();
  c.initDoneEvent.reset();
  c.buffer.reset();
  // The stream goes before the session it was opened from.
  c.stream.reset();
  c.endpoints.clear();
  c.session.reset();  // ends the backend's own thread of the connection
  // The join count belongs to the thread, so this must run on the thread that joined.
  if (c.apartmentJoined) leaveApartment();
  capture.reset();
}

// Goes through the same chosenEndpoint as a recording, so isChosen marks the device the same input
// would record from.
HResult listCaptureEndpoints(AudioBackend& backend, std::vector<EndpointInfo>& endpoints,
                             const std::string& input) {
  endpoints.clear();
  HResult hr = joinApartment(Apartment::kMultiThreaded);
  if (failed(hr)) return hr;
  const Deadline deadline = Clock::now() + std::chrono::seconds(3);
  std::unique_ptr<AudioSession> session;
  std::vector<Endpoint> list;
  hr = backend.connect(deadline, session);
  if (!failed(hr)) hr = session->listEndpoints(deadline, list);
  bool namedMissing = false;
  if (!failed(hr)) {
    const int32_t chosen = chosenEndpoint(list, input, *session, namedMissing);
    for (size_t i = 0; i < list.size(); ++i) {
      EndpointInfo info;
      info.id = list[i].id;
      info.name = list[i].name;
      info.isDefault = list[i].isDefault;
      info.isDigital = list[i].hasJack && list[i].jackType == kConnTypeOtherDigital;
      info.isChosen = static_cast<int32_t>(i) == chosen;
      endpoints.push_back(std::move(info));
    }
  }
  session.reset();
  leaveApartment();
  // A name that matched nothing gives kENotFound with the list still filled and no entry marked as
  // chosen; a failed connect or listing keeps its own code.
  return !failed(hr) && namedMissing ? kENotFound : hr;
}

}  // namespace tonebeacon
