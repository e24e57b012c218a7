// A fixed, seeded run of a fuzz target without libFuzzer: random inputs of
// random lengths, plus every file named on the command line, whole and (with
// -mutations=N) N times mutated: bytes flipped, a stretch overwritten, cut
// short or repeated. The target is
// the usual LLVMFuzzerTestOneInput, so the same source also builds with
// clang's -fsanitize=fuzzer for open-ended runs.
#include <algorithm>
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
  long mutations = 0;
  size_t maxSize = 1 << 16;
  uint32_t seed = 20261222;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::sscanf(argv[i], "-runs=%ld", &iterations) == 1) continue;
    if (std::sscanf(argv[i], "-max_len=%zu", &maxSize) == 1) continue;
    if (std::sscanf(argv[i], "-seed=%u", &seed) == 1) continue;
    if (std::sscanf(argv[i], "-mutations=%ld", &mutations) == 1) continue;
    files.push_back(argv[i]);
  }
  for (const char* name : files) {
    std::ifstream in(name, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    std::mt19937 rng(seed);
    for (long m = 0; m < mutations && !bytes.empty(); ++m) {
      std::vector<uint8_t> mutated = bytes;
      const size_t at = rng() % mutated.size();
      switch (m % 4) {
        case 0:  // a few bytes flipped anywhere
          for (int k = 0; k < 1 + static_cast<int>(rng() % 8); ++k) {
            mutated[rng() % mutated.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
          }
          break;
        case 1:  // a stretch overwritten with noise
          for (size_t k = at; k < std::min(mutated.size(), at + 1 + rng() % 256); ++k) {
            mutated[k] = static_cast<uint8_t>(rng());
          }
          break;
        case 2: mutated.resize(at); break;  // cut short
        case 3: {                           // a stretch repeated in place
          const size_t length = std::min(mutated.size() - at, size_t{1} + rng() % 4096);
          mutated.insert(mutated.begin() + static_cast<long>(at),
                         bytes.begin() + static_cast<long>(at),
                         bytes.begin() + static_cast<long>(at + length));
          break;
        }
      }
      LLVMFuzzerTestOneInput(mutated.data(), mutated.size());
    }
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
  std::printf(
      "fuzz driver: %ld random inputs (seed %u) and %zu files, %ld mutations each: no fault\n",
      iterations, seed, files.size(), mutations);
  return 0;
}
