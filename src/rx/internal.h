// Internals of the demodulator, shared by the rx files and their tests.
// Nothing outside src/rx/ and the tests includes this header.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/isa.h"
#include "rx/rx.h"

namespace tonebeacon {
namespace rx {

constexpr int kDopplerTrials = 25;
constexpr int kUnshiftedTrial = 12;
constexpr int kDataTones = 16;  // row tones 0..7, then column tones 0..7

// ---- small helpers -------------------------------------------------------

// Index of the largest of v[0..count-1], the first on ties (count >= 1).
// A NaN is never larger than anything, so v[0] wins when it is NaN.
int firstMaxIndex(const float* v, int count);
// Index of the smallest, the first on ties (count >= 1).
int firstMinIndex(const float* v, int count);

// x truncated toward zero as an integer; NaN gives 0, values beyond the
// 32-bit range saturate.
int32_t truncToInt(float x);

// Start of the window of length samples cut at position (truncated toward
// zero) in a channel of channelLength samples, clamped so that the window
// lies inside the channel: identical to the truncation whenever that already
// fits. Requires length <= channelLength.
Eigen::Index windowStart(float position, Eigen::Index channelLength, int32_t length);

// Single-precision cosine and sine of a single-precision argument: the
// correctly rounded values (evaluated in double, then rounded).
float cosSingle(float x);
float sinSingle(float x);

// ---- tone measurement kernels --------------------------------------------

using Lane4 = float __attribute__((vector_size(16)));

// The phases of the two pilot tones at every sample t < count: cos t w1,
// sin t w1, cos t w2, sin t w2, with t converted to float and t x w formed in
// single precision, each correctly rounded. Shared, never changed.
struct PilotPhases {
  float omega1 = 0.0f;
  float omega2 = 0.0f;
  Isa isa = Isa::kPortable;  // of the sine-cosine kernel that filled it
  Eigen::Index count = 0;
  std::vector<float> cos1, sin1, cos2, sin2;
};

// The table of the angular steps omega1, omega2 (radians per sample) for at
// least count samples, computed once and kept for the process: the beacon
// search of every call at one rate and payload length reads the same one.
// Thread safe; the tables kept stay within a few megabytes.
std::shared_ptr<const PilotPhases> pilotPhases(float omega1, float omega2, Eigen::Index count,
                                               Isa isa = bestIsa());

// What the beacon search keeps of slidingPilotEnergy over one segment: the
// number of energies, the index of the largest (the first on ties), and the
// running sums at every 64th start, from which any entry is recomputed bit
// for bit (only two entries are read later, so the energies themselves are
// not stored). Or, when values is filled, the energies themselves.
struct SearchEnergy {
  Eigen::Index size = 0;
  Eigen::Index peak = 0;
  SampleVector values;
  const float* samples = nullptr;  // the segment scanned; must outlive the reads
  Eigen::Index count = 0;
  int32_t window = 0;  // samples per window
  float omega1 = 0.0f;
  float omega2 = 0.0f;
  std::shared_ptr<const PilotPhases> phases;  // at least count samples
  std::vector<Lane4> checkpoints;
  // Entry i, 0 <= i < size.
  float at(Eigen::Index i) const;
  static SearchEnergy fromValues(SampleVector v);
};

// The beacon search's scan of several stretches of count samples at once
// (they share the tone phases): scans[c] for stretch x[c], and when energies
// is not null every energy into energies[c] (slidingPilotEnergy).
void scanPilotEnergy(const float* const* x, int stretches, Eigen::Index count, int32_t sampleRate,
                     float symbolSeconds, int32_t f1, int32_t f2, SearchEnergy* scans,
                     SampleVector* energies, Isa isa = bestIsa());

// slidingPilotEnergy for several stretches of the same length at once (they
// share the tone phases): out[c] = slidingPilotEnergy(x[c] .. x[c] + count).
void slidingPilotEnergies(const float* const* x, int stretches, Eigen::Index count,
                          int32_t sampleRate, float symbolSeconds, int32_t f1, int32_t f2,
                          SampleVector* out, Isa isa = bestIsa());

// Straightforward evaluation of slidingPilotEnergy: one std::cos / std::sin
// per sample and tone (in double, rounded), one sample at a time. The fast
// kernel must agree with it bit for bit.
SampleVector slidingPilotEnergyReference(const SampleVector& x, int32_t sampleRate,
                                         float symbolSeconds, int32_t f1, int32_t f2);

// cos and sin of count single-precision arguments, correctly rounded.
void sinCosArguments(const float* arguments, int count, float* cosOut, float* sinOut,
                     Isa isa = bestIsa());

// toneMagnitudes on raw storage: window x of n samples, bins[0..binCount-1],
// magnitudes into out[0..binCount-1]. out must not alias x or bins.
void toneMagnitudesInto(const float* x, int32_t n, const float* bins, int binCount, float* out,
                        Isa isa = bestIsa());

// toneMagnitudesInto for several windows of n samples at once (they share
// the bins): out[w x binCount + b] for window x[w].
void toneMagnitudesOfWindows(const float* const* x, int windows, int32_t n, const float* bins,
                             int binCount, float* out, Isa isa = bestIsa());

// One bin at a time, the recurrence written out; the fast kernel must agree
// bit for bit.
SampleVector toneMagnitudesReference(const SampleVector& window, const SampleVector& bins);

// ---- one demodulation attempt --------------------------------------------

// The stages' report of the confidence test: called on the decoding thread
// with the evidence of every attempt that reached the decoder, whether its
// check bits passed or not. How the tests and the benchmarks watch it.
struct DecodeEvidence;
class EvidenceObserver {
 public:
  virtual ~EvidenceObserver() = default;
  virtual void observe(const DecodeEvidence& evidence, bool checkPassed) = 0;
};

// The channels one attempt reads: channel[k] for k < count, each holding
// the samples of recorded channel recorded[k] (the key of the search cache).
// The attempt never writes them.
struct ChannelView {
  std::array<const SampleVector*, kMaxChannels> channel{};
  std::array<int, kMaxChannels> recorded{};
  int count = 0;
};

// Derived quantities and frequency tables of one attempt.
struct AttemptTables {
  ChannelView view;                          // the channels the attempt reads
  EvidenceObserver* observer = nullptr;      // null: none
  float fs = 0.0f;                           // sampleRate as float
  float window = 0.0f;                       // rate x symbolSeconds, not necessarily whole
  float gap = 0.0f;                          // rate x guardSeconds
  float rounded = 0.0f;                      // window rounded half away from zero
  int32_t windowLength = 0;                  // window truncated: samples of every analysed window
  int32_t length = 0;                        // samples of channels[0] (the doubled buffer)
  int32_t channelCount = 0;                  // channels in use
  std::array<float, kToneCount> allTones{};  // pilots, row tones, column tones (Hz)
  std::array<float, 2> pilotBins{};          // cycles per window
  std::array<float, kDataTones> dataBins{};
  std::array<float, kToneCount> allBins{};
  const SampleVector& channel(int k) const { return *view.channel[k]; }
};

// Per-channel acquisition state; entries at and beyond channelCount follow the rules of
// the stages (copies of channel 0, then 0 after the consensus).
struct Acquisition {
  std::array<SearchEnergy, kMaxChannels> searchEnergy;
  std::array<float, kMaxChannels> pilotStart{};  // second pilot's window start
  std::array<int32_t, kMaxChannels> pilotSuspect{};
};

// Trial pilot bins of the Doppler search: entry (j, i) for pilot j, trial i.
using DopplerTrials = std::array<std::array<float, kDopplerTrials>, 2>;

// The 25 relative shifts s_0..s_24 (s_12 = 0), -0.0036..0.0036.
std::array<float, kDopplerTrials> dopplerShifts();

// Quantities and tables from the codec, for the channels of view. Returns
// false when the attempt cannot run at all (channel count outside 1..4, a
// window shorter than one sample, a channel buffer shorter than a window
// beyond the rounded window): it then fails like a failed detection.
bool buildAttemptTables(const BeaconCodec& codec, const ChannelView& view, AttemptTables& tables);

// buildAttemptTables on codec.channels[0..channelCount-1].
bool buildAttemptTables(const BeaconCodec& codec, AttemptTables& tables);

// Rebuilds pilotBins, dataBins and allBins from allTones.
void rebuildBins(AttemptTables& tables);

DopplerTrials buildDopplerTrials(const BeaconCodec& codec, const AttemptTables& tables);

// Coarse search of every channel: searchEnergy and pilotStart. Returns false
// when a search segment holds no full window (then the attempt fails).
bool coarseSearch(const BeaconCodec& codec, const AttemptTables& tables, Acquisition& acq);

// The search scans of the recorded channels, kept from one attempt of a
// decode for the next: the fallback attempts search channels the joint
// attempt has searched already, and a scan is a function of the channel's
// samples, the segment and the pilot tones alone. An entry serves while
// those are the same (a Doppler search may replace the pilots).
struct SearchEnergyCache {
  std::array<SearchEnergy, kMaxChannels> scans;  // by recorded channel
  std::array<bool, kMaxChannels> valid{};
  int32_t pilot0 = 0, pilot1 = 0;  // toneHz[0], toneHz[1] of the entries
  Eigen::Index offset = 0, segmentLength = 0;
};

// coarseSearch with a cache: channel k of the attempt holds the samples of
// recorded channel recorded[k]. Scans found in the cache are moved into acq
// (releaseSearchEnergies gives them back); the others are computed.
bool coarseSearch(const BeaconCodec& codec, const AttemptTables& tables, Acquisition& acq,
                  SearchEnergyCache& cache, const int* recorded);

// Moves the attempt's scans into the cache for the attempts that follow.
void releaseSearchEnergies(const AttemptTables& tables, Acquisition& acq, SearchEnergyCache& cache,
                           const int* recorded);

// One attempt of demodulateBeacon on the channels of view, using and
// filling the cache; observer (may be null) watches its confidence test.
void demodulateAttempt(BeaconCodec& codec, const ChannelView& view, EvidenceObserver* observer,
                       unsigned char* payload, unsigned char* decodeFailed, bool dopplerSearch,
                       float* speed, SearchEnergyCache& cache);

// True when the window does not hold two pilot tones as its two strongest
// tones among allTones.
bool isNonPilotWindow(const BeaconCodec& codec, const AttemptTables& tables,
                      const SampleVector& channel, float position);

// Moves every channel's position onto the second pilot; sets pilotSuspect.
void alignPilots(const BeaconCodec& codec, const AttemptTables& tables, Acquisition& acq);

// Channels that disagree by more than a window take the position of the one
// with the strongest pilots; then the entries from channelCount on become 0.
void reconcileChannels(const BeaconCodec& codec, const AttemptTables& tables, Acquisition& acq);

// Doppler search at the pilot positions; writes speed (when not null), and
// for a shifted best trial rescales the data tones of tables and replaces
// codec.toneHz[0], [1]. Returns the best trial index.
int searchDoppler(BeaconCodec& codec, AttemptTables& tables, const Acquisition& acq,
                  const DopplerTrials& trials, float* speed);

// Speed in m/s for a relative shift: 343.6 / (1 - s) x s.
float speedFromShift(float shift);

// Fills codec.channelQuality (channelCount entries) and returns true when the attempt
// goes on: every quality at least 8.5 (NaN counts as passing) and no
// suspect flag.
bool checkDetection(BeaconCodec& codec, const AttemptTables& tables, const Acquisition& acq);

// The stages after acquisition: detection check (a failure clears the
// payload layout), symbol decisions, Viterbi decoder, check-bit test and
// payload output. payload may be null.
void completeAttempt(BeaconCodec& codec, const AttemptTables& tables, const Acquisition& acq,
                     unsigned char* payload, unsigned char& decodeFailed);

// Symbol decisions with channel weights and erasures: 6 symbolCount soft
// bits in symbol order (entries 6 i .. 6 i + 5 for symbol i).
SampleVector demodulateSymbols(const BeaconCodec& codec, const AttemptTables& tables,
                               const Acquisition& acq);

// What the symbol decisions measured, for the confidence test.
struct SymbolMeasures {
  std::vector<float> scores;  // symbolCount x 16: the weighted tone scores summed over channels
  std::vector<float> peaks;   // symbolCount: the largest raw data-tone magnitude of any channel
};

// demodulateSymbols, filling measures (when not null) as it goes; the soft
// bits are the same.
SampleVector demodulateSymbols(const BeaconCodec& codec, const AttemptTables& tables,
                               const Acquisition& acq, SymbolMeasures* measures);

// Symbol order to encoder order: soft[b N + i] = softBits[6 i + b].
SampleVector toEncoderOrder(const SampleVector& softBits, int32_t symbolCount);

// ---- confidence test -------------------------------------------------------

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

// completeAttempt followed by the confidence test: a decode the evidence
// does not bear out becomes a failure with a cleared payload.
void completeConfidentAttempt(BeaconCodec& codec, const AttemptTables& tables,
                              const Acquisition& acq, unsigned char* payload,
                              unsigned char& decodeFailed);

// The stages after the detection check, with the confidence test, at the
// positions and channel qualities acq and codec hold (no detection check).
void decodeSymbolsAt(BeaconCodec& codec, const AttemptTables& tables, const Acquisition& acq,
                     unsigned char* payload, unsigned char& decodeFailed);

// ---- Viterbi decoder -----------------------------------------------------

struct ViterbiOutcome {
  SampleVector bits;         // as decodeViterbi returns them
  float finalMetric = 0.0f;  // path metric of state 0 at the last step
};
ViterbiOutcome runViterbi(BeaconCodec& codec, const SampleVector& soft);

// ---- payload ---------------------------------------------------------------

// Writes the payload layout of payloadBits from the payload bits.
void writePayload(const BitVector& bits, int32_t payloadBits, unsigned char* payload);

// Zeroes the payloadByteCount bytes of the layout.
void clearPayload(int32_t payloadBits, unsigned char* payload);

// What the driver does before the first attempt of a family: payloadBits
// into the codec, the decode timing of the mode, the code profile, cyclic
// doubling of the channels in use.
void prepareForDecoding(BeaconCodec& codec, int32_t payloadBits);

// ---- the attempts beyond the first pass ------------------------------

// The time-scale fit looks for scales within 1 +- kTimeScaleRange: a
// sender moving at 2.7 m/s, or a recorder's clock 7000 ppm off.
constexpr float kTimeScaleRange = 0.008f;
// A fitted scale closer to 1 than this is not tried.
constexpr float kLeastFittedDeviation = 0.0001f;

// Samples the receive flow conditions beyond one beacon length of n
// samples, so that the time-scale fit holds a whole period of a beacon
// slowed by the whole range.
inline int32_t longerStretchExtra(int32_t n) {
  return static_cast<int32_t>(std::ceil(static_cast<double>(n) * kTimeScaleRange)) + 64;
}

// The sum of channels[0..count-1], each cut to its first length samples.
SampleVector mixChannels(const SampleVector* channels, int count, Eigen::Index length);

// out[i] = x at position start + i step (i = 0..n-1), by windowed-sinc
// interpolation of 32 taps; samples outside x count as 0.
SampleVector resampleStretch(const SampleVector& x, double start, double step, int32_t n);

// n samples of x brought from a time scale to the nominal one: x read at
// steps of 1 / scale, ending a half filter length before x does.
SampleVector resampleToNominal(const SampleVector& x, float scale, int32_t n);

struct TimeScaleFit {
  bool found = false;
  float scale = 1.0f;     // received tone frequency over the sent one
  float position = 0.0f;  // window start of a pilot slot in x
  float strength = 0.0f;  // the weaker pilot's magnitude there
};

// The time scale of a beacon in x, from its pilot slots: the window (half a
// window apart) and the trial scale (0.4 of a bin apart, within
// 1 +- maxDeviation) where the weaker of both pilot tones is strongest,
// refined in position (an eighth of a window) and scale (an eighth of a
// trial step, with the other pilot slot a slot away when it is there, then
// a parabola through the best three).
TimeScaleFit fitTimeScale(const SampleVector& x, int32_t sampleRate, float symbolSeconds,
                          float slotSeconds, int32_t pilot0, int32_t pilot1, float maxDeviation);

// One joint attempt on the sum of the channels (count >= 2, each at least
// length samples): what one microphone hearing both loudspeakers records.
// like: the codec the first-pass attempts ran on (mode, rate, timing). The
// payload and speed are written only when it decodes.
bool attemptMixedChannels(const BeaconCodec& like, const SampleVector* channels, int count,
                          Eigen::Index length, int32_t payloadBits, bool dopplerSearch,
                          unsigned char* payload, float* speed,
                          EvidenceObserver* observer = nullptr);

// The time-scale fit on the stretches (count channels, equally long, at
// least n samples), then the channels resampled to n nominal samples and
// one joint attempt (and one on their sum for two or more). With
// dopplerSearch the speed comes from the fitted scale. fittedScale (when
// not null) receives the scale (1 when none was found). Writes payload and
// speed only on success.
bool attemptTimeScaleFit(const BeaconCodec& like, const SampleVector* stretches, int count,
                         int32_t n, const std::array<int32_t, 2>& pilots, int32_t payloadBits,
                         bool dopplerSearch, unsigned char* payload, float* speed,
                         float* fittedScale, EvidenceObserver* observer = nullptr);

// The first pass's acquisition on channels (count, the last n samples of each), then the
// symbols decoded at positions around the aligned one: a slot before and
// after, and a quarter and a half window either way (in a reverberant room
// the pilots' echo moves the energy peak and makes the next slot look like
// a pilot), without the detection check and with channel qualities kept
// within 1..1000 (a silent reference makes them infinite). The first
// position whose decode passes the check bits and the confidence test wins.
bool attemptShiftedPositions(const BeaconCodec& like, const SampleVector* channels, int count,
                             Eigen::Index n, int32_t payloadBits, unsigned char* payload,
                             EvidenceObserver* observer = nullptr);

}  // namespace rx
}  // namespace tonebeacon
