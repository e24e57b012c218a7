// The search without settings: every payload length and every mode a rate
// carries, anywhere in a recording, each hit with its length and mode.
//
// The work the hypotheses share is done once:
// - the pilot search once per slot timing: one pilot gate (pilot_gate.h)
//   per mode over the whole recording. A mode whose pilots never pass the
//   gate is decoded nowhere;
// - the length from the pilots: a beacon that passed the gate at a pilot
//   pair p of a mode is decoded only at the lengths whose beacon, read from
//   p, ends where the next beacon's pilots pass (a looping beacon: then
//   only such lengths), or else where the band falls silent (a beacon on
//   its own) or past the end of the recording; never a length inside whose
//   data another pilot pair passes. When none of the lengths shows such an
//   end (low SNR, an echo that fills the silence), every length is tried;
// - the mode from the pilots' timing: modes 0..2 (and 4, 5) share their
//   tones, so one beacon passes several modes' gates. An event whose
//   shortest beacon, read from its pilots, shows another mode's slot timing
//   plainly (that mode's guards silent: 60 ms slots in mode 0, 130 ms in
//   mode 2, 60 and 100 ms in modes 4 and 5) and not its own is no event of
//   its mode; so is a hit whose frames show it. Then an event that does not
//   read as its mode's pilot pair (both pilots above every data tone in its
//   two pilot windows, in neither the slot before nor the slot after) is
//   dropped where an event of another mode of the band does read so;
// - a trellis only where pilots were found: the stretches of each length
//   and mode (one beacon long, a quarter beacon apart, as the scan's) are
//   decoded only where the scan's gate rule lets them through, and, as the
//   scan does, the stretches between two that decode the same code at most
//   a beacon length apart are taken to decode it without being decoded;
// - the band conditioning once per band (conditioned_stream.h), shared by
//   every length and mode of the band: each stretch is decoded from the
//   conditioned samples (runReceiveFlowOnConditioned), and the edges, the
//   levels and the slot timing read the same samples.
//
// The confidence test across hypotheses: each hit carries the evidence
// margin of its best stretch (anyEvidenceMargin). Hits of different
// lengths or modes in the same band (modes 0..2 share the low band; 3 the
// high band; 4 and 5 the audible band) that overlap by at least half of the
// shorter are one beacon read two ways: only the one of the larger margin
// stays (equal margins: the one heard in more stretches, then the longer
// length). A 20-bit beacon is never also reported as a 16-bit one.
#pragma once

#include <cstdint>
#include <vector>

#include "rx/confidence.h"
#include "rx/scan.h"

namespace tonebeacon {

// The least evidence margin of a hit of a search of more than one length
// and mode (a search of one keeps what the confidence test passes).
constexpr float kAnyLeastMargin = 0.15f;
// The same for the audible modes, whose band music and speech fill: chords
// passed as short audible beacons by up to 0.75 (bench/channel_sim's
// wrong-code table on fresh seeds).
constexpr float kAnyLeastAudibleMargin = 1.0f;

struct AnySearchParams {
  uint32_t payloadBits = 0;  // 0: every length; else that length alone
  int32_t mode = -1;         // -1: every mode the rate carries; else that mode alone
  bool dopplerSearch = false;
  bool pruneLengths = true;  // false: every length at every pilot (the reference)
  bool pruneModes = true;    // false: every mode whose gate passed, wherever it passed
  // false: no event or hit is dropped for another mode's slot timing heard
  // over its frames (the reference; pruneModes false implies it)
  bool readTimings = true;
  // Bit m set: mode m's gate runs. A mode whose bit is clear is taken to
  // pass its gate nowhere in the frames (a caller that ran the same gate on
  // them knows it): it has no events and is decoded nowhere, and it still
  // counts as a hypothesis and as a slot timing of its band.
  uint32_t gatedModes = ~0u;
  // When set, indexed by mode: each mode's gate events in these frames (the
  // window start, frames from the first one, of the strongest pass of each
  // run of passing window starts), taken instead of running the gates (a
  // caller that ran the same gates over the same frames knows them; a mode
  // beyond its size has none).
  const std::vector<std::vector<int64_t>>* gateEvents = nullptr;
};

struct AnyHit {
  ScanHit hit;
  uint32_t payloadBits = 0;
  int32_t mode = 0;
  float margin = 0.0f;   // anyEvidenceMargin of its best stretch
  float levelDb = 0.0f;  // band level over its frames, dB re full scale, mean over channels
};

// What the search did, for the tests and the figures.
struct AnySearchStats {
  int32_t modesSearched = 0;      // modes whose gate ran
  int32_t modesFired = 0;         // modes whose gate passed somewhere
  int64_t stretchesDecoded = 0;   // receive flows run, over every length and mode
  int64_t stretchesImplied = 0;   // stretches between two anchors that decode the same code
  int64_t framesConditioned = 0;  // frames of the band streams conditioned, over every band
  int32_t hypothesesDropped = 0;  // hits removed by the cross-hypothesis rule
};

// How far a decode's evidence stands above the confidence test, in log2
// units: the least of the mean log contrast over its threshold, each
// group's log contrast over its threshold and log2 of the pilot contrast
// over its threshold. Positive for every decode that passes.
float anyEvidenceMargin(const rx::DecodeEvidence& evidence);

// The hypotheses a search covers: kResultInvalidArgument when the rate is
// not supported, the length not supported (other than 0), the mode not
// supported or not carried at the rate (other than -1).
int anySearchHypotheses(int32_t sampleRate, const AnySearchParams& params,
                        std::vector<uint32_t>& lengths, std::vector<int32_t>& modes);

// Every beacon heard in frameCount interleaved frames of channelCount
// 16-bit samples, in order of firstFrame. frames null, frameCount <= 0 or
// channelCount < 1: kResultNoAudio; an unsupported rate, length or mode (as
// anySearchHypotheses): kResultInvalidArgument; else kResultOk. Throws
// std::bad_alloc.
int anySearch(const int16_t* frames, int64_t frameCount, int32_t channelCount, int32_t sampleRate,
              const AnySearchParams& params, std::vector<AnyHit>& hits,
              AnySearchStats* stats = nullptr);

// Resolves the hits of several hypotheses (any order) by the rule above;
// hits receives them in order of firstFrame. Returns how many were dropped.
int resolveHypotheses(std::vector<AnyHit>& hits);

// The band a mode's tones lie in: 0 low, 1 high, 2 audible.
int modeBand(int32_t mode);

}  // namespace tonebeacon
