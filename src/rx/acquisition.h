// Acquisition: the tables of one attempt, the coarse search of the pilots,
// their alignment and the channels' consensus, the Doppler search and the
// detection check.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>

#include "codec/codec.h"
#include "dsp/tone_kernels.h"
#include "rx/helpers.h"
#include "rx/rx.h"

namespace tonebeacon {
namespace rx {

constexpr int kDopplerTrials = 25;
constexpr int kUnshiftedTrial = 12;
constexpr int kDataTones = 16;  // row tones 0..7, then column tones 0..7

class EvidenceObserver;  // rx/confidence.h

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

}  // namespace rx
}  // namespace tonebeacon
