// A fixed, seeded run of a fuzz target without libFuzzer: random inputs of
// random lengths, plus every file named on the command line. The target is
// the usual LLVMFuzzerTestOneInput, so the same source also builds with
// clang's -fsanitize=fuzzer for open-ended runs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  long iterations = 200;
  size_t maxSize = 1 << 16;
  uint32_t seed = 20261222;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::sscanf(argv[i], "-runs=%ld", &iterations) == 1) continue;
    if (std::sscanf(argv[i], "-max_len=%zu", &maxSize) == 1) continue;
    if (std::sscanf(argv[i], "-seed=%u", &seed) == 1) continue;
    files.push_back(argv[i]);
  }
  for (const char* name : files) {
    std::ifstream in(name, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::mt19937 rng(seed);
  std::vector<uint8_t> buffer;
  for (long run = 0; run < iterations; ++run) {
    // Mostly small inputs, now and then a large one; a few runs of constant bytes.
    const size_t size = (run % 8 == 7) ? rng() % (maxSize + 1) : rng() % 4096;
    buffer.resize(size);
    const bool constant = run % 16 == 5;
    const uint8_t fill = static_cast<uint8_t>(rng());
    for (uint8_t& b : buffer) b = constant ? fill : static_cast<uint8_t>(rng());
    LLVMFuzzerTestOneInput(buffer.data(), buffer.size());
  }
  std::printf("fuzz driver: %ld random inputs (seed %u) and %zu files: no fault\n", iterations,
              seed, files.size());
  return 0;
}
