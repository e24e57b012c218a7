// The scripted audio backend.
#include "capture/platform/simulated.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <system_error>

namespace tonebeacon::platform {

// Plays an audio server from a script held in memory, so code written against the platform
// interfaces can run without hardware and with failures placed at chosen calls. The backend, its
// sessions and its streams share one SimState, guarded by a single mutex except for two atomic
// counters. Connecting, starting a thread and the session's calls other than namedCaptureEndpoint
// first ask injected for a scripted outcome, and nearly all then log themselves before acting. A
// capture stream is opened, started, then read and released packet by packet; the samples come
// from the script or from simSample. The test side sets rules, paces packets and inspects the log
// and counters.
WaveFormat simFloatFormat(uint32_t rate, uint16_t channels) {
  WaveFormat format;
  format.formatTag = kFormatTagExtensible;
  format.channels = channels;
  format.samplesPerSec = rate;
  format.bitsPerSample = 32;
  // Four bytes per 32-bit sample: 2 channels give a block of 8 bytes, and at 48000 Hz 384000 bytes
  // per second.
  format.blockAlign = static_cast<uint16_t>(4u * channels);
  format.avgBytesPerSec = format.blockAlign * rate;
  format.cbSize = kExtensibleExtraBytes;
  format.validBitsPerSample = 32;
  format.channelMask = standardChannelMask(channels);
  format.subFormat = kSubFormatIeeeFloat;
  return format;
}

// A fixed pattern of frame and channel, so a reader can check which frame it was given. Values
// stay within -10005 to 10005: frame 0 of channel 0 is -10005, and frame 1 of channel 1 is 37 +
// 1009 - 10005 = -8959. Since 37 and 20011 share no factor, a channel repeats only after 20011
// frames. The remainder is made signed before the subtraction, which would otherwise wrap.
int16_t simSample(uint64_t frame, uint32_t channel) {
  return static_cast<int16_t>(static_cast<int32_t>((frame * 37 + channel * 1009) % 20011) - 10005);
}

namespace {

// Set by startThread inside the new thread; every other thread keeps false and counts as the
// caller.
thread_local bool tOnSimCaptureThread = false;

const char* shareModeName(ShareMode mode) {
  return mode == ShareMode::kExclusive ? "exclusive" : "shared";
}

// For calls that take no deadline: a scripted delay is then slept in full and cannot turn into a
// timeout.
constexpr Deadline kNoDeadline = Deadline::max();

}  // namespace

// One scripted outcome. injected looks at throws first, then delayMs, and uses result only when
// neither applies.
struct SimRule {
  SimStep step;
  SimThread thread;
  // Counts from 1; 0 matches every call of the step.
  int nth;
  HResult result;
  bool throws;
  int delayMs;
};

// Shared by the backend, its handles and its threads through shared_ptr, so it lives until the
// last of them is gone.
struct SimState {
  mutable std::mutex mutex;
  std::condition_variable changed;
  SimScript script;
  std::vector<std::string> log;
  std::vector<SimRule> rules;
  // Calls so far per step, kept once per actual thread kind and once under kAny for both together.
  std::map<std::pair<SimStep, SimThread>, int> counts;
  std::vector<float> levelsAtPackets;
  // The stream: packets handed out, frames read from the samples, packets
  // made ready by the test.
  size_t nextPacket = 0;
  // Position in the sample sequence. It carries on across packets, silent ones included.
  uint64_t framesRead = 0;
  // Credit for manual pacing only: deliverPackets adds to it and each packet taken uses one.
  int64_t readyPackets = 0;
  bool started = false;
  Clock::time_point startTime;
  std::vector<int16_t> played;
  int threadsStarted = 0;
  // Atomic, as it and openHandles are changed and read without the mutex.
  std::atomic<int> threadsRunning{0};
  std::atomic<int> openHandles{0};

  // Drops the entry when memory runs out: release paths log too.
  void record(std::string entry) noexcept {
    // Takes the mutex itself, and the mutex is not recursive, so a caller must let go of it first.
    try {
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back(std::move(entry));
    } catch (...) {
    }
  }

  // The scripted outcome of one call of step on this thread.
  HResult injected(SimStep step, Deadline deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    const SimThread actual = tOnSimCaptureThread ? SimThread::kCapture : SimThread::kCaller;
    // Both counts advance on every call, whether or not a rule matches, so nth counts calls since
    // the backend was made, not since the rule was added. If the caller thread makes calls 1 and 3
    // and the capture thread call 2, a kAny rule with nth 2 hits the capture thread's call, while
    // a kCaller rule with nth 2 hits call 3.
    const int any = ++counts[{step, SimThread::kAny}];
    const int mine = ++counts[{step, actual}];
    // The first matching rule in the order added decides; later ones are not looked at for this
    // call.
    for (const SimRule& rule : rules) {
      if (rule.step != step) continue;
      if (rule.thread != SimThread::kAny && rule.thread != actual) continue;
      const int n = rule.thread == SimThread::kAny ? any : mine;
      if (rule.nth != 0 && rule.nth != n) continue;
      // Thrown before the calling method logs itself, so a throwing call leaves no log entry,
      // while a failing one usually does.
      if (rule.throws) throw std::bad_alloc();
      if (rule.delayMs > 0) {
        // Worked out before unlocking, because another thread may add a rule and move the vector's
        // elements once the mutex is free.
        const Deadline answer = Clock::now() + std::chrono::milliseconds(rule.delayMs);
        // Sleeping with the mutex held would stall the other threads and the test's own queries.
        lock.unlock();
        std::this_thread::sleep_until(std::min(answer, deadline));
        // A 500 ms delay with the deadline 200 ms away sleeps 200 ms and times out; with the
        // deadline 800 ms away it sleeps 500 ms and the call goes on normally.
        return answer > deadline ? kETimeout : kSOk;
      }
      return rule.result;
    }
    return kSOk;
  }

  // The caller holds the mutex, and uses the pointer only while holding it. Null means no endpoint
  // has this id.
  SimEndpoint* endpoint(const std::string& id) {
    for (SimEndpoint& e : script.endpoints) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }
};

namespace {

// Every simulated handle holds the state; its release is logged.
class SimHandle {
 public:
  SimHandle(std::shared_ptr<SimState> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {
    // Matched by the decrement in the destructor; copying is deleted so that one handle is counted
    // and logged once.
    state_->openHandles.fetch_add(1);
  }
  ~SimHandle() {
    state_->record("release " + name_);
    state_->openHandles.fetch_sub(1);
  }
  SimHandle(const SimHandle&) = delete;
  SimHandle& operator=(const SimHandle&) = delete;

 protected:
  std::shared_ptr<SimState> state_;
  std::string name_;
};

struct SimCapture : CaptureStream, SimHandle {
  // The period is in units of 100 ns and is raised to at least 10000, which is 1 ms, so the pacing
  // in readPacket never works with a zero period.
  SimCapture(std::shared_ptr<SimState> state, std::string endpointId,
             const CaptureSettings& settings)
      : SimHandle(std::move(state), "stream"),
        endpoint(std::move(endpointId)),
        format(settings.format),
        period(std::max<ReferenceTime>(settings.period, 10000)) {}
  // The lock ends with this body, before the base destructor runs; that one logs the release and
  // takes the same mutex.
  ~SimCapture() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (started) state_->started = false;
  }
  std::string endpoint;
  WaveFormat format;
  ReferenceTime period;
  bool started = false;
  // Backs the data pointer of the last packet, so that pointer holds only until a later read
  // refills the buffer or the stream is destroyed.
  std::vector<uint8_t> scratch;
  // Frames handed out and not yet released; while it is not 0, readPacket refuses to go on.
  uint32_t outstanding = 0;
};

struct SimPlayback : PlaybackStream, SimHandle {
  explicit SimPlayback(std::shared_ptr<SimState> state) : SimHandle(std::move(state), "playback") {}
};

class SimSession : public AudioSession, SimHandle {
 public:
  explicit SimSession(std::shared_ptr<SimState> state) : SimHandle(std::move(state), "session") {}

  std::string namedCaptureEndpoint() const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->script.namedEndpoint;
  }

  HResult listEndpoints(Deadline deadline, std::vector<Endpoint>& endpoints) override {
    const HResult hr = state_->injected(SimStep::kListEndpoints, deadline);
    state_->record("ListEndpoints");
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Built aside and moved out at the end, so a failed call leaves the caller's list as it was.
    std::vector<Endpoint> list;
    for (size_t i = 0; i < state_->script.endpoints.size(); ++i) {
      const SimEndpoint& s = state_->script.endpoints[i];
      Endpoint e;
      e.id = s.id;
      e.name = s.name;
      // An index that matches no endpoint, such as -1, leaves the list without a default.
      e.isDefault = static_cast<int32_t>(i) == state_->script.defaultEndpoint;
      e.hasJack = s.hasJack;
      e.jackType = s.jackType;
      list.push_back(std::move(e));
    }
    endpoints = std::move(list);
    return kSOk;
  }

  // The pattern of the endpoint queries: scripted outcome, log entry, then the lookup under the
  // mutex. An id that is not in the script answers as a device that went away, and the output is
  // written only on success.
  HResult getMute(const std::string& id, Deadline deadline, bool& muted) override {
    const HResult hr = state_->injected(SimStep::kGetMute, deadline);
    state_->record("GetMute " + id);
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    const SimEndpoint* e = state_->endpoint(id);
    if (e == nullptr) return kAudclntEDeviceInvalidated;
    muted = e->muted;
    return kSOk;
  }

  HResult setMute(const std::string& id, bool muted, Deadline deadline) override {
    const HResult hr = state_->injected(SimStep::kSetMute, deadline);
    // Logged with the requested value before the result is checked, so refused attempts show in
    // the log too.
    state_->record("SetMute " + id + (muted ? " 1" : " 0"));
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    SimEndpoint* e = state_->endpoint(id);
    if (e == nullptr) return kAudclntEDeviceInvalidated;
    e->muted = muted;
    return kSOk;
  }

  HResult getLevel(const std::string& id, Deadline deadline, float& level) override {
    const HResult hr = state_->injected(SimStep::kGetLevel, deadline);
    state_->record("GetLevel " + id);
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    const SimEndpoint* e = state_->endpoint(id);
    if (e == nullptr) return kAudclntEDeviceInvalidated;
    level = e->level;
    return kSOk;
  }

  HResult setLevel(const std::string& id, float level, Deadline deadline) override {
    const HResult hr = state_->injected(SimStep::kSetLevel, deadline);
    char entry[96];
    // The log has two decimals, so 0.756 reads 0.76, while the endpoint stores the level
    // unrounded.
    std::snprintf(entry, sizeof entry, "SetLevel %s %.2f", id.c_str(), static_cast<double>(level));
    state_->record(entry);
    if (failed(hr)) return hr;
    // Put as a negated range test so that NaN, which fails every comparison, is refused as well.
    if (!(level >= 0.0f && level <= 1.0f)) return kEInvalidArg;
    std::lock_guard<std::mutex> lock(state_->mutex);
    SimEndpoint* e = state_->endpoint(id);
    if (e == nullptr) return kAudclntEDeviceInvalidated;
    e->level = level;
    return kSOk;
  }

  HResult otherClientActive(const std::string& id, Deadline deadline, bool& active) override {
    const HResult hr = state_->injected(SimStep::kOtherClientActive, deadline);
    state_->record("OtherClientActive " + id);
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    const SimEndpoint* e = state_->endpoint(id);
    if (e == nullptr) return kAudclntEDeviceInvalidated;
    active = e->otherClientActive;
    return kSOk;
  }

  HResult getMixFormat(const std::string& id, Deadline deadline, WaveFormat& format) override {
    const HResult hr = state_->injected(SimStep::kGetMixFormat, deadline);
    state_->record("GetMixFormat " + id);
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    const SimEndpoint* e = state_->endpoint(id);
    if (e == nullptr) return kAudclntEDeviceInvalidated;
    format = e->mixFormat;
    return kSOk;
  }

  HResult getDeviceFormat(const std::string& id, Deadline deadline, WaveFormat& format) override {
    const HResult hr = state_->injected(SimStep::kGetDeviceFormat, deadline);
    state_->record("GetDeviceFormat " + id);
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    const SimEndpoint* e = state_->endpoint(id);
    if (e == nullptr) return kAudclntEDeviceInvalidated;
    format = e->deviceFormat;
    return kSOk;
  }

  HResult isFormatSupported(const std::string& id, ShareMode mode, const WaveFormat& format,
                            WaveFormat* closest) override {
    const HResult injected = state_->injected(SimStep::kIsFormatSupported, kNoDeadline);
    state_->record(std::string("IsFormatSupported ") + shareModeName(mode) + " " +
                   describeFormat(format));
    if (failed(injected)) return injected;
    FormatAnswer answer;
    WaveFormat mix;
    {
      // The answer function is copied out and called after the mutex is released, so it may itself
      // use the backend's locking methods.
      std::lock_guard<std::mutex> lock(state_->mutex);
      const SimEndpoint* e = state_->endpoint(id);
      if (e == nullptr) return kAudclntEDeviceInvalidated;
      answer = e->formatSupport;
      mix = e->mixFormat;
    }
    if (answer) return answer(mode, format, closest);
    // Without a scripted answer only 16-bit PCM at the mix format's rate and channel count passes,
    // in either share mode; closest is left alone.
    const bool matches = isPcm16(format) && format.samplesPerSec == mix.samplesPerSec &&
                         format.channels == mix.channels;
    return matches ? kSOk : kAudclntEUnsupportedFormat;
  }

  HResult openCapture(const std::string& id, const CaptureSettings& settings, Deadline deadline,
                      std::unique_ptr<CaptureStream>& stream) override {
    const HResult hr = state_->injected(SimStep::kOpenCapture, deadline);
    state_->record(std::string("OpenCapture ") + shareModeName(settings.mode) + " " +
                   describeFormat(settings.format) + " period=" + std::to_string(settings.period) +
                   (settings.raw ? " raw" : "") + " endpoint " + id);
    if (failed(hr)) return hr;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->endpoint(id) == nullptr) return kAudclntEDeviceInvalidated;
    }
    // readPacket writes two bytes per sample, so no other sample format can be opened.
    if (!isPcm16(settings.format)) return kAudclntEUnsupportedFormat;
    stream = std::make_unique<SimCapture>(state_, id, settings);
    // Milliseconds to units of 100 ns: 20 ms becomes 200000.
    stream->sourceLatency = state_->script.sourceLatencyMs * 10000;
    return kSOk;
  }

  HResult startCapture(CaptureStream& handle, Deadline deadline) override {
    const HResult hr = state_->injected(SimStep::kStartCapture, deadline);
    state_->record("StartCapture");
    if (failed(hr)) return hr;
    // The cast is unchecked: the handle must come from this backend's openCapture.
    SimCapture& s = static_cast<SimCapture&>(handle);
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // A second start is refused and leaves the start time, from which real-time packets are
      // reckoned, unchanged.
      if (s.started) return kAudclntENotStopped;
      s.started = true;
      state_->started = true;
      state_->startTime = Clock::now();
    }
    // Wakes both waitForStart and a reader already waiting for the stream to start.
    state_->changed.notify_all();
    return kSOk;
  }

  HResult readPacket(CaptureStream& handle, Deadline wait, Packet& packet) override {
    const HResult hr = state_->injected(SimStep::kReadPacket, wait);
    // Cleared before any return below, so a failed or empty read leaves no stale frames or data
    // pointer.
    packet = Packet{};
    if (failed(hr)) {
      state_->record("ReadPacket failed");
      return hr;
    }
    SimCapture& s = static_cast<SimCapture&>(handle);
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The previous packet must be released first, since its data sits in the buffer this read
    // would overwrite.
    if (s.outstanding != 0) return kAudclntEOutOfOrder;
    SimScript& script = state_->script;
    // Units of 100 ns to microseconds: 100000 becomes 10000, a period of 10 ms.
    const auto period = std::chrono::microseconds(s.period / 10);
    // In real time packet n comes n + 1 periods after the start, plus the
    // delays of the scripted packets up to it.
    auto dueTime = [&] {
      // Delays add up, so one late packet shifts all that follow. With a 10 ms period and a 5 ms
      // delay on packet 1, packets 0, 1 and 2 are due 10, 25 and 35 ms after the start.
      std::chrono::milliseconds late{0};
      for (size_t i = 0; i <= state_->nextPacket && i < script.packets.size(); ++i) {
        late += std::chrono::milliseconds(script.packets[i].delayMs);
      }
      return state_->startTime + late + period * static_cast<int64_t>(state_->nextPacket + 1);
    };
    // Packets ready by now; in real time the next one comes a period later.
    auto ready = [&] {
      if (!s.started) return false;
      const bool more = state_->nextPacket < script.packets.size() || script.continuous;
      if (!more) return false;
      if (script.pacing == SimPacing::kManual) return state_->readyPackets > 0;
      if (script.pacing == SimPacing::kRealTime) {
        return Clock::now() >= dueTime();
      }
      return true;
    };
    // Readiness is tested before the deadline, so a packet that is already there is returned even
    // if the wait has run out. Each wake tests again, which also covers spurious ones.
    while (!ready()) {
      Deadline until = wait;
      if (s.started && script.pacing == SimPacing::kRealTime) {
        // No notification marks the moment a real-time packet falls due, so the wait is cut to end
        // then.
        until = std::min(until, dueTime());
      }
      if (Clock::now() >= wait) return kAudclntSBufferEmpty;
      state_->changed.wait_until(lock, until);
    }
    SimPacket scripted;
    if (state_->nextPacket < script.packets.size()) {
      scripted = script.packets[state_->nextPacket];
    } else {
      // Past the script's end, which only a continuous script reaches, each packet holds one
      // period: 48000 Hz at 100000 units gives 480 frames.
      scripted.frames = static_cast<uint32_t>(s.format.samplesPerSec * s.period / 10000000);
    }
    // Used up before its result is checked, so a packet scripted to fail fails once and the next
    // read moves on to the following one.
    ++state_->nextPacket;
    if (script.pacing == SimPacing::kManual) --state_->readyPackets;
    if (failed(scripted.readResult)) {
      // record takes the mutex, so it must be released here first.
      lock.unlock();
      state_->record("ReadPacket failed");
      return scripted.readResult;
    }
    const uint32_t channels = s.format.channels;
    s.scratch.assign(static_cast<size_t>(scripted.frames) * s.format.blockAlign, 0);
    for (uint32_t f = 0; f < scripted.frames; ++f) {
      const uint64_t frame = state_->framesRead + f;
      for (uint32_t ch = 0; ch < channels; ++ch) {
        // Scripted samples are interleaved and repeat from the start when they run out: with 2
        // channels and 8 samples, frame 5 of channel 1 is index 11, which wraps to 3.
        const int16_t v = script.samples.empty()
                              ? simSample(frame, ch)
                              : script.samples[(frame * channels + ch) % script.samples.size()];
        const size_t offset = (static_cast<size_t>(f) * channels + ch) * 2;
        // Low byte first, as 16-bit PCM is laid out; going through uint16_t keeps the bit pattern
        // of negative values.
        s.scratch[offset] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF);
        s.scratch[offset + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
      }
    }
    // Silent packets advance the position too, so the next audible packet continues as if the
    // silent frames had been heard.
    state_->framesRead += scripted.frames;
    const SimEndpoint* e = state_->endpoint(s.endpoint);
    // The level at the moment of handover, one entry per packet delivered; -1 marks an endpoint no
    // longer found.
    state_->levelsAtPackets.push_back(e != nullptr ? e->level : -1.0f);
    packet.frames = scripted.frames;
    packet.silent = scripted.silent;
    packet.data = scripted.silent ? nullptr : s.scratch.data();
    s.outstanding = scripted.frames;
    lock.unlock();
    state_->record("ReadPacket " + std::to_string(scripted.frames) +
                   (scripted.silent ? " silent" : ""));
    return kSOk;
  }

  HResult releasePacket(CaptureStream& handle, uint32_t frames) override {
    const HResult hr = state_->injected(SimStep::kReleasePacket, kNoDeadline);
    if (failed(hr)) return hr;
    SimCapture& s = static_cast<SimCapture&>(handle);
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A packet is released whole or with 0; part of one is refused and stays outstanding. Even
    // with 0 the packet is not offered again.
    if (frames != 0 && frames != s.outstanding) return kAudclntEOutOfOrder;
    s.outstanding = 0;
    return kSOk;
  }

  HResult openPlayback(const std::string& sink, uint32_t rate, Deadline deadline,
                       std::unique_ptr<PlaybackStream>& stream) override {
    const HResult hr = state_->injected(SimStep::kOpenPlayback, deadline);
    state_->record("OpenPlayback " + (sink.empty() ? std::string("default") : sink) + " " +
                   std::to_string(rate));
    if (failed(hr)) return hr;
    if (rate == 0 || rate > 384000) return kEInvalidArg;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      const auto& sinks = state_->script.sinks;
      // An empty name asks for the default sink, which exists as long as the script has any sink
      // at all.
      const bool known = sink.empty() ? !sinks.empty()
                                      : std::find(sinks.begin(), sinks.end(), sink) != sinks.end();
      if (!known) return kENotFound;
    }
    stream = std::make_unique<SimPlayback>(state_);
    return kSOk;
  }

  HResult writePlayback(PlaybackStream&, const int16_t* frames, uint32_t frameCount,
                        Deadline deadline) override {
    const HResult hr = state_->injected(SimStep::kWritePlayback, deadline);
    state_->record("WritePlayback " + std::to_string(frameCount));
    if (failed(hr)) return hr;
    if (frames == nullptr && frameCount > 0) return kEPointer;
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Frames are stereo, so 480 frames append 960 samples. The count is widened before doubling,
    // so that it cannot overflow 32 bits.
    state_->played.insert(state_->played.end(), frames, frames + 2 * size_t{frameCount});
    return kSOk;
  }

  // Nothing is really played, so this returns at once unless a delay rule holds it up.
  HResult drainPlayback(PlaybackStream&, Deadline deadline) override {
    const HResult hr = state_->injected(SimStep::kDrainPlayback, deadline);
    state_->record("DrainPlayback");
    return hr;
  }
};

}  // namespace

SimulatedBackend::SimulatedBackend(SimScript script) : state_(std::make_shared<SimState>()) {
  for (SimEndpoint& endpoint : script.endpoints) {
    // Zero channels means the script left the format unset. The mix format is filled in first
    // because the device format falls back to it.
    if (endpoint.mixFormat.channels == 0) endpoint.mixFormat = simFloatFormat(48000, 2);
    if (endpoint.deviceFormat.channels == 0) endpoint.deviceFormat = endpoint.mixFormat;
  }
  state_->script = std::move(script);
}

SimulatedBackend::~SimulatedBackend() = default;

void SimulatedBackend::failAt(SimStep step, HResult result, int nth, SimThread thread) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->rules.push_back(SimRule{step, thread, nth, result, false, 0});
}

void SimulatedBackend::throwAt(SimStep step, int nth, SimThread thread) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // The result here is never returned, because injected throws before it gets that far.
  state_->rules.push_back(SimRule{step, thread, nth, kEOutOfMemory, true, 0});
}

void SimulatedBackend::delayAt(SimStep step, int milliseconds, int nth, SimThread thread) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->rules.push_back(SimRule{step, thread, nth, kSOk, false, milliseconds});
}

bool SimulatedBackend::waitForStart(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // Returns at once if a stream has already started; false means the time ran out first.
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return state_->started; });
}

void SimulatedBackend::deliverPackets(int n) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Credit adds up, so packets may be made ready before the stream starts or faster than they
    // are read.
    state_->readyPackets += n;
  }
  state_->changed.notify_all();
}

std::vector<std::string> SimulatedBackend::calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->log;
}

int SimulatedBackend::count(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int>(
      std::count_if(state_->log.begin(), state_->log.end(),
                    [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

int SimulatedBackend::indexOf(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (size_t i = 0; i < state_->log.size(); ++i) {
    if (state_->log[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

int SimulatedBackend::lastIndexOf(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // The decrement inside the test lets the unsigned index stop after 0 and skips the loop for an
  // empty log.
  for (size_t i = state_->log.size(); i-- > 0;) {
    if (state_->log[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

float SimulatedBackend::level(int endpoint) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // at() throws for an index out of range, a negative one included, since the cast makes it huge.
  return state_->script.endpoints.at(static_cast<size_t>(endpoint)).level;
}

bool SimulatedBackend::muted(int endpoint) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->script.endpoints.at(static_cast<size_t>(endpoint)).muted;
}

std::vector<float> SimulatedBackend::levelsAtPackets() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->levelsAtPackets;
}

int SimulatedBackend::threadsStarted() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->threadsStarted;
}

int SimulatedBackend::threadsRunning() const {
  return state_->threadsRunning.load();
}

int SimulatedBackend::openHandles() const {
  return state_->openHandles.load();
}

std::vector<int16_t> SimulatedBackend::played() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->played;
}

HResult SimulatedBackend::connect(Deadline deadline, std::unique_ptr<AudioSession>& session) {
  const HResult hr = state_->injected(SimStep::kConnect, deadline);
  // Records which kind of thread connected, so a test can tell the two apart.
  state_->record(std::string("Connect ") + (tOnSimCaptureThread ? "capture" : "caller"));
  if (failed(hr)) return hr;
  session = std::make_unique<SimSession>(state_);
  return kSOk;
}

std::thread SimulatedBackend::startThread(std::function<void()> body) {
  const HResult hr = state_->injected(SimStep::kStartThread, kNoDeadline);
  state_->record("StartThread");
  if (failed(hr)) {
    // The same exception type std::thread throws when the system cannot start a thread, so callers
    // need one handler for both.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->threadsStarted;
  }
  // The thread holds its own reference, so the state outlives the backend if the thread does.
  std::shared_ptr<SimState> state = state_;
  // Counted before the thread exists; a short body could otherwise finish and decrement first,
  // taking the count below zero.
  state_->threadsRunning.fetch_add(1);
  try {
    return std::thread([state, body = std::move(body)] {
      // Set before the body runs, so its first call already counts as the capture thread's.
      tOnSimCaptureThread = true;
      body();
      state->threadsRunning.fetch_sub(1);
    });
  } catch (...) {
    // No thread was created to do the decrement, so it is undone here.
    state_->threadsRunning.fetch_sub(1);
    throw;
  }
}

}  // namespace tonebeacon::platform
