// The scan of long recordings: the receive flow on successive stretches of
// one beacon length, a quarter of a beacon length apart, and the stretches
// that decode merged into hits with the frames where each code was heard.
//
// A recording is scanned as it arrives, block by block, keeping only a few
// beacon lengths of it: beginScan, feedScan for every block, finishScan. Or
// all at once from the caller's buffer with scanRecording; both give the same
// hits. The recording is conditioned once, as a stream (conditioned_stream.h),
// and each stretch decoded from its conditioned samples, a function of those
// alone, so the stretches ready at one time may be decoded in any order or on
// several threads; they are merged in stretch order. Every fourth stretch is
// an anchor: where two anchors a beacon length apart decode the same code,
// the three stretches between them, which hold nothing but that beacon, are
// taken to decode it without being decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "codec/codec.h"
#include "dsp/conditioned_stream.h"
#include "rx/pilot_gate.h"
#include "rx/receive.h"

namespace tonebeacon {

// The gate score from which a gated scan's stretch runs the attempts after
// the first pass (see ScanState::furtherScore).
constexpr float kScanFurtherScore = 1.15f;

// One stretch as the receive flow decoded it.
struct StretchResult {
  int32_t result = 0;         // the receive flow's result code
  bool decoded = false;       // decoded and passed the flow's checks
  unsigned char payload[64];  // zero beyond what the decoder wrote
  float speed = 0.0f;         // m/s; 0 unless the Doppler search ran
  int64_t firstFrame = 0;     // the stretch's frames in the recording, inclusive
  int64_t lastFrame = 0;
};

// Runs the receive flow on length >= 1 interleaved frames of channelCount
// native 16-bit samples, the recording's frames from firstFrame on. Prints
// nothing. Throws std::bad_alloc when memory runs out.
StretchResult decodeStretch(const int16_t* frames, int32_t length, int64_t firstFrame,
                            int32_t channelCount, int32_t sampleRate, const ReceiveParams& params);

// Runs the receive flow on the n >= 1 frames from start of the conditioned
// stream, with the frames before them that the further attempts read (all
// conditioned already), copied into rows (resized; a caller may keep it from
// call to call). Throws std::bad_alloc when memory runs out.
StretchResult decodeConditionedStretch(const ConditionedStream& stream, int64_t start, int32_t n,
                                       int32_t channelCount, int32_t sampleRate,
                                       const ReceiveParams& params, std::vector<float>& rows);

// A beacon heard over a run of stretches.
struct ScanHit {
  unsigned char payload[64];
  int64_t firstFrame = 0;    // first frame where the beacon was heard (refined)
  int64_t lastFrame = 0;     // last frame, inclusive (refined)
  int64_t stretchFirst = 0;  // first frame of the first stretch that decoded it
  int64_t stretchLast = 0;   // last frame of the last one
  double speedSum = 0.0;     // of the merged stretches, for their mean
  int32_t stretches = 0;
  bool startRefined = false;
  bool endRefined = false;
  float speed() const { return stretches > 0 ? static_cast<float>(speedSum / stretches) : 0.0f; }
};

// Adds a decoded stretch to hits: it extends the latest hit of the same
// payload when their stretches overlap or touch, else it starts a new hit.
// Stretches must come in stretch order; undecoded ones are ignored.
void mergeStretch(std::vector<ScanHit>& hits, const StretchResult& stretch);

// A stretch that holds only part of a beacon, at its start or end, now and
// then decodes to a code that passes every check but was not sent; the
// stretches around it decode the beacon itself. A hit that lies within the
// frames of a hit of another code (give or take a hop) and was heard in
// fewer than a third as many stretches is taken for such a misreading and
// removed. Two beacons heard at once over the same time keep both hits.
void dropMisreadings(std::vector<ScanHit>& hits, int64_t hopFrames);

// Where one code follows another without a pause, the stretches that hold
// the end of one and the start of the other decode to either, and the two
// hits overlap. Hits in order of firstFrame whose ends overlap by less than
// beaconFrames (neither holding the other) are cut apart in the middle of
// their overlap; longer overlaps are two beacons heard at once and stay.
void splitHandOvers(std::vector<ScanHit>& hits, int64_t beaconFrames);

// The state of a scan. Fields are the scan's own; read only what is noted.
struct ScanState {
  int32_t channelCount = 0;
  int32_t sampleRate = 0;
  ReceiveParams params;
  int32_t stretchFrames = 0;  // one beacon length (the receive flow's fitted length); readable
  int32_t hopFrames = 0;      // a quarter of it, at least 1; readable
  int32_t slotFrames = 0;     // one slot of the beacon
  SampleVector taps;          // the conditioning filter, for the band energy
  std::vector<int16_t> kept;  // the frames [keptStart, framesSeen) still needed
  int64_t keptStart = 0;
  ConditionedStream conditioned;  // the recording conditioned once
  // Set false after beginScan to run each stretch through the whole receive
  // flow on its own frames and to decode every stretch between anchors: the
  // scan as it was before the shared conditioning, kept as a reference.
  bool shared = true;
  bool anchorKnown = false;  // anchor holds the decode of stretch nextStretch
  StretchResult anchor;
  int64_t stretchesImplied = 0;  // stretches taken from the anchors around them; readable
  int64_t stretchesBetween = 0;  // half-hop stretches decoded between two that failed; readable
  // Stretches decoded and thrown away: with more than one thread, where the
  // last anchor heard nothing, every stretch the scan might decode is
  // decoded at once, and those that follow from their anchors (or a
  // half-hop one beside a stretch that decoded) are not used. The hits and
  // the other counts are those of the scan that decodes in turn. Readable.
  int64_t stretchesSpeculated = 0;
  int64_t framesSeen = 0;    // readable
  int64_t nextStretch = 0;   // index of the next regular stretch (start index x hop)
  int64_t stretchCount = 0;  // stretches covered so far (decoded or gated); readable
  int64_t lastStart = -1;    // first frame of the last stretch covered; readable
  bool finished = false;
  std::vector<ScanHit> hits;
  // The cheap detector: a regular stretch is decoded only when a pilot pair
  // passes the gate within it or a slot and a window around it (see
  // pilot_gate.h); the stretch that ends the recording always is. Set
  // gated false after beginScan to decode every regular stretch (the
  // gate still runs: the half-hop stretches between two that failed are
  // decoded only where it scores twice its threshold, gated or not).
  bool gated = true;
  PilotGate gate;
  // Gated, a stretch whose gate score (1 passes) stays below this runs the
  // first pass alone: the attempts after it, most of what a miss costs,
  // run only on firmer evidence of pilots (bench/gate_sim measures what
  // the first pass alone loses there).
  float furtherScore = kScanFurtherScore;
  int64_t stretchesGated = 0;  // regular stretches the gate kept from the decoder; readable
  // Work of the scan's own (feeding the gate the next frames) that runs on
  // the caller's thread beside the next stretches decoded; it touches none
  // of what they read. Run and cleared by the next batch of decodes.
  std::function<void()> alongside;
  // Set true after beginScan to have feedScan give the gate each block's
  // frames while the stretches the blocks before completed decode, rather
  // than before: the gate's work leaves the caller's critical path, and the
  // stretches of a block are taken up one feed later (the same hits).
  bool gateAlongside = false;
};

// Prepares a scan of channelCount >= 1 channels at sampleRate for the
// payload length and mode of params: kResultOk, or kResultInvalidArgument
// for an unsupported length, rate or mode (or channelCount < 1).
int beginScan(ScanState& scan, int32_t channelCount, int32_t sampleRate,
              const ReceiveParams& params);

// The next count interleaved frames of the recording. Decodes the stretches
// they complete (once conditioned, up to the next anchor whose stretch is
// complete; gated: once the gate has measured a slot and a window past it)
// and refines the hits whose edges they settle; keeps at most about six
// beacon lengths of frames. Throws std::bad_alloc.
void feedScan(ScanState& scan, const int16_t* frames, int64_t count);

// How many stretches the scan decodes at once at most, whatever the
// threads: as many as 16 MiB of their working memory allows, at least one.
int32_t scanDecodesAtOnce(const ScanState& scan);

// The recording has ended: decodes the stretch that ends at its last frame
// (the whole recording when it is shorter than one beacon), settles every
// hit, sorts the hits by firstFrame, removes misreadings and splits
// hand-overs. hits receives them. Throws std::bad_alloc.
void finishScan(ScanState& scan, std::vector<ScanHit>& hits);

// The last min(stretchFrames, framesSeen) frames of the recording, still kept
// after finishScan (for the level of a recording where nothing was heard).
const int16_t* scanTail(const ScanState& scan, int32_t& frameCount);

// Every beacon heard in frameCount frames of the caller's buffer, without
// copying them: the hits beginScan, feedScan and finishScan give for the same
// frames (gated false: every stretch decoded, the gate's reference). frames null, frameCount <= 0
// or channelCount < 1: kResultNoAudio; an unsupported length, rate or mode: kResultInvalidArgument;
// else kResultOk. Throws std::bad_alloc.
int scanRecording(const int16_t* frames, int64_t frameCount, int32_t channelCount,
                  int32_t sampleRate, const ReceiveParams& params, std::vector<ScanHit>& hits,
                  ScanState* state = nullptr, bool gated = true);

}  // namespace tonebeacon
