// The PulseAudio backend against a private server (started by
// tests/e2e_pulse.sh on PulseAudio or on PipeWire's PulseAudio server: a
// null sink "beacon" at 48000 Hz, its monitor the default source, a beacon
// playing into it).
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
#include "shell.h"

namespace tonebeacon::platform {
namespace {

using e2e::run;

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

std::unique_ptr<AudioSession> connected() {
  std::unique_ptr<AudioSession> session;
  EXPECT_EQ(pulseBackend().connect(in(3000), session), kSOk);
  return session;
}

// The endpoint whose id is name.
bool findEndpoint(AudioSession& session, const std::string& name, Endpoint& endpoint) {
  std::vector<Endpoint> endpoints;
  if (failed(session.listEndpoints(in(3000), endpoints))) return false;
  for (const Endpoint& e : endpoints) {
    if (e.id == name) {
      endpoint = e;
      return true;
    }
  }
  return false;
}

// A capture stream of 16-bit stereo at 48000 Hz on a session of its own.
struct Stream {
  std::unique_ptr<AudioSession> session;
  std::unique_ptr<CaptureStream> capture;

  HResult open(const std::string& id) {
    HResult hr = pulseBackend().connect(in(3000), session);
    if (failed(hr)) return hr;
    CaptureSettings settings;
    settings.format = pcm16Format(48000, 2);
    return session->openCapture(id, settings, in(3000), capture);
  }

  // Frames read within milliseconds, or the first failure.
  HResult read(uint32_t wanted, int milliseconds, uint32_t& frames) {
    frames = 0;
    const Deadline end = in(milliseconds);
    while (frames < wanted && Clock::now() < end) {
      Packet packet;
      const HResult hr = session->readPacket(*capture, std::min(end, in(40)), packet);
      if (failed(hr)) return hr;
      if (packet.frames == 0) continue;
      if (!packet.silent && packet.data == nullptr) return kEPointer;
      frames += packet.frames;
      const HResult released = session->releasePacket(*capture, packet.frames);
      if (failed(released)) return released;
    }
    return kSOk;
  }
};

TEST(PulseBackend, TheMonitorIsTheDefaultEndpointWithoutAJack) {
  std::vector<EndpointInfo> list;
  ASSERT_EQ(listCaptureEndpoints(pulseBackend(), list), kSOk);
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

  auto session = connected();
  ASSERT_TRUE(session);
  Endpoint monitor;
  ASSERT_TRUE(findEndpoint(*session, "beacon.monitor", monitor));
  EXPECT_FALSE(monitor.hasJack);
}

TEST(PulseBackend, TheMixFormatIsTheSourcesSampleSpec) {
  auto session = connected();
  ASSERT_TRUE(session);
  WaveFormat mix;
  ASSERT_EQ(session->getMixFormat("beacon.monitor", in(3000), mix), kSOk);
  EXPECT_EQ(mix.samplesPerSec, 48000u);
  EXPECT_EQ(mix.channels, 2);
  EXPECT_EQ(mix.formatTag, kFormatTagExtensible);
  EXPECT_EQ(mix.channelMask, 0x3u);
  WaveFormat device;
  ASSERT_EQ(session->getDeviceFormat("beacon.monitor", in(3000), device), kSOk);
  EXPECT_EQ(device.samplesPerSec, 48000u);
  WaveFormat closest;
  EXPECT_EQ(session->isFormatSupported("beacon.monitor", ShareMode::kExclusive,
                                       pcm16Format(48000, 2), &closest),
            kSOk);
  EXPECT_EQ(closest.channels, 0);
  WaveFormat mp3 = pcm16Format(48000, 2);
  mp3.formatTag = 0x55;
  EXPECT_EQ(session->isFormatSupported("beacon.monitor", ShareMode::kShared, mp3, &closest),
            kAudclntEUnsupportedFormat);
  EXPECT_EQ(session->getMixFormat("no-such-source", in(3000), mix), kAudclntEDeviceInvalidated);
}

TEST(PulseBackend, LevelAndMuteAreTheSources) {
  auto session = connected();
  ASSERT_TRUE(session);
  const std::string id = "beacon.monitor";
  float before = -1.0f;
  ASSERT_EQ(session->getLevel(id, in(3000), before), kSOk);
  EXPECT_NEAR(before, 1.0f, 0.001f);

  ASSERT_EQ(session->setLevel(id, 0.2f, in(3000)), kSOk);
  float level = -1.0f;
  ASSERT_EQ(session->getLevel(id, in(3000), level), kSOk);
  EXPECT_NEAR(level, 0.2f, 0.001f);
  EXPECT_NE(run("pactl get-source-volume beacon.monitor").find(" 20%"), std::string::npos);
  EXPECT_EQ(session->setLevel(id, 1.5f, in(3000)), kEInvalidArg);
  EXPECT_EQ(session->setLevel(id, NAN, in(3000)), kEInvalidArg);
  ASSERT_EQ(session->setLevel(id, before, in(3000)), kSOk);

  bool muted = true;
  ASSERT_EQ(session->getMute(id, in(3000), muted), kSOk);
  EXPECT_FALSE(muted);
  ASSERT_EQ(session->setMute(id, true, in(3000)), kSOk);
  ASSERT_EQ(session->getMute(id, in(3000), muted), kSOk);
  EXPECT_TRUE(muted);
  EXPECT_NE(run("pactl get-source-mute beacon.monitor").find("yes"), std::string::npos);
  ASSERT_EQ(session->setMute(id, false, in(3000)), kSOk);
  ASSERT_EQ(session->getMute(id, in(3000), muted), kSOk);
  EXPECT_FALSE(muted);
}

TEST(PulseBackend, AnotherClientsRecordStreamMakesItActive) {
  auto session = connected();
  ASSERT_TRUE(session);
  bool active = true;
  ASSERT_EQ(session->otherClientActive("beacon.monitor", in(3000), active), kSOk);
  EXPECT_FALSE(active);
  // Our own streams do not count.
  Stream own;
  ASSERT_EQ(own.open("beacon.monitor"), kSOk);
  ASSERT_EQ(own.session->startCapture(*own.capture, in(3000)), kSOk);
  ASSERT_EQ(own.session->otherClientActive("beacon.monitor", in(3000), active), kSOk);
  EXPECT_FALSE(active);
  const std::string pid = run("parec -d beacon.monitor --raw >/dev/null 2>&1 & echo $!");
  for (int i = 0; i < 60 && !active; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(session->otherClientActive("beacon.monitor", in(3000), active), kSOk);
  }
  EXPECT_TRUE(active);
  run("kill " + pid);
}

TEST(PulseBackend, PacketsFlowOnlyOnceTheStreamStarted) {
  Stream stream;
  ASSERT_EQ(stream.open("beacon.monitor"), kSOk);
  const Deadline before = Clock::now();
  Packet packet;
  packet.frames = 1;
  EXPECT_EQ(stream.session->readPacket(*stream.capture, in(100), packet), kAudclntSBufferEmpty);
  EXPECT_EQ(packet.frames, 0u);
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(90)) << "the read waits its time";
  ASSERT_EQ(stream.session->startCapture(*stream.capture, in(3000)), kSOk);
  EXPECT_EQ(stream.session->startCapture(*stream.capture, in(3000)), kAudclntENotStopped);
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
  Stream stream;
  ASSERT_EQ(stream.open("beacon.monitor"), kSOk);
  ASSERT_EQ(stream.session->startCapture(*stream.capture, in(3000)), kSOk);
  std::vector<int16_t> captured;
  const Deadline end = in(3000);
  while (captured.size() < 48000 && Clock::now() < end) {
    Packet packet;
    ASSERT_FALSE(failed(stream.session->readPacket(*stream.capture, in(40), packet)));
    if (packet.frames == 0) continue;
    ASSERT_FALSE(packet.silent);
    const int16_t* samples = reinterpret_cast<const int16_t*>(packet.data);
    captured.insert(captured.end(), samples, samples + 2 * packet.frames);
    ASSERT_EQ(stream.session->releasePacket(*stream.capture, packet.frames), kSOk);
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
  // PipeWire ramps the sound out and in again around such an underrun (a few
  // ms); anything more is a fault. The frames a stream of ours plays come
  // back exactly (FramesPlayedIntoANullSink... below).
  EXPECT_LE(unexplained, captured.size() / 100)
      << "captured samples that are neither the played loop nor silence";
  EXPECT_GE(matched, captured.size() * 9 / 10) << "most of the capture is the played loop";
}

TEST(PulseBackend, ASourceThatGoesAwayInvalidatesTheStream) {
  NullSink sink("vanishing");
  ASSERT_FALSE(sink.module.empty());
  Stream stream;
  ASSERT_EQ(stream.open("vanishing.monitor"), kSOk);
  ASSERT_EQ(stream.session->startCapture(*stream.capture, in(3000)), kSOk);
  run("pactl unload-module " + sink.module);
  sink.module.clear();
  uint32_t read = 0;
  EXPECT_EQ(stream.read(48000 * 10, 3000, read), kAudclntEDeviceInvalidated);
  float level = 0.0f;
  EXPECT_EQ(stream.session->getLevel("vanishing.monitor", in(3000), level),
            kAudclntEDeviceInvalidated);
}

TEST(PulseBackend, NoReachableServerFailsTheConnection) {
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string server = saved != nullptr ? saved : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/tonebeacon/socket", 1);
  std::unique_ptr<AudioSession> session;
  EXPECT_EQ(pulseBackend().connect(in(3000), session), kAudclntEServiceNotRunning);
  EXPECT_FALSE(session);
  if (saved != nullptr) {
    ::setenv("PULSE_SERVER", server.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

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

  // What comes back, without the silence around it. On a loaded machine
  // this writer can fall behind and the server then plays silence until it
  // has enough again (whole frames of zeros, nothing dropped), so zero
  // frames are left out wherever they are; every played sample is non-zero.
  std::vector<int16_t> back;
  size_t silentFrames = 0;
  const Deadline end = in(8000);
  while (Clock::now() < end && back.size() < played.size()) {
    Packet packet;
    const HResult hr = session->readPacket(*capture, in(40), packet);
    ASSERT_FALSE(failed(hr));
    if (packet.frames == 0) continue;
    for (uint32_t f = 0; f < packet.frames && !packet.silent; ++f) {
      const auto* frame = reinterpret_cast<const int16_t*>(packet.data) + 2 * size_t{f};
      if (frame[0] == 0 && frame[1] == 0) {
        ++silentFrames;
      } else {
        back.insert(back.end(), frame, frame + 2);
      }
    }
    ASSERT_EQ(session->releasePacket(*capture, packet.frames), kSOk);
  }
  ASSERT_FALSE(back.empty()) << "nothing came back from the monitor";
  ASSERT_EQ(back.size(), played.size()) << "not every played frame came back";
  size_t differ = 0;
  while (differ < played.size() && back[differ] == played[differ]) ++differ;
  EXPECT_EQ(differ, played.size()) << "the monitor did not return the played frames unchanged; "
                                      "the first difference at sample "
                                   << differ << " (" << silentFrames << " silent frames around)";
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
