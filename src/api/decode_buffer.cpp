// DecodeBeaconBuffer: the receive flow of RecordDecodeBeacon on frames the
// host recorded itself; DiagnoseBeaconBuffer: why such frames hold no code.
#include <new>

#include "api/buffer_args.h"
#include "rx/receive.h"
#include "tonebeacon.h"

using namespace tonebeacon;

// Refuses in a fixed order: missing outputs, then the shape of the frames, then whatever the
// receive flow itself finds. ReceiveOutputs holds the host's own pointers, so the flow writes
// straight into the host's memory.
extern "C" TONEBEACON_EXPORT int DecodeBeaconBuffer(
    const short* frames, int frameCount, int channelCount, int sampleRate, int payloadBits,
    int mode, unsigned char dopplerSearch, unsigned char* payload, unsigned char* decodeFailed,
    float* speed, double* levelDb) {
  // As RecordDecodeBeacon: a missing output is refused before anything is
  // read; levelDb may be null (then no level is written).
  if (payload == nullptr || decodeFailed == nullptr || speed == nullptr)
    return kResultInvalidArgument;
  const int shape = checkBufferFrames(frames, frameCount, channelCount);
  // No audio counts as a failed decode, and the receive flow is not reached to say so: frameCount
  // 0 with channelCount 2 sets the flag and returns kResultNoAudio. An invalid shape leaves the
  // outputs untouched.
  if (shape == kResultNoAudio) *decodeFailed = 1;
  if (shape != kResultOk) return shape;
  try {
    const ReceiveParams params = bufferReceiveParams(payloadBits, mode, dopplerSearch);
    ReceiveOutputs out;
    out.payload = payload;
    out.decodeFailed = decodeFailed;
    out.speed = speed;
    out.levelDb = levelDb;
    return runReceiveFlowOnSamples(frames, frameCount, channelCount, sampleRate, params, out);
  } catch (const std::bad_alloc&) {
    // Exceptions are turned into result codes here, because none may cross the C boundary into the
    // host.
    return kResultOutOfMemory;
  } catch (...) {
    return kResultInvalidArgument;
  }
}

extern "C" TONEBEACON_EXPORT int DiagnoseBeaconBuffer(const short* frames, int frameCount,
                                                      int channelCount, int sampleRate,
                                                      int payloadBits, int mode, int* diagnosis) {
  if (diagnosis == nullptr) return kResultInvalidArgument;
  *diagnosis = kDiagnosisNone;
  const int shape = checkBufferFrames(frames, frameCount, channelCount);
  if (shape != kResultOk) return shape;
  try {
    // Just the two one-sided findings are translated below; with any other value *diagnosis keeps
    // the kDiagnosisNone written before the frames were checked.
    ReceiveDiagnosis found = ReceiveDiagnosis::kNone;
    // The export has no Doppler argument, so the parameters are built with that search off.
    const int result = runDiagnosisOnSamples(frames, frameCount, channelCount, sampleRate,
                                             bufferReceiveParams(payloadBits, mode, 0), found);
    if (found == ReceiveDiagnosis::kLeftOnly) *diagnosis = kDiagnosisLeftOnly;
    if (found == ReceiveDiagnosis::kRightOnly) *diagnosis = kDiagnosisRightOnly;
    return result;
  } catch (const std::bad_alloc&) {
    return kResultOutOfMemory;
  } catch (...) {
    return kResultInvalidArgument;
  }
}
