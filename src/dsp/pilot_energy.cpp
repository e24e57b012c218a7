// The sliding two-tone energy of the beacon search: per-sample phases of
// both pilot tones (a vectorised cosine and sine giving the correctly
// rounded single-precision values), running window sums in the order the
// format fixes, and the position of the largest energy.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "dsp/scalar.h"
#include "dsp/tone_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace tonebeacon {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Arguments per call of the vector kernel; also the spacing of the running
// sum checkpoints. A fixed count lets the compiler vectorise the loop
// without a scalar remainder.
constexpr int kBlock = 64;

// Beyond this magnitude the three-part reduction below loses its exactness
// (q x P1 needs q < 2^23); such arguments take the library functions.
constexpr float kFastArgumentLimit = 1.0e7f;

using Lane4 = float __attribute__((vector_size(16)));

// cos and sin of kBlock float arguments in double precision, rounded to
// float: reduction by the nearest multiple q of pi/2 in three parts (P1 and
// P2 carry 30 bits each, so q P1 and q P2 are exact), then Taylor series on
// |r| <= pi/4 whose truncation error (below 5e-17) and rounding leave the
// double result within a few units of its last place; rounding to float then
// gives the correctly rounded value except when the exact value lies within
// about 1e-16 (relative) of a rounding boundary. Only +, -, x, conversions
// and selections: every instruction set gives the same bits.
inline __attribute__((always_inline)) void sinCosBody(const float* __restrict arguments,
                                                      float* __restrict cosOut,
                                                      float* __restrict sinOut) {
  constexpr double kTwoOverPi = 0.63661977236758134308;
  constexpr double kRoundMagic = 6755399441055744.0;  // 1.5 x 2^52: adds round to integer
  constexpr double kP1 = 0x1.921fb548p+0;
  constexpr double kP2 = -0x1.de973dc8p-31;
  constexpr double kP3 = -0x1.9d9cceba3f91fp-62;
  for (int i = 0; i < kBlock; ++i) {
    const double x = static_cast<double>(arguments[i]);
    // q = x (2 / pi) rounded to the nearest integer, and q mod 4, in double
    // arithmetic alone (exact: q and its quarter's floor are integers), so
    // no conversion to an integer type can overflow for the arguments
    // beyond the limit, which the caller overwrites.
    const double qd = (x * kTwoOverPi + kRoundMagic) - kRoundMagic;
    // q / 4 has the fraction 0, 0.25, 0.5 or 0.75: less 0.375, it rounds to
    // its floor (no comparison, which would keep the loop from vectorising).
    const double floorQuarter = ((qd * 0.25 - 0.375) + kRoundMagic) - kRoundMagic;
    const double quadrant = qd - 4.0 * floorQuarter;  // 0, 1, 2 or 3
    const double r = ((x - qd * kP1) - qd * kP2) - qd * kP3;
    const double r2 = r * r;
    const double sinR =
        r + r * r2 *
                (-1.0 / 6.0 +
                 r2 * (1.0 / 120.0 +
                       r2 * (-1.0 / 5040.0 +
                             r2 * (1.0 / 362880.0 + r2 * (-1.0 / 39916800.0 +
                                                          r2 * (1.0 / 6227020800.0 +
                                                                r2 * (-1.0 / 1307674368000.0)))))));
    const double cosR =
        1.0 + r2 * (-0.5 + r2 * (1.0 / 24.0 +
                                 r2 * (-1.0 / 720.0 +
                                       r2 * (1.0 / 40320.0 +
                                             r2 * (-1.0 / 3628800.0 +
                                                   r2 * (1.0 / 479001600.0 +
                                                         r2 * (-1.0 / 87178291200.0 +
                                                               r2 * (1.0 / 20922789888000.0))))))));
    // Quadrant q mod 4: sin x = sin r, cos r, -sin r, -cos r; cos x = cos r, -sin r, -cos r, sin r.
    // Selections, not branches, so that the loop vectorises.
    const bool odd = static_cast<int>(quadrant == 1.0) | static_cast<int>(quadrant == 3.0);
    const double s = odd ? cosR : sinR;
    const double c = odd ? sinR : cosR;
    const double sinSign = quadrant >= 2.0 ? -1.0 : 1.0;
    const bool cosNegative = static_cast<int>(quadrant == 1.0) | static_cast<int>(quadrant == 2.0);
    const double cosSign = cosNegative ? -1.0 : 1.0;
    sinOut[i] = static_cast<float>(s * sinSign);
    cosOut[i] = static_cast<float>(c * cosSign);
  }
}

// One variant per instruction set: the same source, so the same operations
// in the same order.
void sinCosPortable(const float* arguments, float* cosOut, float* sinOut) {
  sinCosBody(arguments, cosOut, sinOut);
}

#if defined(__x86_64__)
__attribute__((target("avx"))) void sinCosAvx(const float* arguments, float* cosOut,
                                              float* sinOut) {
  sinCosBody(arguments, cosOut, sinOut);
}

__attribute__((target("avx2"))) void sinCosAvx2(const float* arguments, float* cosOut,
                                                float* sinOut) {
  sinCosBody(arguments, cosOut, sinOut);
}
#endif

// The path of each argument depends on the argument alone, so a value is
// the same whichever block it is evaluated in.
void sinCosBlock(const float* arguments, float* cosOut, float* sinOut, Isa isa) {
  switch (isa) {
#if defined(__x86_64__)
    case Isa::kAvx512:
    case Isa::kAvx2: sinCosAvx2(arguments, cosOut, sinOut); break;
    case Isa::kAvx: sinCosAvx(arguments, cosOut, sinOut); break;
#endif
    default: sinCosPortable(arguments, cosOut, sinOut); break;
  }
  for (int i = 0; i < kBlock; ++i) {
    if (!(std::fabs(arguments[i]) < kFastArgumentLimit)) {  // also NaN and infinities
      cosOut[i] = cosSingle(arguments[i]);
      sinOut[i] = sinSingle(arguments[i]);
    }
  }
}

// ((r0 r0 + r1 r1) + r2 r2) + r3 r3: the sum of the four squared correlations.
using Mask4 = int32_t __attribute__((vector_size(16)));

// Whether any lane of a comparison's result is set: one instruction where
// the target has it, instead of four lanes taken out one by one.
inline bool anyLane(Mask4 m) {
#if defined(__SSE2__)
  return _mm_movemask_ps(reinterpret_cast<__m128>(m)) != 0;
#elif defined(__wasm_simd128__)
  return wasm_v128_any_true(reinterpret_cast<v128_t>(m));
#else
  return (m[0] | m[1] | m[2] | m[3]) != 0;
#endif
}

// lanes[i][k] = x[k][i] for i < 4 and k < 4: rows to columns, values moved
// unchanged.
inline void transpose4(Lane4 r0, Lane4 r1, Lane4 r2, Lane4 r3, Lane4* lanes) {
  const Lane4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
  const Lane4 t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
  const Lane4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
  const Lane4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
  lanes[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  lanes[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  lanes[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  lanes[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

inline float energyOf(Lane4 r) {
  return ((r[0] * r[0] + r[1] * r[1]) + r[2] * r[2]) + r[3] * r[3];
}

float angularStep(int32_t frequency, int32_t sampleRate) {
  return static_cast<float>((static_cast<double>(frequency) * kTwoPi) / sampleRate);
}

// The running sums of up to four stretches at once, one stretch per lane:
// four vectors hold the cosine and sine sums of both tones across the
// stretches, so every step is a few vector operations. Each lane performs
// exactly the operations of the one-stretch recurrence, in its order.
inline __attribute__((always_inline)) void scanLanesBody(const float* const* x, int stretches,
                                                         Eigen::Index count, int32_t w,
                                                         const PilotPhases& phases,
                                                         SearchEnergy* scans,
                                                         SampleVector* energies) {
  const Eigen::Index energyCount = count - w;
  Eigen::Index capacity = kBlock;
  while (capacity < static_cast<Eigen::Index>(w) + 2 * kBlock) capacity *= 2;
  const Eigen::Index mask = capacity - 1;
  // The phases of sample t: cos t w1, sin t w1, cos t w2, sin t w2.
  const float* cos1 = phases.cos1.data();
  const float* sin1 = phases.sin1.data();
  const float* cos2 = phases.cos2.data();
  const float* sin2 = phases.sin2.data();
  // The samples of the stretches at t, in slot t & mask.
  std::vector<Lane4> samples(static_cast<size_t>(capacity));
  Eigen::Index produced = 0;  // slots exist for t < produced
  auto produce = [&]() {
    const Eigen::Index slot = produced & mask;
    // Samples past the end (and of absent stretches) are 0.
    Lane4* lanes = samples.data() + slot;
    const int valid = static_cast<int>(std::min<Eigen::Index>(kBlock, count - produced));
    if (valid == kBlock) {
      // Four samples of each stretch at a time, turned into four slots.
      for (int i = 0; i < kBlock; i += 4) {
        Lane4 r[4] = {};
        for (int k = 0; k < stretches; ++k) std::memcpy(&r[k], x[k] + produced + i, sizeof r[k]);
        transpose4(r[0], r[1], r[2], r[3], lanes + i);
      }
    } else {
      std::fill(lanes, lanes + kBlock, Lane4{0.0f, 0.0f, 0.0f, 0.0f});
      for (int k = 0; k < stretches; ++k) {
        const float* xs = x[k] + produced;
        for (int i = 0; i < valid; ++i) lanes[i][k] = xs[i];
      }
    }
    produced += kBlock;
  };
  auto keep = [&](Eigen::Index index, Lane4 i1, Lane4 q1, Lane4 i2, Lane4 q2) {
    for (int k = 0; k < stretches; ++k) {
      scans[k].checkpoints[static_cast<size_t>(index)] = Lane4{i1[k], q1[k], i2[k], q2[k]};
    }
  };

  // R[0] = P[0] + P[1] + ... + P[W - 1], in index order.
  produce();
  Lane4 i1 = cos1[0] * samples[0];
  Lane4 q1 = sin1[0] * samples[0];
  Lane4 i2 = cos2[0] * samples[0];
  Lane4 q2 = sin2[0] * samples[0];
  for (Eigen::Index t = 1; t < w; ++t) {
    if (t == produced) produce();
    const Eigen::Index p = t & mask;
    i1 = i1 + cos1[t] * samples[p];
    q1 = q1 + sin1[t] * samples[p];
    i2 = i2 + cos2[t] * samples[p];
    q2 = q2 + sin2[t] * samples[p];
  }
  Lane4 best = ((i1 * i1 + q1 * q1) + i2 * i2) + q2 * q2;
  keep(0, i1, q1, i2, q2);
  for (int k = 0; k < stretches; ++k) {
    scans[k].peak = 0;
    if (energies != nullptr) energies[k][0] = best[k];
  }
  // R[i] = R[i - 1] - P[i - 1] + P[i + W - 1], left to right.
  for (Eigen::Index i = 1; i < energyCount; ++i) {
    const Eigen::Index t = i + w - 1;
    if (t == produced) produce();
    const Eigen::Index o = (i - 1) & mask;
    const Eigen::Index p = t & mask;
    i1 = (i1 - cos1[i - 1] * samples[o]) + cos1[t] * samples[p];
    q1 = (q1 - sin1[i - 1] * samples[o]) + sin1[t] * samples[p];
    i2 = (i2 - cos2[i - 1] * samples[o]) + cos2[t] * samples[p];
    q2 = (q2 - sin2[i - 1] * samples[o]) + sin2[t] * samples[p];
    const Lane4 e = ((i1 * i1 + q1 * q1) + i2 * i2) + q2 * q2;
    if (anyLane(e > best)) {
      for (int k = 0; k < stretches; ++k) {
        if (e[k] > best[k]) {  // the first of equal maxima stays
          best[k] = e[k];
          scans[k].peak = i;
        }
      }
    }
    if ((i % kBlock) == 0) keep(i / kBlock, i1, q1, i2, q2);
    if (energies != nullptr) {
      for (int k = 0; k < stretches; ++k) energies[k][i] = e[k];
    }
  }
}

// One variant per instruction set, as for the sines and cosines: the same
// operations on four lanes, in the same order. The AVX encoding's
// three-operand forms and broadcasts from memory spare the copies and
// shuffles of the SSE2 one at every sample.
void scanLanesPortable(const float* const* x, int stretches, Eigen::Index count, int32_t w,
                       const PilotPhases& phases, SearchEnergy* scans, SampleVector* energies) {
  scanLanesBody(x, stretches, count, w, phases, scans, energies);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void scanLanesAvx2(const float* const* x, int stretches,
                                                   Eigen::Index count, int32_t w,
                                                   const PilotPhases& phases, SearchEnergy* scans,
                                                   SampleVector* energies) {
  scanLanesBody(x, stretches, count, w, phases, scans, energies);
}
#endif

void scanLanes(const float* const* x, int stretches, Eigen::Index count, int32_t w,
               const PilotPhases& phases, SearchEnergy* scans, SampleVector* energies, Isa isa) {
#if defined(__x86_64__)
  if (isa == Isa::kAvx2 || isa == Isa::kAvx512) {
    scanLanesAvx2(x, stretches, count, w, phases, scans, energies);
    return;
  }
#endif
  (void)isa;
  scanLanesPortable(x, stretches, count, w, phases, scans, energies);
}

// The process's phase tables, most recently used last. A table serves every
// count up to its own; together they stay within kPhaseBudget bytes (the
// newest always stays).
constexpr size_t kPhaseBudget = size_t{16} << 20;

struct PhaseCache {
  std::mutex mutex;
  std::vector<std::shared_ptr<const PilotPhases>> tables;
};

PhaseCache& phaseCache() {
  static PhaseCache* cache = [] {
    auto* c = new PhaseCache;  // lives as long as the process, so no order of destruction to mind
    // A child of fork() inherits the lock in whatever state another thread
    // left it: hold it across the fork so that it is free on both sides.
    pthread_atfork([] { phaseCache().mutex.lock(); }, [] { phaseCache().mutex.unlock(); },
                   [] { phaseCache().mutex.unlock(); });
    return c;
  }();
  return *cache;
}

std::shared_ptr<const PilotPhases> computePhases(float omega1, float omega2, Eigen::Index count,
                                                 Isa isa) {
  auto table = std::make_shared<PilotPhases>();
  table->omega1 = omega1;
  table->omega2 = omega2;
  table->isa = isa;
  const Eigen::Index blocks = (count + kBlock - 1) / kBlock;
  table->count = blocks * kBlock;
  const size_t size = static_cast<size_t>(table->count);
  table->cos1.resize(size);
  table->sin1.resize(size);
  table->cos2.resize(size);
  table->sin2.resize(size);
  float arg1[kBlock], arg2[kBlock];
  for (Eigen::Index b = 0; b < blocks; ++b) {
    const int32_t first = static_cast<int32_t>(b * kBlock);  // positions stay below 2^31
    for (int i = 0; i < kBlock; ++i) {
      const float t = static_cast<float>(first + i);
      arg1[i] = t * omega1;
      arg2[i] = t * omega2;
    }
    sinCosBlock(arg1, table->cos1.data() + first, table->sin1.data() + first, isa);
    sinCosBlock(arg2, table->cos2.data() + first, table->sin2.data() + first, isa);
  }
  return table;
}

size_t tableBytes(const PilotPhases& table) {
  return 4 * sizeof(float) * static_cast<size_t>(table.count);
}

}  // namespace

std::shared_ptr<const PilotPhases> pilotPhases(float omega1, float omega2, Eigen::Index count,
                                               Isa isa) {
  PhaseCache& cache = phaseCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto& tables = cache.tables;
  auto same = [&](const std::shared_ptr<const PilotPhases>& t) {
    return std::memcmp(&t->omega1, &omega1, sizeof omega1) == 0 &&
           std::memcmp(&t->omega2, &omega2, sizeof omega2) == 0 && t->isa == isa;
  };
  auto found = std::find_if(tables.begin(), tables.end(), same);
  std::shared_ptr<const PilotPhases> table;
  if (found != tables.end()) {
    if ((*found)->count >= count) table = *found;
    tables.erase(found);
  }
  if (table == nullptr) table = computePhases(omega1, omega2, count, isa);
  tables.push_back(table);
  size_t bytes = 0;
  for (const auto& t : tables) bytes += tableBytes(*t);
  while (tables.size() > 1 && bytes > kPhaseBudget) {
    bytes -= tableBytes(*tables.front());
    tables.erase(tables.begin());
  }
  return table;
}

void sinCosArguments(const float* arguments, int count, float* cosOut, float* sinOut, Isa isa) {
  int i = 0;
  for (; i + kBlock <= count; i += kBlock) sinCosBlock(arguments + i, cosOut + i, sinOut + i, isa);
  if (i < count) {
    float a[kBlock] = {};
    float c[kBlock];
    float s[kBlock];
    std::copy(arguments + i, arguments + count, a);
    sinCosBlock(a, c, s, isa);
    std::copy(c, c + (count - i), cosOut + i);
    std::copy(s, s + (count - i), sinOut + i);
  }
}

void scanPilotEnergy(const float* const* x, int stretches, Eigen::Index count, int32_t sampleRate,
                     float symbolSeconds, int32_t f1, int32_t f2, SearchEnergy* scans,
                     SampleVector* energies, Isa isa) {
  const float fs = static_cast<float>(sampleRate);
  const int32_t w = truncToInt(fs * symbolSeconds);
  const bool empty = w <= 0 || count <= w;
  const Eigen::Index energyCount = empty ? 0 : count - w;
  const float omega1 = angularStep(f1, sampleRate);
  const float omega2 = angularStep(f2, sampleRate);
  for (int k = 0; k < stretches; ++k) {
    SearchEnergy& scan = scans[k];
    scan = SearchEnergy{};
    scan.size = energyCount;
    scan.samples = x[k];
    scan.count = count;
    scan.window = w;
    scan.omega1 = omega1;
    scan.omega2 = omega2;
    scan.checkpoints.resize(empty ? 0 : static_cast<size_t>((energyCount - 1) / kBlock + 1));
    if (energies != nullptr) energies[k].resize(energyCount);
  }
  if (empty) return;
  const std::shared_ptr<const PilotPhases> phases = pilotPhases(omega1, omega2, count, isa);
  for (int k = 0; k < stretches; ++k) scans[k].phases = phases;
  for (int k0 = 0; k0 < stretches; k0 += kMaxChannels) {
    const int group = std::min(kMaxChannels, stretches - k0);
    SampleVector* e = energies != nullptr ? energies + k0 : nullptr;
    scanLanes(x + k0, group, count, w, *phases, scans + k0, e, isa);
  }
}

float SearchEnergy::at(Eigen::Index i) const {
  if (values.size() > 0) return values[i];
  // From the last checkpoint at or before i, the recurrence of the scan
  // with the same phases and products: the same bits as the scan gave.
  const Eigen::Index c = i / kBlock;
  Lane4 sum = checkpoints[static_cast<size_t>(c)];
  const Eigen::Index first = c * kBlock + 1;
  const int steps = static_cast<int>(i - c * kBlock);
  const PilotPhases& p = *phases;
  for (int s = 0; s < steps; ++s) {
    const Eigen::Index j = first + s;
    const Eigen::Index older = j - 1;
    const Eigen::Index newer = j + window - 1;
    const Lane4 o = {p.cos1[older], p.sin1[older], p.cos2[older], p.sin2[older]};
    const Lane4 n = {p.cos1[newer], p.sin1[newer], p.cos2[newer], p.sin2[newer]};
    sum = (sum - o * samples[older]) + n * samples[newer];
  }
  return energyOf(sum);
}

SearchEnergy SearchEnergy::fromValues(SampleVector v) {
  SearchEnergy e;
  e.size = v.size();
  e.peak = v.size() > 0 ? firstMaxIndex(v.data(), static_cast<int>(v.size())) : 0;
  e.values = std::move(v);
  return e;
}

void slidingPilotEnergies(const float* const* x, int stretches, Eigen::Index count,
                          int32_t sampleRate, float symbolSeconds, int32_t f1, int32_t f2,
                          SampleVector* out, Isa isa) {
  std::vector<SearchEnergy> scans(static_cast<size_t>(std::max(stretches, 0)));
  scanPilotEnergy(x, stretches, count, sampleRate, symbolSeconds, f1, f2, scans.data(), out, isa);
}

SampleVector slidingPilotEnergyReference(const SampleVector& x, int32_t sampleRate,
                                         float symbolSeconds, int32_t f1, int32_t f2) {
  const float fs = static_cast<float>(sampleRate);
  const int32_t w = truncToInt(fs * symbolSeconds);
  const Eigen::Index m = x.size();
  if (w <= 0 || m <= w) return SampleVector();
  const float omega1 = angularStep(f1, sampleRate);
  const float omega2 = angularStep(f2, sampleRate);
  SampleVector i1(m), q1(m), i2(m), q2(m);
  for (Eigen::Index t = 0; t < m; ++t) {
    const float tf = static_cast<float>(t);
    i1[t] = cosSingle(tf * omega1) * x[t];
    q1[t] = sinSingle(tf * omega1) * x[t];
    i2[t] = cosSingle(tf * omega2) * x[t];
    q2[t] = sinSingle(tf * omega2) * x[t];
  }
  SampleVector e(m - w);
  float r[4] = {i1[0], q1[0], i2[0], q2[0]};
  for (Eigen::Index t = 1; t < w; ++t) {
    r[0] = r[0] + i1[t];
    r[1] = r[1] + q1[t];
    r[2] = r[2] + i2[t];
    r[3] = r[3] + q2[t];
  }
  e[0] = ((r[0] * r[0] + r[1] * r[1]) + r[2] * r[2]) + r[3] * r[3];
  for (Eigen::Index i = 1; i < m - w; ++i) {
    r[0] = (r[0] - i1[i - 1]) + i1[i + w - 1];
    r[1] = (r[1] - q1[i - 1]) + q1[i + w - 1];
    r[2] = (r[2] - i2[i - 1]) + i2[i + w - 1];
    r[3] = (r[3] - q2[i - 1]) + q2[i + w - 1];
    e[i] = ((r[0] * r[0] + r[1] * r[1]) + r[2] * r[2]) + r[3] * r[3];
  }
  return e;
}

SampleVector slidingPilotEnergy(Eigen::Ref<const SampleVector> x, int32_t sampleRate,
                                float symbolSeconds, int32_t f1, int32_t f2) {
  SampleVector energy;
  const float* data = x.data();
  slidingPilotEnergies(&data, 1, x.size(), sampleRate, symbolSeconds, f1, f2, &energy);
  return energy;
}

}  // namespace tonebeacon
