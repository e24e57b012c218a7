#include "rx/scan.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dsp/fast_conditioning.h"
#include "dsp/pool.h"
#include "tonebeacon.h"

namespace tonebeacon {

namespace {

// Frames [start, end) of the recording; frame f's channel k at
// data[(f - start) x channels + k].
struct FrameView {
  const int16_t* data = nullptr;
  int64_t start = 0;
  int64_t end = 0;
  int32_t channels = 0;
  const int16_t* at(int64_t frame) const { return data + (frame - start) * channels; }
};

FrameView keptView(const ScanState& scan) {
  return {scan.kept.data(), scan.keptStart, scan.framesSeen, scan.channelCount};
}

// The band energy of frames [from, to) of the recording: per frame, the sum
// over its first four channels of the squared conditioning-filter output,
// shifted back by the filter's delay so that index 0 is frame `from`.
// Frames outside the view count as silence (the scan keeps every frame a
// settled edge reads).
std::vector<double> bandEnergy(const FrameView& view, const SampleVector& h, int64_t from,
                               int64_t to) {
  const int32_t taps = static_cast<int32_t>(h.size());
  const int64_t delay = (taps - 1) / 2;  // the tables are symmetric: linear phase
  const int64_t count = to - from;
  std::vector<double> energy(static_cast<size_t>(count), 0.0);
  std::vector<float> input(static_cast<size_t>(count + taps - 1));
  std::vector<float> output(static_cast<size_t>(count));
  const int used = std::min<int32_t>(view.channels, kMaxChannels);
  // Output t is the filter at frame from + delay + t: its inputs start
  // taps - 1 frames before that.
  const int64_t first = from + delay - (taps - 1);
  for (int k = 0; k < used; ++k) {
    for (int64_t i = 0; i < static_cast<int64_t>(input.size()); ++i) {
      const int64_t frame = first + i;
      input[i] = frame >= view.start && frame < view.end
                     ? static_cast<float>(view.at(frame)[k]) * (1.0f / 32768.0f)
                     : 0.0f;
    }
    firForwardStretch(input.data(), count, h.data(), taps, output.data());
    for (int64_t t = 0; t < count; ++t) energy[t] += double{output[t]} * output[t];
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
// anchor (inside it) is a frame the hit surely covers. The energy is summed
// over one slot centred on each frame, which a looping beacon keeps
// constant. Walks from the anchor outwards (step -1 for the first frame, +1
// for the last) while the slot energy stays above halfway and returns the
// last frame reached; returns fallback when the region shows no clear step
// (beacon less than 6 dB above the rest) or the anchor is not above halfway.
int64_t bandEdge(const FrameView& view, int64_t frameCount, const SampleVector& h, int32_t slot,
                 int64_t from, int64_t to, int64_t anchor, int step, int64_t fallback) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, frameCount);
  if (to - from <= slot || anchor < from || anchor >= to) return fallback;
  const int64_t half = slot / 2;
  const std::vector<double> e = bandEnergy(view, h, from - half, to - half + slot);
  // slotEnergy[i]: frames from + i - half .. from + i - half + slot - 1.
  std::vector<double> slotEnergy(static_cast<size_t>(to - from));
  double sum = 0.0;
  for (int64_t i = 0; i < slot; ++i) sum += e[i];
  for (int64_t i = 0; i < to - from; ++i) {
    slotEnergy[i] = sum;
    sum += e[i + slot] - e[i];
  }
  const double beacon = quantile(slotEnergy, 0.9);
  const double rest = quantile(slotEnergy, 0.1);
  if (!(beacon >= 4.0 * rest) || !(beacon > 0.0)) return fallback;
  const double halfway = 0.5 * (beacon + rest);
  int64_t i = anchor - from;
  if (slotEnergy[i] < halfway) return fallback;
  while (i + step >= 0 && i + step < to - from && slotEnergy[i + step] >= halfway) i += step;
  return from + i;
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

// Frames beyond a region an edge search reads: half a slot and the filter.
int64_t edgeMargin(const ScanState& scan) {
  return scan.slotFrames + static_cast<int64_t>(scan.taps.size()) + 1;
}

// Refines the edges whose frames have all arrived and whose regions no later
// stretch can change; final: the recording has ended.
void settleHits(ScanState& scan, const FrameView& view, bool final) {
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
      hit.firstFrame = usable
                           ? bandEdge(view, scan.framesSeen, scan.taps, scan.slotFrames,
                                      r.startFrom, r.startTo, r.startAnchor, -1, hit.stretchFirst)
                           : hit.stretchFirst;
      hit.startRefined = true;
    }
    if (!hit.endRefined && closed && (final || r.endTo + margin <= scan.framesSeen)) {
      hit.lastFrame = usable ? bandEdge(view, scan.framesSeen, scan.taps, scan.slotFrames,
                                        r.endFrom, r.endTo, r.endAnchor, +1, hit.stretchLast)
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

// Decodes the stretches starting at starts (each one beacon length, or the
// whole recording when shorter), as tasks on the process's workers, and
// merges them in order: the hits are those of one thread. Stretches the
// gate holds back (gated: starts[i] with open[i] false) count as undecoded.
void decodeStretches(ScanState& scan, const FrameView& view, const std::vector<int64_t>& starts,
                     const std::vector<bool>& open = {}) {
  std::vector<int> decoded;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (open.empty() || open[i]) decoded.push_back(static_cast<int>(i));
  }
  scan.stretchesGated += static_cast<int64_t>(starts.size() - decoded.size());
  std::vector<StretchResult> results(starts.size());
  runTasks(static_cast<int>(decoded.size()), [&](int d) {
    const int i = decoded[static_cast<size_t>(d)];
    const int64_t start = starts[static_cast<size_t>(i)];
    const int32_t length =
        static_cast<int32_t>(std::min<int64_t>(scan.stretchFrames, scan.framesSeen - start));
    results[static_cast<size_t>(i)] = decodeStretch(
        view.at(start), length, start, scan.channelCount, scan.sampleRate, scan.params);
  });
  for (size_t i = 0; i < starts.size(); ++i) {
    mergeStretch(scan.hits, results[i]);
    ++scan.stretchCount;
    scan.lastStart = starts[i];
  }
}

// Decodes every regular stretch the frames seen complete (gated: whose gate
// range is measured, or every complete one once the recording has ended),
// then settles hits.
void processFrames(ScanState& scan, const FrameView& view, bool ended = false) {
  std::vector<int64_t> starts;
  std::vector<bool> open;
  const int64_t measured = gateMeasuredBefore(scan.gate);
  while (scan.nextStretch * scan.hopFrames + scan.stretchFrames <= scan.framesSeen) {
    const int64_t start = scan.nextStretch * scan.hopFrames;
    if (scan.gated) {
      const GateRange range = gateRange(scan, start);
      if (!ended && range.to > measured) break;
      open.push_back(gateOpen(scan.gate, range.from, range.to));
    }
    starts.push_back(start);
    ++scan.nextStretch;
  }
  decodeStretches(scan, view, starts, open);
  if (!ended) settleHits(scan, view, false);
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

void finishFrames(ScanState& scan, const FrameView& view, std::vector<ScanHit>& hits) {
  processFrames(scan, view, true);
  const int64_t length = scan.stretchFrames;
  if (scan.framesSeen > 0 && (scan.lastStart < 0 || scan.lastStart + length < scan.framesSeen)) {
    // The stretch that ends at the last frame, or the whole short recording.
    decodeStretches(scan, view, {std::max<int64_t>(scan.framesSeen - length, 0)});
  }
  settleHits(scan, view, true);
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

}  // namespace

StretchResult decodeStretch(const int16_t* frames, int32_t length, int64_t firstFrame,
                            int32_t channelCount, int32_t sampleRate, const ReceiveParams& params) {
  StretchResult r;
  std::memset(r.payload, 0, sizeof r.payload);
  r.firstFrame = firstFrame;
  r.lastFrame = firstFrame + length - 1;
  unsigned char decodeFailed = 1;
  ReceiveOutputs out;
  out.payload = r.payload;
  out.decodeFailed = &decodeFailed;
  out.speed = &r.speed;
  r.result = runReceiveFlowOnSamples(frames, length, channelCount, sampleRate, params, out);
  r.decoded = r.result == kResultOk && decodeFailed == 0;
  return r;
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
  return beginPilotGate(scan.gate, channelCount, sampleRate, params);
}

void feedScan(ScanState& scan, const int16_t* frames, int64_t count) {
  if (count <= 0 || scan.finished) return;
  scan.kept.insert(scan.kept.end(), frames, frames + count * scan.channelCount);
  scan.framesSeen += count;
  if (scan.gated) feedPilotGate(scan.gate, frames, count);
  processFrames(scan, keptView(scan));
  if (scan.gated)
    dropGateBefore(scan.gate, gateRange(scan, scan.nextStretch * scan.hopFrames).from);
  // Drop what no stretch or edge will read again, a beacon length at a time.
  const int64_t needed = firstNeededFrame(scan);
  if (needed - scan.keptStart >= scan.stretchFrames) {
    scan.kept.erase(scan.kept.begin(),
                    scan.kept.begin() + (needed - scan.keptStart) * scan.channelCount);
    scan.keptStart = needed;
  }
}

void finishScan(ScanState& scan, std::vector<ScanHit>& hits) {
  finishFrames(scan, keptView(scan), hits);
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
  scan.framesSeen = frameCount;
  if (scan.gated) feedPilotGate(scan.gate, frames, frameCount);
  const FrameView view{frames, 0, frameCount, channelCount};
  processFrames(scan, view);
  finishFrames(scan, view, hits);
  return kResultOk;
}

}  // namespace tonebeacon
