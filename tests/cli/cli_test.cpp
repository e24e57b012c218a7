// The tonebeacon command, run as a separate process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/run_command.h"
#include "test_files.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

// Copies the bytes one for one into a string, so a test can compare a file with a literal and a
// mismatch prints as text.
std::string contents(const std::string& path) {
  const std::vector<unsigned char> bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// Fixture shared by the tests below. Each test hands run() the arguments after the program name
// and then checks three things in the Outcome: exit code, standard output and standard error. What
// the command left on disk is checked through files(), so a test that makes files of its own must
// remove them, or name them in the expected list.
class Command : public TempFolder {
 protected:
  // Passes folder_ along as the place where the output is captured. A test that has to start the
  // command through another program calls runCommand itself with a prefix, as the permission test
  // does.
  Outcome run(const std::vector<std::string>& args) { return runCommand(args, folder_); }

  // What the folder holds besides the captured output.
  std::vector<std::string> files() { return entries(); }
};

// One successful encode: the arguments typed, the values CreateBeacon must be given to write the
// same bytes, and a piece of the printed description. The two sides are written out separately, so
// a wrong default or conversion in the command shows up as a difference between the files.
struct EncodeCase {
  std::vector<std::string> args;  // besides -o
  int32_t rate;
  // The number as typed, not a normalised level: 1 with --volume 1, 100 with --volume 100, and 50
  // where the option is left out.
  float volume;
  uint32_t bits;
  // The text for the library. The --hex 41 row has "A" here, since the byte 0x41 is that
  // character.
  std::string code;
  int mode;
  std::string summary;  // a part of the description
};

// Encodes each row twice, once through the command and once through the library, and requires the
// two files to be identical byte for byte.
TEST_F(Command, EncodeWritesWhatCreateBeaconWrites) {
  // Where a row omits an option, its fields hold the default the command must apply: rate 48000,
  // volume 50, mode 0. The summaries can be worked out by hand. 14 slots of 60 ms last 0.84 s, and
  // 0.84 x 48000 gives 40320 frames. Volume 50 is the factor 0.5, and 20 x log10(0.5) is about
  // -6.0 dBFS. Volumes 0 and 2 need --allow-quiet to be accepted, while 5 sits on the 5 % limit
  // and passes without it. A summary ending in a newline also pins the end of its line.
  const EncodeCase cases[] = {
      {{"--code", "123456", "--bits", "20"},
       48000,
       50.0f,
       20,
       "123456",
       0,
       "40320 frames at 48000 Hz, 0.84 s, 2 channels of 16 bits, volume 0.5, peak -6.0 dBFS\n"},
      {{"--bits", "8", "--code", "A", "--rate", "44100", "--mode", "1", "--volume", "1"},
       44100,
       1.0f,
       8,
       "A",
       1,
       "2 pilots + 8 data symbols"},
      {{"--code", "000012", "--bits", "20", "--volume", "0.25", "--mode", "2"},
       48000,
       0.25f,
       20,
       "000012",
       2,
       "received as 000012,"},
      {{"--code", std::string(64, '1'), "--bits", "64", "--rate", "96000", "--mode", "3",
        "--volume", "100"},
       96000,
       100.0f,
       64,
       std::string(64, '1'),
       3,
       "29 slots of 60 ms"},
      {{"--code", "12345678", "--bits", "27", "--volume=0", "--allow-quiet"},
       48000,
       0.0f,
       27,
       "12345678",
       0,
       "volume 0, peak silence (every sample 0)\n"},
      {{"--code", "12345678", "--bits", "27", "--volume", "2", "--allow-quiet"},
       48000,
       2.0f,
       27,
       "12345678",
       0,
       "volume 0.02, peak -34.0 dBFS\n"},
      {{"--code", "123456", "--bits", "20", "--volume", "5"},
       48000,
       5.0f,
       20,
       "123456",
       0,
       "volume 0.05, peak -26.0 dBFS\n"},
      {{"--hex", "41", "--bits", "16"}, 48000, 50.0f, 16, "A", 0, "received as 0x4100,"},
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
    // The output option goes last, after whatever order the row uses, and names a different file
    // from the library's so that both exist for the comparison.
    args.insert(args.end(), {"-o", file("cli.wav")});
    const Outcome r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
    // An ASSERT, because without lib.wav there is nothing to compare the command's file with.
    ASSERT_EQ(
        CreateBeacon(c.rate, c.volume, c.bits, c.code.c_str(), file("lib.wav").c_str(), c.mode),
        kResultOk);
    const std::vector<unsigned char> written = readFile(file("cli.wav"));
    // More than the 44 header bytes means there are samples. Without this check, two files that
    // were equally empty would pass the comparison below.
    EXPECT_GT(written.size(), 44u);
    // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so a mismatch does not print the
    // bytes of two whole WAV files.
    EXPECT_TRUE(written == readFile(file("lib.wav")));
    // The description's frame count is the file's.
    const std::string frames = std::to_string((written.size() - 44) / 4) + " frames";
    // A frame is 4 bytes, two channels of 16 bits. The first row's 40320 frames therefore make a
    // file of 40320 x 4 + 44 = 161324 bytes, and the division leads back to 40320.
    EXPECT_NE(r.out.find(frames), std::string::npos) << r.out;
    // The exact list also shows that the command left no extra file beside its output.
    EXPECT_EQ(files(), (std::vector<std::string>{"cli.wav", "lib.wav"}));
    // Both files go before the next row. Otherwise a run that wrote nothing could be compared with
    // the cli.wav of the row before.
    std::remove(file("cli.wav").c_str());
    std::remove(file("lib.wav").c_str());
  }
}

// Pins the slot layout and the frequencies as literal text, which the comparison with the
// library's file cannot do: that would still pass if the command described the sound wrongly.
TEST_F(Command, EncodeDescribesTheTonesOfEverySlot) {
  const Outcome r = run({"encode", "--code", "123456", "--bits", "20", "-o", file("b.wav")});
  ASSERT_EQ(r.exitCode, 0);
  // The numbers have to agree with each other: 46 ms of tone and 14 ms of gap make a 60 ms slot,
  // and 2 pilots and 12 data symbols make 14 slots.
  EXPECT_NE(r.out.find("14 slots of 60 ms (46 ms tone, 14 ms gap): 2 pilots + 12 data symbols"),
            std::string::npos)
      << r.out;
  // Row tones (3, 0, 2, ...) and column tones (5, 2, 7, ...) of 123456.
  EXPECT_NE(r.out.find("left  Hz: 18000 18000 | 18485 18194 18388 18194 18388 18194 18874 18874 "
                       "18485 18582 18388 18582\n"),
            std::string::npos)
      << r.out;
  // The bar separates the two pilot slots from the twelve data slots. The expected tones lie about
  // 97 Hz apart. On the left, row 0 is 18194, so row 3 is 18194 + 3 x 97 = 18485. On the right,
  // column 2 is 19165, so column 5 is 19165 + 3 x 97 = 19456.
  EXPECT_NE(r.out.find("right Hz: 18097 18097 | 19456 19165 19650 19262 19553 19165 19165 19553 "
                       "19359 19165 19068 19165\n"),
            std::string::npos)
      << r.out;
}

struct ErrorCase {
  std::vector<std::string> args;
  // Holds the message without the "tonebeacon: " prefix and the final newline, which the loop
  // adds. Paths are joined in while the table is built, and the loop compares the text as it
  // stands.
  std::string line;  // the whole of standard error, "{out}" for the output path
};

// Every refusal has the same shape: exit code 2, one exact line on standard error, nothing on
// standard output and nothing on disk. A change to any message, or to a list of options or
// commands quoted in one, has to be repeated here.
TEST_F(Command, UnusableArgumentsGetOneLineAndExit2) {
  const std::string out = file("x.wav");
  const std::string base = "tonebeacon: ";
  const std::string commands = "encode, play, check, decode, listen, plot, duration or devices";
  // The options in the order the message lists them. Adding an option to encode changes this text
  // and so every row that uses it.
  const std::string encodeOptions =
      "use --code, --hex, --bits, --rate, --mode, --volume, --allow-quiet, -o, --force or --plot "
      "(see tonebeacon encode --help)";
  const std::string quiet = "; 100 is full volume, 50 or 0.5 half (--allow-quiet sends it anyway)";
  // Several rows name recordings that do not exist, such as a.wav, and still expect a complaint
  // about an option, which fixes the order of the checks. For volumes, numbers above 1 are
  // percentages and the rest are fractions: 1.5 reads as 1.5 %, but 0.049 as 4.9 %. --allow-quiet
  // lifts the limit for quiet volumes, not the range, so -0.25 is refused even with it. In the
  // listen row, 0 + 0.5 s is shorter than one 0.84 s beacon, and the suggested 1.26 is 1.5 times
  // that length.
  const ErrorCase cases[] = {
      {{"encode", "--code", "123456", "--bits", "12", "-o", out},
       "--bits 12 is not supported; use 8, 16, 20, 24, 27, 32, 37 or 64"},
      {{"encode", "--code", "123456", "--bits", "twenty", "-o", out},
       "--bits twenty is not supported; use 8, 16, 20, 24, 27, 32, 37 or 64"},
      {{"encode", "--code", "123456", "--bits", "20", "--rate", "11025", "-o", out},
       "--rate 11025 is not supported; use 8000, 16000, 22050, 24000, 32000, 44100, 48000 or "
       "96000"},
      {{"encode", "--code", "123456", "--bits", "20", "--rate", "22050", "-o", out},
       "--mode 0 needs --rate 44100, 48000 or 96000 (the rate is 22050); use --mode 4 or 5 at "
       "this rate"},
      {{"encode", "--code", "123456", "--bits", "20", "--mode", "6", "-o", out},
       "--mode 6 is not supported; use 0, 1, 2, 3, 4 or 5 (3 needs --rate 96000)"},
      {{"encode", "--code", "123456", "--bits", "20", "--mode", "3", "-o", out},
       "--mode 3 needs --rate 96000 (the rate is 48000); use --mode 0, 1, 2, 4 or 5 at this "
       "rate"},
      {{"encode", "--code", "123456", "--bits", "20", "--volume", "150", "-o", out},
       "--volume 150 is not usable; use a fraction 0..1 or a percentage above 1 up to 100"},
      {{"encode", "--code", "123456", "--bits", "20", "--volume", "nan", "-o", out},
       "--volume nan is not usable; use a fraction 0..1 or a percentage above 1 up to 100"},
      {{"encode", "--code", "123456", "--bits", "20", "--volume", "-101", "-o", out},
       "--volume -101 is not usable; use a fraction 0..1 or a percentage above 1 up to 100"},
      // Volumes that would send a beacon nobody hears, and volumes that read as nothing.
      {{"encode", "--code", "123456", "--bits", "20", "--volume", "1.5", "-o", out},
       "--volume 1.5 is read as 1.5 %, under 5 % and too quiet to be heard" + quiet},
      {{"encode", "--code", "123456", "--bits", "20", "--volume", "2", "-o", out},
       "--volume 2 is read as 2 %, under 5 % and too quiet to be heard" + quiet},
      {{"encode", "--code", "123456", "--bits", "20", "--volume", "0.049", "-o", out},
       "--volume 0.049 is read as 4.9 %, under 5 % and too quiet to be heard" + quiet},
      {{"encode", "--code", "123456", "--bits", "20", "--volume", "0", "-o", out},
       "--volume 0 is silence, a beacon nobody hears" + quiet},
      {{"play", "--code", "123456", "--bits", "20", "--volume", "0.01"},
       "--volume 0.01 is read as 1 %, under 5 % and too quiet to be heard" + quiet},
      {{"check", "--volume", "3"},
       "--volume 3 is read as 3 %, under 5 % and too quiet to be heard" + quiet},
      {{"encode", "--code", "123456", "--bits", "20", "--volume", "-5", "-o", out},
       "--volume -5 is not usable; use a fraction 0..1 or a percentage above 1 up to 100"},
      {{"encode", "--code", "123456", "--bits", "20", "--volume", "-0.25", "--allow-quiet", "-o",
        out},
       "--volume -0.25 is not usable; use a fraction 0..1 or a percentage above 1 up to 100"},
      {{"encode", "--code", "123456", "--bits", "20", "-o=" + out},
       "-o=" + out + " would write a file named =" + out + "; write -o " + out +
           " or --output=" + out},
      {{"decode", "-", "-", "--bits", "20"},
       "- is given more than once; standard input can be read once"},
      {{"listen", "--bits", "20", "--seconds", "0", "0.5"},
       "--seconds 0 0.5 records 0.5 s, shorter than one beacon (0.84 s for --bits 20 --mode 0); "
       "use a sum of at least 0.84 s, better 1.26"},
      {{"encode", "--code", "123456", "--bits", "20", "-o", file("missing/x.wav")},
       "-o " + file("missing/x.wav") + " cannot be written: No such file or directory"},
      {{"encode", "--code", "123456", "--bits", "20", "-o", folder_},
       "-o " + folder_ +
           " is not a .wav name; the beacon is a WAV file: use a name ending in .wav, or - for "
           "standard output"},
      {{"encode", "--code", "123456", "--bits", "20", "-o", file("x.flac")},
       "-o " + file("x.flac") +
           " is not a .wav name; the beacon is a WAV file: use a name ending in .wav, or - for "
           "standard output"},
      {{"encode", "--code", "123456", "--bits", "20", "-o", out, "--plot", file("x.jpg")},
       "--plot " + file("x.jpg") +
           " is not a .png name; the picture is a PNG file: use a name ending in .png"},
      {{"encode", "--code", "123456", "--bits", "20", "-o", ""},
       "-o needs the path of the WAV file to write, or - for standard output"},
      // What CLI11 would have said in its own words, in ours.
      {{"encode", "--bits", "20", "-o", out},
       "--code is required; 20 bits take exactly six digits (000000 to 999999)"},
      {{"encode", "--code", "123456", "-o", out},
       "--bits is required (payload length in bits: 8, 16, 20, 24, 27, 32, 37 or 64)"},
      {{"encode", "--code"},
       "--code needs a value (the code: 8 bits up to 1 character; 16 bits up to 2 characters; 20 "
       "bits six digits, read as two numbers of three; 24 bits up to 3 characters; 27 bits a "
       "number of up to eight digits; 32 bits up to 4 characters; 37 bits 37 binary digits; 64 "
       "bits 64 binary digits)"},
      {{"encode", "--code", "123456", "--bits", "20", "-o", out, "-o", file("y.wav")},
       "-o is given more than once; give it once (the WAV file to write (a name ending in .wav, "
       "replaced if it exists and you may write it), or - for standard output)"},
      {{"encode", "--cod", "123456", "--bits", "20", "-o", out},
       "--cod is not an option of encode; " + encodeOptions},
      {{"encode", "--code=123456", "--bits=20", "-o", out, "--json"},
       "--json is not an option of encode; " + encodeOptions},
      {{"duration", "--bits", "20", "44100", "--rate"},
       "\"44100\" is not expected by duration; its options are --bits or --mode (see tonebeacon "
       "duration --help)"},
      {{"duration", "--bits", "20", "--bits", "8"},
       "--bits is given more than once; give it once (payload length in bits: 8, 16, 20, 24, 27, "
       "32, 37 or 64)"},
      {{"devices", "all"},
       "\"all\" is not expected by devices; it takes no arguments (see tonebeacon devices --help)"},
      {{"devices", "--all"},
       "--all is not expected by devices; it takes no arguments (see tonebeacon devices --help)"},
      {{"decode", "--bits", "20"}, "decode needs FILE (recordings to decode)"},
      {{"decode", "a.wav", "--bits", "20", "--doppler=x"}, "--doppler takes no value"},
      {{"plot", file("a.wav"), "-o", file("a.svg")},
       "-o " + file("a.svg") +
           " is not a .png name; the picture is a PNG file: use a name ending in .png"},
      {{"plot", file("a.wav"), "-o", file("a.png"), "--size", "big"},
       "--size big is not usable; use WIDTHxHEIGHT in pixels, 400x300 to 8000x8000"},
      {{"plot", file("missing.wav"), "-o", file("a.png")}, file("missing.wav") + ": no such file"},
      {{"plot", folder_, "-o", file("a.png")}, folder_ + ": is a folder, not a recording"},
      {{"play"}, "play needs a FILE to play, or --code TEXT --bits N for a beacon to make"},
      {{"play", "--code", "123456"},
       "--bits is required with --code (Payload length in bits: 8, 16, 20, 24, 27, 32, 37 or 64)"},
      {{"play", "x.wav", "--code", "123456", "--bits", "20"},
       "give a FILE or --code, not both: play plays a WAV file or a beacon it makes"},
      {{"play", "--code", "123456", "--bits", "20", "--seconds", "0"},
       "--seconds 0 is not usable; use a playing time above 0, up to 86400 seconds"},
      {{"play", "--code", "12345", "--bits", "20"},
       "--code \"12345\" is not a 20-bit code; 20 bits take exactly six digits (000000 to "
       "999999)"},
      {{"check", "--band", "mid"},
       "--band mid is not supported; use low (18–19.7 kHz), high (39–40.7 kHz, with --rate "
       "96000) or audible (0.6–3.3 kHz)"},
      {{"check", "--rate", "16000"},
       "--band low needs --rate 44100, 48000 or 96000 (the rate is 16000)"},
      {{"check", "--band", "high"}, "--band high needs --rate 96000 (the rate is 48000)"},
      {{"check", "--seconds", "5"},
       "--seconds is the listening time of --listen-only; without it each tone plays for 0.2 s"},
      {{"check", "--listen-only", "--seconds", "0.1"},
       "--seconds 0.1 is not usable; use a listening time from 0.5 to 60 seconds"},
      {{"duration", "--bits", "12"},
       "--bits 12 is not supported; use 8, 16, 20, 24, 27, 32, 37 or 64"},
      {{"duration", "--bits", "20", "--mode", "7"},
       "--mode 7 is not supported; use 0, 1, 2, 3, 4 or 5 (3 needs --rate 96000)"},
      {{"duration"},
       "--bits is required (payload length in bits: 8, 16, 20, 24, 27, 32, 37 or 64)"},
      {{}, "a command is required: " + commands + " (see tonebeacon --help)"},
      {{"frobnicate"},
       "\"frobnicate\" is not a command; use " + commands + " (see tonebeacon --help)"},
      {{"--bogus"},
       "--bogus is not an option of tonebeacon; use --help, --version or a command: " + commands},
  };
  for (const ErrorCase& c : cases) {
    std::string shown;
    // Joins the arguments for the trace message, since the rows have no names and a failure could
    // not otherwise be matched to one.
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, 2);
    // Equality on the whole stream, not a search, so a second line such as a usage hint would fail
    // the test.
    EXPECT_EQ(r.err, base + c.line + "\n");
    EXPECT_EQ(r.out, "");
    // The rows share one folder, so a file left by one of them would fail the later rows too.
    EXPECT_TRUE(files().empty());  // nothing written, no temporary file
  }
}

// The command's rule for code texts: what is typed is what a receiver hands back.
TEST_F(Command, CodeTextsAreStrict) {
  struct Case {
    // The option and its value as two arguments. The value is the last element, which the trace
    // message relies on.
    std::vector<std::string> code;  // --code TEXT or --hex HEX
    std::string bits;
    std::string error;  // empty: accepted; else the message after the argument
    // What the description says after "received as". Refused rows leave it empty and it is not
    // looked at.
    std::string received;
  };
  const std::string six =
      "is not a 20-bit code; 20 bits take exactly six digits (000000 to 999999)";
  const std::string eight = "is not a 27-bit code; 27 bits take a number of 1 to 8 digits";
  // 20 bits take six digits and keep leading zeros, so 000000 comes back whole. 27 bits carry a
  // number, so 00000042 comes back as 42. Shorter byte codes are filled with zero bytes: AB in 24
  // bits is 0x414200. That is why hex 0041 is refused, with a zero byte ahead of another value,
  // while 00 alone is fine. A 0x prefix is accepted, and the digits come back in lower case.
  const Case cases[] = {
      {{"--code", "123456"}, "20", "", "123456"},
      {{"--code", "000000"}, "20", "", "000000"},
      {{"--code", "12345a"}, "20", "--code \"12345a\" " + six, ""},
      {{"--code", "1234567"}, "20", "--code \"1234567\" " + six, ""},
      {{"--code", "12"}, "20", "--code \"12\" " + six, ""},
      {{"--code", " 12345"}, "20", "--code \" 12345\" " + six, ""},
      {{"--code", "12345678"}, "27", "", "12345678"},
      {{"--code", "7"}, "27", "", "7"},
      {{"--code", "00000042"}, "27", "", "42"},
      {{"--code", "123456789"}, "27", "--code \"123456789\" " + eight, ""},
      {{"--code", "-1"}, "27", "--code \"-1\" " + eight, ""},
      {{"--code", std::string(37, '1')}, "37", "", std::string(37, '1')},
      {{"--code", std::string(36, '1')},
       "37",
       "--code \"" + std::string(36, '1') +
           "\" is not a 37-bit code; 37 bits take exactly 37 characters 0 or 1",
       ""},
      {{"--code", std::string(63, '0') + "2"},
       "64",
       "--code \"" + std::string(63, '0') +
           "2\" is not a 64-bit code; 64 bits take exactly 64 characters 0 or 1",
       ""},
      {{"--code", "A"}, "8", "", "0x41 \"A\""},
      {{"--code", "ABCDE"},
       "8",
       "--code \"ABCDE\" is not an 8-bit code; 8 bits take 1 character, or --hex with 1 byte",
       ""},
      {{"--code", ""},
       "16",
       "--code \"\" is not a 16-bit code; 16 bits take 1 to 2 characters, or --hex with 1 to 2 "
       "bytes",
       ""},
      {{"--code", "AB"}, "24", "", "0x414200"},
      {{"--code", "ABCD"}, "32", "", "0x41424344 \"ABCD\""},
      {{"--hex", "00"}, "8", "", "0x00"},
      {{"--hex", "0xFF01"}, "16", "", "0xff01"},
      {{"--hex", "414243"}, "24", "", "0x414243 \"ABC\""},
      {{"--hex", "0041"},
       "16",
       "--hex 0041 is not usable; a zero byte can be followed only by zero bytes",
       ""},
      {{"--hex", "4142434445"},
       "32",
       "--hex 4142434445 is not usable; 32 bits take --hex with 1 to 4 bytes as pairs of hex "
       "digits (as 4142)",
       ""},
      {{"--hex", "4g"},
       "8",
       "--hex 4g is not usable; 8 bits take --hex with 1 byte as pairs of hex digits (as 41)",
       ""},
      {{"--hex", "12"},
       "20",
       "--hex 12 is not usable with --bits 20; 20 bits take exactly six digits (000000 to 999999)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.back() + " for " + c.bits + " bits");
    std::vector<std::string> args = {"encode", "--bits", c.bits, "-o", file("b.wav")};
    args.insert(args.end(), c.code.begin(), c.code.end());
    const Outcome r = run(args);
    // The error text alone decides which kind of row this is, so an accepted row must leave it
    // empty.
    if (c.error.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      // The commas on both sides make the match exact: a description saying 00000042 or 420 does
      // not satisfy the row that expects 42.
      EXPECT_NE(r.out.find(", received as " + c.received + ", "), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_EQ(r.err, "tonebeacon: " + c.error + "\n");
      // Holds only because the accepted rows before this one removed their b.wav.
      EXPECT_TRUE(files().empty());
    }
    // Runs for refused rows as well. There is no file then, and the result of the call is ignored.
    std::remove(file("b.wav").c_str());
  }
}

// The other tables start from an empty folder and so cannot show this: a refusal must come before
// the target is opened for writing, or the earlier content would be gone.
TEST_F(Command, RefusedEncodeKeepsTheExistingFile) {
  writeFile(file("x.wav"), "earlier");
  const Outcome r = run({"encode", "--code", "123456", "--bits", "12", "-o", file("x.wav")});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(contents(file("x.wav")), "earlier");
}

// Targets encode must not write, each refused at once in one line: a FIFO
// nobody reads (never waited on), a file the user may not write in a folder
// the user may write (kept unless --force, as cp -f). As root, who may write
// every file, the command runs as another user.
TEST_F(Command, TargetsThatCannotTakeTheBeaconAreRefused) {
  const std::vector<std::string> encode = {"encode", "--code", "123456", "--bits", "20", "-o"};
  // Copies the common arguments on each call, so one use does not affect the next. The tail has to
  // start with the target path, because the common part ends in -o.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = encode;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  const std::string fifo = file("f.wav");
  // Opening a FIFO for writing normally blocks until a reader opens it. An encode that simply
  // opened its target would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  Outcome r = run(with({fifo}));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "tonebeacon: -o " + fifo +
                       " is a FIFO that nobody reads; start its reader first (encode does not "
                       "wait for one)\n");
  // Removed so that the listing further down can expect kept.wav alone.
  std::remove(fifo.c_str());

  const std::string kept = file("kept.wav");
  writeFile(kept, "not a beacon");
  // Readable by everyone and writable by nobody, which is what makes the plain encode fail with
  // "Permission denied".
  ASSERT_EQ(::chmod(kept.c_str(), 0444), 0);
  // Replacing a file depends on write permission for its folder, not for the file. The other user
  // needs this for the --force run to succeed.
  ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
  // Root is not held back by permission bits, so the refusal could not be seen as root. The prefix
  // drops user, group and supplementary groups. An ordinary user needs no prefix and gets an empty
  // one.
  const std::vector<std::string> asUser =
      ::geteuid() == 0
          ? std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}
          : std::vector<std::string>{};
  r = runCommand(with({kept}), folder_, asUser);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "tonebeacon: -o " + kept +
                       " cannot be written: Permission denied (--force replaces a file you may "
                       "not write, as cp -f does, when its folder lets you)\n");
  // The message alone is not enough: the refused run must also leave the content as it was, with
  // no second file beside it.
  EXPECT_EQ(contents(kept), "not a beacon");
  EXPECT_EQ(files(), std::vector<std::string>{"kept.wav"});

  // The same target and the same user as before, so --force is the only difference between the
  // refusal and the success.
  r = runCommand(with({kept, "--force"}), folder_, asUser);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(CreateBeacon(48000, 50.0f, 20, "123456", file("lib.wav").c_str(), 0), kResultOk);
  // Shows that the read-only file now holds a complete beacon, the same bytes the library writes
  // for this code.
  EXPECT_TRUE(readFile(kept) == readFile(file("lib.wav")));
}

// The output is a bare number and a newline, with no unit, so a script can read it directly.
TEST_F(Command, DurationPrintsSeconds) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The first two rows differ only in naming mode 0, which shows that it is the default. Both give
  // 14 slots x 60 ms = 0.84 s. The last row expects 1.2, not 1.20, so trailing zeros are dropped.
  // Mode 3 is accepted here without a sample rate, as this command has no option for one.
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
    // Empty stands for the top level, where --help is the only argument.
    std::string command;
    std::vector<std::string> mentions;  // options and an example of its own
  };
  // Examples are searched for with their two leading spaces, so a mention of the same command
  // inside a sentence does not count as one.
  const Case cases[] = {
      {"", {"encode", "play", "check", "plot", "--version", "Run tonebeacon COMMAND --help"}},
      {"encode",
       {"--code TEXT", "--hex HEX", "--bits N", "--rate R", "--mode M", "--volume V", "-o",
        "--plot FILE.png", "  tonebeacon encode --code 123456 --bits 20 -o beacon.wav"}},
      {"play", {"--seconds S", "--device NAME", "  tonebeacon play --code 123456 --bits 20"}},
      {"check",
       {"--band", "--listen-only", "--json", "  tonebeacon check --rate 96000 --band high"}},
      {"decode", {"--bits N", "--mode M", "  tonebeacon decode recording.wav --bits 20"}},
      {"listen", {"--bits N", "--seconds A B ", "-q,--quiet", "  tonebeacon listen --bits 20"}},
      {"plot", {"--size WxH", "  tonebeacon plot recording.wav --bits 20 -o recording.png"}},
      {"duration", {"--bits N", "  tonebeacon duration --bits 20"}},
      {"devices", {"  tonebeacon devices"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> args;
    if (!c.command.empty()) args.push_back(c.command);
    args.push_back("--help");
    const Outcome r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    for (const std::string& m : c.mentions) EXPECT_NE(r.out.find(m), std::string::npos) << m;
    // This is how CLI11 itself marks a required text option. Finding it would mean an option lost
    // its own placeholder, such as N or WxH.
    EXPECT_EQ(r.out.find(" TEXT REQUIRED"), std::string::npos) << r.out;
    // A command's help ends with its own examples, not the command list's.
    if (!c.command.empty()) {
      EXPECT_EQ(r.out.find("Run tonebeacon COMMAND --help"), std::string::npos) << r.out;
    }
  }
}

// The library's version, from the header's numbers, on standard output.
TEST_F(Command, VersionPrintsTheLibrarysVersion) {
  // Built from the header's macros, so a new version number needs no change in this test.
  const std::string expected = "tonebeacon " + std::to_string(TONEBEACON_VERSION_MAJOR) + "." +
                               std::to_string(TONEBEACON_VERSION_MINOR) + "." +
                               std::to_string(TONEBEACON_VERSION_PATCH) + "\n";
  // The long and the short flag must print exactly the same line.
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    const Outcome o = run({flag});
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.err, "");
  }
}

// decode --json names a file as it is when its name is UTF-8 text, and
// keeps every byte of any other name.
// A file that cannot be decoded has its reason in its JSON object too, not
// only on standard error.
TEST_F(Command, JsonCarriesTheReasonOfAnError) {
  const std::string notes = file("notes.txt");
  writeFile(notes, "a shopping list\n");
  const Outcome o = run({"decode", notes, "--bits", "20", "--json"});
  EXPECT_EQ(o.exitCode, 2);
  const std::string reason = "is not a recording tonebeacon reads";
  // rfind with position 0 matches only at the start, so this is a prefix test. Whatever follows
  // the reason on the line is left open.
  EXPECT_EQ(o.err.rfind("tonebeacon: " + notes + ": " + reason, 0), 0u) << o.err;
  EXPECT_NE(o.out.find("\"result\": 4, "), std::string::npos) << o.out;
  // Here the reason follows the opening quote directly, without the path that precedes it on
  // standard error.
  EXPECT_NE(o.out.find("\"error\": \"" + reason), std::string::npos) << o.out;
}

// Encodes to each awkward name first, so decode has a real recording to open, then checks how the
// name starts the JSON object.
TEST_F(Command, JsonKeepsTheFileName) {
  // The first name is valid UTF-8 with quotes in it. The second contains the byte 0xff, which
  // cannot occur in UTF-8.
  for (const std::string& name : {std::string("caf\xc3\xa9 \"1\".wav"), std::string("x\xff.wav")}) {
    SCOPED_TRACE(name);
    const std::string wav = folder_ + "/" + name;
    ASSERT_EQ(run({"encode", "--code", "123456", "--bits", "20", "-o", wav}).exitCode, 0);
    const Outcome o = run({"decode", wav, "--bits", "20", "--json"});
    const std::string shown = name[1] == 'a' ? "caf\xc3\xa9 \\\"1\\\".wav" : "x\\u00ff.wav";
    EXPECT_EQ(o.out.rfind("{\"file\": \"" + folder_ + "/" + shown + "\", ", 0), 0u) << o.out;
  }
}

// --threads caps the library's threads; the decoded output is the same
// whatever the cap.
TEST_F(Command, ThreadsCapTheDecodingAndChangeNothingElse) {
  const std::string wav = folder_ + "/beacon.wav";
  ASSERT_EQ(run({"encode", "--code", "123456", "--bits", "20", "-o", wav}).exitCode, 0);
  // The reference run, without a cap. The capped runs must reproduce its output exactly.
  const Outcome plain = run({"decode", wav, "--bits", "20", "--json"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  // The option stands before the file in one run and at the very end in the other, so its position
  // is covered along with the values 1 and 4.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"decode", "--threads", "1", wav, "--bits", "20", "--json"},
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
    // The wording is left free here. What counts is that the line names the option and that there
    // is exactly one.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

// With -o - the sound takes standard output, so the captured stream has to equal the file the
// library writes, with no text mixed in.
TEST_F(Command, EncodeToStandardOutputWritesTheFileBytes) {
  ASSERT_EQ(CreateBeacon(48000, 50.0f, 27, "12345678", file("lib.wav").c_str(), 0), kResultOk);
  const std::vector<unsigned char> expected = readFile(file("lib.wav"));
  // The expected bytes are in memory by now. Leaving the file would break the folder listing at
  // the end.
  std::remove(file("lib.wav").c_str());
  // Its temporary file goes, whatever the outcome.
  std::filesystem::create_directory(file("tmp"));
  ::setenv("TMPDIR", file("tmp").c_str(), 1);
  // The child inherits TMPDIR, which points to an empty folder of this test, so a temporary file
  // left there can be noticed.
  const Outcome r = run({"encode", "--code", "12345678", "--bits", "27", "-o", "-"});
  ::unsetenv("TMPDIR");
  EXPECT_EQ(r.exitCode, 0);
  // The captured output holds binary data with zero bytes, so it is compared over its full length
  // as bytes, not as a C string.
  EXPECT_TRUE(std::vector<unsigned char>(r.out.begin(), r.out.end()) == expected);
  // The description goes to standard error instead.
  EXPECT_EQ(r.err.rfind("wrote standard output: 48960 frames at 48000 Hz", 0), 0u) << r.err;
  // The frame count above fits the layout: 48960 / 48000 is 1.02 s, or 17 slots of 60 ms.
  EXPECT_NE(r.err.find("received as 12345678,"), std::string::npos) << r.err;
  // Only the folder made above remains, so "-" was not taken as a file name. The next check shows
  // that the temporary folder is empty again.
  EXPECT_EQ(files(), std::vector<std::string>{"tmp"});
  EXPECT_TRUE(entries("tmp").empty());
}

}  // namespace
}  // namespace tonebeacon
