// The scripted audio platform.
#include "capture/platform/simulated.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <system_error>

namespace tonebeacon::platform {

WaveFormat simFloatFormat(uint32_t rate, uint16_t channels) {
  WaveFormat format;
  format.formatTag = kFormatTagExtensible;
  format.channels = channels;
  format.samplesPerSec = rate;
  format.bitsPerSample = 32;
  format.blockAlign = static_cast<uint16_t>(4u * channels);
  format.avgBytesPerSec = format.blockAlign * rate;
  format.cbSize = kExtensibleExtraBytes;
  format.validBitsPerSample = 32;
  format.channelMask = standardChannelMask(channels);
  format.subFormat = kSubFormatIeeeFloat;
  return format;
}

WaveFormat simPcm16Format(uint32_t rate, uint16_t channels) {
  WaveFormat format;
  format.formatTag = kFormatTagPcm;
  format.channels = channels;
  format.samplesPerSec = rate;
  format.bitsPerSample = 16;
  format.blockAlign = static_cast<uint16_t>(2u * channels);
  format.avgBytesPerSec = format.blockAlign * rate;
  return format;
}

int16_t simSample(uint64_t frame, uint32_t channel) {
  return static_cast<int16_t>(static_cast<int32_t>((frame * 37 + channel * 1009) % 20011) - 10005);
}

namespace {

thread_local bool tOnSimCaptureThread = false;

const char* shareModeName(ShareMode mode) {
  return mode == ShareMode::kExclusive ? "exclusive" : "shared";
}

}  // namespace

struct SimRule {
  SimStep step;
  SimThread thread;
  int nth;
  HResult result;
  bool throws;
  int delayMs;
};

struct SimState {
  mutable std::mutex mutex;
  std::condition_variable changed;
  SimScript script;
  std::vector<std::string> log;
  std::vector<SimRule> rules;
  std::map<std::pair<SimStep, SimThread>, int> counts;
  std::vector<float> levelsAtPackets;
  // The stream: packets handed out, frames read from the samples, packets
  // made ready by the pacing.
  size_t nextPacket = 0;
  uint64_t framesRead = 0;
  int64_t readyPackets = 0;
  bool started = false;
  int chosenEndpoint = -1;                    // endpoint of the last activated audio client
  std::weak_ptr<AutoResetEvent> packetEvent;  // the event of the last client given one
  int threadsStarted = 0;
  std::atomic<int> threadsRunning{0};

  // Drops the entry when memory runs out: release paths log too.
  void record(std::string entry) noexcept {
    try {
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back(std::move(entry));
    } catch (...) {
    }
  }

  // The scripted outcome of one call of step on this thread.
  HResult injected(SimStep step) {
    std::unique_lock<std::mutex> lock(mutex);
    const SimThread actual = tOnSimCaptureThread ? SimThread::kCapture : SimThread::kCaller;
    const int any = ++counts[{step, SimThread::kAny}];
    const int mine = ++counts[{step, actual}];
    for (const SimRule& rule : rules) {
      if (rule.step != step) continue;
      if (rule.thread != SimThread::kAny && rule.thread != actual) continue;
      const int n = rule.thread == SimThread::kAny ? any : mine;
      if (rule.nth != 0 && rule.nth != n) continue;
      if (rule.throws) throw std::bad_alloc();
      if (rule.delayMs > 0) {
        const int delay = rule.delayMs;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        return kSOk;
      }
      return rule.result;
    }
    return kSOk;
  }
};

namespace {

// Every simulated object holds the state; its release is logged.
class SimObject {
 public:
  SimObject(std::shared_ptr<SimState> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}
  ~SimObject() {
    try {
      state_->record("release " + name_);
    } catch (...) {
    }
  }

 protected:
  std::shared_ptr<SimState> state_;
  std::string name_;
};

class SimJackDescription : public JackDescription, SimObject {
 public:
  SimJackDescription(std::shared_ptr<SimState> state, int endpoint)
      : SimObject(std::move(state), "jackDescription"), endpoint_(endpoint) {}
  HResult getJackCount(uint32_t* count) override {
    const HResult hr = state_->injected(SimStep::kGetJackCount);
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    *count = static_cast<uint32_t>(state_->script.endpoints[endpoint_].jacks.size());
    return kSOk;
  }
  HResult getJackDescription(uint32_t index, JackInfo* jack) override {
    const HResult hr = state_->injected(SimStep::kGetJackDescription);
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto& jacks = state_->script.endpoints[endpoint_].jacks;
    if (index >= jacks.size()) return kEInvalidArg;
    *jack = JackInfo{};
    jack->connectionType = jacks[index];
    jack->isConnected = 1;
    return kSOk;
  }

 private:
  int endpoint_;
};

class SimPart : public Part, SimObject {
 public:
  SimPart(std::shared_ptr<SimState> state, int endpoint)
      : SimObject(std::move(state), "part"), endpoint_(endpoint) {}
  HResult activateJackDescription(std::unique_ptr<JackDescription>& out) override {
    const HResult hr = state_->injected(SimStep::kActivateJackDescription);
    if (failed(hr)) return hr;
    bool hasJacks = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      hasJacks = state_->script.endpoints[endpoint_].hasJackInfo;
    }
    if (!hasJacks) return kENotFound;
    out = std::make_unique<SimJackDescription>(state_, endpoint_);
    return kSOk;
  }

 private:
  int endpoint_;
};

class SimConnector : public Connector, SimObject {
 public:
  SimConnector(std::shared_ptr<SimState> state, int endpoint, bool far)
      : SimObject(std::move(state), "connector"), endpoint_(endpoint), far_(far) {}
  HResult getConnectedTo(std::unique_ptr<Connector>& out) override {
    const HResult hr = state_->injected(SimStep::kGetConnectedTo);
    if (failed(hr)) return hr;
    out = std::make_unique<SimConnector>(state_, endpoint_, !far_);
    return kSOk;
  }
  HResult queryPart(std::unique_ptr<Part>& out) override {
    const HResult hr = state_->injected(SimStep::kQueryPart);
    if (failed(hr)) return hr;
    out = std::make_unique<SimPart>(state_, endpoint_);
    return kSOk;
  }

 private:
  int endpoint_;
  bool far_;
};

class SimTopology : public DeviceTopology, SimObject {
 public:
  SimTopology(std::shared_ptr<SimState> state, int endpoint)
      : SimObject(std::move(state), "topology"), endpoint_(endpoint) {}
  HResult getConnector(uint32_t index, std::unique_ptr<Connector>& out) override {
    const HResult hr = state_->injected(SimStep::kGetConnector);
    if (failed(hr)) return hr;
    if (index != 0) return kEInvalidArg;
    out = std::make_unique<SimConnector>(state_, endpoint_, false);
    return kSOk;
  }

 private:
  int endpoint_;
};

class SimEndpointVolume : public EndpointVolume, SimObject {
 public:
  SimEndpointVolume(std::shared_ptr<SimState> state, int endpoint)
      : SimObject(std::move(state), "endpointVolume"), endpoint_(endpoint) {}
  HResult getMute(bool* muted) override {
    const HResult hr = state_->injected(SimStep::kGetMute);
    state_->record("GetMute");
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    *muted = state_->script.endpoints[endpoint_].muted;
    return kSOk;
  }
  HResult setMute(bool muted) override {
    const HResult hr = state_->injected(SimStep::kSetMute);
    state_->record(std::string("SetMute ") + (muted ? "1" : "0"));
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script.endpoints[endpoint_].muted = muted;
    return kSOk;
  }
  HResult getMasterVolumeLevelScalar(float* level) override {
    const HResult hr = state_->injected(SimStep::kGetMasterVolume);
    state_->record("GetMasterVolumeLevelScalar");
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    *level = state_->script.endpoints[endpoint_].level;
    return kSOk;
  }
  HResult setMasterVolumeLevelScalar(float level) override {
    const HResult hr = state_->injected(SimStep::kSetMasterVolume);
    char entry[64];
    std::snprintf(entry, sizeof entry, "SetMasterVolumeLevelScalar %.2f", level);
    state_->record(entry);
    if (failed(hr)) return hr;
    if (!(level >= 0.0f && level <= 1.0f)) return kEInvalidArg;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script.endpoints[endpoint_].level = level;
    return kSOk;
  }

 private:
  int endpoint_;
};

class SimSessionControl : public SessionControl, SimObject {
 public:
  SimSessionControl(std::shared_ptr<SimState> state, SessionState sessionState)
      : SimObject(std::move(state), "sessionControl"), sessionState_(sessionState) {}
  HResult getState(SessionState* state) override {
    const HResult hr = state_->injected(SimStep::kGetSessionState);
    if (failed(hr)) return hr;
    *state = sessionState_;
    return kSOk;
  }

 private:
  SessionState sessionState_;
};

class SimSessionEnumerator : public SessionEnumerator, SimObject {
 public:
  SimSessionEnumerator(std::shared_ptr<SimState> state, std::vector<SessionState> sessions)
      : SimObject(std::move(state), "sessionEnumerator"), sessions_(std::move(sessions)) {}
  HResult getCount(int32_t* count) override {
    const HResult hr = state_->injected(SimStep::kGetSessionCount);
    if (failed(hr)) return hr;
    *count = static_cast<int32_t>(sessions_.size());
    return kSOk;
  }
  HResult getSession(int32_t index, std::unique_ptr<SessionControl>& out) override {
    const HResult hr = state_->injected(SimStep::kGetSession);
    if (failed(hr)) return hr;
    if (index < 0 || static_cast<size_t>(index) >= sessions_.size()) return kEInvalidArg;
    out = std::make_unique<SimSessionControl>(state_, sessions_[static_cast<size_t>(index)]);
    return kSOk;
  }

 private:
  std::vector<SessionState> sessions_;
};

class SimSessionManager : public SessionManager, SimObject {
 public:
  SimSessionManager(std::shared_ptr<SimState> state, int endpoint)
      : SimObject(std::move(state), "sessionManager"), endpoint_(endpoint) {}
  HResult getAudioSessionControl(std::unique_ptr<SessionControl>& out) override {
    const HResult hr = state_->injected(SimStep::kGetAudioSessionControl);
    if (failed(hr)) return hr;
    out = std::make_unique<SimSessionControl>(state_, SessionState::kInactive);
    return kSOk;
  }
  HResult getSessionEnumerator(std::unique_ptr<SessionEnumerator>& out) override {
    const HResult hr = state_->injected(SimStep::kGetSessionEnumerator);
    if (failed(hr)) return hr;
    std::vector<SessionState> sessions = {SessionState::kInactive};  // this process's own
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      const auto& others = state_->script.endpoints[endpoint_].otherSessions;
      sessions.insert(sessions.end(), others.begin(), others.end());
    }
    out = std::make_unique<SimSessionEnumerator>(state_, std::move(sessions));
    return kSOk;
  }

 private:
  int endpoint_;
};

// The stream of one audio client, shared with its capture client so that
// either may be released first.
struct SimStream {
  std::shared_ptr<SimState> state;
  int endpoint = 0;
  bool initialized = false;
  WaveFormat format;
  ReferenceTime period = 0;
  std::shared_ptr<AutoResetEvent> event;  // guarded by state->mutex
  std::vector<uint8_t> scratch;
  uint32_t outstanding = 0;

  HResult nextPacket(const uint8_t** data, uint32_t* frames, uint32_t* flags) {
    std::lock_guard<std::mutex> lock(state->mutex);
    *frames = 0;
    *flags = 0;
    *data = nullptr;
    SimScript& script = state->script;
    if (!state->started) return kAudclntSBufferEmpty;
    if (script.pacing != SimPacing::kImmediate && state->readyPackets <= 0) {
      return kAudclntSBufferEmpty;
    }
    SimPacket packet;
    if (state->nextPacket < script.packets.size()) {
      packet = script.packets[state->nextPacket];
    } else if (script.continuous) {
      packet.frames = static_cast<uint32_t>(format.samplesPerSec * period / 10000000);
    } else {
      return kAudclntSBufferEmpty;
    }
    ++state->nextPacket;
    if (script.pacing != SimPacing::kImmediate) --state->readyPackets;
    if (failed(packet.getBufferResult)) return packet.getBufferResult;
    const uint32_t channels = format.channels;
    const uint32_t bytesPerSample = channels > 0 ? format.blockAlign / channels : 0;
    scratch.assign(static_cast<size_t>(packet.frames) * format.blockAlign, 0);
    if (bytesPerSample == 2) {
      for (uint32_t f = 0; f < packet.frames; ++f) {
        const uint64_t frame = state->framesRead + f;
        for (uint32_t ch = 0; ch < channels; ++ch) {
          int16_t v;
          if (script.samples.empty()) {
            v = simSample(frame, ch);
          } else {
            v = script.samples[(frame * channels + ch) % script.samples.size()];
          }
          const size_t offset = (static_cast<size_t>(f) * channels + ch) * 2;
          scratch[offset] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF);
          scratch[offset + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
        }
      }
    }
    state->framesRead += packet.frames;
    state->levelsAtPackets.push_back(script.endpoints[static_cast<size_t>(endpoint)].level);
    *frames = packet.frames;
    *flags = packet.silent ? kBufferFlagsSilent : 0;
    *data = scratch.data();
    outstanding = packet.frames;
    return kSOk;
  }

  HResult releasePacket(uint32_t frames) {
    std::shared_ptr<AutoResetEvent> wake;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (frames != 0 && frames != outstanding) return kAudclntEInvalidSize;
      outstanding = 0;
      const SimScript& script = state->script;
      const bool more = state->nextPacket < script.packets.size() || script.continuous;
      const bool ready = script.pacing == SimPacing::kImmediate || state->readyPackets > 0;
      if (more && ready) wake = event;
    }
    if (wake) wake->signal();
    return kSOk;
  }
};

// One audio client; the version decides what the device offered it as.
class SimAudioClient : public AudioClient3, SimObject {
 public:
  SimAudioClient(std::shared_ptr<SimState> state, int endpoint, int version)
      : SimObject(state, version == 1 ? "audioClient" : "audioClient" + std::to_string(version)),
        stream_(std::make_shared<SimStream>()) {
    stream_->state = std::move(state);
    stream_->endpoint = endpoint;
  }
  ~SimAudioClient() override { stopPacer(); }

  HResult getMixFormat(std::unique_ptr<WaveFormat>& out) override {
    const HResult hr = state_->injected(SimStep::kGetMixFormat);
    state_->record("GetMixFormat");
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    out = std::make_unique<WaveFormat>(endpoint().mixFormat);
    return kSOk;
  }
  HResult isFormatSupported(ShareMode mode, const WaveFormat& format,
                            std::unique_ptr<WaveFormat>* closest) override {
    const HResult injected = state_->injected(SimStep::kIsFormatSupported);
    state_->record(std::string("IsFormatSupported ") + shareModeName(mode) + " " +
                   describeFormat(format));
    if (failed(injected)) return injected;
    FormatAnswer answer;
    WaveFormat mix;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      answer = endpoint().formatSupport;
      mix = endpoint().mixFormat;
    }
    if (answer) return answer(mode, format, closest);
    const bool matches = isPcm16(format) && format.samplesPerSec == mix.samplesPerSec &&
                         format.channels == mix.channels;
    return matches ? kSOk : kAudclntEUnsupportedFormat;
  }
  HResult getDevicePeriod(ReferenceTime* defaultPeriod, ReferenceTime* minimumPeriod) override {
    const HResult hr = state_->injected(SimStep::kGetDevicePeriod);
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (defaultPeriod != nullptr) *defaultPeriod = state_->script.defaultPeriod;
    if (minimumPeriod != nullptr) *minimumPeriod = state_->script.minimumPeriod;
    return kSOk;
  }
  HResult initialize(ShareMode mode, uint32_t streamFlags, ReferenceTime bufferDuration,
                     ReferenceTime periodicity, const WaveFormat& format,
                     const Guid* sessionGuid) override {
    (void)sessionGuid;
    const HResult hr = state_->injected(SimStep::kInitialize);
    char detail[96];
    std::snprintf(detail, sizeof detail, " flags=0x%x buffer=%lld period=%lld", streamFlags,
                  static_cast<long long>(bufferDuration), static_cast<long long>(periodicity));
    state_->record(std::string("Initialize ") + shareModeName(mode) + " " + describeFormat(format) +
                   detail);
    if (failed(hr)) return hr;
    if (stream_->initialized) return kAudclntEAlreadyInitialized;
    stream_->initialized = true;
    stream_->format = format;
    stream_->period = periodicity > 0 ? periodicity : bufferDuration;
    return kSOk;
  }
  HResult setEventHandle(std::shared_ptr<AutoResetEvent> event) override {
    const HResult hr = state_->injected(SimStep::kSetEventHandle);
    state_->record("SetEventHandle");
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->packetEvent = event;
    stream_->event = std::move(event);
    return kSOk;
  }
  HResult start() override {
    const HResult hr = state_->injected(SimStep::kStart);
    state_->record("Start");
    if (failed(hr)) return hr;
    if (!stream_->initialized) return kAudclntENotInitialized;
    std::shared_ptr<AutoResetEvent> event;
    SimPacing pacing;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->started) return kAudclntENotStopped;
      state_->started = true;
      event = stream_->event;
      pacing = state_->script.pacing;
    }
    state_->changed.notify_all();
    if (pacing == SimPacing::kImmediate && event) event->signal();
    if (pacing == SimPacing::kRealTime) startPacer();
    return kSOk;
  }
  HResult stop() override {
    state_->record("Stop");
    stopPacer();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->started = false;
    return kSOk;
  }
  HResult getCaptureClient(std::unique_ptr<CaptureClient>& out) override;
  HResult setClientProperties(const ClientProperties& properties) override {
    const HResult hr = state_->injected(SimStep::kSetClientProperties);
    state_->record("SetClientProperties options=" + std::to_string(properties.options) +
                   " category=" + std::to_string(properties.category));
    return hr;
  }
  HResult getSharedModeEnginePeriod(const WaveFormat& format, uint32_t* defaultFrames,
                                    uint32_t* fundamentalFrames, uint32_t* minFrames,
                                    uint32_t* maxFrames) override {
    const uint32_t frames = format.samplesPerSec / 100;
    *defaultFrames = frames;
    *fundamentalFrames = frames;
    *minFrames = frames;
    *maxFrames = frames;
    return kSOk;
  }

 private:
  SimEndpoint& endpoint() {
    return state_->script.endpoints[static_cast<size_t>(stream_->endpoint)];
  }

  void startPacer() {
    pacerRunning_ = true;
    pacer_ = std::thread([this] {
      const ReferenceTime period = std::max<ReferenceTime>(stream_->period, 10000);
      const auto step = std::chrono::microseconds(period / 10);
      auto next = std::chrono::steady_clock::now();
      std::unique_lock<std::mutex> lock(pacerMutex_);
      while (pacerRunning_) {
        next += step;
        if (pacerStop_.wait_until(lock, next, [this] { return !pacerRunning_; })) break;
        std::shared_ptr<AutoResetEvent> event;
        {
          std::lock_guard<std::mutex> stateLock(state_->mutex);
          ++state_->readyPackets;
          event = stream_->event;
        }
        if (event) event->signal();
      }
    });
  }
  void stopPacer() {
    {
      std::lock_guard<std::mutex> lock(pacerMutex_);
      pacerRunning_ = false;
    }
    pacerStop_.notify_all();
    if (pacer_.joinable()) pacer_.join();
  }

  std::shared_ptr<SimStream> stream_;
  std::thread pacer_;
  std::mutex pacerMutex_;
  std::condition_variable pacerStop_;
  bool pacerRunning_ = false;
};

class SimCaptureClient : public CaptureClient, SimObject {
 public:
  SimCaptureClient(std::shared_ptr<SimState> state, std::shared_ptr<SimStream> stream)
      : SimObject(std::move(state), "captureClient"), stream_(std::move(stream)) {}
  HResult getBuffer(const uint8_t** data, uint32_t* frames, uint32_t* flags,
                    uint64_t* devicePosition, uint64_t* counterPosition) override {
    const HResult hr = state_->injected(SimStep::kGetBuffer);
    if (failed(hr)) {
      state_->record("GetBuffer failed");
      return hr;
    }
    const HResult result = stream_->nextPacket(data, frames, flags);
    if (devicePosition != nullptr) *devicePosition = position_;
    if (counterPosition != nullptr) *counterPosition = 0;
    position_ += *frames;
    if (failed(result)) {
      state_->record("GetBuffer failed");
    } else if (*frames != 0) {
      state_->record("GetBuffer " + std::to_string(*frames) +
                     ((*flags & kBufferFlagsSilent) != 0 ? " silent" : ""));
    }
    return result;
  }
  HResult releaseBuffer(uint32_t frames) override {
    const HResult hr = state_->injected(SimStep::kReleaseBuffer);
    if (failed(hr)) return hr;
    return stream_->releasePacket(frames);
  }
  HResult getNextPacketSize(uint32_t* frames) override {
    *frames = 0;
    return kSOk;
  }

 private:
  std::shared_ptr<SimStream> stream_;
  uint64_t position_ = 0;
};

HResult SimAudioClient::getCaptureClient(std::unique_ptr<CaptureClient>& out) {
  const HResult hr = state_->injected(SimStep::kGetCaptureClient);
  state_->record("GetService captureClient");
  if (failed(hr)) return hr;
  if (!stream_->initialized) return kAudclntENotInitialized;
  out = std::make_unique<SimCaptureClient>(state_, stream_);
  return kSOk;
}

class SimDevice : public Device, SimObject {
 public:
  SimDevice(std::shared_ptr<SimState> state, int endpoint)
      : SimObject(std::move(state), "device"), endpoint_(endpoint) {}
  HResult getId(std::string& id) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    id = state_->script.endpoints[endpoint_].id;
    return kSOk;
  }
  HResult getFriendlyName(std::string& name) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    name = state_->script.endpoints[endpoint_].name;
    return kSOk;
  }
  HResult activateTopology(std::unique_ptr<DeviceTopology>& out) override {
    const HResult hr = state_->injected(SimStep::kActivateTopology);
    if (failed(hr)) return hr;
    out = std::make_unique<SimTopology>(state_, endpoint_);
    return kSOk;
  }
  HResult activateEndpointVolume(std::unique_ptr<EndpointVolume>& out) override {
    const HResult hr = state_->injected(SimStep::kActivateEndpointVolume);
    state_->record("Activate endpointVolume " + std::to_string(endpoint_));
    if (failed(hr)) return hr;
    out = std::make_unique<SimEndpointVolume>(state_, endpoint_);
    return kSOk;
  }
  HResult activateSessionManager(std::unique_ptr<SessionManager>& out) override {
    const HResult hr = state_->injected(SimStep::kActivateSessionManager);
    if (failed(hr)) return hr;
    out = std::make_unique<SimSessionManager>(state_, endpoint_);
    return kSOk;
  }
  HResult activateAudioClient(std::unique_ptr<AudioClient>& out) override {
    return activate(1, out);
  }
  HResult activateAudioClient2(std::unique_ptr<AudioClient2>& out) override {
    return activate(2, out);
  }
  HResult activateAudioClient3(std::unique_ptr<AudioClient3>& out) override {
    return activate(3, out);
  }
  HResult getDeviceFormat(std::unique_ptr<WaveFormat>& out) override {
    const HResult hr = state_->injected(SimStep::kGetDeviceFormat);
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    out = std::make_unique<WaveFormat>(state_->script.endpoints[endpoint_].deviceFormat);
    return kSOk;
  }

 private:
  template <typename Client>
  HResult activate(int version, std::unique_ptr<Client>& out) {
    const HResult hr = state_->injected(SimStep::kActivateAudioClient);
    state_->record("Activate audioClient" + std::to_string(version) + " endpoint " +
                   std::to_string(endpoint_));
    if (failed(hr)) return hr;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (version > state_->script.endpoints[endpoint_].maxClientVersion) return kENoInterface;
      state_->chosenEndpoint = endpoint_;
    }
    out = std::make_unique<SimAudioClient>(state_, endpoint_, version);
    return kSOk;
  }

  int endpoint_;
};

class SimCollection : public DeviceCollection, SimObject {
 public:
  explicit SimCollection(std::shared_ptr<SimState> state)
      : SimObject(std::move(state), "endpoints") {}
  HResult getCount(uint32_t* count) override {
    const HResult hr = state_->injected(SimStep::kGetCount);
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    *count = static_cast<uint32_t>(state_->script.endpoints.size());
    return kSOk;
  }
  HResult item(uint32_t index, std::unique_ptr<Device>& out) override {
    const HResult hr = state_->injected(SimStep::kItem);
    state_->record("Item " + std::to_string(index));
    if (failed(hr)) return hr;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (index >= state_->script.endpoints.size()) return kEInvalidArg;
    }
    out = std::make_unique<SimDevice>(state_, static_cast<int>(index));
    return kSOk;
  }
};

class SimEnumerator : public DeviceEnumerator, SimObject {
 public:
  explicit SimEnumerator(std::shared_ptr<SimState> state)
      : SimObject(std::move(state), "enumerator") {}
  HResult enumAudioEndpoints(DataFlow flow, uint32_t stateMask,
                             std::unique_ptr<DeviceCollection>& out) override {
    const HResult hr = state_->injected(SimStep::kEnumAudioEndpoints);
    state_->record("EnumAudioEndpoints");
    if (failed(hr)) return hr;
    if (flow != DataFlow::kCapture || stateMask != kDeviceStateActive) return kEInvalidArg;
    out = std::make_unique<SimCollection>(state_);
    return kSOk;
  }
  HResult getDefaultAudioEndpoint(DataFlow flow, Role role, std::unique_ptr<Device>& out) override {
    (void)role;
    const HResult hr = state_->injected(SimStep::kGetDefaultAudioEndpoint);
    state_->record("GetDefaultAudioEndpoint");
    if (failed(hr)) return hr;
    if (flow != DataFlow::kCapture) return kEInvalidArg;
    int index;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      index = state_->script.defaultEndpoint;
      if (index < 0 || static_cast<size_t>(index) >= state_->script.endpoints.size()) {
        return kENotFound;
      }
    }
    out = std::make_unique<SimDevice>(state_, index);
    return kSOk;
  }
};

}  // namespace

SimulatedPlatform::SimulatedPlatform(SimScript script) : state_(std::make_shared<SimState>()) {
  for (SimEndpoint& endpoint : script.endpoints) {
    if (endpoint.mixFormat.channels == 0) endpoint.mixFormat = simFloatFormat(48000, 2);
    if (endpoint.deviceFormat.channels == 0) endpoint.deviceFormat = endpoint.mixFormat;
  }
  state_->script = std::move(script);
}

SimulatedPlatform::~SimulatedPlatform() = default;

void SimulatedPlatform::failAt(SimStep step, HResult result, int nth, SimThread thread) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->rules.push_back(SimRule{step, thread, nth, result, false, 0});
}

void SimulatedPlatform::throwAt(SimStep step, int nth, SimThread thread) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->rules.push_back(SimRule{step, thread, nth, kEOutOfMemory, true, 0});
}

void SimulatedPlatform::delayAt(SimStep step, int milliseconds, int nth, SimThread thread) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->rules.push_back(SimRule{step, thread, nth, kSOk, false, milliseconds});
}

bool SimulatedPlatform::waitForStart(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return state_->started; });
}

void SimulatedPlatform::deliverPackets(int n) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->readyPackets += n;
  }
  std::shared_ptr<AutoResetEvent> event;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    event = state_->packetEvent.lock();
  }
  if (event) event->signal();
}

std::vector<std::string> SimulatedPlatform::calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->log;
}

int SimulatedPlatform::count(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int>(
      std::count_if(state_->log.begin(), state_->log.end(),
                    [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

int SimulatedPlatform::indexOf(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (size_t i = 0; i < state_->log.size(); ++i) {
    if (state_->log[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

int SimulatedPlatform::lastIndexOf(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (size_t i = state_->log.size(); i-- > 0;) {
    if (state_->log[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

float SimulatedPlatform::level(int endpoint) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->script.endpoints.at(static_cast<size_t>(endpoint)).level;
}

bool SimulatedPlatform::muted(int endpoint) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->script.endpoints.at(static_cast<size_t>(endpoint)).muted;
}

std::vector<float> SimulatedPlatform::levelsAtPackets() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->levelsAtPackets;
}

int SimulatedPlatform::threadsStarted() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->threadsStarted;
}

int SimulatedPlatform::threadsRunning() const {
  return state_->threadsRunning.load();
}

HResult SimulatedPlatform::joinApartment() {
  const HResult injected = state_->injected(SimStep::kJoinApartment);
  const HResult hr =
      failed(injected) ? injected : platform::joinApartment(Apartment::kMultiThreaded);
  // Joined or not, nothing may throw from here on.
  try {
    char entry[64];
    std::snprintf(entry, sizeof entry, "JoinApartment %s 0x%x",
                  tOnSimCaptureThread ? "capture" : "caller", static_cast<unsigned>(hr));
    state_->record(entry);
  } catch (...) {
  }
  return hr;
}

void SimulatedPlatform::leaveApartment() {
  try {
    state_->record(std::string("LeaveApartment ") + (tOnSimCaptureThread ? "capture" : "caller"));
  } catch (...) {
  }
  platform::leaveApartment();
}

HResult SimulatedPlatform::createEnumerator(std::unique_ptr<DeviceEnumerator>& out) {
  const HResult hr = state_->injected(SimStep::kCreateEnumerator);
  state_->record(std::string("CreateEnumerator ") + (tOnSimCaptureThread ? "capture" : "caller"));
  if (failed(hr)) return hr;
  out = std::make_unique<SimEnumerator>(state_);
  return kSOk;
}

TaskHandle SimulatedPlatform::registerThreadTask(const char* taskName) {
  state_->record(std::string("RegisterTask ") + taskName);
  return 1;
}

void SimulatedPlatform::revertThreadTask(TaskHandle task) {
  try {
    state_->record("RevertTask " + std::to_string(task));
  } catch (...) {
  }
}

std::thread SimulatedPlatform::startCaptureThread(std::function<void()> body) {
  const HResult hr = state_->injected(SimStep::kStartThread);
  if (failed(hr))
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->threadsStarted;
  }
  std::shared_ptr<SimState> state = state_;
  state_->threadsRunning.fetch_add(1);
  try {
    return std::thread([state, body = std::move(body)] {
      tOnSimCaptureThread = true;
      state->record("ThreadPriority above normal");
      body();
      state->threadsRunning.fetch_sub(1);
    });
  } catch (...) {
    state_->threadsRunning.fetch_sub(1);
    throw;
  }
}

}  // namespace tonebeacon::platform
