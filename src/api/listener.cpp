// ListenerOpen, ListenerFeed, ListenerClose: the streaming listener, of one
// length and mode (rx/listener.h) or without settings (rx/any_listener.h).
#include "rx/listener.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "api/buffer_args.h"
#include "rx/any_listener.h"
#include "tonebeacon.h"

using namespace tonebeacon;

// One handle type serves both kinds of listener: whether any is null decides which one every feed
// and query goes to. Completed hits of both kinds are kept as AnyHit, so one queue can fill either
// output record.
struct TonebeaconListener {
  Listener listener;                 // of one length and mode
  std::unique_ptr<AnyListener> any;  // without settings: used instead
  uint32_t payloadBits = 0;          // the settings of one length and mode
  int32_t mode = 0;
  std::deque<AnyHit> waiting;  // completed, not yet handed out
  // Set by the first closing feed; from then on a feed can only drain waiting.
  bool ended = false;
  bool broken = false;  // memory ran out inside a feed
};

namespace {

// Brings a hit of the one-setting listener into the common form. Length and mode are those given
// at the open; margin and level are not known on this path and become NaN, which a host can tell
// from a measured 0.
AnyHit fromScan(const TonebeaconListener& l, const ScanHit& hit) {
  AnyHit any;
  any.hit = hit;
  any.payloadBits = l.payloadBits;
  any.mode = l.mode;
  any.margin = std::numeric_limits<float>::quiet_NaN();
  any.levelDb = std::numeric_limits<float>::quiet_NaN();
  return any;
}

// Which fill runs follows from the record type the export passes. The copy takes the size of the
// output's payload, so the source array must be at least that long.
void fill(TonebeaconStreamHit& out, const AnyHit& in) {
  std::memcpy(out.payload, in.hit.payload, sizeof out.payload);
  out.firstFrame = in.hit.firstFrame;
  out.lastFrame = in.hit.lastFrame;
  out.speed = in.hit.speed();
}

void fill(TonebeaconListenerHit& out, const AnyHit& in) {
  std::memcpy(out.payload, in.hit.payload, sizeof out.payload);
  out.payloadBits = static_cast<int>(in.payloadBits);
  out.mode = in.mode;
  out.firstFrame = in.hit.firstFrame;
  out.lastFrame = in.hit.lastFrame;
  out.speed = in.hit.speed();
  out.levelDb = in.levelDb;
  out.evidenceMargin = in.margin;
}

// Moves hits out oldest first and removes just those written, so a small buffer loses nothing:
// with 5 waiting and a capacity of 2, three calls give 2, 2 and 1.
template <typename Record>
void handOut(TonebeaconListener& l, Record* hits, int hitCapacity, int* hitCount) {
  int written = 0;
  while (written < hitCapacity && !l.waiting.empty()) {
    fill(hits[written++], l.waiting.front());
    l.waiting.pop_front();
  }
  *hitCount = written;
}

// ListenerFeed and ListenerFeedAny.
template <typename Record>
int feed(TonebeaconListener* listener, const short* frames, int frameCount, Record* hits,
         int hitCapacity, int* hitCount) {
  // Zeroed ahead of the checks, so a refused or failed call also reports no hits.
  if (hitCount != nullptr) *hitCount = 0;
  if (listener == nullptr || hitCount == nullptr || frameCount < 0 || hitCapacity < 0 ||
      (hits == nullptr && hitCapacity > 0) || (frames == nullptr && frameCount > 0))
    return kResultInvalidArgument;
  TonebeaconListener& l = *listener;
  if (l.broken) return kResultOutOfMemory;
  // Null frames mean the end of the stream; the check above has already refused null with a
  // positive count. A non-null pointer with frameCount 0 is an ordinary feed of nothing.
  const bool end = frames == nullptr;
  // Audio after the end is refused, but a further null feed is let through so the host can fetch
  // hits that did not fit before.
  if (l.ended && !end) return kResultInvalidArgument;
  try {
    if (l.any != nullptr) {
      std::vector<AnyHit> completed;
      // The close runs once. A repeated end call takes neither branch and goes on to handOut.
      if (end && !l.ended) {
        closeAnyListener(*l.any, completed);
        l.ended = true;
      } else if (!end) {
        feedAnyListener(*l.any, frames, frameCount, completed);
      }
      // New hits join the back of the queue before anything is handed out, which keeps older ones
      // first.
      l.waiting.insert(l.waiting.end(), completed.begin(), completed.end());
    } else {
      std::vector<ScanHit> completed;
      if (end && !l.ended) {
        closeListener(l.listener, completed);
        l.ended = true;
      } else if (!end) {
        feedListener(l.listener, frames, frameCount, completed);
      }
      for (const ScanHit& hit : completed) l.waiting.push_back(fromScan(l, hit));
    }
    handOut(l, hits, hitCapacity, hitCount);
    return kResultOk;
  } catch (...) {
    // The exception may have left the listener half updated, so later feeds and queries are
    // refused with the same code, and hits still waiting stay inside.
    l.broken = true;
    return kResultOutOfMemory;
  }
}

// ListenerHeard and ListenerHeardAny.
template <typename Record>
int heard(TonebeaconListener* listener, Record* hits, int hitCapacity, int* heardCount) {
  // Looks without taking: waiting is not touched. The count is of everything found, not of what
  // was written, so 3 found with a capacity of 1 fill one record and report 3, and a null hits
  // with capacity 0 just asks for the number.
  if (heardCount != nullptr) *heardCount = 0;
  if (listener == nullptr || heardCount == nullptr || hitCapacity < 0 ||
      (hits == nullptr && hitCapacity > 0))
    return kResultInvalidArgument;
  TonebeaconListener& l = *listener;
  if (l.broken) return kResultOutOfMemory;
  try {
    std::vector<AnyHit> found;
    if (l.any != nullptr) {
      heardAnyListener(*l.any, found);
    } else {
      std::vector<ScanHit> scan;
      heardListener(l.listener, scan);
      for (const ScanHit& hit : scan) found.push_back(fromScan(l, hit));
    }
    for (size_t i = 0; i < found.size() && static_cast<int>(i) < hitCapacity; ++i)
      fill(hits[i], found[i]);
    *heardCount = static_cast<int>(found.size());
    return kResultOk;
  } catch (...) {
    // Unlike in feed, broken is not set here, so feeding can go on after a failed query.
    return kResultOutOfMemory;
  }
}

}  // namespace

extern "C" TONEBEACON_EXPORT int ListenerOpen(int channelCount, int sampleRate, int payloadBits,
                                              int mode, unsigned char dopplerSearch,
                                              TonebeaconListener** listener) {
  if (listener == nullptr) return kResultInvalidArgument;
  *listener = nullptr;
  if (channelCount < 1) return kResultInvalidArgument;
  try {
    // Owns the listener until the open has succeeded; each early return or exception frees it, and
    // the host's handle stays null.
    std::unique_ptr<TonebeaconListener> owned(new TonebeaconListener);
    TonebeaconListener* l = owned.get();
    int result = kResultOk;
    // Length 0 or mode -1 stands for "not given", and one of them is enough: payloadBits 0 with
    // mode 2 comes here too, with the mode passed on.
    if (payloadBits == 0 || mode == -1) {
      AnySearchParams params;
      // A negative length becomes 1 instead of wrapping to a huge unsigned number, and so stays a
      // definite length, apart from the 0 that means "not given".
      params.payloadBits = payloadBits < 0 ? 1u : static_cast<uint32_t>(payloadBits);
      params.mode = mode;
      params.dopplerSearch = dopplerSearch != 0;
      l->any = std::make_unique<AnyListener>();
      result = openAnyListener(*l->any, channelCount, sampleRate, params);
    } else {
      const ReceiveParams params = bufferReceiveParams(payloadBits, mode, dopplerSearch);
      // Kept for fromScan, which adds them to each hit.
      l->payloadBits = params.payloadBits;
      l->mode = params.mode;
      result = openListener(l->listener, channelCount, sampleRate, params);
    }
    if (result != kResultOk) return result;
    *listener = owned.release();
    return kResultOk;
  } catch (const std::bad_alloc&) {
    return kResultOutOfMemory;
  } catch (...) {
    return kResultInvalidArgument;
  }
}

// Draws on the same queue as ListenerFeedAny: a hit handed out by one is gone for the other.
extern "C" TONEBEACON_EXPORT int ListenerFeed(TonebeaconListener* listener, const short* frames,
                                              int frameCount, TonebeaconStreamHit* hits,
                                              int hitCapacity, int* hitCount) {
  return feed(listener, frames, frameCount, hits, hitCapacity, hitCount);
}

extern "C" TONEBEACON_EXPORT int ListenerFeedAny(TonebeaconListener* listener, const short* frames,
                                                 int frameCount, TonebeaconListenerHit* hits,
                                                 int hitCapacity, int* hitCount) {
  return feed(listener, frames, frameCount, hits, hitCapacity, hitCount);
}

extern "C" TONEBEACON_EXPORT int ListenerHeard(TonebeaconListener* listener,
                                               TonebeaconStreamHit* hits, int hitCapacity,
                                               int* heardCount) {
  return heard(listener, hits, hitCapacity, heardCount);
}

extern "C" TONEBEACON_EXPORT int ListenerHeardAny(TonebeaconListener* listener,
                                                  TonebeaconListenerHit* hits, int hitCapacity,
                                                  int* heardCount) {
  return heard(listener, hits, hitCapacity, heardCount);
}

// A null handle does nothing. Hits not yet handed out are dropped with the listener, so the host
// drains them first with null feeds.
extern "C" TONEBEACON_EXPORT void ListenerClose(TonebeaconListener* listener) {
  delete listener;
}
