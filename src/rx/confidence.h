// The confidence test: the evidence of an attempt whose check bits pass, and
// the rule that decides whether it counts as a beacon.
#pragma once

#include <cstdint>
#include <vector>

#include "rx/acquisition.h"
#include "rx/symbols.h"

namespace tonebeacon {
namespace rx {

// A data symbol counts as silent when its strongest data tone, in every
// channel, stays below this fraction of the strongest pilot magnitude: the
// data tones of a beacon are sent as loud as its pilots.
constexpr float kSilentSymbolLevel = 1e-3f;

// The re-encoded tone of a decoded beacon stands on average about three
// times or more above the other tones of its group (mean log2 contrast 1.56
// or more in white noise down to the lowest SNR that decodes, every mode,
// 8 and 64 bits); over white noise the Viterbi path's tones stay below
// 1.9 times (0.89 in 4400 frames drawn from noise); decodes in a room of
// RT60 0.8 s keep 1.9 or more. A decode needs 2.5 times (1.3), and two
// thirds of its groups matching: a wrong frame near the lowest SNR (one in
// 2000 at -18 dB, one microphone) passed 2 times at 1.07.
constexpr float kLeastMeanLogContrast = 1.3f;

constexpr float kContradiction = 4.0f;
constexpr float kLeastPilotContrast = 2.0f;
// A pilot's echo in a room of RT60 0.8 s stays below half of the data
// tones two slots later; another beacon's pilots do not.
constexpr float kPilotsInDataLevel = 0.5f;

// The measurements of one attempt that passed its check bits.
struct DecodeEvidence {
  int32_t symbols = 0;
  int32_t silentSymbols = 0;
  int32_t codedBits = 0;
  int32_t erasedBits = 0;          // soft values other than 0 and 1
  float distance = 0.0f;           // the Viterbi path's L1 distance from the soft values
  int32_t matchedGroups = 0;       // tone groups whose strongest tone is the re-encoded one
  int32_t contradictedGroups = 0;  // whose strongest tone is above kContradiction x the re-encoded
  float meanLogContrast = 0.0f;    // mean log2 of re-encoded tone over the group's other tones
  float pilotMagnitude = 0.0f;
  float pilotContrast = 0.0f;  // the weaker pilot over the mean data tone, worse pilot slot
  bool pilotsInData = false;   // both pilots in the first or last two data windows
};

// The code bits (encoder order, codedBits of them) of the decoded input bits, from the
// trellis tables the decoder built.
std::vector<int32_t> reencodeFrame(const BeaconCodec& codec, const SampleVector& decoded);

DecodeEvidence measureEvidence(const BeaconCodec& codec, const AttemptTables& tables,
                               const Acquisition& acq, const SampleVector& softBits,
                               const SymbolMeasures& measures, const SampleVector& decoded,
                               float finalMetric);

// False for a payload no sender can produce (a 20-bit group above 999, a
// 27-bit value above 99999999).
bool isPayloadSendable(const CodeProfile& profile, const BitVector& payloadBits);

bool isConfident(const DecodeEvidence& evidence);

// The stages' report of the confidence test: called on the decoding thread
// with the evidence of every attempt that reached the decoder, whether its
// check bits passed or not. How the tests and the benchmarks watch it.
class EvidenceObserver {
 public:
  virtual ~EvidenceObserver() = default;
  virtual void observe(const DecodeEvidence& evidence, bool checkPassed) = 0;
};

}  // namespace rx
}  // namespace tonebeacon
