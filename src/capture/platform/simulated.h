// A scripted audio platform for tests: endpoints with jacks, mute, level,
// other sessions, formats and format answers; any step failing with a chosen
// code (or running out of memory); packets fed from given samples with
// chosen frame counts and silent flags, paced at once, by the test, or in
// real time; and a log of every call, so a test sees what the engine did.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/platform/platform.h"

namespace tonebeacon::platform {

// The steps a script can make fail.
enum class SimStep {
  kJoinApartment,
  kCreateEnumerator,
  kEnumAudioEndpoints,
  kGetCount,
  kItem,
  kGetDefaultAudioEndpoint,
  kActivateTopology,
  kGetConnector,
  kGetConnectedTo,
  kQueryPart,
  kActivateJackDescription,
  kGetJackCount,
  kGetJackDescription,
  kActivateEndpointVolume,
  kGetMute,
  kSetMute,
  kGetMasterVolume,
  kSetMasterVolume,
  kActivateSessionManager,
  kGetAudioSessionControl,
  kGetSessionEnumerator,
  kGetSessionCount,
  kGetSession,
  kGetSessionState,
  kActivateAudioClient,
  kGetDeviceFormat,
  kSetClientProperties,
  kGetDevicePeriod,
  kGetMixFormat,
  kIsFormatSupported,
  kInitialize,
  kSetEventHandle,
  kStart,
  kGetCaptureClient,
  kGetBuffer,
  kReleaseBuffer,
  kStartThread,  // the capture thread cannot be created
};

// Which thread a failure applies to: the capture thread the platform
// started, every other thread (the caller's), or both.
enum class SimThread { kAny, kCaller, kCapture };

using FormatAnswer =
    std::function<HResult(ShareMode, const WaveFormat&, std::unique_ptr<WaveFormat>* closest)>;

struct SimEndpoint {
  std::string id = "sim:0";
  std::string name = "Simulated input";
  bool hasJackInfo = true;      // false: the jack description cannot be activated
  std::vector<uint32_t> jacks;  // connection type of each jack
  bool muted = false;
  float level = 1.0f;                       // scalar 0..1
  std::vector<SessionState> otherSessions;  // sessions of other processes
  WaveFormat mixFormat;                     // default: 32-bit float, 48000 Hz, stereo, extensible
  WaveFormat deviceFormat;                  // default: the mix format
  int maxClientVersion = 3;                 // audio client versions offered: 1..this
  // Answers format questions; unset: 16-bit PCM at the mix format's rate
  // and channel count is supported, everything else is not.
  FormatAnswer formatSupport;
};

// An extensible format as the audio engine describes its mix.
WaveFormat simFloatFormat(uint32_t rate, uint16_t channels);
WaveFormat simPcm16Format(uint32_t rate, uint16_t channels);

enum class SimPacing {
  kImmediate,  // every packet is ready as soon as the stream runs
  kManual,     // a packet becomes ready with each deliverPackets()
  kRealTime,   // one packet per device period after Start
};

struct SimPacket {
  uint32_t frames = 0;
  bool silent = false;
  HResult getBufferResult = kSOk;  // a failure here is what GetBuffer returns instead
};

struct SimScript {
  std::vector<SimEndpoint> endpoints = {SimEndpoint{}};
  int32_t defaultEndpoint = 0;  // -1: no default endpoint
  std::vector<SimPacket> packets;
  // After the scripted packets: packets of one device period of frames
  // (continuous), or none.
  bool continuous = true;
  // Interleaved samples in the stream's channel count, read cyclically;
  // empty gives the pattern simSample().
  std::vector<int16_t> samples;
  SimPacing pacing = SimPacing::kImmediate;
  ReferenceTime defaultPeriod = 100000;  // 10 ms
  ReferenceTime minimumPeriod = 30000;
};

// The sample of frame k, channel ch when no samples are scripted.
int16_t simSample(uint64_t frame, uint32_t channel);

struct SimState;

class SimulatedPlatform : public AudioPlatform {
 public:
  explicit SimulatedPlatform(SimScript script = SimScript{});
  ~SimulatedPlatform() override;

  // The nth call (1-based, counted per step on the threads chosen) of step
  // fails with result; nth 0 makes every call fail.
  void failAt(SimStep step, HResult result, int nth = 0, SimThread thread = SimThread::kAny);
  // Likewise, but the call throws std::bad_alloc.
  void throwAt(SimStep step, int nth = 0, SimThread thread = SimThread::kAny);
  // Likewise, but the call takes milliseconds longer and then goes on as scripted.
  void delayAt(SimStep step, int milliseconds, int nth = 0, SimThread thread = SimThread::kAny);

  // Manual pacing: waits until a stream was started; makes n packets ready.
  bool waitForStart(int64_t timeoutMs);
  void deliverPackets(int n = 1);

  // The log, one entry per call ("SetMute 0", "Initialize exclusive
  // PCM16 48000x2", "release audioClient3", ...).
  std::vector<std::string> calls() const;
  int count(const std::string& prefix) const;
  // Index of the first (or last) entry starting with prefix; -1 if none.
  int indexOf(const std::string& prefix) const;
  int lastIndexOf(const std::string& prefix) const;

  float level(int endpoint) const;
  bool muted(int endpoint) const;
  // The endpoint level at every packet handed out.
  std::vector<float> levelsAtPackets() const;
  int threadsStarted() const;
  int threadsRunning() const;

  HResult joinApartment() override;
  void leaveApartment() override;
  HResult createEnumerator(std::unique_ptr<DeviceEnumerator>& out) override;
  TaskHandle registerThreadTask(const char* taskName) override;
  void revertThreadTask(TaskHandle task) override;
  std::thread startCaptureThread(std::function<void()> body) override;

 private:
  std::shared_ptr<SimState> state_;
};

}  // namespace tonebeacon::platform
