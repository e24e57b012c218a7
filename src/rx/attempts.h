// The attempts: one demodulation attempt with its stages in their order,
// and the further attempts that run when the first pass fails (channels
// mixed, time-scale fit, shifted positions; periods combined, which the
// receive flow runs last, as only it holds the whole recording).
#pragma once

#include <Eigen/Core>
#include <array>
#include <cmath>
#include <cstdint>

#include "codec/codec.h"
#include "rx/acquisition.h"
#include "rx/confidence.h"

namespace tonebeacon {
namespace rx {

// One attempt of demodulateBeacon on the channels of view, using and
// filling the cache; observer (may be null) watches its confidence test.
void demodulateAttempt(BeaconCodec& codec, const ChannelView& view, EvidenceObserver* observer,
                       unsigned char* payload, unsigned char* decodeFailed, bool dopplerSearch,
                       float* speed, SearchEnergyCache& cache);

// The stages after acquisition: detection check (a failure clears the
// payload layout), symbol decisions, Viterbi decoder, check-bit test and
// payload output. payload may be null.
void completeAttempt(BeaconCodec& codec, const AttemptTables& tables, const Acquisition& acq,
                     unsigned char* payload, unsigned char& decodeFailed);

// completeAttempt followed by the confidence test: a decode the evidence
// does not bear out becomes a failure with a cleared payload.
void completeConfidentAttempt(BeaconCodec& codec, const AttemptTables& tables,
                              const Acquisition& acq, unsigned char* payload,
                              unsigned char& decodeFailed);

// The stages after the detection check, with the confidence test, at the
// positions and channel qualities acq and codec hold (no detection check).
void decodeSymbolsAt(BeaconCodec& codec, const AttemptTables& tables, const Acquisition& acq,
                     unsigned char* payload, unsigned char& decodeFailed);

// What the driver does before the first attempt of a family: payloadBits
// into the codec, the decode timing of the mode, the code profile, cyclic
// doubling of the channels in use.
void prepareForDecoding(BeaconCodec& codec, int32_t payloadBits);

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

// At most this many whole periods are combined (the trial's channels).
constexpr int kMostCombinedPeriods = kMaxChannels;

// The periods of a looped beacon combined: stretches (count channels, each
// at least periods x n conditioned samples, the last periods whole beacon
// lengths of the recording, oldest first) cut into their periods, the
// channels of each period summed, the periods' pilot energies summed to
// find the pilots (the same place in every period), and the symbols
// decided from the tone magnitudes of every period at once, weighed alike,
// at that position and a quarter window either way, without the detection
// check. The first decode that passes the check bits and the confidence
// test wins; the payload is written only then. periods: 2 or more (at most
// kMostCombinedPeriods are used).
bool attemptPeriodsCombined(const BeaconCodec& like, const SampleVector* stretches, int count,
                            int periods, Eigen::Index n, int32_t payloadBits,
                            unsigned char* payload, EvidenceObserver* observer = nullptr);

// Whether the listener's gate (pilot_gate.h) sees a pilot pair in the sum of
// count channels of n conditioned samples, read cyclically. like: mode, rate
// and payload length. True as well when the gate cannot be set up for them.
bool mixShowsPilots(const BeaconCodec& like, const SampleVector* channels, int count,
                    Eigen::Index n);

// What heardSide finds.
enum class HeardSide {
  kUnknown,    // both loudspeakers' tones, neither, or nothing like a beacon
  kLeftOnly,   // the left loudspeaker's pilot and row tones, a slot each, and no column tones
  kRightOnly,  // the right's pilot and column tones, and no row tones
};

// The first pass's acquisition on channels (count, the first n samples of
// each, conditioned), each loudspeaker's pilot slots sought near it, and
// the tones of every slot measured there: whether they hold one
// loudspeaker's half of a beacon alone, its tones silent outside their
// slots. like: mode and rate.
HeardSide heardSide(const BeaconCodec& like, const SampleVector* channels, int count,
                    Eigen::Index n, int32_t payloadBits);

}  // namespace rx
}  // namespace tonebeacon
