// tonebeacon listen and devices, run as separate processes, without a
// reachable sound server (the end-to-end test runs them against one).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_files.h"

extern char** environ;

namespace tonebeacon {
namespace {

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class ListenCommand : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    // Nothing answers here, whatever the machine runs.
    ::setenv("PULSE_SERVER", ("unix:" + file("no-server")).c_str(), 1);
  }

  Outcome run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {TONEBEACON_COMMAND};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outPath = file(".stdout");
    const std::string errPath = file(".stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    Outcome r;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot run " << argv[0];
      return r;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const std::vector<unsigned char> out = readFile(outPath);
    const std::vector<unsigned char> err = readFile(errPath);
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    return r;
  }
};

TEST_F(ListenCommand, UnusableArgumentsGetOneLineAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::string seconds =
      " is not supported; use two durations from 0 to 5 s with a sum above 0";
  const Case cases[] = {
      {{"listen", "--bits", "12"},
       "--bits 12 is not supported; use 8, 16, 20, 24, 27, 32, 37 or 64"},
      {{"listen", "--bits", "x"}, "--bits x is not supported; use 8, 16, 20, 24, 27, 32, 37 or 64"},
      {{"listen", "--bits", "20", "--mode", "4"},
       "--mode 4 is not supported; use 0, 1, 2 or 3 (3 needs a capture device at 96000 Hz)"},
      {{"listen", "--bits", "20", "--seconds", "7", "0.5"}, "--seconds 7 0.5" + seconds},
      {{"listen", "--bits", "20", "--seconds", "0", "0"}, "--seconds 0 0" + seconds},
      {{"listen", "--bits", "20", "--seconds", "-1", "2"}, "--seconds -1 2" + seconds},
      {{"listen", "--bits", "20", "--seconds", "nan", "1"}, "--seconds nan 1" + seconds},
      {{"listen"}, "--bits is required"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "tonebeacon: " + c.line + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ListenCommand, WithoutASoundServerNothingIsRecorded) {
  const Outcome text = run({"listen", "--bits", "20", "--seconds", "0.1", "0.1"});
  EXPECT_EQ(text.exitCode, 2);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err,
            "Init failed, error code is 0x88890010\n"
            "record failed, error code is 88890010 \n"
            "tonebeacon: nothing was recorded from the capture device\n");

  const Outcome json = run({"listen", "--bits", "20", "--seconds", "0.1", "0.1", "--json"});
  EXPECT_EQ(json.exitCode, 2);
  EXPECT_EQ(json.out,
            "{\"decoded\": false, \"payload\": null, \"payloadHex\": null, \"speed\": null, "
            "\"levelDb\": null, \"sampleRate\": 0, \"channels\": 0, \"result\": 1}\n");
}

TEST_F(ListenCommand, DevicesWithoutASoundServerIsAnError) {
  const Outcome r = run({"devices"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tonebeacon: cannot list the capture devices (error 0x88890010): no sound server is "
            "reachable\n");
}

}  // namespace
}  // namespace tonebeacon
