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

// Each loudspeaker sends one group (the left the row tones, the right the
// column tones): a frame stands only when each group bears it out on its
// own. With one loudspeaker silent the decoder still reads a frame from the
// other's tones alone now and then: its silent group's decoded tones then
// lie 0.004..0.08 of the other group's (mean magnitude; 94 such frames over
// 9000 seeded one-channel trials), and their contrast 0..1.3. Genuine
// decodes down to the lowest SNR, and in a room of RT60 0.8 s, kept 0.38
// and more of the level and 0.89 and more of the contrast (900 decodes).
constexpr float kLeastGroupLevel = 0.2f;
constexpr float kLeastGroupLogContrast = 0.8f;

// A group whose tones repeat (two tones in over three quarters of the
// symbols: the all-zero frame sounds one pair throughout) is steady, and no
// evidence, when its tones are as loud in the second pilot slot, where no
// data tone sounds, as in their windows (Hann-windowed, windows across the
// doubled buffer's junction left out): 1.00 for steady grid tones without
// noise, 0.69..1.47 at 0 dB with the 8-bit frame's few symbols. A beacon's
// data tones are quieter there (below 0.1 in a loopback, mostly below 0.85
// in noise down to the lowest SNR); a room's echo makes them louder or
// quieter, rarely the same: of the all-zero beacon's frames in a room of
// RT60 0.8 s at 3 m, 4 % fall inside in mode 0 and 24 % in mode 1, whose
// slots have no gap.
constexpr float kSteadyLevels[2] = {0.85f, 1.2f};
// In noise the range widens by this fraction of the group's floor over its
// decoded tones (2^-groupLogContrast).
constexpr float kSteadySpread = 0.5f;

// The first pass weighs each channel by its pilot-to-reference ratio, which
// is unbounded where the reference window holds no pilot energy: in a
// digital stereo loopback each channel holds one loudspeaker, and its ratio
// reaches 1e4 to 1e8. The leakage of its own tones into the group it does
// not carry then outweighs the other channel's real tones of that group,
// the decisions of that group come from leakage, and a frame that passes
// its check bits is a wrong one (mode 1, whose slots have no gap, about 1
// in 20 000 loopbacks). Each symbol's tone of a group that is not the
// strongest tone of the channel carrying the group loudest stands only when
// the channel whose score decides it (over half of the sum) carries the
// group: its strongest tone of the group at least this fraction of the
// loudest channel's. Measured on frames that passed every other test:
// genuine frames of two microphones hearing both loudspeakers kept 0.125
// and more (10 400 frames: white noise down to -20 dB, 8 to 64 bits, rooms
// of RT60 0.2 to 0.8 s, every mode); the wrong loopback frames 0.001 and
// 0.002. Right frames decided partly from leakage keep their tones where
// the carrying channel's are the frame's, and stand.
constexpr float kLeastDeciderLevel = 0.05f;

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
  float pilotContrast = 0.0f;      // the weaker pilot over the mean data tone, worse pilot slot
  bool pilotsInData = false;       // both pilots in the first or last two data windows
  float groupLogContrast[2] = {};  // meanLogContrast of the row tones, of the column tones
  bool toneRepeats[2] = {};        // two tones of the group take over 3/4 of the symbols
  float quietLevel[2] = {};        // GroupLevels::quiet of a group whose tones repeat, else 0
  float groupLevel[2] = {};        // GroupLevels::window of each group
  // The group's level in the channels that decide it, over its level in the
  // channel that carries it loudest (kLeastDeciderLevel); 1 with one channel.
  float deciderLevel[2] = {1.0f, 1.0f};
  BitVector
      payloadBits;  // the frame's payload bits as decoded (the observers tell right from wrong)
};

// The decoded tones of group (0 rows, 1 columns; tones[i] for symbol i),
// magnitudes summed over the channels: window, their mean in their
// windows; quiet (when asked), their level in the second pilot slot, where
// no data tone sounds, over that in their windows: about 1 for steady
// tones, well below for a beacon's.
struct GroupLevels {
  float window = 0.0f;
  float quiet = 0.0f;
};
GroupLevels measureGroupLevels(const BeaconCodec& codec, const AttemptTables& tables,
                               const Acquisition& acq, int group, const std::vector<int>& tones,
                               bool quiet);

// True when two tones take more than three quarters of tones (0..7 each):
// the frame could be read from steady tones.
bool tonesRepeat(const std::vector<int>& tones);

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
