// The ALSA backend on PCMs of a test-only ALSA configuration
// (ALSA_CONFIG_PATH, written before the library first reads one):
// - "beacon_file", a file PCM whose capture side reads a raw file as it is
//   (unpaced): the exact samples, and a whole record-and-decode;
// - "beacon_server", a pulse PCM on the private PulseAudio server that
//   tests/alsa_server.sh started (PULSE_SERVER), where a beacon loops:
//   paced capture, bounded by the call's deadline.
// The default PCM is the file's, or with a server (PULSE_SERVER set) the
// server's: tests/alsa_server.sh runs the program once each way, the
// record-and-decode of the server's PCM in the second run alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/live.h"
#include "capture/platform/alsa.h"
#include "tonebeacon.h"

namespace tonebeacon {

std::filesystem::path gFolder;  // of the configuration and the input file

std::string inputFile() {
  return (gFolder / "in.raw").string();
}

bool onServer() {
  return std::getenv("PULSE_SERVER") != nullptr;
}

namespace {

using namespace platform;

// The first frames of a beacon looped twice, interleaved stereo 16-bit.
std::vector<int16_t> loopedBeacon(int rate, unsigned bits, const char* code) {
  int count = 0;
  EXPECT_EQ(CreateBeaconSamples(rate, 0.5f, bits, code, 0, nullptr, 0, &count), kResultOk);
  std::vector<int16_t> one(2 * static_cast<size_t>(count));
  EXPECT_EQ(CreateBeaconSamples(rate, 0.5f, bits, code, 0, one.data(), count, &count), kResultOk);
  std::vector<int16_t> frames(one);
  frames.insert(frames.end(), one.begin(), one.end());
  return frames;
}

void writeInput(const std::vector<int16_t>& frames) {
  std::ofstream out(inputFile(), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(frames.data()),
            static_cast<std::streamsize>(frames.size() * sizeof(int16_t)));
}

std::unique_ptr<AudioSession> connected() {
  std::unique_ptr<AudioSession> session;
  EXPECT_EQ(alsaBackend().connect(Clock::now() + std::chrono::seconds(2), session), kSOk);
  return session;
}

TEST(AlsaBackend, EndpointsAreTheHintedCapturePcmsWithTheDefaultMarked) {
  auto session = connected();
  std::vector<Endpoint> endpoints;
  ASSERT_EQ(session->listEndpoints(Clock::now() + std::chrono::seconds(2), endpoints), kSOk);
  std::vector<std::string> ids;  // in the hints' order, which is ALSA's
  for (const Endpoint& e : endpoints) ids.push_back(e.id + (e.isDefault ? "*" : "") + " " + e.name);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"beacon_file Beacon file", "beacon_server Beacon server",
                                           "default* Default"}));
}

// The host's backend: the server when one answers, else ALSA; the choice
// by name, and a name that is neither refused.
TEST(SystemBackend, NoServerMeansAlsaAndTheChoiceIsByName) {
  struct Case {
    const char* choice;  // TONEBEACON_BACKEND, null for unset
    HResult connect;
    size_t endpoints;  // listed by the session when connected
  };
  const Case cases[] = {
      {nullptr, kSOk, 3},  // no server reachable: the configuration's three PCMs
      {"alsa", kSOk, 3},
      {"pulse", kAudclntEServiceNotRunning, 0},
      {"oss", kEInvalidArg, 0},
  };
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string server = saved != nullptr ? saved : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/tonebeacon/socket", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice != nullptr ? c.choice : "(unset)");
    if (c.choice != nullptr) {
      ::setenv("TONEBEACON_BACKEND", c.choice, 1);
    } else {
      ::unsetenv("TONEBEACON_BACKEND");
    }
    const Deadline deadline = Clock::now() + std::chrono::seconds(2);
    std::unique_ptr<AudioSession> session;
    EXPECT_EQ(systemBackend().connect(deadline, session), c.connect);
    std::vector<Endpoint> endpoints;
    if (session) {
      EXPECT_EQ(session->listEndpoints(deadline, endpoints), kSOk);
    }
    EXPECT_EQ(endpoints.size(), c.endpoints);
  }
  ::unsetenv("TONEBEACON_BACKEND");
  if (saved != nullptr) {
    ::setenv("PULSE_SERVER", server.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

// No mixer in this configuration: unmuted, unmuting succeeds, no level.
TEST(AlsaBackend, APcmWithoutAMixerElementIsUnmutedAndHasNoLevel) {
  auto session = connected();
  const Deadline deadline = Clock::now() + std::chrono::seconds(2);
  bool muted = true;
  EXPECT_EQ(session->getMute("beacon_file", deadline, muted), kSOk);
  EXPECT_FALSE(muted);
  EXPECT_EQ(session->setMute("beacon_file", false, deadline), kSOk);
  EXPECT_EQ(session->setMute("beacon_file", true, deadline), kENotFound);
  float level = -1.0f;
  EXPECT_EQ(session->getLevel("beacon_file", deadline, level), kENotFound);
  EXPECT_EQ(level, -1.0f);  // not written
  EXPECT_EQ(session->setLevel("beacon_file", 0.5f, deadline), kENotFound);
}

TEST(AlsaBackend, CaptureFromTheFileGivesItsSamplesExactly) {
  const std::vector<int16_t> frames = loopedBeacon(48000, 20, "123456");
  writeInput(frames);
  auto session = connected();
  CaptureSettings settings;
  settings.format = pcm16Format(48000, 2);
  const Deadline deadline = Clock::now() + std::chrono::seconds(5);
  std::unique_ptr<CaptureStream> stream;
  ASSERT_EQ(session->openCapture("beacon_file", settings, deadline, stream), kSOk);
  ASSERT_EQ(session->startCapture(*stream, deadline), kSOk);
  std::vector<int16_t> got;
  bool keptOnce = false;
  while (got.size() < frames.size() && Clock::now() < deadline) {
    Packet packet;
    const HResult hr =
        session->readPacket(*stream, Clock::now() + std::chrono::milliseconds(40), packet);
    ASSERT_FALSE(failed(hr)) << std::hex << hr;
    if (packet.frames == 0) continue;
    ASSERT_NE(packet.data, nullptr);
    if (!keptOnce) {  // given back once: the next read is the same packet
      keptOnce = true;
      ASSERT_EQ(session->releasePacket(*stream, 0), kSOk);
      continue;
    }
    const auto* samples = reinterpret_cast<const int16_t*>(packet.data);
    got.insert(got.end(), samples, samples + 2 * size_t{packet.frames});
    ASSERT_EQ(session->releasePacket(*stream, packet.frames), kSOk);
  }
  ASSERT_GE(got.size(), frames.size());
  got.resize(frames.size());
  EXPECT_TRUE(got == frames);
}

struct Decoded {
  int result = -1;
  unsigned char failed = 1;
  std::string payload;
  int rate = 0;
  double seconds = 0.0;
};

Decoded recordDecode(AudioBackend& backend, float seconds) {
  Decoded d;
  unsigned char muted = 0, payload[64] = {};
  int bits = 20, channels = 0;
  float speed = 0.0f;
  double level = 0.0;
  const auto start = Clock::now();
  d.result = recordDecodeBeacon(backend, seconds, seconds, &muted, 0, 0, &d.rate, &bits, &channels,
                                payload, &d.failed, 0, &speed, &level);
  d.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  d.payload = reinterpret_cast<const char*>(payload);
  return d;
}

TEST(AlsaBackend, RecordDecodeBeaconDecodesTheFile) {
  writeInput(loopedBeacon(48000, 20, "123456"));
  const Decoded d = recordDecode(alsaBackend(), getRecordTime(20, 0));
  EXPECT_EQ(d.result, kResultOk);
  EXPECT_EQ(d.failed, 0);
  EXPECT_EQ(d.payload, "123456");
  EXPECT_EQ(d.rate, 48000);
}

// The capture on the server's PCM runs at the pace of the played beacon
// and ends by its deadline.
TEST(AlsaBackend, RecordDecodeBeaconOnThePulsePcmDecodesTheLoopingBeacon) {
  ASSERT_TRUE(onServer()) << "tests/alsa_server.sh runs this with a server";
  const float seconds = getRecordTime(20, 0);
  const Decoded d = recordDecode(alsaBackend(), seconds);
  EXPECT_EQ(d.result, kResultOk);
  EXPECT_EQ(d.failed, 0);
  EXPECT_EQ(d.payload, "123456");
  std::printf("pulse PCM: %.3f s for %.3f s of audio\n", d.seconds, 2.0 * seconds);
}

// The capture stream held open (CaptureOpen's code) reads through ALSA too.
struct Stream {
  TonebeaconCapture* capture = nullptr;
  int rate = 0;
  int channels = 0;
  ~Stream() { captureClose(capture); }
  // Reads until count frames came or the stream ended.
  std::vector<int16_t> read(size_t count) {
    std::vector<int16_t> frames;
    std::vector<int16_t> room(4800 * static_cast<size_t>(channels));
    while (frames.size() < count * channels) {
      int got = 0;
      const int result = captureRead(capture, room.data(), 4800, 100, &got, nullptr);
      EXPECT_EQ(result, kResultOk);
      if (result != kResultOk) break;
      frames.insert(frames.end(), room.begin(), room.begin() + got * channels);
    }
    return frames;
  }
};

TEST(AlsaBackend, TheCaptureStreamGivesTheFileSamplesExactly) {
  const std::vector<int16_t> frames = loopedBeacon(48000, 20, "123456");
  writeInput(frames);
  Stream s;
  ASSERT_EQ(captureOpen(alsaBackend(), "beacon_file", 0, &s.capture, &s.rate, &s.channels, nullptr),
            kResultOk);
  ASSERT_EQ(s.channels, 2);
  std::vector<int16_t> got = s.read(frames.size() / 2);
  ASSERT_GE(got.size(), frames.size());
  got.resize(frames.size());
  EXPECT_TRUE(got == frames);
}

TEST(AlsaBackend, TheCaptureStreamOnThePulsePcmFeedsAListenerThatHearsTheLoopingBeacon) {
  ASSERT_TRUE(onServer()) << "tests/alsa_server.sh runs this with a server";
  Stream s;
  ASSERT_EQ(captureOpen(alsaBackend(), nullptr, 0, &s.capture, &s.rate, &s.channels, nullptr),
            kResultOk);
  TonebeaconListener* listener = nullptr;
  ASSERT_EQ(ListenerOpen(s.channels, s.rate, 20, 0, 0, &listener), kResultOk);
  // Three beacon lengths read through the stream (a looping beacon is heard for sure
  // after a little over two), then fed.
  const std::vector<int16_t> frames =
      s.read(static_cast<size_t>(3.0f * getRecordTime(20, 0) * static_cast<float>(s.rate)));
  TonebeaconStreamHit hits[4];
  int count = 0;
  ASSERT_EQ(ListenerFeed(listener, frames.data(), static_cast<int>(frames.size() / s.channels),
                         hits, 4, &count),
            kResultOk);
  int heard = 0;
  ASSERT_EQ(ListenerHeard(listener, hits + count, 4 - count, &heard), kResultOk);
  ListenerClose(listener);
  ASSERT_EQ(count + heard, 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(hits[0].payload), "123456");
}

}  // namespace
}  // namespace tonebeacon

int main(int argc, char** argv) {
  using tonebeacon::gFolder;
  using tonebeacon::inputFile;
  using tonebeacon::onServer;
  // A folder of this run's own, and ALSA's whole configuration in it.
  gFolder = std::filesystem::temp_directory_path() /
            ("tonebeacon-alsa-" + std::to_string(static_cast<long>(::getpid())));
  std::filesystem::create_directories(gFolder);
  const std::string config = (gFolder / "asound.conf").string();
  {
    std::ofstream out(config);
    out << "pcm.null { type null }\n"
        << "pcm.beacon_file {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
        << "  infile \"" << inputFile() << "\"\n  format \"raw\"\n"
        << "  hint { show on description \"Beacon file\" }\n}\n"
        << "pcm.beacon_server {\n  type pulse\n"
        << "  hint { show on description \"Beacon server\" }\n}\n"
        << "pcm.!default {\n  type plug\n  slave.pcm \""
        << (onServer() ? "beacon_server" : "beacon_file") << "\"\n"
        << "  hint { show on description \"Default\" }\n}\n";
  }
  ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(gFolder, ignored);
  return result;
}
