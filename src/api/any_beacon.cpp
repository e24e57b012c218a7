// ScanAnyBeacon and DecodeAnyBeacon: the search without settings
// (rx/any_search.h) on frames the host recorded.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "rx/any_search.h"
#include "tonebeacon.h"

using namespace tonebeacon;

namespace {

// Both entry points run their search through here. Exceptions pass through to them, and they turn
// each one into a result code so that none crosses the C boundary.
int searchBuffer(const short* frames, int frameCount, int channelCount, int sampleRate,
                 int payloadBits, int mode, unsigned char dopplerSearch,
                 std::vector<AnyHit>& found) {
  if (frames == nullptr || channelCount < 1) return kResultInvalidArgument;
  AnySearchParams params;
  // A negative length becomes 1, which is no supported length, so the settings check refuses it; 0
  // stays 0 and asks for every length.
  params.payloadBits = payloadBits < 0 ? 1u : static_cast<uint32_t>(payloadBits);
  params.mode = mode;
  params.dopplerSearch = dopplerSearch != 0;
  // These lists serve only the check below: anySearch is given params, not the lists.
  std::vector<uint32_t> lengths;
  std::vector<int32_t> modes;
  // The settings are checked before the frames: a wrong rate is an error
  // even for an empty buffer.
  const int valid = anySearchHypotheses(sampleRate, params, lengths, modes);
  if (valid != kResultOk) return valid;
  if (frameCount <= 0) return kResultNoAudio;
  return anySearch(frames, frameCount, channelCount, sampleRate, params, found);
}

// The frame numbers are narrowed to int, which holds them because the buffer's own frameCount is
// an int.
void fill(TonebeaconAnyHit& out, const AnyHit& in) {
  std::memcpy(out.payload, in.hit.payload, sizeof out.payload);
  out.payloadBits = static_cast<int>(in.payloadBits);
  out.mode = in.mode;
  out.firstFrame = static_cast<int>(in.hit.firstFrame);
  out.lastFrame = static_cast<int>(in.hit.lastFrame);
  out.speed = in.hit.speed();
  out.levelDb = in.levelDb;
  out.evidenceMargin = in.margin;
}

}  // namespace

extern "C" TONEBEACON_EXPORT int ScanAnyBeacon(const short* frames, int frameCount,
                                               int channelCount, int sampleRate, int payloadBits,
                                               int mode, unsigned char dopplerSearch,
                                               TonebeaconAnyHit* hits, int hitCapacity,
                                               int* hitCount) {
  if (hitCount == nullptr || hitCapacity < 0) return kResultInvalidArgument;
  // Null hits with capacity 0 is allowed and only counts the beacons, though the whole search
  // still runs.
  if (hits == nullptr && hitCapacity > 0) return kResultInvalidArgument;
  *hitCount = 0;
  try {
    std::vector<AnyHit> found;
    const int result = searchBuffer(frames, frameCount, channelCount, sampleRate, payloadBits, mode,
                                    dopplerSearch, found);
    if (result != kResultOk) return result;
    const int count = static_cast<int>(found.size());
    // With 5 found and a capacity of 3, hits[0] to hits[2] are filled and *hitCount becomes 5, so
    // the caller can tell that two are missing. On any failure in the search the count keeps the 0
    // set above.
    for (int i = 0; i < std::min(count, hitCapacity); ++i) fill(hits[i], found[i]);
    *hitCount = count;
    return kResultOk;
  } catch (const std::bad_alloc&) {
    return kResultOutOfMemory;
  } catch (...) {
    return kResultInvalidArgument;
  }
}

extern "C" TONEBEACON_EXPORT int DecodeAnyBeacon(const short* frames, int frameCount,
                                                 int channelCount, int sampleRate, int payloadBits,
                                                 int mode, unsigned char dopplerSearch,
                                                 TonebeaconAnyHit* hit,
                                                 unsigned char* decodeFailed) {
  if (hit == nullptr || decodeFailed == nullptr) return kResultInvalidArgument;
  *decodeFailed = 1;
  try {
    std::vector<AnyHit> found;
    const int result = searchBuffer(frames, frameCount, channelCount, sampleRate, payloadBits, mode,
                                    dopplerSearch, found);
    // Nothing heard is not an error: the result is kResultOk, *decodeFailed keeps its 1 and *hit
    // is untouched.
    if (result != kResultOk || found.empty()) return result;
    const AnyHit* latest = &found.front();
    // The largest lastFrame wins, and on a tie the later start: of 100..900 and 300..900 the
    // second is taken.
    for (const AnyHit& h : found) {
      if (h.hit.lastFrame > latest->hit.lastFrame ||
          (h.hit.lastFrame == latest->hit.lastFrame && h.hit.firstFrame > latest->hit.firstFrame))
        latest = &h;
    }
    // latest points into found, so the hit is copied out before the vector goes away.
    fill(*hit, *latest);
    *decodeFailed = 0;
    return kResultOk;
  } catch (const std::bad_alloc&) {
    return kResultOutOfMemory;
  } catch (...) {
    return kResultInvalidArgument;
  }
}
