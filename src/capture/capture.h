// The capture engine and the record-and-decode flow.
//
// One recording of 16-bit PCM from the chosen capture endpoint fills one
// contiguous buffer on a capture thread of its own; the caller's thread
// starts the stream, waits, hands the frames to the receive flow and reports.
// Everything runs on an AudioPlatform backend (capture/platform/platform.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/platform/platform.h"

namespace tonebeacon {

// The state of one recording, shared by the export's thread and the capture
// thread. They hand it over through the events: after initDoneEvent the
// export may read initResult and start the client in use; before startEvent
// it resets bytesWritten and captureDone; after startEvent the capture thread
// owns the buffer, bytesWritten and the capture client; the export reads the
// results only once the capture thread has ended.
struct AudioCapture {
  int32_t sampleRate = 0;      // Hz; -1 when no active capture endpoint exists
  int32_t channelCount = 0;    // interleaved samples per frame
  int32_t totalMs = 0;         // durationMs1 + durationMs2
  int32_t durationMs1 = 0;     // at most 5000
  int32_t durationMs2 = 0;     // at most 5000
  int32_t formatAttempts = 0;  // format variants negotiateFormat tries (2)
  int32_t blockAlign = 0;      // bytes per frame of the stream format
  int32_t byteCount = 0;       // size of the capture in bytes
  std::unique_ptr<platform::EndpointVolume> endpointVolume;
  // The mix format, rewritten in place by negotiateFormat (always with room
  // for the extensible variant).
  std::unique_ptr<platform::WaveFormat> mixFormat;
  std::unique_ptr<platform::AudioClient> audioClient;    // clientVersion neither 2 nor 3
  std::unique_ptr<platform::AudioClient2> audioClient2;  // clientVersion 2
  std::unique_ptr<platform::AudioClient3> audioClient3;  // clientVersion 3
  std::unique_ptr<platform::CaptureClient> captureClient;
  // 0 while capturing, 1 once the buffer is full or the export wants the
  // thread to leave; the packet loop ends when it is 1.
  std::atomic<int32_t> captureDone{0};
  // byteCount bytes, zero-filled; the stream's frames byte for byte.
  std::unique_ptr<uint8_t[]> buffer;
  int32_t bytesWritten = 0;
  std::shared_ptr<platform::AutoResetEvent> initDoneEvent;
  std::shared_ptr<platform::AutoResetEvent> startEvent;
  std::shared_ptr<platform::AutoResetEvent> finishedEvent;
  std::thread captureThread;
  std::unique_ptr<platform::DeviceEnumerator> enumerator;
  std::unique_ptr<platform::DeviceCollection> endpoints;
  std::unique_ptr<platform::Device> device;
  int32_t deviceIndex = -1;  // endpoint chosen by its digital jack; -1 none
  std::shared_ptr<platform::AutoResetEvent> captureEvent;
  platform::HResult initResult = platform::kSOk;
  int32_t clientVersion = 0;  // 3, 2, or anything else for version 1
  // On entry nonzero asks for an unmute; afterwards 1 when the endpoint was
  // found muted and left so.
  uint8_t micMuted = 0;

  // Beyond the engine's own fields:
  platform::AudioPlatform* platform = nullptr;  // the backend this capture runs on
  bool apartmentJoined = false;                 // the export's thread joined; left at the release
  bool outOfMemory = false;                     // an allocation of the capture thread failed
};

// The audio client the record uses, by clientVersion (null before activation).
platform::AudioClient* clientInUse(const AudioCapture& capture);

// The capture thread's entry: initCapture, then captureLoop.
void captureThreadMain(AudioCapture& capture);

// Joins the apartment, chooses the endpoint, applies the mute request, picks
// the share mode, activates and initialises the audio client, raises a low
// level in exclusive mode, hands the capture event over. Signals
// initDoneEvent whatever the outcome.
platform::HResult initCapture(AudioCapture& capture, bool& volumeRaised, float& savedVolume);

// Rewrites mixFormat into 16-bit PCM (plain, then extensible) at the mix
// format's rate and channel count until the client accepts one. deviceFormat
// receives an accepted closest match when useDeviceFormat comes back set.
platform::HResult negotiateFormat(AudioCapture& capture, platform::ShareMode mode,
                                  platform::WaveFormat& deviceFormat, bool& useDeviceFormat);

// Allocates the buffer, waits for startEvent, then stores packets until
// captureDone. Restores a raised level before it returns.
platform::HResult captureLoop(AudioCapture& capture, bool& volumeRaised, float savedVolume);

// Stores up to frames frames of data (null: silence) in the remaining room.
void appendFrames(AudioCapture& capture, const uint8_t* data, uint32_t frames, bool& volumeRaised,
                  float savedVolume);

// Gives back everything the record owns, in a fixed order, and deletes it.
// The capture thread must have ended.
void releaseCapture(std::unique_ptr<AudioCapture>& capture);

// Makes a capture thread leave its wait or its loop and waits for it to end.
void stopCaptureThread(AudioCapture& capture);

// ⌊channels × totalMs × rate × 2 / 1000⌋ in 64 bits, as a 32-bit count;
// 0 for spans that give nothing to record.
int32_t captureByteCount(int32_t channels, int32_t totalMs, int32_t rate);

// How long the caller waits for the capture thread's initialisation and
// again for the full buffer: twice the span, and a short fixed time when the
// span is 0 ms or less.
int64_t captureWaitMs(int32_t totalMs);

// Whole milliseconds of a duration in seconds: the single-precision product
// truncated toward zero, at most 5000; NaN counts as 0, and values far below
// zero saturate instead of overflowing.
int32_t durationMilliseconds(float seconds);

// Sees the record once the capture thread has ended, before it is released.
using CaptureObserver = std::function<void(const AudioCapture&)>;

// The record-and-decode flow on a backend; the export runs it on PulseAudio.
// Same parameters and results as RecordDecodeBeacon.
int recordDecodeBeacon(platform::AudioPlatform& platform, float duration1, float duration2,
                       unsigned char* micMuted, int mode, int clientVersion, int* sampleRate,
                       int* payloadBits, int* channelCount, unsigned char* payload,
                       unsigned char* decodeFailed, unsigned char dopplerSearch, float* speed,
                       double* levelDb, const CaptureObserver* observer = nullptr);

// One capture endpoint as the engine sees it.
struct EndpointInfo {
  std::string id;
  std::string name;
  bool isDefault = false;
  bool isDigital = false;  // a jack reports connection type 6
  bool isChosen = false;   // the endpoint a recording would use
};

// The active capture endpoints in index order, with the engine's choice
// marked (the last digital one, else the default one).
platform::HResult listCaptureEndpoints(platform::AudioPlatform& platform,
                                       std::vector<EndpointInfo>& endpoints);

}  // namespace tonebeacon
