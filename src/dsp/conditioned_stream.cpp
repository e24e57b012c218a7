#include "dsp/conditioned_stream.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "dsp/fast_conditioning.h"
#include "dsp/pool.h"

namespace tonebeacon {

namespace {

// Frames per piece of work: large enough that a task's overhead and the
// reach it filters forwards twice are small beside it.
constexpr int64_t kPieceFrames = 1 << 13;

// Working rows of one thread, kept from call to call so that a listener
// does not fault in fresh pages at every stretch.
struct PieceSpace {
  std::vector<float> input;
  std::vector<float> forward;
};

// Channel k's frames [from, to) conditioned into out (to - from floats).
void conditionPiece(const ConditionedStream& stream, const RecordedFrames& raw, int k, int64_t from,
                    int64_t to, float* out) {
  const int32_t taps = static_cast<int32_t>(stream.h.size());
  const int64_t count = to - from;
  if (taps == 0) {
    std::fill(out, out + count, 0.0f);
    return;
  }
  const int64_t reach = taps - 1;
  thread_local PieceSpace space;
  // The forward pass over [from, to + reach), which reads the input from
  // from - reach on; the backward pass reads its outputs up to to + reach.
  const int64_t forwardCount = count + reach;
  space.input.resize(static_cast<size_t>(forwardCount + reach));
  space.forward.resize(static_cast<size_t>(forwardCount));
  const int64_t first = from - reach;
  for (int64_t i = 0; i < forwardCount + reach; ++i) {
    const int64_t f = first + i;
    space.input[static_cast<size_t>(i)] =
        f >= std::max<int64_t>(raw.start, 0) && f < raw.end
            ? static_cast<float>(raw.data[(f - raw.start) * raw.channels + k]) * (1.0f / 32768.0f)
            : 0.0f;
  }
  firForwardStretch(space.input.data(), forwardCount, stream.h.data(), taps, space.forward.data(),
                    stream.isa);
  if (raw.ended) {
    // The backward pass starts from a zero state after the last frame.
    for (int64_t i = std::max<int64_t>(raw.end - from, 0); i < forwardCount; ++i)
      space.forward[static_cast<size_t>(i)] = 0.0f;
  }
  firBackwardStretch(space.forward.data(), count, stream.h.data(), taps, out, stream.isa);
}

}  // namespace

void beginConditionedStream(ConditionedStream& stream, int32_t frameChannels, const SampleVector& h,
                            Isa isa) {
  stream = ConditionedStream{};
  stream.channels = std::min<int32_t>(frameChannels, kMaxChannels);
  stream.h = h;
  stream.isa = isa;
}

int32_t conditioningReach(const ConditionedStream& stream) {
  return stream.h.size() > 0 ? static_cast<int32_t>(stream.h.size()) - 1 : 0;
}

void conditionFrames(ConditionedStream& stream, const RecordedFrames& raw, int64_t from,
                     int64_t to) {
  conditionFrames(stream, raw, {{from, to}});
}

void planConditioning(ConditionedStream& stream, const RecordedFrames& raw,
                      const std::vector<std::pair<int64_t, int64_t>>& ranges,
                      ConditioningPlan& plan) {
  plan.pieces.clear();
  plan.gaps.clear();
  plan.frames = 0;
  plan.nextFree = 0;
  // The gaps of done within the ranges.
  std::vector<std::pair<int64_t, int64_t>>& gaps = plan.gaps;
  int64_t to = stream.start;
  for (auto range : ranges) {
    const int64_t from =
        std::max({range.first, stream.start, gaps.empty() ? 0 : gaps.back().second});
    const int64_t end = raw.ended ? std::min(range.second, raw.end) : range.second;
    int64_t at = from;
    for (const auto& d : stream.done) {
      if (d.second <= at) continue;
      if (d.first >= end) break;
      if (d.first > at) gaps.emplace_back(at, d.first);
      at = std::max(at, d.second);
    }
    if (at < end) gaps.emplace_back(at, end);
    to = std::max(to, end);
  }
  if (gaps.empty()) return;
  const size_t needed = static_cast<size_t>(to - stream.start);
  for (int k = 0; k < stream.channels; ++k) {
    std::vector<float>& out = stream.out[static_cast<size_t>(k)];
    if (out.size() < needed) out.resize(needed, 0.0f);
  }
  for (const auto& g : gaps) {
    plan.frames += g.second - g.first;
    for (int64_t p = g.first; p < g.second; p += kPieceFrames) {
      for (int k = 0; k < stream.channels; ++k)
        plan.pieces.push_back({k, p, std::min(p + kPieceFrames, g.second)});
    }
  }
  plan.state = std::make_unique<std::atomic<int>[]>(plan.pieces.size());
  for (size_t i = 0; i < plan.pieces.size(); ++i) plan.state[i].store(0);
}

namespace {

// Runs piece i of the plan when it is free: true when this call ran it.
bool runPiece(ConditionedStream& stream, const RecordedFrames& raw, ConditioningPlan& plan,
              size_t i) {
  int expected = 0;
  if (!plan.state[i].compare_exchange_strong(expected, 1, std::memory_order_acquire)) return false;
  const ConditioningPiece& p = plan.pieces[i];
  // The stream's rows are sized by the plan and stay put while pieces run:
  // each piece writes its own frames of one row.
  float* out = stream.out[static_cast<size_t>(p.k)].data() + (p.from - stream.start);
  try {
    conditionPiece(stream, raw, p.k, p.from, p.to, out);
  } catch (...) {
    plan.state[i].store(2, std::memory_order_release);  // no waiter is left waiting
    throw;
  }
  plan.state[i].store(2, std::memory_order_release);
  return true;
}

}  // namespace

bool runFreePiece(ConditionedStream& stream, const RecordedFrames& raw, ConditioningPlan& plan) {
  // Each index is taken once; those a stretch ran itself are passed over.
  for (size_t i = plan.nextFree++; i < plan.pieces.size(); i = plan.nextFree++) {
    if (runPiece(stream, raw, plan, i)) return true;
  }
  return false;
}

void conditionWithin(ConditionedStream& stream, const RecordedFrames& raw, ConditioningPlan& plan,
                     int64_t from, int64_t to) {
  std::vector<size_t> waiting;
  for (size_t i = 0; i < plan.pieces.size(); ++i) {
    const ConditioningPiece& p = plan.pieces[i];
    if (p.to <= from || p.from >= to) continue;
    if (!runPiece(stream, raw, plan, i)) waiting.push_back(i);
  }
  for (size_t i : waiting) {
    while (plan.state[i].load(std::memory_order_acquire) != 2) std::this_thread::yield();
  }
}

void commitConditioning(ConditionedStream& stream, ConditioningPlan& plan) {
  if (plan.gaps.empty()) return;
  stream.framesFiltered += plan.frames;
  for (const auto& g : plan.gaps) stream.done.push_back(g);
  std::sort(stream.done.begin(), stream.done.end());
  std::vector<std::pair<int64_t, int64_t>> merged;
  for (const auto& d : stream.done) {
    if (!merged.empty() && d.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, d.second);
    } else {
      merged.push_back(d);
    }
  }
  stream.done = std::move(merged);
  plan.gaps.clear();
}

void conditionFrames(ConditionedStream& stream, const RecordedFrames& raw,
                     const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  ConditioningPlan plan;
  planConditioning(stream, raw, ranges, plan);
  if (plan.gaps.empty()) return;
  const auto task = [&](int i) { runPiece(stream, raw, plan, static_cast<size_t>(i)); };
  // A little work (a listener's block) stays on the caller's thread.
  if (plan.frames < kPieceFrames) {
    for (size_t i = 0; i < plan.pieces.size(); ++i) task(static_cast<int>(i));
  } else {
    runTasks(static_cast<int>(plan.pieces.size()), task);
  }
  commitConditioning(stream, plan);
}

void dropConditionedBefore(ConditionedStream& stream, int64_t frame) {
  const int64_t drop = frame - stream.start;
  if (drop <= 0) return;
  for (int k = 0; k < stream.channels; ++k) {
    std::vector<float>& out = stream.out[static_cast<size_t>(k)];
    out.erase(out.begin(), out.begin() + std::min<int64_t>(drop, static_cast<int64_t>(out.size())));
  }
  stream.start = frame;
  std::vector<std::pair<int64_t, int64_t>> kept;
  for (auto d : stream.done) {
    if (d.second <= frame) continue;
    d.first = std::max(d.first, frame);
    kept.push_back(d);
  }
  stream.done = std::move(kept);
}

void copyConditioned(const ConditionedStream& stream, int k, int64_t from, int64_t count,
                     float* dst) {
  const int64_t lo = std::clamp(stream.start, from, from + count);
  std::fill(dst, dst + (lo - from), 0.0f);
  const std::vector<float>& out = stream.out[static_cast<size_t>(k)];
  const int64_t stored = stream.start + static_cast<int64_t>(out.size());
  const int64_t hi = std::clamp(stored, lo, from + count);
  if (hi > lo) {
    std::memcpy(dst + (lo - from), out.data() + (lo - stream.start),
                static_cast<size_t>(hi - lo) * sizeof(float));
  }
  std::fill(dst + (hi - from), dst + count, 0.0f);
}

}  // namespace tonebeacon
