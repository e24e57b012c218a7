// One demodulation attempt: the stages in their fixed order.
#include "rx/internal.h"

namespace tonebeacon {

namespace rx {

void completeAttempt(BeaconCodec& codec, const AttemptTables& tables, const Acquisition& acq,
                     unsigned char* payload, unsigned char& decodeFailed) {
  const int32_t payloadBits = gCodeProfile.payloadBits;
  if (!checkDetection(codec, tables, acq)) {
    decodeFailed = 1;
    if (payload != nullptr) clearPayload(payloadBits, payload);
    return;
  }
  const SampleVector softBits = demodulateSymbols(codec, tables, acq);
  const SampleVector soft = toEncoderOrder(softBits, gCodeProfile.symbolCount);
  const SampleVector decoded = decodeViterbi(codec, soft);
  const int32_t frameBits = gCodeProfile.frameBits;
  BitVector frame(frameBits > 0 ? frameBits : 0, 0);
  for (int32_t t = 0; t < frameBits && t < decoded.size(); ++t) frame[t] = truncToInt(decoded[t]);
  BitVector payloadBitsOut;
  verifyCheckBits(payloadBitsOut, frame, decodeFailed);
  if (payload != nullptr) writePayload(payloadBitsOut, payloadBits, payload);
}

}  // namespace rx

namespace {

void attempt(BeaconCodec& codec, unsigned char* payload, unsigned char* decodeFailed,
             bool dopplerSearch, float* speed, rx::SearchEnergyCache* cache, const int* recorded) {
  unsigned char failed = 1;
  unsigned char& outcome = decodeFailed != nullptr ? *decodeFailed : failed;
  auto failEarly = [&]() {
    outcome = 1;
    if (payload != nullptr) rx::clearPayload(gCodeProfile.payloadBits, payload);
  };

  rx::AttemptTables tables;
  if (!rx::buildAttemptTables(codec, tables)) return failEarly();
  rx::DopplerTrials trials{};
  if (dopplerSearch) trials = rx::buildDopplerTrials(codec, tables);
  rx::Acquisition acq;
  const bool found = cache != nullptr ? rx::coarseSearch(codec, tables, acq, *cache, recorded)
                                      : rx::coarseSearch(codec, tables, acq);
  if (!found) return failEarly();
  rx::alignPilots(codec, tables, acq);
  rx::reconcileChannels(codec, tables, acq);
  if (dopplerSearch) rx::searchDoppler(codec, tables, acq, trials, speed);
  rx::completeAttempt(codec, tables, acq, payload, outcome);
  if (cache != nullptr) rx::releaseSearchEnergies(tables, acq, *cache, recorded);
}

}  // namespace

void demodulateBeacon(BeaconCodec& codec, unsigned char* payload, unsigned char* decodeFailed,
                      bool dopplerSearch, float* speed) {
  attempt(codec, payload, decodeFailed, dopplerSearch, speed, nullptr, nullptr);
}

namespace rx {

void demodulateAttempt(BeaconCodec& codec, unsigned char* payload, unsigned char* decodeFailed,
                       bool dopplerSearch, float* speed, SearchEnergyCache& cache,
                       const int* recorded) {
  attempt(codec, payload, decodeFailed, dopplerSearch, speed, &cache, recorded);
}

}  // namespace rx

}  // namespace tonebeacon
