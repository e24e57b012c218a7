// The capture engine: endpoint choice, format negotiation, stream
// initialisation and the event-driven packet loop of the capture thread.
#include "capture/capture.h"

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
constexpr int64_t kPacketWaitMs = 40;  // bounds how late the loop notices captureDone

void printInitFailure(HResult result) {
  printMessage("Init failed, error code is 0x%x\n", static_cast<unsigned>(result));
}

void printRecordFailure(HResult result) {
  printMessage("record failed, error code is %x \n", static_cast<unsigned>(result));
}

void restoreLevel(AudioCapture& capture, bool& volumeRaised, float savedVolume) {
  if (!volumeRaised) return;
  volumeRaised = false;
  if (capture.endpointVolume) capture.endpointVolume->setMasterVolumeLevelScalar(savedVolume);
}

// Walks the endpoint's topology to the part behind its first connector and
// reads its jacks. digital is set when one of them reports connection type
// 6. A part without jack information is no failure (digital stays false).
HResult probeDigitalJack(Device& device, bool& digital) {
  digital = false;
  std::unique_ptr<DeviceTopology> topology;
  HResult hr = device.activateTopology(topology);
  if (failed(hr)) return hr;
  std::unique_ptr<Connector> connector;
  hr = topology->getConnector(0, connector);
  if (failed(hr)) return hr;
  std::unique_ptr<Connector> connectedTo;
  hr = connector->getConnectedTo(connectedTo);
  if (failed(hr)) return hr;
  std::unique_ptr<Part> part;
  hr = connectedTo->queryPart(part);
  if (failed(hr)) return hr;
  std::unique_ptr<JackDescription> jacks;
  if (failed(part->activateJackDescription(jacks))) return kSOk;
  uint32_t jackCount = 0;
  if (failed(jacks->getJackCount(&jackCount))) jackCount = 0;
  for (uint32_t j = 0; j < jackCount; ++j) {
    JackInfo jack;  // zeroed: a failed read reports no connection type
    jacks->getJackDescription(j, &jack);
    if (jack.connectionType == kConnTypeOtherDigital) digital = true;
  }
  return kSOk;
}

HResult activateClient(AudioCapture& capture, Device& device) {
  switch (capture.clientVersion) {
    case 3: return device.activateAudioClient3(capture.audioClient3);
    case 2: return device.activateAudioClient2(capture.audioClient2);
    default: return device.activateAudioClient(capture.audioClient);
  }
}

// Reads the share mode: exclusive unless another session on the endpoint is
// active.
HResult chooseShareMode(Device& device, ShareMode& mode) {
  mode = ShareMode::kExclusive;
  std::unique_ptr<SessionManager> manager;
  HResult hr = device.activateSessionManager(manager);
  if (failed(hr)) return hr;
  std::unique_ptr<SessionControl> own;
  hr = manager->getAudioSessionControl(own);
  if (failed(hr)) return hr;
  SessionState state = SessionState::kInactive;
  hr = own->getState(&state);  // read, not used
  if (failed(hr)) return hr;
  std::unique_ptr<SessionEnumerator> sessions;
  hr = manager->getSessionEnumerator(sessions);
  if (failed(hr)) return hr;
  int32_t count = 0;
  hr = sessions->getCount(&count);
  if (failed(hr)) return hr;
  for (int32_t i = 0; i < count; ++i) {
    std::unique_ptr<SessionControl> session;
    hr = sessions->getSession(i, session);
    if (failed(hr)) return hr;
    hr = session->getState(&state);
    if (failed(hr)) return hr;
    if (state == SessionState::kActive) mode = ShareMode::kShared;
  }
  return kSOk;
}

HResult initializeClient(AudioClient& client, ShareMode mode, ReferenceTime period,
                         const WaveFormat* format) {
  if (format == nullptr) return kEPointer;
  return client.initialize(mode, kStreamFlagsEventCallback, period, period, *format, nullptr);
}

// The steps of initCapture up to the stored result; the caller prints,
// stores and signals.
HResult initSteps(AudioCapture& capture, bool& volumeRaised, float& savedVolume, bool& noEndpoint) {
  AudioPlatform& platform = *capture.platform;
  HResult hr = platform.joinApartment();
  if (failed(hr)) return hr;
  hr = platform.createEnumerator(capture.enumerator);
  if (failed(hr)) return hr;
  hr = capture.enumerator->enumAudioEndpoints(DataFlow::kCapture, kDeviceStateActive,
                                              capture.endpoints);
  if (failed(hr)) return hr;
  uint32_t count = 0;
  hr = capture.endpoints->getCount(&count);
  if (failed(hr)) return hr;
  if (count == 0) {
    capture.sampleRate = -1;
    noEndpoint = true;
    return kSOk;
  }

  // The last endpoint in index order with a digital jack wins.
  for (uint32_t i = 0; i < count; ++i) {
    std::unique_ptr<Device> endpoint;
    hr = capture.endpoints->item(i, endpoint);
    if (failed(hr)) return hr;
    bool digital = false;
    hr = probeDigitalJack(*endpoint, digital);
    if (failed(hr)) return hr;
    if (digital) capture.deviceIndex = static_cast<int32_t>(i);
  }
  if (capture.deviceIndex >= 0) {
    hr = capture.endpoints->item(static_cast<uint32_t>(capture.deviceIndex), capture.device);
  } else {
    hr = capture.enumerator->getDefaultAudioEndpoint(DataFlow::kCapture, Role::kConsole,
                                                     capture.device);
  }
  if (failed(hr)) return hr;
  Device& device = *capture.device;

  hr = device.activateEndpointVolume(capture.endpointVolume);
  if (failed(hr)) return hr;
  if (capture.micMuted != 0) {
    hr = capture.endpointVolume->setMute(false);
    if (failed(hr)) return hr;
    capture.micMuted = 0;
  } else {
    bool muted = false;
    hr = capture.endpointVolume->getMute(&muted);
    if (failed(hr)) return hr;
    if (muted) capture.micMuted = 1;  // reported, and left muted
  }

  ShareMode mode = ShareMode::kExclusive;
  hr = chooseShareMode(device, mode);
  if (failed(hr)) return hr;

  hr = activateClient(capture, device);
  if (failed(hr)) return hr;
  AudioClient& client = *clientInUse(capture);

  std::unique_ptr<WaveFormat> deviceFormat;
  hr = device.getDeviceFormat(deviceFormat);
  if (failed(hr)) return hr;
  capture.channelCount = deviceFormat->channels;
  capture.sampleRate = static_cast<int32_t>(deviceFormat->samplesPerSec);
  capture.blockAlign = deviceFormat->blockAlign;

  if (capture.clientVersion == 2 || capture.clientVersion == 3) {
    ClientProperties properties;
    properties.options = kStreamOptionsRaw;
    AudioClient2& client2 =
        capture.clientVersion == 3 ? *capture.audioClient3 : *capture.audioClient2;
    hr = client2.setClientProperties(properties);
    if (failed(hr)) return hr;
  }

  ReferenceTime defaultPeriod = 0;
  ReferenceTime minimumPeriod = 0;  // not used
  hr = client.getDevicePeriod(&defaultPeriod, &minimumPeriod);
  if (failed(hr)) return hr;

  bool useDeviceFormat = false;
  negotiateFormat(capture, mode, *deviceFormat, useDeviceFormat);  // outcome shows in Initialize
  hr = initializeClient(client, mode, defaultPeriod,
                        useDeviceFormat ? deviceFormat.get() : capture.mixFormat.get());
  if (failed(hr)) hr = initializeClient(client, mode, defaultPeriod, capture.mixFormat.get());
  if (failed(hr) && mode == ShareMode::kExclusive) {
    negotiateFormat(capture, ShareMode::kShared, *deviceFormat, useDeviceFormat);
    mode = ShareMode::kShared;
    hr = initializeClient(client, mode, defaultPeriod, capture.mixFormat.get());
  }
  if (failed(hr)) return hr;
  deviceFormat.reset();

  // A level that cannot be read is left alone: raising it would "restore"
  // it to 0 afterwards.
  savedVolume = 0.0f;
  const bool levelKnown = !failed(capture.endpointVolume->getMasterVolumeLevelScalar(&savedVolume));
  if (levelKnown && savedVolume < kLowLevel && mode == ShareMode::kExclusive) {
    hr = capture.endpointVolume->setMasterVolumeLevelScalar(kRaisedLevel);
    if (failed(hr)) return hr;
    volumeRaised = true;
  }

  capture.captureEvent = std::make_shared<AutoResetEvent>();
  client.setEventHandle(capture.captureEvent);  // not checked
  return kSOk;
}

}  // namespace

AudioClient* clientInUse(const AudioCapture& capture) {
  switch (capture.clientVersion) {
    case 3: return capture.audioClient3.get();
    case 2: return capture.audioClient2.get();
    default: return capture.audioClient.get();
  }
}

HResult initCapture(AudioCapture& capture, bool& volumeRaised, float& savedVolume) {
  HResult hr = kSOk;
  bool noEndpoint = false;
  try {
    hr = initSteps(capture, volumeRaised, savedVolume, noEndpoint);
  } catch (const std::bad_alloc&) {
    capture.outOfMemory = true;
    hr = kEOutOfMemory;
  } catch (...) {
    hr = kEFail;
  }
  if (failed(hr)) {
    restoreLevel(capture, volumeRaised, savedVolume);
    printInitFailure(hr);
  }
  capture.initResult = hr;
  capture.initDoneEvent->signal();
  return hr;
}

HResult negotiateFormat(AudioCapture& capture, ShareMode mode, WaveFormat& deviceFormat,
                        bool& useDeviceFormat) {
  useDeviceFormat = false;
  AudioClient& client = *clientInUse(capture);
  capture.mixFormat.reset();
  HResult hr = client.getMixFormat(capture.mixFormat);
  if (failed(hr)) return hr;
  WaveFormat& format = *capture.mixFormat;
  capture.channelCount = format.channels;
  capture.sampleRate = static_cast<int32_t>(format.samplesPerSec);
  capture.blockAlign = format.blockAlign;

  const uint16_t channels = format.channels;
  const uint32_t rate = format.samplesPerSec;
  const bool hasMask = format.formatTag == kFormatTagExtensible &&
                       format.cbSize >= kExtensibleExtraBytes && format.channelMask != 0;
  // Without a mask of its own the extensible variant names the usual layout.
  const uint32_t channelMask = hasMask ? format.channelMask : standardChannelMask(channels);

  for (int32_t attempt = 0; attempt < capture.formatAttempts; ++attempt) {
    format.channels = channels;
    format.samplesPerSec = rate;
    format.bitsPerSample = 16;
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
    std::unique_ptr<WaveFormat> closest;
    hr = client.isFormatSupported(mode, format, &closest);
    if (hr == kSOk) {
      capture.channelCount = format.channels;
      capture.sampleRate = static_cast<int32_t>(format.samplesPerSec);
      capture.blockAlign = format.blockAlign;
      return kSOk;
    }
    // A closest match is taken only when the stream it describes is the
    // 16-bit PCM the buffer is read as; anything else counts as unsupported.
    if (hr == kSFalse && closest && isPcm16(*closest)) {
      capture.channelCount = closest->channels;
      capture.sampleRate = static_cast<int32_t>(closest->samplesPerSec);
      capture.blockAlign = closest->blockAlign;
      deviceFormat = *closest;
      useDeviceFormat = true;
      return kSFalse;
    }
  }
  // Nothing accepted: the record keeps the mix format's description.
  return hr;
}

int32_t captureByteCount(int32_t channels, int32_t totalMs, int32_t rate) {
  const int64_t bytes = int64_t{channels} * totalMs * rate * 2 / 1000;
  if (bytes <= 0) return 0;
  if (bytes > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(bytes);
}

int32_t durationMilliseconds(float seconds) {
  const float ms = seconds * 1000.0f;  // single precision, then truncation toward zero
  if (std::isnan(ms)) return 0;
  if (ms > 5000.0f) return 5000;
  if (ms < -1.0e9f) return -1000000000;
  return static_cast<int32_t>(ms);
}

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
  if (capture.bytesWritten >= capture.byteCount ||
      int64_t{capture.byteCount} - capture.bytesWritten < blockAlign || blockAlign <= 0) {
    capture.captureDone.store(1);
    restoreLevel(capture, volumeRaised, savedVolume);
  }
}

HResult captureLoop(AudioCapture& capture, bool& volumeRaised, float savedVolume) {
  AudioPlatform& platform = *capture.platform;
  HResult hr = platform.joinApartment();
  if (failed(hr)) {
    restoreLevel(capture, volumeRaised, savedVolume);
    return hr;
  }
  const TaskHandle task = platform.registerThreadTask("Pro Audio");  // not checked
  bool failedStep = false;
  try {
    capture.byteCount = captureByteCount(capture.channelCount, capture.totalMs, capture.sampleRate);
    capture.buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(capture.byteCount)]());
    if (!capture.buffer) {
      capture.outOfMemory = true;
      hr = kEOutOfMemory;
      capture.finishedEvent->signal();  // nothing to wait for
    } else {
      capture.startEvent->wait(kInfinite);
    }
    // captureDone already set here means the export wants the thread to
    // leave without capturing (it will not start the stream).
    AudioClient* client = clientInUse(capture);
    if (capture.buffer && capture.captureDone.load() == 0) {
      hr = client != nullptr ? client->getCaptureClient(capture.captureClient) : kEPointer;
      failedStep = failed(hr);
      while (!failedStep && capture.captureDone.load() == 0) {
        if (!capture.captureEvent->wait(kPacketWaitMs)) continue;
        const uint8_t* data = nullptr;
        uint32_t frames = 0;
        uint32_t flags = 0;
        uint64_t devicePosition = 0;
        uint64_t counterPosition = 0;
        hr = capture.captureClient->getBuffer(&data, &frames, &flags, &devicePosition,
                                              &counterPosition);
        if (failed(hr)) {
          failedStep = true;
          break;
        }
        if (frames == 0) continue;
        if ((flags & kBufferFlagsSilent) != 0) {
          printMessage("silence audio data");
          data = nullptr;
        }
        appendFrames(capture, data, frames, volumeRaised, savedVolume);
        hr = capture.captureClient->releaseBuffer(frames);
        failedStep = failed(hr);
      }
      if (!failedStep) capture.finishedEvent->signal();
    }
  } catch (const std::bad_alloc&) {
    capture.outOfMemory = true;
    hr = kEOutOfMemory;
  } catch (...) {
    hr = kEFail;
  }
  if (failedStep) printRecordFailure(hr);
  restoreLevel(capture, volumeRaised, savedVolume);
  platform.revertThreadTask(task);
  platform.leaveApartment();
  return hr;
}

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
  capture.captureDone.store(1);
  if (capture.startEvent) capture.startEvent->signal();
  capture.captureThread.join();
}

void releaseCapture(std::unique_ptr<AudioCapture>& capture) {
  if (!capture) return;
  AudioCapture& c = *capture;
  stopCaptureThread(c);  // never release under a running thread
  AudioPlatform* platform = c.platform;
  c.mixFormat.reset();
  c.finishedEvent.reset();
  c.startEvent.reset();
  c.initDoneEvent.reset();
  c.captureEvent.reset();
  c.buffer.reset();
  c.enumerator.reset();
  c.endpoints.reset();
  c.device.reset();
  c.endpointVolume.reset();
  c.audioClient3.reset();
  c.audioClient2.reset();
  c.audioClient.reset();
  c.captureClient.reset();
  if (c.apartmentJoined && platform != nullptr) platform->leaveApartment();
  capture.reset();
}

HResult listCaptureEndpoints(AudioPlatform& platform, std::vector<EndpointInfo>& endpoints) {
  endpoints.clear();
  HResult hr = platform.joinApartment();
  if (failed(hr)) return hr;
  std::unique_ptr<DeviceEnumerator> enumerator;
  std::unique_ptr<DeviceCollection> collection;
  hr = platform.createEnumerator(enumerator);
  if (!failed(hr)) {
    hr = enumerator->enumAudioEndpoints(DataFlow::kCapture, kDeviceStateActive, collection);
  }
  uint32_t count = 0;
  if (!failed(hr)) hr = collection->getCount(&count);
  if (!failed(hr)) {
    std::string defaultId;
    std::unique_ptr<Device> defaultDevice;
    if (!failed(enumerator->getDefaultAudioEndpoint(DataFlow::kCapture, Role::kConsole,
                                                    defaultDevice))) {
      defaultDevice->getId(defaultId);
    }
    int32_t lastDigital = -1;
    for (uint32_t i = 0; i < count && !failed(hr); ++i) {
      std::unique_ptr<Device> device;
      hr = collection->item(i, device);
      if (failed(hr)) break;
      EndpointInfo info;
      device->getId(info.id);
      device->getFriendlyName(info.name);
      info.isDefault = !defaultId.empty() && info.id == defaultId;
      probeDigitalJack(*device, info.isDigital);  // a broken topology lists as analog
      if (info.isDigital) lastDigital = static_cast<int32_t>(i);
      endpoints.push_back(std::move(info));
    }
    for (size_t i = 0; i < endpoints.size(); ++i) {
      endpoints[i].isChosen =
          lastDigital >= 0 ? static_cast<int32_t>(i) == lastDigital : endpoints[i].isDefault;
    }
  }
  collection.reset();
  enumerator.reset();
  platform.leaveApartment();
  return hr;
}

}  // namespace tonebeacon
