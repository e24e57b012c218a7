// The PulseAudio backend against a private server (started by
// tests/e2e_pulse.sh: a null sink "beacon" at 48000 Hz, its monitor the
// default source, a beacon playing into it).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/platform/pulse.h"

namespace tonebeacon::platform {
namespace {

std::string run(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    ::pclose(pipe);
  }
  return out;
}

// The endpoint whose id is name, from a fresh enumerator.
struct Endpoint {
  std::unique_ptr<DeviceEnumerator> enumerator;
  std::unique_ptr<Device> device;

  explicit Endpoint(const std::string& name) {
    if (failed(pulsePlatform().createEnumerator(enumerator))) return;
    std::unique_ptr<DeviceCollection> endpoints;
    if (failed(enumerator->enumAudioEndpoints(DataFlow::kCapture, kDeviceStateActive, endpoints))) {
      return;
    }
    uint32_t count = 0;
    endpoints->getCount(&count);
    for (uint32_t i = 0; i < count; ++i) {
      std::unique_ptr<Device> candidate;
      std::string id;
      if (!failed(endpoints->item(i, candidate)) && !failed(candidate->getId(id)) && id == name) {
        device = std::move(candidate);
      }
    }
  }
};

WaveFormat pcm16(uint32_t rate, uint16_t channels) {
  WaveFormat f;
  f.formatTag = kFormatTagPcm;
  f.channels = channels;
  f.samplesPerSec = rate;
  f.bitsPerSample = 16;
  f.blockAlign = static_cast<uint16_t>(2 * channels);
  f.avgBytesPerSec = f.blockAlign * rate;
  return f;
}

TEST(PulseBackend, TheMonitorIsTheDefaultEndpointWithoutJacks) {
  std::vector<EndpointInfo> list;
  ASSERT_EQ(listCaptureEndpoints(pulsePlatform(), list), kSOk);
  bool found = false;
  for (const EndpointInfo& e : list) {
    if (e.id != "beacon.monitor") continue;
    found = true;
    EXPECT_TRUE(e.isDefault);
    EXPECT_FALSE(e.isDigital);
    EXPECT_TRUE(e.isChosen);
    EXPECT_FALSE(e.name.empty());
  }
  EXPECT_TRUE(found);

  Endpoint monitor("beacon.monitor");
  ASSERT_TRUE(monitor.device);
  std::unique_ptr<DeviceTopology> topology;
  ASSERT_EQ(monitor.device->activateTopology(topology), kSOk);
  std::unique_ptr<Connector> connector, connectedTo;
  ASSERT_EQ(topology->getConnector(0, connector), kSOk);
  ASSERT_EQ(connector->getConnectedTo(connectedTo), kSOk);
  std::unique_ptr<Part> part;
  ASSERT_EQ(connectedTo->queryPart(part), kSOk);
  std::unique_ptr<JackDescription> jacks;
  EXPECT_TRUE(failed(part->activateJackDescription(jacks)));
}

TEST(PulseBackend, TheMixFormatIsTheSourcesSampleSpec) {
  Endpoint monitor("beacon.monitor");
  ASSERT_TRUE(monitor.device);
  std::unique_ptr<AudioClient3> client;
  ASSERT_EQ(monitor.device->activateAudioClient3(client), kSOk);
  std::unique_ptr<WaveFormat> mix;
  ASSERT_EQ(client->getMixFormat(mix), kSOk);
  EXPECT_EQ(mix->samplesPerSec, 48000u);
  EXPECT_EQ(mix->channels, 2);
  EXPECT_EQ(mix->formatTag, kFormatTagExtensible);
  EXPECT_EQ(mix->channelMask, 0x3u);
  std::unique_ptr<WaveFormat> device;
  ASSERT_EQ(monitor.device->getDeviceFormat(device), kSOk);
  EXPECT_EQ(device->samplesPerSec, 48000u);
  std::unique_ptr<WaveFormat> closest;
  EXPECT_EQ(client->isFormatSupported(ShareMode::kExclusive, pcm16(48000, 2), &closest), kSOk);
  EXPECT_FALSE(closest);
  WaveFormat mp3 = pcm16(48000, 2);
  mp3.formatTag = 0x55;
  EXPECT_EQ(client->isFormatSupported(ShareMode::kShared, mp3, &closest),
            kAudclntEUnsupportedFormat);
}

TEST(PulseBackend, LevelAndMuteAreTheSources) {
  Endpoint monitor("beacon.monitor");
  ASSERT_TRUE(monitor.device);
  std::unique_ptr<EndpointVolume> volume;
  ASSERT_EQ(monitor.device->activateEndpointVolume(volume), kSOk);
  float before = -1.0f;
  ASSERT_EQ(volume->getMasterVolumeLevelScalar(&before), kSOk);
  EXPECT_NEAR(before, 1.0f, 0.001f);

  ASSERT_EQ(volume->setMasterVolumeLevelScalar(0.2f), kSOk);
  float level = -1.0f;
  ASSERT_EQ(volume->getMasterVolumeLevelScalar(&level), kSOk);
  EXPECT_NEAR(level, 0.2f, 0.001f);
  EXPECT_NE(run("pactl get-source-volume beacon.monitor").find(" 20%"), std::string::npos);
  EXPECT_EQ(volume->setMasterVolumeLevelScalar(1.5f), kEInvalidArg);
  EXPECT_EQ(volume->setMasterVolumeLevelScalar(NAN), kEInvalidArg);
  ASSERT_EQ(volume->setMasterVolumeLevelScalar(before), kSOk);

  bool muted = true;
  ASSERT_EQ(volume->getMute(&muted), kSOk);
  EXPECT_FALSE(muted);
  ASSERT_EQ(volume->setMute(true), kSOk);
  ASSERT_EQ(volume->getMute(&muted), kSOk);
  EXPECT_TRUE(muted);
  EXPECT_NE(run("pactl get-source-mute beacon.monitor").find("yes"), std::string::npos);
  ASSERT_EQ(volume->setMute(false), kSOk);
  ASSERT_EQ(volume->getMute(&muted), kSOk);
  EXPECT_FALSE(muted);
}

int activeSessions(Device& device) {
  std::unique_ptr<SessionManager> manager;
  if (failed(device.activateSessionManager(manager))) return -1;
  std::unique_ptr<SessionEnumerator> sessions;
  if (failed(manager->getSessionEnumerator(sessions))) return -1;
  int32_t count = 0;
  sessions->getCount(&count);
  int active = 0;
  for (int32_t i = 0; i < count; ++i) {
    std::unique_ptr<SessionControl> session;
    SessionState state = SessionState::kInactive;
    if (!failed(sessions->getSession(i, session)) && !failed(session->getState(&state)) &&
        state == SessionState::kActive) {
      ++active;
    }
  }
  return active;
}

TEST(PulseBackend, AnotherClientsRecordStreamIsAnActiveSession) {
  Endpoint monitor("beacon.monitor");
  ASSERT_TRUE(monitor.device);
  EXPECT_EQ(activeSessions(*monitor.device), 0);
  const std::string pid = run("parec -d beacon.monitor --raw >/dev/null 2>&1 & echo $!");
  int active = 0;
  for (int i = 0; i < 60 && active == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    active = activeSessions(*monitor.device);
  }
  EXPECT_EQ(active, 1);
  run("kill " + pid);
}

// Opens, starts and reads packets of a capture stream on endpoint.
struct Stream {
  std::unique_ptr<AudioClient> client;
  std::unique_ptr<CaptureClient> capture;
  std::shared_ptr<AutoResetEvent> event = std::make_shared<AutoResetEvent>();

  HResult open(Device& device, const WaveFormat& format) {
    HResult hr = device.activateAudioClient(client);
    if (failed(hr)) return hr;
    hr = client->initialize(ShareMode::kShared, kStreamFlagsEventCallback, 100000, 100000, format,
                            nullptr);
    if (failed(hr)) return hr;
    hr = client->setEventHandle(event);
    if (failed(hr)) return hr;
    return client->getCaptureClient(capture);
  }

  // Frames read within timeoutMs, or the first failure.
  HResult read(uint32_t wanted, int timeoutMs, uint32_t& frames) {
    frames = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (frames < wanted && std::chrono::steady_clock::now() < end) {
      if (!event->wait(40)) continue;
      const uint8_t* data = nullptr;
      uint32_t n = 0;
      uint32_t flags = 0;
      const HResult hr = capture->getBuffer(&data, &n, &flags, nullptr, nullptr);
      if (failed(hr)) return hr;
      if (n == 0) continue;
      if ((flags & kBufferFlagsSilent) == 0 && data == nullptr) return kEPointer;
      frames += n;
      const HResult released = capture->releaseBuffer(n);
      if (failed(released)) return released;
    }
    return kSOk;
  }
};

TEST(PulseBackend, PacketsFlowOnlyOnceTheStreamStarted) {
  Endpoint monitor("beacon.monitor");
  ASSERT_TRUE(monitor.device);
  Stream stream;
  ASSERT_EQ(stream.open(*monitor.device, pcm16(48000, 2)), kSOk);
  EXPECT_EQ(
      stream.client->initialize(ShareMode::kShared, 0, 100000, 100000, pcm16(48000, 2), nullptr),
      kAudclntEAlreadyInitialized);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint8_t* data = nullptr;
  uint32_t frames = 1;
  uint32_t flags = 0;
  EXPECT_EQ(stream.capture->getBuffer(&data, &frames, &flags, nullptr, nullptr),
            kAudclntSBufferEmpty);
  EXPECT_EQ(frames, 0u);
  ASSERT_EQ(stream.client->start(), kSOk);
  EXPECT_EQ(stream.client->start(), kAudclntENotStopped);
  uint32_t read = 0;
  EXPECT_EQ(stream.read(4800, 3000, read), kSOk);
  EXPECT_GE(read, 4800u);
}

TEST(PulseBackend, TheCaptureHoldsThePlayedFramesByteForByte) {
  const char* played = std::getenv("E2E_PLAYED_RAW");
  ASSERT_NE(played, nullptr) << "E2E_PLAYED_RAW must name the raw stereo loop being played";
  std::vector<int16_t> loop;
  if (std::FILE* f = std::fopen(played, "rb")) {
    int16_t v;
    while (std::fread(&v, 2, 1, f) == 1) loop.push_back(v);
    std::fclose(f);
  }
  ASSERT_GT(loop.size(), 4096u);
  Endpoint monitor("beacon.monitor");
  ASSERT_TRUE(monitor.device);
  Stream stream;
  ASSERT_EQ(stream.open(*monitor.device, pcm16(48000, 2)), kSOk);
  ASSERT_EQ(stream.client->start(), kSOk);
  std::vector<int16_t> captured;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (captured.size() < 48000 && std::chrono::steady_clock::now() < end) {
    if (!stream.event->wait(40)) continue;
    const uint8_t* data = nullptr;
    uint32_t frames = 0;
    uint32_t flags = 0;
    ASSERT_FALSE(failed(stream.capture->getBuffer(&data, &frames, &flags, nullptr, nullptr)));
    if (frames == 0) continue;
    ASSERT_EQ(flags & kBufferFlagsSilent, 0u);
    const int16_t* samples = reinterpret_cast<const int16_t*>(data);
    captured.insert(captured.end(), samples, samples + 2 * frames);
    ASSERT_EQ(stream.capture->releaseBuffer(frames), kSOk);
  }
  ASSERT_GE(captured.size(), 48000u);
  // The capture is the loop byte for byte, from wherever it began. The player
  // (cat into pacat at 20 ms) can underrun on a loaded machine: the server
  // then renders silence and the loop resumes later. So every stretch of the
  // capture must be either the loop, continuing frame by frame from a place
  // found anew after each break, or digital silence; and most of it the loop.
  const size_t frames = loop.size() / 2;
  constexpr size_t kProbe = 256;  // samples that locate a place in the loop
  auto locate = [&](size_t at) {
    for (size_t f = 0; f < frames; ++f) {
      bool same = true;
      for (size_t i = 0; i < kProbe && same && at + i < captured.size(); ++i) {
        same = loop[(2 * f + i) % loop.size()] == captured[at + i];
      }
      if (same) return f;
    }
    return frames;
  };
  size_t matched = 0;
  size_t unexplained = 0;
  size_t i = 0;
  while (i < captured.size()) {
    const size_t place = i % 2 == 0 ? locate(i) : frames;
    if (place == frames) {
      if (captured[i] != 0) ++unexplained;  // neither the loop nor an underrun's silence
      ++i;
      continue;
    }
    size_t k = 0;
    while (i + k < captured.size() && captured[i + k] == loop[(2 * place + k) % loop.size()]) ++k;
    matched += k;
    i += k;
  }
  EXPECT_EQ(unexplained, 0u) << "captured samples that are neither the played loop nor silence";
  EXPECT_GE(matched, captured.size() * 9 / 10) << "most of the capture is the played loop";
}

TEST(PulseBackend, ASourceThatGoesAwayInvalidatesTheDevice) {
  const std::string module =
      run("pactl load-module module-null-sink sink_name=vanishing rate=48000 channels=2");
  ASSERT_FALSE(module.empty());
  Endpoint vanishing("vanishing.monitor");
  ASSERT_TRUE(vanishing.device);
  std::unique_ptr<EndpointVolume> volume;
  ASSERT_EQ(vanishing.device->activateEndpointVolume(volume), kSOk);
  Stream stream;
  ASSERT_EQ(stream.open(*vanishing.device, pcm16(48000, 2)), kSOk);
  ASSERT_EQ(stream.client->start(), kSOk);
  run("pactl unload-module " + module);
  uint32_t read = 0;
  EXPECT_EQ(stream.read(48000 * 10, 3000, read), kAudclntEDeviceInvalidated);
  float level = 0.0f;
  EXPECT_EQ(volume->getMasterVolumeLevelScalar(&level), kAudclntEDeviceInvalidated);
}

TEST(PulseBackend, NoReachableServerFailsTheEnumeratorsCreation) {
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string server = saved != nullptr ? saved : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/tonebeacon/socket", 1);
  std::unique_ptr<DeviceEnumerator> enumerator;
  EXPECT_EQ(pulsePlatform().createEnumerator(enumerator), kAudclntEServiceNotRunning);
  EXPECT_FALSE(enumerator);
  if (saved != nullptr) {
    ::setenv("PULSE_SERVER", server.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

Deadline in(int milliseconds) {
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}

// A sink of its own for one test, unloaded at the end.
struct NullSink {
  std::string module;
  explicit NullSink(const std::string& name)
      : module(run("pactl load-module module-null-sink sink_name=" + name +
                   " rate=48000 channels=2")) {}
  ~NullSink() {
    if (!module.empty()) run("pactl unload-module " + module);
  }
};

TEST(PulseBackend, FramesPlayedIntoANullSinkComeBackByteForByteFromItsMonitor) {
  NullSink sink("echo");
  ASSERT_FALSE(sink.module.empty());
  std::unique_ptr<AudioSession> session;
  ASSERT_EQ(pulseBackend().connect(in(3000), session), kSOk);
  CaptureSettings settings;
  settings.format = pcm16Format(48000, 2);
  std::unique_ptr<CaptureStream> capture;
  ASSERT_EQ(session->openCapture("echo.monitor", settings, in(3000), capture), kSOk);
  ASSERT_EQ(session->startCapture(*capture, in(3000)), kSOk);

  // Never zero, so that the played frames stand out from the silence around them.
  constexpr uint32_t kFrames = 24000;
  std::vector<int16_t> played(2 * kFrames);
  for (size_t i = 0; i < played.size(); ++i) {
    played[i] = static_cast<int16_t>((i * 7919 + 13) % 65521 - 32760);
    if (played[i] == 0) played[i] = 1;
  }
  std::unique_ptr<PlaybackStream> playback;
  ASSERT_EQ(session->openPlayback("echo", 48000, in(3000), playback), kSOk);
  // The server may rewind what a sink had rendered ahead when a stream
  // joins it: a lead of silence keeps that away from the frames compared.
  const std::vector<int16_t> lead(2 * 4800, 0);
  ASSERT_EQ(session->writePlayback(*playback, lead.data(), 4800, in(5000)), kSOk);
  ASSERT_EQ(session->writePlayback(*playback, played.data(), kFrames, in(5000)), kSOk);
  ASSERT_EQ(session->drainPlayback(*playback, in(5000)), kSOk);

  std::vector<int16_t> heard;
  size_t first = std::string::npos;
  const Deadline end = in(5000);
  while (Clock::now() < end &&
         (first == std::string::npos || heard.size() < first + played.size())) {
    Packet packet;
    const HResult hr = session->readPacket(*capture, in(40), packet);
    ASSERT_FALSE(failed(hr));
    if (packet.frames == 0) continue;
    if (packet.silent) {
      heard.insert(heard.end(), 2 * size_t{packet.frames}, 0);
    } else {
      const auto* samples = reinterpret_cast<const int16_t*>(packet.data);
      heard.insert(heard.end(), samples, samples + 2 * size_t{packet.frames});
    }
    ASSERT_EQ(session->releasePacket(*capture, packet.frames), kSOk);
    if (first == std::string::npos) {
      for (size_t i = 0; i < heard.size(); ++i) {
        if (heard[i] != 0) {
          first = i;
          break;
        }
      }
    }
  }
  ASSERT_NE(first, std::string::npos) << "nothing came back from the monitor";
  ASSERT_GE(heard.size(), first + played.size());
  EXPECT_EQ(first % 2, 0u);
  const std::vector<int16_t> back(
      heard.begin() + static_cast<std::ptrdiff_t>(first),
      heard.begin() + static_cast<std::ptrdiff_t>(first + played.size()));
  size_t differ = 0;
  while (differ < played.size() && back[differ] == played[differ]) ++differ;
  EXPECT_EQ(differ, played.size()) << "the monitor did not return the played frames unchanged; "
                                      "the first difference at sample "
                                   << differ;
}

TEST(PulseBackend, PlaybackOnAMissingSinkOrAtAnImpossibleRateIsRefused) {
  std::unique_ptr<AudioSession> session;
  ASSERT_EQ(pulseBackend().connect(in(3000), session), kSOk);
  std::unique_ptr<PlaybackStream> playback;
  EXPECT_EQ(session->openPlayback("no-such-sink", 48000, in(3000), playback), kENotFound);
  EXPECT_EQ(session->openPlayback("", 0, in(3000), playback), kEInvalidArg);
  EXPECT_FALSE(playback);
}

}  // namespace
}  // namespace tonebeacon::platform
