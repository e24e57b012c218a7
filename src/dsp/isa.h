// The instruction sets of the library's kernels, chosen once per process and
// passed explicitly to every kernel that has variants. Every variant of a
// kernel gives the same bits: the variants differ only in how many lanes
// advance together, never in the order or rounding of an operation (no
// fused multiply-add anywhere).
#pragma once

#include <array>

namespace tonebeacon {

enum class Isa { kPortable, kSse2, kAvx, kAvx2, kAvx512 };

// Every instruction set, the slowest first (for tests and benchmarks).
constexpr std::array<Isa, 5> kAllIsas = {Isa::kPortable, Isa::kSse2, Isa::kAvx, Isa::kAvx2,
                                         Isa::kAvx512};

// True when this build has the variant and the processor and the operating
// system run it (for AVX, AVX2 and AVX-512: the processor supports the
// instructions and the operating system saves their registers). AVX-512 is
// AVX-512F; kernels without a 16-lane variant run their AVX2 one there.
bool isaAvailable(Isa isa);

// The fastest available instruction set, detected on the first call (thread
// safe) and the same afterwards.
Isa bestIsa();

// "portable", "sse2", "avx", "avx2", "avx512".
const char* isaName(Isa isa);

}  // namespace tonebeacon
