// ListenerOpen, ListenerFeed, ListenerClose: the streaming listener.
#include "rx/listener.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "api/buffer_args.h"
#include "tonebeacon.h"

using namespace tonebeacon;

struct TonebeaconListener {
  Listener listener;
  std::deque<ScanHit> waiting;  // completed, not yet handed out
  bool ended = false;
  bool broken = false;  // memory ran out inside a feed
};

namespace {

void handOut(TonebeaconListener& l, TonebeaconStreamHit* hits, int hitCapacity, int* hitCount) {
  int written = 0;
  while (written < hitCapacity && !l.waiting.empty()) {
    const ScanHit& hit = l.waiting.front();
    TonebeaconStreamHit& out = hits[written++];
    std::memcpy(out.payload, hit.payload, sizeof out.payload);
    out.firstFrame = hit.firstFrame;
    out.lastFrame = hit.lastFrame;
    out.speed = hit.speed();
    l.waiting.pop_front();
  }
  *hitCount = written;
}

}  // namespace

extern "C" TONEBEACON_EXPORT int ListenerOpen(int channelCount, int sampleRate, int payloadBits,
                                              int mode, unsigned char dopplerSearch,
                                              TonebeaconListener** listener) {
  if (listener == nullptr) return kResultInvalidArgument;
  *listener = nullptr;
  if (channelCount < 1) return kResultInvalidArgument;
  try {
    TonebeaconListener* l = new TonebeaconListener;
    const ReceiveParams params = bufferReceiveParams(payloadBits, mode, dopplerSearch);
    const int result = openListener(l->listener, channelCount, sampleRate, params);
    if (result != kResultOk) {
      delete l;
      return result;
    }
    *listener = l;
    return kResultOk;
  } catch (const std::bad_alloc&) {
    return kResultOutOfMemory;
  } catch (...) {
    return kResultInvalidArgument;
  }
}

extern "C" TONEBEACON_EXPORT int ListenerFeed(TonebeaconListener* listener, const short* frames,
                                              int frameCount, TonebeaconStreamHit* hits,
                                              int hitCapacity, int* hitCount) {
  if (hitCount != nullptr) *hitCount = 0;
  if (listener == nullptr || hitCount == nullptr || frameCount < 0 || hitCapacity < 0 ||
      (hits == nullptr && hitCapacity > 0) || (frames == nullptr && frameCount > 0))
    return kResultInvalidArgument;
  TonebeaconListener& l = *listener;
  if (l.broken) return kResultOutOfMemory;
  const bool end = frames == nullptr;
  if (l.ended && !end) return kResultInvalidArgument;
  try {
    std::vector<ScanHit> completed;
    if (end && !l.ended) {
      closeListener(l.listener, completed);
      l.ended = true;
    } else if (!end) {
      feedListener(l.listener, frames, frameCount, completed);
    }
    l.waiting.insert(l.waiting.end(), completed.begin(), completed.end());
    handOut(l, hits, hitCapacity, hitCount);
    return kResultOk;
  } catch (const std::bad_alloc&) {
    l.broken = true;
    return kResultOutOfMemory;
  } catch (...) {
    l.broken = true;
    return kResultOutOfMemory;
  }
}

extern "C" TONEBEACON_EXPORT int ListenerHeard(TonebeaconListener* listener,
                                               TonebeaconStreamHit* hits, int hitCapacity,
                                               int* heardCount) {
  if (heardCount != nullptr) *heardCount = 0;
  if (listener == nullptr || heardCount == nullptr || hitCapacity < 0 ||
      (hits == nullptr && hitCapacity > 0))
    return kResultInvalidArgument;
  TonebeaconListener& l = *listener;
  if (l.broken) return kResultOutOfMemory;
  try {
    std::vector<ScanHit> heard;
    heardListener(l.listener, heard);
    for (size_t i = 0; i < heard.size() && static_cast<int>(i) < hitCapacity; ++i) {
      TonebeaconStreamHit& out = hits[i];
      std::memcpy(out.payload, heard[i].payload, sizeof out.payload);
      out.firstFrame = heard[i].firstFrame;
      out.lastFrame = heard[i].lastFrame;
      out.speed = heard[i].speed();
    }
    *heardCount = static_cast<int>(heard.size());
    return kResultOk;
  } catch (...) {
    return kResultOutOfMemory;
  }
}

extern "C" TONEBEACON_EXPORT void ListenerClose(TonebeaconListener* listener) {
  delete listener;
}
