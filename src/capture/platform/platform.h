// The audio platform layer: the operations the capture engine uses, with the
// results it expects, behind a small abstract interface. Two backends serve
// it: a scripted simulation (simulated.h), on which every capture path is
// tested, and PulseAudio (pulse.h), which serves users.
//
// Results are 32-bit HRESULT-style codes: negative means failure, 0 and 1 are
// the two successes. The values are those the audio platform documents for
// the same conditions, so messages that print them read the same everywhere.
//
// Objects are owned through std::unique_ptr; releasing an object is
// destroying it. Every object keeps what it needs of its backend alive, so
// objects may be released in any order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tonebeacon::platform {

using HResult = int32_t;

constexpr HResult hresult(uint32_t bits) {
  return static_cast<HResult>(bits);
}
inline bool failed(HResult result) {
  return result < 0;
}

constexpr HResult kSOk = 0;                                // S_OK
constexpr HResult kSFalse = 1;                             // S_FALSE: success, with a reservation
constexpr HResult kENotImpl = hresult(0x80004001);         // E_NOTIMPL
constexpr HResult kENoInterface = hresult(0x80004002);     // E_NOINTERFACE
constexpr HResult kEPointer = hresult(0x80004003);         // E_POINTER
constexpr HResult kEFail = hresult(0x80004005);            // E_FAIL
constexpr HResult kEOutOfMemory = hresult(0x8007000E);     // E_OUTOFMEMORY
constexpr HResult kEInvalidArg = hresult(0x80070057);      // E_INVALIDARG
constexpr HResult kENotFound = hresult(0x80070490);        // ERROR_NOT_FOUND as an HRESULT
constexpr HResult kRpcEChangedMode = hresult(0x80010106);  // RPC_E_CHANGED_MODE
constexpr HResult kAudclntENotInitialized = hresult(0x88890001);
constexpr HResult kAudclntEAlreadyInitialized = hresult(0x88890002);
constexpr HResult kAudclntEDeviceInvalidated = hresult(0x88890004);
constexpr HResult kAudclntENotStopped = hresult(0x88890005);
constexpr HResult kAudclntEOutOfOrder = hresult(0x88890007);
constexpr HResult kAudclntEUnsupportedFormat = hresult(0x88890008);
constexpr HResult kAudclntEInvalidSize = hresult(0x88890009);
constexpr HResult kAudclntEDeviceInUse = hresult(0x8889000A);
constexpr HResult kAudclntEServiceNotRunning = hresult(0x88890010);
constexpr HResult kAudclntEEventHandleNotSet = hresult(0x88890014);
constexpr HResult kAudclntSBufferEmpty = hresult(0x08890001);  // success: no packet ready

// ---------------------------------------------------------------------------
// Format description.

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  friend bool operator==(const Guid& a, const Guid& b);
  friend bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }
};

// {00000001-0000-0010-8000-00AA00389B71} and {00000003-...}: integer PCM and
// IEEE float samples inside the extensible format.
extern const Guid kSubFormatPcm;
extern const Guid kSubFormatIeeeFloat;

constexpr uint16_t kFormatTagPcm = 1;
constexpr uint16_t kFormatTagIeeeFloat = 3;
constexpr uint16_t kFormatTagExtensible = 0xFFFE;
constexpr uint16_t kExtensibleExtraBytes = 22;  // cbSize of the extensible format

// The wave format of a stream, always with room for the extensible part.
// The extensible fields mean something only when formatTag is 0xFFFE and
// cbSize is at least 22; otherwise they are zero.
struct WaveFormat {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;  // frames per second
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;     // bytes per frame
  uint16_t bitsPerSample = 0;  // container size of one sample
  uint16_t cbSize = 0;         // bytes of extension: 0, or 22 for the extensible part
  uint16_t validBitsPerSample = 0;
  uint32_t channelMask = 0;  // speaker bits, 0 for none
  Guid subFormat;
};

// True for 16-bit integer PCM, plain or extensible, with a consistent frame size.
bool isPcm16(const WaveFormat& format);

// The usual speaker layout for a channel count (mono front centre, stereo,
// 3.0, quad, 5.0, 5.1, 6.1, 7.1); 0 (no assignment) above 8 channels.
uint32_t standardChannelMask(uint32_t channels);

// "PCM16 48000x2", "FLOAT32 44100x2 ext", for logs and listings.
std::string describeFormat(const WaveFormat& format);

// ---------------------------------------------------------------------------
// Events and the capture thread (portable C++, the same for every backend).

// An unnamed auto-reset event: signal() wakes exactly one wait (or the next
// one, if nobody waits), then the event is non-signalled again.
class AutoResetEvent {
 public:
  void signal();
  // true when the event ended the wait, false on time-out. Negative
  // timeouts wait without limit.
  bool wait(int64_t timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

// A timeout that never runs out.
constexpr int64_t kInfinite = -1;

// ---------------------------------------------------------------------------
// The apartment model: a per-thread join count. A thread joins the
// multithreaded apartment (first join kSOk, further joins kSFalse) unless it
// is already in a single-threaded apartment, which fails with
// kRpcEChangedMode. Every successful join is matched by one leave.

enum class Apartment { kNone, kMultiThreaded, kSingleThreaded };

HResult joinApartment(Apartment kind);
void leaveApartment();
Apartment currentApartment();
int apartmentJoinCount();

// ---------------------------------------------------------------------------
// Endpoint objects. Names follow the audio platform's operations; every
// output parameter is written only on success.

enum class DataFlow { kRender = 0, kCapture = 1 };
enum class Role { kConsole = 0, kMultimedia = 1, kCommunications = 2 };
constexpr uint32_t kDeviceStateActive = 0x1;

// Jack connection types.
enum ConnectionType : uint32_t {
  kConnTypeUnknown = 0,
  kConnType3Point5mm = 1,
  kConnTypeQuarter = 2,
  kConnTypeAtapiInternal = 3,
  kConnTypeRca = 4,
  kConnTypeOptical = 5,
  kConnTypeOtherDigital = 6,
  kConnTypeOtherAnalog = 7,
  kConnTypeMultichannelAnalogDin = 8,
  kConnTypeXlrProfessional = 9,
  kConnTypeRj11Modem = 10,
  kConnTypeCombination = 11,
};

// One jack (the platform's 28-byte record).
struct JackInfo {
  uint32_t channelMapping = 0;
  uint32_t color = 0;  // 0x00RRGGBB
  uint32_t connectionType = kConnTypeUnknown;
  uint32_t geoLocation = 0;
  uint32_t genLocation = 0;
  uint32_t portConnection = 0;
  int32_t isConnected = 0;
};

class JackDescription {
 public:
  virtual ~JackDescription() = default;
  virtual HResult getJackCount(uint32_t* count) = 0;
  virtual HResult getJackDescription(uint32_t index, JackInfo* jack) = 0;
};

class Part {
 public:
  virtual ~Part() = default;
  // Fails (the endpoint has no jack information) on parts without jacks.
  virtual HResult activateJackDescription(std::unique_ptr<JackDescription>& out) = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  virtual HResult getConnectedTo(std::unique_ptr<Connector>& out) = 0;
  virtual HResult queryPart(std::unique_ptr<Part>& out) = 0;
};

class DeviceTopology {
 public:
  virtual ~DeviceTopology() = default;
  virtual HResult getConnector(uint32_t index, std::unique_ptr<Connector>& out) = 0;
};

// Volume and mute of an endpoint. Levels are scalars 0..1 (audio taper).
class EndpointVolume {
 public:
  virtual ~EndpointVolume() = default;
  virtual HResult getMute(bool* muted) = 0;
  virtual HResult setMute(bool muted) = 0;
  virtual HResult getMasterVolumeLevelScalar(float* level) = 0;
  virtual HResult setMasterVolumeLevelScalar(float level) = 0;
};

enum class SessionState : int32_t { kInactive = 0, kActive = 1, kExpired = 2 };

class SessionControl {
 public:
  virtual ~SessionControl() = default;
  virtual HResult getState(SessionState* state) = 0;
};

class SessionEnumerator {
 public:
  virtual ~SessionEnumerator() = default;
  virtual HResult getCount(int32_t* count) = 0;
  virtual HResult getSession(int32_t index, std::unique_ptr<SessionControl>& out) = 0;
};

class SessionManager {
 public:
  virtual ~SessionManager() = default;
  // The control of this process's default session on the endpoint.
  virtual HResult getAudioSessionControl(std::unique_ptr<SessionControl>& out) = 0;
  // Every session on the endpoint, this process's included.
  virtual HResult getSessionEnumerator(std::unique_ptr<SessionEnumerator>& out) = 0;
};

enum class ShareMode : int32_t { kShared = 0, kExclusive = 1 };

constexpr uint32_t kStreamFlagsEventCallback = 0x40000;  // AUDCLNT_STREAMFLAGS_EVENTCALLBACK
constexpr uint32_t kBufferFlagsDataDiscontinuity = 0x1;
constexpr uint32_t kBufferFlagsSilent = 0x2;  // AUDCLNT_BUFFERFLAGS_SILENT
constexpr uint32_t kBufferFlagsTimestampError = 0x4;

// Durations of the audio client are in units of 100 ns.
using ReferenceTime = int64_t;

struct ClientProperties {
  uint32_t cbSize = 16;
  int32_t isOffload = 0;
  int32_t category = 0;  // 0: other
  uint32_t options = 0;  // 1: raw (unprocessed) stream
};
constexpr uint32_t kStreamOptionsRaw = 0x1;

// Packets of a started capture stream.
class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  // The next packet: data stays valid until releaseBuffer. With no packet
  // ready: kAudclntSBufferEmpty and frames 0. flags may carry
  // kBufferFlagsSilent, in which case data must not be read.
  virtual HResult getBuffer(const uint8_t** data, uint32_t* frames, uint32_t* flags,
                            uint64_t* devicePosition, uint64_t* counterPosition) = 0;
  // frames: all of the packet got from getBuffer, or 0 to keep it.
  virtual HResult releaseBuffer(uint32_t frames) = 0;
  virtual HResult getNextPacketSize(uint32_t* frames) = 0;
};

// Version 1 of the audio client.
class AudioClient {
 public:
  virtual ~AudioClient() = default;
  virtual HResult getMixFormat(std::unique_ptr<WaveFormat>& out) = 0;
  // kSOk when format can be streamed as it is; kSFalse when it cannot and,
  // if closestMatch is given, *closestMatch may receive a format that can;
  // kAudclntEUnsupportedFormat when nothing near it can.
  virtual HResult isFormatSupported(ShareMode mode, const WaveFormat& format,
                                    std::unique_ptr<WaveFormat>* closestMatch) = 0;
  virtual HResult getDevicePeriod(ReferenceTime* defaultPeriod, ReferenceTime* minimumPeriod) = 0;
  virtual HResult initialize(ShareMode mode, uint32_t streamFlags, ReferenceTime bufferDuration,
                             ReferenceTime periodicity, const WaveFormat& format,
                             const Guid* sessionGuid) = 0;
  // The client signals the event whenever a packet is ready (and when the
  // stream breaks, so a waiting reader notices).
  virtual HResult setEventHandle(std::shared_ptr<AutoResetEvent> event) = 0;
  virtual HResult start() = 0;
  virtual HResult stop() = 0;
  virtual HResult getCaptureClient(std::unique_ptr<CaptureClient>& out) = 0;
};

// Version 2 adds the stream properties.
class AudioClient2 : public AudioClient {
 public:
  virtual HResult setClientProperties(const ClientProperties& properties) = 0;
};

// Version 3 adds the engine periods of shared streams (in frames).
class AudioClient3 : public AudioClient2 {
 public:
  virtual HResult getSharedModeEnginePeriod(const WaveFormat& format, uint32_t* defaultFrames,
                                            uint32_t* fundamentalFrames, uint32_t* minFrames,
                                            uint32_t* maxFrames) = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual HResult getId(std::string& id) = 0;
  virtual HResult getFriendlyName(std::string& name) = 0;
  virtual HResult activateTopology(std::unique_ptr<DeviceTopology>& out) = 0;
  virtual HResult activateEndpointVolume(std::unique_ptr<EndpointVolume>& out) = 0;
  virtual HResult activateSessionManager(std::unique_ptr<SessionManager>& out) = 0;
  // Fails with kENoInterface when the endpoint does not offer that version.
  virtual HResult activateAudioClient(std::unique_ptr<AudioClient>& out) = 0;
  virtual HResult activateAudioClient2(std::unique_ptr<AudioClient2>& out) = 0;
  virtual HResult activateAudioClient3(std::unique_ptr<AudioClient3>& out) = 0;
  // The format the audio engine runs the endpoint at (the device format
  // property of the endpoint's store).
  virtual HResult getDeviceFormat(std::unique_ptr<WaveFormat>& out) = 0;
};

class DeviceCollection {
 public:
  virtual ~DeviceCollection() = default;
  virtual HResult getCount(uint32_t* count) = 0;
  virtual HResult item(uint32_t index, std::unique_ptr<Device>& out) = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  virtual HResult enumAudioEndpoints(DataFlow flow, uint32_t stateMask,
                                     std::unique_ptr<DeviceCollection>& out) = 0;
  virtual HResult getDefaultAudioEndpoint(DataFlow flow, Role role,
                                          std::unique_ptr<Device>& out) = 0;
};

// ---------------------------------------------------------------------------
// The backend table: the operations the capture engine and the commands that
// play use, keyed by endpoint id. A session is one connection to the sound
// system; every operation that waits for it takes a deadline and returns
// kETimeout once the deadline has passed, never later. Outputs are written
// only on success. Streams are handles of the session that opened them;
// destroying a handle closes its stream, and a session may be destroyed
// before its streams (they keep what they need).
//
// How a command plays and records on the real backend (pulse.h):
//
//   using namespace tonebeacon::platform;
//   const Deadline deadline = Clock::now() + std::chrono::seconds(2);
//   std::unique_ptr<AudioSession> session;
//   HResult hr = pulseBackend().connect(deadline, session);   // no server: 0x88890010
//   std::unique_ptr<PlaybackStream> out;                      // "" is the default sink
//   hr = session->openPlayback("", 48000, deadline, out);     // stereo 16-bit at 48000 Hz
//   hr = session->writePlayback(*out, frames, frameCount, Clock::now() + seconds + 2 s);
//   hr = session->drainPlayback(*out, Clock::now() + 2 s);    // every frame has been heard
//   out.reset();                                              // closes it
//
//   std::vector<Endpoint> endpoints;                          // capture while playing:
//   hr = session->listEndpoints(deadline, endpoints);         // the default: isDefault
//   CaptureSettings settings;                                 // shared, 10 ms packets
//   settings.format = pcm16Format(48000, 2);
//   std::unique_ptr<CaptureStream> in;
//   hr = session->openCapture(id, settings, deadline, in);
//   hr = session->startCapture(*in, deadline);
//   Packet packet;                                            // waits at most until the time
//   hr = session->readPacket(*in, Clock::now() + 40 ms, packet);
//   // kSOk: packet.frames frames at packet.data (zeros when packet.silent);
//   // kAudclntSBufferEmpty: nothing yet; a failure: the stream broke.
//   session->releasePacket(*in, packet.frames);

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The wait ran out before the sound system answered (ERROR_TIMEOUT).
constexpr HResult kETimeout = hresult(0x800705B4);

// One capture endpoint. jackType is the connection type of its jack
// (kConnTypeOtherDigital for S/PDIF, HDMI and the like) when hasJack.
struct Endpoint {
  std::string id;
  std::string name;
  bool isDefault = false;
  bool hasJack = false;
  uint32_t jackType = kConnTypeUnknown;
};

struct CaptureSettings {
  ShareMode mode = ShareMode::kShared;
  WaveFormat format;
  ReferenceTime period = 100000;  // packet length, 100 ns units
  bool raw = false;               // ask for the unprocessed stream
};

// A packet of a started capture stream: frames frames at data, valid until
// releasePacket; when silent, data is null and the frames are zeros.
struct Packet {
  const uint8_t* data = nullptr;
  uint32_t frames = 0;
  bool silent = false;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

class PlaybackStream {
 public:
  virtual ~PlaybackStream() = default;
};

// 16-bit PCM, plain, at rate with channels interleaved.
WaveFormat pcm16Format(uint32_t rate, uint16_t channels);

class AudioSession {
 public:
  virtual ~AudioSession() = default;
  // The active capture endpoints in the system's order.
  virtual HResult listEndpoints(Deadline deadline, std::vector<Endpoint>& endpoints) = 0;
  virtual HResult getMute(const std::string& id, Deadline deadline, bool& muted) = 0;
  virtual HResult setMute(const std::string& id, bool muted, Deadline deadline) = 0;
  // Levels are scalars 0..1 (the position of a volume slider).
  virtual HResult getLevel(const std::string& id, Deadline deadline, float& level) = 0;
  virtual HResult setLevel(const std::string& id, float level, Deadline deadline) = 0;
  // True when another program records from the endpoint right now.
  virtual HResult otherClientActive(const std::string& id, Deadline deadline, bool& active) = 0;
  // The format the mixer hands out and the one the device runs at.
  virtual HResult getMixFormat(const std::string& id, Deadline deadline, WaveFormat& format) = 0;
  virtual HResult getDeviceFormat(const std::string& id, Deadline deadline, WaveFormat& format) = 0;
  // kSOk when format can be streamed as it is; kSFalse when it cannot and
  // *closest (when given) may receive one that can; kAudclntEUnsupportedFormat
  // when nothing near it can.
  virtual HResult isFormatSupported(const std::string& id, ShareMode mode, const WaveFormat& format,
                                    WaveFormat* closest) = 0;
  // A stopped capture stream; startCapture runs it.
  virtual HResult openCapture(const std::string& id, const CaptureSettings& settings,
                              Deadline deadline, std::unique_ptr<CaptureStream>& stream) = 0;
  virtual HResult startCapture(CaptureStream& stream, Deadline deadline) = 0;
  // The next packet, waiting for one at most until wait; kAudclntSBufferEmpty
  // (frames 0) when none came. A stream that broke: kAudclntEDeviceInvalidated.
  virtual HResult readPacket(CaptureStream& stream, Deadline wait, Packet& packet) = 0;
  // frames: all of the packet readPacket gave, or 0 to keep it for the next read.
  virtual HResult releasePacket(CaptureStream& stream, uint32_t frames) = 0;
  // A stereo 16-bit stream at rate on the sink named sink ("" the default);
  // kENotFound when there is no such sink.
  virtual HResult openPlayback(const std::string& sink, uint32_t rate, Deadline deadline,
                               std::unique_ptr<PlaybackStream>& stream) = 0;
  // Queues frameCount interleaved stereo frames, waiting for room as the
  // sink plays; kETimeout when not all fitted by the deadline.
  virtual HResult writePlayback(PlaybackStream& stream, const int16_t* frames, uint32_t frameCount,
                                Deadline deadline) = 0;
  // Waits until every queued frame has been played.
  virtual HResult drainPlayback(PlaybackStream& stream, Deadline deadline) = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // A session; no reachable sound system: kAudclntEServiceNotRunning.
  virtual HResult connect(Deadline deadline, std::unique_ptr<AudioSession>& session) = 0;
  // Starts body on a new thread running above normal priority (as far as
  // the system lets an unprivileged process). Throws std::system_error when
  // no thread can be created.
  virtual std::thread startThread(std::function<void()> body);
};

// A scheduler registration of the calling thread; 0 when none was made.
using TaskHandle = uintptr_t;

// The backend: process-level services.
class AudioPlatform {
 public:
  virtual ~AudioPlatform() = default;
  // Joins the calling thread to the multithreaded apartment.
  virtual HResult joinApartment() = 0;
  virtual void leaveApartment() = 0;
  virtual HResult createEnumerator(std::unique_ptr<DeviceEnumerator>& out) = 0;
  // Registers the calling thread as a task of the named class ("Pro Audio").
  virtual TaskHandle registerThreadTask(const char* taskName) = 0;
  virtual void revertThreadTask(TaskHandle task) = 0;
  // Starts body on a new thread running above normal priority (as far as
  // the system lets an unprivileged process). Throws std::system_error when
  // no thread can be created.
  virtual std::thread startCaptureThread(std::function<void()> body) = 0;
};

// Best-effort priority raise of the calling thread (one step above the
// normal time-sharing priority); true when the system allowed it.
bool raiseCurrentThreadPriority();

}  // namespace tonebeacon::platform
