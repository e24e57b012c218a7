#include "rx/listener.h"

#include <algorithm>

#include "tonebeacon.h"

namespace tonebeacon {

namespace {

bool handed(const Listener& listener, const ScanHit& hit) {
  return std::find(listener.handedOut.begin(), listener.handedOut.end(), hit.stretchFirst) !=
         listener.handedOut.end();
}

// The hits as finishScan would leave them now (edges as far as settled).
std::vector<ScanHit> orderedHits(const ScanState& scan) {
  std::vector<ScanHit> hits = scan.hits;
  for (ScanHit& hit : hits) {
    if (hit.firstFrame > hit.lastFrame) {
      hit.firstFrame = hit.stretchFirst;
      hit.lastFrame = hit.stretchLast;
    }
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ScanHit& a, const ScanHit& b) { return a.firstFrame < b.firstFrame; });
  dropMisreadings(hits, scan.hopFrames);
  splitHandOvers(hits, scan.stretchFrames);
  return hits;
}

// Hands out the leading hits nothing still to come can reach: every hit
// whose frames a later stretch can change (it is not settled) and every
// hit still to come lies at or after `open`; misreadings and hand-overs
// reach a beacon length and a hop from a hit's frames.
void handOutSettled(Listener& listener, std::vector<ScanHit>& completed) {
  const ScanState& scan = listener.scan;
  const int64_t length = scan.stretchFrames;
  const int64_t hop = scan.hopFrames;
  // A hit still to come starts in a stretch still to come, or up to a beacon
  // length before it.
  int64_t open = std::min<int64_t>(scan.nextStretch * hop, scan.framesSeen - length) - length + 1;
  for (const ScanHit& hit : scan.hits) {
    if (!hit.startRefined || !hit.endRefined) open = std::min(open, hit.stretchFirst - length + 1);
  }
  const int64_t reach = length + 2 * hop;
  const std::vector<ScanHit> hits = orderedHits(scan);
  int64_t firstWaiting = open - reach;
  for (const ScanHit& hit : hits) {
    if (handed(listener, hit)) continue;
    if (hit.lastFrame + reach >= open) {
      firstWaiting = std::min(firstWaiting, hit.firstFrame);
      break;
    }
    completed.push_back(hit);
    listener.handedOut.push_back(hit.stretchFirst);
    ++listener.hitsHandedOut;
  }
  // Hits far behind the first one still waiting no longer reach anything
  // that is: those handed out or removed as misreadings are forgotten.
  std::vector<ScanHit>& raw = listener.scan.hits;
  auto forgettable = [&](const ScanHit& hit) {
    if (hit.lastFrame + 2 * reach >= firstWaiting || !hit.startRefined || !hit.endRefined)
      return false;
    if (handed(listener, hit)) return true;
    return std::none_of(hits.begin(), hits.end(),
                        [&](const ScanHit& h) { return h.stretchFirst == hit.stretchFirst; });
  };
  std::vector<int64_t> forgotten;
  for (const ScanHit& hit : raw) {
    if (forgettable(hit)) forgotten.push_back(hit.stretchFirst);
  }
  if (forgotten.empty()) return;
  auto isForgotten = [&](int64_t first) {
    return std::find(forgotten.begin(), forgotten.end(), first) != forgotten.end();
  };
  raw.erase(std::remove_if(raw.begin(), raw.end(),
                           [&](const ScanHit& h) { return isForgotten(h.stretchFirst); }),
            raw.end());
  auto& out = listener.handedOut;
  out.erase(std::remove_if(out.begin(), out.end(), isForgotten), out.end());
}

}  // namespace

int openListener(Listener& listener, int32_t channelCount, int32_t sampleRate,
                 const ReceiveParams& params) {
  listener.handedOut.clear();
  listener.hitsHandedOut = 0;
  return beginScan(listener.scan, channelCount, sampleRate, params);
}

void feedListener(Listener& listener, const int16_t* frames, int64_t count,
                  std::vector<ScanHit>& completed) {
  if (listener.scan.finished || count <= 0) return;
  feedScan(listener.scan, frames, count);
  handOutSettled(listener, completed);
}

void heardListener(const Listener& listener, std::vector<ScanHit>& heard) {
  if (listener.scan.finished) return;
  for (const ScanHit& hit : orderedHits(listener.scan)) {
    if (hit.stretches >= kHeardStretches && !handed(listener, hit)) heard.push_back(hit);
  }
}

void closeListener(Listener& listener, std::vector<ScanHit>& completed) {
  if (listener.scan.finished) return;
  std::vector<ScanHit> hits;
  finishScan(listener.scan, hits);
  for (const ScanHit& hit : hits) {
    if (handed(listener, hit)) continue;
    completed.push_back(hit);
    ++listener.hitsHandedOut;
  }
  listener.handedOut.clear();
}

}  // namespace tonebeacon
