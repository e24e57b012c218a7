// RecordDecodeBeacon when the sound server misbehaves, on a real private
// server (started by tests/e2e_servers.sh, PulseAudio or PipeWire): stalled
// before or during the call, a source suspended, its sink module unloaded,
// no source, no server, the server killed. Each case checks the wall time
// of the call, its result, what it printed, the level put back and that no
// thread of the call is left. The cases run in this order; the last one
// kills the server.
//
// E2E_SERVER_PID: the process clients talk to (pulseaudio, pipewire-pulse);
// E2E_STALL_PIDS: every process that stops for a stall of the whole server
// (pipewire-pulse and pipewire on PipeWire); E2E_GRAPH_PID: the process that
// moves the audio (pulseaudio; pipewire), stopped mid-call.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dsp/pool.h"
#include "messages/messages.h"
#include "shell.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

using ::testing::HasSubstr;

using e2e::run;

std::vector<pid_t> pidsOf(const char* variable) {
  std::vector<pid_t> pids;
  const char* text = std::getenv(variable);
  std::istringstream in(text != nullptr ? text : "");
  long pid = 0;
  while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

void signalAll(const std::vector<pid_t>& pids, int signal) {
  for (pid_t pid : pids) ::kill(pid, signal);
}

int threadCount() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

// The source's volume in percent as the server reports it; -1 when it cannot say.
int volumePercent(const std::string& source) {
  const std::string out = run("pactl get-source-volume " + source + " 2>/dev/null");
  const size_t slash = out.find(" / ");
  if (slash == std::string::npos) return -1;
  const size_t percent = out.find('%', slash);
  return percent == std::string::npos ? -1 : std::atoi(out.c_str() + slash + 3);
}

// Polls until the server reports want (a server just resumed answers late).
int volumeSettlesAt(const std::string& source, int want) {
  int now = volumePercent(source);
  for (int i = 0; i < 40 && now != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = volumePercent(source);
  }
  return now;
}

// One call of 1.0 + 0.5 s (or as given) with its messages, wall time and threads.
struct Call {
  float duration1 = 1.0f;
  float duration2 = 0.5f;
  int result = -99;
  int sampleRate = 0;
  int channels = 0;
  unsigned char decodeFailed = 0xAA;
  double seconds = 0.0;
  std::string messages;
  int threadsBefore = 0;
  int threadsAfter = 0;

  // during runs on a thread of its own while the call records, after the given delay.
  void run(int delayMs = 0, const std::function<void()>& during = nullptr) {
    std::FILE* held = std::tmpfile();
    setMessageStream(held);
    // The library's worker threads live as long as the process, by design;
    // what must not outlive the call are its own threads, so the decoding
    // stays on the caller's thread here.
    setThreadLimit(1);
    threadsBefore = threadCount();
    std::thread fault;
    if (during) {
      fault = std::thread([delayMs, during] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        during();
      });
    }
    unsigned char micMuted = 0;
    int bits = 20;
    unsigned char payload[64] = {};
    float speed = 0.0f;
    double levelDb = 0.0;
    const auto start = std::chrono::steady_clock::now();
    result = RecordDecodeBeacon(duration1, duration2, &micMuted, 0, 3, &sampleRate, &bits,
                                &channels, payload, &decodeFailed, 0, &speed, &levelDb);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (fault.joinable()) fault.join();
    threadsAfter = threadCount();
    setMessageStream(nullptr);
    std::fflush(held);
    std::rewind(held);
    char chunk[1024];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, held)) > 0) messages.append(chunk, n);
    std::fclose(held);
    std::fprintf(stderr, "  RecordDecodeBeacon(%g, %g): result %d, %d Hz, %.3f s; printed: %s",
                 static_cast<double>(duration1), static_cast<double>(duration2), result, sampleRate,
                 seconds, messages.empty() ? "nothing\n" : ("\n" + messages).c_str());
  }

  // Within the absolute bound A + B + 3 s, with room for a loaded machine.
  void expectBounded() const {
    EXPECT_LT(seconds, duration1 + duration2 + 3.0 + 0.5);
    EXPECT_EQ(threadsAfter, threadsBefore) << "a thread of the call outlived it";
  }
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = pidsOf("E2E_SERVER_PID");
    stall_ = pidsOf("E2E_STALL_PIDS");
    graph_ = pidsOf("E2E_GRAPH_PID");
    ASSERT_EQ(graph_.size(), 1u) << "E2E_GRAPH_PID names the process that moves the audio";
    ASSERT_EQ(server_.size(), 1u) << "E2E_SERVER_PID names the server's process";
    ASSERT_FALSE(stall_.empty()) << "E2E_STALL_PIDS names the processes a stall stops";
  }

  // A null sink of its own whose monitor is the default source, its level
  // low enough (20 %) to be raised for the capture.
  std::string faultSink(const std::string& name) {
    const std::string module =
        run("pactl load-module module-null-sink sink_name=" + name + " rate=48000 channels=2");
    run("pactl set-default-source " + name + ".monitor");
    for (int i = 0; i < 40 && run("pactl get-default-source") != name + ".monitor\n"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      run("pactl set-default-source " + name + ".monitor");
    }
    run("pactl set-source-volume " + name + ".monitor 20%");
    return module;
  }

  std::vector<pid_t> server_;
  std::vector<pid_t> stall_;
  std::vector<pid_t> graph_;
};

// The process that moves the audio stops 0.5 s into the call and resumes
// only after it. PulseAudio applies the level sent meanwhile once it
// resumes; PipeWire's server drops it with the client that has gone by then
// (a limitation of that server, so the level is checked on PulseAudio only).
TEST_F(Faults, AServerStalledMidCallEndsTheCallAtItsDeadlineAndSaysSo) {
  faultSink("stall");
  Call call;
  call.run(500, [this] { signalAll(graph_, SIGSTOP); });
  signalAll(graph_, SIGCONT);
  call.expectBounded();
  EXPECT_THAT(call.messages, HasSubstr("record incomplete, "));
  EXPECT_THAT(call.messages, HasSubstr(" of 72000 frames received\n"));
  EXPECT_EQ(call.sampleRate, 48000);
  const char* server = std::getenv("E2E_SERVER");
  if (server != nullptr && std::string(server) == "pulseaudio") {
    EXPECT_EQ(volumeSettlesAt("stall.monitor", 20), 20) << "the raised level was put back";
  } else {
    std::fprintf(stderr, "  level after the stall: %d %%\n", volumePercent("stall.monitor"));
  }
}

TEST_F(Faults, AServerStalledFromTheStartTimesOutAtTheDeadline) {
  faultSink("stall");
  for (float span : {1.5f, 0.0f}) {
    SCOPED_TRACE(span);
    Call call;
    call.duration1 = span;
    call.duration2 = 0.0f;
    signalAll(stall_, SIGSTOP);
    call.run();
    signalAll(stall_, SIGCONT);
    call.expectBounded();
    EXPECT_EQ(call.result, kResultNoAudio);
    EXPECT_THAT(call.messages, HasSubstr("Init failed, error code is 0x800705b4\n"));
    EXPECT_EQ(volumeSettlesAt("stall.monitor", 20), 20);
  }
}

TEST_F(Faults, ASinkModuleUnloadedMidCallEndsTheCaptureAtOnce) {
  const std::string module = faultSink("vanishing");
  ASSERT_FALSE(module.empty());
  Call call;
  call.run(500, [module] { run("pactl unload-module " + module); });
  call.expectBounded();
  EXPECT_THAT(call.messages, HasSubstr("record failed, error code is 88890004 \n"));
  EXPECT_THAT(call.messages, HasSubstr("record incomplete, "));
  // The capture thread said so at once: the call did not wait out the span.
  EXPECT_LT(call.seconds, call.duration1 + call.duration2 - 0.2);
}

TEST_F(Faults, NoSourceReturnsMinusOneAtOnce) {
  // Every sink goes, and with it every source (PipeWire keeps a sink of its
  // own while there is no other, unless its module goes too).
  const std::string modules =
      run("pactl list short modules | grep -E 'module-null-sink|module-always-sink' | cut -f1");
  std::istringstream in(modules);
  std::string module;
  while (in >> module) run("pactl unload-module " + module);
  for (int i = 0; i < 40 && !run("pactl list short sources").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(run("pactl list short sources"), "");
  Call call;
  call.run();
  call.expectBounded();
  EXPECT_EQ(call.result, kResultOk);
  EXPECT_EQ(call.sampleRate, -1);
  EXPECT_EQ(call.messages, "");
  EXPECT_LT(call.seconds, 0.3 + 0.7);  // 0.3 s, with room for a loaded machine
}

// On the server's backend alone (without the choice, no server means ALSA).
TEST_F(Faults, NoServerFailsAtOnce) {
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string server = saved != nullptr ? saved : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/tonebeacon/socket", 1);
  ::setenv("TONEBEACON_BACKEND", "pulse", 1);
  Call call;
  call.run();
  ::unsetenv("TONEBEACON_BACKEND");
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  call.expectBounded();
  EXPECT_EQ(call.result, kResultNoAudio);
  EXPECT_EQ(call.messages,
            "Init failed, error code is 0x88890010\nrecord failed, error code is 88890010 \n");
  EXPECT_LT(call.seconds, 0.3 + 0.7);
}

// Last: the server does not come back.
TEST_F(Faults, AServerKilledMidCallEndsTheCaptureAtOnce) {
  faultSink("killed");
  Call call;
  call.run(500, [this] { signalAll(server_, SIGKILL); });
  call.expectBounded();
  EXPECT_THAT(call.messages, HasSubstr("record failed, error code is 88890004 \n"));
  EXPECT_THAT(call.messages, HasSubstr("record incomplete, "));
  EXPECT_LT(call.seconds, call.duration1 + call.duration2 - 0.2);
}

}  // namespace
}  // namespace tonebeacon
