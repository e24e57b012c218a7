// tonebeacon listen and devices, run as separate processes, without a
// reachable sound server (the end-to-end test runs them against one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/run_command.h"
#include "test_files.h"

namespace tonebeacon {
namespace {

// Gives the tests a machine without sound: commands started through run() inherit an environment
// that points to a server that is not there. The results are therefore the same on a desktop and
// on a build machine.
class ListenCommand : public TempFolder {
 protected:
  void SetUp() override {
    // Has to come first, because the path built next lies in the folder this call sets up.
    TempFolder::SetUp();
    // Nothing answers here, whatever the machine runs.
    ::setenv("PULSE_SERVER", ("unix:" + file("no-server")).c_str(), 1);
  }

  Outcome run(const std::vector<std::string>& args) { return runCommand(args, folder_); }
};

// No server can be reached, yet the expected lines speak only of the arguments. They must be
// checked before any device is looked for.
TEST_F(ListenCommand, UnusableArgumentsGetOneLineAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Each time must lie from 0 to 5 and the sum must be above 0. So 7 and -1 fail on their own,
  // while 0 0 fails on the sum.
  const std::string seconds =
      " is not supported; use two durations from 0 to 5 s with a sum above 0";
  const Case cases[] = {
      {{"listen", "--bits", "12"},
       "--bits 12 is not supported; use 8, 16, 20, 24, 27, 32, 37 or 64"},
      {{"listen", "--bits", "x"}, "--bits x is not supported; use 8, 16, 20, 24, 27, 32, 37 or 64"},
      {{"listen", "--bits", "20", "--mode", "6"},
       "--mode 6 is not supported; use 0, 1, 2, 3, 4 or 5 (3 needs a capture device at 96000 "
       "Hz)"},
      {{"listen", "--bits", "20", "--seconds", "7", "0.5"}, "--seconds 7 0.5" + seconds},
      {{"listen", "--bits", "20", "--seconds", "0", "0"}, "--seconds 0 0" + seconds},
      {{"listen", "--bits", "20", "--seconds", "-1", "2"}, "--seconds -1 2" + seconds},
      {{"listen", "--bits", "20", "--seconds", "nan", "1"}, "--seconds nan 1" + seconds},
      {{"listen", "--bits", "20", "--seconds", "1"},
       "--seconds needs 2 values (the two listening times in seconds, each 0..5; a recording "
       "lasts their sum (default: 1.5 beacon lengths))"},
      {{"listen", "--bits", "20", "--seconds", "a", "b"}, "--seconds a b" + seconds},
      {{"listen", "--bits", "20", "--quiet=x", "--json"}, "--quiet takes no value"},
      // Without --bits every length is searched: the mode is still checked.
      {{"listen", "--mode", "7"},
       "--mode 7 is not supported; use 0, 1, 2, 3, 4 or 5 (3 needs a capture device at 96000 Hz)"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, 2);
    // The whole of standard error, so a line about the sound server after the argument's line
    // would fail too.
    EXPECT_EQ(r.err, "tonebeacon: " + c.line + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ListenCommand, WithoutASoundServerItSaysSoInTheLineDevicesGives) {
  const Outcome devices = run({"devices"});
  // 0.5 + 0.5 is 1 s, longer than the 0.84 s beacon of 20 bits, so the times are accepted and the
  // run gets as far as the devices.
  const Outcome text = run({"listen", "--bits", "20", "--seconds", "0.5", "0.5"});
  EXPECT_EQ(text.exitCode, 2);
  EXPECT_EQ(text.out, "");
  // Compared with what devices printed, not with a literal. The exact wording is pinned once, in
  // the last test.
  EXPECT_EQ(text.err, devices.err);

  // -q keeps the command's own line.
  const Outcome quiet = run({"listen", "--bits", "20", "--seconds", "0.5", "0.5", "-q"});
  EXPECT_EQ(quiet.exitCode, 2);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, devices.err);

  const Outcome json = run({"listen", "--bits", "20", "--seconds", "0.5", "0.5", "--json"});
  EXPECT_EQ(json.exitCode, 2);
  EXPECT_EQ(json.err, devices.err);
  // The object keeps all its fields on failure, with null or 0 where nothing was recorded, so a
  // reader can rely on their presence. The error repeats the line above without its "tonebeacon: "
  // prefix.
  EXPECT_EQ(
      json.out,
      "{\"decoded\": false, \"payload\": null, \"payloadHex\": null, \"speed\": null, "
      "\"levelDb\": null, \"sampleRate\": 0, \"channels\": 0, \"result\": 1, \"error\": \"cannot "
      "list the capture devices (error 0x88890010): no sound server is reachable\"}\n");
}

// An unreachable server must not look like an empty list of devices, so this is exit code 2 with
// nothing on standard output.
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
