#include "rx/any_listener.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "tonebeacon.h"

namespace tonebeacon {

namespace {

// Frames taken into the ring and the gates at a time, so that the ring
// stays bounded whatever the blocks fed.
constexpr int64_t kStepFrames = 4096;

int64_t alignDown(int64_t frame, int64_t grid) {
  if (frame <= 0) return 0;
  return frame / grid * grid;
}

// How far before a pass of a gate a window reaches back, and how far after
// it the window ends.
int64_t reachBefore(const AnyListener::Gate& g) {
  return g.longestFrames + g.slotFrames;
}
int64_t reachAfter(const AnyListener::Gate& g) {
  return g.longestFrames + 3 * g.slotFrames + g.gate.windowFrames;
}

bool sameBeacon(const AnyHit& a, const AnyHit& b, int64_t gap) {
  return a.payloadBits == b.payloadBits && a.mode == b.mode &&
         std::memcmp(a.hit.payload, b.hit.payload, sizeof a.hit.payload) == 0 &&
         a.hit.firstFrame <= b.hit.lastFrame + gap && b.hit.firstFrame <= a.hit.lastFrame + gap;
}

// The frames every gate has scored every window start before.
int64_t measuredBefore(const AnyListener& l) {
  int64_t measured = l.framesSeen;
  for (const AnyListener::Gate& g : l.gates)
    measured = std::min(measured, gateMeasuredBefore(g.gate));
  return measured;
}

// Searches frames [from, to) of the stream and hands out or holds its
// hits. forced: the window was cut at its longest, the beacons at its end
// may go on.
void searchWindow(AnyListener& l, int64_t from, int64_t to, bool forced,
                  std::vector<AnyHit>& completed) {
  if (to <= from) return;
  const int32_t used = l.usedChannels;
  const int16_t* frames = l.ring.data() + (from - l.ringStart + l.ringOffset) * used;
  // Each mode's events as anySearch's own gates would find them in the
  // window: the strongest start of each run of passing window starts that
  // lie a slot past its first frame and whose symbol window ends in it.
  std::vector<std::vector<int64_t>> events(8);
  for (const AnyListener::Gate& g : l.gates) {
    const int64_t block = g.gate.blockFrames;
    std::vector<int64_t>& out = events[static_cast<size_t>(g.mode)];
    float best = 0.0f;
    int64_t at = -1;
    const int64_t first = std::max((from + g.slotFrames + block - 1) / block, g.historyStart);
    const int64_t last = (to - g.gate.windowFrames) / block;  // inclusive
    for (int64_t b = first; b <= last + 1; ++b) {
      const int64_t i = b - g.historyStart;
      const bool inside = b <= last && i < static_cast<int64_t>(g.history.size());
      const float score = inside ? g.history[static_cast<size_t>(i)] : 0.0f;
      if (score >= 1.0f) {
        if (score > best) {
          best = score;
          at = b * block - from;
        }
      } else if (at >= 0) {
        out.push_back(at);
        best = 0.0f;
        at = -1;
      }
    }
  }
  AnySearchParams params = l.params;
  params.gateEvents = &events;
  std::vector<AnyHit> hits;
  AnySearchStats searched;
  if (anySearch(frames, to - from, used, l.sampleRate, params, hits, &searched) != kResultOk)
    return;
  l.stats.stretchesDecoded += searched.stretchesDecoded;
  ++l.stats.searches;
  l.stats.framesSearched += to - from;
  const int64_t gap = l.grid + 1;
  for (AnyHit& h : hits) {
    h.hit.firstFrame += from;
    h.hit.lastFrame += from;
    h.hit.stretchFirst += from;
    h.hit.stretchLast += from;
    bool met = false;
    for (AnyListener::Held& k : l.held) {
      if (!sameBeacon(k.hit, h, gap)) continue;
      ScanHit& a = k.hit.hit;
      a.firstFrame = std::min(a.firstFrame, h.hit.firstFrame);
      a.stretchFirst = std::min(a.stretchFirst, h.hit.stretchFirst);
      if (h.hit.lastFrame > a.lastFrame) {
        a.lastFrame = h.hit.lastFrame;
        a.stretchLast = std::max(a.stretchLast, h.hit.stretchLast);
      }
      // The stretches of both windows (an overlap counted twice): their mean speed.
      a.stretches += h.hit.stretches;
      a.speedSum += h.hit.speedSum;
      k.hit.margin = std::max(k.hit.margin, h.margin);
      met = true;
      break;
    }
    if (!met) l.held.push_back({h, false});
  }
  // A hit within a quarter of the longest beacon of a forced window's end
  // may go on in the next window.
  const int64_t reach = l.longestFrames / 4;
  std::vector<AnyHit> now;
  for (AnyListener::Held& k : l.held) {
    if (k.handedOut) continue;
    if (forced && k.hit.hit.lastFrame + reach >= to) continue;
    k.handedOut = true;
    now.push_back(k.hit);
  }
  std::stable_sort(now.begin(), now.end(), [](const AnyHit& a, const AnyHit& b) {
    return a.hit.firstFrame < b.hit.firstFrame;
  });
  completed.insert(completed.end(), now.begin(), now.end());
  l.hitsHandedOut += static_cast<int64_t>(now.size());
}

// Whether a pass of the gate's mode at frame `at` ends two periods of a
// beacon looping: passes of the same mode in the pending window one and two
// beacon lengths of the mode before it (give or take half a slot and a
// block). One earlier pass a length back is not enough: a beacon's data
// passes the gates now and then, and with eight lengths one of them often
// fits two such passes.
bool loopsBack(const AnyListener& l, const AnyListener::Gate& g, int64_t at) {
  const int64_t slack = g.slotFrames / 2 + g.gate.blockFrames;
  auto passedAt = [&](int64_t frame) {
    for (const AnyListener::Pass& q : l.passes) {
      if (q.mode == g.mode && q.at >= l.windowStart && q.at < at &&
          std::llabs(q.at - frame) <= slack)
        return true;
    }
    return false;
  };
  for (const int64_t length : g.lengthFrames) {
    if (passedAt(at - length) && passedAt(at - 2 * length)) return true;
  }
  return false;
}

bool anyOpen(const AnyListener& l) {
  return std::any_of(l.held.begin(), l.held.end(),
                     [](const AnyListener::Held& k) { return !k.handedOut; });
}

// Searches the windows that every pass before frame `known` settles.
void searchSettled(AnyListener& l, int64_t known, std::vector<AnyHit>& completed) {
  while (l.windowStart >= 0) {
    const int64_t longest = l.windowStart + l.windowFrames;
    // The early search of a window whose pilots passed again a beacon or
    // more after its first pass (a beacon looping): the first beacon is
    // heard a slot after the second one's pilots.
    if (l.earlyEnd >= 0 && l.earlyEnd < std::min(l.windowEnd, longest)) {
      if (known < l.earlyEnd) return;
      searchWindow(l, l.windowStart, l.earlyEnd, true, completed);
      l.earlyEnd = -1;
      continue;
    }
    if (l.windowEnd > longest) {
      if (known < longest) return;
      searchWindow(l, l.windowStart, longest, true, completed);
      l.windowStart = std::max(alignDown(longest - l.overlapFrames, l.grid), l.windowStart + 1);
      continue;
    }
    if (known < l.windowEnd) return;
    searchWindow(l, l.windowStart, l.windowEnd, false, completed);
    l.windowStart = -1;
    l.earlyEnd = -1;
  }
}

// Looks at every window start the gates have all scored, in order: each
// pass opens a window or widens the pending one; windows are searched as
// soon as nothing before them can change them.
void followGates(AnyListener& l, std::vector<AnyHit>& completed) {
  const int64_t known = measuredBefore(l);
  struct Pass {
    int64_t at;
    size_t gate;
  };
  std::vector<Pass> passes;  // the new ones
  for (size_t i = 0; i < l.gates.size(); ++i) {
    AnyListener::Gate& g = l.gates[i];
    const PilotGate& gate = g.gate;
    const int64_t block = gate.blockFrames;
    for (int64_t b = std::max(gate.scoreStart, (g.scanned + block - 1) / block);
         b * block < known && b - gate.scoreStart < static_cast<int64_t>(gate.scores.size()); ++b) {
      const float score = gate.scores[static_cast<size_t>(b - gate.scoreStart)];
      // Positions are looked at once each, in order (after a gap, afresh).
      if (g.history.empty() || b != g.historyStart + static_cast<int64_t>(g.history.size())) {
        g.history.clear();
        g.historyStart = b;
      }
      g.history.push_back(score);
      if (score >= 1.0f) passes.push_back({b * block, i});
    }
    g.scanned = std::max(g.scanned, known);
    dropGateBefore(g.gate, g.scanned);
  }
  std::stable_sort(passes.begin(), passes.end(),
                   [](const Pass& a, const Pass& b) { return a.at < b.at; });
  l.stats.gatePasses += static_cast<int64_t>(passes.size());
  for (const Pass& p : passes) {
    searchSettled(l, p.at, completed);
    const AnyListener::Gate& g = l.gates[p.gate];
    l.passes.push_back({p.at, g.mode});  // loopsBack reads the earlier ones
    if (l.windowStart < 0) {
      l.windowStart = std::max(alignDown(p.at - reachBefore(g), l.grid), l.ringStart);
      l.windowEnd = 0;
      for (AnyListener::Gate& each : l.gates) each.lastEarly = p.at - each.longestFrames;
    }
    if (l.earlyEnd < 0 && !isAudibleMode(g.mode) && p.at - g.lastEarly >= g.longestFrames &&
        !anyOpen(l) && loopsBack(l, g, p.at)) {
      // The pilots of a beacon looping: searched early, at most once a
      // longest beacon of the mode, until a beacon is heard.
      l.earlyEnd = p.at + 3 * g.slotFrames + g.gate.windowFrames;
      l.gates[p.gate].lastEarly = p.at;
    }
    l.windowEnd = std::max(l.windowEnd, p.at + reachAfter(g));
  }
  searchSettled(l, known, completed);
}

// Forgets the frames no window still to come reads.
void trimRing(AnyListener& l) {
  int64_t keep = l.windowStart;
  if (keep < 0) {
    int64_t before = 0;
    for (const AnyListener::Gate& g : l.gates) before = std::max(before, reachBefore(g));
    keep = alignDown(measuredBefore(l) - before, l.grid);
  }
  keep = std::clamp<int64_t>(keep, l.ringStart, l.framesSeen);
  // Every window still to come starts in the ring: a hit handed out that
  // ends before it is met by none (one that reaches into it may be found
  // again, and is the same beacon).
  l.held.erase(std::remove_if(l.held.begin(), l.held.end(),
                              [&](const AnyListener::Held& k) {
                                return k.handedOut && k.hit.hit.lastFrame + l.grid + 1 < keep;
                              }),
               l.held.end());
  for (AnyListener::Gate& g : l.gates) {
    const int64_t block = g.gate.blockFrames;
    while (!g.history.empty() && (g.historyStart + 1) * block <= keep) {
      g.history.pop_front();
      ++g.historyStart;
    }
  }
  l.passes.erase(std::remove_if(l.passes.begin(), l.passes.end(),
                                [&](const AnyListener::Pass& p) { return p.at < keep; }),
                 l.passes.end());
  l.ringOffset += keep - l.ringStart;
  l.ringStart = keep;
  const int64_t live = l.framesSeen - l.ringStart;
  if (l.ringOffset > live && l.ringOffset > kStepFrames) {
    l.ring.erase(l.ring.begin(), l.ring.begin() + l.ringOffset * l.usedChannels);
    l.ringOffset = 0;
  }
}

}  // namespace

int openAnyListener(AnyListener& listener, int32_t channelCount, int32_t sampleRate,
                    const AnySearchParams& params) {
  std::vector<uint32_t> lengths;
  std::vector<int32_t> modes;
  if (channelCount < 1) return kResultInvalidArgument;
  const int valid = anySearchHypotheses(sampleRate, params, lengths, modes);
  if (valid != kResultOk) return valid;
  AnyListener l;
  l.channelCount = channelCount;
  l.usedChannels = std::min<int32_t>(channelCount, kMaxChannels);
  l.sampleRate = sampleRate;
  l.params = params;
  int64_t largestBlock = 1;
  for (const int32_t mode : modes) {
    AnyListener::Gate g;
    g.mode = mode;
    BeaconCodec codec;
    constructCodec(codec, mode);
    codec.sampleRate = sampleRate;
    g.slotFrames = static_cast<int64_t>(
        (codec.symbolSeconds + codec.guardSeconds) * static_cast<float>(sampleRate) + 0.5f);
    for (const uint32_t bits : lengths) {
      codec.payloadBits = bits;
      g.lengthFrames.push_back(fittedLength(codec));
      g.longestFrames = std::max(g.longestFrames, g.lengthFrames.back());
    }
    releaseCodec(codec);
    // The gate anySearch begins for the mode.
    ReceiveParams gp;
    gp.payloadBits = lengths.front();
    gp.mode = mode;
    if (beginPilotGate(g.gate, l.usedChannels, sampleRate, gp) != kResultOk)
      return kResultInvalidArgument;
    const int64_t block = g.gate.blockFrames;
    largestBlock = std::max(largestBlock, block);
    l.grid = std::lcm(l.grid, block);
    l.longestFrames = std::max(l.longestFrames, g.longestFrames);
    l.gates.push_back(std::move(g));
  }
  // Blocks of no small common multiple: the largest block (the window's
  // own gates then score positions near those the stream's scored).
  if (l.grid > l.longestFrames / 8) l.grid = largestBlock;
  l.windowFrames = kAnyWindowBeacons * l.longestFrames;
  l.overlapFrames = l.longestFrames + l.longestFrames / 4;
  listener = std::move(l);
  return kResultOk;
}

void feedAnyListener(AnyListener& l, const int16_t* frames, int64_t count,
                     std::vector<AnyHit>& completed) {
  if (l.finished || count <= 0 || frames == nullptr) return;
  const int32_t used = l.usedChannels;
  std::vector<int16_t> step;
  for (int64_t done = 0; done < count;) {
    const int64_t n = std::min(kStepFrames, count - done);
    const int16_t* in = frames + done * l.channelCount;
    const size_t at = l.ring.size();
    l.ring.resize(at + static_cast<size_t>(n * used));
    int16_t* out = l.ring.data() + at;
    if (used == l.channelCount) {
      std::memcpy(out, in, static_cast<size_t>(n * used) * sizeof(int16_t));
    } else {
      for (int64_t t = 0; t < n; ++t) std::copy_n(in + t * l.channelCount, used, out + t * used);
    }
    for (AnyListener::Gate& g : l.gates) feedPilotGate(g.gate, out, n);
    l.framesSeen += n;
    done += n;
    followGates(l, completed);
    trimRing(l);
  }
}

void closeAnyListener(AnyListener& l, std::vector<AnyHit>& completed) {
  if (l.finished) return;
  followGates(l, completed);
  // The stream's end settles every window: the last one ends with it.
  if (l.windowStart >= 0) {
    l.windowEnd = std::min(l.windowEnd, l.framesSeen);
    searchSettled(l, l.framesSeen, completed);
  }
  std::vector<AnyHit> rest;
  for (AnyListener::Held& k : l.held) {
    if (!k.handedOut) rest.push_back(k.hit);
  }
  std::stable_sort(rest.begin(), rest.end(), [](const AnyHit& a, const AnyHit& b) {
    return a.hit.firstFrame < b.hit.firstFrame;
  });
  completed.insert(completed.end(), rest.begin(), rest.end());
  l.hitsHandedOut += static_cast<int64_t>(rest.size());
  l.held.clear();
  l.ring.clear();
  l.ring.shrink_to_fit();
  l.finished = true;
}

void heardAnyListener(const AnyListener& l, std::vector<AnyHit>& heard) {
  if (l.finished) return;
  std::vector<AnyHit> open;
  for (const AnyListener::Held& k : l.held) {
    if (!k.handedOut) open.push_back(k.hit);
  }
  std::stable_sort(open.begin(), open.end(), [](const AnyHit& a, const AnyHit& b) {
    return a.hit.firstFrame < b.hit.firstFrame;
  });
  heard.insert(heard.end(), open.begin(), open.end());
}

}  // namespace tonebeacon
