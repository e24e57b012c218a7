// The rule for bad input every binding shares: each row of the README's
// table, tried through the C interface and through the command, gives the
// answer of its column.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run_command.h"
#include "test_files.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

// One line of the table: id is the token of the first cell, value the whole second cell, and the
// remaining cells are stored under their column headings.
struct Row {
  std::string id;
  std::string value;
  std::map<std::string, std::string> answers;  // column -> the first `token` of its cell
};

// Strips spaces only, not tabs. A blank string is caught by the npos test, as substr would throw
// for that position.
std::string trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  const size_t last = s.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// The line must start with a bar, which substr(1) drops. The closing bar yields no extra cell, so
// "| a | b |" gives a and b; a bar inside a cell would split it.
std::vector<std::string> cellsOf(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line.substr(1));
  std::string cell;
  while (std::getline(in, cell, '|')) cells.push_back(trimmed(cell));
  return cells;
}

// Returns the text between the first two backquotes, or the whole cell when there is no such pair,
// so a cell may carry an explanation after its token.
std::string tokenOf(const std::string& cell) {
  const size_t open = cell.find('`');
  const size_t close = open == std::string::npos ? open : cell.find('`', open + 1);
  return close == std::string::npos ? cell : cell.substr(open + 1, close - open - 1);
}

// An unreadable README gives no rows, and the loops over the table would then check nothing;
// TheTableHasEveryKindOfRow fails in that case.
std::vector<Row> badInputTable() {
  std::ifstream readme(TONEBEACON_SOURCE_DIR "/README.md");
  std::string line;
  bool inside = false;
  std::vector<std::string> columns;
  std::vector<Row> rows;
  while (std::getline(readme, line)) {
    if (line.rfind("<!-- bad-input table", 0) == 0) inside = true;
    if (line.rfind("<!-- end of the bad-input table", 0) == 0) break;
    // Calling rfind with position 0 tests for a prefix. The ruling line is recognised by a bar
    // directly followed by dashes, so a space between them would turn it into a row.
    if (!inside || line.rfind("|", 0) != 0 || line.rfind("|---", 0) == 0) continue;
    const std::vector<std::string> cells = cellsOf(line);
    // The first table line after the marker supplies the headings that the tests look answers up
    // by.
    if (columns.empty()) {
      columns = cells;
      continue;
    }
    Row row{tokenOf(cells.at(0)), cells.at(1), {}};
    // Cells beyond the headings are ignored. A missing cell leaves no answer, and the at() in the
    // tests then throws.
    for (size_t i = 2; i < cells.size() && i < columns.size(); ++i) {
      row.answers[columns[i]] = tokenOf(cells[i]);
    }
    rows.push_back(row);
  }
  return rows;
}

bool startsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// A 32-bit float WAV of frames (interleaved stereo, full scale -1..1).
void writeFloatWav(const std::string& path, const std::vector<float>& samples) {
  // Appends the lowest bytes of v, low byte first: 48000 is 0xBB80 and becomes 80 BB 00 00 in four
  // bytes.
  auto le = [](std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 4);
  std::string h = "RIFF";
  // The RIFF size counts what follows it: 4 bytes for WAVE, 24 for the format chunk and 8 for the
  // data header make 36, plus the samples.
  le(h, 36 + dataBytes, 4);
  h += "WAVEfmt ";
  le(h, 16, 4);
  le(h, 3, 2);  // IEEE float
  le(h, 2, 2);
  le(h, 48000, 4);
  // Bytes per second: a frame is two channels of 4 bytes, so 8 bytes.
  le(h, 48000 * 8, 4);
  le(h, 8, 2);
  le(h, 32, 2);
  h += "data";
  le(h, dataBytes, 4);
  std::string bytes(samples.size() * 4, '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  writeFile(path, h + bytes);
}

class BadInput : public TempFolder {
 protected:
  // The beacon for 123456 (20 bits) twice, as floats.
  std::vector<float> recording() {
    int count = 0;
    // The first call has no buffer and only asks for the number of frames; the second fills a
    // buffer of two samples per frame.
    EXPECT_EQ(CreateBeaconSamples(48000, 50.0f, 20, "123456", 0, nullptr, 0, &count), kResultOk);
    std::vector<short> frames(static_cast<size_t>(count) * 2);
    EXPECT_EQ(CreateBeaconSamples(48000, 50.0f, 20, "123456", 0, frames.data(), count, &count),
              kResultOk);
    std::vector<float> samples;
    for (int loop = 0; loop < 2; ++loop) {
      // Dividing by 32768 maps the 16-bit range to -1 up to just below 1.
      for (short s : frames) samples.push_back(s / 32768.0f);
    }
    return samples;
  }
};

TEST_F(BadInput, TheTableHasEveryKindOfRow) {
  std::vector<std::string> ids;
  for (const Row& r : badInputTable()) ids.push_back(r.id);
  for (const char* id : {"sample-nan", "sample-infinite", "sample-loud", "volume-negative",
                         "volume-zero", "volume-quiet", "volume-text", "bits-text"}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }
}

TEST_F(BadInput, TheCInterfaceAnswersAsTheTableSays) {
  for (const Row& r : badInputTable()) {
    SCOPED_TRACE(r.id + " " + r.value);
    const std::string answer = r.answers.at("C interface");
    if (answer == "n/a") {
      // 16-bit samples and typed arguments: nothing of the row can reach the library.
      EXPECT_TRUE(startsWith(r.id, "sample-") || r.id.find("-text") != std::string::npos);
      continue;
    }
    // strtof also reads nan and inf. It gives 0 for text that is no number, which is why text rows
    // must not get this far.
    const float value = std::strtof(r.value.c_str(), nullptr);
    int count = 0;
    const int result = startsWith(r.id, "bits-")
                           ? CreateBeaconSamples(48000, 50.0f, static_cast<unsigned>(value),
                                                 "123456", 0, nullptr, 0, &count)
                           : CreateBeaconSamples(48000, value, 20, "123456", 0, nullptr, 0, &count);
    EXPECT_EQ(std::to_string(result), answer);
  }
}

TEST_F(BadInput, TheCommandAnswersAsTheTableSays) {
  for (const Row& r : badInputTable()) {
    SCOPED_TRACE(r.id + " " + r.value);
    const std::string answer = r.answers.at("command");
    Outcome o;
    if (startsWith(r.id, "sample-")) {
      std::vector<float> samples = recording();
      // The samples are interleaved, so index 2000 is the left sample of frame 1000; a single bad
      // value sits inside an otherwise good recording.
      samples[2000] = std::strtof(r.value.c_str(), nullptr);
      writeFloatWav(file("float.wav"), samples);
      o = runCommand({"decode", file("float.wav"), "--bits", "20"}, folder_);
    } else {
      std::vector<std::string> args = {"encode", "--code", "123456", "-o", file("out.wav")};
      const bool bits = startsWith(r.id, "bits-");
      args.insert(args.end(), {bits ? "--bits" : "--volume", r.value});
      // A bits row brings its own --bits, so the valid 20 is added only for the volume rows.
      if (!bits) args.insert(args.end(), {"--bits", "20"});
      if (r.id.find("-allowed") != std::string::npos) args.push_back("--allow-quiet");
      o = runCommand(args, folder_);
    }
    // For a saturated answer the bad sample must not stop the decoder: the command succeeds and
    // still finds the code at the start of the recording.
    if (answer == "saturated") {
      EXPECT_EQ(o.exitCode, 0) << o.err;
      EXPECT_NE(o.out.find(": 123456 at 0.0"), std::string::npos) << o.out;
    } else if (answer == "exit 2") {
      EXPECT_EQ(o.exitCode, 2);
      EXPECT_EQ(o.out, "");
      // One line naming what was refused.
      EXPECT_EQ(o.err.rfind("tonebeacon: ", 0), 0u) << o.err;
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    } else {
      // An unknown answer in the table stops the test, so a new kind of answer cannot pass
      // unchecked.
      ASSERT_EQ(answer, "exit 0") << "a command answer this test does not know";
      EXPECT_EQ(o.exitCode, 0) << o.err;
    }
    // Removes the files this test named itself, whichever of them exists, so that whatever is
    // still in the folder was left behind by the command.
    std::remove(file("out.wav").c_str());
    std::remove(file("float.wav").c_str());
    EXPECT_TRUE(entries().empty()) << "nothing half-written is left";
  }
}

}  // namespace
}  // namespace tonebeacon
