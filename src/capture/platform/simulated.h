// A scripted audio backend for tests: endpoints with jacks, mute, level,
// other clients, formats and format answers; any operation failing with a
// chosen code, running out of memory or answering late; packets fed from
// given samples with chosen frame counts and silent flags, paced at once, by
// the test, or in real time; playback into a sink that keeps what it was
// given; and a log of every call, so a test sees what the engine did.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/platform/platform.h"

namespace tonebeacon::platform {

// The operations a script can make fail: one per table entry, and the
// capture thread's creation.
enum class SimStep {
  kConnect,
  kListEndpoints,
  kGetMute,
  kSetMute,
  kGetLevel,
  kSetLevel,
  kOtherClientActive,
  kGetMixFormat,
  kGetDeviceFormat,
  kIsFormatSupported,
  kOpenCapture,
  kStartCapture,
  kReadPacket,
  kReleasePacket,
  kOpenPlayback,
  kWritePlayback,
  kDrainPlayback,
  kStartThread,  // the capture thread cannot be created
};

// Which thread a rule applies to: the capture thread the backend started,
// every other thread (the caller's), or both.
enum class SimThread { kAny, kCaller, kCapture };

// Answers a format question; may write *closest when it returns kSFalse.
using FormatAnswer = std::function<HResult(ShareMode, const WaveFormat&, WaveFormat* closest)>;

struct SimEndpoint {
  std::string id = "sim:0";
  std::string name = "Simulated input";
  bool isDefault = false;  // see SimScript::defaultEndpoint
  bool hasJack = true;
  uint32_t jackType = kConnTypeUnknown;
  bool muted = false;
  float level = 1.0f;  // scalar 0..1
  bool otherClientActive = false;
  WaveFormat mixFormat;     // default: 32-bit float, 48000 Hz, stereo, extensible
  WaveFormat deviceFormat;  // default: the mix format
  // Unset: 16-bit PCM at the mix format's rate and channel count is
  // supported, everything else is not.
  FormatAnswer formatSupport;
};

// An extensible format as the audio engine describes its mix.
WaveFormat simFloatFormat(uint32_t rate, uint16_t channels);

enum class SimPacing {
  kImmediate,  // every packet is ready as soon as the stream runs
  kManual,     // a packet becomes ready with each deliverPackets()
  kRealTime,   // one packet per period after the start
};

struct SimPacket {
  uint32_t frames = 0;
  bool silent = false;
  HResult readResult = kSOk;  // a failure here is what readPacket returns instead
  // Real-time pacing: this packet, and every one after it, comes this much
  // later (a source that delivers its first block late).
  int delayMs = 0;
};

struct SimScript {
  std::vector<SimEndpoint> endpoints = {SimEndpoint{}};
  int32_t defaultEndpoint = 0;  // -1: no default endpoint
  std::vector<SimPacket> packets;
  // After the scripted packets: packets of one period of frames
  // (continuous), or none (the stream stalls).
  bool continuous = true;
  // Interleaved samples in the stream's channel count, read cyclically;
  // empty gives the pattern simSample().
  std::vector<int16_t> samples;
  SimPacing pacing = SimPacing::kImmediate;
  std::vector<std::string> sinks = {"sim-sink"};  // the first is the default
  std::string namedEndpoint;    // the endpoint the sound system's own setting names
  int64_t sourceLatencyMs = 0;  // what opened streams report; 0: nothing
};

// The sample of frame k, channel ch when no samples are scripted.
int16_t simSample(uint64_t frame, uint32_t channel);

struct SimState;

class SimulatedBackend : public AudioBackend {
 public:
  explicit SimulatedBackend(SimScript script = SimScript{});
  ~SimulatedBackend() override;

  // The nth call (1-based, counted per step on the threads chosen) of step
  // fails with result; nth 0 makes every call fail.
  void failAt(SimStep step, HResult result, int nth = 0, SimThread thread = SimThread::kAny);
  // Likewise, but the call throws std::bad_alloc.
  void throwAt(SimStep step, int nth = 0, SimThread thread = SimThread::kAny);
  // Likewise, but the call answers milliseconds later and then goes on as
  // scripted; a deadline that comes first ends it with kETimeout, as a
  // server that does not answer would.
  void delayAt(SimStep step, int milliseconds, int nth = 0, SimThread thread = SimThread::kAny);

  // Manual pacing: waits until a stream was started; makes n packets ready.
  bool waitForStart(int64_t timeoutMs);
  void deliverPackets(int n = 1);

  // The log, one entry per call ("SetMute sim:0 0", "OpenCapture exclusive
  // PCM16 48000x2 period=100000 raw", "release stream", ...).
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
  // Sessions and streams not yet destroyed.
  int openHandles() const;
  // The interleaved stereo samples written to each playback stream, in order.
  std::vector<int16_t> played() const;

  HResult connect(Deadline deadline, std::unique_ptr<AudioSession>& session) override;
  std::thread startThread(std::function<void()> body) override;

 private:
  std::shared_ptr<SimState> state_;
};

}  // namespace tonebeacon::platform
