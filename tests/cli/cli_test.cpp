// The tonebeacon command, run as a separate process.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/run_command.h"
#include "test_files.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

std::string contents(const std::string& path) {
  const std::vector<unsigned char> bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

class Command : public TempFolder {
 protected:
  Outcome run(const std::vector<std::string>& args) { return runCommand(args, folder_); }

  // What the folder holds besides the captured output.
  std::vector<std::string> files() { return entries(); }
};

struct EncodeCase {
  std::vector<std::string> args;  // besides -o
  int32_t rate;
  float volume;
  uint32_t bits;
  std::string code;
  int mode;
  std::string summary;  // a part of the description
};

TEST_F(Command, EncodeWritesWhatCreateBeaconWrites) {
  const EncodeCase cases[] = {
      {{"--code", "123456", "--bits", "20"},
       48000,
       50.0f,
       20,
       "123456",
       0,
       "40320 frames at 48000 Hz, 0.84 s"},
      {{"--bits", "8", "--code", "A", "--rate", "44100", "--mode", "1", "--volume", "1"},
       44100,
       1.0f,
       8,
       "A",
       1,
       "2 pilots + 8 data symbols"},
      {{"--code", "12", "--bits", "20", "--volume", "-0.25", "--mode", "2"},
       48000,
       -0.25f,
       20,
       "12",
       2,
       "from \"000012\""},
      {{"--code", std::string(64, '1'), "--bits", "64", "--rate", "96000", "--mode", "3",
        "--volume", "100"},
       96000,
       100.0f,
       64,
       std::string(64, '1'),
       3,
       "29 slots of 60 ms"},
      {{"--code", "12345678", "--bits", "27", "--volume=0"},
       48000,
       0.0f,
       27,
       "12345678",
       0,
       "volume 0"},
      {{"--code", "AB", "--bits", "16", "--rate", "96000"},
       96000,
       50.0f,
       16,
       "AB",
       0,
       "left  Hz: 18000 18000 |"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.code + " " + std::to_string(c.bits));
    std::vector<std::string> args = {"encode"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", file("cli.wav")});
    const Outcome r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
    ASSERT_EQ(
        CreateBeacon(c.rate, c.volume, c.bits, c.code.c_str(), file("lib.wav").c_str(), c.mode),
        kResultOk);
    const std::vector<unsigned char> written = readFile(file("cli.wav"));
    EXPECT_GT(written.size(), 44u);
    EXPECT_TRUE(written == readFile(file("lib.wav")));
    // The description's frame count is the file's.
    const std::string frames = std::to_string((written.size() - 44) / 4) + " frames";
    EXPECT_NE(r.out.find(frames), std::string::npos) << r.out;
    EXPECT_EQ(files(), (std::vector<std::string>{"cli.wav", "lib.wav"}));
    std::remove(file("cli.wav").c_str());
    std::remove(file("lib.wav").c_str());
  }
}

TEST_F(Command, EncodeDescribesTheTonesOfEverySlot) {
  const Outcome r = run({"encode", "--code", "123456", "--bits", "20", "-o", file("b.wav")});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("14 slots of 60 ms (46 ms tone, 14 ms gap): 2 pilots + 12 data symbols"),
            std::string::npos)
      << r.out;
  // Row tones (3, 0, 2, ...) and column tones (5, 2, 7, ...) of 123456.
  EXPECT_NE(r.out.find("left  Hz: 18000 18000 | 18485 18194 18388 18194 18388 18194 18874 18874 "
                       "18485 18582 18388 18582\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("right Hz: 18097 18097 | 19456 19165 19650 19262 19553 19165 19165 19553 "
                       "19359 19165 19068 19165\n"),
            std::string::npos)
      << r.out;
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string line;  // the whole of standard error, "{out}" for the output path
};

TEST_F(Command, UnusableArgumentsGetOneLineAndExit2) {
  const std::string out = file("x.wav");
  const std::string base = "tonebeacon: ";
  const ErrorCase cases[] = {
      {{"encode", "--code", "123456", "--bits", "12", "-o", out},
       "--bits 12 is not supported; use 8, 16, 20, 24, 27, 32, 37 or 64"},
      {{"encode", "--code", "123456", "--bits", "twenty", "-o", out},
       "--bits twenty is not supported; use 8, 16, 20, 24, 27, 32, 37 or 64"},
      {{"encode", "--code", "123456", "--bits", "20", "--rate", "22050", "-o", out},
       "--rate 22050 is not supported; use 44100, 48000 or 96000"},
      {{"encode", "--code", "123456", "--bits", "20", "--mode", "5", "-o", out},
       "--mode 5 is not supported; use 0, 1, 2 or 3 (3 needs --rate 96000)"},
      {{"encode", "--code", "123456", "--bits", "20", "--mode", "3", "-o", out},
       "--mode 3 needs --rate 96000 (the rate is 48000); use --mode 0, 1 or 2 at this rate"},
      {{"encode", "--code", "123456", "--bits", "20", "--volume", "150", "-o", out},
       "--volume 150 is not usable; use a fraction 0..1 or a percentage above 1 up to 100"},
      {{"encode", "--code", "123456", "--bits", "20", "--volume", "nan", "-o", out},
       "--volume nan is not usable; use a fraction 0..1 or a percentage above 1 up to 100"},
      {{"encode", "--code", "123456", "--bits", "20", "--volume", "-101", "-o", out},
       "--volume -101 is not usable; use a fraction 0..1 or a percentage above 1 up to 100"},
      {{"encode", "--code", "abc123", "--bits", "20", "-o", out},
       "--code \"abc123\" cannot be read; 20 bits take six digits, read as two numbers of three"},
      {{"encode", "--code", "abcd1234", "--bits", "27", "-o", out},
       "--code \"abcd1234\" cannot be read; 27 bits take a number of up to eight digits"},
      {{"encode", "--code", "123456", "--bits", "20", "-o", file("missing/x.wav")},
       "-o " + file("missing/x.wav") + " cannot be written: No such file or directory"},
      {{"encode", "--code", "123456", "--bits", "20", "-o", folder_},
       "-o " + folder_ + " cannot be written: Is a directory"},
      {{"encode", "--bits", "20", "-o", out}, "--code is required"},
      {{"encode", "--code", "123456", "--bits", "20", "-o", ""},
       "-o needs the path of the WAV file to write"},
      {{"duration", "--bits", "12"},
       "--bits 12 is not supported; use 8, 16, 20, 24, 27, 32, 37 or 64"},
      {{"duration", "--bits", "20", "--mode", "7"},
       "--mode 7 is not supported; use 0, 1, 2 or 3 (3 needs --rate 96000)"},
      {{"duration"}, "--bits is required"},
      {{},
       "a command is required: encode, duration, decode, listen, devices (see tonebeacon --help)"},
  };
  for (const ErrorCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, base + c.line + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(files().empty());  // nothing written, no temporary file
  }
}

TEST_F(Command, RefusedEncodeKeepsTheExistingFile) {
  writeFile(file("x.wav"), "earlier");
  const Outcome r = run({"encode", "--code", "123456", "--bits", "12", "-o", file("x.wav")});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(contents(file("x.wav")), "earlier");
}

TEST_F(Command, DurationPrintsSeconds) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"duration", "--bits", "20"}, "0.84\n"},
      {{"duration", "--bits", "20", "--mode", "0"}, "0.84\n"},
      {{"duration", "--bits", "64", "--mode", "2"}, "3.77\n"},
      {{"duration", "--bits", "8", "--mode", "1"}, "0.26\n"},
      {{"duration", "--mode", "3", "--bits", "37"}, "1.2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Command, HelpOnEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {{"--help"}, {"encode", "duration"}},
      {{"encode", "--help"}, {"--code", "--bits", "--rate", "--mode", "--volume", "-o"}},
      {{"duration", "--help"}, {"--bits", "--mode"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, 0);
    for (const std::string& m : c.mentions) EXPECT_NE(r.out.find(m), std::string::npos) << m;
  }
}

// The library's version, from the header's numbers, on standard output.
TEST_F(Command, VersionPrintsTheLibrarysVersion) {
  const std::string expected = "tonebeacon " + std::to_string(TONEBEACON_VERSION_MAJOR) + "." +
                               std::to_string(TONEBEACON_VERSION_MINOR) + "." +
                               std::to_string(TONEBEACON_VERSION_PATCH) + "\n";
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    const Outcome o = run({flag});
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.err, "");
  }
}

// --threads caps the library's threads, before or after the command's name;
// the decoded output is the same whatever the cap.
TEST_F(Command, ThreadsCapTheDecodingAndChangeNothingElse) {
  const std::string wav = folder_ + "/beacon.wav";
  ASSERT_EQ(run({"encode", "--code", "123456", "--bits", "20", "-o", wav}).exitCode, 0);
  const Outcome plain = run({"decode", wav, "--bits", "20", "--json"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--threads", "1", "decode", wav, "--bits", "20", "--json"},
        std::vector<std::string>{"decode", wav, "--bits", "20", "--json", "--threads", "4"}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, plain.out);
  }
  for (const char* bad : {"0", "65", "two"}) {
    SCOPED_TRACE(bad);
    const Outcome o = run({"decode", wav, "--bits", "20", "--threads", bad});
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("--threads"), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

}  // namespace
}  // namespace tonebeacon
