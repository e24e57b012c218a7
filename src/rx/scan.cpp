#include "rx/scan.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dsp/pool.h"
#include "rx/attempts.h"
#include "tonebeacon.h"

namespace tonebeacon {

namespace {

const int16_t* frameAt(const RecordedFrames& raw, int64_t frame) {
  return raw.data + (frame - raw.start) * raw.channels;
}

RecordedFrames keptView(const ScanState& scan, bool ended) {
  return {scan.kept.data(), scan.keptStart, scan.framesSeen, scan.channelCount, ended};
}

// The band energy of frames [from, to) of the recording: per frame, the sum
// over its conditioned channels of the squared conditioned sample. Frames
// outside those kept count as silence (the scan keeps every frame a settled
// edge reads).
std::vector<double> bandEnergy(const ConditionedStream& stream, int64_t from, int64_t to) {
  const int64_t count = to - from;
  std::vector<double> energy(static_cast<size_t>(count), 0.0);
  std::vector<float> samples(static_cast<size_t>(count));
  for (int k = 0; k < stream.channels; ++k) {
    copyConditioned(stream, k, from, count, samples.data());
    for (int64_t t = 0; t < count; ++t) energy[t] += double{samples[t]} * samples[t];
  }
  return energy;
}

// The value below which a fraction of the values lie.
double quantile(std::vector<double> values, double fraction) {
  const size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

// Where the beacon's band energy around an edge of a hit crosses halfway
// between the rest and the beacon. The region [from, to) holds the edge;
// anchor (inside it) is a frame the hit surely covers, and the frames from
// it inwards (after it for the first frame, before it for the last) are the
// beacon's. The energy is summed over one slot centred on each frame, which
// a looping beacon keeps nearly constant. The beacon's level is the median
// of the inward frames' (another beacon beyond the edge, louder or softer,
// does not move it), the rest's the tenth percentile of the outward ones.
// Walks from the anchor outwards (step -1 for the first frame, +1 for the
// last) through the frames above halfway, over dips of up to two slots
// (the tones of a few slots heard weaker), and returns the last frame above
// halfway; returns fallback when the region shows no clear step (the
// beacon less than 1.8 dB above the rest) or the anchor is not above
// halfway.
int64_t bandEdge(ConditionedStream& stream, const RecordedFrames& raw, int32_t slot, int64_t from,
                 int64_t to, int64_t anchor, int step, int64_t fallback) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, raw.end);
  if (to - from <= slot || anchor < from || anchor >= to) return fallback;
  const int64_t half = slot / 2;
  conditionFrames(stream, raw, from - half, to - half + slot);
  const std::vector<double> e = bandEnergy(stream, from - half, to - half + slot);
  // slotEnergy[i]: frames from + i - half .. from + i - half + slot - 1.
  const int64_t n = to - from;
  std::vector<double> slotEnergy(static_cast<size_t>(n));
  double sum = 0.0;
  for (int64_t i = 0; i < slot; ++i) sum += e[i];
  for (int64_t i = 0; i < n; ++i) {
    slotEnergy[i] = sum;
    sum += e[i + slot] - e[i];
  }
  const int64_t a = anchor - from;
  const auto begin = slotEnergy.begin();
  const std::vector<double> inward = step < 0 ? std::vector<double>(begin + a, slotEnergy.end())
                                              : std::vector<double>(begin, begin + a + 1);
  const std::vector<double> outward = step < 0
                                          ? std::vector<double>(begin, begin + a)
                                          : std::vector<double>(begin + a + 1, slotEnergy.end());
  if (outward.empty()) return fallback;
  const double beacon = quantile(inward, 0.9);
  const double rest = quantile(outward, 0.1);
  if (!(beacon >= 1.5 * rest) || !(beacon > 0.0)) return fallback;
  const double halfway = 0.5 * (beacon + rest);
  if (slotEnergy[a] < halfway) return fallback;
  int64_t last = a;
  for (int64_t i = a + step; i >= 0 && i < n; i += step) {
    if (slotEnergy[i] >= halfway) {
      last = i;
    } else if (std::abs(i - last) > 2 * int64_t{slot}) {
      break;
    }
  }
  return from + last;
}

// The regions the edges of a hit are looked for in, from the frames of its
// stretches: a frame the hit surely covers near each edge (the far end of
// its first or last stretch, or its middle when it is short), a beacon
// length outwards and half of one past the anchor inwards.
struct EdgeRegions {
  int64_t startFrom, startTo, startAnchor;
  int64_t endFrom, endTo, endAnchor;
};

EdgeRegions edgeRegions(const ScanHit& hit, int64_t length) {
  const int64_t first = hit.stretchFirst;
  const int64_t last = hit.stretchLast;
  const int64_t middle = first + (last - first) / 2;
  EdgeRegions r{};
  r.startAnchor = std::min(first + length - 1, middle);
  r.startFrom = first - length + 1;
  r.startTo = std::min(r.startAnchor + length / 2, last) + 1;
  r.endAnchor = std::max(last - length + 1, middle);
  r.endFrom = std::max(r.endAnchor - length / 2, first);
  r.endTo = last + length;
  return r;
}

// Frames beyond a region an edge search reads: half a slot, and the filter
// that conditions them (twice its reach: the frames the forward pass reads
// before those the backward pass reads).
int64_t edgeMargin(const ScanState& scan) {
  return scan.slotFrames + 2 * static_cast<int64_t>(scan.taps.size()) + 1;
}

// Refines the edges whose frames have all arrived and whose regions no later
// stretch can change; final: the recording has ended.
void settleHits(ScanState& scan, const RecordedFrames& raw, bool final) {
  const int64_t length = scan.stretchFrames;
  const int64_t margin = edgeMargin(scan);
  const bool usable = scan.taps.size() > 0 && scan.slotFrames >= 2;
  for (ScanHit& hit : scan.hits) {
    // No stretch still to come can touch the hit: the last one starts at
    // framesSeen - length or later.
    // (A regular stretch the gate has not yet measured may start earlier.)
    const bool closed = final || std::min<int64_t>(scan.nextStretch * scan.hopFrames,
                                                   scan.framesSeen - length) > hit.stretchLast + 1;
    const EdgeRegions r = edgeRegions(hit, length);
    if (!hit.startRefined && (closed || hit.stretchLast >= hit.stretchFirst + 2 * length) &&
        (final || r.startTo + margin <= scan.framesSeen)) {
      hit.firstFrame = usable ? bandEdge(scan.conditioned, raw, scan.slotFrames, r.startFrom,
                                         r.startTo, r.startAnchor, -1, hit.stretchFirst)
                              : hit.stretchFirst;
      hit.startRefined = true;
    }
    if (!hit.endRefined && closed && (final || r.endTo + margin <= scan.framesSeen)) {
      hit.lastFrame = usable ? bandEdge(scan.conditioned, raw, scan.slotFrames, r.endFrom, r.endTo,
                                        r.endAnchor, +1, hit.stretchLast)
                             : hit.stretchLast;
      hit.endRefined = true;
    }
  }
}

// The window starts in which the gate must have seen a pilot pair for the
// stretch at start: a window and a slot before it (pilots the cyclic
// stretch joins from its end and start lie there in a looping beacon) to a
// slot past its end (the same pilots one period later).
struct GateRange {
  int64_t from, to;
};

GateRange gateRange(const ScanState& scan, int64_t start) {
  const int64_t slot = scan.slotFrames;
  return {start - scan.gate.windowFrames - slot, start + scan.stretchFrames + slot};
}

bool samePayload(const StretchResult& a, const StretchResult& b) {
  return std::memcmp(a.payload, b.payload, sizeof a.payload) == 0;
}

// A stretch nothing decoded: frames [start, start + length).
StretchResult undecoded(int64_t start, int64_t length) {
  StretchResult r;
  std::memset(r.payload, 0, sizeof r.payload);
  r.firstFrame = start;
  r.lastFrame = start + length - 1;
  return r;
}

// The regular stretch at start: from the conditioned recording (shared), or
// through the whole receive flow on its own frames.
// further: the attempts after the first pass run too where it fails.
StretchResult decodeRegular(const ScanState& scan, const RecordedFrames& raw, int64_t start,
                            bool further) {
  const int32_t n = scan.stretchFrames;
  ReceiveParams params = scan.params;
  params.furtherAttempts = further;
  if (!scan.shared) {
    return decodeStretch(frameAt(raw, start), n, start, scan.channelCount, scan.sampleRate, params);
  }
  std::vector<float> rows;
  return decodeConditionedStretch(scan.conditioned, start, n, scan.channelCount, scan.sampleRate,
                                  params, rows);
}

// The memory the stretches decoded at once may hold, bytes.
constexpr int64_t kDecodeMemory = int64_t{16} << 20;

// Decodes the stretches that start at starts into results[i], as tasks on
// the process's workers; those the gate holds back (gated, and no pilot
// pair in their range) stay undecoded, counted in gated when given.
// Returns how many the receive flow ran on.
int64_t decodeStarts(ScanState& scan, const RecordedFrames& raw, const std::vector<int64_t>& starts,
                     StretchResult* results, int64_t* gated) {
  std::vector<size_t> open;
  // Read before the runners start: the gate is fed beside them.
  std::vector<char> further(starts.size(), 1);
  for (size_t i = 0; i < starts.size(); ++i) {
    results[i] = undecoded(starts[i], scan.stretchFrames);
    if (scan.gated) {
      const GateRange range = gateRange(scan, starts[i]);
      const float score = gateScore(scan.gate, range.from, range.to);
      if (score < 1.0f) {
        if (gated != nullptr) ++*gated;
        continue;
      }
      further[i] = score >= scan.furtherScore;
    }
    open.push_back(i);
  }
  // Every frame the stretches read is conditioned as they run: each
  // stretch waits only for the pieces of its own frames (running those
  // still free itself), and the threads a decode does not take run the
  // pieces of the stretches after it.
  ConditioningPlan plan;
  const int64_t extra = rx::longerStretchExtra(scan.stretchFrames);
  if (scan.shared) {
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (size_t i : open) ranges.emplace_back(starts[i] - extra, starts[i] + scan.stretchFrames);
    std::sort(ranges.begin(), ranges.end());
    planConditioning(scan.conditioned, raw, ranges, plan);
  }
  // At most as many decode at once as the memory they hold while they
  // decode allows: about sixteen floats per sample of the stretch (its
  // channels doubled, the search, the further attempts' copies), within
  // kDecodeMemory whatever the threads. The runners take the stretches one
  // after another, so that none waits for a batch to end.
  const int decodesAtOnce = static_cast<int>(std::min<int64_t>(
      {scanDecodesAtOnce(scan), threadLimit(), static_cast<int64_t>(open.size())}));
  const int runners = static_cast<int>(
      std::min<int64_t>(threadLimit(), static_cast<int64_t>(open.size() + plan.pieces.size())));
  std::atomic<size_t> next{0};
  std::atomic<int> decoding{0};
  const auto runner = [&](int) {
    for (;;) {
      int now = decoding.load();
      while (now < decodesAtOnce && !decoding.compare_exchange_weak(now, now + 1)) {
      }
      if (now < decodesAtOnce) {
        const size_t d = next++;
        if (d < open.size()) {
          struct Release {
            std::atomic<int>& count;
            ~Release() { --count; }
          } release{decoding};
          const size_t i = open[d];
          if (scan.shared) {
            conditionWithin(scan.conditioned, raw, plan, starts[i] - extra,
                            starts[i] + scan.stretchFrames);
          }
          results[i] = decodeRegular(scan, raw, starts[i], further[i] != 0);
          continue;
        }
        --decoding;
      }
      // No decode to take up: the pieces of those to come.
      if (!(scan.shared && runFreePiece(scan.conditioned, raw, plan))) break;
    }
  };
  if (scan.alongside && runners > 0) {
    const std::function<void()> alongside = std::move(scan.alongside);
    scan.alongside = nullptr;
    runTasks(runners, runner, alongside);
  } else {
    runTasks(runners, runner);
  }
  if (scan.shared) commitConditioning(scan.conditioned, plan);
  return static_cast<int64_t>(open.size());
}

// decodeStarts for the regular stretches of the indices, into
// results[index - base].
void decodeRegulars(ScanState& scan, const RecordedFrames& raw, const std::vector<int64_t>& indices,
                    int64_t base, std::vector<StretchResult>& results) {
  std::vector<int64_t> starts;
  for (int64_t i : indices) starts.push_back(i * scan.hopFrames);
  std::vector<StretchResult> decoded(starts.size());
  decodeStarts(scan, raw, starts, decoded.data(), &scan.stretchesGated);
  for (size_t d = 0; d < indices.size(); ++d)
    results[static_cast<size_t>(indices[d] - base)] = decoded[d];
}

void mergeInOrder(ScanState& scan, const StretchResult& stretch) {
  mergeStretch(scan.hits, stretch);
  ++scan.stretchCount;
  scan.lastStart = stretch.firstFrame;
}

constexpr int64_t kAnchorStep = 4;

// The gate score a half-hop stretch needs (1 passes): a beacon heard whole
// scores far above it, the noise the gate lets through seldom does.
constexpr float kHalfStretchScore = 2.0f;

// The stretch between two anchors taken from them when both decoded the
// same code: true, with it written into r.
bool impliedByAnchors(const ScanState& scan, const StretchResult& ra, const StretchResult& rb,
                      int64_t i, StretchResult& r) {
  if (!ra.decoded || !rb.decoded || !samePayload(ra, rb)) return false;
  r = ra;
  r.firstFrame = i * scan.hopFrames;
  r.lastFrame = r.firstFrame + scan.stretchFrames - 1;
  r.speed = 0.5f * (ra.speed + rb.speed);
  return true;
}

// Where two neighbouring stretches may both fail (and the gate sees a
// pilot pair there), the stretch half a hop after the first: a beacon
// heard for one period only is held whole by neither when it starts near
// the middle of a hop. On the gate's evidence whether or not it holds back
// the regular stretches: the scan that decodes them all hears no more here.
bool halfStretchWanted(const ScanState& scan, int64_t i) {
  const GateRange range = gateRange(scan, i * scan.hopFrames + scan.hopFrames / 2);
  return gateScore(scan.gate, range.from, range.to) >= kHalfStretchScore;
}

// Merges the stretches [base, end) in order, each half-hop stretch after
// the regular one it follows (halfAfter[h] for halves[h]).
void mergeTaken(ScanState& scan, int64_t base, int64_t end,
                const std::vector<StretchResult>& results, const std::vector<int64_t>& halfAfter,
                const std::vector<StretchResult>& halves) {
  size_t h = 0;
  for (int64_t i = base; i < end; ++i) {
    mergeInOrder(scan, results[static_cast<size_t>(i - base)]);
    for (; h < halves.size() && halfAfter[h] == i; ++h) mergeStretch(scan.hits, halves[h]);
  }
}

// The stretches [base, end) (and the anchor at last when it is one) taken
// up in turn: the anchors decoded first, then the stretches between two
// anchors that did not both decode the same code, then the half-hop
// stretches between two that failed; nothing is decoded that is not used.
void takeInTurn(ScanState& scan, const RecordedFrames& raw, int64_t base, int64_t end, int64_t last,
                std::vector<StretchResult>& results) {
  std::vector<int64_t> anchors, between;
  if (scan.shared) {
    for (int64_t a = base; a <= std::min(end, last); ++a) {
      if (a % kAnchorStep != 0) continue;
      if (a == base && scan.anchorKnown) {
        results[0] = scan.anchor;
      } else {
        anchors.push_back(a);
      }
    }
    decodeRegulars(scan, raw, anchors, base, results);
  }
  for (int64_t i = base; i < end; ++i) {
    if (scan.shared && i % kAnchorStep == 0) continue;
    const int64_t a = i - i % kAnchorStep;
    const int64_t b = a + kAnchorStep;
    if (scan.shared && a >= base && b <= last &&
        impliedByAnchors(scan, results[static_cast<size_t>(a - base)],
                         results[static_cast<size_t>(b - base)], i,
                         results[static_cast<size_t>(i - base)])) {
      ++scan.stretchesImplied;
      continue;
    }
    between.push_back(i);
  }
  decodeRegulars(scan, raw, between, base, results);
  std::vector<int64_t> halfStarts;
  std::vector<int64_t> halfAfter;  // the regular stretch each follows
  if (scan.shared) {
    for (int64_t i = base; i < end; ++i) {
      if (i + 1 > last) break;
      if (results[static_cast<size_t>(i - base)].decoded ||
          results[static_cast<size_t>(i + 1 - base)].decoded)
        continue;
      if (!halfStretchWanted(scan, i)) continue;
      halfStarts.push_back(i * scan.hopFrames + scan.hopFrames / 2);
      halfAfter.push_back(i);
    }
  }
  std::vector<StretchResult> halves(halfStarts.size());
  scan.stretchesBetween += decodeStarts(scan, raw, halfStarts, halves.data(), nullptr);
  mergeTaken(scan, base, end, results, halfAfter, halves);
}

// Whether the next stretches are decoded at once rather than in turn: with
// more than one thread, where the last anchor taken heard nothing (a
// beacon's stretches mostly follow from their anchors, noise's are all
// decoded either way).
bool speculates(const ScanState& scan) {
  return threadLimit() > 1 && !(scan.anchorKnown && scan.anchor.decoded);
}

// takeInTurn's stretches decoded in one batch, so that the threads are not
// left waiting between the anchors, the stretches between them and the
// half-hop ones: every stretch takeInTurn might decode (each regular one
// but the anchor known, each half-hop one the gate asks for) is decoded at
// once, and those it would not decode (taken from their anchors, or a
// half-hop one beside a stretch that decoded) are thrown away, counted in
// stretchesSpeculated. Every result kept is the one takeInTurn gives: the
// same hits and counts.
void takeAtOnce(ScanState& scan, const RecordedFrames& raw, int64_t base, int64_t end, int64_t last,
                std::vector<StretchResult>& results) {
  const bool known = scan.anchorKnown;
  if (known) results[0] = scan.anchor;
  std::vector<int64_t> starts;
  std::vector<int64_t> regulars;  // the regular stretches among starts, in order
  for (int64_t i = known ? base + 1 : base; i <= std::min(end, last); ++i) {
    if (i == end && i % kAnchorStep != 0) break;  // only the anchor past end is taken
    starts.push_back(i * scan.hopFrames);
    regulars.push_back(i);
  }
  std::vector<int64_t> halfAfter;
  for (int64_t i = base; i < end && i + 1 <= last; ++i) {
    if (!halfStretchWanted(scan, i)) continue;
    starts.push_back(i * scan.hopFrames + scan.hopFrames / 2);
    halfAfter.push_back(i);
  }
  std::vector<StretchResult> decoded(starts.size());
  decodeStarts(scan, raw, starts, decoded.data(), nullptr);
  for (size_t d = 0; d < regulars.size(); ++d)
    results[static_cast<size_t>(regulars[d] - base)] = decoded[d];
  // What takeInTurn counts and keeps.
  auto gatedAt = [&](int64_t i) {
    const GateRange range = gateRange(scan, i * scan.hopFrames);
    return scan.gated && !gateOpen(scan.gate, range.from, range.to);
  };
  for (int64_t i : regulars) {
    if (i % kAnchorStep != 0) continue;
    if (gatedAt(i)) ++scan.stretchesGated;
  }
  for (int64_t i = base; i < end; ++i) {
    if (i % kAnchorStep == 0) continue;
    const int64_t a = i - i % kAnchorStep;
    const int64_t b = a + kAnchorStep;
    StretchResult implied;
    if (a >= base && b <= last &&
        impliedByAnchors(scan, results[static_cast<size_t>(a - base)],
                         results[static_cast<size_t>(b - base)], i, implied)) {
      if (!gatedAt(i)) ++scan.stretchesSpeculated;
      results[static_cast<size_t>(i - base)] = implied;
      ++scan.stretchesImplied;
      continue;
    }
    if (gatedAt(i)) ++scan.stretchesGated;
  }
  std::vector<int64_t> keptAfter;
  std::vector<StretchResult> halves;
  for (size_t h = 0; h < halfAfter.size(); ++h) {
    const int64_t i = halfAfter[h];
    const StretchResult& half = decoded[regulars.size() + h];
    if (results[static_cast<size_t>(i - base)].decoded ||
        results[static_cast<size_t>(i + 1 - base)].decoded) {
      ++scan.stretchesSpeculated;
      continue;
    }
    keptAfter.push_back(i);
    halves.push_back(half);
    ++scan.stretchesBetween;
  }
  mergeTaken(scan, base, end, results, keptAfter, halves);
}

// Takes up the regular stretches the frames seen complete (their frames
// conditioned; gated: their gate range measured; or every complete one once
// the recording has ended), then settles hits. Shared, the stretches are
// taken up to the last anchor complete (all of them once the recording has
// ended): the anchors first, then the stretches between two anchors that did
// not both decode the same code.
void processFrames(ScanState& scan, bool ended, const RecordedFrames& raw) {
  const int64_t measured = gateMeasuredBefore(scan.gate);
  // A stretch is conditioned once the frames its last frame's conditioning
  // reads have arrived.
  const int64_t reach = conditioningReach(scan.conditioned);
  const int64_t limit = scan.shared && !ended ? scan.framesSeen - reach : scan.framesSeen;
  auto complete = [&](int64_t i) {
    const int64_t start = i * scan.hopFrames;
    if (start + scan.stretchFrames > limit) return false;
    return ended || gateRange(scan, start).to <= measured;
  };
  const int64_t base = scan.nextStretch;
  int64_t last = base - 1;
  while (complete(last + 1)) ++last;
  // Stretches [base, end) are merged now.
  int64_t end = last + 1;
  if (scan.shared && !ended) end = std::max(base, last - last % kAnchorStep);
  if (last >= base && end > base) {
    std::vector<StretchResult> results(static_cast<size_t>(last - base + 1));
    if (scan.shared && speculates(scan)) {
      takeAtOnce(scan, raw, base, end, last, results);
    } else {
      takeInTurn(scan, raw, base, end, last, results);
    }
    scan.anchorKnown = scan.shared && end <= last;
    if (scan.anchorKnown) scan.anchor = results[static_cast<size_t>(end - base)];
    scan.nextStretch = end;
  }
  if (!ended) settleHits(scan, raw, false);
}

// The first frame the scan may still read.
int64_t firstNeededFrame(const ScanState& scan) {
  const int64_t length = scan.stretchFrames;
  const int64_t margin = edgeMargin(scan);
  // A hit the next stretch starts looks for its first frame a beacon length
  // before that stretch.
  int64_t needed =
      std::min(scan.nextStretch * scan.hopFrames, scan.framesSeen - length) - length - margin;
  for (const ScanHit& hit : scan.hits) {
    // Region starts only move later as a hit grows.
    const EdgeRegions r = edgeRegions(hit, length);
    if (!hit.startRefined) needed = std::min(needed, r.startFrom - margin);
    if (!hit.endRefined) needed = std::min(needed, r.endFrom - margin);
  }
  return std::max<int64_t>(needed, 0);
}

void finishFrames(ScanState& scan, const RecordedFrames& raw, std::vector<ScanHit>& hits) {
  processFrames(scan, true, raw);
  const int64_t length = scan.stretchFrames;
  if (scan.framesSeen > 0 && (scan.lastStart < 0 || scan.lastStart + length < scan.framesSeen)) {
    // The stretch that ends at the last frame, or the whole short recording,
    // through the whole receive flow on its own frames: what
    // DecodeBeaconBuffer decodes of the end of the recording.
    const int64_t start = std::max<int64_t>(scan.framesSeen - length, 0);
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(length, scan.framesSeen - start));
    mergeInOrder(scan, decodeStretch(frameAt(raw, start), count, start, scan.channelCount,
                                     scan.sampleRate, scan.params));
  }
  settleHits(scan, raw, true);
  scan.finished = true;
  for (ScanHit& hit : scan.hits) {
    if (hit.firstFrame > hit.lastFrame) {
      hit.firstFrame = hit.stretchFirst;
      hit.lastFrame = hit.stretchLast;
    }
  }
  std::stable_sort(scan.hits.begin(), scan.hits.end(),
                   [](const ScanHit& a, const ScanHit& b) { return a.firstFrame < b.firstFrame; });
  dropMisreadings(scan.hits, scan.hopFrames);
  splitHandOvers(scan.hits, scan.stretchFrames);
  hits = scan.hits;
}

// Forgets the frames and conditioned samples no stretch or edge will read
// again, a beacon length at a time.
void dropUnneeded(ScanState& scan) {
  const int64_t needed = firstNeededFrame(scan);
  if (needed - scan.conditioned.start >= scan.stretchFrames)
    dropConditionedBefore(scan.conditioned, needed);
  // The frames conditioning still reads, and the stretch that ends the
  // recording.
  const int64_t reach = conditioningReach(scan.conditioned);
  const int64_t rawNeeded = std::max<int64_t>(
      std::min<int64_t>(needed - 2 * reach, scan.framesSeen - scan.stretchFrames), 0);
  if (!scan.kept.empty() && rawNeeded - scan.keptStart >= scan.stretchFrames) {
    scan.kept.erase(scan.kept.begin(),
                    scan.kept.begin() + (rawNeeded - scan.keptStart) * scan.channelCount);
    scan.keptStart = rawNeeded;
  }
}

}  // namespace

int32_t scanDecodesAtOnce(const ScanState& scan) {
  const int64_t perDecode = 16 * int64_t{std::max(scan.stretchFrames, 1)} *
                            std::max(scan.conditioned.channels, 1) * int64_t{sizeof(float)};
  return static_cast<int32_t>(std::clamp<int64_t>(kDecodeMemory / perDecode, 1, 64));
}

namespace {

// The stretch r as the receive flow run by flow(out) decodes it.
template <class Flow>
StretchResult decodedBy(StretchResult r, Flow flow) {
  unsigned char decodeFailed = 1;
  ReceiveOutputs out;
  out.payload = r.payload;
  out.decodeFailed = &decodeFailed;
  out.speed = &r.speed;
  r.result = flow(out);
  r.decoded = r.result == kResultOk && decodeFailed == 0;
  return r;
}

}  // namespace

StretchResult decodeStretch(const int16_t* frames, int32_t length, int64_t firstFrame,
                            int32_t channelCount, int32_t sampleRate, const ReceiveParams& params) {
  return decodedBy(undecoded(firstFrame, length), [&](ReceiveOutputs& out) {
    return runReceiveFlowOnSamples(frames, length, channelCount, sampleRate, params, out);
  });
}

StretchResult decodeConditionedStretch(const ConditionedStream& stream, int64_t start, int32_t n,
                                       int32_t channelCount, int32_t sampleRate,
                                       const ReceiveParams& params, std::vector<float>& samples) {
  const int32_t extra = rx::longerStretchExtra(n);
  const size_t row = static_cast<size_t>(n) + static_cast<size_t>(extra);
  samples.resize(row * static_cast<size_t>(stream.channels));  // every value written before read
  const float* channels[kMaxChannels] = {};
  const float* before[kMaxChannels] = {};
  for (int k = 0; k < stream.channels; ++k) {
    float* at = samples.data() + row * static_cast<size_t>(k);
    copyConditioned(stream, k, start - extra, n + extra, at);
    before[k] = at;
    channels[k] = at + extra;
  }
  return decodedBy(undecoded(start, n), [&](ReceiveOutputs& out) {
    return runReceiveFlowOnConditioned(channels, before, channelCount, sampleRate, params, out);
  });
}

void mergeStretch(std::vector<ScanHit>& hits, const StretchResult& stretch) {
  if (!stretch.decoded) return;
  for (auto hit = hits.rbegin(); hit != hits.rend(); ++hit) {
    if (std::memcmp(hit->payload, stretch.payload, sizeof hit->payload) != 0) continue;
    if (stretch.firstFrame > hit->stretchLast + 1) break;
    hit->stretchLast = std::max(hit->stretchLast, stretch.lastFrame);
    hit->lastFrame = hit->stretchLast;
    hit->speedSum += stretch.speed;
    ++hit->stretches;
    return;
  }
  ScanHit hit;
  std::memcpy(hit.payload, stretch.payload, sizeof hit.payload);
  hit.firstFrame = hit.stretchFirst = stretch.firstFrame;
  hit.lastFrame = hit.stretchLast = stretch.lastFrame;
  hit.speedSum = stretch.speed;
  hit.stretches = 1;
  hits.push_back(hit);
}

void dropMisreadings(std::vector<ScanHit>& hits, int64_t hopFrames) {
  std::vector<bool> misread(hits.size(), false);
  for (size_t i = 0; i < hits.size(); ++i) {
    for (size_t j = 0; j < hits.size() && !misread[i]; ++j) {
      if (i == j || std::memcmp(hits[i].payload, hits[j].payload, sizeof hits[i].payload) == 0)
        continue;
      const bool inside = hits[i].firstFrame >= hits[j].firstFrame - hopFrames &&
                          hits[i].lastFrame <= hits[j].lastFrame + hopFrames;
      misread[i] = inside && 3 * int64_t{hits[i].stretches} < hits[j].stretches;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (!misread[i]) hits[kept++] = hits[i];
  }
  hits.resize(kept);
}

void splitHandOvers(std::vector<ScanHit>& hits, int64_t beaconFrames) {
  for (size_t i = 1; i < hits.size(); ++i) {
    ScanHit& before = hits[i - 1];
    ScanHit& after = hits[i];
    if (std::memcmp(before.payload, after.payload, sizeof before.payload) == 0) continue;
    const int64_t overlap = before.lastFrame - after.firstFrame + 1;
    if (overlap <= 0 || overlap >= beaconFrames || after.lastFrame <= before.lastFrame) continue;
    const int64_t middle = after.firstFrame + overlap / 2;
    if (middle <= before.firstFrame) continue;
    before.lastFrame = middle - 1;
    after.firstFrame = middle;
  }
}

int beginScan(ScanState& scan, int32_t channelCount, int32_t sampleRate,
              const ReceiveParams& params) {
  scan = ScanState{};
  BeaconCodec codec;
  constructCodec(codec, params.mode);
  codec.payloadBits = params.payloadBits;
  codec.sampleRate = sampleRate;
  if (channelCount < 1 || !isCodecSupported(codec)) {
    releaseCodec(codec);
    return kResultInvalidArgument;
  }
  scan.channelCount = channelCount;
  scan.sampleRate = sampleRate;
  scan.params = params;
  scan.stretchFrames = std::max<int32_t>(fittedLength(codec), 1);
  scan.hopFrames = std::max<int32_t>(scan.stretchFrames / 4, 1);
  scan.slotFrames = static_cast<int32_t>(
      (codec.symbolSeconds + codec.guardSeconds) * static_cast<float>(sampleRate) + 0.5f);
  scan.taps = conditioningTaps(codec);
  releaseCodec(codec);
  beginConditionedStream(scan.conditioned, channelCount, scan.taps);
  const int result = beginPilotGate(scan.gate, channelCount, sampleRate, params);
  scan.gate.wideFloor = true;
  return result;
}

void feedScan(ScanState& scan, const int16_t* frames, int64_t count) {
  if (count <= 0 || scan.finished) return;
  scan.kept.insert(scan.kept.end(), frames, frames + count * scan.channelCount);
  scan.framesSeen += count;
  if (!scan.gateAlongside) {
    feedPilotGate(scan.gate, frames, count);
    processFrames(scan, false, keptView(scan, false));
  } else {
    // The frames just kept, which nothing else moves while the stretches
    // decode.
    const int16_t* fed = scan.kept.data() + (scan.kept.size() - count * scan.channelCount);
    scan.alongside = [&scan, fed, count] { feedPilotGate(scan.gate, fed, count); };
    processFrames(scan, false, keptView(scan, false));
    if (scan.alongside) {  // no stretch decoded
      const std::function<void()> alongside = std::move(scan.alongside);
      scan.alongside = nullptr;
      alongside();
    }
  }
  dropGateBefore(scan.gate, gateRange(scan, scan.nextStretch * scan.hopFrames).from);
  dropUnneeded(scan);
}

void finishScan(ScanState& scan, std::vector<ScanHit>& hits) {
  if (scan.finished) {
    hits = scan.hits;
    return;
  }
  finishFrames(scan, keptView(scan, true), hits);
}

const int16_t* scanTail(const ScanState& scan, int32_t& frameCount) {
  const int64_t count = std::min<int64_t>(scan.stretchFrames, scan.framesSeen);
  frameCount = static_cast<int32_t>(count);
  if (count <= 0 || scan.kept.empty()) return nullptr;
  return scan.kept.data() + (scan.framesSeen - count - scan.keptStart) * scan.channelCount;
}

int scanRecording(const int16_t* frames, int64_t frameCount, int32_t channelCount,
                  int32_t sampleRate, const ReceiveParams& params, std::vector<ScanHit>& hits,
                  ScanState* state, bool gated) {
  hits.clear();
  if (frames == nullptr || frameCount <= 0 || channelCount < 1) return kResultNoAudio;
  ScanState local;
  ScanState& scan = state != nullptr ? *state : local;
  const int result = beginScan(scan, channelCount, sampleRate, params);
  if (result != kResultOk) return result;
  scan.gated = gated;
  // The caller's frames are read in place; conditioned a few beacon lengths
  // at a time (two for each thread, at least eight: a block's stretches are
  // decoded together), so that memory stays with the beacon length.
  const int64_t lengths = std::max(8, 2 * threadLimit());
  const int64_t block = std::max<int64_t>(lengths * scan.stretchFrames, 1 << 16);
  // The gate measures a block ahead: the next block's frames are fed to it
  // while this block's first stretches decode (it is read only before and
  // after they run).
  auto feedGate = [&](int64_t at) {
    if (at < frameCount)
      feedPilotGate(scan.gate, frames + at * channelCount, std::min(block, frameCount - at));
  };
  feedGate(0);
  for (int64_t at = 0; at < frameCount; at += block) {
    scan.framesSeen += std::min(block, frameCount - at);
    scan.alongside = [&feedGate, at, block] { feedGate(at + block); };
    processFrames(scan, false, {frames, 0, scan.framesSeen, channelCount, false});
    // No stretch decoded: the gate's frames are fed here.
    if (scan.alongside) {
      const std::function<void()> alongside = std::move(scan.alongside);
      scan.alongside = nullptr;
      alongside();
    }
    const int64_t needed = firstNeededFrame(scan);
    if (needed - scan.conditioned.start >= scan.stretchFrames)
      dropConditionedBefore(scan.conditioned, needed);
  }
  finishFrames(scan, {frames, 0, frameCount, channelCount, true}, hits);
  return kResultOk;
}

}  // namespace tonebeacon
