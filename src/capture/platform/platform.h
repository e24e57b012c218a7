// The audio platform layer: a table of the operations the capture engine
// and the commands that play use, behind a small abstract interface. Two
// backends serve it: a scripted simulation (simulated.h), on which every
// capture path is tested, and PulseAudio (pulse.h), which serves users on
// PulseAudio and PipeWire alike.
//
// Results are 32-bit HRESULT-style codes: negative means failure, 0 and 1 are
// the two successes. The values are those the audio platform documents for
// the same conditions, so messages that print them read the same everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
constexpr HResult kEPointer = hresult(0x80004003);         // E_POINTER
constexpr HResult kEFail = hresult(0x80004005);            // E_FAIL
constexpr HResult kEOutOfMemory = hresult(0x8007000E);     // E_OUTOFMEMORY
constexpr HResult kEInvalidArg = hresult(0x80070057);      // E_INVALIDARG
constexpr HResult kENotFound = hresult(0x80070490);        // ERROR_NOT_FOUND as an HRESULT
constexpr HResult kETimeout = hresult(0x800705B4);         // ERROR_TIMEOUT: no answer in time
constexpr HResult kRpcEChangedMode = hresult(0x80010106);  // RPC_E_CHANGED_MODE
constexpr HResult kAudclntEDeviceInvalidated = hresult(0x88890004);
constexpr HResult kAudclntENotStopped = hresult(0x88890005);
constexpr HResult kAudclntEOutOfOrder = hresult(0x88890007);
constexpr HResult kAudclntEUnsupportedFormat = hresult(0x88890008);
constexpr HResult kAudclntEDeviceInUse = hresult(0x8889000A);
constexpr HResult kAudclntEServiceNotRunning = hresult(0x88890010);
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

// 16-bit PCM, plain, at rate with channels interleaved.
WaveFormat pcm16Format(uint32_t rate, uint16_t channels);

// The usual speaker layout for a channel count (mono front centre, stereo,
// 3.0, quad, 5.0, 5.1, 6.1, 7.1); 0 (no assignment) above 8 channels.
uint32_t standardChannelMask(uint32_t channels);

// "PCM16 48000x2", "FLOAT32 44100x2 ext", for logs and listings.
std::string describeFormat(const WaveFormat& format);

// Jack connection types; only "other digital" (S/PDIF, HDMI) steers the
// choice of endpoint.
enum ConnectionType : uint32_t {
  kConnTypeUnknown = 0,
  kConnType3Point5mm = 1,
  kConnTypeRca = 4,
  kConnTypeOptical = 5,
  kConnTypeOtherDigital = 6,
  kConnTypeOtherAnalog = 7,
};

enum class ShareMode : int32_t { kShared = 0, kExclusive = 1 };

// Durations of streams are in units of 100 ns.
using ReferenceTime = int64_t;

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
//   // kSOk: packet.frames frames at packet.data (null, the frames zeros, when silent);
//   // kAudclntSBufferEmpty: nothing yet; a failure: the stream broke.
//   session->releasePacket(*in, packet.frames);

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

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
  // How late the source said it may deliver a frame when the stream opened
  // (100 ns units); 0 when it said nothing. Sets the capture's stall limit.
  ReferenceTime sourceLatency = 0;
};

class PlaybackStream {
 public:
  virtual ~PlaybackStream() = default;
};

class AudioSession {
 public:
  virtual ~AudioSession() = default;
  // The active capture endpoints in the system's order.
  virtual HResult listEndpoints(Deadline deadline, std::vector<Endpoint>& endpoints) = 0;
  // The capture endpoint the user named in the sound system's own way for
  // this process (PulseAudio: PULSE_SOURCE); empty when none.
  virtual std::string namedCaptureEndpoint() const { return std::string(); }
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
  // The rate in Hz of the device a playback stream plays on (a stream at
  // another rate is converted to it); 0 when the backend cannot tell.
  virtual HResult getPlaybackRate(PlaybackStream&, Deadline, uint32_t& rate) {
    rate = 0;
    return kSOk;
  }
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

// The backend that serves this host: WASAPI on Windows; on Linux the
// PulseAudio backend (PulseAudio and PipeWire) when a server answers, else
// ALSA. TONEBEACON_BACKEND=pulse or alsa chooses one of the two; any other
// value fails the connection with kEInvalidArg.
AudioBackend& systemBackend();

// The same without the fallback: on Linux the server unless
// TONEBEACON_BACKEND=alsa, so that no server stays an answer of its own.
AudioBackend& chosenBackend();

// Best-effort priority raise of the calling thread (one step above the
// normal time-sharing priority); true when the system allowed it.
bool raiseCurrentThreadPriority();

}  // namespace tonebeacon::platform
