// One demodulation attempt: the stages in their fixed order.
#include "rx/attempts.h"
#include "rx/viterbi.h"

namespace tonebeacon {

namespace rx {

namespace {

// The shared tail of the three entry points below, run once the pilot positions in acq are
// settled. With confidence off, the check bits alone set decodeFailed; with it on, a frame must
// also pass the evidence test. A null payload is allowed and drops only the output, not the
// verdict. With detection off, checkDetection is not called at all.
void complete(BeaconCodec& codec, const AttemptTables& tables, const Acquisition& acq,
              unsigned char* payload, unsigned char& decodeFailed, bool confidence,
              bool detection = true) {
  const int32_t payloadBits = codec.profile.payloadBits;
  if (detection && !checkDetection(codec, tables, acq)) {
    decodeFailed = 1;
    if (payload != nullptr) clearPayload(payloadBits, payload);
    return;
  }
  SymbolMeasures measures;
  const SampleVector softBits =
      demodulateSymbols(codec, tables, acq, confidence ? &measures : nullptr);
  // The decoder takes the soft values in encoder order, while measureEvidence below is given
  // softBits in the order demodulateSymbols returned them.
  const SampleVector soft = toEncoderOrder(softBits, codec.profile.symbolCount);
  const ViterbiOutcome outcome = runViterbi(codec, soft);
  const SampleVector& decoded = outcome.bits;
  const int32_t frameBits = codec.profile.frameBits;
  // Starts as all zeros, so when the decoder returns fewer bits than the frame holds, the rest
  // stay 0; a negative frameBits gives an empty frame.
  BitVector frame(frameBits > 0 ? frameBits : 0, 0);
  for (int32_t t = 0; t < frameBits && t < decoded.size(); ++t) frame[t] = truncToInt(decoded[t]);
  BitVector payloadBitsOut;
  verifyCheckBits(codec.profile, payloadBitsOut, frame, decodeFailed);
  if (confidence) {
    const DecodeEvidence evidence =
        measureEvidence(codec, tables, acq, softBits, measures, decoded, outcome.finalMetric);
    // Reported before the confidence verdict, so checkPassed reflects the check bits alone and
    // rejected frames are observed too.
    if (tables.observer != nullptr) tables.observer->observe(evidence, decodeFailed == 0);
    // Passing check bits are not enough: a frame with a 20-bit group of 1000 is turned down here,
    // since no sender produces a group above 999.
    if (decodeFailed == 0 &&
        !(isPayloadSendable(codec.profile, payloadBitsOut) && isConfident(evidence))) {
      decodeFailed = 1;
      if (payload != nullptr) clearPayload(payloadBits, payload);
      return;
    }
  }
  // Also reached when the check bits failed, so callers must go by decodeFailed and not by the
  // payload's contents.
  if (payload != nullptr) writePayload(payloadBitsOut, payloadBits, payload);
}

}  // namespace

void completeAttempt(BeaconCodec& codec, const AttemptTables& tables, const Acquisition& acq,
                     unsigned char* payload, unsigned char& decodeFailed) {
  complete(codec, tables, acq, payload, decodeFailed, false);
}

void decodeSymbolsAt(BeaconCodec& codec, const AttemptTables& tables, const Acquisition& acq,
                     unsigned char* payload, unsigned char& decodeFailed) {
  // Skips the detection test but keeps the confidence test, so the evidence still has to bear out
  // a frame read at the position in acq.
  complete(codec, tables, acq, payload, decodeFailed, true, false);
}

void completeConfidentAttempt(BeaconCodec& codec, const AttemptTables& tables,
                              const Acquisition& acq, unsigned char* payload,
                              unsigned char& decodeFailed) {
  complete(codec, tables, acq, payload, decodeFailed, true);
}

}  // namespace rx

namespace {

// A null view builds the tables from codec alone, and a null cache searches without keeping scans.
// The code profile must already be selected, because failEarly sizes the cleared payload from it.
void attempt(BeaconCodec& codec, const rx::ChannelView* view, rx::EvidenceObserver* observer,
             unsigned char* payload, unsigned char* decodeFailed, bool dopplerSearch, float* speed,
             rx::SearchEnergyCache* cache) {
  unsigned char failed = 1;
  unsigned char& outcome = decodeFailed != nullptr ? *decodeFailed : failed;
  auto failEarly = [&]() {
    outcome = 1;
    if (payload != nullptr) rx::clearPayload(codec.profile.payloadBits, payload);
  };

  rx::AttemptTables tables;
  const bool built = view != nullptr ? rx::buildAttemptTables(codec, *view, tables)
                                     : rx::buildAttemptTables(codec, tables);
  if (!built) return failEarly();
  tables.observer = observer;
  const int* recorded = tables.view.recorded.data();
  rx::DopplerTrials trials{};
  if (dopplerSearch) trials = rx::buildDopplerTrials(codec, tables);
  rx::Acquisition acq;
  const bool found = cache != nullptr ? rx::coarseSearch(codec, tables, acq, *cache, recorded)
                                      : rx::coarseSearch(codec, tables, acq);
  if (!found) return failEarly();
  rx::alignPilots(codec, tables, acq);
  rx::reconcileChannels(codec, tables, acq);
  // Needs the aligned pilot positions, and must precede the symbol stage because it rescales the
  // tones and rebuilds the bins in tables.
  if (dopplerSearch) rx::searchDoppler(codec, tables, acq, trials, speed);
  rx::completeConfidentAttempt(codec, tables, acq, payload, outcome);
  // Comes last, when no stage needs tables or acq any more; both early failures return without it.
  if (cache != nullptr) rx::releaseSearchEnergies(tables, acq, *cache, recorded);
}

}  // namespace

void demodulateBeacon(BeaconCodec& codec, unsigned char* payload, unsigned char* decodeFailed,
                      bool dopplerSearch, float* speed) {
  attempt(codec, nullptr, nullptr, payload, decodeFailed, dopplerSearch, speed, nullptr);
}

namespace rx {

void demodulateAttempt(BeaconCodec& codec, const ChannelView& view, EvidenceObserver* observer,
                       unsigned char* payload, unsigned char* decodeFailed, bool dopplerSearch,
                       float* speed, SearchEnergyCache& cache) {
  attempt(codec, &view, observer, payload, decodeFailed, dopplerSearch, speed, &cache);
}

}  // namespace rx

}  // namespace tonebeacon
