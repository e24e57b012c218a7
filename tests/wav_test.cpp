// The WAV writer: header bytes, sample conversion and how the file is replaced.
#include "wav/wav.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"
#include "tonebeacon.h"

namespace tonebeacon {
namespace {

namespace fs = std::filesystem;

uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

TEST(WavHeader, SizesForTheTypicalBeaconAndForNoFrames) {
  struct Case {
    int32_t rate;
    uint32_t frames;
    uint32_t chunk, byteRate, data;
  };
  const Case cases[] = {{48000, 40320, 161316, 192000, 161280},
                        {44100, 0, 36, 176400, 0},
                        {96000, 361920, 1447716, 384000, 1447680}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    unsigned char h[44];
    wavHeader(h, c.rate, 4 * c.frames);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 4), "RIFF");
    EXPECT_EQ(le32(h + 4), c.chunk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h + 8), 8), "WAVEfmt ");
    EXPECT_EQ(le32(h + 16), 16u);
    EXPECT_EQ(le16(h + 20), 1);  // PCM
    EXPECT_EQ(le16(h + 22), 2);  // channels
    EXPECT_EQ(le32(h + 24), static_cast<uint32_t>(c.rate));
    EXPECT_EQ(le32(h + 28), c.byteRate);
    EXPECT_EQ(le16(h + 32), 4);
    EXPECT_EQ(le16(h + 34), 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h + 36), 4), "data");
    EXPECT_EQ(le32(h + 40), c.data);
  }
}

TEST(WavSample, Conversion) {
  struct Case {
    float x;
    int16_t value;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.99999f, 32766},
      {-0.99999f, -32766},  // truncation toward zero, not rounding
      {0.5f, 16383},
      {-0.5f, -16383},
      {0.9f / 32767.0f, 0},
      {-0.9f / 32767.0f, 0},
      {1.5f, 32767},
      {-1.5f, -32767},  // saturation, not the low 16 bits
      {2.0f, 32767},
      {-3.0f, -32767},
      {1e20f, 32767},
      {-1e20f, -32767},
      {inf, 32767},
      {-inf, -32767},
      {nan, 0},
      {-nan, 0},
      {1.0000001f, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(wavSampleValue(c.x), c.value);
  }
}

TEST_F(TempFolder, WritesHeaderAndInterleavedFrames) {
  const std::string path = file("a.wav");
  const float left[] = {0.0f, 1.0f, -0.5f};
  const float right[] = {0.99999f, -1.0f, 2.0f};
  ASSERT_EQ(writeWavFile(path.c_str(), 44100, left, right, 12), kResultOk);
  const std::vector<unsigned char> bytes = readFile(path);
  ASSERT_EQ(bytes.size(), 44u + 12u);
  EXPECT_EQ(le32(bytes.data() + 4), 36u + 12u);
  EXPECT_EQ(le32(bytes.data() + 24), 44100u);
  const int16_t expected[] = {0, 32766, 32767, -32767, -16383, 32767};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<int16_t>(le16(bytes.data() + 44 + 2 * i)), expected[i]) << i;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"a.wav"});
}

TEST_F(TempFolder, TypicalBeaconFileSize) {
  const std::string path = file("typical.wav");
  const std::vector<float> samples(40320, 0.5f);
  ASSERT_EQ(writeWavFile(path.c_str(), 48000, samples.data(), samples.data(), 4 * 40320),
            kResultOk);
  const std::vector<unsigned char> bytes = readFile(path);
  ASSERT_EQ(bytes.size(), 161324u);
  EXPECT_EQ(le32(bytes.data() + 4), 161316u);
  EXPECT_EQ(le32(bytes.data() + 28), 192000u);
  EXPECT_EQ(le32(bytes.data() + 40), 161280u);
  EXPECT_EQ(le16(bytes.data() + 161320), 16383);  // the last frame's left sample
}

TEST_F(TempFolder, ZeroFramesGiveA44ByteFile) {
  const std::string path = file("empty.wav");
  ASSERT_EQ(writeWavFile(path.c_str(), 48000, nullptr, nullptr, 0), kResultOk);
  const std::vector<unsigned char> bytes = readFile(path);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(le32(bytes.data() + 4), 36u);
  EXPECT_EQ(le32(bytes.data() + 40), 0u);
}

TEST_F(TempFolder, ByteCountIsRoundedDownToWholeFrames) {
  const std::string path = file("odd.wav");
  const float samples[] = {0.5f, 0.5f};
  ASSERT_EQ(writeWavFile(path.c_str(), 48000, samples, samples, 7), kResultOk);
  EXPECT_EQ(readFile(path).size(), 44u + 4u);
}

TEST_F(TempFolder, ExistingFileIsReplacedNotAppendedAndKeepsItsPermissions) {
  const std::string path = file("b.wav");
  writeFile(path, std::string(100000, 'x'));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const float samples[] = {0.25f};
  ASSERT_EQ(writeWavFile(path.c_str(), 48000, samples, samples, 4), kResultOk);
  EXPECT_EQ(readFile(path).size(), 48u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), std::vector<std::string>{"b.wav"});
}

TEST_F(TempFolder, NewFileGetsTheUmask) {
  const mode_t old = ::umask(027);
  const std::string path = file("c.wav");
  const float samples[] = {0.25f};
  const int result = writeWavFile(path.c_str(), 48000, samples, samples, 4);
  ::umask(old);
  ASSERT_EQ(result, kResultOk);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(TempFolder, SymbolicLinkKeepsPointingAtTheBeacon) {
  const std::string target = file("target.wav");
  const std::string link = file("link.wav");
  writeFile(target, "old");
  ASSERT_EQ(::symlink("target.wav", link.c_str()), 0);
  const float samples[] = {0.25f};
  ASSERT_EQ(writeWavFile(link.c_str(), 48000, samples, samples, 4), kResultOk);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFile(target).size(), 48u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"link.wav", "target.wav"}));
}

TEST_F(TempFolder, UnwritablePathsAreReportedAndLeaveNothingBehind) {
  fs::create_directory(file("sub"));
  writeFile(file("sub/keep"), "keep");
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {file("missing/x.wav"), ENOENT},  // a folder that does not exist
      {file("sub"), EISDIR},            // a directory
      {file("sub/keep/x.wav"), ENOTDIR},
      {"", ENOENT},
  };
  const float samples[] = {0.25f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(writeWavFile(c.path.c_str(), 48000, samples, samples, 4), kResultFileError);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
    EXPECT_EQ(entries("sub"), std::vector<std::string>{"keep"});
  }
  EXPECT_FALSE(fs::exists(file("missing")));
  EXPECT_EQ(writeWavFile(nullptr, 48000, samples, samples, 4), kResultFileError);
}

// What a path is, by lstat: "regular", "link", "fifo", "char", "block",
// "socket", "folder" or "none".
std::string kindOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "none";
  if (S_ISREG(st.st_mode)) return "regular";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISCHR(st.st_mode)) return "char";
  if (S_ISBLK(st.st_mode)) return "block";
  if (S_ISSOCK(st.st_mode)) return "socket";
  return S_ISDIR(st.st_mode) ? "folder" : "other";
}

// Every kind of thing a path can name: a regular file or nothing is written
// beside and renamed into place, a link keeps being a link and the file it
// names is written, a device or FIFO is written into, anything else is
// refused and left as it was.
// A folder's paths, for the cases below.
struct Dir {
  std::string folder;
  std::string file(const std::string& name) const { return folder + "/" + name; }
};

TEST_F(TempFolder, EveryKindOfPathGetsTheRule) {
  struct Case {
    const char* what;
    const char* path;                      // in the folder
    std::function<bool(const Dir&)> make;  // false: cannot be made here (skipped)
    int result;
    int error;
    const char* kindAfter;
    const char* written;  // where the 48 bytes land, or null
  };
  auto none = [](const Dir&) { return true; };
  const Case cases[] = {
      {"regular file", "a.wav",
       [](const Dir& t) {
         writeFile(t.file("a.wav"), "old");
         return true;
       },
       kResultOk, 0, "regular", "a.wav"},
      {"nothing there", "new.wav", none, kResultOk, 0, "regular", "new.wav"},
      {"link to a file", "link.wav",
       [](const Dir& t) {
         writeFile(t.file("target.wav"), "old");
         return ::symlink("target.wav", t.file("link.wav").c_str()) == 0;
       },
       kResultOk, 0, "link", "target.wav"},
      {"dangling link", "dangling.wav",
       [](const Dir& t) {
         fs::create_directory(t.file("sub"));
         return ::symlink("sub/made.wav", t.file("dangling.wav").c_str()) == 0;
       },
       kResultOk, 0, "link", "sub/made.wav"},
      {"chain of links ending nowhere", "first.wav",
       [](const Dir& t) {
         return ::symlink("second.wav", t.file("first.wav").c_str()) == 0 &&
                ::symlink(t.file("end.wav").c_str(), t.file("second.wav").c_str()) == 0;
       },
       kResultOk, 0, "link", "end.wav"},
      {"folder", "dir", [](const Dir& t) { return fs::create_directory(t.file("dir")); },
       kResultFileError, EISDIR, "folder", nullptr},
      {"link to a folder", "dirlink",
       [](const Dir& t) {
         fs::create_directory(t.file("dir2"));
         return ::symlink("dir2", t.file("dirlink").c_str()) == 0;
       },
       kResultFileError, EISDIR, "link", nullptr},
      {"socket", "sock",
       [](const Dir& t) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = t.file("sock");
         if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return bound;
       },
       kResultFileError, EEXIST, "socket", nullptr},
      {"block device node", "block",
       [](const Dir& t) {
         return ::mknod(t.file("block").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;
       },
       kResultFileError, EEXIST, "block", nullptr},
  };
  const float samples[] = {0.25f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.make(Dir{folder_})) {
      std::printf("skipped \"%s\": cannot be made here (%s)\n", c.what, std::strerror(errno));
      continue;
    }
    const std::string path = file(c.path);
    errno = 0;
    EXPECT_EQ(writeWavFile(path.c_str(), 48000, samples, samples, 4), c.result);
    if (c.result != kResultOk) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(kindOf(path), c.kindAfter);
    if (c.written != nullptr) {
      EXPECT_EQ(kindOf(file(c.written)), "regular");
      EXPECT_EQ(readFile(file(c.written)).size(), 48u);
    }
    for (const std::string& name : entries()) EXPECT_EQ(name.find(".tmp"), std::string::npos);
  }
}

// A FIFO is written into, as a reader that opened it first sees it, and
// stays a FIFO.
TEST_F(TempFolder, FifoIsWrittenInPlace) {
  const std::string path = file("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
  std::vector<unsigned char> received;
  std::atomic<bool> written{false};
  std::thread reader([&] {
    unsigned char chunk[256];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        received.insert(received.end(), chunk, chunk + n);
      } else if (n == 0) {
        // The end of the file only once the writer is done: before it
        // opens the FIFO, a read finds no writer and returns 0 too.
        if (written) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (errno != EINTR && errno != EAGAIN) {
        break;
      }
    }
  });
  const float samples[] = {0.25f, -0.5f};
  const int result = writeWavFile(path.c_str(), 48000, samples, samples, 8);
  written = true;
  reader.join();
  ::close(fd);
  EXPECT_EQ(result, kResultOk);
  ASSERT_EQ(received.size(), 52u);
  EXPECT_EQ(std::string(received.begin(), received.begin() + 4), "RIFF");
  EXPECT_EQ(kindOf(path), "fifo");
  EXPECT_EQ(entries(), std::vector<std::string>{"pipe"});
}

// A FIFO that nobody reads is refused at once (ENXIO), not waited on; the
// call runs on a thread of its own so that a wait shows as a failure, not
// as a test that never ends.
TEST_F(TempFolder, FifoWithoutReaderIsRefusedAtOnce) {
  const std::string path = file("pipe.wav");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::promise<std::pair<int, int>> outcome;
  std::thread writer([&] {
    const float samples[] = {0.25f};
    errno = 0;
    const int result = writeWavFile(path.c_str(), 48000, samples, samples, 4);
    outcome.set_value({result, errno});
  });
  std::future<std::pair<int, int>> done = outcome.get_future();
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the waiting writer go before failing: a reader ends its open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    ::close(fd);
    FAIL() << "the writer waited for a reader";
  }
  writer.join();
  EXPECT_EQ(done.get(), std::make_pair(static_cast<int>(kResultFileError), ENXIO));
  EXPECT_EQ(kindOf(path), "fifo");
  EXPECT_EQ(entries(), std::vector<std::string>{"pipe.wav"});
}

// A file the caller may not write stays as it is, in a folder the caller may
// write (replacing it there would hand it to the caller). Run as another
// user when the test runs as root, who may write any file.
TEST_F(TempFolder, ReadOnlyFileIsKept) {
  const std::string path = file("kept.wav");
  writeFile(path, "not a beacon");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    const float samples[] = {0.25f};
    errno = 0;
    const int result = writeWavFile(path.c_str(), 48000, samples, samples, 4);
    ::_exit(result == kResultFileError && errno == EACCES ? 0 : 20 + result);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: cannot become another user; 2x: result x";
  const std::vector<unsigned char> bytes = readFile(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "not a beacon");
  EXPECT_EQ(entries(), std::vector<std::string>{"kept.wav"});
}

// Character devices are written into: /dev/null takes the file, /dev/full
// reports the write error; both stay devices. A node made here, when the
// test may make one, behaves as /dev/null does.
TEST_F(TempFolder, CharacterDevicesAreWrittenInPlace) {
  const float samples[] = {0.25f};
  ASSERT_EQ(kindOf("/dev/null"), "char");
  EXPECT_EQ(writeWavFile("/dev/null", 48000, samples, samples, 4), kResultOk);
  EXPECT_EQ(kindOf("/dev/null"), "char");
  if (kindOf("/dev/full") == "char") {
    errno = 0;
    EXPECT_EQ(writeWavFile("/dev/full", 48000, samples, samples, 4), kResultFileError);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(kindOf("/dev/full"), "char");
  }
  const std::string node = file("null");
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  }
  const int result = writeWavFile(node.c_str(), 48000, samples, samples, 4);
  // A folder on a file system mounted nodev refuses to open the node at all.
  if (result != kResultOk) {
    EXPECT_EQ(errno, EACCES);
  }
  EXPECT_EQ(kindOf(node), "char");
  EXPECT_EQ(entries(), std::vector<std::string>{"null"});
}

// In a child process: 0 when the writer reports a file that hit the size limit.
int writeUnderFileSizeLimit(const std::string& path, const std::vector<float>& samples) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{1000, 1000};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  const int32_t bytes = static_cast<int32_t>(4 * samples.size());
  const int result = writeWavFile(path.c_str(), 48000, samples.data(), samples.data(), bytes);
  return result == kResultFileError && errno == EFBIG ? 0 : 1;
}

// A write that stops part-way (here: the file size limit) leaves the earlier
// file as it was and no temporary file.
TEST_F(TempFolder, IncompleteWriteKeepsTheEarlierFile) {
  const std::string path = file("keep.wav");
  writeFile(path, "earlier beacon");
  const std::vector<float> samples(40320, 0.5f);
  EXPECT_EXIT(std::_Exit(writeUnderFileSizeLimit(path, samples)), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(readFile(path), std::vector<unsigned char>({'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'b',
                                                        'e', 'a', 'c', 'o', 'n'}));
  EXPECT_EQ(entries(), std::vector<std::string>{"keep.wav"});
}

}  // namespace
}  // namespace tonebeacon
