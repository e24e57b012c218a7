// The capture engine and the record-and-decode flow.
//
// One recording of 16-bit PCM from the chosen capture endpoint fills one
// contiguous buffer on a capture thread of its own; the caller's thread
// starts the stream, waits, hands the frames to the receive flow and reports.
// Everything runs on an AudioBackend (capture/platform/platform.h). A call
// counts audio, not only the clock: its recording ends when it holds its span
// of frames, when no frame came for the stall limit, or at the absolute bound
// (the span + 3 s); setting up the stream has its own bound.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/platform/platform.h"

namespace tonebeacon {

// An unnamed auto-reset event: signal() wakes exactly one wait (or the next
// one, if nobody waits), then the event is non-signalled again.
class AutoResetEvent {
 public:
  void signal();
  // true when the event ended the wait, false when the deadline came first.
  bool waitUntil(platform::Deadline deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

// The apartment model of the engine's threads: a per-thread join count. A
// thread joins the multithreaded apartment (first join kSOk, further joins
// kSFalse) unless it is already in a single-threaded apartment, which fails
// with kRpcEChangedMode. Every successful join is matched by one leave.
enum class Apartment { kNone, kMultiThreaded, kSingleThreaded };

platform::HResult joinApartment(Apartment kind);
void leaveApartment();
Apartment currentApartment();
int apartmentJoinCount();

// The state of one recording, shared by the export's thread and the capture
// thread. They hand it over through the events: after initDoneEvent the
// export may read initResult and start the stream; before startEvent it
// resets bytesWritten and captureDone; after startEvent the capture thread
// owns the buffer, bytesWritten and the stream; the export reads the results
// only once the capture thread has ended.
struct AudioCapture {
  int32_t sampleRate = 0;      // Hz; -1 when no active capture endpoint exists
  int32_t channelCount = 0;    // interleaved samples per frame
  int32_t totalMs = 0;         // durationMs1 + durationMs2
  int32_t durationMs1 = 0;     // at most 5000
  int32_t durationMs2 = 0;     // at most 5000
  int32_t formatAttempts = 0;  // format variants negotiateFormat tries (2)
  int32_t blockAlign = 0;      // bytes per frame of the stream format
  int32_t byteCount = 0;       // size of the capture in bytes
  // The mix format, rewritten in place by negotiateFormat (always with room
  // for the extensible variant).
  std::unique_ptr<platform::WaveFormat> mixFormat;
  std::unique_ptr<platform::CaptureStream> stream;  // the capture stream, once opened
  // 0 while capturing, 1 once the buffer is full or the export wants the
  // thread to leave; the packet loop ends when it is 1.
  std::atomic<int32_t> captureDone{0};
  // byteCount bytes, zero-filled; the stream's frames byte for byte.
  std::unique_ptr<uint8_t[]> buffer;
  int32_t bytesWritten = 0;
  std::shared_ptr<AutoResetEvent> initDoneEvent;
  std::shared_ptr<AutoResetEvent> startEvent;
  std::shared_ptr<AutoResetEvent> finishedEvent;
  std::thread captureThread;
  std::unique_ptr<platform::AudioSession> session;  // the capture thread's connection
  std::vector<platform::Endpoint> endpoints;        // the active capture endpoints
  std::string deviceId;                             // the chosen endpoint; empty before
  // The endpoint the caller named; empty: the one the backend's own setting
  // names (PULSE_SOURCE), else the engine's choice.
  std::string input;
  int32_t deviceIndex = -1;  // endpoint chosen by its digital jack; -1 none
  platform::HResult initResult = platform::kSOk;
  int32_t clientVersion = 0;  // 2 and 3 ask for the unprocessed stream
  // On entry nonzero asks for an unmute; afterwards 1 when the endpoint was
  // found muted and left so.
  uint8_t micMuted = 0;

  // Beyond the engine's own fields:
  platform::AudioBackend* backend = nullptr;  // the backend this capture runs on
  platform::Deadline deadline;       // the absolute bound: every wait of the call ends by then
  platform::Deadline setupDeadline;  // connecting, choosing, opening and starting end by then
  int64_t stallLimitMs = 0;          // set when the stream opens (stallLimitMs())
  bool stalled = false;              // the recording ended because no frame came
  bool inputMissing = false;         // the named endpoint is not among the active ones
  platform::HResult captureResult = platform::kSOk;  // how the packet loop ended
  bool started = false;                              // the export started the stream
  platform::HResult startResult = platform::kSOk;    // how starting the stream went
  bool apartmentJoined = false;  // the export's thread joined; left at the release
  bool outOfMemory = false;      // an allocation of the capture thread failed
};

// The capture thread's entry: initCapture, then captureLoop.
void captureThreadMain(AudioCapture& capture);

// Joins the apartment, connects, chooses the endpoint, applies the mute
// request, picks the share mode, opens the stream (negotiating its format),
// raises a low level in exclusive mode. Signals initDoneEvent whatever the
// outcome.
platform::HResult initCapture(AudioCapture& capture, bool& volumeRaised, float& savedVolume);

// Rewrites mixFormat into 16-bit PCM (plain, then extensible) at the mix
// format's rate and channel count until the endpoint accepts one.
// deviceFormat receives an accepted closest match when useDeviceFormat
// comes back set.
platform::HResult negotiateFormat(AudioCapture& capture, platform::ShareMode mode,
                                  platform::WaveFormat& deviceFormat, bool& useDeviceFormat);

// Allocates the buffer, waits for startEvent, then stores packets until
// captureDone, a failure or the deadline; signals finishedEvent either way.
// Restores a raised level before it returns.
platform::HResult captureLoop(AudioCapture& capture, bool& volumeRaised, float savedVolume);

// Stores up to frames frames of data (null: silence) in the remaining room.
void appendFrames(AudioCapture& capture, const uint8_t* data, uint32_t frames, bool& volumeRaised,
                  float savedVolume);

// Gives back everything the record owns, in a fixed order, and deletes it.
// Ends the capture thread first.
void releaseCapture(std::unique_ptr<AudioCapture>& capture);

// Makes a capture thread leave its wait or its loop and waits for it to end.
void stopCaptureThread(AudioCapture& capture);

// ⌊channels × totalMs × rate × 2 / 1000⌋ in 64 bits, as a 32-bit count;
// 0 for spans that give nothing to record.
int32_t captureByteCount(int32_t channels, int32_t totalMs, int32_t rate);

// The bounds of one recording, counted from the call's start. The stall
// limit is how long a source may go without delivering a frame: its reported
// latency (a null sink's monitor delivers in blocks of that length while a
// player runs at the server's default latency of 2 s) plus a slack, at most
// kStallLimitMaxMs, and kStallLimitMaxMs when the source reports none.
constexpr int64_t kAbsoluteAllowanceMs = 3000;  // beyond the span
constexpr int64_t kSetupLimitMs = 2500;         // connect, choose, open and start the stream
constexpr int64_t kStallSlackMs = 500;
constexpr int64_t kStallLimitMaxMs = 2500;

// The absolute bound: the span (none for a span of 0 ms or less) + 3 s.
platform::Deadline captureDeadline(platform::Deadline start, int32_t totalMs);

// When the stream must be set up and started: kSetupLimitMs after the start,
// never after the absolute bound.
platform::Deadline setupDeadline(platform::Deadline start, int32_t totalMs);

// The stall limit for a source that reported latency (100 ns units; 0 or
// less: none reported), in milliseconds.
int64_t stallLimitMs(platform::ReferenceTime latency);

// Whole milliseconds of a duration in seconds: the single-precision product
// truncated toward zero, at most 5000; NaN counts as 0, and values far below
// zero saturate instead of overflowing.
int32_t durationMilliseconds(float seconds);

// Frames the stream delivered and frames the span asked for.
int64_t framesReceived(const AudioCapture& capture);
int64_t framesAsked(const AudioCapture& capture);

// Why a recording holds less than its span, for one cause line.
enum class CaptureCause {
  kNone,          // it holds its whole span (or nothing was asked)
  kNoServer,      // no sound system is reachable
  kNotAnswering,  // the sound system did not answer while the stream was set up
  kNoInput,       // the named input is not among the active ones
  kSetupFailed,   // the stream could not be set up
  kWentAway,      // the stream broke: the server or the device went away
  kStalled,       // no frame came for the stall limit
  kShort,         // the absolute bound came before the span was held
};
CaptureCause captureCause(const AudioCapture& capture);

// Sees the record once the capture thread has ended, before it is released.
using CaptureObserver = std::function<void(const AudioCapture&)>;

// The record-and-decode flow on a backend; the export runs it on PulseAudio.
// Same parameters and results as RecordDecodeBeacon.
int recordDecodeBeacon(platform::AudioBackend& backend, float duration1, float duration2,
                       unsigned char* micMuted, int mode, int clientVersion, int* sampleRate,
                       int* payloadBits, int* channelCount, unsigned char* payload,
                       unsigned char* decodeFailed, unsigned char dopplerSearch, float* speed,
                       double* levelDb, const CaptureObserver* observer = nullptr,
                       const std::string& input = std::string());

// One capture endpoint as the engine sees it.
struct EndpointInfo {
  std::string id;
  std::string name;
  bool isDefault = false;
  bool isDigital = false;  // its jack reports connection type 6
  bool isChosen = false;   // the endpoint a recording would use
};

// The active capture endpoints in index order, with the engine's choice
// marked: the one input names (empty: the one the backend's own setting
// names), else the last digital one, else the default one. kENotFound when
// a named endpoint is not among them.
platform::HResult listCaptureEndpoints(platform::AudioBackend& backend,
                                       std::vector<EndpointInfo>& endpoints,
                                       const std::string& input = std::string());

}  // namespace tonebeacon
