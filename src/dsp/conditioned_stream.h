// The band conditioning of a long recording, done once and only where it is
// read: the scan asks for the frames a stretch or an edge search reads, and
// each frame is filtered (forwards, then backwards: the zero-phase
// filtering of the receive flow) the first time it is asked for, then kept
// until forgotten. The kernels are those of zeroPhaseTail
// (fast_conditioning.h), every output its own sum in the same order, so a
// conditioned frame is bit for bit what filtering the whole recording at
// once gives it, whatever was asked before: the recording is read with
// zeros before its first frame, and the backward pass starts from a zero
// state after its last.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "dsp/isa.h"

namespace tonebeacon {

// Frames [start, end) of a recording as interleaved 16-bit samples (v /
// 32768), frame f's channel k at data[(f - start) x channels + k]. ended:
// the recording ends at end.
struct RecordedFrames {
  const int16_t* data = nullptr;
  int64_t start = 0;
  int64_t end = 0;
  int32_t channels = 0;
  bool ended = false;
};

struct ConditionedStream {
  int32_t channels = 0;  // the first min(frameChannels, kMaxChannels) are conditioned
  SampleVector h;        // the taps; empty gives zeros
  Isa isa = Isa::kPortable;
  int64_t start = 0;  // frames before it are forgotten; readable
  // out[k][f - start]: channel k's conditioned frame f, for f in done.
  std::array<std::vector<float>, kMaxChannels> out;
  // The conditioned frames: disjoint [from, to) in order, within the kept ones.
  std::vector<std::pair<int64_t, int64_t>> done;
  int64_t framesFiltered = 0;  // frames conditioned so far, all channels counting once; readable
};

// Prepares the conditioning of frameChannels >= 1 interleaved channels
// with taps h (isa must be available).
void beginConditionedStream(ConditionedStream& stream, int32_t frameChannels, const SampleVector& h,
                            Isa isa = bestIsa());

// The taps - 1 frames past a frame that its conditioning reads.
int32_t conditioningReach(const ConditionedStream& stream);

// Conditions the frames of [from, to) not yet conditioned (frames before
// start or from the end of an ended recording on are left out), the work
// spread over the process's workers in pieces of a channel and a stretch
// of frames. raw must hold the frames from from - 2 reach on (or from 0)
// up to to + reach (or up to its end when ended). Throws std::bad_alloc.
void conditionFrames(ConditionedStream& stream, const RecordedFrames& raw, int64_t from,
                     int64_t to);

// conditionFrames for each of the ranges [first, second), in order of
// first, all the work spread at once.
void conditionFrames(ConditionedStream& stream, const RecordedFrames& raw,
                     const std::vector<std::pair<int64_t, int64_t>>& ranges);

// The conditioning of some ranges planned as pieces (a channel and up to
// 8192 frames each) that any threads may run, in any order, while the
// stretches whose pieces are done already read them: the same values as
// conditionFrames gives.
struct ConditioningPiece {
  int k = 0;
  int64_t from = 0, to = 0;
};
struct ConditioningPlan {
  std::vector<ConditioningPiece> pieces;  // in order of from within each gap
  std::vector<std::pair<int64_t, int64_t>> gaps;
  int64_t frames = 0;                         // all channels counting once
  std::unique_ptr<std::atomic<int>[]> state;  // per piece: 0 free, 1 running, 2 done
  std::atomic<size_t> nextFree{0};            // the next piece runFreePiece tries
};

// Plans the conditioning of the frames of ranges (in order of first) not
// yet conditioned, as conditionFrames would do them, and makes room for
// them in the stream; raw as for conditionFrames, and unchanged until
// commitConditioning. Throws std::bad_alloc.
void planConditioning(ConditionedStream& stream, const RecordedFrames& raw,
                      const std::vector<std::pair<int64_t, int64_t>>& ranges,
                      ConditioningPlan& plan);

// Runs the next free piece of the plan: false when none is left free.
bool runFreePiece(ConditionedStream& stream, const RecordedFrames& raw, ConditioningPlan& plan);

// Returns once every piece of the plan that holds a frame of [from, to) is
// done, running those still free itself (any thread, at once with others).
void conditionWithin(ConditionedStream& stream, const RecordedFrames& raw, ConditioningPlan& plan,
                     int64_t from, int64_t to);

// Records the plan's frames as conditioned; every piece must be done.
void commitConditioning(ConditionedStream& stream, ConditioningPlan& plan);

// Forgets the conditioned frames before frame.
void dropConditionedBefore(ConditionedStream& stream, int64_t frame);

// Channel k's conditioned frames [from, from + count) into dst (count
// floats); zeros for frames before start (those before the recording
// among them). Frames from start on must have been conditioned.
void copyConditioned(const ConditionedStream& stream, int k, int64_t from, int64_t count,
                     float* dst);

}  // namespace tonebeacon
